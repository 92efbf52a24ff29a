// The picture pool: free and full queues, the record table, refilling in number order, and
// its memory serving the next pool of the same size.

#include "OrvaneMemQ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/resource.h>

using namespace orvane;

TEST(OrvaneMemQs, FreeBuffersRunOutAndComeBackInNumberOrder)
{
    TOrvaneMemQs pool("cache");
    pool.Allocate(0, 16);
    EXPECT_EQ(pool.GetFreeItem(), nullptr);

    pool.Allocate(3, 100);
    ASSERT_EQ(pool.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        TOrvaneMemQ* q = pool.GetFreeItem();
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->Idx(), i);
        EXPECT_EQ(q->Capacity(), 100);
        EXPECT_EQ(q->ptr_DataSize, 100);
        EXPECT_EQ(q->ParentName(), "cache");
        EXPECT_EQ(q->pParent(), &pool);
    }
    EXPECT_EQ(pool.GetFreeItem(), nullptr);

    pool.MarkAllEmpty();
    EXPECT_EQ(pool.FreeCount(), 3);
    for (int i = 0; i < 3; ++i) {
        TOrvaneMemQ* q = pool.GetFreeItem();
        EXPECT_EQ(q->Idx(), i);
        EXPECT_TRUE(q->IsEmpty());
    }
    EXPECT_EQ(pool.GetItemByIndex(3), nullptr);
    EXPECT_EQ(pool.GetItemByIndex(-1), nullptr);
}

TEST(OrvaneMemQs, RecordTableTakesOnlyNumbersInsideIt)
{
    // Without a table (the overlay's own pool) giving a buffer back changes nothing.
    TOrvaneMemQs none("cache");
    none.Allocate(2, 8);
    TOrvaneMemQ* q = none.GetFreeItem();
    none.Add2FullItem(q);
    none.Add2FreeItem(q);
    EXPECT_EQ(none.FullCount(), 0);
    EXPECT_EQ(none.FreeCount(), 1);

    TOrvaneMemQs table("t", 4);
    table.Allocate(2, 8);
    TOrvaneMemQ* a = table.GetFreeItem();
    a->display_picture_number = 3;
    table.Add2FullItem(a);
    EXPECT_EQ(table.GetItemByDisplayPictureNumber(3), a);
    EXPECT_EQ(table.PeekFullItem(), a);
    EXPECT_EQ(table.GetItemByDisplayPictureNumber(4), nullptr);
    TOrvaneMemQ* b = table.GetFreeItem();
    b->display_picture_number = 4;  // outside the table
    table.Add2FullItem(b);
    EXPECT_EQ(table.FullCount(), 1);
    EXPECT_EQ(table.GetFullItem(), a);
    table.Add2FreeItem(a);
    EXPECT_EQ(table.GetItemByDisplayPictureNumber(3), nullptr);
    EXPECT_EQ(table.FreeCount(), 1);
}

TEST(OrvaneMemQ, SetDataGrowsOnlyWhenTheBlockIsTooSmall)
{
    TOrvaneMemQ q(0, nullptr, "p");
    q.Consume(4);
    const uint8_t small[2] = {1, 2};
    q.SetData(small, 2);
    EXPECT_EQ(q.Capacity(), 4);
    EXPECT_EQ(q.ptr_DataSize, 2);
    EXPECT_FALSE(q.IsEmpty());
    const uint8_t big[6] = {1, 2, 3, 4, 5, 6};
    q.SetData(big, 6);
    EXPECT_EQ(q.Capacity(), 6);
    EXPECT_EQ(q.ptr_data()[5], 6);
    q.Clear();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.Capacity(), 6);
}

// A selection after the first fills memory the pool has in use already: the next pool of the
// same size gets the same memory, and filling it again takes (next to) no page faults, where
// fresh memory takes one for every page it is made of.
TEST(OrvaneMemQs, APoolOfTheSameSizeReusesTheMemoryBefore)
{
    constexpr int64_t kPicture = 1920 * 1080 * 3 / 2;
    auto faults = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_minflt + u.ru_majflt;
    };
    TOrvaneMemQs pool("cache");
    auto fill = [&] {
        const long before = faults();
        for (int i = 0; i < pool.Count(); ++i)
            std::memset(pool.GetItemByIndex(i)->ptr_data(), i + 1, kPicture);
        return faults() - before;
    };
    pool.Allocate(8, kPicture);
    std::vector<const uint8_t*> blocks;
    for (int i = 0; i < pool.Count(); ++i)
        blocks.push_back(pool.GetItemByIndex(i)->ptr_data());
    std::sort(blocks.begin(), blocks.end());
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        EXPECT_GE(blocks[i + 1] - blocks[i], kPicture) << "buffers overlap";
    const uint8_t* first = pool.GetItemByIndex(0)->ptr_data();
    fill();
    for (int32_t count : {8, 5}) {
        pool.Allocate(count, kPicture);
        ASSERT_EQ(pool.Count(), count);
        EXPECT_EQ(pool.GetItemByIndex(0)->ptr_data(), first);
        EXPECT_EQ(pool.GetItemByIndex(0)->Capacity(), kPicture);
        EXPECT_LT(fill(), 64) << count << " buffers filled again";
    }
}

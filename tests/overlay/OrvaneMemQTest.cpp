// The picture pool: free and full queues, the record table, and refilling in number order.

#include "OrvaneMemQ.h"

#include <gtest/gtest.h>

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

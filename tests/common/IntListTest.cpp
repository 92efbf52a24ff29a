/*
 * Checks a list of 64-bit keys, with a tag and an object pointer for each item, through its
 * sorting, searching, errors, notifications and binary form. The sorted mark and the duplicate
 * policy steer the results: Add obeys both, while AddEx appends without regard to order. Several
 * expected positions and tag orders follow from the exact course of the binary search and the
 * quicksort, so replacing either by an equivalent library routine can break these tests. Loading
 * replaces the content through Add, and a failed load has to bring the previous content back.
 */
#include "IntList.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

using namespace orvane;

namespace {

// Goes through Add, so the list's sort state and duplicate policy apply. Returning the list lets a
// call be used directly as the argument of saved.
TIntList& fill(TIntList& list, std::initializer_list<int64_t> keys)
{
    for (const int64_t k : keys)
        list.Add(k);
    return list;
}

// Turns the expected exception into its text so that the cases can sit in a table. An exception of
// another type passes through and fails the test.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EStringListError& e) {
        return e.what();
    }
    return "(no error)";
}

std::string saved(const TIntList& list)
{
    TMemoryStream ms;
    list.SaveToStream(ms);
    return ms.Data();
}

}  // namespace

TEST(IntList, SortedDuplicatePolicies)
{
    int x = 0;
    TIntList ignore;
    ignore.SetSorted(true);
    fill(ignore, {9, 1, 5});
    EXPECT_EQ(ignore.GetList(), "1,5,9");
    // Under the default policy a duplicate adds no item. The index of the existing 5 comes back,
    // and that item receives the new object.
    EXPECT_EQ(ignore.AddObject(5, &x), 1);
    EXPECT_EQ(ignore.Count(), 3);
    EXPECT_EQ(ignore.ObjectAs<int>(1), &x);
    EXPECT_EQ(ignore.Add(7), 2);
    EXPECT_EQ(ignore.GetList(), "1,5,7,9");

    TIntList refuse;
    // The policy is set before the keys go in, as it decides what Add does with an equal key in a
    // sorted list.
    refuse.SetDuplicates(dupError);
    refuse.SetSorted(true);
    fill(refuse, {1, 5, 9});
    EXPECT_EQ(errorOf([&] { refuse.Add(5); }), "Cannot add integer because it already exists");
    EXPECT_EQ(refuse.GetList(), "1,5,9");

    // With duplicates accepted, the search runs on to the leftmost equal key and
    // inserts there.
    TIntList accept;
    accept.SetDuplicates(dupAccept);
    accept.SetSorted(true);
    // AddEx puts these two at the end, tagged 100 and 101. Add(5) then goes in front of them with
    // tag 0, which makes the tags 0, 100, 101. With the three sevens appended, the leftmost 7 is
    // at position 3.
    accept.AddEx(5, 100);
    accept.AddEx(5, 101);
    EXPECT_EQ(accept.Add(5), 0);
    EXPECT_EQ(accept.GetTag(0), 0);
    EXPECT_EQ(accept.GetTag(1), 100);
    int32_t index = -1;
    EXPECT_TRUE(accept.Find(5, index));
    EXPECT_EQ(index, 0);
    accept.AddEx(7, 0);
    accept.AddEx(7, 0);
    accept.AddEx(7, 0);
    EXPECT_TRUE(accept.Find(7, index));
    EXPECT_EQ(index, 3);
}

TEST(IntList, FindWithoutAcceptStopsAtTheFirstEqualKeyMet)
{
    // Keys 7,7,7,7,7: the first probe (position 2) is equal and ends the search.
    TIntList list;
    for (int i = 0; i < 5; ++i)
        list.AddEx(7, i);
    int32_t index = -1;
    EXPECT_TRUE(list.Find(7, index));
    EXPECT_EQ(index, 2);
    // The list isn't marked sorted in this test; changing the policy alone moves the answer from
    // the middle of the run to its left end.
    list.SetDuplicates(dupAccept);
    EXPECT_TRUE(list.Find(7, index));
    EXPECT_EQ(index, 0);

    // Absent keys give the insertion position.
    TIntList keys;
    fill(keys, {10, 20, 30});
    // 25 would go between 20 and 30, so the position is 2. A key above the last one gives Count,
    // which is not a valid index to read from.
    EXPECT_FALSE(keys.Find(25, index));
    EXPECT_EQ(index, 2);
    EXPECT_FALSE(keys.Find(-1, index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(keys.Find(99, index));
    EXPECT_EQ(index, 3);
}

TEST(IntList, FindNearestValueGivesThePositionAtOrBelow)
{
    TIntList list;
    list.SetSorted(true);
    fill(list, {10, 20, 30});
    struct Case {
        int64_t key;
        int64_t position;
        bool found;
    };
    // Between two keys the lower one counts: 25 gives 1, the position of 20. Below the first key
    // there is no lower one and the result is 0, so a caller must look at the return value or
    // compare the key.
    for (const Case c : {Case{25, 1, false}, Case{20, 1, true}, Case{5, 0, false}, Case{35, 2, false},
                         Case{10, 0, true}, Case{30, 2, true}, Case{11, 0, false}}) {
        // A start value that can't be a result shows that the position is written even when the
        // key isn't found.
        int64_t pos = -7;
        EXPECT_EQ(list.FindNearestValue(c.key, pos), c.found) << c.key;
        EXPECT_EQ(pos, c.position) << c.key;
    }
    TIntList empty;
    int64_t pos = -7;
    // Position 0 comes back although there is no item to read there.
    EXPECT_FALSE(empty.FindNearestValue(3, pos));
    EXPECT_EQ(pos, 0);
}

TEST(IntList, FindExComparesAsDoubles)
{
    TIntList list;
    fill(list, {10, 20, 30});
    int32_t index = -1;
    // Cut to an integer, 20.5 would match 20. Compared as a double it lies between 20 and 30, so
    // the insertion position is 2.
    EXPECT_FALSE(list.FindEx(20.5, index));
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(list.FindEx(20.0, index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(list.FindEx(9.999, index));
    EXPECT_EQ(index, 0);
}

TEST(IntList, SortOrdersEqualKeysAsTheQuicksortLeavesThem)
{
    // Worked by hand through the partitioning: keys 2,1,2,1,2 tagged 0..4 come out
    // as keys 1,1,2,2,2 tagged 3,1,4,0,2. A stable or library sort gives 1,3,0,2,4.
    TIntList list;
    // A trace with the middle item as pivot: tags 0 and 4 change places, then 2 and 3, which
    // leaves 4,1,3,2,0. The left part 4,1,3 becomes 3,1,4 and the right part 2,0 becomes 0,2.
    const int64_t keys[] = {2, 1, 2, 1, 2};
    for (int i = 0; i < 5; ++i)
        list.AddEx(keys[i], i);
    list.SetSorted(true);
    EXPECT_TRUE(list.Sorted());
    EXPECT_EQ(list.GetList(), "1,1,2,2,2");
    std::vector<int64_t> tags;
    for (int i = 0; i < list.Count(); ++i)
        tags.push_back(list.GetTag(i));
    EXPECT_EQ(tags, (std::vector<int64_t>{3, 1, 4, 0, 2}));

    // Sorting a sorted list again is a no-op, even after out-of-order appends.
    list.AddEx(0, 9);
    list.Sort();
    EXPECT_EQ(list.GetList(), "1,1,2,2,2,0");
}

TEST(IntList, SortKeepsEveryItemWithItsTagAndObject)
{
    // The fixed seed repeats the same keys on each run.
    std::mt19937_64 rng(42);
    for (const int size : {2, 3, 17, 1000, 5000}) {
        TIntList list;
        std::vector<std::pair<int64_t, int64_t>> items;
        for (int i = 0; i < size; ++i) {
            // Keys from -25 to 24 produce many duplicates. A third of them is shifted far below
            // the 32-bit range, so a comparison that narrows the keys would order them wrongly.
            const int64_t key = static_cast<int64_t>(rng() % 50) - 25 + (i % 3 == 0 ? INT64_MIN / 2 : 0);
            list.AddEx(key, i);
            // The object is the item's number plus one, so it is never null and can be worked out
            // from the tag. After sorting, an object that didn't move with its tag shows up.
            list.PutObject(i, reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
            items.emplace_back(key, i);
        }
        list.Sort();
        std::vector<std::pair<int64_t, int64_t>> after;
        for (int i = 0; i < list.Count(); ++i) {
            EXPECT_EQ(list.GetObject(i), reinterpret_cast<void*>(static_cast<intptr_t>(list.GetTag(i) + 1)));
            if (i > 0) {
                ASSERT_LE(list.Get(i - 1), list.Get(i)) << size;
            }
            after.emplace_back(list.Get(i), list.GetTag(i));
        }
        // Both lists are ordered by key and then tag, because the order among equal keys isn't the
        // point here. Equality then means that no item was lost, doubled or given another's tag.
        std::sort(items.begin(), items.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, items) << size;
    }
}

TEST(IntList, SortStateAndAlreadySorted)
{
    // Marked as already sorted: setting Sorted only marks, Add appends.
    TIntList marked;
    fill(marked, {3, 1});
    // While this mark is set, SetSorted(true) trusts the order 3,1 as it stands, and Add(0)
    // returns the end position 2 instead of 0. SetSorted(false) has no effect either: Sorted stays
    // true.
    marked.SetAlreadySorted(true);
    marked.SetSorted(true);
    EXPECT_TRUE(marked.Sorted());
    EXPECT_EQ(marked.GetList(), "3,1");
    EXPECT_EQ(marked.Add(0), 2);
    marked.SetSorted(false);
    EXPECT_TRUE(marked.Sorted());

    // Unmarking Sorted keeps the order; Insert and Put are then allowed again.
    TIntList list;
    fill(list, {3, 1, 2});
    list.SetSorted(true);
    EXPECT_EQ(list.GetList(), "1,2,3");
    list.SetSorted(false);
    EXPECT_EQ(list.GetList(), "1,2,3");
    // Makes 9,1,2,3; Put then replaces the last key. Both calls would throw if the list were still
    // marked sorted.
    list.Insert(0, 9);
    list.Put(3, -4);
    EXPECT_EQ(list.GetList(), "9,1,2,-4");
}

TEST(IntList, IndexOfSearches)
{
    TIntList list;
    fill(list, {5, 1, 3});
    EXPECT_EQ(list.IndexOf(5), 0);  // unsorted: linear
    EXPECT_EQ(list.IndexOf(4), -1);
    // The flagged form always searches binarily, so it misses 5 in this order.
    EXPECT_EQ(list.IndexOf(5, false), -1);
    // The search over 5,1,3 meets 1 first and goes right, where it finds 3 at position 2. For 5
    // the same path runs off the end.
    EXPECT_EQ(list.IndexOf(3, false), 2);
    list.SetSorted(true);
    EXPECT_EQ(list.IndexOf(5), 2);
    EXPECT_EQ(list.IndexOf(5, true), 2);
}

TEST(IntList, TagsAndRangeErrors)
{
    TIntList list;
    fill(list, {10, 20});
    list.SetTag(0, 41);
    list.IncrementTag(0);
    EXPECT_EQ(list.GetTag(0), 42);
    // Tags don't throw for a bad index: reading gives -1 and setting does nothing. A stored -1
    // therefore can't be told from a missing item.
    EXPECT_EQ(list.GetTag(2), -1);
    EXPECT_EQ(list.GetTag(-1), -1);
    list.SetTag(5, 1);  // out of range: nothing
    list.SetTag(1, -1);
    list.IncrementTag(1);  // a stored -1 looks out of range and stays
    EXPECT_EQ(list.GetTag(1), -1);
    EXPECT_EQ(list.AddEx(5, 77), 2);
    EXPECT_EQ(list.GetTag(2), 77);

    const std::string range = "List index Error";
    const std::string sorted = "Cannont insert to sorted list";
    TIntList sortedList;
    sortedList.SetSorted(true);
    fill(sortedList, {1, 2});
    // The lambdas capture the lists by reference and run in the loop below, when list has three
    // items. 3 is thus the first bad index for access, but 4 the first for Insert. Put(9, 5) on
    // the sorted list reports the sorting error, so that check comes before the range check.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { list.Get(3); }, range},
        {[&] { list.Get(-1); }, range},
        {[&] { list.GetObject(3); }, range},
        {[&] { list.Put(3, 0); }, range},
        {[&] { list.PutObject(-1, nullptr); }, range},
        {[&] { list.Insert(4, 0); }, range},
        {[&] { list.Insert(-1, 0); }, range},
        {[&] { list.Delete(3); }, range},
        {[&] { list.Exchange(0, 3); }, range},
        {[&] { list.Exchange(-1, 0); }, range},
        {[&] { sortedList.Put(0, 5); }, sorted},
        {[&] { sortedList.Put(9, 5); }, sorted},
        {[&] { sortedList.Insert(0, 5); }, sorted},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(errorOf(cases[i].first), cases[i].second) << "case " << i;
    EXPECT_EQ(list.GetList(), "10,20,5");
    EXPECT_EQ(sortedList.GetList(), "1,2");

    // The keys go from 10,20,5,8 through 8,20,5,10 to 8,5,10. Tag 42 travels with key 10 to index
    // 2, and the inserted 8 starts with tag 0.
    list.Insert(3, 8);  // Count itself is a valid insert position
    list.Exchange(0, 3);
    list.Delete(1);
    EXPECT_EQ(list.GetList(), "8,5,10");
    EXPECT_EQ(list.GetTag(0), 0);
    EXPECT_EQ(list.GetTag(2), 42);
}

TEST(IntList, NotificationsBracketChanges)
{
    TIntList list;
    std::string log;
    // Both handlers log the count at the moment they are called. Add gives "<1>2", as the item put
    // in by AddEx is already there, Put gives "<2>2" and Clear gives "<2>0".
    list.SetOnChanging([&](TIntList& s) { log += "<" + std::to_string(s.Count()); });
    list.SetOnChange([&](TIntList& s) { log += ">" + std::to_string(s.Count()); });
    list.Clear();  // empty: silent
    list.AddEx(1, 0);  // silent by design
    list.Add(2);
    list.Put(0, 3);
    list.Clear();
    EXPECT_EQ(log, "<1>2<2>2<2>0");
}

TEST(IntList, BinaryForm)
{
    TIntList empty;
    EXPECT_EQ(saved(empty), std::string("\0\0\0\0", 4));

    TIntList list;
    fill(list, {1, -1});
    const std::string bytes = saved(list);
    // The count takes four bytes and each key eight, so two keys make 4 + 2 * 8 = 20. Tags and
    // objects aren't saved. The explicit length is needed because of the zero bytes in the
    // literal.
    EXPECT_EQ(bytes, std::string("\x02\0\0\0"
                                 "\x01\0\0\0\0\0\0\0"
                                 "\xff\xff\xff\xff\xff\xff\xff\xff",
                                 20));

    // Loading adds through Add, so the target's sort state and policy apply.
    TMemoryStream ms(saved(fill(*std::make_unique<TIntList>(), {4, 2, 4, 9})));
    TIntList sorted;
    sorted.SetSorted(true);
    fill(sorted, {100});
    // The earlier 100 is replaced, not kept. Of the keys 4,2,4,9 the second 4 is dropped by the
    // default policy, and the rest arrive sorted.
    sorted.LoadFromStream(ms);
    EXPECT_EQ(sorted.GetList(), "2,4,9");

    orvane::test::TempDir dir;
    const std::string file = (dir / "keys.bin").string();
    list.SaveToFile(file);
    EXPECT_EQ(orvane::test::readFile(file), bytes);
    TIntList back;
    back.LoadFromFile(file);
    EXPECT_EQ(back.GetList(), "1,-1");
    EXPECT_THROW(back.LoadFromFile((dir / "missing").string()), EFOpenError);
}

TEST(IntList, DamagedStreamsLeaveTheListAsItWas)
{
    auto le32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto le64 = [](int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    struct Case {
        const char* what;
        std::string data;
    };
    // The damage sits in the count, between two keys and inside a key. The largest count would
    // stand for about 16 GiB of keys, while eight bytes follow.
    const std::vector<Case> cases = {
        {"count cut short", std::string("\x01\0", 2)},
        {"keys cut short", le32(3) + le64(7) + le64(8)},
        {"last key partial", le32(2) + le64(7) + "\x01\x02\x03"},
        {"huge count", le32(INT32_MAX) + le64(7)},
    };
    for (const Case& c : cases) {
        TIntList list;
        fill(list, {42, 43});
        TMemoryStream ms(c.data);
        EXPECT_THROW(list.LoadFromStream(ms), EReadError) << c.what;
        EXPECT_EQ(list.GetList(), "42,43") << c.what;
        // The stream also returns to where the load began, although the count, and in some cases
        // whole keys, could be read.
        EXPECT_EQ(ms.Position(), 0) << c.what;
    }

    // A duplicate refused half-way restores the previous items.
    TIntList strict;
    strict.SetDuplicates(dupError);
    strict.SetSorted(true);
    fill(strict, {42});
    // 1 and 2 are accepted and the second 1 is refused, so the load fails with new items already
    // added. They must be gone afterwards and 42 back.
    TMemoryStream dup(le32(3) + le64(1) + le64(2) + le64(1));
    EXPECT_EQ(errorOf([&] { strict.LoadFromStream(dup); }), "Cannot add integer because it already exists");
    EXPECT_EQ(strict.GetList(), "42");

    // A negative count loads as empty.
    TIntList neg;
    fill(neg, {1});
    // This counts as a valid load, not as damage: the old key is removed and nothing is thrown.
    TMemoryStream negative(le32(-5));
    neg.LoadFromStream(negative);
    EXPECT_EQ(neg.Count(), 0);
}

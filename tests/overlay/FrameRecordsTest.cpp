// Frame rows and their lookups.

#include "FrameRecords.h"

#include <gtest/gtest.h>

using namespace orvane;

// Rows a and c share the pair 12, 345, and a and b differ from each other in each value, so a
// lookup that used the wrong column or the wrong duplicate would return another row.
TEST(FrameRecords, LookupsReturnTheFirstRowAddedWithAKey)
{
    TFrameRecords f;
    EXPECT_EQ(f.AddRecord(nullptr), nullptr);
    TFrameRecord* a = f.AddRecord(1, 100, 12, 345, "I", 1000);
    TFrameRecord* b = f.AddRecord(2, 200, 123, 45, "i", 2000);
    TFrameRecord* c = f.AddRecord(3, 300, 12, 345, "P", 3000);
    ASSERT_EQ(f.Count(), 3);
    EXPECT_EQ(c->Idx(), 2);
    EXPECT_EQ(f.GetRecordBy_Key(12, 345), a);  // same pair twice: the first
    EXPECT_EQ(f.GetRecordBy_Key(123, 45), b);  // same digits, other pair
    // 1234 and 5 also join to 12345, so a key built by running the digits together would wrongly
    // find a row.
    EXPECT_EQ(f.GetRecordBy_Key(1234, 5), nullptr);
    EXPECT_EQ(f.GetRecordBy_Index(f.Count()), nullptr);
    EXPECT_EQ(f.GetRecordBy_Index(-1), nullptr);
    EXPECT_EQ(f.GetRecordByIndex(1), b);
    EXPECT_EQ(f.GetRecordByID(3), c);
    EXPECT_EQ(f.GetRecordBy_pkt_pts(200), b);
    EXPECT_EQ(f.GetRecordBy_actual_pkt_pts_seek(3000), c);
    EXPECT_EQ(f.GetRecordBy_pkt_id(9), nullptr);
    ASSERT_EQ(f.VideoList().size(), 1u);  // "I" only, not "i"
    EXPECT_EQ(f.VideoList()[0], a);
    EXPECT_EQ(f.GetRecords_ByPkt_IDs(), "1,2,3");

    // The answers must not depend on sorting. 1500 is 500 away from both a and b and goes to the
    // later one; 9999 lies past the end and falls back to the last row.
    for (bool sorted : {false, true}) {
        sorted ? f.Sort() : f.UnSort();
        EXPECT_EQ(f.GetNearestBy_actual_pkt_pts_seek(1500), b);
        EXPECT_EQ(f.GetNearestBy_actual_pkt_pts_seek(2000), b);
        EXPECT_EQ(f.GetNearestBy_actual_pkt_pts_seekUp(0), a);
        EXPECT_EQ(f.GetNearestBy_actual_pkt_pts_seek(9999), c);
    }
    // While this flag is set, Clear keeps all three rows; it has to be reset before Clear empties
    // the list.
    f.DontDestroyItems = true;
    f.Clear();
    EXPECT_EQ(f.Count(), 3);
    f.DontDestroyItems = false;
    f.Clear();
    EXPECT_EQ(f.Count(), 0);
    EXPECT_EQ(f.GetNearestBy_actual_pkt_pts_seek(0), nullptr);
    EXPECT_EQ(f.GetRecordBy_Key(12, 345), nullptr);
}

TEST(FrameRecord, NotesGiveTheirFirstLine)
{
    TFrameRecord r;
    EXPECT_EQ(r.GetNotes(), "");
    r.notes = "one\ntwo";
    EXPECT_EQ(r.GetNotes(), "one");
    r.notes = "single";
    EXPECT_EQ(r.GetNotes(), "single");
    EXPECT_EQ(r.font_color, -1);
    EXPECT_EQ(r.ptr.load(), nullptr);
}

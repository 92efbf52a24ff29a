// The key-frame index from "File_i" streams laid out as the host writes them.

#include "HostWriter.h"
#include "IFrameRecords.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace orvane;
using namespace orvane::test;
using namespace orvane::host;

namespace {

HostKeyFrame Key(int64_t n, uint8_t stream = 0, int64_t pos = -1, int64_t size = 100)
{
    // The values follow the field order of HostKeyFrame. Key(50) gives pkt_id 1050, pkt_pos 50000,
    // pkt_pts 25600, pkt_size 100 and actual_pkt_pts_seek 2000000.
    return HostKeyFrame{n + 1000, n, pos < 0 ? n * 1000 : pos, n * 512, size, n * 40000, 1, stream};
}

std::vector<int64_t> Numbers(const TIFrameRecords& r, std::initializer_list<int64_t> frames, int32_t stream,
                             bool up = false)
{
    std::vector<int64_t> out;
    for (int64_t f : frames) {
        // A null result is listed as -1, so a whole row of lookups, misses included, compares as
        // one vector.
        const TIFrameRecord* k = up ? r.GetClosestIFrameUp(f, stream) : r.GetClosestIFrame(f, stream);
        out.push_back(k ? k->display_picture_number : -1);
    }
    return out;
}

}  // namespace

TEST(IFrameRecords, LoadsTheHostsRecordsFieldForField)
{
    TempDir dir;
    const std::string path = StreamPath((dir / "src").string(), "File_i");
    // The third record has a different value in each field, so two swapped fields would show. The
    // flag 0x81 has its top bit set and would come back negative if read as a signed char.
    writeFile(path, KeyFrameBytes({Key(0), Key(50), {7, 100, 1048576, -3, 2048, 4000000, 0x81, 2}}));
    TIFrameRecords r;
    ASSERT_TRUE(r.LoadFromFile(path)) << r.LastError();
    ASSERT_EQ(r.Count(), 3);
    const TIFrameRecord* k = r.GetRecordBy_Index(2);
    EXPECT_EQ(k->pkt_id, 7);
    EXPECT_EQ(k->display_picture_number, 100);
    EXPECT_EQ(k->pkt_pos, 1048576);
    EXPECT_EQ(k->pkt_pts, -3);
    EXPECT_EQ(k->pkt_size, 2048);
    EXPECT_EQ(k->actual_pkt_pts_seek, 4000000);
    EXPECT_EQ(k->pkt_flag, 0x81);
    EXPECT_EQ(k->stream_index, 2);
    // Pointers are compared: the packet key must lead to the very record that the index holds, not
    // to an equal one.
    EXPECT_EQ(r.GetRecordBy_Key(1048576, 2048), k);
    EXPECT_EQ(r.GetRecordBy_Index(3), nullptr);
    EXPECT_EQ(r.GetRecordBy_Index(-1), nullptr);

    // Saving writes the same bytes back; loading adds to what is there.
    const std::string again = StreamPath((dir / "src").string(), "Copy");
    ASSERT_TRUE(r.SaveToFile(again));
    EXPECT_EQ(readFile(again), readFile(path));
    ASSERT_TRUE(r.LoadFromFile(path));
    EXPECT_EQ(r.Count(), 6);
    // An index without records refuses to be saved.
    EXPECT_FALSE(TIFrameRecords().SaveToFile(again));
}

TEST(IFrameRecords, ClosestKeyFrameIsAtOrBeforeThePictureElseTheFirst)
{
    TIFrameRecords r;
    for (int64_t n : {0, 50, 100})
        r.AddRecord(n, n, n * 10, n, 10, n, 1, 0);
    // Picture 75 lies between 50 and 100 and gets 50; 100 is its own key frame; 130 is past the
    // last and gets 100.
    EXPECT_EQ(Numbers(r, {75, 100, 130, 0, 49, 50}, -1), (std::vector<int64_t>{50, 100, 100, 0, 0, 50}));
    // Upwards the search is strict: 50 gives 100, not itself, and 100 has nothing after it, hence
    // -1.
    EXPECT_EQ(Numbers(r, {50, 100, -5, 99}, -1, true), (std::vector<int64_t>{100, -1, 0, 100}));

    TIFrameRecords late;
    late.AddRecord(1, 12, 0, 0, 1, 0, 1, 0);
    late.AddRecord(2, 60, 0, 0, 1, 0, 1, 0);
    // No key frame at or before picture 5: the first one, after it.
    EXPECT_EQ(Numbers(late, {5, 12, 59, 61}, -1), (std::vector<int64_t>{12, 12, 12, 60}));

    EXPECT_EQ(TIFrameRecords().GetClosestIFrame(3, -1), nullptr);
    EXPECT_EQ(TIFrameRecords().GetClosestIFrameUp(3, -1), nullptr);
}

TEST(IFrameRecords, StreamsAreSearchedApartOnlyOnceEnabled)
{
    TIFrameRecords r;
    // Two streams interleaved, the second's key frames fall between the first's.
    r.AddRecord(1, 0, 0, 0, 1, 0, 1, 0);
    r.AddRecord(2, 10, 0, 0, 1, 0, 1, 1);
    r.AddRecord(3, 20, 0, 0, 1, 0, 1, 0);
    r.AddRecord(4, 30, 0, 0, 1, 0, 1, 1);
    // Until enabled the stream asked for does not count.
    EXPECT_EQ(Numbers(r, {15, 25, 35}, 0), (std::vector<int64_t>{10, 20, 30}));
    // Stream 7 has no records at all, yet picture 15 still finds 10 while the streams are searched
    // together.
    EXPECT_EQ(Numbers(r, {15}, 7), (std::vector<int64_t>{10}));
    r.EnableMultipleStreamSearch();
    // Stream 0 holds 0 and 20, so picture 15 now gets 0 instead of 10, and 35 gets 20 instead of
    // 30.
    EXPECT_EQ(Numbers(r, {15, 25, 35}, 0), (std::vector<int64_t>{0, 20, 20}));
    // Picture 5 lies before stream 1's first key frame, 10, so the fallback to the first one
    // applies within the stream too.
    EXPECT_EQ(Numbers(r, {15, 25, 5}, 1), (std::vector<int64_t>{10, 10, 10}));
    // Stream -1 goes on searching all streams together after the switch.
    EXPECT_EQ(Numbers(r, {15, 25}, -1), (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(r.GetClosestIFrame(15, 3), nullptr);  // a stream without key frames
    EXPECT_EQ(r.GetClosestIFrameUp(15, 3), nullptr);
    // Records that arrive later, out of order, are still found in their stream.
    r.AddRecord(5, 5, 0, 0, 1, 0, 1, 0);
    // Picture 5 was added after 20 and 30. Picture 7 must find it in stream 0, while stream 1
    // still falls back to 10.
    EXPECT_EQ(Numbers(r, {7}, 0), (std::vector<int64_t>{5}));
    EXPECT_EQ(Numbers(r, {7}, 1), (std::vector<int64_t>{10}));
}

TEST(IFrameRecords, PacketKeyIsThePairNotItsDigits)
{
    TIFrameRecords r;
    // The separator is added as a character of its own because a hex escape inside a literal would
    // swallow the digits after it. The items are in field order, here pkt_pos 12 and pkt_size 345.
    r.AddRecord(std::string("1") + '\x02' + "0" + '\x02' + "12" + '\x02' + "0" + '\x02' + "345" + '\x02' + "0" +
                '\x02' + "1" + '\x02' + "0");
    // 123 and 45 run together to the same digits as 12 and 345, so a key made by joining the
    // digits would confuse the two records.
    r.AddRecord(2, 1, 123, 0, 45, 0, 1, 0);
    ASSERT_NE(r.GetRecordBy_Key(12, 345), nullptr);
    EXPECT_EQ(r.GetRecordBy_Key(12, 345)->pkt_id, 1);
    EXPECT_EQ(r.GetRecordBy_Key(123, 45)->pkt_id, 2);
    EXPECT_EQ(r.GetRecordBy_Key(1234, 5), nullptr);
    // Items that are not numbers read as 0.
    const TIFrameRecord* k = r.AddRecord(std::string("x") + '\x02' + "7");
    EXPECT_EQ(k->pkt_id, 0);
    EXPECT_EQ(k->display_picture_number, 7);
}

TEST(IFrameRecords, DamagedStreamsLoadNothing)
{
    TempDir dir;
    const std::string path = StreamPath((dir / "src").string(), "File_i");
    TIFrameRecords missing;
    EXPECT_FALSE(missing.LoadFromFile(path));
    const std::string good = KeyFrameBytes({Key(0), Key(50), Key(100)});
    std::string negative = KeyFrameBytes({Key(0)});
    const int32_t minusOne = -1;
    // KeyFrameBytes replaces a negative count by the real one, so -1 has to be copied over the
    // first four bytes afterwards.
    std::memcpy(negative.data(), &minusOne, 4);
    // In order: two records promised and one present, a negative count, a huge count with nothing
    // behind it, an empty stream, and one too short for the count itself.
    std::vector<std::string> bad = {KeyFrameBytes({Key(0)}, 2), negative, KeyFrameBytes({}, 0x7FFFFFFF), "",
                                    std::string("\x01\x00", 2)};
    // The stream is 4 + 3 * 56 = 172 bytes long. The cuts run from 4, the bare count, to 166; the
    // others all end inside a record.
    for (size_t n = 4; n < good.size(); n += 9)
        bad.push_back(good.substr(0, n));
    for (const std::string& b : bad) {
        writeFile(path, b);
        TIFrameRecords r;
        // A record put in beforehand shows whether a failed load cleared the index or left part of
        // its own records behind.
        r.AddRecord(9, 9, 9, 9, 9, 9, 1, 0);
        EXPECT_FALSE(r.LoadFromFile(path)) << b.size();
        EXPECT_EQ(r.Count(), 1);  // what was there stays, nothing else came in
        EXPECT_FALSE(r.LastError().empty());
    }
    // A count of 0 with nothing after it is a valid stream, unlike the empty file above.
    writeFile(path, KeyFrameBytes({}));
    TIFrameRecords empty;
    EXPECT_TRUE(empty.LoadFromFile(path));
    EXPECT_EQ(empty.Count(), 0);
}

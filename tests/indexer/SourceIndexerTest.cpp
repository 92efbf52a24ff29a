/*
 * Checks that TSourceIndexer keeps its frame lists, GOP patterns and stored form in step, from
 * hand-made frames up to a real H.264 stream. Most tests describe frames as In records, feed them
 * in with addAll, call EndAdd to close the last group and sort, and then read the lists back as
 * plain vectors. addThree and threeFrameBytes describe one and the same index twice, through the
 * class and byte by byte. The damaged streams are cut or patched from those bytes at fixed
 * offsets, so the record layout, the 201-byte total and the offsets have to change together.
 */
#include "SourceIndexer.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>

using namespace orvane;
using namespace orvane::test;

namespace {

constexpr int64_t kNoPts = std::numeric_limits<int64_t>::min();  // FFmpeg's no-value time stamp

// One frame as a test writes it. The cases fill it by position, so the order of the fields
// matters; the size comes last so that cases which don't care about dimensions can leave it out.
struct In {
    int64_t pos;
    int64_t size;
    int64_t pts;
    std::string type;
    int32_t w = 320;
    int32_t h = 240;
};

// Adds the frames with coded picture numbers 0, 1, 2, ... in the given order.
void addAll(TSourceIndexer& ix, const std::vector<In>& frames)
{
    // The number restarts at 0 on each call, so within a single call it equals the adding index,
    // which is what codedOrder relies on. The pts also serves as dts, and the stream index is 0.
    // EndAdd is left to the caller, so a test can look at the lists before they are sorted.
    int64_t n = 0;
    for (const In& f : frames) {
        ix.AddFrame(0, f.pos, f.size, f.pts, f.pts, n, f.w, f.h, f.type);
        ++n;
    }
}

// Frames of the given types at positions 100, 200, ... with ascending pts.
std::vector<In> ofTypes(const std::vector<std::string>& types)
{
    std::vector<In> v;
    for (size_t i = 0; i < types.size(); ++i)
        v.push_back({static_cast<int64_t>(100 * (i + 1)), 10, static_cast<int64_t>(i), types[i]});
    return v;
}

// Cuts at white space, and runs of blanks give no empty entries, so "I P SI" becomes three types
// with the two-letter one kept whole.
std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

std::string saved(TSourceIndexer& ix)
{
    // EXPECT is used because the ASSERT macros return without a value and can't be used in a
    // function that returns a string. After a failed save the test goes on with whatever was
    // written.
    TMemoryStream ms;
    EXPECT_TRUE(ix.SaveToStream(ms));
    return ms.Data();
}

// Shows the order of a list by the identity of its frames. Unlike the keys, the coded numbers tell
// frames with equal keys apart.
std::vector<int64_t> codedOrder(const TIntList& list)
{
    std::vector<int64_t> v;
    for (int32_t i = 0; i < list.Count(); ++i)
        v.push_back(list.ObjectAs<TSourceIndexerFrame>(i)->coded_picture_number);
    return v;
}

// Gives the sort keys in list order; what a key means differs per list: a time stamp, a position,
// a packet key or a place in the display list.
std::vector<int64_t> keys(const TIntList& list)
{
    std::vector<int64_t> v;
    for (int32_t i = 0; i < list.Count(); ++i)
        v.push_back(list.Get(i));
    return v;
}

// Little-endian writer for expected streams.
struct Bytes {
    std::string b;
    // The width written is that of T, so calls name the type: le<int64_t>(3) takes eight bytes,
    // le<int32_t>(3) four. The bytes are copied in host order, which makes the expected streams
    // depend on a little-endian host.
    template <typename T>
    Bytes& le(T v)
    {
        char raw[sizeof v];
        std::memcpy(raw, &v, sizeof v);
        b.append(raw, sizeof v);
        return *this;
    }
    // Appends the characters alone, without length or terminator; the caller writes the length in
    // front.
    Bytes& text(const std::string& s)
    {
        b += s;
        return *this;
    }
};

// Every list refers to the frames of the display list, each exactly once.
void expectListsAgree(const TSourceIndexer& ix)
{
    // Compares frames by address, so an equal copy would not pass. A multiset keeps repeats, which
    // makes a frame entered twice in one list show up as a difference; a plain set would hide it.
    std::multiset<const void*> display;
    for (int32_t i = 0; i < ix.FramesByDisplay().Count(); ++i)
        display.insert(ix.FramesByDisplay().GetObject(i));
    for (const TIntList* l : {&ix.FramesByPosSize(), &ix.FramesByPos(), &ix.FramesByPts()}) {
        std::multiset<const void*> other;
        for (int32_t i = 0; i < l->Count(); ++i)
            other.insert(l->GetObject(i));
        EXPECT_EQ(other, display);
    }
}

}  // namespace

// ---------------------------------------------------------------- GOP statistics

struct GopCase {
    const char* name;
    std::string types;
    std::vector<std::pair<std::string, int32_t>> patterns;  // in first-seen order
    // Smallest and largest go by pattern length and the first one seen wins a tie: open_start
    // expects PP for both, although IP is just as long. The mode goes by count, again with the
    // earlier one kept on a tie.
    std::string smallest, largest, mode;
    std::string sizeName, typeName;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GopCase. A failing case then prints its frame types.
void PrintTo(const GopCase& c, std::ostream* os) { *os << c.types; }

class GopStatistics : public ::testing::TestWithParam<GopCase> {};

TEST_P(GopStatistics, PatternsAndNames)
{
    const GopCase& c = GetParam();
    TSourceIndexer ix;
    addAll(ix, ofTypes(split(c.types)));
    ix.EndAdd();

    // The index holds distinct patterns with a count, not one entry per group: I P P P I P P P I P
    // P has three groups but gives IPPP twice and IPP once.
    std::vector<std::pair<std::string, int32_t>> got;
    for (int32_t i = 0; i < ix.GOPCount(); ++i)
        got.emplace_back(ix.GetGOP(i)->Pattern, ix.GetGOP(i)->iCount);
    EXPECT_EQ(got, c.patterns);
    // Stops the test here if no pattern was recorded, before the pointers below are followed.
    ASSERT_NE(ix.SmallestGOP(), nullptr);
    EXPECT_EQ(ix.SmallestGOP()->Pattern, c.smallest);
    EXPECT_EQ(ix.LargestGOP()->Pattern, c.largest);
    EXPECT_EQ(ix.ModeGOP()->Pattern, c.mode);
    EXPECT_EQ(ix.GOPSizeName(), c.sizeName);
    EXPECT_EQ(ix.GOPTypeName(), c.typeName);
    EXPECT_EQ(ix.IsOpen(), c.typeName == "Open");

    // A second EndAdd closes nothing more.
    ix.EndAdd();
    EXPECT_EQ(ix.GOPCount(), static_cast<int32_t>(c.patterns.size()));
}

// The name function yields letters, digits and underscores, the characters GoogleTest accepts in a
// parameterized test name; the names also have to differ from each other.
INSTANTIATE_TEST_SUITE_P(
    Cases, GopStatistics,
    ::testing::Values(
        GopCase{"closed_ibbp", "I B B P B B P I B B P", {{"IBBPBBP", 1}, {"IBBP", 1}}, "IBBP", "IBBPBBP", "IBBPBBP",
                "1", "Closed"},
        GopCase{"open_start", "P P I P", {{"PP", 1}, {"IP", 1}}, "PP", "PP", "PP", "1", "Open"},
        GopCase{"repeated_mode", "I P P P I P P P I P P", {{"IPPP", 2}, {"IPP", 1}}, "IPP", "IPPP", "IPPP", "2",
                "Closed"},
        // IPP reaches 2 first; IP reaching 2 later does not take over.
        GopCase{"tie_keeps_earlier_mode", "I P I P P I P P I P", {{"IP", 2}, {"IPP", 2}}, "IP", "IPP", "IPP", "2",
                "Closed"},
        GopCase{"varies", "I I P I P P", {{"I", 1}, {"IP", 1}, {"IPP", 1}}, "I", "IPP", "I", "Varies", "Closed"},
        // SI and BI do not start a group, and add two letters to the pattern.
        GopCase{"two_letter_types", "I P SI P BI", {{"IPSIPBI", 1}}, "IPSIPBI", "IPSIPBI", "IPSIPBI", "1",
                "Closed"},
        GopCase{"no_i_frame", "B P ?", {{"BP?", 1}}, "BP?", "BP?", "BP?", "1", "Open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceIndexer, EmptyIndexNamesAndGetters)
{
    TSourceIndexer ix;
    EXPECT_EQ(ix.GOPSizeName(), "0");
    EXPECT_EQ(ix.GOPTypeName(), "Closed");
    EXPECT_EQ(ix.SmallestGOP(), nullptr);
    EXPECT_EQ(ix.ModeGOP(), nullptr);
    EXPECT_EQ(ix.FrameCount(), 0);
    EXPECT_EQ(ix.GetDimensionNames(), "");
    // With no group open there is nothing to close, so the call must not record an empty pattern.
    ix.EndAdd();
    EXPECT_EQ(ix.GOPCount(), 0);
    // Tries one index below the range, the first one, which would be valid after a single frame,
    // and one above. The getters answer with null, so callers can probe an index without asking
    // for the count first.
    for (int32_t idx : {-1, 0, 1}) {
        EXPECT_EQ(ix.GetFrameByIndex(idx), nullptr);
        EXPECT_EQ(ix.GetFrameSortedByPos(idx), nullptr);
        EXPECT_EQ(ix.GetIFrame(idx), nullptr);
        EXPECT_EQ(ix.GetDimensionByIndex(idx), nullptr);
        EXPECT_EQ(ix.GetGOP(idx), nullptr);
    }
}

// ---------------------------------------------------------------- list keys and orders

TEST(SourceIndexer, FrameFieldsAndTypeLetters)
{
    TSourceIndexer ix;
    // Every number differs from the others, so two swapped arguments or fields would be noticed.
    // The two-letter type is split into pict_type and pict_type2, and a one-letter type leaves the
    // second at 0.
    TSourceIndexerFrame* f = ix.AddFrame(3, 4096, 777, 90, 80, 12, 1920, 1080, "SP");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->stream_index, 3);
    EXPECT_EQ(f->pkt_pos, 4096);
    EXPECT_EQ(f->pkt_size, 777);
    EXPECT_EQ(f->pkt_pts, 90);
    EXPECT_EQ(f->pkt_dts, 80);
    EXPECT_EQ(f->coded_picture_number, 12);
    EXPECT_EQ(f->width, 1920);
    EXPECT_EQ(f->height, 1080);
    EXPECT_EQ(f->pict_type, u'S');
    EXPECT_EQ(f->pict_type2, u'P');
    EXPECT_EQ(ix.AddFrame(3, 5000, 1, 91, 91, 13, 1920, 1080, "B")->pict_type2, 0);
    // An empty type is an unknown one.
    TSourceIndexerFrame* unknown = ix.AddFrame(3, 6000, 1, 92, 92, 14, 1920, 1080, "");
    EXPECT_EQ(unknown->pict_type, u'?');
    EXPECT_EQ(unknown->pict_type2, 0);
    ix.EndAdd();
    EXPECT_EQ(ix.GetGOP(0)->Pattern, "SPB?");
}

TEST(SourceIndexer, DimensionAndIFrameKeys)
{
    TSourceIndexer ix;
    addAll(ix, {{10, 1, 0, "I", 320, 240},
                {20, 1, 1, "P", 320, 240},
                {30, 1, 2, "P", 640, 480},
                {40, 1, 3, "I", 640, 480},
                {50, 1, 4, "BI", 320, 240},
                {60, 1, 5, "P", 320, 180}});
    ix.EndAdd();
    // The first frame gets dimension key 0 and I-frame key 1; BI is no I-frame.
    EXPECT_EQ(keys(ix.Dimensions()), (std::vector<int64_t>{0, 2, 4, 5}));
    EXPECT_EQ(keys(ix.IFrames()), (std::vector<int64_t>{1, 4}));
    EXPECT_EQ(ix.DimensionCount(), 4);
    EXPECT_EQ(ix.IFrameCount(), 2);
    EXPECT_EQ(ix.GetDimensionNames(), "320x240,640x480,320x240,320x180");
    EXPECT_EQ(ix.GetDimensionByIndex(1)->pkt_pos, 30);
    EXPECT_EQ(ix.GetIFrame(1)->pkt_pos, 40);
    EXPECT_EQ(ix.GetDimensionByIndex(4), nullptr);
    EXPECT_EQ(ix.GetIFrame(2), nullptr);
}

TEST(SourceIndexer, EndAddSortsDisplayAndPacketKeyListsOnly)
{
    TSourceIndexer ix;
    // Decoder order I P B B with positions that do not follow display order.
    addAll(ix, {{500, 20, 0, "I"}, {900, 5, 3, "P"}, {700, 7, 1, "B"}, {600, 30, 2, "B"}});
    EXPECT_EQ(codedOrder(ix.FramesByDisplay()), (std::vector<int64_t>{0, 1, 2, 3}));
    ix.EndAdd();
    EXPECT_EQ(codedOrder(ix.FramesByDisplay()), (std::vector<int64_t>{0, 2, 3, 1}));
    // The packet key joins the digits of position and size, so its order is not the order of
    // positions: 700 and 7 give 7007, which sorts before 50020, made from 500 and 20.
    EXPECT_EQ(keys(ix.FramesByPosSize()), (std::vector<int64_t>{7007, 9005, 50020, 60030}));
    // Position and pts lists stay in adding order.
    EXPECT_EQ(keys(ix.FramesByPos()), (std::vector<int64_t>{500, 900, 700, 600}));
    EXPECT_EQ(keys(ix.FramesByPts()), (std::vector<int64_t>{0, 3, 1, 2}));
    EXPECT_EQ(ix.GetFrameByIndex(3)->pkt_pos, 900);
    // The position list is not sorted by EndAdd, so index 1 is the second frame added, at 900, and
    // not the one at 600 that would come second by position.
    EXPECT_EQ(ix.GetFrameSortedByPos(1)->pkt_pos, 900);
    EXPECT_TRUE(ix.FramesByDisplay().Sorted());
    EXPECT_TRUE(ix.IFrames().Sorted() && ix.IFrames().AlreadySorted());

    // BeginAdd returns to adding order: a new frame is appended again.
    ix.BeginAdd();
    EXPECT_FALSE(ix.FramesByDisplay().Sorted());
    // A pts of -5 would come first in a sorted list. Finding it at index 4 shows that it was
    // appended.
    ix.AddFrame(0, 1000, 1, -5, -5, 9, 320, 240, "P");
    EXPECT_EQ(ix.FramesByDisplay().Get(4), -5);
}

TEST(SourceIndexer, EqualPtsKeepEveryFrameInQuicksortOrder)
{
    TSourceIndexer ix;
    // pts 2 1 2 1 2; the list's quicksort (pivot followed by position) gives the
    // adding indexes 3 1 4 0 2, worked by hand through its exchanges.
    addAll(ix, {{10, 1, 2, "P"}, {20, 1, 1, "P"}, {30, 1, 2, "P"}, {40, 1, 1, "P"}, {50, 1, 2, "P"}});
    ix.EndAdd();
    EXPECT_EQ(ix.FrameCount(), 5);
    EXPECT_EQ(codedOrder(ix.FramesByDisplay()), (std::vector<int64_t>{3, 1, 4, 0, 2}));
    expectListsAgree(ix);
}

TEST(SourceIndexer, FramesWithoutPtsSortFirst)
{
    TSourceIndexer ix;
    // The missing time stamp is the smallest int64_t, so ordinary sorting puts these frames ahead
    // of pts 0 without a special case. The checks name no order between the two, because equal
    // keys end up wherever the quicksort leaves them.
    addAll(ix, {{10, 1, 0, "I"}, {20, 1, kNoPts, "P"}, {30, 1, 1, "P"}, {40, 1, kNoPts, "B"}});
    ix.EndAdd();
    EXPECT_EQ(ix.GetFrameByIndex(0)->pkt_pts, kNoPts);
    EXPECT_EQ(ix.GetFrameByIndex(1)->pkt_pts, kNoPts);
    EXPECT_EQ(ix.GetFrameByIndex(2)->pkt_pos, 10);
    EXPECT_EQ(ix.GetFrameByIndex(3)->pkt_pos, 30);
}

TEST(SourceIndexer, PacketKeys)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // The key is the decimal text of the position followed by that of the size, read as one
    // number: -1 and 500 make -1500. Values outside int64_t are clamped to the nearer end, and
    // text that is no number gives the minimum.
    const struct {
        int64_t pos, size, key;
    } cases[] = {
        {1234, 567, 1234567},
        {-1, 500, -1500},
        {0, 0, 0},
        {922337203685477580LL, 7, kMax},            // 19 digits that still fit
        {922337203685477580LL, 8, kMax},            // one past the top: clamped
        {1000000000000LL, 10000000LL, kMax},       // 21 digits
        {-922337203685477580LL, 8, kMin},          // exactly the bottom
        {-922337203685477580LL, 9, kMin},          // below it: clamped
        {1234, -1, kMin},                          // "1234-1" is no number
    };
    for (const auto& c : cases)
        EXPECT_EQ(TSourceIndexer::PacketKey(c.pos, c.size), c.key) << c.pos << " " << c.size;
}

TEST(SourceIndexer, OversizedPacketKeyStillIndexesTheFrameEverywhere)
{
    TSourceIndexer ix;
    addAll(ix, {{10, 5, 0, "I"}});
    // The joined digits run to 22 places, so the key is clamped to the maximum. The negative size
    // added next gives the minimum, so both ends occur in one list around the ordinary key 105.
    // The frame also brings a new size, which makes it the second dimension entry.
    TSourceIndexerFrame* big = ix.AddFrame(0, 5000000000000LL, 900000000, 1, 1, 1, 640, 360, "P");
    addAll(ix, {{20, -1, 2, "P"}});
    ix.EndAdd();
    EXPECT_EQ(ix.FrameCount(), 3);
    expectListsAgree(ix);
    EXPECT_EQ(ix.FramesByPosSize().GetObject(2), big);  // clamped to the top, sorts last
    EXPECT_EQ(ix.GetDimensionByIndex(1), big);

    // It survives a round trip like any other frame.
    const std::string bytes = saved(ix);
    TSourceIndexer back;
    TMemoryStream ms(bytes);
    ASSERT_TRUE(back.LoadFromStream(ms));
    EXPECT_EQ(saved(back), bytes);
    expectListsAgree(back);
}

// ---------------------------------------------------------------- the stored index

namespace {

// I, P, P at one size: one pattern and one dimension entry.
void addThree(TSourceIndexer& ix)
{
    // Each packet starts where the one before ends (48 + 3089 = 3137, 3137 + 434 = 3571), and dts
    // runs 512 behind pts, so the two time stamps can't be mixed up unnoticed. The bytes in
    // threeFrameBytes repeat these values.
    ix.AddFrame(2, 48, 3089, 0, -512, 0, 160, 120, "I");
    ix.AddFrame(2, 3137, 434, 512, 0, 1, 160, 120, "P");
    ix.AddFrame(2, 3571, 500, 1024, 512, 2, 160, 120, "P");
    ix.EndAdd();
}

std::string threeFrameBytes()
{
    // Layout: a 64-bit frame count, then 54 bytes for each frame (4 + 5 × 8 + 4 + 4 + 1 + 1), then
    // the patterns and the dimension keys, each with a 32-bit count in front. The I-frame list has
    // no place in it.
    Bytes b;
    b.le<int64_t>(3);
    const struct {
        int64_t pos, size, pts, dts, coded;
        char type;
    } rec[] = {{48, 3089, 0, -512, 0, 'I'}, {3137, 434, 512, 0, 1, 'P'}, {3571, 500, 1024, 512, 2, 'P'}};
    for (const auto& r : rec) {
        b.le<int32_t>(2).le<int64_t>(r.pos).le<int64_t>(r.size).le<int64_t>(r.pts).le<int64_t>(r.dts);
        b.le<int64_t>(r.coded).le<int32_t>(160).le<int32_t>(120).le<uint8_t>(r.type).le<uint8_t>(0);
    }
    // One pattern, seen once, three letters long. The length takes 64 bits although the two counts
    // before it take 32.
    b.le<int32_t>(1).le<int32_t>(1).le<int64_t>(3).text("IPP");
    b.le<int32_t>(1).le<int64_t>(0);
    return b.b;
}

}  // namespace

TEST(SourceIndexer, ThreeFrameIndexByteForByte)
{
    TSourceIndexer ix;
    addThree(ix);
    const std::string bytes = saved(ix);
    // 8 for the frame count, 3 × 54 for the frames, 4 + 4 + 8 + 3 for the pattern and 4 + 8 for
    // the dimension key make 201. Checking the size first gives a readable failure when a field
    // changes width.
    ASSERT_EQ(bytes.size(), 201u);
    EXPECT_EQ(bytes, threeFrameBytes());

    TSourceIndexer back;
    TMemoryStream ms(bytes);
    ASSERT_TRUE(back.LoadFromStream(ms));
    EXPECT_EQ(ms.Position(), 201);
    EXPECT_EQ(saved(back), bytes);
    EXPECT_EQ(back.FrameCount(), 3);
    // The stream holds no I-frame list, so loading has to rebuild it from the frame types.
    EXPECT_EQ(keys(back.IFrames()), (std::vector<int64_t>{1}));
    EXPECT_EQ(back.GetDimensionNames(), "160x120");
    // The dimension entry must point to the very frame in the display list, not to a second object
    // with the same values.
    EXPECT_EQ(back.GetDimensionByIndex(0), back.GetFrameByIndex(0));
    EXPECT_EQ(back.ModeGOP()->Pattern, "IPP");
    EXPECT_EQ(back.GOPSizeName(), "1");
    EXPECT_EQ(back.GetFrameByIndex(2)->pkt_dts, 512);
    EXPECT_FALSE(back.NeedSave());
    // Loaded lists: packet-key and position lists sorted, pts and I-frame lists marked.
    EXPECT_TRUE(back.FramesByPosSize().Sorted());
    EXPECT_TRUE(back.FramesByPos().Sorted());
    EXPECT_TRUE(back.FramesByPts().AlreadySorted());
    EXPECT_TRUE(back.IFrames().AlreadySorted());
    EXPECT_FALSE(back.FramesByDisplay().Sorted());
}

TEST(SourceIndexer, LoadAddsToWhatIsThereAndReadsTypesAndOpenPatterns)
{
    // A stream written elsewhere: two-letter type, open first pattern, two sizes.
    Bytes b;
    b.le<int64_t>(2);
    b.le<int32_t>(0).le<int64_t>(1).le<int64_t>(1).le<int64_t>(10).le<int64_t>(10).le<int64_t>(0);
    b.le<int32_t>(8).le<int32_t>(8).le<uint8_t>('B').le<uint8_t>('I');
    b.le<int32_t>(0).le<int64_t>(2).le<int64_t>(2).le<int64_t>(11).le<int64_t>(11).le<int64_t>(1);
    b.le<int32_t>(4).le<int32_t>(4).le<uint8_t>('I').le<uint8_t>(0);
    // BP seen three times does not fit the two frames above, which shows that patterns are taken
    // over as stored and not counted again from the frames.
    b.le<int32_t>(1).le<int32_t>(3).le<int64_t>(2).text("BP");
    b.le<int32_t>(2).le<int64_t>(0).le<int64_t>(1);

    TSourceIndexer ix;
    addAll(ix, ofTypes({"I", "P"}));
    ix.EndAdd();
    TMemoryStream ms(b.b);
    ASSERT_TRUE(ix.LoadFromStream(ms));
    EXPECT_EQ(ix.FrameCount(), 4);
    EXPECT_EQ(ix.GetFrameByIndex(2)->pict_type, u'B');
    EXPECT_EQ(ix.GetFrameByIndex(2)->pict_type2, u'I');
    // The loaded I-frame is keyed by the display count, the earlier frames included.
    EXPECT_EQ(keys(ix.IFrames()), (std::vector<int64_t>{1, 4}));
    // The stored patterns replace the recorded ones.
    ASSERT_EQ(ix.GOPCount(), 1);
    EXPECT_EQ(ix.GetGOP(0)->iCount, 3);
    EXPECT_EQ(ix.GOPTypeName(), "Open");
    EXPECT_EQ(ix.GOPSizeName(), "3");
    // The stored keys replace the recorded ones as well, and they count from the start of the
    // whole display list. Here 0 and 1 name the two frames that were there before, so both names
    // read 320x240 and not the 8x8 and 4x4 of the loaded frames.
    EXPECT_EQ(keys(ix.Dimensions()), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(ix.GetDimensionNames(), "320x240,320x240");
    expectListsAgree(ix);
}

struct Damage {
    const char* name;
    std::string bytes;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name << " (" << d.bytes.size() << " bytes)"; }

class DamagedIndex : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedIndex, FailsAndLeavesTheIndexAsItWas)
{
    // Time stamps apart from the stream's, so that a load would add every frame.
    TSourceIndexer ix;
    std::vector<In> frames = ofTypes(split("I P P I P"));
    for (In& f : frames)
        f.pts += 5000;
    addAll(ix, frames);
    ix.EndAdd();
    // The saved bytes cover frames, patterns and dimension keys in one comparison. I-frames are
    // not part of the stream, so their count is checked separately below.
    const std::string before = saved(ix);
    const std::string names = ix.GetDimensionNames();

    TMemoryStream ms(GetParam().bytes);
    ms.SetPosition(0);
    EXPECT_FALSE(ix.LoadFromStream(ms));
    // After a failure the stream stands at its start again, even where the damage lies in the last
    // bytes.
    EXPECT_EQ(ms.Position(), 0);
    EXPECT_EQ(saved(ix), before);
    EXPECT_EQ(ix.FrameCount(), 5);
    EXPECT_EQ(ix.IFrameCount(), 2);
    EXPECT_EQ(ix.GetDimensionNames(), names);
    EXPECT_EQ(ix.ModeGOP()->Pattern, "IPP");
    expectListsAgree(ix);
}

namespace {

std::vector<Damage> damagedStreams()
{
    // The undamaged stream has 201 bytes. The longest cut, 200, lacks just the last byte of the
    // dimension key; 61 stops one byte short of the end of the first frame.
    const std::string good = threeFrameBytes();
    std::vector<Damage> v;
    // Cut after every field boundary and in the middle of fields.
    for (size_t cut : {0u, 7u, 8u, 61u, 170u, 174u, 178u, 186u, 188u, 189u, 192u, 193u, 200u})
        v.push_back({"", good.substr(0, cut)});
    // Overwrites as many bytes as the type of the value has, so the literals need the width of the
    // field they hit. The fields start at 0 (frame count), 170 (pattern count), 178 (pattern
    // length), 189 (dimension count) and 193 (dimension key).
    auto patched = [&good](size_t at, auto value) {
        std::string s = good;
        std::memcpy(s.data() + at, &value, sizeof value);
        return s;
    };
    v.push_back({"huge_frame_count", patched(0, std::numeric_limits<int64_t>::max())});
    v.push_back({"negative_frame_count", patched(0, int64_t{-1})});
    // After three frames 31 bytes are left, while a fourth would need 54. The count is plausible
    // by itself, so only the bytes that remain give it away.
    v.push_back({"frame_count_one_more", patched(0, int64_t{4})});
    v.push_back({"huge_pattern_count", patched(170, std::numeric_limits<int32_t>::max())});
    v.push_back({"negative_pattern_count", patched(170, int32_t{-3})});
    v.push_back({"huge_pattern_length", patched(178, int64_t{1} << 40)});
    v.push_back({"negative_pattern_length", patched(178, int64_t{-1})});
    v.push_back({"huge_dimension_count", patched(189, std::numeric_limits<int32_t>::max())});
    // Loaded onto the five frames of the fixture the list holds eight.
    v.push_back({"dimension_key_past_end", patched(193, int64_t{8})});
    v.push_back({"negative_dimension_key", patched(193, int64_t{-1})});
    // Names the cut streams, which were added first. The bound has to equal the number of cuts
    // above; otherwise a cut stays unnamed or a patched stream loses its name.
    for (size_t i = 0; i < 13; ++i)
        v[i].name = "truncated";
    return v;
}

}  // namespace

// The index is appended because the cut streams share one name and GoogleTest wants each test name
// once.
INSTANTIATE_TEST_SUITE_P(Streams, DamagedIndex, ::testing::ValuesIn(damagedStreams()),
                         [](const auto& info) { return std::string(info.param.name) + "_" + std::to_string(info.index); });

TEST(SourceIndexer, DimensionKeysOfTheLoadedDisplayList)
{
    // The key may name a frame added before the load: positions count the whole list.
    TSourceIndexer ix;
    addAll(ix, ofTypes({"I", "P", "P", "P"}));
    Bytes b;
    // No frames, no patterns and one dimension key. Key 3 is valid because four frames are already
    // in the list, although the stream brings none itself.
    b.le<int64_t>(0).le<int32_t>(0).le<int32_t>(1).le<int64_t>(3);
    TMemoryStream ms(b.b);
    ASSERT_TRUE(ix.LoadFromStream(ms));
    EXPECT_EQ(keys(ix.Dimensions()), (std::vector<int64_t>{3}));
    EXPECT_EQ(ix.GetDimensionByIndex(0), ix.GetFrameByIndex(3));
}

// ---------------------------------------------------------------- files and named streams

TEST(SourceIndexer, SavesAndLoadsNamedStreams)
{
    TempDir dir;
    const std::string data = (dir / "source.data").string();
    writeFile(data, "");
    const std::string path = StreamPath(data, "Stream[0].Index");

    TSourceIndexer ix(nullptr, "Stream[0].Index");
    addThree(ix);
    writeFile(path, "an older index that is replaced");
    ASSERT_TRUE(ix.SaveToFile(path));
    EXPECT_EQ(readFile(path), threeFrameBytes());

    TSourceIndexer back;
    // Nothing was stored under this name, so the load fails, and the index must still be able to
    // load the right stream afterwards.
    EXPECT_FALSE(back.LoadFromFile(StreamPath(data, "Stream[1].Index")));
    ASSERT_TRUE(back.LoadFromFile(path));
    EXPECT_EQ(back.LoadedFile(), path);
    // The same file again is not read twice.
    ASSERT_TRUE(back.LoadFromFile(path));
    EXPECT_EQ(back.FrameCount(), 3);
    // After Clear it is read again.
    back.Clear();
    // Clear has to forget the loaded path along with the frames. If the path were kept, this call
    // would report success without reading and the index would stay empty.
    ASSERT_TRUE(back.LoadFromFile(path));
    EXPECT_EQ(back.FrameCount(), 3);

    // A damaged stream fails and is not remembered.
    const std::string bad = StreamPath(data, "Stream[2].Index");
    // 100 bytes end inside the second frame, which spans bytes 62 to 115, so one whole frame can
    // be read before the failure. The frame count of 0 below shows that it is not kept.
    writeFile(bad, threeFrameBytes().substr(0, 100));
    TSourceIndexer other;
    EXPECT_FALSE(other.LoadFromFile(bad));
    EXPECT_EQ(other.LoadedFile(), "");
    EXPECT_EQ(other.FrameCount(), 0);

    // A stream that cannot be written reports it and leaves nothing behind.
    const std::string nowhere = StreamPath((dir / "missing" / "source.data").string(), "Stream[0].Index");
    std::string why;
    EXPECT_FALSE(ix.SaveToFile(nowhere, &why));
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    EXPECT_FALSE(StreamExists(nowhere));
}

TEST(SourceIndexer, ArchiveStorageWithoutArchiveDoesNothing)
{
    TSourceIndexer ix(nullptr, "Stream[0].Index");
    EXPECT_FALSE(ix.Save());
    EXPECT_FALSE(ix.Load());
    EXPECT_FALSE(ix.AutoSave());
    addThree(ix);
    EXPECT_TRUE(ix.NeedSave());
    // AutoSave fails for want of an archive, yet it clears the mark that a save is needed, so a
    // caller can't use NeedSave afterwards to tell whether the index was stored.
    EXPECT_FALSE(ix.AutoSave());
    EXPECT_FALSE(ix.NeedSave());
    TSourceIndexer unnamed;
    EXPECT_FALSE(unnamed.Load());
}

// ---------------------------------------------------------------- real media

// The frames of an H.264 file with B-frames and a size change, as ffprobe reports
// them in decoder output order, go through the index; python3 reads the stored
// stream on its own and the two views must agree.
TEST(SourceIndexer, RealStreamMatchesFfprobeAndAnIndependentReader)
{
    // Two encodings joined byte by byte: the second one starts with a new size and
    // later time stamps, as a transport stream that changes resolution would.
    const std::vector<std::string> enc{"-c:v", "libx264", "-g", "12", "-bf", "2", "-pix_fmt", "yuv420p"};
    // The order of the arguments counts: ffmpeg applies options to the next file named, so the
    // encoder settings, the extras and the format must follow the input and precede the output.
    auto part = [&enc](const std::string& src, std::vector<std::string> extra) {
        std::vector<std::string> args{"-f", "lavfi", "-i", src};
        args.insert(args.end(), enc.begin(), enc.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-f", "mpegts"});
        return makeMedia(args, "ts");
    };
    TempDir dir;
    const auto media = dir / "joined.ts";
    // A transport stream is made of self-contained packets, so two can be joined as plain bytes.
    // The offset of 10 seconds puts the second part after the two seconds of the first; without
    // it, time stamps would occur twice and the parts would mix in display order.
    writeFile(media, readFile(part("testsrc2=size=160x120:rate=25:duration=2", {})) +
                         readFile(part("testsrc2=size=128x96:rate=25:duration=1", {"-output_ts_offset", "10"})));
    const QJsonArray frames =
        ffprobe({"-select_streams", "v:0", "-show_entries",
                 "frame=pkt_pos,pkt_size,pict_type,pts,pkt_dts,width,height,coded_picture_number", "-show_frames"},
                media)
            .object()["frames"]
            .toArray();
    ASSERT_GT(frames.size(), 50);

    TSourceIndexer ix;
    std::map<int64_t, std::string> typeByPts;
    std::string allTypes;
    int iFrames = 0;
    std::vector<std::string> sizes;
    int64_t changeAt = -1;
    int64_t added = 0;
    for (const auto& v : frames) {
        const QJsonObject f = v.toObject();
        const std::string type = f["pict_type"].toString().toStdString();
        const int w = f["width"].toInt(), h = f["height"].toInt();
        const int64_t pts = f["pts"].toInteger();
        // ffprobe writes pkt_pos and pkt_size as JSON strings but the time stamps as numbers,
        // hence the two ways of reading them. Qt's toInteger gives 0 for a field that is absent.
        ix.AddFrame(0, f["pkt_pos"].toString().toLongLong(), f["pkt_size"].toString().toLongLong(), pts,
                    f["pkt_dts"].toInteger(), f["coded_picture_number"].toInteger(), w, h, type);
        typeByPts[pts] = type;
        allTypes += type;
        iFrames += type == "I";
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        // Follows the same rule as the index: an entry for each change of size. At that moment
        // added is the number of frames before this one, which is the dimension key expected at
        // the end.
        if (sizes.empty() || sizes.back() != size) {
            if (!sizes.empty())
                changeAt = added;
            sizes.push_back(size);
        }
        ++added;
    }
    ix.EndAdd();
    EXPECT_EQ(ix.IFrameCount(), iFrames);
    EXPECT_EQ(ix.GetDimensionNames(), "160x120,128x96");
    ASSERT_EQ(sizes, (std::vector<std::string>{"160x120", "128x96"}));
    // Count times length, summed over the patterns, must give back the letters of every frame
    // type. A frame lost between two groups or counted in both would break the sum.
    int64_t letters = 0;
    for (int32_t i = 0; i < ix.GOPCount(); ++i)
        letters += ix.GetGOP(i)->iCount * static_cast<int64_t>(ix.GetGOP(i)->Pattern.size());
    EXPECT_EQ(letters, static_cast<int64_t>(allTypes.size()));

    const std::string path = StreamPath((dir / "s.data").string(), "Stream[0].Index");
    ASSERT_TRUE(ix.SaveToFile(path));

    // The '<' in each format means little-endian without padding, so iqqqqqiiBB takes exactly the
    // 54 bytes of a frame record. END tells whether the reader used up the whole file, which
    // catches trailing bytes that the other lines would not show.
    const char* reader = R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()
o = 0
def take(fmt):
    global o
    v = struct.unpack_from('<' + fmt, b, o); o += struct.calcsize('<' + fmt); return v
(n,) = take('q')
for _ in range(n):
    si, pos, size, pts, dts, coded, w, h, t1, t2 = take('iqqqqqiiBB')
    print('F', pts, chr(t1) + (chr(t2) if t2 else ''), w, h)
(g,) = take('i')
for _ in range(g):
    (c,) = take('i'); (l,) = take('q'); p = b[o:o + l].decode(); o += l
    print('G', c, p)
(d,) = take('i')
for _ in range(d):
    print('D', take('q')[0])
print('END', o == len(b))
)";
    const CommandResult r = run({"python3", "-c", reader, path});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::istringstream out(r.out);
    std::vector<int64_t> storedPts;
    int64_t patternLetters = 0;
    std::vector<int64_t> dims;
    std::string tag, endOk;
    // Each output line starts with a tag that says how many words follow. Reading word by word
    // works because types and patterns are written without blanks and are not empty.
    while (out >> tag) {
        if (tag == "F") {
            int64_t pts;
            std::string type;
            int w, h;
            out >> pts >> type >> w >> h;
            storedPts.push_back(pts);
            EXPECT_EQ(type, typeByPts[pts]) << "pts " << pts;
        } else if (tag == "G") {
            int64_t c;
            std::string p;
            out >> c >> p;
            patternLetters += c * static_cast<int64_t>(p.size());
        } else if (tag == "D") {
            int64_t k;
            out >> k;
            dims.push_back(k);
        } else if (tag == "END") {
            out >> endOk;
        }
    }
    EXPECT_EQ(endOk, "True");
    // Every picture stored once, in presentation order.
    std::vector<int64_t> expectPts;
    // The map iterates by ascending pts and holds each pts once, so its keys are the presentation
    // order that EndAdd should have produced.
    for (const auto& [pts, type] : typeByPts)
        expectPts.push_back(pts);
    EXPECT_EQ(storedPts, expectPts);
    EXPECT_EQ(patternLetters, static_cast<int64_t>(allTypes.size()));
    ASSERT_EQ(dims.size(), 2u);
    EXPECT_EQ(dims[0], 0);
    // The second key is the place of the first frame with the new size. ffprobe lists frames in
    // output order, so the adding index and the place in the sorted display list are the same.
    EXPECT_EQ(dims[1], changeAt);
}

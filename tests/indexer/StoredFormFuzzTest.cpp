// Damaged index and source-information streams: truncated and mutated copies of valid
// streams must load or be refused cleanly (the sanitizers watch every read), and a
// refused one leaves the object as it was.

#include "SourceFileInfo.h"
#include "SourceIndexer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace orvane;

namespace {

// A truncation, a few flipped bytes or a large count written over 4 or 8 bytes.
std::string Mutate(const std::string& valid, std::mt19937_64& rng)
{
    // Damage is done on a copy, so each call starts from the intact bytes and rounds do not build
    // on one another.
    std::string s = valid;
    // The highest start is size - width, so the bytes written stay inside the string: width 8 in
    // 100 bytes gives 0 to 92. The string must hold at least width bytes, or the unsigned
    // subtraction wraps round to a huge bound.
    auto at = [&](size_t width) { return std::uniform_int_distribution<size_t>(0, s.size() - width)(rng); };
    switch (rng() % 3) {
    case 0:
        // The new length is 0 to size - 1, so at least one byte is lost and the result can be
        // empty.
        s.resize(at(1));
        break;
    case 1:
        // The bound is drawn again on each pass: k = 0 always passes and k = 4 never does, so one
        // to four flips happen. The mask is 1 to 255, never 0, so each flip really changes its
        // byte.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
            s[at(1)] ^= static_cast<char>(1 + rng() % 255);
        break;
    default: {
        const size_t width = rng() % 2 ? 8 : 4;
        // Half of the values are random; the others are the largest int32_t or all ones, which
        // reads as -1 in a signed field of either width.
        const uint64_t v = rng() % 2 ? rng() : (rng() % 2 ? 0x7FFFFFFFull : 0xFFFFFFFFFFFFFFFFull);
        // As many bytes go in as come out, so the length stays and only the content is wrong.
        s.replace(at(width), width, reinterpret_cast<const char*>(&v), width);
        break;
    }
    }
    return s;
}

}  // namespace

TEST(StoredFormFuzz, DamagedIndexStreams)
{
    TSourceIndexer src;
    const char* types[] = {"I", "B", "B", "P", "SI", "P", "I", "P"};
    // The size changes from 64x48 to 32x48 at i = 5, and 40 * i - 80 starts at -80, so the valid
    // stream holds two sizes and negative values.
    for (int i = 0; i < 8; ++i)
        src.AddFrame(0, 1000 * i, 100 + i, 40 * i, 40 * i - 80, i, i < 5 ? 64 : 32, 48, types[i]);
    src.EndAdd();
    TMemoryStream ms;
    ASSERT_TRUE(src.SaveToStream(ms));
    const std::string valid = ms.Data();

    // A fixed seed makes the same damage come back on each run with the same standard library, so
    // a failure can be repeated.
    std::mt19937_64 rng(20240613);
    for (int n = 0; n < 3000; ++n) {
        TMemoryStream damaged(Mutate(valid, rng));
        TSourceIndexer idx;
        // This one frame is the state a refused load must leave: the counts below would show a
        // stream taken over halfway.
        idx.AddFrame(0, 5, 5, 5, 5, 0, 16, 16, "I");
        // Either result is accepted, since a mutation can leave a stream that is still well
        // formed.
        if (!idx.LoadFromStream(damaged)) {
            EXPECT_EQ(idx.FrameCount(), 1);
            EXPECT_EQ(idx.DimensionCount(), 1);
            EXPECT_EQ(idx.GOPCount(), 0);
        }
        // Whatever loaded can be read and written again.
        for (int32_t i = 0; i < idx.DimensionCount(); ++i)
            ASSERT_NE(idx.GetDimensionByIndex(i), nullptr);
        idx.GetDimensionNames();
        TMemoryStream again;
        EXPECT_TRUE(idx.SaveToStream(again));
    }
}

TEST(StoredFormFuzz, DamagedSourceInfoStreams)
{
    TSourceFileInfo src(nullptr, "");
    src.SetQuickHash("abc123");
    src.SetMetadata("creation_time: 2021-05-01T10:20:30Z");
    src.AddStreamData("Video|0|1|12800|h264|High|avc1|0x31637661|301 kb/s|25 |12800 |50 |0.000000|0|00:00:02.005|"
                      "2000000|25 |yuv420p|tv|bt709|bt709|bt709|320|240|1:1|4:3~handler_name: V");
    // The title after the tilde holds a bar, the character that also parts the fields before it.
    src.AddStreamData("Audio|1|1|44100|aac|LC|mp4a|0x6134706D|128 kb/s||44100 ||0|0|||44100|32|2~title: a|b");
    src.SortAdded();
    src.GetStreamData(0)->AddPictureType("I", 320, 240);
    src.GetStreamData(0)->AddPictureType("P", 160, 120);
    TMemoryStream ms;
    ASSERT_TRUE(src.SaveToStream(ms));
    const std::string valid = ms.Data();

    std::mt19937_64 rng(20240614);
    for (int n = 0; n < 3000; ++n) {
        TMemoryStream damaged(Mutate(valid, rng));
        TSourceFileInfo info(nullptr, "");
        // The marker differs from the stored "abc123", so a refused load that had already copied
        // the hash would show.
        info.SetQuickHash("kept");
        if (!info.LoadFromStream(damaged)) {
            EXPECT_EQ(info.StreamCount(), 0);
            EXPECT_EQ(info.QuickHash(), "kept");
        }
        for (int32_t i = 0; i < info.StreamCount(); ++i) {
            const TSourceFileInfoStream* r = info.GetStreamDataByIndex(i);
            ASSERT_NE(r, nullptr);
            // The results here are dropped; the calls are made so that the sanitizers see what
            // they read from a damaged record.
            r->ColorSpaceNum();
            for (int32_t d = 0; d < r->DimensionCount(); ++d)
                r->GetDimensionByIndex(d);
        }
        info.StreamNames();
        TMemoryStream again;
        EXPECT_TRUE(info.SaveToStream(again));
    }
}

TEST(StoredFormFuzz, DamagedDescriptionsAndCreationTimes)
{
    // The first text has a quoted field with a bar and a doubled quote in it, so mutations can
    // also break the quoting.
    const std::string descriptions[] = {
        "Video|0|1|12800|h264|High|\"a|\"\"b\"|0x31637661|301 kb/s|25 |12800 |50 |0.000000|0|00:00:02.005|2000000|"
        "25 |yuv420p|tv|bt709|bt709|bt709|320|240|1:1|4:3~handler_name: V~x",
        "Audio|1|1|44100|aac|LC|mp4a|0x6134706D|128 kb/s||44100 ||0|0|||44100|32|2~title: a|b",
    };
    const std::string metadata = "major_brand: isom\r\ncreation_time: 2021-05-01T10:20:30.123456Z\r\ntitle: x";
    std::mt19937_64 rng(20240615);
    for (int n = 0; n < 3000; ++n) {
        TSourceFileInfo info(nullptr, "");
        info.SetlDuration(static_cast<int64_t>(rng()));
        info.AddStreamData(Mutate(descriptions[n % 2], rng));
        info.SetMetadata(Mutate(metadata, rng));
        info.SortAdded();
        TMemoryStream ms;
        // Here the text going in is damaged, not the stored bytes, so whatever the parser made of
        // it must save and load without fail.
        ASSERT_TRUE(info.SaveToStream(ms));
        // The same stream was just written, so it is set back to its first byte before the load.
        ms.SetPosition(0);
        TSourceFileInfo back(nullptr, "");
        ASSERT_TRUE(back.LoadFromStream(ms));
        EXPECT_EQ(back.StreamCount(), info.StreamCount());
        EXPECT_EQ(back.CreationTime(), info.CreationTime());
    }
}

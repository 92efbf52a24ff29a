// The source model against headers and selections laid out byte by byte as the host
// writes them (HostWriter), cross-checked by an independent Python reader, and against
// damaged copies: a damaged header or selections stream loads nothing of itself.

#include "HostWriter.h"
#include "OrvaneSource.h"
#include "SealedText.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>

using namespace orvane;
using namespace orvane::test;
using namespace orvane::host;

namespace {

// One temporary folder with a source path in it, and writers for the streams beside that path. dir
// must stay declared before source, whose initializer uses it.
struct SourceFiles {
    TempDir dir;
    std::string source = (dir / "clip.src").string();
    void header(const std::string& bytes) const { writeFile(StreamPath(source, "File_h"), bytes); }
    void selections(const std::string& bytes) const { writeFile(StreamPath(source, "File_s"), bytes); }
};

// A full record of 13 fields: name, font colour, back colour, stream index, packet list, ID and
// system flag, then three values for the start and three for the end. The list holds
// id:type:stream items, and the last value of each end is its picture number, here 100 and 250.
const std::string kSel13 = "Goal \"A\"|16777215|255|0|10:1:0,11:1:0,12:0:1|Selection_1|0|10|400000|100|12|480000|250";

// Uses EXPECT throughout, so one run reports all fields that differ. Doubles are compared exactly
// because the stream carries their bits unchanged.
void ExpectHeaderEquals(const TOrvaneSource& s, const HostHeader& h)
{
    EXPECT_EQ(s.ID, h.ID);
    EXPECT_EQ(s.QuickHash, h.QuickHash);
    EXPECT_EQ(s.Path, h.Path);
    EXPECT_EQ(s.Alias, h.Alias);
    EXPECT_EQ(s.FileInfo, h.FileInfo);
    EXPECT_EQ(s.ForceFormat, h.ForceFormat);
    EXPECT_EQ(s.SourceType, h.SourceType);
    EXPECT_EQ(s.Size, h.Size);
    EXPECT_EQ(s.Modified, h.Modified);
    EXPECT_EQ(s.FPS, h.FPS);
    EXPECT_EQ(s.Duration, h.Duration);
    EXPECT_EQ(s.GOPPattern, h.GOPPattern);
    EXPECT_EQ(s.FPSDetails, h.FPSDetails);
    // Counts holds the audio, video and subtitle counts first and then the three sizes in the same
    // order; a reader that alternated them would fail here.
    EXPECT_EQ(s.AudioCount, h.Counts[0]);
    EXPECT_EQ(s.VideoCount, h.Counts[1]);
    EXPECT_EQ(s.SubtitleCount, h.Counts[2]);
    EXPECT_EQ(s.AudioSize, h.Counts[3]);
    EXPECT_EQ(s.VideoSize, h.Counts[4]);
    EXPECT_EQ(s.SubtitleSize, h.Counts[5]);
    EXPECT_EQ(s.IFrameCount, h.FrameCounts[0]);
    EXPECT_EQ(s.BFrameCount, h.FrameCounts[1]);
    EXPECT_EQ(s.PFrameCount, h.FrameCounts[2]);
    EXPECT_EQ(s.OFrameCount, h.FrameCounts[3]);
    EXPECT_EQ(s.dOffsetPTS, h.dOffsetPTS);
    EXPECT_EQ(s.aFrameCount, h.aFrameCount);
    EXPECT_EQ(s.Streams, h.Streams);
    EXPECT_EQ(s.FDimensions, h.FDimensions);
    EXPECT_EQ(s.DimensionPosPts, h.DimensionPosPts);
    EXPECT_EQ(s.StreamNamePosPts, h.StreamNamePosPts);
    EXPECT_EQ(s.Thumbnail().Data(), h.Thumbnail);
    EXPECT_EQ(s.sParseErrors, h.sParseErrors);
    EXPECT_EQ(s.ScannedDropped, h.ScannedDropped);
    EXPECT_EQ(s.Index, h.Index);
    EXPECT_EQ(s.DateAdded, h.DateAdded);
    EXPECT_EQ(s.DateAccessed, h.DateAccessed);
    EXPECT_EQ(s.sLog, h.sLog);
    EXPECT_EQ(s.iLogSeconds, h.iLogSeconds);
    EXPECT_EQ(s.Name, h.Name);
    EXPECT_EQ(s.MD5, h.MD5);
    EXPECT_EQ(s.SHA1, h.SHA1);
    EXPECT_EQ(s.SHA256, h.SHA256);
    EXPECT_EQ(s.SHA512, h.SHA512);
    EXPECT_EQ(s.FontColor, h.FontColor);
    EXPECT_EQ(s.BackColor, h.BackColor);
    EXPECT_EQ(s.Notes, h.Notes);
    EXPECT_EQ(s.Columns, h.Columns);
    EXPECT_EQ(s.sExtraData, h.sExtraData);
}

// Nothing of a refused header is taken.
void ExpectUntouched(const TOrvaneSource& s)
{
    // 1 and -1 are what a source holds before loading. They differ from the 42 and 0xFFFFFF of the
    // default header, so a partly taken header is noticed.
    EXPECT_EQ(s.ID, 1);
    EXPECT_EQ(s.Path, "");
    EXPECT_EQ(s.Alias, "");
    EXPECT_EQ(s.FontColor, -1);
    EXPECT_EQ(static_cast<int64_t>(s.Thumbnail().Data().size()), 0);
    EXPECT_EQ(s.SelectionCount(), 0);
}

}  // namespace

TEST(OrvaneSource, LoadsEveryFieldTheHostWrote)
{
    SourceFiles f;
    HostHeader h;
    f.header(HeaderBytes(h));
    // The second record has just the four leading fields, so both a long and a short form pass
    // through one load.
    f.selections(SelectionBytes({kSel13, "Plain|1|2|3"}));
    TOrvaneSource s(f.source);
    ASSERT_TRUE(s.Load()) << s.LastError();
    ExpectHeaderEquals(s, h);
    EXPECT_EQ(s.GetSQLiteFile(), f.source + ":File_bin");
    EXPECT_EQ(s.GetIFrameFile(), f.source + ":File_i");
    // From here on the values are derived from loaded text: the largest sides of 320x240 and
    // 160x120, then the colour details in the video line of FileInfo.
    EXPECT_EQ(s.MaxWidth(), 320);
    EXPECT_EQ(s.MaxHeight(), 240);
    EXPECT_EQ(s.PixelFormat(), "yuv420p");
    EXPECT_EQ(s.ColorRange(), "tv");
    EXPECT_EQ(s.ColorSpace(), "bt709");
    // 320 * 240 * 3 / 2 = 115200 bytes for a yuv420p picture of the largest size.
    EXPECT_EQ(s.MaxYUVBytes(), 320 * 240 * 3 / 2);
    // The pattern's groups are 7 and 11 pictures long, with a run of 3 after them; the longest
    // counts.
    EXPECT_EQ(s.MaxGOPSize(), 11);
    EXPECT_TRUE(s.SearchByPos());
    ASSERT_TRUE(s.SelectionLoaded());
    ASSERT_EQ(s.SelectionCount(), 2);
    EXPECT_EQ(s.GetSelection(0)->Name(), "Goal \"A\"");
    EXPECT_EQ(s.GetSelection(1)->Position(), 1);

    // The independent reader walks the same layout to the same values and offsets.
    const auto r = run({"python3", (sourceDir() / "tests/overlay/read_header.py").string(),
                        StreamPath(f.source, "File_h")});
    // Stops here on failure, since everything below reads the script's output.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const QJsonObject py = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
    EXPECT_EQ(py["ID"].toInt(), s.ID);
    EXPECT_EQ(py["Alias"].toString().toStdString(), s.Alias);
    EXPECT_EQ(py["Name"].toString().toStdString(), s.Name);
    EXPECT_EQ(py["sExtraData"].toString().toStdString(), s.sExtraData);
    EXPECT_EQ(py["VideoSize"].toInteger(), s.VideoSize);
    EXPECT_EQ(py["Streams"].toInt(), s.Streams);
    EXPECT_EQ(py["aFrameCount"].toArray().size(), static_cast<qsizetype>(s.aFrameCount.size()));
    EXPECT_EQ(py["BackColor"].toInteger(), s.BackColor);
    // HostHeader knows no offsets, so the second reader is what the thumbnail's position and the
    // end of the header are checked against.
    EXPECT_EQ(py["thumbnailOffset"].toInteger(), s.ThumbnailOffset());
    EXPECT_EQ(py["thumbnailLength"].toInteger(), static_cast<int64_t>(s.Thumbnail().Data().size()));
    EXPECT_EQ(py["offset"].toInteger(), s.HeaderOffset());
}

TEST(OrvaneSource, MagicChoosesHowSealedFieldsAreDecoded)
{
    // Both magics are eight bytes long, so the layout behind them stays the same and only the
    // decoding differs.
    for (const char* magic : {"_frames_", "_frame2_"}) {
        SourceFiles f;
        HostHeader h;
        h.magic = magic;
        h.Path = "/media/caf\xC3\xA9.mp4";
        f.header(HeaderBytes(h));
        TOrvaneSource s(f.source);
        EXPECT_TRUE(s.Load()) << s.LastError();  // no selections stream: nothing to load
        // The accented letter is two bytes in UTF-8. Under "_frames_" each of them turns into a
        // question mark, hence two; under "_frame2_" the path comes back unchanged.
        EXPECT_EQ(s.Path, std::string(magic) == "_frame2_" ? h.Path : "/media/caf??.mp4") << magic;
    }
}

TEST(OrvaneSource, StreamsZeroHasNoFrameCounts)
{
    SourceFiles f;
    HostHeader h;
    // With the list empty the writer puts 0 as the first stream count and no numbers after it, so
    // the second count follows at once.
    h.aFrameCount.clear();
    h.Streams = 0;
    f.header(HeaderBytes(h));
    TOrvaneSource s(f.source);
    ASSERT_TRUE(s.Load()) << s.LastError();
    ExpectHeaderEquals(s, h);
}

TEST(OrvaneSource, DamagedHeadersLoadNothing)
{
    HostHeader h;
    const std::string good = HeaderBytes(h);
    // True only if the load failed and the error starts with "File_h", so a failure in another
    // stream does not pass for a refused header. On such an error the source must also still hold
    // its starting values.
    auto refused = [](const std::string& bytes, const TOverlaySettings& settings = DefaultOverlaySettings()) {
        SourceFiles f;
        f.header(bytes);
        TOrvaneSource s(f.source, nullptr, settings);
        const bool ok = s.Load();
        EXPECT_FALSE(s.LastError().empty());
        if (s.LastError().rfind("File_h", 0) == 0)
            ExpectUntouched(s);
        return !ok && s.LastError().rfind("File_h", 0) == 0;
    };
    // Every cut of the header.
    for (size_t n = 0; n < good.size(); n += 1 + n / 64)
        EXPECT_TRUE(refused(good.substr(0, n))) << "cut at " << n;
    // The replacement is as long as the real magic, so nothing else moves and only the unknown
    // name can cause the refusal.
    EXPECT_TRUE(refused("_frameX_" + good.substr(8)));
    // Counts raised: a text length, the stream count, the thumbnail length.
    std::string longText = good;
    // Just 15 below the largest 64-bit value: adding the 20 bytes already read would overflow, so
    // a bounds check of the form offset + length would wrap.
    const int64_t huge = INT64_C(0x7FFFFFFFFFFFFFF0);
    std::memcpy(longText.data() + 12, &huge, 8);  // QuickHash's length
    EXPECT_TRUE(refused(longText));
    HostHeader many = h;
    // 0x10000000 counts of eight bytes make 0x80000000 bytes, one more than a signed 32-bit size
    // can hold.
    many.firstStreamsOverride = 0x10000000;
    EXPECT_TRUE(refused(HeaderBytes(many)));
    // A thumbnail must hold at least one byte.
    HostHeader noThumbnail = h;
    noThumbnail.Thumbnail.clear();
    EXPECT_TRUE(refused(HeaderBytes(noThumbnail)));
    // A negative length, one of 1 GiB, and one of a million bytes where far fewer remain.
    for (int64_t len : {int64_t{-1}, INT64_C(1073741824), INT64_C(1000000)}) {
        HostHeader t = h;
        t.thumbnailLengthOverride = len;
        EXPECT_TRUE(refused(HeaderBytes(t))) << len;
    }
    TOverlaySettings small;
    // The header itself is good, but its thumbnail of 13 bytes is over this limit of 4.
    small.MaxThumbnailBytes = 4;
    EXPECT_TRUE(refused(good, small));
    // A sealed field that does not open.
    std::string notBase64 = good;
    // Offset 20 is the first character of the sealed QuickHash, after the magic, ID and length. An
    // exclamation mark is not in the Base64 alphabet.
    notBase64[12 + 8] = '!';
    EXPECT_TRUE(refused(notBase64));

    // Flipped bytes: loads or is refused, never half-loads (the sanitizers watch the reads).
    std::mt19937_64 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string bad = good;
        // The value mixed in by XOR is between 1 and 255, never 0, so each step really changes the
        // byte it picks.
        for (int k = 0; k < 3; ++k)
            bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
        SourceFiles f;
        f.header(bad);
        TOrvaneSource s(f.source);
        // The result is ignored on purpose: a changed byte in plain text such as the alias can
        // still load. Only a refused header has something to check.
        s.Load();
        if (s.LastError().rfind("File_h", 0) == 0)
            ExpectUntouched(s);
    }
}

TEST(OrvaneSource, PasswordsAreSettings)
{
    SourceFiles f;
    HostHeader h;
    HostPasswords pw;
    pw.path = "another";
    pw.streamName = "sixteen-chars-pw";
    pw.selection = "sel-pw";
    f.header(HeaderBytes(h, pw));
    f.selections(SelectionBytes({kSel13}, pw));
    // The settings must name the same three passwords as the writer used; the other fields stay on
    // the defaults of both sides.
    TOverlaySettings settings;
    settings.PathPassword = "another";
    settings.StreamNamePosPtsPassword = "sixteen-chars-pw";
    settings.SelectionPassword = "sel-pw";
    TOrvaneSource s(f.source, nullptr, settings);
    ASSERT_TRUE(s.Load()) << s.LastError();
    EXPECT_EQ(s.Path, h.Path);
    EXPECT_EQ(s.StreamNamePosPts, h.StreamNamePosPts);
    EXPECT_EQ(s.SelectionCount(), 1);
    // The same file is read with the default passwords. Whether that load fails or yields other
    // text is left open, as long as the real path does not come out.
    TOrvaneSource d(f.source);
    d.Load();
    EXPECT_NE(d.Path, h.Path);
}

TEST(OrvaneSource, DerivedSizesPatternsAndExtraData)
{
    // No stream is read in this test. The text fields are set by hand, and ParseDimensionData must
    // run after each change of FDimensions before the sizes are asked for.
    TOrvaneSource s("unused");
    s.FDimensions = "1920x1080|3840x2160|4000x1000";
    s.ParseDimensionData();
    // Width and height are maximised separately, so 4000 from the third entry and 2160 from the
    // second form a size that no entry has.
    EXPECT_EQ(s.MaxWidth(), 4000);
    EXPECT_EQ(s.MaxHeight(), 2160);
    // All four entries are kept, even the empty one and the one without digits. The width too
    // large for 32 bits is dropped while its height of 7 counts, and 640 alone counts as a width.
    s.FDimensions = "|abc|99999999999x7|640";
    s.ParseDimensionData();
    EXPECT_EQ(s.Dimensions().size(), 4u);
    EXPECT_EQ(s.MaxWidth(), 640);
    EXPECT_EQ(s.MaxHeight(), 7);

    s.FDimensions = "1920x1080";
    s.ParseDimensionData();
    // 1920 * 1080 is 2073600 pixels: times 3/2 gives 3110400, times 3 gives 6220800. Grey gets the
    // 3/2 size as well.
    const struct {
        const char* info;
        int64_t bytes;
    } yuv[] = {{"Video: h264, yuv420p(tv)", 3110400}, {"Video: yuv444p", 6220800}, {"Video: rgb24", 6220800},
               {"Video: nv12", 3110400},             {"Video: gray", 3110400}};
    for (const auto& c : yuv) {
        s.FileInfo = c.info;
        EXPECT_EQ(s.MaxYUVBytes(), c.bytes) << c.info;
    }
    s.FDimensions = "65536x65536";  // beyond 32-bit arithmetic
    s.ParseDimensionData();
    s.FileInfo = "rgb24";
    EXPECT_EQ(s.MaxYUVBytes(), INT64_C(65536) * 65536 * 3);
    // The largest sizes a header can name: exact where 64 bits hold the size, else the most
    // they hold, never a wrapped (negative) one.
    s.FDimensions = "2147483647x2147483647";
    s.ParseDimensionData();
    // Three times (2^31 - 1) squared is about 1.38e19, above the 64-bit limit of about 9.22e18, so
    // the result stops at the limit.
    EXPECT_EQ(s.MaxYUVBytes(), INT64_MAX);
    s.FileInfo = "yuv420p";
    // The pixel count plus its half, rounded down, still fits. Multiplying by 3 before halving
    // would overflow on the way to the same result.
    EXPECT_EQ(s.MaxYUVBytes(), INT64_C(4611686014132420609) + INT64_C(2305843007066210304));

    s.GOPPattern = std::string("IBBPBBP") + '\x02' + "IPPPPPPPPPP" + '\x01' + "PPP";
    EXPECT_EQ(s.MaxGOPSize(), 11);
    s.GOPPattern = "";
    EXPECT_EQ(s.MaxGOPSize(), 1);
    s.GOPPattern = "PPPPPPPP";
    EXPECT_EQ(s.MaxGOPSize(), 1);

    s.sExtraData = "Other=2\r\nSearchPos=1";
    EXPECT_TRUE(s.SearchByPos());
    // Keys are matched regardless of case.
    EXPECT_EQ(s.GetExtraData("OTHER"), "2");
    EXPECT_EQ(s.GetExtraData("missing"), "");
    // The key still matches, but the blank after the equals sign belongs to the value, and " 1" is
    // not "1".
    s.sExtraData = "searchpos= 1";
    EXPECT_FALSE(s.SearchByPos());
    // A line without an equals sign comes back whole when the key is found in it.
    s.sExtraData = "no equals searchpos";
    EXPECT_EQ(s.GetExtraData("searchpos"), "no equals searchpos");
}

TEST(OrvaneSource, ColourInformationFollowsFfmpegStreamLines)
{
    // Inside the brackets after the pixel format a single colour name stands for space, primaries
    // and transfer alike, while three split by slashes are taken in that order. "unknown" gives an
    // empty value, and items such as "progressive", "10 bpc" or the field order are passed over.
    // Brackets before the pixel format belong to the codec.
    const struct {
        std::string line, pix, range, space, primaries, transfer;
    } cases[] = {
        {"h264 (high), yuv420p(tv, bt709), 1920x1080, 25 fps", "yuv420p", "tv", "bt709", "bt709", "bt709"},
        {"h264 (High) (avc1 / 0x31637661), yuvj420p(pc, bt709/bt470bg/smpte170m, progressive), 64x48 [SAR 1:1]",
         "yuvj420p", "pc", "bt709", "bt470bg", "smpte170m"},
        {"mpeg4 (Simple Profile) (FMP4 / 0x34504D46), yuv420p, 64x48 [SAR 1:1 DAR 4:3], 5 fps", "yuv420p", "", "",
         "", ""},
        {"hevc (Main 10), yuv420p10le(tv, progressive), 3840x2160", "yuv420p10le", "tv", "", "", ""},
        {"prores, yuv422p10le(10 bpc, bt2020nc/bt2020/arib-std-b67, top first), 1920x1080", "yuv422p10le", "",
         "bt2020nc", "bt2020", "arib-std-b67"},
        {"h264, yuv420p(tv, unknown/bt709/unknown, bottom coded first (swapped)), 720x576", "yuv420p", "tv", "",
         "bt709", ""},
        {"rawvideo, rgb24, 32x32", "rgb24", "", "", "", ""},
    };
    for (const auto& c : cases) {
        TOrvaneSource s("unused");
        // An audio line follows the video line, and the line ends are mixed, so the parser must
        // pick the right line and cope with both endings.
        s.FileInfo = "Input #0, mov, from 'x':\n  Duration: 00:00:01.00\n  Stream #0:0(und): Video: " + c.line +
                     "\r\n  Stream #0:1: Audio: aac, 48000 Hz, stereo\r\n";
        s.ParseColorInfo();
        SCOPED_TRACE(c.line);
        EXPECT_EQ(s.PixelFormat(), c.pix);
        EXPECT_EQ(s.ColorRange(), c.range);
        EXPECT_EQ(s.ColorSpace(), c.space);
        EXPECT_EQ(s.ColorPrimaries(), c.primaries);
        EXPECT_EQ(s.ColorTransfer(), c.transfer);
    }
    // A real stream dump of a clip tagged with three different colour properties.
    const auto clip = makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "0.4", "-pix_fmt",
                                 "yuv420p", "-color_range", "pc", "-colorspace", "bt709", "-color_primaries",
                                 "bt470bg", "-color_trc", "smpte170m", "-c:v", "libx264"},
                                "mp4");
    const auto probe = run({"ffprobe", "-hide_banner", clip.string()});
    TOrvaneSource s("unused");
    // ffprobe prints its stream description on the error output, so that is the text parsed.
    s.FileInfo = probe.err;
    s.ParseColorInfo();
    EXPECT_EQ(s.ColorRange(), "pc") << probe.err;
    EXPECT_EQ(s.ColorSpace(), "bt709");
    EXPECT_EQ(s.ColorPrimaries(), "bt470bg");
    EXPECT_EQ(s.ColorTransfer(), "smpte170m");
    // No video line: nothing changes.
    s.FileInfo = "Stream #0:0: Audio: aac";
    s.ParseColorInfo();
    EXPECT_EQ(s.ColorSpace(), "bt709");
}

TEST(OrvaneSource, SelectionsLoadWholeOrNotAtAll)
{
    SourceFiles f;
    f.header(HeaderBytes(HostHeader{}));
    // One record of each accepted length (13, 4 and 5 fields; the 5-field one has bare packet
    // numbers) and one whose name contains a line break.
    const std::vector<std::string> good = {kSel13, "Four|1|2|3", "Five|1|2|4|7,8,9", "System\nsel|1|2|0"};
    f.selections(SelectionBytes(good));
    {
        TOrvaneSource s(f.source);
        ASSERT_TRUE(s.Load()) << s.LastError();
        ASSERT_EQ(s.SelectionCount(), 4);
        const TOrvaneSelection* a = s.GetSelection(0);
        EXPECT_EQ(a->GetIDs(), "10,11,12");
        // Only 10 and 11 have type 1 in the list; 12 has type 0 and is left out of the video
        // packets.
        EXPECT_EQ(a->GetVideoIDs(), "10,11");
        EXPECT_EQ(a->StartVideoFrame(), 100);
        EXPECT_EQ(a->EndVideoFrame(), 250);
        EXPECT_EQ(a->FrameCount(), 151);  // both ends included
        // The record holds microseconds: 400000 becomes 0.4 seconds.
        EXPECT_EQ(a->StartVideoPTSTime(), 0.4);
        // A record without start and end has no pictures. Its count is 0, not the 1 that counting
        // both ends of 0..0 would give.
        EXPECT_EQ(s.GetSelection(1)->FrameCount(), 0);
        EXPECT_EQ(s.GetSelection(1)->GetIDCount(), 0);
        EXPECT_EQ(s.GetSelection(2)->GetIDs(), "7,8,9");
        EXPECT_EQ(s.GetSelection(2)->StreamIndex(), 4);
        // The line break in the name is what marks this record as a system one, as it has no flag
        // field; GetName returns the part before the break.
        EXPECT_TRUE(s.GetSelection(3)->IsSystemSelection());
        EXPECT_EQ(s.GetSelection(3)->GetName(), "System");
        // Names are looked up regardless of case.
        EXPECT_EQ(s.GetSelection("five"), s.GetSelection(2));
        EXPECT_EQ(s.GetSelection(4), nullptr);
        // Stream -1 matches any selection. Packet 8 is found only when its selection's stream, 4,
        // is asked for.
        EXPECT_EQ(s.GetSelectionByPktID(12, -1), s.GetSelection(0));
        EXPECT_EQ(s.GetSelectionByPktID(8, 4), s.GetSelection(2));
        EXPECT_EQ(s.GetSelectionByPktID(8, 0), nullptr);
        EXPECT_TRUE(s.IsInSelection(9));
        EXPECT_FALSE(s.IsInSelection(99));
        // The packets follow the order of the selections, and the two without packets leave no
        // stray commas.
        EXPECT_EQ(s.GetSelectionPktIDs(), "10,11,12,7,8,9");
    }
    // Replaces only the selections stream, keeping the good header, and returns the error text for
    // callers that check its wording.
    auto refused = [&](const std::string& bytes) {
        f.selections(bytes);
        TOrvaneSource s(f.source);
        EXPECT_FALSE(s.Load());
        EXPECT_EQ(s.SelectionCount(), 0);
        EXPECT_FALSE(s.SelectionLoaded());
        EXPECT_EQ(s.Path, HostHeader{}.Path);  // the header itself stands
        return s.LastError();
    };
    // Records are numbered from 0 in the message, so the second one is "selection 1". The first is
    // valid but must not remain loaded.
    EXPECT_NE(refused(SelectionBytes({kSel13, "Two|1"})).find("selection 1: malformed"), std::string::npos);
    EXPECT_NE(refused(SelectionBytes({"a|1|2|3|4|5"})).find("malformed"), std::string::npos);
    std::string tooMany;
    // No record follows this count, yet the message must speak of the count, not of missing data.
    PutI32(tooMany, 1025);
    EXPECT_NE(refused(tooMany).find("count"), std::string::npos);
    std::string negative;
    PutI32(negative, -1);
    refused(negative);
    const std::string whole = SelectionBytes(good);
    // The first cut leaves an empty file, which is refused, whereas a source with no selections
    // stream at all loads.
    for (size_t n = 0; n < whole.size(); n += 7)
        refused(whole.substr(0, n));
    std::string longText = whole;
    const int64_t huge = INT64_C(1) << 40;
    // Offset 4, right after the count, is the length of the first sealed record; it now claims
    // 2^40 bytes.
    std::memcpy(longText.data() + 4, &huge, 8);
    refused(longText);
    // An empty selections list is a valid one.
    std::string none;
    PutI32(none, 0);
    f.selections(none);
    TOrvaneSource s(f.source);
    EXPECT_TRUE(s.Load());
    EXPECT_TRUE(s.SelectionLoaded());
}

TEST(OrvaneSelection, RecordsRoundTripWithQuotesAndDefaults)
{
    TOrvaneSelection a("x");
    ASSERT_TRUE(a.ParseRecord(kSel13));
    EXPECT_EQ(a.Name(), "Goal \"A\"");
    EXPECT_EQ(a.ID(), "Selection_1");
    TOrvaneSelection b("y");
    ASSERT_TRUE(b.ParseRecord(a.GetRecord()));
    // Two written records are compared, not the second with kSel13, so the quotes around the name
    // may be written differently from the input.
    EXPECT_EQ(b.GetRecord(), a.GetRecord());
    // The third list item is 12:0:1, that is type 0 and stream 1.
    EXPECT_EQ(b.ListTypes().Get(2), 0);
    EXPECT_EQ(b.ListStreamIndexes().Get(2), 1);

    const struct {
        std::string record;
        size_t items;
    } splits[] = {{"", 0}, {"a", 1}, {"a|", 2}, {"a||b", 3}, {"\"a|b\"|c", 2}, {"\"say \"\"hi\"\"\"|x", 2}};
    for (const auto& c : splits)
        EXPECT_EQ(SplitSelectionRecord(c.record).size(), c.items) << c.record;
    EXPECT_EQ(SplitSelectionRecord("\"say \"\"hi\"\"\"|x")[0], "say \"hi\"");
    // These have 0, 1, 2, 3, 6 and 12 fields, none of them a length that ParseRecord takes.
    for (const char* bad : {"", "a", "a|b", "a|b|c", "a|1|2|3|4|5", "1|2|3|4|5|6|7|8|9|10|11|12"})
        EXPECT_FALSE(TOrvaneSelection("z").ParseRecord(bad)) << bad;

    TOrvaneSelection d("z");
    // Thirteen fields with text where numbers belong. The record is still accepted: each bad value
    // falls back to its default, and the packet "abc" becomes 0.
    ASSERT_TRUE(d.ParseRecord("n|x|y|z|5:q:r,abc|id|1|0|0|7|0|0|7"));
    EXPECT_EQ(d.FontColor(), 0xFFFFFF);
    EXPECT_EQ(d.BackColor(), 255);
    EXPECT_EQ(d.StreamIndex(), 0);
    EXPECT_EQ(d.GetIDs(), "5,0");
    EXPECT_EQ(d.ListTypes().Get(0), 1);
    EXPECT_EQ(d.ListStreamIndexes().Get(0), 0);
    EXPECT_TRUE(d.IsSystem());
    EXPECT_EQ(d.FrameCount(), 1);  // a one-picture selection
    // Ends as far apart as 64 bits go: the count saturates instead of wrapping.
    for (const auto& [start, end, count] : {std::tuple{INT64_MIN, INT64_MAX, INT64_MAX},
                                            std::tuple{INT64_MIN, int64_t{-2}, INT64_MAX},
                                            std::tuple{INT64_MIN + 1, int64_t{-1}, INT64_MAX},
                                            std::tuple{INT64_MIN, int64_t{-3}, INT64_MAX - 1},
                                            std::tuple{INT64_MAX, INT64_MIN, int64_t{0}}}) {
        // Worked through: INT64_MIN to -2 is exactly INT64_MAX pictures, to -3 one fewer, and the
        // full range is cut to INT64_MAX. An end before its start counts 0.
        TOrvaneSelection e("e");
        e.SetStartVideo(0, 0, start);
        e.SetEndVideo(0, 0, end);
        EXPECT_EQ(e.FrameCount(), count) << start << ".." << end;
    }
    EXPECT_TRUE(d.Exists(5));
    // The list was 5, 0. A search that relies on sorted order has to find 0 in its new place and
    // still miss 6.
    d.SortList();
    EXPECT_TRUE(d.Exists(0));
    EXPECT_FALSE(d.Exists(6));
    EXPECT_EQ(d.GetStartEndString(), "7-7");
    // A selection that was never filled gives an empty record, but already has an ID of its own.
    EXPECT_EQ(TOrvaneSelection("q").GetRecord(), "");
    EXPECT_EQ(TOrvaneSelection("q").ID().rfind("Selection_", 0), 0u);
    EXPECT_EQ(TOrvaneSelection("q").ID().find('.'), std::string::npos);
}

TEST(OrvaneSelection, PicturesAreStoredAsPngBesideTheSelectionsId)
{
    TempDir dir;
    TOrvaneSelection s("pics");
    s.SetID("Selection_5");
    QImage img(4, 3, QImage::Format_RGB32);
    img.fill(Qt::red);
    // The path is folder plus ID with nothing put between them, so the folder must end in a slash.
    const std::string folder = dir.path().string() + "/";
    EXPECT_FALSE(s.LoadStartPicture(folder, img));
    ASSERT_TRUE(s.SaveStartPicture(folder, img));
    EXPECT_EQ(s.GetStartPictureFilePath(folder), folder + "Selection_5.Start");
    QImage back;
    ASSERT_TRUE(s.LoadStartPicture(folder, back));
    EXPECT_EQ(back.size(), img.size());
    // PNG is lossless, so the pixel must match exactly.
    EXPECT_EQ(back.pixel(1, 1), img.pixel(1, 1));
    // The start and end pictures are separate files; saving one does not create the other.
    EXPECT_FALSE(s.LoadEndPicture(folder, back));
}

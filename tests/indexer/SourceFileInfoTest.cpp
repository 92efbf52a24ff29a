// Source information: descriptions parsed into records, the creation-time handling,
// and the "SOURCEINFO1" stream checked against an independent reader (python3) and
// against damaged bytes.

#include "SourceFileInfo.h"

#include "CommonLibs.h"
#include "FFDecode.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <set>

using namespace orvane;
using namespace orvane::test;

namespace {

// Fields are found by position, counted from 0: type, stream index, time base numerator and
// denominator, codec, profile, fourcc, its hex form, bit rate, tbr, tbn, tbc, start as text and as
// number, duration as text and as number. From field 16 on the layout depends on the type: for
// video it is fps, pixel format, the colour fields, then width (22), height (23), sar and dar. The
// text after "~" is the metadata.
const std::string kVideo =
    "Video|0|1|12800|h264|High|avc1|0x31637661|301 kb/s|25 |12800 |50 |0.000000|0|00:00:02.005|2000000|"
    "25 |yuv420p|tv|bt709|bt709|bt709|320|240|1:1|4:3~handler_name: VideoHandler\r\nvendor_id: [0][0][0][0]";
// Fields 0 to 15 are laid out as in kVideo; 16 to 18 are sample rate, bit depth and channel count.
// The empty fields 9 and 11 (tbr and tbc) have to keep their bars, or everything after them would
// shift to a wrong position.
const std::string kAudio =
    "Audio|1|1|44100|aac|LC|mp4a|0x6134706D|128 kb/s||44100 ||0.021333|0.021333|00:00:02.000|2000000|"
    "44100|32|2~handler_name: SoundHandler";

// Date-time as days since 1899-12-30, computed by python3.
double PyDays(const std::string& isoDateTime)
{
    // The date goes in as an argument, not as part of the script text. repr() prints enough digits
    // for std::stod to get back exactly the same double. Example: 2021-05-01T12:00:00 gives
    // 44317.5.
    CommandResult r = run({"python3", "-c",
                           "import datetime,sys;d=datetime.datetime.fromisoformat(sys.argv[1]);"
                           "print(repr((d-datetime.datetime(1899,12,30)).total_seconds()/86400))",
                           isoDateTime});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // If python3 printed nothing, std::stod throws, so a failed run can't pass as a plausible
    // number.
    return std::stod(r.out);
}

// Reads a saved "SOURCEINFO1" stream field by field, independently of the class.
QJsonObject PyParse(const std::filesystem::path& file)
{
    // The script is a second description of the format and must follow the writer's field order
    // exactly, because nothing in the stream names a field. '<' reads little-endian values without
    // padding; a string is an int64 byte count followed by that many UTF-8 bytes, a bool is one
    // byte. "rest" counts the bytes left over, so a field added at the end of the stream shows up
    // there.
    static const char* script = R"PY(
import json, struct, sys
b = open(sys.argv[1], 'rb').read(); p = 0
def take(fmt):
    global p
    v = struct.unpack_from('<' + fmt, b, p)[0]; p += struct.calcsize(fmt); return v
def s():
    global p
    n = take('q'); v = b[p:p+n].decode('utf-8'); p += n; return v
h = {}
h['magic'] = s(); h['QuickHash'] = s(); h['IsEditList'] = take('B'); h['ForceFormat'] = s()
h['FormatName'] = s(); h['FormatLongName'] = s(); h['Containers'] = s(); h['Metadata'] = s()
h['Size'] = s(); h['FileSize'] = take('q'); h['Duration'] = s(); h['lDuration'] = take('q')
h['Start'] = s(); h['Bitrate'] = s(); h['CreationTime'] = s(); h['CreationEndTime'] = s()
h['dtStart'] = take('d'); h['dtEnd'] = take('d'); h['SearchByPos'] = take('B')
n = take('i'); recs = []
for _ in range(n):
    r = {}
    r['stream_type'] = s(); r['stream_index'] = take('i'); r['first_frame'] = take('q'); r['last_frame'] = take('q')
    r['iStart'] = take('d'); r['sStart'] = s(); r['sDuration'] = s(); r['iDuration'] = take('d')
    r['sSampleDuration'] = s(); r['iSampleDuration'] = take('d'); r['time_base'] = take('d')
    r['time_base_num'] = take('q'); r['time_base_dem'] = take('q')
    for k in ['codec_id','profile','fourcc','fourcc_hex','pixel_format','color_range','color_space','color_transfer','color_primatives']:
        r[k] = s()
    r['width'] = take('i'); r['height'] = take('i')
    for k in ['sar','dar','bit_rate','fps','tbr','tbn','tbc']:
        r[k] = s()
    r['bit_depth'] = take('i'); r['sample_rate'] = take('q'); r['channel'] = take('i'); r['metadata'] = s()
    for k in ['FrameCount','DataSize','I','B','P','O']:
        r[k] = take('q')
    r['DimensionChangeCount'] = take('i'); r['dims'] = s()
    recs.append(r)
h['records'] = recs; h['rest'] = len(b) - p
print(json.dumps(h))
)PY";
    CommandResult r = run({"python3", "-c", script, file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // json.dumps escapes everything outside ASCII, so the text survives the pipe whatever encoding
    // the console uses. Output that is not JSON gives an empty object, which the callers' first
    // comparisons then report.
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

// A key that is missing or holds a number gives "", so an expected empty text does not prove that
// the key is there.
std::string J(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString().toStdString();
}
// A missing key gives 0. Integers pass through a double here, which is exact up to 2^53, far above
// the values used in these tests.
double N(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toDouble();
}

// A source with every header field set and video, audio and subtitle records.
void Fill(TSourceFileInfo& info)
{
    // Each setter gets a distinct value, so that two header fields swapped in the stream can't go
    // unnoticed.
    info.SetQuickHash("9f2c41aa");
    info.SetIsEditList(true);
    info.SetForceFormat("mpegts");
    info.SetFormatName("mov,mp4,m4a,3gp,3g2,mj2");
    info.SetFormatLongName("QuickTime / MOV");
    info.SetContainers("isom");
    info.SetSize("1.20 MB");
    info.SetFileSize(1258291);
    info.SetDuration("00:00:02.005");
    // In microseconds, and set before the metadata: SetMetadata works out the creation end time
    // from the duration held at that moment. 10:20:30 plus 2.005 s gives the end text 10:20:32.
    info.SetlDuration(2005000);
    info.SetStart("0.000000");
    info.SetBitrate("5020 kb/s");
    // Holds the creation time between two other lines, and characters of more than one byte in
    // UTF-8, so a string length counted in characters instead of bytes would misplace all that
    // follows.
    info.SetMetadata("major_brand: isom\r\ncreation_time: 2021-05-01T10:20:30.000000Z\r\ntitle: Ünïcødé");
    // The records are added with the indexes 2, 1, 0, so that SortAdded has real work to do; the
    // tests rely on the resulting order video, audio, subtitle.
    info.AddStreamData("Subtitle|2|1|1000|mov_text|||0x74786574|0 kb/s||1000 ||0.000000|0|00:00:02.000|2000000");
    info.AddStreamData(kAudio);
    info.AddStreamData(kVideo);
    info.SortAdded();
    // The argument is the stream index from the description, not the position in the list; here
    // both are 0.
    TSourceFileInfoStream* v = info.GetStreamData(0);
    v->Setfirst_frame(0);
    v->Setlast_frame(49);
    v->SetsSampleDuration("0.04");
    v->SetiSampleDuration(0.04);
    v->IncrementFrameCount();
    v->IncrementDataSize(1234);
    // Gives one I, P and B picture each, and "SI" counts as other. The size goes back to 320x240
    // at the end, but a size already seen is not recorded again: the list is "320x240,160x120" and
    // the change count 2.
    v->AddPictureType("I", 320, 240);
    v->AddPictureType("P", 320, 240);
    v->AddPictureType("B", 160, 120);
    v->AddPictureType("SI", 320, 240);
}

}  // namespace

// Checks every position of the two full descriptions against the record's getters. Number fields
// are parsed, text fields are kept exactly as written.
TEST(SourceFileInfo, VideoAndAudioDescriptions)
{
    TSourceFileInfo info(nullptr, "");
    info.AddStreamData(kVideo);
    info.AddStreamData(kAudio);
    ASSERT_EQ(info.StreamCount(), 2);

    const TSourceFileInfoStream* v = info.FirstVideoStream();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->stream_type(), "Video");
    EXPECT_EQ(v->stream_index(), 0);
    EXPECT_EQ(v->time_base_num(), 1);
    EXPECT_EQ(v->time_base_dem(), 12800);
    // The time base is derived from its two parts, 1 / 12800 = 0.000078125 s, and is not a field
    // of its own in the description.
    EXPECT_DOUBLE_EQ(v->time_base(), 1.0 / 12800);
    // Put together from three fields: codec, fourcc and the fourcc's hex form.
    EXPECT_EQ(v->CodecString(), "h264 (avc1 / 0x31637661)");
    EXPECT_EQ(v->profile(), "High");
    EXPECT_EQ(v->bit_rate(), "301 kb/s");
    // The space at the end belongs to the field: the parser does not trim text.
    EXPECT_EQ(v->tbr(), "25 ");
    EXPECT_EQ(v->tbn(), "12800 ");
    EXPECT_EQ(v->tbc(), "50 ");
    EXPECT_EQ(v->sStart(), "0.000000");
    EXPECT_EQ(v->iStart(), 0.0);
    EXPECT_EQ(v->sDuration(), "00:00:02.005");
    EXPECT_EQ(v->iDuration(), 2000000.0);
    EXPECT_EQ(v->fps(), "25 ");
    EXPECT_EQ(v->pixel_format(), "yuv420p");
    EXPECT_EQ(v->color_range(), "tv");
    EXPECT_EQ(v->color_space(), "bt709");
    EXPECT_EQ(v->color_transfer(), "bt709");
    EXPECT_EQ(v->color_primatives(), "bt709");
    EXPECT_EQ(v->Dimension(), "320x240");
    EXPECT_EQ(v->sar(), "1:1");
    EXPECT_EQ(v->dar(), "4:3");
    EXPECT_EQ(v->metadata(), "handler_name: VideoHandler\r\nvendor_id: [0][0][0][0]");
    // Audio fields stay cleared on a video record.
    EXPECT_EQ(v->sample_rate(), 0);
    EXPECT_EQ(v->bit_depth(), 0);
    EXPECT_EQ(v->channel(), 0);

    const TSourceFileInfoStream* a = info.FirstAudioStream();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->stream_index(), 1);
    EXPECT_EQ(a->sample_rate(), 44100);
    EXPECT_EQ(a->bit_depth(), 32);
    EXPECT_EQ(a->channel(), 2);
    EXPECT_DOUBLE_EQ(a->iStart(), 0.021333);
    // An empty text field stays empty; just as on the video record, the fields of the other type
    // are left cleared.
    EXPECT_EQ(a->tbr(), "");
    EXPECT_EQ(a->width(), 0);
    EXPECT_EQ(a->pixel_format(), "");
    // Adding a record counts as a change that has to be saved.
    EXPECT_TRUE(info.NeedSave());
}

// A description may stop early or hold text where a number belongs. The record is still added,
// with a default for each number that is missing or can't be parsed, so later code has no zero
// width or sample rate to deal with.
TEST(SourceFileInfo, ShortAndBrokenDescriptionsGiveDefaults)
{
    TSourceFileInfo info(nullptr, "");
    info.AddStreamData("Video|0|1|25");
    info.AddStreamData("Audio|3|1|48000");
    // Counted from 0, "s" lands in field 12 (start text), "0,5" in 13 (start number), "1e" in 15
    // (duration number), "44.1k" in 16 (sample rate) and "sixteen" in 17 (bit depth). Field 18,
    // the channel count, is empty, which gives the default just as a bad number does.
    info.AddStreamData("Audio|4|x|y|aac||||||||s|0,5|d|1e|44.1k|sixteen|");
    // "v1" is field 1 and the 21 bars move on to field 22, so "w" is read as the width and "h" as
    // the height.
    info.AddStreamData("Video|v1" + std::string(21, '|') + "w|h");
    ASSERT_EQ(info.StreamCount(), 4);

    // GetStreamDataByIndex takes the position in the list. The stream index would not do here, as
    // the first and the last record both have stream index 0.
    const TSourceFileInfoStream* v = info.GetStreamDataByIndex(0);
    EXPECT_EQ(v->stream_index(), 0);
    EXPECT_EQ(v->time_base_num(), 1);
    EXPECT_EQ(v->time_base_dem(), 25);
    EXPECT_DOUBLE_EQ(v->time_base(), 0.04);
    for (const std::string& s : {v->codec_id(), v->profile(), v->fourcc(), v->fourcc_hex(), v->bit_rate(), v->fps(),
                                 v->pixel_format(), v->color_space(), v->sar(), v->dar(), v->metadata()})
        EXPECT_EQ(s, "");
    // The default size is 1x1, not 0x0.
    EXPECT_EQ(v->width(), 1);
    EXPECT_EQ(v->height(), 1);

    const TSourceFileInfoStream* a = info.GetStreamDataByIndex(1);
    // The default sample rate is 1. It is not taken from the time base, although the denominator
    // 48000 would be at hand.
    EXPECT_EQ(a->sample_rate(), 1);
    EXPECT_EQ(a->bit_depth(), 32);
    EXPECT_EQ(a->channel(), 2);

    // Not numbers: the defaults, and a decimal comma is no number.
    const TSourceFileInfoStream* bad = info.GetStreamDataByIndex(2);
    EXPECT_EQ(bad->stream_index(), 4);
    EXPECT_EQ(bad->time_base_num(), 1);
    // The default time base is 1/10000: the numerator and the denominator fall back separately,
    // and the value is worked out from the results.
    EXPECT_EQ(bad->time_base_dem(), 10000);
    EXPECT_DOUBLE_EQ(bad->time_base(), 1.0 / 10000);
    EXPECT_EQ(bad->iStart(), 0.0);
    EXPECT_EQ(bad->iDuration(), 0.0);
    EXPECT_EQ(bad->sample_rate(), 1);
    EXPECT_EQ(bad->bit_depth(), 32);
    EXPECT_EQ(bad->channel(), 2);

    const TSourceFileInfoStream* v1 = info.GetStreamDataByIndex(3);
    EXPECT_EQ(v1->stream_index(), 0);
    EXPECT_EQ(v1->width(), 1);
    EXPECT_EQ(v1->height(), 1);
    EXPECT_EQ(v1->time_base_dem(), 10000);
}

// Descriptions with too few fields are dropped without a trace: no record, and no change to save.
TEST(SourceFileInfo, IgnoredDescriptionsAndZeroDenominator)
{
    TSourceFileInfo info(nullptr, "");
    // The fifth text has only two fields, "Video" and "0": bars after the "~" belong to the
    // metadata and do not count. Spaces do not separate fields, so the third text is a single
    // field.
    for (const char* s : {"", "Video", "Video 0 1 25", "Video|0", "Video|0~a|b|c", "|"})
        info.AddStreamData(s);
    EXPECT_EQ(info.StreamCount(), 0);
    EXPECT_FALSE(info.NeedSave());

    // Zero is a valid number and is kept as the denominator, not replaced by the default 10000.
    // The time base is then set to 0 instead of dividing by zero.
    info.AddStreamData("Video|0|1|0");
    ASSERT_EQ(info.StreamCount(), 1);
    EXPECT_EQ(info.FirstVideoStream()->time_base_dem(), 0);
    EXPECT_EQ(info.FirstVideoStream()->time_base(), 0.0);
}

// The writer encloses a field in double quotes when it holds "|" or a quote; the
// metadata after the first "~" is kept whole.
TEST(SourceFileInfo, QuotedFieldsAndMetadataWithTilde)
{
    // Field 6 holds a bar inside its quotes and must still count as one field, or the hex form and
    // all later fields would shift. In field 17 the doubled quote stands for a single one. The
    // metadata starts at the first "~", so the second one, in "x~y", stays part of it.
    TSourceFileInfo info(nullptr, "");
    info.AddStreamData(
        "Video|0|1|25|rawvideo||\"a|b\"|0x627C6161|0 kb/s|||||||||\"yuv\"\"420p\"|||||64|48||~comment: x~y\r\nk: v");
    const TSourceFileInfoStream* v = info.FirstVideoStream();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->fourcc(), "a|b");
    EXPECT_EQ(v->fourcc_hex(), "0x627C6161");
    EXPECT_EQ(v->pixel_format(), "yuv\"420p");
    EXPECT_EQ(v->width(), 64);
    EXPECT_EQ(v->height(), 48);
    EXPECT_EQ(v->metadata(), "comment: x~y\r\nk: v");
}

// A quote that does not enclose a whole field is text: it neither swallows the fields
// after it nor hides the "~" that starts the metadata.
TEST(SourceFileInfo, StrayQuotesInDescriptions)
{
    // One description with the texts expected in the fields after the quote, which show whether
    // the split went wrong; "what" names the case in a failure message.
    struct Case {
        const char* what;
        std::string text;
        std::string codec, profile, fourcc, metadata;
        int64_t sampleRate;
    };
    // A field counts as enclosed only if it starts with a quote and its closing quote comes right
    // before a bar, the "~" or the end. So "a"c keeps both its quotes, while "a~|""c" becomes
    // a~|"c and its "~" does not start the metadata. Where the description ends before field 16,
    // the expected sample rate is the default 1.
    const std::vector<Case> cases = {
        {"unbalanced quote", "Audio|1|1|44100|\"aac|LC|mp4a|0x0|||||||||48000|16|2~title: t", "\"aac", "LC", "mp4a",
         "title: t", 48000},
        {"unbalanced quote before the metadata", "Audio|1|1|44100|aac|\"LC~title: t", "aac", "\"LC", "", "title: t", 1},
        {"text after a closing quote", "Audio|1|1|44100|\"a\"c|LC|x~m", "\"a\"c", "LC", "x", "m", 1},
        {"quote inside a field", "Audio|1|1|44100|a\"c|LC|x\"~m", "a\"c", "LC", "x\"", "m", 1},
        {"enclosed tilde and bar", "Audio|1|1|44100|\"a~|\"\"c\"|LC|x~m~n", "a~|\"c", "LC", "x", "m~n", 1},
        {"lone quote field", "Audio|1|1|44100|\"|LC|x", "\"", "LC", "x", "", 1},
    };
    for (const Case& c : cases) {
        TSourceFileInfo info(nullptr, "");
        info.AddStreamData(c.text);
        const TSourceFileInfoStream* a = info.FirstAudioStream();
        ASSERT_NE(a, nullptr) << c.what;
        EXPECT_EQ(a->codec_id(), c.codec) << c.what;
        EXPECT_EQ(a->profile(), c.profile) << c.what;
        EXPECT_EQ(a->fourcc(), c.fourcc) << c.what;
        EXPECT_EQ(a->metadata(), c.metadata) << c.what;
        EXPECT_EQ(a->sample_rate(), c.sampleRate) << c.what;
    }
}

// Records that share a stream index stay in the order they were added, through sorting
// and any number of saves and loads; the lookup by index always finds the same one.
TEST(SourceFileInfo, SharedStreamIndexKeepsItsOrder)
{
    TSourceFileInfo info(nullptr, "");
    // Four records share index 0 and two share index 1. Their codec names serve as labels: sorting
    // has to bring the 0s in front and keep first, other, third, last in that order, also across
    // the Data record.
    for (const char* d : {"Audio|1|1|48000|second", "Video|0|1|25|first", "Video|0|1|25|other", "Data|0|1|90000|third",
                          "Audio|1|1|44100|fourth", "Video|0|1|30|last"})
        info.AddStreamData(d);
    info.SortAdded();
    // Joins the codec names in list order, so one comparison covers the order of all records.
    auto codecs = [](const TSourceFileInfo& i) {
        std::string out;
        for (int32_t k = 0; k < i.StreamCount(); ++k)
            out += i.GetStreamDataByIndex(k)->codec_id() + ",";
        return out;
    };
    const std::string order = "first,other,third,last,second,fourth,";
    ASSERT_EQ(codecs(info), order);
    TMemoryStream saved;
    info.SaveToStream(saved);
    std::string previous = saved.Data();
    // The sort runs again on each load, so an unstable one could still shuffle equal indexes in a
    // later round. Feeding each output into the next round checks that the bytes settle at once.
    for (int round = 0; round < 3; ++round) {
        TMemoryStream ms(previous);
        TSourceFileInfo loaded(nullptr, "");
        ASSERT_TRUE(loaded.LoadFromStream(ms));
        EXPECT_EQ(codecs(loaded), order);
        // Several records have index 0; the lookup must pick the same one before and after a save.
        EXPECT_EQ(loaded.GetStreamData(0)->codec_id(), info.GetStreamData(0)->codec_id());
        EXPECT_EQ(loaded.GetVideoStreamData(0)->codec_id(), "first");
        TMemoryStream again;
        loaded.SaveToStream(again);
        EXPECT_TRUE(again.Data() == previous) << "round " << round;
        previous = again.Data();
    }
    // Loading on top of records with the same indexes appends after them.
    TMemoryStream ms(previous);
    ASSERT_TRUE(info.LoadFromStream(ms));
    // 6 records were there and 6 were loaded. After sorting, the four old ones with index 0 take
    // positions 0 to 3, so the first loaded one stands at position 4.
    EXPECT_EQ(info.StreamCount(), 12);
    EXPECT_EQ(info.GetStreamDataByIndex(0)->codec_id(), "first");
    EXPECT_EQ(info.GetStreamDataByIndex(4)->codec_id(), "first");
}

// Covers the lists by type, the joined name and index texts, and the results for streams that
// don't exist.
TEST(SourceFileInfo, StreamListsAndLookups)
{
    TSourceFileInfo info(nullptr, "");
    // Without a stream of the type, the time base getters return 1000.0 instead of failing. Real
    // time bases are small fractions such as 1/48000, so the two are easy to tell apart.
    EXPECT_EQ(info.GetFirstAudioStreamTimeBase(), 1000.0);
    EXPECT_EQ(info.GetFirstVideoStreamTimeBase(), 1000.0);
    EXPECT_EQ(info.GetFirstDataStreamTimeBase(), 1000.0);
    EXPECT_EQ(info.GetFirstSubtitleStreamTimeBase(), 1000.0);
    EXPECT_EQ(info.FirstSubtitleStream(), nullptr);
    EXPECT_FALSE(info.HasVideoStream());

    info.AddStreamData("Subtitle|3|1|1000");
    info.AddStreamData("Audio|2|1|48000");
    info.AddStreamData("Video|0|1|25");
    info.AddStreamData("Audio|1|1|44100");
    info.AddStreamData("Data|4|1|90000");
    // Before sorting the list is in the order of adding; StreamNames takes the first letter of
    // each type.
    EXPECT_EQ(info.StreamNames(), "SAVAD");
    EXPECT_EQ(info.GetStreamIndexes(), "3,2,0,1,4");
    // Sorting goes by stream index alone, not by type: 3,2,0,1,4 becomes 0,1,2,3,4. The lists by
    // type are not reordered.
    info.SortAdded();
    EXPECT_EQ(info.StreamNames(), "VAASD");
    EXPECT_EQ(info.StreamNamesLong(), "Video,Audio,Audio,Subtitle,Data");
    EXPECT_EQ(info.GetStreamIndexes(), "0,1,2,3,4");
    EXPECT_EQ(info.GetVideoStreamIndexes(), "0");
    EXPECT_EQ(info.VideoStreamCount(), 1);
    EXPECT_EQ(info.AudioStreamCount(), 2);
    EXPECT_EQ(info.SubtitleStreamCount(), 1);
    EXPECT_EQ(info.OhterStreamCount(), 1);
    // The audio list keeps the order of adding.
    EXPECT_EQ(info.FirstAudioStream()->stream_index(), 2);
    // Follows from the audio list's order: the first audio record is the one with index 2 and time
    // base 1/48000, although index 1 comes earlier in the sorted list.
    EXPECT_DOUBLE_EQ(info.GetFirstAudioStreamTimeBase(), 1.0 / 48000);
    EXPECT_DOUBLE_EQ(info.GetFirstDataStreamTimeBase(), 1.0 / 90000);
    EXPECT_DOUBLE_EQ(info.GetFirstSubtitleStreamTimeBase(), 1.0 / 1000);
    EXPECT_EQ(info.GetStreamData(3), info.FirstSubtitleStream());
    // An unknown stream index, and below a position outside the list on either side, gives a null
    // pointer, so callers have to test the result.
    EXPECT_EQ(info.GetStreamData(7), nullptr);
    EXPECT_EQ(info.GetStreamDataByIndex(5), nullptr);
    EXPECT_EQ(info.GetStreamDataByIndex(-1), nullptr);
    EXPECT_EQ(info.GetVideoStreamData(1), nullptr);
    EXPECT_EQ(info.GetVideoStreamData(0)->stream_index(), 0);

    info.Clear();
    EXPECT_EQ(info.StreamCount(), 0);
    EXPECT_FALSE(info.HasVideoStream());
    EXPECT_FALSE(info.HasAudioStream());
}

// Uses a record outside of any TSourceFileInfo, with its own change flag, to see which calls raise
// that flag.
TEST(SourceFileInfo, PictureTypesSizesAndColourSpace)
{
    bool changed = false;
    // The record keeps the pointer and sets the flag through it, so the flag has to outlive the
    // record.
    TSourceFileInfoStream s(&changed);
    for (auto [type, w, h] : std::vector<std::tuple<const char*, int, int>>{
             {"I", 320, 240}, {"P", 320, 240}, {"B", 640, 480}, {"B", 640, 480}, {"?", 320, 240}, {"SI", 160, 120}})
        s.AddPictureType(type, w, h);
    EXPECT_EQ(s.IFrameCount(), 1);
    EXPECT_EQ(s.PFrameCount(), 1);
    EXPECT_EQ(s.BFrameCount(), 2);
    // Whatever is not exactly I, P or B is counted as other, here "?" and "SI".
    EXPECT_EQ(s.OFrameCount(), 2);
    EXPECT_EQ(s.DimensionCount(), 3);
    EXPECT_EQ(s.GetDimensionByIndex(0), "320x240");
    EXPECT_EQ(s.GetDimensionByIndex(2), "160x120");
    EXPECT_EQ(s.GetDimensionByIndex(3), "");
    EXPECT_EQ(s.GetDimensionByIndex(-1), "");
    // Counts distinct sizes, not switches: the fifth picture goes back to 320x240 and adds
    // nothing, so six pictures give 3.
    EXPECT_EQ(s.DimensionChangeCount(), 3);
    s.IncrementFrameCount();
    s.IncrementDataSize(10);
    // The counters filled picture by picture do not mark the record as changed; a setter such as
    // Setfps does.
    EXPECT_FALSE(changed);
    s.Setfps("25");
    EXPECT_TRUE(changed);

    const std::vector<std::pair<std::string, int>> spaces{
        {"bt709", 1},   {"BT709", 1},      {"smpte170m", 6}, {"smpte240m", 7}, {"bt2020nc", 9},
        {"BT2020NC", 9}, {"bt2020c", 10},  {"bt470bg", -1},  {"", -1},         {"gbr", -1}};
    // The name is compared without regard to case, and a name without a number gives -1, also the
    // empty one.
    for (const auto& [space, num] : spaces) {
        s.Setcolor_space(space);
        EXPECT_EQ(s.ColorSpaceNum(), num) << space;
    }
}

// Setting the metadata looks for a "creation_time" line, keeps its value in lower case, and
// derives the start and end times from it if the value is a date with a zone marker and the
// duration is known.
TEST(SourceFileInfo, CreationTimeFromMetadata)
{
    // endText is the end time as formatted, in whole seconds with the fraction dropped:
    // 10:20:30.250 plus 0.25 s is 10:20:30.5 and reads 10:20:30.
    struct Case {
        std::string metadata;
        int64_t lDuration;
        std::string creation;
        std::string startIso;  // empty: no parse
        std::string endText;
    };
    // The key is found in any letter case and on any line, and the day may also come first, as in
    // 31-12-2019. Durations are in microseconds: 90000000 is 90 s, which takes 10:20:30 to
    // 10:22:00. The cases of 29 February and 31 December carry the end time into the next day.
    const std::vector<Case> cases{
        {"creation_time: 2021-05-01T10:20:30Z", 90000000, "2021-05-01t10:20:30z", "2021-05-01T10:20:30",
         "2021-05-01 10:22:00"},
        {"major_brand: isom\r\nminor_version: 512\r\nCreation_Time: 2021-05-01T10:20:30.000000Z\r\nencoder: Lavf",
         90000000, "2021-05-01t10:20:30.000000z", "2021-05-01T10:20:30", "2021-05-01 10:22:00"},
        // Lines ended by a bare line feed still end the value.
        {"creation_time: 2020-02-29T23:59:59Z\nencoder: x", 1500000, "2020-02-29t23:59:59z", "2020-02-29T23:59:59",
         "2020-03-01 00:00:00"},
        {"creation_time: 31-12-2019T23:00:00Z", 3600000000, "31-12-2019t23:00:00z", "2019-12-31T23:00:00",
         "2020-01-01 00:00:00"},
        {"creation_time: 2021-05-01 10:20:30.250Z", 250000, "2021-05-01 10:20:30.250z", "2021-05-01T10:20:30.250",
         "2021-05-01 10:20:30"},
        // No zone marker, or not a date: the text is kept, the times are not touched.
        {"creation_time: 2021-05-01T10:20:30", 90000000, "2021-05-01t10:20:30", "", ""},
        {"creation_time: yesterday at noon z", 90000000, "yesterday at noon z", "", ""},
        {"creation_time: 2021-13-01T10:20:30Z", 90000000, "2021-13-01t10:20:30z", "", ""},
        // Without a duration the end time is not worked out.
        {"creation_time: 2021-05-01T10:20:30Z", 0, "2021-05-01t10:20:30z", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        TSourceFileInfo info(nullptr, "");
        // The values of a new object are the reference for the cases that must leave the times
        // alone. By default the end lies exactly one day after the start.
        const double start0 = info.dtStartTime();
        const double end0 = info.dtEndTime();
        EXPECT_DOUBLE_EQ(end0 - start0, 1.0);
        // Has to come before SetMetadata, which reads the duration to work out the end time. A
        // duration of 0 also switches SearchByPos on.
        info.SetlDuration(c.lDuration);
        EXPECT_EQ(info.SearchByPos(), c.lDuration == 0);
        info.SetMetadata(c.metadata);
        EXPECT_EQ(info.Metadata(), c.metadata);
        EXPECT_EQ(info.CreationTime(), c.creation);
        // If either condition fails, neither time is touched: a valid date with duration 0 leaves
        // the start unchanged as well as the end.
        if (c.startIso.empty()) {
            EXPECT_EQ(info.dtStartTime(), start0);
            EXPECT_EQ(info.dtEndTime(), end0);
            EXPECT_EQ(info.CreationEndTime(), "");
            continue;
        }
        // 1e-9 days is about 0.09 ms, enough for rounding in both computations but far below the
        // milliseconds that the cases tell apart.
        EXPECT_NEAR(info.dtStartTime(), PyDays(c.startIso), 1e-9);
        EXPECT_EQ(info.CreationEndTime(), c.endText);
        EXPECT_NEAR((info.dtEndTime() - info.dtStartTime()) * 86400.0, c.lDuration / 1e6, 1e-3);
    }

    // The setter parses too; a metadata text without the key leaves the creation time.
    TSourceFileInfo info(nullptr, "");
    info.SetlDuration(2000000);
    // Unlike the metadata path, the setter keeps the upper case of the text it is given.
    info.SetCreationTime("1999-01-02T03:04:05Z");
    EXPECT_EQ(info.CreationEndTime(), "1999-01-02 03:04:07");
    info.SetMetadata("title: x");
    EXPECT_EQ(info.CreationTime(), "1999-01-02T03:04:05Z");
}

// Saves a full source and compares what the python reader finds with the values put in. A mistake
// made alike in the class's writing and loading would cancel out in a round trip, but not here.
TEST(SourceFileInfo, SavedStreamMatchesIndependentReader)
{
    TempDir dir;
    const std::string path = StreamPath((dir / "src.data").string(), "Stream.Info");
    TSourceFileInfo info(nullptr, "");
    Fill(info);
    ASSERT_TRUE(info.SaveToFile(path));

    const QJsonObject h = PyParse(path);
    EXPECT_EQ(J(h, "magic"), "SOURCEINFO1");
    EXPECT_EQ(J(h, "QuickHash"), "9f2c41aa");
    EXPECT_EQ(N(h, "IsEditList"), 1);
    EXPECT_EQ(J(h, "ForceFormat"), "mpegts");
    EXPECT_EQ(J(h, "FormatName"), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(J(h, "FormatLongName"), "QuickTime / MOV");
    EXPECT_EQ(J(h, "Containers"), "isom");
    EXPECT_EQ(J(h, "Metadata"), info.Metadata());
    EXPECT_EQ(J(h, "Size"), "1.20 MB");
    EXPECT_EQ(N(h, "FileSize"), 1258291);
    EXPECT_EQ(J(h, "Duration"), "00:00:02.005");
    EXPECT_EQ(N(h, "lDuration"), 2005000);
    EXPECT_EQ(J(h, "Start"), "0.000000");
    EXPECT_EQ(J(h, "Bitrate"), "5020 kb/s");
    EXPECT_EQ(J(h, "CreationTime"), "2021-05-01t10:20:30.000000z");
    EXPECT_EQ(J(h, "CreationEndTime"), "2021-05-01 10:20:32");
    // Compared exactly: the stream holds the eight bytes of the double, and the JSON text has
    // enough digits to restore it.
    EXPECT_EQ(N(h, "dtStart"), info.dtStartTime());
    EXPECT_EQ(N(h, "dtEnd"), info.dtEndTime());
    // The duration was set to a value other than 0, which leaves SearchByPos off.
    EXPECT_EQ(N(h, "SearchByPos"), 0);
    // No byte may be left, so both sides agree on the total length as well as on the fields.
    EXPECT_EQ(N(h, "rest"), 0);

    const QJsonArray recs = h.value("records").toArray();
    // Stops the test here on a wrong count, before the records are taken out by position.
    ASSERT_EQ(recs.size(), 3);
    const QJsonObject v = recs[0].toObject();
    EXPECT_EQ(J(v, "stream_type"), "Video");
    EXPECT_EQ(N(v, "stream_index"), 0);
    EXPECT_EQ(N(v, "first_frame"), 0);
    EXPECT_EQ(N(v, "last_frame"), 49);
    EXPECT_EQ(J(v, "sDuration"), "00:00:02.005");
    EXPECT_EQ(N(v, "iDuration"), 2000000);
    EXPECT_EQ(J(v, "sSampleDuration"), "0.04");
    EXPECT_EQ(N(v, "iSampleDuration"), 0.04);
    EXPECT_EQ(N(v, "time_base"), 1.0 / 12800);
    EXPECT_EQ(N(v, "time_base_dem"), 12800);
    EXPECT_EQ(J(v, "codec_id"), "h264");
    EXPECT_EQ(J(v, "fourcc_hex"), "0x31637661");
    EXPECT_EQ(J(v, "color_primatives"), "bt709");
    EXPECT_EQ(N(v, "width"), 320);
    EXPECT_EQ(N(v, "height"), 240);
    EXPECT_EQ(J(v, "dar"), "4:3");
    EXPECT_EQ(J(v, "tbc"), "50 ");
    EXPECT_EQ(N(v, "bit_depth"), 0);
    EXPECT_EQ(N(v, "FrameCount"), 1);
    EXPECT_EQ(N(v, "DataSize"), 1234);
    EXPECT_EQ(N(v, "I"), 1);
    EXPECT_EQ(N(v, "B"), 1);
    EXPECT_EQ(N(v, "P"), 1);
    EXPECT_EQ(N(v, "O"), 1);
    EXPECT_EQ(N(v, "DimensionChangeCount"), 2);
    EXPECT_EQ(J(v, "dims"), "320x240,160x120");
    const QJsonObject a = recs[1].toObject();
    EXPECT_EQ(J(a, "stream_type"), "Audio");
    EXPECT_EQ(N(a, "sample_rate"), 44100);
    EXPECT_EQ(N(a, "bit_depth"), 32);
    EXPECT_EQ(N(a, "channel"), 2);
    EXPECT_EQ(J(a, "metadata"), "handler_name: SoundHandler");
    EXPECT_EQ(J(recs[2].toObject(), "stream_type"), "Subtitle");
}

// Two files written from the same content, the second after a load, must be equal byte for byte,
// so loading loses nothing and saving depends on nothing but the loaded values.
TEST(SourceFileInfo, LoadAndSaveAgainIsByteIdentical)
{
    TempDir dir;
    const std::string first = (dir / "a.data:Stream.Info").string();
    const std::string second = (dir / "b.data:Stream.Info").string();
    {
        TSourceFileInfo info(nullptr, "");
        Fill(info);
        ASSERT_TRUE(info.SaveToFile(first));
    }
    TSourceFileInfo loaded(nullptr, "");
    EXPECT_FALSE(loaded.NeedSave());
    ASSERT_TRUE(loaded.LoadFromFile(first));
    // Loading records raises the flag although the object now matches the file; compare the test
    // of an empty source, where it stays down.
    EXPECT_TRUE(loaded.NeedSave());
    EXPECT_EQ(loaded.QuickHash(), "9f2c41aa");
    EXPECT_EQ(loaded.ForceFormat(), "mpegts");
    EXPECT_EQ(loaded.StreamNames(), "VAS");
    EXPECT_TRUE(loaded.HasVideoStream());
    EXPECT_TRUE(loaded.HasAudioStream());
    EXPECT_EQ(loaded.FirstVideoStream()->GetDimensionByIndex(1), "160x120");
    EXPECT_EQ(loaded.FirstVideoStream()->metadata(), "handler_name: VideoHandler\r\nvendor_id: [0][0][0][0]");
    ASSERT_TRUE(loaded.SaveToFile(second));
    EXPECT_EQ(readFile(first), readFile(second));

    // A stored time base stays as stored, even when it disagrees with its fraction.
    TSourceFileInfo odd(nullptr, "");
    odd.AddStreamData("Video|0|1|25");
    // 1/25 would be 0.04. Storing 0.5 shows that loading takes the stored value and does not work
    // it out again from the fraction.
    odd.FirstVideoStream()->Settime_base(0.5);
    const std::string third = (dir / "c.data:Stream.Info").string();
    ASSERT_TRUE(odd.SaveToFile(third));
    TSourceFileInfo oddLoaded(nullptr, "");
    ASSERT_TRUE(oddLoaded.LoadFromFile(third));
    EXPECT_EQ(oddLoaded.FirstVideoStream()->time_base(), 0.5);
    EXPECT_EQ(oddLoaded.FirstVideoStream()->time_base_dem(), 25);
}

// Picture sizes are stored joined by ","; ordinary sizes exactly so, and a size text that
// holds a comma or quotes is enclosed in quotes, so that it loads back unchanged.
TEST(SourceFileInfo, PictureSizesSurviveSaveAndLoad)
{
    // "stored" is the text in the stream, "sizes" what it must load as. The fourth case, a pair of
    // quotes, is a list with one empty size; empty text without quotes would be a list with none.
    // In the second case "q" starts with a quote and has to be enclosed, while a"b is stored as it
    // is.
    const struct {
        std::string stored;
        std::vector<std::string> sizes;
    } cases[] = {
        {"320x240,160x120", {"320x240", "160x120"}},
        {"\"\"\"q\"\"\",a\"b", {"\"q\"", "a\"b"}},
        {"\"1,2\",x", {"1,2", "x"}},
        {"\"\"", {""}},
        {",", {"", ""}},
        {"\"\"\"\",\",\",\"\"\"\"\"\"", {"\"", ",", "\"\""}},
    };
    TSourceFileInfo info(nullptr, "");
    info.AddStreamData("Video|0|1|25");
    TMemoryStream empty;
    // A record without any picture size ends in an empty string, which is just an int64 length of
    // 0. Those 8 bytes are what each case replaces.
    info.SaveToStream(empty);
    for (const auto& c : cases) {
        // The record's last field is its sizes text, empty here: put the stored one there.
        std::string bytes = empty.Data().substr(0, empty.Data().size() - 8);
        TMemoryStream tail;
        WriteUTF8String(tail, c.stored);
        bytes += tail.Data();
        TMemoryStream ms(bytes);
        TSourceFileInfo loaded(nullptr, "");
        ASSERT_TRUE(loaded.LoadFromStream(ms)) << c.stored;
        EXPECT_EQ(loaded.FirstVideoStream()->Dimensions(), c.sizes) << c.stored;
        TMemoryStream again;
        loaded.SaveToStream(again);
        // The writer must choose the very form that was loaded, so it encloses a size only where
        // this is needed.
        EXPECT_TRUE(again.Data() == bytes) << c.stored;
    }
    // Sizes that AddPictureType records are stored as plain "WxH,WxH".
    info.FirstVideoStream()->AddPictureType("I", 320, 240);
    info.FirstVideoStream()->AddPictureType("P", 160, 120);
    TMemoryStream ms;
    info.SaveToStream(ms);
    const std::string stored = "320x240,160x120";
    // The sizes text is the last thing in the stream, so comparing the tail is enough, and no
    // quotes may surround it.
    EXPECT_EQ(ms.Data().substr(ms.Data().size() - stored.size()), stored);
}

// A damaged stream's date-times (NaN, far outside the calendar) format as the nearest
// day the calendar has instead of overflowing the conversion.
TEST(SourceFileInfo, DamagedDateTimesFormatWithinTheCalendar)
{
    // Day 0 is 1899-12-30, which is also what NaN gives. For negative values the whole part picks
    // the day and the fraction still counts forward from midnight: -1.25 is day -1, 1899-12-29, at
    // 0.25 of a day, 06:00.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {std::nan(""), "1899-12-30 00:00:00"},
        {1e300, "9999-12-31 23:59:59"},
        {-1e300, "0001-01-01 00:00:00"},
        {std::numeric_limits<double>::infinity(), "9999-12-31 23:59:59"},
        {44317.5, "2021-05-01 12:00:00"},
        {-1.25, "1899-12-29 06:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.value), c.text) << c.value;
}

// A source without records, and the rule that an empty path means the last one used.
TEST(SourceFileInfo, EmptySourceRoundTripAndFlags)
{
    TempDir dir;
    const std::string path = (dir / "e.data:Stream.Info").string();
    TSourceFileInfo info(nullptr, "");
    // No path has been used yet, so there is nothing to fall back on and the save fails.
    EXPECT_FALSE(info.SaveToFile(""));
    info.SetlDuration(0);
    ASSERT_TRUE(info.SaveToFile(path));
    // The last path is remembered.
    info.SetQuickHash("again");
    ASSERT_TRUE(info.SaveToFile(""));

    TSourceFileInfo loaded(nullptr, "");
    ASSERT_TRUE(loaded.LoadFromFile(path));
    EXPECT_EQ(loaded.QuickHash(), "again");
    EXPECT_TRUE(loaded.SearchByPos());
    EXPECT_EQ(loaded.StreamCount(), 0);
    EXPECT_FALSE(loaded.NeedSave());  // no record, so nothing went through a setter
    // The times are read from the file and replace those the new object started with.
    EXPECT_EQ(loaded.dtStartTime(), info.dtStartTime());

    EXPECT_FALSE(loaded.LoadFromFile((dir / "missing.data:Stream.Info").string()));
}

// Without an archive Save and Load return false instead of using the null pointer, also after
// UpdateInstance has set it to null again.
TEST(SourceFileInfo, ArchiveOperationsWithoutArchive)
{
    TSourceFileInfo info(nullptr, "Stream.Info");
    EXPECT_FALSE(info.Save());
    EXPECT_FALSE(info.Load());
    EXPECT_FALSE(info.AutoSave());  // nothing changed
    info.SetQuickHash("x");
    EXPECT_TRUE(info.NeedSave());
    EXPECT_FALSE(info.AutoSave());
    // AutoSave takes the flag down even when it returns false, so a further call has nothing to do
    // until the next change.
    EXPECT_FALSE(info.NeedSave());
    info.UpdateInstance(nullptr, "");
    EXPECT_FALSE(info.Load());
}

// Damaged streams load as failures and leave the object as it was.
TEST(SourceFileInfo, DamagedStreamsChangeNothing)
{
    TMemoryStream good;
    {
        TSourceFileInfo info(nullptr, "");
        // A full source gives strings, numbers and several records, so the cuts below fall into
        // each kind of field.
        Fill(info);
        info.SaveToStream(good);
    }
    const std::string bytes = good.Data();

    // Each damaged text is loaded into a new object that already has content. The flag is taken
    // down first, because the setup raised it; if it is still down afterwards, the load did not
    // get as far as changing anything.
    auto expectRefused = [](const std::string& data, const std::string& what) {
        SCOPED_TRACE(what);
        TSourceFileInfo info(nullptr, "");
        info.SetQuickHash("before");
        info.AddStreamData("Audio|7|1|8000");
        info.SetNeedSave(false);
        TMemoryStream ms(data);
        EXPECT_FALSE(info.LoadFromStream(ms));
        EXPECT_EQ(info.QuickHash(), "before");
        EXPECT_EQ(info.StreamNames(), "A");
        EXPECT_FALSE(info.NeedSave());
    };

    // Cut anywhere before the end.
    for (size_t n = 0; n < bytes.size(); ++n)
        expectRefused(bytes.substr(0, n), "cut at " + std::to_string(n));

    // Copies the number in the machine's own byte order, which matches the stream on little-endian
    // machines.
    auto i64 = [](int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // 8 bytes of length and 11 of text, 19 in all: the start of each valid stream.
    const std::string magic = i64(11) + "SOURCEINFO1";
    expectRefused(i64(11) + "SOURCEINFO2" + bytes.substr(magic.size()), "other magic");
    expectRefused(i64(10) + "SOURCEINFO", "short magic");
    // A length of 2^62 with 3 bytes behind it has to be refused by comparing it with what is left,
    // and the negative length in the next case before it is used as a size.
    expectRefused(magic + i64(int64_t(1) << 62) + "abc", "string longer than the data");
    expectRefused(magic + i64(-5) + "abc", "negative string length");

    // A header that claims huge or negative record counts.
    TMemoryStream header;
    {
        TSourceFileInfo info(nullptr, "");
        info.SaveToStream(header);
    }
    // A header without records ends in the int32 record count. Dropping those 4 bytes lets each
    // case put its own count there.
    const std::string head = header.Data().substr(0, header.Data().size() - 4);
    expectRefused(head + i32(0x7fffffff), "huge record count");
    expectRefused(head + i32(-1), "negative record count");
    // Promises two records but holds only 200 bytes from the end of the good stream, so reading
    // starts in the middle of other data.
    expectRefused(head + i32(2) + bytes.substr(bytes.size() - 200), "records cut short");

    // Trailing bytes after a whole stream do not make it unreadable.
    TSourceFileInfo info(nullptr, "");
    TMemoryStream ms(bytes + "extra");
    EXPECT_TRUE(info.LoadFromStream(ms));
    EXPECT_EQ(info.StreamCount(), 3);
}

// Loading does not clear the object first: the loaded records join those already there and are
// sorted in with them, and the lists by type grow too.
TEST(SourceFileInfo, LoadAddsToWhatIsThere)
{
    TMemoryStream ms;
    {
        TSourceFileInfo info(nullptr, "");
        info.AddStreamData("Video|5|1|25");
        info.SaveToStream(ms);
    }
    TSourceFileInfo info(nullptr, "");
    info.AddStreamData("Audio|1|1|44100");
    // Loading starts at the stream's current position, which is behind the data just written.
    ms.SetPosition(0);
    ASSERT_TRUE(info.LoadFromStream(ms));
    EXPECT_EQ(info.GetStreamIndexes(), "1,5");
    EXPECT_EQ(info.StreamNames(), "AV");
    EXPECT_EQ(info.VideoStreamCount(), 1);
    EXPECT_EQ(info.AudioStreamCount(), 1);
}

// What the decoder writes about each stream of real media is what the record reads back,
// field by field against ffprobe, also when tag values hold "|", "~" and quotes.
TEST(SourceFileInfo, DecoderDescriptionsReadBackAsFfprobeSeesThem)
{
    // ffmpeg reads a data: address like an input file, so the subtitles need no file of their own.
    const std::string srt =
        "data:text/plain;base64,MQowMDowMDowMCwwMDAgLS0+IDAwOjAwOjAxLDAwMApIZWxsbyB8IHRoZXJlIH4geAoK";
    const std::vector<std::filesystem::path> files{
        // Video, audio with a language and a handler name full of separators, text
        // subtitles and a timecode data stream.
        makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-f", "lavfi", "-i",
                   "sine=duration=1", "-f", "srt", "-i", srt, "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text", "-timecode", "00:00:01:00",
                   "-metadata:s:a:0", "language=fra", "-metadata:s:a:0", "handler_name=Snd|H~\"q\"|"},
                  "mov"),
        // An audio title with "|", "~" and quotes, and a video stream with a rotation tag.
        makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-f", "lavfi", "-i",
                   "sine=duration=1", "-c:v", "libx264", "-metadata:s:v:0", "rotate=90", "-c:a", "libvorbis",
                   "-metadata:s:a:0", "language=fra", "-metadata:s:a:0", "title=Main|mix ~ \"x\" ~"},
                  "mkv"),
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string())) << dec.LastErrMsg();
        ASSERT_TRUE(dec.LoadFile(file.string())) << dec.LastErrMsg();
        TSourceFileInfo written(nullptr, "");
        // The decoder's text goes into AddStreamData unchanged; this pair of writer and parser is
        // what the test is about, so a change to the field order has to be made on both sides.
        for (int i = 0; i < dec.StreamCount(); ++i)
            written.AddStreamData(dec.ExtractStreamMetadata(i));
        written.SortAdded();
        dec.CloseFile();

        // Through the stored form, as the indexer reads it.
        TMemoryStream ms;
        written.SaveToStream(ms);
        ms.SetPosition(0);
        TSourceFileInfo info(nullptr, "");
        ASSERT_TRUE(info.LoadFromStream(ms));

        // ffprobe lists the streams by index, so position i in its array is stream index i in the
        // records.
        const QJsonArray streams = ffprobe({"-show_streams"}, file).object()["streams"].toArray();
        ASSERT_EQ(info.StreamCount(), streams.size());
        for (int i = 0; i < streams.size(); ++i) {
            SCOPED_TRACE("stream " + std::to_string(i));
            const QJsonObject s = streams[i].toObject();
            const TSourceFileInfoStream* r = info.GetStreamData(i);
            ASSERT_NE(r, nullptr);
            const std::string type = J(s, "codec_type");
            // Any type other than video, audio and subtitle is expected as "Data", which covers
            // the timecode stream.
            EXPECT_EQ(r->stream_type(), type == "video"      ? "Video"
                                        : type == "audio"    ? "Audio"
                                        : type == "subtitle" ? "Subtitle"
                                                             : "Data");
            EXPECT_EQ(std::to_string(r->time_base_num()) + "/" + std::to_string(r->time_base_dem()),
                      J(s, "time_base"));
            // A stream for which ffprobe reports no codec name is expected as "none", not as an
            // empty text.
            EXPECT_EQ(r->codec_id(), s.contains("codec_name") ? J(s, "codec_name") : "none");
            EXPECT_EQ(r->fourcc(), J(s, "codec_tag_string"));
            // The start as number and as text agree (the decoder probes less than ffprobe,
            // so its start may be unknown where ffprobe's is not).
            EXPECT_DOUBLE_EQ(r->iStart(), r->sStart().empty() ? 0.0 : std::stod(r->sStart()));
            if (type == "video") {
                EXPECT_EQ(r->pixel_format(), J(s, "pix_fmt"));
                EXPECT_EQ(r->width(), s["width"].toInt());
                EXPECT_EQ(r->height(), s["height"].toInt());
                if (s.contains("sample_aspect_ratio")) {
                    EXPECT_EQ(r->sar(), J(s, "sample_aspect_ratio"));
                    EXPECT_EQ(r->dar(), J(s, "display_aspect_ratio"));
                }
            } else if (type == "audio") {
                EXPECT_EQ(r->sample_rate(), std::stoll(J(s, "sample_rate")));
                EXPECT_EQ(r->channel(), s["channels"].toInt());
            }
            // Every tag but the language is a "key: value" line of the metadata, unchanged.
            std::set<std::string> lines;
            const std::string& m = r->metadata();
            // Cuts the metadata at each CR LF. After the last line find() returns npos; substr
            // then takes the rest of the text, and b is set to the end, which stops the loop.
            // Empty metadata gives no lines at all.
            for (size_t b = 0; b < m.size();) {
                const size_t e = m.find("\r\n", b);
                lines.insert(m.substr(b, e - b));
                b = e == std::string::npos ? m.size() : e + 2;
            }
            std::set<std::string> expected;
            const QJsonObject tags = s["tags"].toObject();
            for (auto it = tags.begin(); it != tags.end(); ++it)
                if (it.key() != "language")
                    expected.insert(it.key().toStdString() + ": " + it.value().toString().toStdString());
            // Both are sets, so the order of the tags does not matter, but a tag that is missing,
            // added or altered does. A value wrongly cut at "|" or "~" shows up here.
            EXPECT_EQ(lines, expected) << m;
        }
    }
}

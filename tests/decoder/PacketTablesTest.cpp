// Packet tables into frame rows, checked row by row against ffprobe's packets and frames,
// and stored in a real SQLite packet table that is read back by Python's sqlite3.
#include "DecoderFixtures.h"
#include "FFDecode.h"
#include "IntList.h"
#include "SQLiteTableStore.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <fstream>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// MKV with H.264 video, two audio streams and a SubRip subtitle.
fs::path mediaMkvTwoAudioSubtitle() {
    // The subtitle goes in as a data URL, so ffmpeg reads it like any other input and no subtitle
    // file has to be written first.
    const std::string srt = "data:text/plain;base64,MQowMDowMDowMCwwMDAgLS0+IDAwOjAwOjAxLDAwMApIZWxsbwoK";
    // The four inputs have one stream apiece and are mapped in input order, so the output has
    // video at index 0, audio at 1 and 2 and the subtitle at 3. The audio streams differ in codec
    // and sample rate (22050 Hz for the second), so a row described with the wrong stream's values
    // shows up. -bf 2 allows B-frames, which make pts order differ from dts order.
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=duration=1", "-f", "lavfi", "-i", "sine=frequency=300:duration=1:sample_rate=22050",
                      "-f", "srt", "-i", srt, "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264",
                      "-bf", "2", "-pix_fmt", "yuv420p", "-c:a:0", "aac", "-c:a:1", "mp2", "-ac:a:1", "1", "-c:s",
                      "srt"},
                     "mkv");
}

// What one walk produced. rows and types grow together, so types[i] is the type string that the
// callback received along with rows[i]; result is the walk's return value.
struct Walk {
    bool result = false;
    std::vector<TSQLiteTable> rows;
    std::vector<std::string> types;
};

// Selects the decoder method that walk() runs. Both methods take the same arguments and callback,
// so one helper can drive either.
enum class Kind { Parse, DecodeVideo };

// Opens the file in a decoder of its own and runs one walk to the end, so no decoder state passes
// from one call to the next. The checks are EXPECT and not ASSERT because gtest's ASSERT macros
// return without a value and so cannot be used in a function that returns a Walk. With a store,
// the same rows are also posted to it in callback order.
Walk walk(const fs::path& file, Kind kind, TDataSet* store = nullptr) {
    Walk w;
    TFFDecoder dec;
    EXPECT_TRUE(dec.LoadAVLib(binDir().string()));
    EXPECT_TRUE(dec.LoadFile(file.string())) << dec.LastErrMsg();
    TSQLiteTable obj;
    std::atomic<bool> cancel{false};
    // The row arrives by reference and push_back copies it, so later changes to the caller's row
    // do not alter the ones kept. The caller's pointer must come back unchanged, and size is the
    // size of the whole file, not that of the packet.
    auto cb = [&](TSQLiteTable& row, void* ptr, const std::string& sType, int64_t, int64_t size) {
        EXPECT_EQ(ptr, &w);
        EXPECT_EQ(size, dec.FileSize());
        w.rows.push_back(row);
        w.types.push_back(sType);
        if (store) PostFrameRow(*store, row);
    };
    // cancel stays false throughout, so the walk ends only by itself.
    w.result = kind == Kind::Parse ? dec.ParseStreams(obj, &w, cb, cancel) : dec.DecodeVideoStreams(obj, &w, cb, cancel);
    return w;
}

// Reads an integer from ffprobe's JSON. ffprobe writes some numbers as JSON numbers and others as
// strings ("size": "1234"), and going through QVariant converts both. An absent key gives the
// missing value: AV_NOPTS_VALUE suits time stamps, while callers pass -1 for a position and 0 for
// a duration, as FFmpeg marks these when unknown.
int64_t num(const QJsonObject& o, const char* key, int64_t missing = AV_NOPTS_VALUE) {
    if (!o.contains(key)) return missing;
    return o.value(key).toVariant().toLongLong();
}

// An absent key gives an empty string. Reading character [0] of it is still defined and yields
// '\0', so the flag checks below need no test for a missing key.
std::string text(const QJsonObject& o, const char* key) { return o.value(key).toString().toStdString(); }

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The list is a function-local static, so the media calls in it run once, on first use, and later
// tests get the same paths.
const std::vector<fs::path>& mediaSet() {
    static const std::vector<fs::path> set = {mediaMp4H264(), mediaTsMpeg2(), mediaMkvTwoAudioSubtitle(), mediaHevc10()};
    return set;
}

// The decoder opens a file with a probe size of 320 bytes, so ffprobe is run the same way:
// the first packets' durations and time stamps depend on what the probe saw.
TEST(PacketTables, ParseStreamsRowsArePacketsOfFfprobe) {
    for (const fs::path& file : mediaSet()) {
        SCOPED_TRACE(file.string());
        const Walk w = walk(file, Kind::Parse);
        EXPECT_TRUE(w.result);
        // The streams are probed with ffprobe's default size, unlike the packets, so that the
        // codec type, dimensions and pixel format are fully known. ffprobe lists streams by index,
        // which lets stream_index serve as the array position.
        const QJsonArray streams = ffprobe({"-show_streams"}, file).object().value("streams").toArray();
        const QJsonArray packets = ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray();
        // Subtitle packets are left out on both sides, here and in expect, so that rows[i] and
        // expect[i] describe the same packet. SubtitleAndDataRows checks the subtitle rows.
        std::vector<TSQLiteTable> rows;
        for (const auto& r : w.rows)
            if (r.media_type != "subtitle") rows.push_back(r);
        std::vector<QJsonObject> expect;
        for (const auto& p : packets) {
            const QJsonObject o = p.toObject();
            if (text(streams[o.value("stream_index").toInt()].toObject(), "codec_type") != "subtitle") expect.push_back(o);
        }
        // This has to be an ASSERT: the loop indexes expect with positions taken from rows.
        ASSERT_EQ(rows.size(), expect.size());
        // Counts video rows only. For packets in the order video, audio, audio, video, the two
        // video rows must carry display_picture_number 0 and 1.
        int64_t picture = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const TSQLiteTable& r = rows[i];
            const QJsonObject& p = expect[i];
            SCOPED_TRACE("row " + std::to_string(i));
            const QJsonObject st = streams[p.value("stream_index").toInt()].toObject();
            EXPECT_EQ(r.media_type, text(st, "codec_type"));
            EXPECT_EQ(r.stream_index, p.value("stream_index").toInt());
            EXPECT_EQ(r.pkt_pos, num(p, "pos", -1));
            EXPECT_EQ(r.pkt_size, num(p, "size"));
            EXPECT_EQ(r.pkt_duration, num(p, "duration", 0));
            EXPECT_EQ(r.pkt_dts, num(p, "dts"));
            // A pts is compared only where ffprobe reports one, so a row may hold some other value
            // for a packet without it. The dts check above is stricter: with no dts in ffprobe's
            // output, the row must hold AV_NOPTS_VALUE.
            if (p.contains("pts")) {
                EXPECT_EQ(r.pkt_pts, num(p, "pts"));
            }
            // Bit 0 is AV_PKT_FLAG_KEY, which ffprobe shows as a leading K: "K__" expects 1 and
            // "___" expects 0. Higher flag bits are not compared.
            EXPECT_EQ(r.pkt_flag & 1, text(p, "flags")[0] == 'K' ? 1 : 0);
            if (r.media_type == "video") {
                EXPECT_EQ(r.width, st.value("width").toInt());
                EXPECT_EQ(r.height, st.value("height").toInt());
                EXPECT_EQ(r.pix_fmt, text(st, "pix_fmt"));
                EXPECT_EQ(r.display_picture_number, picture++);
                // It is enough here that a picture type was found; the decoding test below
                // compares the letter itself.
                EXPECT_FALSE(r.pict_type.empty());
            } else if (r.media_type == "audio") {
                EXPECT_EQ(r.sample_rate, num(st, "sample_rate"));
                EXPECT_EQ(r.channels, st.value("channels").toInt());
                // walk() hands one TSQLiteTable to the decoder for the whole file, so these two
                // checks catch values of a video row that stay behind in the audio row after it.
                EXPECT_EQ(r.width, 0);
                EXPECT_EQ(r.pict_type, "");
            }
        }
    }
}

// Compares decoded pictures in output order with ffprobe's frames of the first video stream. With
// B-frames a decoder holds pictures back until later packets arrive or it is flushed, so the
// counts agree only if the walk also drains the decoder after the last packet.
TEST(PacketTables, DecodeVideoStreamsPicturesAreFramesOfFfprobeToTheLast) {
    for (const fs::path& file : mediaSet()) {
        SCOPED_TRACE(file.string());
        const Walk w = walk(file, Kind::DecodeVideo);
        EXPECT_TRUE(w.result);
        const QJsonArray frames =
            ffprobe({"-probesize", "320", "-select_streams", "v:0", "-show_frames"}, file).object().value("frames").toArray();
        std::vector<TSQLiteTable> pictures;
        // The index of the first video row stands for ffprobe's v:0. It is taken before the no_pic
        // test, so a video row without a picture can set it too.
        int videoIndex = -1;
        for (const auto& r : w.rows) {
            if (r.media_type != "video") continue;
            if (videoIndex < 0) videoIndex = r.stream_index;
            // Only rows with no_pic equal to 0 count as pictures; a packet that yields no picture
            // may still have a row of its own.
            if (r.no_pic == 0 && r.stream_index == videoIndex) pictures.push_back(r);
        }
        ASSERT_EQ(pictures.size(), static_cast<size_t>(frames.size()));
        for (size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const TSQLiteTable& r = pictures[i];
            const QJsonObject f = frames[static_cast<int>(i)].toObject();
            // A picture row's pkt_pts is matched with the frame's own pts, while dts, position,
            // size and duration are matched with the pkt_ fields that ffprobe gives for the frame.
            EXPECT_EQ(r.pkt_pts, num(f, "pts"));
            EXPECT_EQ(r.pkt_dts, num(f, "pkt_dts"));
            EXPECT_EQ(r.pkt_pos, num(f, "pkt_pos", -1));
            EXPECT_EQ(r.pkt_size, num(f, "pkt_size"));
            EXPECT_EQ(r.pkt_duration, num(f, "pkt_duration", 0));
            EXPECT_EQ(r.pict_type, text(f, "pict_type"));
            EXPECT_EQ(r.width, f.value("width").toInt());
            EXPECT_EQ(r.height, f.value("height").toInt());
            EXPECT_EQ(r.pix_fmt, text(f, "pix_fmt"));
            EXPECT_EQ(r.interlaced_frame, f.value("interlaced_frame").toInt());
            EXPECT_EQ(r.top_field_first, f.value("top_field_first").toInt());
            EXPECT_EQ(r.coded_picture_number, num(f, "coded_picture_number"));
            // FFmpeg's full range is stored as "MPEG"; the rest are FFmpeg's names in upper case.
            const std::string range = text(f, "color_range");
            // "pc" expects "MPEG" and "tv" expects "TV". Any other text, including the empty
            // string of an absent key, expects "UNSPECIFIED".
            EXPECT_EQ(r.color_range, range == "pc" ? "MPEG" : range == "tv" ? "TV" : "UNSPECIFIED");
            // A present value such as "left" expects "LEFT"; an absent key expects "UNSPECIFIED".
            const std::string chroma = f.contains("chroma_location") ? upper(text(f, "chroma_location")) : "UNSPECIFIED";
            EXPECT_EQ(r.chroma_location, chroma);
        }
    }
}

TEST(PacketTables, SubtitleAndDataRows) {
    // mov_text subtitles decode to an ASS line whose text follows the ninth comma; the
    // timecode track gives data rows.
    const Walk w = walk(mediaMovSubtitleData(), Kind::Parse);
    EXPECT_TRUE(w.result);
    int subtitles = 0, data = 0, texts = 0;
    for (size_t i = 0; i < w.rows.size(); ++i) {
        const TSQLiteTable& r = w.rows[i];
        if (r.media_type == "subtitle") {
            ++subtitles;
            // The callback's type string is capitalised, while media_type in the row is lower
            // case.
            EXPECT_EQ(w.types[i], "Subtitle");
            // A subtitle track in a MOV or MP4 file can fill its gaps with empty samples, so a row
            // without text is accepted. The count of texts makes sure that at least one row had
            // some.
            if (!r.pkt_text.empty()) {
                ++texts;
                EXPECT_EQ(r.pkt_text, "Hello | there ~ x");
            }
        } else if (r.media_type == "data") {
            ++data;
            EXPECT_EQ(w.types[i], "Data");
        } else {
            EXPECT_EQ(w.types[i], r.media_type == "video" ? "Video" : "Audio");
        }
    }
    // The checks in the loop depend on the rows that turn up, so without these counts a walk that
    // gave no subtitle or data rows would pass.
    EXPECT_GT(subtitles, 0);
    EXPECT_GT(data, 0);
    EXPECT_GT(texts, 0);
}

// Covers the two ways a walk has little to do: a cancel flag already set, which gives false and no
// callback, and a file without video, which is still a successful DecodeVideoStreams walk.
TEST(PacketTables, CancelledOrWithoutStreamsNothingIsRead) {
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(mediaMp4H264().string()));
    TSQLiteTable obj;
    int rows = 0;
    auto cb = [&](TSQLiteTable&, void*, const std::string&, int64_t, int64_t) { ++rows; };
    // Set before the first call, so both walks have to look at the flag before they report a row.
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(dec.ParseStreams(obj, nullptr, cb, cancel));
    EXPECT_FALSE(dec.DecodeVideoStreams(obj, nullptr, cb, cancel));
    EXPECT_EQ(rows, 0);
    // Audio only: audio rows.
    const Walk w = walk(mediaWav(), Kind::DecodeVideo);
    EXPECT_TRUE(w.result);
    ASSERT_FALSE(w.rows.empty());
    for (const auto& r : w.rows) EXPECT_EQ(r.media_type, "audio");
    // Even the last row must carry samples, so this walk may not end with an empty audio row. The
    // Ex3 walk further down does add an end row, marked by no_pic -1.
    EXPECT_GT(w.rows.back().nb_samples, 0);
}

// Runs both walks over broken files. Their return values are not compared, because the point is
// that the walk comes to an end and has reported at least one row by then.
TEST(PacketTables, DamagedInputsEndEveryWalkCleanly) {
    TempDir dir;
    const std::string ts = readFile(mediaTsMpeg2());
    const std::string mp4 = readFile(mediaMp4H264());
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string scrambled = ts;
    // With 188-byte TS packets the first two (376 bytes) stay whole, so the start of the file can
    // still be recognised. From byte 400 on, the step of 97 is shorter than a packet, so each full
    // packet after those two is hit at least once. XOR with a nonzero value is sure to change the
    // byte.
    for (size_t i = 400; i < scrambled.size(); i += 97) scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5a);
    // The extra 77 bytes make the TS cut fall inside a packet: half of n packets is 94 * n bytes,
    // which is 0 or 94 bytes into a packet, so the cut comes 77 or 171 bytes in. The MP4 loses its
    // last third, and with it the index if that was written at the end; LoadFile may then refuse
    // the file.
    const Case cases[] = {{"cut.ts", ts.substr(0, ts.size() / 2 + 77)},
                          {"scrambled.ts", scrambled},
                          {"cut.mp4", mp4.substr(0, mp4.size() * 2 / 3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, c.bytes);
        // A fresh decoder for each kind, so the second walk starts from a newly opened file and
        // not from where the first one stopped.
        for (Kind k : {Kind::Parse, Kind::DecodeVideo}) {
            TFFDecoder dec;
            ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
            if (!dec.LoadFile((dir / c.name).string())) continue;  // refused at the door: nothing to walk
            TSQLiteTable obj;
            std::atomic<bool> cancel{false};
            size_t rows = 0;
            auto cb = [&](TSQLiteTable&, void*, const std::string&, int64_t, int64_t) { ++rows; };
            if (k == Kind::Parse)
                dec.ParseStreams(obj, nullptr, cb, cancel);
            else
                dec.DecodeVideoStreams(obj, nullptr, cb, cancel);
            EXPECT_GT(rows, 0u);
        }
    }
}

// Stores the rows of a walk as they arrive, then reads them with a separate SQLite implementation
// and compares the text with the rows kept in memory.
TEST(PacketTables, RowsStoredInARealSQLitePacketTable) {
    TempDir dir;
    const fs::path db = dir / "File_bin";
    Walk w;
    {
        // The table lives only in this block. It is destroyed before Python opens the same file,
        // so the query sees what is on disk once the writer has gone.
        auto table = OpenPacketTable(db.string());
        w = walk(mediaMp4H264(), Kind::Parse, table.get());
    }
    // The overlay's packet query over the stored rows, run by Python's own sqlite3.
    const fs::path script = dir / "q.py";
    // Prints the total number of rows, then the number with a timecode, then one comma-separated
    // line per video row. A NULL would print as None and so differ from the expected number.
    writeFile(script,
              "import sqlite3,sys\n"
              "c=sqlite3.connect(sys.argv[1])\n"
              "print(c.execute('select count(*) from [stream]').fetchone()[0])\n"
              "print(c.execute('select count(*) from [stream] where timecode is not null').fetchone()[0])\n"
              "for r in c.execute(\"SELECT pkt_id,pkt_pos,display_picture_number,stream_index,pkt_size,pkt_pts,"
              "pict_type FROM [stream] WHERE media_type='video' AND display_picture_number>=0 AND "
              "display_picture_number<=1000 ORDER BY display_picture_number, pkt_id\"):\n"
              "  print(','.join(str(v) for v in r))\n");
    const CommandResult out = run({"python3", script.string(), db.string()});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    // The same count is expected twice, which means that a timecode must be stored for each row,
    // not just for some.
    std::string expect = std::to_string(w.rows.size()) + "\n" + std::to_string(w.rows.size()) + "\n";
    // The expected lines follow walk order while the query sorts by display_picture_number. The
    // two agree because that number rises by one with each video row. The query stops at picture
    // 1000 and this loop does not, so the medium must stay within 1001 video rows.
    for (const auto& r : w.rows) {
        if (r.media_type != "video") continue;
        expect += std::to_string(r.pkt_id) + "," + std::to_string(r.pkt_pos) + "," +
                  std::to_string(r.display_picture_number) + "," + std::to_string(r.stream_index) + "," +
                  std::to_string(r.pkt_size) + "," + std::to_string(r.pkt_pts) + "," + r.pict_type + "\n";
    }
    EXPECT_EQ(out.out, expect);
}

// Checks the stores without a decoder: fields that were not set must read back as NULL, values
// must not run over into the next row, and bad column indexes and table names must throw.
TEST(DataSet, UnwrittenFieldsStayNullAndNamesAreFixed) {
    TempDir dir;
    const fs::path db = dir / "t.db";
    {
        TSQLiteDataSet t(db.string(), "frames", {"a", "b", "c", "d"}, {"TEXT", "INTEGER", "INTEGER", "REAL"});
        t.Append();
        // The quote and semicolon would break a statement that pasted the value in as it stands;
        // the text has to come back unchanged.
        t.SetText(0, "it's; DROP TABLE frames");
        t.SetInt32(1, -7);
        t.Post();
        t.Append();
        // The cast comes before the shift because 1 << 40 does not fit an int. The result,
        // 1099511627776, also shows that the value is not cut to 32 bits on its way to the file.
        t.SetInt64(2, int64_t{1} << 40);
        t.SetFloat(3, 0.5);
        t.Post();
        // Four columns have the indexes 0 to 3, so 4 is the first one out of range.
        EXPECT_THROW(t.SetText(4, "x"), std::out_of_range);
    }
    // Python prints each row as a tuple in which NULL appears as None. The second row starts with
    // two None values, so the text and the -7 of the first row were not carried over.
    const CommandResult out =
        run({"python3", "-c", "import sqlite3,sys\nfor r in sqlite3.connect(sys.argv[1]).execute('select * from frames'): print(r)",
             db.string()});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, "(\"it's; DROP TABLE frames\", -7, None, None)\n(None, None, 1099511627776, 0.5)\n");
    // SQL cannot bind a table name as a parameter, and a ] would end a bracketed one, so the
    // constructor has to reject such a name.
    EXPECT_THROW(TSQLiteDataSet(db.string(), "x]; DROP TABLE frames; --", {"a"}, {"TEXT"}), std::invalid_argument);
    // The in-memory set takes values without a preceding Append. A field that was not set holds
    // std::monostate, its counterpart of NULL, and an int32 value keeps its type in the variant.
    TMemDataSet mem({"a", "b"});
    mem.SetInt32(1, 3);
    mem.Post();
    ASSERT_EQ(mem.Rows().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(mem.Rows()[0][0]));
    EXPECT_EQ(std::get<int32_t>(mem.Rows()[0][1]), 3);
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// A line has the form type|pos|size|pts|dts: a video packet of 1200 bytes at 376 with pts 3600 and
// dts 0 gives "video|376|1200|3600|0". Unlike the row test above, subtitle packets are included.
TEST(PacketLists, CollectPacketInfoIsOneLinePerPacketOfFfprobe) {
    for (const fs::path& file : {mediaTsMpeg2(), mediaMkvTwoAudioSubtitle()}) {
        SCOPED_TRACE(file.string());
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(file.string()));
        // The old entry must be gone afterwards, since the list is compared as a whole:
        // CollectPacketInfo replaces the content and does not append to it.
        std::vector<std::string> lines{"left over"};
        EXPECT_TRUE(dec.CollectPacketInfo(lines));
        const QJsonArray streams = ffprobe({"-show_streams"}, file).object().value("streams").toArray();
        const QJsonArray packets = ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray();
        std::vector<std::string> expect;
        for (const auto& p : packets) {
            const QJsonObject o = p.toObject();
            const std::string type = text(streams[o.value("stream_index").toInt()].toObject(), "codec_type");
            // A missing position is written as -1. A missing pts or dts is written as the number
            // behind AV_NOPTS_VALUE, -9223372036854775808.
            expect.push_back(type + "|" + std::to_string(num(o, "pos", -1)) + "|" + std::to_string(num(o, "size")) + "|" +
                             std::to_string(num(o, "pts")) + "|" + std::to_string(num(o, "dts")));
        }
        EXPECT_EQ(lines, expect);
    }
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(mediaWav().string()));
    std::vector<std::string> lines{"x"};
    // For a file with audio only the call returns false, yet it still clears the list.
    EXPECT_FALSE(dec.CollectPacketInfo(lines));
    EXPECT_TRUE(lines.empty());
}

// Checks that the walk reports one callback per packet, with an image and picture size for video
// and neither image nor picture type for audio. A finished decoder must refuse to walk again.
TEST(PacketLists, ParseStreamsExClassifiesEveryVideoPacket) {
    const fs::path file = mediaMp4H264();
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    struct Seen {
        std::string type, pic;
        int64_t pos, size;
        int w, h;
        bool bmp;
    };
    std::vector<Seen> seen;
    std::atomic<bool> cancel{false};
    // Only whether an image was passed is kept, not its pointer, so the checks after the walk do
    // not depend on how long the image lives.
    auto cb = [&](void*, const std::string& sType, int64_t, int64_t, int64_t pos, int64_t size, const std::string& pic,
                  int w, int h, QImage* bmp, const uint8_t* data) {
        EXPECT_NE(data, nullptr);
        seen.push_back({sType, pic, pos, size, w, h, bmp != nullptr});
    };
    EXPECT_TRUE(dec.ParseStreamsEx(nullptr, cb, cancel));
    const QJsonArray packets = ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray();
    ASSERT_EQ(seen.size(), static_cast<size_t>(packets.size()));
    const QJsonObject vst = ffprobe({"-select_streams", "v:0", "-show_streams"}, file).object().value("streams")[0].toObject();
    for (size_t i = 0; i < seen.size(); ++i) {
        const QJsonObject p = packets[static_cast<int>(i)].toObject();
        EXPECT_EQ(seen[i].pos, num(p, "pos", -1));
        EXPECT_EQ(seen[i].size, num(p, "size"));
        if (seen[i].type == "video") {
            EXPECT_TRUE(seen[i].bmp);
            EXPECT_EQ(seen[i].w, vst.value("width").toInt());
            EXPECT_EQ(seen[i].h, vst.value("height").toInt());
            // The picture type is compared for key packets only, where it has to be "I"; other
            // video packets may report any type.
            if (text(p, "flags")[0] == 'K') {
                EXPECT_EQ(seen[i].pic, "I");
            }
        } else {
            EXPECT_EQ(seen[i].type, "audio");
            EXPECT_FALSE(seen[i].bmp);
            EXPECT_EQ(seen[i].pic, "");
        }
    }
    // Both end flags are now set: a second walk does not start.
    EXPECT_FALSE(dec.ParseStreamsEx(nullptr, cb, cancel));
}

// Reads the packets with plain FFmpeg calls and feeds them to two decoder entry points. Both must
// give the same first picture as decodePictures, compared by MD5.
TEST(PacketLists, DecodingPacketsTheCallerHandsIn) {
    const fs::path file = mediaMp4H264();
    const auto reference = decodePictures(file, 1);
    ASSERT_EQ(reference.size(), 1u);
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    // A stream without data must be turned down and not passed off as a picture.
    TMemoryStream empty;
    EXPECT_FALSE(dec.DecodeVideoPacketData(empty, 0, 0, 1, 0, 1, false));

    // The file's video packets, read apart from the decoder.
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, file.string().c_str(), nullptr, nullptr), 0);
    // Ownership passes to the smart pointer only after the open has succeeded; on failure
    // avformat_open_input leaves no context to free.
    AVFormatContextPtr fmt(raw);
    ASSERT_GE(avformat_find_stream_info(fmt.get(), nullptr), 0);
    const int video = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    std::vector<AVPacketPtr> packets;
    // push_back moves the packet away and leaves p null, so the loop step makes a new one before
    // the next read. Packets of other streams are freed when p is replaced.
    for (AVPacketPtr p = MakeAVPacket(); av_read_frame(fmt.get(), p.get()) >= 0; p = MakeAVPacket())
        if (p->stream_index == video) packets.push_back(std::move(p));

    int pictures = 0;
    std::string first;
    for (const auto& p : packets) {
        TMemoryStream ms;
        ms.Data().assign(reinterpret_cast<const char*>(p->data), static_cast<size_t>(p->size));
        // The call may return false while the decoder is still waiting for more packets. Nothing
        // is drained afterwards, so there can be fewer pictures than packets, and only the first
        // picture is compared.
        if (dec.DecodeVideoPacketData(ms, p->pts, p->dts, p->flags, p->pos, static_cast<int>(p->duration), true)) {
            // The hash is taken at once, before the next packet is decoded and the frame can
            // change.
            if (pictures++ == 0) first = TFFDecoder::PictureMD5(dec.FrameInfo().Frame);
        }
    }
    EXPECT_GT(pictures, 0);
    EXPECT_EQ(first, TFFDecoder::PictureMD5(reference[0].get()));

    // DecodePacketData opens the decoder once and keeps it in the caller's cache.
    TFFDecoder dec2;
    ASSERT_TRUE(dec2.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec2.LoadFile(file.string()));
    // Starts as null and is passed by reference. The first usable call puts the opened decoder
    // context here, and later calls need the same variable to go on with the stream's decoding
    // state.
    AVCodecContext* cache = nullptr;
    AVFramePtr frame = MakeAVFrame();
    std::string firstOut;
    for (const auto& p : packets) {
        // The decode call stands first in the condition, so packets keep going in after the first
        // picture has been hashed.
        if (dec2.DecodePacketData(*p, frame.get(), video, cache) && firstOut.empty())
            firstOut = TFFDecoder::PictureMD5(frame.get());
    }
    EXPECT_NE(cache, nullptr);
    EXPECT_EQ(firstOut, first);
    AVCodecContext* none = nullptr;
    // No stream has index 99, so there is no decoder to open and the call must fail.
    EXPECT_FALSE(dec2.DecodePacketData(*packets[0], frame.get(), 99, none));

    // GetErrorFrames runs to the end and leaves the list alone.
    TIntList list;
    list.Add(5);
    std::atomic<bool> cancel{false};
    // Two calls in a row succeed on the same decoder, unlike ParseStreamsEx, which refuses a
    // second walk.
    EXPECT_TRUE(dec2.GetErrorFrames(list, cancel));
    EXPECT_TRUE(dec2.GetErrorFrames(list, cancel));
    EXPECT_EQ(list.Count(), 1);
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// Runs the command line tool as a separate process and checks its output and exit codes, so the
// way from arguments to printed rows is covered as well.
TEST(PacketTablesTool, TableCsvPacketLinesAndPpmFile) {
    const fs::path file = mediaTsMpeg2();
    const std::string tool = (binDir() / "orvane-decode").string();
    const QJsonArray packets = ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray();

    const CommandResult csv = run({tool, "table", file.string(), "parse"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    std::vector<std::string> lines;
    // Splits the output at line feeds. Text after the last one would be dropped, so the line count
    // below also requires the last row to end with a line feed.
    for (size_t at = 0, nl; (nl = csv.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(csv.out.substr(at, nl - at));
    ASSERT_FALSE(lines.empty());
    // Only the two ends of the header are compared: the first 30 characters, which stop inside the
    // third column name, and the last 22.
    EXPECT_EQ(lines[0].substr(0, 30), "pkt_id,media_type,media_type_i");
    EXPECT_EQ(lines[0].substr(lines[0].size() - 22), "quick_hash,stream_name");
    // One header line plus one row per packet.
    EXPECT_EQ(lines.size(), static_cast<size_t>(packets.size()) + 1);
    EXPECT_EQ(lines[1].substr(0, 8), "0,video,");

    const CommandResult list = run({tool, "packets", file.string()});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(static_cast<int>(std::count(list.out.begin(), list.out.end(), '\n')), packets.size());

    TempDir dir;
    const CommandResult ppm = run({tool, "ppm", file.string(), "2", (dir / "p.ppm").string()});
    ASSERT_EQ(ppm.exitCode, 0) << ppm.err;
    // The header's magic number is followed by a carriage return here, which PPM accepts as white
    // space.
    EXPECT_EQ(readFile(dir / "p.ppm").substr(0, 3), "P6\r");
    const CommandResult ex3 = run({tool, "table", file.string(), "ex3"});
    ASSERT_EQ(ex3.exitCode, 0) << ex3.err;
    // Both table modes must print the same header, so their output can be read in the same way.
    EXPECT_EQ(ex3.out.substr(0, lines[0].size()), lines[0]);
    EXPECT_EQ(run({tool, "table", file.string(), "nonsense"}).exitCode, 2);
    // A picture number past the end of the file has its own exit code, 3, while an unknown mode
    // gives 2. No output file may be left behind.
    EXPECT_EQ(run({tool, "ppm", file.string(), "100000", (dir / "q.ppm").string()}).exitCode, 3);
    EXPECT_FALSE(fs::exists(dir / "q.ppm"));
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// Result of a DecodeStreamsEx3 walk. badPos and garbage start as true, so a false seen afterwards
// must have been written by the walk.
struct Ex3Walk {
    bool result = false, bFrames = false, badPos = true, garbage = true;
    std::vector<TSQLiteTable> rows;
};

// Counterpart of walk() for DecodeStreamsEx3, with a decoder of its own per call. It also checks
// that the same decoder refuses a second walk.
Ex3Walk walkEx3(const fs::path& file, bool forced, TDataSet* store = nullptr) {
    Ex3Walk w;
    TFFDecoder dec;
    EXPECT_TRUE(dec.LoadAVLib(binDir().string()));
    EXPECT_TRUE(dec.LoadFile(file.string()));
    TSQLiteTable obj;
    std::atomic<bool> cancel{false};
    auto cb = [&](TSQLiteTable& row, void*, const std::string& sType, int64_t, int64_t) {
        // This walk passes the lower-case media type to the callback, not the capitalised form
        // that ParseStreams uses.
        EXPECT_EQ(sType, row.media_type);
        w.rows.push_back(row);
        if (store) PostFrameRow(*store, row);
    };
    w.result = dec.DecodeStreamsEx3(obj, nullptr, cb, w.bFrames, w.badPos, cancel, w.garbage, 0, 0, 0, 0.001, forced);
    // Both end flags are set now: a second walk does not start.
    bool b, p, g;
    // b, p and g are separate variables, so this call cannot overwrite the flags already stored in
    // w.
    EXPECT_FALSE(dec.DecodeStreamsEx3(obj, nullptr, cb, b, p, cancel, g, 0, 0, 0, 0.001, forced));
    return w;
}

TEST(PacketTablesEx3, VideoRowsArePacketsWithTheirTimes) {
    for (const fs::path& file : {mediaMp4H264(), mediaTsMpeg2()}) {
        SCOPED_TRACE(file.string());
        TempDir dir;
        Ex3Walk w;
        {
            // As in the stored-rows test, the table must be gone before Python reads the file.
            auto table = OpenPacketTable((dir / "File_bin").string());
            w = walkEx3(file, false, table.get());
        }
        EXPECT_TRUE(w.result);
        EXPECT_FALSE(w.badPos);
        EXPECT_FALSE(w.garbage);
        const QJsonObject st =
            ffprobe({"-select_streams", "v:0", "-show_streams"}, file).object().value("streams")[0].toObject();
        // The flag is expected only when has_b_frames is exactly 1; a stream that reports 2
        // expects false.
        EXPECT_EQ(w.bFrames, st.value("has_b_frames").toInt() == 1);
        const QJsonArray packets =
            ffprobe({"-probesize", "320", "-select_streams", "v:0", "-show_packets"}, file).object().value("packets").toArray();
        std::vector<TSQLiteTable> video;
        for (const auto& r : w.rows)
            if (r.media_type == "video") video.push_back(r);
        ASSERT_EQ(video.size(), static_cast<size_t>(packets.size()));
        // Starts below 0 so that a first pkt_id of 0 passes.
        int64_t lastId = -1;
        for (size_t i = 0; i < video.size(); ++i) {
            SCOPED_TRACE("video row " + std::to_string(i));
            const TSQLiteTable& r = video[i];
            const QJsonObject p = packets[static_cast<int>(i)].toObject();
            EXPECT_EQ(r.pkt_pos, num(p, "pos", -1));
            EXPECT_EQ(r.pkt_size, num(p, "size"));
            EXPECT_EQ(r.key_frame, text(p, "flags")[0] == 'K' ? 1 : 0);
            if (p.contains("pts")) {
                EXPECT_EQ(r.pkt_pts, num(p, "pts"));
                // The doubles are compared exactly. ffprobe prints times with six decimals, so the
                // row must hold the same decimal value: 3600 ticks of 1/90000 s are "0.040000".
                EXPECT_EQ(r.pkt_pts_time, p.value("pts_time").toString().toDouble());
            }
            if (p.contains("dts")) {
                EXPECT_EQ(r.pkt_dts, num(p, "dts"));
                EXPECT_EQ(r.pkt_dts_time, p.value("dts_time").toString().toDouble());
            }
            // Both numbers count video rows from 0. pkt_id below is only required to rise, because
            // audio rows in between may take ids of their own.
            EXPECT_EQ(r.display_picture_number, static_cast<int64_t>(i));
            EXPECT_EQ(r.media_type_index, static_cast<int64_t>(i));
            EXPECT_GT(r.pkt_id, lastId);
            lastId = r.pkt_id;
            EXPECT_EQ(r.width, st.value("width").toInt());
        }
        // The stored rows, read back by Python's sqlite3 the way the overlay's query orders them.
        const CommandResult out =
            run({"python3", "-c",
                 "import sqlite3,sys\nfor r in sqlite3.connect(sys.argv[1]).execute(\"SELECT pkt_pos FROM [stream] WHERE "
                 "media_type='video' ORDER BY display_picture_number, pkt_id\"): print(r[0])",
                 (dir / "File_bin").string()});
        ASSERT_EQ(out.exitCode, 0) << out.err;
        std::string expect;
        for (const auto& r : video) expect += std::to_string(r.pkt_pos) + "\n";
        EXPECT_EQ(out.out, expect);
    }
}

// Covers the end row of an audio file and the forced mode for two picture sizes.
TEST(PacketTablesEx3, AudioOnlyEndRowAndSmallForcedPictures) {
    const Ex3Walk audio = walkEx3(mediaWav(), false);
    EXPECT_TRUE(audio.result);
    EXPECT_FALSE(audio.bFrames);
    // At least two rows are needed, or the front and back checks below would look at the same row.
    ASSERT_GE(audio.rows.size(), 2u);
    // The flush packet at the end makes one more audio row at the input's position.
    EXPECT_EQ(audio.rows.back().no_pic, -1);
    EXPECT_EQ(audio.rows.back().pkt_pos, static_cast<int64_t>(fs::file_size(mediaWav())));
    EXPECT_EQ(audio.rows.front().no_pic, 0);
    EXPECT_GT(audio.rows.front().nb_samples, 0);

    // Forced mode on 64x48 pictures reports garbage and marks the video rows with no_pic -10. The
    // 101x101 file below runs in the same mode and must not be reported, so picture size decides
    // between them.
    const Ex3Walk small = walkEx3(mediaFfv1("yuv420p", 64, 48), true);
    EXPECT_TRUE(small.garbage);
    for (const auto& r : small.rows) {
        if (r.media_type == "video") {
            EXPECT_EQ(r.no_pic, -10);
        }
    }
    const Ex3Walk big = walkEx3(mediaFfv1("yuv420p", 101, 101), true);
    EXPECT_FALSE(big.garbage);
}

// Video streams other than the chosen one are described by themselves: a second stream of
// another size and pixel format, and a stream that first appears after 10 s of audio (not
// known when the file was opened, so there is no decoder for it), each row with its own
// size, format and times.
TEST(PacketTablesEx3, OtherAndLateVideoStreamsDescribeThemselves) {
    // The two streams differ in size, pixel format and frame rate, so a row filled in from the
    // other stream fails on at least one of these.
    const fs::path two = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25:duration=1", "-f", "lavfi",
                                    "-i", "testsrc=size=96x64:rate=20:duration=1", "-map", "0", "-map", "1", "-c:v",
                                    "libx264", "-pix_fmt:v:0", "yuv420p", "-pix_fmt:v:1", "yuv444p", "-bf", "2"},
                                   "mkv");
    // -itsoffset applies to the input after it, so the one second of video runs from 10 s to 11 s,
    // next to the last second of audio.
    const fs::path late = makeMedia({"-f", "lavfi", "-i", "sine=duration=11:sample_rate=22050", "-itsoffset", "10",
                                     "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-map", "0", "-map",
                                     "1", "-c:a", "libmp3lame", "-b:a", "32k", "-c:v", "flv", "-f", "flv"},
                                    "flv");
    for (const fs::path& file : {two, late}) {
        SCOPED_TRACE(file.string());
        const Ex3Walk w = walkEx3(file, false);
        EXPECT_TRUE(w.result);
        const QJsonArray streams = ffprobe({"-show_streams"}, file).object().value("streams").toArray();
        QJsonArray packets;
        // All video streams are wanted here, so packets are picked by codec type; -select_streams
        // v:0 would keep only the first stream.
        for (const auto& p : ffprobe({"-show_packets"}, file).object().value("packets").toArray())
            if (p.toObject().value("codec_type").toString() == "video") packets.append(p);
        std::vector<TSQLiteTable> video;
        for (const auto& r : w.rows)
            if (r.media_type == "video") video.push_back(r);
        ASSERT_EQ(video.size(), static_cast<size_t>(packets.size()));
        // Two empty lists would match in size and skip the loop, so an empty result is ruled out
        // separately.
        ASSERT_FALSE(video.empty());
        for (size_t i = 0; i < video.size(); ++i) {
            SCOPED_TRACE("video row " + std::to_string(i));
            const TSQLiteTable& r = video[i];
            const QJsonObject p = packets[static_cast<int>(i)].toObject();
            EXPECT_EQ(r.stream_index, num(p, "stream_index"));
            EXPECT_EQ(r.pkt_pos, num(p, "pos", -1));
            EXPECT_EQ(r.pkt_pts_time, p.value("pts_time").toString().toDouble());
            // Size and format are compared only for the file with two streams; rows of the late
            // stream are checked by index, position and time.
            if (file == two) {
                const QJsonObject st = streams.at(static_cast<int>(r.stream_index)).toObject();
                EXPECT_EQ(r.width, st.value("width").toInt());
                EXPECT_EQ(r.height, st.value("height").toInt());
                // This walk stores the pixel format in upper case ("YUV444P"), whereas
                // ParseStreams rows hold ffprobe's lower-case name.
                EXPECT_EQ(r.pix_fmt, upper(text(st, "pix_fmt")));
            }
        }
    }
}

}  // namespace
}  // namespace orvane::test

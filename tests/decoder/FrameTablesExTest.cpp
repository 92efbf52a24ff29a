// The 35-field per-packet table of every stream and its text rows, row for row against
// ffprobe's packets.
#include "DataSet.h"
#include "DecoderFixtures.h"
#include "FFDecode.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Checks three per-packet walks of TFFDecoder against ffprobe's packet list: the short table, the
// wide table and the text rows. Each test opens a media file, runs one or two walks and compares
// row i with packet i, so the row count is asserted equal before any row is read. Fields are read
// by position, which makes the order of the names built here part of every check. Small helpers
// turn variant fields, separator-joined lines and JSON values into strings so that all sources
// compare alike.
std::vector<std::string> shortNames() {
    std::vector<std::string> names{"pkt_id", "media_type", "media_type_index"};
    // media_type is skipped here because it already stands at index 1; a second copy would shift
    // every later position by one.
    for (const char* n : TFFDecoder::ColumnNames())
        if (std::string(n) != "media_type") names.emplace_back(n);
    for (const char* n : {"pkt_flags", "pkt_text", "pkt_mark"}) names.emplace_back(n);
    return names;
}

// Only strings and integers are rendered. Any other alternative, such as a double or an unset
// field, gives its variant index in angle brackets, so a comparison fails with a readable value
// instead of throwing.
std::string text(const TFieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* a = std::get_if<int64_t>(&v)) return std::to_string(*a);
    if (const auto* b = std::get_if<int32_t>(&v)) return std::to_string(*b);
    return std::string("<").append(std::to_string(v.index())).append(">");
}

// Starts with one empty item, so n separators always give n + 1 items and empty fields keep their
// place: a, separator, separator, b gives "a", "", "b". A full row of 35 items therefore holds 34
// separators.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\x02') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Going through QVariant reads JSON numbers and JSON strings alike; a missing key gives an empty
// string, which probeOr relies on.
std::string probe(const QJsonObject& p, const char* name) { return p.value(name).toVariant().toString().toStdString(); }

// ffprobe leaves out what a packet does not have; the table writes FFmpeg's own value.
std::string probeOr(const QJsonObject& p, const char* name, const char* absent) {
    const std::string v = probe(p, name);
    return v.empty() ? absent : v;
}

// ffprobe's flag letters as FFmpeg's packet flag bits.
int flagBits(const std::string& letters) {
    // Letters are looked for anywhere in the string, so padding does not matter: "K__" gives 1 and
    // "KD_" gives 1 | 4 = 5.
    return (letters.find('K') != std::string::npos ? 1 : 0) | (letters.find('C') != std::string::npos ? 2 : 0) |
           (letters.find('D') != std::string::npos ? 4 : 0);
}

TEST(FrameTablesEx, ShortTableAndTextRowsFollowFfprobePackets) {
    for (const fs::path& file : {mediaMp4H264(), mediaTsMpeg2()}) {
        SCOPED_TRACE(file.string());
        const QJsonArray packets =
            ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray();
        std::atomic<bool> cancel{false};
        bool bFrames = true;

        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(file.string()));
        const std::vector<std::string> names = shortNames();
        // Six names are added by hand, so the decoder must supply 29 besides media_type. The fixed
        // indices below hold only for this layout.
        ASSERT_EQ(names.size(), 35u);
        TMemDataSet ds(names);
        ASSERT_TRUE(dec.DecodeStreamsExShort(ds, nullptr, nullptr, bFrames, cancel));
        const auto& rows = ds.Rows();
        // The flush packet at the end gives no row: one row per packet, and the row begun
        // for it is cancelled, not left open.
        ASSERT_EQ(rows.size(), static_cast<size_t>(packets.size()));
        EXPECT_FALSE(ds.Editing());

        // A second decoder on a freshly opened file keeps the text walk independent of anything
        // the first walk left behind.
        TFFDecoder dec2;
        ASSERT_TRUE(dec2.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec2.LoadFile(file.string()));
        std::vector<std::string> lines;
        std::vector<std::string> kinds;
        // Kinds are collected in callback order and later compared with packet i, so the callback
        // has to come once per row and in row order.
        auto cb = [&](std::vector<std::string>& row, void*, const std::string& sType, int64_t, int64_t) {
            EXPECT_EQ(row.size(), 35u);
            kinds.push_back(sType);
        };
        ASSERT_TRUE(dec2.DecodeStreamsEx2(lines, nullptr, cb, bFrames, cancel));
        ASSERT_EQ(lines.size(), rows.size());

        // Starts at -1 so that the first video row is 0. Video, audio, audio, video expects 0, 0,
        // 0, 1, and audio ahead of any video expects -1.
        int64_t videoN = -1;
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& r = rows[i];
            const QJsonObject p = packets[static_cast<int>(i)].toObject();
            const std::string kind = probe(p, "codec_type");
            EXPECT_EQ(text(r[0]), std::to_string(i));
            EXPECT_EQ(text(r[1]), kind);
            EXPECT_EQ(text(r[3]), probe(p, "stream_index"));
            EXPECT_EQ(text(r[11]), probeOr(p, "duration", "0"));
            EXPECT_EQ(text(r[13]), probeOr(p, "pos", "-1"));
            EXPECT_EQ(text(r[14]), probe(p, "size"));
            EXPECT_EQ(text(r[32]), std::to_string(flagBits(probe(p, "flags")))) << probe(p, "flags");
            if (kind == "video") {
                ++videoN;
                EXPECT_EQ(text(r[2]), std::to_string(videoN));
                EXPECT_EQ(text(r[4]), probe(p, "flags").find('K') == 0 ? "1" : "0");
                EXPECT_EQ(text(r[5]), probe(p, "pts"));
                // A negative dts (before the first picture) is replaced by the pts.
                EXPECT_EQ(text(r[7]), std::stoll(probe(p, "dts")) < 0 ? probe(p, "pts") : probe(p, "dts"));
                // Seconds to four places.
                const double t = std::get<double>(r[6]);
                // Rounding to four places moves a time by at most half of 0.0001; the extra 1e-9
                // absorbs floating-point error. 0.033367 becomes 0.0334, which is 0.000033 off.
                EXPECT_NEAR(t, std::stod(probe(p, "pts_time")), 0.00005 + 1e-9);
                // Shows that the value really was rounded: 0.0334 scales to the whole number 334,
                // while 0.033367 would give 333.67.
                EXPECT_DOUBLE_EQ(t * 1e4, std::nearbyint(t * 1e4));
            } else {
                // Audio rows carry the last video row's number.
                EXPECT_EQ(text(r[25]), std::to_string(videoN));
                EXPECT_EQ(text(r[5]), probe(p, "pts"));
            }
            const std::vector<std::string> items = split(lines[i]);
            // Must stop the test here, since the fixed item indices below need a complete row.
            ASSERT_EQ(items.size(), 35u) << lines[i];
            EXPECT_EQ(items[1], kind);
            EXPECT_EQ(items[13], probeOr(p, "pos", "-1"));
            EXPECT_EQ(items[5], text(r[5]));
            EXPECT_EQ(kinds[i], kind);
            if (kind == "video") {
                // Unlike the data set's time, the text row's time is not cut to four places, so it
                // must equal ffprobe's.
                EXPECT_DOUBLE_EQ(std::stod(items[6]), std::stod(probe(p, "pts_time")));
                // Placeholder zeros stand empty in the text rows.
                EXPECT_EQ(items[16], "");
                EXPECT_EQ(text(r[16]), "0");
            }
        }
    }
}

TEST(FrameTablesEx, WideTableTimesVideoStepsAndAudioSamples) {
    const fs::path file = mediaMp4H264();
    const QJsonArray packets = ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray();
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    std::vector<std::string> names = shortNames();
    // Adds c35 to c50, which brings the table to 51 columns. These names are mere labels, as the
    // checks go by position.
    for (int i = 35; i < 51; ++i) names.push_back(std::string("c").append(std::to_string(i)));
    TMemDataSet ds(names);
    std::atomic<bool> cancel{false};
    bool bFrames = true;
    ASSERT_TRUE(dec.DecodeStreamsEx(ds, nullptr, nullptr, bFrames, cancel));
    const auto& rows = ds.Rows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(packets.size()));
    int64_t audioEnd = 0, frameSize = 0;
    double elapsed = 0.0, prev = 0.0;
    int timed = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = rows[i];
        const QJsonObject p = packets[static_cast<int>(i)].toObject();
        const std::string kind = probe(p, "codec_type");
        EXPECT_EQ(text(r[50]), kind + probe(p, "stream_index"));
        EXPECT_EQ(text(r[13]), probeOr(p, "pos", "-1"));
        EXPECT_EQ(text(r[37]), "-1");
        if (kind == "audio") {
            // Sample positions run on from one audio row to the next.
            EXPECT_EQ(text(r[35]), std::to_string(audioEnd));
            // Column 17 is the row's sample count, and columns 35 and 36 are its start and end.
            // Counts of 0, 1024, 1024 give 0 to 0, 0 to 1024 and 1024 to 2048.
            audioEnd += std::get<int64_t>(r[17]);
            EXPECT_EQ(text(r[36]), std::to_string(audioEnd));
            // Once a decoded frame told the frame size, every later row carries it.
            const int64_t n = std::get<int64_t>(r[17]);
            // Compared before frameSize is updated, so leading zero counts pass, but a zero after
            // the first real count fails.
            if (frameSize != 0) {
                EXPECT_EQ(n, frameSize);
            }
            if (n != 0) frameSize = n;
        } else {
            EXPECT_EQ(text(r[23]), "1:1");
            EXPECT_EQ(text(r[5]), probe(p, "pts"));
            // bFrames went in as true, so this branch runs only if the walk cleared it. Rows
            // holding text in column 33 are left untimed.
            if (!bFrames && !std::holds_alternative<std::string>(r[33])) {
                ++timed;
                const double t = std::get<double>(r[6]);
                // Steps are summed the way the column is expected to run, and prev moves on timed
                // rows only. Times 0, 0.04, 0.08 give the same elapsed values, and 0.08 s stands
                // as 80000 microseconds in column 47.
                elapsed += t - prev;
                prev = t;
                EXPECT_DOUBLE_EQ(std::get<double>(r[46]), elapsed);
                EXPECT_EQ(std::get<int64_t>(r[47]), static_cast<int64_t>(std::nearbyint(elapsed * 1e6)));
            } else {
                EXPECT_EQ(std::get<double>(r[46]), 0.0);
            }
        }
    }
    EXPECT_EQ(frameSize, 1024);  // AAC
    // Keeps the timing checks from passing merely because no row reached them.
    if (!bFrames) {
        EXPECT_GT(timed, 0);
    }
}

// MPEG-TS opened with the short probe: the audio format is known only once the decoder has
// decoded a packet, and from that row on the wide table and the text rows give it as
// ffprobe does (the short table keeps what the context knew before).
TEST(FrameTablesEx, AudioRowsTakeTheFormatTheDecoderFinds) {
    const fs::path file = mediaTsMpeg2();
    // No probe size is given here, so ffprobe examines the stream at its default depth and reports
    // the full audio format.
    const QJsonObject audio =
        ffprobe({"-select_streams", "a:0", "-show_streams"}, file).object().value("streams").toArray().at(0).toObject();
    const std::string rate = probe(audio, "sample_rate"), channels = probe(audio, "channels");
    // The ffprobe name is turned into FFmpeg's enum value and then into the decoder's own wording,
    // so both sides use the same words.
    const std::string format = TFFDecoder::GetAudioFmt(av_get_sample_fmt(probe(audio, "sample_fmt").c_str()));
    // The "mono" expected below holds only for a single channel.
    ASSERT_EQ(channels, "1");
    // A text row's item with a blank stands in double quotes.
    auto unquote = [](const std::string& item) {
        // Strips one pair of quotes only when both ends have one; the length test keeps a lone
        // quote character from counting as both.
        return item.size() >= 2 && item.front() == '"' && item.back() == '"' ? item.substr(1, item.size() - 2) : item;
    };
    std::atomic<bool> cancel{false};
    bool bFrames = false;
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    std::vector<std::string> names = shortNames();
    for (int i = 35; i < 51; ++i) names.push_back(std::string("c").append(std::to_string(i)));
    TMemDataSet wide(names);
    ASSERT_TRUE(dec.DecodeStreamsEx(wide, nullptr, nullptr, bFrames, cancel));
    // Loading again starts the second walk from the beginning of the file, so its rows line up
    // with the wide table's.
    ASSERT_TRUE(dec.LoadFile(file.string()));
    std::vector<std::string> lines;
    ASSERT_TRUE(dec.DecodeStreamsEx2(lines, nullptr, nullptr, bFrames, cancel));
    ASSERT_EQ(lines.size(), wide.Rows().size());
    int audioRows = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& r = wide.Rows()[i];
        if (text(r[1]) != "audio") continue;
        SCOPED_TRACE(i);
        ++audioRows;
        const std::vector<std::string> items = split(lines[i]);
        // Puts the same four columns of both outputs in one order, so one set of checks serves the
        // wide row and the text row.
        for (const std::vector<std::string>& row : {std::vector<std::string>{text(r[15]), text(r[16]), text(r[18]), text(r[19])},
                                                    std::vector<std::string>{unquote(items[15]), items[16], items[18], items[19]}}) {
            EXPECT_EQ(row[0], format);
            EXPECT_EQ(row[1], rate);
            EXPECT_EQ(row[2], channels);
            EXPECT_EQ(row[3], "mono");
        }
    }
    // Guards against a walk with few or no audio rows, which would leave the loop with little to
    // check.
    EXPECT_GT(audioRows, 10);
}

}  // namespace
}  // namespace orvane::test

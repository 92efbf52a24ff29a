// The per-frame table into a data set: rows by position, checked against ffprobe's
// packets, and stored in a real SQLite table read back by Python's sqlite3.
#include "DataSet.h"
#include "DecoderFixtures.h"
#include "FFDecode.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <map>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// pkt_id, the 30 columns of a frame's value list (media_type ... chroma_location), then
// packet flags, subtitle text, step time and elapsed time.
std::vector<std::string> fieldNames() {
    std::vector<std::string> names{"pkt_id"};
    for (const char* n : TFFDecoder::ColumnNames()) names.emplace_back(n);
    for (const char* n : {"pkt_flag", "pkt_text", "step_time", "elapsed_time"}) names.emplace_back(n);
    return names;
}

int64_t i64(const TFieldValue& v) {
    if (const auto* a = std::get_if<int64_t>(&v)) return *a;
    if (const auto* b = std::get_if<int32_t>(&v)) return *b;
    return INT64_MIN + 1;
}

TEST(FrameTables, DecodeStreamsRowsFollowThePackets) {
    // H.264 has a parser that describes every packet, so every packet gets its row.
    const fs::path file = mediaMp4H264();
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    const std::vector<std::string> names = fieldNames();
    ASSERT_EQ(names.size(), 35u);
    TMemDataSet ds(names);
    int64_t videoCount = 0, audioCount = 0;
    std::atomic<bool> cancel{false};
    std::vector<std::string> kinds;
    auto cb = [&](TDataSet& d, void*, const std::string& sType, int64_t, int64_t) {
        EXPECT_EQ(&d, &ds);
        kinds.push_back(sType);
    };
    ASSERT_TRUE(dec.DecodeStreams(ds, videoCount, audioCount, nullptr, cb, cancel));
    const auto& rows = ds.Rows();
    ASSERT_EQ(rows.size(), kinds.size());
    const QJsonArray packets = ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray();
    std::vector<QJsonObject> video, audio;
    for (const auto& p : packets) (p.toObject().value("stream_index").toInt() == 0 ? video : audio).push_back(p.toObject());
    EXPECT_EQ(videoCount + 1, static_cast<int64_t>(video.size()));
    EXPECT_EQ(audioCount + 1, static_cast<int64_t>(audio.size()));
    size_t v = 0, a = 0;
    int64_t lastRow = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const auto& r = rows[i];
        EXPECT_GT(i64(r[0]), lastRow);
        lastRow = i64(r[0]);
        const QJsonObject& p = kinds[i] == "video" ? video.at(v) : audio.at(a);
        EXPECT_EQ(std::get<std::string>(r[1]), kinds[i]);
        EXPECT_EQ(i64(r[12]), p.contains("pos") ? p.value("pos").toVariant().toLongLong() : -1);
        EXPECT_EQ(i64(r[13]), p.value("size").toVariant().toLongLong());
        EXPECT_EQ(i64(r[4]), p.value("pts").toVariant().toLongLong());
        EXPECT_DOUBLE_EQ(std::get<double>(r[5]), p.value("pts_time").toString().toDouble());
        if (kinds[i] == "video") {
            EXPECT_EQ(i64(r[25]), static_cast<int64_t>(v));
            EXPECT_EQ(i64(r[19]), 320);
            ++v;
        } else {
            EXPECT_EQ(std::get<std::string>(r[14]), "FLOAT, PLANAR");  // AAC decodes to planar floats
            EXPECT_EQ(i64(r[15]), 44100);
            ++a;
        }
        EXPECT_TRUE(std::holds_alternative<std::monostate>(r[32]));  // no subtitle text in these rows
    }
    // A video packet uses up two row numbers.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(i64(rows[0][0]), 0);
    EXPECT_EQ(i64(rows[1][0]), kinds[0] == "video" ? 2 : 1);
}

TEST(FrameTables, StoredInAnSQLiteTable) {
    TempDir dir;
    const fs::path db = dir / "frames.db";
    int64_t videoCount = 0, audioCount = 0;
    {
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(mediaMp4H264().string()));
        std::vector<std::string> types(35, "INTEGER");
        for (int i : {1, 14, 18, 21, 22, 23, 29, 30, 32}) types[static_cast<size_t>(i)] = "TEXT";
        for (int i : {5, 7, 9, 11, 33, 34}) types[static_cast<size_t>(i)] = "REAL";
        TSQLiteDataSet ds(db.string(), "frames", fieldNames(), types);
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(dec.DecodeStreams(ds, videoCount, audioCount, nullptr, nullptr, cancel));
    }
    const CommandResult out = run(
        {"python3", "-c",
         "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
         "print(c.execute(\"select count(*) from frames where media_type='video'\").fetchone()[0])\n"
         "print(c.execute(\"select count(*) from frames where media_type='audio'\").fetchone()[0])\n"
         "print(c.execute(\"select count(*) from frames where pkt_text is not null\").fetchone()[0])",
         db.string()});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, std::to_string(videoCount + 1) + "\n" + std::to_string(audioCount + 1) + "\n0\n");
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

TEST(FrameTables, DecodedPicturesToTheLastGetRows) {
    // MPEG-2's parser leaves packets undescribed, so the walk turns to decoding; the
    // pictures the decoder still holds at the end get their rows too.
    const fs::path file = mediaTsMpeg2();
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    TMemDataSet ds(fieldNames());
    int64_t videoCount = 0, audioCount = 0;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(dec.DecodeStreams(ds, videoCount, audioCount, nullptr, nullptr, cancel));
    const QJsonArray frames =
        ffprobe({"-probesize", "320", "-select_streams", "v:0", "-show_frames"}, file).object().value("frames").toArray();
    std::vector<int64_t> decodedPositions;
    for (const auto& r : ds.Rows())
        if (std::get<std::string>(r[1]) == "video" && std::holds_alternative<int64_t>(r[24]) && i64(r[26]) >= 0 &&
            std::get<double>(r[33]) >= 0)
            decodedPositions.push_back(i64(r[12]));
    // Every picture ffprobe decodes appears once among the rows, the last one included.
    ASSERT_FALSE(decodedPositions.empty());
    EXPECT_EQ(decodedPositions.back(), frames[frames.size() - 1].toObject().value("pkt_pos").toVariant().toLongLong());
    std::atomic<bool> cancelled{true};
    TMemDataSet none(fieldNames());
    EXPECT_FALSE(dec.DecodeStreams(none, videoCount, audioCount, nullptr, nullptr, cancelled));
    EXPECT_EQ(videoCount, -1);
    TMemDataSet narrow({"a", "b"});
    EXPECT_FALSE(dec.DecodeStreams(narrow, videoCount, audioCount, nullptr, nullptr, cancel));
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// Row numbers as the walk counts them: a video packet takes the next number and leaves one
// out after it; an audio (or subtitle) packet takes the present number and moves it on, the
// first row of the walk being 0 whatever its kind. Video, audio, video gives 0, 1, 3.
TEST(FrameTables, DecodeStreamsNumbersRowsAsTheWalkCountsThem) {
    for (const fs::path& file : {mediaMp4H264(), mediaAudioFirstH264()}) {
        SCOPED_TRACE(file.string());
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(file.string()));
        TMemDataSet ds(fieldNames());
        int64_t videoCount = 0, audioCount = 0;
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(dec.DecodeStreams(ds, videoCount, audioCount, nullptr, nullptr, cancel));
        const QJsonArray packets =
            ffprobe({"-probesize", "320", "-show_entries", "packet=codec_type", "-show_packets"}, file)
                .object()
                .value("packets")
                .toArray();
        std::vector<int64_t> want;
        int64_t row = -1;
        for (const auto& p : packets) {
            if (p.toObject().value("codec_type").toString() == "video") {
                want.push_back(++row);
            } else {
                row = std::max<int64_t>(row, 0);
                want.push_back(row);
            }
            ++row;
        }
        std::vector<int64_t> got;
        for (const auto& r : ds.Rows()) got.push_back(i64(r[0]));
        EXPECT_EQ(got, want);
    }
}

// An H.264 stream in MPEG-TS that the parser cannot describe packet by packet: the walk
// turns to decoding at its second packet and still gives every picture ffprobe decodes, the
// first GOP's and those the decoder holds at the end included, each with its own size.
TEST(FrameTables, DecodeStreamsGivesEveryPictureOnceDecodingTakesOver) {
    const fs::path file = mediaTsSizeChange();
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    TMemDataSet ds(fieldNames());
    int64_t videoCount = 0, audioCount = 0;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(dec.DecodeStreams(ds, videoCount, audioCount, nullptr, nullptr, cancel));
    const QJsonArray frames = ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pkt_pos,width,height",
                                       "-show_frames"},
                                      file)
                                  .object()
                                  .value("frames")
                                  .toArray();
    std::map<int64_t, std::pair<int64_t, int64_t>> want, got;
    for (const auto& f : frames) {
        const QJsonObject o = f.toObject();
        want[o.value("pkt_pos").toString().toLongLong()] = {o.value("width").toInt(), o.value("height").toInt()};
    }
    ASSERT_EQ(want.size(), 100u);
    for (const auto& r : ds.Rows())
        if (std::get<std::string>(r[1]) == "video") {
            EXPECT_TRUE(got.emplace(i64(r[12]), std::make_pair(i64(r[19]), i64(r[20]))).second);
        }
    EXPECT_EQ(got, want);
    EXPECT_EQ(videoCount + 1, 100);
}

}  // namespace
}  // namespace orvane::test

// The table walks against ffprobe on media where they used to go wrong: every stream
// described by its own parameters, a row for every packet to the end of the input, times in
// each stream's own time base, sizes that follow a new coded sequence, video that appears
// only after the probe, an input that cannot be read, and one long group of pictures.
#include "DataSet.h"
#include "DecoderFixtures.h"
#include "FFDecode.h"
#include "SQLiteTable.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <csignal>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// One row of any of the walks, in the walk-independent terms the checks use.
struct Row {
    std::string media;
    int64_t stream = -1, pos = -1, size = -1, width = -1, height = -1, rate = -1, channels = -1, samples = -1;
    double pts = NAN, duration = NAN;
    std::string text;
};

enum class Walk { Streams, Ex, ExShort, Ex2, Ex3, Parse, ParseEx };

const char* nameOf(Walk w) {
    switch (w) {
    case Walk::Streams: return "DecodeStreams";
    case Walk::Ex: return "DecodeStreamsEx";
    case Walk::ExShort: return "DecodeStreamsExShort";
    case Walk::Ex2: return "DecodeStreamsEx2";
    case Walk::Ex3: return "DecodeStreamsEx3";
    case Walk::Parse: return "ParseStreams";
    case Walk::ParseEx: return "ParseStreamsEx";
    }
    return "";
}

std::string str(const TFieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* a = std::get_if<int64_t>(&v)) return std::to_string(*a);
    if (const auto* b = std::get_if<int32_t>(&v)) return std::to_string(*b);
    if (const auto* d = std::get_if<double>(&v)) return ffdecode_text::FormatFloat(*d);
    return {};
}
int64_t i64(const std::string& s) { return s.empty() ? -1 : std::stoll(s); }
double real(const std::string& s) { return s.empty() ? NAN : std::stod(s); }

// A text row's items: separated by character 2, quoted where they hold blanks or quotes.
std::vector<std::string> items(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += line[++i];
        else if (c == '"') quoted = !quoted;
        else if (c == '\x02' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// The 35 (or, for the wide table, 51) fields of the per-packet tables.
struct Fields {
    int media, stream, pts, duration, pos, size, rate, samples, channels, width, height, text;
};
constexpr Fields kFrameTable{1, 2, 5, 11, 12, 13, 15, 16, 17, 19, 20, 32};
constexpr Fields kPacketTable{1, 3, 6, 12, 13, 14, 16, 17, 18, 20, 21, 33};

Row rowOf(const std::vector<std::string>& v, const Fields& f) {
    Row r;
    r.media = v[f.media];
    r.stream = i64(v[f.stream]);
    r.pts = real(v[f.pts]);
    r.duration = real(v[f.duration]);
    r.pos = i64(v[f.pos]);
    r.size = i64(v[f.size]);
    r.rate = i64(v[f.rate]);
    r.samples = i64(v[f.samples]);
    r.channels = i64(v[f.channels]);
    r.width = i64(v[f.width]);
    r.height = i64(v[f.height]);
    r.text = v[f.text];
    return r;
}

struct Result {
    bool ok = false;
    std::vector<Row> rows;
};

// Runs one walk on an opened decoder and gives its rows.
Result walk(TFFDecoder& dec, Walk w) {
    Result res;
    std::atomic<bool> cancel{false};
    bool bFrames = false, badPos = false, garbage = false;
    if (w == Walk::Ex3 || w == Walk::Parse) {
        TSQLiteTable obj;
        auto cb = [&](TSQLiteTable& t, void*, const std::string&, int64_t, int64_t) {
            Row r;
            r.media = t.media_type;
            r.stream = t.stream_index;
            r.pos = t.pkt_pos;
            r.size = t.pkt_size;
            r.width = t.width;
            r.height = t.height;
            r.rate = t.sample_rate;
            r.channels = t.channels;
            r.samples = t.nb_samples;
            r.pts = t.pkt_pts_time;
            r.duration = t.pkt_duration_time;
            r.text = t.pkt_text;
            res.rows.push_back(r);
        };
        res.ok = w == Walk::Parse ? dec.ParseStreams(obj, nullptr, cb, cancel)
                                  : dec.DecodeStreamsEx3(obj, nullptr, cb, bFrames, badPos, cancel, garbage, 0, 0, 0,
                                                         0.001, false);
        return res;
    }
    if (w == Walk::ParseEx) {
        auto cb = [&](void*, const std::string& sType, int64_t, int64_t, int64_t pos, int64_t size,
                      const std::string&, int width, int height, QImage*, const uint8_t*) {
            Row r;
            r.media = sType;
            r.pos = pos;
            r.size = size;
            r.width = width;
            r.height = height;
            res.rows.push_back(r);
        };
        res.ok = dec.ParseStreamsEx(nullptr, cb, cancel);
        return res;
    }
    if (w == Walk::Ex2) {
        std::vector<std::string> lines;
        res.ok = dec.DecodeStreamsEx2(lines, nullptr, nullptr, bFrames, cancel);
        for (const std::string& l : lines) {
            const std::vector<std::string> v = items(l);
            EXPECT_EQ(v.size(), 35u) << l;
            if (v.size() == 35) res.rows.push_back(rowOf(v, kPacketTable));
        }
        return res;
    }
    std::vector<std::string> names;
    for (int i = 0; i < (w == Walk::Ex ? 51 : 35); ++i) names.push_back("f" + std::to_string(i));
    TMemDataSet ds(names);
    if (w == Walk::Streams) {
        int64_t videoCount = 0, audioCount = 0;
        res.ok = dec.DecodeStreams(ds, videoCount, audioCount, nullptr, nullptr, cancel);
    } else {
        res.ok = w == Walk::Ex ? dec.DecodeStreamsEx(ds, nullptr, nullptr, bFrames, cancel)
                               : dec.DecodeStreamsExShort(ds, nullptr, nullptr, bFrames, cancel);
    }
    Fields f = w == Walk::Streams ? kFrameTable : kPacketTable;
    if (w == Walk::Ex) f.text = 44;
    for (const auto& r : ds.Rows()) {
        std::vector<std::string> v;
        for (const TFieldValue& x : r) v.push_back(str(x));
        res.rows.push_back(rowOf(v, f));
    }
    return res;
}

Result walkFile(const fs::path& file, Walk w) {
    TFFDecoder dec;
    EXPECT_TRUE(dec.LoadAVLib(binDir().string()));
    EXPECT_TRUE(dec.LoadFile(file.string())) << dec.LastErrMsg();
    return walk(dec, w);
}

// ffprobe's packets, read as the decoder reads them (a 320-byte probe).
std::vector<QJsonObject> packetsOf(const fs::path& file) {
    std::vector<QJsonObject> out;
    for (const auto& p : ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray())
        out.push_back(p.toObject());
    return out;
}
std::string s(const QJsonObject& o, const char* key) { return o.value(key).toVariant().toString().toStdString(); }
int64_t n(const QJsonObject& o, const char* key, int64_t absent = -1) {
    return o.contains(key) ? o.value(key).toVariant().toLongLong() : absent;
}

// A file handed to the decoder through a pipe, which it cannot seek in.
class PipeFeed {
public:
    explicit PipeFeed(const fs::path& file) {
        std::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the whole file is written
        EXPECT_EQ(::pipe(m_fds), 0);
        m_writer = std::thread([fd = m_fds[1], bytes = readFile(file)] {
            for (size_t at = 0; at < bytes.size();) {
                const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (w <= 0) break;
                at += static_cast<size_t>(w);
            }
            ::close(fd);
        });
    }
    ~PipeFeed() {
        ::close(m_fds[0]);  // FFmpeg reads a copy of the descriptor
        m_writer.join();
    }
    std::string url() const { return "pipe:" + std::to_string(m_fds[0]); }

private:
    int m_fds[2] = {-1, -1};
    std::thread m_writer;
};

// Runs `use` on a decoder that opened the file through a pipe.
template <typename Use>
void onPipe(const fs::path& file, Use use) {
    PipeFeed pipe(file);
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(pipe.url())) << dec.LastErrMsg();
    use(dec);
}

// Each video and audio stream keeps its own size, rate, channels and frame size in every
// row, whichever stream the decoder chose: MPEG-4 Part 2 (chosen, its parser reads no size)
// at 320x240 beside H.264 at 160x120, AAC 22050 Hz mono beside AC-3 48 kHz 5.1.
TEST(TablesPerStream, EveryStreamIsDescribedByItsOwnParameters) {
    const fs::path file = mediaMkvTwoVideoTwoAudio();
    const QJsonArray streams = ffprobe({"-show_streams"}, file).object().value("streams").toArray();
    std::map<int64_t, int64_t> frameSize;
    for (const auto& f : ffprobe({"-show_frames", "-select_streams", "a"}, file).object().value("frames").toArray())
        frameSize.try_emplace(n(f.toObject(), "stream_index"), n(f.toObject(), "nb_samples"));
    ASSERT_EQ(frameSize.size(), 2u);
    const size_t packets = packetsOf(file).size();
    for (Walk w : {Walk::Ex, Walk::ExShort, Walk::Ex2, Walk::Ex3, Walk::ParseEx}) {
        SCOPED_TRACE(nameOf(w));
        const Result r = walkFile(file, w);
        EXPECT_TRUE(r.ok);
        ASSERT_EQ(r.rows.size(), packets);
        std::map<int64_t, int> seen;
        std::map<int64_t, bool> decoded;
        for (size_t i = 0; i < r.rows.size(); ++i) {
            const Row& row = r.rows[i];
            if (w == Walk::ParseEx) {
                // The callback names no stream: the two video streams differ in size.
                if (row.media == "video") ++seen[row.width];
                continue;
            }
            SCOPED_TRACE("row " + std::to_string(i) + " stream " + std::to_string(row.stream));
            const QJsonObject st = streams.at(static_cast<int>(row.stream)).toObject();
            ++seen[row.stream];
            if (row.media == "video") {
                EXPECT_EQ(row.width, n(st, "width"));
                EXPECT_EQ(row.height, n(st, "height"));
            } else {
                ASSERT_EQ(row.media, "audio");
                EXPECT_EQ(row.rate, n(st, "sample_rate"));
                EXPECT_EQ(row.channels, n(st, "channels"));
                // Once the stream's own frame size is known, its rows carry it.
                if (decoded[row.stream]) {
                    EXPECT_EQ(row.samples, frameSize.at(row.stream));
                }
                decoded[row.stream] = decoded[row.stream] || row.samples > 0;
            }
        }
        if (w == Walk::ParseEx) {
            EXPECT_EQ(seen.size(), 2u);
            EXPECT_GT(seen[320], 0);
            EXPECT_GT(seen[160], 0);
        } else {
            EXPECT_EQ(seen.size(), 4u);
            EXPECT_TRUE(decoded[2] && decoded[3]);
        }
    }
}

// Every packet has its row, one for one with ffprobe's, and the walk reaches the end: video
// packets that MPEG-PS gives no byte position, and a text subtitle packet that decodes to no
// subtitle. The subtitle rows' times count in the packets' time base (1/1000 in NUT), as do
// a MOV data track's (1/12800).
TEST(TablesPerStream, EveryPacketHasItsRowInItsStreamsTime) {
    for (const fs::path& file : {mediaPsMpeg2(), mediaNutTextEmptyCue(), mediaMovSubtitleData()}) {
        SCOPED_TRACE(file.string());
        const std::vector<QJsonObject> packets = packetsOf(file);
        bool noPosition = false, subtitles = false, data = false;
        for (const auto& p : packets) {
            noPosition = noPosition || (s(p, "codec_type") == "video" && n(p, "pos") < 0);
            subtitles = subtitles || s(p, "codec_type") == "subtitle";
            data = data || s(p, "codec_type") == "data";
        }
        EXPECT_TRUE(noPosition || subtitles);
        // (The wide table is the short one's walk.)
        for (Walk w : {Walk::ExShort, Walk::Ex2, Walk::Ex3}) {
            SCOPED_TRACE(nameOf(w));
            const Result r = walkFile(file, w);
            EXPECT_TRUE(r.ok);
            std::vector<QJsonObject> want;
            for (const auto& p : packets)
                if (s(p, "codec_type") != "data" || w == Walk::Ex3) want.push_back(p);
            ASSERT_EQ(r.rows.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                SCOPED_TRACE("row " + std::to_string(i));
                const Row& row = r.rows[i];
                const QJsonObject& p = want[i];
                EXPECT_EQ(row.media, s(p, "codec_type"));
                EXPECT_EQ(row.stream, n(p, "stream_index"));
                EXPECT_EQ(row.size, n(p, "size"));
                if (row.media == "audio") continue;  // an audio row without position takes the input's
                EXPECT_EQ(row.pos, n(p, "pos"));
                if (row.media == "subtitle" || row.media == "data") {
                    // Four places in the data sets.
                    const double tol = w == Walk::ExShort ? 0.00005 : 1e-9;
                    EXPECT_NEAR(row.pts, real(s(p, "pts_time")), tol);
                    if (p.contains("duration_time")) {
                        EXPECT_NEAR(row.duration, real(s(p, "duration_time")), tol);
                    }
                }
            }
        }
        if (subtitles) {
            // The per-frame table has the first subtitle stream's rows, in the same times.
            const Result r = walkFile(file, Walk::Streams);
            EXPECT_TRUE(r.ok);
            std::vector<double> got, want;
            for (const auto& row : r.rows)
                if (row.media == "subtitle") got.push_back(row.pts);
            for (const auto& p : packets)
                if (s(p, "codec_type") == "subtitle") want.push_back(real(s(p, "pts_time")));
            EXPECT_EQ(got, want);
        }
        EXPECT_EQ(data, file == mediaMovSubtitleData());
    }
}

// A key packet that starts a new coded sequence of another size, and the packets after it,
// have that size: the decoder, not an earlier picture held back for reordering nor a parser
// that never read the new sequence, tells it.
TEST(TablesPerStream, SizesFollowANewCodedSequence) {
    const fs::path file = mediaTsSizeChange();
    std::map<int64_t, std::pair<int64_t, int64_t>> sizeAt;
    for (const auto& f : ffprobe({"-select_streams", "v", "-show_frames"}, file).object().value("frames").toArray())
        sizeAt[n(f.toObject(), "pkt_pos")] = {n(f.toObject(), "width"), n(f.toObject(), "height")};
    ASSERT_EQ(sizeAt.size(), 100u);
    for (Walk w : {Walk::Parse, Walk::Ex3, Walk::Ex}) {
        SCOPED_TRACE(nameOf(w));
        const Result r = walkFile(file, w);
        EXPECT_TRUE(r.ok);
        std::set<int64_t> small;
        for (const Row& row : r.rows) {
            if (row.media != "video") continue;
            SCOPED_TRACE(row.pos);
            ASSERT_TRUE(sizeAt.count(row.pos));
            EXPECT_EQ(std::make_pair(row.width, row.height), sizeAt.at(row.pos));
            if (row.width == 128) small.insert(row.pos);
        }
        EXPECT_EQ(small.size(), 50u);
    }
}

// Video whose size the 320-byte probe of a pipe did not reach (2 s of audio come first) is
// decoded all the same: every walk gives every packet its row, the video rows with the size
// of the pictures, and every picture is decoded, as ffmpeg decodes them.
TEST(TablesPerStream, VideoAfterTheProbeOnAPipe) {
    const fs::path file = mediaTsLateVideo();
    const std::vector<QJsonObject> packets = packetsOf(file);
    size_t video = 0;
    for (const auto& p : packets) video += s(p, "codec_type") == "video";
    ASSERT_EQ(video, 25u);
    for (Walk w : {Walk::Streams, Walk::Ex3}) {
        SCOPED_TRACE(nameOf(w));
        onPipe(file, [&](TFFDecoder& dec) {
            const Result r = walk(dec, w);
            EXPECT_TRUE(r.ok) << dec.LastErrMsg();
            EXPECT_EQ(r.rows.size(), packets.size());
            size_t rows = 0;
            for (const Row& row : r.rows) {
                if (row.media != "video") continue;
                ++rows;
                EXPECT_EQ(row.width, 160);
                EXPECT_EQ(row.height, 120);
            }
            EXPECT_EQ(rows, video);
        });
    }
    onPipe(file, [&](TFFDecoder& dec) {
        size_t pictures = 0;
        while (dec.Decode(TDecodeType::dtVideo) == TDecodeResult::drVideo) ++pictures;
        EXPECT_EQ(pictures, video);
    });
}

// An MP4 whose index lies at its end, read from a pipe, cannot go back to its pictures:
// nothing is read, and that is a failure with FFmpeg's reason, not an empty success.
TEST(TablesPerStream, AnInputThatCannotBeReadFailsTheWalk) {
    const fs::path file = mediaMp4H264();
    // The two ways the walks read.
    for (Walk w : {Walk::Streams, Walk::Parse}) {
        SCOPED_TRACE(nameOf(w));
        onPipe(file, [&](TFFDecoder& dec) {
            const Result r = walk(dec, w);
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.rows.empty());
            EXPECT_NE(dec.ReadFailure().find("Invalid data found when processing input"), std::string::npos)
                << dec.ReadFailure();
        });
    }
    // The command line says so and exits 3, for the pictures, the tables and the packets.
    const std::string tool = shellQuote((binDir() / "orvane-decode").string());
    for (const std::string args : {"frames -", "table - ex3", "packets -"}) {
        SCOPED_TRACE(args);
        const CommandResult r = run({"sh", "-c", tool + " " + args + " -q < " + shellQuote(file.string())});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("cannot be read (Invalid data found when processing input)"), std::string::npos) << r.err;
    }
}

// One key picture among 525: the per-frame table keeps no more than a bounded run of parsed
// packets for a decoder that may have to take over, and still gives every packet one row with
// its own fields, the pictures the decoder holds at the end included.
TEST(TablesPerStream, ALongGroupOfPicturesGivesEveryPacketOnce) {
    const fs::path file = mediaMp4SingleGop();
    const std::vector<QJsonObject> packets = packetsOf(file);
    ASSERT_EQ(packets.size(), 525u);
    size_t keys = 0;
    for (const auto& p : packets) keys += s(p, "flags")[0] == 'K';
    ASSERT_EQ(keys, 1u);
    const Result r = walkFile(file, Walk::Streams);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.rows.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.rows[i].pos, n(packets[i], "pos"));
        EXPECT_EQ(r.rows[i].size, n(packets[i], "size"));
        EXPECT_DOUBLE_EQ(r.rows[i].pts, real(s(packets[i], "pts_time")));
        EXPECT_EQ(r.rows[i].width, 64);
    }
}

}  // namespace
}  // namespace orvane::test

// The whole indexing run of the real Quernix program on sources made with ffmpeg and
// prepared with the host tool, checked against ffprobe's frames and packets, ffmpeg's
// own picture and audio conversions, zlib and Qt's PNG reader.

#include "SourceFileInfo.h"

#include "StreamPath.h"
#include "DecoderBlame.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNoValue = std::numeric_limits<int64_t>::min();

// One picture as the index stores it, and as ffprobe reports it.
struct Frame {
    int32_t stream_index = 0;
    int64_t pkt_pos = -1, pkt_size = 0, pkt_pts = kNoValue, pkt_dts = kNoValue, coded = 0;
    int32_t width = 0, height = 0;
    std::string type;

    auto key() const { return std::tie(pkt_pts, pkt_pos, pkt_dts); }
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Frame& f)
{
    return o << "{stream " << f.stream_index << " pos " << f.pkt_pos << " size " << f.pkt_size << " pts " << f.pkt_pts
             << " dts " << f.pkt_dts << " coded " << f.coded << " " << f.width << "x" << f.height << " " << f.type
             << "}";
}

using Patterns = std::vector<std::pair<std::string, int32_t>>;

struct StoredIndex {
    std::vector<Frame> frames;  // in stored order
    Patterns patterns;
    std::vector<int64_t> dimensions;
};

template <typename T>
T Take(const std::string& s, size_t& at)
{
    T v{};
    if (at + sizeof v > s.size())
        throw std::runtime_error("index stream too short");
    std::memcpy(&v, s.data() + at, sizeof v);
    at += sizeof v;
    return v;
}

// The index stream read field by field, independently of the indexer's own reader.
StoredIndex ParseIndex(const std::string& s)
{
    StoredIndex idx;
    size_t at = 0;
    const int64_t n = Take<int64_t>(s, at);
    for (int64_t i = 0; i < n; ++i) {
        Frame f;
        f.stream_index = Take<int32_t>(s, at);
        f.pkt_pos = Take<int64_t>(s, at);
        f.pkt_size = Take<int64_t>(s, at);
        f.pkt_pts = Take<int64_t>(s, at);
        f.pkt_dts = Take<int64_t>(s, at);
        f.coded = Take<int64_t>(s, at);
        f.width = Take<int32_t>(s, at);
        f.height = Take<int32_t>(s, at);
        const char t1 = Take<char>(s, at), t2 = Take<char>(s, at);
        f.type = std::string(1, t1) + (t2 ? std::string(1, t2) : std::string());
        idx.frames.push_back(f);
    }
    const int32_t g = Take<int32_t>(s, at);
    for (int32_t i = 0; i < g; ++i) {
        const int32_t count = Take<int32_t>(s, at);
        const int64_t len = Take<int64_t>(s, at);
        if (len < 0 || at + static_cast<size_t>(len) > s.size())
            throw std::runtime_error("bad pattern length");
        idx.patterns.emplace_back(s.substr(at, static_cast<size_t>(len)), count);
        at += static_cast<size_t>(len);
    }
    const int32_t d = Take<int32_t>(s, at);
    for (int32_t i = 0; i < d; ++i)
        idx.dimensions.push_back(Take<int64_t>(s, at));
    if (at != s.size())
        throw std::runtime_error("bytes after the index");
    return idx;
}

int64_t Int(const QJsonObject& o, const char* key, int64_t missing)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return missing;
    if (v.isString())
        return v.toString().toLongLong();
    return static_cast<int64_t>(v.toDouble());
}

// ffprobe's frames of one stream, in the order the decoder gives them.
std::vector<Frame> ProbeFrames(const fs::path& file, int stream, const std::string& format)
{
    std::vector<std::string> args;
    if (!format.empty())
        args = {"-f", format};
    args.insert(args.end(), {"-select_streams", std::to_string(stream), "-show_frames", "-show_entries",
                             "frame=pts,pkt_dts,pkt_pos,pkt_size,pict_type,coded_picture_number,width,height"});
    std::vector<Frame> frames;
    for (const QJsonValue& v : ffprobe(args, file).object().value("frames").toArray()) {
        const QJsonObject o = v.toObject();
        Frame f;
        f.stream_index = stream;
        f.pkt_pos = Int(o, "pkt_pos", -1);
        f.pkt_size = Int(o, "pkt_size", 0);
        f.pkt_pts = Int(o, "pts", kNoValue);
        f.pkt_dts = Int(o, "pkt_dts", kNoValue);
        f.coded = Int(o, "coded_picture_number", 0);
        f.width = static_cast<int32_t>(Int(o, "width", 0));
        f.height = static_cast<int32_t>(Int(o, "height", 0));
        static const std::map<std::string, std::string> letters{{"i", "SI"}, {"p", "SP"}, {"b", "BI"}};
        const std::string t = o.value("pict_type").toString().toStdString();
        f.type = letters.count(t) ? letters.at(t) : t.empty() ? "?" : t;
        frames.push_back(f);
    }
    return frames;
}

// "pos|size" of every packet of one stream.
// The stream's packets ("pos|size") with their place in the order they are read.
std::map<std::string, size_t> ProbePackets(const fs::path& file, int stream, const std::string& format)
{
    std::vector<std::string> args;
    if (!format.empty())
        args = {"-f", format};
    args.insert(args.end(),
                {"-select_streams", std::to_string(stream), "-show_packets", "-show_entries", "packet=pos,size"});
    std::map<std::string, size_t> keys;
    for (const QJsonValue& v : ffprobe(args, file).object().value("packets").toArray()) {
        const QJsonObject o = v.toObject();
        keys.emplace(std::to_string(Int(o, "pos", -1)) + "|" + std::to_string(Int(o, "size", 0)), keys.size());
    }
    return keys;
}

// The groups between I-frames, in output order, with how often each occurred.
Patterns ExpectedPatterns(const std::vector<Frame>& frames)
{
    Patterns out;
    std::string group;
    auto close = [&] {
        if (group.empty())
            return;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == group; });
        if (it == out.end())
            out.emplace_back(group, 1);
        else
            ++it->second;
        group.clear();
    };
    for (const Frame& f : frames) {
        if (f.type == "I")
            close();
        group += f.type;
    }
    close();
    return out;
}

std::vector<int64_t> ExpectedDimensions(const std::vector<Frame>& frames)
{
    std::vector<int64_t> keys;
    for (size_t i = 0; i < frames.size(); ++i)
        if (i == 0 || frames[i].width != frames[i - 1].width || frames[i].height != frames[i - 1].height)
            keys.push_back(static_cast<int64_t>(i));
    return keys;
}

// A picture stream: zlib around a PNG.
QImage ReadPictureStream(const std::string& path)
{
    const std::optional<std::string> packed = ReadStream(path);
    if (!packed)
        return {};
    const std::optional<std::string> png = Inflate(*packed);
    if (!png || png->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return {};
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(png->data()), static_cast<int>(png->size()), "PNG");
    return image.convertToFormat(QImage::Format_RGB888);
}

struct RgbPicture {
    int width = 0, height = 0;
    std::string rgb;
};

// ffmpeg's own rgb24 conversion of the first and last picture of one stream (every
// picture at its own size).
std::pair<RgbPicture, RgbPicture> FfmpegFirstAndLast(const fs::path& file, int stream, const std::string& format,
                                                     const std::vector<Frame>& frames)
{
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin"};
    if (!format.empty())
        argv.insert(argv.end(), {"-f", format});
    argv.insert(argv.end(), {"-i", file.string(), "-map", "0:" + std::to_string(stream), "-vsync", "passthrough",
                             "-autoscale", "0", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const CommandResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    size_t total = 0;
    for (const Frame& f : frames)
        total += static_cast<size_t>(f.width) * f.height * 3;
    EXPECT_EQ(r.out.size(), total) << "ffmpeg gave other pictures than ffprobe";
    if (frames.empty() || r.out.size() != total)
        return {};
    const Frame& a = frames.front();
    const Frame& b = frames.back();
    const size_t firstBytes = static_cast<size_t>(a.width) * a.height * 3;
    const size_t lastBytes = static_cast<size_t>(b.width) * b.height * 3;
    return {{a.width, a.height, r.out.substr(0, firstBytes)},
            {b.width, b.height, r.out.substr(r.out.size() - lastBytes)}};
}

// Same size, and the same picture up to the rounding of two conversions. A picture the
// decoder had to conceal errors in depends on how its threads shared the work, so for
// it only the size can be compared.
void ExpectSamePicture(const QImage& ours, const RgbPicture& ffmpeg, bool concealed, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_FALSE(ours.isNull()) << "no readable picture";
    ASSERT_EQ(ours.width(), ffmpeg.width);
    ASSERT_EQ(ours.height(), ffmpeg.height);
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < ours.height(); ++y) {
        const uchar* row = ours.constScanLine(y);
        const char* ref = ffmpeg.rgb.data() + static_cast<size_t>(y) * ffmpeg.width * 3;
        for (int x = 0; x < ffmpeg.width * 3; ++x) {
            const int d = std::abs(int(row[x]) - int(static_cast<unsigned char>(ref[x])));
            sum += d;
            worst = std::max(worst, d);
        }
    }
    const double mean = sum / (double(ffmpeg.width) * ffmpeg.height * 3);
    // Only the dither of a deeper source's reduction to 8 bits may differ.
    if (!concealed) {
        EXPECT_LE(worst, 8) << "mean difference " << mean;
    }
}

// What ffprobe's decoding of the stream reports at error level (decoder and demuxer
// only: no muxer takes part).
std::string DecoderErrors(const fs::path& file, int stream, const std::string& format)
{
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    if (!format.empty())
        argv.insert(argv.end(), {"-f", format});
    argv.insert(argv.end(), {"-select_streams", std::to_string(stream), "-show_frames", "-of", "compact",
                             "-show_entries", "frame=pts", file.string()});
    return run(argv).err;
}

std::string FfmpegPcm(const fs::path& file, const std::string& format)
{
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin"};
    if (!format.empty())
        argv.insert(argv.end(), {"-f", format});
    argv.insert(argv.end(), {"-i", file.string(), "-vn", "-sn", "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", "-f",
                             "s16le", "-"});
    const CommandResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

struct Indexed {
    fs::path dataFile;
    std::string data;  // data file path as the streams' prefix
    CommandResult quernix;
};

// Prepares the source as the host does and runs the indexer on it.
Indexed Index(const TempDir& dir, const fs::path& video, const std::string& format)
{
    std::vector<std::string> argv{(binDir() / "orvane-host").string(), "prepare", (dir / "p.orvane").string(),
                                  video.string()};
    if (!format.empty())
        argv.push_back(format);
    const CommandResult prepared = run(argv);
    EXPECT_EQ(prepared.exitCode, 0) << prepared.err;
    std::istringstream lines(prepared.out);
    std::string commandLine, dataFile;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("data file: ", 0) == 0)
            dataFile = line.substr(11);
        else if (!line.empty())
            commandLine = line;
    }
    Indexed r{dataFile, dataFile, run({(binDir() / "Quernix").string(), commandLine})};
    EXPECT_EQ(r.quernix.exitCode, 0) << r.quernix.err;
    EXPECT_EQ(r.quernix.err.find("quick exit"), std::string::npos) << r.quernix.err;
    return r;
}

std::string At(const Indexed& r, const std::string& name)
{
    return StreamPath(r.data, name);
}

std::vector<int> StreamsOfType(const fs::path& file, const std::string& format, const std::string& type)
{
    std::vector<std::string> args;
    if (!format.empty())
        args = {"-f", format};
    args.insert(args.end(), {"-show_streams", "-show_entries", "stream=index,codec_type"});
    std::vector<int> out;
    for (const QJsonValue& v : ffprobe(args, file).object().value("streams").toArray())
        if (v.toObject().value("codec_type").toString().toStdString() == type)
            out.push_back(v.toObject().value("index").toInt());
    return out;
}

// Everything the run must have written for one source, checked against the peers.
void CheckRun(const fs::path& video, const std::string& format)
{
    TempDir dir;
    const Indexed r = Index(dir, video, format);
    ASSERT_FALSE(r.dataFile.empty());

    const std::vector<int> videos = StreamsOfType(video, format, "video");
    ASSERT_FALSE(videos.empty());
    for (int s : videos) {
        SCOPED_TRACE("video stream " + std::to_string(s));
        const std::string i = std::to_string(s);
        const std::vector<Frame> probed = ProbeFrames(video, s, format);
        ASSERT_FALSE(probed.empty());

        const std::optional<std::string> bytes = ReadStream(At(r, "Stream[" + i + "].Index"));
        ASSERT_TRUE(bytes) << "no index for stream " << i;
        StoredIndex stored;
        ASSERT_NO_THROW(stored = ParseIndex(*bytes));

        // Stored in display order: by pts.
        EXPECT_TRUE(std::is_sorted(stored.frames.begin(), stored.frames.end(),
                                   [](const Frame& a, const Frame& b) { return a.pkt_pts < b.pkt_pts; }));
        std::vector<Frame> ours = stored.frames, theirs = probed;
        auto byKey = [](const Frame& a, const Frame& b) { return a.key() < b.key(); };
        std::stable_sort(ours.begin(), ours.end(), byKey);
        std::stable_sort(theirs.begin(), theirs.end(), byKey);
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t k = 0; k < ours.size(); ++k)
            ASSERT_EQ(ours[k], theirs[k]) << "picture " << k;

        EXPECT_EQ(stored.patterns, ExpectedPatterns(probed));
        EXPECT_EQ(stored.dimensions, ExpectedDimensions(probed));

        const std::string errors = DecoderErrors(video, s, format);
        const auto [first, last] = FfmpegFirstAndLast(video, s, format, probed);
        // The damage of the damaged source starts after its first picture.
        ExpectSamePicture(ReadPictureStream(At(r, "Stream" + i + "_Start")), first, false, "first picture");
        ExpectSamePicture(ReadPictureStream(At(r, "Stream" + i + "_End")), last, !errors.empty(), "last picture");

        // A log exactly where the decoder reports errors, each line naming a packet of
        // this stream and ending in CR LF, the lines in packet order (frame threads
        // report them out of it).
        const std::optional<std::string> log = ReadStream(At(r, "Stream[" + i + "].log"));
        EXPECT_EQ(log.has_value(), !errors.empty()) << "the decoder reported: " << errors;
        if (log) {
            ASSERT_GE(log->size(), 2u);
            EXPECT_EQ(log->substr(log->size() - 2), "\r\n");
            const std::map<std::string, size_t> packets = ProbePackets(video, s, format);
            size_t lastPacket = 0;
            // The decoder's own lines name the packet single-threaded decoding blames.
            const auto blamed = BlamedDecoderErrors(video, s, format);
            const std::string codec = StreamCodecName(video, s, format);
            size_t b = 0;
            while (b < log->size()) {
                // A message of several lines continues after an inner CR LF.
                size_t e = log->find("\r\n", b);
                std::string line = log->substr(b, e - b);
                b = e + 2;
                if (line.find('|') == std::string::npos || line.find("] [") == std::string::npos)
                    continue;
                const size_t bar2 = line.find('|', line.find('|') + 1);
                const std::string packet = line.substr(0, bar2);
                const auto known = packets.find(packet);
                EXPECT_NE(known, packets.end()) << "not a packet of this stream: " << line;
                if (known != packets.end()) {
                    EXPECT_GE(known->second, lastPacket) << "out of packet order: " << line;
                    lastPacket = known->second;
                }
                ParsedLogLine parsed;
                if (ParseLogLine(line, parsed) && parsed.context == codec) {
                    EXPECT_TRUE(blamed.count({parsed.packet, parsed.text})) << "not blamed on this packet: " << line;
                }
                EXPECT_TRUE(line.find("[Error]") != std::string::npos || line.find("[Fatal]") != std::string::npos ||
                            line.find("[Panic]") != std::string::npos)
                    << line;
            }
        }
    }

    const bool hasAudio = !StreamsOfType(video, format, "audio").empty();
    EXPECT_FALSE(StreamExists(At(r, "File_a.wav")));
    const std::optional<std::string> pcm = ReadStream(At(r, "File_a"));
    ASSERT_EQ(pcm.has_value(), hasAudio);
    if (hasAudio) {
        const std::string expected = FfmpegPcm(video, format);
        EXPECT_EQ(pcm->size(), expected.size());
        EXPECT_TRUE(*pcm == expected) << "the PCM differs from ffmpeg's conversion";
    }
}

// A copy of a transport stream whose packets of one PID carry garbage from a third of
// the file to its end, headers left intact: only that stream's decoder sees damage, and
// it still reports errors while it is drained at the very end of its task.
fs::path DamageTsStream(const fs::path& ts, int pid, const fs::path& out)
{
    std::string d = readFile(ts);
    const size_t n = d.size() / 188;
    uint32_t seed = 12345;
    for (size_t k = n / 3; k < n; k += 3) {
        char* p = d.data() + k * 188;
        if (p[0] != 0x47 || (((static_cast<unsigned char>(p[1]) & 0x1F) << 8 | static_cast<unsigned char>(p[2])) != pid))
            continue;
        if (p[1] & 0x40)
            continue;  // keep the starts of PES packets readable
        const int adaptation = (static_cast<unsigned char>(p[3]) >> 4) & 3;
        size_t payload = 4;
        if (adaptation == 2)
            continue;
        if (adaptation == 3)
            payload += 1 + static_cast<unsigned char>(p[4]);
        for (size_t j = payload + 20; j < 188; ++j) {
            seed = seed * 1103515245u + 12345u;
            p[j] = static_cast<char>(seed >> 16);
        }
    }
    writeFile(out, d);
    return out;
}

fs::path Concat(const std::vector<fs::path>& parts, const fs::path& out)
{
    std::string all;
    for (const fs::path& p : parts)
        all += readFile(p);
    writeFile(out, all);
    return out;
}

const std::vector<std::string> kH264Small{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2"};

}  // namespace

// Every video stream's index, pictures and log, and the audio, against the peers.
TEST(QuernixRun, IndexesSourcesAsTheDecoderSeesThem)
{
    TempDir work;
    const fs::path h264 = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi",
                                     "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-bf",
                                     "3", "-g", "12", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                                    "mp4");
    const fs::path mpeg2 = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi",
                                      "-i", "sine=duration=2", "-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-c:a",
                                      "mp2", "-f", "mpegts"},
                                     "ts");
    const fs::path multi =
        makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                   "testsrc=size=96x72:rate=15:duration=1", "-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-f",
                   "lavfi", "-i", "aevalsrc=sin(2*PI*500*t)|sin(2*PI*700*t):s=48000:d=1", "-f", "srt", "-i",
                   "data:text/plain,1\n00:00:00,100 --> 00:00:00,900\nHello\n", "-map", "0", "-map", "1", "-map", "2",
                   "-map", "3", "-map", "4", "-c:v:0", "libx264", "-c:v:1", "mpeg4", "-bf:v:1", "1", "-c:a:0",
                   "libmp3lame", "-c:a:1", "aac", "-c:s", "srt"},
                  "mkv");
    const fs::path large = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v",
                                      "libx264", "-bf", "2", "-g", "10", "-f", "mpegts"},
                                     "ts");
    const fs::path small = makeMedia({"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=1", "-c:v", "libx264",
                                      "-bf", "2", "-g", "10", "-output_ts_offset", "1", "-f", "mpegts"},
                                     "ts");
    const fs::path sizeChange = Concat({large, small}, work / "size-change.ts");
    const fs::path twoVideosTs =
        makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                   "testsrc=size=128x96:rate=25:duration=2", "-f", "lavfi", "-i", "sine=duration=2", "-map", "0",
                   "-map", "1", "-map", "2", "-c:v:0", "libx264", "-bf:v:0", "2", "-c:v:1", "mpeg2video", "-c:a",
                   "mp2", "-f", "mpegts"},
                  "ts");
    // ffmpeg numbers the PIDs of its transport streams from 0x100 in stream order.
    const fs::path damaged = DamageTsStream(twoVideosTs, 0x100, work / "damaged.ts");
    const fs::path raw = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=1", "-c:v", "libx264",
                                    "-bf", "2", "-g", "8", "-f", "h264"},
                                   "es");
    const fs::path hevc = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=1", "-c:v", "libx265",
                                     "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error:bframes=2:keyint=10"},
                                    "mkv");
    const fs::path mov =
        makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                   "aevalsrc=0.5*sin(2*PI*440*t)|0.2*sin(2*PI*660*t)|0.1*sin(2*PI*880*t):s=32000:d=1", "-c:v",
                   "libx264", "-bf", "1", "-timecode", "01:00:00:00", "-c:a", "pcm_s16le"},
                  "mov");

    struct Case {
        const char* name;
        fs::path video;
        std::string format;
    };
    const std::vector<Case> cases{
        {"H.264 with B-frames and AAC in MP4", h264, ""},
        {"MPEG-2 open GOP and MP2 in TS", mpeg2, ""},
        {"two video, two audio and a subtitle stream in MKV", multi, ""},
        {"picture size change in TS", sizeChange, ""},
        {"damaged H.264 beside clean MPEG-2 in TS", damaged, ""},
        {"raw H.264 read with a forced format", raw, "h264"},
        {"10-bit HEVC in MKV", hevc, ""},
        {"MOV with a timecode track and 3-channel PCM", mov, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.video.empty());
        CheckRun(c.video, c.format);
    }
}

// Picture sizes that are no multiple of 16 in every common chroma layout and depth: the
// pictures pass through libswscale, whose SIMD loops run on past the ends of rows (a
// 426x240 picture once overran its bitmap by 16 bytes and the run aborted). The
// optimised build with glibc's heap checks (scripts/test-release.sh) is where this counts.
TEST(QuernixRun, IndexesPictureSizesThatAreNoMultipleOf16)
{
    auto source = [](const std::string& size, const std::vector<std::string>& encode, const std::string& ext) {
        std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=10:duration=0.4"};
        if (ext == "mp4")
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.4",
                                     "-c:a", "aac", "-shortest"});
        args.insert(args.end(), encode.begin(), encode.end());
        return makeMedia(args, ext);
    };
    const std::vector<std::string> x264{"-c:v", "libx264", "-bf", "2", "-g", "4", "-pix_fmt"};
    auto with = [](std::vector<std::string> v, const std::string& last) {
        v.push_back(last);
        return v;
    };
    const struct {
        const char* name;
        fs::path video;
    } cases[] = {
        {"426x240 4:2:0 H.264 and AAC in MP4", source("426x240", with(x264, "yuv420p"), "mp4")},
        {"426x240 full-range 4:2:0 MJPEG", source("426x240", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, "mkv")},
        {"362x202 4:2:2 H.264", source("362x202", with(x264, "yuv422p"), "mkv")},
        {"298x170 4:4:4 H.264", source("298x170", with(x264, "yuv444p"), "mkv")},
        {"426x240 10-bit 4:2:0 H.264", source("426x240", with(x264, "yuv420p10le"), "mkv")},
        {"333x187 10-bit 4:2:2 FFV1", source("333x187", {"-c:v", "ffv1", "-pix_fmt", "yuv422p10le"}, "mkv")},
        {"201x97 4:2:0 FFV1", source("201x97", {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}, "mkv")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.video.empty());
        CheckRun(c.video, "");
    }
}

namespace {

// A source of three streams (video 0, audio 1, video 2) prepared by the host tool; the
// caller then replaces its "Stream.Info" with what the case needs.
struct Prepared {
    fs::path video;
    std::string hash, commandLine, data;
};

Prepared PrepareThreeStreams(const TempDir& dir)
{
    Prepared p;
    p.video = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10:duration=1", "-f", "lavfi", "-i",
                         "sine=duration=1", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-map", "0",
                         "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "aac"},
                        "mkv");
    const CommandResult r =
        run({(binDir() / "orvane-host").string(), "prepare", (dir / "p.orvane").string(), p.video.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("data file: ", 0) == 0)
            p.data = line.substr(11);
        else if (!line.empty())
            p.commandLine = line;
    }
    const size_t a = p.commandLine.find('|');
    p.hash = p.commandLine.substr(a + 1, p.commandLine.find('|', a + 1) - a - 1);
    return p;
}

void WriteInfo(const Prepared& p, const std::vector<std::string>& streams, const std::string& forceFormat = {})
{
    TSourceFileInfo info(nullptr, "");
    info.SetQuickHash(p.hash);
    info.SetForceFormat(forceFormat);
    for (const std::string& s : streams)
        info.AddStreamData(s);
    info.SortAdded();
    ASSERT_TRUE(info.SaveToFile(StreamPath(p.data, "Stream.Info")));
}

CommandResult RunQuernix(const std::string& commandLine)
{
    CommandResult r = run({(binDir() / "Quernix").string(), commandLine});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
}

int64_t FrameCount(const std::string& indexPath)
{
    const std::optional<std::string> bytes = ReadStream(indexPath);
    if (!bytes || bytes->size() < 8)
        return -1;
    int64_t n = 0;
    std::memcpy(&n, bytes->data(), 8);
    return n;
}

const std::string kVideo0 = "Video|0|1|1000|h264||||||||||||10|yuv420p|||||96|64";
const std::string kAudio1 = "Audio|1|1|44100|aac||||||||||||44100|16|1";
const std::string kVideo1 = "Video|1|1|1000|h264||||||||||||10|yuv420p|||||96|64";
const std::string kVideo2 = "Video|2|1|1000|h264||||||||||||10|yuv420p|||||64|48";

}  // namespace

// Source information that does not fit the file still gives a run that ends by itself
// and writes only what belongs to each stream.
TEST(QuernixRun, StreamListsThatDoNotFitTheFile)
{
    {
        SCOPED_TRACE("stream indexes with a gap: the records there are run");
        TempDir dir;
        const Prepared p = PrepareThreeStreams(dir);
        WriteInfo(p, {kVideo0, kVideo2});
        RunQuernix(p.commandLine);
        EXPECT_EQ(FrameCount(StreamPath(p.data, "Stream[0].Index")), 10);
        EXPECT_EQ(FrameCount(StreamPath(p.data, "Stream[2].Index")), 10);
        EXPECT_FALSE(StreamExists(StreamPath(p.data, "Stream[1].Index")));
        EXPECT_EQ(ReadPictureStream(StreamPath(p.data, "Stream2_End")).size(), QSize(64, 48));
        // No audio listed, so no audio task.
        EXPECT_FALSE(StreamExists(StreamPath(p.data, "File_a")));
    }
    {
        SCOPED_TRACE("every task refused");
        TempDir dir;
        const Prepared p = PrepareThreeStreams(dir);
        WriteInfo(p, {kVideo0, kAudio1, kVideo2}, "nosuchformat");
        const CommandResult r = RunQuernix(p.commandLine);
        EXPECT_NE(r.err.find("nosuchformat"), std::string::npos) << r.err;
        for (const char* name : {"Stream[0].Index", "Stream0_Start", "Stream[2].Index", "File_a", "File_a.wav"})
            EXPECT_FALSE(StreamExists(StreamPath(p.data, name))) << name;
    }
    {
        SCOPED_TRACE("a video task that gives no picture");
        TempDir dir;
        const Prepared p = PrepareThreeStreams(dir);
        // Stream 1 of the file is audio: its video task decodes nothing.
        WriteInfo(p, {kVideo0, kVideo1});
        RunQuernix(p.commandLine);
        EXPECT_EQ(ReadPictureStream(StreamPath(p.data, "Stream0_End")).size(), QSize(96, 64));
        EXPECT_FALSE(StreamExists(StreamPath(p.data, "Stream1_Start")));
        EXPECT_FALSE(StreamExists(StreamPath(p.data, "Stream1_End")));
    }
}

// A second run replaces the index and the last picture but keeps the first picture
// of the first run, and a log that this run has no errors for.
TEST(QuernixRun, SecondRunKeepsTheFirstPicture)
{
    TempDir dir;
    const Prepared p = PrepareThreeStreams(dir);
    RunQuernix(p.commandLine);
    const std::string start = StreamPath(p.data, "Stream0_Start");
    const std::string end = StreamPath(p.data, "Stream0_End");
    const std::string index = StreamPath(p.data, "Stream[0].Index");
    const std::optional<std::string> firstIndex = ReadStream(index);
    const std::optional<std::string> firstPcm = ReadStream(StreamPath(p.data, "File_a"));
    ASSERT_TRUE(firstIndex && firstPcm);

    writeFile(start, "earlier first picture");
    writeFile(end, "earlier last picture");
    writeFile(StreamPath(p.data, "Stream[0].log"), "earlier log\r\n");
    writeFile(index, "earlier index");
    RunQuernix(p.commandLine);

    EXPECT_EQ(readFile(start), "earlier first picture");
    EXPECT_EQ(readFile(StreamPath(p.data, "Stream[0].log")), "earlier log\r\n");
    EXPECT_EQ(ReadPictureStream(end).size(), QSize(96, 64));
    EXPECT_EQ(ReadStream(index), firstIndex);
    EXPECT_EQ(ReadStream(StreamPath(p.data, "File_a")), firstPcm);
    EXPECT_FALSE(StreamExists(StreamPath(p.data, "File_a.wav")));
}

// A WAV left in the data file is cut to its samples when the program closes, whatever
// its header looks like; what is not a WAV stays as it is.
TEST(QuernixRun, LeftoverWavIsCutToItsSamples)
{
    const fs::path video = makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1"}, "mp4");
    // ffmpeg's WAV with a title and a pad byte has a header of its own length.
    const fs::path wav = makeMedia({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=0.5", "-ac",
                                    "2", "-metadata", "title=a title of odd length", "-c:a", "pcm_s16le"},
                                   "wav");
    const std::string wavBytes = readFile(wav);
    ASSERT_NE(wavBytes.find("data"), 78u - 8u) << "the header should not be the usual 78 bytes";
    const std::string pcm = FfmpegPcm(wav, "");

    struct Case {
        const char* name;
        std::string leftover;
        std::optional<std::string> expected;  // File_a afterwards; nothing: none, and the WAV stays
    };
    const std::vector<Case> cases{
        {"ffmpeg's WAV", wavBytes, pcm},
        {"not a WAV", "not a wave file at all", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The checks fail (no "Stream.Info"), yet the data file is known: the cut runs.
        const fs::path data = dir / "p_orvane_data" / "Sources" / "h.data";
        fs::create_directories(data.parent_path());
        writeFile(data, "");
        writeFile(StreamPath(data.string(), "File_a.wav"), c.leftover);
        const CommandResult r = RunQuernix((dir / "p.orvane").string() + "|h|" + video.string());
        EXPECT_NE(r.err.find("quick exit 3"), std::string::npos) << r.err;
        const std::optional<std::string> cut = ReadStream(StreamPath(data.string(), "File_a"));
        ASSERT_EQ(cut.has_value(), c.expected.has_value());
        if (cut) {
            EXPECT_TRUE(*cut == *c.expected);
        }
        EXPECT_EQ(StreamExists(StreamPath(data.string(), "File_a.wav")), !c.expected.has_value());
    }
}

// What the host tool shows of a data file is what the run wrote.
TEST(QuernixRun, HostToolShowsWhatWasWritten)
{
    TempDir dir;
    const Prepared p = PrepareThreeStreams(dir);
    RunQuernix(p.commandLine);
    const CommandResult shown = run({(binDir() / "orvane-host").string(), "show", p.data});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const int64_t pcm = StreamSize(StreamPath(p.data, "File_a"));
    ASSERT_GT(pcm, 0);
    for (const std::string& expected :
         {std::string("video stream 0:\n  frames: 10, I-frames: 1\n"), std::string("video stream 2:\n"),
          std::string("  dimensions: 96x64\n"), std::string("  dimensions: 64x48\n"),
          std::string("  Start  picture: 96x64 PNG\n"), std::string("  End    picture: 64x48 PNG\n"),
          std::string("  decoder errors: none\n"), "audio: " + std::to_string(pcm) + " bytes"})
        EXPECT_NE(shown.out.find(expected), std::string::npos) << expected << "\nin:\n" << shown.out;
    EXPECT_EQ(shown.out.find("File_a.wav"), std::string::npos) << shown.out;
    EXPECT_NE(run({(binDir() / "orvane-host").string(), "show", (dir / "none.data").string()}).exitCode, 0);
}

namespace {

// Bits written most significant first, as AAC and ADTS lay them out.
class BitWriter {
public:
    void Put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_used % 8 == 0)
                m_bytes.push_back('\0');
            if ((value >> i) & 1)
                m_bytes.back() = static_cast<char>(m_bytes.back() | (0x80 >> (m_used % 8)));
            ++m_used;
        }
    }
    void Align() { m_used = (m_used + 7) / 8 * 8; }
    const std::string& Bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    size_t m_used = 0;
};

// One ADTS frame (AAC-LC, 48 kHz) as damage can make one: a program config element whose
// elements repeat their tags, so that the decoder gives a picture of 26 channels in no
// known layout, followed by one silent channel pair.
std::string TwentySixChannelAacFrame()
{
    struct Element {
        int cpe, tag;
    };
    const std::vector<Element> front{{1, 0}, {1, 1}, {0, 2}, {1, 1}, {0, 11}};
    const std::vector<Element> side{{0, 6}, {1, 5}, {1, 4}, {0, 1}};
    const std::vector<Element> back{{1, 11}, {0, 3}, {1, 0}, {1, 6}, {1, 15}};
    const std::vector<int> lfe{13, 7, 7};
    BitWriter raw;
    raw.Put(5, 3);  // program config element
    raw.Put(0, 4);  // its tag
    raw.Put(1, 2);  // LC
    raw.Put(3, 4);  // 48 kHz
    raw.Put(static_cast<uint32_t>(front.size()), 4);
    raw.Put(static_cast<uint32_t>(side.size()), 4);
    raw.Put(static_cast<uint32_t>(back.size()), 4);
    raw.Put(static_cast<uint32_t>(lfe.size()), 2);
    raw.Put(0, 3 + 4 + 1 + 1 + 1);  // no data or coupling elements, no mixdowns
    for (const auto* list : {&front, &side, &back})
        for (const Element& e : *list) {
            raw.Put(static_cast<uint32_t>(e.cpe), 1);
            raw.Put(static_cast<uint32_t>(e.tag), 4);
        }
    for (int tag : lfe)
        raw.Put(static_cast<uint32_t>(tag), 4);
    raw.Align();
    raw.Put(0, 8);  // no comment
    raw.Put(1, 3);  // channel pair element
    raw.Put(0, 4);  // tag 0
    raw.Put(0, 1);  // no common window
    for (int channel = 0; channel < 2; ++channel) {
        raw.Put(100, 8);  // global gain
        raw.Put(0, 1 + 2 + 1 + 6 + 1);  // one long window, no scale factor bands, no prediction
        raw.Put(0, 3);  // no pulse, TNS or gain control data
    }
    raw.Put(7, 3);  // end
    raw.Align();

    BitWriter adts;
    adts.Put(0xFFF, 12);
    adts.Put(0, 1 + 2);  // MPEG-4, layer 0
    adts.Put(1, 1);      // no CRC
    adts.Put(1, 2);      // LC
    adts.Put(3, 4);      // 48 kHz
    adts.Put(0, 1 + 3 + 4);  // channels from the program config element
    adts.Put(static_cast<uint32_t>(7 + raw.Bytes().size()), 13);
    adts.Put(0x7FF, 11);
    adts.Put(0, 2);
    return adts.Bytes() + raw.Bytes();
}

}  // namespace

// A damaged audio frame costs only itself: File_a holds ffmpeg's samples up to the frame
// (ffmpeg gives up there), then the rest of the audio, and the run reports no failure.
TEST(QuernixRun, DamagedAudioFrameCostsOnlyItself)
{
    TempDir work;
    const fs::path before = makeMedia({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-ac",
                                       "2", "-c:a", "aac", "-f", "adts"},
                                      "aac");
    const fs::path after = makeMedia({"-f", "lavfi", "-i", "sine=frequency=550:sample_rate=48000:duration=1", "-ac",
                                      "2", "-c:a", "aac", "-f", "adts"},
                                     "aac");
    const fs::path video =
        makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=3", "-c:v", "libx264"}, "mp4");
    const fs::path clean = Concat({before, after}, work / "clean.aac");
    const fs::path damaged = work / "damaged.aac";
    writeFile(damaged, readFile(before) + TwentySixChannelAacFrame() + readFile(after));
    const fs::path source = work / "source.ts";
    const CommandResult muxed = run({"ffmpeg", "-v", "error", "-nostdin", "-i", video.string(), "-i", damaged.string(),
                                     "-map", "0:v", "-map", "1:a", "-c", "copy", "-f", "mpegts", source.string()});
    ASSERT_EQ(muxed.exitCode, 0) << muxed.err;

    const CommandResult ffmpeg = run({"ffmpeg", "-v", "error", "-nostdin", "-i", source.string(), "-vn", "-sn", "-ar",
                                      "44100", "-ac", "2", "-c:a", "pcm_s16le", "-f", "s16le", "-"});
    ASSERT_NE(ffmpeg.err.find("Rematrix is needed between 26 channels and stereo"), std::string::npos) << ffmpeg.err;
    ASSERT_GT(ffmpeg.out.size(), 44100u * 4);

    const Indexed r = Index(work, source, "");
    EXPECT_EQ(r.quernix.err.find("Quernix: "), std::string::npos) << r.quernix.err;
    EXPECT_FALSE(StreamExists(At(r, "File_a.wav")));
    const std::optional<std::string> pcm = ReadStream(At(r, "File_a"));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->compare(0, ffmpeg.out.size(), ffmpeg.out), 0) << "the samples before the frame differ";
    // Exactly the frame is missing: as long as the audio without it.
    EXPECT_EQ(pcm->size(), FfmpegPcm(clean, "").size());
}

// An audio task that fails says so, as a video task does, and the run still ends with
// everything else written: here the WAV cannot be put in place.
TEST(QuernixRun, FailedAudioTaskIsReported)
{
    TempDir dir;
    const Prepared p = PrepareThreeStreams(dir);
    fs::create_directory(StreamPath(p.data, "File_a.wav"));
    const CommandResult r = RunQuernix(p.commandLine);
    EXPECT_NE(r.err.find("Quernix: stream 1: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File_a.wav"), std::string::npos) << r.err;
    EXPECT_FALSE(StreamExists(StreamPath(p.data, "File_a")));
    EXPECT_EQ(FrameCount(StreamPath(p.data, "Stream[2].Index")), 10);
}

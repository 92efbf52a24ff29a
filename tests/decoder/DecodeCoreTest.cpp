// Decoding, seeking and audio reading of TFFDecoder, checked picture by picture against
// ffprobe and ffmpeg's framemd5 / s16le output on media made with the ffmpeg CLI.
#include "DecoderFixtures.h"
#include "FFDecode.h"
#include "FFLogger.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QImage>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

struct Picture {
    int64_t pos = -1;
    std::string type;  // "I", "P", "B", ...
    std::string md5;   // lower-case hex
    int width = 0, height = 0;
    bool operator==(const Picture&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Picture& p)
{
    return os << "{pos " << p.pos << ", " << p.type << ", " << p.md5 << ", " << p.width << "x" << p.height << "}";
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string typeName(int t)
{
    return std::string(1, av_get_picture_type_char(static_cast<AVPictureType>(t)));
}

// Every picture of the first video stream as ffprobe and ffmpeg's framemd5 see them.
std::vector<Picture> oraclePictures(const fs::path& file)
{
    std::vector<Picture> out;
    const QJsonArray frames =
        ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pkt_pos,pict_type,width,height", "-show_frames"},
                file)
            .object()
            .value("frames")
            .toArray();
    for (const auto& f : frames) {
        const QJsonObject o = f.toObject();
        Picture p;
        p.pos = o.value("pkt_pos").toString("-1").toLongLong();
        p.type = o.value("pict_type").toString().toStdString();
        p.width = o.value("width").toInt();
        p.height = o.value("height").toInt();
        out.push_back(p);
    }
    const CommandResult r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode",
                                 "passthrough", "-autoscale", "0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto comma = line.rfind(',');
        if (i < out.size())
            out[i].md5 = line.substr(comma + 2);
        ++i;
    }
    EXPECT_EQ(i, out.size()) << "framemd5 and ffprobe disagree on the picture count of " << file;
    return out;
}

// The current picture (FrameInfo) with its packet position, type and the digest of its copy.
Picture frameInfoPicture(const TFrameInfo& fi)
{
    std::array<uint8_t, 16> d{};
    av_md5_sum(d.data(), fi.Buffer, av_image_get_buffer_size(static_cast<AVPixelFormat>(fi.PixFmt), fi.Width, fi.Height, 1));
    std::string hex;
    for (uint8_t b : d) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return {fi.Position, typeName(fi.PictureType), hex, fi.Width, fi.Height};
}

class DecodeCoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dec.LoadAVLib(binDir().string())) << dec.LastErrMsg(); }

    // DecodeVideoStreamQVQ from the present position to the end mark.
    std::vector<Picture> qvqToEnd(int stream = -1, size_t limit = 100000)
    {
        std::vector<Picture> out;
        AVFramePtr frame;
        for (size_t calls = 0; calls < limit; ++calls) {
            int64_t pos = 0, type = 0;
            if (!dec.DecodeVideoStreamQVQ(stream, pos, type, frame))
                continue;
            if (type == -2) {
                EXPECT_EQ(pos, -1);
                return out;
            }
            out.push_back({pos, typeName(static_cast<int>(type)), lower(TFFDecoder::PictureMD5(frame.get())),
                           frame->width, frame->height});
        }
        ADD_FAILURE() << "no end mark after " << limit << " calls";
        return out;
    }

    // The first picture DecodeVideoStreamQVQ hands out from the present position.
    Picture nextPicture()
    {
        AVFramePtr frame;
        for (int calls = 0; calls < 1000; ++calls) {
            int64_t pos = 0, type = 0;
            if (!dec.DecodeVideoStreamQVQ(-1, pos, type, frame))
                continue;
            if (type == -2)
                break;
            return {pos, typeName(static_cast<int>(type)), lower(TFFDecoder::PictureMD5(frame.get())), frame->width,
                    frame->height};
        }
        return {};
    }

    TFFDecoder dec;
};

struct MediaCase {
    const char* name;
    std::function<fs::path()> make;
};

const MediaCase kMedia[] = {
    {"H264WithBFramesInMp4", mediaMp4H264},
    {"Mpeg2OpenGopInTs", mediaTsMpeg2OpenGop},
    {"VideoIsSecondStream", mediaAudioFirstH264},
    {"Hevc10Bit", mediaHevc10},
    {"SizeChangeMidStream", mediaSizeChangeH264},
    {"Mpeg2AfterAudioInTs", mediaTsAudioFirst},
};

class EveryPicture : public DecodeCoreTest, public ::testing::WithParamInterface<MediaCase> {};

// Every picture, the delayed ones at the end included, in ffmpeg's order, with ffprobe's
// packet position and type and framemd5's digest; both through the next-picture call and
// through the decode loop's own copy (FrameInfo).
TEST_P(EveryPicture, MatchesFfprobeAndFramemd5)
{
    const fs::path file = GetParam().make();
    const std::vector<Picture> expected = oraclePictures(file);
    ASSERT_FALSE(expected.empty());

    ASSERT_TRUE(dec.LoadFileEx(file.string())) << dec.LastErrMsg();
    EXPECT_EQ(qvqToEnd(), expected);
    // The end stays reported until a seek.
    int64_t pos = 0, type = 0;
    AVFramePtr frame;
    EXPECT_TRUE(dec.DecodeVideoStreamQVQ(-1, pos, type, frame));
    EXPECT_EQ(type, -2);

    ASSERT_TRUE(dec.LoadFileEx(file.string())) << dec.LastErrMsg();
    std::vector<Picture> viaLoop;
    while (dec.Decode(-1)) {
        ASSERT_TRUE(dec.FrameInfo().Ready);
        viaLoop.push_back(frameInfoPicture(dec.FrameInfo()));
    }
    EXPECT_TRUE(dec.Eof());
    EXPECT_NE(dec.LastErrMsg().find("TFFDecoder.Decode() for video: stream eof reached."), std::string::npos);
    EXPECT_EQ(viaLoop, expected);
}

INSTANTIATE_TEST_SUITE_P(Media, EveryPicture, ::testing::ValuesIn(kMedia),
                         [](const auto& info) { return std::string(info.param.name); });

// With frame threads the decoder holds several pictures and refuses packets while full;
// still every picture comes out, in order.
TEST_F(DecodeCoreTest, FrameThreadsLoseNoPicture)
{
    for (const fs::path& file : {mediaMp4H264(), mediaHevc10()}) {
        SCOPED_TRACE(file.string());
        const auto expected = oraclePictures(file);
        ASSERT_TRUE(dec.LoadFileEx(file.string()));
        ASSERT_TRUE(dec.opt_default("threads", "4"));
        ASSERT_TRUE(dec.opt_default("thread_type", "frame"));
        EXPECT_EQ(qvqToEnd(), expected);
    }
}

// Video is decoded with frame threads unless the caller's options choose: they hold
// pictures back (more calls without a picture before the first one, on a machine with
// more than one processor), never change them. An operation that pairs each packet with
// its picture gets a decoder without frame threads, even one opened with them before.
TEST_F(DecodeCoreTest, FrameThreadsByDefaultUnlessTheCallerChooses)
{
    const fs::path file = mediaMp4H264();
    auto callsBeforeFirstPicture = [&](const char* option, const char* value) {
        EXPECT_TRUE(dec.LoadFileEx(file.string()));
        if (option) {
            EXPECT_TRUE(dec.opt_default(option, value));
        }
        AVFramePtr frame;
        int64_t pos = 0, type = 0;
        int calls = 0;
        while (!dec.DecodeVideoStreamQVQ(-1, pos, type, frame) && calls < 100)
            ++calls;
        return calls;
    };
    const int single = callsBeforeFirstPicture("threads", "1");
    EXPECT_EQ(callsBeforeFirstPicture("thread_type", "slice"), single);
    const int byDefault = callsBeforeFirstPicture(nullptr, nullptr);
    if (av_cpu_count() > 1) {
        EXPECT_GT(byDefault, single);
    } else {
        EXPECT_EQ(byDefault, single);
    }

    auto recorded = [&](bool framesFirst) {
        EXPECT_TRUE(dec.LoadFileEx(file.string()));
        if (framesFirst) {
            qvqToEnd();  // the decoder is open, with frame threads
            EXPECT_TRUE(dec.Seek(0, 0));
        } else {
            EXPECT_TRUE(dec.opt_default("threads", "1"));
        }
        std::vector<std::string> bad, good;
        std::atomic<bool> cancel{false};
        EXPECT_TRUE(dec.DecodeAndRecordFrames(bad, good, cancel));
        bad.insert(bad.end(), good.begin(), good.end());
        return bad;
    };
    EXPECT_EQ(recorded(true), recorded(false));
}

// An operation that pairs packets with pictures, run after frame-threaded decoding has
// taken some pictures, goes on with the same decoder: the pictures it held and every later
// one come out once, in order and as ffmpeg decodes them, none lost with its references.
TEST_F(DecodeCoreTest, PairingAfterFrameThreadsLosesNoPicture)
{
    for (const fs::path& file : {mediaMp4H264(), mediaTsMpeg2OpenGop()}) {
        SCOPED_TRACE(file.string());
        const auto expected = oraclePictures(file);
        ASSERT_GT(expected.size(), 20u);
        const size_t taken = 10;

        ASSERT_TRUE(dec.LoadFileEx(file.string()));
        std::vector<int64_t> positions;
        for (size_t i = 0; i < taken; ++i)
            positions.push_back(nextPicture().pos);
        std::vector<std::string> bad, good;
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(dec.DecodeAndRecordFrames(bad, good, cancel));
        for (const std::string& line : good)
            positions.push_back(std::stoll(line.substr(line.find('=') + 1)));
        ASSERT_EQ(positions.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(positions[i], expected[i].pos) << "picture " << i;

        ASSERT_TRUE(dec.LoadFileEx(file.string()));
        std::vector<Picture> seen;
        for (size_t i = 0; i < taken; ++i) {
            ASSERT_TRUE(dec.Decode(-1));
            seen.push_back(frameInfoPicture(dec.FrameInfo()));
        }
        std::string error, media;
        int64_t pos = 0;
        while (dec.DecodeEx(error, pos, media, true)) {
            if (media == "video" && error.find("Dropped") == std::string::npos)
                seen.push_back(frameInfoPicture(dec.FrameInfo()));
        }
        EXPECT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < std::min(seen.size(), expected.size()); ++i)
            EXPECT_EQ(seen[i], expected[i]) << "picture " << i;
    }
}

// A codec option for streams FFmpeg cannot name ends the opening of the decoder, as the
// ffmpeg program refuses it; options for streams it can name but that do not match are
// left out.
TEST_F(DecodeCoreTest, UnreadableStreamSpecifierEndsTheOpening)
{
    const fs::path file = mediaMp4H264();
    const CommandResult peer = run({"ffmpeg", "-v", "error", "-nostdin", "-threads:q", "1", "-i", file.string(), "-f",
                                    "null", "-"});
    EXPECT_NE(peer.exitCode, 0) << "ffmpeg took the option";
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    ASSERT_TRUE(dec.opt_default("threads:q", "1"));
    int64_t pos = 0, type = 0;
    AVFramePtr frame;
    try {
        dec.DecodeVideoStreamQVQ(-1, pos, type, frame);
        ADD_FAILURE() << "the decoder opened";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stream specifier");
    }

    TFFDecoder other;
    ASSERT_TRUE(other.LoadFileEx(file.string()));
    ASSERT_TRUE(other.opt_default("threads:a", "1"));  // audio only: not for the video decoder
    bool picture = false;
    for (int calls = 0; calls < 1000 && !picture; ++calls)
        picture = other.DecodeVideoStreamQVQ(-1, pos, type, frame) && type != -2;
    EXPECT_TRUE(picture);
}

// The variants: picture times as the decoder gives them (ffprobe's frame pts), and one
// audio packet per call.
TEST_F(DecodeCoreTest, TimeAndAudioVariantsWalkToTheEnd)
{
    const fs::path file = mediaMp4H264();
    const QJsonObject probed =
        ffprobe({"-show_entries", "frame=pts", "-show_frames", "-select_streams", "v:0"}, file).object();
    std::vector<int64_t> want;
    for (const auto& f : probed.value("frames").toArray())
        want.push_back(f.toObject().value("pts").toVariant().toLongLong());
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    std::vector<int64_t> got;
    AVFramePtr frame;
    for (int calls = 0; calls < 10000; ++calls) {
        int64_t pts = 0, type = 0;
        if (!dec.DecodeVideoStreamQVQPTS(-1, pts, type, frame))
            continue;
        if (type == -2)
            break;
        got.push_back(pts);
    }
    EXPECT_EQ(got, want);

    const QJsonArray audioPackets =
        ffprobe({"-show_entries", "packet=pos", "-show_packets", "-select_streams", "a:0"}, file)
            .object()
            .value("packets")
            .toArray();
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    const int audio = dec.FirstAudioStreamIndex();
    // A packet that gives no audio yet (decoder delay) answers False; the others name their packet.
    std::vector<int64_t> positions;
    for (int calls = 0; calls < 10000; ++calls) {
        int64_t pos = 0, flags = 0;
        const bool ok = dec.DecodeVideoStreamQVAudio(audio, pos, flags);
        if (ok && flags == -2)
            break;
        if (ok)
            positions.push_back(pos);
    }
    std::vector<int64_t> all;
    for (const auto& p : audioPackets)
        all.push_back(p.toObject().value("pos").toString().toLongLong());
    ASSERT_GE(positions.size() + 2, all.size());
    EXPECT_TRUE(std::includes(all.begin(), all.end(), positions.begin(), positions.end()));
}

struct KeyPacket {
    int64_t pts;
    int64_t pos;
};

std::vector<KeyPacket> keyPackets(const fs::path& file, AVRational& tb, int64_t& start)
{
    const QJsonObject o =
        ffprobe({"-select_streams", "v:0", "-show_entries", "packet=pts,pos,flags:stream=time_base,start_pts",
                 "-show_packets", "-show_streams"},
                file)
            .object();
    const QJsonObject st = o.value("streams").toArray().at(0).toObject();
    const QStringList base = st.value("time_base").toString().split('/');
    tb = AVRational{base.at(0).toInt(), base.at(1).toInt()};
    start = st.value("start_pts").toVariant().toLongLong();
    std::vector<KeyPacket> out;
    for (const auto& p : o.value("packets").toArray()) {
        const QJsonObject po = p.toObject();
        if (po.value("flags").toString().startsWith('K'))
            out.push_back({po.value("pts").toVariant().toLongLong(), po.value("pos").toString().toLongLong()});
    }
    return out;
}

// A time seek to each key packet's time, backwards, brings that key picture next.
TEST_F(DecodeCoreTest, TimeSeekToEveryKeyPacketGivesThatPicture)
{
    for (const fs::path& file : {mediaMp4H264(), mediaAudioFirstH264()}) {
        SCOPED_TRACE(file.string());
        AVRational tb{};
        int64_t start = 0;
        const auto keys = keyPackets(file, tb, start);
        ASSERT_GE(keys.size(), 2u);
        ASSERT_TRUE(dec.LoadFileEx(file.string())) << dec.LastErrMsg();
        ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();  // chooses the stream that seeks address
        // Times count from the stream's start as the decoder knows it (a short probe may
        // leave it unknown: then from 0).
        const AVStream* st = dec.GetStreamContext(dec.SeekIndex());
        ASSERT_NE(st, nullptr);
        start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            const int64_t us = av_rescale_q(it->pts - start, tb, AV_TIME_BASE_Q);
            ASSERT_TRUE(dec.Seek(us, sfBackward)) << dec.LastErrMsg();
            EXPECT_FALSE(dec.Eof());
            EXPECT_FALSE(dec.FrameInfo().Ready);
            const Picture p = nextPicture();
            EXPECT_EQ(p.pos, it->pos) << "key packet at " << it->pts;
            EXPECT_EQ(p.type, "I");
        }
    }
}

// H.264 with B-frames in MPEG-TS: time stamps start well after 0, as in broadcast captures.
fs::path mediaTsH264()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-bf", "2",
                      "-g", "12", "-pix_fmt", "yuv420p", "-f", "mpegts"},
                     "ts");
}

// A backward time seek brings next the last key picture whose packet time is at or before
// the target, and a rewind the first one, whatever the container: transport streams are
// sought by a search over time stamps, which stops after the key packet.
TEST_F(DecodeCoreTest, BackwardTimeSeekGivesTheKeyPictureAtOrBeforeTheTarget)
{
    for (const fs::path& file : {mediaMp4H264(), mediaAudioFirstH264(), mediaTsMpeg2OpenGop(), mediaTsH264()}) {
        SCOPED_TRACE(file.string());
        AVRational tb{};
        int64_t start = 0;
        const auto keys = keyPackets(file, tb, start);
        ASSERT_GE(keys.size(), 3u);
        ASSERT_TRUE(dec.LoadFileEx(file.string())) << dec.LastErrMsg();

        // The rewind before any picture is decoded (no stream chosen yet) and after.
        ASSERT_TRUE(dec.Seek(0, 0)) << dec.LastErrMsg();
        EXPECT_EQ(nextPicture().pos, keys[0].pos) << "rewind before a stream is chosen";
        ASSERT_TRUE(dec.Seek(0, 0)) << dec.LastErrMsg();
        EXPECT_EQ(nextPicture().pos, keys[0].pos) << "rewind";

        const AVStream* st = dec.GetStreamContext(dec.SeekIndex());
        ASSERT_NE(st, nullptr);
        start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
        const int64_t frame = av_rescale_q(40000, AV_TIME_BASE_Q, tb);  // 25 pictures a second
        const KeyPacket& last = keys.back();
        const struct {
            const char* name;
            int64_t pts;  // target, stream time base
        } targets[] = {
            {"start", start},
            {"inside the first GOP", keys[0].pts + 3 * frame + frame / 3},
            {"at a key packet", keys[1].pts},
            {"just before a key packet", keys[2].pts - frame / 2},
            {"between key packets", (keys[1].pts + keys[2].pts) / 2},
            {"inside the last GOP", last.pts + 2 * frame},
            {"after the end", last.pts + 100 * frame},
        };
        for (const auto& t : targets) {
            SCOPED_TRACE(t.name);
            const int64_t us = av_rescale_q(t.pts - start, tb, AV_TIME_BASE_Q);
            const int64_t want = av_rescale_q(us, AV_TIME_BASE_Q, tb) + start;  // as the decoder turns it back
            auto expected = keys.front();
            for (const KeyPacket& k : keys)
                if (k.pts <= want)
                    expected = k;
            ASSERT_TRUE(dec.Seek(us, sfBackward)) << dec.LastErrMsg();
            EXPECT_FALSE(dec.Eof());
            const Picture p = nextPicture();
            EXPECT_EQ(p.pos, expected.pos) << "target " << t.pts << ", key packet at " << expected.pts;
            EXPECT_EQ(p.type, "I");
        }
    }
}

// Key packets only at 0 and 2 s of 20 s of MPEG-TS (sought by a search over time stamps):
// a backward seek to 3 s steps back to the key packet at 2 s reading about the stretch back
// to it, not the rest of the file once per step.
TEST_F(DecodeCoreTest, SettlingOnRareKeyPacketsReadsOnlyTheStretchBack)
{
    const fs::path file = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=192x128:rate=25:duration=20", "-c:v",
                                     "libx264", "-pix_fmt", "yuv420p", "-force_key_frames", "0,2", "-x264-params",
                                     "keyint=1000:scenecut=0", "-bf", "0", "-f", "mpegts"},
                                    "ts");
    AVRational tb{};
    int64_t start = 0;
    const auto keys = keyPackets(file, tb, start);
    ASSERT_EQ(keys.size(), 2u);
    const int64_t size = static_cast<int64_t>(fs::file_size(file));
    ASSERT_TRUE(dec.LoadFileEx(file.string())) << dec.LastErrMsg();
    ASSERT_TRUE(dec.Decode(-1));
    const int64_t before = dec.FileHandle()->pb->bytes_read;
    ASSERT_TRUE(dec.Seek(3000000, sfBackward)) << dec.LastErrMsg();
    const int64_t read = dec.FileHandle()->pb->bytes_read - before;
    EXPECT_LT(read, size / 3) << "read " << read << " of " << size;
    EXPECT_EQ(nextPicture().pos, keys[1].pos);
    // Further on, the key packet at the start is found by going back there.
    ASSERT_TRUE(dec.Seek(1500000, sfBackward)) << dec.LastErrMsg();
    EXPECT_EQ(nextPicture().pos, keys[0].pos);
}

// The key pictures of the first video stream as ffprobe, probing as far as it does, and
// framemd5 see them: presentation time (best effort, stream time base) and digest.
struct KeyPictures {
    std::vector<std::pair<int64_t, std::string>> keys;
    AVRational tb{};
    int64_t start = 0;
};

KeyPictures keyPictures(const fs::path& file)
{
    const QJsonObject o = ffprobe({"-select_streams", "v:0", "-show_entries",
                                   "frame=key_frame,best_effort_timestamp:stream=time_base,start_pts", "-show_frames",
                                   "-show_streams"},
                                  file)
                              .object();
    KeyPictures k;
    const QJsonObject st = o.value("streams").toArray().at(0).toObject();
    const QStringList base = st.value("time_base").toString().split('/');
    k.tb = AVRational{base.at(0).toInt(), base.at(1).toInt()};
    k.start = st.value("start_pts").toVariant().toLongLong();
    const QJsonArray frames = o.value("frames").toArray();
    const CommandResult r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode",
                                 "passthrough", "-autoscale", "0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    int i = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const QJsonObject f = frames.at(i++).toObject();
        if (f.value("key_frame").toInt() == 1)
            k.keys.emplace_back(f.value("best_effort_timestamp").toVariant().toLongLong(), line.substr(line.rfind(',') + 2));
    }
    EXPECT_EQ(i, frames.size()) << "framemd5 and ffprobe disagree on the picture count of " << file;
    return k;
}

// A time seek brings next the key picture at or before the time asked, by ffprobe's key
// list and framemd5, at times spread over each file and just before every key picture:
// MPEG-PS, whose key packets mostly lack a byte position, with and without B-frames, and
// Matroska with B-frames, whose start time a 320-byte probe leaves to a later packet.
TEST_F(DecodeCoreTest, TimeSeeksGiveTheKeyPictureAtOrBeforeEveryTime)
{
    const std::vector<std::string> ps{"-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2", "-f", "vob"};
    auto psMedia = [&](int seconds, std::vector<std::string> extra) {
        std::vector<std::string> args{"-f", "lavfi", "-i",
                                      "testsrc2=size=176x144:rate=25:duration=" + std::to_string(seconds), "-f",
                                      "lavfi", "-i", "sine=duration=" + std::to_string(seconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), ps.begin(), ps.end());
        return makeMedia(args, "mpg");
    };
    const struct {
        const char* name;
        fs::path file;
        int spread;  // times spread evenly over the file
    } cases[] = {
        {"MPEG-PS", psMedia(6, {}), 20},
        {"MPEG-PS with B-frames", psMedia(3, {"-bf", "2"}), 20},
        {"Matroska HEVC with B-frames", mediaHevc10(), 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyPictures k = keyPictures(c.file);
        ASSERT_GE(k.keys.size(), 3u);
        ASSERT_TRUE(dec.LoadFile(c.file.string())) << dec.LastErrMsg();
        ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();  // chooses the stream that seeks address
        const auto us = [&](int64_t t) { return av_rescale_q(t - k.start, k.tb, AV_TIME_BASE_Q); };
        std::vector<int64_t> times;
        const int64_t end = us(k.keys.back().first) + 500000;
        for (int i = 0; i < c.spread; ++i)
            times.push_back(end * i / c.spread);
        for (const auto& key : k.keys) {
            times.push_back(us(key.first));
            times.push_back(us(key.first) - 1000);
        }
        for (const int64_t t : times) {
            const int64_t at = av_rescale_q(t, AV_TIME_BASE_Q, k.tb) + k.start;
            auto expected = k.keys.front();
            for (const auto& key : k.keys)
                if (key.first <= at)
                    expected = key;
            ASSERT_TRUE(dec.Seek(t, sfBackward)) << dec.LastErrMsg();
            const Picture p = nextPicture();
            EXPECT_EQ(p.md5, expected.second) << "at " << t << " us: the key picture at " << expected.first;
            EXPECT_EQ(p.type, "I") << "at " << t << " us";
        }
    }
}

// A byte seek to each key packet's position brings that key picture next; position 0
// included (never moved by half a frame).
TEST_F(DecodeCoreTest, ByteSeekToEveryKeyPacketGivesThatPicture)
{
    const fs::path file = mediaTsMpeg2OpenGop();
    AVRational tb{};
    int64_t start = 0;
    const auto keys = keyPackets(file, tb, start);
    ASSERT_GE(keys.size(), 2u);
    ASSERT_TRUE(dec.LoadFileEx(file.string())) << dec.LastErrMsg();
    const Picture first = nextPicture();
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        ASSERT_TRUE(dec.Seek(it->pos, sfByte)) << dec.LastErrMsg();
        const Picture p = nextPicture();
        EXPECT_EQ(p.pos, it->pos);
        EXPECT_EQ(p.type, "I");
    }
    ASSERT_TRUE(dec.Seek(0, sfByte)) << dec.LastErrMsg();
    EXPECT_EQ(nextPicture(), first);
}

// GotoFrame byte-seeks to a key packet and decodes on to the picture of the target packet.
TEST_F(DecodeCoreTest, GotoFrameReachesTheTargetPicture)
{
    const fs::path file = mediaTsMpeg2OpenGop();
    const auto pictures = oraclePictures(file);
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    size_t key = 1;
    while (key < pictures.size() && pictures[key].type != "I")
        ++key;
    ASSERT_LT(key + 4, pictures.size());
    EXPECT_TRUE(dec.GotoFrame(pictures[key].pos, pictures[key].pos));
    EXPECT_EQ(dec.FrameInfo().Position, pictures[key].pos);
    // A later picture of the same group, in output order.
    const Picture& target = pictures[key + 3];
    ASSERT_TRUE(dec.GotoFrame(pictures[key].pos, target.pos)) << dec.LastErrMsg();
    EXPECT_EQ(dec.FrameInfo().Position, target.pos);
    EXPECT_EQ(typeName(dec.FrameInfo().PictureType), target.type);
    // A position that is no picture's: the walk passes it and answers False.
    EXPECT_FALSE(dec.GotoFrame(pictures[key].pos, pictures[key].pos + 1));

    EXPECT_TRUE(dec.SeekQV(pictures[key].pos));
    EXPECT_EQ(dec.Position(), pictures[key].pos);
}

// A still picture opened as an image sequence is decoded once and kept; it is never sought.
TEST_F(DecodeCoreTest, StillPictureIsDecodedOnceAndNeverSought)
{
    const fs::path png = makeMedia({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=1:duration=1", "-frames:v", "1"},
                                   "png");
    ASSERT_TRUE(dec.LoadFile(png.string(), "image2")) << dec.LastErrMsg();
    ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    EXPECT_EQ(dec.FrameInfo().Width, 32);
    EXPECT_TRUE(dec.Decode(-1));
    EXPECT_TRUE(dec.Decode(-1));
    EXPECT_FALSE(dec.Seek(0, 0));
    EXPECT_EQ(dec.LastErrMsg(), "\"image2\" format cannot to be seeked.");
}

// After the end, a rewind makes the whole stream decodable again.
TEST_F(DecodeCoreTest, RewindAfterTheEndDecodesAgain)
{
    const fs::path file = mediaMp4H264();
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    const auto all = qvqToEnd();
    ASSERT_TRUE(dec.GotoBegin()) << dec.LastErrMsg();
    EXPECT_FALSE(dec.Eof());
    EXPECT_EQ(qvqToEnd(), all);
    EXPECT_FALSE(dec.GotoEnd());
}

// A packet that gives no picture yet answers False and the empty frame tells its packet.
TEST_F(DecodeCoreTest, PacketWithoutPictureStampsTheFrame)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string()));
    AVFramePtr frame;
    int64_t pos = 0, type = 0;
    // x264 with B-frames holds the first pictures back.
    ASSERT_FALSE(dec.DecodeVideoStreamQVQ(-1, pos, type, frame));
    EXPECT_EQ(pos, -1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data[0], nullptr);
    EXPECT_GT(frame->pkt_pos, 0);
    EXPECT_GT(frame->pkt_size, 0);
}

TEST_F(DecodeCoreTest, StreamChoiceAndItsFailures)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaAudioFirstH264().string()));
    ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    EXPECT_EQ(dec.DesireVideoIndex(), 1);
    EXPECT_EQ(dec.SeekIndex(), 1);
    EXPECT_EQ(dec.FrameRate().num, 25);
    EXPECT_EQ(dec.FrameRate().den, 1);
    EXPECT_FALSE(dec.Decode(0));
    EXPECT_EQ(dec.LastErrMsg(), "stream #0 is not video stream.");
    EXPECT_FALSE(dec.Decode(7));
    EXPECT_EQ(dec.LastErrMsg(), "stream index #7 is invalid.");

    ASSERT_TRUE(dec.LoadFileEx(mediaWav().string()));
    EXPECT_FALSE(dec.Decode(-1));
    EXPECT_EQ(dec.LastErrMsg(), "no video stream.");
    EXPECT_EQ(dec.Decode(TDecodeType::dtVideo), TDecodeResult::drError);

    dec.CloseFile();
    EXPECT_FALSE(dec.Decode(-1));
    EXPECT_EQ(dec.LastErrMsg(), "file not loaded.");
    EXPECT_FALSE(dec.Seek(0, 0));
    EXPECT_EQ(dec.Position(), -1);
}

TEST_F(DecodeCoreTest, AdoptedContextRefusesDecoding)
{
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, mediaMp4H264().c_str(), nullptr, nullptr), 0);
    AVFormatContextPtr ctx(raw);
    ASSERT_GE(avformat_find_stream_info(raw, nullptr), 0);
    dec.SetFileHandle(raw);
    EXPECT_THROW(dec.Decode(-1), std::runtime_error);
    EXPECT_EQ(dec.LastErrMsg(), "file cannot be seeked, handle is readonly.");
    dec.CloseFile();
}

// The picture's time comes from the picture: in output order, from the stream's start.
TEST_F(DecodeCoreTest, FrameInfoTimesAreThePicturesOwn)
{
    const fs::path file = mediaTsMpeg2OpenGop();
    const QJsonArray frames =
        ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pkt_dts,best_effort_timestamp:stream=start_pts",
                 "-show_frames", "-show_streams"},
                file)
            .object()
            .value("frames")
            .toArray();
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    const AVStream* st = dec.GetStreamContext(dec.FirstVideoStreamIndex());
    ASSERT_NE(st, nullptr);
    int i = 0;
    while (dec.Decode(-1) && i < frames.size()) {
        const QJsonObject f = frames.at(i++).toObject();
        const int64_t dts = f.value("pkt_dts").toVariant().toLongLong();
        if (f.contains("pkt_dts")) {
            EXPECT_EQ(dec.FrameInfo().PTS, av_rescale_q(dts - st->start_time, st->time_base, AV_TIME_BASE_Q));
        }
        EXPECT_EQ(dec.FrameInfo().StreamIndex, st->index);
    }
    EXPECT_EQ(i, frames.size());
}

TEST_F(DecodeCoreTest, VideoFiltersApplyAndABadOneIsDropped)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string()));
    dec.SetVideoFilters("scale=160:-2");
    ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    EXPECT_EQ(dec.FrameInfo().Width, 160);
    EXPECT_EQ(dec.FrameInfo().Height, 120);
    dec.SetVideoFilters("this is no filter (");
    ASSERT_TRUE(dec.Decode(-1));
    EXPECT_EQ(dec.VideoFilters(), "");
    EXPECT_EQ(dec.FrameInfo().Width, 320);
}

TEST_F(DecodeCoreTest, DecodeByTypeGivesVideoAndAudio)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string()));
    int video = 0, audio = 0;
    for (;;) {
        const TDecodeResult r = dec.Decode(TDecodeType::dtBoth);
        if (r == TDecodeResult::drError)
            break;
        (r == TDecodeResult::drVideo ? video : audio)++;
    }
    EXPECT_EQ(video, 50);
    EXPECT_GT(audio, 80);
    EXPECT_TRUE(dec.Eof());
    EXPECT_EQ(dec.Decode(TDecodeType::dtAudio), TDecodeResult::drError);
}

std::string readAllAudio(TFFDecoder& dec, int piece)
{
    std::string out;
    std::vector<uint8_t> buf(static_cast<size_t>(piece));
    for (int n; (n = dec.ReadAudio(buf.data(), piece, -1)) > 0;)
        out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    return out;
}

// ffmpeg's s16 audio of the first audio stream, the input opened as the decoder opens it
// (a 320-byte probe: an MPEG-TS MP2 stream is then taken for MP3 and decoded in floating
// point, by ffmpeg and by the decoder alike).
std::string ffmpegS16(const fs::path& file, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-probesize", "320", "-i", file.string(), "-map", "0:a:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"-f", "s16le", "-"})
        argv.push_back(a);
    const CommandResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

TEST_F(DecodeCoreTest, ReadAudioOfCdAudioIsByteExact)
{
    const fs::path file = mediaWav44Stereo();
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    const std::string got = readAllAudio(dec, 4096);
    EXPECT_EQ(got, ffmpegS16(file));
    EXPECT_EQ(dec.ReadAudio(nullptr, 10, -1), -1);
}

// Other rates, formats and channel counts come out as 44.1 kHz stereo s16 (or what was
// asked for), byte for byte what ffmpeg converts them to, the resampler's last samples
// included.
TEST_F(DecodeCoreTest, ReadAudioConvertsToTheDesiredFormat)
{
    struct Case {
        fs::path file;
        int rate, channels;
    };
    for (const Case& c : {Case{mediaWav(), 44100, 2}, Case{mediaMp4H264(), 44100, 2}, Case{mediaTsMpeg2OpenGop(), 44100, 2},
                          Case{mediaMkvTwoAudioSubtitle(), 48000, 1}, Case{mediaWav44Stereo(), 32000, 2}}) {
        SCOPED_TRACE(c.file.string());
        ASSERT_TRUE(dec.LoadFileEx(c.file.string()));
        dec.SetDesireAudioSampleRate(c.rate);
        dec.SetDesireAudioChannels(c.channels);
        const std::string got = readAllAudio(dec, 1000);
        const std::string want = ffmpegS16(c.file, {"-ar", std::to_string(c.rate), "-ac", std::to_string(c.channels)});
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_EQ(dec.WaveInfo().Channels, c.channels);
        EXPECT_EQ(dec.WaveInfo().SampleRate, c.rate);
    }
}

TEST_F(DecodeCoreTest, ReadAudioHandsOutPiecesAndKeepsBytesWithoutABuffer)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaWav44Stereo().string()));
    ASSERT_TRUE(dec.DecodeAudio(-1));
    const int size = dec.WaveInfo().Size;
    ASSERT_GT(size, 100);
    // The first ReadAudio takes the decoded audio over (nothing remains yet), so decode anew.
    ASSERT_TRUE(dec.Seek(0, 0));
    EXPECT_EQ(dec.ReadAudio(nullptr, 100, -1), 100);
    std::vector<uint8_t> buf(100);
    EXPECT_EQ(dec.ReadAudio(buf.data(), 100, -1), 100);
    int rest = dec.WaveInfo().Size - 100;
    std::vector<uint8_t> big(static_cast<size_t>(rest) + 50);
    EXPECT_EQ(dec.ReadAudio(big.data(), rest + 50, -1), rest);

    // Audio decoded by the caller in between replaces what ReadAudio was handing out; it
    // goes on with the new audio instead of reading outside it.
    EXPECT_EQ(dec.ReadAudio(buf.data(), 100, -1), 100);
    ASSERT_EQ(dec.Decode(TDecodeType::dtAudio), TDecodeResult::drAudio);
    ASSERT_TRUE(dec.WaveInfo().Ready);
    const int size2 = dec.WaveInfo().Size;
    int total = 0;
    for (int n; total < size2 && (n = dec.ReadAudio(big.data(), 64, -1)) > 0;)
        total += n;
    EXPECT_GE(total, size2);
}

// Digests: empty before anything was decoded; the picture's equals framemd5's.
TEST_F(DecodeCoreTest, FrameDigests)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string()));
    EXPECT_EQ(dec.FrameMD5("video"), "");
    EXPECT_EQ(dec.FrameMD5("audio"), "");
    EXPECT_EQ(dec.FrameMD5("subtitle"), "");
    ASSERT_TRUE(dec.Decode(-1));
    const std::string md5 = dec.FrameMD5("video");
    ASSERT_EQ(md5.size(), 32u);
    EXPECT_EQ(lower(md5), oraclePictures(mediaMp4H264()).at(0).md5);
    EXPECT_EQ(md5, dec.FrameMD5("video"));
    EXPECT_EQ(dec.FrameMD5("Video"), "");  // not "video": the subtitle text, which there is none of

    // Audio digests are of 16-bit samples even from a float decoder (AAC).
    ASSERT_TRUE(dec.DecodeAudio(-1));
    EXPECT_EQ(dec.FrameMD5("audio").size(), 32u);
}

// Damaged inputs end every walk with an error or a short result, in bounded time.
TEST_F(DecodeCoreTest, DamagedInputsEndCleanly)
{
    TempDir tmp;
    const std::string mp4 = readFile(mediaMp4H264());
    const std::string ts = readFile(mediaTsMpeg2OpenGop());
    std::string flipped = ts;
    for (size_t i = 2000; i < flipped.size(); i += 997)
        flipped[i] = static_cast<char>(~flipped[i]);
    std::string zeroHead = ts;
    std::fill(zeroHead.begin(), zeroHead.begin() + 4096, '\0');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated.mp4", mp4.substr(0, mp4.size() * 2 / 3)},
        {"truncated.ts", ts.substr(0, ts.size() / 2 + 77)},
        {"flipped.ts", flipped},
        {"zerohead.ts", zeroHead},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const fs::path p = tmp / name;
        writeFile(p, bytes);
        if (!dec.LoadFileEx(p.string()))
            continue;
        if (dec.VideoStreamCount() > 0) {
            // Each call either fails at once (the stream cannot be decoded) or consumes a
            // packet; the end mark comes within the file's packet count.
            AVFramePtr frame;
            int64_t pos = 0, type = 0;
            int calls = 0;
            while (calls < 20000 && !(dec.DecodeVideoStreamQVQ(-1, pos, type, frame) && type == -2))
                ++calls;
            dec.GotoBegin();
            for (int i = 0; i < 20000 && dec.Decode(-1); ++i) {
            }
        }
        if (dec.AudioStreamCount() > 0) {
            dec.Seek(0, 0);
            std::vector<uint8_t> buf(4096);
            for (int i = 0; i < 100000 && dec.ReadAudio(buf.data(), 4096, -1) > 0; ++i) {
            }
        }
    }
}

TEST_F(DecodeCoreTest, SubtitleTextWithoutADecoder)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string()));
    const auto textOf = [&](const std::string& bytes) {
        AVPacketPtr pkt = MakeAVPacket();
        av_new_packet(pkt.get(), static_cast<int>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), pkt->data);
        EXPECT_EQ(dec.QVDecodeSubtitle(nullptr, pkt.get()), 1);
        return std::make_pair(dec.SubtitleType(), dec.SubtitleText());
    };
    EXPECT_EQ(textOf("Hello"), std::make_pair(std::string("text"), std::string("Hello")));
    EXPECT_EQ(textOf(std::string("Hel\0lo ", 7)), std::make_pair(std::string("text"), std::string("Hello")));
    EXPECT_EQ(textOf("Hel\alo"), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(textOf(std::string(51, 'a')), std::make_pair(std::string(), std::string()));
}

TEST_F(DecodeCoreTest, SubtitlesOfAMovTextTrack)
{
    const fs::path file = mediaMovSubtitleData();
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    const int sub = dec.FirstSubtitleStreamIndex();
    ASSERT_GE(sub, 0);
    std::vector<std::string> texts;
    for (int i = 0; i < 10000; ++i) {
        int64_t pos = 0, flags = 0;
        if (!dec.DecodeVideoStreamQVSubtitle(sub, pos, flags))
            continue;
        if (flags == -2)
            break;
        EXPECT_GE(pos, 0);
        if (dec.SubtitleType() == "text")
            texts.push_back(dec.SubtitleText());
    }
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Hello | there ~ x");
    EXPECT_EQ(dec.SubtitleCodecName(), "mov_text");
}

TEST_F(DecodeCoreTest, DesiredAudioSettersResetOnlyOnChange)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaWav44Stereo().string()));
    ASSERT_TRUE(dec.DecodeAudio(-1));
    ASSERT_TRUE(dec.WaveInfo().Ready);
    dec.SetDesireAudioChannels(2);
    EXPECT_TRUE(dec.WaveInfo().Ready);
    dec.SetDesireAudioChannels(1);
    EXPECT_FALSE(dec.WaveInfo().Ready);
    EXPECT_EQ(dec.WaveInfo().Channels, 1);
    EXPECT_EQ(dec.WaveInfo().BytesPerSecond, 44100 * 2);
    ASSERT_TRUE(dec.DecodeAudio(-1));
    EXPECT_EQ(dec.WaveInfo().Size % 2, 0);
}

TEST_F(DecodeCoreTest, StreamQueries)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaTsMpeg2OpenGop().string()));
    EXPECT_DOUBLE_EQ(dec.Writer_Print_Time(0, 90000), 1.0);
    EXPECT_DOUBLE_EQ(dec.Writer_Print_Time(0, 0), 0.0);
    EXPECT_EQ(dec.GetStreamContext(99), nullptr);
    const std::string hw = dec.SupportedHardwareEncoders();
    EXPECT_EQ(hw.find(",,"), std::string::npos);
}

// The whole-stream walks hand over every picture, the held-back ones at the end included.
TEST_F(DecodeCoreTest, WholeStreamWalksDeliverEveryPicture)
{
    const fs::path file = mediaAudioFirstH264();
    const auto expected = oraclePictures(file);
    const auto collect = [](std::vector<Picture>& into) {
        return [&into](AVFrame* f, int, void* ptr) {
            EXPECT_EQ(ptr, &into);
            into.push_back({f->pkt_pos, typeName(f->pict_type), lower(TFFDecoder::PictureMD5(f)), f->width,
                            f->height});
        };
    };
    std::vector<Picture> a, b, c;
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    EXPECT_TRUE(dec.DecodeEntireVideoStream(collect(a), &a, -1));
    EXPECT_EQ(a, expected);
    EXPECT_TRUE(dec.Eof());

    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    EXPECT_TRUE(dec.DecodeEntireVideoStreamEx(collect(b), &b, -1));
    EXPECT_EQ(b, expected);

    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    EXPECT_TRUE(dec.DecodeVideoStreamWithCallback(
        -1, [&](void* ptr, AVFrame* f) { collect(c)(f, 0, ptr); }, &c));
    EXPECT_EQ(c, expected);

    // With no key-only stretch every picture comes; with one, the packets between the
    // first picture and the second key packet after it are left out.
    for (const int64_t keyOnly : {0, 2}) {
        ASSERT_TRUE(dec.LoadFileEx(file.string()));
        std::vector<std::string> types;
        EXPECT_TRUE(dec.DecodeIFrameStreams(
            nullptr, [&](void*, AVFrame* f) { types.push_back(typeName(f->pict_type)); }, keyOnly, 1));
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types[0], "I");
        if (keyOnly == 0)
            EXPECT_EQ(types.size(), expected.size());
        else
            EXPECT_LT(types.size(), expected.size() - 10);
    }

    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    std::vector<int64_t> positions;
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(dec.DecodeFrames(
        nullptr, [&](AVCodecContext*, int64_t pos, int64_t size, void*) {
            EXPECT_GT(size, 0);
            positions.push_back(pos);
        },
        cancel));
    ASSERT_EQ(positions.size(), expected.size());
    for (size_t i = 0; i < positions.size(); ++i)
        EXPECT_EQ(positions[i], expected[i].pos);
}

TEST_F(DecodeCoreTest, RecordedFramesNamePacketsWithoutPictures)
{
    const fs::path file = mediaMp4H264();
    const auto expected = oraclePictures(file);
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    std::vector<std::string> bad, good;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(dec.DecodeAndRecordFrames(bad, good, cancel));
    ASSERT_EQ(good.size(), expected.size());
    EXPECT_EQ(good[0].rfind("pkt_pos=" + std::to_string(expected[0].pos) + "|pkt_size=", 0), 0u) << good[0];
    EXPECT_NE(good[0].find("|coded_picture_number="), std::string::npos);
    ASSERT_FALSE(bad.empty());  // B-frames hold the first pictures back
    EXPECT_NE(bad[0].find("|no_pic=1"), std::string::npos);
    EXPECT_EQ(bad[0].rfind("pkt_pos=", 0), 0u);

    ASSERT_TRUE(dec.GotoBegin());
    cancel = true;
    EXPECT_FALSE(dec.DecodeAndRecordFrames(bad, good, cancel));
}

TEST_F(DecodeCoreTest, BlankKeyPictureGoesToTheNamedFile)
{
    TempDir tmp;
    const fs::path out = tmp / "packet.data";
    EXPECT_FALSE(dec.LoadBlankIFrame(64, 48, -1, out.string()));  // no file open
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string()));
    ASSERT_TRUE(dec.LoadBlankIFrame(64, 48, -1, out.string()));
    const QJsonArray frames =
        ffprobe({"-f", "h264", "-show_entries", "frame=width,height,pict_type", "-show_frames"}, out)
            .object()
            .value("frames")
            .toArray();
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames.at(0).toObject().value("width").toInt(), 64);
    EXPECT_EQ(frames.at(0).toObject().value("pict_type").toString(), "I");
}

// Motion vectors per picture as libavcodec exports them when asked, in output order.
std::vector<size_t> oracleMotionVectorCounts(const fs::path& file)
{
    std::vector<size_t> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0)
        return out;
    AVFormatContextPtr fmt(raw);
    avformat_find_stream_info(raw, nullptr);
    const AVCodec* codec = nullptr;
    const int idx = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContextPtr ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), raw->streams[idx]->codecpar);
    AVDictionaryPtr opts;
    av_dict_set(opts.slot(), "flags2", "+export_mvs", 0);
    if (avcodec_open2(ctx.get(), codec, opts.slot()) < 0)
        return out;
    AVPacketPtr pkt = MakeAVPacket();
    AVFramePtr frame = MakeAVFrame();
    const auto take = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            const AVFrameSideData* sd = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MOTION_VECTORS);
            out.push_back(sd ? sd->size / 40 : 0);
        }
    };
    while (av_read_frame(raw, pkt.get()) >= 0) {
        if (pkt->stream_index == idx && avcodec_send_packet(ctx.get(), pkt.get()) >= 0)
            take();
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(ctx.get(), nullptr);
    take();
    return out;
}

TEST_F(DecodeCoreTest, MotionVectorsOnlyWhenAskedAndAsFfmpegExportsThem)
{
    const fs::path file = mediaMp4H264();
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    ASSERT_TRUE(dec.Decode(-1));
    ASSERT_TRUE(dec.Decode(-1));
    TMemoryStream ms;
    int count = -1;
    std::vector<std::string> lines{"kept"};
    std::vector<uint8_t> block;
    int64_t blockSize = 0;
    EXPECT_FALSE(dec.GetMVData(ms, count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(dec.GetSideData(block, blockSize));
    EXPECT_FALSE(dec.GetSideData(lines));

    // ffprobe tells which pictures carry vectors; an independent decode tells how many.
    const QJsonArray frames = ffprobe({"-flags2", "+export_mvs", "-select_streams", "v:0", "-show_entries",
                                       "frame=pict_type:frame_side_data=side_data_type", "-show_frames"},
                                      file)
                                  .object()
                                  .value("frames")
                                  .toArray();
    const std::vector<size_t> counts = oracleMotionVectorCounts(file);
    ASSERT_EQ(counts.size(), static_cast<size_t>(frames.size()));
    ASSERT_TRUE(dec.LoadFileQV(file.string(), "", true));
    size_t i = 0, withVectors = 0;
    for (; dec.Decode(-1); ++i) {
        ASSERT_LT(i, counts.size());
        bool probed = false;
        for (const auto& sd : frames.at(static_cast<int>(i)).toObject().value("side_data_list").toArray())
            probed = probed || sd.toObject().value("side_data_type").toString() == "Motion vectors";
        const bool got = dec.GetSideData(lines);
        EXPECT_EQ(got, probed) << "picture " << i;
        EXPECT_EQ(got ? lines.size() : 0u, counts[i]) << "picture " << i;
        if (got) {
            ++withVectors;
            ASSERT_TRUE(dec.GetSideData(block, blockSize));
            EXPECT_EQ(blockSize, static_cast<int64_t>(counts[i] * 40));
            TMemoryStream moved;
            int movedCount = 0;
            const bool any = dec.GetMVData(moved, movedCount);
            EXPECT_EQ(any, movedCount > 0);
            EXPECT_EQ(moved.Size(), movedCount * 40);
            EXPECT_LE(static_cast<size_t>(movedCount), counts[i]);
        }
    }
    EXPECT_EQ(i, counts.size());
    EXPECT_GT(withVectors, 10u);
}

TEST_F(DecodeCoreTest, PictureToPpmFitsTheBoxLikeFfmpegsBilinearScaler)
{
    const fs::path file = mediaMp4H264();
    EXPECT_EQ(dec.GetBufferSize(), 0);
    ASSERT_TRUE(dec.LoadFileEx(file.string()));
    AVFramePtr frame;
    int64_t pos = 0, type = 0;
    while (!dec.DecodeVideoStreamQVQ(-1, pos, type, frame)) {
    }
    ASSERT_EQ(frame->width, 320);
    const std::string header = "P6\r133 100\r255\r";
    const int64_t total = static_cast<int64_t>(header.size()) + 133 * 100 * 3;
    std::vector<uint8_t> buf(static_cast<size_t>(total), 0xEE);
    int64_t len = 0;
    EXPECT_FALSE(dec.ConvertFrame2RGBQV(frame.get(), 160, 100, buf.data(), len, total - 1));
    EXPECT_EQ(buf[0], 0xEE);
    ASSERT_TRUE(dec.ConvertFrame2RGBQV(frame.get(), 160, 100, buf.data(), len, total));
    EXPECT_EQ(len, total);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(header.size())), header);
    const CommandResult r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                                 "scale=133:100:flags=bilinear:in_color_matrix=bt601", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.size(), 133u * 100 * 3);
    double diff = 0;
    for (size_t i = 0; i < r.out.size(); ++i)
        diff += std::abs(static_cast<int>(static_cast<uint8_t>(r.out[i])) - buf[header.size() + i]);
    EXPECT_LT(diff / static_cast<double>(r.out.size()), 1.0);  // the same scaler; only rounding may differ

    // A box the picture already fits keeps its size.
    std::vector<uint8_t> whole(320 * 240 * 3 + 20);
    len = 0;
    ASSERT_TRUE(dec.ConvertFrame2RGBQV(frame.get(), 0, 0, whole.data(), len, static_cast<int64_t>(whole.size())));
    EXPECT_EQ(len, 320 * 240 * 3 + static_cast<int64_t>(std::string("P6\r320 240\r255\r").size()));

    // A frame of a format the scaler does not know is refused, the buffer left alone.
    for (int format : {-1, 9999, static_cast<int>(AV_PIX_FMT_NB)}) {
        const int own = frame->format;
        frame->format = format;
        std::fill(buf.begin(), buf.end(), 0xEE);
        len = 0;
        EXPECT_FALSE(dec.ConvertFrame2RGBQV(frame.get(), 160, 100, buf.data(), len, total)) << format;
        frame->format = own;
        EXPECT_EQ(len, 0);
        EXPECT_EQ(buf[0], 0xEE);
    }
}

// The bitmap variants of the next-picture loop: every picture, as ffmpeg converts it to
// B,G,R (B,G,R,A) with the same scaler and matrix, with its packet position or best-effort
// time stamp; the pictures the decoder holds at the end come out before the end mark.
TEST_F(DecodeCoreTest, BitmapLoopsGiveEveryPictureAsFfmpegConvertsIt)
{
    for (const fs::path& file : {mediaMp4H264(), mediaAudioFirstH264()}) {
        SCOPED_TRACE(file.string());
        const auto expected = oraclePictures(file);
        const QJsonArray frames =
            ffprobe({"-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp", "-show_frames"}, file)
                .object()
                .value("frames")
                .toArray();
        for (int bits : {24, 32}) {
            SCOPED_TRACE(bits);
            const CommandResult rgb =
                run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-vf",
                     "scale=flags=bicubic:in_color_matrix=bt601", "-pix_fmt", bits == 32 ? "bgra" : "bgr24",
                     "-fps_mode", "passthrough", "-f", "framemd5", "-"});
            ASSERT_EQ(rgb.exitCode, 0) << rgb.err;
            std::vector<std::string> md5s;
            std::istringstream in(rgb.out);
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line[0] != '#')
                    md5s.push_back(line.substr(line.rfind(',') + 2));
            ASSERT_EQ(md5s.size(), expected.size());
            // The command line prints the same pictures.
            const CommandResult tool = run({(binDir() / "orvane-decode").string(), "bitmaps", file.string(), "--bits",
                                            std::to_string(bits), "--pos", bits == 24 ? "packet" : "time"});
            ASSERT_EQ(tool.exitCode, 0) << tool.err;
            std::istringstream lines(tool.out);
            size_t k = 0;
            for (std::string line; std::getline(lines, line); ++k) {
                const QStringList cols = QString::fromStdString(line).split('\t');
                ASSERT_EQ(cols.size(), 4) << line;
                ASSERT_LT(k, expected.size());
                EXPECT_EQ(cols[0].toStdString(), std::to_string(k));
                EXPECT_EQ(cols[2].toStdString(), expected[k].type);
                EXPECT_EQ(cols[3].toStdString(), md5s[k]);
                const int64_t want =
                    bits == 24 ? expected[k].pos
                               : frames.at(static_cast<int>(k)).toObject().value("best_effort_timestamp").toVariant().toLongLong();
                EXPECT_EQ(cols[1].toLongLong(), want);
            }
            EXPECT_EQ(k, expected.size());
            for (bool qv2 : {false, true}) {
                SCOPED_TRACE(qv2 ? "QV2" : "QV");
                ASSERT_TRUE(dec.LoadFileEx(file.string()));
                dec.SetBitmapBitsPixel(bits);
                const int stream = dec.FirstVideoStreamIndex();
                size_t n = 0;
                QImage bmp;
                for (int calls = 0; calls < 10000; ++calls) {
                    int64_t p = 0, type = 0;
                    if (!(qv2 ? dec.DecodeVideoStreamQV2(stream, p, type, &bmp)
                              : dec.DecodeVideoStreamQV(stream, p, type, &bmp)))
                        continue;
                    if (type == -2)
                        break;
                    ASSERT_LT(n, expected.size());
                    EXPECT_EQ(typeName(static_cast<int>(type)), expected[n].type);
                    const int64_t want =
                        qv2 ? frames.at(static_cast<int>(n)).toObject().value("best_effort_timestamp").toVariant().toLongLong()
                            : expected[n].pos;
                    EXPECT_EQ(p, want);
                    ASSERT_EQ(bmp.size(), QSize(expected[n].width, expected[n].height));
                    std::string rows;
                    for (int y = 0; y < bmp.height(); ++y)
                        rows.append(reinterpret_cast<const char*>(bmp.constScanLine(y)),
                                    static_cast<size_t>(bmp.width()) * static_cast<size_t>(bits / 8));
                    std::array<uint8_t, 16> d{};
                    av_md5_sum(d.data(), reinterpret_cast<const uint8_t*>(rows.data()), rows.size());
                    std::string hex;
                    for (uint8_t b : d) {
                        char two[3];
                        std::snprintf(two, sizeof two, "%02x", b);
                        hex += two;
                    }
                    EXPECT_EQ(hex, md5s[n]) << "picture " << n;
                    // The picture is the current one too.
                    EXPECT_EQ(dec.FrameInfo().Position, expected[n].pos);
                    ++n;
                }
                EXPECT_EQ(n, expected.size());
            }
        }
    }
    // Without a bitmap the loop still walks and names each picture.
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string()));
    int64_t p = 0, type = 0;
    while (!dec.DecodeVideoStreamQV(0, p, type, nullptr)) {
    }
    EXPECT_EQ(type, 1);
    EXPECT_GE(p, 0);
}

// A packed picture through the decoder's converter: the same bytes as ffmpeg's conversion
// of the same raw picture, as RGB rows and as a bitmap.
TEST_F(DecodeCoreTest, PackedPicturesConvertAsFfmpegDoes)
{
    TempDir tmp;
    struct Case {
        const char* pixFmt;
        int width, height;
    };
    for (const Case& c : {Case{"yuv420p", 160, 120}, Case{"yuv422p10le", 66, 50}, Case{"nv12", 64, 48}}) {
        SCOPED_TRACE(c.pixFmt);
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const fs::path raw = tmp / (std::string(c.pixFmt) + ".raw");
        const CommandResult made = run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size,
                                        "-frames:v", "1", "-pix_fmt", c.pixFmt, "-f", "rawvideo", raw.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const std::string picture = readFile(raw);
        for (int bits : {24, 32}) {
            const CommandResult theirs =
                run({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", c.pixFmt, "-s", size, "-i", raw.string(),
                     "-vf", "scale=flags=bicubic:in_color_matrix=bt601", "-pix_fmt", bits == 32 ? "bgra" : "bgr24", "-f",
                     "rawvideo", "-"});
            ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
            dec.SetBitmapBitsPixel(bits);
            const auto* src = reinterpret_cast<const uint8_t*>(picture.data());
            const int fmt = av_get_pix_fmt(c.pixFmt);
            const size_t rowBytes = static_cast<size_t>(c.width) * static_cast<size_t>(bits / 8);
            const uint8_t* rgb = dec.YUV2Buffer(src, fmt, c.width, c.height);
            ASSERT_NE(rgb, nullptr) << dec.LastErrMsg();
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(rgb), rowBytes * static_cast<size_t>(c.height)) ==
                        theirs.out);
            const QImage* bmp = dec.YUV2Bitmap(src, fmt, c.width, c.height);
            ASSERT_NE(bmp, nullptr) << dec.LastErrMsg();
            ASSERT_EQ(bmp->size(), QSize(c.width, c.height));
            std::string rows;
            for (int y = 0; y < bmp->height(); ++y)
                rows.append(reinterpret_cast<const char*>(bmp->constScanLine(y)), rowBytes);
            EXPECT_TRUE(rows == theirs.out);
        }
        // The command line gives the same rows.
        const fs::path out = tmp / "out.rgb";
        for (const char* via : {"buffer", "bitmap"}) {
            const CommandResult r = run({(binDir() / "orvane-decode").string(), "rgb", raw.string(), c.pixFmt,
                                         std::to_string(c.width), std::to_string(c.height), out.string(), "--via", via});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const CommandResult theirs =
                run({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", c.pixFmt, "-s", size, "-i", raw.string(),
                     "-vf", "scale=flags=bicubic:in_color_matrix=bt601", "-pix_fmt", "bgr24", "-f", "rawvideo", "-"});
            EXPECT_TRUE(readFile(out) == theirs.out) << via;
        }
    }
    // An endless stream on standard input: its first picture is converted as the same bytes
    // in a file are, and nothing after it is read.
    {
        const std::string tool = (binDir() / "orvane-decode").string();
        const fs::path one = tmp / "zero.raw", fromFile = tmp / "file.rgb", fromPipe = tmp / "pipe.rgb";
        writeFile(one, std::string(8, '\0'));
        ASSERT_EQ(run({tool, "rgb", one.string(), "gray", "4", "2", fromFile.string()}).exitCode, 0);
        const CommandResult r =
            run({"sh", "-c", "exec \"$0\" rgb - gray 4 2 \"$1\" </dev/zero", tool, fromPipe.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(readFile(fromPipe).size(), 24u);
        EXPECT_TRUE(readFile(fromPipe) == readFile(fromFile));
    }
    // Pictures the converter cannot take: null and the reason.
    const std::vector<uint8_t> bytes(64 * 48 * 2);
    for (int fmt : {-1, 9999}) {
        EXPECT_EQ(dec.YUV2Buffer(bytes.data(), fmt, 64, 48), nullptr);
        EXPECT_EQ(dec.LastErrMsg(), "Cannot initialize the toRGB conversion context");
        EXPECT_EQ(dec.YUV2Bitmap(bytes.data(), fmt, 64, 48), nullptr);
    }
    EXPECT_EQ(dec.YUV2Buffer(nullptr, AV_PIX_FMT_YUV420P, 64, 48), nullptr);
    EXPECT_EQ(dec.YUV2Bitmap(bytes.data(), AV_PIX_FMT_YUV420P, 0, 48), nullptr);
    // The placeholder decodes nothing and touches nothing.
    EXPECT_TRUE(dec.DecodeVideoFrame());
    EXPECT_EQ(dec.FileHandle(), nullptr);
}

TEST_F(DecodeCoreTest, FrameCopiesAreIndependent)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaTsMpeg2OpenGop().string()));
    AVFramePtr frame;
    int64_t pos = 0, type = 0;
    while (!dec.DecodeVideoStreamQVQ(-1, pos, type, frame)) {
    }
    AVMallocPtr<uint8_t> buffer;
    int64_t size = 0;
    AVFramePtr copy = TFFDecoder::CopyFrame(frame.get(), buffer, size);
    ASSERT_TRUE(copy);
    EXPECT_EQ(size, dec.GetBufferSize(frame.get()));
    EXPECT_FALSE(TFFDecoder::CopyFrameBuffer(frame.get(), buffer.get(), size - 1));
    ASSERT_TRUE(TFFDecoder::CopyFrameBuffer(frame.get(), buffer.get(), size));
    const std::string md5 = TFFDecoder::PictureMD5(frame.get());
    EXPECT_EQ(TFFDecoder::PictureMD5(copy.get()), md5);
    EXPECT_EQ(copy->pkt_pos, frame->pkt_pos);
    // Decoding on leaves the copy as it was.
    while (!dec.DecodeVideoStreamQVQ(-1, pos, type, frame)) {
    }
    EXPECT_EQ(TFFDecoder::PictureMD5(copy.get()), md5);
    EXPECT_TRUE(TFFDecoder::FreeVideoFrame(copy));
    EXPECT_FALSE(copy);
    EXPECT_TRUE(TFFDecoder::FreeBuffer(buffer));
}

TEST_F(DecodeCoreTest, StandaloneVideoOpener)
{
    const AVCodec* codec = nullptr;
    AVCodecContextPtr ctx;
    AVFormatContextPtr fmt;
    AVStream* st = nullptr;
    int idx = -1;
    ASSERT_TRUE(TFFDecoder::LoadFileForVideoDecoding(mediaAudioFirstH264().string(), codec, ctx, fmt, st, idx));
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(st->index, 1);
    EXPECT_TRUE(avcodec_is_open(ctx.get()));
    EXPECT_TRUE(TFFDecoder::CloseFileForVideoDecoding(ctx, fmt));
    EXPECT_FALSE(ctx);
    EXPECT_FALSE(TFFDecoder::LoadFileForVideoDecoding(mediaWav().string(), codec, ctx, fmt, st, idx));
    EXPECT_FALSE(TFFDecoder::LoadFileForVideoDecoding("/nonexistent/x.mp4", codec, ctx, fmt, st, idx));
}

// A time seek for a named stream finds that stream's key picture at or before the time,
// even when another video stream (with other key pictures) leads the file; without a
// stream named, the first video stream's, whatever stream FFmpeg would seek by default.
TEST(DecodeTool, TimeSeekFollowsTheNamedStream)
{
    // Under a 320-byte probe FFmpeg's default stream for seeking is the second one here.
    const fs::path file = makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=3", "-f", "lavfi", "-i",
                                     "testsrc2=size=80x48:rate=24:duration=3", "-map", "0", "-map", "1", "-c:v",
                                     "libx264", "-pix_fmt", "yuv420p", "-g:v:0", "25", "-g:v:1", "12", "-bf", "2"},
                                    "mkv");
    // Just before a key picture of the first stream, after one of the second's.
    const double t = 1.9;
    for (int stream : {0, 1, -1}) {
        SCOPED_TRACE(stream);
        const QJsonArray packets = ffprobe({"-select_streams", std::to_string(std::max(stream, 0)), "-show_entries",
                                            "packet=pts_time,pos,flags", "-show_packets"},
                                           file)
                                       .object()
                                       .value("packets")
                                       .toArray();
        int64_t want = -1;
        for (const auto& p : packets) {
            const QJsonObject o = p.toObject();
            if (o.value("flags").toString().startsWith('K') && o.value("pts_time").toString().toDouble() <= t)
                want = o.value("pos").toString().toLongLong();
        }
        std::vector<std::string> argv{(binDir() / "orvane-decode").string(), "seek", file.string(), "--time",
                                      std::to_string(t)};
        if (stream >= 0)
            argv.insert(argv.end(), {"--stream", std::to_string(stream)});
        const CommandResult r = run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const QStringList cols = QString::fromStdString(r.out).split('\t');
        ASSERT_EQ(cols.size(), 5);
        EXPECT_EQ(cols[2].toLongLong(), want);
        EXPECT_EQ(cols[3], "I");
    }
}

// The command-line front end prints what the component decodes, in the documented columns.
TEST(DecodeTool, FramesSeekAndAudioAgreeWithFfmpeg)
{
    const fs::path tool = binDir() / "orvane-decode";
    const fs::path file = mediaTsMpeg2OpenGop();
    const auto expected = oraclePictures(file);
    const CommandResult frames = run({tool.string(), "frames", file.string()});
    ASSERT_EQ(frames.exitCode, 0) << frames.err;
    std::istringstream lines(frames.out);
    std::string line;
    size_t n = 0;
    std::string keyLine;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols;
        std::istringstream cs(line);
        for (std::string c; std::getline(cs, c, '\t');)
            cols.push_back(c);
        ASSERT_EQ(cols.size(), 5u) << line;
        ASSERT_LT(n, expected.size());
        EXPECT_EQ(cols[0], std::to_string(n));
        EXPECT_EQ(cols[2], std::to_string(expected[n].pos));
        EXPECT_EQ(cols[3], expected[n].type);
        EXPECT_EQ(cols[4], expected[n].md5);
        if (n > 0 && cols[3] == "I" && keyLine.empty())
            keyLine = line;
        ++n;
    }
    EXPECT_EQ(n, expected.size());

    // A byte seek to a later key picture prints that picture's line, numbered 0.
    ASSERT_FALSE(keyLine.empty());
    const std::string keyPos = keyLine.substr(keyLine.find('\t', keyLine.find('\t') + 1) + 1).substr(0, keyLine.size());
    const std::string pos = keyPos.substr(0, keyPos.find('\t'));
    const CommandResult seek = run({tool.string(), "seek", file.string(), "--byte", pos});
    ASSERT_EQ(seek.exitCode, 0) << seek.err;
    EXPECT_EQ(seek.out, "0" + keyLine.substr(keyLine.find('\t')) + "\n");

    TempDir tmp;
    const fs::path wav = mediaWav44Stereo();
    const CommandResult audio = run({tool.string(), "audio", wav.string(), (tmp / "a.raw").string()});
    ASSERT_EQ(audio.exitCode, 0) << audio.err;
    EXPECT_EQ(readFile(tmp / "a.raw"), ffmpegS16(wav));
    const CommandResult resampled =
        run({tool.string(), "audio", file.string(), (tmp / "b.raw").string(), "--rate", "48000", "--channels", "1"});
    ASSERT_EQ(resampled.exitCode, 0) << resampled.err;
    EXPECT_TRUE(readFile(tmp / "b.raw") == ffmpegS16(file, {"-ar", "48000", "-ac", "1"}));

    // A transport stream whose audio comes first: its picture size is not in the first
    // 320 bytes, yet every picture is decoded and a picture saved as ffmpeg saves it.
    const fs::path audioFirst = mediaTsAudioFirst();
    const auto pictures = oraclePictures(audioFirst);
    const CommandResult all = run({tool.string(), "frames", audioFirst.string()});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    std::istringstream allLines(all.out);
    size_t k = 0;
    for (std::string l; std::getline(allLines, l); ++k) {
        ASSERT_LT(k, pictures.size());
        EXPECT_EQ(l.substr(l.rfind('\t') + 1), pictures[k].md5) << l;
    }
    EXPECT_EQ(k, pictures.size());
    const CommandResult ppm = run({tool.string(), "ppm", audioFirst.string(), "3", (tmp / "p.ppm").string()});
    ASSERT_EQ(ppm.exitCode, 0) << ppm.err;
    const CommandResult ref = run({"ffmpeg", "-v", "error", "-i", audioFirst.string(), "-vf", "select=eq(n\\,3)",
                                   "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    const std::string got = readFile(tmp / "p.ppm");
    ASSERT_GE(got.size(), ref.out.size());
    EXPECT_EQ(got.substr(0, got.size() - ref.out.size()), "P6\r160 120\r255\r");
    EXPECT_TRUE(got.substr(got.size() - ref.out.size()) == ref.out);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"frames", (tmp / "missing.ts").string()}, {"frames"}, {"seek", file.string()}, {"bogus", file.string()}}) {
        std::vector<std::string> argv{tool.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandResult r = run(argv);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("orvane-decode: ", 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace orvane::test

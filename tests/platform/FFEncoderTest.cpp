// The transcoder against the ffmpeg and ffprobe programs: every hooked picture must be
// the row ffprobe lists for that stream and hash like ffmpeg's framemd5; the WAV must
// hold ffmpeg's own samples behind a 78-byte header.

#include "FFEncoder.h"
#include "FFLogger.h"

#include "DecoderBlame.h"
#include "TestSupport.h"
#include "WavWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMetaObject>
#include <QJsonArray>
#include <QJsonObject>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::test;
using ::testing::HasSubstr;

namespace {

fs::path h264Mp4()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-c:v", "libx264", "-bf", "3",
                      "-g", "12", "-pix_fmt", "yuv420p"},
                     "mp4");
}
fs::path mpeg2OpenGopTs()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25:duration=3", "-c:v", "mpeg2video", "-bf",
                      "2", "-g", "12", "-q:v", "4", "-f", "mpegts"},
                     "ts");
}
fs::path twoVideoStreams()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                      "mandelbrot=size=176x144:rate=15", "-map", "0:v", "-map", "1:v", "-t", "2", "-c:v", "libx264",
                      "-bf", "2"},
                     "mkv");
}
// Pictures large enough to be decoded into large pages.
fs::path uhdHevc10()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25:duration=0.4", "-c:v", "libx265",
                      "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le"},
                     "mp4");
}
fs::path h264Ts()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v", "libx264", "-bf", "2",
                      "-g", "25", "-f", "mpegts"},
                     "ts");
}
// Video, a mono default audio stream and a stereo one, and a title tag.
fs::path audioSource(bool firstAudioDefault)
{
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=2", "-f", "lavfi", "-i",
                                  "sine=frequency=880:sample_rate=22050:duration=2,aformat=channel_layouts=stereo",
                                  "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "aac",
                                  "-metadata", "title=A title that ffmpeg would put in the header", "-metadata",
                                  "artist=Somebody"};
    if (!firstAudioDefault) {
        args.push_back("-disposition:a:0");
        args.push_back("0");
    }
    return makeMedia(args, "mp4");
}

// A copy of a transport stream whose payload is garbled in a run of packets, headers kept,
// so that the demuxer delivers damaged packets to the decoder.
fs::path damagedCopy(const fs::path& src, const TempDir& dir)
{
    std::string data = readFile(src);
    const size_t first = (data.size() / 188) * 2 / 5, count = 60;
    uint32_t seed = 12345;
    for (size_t p = first; p < first + count && (p + 1) * 188 <= data.size(); ++p) {
        if (p % 3)
            continue;
        for (size_t i = p * 188 + 8; i < (p + 1) * 188; ++i) {
            seed = seed * 1103515245u + 12345u;
            data[i] = static_cast<char>(seed >> 24);
        }
    }
    const fs::path out = dir / "damaged.ts";
    writeFile(out, data);
    return out;
}

std::string text(const QJsonValue& v)
{
    if (v.isUndefined() || v.isNull())
        return "N/A";
    if (v.isDouble())
        return std::to_string(static_cast<int64_t>(v.toDouble()));
    return v.toString().toStdString();
}
std::string tsText(int64_t v)
{
    return v == AV_NOPTS_VALUE ? "N/A" : std::to_string(v);
}

struct HookRow {
    // pts pkt_dts pkt_pos pkt_size pict_type coded_picture_number width height, then the
    // record's PTS in microseconds and its pixel format
    std::string row;
    std::string md5;
    int taskIndex = 0;
    int frameNumber = 0;
    int flags = 0;
};

std::string rowText(const std::vector<std::string>& f)
{
    std::string s;
    for (const auto& x : f)
        s += x + " ";
    return s;
}

AVRational parseRational(const std::string& s)
{
    AVRational r{0, 1};
    std::sscanf(s.c_str(), "%d/%d", &r.num, &r.den);
    return r;
}

// What ffprobe says of each picture, in the layout of HookRow::row; the record's PTS is
// the best-effort time stamp in microseconds.
std::vector<std::string> ffprobeRows(const fs::path& file, int stream)
{
    QJsonDocument doc = ffprobe({"-select_streams", std::to_string(stream), "-show_frames", "-show_entries",
                                 "frame=pts,pkt_dts,pkt_pos,pkt_size,pict_type,coded_picture_number,width,height,"
                                 "best_effort_timestamp,pix_fmt:stream=time_base"},
                                file);
    const AVRational tb = parseRational(text(doc.object()["streams"].toArray().first().toObject()["time_base"]));
    std::vector<std::string> rows;
    for (const auto& f : doc.object()["frames"].toArray()) {
        const QJsonObject o = f.toObject();
        const QJsonValue best = o["best_effort_timestamp"];
        const std::string us = best.isDouble() ? std::to_string(av_rescale_q(static_cast<int64_t>(best.toDouble()),
                                                                             tb, AVRational{1, 1000000}))
                                               : "N/A";
        rows.push_back(rowText({text(o["pts"]), text(o["pkt_dts"]), text(o["pkt_pos"]), text(o["pkt_size"]),
                                text(o["pict_type"]), text(o["coded_picture_number"]), text(o["width"]),
                                text(o["height"]), us, text(o["pix_fmt"])}));
    }
    return rows;
}

std::vector<std::string> framemd5(const fs::path& file, int stream)
{
    CommandResult r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:" + std::to_string(stream),
                           "-vsync", "passthrough", "-f", "framemd5", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> sums;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        sums.push_back(line.substr(line.rfind(',') + 2));
    }
    return sums;
}

// Runs one video task over `stream` and keeps every hook call.
std::vector<HookRow> hookRows(const fs::path& file, int stream, const std::string& inputOptions = "-vsync passthrough")
{
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    std::vector<HookRow> rows;
    std::vector<uint8_t> buf;
    enc.OnFrameInputHook = [&](TFFEncoder*, TFrameHookInfo* info, int64_t pkt_pos, int64_t pkt_size,
                               int64_t coded_pic_num, int pict_type, int64_t pkt_pts, int64_t pkt_dts, int pkt_flags) {
        HookRow r;
        r.flags = pkt_flags;
        const char type[2] = {av_get_picture_type_char(static_cast<AVPictureType>(pict_type)), 0};
        const char* fmtName = av_get_pix_fmt_name(static_cast<AVPixelFormat>(info->PixFmt));
        r.row = rowText({tsText(pkt_pts), tsText(pkt_dts), pkt_pos < 0 ? "N/A" : std::to_string(pkt_pos),
                         std::to_string(pkt_size), type, std::to_string(coded_pic_num), std::to_string(info->Width),
                         std::to_string(info->Height), std::to_string(info->PTS), fmtName ? fmtName : "?"});
        const auto fmt = static_cast<AVPixelFormat>(info->PixFmt);
        const int size = av_image_get_buffer_size(fmt, info->Width, info->Height, 1);
        buf.resize(static_cast<size_t>(size));
        av_image_copy_to_buffer(buf.data(), size, info->Picture->data, info->Picture->linesize, fmt, info->Width,
                                info->Height, 1);
        r.md5 = QCryptographicHash::hash(QByteArrayView(buf.data(), size), QCryptographicHash::Md5).toHex().toStdString();
        r.taskIndex = info->TaskIndex;
        r.frameNumber = info->FrameNumber;
        rows.push_back(r);
    };
    TInputOptions in;
    InitInputOptions(in);
    in.Options = inputOptions;
    const int t = enc.AddTask(file.string(), &in);
    EXPECT_EQ(t, 0) << enc.LastErrMsg();
    TOutputOptions out;
    InitOutputOptions(out);
    out.Options = "-map 0:" + std::to_string(stream) + " -an -sn -f null";
    out.FrameInputHook = true;
    EXPECT_EQ(enc.SetOutput(t, "C:\\Video_" + std::to_string(stream) + ".mkv", &out), 0) << enc.LastErrMsg();
    enc.Start(0);
    return rows;
}

// For each picture ffmpeg decodes (single-threaded, display order): whether it reports
// it as corrupt. Its warning comes just before the picture's -debug_ts line.
std::vector<bool> corruptPictures(const fs::path& file, int stream)
{
    CommandResult r = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "repeat+level+info", "-debug_ts",
                           "-threads", "1", "-i", file.string(), "-map", "0:" + std::to_string(stream), "-f", "null",
                           "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<bool> pictures;
    bool pending = false;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
        if (line.find("corrupt decoded frame in stream " + std::to_string(stream)) != std::string::npos)
            pending = true;
        else if (line.find("decoder -> ist_index:" + std::to_string(stream) + " type:video") != std::string::npos) {
            pictures.push_back(pending);
            pending = false;
        }
    }
    return pictures;
}

// Runs one video task whose output filters its pictures and keeps every output hook
// call: the packed picture's PTS, size and MD5.
struct OutputRow {
    int64_t ptsUs = 0;
    int size = 0;
    std::string md5;
    int frameNumber = 0;
};
std::vector<OutputRow> outputRows(const fs::path& file, int stream, const std::string& filter, int& inputHooks)
{
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    std::vector<OutputRow> rows;
    std::vector<uint8_t> buf;
    inputHooks = 0;
    enc.OnFrameInputHook = [&](TFFEncoder*, TFrameHookInfo*, int64_t, int64_t, int64_t, int, int64_t, int64_t, int) {
        ++inputHooks;
    };
    enc.OnFrameOutputHook = [&](TFFEncoder*, TFrameHookInfo* info, int64_t, int64_t, int64_t, int, int64_t, int64_t,
                                int) {
        OutputRow r;
        const auto fmt = static_cast<AVPixelFormat>(info->PixFmt);
        r.size = av_image_get_buffer_size(fmt, info->Width, info->Height, 1);
        buf.resize(static_cast<size_t>(r.size));
        av_image_copy_to_buffer(buf.data(), r.size, info->Picture->data, info->Picture->linesize, fmt, info->Width,
                                info->Height, 1);
        r.md5 = QCryptographicHash::hash(QByteArrayView(buf.data(), r.size), QCryptographicHash::Md5).toHex().toStdString();
        r.ptsUs = info->PTS;
        r.frameNumber = info->FrameNumber;
        rows.push_back(r);
    };
    TInputOptions in;
    InitInputOptions(in);
    in.Options = "-vsync passthrough";
    const int t = enc.AddTask(file.string(), &in);
    EXPECT_EQ(t, 0) << enc.LastErrMsg();
    TOutputOptions out;
    InitOutputOptions(out);
    out.Options = "-map 0:" + std::to_string(stream) + " -an -sn -vf " + filter + " -f null";
    out.FrameOutputHook = true;
    EXPECT_EQ(enc.SetOutput(t, "C:\\Video_" + std::to_string(stream) + ".mkv", &out), 0) << enc.LastErrMsg();
    enc.Start(0);
    return rows;
}

}  // namespace

// Each hooked picture is ffprobe's row for it, in ffprobe's order, and its packed
// picture hashes like ffmpeg's framemd5.
TEST(FFEncoderVideo, HookMatchesFfprobeAndFramemd5)
{
    struct Case {
        const char* name;
        fs::path file;
        int stream;
    };
    const Case cases[] = {{"h264 with B-frames in MP4", h264Mp4(), 0},
                          {"MPEG-2 open GOP in TS", mpeg2OpenGopTs(), 0},
                          {"first of two video streams", twoVideoStreams(), 0},
                          {"second of two video streams", twoVideoStreams(), 1},
                          {"4K HEVC 10-bit", uhdHevc10(), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hooks = hookRows(c.file, c.stream);
        const auto probe = ffprobeRows(c.file, c.stream);
        const auto sums = framemd5(c.file, c.stream);
        ASSERT_FALSE(probe.empty());
        ASSERT_EQ(hooks.size(), probe.size());
        ASSERT_EQ(hooks.size(), sums.size());
        for (size_t i = 0; i < hooks.size(); ++i) {
            EXPECT_EQ(hooks[i].row, probe[i]) << "picture " << i;
            EXPECT_EQ(hooks[i].md5, sums[i]) << "picture " << i;
            EXPECT_EQ(hooks[i].frameNumber, static_cast<int>(i) + 1);
            EXPECT_EQ(hooks[i].taskIndex, 0);
        }
    }
}

TEST(FFEncoderVideo, ForcedInputFormatIsUsed)
{
    const auto file = mpeg2OpenGopTs();
    EXPECT_EQ(hookRows(file, 0, "-f mpegts -vsync passthrough").size(), ffprobeRows(file, 0).size());
}

// The output hook sees the pictures that reach the output after the filter graph: as
// many as ffmpeg's framemd5 of the same graph lists, at its times, of its sizes and
// contents; the input hook, not asked for, is never called.
TEST(FFEncoderVideo, OutputHookSeesFilteredPictures)
{
    const char* const filters[] = {"scale=160:90,format=gray", "select=not(mod(n\\,3))", "fps=10", "null"};
    for (const fs::path& file : {h264Mp4(), mpeg2OpenGopTs()}) {
        for (const char* filter : filters) {
            SCOPED_TRACE(file.filename().string() + " -vf " + filter);
            int inputHooks = -1;
            const auto rows = outputRows(file, 0, filter, inputHooks);
            EXPECT_EQ(inputHooks, 0);
            CommandResult r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:0", "-vf",
                                   filter, "-vsync", "passthrough", "-f", "framemd5", "-"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            AVRational tb{0, 1};
            std::vector<OutputRow> ref;
            std::istringstream in(r.out);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("#tb 0: ", 0) == 0)
                    tb = parseRational(line.substr(7));
                if (line.empty() || line[0] == '#')
                    continue;
                // stream, dts, pts, duration, size, hash
                OutputRow o;
                long long pts = 0;
                char hash[64] = {};
                ASSERT_EQ(std::sscanf(line.c_str(), "%*d, %*[^,], %lld, %*[^,], %d, %63s", &pts, &o.size, hash), 3)
                    << line;
                o.ptsUs = av_rescale_q(pts, tb, AVRational{1, 1000000});
                o.md5 = hash;
                ref.push_back(o);
            }
            ASSERT_FALSE(ref.empty());
            ASSERT_EQ(rows.size(), ref.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                // framemd5 keeps the time in its own time base: equal to the tick.
                EXPECT_NEAR(static_cast<double>(rows[i].ptsUs), static_cast<double>(ref[i].ptsUs),
                            1e6 * av_q2d(tb) / 2)
                    << "picture " << i;
                EXPECT_EQ(rows[i].size, ref[i].size) << "picture " << i;
                EXPECT_EQ(rows[i].md5, ref[i].md5) << "picture " << i;
                EXPECT_EQ(rows[i].frameNumber, static_cast<int>(i) + 1);
            }
        }
    }
}

// A video task whose output options ask for neither frame hook never calls a handler.
TEST(FFEncoderVideo, NoHookAskedNoHookCalled)
{
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    int hooks = 0, ends = 0;
    enc.OnFrameInputHook = [&](TFFEncoder*, TFrameHookInfo*, int64_t, int64_t, int64_t, int, int64_t, int64_t, int) {
        ++hooks;
    };
    enc.OnFrameOutputHook = enc.OnFrameInputHook;
    enc.OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) { ends += t.Finished; };
    TOutputOptions out;
    InitOutputOptions(out);
    out.Options = "-map 0:0 -an -sn -vf scale=64:48 -f null";
    ASSERT_EQ(enc.AddTask(h264Mp4().string()), 0);
    ASSERT_EQ(enc.SetOutput(0, "C:\\Video_0.mkv", &out), 0) << enc.LastErrMsg();
    enc.Start(0);
    EXPECT_EQ(ends, 2);  // the task and the run both finished: pictures were decoded
    EXPECT_EQ(hooks, 0);
}

// Start(0): per task OnStart, its hooks, OnTerminate, all on the calling thread; then
// one more OnTerminate with -1 and Finished.
TEST(FFEncoderRun, EventOrderAcrossTasks)
{
    TempDir dir;
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    std::vector<std::string> events;
    const auto caller = std::this_thread::get_id();
    bool allOnCaller = true;
    auto note = [&](const std::string& e) {
        allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
        if (events.empty() || events.back() != e)
            events.push_back(e);
    };
    enc.OnStart = [&](TFFEncoder*, int i) { note("start " + std::to_string(i)); };
    enc.OnFrameInputHook = [&](TFFEncoder*, TFrameHookInfo* info, int64_t, int64_t, int64_t, int, int64_t, int64_t,
                               int) { note("hook " + std::to_string(info->TaskIndex)); };
    enc.OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) {
        note("end " + std::to_string(t.TaskIndex) + (t.Finished ? " finished" : "") +
             (t.Exception ? " " + t.ExceptionMsg : ""));
    };
    const auto src = audioSource(true);
    TOutputOptions video;
    InitOutputOptions(video);
    video.Options = "-map 0:0 -an -sn -f null";
    video.FrameInputHook = true;
    TOutputOptions audio;
    InitOutputOptions(audio);
    audio.Options = "-vn -sn -ar 44100 -ac 2 -c:a pcm_s16le";
    TInputOptions in;
    InitInputOptions(in);
    in.Options = "-vsync passthrough";
    ASSERT_EQ(enc.AddTask(src.string(), &in), 0);
    ASSERT_EQ(enc.SetOutput(0, "C:\\Video_0.mkv", &video), 0) << enc.LastErrMsg();
    ASSERT_EQ(enc.AddTask(src.string()), 1);
    ASSERT_EQ(enc.SetOutput(1, (dir / "a.wav").string(), &audio), 0) << enc.LastErrMsg();
    ASSERT_EQ(enc.AddTask(src.string(), &in), 2);
    ASSERT_EQ(enc.SetOutput(2, "C:\\Video_0.mkv", &video), 0);
    ASSERT_EQ(enc.TasksCount(), 3);
    enc.Start(0);
    EXPECT_THAT(events, ::testing::ElementsAre("start 0", "hook 0", "end 0 finished", "start 1", "end 1 finished",
                                               "start 2", "hook 2", "end 2 finished", "end -1 finished"));
    EXPECT_TRUE(allOnCaller);
    enc.ClearTasks();
    EXPECT_EQ(enc.TasksCount(), 0);
}

// A handler that throws ends its task with the exception; the hook lock is free again,
// so the next task's pictures still reach the handler.
TEST(FFEncoderRun, ThrowingHandlerEndsOnlyItsTask)
{
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    std::vector<int> hooksPerTask(2, 0);
    std::vector<TTerminateInfo> ends;
    enc.OnFrameInputHook = [&](TFFEncoder*, TFrameHookInfo* info, int64_t, int64_t, int64_t, int, int64_t, int64_t,
                               int) {
        if (++hooksPerTask[static_cast<size_t>(info->TaskIndex)] == 3 && info->TaskIndex == 0)
            throw std::runtime_error("handler gave up");
    };
    enc.OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) { ends.push_back(t); };
    TOutputOptions out;
    InitOutputOptions(out);
    out.Options = "-map 0:0 -an -sn -f null";
    out.FrameInputHook = true;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(enc.AddTask(h264Mp4().string()), i);
        ASSERT_EQ(enc.SetOutput(i, "x.mkv", &out), 0);
    }
    enc.Start(0);
    EXPECT_EQ(hooksPerTask[0], 3);
    EXPECT_EQ(hooksPerTask[1], static_cast<int>(ffprobeRows(h264Mp4(), 0).size()));
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_TRUE(ends[0].Exception);
    EXPECT_FALSE(ends[0].Finished);
    EXPECT_THAT(ends[0].ExceptionMsg, HasSubstr("handler gave up"));
    EXPECT_TRUE(ends[1].Finished);
    EXPECT_EQ(ends[2].TaskIndex, -1);
    EXPECT_TRUE(ends[2].Finished);
}

// Stop from another thread ends the running task at its next packet and runs no more tasks.
TEST(FFEncoderRun, StopFromAnotherThread)
{
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, released = false;
    int hooks = 0;
    std::vector<TTerminateInfo> ends;
    std::vector<int> starts;
    enc.OnStart = [&](TFFEncoder*, int i) { starts.push_back(i); };
    enc.OnFrameInputHook = [&](TFFEncoder*, TFrameHookInfo*, int64_t, int64_t, int64_t, int, int64_t, int64_t, int) {
        if (++hooks != 3)
            return;
        std::unique_lock lk(m);
        reached = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
    };
    enc.OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) { ends.push_back(t); };
    TOutputOptions out;
    InitOutputOptions(out);
    out.Options = "-map 0:0 -an -sn -f null";
    out.FrameInputHook = true;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(enc.AddTask(h264Mp4().string()), i);
        ASSERT_EQ(enc.SetOutput(i, "x.mkv", &out), 0);
    }
    std::thread runner([&] { enc.Start(0); });
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return reached; });
    }
    enc.Stop(false);
    {
        std::lock_guard lk(m);
        released = true;
    }
    cv.notify_all();
    enc.Stop(true);
    EXPECT_FALSE(enc.Running());
    runner.join();
    EXPECT_LT(hooks, static_cast<int>(ffprobeRows(h264Mp4(), 0).size()));
    EXPECT_EQ(starts, std::vector<int>{0});
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].TaskIndex, 0);
    EXPECT_FALSE(ends[0].Finished);
    EXPECT_EQ(ends[1].TaskIndex, -1);
    EXPECT_FALSE(ends[1].Finished);
}

namespace {

std::unique_ptr<QCoreApplication> makeApp()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

void addVideoTask(TFFEncoder& enc)
{
    TOutputOptions out;
    InitOutputOptions(out);
    out.Options = "-map 0:0 -an -sn -f null";
    const int t = enc.AddTask(h264Mp4().string());
    ASSERT_GE(t, 0) << enc.LastErrMsg();
    ASSERT_EQ(enc.SetOutput(t, "x.mkv", &out), 0) << enc.LastErrMsg();
}

}  // namespace

// Stop(true) on the main thread runs the run's own events that wait for the main
// thread (so it cannot deadlock), but no other event: nothing else of the program runs
// in the middle of the caller, nor in the destructor, which stops the same way.
TEST(FFEncoderThreads, WaitingOnTheMainThreadRunsOnlyTheRunsEvents)
{
    auto app = makeApp();
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "Stop(true)");
        auto enc = std::make_unique<TFFEncoder>();
        ASSERT_TRUE(enc->TriggerEventInMainThread());
        std::vector<std::pair<int, bool>> ends;  // task index, on the main thread
        const auto mainId = std::this_thread::get_id();
        std::atomic<bool> started{false};
        enc->OnStart = [&](TFFEncoder*, int) { started = true; };
        enc->OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) {
            ends.push_back({t.TaskIndex, std::this_thread::get_id() == mainId});
        };
        addVideoTask(*enc);
        bool otherRan = false;
        QMetaObject::invokeMethod(app.get(), [&] { otherRan = true; }, Qt::QueuedConnection);
        enc->Start(1);
        // Time for the run to hand its OnStart to this thread, which is not running events.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (destroy) {
            enc.reset();
            EXPECT_TRUE(ends.empty());  // no handler runs while its owner destroys the encoder
        } else {
            enc->Stop(true);
            EXPECT_FALSE(enc->Running());
            ASSERT_TRUE(started);
            ASSERT_EQ(ends.size(), 2u);
            EXPECT_EQ(ends[0], std::make_pair(0, true));
            EXPECT_EQ(ends[1], std::make_pair(-1, true));
        }
        EXPECT_FALSE(otherRan);
        QCoreApplication::processEvents();
        EXPECT_TRUE(otherRan);
    }
}

// A handler of the run may destroy the encoder, here its last OnTerminate of a run on a
// thread of its own, on that thread or handed to the main thread: the run ends without
// joining itself or touching the encoder again.
TEST(FFEncoderThreads, DestroyedByItsOwnTerminateHandler)
{
    auto app = makeApp();
    for (bool onMain : {false, true}) {
        SCOPED_TRACE(onMain ? "events on the main thread" : "events on the run's thread");
        auto enc = std::make_unique<TFFEncoder>();
        enc->SetTriggerEventInMainThread(onMain);
        std::atomic<bool> destroyed{false};
        int ends = 0;
        enc->OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) {
            ++ends;
            if (t.TaskIndex == -1) {
                enc.reset();
                destroyed = true;
            }
        };
        addVideoTask(*enc);
        enc->Start(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!destroyed && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(destroyed);
        EXPECT_EQ(ends, 2);
    }
    // The detached runs have nothing left to do; give them a moment to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Refused tasks and outputs: a negative result and a message that names the fault.
TEST(FFEncoderOptions, RefusedWithClearMessage)
{
    TempDir dir;
    const std::string src = audioSource(true).string();
    struct InCase {
        std::string file, options, message;
    };
    const InCase inputs[] = {{src, "-vsync passthrough -threads 4", "Unrecognized option 'threads'"},
                             {src, "-f nosuchformat", "Unknown input format: nosuchformat"},
                             {src, "-vsync sometimes", "Invalid value 'sometimes' for option 'vsync'"},
                             // Outputs that take every picture as it comes cannot honour these.
                             {src, "-vsync cfr", "Unsupported value 'cfr' for option 'vsync'"},
                             {src, "-vsync 2", "Unsupported value '2' for option 'vsync'"},
                             {src, "-vsync drop", "Unsupported value 'drop' for option 'vsync'"},
                             {src, "-f", "Missing argument for option 'f'"},
                             {(dir / "missing.mp4").string(), "", "missing.mp4"}};
    for (const auto& c : inputs) {
        SCOPED_TRACE(c.options);
        TFFEncoder enc;
        TInputOptions in;
        InitInputOptions(in);
        in.Options = c.options;
        EXPECT_LT(enc.AddTask(c.file, &in), 0);
        EXPECT_THAT(enc.LastErrMsg(), HasSubstr(c.message));
        EXPECT_EQ(enc.TasksCount(), 0);
    }
    struct OutCase {
        std::string file, options, message;
    };
    const std::string wav = (dir / "a.wav").string();
    const OutCase outputs[] = {{"v.mkv", "-map 0:0 -an -sn -f null -preset fast", "Unrecognized option 'preset'"},
                               {"v.mkv", "-map 0:9 -f null", "Stream map '0:9' matches no streams."},
                               {"v.mkv", "-map 0:0 -f matroska", "'matroska' is not a suitable output format"},
                               {wav, "-vn -sn -c:a mp3", "Unknown encoder 'mp3'"},
                               {wav, "-vn -an", "Output file #0 does not contain any stream"},
                               {wav, "-vn -ar fast", "Invalid value 'fast' for option 'ar'"},
                               {"v.mkv", "-vn -sn", "Unable to find a suitable output format for 'v.mkv'"},
                               {wav, "-map 0:0", "WAV output cannot take the video stream"},
                               {"v.mkv", "-map 0:0 -vf nosuchfilter -f null", "Error initializing the video filter"},
                               {"v.mkv", "-map 0:0 -vf null -vf null -f null", "Only one video filter graph"}};
    for (const auto& c : outputs) {
        SCOPED_TRACE(c.options);
        TFFEncoder enc;
        ASSERT_EQ(enc.AddTask(src), 0);
        TOutputOptions out;
        InitOutputOptions(out);
        out.Options = c.options;
        EXPECT_LT(enc.SetOutput(0, c.file, &out), 0);
        EXPECT_THAT(enc.LastErrMsg(), HasSubstr(c.message));
    }
    EXPECT_FALSE(fs::exists(wav));

    // A task whose output was refused still runs its events, ending with the reason.
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    std::vector<TTerminateInfo> ends;
    enc.OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) { ends.push_back(t); };
    ASSERT_EQ(enc.AddTask(src), 0);
    enc.Start(0);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_TRUE(ends[0].Exception);
    EXPECT_THAT(ends[0].ExceptionMsg, HasSubstr("no output"));
    EXPECT_EQ(ends[1].TaskIndex, -1);
}

namespace {

struct WavRun {
    std::string wav;
    TTerminateInfo end;
};

WavRun runAudioTask(const fs::path& src, const fs::path& out)
{
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    int hooks = 0;
    WavRun r;
    enc.OnFrameInputHook = [&](TFFEncoder*, TFrameHookInfo*, int64_t, int64_t, int64_t, int, int64_t, int64_t, int) {
        ++hooks;
    };
    enc.OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) {
        if (t.TaskIndex == 0)
            r.end = t;
    };
    TOutputOptions opts;
    InitOutputOptions(opts);
    opts.Options = "-vn -sn -ar 44100 -ac 2 -c:a pcm_s16le";
    EXPECT_EQ(enc.AddTask(src.string()), 0) << enc.LastErrMsg();
    EXPECT_EQ(enc.SetOutput(0, out.string(), &opts), 0) << enc.LastErrMsg();
    enc.Start(0);
    EXPECT_EQ(hooks, 0);  // no frame hook asked for
    r.wav = readFile(out);
    return r;
}

uint32_t le32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

// The WAV of an audio task: ffmpeg's samples for the stream ffmpeg itself would pick,
// behind a header of exactly 78 bytes whatever tags the source has; python's wave
// module reads it as 44.1 kHz stereo 16-bit. Audio whose layout and rate change on the
// way gives ffmpeg's samples too, none more at the change.
TEST(FFEncoderAudio, WavHoldsFfmpegSamplesBehind78ByteHeader)
{
    TempDir work;
    const fs::path surround48k = makeMedia({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                                            "-af", "aformat=channel_layouts=5.1", "-c:a", "aac", "-f", "adts"},
                                           "aac");
    const fs::path stereo44k = makeMedia({"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=1",
                                          "-ac", "2", "-c:a", "aac", "-f", "adts"},
                                         "aac");
    const fs::path switching = work / "switching.aac";
    writeFile(switching, readFile(surround48k) + readFile(stereo44k));
    const struct {
        const char* name;
        fs::path source;
    } cases[] = {
        {"mono stream is the default", audioSource(true)},
        {"no default: most channels", audioSource(false)},
        {"5.1 at 48 kHz, then stereo at 44.1 kHz", switching},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path& src = c.source;
        // Named streams are plain paths with a colon: never a protocol.
        const fs::path out = dir / "src.data:File_a.wav";
        const WavRun r = runAudioTask(src, out);
        EXPECT_TRUE(r.end.Finished) << r.end.ExceptionMsg;
        ASSERT_GE(r.wav.size(), 78u);

        CommandResult ref = run({"ffmpeg", "-v", "error", "-nostdin", "-i", src.string(), "-vn", "-sn", "-ar", "44100",
                                 "-ac", "2", "-c:a", "pcm_s16le", "-f", "s16le", "-"});
        ASSERT_EQ(ref.exitCode, 0) << ref.err;
        ASSERT_FALSE(ref.out.empty());
        EXPECT_EQ(r.wav.size() - 78, ref.out.size());
        EXPECT_TRUE(r.wav.substr(78) == ref.out) << "samples differ from ffmpeg's";

        EXPECT_EQ(r.wav.substr(0, 4), "RIFF");
        EXPECT_EQ(le32(r.wav, 4), r.wav.size() - 8);
        EXPECT_EQ(r.wav.substr(36, 4), "LIST");
        EXPECT_EQ(r.wav.substr(70, 4), "data");
        EXPECT_EQ(le32(r.wav, 74), r.wav.size() - 78);

        CommandResult py = run({"python3", "-c",
                                "import wave,sys\nw=wave.open(sys.argv[1])\n"
                                "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes())",
                                out.string()});
        ASSERT_EQ(py.exitCode, 0) << py.err;
        EXPECT_EQ(py.out, "2 2 44100 " + std::to_string(ref.out.size() / 4) + "\n");
        // Nothing but the WAV itself is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

// A run stopped before the audio task reads anything still leaves a complete, empty WAV.
TEST(FFEncoderAudio, StoppedTaskLeavesCompleteWav)
{
    TempDir dir;
    const fs::path out = dir / "a.wav";
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    std::vector<TTerminateInfo> ends;
    enc.OnStart = [](TFFEncoder* e, int) { e->Stop(true); };  // from the run's own thread: no waiting
    enc.OnTerminate = [&](TFFEncoder*, const TTerminateInfo& t) { ends.push_back(t); };
    TOutputOptions opts;
    InitOutputOptions(opts);
    opts.Options = "-vn -sn -ar 44100 -ac 2 -c:a pcm_s16le";
    ASSERT_EQ(enc.AddTask(audioSource(true).string()), 0);
    ASSERT_EQ(enc.SetOutput(0, out.string(), &opts), 0) << enc.LastErrMsg();
    enc.Start(0);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_FALSE(ends[0].Finished);
    EXPECT_FALSE(ends[0].Exception) << ends[0].ExceptionMsg;
    const std::string wav = readFile(out);
    ASSERT_EQ(wav.size(), 78u);
    EXPECT_EQ(le32(wav, 4), 70u);
    EXPECT_EQ(le32(wav, 74), 0u);
    CommandResult py = run({"python3", "-c", "import wave,sys\nprint(wave.open(sys.argv[1]).getnframes())", out.string()});
    EXPECT_EQ(py.out, "0\n") << py.err;
}

// A WAV whose writer never finished (its task failed) is not left behind, also where
// the name is so long that the writer's own files beside it take a shortened name.
TEST(FFEncoderAudio, UnfinishedWavLeavesNothing)
{
    TempDir dir;
    for (const std::string& name : {std::string("a.wav"), std::string(240, 'n') + ".wav"}) {
        SCOPED_TRACE(name.size());
        const fs::path out = dir / name;
        {
            TWavWriter w(out.string(), 44100, 2, 16);
            const std::string samples(4096, 'x');
            w.Write(samples.data(), samples.size());
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
    }
    // Finished, it is whole, and nothing else is left.
    const fs::path out = dir / (std::string(240, 'n') + ".wav");
    {
        TWavWriter w(out.string(), 44100, 2, 16);
        w.Write("abcd", 4);
        w.Finish();
    }
    const std::string wav = readFile(out);
    ASSERT_EQ(wav.size(), 82u);
    EXPECT_EQ(le32(wav, 74), 4u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Decoder errors of a damaged file name the packet whose decoding produced them, as
// single-threaded ffmpeg blames it, although the task decodes with frame threads.
TEST(FFEncoderLog, DamagedFileErrorsNameTheBlamedPacket)
{
    struct Case {
        const char* codec;  // H.264 decodes with frame threads, MPEG-2 with slice threads
        fs::path source;
    };
    for (const Case& c : {Case{"h264", h264Ts()}, Case{"mpeg2video", mpeg2OpenGopTs()}}) {
        SCOPED_TRACE(c.codec);
        TempDir dir;
        const fs::path damaged = damagedCopy(c.source, dir);
        const auto blamed = BlamedDecoderErrors(damaged, 0);
        ASSERT_FALSE(blamed.empty()) << "the damage made no decoder error";

        TFFLogger& logger = TFFLogger::Instance();
        logger.SetTriggerEventInMainThread(false);
        std::vector<std::string> lines;
        std::mutex m;
        logger.SetOnLog([&](const void*, int, TLogLevel level, const std::string& line) {
            if (level <= llError) {
                std::lock_guard lk(m);
                lines.push_back(line);
            }
        });
        const auto hooks = hookRows(damaged, 0);
        EXPECT_FALSE(hooks.empty());
        logger.Flush();
        logger.SetOnLog(nullptr);

        // pkt_flags: a picture flagged corrupt is one that ffmpeg reports as corrupt (it
        // also reports pictures with concealed errors, which FFmpeg does not flag).
        const auto corrupt = corruptPictures(damaged, 0);
        ASSERT_EQ(corrupt.size(), hooks.size());
        for (size_t i = 0; i < hooks.size(); ++i) {
            EXPECT_EQ(hooks[i].flags & ~AV_FRAME_FLAG_CORRUPT, 0) << "picture " << i;
            if (hooks[i].flags & AV_FRAME_FLAG_CORRUPT) {
                EXPECT_TRUE(corrupt[i]) << "picture " << i;
            }
        }

        int decoderLines = 0;
        for (const auto& line : lines) {
            ParsedLogLine p;
            ASSERT_TRUE(ParseLogLine(line, p)) << line;
            if (p.context != c.codec)
                continue;
            ++decoderLines;
            EXPECT_EQ(p.level, "Error");
            EXPECT_TRUE(blamed.count({p.packet, p.text})) << "not blamed on this packet: " << line;
        }
        EXPECT_GT(decoderLines, 0);
    }
}

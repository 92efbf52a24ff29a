// The decoding workers on sources written by orvane-host source over clips made with
// ffmpeg: every row's buffer must hash like ffmpeg's framemd5 of the picture with the
// row's packet key, on the cache path and on the read-ahead path (limit lowered) with
// jumps back and forth; cancels, selection changes, a stream that never yields a picture
// and a row that never comes must all end cleanly. These tests run worker threads.

#include "FFDecode.h"
#include "OrvaneMemQ.h"
#include "OrvaneSource.h"
#include "PictureWorkers.h"
#include "SelectionFrames.h"
#include "StreamPath.h"
#include "TestSupport.h"
#include "YUVHandler.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>
#include <thread>

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Key = std::pair<int64_t, int64_t>;  // packet position, packet size

fs::path H264BFrames()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=8000", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                      "-bf", "2", "-g", "8", "-sc_threshold", "0", "-c:a", "aac", "-shortest"},
                     "mp4");
}

// MPEG-2 in a transport stream: open GOPs with B pictures.
fs::path Mpeg2Ts()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "3", "-pix_fmt", "yuv420p", "-c:v",
                      "mpeg2video", "-bf", "2", "-g", "6", "-f", "mpegts"},
                     "ts");
}

// Every picture a key frame (GOP size 1).
fs::path IntraOnly()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=48x32:rate=10", "-t", "2", "-pix_fmt", "yuv422p", "-c:v",
                      "libx264", "-g", "1", "-bf", "0"},
                     "mp4");
}

// Two video streams; the selections below use the second.
fs::path TwoVideoStreams()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                      "testsrc2=size=48x32:rate=10", "-t", "2", "-map", "0:v", "-map", "1:v", "-pix_fmt", "yuv420p",
                      "-c:v", "libx264", "-bf", "2", "-g", "5", "-sc_threshold", "0"},
                     "mkv");
}

// Picture hash by packet key, from ffprobe's frames and ffmpeg's framemd5 in the same order.
std::map<Key, std::string> Oracle(const fs::path& clip, int video)
{
    const std::string v = "v:" + std::to_string(video);
    const QJsonArray frames =
        ffprobe({"-select_streams", v, "-show_entries", "frame=pkt_pos,pkt_size"}, clip)["frames"].toArray();
    const CommandResult r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(), "-map", "0:" + v, "-vsync",
                                 "passthrough", "-f", "framemd5", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> sums;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            sums.push_back(line.substr(line.rfind(',') + 2));
    EXPECT_EQ(sums.size(), static_cast<size_t>(frames.size()));
    std::map<Key, std::string> byKey;
    for (qsizetype i = 0; i < frames.size() && i < static_cast<qsizetype>(sums.size()); ++i) {
        const QJsonObject f = frames[i].toObject();
        byKey[{f["pkt_pos"].toString().toLongLong(), f["pkt_size"].toString().toLongLong()}] = sums[size_t(i)];
    }
    return byKey;
}

std::string Md5(const TRowPicture& p)
{
    return QCryptographicHash::hash(QByteArrayView(p.ptr_data(), p.ptr_DataSize()), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// A source written beside a clip, its selections and rows, and what the overlay opens.
struct Bench {
    TempDir dir;
    std::unique_ptr<TOrvaneSource> source;
    TFrameRecords frames;
    TFFDecoder decoder;
    TYUVHandler yuv;
    TOrvaneMemQs pool{"cache"};
    std::map<Key, std::string> oracle;

    void Open(const fs::path& clip, const std::vector<std::string>& selections, int video = 0)
    {
        const std::string src = (dir / "clip.src").string();
        writeFile(src, "");
        std::vector<std::string> argv = {(binDir() / "orvane-host").string(), "source", src, clip.string()};
        argv.insert(argv.end(), selections.begin(), selections.end());
        const CommandResult made = run(argv);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        source = std::make_unique<TOrvaneSource>(src);
        ASSERT_TRUE(source->Load()) << source->LastError();
        ASSERT_TRUE(source->IFrames.LoadFromFile(source->GetIFrameFile()));
        ASSERT_TRUE(decoder.LoadAVLib(binDir().string())) << decoder.LastErrMsg();
        ASSERT_TRUE(decoder.LoadFileEx(source->Path)) << decoder.LastErrMsg();
        oracle = Oracle(clip, video);
    }
    const TOrvaneSelection& Selection(const std::string& name) { return *source->GetSelection(name); }
    std::function<void()> Rows(const std::string& name)
    {
        return [this, name] { ASSERT_TRUE(LoadSelectionFrames(*source, Selection(name), frames)); };
    }
    std::string Expected(int64_t row)
    {
        const TFrameRecord* r = frames.GetRecordBy_Index(row);
        return r ? oracle[{r->pkt_pos, r->pkt_size}] : "";
    }
};

struct CacheCase {
    const char* name;
    fs::path (*clip)();
    const char* selection;  // NAME:START:END:STREAM
    int64_t rows;
    int video = 0;  // which video stream the selection is of
};

class CachePath : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CachePath, EveryRowHashesLikeFramemd5)
{
    const CacheCase& c = GetParam();
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(c.clip(), {c.selection}, c.video));
    TPictureWorkers workers(b.decoder, b.yuv, b.pool);
    workers.StartSelection(*b.source, *b.source->GetSelection(0), b.frames, b.Rows(b.source->GetSelection(0)->Name()));
    ASSERT_TRUE(workers.WaitIdle(20s));
    ASSERT_EQ(b.frames.Count(), c.rows);
    EXPECT_TRUE(workers.CachedAllFrames());
    for (int64_t i = 0; i < b.frames.Count(); ++i) {
        SCOPED_TRACE(i);
        const TRowPicture p = workers.WaitForRow(i);
        ASSERT_TRUE(p);
        EXPECT_EQ(Md5(p), b.Expected(i));
    }
    EXPECT_EQ(workers.WaitForRow(c.rows).Buffer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, CachePath,
    ::testing::Values(CacheCase{"H264BFramesMidGop", H264BFrames, "Mid:5:21:0", 17},
                      CacheCase{"H264WholeClip", H264BFrames, "All:0:29:0", 30},
                      CacheCase{"Mpeg2TsOpenGop", Mpeg2Ts, "Mid:8:25:0", 18},
                      CacheCase{"IntraOnly", IntraOnly, "All:3:17:0", 15},
                      CacheCase{"SecondVideoStream", TwoVideoStreams, "Two:3:16:1", 14, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadAheadCase {
    const char* name;
    fs::path (*clip)();
    const char* selection;
    std::vector<int64_t> jumps;
};

class ReadAheadPath : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(ReadAheadPath, JumpsBackAndForthHashLikeFramemd5)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(GetParam().clip(), {GetParam().selection}));
    TPictureWorkerSettings s;
    s.CacheLimitBytes = 1;  // any selection is too large to cache
    s.ReadAheadPause = 0ms;
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
    workers.StartSelection(*b.source, *b.source->GetSelection(0), b.frames, b.Rows(b.source->GetSelection(0)->Name()));
    for (int64_t i : GetParam().jumps) {
        SCOPED_TRACE(i);
        const TRowPicture p = workers.WaitForRow(i);
        ASSERT_TRUE(p);
        EXPECT_EQ(Md5(p), b.Expected(i));
    }
    EXPECT_TRUE(workers.BufferRunning());
    EXPECT_FALSE(workers.CachedAllFrames());
    // The read-ahead pool holds twice the longest GOP.
    EXPECT_EQ(b.pool.Count(), 2 * b.source->MaxGOPSize());
    workers.Stop();
    EXPECT_FALSE(workers.Busy());
}

// The transport stream's selection starts after its first GOP: the decoder's time seek
// there lands on the following key frame.
INSTANTIATE_TEST_SUITE_P(
    Clips, ReadAheadPath,
    ::testing::Values(ReadAheadCase{"H264BFrames", H264BFrames, "All:0:29:0", {0, 1, 2, 17, 5, 29, 28, 11, 0, 12, 13, 3}},
                      ReadAheadCase{"Mpeg2Ts", Mpeg2Ts, "Late:6:29:0", {0, 1, 14, 4, 23, 22, 9, 0, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

// A selection change in the middle of decoding (either path) stops the worker before the
// rows are rebuilt; the new selection then decodes completely.
TEST(PictureWorkers, SelectionChangeWhileDecodingDecodesTheNewSelection)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264BFrames(), {"All:0:29:0", "Late:20:27:0"}));
    TPictureWorkerSettings s;
    s.ReadAheadPause = 0ms;
    s.CacheLimitBytes = 1;
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
    workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
    workers.WaitForRow(4);
    workers.Settings().CacheLimitBytes = 2147483648LL;
    workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));  // cache path, cut short
    workers.StartSelection(*b.source, b.Selection("Late"), b.frames, b.Rows("Late"));
    ASSERT_TRUE(workers.WaitIdle(20s));
    ASSERT_EQ(b.frames.Count(), 8);
    for (int64_t i = 0; i < 8; ++i) {
        const TRowPicture p = workers.WaitForRow(i);
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(Md5(p), b.Expected(i)) << i;
    }
}

TEST(PictureWorkers, StopMidSelectionEndsEitherWorker)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(Mpeg2Ts(), {"All:0:29:0"}));
    for (int64_t limit : {int64_t(1), int64_t(2147483648LL)}) {
        TPictureWorkerSettings s;
        s.CacheLimitBytes = limit;
        TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
        workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
        workers.Stop();
        EXPECT_FALSE(workers.Busy());
        // A row asked for after the stop is given up at once, not waited for.
        const auto before = std::chrono::steady_clock::now();
        (void)workers.WaitForRow(25);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    }
}

// A worker busy elsewhere (here: waiting for a read-ahead worker to finish) never serves
// the row; the display gets an empty picture after the time-out and goes on.
TEST(PictureWorkers, RowWaitGivesUpAfterTheTimeOut)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264BFrames(), {"All:0:29:0"}));
    TPictureWorkerSettings s;
    s.RowWaitTimeout = 300ms;
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
    workers.m_Buffering = true;  // as if a read-ahead worker were still ending
    workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
    const auto before = std::chrono::steady_clock::now();
    const TRowPicture p = workers.WaitForRow(3);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(p);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
    EXPECT_TRUE(workers.CacheRunning());
    workers.Stop();
    EXPECT_FALSE(workers.Busy());
}

// Rows naming a stream that holds no video: the decoder never yields a picture, and the
// worker ends by itself rather than calling it without end.
TEST(PictureWorkers, StreamWithoutPicturesEndsTheWorkers)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264BFrames(), {"All:0:29:0"}));
    for (int64_t limit : {int64_t(1), int64_t(2147483648LL)}) {
        TPictureWorkerSettings s;
        s.CacheLimitBytes = limit;
        s.RowWaitTimeout = 10s;
        TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
        workers.StartSelection(*b.source, b.Selection("All"), b.frames, [&] {
            b.Rows("All")();
            for (int64_t i = 0; i < b.frames.Count(); ++i)
                b.frames.GetRecordBy_Index(i)->stream_index = 1;  // the audio stream
        });
        EXPECT_FALSE(workers.WaitForRow(0));
        ASSERT_TRUE(workers.WaitIdle(10s)) << "limit " << limit;
        EXPECT_EQ(workers.StoredCount(), 0);
    }
}

// The cache path's size test: 64-bit product against the limit.
TEST(PictureWorkers, CacheLimitIsAStrictSixtyFourBitBound)
{
    EXPECT_FALSE(TPictureWorkers::NeedsReadAhead(3110400, 690, 2147483648LL));
    EXPECT_TRUE(TPictureWorkers::NeedsReadAhead(3110400, 691, 2147483648LL));
    EXPECT_FALSE(TPictureWorkers::NeedsReadAhead(1024, 2097152, 2147483648LL));  // exactly the limit
    EXPECT_TRUE(TPictureWorkers::NeedsReadAhead(INT64_MAX / 2, 3, 2147483648LL));
}

}  // namespace

namespace {

// After the last picture the read-ahead worker waits for the next request instead of
// asking the decoder for more without end.
TEST(PictureWorkers, ReadAheadIdlesAfterTheEndOfTheStream)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264BFrames(), {"All:0:29:0"}));
    TPictureWorkerSettings s;
    s.CacheLimitBytes = 1;
    s.ReadAheadPause = 0ms;
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
    workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
    ASSERT_TRUE(workers.WaitForRow(27));
    std::this_thread::sleep_for(200ms);  // the last pictures, then the end
    const std::clock_t cpu0 = std::clock();
    std::this_thread::sleep_for(300ms);
    const double busy = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    EXPECT_LT(busy, 0.1) << "CPU seconds spent while nothing was asked";
    EXPECT_TRUE(workers.BufferRunning());
    const TRowPicture p = workers.WaitForRow(2);  // and still serves requests
    ASSERT_TRUE(p);
    EXPECT_EQ(Md5(p), b.Expected(2));
}

}  // namespace

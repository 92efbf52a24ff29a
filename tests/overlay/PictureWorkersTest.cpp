// The decoding workers on sources written by orvane-host source over clips made with
// ffmpeg: every row's buffer must hash like ffmpeg's framemd5 of the picture with the
// row's packet key, on the cache path and on the read-ahead path (limit lowered) with
// jumps back and forth; cancels, selection changes, a stream that never yields a picture
// and a row that never comes must all end cleanly. These tests run worker threads.

#include "FFDecode.h"
#include "HostWriter.h"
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

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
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

// MPEG-2 and MP2 in a transport stream: the audio starts before the video, so the file's
// start time lies before the video stream's.
fs::path Mpeg2TsAudioFirst()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=8000", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "mpeg2video",
                      "-bf", "2", "-g", "6", "-c:a", "mp2", "-f", "mpegts"},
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

// Two video streams, the second starting a second after the first (a second camera that
// joined late). The first has a key frame just before the second's first one, stored after
// it in the file. The selections below use the second.
fs::path TwoVideoStreamsSecondLater()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=4", "-f", "lavfi", "-i",
                      "testsrc2=size=48x32:rate=10:duration=3", "-filter_complex", "[1:v]setpts=PTS+1/TB[late]",
                      "-map", "0:v", "-map", "[late]", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "2",
                      "-g:v:0", "12", "-g:v:1", "7", "-sc_threshold", "0"},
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
        source->IFrames.EnableMultipleStreamSearch();
        ASSERT_TRUE(decoder.LoadAVLib(binDir().string())) << decoder.LastErrMsg();
        decoder.SetOverlayOpening(true);  // as the overlay opens its media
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
    // Settings whose limit holds the read-ahead window (twice the longest GOP) but not a
    // selection of `rows` rows: the read-ahead path.
    TPictureWorkerSettings ReadAhead(int64_t rows)
    {
        TPictureWorkerSettings s;
        s.CacheLimitBytes = 2 * int64_t{source->MaxGOPSize()} * source->MaxYUVBytes();
        EXPECT_GT(rows * source->MaxYUVBytes(), s.CacheLimitBytes) << "the selection fits the window";
        s.ReadAheadPause = std::chrono::milliseconds(0);
        return s;
    }
    // Rewrites the header as the host would with other picture sizes, keeping what the
    // overlay reads from it.
    void RewriteDimensions(const std::string& dims)
    {
        orvane::host::HostHeader h;
        h.magic = "_frame2_";
        h.Path = source->Path;
        h.FileInfo = source->FileInfo;
        h.ForceFormat = source->ForceFormat;
        h.GOPPattern = source->GOPPattern;
        h.FDimensions = dims;
        h.sExtraData = source->sExtraData;
        writeFile(source->GetHeaderFile(), orvane::host::HeaderBytes(h));
        const std::string src = (dir / "clip.src").string();
        source = std::make_unique<TOrvaneSource>(src);
        ASSERT_TRUE(source->Load()) << source->LastError();
        ASSERT_TRUE(source->IFrames.LoadFromFile(source->GetIFrameFile()));
        source->IFrames.EnableMultipleStreamSearch();
    }
    // Rewrites "File_i" with each key frame's stream index raised by `shift`, or removes it
    // (nullopt), and reloads the index as the overlay does.
    void RewriteKeyFrames(std::optional<int> shift)
    {
        const std::string file = source->GetIFrameFile();
        if (shift) {
            std::vector<orvane::host::HostKeyFrame> keys;
            for (int32_t i = 0; i < source->IFrames.Count(); ++i) {
                const TIFrameRecord& k = *source->IFrames.GetRecordBy_Index(i);
                keys.push_back({k.pkt_id, k.display_picture_number, k.pkt_pos, k.pkt_pts, k.pkt_size,
                                k.actual_pkt_pts_seek, k.pkt_flag, static_cast<uint8_t>(k.stream_index + *shift)});
            }
            writeFile(file, orvane::host::KeyFrameBytes(keys));
        } else {
            fs::remove(file);
        }
        source->IFrames.Clear();
        if (shift) {
            ASSERT_TRUE(source->IFrames.LoadFromFile(file));
        }
        source->IFrames.EnableMultipleStreamSearch();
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
    int video = 0;
    int64_t rows = 24;  // at least
};

class ReadAheadPath : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(ReadAheadPath, JumpsBackAndForthHashLikeFramemd5)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(GetParam().clip(), {GetParam().selection}, GetParam().video));
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, b.ReadAhead(GetParam().rows));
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

// Jumps into a transport stream's first GOP must reach its first key frame by time. The
// first jump into a later stream seeks that stream, not the file through the first one.
INSTANTIATE_TEST_SUITE_P(
    Clips, ReadAheadPath,
    ::testing::Values(ReadAheadCase{"H264BFrames", H264BFrames, "All:0:29:0", {0, 1, 2, 17, 5, 29, 28, 11, 0, 12, 13, 3}},
                      ReadAheadCase{"Mpeg2Ts", Mpeg2Ts, "Late:6:29:0", {0, 1, 14, 4, 23, 22, 9, 0, 10}},
                      ReadAheadCase{"Mpeg2TsFirstGop", Mpeg2TsAudioFirst, "First:1:29:0", {0, 3, 20, 1, 4, 0, 27, 2}},
                      ReadAheadCase{"SecondVideoStreamStartingLater", TwoVideoStreamsSecondLater, "Late:0:29:1",
                                    {0, 29, 8, 1, 21, 14, 0}, 1, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// The seek time the host stores with each key frame takes the overlay's decoder straight to
// that key frame: the first picture decoded after the jump is the key frame itself, neither
// an earlier one (a GOP of needless decoding) nor a later one (rows lost).
TEST(PictureWorkers, KeyFrameSeekTimesLandOnTheKeyFrame)
{
    for (auto clip : {H264BFrames, Mpeg2Ts, Mpeg2TsAudioFirst, TwoVideoStreams}) {
        Bench b;
        ASSERT_NO_FATAL_FAILURE(b.Open(clip(), {"All:0:9:0"}));
        SCOPED_TRACE(b.source->Path);
        ASSERT_GE(b.source->IFrames.Count(), 3);
        for (int32_t i = b.source->IFrames.Count() - 1; i >= 0; --i) {
            const TIFrameRecord* key = b.source->IFrames.GetRecordBy_Index(i);
            SCOPED_TRACE(key->display_picture_number);
            // As the read-ahead worker jumps by time: the key frame's stream is being decoded.
            AVFramePtr frame;
            int64_t pos = 0, type = 0;
            auto next = [&] {
                for (int calls = 0; calls < 1000; ++calls)
                    if (b.decoder.DecodeVideoStreamQVQ(key->stream_index, pos, type, frame))
                        return;
            };
            next();
            ASSERT_EQ(b.decoder.SeekIndex(), key->stream_index);
            ASSERT_TRUE(b.decoder.Seek(key->actual_pkt_pts_seek, sfBackward)) << b.decoder.LastErrMsg();
            next();
            EXPECT_EQ(pos, key->pkt_pos);
            EXPECT_EQ(frame ? frame->pkt_size : -1, key->pkt_size);
        }
    }
}

// A selection change in the middle of decoding (either path) stops the worker before the
// rows are rebuilt; the new selection then decodes completely.
TEST(PictureWorkers, SelectionChangeWhileDecodingDecodesTheNewSelection)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264BFrames(), {"All:0:29:0", "Late:20:27:0"}));
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, b.ReadAhead(30));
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
    for (int64_t limit : {b.ReadAhead(30).CacheLimitBytes, int64_t(2147483648LL)}) {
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
    for (int64_t limit : {b.ReadAhead(30).CacheLimitBytes, int64_t(2147483648LL)}) {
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
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, b.ReadAhead(30));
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

namespace {

// 80 pictures, a key frame every 8.
fs::path H264Long()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "8", "-pix_fmt", "yuv420p", "-c:v",
                      "libx264", "-bf", "2", "-g", "8", "-sc_threshold", "0"},
                     "mp4");
}

// One group of pictures for the whole clip: twice the longest GOP is 60 buffers.
fs::path H264OneGop()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "3", "-pix_fmt", "yuv420p", "-c:v",
                      "libx264", "-bf", "2", "-g", "1000", "-sc_threshold", "0"},
                     "mp4");
}

// The read-ahead worker goes on decoding to a row it is about to reach; it seeks only for
// a row it has passed, or for one beyond its window in a later group of pictures.
TEST(PictureWorkers, ReadAheadSeeksOnlyForRowsBehindOrBeyondItsWindow)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264Long(), {"All:0:79:0"}));
    TPictureWorkerSettings s = b.ReadAhead(80);
    s.ReadAheadPause = 100ms;  // as the overlay reads ahead
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
    workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
    auto show = [&](int64_t i) {
        SCOPED_TRACE(i);
        const TRowPicture p = workers.WaitForRow(i);
        ASSERT_TRUE(p);
        EXPECT_EQ(Md5(p), b.Expected(i));
    };
    // Stepping on, one picture after the other: the seek to the first row only, and no
    // picture decoded twice.
    for (int64_t i = 0; i < 12; ++i)
        ASSERT_NO_FATAL_FAILURE(show(i));
    EXPECT_EQ(workers.SeekCount(), 1);
    EXPECT_LE(workers.DecodedCount(), 12 + 2 * b.source->MaxGOPSize());
    // Far ahead (beyond any window from here): one seek; then on within the window: none.
    ASSERT_NO_FATAL_FAILURE(show(70));
    EXPECT_EQ(workers.SeekCount(), 2);
    ASSERT_NO_FATAL_FAILURE(show(73));
    ASSERT_NO_FATAL_FAILURE(show(72));
    EXPECT_EQ(workers.SeekCount(), 2);
    // Back, behind the worker: one seek; then on again: none.
    ASSERT_NO_FATAL_FAILURE(show(40));
    EXPECT_EQ(workers.SeekCount(), 3);
    for (int64_t i : {41, 43, 42, 47, 50})
        ASSERT_NO_FATAL_FAILURE(show(i));
    EXPECT_EQ(workers.SeekCount(), 3);
}

// Rows without a key frame before them (no "File_i", or key frames kept under another
// stream's index): the read-ahead worker decodes on from where it stands to a row ahead,
// and goes back to the start once for a row behind, as the display drags near the end and
// steps among the neighbours.
TEST(PictureWorkers, ReadAheadWithoutKeyFramesDecodesOnInsteadOfSeekingAgain)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264Long(), {"All:0:79:0"}));
    // Under another stream's index first: that rewrite needs the records the removal drops.
    for (const std::optional<int> shift : {std::optional<int>(1), std::optional<int>()}) {
        SCOPED_TRACE(shift ? "key frames under another stream" : "no key-frame index");
        ASSERT_NO_FATAL_FAILURE(b.RewriteKeyFrames(shift));
        ASSERT_EQ(b.source->IFrames.GetClosestIFrame(75, 0), nullptr);
        TPictureWorkerSettings s = b.ReadAhead(80);
        s.RowWaitTimeout = 60s;  // the worker's answer, not a slow machine, decides
        TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
        workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
        auto show = [&](int64_t i) {
            SCOPED_TRACE(i);
            const TRowPicture p = workers.WaitForRow(i);
            ASSERT_TRUE(p) << workers.LastError();
            EXPECT_EQ(Md5(p), b.Expected(i));
        };
        for (int64_t i : {75, 74, 76, 73, 77, 79, 78})
            ASSERT_NO_FATAL_FAILURE(show(i));
        EXPECT_EQ(workers.SeekCount(), 1);  // the start, for the first row asked
        ASSERT_NO_FATAL_FAILURE(show(10));  // long passed: from the start again, once
        ASSERT_NO_FATAL_FAILURE(show(12));
        EXPECT_EQ(workers.SeekCount(), 2);
        EXPECT_TRUE(workers.BufferRunning());
    }
}

// Asking for a row never waits on decoding: the answer is empty until the worker has the
// row, and the ready call then names it.
TEST(PictureWorkers, TryRowNeverWaitsAndTheReadyCallNamesTheRow)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264Long(), {"All:0:79:0"}));
    TPictureWorkerSettings s = b.ReadAhead(80);
    s.RowWaitTimeout = 1h;  // a display that waited would hang here
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
    std::mutex m;
    std::condition_variable cv;
    std::vector<int64_t> ready;
    workers.OnRowReady = [&](int64_t row) {
        std::lock_guard<std::mutex> lock(m);
        ready.push_back(row);
        cv.notify_all();
    };
    workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
    auto readyFor = [&](int64_t row) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 20s, [&] { return std::find(ready.begin(), ready.end(), row) != ready.end(); });
    };
    // Row 60 lies beyond the window the first request opened: it cannot be at hand yet.
    EXPECT_FALSE(workers.TryRow(60));
    ASSERT_TRUE(readyFor(60));
    {
        const TRowPicture p = workers.TryRow(60);
        ASSERT_TRUE(p);
        EXPECT_EQ(Md5(p), b.Expected(60));
    }
    // A row asked for while another is on its way: the later one is served.
    EXPECT_FALSE(workers.TryRow(20));
    EXPECT_FALSE(workers.TryRow(5));
    ASSERT_TRUE(readyFor(5));
    const TRowPicture p = workers.TryRow(5);
    ASSERT_TRUE(p);
    EXPECT_EQ(Md5(p), b.Expected(5));
}

// The read-ahead pool holds twice the longest GOP only as far as the limit allows: a
// one-GOP source gets as many buffers as the limit holds, and stays within it.
TEST(PictureWorkers, ReadAheadPoolIsBoundedByBytes)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264OneGop(), {"All:0:29:0"}));
    ASSERT_EQ(b.source->MaxGOPSize(), 30);
    const int64_t picture = b.source->MaxYUVBytes();
    TPictureWorkerSettings s;
    s.CacheLimitBytes = s.ReadAheadLimitBytes = 10 * picture;
    s.ReadAheadPause = 0ms;
    TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
    workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
    for (int64_t i : {0, 1, 2, 25, 26, 9, 29, 3, 17}) {
        SCOPED_TRACE(i);
        const TRowPicture p = workers.WaitForRow(i);
        ASSERT_TRUE(p);
        EXPECT_EQ(Md5(p), b.Expected(i));
        EXPECT_LE(b.pool.Bytes(), s.ReadAheadLimitBytes);
    }
    EXPECT_TRUE(workers.BufferRunning());
    EXPECT_EQ(b.pool.Count(), 10);
}

// Picture sizes the header leaves out (0: unknown) or names wrongly: the stream's own size
// decides, against the same limit.
TEST(PictureWorkers, HeaderPictureSizesThatDoNotHoldGiveWayToTheStreams)
{
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264BFrames(), {"All:0:29:0"}));
    const int64_t picture = 64 * 48 * 3 / 2;
    struct Case {
        const char* dims;
        int64_t limit;
        bool readAhead;
    };
    for (const Case& c : {Case{"", 10 * picture, true}, Case{"", 2147483648LL, false},
                          Case{"40000x40000", 2147483648LL, false}, Case{"16x16", 10 * picture, true}}) {
        SCOPED_TRACE(std::string(c.dims) + " limit " + std::to_string(c.limit));
        ASSERT_NO_FATAL_FAILURE(b.RewriteDimensions(c.dims));
        TPictureWorkerSettings s;
        s.CacheLimitBytes = s.ReadAheadLimitBytes = c.limit;
        s.ReadAheadPause = 0ms;
        TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
        workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
        for (int64_t i : {0, 7, 29, 12}) {
            const TRowPicture p = workers.WaitForRow(i);
            ASSERT_TRUE(p) << i;
            EXPECT_EQ(Md5(p), b.Expected(i)) << i;
            EXPECT_LE(b.pool.Bytes(), c.limit);
        }
        EXPECT_EQ(workers.BufferRunning(), c.readAhead);
        if (std::string(c.dims) == "40000x40000") {
            EXPECT_NE(workers.LastError().find("40000x40000"), std::string::npos) << workers.LastError();
        }
    }
}

// Memory that runs out while the pool is made (pictures the header says are larger than
// the address space) is said, and the stream's own size serves instead; nothing ends the
// program. The sanitizers' allocators stop the process on such a request instead of
// failing it, so this runs in the unsanitized builds only.
TEST(PictureWorkers, MemoryThatRunsOutIsSaidAndTheStreamsSizeServes)
{
#ifdef ORVANE_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator ends the process on a request it cannot meet";
#else
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.Open(H264BFrames(), {"All:0:29:0"}));
    ASSERT_NO_FATAL_FAILURE(b.RewriteDimensions("10000000x10000000"));
    ASSERT_GT(b.source->MaxYUVBytes(), int64_t{1} << 47);
    for (int64_t limit : {INT64_MAX / 4, int64_t{2} * b.source->MaxYUVBytes()}) {
        TPictureWorkerSettings s;
        // The header's size passes the limits: the allocation fails.
        s.CacheLimitBytes = s.ReadAheadLimitBytes = limit;
        TPictureWorkers workers(b.decoder, b.yuv, b.pool, s);
        std::mutex m;
        std::vector<std::string> said;
        workers.OnError = [&](const std::string& message) {
            std::lock_guard<std::mutex> lock(m);
            said.push_back(message);
        };
        workers.StartSelection(*b.source, b.Selection("All"), b.frames, b.Rows("All"));
        for (int64_t i : {0, 13, 29}) {
            const TRowPicture p = workers.WaitForRow(i);
            ASSERT_TRUE(p) << i;
            EXPECT_EQ(Md5(p), b.Expected(i)) << i;
        }
        workers.Stop();
        std::lock_guard<std::mutex> lock(m);
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said.front().find("out of memory"), std::string::npos) << said.front();
    }
#endif
}

}  // namespace

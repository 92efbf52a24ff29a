// The process logger: layout of a delivered line, the packet prefix taken when a line
// is logged, the level setting, FFmpeg's own messages, and delivery on the Qt main
// thread or on the logger's thread.

#include "FFEncoder.h"
#include "FFLogger.h"
#include "FFPacketTags.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonObject>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace orvane;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

bool matches(const QRegularExpression& re, const std::string& s)
{
    return re.match(QString::fromStdString(s)).hasMatch();
}

struct Delivered {
    std::thread::id thread;
    int threadId;
    TLogLevel level;
    std::string line;
};

class FFLoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logger().SetTriggerEventInMainThread(false);
        logger().SetOnLog([this](const void*, int threadId, TLogLevel level, const std::string& line) {
            std::lock_guard lk(m_mutex);
            m_lines.push_back({std::this_thread::get_id(), threadId, level, line});
        });
    }
    void TearDown() override
    {
        logger().Flush();
        logger().SetOnLog(nullptr);
        logger().SetLogLevel(llVerbose);
        logger().SetTriggerEventInMainThread(true);
        logger().SetPacket(0, 0);
    }
    static TFFLogger& logger() { return TFFLogger::Instance(); }
    std::vector<Delivered> lines()
    {
        logger().Flush();
        std::lock_guard lk(m_mutex);
        return m_lines;
    }

    std::mutex m_mutex;
    std::vector<Delivered> m_lines;
};

}  // namespace

TEST_F(FFLoggerTest, LineLayoutAndPacketTakenWhenLogged)
{
    logger().SetPacket(1234, 567);
    logger().Log(nullptr, "TFFDecoder", llError, "first line\nsecond line\n");
    logger().SetPacket(-1, 30);  // a packet whose position FFmpeg does not know
    std::thread([] { TFFLogger::Instance().Log(nullptr, "TFFEncoder", llWarning, "from a worker"); }).join();

    const auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    // The main thread is marked with "*"; line breaks become CR LF; the trailing one goes.
    const QRegularExpression mainLine(R"(^1234\|567\|\d\d:\d\d:\d\d\.\d{3} \[[0-9A-F]{8}\]\* \[TFFDecoder\] \[Error\] first line\r\nsecond line$)");
    EXPECT_TRUE(matches(mainLine, got[0].line)) << got[0].line;
    EXPECT_EQ(got[0].level, llError);
    const QRegularExpression workerLine(R"(^-1\|30\|\d\d:\d\d:\d\d\.\d{3} \[[0-9A-F]{8}\] \[TFFEncoder\] \[Warning\] from a worker$)");
    EXPECT_TRUE(matches(workerLine, got[1].line)) << got[1].line;
    EXPECT_NE(got[0].threadId, got[1].threadId);
}

TEST_F(FFLoggerTest, FFmpegMessagesAndLevelSetting)
{
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    logger().SetPacket(100, 7);
    av_log(ctx, AV_LOG_ERROR, "broken %d ", 42);  // one line from two calls
    logger().SetPacket(200, 8);
    av_log(ctx, AV_LOG_ERROR, "slice\n");
    av_log(ctx, AV_LOG_VERBOSE, "verbose shows\n");
    av_log(ctx, AV_LOG_DEBUG, "debug stays out\n");
    logger().Log(nullptr, "TFFDecoder", llDebug, "own debug stays out");
    logger().SetLogLevel(llError);
    av_log(ctx, AV_LOG_WARNING, "warning stays out\n");
    av_log(nullptr, AV_LOG_FATAL, "no context\n");
    avcodec_free_context(&ctx);

    const auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(matches(QRegularExpression(R"(^100\|7\|.* \[\S+ @ 0x[0-9a-f]+\] \[Error\] broken 42 slice$)"), got[0].line))
        << got[0].line;
    EXPECT_THAT(got[1].line, HasSubstr("] [Verbose] verbose shows"));
    EXPECT_EQ(got[1].level, llVerbose);
    EXPECT_THAT(got[2].line, HasSubstr(" [FFmpeg] [Fatal] no context"));
}

// With a Qt application the lines reach OnLog on its main thread, in order, through its
// event loop; without TriggerEventInMainThread on the logger's own thread.
TEST_F(FFLoggerTest, DeliveryThread)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const auto mainId = std::this_thread::get_id();
    constexpr int kLines = 50;

    logger().SetTriggerEventInMainThread(true);
    std::vector<std::string> seen;
    logger().SetOnLog([&](const void*, int, TLogLevel, const std::string& line) {
        EXPECT_EQ(std::this_thread::get_id(), mainId);
        seen.push_back(line);
        if (seen.size() == kLines)
            QCoreApplication::quit();
    });
    std::thread worker([] {
        for (int i = 0; i < kLines; ++i)
            TFFLogger::Instance().Log(nullptr, "TFFEncoder", llError, "line " + std::to_string(i));
    });
    app.exec();
    worker.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
        EXPECT_THAT(seen[static_cast<size_t>(i)], ::testing::EndsWith("] line " + std::to_string(i)));

    logger().SetTriggerEventInMainThread(false);
    std::thread::id deliveredOn;
    logger().SetOnLog([&](const void*, int, TLogLevel, const std::string&) { deliveredOn = std::this_thread::get_id(); });
    std::thread::id loggedOn;
    std::thread([&] {
        loggedOn = std::this_thread::get_id();
        TFFLogger::Instance().Log(nullptr, "TFFEncoder", llError, "elsewhere");
    }).join();
    logger().Flush();
    EXPECT_NE(deliveredOn, std::thread::id{});
    EXPECT_NE(deliveredOn, mainId);
    EXPECT_NE(deliveredOn, loggedOn);
}

// Each task starts at 0|0: a line of its start event carries no packet of the task
// before; a line logged after the last packet carries that packet.
TEST_F(FFLoggerTest, TaskStartResetsPacket)
{
    const auto src = orvane::test::makeMedia(
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264", "-bf", "2"}, "mp4");
    TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    enc.OnStart = [](TFFEncoder*, int i) {
        TFFLogger::Instance().Log(nullptr, "Test", llError, "start " + std::to_string(i));
    };
    enc.OnTerminate = [](TFFEncoder*, const TTerminateInfo& t) {
        TFFLogger::Instance().Log(nullptr, "Test", llError, "end " + std::to_string(t.TaskIndex));
    };
    TOutputOptions out;
    InitOutputOptions(out);
    out.Options = "-map 0:0 -an -sn -f null";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(enc.AddTask(src.string()), i);
        ASSERT_EQ(enc.SetOutput(i, "x.mkv", &out), 0);
    }
    enc.Start(0);

    std::vector<std::string> ours;
    for (const auto& d : lines())
        if (d.line.find("[Test]") != std::string::npos)
            ours.push_back(d.line);
    ASSERT_EQ(ours.size(), 5u);
    EXPECT_THAT(ours[0], StartsWith("0|0|"));
    EXPECT_THAT(ours[0], HasSubstr("start 0"));
    EXPECT_THAT(ours[1], ::testing::Not(StartsWith("0|0|")));
    EXPECT_THAT(ours[1], HasSubstr("end 0"));
    EXPECT_THAT(ours[2], StartsWith("0|0|"));
    EXPECT_THAT(ours[2], HasSubstr("start 1"));

    // The last packet of the stream, as ffprobe lists it.
    const auto packets = orvane::test::ffprobe({"-show_packets", "-show_entries", "packet=pos,size"}, src)
                             .object()["packets"]
                             .toArray();
    ASSERT_FALSE(packets.isEmpty());
    const auto last = packets.last().toObject();
    EXPECT_THAT(ours[1], StartsWith(last["pos"].toString().toStdString() + "|" + last["size"].toString().toStdString() + "|"));
}

// Identical lines in a row fold into the first, which says how often it was repeated;
// a line of another packet, thread or text starts a new one, so that each prefix still
// names the packet of every message folded into it.
TEST_F(FFLoggerTest, RepeatedLinesFoldIntoOne)
{
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    logger().SetPacket(10, 1);
    for (int i = 0; i < 5; ++i)
        av_log(ctx, AV_LOG_ERROR, "same damage\n");
    logger().SetPacket(20, 2);
    av_log(ctx, AV_LOG_ERROR, "same damage\n");
    av_log(ctx, AV_LOG_ERROR, "same damage\n");
    std::thread([ctx] { av_log(ctx, AV_LOG_ERROR, "same damage\n"); }).join();
    av_log(ctx, AV_LOG_ERROR, "other damage\n");
    av_log(ctx, AV_LOG_ERROR, "same damage\n");
    avcodec_free_context(&ctx);

    const auto got = lines();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_THAT(got[0].line, StartsWith("10|1|"));
    EXPECT_THAT(got[0].line, ::testing::EndsWith("] [Error] same damage (repeated 4 times)"));
    EXPECT_THAT(got[1].line, StartsWith("20|2|"));
    EXPECT_THAT(got[1].line, ::testing::EndsWith("] [Error] same damage (repeated 1 times)"));
    EXPECT_THAT(got[2].line, ::testing::EndsWith("] [Error] same damage"));  // another thread
    EXPECT_NE(got[2].threadId, got[1].threadId);
    EXPECT_THAT(got[3].line, ::testing::EndsWith("] [Error] other damage"));
    EXPECT_THAT(got[4].line, ::testing::EndsWith("] [Error] same damage"));
}

// What a muted thread does leaves the other threads' lines as they would be without it:
// its lines, its packets and the lines of decoders it set up (on whatever thread they
// log) never reach the logger, so neither prefixes nor the folding of repeats change.
TEST_F(FFLoggerTest, MutedThreadLeavesTheOthersLinesAsTheyWere)
{
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    AVCodecContext* mutedDecoder = avcodec_alloc_context3(nullptr);
    ASSERT_TRUE(ctx && mutedDecoder);
    logger().SetPacket(10, 1);
    av_log(ctx, AV_LOG_ERROR, "same damage\n");
    std::unique_ptr<TPacketTags> tags;
    std::thread([&] {
        const TFFLogger::TMuteThread mute;
        EXPECT_TRUE(TFFLogger::ThreadMuted());
        logger().SetPacket(99, 9);
        logger().Log(nullptr, "TFFEncoder", llError, "muted component line");
        av_log(ctx, AV_LOG_ERROR, "muted decoder line\n");
        tags = std::make_unique<TPacketTags>();
        tags->Tag(mutedDecoder, TFFLogger::TPacket{77, 7});
    }).join();
    EXPECT_FALSE(TFFLogger::ThreadMuted());
    // A line of the muted thread's decoder, logged on another thread (a frame thread).
    std::thread([&] { av_log(mutedDecoder, AV_LOG_ERROR, "muted decoder's worker line\n"); }).join();
    av_log(ctx, AV_LOG_ERROR, "same damage\n");
    // The muting ends with its scope.
    std::thread([] {
        { const TFFLogger::TMuteThread mute; }
        TFFLogger::Instance().Log(nullptr, "TFFEncoder", llError, "heard again");
    }).join();
    tags.reset();
    avcodec_free_context(&mutedDecoder);
    avcodec_free_context(&ctx);

    // The two damage lines fold into one unless the threads took longer than the folding
    // window (a loaded machine): either way nothing muted comes between or after them.
    const auto got = lines();
    ASSERT_TRUE(got.size() == 2u || got.size() == 3u) << got.size();
    for (const auto& d : got) {
        EXPECT_THAT(d.line, StartsWith("10|1|"));
        EXPECT_THAT(d.line, ::testing::Not(HasSubstr("muted")));
    }
    if (got.size() == 2u)
        EXPECT_THAT(got[0].line, ::testing::EndsWith("] [Error] same damage (repeated 1 times)"));
    else
        EXPECT_THAT(got[1].line, ::testing::EndsWith("] [Error] same damage"));
    EXPECT_THAT(got.back().line, ::testing::EndsWith("[TFFEncoder] [Error] heard again"));
}

// Packets are numbered as they are handed over; the handler learns the number of each
// line's packet: a decoder worker's line that of the packet its context was tagged with,
// however much later it comes, any other line that of the packet current when logged.
TEST_F(FFLoggerTest, LinesCarryTheirPacketsNumber)
{
    std::vector<int64_t> orders;
    logger().SetOnLog([&](const void*, int, TLogLevel, const std::string&) {
        orders.push_back(TFFLogger::DeliveredPacket().order);
    });
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    TPacketTags tags;
    const TFFLogger::TPacket first = logger().SetPacket(10, 1);
    tags.Tag(ctx, first);
    const TFFLogger::TPacket second = logger().SetPacket(20, 2);
    EXPECT_EQ(second.order, first.order + 1);
    logger().Log(nullptr, "TFFEncoder", llError, "the current packet's");
    std::thread([&] { av_log(ctx, AV_LOG_ERROR, "a worker's\n"); }).join();
    logger().Flush();
    avcodec_free_context(&ctx);
    EXPECT_EQ(orders, (std::vector<int64_t>{second.order, first.order}));
    EXPECT_EQ(TFFLogger::DeliveredPacket().order, 0);  // outside the handler
}

// The packet is one value: a line never carries the position of one packet with the
// size of another, however fast the packets change.
TEST_F(FFLoggerTest, PacketPositionAndSizeStayAPair)
{
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int64_t i = 1; !stop; ++i)
            TFFLogger::Instance().SetPacket(i, i);
    });
    for (int i = 0; i < 3000; ++i) {
        const auto p = logger().Packet();
        ASSERT_EQ(p.pos, p.size);
        logger().Log(nullptr, "Test", llError, "line " + std::to_string(i));  // no two alike: none folds
    }
    stop = true;
    setter.join();
    const auto got = lines();
    ASSERT_EQ(got.size(), 3000u);
    for (const auto& d : got) {
        const size_t bar = d.line.find('|');
        const size_t bar2 = d.line.find('|', bar + 1);
        ASSERT_EQ(d.line.substr(0, bar), d.line.substr(bar + 1, bar2 - bar - 1)) << d.line;
    }
}

// Flush(-1) on a worker while the lines wait for a main thread that is blocked (here
// waiting for that very worker) gives up instead of waiting forever; the lines are
// delivered when the main thread runs its events again.
TEST_F(FFLoggerTest, FlushOffTheMainThreadDoesNotWaitForABlockedMainThread)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    logger().SetTriggerEventInMainThread(true);
    std::vector<std::string> seen;
    logger().SetOnLog([&](const void*, int, TLogLevel, const std::string& line) { seen.push_back(line); });
    logger().Log(nullptr, "Test", llError, "waiting for the main thread");

    auto flushed = std::async(std::launch::async, [] { return TFFLogger::Instance().Flush(-1); });
    // Blocked: no event loop turns while the main thread waits for the worker.
    const bool returned = flushed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "Flush(-1) waits forever for a blocked main thread";
    while (flushed.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);  // unblock the worker after a failure
    EXPECT_FALSE(flushed.get());
    EXPECT_TRUE(seen.empty());
    logger().Flush();  // on the main thread: delivers now
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], HasSubstr("waiting for the main thread"));
}

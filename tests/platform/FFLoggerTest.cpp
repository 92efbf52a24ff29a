// The process logger: layout of a delivered line, the packet prefix taken when a line
// is logged, the level setting, FFmpeg's own messages, and delivery on the Qt main
// thread or on the logger's thread.

#include "FFEncoder.h"
#include "FFLogger.h"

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

#include "StreamPath.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvane;
using orvane::test::TempDir;

TEST(StreamPath, NamesAndRoundTrips)
{
    TempDir dir;
    const std::string file = (dir / "clip.data").string();
    const std::string s = StreamPath(file, "Stream.Info");
    EXPECT_EQ(s, file + ":Stream.Info");

    EXPECT_FALSE(StreamExists(s));
    EXPECT_EQ(StreamSize(s), -1);
    std::string err;
    EXPECT_FALSE(ReadStream(s, &err).has_value());
    EXPECT_NE(err.find(s), std::string::npos) << err;

    const std::string payload("a\0b\xff", 4);
    ASSERT_TRUE(WriteStream(s, payload, &err)) << err;
    EXPECT_TRUE(StreamExists(s));
    EXPECT_EQ(StreamSize(s), 4);
    EXPECT_EQ(ReadStream(s).value(), payload);

    // Replacing leaves only the new content and no temporary names behind.
    ASSERT_TRUE(WriteStream(s, std::string("xy")));
    EXPECT_EQ(ReadStream(s).value(), "xy");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);

    // An empty stream is a stream.
    ASSERT_TRUE(WriteStream(s, std::string()));
    EXPECT_TRUE(StreamExists(s));
    EXPECT_EQ(ReadStream(s).value(), "");

    EXPECT_TRUE(DeleteStream(s));
    EXPECT_FALSE(StreamExists(s));
    EXPECT_TRUE(DeleteStream(s));  // already gone
}

TEST(StreamPath, FailedWriteKeepsOldContentAndLeavesNoTemporary)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "clip.data").string(), "Stream.Info");
    ASSERT_TRUE(WriteStream(s, std::string("old")));

    // A file-size limit in a child makes the write fail half-way, as a full disk would.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::string err;
        bool ok = WriteStream(s, std::string(100000, 'n'), &err);
        bool named = err.find("clip.data:Stream.Info") != std::string::npos;
        ::_exit(ok ? 1 : (named ? 0 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write claimed success, 2: the error did not name the stream";
    EXPECT_EQ(ReadStream(s).value(), "old");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(StreamPath, MissingFolderFailsCleanly)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "no" / "such" / "clip.data").string(), "x");
    std::string err;
    EXPECT_FALSE(WriteStream(s, std::string("data"), &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(StreamExists(s));
}

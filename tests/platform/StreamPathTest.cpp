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

namespace {

int EntriesIn(const std::filesystem::path& dir)
{
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir))
        ++entries;
    return entries;
}

}  // namespace

TEST(StreamPath, PieceWriterAppearsWholeOrNotAtAll)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "clip.data").string(), "File_a");
    ASSERT_TRUE(WriteStream(s, std::string("old")));

    // Dropped before Commit: the old stream stays, nothing else is left.
    {
        TStreamWriter w(s);
        ASSERT_TRUE(w.Open());
        ASSERT_TRUE(w.Write("new", 3));
        EXPECT_EQ(ReadStream(s).value(), "old");
    }
    EXPECT_EQ(ReadStream(s).value(), "old");
    EXPECT_EQ(EntriesIn(dir.path()), 1);

    // Committed: exactly the pieces, in order.
    std::string expected;
    {
        TStreamWriter w(s);
        std::string err;
        ASSERT_TRUE(w.Open(&err)) << err;
        for (int i = 0; i < 5; ++i) {
            const std::string piece(static_cast<size_t>(1000 * i), static_cast<char>('a' + i));
            ASSERT_TRUE(w.Write(piece.data(), piece.size(), &err)) << err;
            expected += piece;
        }
        ASSERT_TRUE(w.Commit(&err)) << err;
        EXPECT_FALSE(w.Commit(&err));  // once only
    }
    EXPECT_EQ(ReadStream(s).value(), expected);
    EXPECT_EQ(EntriesIn(dir.path()), 1);

    // Nowhere to write: a clear error, no stream.
    TStreamWriter w(StreamPath((dir / "no" / "clip.data").string(), "File_a"));
    std::string err;
    EXPECT_FALSE(w.Open(&err));
    EXPECT_NE(err.find("clip.data:File_a"), std::string::npos) << err;
    EXPECT_FALSE(w.Write("x", 1));
    EXPECT_FALSE(w.Commit());
}

TEST(StreamPath, PieceWriterFailingHalfWayKeepsOldContent)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "clip.data").string(), "File_a");
    ASSERT_TRUE(WriteStream(s, std::string("old")));

    // A file-size limit in a child makes a piece fail, as a full disk would.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        TStreamWriter w(s);
        if (!w.Open())
            ::_exit(3);
        const std::string piece(1000, 'n');
        std::string err;
        bool ok = true;
        for (int i = 0; i < 10 && ok; ++i)
            ok = w.Write(piece.data(), piece.size(), &err);
        if (ok)
            ::_exit(1);
        const bool named = err.find("clip.data:File_a") != std::string::npos;
        ::_exit(w.Commit() ? 1 : (named ? 0 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a write claimed success, 2: the error did not name the stream";
    EXPECT_EQ(ReadStream(s).value(), "old");
    EXPECT_EQ(EntriesIn(dir.path()), 1);
}

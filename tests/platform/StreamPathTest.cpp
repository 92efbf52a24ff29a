/*
 * Exercises streams kept as ordinary files beside a main file, named by joining the main file's
 * path, a colon and the stream's name. Content goes in either in one call to WriteStream or in
 * pieces through TStreamWriter, where Open comes first, then Write, and Commit makes the result
 * visible. After a write the tests read the stream back and list its folder, so that both
 * half-written content and leftover temporaries or locks show up. Failures that would hurt the
 * test process itself, such as a file-size limit or a kill, happen in a forked child, whose exit
 * status or remains the parent then examines. Each test works in a temporary folder of its own.
 */
#include "StreamPath.h"
#include "Stream.h"
#include "TestSupport.h"
#include "WavWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvane;
using orvane::test::TempDir;
using orvane::test::readFile;
using orvane::test::writeFile;
namespace fs = std::filesystem;

TEST(StreamPath, NamesAndRoundTrips)
{
    TempDir dir;
    const std::string file = (dir / "clip.data").string();
    const std::string s = StreamPath(file, "Stream.Info");
    EXPECT_EQ(s, file + ":Stream.Info");

    EXPECT_FALSE(StreamExists(s));
    // A missing stream has size -1, which keeps it apart from an empty one.
    EXPECT_EQ(StreamSize(s), -1);
    std::string err;
    EXPECT_FALSE(ReadStream(s, &err).has_value());
    EXPECT_NE(err.find(s), std::string::npos) << err;

    // The length is given because the text holds a zero byte: without it the string would end
    // after "a". The four bytes a, 0, b and 0xff check that content is treated as binary.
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
    // The one entry is the stream itself. The main file clip.data was never created, so a stream
    // does not need it to exist.
    EXPECT_EQ(entries, 1);

    // An empty stream is a stream.
    ASSERT_TRUE(WriteStream(s, std::string()));
    EXPECT_TRUE(StreamExists(s));
    EXPECT_EQ(ReadStream(s).value(), "");

    EXPECT_TRUE(DeleteStream(s));
    EXPECT_FALSE(StreamExists(s));
    // Deleting reports whether the stream is absent afterwards, so a second call succeeds too.
    EXPECT_TRUE(DeleteStream(s));  // already gone
}

TEST(StreamPath, FailedWriteKeepsOldContentAndLeavesNoTemporary)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "clip.data").string(), "Stream.Info");
    ASSERT_TRUE(WriteStream(s, std::string("old")));

    // A file-size limit in a child makes the write fail half-way, as a full disk would.
    pid_t pid = ::fork();
    // The limit is set in a child because it applies to the whole process, and an unprivileged
    // process cannot raise a hard limit again once it is lowered.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past 1024 bytes returns an error instead of killing the
        // child. The 100000 bytes below are sure to cross that limit.
        struct rlimit lim{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::string err;
        bool ok = WriteStream(s, std::string(100000, 'n'), &err);
        // The child passes its findings on as an exit code, since a failed expectation recorded in
        // its copy of the test framework would not reach the parent. It leaves by _exit so that
        // destructors and exit handlers copied from the parent do not run.
        bool named = err.find("clip.data:Stream.Info") != std::string::npos;
        ::_exit(ok ? 1 : (named ? 0 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code means something only if the child ended by itself, so a child killed by a
    // signal stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write claimed success, 2: the error did not name the stream";
    EXPECT_EQ(ReadStream(s).value(), "old");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// Writing does not create missing folders: the call fails, fills in the error text and leaves no
// stream.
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

// Counts the direct entries of the folder, hidden ones included, without descending into
// subfolders.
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
        // Pieces written so far are not visible under the stream's name, so a reader still gets
        // the old content while the writer is open.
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
            // The pieces are 0, 1000, 2000, 3000 and 4000 bytes long, 10000 in all, each of its
            // own letter. The first one is empty, so a write of no bytes has to succeed as well.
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
    // The error has to name the stream the caller asked for. After a failed Open the writer stays
    // usable as an object, but Write and Commit just return false.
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
        // Four pieces of 1000 bytes fit under 4096 and the fifth would reach 5000, so one of the
        // ten writes has to report the failure, not leave it for Commit to find.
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
        // Commit is tried even after the failed piece and must refuse. If it went through, a
        // stream cut short would replace the old one. Exit code 3 above is kept for a writer that
        // could not even open.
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

namespace {

// Returns bare names in a set, so a comparison does not depend on the order in which the folder is
// listed, and a mismatch shows which name is extra or missing.
std::set<std::string> NamesIn(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// `n` bytes of `c` with a mark every 4 KiB, so that a piece out of place shows.
std::string Pattern(char c, size_t n)
{
    std::string p(n, c);
    // The mark is the number of its 4 KiB block: the byte at 8192 becomes 2. Numbers repeat after
    // 256 blocks, which is 1 MiB, more than the sizes used in these tests.
    for (size_t i = 0; i < n; i += 4096)
        p[i] = static_cast<char>(i >> 12);
    return p;
}

}  // namespace

// A writer killed at any moment leaves the old stream or the new one, whole; the next
// writer of the stream clears away its temporary and its lock.
TEST(StreamPath, KilledWriterLeavesOldOrNewStream)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "clip.data").string(), "File_a.wav");
    const std::string old = Pattern('o', 300000);
    const std::string whole = Pattern('w', 500000);
    const std::string pieces = Pattern('p', 400000);
    // Two channels of 16 bits make frames of 4 bytes, so 200001 bytes are 50000 frames and one
    // byte over.
    const std::string samples = Pattern('s', 200001);
    std::string wav;
    {
        // The WAV writer's stream, made once undisturbed.
        const std::string reference = (dir / "reference.wav").string();
        // Taking the expected bytes from an undisturbed run keeps the header's layout out of this
        // test. The reference is removed afterwards because the folder is later compared name by
        // name.
        TWavWriter w(reference, 44100, 2, 16);
        w.Write(samples.data(), samples.size());
        w.Finish();
        wav = readFile(reference);
        fs::remove(reference);
    }
    // These are the only contents a reader may ever find. They differ in letter and length, so a
    // truncated stream or a mixture of two writers matches none of them.
    const std::set<std::string> valid{old, whole, pieces, wav};
    ASSERT_TRUE(WriteStream(s, old));

    // The seed fixes the sequence of delays and is shown on failure, so a failing run's delays can
    // be used again.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child has no way out of this loop and goes on until it is killed. It takes the
            // three ways of writing in turn, so that the kill can land in any of them.
            for (unsigned i = 0;; ++i) {
                if (i % 3 == 0) {
                    WriteStream(s, whole);
                } else if (i % 3 == 1) {
                    TStreamWriter w(s);
                    if (w.Open())
                        for (size_t at = 0; at < pieces.size(); at += 10000)
                            w.Write(pieces.data() + at, std::min<size_t>(10000, pieces.size() - at));
                    w.Commit();
                } else {
                    TWavWriter w(s, 44100, 2, 16);
                    w.Write(samples.data(), samples.size());
                    w.Finish();
                }
            }
        }
        // Waits between 0 and 19999 microseconds, so the kill may come before the first write, in
        // the middle of one, or after several.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(pid, SIGKILL);
        // Once the child has been waited for, its descriptors are closed and the file locks it
        // held through them are gone, so the write below cannot be blocked by it.
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::optional<std::string> now = ReadStream(s);
        ASSERT_TRUE(now.has_value()) << "round " << round;
        ASSERT_TRUE(valid.count(*now)) << "round " << round << ": a stream of " << now->size() << " bytes";
        std::string err;
        // This write does two jobs: it puts the old content back for the next round, and it is the
        // next writer that must clear away what the killed one left.
        ASSERT_TRUE(WriteStream(s, old, &err)) << err;
        ASSERT_EQ(NamesIn(dir.path()), std::set<std::string>{"clip.data:File_a.wav"}) << "round " << round;
    }
}

TEST(StreamPath, NextWriterRemovesOnlyDeadWritersTemporaries)
{
    TempDir dir;
    const std::string data = (dir / "clip.data").string();
    const std::string s = StreamPath(data, "Stream.Info");
    // A temporary is the stream's name followed by .tmp and two numbers joined by a hyphen. This
    // one and the lock file below are missing from the expected names, so both have to be gone
    // after the write.
    writeFile(s + ".tmp123-456", "left by a killed writer");
    writeFile(s + ".lock", "");
    // Not leftovers of this stream's writers: other names, another stream's temporary,
    // a temporary that somebody holds, a folder.
    const std::set<std::string> kept{"clip.data:Stream.Info.tmp123-x", "clip.data:Stream.Info2.tmp1-2",
                                     "clip.data:Stream.Info.tmp9-9", "clip.data:Stream.Info.tmp8-8"};
    writeFile(s + ".tmp123-x", "");
    writeFile(StreamPath(data, "Stream.Info2") + ".tmp1-2", "");
    writeFile(s + ".tmp9-9", "");
    // An flock belongs to the open file, not to the process, so this lock stands in the way of the
    // writer even though both run in one process. A read-only descriptor is enough to take it.
    const int held = ::open((s + ".tmp9-9").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    fs::create_directory(s + ".tmp8-8");
    std::set<std::string> expected = kept;
    // Only root can give a file to another user, so this case is left out for ordinary users.
    if (::geteuid() == 0) {
        // Another user's file is not this writer's to remove.
        writeFile(s + ".tmp7-7", "");
        ASSERT_EQ(::chown((s + ".tmp7-7").c_str(), 65534, 65534), 0);
        expected.insert("clip.data:Stream.Info.tmp7-7");
    }

    std::string err;
    ASSERT_TRUE(WriteStream(s, std::string("new"), &err)) << err;
    ::close(held);
    expected.insert("clip.data:Stream.Info");
    EXPECT_EQ(NamesIn(dir.path()), expected);
    EXPECT_EQ(ReadStream(s).value(), "new");
}

TEST(StreamPath, ReplacedStreamKeepsItsPermissions)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "clip.data").string(), "Stream.Info");
    ASSERT_TRUE(WriteStream(s, std::string("old")));
    // 0604 is a mode that default creation is unlikely to give, so finding it after the second
    // write shows it was carried over from the replaced stream.
    ASSERT_EQ(::chmod(s.c_str(), 0604), 0);
    ASSERT_TRUE(WriteStream(s, std::string("new")));
    struct stat st{};
    ASSERT_EQ(::stat(s.c_str(), &st), 0);
    // The mask drops the file type, which st_mode also holds, and keeps the permission and special
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(StreamPath, PlantedLinksAreNotFollowed)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "clip.data").string(), "Stream.Info");
    const std::string victim = (dir / "victim").string();
    writeFile(victim, "victim's");
    ASSERT_TRUE(WriteStream(s, std::string("old")));
    std::string err;

    // At the temporary's name: that name is passed over, neither written through nor removed.
    ASSERT_EQ(::symlink(victim.c_str(), (s + ".tmp1-1").c_str()), 0);
    // Fixes the suffixes the writer tries, in order: 1-1 is taken by the link, so it has to move
    // on to 1-2. The setting outlives the write, hence the call with an empty list afterwards.
    detail::SetTemporarySuffixesForTest({"1-1", "1-2"});
    ASSERT_TRUE(WriteStream(s, std::string("new"), &err)) << err;
    detail::SetTemporarySuffixesForTest({});
    EXPECT_EQ(ReadStream(s).value(), "new");
    EXPECT_EQ(readFile(victim), "victim's");
    EXPECT_TRUE(fs::is_symlink(s + ".tmp1-1"));
    // symlink_status looks at the name itself. A plain exists would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s + ".tmp1-2")));
    fs::remove(s + ".tmp1-1");

    // At the lock's name: refused.
    ASSERT_EQ(::symlink(victim.c_str(), (s + ".lock").c_str()), 0);
    // Unlike a temporary, the lock has one fixed name that all writers of the stream must share,
    // so there is no other name to move on to and the write fails.
    EXPECT_FALSE(WriteStream(s, std::string("newer"), &err));
    EXPECT_NE(err.find(s + ".lock"), std::string::npos) << err;
    EXPECT_EQ(ReadStream(s).value(), "new");
    EXPECT_EQ(readFile(victim), "victim's");
    fs::remove(s + ".lock");

    // At the target, leading to a regular file elsewhere: that file is replaced, the link stays.
    fs::create_directory(dir / "elsewhere");
    const std::string real = StreamPath((dir / "elsewhere" / "real.data").string(), "Stream.Info");
    writeFile(real, "real old");
    const std::string link = StreamPath((dir / "linked.data").string(), "Stream.Info");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WriteStream(link, std::string("through"), &err)) << err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), "through");
    {
        // The piecewise writer has to treat a linked target just as WriteStream does, so the same
        // link is used again.
        TStreamWriter w(link);
        ASSERT_TRUE(w.Open(&err)) << err;
        ASSERT_TRUE(w.Write("pieces", 6));
        ASSERT_TRUE(w.Commit(&err)) << err;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), "pieces");
    // The folder the link leads to must be free of temporaries and locks too, not only the one
    // that holds the link.
    EXPECT_EQ(NamesIn(dir / "elsewhere"), std::set<std::string>{"real.data:Stream.Info"});
    // Deleting the stream removes the link, not what it leads to.
    ASSERT_TRUE(DeleteStream(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(readFile(real), "pieces");

    // At the target, leading to nothing: refused, and nothing appears where it leads.
    const std::string nowhere = (dir / "elsewhere" / "gone").string();
    // The link's name is free again after the deletion above, and now it leads to a file that does
    // not exist.
    ASSERT_EQ(::symlink(nowhere.c_str(), link.c_str()), 0);
    EXPECT_FALSE(WriteStream(link, std::string("x"), &err));
    EXPECT_NE(err.find(link), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_TRUE(fs::is_symlink(link));
}

// A device, a pipe or a folder under a stream's name is not a stream: it is neither
// replaced by one, nor waited on, nor deleted.
TEST(StreamPath, NonRegularTargetsAreRefusedAndKept)
{
    TempDir dir;
    const std::string fifo = StreamPath((dir / "a.data").string(), "File_a");
    // Opening a pipe normally blocks until the other end is opened, and nobody opens it here. A
    // call that waited would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string toFifo = StreamPath((dir / "b.data").string(), "File_a");
    ASSERT_EQ(::symlink(fifo.c_str(), toFifo.c_str()), 0);
    const std::string toDevice = StreamPath((dir / "c.data").string(), "File_a");
    ASSERT_EQ(::symlink("/dev/null", toDevice.c_str()), 0);
    const std::string folder = StreamPath((dir / "d.data").string(), "File_a");
    fs::create_directory(folder);
    const std::set<std::string> before = NamesIn(dir.path());

    struct Case {
        std::string path;
        const char* kind;
    };
    // For a link, the expected kind is that of what it leads to, while the path in the error is
    // the link's own.
    for (const Case& c : {Case{fifo, "a pipe"}, Case{toFifo, "a pipe"}, Case{toDevice, "a device"},
                          Case{folder, "a folder"}}) {
        SCOPED_TRACE(c.path);
        // Records the type of the name itself, so a link that had been replaced by a regular file
        // would show in the comparison at the end of the loop.
        const fs::file_type type = fs::symlink_status(c.path).type();
        std::string err;
        EXPECT_FALSE(WriteStream(c.path, std::string("data"), &err));
        EXPECT_NE(err.find(c.path), std::string::npos) << err;
        EXPECT_NE(err.find(c.kind), std::string::npos) << err;
        TStreamWriter w(c.path);
        EXPECT_FALSE(w.Open());
        EXPECT_THROW(TWavWriter(c.path, 44100, 2, 16), EFCreateError);
        EXPECT_FALSE(ReadStream(c.path).has_value());
        EXPECT_THROW(TFileStream(c.path, TFileStream::fmOpenReadRegular), EFOpenError);
        EXPECT_EQ(fs::symlink_status(c.path).type(), type);
    }
    EXPECT_FALSE(DeleteStream(fifo));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    // None of the refused calls may leave a temporary or a lock behind, so the names are the same
    // as before the loop.
    EXPECT_EQ(NamesIn(dir.path()), before);
}

TEST(StreamPath, WritersOfOneStreamTakeTurns)
{
    TempDir dir;
    const std::string s = StreamPath((dir / "clip.data").string(), "Stream0_Start");

    // A writer that keeps an existing stream waits for one that is writing it, and then
    // keeps what that one wrote.
    {
        TStreamWriter first(s, TExistingStream::Keep);
        ASSERT_TRUE(first.Open());
        // Atomic because it is read while the second thread may be setting it. The plain secondOk
        // is read only after the join.
        std::atomic<bool> secondDone{false};
        bool secondOk = false;
        std::thread second([&] {
            secondOk = WriteStream(s, std::string("second"), nullptr, TExistingStream::Keep);
            secondDone = true;
        });
        // The pause gives a writer that fails to wait the time to finish and be noticed. A slow
        // machine can hide such a mistake, but it cannot make a correct writer fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(secondDone) << "the second writer did not wait for the first";
        EXPECT_TRUE(first.Write("first", 5));
        EXPECT_TRUE(first.Commit());
        second.join();
        // Keeping the existing stream counts as success, although nothing of "second" was written.
        EXPECT_TRUE(secondOk);
        EXPECT_EQ(ReadStream(s).value(), "first");
    }

    // The thread that has the stream open already fails at once instead of waiting for itself.
    {
        TStreamWriter w(s);
        ASSERT_TRUE(w.Open());
        std::string err;
        // Waiting here would never end, since the only thread that could finish the first writer
        // is the one making this call. Deleting is refused for the same reason.
        EXPECT_FALSE(WriteStream(s, std::string("again"), &err));
        EXPECT_NE(err.find("being written"), std::string::npos) << err;
        EXPECT_FALSE(DeleteStream(s));
        // Let go by another thread, the stream is free for this one again.
        std::thread([&] {
            // Commit runs on a different thread from Open, so the record of who holds the stream
            // has to be cleared for the opening thread. Otherwise the write after this block would
            // still be refused.
            EXPECT_TRUE(w.Write("x", 1));
            EXPECT_TRUE(w.Commit());
        }).join();
    }
    EXPECT_TRUE(WriteStream(s, std::string("w")));
    EXPECT_EQ(ReadStream(s).value(), "w");

    // Two processes replace the stream over and over while it is read: every read finds
    // one writer's bytes whole, and nothing is left beside the stream.
    const std::string a = Pattern('a', 200000), b = Pattern('b', 300000);
    pid_t pids[2];
    for (int k = 0; k < 2; ++k) {
        pids[k] = ::fork();
        ASSERT_GE(pids[k], 0);
        if (pids[k] == 0) {
            const std::string& mine = k == 0 ? a : b;
            bool ok = true;
            for (int i = 0; i < 30 && ok; ++i) {
                // Even rounds write in two pieces, 1000 bytes and the rest, and odd rounds in one
                // call, so both ways compete with the other process. The first failure ends the
                // loop and gives exit code 1.
                if (i % 2) {
                    ok = WriteStream(s, mine);
                } else {
                    TStreamWriter w(s);
                    ok = w.Open() && w.Write(mine.data(), 1000) && w.Write(mine.data() + 1000, mine.size() - 1000) &&
                         w.Commit();
                }
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    int running = 2;
    int reads = 0;
    while (running > 0) {
        const std::optional<std::string> now = ReadStream(s);
        // A replacement must leave no moment at which the name is missing, so each read has to
        // find a stream.
        ASSERT_TRUE(now.has_value());
        // "w" is still valid until one of the children has finished its first replacement.
        ASSERT_TRUE(*now == "w" || *now == a || *now == b) << "a stream of " << now->size() << " bytes";
        ++reads;
        for (pid_t& pid : pids) {
            int status = 0;
            // WNOHANG makes this a check without waiting, so reading goes on while the children
            // write. A finished child's entry is set to 0 and skipped from then on, because
            // waitpid with 0 would mean any child of the process group.
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                pid = 0;
                --running;
            }
        }
    }
    EXPECT_GT(reads, 0);
    // The last writer to finish must also take its lock file away, even though the two processes
    // had been competing for it.
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"clip.data:Stream0_Start"});
}

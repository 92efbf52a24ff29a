// The file a tool was told to write: what it may replace, what it writes as it is, what it
// refuses, and the temporaries of killed writers.
#include "OutputFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

void WriteAll(const std::string& path, const std::string& data)
{
    TOutputFile out(path);
    out.Write(data.data(), data.size());
    out.Commit();
}

TEST(OutputFile, RegularFilesAreReplacedWholeOrNotAtAll)
{
    TempDir dir;
    // A new name, then the same name again: the new file keeps the old one's permissions.
    WriteAll((dir / "out").string(), "first");
    EXPECT_EQ(readFile(dir / "out"), "first");
    fs::permissions(dir / "out", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    WriteAll((dir / "out").string(), "second");
    EXPECT_EQ(readFile(dir / "out"), "second");
    EXPECT_EQ(fs::status(dir / "out").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Dropped before Commit (a failure on the way): the old content, and no temporary.
    {
        TOutputFile out((dir / "out").string());
        out.Write("third", 5);
        EXPECT_TRUE(fs::exists(out.TemporaryName()));
        EXPECT_EQ(fs::path(out.TemporaryName()).parent_path(), dir.path());
    }
    EXPECT_EQ(readFile(dir / "out"), "second");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"out"});
}

TEST(OutputFile, LinksAreWrittenThroughAndNeverReplaced)
{
    TempDir dir;
    fs::create_directories(dir / "real");
    writeFile(dir / "real/file", "old");
    fs::create_symlink("real/file", dir / "link");
    WriteAll((dir / "link").string(), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(readFile(dir / "real/file"), "new");
    EXPECT_EQ(Names(dir / "real"), std::set<std::string>{"file"});

    // A link to nothing is refused and stays as it is.
    fs::create_symlink("nowhere", dir / "dangling");
    EXPECT_THROW(TOutputFile((dir / "dangling").string()), EOutputFile);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(OutputFile, DevicesAndPipesAreWrittenAsTheyAre)
{
    TempDir dir;
    // A FIFO behind a link: written directly (a temporary and a rename would replace it).
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "to-fifo");
    auto reader = std::async(std::launch::async, [&] { return readFile(dir / "fifo"); });
    {
        TOutputFile out((dir / "to-fifo").string());
        EXPECT_TRUE(out.Direct());
        out.Write("through the pipe", 16);
        out.Commit();
    }
    EXPECT_EQ(reader.get(), "through the pipe");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "to-fifo"));
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"fifo", "to-fifo"}));

    // A character device.
    {
        TOutputFile out("/dev/null");
        EXPECT_TRUE(out.Direct());
        out.Write("x", 1);
        out.Commit();
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(OutputFile, WhatIsNoFileIsRefused)
{
    TempDir dir;
    fs::create_directories(dir / "folder");
    EXPECT_THROW(TOutputFile((dir / "folder").string()), EOutputFile);
    // A socket.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (dir / "sock").string();
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_THROW(TOutputFile{sock}, EOutputFile);
    EXPECT_TRUE(fs::is_socket(sock));
    ::close(s);
    // A block device, where one can be made.
    const bool block = ::mknod((dir / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
    if (block) {
        EXPECT_THROW(TOutputFile((dir / "block").string()), EOutputFile);
        EXPECT_TRUE(fs::is_block_file(dir / "block"));
    }
    // A folder that does not exist: the reason is the system's.
    try {
        TOutputFile out((dir / "none/out").string());
        ADD_FAILURE() << "no error";
    } catch (const EOutputFile& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    std::set<std::string> expected = {"folder", "sock"};
    if (block)
        expected.insert("block");
    EXPECT_EQ(Names(dir.path()), expected);
}

// A killed writer's temporary is removed by the next write into its folder; a live
// writer's, a link of that naming and another user's file are not.
TEST(OutputFile, LeftoversOfKilledWritersGoLiveOnesStay)
{
    TempDir dir;
    writeFile(dir / "victim", "precious");
    writeFile(dir / ".out.orvane-part-Ab3dE9", std::string(1000, 'x'));  // killed writer
    fs::create_symlink("victim", dir / ".x.orvane-part-Zz9yY8");          // not ours: a link
    writeFile(dir / ".y.orvane-part-held01", "live");                     // held by a writer
    const int held = ::open((dir / ".y.orvane-part-held01").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    writeFile(dir / ".z.orvane-part-other1", "another user's");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / ".z.orvane-part-other1").c_str(), 65534, 65534), 0);
    }
    writeFile(dir / "keep.orvane-part-Ab3dE9", "no leading dot: not the naming");

    WriteAll((dir / "out").string(), "data");
    ::close(held);

    std::set<std::string> expected = {"victim", ".x.orvane-part-Zz9yY8", ".y.orvane-part-held01", "keep.orvane-part-Ab3dE9",
                                      "out"};
    if (root)
        expected.insert(".z.orvane-part-other1");
    EXPECT_EQ(Names(dir.path()), expected);
    EXPECT_EQ(readFile(dir / "victim"), "precious");
    EXPECT_EQ(readFile(dir / "out"), "data");
}

// orvane-zip's single-entry extract goes through the writer: a link planted where the old
// fixed temporary name was is never followed, and a killed extraction's leftover goes.
TEST(OutputFile, SingleEntryExtractFollowsNoPlantedLink)
{
    TempDir dir;
    writeFile(dir / "e.txt", "entry data\n");
    ASSERT_EQ(run({"sh", "-c", "cd " + shellQuote(dir.path().string()) + " && zip -q a.zip e.txt && rm e.txt"}).exitCode, 0);
    writeFile(dir / "victim", "precious");
    fs::create_symlink("victim", dir / "out.txt.orvane-zip-part");
    writeFile(dir / ".out.txt.orvane-part-k1LLed", std::string(4096, 'x'));
    const CommandResult r = run({(binDir() / "orvane-zip").string(), "extract", (dir / "a.zip").string(), "e.txt",
                                 (dir / "out.txt").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(dir / "out.txt"), "entry data\n");
    EXPECT_EQ(readFile(dir / "victim"), "precious");
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a.zip", "out.txt", "out.txt.orvane-zip-part", "victim"}));
}

}  // namespace
}  // namespace orvane::test

// The file batches of the archiver component on their own: where extraction may write,
// what a failed extraction leaves, when a move removes its sources, what adding never
// takes, the events of the archive-side loop, and the attributes and times of files.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZABatchState.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

std::string Text(size_t n)
{
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i) + " of the batch test\n";
    s.resize(n);
    return s;
}

// Everything below a folder as relative paths (folders with "/").
std::set<std::string> Listing(const fs::path& root)
{
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
        if (it->is_symlink())
            it.disable_recursion_pending();
    }
    return out;
}

std::vector<std::string> Names(TZABaseArchiver& z)
{
    std::vector<std::string> names;
    const TZADirArray& dir = z.DirManager()->CDir;
    for (int i = 0; i < dir.Count(); ++i)
        names.push_back(dir.GetItemPtr(i)->Name);
    return names;
}

// An archive made by Python's zipfile with the names exactly as given.
void PythonArchive(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    for (const auto& [name, data] : entries) {
        std::string n, d;
        for (char c : name)
            n += c == '\\' ? std::string("\\\\") : std::string(1, c);
        for (char c : data)
            d += "\\x" + std::string(1, "0123456789abcdef"[uint8_t(c) >> 4]) + "0123456789abcdef"[uint8_t(c) & 15];
        script += "zi = zipfile.ZipInfo('" + n + "', (2022, 1, 1, 12, 0, 0))\nzi.compress_type = zipfile.ZIP_DEFLATED\n"
                  "z.writestr(zi, b'" + d + "')\n";
    }
    script += "z.close()\n";
    const auto r = run({"python3", "-c", script, archive.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

struct TFailure {
    std::string name;
    int native;
};

// An archiver on a file whose failures are recorded and passed over.
struct TBatch {
    TZipArchiver z;
    std::vector<TFailure> failures;
    explicit TBatch(const fs::path& archive, bool ignoreFailures = true)
    {
        z.SetFileName(archive.string());
        if (ignoreFailures)
            z.OnProcessFileFailure = [this](TZABaseArchiver&, const std::string& name, TZAProcessOperation, int native, int,
                                            const std::string&, TZAAction& action) {
                failures.push_back({name, native});
                action = fxaIgnore;
            };
        z.OpenArchive();
    }
};

int64_t DataOffset(TZABaseArchiver& z, const std::string& name)
{
    int64_t size = 0;
    return z.GetFilePosition(name, size);
}

TEST(ZABatchExtract, HostileNamesStayBelowTheOutputFolder)
{
    TempDir dir;
    const fs::path archive = dir / "hostile.zip";
    PythonArchive(archive, {{"../up.txt", "1"},
                            {"sub/../../up2.txt", "2"},
                            {"..\\up3.txt", "3"},
                            {"/abs/root.txt", "4"},
                            {"C:\\drive\\d.txt", "5"},
                            {"ok\\inner.txt", "6"},
                            {"./dot/x.txt", "7"}});
    const fs::path dest = dir / "box" / "dest";
    TBatch b(archive);
    b.z.SetBaseDir(dest.string());
    b.z.FileMasks() = {"*"};
    b.z.ExtractFiles();
    // Names with ".." are refused; the others land below the output folder.
    std::set<std::string> refused;
    for (const TFailure& f : b.failures) {
        EXPECT_EQ(f.native, 19) << f.name;
        refused.insert(f.name);
    }
    EXPECT_EQ(refused, (std::set<std::string>{"..\\up.txt", "sub\\..\\..\\up2.txt", "..\\up3.txt"}));
    EXPECT_EQ(Listing(dir / "box"), (std::set<std::string>{"dest/", "dest/abs/", "dest/abs/root.txt", "dest/drive/",
                                                           "dest/drive/d.txt", "dest/ok/", "dest/ok/inner.txt",
                                                           "dest/dot/", "dest/dot/x.txt"}));
    EXPECT_EQ(readFile(dest / "drive/d.txt"), "5");
    EXPECT_FALSE(fs::exists(dir / "up.txt"));
    EXPECT_FALSE(fs::exists(dir / "box/up2.txt"));
    // Updating reads no file outside the base folder either, whatever the stored name.
    writeFile(dir / "box" / "up.txt", "outside the base folder");
    fs::copy_file(archive, dir / "update.zip");
    TBatch u(dir / "update.zip");
    u.z.SetBaseDir(dest.string());
    u.z.UpdateFiles("*");
    EXPECT_TRUE(u.failures.empty());
    std::string up;
    u.z.ExtractToString("../up.txt", up);
    EXPECT_EQ(up, "1");
}

TEST(ZABatchExtract, LinksInTheTargetAreNotFollowedOutOfIt)
{
    TempDir dir;
    const fs::path outside = dir / "outside", dest = dir / "dest";
    fs::create_directories(outside);
    fs::create_directories(dest / "real");
    writeFile(outside / "victim.txt", "original");
    fs::create_directory_symlink(outside, dest / "away");
    fs::create_symlink(outside / "victim.txt", dest / "file.txt");
    fs::create_directory_symlink(dest / "real", dest / "inner");
    const fs::path archive = dir / "links.zip";
    {
        TZipArchiver w;
        w.SetFileName(archive.string());
        w.OpenArchive();
        w.BeginUpdate();
        w.AddFromString("away/x.txt", "through a link");
        w.AddFromString("file.txt", "replaces the link");
        w.AddFromString("inner/y.txt", "inside");
        w.EndUpdate();
    }
    TBatch b(archive);
    b.z.SetBaseDir(dest.string());
    b.z.ExtractFiles("*");
    ASSERT_EQ(b.failures.size(), 1u);
    EXPECT_EQ(b.failures[0].name, "away\\x.txt");
    EXPECT_EQ(b.failures[0].native, 20);
    EXPECT_EQ(Listing(outside), std::set<std::string>{"victim.txt"});
    EXPECT_EQ(readFile(outside / "victim.txt"), "original");
    // The link itself is replaced by the extracted file, its target untouched.
    EXPECT_FALSE(fs::is_symlink(dest / "file.txt"));
    EXPECT_EQ(readFile(dest / "file.txt"), "replaces the link");
    // A link that stays inside the output folder is followed.
    EXPECT_EQ(readFile(dest / "real/y.txt"), "inside");
}

TEST(ZABatchExtract, FailedExtractionLeavesNoPartialFile)
{
    TempDir dir;
    const fs::path archive = dir / "bad.zip";
    const std::string big = Text(3 << 20);
    {
        TZipArchiver w;
        w.SetFileName(archive.string());
        w.OpenArchive();
        w.BeginUpdate();
        w.AddFromString("big.txt", big);
        w.AddFromString("good.txt", "fine");
        w.EndUpdate();
        // One byte near the end of big.txt's data: the damage shows only after most of
        // the data were written out.
        const int64_t at = DataOffset(w, "big.txt");
        w.CloseArchive();
        std::string bytes = readFile(archive);
        bytes[size_t(at) + 40000] ^= 0x01;
        writeFile(archive, bytes);
    }
    struct Case {
        std::string label;
        bool existing;
    };
    for (const Case& c : {Case{"new target", false}, Case{"existing target", true}}) {
        SCOPED_TRACE(c.label);
        const fs::path dest = dir / ("out-" + std::to_string(c.existing));
        fs::create_directories(dest);
        if (c.existing)
            writeFile(dest / "big.txt", "the old file");
        TBatch b(archive, false);  // no handler: the failure ends the batch and is raised
        b.z.SetBaseDir(dest.string());
        b.z.FileMasks() = {"big.txt"};
        try {
            b.z.ExtractFiles();
            ADD_FAILURE() << "a damaged entry was reported as extracted";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 8);
        }
        EXPECT_EQ(Listing(dest), c.existing ? std::set<std::string>{"big.txt"} : std::set<std::string>{});
        if (c.existing) {
            EXPECT_EQ(readFile(dest / "big.txt"), "the old file");
        }
    }
    // A cancel in the middle of the data leaves nothing either.
    {
        const fs::path dest = dir / "cancelled";
        TBatch b(archive);
        b.z.SetBaseDir(dest.string());
        b.z.OnFileProgress = [](TZABaseArchiver&, const std::string&, double progress, TZAProcessOperation,
                                TZAProgressPhase phase, bool& cancel) { cancel = phase == ppProcess && progress > 10; };
        b.z.ExtractFiles("*");
        EXPECT_EQ(Listing(dest), std::set<std::string>{});
    }
    // A wrong AES password: the entry is skipped, no file is made.
    {
        const fs::path aes = dir / "aes.zip";
        TZipArchiver w;
        w.SetFileName(aes.string());
        w.SetPassword("right");
        w.SetEncryptionMethod(caAES_256);
        w.OpenArchive();
        w.AddFromString("secret.txt", big);
        w.CloseArchive();
        const fs::path dest = dir / "aes-out";
        TBatch b(aes);
        b.z.SetPassword("wrong");
        b.z.SetBaseDir(dest.string());
        b.z.ExtractFiles("*");
        ASSERT_EQ(b.failures.size(), 1u);
        EXPECT_EQ(b.failures[0].native, 67);
        EXPECT_EQ(Listing(dest), std::set<std::string>{});
    }
}

TEST(ZABatchMove, SourcesGoOnlyAfterTheirEntriesAreCommittedAndVerified)
{
    TempDir dir;
    const fs::path tree = dir / "tree";
    auto fill = [&] {
        fs::create_directories(tree / "sub");
        writeFile(tree / "a.txt", Text(100000));
        writeFile(tree / "b.txt", "bee");
        writeFile(tree / "sub/c.txt", "sea");
    };
    // A cancelled commit: every source stays, the archive is not made.
    {
        fill();
        const fs::path archive = dir / "cancel.zip";
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        z.SetBaseDir(tree.string());
        z.OnOverallProgress = [](TZABaseArchiver&, double, TZAProcessOperation op, TZAProgressPhase phase, bool& cancel) {
            cancel = op == poMove && phase == ppStart;
        };
        z.MoveFiles("*.txt");
        EXPECT_EQ(Names(z), std::vector<std::string>{});
        EXPECT_EQ(Listing(tree), (std::set<std::string>{"a.txt", "b.txt", "sub/", "sub/c.txt"}));
    }
    // A source that cannot be read at commit time fails the whole move: nothing removed.
    {
        fill();
        const fs::path archive = dir / "fail.zip";
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        z.SetBaseDir(tree.string());
        z.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string& name, TZAProcessOperation, bool&) {
            if (FileNamePart(name) == "b.txt")
                fs::remove(tree / "b.txt");
        };
        EXPECT_THROW(z.MoveFiles("*.txt"), EZAException);
        EXPECT_EQ(Names(z), std::vector<std::string>{});
        EXPECT_EQ(Listing(tree), (std::set<std::string>{"a.txt", "sub/", "sub/c.txt"}));
    }
    // A source changed after its entry was written stays (the failure event hears of it);
    // the others go.
    {
        fill();
        const fs::path archive = dir / "changed.zip";
        TBatch b(archive);
        TZipArchiver& z = b.z;
        z.SetBaseDir(tree.string());
        z.OnFileProgress = [&](TZABaseArchiver&, const std::string& name, double, TZAProcessOperation op,
                               TZAProgressPhase phase, bool&) {
            if (op == poMove && phase == ppEnd && FileNamePart(name) == "a.txt")
                writeFile(tree / "a.txt", "changed meanwhile");
        };
        z.MoveFiles("*.txt");
        ASSERT_EQ(b.failures.size(), 1u);
        EXPECT_EQ(b.failures[0].name, (tree / "a.txt").string());
        EXPECT_EQ(b.failures[0].native, 27);
        EXPECT_EQ(Names(z), (std::vector<std::string>{"a.txt", "b.txt", "sub/c.txt"}));
        EXPECT_EQ(Listing(tree), (std::set<std::string>{"a.txt", "sub/"}));
        EXPECT_EQ(readFile(tree / "a.txt"), "changed meanwhile");
        TMemoryStream stored;
        z.ExtractToStream("a.txt", stored);
        EXPECT_EQ(stored.Data(), Text(100000));
        z.CloseArchive();
        const auto t = run({"unzip", "-tq", archive.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out;
        fs::remove_all(tree);
    }
    // Everything moved: the tree is empty, the archive holds it all.
    {
        fill();
        const fs::path archive = dir / "all.zip";
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        z.SetBaseDir(tree.string());
        z.MoveFiles("*");
        EXPECT_EQ(Names(z), (std::vector<std::string>{"a.txt", "b.txt", "sub/", "sub/c.txt"}));
        EXPECT_EQ(Listing(tree), std::set<std::string>{});
        EXPECT_EQ(z.BatchResults().size(), 4u);
    }
}

// A move that would replace a stored entry, and whose source cannot be read at commit
// time, keeps the stored entry whole (its directory record with it) and its source.
TEST(ZABatchMove, FailedReplacementKeepsTheStoredEntry)
{
    TempDir dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree);
    writeFile(tree / "a.txt", "the new a");
    writeFile(tree / "b.txt", "bee");
    const fs::path archive = dir / "replace.zip";
    TBatch b(archive);
    b.z.AddFromString("a.txt", Text(20000));
    b.z.SetBaseDir(tree.string());
    // The source goes away after it was chosen, before the commit reads it.
    b.z.OnStoreFile = [&](TZABaseArchiver&, std::string&, int32_t&, std::string&, const std::string& original) {
        if (FileNamePart(original) == "a.txt")
            fs::rename(tree / "a.txt", tree / "a.moved-away");
    };
    b.z.MoveFiles("*.txt");
    ASSERT_EQ(b.failures.size(), 1u);
    EXPECT_EQ(b.failures[0].native, 33);
    EXPECT_EQ(Names(b.z), (std::vector<std::string>{"a.txt", "b.txt"}));
    std::string a;
    b.z.ExtractToString("a.txt", a);
    EXPECT_EQ(a, Text(20000));
    EXPECT_EQ(Listing(tree), std::set<std::string>{"a.moved-away"});
    b.z.CloseArchive();
    const auto t = run({"unzip", "-tq", archive.string()});
    EXPECT_EQ(t.exitCode, 0) << t.out;
}

TEST(ZABatchAdd, NeverTakesTheArchiveIntoItself)
{
    TempDir dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree);
    writeFile(tree / "a.txt", "alpha");
    const fs::path archive = tree / "self.zip";
    {
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        z.AddFromString("first.txt", "first");
    }
    fs::create_symlink(archive, tree / "alias.zip");
    TZipArchiver z;
    z.SetFileName(archive.string());
    z.OpenArchive();
    z.SetBaseDir(tree.string());
    z.FileMasks() = {"*.*"};
    z.AddFiles();
    z.AddFiles("*");
    z.MoveFiles("*.zip");
    z.MoveFiles();
    EXPECT_EQ(Names(z), (std::vector<std::string>{"first.txt", "a.txt"}));
    z.CloseArchive();
    EXPECT_TRUE(fs::exists(archive));
    const auto t = run({"unzip", "-tq", archive.string()});
    EXPECT_EQ(t.exitCode, 0) << t.out;
}

// A file that grows while it is being added gives the entry the bytes it held when its
// size was taken, however much is asked for and from wherever.
TEST(ZABatchAdd, SourceThatGrowsReadsAsLongAsItWas)
{
    TempDir dir;
    const fs::path file = dir / "growing.log";
    writeFile(file, "0123456789");
    TZADiskSource source(file.string());
    ASSERT_EQ(source.Size(), 10);
    {
        std::ofstream grow(file, std::ios::app);
        grow << "written later";
    }
    std::string got(64, '\0');
    EXPECT_EQ(source.Read(got.data(), 64), 10);
    EXPECT_EQ(got.substr(0, 10), "0123456789");
    source.SetPosition(6);
    EXPECT_EQ(source.Read(got.data(), 64), 4);
    EXPECT_EQ(got.substr(0, 4), "6789");
    EXPECT_EQ(source.Read(got.data(), 64), 0);
}

TEST(ZABatchAdd, LinkLoopsAndSpecialFilesAreNotFollowed)
{
    TempDir dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "sub");
    writeFile(tree / "a.txt", "alpha");
    writeFile(tree / "sub/b.txt", "beta");
    fs::create_directory_symlink(tree, tree / "sub/loop");
    fs::create_directory_symlink(tree / "sub", tree / "sub/self");
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    TZipArchiver z;
    z.SetFileName((dir / "loop.zip").string());
    z.OpenArchive();
    z.SetBaseDir(tree.string());
    z.AddFiles("*");
    EXPECT_EQ(Names(z), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
}

TEST(ZABatchEvents, ConfirmationFailuresRetryAndCancel)
{
    TempDir dir;
    const fs::path archive = dir / "events.zip";
    {
        TZipArchiver w;
        w.SetFileName(archive.string());
        w.OpenArchive();
        w.BeginUpdate();
        w.AddFromString("a.txt", Text(5000));
        w.AddFromString("b.txt", Text(6000));
        w.AddFromString("sub/a.txt", "below");
        w.EndUpdate();
    }
    // An intact archive: no failure event, every entry done.
    {
        TBatch b(archive);
        b.z.TestFiles("*");
        EXPECT_TRUE(b.failures.empty());
        EXPECT_EQ(b.z.BatchResults().size(), 3u);
    }
    // A refused entry is passed over; the others are deleted in one commit.
    {
        fs::copy_file(archive, dir / "del.zip");
        TBatch b(dir / "del.zip");
        b.z.OnConfirmProcessFile = [](TZABaseArchiver&, const std::string& name, TZAProcessOperation op, bool& confirm) {
            confirm = !(op == poDelete && name == "b.txt");
        };
        b.z.DeleteFiles("*.txt");
        EXPECT_EQ(Names(b.z), std::vector<std::string>{"b.txt"});
    }
    // A failure answered with Retry runs the entry again; Abort of a delete keeps the archive.
    {
        std::string bytes = readFile(archive);
        {
            TZipArchiver r;
            r.SetFileName(archive.string());
            r.OpenArchive();
            bytes[size_t(DataOffset(r, "b.txt")) + 10] ^= 0x20;
        }
        writeFile(dir / "crc.zip", bytes);
        TBatch b(dir / "crc.zip", false);
        int calls = 0;
        b.z.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string& name, TZAProcessOperation op, int native, int,
                                       const std::string&, TZAAction& action) {
            EXPECT_EQ(name, "b.txt");
            EXPECT_EQ(op, poTest);
            EXPECT_EQ(native, 8);
            action = ++calls == 1 ? fxaRetry : fxaIgnore;
        };
        b.z.TestFiles("*.txt");
        EXPECT_EQ(calls, 2);
        ASSERT_EQ(b.z.BatchResults().size(), 3u);
        EXPECT_EQ(b.z.BatchResults()[1].Outcome, TZABaseArchiver::boFailed);
        // Allowing damaged entries to be extracted does not make them pass a test.
        b.z.SetExtractCorruptedFiles(true);
        b.z.TestFiles("b.txt");
        EXPECT_EQ(calls, 3);
    }
    {
        fs::copy_file(archive, dir / "abort.zip");
        const std::string before = readFile(dir / "abort.zip");
        TBatch b(dir / "abort.zip", false);
        b.z.OnConfirmProcessFile = [](TZABaseArchiver&, const std::string& name, TZAProcessOperation, bool&) {
            if (name == "b.txt")
                throw EZAException(21);
        };
        b.z.OnProcessFileFailure = [](TZABaseArchiver&, const std::string&, TZAProcessOperation, int, int,
                                      const std::string&, TZAAction& action) { action = fxaAbort; };
        EXPECT_THROW(b.z.DeleteFiles("*"), EZAException);
        EXPECT_EQ(Names(b.z).size(), 3u);
        b.z.CloseArchive();
        EXPECT_EQ(readFile(dir / "abort.zip"), before);
    }
    // A cancel at the start of an extraction extracts nothing.
    {
        TBatch b(archive);
        b.z.SetBaseDir((dir / "none").string());
        b.z.OnOverallProgress = [](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase phase, bool& cancel) {
            cancel = phase == ppStart;
        };
        b.z.ExtractFiles("*");
        EXPECT_FALSE(fs::exists(dir / "none" / "a.txt"));
    }
    // A plain name without recursion extracts the one entry the search finds first.
    {
        TBatch b(archive);
        b.z.SetBaseDir((dir / "one").string());
        b.z.Options().Recurse = false;
        b.z.ExtractFiles("a.txt");
        EXPECT_EQ(Listing(dir / "one"), std::set<std::string>{"a.txt"});
        b.z.Options().Recurse = true;
        b.z.ExtractFiles("a.txt");
        EXPECT_EQ(Listing(dir / "one"), (std::set<std::string>{"a.txt", "sub/", "sub/a.txt"}));
    }
}

TEST(ZABatchAttributes, DosBitsTimesAndUnixModes)
{
    TempDir dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "folder");
    writeFile(tree / "plain.txt", "plain");
    writeFile(tree / "ro.txt", "read only");
    ::chmod((tree / "ro.txt").c_str(), 0444);
    // 2022-01-01 12:00:03 local: DOS times keep even seconds.
    std::tm tm{};
    tm.tm_year = 122, tm.tm_mday = 1, tm.tm_hour = 12, tm.tm_sec = 3, tm.tm_isdst = -1;
    const time_t when = std::mktime(&tm);
    for (const char* f : {"plain.txt", "ro.txt"}) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tree / f).c_str(), times, 0), 0);
    }
    const fs::path archive = dir / "attr.zip";
    {
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        z.SetBaseDir(tree.string());
        z.AddFiles("*");
    }
    // Stored: the DOS bits (archive, read-only, folder), as a peer reads them.
    std::map<std::string, uint32_t> attrs;
    for (const PeerEntry& e : PeerList(archive))
        attrs[e.name] = e.attr;
    EXPECT_EQ(attrs, (std::map<std::string, uint32_t>{{"folder/", 0x10}, {"plain.txt", 0x20}, {"ro.txt", 0x21}}));
    // Extracted: read-only maps to the mode, the time comes back (to the even second).
    const fs::path out = dir / "out";
    {
        TBatch b(archive);
        b.z.SetBaseDir(out.string());
        b.z.ExtractFiles("*");
        EXPECT_TRUE(b.failures.empty());
    }
    struct stat st {};
    ASSERT_EQ(::stat((out / "ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_EQ(::stat((out / "plain.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
    EXPECT_EQ(st.st_mtime, when - 1);
    // A Unix mode stored by zip is honoured, without its set-user bit.
    writeFile(tree / "tool", "#!/bin/sh\n");
    ::chmod((tree / "tool").c_str(), 04755);
    const fs::path unix = dir / "unix.zip";
    const auto r = run({"sh", "-c", "cd " + shellQuote(tree.string()) + " && zip -q " + shellQuote(unix.string()) + " tool"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    {
        TBatch b(unix);
        b.z.SetBaseDir(out.string());
        b.z.ExtractFiles("*");
    }
    ASSERT_EQ(::stat((out / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ZABatchUpdate, NewerFilesReplaceTheirEntries)
{
    TempDir dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree);
    writeFile(tree / "a.txt", "old a");
    writeFile(tree / "b.txt", "old b");
    for (const char* f : {"a.txt", "b.txt"}) {
        const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ::utimensat(AT_FDCWD, (tree / f).c_str(), times, 0);
    }
    const fs::path archive = dir / "u.zip";
    TZipArchiver z;
    z.SetFileName(archive.string());
    z.OpenArchive();
    z.SetBaseDir(tree.string());
    z.AddFiles("*");
    writeFile(tree / "a.txt", "new a");  // now: newer than the stored time
    z.Options().OverwriteMode = omIfNewer;
    z.UpdateFiles("*");
    std::string a, b;
    z.ExtractToString("a.txt", a);
    z.ExtractToString("b.txt", b);
    EXPECT_EQ(a, "new a");
    EXPECT_EQ(b, "old b");
    EXPECT_EQ(Names(z), (std::vector<std::string>{"a.txt", "b.txt"}));
    z.DeleteFiles("*");
    EXPECT_EQ(Names(z), std::vector<std::string>{});
    z.CloseArchive();
    EXPECT_TRUE(PeerList(archive).empty());
}

}  // namespace
}  // namespace orvane::test

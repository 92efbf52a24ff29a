// Updates never lose a stored entry: appending to damaged or stubbed archives, a second
// writer, split sets written again, archives reached through links, an update interrupted
// half-way, leftovers of killed extractions. Peers judge the results: Python's zipfile
// reads every entry back (CRC checked), unzip -t and 7z t test the archives.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZAJournal.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

extern char** environ;

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using TContents = std::map<std::string, std::string>;  // name -> SHA-256 of the data

std::string Tool()
{
    return (binDir() / "orvane-zip").string();
}

std::string Sha256(const std::string& data)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i)
        out += hex[md[i] >> 4], out += hex[md[i] & 15];
    return out;
}

// Every entry as Python's zipfile reads it, and the archive comment under "comment".
TContents PeerContents(const fs::path& archive)
{
    const auto r = run({"python3", (sourceDir() / "tests/archive/zip_oracle.py").string(), "digest", archive.string()});
    EXPECT_EQ(r.exitCode, 0) << archive << "\n" << r.err;
    TContents out;
    size_t from = 0;
    while (from < r.out.size()) {
        const size_t end = r.out.find('\n', from);
        const std::string line = r.out.substr(from, end - from);
        const size_t tab = line.rfind('\t');
        out[line.substr(0, tab)] = line.substr(tab + 1);
        from = end == std::string::npos ? r.out.size() : end + 1;
    }
    return out;
}

void ExpectUnzipPasses(const fs::path& archive)
{
    const auto r = run({"unzip", "-tqq", archive.string()});
    EXPECT_EQ(r.exitCode, 0) << archive << "\n" << r.out << r.err;
}

// A tree of files zip(1) makes an archive of: incompressible and text data.
TContents MakeZip(const fs::path& dir, const fs::path& archive)
{
    fs::create_directories(dir);
    TContents want;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "f" + std::to_string(i) + (i % 2 ? ".txt" : ".bin");
        const std::string data = i % 2 ? TextBytes(20000 + size_t(i) * 3000) : RandomBytes(40000 + size_t(i) * 5000, unsigned(i));
        writeFile(dir / name, data);
        want[name] = Sha256(data);
    }
    fs::remove(archive);
    const auto r = run({"sh", "-c", "cd " + shellQuote(dir.string()) + " && zip -q " + shellQuote(archive.string()) + " f*"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return want;
}

std::vector<std::string> LeftoversBeside(const fs::path& archive)
{
    std::vector<std::string> out;
    const std::string name = archive.filename().string();
    for (const auto& e : fs::directory_iterator(archive.parent_path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("." + name + ".", 0) == 0)
            out.push_back(n);
    }
    return out;
}

// --------------------------------------------------------------------------------------

struct DamageCase {
    std::string label;
    std::function<std::string(const std::string&)> damage;
    bool rebuilt;  // the directory can only be rebuilt from the local headers
};

void PrintTo(const DamageCase& c, std::ostream* os)
{
    *os << c.label;
}

class AppendToDamaged : public ::testing::TestWithParam<DamageCase> {};

// The update of an archive whose directory cannot be read whole (its end cut off: the
// directory is only a guess rebuilt from the local headers) is refused with native 48 and
// changes nothing, whatever the form; a repair makes it whole. Once whole, or when it
// only has a stub in front, it takes a new entry, and a new comment, without losing or
// damaging any old one; the result needs no rebuilding any more.
TEST_P(AppendToDamaged, KeepsEveryOldEntry)
{
    const DamageCase& c = GetParam();
    const fs::path dir = ScratchDir() / ("damaged-" + c.label);
    fs::remove_all(dir);
    const fs::path archive = dir / "a.zip";
    TContents want = MakeZip(dir / "tree", archive);
    writeFile(archive, c.damage(readFile(archive)));
    writeFile(dir / "new.txt", "the new entry");

    if (c.rebuilt) {
        const std::string damaged = readFile(archive);
        const auto refused = run({Tool(), "add", archive.string(), "new.txt=" + (dir / "new.txt").string()});
        EXPECT_EQ(refused.exitCode, 1) << refused.out;
        EXPECT_EQ(refused.err.substr(0, 3), "48\t") << refused.err;
        EXPECT_EQ(refused.out, "");
        TZipArchiver z;  // the component itself, whatever its options say
        z.SetFileName(archive.string());
        z.OpenArchive();
        ASSERT_EQ(z.DirManager()->CDir.Count(), 4);
        EXPECT_EQ(NativeOf([&] { z.AddFromString("x.txt", "x"); }), 48);
        EXPECT_EQ(NativeOf([&] { z.SetComment("c"); }), 48);
        EXPECT_EQ(NativeOf([&] { z.DeleteFiles("f0.bin"); }), 48);
        z.CloseArchive();
        EXPECT_EQ(readFile(archive), damaged);
        EXPECT_TRUE(LeftoversBeside(archive).empty());
        const fs::path whole = dir / "whole.zip";
        const auto repaired = run({Tool(), "repair", archive.string(), whole.string()});
        ASSERT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
        fs::rename(whole, archive);
    }
    const auto r = run({Tool(), "add", archive.string(), "new.txt=" + (dir / "new.txt").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    want["new.txt"] = Sha256("the new entry");
    {
        TZipArchiver z;  // a comment too, on the archive as it now is
        z.SetFileName(archive.string());
        z.OpenArchive();
        z.SetComment("commented");
        z.CloseArchive();
    }
    want["comment"] = Sha256("commented");
    EXPECT_EQ(PeerContents(archive), want);
    ExpectUnzipPasses(archive);
    TZipArchiver strict;
    strict.SetFileName(archive.string());
    strict.SetOpenCorruptedArchives(false);
    strict.OpenArchive(kFileModeReadOnlyShared);
    EXPECT_EQ(strict.Comment(), "commented");
    EXPECT_EQ(strict.DirManager()->CDir.Count(), 5);
    EXPECT_TRUE(LeftoversBeside(archive).empty());
}

// Only a comment: refused on an archive whose directory is rebuilt (the archive stays as
// it was); on one with a stub, the reader that refuses to rebuild opens the result.
TEST_P(AppendToDamaged, CommentAloneGivesAReadableArchive)
{
    const DamageCase& c = GetParam();
    const fs::path dir = ScratchDir() / ("damaged-comment-" + c.label);
    fs::remove_all(dir);
    const fs::path archive = dir / "a.zip";
    TContents want = MakeZip(dir / "tree", archive);
    writeFile(archive, c.damage(readFile(archive)));
    const std::string damaged = readFile(archive);
    const auto r = run({Tool(), "comment", archive.string(), "only a comment"});
    if (c.rebuilt) {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.substr(0, 3), "48\t") << r.err;
        EXPECT_EQ(readFile(archive), damaged);
        return;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    want["comment"] = Sha256("only a comment");
    EXPECT_EQ(PeerContents(archive), want);
    ExpectUnzipPasses(archive);
}

INSTANTIATE_TEST_SUITE_P(
    Archiver, AppendToDamaged,
    ::testing::Values(DamageCase{"end_cut", [](const std::string& s) { return s.substr(0, s.size() - 30); }, true},
                      DamageCase{"directory_cut",
                                 [](const std::string& s) { return s.substr(0, s.size() - 22 - 60); }, true},
                      DamageCase{"stub", [](const std::string& s) { return std::string(4321, '\x90') + "MZ" + s; },
                                 false}),
    [](const auto& info) { return info.param.label; });

// An entry without a name (as a rebuilt directory gives for a name that runs past the file)
// followed by others: the directory written back is one the reader takes as it stands.
TEST(SafeUpdate, NamelessEntryDoesNotMakeTheDirectoryUnreadable)
{
    const fs::path dir = ScratchDir() / "nameless";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path archive = dir / "a.zip";
    const auto made = run({"python3", "-c",
                           "import zipfile\nwith zipfile.ZipFile('" + archive.string() +
                               "', 'w') as z:\n z.writestr(zipfile.ZipInfo(''), b'nameless')\n z.writestr('a.txt', b'after it')\n"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto commented = run({Tool(), "comment", archive.string(), "kept"});
    ASSERT_EQ(commented.exitCode, 0) << commented.err;
    const auto listed = run({Tool(), "list", archive.string(), "--strict"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out.substr(0, 2), "\t8") << listed.out;
    EXPECT_EQ(PeerContents(archive),
              (TContents{{"", Sha256("nameless")}, {"a.txt", Sha256("after it")}, {"comment", Sha256("kept")}}));
}

// Appending one entry leaves the file where it is (same inode) and the records in front of
// the old directory byte for byte; nothing but the archive remains beside it.
TEST(SafeUpdate, AppendWritesOnlyFromTheOldDirectoryOn)
{
    const fs::path dir = ScratchDir() / "append-in-place";
    fs::remove_all(dir);
    const fs::path archive = dir / "a.zip";
    MakeZip(dir / "tree", archive);
    const std::string before = readFile(archive);
    struct stat was {};
    ASSERT_EQ(::stat(archive.c_str(), &was), 0);
    TZipArchiver z;
    z.SetFileName(archive.string());
    z.OpenArchive();
    const int64_t dirStart = z.DirManager()->CentralDirOffset;
    z.AddFromString("appended.txt", "appended");
    z.CloseArchive();
    const std::string after = readFile(archive);
    EXPECT_EQ(after.substr(0, size_t(dirStart)), before.substr(0, size_t(dirStart)));
    EXPECT_EQ(after.compare(size_t(dirStart), 4, "PK\x03\x04"), 0);
    struct stat now {};
    ASSERT_EQ(::stat(archive.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_TRUE(LeftoversBeside(archive).empty());
    ExpectUnzipPasses(archive);
}

// --------------------------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args, const fs::path& out)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TContents OwnContents(const fs::path& archive)
{
    TContents out;
    TZipArchiver z;
    z.SetFileName(archive.string());
    z.OpenArchive(kFileModeReadOnlyShared);
    TZADirArray& d = z.DirManager()->CDir;
    for (int i = 0; i < d.Count(); ++i) {
        TMemoryStream m;
        z.ExtractItem(i, m, 0, 0);
        out[d.GetItemPtr(i)->Name] = Sha256(m.Data());
    }
    return out;
}

// While one writer has the archive open, every changing command of the front end fails
// with native 32 and leaves the archive byte for byte (and a move its sources); a reader
// is not held up. Once the writer has closed, the same command goes through.
TEST(SafeUpdate, SecondWriterGetsNative32)
{
    const fs::path dir = ScratchDir() / "second-writer";
    fs::remove_all(dir);
    const fs::path archive = dir / "a.zip";
    MakeZip(dir / "tree", archive);
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "moved.txt", "to be moved");
    const std::string before = readFile(archive);

    TZipArchiver first;
    first.SetFileName(archive.string());
    first.OpenArchive();
    {
        TZipArchiver second;
        second.SetFileName(archive.string());
        second.OpenArchive();  // falls back to reading only
        try {
            second.AddFromString("x", "y");
            ADD_FAILURE() << "second writer won";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 32);
        }
        try {
            second.OpenArchive(kFileModeReadWriteDenyWrite);
            ADD_FAILURE() << "second writer opened";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 32);
        }
    }
    const std::string a = archive.string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add", a, "n=" + (dir / "src" / "moved.txt").string()},
             {"add", a, "--base-dir", (dir / "src").string(), "moved.txt"},
             {"move", a, "--base-dir", (dir / "src").string(), "moved.txt"},
             {"delete", a, "f1.txt"},
             {"rename", a, "f1.txt", "g1.txt"},
             {"comment", a, "text"},
             {"comment", a, "f1.txt", "text"},
             {"attr", a, "+r", "f1.txt"}}) {
        std::vector<std::string> argv{Tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = run(argv);
        EXPECT_EQ(r.exitCode, 1) << args[0] << ": " << r.out << r.err;
        EXPECT_EQ(r.err.substr(0, 3), "32\t") << args[0] << ": " << r.err;
        EXPECT_EQ(readFile(archive), before) << args[0];
    }
    EXPECT_TRUE(fs::exists(dir / "src" / "moved.txt"));
    EXPECT_EQ(run({Tool(), "test", a}).exitCode, 0);
    first.CloseArchive();
    const auto r = run({Tool(), "move", a, "--base-dir", (dir / "src").string(), "moved.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "src" / "moved.txt"));
    EXPECT_EQ(PeerContents(archive).count("moved.txt"), 1u);
}

// Writers started together: each either does all it was asked or fails with native 32;
// no change that was reported done is missing afterwards, and a moved file is always in
// the archive or still on disk.
TEST(SafeUpdate, ConcurrentWritersNeverUndoEachOther)
{
    const fs::path dir = ScratchDir() / "concurrent";
    fs::remove_all(dir);
    const fs::path archive = dir / "a.zip";
    MakeZip(dir / "tree", archive);
    fs::create_directories(dir / "src");
    const std::string a = archive.string();
    for (int round = 0; round < 6; ++round) {
        const std::string add = "add" + std::to_string(round) + ".txt";
        const std::string moved = "moved" + std::to_string(round) + ".txt";
        writeFile(dir / add, "added in round " + std::to_string(round));
        writeFile(dir / "src" / moved, "moved in round " + std::to_string(round));
        const std::string victim = round == 0 ? "f0.bin" : "add" + std::to_string(round - 1) + ".txt";
        const pid_t p1 = Spawn({Tool(), "add", a, add + "=" + (dir / add).string()}, dir / "out1");
        const pid_t p2 = Spawn({Tool(), "delete", a, victim}, dir / "out2");
        const pid_t p3 = Spawn({Tool(), "move", a, "--base-dir", (dir / "src").string(), moved}, dir / "out3");
        const int r1 = Wait(p1), r2 = Wait(p2), r3 = Wait(p3);
        for (const auto& [rc, out] : {std::pair{r1, "out1"}, std::pair{r2, "out2"}, std::pair{r3, "out3"}}) {
            const std::string text = readFile(dir / out);
            // (A delete finds nothing when the entry it was after could not be added.)
            EXPECT_TRUE(rc == 0 || (rc == 1 && text.find("32\t") != std::string::npos) ||
                        (rc == 4 && std::string(out) == "out2"))
                << rc << " " << text;
        }
        const TContents now = PeerContents(archive);
        EXPECT_TRUE(r1 != 0 || now.count(add) == 1) << "round " << round;
        EXPECT_TRUE(r2 != 0 || now.count(victim) == 0) << "round " << round;
        EXPECT_NE(now.count(moved) == 1, fs::exists(dir / "src" / moved)) << "round " << round;
        EXPECT_TRUE(r3 != 0 || now.count(moved) == 1) << "round " << round;
        ExpectUnzipPasses(archive);
    }
}

// --------------------------------------------------------------------------------------

std::vector<std::string> VolumesOf(const fs::path& archive)
{
    std::vector<std::string> out;
    const std::string stem = archive.stem().string();
    for (const auto& e : fs::directory_iterator(archive.parent_path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind(stem + ".z", 0) == 0)
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A split set changed by the maintenance commands stays a set of the same volume size,
// which 7z tests and reads back; the batch forms read it through all its volumes.
TEST(SafeUpdate, SplitSetStaysASet)
{
    const fs::path dir = ScratchDir() / "split-set";
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    const fs::path archive = dir / "set.zip";
    TContents want;
    std::vector<std::string> args{Tool(), "add", archive.string(), "--split", "65536", "--level", "0"};
    for (int i = 0; i < 4; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        const std::string data = RandomBytes(50000, unsigned(100 + i));
        writeFile(dir / name, data);
        want[name] = Sha256(data);
        args.push_back(name + "=" + (dir / name).string());
    }
    ASSERT_EQ(run(args).exitCode, 0);
    const std::vector<std::string> volumes = VolumesOf(archive);
    ASSERT_GE(volumes.size(), 3u);
    const std::string a = archive.string();
    for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
             {"attr", a, "+r", "part1.bin"},
             {"rename", a, "part2.bin", "renamed.bin"},
             {"comment", a, "part0.bin", "entry comment"}}) {
        std::vector<std::string> argv{Tool()};
        argv.insert(argv.end(), change.begin(), change.end());
        const auto r = run(argv);
        ASSERT_EQ(r.exitCode, 0) << change[0] << ": " << r.err;
        EXPECT_EQ(VolumesOf(archive), volumes) << change[0];
        for (const std::string& v : volumes)
            EXPECT_LE(fs::file_size(dir / v), 65536u) << v;
        const auto t = run({"7z", "t", a});
        EXPECT_EQ(t.exitCode, 0) << change[0] << "\n" << t.out;
        EXPECT_TRUE(LeftoversBeside(archive).empty());
    }
    want["renamed.bin"] = want["part2.bin"];
    want.erase("part2.bin");
    const auto x = run({Tool(), "extract", a, "--dest", (dir / "out").string()});
    EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
    for (const auto& [name, sum] : want)
        EXPECT_EQ(Sha256(readFile(dir / "out" / name)), sum) << name;
    const auto t = run({Tool(), "test", a, "part*"});
    EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
    EXPECT_EQ(t.out, "ok\tpart0.bin\nok\tpart1.bin\nok\tpart3.bin\n");
}

// --------------------------------------------------------------------------------------

// An archive reached through a symbolic link or one of several hard links is written
// where it lies: the link stays a link, every name shows the new content, whether the
// commit wrote in place (an append) or most of the archive anew (the first entry gone).
TEST(SafeUpdate, LinksAreWrittenThrough)
{
    const fs::path dir = ScratchDir() / "links";
    fs::remove_all(dir);
    fs::create_directories(dir / "real");
    const fs::path real = dir / "real" / "a.zip";
    TContents want = MakeZip(dir / "tree", real);
    fs::create_symlink(real, dir / "sym.zip");
    writeFile(dir / "n.txt", "through a link");

    for (const std::string name : {"sym.zip", "hard.zip"}) {
        if (name == std::string("hard.zip"))
            fs::create_hard_link(real, dir / "hard.zip");
        const std::string via = (dir / name).string();
        const std::string entry = "n-" + name;
        ASSERT_EQ(run({Tool(), "add", via, entry + "=" + (dir / "n.txt").string()}).exitCode, 0) << name;
        want[entry] = Sha256("through a link");
        const std::string first = name == "sym.zip" ? "f0.bin" : "f1.txt";
        const auto d = run({Tool(), "delete", via, first});
        ASSERT_EQ(d.exitCode, 0) << name << d.err;
        want.erase(first);
        EXPECT_TRUE(fs::is_symlink(dir / "sym.zip"));
        if (name == std::string("hard.zip")) {
            EXPECT_TRUE(fs::equivalent(dir / "hard.zip", real));
            EXPECT_EQ(fs::hard_link_count(real), 2u);
        }
        const TContents now = PeerContents(real);
        for (const auto& [n, sum] : want)
            EXPECT_EQ(now.count(n) ? now.at(n) : "", sum) << name << " " << n;
        ExpectUnzipPasses(real);
        EXPECT_TRUE(LeftoversBeside(real).empty());
        EXPECT_TRUE(LeftoversBeside(dir / "sym.zip").empty());
    }
}

// Moving a folder that holds a link to a tree elsewhere leaves that tree's folders alone.
TEST(SafeUpdate, MoveDoesNotFollowLinksWhenRemovingFolders)
{
    const fs::path dir = ScratchDir() / "move-links";
    fs::remove_all(dir);
    fs::create_directories(dir / "src" / "sub");
    fs::create_directories(dir / "outside" / "e1" / "e2");
    writeFile(dir / "src" / "a.txt", "moved");
    fs::create_directory_symlink(dir / "outside", dir / "src" / "link");
    const auto r = run({Tool(), "move", (dir / "m.zip").string(), "--base-dir", dir.string(), "--recurse", "src/*"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.out << r.err;
    EXPECT_TRUE(fs::is_directory(dir / "outside" / "e1" / "e2"));
    EXPECT_FALSE(fs::exists(dir / "src" / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "src" / "sub"));
    EXPECT_TRUE(fs::is_symlink(dir / "src" / "link"));
}

// --------------------------------------------------------------------------------------

// A writer stopped half-way through an in-place commit (the old directory already cut
// away): while it lives, readers see the archive as it was and a second writer gets
// native 32; once it is dead, the next open puts the archive back byte for byte and
// removes the journal.
TEST(SafeUpdate, InterruptedCommitIsUndoneAtNextOpen)
{
    const fs::path dir = ScratchDir() / "interrupted";
    fs::remove_all(dir);
    const fs::path archive = dir / "a.zip";
    const TContents want = MakeZip(dir / "tree", archive);
    const std::string before = readFile(archive);
    const std::string journal = JournalFileName(RealFileName(archive.string()));

    StalledWriter writer(archive, "new");
    ASSERT_TRUE(writer.Stalled()) << "the writer did not reach its commit";
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_NE(readFile(archive), before);  // cut where the new entry goes
    EXPECT_EQ(OwnContents(archive), want);
    EXPECT_EQ(run({Tool(), "test", archive.string()}).exitCode, 0);
    const auto x = run({Tool(), "extract", archive.string(), "--dest", (dir / "out").string()});
    EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
    for (const auto& [name, sum] : want)
        EXPECT_EQ(Sha256(readFile(dir / "out" / name)), sum) << name;
    {
        TZipArchiver other;
        other.SetFileName(archive.string());
        try {
            other.OpenArchive(kFileModeReadWriteDenyWrite);
            ADD_FAILURE() << "opened beside a live writer";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 32);
        }
    }
    EXPECT_TRUE(fs::exists(journal));
    writer.Kill();

    TZipArchiver z;
    z.SetFileName(archive.string());
    z.OpenArchive();
    z.CloseArchive();
    EXPECT_EQ(readFile(archive), before);
    EXPECT_TRUE(LeftoversBeside(archive).empty());
    ExpectUnzipPasses(archive);
}

// What lies where a journal would: an incomplete journal goes (the archive was not touched
// yet); a link of that name is not followed and stays.
TEST(SafeUpdate, ForeignOrIncompleteJournalsLeaveTheArchiveAlone)
{
    const fs::path dir = ScratchDir() / "journals";
    fs::remove_all(dir);
    const fs::path archive = dir / "a.zip";
    MakeZip(dir / "tree", archive);
    const std::string before = readFile(archive);
    const fs::path journal = JournalFileName(RealFileName(archive.string()));
    for (const std::string& bytes : {std::string(), std::string("ORVJRNL1") + std::string(32, '\0') + "xx",
                                     std::string(1000, 'j')}) {
        writeFile(journal, bytes);
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        z.CloseArchive();
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(readFile(archive), before);
    }
    writeFile(dir / "target", "not a journal");
    fs::create_symlink(dir / "target", journal);
    TZipArchiver z;
    z.SetFileName(archive.string());
    z.OpenArchive();
    z.CloseArchive();
    EXPECT_TRUE(fs::is_symlink(journal));
    EXPECT_EQ(readFile(dir / "target"), "not a journal");
    EXPECT_EQ(readFile(archive), before);
}

// An extraction killed while it writes an entry, in a child process; what it left behind.
std::vector<std::string> KilledExtractionInto(const fs::path& archive, const fs::path& dest)
{
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dest))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> before = names();
    int pipeFd[2];
    EXPECT_EQ(::pipe(pipeFd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFd[0]);
        try {
            TZipArchiver z;
            z.SetFileName(archive.string());
            z.SetBaseDir(dest.string());
            z.OpenArchive(kFileModeReadOnlyShared);
            // Held in the middle of the first entry's data, its temporary written to.
            z.OnFileProgress = [&](TZABaseArchiver&, const std::string&, double, TZAProcessOperation,
                                   TZAProgressPhase Phase, bool&) {
                if (Phase == ppProcess && ::write(pipeFd[1], "s", 1) == 1)
                    for (;;)
                        ::pause();
            };
            z.ExtractFiles("f0.bin");
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(pipeFd[1]);
    pollfd p{pipeFd[0], POLLIN, 0};
    char b = 0;
    EXPECT_TRUE(::poll(&p, 1, 60000) == 1 && ::read(pipeFd[0], &b, 1) == 1) << "the extraction never got to its data";
    ::close(pipeFd[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::vector<std::string> left;
    const std::vector<std::string> after = names();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
    return left;
}

// What a killed batch extraction left in a folder goes at the next extraction into it. The
// user's files that merely look like such leftovers stay, whatever their names (the
// killed one's own name, a dated note), and so do a link, a file someone holds locked and
// other patterns.
TEST(SafeUpdate, LeftoversOfKilledExtractionsAreCleared)
{
    const fs::path dir = ScratchDir() / "extract-leftovers";
    fs::remove_all(dir);
    const fs::path archive = dir / "a.zip";
    MakeZip(dir / "tree", archive);
    const fs::path dest = dir / "dest";
    fs::create_directories(dest / "sub");
    const std::vector<std::string> leftover = KilledExtractionInto(archive, dest);
    ASSERT_EQ(leftover.size(), 1u);
    const std::string& temp = leftover.front();
    EXPECT_EQ(temp.rfind(".f0.bin.", 0), 0u) << temp;

    // The user's own: one named as the leftover with another letter, a dated note, and
    // (in another folder extracted into) one of the leftover's very name.
    std::string lookalike = temp;
    lookalike[temp.size() - 6] = lookalike[temp.size() - 6] == 'a' ? 'b' : 'a';
    writeFile(dest / lookalike, std::string(5000, 'x'));
    writeFile(dest / ".notes.20240101.part", "my notes");
    const fs::path other = dir / "other";
    fs::create_directories(other);
    writeFile(other / temp, "mine too");
    writeFile(dir / "target", "kept");
    fs::create_symlink(dir / "target", dest / ".lnk.abcdefgh.part");
    writeFile(dest / ".held.12345678.part", "someone writes this");
    writeFile(dest / ".f0.bin.ABCDEFGH.part", "other pattern");
    writeFile(dest / "f9.bin.abcdefgh.part", "not hidden");
    const int held = ::open((dest / ".held.12345678.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const auto r = run({Tool(), "extract", archive.string(), "--dest", dest.string()});
    ::close(held);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dest))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {".f0.bin.ABCDEFGH.part", ".held.12345678.part", ".lnk.abcdefgh.part",
                                     ".notes.20240101.part",  lookalike,              "f0.bin",
                                     "f1.txt",                "f2.bin",               "f3.txt",
                                     "f9.bin.abcdefgh.part",  "sub"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    EXPECT_EQ(readFile(dest / ".notes.20240101.part"), "my notes");
    const auto o = run({Tool(), "extract", archive.string(), "--dest", other.string()});
    ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
    EXPECT_EQ(readFile(other / temp), "mine too");
    EXPECT_EQ(readFile(dir / "target"), "kept");
}

}  // namespace
}  // namespace orvane::test

// The journal of an interrupted update cannot be turned against anyone: hostile journals
// (planted, stale, another archive's, another user's, damaged, set journals naming files
// outside the set) are never applied, and only the archive's owner applies a genuine one;
// an archive reached through another hard link, or in a folder its user cannot write,
// comes back whole; two creators of one new archive never undo each other; readers beside
// writers see the old or the new archive whole. Real interrupted updates are made by a
// writer killed inside its commit; Python's zipfile and unzip judge the archives.
//
// The unprivileged cases run the tool through setpriv as user 4242 (skipped when the tests
// do not run as root).
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZACrypto.h"
#include "ZAJournal.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

extern char** environ;

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRoot = -1, kUser = 4242, kOtherUser = 4343;

std::string Tool()
{
    return (binDir() / "orvane-zip").string();
}

bool CanSwitchUser()
{
    static const bool can = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv") &&
                            run({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "true"}).exitCode == 0;
    return can;
}

// The tool as root (kRoot) or as another user.
CommandResult Zip(int As, const std::vector<std::string>& Args)
{
    std::vector<std::string> argv;
    if (As != kRoot)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(As), "--regid=" + std::to_string(As), "--clear-groups", "--"};
    argv.push_back(Tool());
    argv.insert(argv.end(), Args.begin(), Args.end());
    return run(argv);
}

// Name, sizes and CRC of each line of a listing (offsets and the rest left out).
std::set<std::string> Listing(const std::string& out)
{
    std::set<std::string> names;
    size_t from = 0;
    while (from < out.size()) {
        const size_t end = out.find('\n', from);
        const std::string line = out.substr(from, end - from);
        size_t cut = 0;
        for (int i = 0; i < 4 && cut != std::string::npos; ++i)
            cut = line.find('\t', cut + 1);
        names.insert(line.substr(0, cut));
        from = end == std::string::npos ? out.size() : end + 1;
    }
    return names;
}

std::set<std::string> OwnListing(const std::string& out)
{
    return Listing(out);
}

// Entries as Python's zipfile lists them, of each archive given (one Python run).
std::vector<std::set<std::string>> PeerListings(const std::vector<fs::path>& archives)
{
    std::vector<std::string> argv{"python3", "-c",
                                  "import subprocess, sys\n"
                                  "for a in sys.argv[2:]:\n"
                                  "    sys.stdout.flush()\n"
                                  "    subprocess.run([sys.executable, sys.argv[1], 'list', a], check=True)\n"
                                  "    print('--', flush=True)\n",
                                  (sourceDir() / "tests/archive/zip_oracle.py").string()};
    for (const fs::path& a : archives)
        argv.push_back(a.string());
    const auto r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::set<std::string>> out;
    size_t from = 0;
    while (out.size() < archives.size() && from < r.out.size()) {
        const size_t end = r.out.find("--\n", from);
        out.push_back(Listing(r.out.substr(from, end - from)));
        from = end == std::string::npos ? r.out.size() : end + 3;
    }
    out.resize(archives.size());
    return out;
}

std::set<std::string> PeerListing(const fs::path& archive)
{
    return PeerListings({archive}).front();
}

void Own(const fs::path& p, int Uid)
{
    ASSERT_EQ(::lchown(p.c_str(), uid_t(Uid), gid_t(Uid)), 0) << p;
}

// A folder with an archive made by zip(1) (four entries), owned by Owner.
struct Scene {
    fs::path dir, archive, journal;
    std::string old, torn, planted;  // the archive before and after the kill, the journal
};

void MakeArchive(const fs::path& dir, const fs::path& archive)
{
    fs::create_directories(dir / "tree");
    for (int i = 0; i < 4; ++i)
        writeFile(dir / "tree" / ("f" + std::to_string(i) + ".bin"), RandomBytes(30000 + size_t(i) * 1000, unsigned(i + 7)));
    const auto r = run({"sh", "-c", "cd " + shellQuote((dir / "tree").string()) + " && zip -q " + shellQuote(archive.string()) + " f*"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    fs::remove_all(dir / "tree");
}

// An update of the archive killed inside its commit, as Owner: the archive cut and a
// genuine journal beside it.
Scene Interrupted(const std::string& Label, int Owner)
{
    Scene s;
    s.dir = ScratchDir() / ("journal-" + Label);
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.archive = s.dir / "a.zip";
    s.journal = JournalFileName(s.archive.string());
    MakeArchive(s.dir, s.archive);
    if (Owner != kRoot) {
        Own(s.dir, Owner);
        Own(s.archive, Owner);
    }
    s.old = readFile(s.archive);
    StalledWriter writer(s.archive, "new", Owner == kRoot ? -1 : Owner);
    EXPECT_TRUE(writer.Stalled()) << "the writer did not reach its commit";
    writer.Kill();
    s.torn = readFile(s.archive);
    s.planted = readFile(s.journal);
    EXPECT_NE(s.torn, s.old);
    EXPECT_GT(s.planted.size(), 128u);
    return s;
}

// Replaces a file's bytes, keeping the file (its inode) and its owner.
void Rewrite(const fs::path& p, const std::string& bytes)
{
    const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}

void Put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + size_t(i)] = char(v >> (8 * i));
}
void Put64(std::string& s, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s[at + size_t(i)] = char(v >> (8 * i));
}

// A set journal with every check sum right, tied to the archive's own device and inode:
// what someone who may write the archive's folder can make.
std::string SetJournal(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& renames,
                       const std::vector<std::string>& removals)
{
    std::string body(4, '\0');
    auto text = [&](const std::string& t) {
        std::string n(4, '\0');
        Put32(n, 0, uint32_t(t.size()));
        body += n + t;
    };
    Put32(body, 0, uint32_t(renames.size()));
    for (const auto& [from, to] : renames)
        text(from), text(to);
    std::string count(4, '\0');
    Put32(count, 0, uint32_t(removals.size()));
    body += count;
    for (const std::string& r : removals)
        text(r);
    struct stat st {};
    ::stat(archive.c_str(), &st);
    std::string h(64, '\0');
    std::memcpy(h.data(), "ORVJSET2", 8);
    Put64(h, 8, body.size());
    Put32(h, 16, UpdateCRC32(0xFFFFFFFF, body.data(), body.size()));
    Put64(h, 24, st.st_dev), Put64(h, 32, st.st_ino), Put64(h, 40, st.st_dev), Put64(h, 48, st.st_ino);
    Put32(h, 56, UpdateCRC32(0xFFFFFFFF, h.data(), 56));
    return h + body;
}

enum TAfter { aOld, aTorn, aUnchanged };
enum TFate { jGone, jStays, jMovedAside };

struct HostileCase {
    std::string label;
    int runner;                          // who runs the command
    std::function<void(Scene&)> plant;   // what lies beside the archive when it runs
    std::vector<std::string> command;    // "A" stands for the archive
    int exit;
    TAfter after;
    TFate fate;
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.label;
}

// Files in a folder of root's own that a planted journal names.
fs::path Victims()
{
    const fs::path v = ScratchDir() / "root-only";
    fs::create_directories(v);
    fs::permissions(v, fs::perms::owner_all);
    writeFile(v / "secret", "root's own");
    writeFile(v / "other", "root's other");
    return v;
}

class HostileJournal : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileJournal, IsNeverApplied)
{
    const HostileCase& c = GetParam();
    if (!CanSwitchUser())
        GTEST_SKIP() << "not root, or setpriv cannot switch users";
    Scene s = Interrupted(c.label, kUser);
    const fs::path victims = Victims();
    c.plant(s);
    const std::string archiveBefore = readFile(s.archive), journalBefore = readFile(s.journal);
    std::vector<std::string> args;
    for (const std::string& a : c.command)
        args.push_back(a == "A" ? s.archive.string() : a);
    const auto r = Zip(c.runner, args);
    EXPECT_EQ(r.exitCode, c.exit) << r.out << r.err;
    if (c.exit == 1 && c.command[0] == "add") {
        EXPECT_EQ(r.err.substr(0, 3), "32\t") << r.err;
    }
    const std::string now = readFile(s.archive);
    switch (c.after) {
    case aOld: EXPECT_EQ(now, s.old); break;
    case aTorn: EXPECT_EQ(now, s.torn); break;
    case aUnchanged: EXPECT_EQ(now, archiveBefore); break;
    }
    const bool linkThere = fs::is_symlink(s.journal);
    switch (c.fate) {
    case jGone: EXPECT_FALSE(fs::exists(fs::symlink_status(s.journal))); break;
    case jStays: EXPECT_TRUE(linkThere || readFile(s.journal) == journalBefore); break;
    case jMovedAside:
        EXPECT_FALSE(fs::exists(s.journal));
        EXPECT_EQ(readFile(s.journal.string() + ".damaged"), journalBefore);
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        break;
    }
    if (c.fate != jGone && c.after != aOld) {
        EXPECT_NE(r.err.find("journal"), std::string::npos) << "not reported: " << r.err;
    }
    if (c.command[0] == "list" && c.exit == 0 && c.after != aUnchanged) {
        // What was listed is the archive as it was before the interrupted update.
        const fs::path was = ScratchDir() / ("journal-" + c.label + "-old.zip");
        writeFile(was, s.old);
        EXPECT_EQ(OwnListing(r.out), PeerListing(was));
    }
    EXPECT_EQ(readFile(victims / "secret"), "root's own");
    EXPECT_EQ(readFile(victims / "other"), "root's other");
    EXPECT_TRUE(fs::exists(s.dir / "elsewhere" / "kept") || !fs::exists(s.dir / "elsewhere"));
}

const auto kRestoreOld = [](Scene& s) { Rewrite(s.archive, s.old); };

INSTANTIATE_TEST_SUITE_P(
    Archiver, HostileJournal,
    ::testing::Values(
        // A genuine journal: its owner undoes the update; root and others never apply it.
        HostileCase{"genuine_owner_test", kUser, [](Scene&) {}, {"test", "A"}, 0, aOld, jGone},
        HostileCase{"genuine_root_test", kRoot, [](Scene&) {}, {"test", "A"}, 0, aTorn, jStays},
        HostileCase{"genuine_root_add", kRoot, [](Scene&) {}, {"add", "A", "x=/etc/hostname"}, 1, aTorn, jStays},
        // Another user who may only read the archive reads it as it was (the journal is as
        // readable as the archive).
        HostileCase{"genuine_reader_list", kOtherUser, [](Scene&) {}, {"list", "A"}, 0, aTorn, jStays},
        HostileCase{"genuine_owner_list", kUser, [](Scene&) {}, {"list", "A"}, 0, aOld, jGone},
        // Made and never written (the writer died at once): it holds nothing to put back, so
        // its owner drops it; anyone else leaves it.
        HostileCase{"empty_owner_test", kUser,
                    [](Scene& s) {
                        kRestoreOld(s);
                        Rewrite(s.journal, "");
                    },
                    {"test", "A"}, 0, aUnchanged, jGone},
        HostileCase{"empty_root_test", kRoot,
                    [](Scene& s) {
                        kRestoreOld(s);
                        Rewrite(s.journal, "");
                    },
                    {"test", "A"}, 0, aOld, jStays},
        // A set journal whose sums are right, naming files of a folder of root's.
        HostileCase{"planted_set_absolute_root_test",
                    kRoot,
                    [](Scene& s) {
                        kRestoreOld(s);
                        const fs::path v = Victims();
                        writeFile(s.journal, SetJournal(s.archive, {{(v / "secret").string(), (v / "other").string()}},
                                                        {(v / "other").string()}));
                        Own(s.journal, kUser);
                    },
                    {"test", "A"}, 0, aUnchanged, jStays},
        HostileCase{"planted_set_absolute_owner_add",
                    kUser,
                    [](Scene& s) {
                        kRestoreOld(s);
                        fs::create_directories(s.dir / "elsewhere");
                        writeFile(s.dir / "elsewhere" / "kept", "mine");
                        Own(s.dir / "elsewhere", kUser);
                        Own(s.dir / "elsewhere" / "kept", kUser);
                        writeFile(s.journal, SetJournal(s.archive, {}, {(s.dir / "elsewhere" / "kept").string()}));
                        Own(s.journal, kUser);
                    },
                    {"add", "A", "x=/etc/hostname"}, 1, aUnchanged, jStays},
        HostileCase{"planted_set_dotdot_owner_test",
                    kUser,
                    [](Scene& s) {
                        kRestoreOld(s);
                        fs::create_directories(s.dir / "elsewhere");
                        writeFile(s.dir / "elsewhere" / "kept", "mine");
                        Own(s.dir / "elsewhere", kUser);
                        Own(s.dir / "elsewhere" / "kept", kUser);
                        writeFile(s.dir / ".a.zip.FCabc123", "a temporary's name");
                        Own(s.dir / ".a.zip.FCabc123", kUser);
                        writeFile(s.journal, SetJournal(s.archive, {{".a.zip.FCabc123", "../a.zip"}},
                                                        {"..", "elsewhere/kept"}));
                        Own(s.journal, kUser);
                    },
                    {"test", "A"}, 0, aUnchanged, jStays},
        // Made before the kill cut the archive (not armed); zip -g then added an entry.
        HostileCase{"stale_after_zip_g",
                    kUser,
                    [](Scene& s) {
                        kRestoreOld(s);
                        std::string j = s.planted;
                        Put32(j, 104, 0);
                        Rewrite(s.journal, j);
                        writeFile(s.dir / "extra.txt", "added by zip -g");
                        ASSERT_EQ(run({"sh", "-c", "cd " + shellQuote(s.dir.string()) + " && zip -q -g a.zip extra.txt"}).exitCode, 0);
                    },
                    {"test", "A"}, 0, aUnchanged, jStays},
        // Another archive (a copy of the old one) with this archive's journal beside it.
        HostileCase{"another_archives_journal",
                    kUser,
                    [](Scene& s) {
                        const fs::path copy = s.dir / "c.zip";
                        writeFile(copy, s.old);
                        Own(copy, kUser);
                        fs::rename(copy, s.archive);  // the copy takes the name: another file
                    },
                    {"add", "A", "x=/etc/hostname"}, 1, aUnchanged, jStays},
        HostileCase{"another_users_journal",
                    kUser,
                    [](Scene& s) { Own(s.journal, kOtherUser); },
                    {"add", "A", "x=/etc/hostname"}, 1, aTorn, jStays},
        HostileCase{"another_users_journal_read",
                    kUser,
                    [](Scene& s) { Own(s.journal, kOtherUser); },
                    {"test", "A"}, 1, aTorn, jStays},
        // Damaged: moved aside, never deleted, never applied.
        HostileCase{"truncated",
                    kUser,
                    [](Scene& s) { Rewrite(s.journal, s.planted.substr(0, 128 + (s.planted.size() - 128) / 2)); },
                    {"test", "A"}, 1, aTorn, jMovedAside},
        HostileCase{"damaged_body",
                    kUser,
                    [](Scene& s) {
                        std::string j = s.planted;
                        j[j.size() - 7] = char(j[j.size() - 7] ^ 0x55);
                        Rewrite(s.journal, j);
                    },
                    {"test", "A"}, 1, aTorn, jMovedAside},
        HostileCase{"not_a_journal",
                    kUser,
                    [](Scene& s) {
                        kRestoreOld(s);
                        Rewrite(s.journal, std::string(1000, 'j'));
                    },
                    {"test", "A"}, 0, aOld, jMovedAside},
        // A journal never completed (its header is written last): the archive was not
        // touched; its owner drops it and goes on.
        HostileCase{"incomplete",
                    kUser,
                    [](Scene& s) {
                        kRestoreOld(s);
                        std::string j = s.planted;
                        std::fill(j.begin(), j.begin() + 128, '\0');
                        Rewrite(s.journal, j);
                    },
                    {"test", "A"}, 0, aOld, jGone},
        HostileCase{"link_in_its_place",
                    kUser,
                    [](Scene& s) {
                        kRestoreOld(s);
                        fs::remove(s.journal);
                        writeFile(s.dir / "target", "not a journal");
                        Own(s.dir / "target", kUser);
                        fs::create_symlink(s.dir / "target", s.journal);
                        ::lchown(s.journal.c_str(), kUser, kUser);
                    },
                    {"add", "A", "x=/etc/hostname"}, 1, aOld, jStays}),
    [](const auto& info) { return info.param.label; });

// The genuine journal of an update by root of a user's archive goes to the user: the
// owner undoes it, and root's own reader sees the archive as it was.
TEST(Journal, RootsInterruptedUpdateOfAUsersArchiveIsTheOwnersToFinish)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "not root, or setpriv cannot switch users";
    const fs::path dir = ScratchDir() / "journal-roots-update";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path archive = dir / "a.zip";
    MakeArchive(dir, archive);
    Own(dir, kUser);
    Own(archive, kUser);
    const std::string old = readFile(archive);
    const std::set<std::string> listing = PeerListing(archive);
    {
        StalledWriter writer(archive, "new");
        ASSERT_TRUE(writer.Stalled());
        writer.Kill();
    }
    struct stat j {};
    ASSERT_EQ(::stat(JournalFileName(archive.string()).c_str(), &j), 0);
    EXPECT_EQ(int(j.st_uid), kUser);
    const auto rootList = Zip(kRoot, {"list", archive.string()});
    EXPECT_EQ(rootList.exitCode, 0) << rootList.err;
    EXPECT_EQ(OwnListing(rootList.out), listing);
    EXPECT_NE(rootList.err.find("4242"), std::string::npos) << rootList.err;
    EXPECT_NE(readFile(archive), old);
    const auto ownerTest = Zip(kUser, {"test", archive.string()});
    EXPECT_EQ(ownerTest.exitCode, 0) << ownerTest.err;
    EXPECT_EQ(readFile(archive), old);
    EXPECT_FALSE(fs::exists(JournalFileName(archive.string())));
}

// After a writer through one name was killed, an update through another hard link finds
// the journal, undoes the interrupted update and then makes its own; nothing is undone
// later through the first name.
TEST(Journal, HardLinkedArchiveComesBackThroughAnyName)
{
    const fs::path dir = ScratchDir() / "journal-hard-links";
    fs::remove_all(dir);
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    const fs::path a = dir / "one" / "a.zip", b = dir / "two" / "b.zip";
    MakeArchive(dir, a);
    fs::create_hard_link(a, b);
    std::set<std::string> want = PeerListing(a);
    {
        StalledWriter writer(a, "half-written");
        ASSERT_TRUE(writer.Stalled());
        writer.Kill();
    }
    ASSERT_TRUE(fs::exists(JournalFileName(a.string())));
    writeFile(dir / "x.txt", "added through the other name");
    const auto r = run({Tool(), "add", b.string(), "x.txt=" + (dir / "x.txt").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(JournalFileName(a.string())));
    const std::set<std::string> now = PeerListing(a);
    EXPECT_EQ(now.size(), want.size() + 1);
    for (const std::string& e : want)
        EXPECT_EQ(now.count(e), 1u) << e;
    const std::string bytes = readFile(a);
    EXPECT_EQ(run({Tool(), "test", a.string()}).exitCode, 0);
    EXPECT_EQ(readFile(a), bytes);
    EXPECT_EQ(readFile(b), bytes);
    char buf[16];
    EXPECT_LT(::getxattr(a.c_str(), "user.orvane.journal", buf, sizeof buf), 0);
    EXPECT_EQ(run({"unzip", "-tqq", a.string()}).exitCode, 0);
}

pid_t Spawn(const std::vector<std::string>& args, const fs::path& out, bool errorsToo = false)
{
    return SpawnTo(args, out, errorsToo);
}

int Wait(pid_t pid)
{
    return WaitFor(pid);
}

// Two commands creating the same new archive at once: the loser fails with 32 and removes
// nothing; every entry reported added is in the archive.
TEST(Journal, TwoCreatorsOfOneArchive)
{
    const fs::path dir = ScratchDir() / "journal-two-creators";
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeFile(dir / "one.bin", RandomBytes(200000, 1));
    writeFile(dir / "two.bin", RandomBytes(200000, 2));
    for (int round = 0; round < 6; ++round) {
        const fs::path archive = dir / ("new" + std::to_string(round) + ".zip");
        pid_t pids[2];
        const fs::path outs[2] = {dir / "out1", dir / "out2"};
        const std::string names[2] = {"one.bin", "two.bin"};
        for (int i = 0; i < 2; ++i)
            pids[i] = Spawn({Tool(), "add", archive.string(), names[i] + "=" + (dir / names[i]).string()}, outs[i], true);
        int rc[2];
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            ::waitpid(pids[i], &status, 0);
            rc[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(rc[0] == 0 || rc[1] == 0) << readFile(outs[0]) << readFile(outs[1]);
        ASSERT_TRUE(fs::exists(archive));
        const std::string listing = run({"unzip", "-Z1", archive.string()}).out;
        for (int i = 0; i < 2; ++i) {
            const std::string text = readFile(outs[i]);
            if (rc[i] == 0) {
                EXPECT_NE(listing.find(names[i] + "\n"), std::string::npos) << names[i] << " reported added but missing";
            } else {
                EXPECT_EQ(rc[i], 1) << text;
                EXPECT_EQ(text.substr(0, 3), "32\t") << text;
            }
        }
        EXPECT_EQ(run({"unzip", "-tqq", archive.string()}).exitCode, 0);
    }
}

// An archive in a folder its user cannot write is updated with its journal in the
// temporary folder (as zip -g updates it in place); an interrupted update there comes
// back at the owner's next open, whatever the opener's temporary folder.
TEST(Journal, ArchiveInAFolderItsUserCannotWrite)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "not root, or setpriv cannot switch users";
    const fs::path dir = ScratchDir() / "journal-read-only-folder";
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    const fs::path archive = dir / "a.zip";
    MakeArchive(dir, archive);
    Own(archive, kUser);
    Own(dir / "tmp", kUser);
    writeFile(dir / "x.txt", "added in place");
    const std::set<std::string> old = PeerListing(archive);

    const auto r = run({"env", "TMPDIR=" + (dir / "tmp").string(), "/usr/bin/setpriv", "--reuid=4242", "--regid=4242",
                        "--clear-groups", "--", Tool(), "add", archive.string(), "x.txt=" + (dir / "x.txt").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PeerListing(archive).size(), old.size() + 1);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // Killed inside its commit: the journal lies in the writer's temporary folder.
    const std::string before = readFile(archive);
    const char* was = std::getenv("TMPDIR");
    const std::string saved = was ? was : "";
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    {
        StalledWriter writer(archive, "new", kUser);
        if (was)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        ASSERT_TRUE(writer.Stalled());
        writer.Kill();
    }
    EXPECT_FALSE(fs::is_empty(dir / "tmp"));
    EXPECT_NE(readFile(archive), before);
    // Root, another user, reads the archive as it was; the owner, with another temporary
    // folder, puts it back.
    const auto rootList = Zip(kRoot, {"list", archive.string()});
    EXPECT_EQ(rootList.exitCode, 0) << rootList.err;
    EXPECT_EQ(OwnListing(rootList.out).size(), old.size() + 1);
    const auto ownerTest = Zip(kUser, {"test", archive.string()});
    EXPECT_EQ(ownerTest.exitCode, 0) << ownerTest.err;
    EXPECT_EQ(readFile(archive), before);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A rewrite aside keeps the archive's owner, group and mode; a temporary that a killed
// rewrite left is cleared by the owner's next open, a reading one too.
TEST(Journal, RewriteAsideKeepsGroupAndModeAndLeavesNothing)
{
    const fs::path dir = ScratchDir() / "journal-group";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path archive = dir / "a.zip";
    MakeArchive(dir, archive);
    ASSERT_EQ(::chown(archive.c_str(), ::geteuid(), 1234), 0);
    ASSERT_EQ(::chmod(archive.c_str(), 0664), 0);
    struct stat was {};
    ASSERT_EQ(::stat(archive.c_str(), &was), 0);
    const auto r = run({Tool(), "delete", archive.string(), "f0.bin"});  // most of it is written anew
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat now {};
    ASSERT_EQ(::stat(archive.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, was.st_ino) << "not written aside";
    EXPECT_EQ(now.st_uid, was.st_uid);
    EXPECT_EQ(now.st_gid, 1234u);
    EXPECT_EQ(now.st_mode & 07777, 0664u);

    writeFile(dir / ".a.zip.FCab12cd", std::string(50000, 'x'));
    writeFile(dir / ".a.zip.FCnot-it", "not of the pattern");
    const auto t = run({Tool(), "test", archive.string()});
    EXPECT_EQ(t.exitCode, 0) << t.err;
    EXPECT_FALSE(fs::exists(dir / ".a.zip.FCab12cd"));
    EXPECT_TRUE(fs::exists(dir / ".a.zip.FCnot-it"));
}

// --------------------------------------------------------------------------------------

// Readers in a loop beside a writer that changes the archive in every way (in place and
// aside): every listing a reader gives is the listing Python's zipfile gives of one of the
// archive's states, and every test finds every entry sound.
TEST(Journal, ReadersBesideWritersSeeOneWholeState)
{
    const fs::path dir = ScratchDir() / "journal-readers";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path archive = dir / "a.zip";
    {
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.SetCompressionMode(0);
        z.OpenArchive();
        z.BeginUpdate();
        for (int i = 0; i < 40; ++i)
            z.AddFromString("e" + std::to_string(100 + i) + ".bin", RandomBytes(100000, unsigned(i)));
        z.EndUpdate();
        z.CloseArchive();
    }
    writeFile(dir / "n.bin", RandomBytes(400000, 99));
    const std::vector<std::vector<std::string>> steps = {
        {"delete", "A", "e13*.bin"},                      // in place: the tail
        {"add", "A", "n1.bin=" + (dir / "n.bin").string()},  // in place: appended
        {"rename", "A", "e120.bin", "r120.bin"},           // in place from the middle
        {"comment", "A", "a comment"},
        {"attr", "A", "+r", "e12*"},
        {"delete", "A", "e100.bin"},                       // aside: the first entry
        {"add", "A", "n2.bin=" + (dir / "n.bin").string()}};
    auto with = [&](const std::vector<std::string>& step, const fs::path& a) {
        std::vector<std::string> argv{Tool()};
        for (const std::string& s : step)
            argv.push_back(s == "A" ? a.string() : s);
        return argv;
    };
    // Each state the writer leaves is copied between its updates, for Python to list.
    std::vector<fs::path> copies;
    for (size_t i = 0; i <= steps.size(); ++i)
        copies.push_back(dir / ("state" + std::to_string(i) + ".zip"));
    fs::copy_file(archive, copies[0]);
    const pid_t writer = ::fork();
    if (writer == 0) {
        for (size_t i = 0; i < steps.size(); ++i) {
            std::error_code ec;
            if (run(with(steps[i], archive)).exitCode != 0 || !fs::copy_file(archive, copies[i + 1], ec))
                ::_exit(1);
        }
        ::_exit(0);
    }
    std::vector<std::set<std::string>> seenListings;
    int rounds = 0, done = 0;
    for (;;) {
        const bool writing = ::waitpid(writer, &done, WNOHANG) == 0;
        const pid_t lister = Spawn({Tool(), "list", archive.string()}, dir / "list.out");
        const pid_t tester = Spawn({Tool(), "test", archive.string()}, dir / "test.out");
        const int listed = Wait(lister), tested = Wait(tester);
        ++rounds;
        EXPECT_EQ(listed, 0) << "round " << rounds;
        EXPECT_EQ(tested, 0) << "round " << rounds << "\n" << readFile(dir / "test.out");
        seenListings.push_back(OwnListing(readFile(dir / "list.out")));
        EXPECT_EQ(readFile(dir / "test.out").find("failed"), std::string::npos) << "round " << rounds;
        if (!writing)
            break;
    }
    ASSERT_TRUE(WIFEXITED(done) && WEXITSTATUS(done) == 0);
    const std::vector<std::set<std::string>> states = PeerListings(copies);
    for (size_t i = 0; i < seenListings.size(); ++i)
        EXPECT_TRUE(std::find(states.begin(), states.end(), seenListings[i]) != states.end())
            << "round " << i + 1 << ": a listing of no state of the archive (" << seenListings[i].size() << " entries)";
    EXPECT_TRUE(states.back() == OwnListing(run({Tool(), "list", archive.string()}).out));
    std::printf("[ %d rounds of readers beside %zu updates ]\n", rounds, steps.size());
}

}  // namespace
}  // namespace orvane::test

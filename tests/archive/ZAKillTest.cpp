// Updates killed at random moments. A child process runs one update (add, delete, replace,
// rename, comment, attributes, move, split-set rewrites) and is sent SIGKILL after a random
// delay from the beginning of its commit, within the time the commit takes when left alone. After the next open every old
// entry is intact, the update is there wholly or not at all, nothing of it is left beside
// the archive, and unzip (7z for split sets) tests the archive.
//
// ORVANE_KILL_ROUNDS sets the kills per update (30 by default).
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// What an archive holds, as the archiver reads it back.
struct TState {
    std::map<std::string, std::string> data;
    std::map<std::string, uint32_t> attr;
    std::string comment;
    bool operator==(const TState&) const = default;
};

void PrintTo(const TState& s, std::ostream* os)
{
    *os << s.data.size() << " entries, comment \"" << s.comment << "\":";
    for (const auto& [n, d] : s.data)
        *os << " " << n << "(" << d.size() << ", attr " << s.attr.at(n) << ")";
}

std::string Entry(int i)
{
    char n[16];
    std::snprintf(n, sizeof n, "e%02d.bin", i);
    return n;
}

struct KillCase {
    std::string label;
    bool split;
    std::function<void(TZipArchiver&, const fs::path& dir)> op;
    std::function<void(TState&)> change;  // what the update makes of the old state
};

void PrintTo(const KillCase& c, std::ostream* os)
{
    *os << c.label;
}

const std::string kNew1 = RandomBytes(400000, 901), kNew2 = TextBytes(300000, "new");
constexpr int kSmall = 300;

class KilledUpdate : public ::testing::TestWithParam<KillCase> {
protected:
    fs::path dir, archive;
    std::map<std::string, std::string> files;  // the archive's files as made: name -> bytes
    TState old;

    void SetUp() override
    {
        dir = ScratchDir() / ("kill-" + GetParam().label);
        fs::remove_all(dir);
        fs::create_directories(dir);
        archive = dir / "k.zip";
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.SetCompressionMode(0);
        if (GetParam().split) {
            z.SetSpanningMode(smSplitting);
            z.SpanningOptions().VolumeSize = vsCustom;
            z.SpanningOptions().SetCustomVolumeSize(65536);
        }
        z.OpenArchive();
        z.BeginUpdate();
        // Many small entries first: a directory whose rewriting takes a while, so that
        // kills land inside it too, and an update of the entries behind them that is
        // written in place (what changes is less than half the archive).
        for (int i = 0; i < kSmall; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "small/%04d.txt", i);
            const std::string data = "entry " + std::to_string(i);
            z.AddFromBuffer(name, data.data(), int32_t(data.size()));
            old.data[name] = data;
            old.attr[name] = 32;
        }
        for (int i = 0; i < 10; ++i) {
            const std::string data = RandomBytes(24000, unsigned(i + 1));
            z.AddFromBuffer(Entry(i), data.data(), int32_t(data.size()));
            old.data[Entry(i)] = data;
            old.attr[Entry(i)] = 32;
        }
        z.SetComment("old comment");  // in the update: a set takes changes only so
        z.EndUpdate();
        old.comment = "old comment";
        z.CloseArchive();
        for (const auto& e : fs::directory_iterator(dir))
            files[e.path().filename().string()] = readFile(e.path());
        ASSERT_EQ(files.size() > 2, GetParam().split);
    }

    void Restore()
    {
        for (const auto& e : fs::directory_iterator(dir))
            fs::remove_all(e.path());
        for (const auto& [n, bytes] : files)
            writeFile(dir / n, bytes);
        fs::create_directories(dir / "src");
        writeFile(dir / "src" / "s1.txt", kNew2);
        writeFile(dir / "src" / "s2.bin", kNew1);
    }

    // The update in a child process, killed Delay after its commit began (never when Delay
    // is negative); the child's exit code, or -1 when it was killed. Took: how long the
    // child ran from the beginning of its commit.
    int RunChild(std::chrono::microseconds Delay, std::chrono::microseconds* Took = nullptr)
    {
        int pipeFd[2];
        if (::pipe(pipeFd) != 0)
            return -2;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFd[0]);
            int rc = 1;
            try {
                TZipArchiver z;
                z.SetFileName(archive.string());
                z.SetCompressionMode(0);
                z.OnOverallProgress = [&](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase Phase, bool&) {
                    if (Phase == ppStart)
                        (void)!::write(pipeFd[1], "s", 1);
                };
                z.OpenArchive();
                GetParam().op(z, dir);
                z.CloseArchive();
                rc = 0;
            } catch (...) {
            }
            ::_exit(rc);
        }
        ::close(pipeFd[1]);
        char b = 0;
        const bool started = ::read(pipeFd[0], &b, 1) == 1;  // end of file: the child ended without a commit
        const auto start = std::chrono::steady_clock::now();
        ::close(pipeFd[0]);
        if (started && Delay.count() >= 0) {
            const timespec t{time_t(Delay.count() / 1000000), long(Delay.count() % 1000000) * 1000};
            ::nanosleep(&t, nullptr);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (Took)
            *Took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Opens the archive for writing (which applies what a killed update left) and reads it.
    TState Read()
    {
        TState s;
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        s.comment = z.Comment();
        TZADirArray& d = z.DirManager()->CDir;
        for (int i = 0; i < d.Count(); ++i) {
            TMemoryStream m;
            try {
                z.ExtractItem(i, m, 0, 0);
            } catch (const EZAException& e) {
                m.Data() = "<damaged: " + std::to_string(e.NativeError) + ">";
            }
            s.data[d.GetItemPtr(i)->Name] = m.Data();
            s.attr[d.GetItemPtr(i)->Name] = d.GetItemPtr(i)->CentralDir.externalAttr;
        }
        z.CloseArchive();
        return s;
    }

    std::vector<std::string> Leftovers()
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n[0] == '.')
                out.push_back(n);
        }
        return out;
    }
};

TEST_P(KilledUpdate, LeavesTheOldOrTheNewArchive)
{
    const KillCase& c = GetParam();
    TState wanted = old;
    c.change(wanted);
    const bool moves = c.label == "move";

    // Left alone, the update gives the new state; the time from the beginning of its
    // commit to its end bounds the kill delays (the quickest of three runs: a first run
    // on cold caches takes far longer).
    std::chrono::microseconds longest = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        Restore();
        std::chrono::microseconds took{0};
        ASSERT_EQ(RunChild(std::chrono::microseconds(-1), &took), 0);
        longest = std::min(longest, took);
        const TState got = Read();
        ASSERT_EQ(got.data, wanted.data);
        ASSERT_EQ(got.comment, wanted.comment);
        for (const auto& [name, attr] : wanted.attr) {
            if (old.attr.count(name)) {
                ASSERT_EQ(got.attr.at(name), attr) << name;
            }
        }
        wanted = got;  // with the attributes new files were given
    }

    const char* env = std::getenv("ORVANE_KILL_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 30;
    const unsigned seed = std::random_device{}();
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int64_t> delay(0, longest.count() * 6 / 5);
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        Restore();
        const int rc = RunChild(std::chrono::microseconds(delay(gen)));
        const TState now = Read();
        ASSERT_TRUE(now == old || now == wanted) << ::testing::PrintToString(now);
        if (rc == 0) {
            ASSERT_EQ(now, wanted);
        }
        (now == old ? sawOld : sawNew)++;
        std::vector<std::string> left = Leftovers();
        ASSERT_TRUE(left.empty()) << left.front();
        if (moves) {
            // A moved file is in the archive, or still on disk, or both: never in neither.
            for (const auto& [name, bytes] : {std::pair{"s1.txt", &kNew2}, std::pair{"s2.bin", &kNew1}}) {
                const bool onDisk = fs::exists(dir / "src" / name);
                if (onDisk) {
                    EXPECT_EQ(readFile(dir / "src" / name), *bytes);
                }
                EXPECT_TRUE(onDisk || now.data.count(name)) << name;
            }
        }
        if (!c.split) {
            const auto r = run({"unzip", "-tqq", archive.string()});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        } else if (round % 6 == 0) {
            const auto r = run({"7z", "t", archive.string()});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        }
    }
    std::printf("[ %s: %d kills within %lld us of the commit's start, %d left the old archive, %d the new one ]\n",
                c.label.c_str(), rounds, static_cast<long long>(longest.count() * 6 / 5), sawOld, sawNew);
}

void AddTwo(TZipArchiver& z, const fs::path&)
{
    z.BeginUpdate();
    z.AddFromBuffer("n1.bin", kNew1.data(), int32_t(kNew1.size()));
    z.AddFromBuffer("n2.txt", kNew2.data(), int32_t(kNew2.size()));
    z.EndUpdate();
}

void AddedTwo(TState& s)
{
    s.data["n1.bin"] = kNew1, s.attr["n1.bin"] = 32;
    s.data["n2.txt"] = kNew2, s.attr["n2.txt"] = 32;
}

INSTANTIATE_TEST_SUITE_P(
    Archiver, KilledUpdate,
    ::testing::Values(
        KillCase{"add", false, AddTwo, AddedTwo},
        KillCase{"delete",
                 false,
                 [](TZipArchiver& z, const fs::path&) {
                     z.BeginUpdate();
                     z.DeleteFiles(Entry(7));
                     z.DeleteFiles(Entry(8));
                     z.EndUpdate();
                 },
                 [](TState& s) {
                     for (int i : {7, 8})
                         s.data.erase(Entry(i)), s.attr.erase(Entry(i));
                 }},
        KillCase{"replace_first",  // most of the archive is written anew, aside
                 false,
                 [](TZipArchiver& z, const fs::path&) { z.AddFromBuffer("small/0000.txt", kNew2.data(), int32_t(kNew2.size())); },
                 [](TState& s) { s.data["small/0000.txt"] = kNew2; }},
        KillCase{"rename", false, [](TZipArchiver& z, const fs::path&) { z.RenameFile(Entry(8), "renamed.bin"); },
                 [](TState& s) {
                     s.data["renamed.bin"] = s.data[Entry(8)], s.attr["renamed.bin"] = 32;
                     s.data.erase(Entry(8)), s.attr.erase(Entry(8));
                 }},
        KillCase{"comment", false, [](TZipArchiver& z, const fs::path&) { z.SetComment("a new comment"); },
                 [](TState& s) { s.comment = "a new comment"; }},
        KillCase{"attr", false, [](TZipArchiver& z, const fs::path&) { z.ChangeFilesAttr("*", 0x21); },
                 [](TState& s) {
                     for (auto& [n, a] : s.attr)
                         a = 0x21;
                 }},
        KillCase{"move", false,
                 [](TZipArchiver& z, const fs::path& dir) {
                     z.SetBaseDir((dir / "src").string());
                     z.MoveFiles("*");
                 },
                 [](TState& s) {
                     s.data["s1.txt"] = kNew2, s.data["s2.bin"] = kNew1;
                     s.attr["s1.txt"] = s.attr["s2.bin"] = 32;
                 }},
        KillCase{"split_add", true, AddTwo, AddedTwo},
        KillCase{"split_rename", true, [](TZipArchiver& z, const fs::path&) { z.RenameFile(Entry(2), "renamed.bin"); },
                 [](TState& s) {
                     s.data["renamed.bin"] = s.data[Entry(2)], s.attr["renamed.bin"] = 32;
                     s.data.erase(Entry(2)), s.attr.erase(Entry(2));
                 }}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace orvane::test

// orvane-zip beside the peer tools on one mixed tree (text, random bytes, program files):
//   add at level 6          vs  zip -6 -r
//   decompress and check    vs  unzip -t   (every entry inflated and its CRC checked)
//   extract every entry     vs  unzip      (files written; the component in one process,
//                                           this program started as "--extract-all")
//   add with AES-256        vs  7z a -tzip -mem=AES256   (7z's defaults: level 5, its own
//                                                         threads; orvane-zip at level 5)
//   check the AES archive   vs  7z t       (the same archive, orvane-zip's; orvane-zip checks
//                                           the authentication code before any data)
// and on a tree of many small files, where every entry costs a key derivation:
//   add with AES-256        vs  7z a -tzip -mem=AES256
// Three runs each, pairwise; prints for each the medians of wall time, CPU time and peak
// memory and the median of the paired time ratios. A line adds one entry of the whole
// tree's size, to show that peak memory does not grow with it. The last line appends one
// small file to a 64 MiB archive (stored entries of a 64 MiB tree) beside zip -g: bytes
// written (what the program handed to write calls) and wall time.
//
//   bench_zip [MiB] [--files N] [--cpus LIST]     (defaults 200 MiB, 10000 small files)
// --cpus pins both tools to the same CPUs (7z's threads follow the CPUs it may use).
// Targets: time <= 1.05 x the peer's, <= 1.2 x 7z's for AES adds; peak memory flat
// whatever the entry size; the append writes no more than the entry, the directory and its
// journal (the old directory) and a few KiB, within 2 x zip -g's wall time. orvane-zip syncs
// its journal, the journal's mark that the archive is about to change, and the archive to
// disk before it reports the append done (three data syncs and two of the folder); zip -g
// syncs nothing, so its figure leaves the disk's part out: a third figure adds a sync of
// zip -g's archive (sync -d) to it.
//
// Peak memory is read through a small launcher (this program started again), because a
// process forked from a large one inherits that one's resident size as its first peak.

#include "BenchProcess.h"
#include "BenchRatio.h"
#include "BenchTrees.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane::bench;

namespace {

const cpu_set_t* g_Cpus = nullptr;  // --cpus

void WriteFile(const fs::path& p, const std::string& data)
{
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// Mixed files up to about `mib` MiB: a third text, a third random, a third program bytes.
std::vector<std::pair<std::string, fs::path>> MakeTree(const fs::path& dir, int mib)
{
    fs::create_directories(dir);
    std::vector<std::pair<std::string, fs::path>> files;
    std::mt19937_64 gen(42);
    std::string program;
    for (const char* p : {"/usr/bin/cmake", "/usr/bin/ffmpeg", "/usr/bin/bash"})
        if (std::ifstream in{p, std::ios::binary})
            program.append(std::istreambuf_iterator<char>(in), {});
    if (program.empty())
        program.assign(1 << 20, 'x');
    int64_t total = 0;
    for (int i = 0; total < int64_t(mib) << 20; ++i) {
        const size_t size = size_t(1 + (i * 7919) % 8) << 20;  // 1 to 8 MiB
        std::string data;
        if (i % 3 == 0) {
            for (int l = 0; data.size() < size; ++l)
                data += "line " + std::to_string(l * 31 + i) + " of file " + std::to_string(i) + "\n";
            data.resize(size);
        } else if (i % 3 == 1) {
            data.resize(size);
            for (size_t k = 0; k + 8 <= size; k += 8) {
                const uint64_t v = gen();
                std::memcpy(&data[k], &v, 8);
            }
        } else {
            while (data.size() < size)
                data += program.substr(0, size - data.size());
        }
        std::string name = "d";  // appended: GCC 12 warns falsely (-Wrestrict) on "literal" + string
        name += std::to_string(i % 4) + "/f" + std::to_string(i);
        fs::create_directories(dir / fs::path(name).parent_path());
        WriteFile(dir / name, data);
        files.push_back({name, dir / name});
        total += int64_t(size);
    }
    return files;
}

// Launcher mode: runs argv, then writes "wall cpu peakKiB ok" to descriptor `fd`.
int Launch(int fd, char** argv)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
            _exit(126);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        return 1;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    dprintf(fd, "%.6f %.6f %ld %d\n", wall, Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss, ok ? 1 : 0);
    return 0;
}

// Extract-all mode: every entry of the archive into files under the folder, through the
// component, as an extracting program would.
int ExtractAll(const std::string& Archive, const fs::path& Dir)
{
    try {
        orvane::TZipArchiver z;
        z.SetFileName(Archive);
        z.OpenArchive(orvane::kFileModeReadOnlyShared);
        orvane::TZADirArray& dir = z.DirManager()->CDir;
        for (int i = 0; i < dir.Count(); ++i) {
            const fs::path out = Dir / dir.GetItemPtr(i)->Name;
            fs::create_directories(out.parent_path());
            orvane::TFileStream f(out.string(), orvane::TFileStream::fmCreate);
            z.ExtractItem(i, f, 0, 0);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// Bytes this process and its reaped children have handed to write calls so far.
int64_t WrittenBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return -1;
}

struct TWrites {
    double wall = 0;
    int64_t bytes = 0;
    bool ok = false;
};

// Runs argv (output to /dev/null) and counts what it wrote: a reaped child's counters go
// into its parent's.
TWrites MeasureWrites(const std::vector<std::string>& argv)
{
    std::fflush(stdout);  // this process's own pending output is no write of the child's
    std::fflush(stderr);
    const int64_t before = WrittenBytes();
    const TFigure f = Measure(argv);
    return {f.wall, WrittenBytes() - before, f.ok};
}

// As Measure, through the launcher, so that the peak is the measured program's own.
TFigure MeasureClean(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
{
    int p[2];
    if (pipe(p) != 0)
        return Measure(argv, env, g_Cpus);
    std::vector<std::string> full = {fs::canonical("/proc/self/exe").string(), "--launch", std::to_string(p[1])};
    full.insert(full.end(), argv.begin(), argv.end());
    TFigure f = Measure(full, env, g_Cpus);
    close(p[1]);
    char buf[256] = {};
    const ssize_t n = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    int ok = 0;
    if (n <= 0 || std::sscanf(buf, "%lf %lf %ld %d", &f.wall, &f.cpu, &f.peakKiB, &ok) != 4)
        f.ok = false;
    else
        f.ok = f.ok && ok == 1;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--launch") == 0)
        return Launch(std::atoi(argv[2]), argv + 3);
    if (argc == 4 && std::strcmp(argv[1], "--extract-all") == 0)
        return ExtractAll(argv[2], argv[3]);
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_zip [MiB] [--files N] [--cpus LIST]\n"
            "orvane-zip beside zip, unzip and 7z on one mixed tree of MiB mebibytes (200) and on N small\n"
            "files (10000): adding, checking, extracting, AES; medians of three runs and the ratio to the\n"
            "peer. --cpus pins both sides to the listed processors.\n",
            -1))
        return *rc;
    int mib = 200, smallFiles = 10000;
    cpu_set_t cpus;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--cpus" && k + 1 < argc) {
            if (!ParseCpuList(argv[++k], cpus)) {
                return orvane::tooltext::UsageError("bench_zip", std::string("not a CPU list: ") + argv[k]);
            }
            g_Cpus = &cpus;
        } else if (a == "--files" && k + 1 < argc) {
            smallFiles = std::atoi(argv[++k]);
        } else if (!a.empty() && a[0] != '-' && std::atoi(a.c_str()) > 0) {
            mib = std::atoi(a.c_str());
        } else {
            return orvane::tooltext::UsageError("bench_zip", "unknown argument " + a);
        }
    }
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const std::string tool = (bin / "orvane-zip").string();
    const fs::path work = fs::temp_directory_path() / "orvane-bench-zip";
    fs::remove_all(work);
    const auto files = MakeTree(work / "tree", mib);

    std::vector<std::string> add = {tool, "add", (work / "o.zip").string(), "--level", "6"};
    std::vector<std::string> aes = {tool, "add", (work / "oa.zip").string(), "--level", "5", "--aes", "256"};
    for (const auto& [name, path] : files) {
        add.push_back(name + "=" + path.string());
        aes.push_back(name + "=" + path.string());
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::vector<TFigure> oAdd, pAdd, oTest, pTest, oX, pX, oAes, pAes, oAesT, pAesT;
    for (int run = 0; run < 3; ++run) {
        for (const char* f : {"o.zip", "p.zip", "oa.zip", "pa.zip"})
            fs::remove(work / f);
        oAdd.push_back(MeasureClean(add));
        pAdd.push_back(MeasureClean({"sh", "-c", "cd " + Quote((work / "tree").string()) + " && zip -q -6 -r " +
                                                     Quote((work / "p.zip").string()) + " ."}));
        oTest.push_back(MeasureClean({tool, "test", (work / "o.zip").string()}));
        pTest.push_back(MeasureClean({"unzip", "-tq", (work / "p.zip").string()}));
        fs::remove_all(work / "ox");
        fs::remove_all(work / "px");
        oX.push_back(MeasureClean({self, "--extract-all", (work / "o.zip").string(), (work / "ox").string()}));
        pX.push_back(MeasureClean({"unzip", "-q", "-o", (work / "p.zip").string(), "-d", (work / "px").string()}));
        oAes.push_back(MeasureClean(aes, {"ORVANE_ZIP_PASSWORD=bench"}));
        pAes.push_back(MeasureClean({"sh", "-c", "cd " + Quote((work / "tree").string()) +
                                                     " && 7z a -tzip -mem=AES256 -pbench " +
                                                     Quote((work / "pa.zip").string()) + " . >/dev/null"}));
        oAesT.push_back(MeasureClean({tool, "test", (work / "oa.zip").string()}, {"ORVANE_ZIP_PASSWORD=bench"}));
        pAesT.push_back(MeasureClean({"7z", "t", "-pbench", (work / "oa.zip").string()}));
    }
    std::printf("tree: %zu files, %d MiB%s\n", files.size(), mib, g_Cpus ? ", pinned CPUs" : "");
    ReportPaired("add level 6 vs zip -6 -r", oAdd, pAdd, 1.05);
    ReportPaired("test vs unzip -t", oTest, pTest, 1.05);
    ReportPaired("extract vs unzip", oX, pX, 1.05);
    ReportPaired("AES-256 add vs 7z a -tzip -mem=AES256", oAes, pAes, 1.2);
    ReportPaired("AES-256 test vs 7z t", oAesT, pAesT, 1.05);

    // Many small files: the key derivation of every entry against the file's own work.
    {
        const fs::path small = work / "small";
        MakeSmallFiles(small, smallFiles);
        const std::string o = (work / "os.zip").string(), p = (work / "ps.zip").string();
        std::vector<TFigure> oSmall, pSmall;
        for (int run = 0; run < 3; ++run) {
            fs::remove(o);
            fs::remove(p);
            oSmall.push_back(MeasureClean({tool, "add", o, "--level", "5", "--aes", "256", "--base-dir", small.string(),
                                           "--recurse", "*"},
                                          {"ORVANE_ZIP_PASSWORD=bench"}));
            pSmall.push_back(MeasureClean(
                {"sh", "-c", "cd " + Quote(small.string()) + " && 7z a -tzip -mem=AES256 -pbench " + Quote(p) + " . >/dev/null"}));
        }
        ReportPaired("AES-256 add of " + std::to_string(smallFiles) + " small files vs 7z a -tzip -mem=AES256", oSmall,
                     pSmall, 1.2);
    }

    // Peak memory against entry size: one entry as large as the whole tree, added and
    // checked, beside the tree's figures above.
    {
        const fs::path one = work / "one.bin";
        {
            std::ofstream out(one, std::ios::binary);
            for (const auto& [name, path] : files) {
                std::ifstream in(path, std::ios::binary);
                out << in.rdbuf();
            }
        }
        fs::remove(work / "one.zip");
        const TFigure a = MeasureClean({tool, "add", (work / "one.zip").string(), "--level", "6", "one=" + one.string()});
        const TFigure t = MeasureClean({tool, "test", (work / "one.zip").string()});
        std::printf("one %d MiB entry        add %7.3f s %8ld KiB %s | test %7.3f s %8ld KiB %s\n", mib, a.wall,
                    a.peakKiB, a.ok ? "ok" : "FAILED", t.wall, t.peakKiB, t.ok ? "ok" : "FAILED");
    }
    // Appending one small file to a 64 MiB archive, beside zip -g.
    {
        const fs::path tree = work / "tree64";
        MakeTree(tree, 64);
        const fs::path base = work / "base64.zip";
        MeasureClean({"sh", "-c", "cd " + Quote(tree.string()) + " && zip -q -0 -r " + Quote(base.string()) + " ."});
        const fs::path small = work / "small.txt";
        WriteFile(small, "hi\n");
        std::vector<double> oWall, pWall;
        std::vector<int64_t> oBytes, pBytes;
        bool ok = true;
        std::vector<double> sWall;
        for (int run = 0; run < 3; ++run) {
            for (const char* copy : {"o64.zip", "p64.zip", "s64.zip"}) {
                fs::copy_file(base, work / copy, fs::copy_options::overwrite_existing);
                // On disk before the clock starts: a sync after the append is to pay for the
                // append alone, not for the copy.
                MeasureWrites({"sync", (work / copy).string()});
            }
            const TWrites o = MeasureWrites({tool, "add", (work / "o64.zip").string(), "small.txt=" + small.string()});
            const TWrites p = MeasureWrites({"sh", "-c", "cd " + Quote(work.string()) + " && zip -q -g p64.zip small.txt"});
            const TWrites d = MeasureWrites(
                {"sh", "-c", "cd " + Quote(work.string()) + " && zip -q -g s64.zip small.txt && sync -d s64.zip"});
            ok = ok && o.ok && p.ok && d.ok;
            oWall.push_back(o.wall), pWall.push_back(p.wall), sWall.push_back(d.wall);
            oBytes.push_back(o.bytes), pBytes.push_back(p.bytes);
        }
        std::sort(oBytes.begin(), oBytes.end());
        std::sort(pBytes.begin(), pBytes.end());
        const std::string work64 = "append one small file to a " + std::to_string(fs::file_size(base) >> 20) + " MiB archive";
        std::printf("%s: orvane-zip %lld bytes written, zip -g %lld bytes written%s\n", work64.c_str(),
                    static_cast<long long>(oBytes[1]), static_cast<long long>(pBytes[1]), ok ? "" : "; a run FAILED");
        orvane::bench::PrintRatio(work64 + ", vs zip -g", Median(oWall), Median(pWall), 2.0);
        orvane::bench::PrintRatio(work64 + ", vs zip -g and sync -d", Median(oWall), Median(sWall), 2.0);
        std::printf("    (the fsyncs are orvane-zip's alone: its journal twice, its folder twice and the archive are\n"
                    "    synced before it reports the append done; zip -g syncs nothing)\n");
    }
    fs::remove_all(work);
    return 0;
}

// orvane-zip beside the peer tools on one mixed tree (text, random bytes, program files):
//   add at level 6          vs  zip -6 -r
//   decompress and check    vs  unzip -t   (every entry inflated and its CRC checked)
//   add with AES-256        vs  7z a -tzip -mx=5 -mem=AES256 -mmt=1
// Three runs each, pairwise; prints the medians of wall time, CPU time and peak memory
// and orvane-zip's throughput relative to the peer's (above 1: faster).
//
//   bench_zip [MiB]     (default 200)
// Target: throughput >= 0.95 x the peer's; peak memory flat whatever the entry size.

#include "BenchProcess.h"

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
        const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        fs::create_directories(dir / fs::path(name).parent_path());
        WriteFile(dir / name, data);
        files.push_back({name, dir / name});
        total += int64_t(size);
    }
    return files;
}

void Report(const char* what, const std::vector<TFigure>& ours, const std::vector<TFigure>& peer, double mib)
{
    const TFigure a = MedianOf(ours), b = MedianOf(peer);
    const double ratio = MedianRatio(peer, ours, [](const TFigure& f) { return f.wall; });
    std::printf("%-22s orvane-zip %7.3f s %7.3f s cpu %8ld KiB %s | peer %7.3f s %7.3f s cpu %8ld KiB %s | "
                "%.1f MiB/s vs %.1f MiB/s, throughput x%.3f\n",
                what, a.wall, a.cpu, a.peakKiB, a.ok ? "ok" : "FAILED", b.wall, b.cpu, b.peakKiB, b.ok ? "ok" : "FAILED",
                mib / a.wall, mib / b.wall, ratio);
}

}  // namespace

int main(int argc, char** argv)
{
    const int mib = argc > 1 ? std::atoi(argv[1]) : 200;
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
    std::vector<TFigure> oAdd, pAdd, oTest, pTest, oAes, pAes;
    for (int run = 0; run < 3; ++run) {
        fs::remove(work / "o.zip");
        fs::remove(work / "p.zip");
        fs::remove(work / "oa.zip");
        fs::remove(work / "pa.zip");
        oAdd.push_back(Measure(add));
        pAdd.push_back(Measure({"sh", "-c", "cd " + Quote((work / "tree").string()) + " && zip -q -6 -r " +
                                                Quote((work / "p.zip").string()) + " ."}));
        oTest.push_back(Measure({tool, "test", (work / "o.zip").string()}));
        pTest.push_back(Measure({"unzip", "-tq", (work / "p.zip").string()}));
        oAes.push_back(Measure(aes, {"ORVANE_ZIP_PASSWORD=bench"}));
        pAes.push_back(Measure({"sh", "-c", "cd " + Quote((work / "tree").string()) + " && 7z a -tzip -mx=5 -mmt=1 -mem=AES256 -pbench " +
                                                Quote((work / "pa.zip").string()) + " . >/dev/null"}));
    }
    std::printf("tree: %zu files, %d MiB\n", files.size(), mib);
    Report("add level 6 vs zip", oAdd, pAdd, mib);
    Report("test vs unzip -t", oTest, pTest, mib);
    Report("AES-256 vs 7z", oAes, pAes, mib);
    fs::remove_all(work);
    return 0;
}

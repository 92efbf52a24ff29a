// orvane-zip's batch commands beside zip and unzip on a tree of many small files:
//   add --recurse * at level 6   vs  zip -6 -r        (same tree, same folder entries)
//   extract --dest D             vs  unzip -q -d D    (both extracting the archive zip made)
//   test (every entry)           vs  unzip -tq
// Five runs each, pairwise; prints the medians of wall time, CPU time and peak memory and
// orvane-zip's throughput relative to the peer's (above 1: faster).
//
//   bench_zip_batch [FILES]     (default 10000)
// Target: throughput >= 1.0 x the peer's.

#include "BenchProcess.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane::bench;

namespace {

// FILES small files (100 bytes to 8 KiB, text and binary) in folders of 100.
int64_t MakeTree(const fs::path& dir, int files)
{
    std::mt19937 gen(7);
    int64_t total = 0;
    for (int i = 0; i < files; ++i) {
        const fs::path folder = dir / ("d" + std::to_string(i / 100));
        if (i % 100 == 0)
            fs::create_directories(folder);
        const size_t size = 100 + gen() % 8092;
        std::string data;
        if (i % 4 == 3) {
            data.resize(size);
            for (char& c : data)
                c = char(gen());
        } else {
            for (int l = 0; data.size() < size; ++l)
                data += "record " + std::to_string(i) + "." + std::to_string(l) + " value " + std::to_string(gen() % 1000) + "\n";
            data.resize(size);
        }
        std::ofstream(folder / ("f" + std::to_string(i) + (i % 4 == 3 ? ".bin" : ".txt")), std::ios::binary)
            .write(data.data(), std::streamsize(data.size()));
        total += int64_t(size);
    }
    return total;
}

void Report(const char* what, const std::vector<TFigure>& ours, const std::vector<TFigure>& peer, int files)
{
    const TFigure a = MedianOf(ours), b = MedianOf(peer);
    const double ratio = MedianRatio(peer, ours, [](const TFigure& f) { return f.wall; });
    std::printf("%-24s orvane-zip %7.3f s %7.3f s cpu %7ld KiB %s | peer %7.3f s %7.3f s cpu %7ld KiB %s | "
                "%.0f files/s vs %.0f files/s, throughput x%.3f\n",
                what, a.wall, a.cpu, a.peakKiB, a.ok ? "ok" : "FAILED", b.wall, b.cpu, b.peakKiB, b.ok ? "ok" : "FAILED",
                files / a.wall, files / b.wall, ratio);
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_zip_batch [FILES]\n"
            "orvane-zip's batch add, extract and test beside zip and unzip on a tree of FILES small\n"
            "files (10000); medians of five runs and the throughput relative to the peer.\n",
            1))
        return *rc;
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const std::string tool = (bin / "orvane-zip").string();
    const fs::path work = fs::temp_directory_path() / "orvane-bench-zip-batch";
    fs::remove_all(work);
    const fs::path tree = work / "tree";
    const int64_t bytes = MakeTree(tree, files);
    const std::string o = (work / "o.zip").string(), p = (work / "p.zip").string();

    std::vector<TFigure> oAdd, pAdd, oExtract, pExtract, oTest, pTest;
    for (int run = 0; run < 5; ++run) {
        fs::remove(o);
        fs::remove(p);
        oAdd.push_back(Measure({tool, "add", o, "--level", "6", "--base-dir", tree.string(), "--recurse", "*"}));
        pAdd.push_back(Measure({"sh", "-c", "cd " + Quote(tree.string()) + " && exec zip -q -6 -r " + Quote(p) + " ."}));
        fs::remove_all(work / "xo");
        fs::remove_all(work / "xp");
        oExtract.push_back(Measure({tool, "extract", p, "--dest", (work / "xo").string()}));
        pExtract.push_back(Measure({"unzip", "-q", p, "-d", (work / "xp").string()}));
        oTest.push_back(Measure({tool, "test", p, "*"}));
        pTest.push_back(Measure({"unzip", "-tq", p}));
    }
    const auto same = Capture("diff -r " + Quote((work / "xo").string()) + " " + Quote((work / "xp").string()) +
                              " >/dev/null && echo same");
    std::printf("tree: %d files in %d folders, %.1f MiB; extracted trees %s\n", files, (files + 99) / 100,
                double(bytes) / (1 << 20), same.empty() ? "DIFFER" : "identical");
    Report("add -r level 6 vs zip", oAdd, pAdd, files);
    Report("extract vs unzip", oExtract, pExtract, files);
    Report("test vs unzip -t", oTest, pTest, files);
    fs::remove_all(work);
    return 0;
}

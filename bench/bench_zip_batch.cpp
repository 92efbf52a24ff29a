// orvane-zip's batch commands beside zip and unzip on a tree of many small files:
//   add --recurse * at level 6   vs  zip -6 -r        (same tree, same folder entries)
//   extract --dest D             vs  unzip -q -d D    (both extracting the archive zip made)
//   test (every entry)           vs  unzip -tq
// Five runs each, pairwise; prints the medians of wall time, CPU time and peak memory and
// the median of the paired time ratios.
//
//   bench_zip_batch [FILES]     (default 10000)
// Target: time <= 1.0 x the peer's.

#include "BenchProcess.h"
#include "BenchRatio.h"
#include "BenchTrees.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane::bench;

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
    const int64_t bytes = MakeSmallFiles(tree, files);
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
    ReportPaired("add -r level 6 vs zip -6 -r", oAdd, pAdd, 1.0);
    ReportPaired("extract vs unzip", oExtract, pExtract, 1.0);
    ReportPaired("test vs unzip -t", oTest, pTest, 1.0);
    fs::remove_all(work);
    return 0;
}

// Every picture with its MD5, as the shipped tool does it: `orvane-decode frames CLIP`
// beside `ffmpeg -f framemd5` on the same clip, whole processes with the settings a user
// gets (no thread count given to either), paired runs pinned to the same processors,
// medians of the runs. Clips: 1080p H.264 with B-frames and 4K 10-bit HEVC, made on first
// use; both tools' digests are compared once before timing.
//
//   bench_decoder [CPUS] [RUNS] [CLIP...]      CPUS like "2-4" (default), RUNS 5 (default)
// Target: wall time <= 1.1 x ffmpeg's on each clip. One line per clip with its ratios.

#include "BenchProcess.h"
#include "BenchRatio.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane::bench;

namespace {

struct Clip {
    const char* name;
    fs::path file;
    std::string make;  // ffmpeg arguments that make it
};

bool MakeClip(const Clip& c)
{
    if (fs::exists(c.file))
        return true;
    fs::create_directories(c.file.parent_path());
    const fs::path tmp = c.file.string() + ".part" + c.file.extension().string();
    std::printf("making %s ...\n", c.file.c_str());
    std::fflush(stdout);
    if (std::system(("ffmpeg -y -v error -nostdin " + c.make + " " + Quote(tmp.string())).c_str()) != 0)
        return false;
    fs::rename(tmp, c.file);
    return true;
}

// The digests in picture order: the last column of our lines, of ffmpeg's non-comment lines.
std::vector<std::string> Digests(const std::string& text, char separator)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.push_back(line.substr(line.find_last_of(separator) + 1));
    for (std::string& d : out)
        d.erase(0, d.find_first_not_of(' '));
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_decoder [CPUS] [RUNS] [CLIP...]\n"
            "Every picture with its MD5 as the shipped tool does it (orvane-decode frames) beside\n"
            "ffmpeg -f framemd5, whole processes pinned to the processors CPUS (2-4), RUNS paired runs (5),\n"
            "medians; by default on a 1080p H.264 and a 4K 10-bit HEVC clip made once.\n",
            -1))
        return *rc;
    const std::string cpuList = argc > 1 ? argv[1] : "2-4";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    cpu_set_t cpus;
    if (!ParseCpuList(cpuList, cpus))
        return orvane::tooltext::UsageError("bench_decoder", "not a processor list: " + cpuList);
    const fs::path media(ORVANE_BENCH_MEDIA);
    std::vector<Clip> clips;
    if (argc > 3) {
        for (int i = 3; i < argc; ++i)
            clips.push_back({argv[i], argv[i], ""});
    } else {
        clips = {
            {"1080p H.264", media / "1080p-h264-10s.mp4",
             "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 -c:v libx264 -preset veryfast -bf 3 "
             "-pix_fmt yuv420p"},
            {"4K HEVC 10-bit", media / "2160p-hevc10-4s.mkv",
             "-f lavfi -i testsrc2=size=3840x2160:rate=25:duration=4 -c:v libx265 -preset ultrafast "
             "-x265-params log-level=error -pix_fmt yuv420p10le"},
        };
    }
    const std::string tool = (fs::canonical("/proc/self/exe").parent_path() / "orvane-decode").string();
    std::printf("processors %s, %d paired runs, medians\n", cpuList.c_str(), runs);
    int rc = 0;
    for (const Clip& c : clips) {
        if (!MakeClip(c)) {
            std::fprintf(stderr, "%s: ffmpeg could not make the clip\n", c.name);
            return 1;
        }
        const std::vector<std::string> ours{tool, "frames", c.file.string()};
        const std::vector<std::string> peer{"ffmpeg", "-v", "error", "-nostdin", "-i", c.file.string(), "-map",
                                            "0:v:0", "-fps_mode", "passthrough", "-autoscale", "0", "-f",
                                            "framemd5", "-"};
        // The same work: the same pictures with the same digests.
        const std::vector<std::string> a = Digests(Capture(Quote(tool) + " frames " + Quote(c.file.string())), '\t');
        std::string peerCmd;
        for (const std::string& w : peer)
            peerCmd += Quote(w) + " ";
        const std::vector<std::string> b = Digests(Capture(peerCmd), ',');
        if (a.empty() || a != b) {
            std::fprintf(stderr, "%s: the tools disagree (%zu and %zu pictures)\n", c.name, a.size(), b.size());
            return 1;
        }
        std::vector<TFigure> oursRuns, peerRuns;
        for (int r = 0; r < runs; ++r) {
            oursRuns.push_back(Measure(ours, {}, &cpus));
            peerRuns.push_back(Measure(peer, {}, &cpus));
            if (!oursRuns.back().ok || !peerRuns.back().ok) {
                std::fprintf(stderr, "%s: a run failed\n", c.name);
                return 1;
            }
        }
        if (!orvane::bench::ReportPaired(std::string("frames, ") + c.name + ", vs ffmpeg -f framemd5", oursRuns,
                                         peerRuns, 1.10))
            rc = 2;
        std::printf("    %zu pictures, the same digests\n", a.size());
    }
    return rc;
}

// Packet and frame tables of a whole clip: `orvane-decode table CLIP parse` beside
// `ffprobe -show_packets`, and `orvane-decode table CLIP decode-video` beside
// `ffprobe -show_frames`, each writing its text to /dev/null; best of three runs each.
//
//   bench_tables [CLIP]
// Target: each table <= 1.2 x its ffprobe run. The default clip is 1080p H.264, two minutes.

#include "BenchProcess.h"
#include "BenchRatio.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Best of three wall-clock times of a shell command; negative when it fails.
double bestOf3(const std::string& cmd)
{
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto a = Clock::now();
        if (std::system(cmd.c_str()) != 0)
            return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - a).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_tables [CLIP]\n"
            "orvane-decode's packet and frame tables of CLIP (two minutes of 1080p H.264 by default)\n"
            "beside ffprobe -show_packets and -show_frames; best of three runs each.\n",
            1))
        return *rc;
    const fs::path clip = argc > 1 ? fs::path(argv[1]) : fs::path(ORVANE_BENCH_MEDIA) / "1080p-h264-120s.mp4";
    if (!fs::exists(clip)) {
        fs::create_directories(clip.parent_path());
        const fs::path tmp = clip.string() + ".part.mp4";
        std::printf("making %s ...\n", clip.c_str());
        const std::string cmd = "ffmpeg -y -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=120 "
                                "-f lavfi -i sine=duration=120 -c:v libx264 -preset ultrafast -bf 3 -pix_fmt yuv420p "
                                "-c:a aac " + quote(tmp.string());
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
        fs::rename(tmp, clip);
    }
    const std::string tool = quote((fs::canonical("/proc/self/exe").parent_path() / "orvane-decode").string());
    const std::string src = quote(clip.string());
    struct Pair {
        const char* name;
        std::string ours, peer;
    };
    const Pair pairs[] = {
        {"parse / ffprobe -show_packets", tool + " table " + src + " parse >/dev/null",
         "ffprobe -v error -show_packets " + src + " >/dev/null"},
        {"decode-video / ffprobe -show_frames", tool + " table " + src + " decode-video >/dev/null",
         "ffprobe -v error -show_frames -select_streams v:0 " + src + " >/dev/null"},
    };
    int rc = 0;
    for (const Pair& p : pairs) {
        const double ours = bestOf3(p.ours), peer = bestOf3(p.peer);
        if (ours < 0 || peer < 0) {
            std::fprintf(stderr, "%s: a run failed\n", p.name);
            return 1;
        }
        const double ratio = ours / peer;
        orvane::bench::PrintRatio(std::string("orvane-decode table ") + p.name, ours, peer, 1.2, ratio);
        if (ratio > 1.2)
            rc = 2;
    }
    return rc;
}

// Packet and frame tables of a whole clip: `orvane-decode table CLIP parse` beside
// `ffprobe -show_packets`, and `orvane-decode table CLIP decode-video` beside
// `ffprobe -show_frames`, each writing its text to /dev/null; best of three runs each.
// Then the memory of the per-frame table (`table CLIP streams`) on a clip with a single key
// picture, beside `ffprobe -show_packets` on it: the walk keeps a bounded run of parsed
// packets, however long the group of pictures.
//
//   bench_tables [CLIP]
// Targets: each table <= 1.2 x its ffprobe run; the single-GOP table's peak memory <= the
// peer's + 40 MiB. The default clip is 1080p H.264, two minutes; the single-GOP clip 720p
// H.264, two minutes.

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

// Makes `clip` with ffmpeg (the options before the output name) unless it exists.
bool makeClip(const fs::path& clip, const std::string& options)
{
    if (fs::exists(clip))
        return true;
    fs::create_directories(clip.parent_path());
    const fs::path tmp = clip.string() + ".part" + clip.extension().string();
    std::printf("making %s ...\n", clip.c_str());
    if (std::system(("ffmpeg -y -v error -nostdin " + options + " " + quote(tmp.string())).c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", clip.c_str());
        return false;
    }
    fs::rename(tmp, clip);
    return true;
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
    if (!makeClip(clip, "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=120 -f lavfi -i sine=duration=120 "
                        "-c:v libx264 -preset ultrafast -bf 3 -pix_fmt yuv420p -c:a aac"))
        return 1;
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
    const fs::path gop = fs::path(ORVANE_BENCH_MEDIA) / "720p-h264-120s-one-gop.mp4";
    if (!makeClip(gop, "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=120 -c:v libx264 -preset ultrafast "
                       "-g 100000 -keyint_min 100000 -sc_threshold 0 -pix_fmt yuv420p"))
        return 1;
    int rc = 0;
    {
        const std::string ourTool = (fs::canonical("/proc/self/exe").parent_path() / "orvane-decode").string();
        const orvane::bench::TFigure ours = orvane::bench::Measure({ourTool, "table", gop.string(), "streams", "-q"});
        const orvane::bench::TFigure peer = orvane::bench::Measure({"ffprobe", "-v", "error", "-show_packets", gop.string()});
        const double oursMiB = ours.peakKiB / 1024.0, peerMiB = peer.peakKiB / 1024.0;
        const bool met = ours.ok && peer.ok && oursMiB <= peerMiB + 40;
        std::printf("orvane-decode table streams, one key picture in %.0f MiB: peak ours %.1f MiB, peer %.1f MiB "
                    "(target \u2264 peer + 40 MiB)%s\n",
                    fs::file_size(gop) / 1048576.0, oursMiB, peerMiB, met ? "" : " MISSED");
        if (!met)
            rc = 2;
    }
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

// Picture-by-picture decoding with DecodeVideoStreamQVQ beside
// `ffmpeg -threads N -i SRC -map 0:v:0 -f null -` at the same thread count, on a 1080p
// H.264 clip; best of three runs each, and the peak memory of both.
//
//   bench_decoder [CLIP] [THREADS]
// Target: time <= 1.05 x ffmpeg's; peak memory <= ffmpeg's + 64 MiB.

#include "BenchProcess.h"
#include "BenchRatio.h"
#include "FFDecode.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::bench::Quote;
using orvane::bench::Seconds;

namespace {

// Peak resident memory of this process, KiB.
long peakKiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_decoder [CLIP] [THREADS]\n"
            "Picture-by-picture decoding of CLIP (a 1080p H.264 clip made once by default) with THREADS\n"
            "decoding threads (4) beside ffmpeg -threads THREADS -f null at the same count: best of three\n"
            "runs each, and the peak memory of both.\n",
            2))
        return *rc;
    fs::path clip = argc > 1 ? fs::path(argv[1]) : fs::path(ORVANE_BENCH_MEDIA) / "1080p-h264-10s.mp4";
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    if (!fs::exists(clip)) {
        fs::create_directories(clip.parent_path());
        const fs::path tmp = clip.string() + ".part.mp4";
        std::printf("making %s ...\n", clip.c_str());
        const std::string cmd = "ffmpeg -y -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
                                "-c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p -threads 4 " +
                                Quote(tmp.string());
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
        fs::rename(tmp, clip);
    }

    double ours = 1e30, peer = 1e30;
    long pictures = 0;
    for (int round = 0; round < 3; ++round) {
        orvane::TFFDecoder dec;
        if (!dec.LoadAVLib(fs::canonical("/proc/self/exe").parent_path().string()) ||
            !dec.LoadFileEx(clip.string())) {
            std::fprintf(stderr, "cannot open %s: %s\n", clip.c_str(), dec.LastErrMsg().c_str());
            return 1;
        }
        dec.opt_default("threads", std::to_string(threads));
        orvane::AVFramePtr frame;
        long n = 0;
        const auto t0 = Clock::now();
        for (;;) {
            int64_t pos = 0, type = 0;
            if (!dec.DecodeVideoStreamQVQ(-1, pos, type, frame))
                continue;
            if (type == -2)
                break;
            ++n;
        }
        ours = std::min(ours, Seconds(t0, Clock::now()));
        pictures = n;

        const std::string cmd = "ffmpeg -v error -nostdin -threads " + std::to_string(threads) + " -i " +
                                Quote(clip.string()) + " -map 0:v:0 -f null -";
        const auto p0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        peer = std::min(peer, Seconds(p0, Clock::now()));
    }
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const long oursKiB = peakKiB(), peerKiB = children.ru_maxrss;
    std::printf("clip            %s (%ld pictures, %d threads)\n", clip.c_str(), pictures, threads);
    std::printf("DecodeVideoStreamQVQ  %.3f s   peak %ld MiB\n", ours, oursKiB / 1024);
    std::printf("ffmpeg -f null        %.3f s   peak %ld MiB\n", peer, peerKiB / 1024);
    orvane::bench::PrintRatio("DecodeVideoStreamQVQ, " + clip.filename().string() + ", vs ffmpeg -f null", ours, peer, 1.05);
    std::printf("memory excess %ld MiB (target <= 64)\n", (oursKiB - peerKiB) / 1024);
    return 0;
}

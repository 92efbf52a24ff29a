// Filling the overlay's picture pool for a 1080p selection of 300 pictures (the cache
// worker: seek, decode, pack every picture into its buffer) beside
// `ffmpeg -threads N -i SRC -map 0:v:0 -frames:v LAST+1 -f null -`, which decodes the same
// pictures from the start; best of three runs each.
//
//   bench_pool [CLIP] [THREADS]
// The source's streams are written beside a copy of the clip's name by orvane-host source.

#include "BenchProcess.h"
#include "CommonLibs.h"
#include "FFDecode.h"
#include "OrvaneMemQ.h"
#include "OrvaneSource.h"
#include "PictureWorkers.h"
#include "SelectionFrames.h"
#include "YUVHandler.h"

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

constexpr int kFirst = 20, kLast = 319;  // 300 pictures

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_pool [CLIP] [THREADS]\n"
            "Fills the overlay's picture pool for a 300-picture selection of CLIP (a 1080p clip made once\n"
            "by default) beside ffmpeg decoding the same pictures with THREADS threads (4); best of three.\n",
            2))
        return *rc;
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    fs::path clip = argc > 1 ? fs::path(argv[1]) : fs::path(ORVANE_BENCH_MEDIA) / "1080p-h264-14s.mp4";
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    if (!fs::exists(clip)) {
        fs::create_directories(clip.parent_path());
        const fs::path tmp = clip.string() + ".part.mp4";
        std::printf("making %s ...\n", clip.c_str());
        const std::string cmd = "ffmpeg -y -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=14 "
                                "-c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p -threads 4 " +
                                Quote(tmp.string());
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
        fs::rename(tmp, clip);
    }
    const fs::path src = fs::path(ORVANE_BENCH_MEDIA) / "pool-bench.src";
    fs::create_directories(src.parent_path());
    std::ofstream(src.string()).close();
    const std::string make = Quote((bin / "orvane-host").string()) + " source " + Quote(src.string()) + " " +
                             Quote(clip.string()) + " " +
                             Quote("Bench:" + std::to_string(kFirst) + ":" + std::to_string(kLast) + ":0");
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "orvane-host source failed\n");
        return 1;
    }
    orvane::TOrvaneSource source(src.string());
    if (!source.Load() || !source.IFrames.LoadFromFile(source.GetIFrameFile()) || !source.GetSelection("Bench")) {
        std::fprintf(stderr, "cannot load the source: %s\n", source.LastError().c_str());
        return 1;
    }

    double ours = 1e30, peer = 1e30;
    int64_t stored = 0;
    for (int round = 0; round < 3; ++round) {
        orvane::TFFDecoder dec;
        dec.SetTriggerEventInMainThread(false);
        if (!dec.LoadAVLib(bin.string()) || !dec.LoadFileEx(source.Path)) {
            std::fprintf(stderr, "cannot open %s: %s\n", source.Path.c_str(), dec.LastErrMsg().c_str());
            return 1;
        }
        dec.opt_default("threads", std::to_string(threads));
        orvane::TYUVHandler yuv;
        orvane::TOrvaneMemQs pool("cache");
        orvane::TFrameRecords frames;
        orvane::TPictureWorkers workers(dec, yuv, pool);
        const auto t0 = Clock::now();
        workers.StartSelection(source, *source.GetSelection("Bench"), frames,
                               [&] { orvane::LoadSelectionFrames(source, *source.GetSelection("Bench"), frames); });
        workers.WaitIdle(std::chrono::minutes(10));
        ours = std::min(ours, Seconds(t0, Clock::now()));
        stored = workers.StoredCount();

        const std::string cmd = "ffmpeg -v error -nostdin -threads " + std::to_string(threads) + " -i " +
                                Quote(clip.string()) + " -map 0:v:0 -frames:v " + std::to_string(kLast + 1) +
                                " -f null -";
        const auto p0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        peer = std::min(peer, Seconds(p0, Clock::now()));
    }
    std::printf("clip            %s (pictures %d to %d, %d threads)\n", clip.c_str(), kFirst, kLast, threads);
    std::printf("pool filled     %.3f s   (%lld pictures stored, %lld MiB of buffers)\n", ours,
                static_cast<long long>(stored), static_cast<long long>(source.MaxYUVBytes() * (kLast - kFirst + 1) >> 20));
    std::printf("ffmpeg -f null  %.3f s   (pictures 0 to %d)\n", peer, kLast);
    std::printf("time ratio %.3f\n", ours / peer);
    return 0;
}

// The overlay's picture pool on a 30 s 1080p clip, with the overlay's own settings (the
// decoder as the overlay opens it, the 2 GiB limit, the read-ahead pace), one line each:
//
//   pool fill    the cache worker filling the pool for a selection of 300 pictures (seek,
//                decode, pack every picture into its buffer), beside
//                `ffmpeg -i CLIP -map 0:v:0 -frames:v LAST+1 -f null -`, which decodes the
//                same pictures from the start; once into a fresh pool (the first selection
//                the overlay shows) and again into the same pool (every selection after it,
//                as the overlay keeps its pool), each with the page faults it took beside
//                ffmpeg's;
//   read-ahead   60 rows shown one after the other from a selection of the whole clip
//                (750 pictures: more than the limit holds, so the read-ahead worker serves
//                it), beside the cache path showing the same 60 rows from a selection of
//                just them; with the seeks made and the pictures decoded;
//   memory       the read-ahead pool's buffers against the limit.
// Best of three runs each (after a first one).
//
//   bench_pool [CLIP]
// The source's streams are written beside a copy of the clip's name by orvane-host source.

#include "BenchProcess.h"
#include "BenchRatio.h"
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
#include <functional>
#include <string>
#include <utility>

#include <sys/resource.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::bench::Quote;
using orvane::bench::Seconds;

namespace {

constexpr int kFillFirst = 20, kFillLast = 319;  // 300 pictures
constexpr int kRowsFirst = 20, kRows = 60;       // the rows stepped through

struct TRun {
    double seconds = 0;
    int64_t stored = 0, seeks = 0, decoded = 0, poolBytes = 0;
    long faults = 0;  // page faults of the whole process (all its threads) meanwhile
    bool ok = true;
};

long Faults(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_minflt + u.ru_majflt;
}

// The decoder and YUV handler as the overlay makes them, for one run into Pool (the overlay
// keeps one pool for its whole life).
TRun Run(const fs::path& bin, orvane::TOrvaneSource& source, const char* selection, orvane::TOrvaneMemQs& pool,
         const std::function<bool(orvane::TPictureWorkers&)>& work)
{
    TRun r;
    orvane::TFFDecoder dec;
    dec.SetTriggerEventInMainThread(false);
    dec.SetBitmapBitsPixel(24);
    if (!dec.LoadAVLib(bin.string()) || !dec.LoadFileEx(source.Path, source.ForceFormat)) {
        std::fprintf(stderr, "cannot open %s: %s\n", source.Path.c_str(), dec.LastErrMsg().c_str());
        std::exit(1);
    }
    orvane::TYUVHandler yuv(-1);
    yuv.SetColorInformation(source.ColorRange(), source.ColorSpace(), source.ColorTransfer(), source.ColorPrimaries());
    orvane::TFrameRecords frames;
    orvane::TPictureWorkers workers(dec, yuv, pool);
    const orvane::TOrvaneSelection& sel = *source.GetSelection(selection);
    const long f0 = Faults(RUSAGE_SELF);
    const auto t0 = Clock::now();
    workers.StartSelection(source, sel, frames, [&] { orvane::LoadSelectionFrames(source, sel, frames); });
    r.ok = work(workers);
    r.seconds = Seconds(t0, Clock::now());
    r.faults = Faults(RUSAGE_SELF) - f0;
    r.stored = workers.StoredCount();
    r.seeks = workers.SeekCount();
    r.decoded = workers.DecodedCount();
    workers.Stop();
    r.poolBytes = pool.Bytes();
    return r;
}

// Rows From .. From + Count - 1 shown one after the other, as a user steps through them.
bool StepRows(orvane::TPictureWorkers& workers, int64_t From, int Count)
{
    for (int64_t i = From; i < From + Count; ++i)
        if (!workers.WaitForRow(i))
            return false;
    return true;
}

// The first of `rounds` runs and the best of the others.
std::pair<TRun, TRun> FirstAndBest(const std::function<TRun()>& run, int rounds)
{
    const TRun first = run();
    TRun best;
    best.seconds = 1e30;
    for (int round = 1; round < rounds && first.ok; ++round) {
        const TRun r = run();
        if (!r.ok)
            return {first, r};
        if (r.seconds < best.seconds)
            best = r;
    }
    return {first, best};
}

TRun Best(const std::function<TRun()>& run)
{
    return FirstAndBest(run, 4).second;
}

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
    fs::path clip = argc > 1 ? fs::path(argv[1]) : fs::path(ORVANE_BENCH_MEDIA) / "1080p-h264-30s.mp4";
    if (!fs::exists(clip)) {
        fs::create_directories(clip.parent_path());
        const fs::path tmp = clip.string() + ".part.mp4";
        std::printf("making %s ...\n", clip.c_str());
        const std::string cmd = "ffmpeg -y -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 "
                                "-c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p " +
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
    auto selection = [](const char* name, int first, int last) {
        return Quote(std::string(name) + ":" + std::to_string(first) + ":" + std::to_string(last) + ":0");
    };
    const std::string make = Quote((bin / "orvane-host").string()) + " source " + Quote(src.string()) + " " +
                             Quote(clip.string()) + " " + selection("Fill", kFillFirst, kFillLast) + " " +
                             selection("Rows", kRowsFirst, kRowsFirst + kRows - 1) + " " +
                             selection("Whole", 0, 749);
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "orvane-host source failed\n");
        return 1;
    }
    orvane::TOrvaneSource source(src.string());
    if (!source.Load() || !source.IFrames.LoadFromFile(source.GetIFrameFile()) || !source.GetSelection("Whole")) {
        std::fprintf(stderr, "cannot load the source: %s\n", source.LastError().c_str());
        return 1;
    }
    source.IFrames.EnableMultipleStreamSearch();
    const orvane::TPictureWorkerSettings shipped;
    if (!orvane::TPictureWorkers::NeedsReadAhead(source.MaxYUVBytes(), 750, shipped.CacheLimitBytes)) {
        std::fprintf(stderr, "the whole clip fits the cache: no read-ahead to measure\n");
        return 1;
    }

    // Pool fill beside ffmpeg decoding the same pictures: into a fresh pool, then into the
    // same one again (best of three).
    orvane::TOrvaneMemQs fillPool("cache");
    const auto [fresh, fill] = FirstAndBest(
        [&] {
            return Run(bin, source, "Fill", fillPool,
                       [](orvane::TPictureWorkers& w) { return w.WaitIdle(std::chrono::minutes(10)); });
        },
        4);
    double peer = 1e30;
    long peerFaults = 0;
    for (int round = 0; round < 3; ++round) {
        const std::string cmd = "ffmpeg -v error -nostdin -i " + Quote(clip.string()) + " -map 0:v:0 -frames:v " +
                                std::to_string(kFillLast + 1) + " -f null -";
        const long f0 = Faults(RUSAGE_CHILDREN);
        const auto p0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        const double t = Seconds(p0, Clock::now());
        if (t < peer) {
            peer = t;
            peerFaults = Faults(RUSAGE_CHILDREN) - f0;
        }
    }

    // The same 60 rows through the read-ahead path and through the cache path.
    orvane::TOrvaneMemQs aheadPool("cache"), cachedPool("cache");
    const TRun ahead = Best([&] {
        return Run(bin, source, "Whole", aheadPool,
                   [](orvane::TPictureWorkers& w) { return StepRows(w, kRowsFirst, kRows); });
    });
    const TRun cached = Best([&] {
        return Run(bin, source, "Rows", cachedPool, [](orvane::TPictureWorkers& w) { return StepRows(w, 0, kRows); });
    });
    if (!fresh.ok || !fill.ok || !ahead.ok || !cached.ok) {
        std::fprintf(stderr, "a row was not shown\n");
        return 1;
    }

    std::printf("clip %s, decoder and limits as the overlay sets them\n", clip.c_str());
    std::printf("pool fill %d pictures (%lld stored)\n", kFillLast - kFillFirst + 1, static_cast<long long>(fill.stored));
    orvane::bench::PrintRatio("pool fill, fresh pool, " + clip.filename().string() + ", vs ffmpeg -f null",
                              fresh.seconds, peer, 1.3);
    std::printf("    page faults ours %ld, peer %ld\n", fresh.faults, peerFaults);
    orvane::bench::PrintRatio("pool fill, pool reused, " + clip.filename().string() + ", vs ffmpeg -f null",
                              fill.seconds, peer, 1.3);
    std::printf("    page faults ours %ld, peer %ld\n", fill.faults, peerFaults);
    std::printf("read-ahead %d rows: %lld seeks, %lld decoded; cache path: %lld seeks, %lld decoded\n", kRows,
                static_cast<long long>(ahead.seeks), static_cast<long long>(ahead.decoded),
                static_cast<long long>(cached.seeks), static_cast<long long>(cached.decoded));
    orvane::bench::PrintRatio(std::to_string(kRows) + " rows, read-ahead path vs cache path", ahead.seconds, cached.seconds, 1.5);
    std::printf("read-ahead pool %lld MiB of buffers  limit %lld MiB  ratio %.3f (ceiling 1.0)\n",
                static_cast<long long>(ahead.poolBytes >> 20),
                static_cast<long long>(shipped.ReadAheadLimitBytes >> 20),
                static_cast<double>(ahead.poolBytes) / static_cast<double>(shipped.ReadAheadLimitBytes));
    return 0;
}

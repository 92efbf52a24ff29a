// A video task of the transcoder (decode every picture of one stream, hook each) beside
// `ffmpeg -i CLIP -map 0:v:0 -f null -` on the same 1080p H.264 clip. Both sides are
// whole processes: this program runs the task in a child process of its own (start-up,
// library loading and probing included, as for ffmpeg). Paired rounds, the order
// alternating; medians of wall time, CPU time and peak memory.
//
//   bench_transcoder [--rounds N] [--cpus LIST] [CLIP]
//   bench_transcoder --task CLIP      (the child: runs the task, prints the pictures hooked)

#include "BenchProcess.h"
#include "BenchRatio.h"
#include "FFEncoder.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace orvane::bench;

namespace {

// Counts the hook calls while Start runs and prints the number alone on stdout, where the parent
// reads it; errors go to stderr. A run that hooks no picture returns 1, so it cannot pass for a
// very fast one.
int RunTask(const std::string& clip)
{
    orvane::TFFEncoder enc;
    enc.SetTriggerEventInMainThread(false);
    long hooked = 0;
    enc.OnFrameInputHook = [&](orvane::TFFEncoder*, orvane::TFrameHookInfo*, int64_t, int64_t, int64_t, int, int64_t,
                               int64_t, int) { ++hooked; };
    orvane::TInputOptions in;
    orvane::InitInputOptions(in);
    // Passthrough hands each picture on with its own timestamp, none duplicated or dropped to even
    // out the rate, so the count is that of the decoded pictures.
    in.Options = "-vsync passthrough";
    orvane::TOutputOptions out;
    orvane::InitOutputOptions(out);
    // The same work as the peer command: the first video stream only, no audio or subtitles,
    // output discarded by the null muxer.
    out.Options = "-map 0:v:0 -an -sn -f null";
    out.FrameInputHook = true;
    if (enc.AddTask(clip, &in) != 0 || enc.SetOutput(0, "null.mkv", &out) != 0) {
        std::fprintf(stderr, "task refused: %s\n", enc.LastErrMsg().c_str());
        return 1;
    }
    enc.Start(0);
    std::printf("%ld\n", hooked);
    return hooked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_transcoder [--rounds N] [--cpus LIST] [CLIP]\n"
            "A transcoder video task beside ffmpeg -f null on the same clip (1080p H.264 by default), in\n"
            "N paired rounds (5) on the CPUs of LIST; medians of wall time, CPU time and peak memory.\n",
            -1))
        return *rc;
    // Must come before the option loop, which would reject --task as an unknown option.
    if (argc == 3 && std::string(argv[1]) == "--task")
        return RunTask(argv[2]);

    int rounds = 5;
    std::optional<cpu_set_t> cpus;
    fs::path clip = fs::path(ORVANE_BENCH_MEDIA) / "1080p-h264-10s.mp4";
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        // An option given last, without its value, fails the k + 1 test and ends in the
        // unknown-option branch.
        if (a == "--rounds" && k + 1 < argc) {
            // atoi gives 0 for text, so "--rounds abc" and "--rounds -3" both mean 1 round; the
            // medians never face empty lists.
            rounds = std::max(1, std::atoi(argv[++k]));
        } else if (a == "--cpus" && k + 1 < argc) {
            cpu_set_t set;
            if (!ParseCpuList(argv[++k], set)) {
                std::fprintf(stderr, "not a CPU list: %s\n", argv[k]);
                return 2;
            }
            cpus = set;
        } else if (!a.empty() && a[0] == '-') {
            return orvane::tooltext::UsageError("bench_transcoder", "unknown option " + a);
        } else {
            clip = a;
        }
    }
    if (!fs::exists(clip)) {
        fs::create_directories(clip.parent_path());
        // The name still ends in .mp4 because ffmpeg picks the container from it. The rename after
        // success keeps an interrupted clip from being taken for a finished one.
        const fs::path tmp = clip.string() + ".part.mp4";
        std::printf("making %s ...\n", clip.c_str());
        // 25 pictures a second for 10 seconds: 250 pictures to decode.
        const std::string cmd = "ffmpeg -y -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
                                "-c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p -threads 4 " +
                                Quote(tmp.string());
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
        fs::rename(tmp, clip);
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    // An extra run outside the timed rounds, just for the picture count; it also reads the clip
    // once before timing starts.
    const std::string frames = Capture(Quote(self) + " --task " + Quote(clip.string()) + " 2>/dev/null");
    const std::vector<std::string> ours{self, "--task", clip.string()};
    const std::vector<std::string> peer{"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(),
                                        "-map", "0:v:0", "-f", "null", "-"};
    const cpu_set_t* pin = cpus ? &*cpus : nullptr;

    std::vector<TFigure> a, b;
    // With 5 rounds ours goes first in rounds 0, 2 and 4, the peer in 1 and 3. Each round adds one
    // figure to both lists, so a[r] and b[r] stay a pair for the ratios.
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            a.push_back(Measure(ours, {}, pin));
            b.push_back(Measure(peer, {}, pin));
        } else {
            b.push_back(Measure(peer, {}, pin));
            a.push_back(Measure(ours, {}, pin));
        }
    }
    const TFigure ma = MedianOf(a), mb = MedianOf(b);
    // Cuts the count at its newline; empty output, as from a refused task, shows as "no".
    std::printf("%s: %d paired rounds, whole processes, medians (%s pictures hooked)\n", clip.c_str(), rounds,
                frames.empty() ? "no" : frames.substr(0, frames.find('\n')).c_str());
    std::printf("%-36s %9s %9s %10s\n", "", "wall s", "CPU s", "peak MiB");
    auto row = [](const char* name, const TFigure& f) {
        std::printf("%-36s %9.3f %9.3f %10.1f%s\n", name, f.wall, f.cpu, f.peakKiB / 1024.0,
                    f.ok ? "" : "  (failed)");
    };
    row("TFFEncoder video task (process)", ma);
    row("ffmpeg -map 0:v:0 -f null -", mb);
    // Time is compared as a ratio, memory as a difference in MiB: 153600 KiB against 102400 KiB
    // prints +50.0.
    std::printf("%-36s %8.3fx %8.3fx %+10.1f\n", "ours / ffmpeg (paired)",
                MedianRatio(a, b, [](const TFigure& x) { return x.wall; }),
                MedianRatio(a, b, [](const TFigure& x) { return x.cpu; }), (ma.peakKiB - mb.peakKiB) / 1024.0);
    PrintRatio("transcoder video task, " + fs::path(clip).filename().string() + ", vs ffmpeg -f null", ma.wall, mb.wall, 0,
               MedianRatio(a, b, [](const TFigure& x) { return x.wall; }));
    // The exit code tells only whether the runs worked; no ratio changes it.
    return ma.ok && mb.ok ? 0 : 1;
}

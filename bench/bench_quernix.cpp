// The whole indexing run of Quernix beside the one ffmpeg process that does the work the
// indexer cannot avoid: decoding every video picture (to the null output) and converting
// the audio to 44100 Hz stereo 16-bit WAV, in one pass over the file:
//
//   ffmpeg -i CLIP -map 0:v -f null - -map 0:a -ar 44100 -ac 2 -c:a pcm_s16le out.wav
//
// (the video decoding alone for a clip without audio). Both are whole processes, run in
// pairs (the order alternating from round to round); the figures are medians over the
// rounds: wall time, CPU time (user + system) and peak resident memory.
//
//   bench_quernix [--rounds N] [--cpus LIST] [CLIP...]
//
// Without clips it runs three made with ffmpeg once into the bench media folder: 1080p30
// H.264 + AAC (30 s), 4K HEVC 10-bit without audio (10 s) and an MPEG-2 720x576 + MP2
// transport stream (60 s). --cpus pins both programs to the same CPUs (e.g. 0-2).
// Targets: Quernix at most 1.00x ffmpeg's wall time, and at most 32 MiB more memory.
// Exit code 0 when every run worked (whether or not the targets are met).

#include "BenchProcess.h"
#include "BenchRatio.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane::bench;

namespace {

struct TClip {
    std::string title;
    fs::path file;
    std::vector<std::string> make;  // ffmpeg arguments before the output file
};

std::vector<TClip> DefaultClips()
{
    const fs::path dir = ORVANE_BENCH_MEDIA;
    const std::vector<std::string> quiet{"ffmpeg", "-y", "-v", "error", "-nostdin"};
    auto with = [&](std::vector<std::string> rest) {
        std::vector<std::string> a = quiet;
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    };
    return {
        {"1080p30 H.264 + AAC, 30 s", dir / "1080p-h264-aac-30s.mp4",
         with({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=30", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=30", "-c:v", "libx264", "-preset", "veryfast", "-bf",
               "3", "-pix_fmt", "yuv420p", "-threads", "3", "-c:a", "aac", "-shortest", "-f", "mp4"})},
        {"4K HEVC 10-bit, 10 s, no audio", dir / "4k-hevc10-10s.mp4",
         with({"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25:duration=10", "-c:v", "libx265", "-preset",
               "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error:pools=3", "-f", "mp4"})},
        {"MPEG-2 720x576 + MP2 TS, 60 s", dir / "mpeg2-mp2-60s.ts",
         with({"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=60", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "mpeg2video", "-b:v", "6M", "-bf", "2",
               "-pix_fmt", "yuv420p", "-threads", "3", "-c:a", "mp2", "-b:a", "192k", "-shortest", "-f", "mpegts"})},
    };
}

// Makes a clip once; a half-made one never takes the real name.
bool EnsureClip(const TClip& clip)
{
    if (fs::exists(clip.file))
        return true;
    if (clip.make.empty())
        return false;
    fs::create_directories(clip.file.parent_path());
    const fs::path part = clip.file.string() + ".part";
    std::printf("making %s ...\n", clip.file.c_str());
    std::vector<std::string> argv = clip.make;
    argv.push_back(part.string());
    if (!Measure(argv).ok) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", clip.file.c_str());
        return false;
    }
    fs::rename(part, clip.file);
    return true;
}

std::vector<int> StreamsOfType(const fs::path& clip, char type)
{
    std::vector<int> out;
    std::istringstream lines(Capture("ffprobe -v error -select_streams " + std::string(1, type) +
                                     " -show_entries stream=index -of csv=p=0 " + Quote(clip.string())));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            out.push_back(std::atoi(line.c_str()));
    return out;
}

struct TPrepared {
    std::string commandLine;
    fs::path dataFile;
};

std::optional<TPrepared> Prepare(const fs::path& host, const fs::path& project, const fs::path& clip)
{
    const std::string out = Capture(Quote(host.string()) + " prepare " + Quote(project.string()) + " " +
                                    Quote(fs::absolute(clip).string()) + " 2>/dev/null");
    TPrepared p;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("data file: ", 0) == 0)
            p.dataFile = line.substr(11);
        else if (!line.empty())
            p.commandLine = line;
    }
    if (p.commandLine.empty() || p.dataFile.empty())
        return std::nullopt;
    return p;
}

// Every stream of the data file but the host's "Stream.Info": each run does the whole job.
void ClearRunStreams(const fs::path& dataFile)
{
    const std::string prefix = dataFile.filename().string() + ":";
    std::vector<fs::path> gone;
    for (const auto& e : fs::directory_iterator(dataFile.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name != prefix + "Stream.Info")
            gone.push_back(e.path());
    }
    for (const fs::path& p : gone)
        fs::remove(p);
}

// What a finished run must have left: the index and the last picture of every video
// stream, and the PCM when there is audio.
bool RunLeftItsStreams(const fs::path& dataFile, const std::vector<int>& videos, bool audio)
{
    const std::string base = dataFile.string() + ":";
    for (int v : videos) {
        const std::string i = std::to_string(v);
        if (!fs::exists(base + "Stream[" + i + "].Index") || !fs::exists(base + "Stream" + i + "_End"))
            return false;
    }
    return !audio || fs::exists(base + "File_a");
}

void PrintRow(const char* name, const TFigure& f)
{
    std::printf("  %-34s %9.3f %9.3f %10.1f%s\n", name, f.wall, f.cpu, f.peakKiB / 1024.0, f.ok ? "" : "  (failed)");
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_quernix [--rounds N] [--cpus LIST] [CLIP...]\n"
            "Whole indexing runs of Quernix beside the one ffmpeg process doing the work it cannot avoid,\n"
            "in N paired rounds (5) on the CPUs of LIST; medians of wall time, CPU time and peak memory.\n"
            "Without clips, three made with ffmpeg once.\n",
            -1))
        return *rc;
    int rounds = 5;
    std::optional<cpu_set_t> cpus;
    std::vector<TClip> clips;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--rounds" && k + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++k]));
        } else if (a == "--cpus" && k + 1 < argc) {
            cpu_set_t set;
            if (!ParseCpuList(argv[++k], set)) {
                std::fprintf(stderr, "not a CPU list: %s\n", argv[k]);
                return 2;
            }
            cpus = set;
        } else if (!a.empty() && a[0] == '-') {
            return orvane::tooltext::UsageError("bench_quernix", "unknown option " + a);
        } else {
            clips.push_back({fs::path(a).filename().string(), a, {}});
        }
    }
    if (clips.empty())
        clips = DefaultClips();

    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const fs::path quernix = bin / "Quernix";
    const fs::path host = bin / "orvane-host";
    if (!fs::exists(quernix) || !fs::exists(host)) {
        std::fprintf(stderr, "Quernix and orvane-host must be built beside this program (%s)\n", bin.c_str());
        return 1;
    }
    const fs::path work = fs::temp_directory_path() / ("bench-quernix-" + std::to_string(getpid()));
    fs::create_directories(work);
    const cpu_set_t* pin = cpus ? &*cpus : nullptr;

    std::printf("%d paired rounds per clip%s; medians\n", rounds, pin ? ", pinned CPUs" : "");
    bool allOk = true;
    for (size_t c = 0; c < clips.size(); ++c) {
        const TClip& clip = clips[c];
        if (!EnsureClip(clip)) {
            allOk = false;
            continue;
        }
        const fs::path project = work / ("clip" + std::to_string(c) + ".orvane");
        const std::optional<TPrepared> prepared = Prepare(host, project, clip.file);
        if (!prepared) {
            std::fprintf(stderr, "orvane-host could not prepare %s\n", clip.file.c_str());
            allOk = false;
            continue;
        }
        const std::vector<int> videos = StreamsOfType(clip.file, 'v');
        const bool audio = !StreamsOfType(clip.file, 'a').empty();
        const std::string wav = (work / "out.wav").string();
        std::vector<std::string> peer{"ffmpeg", "-y", "-v", "error", "-nostdin", "-i", clip.file.string(), "-map",
                                      "0:v", "-f", "null", "-"};
        if (audio)
            peer.insert(peer.end(), {"-map", "0:a", "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", wav});
        const std::vector<std::string> ours{quernix.string(), prepared->commandLine};

        auto runOurs = [&] {
            ClearRunStreams(prepared->dataFile);
            // Quernix picks its Qt platform itself, as when the host starts it.
            TFigure f = Measure(ours, {}, pin);
            f.ok = f.ok && RunLeftItsStreams(prepared->dataFile, videos, audio);
            return f;
        };
        // One unmeasured run each, so that both find the file in the page cache.
        runOurs();
        Measure(peer, {}, pin);
        std::vector<TFigure> q, f;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                q.push_back(runOurs());
                f.push_back(Measure(peer, {}, pin));
            } else {
                f.push_back(Measure(peer, {}, pin));
                q.push_back(runOurs());
            }
        }
        const TFigure mq = MedianOf(q), mf = MedianOf(f);
        allOk = allOk && mq.ok && mf.ok;

        std::printf("\n%s (%s)\n", clip.title.c_str(), clip.file.c_str());
        std::printf("  %-34s %9s %9s %10s\n", "", "wall s", "CPU s", "peak MiB");
        PrintRow("Quernix (index, pictures, log, PCM)", mq);
        PrintRow(audio ? "ffmpeg (video to null + WAV)" : "ffmpeg (video to null)", mf);
        const double wallRatio = MedianRatio(q, f, [](const TFigure& x) { return x.wall; });
        const double cpuRatio = MedianRatio(q, f, [](const TFigure& x) { return x.cpu; });
        const double extraMiB = (mq.peakKiB - mf.peakKiB) / 1024.0;
        std::printf("  %-34s %8.3fx %8.3fx %+9.1f\n", "Quernix / ffmpeg (paired)", wallRatio, cpuRatio, extraMiB);
        PrintRatio("Quernix, " + clip.title + ", vs ffmpeg", mq.wall, mf.wall, 1.0, wallRatio);
        std::printf("  targets: wall <= 1.00x %s, memory <= +32 MiB %s\n", wallRatio <= 1.0 ? "met" : "MISSED",
                    extraMiB <= 32.0 ? "met" : "MISSED");
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return allOk ? 0 : 1;
}

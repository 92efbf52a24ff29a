// The whole indexing run of Quernix on a 1080p H.264 clip with AAC audio, beside the
// decoding it cannot avoid done by ffmpeg (every video picture to the null output, plus
// the audio converted to 44100 Hz stereo 16-bit WAV) and beside ffmsindex. Wall time
// and peak memory of each, best of three runs.
//
//   bench_quernix [CLIP]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
    double seconds = 0;
    long peakKiB = 0;
    bool ok = true;
};

// Runs a program (no shell), its output thrown away; wall time and its own peak memory.
Figure Measure(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
{
    const auto start = Clock::now();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Figure f;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.peakKiB = usage.ru_maxrss;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

// Several programs one after another count as one: times add up, memory is the largest.
Figure Sum(const std::vector<Figure>& parts)
{
    Figure all;
    for (const Figure& f : parts) {
        all.seconds += f.seconds;
        all.peakKiB = std::max(all.peakKiB, f.peakKiB);
        all.ok = all.ok && f.ok;
    }
    return all;
}

Figure Best(const std::vector<Figure>& rounds)
{
    Figure best = rounds.front();
    for (const Figure& f : rounds)
        if (f.seconds < best.seconds)
            best = f;
    return best;
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Capture(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const fs::path quernix = bin / "Quernix";
    const fs::path host = bin / "orvane-host";
    if (!fs::exists(quernix) || !fs::exists(host)) {
        std::fprintf(stderr, "Quernix and orvane-host must be built beside this program (%s)\n", bin.c_str());
        return 1;
    }

    const fs::path clip = argc > 1 ? fs::path(argv[1]) : fs::path(ORVANE_BENCH_MEDIA) / "1080p-h264-aac-10s.mp4";
    if (!fs::exists(clip)) {
        fs::create_directories(clip.parent_path());
        const fs::path tmp = clip.string() + ".part.mp4";
        std::printf("making %s ...\n", clip.c_str());
        const std::string cmd =
            "ffmpeg -y -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 "
            "-c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p -threads 4 -c:a aac -shortest " +
            Quote(tmp.string());
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
        fs::rename(tmp, clip);
    }

    const fs::path work = fs::temp_directory_path() / ("bench-quernix-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string project = (work / "bench.orvane").string();
    const std::string prepared = Capture(Quote(host.string()) + " prepare " + Quote(project) + " " +
                                         Quote(fs::absolute(clip).string()) + " 2>/dev/null");
    std::string commandLine, dataFile;
    std::istringstream lines(prepared);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("data file: ", 0) == 0)
            dataFile = line.substr(11);
        else if (!line.empty())
            commandLine = line;
    }
    if (commandLine.empty() || dataFile.empty()) {
        std::fprintf(stderr, "orvane-host could not prepare %s\n", clip.c_str());
        return 1;
    }
    const std::string wav = (work / "audio.wav").string();
    const std::string ffindex = (work / "clip.ffindex").string();

    std::vector<Figure> ours, ffmpeg, ffms;
    for (int round = 0; round < 3; ++round) {
        // Every round does the whole job: nothing of an earlier run is left to reuse.
        for (const auto& e : fs::directory_iterator(fs::path(dataFile).parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.find(':') != std::string::npos && name.find(":Stream.Info") == std::string::npos)
                fs::remove(e.path());
        }
        ours.push_back(Measure({quernix.string(), commandLine}, {"QT_QPA_PLATFORM=offscreen"}));
        ffmpeg.push_back(Sum({Measure({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(), "-map", "0:v", "-f",
                                       "null", "-"}),
                              Measure({"ffmpeg", "-y", "-v", "error", "-nostdin", "-i", clip.string(), "-vn", "-sn",
                                       "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", wav})}));
        ffms.push_back(Measure({"ffmsindex", "-f", "-t", "-1", clip.string(), ffindex}));
    }
    fs::remove_all(work);

    const Figure q = Best(ours), f = Best(ffmpeg), m = Best(ffms);
    std::printf("clip: %s\n", clip.c_str());
    std::printf("%-44s %10s %12s %10s\n", "", "wall s", "peak MiB", "vs ffmpeg");
    auto row = [&](const char* name, const Figure& x) {
        std::printf("%-44s %10.3f %12.1f %9.2fx%s\n", name, x.seconds, x.peakKiB / 1024.0, x.seconds / f.seconds,
                    x.ok ? "" : "  (failed)");
    };
    row("Quernix (index, pictures, log, PCM)", q);
    row("ffmpeg -map 0:v -f null + audio to WAV", f);
    row("ffmsindex -t -1", m);
    const double over = (q.seconds / f.seconds - 1) * 100;
    std::printf("Quernix time vs ffmpeg: %+.1f%% (target: at most +15%%)\n", over);
    return q.ok && f.ok ? 0 : 1;
}

// A video task of the transcoder (decode every picture of one stream, hook each) beside
// `ffmpeg -i SRC -map 0:v:0 -f null -` on the same 1080p H.264 clip, best of three runs each.

#include "FFEncoder.h"

#include <algorithm>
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

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv)
{
    fs::path clip = argc > 1 ? fs::path(argv[1]) : fs::path(ORVANE_BENCH_MEDIA) / "1080p-h264-10s.mp4";
    if (!fs::exists(clip)) {
        fs::create_directories(clip.parent_path());
        const fs::path tmp = clip.string() + ".part.mp4";
        std::printf("making %s ...\n", clip.c_str());
        const std::string cmd = "ffmpeg -y -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
                                "-c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p -threads 4 " +
                                quote(tmp.string());
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
        fs::rename(tmp, clip);
    }

    double ours = 1e30, peer = 1e30;
    long frames = 0;
    for (int round = 0; round < 3; ++round) {
        orvane::TFFEncoder enc;
        enc.SetTriggerEventInMainThread(false);
        long hooked = 0;
        enc.OnFrameInputHook = [&](orvane::TFFEncoder*, orvane::TFrameHookInfo*, int64_t, int64_t, int64_t, int,
                                   int64_t, int64_t, int) { ++hooked; };
        orvane::TInputOptions in;
        orvane::InitInputOptions(in);
        in.Options = "-vsync passthrough";
        orvane::TOutputOptions out;
        orvane::InitOutputOptions(out);
        out.Options = "-map 0:0 -an -sn -f null";
        out.FrameInputHook = true;
        auto t0 = Clock::now();
        if (enc.AddTask(clip.string(), &in) != 0 || enc.SetOutput(0, "null.mkv", &out) != 0) {
            std::fprintf(stderr, "task refused: %s\n", enc.LastErrMsg().c_str());
            return 1;
        }
        enc.Start(0);
        ours = std::min(ours, seconds(t0, Clock::now()));
        frames = hooked;

        const std::string cmd = "ffmpeg -v error -nostdin -i " + quote(clip.string()) + " -map 0:v:0 -f null -";
        t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        peer = std::min(peer, seconds(t0, Clock::now()));
    }
    std::printf("%-36s %10s %10s\n", "1080p H.264, 10 s", "seconds", "fps");
    std::printf("%-36s %10.3f %10.1f   (%ld pictures hooked)\n", "TFFEncoder video task", ours, frames / ours, frames);
    std::printf("%-36s %10.3f %10.1f\n", "ffmpeg -map 0:v:0 -f null -", peer, frames / peer);
    std::printf("%-36s %10.3f\n", "ours / ffmpeg", ours / peer);
    return 0;
}

// The overlay's user-interface thread while the user steps through a selection, at 1080p and
// at 4K: how long its event loop takes to answer a window manager's ping (_NET_WM_PING)
// while the mouse wheel, real X input through xdotool, steps the page through the pictures
// at 25 steps a second (forth, then back). The controller, its page and the decoding run
// in-process on an X server of the bench's own with a window manager (Xvfb, openbox), as
// the program runs them.
//
//   latency <clip>: p50 A ms, p99 B ms, max C ms over N pings (target p99 <= T ms)
//
// beside the same loop's answers while it stands idle (the floor the server itself sets),
// and how many pictures the page showed while the wheel turned (looked at every 10 ms).
//
//   bench_overlay_ui [STEPS]

#include "BenchProcess.h"
#include "DlgController.h"
#include "WorkerPictures.h"
#include "Xvfb.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::bench::Quote;

namespace {

struct TClip {
    const char* name;
    const char* size;
    int pictures;
    double target;  // p99 in milliseconds
};

fs::path MakeClip(const TClip& c)
{
    const fs::path clip = fs::path(ORVANE_BENCH_MEDIA) / ("ui-" + std::string(c.name) + ".mp4");
    if (fs::exists(clip))
        return clip;
    fs::create_directories(clip.parent_path());
    const fs::path tmp = clip.string() + ".part.mp4";
    std::printf("making %s ...\n", clip.c_str());
    const std::string cmd = "ffmpeg -y -v error -nostdin -f lavfi -i testsrc2=size=" + std::string(c.size) +
                            ":rate=25 -frames:v " + std::to_string(c.pictures) +
                            " -c:v libx264 -preset veryfast -bf 3 -g 25 -pix_fmt yuv420p " + Quote(tmp.string());
    if (std::system(cmd.c_str()) != 0)
        return {};
    fs::rename(tmp, clip);
    return clip;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// Pings the window until `stop`, one ping answered before the next is sent, a few
// milliseconds apart: the round trips in milliseconds.
std::vector<double> Pings(const std::string& display, uint32_t window, const std::atomic<bool>& stop)
{
    std::vector<double> ms;
    orvane::test::WindowPinger pinger(display, window);
    while (!stop && pinger.connected()) {
        const auto t0 = Clock::now();
        pinger.send();
        if (!pinger.answered(60000))
            break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ms;
}

int Run(const std::vector<std::string>& argv)
{
    std::string cmd;
    for (const auto& a : argv)
        cmd += Quote(a) + " ";
    return std::system((cmd + ">/dev/null 2>&1").c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::bench::BenchArguments(
            argc, argv,
            "usage: bench_overlay_ui [STEPS]\n"
            "Steps the overlay page through a selection with the mouse wheel (STEPS forth and back, 100 by\n"
            "default) at 1080p and at 4K on an X server of its own, and prints how long the event loop took\n"
            "to answer pings meanwhile (p50, p99, max) against the targets.\n",
            1))
        return *rc;
    const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const TClip clips[] = {{"1080p", "1920x1080", 120, 20}, {"4K", "3840x2160", 120, 50}};

    orvane::test::XvfbServer server(true, 1920, 1080);
    if (!server.ok()) {
        std::fprintf(stderr, "bench_overlay_ui: Xvfb with openbox did not start\n");
        return 1;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);

    bool allMet = true;
    for (const TClip& c : clips) {
        const fs::path clip = MakeClip(c);
        if (clip.empty()) {
            std::fprintf(stderr, "bench_overlay_ui: ffmpeg could not make the %s clip\n", c.name);
            return 1;
        }
        const fs::path src = fs::path(ORVANE_BENCH_MEDIA) / ("ui-" + std::string(c.name) + ".src");
        std::ofstream(src.string()).close();
        if (Run({(bin / "orvane-host").string(), "source", src.string(), clip.string(),
                 "All:0:" + std::to_string(c.pictures - 1) + ":0", "Other:0:0:0"}) != 0) {
            std::fprintf(stderr, "bench_overlay_ui: orvane-host source failed on %s\n", clip.c_str());
            return 1;
        }

        orvane::TdlgController controller({src.string() + "|1"}, orvane::DefaultOverlaySettings(),
                                          std::make_unique<orvane::TWorkerPictures>(bin.string()));
        controller.show();
        controller.tmrKill->stop();
        controller.move(0, 900);  // below the page: the wheel turns over the page alone
        auto until = [&](const std::function<bool()>& done) {
            const auto deadline = Clock::now() + std::chrono::minutes(2);
            while (!done() && Clock::now() < deadline)
                app.processEvents(QEventLoop::AllEvents, 10);
            return done();
        };
        orvane::TdlgOverlayPage& page = *controller.m_dlgOverlayPage;
        if (!until([&] { return page.isVisible() && controller.cmdSelections->count() == 2; })) {
            std::fprintf(stderr, "bench_overlay_ui: the controller did not come up\n");
            return 1;
        }
        controller.cmdSelections->setCurrentIndex(0);  // "All"
        if (!until([&] { return controller.m_PictureLoaded; })) {
            std::fprintf(stderr, "bench_overlay_ui: the first picture of %s never came\n", c.name);
            return 1;
        }
        const auto window = static_cast<uint32_t>(page.winId());
        const QPoint centre = page.mapToGlobal(page.rect().center());

        // Idle first, then the wheel turning: forth, then back.
        std::atomic<bool> stop{false};
        std::vector<double> idle, busy;
        int shown = 0, furthest = 0;
        uint64_t lastKey = 0;
        std::thread driver([&] {
            idle = [&] {
                std::atomic<bool> idleStop{false};
                std::thread t([&] {
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    idleStop = true;
                });
                auto v = Pings(server.display(), window, idleStop);
                t.join();
                return v;
            }();
            Run({"xdotool", "mousemove", "--sync", std::to_string(centre.x()), std::to_string(centre.y())});
            std::thread pinger([&] { busy = Pings(server.display(), window, stop); });
            for (int i = 0; i < 2 * steps; ++i) {
                const auto next = Clock::now() + std::chrono::milliseconds(40);
                Run({"xdotool", "click", i < steps ? "4" : "5"});
                std::this_thread::sleep_until(next);
            }
            // The last pictures settle.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
            pinger.join();
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
        QTimer counter;
        QObject::connect(&counter, &QTimer::timeout, [&] {
            furthest = std::max(furthest, controller.tkSelections->value());
            const uint64_t key = page.ImageEnView1->Picture().cacheKey();
            if (key != lastKey) {
                lastKey = key;
                ++shown;
            }
        });
        counter.start(10);
        app.exec();
        counter.stop();
        driver.join();

        std::printf("%s (%s, %d pictures): wheel %d steps forth and back at 25 a second, %d pictures shown, "
                    "furthest row %d, last row %d\n",
                    c.name, c.size, c.pictures, steps, shown - 1, furthest, controller.tkSelections->value());
        std::printf("idle %s: p50 %.2f ms, p99 %.2f ms over %zu pings\n", c.name, Percentile(idle, 0.5),
                    Percentile(idle, 0.99), idle.size());
        const double p99 = Percentile(busy, 0.99);
        const bool met = !busy.empty() && p99 <= c.target;
        allMet = allMet && met;
        std::printf("latency %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu pings (target p99 \u2264 %g ms)%s\n",
                    c.name, Percentile(busy, 0.5), p99, busy.empty() ? 0.0 : *std::max_element(busy.begin(), busy.end()),
                    busy.size(), c.target, met ? "" : " MISSED");
        std::fflush(stdout);
    }
    return allMet ? 0 : 1;
}

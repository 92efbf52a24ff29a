// The real OrvaneOverlay on a source written by orvane-host over an H.264 clip: a selection
// chosen from the keyboard, as a user does, puts the picture of the selection's first row on
// the page, and what the screen shows there matches ffmpeg's own rgb24 conversion of that
// picture. A source whose media file is gone still starts and says why. The picture seam
// itself runs in-process too (under ThreadSanitizer in the threaded pass).

#include "CommonLibs.h"
#include "DlgController.h"
#include "HostWriter.h"
#include "OrvaneSource.h"
#include "OverlayTestSupport.h"
#include "SelectionFrames.h"
#include "StreamPath.h"
#include "TestSupport.h"
#include "WorkerPictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

// The page's picture area is 496 x 396 at the start: a clip of that size is drawn 1:1.
constexpr int kWidth = 496;
constexpr int kHeight = 396;

fs::path Clip()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=496x396:rate=5", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
                      "libx264", "-bf", "2", "-g", "4", "-sc_threshold", "0"},
                     "mp4");
}

// ffmpeg's rgb24 picture number `index` (display order) of the clip.
std::string FfmpegPicture(const fs::path& clip, int index)
{
    // One decoding per clip for the whole test run.
    static std::map<std::string, CommandResult> decoded;
    auto it = decoded.find(clip.string());
    if (it == decoded.end())
        it = decoded
                 .emplace(clip.string(), run({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(), "-vsync",
                                              "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}))
                 .first;
    const CommandResult& r = it->second;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const size_t bytes = size_t(kWidth) * kHeight * 3;
    if (r.out.size() < bytes * size_t(index + 1))
        return {};
    return r.out.substr(bytes * size_t(index), bytes);
}

// Writes a source over `media` (beside it, in `dir`) with the given selections, by default
// two (the controller offers the choice only then): "Kick" from picture 5 to 7, "Lap" from 0
// to 3.
std::string WriteSource(const fs::path& dir, const fs::path& media,
                        const std::vector<std::string>& selections = {"Kick:5:7:0", "Lap:0:3:0"})
{
    const std::string src = (dir / "clip.src").string();
    writeFile(src, "");
    std::vector<std::string> argv = {(binDir() / "orvane-host").string(), "source", src, media.string()};
    argv.insert(argv.end(), selections.begin(), selections.end());
    const CommandResult made = run(argv);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return src;
}

// The program's picture seam opened on a source written over a clip.
struct OpenedSeam {
    TempDir dir;
    std::unique_ptr<TOrvaneSource> source;
    TFrameRecords frames;
    TWorkerPictures pictures{GetAppFolder()};

    void Open(const fs::path& clip, const std::vector<std::string>& selections = {"Kick:5:7:0", "Lap:0:3:0"})
    {
        source = std::make_unique<TOrvaneSource>(WriteSource(dir.path(), clip, selections));
        ASSERT_TRUE(source->Load()) << source->LastError();
        ASSERT_TRUE(source->IFrames.LoadFromFile(source->GetIFrameFile()));
        pictures.Open(*source);
        ASSERT_TRUE(pictures.WaitOpened()) << pictures.LastError();
    }
    // Stops the decoding, rebuilds the rows for the selection and starts it again.
    void Choose(const std::string& name)
    {
        TOrvaneSelection& sel = *source->GetSelection(name);
        pictures.Stop();
        frames.Clear();
        ASSERT_TRUE(LoadSelectionFrames(*source, sel, frames));
        pictures.Start(*source, sel, frames);
    }
};

// Largest and mean channel difference between the screen and ffmpeg's picture.
std::pair<int, double> Difference(const QImage& screen, const std::string& rgb)
{
    const QImage s = screen.convertToFormat(QImage::Format_RGB888);
    if (s.width() != kWidth || s.height() != kHeight || rgb.size() != size_t(kWidth) * kHeight * 3)
        return {255, 255.0};
    int worst = 0;
    double sum = 0;
    for (int y = 0; y < kHeight; ++y) {
        const uchar* row = s.constScanLine(y);
        const char* ref = rgb.data() + size_t(y) * kWidth * 3;
        for (int x = 0; x < kWidth * 3; ++x) {
            const int d = std::abs(int(row[x]) - int(static_cast<unsigned char>(ref[x])));
            worst = std::max(worst, d);
            sum += d;
        }
    }
    return {worst, sum / (double(kWidth) * kHeight * 3)};
}

class SelectionPictureTest : public testing::Test {
protected:
    void SetUp() override
    {
        display = overlayDisplay();
        ASSERT_FALSE(display.empty()) << "no X server with a window manager";
    }
    std::string Source(const fs::path& media) { return WriteSource(dir.path(), media); }
    TXWindowId WaitForWindow(const std::string& title)
    {
        TXWindowId id = 0;
        waitFor([&] { return (id = TX11Window(display).FindByTitle(title)) != 0; });
        return id;
    }
    // Types `key` into the controller's selection list until `chosen` holds, as a user does:
    // the list is the controller's one widget that takes typed letters, so the focus moves on
    // with Tab until it is there. The controller starts centred, over the page: it moves
    // below it first. `chosen` is asked once the program has taken the keys and painted what
    // they changed; false when the program stopped answering.
    bool TypeIntoSelectionList(TXWindowId controller, const std::string& key, const std::function<bool()>& chosen)
    {
        run({"xdotool", "windowmove", "--sync", std::to_string(controller), "0", "780"});
        run({"xdotool", "windowactivate", "--sync", std::to_string(controller)});
        for (int tabs = 0; tabs < 16; ++tabs) {
            if (tabs > 0)
                run({"xdotool", "key", "--window", std::to_string(controller), "Tab"});
            run({"xdotool", "type", "--window", std::to_string(controller), key});
            if (!windowCaughtUp(display, controller))
                return false;
            if (chosen())
                break;
        }
        return true;
    }
    std::string display;
    TempDir dir;
};

}  // namespace

TEST_F(SelectionPictureTest, ChosenSelectionShowsItsFirstPictureAsFfmpegDecodesIt)
{
    const fs::path clip = Clip();
    const std::string src = Source(clip);
    const std::string expected = FfmpegPicture(clip, 5);
    ASSERT_FALSE(expected.empty());

    TestWindow host(display, "Vantrel, LLC", {10, 10, 200, 100});
    Program overlay(display, {src + "|" + std::to_string(host.id())});
    const TXWindowId controller = WaitForWindow("Overlay Controller");
    const TXWindowId page = WaitForWindow("Overlay");
    ASSERT_NE(controller, 0u) << overlay.err();
    ASSERT_NE(page, 0u) << overlay.err();

    // The page's picture area starts 2 pixels inside the page.
    auto shown = [&] {
        const QPoint at = screenPosition(display, page) + QPoint(2, 2);
        return grabScreen(display, {at, QSize(kWidth, kHeight)});
    };
    // "k" picks "Kick".
    std::pair<int, double> diff{255, 255.0};
    auto showsIt = [&] {
        diff = Difference(shown(), expected);
        return diff.first <= 8;
    };
    ASSERT_TRUE(TypeIntoSelectionList(controller, "k", showsIt)) << overlay.err();
    waitFor(showsIt);  // the rows are read, and the picture decoded, while the program goes on
    keepScreenshot(display, "overlay-selection-picture");
    EXPECT_TRUE(overlay.running()) << overlay.err();
    // Only the rounding of two YUV-to-RGB conversions may differ.
    EXPECT_LE(diff.first, 8) << "mean difference " << diff.second << "\n" << overlay.err();
    EXPECT_LT(diff.second, 1.0);

    host.destroy();
    EXPECT_EQ(overlay.waitExit(kPatience), 0) << overlay.err();
}

TEST_F(SelectionPictureTest, MissingMediaFileStillStartsAndSaysWhy)
{
    const fs::path media = dir.path() / "gone.mp4";
    fs::copy_file(Clip(), media);
    const std::string src = Source(media);
    fs::remove(media);

    TestWindow host(display, "Vantrel, LLC");
    Program overlay(display, {src + "|" + std::to_string(host.id())});
    ASSERT_NE(WaitForWindow("Overlay Controller"), 0u) << overlay.err();
    EXPECT_TRUE(waitFor([&] { return overlay.err().find("cannot open the media file") != std::string::npos; }))
        << overlay.err();
    EXPECT_NE(overlay.err().find(media.string()), std::string::npos) << overlay.err();
    EXPECT_TRUE(overlay.running()) << overlay.err();
    host.destroy();
    EXPECT_EQ(overlay.waitExit(kPatience), 0) << overlay.err();
}

// A media path that is a pipe no one writes is refused without waiting on it (opening it
// would wait for a writer for ever): the program shows its windows, says why, and ends with
// its host window as ever. (A device such as /dev/zero is refused the same way: see the host
// tool's test.)
TEST_F(SelectionPictureTest, MediaThatIsAPipeHoldsNothingUp)
{
    const fs::path media = dir.path() / "media.mp4";
    fs::copy_file(Clip(), media);
    const std::string src = Source(media);
    fs::remove(media);
    ASSERT_EQ(::mkfifo(media.c_str(), 0600), 0);

    TestWindow host(display, "Vantrel, LLC");
    Program overlay(display, {src + "|" + std::to_string(host.id())});
    ASSERT_NE(WaitForWindow("Overlay Controller"), 0u) << overlay.err();
    EXPECT_TRUE(waitFor([&] { return overlay.err().find("not a regular file") != std::string::npos; }))
        << overlay.err();
    EXPECT_NE(overlay.err().find(media.string()), std::string::npos) << overlay.err();
    host.destroy();
    EXPECT_EQ(overlay.waitExit(kPatience), 0) << overlay.err();
}

// A packet database that is a pipe no one writes is refused without waiting on it (SQLite
// would wait in open() for a writer for ever): choosing a selection says why, and the
// program still takes what the user does and ends with its host window.
TEST_F(SelectionPictureTest, PacketDatabaseThatIsAPipeHoldsNothingUp)
{
    // The query fails before anything is decoded: the source's streams alone will do.
    const std::string src = (dir.path() / "clip.src").string();
    writeFile(src, "");
    writeFile(StreamPath(src, "File_h"), host::HeaderBytes(host::HostHeader{}));
    writeFile(StreamPath(src, "File_s"), host::SelectionBytes({"Kick|16777215|255|0||Selection_1|0|1|40|1|2|80|2",
                                                               "Lap|16777215|255|0||Selection_2|0|4|120|3|6|200|5"}));
    const std::string db = StreamPath(src, "File_bin");
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);

    TestWindow host(display, "Vantrel, LLC");
    Program overlay(display, {src + "|" + std::to_string(host.id())});
    const TXWindowId controller = WaitForWindow("Overlay Controller");
    ASSERT_NE(controller, 0u) << overlay.err();
    const std::string refused = "File_bin: cannot open " + db + ": not a regular file";
    auto said = [&] { return overlay.err().find(refused) != std::string::npos; };
    ASSERT_TRUE(TypeIntoSelectionList(controller, "k", said)) << overlay.err();
    EXPECT_TRUE(waitFor(said)) << overlay.err();
    EXPECT_TRUE(windowCaughtUp(display, controller)) << overlay.err();
    host.destroy();
    EXPECT_EQ(overlay.waitExit(kPatience), 0) << overlay.err();
}

// The program's picture seam in-process (no windows): every row of a selection, asked while
// the workers decode, converts to ffmpeg's picture; a second selection after Stop gets its
// own pictures; a media file that cannot be opened gives no pictures and says why.
TEST(WorkerPictures, RowsConvertLikeFfmpegAcrossSelections)
{
    const fs::path clip = Clip();
    OpenedSeam seam;
    ASSERT_NO_FATAL_FAILURE(seam.Open(clip));
    TWorkerPictures& pictures = seam.pictures;
    TFrameRecords& frames = seam.frames;
    TempDir& dir = seam.dir;

    for (const auto& [name, first, rows] : {std::tuple{"Kick", 5, 3}, std::tuple{"Lap", 0, 4}}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(seam.Choose(name));
        ASSERT_EQ(frames.Count(), rows);
        // Last row first: it is asked for while the cache worker is still on the way to it.
        for (int i = rows - 1; i >= 0; --i) {
            QImage bmp;
            ASSERT_TRUE(pictures.WaitPicture(i, bmp)) << "row " << i;
            const auto [worst, mean] = Difference(bmp, FfmpegPicture(clip, first + i));
            EXPECT_LE(worst, 8) << "row " << i << ", mean difference " << mean;
        }
    }
    pictures.Stop();
    EXPECT_EQ(pictures.Picture(99).State, TSelectionPicture::TState::None);

    // Gone media: the source still loads, the pictures say why they cannot come.
    const fs::path media = dir.path() / "gone.mp4";
    fs::copy_file(clip, media);
    TempDir other;
    TOrvaneSource gone(WriteSource(other.path(), media));
    fs::remove(media);
    ASSERT_TRUE(gone.Load()) << gone.LastError();
    TWorkerPictures unopened(GetAppFolder());
    unopened.Open(gone);
    EXPECT_FALSE(unopened.WaitOpened());
    EXPECT_NE(unopened.LastError().find(media.string()), std::string::npos) << unopened.LastError();
    frames.Clear();
    TOrvaneSelection& sel = *gone.GetSelection("Lap");
    ASSERT_TRUE(LoadSelectionFrames(gone, sel, frames));
    unopened.Start(gone, sel, frames);
    EXPECT_EQ(unopened.Picture(0).State, TSelectionPicture::TState::None);
}

// The display converts rows on a thread of its own while the user-interface thread changes
// the selection (stop, rebuild the rows, start): a conversion never reads rows being
// rebuilt, and pictures keep coming for the rows of whichever selection runs.
TEST(WorkerPictures, RowsConvertOnAnotherThreadWhileTheSelectionChanges)
{
    OpenedSeam seam;
    ASSERT_NO_FATAL_FAILURE(seam.Open(Clip()));
    TWorkerPictures& pictures = seam.pictures;

    std::atomic<bool> stop{false};
    std::atomic<int> ready{0}, wrong{0};
    std::thread display([&] {
        while (!stop)
            for (int64_t i = 0; i < 4; ++i) {
                const TSelectionPicture p = pictures.Picture(i);
                if (p.State == TSelectionPicture::TState::Ready)
                    ++(p.Bitmap.size() == QSize(kWidth, kHeight) ? ready : wrong);
            }
    });
    for (int round = 0; round < 6; ++round) {
        ASSERT_NO_FATAL_FAILURE(seam.Choose(round % 2 ? "Kick" : "Lap"));
        QImage bmp;
        EXPECT_TRUE(pictures.WaitPicture(seam.frames.Count() - 1, bmp)) << "round " << round;
    }
    const int before = ready;
    EXPECT_TRUE(waitFor([&] { return ready > before; })) << "the last selection's rows convert";
    stop = true;
    display.join();
    pictures.Stop();
    EXPECT_EQ(wrong, 0);
}

// Memory that runs out while a row is converted for the display leaves that one picture out
// with the reason, and nothing else: the next conversion, with memory again, gives it. The
// address space is cut to what the process holds (and a little) once the rows are decoded and
// one of them converted; converting the other then needs a picture block of its own, while
// the first one is still shown.
// (Not in the sanitizers' builds, which need more address space than a test could leave.)
#ifndef ORVANE_SANITIZED
TEST(WorkerPictures, MemoryThatRunsOutWhileConvertingLeavesOnlyThatPictureOut)
{
    OpenedSeam seam;
    ASSERT_NO_FATAL_FAILURE(seam.Open(makeMedia({"-f", "lavfi", "-i", "testsrc=size=3840x2160:rate=5", "-t", "0.4",
                                                 "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"},
                                                "mp4"),
                                      {"Both:0:1:0", "First:0:0:0"}));
    ASSERT_NO_FATAL_FAILURE(seam.Choose("Both"));
    TWorkerPictures& pictures = seam.pictures;
    QImage shown;  // row 1 on the page
    ASSERT_TRUE(pictures.WaitPicture(1, shown));

    auto vmBytes = [] {
        std::istringstream status(readFile("/proc/self/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0)
                return std::stoll(line.substr(7)) * 1024;
        return 0LL;
    };
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(vmBytes() + (16 << 20));
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const TSelectionPicture starved = pictures.Picture(0);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
    EXPECT_EQ(starved.State, TSelectionPicture::TState::None);
    EXPECT_TRUE(starved.Bitmap.isNull());
    EXPECT_NE(starved.Why.find("out of memory for the picture of row 0 (3840x2160)"), std::string::npos)
        << starved.Why;

    const TSelectionPicture again = pictures.Picture(0);
    ASSERT_EQ(again.State, TSelectionPicture::TState::Ready) << again.Why;
    EXPECT_EQ(again.Bitmap.size(), QSize(3840, 2160));
    EXPECT_EQ(again.Bitmap.format(), QImage::Format_RGB888);
    EXPECT_EQ(shown.size(), QSize(3840, 2160));
}
#endif

// The controller never waits on decoding: a row beyond what the read-ahead holds is asked
// for while the page keeps the picture it has, and comes in once the workers have it.
TEST_F(SelectionPictureTest, ControllerShowsRowsAsTheReadAheadBringsThem)
{
    const fs::path clip = Clip();
    const std::string src = (dir.path() / "clip.src").string();
    writeFile(src, "");
    const CommandResult made =
        run({(binDir() / "orvane-host").string(), "source", src, clip.string(), "Kick:5:7:0", "All:0:9:0"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    TOrvaneSource source(src);
    ASSERT_TRUE(source.Load()) << source.LastError();
    // A limit that holds the read-ahead window (twice the longest GOP) but not the ten rows.
    TPictureWorkerSettings settings;
    settings.CacheLimitBytes = 2 * int64_t{source.MaxGOPSize()} * source.MaxYUVBytes();
    ASSERT_GT(10 * source.MaxYUVBytes(), settings.CacheLimitBytes);

    TdlgController c({src + "|1"}, DefaultOverlaySettings(), std::make_unique<TWorkerPictures>(GetAppFolder(), settings));
    c.show();
    c.tmrKill->stop();
    TdlgOverlayPage* page = c.m_dlgOverlayPage.get();
    ASSERT_TRUE(waitFor([&] { return page->isVisible() && c.PicturesIdle(); }));
    ASSERT_EQ(c.cmdSelections->itemText(1), "All");
    auto shows = [&](int row) {
        return Difference(page->ImageEnView1->Picture(), FfmpegPicture(clip, row)).first <= 8;
    };
    c.cmdSelections->setCurrentIndex(1);
    EXPECT_TRUE(waitFor([&] { return shows(0); }, 20000));

    c.tkSelections->setValue(9);
    EXPECT_EQ(c.lblSelectionsCurrent->text(), "(10)");
    EXPECT_TRUE(c.lblFileName->text().startsWith("Frame: 9, ")) << c.lblFileName->text().toStdString();
    EXPECT_TRUE(shows(0)) << "the page keeps its picture while row 9 is on its way";
    EXPECT_TRUE(waitFor([&] { return shows(9); }, 20000));
    for (int row : {8, 2, 3}) {
        c.tkSelections->setValue(row);
        EXPECT_TRUE(waitFor([&] { return shows(row); }, 20000)) << "row " << row;
    }
}

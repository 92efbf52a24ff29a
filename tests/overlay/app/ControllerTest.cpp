// The controller in-process: the picture-folder mode (natural order against Python's, the
// first picture fitted and centred, the wheel stepping through), effects on what the page
// shows, the arrow buttons' timer, the Shift key toggling click-through, and the selection
// choice from a host-written source.

#include "DlgController.h"
#include "FileManagerStandIn.h"
#include "HostWriter.h"
#include "OverlayTestSupport.h"
#include "SQLiteTable.h"
#include "SelectionPictures.h"
#include "TestSupport.h"
#include "Xvfb.h"

#include <QImage>
#include <QCoreApplication>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <sstream>

#include <sqlite3.h>
#include <sys/stat.h>

using namespace orvane;
using namespace orvane::test;
using namespace orvane::host;

namespace {

class ControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        display = overlayDisplay();
        ASSERT_FALSE(display.empty()) << "no X server with a window manager";
    }
    // A controller shown without a host (its end timer is stopped for the test), its source
    // read.
    std::unique_ptr<TdlgController> Shown(const std::vector<std::string>& args = {},
                                          std::unique_ptr<ISelectionPictures> pictures = nullptr)
    {
        auto c = std::make_unique<TdlgController>(args, DefaultOverlaySettings(), std::move(pictures));
        c->show();
        c->tmrKill->stop();
        EXPECT_TRUE(waitFor([&] { return c->m_dlgOverlayPage->isVisible(); }));
        pumpEvents(100);
        Settle(*c);
        return c;
    }
    // Waits until the pictures and folders asked for have been made and are on the page.
    static void Settle(TdlgController& c) { ASSERT_TRUE(waitFor([&] { return c.PicturesIdle(); })); }
    static void SavePicture(const std::filesystem::path& p, QSize size, QRgb colour)
    {
        std::filesystem::create_directories(p.parent_path());
        QImage img(size, QImage::Format_RGB888);
        img.fill(colour);
        ASSERT_TRUE(img.save(QString::fromStdString(p.string()), "PNG"));
    }
    std::string display;
};

// Natural order of full paths as an independent oracle sees it: digit runs by value, letters
// without regard to case.
std::vector<std::string> PythonNaturalOrder(const std::vector<std::string>& paths)
{
    const std::filesystem::path script = std::filesystem::temp_directory_path() / "orvane_natural_sort.py";
    writeFile(script,
              "import re, sys\n"
              "paths = sys.argv[1:]\n"
              "key = lambda s: [int(t) if t.isdigit() else t.lower() for t in re.split(r'(\\d+)', s)]\n"
              "print('\\n'.join(sorted(paths, key=key)))\n");
    std::vector<std::string> argv{"python3", script.string()};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const CommandResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Stands in for the decoding workers: a picture of its own for every row, and a log of the
// calls the controller makes.
class FakePictures : public ISelectionPictures {
public:
    explicit FakePictures(std::vector<std::string>& Log) : m_Log(Log) {}
    void Stop() override { m_Log.push_back("stop"); }
    void Start(TOrvaneSource&, TOrvaneSelection& Selection, TFrameRecords& Frames) override
    {
        m_Log.push_back("start " + Selection.Name() + " " + std::to_string(Frames.Count()));
    }
    TSelectionPicture Picture(int64_t Index) override
    {
        m_Log.push_back("picture " + std::to_string(Index));
        TSelectionPicture p;
        p.State = TSelectionPicture::TState::Ready;
        p.Bitmap = QImage(32, 16, QImage::Format_RGB888);
        p.Bitmap.fill(qRgb(static_cast<int>(10 * Index), 100, 200));
        return p;
    }

private:
    std::vector<std::string>& m_Log;
};

// A packet table of video packets of stream 0 with the given display picture numbers and
// picture types.
void WritePacketTable(const std::string& db, const std::vector<std::pair<int, std::string>>& rows)
{
    std::string sql = "CREATE TABLE [stream] (";
    for (const TSQLiteField& f : SQLiteTableFields) {
        if (f.name != "pkt_id")
            sql += ", ";
        sql += std::string(f.name) + (f.kind == skText ? " TEXT" : f.kind == skDouble ? " REAL" : " INTEGER");
    }
    sql += ");BEGIN;";
    for (const auto& [dpn, type] : rows)
        sql += "INSERT INTO [stream] (pkt_id, media_type, stream_index, display_picture_number, pkt_pos, pkt_size, "
               "pkt_pts, actual_pkt_pts_seek, pict_type) VALUES (" +
               std::to_string(dpn + 1) + ",'video',0," + std::to_string(dpn) + "," + std::to_string(1000 * dpn) +
               ",100," + std::to_string(40 * dpn) + "," + std::to_string(40 * dpn) + ",'" + type + "');";
    sql += "COMMIT;";
    const CommandResult r = run({"sqlite3", db, sql});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A host-written source of two selections over a packet table: "Goal A" from picture 1 to
// 2, "Goal B" from picture 3 to 5, both ends included.
std::string TwoSelectionSource(const TempDir& dir)
{
    const std::string src = (dir.path() / "clip.src").string();
    writeFile(src, "");
    writeFile(src + ":File_h", HeaderBytes(HostHeader{}));
    const std::string selA = "Goal A|16777215|255|0||Selection_1|0|1|40|1|2|80|2";
    const std::string selB = "Goal B|16777215|255|0||Selection_2|0|4|120|3|6|200|5";
    writeFile(src + ":File_s", SelectionBytes({selA, selB}));
    WritePacketTable(src + ":File_bin", {{1, "I"}, {2, "P"}, {3, "I"}, {4, "B"}, {5, "P"}, {6, "P"}});
    return src;
}

// How many descriptors of this process have `path` open.
int OpenedHere(const std::string& path)
{
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        if (std::filesystem::read_symlink(fd.path(), ec) == std::filesystem::canonical(path, ec))
            ++n;
    return n;
}

}  // namespace

TEST_F(ControllerTest, FolderModeListsPicturesInNaturalOrderAndShowsTheFirstFitted)
{
    TempDir dir;
    const auto root = dir.path() / "pics";
    SavePicture(root / "img2.png", {40, 30}, qRgb(0, 0, 200));
    SavePicture(root / "img10.png", {40, 30}, qRgb(0, 200, 0));
    SavePicture(root / "img1.png", {64, 48}, qRgb(200, 0, 0));
    SavePicture(root / "Img3.png", {40, 30}, qRgb(9, 9, 9));
    SavePicture(root / "sub" / "frame9.png", {40, 30}, qRgb(1, 1, 1));
    SavePicture(root / "sub" / "frame10.png", {40, 30}, qRgb(2, 2, 2));
    SavePicture(root / "other" / "x.jpg.txt", {20, 20}, qRgb(3, 3, 3));  // a picture by content
    writeFile(root / "notes.txt", "not a picture");
    writeFile(root / "sub" / "fake.png", "not a picture either");

    auto c = Shown();
    c->LoadPicturesFolder(root.string());
    Settle(*c);
    std::vector<std::string> expected;
    for (const char* rel : {"img2.png", "img10.png", "img1.png", "Img3.png", "sub/frame9.png", "sub/frame10.png",
                            "other/x.jpg.txt"})
        expected.push_back((root / rel).string());
    EXPECT_EQ(c->m_Images, PythonNaturalOrder(expected));
    EXPECT_EQ(c->m_Images.front(), (root / "img1.png").string());
    EXPECT_EQ(c->gbPictures->title(), "Pictures (7)");
    EXPECT_EQ(c->tkPictures->maximum(), 6);
    EXPECT_EQ(c->edtPicturesFolder->text().toStdString(), root.string());

    // The first picture is on the page, fitted (picture + 2-pixel frame) and centred.
    EXPECT_EQ(c->lblFileName->text(), "img1.png");
    EXPECT_EQ(c->lblDimension->text(), "64x48");
    EXPECT_EQ(c->lblPicturesCurrent->text(), "(1)");
    EXPECT_TRUE(c->m_PictureLoaded);
    EXPECT_EQ(c->m_dlgOverlayPage->geometry(), QRect((1280 - 68) / 2, (1024 - 52) / 2, 68, 52));
    EXPECT_EQ(c->m_dlgOverlayPage->ImageEnView1->Picture().pixel(10, 10), qRgb(200, 0, 0));

    keepScreenshot(display, "overlay-folder-mode");

    // The wheel steps through the list and stops at both ends.
    c->PageScrolled(false);
    EXPECT_EQ(c->tkPictures->value(), 0);
    c->PageScrolled(true);
    EXPECT_EQ(c->tkPictures->value(), 1);
    Settle(*c);
    EXPECT_EQ(c->lblFileName->text(), "img2.png");
    EXPECT_EQ(c->lblPicturesCurrent->text(), "(2)");
    c->tkPictures->setValue(6);
    c->PageScrolled(true);
    EXPECT_EQ(c->tkPictures->value(), 6);

    // A folder with files but no pictures empties the list and keeps the captions; an empty
    // folder changes nothing.
    const auto texts = dir.path() / "texts";
    std::filesystem::create_directories(texts);
    writeFile(texts / "a.txt", "a");
    std::filesystem::create_directories(dir.path() / "empty");
    c->LoadPicturesFolder((dir.path() / "empty").string());
    Settle(*c);
    EXPECT_EQ(c->m_Images.size(), 7u);
    c->LoadPicturesFolder(texts.string());
    Settle(*c);
    EXPECT_TRUE(c->m_Images.empty());
    EXPECT_EQ(c->gbPictures->title(), "Pictures (7)");
}

// Only regular files are opened, and none on the user-interface thread: a pipe named like a
// picture would hold its reader in open() for ever. A picture whose name is not UTF-8 is a
// picture all the same.
TEST_F(ControllerTest, FolderModeOpensOnlyRegularFilesWhateverTheirNames)
{
    TempDir dir;
    const auto root = dir.path() / "pics";
    SavePicture(root / "a.png", {40, 30}, qRgb(200, 0, 0));
    ASSERT_EQ(::mkfifo((root / "b.png").c_str(), 0600), 0);
    const std::string latin1 = (root / "c\xe9.png").string();  // "c\u00e9.png" in Latin-1
    SavePicture(root / "tmp.png", {20, 10}, qRgb(0, 0, 200));
    std::filesystem::rename(root / "tmp.png", latin1);

    auto c = Shown();
    c->LoadPicturesFolder(root.string());
    Settle(*c);
    EXPECT_EQ(c->m_Images, (std::vector<std::string>{(root / "a.png").string(), latin1}));
    EXPECT_EQ(c->gbPictures->title(), "Pictures (2)");
    c->PageScrolled(true);
    Settle(*c);
    EXPECT_EQ(c->lblDimension->text(), "20x10");
    EXPECT_EQ(c->m_dlgOverlayPage->ImageEnView1->Picture().pixel(5, 5), qRgb(0, 0, 200));
}

// A file manager that takes its time to answer (here: until the test lets it) never holds up
// the controller: a real click on the file name goes back to the event loop at once, and the
// folder is opened instead only once the file manager has answered that it cannot show it.
TEST_F(ControllerTest, FileNameClickNeverWaitsForTheFileManager)
{
    TempDir dir;
    const auto pics = dir.path() / "pics";
    SavePicture(pics / "a.png", {40, 30}, qRgb(9, 90, 9));
    PrivateBus bus(dir.path());
    ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
    FileManagerStandIn standIn;
    standIn.Hold = true;
    standIn.Fail = true;
    const QString service = QString::fromStdString("standin:" + bus.Address());
    {
        QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), service);
        ASSERT_TRUE(connection.isConnected());
        ASSERT_TRUE(connection.registerVirtualObject("/org/freedesktop/FileManager1", &standIn));
        ASSERT_TRUE(connection.registerService("org.freedesktop.FileManager1"));
    }
    const auto opened = dir.path() / "opened.txt";
    const auto opener = dir.path() / "opener.sh";
    writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    TOverlaySettings settings;
    settings.FileManagerBus = bus.Address();
    settings.FileManagerProgram = opener.string();

    auto c = std::make_unique<TdlgController>(std::vector<std::string>{}, settings);
    c->show();
    c->tmrKill->stop();
    ASSERT_TRUE(waitFor([&] { return c->m_dlgOverlayPage->isVisible(); }));
    c->m_dlgOverlayPage->move(0, 0);  // clear of the controller
    c->LoadPicturesFolder(pics.string());
    Settle(*c);
    ASSERT_EQ(c->lblFileName->text(), "a.png");
    ASSERT_TRUE(windowCaughtUp(display, static_cast<TXWindowId>(c->winId())));

    const QPoint at = c->lblFileName->mapToGlobal(QPoint(5, c->lblFileName->height() / 2));
    run({"xdotool", "mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    // The controller's loop (run by this very wait) takes the click and makes the call, which
    // the stand-in, served by the same loop, receives while it is still unanswered.
    ASSERT_TRUE(waitFor([&] { return standIn.Calls == 1; }));
    EXPECT_EQ(standIn.Items.size(), 1);
    EXPECT_FALSE(std::filesystem::exists(opened)) << "the folder was opened before the file manager answered";
    standIn.AnswerHeld();
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(opened) && readFile(opened) == pics.string() + "\n"; }));
    QDBusConnection::disconnectFromBus(service);
}

TEST_F(ControllerTest, EffectsChangeWhatThePageShows)
{
    TempDir dir;
    QImage img(8, 4, QImage::Format_RGB888);
    img.fill(qRgb(90, 90, 90));
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < 8; ++x)
            img.setPixel(x, y, qRgb(110, 110, 110));
    ASSERT_TRUE(img.save(QString::fromStdString((dir.path() / "p.png").string())));
    auto c = Shown();
    c->LoadPicturesFolder(dir.path().string());
    Settle(*c);
    const QImage& shown = c->m_dlgOverlayPage->ImageEnView1->Picture();
    EXPECT_EQ(shown.pixel(0, 0), qRgb(90, 90, 90));

    c->m_dlgOverlayPage->ImageEnView1->SetZoom(0);
    c->m_dlgOverlayPage->setGeometry(100, 100, 404, 204);
    keepScreenshot(display, "overlay-effects-none");
    c->chkBW->click();
    Settle(*c);
    keepScreenshot(display, "overlay-effects-bw");
    EXPECT_EQ(c->m_dlgOverlayPage->ImageEnView1->Picture().pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(c->m_dlgOverlayPage->ImageEnView1->Picture().pixel(7, 0), qRgb(255, 255, 255));

    // Edges in white are drawn one step off white, so cut-out keeps them.
    c->SetChosenColor(Qt::white);
    c->chkEdges->click();
    Settle(*c);
    const QImage edges = c->m_dlgOverlayPage->ImageEnView1->Picture();
    EXPECT_EQ(edges.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(edges.pixel(3, 1), qRgb(0xFE, 0xFF, 0xFF));
    keepScreenshot(display, "overlay-effects-edges-white");
    c->chkCutOut->click();
    pumpEvents(100);
    keepScreenshot(display, "overlay-effects-edges-cutout");
    c->m_dlgOverlayPage->ImageEnView1->SetZoom(100);
    c->m_dlgOverlayPage->resize(50, 50);
    // Notices of the earlier size still on their way would size the page back for a while.
    EXPECT_TRUE(settlesAt(display, *c->m_dlgOverlayPage, {100, 100, 50, 50}));
    EXPECT_TRUE(c->m_dlgOverlayPage->SeeThrough());
    const QRegion visible = c->m_dlgOverlayPage->VisibleRegion();
    // The 8 x 4 picture lies centred at 100 % in the 46 x 46 view of the smallest page: at
    // 2 + 19, 2 + 21. White around and in it is a hole; its off-white edge is not.
    EXPECT_EQ(c->m_dlgOverlayPage->size(), QSize(50, 50));
    EXPECT_FALSE(visible.contains(QPoint(2, 2)));
    EXPECT_FALSE(visible.contains(QPoint(21 + 0, 23 + 0)));
    EXPECT_TRUE(visible.contains(QPoint(21 + 3, 23 + 1)));
}

TEST_F(ControllerTest, ArrowButtonsStepThePageEvery50ms)
{
    auto c = Shown();
    auto* page = c->m_dlgOverlayPage.get();
    page->setGeometry(400, 300, 500, 400);
    ASSERT_TRUE(settlesAt(display, *page, {400, 300, 500, 400}));

    // Held down, a button runs the 50 ms timer and the page moves on its ticks; let go, the
    // timer stops at its next tick.
    Q_EMIT c->btnMoveLeft->pressed();
    EXPECT_TRUE(c->tmrPositions->isActive());
    EXPECT_EQ(c->tmrPositions->interval(), 50);
    EXPECT_TRUE(waitFor([&] { return page->geometry().left() < 400; }));
    Q_EMIT c->btnMoveLeft->released();
    EXPECT_TRUE(waitFor([&] { return !c->tmrPositions->isActive(); })) << "stops at the first tick with nothing held";

    // One pixel a tick. The ticks are given here one after the other, without the window
    // system's notices of earlier steps in between.
    page->setGeometry(400, 300, 500, 400);
    ASSERT_TRUE(settlesAt(display, *page, {400, 300, 500, 400}));
    Q_EMIT c->btnMoveLeft->pressed();
    c->tmrPositions->stop();
    for (int i = 0; i < 18; ++i)
        c->tmrPositionsTimer();
    EXPECT_EQ(page->geometry(), QRect(382, 300, 500, 400));
    Q_EMIT c->btnMoveLeft->released();
    c->tmrPositionsTimer();
    EXPECT_EQ(page->geometry(), QRect(382, 300, 500, 400)) << "no step with nothing held";
    EXPECT_TRUE(settlesAt(display, *page, {382, 300, 500, 400}));

    // Size while "Resizable" is off: nothing changes and the timer stops at its first tick.
    c->chkResizable->setChecked(false);
    const QRect before = page->geometry();
    Q_EMIT c->btnSizeRight->pressed();
    EXPECT_TRUE(waitFor([&] { return !c->tmrPositions->isActive(); }));
    EXPECT_EQ(page->geometry(), before);
    Q_EMIT c->btnSizeRight->released();

    // The tracking timer shows the page's place and size.
    const QString position = QString("%1,%2").arg(before.left()).arg(before.top());
    const QString dimension = QString("%1x%2").arg(before.width()).arg(before.height());
    EXPECT_TRUE(waitFor([&] { return c->edtPosition->text() == position && c->edtDimension->text() == dimension; }))
        << c->edtPosition->text().toStdString() << " " << c->edtDimension->text().toStdString();
}

TEST_F(ControllerTest, ShiftOnThePageTogglesClickThroughAndOpacityFollowsTheTrackBar)
{
    auto c = Shown();
    auto* page = c->m_dlgOverlayPage.get();
    const auto pageId = static_cast<TXWindowId>(page->winId());
    EXPECT_FALSE(c->chkClickThru->isChecked());
    // Typed keys go where the focus is: the page, activated as a pager would.
    ASSERT_TRUE(TX11Window(display).Activate(pageId));
    ASSERT_TRUE(waitFor([&] { return inputFocus(display) == pageId && page->isActiveWindow(); }));

    // Shift pressed and released on the keyboard (XTest), each time after the page has handled
    // the one before: click-through on, off, and on again.
    for (const bool on : {true, false, true}) {
        const CommandResult r = run({"xdotool", "key", "shift"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(windowCaughtUp(display, pageId));
        EXPECT_EQ(c->chkClickThru->isChecked(), on);
        EXPECT_EQ(page->ClickThrough(), on);
        // On the server: no input shape left while click-through is on, the whole page after.
        const auto input = shapeRectangles(display, pageId, true);
        if (on)
            EXPECT_TRUE(input.empty()) << input.size() << " input rectangles";
        else
            EXPECT_EQ(input, std::vector<QRect>{QRect(QPoint(0, 0), page->size())});
    }

    c->tkOpacity->setValue(77);
    EXPECT_EQ(c->lblOpacity->text(), "(77)");
    EXPECT_EQ(page->AlphaBlendValue(), 77);
    c->tkOpacity->setValue(0);
    EXPECT_EQ(page->AlphaBlendValue(), 10) << "the track bar starts at 10";
}

TEST_F(ControllerTest, SelectionsOfAHostWrittenSource)
{
    TempDir dir;
    const std::string src = (dir.path() / "clip.src").string();
    writeFile(src, "");
    writeFile(src + ":File_h", HeaderBytes(HostHeader{}));
    const std::string selA = "Goal A|16777215|255|0|10:1:0,11:1:0|Selection_1|0|10|400000|100|12|480000|250";
    const std::string selB = "Goal B|16777215|255|0|20:1:0,21:1:0|Selection_2|0|20|800000|200|22|880000|350";

    {
        writeFile(src + ":File_s", SelectionBytes({selA}));
        auto one = Shown({src + "|", "1"});
        EXPECT_FALSE(one->rbSelection->isEnabled()) << "one selection is not enough";
        EXPECT_TRUE(one->rbPicture->isChecked());
        EXPECT_TRUE(one->gbPictures->isVisible());
    }
    writeFile(src + ":File_s", SelectionBytes({selA, selB}));
    auto c = Shown({src + "|1"});
    EXPECT_EQ(c->m_SourceFile, src);
    ASSERT_TRUE(c->rbSelection->isEnabled());
    EXPECT_TRUE(c->rbSelection->isChecked()) << "selection mode at start";
    EXPECT_TRUE(c->gbSelections->isVisible());
    EXPECT_FALSE(c->gbPictures->isVisible());
    ASSERT_EQ(c->cmdSelections->count(), 2);
    EXPECT_EQ(c->cmdSelections->itemText(0), "Goal A");
    EXPECT_EQ(c->cmdSelections->itemText(1), "Goal B");

    // No packet database: the choice is taken, with no rows to show.
    c->cmdSelections->setCurrentIndex(1);
    Settle(*c);
    EXPECT_EQ(c->m_CurrentSelectionIndex, 1);
    ASSERT_NE(c->m_oSelection, nullptr);
    EXPECT_EQ(c->m_oSelection->Name(), "Goal B");
    EXPECT_EQ(c->gbSelections->title(), "Selection (0)");
    // The wheel has nothing to step.
    c->PageScrolled(true);
    EXPECT_EQ(c->tkSelections->value(), 0);
}

TEST_F(ControllerTest, ChosenSelectionShowsItsRowsThroughTheDecodingSeam)
{
    TempDir dir;
    std::vector<std::string> log;
    auto c = Shown({TwoSelectionSource(dir) + "|1"}, std::make_unique<FakePictures>(log));
    ASSERT_TRUE(c->rbSelection->isChecked());

    c->cmdSelections->setCurrentIndex(1);
    Settle(*c);
    EXPECT_EQ(c->m_Frames.Count(), 3);
    EXPECT_EQ(c->gbSelections->title(), "Selection (3)");
    EXPECT_EQ(c->tkSelections->maximum(), 2) << "every row, the end picture too, can be shown";
    EXPECT_EQ(c->lblFileName->text(), "Frame: 3, I");
    EXPECT_EQ(c->lblDimension->text(), "32x16");
    EXPECT_EQ(c->lblSelectionsCurrent->text(), "(1)");
    EXPECT_EQ(c->m_dlgOverlayPage->ImageEnView1->Picture().pixel(0, 0), qRgb(0, 100, 200));
    // The running decoding stops before the rows are rebuilt, then starts on the new rows.
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "start Goal B 3", "picture 0"}));

    c->PageScrolled(true);
    c->PageScrolled(true);
    c->PageScrolled(true);  // at the last row: stays
    Settle(*c);
    EXPECT_EQ(c->tkSelections->value(), 2);
    EXPECT_EQ(c->lblFileName->text(), "Frame: 5, P");
    EXPECT_EQ(c->m_dlgOverlayPage->ImageEnView1->Picture().pixel(0, 0), qRgb(20, 100, 200));

    // Choosing the same item again does nothing.
    log.clear();
    c->cmdSelectionsChange(1);
    EXPECT_TRUE(log.empty());
    // Closing stops the decoding before anything it uses goes.
    c->close();
    EXPECT_EQ(log, (std::vector<std::string>{"stop"}));
}

// The packet query runs off the user-interface thread. A selection chosen while the query of
// an earlier choice still runs (here: waits for a writer's lock on the database) is taken at
// once and gets its own rows; the earlier query's rows are neither shown nor decoded.
TEST_F(ControllerTest, ASelectionChosenWhileAnEarlierQueryRunsGetsOnlyItsOwnRows)
{
    TempDir dir;
    const std::string src = TwoSelectionSource(dir);
    const std::string db = src + ":File_bin";
    std::vector<std::string> log;
    auto c = Shown({src + "|1"}, std::make_unique<FakePictures>(log));

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeWriter(writer, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    c->cmdSelections->setCurrentIndex(0);
    // The reader has the database open (beside the writer) and waits for the lock.
    ASSERT_TRUE(waitFor([&] { return OpenedHere(db) > 1; }));
    c->cmdSelections->setCurrentIndex(1);
    EXPECT_EQ(c->m_oSelection->Name(), "Goal B");
    ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);

    Settle(*c);
    EXPECT_EQ(c->m_Frames.Count(), 3);
    EXPECT_EQ(c->gbSelections->title(), "Selection (3)");
    EXPECT_EQ(c->lblFileName->text(), "Frame: 3, I");
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "stop", "start Goal B 3", "picture 0"}));
}

TEST_F(ControllerTest, WheelOnThePageStepsUnlessCtrlAloneZooms)
{
    TempDir dir;
    for (const char* name : {"p1.png", "p2.png", "p3.png"})
        SavePicture(dir.path() / name, {40, 30}, qRgb(50 * (name[1] - '0'), 0, 0));
    auto c = Shown();
    c->LoadPicturesFolder(dir.path().string());
    Settle(*c);
    auto* page = c->m_dlgOverlayPage.get();
    auto wheel = [&](int dy, Qt::KeyboardModifiers mods) {
        const QPointF at(page->width() / 2.0, page->height() / 2.0);
        QWheelEvent e(at, page->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, mods, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(page, &e);
    };
    wheel(120, Qt::NoModifier);
    EXPECT_EQ(c->tkPictures->value(), 1);
    Settle(*c);
    EXPECT_EQ(c->lblFileName->text(), "p2.png");
    wheel(-120, Qt::NoModifier);
    EXPECT_EQ(c->tkPictures->value(), 0);

    // Ctrl alone zooms the view; Ctrl with Shift steps.
    const double zoom = page->ImageEnView1->Zoom();
    wheel(120, Qt::ControlModifier);
    EXPECT_EQ(c->tkPictures->value(), 0);
    EXPECT_GT(page->ImageEnView1->Zoom(), zoom);
    wheel(120, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(c->tkPictures->value(), 1);
}

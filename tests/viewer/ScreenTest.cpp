// The real Orvane_Manual on its own X server: single instance, the command-line page, the
// page command (show, raise, close) and the keys, checked on what the server shows.

#include "FormMain.h"
#include "Pdf.h"
#include "TestSupport.h"
#include "ViewerCommand.h"
#include "ViewerTestSupport.h"
#include "X11Window.h"
#include "Xvfb.h"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using namespace orvane;
using namespace orvane::test;

namespace {

constexpr int kToolbar = 31;
constexpr int kClientW = 876, kClientH = 678;

// Waits (bounded) until `done` holds; the bound only keeps a broken run from hanging.
bool waitFor(const std::function<bool()>& done, int seconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// What the server shows of a window.
QImage grab(const std::string& display, xcb_window_t w)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    QImage img;
    auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (geo) {
        auto* r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, geo->width, geo->height, ~0u), nullptr);
        if (r && r->depth == 24) {
            const QImage view(xcb_get_image_data(r), geo->width, geo->height, geo->width * 4, QImage::Format_RGB32);
            img = view.copy();
        }
        std::free(r);
        std::free(geo);
    }
    xcb_disconnect(c);
    return img;
}

class Viewer {
public:
    Viewer(const XvfbServer& x, const QStringList& args) : m_display(x.display())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(m_display));
        m_proc.setProcessEnvironment(env);
        m_proc.setProcessChannelMode(QProcess::ForwardedChannels);
        m_proc.start(QString::fromStdString((binDir() / "Orvane_Manual").string()), args);
        m_proc.waitForStarted();
    }
    ~Viewer()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished();
        }
    }
    bool waitForWindow()
    {
        TX11Window x11(m_display);
        return waitFor([&] { return (m_window = x11.FindByTitle(kViewerWindowTitle)) != 0; });
    }
    xcb_window_t window() const { return m_window; }
    bool waitForExit(int& exitCode)
    {
        const bool ended = m_proc.state() == QProcess::NotRunning || m_proc.waitForFinished(60000);
        exitCode = m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
        return ended;
    }
    bool running()
    {
        m_proc.waitForFinished(0);  // lets QProcess notice an ended child
        return m_proc.state() == QProcess::Running;
    }

private:
    std::string m_display;
    QProcess m_proc;
    xcb_window_t m_window = 0;
};

// Where a window's top-left corner lies on the screen.
QPoint rootPos(const std::string& display, xcb_window_t w)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    QPoint p;
    if (auto* r = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr)) {
        p = QPoint(r->dst_x, r->dst_y);
        std::free(r);
    }
    xcb_disconnect(c);
    return p;
}

// Runs xdotool on the test's server.
void xdo(const XvfbServer& x, const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(x.display()));
    p.setProcessEnvironment(env);
    p.start("xdotool", args);
    p.waitForFinished(60000);
}

// Keeps a picture of what a test saw when ORVANE_SCREENSHOT_DIR names a folder.
void keepScreenshot(const QImage& img, const char* name)
{
    const QByteArray dir = qgetenv("ORVANE_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        img.save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// Bounding box of the pixels of `img` inside `area` that `match` accepts (empty: none).
QRect pixelsWhere(const QImage& img, const QRect& area, const std::function<bool(QRgb)>& match)
{
    QRect box;
    for (int y = std::max(0, area.top()); y <= std::min(img.height() - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(img.width() - 1, area.right()); ++x)
            if (match(img.pixel(x, y)))
                box = box.united(QRect(x, y, 1, 1));
    return box;
}

int send(const XvfbServer& x, int command)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(x.display()));
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString((binDir() / "orvane-manual-send").string()), {QString::number(command)});
    p.waitForFinished(60000);
    return p.exitCode();
}

class ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ensureApplication();
        const auto pdf = manualFile();
        pageCount = static_cast<int>(pdftotextPages(pdf).size());
        std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
        pageWidth = kClientW - fusion->pixelMetric(QStyle::PM_ScrollBarExtent);
        for (int p = 1; p <= pageCount; ++p)
            pages[p] = pdftoppmPage(pdf, p, pageWidth);
    }

    // The page whose pdftoppm picture is closest to what the window shows, 0 when the window
    // shows no page in Fit Width (yet).
    static int shownPage(const QImage& shot)
    {
        if (shot.width() < kClientW || shot.height() < kClientH)
            return 0;
        // Fit Width: the white page runs from the left edge to the vertical scroll bar.
        int white = 0;
        while (white < shot.width() && shot.pixel(white, kToolbar + 4) == qRgb(255, 255, 255))
            ++white;
        if (white != pageWidth)
            return 0;
        const QImage area = shot.copy(0, kToolbar, pageWidth, kClientH - kToolbar).convertToFormat(QImage::Format_Grayscale8);
        int best = 0;
        double bestDiff = 1e300;
        for (const auto& [p, img] : pages) {
            double diff = 0;
            for (int y = 0; y < area.height() && y < img.height(); y += 2) {
                const uchar* a = area.constScanLine(y);
                const uchar* b = img.constScanLine(y);
                for (int x = 0; x < area.width(); x += 2)
                    diff += std::abs(int(a[x]) - int(b[x]));
            }
            if (diff < bestDiff) {
                bestDiff = diff;
                best = p;
            }
        }
        return best;
    }

    static bool waitForPage(const XvfbServer& x, const Viewer& v, int page)
    {
        return waitFor([&] { return shownPage(grab(x.display(), v.window())) == page; });
    }

    static inline int pageCount = 0;
    static inline int pageWidth = 0;
    static inline std::map<int, QImage> pages;
};

}  // namespace

TEST_F(ScreenTest, CommandLinePageAndSingleInstance)
{
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    ASSERT_GE(pageCount, 5);
    Viewer v(x, {"5"});
    ASSERT_TRUE(v.waitForWindow());
    EXPECT_TRUE(waitForPage(x, v, 5));

    // A second start ends at once and leaves the first window alone.
    {
        Viewer second(x, {"2"});
        int code = -1;
        ASSERT_TRUE(second.waitForExit(code));
        EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(TX11Window(x.display()).FindAllByTitle(kViewerWindowTitle).size(), 1u);
    EXPECT_EQ(shownPage(grab(x.display(), v.window())), 5);

    // A negative command closes the viewer. (The server lets go of the windows of a program
    // that ended once it has seen the connection close: a moment after the end, not at it.)
    EXPECT_EQ(send(x, -1), 0);
    int code = -1;
    EXPECT_TRUE(v.waitForExit(code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(waitFor([&] { return TX11Window(x.display()).FindByTitle(kViewerWindowTitle) == 0; }));
    EXPECT_EQ(send(x, 3), 1);  // nobody to send to
}

TEST_F(ScreenTest, StartsAtTheSameMomentLeaveOneViewer)
{
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 4; ++i)
        viewers.push_back(std::make_unique<Viewer>(x, QStringList{}));
    TX11Window x11(x.display());
    ASSERT_TRUE(waitFor([&] { return x11.FindByTitle(kViewerWindowTitle) != 0; }));
    // All but one end by themselves.
    ASSERT_TRUE(waitFor([&] {
        int running = 0;
        for (auto& v : viewers)
            running += v->running();
        return running == 1;
    }));
    EXPECT_EQ(x11.FindAllByTitle(kViewerWindowTitle).size(), 1u);
    EXPECT_EQ(send(x, -1), 0);
    for (auto& v : viewers) {
        int code = -1;
        EXPECT_TRUE(v->waitForExit(code));
        EXPECT_EQ(code, 0);
    }
}

TEST_F(ScreenTest, PageCommandsShowRaiseAndKeysTurn)
{
    XvfbServer x(true);
    ASSERT_TRUE(x.ok());
    Viewer v(x, {});
    ASSERT_TRUE(v.waitForWindow());
    ASSERT_TRUE(waitForPage(x, v, 1));

    EXPECT_EQ(send(x, 7), 0);
    EXPECT_TRUE(waitForPage(x, v, 7));
    EXPECT_EQ(send(x, pageCount + 1), 0);  // beyond the last page: stays
    EXPECT_EQ(send(x, 6), 0);
    EXPECT_TRUE(waitForPage(x, v, 6));

    // Another window comes on top; the command 0 brings the viewer back to the front.
    TX11Window x11(x.display());
    xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t other = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, other, screen->root, 0, 0, 1000, 800, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, other);
    xcb_flush(c);
    const auto top = [&] {
        const auto order = x11.StackingOrder();
        return order.empty() ? 0u : order.back();
    };
    ASSERT_TRUE(waitFor([&] { return top() == other; }));
    EXPECT_EQ(send(x, 0), 0);
    EXPECT_TRUE(waitFor([&] { return top() == v.window(); }));
    EXPECT_TRUE(waitForPage(x, v, 6));  // 0 turns no page
    // Raised and activated: the focus may come a moment after the raise.
    EXPECT_TRUE(waitFor([&] { return inputFocus(x.display()) == v.window(); }));

    // Keys reach the active viewer: Page Down, then End.
    ASSERT_EQ(run({"xdotool", "--version"}).exitCode, 0);
    const auto key = [&](const char* name) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(x.display()));
        p.setProcessEnvironment(env);
        p.start("xdotool", {"key", name});
        p.waitForFinished(60000);
    };
    key("Next");
    EXPECT_TRUE(waitForPage(x, v, 7));
    key("End");
    EXPECT_TRUE(waitForPage(x, v, pageCount));
    key("Home");
    EXPECT_TRUE(waitForPage(x, v, 1));
    xcb_disconnect(c);

    EXPECT_EQ(send(x, -5), 0);
    int code = -1;
    EXPECT_TRUE(v.waitForExit(code));
    EXPECT_EQ(code, 0);
}

TEST_F(ScreenTest, SearchSelectionAndNotFoundAsShown)
{
    XvfbServer x(true);
    ASSERT_TRUE(x.ok());
    Viewer v(x, {});
    ASSERT_TRUE(v.waitForWindow());
    ASSERT_TRUE(waitForPage(x, v, 1));
    // Typed keys go where the focus is.
    xdo(x, {"windowactivate", "--sync", QString::number(v.window())});
    ASSERT_TRUE(waitFor([&] { return inputFocus(x.display()) == v.window(); }));
    const QPoint origin = rootPos(x.display(), v.window());
    TPdf pdf;
    pdf.LoadDocument(TFormMain::EmbeddedManual());
    // Fit Width: page points to window pixels.
    const double scale = pageWidth / pdf.PageSize(1).width();
    const auto toWindow = [&](const QRectF& r) {
        return QRectF(r.x() * scale, kToolbar + r.y() * scale, r.width() * scale, r.height() * scale).toAlignedRect();
    };
    const auto click = [&](QPoint windowPos) {
        const QPoint at = origin + windowPos;
        xdo(x, {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    };

    // Search: typed into the edit (right of the toolbar), Enter. The first hit of the manual
    // is shown and marked in green where its characters are.
    const auto pages = pdftotextPages(manualFile());
    int expectedPage = 0;
    for (size_t p = 0; p < pages.size() && !expectedPage; ++p)
        if (countWord(pages[p], "viewer") > 0)
            expectedPage = static_cast<int>(p + 1);
    ASSERT_GT(expectedPage, 0);
    pdf.SetPageNumber(expectedPage);
    const int hit = pdf.FindFirst("viewer");
    ASSERT_GE(hit, 0);
    const QRect hitRect = toWindow(pdf.TextBounds(expectedPage, hit, 6).first().boundingRect());
    ASSERT_LT(hitRect.bottom(), kClientH) << "the first hit must be in sight without scrolling";
    const QPoint edit(kClientW - 2 - 27 - 2 - 110, kToolbar / 2);
    click(edit);
    xdo(x, {"type", "--delay", "20", "viewer"});
    xdo(x, {"key", "Return"});
    const auto isSearchMark = [](QRgb c) { return qRed(c) < 40 && qGreen(c) > 200 && qBlue(c) < 40; };
    QImage shot;
    ASSERT_TRUE(waitFor([&] {
        shot = grab(x.display(), v.window());
        return !pixelsWhere(shot, QRect(0, kToolbar, pageWidth, kClientH - kToolbar), isSearchMark).isEmpty();
    }));
    keepScreenshot(shot, "search");
    EXPECT_EQ(shownPage(shot), expectedPage);
    const QRect mark = pixelsWhere(shot, QRect(0, kToolbar, pageWidth, kClientH - kToolbar), isSearchMark);
    EXPECT_TRUE(hitRect.adjusted(-3, -3, 3, 3).contains(mark)) << "mark " << mark.x() << "," << mark.y() << " "
                                                               << mark.width() << "x" << mark.height();
    EXPECT_GT(mark.width(), hitRect.width() / 2);

    // Selection: a drag over two words marks them in the selection colour, and only them.
    const QString text = pdf.PageText(expectedPage);
    const auto words = QRegularExpression("\\b([A-Za-z]{4,} [A-Za-z]{4,})\\b").match(text, hit + 10);
    ASSERT_TRUE(words.hasMatch());
    const int a = static_cast<int>(words.capturedStart(1)), b = static_cast<int>(words.capturedEnd(1)) - 1;
    const QRect from = toWindow(pdf.TextBounds(expectedPage, a, 1).first().boundingRect());
    const QRect to = toWindow(pdf.TextBounds(expectedPage, b, 1).first().boundingRect());
    ASSERT_LT(to.bottom(), kClientH);
    const QPoint start = origin + from.center(), end = origin + to.center();
    const auto isSelectionMark = [](QRgb c) {
        return std::abs(qRed(c) - 0x80) < 12 && std::abs(qGreen(c) - 0xC0) < 12 && std::abs(qBlue(c) - 0xF0) < 12;
    };
    const QRect selected = toWindow(pdf.TextBounds(expectedPage, a, b - a + 1).first().boundingRect());
    // Each step is handed to the viewer only once it has handled the one before: moves queued
    // together reach it as one (Qt joins them), and the selection starts where the first move
    // it sees lands. (Qt answers a ping as it reads it, and hands mouse events on at the end of
    // that round of its loop: the later answers are what tell that they were handled.)
    const auto step = [&](const QStringList& args) {
        xdo(x, args);
        EXPECT_TRUE(programCaughtUp(x.display(), v.window())) << "the viewer no longer answers";
    };
    step({"mousemove", QString::number(start.x()), QString::number(start.y()), "mousedown", "1"});
    step({"mousemove", QString::number(start.x() + 1), QString::number(start.y())});
    step({"mousemove", QString::number((start.x() + end.x()) / 2), QString::number(end.y())});
    step({"mousemove", QString::number(end.x()), QString::number(end.y())});
    step({"mouseup", "1"});
    ASSERT_TRUE(programCaughtUp(x.display(), v.window()));
    shot = grab(x.display(), v.window());
    const QRect marked = pixelsWhere(shot, QRect(0, kToolbar, pageWidth, kClientH - kToolbar), isSelectionMark);
    keepScreenshot(shot, "selection");
    EXPECT_TRUE(marked.width() > selected.width() / 2 && selected.adjusted(-3, -3, 3, 3).contains(marked) &&
                marked.left() <= from.center().x())
        << "marked " << marked.x() << "," << marked.y() << " " << marked.width() << "x" << marked.height()
        << ", the words " << selected.x() << "," << selected.y() << " " << selected.width() << "x"
        << selected.height();

    // A text that is nowhere: "Text not found" in the middle of the screen.
    click(edit);
    xdo(x, {"key", "ctrl+a"});
    xdo(x, {"type", "--delay", "20", "qqzzqq"});
    xdo(x, {"key", "Return"});
    // The box is the shown window with the program's name (Qt keeps a hidden one of that name).
    TX11Window x11(x.display());
    QRect boxRect;
    const auto shownBox = [&] {
        xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
        xcb_window_t found = 0;
        for (const TXWindowId w : x11.FindAllByTitle("Orvane Product Manual")) {
            auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
            auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
            if (attr && geo && attr->map_state == XCB_MAP_STATE_VIEWABLE && geo->width > 1) {
                found = w;
                boxRect = QRect(rootPos(x.display(), w), QSize(geo->width, geo->height));
            }
            std::free(attr);
            std::free(geo);
        }
        xcb_disconnect(c);
        return found;
    };
    xcb_window_t box = 0;
    ASSERT_TRUE(waitFor([&] { return (box = shownBox()) != 0; }));
    // Centred as a box of its final size (the window manager's frame may shift it a little);
    // the box may still be sized and placed when it first shows.
    const QPoint screenCentre(1280 / 2, 1024 / 2);
    EXPECT_TRUE(waitFor([&] {
        return shownBox() != 0 && programCaughtUp(x.display(), box) && shownBox() == box &&
               (boxRect.center() - screenCentre).manhattanLength() <= 40;
    })) << boxRect.x() << "," << boxRect.y() << " " << boxRect.width() << "x" << boxRect.height();
    keepScreenshot(grab(x.display(), x11.Root()), "not-found");
    // Return closes it once it has the focus.
    ASSERT_TRUE(waitFor([&] { return inputFocus(x.display()) == box; }));
    xdo(x, {"key", "Return"});
    EXPECT_TRUE(waitFor([&] { return shownBox() == 0; }));

    EXPECT_EQ(send(x, -1), 0);
    int code = -1;
    EXPECT_TRUE(v.waitForExit(code));
    EXPECT_EQ(code, 0);
}

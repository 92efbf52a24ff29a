// The overlay page as the X server sees it: frameless, above other windows, its minimum size,
// the opacity property, white cut out of its shape, click-through as an empty input shape
// (a click reaches the window below), dragging and resizing at the borders.

#include "DlgOverlayPage.h"
#include "OverlayTestSupport.h"
#include "TestSupport.h"

#include <QImage>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace orvane;
using namespace orvane::test;

namespace {

class OverlayPageTest : public testing::Test {
protected:
    void SetUp() override
    {
        display = overlayDisplay();
        ASSERT_FALSE(display.empty()) << "no X server with a window manager";
    }
    // A page shown at a known place, mapped and placed.
    std::unique_ptr<TdlgOverlayPage> ShownPage(const QRect& g)
    {
        auto page = std::make_unique<TdlgOverlayPage>();
        page->show();
        EXPECT_TRUE(waitFor([&] { return page->isVisible() && viewable(display, Id(*page)); }));
        page->setGeometry(g);
        EXPECT_TRUE(settlesAt(display, *page, g));
        return page;
    }
    static TXWindowId Id(const QWidget& w) { return static_cast<TXWindowId>(w.winId()); }
    // Half black, half white: the cut-out test picture.
    static QImage HalfWhite(int w, int h)
    {
        QImage img(w, h, QImage::Format_RGB888);
        img.fill(Qt::white);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w / 2; ++x)
                img.setPixel(x, y, qRgb(0, 0, 0));
        return img;
    }
    std::string display;
};

// Counts the mouse button releases a widget gets.
class ReleaseCounter : public QObject {
public:
    explicit ReleaseCounter(QWidget& w) { w.installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::MouseButtonRelease)
            ++count;
        return false;
    }
};

}  // namespace

TEST_F(OverlayPageTest, WindowPropertiesOfThePage)
{
    auto page = ShownPage({200, 150, 500, 400});
    const TXWindowId w = Id(*page);

    // Stay-on-top and frameless as the window manager is told.
    const auto state = atomNames(display, w, "_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
    const auto motif = property32(display, w, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2u) << "decorations given";
    EXPECT_EQ(motif[2], 0u) << "no decorations";

    // Minimum size 50 x 50 in the size hints (flags, x, y, w, h, min w, min h).
    const auto hints = property32(display, w, "WM_NORMAL_HINTS");
    ASSERT_GE(hints.size(), 7u);
    EXPECT_TRUE(hints[0] & 16u) << "minimum size given";
    EXPECT_EQ(hints[5], 50u);
    EXPECT_EQ(hints[6], 50u);

    // Opacity 200 of 255, and any other value the controller sets.
    auto opacity = [&] {
        const auto v = property32(display, w, "_NET_WM_WINDOW_OPACITY");
        return v.empty() ? -1.0 : static_cast<double>(v[0]);
    };
    EXPECT_NEAR(opacity(), 200.0 / 255.0 * 4294967295.0, 2.0);
    page->SetAlphaBlendValue(10);
    EXPECT_TRUE(waitFor([&] { return std::abs(opacity() - 10.0 / 255.0 * 4294967295.0) < 2.0; }));
    page->SetAlphaBlendValue(255);
    EXPECT_TRUE(waitFor([&] { return std::abs(opacity() - 4294967295.0) < 2.0; }));

    // A 2-pixel frame of the page colour around the view.
    EXPECT_EQ(page->ImageEnView1->geometry(), QRect(2, 2, 496, 396));
    page->resize(120, 90);
    EXPECT_EQ(page->ImageEnView1->geometry(), QRect(2, 2, 116, 86));
    EXPECT_TRUE(settlesAt(display, *page, QRect(200, 150, 120, 90)));
    page->resize(10, 10);
    EXPECT_EQ(page->size(), QSize(50, 50)) << "never smaller than 50 x 50";
    EXPECT_TRUE(settlesAt(display, *page, QRect(200, 150, 50, 50))) << "never smaller than 50 x 50 on the screen";
}

TEST_F(OverlayPageTest, CutOutMakesWhiteAHoleForEyeAndMouse)
{
    TestWindow below(display, "below", {100, 100, 400, 300}, 0xFFFF0000u);
    auto page = ShownPage({150, 150, 204, 104});
    page->ShowPicture(HalfWhite(200, 100));
    page->SetAlphaBlendValue(255);
    const TXWindowId w = Id(*page);

    // Without cut-out the page is whole.
    auto whole = shapeRectangles(display, w, false);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], QRect(0, 0, 204, 104));

    page->SetSeeThrough(true);
    // The shape keeps the frame and the black half: nothing of the white half's inside.
    QRegion shape;
    for (const QRect& r : shapeRectangles(display, w, false))
        shape += r;
    EXPECT_TRUE(shape.contains(QPoint(0, 50)));      // frame
    EXPECT_TRUE(shape.contains(QPoint(50, 50)));     // black
    EXPECT_FALSE(shape.contains(QPoint(150, 50)));   // white: a hole
    EXPECT_TRUE(shape.contains(QPoint(203, 50)));    // frame on the right

    // The screen shows the red window below through the hole, the black half elsewhere. (The
    // window manager's frame around the page takes the page's shape a moment later.)
    ASSERT_TRUE(waitFor([&] { return inputWindowAt(display, {300, 200}) == below.id(); }));
    ASSERT_TRUE(windowCaughtUp(display, w));
    const QImage screen = grabScreen(display, {150, 150, 204, 104});
    ASSERT_FALSE(screen.isNull());
    EXPECT_EQ(screen.pixel(150, 50) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(screen.pixel(50, 50) & 0xFFFFFF, 0x000000u);

    // A click in the hole reaches the window below (xdotool returns once the server has
    // carried the click out).
    const int before = below.buttonPresses();
    run({"xdotool", "mousemove", "300", "200", "click", "1"});  // screen point in the white half
    EXPECT_EQ(below.buttonPresses(), before + 1);

    // Off again: whole.
    page->SetSeeThrough(false);
    whole = shapeRectangles(display, w, false);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], QRect(0, 0, 204, 104));
}

TEST_F(OverlayPageTest, CutOutOfAFinePatternKeepsEveryPiece)
{
    // Black pictures with white holes, every white pixel a hole of the page. A dot pattern
    // cuts the shape into more pieces than a list of rectangles carries (40,000 dots); a
    // page of the screen's size has a mask that goes to the server in several requests (its
    // holes lie at another place in every row, so a request put at a wrong place shows).
    const struct {
        const char* what;
        QRect page;
        bool (*white)(int x, int y);
    } cases[] = {
        {"400 x 400 dot pattern", {100, 100, 404, 404}, [](int x, int y) { return x % 2 == 1 || y % 2 == 1; }},
        {"screen-wide page", {2, 40, 1276, 980}, [](int x, int y) { return y % 9 == 4 || x == y * 13 % 1272; }},
    };
    TestWindow below(display, "below", {0, 0, 1280, 1024}, 0xFFFF0000u);
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        // (The window manager puts the window below a little lower, under its title.)
        ASSERT_TRUE(screenGeometry(display, below.id()).contains(t.page)) << "the page is not all over red";
        auto page = ShownPage(t.page);
        page->SetAlphaBlendValue(255);
        const QSize pic = t.page.size() - QSize(4, 4);
        QImage picture(pic, QImage::Format_RGB888);
        for (int y = 0; y < pic.height(); ++y)
            for (int x = 0; x < pic.width(); ++x)
                picture.setPixel(x, y, t.white(x, y) ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        page->ShowPicture(picture);
        page->SetSeeThrough(true);
        const TXWindowId w = Id(*page);

        // What stays of the page: its 2-pixel frame and the picture's black pixels (the
        // picture lies at 2, 2 at its own size).
        const QSize size = t.page.size();
        const auto kept = [&](int x, int y) {
            const QPoint p(x - 2, y - 2);
            return !QRect(QPoint(0, 0), pic).contains(p) || picture.pixel(p) == qRgb(0, 0, 0);
        };
        // The shape the server keeps, drawn pixel by pixel.
        const auto rects = shapeRectangles(display, w, false);
        QImage shape(size, QImage::Format_Grayscale8);
        shape.fill(0);
        for (const QRect& r : rects)
            for (int y = std::max(0, r.top()); y <= std::min(size.height() - 1, r.bottom()); ++y)
                for (int x = std::max(0, r.left()); x <= std::min(size.width() - 1, r.right()); ++x)
                    shape.scanLine(y)[x] = 1;
        int wrong = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                wrong += (shape.constScanLine(y)[x] != 0) != kept(x, y);
        EXPECT_EQ(wrong, 0) << "pixels of " << size.width() << "x" << size.height() << " shaped wrongly";

        // The screen: the frame in the page colour, the dots black, the red window below
        // through every hole. (The window manager's frame around the page takes the page's
        // shape a moment later.)
        QImage expected(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const bool frame = !QRect(2, 2, pic.width(), pic.height()).contains(x, y);
                expected.setPixel(x, y, frame ? kPageColor : kept(x, y) ? qRgb(0, 0, 0) : qRgb(255, 0, 0));
            }
        const auto differs = [&](const QImage& screen) {
            if (screen.size() != size)
                return -1;
            int n = 0;
            for (int y = 0; y < size.height(); ++y)
                for (int x = 0; x < size.width(); ++x)
                    n += (screen.pixel(x, y) & 0xFFFFFFu) != (expected.pixel(x, y) & 0xFFFFFFu);
            return n;
        };
        EXPECT_TRUE(waitFor([&] {
            return windowCaughtUp(display, w) && differs(grabScreen(display, t.page)) == 0;
        })) << differs(grabScreen(display, t.page)) << " pixels on the screen differ from the dots over the window below";
    }
}

TEST_F(OverlayPageTest, ClickThroughLetsClicksReachTheWindowBelow)
{
    TestWindow below(display, "below", {600, 100, 300, 300}, 0xFF00FF00u);
    auto page = ShownPage({650, 150, 200, 200});
    const TXWindowId w = Id(*page);
    setenv("DISPLAY", display.c_str(), 1);

    // Not click-through: the page takes the click. (xdotool returns once the server has
    // carried the click out, to whichever window it went.)
    EXPECT_EQ(inputWindowAt(display, {750, 250}), w);
    int before = below.buttonPresses();
    run({"xdotool", "mousemove", "750", "250", "click", "1"});
    EXPECT_EQ(below.buttonPresses(), before);

    page->SetClickThrough(true);
    EXPECT_TRUE(shapeRectangles(display, w, true).empty()) << "empty input shape";
    // The window manager's frame around the page takes the page's input shape a moment later.
    EXPECT_TRUE(waitFor([&] { return inputWindowAt(display, {751, 251}) == below.id(); }));
    before = below.buttonPresses();
    run({"xdotool", "mousemove", "751", "251", "click", "1"});
    EXPECT_EQ(below.buttonPresses(), before + 1);
    EXPECT_TRUE(page->isVisible()) << "the page stays shown while its mode changes";
    EXPECT_TRUE(viewable(display, w)) << "the page stays shown while its mode changes";

    page->SetClickThrough(false);
    EXPECT_FALSE(shapeRectangles(display, w, true).empty());
    EXPECT_TRUE(waitFor([&] { return inputWindowAt(display, {752, 252}) == w; }));
    before = below.buttonPresses();
    run({"xdotool", "mousemove", "752", "252", "click", "1"});
    EXPECT_EQ(below.buttonPresses(), before);
}

TEST_F(OverlayPageTest, DragMovesAndBordersResize)
{
    auto page = ShownPage({300, 300, 300, 200});
    setenv("DISPLAY", display.c_str(), 1);
    ReleaseCounter releases(*page);
    // xdotool hands each step to the server before it returns, and the page takes the events
    // in that order; a drag has been handled once its release has.
    auto drag = [&](QPoint from, QPoint to) {
        const int before = releases.count;
        run({"xdotool", "mousemove", std::to_string(from.x()), std::to_string(from.y()), "mousedown", "1"});
        for (int i = 1; i <= 4; ++i) {
            const QPoint p = from + (to - from) * i / 4;
            run({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y())});
        }
        run({"xdotool", "mouseup", "1"});
        EXPECT_TRUE(waitFor([&] { return releases.count > before; })) << "the release never reached the page";
    };
    // The middle drags the page.
    drag({450, 400}, {480, 420});
    EXPECT_TRUE(settlesAt(display, *page, {330, 320, 300, 200})) << page->geometry().x() << "," << page->geometry().y();
    // The bottom-right corner resizes it.
    drag({628, 518}, {648, 538});
    EXPECT_TRUE(settlesAt(display, *page, {330, 320, 320, 220}))
        << page->geometry().width() << "x" << page->geometry().height();
    // Not resizable: the corner drags the page instead.
    page->SetResizable(false);
    drag({648, 538}, {638, 528});
    EXPECT_TRUE(settlesAt(display, *page, {320, 310, 320, 220}));
    // Neither movable nor resizable: nothing moves.
    page->SetMovable(false);
    drag({450, 400}, {500, 450});
    EXPECT_EQ(page->geometry(), QRect(320, 310, 320, 220));
    EXPECT_TRUE(settlesAt(display, *page, {320, 310, 320, 220}));
}

// Click-through switched on and off again, then the page grown: the mouse must reach the
// whole grown page (the X server's input shape covers it) and the right-edge drag resizes
// it, as before click-through was ever on.

#include "DlgController.h"
#include "OverlayTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;

TEST(PageInputShape, FollowsThePageSizeAfterClickThroughWasOn)
{
    const std::string display = overlayDisplay();
    if (display.empty())
        GTEST_SKIP() << "no X server";
    TdlgController controller(std::vector<std::string>{});
    controller.show();
    controller.tmrKill->stop();
    controller.move(700, 800);
    TdlgOverlayPage* page = controller.m_dlgOverlayPage.get();
    ASSERT_TRUE(waitFor([&] { return page->isVisible() && viewable(display, page->winId()); }));
    page->setGeometry(100, 100, 300, 200);
    // Settled, not only placed: a late notice of the page's first place would otherwise take
    // it back there with the next resize.
    auto where = [&] {
        const QRect s = screenGeometry(display, page->winId()), w = page->geometry();
        return QString("server %1,%2 %3x%4, widget %5,%6 %7x%8")
            .arg(s.x()).arg(s.y()).arg(s.width()).arg(s.height())
            .arg(w.x()).arg(w.y()).arg(w.width()).arg(w.height()).toStdString();
    };
    ASSERT_TRUE(settlesAt(display, *page, {100, 100, 300, 200})) << where();

    controller.chkClickThru->setChecked(true);
    ASSERT_TRUE(waitFor([&] { return shapeRectangles(display, page->winId(), true).empty(); }))
        << "click-through leaves the page no input";
    controller.chkClickThru->setChecked(false);
    page->resize(500, 300);
    ASSERT_TRUE(settlesAt(display, *page, {100, 100, 500, 300})) << where();
    EXPECT_TRUE(waitFor([&] {
        return shapeRectangles(display, page->winId(), true) == std::vector<QRect>{QRect(0, 0, 500, 300)};
    })) << "input shape of " << shapeRectangles(display, page->winId(), true).size() << " rectangles";
    // The window manager's frame around the page takes the page's input shape a moment later;
    // until then a click there goes to the frame.
    const auto pageId = static_cast<TXWindowId>(page->winId());
    ASSERT_TRUE(waitFor([&] { return inputWindowAt(display, {597, 250}) == pageId; }))
        << "the grown page's right edge takes no click";

    // The right edge of the grown page takes the mouse: dragging it widens the page. xdotool
    // hands each step to the server before it returns, and the page takes the events in that
    // order; the drag has been handled once the page has answered after the release.
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"mousemove", "597", "250", "mousedown", "1"}, {"mousemove", "622", "250"}, {"mousemove", "647", "250"},
             {"mouseup", "1"}}) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), step.begin(), step.end());
        const CommandResult r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    ASSERT_TRUE(windowCaughtUp(display, pageId));
    EXPECT_TRUE(settlesAt(display, *page, {100, 100, 550, 300})) << where();
}

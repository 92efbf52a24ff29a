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
    ASSERT_TRUE(waitFor([&] { return screenPosition(display, page->winId()) == QPoint(100, 100); }));

    controller.chkClickThru->setChecked(true);
    ASSERT_TRUE(waitFor([&] { return shapeRectangles(display, page->winId(), true).empty(); }))
        << "click-through leaves the page no input";
    controller.chkClickThru->setChecked(false);
    page->resize(500, 300);
    ASSERT_TRUE(waitFor([&] { return page->width() == 500; }));
    EXPECT_TRUE(waitFor([&] {
        return shapeRectangles(display, page->winId(), true) == std::vector<QRect>{QRect(0, 0, 500, 300)};
    })) << "input shape of " << shapeRectangles(display, page->winId(), true).size() << " rectangles";

    // The right edge of the grown page takes the mouse: dragging it widens the page.
    auto xdotool = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandResult r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    };
    xdotool({"mousemove", "--sync", "597", "250"});
    xdotool({"mousedown", "1"});
    xdotool({"mousemove", "--sync", "647", "250"});
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(waitFor([&] { return page->width() == 550; })) << "width " << page->width();
}

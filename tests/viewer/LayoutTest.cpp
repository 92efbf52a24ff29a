// Page placement for every zoom mode, worked out by hand for a Letter page (612 x 792 points)
// at 96 pixels per inch in the viewer's scroll box (876 x 647, 16-pixel scroll bars).

#include "PageLayout.h"

#include <gtest/gtest.h>

using namespace orvane;

namespace {

constexpr double W = 612, H = 792, PPI = 96;

struct Case {
    const char* name;
    int zoom;
    int boxW, boxH;
    QRect child;
    bool horz, vert;
};

}  // namespace

TEST(PageLayout, EachZoomModePlacesThePage)
{
    const Case cases[] = {
        // Page taller than the box: the vertical bar takes 16 pixels of the width.
        {"Fit Width", kZoomFitWidth, 876, 647, QRect(0, 0, 860, 1113), false, true},
        // Height decides in a wide box; the page is centred and no bar shows.
        {"Zoom to Page, wide box", kZoomToPage, 876, 647, QRect(188, 0, 500, 647), false, false},
        // Width decides in a narrow box; (647 - 518) / 2 = 64.5 rounds to the even 64.
        {"Zoom to Page, narrow box", kZoomToPage, 400, 647, QRect(0, 64, 400, 518), false, false},
        {"100%", 4, 876, 647, QRect(22, 0, 816, 1056), false, true},
        {"Actual Size", kZoomActualSize, 876, 647, QRect(22, 0, 816, 1056), false, true},
        // 81.6 x 105.6 pixels, centred in the whole box.
        {"10%", 0, 876, 647, QRect(397, 271, 82, 106), false, false},
        {"400%", 8, 876, 647, QRect(0, 0, 3264, 4224), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScrollBoxModel box(c.boxW, c.boxH, 16);
        ApplyZoomLayout(box, c.zoom, W, H, PPI);
        EXPECT_EQ(box.Child(), c.child);
        EXPECT_EQ(box.HorzShown(), c.horz);
        EXPECT_EQ(box.VertShown(), c.vert);
    }
}

TEST(PageLayout, ScrollPositionsSurviveZoomUntilTheBarsGo)
{
    TScrollBoxModel box(876, 647, 16);
    ApplyZoomLayout(box, 8, W, H, PPI);  // 400%
    EXPECT_EQ(box.HMax(), 3264 - 860);
    EXPECT_EQ(box.VMax(), 4224 - 631);
    box.SetHPos(500);
    box.SetVPos(1000);
    EXPECT_EQ(box.Child().topLeft(), QPoint(-500, -1000));

    ApplyZoomLayout(box, 7, W, H, PPI);  // 200%: 1632 x 2112 still scrolls that far
    EXPECT_EQ(box.HPos(), 500);
    EXPECT_EQ(box.VPos(), 1000);
    EXPECT_EQ(box.Child(), QRect(-500, -1000, 1632, 2112));

    ApplyZoomLayout(box, 0, W, H, PPI);  // 10%: fits, the bars go and so do the positions
    EXPECT_EQ(box.HPos(), 0);
    EXPECT_EQ(box.VPos(), 0);
    EXPECT_EQ(box.Child(), QRect(397, 271, 82, 106));

    // Scrolling never leaves the page's extent.
    ApplyZoomLayout(box, kZoomFitWidth, W, H, PPI);
    box.SetVPos(100000);
    EXPECT_EQ(box.VPos(), 1113 - 647);
    box.SetVPos(-5);
    EXPECT_EQ(box.VPos(), 0);
}

TEST(PageLayout, FitWidthKeepsTheVerticalPosition)
{
    TScrollBoxModel box(876, 647, 16);
    ApplyZoomLayout(box, kZoomFitWidth, W, H, PPI);
    box.SetVPos(200);
    ApplyZoomLayout(box, kZoomFitWidth, W, H, PPI);
    EXPECT_EQ(box.VPos(), 200);
    EXPECT_EQ(box.Child(), QRect(0, -200, 860, 1113));
}

TEST(PageLayout, RoundingIsHalfToEven)
{
    EXPECT_EQ(RoundEven(0.5), 0);
    EXPECT_EQ(RoundEven(1.5), 2);
    EXPECT_EQ(RoundEven(2.5), 2);
    EXPECT_EQ(RoundEven(2.6), 3);
    EXPECT_EQ(RoundEven(-1.5), -2);
}

TEST(PageLayout, ZoomButtonsStepOnlyThroughThePercentages)
{
    const QStringList items = ZoomItems();
    ASSERT_EQ(items.size(), 13);
    EXPECT_EQ(items[0], "10%");
    EXPECT_EQ(items[9], "800%");
    EXPECT_EQ(items[12], "Fit Width");
    for (int i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].toStdString());
        EXPECT_EQ(ZoomInEnabled(i), i <= 8);
        EXPECT_EQ(ZoomOutEnabled(i), i >= 1 && i <= 9);
    }
    EXPECT_DOUBLE_EQ(ZoomFactor(kZoomActualSize), 1.0);
    EXPECT_DOUBLE_EQ(ZoomFactor(9), 8.0);
}

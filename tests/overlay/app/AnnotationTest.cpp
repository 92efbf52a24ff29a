// Annotation mode on a real X server: the controller's mode switch puts the page white and
// see-through over the monitor, each annotation button adds its layer in the chosen colour
// (what the screen shows there changes from the windows below to the layer), and the mouse
// moves and resizes a layer on the page.

#include "DlgController.h"
#include "OverlayTestSupport.h"
#include "TestSupport.h"

#include <QPushButton>

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;

namespace {

constexpr QRgb kLayerColour = 0xFFFF0000u;

class AnnotationTest : public testing::Test {
protected:
    void SetUp() override
    {
        display = overlayDisplay();
        if (display.empty())
            GTEST_SKIP() << "no X server";
        controller = std::make_unique<TdlgController>(std::vector<std::string>{});
        controller->show();
        controller->tmrKill->stop();
        page = controller->m_dlgOverlayPage.get();
        ASSERT_TRUE(waitFor([&] { return page->isVisible() && viewable(display, page->winId()); }));
        // The controller keeps away from the corner the layers are drawn in.
        controller->move(500, 700);
        controller->SetChosenColor(QColor::fromRgb(kLayerColour));
        controller->rbNoneClick();
        // Settled, not only placed: a late notice of the page's first place would otherwise
        // take it back there.
        ASSERT_TRUE(settlesAt(display, *page, {0, 0, 1280, 1024}));
        ASSERT_TRUE(page->Annotatable());
        ASSERT_TRUE(page->SeeThrough());
        EXPECT_EQ(page->geometry(), QRect(0, 0, 1280, 1024));
    }
    void TearDown() override { controller.reset(); }

    // What the screen shows at a point of the picture area (the view lies 2 pixels inside
    // the page, which stands at the screen's origin).
    QRgb At(const QPoint& p) const { return grabScreen(display, {p + QPoint(2, 2), QSize(1, 1)}).pixel(0, 0); }
    bool IsLayer(const QPoint& p) const { return (At(p) & 0xFFFFFFu) == (kLayerColour & 0xFFFFFFu); }
    int LayerPixels(const QRect& r) const
    {
        const QImage shot = grabScreen(display, r.translated(2, 2));
        int n = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                n += (shot.pixel(x, y) & 0xFFFFFFu) == (kLayerColour & 0xFFFFFFu);
        return n;
    }
    void Clear()
    {
        page->ImageEnView1->ClearLayers();
        page->PictureChanged();
        EXPECT_TRUE(waitFor([&] { return LayerPixels({0, 0, 160, 160}) == 0; }));
    }
    void Mouse(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandResult r = run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::string display;
    std::unique_ptr<TdlgController> controller;
    TdlgOverlayPage* page = nullptr;
};

}  // namespace

TEST_F(AnnotationTest, EachButtonAddsItsLayerWhereTheScreenShowedTheWindowsBelow)
{
    struct Case {
        QPushButton* button;  // nullptr: the kind no button adds
        const char* kind;
        std::vector<QPoint> on, off;  // picture-area points that become the layer / stay holes
    };
    // Shapes are 100 x 100 at the area's top left with a 3-pixel border; lines run across
    // from x -38 to 61 at y 60 (100 long, turned a quarter about 11, 60), the arrow's head
    // at the right end; the text starts at 10, 10.
    const std::vector<Case> cases = {
        {controller->Button4, "square", {{1, 50}, {50, 98}, {98, 1}}, {{50, 50}, {5, 5}}},
        {controller->Button3, "circle", {{50, 1}, {1, 50}, {98, 50}}, {{50, 50}, {3, 3}}},
        {controller->btnBoldArrow, "arrow", {{75, 50}, {5, 50}, {48, 10}}, {{90, 10}, {10, 10}}},
        {controller->btnMarker, "line_arrow", {{30, 60}, {5, 60}, {50, 56}, {50, 64}}, {{30, 70}, {30, 50}}},
        {nullptr, "line", {{30, 60}, {5, 60}}, {{50, 56}, {50, 64}, {30, 70}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Clear();
        if (c.button)
            c.button->click();
        else
            controller->AddAnnotation(c.kind);
        EXPECT_EQ(page->ImageEnView1->Layers().size(), 1u);
        EXPECT_TRUE(waitFor([&] { return IsLayer(c.on.front()); }));
        for (const QPoint& p : c.on)
            EXPECT_TRUE(IsLayer(p)) << p.x() << "," << p.y();
        for (const QPoint& p : c.off)
            EXPECT_FALSE(IsLayer(p)) << p.x() << "," << p.y();
    }
    keepScreenshot(display, "overlay-annotation-line");

    // Text: "Comments" in the colour from 10, 10, sized to itself.
    Clear();
    controller->btnText->click();
    ASSERT_EQ(page->ImageEnView1->Layers().size(), 1u);
    const QRectF box = page->ImageEnView1->Layers().front().Box;
    EXPECT_EQ(box.topLeft(), QPointF(10, 10));
    EXPECT_LT(box.height(), 40);
    EXPECT_TRUE(waitFor([&] { return LayerPixels(box.toAlignedRect()) > 20; }));
    EXPECT_EQ(LayerPixels(QRect(0, 0, 10, 60)), 0);

    // The ruler adds nothing.
    Clear();
    const QImage before = grabScreen(display, {0, 0, 200, 200});
    controller->Button1->click();
    pumpEvents(100);
    EXPECT_TRUE(page->ImageEnView1->Layers().empty());
    EXPECT_EQ(grabScreen(display, {0, 0, 200, 200}), before);

    // Leaving the mode takes the layers away.
    controller->btnMarker->click();
    controller->rbPicture->click();
    EXPECT_FALSE(page->Annotatable());
    EXPECT_TRUE(page->ImageEnView1->Layers().empty());
}

TEST_F(AnnotationTest, MouseMovesAndResizesALayer)
{
    controller->Button4->click();
    ASSERT_TRUE(waitFor([&] { return IsLayer({1, 50}); }));
    // Take the square by its right border (its inside is a hole the mouse goes through,
    // and the left one lies in the page's own border zone) and drag it.
    Mouse({"mousemove", "--sync", "100", "52"});
    Mouse({"mousedown", "1"});
    Mouse({"mousemove", "--sync", "300", "152"});
    Mouse({"mouseup", "1"});
    EXPECT_TRUE(waitFor([&] { return IsLayer({201, 150}) && !IsLayer({98, 50}); }));
    EXPECT_EQ(page->ImageEnView1->Layers().front().Box, QRectF(200, 100, 100, 100));
    EXPECT_EQ(page->geometry(), QRect(0, 0, 1280, 1024));

    // The lower right grip: the square grows, its top left stays.
    Mouse({"mousemove", "--sync", std::to_string(2 + 298), std::to_string(2 + 198)});
    Mouse({"mousedown", "1"});
    Mouse({"mousemove", "--sync", std::to_string(2 + 350), std::to_string(2 + 260)});
    Mouse({"mouseup", "1"});
    EXPECT_TRUE(waitFor([&] { return IsLayer({201, 230}); }));
    const QRectF grown = page->ImageEnView1->Layers().front().Box;
    EXPECT_EQ(grown.topLeft(), QPointF(200, 100));
    EXPECT_GT(grown.width(), 140);
    EXPECT_GT(grown.height(), 150);
    keepScreenshot(display, "overlay-annotation-moved");
}

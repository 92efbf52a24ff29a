// The overlay's rules apart from any window: the command line, which titles make a host, the
// page's border zones, the arrow buttons' steps and fitting the page to a picture.

#include "HostBinding.h"
#include "PageGeometry.h"

#include <gtest/gtest.h>

using namespace orvane;

// Feeds plain values to free functions and compares what comes back, so the tests share no state
// and may run in any order. Where a rule has many inputs, a local table of cases is walked and
// each failure message names its row. Parsing and title checks return their answer. Of the
// geometry functions, the arrow step changes the caller's rectangle in place and returns whether
// to go on, while the others leave their input alone and return a zone or a new rectangle.
TEST(OverlayCommandLine, JoinedThenSplitAtTheBar)
{
    struct Case {
        std::vector<std::string> args;
        std::string source;
        // 0 means no usable host: the part between the first and second bar must be nothing but
        // decimal digits and fit 32 bits. A bad number still leaves the source intact, but without
        // any bar the source is empty too.
        TXWindowId host;
    } cases[] = {
        {{"C:\\a\\src|1234"}, "C:\\a\\src", 1234},
        {{"C:\\a\\src|", "1234"}, "C:\\a\\src", 1234},  // joined before splitting
        {{"/data/my", " src|77"}, "/data/my src", 77},
        {{"C:\\a\\src|abc"}, "C:\\a\\src", 0},
        {{"src|12|extra"}, "src", 12},
        {{"src|"}, "src", 0},
        {{"src|-5"}, "src", 0},
        {{"src| 5"}, "src", 0},
        {{"src|0x10"}, "src", 0},
        {{"src|4294967295"}, "src", 4294967295u},
        {{"src|4294967296"}, "src", 0},  // no X11 window id is that large
        {{"src"}, "", 0},
        {{}, "", 0},
    };
    for (const auto& c : cases) {
        const TOverlayCommandLine r = ParseOverlayCommandLine(c.args);
        EXPECT_EQ(r.SourceFile, c.source) << testing::PrintToString(c.args);
        EXPECT_EQ(r.Host, c.host) << testing::PrintToString(c.args);
    }
}

TEST(OverlayHostBinding, TitleMustHoldTheHostTextCaseSensitively)
{
    TOverlaySettings s;
    EXPECT_EQ(s.HostTitleText, "Vantrel, LLC");
    EXPECT_TRUE(HostTitleAccepted("Project 1 - Vantrel, LLC", s));
    EXPECT_TRUE(HostTitleAccepted("Vantrel, LLC", s));
    EXPECT_FALSE(HostTitleAccepted("Project 1 - vantrel, llc", s));
    EXPECT_FALSE(HostTitleAccepted("Project 1 - Vantrel LLC", s));
    EXPECT_FALSE(HostTitleAccepted("", s));
    // The text comes from the settings passed in, so a new one replaces the default instead of
    // adding to it.
    s.HostTitleText = "Other Maker";
    EXPECT_TRUE(HostTitleAccepted("Viewer (Other Maker)", s));
    EXPECT_FALSE(HostTitleAccepted("Project 1 - Vantrel, LLC", s));
}

TEST(OverlayHostBinding, OnlyTheTitleAsReadCounts)
{
    const TOverlaySettings s;
    // The text ends at character 254: read. One further: cut off.
    const std::string in = std::string(254 - 12, 'x') + "Vantrel, LLC";
    // 243 + 12 = 255 characters: the cut at 254 drops the last C, and "Vantrel, LL" no longer
    // matches.
    const std::string past = std::string(254 - 11, 'x') + "Vantrel, LLC";
    EXPECT_TRUE(HostTitleAccepted(in, s));
    EXPECT_FALSE(HostTitleAccepted(past, s));
    // Characters, not bytes: 242 two-byte letters still leave the text inside.
    std::string wide;
    for (int i = 0; i < 242; ++i)
        wide += "\xc3\xa9";
    EXPECT_TRUE(HostTitleAccepted(wide + "Vantrel, LLC", s));
    // 242 letters of two bytes plus 12 of one make 496 bytes but just 254 characters, so nothing
    // is cut.
    EXPECT_EQ(HostTitleAsRead(wide + "Vantrel, LLC").size(), 242u * 2 + 12);
    // A character outside the basic plane is never cut in half.
    std::string astral = std::string(253, 'a') + "\xf0\x9f\x98\x80";
    // The last character takes two UTF-16 units, 254 and 255. Only the first would fit, so the
    // whole character goes and 253 letters stay.
    EXPECT_EQ(HostTitleAsRead(astral), std::string(253, 'a'));
}

TEST(OverlayPageGeometry, BorderZones)
{
    const QRect page(100, 200, 300, 150);  // right edge pixel 399, bottom 349
    struct Case {
        QPoint p;
        // Distances count from the edge pixels: x = 396 is 3 from the right edge at 399. A corner
        // needs both edges within 6 pixels; one near edge gives a side.
        THitZone zone;
    } cases[] = {
        {{103, 204}, THitZone::TopLeft},  // 3 from the left, 4 from the top
        {{107, 207}, THitZone::Default},  // 7 from both
        {{106, 206}, THitZone::TopLeft},  // 6 is still near
        {{396, 201}, THitZone::TopRight},
        {{101, 345}, THitZone::BottomLeft},
        {{399, 349}, THitZone::BottomRight},
        {{250, 203}, THitZone::Top},
        {{102, 270}, THitZone::Left},
        {{250, 345}, THitZone::Bottom},
        {{395, 270}, THitZone::Right},
        {{250, 270}, THitZone::Default},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HitTestBorders(page, c.p, true), c.zone) << c.p.x() << "," << c.p.y();
        EXPECT_EQ(HitTestBorders(page, c.p, false), THitZone::Default) << "not resizable";
    }
    // The numeric values are fixed as well, so reordering the enum fails here.
    EXPECT_EQ(static_cast<int>(THitZone::TopLeft), 13);
    EXPECT_EQ(static_cast<int>(THitZone::BottomRight), 17);
}

TEST(OverlayPageGeometry, ArrowStepsTakeTheFirstHeldButtonAndStopWhenNotAllowed)
{
    const QRect start(100, 100, 300, 200);
    struct Case {
        const char* what;
        TArrowFlags f;
        // goesOn is the expected return value: false when no button is held or the chosen step is
        // not allowed, and the rectangle then stays as it was.
        bool movable, resizable, goesOn;
        QRect after;
    };
    auto flags = [](auto setter) {
        TArrowFlags f;
        setter(f);
        return f;
    };
    const Case cases[] = {
        {"left", flags([](TArrowFlags& f) { f.LDown = true; }), true, true, true, {99, 100, 300, 200}},
        {"right", flags([](TArrowFlags& f) { f.RDown = true; }), true, true, true, {101, 100, 300, 200}},
        {"up", flags([](TArrowFlags& f) { f.UDown = true; }), true, true, true, {100, 99, 300, 200}},
        {"down", flags([](TArrowFlags& f) { f.DDown = true; }), true, true, true, {100, 101, 300, 200}},
        {"wider", flags([](TArrowFlags& f) { f.wAdd = true; }), true, true, true, {100, 100, 301, 200}},
        {"narrower", flags([](TArrowFlags& f) { f.wSub = true; }), true, true, true, {100, 100, 299, 200}},
        {"taller", flags([](TArrowFlags& f) { f.hAdd = true; }), true, true, true, {100, 100, 300, 201}},
        {"lower", flags([](TArrowFlags& f) { f.hSub = true; }), true, true, true, {100, 100, 300, 199}},
        {"move and size held: moves only", flags([](TArrowFlags& f) { f.wAdd = f.LDown = true; }), true, true, true,
         {99, 100, 300, 200}},
        {"size while not resizable", flags([](TArrowFlags& f) { f.wAdd = true; }), true, false, false, start},
        {"move while not movable", flags([](TArrowFlags& f) { f.RDown = true; }), false, true, false, start},
        {"neither allowed", flags([](TArrowFlags& f) { f.RDown = true; }), false, false, false, start},
        {"nothing held", TArrowFlags{}, true, true, false, start},
    };
    for (const auto& c : cases) {
        // The step writes into its argument, so each case starts from a fresh copy.
        QRect g = start;
        EXPECT_EQ(GeometryStep(c.f, c.movable, c.resizable, g), c.goesOn) << c.what;
        EXPECT_EQ(g, c.after) << c.what;
    }
    // Never below 50 x 50.
    QRect small(0, 0, 50, 50);
    TArrowFlags shrink;
    shrink.wSub = true;
    // Stopping at the minimum still counts as going on: the width would be 49 and stays 50, yet
    // the result is true.
    EXPECT_TRUE(GeometryStep(shrink, true, true, small));
    EXPECT_EQ(small.size(), QSize(50, 50));
}

TEST(OverlayPageGeometry, FitCentresPictureAndFrameOnTheMonitor)
{
    // The frame adds 2 pixels per side, giving 1924 x 1084; half the space left over is (2560 -
    // 1924) / 2 = 318 and (1440 - 1084) / 2 = 178.
    EXPECT_EQ(FitPageToPicture({1920, 1080}, {2560, 1440}), QRect(318, 178, 1924, 1084));
    // Larger than the monitor: the page starts left of and above it.
    EXPECT_EQ(FitPageToPicture({3001, 2001}, {2560, 1440}), QRect(-222, -282, 3005, 2005));
}

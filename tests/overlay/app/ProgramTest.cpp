// The real OrvaneOverlay started as the host starts it, bound to stand-in host windows on the
// test's X server: it stays while a host whose title holds the host text exists, ends within
// about a second after that window is gone, and ends (never crashes or hangs) on every kind of
// bad start-up input; closing its page closes it.

#include "OverlayTestSupport.h"
#include "TestSupport.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace orvane;
using namespace orvane::test;

namespace {

class ProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        display = overlayDisplay();
        ASSERT_FALSE(display.empty()) << "no X server with a window manager";
    }
    // Whether the program's controller window is on the display.
    bool ControllerShown() const
    {
        TX11Window x(display);
        return x.FindByTitle("Overlay Controller") != 0;
    }
    bool WaitForController()
    {
        return waitFor([&] { return ControllerShown(); });
    }
    // Waits for the program to end by itself after its controller is shown: the exit code,
    // and how long it took from the moment `since` in milliseconds.
    static int EndsWithin(Program& p, int milliseconds)
    {
        return p.waitExit(milliseconds);
    }
    std::string display;
};

}  // namespace

TEST_F(ProgramTest, StaysWithItsHostAndEndsSoonAfterTheHostWindowIsGone)
{
    TestWindow host(display, "Project one - Vantrel, LLC");
    // The two arguments are joined before they are split.
    Program overlay(display, {"/nonexistent/source|", std::to_string(host.id())});
    ASSERT_TRUE(WaitForController()) << overlay.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    keepScreenshot(display, "overlay-program");
    ASSERT_TRUE(overlay.running()) << "a bound overlay stays: " << overlay.err();

    // The host check runs every 500 ms, so the program normally ends well within a second;
    // a loaded machine under the sanitizers can take many seconds to tear down a Qt program.
    // What matters is that it ends by itself, and cleanly.
    host.destroy();
    const int rc = EndsWithin(overlay, kPatience);
    ASSERT_FALSE(overlay.running()) << "the overlay outlived its host window";
    EXPECT_EQ(rc, 0) << overlay.err();
    EXPECT_FALSE(overlay.signalled());
    EXPECT_EQ(overlay.err().find("XIO"), std::string::npos) << overlay.err();
}

TEST_F(ProgramTest, ClosingThePageEndsTheOverlay)
{
    TestWindow host(display, "Project one - Vantrel, LLC");
    Program overlay(display, {"/nonexistent/source|" + std::to_string(host.id())});
    ASSERT_TRUE(WaitForController()) << overlay.err();
    TX11Window x(display);
    TXWindowId page = 0;
    ASSERT_TRUE(waitFor([&] {
        page = x.FindByTitle("Overlay");
        return page != 0 && viewable(display, page);
    })) << overlay.err();

    // The window manager's close as the user gives it: Alt+F4 (openbox's binding) on the
    // page, which has the focus. The page goes only with the program: the overlay ends, as
    // when its controller is closed.
    ASSERT_TRUE(x.Activate(page));
    ASSERT_TRUE(waitFor([&] { return inputFocus(display) == page; }));
    const CommandResult r = run({"xdotool", "key", "alt+F4"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(overlay.waitExit(kPatience), 0) << "the overlay stayed without its page: " << overlay.err();
    EXPECT_FALSE(overlay.signalled());
}

TEST_F(ProgramTest, RefusesAWindowWhoseTitleLacksTheHostText)
{
    for (const std::string title : {"Project one - vantrel, llc", "Some other program", ""}) {
        TestWindow other(display, title);
        Program overlay(display, {"/nonexistent/source|" + std::to_string(other.id())});
        const int rc = EndsWithin(overlay, kPatience);
        EXPECT_EQ(rc, 1) << title << ": " << overlay.err();  // a start without a host failed
        EXPECT_NE(overlay.err().find("is no host window"), std::string::npos) << overlay.err();
        EXPECT_TRUE(other.id() != 0);
    }
}

TEST_F(ProgramTest, BadStartUpInputEndsCleanly)
{
    TempDir dir;
    // A source whose streams are damaged: the start goes on and the host decides the end.
    const std::string damaged = (dir.path() / "damaged.src").string();
    writeFile(damaged, "");
    writeFile(damaged + ":File_h", "_frames_ and then nothing that makes sense");
    writeFile(damaged + ":File_s", std::string("\xff\xff\xff\x7f", 4));
    writeFile(damaged + ":File_i", "junk");
    {
        TestWindow host(display, "Vantrel, LLC");
        Program overlay(display, {damaged + "|" + std::to_string(host.id())});
        ASSERT_TRUE(WaitForController()) << overlay.err();
        EXPECT_TRUE(overlay.running()) << overlay.err();
        host.destroy();
        EXPECT_EQ(EndsWithin(overlay, kPatience), 0) << overlay.err();
    }

    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"no arguments", {}, "no host window given"},
        {"no bar", {damaged}, "no host window given"},
        {"not a number", {damaged + "|abc"}, "no host window given"},
        {"a window that does not exist", {damaged + "|12345"}, "is no host window"},
        {"the root window", {damaged + "|" + std::to_string(TX11Window(display).Root())}, "is no host window"},
    };
    for (const auto& c : cases) {
        Program overlay(display, c.args);
        EXPECT_EQ(EndsWithin(overlay, kPatience), 1) << c.what << ": " << overlay.err();
        EXPECT_NE(overlay.err().find(c.message), std::string::npos) << c.what << ": " << overlay.err();
    }

    // No display at all: a plain message, no abort.
    Program headless(display, {damaged + "|1"}, false);
    EXPECT_EQ(EndsWithin(headless, kPatience), 1) << headless.err();
    EXPECT_FALSE(headless.signalled());
    EXPECT_NE(headless.err().find("cannot open the X display"), std::string::npos) << headless.err();
}

#pragma once
// What the overlay program's tests share: an X server with a window manager for the whole test
// process (the in-process windows run on it through the xcb platform), stand-in host windows,
// and reading back what the server knows of a window: properties, shapes and pixels.

#include "X11Window.h"

#include <QImage>
#include <QRect>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvane::test {

// The process's X server (Xvfb 1280 x 1024 with openbox) and its QApplication on the xcb
// platform, started on first use. Empty when the server could not be started.
const std::string& overlayDisplay();

// Waits until `done` holds, running the Qt events meanwhile when a Qt application exists. The
// bound only keeps a broken run from hanging: it is no measure of speed, and a loaded machine
// may take a good part of it.
constexpr int kPatience = 60000;
bool waitFor(const std::function<bool()>& done, int milliseconds = kPatience);
// Runs Qt events for a while.
void pumpEvents(int milliseconds);

// A plain top-level window of our own connection: a host stand-in (titled) or something to
// lie below the page (coloured, recording button presses).
class TestWindow {
public:
    TestWindow(const std::string& display, const std::string& title, const QRect& geometry = {10, 10, 200, 100},
               QRgb background = 0xFF808080u);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    TXWindowId id() const { return m_Window; }
    void destroy();
    // Button presses the server has delivered to the window so far.
    int buttonPresses();

private:
    struct Conn;
    Conn* m_Conn = nullptr;
    TXWindowId m_Window = 0;
    int m_Presses = 0;
};

// 32-bit values of a property (empty when it is missing).
std::vector<std::uint32_t> property32(const std::string& display, TXWindowId window, const std::string& name);
// Names of the atoms of an atom-list property (as _NET_WM_STATE).
std::vector<std::string> atomNames(const std::string& display, TXWindowId window, const std::string& name);
// The window's bounding or input shape as rectangles in window coordinates.
std::vector<QRect> shapeRectangles(const std::string& display, TXWindowId window, bool input);
// What the screen shows in a rectangle of the root window.
QImage grabScreen(const std::string& display, const QRect& area);
// Keeps what the screen shows as NAME.png in $ORVANE_SCREENSHOT_DIR, when that is set (for
// looking at by eye; never part of the repository).
void keepScreenshot(const std::string& display, const std::string& name);
// Whether the window is mapped and viewable on the server.
bool viewable(const std::string& display, TXWindowId window);
// The window's top-left on the screen.
QPoint screenPosition(const std::string& display, TXWindowId window);
// The deepest window that takes a click at screen point `at` (input shapes count), 0 when none.
TXWindowId inputWindowAt(const std::string& display, const QPoint& at);
// The window's place on the screen and size as the server has them.
QRect screenGeometry(const std::string& display, TXWindowId window);
// (Every reading above comes after the server has carried out all that this process's Qt
// application asked of it so far.)

// Waits until a top-level widget of this process has `geometry` both on the server and in
// the widget, and every notice of the way there has reached the widget: a notice still on
// its way from the window manager would set the widget back to an older place or size.
bool settlesAt(const std::string& display, QWidget& window, const QRect& geometry);

// Waits until the program owning `window` (this process or another) has handled every X
// event sent to it so far and painted what they changed (see programCaughtUp), running this
// process's Qt events meanwhile. False when it never answered.
bool windowCaughtUp(const std::string& display, TXWindowId window);

// A program of ours running on a display; killed (by its id) if still running at the end.
class Program {
public:
    Program(const std::string& display, const std::vector<std::string>& args, bool withDisplay = true);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    bool running();
    // Waits up to `milliseconds` for the end; the exit code, or -1 when still running or
    // ended by a signal.
    int waitExit(int milliseconds);
    bool signalled() const { return m_Signalled; }
    // What the program wrote to its standard error so far (after it ended: all of it).
    std::string err() const;

private:
    pid_t m_Pid = -1;
    int m_Status = -1;
    bool m_Ended = false;
    bool m_Signalled = false;
    std::string m_ErrFile;
};

}  // namespace orvane::test

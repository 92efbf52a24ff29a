#pragma once
// An X server of its own for a test: Xvfb on a free display (chosen by the server itself),
// optionally with a window manager (openbox). Both end when the object goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace orvane::test {

class XvfbServer {
public:
    explicit XvfbServer(bool windowManager = false, int width = 1280, int height = 1024);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when the server (or the window manager asked for) could not be started.
    bool ok() const { return m_ok; }
    // ":N"
    const std::string& display() const { return m_display; }

private:
    static void stop(pid_t& pid);

    pid_t m_xvfb = -1;
    pid_t m_wm = -1;
    std::string m_display;
    bool m_ok = false;
};

// Pings one top-level window as window managers do (_NET_WM_PING) over a connection of its
// own: the program's event loop answers only after the events sent to it before the ping,
// so the time to the answer is how long the loop takes to come round.
class WindowPinger {
public:
    WindowPinger(const std::string& display, std::uint32_t window);
    ~WindowPinger();
    WindowPinger(const WindowPinger&) = delete;
    WindowPinger& operator=(const WindowPinger&) = delete;
    bool connected() const;
    // Sends a ping; the answers to earlier ones no longer count.
    void send();
    // Sends another ping; the answer to it or to any since the last send() counts.
    void resend();
    // Whether a counted ping's answer came within `milliseconds` (0: looks without waiting).
    bool answered(int milliseconds);

private:
    struct Conn;
    std::unique_ptr<Conn> m_conn;
};

// Waits until the program owning top-level `window` of `display` has handled every X event
// sent to it before the call: the window is pinged as window managers ping it (_NET_WM_PING),
// and the program's event loop answers only after the events before the ping. `meanwhile`
// runs while waiting (a Qt application of the calling thread handles its events there). A ping
// left unanswered for a second is sent again. False when no answer came within a bound that
// only keeps a broken run from hanging.
bool pingAnswered(const std::string& display, std::uint32_t window, const std::function<void()>& meanwhile = {});

// Waits until the program owning `window` has handled every X event sent to it before the
// call, and its event loop has come round twice more after a window's update was due, so that
// what those events changed is painted and on the server too. The bound is for the whole wait.
bool programCaughtUp(const std::string& display, std::uint32_t window, const std::function<void()>& meanwhile = {});

// The window that has the input focus (where typed keys go), 0 when none.
std::uint32_t inputFocus(const std::string& display);

}  // namespace orvane::test

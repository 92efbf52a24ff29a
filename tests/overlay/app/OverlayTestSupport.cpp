/*
 * Starts the shared X server and Qt application, puts plain xcb windows and spawned programs on
 * that display, and reads back what the server holds. Tests call overlayDisplay() first and hand
 * the name it returns to the other functions. The reading functions open a short-lived connection
 * of their own, and syncApplication() goes ahead of the reading so that Qt's pending requests
 * count. Waiting is polling: waitFor() repeats a condition and lets pumpEvents() run Qt in
 * between, so windows of this process keep answering meanwhile. Replies that fail turn into empty,
 * zero or false results rather than errors.
 */
#include "OverlayTestSupport.h"

#include "TestSupport.h"
#include "Xvfb.h"

#include <QApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvane::test {

namespace {

template <typename T>
struct FreeReply {
    // xcb hands out replies from malloc, so they go back through free, not delete. A failed
    // request gives a null reply, for which unique_ptr never calls this.
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

struct Connection {
    explicit Connection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
    ~Connection() { xcb_disconnect(c); }
    // The 0 passed to xcb_intern_atom lets the server create a name it does not know yet. Each
    // call is a round trip.
    xcb_atom_t atom(const std::string& name) const
    {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
        return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }
    xcb_connection_t* c;
};

// Has the server carry out everything this process's Qt application asked of it so far (a
// round trip on the application's own connection), so that a reading from another connection
// comes after it.
void syncApplication()
{
    // Without a Qt application, or on a platform other than X11, there is no connection to wait on
    // and nothing is done.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (xcb_connection_t* c = x11 ? x11->connection() : nullptr)
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// A round trip on a connection: every event the server sent it before is in its queue.
void roundTrip(xcb_connection_t* c)
{
    // The answer itself is of no interest. The server sends it after the earlier events of the
    // same connection, so reading it brings those in first.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

const std::string& overlayDisplay()
{
    static XvfbServer server(true, 1280, 1024);
    static const std::string display = server.ok() ? server.display() : std::string();
    // QApplication keeps referring to argc and argv for its whole life, so they are static like
    // the server and the display name.
    static int argc = 1;
    static char name[] = "overlay_app_tests";
    static char* argv[] = {name, nullptr};
    // The variables must be set before the application is constructed, because Qt picks its
    // platform then. Without a server they stay as they are.
    if (!QApplication::instance()) {
        if (!display.empty()) {
            setenv("DISPLAY", display.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
        // Lives as long as the process: Qt's own clean-up at exit runs after its globals are
        // gone.
        new QApplication(argc, argv);
    }
    return display;
}

void pumpEvents(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        // processEvents returns early when nothing is pending; the sleep then keeps the loop from
        // spinning. With 0 milliseconds no event is run.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool waitFor(const std::function<bool()>& done, int milliseconds)
{
    // Not asked again once the time is up: a condition that itself waits (on a program's
    // answer) is not waited out a second time past the bound.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The condition is asked at least once, even with a bound of 0. With 50 ms and a quick
    // condition it is asked at about 0, 20, 40 and 60 ms: the last asking falls just after the
    // bound, so a change during the last pause still counts.
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        pumpEvents(20);
    }
}

struct TestWindow::Conn : Connection {
    using Connection::Connection;
};

TestWindow::TestWindow(const std::string& display, const std::string& title, const QRect& g, QRgb background)
    : m_Conn(new Conn(display))
{
    xcb_connection_t* c = m_Conn->c;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    m_Window = xcb_generate_id(c);
    // The values must stand in the order of their mask bits, back pixel before event mask. The
    // alpha byte is cut off: 0xFF808080 becomes 0x808080.
    const uint32_t values[] = {background & 0xFFFFFFu, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, m_Window, screen->root, static_cast<int16_t>(g.x()),
                      static_cast<int16_t>(g.y()), static_cast<uint16_t>(g.width()), static_cast<uint16_t>(g.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // The title goes in both the old and the UTF-8 property, before the window is mapped, so the
    // window manager finds it when it takes the window on.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_Window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_Window, m_Conn->atom("_NET_WM_NAME"), m_Conn->atom("UTF8_STRING"),
                        8, static_cast<uint32_t>(title.size()), title.data());
    // The place and size are the user's: the window manager keeps them.
    uint32_t hints[18] = {};
    // The first element tells which of the others count. Elements 1 to 4 carry place and size; the
    // remaining thirteen stay zero.
    hints[0] = 1 | 2 | 4 | 8;
    hints[1] = static_cast<uint32_t>(g.x());
    hints[2] = static_cast<uint32_t>(g.y());
    hints[3] = static_cast<uint32_t>(g.width());
    hints[4] = static_cast<uint32_t>(g.height());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_Window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    xcb_map_window(c, m_Window);
    xcb_flush(c);
    // With a window manager running, mapping is only a request to it, so the window becomes
    // viewable some time later. A failure is recorded but does not stop the constructor.
    const bool shown = waitFor([&] {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, m_Window), nullptr));
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    });
    if (!shown)
        ADD_FAILURE() << "the window \"" << title << "\" was never shown";
}

TestWindow::~TestWindow()
{
    destroy();
    delete m_Conn;
}

void TestWindow::destroy()
{
    // Makes a second call harmless: the destructor calls this again after a test has destroyed the
    // window itself.
    if (m_Window == 0)
        return;
    xcb_destroy_window(m_Conn->c, m_Window);
    // No reply is awaited here, so without the flush the request could stay in the client's buffer
    // and the window on the screen.
    xcb_flush(m_Conn->c);
    m_Window = 0;
}

int TestWindow::buttonPresses()
{
    roundTrip(m_Conn->c);
    while (xcb_generic_event_t* e = xcb_poll_for_event(m_Conn->c)) {
        // The top bit marks an event sent by another client; masking it counts those too: 0x84 &
        // 0x7f is 4, a button press. Other events, such as exposures, are dropped. Each press
        // leaves the queue once, so the total carries over between calls.
        if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS)
            ++m_Presses;
        std::free(e);
    }
    return m_Presses;
}

std::vector<std::uint32_t> property32(const std::string& display, TXWindowId window, const std::string& name)
{
    syncApplication();
    Connection x(display);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        x.c, xcb_get_property(x.c, 0, window, x.atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    // A missing property answers with format 0 and so ends here as well. The request above reads
    // at most 1024 values; a longer property is cut there.
    if (!r || r->format != 32)
        return {};
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes: 12 bytes make 3 values.
    return {v, v + xcb_get_property_value_length(r.get()) / 4};
}

std::vector<std::string> atomNames(const std::string& display, TXWindowId window, const std::string& name)
{
    std::vector<std::string> names;
    Connection x(display);
    for (std::uint32_t a : property32(display, window, name)) {
        Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(x.c, xcb_get_atom_name(x.c, a), nullptr));
        // The name is not null-terminated, so its length is passed along. An atom without a name
        // is left out, which can make the result shorter than the property.
        if (r)
            names.emplace_back(xcb_get_atom_name_name(r.get()), static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
    }
    return names;
}

std::vector<QRect> shapeRectangles(const std::string& display, TXWindowId window, bool input)
{
    syncApplication();
    Connection x(display);
    Reply<xcb_shape_get_rectangles_reply_t> r(xcb_shape_get_rectangles_reply(
        x.c, xcb_shape_get_rectangles(x.c, window, input ? XCB_SHAPE_SK_INPUT : XCB_SHAPE_SK_BOUNDING), nullptr));
    std::vector<QRect> rects;
    // A failed request and a shape with no area both give an empty list; callers cannot tell them
    // apart.
    if (!r)
        return rects;
    const xcb_rectangle_t* rs = xcb_shape_get_rectangles_rectangles(r.get());
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r.get()); ++i)
        rects.emplace_back(rs[i].x, rs[i].y, rs[i].width, rs[i].height);
    return rects;
}

QImage grabScreen(const std::string& display, const QRect& area)
{
    syncApplication();
    Connection x(display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        x.c,
        xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(area.x()),
                      static_cast<int16_t>(area.y()), static_cast<uint16_t>(area.width()),
                      static_cast<uint16_t>(area.height()), ~0u),
        nullptr));
    // The image below takes four bytes a pixel, which is how the server packs depth 24: a row of
    // 496 pixels is 1984 bytes.
    if (!r || r->depth != 24)
        return {};
    // This QImage only borrows the reply's memory, which is freed on return; copy() gives the
    // caller pixels of its own.
    return QImage(xcb_get_image_data(r.get()), area.width(), area.height(), area.width() * 4, QImage::Format_RGB32)
        .copy();
}

void keepScreenshot(const std::string& display, const std::string& name)
{
    const char* dir = std::getenv("ORVANE_SCREENSHOT_DIR");
    if (!dir || !*dir)
        return;
    // Gives windows time to paint before the screen is read.
    pumpEvents(300);
    grabScreen(display, {0, 0, 1280, 1024}).save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

bool viewable(const std::string& display, TXWindowId window)
{
    syncApplication();
    Connection x(display);
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, window), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

QPoint screenPosition(const std::string& display, TXWindowId window)
{
    syncApplication();
    Connection x(display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
    // Translating the window's own origin to the root gives its place through any frames around
    // it. Failure gives (0, 0), the same as a window in the top-left corner.
    Reply<xcb_translate_coordinates_reply_t> r(
        xcb_translate_coordinates_reply(x.c, xcb_translate_coordinates(x.c, window, screen->root, 0, 0), nullptr));
    return r ? QPoint(r->dst_x, r->dst_y) : QPoint();
}

TXWindowId inputWindowAt(const std::string& display, const QPoint& at)
{
    syncApplication();
    Connection x(display);
    xcb_window_t window = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data->root;
    QPoint p = at;
    // Walks down from the root, with p kept relative to `window`. Translating a window to itself
    // leaves the point alone but names the child under it; the second translation moves p into
    // that child. For a child at (100, 100), the point (597, 250) becomes (497, 150). A window
    // that vanishes on the way ends the walk with 0.
    for (;;) {
        Reply<xcb_translate_coordinates_reply_t> r(xcb_translate_coordinates_reply(
            x.c, xcb_translate_coordinates(x.c, window, window, static_cast<int16_t>(p.x()), static_cast<int16_t>(p.y())),
            nullptr));
        if (!r)
            return 0;
        if (r->child == XCB_NONE)
            return window;
        Reply<xcb_translate_coordinates_reply_t> in(xcb_translate_coordinates_reply(
            x.c, xcb_translate_coordinates(x.c, window, r->child, static_cast<int16_t>(p.x()), static_cast<int16_t>(p.y())),
            nullptr));
        if (!in)
            return 0;
        window = r->child;
        p = QPoint(in->dst_x, in->dst_y);
    }
}

QRect screenGeometry(const std::string& display, TXWindowId window)
{
    const QPoint at = screenPosition(display, window);
    Connection x(display);
    // Only the size is taken from here: the position in this reply is relative to the parent,
    // which may be the window manager's frame.
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, window), nullptr));
    return g ? QRect(at, QSize(g->width, g->height)) : QRect();
}

bool settlesAt(const std::string& display, QWidget& window, const QRect& geometry)
{
    const auto id = static_cast<TXWindowId>(window.winId());
    return waitFor([&] {
        // Once the server has it, every notice of the way there is sent; when the application
        // answers a ping sent after that, it has handled them all.
        return screenGeometry(display, id) == geometry && windowCaughtUp(display, id) &&
               window.geometry() == geometry;
    });
}

bool windowCaughtUp(const std::string& display, TXWindowId window)
{
    // Qt events must run during the wait, since a window of this process can only answer through
    // them.
    return orvane::test::programCaughtUp(display, static_cast<std::uint32_t>(window), [] { pumpEvents(5); });
}

Program::Program(const std::string& display, const std::vector<std::string>& args, bool withDisplay)
{
    char tmpl[] = "/tmp/orvane-overlay-err-XXXXXX";
    // mkstemp fills in the X's of tmpl, so the name is copied only afterwards. The descriptor is
    // closed at once because the child opens the file by its path.
    const int fd = mkstemp(tmpl);
    if (fd >= 0)
        ::close(fd);
    m_ErrFile = tmpl;
    std::vector<std::string> argv{(binDir() / "OrvaneOverlay").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv)
        a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> envStore;
    // overlayDisplay() sets both variables in this process, and the child must not inherit them.
    // The compared lengths include the "=", so QT_QPA_PLATFORM_PLUGIN_PATH, for one, is still
    // passed on.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            envStore.emplace_back(*e);
    if (withDisplay)
        envStore.push_back("DISPLAY=" + display);
    std::vector<char*> env;
    // The pointers are taken once envStore is complete, as adding to it could move the strings.
    for (auto& s : envStore)
        env.push_back(s.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, m_ErrFile.c_str(), O_WRONLY | O_TRUNC, 0600);
    if (posix_spawn(&m_Pid, argv[0].c_str(), &actions, nullptr, a.data(), env.data()) != 0)
        m_Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // A program that never started counts as ended, so running() does not wait on pid -1, which
    // would mean any child. waitExit() then gives 255, from the initial status of -1.
    if (m_Pid < 0)
        m_Ended = true;
}

Program::~Program()
{
    // Killing is followed by a wait so that no zombie stays behind. A program already reaped is
    // left alone, as its pid may belong to another process by now.
    if (!m_Ended && m_Pid > 0) {
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, &m_Status, 0);
    }
    ::unlink(m_ErrFile.c_str());
}

bool Program::running()
{
    if (m_Ended)
        return false;
    // WNOHANG gives 0 while the program runs. The call that returns its pid also reaps it, so the
    // status is kept for waitExit() and the program is not waited on again.
    if (::waitpid(m_Pid, &m_Status, WNOHANG) == m_Pid) {
        m_Ended = true;
        m_Signalled = WIFSIGNALED(m_Status);
    }
    return !m_Ended;
}

int Program::waitExit(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked once more, since the program may have ended during the last sleep. An end by signal
    // has no exit code.
    if (running() || m_Signalled)
        return -1;
    return WEXITSTATUS(m_Status);
}

std::string Program::err() const
{
    return readFile(m_ErrFile);
}

}  // namespace orvane::test

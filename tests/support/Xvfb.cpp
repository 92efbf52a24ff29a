#include "Xvfb.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <xcb/xcb.h>

extern char** environ;

namespace orvane::test {

namespace {

pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
            const std::vector<std::string>& extraEnv = {})
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& x : extraEnv)
            if (std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> env;
    for (auto& e : envStore)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0].c_str(), actions, nullptr, args.data(), env.data()) != 0)
        return -1;
    return pid;
}

template <typename T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name)
{
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit values of a property of `window` (empty when it has none).
std::vector<uint32_t> property32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom)
{
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    if (!r || r->format != 32)
        return {};
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    return {v, v + xcb_get_property_value_length(r.get()) / 4};
}

// Whether the child still runs; one that ended is reaped and its id forgotten.
bool alive(pid_t& pid)
{
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) != 0)
        pid = -1;
    return pid > 0;
}

// Whether the window manager (process `wm`) manages new windows of `display`. openbox
// announces itself on the root window (_NET_SUPPORTING_WM_CHECK) before it has read its
// configuration, and a window mapped in between is never managed: its map request is lost
// and the window stays unmapped for good. A test whose first window came in that gap (a
// matter of how busy the machine was) waited for it in vain. So the manager counts as ready
// only once it has managed a window of ours: a probe, whose map is asked for again until one
// request is taken, and which is gone again (from the manager's client list too) before the
// tests begin. The bound only keeps a broken start from hanging.
bool windowManagerReady(const std::string& display, pid_t& wm)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t wmState = internAtom(c, "WM_STATE");
    const xcb_atom_t clientList = internAtom(c, "_NET_CLIENT_LIST");
    const xcb_atom_t userTime = internAtom(c, "_NET_WM_USER_TIME");
    const xcb_atom_t check = internAtom(c, "_NET_SUPPORTING_WM_CHECK");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    // First the announcement, so that the probe's map goes to the manager as a request (a
    // window mapped before would be taken over as it stands at the manager's start).
    while (property32(c, screen->root, check).empty() && alive(wm) && std::chrono::steady_clock::now() < deadline)
        pause();

    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    // A user time of 0: the manager does not give the probe the focus.
    const uint32_t never = 0;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, probe, userTime, XCB_ATOM_CARDINAL, 32, 1, &never);
    bool managed = false;
    auto nextMap = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(100);
    while (!managed && alive(wm) && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() >= nextMap) {
            xcb_map_window(c, probe);
            xcb_flush(c);
            nextMap = std::chrono::steady_clock::now() + wait;
            wait = std::min(wait * 2, std::chrono::milliseconds(2000));
        }
        managed = !property32(c, probe, wmState).empty();
        if (!managed)
            pause();
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    bool released = false;
    while (managed && !released && alive(wm) && std::chrono::steady_clock::now() < deadline) {
        const auto clients = property32(c, screen->root, clientList);
        released = std::find(clients.begin(), clients.end(), probe) == clients.end();
        if (!released)
            pause();
    }
    xcb_disconnect(c);
    return managed && released;
}

}  // namespace

XvfbServer::XvfbServer(bool windowManager, int width, int height)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    // The server writes its display number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    m_xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-dpi", "96", "-nolisten", "tcp", "-noreset"},
                   &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (m_xvfb > 0 && ::poll(&pfd, 1, 30000) > 0) {
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<size_t>(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
        number.pop_back();
    if (number.empty()) {
        stop(m_xvfb);
        return;
    }
    m_display = ":" + number;

    if (windowManager) {
        m_wm = spawn({"openbox"}, nullptr, {"DISPLAY=" + m_display});
        if (!windowManagerReady(m_display, m_wm)) {
            stop(m_wm);
            stop(m_xvfb);
            return;
        }
    }
    m_ok = true;
}

struct WindowPinger::Conn {
    xcb_connection_t* c = nullptr;
    std::uint32_t window = 0;
    xcb_atom_t protocols = 0, ping = 0;
    // The pings whose answer counts: the last send() and the resend()s after it.
    std::vector<std::uint32_t> serials;
    bool answered = false;
};

WindowPinger::WindowPinger(const std::string& display, std::uint32_t window) : m_conn(std::make_unique<Conn>())
{
    Conn& k = *m_conn;
    k.c = xcb_connect(display.c_str(), nullptr);
    k.window = window;
    if (xcb_connection_has_error(k.c))
        return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(k.c)).data->root;
    k.protocols = internAtom(k.c, "WM_PROTOCOLS");
    k.ping = internAtom(k.c, "_NET_WM_PING");
    // The answer goes to the root window, to those who listen for the changes of its children
    // (as window managers are told to answer) or of the root itself (as Qt answers).
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(k.c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(k.c);
}

WindowPinger::~WindowPinger()
{
    xcb_disconnect(m_conn->c);
}

bool WindowPinger::connected() const
{
    return !xcb_connection_has_error(m_conn->c);
}

void WindowPinger::send()
{
    m_conn->serials.clear();
    m_conn->answered = false;
    resend();
}

void WindowPinger::resend()
{
    Conn& k = *m_conn;
    // A serial of ours in the time field tells our answer from the window manager's.
    static std::atomic<std::uint32_t> serials{0x4f520000u};
    k.serials.push_back(++serials);
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = k.window;
    e.type = k.protocols;
    e.data.data32[0] = k.ping;
    e.data.data32[1] = k.serials.back();
    e.data.data32[2] = k.window;
    xcb_send_event(k.c, 0, k.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    xcb_flush(k.c);
}

bool WindowPinger::answered(int milliseconds)
{
    Conn& k = *m_conn;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!k.answered && !xcb_connection_has_error(k.c)) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(k.c)) {
            if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* cm = reinterpret_cast<const xcb_client_message_event_t*>(ev);
                k.answered = k.answered ||
                             (cm->type == k.protocols && cm->data.data32[0] == k.ping && cm->data.data32[2] == k.window &&
                              std::find(k.serials.begin(), k.serials.end(), cm->data.data32[1]) != k.serials.end());
            }
            std::free(ev);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (k.answered || left.count() <= 0)
            break;
        pollfd pfd{xcb_get_file_descriptor(k.c), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
    return k.answered;
}

namespace {

// How long a program may take to answer: far beyond any round of a loaded machine's event loop,
// it only keeps a broken run from hanging.
constexpr auto kAnswerBound = std::chrono::seconds(30);
// A ping unanswered this long is sent again: one that went astray costs this, not the bound.
constexpr auto kPingAgain = std::chrono::seconds(1);

bool answeredBy(const std::string& display, std::uint32_t window, const std::function<void()>& meanwhile,
                std::chrono::steady_clock::time_point deadline)
{
    WindowPinger pinger(display, window);
    if (!pinger.connected())
        return false;
    pinger.send();
    // Every ping of this call went out after the call began: the answer to any of them will do.
    auto again = std::chrono::steady_clock::now() + kPingAgain;
    while (!pinger.answered(meanwhile ? 0 : 5) && pinger.connected()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        if (now >= again) {
            pinger.resend();
            again = now + kPingAgain;
        }
        if (meanwhile)
            meanwhile();
    }
    return pinger.answered(0);
}

}  // namespace

bool pingAnswered(const std::string& display, std::uint32_t window, const std::function<void()>& meanwhile)
{
    return answeredBy(display, window, meanwhile, std::chrono::steady_clock::now() + kAnswerBound);
}

bool programCaughtUp(const std::string& display, std::uint32_t window, const std::function<void()>& meanwhile)
{
    // One bound for the three answers, so that waiting on a program that stopped answering
    // costs it once, not thrice.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    if (!answeredBy(display, window, meanwhile, deadline))
        return false;
    // A window's update is painted on a timer of a few milliseconds: once that time is past,
    // two more answers mean two more rounds of the loop, the timer's among them.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < due) {
        if (meanwhile)
            meanwhile();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return answeredBy(display, window, meanwhile, deadline) && answeredBy(display, window, meanwhile, deadline);
}

std::uint32_t inputFocus(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::uint32_t focus = 0;
    if (!xcb_connection_has_error(c)) {
        Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (r && r->focus != XCB_INPUT_FOCUS_POINTER_ROOT)
            focus = r->focus;
    }
    xcb_disconnect(c);
    return focus;
}

XvfbServer::~XvfbServer()
{
    stop(m_wm);
    stop(m_xvfb);
}

void XvfbServer::stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    // Asked to end, then made to: a server or manager stuck on its way out must not hold the
    // test program's own end up until the test runner's timeout.
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace orvane::test

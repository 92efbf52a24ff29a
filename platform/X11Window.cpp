/*
 * Holds one xcb connection and turns window questions into request and reply pairs on it. The
 * constructor connects and picks the root window of the wanted screen; when either step fails the
 * connection is dropped, and the public methods that talk to the server test for that first.
 * Titles are read as 8-bit properties, directly for one window or in batches while the whole tree
 * is walked. Messages, activation and raising go out as events and requests whose errors are
 * waited for where a result is returned. A claimed selection hangs on a hidden window that lives
 * as long as the connection.
 */
#include "X11Window.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace orvane {

namespace {

// xcb hands out replies as malloc blocks owned by the caller, so they are released with free and
// not delete.
template <typename T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

}  // namespace

void TX11Window::Disconnect::operator()(xcb_connection_t* c) const
{
    xcb_disconnect(c);
}

TX11Window::TX11Window(const std::string& display)
{
    int screenNo = 0;
    // A null name makes xcb read DISPLAY. The screen number comes out of the display string:
    // ":0.1" sets screenNo to 1.
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNo);
    m_Connection.reset(c);
    // xcb returns an object even for a failed connection, and that object has to be disconnected
    // too; the reset does it and leaves the null that Connected() tests.
    if (!c || xcb_connection_has_error(c)) {
        m_Connection.reset();
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // rem counts the screens left, this one included. With one screen and screenNo 1, a single
    // step brings it to 0, and the object ends up unconnected.
    for (int i = 0; i < screenNo && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        m_Connection.reset();
        return;
    }
    m_Root = it.data->root;
}

// Dropping the connection also ends a claimed selection: the server destroys m_SelectionWindow
// along with its client.
TX11Window::~TX11Window() = default;

bool TX11Window::Connected() const
{
    return m_Connection != nullptr;
}

TXWindowId TX11Window::Root() const
{
    return m_Root;
}

std::uint32_t TX11Window::Atom(const std::string& name) const
{
    if (!m_Connection)
        return XCB_ATOM_NONE;
    xcb_connection_t* c = m_Connection.get();
    // The 0 is only_if_exists: an atom nobody has used yet is created rather than reported as
    // missing.
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return r ? r->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

// The caller has checked m_Connection; it is used here without a test.
std::string TX11Window::TextProperty(TXWindowId window, std::uint32_t property, std::uint32_t type) const
{
    xcb_connection_t* c = m_Connection.get();
    xcb_generic_error_t* err = nullptr;
    // The length counts 4-byte units, so at most 16384 bytes of the value are read and a longer
    // text is cut there.
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), &err));
    std::free(err);
    // A missing property answers with format 0. One of another type than asked for answers with
    // its own format but no bytes, and so gives an empty string.
    if (!r || r->format != 8)
        return {};
    const int len = xcb_get_property_value_length(r.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<size_t>(len));
}

std::string TX11Window::Title(TXWindowId window) const
{
    if (!m_Connection)
        return {};
    const std::uint32_t netName = Atom("_NET_WM_NAME");
    const std::uint32_t utf8 = Atom("UTF8_STRING");
    std::string t = TextProperty(window, netName, utf8);
    // An empty _NET_WM_NAME falls back just as a missing one does.
    if (t.empty())
        t = TextProperty(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    return t;
}

bool TX11Window::Exists(TXWindowId window) const
{
    if (!m_Connection || window == 0)
        return false;
    xcb_connection_t* c = m_Connection.get();
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &err));
    std::free(err);
    return r != nullptr;
}

// Matches are recorded while their parent is expanded: if the root holds A and B, A holds C, and
// all three carry the title, the result is A, B, C.
std::vector<TXWindowId> TX11Window::FindAllByTitle(const std::string& title) const
{
    std::vector<TXWindowId> found;
    if (!m_Connection)
        return found;
    xcb_connection_t* c = m_Connection.get();
    const std::uint32_t netName = Atom("_NET_WM_NAME");
    const std::uint32_t utf8 = Atom("UTF8_STRING");

    // Depth first in tree order. A window that is destroyed between the listing of its parent
    // and the questions about it answers with an error reply, and is passed over.
    std::vector<TXWindowId> stack{m_Root};
    while (!stack.empty()) {
        const TXWindowId w = stack.back();
        stack.pop_back();
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), &err));
        std::free(err);
        if (!tree)
            continue;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());

        // Ask for both titles of every child at once, then collect the answers.
        std::vector<xcb_get_property_cookie_t> net(static_cast<size_t>(n)), plain(static_cast<size_t>(n));
        // Sending all requests before reading the first reply spares a round trip per title. 1024
        // units are 4096 bytes, so a longer title takes part with its beginning only.
        for (int i = 0; i < n; ++i) {
            net[static_cast<size_t>(i)] = xcb_get_property(c, 0, kids[i], netName, utf8, 0, 1024);
            plain[static_cast<size_t>(i)] =
                xcb_get_property(c, 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
        }
        std::vector<TXWindowId> level;
        for (int i = 0; i < n; ++i) {
            std::string t;
            // Both replies are fetched even when the first already gave the title; an unfetched
            // one would stay queued inside xcb.
            for (auto cookie : {net[static_cast<size_t>(i)], plain[static_cast<size_t>(i)]}) {
                xcb_generic_error_t* e = nullptr;
                Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, &e));
                std::free(e);
                if (t.empty() && r && r->format == 8) {
                    const int len = xcb_get_property_value_length(r.get());
                    t.assign(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<size_t>(len));
                }
            }
            // A window with neither title compares as an empty string.
            if (t == title)
                found.push_back(kids[i]);
            level.push_back(kids[i]);
        }
        // Push in reverse so that the first child is walked first.
        for (auto it = level.rbegin(); it != level.rend(); ++it)
            stack.push_back(*it);
    }
    return found;
}

TXWindowId TX11Window::FindByTitle(const std::string& title) const
{
    const auto all = FindAllByTitle(title);
    return all.empty() ? 0 : all.front();
}

namespace {

// A 32-bit client message for `window`, as both the page command and the window
// manager's activation request are sent.
xcb_client_message_event_t ClientMessage(std::uint32_t window, std::uint32_t type,
                                         const std::array<std::int32_t, 5>& data)
{
    xcb_client_message_event_t ev;
    // The whole structure goes over the wire as it is, so fields not set below must be zero.
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = type;
    for (size_t i = 0; i < data.size(); ++i)
        ev.data.data32[i] = static_cast<std::uint32_t>(data[i]);
    return ev;
}

}  // namespace

bool TX11Window::SendClientMessage(TXWindowId window, const std::string& messageType,
                                   const std::array<std::int32_t, 5>& data) const
{
    if (!m_Connection || window == 0)
        return false;
    xcb_connection_t* c = m_Connection.get();
    const xcb_client_message_event_t ev = ClientMessage(window, Atom(messageType), data);
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    xcb_void_cookie_t cookie =
        xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    // Waits for the server's verdict. True means that the server accepted the event, not that the
    // receiver acted on it.
    xcb_generic_error_t* err = xcb_request_check(c, cookie);
    const bool ok = err == nullptr;
    std::free(err);
    return ok;
}

bool TX11Window::Activate(TXWindowId window) const
{
    if (!m_Connection || window == 0)
        return false;
    xcb_connection_t* c = m_Connection.get();
    // Source 2 (a pager): window managers obey such requests.
    const xcb_client_message_event_t ev =
        ClientMessage(window, Atom("_NET_ACTIVE_WINDOW"), {2, static_cast<std::int32_t>(XCB_CURRENT_TIME), 0, 0, 0});
    // Sent to the root with the substructure masks, which is where a window manager listens. No
    // error is collected for it; the result comes from the raise below.
    xcb_send_event(c, 0, m_Root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_void_cookie_t cookie = xcb_configure_window_checked(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_generic_error_t* err = xcb_request_check(c, cookie);
    const bool ok = err == nullptr;
    std::free(err);
    return ok;
}

bool TX11Window::ClaimSelection(const std::string& name)
{
    if (!m_Connection)
        return false;
    xcb_connection_t* c = m_Connection.get();
    const std::uint32_t selection = Atom(name);
    // One window serves all claims, so claiming a selection this object already owns succeeds
    // again.
    if (m_SelectionWindow == 0) {
        m_SelectionWindow = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, m_SelectionWindow, m_Root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    // Until the ungrab, requests of other clients wait, so nobody can take the selection between
    // the question and the claim.
    xcb_grab_server(c);
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    bool claimed = false;
    if (owner && (owner->owner == XCB_NONE || owner->owner == m_SelectionWindow)) {
        xcb_set_selection_owner(c, m_SelectionWindow, selection, XCB_CURRENT_TIME);
        // Setting an owner has no reply, so asking again is the way to learn whether it took
        // effect.
        Reply<xcb_get_selection_owner_reply_t> now(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
        claimed = now && now->owner == m_SelectionWindow;
    }
    xcb_ungrab_server(c);
    // The ungrab has no reply to wait for either; left in the output buffer, it would keep the
    // other clients blocked.
    xcb_flush(c);
    return claimed;
}

std::vector<TXWindowId> TX11Window::StackingOrder() const
{
    std::vector<TXWindowId> order;
    if (!m_Connection)
        return order;
    xcb_connection_t* c = m_Connection.get();
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, m_Root, Atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!r || r->format != 32)
        return order;
    const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes and an id takes four: 12 bytes are three windows.
    order.assign(w, w + xcb_get_property_value_length(r.get()) / 4);
    return order;
}

}  // namespace orvane

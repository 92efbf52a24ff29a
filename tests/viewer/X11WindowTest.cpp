// The X11 window helper against a real X server.

#include "TestSupport.h"
#include "X11Window.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace orvane;
using namespace orvane::test;

namespace {

// A raw connection of the test itself, with a few windows of its own.
struct Client {
    explicit Client(const std::string& display) : c(xcb_connect(display.c_str(), nullptr))
    {
        // The first screen's root becomes the parent of the windows. The screen data belongs to
        // the connection and is not freed here.
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~Client() { xcb_disconnect(c); }

    xcb_atom_t atom(const char* name)
    {
        // The 0 asks the server to create the atom if it does not exist yet. The reply is
        // allocated by xcb and freed by the caller, and a missing reply gives atom 0.
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }

    // An empty name leaves that property unset, so a window can carry the old title alone or both.
    // No events are selected on the window. The flush sends the requests without waiting for them,
    // so call sync() before another connection looks.
    xcb_window_t window(const std::string& wmName, const std::string& netName = {})
    {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        if (!wmName.empty())
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                static_cast<uint32_t>(wmName.size()), wmName.data());
        if (!netName.empty())
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                                static_cast<uint32_t>(netName.size()), netName.data());
        xcb_map_window(c, w);
        xcb_flush(c);
        return w;
    }
    // A round trip: the server has carried out every request before, so another connection
    // that looks next finds what they made.
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    xcb_connection_t* c;
    xcb_screen_t* screen;
};

// A successful try takes the selection, so true means that x11 now owns it. Trying again is needed
// because the server releases a closed connection's selections in its own time.
bool waitForClaim(TX11Window& x11, const std::string& name)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (x11.ClaimSelection(name))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(X11Window, FindsWindowsByEitherTitle)
{
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    Client client(x.display());
    const xcb_window_t plain = client.window("Plain title");
    // The old title differs from the new one, so the checks below can tell which property was
    // read.
    const xcb_window_t both = client.window("old name", "Nouveau titre \xc3\xa9t\xc3\xa9");
    client.sync();
    TX11Window x11(x.display());
    ASSERT_TRUE(x11.Connected());
    EXPECT_EQ(x11.Title(plain), "Plain title");
    EXPECT_EQ(x11.Title(both), "Nouveau titre \xc3\xa9t\xc3\xa9");  // _NET_WM_NAME wins
    EXPECT_EQ(x11.FindByTitle("Plain title"), plain);
    EXPECT_EQ(x11.FindByTitle("Nouveau titre \xc3\xa9t\xc3\xa9"), both);
    EXPECT_EQ(x11.FindByTitle("old name"), 0u);
    EXPECT_EQ(x11.FindByTitle("Plain"), 0u);  // whole titles only

    xcb_destroy_window(client.c, plain);
    // Without this round trip the helper's connection might be served first and still see the
    // window.
    client.sync();
    EXPECT_FALSE(x11.Exists(plain));
    EXPECT_EQ(x11.Title(plain), "");
    EXPECT_FALSE(x11.SendClientMessage(plain, "ORVANE_TEST", {1, 2, 3, 4, 5}));
    EXPECT_EQ(x11.FindByTitle("Plain title"), 0u);

    // No server answers on this display. The object can still be built and asked, and its lookup
    // gives 0.
    TX11Window none(":999999");
    EXPECT_FALSE(none.Connected());
    EXPECT_EQ(none.FindByTitle("Plain title"), 0u);
}

TEST(X11Window, LookupSurvivesWindowsThatVanish)
{
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    Client client(x.display());
    const xcb_window_t stable = client.window("stable");
    client.sync();

    // Another client makes and destroys titled windows as fast as it can meanwhile.
    std::atomic<bool> stop{false};
    // The thread has a connection of its own. A lookup may thus list a window that is gone by the
    // time its title is asked for.
    std::thread churn([&] {
        Client other(x.display());
        while (!stop) {
            std::vector<xcb_window_t> ws;
            for (int i = 0; i < 20; ++i)
                ws.push_back(other.window("churn"));
            for (xcb_window_t w : ws)
                xcb_destroy_window(other.c, w);
            xcb_flush(other.c);
        }
    });
    TX11Window x11(x.display());
    for (int i = 0; i < 200; ++i) {
        const auto found = x11.FindAllByTitle("stable");
        // The lasting window must turn up exactly once in each pass, whatever vanishes around it.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front(), stable);
        // The number of hits changes from moment to moment, so the result is ignored and only
        // getting through the call counts.
        x11.FindAllByTitle("churn");
    }
    // Must come before the join, since the thread loops until it sees the flag.
    stop = true;
    churn.join();
}

TEST(X11Window, ClientMessageArrivesAsSent)
{
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    Client client(x.display());
    const xcb_window_t w = client.window("target");
    client.sync();
    TX11Window x11(x.display());
    // The negative value shows whether the sign survives, since the event stores its data as
    // unsigned 32-bit numbers that are cast back below.
    ASSERT_TRUE(x11.SendClientMessage(w, "ORVANE_TEST", {1129, 0, -7, 0, 42}));

    // The server gives one number per atom name to all connections, so this equals the type the
    // helper used.
    const xcb_atom_t type = client.atom("ORVANE_TEST");
    bool got = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!got && std::chrono::steady_clock::now() < deadline) {
        // The polled connection is the one that created the window, and X delivers an event sent
        // with an empty mask to the window's creator. Polling returns null when nothing is queued,
        // so the deadline can end the wait.
        xcb_generic_event_t* ev = xcb_poll_for_event(client.c);
        if (!ev) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The top bit marks events made by SendEvent and has to be masked off: 161 & 0x7f is 33,
        // the client message code.
        if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
            EXPECT_EQ(cm->window, w);
            EXPECT_EQ(cm->type, type);
            EXPECT_EQ(cm->format, 32);
            EXPECT_EQ(static_cast<int32_t>(cm->data.data32[0]), 1129);
            EXPECT_EQ(static_cast<int32_t>(cm->data.data32[2]), -7);
            EXPECT_EQ(static_cast<int32_t>(cm->data.data32[4]), 42);
            got = true;
        }
        std::free(ev);
    }
    EXPECT_TRUE(got);
}

TEST(X11Window, OneClaimOfASelectionWins)
{
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    // Held by pointer so that its connection can be closed in the middle of the test while the
    // second one stays open.
    auto first = std::make_unique<TX11Window>(x.display());
    TX11Window second(x.display());
    EXPECT_TRUE(first->ClaimSelection("ORVANE_TEST_CLAIM"));
    EXPECT_TRUE(first->ClaimSelection("ORVANE_TEST_CLAIM"));  // still ours
    EXPECT_FALSE(second.ClaimSelection("ORVANE_TEST_CLAIM"));
    first.reset();  // the claim goes with its connection
    EXPECT_TRUE(waitForClaim(second, "ORVANE_TEST_CLAIM"));
}

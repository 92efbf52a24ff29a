#pragma once
// Small access to the windows of an X display: finding top-level windows by title, reading a
// title, sending a client message and bringing a window to the front. Every request is
// checked, so windows that vanish while they are being looked at are simply skipped.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace orvane {

using TXWindowId = std::uint32_t;

class TX11Window {
public:
    // Connects to `display` (empty: the DISPLAY environment variable). Connected() tells
    // whether it worked; every other call then does nothing and returns an empty result.
    explicit TX11Window(const std::string& display = {});
    ~TX11Window();
    TX11Window(const TX11Window&) = delete;
    TX11Window& operator=(const TX11Window&) = delete;

    bool Connected() const;
    TXWindowId Root() const;

    // Every window below the root whose title is exactly `title`, in tree order.
    std::vector<TXWindowId> FindAllByTitle(const std::string& title) const;
    // The first of them, 0 when there is none.
    TXWindowId FindByTitle(const std::string& title) const;

    // _NET_WM_NAME when the window has one, else WM_NAME; empty when it has none or is gone.
    std::string Title(TXWindowId window) const;
    bool Exists(TXWindowId window) const;

    // Sends a 32-bit client message of type `messageType` (an atom name) to `window`.
    bool SendClientMessage(TXWindowId window, const std::string& messageType,
                           const std::array<std::int32_t, 5>& data) const;

    // Asks the window manager to activate `window` (as a pager does, so focus-stealing rules
    // do not apply) and raises it; without a window manager the raise alone does it.
    bool Activate(TXWindowId window) const;

    // The window manager's client list, bottom to top (empty without a window manager).
    std::vector<TXWindowId> StackingOrder() const;

    // Makes this connection the owner of the selection `name`, unless another client owns it
    // already; check and claim happen under a server grab, so of two clients racing for it
    // exactly one wins. The claim holds while this object lives.
    bool ClaimSelection(const std::string& name);

    std::uint32_t Atom(const std::string& name) const;
    xcb_connection_t* Connection() const { return m_Connection.get(); }

private:
    struct Disconnect {
        void operator()(xcb_connection_t* c) const;
    };
    std::unique_ptr<xcb_connection_t, Disconnect> m_Connection;
    TXWindowId m_Root = 0;
    TXWindowId m_SelectionWindow = 0;

    std::string TextProperty(TXWindowId window, std::uint32_t property, std::uint32_t type) const;
};

}  // namespace orvane

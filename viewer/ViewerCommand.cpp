/*
 * Picks viewer commands out of the X11 events that pass through the application. The constructor
 * looks up the atom by its name, and nativeEventFilter passes on the command of each client
 * message that carries it. While m_Atom is 0, as without X11, events are left to Qt.
 */
#include "ViewerCommand.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace orvane {

TViewerCommandFilter::TViewerCommandFilter(std::function<std::uint32_t()> window, std::function<void(int)> onCommand)
    : m_Window(std::move(window)), m_OnCommand(std::move(onCommand))
{
    if (auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        xcb_connection_t* c = x11->connection();
        const auto len = static_cast<std::uint16_t>(std::strlen(kViewerCommandAtom));
        // The call waits for the server's reply, which xcb allocates and the caller must free.
        if (auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, len, kViewerCommandAtom), nullptr)) {
            m_Atom = r->atom;
            std::free(r);
        }
    }
}

bool TViewerCommandFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (m_Atom == 0 || eventType != "xcb_generic_event_t")
        return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client: 0xa1 becomes 0x21, the client message
    // code.
    if ((ev->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
    // The window is asked for anew with each matching message, so a changed window id is followed.
    if (cm->type != m_Atom || cm->format != 32 || cm->window != m_Window() ||
        static_cast<std::int32_t>(cm->data.data32[0]) != WM_VIEWERCOMMAND)
        return false;
    m_OnCommand(static_cast<std::int32_t>(cm->data.data32[2]));
    return true;
}

}  // namespace orvane

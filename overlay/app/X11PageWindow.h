#pragma once
// What the overlay page tells the X server straight, on the application's own connection: its
// bounding shape for the colour key (the SHAPE extension) and its opacity (the EWMH
// _NET_WM_WINDOW_OPACITY property, which a compositor shows). The toolkit does not always pass
// these on for a top-level window that is already shown.

#include <QRegion>

#include <cstdint>

namespace orvane {

// Sets the bounding shape of `Window` on the application's X connection to Region (window
// coordinates); an empty region removes the shape (the window is whole again). False when
// the application does not run on X or the server has no SHAPE extension.
bool SetX11BoundingShape(std::uint32_t Window, const QRegion& Region, bool Whole);

// Removes the window's input shape: the mouse reaches the whole window again (within its
// bounding shape), whatever size it has now or gets later. False as above.
bool ResetX11InputShape(std::uint32_t Window);

// Sets the window's opacity property to Alpha of 255 (255 writes the fully opaque value).
bool SetX11Opacity(std::uint32_t Window, int Alpha);

}  // namespace orvane

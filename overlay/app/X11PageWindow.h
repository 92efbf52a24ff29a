#pragma once
// What the overlay page tells the X server straight, on the application's own connection: its
// bounding shape for the colour key and its input shape for click-through (the SHAPE
// extension), and its opacity (the EWMH _NET_WM_WINDOW_OPACITY property, which a compositor
// shows). The toolkit does not always pass these on for a top-level window that is already
// shown.

#include <QImage>

#include <cstdint>

namespace orvane {

// Sets the bounding shape of `Window` on the application's X connection to the set pixels of
// Keep (a 1-bit picture of the window's size in QImage::Format_MonoLSB; bit 1 keeps a pixel,
// whatever the colour table says); a null picture removes the shape (the window is whole
// again). False when the application does not run on X or the server has no SHAPE extension.
bool SetX11BoundingShape(std::uint32_t Window, const QImage& Keep);

// PassThrough: the window takes no mouse input at all (an empty input shape), and the mouse
// reaches the windows below it; key input still comes while the window has the focus.
// Otherwise the input shape is removed: the mouse reaches the whole window again (within its
// bounding shape), whatever size it has now or gets later. False as above.
bool SetX11InputPassThrough(std::uint32_t Window, bool PassThrough);

// Sets the window's opacity property to Alpha of 255 (255 writes the fully opaque value).
bool SetX11Opacity(std::uint32_t Window, int Alpha);

}  // namespace orvane

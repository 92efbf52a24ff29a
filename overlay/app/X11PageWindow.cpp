#include "X11PageWindow.h"

#include <QGuiApplication>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

namespace orvane {

namespace {

xcb_connection_t* AppConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The application's connection, when there is a window and the server shapes windows.
xcb_connection_t* ShapeConnection(std::uint32_t Window)
{
    xcb_connection_t* c = AppConnection();
    if (!c || Window == 0)
        return nullptr;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shape_id);
    return ext && ext->present ? c : nullptr;
}

}  // namespace

bool SetX11Opacity(std::uint32_t Window, int Alpha)
{
    xcb_connection_t* c = AppConnection();
    if (!c || Window == 0)
        return false;
    static const char kName[] = "_NET_WM_WINDOW_OPACITY";
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
    if (!r)
        return false;
    const xcb_atom_t atom = r->atom;
    std::free(r);
    const double level = static_cast<double>(std::clamp(Alpha, 0, 255)) / 255.0;
    const auto value = static_cast<std::uint32_t>(std::llround(level * 4294967295.0));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, Window, atom, XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_flush(c);
    return true;
}

bool SetX11InputPassThrough(std::uint32_t Window, bool PassThrough)
{
    xcb_connection_t* c = ShapeConnection(Window);
    if (!c)
        return false;
    // Set here rather than through the toolkit's input-transparency flag: with that flag the
    // toolkit stops asking the server for the window's key events too, and the key that
    // switches click-through off again would never arrive.
    if (PassThrough)
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, Window, 0, 0, 0,
                             nullptr);
    else
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, Window, 0, 0, XCB_NONE);
    xcb_flush(c);
    return true;
}

namespace {

// A request carrying part of a mask stays this small, so that it is far below any server's
// request limit (the core protocol's is 256 KiB without BIG-REQUESTS, at least 16 KiB).
constexpr std::size_t kMaskRequestBytes = 64 * 1024;
// Bytes of a PutImage request before its data.
constexpr std::size_t kPutImageHeader = 24;

// Keep's rows in the server's layout of a 1-bit image: rows padded to the scanline pad, each
// pixel at the bit and byte that the server's bit and byte orders within a scanline unit give.
std::vector<std::uint8_t> ServerBitmap(const xcb_setup_t& Setup, const QImage& Keep, std::size_t& Stride)
{
    const int unit = Setup.bitmap_format_scanline_unit;  // 8, 16 or 32 bits
    const int pad = Setup.bitmap_format_scanline_pad;
    const bool lsbBits = Setup.bitmap_format_bit_order == XCB_IMAGE_ORDER_LSB_FIRST;
    const bool lsbBytes = Setup.image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    // Where pixel i of a scanline unit lands: its byte in the unit and its bit in that byte.
    std::vector<std::pair<int, std::uint8_t>> place(static_cast<std::size_t>(unit));
    for (int i = 0; i < unit; ++i) {
        const int significance = lsbBits ? i : unit - 1 - i;
        const int byte = lsbBytes ? significance / 8 : unit / 8 - 1 - significance / 8;
        place[static_cast<std::size_t>(i)] = {byte, static_cast<std::uint8_t>(1u << (significance % 8))};
    }
    const int width = Keep.width(), height = Keep.height();
    Stride = static_cast<std::size_t>((width + pad - 1) / pad * pad / 8);
    std::vector<std::uint8_t> bits(Stride * static_cast<std::size_t>(height), 0);
    for (int y = 0; y < height; ++y) {
        const uchar* src = Keep.constScanLine(y);
        std::uint8_t* dst = bits.data() + Stride * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
            if (!(src[x >> 3] & (1u << (x & 7))))
                continue;
            const auto& [byte, bit] = place[static_cast<std::size_t>(x % unit)];
            dst[x / unit * (unit / 8) + byte] |= bit;
        }
    }
    return bits;
}

}  // namespace

bool SetX11BoundingShape(std::uint32_t Window, const QImage& Keep)
{
    xcb_connection_t* c = ShapeConnection(Window);
    if (!c)
        return false;
    if (Keep.isNull()) {
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, Window, 0, 0, XCB_NONE);
        xcb_flush(c);
        return true;
    }
    // A 1-bit mask, not a list of rectangles: a fine pattern is hundreds of thousands of
    // rectangles, more than one request carries, and the server then keeps an empty shape
    // (the page vanishes). The mask's size is bounded by the window's, and it goes in strips.
    const QImage keep = Keep.format() == QImage::Format_MonoLSB ? Keep : Keep.convertToFormat(QImage::Format_MonoLSB);
    std::size_t stride = 0;
    const std::vector<std::uint8_t> bits = ServerBitmap(*xcb_get_setup(c), keep, stride);
    const auto width = static_cast<std::uint16_t>(keep.width());
    const auto height = static_cast<std::uint16_t>(keep.height());
    const xcb_pixmap_t mask = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, mask, Window, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, mask, 0, nullptr);
    const std::size_t limit =
        std::min<std::size_t>(kMaskRequestBytes, static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4);
    const std::size_t rowsPerRequest = std::max<std::size_t>(1, (limit - kPutImageHeader) / stride);
    for (std::size_t y = 0; y < height; y += rowsPerRequest) {
        const std::size_t rows = std::min<std::size_t>(rowsPerRequest, height - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_XY_PIXMAP, mask, gc, width, static_cast<std::uint16_t>(rows), 0,
                      static_cast<std::int16_t>(y), 0, 1, static_cast<std::uint32_t>(rows * stride),
                      bits.data() + y * stride);
    }
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, Window, 0, 0, mask);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, mask);
    xcb_flush(c);
    return true;
}

}  // namespace orvane

#include "X11PageWindow.h"

#include <QGuiApplication>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

bool ResetX11InputShape(std::uint32_t Window)
{
    xcb_connection_t* c = ShapeConnection(Window);
    if (!c)
        return false;
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, Window, 0, 0, XCB_NONE);
    xcb_flush(c);
    return true;
}

bool SetX11BoundingShape(std::uint32_t Window, const QRegion& Region, bool Whole)
{
    xcb_connection_t* c = ShapeConnection(Window);
    if (!c)
        return false;
    if (Whole) {
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, Window, 0, 0, XCB_NONE);
    } else {
        std::vector<xcb_rectangle_t> rects;
        for (const QRect& r : Region)
            rects.push_back({static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()), static_cast<uint16_t>(r.width()),
                             static_cast<uint16_t>(r.height())});
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, Window, 0, 0,
                             static_cast<uint32_t>(rects.size()), rects.data());
    }
    xcb_flush(c);
    return true;
}

}  // namespace orvane

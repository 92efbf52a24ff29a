#pragma once
// The overlay page's geometry rules, apart from any window: which border zone a pointer is in,
// the steps of the controller's arrow buttons, and centring on a monitor.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace orvane {

// Hit-test results of the page's borders, numbered as the system's hit-test codes.
enum class THitZone : int {
    Default = 0,
    Left = 10,
    Right = 11,
    Top = 12,
    TopLeft = 13,
    TopRight = 14,
    Bottom = 15,
    BottomLeft = 16,
    BottomRight = 17,
};

// How near (pixels inside the edge) the pointer must be for a border zone.
constexpr int kEdgeZone = 6;
// The page never becomes smaller than this.
constexpr int kPageMinWidth = 50, kPageMinHeight = 50;

// Zone of screen point P on a page with screen bounds Bounds; Default when not Resizable.
THitZone HitTestBorders(const QRect& Bounds, const QPoint& P, bool Resizable);

// The arrow buttons held down, in the order their steps take precedence.
struct TArrowFlags {
    bool LDown = false, RDown = false, UDown = false, DDown = false;  // move
    bool wAdd = false, wSub = false, hAdd = false, hSub = false;      // size
    bool AnyMove() const { return LDown || RDown || UDown || DDown; }
    bool AnySize() const { return wAdd || wSub || hAdd || hSub; }
};

// One tick of the geometry timer on Geometry (left, top, width, height). False when the timer
// must stop instead (nothing held, or what is held is not allowed); then Geometry is unchanged.
// A size step never goes below the minimum page size.
bool GeometryStep(const TArrowFlags& Flags, bool Movable, bool Resizable, QRect& Geometry);

// Top-left that centres Size on a monitor of MonitorSize, in screen coordinates without the
// monitor's own origin (halves truncated toward zero).
QPoint CentredOn(const QSize& MonitorSize, const QSize& Size);

// The page that fits a picture: the picture plus the 2-pixel frame on each side, centred.
QRect FitPageToPicture(const QSize& Picture, const QSize& MonitorSize);

}  // namespace orvane

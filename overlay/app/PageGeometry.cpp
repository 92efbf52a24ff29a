#include "PageGeometry.h"

namespace orvane {

THitZone HitTestBorders(const QRect& Bounds, const QPoint& P, bool Resizable)
{
    if (!Resizable)
        return THitZone::Default;
    // Distances measured inside the page: the left edge pixel is 0 away, the right edge
    // pixel (left + width - 1) too.
    const bool left = P.x() - Bounds.left() <= kEdgeZone;
    const bool right = Bounds.left() + Bounds.width() - 1 - P.x() <= kEdgeZone;
    const bool top = P.y() - Bounds.top() <= kEdgeZone;
    const bool bottom = Bounds.top() + Bounds.height() - 1 - P.y() <= kEdgeZone;
    if (top && left)
        return THitZone::TopLeft;
    if (top && right)
        return THitZone::TopRight;
    if (bottom && left)
        return THitZone::BottomLeft;
    if (bottom && right)
        return THitZone::BottomRight;
    if (top)
        return THitZone::Top;
    if (left)
        return THitZone::Left;
    if (bottom)
        return THitZone::Bottom;
    if (right)
        return THitZone::Right;
    return THitZone::Default;
}

bool GeometryStep(const TArrowFlags& f, bool Movable, bool Resizable, QRect& g)
{
    if (!Movable && !Resizable)
        return false;
    if (f.AnyMove() && !Movable)
        return false;
    if (f.AnySize() && !Resizable)
        return false;
    if (f.LDown)
        g.moveLeft(g.left() - 1);
    else if (f.RDown)
        g.moveLeft(g.left() + 1);
    else if (f.UDown)
        g.moveTop(g.top() - 1);
    else if (f.DDown)
        g.moveTop(g.top() + 1);
    else if (f.wAdd)
        g.setWidth(g.width() + 1);
    else if (f.wSub)
        g.setWidth(std::max(kPageMinWidth, g.width() - 1));
    else if (f.hAdd)
        g.setHeight(g.height() + 1);
    else if (f.hSub)
        g.setHeight(std::max(kPageMinHeight, g.height() - 1));
    else
        return false;
    return true;
}

QPoint CentredOn(const QSize& MonitorSize, const QSize& Size)
{
    return {(MonitorSize.width() - Size.width()) / 2, (MonitorSize.height() - Size.height()) / 2};
}

QRect FitPageToPicture(const QSize& Picture, const QSize& MonitorSize)
{
    const QSize page(Picture.width() + 4, Picture.height() + 4);
    return {CentredOn(MonitorSize, page), page};
}

}  // namespace orvane

/*
 * Places, paints and drags the annotation layers. Painting, hit tests and grips all map between
 * box and view through LayerTransform, so the mouse takes a layer where it is drawn. A drag starts
 * in StartLayerDrag, which keeps a copy of the layer as it was; MoveLayerDrag then works out the
 * layer anew from that copy and the current mouse point, so errors do not add up over many mouse
 * moves.
 */
#include "AnnotationLayers.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QPolygonF>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

constexpr double kGripReach = 6;  // pixels around a grip that take the mouse
constexpr double kMinLayerSize = 3;

QTransform LayerTransform(const TAnnotationLayer& l)
{
    // Turned about the box's centre; a positive angle turns counter-clockwise on the
    // screen, whose y axis points down.
    const QPointF c = l.Box.center();
    // Qt applies the last call to a point first: the centre goes to the origin, the turn is made
    // there, and the centre goes back. With the centre at (50,50) and Rotation 90, the point
    // (100,50) lands on (50,0).
    return QTransform().translate(c.x(), c.y()).rotate(-l.Rotation).translate(-c.x(), -c.y());
}

QFont LayerFont(const TAnnotationLayer& l)
{
    QFont f;
    f.setPointSize(l.FontSize);
    return f;
}

// An arrow pointing left filling the box: the head takes the left half, the shaft half the
// box's height.
QPolygonF LeftArrow(const QRectF& b)
{
    const double x0 = b.left(), x1 = b.left() + b.width() / 2, x2 = b.right();
    const double y0 = b.top(), ym = b.center().y(), y1 = b.bottom();
    const double s0 = b.top() + b.height() / 4, s1 = b.bottom() - b.height() / 4;
    return QPolygonF({{x0, ym}, {x1, y0}, {x1, s0}, {x2, s0}, {x2, s1}, {x1, s1}, {x1, y1}});
}

}  // namespace

QPointF TAnnotationLayer::ToBox(const QPointF& At) const
{
    return LayerTransform(*this).inverted().map(At);
}

QPointF TAnnotationLayer::FromBox(const QPointF& At) const
{
    return LayerTransform(*this).map(At);
}

bool TAnnotationLayer::Contains(const QPointF& At) const
{
    // A thin line is taken by the width of a grip on either side.
    const double reach = Kind == TKind::Line ? kGripReach : 0;
    return Box.adjusted(-reach, -reach, reach, reach).contains(ToBox(At));
}

void TAnnotationLayer::FitText()
{
    if (Kind != TKind::Text || !AutoSize)
        return;
    const QFontMetricsF m(LayerFont(*this));
    Box.setSize(QSizeF(std::ceil(m.horizontalAdvance(Text)) + 2, std::ceil(m.height()) + 2));
}

void TAnnotationLayer::Paint(QPainter& p) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setTransform(LayerTransform(*this), true);
    QPen pen(BorderColor, BorderWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    // A QPen of width 0 still draws a line one pixel wide, so a layer without a border needs no
    // pen at all.
    if (BorderWidth <= 0)
        pen = Qt::NoPen;
    p.setPen(pen);
    p.setBrush(Filled ? QBrush(FillColor) : Qt::NoBrush);
    // The border lies inside the box.
    const double in = BorderWidth / 2.0;
    const QRectF inner = Box.adjusted(in, in, -in, -in);
    switch (Kind) {
    case TKind::Shape:
        if (Shape == TShape::LeftArrow)
            p.drawPolygon(LeftArrow(inner));
        else if (Shape == TShape::Ellipse)
            p.drawEllipse(inner);
        else
            p.drawRect(inner);
        break;
    case TKind::Line: {
        const QPointF from(Box.center().x(), Box.top()), to(Box.center().x(), Box.bottom());
        const double head = ArrowHead ? double(ShapeSize) * std::max(BorderWidth, 1) : 0;
        p.setBrush(Qt::NoBrush);
        // ShapeSize 5 and BorderWidth 3 make a head 15 long and 15 wide; the line ends 7.5 short
        // of the tip so that its blunt end does not stick out past the point.
        p.drawLine(from, QPointF(to.x(), to.y() - head / 2));
        if (ArrowHead) {
            p.setPen(QPen(BorderColor, 1));
            p.setBrush(Filled ? QBrush(FillColor) : QBrush(BorderColor));
            p.drawPolygon(QPolygonF({to, {to.x() - head / 2, to.y() - head}, {to.x() + head / 2, to.y() - head}}));
        }
        break;
    }
    case TKind::Text:
        p.setPen(TextColor);
        p.setFont(LayerFont(*this));
        p.drawText(Box.adjusted(1, 1, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, Text);
        break;
    }
    p.restore();
}

TLayerDrag StartLayerDrag(std::vector<TAnnotationLayer>& Layers, int Interaction, const QPointF& At)
{
    TLayerDrag d;
    auto near = [&](const QPointF& grip) { return std::hypot(grip.x() - At.x(), grip.y() - At.y()) <= kGripReach; };
    // Later layers count as topmost, so the search runs from the end. The grips are tried before
    // the body, since the resize grip sits on the box's corner. A layer hit only in a way the
    // flags forbid is passed over, and one below it can be taken.
    for (int i = static_cast<int>(Layers.size()) - 1; i >= 0; --i) {
        const TAnnotationLayer& l = Layers[static_cast<size_t>(i)];
        if ((Interaction & liResize) && near(l.ResizeGrip()))
            d.Mode = TLayerDrag::TMode::Resize;
        else if ((Interaction & liRotate) && near(l.RotateGrip()))
            d.Mode = TLayerDrag::TMode::Rotate;
        else if ((Interaction & liMove) && l.Contains(At))
            d.Mode = TLayerDrag::TMode::Move;
        else
            continue;
        d.Layer = i;
        d.Start = At;
        d.Before = l;
        return d;
    }
    return d;
}

void MoveLayerDrag(std::vector<TAnnotationLayer>& Layers, const TLayerDrag& Drag, const QPointF& At)
{
    if (Drag.Layer < 0 || Drag.Layer >= static_cast<int>(Layers.size()))
        return;
    TAnnotationLayer& l = Layers[static_cast<size_t>(Drag.Layer)];
    const TAnnotationLayer& b = Drag.Before;
    switch (Drag.Mode) {
    case TLayerDrag::TMode::None:
        break;
    case TLayerDrag::TMode::Move:
        l.Box = b.Box.translated(At - Drag.Start);
        break;
    case TLayerDrag::TMode::Resize: {
        // The lower right corner follows the mouse in the layer's own axes; the top left
        // corner stays where it is on the screen.
        const QPointF corner = b.ToBox(At);
        QRectF box = b.Box;
        box.setRight(std::max(corner.x(), box.left() + kMinLayerSize));
        box.setBottom(std::max(corner.y(), box.top() + kMinLayerSize));
        const QPointF anchor = b.FromBox(b.Box.topLeft());
        l.Box = box;
        // The new size moves the centre that the layer turns about, which would carry the top left
        // corner along. A 10 by 10 box at (0,0) turned by 90 shows that corner at (0,10); widened
        // to 20 it would show at (5,15), so the box shifts by (-5,-5).
        l.Box.translate(anchor - l.FromBox(l.Box.topLeft()));
        break;
    }
    case TLayerDrag::TMode::Rotate: {
        const QPointF c = b.Box.center();
        // The y difference is swapped so that angles grow counter-clockwise, as Rotation does.
        auto angle = [&](const QPointF& p) { return std::atan2(c.y() - p.y(), p.x() - c.x()) * 180.0 / M_PI; };
        l.Rotation = b.Rotation + angle(At) - angle(Drag.Start);
        break;
    }
    }
}

}  // namespace orvane

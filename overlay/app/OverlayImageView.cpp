#include "OverlayImageView.h"

#include <QPainter>
#include <QPolygonF>

#include <algorithm>

namespace orvane {

TOverlayImageView::TOverlayImageView(QWidget* Parent) : QWidget(Parent)
{
    // The page handles every mouse event (drag, resize, wheel); the view only draws.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TOverlayImageView::SetPicture(const QImage& Picture)
{
    // Shared, not copied: the view only reads it, and whoever changes the caller's picture
    // later changes a copy of its own (QImage copies on write).
    m_Picture = Picture;
    m_Offset = {};
    update();
}

void TOverlayImageView::SetZoom(double Percent)
{
    m_Zoom = std::max(0.0, Percent);
    m_Offset = {};
    update();
}

QRectF TOverlayImageView::PictureRect() const
{
    if (m_Picture.isNull())
        return {};
    const QSizeF pic = m_Picture.size();
    QSizeF size;
    if (m_Zoom > 0)
        size = pic * (m_Zoom / 100.0);
    else
        size = pic.scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    const QPointF topLeft((width() - size.width()) / 2.0, (height() - size.height()) / 2.0);
    return {topLeft + m_Offset, size};
}

void TOverlayImageView::ZoomAt(double Factor, const QPointF& At)
{
    if (m_Picture.isNull() || Factor <= 0)
        return;
    const QRectF before = PictureRect();
    const double current = before.width() * 100.0 / m_Picture.width();
    const double next = std::clamp(current * Factor, 1.0, 3200.0);
    // The picture point under At stays under At.
    const QPointF rel((At.x() - before.left()) / before.width(), (At.y() - before.top()) / before.height());
    m_Zoom = next;
    m_Offset = {};
    const QRectF centred = PictureRect();
    m_Offset = At - QPointF(centred.left() + rel.x() * centred.width(), centred.top() + rel.y() * centred.height());
    update();
}

void TOverlayImageView::ScrollBy(const QPoint& Delta)
{
    if (m_Zoom <= 0)
        return;
    m_Offset += Delta;
    update();
}

QRectF TOverlayImageView::VisiblePictureRect() const
{
    const QRectF view(0, 0, width(), height());
    return m_Picture.isNull() ? view : PictureRect().intersected(view);
}

void TOverlayImageView::AddLayer(TAnnotationLayer Layer)
{
    Layer.FitText();
    m_Layers.push_back(std::move(Layer));
    update();
}

void TOverlayImageView::ClearLayers()
{
    m_Layers.clear();
    m_Selected = -1;
    m_LayerDrag = {};
    update();
}

bool TOverlayImageView::LayerPress(const QPointF& At)
{
    m_LayerDrag = StartLayerDrag(m_Layers, MouseInteractLayers, At);
    m_Selected = m_LayerDrag.Layer;
    update();
    return m_Selected >= 0;
}

void TOverlayImageView::LayerMove(const QPointF& At)
{
    if (m_LayerDrag.Layer < 0)
        return;
    MoveLayerDrag(m_Layers, m_LayerDrag, At);
    update();
}

void TOverlayImageView::LayerRelease()
{
    m_LayerDrag = {};
}

void TOverlayImageView::PaintContent(QPainter& p) const
{
    if (!m_Picture.isNull()) {
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform, m_Zoom <= 0);
        p.drawImage(PictureRect(), m_Picture);
        p.restore();
    }
    for (const TAnnotationLayer& l : m_Layers)
        l.Paint(p);
    if (m_Selected >= 0 && m_Selected < static_cast<int>(m_Layers.size())) {
        // The selected layer's outline and grips, in the layer's own colour.
        const TAnnotationLayer& l = m_Layers[static_cast<size_t>(m_Selected)];
        p.save();
        p.setPen(QPen(l.BorderColor.isValid() ? l.BorderColor : l.TextColor, 1, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawPolygon(QPolygonF({l.FromBox(l.Box.topLeft()), l.FromBox(l.Box.topRight()),
                                 l.FromBox(l.Box.bottomRight()), l.FromBox(l.Box.bottomLeft())}));
        p.setPen(Qt::NoPen);
        p.setBrush(l.BorderColor.isValid() ? l.BorderColor : l.TextColor);
        for (const QPointF& g : {l.ResizeGrip(), l.RotateGrip()})
            p.drawRect(QRectF(g.x() - 3, g.y() - 3, 6, 6));
        p.restore();
    }
}

void TOverlayImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (OnDrawBackground)
        OnDrawBackground(p, rect());
    else
        p.fillRect(rect(), Qt::black);
    PaintContent(p);
}

}  // namespace orvane

#include "OverlayImageView.h"

#include <QPainter>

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
    m_Picture = Picture.copy();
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

void TOverlayImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (OnDrawBackground)
        OnDrawBackground(p, rect());
    else
        p.fillRect(rect(), Qt::black);
    if (!m_Picture.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform, m_Zoom <= 0);
        p.drawImage(PictureRect(), m_Picture);
    }
}

}  // namespace orvane

/*
 * Paints one page of a TPdf stretched to the widget's size and converts between view pixels and
 * page points. Changing the page, rotation or active state drops the cached image and asks for a
 * repaint; paintEvent then renders the visible part and lets OnPaint draw on top. Queries go
 * through ToPage to m_Pdf, while PaintSelection brings text areas back through FromPage. The view
 * does not own m_Pdf and uses it unchecked while active, so it must be switched off before the
 * document is closed or destroyed.
 */
#include "PdfView.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <vector>

namespace orvane {

TPdfView::TPdfView(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // Move events then arrive with no button held, so OnMouseMove also hears of plain hovering.
    setMouseTracking(true);
    // Qt no longer clears the background, so paintEvent has to fill the exposed area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPdfView::SetActive(bool value)
{
    // A request to activate without an active document counts as switching off.
    if (value && !(m_Pdf && m_Pdf->Active()))
        value = false;
    if (m_Active == value)
        return;
    m_Active = value;
    m_Cache = QImage();
    // The number may have been stored unchecked while the view was inactive. m_Active must be set
    // before this test, as PageCount() is 0 without it.
    if (m_Active && (m_PageNumber < 1 || m_PageNumber > PageCount()))
        m_PageNumber = 1;
    // Also called on switching off, when PageCount() already gives 0.
    if (OnPageChange)
        OnPageChange();
    update();
}

void TPdfView::SetPageNumber(int page)
{
    // Kept for the next activation, with no range check, callback or repaint.
    if (!m_Active) {
        m_PageNumber = page;
        return;
    }
    if (page < 1 || page > PageCount() || page == m_PageNumber)
        return;
    m_PageNumber = page;
    m_Cache = QImage();
    if (OnPageChange)
        OnPageChange();
    update();
}

int TPdfView::PageCount() const
{
    return m_Active ? m_Pdf->PageCount() : 0;
}

double TPdfView::PageWidth() const
{
    return m_Active ? m_Pdf->PageSize(m_PageNumber).width() : 0;
}

double TPdfView::PageHeight() const
{
    return m_Active ? m_Pdf->PageSize(m_PageNumber).height() : 0;
}

void TPdfView::SetRotation(int degrees)
{
    // Brings any angle to 0, 90, 180 or 270, rounding down: -90 gives 270, 450 gives 90 and 100
    // gives 90.
    m_Rotation = ((degrees % 360) + 360) % 360 / 90 * 90;
    m_Cache = QImage();
    update();
}

QPointF TPdfView::ToPage(QPointF p) const
{
    const double W = PageWidth(), H = PageHeight();
    // At least 1, because a collapsed widget would otherwise cause a division by zero.
    const double w = std::max(1, width()), h = std::max(1, height());
    // On a quarter turn the view's width shows the page's height. With a 600 x 800 page turned by
    // 90 in a view of 800 x 600, pixel (0, 0) is page point (0, 800), the bottom left corner, and
    // pixel (800, 0) is the page's top left.
    switch (m_Rotation) {
    case 90: return {p.y() * W / h, H - p.x() * H / w};
    case 180: return {W - p.x() * W / w, H - p.y() * H / h};
    case 270: return {W - p.y() * W / h, p.x() * H / w};
    default: return {p.x() * W / w, p.y() * H / h};
    }
}

QPointF TPdfView::FromPage(QPointF p) const
{
    const double W = PageWidth(), H = PageHeight();
    // The size is 0 while inactive, and the formulas below divide by it.
    if (W <= 0 || H <= 0)
        return {};
    const double w = width(), h = height();
    // Each case undoes the same case of ToPage: in the example there, page point (0, 800) comes
    // back as pixel (0, 0).
    switch (m_Rotation) {
    case 90: return {(H - p.y()) * w / H, p.x() * h / W};
    case 180: return {(W - p.x()) * w / W, (H - p.y()) * h / H};
    case 270: return {p.y() * w / H, (W - p.x()) * h / W};
    default: return {p.x() * w / W, p.y() * h / H};
    }
}

int TPdfView::CharacterIndexAtPos(QPoint pos, double tolX, double tolY)
{
    if (!m_Active)
        return -1;
    // Only the position is converted. The tolerances are passed on as they are, so they have to be
    // in page points, not pixels.
    return m_Pdf->CharacterIndexAtPos(m_PageNumber, ToPage(pos), tolX, tolY);
}

QChar TPdfView::Character(int index)
{
    return m_Active ? m_Pdf->Character(m_PageNumber, index) : QChar();
}

int TPdfView::CharacterCount()
{
    return m_Active ? m_Pdf->CharacterCount(m_PageNumber) : 0;
}

QString TPdfView::Text(int start, int count)
{
    return m_Active ? m_Pdf->Text(m_PageNumber, start, count) : QString();
}

std::optional<TPdfLinkInfo> TPdfView::LinkAt(QPoint pos, bool annotation)
{
    if (!m_Active)
        return std::nullopt;
    const QPointF p = ToPage(pos);
    // The first link in list order that holds the point wins. Links returns its list by value, so
    // an element can be moved out of it.
    for (TPdfLinkInfo& l : m_Pdf->Links(m_PageNumber)) {
        if (l.Annotation != annotation)
            continue;
        for (const QRectF& r : l.Rects)
            if (r.contains(p))
                return std::move(l);
    }
    return std::nullopt;
}

std::optional<TPdfLinkInfo> TPdfView::LinkAnnotationAtPos(QPoint pos)
{
    return LinkAt(pos, true);
}

std::optional<TPdfLinkInfo> TPdfView::WebLinkAtPos(QPoint pos)
{
    return LinkAt(pos, false);
}

void TPdfView::PaintSelection(QPainter& painter, int start, int end, const QColor& color)
{
    // A negative index, such as the -1 of a failed hit test, paints nothing.
    if (!m_Active || start < 0 || end < 0)
        return;
    const int a = std::min(start, end), b = std::max(start, end);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Areas of one line are joined into one band so that the mark reads as a bar and not as
    // specks.
    std::vector<QRectF> bands;
    // Both ends are included: 7 and 3 give `a` 3 and a count of 5.
    for (const QPolygonF& poly : m_Pdf->TextBounds(m_PageNumber, a, b - a + 1)) {
        QPolygonF v;
        for (const QPointF& p : poly)
            v << FromPage(p);
        // A turn changes which corner is the top left, so the rectangle is rebuilt from all
        // converted points.
        const QRectF r = v.boundingRect();
        bool joined = false;
        for (QRectF& band : bands) {
            // Negative when the two lie apart vertically. Heights 10 and 12 with tops at 100 and
            // 101 overlap by 9, more than half of 10, and are joined; with the second top at 108
            // the overlap is 2 and they stay apart. Joining also avoids multiplying the colour
            // twice where areas overlap.
            const double overlap = std::min(band.bottom(), r.bottom()) - std::max(band.top(), r.top());
            if (overlap > 0.5 * std::min(band.height(), r.height())) {
                band = band.united(r);
                joined = true;
                break;
            }
        }
        if (!joined)
            bands.push_back(r);
    }
    for (const QRectF& band : bands)
        painter.drawRect(band);
    painter.restore();
}

void TPdfView::paintEvent(QPaintEvent* e)
{
    QPainter painter(this);
    painter.fillRect(e->rect(), Qt::white);
    if (!m_Active)
        return;
    // Only the part that can be seen is rendered: a page at 800% would not fit in memory.
    const QRect visible = visibleRegion().boundingRect().intersected(rect());
    if (visible.isEmpty())
        return;
    // Scrolling can expose a part outside m_CacheRect even though page, size and turn are
    // unchanged, so the exposed part is checked as well.
    if (m_Cache.isNull() || m_CachePage != m_PageNumber || m_CacheSize != size() ||
        m_CacheRotation != m_Rotation || !m_CacheRect.contains(e->rect().intersected(visible))) {
        // Rendered in device pixels, so that the page stays sharp on scaled screens.
        const double dpr = devicePixelRatioF();
        // At a ratio of 1.5, a visible part at 100, 200 of size 400 x 300 becomes a clip at 150,
        // 300 of size 600 x 450.
        const QRect deviceClip(QPoint(qRound(visible.left() * dpr), qRound(visible.top() * dpr)),
                               QSize(qRound(visible.width() * dpr), qRound(visible.height() * dpr)));
        m_Cache = m_Pdf->Render(m_PageNumber, size() * dpr, deviceClip, m_Rotation);
        // Makes drawImage show the image at its logical size; at a ratio of 1.5 it would otherwise
        // appear half as large again.
        m_Cache.setDevicePixelRatio(dpr);
        m_CacheRect = visible;
        m_CachePage = m_PageNumber;
        m_CacheSize = size();
        m_CacheRotation = m_Rotation;
    }
    // Placed by the cached part and not by `visible`, which may have shrunk or moved since the
    // image was made.
    painter.drawImage(m_CacheRect.topLeft(), m_Cache);
    if (OnPaint)
        OnPaint(painter);
}

void TPdfView::mousePressEvent(QMouseEvent* e)
{
    // The base handler is not called, so the press does not travel on to the parent widget unless
    // the callback ignores the event.
    if (OnMouseDown)
        OnMouseDown(e, false);
}

void TPdfView::mouseDoubleClickEvent(QMouseEvent* e)
{
    // Qt sends the second press of a double click here instead of to mousePressEvent.
    if (OnMouseDown)
        OnMouseDown(e, true);
}

void TPdfView::mouseMoveEvent(QMouseEvent* e)
{
    if (OnMouseMove)
        OnMouseMove(e);
}

void TPdfView::mouseReleaseEvent(QMouseEvent* e)
{
    if (OnMouseUp)
        OnMouseUp(e);
}

}  // namespace orvane

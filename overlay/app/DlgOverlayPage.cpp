/*
 * Keeps an overlay window's look and its native X11 state in step, and turns mouse and key events
 * into moves, resizes, scrolls, layer edits or calls to the controller. Setters store a flag or
 * value first and touch the native window once it exists; showEvent then applies the cut-out and
 * click-through chosen earlier. Changes to picture, colour, size or zoom end in UpdateColorKey,
 * which redraws the page off screen and derives the window's shape from it. A mouse press picks
 * one drag kind, which later moves follow until a release.
 */
#include "DlgOverlayPage.h"

#include "MonitorDpi.h"
#include "X11PageWindow.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWheelEvent>

#include <algorithm>

namespace orvane {

TdlgOverlayPage::TdlgOverlayPage()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName("dlgOverlayPage");
    setWindowTitle("Overlay");
    // The controller's life is the program's; closing the page alone never ends it.
    setAttribute(Qt::WA_QuitOnClose, false);
    // paintEvent fills the whole rectangle, so Qt need not erase the page before each paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(kPageMinWidth, kPageMinHeight);
    resize(500, 400);
    setWindowOpacity(m_Alpha / 255.0);

    ImageEnView1 = new TOverlayImageView(this);
    ImageEnView1->setGeometry(2, 2, 496, 396);
    // The view is handed the same background routine that UpdateColorKey uses, so the mask can
    // match the screen.
    ImageEnView1->OnDrawBackground = [this](QPainter& p, const QRect& r) { DrawBackground(p, r); };
    new TMonitorDpiWatch(this, [this] { FormAfterMonitorDpiChanged(); });
}

void TdlgOverlayPage::FormAfterMonitorDpiChanged()
{
    FPERCENT = MonitorScale(this);
    FormResize();
}

TdlgOverlayPage::~TdlgOverlayPage() = default;

// The form is kept as a plain pointer and used by later events, so it must stay valid while the
// page handles them. Either callback may be empty; both are tested before use.
void TdlgOverlayPage::SetParams(QWidget* oForm, TPageScrolled cbScrolledFunc, TClickThrough cbClickThrough)
{
    m_oParent = oForm;
    m_cbScrolled = std::move(cbScrolledFunc);
    m_cbClickThrough = std::move(cbClickThrough);
}

QSize TdlgOverlayPage::MonitorSize() const
{
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->geometry().size() : QSize(0, 0);
}

void TdlgOverlayPage::FormResize()
{
    // A margin of two pixels stays free on each side: a 500x400 page gets a 496x396 view. The
    // floor of zero avoids negative sizes.
    ImageEnView1->setGeometry(2, 2, std::max(0, width() - 4), std::max(0, height() - 4));
}

void TdlgOverlayPage::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // A spontaneous show comes from the window system, for example after minimising; returning
    // here keeps the page where the user left it.
    if (e->spontaneous())
        return;
    FormResize();
    move(CentredOn(MonitorSize(), size()));
    UpdateColorKey();
    UpdateInputShape();
}

void TdlgOverlayPage::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    FormResize();
    UpdateColorKey();
    UpdateInputShape();
}

void TdlgOverlayPage::DrawBackground(QPainter& p, const QRect& r) const
{
    // White equals kColorKey, so in annotation mode the cut-out removes the background and leaves
    // the layers.
    p.fillRect(r, m_Annotatable ? QColor(Qt::white) : m_Color);
}

void TdlgOverlayPage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), m_Color);
}

void TdlgOverlayPage::SetColor(const QColor& c)
{
    m_Color = c;
    update();
    ImageEnView1->update();
    UpdateColorKey();
}

void TdlgOverlayPage::SetAlphaBlendValue(int v)
{
    m_Alpha = std::clamp(v, 0, 255);
    setWindowOpacity(m_Alpha / 255.0);
    // Calling winId() earlier would force the native window into being, hence the test.
    if (testAttribute(Qt::WA_WState_Created))
        SetX11Opacity(static_cast<std::uint32_t>(winId()), m_Alpha);
}

void TdlgOverlayPage::SetSeeThrough(bool Value)
{
    m_SeeThrough = Value;
    UpdateColorKey();
}

void TdlgOverlayPage::SetClickThrough(bool OnOff)
{
    m_ClickThrough = OnOff;
    UpdateInputShape();
}

void TdlgOverlayPage::UpdateInputShape()
{
    // On the window itself, so it holds for whatever size the page has now or gets later.
    if (testAttribute(Qt::WA_WState_Created))
        SetX11InputPassThrough(static_cast<std::uint32_t>(winId()), m_ClickThrough);
}

void TdlgOverlayPage::ShowPicture(const QImage& Picture)
{
    // The view must hold the new picture before the key is refreshed, since the mask is computed
    // from the view's content.
    ImageEnView1->SetPicture(Picture);
    update();
    UpdateColorKey();
}

void TdlgOverlayPage::PictureChanged()
{
    ImageEnView1->update();
    UpdateColorKey();
}

// With cut-out on, each call tests every pixel of the page, so the cost grows with its area;
// scrolling and layer drags call it on each mouse move.
void TdlgOverlayPage::UpdateColorKey()
{
    if (!m_SeeThrough) {
        m_VisibleMask = QImage();
        if (testAttribute(Qt::WA_WState_Created))
            SetX11BoundingShape(static_cast<std::uint32_t>(winId()), QImage());
        return;
    }
    // What the page shows, drawn as the page and its view draw it; every pixel of the key
    // colour becomes a hole.
    QImage page(size(), QImage::Format_RGB32);
    {
        // The inner block ends the painter before the pixels are read below.
        QPainter p(&page);
        p.fillRect(page.rect(), m_Color);
        const QRect view = ImageEnView1->geometry();
        p.translate(view.topLeft());
        DrawBackground(p, QRect(QPoint(0, 0), view.size()));
        // The clip is in view coordinates after the translation; it stops a zoomed picture from
        // covering the margin in the mask.
        p.setClipRect(QRect(QPoint(0, 0), view.size()));
        ImageEnView1->PaintContent(p);
    }
    // Bit 1 (drawn black, the bitmap's "set" colour) keeps a pixel.
    QImage keep(page.size(), QImage::Format_MonoLSB);
    keep.setColorCount(2);
    keep.setColor(0, qRgb(255, 255, 255));
    keep.setColor(1, qRgb(0, 0, 0));
    // Starts with all pixels as holes; the loop sets the ones to keep.
    keep.fill(0);
    for (int y = 0; y < page.height(); ++y) {
        const auto* src = reinterpret_cast<const QRgb*>(page.constScanLine(y));
        uchar* bits = keep.scanLine(y);
        // The comparison ignores the top byte, and only exact white matches: 0xFEFFFF stays
        // visible. Bits run from the lowest up, so x = 10 sets bit 2 (value 4) of byte 1.
        for (int x = 0; x < page.width(); ++x)
            if ((src[x] & 0xFFFFFFu) != (kColorKey & 0xFFFFFFu))
                bits[x >> 3] |= static_cast<uchar>(1u << (x & 7));
    }
    m_VisibleMask = keep;
    if (testAttribute(Qt::WA_WState_Created))
        SetX11BoundingShape(static_cast<std::uint32_t>(winId()), keep);
}

QRegion TdlgOverlayPage::VisibleRegion() const
{
    return m_VisibleMask.isNull() ? QRegion(rect()) : QRegion(QBitmap::fromImage(m_VisibleMask));
}

void TdlgOverlayPage::SetAnnotatable(bool Value)
{
    // Without this return, a second switch-on would overwrite the saved geometry with the
    // full-monitor one.
    if (Value == m_Annotatable)
        return;
    if (Value) {
        m_PreRec = geometry();
        m_PreClr = m_Color;
        // Set before the resize, because resizeEvent may rebuild the mask and needs the white
        // background by then.
        m_Annotatable = true;
        ImageEnView1->ClearLayers();
        ImageEnView1->ClearPicture();
        ImageEnView1->SetZoom(100);
        setGeometry(QRect(QPoint(0, 0), MonitorSize()));
        SetSeeThrough(true);
    } else {
        m_Annotatable = false;
        setGeometry(m_PreRec);
        ImageEnView1->ClearLayers();
        ImageEnView1->ClearPicture();
        SetColor(m_PreClr);
        SetSeeThrough(false);
    }
    update();
}

void TdlgOverlayPage::keyPressEvent(QKeyEvent* e)
{
    // Key repeats keep this true while the space bar is held; pressing another key clears it.
    m_SpaceBar = e->key() == Qt::Key_Space;
    QWidget::keyPressEvent(e);
}

void TdlgOverlayPage::keyReleaseEvent(QKeyEvent* e)
{
    // A held key can send repeated releases; acting on them would end space-bar scrolling too
    // early.
    if (e->isAutoRepeat())
        return;
    m_SpaceBar = false;
    if (e->key() == Qt::Key_Shift && m_cbClickThrough)
        m_cbClickThrough(false, m_oParent);
    QWidget::keyReleaseEvent(e);
}

void TdlgOverlayPage::closeEvent(QCloseEvent* e)
{
    // The page lives as long as its controller: closing it (the window manager's close,
    // Alt+F4) closes the overlay, which stops the decoding and ends the program. Hidden
    // alone, it would leave the controller stepping pictures that nobody sees. (The
    // application's own end closes every window too, the controller's close among them.)
    e->setAccepted(!m_oParent || m_oParent->close());
}

void TdlgOverlayPage::UpdateCursor(const QPoint& Global)
{
    switch (HitTestBorders(geometry(), Global, m_Resizable)) {
    case THitZone::TopLeft:
    case THitZone::BottomRight:
        setCursor(Qt::SizeFDiagCursor);
        break;
    case THitZone::TopRight:
    case THitZone::BottomLeft:
        setCursor(Qt::SizeBDiagCursor);
        break;
    case THitZone::Top:
    case THitZone::Bottom:
        setCursor(Qt::SizeVerCursor);
        break;
    case THitZone::Left:
    case THitZone::Right:
        setCursor(Qt::SizeHorCursor);
        break;
    default:
        setCursor(Qt::ArrowCursor);
    }
}

// The order of the tests matters: a resize border wins over everything, then the margin outside
// the view, then annotation layers, then space-bar scrolling, and moving comes last. Positions are
// global because the page's own coordinates shift while it moves.
void TdlgOverlayPage::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    const QPoint global = e->globalPosition().toPoint();
    m_DragStart = global;
    m_DragGeometry = geometry();
    m_DragZone = HitTestBorders(geometry(), global, m_Resizable);
    const bool onView = ImageEnView1->geometry().contains(e->position().toPoint());
    if (m_DragZone != THitZone::Default)
        m_Drag = TDrag::Resize;
    else if (!onView)
        m_Drag = m_Movable ? TDrag::Move : TDrag::None;
    else if (m_Annotatable)
        // The layers take the mouse; the page stays where it is.
        m_Drag = ImageEnView1->LayerPress(e->position() - QPointF(ImageEnView1->pos())) ? TDrag::Layer : TDrag::None;
    else if (m_SpaceBar)
        // The view keeps the mouse: a zoomed picture scrolls.
        m_Drag = TDrag::Scroll;
    else
        m_Drag = m_Movable ? TDrag::Move : TDrag::None;
    if (m_Annotatable && m_Drag != TDrag::Layer)
        PictureChanged();  // the selection is gone
}

void TdlgOverlayPage::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint global = e->globalPosition().toPoint();
    const QPoint d = global - m_DragStart;
    switch (m_Drag) {
    case TDrag::None:
        UpdateCursor(global);
        break;
    case TDrag::Move:
        move(m_DragGeometry.topLeft() + d);
        break;
    case TDrag::Scroll:
        // ScrollBy gets the step since the last event, so the start point advances each time; Move
        // and Resize instead measure from the press and its saved geometry.
        ImageEnView1->ScrollBy(global - m_DragStart);
        m_DragStart = global;
        PictureChanged();
        break;
    case TDrag::Layer:
        ImageEnView1->LayerMove(e->position() - QPointF(ImageEnView1->pos()));
        PictureChanged();
        break;
    case TDrag::Resize: {
        QRect g = m_DragGeometry;
        const int z = static_cast<int>(m_DragZone);
        // Values 13, 14, 16 and 17 each pass one horizontal and one vertical test, so a corner
        // drag moves two edges.
        const bool left = z == 10 || z == 13 || z == 16, right = z == 11 || z == 14 || z == 17;
        const bool top = z >= 12 && z <= 14, bottom = z >= 15 && z <= 17;
        // QRect's right edge is left + width - 1, hence the ones: at the limit left = right -
        // kPageMinWidth + 1, which gives exactly the minimum width while the opposite edge stays
        // put.
        if (left)
            g.setLeft(std::min(g.left() + d.x(), g.right() - kPageMinWidth + 1));
        if (right)
            g.setRight(std::max(g.right() + d.x(), g.left() + kPageMinWidth - 1));
        if (top)
            g.setTop(std::min(g.top() + d.y(), g.bottom() - kPageMinHeight + 1));
        if (bottom)
            g.setBottom(std::max(g.bottom() + d.y(), g.top() + kPageMinHeight - 1));
        setGeometry(g);
        break;
    }
    }
}

void TdlgOverlayPage::mouseReleaseEvent(QMouseEvent*)
{
    if (m_Drag == TDrag::Layer)
        ImageEnView1->LayerRelease();
    m_Drag = TDrag::None;
}

void TdlgOverlayPage::wheelEvent(QWheelEvent* e)
{
    e->accept();
    if (m_Annotatable)
        return;
    const int dy = e->angleDelta().y();
    if (dy == 0)
        return;
    // Control must be the sole modifier; with Shift held as well, the wheel steps items instead.
    // The factors are inverse (1.25 x 0.8 = 1), so one notch in and one out cancel.
    if (e->modifiers() == Qt::ControlModifier) {
        const QPointF at = e->position() - QPointF(ImageEnView1->pos());
        ImageEnView1->ZoomAt(dy > 0 ? 1.25 : 0.8, at);
        PictureChanged();
        return;
    }
    if (m_cbScrolled)
        m_cbScrolled(dy > 0, m_oParent);
}

}  // namespace orvane

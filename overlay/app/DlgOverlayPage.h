#pragma once
// The overlay page: the borderless, stay-on-top, partly transparent window that shows one
// picture over the screen. The controller steers its opacity, colour, cut-out (white
// becomes a hole for the eye and the mouse) and click-through; the page itself is dragged,
// resized at its borders, and reports wheel steps and the Shift key back to the controller.

#include "OverlayImageView.h"
#include "PageGeometry.h"

#include <QColor>
#include <QImage>
#include <QRect>
#include <QRegion>
#include <QWidget>

#include <functional>

namespace orvane {

// The page colour the page starts with (the system's gradient caption colour).
constexpr QRgb kPageColor = 0xFFB9D1EAu;
// The colour that cut-out mode turns into holes.
constexpr QRgb kColorKey = 0xFFFFFFFFu;
// Opacity the page starts with, 0..255.
constexpr int kPageAlpha = 200;

class TdlgOverlayPage : public QWidget {
    Q_OBJECT
public:
    // Called with the controller handed to SetParams.
    using TPageScrolled = std::function<void(bool ScrolledUp, QWidget* ptrForm)>;
    using TClickThrough = std::function<void(bool OnOff, QWidget* ptrForm)>;

    TdlgOverlayPage();
    ~TdlgOverlayPage() override;

    void SetParams(QWidget* oForm, TPageScrolled cbScrolledFunc, TClickThrough cbClickThrough);

    TOverlayImageView* ImageEnView1 = nullptr;
    double FPERCENT = 1.0;

    bool Movable() const { return m_Movable; }
    void SetMovable(bool v) { m_Movable = v; }
    bool Resizable() const { return m_Resizable; }
    void SetResizable(bool v) { m_Resizable = v; }
    bool SeeThrough() const { return m_SeeThrough; }
    void SetSeeThrough(bool Value);
    bool Annotatable() const { return m_Annotatable; }
    void SetAnnotatable(bool Value);

    QColor Color() const { return m_Color; }
    void SetColor(const QColor& c);
    // Opacity 0..255 (the window's alpha-blend value).
    int AlphaBlendValue() const { return m_Alpha; }
    void SetAlphaBlendValue(int v);
    // Mouse input passes through the page to the windows below.
    bool ClickThrough() const { return m_ClickThrough; }
    void SetClickThrough(bool OnOff);

    // Shows a picture (a copy) and refreshes the colour key.
    void ShowPicture(const QImage& Picture);
    // Picture and zoom of the view changed from outside: refresh the colour key.
    void PictureChanged();

    // The monitor the page is on (its size; the origin is not used).
    QSize MonitorSize() const;

    // The monitor's scale changed, or the page went to another monitor.
    void FormAfterMonitorDpiChanged();

    // The region the colour key leaves of the page (page coordinates); the whole page when
    // cut-out is off.
    QRegion VisibleRegion() const;

protected:
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void closeEvent(QCloseEvent*) override;

private:
    void FormResize();
    void DrawBackground(QPainter& p, const QRect& r) const;
    void UpdateColorKey();
    void UpdateInputShape();
    void UpdateCursor(const QPoint& Global);

    QWidget* m_oParent = nullptr;
    bool m_Movable = true;
    bool m_Resizable = true;
    bool m_SpaceBar = false;
    bool m_SeeThrough = false;
    bool m_Annotatable = false;
    bool m_ClickThrough = false;
    QRect m_PreRec;
    QColor m_PreClr = QColor::fromRgb(kPageColor);
    QColor m_Color = QColor::fromRgb(kPageColor);
    int m_Alpha = kPageAlpha;
    TPageScrolled m_cbScrolled;
    TClickThrough m_cbClickThrough;
    // Bit 1 keeps a pixel of the page (QImage::Format_MonoLSB); null while the page is whole.
    QImage m_VisibleMask;
    bool m_FirstShow = true;

    // A drag in progress: what it does and where it started.
    enum class TDrag { None, Move, Resize, Scroll, Layer } m_Drag = TDrag::None;
    THitZone m_DragZone = THitZone::Default;
    QPoint m_DragStart;
    QRect m_DragGeometry;
};

}  // namespace orvane

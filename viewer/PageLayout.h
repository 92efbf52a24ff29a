#pragma once
// Page placement inside the viewer's scroll box for each zoom mode. The scroll box is kept
// as a plain model (size, scroll bars, scroll positions, the page's rectangle) so that the
// layout runs, and is tested, without a display; the widgets only mirror the model.

#include <QRect>
#include <QString>
#include <QStringList>

namespace orvane {

// Items of the zoom list, in order.
inline constexpr int kZoomActualSize = 10;
inline constexpr int kZoomToPage = 11;
inline constexpr int kZoomFitWidth = 12;
QStringList ZoomItems();
// Factor of a fixed item (0..10); 0 for "Zoom to Page" and "Fit Width".
double ZoomFactor(int index);

// Round half to even, as the layout rounds everywhere.
int RoundEven(double v);

// A scroll box whose one child is the page. The child's rectangle is in client coordinates:
// its logical place is (left + HPos, top + VPos). Scroll bars that may show ("visible") do so
// when the child reaches beyond the client area; a hidden bar scrolls nothing.
class TScrollBoxModel {
public:
    TScrollBoxModel(int width = 0, int height = 0, int barSize = 16) : m_Width(width), m_Height(height), m_BarSize(barSize) {}

    void SetSize(int width, int height);
    int Width() const { return m_Width; }    // full width, scroll bars included
    int Height() const { return m_Height; }  // full height, scroll bars included
    int BarSize() const { return m_BarSize; }

    void SetBarsVisible(bool horz, bool vert);
    bool HorzVisible() const { return m_HorzVisible; }
    bool VertVisible() const { return m_VertVisible; }
    bool HorzShown() const { return m_HorzShown; }
    bool VertShown() const { return m_VertShown; }

    int ClientWidth() const { return m_Width - (m_VertShown ? m_BarSize : 0); }
    int ClientHeight() const { return m_Height - (m_HorzShown ? m_BarSize : 0); }

    // Places the child (client coordinates); the bars and positions follow.
    void SetChildBounds(const QRect& r);
    QRect Child() const { return m_Child; }

    int HPos() const { return m_HPos; }
    int VPos() const { return m_VPos; }
    int HMax() const;  // greatest horizontal position
    int VMax() const;
    // Scroll to a position (clamped); the child moves the other way.
    void SetHPos(int pos);
    void SetVPos(int pos);
    // The scroll bars' line step.
    int Increment() const { return 8; }

private:
    void Update();

    int m_Width, m_Height, m_BarSize;
    bool m_HorzVisible = true, m_VertVisible = true;
    bool m_HorzShown = false, m_VertShown = false;
    int m_HPos = 0, m_VPos = 0;
    QRect m_Child;
};

// Lays the page of W x H points out in the box for zoom item `zoomIndex` at `ppi` screen
// pixels per inch. W and H are already swapped for a page turned by 90 or 270 degrees.
void ApplyZoomLayout(TScrollBoxModel& box, int zoomIndex, double W, double H, double ppi);

// Enabled state of the zoom buttons for a zoom item.
bool ZoomInEnabled(int zoomIndex);
bool ZoomOutEnabled(int zoomIndex);

}  // namespace orvane

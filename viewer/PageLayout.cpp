/*
 * Computes where the page sits in the scroll box for a zoom item, and keeps scroll bars, positions
 * and the page rectangle consistent. Each change of size, bar permission or child rectangle ends
 * in Update, which decides the bars and then clamps the positions. ApplyZoomLayout relies on this:
 * it places the page once to settle the bars, then reads the client size and places it again.
 */
#include "PageLayout.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace orvane {

QStringList ZoomItems()
{
    return {"10%", "25%", "50%", "75%", "100%", "125%", "150%", "200%", "400%", "800%",
            "Actual Size", "Zoom to Page", "Fit Width"};
}

double ZoomFactor(int index)
{
    static constexpr double factors[] = {0.1, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 4, 8, 1};
    if (index < 0 || index > kZoomActualSize)
        return 0;
    return factors[index];
}

int RoundEven(double v)
{
    // std::nearbyint follows the current rounding mode, which is to-nearest-even by default.
    return static_cast<int>(std::nearbyint(v));
}

void TScrollBoxModel::SetSize(int width, int height)
{
    m_Width = width;
    m_Height = height;
    Update();
}

void TScrollBoxModel::SetBarsVisible(bool horz, bool vert)
{
    m_HorzVisible = horz;
    m_VertVisible = vert;
    Update();
}

void TScrollBoxModel::SetChildBounds(const QRect& r)
{
    m_Child = r;
    Update();
}

int TScrollBoxModel::HMax() const
{
    if (!m_HorzShown)
        return 0;
    // Adding HPos back gives the logical far edge, so the limit does not depend on the current
    // scroll position. The floor of 0 also keeps the range given to std::clamp valid.
    return std::max(0, m_Child.x() + m_HPos + m_Child.width() - ClientWidth());
}

int TScrollBoxModel::VMax() const
{
    if (!m_VertShown)
        return 0;
    return std::max(0, m_Child.y() + m_VPos + m_Child.height() - ClientHeight());
}

void TScrollBoxModel::SetHPos(int pos)
{
    pos = std::clamp(pos, 0, HMax());
    // Moving the child by old minus new keeps x + HPos constant: going from 10 to 30 shifts it by
    // -20.
    m_Child.translate(m_HPos - pos, 0);
    m_HPos = pos;
}

void TScrollBoxModel::SetVPos(int pos)
{
    pos = std::clamp(pos, 0, VMax());
    m_Child.translate(0, m_VPos - pos);
    m_VPos = pos;
}

void TScrollBoxModel::Update()
{
    // The extent is the child's far edge in logical coordinates.
    const int extW = m_Child.x() + m_HPos + m_Child.width();
    const int extH = m_Child.y() + m_VPos + m_Child.height();
    bool h = m_HorzVisible && extW > m_Width;
    bool v = m_VertVisible && extH > m_Height;
    // One bar takes room from the other direction. In a 100 x 100 box with 16-pixel bars, a 120 x
    // 90 child needs the horizontal bar, which leaves 84 pixels of height, so the vertical bar
    // shows too.
    if (h && !v)
        v = m_VertVisible && extH > m_Height - m_BarSize;
    if (v && !h)
        h = m_HorzVisible && extW > m_Width - m_BarSize;
    m_HorzShown = h;
    m_VertShown = v;
    // The shown flags must be set first, since the limits depend on them. A bar that is not shown
    // has limit 0, which scrolls the child back to its start.
    SetHPos(m_HPos);
    SetVPos(m_VPos);
}

void ApplyZoomLayout(TScrollBoxModel& box, int zoomIndex, double W, double H, double ppi)
{
    if (W <= 0 || H <= 0)
        return;
    if (zoomIndex >= 0 && zoomIndex <= kZoomActualSize) {
        box.SetBarsVisible(true, true);
        const double f = ZoomFactor(zoomIndex);
        const double w = f * W * ppi / 72;
        const double h = f * H * ppi / 72;
        box.SetChildBounds(QRect(-box.HPos(), -box.VPos(), RoundEven(w), RoundEven(h)));
        const int left = RoundEven(std::max(0.0, (box.ClientWidth() - w) / 2));
        const int top = RoundEven(std::max(0.0, (box.ClientHeight() - h) / 2));
        box.SetChildBounds(QRect(left - box.HPos(), top - box.VPos(), RoundEven(w), RoundEven(h)));
    } else if (zoomIndex == kZoomToPage) {
        box.SetBarsVisible(false, false);
        const double BW = box.Width();
        const double BH = box.Height();
        // The box is relatively wider than the page, so height limits the size. For 612 x 792
        // points in 1000 x 600 pixels, the width becomes 464 and the left margin 268.
        if (BW / W > BH / H) {
            const int firstW = RoundEven(BH * W / H);
            box.SetChildBounds(QRect(0, 0, firstW, static_cast<int>(BH)));
            const int left = RoundEven(std::max(0.0, (box.ClientWidth() - firstW) / 2.0));
            const int ch = box.ClientHeight();
            box.SetChildBounds(QRect(left - box.HPos(), 0, RoundEven(ch * W / H), ch));
        } else {
            const int firstH = RoundEven(BW * H / W);
            box.SetChildBounds(QRect(0, 0, static_cast<int>(BW), firstH));
            const int top = RoundEven(std::max(0.0, (box.ClientHeight() - firstH) / 2.0));
            const int cw = box.ClientWidth();
            box.SetChildBounds(QRect(0, top - box.VPos(), cw, RoundEven(cw * H / W)));
        }
    } else if (zoomIndex == kZoomFitWidth) {
        box.SetBarsVisible(false, true);
        const double BW = box.Width();
        const int firstH = RoundEven(BW * H / W);
        box.SetChildBounds(QRect(0, -box.VPos(), static_cast<int>(BW), firstH));
        const int top = RoundEven(std::max(0.0, (box.ClientHeight() - firstH) / 2.0));
        // The first placement may have brought up the vertical bar, so width and height are taken
        // again from what is left: 1000 pixels become 984 with a 16-pixel bar.
        const int cw = box.ClientWidth();
        box.SetChildBounds(QRect(0, top - box.VPos(), cw, RoundEven(cw * H / W)));
    }
}

bool ZoomInEnabled(int zoomIndex)
{
    // Items 0 to 9 are the percentage steps and 9 is the largest. Items from 10 on disable both
    // buttons.
    return zoomIndex >= 0 && zoomIndex < 9;
}

bool ZoomOutEnabled(int zoomIndex)
{
    return zoomIndex >= 1 && zoomIndex <= 9;
}

}  // namespace orvane

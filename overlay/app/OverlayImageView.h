#pragma once
// The picture area of the overlay page: shows one picture, shrunk or stretched to the view
// (aspect kept, centred) until a zoom is set; the mouse wheel with Ctrl alone zooms at the
// mouse. The page paints the background and decides what the mouse does elsewhere.

#include <QImage>
#include <QWidget>

#include <functional>

namespace orvane {

class TOverlayImageView : public QWidget {
    Q_OBJECT
public:
    explicit TOverlayImageView(QWidget* Parent = nullptr);

    // Takes a copy of the picture and repaints; a null picture clears the view.
    void SetPicture(const QImage& Picture);
    void ClearPicture() { SetPicture(QImage()); }
    const QImage& Picture() const { return m_Picture; }

    // Zoom in percent; 0 fits the picture to the view (the start).
    double Zoom() const { return m_Zoom; }
    void SetZoom(double Percent);
    // Zooms by Factor keeping the picture point under At (view coordinates) in place.
    void ZoomAt(double Factor, const QPointF& At);
    // Moves a zoomed picture by Delta pixels (space bar held while dragging).
    void ScrollBy(const QPoint& Delta);

    // Where the picture is drawn, in view coordinates.
    QRectF PictureRect() const;

    // Paints the background of the area (the page's handler); without it the view is black.
    std::function<void(QPainter&, const QRect&)> OnDrawBackground;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage m_Picture;
    double m_Zoom = 0;
    QPointF m_Offset;  // of the zoomed picture from the centred place
};

}  // namespace orvane

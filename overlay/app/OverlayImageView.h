#pragma once
// The picture area of the overlay page: shows one picture, shrunk or stretched to the view
// (aspect kept, centred) until a zoom is set; the mouse wheel with Ctrl alone zooms at the
// mouse. The page paints the background and decides what the mouse does elsewhere.

#include "AnnotationLayers.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <vector>

namespace orvane {

class TOverlayImageView : public QWidget {
    Q_OBJECT
public:
    explicit TOverlayImageView(QWidget* Parent = nullptr);

    // Takes the picture (a shared copy: no pixels are copied) and repaints; a null picture
    // clears the view.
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
    // The part of the picture the view shows; the whole view when there is no picture.
    QRectF VisiblePictureRect() const;

    // Annotation layers, drawn over the picture in the order added.
    void AddLayer(TAnnotationLayer Layer);
    void ClearLayers();
    const std::vector<TAnnotationLayer>& Layers() const { return m_Layers; }
    // What the mouse may do to the layers (TLayerInteraction flags); 0 at the start.
    int MouseInteractLayers = 0;
    // The mouse on the view (view coordinates): a press on a layer starts moving, resizing
    // or rotating it and selects it (true); a press elsewhere drops the selection (false).
    bool LayerPress(const QPointF& At);
    void LayerMove(const QPointF& At);
    void LayerRelease();
    int SelectedLayer() const { return m_Selected; }

    // Paints the picture and the layers as the view shows them (view coordinates).
    void PaintContent(QPainter& p) const;

    // Paints the background of the area (the page's handler); without it the view is black.
    std::function<void(QPainter&, const QRect&)> OnDrawBackground;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage m_Picture;
    std::vector<TAnnotationLayer> m_Layers;
    int m_Selected = -1;
    TLayerDrag m_LayerDrag;
    double m_Zoom = 0;
    QPointF m_Offset;  // of the zoomed picture from the centred place
};

}  // namespace orvane

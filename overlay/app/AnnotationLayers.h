#pragma once
// The layers that annotation mode puts over the page's picture area: shapes (a pointer
// arrow, a circle, a square), lines with or without an arrow head, and text. Each layer has
// a box in view coordinates and a rotation about the box's centre; the mouse moves,
// resizes (at the grip of the box's lower right corner) and rotates (at the grip above its
// top) the layers as far as the view's interaction flags allow.

#include <QColor>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <vector>

namespace orvane {

struct TAnnotationLayer {
    enum class TKind { Shape, Line, Text };
    enum class TShape { LeftArrow, Ellipse, Rectangle };

    TKind Kind = TKind::Shape;
    TShape Shape = TShape::Rectangle;
    QRectF Box;             // before rotation
    double Rotation = 0;    // degrees, counter-clockwise as seen
    QColor BorderColor;
    int BorderWidth = 3;    // 0: no border
    bool Filled = false;
    QColor FillColor;
    // Line: from the middle of the box's top edge to the middle of its bottom edge.
    bool ArrowHead = false;  // at the line's end
    int ShapeSize = 5;       // the head's length in line widths
    bool ReadOnly = false;   // its text cannot be edited (a line has none here)
    // Text: drawn from the box's top left; with AutoSize the box fits the text.
    QString Text;
    QColor TextColor;
    int FontSize = 12;  // points
    bool AutoSize = false;

    // Paints the layer (its own transform; the painter is left as it was).
    void Paint(QPainter& p) const;
    // The box grown to the text when AutoSize is on.
    void FitText();
    // A view point in the layer's own unrotated coordinates.
    QPointF ToBox(const QPointF& At) const;
    QPointF FromBox(const QPointF& At) const;
    // Where the grips are, in view coordinates.
    QPointF ResizeGrip() const { return FromBox(Box.bottomRight()); }
    QPointF RotateGrip() const { return FromBox(QPointF(Box.center().x(), Box.top() - 20)); }
    bool Contains(const QPointF& At) const;
};

// What the mouse may do to layers (the view's layer interaction set; 7 is all three).
enum TLayerInteraction : int { liMove = 1, liResize = 2, liRotate = 4 };

// A layer drag in progress.
struct TLayerDrag {
    enum class TMode { None, Move, Resize, Rotate } Mode = TMode::None;
    int Layer = -1;
    QPointF Start;
    TAnnotationLayer Before;
};

// Starts a drag on the topmost layer under At (view coordinates) that the interaction
// flags allow; the layer becomes the selected one. None when no layer is hit.
TLayerDrag StartLayerDrag(std::vector<TAnnotationLayer>& Layers, int Interaction, const QPointF& At);
// Moves the drag to At.
void MoveLayerDrag(std::vector<TAnnotationLayer>& Layers, const TLayerDrag& Drag, const QPointF& At);

}  // namespace orvane

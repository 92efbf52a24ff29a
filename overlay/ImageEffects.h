#pragma once
// The picture effects of the overlay display: black and white by an automatic threshold,
// Sobel edges, negative and the colour cast that paints the edges. Small kernels of our own
// on 24-bit pictures; every routine converts its input to RGB888 first.

#include <QColor>
#include <QImage>

namespace orvane {

// Luminance of a pixel, 0..255 (Rec. 601 weights, rounded).
int Luma(QRgb Pixel);

// Threshold that splits the picture's luminance histogram best (Otsu's between-class
// variance); 127 for a picture of a single luminance.
int AutoThreshold(const QImage& Picture);

// Black where the luminance is at or below Threshold, white above it; a Threshold of -1
// chooses it with AutoThreshold.
void ThresholdBW(QImage& Picture, int Threshold = -1);

// Grey edge strength: the magnitude of the 3x3 Sobel gradient of the luminance, edge pixels
// repeated beyond the border, rounded and capped at 255.
void SobelEdges(QImage& Picture);

// Every channel turned to 255 minus its value.
void Negative(QImage& Picture);

// Every pixel whose channels all lie between those of Low and High (inclusive) becomes To.
void CastColor(QImage& Picture, QRgb Low, QRgb High, QRgb To);

// The display's chain on the picture being shown: black and white first, then edges drawn in
// EdgeColor on white (pure white is the cut-out key, so white edges are drawn one step
// off white).
struct TEffects {
    bool BW = false;
    bool Edges = false;
    QRgb EdgeColor = qRgb(0xB9, 0xD1, 0xEA);
};
void ApplyEffects(QImage& Picture, const TEffects& Effects);

// The colour edges take when the chosen colour is pure white.
constexpr QRgb kOffWhite = 0xFFFEFFFFu;  // red 0xFE, green and blue 0xFF

}  // namespace orvane

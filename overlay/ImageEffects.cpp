/*
 * Applies black-and-white, edge, negative and recolouring effects to a picture in place. Each
 * effect first brings the picture to three bytes per pixel, because the loops address channels as
 * row + 3 * x. ApplyEffects chains them in a fixed order, each step working on the result of the
 * one before. Luma is the shared brightness measure behind the threshold and the edge search.
 */
#include "ImageEffects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvane {

namespace {

void ToRgb888(QImage& Picture)
{
    if (Picture.format() != QImage::Format_RGB888)
        Picture = Picture.convertToFormat(QImage::Format_RGB888);
}

}  // namespace

int Luma(QRgb Pixel)
{
    // The weights add up to 1000 and the 500 rounds to nearest: pure green gives 150185 / 1000 =
    // 150, white gives 255. The result stays within 0 to 255, which lets AutoThreshold use it as a
    // histogram index.
    return (299 * qRed(Pixel) + 587 * qGreen(Pixel) + 114 * qBlue(Pixel) + 500) / 1000;
}

int AutoThreshold(const QImage& Picture)
{
    std::array<int64_t, 256> hist{};
    int64_t total = 0;
    for (int y = 0; y < Picture.height(); ++y)
        for (int x = 0; x < Picture.width(); ++x) {
            ++hist[static_cast<size_t>(Luma(Picture.pixel(x, y)))];
            ++total;
        }
    if (total == 0)
        return 127;
    double sumAll = 0;
    for (int i = 0; i < 256; ++i)
        sumAll += static_cast<double>(i) * static_cast<double>(hist[static_cast<size_t>(i)]);
    double sumLow = 0, bestVar = 0;
    int64_t countLow = 0;
    int best = 127;
    // Tries each split into pixels at or below t and pixels above it (Otsu's method). It stops at
    // 254, because 255 would leave nothing above.
    for (int t = 0; t < 255; ++t) {
        countLow += hist[static_cast<size_t>(t)];
        sumLow += static_cast<double>(t) * static_cast<double>(hist[static_cast<size_t>(t)]);
        const int64_t countHigh = total - countLow;
        // An empty class has no mean and would divide by zero. A picture of a single brightness
        // always ends up here and keeps the default 127.
        if (countLow == 0 || countHigh == 0)
            continue;
        const double meanLow = sumLow / static_cast<double>(countLow);
        const double meanHigh = (sumAll - sumLow) / static_cast<double>(countHigh);
        // Raw counts serve instead of shares, since the constant factor does not move the maximum.
        // With half the pixels at 50 and half at 200, every t from 50 to 199 scores the same and
        // 50 is kept.
        const double var = static_cast<double>(countLow) * static_cast<double>(countHigh) *
                           (meanLow - meanHigh) * (meanLow - meanHigh);
        // The first of equal maxima: the threshold sits right above the dark class.
        if (var > bestVar) {
            bestVar = var;
            best = t;
        }
    }
    return best;
}

void ThresholdBW(QImage& Picture, int Threshold)
{
    ToRgb888(Picture);
    // Any negative threshold means automatic, and it is worked out before the first pixel is
    // overwritten. The comparison below is strict, so a pixel exactly at the threshold turns
    // black.
    const int t = Threshold < 0 ? AutoThreshold(Picture) : Threshold;
    for (int y = 0; y < Picture.height(); ++y) {
        uchar* row = Picture.scanLine(y);
        for (int x = 0; x < Picture.width(); ++x) {
            uchar* p = row + 3 * x;
            const uchar v = Luma(qRgb(p[0], p[1], p[2])) > t ? 255 : 0;
            p[0] = p[1] = p[2] = v;
        }
    }
}

void SobelEdges(QImage& Picture)
{
    ToRgb888(Picture);
    const int w = Picture.width(), h = Picture.height();
    if (w == 0 || h == 0)
        return;
    // Brightness is copied out first, because the picture is overwritten row by row while later
    // pixels still need their neighbours' original values.
    std::vector<int> lum(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        const uchar* row = Picture.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            const uchar* p = row + 3 * x;
            lum[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = Luma(qRgb(p[0], p[1], p[2]));
        }
    }
    // Coordinates outside the picture repeat the nearest border pixel, so the frame itself makes
    // no edge. The clamp needs w and h of at least 1, which the early return ensures.
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return lum[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    };
    for (int y = 0; y < h; ++y) {
        uchar* row = Picture.scanLine(y);
        for (int x = 0; x < w; ++x) {
            // Right column minus left column, the middle row counting twice; gy does the same for
            // bottom minus top. Each lies within -1020 to 1020, so the sum of squares fits an int.
            const int gx = (at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1)) -
                           (at(x - 1, y - 1) + 2 * at(x - 1, y) + at(x - 1, y + 1));
            const int gy = (at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1)) -
                           (at(x - 1, y - 1) + 2 * at(x, y - 1) + at(x + 1, y - 1));
            const double m = std::nearbyint(std::sqrt(static_cast<double>(gx * gx + gy * gy)));
            // Limited before the cast, since a strong edge can reach 1020 and would not fit a
            // byte; gx 30 and gy 40 give 50.
            const uchar v = static_cast<uchar>(std::min(255.0, m));
            uchar* p = row + 3 * x;
            p[0] = p[1] = p[2] = v;
        }
    }
}

void Negative(QImage& Picture)
{
    ToRgb888(Picture);
    for (int y = 0; y < Picture.height(); ++y) {
        uchar* row = Picture.scanLine(y);
        // Runs over the 3 * width colour bytes only, leaving out padding at the end of a row.
        for (int i = 0; i < 3 * Picture.width(); ++i)
            row[i] = static_cast<uchar>(255 - row[i]);
    }
}

void CastColor(QImage& Picture, QRgb Low, QRgb High, QRgb To)
{
    ToRgb888(Picture);
    const int lo[3] = {qRed(Low), qGreen(Low), qBlue(Low)};
    const int hi[3] = {qRed(High), qGreen(High), qBlue(High)};
    const uchar to[3] = {static_cast<uchar>(qRed(To)), static_cast<uchar>(qGreen(To)), static_cast<uchar>(qBlue(To))};
    for (int y = 0; y < Picture.height(); ++y) {
        uchar* row = Picture.scanLine(y);
        for (int x = 0; x < Picture.width(); ++x) {
            uchar* p = row + 3 * x;
            bool inside = true;
            // Both bounds are inclusive and all three channels must fit; a channel with Low above
            // High matches nothing.
            for (int c = 0; c < 3; ++c)
                inside = inside && p[c] >= lo[c] && p[c] <= hi[c];
            if (inside) {
                p[0] = to[0];
                p[1] = to[1];
                p[2] = to[2];
            }
        }
    }
}

void ApplyEffects(QImage& Picture, const TEffects& Effects)
{
    ToRgb888(Picture);
    if (Effects.BW)
        ThresholdBW(Picture, -1);
    if (Effects.Edges) {
        // Edges come out bright on black, and the negative makes them dark on white, ready for
        // recolouring.
        SobelEdges(Picture);
        Negative(Picture);
        // Edges in pure white would vanish against the white ground, so kOffWhite replaces it; the
        // mask ignores alpha.
        const QRgb color = (Effects.EdgeColor & 0xFFFFFFu) == 0xFFFFFFu ? kOffWhite : Effects.EdgeColor;
        // Edge strength 15 becomes 240 (0xF0) in the negative and takes the colour, while strength
        // 14 becomes 241 and stays near-white, so faint noise is not coloured.
        CastColor(Picture, qRgb(0, 0, 0), qRgb(0xF0, 0xF0, 0xF0), color);
    }
}

}  // namespace orvane

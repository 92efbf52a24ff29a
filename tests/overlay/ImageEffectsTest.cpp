// The display's effects on small pictures whose results are worked out by hand.

#include "ImageEffects.h"

#include <QImage>

#include <gtest/gtest.h>

#include <vector>

using namespace orvane;

namespace {

// A grey picture from rows of values.
QImage Grey(const std::vector<std::vector<int>>& rows)
{
    QImage img(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), QImage::Format_RGB888);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const int v = rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
            img.setPixel(x, y, qRgb(v, v, v));
        }
    return img;
}

std::vector<std::vector<int>> RedValues(const QImage& img)
{
    std::vector<std::vector<int>> out(static_cast<size_t>(img.height()));
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            // Effects that make grey keep the three channels equal.
            EXPECT_EQ(qRed(p), qGreen(p));
            EXPECT_EQ(qRed(p), qBlue(p));
            out[static_cast<size_t>(y)].push_back(qRed(p));
        }
    return out;
}

using Rows = std::vector<std::vector<int>>;

}  // namespace

TEST(ImageEffects, LumaUsesRec601WeightsRounded)
{
    EXPECT_EQ(Luma(qRgb(255, 0, 0)), 76);
    EXPECT_EQ(Luma(qRgb(0, 255, 0)), 150);
    EXPECT_EQ(Luma(qRgb(0, 0, 255)), 29);
    EXPECT_EQ(Luma(qRgb(255, 255, 255)), 255);
    EXPECT_EQ(Luma(qRgb(0, 0, 0)), 0);
}

TEST(ImageEffects, ThresholdSplitsTheTwoClustersAutomatically)
{
    QImage img = Grey({{10, 220, 20, 200}});
    EXPECT_EQ(AutoThreshold(img), 20);
    ThresholdBW(img);
    EXPECT_EQ(img.format(), QImage::Format_RGB888);
    EXPECT_EQ(RedValues(img), (Rows{{0, 255, 0, 255}}));

    // A picture of one luminance has nothing to split: the middle decides.
    QImage flat = Grey({{128, 128}, {128, 128}});
    ThresholdBW(flat);
    EXPECT_EQ(RedValues(flat), (Rows{{255, 255}, {255, 255}}));

    // A given threshold works on the luminance of coloured pixels.
    QImage colour(2, 1, QImage::Format_RGB32);
    colour.setPixel(0, 0, qRgb(255, 0, 0));  // luminance 76
    colour.setPixel(1, 0, qRgb(0, 255, 0));  // luminance 150
    ThresholdBW(colour, 100);
    EXPECT_EQ(RedValues(colour), (Rows{{0, 255}}));
}

TEST(ImageEffects, SobelMagnitudeWithRepeatedBorders)
{
    struct Case {
        const char* what;
        Rows in, out;
    } cases[] = {
        {"vertical step", {{0, 0, 20, 20}, {0, 0, 20, 20}, {0, 0, 20, 20}},
         {{0, 80, 80, 0}, {0, 80, 80, 0}, {0, 80, 80, 0}}},
        {"horizontal step", {{0, 0}, {0, 0}, {20, 20}}, {{0, 0}, {80, 80}, {80, 80}}},
        // Corners see the dot diagonally: sqrt(40^2 + 40^2) = 56.57.
        {"single dot", {{0, 0, 0}, {0, 40, 0}, {0, 0, 0}}, {{57, 80, 57}, {80, 0, 80}, {57, 80, 57}}},
        {"capped at 255", {{0, 255}, {0, 255}}, {{255, 255}, {255, 255}}},
    };
    for (const auto& c : cases) {
        QImage img = Grey(c.in);
        SobelEdges(img);
        EXPECT_EQ(RedValues(img), c.out) << c.what;
    }
}

TEST(ImageEffects, NegativeAndColourCast)
{
    QImage img(4, 1, QImage::Format_RGB888);
    img.setPixel(0, 0, qRgb(10, 20, 30));
    img.setPixel(1, 0, qRgb(240, 240, 240));
    img.setPixel(2, 0, qRgb(241, 0, 0));
    img.setPixel(3, 0, qRgb(255, 255, 255));
    QImage neg = img;
    Negative(neg);
    EXPECT_EQ(neg.pixel(0, 0), qRgb(245, 235, 225));
    EXPECT_EQ(neg.pixel(3, 0), qRgb(0, 0, 0));

    CastColor(img, qRgb(0, 0, 0), qRgb(0xF0, 0xF0, 0xF0), qRgb(1, 2, 3));
    EXPECT_EQ(img.pixel(0, 0), qRgb(1, 2, 3));
    EXPECT_EQ(img.pixel(1, 0), qRgb(1, 2, 3)) << "the upper bound is inside";
    EXPECT_EQ(img.pixel(2, 0), qRgb(241, 0, 0)) << "one channel above the bound keeps the pixel";
    EXPECT_EQ(img.pixel(3, 0), qRgb(255, 255, 255));
}

TEST(ImageEffects, EdgesAreDrawnInTheChosenColourAndNeverInTheKeyWhite)
{
    const QImage in = Grey({{0, 0, 255, 255}});
    struct Case {
        QRgb chosen, drawn;
    } cases[] = {{qRgb(255, 0, 0), qRgb(255, 0, 0)}, {qRgb(255, 255, 255), qRgb(0xFE, 0xFF, 0xFF)}};
    for (const auto& c : cases) {
        QImage img = in;
        TEffects e;
        e.Edges = true;
        e.EdgeColor = c.chosen;
        ApplyEffects(img, e);
        // Flat areas turn white (a hole with cut-out on), the step turns into the colour.
        EXPECT_EQ(img.pixel(0, 0), qRgb(255, 255, 255));
        EXPECT_EQ(img.pixel(1, 0), c.drawn);
        EXPECT_EQ(img.pixel(2, 0), c.drawn);
        EXPECT_EQ(img.pixel(3, 0), qRgb(255, 255, 255));
    }
}

TEST(ImageEffects, BlackAndWhiteRunsBeforeEdges)
{
    // A weak step of 2 grey levels: black and white first makes it a full step whose edge is
    // drawn; without it the gradient (8) is too weak to be cast.
    QImage img = Grey({{100, 100, 102, 102}});
    TEffects e;
    e.BW = true;
    e.Edges = true;
    e.EdgeColor = qRgb(0, 0, 255);
    ApplyEffects(img, e);
    EXPECT_EQ(img.pixel(1, 0), qRgb(0, 0, 255));
    EXPECT_EQ(img.pixel(0, 0), qRgb(255, 255, 255));

    QImage weak = Grey({{100, 100, 102, 102}});
    e.BW = false;
    ApplyEffects(weak, e);
    // Gradient 8 → negative 247, above the cast bound: stays near white, no edge colour.
    EXPECT_EQ(weak.pixel(1, 0), qRgb(247, 247, 247));
}

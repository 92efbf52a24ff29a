// The viewer's document on its own: page text and character boxes against pdftotext, the
// bound on kept pages, and what each kind of link annotation reads as.

#include "FormMain.h"
#include "Pdf.h"
#include "PdfLinks.h"
#include "TestSupport.h"
#include "ViewerTestSupport.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;

namespace {

QStringList words(const QString& text)
{
    return text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
}

}  // namespace

TEST(Pdf, PageTextMatchesPdftotextAndEveryCharacterHitsItself)
{
    ensureApplication();
    const auto file = manualFile();
    const auto pages = pdftotextPages(file);
    TPdf pdf;
    pdf.LoadDocument(TFormMain::EmbeddedManual());
    ASSERT_EQ(pdf.PageCount(), static_cast<int>(pages.size()));
    int checked = 0;
    for (int p = 1; p <= pdf.PageCount(); ++p) {
        SCOPED_TRACE(p);
        const QString text = pdf.PageText(p);
        EXPECT_EQ(words(text), words(QString::fromStdString(pages[static_cast<size_t>(p - 1)])));
        for (int i = 0; i < pdf.CharacterCount(p); ++i) {
            const auto polys = pdf.TextBounds(p, i, 1);
            if (text[i] == QLatin1Char('\n')) {
                EXPECT_TRUE(polys.isEmpty()) << i;  // a line feed covers nothing
                continue;
            }
            ASSERT_EQ(polys.size(), 1) << i;
            const QRectF box = polys.first().boundingRect();
            if (box.isEmpty())
                continue;  // a space between words that touch
            // A space covers the gap between its words, so a drag across it stays on the text.
            ASSERT_EQ(pdf.CharacterIndexAtPos(p, box.center(), 2, 2), i) << text.mid(i, 10).toStdString();
            // Within the tolerance beside the glyph still counts; far from any text nothing does.
            if (i == 0) {
                EXPECT_EQ(pdf.CharacterIndexAtPos(p, QPointF(box.left() - 1.5, box.center().y()), 2, 2), 0);
            }
            ++checked;
        }
        EXPECT_EQ(pdf.CharacterIndexAtPos(p, QPointF(1, 1), 2, 2), -1);
    }
    EXPECT_GT(checked, 5000);
}

TEST(Pdf, KeepsTheTextOfABoundedNumberOfPages)
{
    std::vector<TestPdfPage> pages;
    for (int p = 1; p <= 40; ++p)
        pages.push_back({{{72, 700, 14, "Page " + std::to_string(p) + " marker"}}, {}});
    TPdf pdf;
    pdf.LoadDocument(makeTestPdf(pages));
    ASSERT_EQ(pdf.PageCount(), 40);
    for (int round = 0; round < 2; ++round) {
        for (int p = 1; p <= 40; ++p) {
            // Every page answers, also when it has to be read again.
            const int at = pdf.CharacterIndexAtPos(p, pdf.TextBounds(p, 0, 1).first().boundingRect().center(), 2, 2);
            EXPECT_EQ(at, 0) << p;
            EXPECT_EQ(pdf.PageText(p).trimmed(), QString("Page %1 marker").arg(p));
            EXPECT_LE(pdf.CachedPages(), TPdf::kCachedPages);
        }
    }
    EXPECT_EQ(pdf.CachedPages(), TPdf::kCachedPages);
}

TEST(Pdf, LinkAnnotationsReadAsTheirKindAndTarget)
{
    TPdf pdf;
    pdf.LoadDocument(linkTestPdf());
    const auto links = pdf.Links(1);
    std::vector<TPdfLinkInfo> annotations;
    for (const TPdfLinkInfo& l : links)
        if (l.Annotation)
            annotations.push_back(l);
    ASSERT_EQ(annotations.size(), std::size(kLinkCases));
    int row = 0;
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.label);
        // poppler may list the annotations in any order: find this row's by its area.
        const double top = 792 - (linkTestRowBaseline(row++) + 14);
        const auto it = std::find_if(annotations.begin(), annotations.end(), [&](const TPdfLinkInfo& l) {
            return std::abs(l.Rects.first().top() - top) < 0.5;
        });
        ASSERT_NE(it, annotations.end());
        EXPECT_NEAR(it->Rects.first().left(), 70, 0.5);
        EXPECT_NEAR(it->Rects.first().width(), 250, 0.5);
        EXPECT_NEAR(it->Rects.first().height(), 18, 0.5);
        EXPECT_EQ(it->Kind, c.kind);
        EXPECT_EQ(it->Page, c.page);
    }
}

TEST(Pdf, AddressesWrittenInTheText)
{
    const QString text = "See https://ffmpeg.org/documentation.html. Or (www.example.org/a?b=1), mail help@orvane.example!\n"
                         "Not: http:// alone, a@b, example.org";
    QStringList found;
    for (const auto& [start, length] : TPdfLinks::FindAddresses(text))
        found << text.mid(start, length);
    EXPECT_EQ(found, (QStringList{"https://ffmpeg.org/documentation.html", "www.example.org/a?b=1", "help@orvane.example"}));
}

TEST(Pdf, RendersTurnedPagesAndOnlyThePartAskedFor)
{
    ensureApplication();
    TPdf pdf;
    pdf.LoadDocument(TFormMain::EmbeddedManual());
    const QSizeF pt = pdf.PageSize(1);
    const QSize upright(306, qRound(306 * pt.height() / pt.width()));
    const QImage whole = pdf.Render(1, upright, QRect(QPoint(0, 0), upright), 0).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(whole.size(), upright);
    const auto difference = [](const QImage& a, const QImage& b) {
        double sum = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
        return sum / (a.width() * a.height());
    };
    for (const int turn : {0, 90, 180, 270}) {
        SCOPED_TRACE(turn);
        const QSize size = turn % 180 ? upright.transposed() : upright;
        const QImage full = pdf.Render(1, size, QRect(QPoint(0, 0), size), turn).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(full.size(), size);
        // The same picture as the upright page turned clockwise.
        const QImage expected = whole.transformed(QTransform().rotate(turn)).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(expected.size(), size);
        // Text is placed to the sub-pixel, so a turned page differs a little at glyph edges;
        // the page turned the wrong way round differs far more.
        const QImage wrong = whole.transformed(QTransform().rotate(turn + 180)).convertToFormat(QImage::Format_RGB32);
        EXPECT_LT(difference(full, expected), 0.5 * difference(full, wrong));
        // A part is that part of the whole picture.
        const QRect part(size.width() / 4, size.height() / 5, size.width() / 2, size.height() / 3);
        const QImage clipped = pdf.Render(1, size, part, turn).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(clipped.size(), part.size());
        EXPECT_LT(difference(clipped, full.copy(part)), 1.0);
    }
}

#pragma once
// What the viewer's tests share: a Qt application for in-process windows, the manual as a
// file, its text as pdftotext reads it, and page pictures as pdftoppm draws them.

#include "Pdf.h"

#include <QImage>
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::test {

// The process's QApplication (offscreen unless the test set a display), made on first use.
void ensureApplication();

// The embedded manual written to a file of the build tree (once per process).
std::filesystem::path manualFile();

// The manual's pages as pdftotext gives them (page 1 first).
std::vector<std::string> pdftotextPages(const std::filesystem::path& pdf);
// Text of a page area in points (pdftotext -x -y -W -H at 72 dpi).
std::string pdftotextArea(const std::filesystem::path& pdf, int page, const QRectF& area);
// Case-insensitive count of `word` in `text`, not overlapping.
int countWord(const std::string& text, const std::string& word);

// Page `page` drawn by pdftoppm, `width` pixels wide (grey).
QImage pdftoppmPage(const std::filesystem::path& pdf, int page, int width);

// A small PDF written by hand, for what the manual does not hold: US Letter pages (612 x 792
// points) with lines of Helvetica text and link annotations.
struct TestPdfText {
    double x = 72, y = 700;  // baseline start, PDF points (origin at the bottom left)
    double size = 14;
    std::string text;        // printable ASCII without ( ) or backslash
};
struct TestPdfPage {
    std::vector<TestPdfText> lines;
    // Bodies of link annotation dictionaries (without << >>); "@N" stands for a reference to
    // page N's object.
    std::vector<std::string> links;
};
QByteArray makeTestPdf(const std::vector<TestPdfPage>& pages);

// Links of every kind, with good and bad targets, one per row on page 1 of a three-page
// document: the label written in the row, the annotation, and what the row's link reads as.
struct LinkCase {
    std::string label;
    std::string dict;
    TPdfLinkKind kind;
    int page;  // 0 when the destination is no page of the document
};
extern const std::vector<LinkCase> kLinkCases;
// Baseline of row `row` (0-based), PDF points; each link spans 70..320 across and
// baseline - 4 .. baseline + 14 up.
double linkTestRowBaseline(int row);
QByteArray linkTestPdf();

}  // namespace orvane::test

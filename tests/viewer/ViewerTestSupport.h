#pragma once
// What the viewer's tests share: a Qt application for in-process windows, the manual as a
// file, its text as pdftotext reads it, and page pictures as pdftoppm draws them.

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

}  // namespace orvane::test

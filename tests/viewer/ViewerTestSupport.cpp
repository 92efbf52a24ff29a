/*
 * Supplies the PDFs that the viewer's tests open and reads PDFs back with the pdftotext and
 * pdftoppm programs as a second opinion. The embedded manual is written to disk once, while small
 * PDFs are composed in memory as numbered objects followed by a table of their byte offsets. The
 * object numbers are computed ahead from the page count, so objects must be appended in that
 * order. The link table yields both page 1 of the link document and the result expected for each
 * row. A failing external program is recorded as a test failure, and the helper still returns what
 * it has.
 */
#include "ViewerTestSupport.h"

#include "FormMain.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QRectF>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace fs = std::filesystem;

namespace orvane::test {

void ensureApplication()
{
    if (QApplication::instance())
        return;
    // QApplication keeps a reference to argc and the argv pointers for its whole life, so all
    // three are static.
    static int argc = 1;
    static char name[] = "viewer_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

fs::path manualFile()
{
    static fs::path path;
    static std::once_flag once;
    // The lambda runs on the first call and later calls return the stored path. The directory is
    // static as well, so it outlives the lambda and the path stays usable.
    std::call_once(once, [] {
        ensureApplication();
        const QByteArray data = TFormMain::EmbeddedManual();
        EXPECT_FALSE(data.isEmpty());
        static TempDir dir;
        path = dir / "Orvane_Manual.pdf";
        writeFile(path, data.toStdString());
    });
    return path;
}

std::vector<std::string> pdftotextPages(const fs::path& pdf)
{
    const CommandResult r = run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> pages;
    // pdftotext ends each page with a form feed, so "A\fB\f" gives two pages, an empty page keeps
    // its place, and text after the last form feed is dropped.
    size_t start = 0;
    while (true) {
        const size_t ff = r.out.find('\f', start);
        if (ff == std::string::npos)
            break;
        pages.push_back(r.out.substr(start, ff - start));
        start = ff + 1;
    }
    return pages;
}

std::string pdftotextArea(const fs::path& pdf, int page, const QRectF& area)
{
    // The tool takes whole numbers, so the corner is cut down and the size grows by one to make up
    // for it: x 10.6 with width 20 is read from 10 to 31, past the true edge at 30.6. Here y runs
    // down from the top of the page.
    const CommandResult r = run({"pdftotext", "-enc", "UTF-8", "-f", std::to_string(page), "-l", std::to_string(page),
                                 "-x", std::to_string(static_cast<int>(area.x())),
                                 "-y", std::to_string(static_cast<int>(area.y())),
                                 "-W", std::to_string(static_cast<int>(area.width() + 1)),
                                 "-H", std::to_string(static_cast<int>(area.height() + 1)), pdf.string(), "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string t = r.out;
    t.erase(std::remove(t.begin(), t.end(), '\f'), t.end());
    // Leading blanks stay. The cast matters because isspace is undefined for negative values,
    // which UTF-8 bytes can be in a signed char.
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    return t;
}

int countWord(const std::string& text, const std::string& word)
{
    std::string lower = text, w = word;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    int n = 0;
    // Each search resumes behind the last hit, so "aa" is found twice in "aaaa". The word must not
    // be empty, and hits inside longer words count too.
    for (size_t p = lower.find(w); p != std::string::npos; p = lower.find(w, p + w.size()))
        ++n;
    return n;
}

QImage pdftoppmPage(const fs::path& pdf, int page, int width)
{
    TempDir dir;
    const fs::path out = dir / "page";
    // With -singlefile the tool adds no page number, so the result is "page.png". A height of -1
    // keeps the page's proportions.
    const CommandResult r = run({"pdftoppm", "-png", "-gray", "-singlefile", "-f", std::to_string(page), "-l",
                                 std::to_string(page), "-scale-to-x", std::to_string(width), "-scale-to-y", "-1",
                                 pdf.string(), out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The picture is read into memory before the directory object goes out of scope. An unreadable
    // file gives a null image.
    QImage img(QString::fromStdString(out.string() + ".png"));
    return img.convertToFormat(QImage::Format_Grayscale8);
}

namespace {

// Object numbers: 1 catalog, 2 page tree, 3 font, then per page its page object and its
// content stream, then the link annotations.
int pageObject(int page)
{
    // Page 1 is object 4 with its content in 5, page 2 is object 6 with its content in 7.
    return 4 + 2 * (page - 1);
}

// "@N" -> a reference to page N's object.
std::string pageRefs(const std::string& text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@') {
            size_t j = i + 1;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                ++j;
            // "[@3 /Fit]" becomes "[8 0 R /Fit]". At least one digit must follow the @, or stoi
            // throws.
            result += std::to_string(pageObject(std::stoi(text.substr(i + 1, j - i - 1)))) + " 0 R";
            // Stops on the last digit, as the loop's own step moves past it.
            i = j - 1;
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace

QByteArray makeTestPdf(const std::vector<TestPdfPage>& pages)
{
    const int n = static_cast<int>(pages.size());
    std::vector<std::string> objects;  // body of object i + 1
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int p = 1; p <= n; ++p)
        kids += std::to_string(pageObject(p)) + " 0 R ";
    objects.push_back("<< /Type /Pages /Count " + std::to_string(n) + " /Kids [" + kids + "] >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    // Annotations are numbered while the pages are built but appended after all of them: with
    // three pages the first annotation is object 10.
    int nextAnnot = 4 + 2 * n;
    std::vector<std::string> annots;
    for (int p = 1; p <= n; ++p) {
        const TestPdfPage& page = pages[static_cast<size_t>(p - 1)];
        std::string refs;
        for (const std::string& link : page.links) {
            refs += std::to_string(nextAnnot++) + " 0 R ";
            annots.push_back("<< /Type /Annot /Subtype /Link /Border [0 0 0] " + pageRefs(link) + " >>");
        }
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(pageObject(p) + 1) + " 0 R" +
                          (refs.empty() ? "" : " /Annots [" + refs + "]") + " >>");
        std::string content;
        for (const TestPdfText& line : page.lines) {
            char head[96];
            // Each line is its own BT ... ET block, so Td counts from the page origin and not from
            // the line before. The text enters the parentheses unescaped.
            std::snprintf(head, sizeof head, "BT /F1 %g Tf %g %g Td (", line.size, line.x, line.y);
            content += head + line.text + ") Tj ET\n";
        }
        // The length covers the content with its last newline, but neither keyword.
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    for (std::string& a : annots)
        objects.push_back(std::move(a));

    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte position where "N 0 obj" begins.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // Entry 0 is the head of the free list that the format requires, hence one entry more than
    // there are objects.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t off : offsets) {
        char entry[24];
        // Each entry must be exactly 20 bytes, space and newline included, because readers find
        // entry N by multiplying.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return QByteArray::fromStdString(pdf);
}

// A plain number as destination counts pages from 0: 1 means page two, and 3 is already past a
// three-page document. "3 0 R" names the font object, which exists but is no page.
const std::vector<LinkCase> kLinkCases = {
    {"to page three", "/Dest [@3 /Fit]", TPdfLinkKind::Jump, 3},
    {"to page three by action", "/A << /S /GoTo /D [@3 /XYZ 0 792 0] >>", TPdfLinkKind::Jump, 3},
    {"to page zero", "/Dest [-1 /Fit]", TPdfLinkKind::Jump, 0},
    {"to no page", "/Dest [3 0 R /Fit]", TPdfLinkKind::Jump, 0},
    {"to page two by number", "/Dest [1 /Fit]", TPdfLinkKind::Jump, 2},
    {"one past the last", "/Dest [3 /Fit]", TPdfLinkKind::Jump, 0},
    {"far past the last", "/A << /S /GoTo /D [99 /Fit] >>", TPdfLinkKind::Jump, 0},
    {"to an unknown name", "/Dest (nowhere)", TPdfLinkKind::Jump, 0},
    {"into another file", "/A << /S /GoToR /F (other.pdf) /D [1 /Fit] >>", TPdfLinkKind::OtherFile, 0},
    {"to the web", "/A << /S /URI /URI (https://example.org/) >>", TPdfLinkKind::Web, 0},
    {"launching a program", "/A << /S /Launch /F (calc.exe) >>", TPdfLinkKind::Launch, 0},
    {"running a script", "/A << /S /JavaScript /JS (this.print) >>", TPdfLinkKind::Other, 0},
};

QByteArray linkTestPdf()
{
    TestPdfPage first;
    int row = 0;
    for (const LinkCase& c : kLinkCases) {
        // The same row number places the label and its rectangle. Row 0 has its baseline at 720
        // and its link from 716 to 734.
        const double y = linkTestRowBaseline(row++);
        first.lines.push_back({72, y, 14, c.label});
        first.links.push_back("/Rect [70 " + std::to_string(y - 4) + " 320 " + std::to_string(y + 14) + "] " + c.dict);
    }
    return makeTestPdf({first, {{{72, 700, 14, "Second page"}}, {}}, {{{72, 700, 14, "Third page"}}, {}}});
}

double linkTestRowBaseline(int row)
{
    // Row 11, the last of the table, lies at 280. Links are 18 points high, so 22 points stay free
    // between neighbours.
    return 720 - 40 * row;
}

}  // namespace orvane::test

#include "ViewerTestSupport.h"

#include "FormMain.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QRectF>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace fs = std::filesystem;

namespace orvane::test {

void ensureApplication()
{
    if (QApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "viewer_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

fs::path manualFile()
{
    static fs::path path;
    static std::once_flag once;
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
    const CommandResult r = run({"pdftotext", "-enc", "UTF-8", "-f", std::to_string(page), "-l", std::to_string(page),
                                 "-x", std::to_string(static_cast<int>(area.x())),
                                 "-y", std::to_string(static_cast<int>(area.y())),
                                 "-W", std::to_string(static_cast<int>(area.width() + 1)),
                                 "-H", std::to_string(static_cast<int>(area.height() + 1)), pdf.string(), "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string t = r.out;
    t.erase(std::remove(t.begin(), t.end(), '\f'), t.end());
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
    for (size_t p = lower.find(w); p != std::string::npos; p = lower.find(w, p + w.size()))
        ++n;
    return n;
}

QImage pdftoppmPage(const fs::path& pdf, int page, int width)
{
    TempDir dir;
    const fs::path out = dir / "page";
    const CommandResult r = run({"pdftoppm", "-png", "-gray", "-singlefile", "-f", std::to_string(page), "-l",
                                 std::to_string(page), "-scale-to-x", std::to_string(width), "-scale-to-y", "-1",
                                 pdf.string(), out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    QImage img(QString::fromStdString(out.string() + ".png"));
    return img.convertToFormat(QImage::Format_Grayscale8);
}

}  // namespace orvane::test

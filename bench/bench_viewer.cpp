// Manual viewer figures, side by side with poppler's tools on the same embedded manual:
//   - rendering every page at 100% (72 pixels per inch, one pixel per point) against
//     pdftoppm -r 72;
//   - searching a word through the whole manual, page by page as the viewer does, against
//     pdftotext (which extracts the text the word would be searched in).
// Usage: bench_viewer [word] [rounds]

#include "FormMain.h"
#include "Pdf.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace orvane;

namespace {

double runPeer(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(program, args);
    p.waitForFinished(-1);
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    if (p.exitCode() != 0)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
    if (out)
        *out = p.readAllStandardOutput();
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString word = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("viewer");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    const QByteArray data = TFormMain::EmbeddedManual();
    QTemporaryDir dir;
    const QString file = dir.filePath("manual.pdf");
    {
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(data);
    }

    double renderOurs = 1e300, renderPeer = 1e300, searchOurs = 1e300, searchPeer = 1e300;
    int pages = 0, hitsOurs = 0, hitsPeer = 0;
    qint64 pixels = 0;
    for (int r = 0; r < rounds; ++r) {
        {
            QElapsedTimer t;
            t.start();
            TPdf pdf;
            pdf.LoadDocument(data);
            pages = pdf.PageCount();
            pixels = 0;
            for (int p = 1; p <= pages; ++p) {
                const QSize size = pdf.PageSize(p).toSize();
                const QImage img = pdf.Render(p, size, QRect(QPoint(0, 0), size), 0);
                pixels += static_cast<qint64>(img.width()) * img.height();
            }
            renderOurs = std::min(renderOurs, static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
        renderPeer = std::min(renderPeer, runPeer("pdftoppm", {"-r", "72", "-png", file, dir.filePath("page")}));
        {
            QElapsedTimer t;
            t.start();
            TPdf pdf;
            pdf.LoadDocument(data);
            int hits = 0;
            for (int p = 1; p <= pdf.PageCount(); ++p) {
                pdf.SetPageNumber(p);
                for (int at = pdf.FindFirst(word, 0); at >= 0; at = pdf.FindNext())
                    ++hits;
            }
            hitsOurs = hits;
            searchOurs = std::min(searchOurs, static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
        QByteArray text;
        searchPeer = std::min(searchPeer, runPeer("pdftotext", {"-enc", "UTF-8", file, "-"}, &text));
        hitsPeer = static_cast<int>(QString::fromUtf8(text).count(word, Qt::CaseInsensitive));
    }

    // The character under the pointer, as every mouse move over a page asks for it.
    double hitMs = 0;
    {
        TPdf pdf;
        pdf.LoadDocument(data);
        const int page = std::min(5, pdf.PageCount());
        const QSizeF size = pdf.PageSize(page);
        QElapsedTimer t;
        t.start();
        int found = 0;
        const int probes = 200;
        for (int i = 0; i < probes; ++i) {
            const QPointF pt(size.width() * ((i * 37) % 100) / 100.0, size.height() * ((i * 61) % 100) / 100.0);
            found += pdf.CharacterIndexAtPos(page, pt, 2, 2) >= 0;
        }
        hitMs = static_cast<double>(t.nsecsElapsed()) / 1e6 / probes;
        std::printf("pointer hit test: %.2f ms per mouse move (%d of %d probes on text)\n", hitMs, found, probes);
    }

    std::printf("manual: %d pages, %lld pixels at 100%%; best of %d rounds\n", pages, static_cast<long long>(pixels), rounds);
    std::printf("%-34s %12s %12s\n", "", "Orvane_Manual", "poppler");
    std::printf("%-34s %10.1f ms %10.1f ms  (pdftoppm -r 72)\n", "render every page at 100%", renderOurs, renderPeer);
    std::printf("%-34s %10.1f ms %10.1f ms  (pdftotext)\n", qPrintable(QString("search \"%1\" through the manual").arg(word)),
                searchOurs, searchPeer);
    std::printf("%-34s %10d    %10d\n", "hits", hitsOurs, hitsPeer);
    return hitsOurs == hitsPeer ? 0 : 1;
}

// Manual viewer figures, side by side with poppler's tools on the same embedded manual:
//   - the pointer query of a mouse move (the character under the pointer and the link under
//     it), per page: cold (the page's text and links not read yet) and warm, beside
//     pdftotext extracting that one page (a whole process: open, extract, write the text);
//     the target is a cold query within one frame (16 ms) on every page;
//   - rendering every page at 100% (72 pixels per inch) and writing each as a PNG file,
//     against pdftoppm -r 72 -png, which writes the same files (its figure is a whole
//     process; its fixed cost is printed beside it);
//   - searching a word through the whole manual, page by page as the viewer does (every hit
//     of every page), against `pdftotext manual.pdf - | grep -ci word`; both whole processes
//     (this program started again with --search), paired runs; the start-up of a bare Qt
//     process (--startup) is measured apart and printed beside it.
// Figures are medians of the rounds. Exit code 1 when a cold query misses the frame or the
// hit counts differ.
// Usage: bench_viewer [word] [rounds]

#include "BenchProcess.h"
#include "BenchRatio.h"
#include "FormMain.h"
#include "Pdf.h"
#include "ToolText.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace orvane;

namespace {

constexpr double kFrameMs = 16.0;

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

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double msSince(const QElapsedTimer& t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// What a mouse move over the page asks: the character under the pointer (tolerance 2 points)
// and whether a link lies under it.
int pointerQuery(TPdf& pdf, int page, QPointF pt)
{
    int index = pdf.CharacterIndexAtPos(page, pt, 2.0, 2.0);
    for (const TPdfLinkInfo& l : pdf.Links(page))
        for (const QRectF& r : l.Rects)
            if (r.contains(pt))
                index = -2;
    return index;
}

// Points spread over the page, on and off the text.
std::vector<QPointF> probes(QSizeF size)
{
    std::vector<QPointF> pts;
    for (int i = 0; i < 400; ++i)
        pts.emplace_back(size.width() * ((i * 37) % 100 + 0.5) / 100.0, size.height() * ((i * 61) % 100 + 0.5) / 100.0);
    return pts;
}

// Every hit of `word` in the manual, page by page, as the viewer's search walks it.
int searchManual(const QString& word)
{
    TPdf pdf;
    pdf.LoadDocument(TFormMain::EmbeddedManual());
    int hits = 0;
    for (int p = 1; p <= pdf.PageCount(); ++p) {
        pdf.SetPageNumber(p);
        for (int at = pdf.FindFirst(word, 0); at >= 0; at = pdf.FindNext())
            ++hits;
    }
    return hits;
}

struct PageFigures {
    std::vector<double> cold, warm, warmMax, peer;
    int chars = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::tooltext::AnswerHelpOrVersion(
            argc, argv, "bench_viewer",
            "usage: bench_viewer [WORD] [ROUNDS]\n"
            "The manual viewer's pointer queries, page rendering and search for WORD (\"viewer\") beside\n"
            "pdftotext and pdftoppm, medians of ROUNDS rounds (5). Exit 1 when a cold query misses the\n"
            "frame or the hit counts differ.\n"))
        return *rc;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--startup") == 0)
        return 0;
    if (argc == 3 && std::strcmp(argv[1], "--search") == 0) {
        std::printf("%d\n", searchManual(QString::fromLocal8Bit(argv[2])));
        return 0;
    }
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

    int pages = 0;
    {
        TPdf pdf;
        pdf.LoadDocument(data);
        pages = pdf.PageCount();
    }

    // Pointer queries, page by page.
    std::vector<PageFigures> figures(static_cast<size_t>(pages) + 1);
    std::vector<double> loads;
    for (int r = 0; r < rounds; ++r) {
        for (int p = 1; p <= pages; ++p) {
            PageFigures& f = figures[static_cast<size_t>(p)];
            QElapsedTimer t;
            t.start();
            TPdf pdf;  // a fresh document: nothing of the page read yet
            pdf.LoadDocument(data);
            loads.push_back(msSince(t));
            const auto pts = probes(pdf.PageSize(p));
            t.restart();
            pointerQuery(pdf, p, pts.front());
            f.cold.push_back(msSince(t));
            double total = 0, worst = 0;
            for (size_t i = 1; i < pts.size(); ++i) {
                t.restart();
                pointerQuery(pdf, p, pts[i]);
                const double ms = msSince(t);
                total += ms;
                worst = std::max(worst, ms);
            }
            f.warm.push_back(total / static_cast<double>(pts.size() - 1));
            f.warmMax.push_back(worst);
            f.chars = pdf.CharacterCount(p);
            f.peer.push_back(runPeer("pdftotext", {"-enc", "UTF-8", "-f", QString::number(p), "-l", QString::number(p),
                                                   file, dir.filePath("page.txt")}));
        }
    }

    // Whole-manual rendering and search.
    std::vector<double> renderOurs, renderPeer, peerStart;
    std::vector<bench::TFigure> searchOurs, searchPeer, qtStart;
    qint64 pngBytesOurs = 0, pngBytesPeer = 0;
    const QString oursDir = dir.filePath("ours"), peerDir = dir.filePath("peer");
    QDir().mkpath(oursDir);
    QDir().mkpath(peerDir);
    for (int r = 0; r < rounds; ++r) {
        {
            QElapsedTimer t;
            t.start();
            TPdf pdf;
            pdf.LoadDocument(data);
            pngBytesOurs = 0;
            for (int p = 1; p <= pdf.PageCount(); ++p) {
                const QSize size = pdf.PageSize(p).toSize();
                const QImage img = pdf.Render(p, size, QRect(QPoint(0, 0), size), 0);
                const QString png = QString("%1/page-%2.png").arg(oursDir).arg(p, 2, 10, QChar('0'));
                if (!img.save(png, "PNG"))
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(png));
                pngBytesOurs += QFileInfo(png).size();
            }
            renderOurs.push_back(msSince(t));
        }
        renderPeer.push_back(runPeer("pdftoppm", {"-r", "72", "-png", file, peerDir + "/page"}));
        // The peer's fixed cost of a process: one pixel of page 1.
        peerStart.push_back(runPeer("pdftoppm", {"-r", "72", "-png", "-f", "1", "-l", "1", "-x", "0", "-y", "0", "-W", "1",
                                                 "-H", "1", file, dir.filePath("one")}));
        pngBytesPeer = 0;
        for (const QFileInfo& fi : QDir(peerDir).entryInfoList({"*.png"}, QDir::Files))
            pngBytesPeer += fi.size();
        const std::string self = QCoreApplication::applicationFilePath().toStdString();
        searchOurs.push_back(bench::Measure({self, "--search", word.toStdString()}));
        searchPeer.push_back(bench::Measure({"sh", "-c", "pdftotext -enc UTF-8 " + bench::Quote(file.toStdString()) +
                                                             " - | grep -ci -- " + bench::Quote(word.toStdString()) +
                                                             " || true"}));
        qtStart.push_back(bench::Measure({self, "--startup"}));
    }
    // The hits of both, outside the timed runs.
    const int hitsOurs = searchManual(word);
    QByteArray text;
    runPeer("pdftotext", {"-enc", "UTF-8", file, "-"}, &text);
    const int hitsPeer = static_cast<int>(QString::fromUtf8(text).count(word, Qt::CaseInsensitive));

    std::printf("manual: %d pages; medians of %d rounds; document load %.2f ms\n\n", pages, rounds, median(loads));
    std::printf("pointer query per page (character + link under the pointer)      pdftotext -f N -l N\n");
    std::printf("%5s %6s %10s %10s %12s %18s\n", "page", "chars", "cold ms", "warm ms", "warm max ms", "(process) ms");
    bool frameMet = true;
    double worstCold = 0;
    for (int p = 1; p <= pages; ++p) {
        const PageFigures& f = figures[static_cast<size_t>(p)];
        const double cold = median(f.cold);
        worstCold = std::max(worstCold, *std::max_element(f.cold.begin(), f.cold.end()));
        frameMet = frameMet && cold <= kFrameMs;
        std::printf("%5d %6d %10.2f %10.4f %12.3f %18.2f\n", p, f.chars, cold, median(f.warm), median(f.warmMax),
                    median(f.peer));
    }
    std::printf("cold <= %.0f ms on every page: %s (slowest single cold query %.2f ms)\n\n", kFrameMs,
                frameMet ? "yes" : "NO", worstCold);

    std::printf("%-44s %13s %13s\n", "", "Orvane_Manual", "poppler");
    std::printf("%-44s %10.1f ms %10.1f ms  (pdftoppm -r 72 -png)\n", "render every page at 100% to PNG files",
                median(renderOurs), median(renderPeer));
    std::printf("%-44s %10s    %10.1f ms  (in the peer's figure)\n", "  process start, open, one pixel", "-",
                median(peerStart));
    std::printf("%-44s %10lld B  %10lld B\n", "  PNG bytes written", static_cast<long long>(pngBytesOurs),
                static_cast<long long>(pngBytesPeer));
    std::printf("\n");
    bench::PrintRatio("render every page at 100% to PNG files (ours in process) vs pdftoppm -r 72 -png", median(renderOurs) / 1000,
                      median(renderPeer) / 1000, 0);
    // The search itself: each whole process of ours less the Qt start-up of its round.
    std::vector<double> searchAlone, searchRatios;
    for (size_t r = 0; r < searchOurs.size(); ++r) {
        searchAlone.push_back(searchOurs[r].wall - qtStart[r].wall);
        if (searchPeer[r].wall > 0)
            searchRatios.push_back(searchAlone.back() / searchPeer[r].wall);
    }
    const bench::TFigure ours = bench::MedianOf(searchOurs), peer = bench::MedianOf(searchPeer),
                         start = bench::MedianOf(qtStart);
    const bool searchMet =
        bench::PrintRatio(QString("search \"%1\" through the manual, whole process less the Qt start-up, vs pdftotext | "
                                  "grep -ci")
                              .arg(word)
                              .toStdString(),
                          median(searchAlone), peer.wall, 1.0, median(searchRatios));
    std::printf("    whole process %.4g s (cpu %.3f s, peak %.1f MiB), Qt start-up alone %.4g s; peer cpu %.3f s, peak "
                "%.1f MiB; hits ours %d, pdftotext %d%s\n",
                ours.wall, ours.cpu, ours.peakKiB / 1024.0, start.wall, peer.cpu, peer.peakKiB / 1024.0, hitsOurs, hitsPeer,
                ours.ok && peer.ok && start.ok ? "" : "; a run FAILED");
    (void)searchMet;
    return hitsOurs == hitsPeer && frameMet ? 0 : 1;
}

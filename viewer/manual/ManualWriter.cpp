// Build-time writer of the embedded manual: lays the manual's HTML out with QTextDocument,
// prints it page by page through QPdfWriter and then adds the contents page's jumps as
// link annotations in an incremental update (Qt's PDF engine only writes web links).
//
//   orvane_manual_writer <manual.html> <out.pdf>

#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QAbstractTextDocumentLayout>

#include <cmath>
#include <cstdio>
#include <cctype>
#include <map>
#include <tuple>
#include <string>
#include <vector>

namespace {

// One h1 or h2 that the contents page lists. The text is the inner HTML of the heading, markup and
// entities included, so it can go back into HTML as it is. The anchor joins the heading to its
// page number and to its contents link.
struct Heading {
    QString anchor;
    QString text;
    int level = 1;
};

// One link to write into the PDF, measured in the layout's own units from the page's top left
// corner with y growing downwards. addJumps turns these into PDF coordinates.
struct Jump {
    int page = 0;       // page that holds the link (0-based)
    QRectF rect;        // link area in layout units on that page
    int targetPage = 0; // 0-based
    double targetY = 0; // layout units from the page's top
};

// The manual's headings get anchors (when they have none) and are listed on the contents page.
QString prepareHtml(QString html, std::vector<Heading>& headings)
{
    // A marker right before an h1 becomes a style of that heading, so the break adds no empty
    // paragraph above it. This has to run first, because the next replacement takes all the
    // markers that are left.
    html.replace("<!--PAGEBREAK-->\n<h1", "<h1 style=\"page-break-before: always\"");
    html.replace("<!--PAGEBREAK-->", "<p style=\"page-break-before: always\"></p>");

    // Groups: 1 the level, 2 the other attributes, 3 and 4 an existing anchor and its name, 5 the
    // inner HTML. The dot does not match a line break, so a heading whose content spans lines
    // passes through without an anchor and stays off the contents page.
    static const QRegularExpression re(R"re(<h([12])([^>]*)>(<a name="([^"]+)"></a>)?(.*?)</h\1>)re");
    QString out;
    qsizetype last = 0;
    int auto_no = 0;
    auto it = re.globalMatch(html);
    while (it.hasNext()) {
        const auto m = it.next();
        out += html.mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        Heading h;
        h.level = m.captured(1).toInt();
        h.anchor = m.captured(4);
        h.text = m.captured(5);
        // The contents page's own heading is copied unchanged and does not list itself.
        if (h.text == "Contents") {
            out += m.captured(0);
            continue;
        }
        // The counter moves only for headings without a name of their own: the first two of these
        // get h1 and h2, whatever their level.
        if (h.anchor.isEmpty())
            h.anchor = QString("h%1").arg(++auto_no);
        // The first arg() fills both %1 places. The other three go in with one call, so a percent
        // sign followed by a digit inside a heading's text is not taken for a placeholder.
        out += QString("<h%1%2><a name=\"%3\"></a>%4</h%1>").arg(h.level).arg(m.captured(2), h.anchor, h.text);
        headings.push_back(h);
    }
    out += html.mid(last);
    return out;
}

// Builds the contents table, one row per heading. A heading whose page is not known yet shows 00,
// so the table has the same rows in the first pass as in the second and takes up its room before
// the numbers exist. Stored pages count from 0: a stored 4 is printed as 5.
QString contentsHtml(const std::vector<Heading>& headings, const std::map<QString, int>& pageOf)
{
    QString s = "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"2\">";
    for (const auto& h : headings) {
        const auto p = pageOf.find(h.anchor);
        const QString page = p == pageOf.end() ? QString("00") : QString::number(p->second + 1);
        const QString indent = h.level == 1 ? "" : "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;";
        const QString weight = h.level == 1 ? " style=\"font-weight:bold\"" : "";
        s += QString("<tr><td%1>%2<a href=\"#%3\">%4</a></td><td align=\"right\">%5</td></tr>")
                 .arg(weight, indent, h.anchor, h.text, page);
    }
    return s + "</table>";
}

// Where every named anchor lies: page and offset from the page's top.
std::map<QString, std::pair<int, double>> anchorPlaces(QTextDocument& doc, double pageHeight)
{
    std::map<QString, std::pair<int, double>> places;
    auto* layout = doc.documentLayout();
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            for (const QString& name : f.charFormat().anchorNames()) {
                // The layout is one continuous column, and the place is the top of the whole
                // block, not of the named fragment. With a page height of 700, a block at 1500
                // lies on page 2 (0-based), 100 from its top. If a name occurs twice, the later
                // block wins.
                const QRectF r = layout->blockBoundingRect(b);
                const int page = static_cast<int>(std::floor(r.top() / pageHeight));
                places[name] = {page, r.top() - page * pageHeight};
            }
        }
    }
    return places;
}

// Areas of the internal links ("#name"), one per link text line, and removes the link from
// the text format so that the PDF engine does not write it as a web address.
std::vector<std::pair<QString, std::pair<int, QRectF>>> takeInternalLinks(QTextDocument& doc, double pageHeight)
{
    std::vector<std::pair<QString, std::pair<int, QRectF>>> links;
    auto* layout = doc.documentLayout();
    std::vector<std::tuple<int, int, QString>> ranges;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        const QRectF br = layout->blockBoundingRect(b);
        const QTextLayout* tl = b.layout();
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QString href = f.charFormat().anchorHref();
            if (!href.startsWith('#'))
                continue;
            // Line positions count from the start of the block, fragment positions from the start
            // of the document, so the link's range is made relative to its block.
            const int from = f.position() - b.position();
            const int to = from + f.length();
            for (int li = 0; li < tl->lineCount(); ++li) {
                const QTextLine line = tl->lineAt(li);
                // The part of the link on this line, as a half-open range. A link over characters
                // 10 to 30 on lines that start at 0 and 24 gives 10 to 24 and 24 to 30, hence two
                // areas; lines it does not touch are skipped.
                const int a = std::max(from, line.textStart());
                const int e = std::min(to, line.textStart() + line.textLength());
                if (a >= e)
                    continue;
                const double x1 = line.cursorToX(a);
                const double x2 = line.cursorToX(e);
                // In right-to-left text the end of the range can lie left of its start, so the
                // smaller x is the left edge and the width is the absolute difference.
                QRectF r(br.left() + std::min(x1, x2), br.top() + line.y(), std::abs(x2 - x1), line.height());
                // The middle of the line decides the page, so an edge that falls on a page
                // boundary does not move the area to the neighbouring page.
                const int page = static_cast<int>(std::floor(r.center().y() / pageHeight));
                r.translate(0, -page * pageHeight);
                links.push_back({href.mid(1), {page, r}});
            }
            // The formats are changed after the walk, because changing them here could split or
            // merge the fragments being iterated.
            ranges.emplace_back(f.position(), f.length(), href);
        }
    }
    for (const auto& [pos, len, href] : ranges) {
        QTextCursor c(&doc);
        // charFormat() reports the character before the cursor, so the cursor stands one past the
        // link's first character. Only the two link properties are cleared; colour and underline
        // stay as they were.
        c.setPosition(pos + 1);
        QTextCharFormat fmt = c.charFormat();
        fmt.clearProperty(QTextFormat::IsAnchor);
        fmt.clearProperty(QTextFormat::AnchorHref);
        c.setPosition(pos);
        c.setPosition(pos + len, QTextCursor::KeepAnchor);
        c.setCharFormat(fmt);
    }
    return links;
}

// --- incremental update of the written PDF -------------------------------------------------

bool readObject(const std::string& pdf, int num, std::string& body)
{
    // The leading line break keeps a search for object 2 from matching the end of "12 0 obj". The
    // body returned is everything between "obj" and "endobj", so putting those words back around
    // it gives a complete object again.
    std::string head = "\n";
    head += std::to_string(num);
    head += " 0 obj";
    const size_t p = pdf.find(head);
    if (p == std::string::npos)
        return false;
    const size_t start = p + head.size();
    const size_t end = pdf.find("endobj", start);
    if (end == std::string::npos)
        return false;
    body = pdf.substr(start, end - start);
    return true;
}

std::vector<int> pageObjects(const std::string& pdf)
{
    // The page tree that Qt writes is one /Pages node with every page in /Kids.
    std::vector<int> pages;
    const size_t t = pdf.find("/Type /Pages");
    if (t == std::string::npos)
        return pages;
    const size_t k = pdf.find("/Kids", t);
    const size_t open = pdf.find('[', k);
    const size_t close = pdf.find(']', open);
    const std::string kids = pdf.substr(open + 1, close - open - 1);
    size_t i = 0;
    // Takes the object number of each reference and then jumps behind its R, which skips the
    // generation number: "4 0 R 9 0 R" gives 4 and 9. The order of /Kids is the page order, so the
    // index in the result is the 0-based page.
    while (i < kids.size()) {
        while (i < kids.size() && !std::isdigit(static_cast<unsigned char>(kids[i])))
            ++i;
        if (i >= kids.size())
            break;
        size_t j = i;
        while (j < kids.size() && std::isdigit(static_cast<unsigned char>(kids[j])))
            ++j;
        pages.push_back(std::stoi(kids.substr(i, j - i)));
        // skip " 0 R"
        const size_t r = kids.find('R', j);
        i = r == std::string::npos ? kids.size() : r + 1;
    }
    return pages;
}

// Reads one value from the last trailer. The value ends at the next slash, closing bracket or line
// break, so "/Root 1 0 R" gives "1 0 R". The result is empty when the trailer or the key is
// absent.
std::string trailerValue(const std::string& pdf, const std::string& key)
{
    const size_t t = pdf.rfind("trailer");
    const size_t k = pdf.find(key, t);
    if (t == std::string::npos || k == std::string::npos)
        return {};
    size_t i = k + key.size();
    while (i < pdf.size() && pdf[i] == ' ')
        ++i;
    const size_t e = pdf.find_first_of("/>\n", i);
    return pdf.substr(i, e - i);
}

// Appends the links to the finished PDF: new annotation objects, new copies of the pages that hold
// them, and a cross-reference section that points back to the old one. A false return before the
// final write leaves the file as it was.
bool addJumps(const QString& file, const std::vector<Jump>& jumps, double marginLeft, double marginTop,
              double pageHeightPt, double unitsPerPoint)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    std::string pdf = f.readAll().toStdString();
    f.close();

    const std::vector<int> pages = pageObjects(pdf);
    const size_t sx = pdf.rfind("startxref");
    if (pages.empty() || sx == std::string::npos)
        return false;
    // The 9 skips the word "startxref"; stol passes over the line break before the number.
    const long prevXref = std::stol(pdf.substr(sx + 9));
    // /Size is one more than the highest object number in use, so it is the first free number and
    // grows with each annotation.
    int size = std::stoi(trailerValue(pdf, "/Size"));
    const std::string root = trailerValue(pdf, "/Root");
    const std::string info = trailerValue(pdf, "/Info");

    std::map<int, std::vector<int>> annotsOfPage;  // page object -> new annotation objects
    std::map<int, std::string> objects;            // object number -> body
    for (const Jump& j : jumps) {
        if (j.page >= static_cast<int>(pages.size()) || j.targetPage >= static_cast<int>(pages.size()))
            return false;
        const auto x = [&](double v) { return marginLeft + v / unitsPerPoint; };
        // PDF measures y upwards from the bottom edge of the sheet. With a sheet height of 842 and
        // a top margin of 57, a layout y of 100 becomes 842 - 157 = 685.
        const auto y = [&](double v) { return pageHeightPt - (marginTop + v / unitsPerPoint); };
        char rect[200];
        // The bottom edge comes before the top one because the rectangle starts with its lower
        // left corner, and after the flip the bottom has the smaller y.
        std::snprintf(rect, sizeof rect, "[%.2f %.2f %.2f %.2f]", x(j.rect.left()), y(j.rect.bottom()),
                      x(j.rect.right()), y(j.rect.top()));
        char dest[120];
        // The null keeps the reader's current zoom. The 4 added points leave a little space above
        // the target.
        std::snprintf(dest, sizeof dest, "[%d 0 R /XYZ %.2f %.2f null]", pages[j.targetPage], 0.0,
                      y(j.targetY) + 4);
        const int num = size++;
        objects[num] = std::string("\n<<\n/Type /Annot\n/Subtype /Link\n/Rect ") + rect +
                       "\n/Border [0 0 0]\n/Dest " + dest + "\n>>\n";
        annotsOfPage[pages[j.page]].push_back(num);
    }
    // Each page is rewritten once with all its new links. The new copy keeps its object number, so
    // the reference in /Kids still holds and the later cross-reference entry replaces the older
    // one.
    for (auto& [pageObj, annots] : annotsOfPage) {
        std::string body;
        if (!readObject(pdf, pageObj, body))
            return false;
        std::string refs;
        for (int a : annots) {
            refs += ' ';
            refs += std::to_string(a);
            refs += " 0 R";
        }
        const size_t ap = body.find("/Annots");
        if (ap != std::string::npos) {
            const size_t open = body.find('[', ap);
            const size_t ref = body.find(" 0 R", ap);
            // A bracket ahead of the first reference means that the array stands in the page
            // itself. In "/Annots 12 0 R" the reference comes first, and a bracket found further
            // on belongs to another key.
            if (open != std::string::npos && (ref == std::string::npos || open < ref)) {
                body.insert(open + 1, refs + " ");
            } else {
                // /Annots is an indirect array: take its content over.
                const int arrObj = std::stoi(body.substr(ap + 7));
                std::string arr;
                if (!readObject(pdf, arrObj, arr))
                    return false;
                const size_t ao = arr.find('[');
                const size_t ac = arr.rfind(']');
                const std::string inner = arr.substr(ao + 1, ac - ao - 1);
                const size_t vend = body.find(" R", ap) + 2;
                // The reference gives way to a direct array with the old entries followed by the
                // new ones, so links that Qt wrote itself stay on the page. The array object is
                // left in the file as it is.
                body.replace(ap, vend - ap, "/Annots [" + inner + refs + "]");
            }
        } else {
            // The last ">>" closes the page's own dictionary; earlier ones may close nested
            // dictionaries.
            const size_t close = body.rfind(">>");
            body.insert(close, "/Annots [" + refs + " ]\n");
        }
        objects[pageObj] = body;
    }

    std::string update;
    std::map<int, size_t> offsets;
    for (auto& [num, body] : objects) {
        offsets[num] = pdf.size() + update.size();
        update += std::to_string(num) + " 0 obj" + body + "endobj\n";
    }
    const size_t xref = pdf.size() + update.size();
    update += "xref\n";
    // A cross-reference section lists runs of consecutive object numbers, each under a line with
    // its first number and its count. Objects 5, 12 and 13 give "5 1" with one entry and "12 2"
    // with two. The map's ascending order brings the runs together.
    for (auto it = offsets.begin(); it != offsets.end();) {
        auto run_end = it;
        int n = it->first;
        std::string entries;
        while (run_end != offsets.end() && run_end->first == n) {
            char e[24];
            // PDF requires entries of exactly 20 bytes, so the space before the line break has to
            // stay.
            std::snprintf(e, sizeof e, "%010zu 00000 n \n", run_end->second);
            entries += e;
            ++run_end;
            ++n;
        }
        update += std::to_string(it->first) + " " + std::to_string(n - it->first) + "\n" + entries;
        it = run_end;
    }
    update += "trailer\n<<\n/Size " + std::to_string(size) + "\n/Root " + root + "\n";
    if (!info.empty())
        update += "/Info " + info + "\n";
    // /Prev leads to the old cross-reference table, through which readers still find the objects
    // that are not repeated here.
    update += "/Prev " + std::to_string(prevXref) + "\n>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    if (pdf.back() != '\n')
        pdf += '\n';

    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const std::string all = pdf + update;
    return out.write(all.data(), static_cast<qint64>(all.size())) == static_cast<qint64>(all.size());
}

}  // namespace

// Exit codes: 2 for a wrong argument count, 1 for a failure, 0 when the PDF is in place.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s manual.html out.pdf\n", argv[0]);
        return 2;
    }
    // Lets the build run without a display. Qt reads this when the application object is made, so
    // it has to be set before.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<Heading> headings;
    const QString html = prepareHtml(QString::fromUtf8(in.readAll()), headings);
    const QString outName = QString::fromLocal8Bit(argv[2]);
    const QString tmpName = outName + ".part";

    constexpr double kMarginMm = 20;
    QPdfWriter writer(tmpName);
    writer.setResolution(72);  // one layout unit is one point
    // The bottom margin is 5 mm larger to hold the footer, which is drawn below the text area.
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm + 5),
                                     QPageLayout::Millimeter));
    writer.setTitle("Orvane Desktop Tools - Product Manual");
    writer.setCreator("Orvane manual writer");
    const QRectF paint = writer.pageLayout().paintRect(QPageLayout::Point);
    const QRectF full = writer.pageLayout().fullRect(QPageLayout::Point);
    const double pageH = paint.height();

    QTextDocument doc;
    QFont font("DejaVu Sans");
    font.setPointSizeF(10.5);
    // No ligatures: "ff" and "fi" stay two letters, so the manual's text searches as typed.
    font.setStyleStrategy(QFont::PreferNoShaping);
    doc.setDefaultFont(font);
    doc.setDefaultStyleSheet("h1 { font-size: 18pt; } h2 { font-size: 13pt; } pre { font-size: 9pt; }");
    // Text is measured with the writer's 72 dpi, so the positions found in the layout are those of
    // the printed page.
    doc.documentLayout()->setPaintDevice(&writer);
    doc.setPageSize(paint.size());

    // Two passes: the contents page needs the pages of the headings it lists.
    std::map<QString, int> pageOf;
    // The first pass prints 00 for each page and finds where the headings fall; the second prints
    // those numbers. It relies on the numbers not changing the length of the contents page.
    for (int pass = 0; pass < 2; ++pass) {
        QString h = html;
        h.replace("<!--CONTENTS-->", contentsHtml(headings, pageOf));
        doc.setHtml(h);
        doc.setPageSize(paint.size());
        for (const auto& [name, place] : anchorPlaces(doc, pageH))
            pageOf[name] = place.first;
    }
    // Places and link areas are both taken from the final layout, and before drawing, since the
    // links must be out of the text formats by then.
    const auto places = anchorPlaces(doc, pageH);
    const auto links = takeInternalLinks(doc, pageH);
    std::vector<Jump> jumps;
    for (const auto& [name, where] : links) {
        const auto t = places.find(name);
        // A link to a name that no text carries stops the build, so a mistyped anchor shows up
        // here.
        if (t == places.end()) {
            std::fprintf(stderr, "link to unknown anchor %s\n", qPrintable(name));
            return 1;
        }
        jumps.push_back({where.first, where.second, t->second.first, t->second.second});
    }

    const int pages = doc.pageCount();
    {
        // The painter lives in its own block because its destruction ends the PDF, which addJumps
        // then reads back from disk.
        QPainter painter(&writer);
        QFont footer = font;
        footer.setPointSizeF(8.5);
        for (int i = 0; i < pages; ++i) {
            if (i > 0)
                writer.newPage();
            painter.save();
            // Moves page i of the long column up to the sheet's top: with a page height of 700,
            // page 2 is shifted by 1400. The clip is set after the shift and therefore uses column
            // coordinates; it keeps the neighbouring pages' text out.
            painter.translate(0, -i * pageH);
            QAbstractTextDocumentLayout::PaintContext ctx;
            ctx.clip = QRectF(0, i * pageH, paint.width(), pageH);
            painter.setClipRect(ctx.clip);
            doc.documentLayout()->draw(&painter, ctx);
            painter.restore();
            // The first page carries no footer but is counted, so the second one reads "Page 2".
            // The footer comes after restore(), as the page's clip would cut it off.
            if (i > 0) {
                painter.setFont(footer);
                painter.setPen(Qt::darkGray);
                painter.drawText(QRectF(0, pageH + 4, paint.width(), 14), Qt::AlignLeft,
                                 "Orvane Desktop Tools - Product Manual");
                painter.drawText(QRectF(0, pageH + 4, paint.width(), 14), Qt::AlignRight,
                                 QString("Page %1 of %2").arg(i + 1).arg(pages));
            }
        }
    }

    // The margins and the full sheet height are passed because the layout starts at the text area,
    // while PDF coordinates start at the sheet's corner. The factor is 1.0 because the writer runs
    // at 72 units per inch.
    if (!addJumps(tmpName, jumps, paint.left(), paint.top(), full.height(), 1.0)) {
        std::fprintf(stderr, "cannot add the contents links to %s\n", qPrintable(tmpName));
        QFile::remove(tmpName);
        return 1;
    }
    // QFile::rename does not overwrite an existing file, so the old output has to go first.
    QFile::remove(outName);
    if (!QFile::rename(tmpName, outName)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

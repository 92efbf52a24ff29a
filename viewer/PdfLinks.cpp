/*
 * Builds one list of TPdfLinkInfo from two sources, with all areas in page points. Read first
 * converts poppler's annotations, then runs FindAddresses over the page's text and asks the same
 * TPdfPageText for the rectangles of each match. The start and length of a match are therefore
 * indexes into that very text, and must not be taken from another copy of it.
 */
#include "PdfLinks.h"

#include "PdfText.h"

#include <poppler-link.h>
#include <poppler-qt6.h>

#include <QRegularExpression>

namespace orvane {

std::vector<TPdfLinkInfo> TPdfLinks::Read(const Poppler::Page& page, const TPdfPageText& text)
{
    std::vector<TPdfLinkInfo> links;
    const QSizeF size = page.pageSizeF();
    for (const auto& link : page.links()) {
        TPdfLinkInfo info;
        info.Annotation = true;
        // poppler gives the area as parts of the page's width and height.
        const QRectF area = link->linkArea().normalized();
        // On a page of 600 x 800 points, an area at 0.1, 0.25 with size 0.5 x 0.05 becomes a
        // rectangle at 60, 200 with size 300 x 40.
        info.Rects << QRectF(area.x() * size.width(), area.y() * size.height(), area.width() * size.width(),
                             area.height() * size.height());
        // linkType() tells the concrete class of the link, which is what makes the static_cast in
        // each case valid.
        switch (link->linkType()) {
        case Poppler::Link::Goto: {
            const auto& go = static_cast<const Poppler::LinkGoto&>(*link);
            if (go.isExternal()) {
                info.Kind = TPdfLinkKind::OtherFile;
                info.Url = QUrl::fromLocalFile(go.fileName());
            } else {
                info.Kind = TPdfLinkKind::Jump;
                // 0 when the destination names no page of the document.
                info.Page = std::max(0, go.destination().pageNumber());
            }
            break;
        }
        case Poppler::Link::Browse:
            info.Kind = TPdfLinkKind::Web;
            info.Url = QUrl(static_cast<const Poppler::LinkBrowse&>(*link).url());
            break;
        case Poppler::Link::Execute:
            info.Kind = TPdfLinkKind::Launch;
            info.Url = QUrl::fromLocalFile(static_cast<const Poppler::LinkExecute&>(*link).fileName());
            break;
        default:
            info.Kind = TPdfLinkKind::Other;
            break;
        }
        links.push_back(std::move(info));
    }

    for (const auto& [start, length] : FindAddresses(text.Text())) {
        TPdfLinkInfo info;
        info.Kind = TPdfLinkKind::Web;
        const QString address = text.Text().mid(start, length);
        // An address with a scheme contains slashes, so an @ inside it does not turn it into a
        // mail address. The other two forms lack a scheme and get one here, since QUrl would read
        // them as relative paths.
        info.Url = QUrl(address.contains(QLatin1Char('@')) && !address.contains(QLatin1Char('/'))
                            ? QStringLiteral("mailto:") + address
                        : address.startsWith(QLatin1String("www."), Qt::CaseInsensitive)
                            ? QStringLiteral("http://") + address
                            : address);
        info.Rects = text.Bounds(start, length);
        links.push_back(std::move(info));
    }
    return links;
}

std::vector<std::pair<int, int>> TPdfLinks::FindAddresses(const QString& text)
{
    // Compiled once and shared by later calls. A web address runs on to the next white space,
    // angle bracket or double quote; a mail address needs at least one dot after the @.
    static const QRegularExpression re(
        QStringLiteral(R"((?:https?://|www\.)[^\s<>"]+|[\w.+-]+@[\w-]+(?:\.[\w-]+)+)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    std::vector<std::pair<int, int>> found;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        QString s = m.captured();
        // A sentence's full stop or a closing bracket after an address is not part of it.
        while (!s.isEmpty() && QStringLiteral(".,;:!?)]}'").contains(s.back()))
            s.chop(1);
        if (s.size() > 4)
            found.emplace_back(static_cast<int>(m.capturedStart()), static_cast<int>(s.size()));
    }
    return found;
}

}  // namespace orvane

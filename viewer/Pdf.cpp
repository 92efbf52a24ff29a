/*
 * Wraps a poppler document and answers questions about its pages by 1-based number: text,
 * character positions, links, size, search hits and rendered images. LoadDocument has to succeed
 * before pages yield anything; until then the queries return empty values, 0 or -1. Text and link
 * queries go through Page, which keeps a short list of recently used pages, while PageSize and
 * Render open the poppler page directly. Searching covers the current page and remembers its last
 * hit for FindNext.
 */
#include "Pdf.h"

#include "PdfLinks.h"
#include "PdfText.h"

#include <poppler-qt6.h>

#include <algorithm>

namespace orvane {

// What is kept for one page. The text is read when the entry is made, the links on the first
// request for them.
struct TPdf::PageData {
    int Number = 0;
    TPdfPageText Text;
    bool HasLinks = false;
    std::vector<TPdfLinkInfo> Links;
};

TPdf::TPdf() = default;
TPdf::~TPdf() = default;

bool TPdf::Active() const
{
    return m_Active;
}

void TPdf::SetActive(bool value)
{
    if (!value) {
        // Deactivating also drops the document, so activating again needs a new LoadDocument, or
        // the check below throws.
        m_Pages.clear();
        m_Doc.reset();
        m_Active = false;
        return;
    }
    if (!m_Doc)
        throw EPdfError("No document loaded");
    m_Active = true;
}

void TPdf::LoadDocument(const QByteArray& data, const QString& password)
{
    // The old document goes first, so a failed load leaves the object inactive and without a
    // document.
    SetActive(false);
    const QByteArray pw = password.toUtf8();
    // poppler holds on to the bytes (a shared copy of the array) while the document lives.
    std::unique_ptr<Poppler::Document> doc = Poppler::Document::loadFromData(data, pw, pw);
    if (!doc || doc->isLocked() || doc->numPages() < 1)
        throw EPdfError("The document cannot be loaded");
    doc->setRenderBackend(Poppler::Document::SplashBackend);
    doc->setRenderHint(Poppler::Document::Antialiasing);
    doc->setRenderHint(Poppler::Document::TextAntialiasing);
    m_Doc = std::move(doc);
    m_PageNumber = 1;
    m_Active = true;
}

int TPdf::PageCount() const
{
    return m_Active ? m_Doc->numPages() : 0;
}

void TPdf::SetPageNumber(int page)
{
    if (page >= 1 && page <= PageCount())
        m_PageNumber = page;
    // Runs even when the page number is refused, so FindNext returns -1 until a new FindFirst
    // finds something.
    m_FindPos = -1;
}

std::shared_ptr<TPdf::PageData> TPdf::Page(int page)
{
    if (!m_Active || page < 1 || page > PageCount())
        return nullptr;
    const auto kept = std::find_if(m_Pages.begin(), m_Pages.end(), [page](const auto& p) { return p->Number == page; });
    if (kept != m_Pages.end()) {
        // Moves the entry to the front without copying it, which keeps the list in order of last
        // use and the eviction below on the page unused longest. Callers hold a shared pointer, so
        // their data outlives its eviction.
        m_Pages.splice(m_Pages.begin(), m_Pages, kept);
        return m_Pages.front();
    }
    auto data = std::make_shared<PageData>();
    data->Number = page;
    // poppler counts pages from 0. A page it cannot open is still cached, with empty text.
    if (const std::unique_ptr<Poppler::Page> p = m_Doc->page(page - 1))
        data->Text = TPdfPageText(*p);
    m_Pages.push_front(data);
    if (m_Pages.size() > kCachedPages)
        m_Pages.pop_back();
    return data;
}

QString TPdf::PageText(int page)
{
    const auto p = Page(page);
    return p ? p->Text.Text() : QString();
}

int TPdf::CharacterCount(int page)
{
    const auto p = Page(page);
    return p ? p->Text.Count() : 0;
}

QChar TPdf::Character(int page, int index)
{
    const auto p = Page(page);
    if (!p || index < 0 || index >= p->Text.Count())
        return {};
    return p->Text.Text()[index];
}

QString TPdf::Text(int page, int start, int count)
{
    const auto p = Page(page);
    if (!p)
        return {};
    start = std::max(0, start);
    // Cuts the count at the end of the page: with 10 characters, start 8 and count 5 give 2, and
    // start 12 gives -2, hence an empty string.
    count = std::min(count, p->Text.Count() - start);
    if (count <= 0)
        return {};
    return p->Text.Text().mid(start, count);
}

QList<QPolygonF> TPdf::TextBounds(int page, int start, int count)
{
    const auto p = Page(page);
    QList<QPolygonF> polys;
    if (!p || start < 0 || count <= 0)
        return polys;
    for (const QRectF& r : p->Text.Bounds(start, count))
        polys << QPolygonF(r);
    return polys;
}

int TPdf::CharacterIndexAtPos(int page, QPointF pt, double tolX, double tolY)
{
    const auto p = Page(page);
    return p ? p->Text.CharacterIndexAtPos(pt, tolX, tolY) : -1;
}

std::vector<TPdfLinkInfo> TPdf::Links(int page)
{
    const auto p = Page(page);
    if (!p)
        return {};
    if (!p->HasLinks) {
        if (const std::unique_ptr<Poppler::Page> pp = m_Doc->page(page - 1))
            p->Links = TPdfLinks::Read(*pp, p->Text);
        // Set even when nothing was found, so a page without links is not read again on later
        // calls.
        p->HasLinks = true;
    }
    return p->Links;
}

QSizeF TPdf::PageSize(int page) const
{
    if (!m_Active || page < 1 || page > PageCount())
        return {};
    const std::unique_ptr<Poppler::Page> p = m_Doc->page(page - 1);
    return p ? p->pageSizeF() : QSizeF();
}

int TPdf::FindFirst(const QString& text, int startIndex)
{
    m_FindText = text;
    m_FindPos = -1;
    if (!m_Active || text.isEmpty())
        return -1;
    const QString t = PageText(m_PageNumber);
    // The start is held at 0 or above because indexOf counts a negative one from the end of the
    // string.
    const int hit = static_cast<int>(t.indexOf(text, std::max(0, startIndex), Qt::CaseInsensitive));
    m_FindPos = hit;
    return hit;
}

int TPdf::FindNext()
{
    if (m_FindPos < 0)
        return -1;
    // Continues behind the whole hit, so matches do not overlap: "aa" in "aaaa" is found at 0 and
    // 2, then -1. After that miss, further calls also return -1.
    return FindFirst(m_FindText, m_FindPos + static_cast<int>(m_FindText.size()));
}

QImage TPdf::Render(int page, QSize size, QRect clip, int rotation)
{
    if (!m_Active || page < 1 || page > PageCount() || size.isEmpty() || clip.isEmpty())
        return {};
    const std::unique_ptr<Poppler::Page> p = m_Doc->page(page - 1);
    if (!p)
        return {};
    QSizeF points = p->pageSizeF();
    Poppler::Page::Rotation turn = Poppler::Page::Rotate0;
    // Brings negative and large angles into 0 to 359, so -90 becomes 270. An angle that is not a
    // quarter turn is drawn unrotated.
    switch (((rotation % 360) + 360) % 360) {
    case 90: turn = Poppler::Page::Rotate90; break;
    case 180: turn = Poppler::Page::Rotate180; break;
    case 270: turn = Poppler::Page::Rotate270; break;
    default: break;
    }
    // A quarter turn swaps the page's sides, and size describes the turned page, so the two must
    // match before the resolution is derived. A width of 612 points drawn 816 pixels wide gives
    // 96.
    if (turn == Poppler::Page::Rotate90 || turn == Poppler::Page::Rotate270)
        points.transpose();
    if (points.isEmpty())
        return {};
    // Pixels per inch that make the (turned) page `size` pixels large; the clip is in those
    // pixels, so only the part asked for is drawn.
    const double xres = 72.0 * size.width() / points.width();
    const double yres = 72.0 * size.height() / points.height();
    const QRect part = clip.intersected(QRect(QPoint(0, 0), size));
    if (part.isEmpty())
        return {};
    return p->renderToImage(xres, yres, part.x(), part.y(), part.width(), part.height(), turn);
}

}  // namespace orvane

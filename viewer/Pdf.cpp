#include "Pdf.h"

#include "PdfLinks.h"

#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QPdfSelection>

#include <algorithm>

namespace orvane {

struct TPdf::PageData {
    bool HasText = false;
    QString Text;
    int Count = 0;
    bool HasLinks = false;
    std::vector<TPdfLinkInfo> Links;
    std::map<int, QList<QRectF>> Prefix;  // character count -> areas of the first characters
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
        m_Pages.clear();
        if (m_Doc)
            m_Doc->close();
        m_Doc.reset();
        m_Buffer.reset();
        m_Data.clear();
        m_Active = false;
        return;
    }
    if (!m_Doc)
        throw EPdfError("No document loaded");
    m_Active = true;
}

void TPdf::LoadDocument(const QByteArray& data, const QString& password)
{
    SetActive(false);
    m_Data = data;
    m_Buffer = std::make_unique<QBuffer>(&m_Data);
    m_Buffer->open(QIODevice::ReadOnly);
    m_Doc = std::make_unique<QPdfDocument>();
    m_Doc->setPassword(password);
    m_Doc->load(m_Buffer.get());
    if (m_Doc->status() != QPdfDocument::Status::Ready || m_Doc->pageCount() < 1) {
        m_Doc.reset();
        m_Buffer.reset();
        m_Data.clear();
        throw EPdfError("The document cannot be loaded");
    }
    m_PageNumber = 1;
    m_Active = true;
}

int TPdf::PageCount() const
{
    return m_Active ? m_Doc->pageCount() : 0;
}

void TPdf::SetPageNumber(int page)
{
    if (page >= 1 && page <= PageCount())
        m_PageNumber = page;
    m_FindPos = -1;
}

TPdf::PageData& TPdf::Page(int page)
{
    auto& p = m_Pages[page];
    if (!p)
        p = std::make_unique<PageData>();
    return *p;
}

const QString& TPdf::PageText(int page)
{
    PageData& p = Page(page);
    if (!p.HasText && m_Active && page >= 1 && page <= PageCount()) {
        const QPdfSelection all = m_Doc->getAllText(page - 1);
        p.Text = all.text();
        p.Count = all.isValid() ? all.endIndex() : 0;
        p.HasText = true;
    }
    return p.Text;
}

int TPdf::CharacterCount(int page)
{
    PageText(page);
    return Page(page).Count;
}

QChar TPdf::Character(int page, int index)
{
    const QString& t = PageText(page);
    if (index < 0 || index >= CharacterCount(page))
        return {};
    if (t.size() == CharacterCount(page))
        return t[index];
    const QString one = m_Doc->getSelectionAtIndex(page - 1, index, 1).text();
    return one.isEmpty() ? QChar() : one[0];
}

QString TPdf::Text(int page, int start, int count)
{
    const int n = CharacterCount(page);
    start = std::max(0, start);
    count = std::min(count, n - start);
    if (count <= 0)
        return {};
    const QString& t = PageText(page);
    if (t.size() == n)
        return t.mid(start, count);
    return m_Doc->getSelectionAtIndex(page - 1, start, count).text();
}

QList<QPolygonF> TPdf::TextBounds(int page, int start, int count)
{
    if (!m_Active || start < 0 || count <= 0)
        return {};
    return m_Doc->getSelectionAtIndex(page - 1, start, count).bounds();
}

QList<QRectF> TPdf::PrefixRects(int page, int count)
{
    PageData& p = Page(page);
    auto it = p.Prefix.find(count);
    if (it != p.Prefix.end())
        return it->second;
    QList<QRectF> rects;
    for (const QPolygonF& poly : m_Doc->getSelectionAtIndex(page - 1, 0, count).bounds())
        rects << poly.boundingRect();
    p.Prefix[count] = rects;
    return rects;
}

int TPdf::CharacterIndexAtPos(int page, QPointF pt, double tolX, double tolY)
{
    // The areas covered by the first k characters only grow with k, so the character under
    // the point is the last one of the shortest run of first characters that covers it.
    const int n = CharacterCount(page);
    if (n <= 0)
        return -1;
    const QRectF probe(pt.x() - tolX, pt.y() - tolY, 2 * tolX, 2 * tolY);
    const auto covers = [&](int k) {
        for (const QRectF& r : PrefixRects(page, k))
            if (r.intersects(probe))
                return true;
        return false;
    };
    if (!covers(n))
        return -1;
    int lo = 1, hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (covers(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo - 1;
}

const std::vector<TPdfLinkInfo>& TPdf::Links(int page)
{
    PageData& p = Page(page);
    if (!p.HasLinks && m_Active && page >= 1 && page <= PageCount()) {
        p.Links = TPdfLinks::Read(*m_Doc, page - 1);
        p.HasLinks = true;
    }
    return p.Links;
}

QSizeF TPdf::PageSize(int page) const
{
    if (!m_Active || page < 1 || page > PageCount())
        return {};
    return m_Doc->pagePointSize(page - 1);
}

int TPdf::FindFirst(const QString& text, int startIndex)
{
    m_FindText = text;
    m_FindPos = -1;
    if (!m_Active || text.isEmpty())
        return -1;
    const QString& t = PageText(m_PageNumber);
    const int hit = static_cast<int>(t.indexOf(text, std::max(0, startIndex), Qt::CaseInsensitive));
    m_FindPos = hit;
    return hit;
}

int TPdf::FindNext()
{
    if (m_FindPos < 0)
        return -1;
    return FindFirst(m_FindText, m_FindPos + static_cast<int>(m_FindText.size()));
}

QImage TPdf::Render(int page, QSize size, QRect clip, int rotation)
{
    if (!m_Active || page < 1 || page > PageCount() || size.isEmpty() || clip.isEmpty())
        return {};
    QPdfDocumentRenderOptions opt;
    switch (((rotation % 360) + 360) % 360) {
    case 90: opt.setRotation(QPdfDocumentRenderOptions::Rotation::Clockwise90); break;
    case 180: opt.setRotation(QPdfDocumentRenderOptions::Rotation::Clockwise180); break;
    case 270: opt.setRotation(QPdfDocumentRenderOptions::Rotation::Clockwise270); break;
    default: break;
    }
    opt.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations |
                       QPdfDocumentRenderOptions::RenderFlag::OptimizedForLcd);
    if (opt.rotation() != QPdfDocumentRenderOptions::Rotation::None) {
        // Qt PDF clips only unturned pages: turn the whole page, then cut the part out.
        return m_Doc->render(page - 1, size, opt).copy(clip);
    }
    opt.setScaledSize(size);
    opt.setScaledClipRect(clip);
    return m_Doc->render(page - 1, clip.size(), opt);
}

}  // namespace orvane

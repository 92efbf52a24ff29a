#pragma once
// The viewer's PDF document: loading from memory, pages, page text, character hit tests,
// link annotations, rendering and the forward text search of one page at a time.
// Built on poppler's Qt binding, which offers in public calls all the viewer needs (pages,
// links, words with the box of each character). Page numbers are 1-based; character indexes
// are those of the page's text as TPdfPageText numbers it. The text, boxes and links of the
// last few pages used are kept; older ones are read again when asked for.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPolygonF>
#include <QString>
#include <QUrl>

#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Poppler {
class Document;
}

namespace orvane {

class EPdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TPdfLinkKind {
    Jump,       // to a page of this document
    OtherFile,  // to another document
    Web,        // a web or mail address
    Launch,     // starts a program or opens a file
    Other,      // any other action (sound, script, form action...)
};

// A link area of a page: a link annotation, or a web address written in the page's text.
struct TPdfLinkInfo {
    QList<QRectF> Rects;  // page points, origin at the top left
    TPdfLinkKind Kind = TPdfLinkKind::Other;
    bool Annotation = false;  // false for an address found in the text
    // 1-based target page of a jump; 0 when the destination is no page of the document (a
    // caller still checks the range before it shows one). 0 for every other kind.
    int Page = 0;
    QUrl Url;  // web address, or the file of a jump into another document or of a launch
};

class TPdf {
public:
    TPdf();
    ~TPdf();
    TPdf(const TPdf&) = delete;
    TPdf& operator=(const TPdf&) = delete;

    bool Active() const;
    // Switching off closes the document.
    void SetActive(bool value);
    // Loads a whole PDF file held in memory; throws EPdfError when it cannot.
    void LoadDocument(const QByteArray& data, const QString& password = {});

    int PageCount() const;
    // The page that FindFirst and FindNext search.
    int PageNumber() const { return m_PageNumber; }
    void SetPageNumber(int page);

    // First place of `text` (case ignored, not only whole words) on the search page at or
    // after character `startIndex`; -1 when there is none. FindNext goes on after the last hit.
    int FindFirst(const QString& text, int startIndex = 0);
    int FindNext();

    QSizeF PageSize(int page) const;  // points
    QString PageText(int page);
    int CharacterCount(int page);
    QChar Character(int page, int index);
    // Characters `start` to `start + count - 1`.
    QString Text(int page, int start, int count);
    // The character under a point of the page (points, top-left origin), within the
    // tolerances; -1 when there is none.
    int CharacterIndexAtPos(int page, QPointF pt, double tolX, double tolY);
    // Areas covered by characters `start` to `start + count - 1`, one per run of a line.
    QList<QPolygonF> TextBounds(int page, int start, int count);
    std::vector<TPdfLinkInfo> Links(int page);

    // How many pages' text the document keeps at most, and how many it keeps now.
    static constexpr size_t kCachedPages = 16;
    size_t CachedPages() const { return m_Pages.size(); }

    // Renders the part `clip` (pixels) of the page drawn at `size` pixels, turned by
    // `rotation` degrees (0, 90, 180, 270).
    QImage Render(int page, QSize size, QRect clip, int rotation);

private:
    struct PageData;
    // The text of a page of 1..PageCount, read when it is not kept; the page becomes the most
    // recently used one. nullptr for other numbers.
    std::shared_ptr<PageData> Page(int page);

    std::unique_ptr<Poppler::Document> m_Doc;
    bool m_Active = false;
    int m_PageNumber = 1;
    QString m_FindText;
    int m_FindPos = -1;
    std::list<std::shared_ptr<PageData>> m_Pages;  // most recently used first
};

}  // namespace orvane

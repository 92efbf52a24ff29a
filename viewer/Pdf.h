#pragma once
// The viewer's PDF document: loading from memory, pages, page text, character hit tests,
// link annotations, rendering and the forward text search of one page at a time.
// Built on QPdfDocument (PDFium). Page numbers are 1-based; character indexes are those of
// the page's text as PDFium numbers it.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPolygonF>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

class QPdfDocument;

namespace orvane {

class EPdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A link area of a page: a jump inside the document (Page >= 1) or an address (Url).
struct TPdfLinkInfo {
    QList<QRectF> Rects;  // page points, origin at the top left
    int Page = 0;         // 1-based target page; 0 when the link is no jump inside the document
    QUrl Url;             // web address, or the file of a jump into another document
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
    const QString& PageText(int page);
    int CharacterCount(int page);
    QChar Character(int page, int index);
    // Characters `start` to `start + count - 1`.
    QString Text(int page, int start, int count);
    // The character under a point of the page (points, top-left origin), within the
    // tolerances; -1 when there is none.
    int CharacterIndexAtPos(int page, QPointF pt, double tolX, double tolY);
    // Areas covered by characters `start` to `start + count - 1`.
    QList<QPolygonF> TextBounds(int page, int start, int count);
    const std::vector<TPdfLinkInfo>& Links(int page);

    // Renders the part `clip` (pixels) of the page drawn at `size` pixels, turned by
    // `rotation` degrees (0, 90, 180, 270).
    QImage Render(int page, QSize size, QRect clip, int rotation);

private:
    struct PageData;
    PageData& Page(int page);
    QList<QRectF> PrefixRects(int page, int count);

    std::unique_ptr<QPdfDocument> m_Doc;
    QByteArray m_Data;
    std::unique_ptr<QBuffer> m_Buffer;
    bool m_Active = false;
    int m_PageNumber = 1;
    QString m_FindText;
    int m_FindPos = -1;
    std::map<int, std::unique_ptr<PageData>> m_Pages;
};

}  // namespace orvane

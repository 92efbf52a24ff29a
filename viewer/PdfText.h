#pragma once
// The text of one PDF page with the box of every character, read once from poppler's word
// list. The page's character indexes are those of Text(): the words in reading order, a
// space where poppler sees one between two words of a line and a line feed at each line's
// end. Spaces cover the gap between their words; line feeds cover nothing.

#include <QList>
#include <QRectF>
#include <QString>

#include <vector>

namespace Poppler {
class Page;
}

namespace orvane {

class TPdfPageText {
public:
    TPdfPageText() = default;
    // Reads the words of `page`; boxes are in points, origin at the page's top left.
    explicit TPdfPageText(const Poppler::Page& page);

    const QString& Text() const { return m_Text; }
    int Count() const { return static_cast<int>(m_Text.size()); }
    // Box of character `index`; empty for line feeds and indexes off the page.
    QRectF CharBox(int index) const;

    // The character whose box holds `pt`; else the one nearest to `pt` among those whose box
    // grown by the tolerances holds it; -1 when there is none.
    int CharacterIndexAtPos(QPointF pt, double tolX, double tolY) const;
    // Areas covered by characters `start` to `start + count - 1`: one rectangle per run of
    // neighbouring characters on a line.
    QList<QRectF> Bounds(int start, int count) const;

private:
    struct TLine {
        int First = 0;  // first character of the line
        int End = 0;    // one past its last character (its line feed included)
        QRectF Box;     // union of its character boxes
    };
    void Add(QChar c, const QRectF& box);

    QString m_Text;
    std::vector<QRectF> m_Boxes;  // one per UTF-16 unit of m_Text
    std::vector<TLine> m_Lines;
};

}  // namespace orvane

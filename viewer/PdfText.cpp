/*
 * Flattens poppler's word list into one string, a parallel list of boxes and a table of lines. The
 * constructor fills all three, and the lookups by index, by point and by range only read them. The
 * lines follow each other without gaps from character 0 to Count(), which lets Bounds find its
 * first line by binary search and CharacterIndexAtPos skip whole lines.
 */
#include "PdfText.h"

#include <poppler-qt6.h>

#include <algorithm>
#include <limits>

namespace orvane {

namespace {

// Distance from `pt` to the nearest point of `r` (0 inside).
double Distance(const QRectF& r, QPointF pt)
{
    // At most one of the two differences per axis is positive; between the edges 0.0 wins. The
    // result stays squared, as it is only compared with others of its kind: a point 3 to the right
    // and 4 below gives 25.
    const double dx = std::max({r.left() - pt.x(), 0.0, pt.x() - r.right()});
    const double dy = std::max({r.top() - pt.y(), 0.0, pt.y() - r.bottom()});
    return dx * dx + dy * dy;
}

}  // namespace

TPdfPageText::TPdfPageText(const Poppler::Page& page)
{
    const auto words = page.textList();
    TLine line;
    for (size_t i = 0; i < words.size(); ++i) {
        const Poppler::TextBox& word = *words[i];
        const QString text = word.text();
        // poppler keeps one box per code point: both halves of a surrogate pair share it.
        int point = 0;
        for (qsizetype u = 0; u < text.size(); ++u) {
            QRectF box = word.charBoundingBox(point);  // null past poppler's last box
            if (box.isNull())
                box = word.boundingBox();
            Add(text[u], box);
            line.Box = line.Box.united(box);
            // `u` counts UTF-16 units and `point` counts boxes. For a surrogate pair followed by a
            // letter, units 0, 1 and 2 use boxes 0, 0 and 1.
            if (!(text[u].isHighSurrogate() && u + 1 < text.size()))
                ++point;
        }
        const Poppler::TextBox* next = word.nextWord();
        // The next word continues the line only if it is also the next in the list, because a line
        // must be one unbroken run of indexes. The last word never goes on, so the last line is
        // closed too.
        const bool lineGoesOn = next && i + 1 < words.size() && next == words[i + 1].get();
        if (lineGoesOn && word.hasSpaceAfter()) {
            // The space covers the gap, so that a drag across it never loses the pointer.
            const QRectF a = word.boundingBox(), b = next->boundingBox();
            const double top = std::min(a.top(), b.top()), bottom = std::max(a.bottom(), b.bottom());
            // Words that touch or overlap give a space of zero width, which the hit test skips as
            // empty.
            const double left = a.right(), right = std::max(a.right(), b.left());
            Add(QLatin1Char(' '), QRectF(QPointF(left, top), QPointF(right, bottom)));
        } else if (!lineGoesOn) {
            // The null box keeps m_Boxes as long as m_Text.
            Add(QLatin1Char('\n'), QRectF());
            line.End = Count();
            m_Lines.push_back(line);
            line = TLine{Count(), Count(), QRectF()};
        }
    }
    m_Text.squeeze();
    m_Boxes.shrink_to_fit();
    m_Lines.shrink_to_fit();
}

void TPdfPageText::Add(QChar c, const QRectF& box)
{
    m_Text.append(c);
    m_Boxes.push_back(box);
}

QRectF TPdfPageText::CharBox(int index) const
{
    if (index < 0 || index >= Count())
        return {};
    return m_Boxes[static_cast<size_t>(index)];
}

int TPdfPageText::CharacterIndexAtPos(QPointF pt, double tolX, double tolY) const
{
    int nearest = -1;
    double nearestDistance = std::numeric_limits<double>::infinity();
    for (const TLine& line : m_Lines) {
        if (!line.Box.adjusted(-tolX, -tolY, tolX, tolY).contains(pt))
            continue;
        for (int i = line.First; i < line.End; ++i) {
            const QRectF& box = m_Boxes[static_cast<size_t>(i)];
            // Without this, a line feed's null box grown by the tolerances would catch points near
            // the page's origin.
            if (box.isEmpty())
                continue;
            if (box.contains(pt))
                return i;
            if (box.adjusted(-tolX, -tolY, tolX, tolY).contains(pt)) {
                const double d = Distance(box, pt);
                // On a tie the earlier character stays, so the first half of a surrogate pair wins
                // over the second.
                if (d < nearestDistance) {
                    nearestDistance = d;
                    nearest = i;
                }
            }
        }
    }
    return nearest;
}

QList<QRectF> TPdfPageText::Bounds(int start, int count) const
{
    QList<QRectF> rects;
    const int first = std::max(0, start);
    // Added in 64 bits, so that a huge `count` cannot overflow. A start of -2 with count 5 gives
    // `first` 0 and `end` 3.
    const int end = static_cast<int>(std::min<qint64>(Count(), static_cast<qint64>(start) + std::max(0, count)));
    if (first >= end)
        return rects;
    // Lines are in character order: find the one holding `first`, then walk on.
    auto line = std::upper_bound(m_Lines.begin(), m_Lines.end(), first,
                                 [](int index, const TLine& l) { return index < l.End; });
    for (; line != m_Lines.end() && line->First < end; ++line) {
        QRectF run;
        for (int i = std::max(first, line->First); i < std::min(end, line->End); ++i)
            run = run.united(m_Boxes[static_cast<size_t>(i)]);
        // A range that holds only a line feed on this line adds no rectangle.
        if (!run.isNull())
            rects << run;
    }
    return rects;
}

}  // namespace orvane

#pragma once
// The page view: shows one page of a TPdf at the size it is given, and answers what lies
// under a point of it (characters, links). Drawing over the page (selection, search hit) is
// left to OnPaint.

#include "Pdf.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

namespace orvane {

class TPdfView : public QWidget {
public:
    explicit TPdfView(QWidget* parent = nullptr);

    void SetPdf(TPdf* pdf) { m_Pdf = pdf; }
    TPdf* Pdf() const { return m_Pdf; }

    bool Active() const { return m_Active; }
    // Activating shows the page (and reports the page change).
    void SetActive(bool value);
    int PageNumber() const { return m_PageNumber; }
    // Shows a page of 1..PageCount; other numbers are ignored.
    void SetPageNumber(int page);
    int PageCount() const;
    double PageWidth() const;   // points, of the shown page, unturned
    double PageHeight() const;
    int Rotation() const { return m_Rotation; }
    void SetRotation(int degrees);

    // Characters of the shown page.
    int CharacterIndexAtPos(QPoint pos, double tolX, double tolY);
    QChar Character(int index);
    int CharacterCount();
    QString Text(int start, int count);
    // The link annotation, or the web address written in the text, under a point.
    std::optional<TPdfLinkInfo> LinkAnnotationAtPos(QPoint pos);
    std::optional<TPdfLinkInfo> WebLinkAtPos(QPoint pos);
    // Marks characters `start` to `end` (either order, inclusive) in `color`, multiplied with
    // the page so that the text stays readable.
    void PaintSelection(QPainter& painter, int start, int end, const QColor& color);

    // Page point (unturned, top-left origin) <-> view pixel.
    QPointF ToPage(QPointF viewPos) const;
    QPointF FromPage(QPointF pagePos) const;

    std::function<void()> OnPageChange;
    std::function<void(QPainter&)> OnPaint;
    std::function<void(QMouseEvent*, bool doubleClick)> OnMouseDown;
    std::function<void(QMouseEvent*)> OnMouseMove;
    std::function<void(QMouseEvent*)> OnMouseUp;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    std::optional<TPdfLinkInfo> LinkAt(QPoint pos, bool annotation);

    TPdf* m_Pdf = nullptr;
    bool m_Active = false;
    int m_PageNumber = 1;
    int m_Rotation = 0;
    // The last rendered part of the page, kept while page, size and turn stay.
    QImage m_Cache;
    QRect m_CacheRect;
    int m_CachePage = 0;
    QSize m_CacheSize;
    int m_CacheRotation = 0;
};

}  // namespace orvane

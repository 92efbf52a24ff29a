#pragma once
// The viewer's scroll box: a client area with one child (the page view) and two scroll bars,
// laid out from a TScrollBoxModel.

#include "PageLayout.h"

#include <QWidget>

#include <functional>

class QScrollBar;

namespace orvane {

class TScrollBox : public QWidget {
public:
    explicit TScrollBox(QWidget* parent = nullptr);

    // The one child; it becomes a child of the client area.
    void SetChild(QWidget* child);
    TScrollBoxModel& Model() { return m_Model; }
    const TScrollBoxModel& Model() const { return m_Model; }
    // Shows the model: bars, ranges, positions and the child's place.
    void Sync();

    void SetHPos(int pos);
    void SetVPos(int pos);
    QScrollBar* HorzScrollBar() const { return m_HBar; }
    QScrollBar* VertScrollBar() const { return m_VBar; }
    QWidget* ClientArea() const { return m_Client; }

    std::function<void()> OnResize;
    std::function<void()> OnClick;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    TScrollBoxModel m_Model;
    QWidget* m_Client;
    QWidget* m_Child = nullptr;
    QScrollBar* m_HBar;
    QScrollBar* m_VBar;
    bool m_Syncing = false;
};

}  // namespace orvane

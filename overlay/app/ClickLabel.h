#pragma once
// A label that reports a left click (the controller's picture-size and file-name labels).

#include <QLabel>
#include <QMouseEvent>

namespace orvane {

class TClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            Q_EMIT clicked();
        QLabel::mouseReleaseEvent(e);
    }
};

}  // namespace orvane

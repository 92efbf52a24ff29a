/*
 * Keeps the client area, its child and both scroll bars in step with m_Model. Bar movements,
 * SetHPos, SetVPos and resizing first change the model, and Sync then writes the outcome to the
 * widgets. Code that changes the model through Model() has to call Sync itself before the change
 * shows.
 */
#include "ScrollBox.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>

namespace orvane {

TScrollBox::TScrollBox(QWidget* parent)
    : QWidget(parent),
      m_Model(0, 0, style()->pixelMetric(QStyle::PM_ScrollBarExtent)),
      m_Client(new QWidget(this)),
      m_HBar(new QScrollBar(Qt::Horizontal, this)),
      m_VBar(new QScrollBar(Qt::Vertical, this))
{
    m_Client->setAutoFillBackground(true);
    QPalette pal = m_Client->palette();
    pal.setColor(QPalette::Window, palette().color(QPalette::Dark));
    m_Client->setPalette(pal);
    m_HBar->setTracking(true);
    m_VBar->setTracking(true);
    m_HBar->setSingleStep(m_Model.Increment());
    m_VBar->setSingleStep(m_Model.Increment());
    m_HBar->hide();
    m_VBar->hide();
    // Takes only movements from outside Sync, which sets the bars from the model with m_Syncing
    // raised.
    QObject::connect(m_HBar, &QScrollBar::valueChanged, this, [this](int v) {
        if (!m_Syncing)
            SetHPos(v);
    });
    QObject::connect(m_VBar, &QScrollBar::valueChanged, this, [this](int v) {
        if (!m_Syncing)
            SetVPos(v);
    });
}

void TScrollBox::SetChild(QWidget* child)
{
    m_Child = child;
    // The client area becomes the Qt parent and so deletes the child with itself.
    child->setParent(m_Client);
    Sync();
}

void TScrollBox::SetHPos(int pos)
{
    m_Model.SetHPos(pos);
    Sync();
}

void TScrollBox::SetVPos(int pos)
{
    m_Model.SetVPos(pos);
    Sync();
}

void TScrollBox::Sync()
{
    // setRange and setValue can emit valueChanged; without the flag a half-updated bar would write
    // its value into the model and enter Sync again.
    m_Syncing = true;
    const int cw = m_Model.ClientWidth();
    const int ch = m_Model.ClientHeight();
    const int bar = m_Model.BarSize();
    m_Client->setGeometry(0, 0, cw, ch);
    m_HBar->setGeometry(0, ch, cw, bar);
    m_VBar->setGeometry(cw, 0, bar, ch);
    m_HBar->setVisible(m_Model.HorzShown());
    m_VBar->setVisible(m_Model.VertShown());
    // The range comes before the value, because QScrollBar clamps a value to its current range.
    m_HBar->setRange(0, m_Model.HMax());
    m_HBar->setPageStep(std::max(1, cw));
    m_HBar->setValue(m_Model.HPos());
    m_VBar->setRange(0, m_Model.VMax());
    m_VBar->setPageStep(std::max(1, ch));
    m_VBar->setValue(m_Model.VPos());
    if (m_Child)
        m_Child->setGeometry(m_Model.Child());
    m_Syncing = false;
}

void TScrollBox::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    // The model needs the new size before Sync, and OnResize runs last so that it finds the new
    // layout in place.
    m_Model.SetSize(width(), height());
    Sync();
    if (OnResize)
        OnResize();
}

void TScrollBox::mousePressEvent(QMouseEvent* e)
{
    // The base handler ignores the event, so the press also goes on to the parent widget.
    QWidget::mousePressEvent(e);
    if (OnClick)
        OnClick();
}

}  // namespace orvane

#include "MonitorDpi.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace orvane {

double MonitorScale(const QWidget* Window)
{
    const QScreen* s = Window && Window->screen() ? Window->screen() : QGuiApplication::primaryScreen();
    if (!s)
        return 1.0;
    return s->logicalDotsPerInch() * s->devicePixelRatio() * 100.0 / 9600.0;
}

TMonitorDpiWatch::TMonitorDpiWatch(QWidget* Window, std::function<void()> Changed)
    : QObject(Window), m_Window(Window), m_Changed(std::move(Changed))
{
    Window->installEventFilter(this);
    Follow(Window->screen());
}

bool TMonitorDpiWatch::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == m_Window && Event->type() == QEvent::ScreenChangeInternal) {
        Follow(m_Window->screen());
        m_Changed();
    }
    return false;
}

void TMonitorDpiWatch::Follow(QScreen* Screen)
{
    disconnect(m_ScreenDpi);
    // A changed setting of the monitor comes as a change of its logical resolution (its
    // pixel ratio follows before the signal).
    if (Screen)
        m_ScreenDpi = connect(Screen, &QScreen::logicalDotsPerInchChanged, this, [this] { m_Changed(); });
}

}  // namespace orvane

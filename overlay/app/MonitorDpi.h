#pragma once
// The display scale of the monitor a window is on (pixels per inch x 100 / 9600: 1.0 at 96
// pixels per inch) and the watch that tells a window when it changes: the monitor's own
// setting changed, or the window went to another monitor.

#include <QMetaObject>
#include <QObject>

#include <functional>

class QScreen;
class QWidget;

namespace orvane {

// The scale of the monitor Window is on, in device pixels (the toolkit's logical pixels
// per inch times its pixel ratio).
double MonitorScale(const QWidget* Window);

// Calls Changed whenever the scale of Window's monitor may have changed. Owned by Window.
class TMonitorDpiWatch : public QObject {
public:
    TMonitorDpiWatch(QWidget* Window, std::function<void()> Changed);
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void Follow(QScreen* Screen);

    QWidget* m_Window;
    std::function<void()> m_Changed;
    QMetaObject::Connection m_ScreenDpi;
};

}  // namespace orvane

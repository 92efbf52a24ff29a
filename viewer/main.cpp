// Orvane_Manual: the product manual viewer. One instance per display; the host turns its
// pages with the page command (ViewerCommand.h).

#include "FormMain.h"
#include "ViewerCommand.h"
#include "X11Window.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include <cstdlib>

namespace {

// The dark window style the viewer starts with.
void ApplyMidnightExpress(QApplication& app)
{
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette p;
    const QColor window(0x23, 0x26, 0x2e), base(0x1a, 0x1c, 0x22), text(0xd8, 0xdc, 0xe6);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x2d, 0x31, 0x3b));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x6f, 0xb5));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Dark, QColor(0x12, 0x14, 0x18));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6a, 0x6e, 0x78));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6a, 0x6e, 0x78));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6a, 0x6e, 0x78));
    app.setPalette(p);
}

}  // namespace

int main(int argc, char** argv)
{
    // On a display the viewer is an X11 program (the page command is an X11 message);
    // without one it still runs, off screen.
    bool onDisplay = false;
    {
        const char* display = std::getenv("DISPLAY");
        if (display && *display) {
            orvane::TX11Window x11;
            onDisplay = x11.Connected();
            if (onDisplay && x11.FindByTitle(orvane::kViewerWindowTitle) != 0)
                return 0;  // one viewer per display; the running one is left as it is
        }
    }
    qputenv("QT_QPA_PLATFORM", onDisplay ? "xcb" : "offscreen");

    QApplication app(argc, argv);
    app.setApplicationName("Orvane Product Manual");
    ApplyMidnightExpress(app);

    orvane::TFormMain form(orvane::TFormMain::EmbeddedManual(), app.arguments().mid(1));
    orvane::TViewerCommandFilter filter([&form] { return static_cast<std::uint32_t>(form.winId()); },
                                        [&form](int command) { form.ViewerCommand(command); });
    app.installNativeEventFilter(&filter);
    form.show();
    const int rc = app.exec();
    app.removeNativeEventFilter(&filter);
    return rc;
}

// Orvane_Manual: the product manual viewer. One instance per display; the host turns its
// pages with the page command (ViewerCommand.h).

#include "FormMain.h"
#include "ToolText.h"
#include "ViewerCommand.h"
#include "X11Window.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kInstanceSelection = "ORVANE_MANUAL_INSTANCE";

constexpr const char* kHelp =
    "usage: Orvane_Manual [PAGE]\n"
    "Shows the product manual, at page PAGE when it has one. One viewer per display: a second\n"
    "start leaves the running one as it is. orvane-manual-send turns its pages or closes it.\n"
    "Needs an X display.\n"
    "\n"
    "Exit codes: 0 closed (or another viewer already runs); 1 no X display.\n";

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
    if (argc == 2)
        if (const auto rc = orvane::tooltext::AnswerHelpOrVersion(argc, argv, "Orvane_Manual", kHelp))
            return *rc;
    // The viewer is an X11 program (the page command is an X11 message): without a display
    // it says so and ends, as the overlay does.
    // One viewer per display: a second start ends at once and leaves the running one as it
    // is. Besides the window, a selection claimed for the program's life settles two starts
    // at the same moment, before either has a window.
    const char* display = std::getenv("DISPLAY");
    auto instance = std::make_unique<orvane::TX11Window>();
    if (!display || !*display || !instance->Connected()) {
        std::fprintf(stderr, "Orvane_Manual: cannot open the X display \"%s\"\n", display ? display : "");
        return 1;
    }
    if (instance->FindByTitle(orvane::kViewerWindowTitle) != 0 || !instance->ClaimSelection(kInstanceSelection))
        return 0;
    qputenv("QT_QPA_PLATFORM", "xcb");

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

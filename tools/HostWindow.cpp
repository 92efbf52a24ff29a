#include "HostWindow.h"

#include "OverlaySettings.h"
#include "ToolText.h"

#include <QApplication>
#include <QLabel>

#include <cstdio>
#include <cstdlib>

namespace orvane {

int HostWindowCommand(const std::vector<std::string>& args)
{
    std::string title = "Orvane host - " + TOverlaySettings{}.HostTitleText;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--title" && i + 1 < args.size())
            title = args[++i];
        else
            return tooltext::UsageError("orvane-host", args[i] == "--title" ? "--title needs a value"
                                                                            : "window takes no '" + args[i] + "'");
    }
    // The overlay binds to an X11 window id, so this window must be a real X11 one.
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        std::fprintf(stderr, "orvane-host: window needs an X display (DISPLAY is not set)\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int argc = 1;
    char name[] = "orvane-host";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Stand-in host window: an overlay started for this window ends when it "
                                 "is closed."));
    window.setWindowTitle(QString::fromStdString(title));
    window.setMargin(16);
    window.resize(480, 120);
    window.show();
    std::printf("%llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
    return app.exec();
}

}  // namespace orvane

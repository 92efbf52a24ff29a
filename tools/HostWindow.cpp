#include "HostWindow.h"

#include "OverlaySettings.h"
#include "ToolText.h"
#include "X11Window.h"

#include <QApplication>
#include <QLabel>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvane {

int HostWindowCommand(const TToolArgs& Args)
{
    const std::string title = Args.Value("--title", "Orvane host - " + TOverlaySettings{}.HostTitleText);
    // The overlay binds to an X11 window id, so this window must be a real X11 one; a
    // display that cannot be reached is told plainly instead of the toolkit's abort.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !TX11Window().Connected()) {
        std::fprintf(stderr, "orvane-host: cannot open the X display \"%s\"\n",
                     tooltext::Escaped(display ? display : "").c_str());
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
    // The id is what a script waits for: a line that could not be written ends the window.
    try {
        tooltext::Out(std::to_string(static_cast<unsigned long long>(window.winId())) + "\n");
        tooltext::FlushOut();
    } catch (const tooltext::EStandardOutput& e) {
        return tooltext::WriteError("orvane-host", e.SystemError, 4);
    }
    return app.exec();
}

}  // namespace orvane

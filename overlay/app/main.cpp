// OrvaneOverlay: the overlay for one source file and one host window, started by the host
// with "SOURCE|WINDOW" (the window's decimal X11 id). It lives while that window does.

#include "DlgController.h"
#include "MidnightExpress.h"
#include "X11Window.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // The host binding and the page's window modes are X11's: the program runs on an X display
    // and says so plainly when there is none (instead of the toolkit's abort).
    {
        const orvane::TX11Window probe;
        if (!probe.Connected()) {
            std::fprintf(stderr, "OrvaneOverlay: cannot open the X display \"%s\"\n",
                         std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
            return 1;
        }
    }
    qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    app.setApplicationName("Orvane Overlay");
    orvane::ApplyMidnightExpress(app);

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    orvane::TdlgController dlgController(args);
    dlgController.show();
    return app.exec();
}

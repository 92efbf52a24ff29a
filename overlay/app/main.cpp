// OrvaneOverlay: the overlay for one source file and one host window, started by the host
// with "SOURCE|WINDOW" (the window's decimal X11 id). It lives while that window does.

#include "DlgController.h"
#include "CommonLibs.h"
#include "MidnightExpress.h"
#include "ToolText.h"
#include "WorkerPictures.h"
#include "X11Window.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kHelp =
    "usage: OrvaneOverlay SOURCEFILE|WINDOW\n"
    "The overlay for one source file over the screen, steered by its controller window, for\n"
    "as long as the host window WINDOW (its decimal X11 id; its title must name the maker)\n"
    "exists. The arguments are joined without blanks before they are split at \"|\".\n"
    "Needs an X display.\n"
    "\n"
    "Exit codes: 0 the host window went away or the overlay was closed; 1 no X display, or no\n"
    "acceptable host window (the reason on standard error).\n";

}  // namespace

int main(int argc, char** argv)
{
    // Only a lone --help or --version: the host's text is joined from all arguments.
    if (argc == 2)
        if (const auto rc = orvane::tooltext::AnswerHelpOrVersion(argc, argv, "OrvaneOverlay", kHelp))
            return *rc;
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
    // The decoder loads the FFmpeg libraries from the program's own folder; the controller
    // opens the source's media file with it once the source is loaded.
    orvane::TdlgController dlgController(args, orvane::DefaultOverlaySettings(),
                                         std::make_unique<orvane::TWorkerPictures>(orvane::GetAppFolder()));
    dlgController.show();
    const int rc = app.exec();
    // A refused or missing host ends the overlay at once, and that is a failure to start.
    return dlgController.m_lOrvane == 0 ? 1 : rc;
}

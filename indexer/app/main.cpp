// Quernix, the source indexer: started by the host with "project|hash|video".

#include "DlgMain.h"

#include <QApplication>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool EnvSet(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// The indexer is a batch tool: without a reachable display it runs on Qt's minimal
// platform rather than failing to start (the lightest one: no fonts are loaded, at
// start or at exit). A platform the caller chose is kept.
void ChoosePlatform()
{
    if (EnvSet("QT_QPA_PLATFORM"))
        return;
    bool display = EnvSet("WAYLAND_DISPLAY");
    if (!display && EnvSet("DISPLAY")) {
        if (Display* d = XOpenDisplay(nullptr)) {
            XCloseDisplay(d);
            display = true;
        }
    }
    if (!display)
        setenv("QT_QPA_PLATFORM", "minimal", 1);
}

}  // namespace

int main(int argc, char** argv)
{
    // Taken before Qt sees them: the host's text is ours alone, Qt options included.
    std::vector<std::string> args(argv + 1, argv + argc);

    ChoosePlatform();
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("qIDX"));
    QApplication::setApplicationDisplayName(QStringLiteral("qIDX"));
    // The program ends through its end timer only, not when a message box closes.
    QApplication::setQuitOnLastWindowClosed(false);

    orvane::TdlgMain dlgMain(std::move(args));
    app.exec();
    // The host learns the outcome from the streams written, never from the exit code.
    return 0;
}

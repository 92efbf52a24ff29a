// Quernix, the source indexer: started by the host with "project|hash|video".

#include "DlgMain.h"
#include "ToolText.h"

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

constexpr const char* kHelp =
    "usage: Quernix PROJECT.orvane|HASH|VIDEO\n"
    "Indexes one video source of a project, without a window: checks VIDEO and the source's data\n"
    "file PROJECT_orvane_data/Sources/HASH.data (made by orvane-host prepare), then writes per video\n"
    "stream its frame and GOP index, first and last pictures and decoder error log, and the audio\n"
    "as raw PCM, into the data file's streams. The arguments are joined without blanks before\n"
    "they are split at \"|\".\n"
    "\n"
    "A failed check prints \"quick exit \" and its code on standard error (and shows it on a\n"
    "display): empty (not three parts), 1 (no VIDEO), 2 (no data file), 3 (no Stream.Info), 4 (the\n"
    "quick hash differs), 5 (no video stream).\n"
    "Exit code: always 0; the host learns the outcome from the streams written.\n";

}  // namespace

int main(int argc, char** argv)
{
    // Only a lone --help or --version: the host's text is joined from all arguments.
    if (argc == 2)
        if (const auto rc = orvane::tooltext::AnswerHelpOrVersion(argc, argv, "Quernix", kHelp))
            return *rc;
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

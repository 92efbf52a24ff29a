// orvane-manual-send COMMAND: sends the page command to the running manual viewer, as the
// host application does. COMMAND is a page number (shown when it exists), 0 (only brings
// the viewer to the front) or a negative number (closes the viewer).
// Exit codes: 0 sent, 1 no viewer running or no display, 2 bad usage.

#include "ToolText.h"
#include "ViewerCommand.h"
#include "X11Window.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kHelp =
    "usage: orvane-manual-send COMMAND\n"
    "Sends the running manual viewer (Orvane_Manual) its page command, as the host does:\n"
    "  a page number   shows that page, when the manual has it\n"
    "  0               only brings the viewer to the front\n"
    "  a negative one  closes the viewer\n"
    "Every command brings the viewer to the front.\n"
    "\n"
    "Exit codes: 0 sent; 1 no viewer running, or no X display; 2 a wrong command line.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (const auto rc = orvane::tooltext::AnswerHelpOrVersion(argc, argv, "orvane-manual-send", kHelp))
        return *rc;
    if (argc != 2)
        return orvane::tooltext::UsageError("orvane-manual-send",
                                            argc < 2 ? "missing COMMAND (a page number)" : "only one COMMAND is sent");
    const char* arg = argv[1];
    std::int32_t command = 0;
    const char* end = arg + std::strlen(arg);
    const auto [ptr, ec] = std::from_chars(arg, end, command);
    if (ec != std::errc() || ptr != end || ptr == arg)
        return orvane::tooltext::UsageError("orvane-manual-send", std::string("not a 32-bit page number: '") + arg + "'");
    orvane::TX11Window x11;
    if (!x11.Connected()) {
        std::fprintf(stderr, "orvane-manual-send: cannot open the X display\n");
        return 1;
    }
    const orvane::TXWindowId window = x11.FindByTitle(orvane::kViewerWindowTitle);
    if (window == 0) {
        std::fprintf(stderr, "orvane-manual-send: no window \"%s\"\n", orvane::kViewerWindowTitle);
        return 1;
    }
    if (!x11.SendClientMessage(window, orvane::kViewerCommandAtom, {orvane::WM_VIEWERCOMMAND, 0, command, 0, 0})) {
        std::fprintf(stderr, "orvane-manual-send: the window went away\n");
        return 1;
    }
    return 0;
}

// orvane-manual-send COMMAND: sends the page command to the running manual viewer, as the
// host application does. COMMAND is a page number (shown when it exists), 0 (only brings
// the viewer to the front) or a negative number (closes the viewer).
// Exit codes: 0 sent, 1 no viewer running or no display, 2 bad usage.

#include "ViewerCommand.h"
#include "X11Window.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvane-manual-send COMMAND\n");
        return 2;
    }
    const char* arg = argv[1];
    std::int32_t command = 0;
    const char* end = arg + std::strlen(arg);
    const auto [ptr, ec] = std::from_chars(arg, end, command);
    if (ec != std::errc() || ptr != end || ptr == arg) {
        std::fprintf(stderr, "orvane-manual-send: not a 32-bit number: %s\n", arg);
        return 2;
    }
    orvane::TX11Window x11;
    if (!x11.Connected()) {
        std::fprintf(stderr, "orvane-manual-send: cannot open the display\n");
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

// orvane-manual-send COMMAND: sends the page command to the running manual viewer, as the
// host application does. COMMAND is a page number (shown when it exists), 0 (only brings
// the viewer to the front) or a negative number (closes the viewer).
// Exit codes: 0 sent, 1 no viewer running or no display, 2 bad usage.

#include "ToolOptions.h"
#include "ToolText.h"
#include "ViewerCommand.h"
#include "X11Window.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kHelp =
    "usage: orvane-manual-send [--] COMMAND\n"
    "Sends the running manual viewer (Orvane_Manual) its page command, as the host does:\n"
    "  a page number   shows that page, when the manual has it\n"
    "  0               only brings the viewer to the front\n"
    "  a negative one  closes the viewer\n"
    "Every command brings the viewer to the front. \"--\" before a negative number is allowed.\n"
    "\n"
    "Exit codes: 0 sent; 1 no viewer running, or no X display; 2 a wrong command line.\n";

}  // namespace

int main(int argc, char** argv)
{
    const orvane::TToolTable table{"orvane-manual-send", kHelp, {}, {{"", "COMMAND", {}, 1, 1}}};
    const orvane::TToolParse parsed = orvane::ParseToolArguments(table, argc, argv);
    if (!parsed.Args)
        return parsed.ExitCode;
    const std::string& arg = parsed.Args->Arguments[0];
    std::int32_t command = 0;
    const char* end = arg.data() + arg.size();
    const auto [ptr, ec] = std::from_chars(arg.data(), end, command);
    if (ec != std::errc() || ptr != end || ptr == arg.data())
        return orvane::tooltext::UsageError("orvane-manual-send",
                                            "not a 32-bit page number: '" + orvane::tooltext::Escaped(arg) + "'");
    orvane::TX11Window x11;
    if (!x11.Connected()) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "orvane-manual-send: cannot open the X display \"%s\"\n",
                     orvane::tooltext::Escaped(display ? display : "").c_str());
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

#pragma once
// orvane-host window: a plain stand-in for the host application's main window, so that the
// overlay can be started by hand and by scripts the way the host starts it.

#include "ToolOptions.h"

namespace orvane {

// args: [--title TEXT]. Shows a window with that title (by default one that holds the
// host title text), prints its X11 window id in decimal on a line of its own and stays
// until the window is closed. Returns the exit code (0; 1 without an X display; 2 on a
// wrong command line).
int HostWindowCommand(const TToolArgs& Args);

}  // namespace orvane

#pragma once
// The overlay's command line and its host window: the host starts the overlay with the source
// file and the decimal id of its own window joined by "|"; the overlay lives only while that
// window exists and only when its title holds the host title text.

#include "OverlaySettings.h"
#include "X11Window.h"

#include <string>
#include <vector>

namespace orvane {

struct TOverlayCommandLine {
    std::string SourceFile;
    TXWindowId Host = 0;  // 0: none, or not a decimal number
};

// All arguments joined without separators, then split at "|": part 0 is the source file,
// part 1 the host window as a decimal number. Without a "|" there is neither.
TOverlayCommandLine ParseOverlayCommandLine(const std::vector<std::string>& Args);

// A title as the host window's text reads with a 255-character buffer: 254 characters (UTF-16
// units, as the window text is counted) and the terminator.
std::string HostTitleAsRead(const std::string& Title);

// Whether a title admits its window as the host: the host title text, case-sensitive,
// somewhere in the title as read.
bool HostTitleAccepted(const std::string& Title, const TOverlaySettings& Settings);

// The host window to bind to: Host when that window exists on the display (empty: $DISPLAY)
// and its title is accepted, else 0. Never fails on a window that vanishes meanwhile.
TXWindowId BindHost(TXWindowId Host, const TOverlaySettings& Settings, const std::string& Display = {});

}  // namespace orvane

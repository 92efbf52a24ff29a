#pragma once
// orvane-host source: writes a source's overlay streams beside a source file as the host
// does, from the packets and pictures of a video.

#include "ToolOptions.h"

namespace orvane {

// Args: SOURCEFILE VIDEO NAME:START:END:STREAM... with --format FMT and -q (no progress
// line while the video is read). Returns the exit code.
int HostSourceCommand(const TToolArgs& Args);

}  // namespace orvane

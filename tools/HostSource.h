#pragma once
// orvane-host source: writes a source's overlay streams beside a source file as the host
// does, from the packets and pictures of a video.

#include <string>
#include <vector>

namespace orvane {

// args: SOURCEFILE VIDEO [--format FMT] NAME:START:END:STREAM ... Returns the exit code.
// Quiet: no progress line while the video is read.
int HostSourceCommand(const std::vector<std::string>& args, bool Quiet);

}  // namespace orvane

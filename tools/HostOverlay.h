#pragma once
// orvane-host overlay: loads a source's streams exactly as the overlay does and prints
// what it loaded.

#include <string>
#include <vector>

namespace orvane {

// args: SOURCEFILE [--selection NAME] [--json] [--pictures [--limit BYTES] [--jump N,M,...]].
// Returns the exit code (0, 1 on damaged or missing data, 2 on a wrong command line). Quiet:
// no progress line while the pictures are decoded.
int HostOverlayCommand(const std::vector<std::string>& args, bool Quiet);

}  // namespace orvane

#pragma once
// orvane-host overlay: loads a source's streams exactly as the overlay does and prints
// what it loaded.

#include "ToolOptions.h"

namespace orvane {

// Args: SOURCEFILE with --selection NAME, --json, --pictures, --limit BYTES, --jump N,M,...
// and -q (no progress line while the pictures are decoded). Returns the exit code (0, 1 on
// damaged or missing data, 2 on a wrong command line).
int HostOverlayCommand(const TToolArgs& Args);

}  // namespace orvane

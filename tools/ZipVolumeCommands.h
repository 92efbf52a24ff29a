#pragma once
// orvane-zip's volume options: --split BYTES [--advanced-naming] on add, and the listing of
// a split set.

#include "ZipArchiver.h"

#include <cstdint>
#include <string>

struct TVolumeArgs {
    int64_t SplitBytes = 0;  // 0: no --split
    bool AdvancedNaming = false;
};

// Takes the volume option at argv[i]: the number of arguments used (0 when the argument is
// not a volume option, -1 when it is one with a bad value).
int ParseVolumeOption(int argc, char** argv, int i, TVolumeArgs& Args);
// Sets the spanning mode and options of an archiver that is not open yet.
void ApplyVolumeOptions(orvane::TZipArchiver& Archiver, const TVolumeArgs& Args);
// After the open: False (with the reason on stderr) when --split was asked for an existing
// single-file archive. An existing set keeps the size of its first volume unless --split
// gives another.
bool CheckVolumeOptions(orvane::TZipArchiver& Archiver, const TVolumeArgs& Args);

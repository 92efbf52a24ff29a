#pragma once
// orvane-zip's volume options: --split BYTES [--advanced-naming] on add, and the listing of
// a split set.

#include "ToolOptions.h"
#include "ZipArchiver.h"

#include <cstdint>
#include <string>

struct TVolumeArgs {
    int64_t SplitBytes = 0;  // 0: no --split
    bool AdvancedNaming = false;
};

// --split BYTES and --advanced-naming as Args give them; the problem with them, if any.
std::string ReadVolumeOptions(const orvane::TToolArgs& Given, TVolumeArgs& Args);
// Sets the spanning mode and options of an archiver that is not open yet.
void ApplyVolumeOptions(orvane::TZipArchiver& Archiver, const TVolumeArgs& Args);
// After the open: False (with the reason on stderr) when --split was asked for an existing
// single-file archive. An existing set keeps the size of its first volume unless --split
// gives another.
bool CheckVolumeOptions(orvane::TZipArchiver& Archiver, const TVolumeArgs& Args);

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
// Whether PATH is the last volume of a split set (its end record names a later volume
// than the first), in the product variant with Product, else in the ZIP variant.
bool IsLastVolumeOfSet(const std::string& Path, bool Product);
// Lists PATH when it is the last volume of a set (then True, Exit the exit code).
bool ListVolumeSet(const std::string& Path, bool Product, bool Strict, int& Exit);

#pragma once
// A set of volumes held in one byte string, and the opening and extracting of such a set;
// what the volume fuzz target and its replay test share.
//
// Packed form: one byte n (1 + its value mod 6 volumes), then n - 1 little-endian 16-bit
// lengths of the first volumes, then the volumes' bytes one after another (the last volume
// takes what is left; a length past the end takes what is there).

#include <string>
#include <vector>

namespace orvane {

std::string PackVolumeSet(const std::vector<std::string>& Volumes);
std::vector<std::string> UnpackVolumeSet(const std::string& Packed);
// Writes the volumes as NAME.z01 ... NAME.zip into Folder, opens the set, extracts every
// entry into a sink; returns how many came out whole. Only EZAException is caught inside.
int ExtractVolumeSetForCheck(const std::string& Packed, const std::string& Folder, bool Product);

}  // namespace orvane

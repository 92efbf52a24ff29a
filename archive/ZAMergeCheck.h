#pragma once
// Merges an archive held in bytes into a small archive of our own and checks the merge's
// promises; what the merge fuzz target and its replay test share.

#include <string>

namespace orvane {

// Merges OtherBytes (as the other archive) into an archive of our own in the variant,
// both written into Folder: the ZIP variant with OverwriteMode omAlways, the product one
// with omNever. Returns the promise that was broken, or empty: a merge that fails (only
// EZAException is caught) leaves our archive byte for byte as it was; one that completes
// leaves an archive that opens without rebuilding, in which every entry of ours that
// nothing replaced reads back as it was. Merged tells whether the merge completed.
std::string MergeForCheck(const std::string& OtherBytes, bool Product, const std::string& Folder, bool& Merged);

}  // namespace orvane

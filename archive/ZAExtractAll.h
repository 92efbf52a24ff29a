#pragma once
// Extracts every entry of an archive held in bytes into a sink, in both variants, with
// and without a password; what the extraction fuzz target and its replay test share.

#include <string>

namespace orvane {

// Returns how many entries came out whole; only EZAException is caught inside.
int ExtractAllForCheck(const std::string& Bytes, bool Product, const std::string& Password);

}  // namespace orvane

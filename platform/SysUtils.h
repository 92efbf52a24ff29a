#pragma once
// The few text routines of the class library that several units lean on, with its meaning.

#include <string>

namespace orvane {

// Drops leading and trailing blanks and control characters (every byte up to ' '), as the
// class library's Trim does; bytes of UTF-8 sequences are never taken for blanks.
std::string Trim(const std::string& s);

}  // namespace orvane

#pragma once
// What every orvane-zip command shares in its output.

#include <string>

namespace orvane::zipcli {

// An entry name made safe for one tab-separated output line: backslash, tab, line breaks
// and NUL are written as C escapes, so a hostile name cannot forge a column or a line.
std::string Escaped(const std::string& name);

}  // namespace orvane::zipcli

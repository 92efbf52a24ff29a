#pragma once
// What the orvane-zip commands share: their output's escaping and the options that decide
// how new entries are written.

#include "ZipArchiver.h"

#include <string>

namespace orvane::zipcli {

// An entry name made safe for one tab-separated output line and for the terminal:
// backslash, tab, line breaks and NUL are written as C escapes (\\ \t \n \r \0), every
// other control character as \xHH (U+0080 to U+009F as \u00HH), so a hostile name can
// neither forge a column or a line nor send commands to the terminal.
std::string Escaped(const std::string& name);

// --password, --aes, --level, --zip64-always and --no-oem-names of the commands that add.
struct TWriteOptions {
    std::string password;
    int aes = 0;  // 0, 128, 192 or 256
    int level = -1;  // -1: the component's default
    bool zip64Always = false;
    bool oemNames = true;
};
void ApplyWriteOptions(TZipArchiver& z, const TWriteOptions& o);

}  // namespace orvane::zipcli

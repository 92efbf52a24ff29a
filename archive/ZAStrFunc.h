#pragma once
// String functions of the archiver: the wildcard rule, ASCII-only case mapping,
// UTF-8/UTF-16 conversion (names are matched and hashed by UTF-16 code units, as the
// stored Unicode-name block holds them) and the four byte tables built at start.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Name against Mask: "*" any run (also across "/"), "?" exactly one character; the rest of
// the mask being exactly "*.*" matches anything. IgnoreCase folds ASCII letters only.
bool WildcardMatch(std::string_view Name, std::string_view Mask, bool IgnoreCase);
bool WildcardMatch(std::u16string_view Name, std::u16string_view Mask, bool IgnoreCase);

// A-Z <-> a-z; every other byte (and so every UTF-8 sequence) unchanged.
std::string LowerCaseName(std::string_view s);
std::string UpperCaseName(std::string_view s);

// Invalid UTF-8 becomes U+FFFD; unpaired surrogates likewise on the way back.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// Valid UTF-8 with at least one byte of 0x80 or more.
bool IsNonAsciiUtf8(std::string_view s);

// Sort order, its inverse, upper-case and lower-case maps over the byte values.
// Nothing in the archive reads them; they are kept for callers of the unit.
struct TZACharTables {
    std::array<uint8_t, 256> SortOrder;
    std::array<uint8_t, 256> InverseOrder;
    std::array<uint8_t, 256> UpperCase;
    std::array<uint8_t, 256> LowerCase;
};
const TZACharTables& ZACharTables();

}  // namespace orvane

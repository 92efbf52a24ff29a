#include "ZAStrFunc.h"

namespace orvane {

namespace {

template <typename C>
C AsciiLower(C c)
{
    return (c >= C('A') && c <= C('Z')) ? C(c + ('a' - 'A')) : c;
}

template <typename C>
bool RestIs(std::basic_string_view<C> m, const char* lit)
{
    size_t n = 0;
    while (lit[n])
        ++n;
    if (m.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (m[i] != C(lit[i]))
            return false;
    return true;
}

template <typename C>
bool SameChar(C a, C b, bool ic)
{
    return ic ? AsciiLower(a) == AsciiLower(b) : a == b;
}

// Whether the mask matches the whole name, "*" standing for any run of characters (also
// none) and "?" for one: two positions and the last "*" to return to, so every name
// character is looked at a bounded number of times per mask character instead of trying
// every split of the name at every "*".
template <typename C>
bool PlainMatch(std::basic_string_view<C> n, std::basic_string_view<C> m, bool ic)
{
    size_t i = 0, j = 0;
    size_t star = std::basic_string_view<C>::npos, resume = 0;
    while (i < n.size()) {
        if (j < m.size() && m[j] == C('*')) {
            star = j++;
            resume = i;
        } else if (j < m.size() && (m[j] == C('?') || SameChar(n[i], m[j], ic))) {
            ++i, ++j;
        } else if (star != std::basic_string_view<C>::npos) {
            j = star + 1;
            i = ++resume;
        } else {
            return false;
        }
    }
    while (j < m.size() && m[j] == C('*'))
        ++j;
    return j == m.size();
}

// The archive's rule differs from the plain one in two ways, both kept for the names
// stored masks were written against:
//  - the mask "*.*" matches every name, and a mask ending in "**.*" matches every name
//    that still has a character left where that tail begins;
//  - a "*" that is not the mask's last character leaves at least one name character for
//    what follows, so a mask ending in two or more "*" needs a character there too.
// Both come down to: the part in front of such a tail matches a beginning of the name
// that is shorter than the whole name.
template <typename C>
bool Match(std::basic_string_view<C> n, std::basic_string_view<C> m, bool ic)
{
    if (RestIs(m, "*.*"))
        return true;
    size_t head = m.size();
    if (m.size() >= 4 && RestIs(m.substr(m.size() - 4), "**.*")) {
        head = m.size() - 4;
    } else {
        size_t stars = 0;
        while (stars < m.size() && m[m.size() - 1 - stars] == C('*'))
            ++stars;
        if (stars >= 2)
            head = m.size() - stars;
    }
    if (head == m.size())
        return PlainMatch(n, m, ic);
    if (n.empty())
        return false;
    // The head followed by "*" matches a beginning of the name without its last character.
    std::basic_string<C> open(m.substr(0, head));
    open += C('*');
    return PlainMatch(n.substr(0, n.size() - 1), std::basic_string_view<C>(open), ic);
}

// Decodes one UTF-8 sequence at s[i]; returns false (and advances one byte) when invalid.
bool DecodeOne(std::string_view s, size_t& i, char32_t& cp)
{
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    }
    int len;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return false;
    }
    if (i + len > s.size()) {
        ++i;
        return false;
    }
    for (int k = 1; k < len; ++k) {
        uint8_t t = b(i + k);
        if ((t & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Latin-1 case pairs of the one-character texts with codes 0-255.
uint8_t Latin1Upper(uint8_t c)
{
    if (c >= 'a' && c <= 'z')
        return uint8_t(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return uint8_t(c - 32);
    return c;
}
uint8_t Latin1Lower(uint8_t c)
{
    if (c >= 'A' && c <= 'Z')
        return uint8_t(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return uint8_t(c + 32);
    return c;
}

TZACharTables BuildTables()
{
    // The one-character texts are ordered by their code (every order value occurs once),
    // so the case tables are the case pairs carried through that order.
    TZACharTables t{};
    for (int c = 0; c < 256; ++c) {
        t.SortOrder[c] = uint8_t(c);
        t.InverseOrder[c] = uint8_t(c);
    }
    for (int c = 0; c < 256; ++c) {
        t.UpperCase[t.SortOrder[c]] = t.SortOrder[Latin1Upper(uint8_t(c))];
        t.LowerCase[t.SortOrder[c]] = t.SortOrder[Latin1Lower(uint8_t(c))];
    }
    return t;
}

}  // namespace

bool WildcardMatch(std::u16string_view Name, std::u16string_view Mask, bool IgnoreCase)
{
    return Match(Name, Mask, IgnoreCase);
}

bool WildcardMatch(std::string_view Name, std::string_view Mask, bool IgnoreCase)
{
    const std::u16string n = Utf8ToUtf16(Name), m = Utf8ToUtf16(Mask);
    return Match(std::u16string_view(n), std::u16string_view(m), IgnoreCase);
}

std::string LowerCaseName(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = AsciiLower(c);
    return r;
}

std::string UpperCaseName(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z')
            c = char(c - ('a' - 'A'));
    return r;
}

std::u16string Utf8ToUtf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        if (!DecodeOne(s, i, cp))
            cp = 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

bool IsNonAsciiUtf8(std::string_view s)
{
    bool high = false;
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<uint8_t>(s[i]) >= 0x80)
            high = true;
        char32_t cp;
        if (!DecodeOne(s, i, cp))
            return false;
    }
    return high;
}

const TZACharTables& ZACharTables()
{
    static const TZACharTables tables = BuildTables();
    return tables;
}

}  // namespace orvane

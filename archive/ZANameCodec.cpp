/*
 * Converts names between UTF-8 and single-byte code pages through tables that are filled from
 * iconv once, so that later conversions are plain lookups. Codecs asking for the same code page
 * share one immutable table object from a cache under a mutex. Encoding an entry name picks ANSI
 * or UTF-8 and reports the choice, while decoding gets no such flag and judges by the bytes alone.
 */
#include "ZANameCodec.h"

#include "ZAStrFunc.h"

#include <iconv.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace orvane {

namespace {

// Owns one iconv descriptor. It cannot be copied, since two owners would close the same descriptor
// twice. iconv_open signals failure with -1 and not with null, hence the test in ok().
class IconvHandle {
public:
    IconvHandle(const std::string& to, const std::string& from) : m_cd(iconv_open(to.c_str(), from.c_str())) {}
    ~IconvHandle()
    {
        if (ok())
            iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// Code pages are read once per process and shared: they never change.
std::shared_ptr<const TZACodePage> CodePageOf(const std::string& name)
{
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const TZACodePage>> pages;
    std::lock_guard<std::mutex> guard(lock);
    // A new name first gets an empty slot. If the constructor throws, the slot stays empty and the
    // next call tries again.
    auto& page = pages[name];
    if (!page)
        page = std::make_shared<const TZACodePage>(name);
    return page;
}

}  // namespace

TZACodePage::TZACodePage(const std::string& Name) : m_Name(Name)
{
    IconvHandle cd("UTF-32LE", Name);
    if (!cd.ok())
        throw std::runtime_error("Code page \"" + Name + "\" is not available through iconv");
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char32_t out[4] = {};
        char* inp = &in;
        size_t inLeft = 1;
        char* outp = reinterpret_cast<char*>(out);
        size_t outLeft = sizeof out;
        // Resets the conversion state, so that a byte that failed or was incomplete cannot affect
        // the next one.
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        const size_t r = iconv(cd.get(), &inp, &inLeft, &outp, &outLeft);
        // Exactly one character must come out of the whole byte. If iconv rejects 0x81 in
        // Windows-1252, for example, the table gets U+0081.
        const bool one = r != static_cast<size_t>(-1) && inLeft == 0 && sizeof out - outLeft == sizeof(char32_t);
        m_ToUnicode[b] = one ? out[0] : char32_t(b);
    }
    for (int b = 255; b >= 0; --b)
        m_FromUnicode[m_ToUnicode[b]] = uint8_t(b);  // the lowest byte wins a shared character
}

bool TZACodePage::Encode(char32_t c, uint8_t& b) const
{
    const auto it = m_FromUnicode.find(c);
    if (it == m_FromUnicode.end())
        return false;
    b = it->second;
    return true;
}

std::string TZACodePage::ToUtf8(std::string_view bytes) const
{
    std::u16string u;
    u.reserve(bytes.size());
    for (char c : bytes) {
        char32_t cp = m_ToUnicode[static_cast<uint8_t>(c)];
        // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which gives D83D and
        // DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            u += char16_t(0xD800 + (cp >> 10));
            u += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            u += char16_t(cp);
        }
    }
    return Utf16ToUtf8(u);
}

// The output is cleared before the input is read, so utf8 must not view the same string. On False,
// bytes holds what was converted before the failing character.
bool TZACodePage::FromUtf8(std::string_view utf8, std::string& bytes) const
{
    bytes.clear();
    const std::u16string u = Utf8ToUtf16(utf8);
    for (size_t i = 0; i < u.size(); ++i) {
        char32_t cp = u[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        }
        uint8_t b;
        if (!Encode(cp, b))
            return false;
        bytes += static_cast<char>(b);
    }
    return true;
}

TZANameCodec::TZANameCodec() : TZANameCodec("WINDOWS-1252", "CP437") {}

TZANameCodec::TZANameCodec(const std::string& AnsiCodePage, const std::string& OemCodePage)
    : m_Ansi(CodePageOf(AnsiCodePage)), m_Oem(CodePageOf(OemCodePage))
{
}

bool TZANameCodec::EncodeEntryName(std::string_view Name, std::string& Bytes) const
{
    std::string ansi;
    // Success in FromUtf8 only shows that each character has a byte; the way back must also give
    // the identical UTF-8.
    if (m_Ansi->FromUtf8(Name, ansi) && m_Ansi->ToUtf8(ansi) == Name) {
        Bytes = std::move(ansi);
        return false;
    }
    Bytes.assign(Name);
    return true;
}

std::string TZANameCodec::DecodeEntryName(std::string_view Bytes) const
{
    // The bytes C3 A9 are valid UTF-8 and stay as they are; a lone E9 is not, and Windows-1252
    // turns it into the same letter.
    if (IsNonAsciiUtf8(Bytes))
        return std::string(Bytes);
    return m_Ansi->ToUtf8(Bytes);
}

namespace {
std::string Convert(std::string_view bytes, const TZACodePage& from, const TZACodePage& to)
{
    std::string out(bytes);
    for (char& c : out) {
        uint8_t b;
        c = to.Encode(from.Decode(static_cast<uint8_t>(c)), b) ? static_cast<char>(b) : '?';
    }
    return out;
}
}  // namespace

std::string TZANameCodec::AnsiToOem(std::string_view Bytes) const
{
    return Convert(Bytes, *m_Ansi, *m_Oem);
}

std::string TZANameCodec::OemToAnsi(std::string_view Bytes) const
{
    return Convert(Bytes, *m_Oem, *m_Ansi);
}

}  // namespace orvane

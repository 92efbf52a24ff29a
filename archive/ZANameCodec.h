#pragma once
// Entry-name encoding: the system's ANSI code page (default Windows-1252) and the OEM
// code page (default 437), both single-byte, with UTF-8 for names neither can carry.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane {

// A single-byte code page, its 256 characters read once through iconv. A byte the code
// page leaves undefined stands for the character of the same number, as on Windows.
class TZACodePage {
public:
    // Throws std::runtime_error naming the code page when iconv does not know it.
    explicit TZACodePage(const std::string& Name);

    const std::string& Name() const { return m_Name; }
    char32_t Decode(uint8_t b) const { return m_ToUnicode[b]; }
    bool Encode(char32_t c, uint8_t& b) const;

    std::string ToUtf8(std::string_view bytes) const;
    // False when some character has no byte in this code page.
    bool FromUtf8(std::string_view utf8, std::string& bytes) const;

private:
    std::string m_Name;
    std::array<char32_t, 256> m_ToUnicode{};
    std::unordered_map<char32_t, uint8_t> m_FromUnicode;
};

class TZANameCodec {
public:
    TZANameCodec();  // Windows-1252 and 437
    TZANameCodec(const std::string& AnsiCodePage, const std::string& OemCodePage);

    const TZACodePage& Ansi() const { return *m_Ansi; }
    const TZACodePage& Oem() const { return *m_Oem; }

    // The ANSI bytes when the name survives the round trip (False), else its UTF-8 bytes (True).
    bool EncodeEntryName(std::string_view Name, std::string& Bytes) const;
    // UTF-8 when the bytes are valid UTF-8 with a byte of 0x80 or more, else ANSI.
    std::string DecodeEntryName(std::string_view Bytes) const;
    std::string DecodeAnsi(std::string_view Bytes) const { return m_Ansi->ToUtf8(Bytes); }
    // Byte-for-byte conversions between the two code pages; a character the target lacks becomes "?".
    std::string AnsiToOem(std::string_view Bytes) const;
    std::string OemToAnsi(std::string_view Bytes) const;

private:
    std::shared_ptr<const TZACodePage> m_Ansi;
    std::shared_ptr<const TZACodePage> m_Oem;
};

}  // namespace orvane

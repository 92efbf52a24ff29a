#include "ZipText.h"

namespace orvane::zipcli {

std::string Escaped(const std::string& name)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            // ESC, BEL, BS and the rest would act on the terminal instead of showing.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            // The controls U+0080 to U+009F in UTF-8 (U+009B starts a terminal command too).
            const auto d = static_cast<unsigned char>(name[++i]);
            out += "\\u00";
            out += kHex[d >> 4];
            out += kHex[d & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void ApplyWriteOptions(TZipArchiver& z, const TWriteOptions& o)
{
    z.Options().OEMFileNames = o.oemNames;
    z.SetZip64Mode(o.zip64Always ? zmAlways : zmAuto);
    if (o.level >= 0)
        z.SetCompressionMode(uint8_t(o.level));
    z.SetPassword(o.password);
    if (o.aes)
        z.SetEncryptionMethod(o.aes == 128 ? caAES_128 : o.aes == 192 ? caAES_192 : caAES_256);
}

}  // namespace orvane::zipcli

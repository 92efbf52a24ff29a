#include "ZipText.h"

namespace orvane::zipcli {

std::string Escaped(const std::string& name)
{
    std::string out;
    for (char c : name) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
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

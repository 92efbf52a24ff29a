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

}  // namespace orvane::zipcli

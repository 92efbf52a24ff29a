#pragma once
// Data of the Unicode-name extra block: "NUCX", a 32-bit count of UTF-16 code units,
// then the code units of the name.

#include "Stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class TUnicodeExtendedInfo {
public:
    // False when the data do not start with "NUCX" or the count runs past the data.
    bool LoadFromStream(TStream& Stream);
    bool Load(const void* Data, int64_t Size);
    void SaveToStream(TStream& Stream) const;
    std::vector<uint8_t> Bytes() const;

    const std::string& Name() const { return FName; }  // UTF-8
    void SetName(const std::string& Value) { FName = Value; }
    uint32_t AdditionalSignature() const { return FAdditionalSignature; }

private:
    std::string FName;
    uint32_t FAdditionalSignature = 0;
};

}  // namespace orvane

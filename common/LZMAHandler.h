#pragma once
// Files and memory streams packed and unpacked with the LZMA2 buffer routines.
// Every operation answers whether the codec succeeded; its raw result (the output
// size or the error code) stays readable through PtrSize().

#include "Stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class TLZMA2Handler {
public:
    TLZMA2Handler() = default;
    TLZMA2Handler(const TLZMA2Handler&) = delete;
    TLZMA2Handler& operator=(const TLZMA2Handler&) = delete;

    // Output files are replaced whole, and only when the codec succeeded; output
    // memory streams are cleared first and stay empty on failure. A missing input
    // file raises EFOpenError.
    bool CompressFile(const std::string& InFile, const std::string& OutFile);
    bool CompressFile(const std::string& InFile, TMemoryStream& msOut);
    bool CompressStream(TMemoryStream& ms, TMemoryStream& msOut);
    bool CompressStream(TMemoryStream& ms, const std::string& OutFile);
    bool DecompressFile(const std::string& InFile, const std::string& OutFile);
    bool DecompressFile(const std::string& InFile, TMemoryStream& msOut);
    bool DecompressStream(TMemoryStream& ms, TMemoryStream& msOut);

    int32_t CompressLevel() const { return m_compressLevel; }
    // The last codec result: output size, -100, or an error code.
    int64_t PtrSize() const { return m_ptrSize; }

private:
    bool Run(bool compress, const TMemoryStream& in, TMemoryStream& out, const std::string* outFile);

    int32_t m_compressLevel = 1;
    std::vector<uint8_t> m_ptr;
    int64_t m_ptrSize = 0;
    TMemoryStream m_ms;
};

}  // namespace orvane

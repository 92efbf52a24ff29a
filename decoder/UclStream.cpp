/*
 * Packs and unpacks data block by block through one work buffer. The stream has no total length or
 * end mark, so reading ends exactly where the input does. The writer collects its blocks apart and
 * appends them once all have succeeded; the reader empties its output on failure.
 */
#include "UclStream.h"

#include <ucl/ucl.h>

#include <cstring>
#include <algorithm>
#include <vector>

namespace orvane {

namespace {

bool UclReady() {
    // The library is initialised once, at first use, and a failure is remembered.
    static const bool ok = ucl_init() == UCL_E_OK;
    return ok;
}

void PutLE32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
                       static_cast<char>((v >> 24) & 0xff)};
    out.append(b, 4);
}

}  // namespace

bool UclCompress(const uint8_t* data, int64_t size, std::string& out) {
    if (size <= 0) return true;
    if (!data || !UclReady()) return false;
    std::string result;
    // The buffer exceeds a block because incompressible data grows: 32768 + 4096 + 256 = 37120
    // bytes.
    std::vector<ucl_byte> work(static_cast<size_t>(UclWorkBufferSize));
    for (int64_t at = 0; at < size; at += UclBlockSize) {
        // 70000 bytes make blocks of 32768, 32768 and 4464.
        const ucl_uint len = static_cast<ucl_uint>(std::min(UclBlockSize, size - at));
        ucl_uint outLen = static_cast<ucl_uint>(work.size());
        if (ucl_nrv2e_99_compress(data + at, len, work.data(), &outLen, nullptr, 10, nullptr, nullptr) != UCL_E_OK)
            return false;
        PutLE32(result, outLen);
        result.append(reinterpret_cast<const char*>(work.data()), outLen);
    }
    out += result;
    return true;
}

bool UclDecompress(const uint8_t* data, int64_t size, std::string& out, int64_t maxOut) {
    out.clear();
    if (size <= 0) return true;
    if (!data || !UclReady()) return false;
    std::vector<ucl_byte> work(static_cast<size_t>(UclWorkBufferSize));
    int64_t at = 0;
    while (at < size) {
        if (size - at < 4) {
            out.clear();
            return false;
        }
        const uint32_t len = static_cast<uint32_t>(data[at]) | (static_cast<uint32_t>(data[at + 1]) << 8) |
                             (static_cast<uint32_t>(data[at + 2]) << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
        at += 4;
        // Tested before the decoder sees the block, so a false length cannot send it past the
        // input.
        if (len > UclWorkBufferSize || static_cast<int64_t>(len) > size - at) {
            out.clear();
            return false;
        }
        // Goes in as the room available and comes back as the bytes produced, so it is set anew
        // for each block.
        ucl_uint outLen = static_cast<ucl_uint>(work.size());
        if (ucl_nrv2e_decompress_safe_8(data + at, len, work.data(), &outLen, nullptr) != UCL_E_OK) {
            out.clear();
            return false;
        }
        // Written as a subtraction so that the sum cannot overflow when maxOut is INT64_MAX.
        if (static_cast<int64_t>(outLen) > maxOut - static_cast<int64_t>(out.size())) {
            out.clear();
            return false;
        }
        out.append(reinterpret_cast<const char*>(work.data()), outLen);
        at += len;
    }
    return true;
}

}  // namespace orvane

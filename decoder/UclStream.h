#pragma once
// UCL block streams: the input cut into blocks of 32768 bytes, each compressed with NRV2E
// at level 10 and stored as a 32-bit little-endian length and the compressed bytes.

#include <cstdint>
#include <string>

namespace orvane {

inline constexpr int64_t UclBlockSize = 32768;
// The largest compressed block a reader accepts (the writer's work buffer).
inline constexpr int64_t UclWorkBufferSize = UclBlockSize + UclBlockSize / 8 + 256;

// Appends the block stream of `size` bytes to `out`; an empty input appends nothing.
// False when the library refuses (the output is then unchanged).
bool UclCompress(const uint8_t* data, int64_t size, std::string& out);
// Replaces `out` with the bytes the block stream unpacks to. False for a truncated length
// or block, a block larger than the work buffer, a block the checked decoder refuses, or
// output that would pass maxOut bytes (a few bytes of input can announce a lot).
bool UclDecompress(const uint8_t* data, int64_t size, std::string& out, int64_t maxOut = INT64_MAX);

}  // namespace orvane

#pragma once
// Adler-32 (RFC 1950) as zlib's adler32_z computes it, on x86-64 processors with SSSE3
// a vector at a time: a picture stream sums every filtered byte of its picture, and
// zlib's own loop takes a byte at a time.

#include <cstddef>
#include <cstdint>

namespace orvane {

// The Adler-32 of `data` continued from `adler` (1 for none yet).
unsigned long Adler32(unsigned long adler, const uint8_t* data, size_t size);

}  // namespace orvane

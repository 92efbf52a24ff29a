#pragma once
// Buffer packing with LZMA2. The packed form is one property byte (the LZMA2
// dictionary size) followed by a raw LZMA2 stream ending with its end mark; the
// reader also takes the form with the letters "lzm2" in front.
//
// Both routines return a 64-bit result: the size of `out` on success, -100 for bad
// arguments or a failed set-up, or one of the codec error codes below (`out` is then
// empty). Sizes and error codes are both positive: a call succeeded exactly when
// out.size() equals its result.

#include <cstdint>
#include <vector>

namespace orvane {

constexpr int64_t LZMA2_BAD_ARGUMENTS = -100;
constexpr int64_t SZ_ERROR_DATA = 1;
constexpr int64_t SZ_ERROR_MEM = 2;
constexpr int64_t SZ_ERROR_UNSUPPORTED = 4;
constexpr int64_t SZ_ERROR_PARAM = 5;
constexpr int64_t SZ_ERROR_INPUT_EOF = 6;
constexpr int64_t SZ_ERROR_OUTPUT_EOF = 7;
constexpr int64_t SZ_ERROR_WRITE = 9;
constexpr int64_t SZ_ERROR_PROGRESS = 10;
constexpr int64_t SZ_ERROR_FAIL = 11;

// Packs `size` bytes at `level` (0..9; values outside are brought to 5 below and 9
// above). A result that would not be smaller than the input fails with
// SZ_ERROR_WRITE, which is also the answer for inputs of one or two bytes.
int64_t LZMA2CompressBuffer(const void* data, int64_t size, std::vector<uint8_t>& out, int32_t level);

// What an unpacked buffer may grow to unless the caller says otherwise.
constexpr int64_t LZMA2_DEFAULT_MAX_OUTPUT = int64_t(1) << 30;

// Unpacks. A stream that stops before its end mark fails with SZ_ERROR_INPUT_EOF,
// an input without its property byte likewise; an unknown property byte gives
// SZ_ERROR_UNSUPPORTED, damaged data SZ_ERROR_DATA. The output never exceeds
// `maxOutput` bytes: a stream whose chunks announce more, or that unpacks to more,
// fails with SZ_ERROR_OUTPUT_EOF (a negative limit is a bad argument). Memory follows
// the data, not its header: the dictionary is never larger than the output the
// chunks announce, whatever the property byte asks for, and the output grows only
// as bytes are produced.
int64_t LZMA2DecompressBuffer(const void* data, int64_t size, std::vector<uint8_t>& out,
                              int64_t maxOutput = LZMA2_DEFAULT_MAX_OUTPUT);

}  // namespace orvane

// LZMA2 buffers ("lzm2" or not): unpacking either fails with a code and no buffer, or
// gives exactly the size it reports, never more than the caller allows; whatever
// unpacked packs and unpacks back to the same bytes.

#include "FuzzCheck.h"
#include "LZMA2.h"

using namespace orvane;

namespace {
constexpr int64_t kLimit = 4 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out{1, 2, 3};
    const int64_t r = LZMA2DecompressBuffer(data, static_cast<int64_t>(size), out, kLimit);
    if (r < 0 || static_cast<size_t>(r) != out.size()) {
        FUZZ_CHECK(out.empty());
        FUZZ_CHECK(r == LZMA2_BAD_ARGUMENTS || (r >= SZ_ERROR_DATA && r <= SZ_ERROR_FAIL));
        return 0;
    }
    FUZZ_CHECK(r <= kLimit);
    if (r == 0)
        return 0;

    std::vector<uint8_t> packed, back;
    const int64_t p = LZMA2CompressBuffer(out.data(), static_cast<int64_t>(out.size()), packed, 1);
    // Sizes and error codes are both positive: success is a result equal to the size.
    if (p > 0 && static_cast<size_t>(p) == packed.size()) {
        FUZZ_CHECK(packed.size() < out.size());
        FUZZ_CHECK(LZMA2DecompressBuffer(packed.data(), p, back, r) == r);
        FUZZ_CHECK(back == out);
    } else {
        FUZZ_CHECK(packed.empty());
    }
    return 0;
}

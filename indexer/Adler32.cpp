#include "Adler32.h"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVANE_ADLER_SSSE3 1
#endif

namespace orvane {

#ifdef ORVANE_ADLER_SSSE3
namespace {

constexpr uint32_t kBase = 65521;  // the largest prime below 2^16
// Bytes that can be summed before the sums need reducing: the largest n with
// 255 n (n + 1) / 2 + (n + 1) (kBase - 1) below 2^32, as in zlib.
constexpr size_t kMaxRun = 5552;
constexpr size_t kBlock = 32;

// For a block of 32 bytes b0..b31 after sums (s1, s2): s1 grows by the bytes' sum and
// s2 by 32 s1 plus the bytes weighted 32, 31, ..., 1.
__attribute__((target("ssse3"))) unsigned long Adler32Ssse3(unsigned long adler, const uint8_t* data, size_t size)
{
    uint32_t s1 = adler & 0xFFFF;
    uint32_t s2 = (adler >> 16) & 0xFFFF;
    const __m128i weightsHigh = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i weightsLow = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    size_t blocks = size / kBlock;
    size -= blocks * kBlock;
    while (blocks > 0) {
        const size_t n = blocks < kMaxRun / kBlock ? blocks : kMaxRun / kBlock;
        blocks -= n;
        // s1 before each block, summed over the run: multiplied by 32 at the end.
        __m128i priorS1 = _mm_set_epi32(0, 0, 0, static_cast<int>(s1 * n));
        __m128i v2 = _mm_set_epi32(0, 0, 0, static_cast<int>(s2));
        __m128i v1 = zero;
        for (size_t k = 0; k < n; ++k, data += kBlock) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
            priorS1 = _mm_add_epi32(priorS1, v1);
            v1 = _mm_add_epi32(v1, _mm_sad_epu8(a, zero));
            v1 = _mm_add_epi32(v1, _mm_sad_epu8(b, zero));
            v2 = _mm_add_epi32(v2, _mm_madd_epi16(_mm_maddubs_epi16(a, weightsHigh), ones));
            v2 = _mm_add_epi32(v2, _mm_madd_epi16(_mm_maddubs_epi16(b, weightsLow), ones));
        }
        v2 = _mm_add_epi32(v2, _mm_slli_epi32(priorS1, 5));
        v1 = _mm_add_epi32(v1, _mm_shuffle_epi32(v1, _MM_SHUFFLE(2, 3, 0, 1)));
        v1 = _mm_add_epi32(v1, _mm_shuffle_epi32(v1, _MM_SHUFFLE(1, 0, 3, 2)));
        v2 = _mm_add_epi32(v2, _mm_shuffle_epi32(v2, _MM_SHUFFLE(2, 3, 0, 1)));
        v2 = _mm_add_epi32(v2, _mm_shuffle_epi32(v2, _MM_SHUFFLE(1, 0, 3, 2)));
        s1 = (s1 + static_cast<uint32_t>(_mm_cvtsi128_si32(v1))) % kBase;
        s2 = static_cast<uint32_t>(_mm_cvtsi128_si32(v2)) % kBase;
    }
    const unsigned long head = (static_cast<unsigned long>(s2) << 16) | s1;
    return size > 0 ? adler32_z(head, data, size) : head;
}

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");

}  // namespace
#endif

unsigned long Adler32(unsigned long adler, const uint8_t* data, size_t size)
{
#ifdef ORVANE_ADLER_SSSE3
    if (kHasSsse3 && size >= 64)
        return Adler32Ssse3(adler, data, size);
#endif
    return adler32_z(adler, data, size);
}

}  // namespace orvane

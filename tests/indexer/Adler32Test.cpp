// The vector Adler-32 gives zlib's sums whatever the length, the alignment and the sum it
// continues from, including all-0xFF input, where the sums grow fastest.

#include "Adler32.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace orvane;

TEST(Adler32, MatchesZlib)
{
    std::vector<uint8_t> noise(3 * 1024 * 1024 + 100);
    uint32_t seed = 11;
    for (uint8_t& b : noise) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    std::vector<uint8_t> full(noise.size(), 0xFF);
    const size_t sizes[] = {0, 1, 31, 32, 63, 64, 65, 100, 5535, 5536, 5552, 5553, 11072, 11104, 65536 + 3, noise.size() - 7};
    for (const std::vector<uint8_t>* data : {&noise, &full}) {
        for (size_t size : sizes) {
            for (size_t offset : {size_t(0), size_t(1), size_t(7)}) {
                for (unsigned long start : {1ul, 0xFFF0FFF0ul, adler32_z(1, noise.data(), 999)}) {
                    SCOPED_TRACE(std::to_string(size) + " bytes at " + std::to_string(offset) + " from " +
                                 std::to_string(start) + (data == &full ? ", all 0xFF" : ", noise"));
                    EXPECT_EQ(Adler32(start, data->data() + offset, size), adler32_z(start, data->data() + offset, size));
                }
            }
        }
    }
}

#pragma once
// What every fuzz target shares: a check that stops the run with a message when a
// promise of the code under test is broken (a crash the fuzzer records as a finding),
// and the input as a string.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace orvane::fuzz {

inline std::string AsString(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace orvane::fuzz

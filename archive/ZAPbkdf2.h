#pragma once
// PBKDF2 with HMAC-SHA1, the key derivation of WinZip AES entries (1000 iterations per
// entry). A general HMAC costs several context copies and allocations per iteration;
// here the inner and outer SHA-1 states of the password are computed once, each
// iteration is then two compressions of a fixed-layout block, and the output blocks are
// iterated side by side so that the SHA instructions of one hide the latency of another.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane {

enum class TSha1Engine {
    Best,      // the processor's SHA instructions when it has them, else Portable
    Portable,  // plain C++ on 32-bit words
};

// True when Best runs on the processor's SHA instructions.
bool Sha1InstructionsAvailable();

// Length bytes of PBKDF2-HMAC-SHA1 (Password, Salt, Iterations) into Out; Iterations 0
// counts as 1.
void Pbkdf2HmacSha1(std::string_view Password, const uint8_t* Salt, size_t SaltLength, uint32_t Iterations, uint8_t* Out,
                    size_t Length, TSha1Engine Engine = TSha1Engine::Best);

}  // namespace orvane

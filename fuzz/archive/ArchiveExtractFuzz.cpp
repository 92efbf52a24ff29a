// Fuzz target: extraction of every entry of arbitrary bytes taken as an archive, in both
// variants, without a password and with one (PKWARE and AES paths). Only EZAException
// may come out of the component; anything else (a crash, an overrun) stops the run.

#include "ZAExtractAll.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool product : {false, true})
        for (const char* password : {"", "pw"})
            orvane::ExtractAllForCheck(bytes, product, password);
    return 0;
}

// Fuzz target: a split set of up to six volumes (packed as ZAVolumeCheck.h says) opened
// from its last volume and every entry extracted, in both variants. Only EZAException may
// come out of the component; anything else (a crash, an overrun) stops the run.

#include "ZAVolumeCheck.h"

#include <cstdint>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = "/tmp/orvane-fuzz-volumes-" + std::to_string(::getpid());
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool product : {false, true})
        orvane::ExtractVolumeSetForCheck(bytes, folder, product);
    return 0;
}

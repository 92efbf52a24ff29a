// Fuzz target: merging arbitrary bytes, taken as the other archive, into a small archive
// of our own, in both variants (MergeForCheck says which promises are checked). Only
// EZAException may come out of the component; a broken promise stops the run.

#include "../FuzzCheck.h"
#include "ZAMergeCheck.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const std::string& Folder()
{
    static const std::string dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("fuzz-merge-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d.string();
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool product : {false, true}) {
        bool merged = false;
        const std::string broken = orvane::MergeForCheck(bytes, product, Folder(), merged);
        if (!broken.empty())
            std::fprintf(stderr, "%s\n", broken.c_str());
        FUZZ_CHECK(broken.empty());
    }
    return 0;
}

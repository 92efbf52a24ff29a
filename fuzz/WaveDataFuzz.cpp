// The WAV chunk reader behind the indexer's audio cut: for any image it names either
// nothing or a "data" body that lies wholly inside the image.

#include "FuzzCheck.h"
#include "IndexerRun.h"

#include <cstring>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string wav = fuzz::AsString(data, size);
    const std::optional<TWaveData> found = FindWaveData(wav);
    if (!found)
        return 0;
    FUZZ_CHECK(size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0);
    FUZZ_CHECK(found->Offset >= 20 && found->Size >= 0);
    FUZZ_CHECK(found->Offset + found->Size <= static_cast<int64_t>(size));
    FUZZ_CHECK(std::memcmp(data + found->Offset - 8, "data", 4) == 0);
    return 0;
}

// The whole-stream zlib helpers: inflating outside data either raises
// EZDecompressionError with the destination untouched, or writes what it inflated;
// and whatever is packed inflates back to the same bytes.

#include "CommonLibs.h"
#include "FuzzCheck.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzz::AsString(data, size);
    TMemoryStream src(input);
    TMemoryStream dest(std::string("before"));
    dest.SetPosition(dest.Size());
    try {
        const bool ok = DecompressStreamZ(src, dest);
        FUZZ_CHECK(ok == !input.empty());
        FUZZ_CHECK(dest.Position() == 0 && dest.Data().compare(0, 6, "before") == 0);
    } catch (const EZDecompressionError&) {
        FUZZ_CHECK(dest.Data() == "before");
    }

    TMemoryStream plain(input), packed, back;
    FUZZ_CHECK(CompressStreamZ(plain, packed));
    if (input.empty())
        return 0;
    FUZZ_CHECK(DecompressStreamZ(packed, back));
    FUZZ_CHECK(back.Data() == input);
    return 0;
}

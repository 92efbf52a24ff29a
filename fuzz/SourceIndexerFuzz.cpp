// The frame-and-GOP index ("Stream[i].Index") as a data file holds it: a load either
// refuses the stream and changes nothing, or gives an index whose every lookup works
// and whose saved form loads back to the same bytes.

#include "FuzzCheck.h"
#include "SourceIndexer.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMemoryStream ms(fuzz::AsString(data, size));
    TSourceIndexer idx;
    if (!idx.LoadFromStream(ms)) {
        FUZZ_CHECK(idx.FrameCount() == 0 && idx.DimensionCount() == 0 && idx.GOPCount() == 0);
        FUZZ_CHECK(ms.Position() == 0);
        return 0;
    }
    for (int64_t i = 0; i < idx.FrameCount(); ++i) {
        FUZZ_CHECK(idx.GetFrameByIndex(static_cast<int32_t>(i)) != nullptr);
        FUZZ_CHECK(idx.GetFrameSortedByPos(static_cast<int32_t>(i)) != nullptr);
    }
    for (int32_t i = 0; i < idx.IFrameCount(); ++i)
        FUZZ_CHECK(idx.GetIFrame(i) != nullptr);
    for (int32_t i = 0; i < idx.DimensionCount(); ++i)
        FUZZ_CHECK(idx.GetDimensionByIndex(i) != nullptr);
    for (int32_t i = 0; i < idx.GOPCount(); ++i)
        FUZZ_CHECK(idx.GetGOP(i) != nullptr);
    idx.GetDimensionNames();
    idx.GOPSizeName();
    idx.GOPTypeName();

    TMemoryStream once;
    FUZZ_CHECK(idx.SaveToStream(once));
    once.SetPosition(0);
    TSourceIndexer back;
    FUZZ_CHECK(back.LoadFromStream(once));
    FUZZ_CHECK(back.FrameCount() == idx.FrameCount());
    TMemoryStream twice;
    FUZZ_CHECK(back.SaveToStream(twice));
    FUZZ_CHECK(twice.Data() == once.Data());
    return 0;
}

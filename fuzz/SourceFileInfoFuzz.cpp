// The source information ("Stream.Info", magic "SOURCEINFO1"): a load either refuses
// the stream and changes nothing, or gives records that can be read, described and
// saved, and a saved stream loads back to the same bytes.

#include "FuzzCheck.h"
#include "SourceFileInfo.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMemoryStream ms(fuzz::AsString(data, size));
    TSourceFileInfo info(nullptr, "");
    info.SetQuickHash("kept");
    if (!info.LoadFromStream(ms)) {
        FUZZ_CHECK(info.StreamCount() == 0 && info.QuickHash() == "kept");
        return 0;
    }
    for (int32_t i = 0; i < info.StreamCount(); ++i) {
        const TSourceFileInfoStream* r = info.GetStreamDataByIndex(i);
        FUZZ_CHECK(r != nullptr);
        FUZZ_CHECK(info.GetStreamData(r->stream_index()) != nullptr);
        r->ColorSpaceNum();
        r->CodecString();
        for (int32_t d = 0; d < r->DimensionCount(); ++d)
            r->GetDimensionByIndex(d);
    }
    for (int32_t i = 0; i < info.VideoStreamCount(); ++i)
        FUZZ_CHECK(info.GetVideoStreamData(i) != nullptr);
    info.StreamNames();
    info.StreamNamesLong();
    info.GetStreamIndexes();
    info.GetVideoStreamIndexes();
    FormatDateTime(info.dtStartTime());
    FormatDateTime(info.dtEndTime());
    // What the host does when a source's duration becomes known.
    info.SetlDuration(info.FileSize());

    TMemoryStream once;
    FUZZ_CHECK(info.SaveToStream(once));
    once.SetPosition(0);
    TSourceFileInfo back(nullptr, "");
    FUZZ_CHECK(back.LoadFromStream(once));
    FUZZ_CHECK(back.StreamCount() == info.StreamCount());
    for (int32_t i = 0; i < back.StreamCount(); ++i)
        FUZZ_CHECK(back.GetStreamDataByIndex(i)->Dimensions() == info.GetStreamDataByIndex(i)->Dimensions());
    TMemoryStream twice;
    FUZZ_CHECK(back.SaveToStream(twice));
    FUZZ_CHECK(twice.Data() == once.Data());
    return 0;
}

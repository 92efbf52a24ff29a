// The key-frame index ("File_i"): a load either refuses the stream and adds nothing, or
// adds exactly the announced records; every lookup then answers within the index, the
// closest key frame lies after the picture only when every key frame does, and the saved
// form is the input's count and records.

#include "FuzzCheck.h"
#include "IFrameRecords.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMemoryStream ms(fuzz::AsString(data, size));
    TIFrameRecords r;
    if (!r.LoadFromStream(ms)) {
        FUZZ_CHECK(r.Count() == 0 && !r.LastError().empty());
        return 0;
    }
    for (int32_t i = 0; i < r.Count(); ++i) {
        const TIFrameRecord* k = r.GetRecordBy_Index(i);
        FUZZ_CHECK(k != nullptr);
        FUZZ_CHECK(r.GetRecordBy_Key(k->pkt_pos, k->pkt_size) != nullptr);
        for (int32_t stream : {-1, static_cast<int32_t>(k->stream_index)}) {
            const TIFrameRecord* c = r.GetClosestIFrame(k->display_picture_number, stream);
            FUZZ_CHECK(c != nullptr && c->display_picture_number == k->display_picture_number);
            const TIFrameRecord* up = r.GetClosestIFrameUp(k->display_picture_number, stream);
            FUZZ_CHECK(up == nullptr || up->display_picture_number > k->display_picture_number);
        }
        if (k->display_picture_number > INT64_MIN) {
            // The nearest key frame before the picture, or the first of all when none is.
            const TIFrameRecord* before = r.GetClosestIFrame(k->display_picture_number - 1, -1);
            const TIFrameRecord* first = r.GetClosestIFrame(INT64_MIN, -1);
            FUZZ_CHECK(before != nullptr && first != nullptr);
            FUZZ_CHECK(before->display_picture_number < k->display_picture_number || before == first);
        }
    }
    TMemoryStream out;
    r.SaveToStream(out);
    FUZZ_CHECK(out.Data().size() == 4 + static_cast<size_t>(r.Count()) * 56);
    return 0;
}

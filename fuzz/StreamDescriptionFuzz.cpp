// Stream descriptions and metadata texts as the host hands them to the source
// information: lines of the input are descriptions ("Video|0|1|25|...~metadata"), the
// last one the container's metadata. Whatever they hold, the records are made, saved
// and loaded back unchanged.

#include "FuzzCheck.h"
#include "SourceFileInfo.h"

#include <cstring>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    int64_t duration = 0;
    std::memcpy(&duration, data, 8);
    const std::string text = fuzz::AsString(data + 8, size - 8);

    TSourceFileInfo info(nullptr, "");
    info.SetlDuration(duration);
    size_t b = 0;
    std::string last;
    for (;;) {
        const size_t e = text.find('\n', b);
        const std::string line = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (e == std::string::npos) {
            last = line;
            break;
        }
        info.AddStreamData(line);
        b = e + 1;
    }
    info.SetMetadata(last);
    info.SortAdded();
    FormatDateTime(info.dtStartTime());
    FormatDateTime(info.dtEndTime());

    TMemoryStream once;
    FUZZ_CHECK(info.SaveToStream(once));
    once.SetPosition(0);
    TSourceFileInfo back(nullptr, "");
    FUZZ_CHECK(back.LoadFromStream(once));
    FUZZ_CHECK(back.StreamCount() == info.StreamCount());
    FUZZ_CHECK(back.CreationTime() == info.CreationTime());
    TMemoryStream twice;
    FUZZ_CHECK(back.SaveToStream(twice));
    FUZZ_CHECK(twice.Data() == once.Data());
    return 0;
}

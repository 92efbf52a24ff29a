// A source header ("File_h") as the host leaves it: a load either refuses the stream and
// takes nothing of it, or gives a model whose derived values (dimensions, colour
// information, sizes, patterns, extra data) can all be asked for. The outside texts the
// model parses on its own (FFmpeg's stream dump, picture sizes, patterns) are fed
// directly as well.

#include "FuzzCheck.h"
#include "OrvaneSource.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzz::AsString(data, size);
    TMemoryStream ms(input);
    TOrvaneSource s("fuzz");
    if (!s.LoadHeaderFromStream(ms)) {
        FUZZ_CHECK(!s.LastError().empty());
        FUZZ_CHECK(s.ID == 1 && s.Path.empty() && s.FontColor == -1 && s.Thumbnail().Data().empty());
    } else {
        FUZZ_CHECK(s.ThumbnailOffset() <= static_cast<int64_t>(size));
        FUZZ_CHECK(s.HeaderOffset() <= static_cast<int64_t>(size));
    }
    s.ParseDimensionData();
    s.ParseColorInfo();
    s.MaxYUVBytes();
    FUZZ_CHECK(s.MaxGOPSize() >= 1);
    s.SearchByPos();

    TOrvaneSource t("fuzz");
    t.FileInfo = input;
    t.FDimensions = input;
    t.GOPPattern = input;
    t.sExtraData = input;
    t.ParseDimensionData();
    t.ParseColorInfo();
    t.MaxYUVBytes();
    FUZZ_CHECK(t.MaxGOPSize() >= 1);
    t.GetExtraData("searchpos");
    return 0;
}

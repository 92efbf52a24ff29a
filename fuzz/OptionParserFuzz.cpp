// The transcoder's option texts: splitting and parsing never fail silently (a false
// result names what it refused) and what parsed holds only values the transcoder can
// use.

#include "FFOptionParser.h"
#include "FuzzCheck.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::AsString(data, size);
    for (const std::string& arg : SplitOptionText(text))
        FUZZ_CHECK(arg.size() <= text.size());

    TParsedInputOptions in;
    std::string error;
    if (!ParseInputOptions(text, in, error))
        FUZZ_CHECK(!error.empty());

    TParsedOutputOptions out;
    error.clear();
    if (ParseOutputOptions(text, out, error)) {
        FUZZ_CHECK(out.SampleRate >= 0 && out.Channels >= 0);
        FUZZ_CHECK(!out.Map || out.Map->Index >= 0);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}

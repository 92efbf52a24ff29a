// Selections ("File_s") and single selection records. The first byte chooses: the stream
// as stored (sealed records), or one record in clear. A stream loads whole or leaves no
// selection; a record that parses writes itself back into a record that parses to the
// same record.

#include "FuzzCheck.h"
#include "OrvaneSource.h"
#include "SealedText.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string input = fuzz::AsString(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        TMemoryStream ms(input);
        TOrvaneSource s("fuzz");
        if (!s.LoadSelectionsFromStream(ms)) {
            FUZZ_CHECK(s.SelectionCount() == 0 && !s.SelectionLoaded());
        } else {
            FUZZ_CHECK(s.SelectionLoaded());
            for (int32_t i = 0; i < s.SelectionCount(); ++i)
                FUZZ_CHECK(s.GetSelection(i)->Position() == i);
            s.GetSelectionPktIDs();
            s.IsInSelection(0);
        }
        break;
    }
    case 1: {
        TOrvaneSelection sel("fuzz");
        if (!sel.ParseRecord(input))
            break;
        const std::string record = sel.GetRecord();
        if (record.empty())
            break;
        TOrvaneSelection back("fuzz");
        FUZZ_CHECK(back.ParseRecord(record));
        FUZZ_CHECK(back.GetRecord() == record);
        FUZZ_CHECK(back.GetIDs() == sel.GetIDs());
        break;
    }
    default:
        // A sealed text: opens or raises, never reads outside what it was given.
        try {
            DecryptTextUTF8(input, "fenwadorp");
            DecryptTextAscii(input, "culvernoktabrisq");
        } catch (const ESealedTextError&) {
        }
        break;
    }
    return 0;
}

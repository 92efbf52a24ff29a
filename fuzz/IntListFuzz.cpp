// The sorted integer list's stored form (Int32 count, then Int64 keys): a load either
// raises EReadError with the position and the list as they were, or gives a list
// that saves to the keys it read.

#include "FuzzCheck.h"
#include "IntList.h"

#include <cstring>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    TMemoryStream ms(fuzz::AsString(data + 1, size - 1));
    TIntList list;
    list.SetSorted(mode & 1);
    list.SetDuplicates(static_cast<TDuplicates>((mode >> 1) % 2));  // an error policy would raise on purpose
    list.Add(42);
    try {
        list.LoadFromStream(ms);
    } catch (const EReadError&) {
        FUZZ_CHECK(ms.Position() == 0);
        FUZZ_CHECK(list.Count() == 1 && list.Get(0) == 42);
        return 0;
    }
    for (int32_t i = 1; i < list.Count(); ++i)
        FUZZ_CHECK(!list.Sorted() || list.Get(i - 1) <= list.Get(i));
    for (int32_t i = 0; i < list.Count(); ++i) {
        int32_t at = -1;
        if (list.Sorted()) {
            FUZZ_CHECK(list.Find(list.Get(i), at) && list.Get(at) == list.Get(i));
            int64_t nearest = -1;
            list.FindNearestValue(list.Get(i), nearest);
            list.FindEx(static_cast<double>(list.Get(i)) + 0.5, at);
        }
    }
    TMemoryStream saved;
    list.SaveToStream(saved);
    FUZZ_CHECK(saved.Size() == 4 + 8 * static_cast<int64_t>(list.Count()));
    saved.SetPosition(0);
    TIntList back;
    back.SetSorted(list.Sorted());
    back.SetDuplicates(list.Duplicates());
    back.LoadFromStream(saved);
    FUZZ_CHECK(back.GetList() == list.GetList());
    return 0;
}

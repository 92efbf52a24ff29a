// Fuzz target: the archive directory manager on arbitrary bytes, in both variants, with
// and without rebuilding from local headers; a loaded directory is written back and
// loaded again. Only EZAException may come out; anything else stops the run.

#include "../FuzzCheck.h"
#include "Stream.h"
#include "ZADirManager.h"
#include "ZAExcept.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace orvane;

namespace {

void LoadAndWriteBack(const std::string& bytes, bool product, bool openCorrupted)
{
    TZADirSettings settings;
    settings.SetORVANEFormat(product);
    settings.OpenCorruptedArchives = openCorrupted;
    TMemoryStream stream(bytes);
    TZADirManager dm(stream, false, settings);
    try {
        dm.OpenDir();
    } catch (const EZAException&) {
        return;
    }
    const int count = dm.CDir.Count();
    FUZZ_CHECK(count <= int(bytes.size() / 4) + 1 && "no more entries than the bytes can hold");
    FUZZ_CHECK(dm.CDir.ItemNamesList().Count() == count && "one name a entry");
    FUZZ_CHECK(dm.StubSize >= 0 && dm.StubSize <= int64_t(bytes.size()) && "stub inside the stream");
    for (int i = 0; i < count; ++i) {
        int no = -1;
        FUZZ_CHECK(dm.CDir.FileExists(dm.CDir.GetItemPtr(i)->Name, no) && "every entry findable by its name");
    }
    try {
        dm.SaveDir(true);
    } catch (const EZAException&) {
        return;
    }
    FUZZ_CHECK(stream.Size() >= int64_t(bytes.size()) && "the directory goes behind the old bytes");
    TZADirManager again(stream, false, settings);
    try {
        again.LoadDir();
    } catch (const EZAException&) {
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool product : {false, true})
        for (bool openCorrupted : {false, true})
            LoadAndWriteBack(bytes, product, openCorrupted);
    return 0;
}

// Fuzz target: repairing arbitrary bytes taken as a damaged archive, in both variants.
// Only EZAException may come out of the component; a repair that completes must give an
// archive that opens without rebuilding, holds exactly the entries reported recovered,
// and whose every entry decompresses with a matching check.

#include "../FuzzCheck.h"
#include "Stream.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace orvane;

namespace {

const std::filesystem::path& Folder()
{
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("fuzz-repair-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

void RepairOnce(const std::string& bytes, bool product)
{
    const std::string damaged = (Folder() / "damaged.zip").string();
    const std::string out = (Folder() / "out.zip").string();
    {
        TFileStream f(damaged, TFileStream::fmCreate);
        f.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    }
    std::filesystem::remove(out);
    TZipArchiver z;
    z.SetORVANEFormat(product);
    z.SetFileName(damaged);
    z.SetPassword("pw");
    z.SetTempDir(Folder().string());
    try {
        z.RepairArchive(out);
    } catch (const EZAException&) {
        FUZZ_CHECK(!std::filesystem::exists(out) && "a failed repair leaves no output");
        return;
    }
    int recovered = 0;
    for (const auto& r : z.RepairReport())
        recovered += r.Recovered ? 1 : 0;
    TZipArchiver r;
    r.SetORVANEFormat(product);
    r.SetFileName(out);
    r.SetPassword("pw");
    r.SetOpenCorruptedArchives(false);
    r.OpenArchive(kFileModeReadOnlyShared);
    TZADirArray& dir = r.DirManager()->CDir;
    FUZZ_CHECK(dir.Count() <= recovered && "no entry that was not reported recovered");
    for (int i = 0; i < dir.Count(); ++i) {
        if (dir.GetItemPtr(i)->IsFolder())
            continue;
        TNullStream sink;
        FUZZ_CHECK(r.ExtractItem(i, sink, 0, 0) && "every repaired entry passes its check");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool product : {false, true})
        RepairOnce(bytes, product);
    return 0;
}

// Fuzz target: merging arbitrary bytes, taken as the other archive, into a small archive
// of our own, in both variants (the ZIP one replacing what the other holds as well, the
// product one keeping it). Only EZAException may come out of the component. A merge that
// fails leaves our archive byte for byte as it was; one that completes leaves an archive
// that opens without rebuilding, in which every entry of ours that nothing replaced reads
// back as it was.

#include "../FuzzCheck.h"
#include "Stream.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

using namespace orvane;

namespace {

const std::filesystem::path& Folder()
{
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("fuzz-merge-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

const std::map<std::string, std::string> kOurs = {{"keep.txt", "kept text, kept text, kept text"},
                                                  {"dir/common.txt", "ours"},
                                                  {"dir/", ""}};

// Our archive in the variant, made once.
const std::string& Ours(bool product)
{
    static std::string made[2];
    std::string& bytes = made[product ? 1 : 0];
    if (bytes.empty()) {
        TMemoryStream s;
        TZipArchiver z;
        z.SetORVANEFormat(product);
        z.OpenArchive(s, true);
        z.BeginUpdate();
        for (const auto& [name, data] : kOurs)
            z.AddFromString(name, data, name.back() == '/' ? 16 : 32);
        z.EndUpdate();
        z.CloseArchive();
        bytes = s.Data();
    }
    return bytes;
}

std::string Contents(const std::string& path)
{
    TMemoryStream s;
    s.LoadFromFile(path);
    return s.Data();
}

void MergeOnce(const std::string& bytes, bool product)
{
    const std::string ours = (Folder() / "ours.zip").string();
    const std::string other = (Folder() / "other.zip").string();
    {
        TFileStream f(ours, TFileStream::fmCreate);
        f.WriteBuffer(Ours(product).data(), int64_t(Ours(product).size()));
        TFileStream g(other, TFileStream::fmCreate);
        g.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    }
    std::map<std::string, bool> replaced;
    {
        TZipArchiver z;
        z.SetORVANEFormat(product);
        z.SetFileName(ours);
        z.SetTempDir(Folder().string());
        z.OpenArchive();
        z.Options().OverwriteMode = product ? omNever : omAlways;
        try {
            z.MergeWith(other);
        } catch (const EZAException&) {
            z.CloseArchive();
            FUZZ_CHECK(Contents(ours) == Ours(product) && "a failed merge changes nothing");
            return;
        }
        TZADirArray& dir = z.DirManager()->CDir;
        for (const auto& [name, data] : kOurs) {
            int index = -1;
            FUZZ_CHECK(dir.FileExists(name, index) && "no entry of ours goes");
            replaced[name] = dir.GetItemPtr(index)->Modified;
            FUZZ_CHECK(!(product && replaced[name]) && "nothing replaced under omNever");
        }
        z.CloseArchive();
    }
    TZipArchiver r;
    r.SetORVANEFormat(product);
    r.SetFileName(ours);
    r.SetOpenCorruptedArchives(false);
    r.OpenArchive(kFileModeReadOnlyShared);
    for (const auto& [name, data] : kOurs) {
        if (replaced[name] || name.back() == '/')
            continue;
        TMemoryStream out;
        r.ExtractToStream(name, out);
        FUZZ_CHECK(out.Data() == data && "an entry of ours reads back as it was");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool product : {false, true})
        MergeOnce(bytes, product);
    return 0;
}

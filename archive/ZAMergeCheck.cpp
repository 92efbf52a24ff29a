/*
 * Builds an archive from a fixed table of entries, merges the given bytes into it on disk and
 * judges the outcome. After a failed merge the file is compared with the cached original bytes.
 * After a completed one, the archive's directory first tells which entries were replaced, then a
 * second archiver reopens the file and extracts the others. The same table fills the archive and
 * supplies the expected data.
 */
#include "ZAMergeCheck.h"

#include "ZipArchiver.h"

#include <filesystem>
#include <map>

namespace orvane {

namespace {

const std::map<std::string, std::string>& OwnEntries()
{
    static const std::map<std::string, std::string> entries = {
        {"keep.txt", "kept text, kept text, kept text"}, {"dir/common.txt", "ours"}, {"dir/", ""}};
    return entries;
}

// Our archive in the variant, made once.
const std::string& OwnArchive(bool Product)
{
    static std::string made[2];
    std::string& bytes = made[Product ? 1 : 0];
    // An empty string marks a variant not built yet, so later calls get the very bytes that the
    // first one made.
    if (bytes.empty()) {
        TMemoryStream s;
        TZipArchiver z;
        z.SetORVANEFormat(Product);
        z.OpenArchive(s, true);
        z.BeginUpdate();
        for (const auto& [name, data] : OwnEntries())
            z.AddFromString(name, data, name.back() == '/' ? int32_t(kAttrFolder) : int32_t(kAttrArchive));
        z.EndUpdate();
        z.CloseArchive();
        bytes = s.Data();
    }
    return bytes;
}

std::string FileBytes(const std::string& Path)
{
    TMemoryStream s;
    s.LoadFromFile(Path);
    return s.Data();
}

void WriteBytes(const std::string& Path, const std::string& Bytes)
{
    TFileStream f(Path, TFileStream::fmCreate);
    f.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
}

}  // namespace

std::string MergeForCheck(const std::string& OtherBytes, bool Product, const std::string& Folder, bool& Merged)
{
    const std::string ours = (std::filesystem::path(Folder) / "ours.zip").string();
    const std::string other = (std::filesystem::path(Folder) / "other.zip").string();
    WriteBytes(ours, OwnArchive(Product));
    WriteBytes(other, OtherBytes);
    Merged = false;
    std::map<std::string, bool> replaced;
    {
        TZipArchiver z;
        z.SetORVANEFormat(Product);
        z.SetFileName(ours);
        z.SetTempDir(Folder);
        z.OpenArchive();
        z.Options().OverwriteMode = Product ? omNever : omAlways;
        try {
            z.MergeWith(other);
        } catch (const EZAException&) {
            // Closed before the comparison, so that the file is read as the archiver finally
            // leaves it.
            z.CloseArchive();
            return FileBytes(ours) == OwnArchive(Product) ? std::string() : "a failed merge changed the archive";
        }
        TZADirArray& dir = z.DirManager()->CDir;
        for (const auto& [name, data] : OwnEntries()) {
            int index = -1;
            if (!dir.FileExists(name, index))
                return "an entry of ours went: " + name;
            // Noted down now because the directory belongs to z, which is closed before the
            // contents are read back.
            replaced[name] = dir.GetItemPtr(index)->Modified;
            if (Product && replaced[name])
                return "replaced under omNever: " + name;
        }
        z.CloseArchive();
    }
    Merged = true;
    TZipArchiver r;
    r.SetORVANEFormat(Product);
    r.SetFileName(ours);
    r.SetOpenCorruptedArchives(false);
    try {
        r.OpenArchive(kFileModeReadOnlyShared);
        for (const auto& [name, data] : OwnEntries()) {
            // A replaced entry now carries the other archive's data, and a folder has none, so
            // neither can be held against the table.
            if (replaced[name] || name.back() == '/')
                continue;
            TMemoryStream out;
            r.ExtractToStream(name, out);
            if (out.Data() != data)
                return "an entry of ours reads back otherwise: " + name;
        }
    } catch (const EZAException& e) {
        return std::string("the merged archive does not read back: ") + e.what();
    }
    return {};
}

}  // namespace orvane

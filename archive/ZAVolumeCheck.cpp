/*
 * Turns a list of volumes into one byte string and back, and runs the archiver over such a string.
 * The check unpacks the string, writes the volumes as files side by side, opens the set through
 * its last file and tries each entry by itself. Unpacking accepts arbitrary bytes, so damaged
 * input still yields volumes to open.
 */
#include "ZAVolumeCheck.h"

#include "ZipArchiver.h"

#include <cstdio>
#include <filesystem>

namespace orvane {

std::string PackVolumeSet(const std::vector<std::string>& Volumes)
{
    // Three volumes store 2; an empty list stores 0, which unpacks as one empty volume.
    std::string out(1, char(Volumes.empty() ? 0 : Volumes.size() - 1));
    for (size_t i = 0; i + 1 < Volumes.size(); ++i) {
        const size_t n = std::min<size_t>(Volumes[i].size(), 0xFFFF);
        out += char(n & 0xFF);
        out += char(n >> 8);
    }
    for (const std::string& v : Volumes)
        out += v;
    return out;
}

std::vector<std::string> UnpackVolumeSet(const std::string& Packed)
{
    if (Packed.empty())
        return {};
    // The remainder keeps the count within 1 to 6: a byte of 8 gives 3 volumes, hence two lengths.
    const size_t count = 1 + uint8_t(Packed[0]) % 6;
    size_t at = 1;
    std::vector<size_t> lengths;
    for (size_t i = 0; i + 1 < count; ++i) {
        size_t n = 0;
        if (at + 2 <= Packed.size())
            n = uint8_t(Packed[at]) | size_t(uint8_t(Packed[at + 1])) << 8;
        // Moves on even when the length was cut off and counts as 0, so this can pass the end.
        at += 2;
        lengths.push_back(n);
    }
    std::vector<std::string> volumes;
    for (size_t i = 0; i < count; ++i) {
        // Clamped because substr throws for a start past the end, and the subtraction below would
        // wrap.
        const size_t from = std::min(at, Packed.size());
        const size_t n = i + 1 < count ? std::min(lengths[i], Packed.size() - from) : Packed.size() - from;
        volumes.push_back(Packed.substr(from, n));
        at = from + n;
    }
    return volumes;
}

int ExtractVolumeSetForCheck(const std::string& Packed, const std::string& Folder, bool Product)
{
    namespace fs = std::filesystem;
    const std::vector<std::string> volumes = UnpackVolumeSet(Packed);
    if (volumes.empty())
        return 0;
    std::error_code ec;
    // Numbered files left from a larger set could otherwise be taken for volumes of this one.
    fs::remove_all(Folder, ec);
    fs::create_directories(Folder);
    const fs::path last = fs::path(Folder) / "v.zip";
    for (size_t i = 0; i < volumes.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "v.z%02zu", i + 1);
        TFileStream f(i + 1 < volumes.size() ? (fs::path(Folder) / name).string() : last.string(), TFileStream::fmCreate);
        f.WriteBuffer(volumes[i].data(), int64_t(volumes[i].size()));
    }
    TZipArchiver z;
    z.SetFileName(last.string());
    z.SetORVANEFormat(Product);
    int whole = 0;
    try {
        z.OpenArchive(kFileModeReadOnlyShared);
    } catch (const EZAException&) {
        return 0;
    }
    const int count = z.DirManager()->CDir.Count();
    for (int i = 0; i < count; ++i) {
        // Caught per entry, so a damaged one does not stop those after it.
        try {
            TNullStream sink;
            if (z.ExtractItem(i, sink, 0, 0))
                ++whole;
        } catch (const EZAException&) {
        }
    }
    z.CloseArchive();
    return whole;
}

}  // namespace orvane

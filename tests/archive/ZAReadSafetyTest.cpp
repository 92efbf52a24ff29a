// Reading archives whose directory lies: offsets outside the archive, a version that
// claims no checksum, a part of a bomb entry, a 16-bit entry count that wrapped.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

template <typename T>
std::string Bytes(const T& v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

struct RawEntry {
    std::string name, data;
    uint16_t version = 20;
    bool zip64Offset = false;  // the directory gives the offset in a Zip64 block ...
    uint64_t offset64 = 0;     // ... with this value
};

// A ZIP archive of stored entries written field by field (no Zip64 end records, the
// entry count in 16 bits as a writer that knows no Zip64 leaves it).
std::string StoredArchive(const std::vector<RawEntry>& entries)
{
    std::string out, dir;
    for (const RawEntry& e : entries) {
        TZAZipLocalHeader lh{};
        lh.signature = kZipLocalSig;
        lh.extractVersion = e.version;
        lh.crc32 = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
        lh.compSize = lh.unCompSize = uint32_t(e.data.size());
        lh.nameLength = uint16_t(e.name.size());
        TZAZipCentralDir cd{};
        cd.signature = kZipCentralSig;
        cd.versionMadeBy = cd.extractVersion = e.version;
        cd.crc32 = lh.crc32;
        cd.compSize = cd.unCompSize = lh.compSize;
        cd.nameLength = lh.nameLength;
        cd.externalAttr = kAttrArchive;
        cd.relOffsetLH = e.zip64Offset ? kAllOnes32 : uint32_t(out.size());
        std::string extra;
        if (e.zip64Offset)
            extra = std::string("\x01\x00\x08\x00", 4) + Bytes(e.offset64);
        cd.extraLength = uint16_t(extra.size());
        out += Bytes(lh) + e.name + e.data;
        dir += Bytes(cd) + e.name + extra;
    }
    TZAZipCentralDirEnd end{};
    end.signature = kZipEndSig;
    end.entriesOnDisk = end.entriesCentralDir = uint16_t(entries.size());
    end.centralDirSize = uint32_t(dir.size());
    end.offsetStartDir = uint32_t(out.size());
    return out + dir + Bytes(end);
}

void OpenStrict(TZipArchiver& z, const fs::path& p)
{
    z.SetFileName(p.string());
    z.SetOpenCorruptedArchives(false);
    z.OpenArchive(kFileModeReadOnlyShared);
}

TEST(ReadSafety, OffsetsOutsideTheArchiveAreDamagedEntries)
{
    const std::string tool = (binDir() / "orvane-zip").string();
    // 2^63 and -256 cannot be sought to; the third lies behind the archive's end.
    for (const uint64_t offset : {uint64_t(1) << 63, ~uint64_t(0) - 255, uint64_t(1) << 20}) {
        SCOPED_TRACE(offset);
        const fs::path p = ScratchDir() / "far-offset.zip";
        writeFile(p, StoredArchive({{"good.txt", "good data"},
                                    {"far.txt", "the directory sends this elsewhere", 20, true, offset},
                                    {"also.txt", "more good data"}}));
        const auto peer = run({"unzip", "-t", p.string()});
        EXPECT_NE(peer.exitCode, 0) << peer.out;
        const auto t = run({tool, "test", p.string()});
        EXPECT_EQ(t.exitCode, 3) << t.err;
        EXPECT_EQ(t.out, "ok\tgood.txt\nfailed\tfar.txt\nok\talso.txt\n");

        TZipArchiver z;
        OpenStrict(z, p);
        TMemoryStream out;
        EXPECT_EQ(NativeOf([&] { z.ExtractToStream("far.txt", out); }), 8);
        EXPECT_EQ(out.Size(), 0);
        int64_t size = 0;
        EXPECT_EQ(NativeOf([&] { z.GetFilePosition("far.txt", size); }), 8);
        std::string text;
        z.ExtractToString("also.txt", text);
        EXPECT_EQ(text, "more good data");
    }
}

TEST(ReadSafety, EveryOrdinaryEntryIsChecked)
{
    // Versions from 16660 on name the legacy signature set, which stores no checksum; an
    // ordinary ZIP entry that claims such a version still carries its CRC.
    std::string bytes = StoredArchive({{"v.txt", "the stored text of a high version", 16660}});
    const size_t at = bytes.find("stored");
    bytes[at] = 'S';
    const fs::path p = ScratchDir() / "high-version.zip";
    writeFile(p, bytes);
    const auto peer = run({"unzip", "-t", p.string()});
    EXPECT_NE(peer.exitCode, 0);
    EXPECT_NE(peer.out.find("bad CRC"), std::string::npos) << peer.out;
    const auto t = run({(binDir() / "orvane-zip").string(), "test", p.string()});
    EXPECT_EQ(t.exitCode, 3);
    EXPECT_EQ(t.out, "failed\tv.txt\n");
    TZipArchiver z;
    OpenStrict(z, p);
    std::string text;
    EXPECT_EQ(NativeOf([&] { z.ExtractToString("v.txt", text); }), 8);
}

// Counts what is written into it.
class CountingStream : public TMemoryStream {
public:
    int64_t Write(const void* buffer, int64_t count) override
    {
        written += count;
        return TMemoryStream::Write(buffer, count);
    }
    int64_t written = 0;
};

TEST(ReadSafety, PartOfAnEntryInflatesNoMoreThanAsked)
{
    // 64 MiB of zeros in one deflate stream of some 64 KiB: one read of the stored bytes
    // holds all of it.
    const fs::path p = ScratchDir() / "zeros.zip";
    const auto made = run({"python3", "-c",
                           "import sys,zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                           "  z.writestr('zeros', bytes(64<<20))\n"
                           "  z.writestr('tail', b'0123456789'*100)\n",
                           p.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    TZipArchiver z;
    OpenStrict(z, p);
    for (const int64_t start : {int64_t(0), int64_t(1000), int64_t(50) << 20}) {
        SCOPED_TRACE(start);
        CountingStream out;
        ASSERT_TRUE(z.ExtractItem(0, out, 16, start));
        EXPECT_EQ(out.written, 16);
        EXPECT_EQ(out.Data(), std::string(16, '\0'));
        EXPECT_EQ(out.Position(), 0);
    }
    char buf[8];
    z.ExtractToBuffer("tail", buf, 8, 13);
    EXPECT_EQ(std::string(buf, 8), "34567890");

    // A part beyond what the entry declares is damage, as the whole would be.
    std::string bytes = readFile(p);
    const std::vector<PeerEntry> list = PeerList(p);
    const uint32_t declared = 1000;
    const size_t cd = bytes.find(std::string("PK\x01\x02", 4));
    std::memcpy(&bytes[cd + 24], &declared, 4);
    const fs::path lying = ScratchDir() / "zeros-lying.zip";
    writeFile(lying, bytes);
    TZipArchiver l;
    OpenStrict(l, lying);
    EXPECT_EQ(NativeOf([&] { l.ExtractToBuffer("zeros", buf, 8, 500); }), -1);
    CountingStream out;
    EXPECT_EQ(NativeOf([&] { l.ExtractItem(0, out, 8, 4000); }), 8);
    EXPECT_LE(out.written, 8);
}

TEST(ReadSafety, EntryCountThatWrappedAt65536)
{
    // 65,540 entries whose end record says 4 (the count in 16 bits, no Zip64 records).
    std::vector<RawEntry> entries;
    for (int i = 0; i < 65540; ++i)
        entries.push_back({"e" + std::to_string(i), i % 1000 == 0 ? std::to_string(i) : std::string()});
    const fs::path p = ScratchDir() / "wrapped.zip";
    writeFile(p, StoredArchive(entries));
    const auto peer = run({"zipinfo", "-1", p.string()});
    ASSERT_EQ(std::count(peer.out.begin(), peer.out.end(), '\n'), 65540) << peer.err.substr(0, 300);

    TZipArchiver z;
    OpenStrict(z, p);
    ASSERT_EQ(z.DirManager()->CDir.Count(), 65540);
    EXPECT_EQ(z.DirManager()->UncountedRecords(), 65536);
    EXPECT_EQ(z.DirManager()->CDir.GetItemPtr(65539)->Name, "e65539");
    std::string text;
    z.ExtractToString("e65000", text);
    EXPECT_EQ(text, "65000");
    z.CloseArchive();

    // The repair says what it found, and writes the count anew (with the Zip64 records).
    const fs::path fixed = ScratchDir() / "wrapped-fixed.zip";
    fs::remove(fixed);
    const auto r = run({(binDir() / "orvane-zip").string(), "repair", p.string(), fixed.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "note\tthe end record counts 4 entries (a count that wrapped); the directory holds 65540");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 65541);
    const auto t = run({"unzip", "-tq", fixed.string()});
    EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
}

}  // namespace
}  // namespace orvane::test

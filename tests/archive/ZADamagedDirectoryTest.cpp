// Directories that cannot be taken as they stand, and what the component and orvane-zip do
// with them: records that share their bytes (a small archive standing for any amount of
// data) are refused or rebuilt from the records themselves; a directory cut off is rebuilt
// by walking the local records by their sizes (Zip64 blocks and data descriptors read, the
// headers inside an entry's data left to that entry); such an archive is read and repaired,
// never updated.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZAExtractAll.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

std::string Tool()
{
    return (binDir() / "orvane-zip").string();
}

// An archive of one record (Zeros zero bytes, deflated) whose directory has Count entries:
// every one at the record, or every second one inside the record's data.
std::string OverlappingDirectory(size_t Zeros, int Count, bool Inside)
{
    TMemoryStream s;
    {
        TZipArchiver z;
        z.OpenArchive(s, true);
        z.AddFromString("z.bin", std::string(Zeros, '\0'));
        z.CloseArchive();
    }
    const std::string bytes = s.Data();
    const size_t cd = bytes.find(std::string("PK\x01\x02", 4));
    TZAZipCentralDir record;
    std::memcpy(&record, bytes.data() + cd, 46);
    std::string out = bytes.substr(0, cd);
    for (int i = 0; i < Count; ++i) {
        const std::string name = "z" + std::to_string(1000 + i) + ".bin";
        TZAZipCentralDir r = record;
        r.nameLength = uint16_t(name.size());
        r.extraLength = r.commentLength = 0;
        r.relOffsetLH = Inside && i % 2 ? 40u : 0u;  // the data start at 35
        out.append(reinterpret_cast<const char*>(&r), 46).append(name);
    }
    TZAZipCentralDirEnd end{};
    end.signature = kZipEndSig;
    end.entriesOnDisk = end.entriesCentralDir = uint16_t(Count);
    end.centralDirSize = uint32_t(out.size() - cd);
    end.offsetStartDir = uint32_t(cd);
    return out.append(reinterpret_cast<const char*>(&end), 22);
}

// Entries whose stored records share bytes make at most what the records hold, whatever
// OpenCorruptedArchives says: opened strictly the archive is damaged (57); otherwise its
// directory is rebuilt from the one record there is, for reading only.
TEST(DamagedDirectory, SharedRecordsAreRefusedOrCountedOnce)
{
    constexpr size_t kZeros = 1 << 20;
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "inside another's data" : "one record for all");
        const std::string bytes = OverlappingDirectory(kZeros, 200, inside);
        {
            TMemoryStream s(bytes);
            TZipArchiver strict;
            strict.SetOpenCorruptedArchives(false);
            EXPECT_EQ(NativeOf([&] { strict.OpenArchive(s, false); }), 57);
        }
        TMemoryStream s(bytes);
        TZipArchiver z;
        z.OpenArchive(s, false);
        ASSERT_EQ(z.DirManager()->CDir.Count(), 1);
        EXPECT_TRUE(z.DirManager()->Rebuilt());
        TMemoryStream out;
        z.ExtractToStream("z.bin", out);
        EXPECT_EQ(out.Size(), int64_t(kZeros));
        EXPECT_EQ(NativeOf([&] { z.AddFromString("more.txt", "more"); }), 48);
        z.CloseArchive();
        EXPECT_EQ(s.Data(), bytes);
        // What the extraction fuzz target does with such input: one entry, made once.
        EXPECT_EQ(ExtractAllForCheck(bytes, false, ""), 1);
    }
}

// An archive cut inside its directory (every record intact): the rebuilt
// directory has every entry with its sizes, Zip64 ones (sizes in the local Zip64 block, or
// in 24-byte data descriptors) included, and no entry of an archive stored inside an
// entry. orvane-zip refuses to add to it (48, not a byte changed); a repair recovers every
// entry, as Python's zipfile reads them from the intact archive.
TEST(DamagedDirectory, CutArchiveIsRebuiltByItsRecordsRepairedAndNeverUpdated)
{
    const fs::path dir = ScratchDir() / "cut-directories";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Zip64 throughout, as the component writes it.
    const fs::path own = dir / "own-zip64.zip";
    {
        TZipArchiver z;
        z.SetFileName(own.string());
        z.SetZip64Mode(zmAlways);
        z.OpenArchive();
        z.BeginUpdate();
        for (int i = 0; i < 6; ++i)
            z.AddFromString("part" + std::to_string(i) + ".bin", i % 2 ? TextBytes(30000 + 7000 * size_t(i))
                                                                      : RandomBytes(20000 + 5000 * size_t(i), unsigned(i)));
        z.EndUpdate();
        z.CloseArchive();
    }
    struct Case {
        std::string label;
        fs::path archive;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"own zip64", own, {"part0.bin", "part1.bin", "part2.bin", "part3.bin", "part4.bin", "part5.bin"}},
        {"streamed zip64", PeerArchive("py-zip64-streamed"),
         {"part0.bin", "part1.bin", "part2.bin", "part3.bin", "part4.bin", "part5.bin"}},
        {"stored archive inside", PeerArchive("py-nested"), {"a.txt", "inner.zip", "b.bin"}},
    };
    const fs::path source = dir / "new.txt";
    writeFile(source, "a new entry");
    std::vector<std::string> pairs;  // intact and repaired archive of each case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string whole = readFile(c.archive);
        // Cut 10 bytes into the directory (the end record says where it starts).
        TZAZipCentralDirEnd end;
        ASSERT_GT(whole.size(), 22u);
        std::memcpy(&end, whole.data() + whole.size() - 22, 22);
        ASSERT_EQ(uint32_t{end.signature}, kZipEndSig);
        const std::string kept = whole.substr(0, size_t(end.offsetStartDir) + 10);
        const fs::path cut = dir / (c.archive.stem().string() + "-cut.zip");
        writeFile(cut, kept);

        {
            TZipArchiver z;
            z.SetFileName(cut.string());
            z.OpenArchive();
            EXPECT_TRUE(z.DirManager()->Rebuilt());
            std::vector<std::string> names;
            for (int i = 0; i < z.DirManager()->CDir.Count(); ++i)
                names.push_back(z.DirManager()->CDir.GetItemPtr(i)->Name);
            EXPECT_EQ(names, c.names);
            EXPECT_EQ(NativeOf([&] { z.AddFromString("new.txt", "a new entry"); }), 48);
        }
        if (c.archive == own) {
            // The update the command line made of it before: "added", exit 0, the rest lost.
            const auto added = run({Tool(), "add", cut.string(), "new.txt=" + source.string()});
            EXPECT_EQ(added.exitCode, 1);
            EXPECT_EQ(added.out, "");
            EXPECT_EQ(added.err.substr(0, 3), "48\t") << added.err;
        }
        EXPECT_EQ(readFile(cut), kept);

        const fs::path repaired = dir / (c.archive.stem().string() + "-repaired.zip");
        fs::remove(repaired);
        TZipArchiver z;
        z.SetFileName(cut.string());
        z.RepairArchive(repaired.string());
        std::vector<std::string> recovered;
        for (const auto& item : z.RepairReport())
            if (item.Recovered && !item.Note)
                recovered.push_back(item.FileName);
        EXPECT_EQ(recovered, c.names);
        EXPECT_EQ(z.RepairReport().size(), c.names.size());
        EXPECT_EQ(run({"unzip", "-tqq", repaired.string()}).exitCode, 0) << c.label;
        pairs.push_back(c.archive.string());
        pairs.push_back(repaired.string());
    }
    // Python's zipfile reads the same entries from each repaired archive as from the intact one.
    std::vector<std::string> argv = {"python3", "-c",
                                     "import sys,zipfile\n"
                                     "def read(p):\n z=zipfile.ZipFile(p)\n return {i.filename: z.read(i) for i in z.infolist()}\n"
                                     "a=sys.argv[1:]\n"
                                     "bad=[a[i+1] for i in range(0,len(a),2) if read(a[i])!=read(a[i+1])]\n"
                                     "print(*bad)\nsys.exit(1 if bad else 0)"};
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    const auto same = run(argv);
    EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
}

}  // namespace
}  // namespace orvane::test

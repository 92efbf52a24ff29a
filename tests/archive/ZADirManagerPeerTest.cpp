// The directory manager against archives written by zip, 7z and Python's zipfile, and
// the directories it writes back against unzip, 7z and the stored bytes.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZAExcept.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class PeerArchives : public ::testing::TestWithParam<std::string> {};

TEST_P(PeerArchives, LoadsWhatThePeerLists)
{
    const std::string kind = GetParam();
    const auto expected = PeerList(OraclePath(kind));
    ASSERT_FALSE(expected.empty());
    const std::string bytes = readFile(PeerArchive(kind));

    auto zip = LoadBytes(bytes, ZipSettings(false));
    EXPECT_EQ(DirList(zip.dm->CDir), expected);
    if (kind != "py-comment") {  // zipinfo is misled by that comment
        // zipinfo shows a prepended stub's offsets as stored, relative to the archive.
        const auto info = ZipinfoList(PeerArchive(kind));
        const auto got = DirList(zip.dm->CDir);
        ASSERT_EQ(info.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].crc, info[i].crc) << got[i].name;
            EXPECT_EQ(got[i].size, info[i].size) << got[i].name;
            EXPECT_EQ(got[i].compSize, info[i].compSize) << got[i].name;
            EXPECT_EQ(got[i].offset - zip.dm->StubSize, info[i].offset) << got[i].name;
        }
    }

    // The product-variant copy reads the same way in the product variant.
    const std::string product = ToProductVariant(bytes, expected);
    auto prod = LoadBytes(product, ProductSettings(false));
    EXPECT_EQ(DirList(prod.dm->CDir), expected);
    EXPECT_EQ(prod.dm->CentralDirEnd.signature, kOrvaneEndSig);
    EXPECT_EQ(prod.dm->ArchiveComment, zip.dm->ArchiveComment);

    // Each variant refuses the other's archive: without an end record of its own, 48;
    // rebuilding finds no local header of its own either, 35.
    EXPECT_EQ(NativeOf([&] { LoadBytes(product, ZipSettings(false)); }), 48);
    EXPECT_EQ(NativeOf([&] { LoadBytes(product, ZipSettings(true)); }), 35);
    EXPECT_EQ(NativeOf([&] { LoadBytes(bytes, ProductSettings(false)); }), 48);
    EXPECT_EQ(NativeOf([&] { LoadBytes(bytes, ProductSettings(true)); }), 35);
}

TEST_P(PeerArchives, DirectoryWrittenBackPassesThePeers)
{
    const std::string kind = GetParam();
    const auto expected = PeerList(OraclePath(kind));
    const std::string bytes = readFile(PeerArchive(kind));
    auto a = LoadBytes(bytes, ZipSettings(false));

    // Behind everything already there: the old directory stays as unused bytes.
    a.dm->SaveDir(true);
    const fs::path out = ScratchDir() / ("rewritten-" + kind + ".zip");
    writeFile(out, a.stream->Data());
    if (kind != "py-comment") {  // unzip is misled by that comment, in the original as well
        const auto t = run({"unzip", "-tq", out.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
    }
    const auto s = run({"7z", "t", out.string()});
    EXPECT_EQ(s.exitCode, 0) << s.out << s.err;
    auto again = LoadBytes(a.stream->Data(), ZipSettings(false));
    EXPECT_EQ(DirList(again.dm->CDir), DirList(a.dm->CDir));
    if (kind != "py-comment") {
        // Same entries as the peer saw in the original; a prepended stub now counts in the offsets.
        auto listed = PeerList(out);
        EXPECT_EQ(listed, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerArchives,
                         ::testing::Values("zip", "zip-fz", "7z", "stub", "py-descriptors", "py-comment",
                                           "py-utf8", "py-folders", "py-zip64"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

TEST(DirManagerPeers, WrittenBackInPlaceIsByteIdentical)
{
    // Writing an unchanged directory over the old one gives the archive back byte for byte.
    // (zip -fz is left out: its Zip64 block stands last and it writes Zip64 end records for
    // two entries, where the directory puts the block first and the records only when needed.)
    for (const std::string& kind : std::vector<std::string>{"zip", "7z", "py-descriptors", "py-utf8", "py-comment", "many"}) {
        SCOPED_TRACE(kind);
        const std::string bytes = readFile(PeerArchive(kind == "many" ? "py-many" : kind));
        auto a = LoadBytes(bytes, ZipSettings(false));
        a.dm->SaveDir(false);
        EXPECT_TRUE(a.stream->Data() == bytes);
    }
}

TEST(DirManagerPeers, StubBeforeTheArchiveMovesTheOffsets)
{
    const std::string plain = readFile(PeerArchive("zip"));
    const std::string stubbed = readFile(PeerArchive("stub"));
    const int64_t stub = int64_t(stubbed.size() - plain.size());
    auto a = LoadBytes(stubbed, ZipSettings(false));
    EXPECT_EQ(a.dm->StubSize, stub);
    EXPECT_TRUE(a.dm->IsSFXArchive());
    auto p = LoadBytes(plain, ZipSettings(false));
    EXPECT_EQ(p.dm->StubSize, 0);
    EXPECT_FALSE(p.dm->IsSFXArchive());
    for (int i = 0; i < a.dm->CDir.Count(); ++i) {
        const TDirItem& s = *a.dm->CDir.GetItemPtr(i);
        const TDirItem& q = *p.dm->CDir.GetItemPtr(i);
        // Folder entries move too: they have local headers like every other entry.
        EXPECT_EQ(s.LocalHeaderOffset(), q.LocalHeaderOffset() + stub) << q.Name;
    }

    // Written back, the offsets are absolute: loading again finds the stub and moves nothing.
    a.dm->SaveDir(false);
    auto b = LoadBytes(a.stream->Data(), ZipSettings(false));
    EXPECT_EQ(b.dm->StubSize, stub);
    EXPECT_EQ(DirList(b.dm->CDir), DirList(a.dm->CDir));
}

TEST(DirManagerPeers, EmptyArchiveWithStub)
{
    TMemoryStream s;
    {
        TZADirManager dm(s, true, ZipSettings());
        dm.SaveDir(true);
    }
    const std::string archive = "stub bytes........" + s.Data();
    auto a = LoadBytes(archive, ZipSettings(false));
    EXPECT_EQ(a.dm->CDir.Count(), 0);
    EXPECT_EQ(a.dm->StubSize, 18);
}

TEST(DirManagerPeers, SixtyFiveThousandEntriesAndBack)
{
    const auto expected = PeerList(PeerArchive("py-many"));
    ASSERT_EQ(expected.size(), 65600u);
    auto a = LoadBytes(readFile(PeerArchive("py-many")), ZipSettings(false));
    ASSERT_TRUE(a.dm->Zip64());
    EXPECT_EQ(DirList(a.dm->CDir), expected);
    int no = -1;
    EXPECT_TRUE(a.dm->CDir.FileExists("F65599", no));
    EXPECT_EQ(no, 65599);

    // Written behind the data, the directory carries Zip64 records and all-ones counts.
    a.dm->SaveDir(true);
    EXPECT_EQ(a.dm->CentralDirEnd.entriesCentralDir, 0xFFFF);
    EXPECT_EQ(a.dm->CentralDirEnd.entriesOnDisk, 0xFFFF);
    EXPECT_EQ(uint64_t{a.dm->Zip64CentralDirEnd.entriesCentralDir}, 65600u);
    const fs::path out = ScratchDir() / "many-rewritten.zip";
    writeFile(out, a.stream->Data());
    EXPECT_EQ(PeerList(out), expected);
    const auto t = run({"unzip", "-tq", out.string()});
    EXPECT_EQ(t.exitCode, 0) << t.err;
}

TEST(DirManagerPeers, UnflaggedUtf8NamesOfUnixZip)
{
    // zip writes these names as UTF-8 bytes without flag 0x0800; zipinfo shows them as
    // they are. Read as OEM text they would come out as "caf??.txt".
    const std::string bytes = readFile(PeerArchive("zip-utf8"));
    const auto info = run({"zipinfo", "-1", PeerArchive("zip-utf8").string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    for (bool product : {false, true}) {
        auto a = product ? LoadBytes(ToProductVariant(bytes, PeerList(PeerArchive("zip-utf8"))), ProductSettings(false))
                         : LoadBytes(bytes, ZipSettings(false));
        std::string names;
        for (int i = 0; i < a.dm->CDir.Count(); ++i) {
            EXPECT_EQ(a.dm->CDir.GetItemPtr(i)->CentralDir.genPurposeFlag & kFlagUtf8, 0);
            names += a.dm->CDir.GetItemPtr(i)->Name + "\n";
        }
        EXPECT_EQ(names, info.out);
    }
    // Rebuilt from the local headers, the same names.
    auto whole = LoadBytes(bytes, ZipSettings(false));
    auto cut = LoadBytes(bytes.substr(0, size_t(whole.dm->CentralDirOffset)), ZipSettings(true));
    ASSERT_EQ(cut.dm->CDir.Count(), whole.dm->CDir.Count());
    for (int i = 0; i < cut.dm->CDir.Count(); ++i)
        EXPECT_EQ(cut.dm->CDir.GetItemPtr(i)->Name, whole.dm->CDir.GetItemPtr(i)->Name);
}

TEST(DirManagerPeers, UnicodeNameBlockNamesTheEntry)
{
    auto a = LoadBytes(readFile(PeerArchive("py-unicode-block")), ZipSettings(false));
    ASSERT_EQ(a.dm->CDir.Count(), 1);
    EXPECT_EQ(a.dm->CDir.GetItemPtr(0)->Name, "\xc3\xbc" "ber \xe2\x98\x83.txt");
    int no;
    EXPECT_TRUE(a.dm->CDir.FileExists("\xc3\xbc" "BER \xe2\x98\x83.TXT", no));
    // The block is kept and written back as it was.
    ASSERT_EQ(a.dm->CDir.GetItemPtr(0)->ExtraFields.size(), 1u);
    EXPECT_EQ(a.dm->CDir.GetItemPtr(0)->ExtraFields[0].headerID, kExtraUnicodeName);
}

TEST(DirManagerPeers, DirectoryCutOffIsRebuiltFromLocalHeaders)
{
    for (const std::string& kind : std::vector<std::string>{"zip", "py-descriptors", "7z"}) {
        SCOPED_TRACE(kind);
        const std::string bytes = readFile(PeerArchive(kind));
        auto whole = LoadBytes(bytes, ZipSettings(false));
        const std::string cut = bytes.substr(0, size_t(whole.dm->CentralDirOffset));

        EXPECT_EQ(NativeOf([&] { LoadBytes(cut, ZipSettings(false)); }), 48);
        auto r = LoadBytes(cut, ZipSettings(true));
        ASSERT_EQ(r.dm->CDir.Count(), whole.dm->CDir.Count());
        EXPECT_EQ(r.dm->CentralDirOffset, int64_t(cut.size()));
        for (int i = 0; i < r.dm->CDir.Count(); ++i) {
            const TDirItem& got = *r.dm->CDir.GetItemPtr(i);
            const TDirItem& want = *whole.dm->CDir.GetItemPtr(i);
            SCOPED_TRACE(want.Name);
            EXPECT_EQ(got.Name, want.Name);
            EXPECT_EQ(got.CentralDir.crc32, want.CentralDir.crc32);  // from the descriptor where flagged
            EXPECT_EQ(got.CompressedSize(), want.CompressedSize());
            EXPECT_EQ(got.UncompressedSize(), want.UncompressedSize());
            EXPECT_EQ(got.LocalHeaderOffset(), want.LocalHeaderOffset());
            EXPECT_EQ(got.CentralDir.compMethod, want.CentralDir.compMethod);
            EXPECT_EQ(got.CentralDir.signature, kZipCentralSig);
        }
        // The rebuilt directory makes a whole archive again.
        r.dm->SaveDir(true);
        const fs::path out = ScratchDir() / ("rebuilt-" + kind + ".zip");
        writeFile(out, r.stream->Data());
        const auto t = run({"unzip", "-tq", out.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
    }
}

}  // namespace
}  // namespace orvane::test

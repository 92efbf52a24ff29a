// The directory manager on directories it writes itself and on damaged or hostile bytes.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZAExcept.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane::test {
namespace {

template <typename T>
std::string Bytes(const T& v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TDirItem Entry(const std::string& name, uint32_t offset = 0, uint32_t size = 0)
{
    TDirItem it;
    it.Name = name;
    it.CentralDir.signature = kZipCentralSig;
    it.CentralDir.versionMadeBy = it.CentralDir.extractVersion = kVersionOEM;
    it.CentralDir.compSize = it.CentralDir.unCompSize = size;
    it.CentralDir.relOffsetLH = offset;
    it.CentralDir.externalAttr = kAttrArchive;
    return it;
}

// A directory of the given entries written into an empty stream.
std::string SavedDirectory(const std::vector<TDirItem>& items, const TZADirSettings& settings,
                           const std::string& comment = {})
{
    TMemoryStream s;
    TZADirManager dm(s, true, settings);
    dm.CDir.SetCount(int(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        dm.CDir.SetItem(int(i), items[i]);
    dm.ArchiveComment = comment;
    dm.SaveDir(true);
    return s.Data();
}

TZAZipCentralDirEnd EndRecord(uint32_t sig, uint16_t count, uint32_t size, uint32_t offset, uint16_t comment = 0)
{
    TZAZipCentralDirEnd e{};
    e.signature = sig;
    e.entriesOnDisk = e.entriesCentralDir = count;
    e.centralDirSize = size;
    e.offsetStartDir = offset;
    e.commentLength = comment;
    return e;
}

TEST(DirManager, ShortOrEmptyStreams)
{
    for (const std::string& bytes : std::vector<std::string>{std::string(), std::string("PK"), std::string(21, 'x')}) {
        EXPECT_EQ(NativeOf([&] { LoadBytes(bytes, ZipSettings(true)); }), 35);
        EXPECT_EQ(NativeOf([&] { LoadBytes(bytes, ZipSettings(false)); }), 48);
    }
}

TEST(DirManager, HostileCountsAndOffsetsAreRefused)
{
    // 60000 entries claimed in a 22-byte archive: refused before anything is allocated.
    const std::string huge = Bytes(EndRecord(kZipEndSig, 60000, 0, 0));
    EXPECT_EQ(NativeOf([&] { LoadBytes(huge, ZipSettings(false)); }), 57);
    EXPECT_EQ(NativeOf([&] { LoadBytes(huge, ZipSettings(true)); }), 35);  // rebuilt: no local header

    // A count the declared directory cannot hold, however large the stream.
    const std::string roomy = std::string(100000, '\0') + Bytes(EndRecord(kZipEndSig, 2000, 46, 0));
    EXPECT_EQ(NativeOf([&] { LoadBytes(roomy, ZipSettings(false)); }), 57);

    // Zip64 counts and sizes far beyond the stream.
    TZAZip64CentralDirEnd z64{};
    z64.signature = kZip64EndSig;
    z64.entriesOnDisk = z64.entriesCentralDir = 0x7FFFFFFFFFFFull;
    z64.centralDirSize = 0x10;
    TZAZip64CentralDirEndLocator loc{};
    loc.signature = kZip64LocatorSig;
    loc.offsetStartDirEnd = 16;
    loc.totalNumberOfDisks = 1;
    const std::string z64bytes = std::string(16, '\0') + Bytes(z64) + Bytes(loc) +
                                 Bytes(EndRecord(kZipEndSig, 0xFFFF, kAllOnes32, kAllOnes32));
    EXPECT_EQ(NativeOf([&] { LoadBytes(z64bytes, ZipSettings(false)); }), 57);

    // A locator pointing outside the stream, or at something that is not a Zip64 record: 40.
    for (uint64_t at : {uint64_t(1) << 62, uint64_t(z64bytes.size() - 30), uint64_t(0)}) {
        TZAZip64CentralDirEndLocator bad = loc;
        bad.offsetStartDirEnd = at;
        const std::string b = std::string(16, '\0') + Bytes(z64) + Bytes(bad) + Bytes(EndRecord(kZipEndSig, 0, 0, 0));
        EXPECT_EQ(NativeOf([&] { LoadBytes(b, ZipSettings(true)); }), 40) << at;
    }

    // Compressed sizes adding up past the stream.
    const std::string big = SavedDirectory({Entry("a", 0, 1000000)}, ZipSettings());
    EXPECT_EQ(NativeOf([&] { LoadBytes(big, ZipSettings(false)); }), 57);
    EXPECT_NO_THROW(LoadBytes(big, ZipSettings(true)));
}

TEST(DirManager, EndRecordSearch)
{
    // A comment holding the end signature whose comment length runs past the end: the real record wins.
    const std::string fake = "PK\x05\x06" + std::string(16, '\0') + std::string("\x50\x00", 2);
    const std::string bytes = SavedDirectory({Entry("a.txt")}, ZipSettings(), "note " + fake + " end");
    auto a = LoadBytes(bytes, ZipSettings(false));
    EXPECT_EQ(a.dm->CDir.Count(), 1);
    EXPECT_EQ(a.dm->ArchiveComment, "note " + fake + " end");

    // An end record whose directory would start before the stream: damaged, or rebuilt.
    const std::string before = Bytes(EndRecord(kZipEndSig, 1, 0x15, 0));
    EXPECT_EQ(NativeOf([&] { LoadBytes(before, ZipSettings(false)); }), 57);
    EXPECT_EQ(NativeOf([&] { LoadBytes(before, ZipSettings(true)); }), 35);

    // Without Zip64 records an all-ones count means the directory is rebuilt.
    const std::string ones = Bytes(EndRecord(kZipEndSig, 0xFFFF, 0, 0));
    EXPECT_EQ(NativeOf([&] { LoadBytes(ones, ZipSettings(true)); }), 35);
}

// An entry without a name (Python's zipfile writes one; a rebuilt directory gives one to a
// name that runs past the file) is read wherever it stands, as unzip and zipfile read it.
TEST(DirManager, EmptyNameBeforeAnotherEntry)
{
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"", "b"}, std::vector<std::string>{"b", ""}, std::vector<std::string>{"", "", "c"}}) {
        std::vector<TDirItem> entries;
        for (const std::string& n : names)
            entries.push_back(Entry(n));
        auto loaded = LoadBytes(SavedDirectory(entries, ZipSettings()), ZipSettings(false));
        ASSERT_EQ(loaded.dm->CDir.Count(), int(names.size()));
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(loaded.dm->CDir.GetItemPtr(int(i))->Name, names[i]);
    }
}

TEST(DirManager, NamesStoredAnsiOemOrUtf8)
{
    const std::string cafe = "caf\xc3\xa9.txt";
    const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac.txt";
    std::string longName;
    for (int i = 0; i < 150; ++i)
        longName += "\xc4\x81";  // 300 bytes of UTF-8, no place in 1252
    for (bool product : {false, true}) {
        for (bool oem : {false, true}) {
            SCOPED_TRACE(std::to_string(product) + std::to_string(oem));
            TZADirSettings st = product ? ProductSettings(false) : ZipSettings(false);
            st.OEMFileNames = oem;
            const std::string bytes = SavedDirectory({Entry(cafe), Entry(cjk), Entry(longName)}, st);
            // é is 0xE9 in 1252 and 0x82 in 437; the others are UTF-8 with flag 0x0800.
            EXPECT_NE(bytes.find(oem ? "caf\x82.txt" : "caf\xe9.txt"), std::string::npos);
            auto a = LoadBytes(bytes, st);
            ASSERT_EQ(a.dm->CDir.Count(), 3);
            EXPECT_EQ(a.dm->CDir.GetItemPtr(0)->Name, cafe);
            EXPECT_EQ(a.dm->CDir.GetItemPtr(0)->CentralDir.genPurposeFlag & kFlagUtf8, 0);
            EXPECT_EQ(a.dm->CDir.GetItemPtr(1)->Name, cjk);
            EXPECT_EQ(a.dm->CDir.GetItemPtr(1)->CentralDir.genPurposeFlag & kFlagUtf8, kFlagUtf8);
            EXPECT_EQ(a.dm->CDir.GetItemPtr(2)->Name, longName);
            EXPECT_EQ(a.dm->CDir.GetItemPtr(2)->CentralDir.nameLength, 300);
        }
    }
    // A name loaded under the UTF-8 flag is written back as UTF-8, not as ANSI bytes under that flag.
    TDirItem flagged = Entry(cafe);
    flagged.CentralDir.genPurposeFlag = kFlagUtf8;
    const std::string bytes = SavedDirectory({flagged}, ZipSettings());
    EXPECT_NE(bytes.find(cafe), std::string::npos);
    EXPECT_EQ(LoadBytes(bytes, ZipSettings(false)).dm->CDir.GetItemPtr(0)->Name, cafe);
}

TEST(DirManager, Zip64BlockHoldsOnlyTheAllOnesValues)
{
    TDirItem far = Entry("far.bin", kAllOnes32, 10);
    far.bHugeFile = true;
    far.Zip64ExtInfo.relOffsetLH = int64_t(5) << 30;
    TDirItem folder = Entry("dir/");
    folder.CentralDir.externalAttr = kAttrFolder;
    const std::string bytes = SavedDirectory({far, folder}, ZipSettings());
    // id 1, data size 8, then the offset alone.
    const std::string block = std::string("\x01\x00\x08\x00", 4) + Bytes(int64_t(5) << 30);
    EXPECT_NE(bytes.find("far.bin" + block), std::string::npos);
    TZAZipCentralDir cd;
    std::memcpy(&cd, bytes.data(), 46);
    EXPECT_EQ(cd.extraLength, 12);

    // Loaded into a stream that cannot hold the data: only the directory is looked at.
    auto a = LoadBytes(bytes, ZipSettings(true));
    const TDirItem& got = *a.dm->CDir.GetItemPtr(0);
    EXPECT_TRUE(got.bHugeFile);
    EXPECT_EQ(got.LocalHeaderOffset(), int64_t(5) << 30);
    EXPECT_EQ(got.UncompressedSize(), 10);
    EXPECT_TRUE(got.ExtraFields.empty());  // regenerated on save, not kept
}

TEST(DirManager, ExtraFieldsReadOnlyWhatIsThere)
{
    TZAZipCentralDir cd{};
    cd.signature = kZipCentralSig;
    cd.compSize = kAllOnes32;  // wants a Zip64 value the block is too short to hold
    cd.unCompSize = 5;
    cd.nameLength = 1;
    const std::string extra = std::string("\x01\x00\x04\x00\x01\x02\x03\x04", 8) +  // Zip64, 4 bytes
                              std::string("\x01\x99\x03\x00\x02\x00\x41", 7) +      // AES, short
                              std::string("\x77\x77\xC8\x00\x09\x09", 6) +           // claims 200, holds 2
                              std::string("\x55", 1);                                    // cut into the block above
    cd.extraLength = uint16_t(extra.size());
    const std::string dir = Bytes(cd) + "x" + extra;
    const std::string bytes = dir + Bytes(EndRecord(kZipEndSig, 1, uint32_t(dir.size()), 0));
    auto a = LoadBytes(bytes, ZipSettings(true));
    ASSERT_EQ(a.dm->CDir.Count(), 1);
    const TDirItem& got = *a.dm->CDir.GetItemPtr(0);
    EXPECT_TRUE(got.bHugeFile);
    EXPECT_EQ(got.Zip64ExtInfo.compSize, 0);
    EXPECT_EQ(got.CompressionMethod, 0);
    ASSERT_EQ(got.ExtraFields.size(), 2u);
    EXPECT_EQ(got.ExtraFields[0].headerID, kExtraAES);
    EXPECT_EQ(got.ExtraFields[1].headerID, 0x7777);
    EXPECT_EQ(got.ExtraFields[1].pData, (std::vector<uint8_t>{9, 9, 0x55}));

    // A whole AES block sets the algorithm and the actual method.
    TZAZipCentralDir aes = cd;
    aes.compSize = 0;
    aes.genPurposeFlag = kFlagEncrypted;
    aes.compMethod = 99;
    const std::string block = std::string("\x01\x99\x07\x00\x02\x00\x41\x45\x03\x08\x00", 11);
    aes.extraLength = uint16_t(block.size());
    const std::string d2 = Bytes(aes) + "y" + block;
    auto b = LoadBytes(d2 + Bytes(EndRecord(kZipEndSig, 1, uint32_t(d2.size()), 0)), ZipSettings(true));
    EXPECT_EQ(b.dm->CDir.GetItemPtr(0)->ZAEncryptionAlgorithm, caAES_256);
    EXPECT_EQ(b.dm->CDir.GetItemPtr(0)->CompressionMethod, 8);
    EXPECT_TRUE(b.dm->IsEncrypted());
}

TEST(DirManager, SaveInPlaceOrBehind)
{
    const std::string data = "0123456789";
    const std::string first = SavedDirectory({Entry("a")}, ZipSettings());
    const std::string archive = data + first;  // the directory behind ten bytes of "data"
    {
        auto a = LoadBytes(archive, ZipSettings(false));
        EXPECT_EQ(a.dm->CentralDirOffset, 10);
        a.dm->CDir.SetItemName(0, "renamed");
        a.dm->SaveDir(false);
        EXPECT_EQ(a.dm->CentralDirOffset, 10);
        EXPECT_EQ(a.stream->Data().substr(0, 10), data);
        EXPECT_EQ(a.stream->Size(), int64_t(archive.size()) + 6);
        auto b = LoadBytes(a.stream->Data(), ZipSettings(false));
        EXPECT_EQ(b.dm->CDir.GetItemPtr(0)->Name, "renamed");
    }
    {
        auto a = LoadBytes(archive, ZipSettings(false));
        a.dm->SaveDir(true);
        EXPECT_EQ(a.dm->CentralDirOffset, int64_t(archive.size()));
        EXPECT_EQ(a.stream->Data().substr(0, archive.size()), archive);
    }
    // An empty archive: new entries would go where its directory starts, not over a stub.
    auto e = LoadBytes("stub" + SavedDirectory({}, ZipSettings()), ZipSettings(false));
    EXPECT_EQ(e.dm->CentralDirOffset, 4);
    EXPECT_EQ(e.dm->StubSize, 4);
}

TEST(DirManager, ProductVariantRecords)
{
    const std::string bytes = SavedDirectory({Entry("a")}, ProductSettings());
    EXPECT_EQ(bytes.substr(0, 4), "PK\x01\x02");
    EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), "QWTD");
    // Legacy set: both flags clear; the end record is searched among all three signatures.
    TZADirSettings legacy = ZipSettings(false);
    legacy.isZIPFormat = false;
    auto a = LoadBytes(bytes, legacy, false);
    a.dm->LoadDir();
    EXPECT_EQ(a.dm->CDir.Count(), 1);
    EXPECT_EQ(SignatureSetOf(false, false).End, kLegacyEndSig);
}

TEST(DirManager, RebuildReadsOemNamesOnlyUnderItsOwnEndSignature)
{
    // One local header named "caf\x82" (437), followed by garbage where the directory was.
    TZAZipLocalHeader lh{};
    lh.signature = kZipLocalSig;
    lh.unCompSize = 3;
    lh.compSize = 3;
    lh.nameLength = 4;
    const std::string local = Bytes(lh) + "caf\x82" + "abc";
    // A damaged end record (comment length past the end) of the ZIP variant.
    const std::string withEnd = local + Bytes(EndRecord(kZipEndSig, 1, 0, 0, 500));
    auto z = LoadBytes(withEnd, ZipSettings(true));
    ASSERT_EQ(z.dm->CDir.Count(), 1);
    EXPECT_EQ(z.dm->CDir.GetItemPtr(0)->Name, "caf\xc3\xa9");
    EXPECT_EQ(uint32_t{z.dm->CDir.GetItemPtr(0)->CentralDir.externalAttr}, kAttrArchive);
    auto plain = LoadBytes(local, ZipSettings(true));
    EXPECT_EQ(plain.dm->CDir.GetItemPtr(0)->Name, "caf\xe2\x80\x9a");  // 0x82 read as 1252
    // A local header that says its name is UTF-8 is read as UTF-8.
    TZAZipLocalHeader u = lh;
    u.genPurposeFlag = kFlagUtf8;
    u.nameLength = 5;
    auto utf = LoadBytes(Bytes(u) + "caf\xc3\xa9" "abc", ZipSettings(true));
    EXPECT_EQ(utf.dm->CDir.GetItemPtr(0)->Name, "caf\xc3\xa9");
    // A header whose name and extra field run past the end still gives an entry, with an empty name.
    TZAZipLocalHeader cut = lh;
    cut.compSize = 0;
    cut.unCompSize = 0;
    cut.nameLength = 200;
    cut.extraLength = 200;
    auto c = LoadBytes(Bytes(cut) + "ab", ZipSettings(true));
    ASSERT_EQ(c.dm->CDir.Count(), 1);
    EXPECT_EQ(c.dm->CDir.GetItemPtr(0)->Name, "");
    EXPECT_EQ(uint32_t{c.dm->CDir.GetItemPtr(0)->CentralDir.externalAttr}, kAttrFolder);
}

TEST(DirManager, ManyFlaggedHeadersWithoutDescriptorsRebuildInOnePass)
{
    // 40000 headers that each ask for a data descriptor that is nowhere: every search
    // would read to the end; one pass has to answer them all.
    TZAZipLocalHeader lh{};
    lh.signature = kZipLocalSig;
    lh.genPurposeFlag = kFlagDataDescriptor;
    lh.crc32 = 7;
    std::string bytes;
    for (int i = 0; i < 40000; ++i)
        bytes += Bytes(lh);
    auto a = LoadBytes(bytes, ZipSettings(true));
    ASSERT_EQ(a.dm->CDir.Count(), 40000);
    EXPECT_EQ(a.dm->CDir.GetItemPtr(39999)->LocalHeaderOffset(), 39999 * 30);
    EXPECT_EQ(a.dm->CDir.GetItemPtr(39999)->CentralDir.crc32, 7u);
    // With one descriptor at the end, every entry takes its values.
    TZAZipDataDescriptor dd{kDataDescriptorSig, 0x1234, 5, 6};
    auto b = LoadBytes(bytes + Bytes(dd), ZipSettings(true));
    EXPECT_EQ(b.dm->CDir.GetItemPtr(0)->CentralDir.crc32, 0x1234u);
    EXPECT_EQ(b.dm->CDir.GetItemPtr(39999)->UncompressedSize(), 6);
}

TEST(DirManager, StubMovesEveryEntryEvenAHostileZip64Offset)
{
    // A stub, one local header that matches the first entry, then the directory.
    TDirItem first = Entry("a", 0, 1);
    TZAZipLocalHeader lh{};
    lh.signature = kZipLocalSig;
    lh.extractVersion = kVersionOEM;
    lh.compSize = lh.unCompSize = 1;
    lh.nameLength = 1;
    TDirItem far = Entry("b", kAllOnes32, 0);
    far.Zip64ExtInfo.relOffsetLH = INT64_MAX;
    TDirItem folder = Entry("d/", 31);
    folder.CentralDir.externalAttr = kAttrFolder;
    const std::string bytes = "STUB" + Bytes(lh) + "a" + "x" + SavedDirectory({first, far, folder}, ZipSettings());
    auto a = LoadBytes(bytes, ZipSettings(false));
    EXPECT_EQ(a.dm->StubSize, 4);
    EXPECT_EQ(a.dm->CDir.GetItemPtr(0)->LocalHeaderOffset(), 4);
    EXPECT_EQ(a.dm->CDir.GetItemPtr(1)->LocalHeaderOffset(), INT64_MIN + 3);  // wrapped, not undefined
    EXPECT_EQ(a.dm->CDir.GetItemPtr(2)->LocalHeaderOffset(), 35);
}

TEST(DirManager, MergeAndRollback)
{
    auto a = LoadBytes("0123" + SavedDirectory({Entry("a")}, ZipSettings()), ZipSettings(false));
    auto b = LoadBytes(SavedDirectory({Entry("b", 7), Entry("c", 0xFFFFFFFCu)}, ZipSettings()), ZipSettings(false));
    for (int i = 0; i < b.dm->CDir.Count(); ++i)
        b.dm->CDir.GetItemPtr(i)->Tagged = true;
    a.dm->SaveRollbackCopy();
    a.dm->MergeWith(*b.dm);
    ASSERT_EQ(a.dm->CDir.Count(), 3);
    EXPECT_EQ(a.dm->CDir.GetItemPtr(1)->LocalHeaderOffset(), 4 + 7);
    const TDirItem& c = *a.dm->CDir.GetItemPtr(2);
    EXPECT_TRUE(c.bHugeFile);
    EXPECT_EQ(uint32_t{c.CentralDir.relOffsetLH}, kAllOnes32);
    EXPECT_EQ(c.LocalHeaderOffset(), int64_t(0xFFFFFFFCu) + 4);
    EXPECT_FALSE(c.Tagged);
    int no;
    EXPECT_TRUE(a.dm->CDir.FileExists("C", no));
    a.dm->RestoreRollbackCopy();
    EXPECT_EQ(a.dm->CDir.Count(), 1);
    EXPECT_FALSE(a.dm->CDir.FileExists("c", no));
}

TEST(DirManager, NewArchiveWithStubFile)
{
    TempDir dir;
    writeFile(dir / "stub.bin", std::string(3000, 'S'));
    TZADirSettings st = ZipSettings();
    st.SFXStub = (dir / "stub.bin").string();
    TMemoryStream s("old content");
    TZADirManager dm(s, true, st);
    EXPECT_EQ(dm.StubSize, 3000);
    dm.SaveDir(true);
    EXPECT_EQ(s.Size(), 3022);
    EXPECT_EQ(s.Data().substr(0, 3000), std::string(3000, 'S'));
    st.SFXStub = (dir / "missing.bin").string();
    TMemoryStream t;
    EXPECT_EQ(NativeOf([&] { TZADirManager x(t, true, st); }), 33);
}

}  // namespace
}  // namespace orvane::test

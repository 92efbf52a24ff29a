// Single-entry operations: adding from a stream, buffer or string; extracting into a
// stream, buffer or string; where an entry's data start; the entry search; the
// preparation of a directory entry; and the writing of one new entry during a commit.
#include "UnicodeExtendedInfo.h"
#include "ZABufferedStream.h"
#include "ZAStrFunc.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace orvane {

namespace {

// DOS date (high word) and time (low word) of a TDateTime; 0 stands for now.
uint32_t DosDateTime(double DateTime)
{
    std::tm tm{};
    if (DateTime == 0) {
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &tm);
    } else {
        // Days since 1899-12-30, the fraction the time of day.
        const double days = std::floor(DateTime);
        // 25569 is the number of days from 1899-12-30 to 1970-01-01. For 45000.5 this gives 19431
        // * 86400 + 43200 = 1678881600, noon on 2023-03-15. Rounding keeps an inexact fraction
        // from losing a second.
        const std::time_t secs = std::time_t((days - 25569.0) * 86400.0 + std::round((DateTime - days) * 86400.0));
        // The value is already wall-clock time, so it is split without a time zone shift, unlike
        // the current time above.
        gmtime_r(&secs, &tm);
    }
    // DOS dates begin in 1980; anything earlier becomes 1980-01-01, month 1 at bit 21 and day 1 at
    // bit 16.
    if (tm.tm_year < 80)
        return (1u << 21) | (1u << 16);
    const uint32_t date = uint32_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    // Seconds are kept in steps of two: 12:30:45 gives 24576 + 960 + 22 = 25558, which reads back
    // as 12:30:44.
    const uint32_t time = uint32_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

// Trailing backslashes go before the rest are turned round, so "docs\sub\" becomes "docs/sub". A
// trailing "/" in the source is kept.
std::string StoredName(const std::string& Source)
{
    std::string s = Source;
    while (!s.empty() && s.back() == '\\')
        s.pop_back();
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

// --------------------------------------------------------------------------- adding

void TZABaseArchiver::InitDirItem(int Index, const std::string& Source, bool FromFile, int32_t Attr, double DateTime)
{
    std::string name;
    bool folder;
    uint32_t dosTime;
    int32_t attr = Attr;
    // For a disk file the name, folder state, time and attributes are read from the disk, and Attr
    // and DateTime have no effect; otherwise they come from the arguments.
    if (FromFile) {
        name = StoredNameOf(Source, FBaseDir, FOptions.StorePath, FCurrentDir);
        folder = FolderExists(Source);
        const int32_t age = DiskFileAge(Source);
        // An age of -1 means no file time could be had, and the current time takes its place.
        dosTime = age == -1 ? DosDateTime(0.0) : uint32_t(age);
        attr = FileAttributes(Source);
        if (attr == -1 || !(DiskFileExists(Source) || folder))
            attr = 32;
        // The closing slash marks a folder in the stored name.
        if (folder && !name.empty() && name.back() != '/')
            name += '/';
    } else {
        name = StoredName(Source);
        folder = (Attr & kAttrFolder) != 0;
        dosTime = DosDateTime(DateTime);
    }
    FillDirItem(Index, name, folder, dosTime, attr, FromFile ? Source : std::string());
}

// Rebuilds the entry at Index for new data. An empty name leaves the entry as it was. Attributes
// or lengths set before this call are lost, which is why AddItem calls FinishAddedItem after it.
void TZABaseArchiver::FillDirItem(int Index, const std::string& Name, bool Folder, uint32_t DosTime, int32_t Attr,
                                  const std::string& SrcFileName)
{
    if (Name.empty())
        return;
    DMHandle->CDir.SetItemName(Index, Name);  // the names list stays in step with the entry
    TDirItem& it = *DMHandle->CDir.GetItemPtr(Index);
    it.Modified = true;
    // A value of 0 or more would send WriteNewItem to CopyMergedItem instead of compressing the
    // source.
    it.SourceRecordOffset = -1;
    it.Password = Folder ? std::string() : FPassword;  // a folder has no data to encrypt
    it.SrcFileName = SrcFileName;
    it.CompressionMode = Folder ? 0 : FCompressionMode;
    TZAZipCentralDir& cd = it.CentralDir;
    // An updated entry must not keep the old sizes, offset or flags, so the record starts from
    // zero and is filled again below.
    cd = {};
    cd.compMethod = FCompressionMethod;
    it.CompressionMethod = FCompressionMethod;
    cd.signature = kZipCentralSig;
    cd.extractVersion = cd.versionMadeBy = FOptions.OEMFileNames ? kVersionOEM : kVersionDefault;
    // This may set the flag on a folder too; the folder branch below assigns the flags outright
    // and so removes it.
    if (!FPassword.empty())
        cd.genPurposeFlag |= kFlagEncrypted;
    cd.lastModTime = uint16_t(DosTime);
    cd.lastModDate = uint16_t(DosTime >> 16);
    cd.crc32 = 0xFFFFFFFF;
    // Clamped because a plain cast would turn 65536 into 0. The length finally written is taken
    // from the encoded name in WriteNewItem and SaveDir.
    cd.nameLength = uint16_t(std::min<size_t>(Name.size(), 0xFFFF));
    cd.externalAttr = uint32_t(Attr);
    if (Folder) {
        cd.compMethod = 0;
        it.CompressionMethod = 0;
        cd.crc32 = 0;
        cd.genPurposeFlag = kFlagFolder;
    }
}

// Decides whether an existing entry gives way to a new one of the same name. With the date in the
// high word, comparing two times as plain integers orders them correctly. Equal times keep the old
// entry under both omIfNewer and omIfOlder.
bool TZABaseArchiver::OverwriteWanted(const TDirItem& Old, const std::string& Source, const std::string& Name,
                                      uint32_t NewTime)
{
    const uint32_t oldTime = uint32_t(Old.CentralDir.lastModDate) << 16 | Old.CentralDir.lastModTime;
    bool replace = false;
    switch (FOptions.OverwriteMode) {
    case omPrompt: {
        std::string dest = Name;
        DoConfirmOverwrite(Source, dest, replace);
        break;
    }
    case omAlways: replace = true; break;
    case omNever: replace = false; break;
    case omIfNewer: replace = NewTime > oldTime; break;
    case omIfOlder: replace = NewTime < oldTime; break;
    }
    return replace;
}

// Returns the index of the existing entry, marked poUpdate, or of a new one at the end, marked
// poAdd. A result of -1 means overwriting was declined, and the directory is then left as it was
// by this method.
int TZABaseArchiver::ClaimItemSlot(const std::string& Name, const std::string& Source, uint32_t NewTime)
{
    TZADirArray& CDir = DMHandle->CDir;
    int index = -1;
    if (CDir.FileExists(Name, index)) {
        if (!OverwriteWanted(*CDir.GetItemPtr(index), Source, Name, NewTime))
            return -1;
        TDirItem& it = *CDir.GetItemPtr(index);
        it.Modified = true;
        it.SrcFileName = Source;
        it.Operation = poUpdate;
    } else {
        // The array grows first, since SetItem needs an existing place to fill.
        CDir.SetCount(CDir.Count() + 1);
        index = CDir.Count() - 1;
        TDirItem fresh;
        fresh.Operation = poAdd;
        fresh.Name = Name;
        CDir.SetItem(index, fresh);
    }
    return index;
}

// Puts in what DoStoreFile settled: name, attributes and comment. It has to follow InitDirItem,
// which derives the name from the source again and clears the central record.
void TZABaseArchiver::FinishAddedItem(int Index, const std::string& Name, int32_t Attr, const std::string& Comment)
{
    TZADirArray& CDir = DMHandle->CDir;
    CDir.SetItemName(Index, Name);
    TDirItem& it = *CDir.GetItemPtr(Index);
    it.CentralDir.nameLength = uint16_t(std::min<size_t>(Name.size(), 0xFFFF));
    it.CentralDir.externalAttr = uint32_t(Attr);
    it.Comment = Comment;
    it.CentralDir.commentLength = uint16_t(std::min<size_t>(Comment.size(), 0xFFFF));
    it.UseOldRijndael = false;
    // Blocks of the replaced entry would otherwise be written out again with the new data.
    it.ExtraFields.clear();
}

// Prepares an entry without reading its data. The steps depend on their order: settle the name,
// claim a slot under it, reset the entry, then put the settled values back. Returns -1 if an
// existing entry is to stay.
int TZABaseArchiver::AddItem(const std::string& Source, const std::string& BaseFolder, bool FromFile, int32_t Attr,
                             double DateTime)
{
    (void)BaseFolder;
    std::string name = FromFile ? StoredNameOf(Source, FBaseDir, FOptions.StorePath, FCurrentDir) : StoredName(Source);
    if (FromFile && FolderExists(Source) && !name.empty() && name.back() != '/')
        name += '/';
    int32_t attr = Attr;
    if (FromFile) {
        attr = FileAttributes(Source);
        if (attr == -1)
            attr = 32;
    }
    std::string comment;
    // Called before the slot is claimed, so the name as it stands afterwards is the one looked up
    // and stored.
    DoStoreFile(name, attr, comment, Source);
    const uint32_t newTime = FromFile ? uint32_t(DiskFileAge(Source)) : DosDateTime(DateTime);
    const int index = ClaimItemSlot(name, Source, newTime);
    if (index < 0)
        return -1;
    InitDirItem(index, Source, FromFile, Attr, DateTime);
    FinishAddedItem(index, name, attr, comment);
    return index;
}

// Shared path for streams, buffers and strings. Owned is used when set, otherwise Stream must be
// valid. The entry merely holds its data source here; WriteNewItem reads it when the update is
// committed.
void TZABaseArchiver::InternalAddFromStream(const std::string& FileName, TStream* Stream, std::shared_ptr<TStream> Owned,
                                            bool CopyToBuffer, int64_t Position, int64_t Count, int32_t Attr,
                                            double DateTime)
{
    CheckActive();
    CheckSpannedChange();
    FProgressEnabled = false;
    BeginUpdate();
    try {
        const int index = AddItem(FileName, {}, false, Attr, DateTime);
        if (index >= 0) {
            TDirItem& it = *DMHandle->CDir.GetItemPtr(index);
            // The caller's attributes replace those that FinishAddedItem stored from DoStoreFile.
            it.CentralDir.externalAttr = uint32_t(Attr);
            const uint32_t dos = DosDateTime(DateTime);
            it.CentralDir.lastModTime = uint16_t(dos);
            it.CentralDir.lastModDate = uint16_t(dos >> 16);
            TStream& src = Owned ? *Owned : *Stream;
            // A copy makes the entry independent of the caller's stream. A Count of 0 copies the
            // whole stream from its start, otherwise Count bytes from Position are taken, and the
            // caller's read position is put back afterwards.
            if (CopyToBuffer) {
                auto copy = std::make_shared<TMemoryStream>();
                const int64_t saved = src.Position();
                if (Count == 0) {
                    src.SetPosition(0);
                    copy->CopyFrom(src, src.Size());
                } else {
                    src.SetPosition(Position);
                    copy->CopyFrom(src, Count);
                }
                src.SetPosition(saved);
                copy->SetPosition(0);
                it.Stream = copy;
                it.Position = 0;
                it.bDestroyStream = true;
            } else if (Owned) {
                it.Stream = Owned;
                it.Position = 0;
                it.bDestroyStream = true;
            } else {
                // Nothing is copied here, so the caller's stream must live, unchanged, until the
                // entry has been written. A Count of 0 means the rest: 1000 bytes with Position
                // 200 give a window of 800.
                const int64_t n = Count == 0 ? src.Size() - Position : Count;
                it.Stream = std::make_shared<TZAStreamWindow>(src, Position, n);
                it.Position = 0;
                it.bDestroyStream = true;  // the view only; the caller's stream stays the caller's
            }
            const int64_t size = it.Stream->Size();
            // The comparison includes 0xFFFFFFFF itself, because in the 32-bit field that value is
            // the Zip64 mark and cannot stand for a size.
            if (size >= int64_t(kAllOnes32) || FZip64Mode == zmAlways) {
                it.bHugeFile = true;
                it.CentralDir.unCompSize = kAllOnes32;
                it.Zip64ExtInfo.uncompSize = size;
            } else {
                it.CentralDir.unCompSize = uint32_t(size);
            }
        }
    } catch (...) {
        // Pairs with BeginUpdate when preparation fails. EndUpdate stands outside the try block,
        // so its own failures do not come through here.
        CancelUpdate();
        throw;
    }
    EndUpdate();
}

// Compression held at level 0 for one call, the caller's level, mode and method given back
// afterwards: the commit inside the call sets the method for level 0, and a method left so
// would store the caller's next entries uncompressed.
class TZABaseArchiver::TZACompressionHold {
public:
    // The initialisers run before the body, so the caller's values are saved before level and mode
    // are changed.
    explicit TZACompressionHold(TZABaseArchiver& A)
        : m_A(A), m_Level(A.FCompressionLevel), m_Mode(A.FCompressionMode), m_Method(A.FCompressionMethod)
    {
        A.FCompressionLevel = clNone;
        A.FCompressionMode = 0;
    }
    // Runs on an exception as well, so a failed add does not leave the archiver at level 0.
    ~TZACompressionHold()
    {
        m_A.FCompressionLevel = m_Level;
        m_A.FCompressionMode = m_Mode;
        m_A.FCompressionMethod = m_Method;
    }
    // A copy would put the saved values back a second time, at a moment of its own, hence no
    // copying.
    TZACompressionHold(const TZACompressionHold&) = delete;
    TZACompressionHold& operator=(const TZACompressionHold&) = delete;

private:
    TZABaseArchiver& m_A;
    TZACompressionLevel m_Level;
    uint8_t m_Mode;
    uint16_t m_Method;
};

void TZABaseArchiver::AddFromStream(const std::string& FileName, TStream& Stream, bool CopyToBuffer, int64_t Position,
                                    int64_t Count, int32_t Attr, double DateTime)
{
    InternalAddFromStream(FileName, &Stream, nullptr, CopyToBuffer, Position, Count, Attr, DateTime);
}

void TZABaseArchiver::AddFromStreamNoCompress(const std::string& FileName, TStream& Stream)
{
    const TZACompressionHold hold(*this);
    // The hold lives until this call has returned and so covers the EndUpdate inside it. The whole
    // stream is copied, with attributes 32 and the current time.
    AddFromStream(FileName, Stream, true, 0, 0, 32, 0);
}

void TZABaseArchiver::AddFromBuffer(const std::string& FileName, const void* Buffer, int32_t Count, int32_t Attr,
                                    double DateTime)
{
    // The bytes are copied into a string first, so Buffer need not outlive the call; a negative
    // Count gives an empty entry.
    auto s = std::make_shared<TMemoryStream>(std::string(static_cast<const char*>(Buffer), size_t(std::max(Count, 0))));
    InternalAddFromStream(FileName, nullptr, s, false, 0, 0, Attr, DateTime);
}

void TZABaseArchiver::AddFromString(const std::string& FileName, const std::string& Text, int32_t Attr, double DateTime)
{
    // Text is UTF-8 here; the stored bytes are those of the ANSI code page, unless that
    // would read back as other text (ExtractToString takes valid UTF-8 as UTF-8): text
    // with characters the code page lacks, or whose ANSI bytes happen to form UTF-8, is
    // stored as UTF-8.
    std::string bytes;
    TZANameCodec codec;
    // With code page 1252, "é" is the single byte E9, not valid UTF-8, and can stay ANSI. "Ã©"
    // would be C3 A9, which reads back as "é", so that text is stored as UTF-8.
    if (codec.EncodeEntryName(Text, bytes) || IsNonAsciiUtf8(bytes))
        bytes = Text;
    auto s = std::make_shared<TMemoryStream>(bytes);
    InternalAddFromStream(FileName, nullptr, s, false, 0, 0, Attr, DateTime);
}

void TZABaseArchiver::AddFromStringNoCompression(const std::string& FileName, const std::string& Text)
{
    const TZACompressionHold hold(*this);
    AddFromString(FileName, Text, 32, 0);
}

// --------------------------------------------------------------------------- writing

bool TZABaseArchiver::WriteNewItem(int i, TZAAction& Action)
{
    if (DMHandle->CDir.GetItemPtr(i)->SourceRecordOffset >= 0)
        return CopyMergedItem(i, Action);  // a record of another archive, taken as it is
    InitCompressionMethod();
    TZADirManager& dm = *DMHandle;
    TDirItem& it = *dm.CDir.GetItemPtr(i);
    const std::string progressName = it.Operation == poMove ? it.SrcFileName : it.Name;
    bool cancel = false;
    DoFileProgress(progressName, 0, it.Operation, ppStart, FProgressCancel);
    // Nothing has been written for this entry yet, so cancelling here leaves the output untouched.
    if (FProgressCancel)
        return false;
    TStream& out = *m_Commit->Out;
    std::unique_ptr<TFileStream> file;
    TStream* source = nullptr;
    try {
        bool utf8 = false;
        // SaveDir encodes the name with the same method, which keeps name and UTF-8 flag alike in
        // the local and the central record.
        const std::string nameBytes = dm.EntryNameBytes(it, utf8);
        if (utf8)
            it.CentralDir.genPurposeFlag |= kFlagUtf8;
        else
            it.CentralDir.genPurposeFlag &= uint16_t(~kFlagUtf8);
        if (nameBytes.size() > 0xFFFF)
            throw EZAException(61, {it.Name}, "ZipArchiver");
        it.bHugeFile = false;
        int64_t size = 0;
        // Data come from the entry's stream if it has one, otherwise from the file on disk. A
        // folder without a stream leaves source null, and just a header is written.
        if (it.Stream) {
            source = it.Stream.get();
            size = source->Size();
        } else if (!it.IsFolder()) {
            try {
                file = std::make_unique<TFileStream>(it.SrcFileName, TFileStream::fmOpenRead);
            } catch (const EStreamError&) {
                throw EZAException(33, {it.SrcFileName}, "ZipArchiver");
            }
            source = file.get();
            size = source->Size();
        }
        // Start of the local header, needed twice: as the entry's offset in the directory and as
        // the place to return to once the sizes are known.
        const int64_t offset = out.Position();
        const bool aes = !it.Password.empty() && FZACryptoAlgorithm != caPkzipClassic;
        // Only what overflows goes to the Zip64 fields: an entry far into the archive with
        // small sizes carries its offset there and nothing else.
        const bool farOffset = offset >= m_Zip64Limit || FZip64Mode == zmAlways;
        bool bigSizes = size >= m_Zip64Limit || FZip64Mode == zmAlways;
        if (farOffset || bigSizes) {
            it.bHugeFile = true;
            // With Zip64 disabled the entry is refused here, before any byte of it is written.
            if (FZip64Mode == zmDisabled)
                throw EZAException(43, {it.Name}, "ZipArchiver");
        }
        // The stored bytes (encryption header, deflate's worst case, the AES code) may pass
        // the limit where the source does not. The local header is written before them and
        // has no room to grow afterwards, so the sizes are made Zip64 whenever they might
        // need it; without Zip64 the compressor refuses an entry that really does.
        if (!bigSizes && FZip64Mode != zmDisabled && source && !it.IsFolder()) {
            const bool deflated = it.CompressionMethod != 0 && size > 0;
            // A deflated, encrypted source of 4,294,000,000 bytes may need 4,193,359 + 128 + 64
            // more, 4,298,193,551 in all. With a limit of 4,294,967,295 it gets Zip64 sizes
            // although the source alone would fit.
            const int64_t worst = size + (deflated ? size / 1024 + 128 : 0) + (it.Password.empty() ? 0 : 64);
            if (worst >= m_Zip64Limit)
                bigSizes = true, it.bHugeFile = true;
        }
        const bool zip64 = farOffset || bigSizes;
        TZAZipCentralDir& cd = it.CentralDir;
        if (farOffset) {
            cd.relOffsetLH = kAllOnes32;
            it.Zip64ExtInfo.relOffsetLH = offset;
        } else {
            cd.relOffsetLH = uint32_t(offset);
        }
        cd.extractVersion = cd.versionMadeBy = zip64 ? kVersionZip64 : FOptions.OEMFileNames ? kVersionOEM : kVersionDefault;
        if (zip64 && !FOptions.OEMFileNames)
            cd.versionMadeBy = kVersionZip64Ansi;  // tells readers the name is not OEM text
        // The extra blocks behind the name: Zip64 (reserved now, filled after the data),
        // the Unicode name, the AES block.
        it.ExtraFields.clear();
        std::string extra;
        // A far offset alone needs no local block, since the local header has no offset field; the
        // central record carries it.
        const bool z64Block = bigSizes;
        // Twenty bytes: a 4-byte block header and two 8-byte sizes. The block must come first in
        // the extra field, because the later rewrite expects it directly behind the name.
        if (z64Block)
            extra.append(20, '\0');
        if (FUnicodeFilenames) {
            TUnicodeExtendedInfo info;
            info.SetName(it.Name);
            TMemoryStream ms;
            info.SaveToStream(ms);
            TZAExtraFieldDataBlock b;
            b.headerID = kExtraUnicodeName;
            b.pData.assign(ms.Data().begin(), ms.Data().end());
            b.dataSize = uint16_t(b.pData.size());
            const uint16_t hdr[2] = {b.headerID, b.dataSize};
            extra.append(reinterpret_cast<const char*>(hdr), 4);
            extra.append(ms.Data());
            // Kept with the entry as well, so that CentralExtraField repeats the block in the
            // directory. The Zip64 block is not kept, as that method builds its own from the
            // all-ones marks.
            it.ExtraFields.push_back(std::move(b));
        }
        if (aes) {
            // The header's method field will say 99 for AES, so the real compression method
            // travels in this block; an empty entry counts as stored.
            TZAExtraFieldDataBlock b = AESBlock(2, AESKeyStrength(FZACryptoAlgorithm), size == 0 ? 0 : it.CompressionMethod);
            const uint16_t hdr[2] = {b.headerID, b.dataSize};
            extra.append(reinterpret_cast<const char*>(hdr), 4);
            extra.append(reinterpret_cast<const char*>(b.pData.data()), b.pData.size());
            it.ExtraFields.push_back(std::move(b));
        }
        const TZASignatureSet sigs = SignatureSetOf(isZIPFormat, FORVANEFormat);
        TZAZipLocalHeader lh{};
        lh.signature = sigs.Local;
        lh.extractVersion = cd.extractVersion;
        lh.genPurposeFlag = cd.genPurposeFlag;
        lh.compMethod = aes ? 99 : (size == 0 ? 0 : cd.compMethod);
        if (aes)
            cd.compMethod = 99;
        lh.lastModTime = cd.lastModTime;
        lh.lastModDate = cd.lastModDate;
        lh.crc32 = cd.crc32;
        // Not known before compression; zero holds the place until the header is rewritten.
        lh.compSize = 0;
        lh.unCompSize = !source ? 0 : z64Block ? kAllOnes32 : uint32_t(size);
        lh.nameLength = uint16_t(nameBytes.size());
        lh.extraLength = uint16_t(extra.size());
        if (z64Block) {
            const std::vector<uint8_t> blk = LocalZip64Block(size, 0);
            extra.replace(0, 20, reinterpret_cast<const char*>(blk.data()), 20);
        }
        out.WriteBuffer(&lh, 30);
        out.WriteBuffer(nameBytes.data(), int64_t(nameBytes.size()));
        out.WriteBuffer(extra.data(), int64_t(extra.size()));
        if (source) {
            // The source's read position is put back after compression, whether it succeeded or
            // not.
            const int64_t saved = source->Position();
            const bool done = CompressItem(*source, out, it, size);
            source->SetPosition(saved);
            if (!done)
                return false;
            // An empty entry has nothing to deflate. Its method becomes 0 in both records before
            // the header is written again.
            if (size == 0 && !aes)
                cd.compMethod = 0, it.CompressionMethod = 0;
            const int64_t end = out.Position();
            if (cd.compSize == kAllOnes32 && !z64Block)
                throw EZAException(41, {it.Name}, "ZipArchiver");  // no room for the sizes: never a broken header
            lh.compMethod = cd.compMethod;
            lh.crc32 = cd.crc32;
            lh.compSize = (cd.compSize == kAllOnes32 || FZip64Mode == zmAlways) ? kAllOnes32 : cd.compSize;
            lh.unCompSize = z64Block ? kAllOnes32 : cd.unCompSize;
            if (z64Block) {
                if (cd.unCompSize != kAllOnes32) {
                    // The local block says Zip64; the central one must agree.
                    cd.unCompSize = kAllOnes32;
                    it.Zip64ExtInfo.uncompSize = size;
                }
                // The local Zip64 block holds both sizes, so the central record marks both too. If
                // 5,000,000,000 bytes shrink to 1000, the 1000 moves to Zip64ExtInfo and the
                // 32-bit field becomes all ones.
                if (cd.compSize != kAllOnes32) {
                    it.Zip64ExtInfo.compSize = cd.compSize;
                    cd.compSize = kAllOnes32;
                }
                lh.compSize = kAllOnes32;
                it.bHugeFile = true;
            }
            // Goes back to replace the provisional header. Name and extra field keep their
            // lengths, so the data behind them stay where they are.
            out.SetPosition(offset);
            out.WriteBuffer(&lh, 30);
            if (z64Block) {
                // Skips the name, which is already right, to reach the reserved block.
                out.Seek(int64_t(nameBytes.size()), TSeekOrigin::soCurrent);
                const std::vector<uint8_t> blk = LocalZip64Block(it.Zip64ExtInfo.uncompSize, it.Zip64ExtInfo.compSize);
                out.WriteBuffer(blk.data(), 20);
            }
            // Back behind the data, where the next entry or the directory has to begin.
            out.SetPosition(end);
        } else {
            cd.compSize = 0;
            cd.unCompSize = 0;
        }
        // Lets go of the copy or window as soon as it is written, so that a commit of many entries
        // does not hold all of their data to the end.
        if (it.bDestroyStream)
            it.Stream.reset(), it.bDestroyStream = false;
        DoFileProgress(progressName, 100, it.Operation, ppEnd, cancel);
        // The entry is complete at this point, so the call still returns true; the cancel wish is
        // kept in the shared flag.
        if (cancel)
            FProgressCancel = true;
        return true;
    } catch (const EZAException& e) {
        // With an archive stream open the failure is reported and Action may come back changed;
        // without one the action is to abort.
        if (FCompressedStream) {
            DoProcessFileFailure(it.Operation == poUpdate ? it.Name : it.SrcFileName, it.Operation, e.NativeError,
                                 e.ErrorCode, e.Message(), Action);
            // The exception is kept as the cause of the abort; it can be captured only while this
            // handler runs.
            if (Action == fxaAbort)
                m_LastFailure = std::current_exception();
        } else {
            Action = fxaAbort;
        }
        return false;
    }
}

// --------------------------------------------------------------------------- extracting

int TZABaseArchiver::FindEntry(const std::string& FileName)
{
    // The exact stored name is tried first. Failing that, FindFirst treats the text as a mask, so
    // a drive prefix is dropped where the options say so, and wildcards give the first match.
    int index = -1;
    if (DMHandle->CDir.FileExists(StoredName(FileName), index))
        return index;
    TZAArchiveItem f;
    if (FindFirst(FileName, f, kDefaultSearchAttr, {}))
        return f.Handle.ItemNo;
    return -1;
}

// Both Count and StartPosition are 0 for a whole entry. A false result without an exception is
// possible in two cases: the user cancelled, or FExtractCorruptedFiles is set and the file was not
// skipped. A skipped file raises error 67, other failures error 8.
bool TZABaseArchiver::ExtractItem(int Index, TStream& Stream, int32_t Count, int64_t StartPosition)
{
    if (Index < 0 || Index >= DMHandle->CDir.Count())
        throw EZAException(16, "ZipArchiver");
    TDirItem& it = *DMHandle->CDir.GetItemPtr(Index);
    // Both flags are read after decompression to tell the kinds of failure apart, so values from
    // an earlier call must not remain.
    FProgressCancel = false;
    FSkipFile = false;
    // An offset outside the archive (a damaged or hostile directory) is a damaged entry.
    const bool ok = SeekExactly(*FCompressedStream, it.LocalHeaderOffset()) &&
                    DecompressItem(*FCompressedStream, Stream, it, Count, StartPosition);
    if (!ok && !FProgressCancel && !FExtractCorruptedFiles && !FSkipFile)
        throw EZAException(8, "ZipArchiver");
    if (!ok && FSkipFile)
        throw EZAException(67, "ZipArchiver");  // a wrong password is a failure, not an empty entry
    return ok;
}

void TZABaseArchiver::ExtractToStream(const std::string& FileName, TStream& Stream)
{
    CheckActive();
    CheckNoUpdate();
    FProgressEnabled = true;
    const bool recurse = FOptions.Recurse;
    // With Recurse on, FindItem would scan the whole directory and could take an entry of the same
    // name in a subfolder. The caller's setting is put back on both ways out.
    FOptions.Recurse = false;
    FProcessedFileNo = 0;
    try {
        bool cancel = false;
        DoOverallProgress(0, poExtract, ppStart, cancel);
        const int index = FindEntry(FileName);
        if (index < 0)
            throw EZAException(15, {FileName}, "ZipArchiver");
        FProcessedFileCount = 1;
        ExtractItem(index, Stream, 0, 0);
        DoFileProgress(DMHandle->CDir.GetItemPtr(index)->Name, 100, poExtract, ppEnd, cancel);
        DoOverallProgress(100, poExtract, ppEnd, cancel);
    } catch (...) {
        FOptions.Recurse = recurse;
        throw;
    }
    FOptions.Recurse = recurse;
}

void TZABaseArchiver::ExtractToBuffer(const std::string& FileName, void* Buffer, int32_t Count, int64_t StartPosition)
{
    CheckActive();
    CheckNoUpdate();
    FProgressEnabled = false;
    const bool recurse = FOptions.Recurse;
    FOptions.Recurse = false;
    try {
        const int index = FindEntry(FileName);
        if (index < 0)
            throw EZAException(15, {FileName}, "ZipArchiver");
        // Decompressing into memory first leaves Buffer untouched if the extraction throws.
        TMemoryStream ms;
        ExtractItem(index, ms, Count, StartPosition);
        if (StartPosition == 0)
            ms.SetPosition(0);
        ms.ReadBuffer(Buffer, Count);
    } catch (...) {
        FOptions.Recurse = recurse;
        throw;
    }
    FOptions.Recurse = recurse;
}

void TZABaseArchiver::ExtractToString(const std::string& FileName, std::string& Text)
{
    CheckActive();
    CheckNoUpdate();
    FProgressEnabled = false;
    // As the other extractions: the entry of exactly that name, not one in a subfolder.
    const bool recurse = FOptions.Recurse;
    FOptions.Recurse = false;
    TMemoryStream ms;
    try {
        const int index = FindEntry(FileName);
        if (index < 0)
            throw EZAException(15, {FileName}, "ZipArchiver");
        ExtractItem(index, ms, 0, 0);
    } catch (...) {
        FOptions.Recurse = recurse;
        throw;
    }
    FOptions.Recurse = recurse;
    // UTF-8 text (what AddFromString stores for text the ANSI code page cannot carry)
    // stays UTF-8; anything else is ANSI text.
    TZANameCodec codec;
    // Assigned last, so Text keeps its old content when the entry is missing or damaged.
    Text = codec.DecodeEntryName(ms.Data());
}

// Returns the offset of the first byte behind the local header, its name and its extra field, or
// -1 with FileSize 0 if there is no such entry.
int64_t TZABaseArchiver::GetFilePosition(const std::string& FileName, int64_t& FileSize)
{
    CheckActive();
    CheckNoUpdate();
    FileSize = 0;
    const int index = FindEntry(FileName);
    if (index < 0)
        return -1;
    const TDirItem& it = *DMHandle->CDir.GetItemPtr(index);
    TZAZipLocalHeader lh{};
    // The lengths must come from the local header, because its extra field can differ from the
    // central one, for example by a 20-byte Zip64 block.
    if (!SeekExactly(*FCompressedStream, it.LocalHeaderOffset()) || FCompressedStream->Read(&lh, 30) != 30)
        throw EZAException(8, "ZipArchiver");
    FileSize = it.UncompressedSize();
    // Reading has moved the position 30 bytes on: a header at 1000 with an 8-byte name and 20
    // extra bytes puts the data at 1058.
    return FCompressedStream->Position() + lh.nameLength + lh.extraLength;
}

// --------------------------------------------------------------------------- search

namespace {

// Compares one name with one mask, both taken by value because they are trimmed here. An empty
// mask matches nothing.
bool MaskMatches(std::string Name, std::string Mask)
{
    if (Mask.empty())
        return false;
    // "*.*" is meant to cover names without a dot as well, which the literal pattern would miss.
    if (const auto p = Mask.find("*.*"); p != std::string::npos)
        Mask.replace(p, 3, "*");
    bool noExt = false;
    // A mask ending in a dot asks for names without an extension: "*." takes "readme" and leaves
    // "a.txt".
    if (Mask.back() == '.') {
        Mask.pop_back();
        noExt = true;
    }
    if (!Name.empty() && Name.back() == '.')
        Name.pop_back();
    if (!WildcardMatch(Name, Mask, true))
        return false;
    if (noExt) {
        const auto slash = Name.find_last_of("\\/");
        const auto dot = Name.find_last_of('.');
        // A dot in front of the last separator belongs to a folder, so "v1.2\readme" still counts
        // as having no extension.
        return dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == Name.size();
    }
    return true;
}

bool AttributesMatch(uint32_t EntryAttr, int32_t SearchAttr)
{
    // Of the entry's attributes just these four bits can exclude it. With 18 (16 + 2) and a search
    // for 16 the result is 16, not 18, and the entry is passed over; an entry with 32 has none of
    // them and passes.
    const uint32_t bits = EntryAttr & (2 | 4 | 8 | 16);
    return (bits & uint32_t(SearchAttr)) == bits;
}

std::string Backslashed(std::string s)
{
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

}  // namespace

// Two kinds of search meet here: by the archiver's mask lists when UseProperties is set, or by the
// single mask in the handle.
bool TZABaseArchiver::ItemMatches(int Index, const TZAArchiveItem& F)
{
    const TDirItem& it = *DMHandle->CDir.GetItemPtr(Index);
    if (F.Handle.UseProperties) {
        const std::string name = Backslashed(it.Name);
        // Exclusions are tested first and so win over a matching file mask. An empty list of file
        // masks matches nothing.
        for (const std::string& m : FExclusionMasks)
            if (MaskMatches(name, Backslashed(m)))
                return false;
        for (const std::string& m : FFileMasks)
            if (MaskMatches(name, Backslashed(m)))
                return true;
        return false;
    }
    std::string name = it.Name;
    // Folder names are stored with a closing slash; without this the mask "docs" would not find
    // "docs/".
    while (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        name.pop_back();
    const std::string back = Backslashed(name);
    const std::string mask = Backslashed(F.Handle.CFindMask);
    // A mask without a path may match the last part of a name in any folder. FindItem limits the
    // folder beforehand unless Recurse is on.
    const std::string filePart = back.substr(back.find_last_of('\\') == std::string::npos ? 0 : back.find_last_of('\\') + 1);
    if (!(MaskMatches(back, mask) || MaskMatches(filePart, mask)))
        return false;
    return F.Handle.ExclusionMask.empty() || !MaskMatches(back, Backslashed(F.Handle.ExclusionMask));
}

// Starts looking at ItemNo and leaves the index of the hit there, which lets FindNext go on from
// it. Without a hit F stays as it was.
bool TZABaseArchiver::FindItem(TZAArchiveItem& F)
{
    TZADirArray& CDir = DMHandle->CDir;
    int hit = -1;
    if (F.Handle.UseProperties || F.Handle.FWildCards || FOptions.Recurse) {
        std::string maskFolder;
        if (!F.Handle.UseProperties && !FOptions.Recurse) {
            const std::string m = Backslashed(F.Handle.CFindMask);
            const auto p = m.find_last_of('\\');
            maskFolder = p == std::string::npos ? std::string() : LowerCaseName(m.substr(0, p + 1));
        }
        for (int i = std::max(0, F.Handle.ItemNo); i < CDir.Count(); ++i) {
            if (!F.Handle.UseProperties && !FOptions.Recurse) {
                std::string n = CDir.GetItemPtr(i)->Name;
                // The folder entry "docs/old/" belongs to "docs\"; with its closing slash it would
                // seem to lie in itself.
                if (!n.empty() && n.back() == '/')
                    n.pop_back();
                n = Backslashed(n);
                const auto p = n.find_last_of('\\');
                if ((p == std::string::npos ? std::string() : LowerCaseName(n.substr(0, p + 1))) != maskFolder)
                    continue;
            }
            if (ItemMatches(i, F) && AttributesMatch(CDir.GetItemPtr(i)->CentralDir.externalAttr, F.Handle.FFindAttr)) {
                hit = i;
                break;
            }
        }
    } else {
        int index = -1;
        // A plain name is looked up directly. Comparing with ItemNo ends the search on FindNext,
        // which has moved ItemNo past the hit.
        if (CDir.FileExists(F.Handle.CFindMask, index) && index >= F.Handle.ItemNo)
            hit = index;
    }
    if (hit < 0)
        return false;
    F.Handle.ItemNo = hit;
    const TDirItem& it = *CDir.GetItemPtr(hit);
    std::string n = Backslashed(it.Name);
    if (!n.empty() && n.back() == '\\')
        n.pop_back();
    // "docs/a.txt" is handed out as FileName "a.txt" and StoredPath "docs\", with backslashes
    // although the archive stores slashes.
    const auto p = n.find_last_of('\\');
    F.FileName = p == std::string::npos ? n : n.substr(p + 1);
    F.StoredPath = p == std::string::npos ? std::string() : n.substr(0, p + 1);
    F.CompressedSize = it.CompressedSize();
    F.UncompressedSize = it.UncompressedSize();
    // The share saved, in percent: 1000 bytes packed into 250 give 75. An entry that grew counts
    // as 0, an empty one as 100, which also avoids dividing by zero.
    F.CompressionRate = F.UncompressedSize < 1 ? 100.0
                                               : std::max(0.0, (1.0 - double(F.CompressedSize) / double(F.UncompressedSize)) * 100);
    F.Encrypted = (it.CentralDir.genPurposeFlag & kFlagEncrypted) != 0;
    F.LastModFileDate = it.CentralDir.lastModDate;
    F.LastModFileTime = it.CentralDir.lastModTime;
    F.CRC = int32_t(it.CentralDir.crc32);
    F.ExternalFileAttributes = it.CentralDir.externalAttr;
    F.Comment = it.Comment;
    return true;
}

bool TZABaseArchiver::FindFirst(const std::string& FileMask, TZAArchiveItem& F, int32_t SearchAttr,
                                const std::string& ExclusionMask)
{
    CheckActive();
    std::string mask = FileMask;
    // Unless names are stored with their drive, a drive or share in the mask could not match any
    // of them and is taken off.
    if (FOptions.StorePath != spFullPathWithDrive) {
        if (mask.size() >= 2 && mask[1] == ':')
            mask.erase(0, 2);
        else if (mask.size() >= 2 && (mask[0] == '\\' || mask[0] == '/') && (mask[1] == '\\' || mask[1] == '/')) {
            // a network share: \\server\share\ goes
            size_t p = mask.find_first_of("\\/", 2);
            // Looks for the separator behind the share name: "\\srv\share\docs\a.txt" leaves
            // "docs\a.txt". Without that separator the mask becomes empty.
            p = p == std::string::npos ? std::string::npos : mask.find_first_of("\\/", p + 1);
            mask = p == std::string::npos ? std::string() : mask.substr(p + 1);
        }
    }
    // Stored names use slashes, and the direct lookup in FindItem takes the mask as it is.
    std::replace(mask.begin(), mask.end(), '\\', '/');
    // Clears what an earlier search left in the same item.
    F.Handle = {};
    F.Handle.CFindMask = mask.substr(0, 259);
    F.Handle.ExclusionMask = ExclusionMask;
    F.Handle.UseProperties = false;
    // Without wildcards, and with Recurse off, FindItem can use the direct lookup instead of a
    // scan.
    F.Handle.FWildCards = mask.find_first_of("*?") != std::string::npos;
    F.Handle.FFindAttr = SearchAttr;
    F.Handle.ItemNo = 0;
    return FindItem(F);
}

// Searches by the archiver's own file and exclusion masks and its attribute option instead of by
// arguments.
bool TZABaseArchiver::FindFirst(TZAArchiveItem& F)
{
    CheckActive();
    F.Handle = {};
    F.Handle.UseProperties = true;
    F.Handle.FFindAttr = FOptions.SearchAttr;
    F.Handle.ItemNo = 0;
    return FindItem(F);
}

bool TZABaseArchiver::FindNext(TZAArchiveItem& F)
{
    CheckActive();
    // Steps past the last hit, which would otherwise be found again; F must come from an earlier
    // FindFirst.
    ++F.Handle.ItemNo;
    return FindItem(F);
}

}  // namespace orvane

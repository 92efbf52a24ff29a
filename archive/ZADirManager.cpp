// Reading side of the directory manager: end-record search, directory load, rebuild
// from local headers, self-extractor stub detection.
#include "ZADirManager.h"

#include "UnicodeExtendedInfo.h"
#include "ZAExcept.h"
#include "ZAStrFunc.h"

#include <algorithm>
#include <cstring>

namespace orvane {

namespace {

constexpr int64_t kEndSearchWindow = 65600;
constexpr int64_t kLocalSearchWindow = 65535;
constexpr int64_t kStubSearchWindow = 10000;

template <typename T>
T Load(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The stored name bytes of an entry just read, beside the name they were read as.
void KeepNameBytes(TDirItem& Item, const std::string& Bytes)
{
    Item.HasNameBytes = true;
    Item.NameBytes = Bytes;
    Item.NameBytesOf = Item.Name;
    Item.NameBytesUtf8 = (Item.CentralDir.genPurposeFlag & kFlagUtf8) != 0;
}

}  // namespace

TZADirManager::TZADirManager(TStream& Stream, bool bCreate, const TZADirSettings& Settings, bool IsCustomStream)
    : FCompressedStream(&Stream), FCreate(bCreate), FIsCustomStream(IsCustomStream), m_Settings(Settings)
{
    ResetDirectory();
    if (bCreate && !m_Settings.SFXStub.empty())
        WriteSFXStub();
}

void TZADirManager::ResetDirectory()
{
    CDir.SetCount(0);
    CDir.Clear();
    CentralDirEnd = {};
    CentralDirEnd.signature = Sigs().End;
}

std::string TZADirManager::ReadBytes(int64_t Count)
{
    std::string s(static_cast<size_t>(Count), '\0');
    if (Count > 0)
        FCompressedStream->ReadBuffer(s.data(), Count);
    return s;
}

bool TZADirManager::IsValidCentralDirEnd(int64_t Offset, TZAZipCentralDirEnd& Rec)
{
    TStream& s = *FCompressedStream;
    const int64_t size = s.Size();
    if (Offset < 0 || size - Offset < 22)
        return false;
    const int64_t keep = s.Position();
    s.SetPosition(Offset);
    s.ReadBuffer(&Rec, 22);
    s.SetPosition(keep);
    const int64_t e = Offset + 22;
    if (Rec.startDiskNumber > Rec.diskNumber || Rec.entriesOnDisk > Rec.entriesCentralDir)
        return false;
    if (Rec.centralDirSize != kAllOnes32 && int64_t(Rec.centralDirSize) >= e)
        return false;
    if (Rec.startDiskNumber == Rec.diskNumber && Rec.offsetStartDir != kAllOnes32 &&
        !(int64_t(Rec.offsetStartDir) < e - int64_t(Rec.centralDirSize)))
        return false;
    return Rec.commentLength <= size - e;
}

bool TZADirManager::FindCentralDirEnd(uint32_t Signature, TZAZipCentralDirEnd& Rec, int64_t& Position)
{
    TStream& s = *FCompressedStream;
    Position = -1;
    ArchiveComment.clear();
    Rec = {};
    const int64_t size = s.Size();
    const int64_t w = std::min(size, kEndSearchWindow);
    if (w < 4)
        return false;
    std::vector<uint8_t> buf(static_cast<size_t>(w));
    s.SetPosition(size - w);
    s.ReadBuffer(buf.data(), w);
    uint8_t sig[4];
    std::memcpy(sig, &Signature, 4);
    for (int64_t i = w - 1; i >= 3; --i) {
        if (buf[size_t(i)] != sig[3] || buf[size_t(i - 1)] != sig[2] || buf[size_t(i - 2)] != sig[1] ||
            buf[size_t(i - 3)] != sig[0])
            continue;
        const int64_t candidate = size - w + i - 3;
        if (IsValidCentralDirEnd(candidate, Rec)) {
            Position = candidate;
            break;
        }
    }
    m_SeenEndSignature = Rec.signature;
    if (Position < 0)
        return false;
    if (Rec.commentLength != 0) {
        s.SetPosition(Position + 22);
        ArchiveComment = ReadBytes(Rec.commentLength);
    }
    return true;
}

bool TZADirManager::SearchEnd(const std::vector<uint32_t>& Signatures, TZAZipCentralDirEnd& Rec, int64_t& Position)
{
    for (uint32_t sig : Signatures)
        if (FindCentralDirEnd(sig, Rec, Position))
            return true;
    return false;
}

bool TZADirManager::HasCentralDirEnd()
{
    int64_t pos;
    const bool found = FindCentralDirEnd(Sigs().End, CentralDirEnd, pos);
    return found || m_Settings.OpenCorruptedArchives;
}

void TZADirManager::OpenDir()
{
    if (!HasCentralDirEnd())
        throw EZAException(48);
    LoadDir();
}

bool TZADirManager::ConvertsOemNames(uint32_t EndSignature, uint16_t Flags, uint16_t Version,
                                    const std::string& NameBytes) const
{
    // Names that are UTF-8 with non-ASCII characters (as Unix tools store them, without
    // the flag) are not OEM text: converted byte by byte they would be lost. OEM bytes of
    // a name this archiver wrote never form such sequences (their lead bytes would be
    // box-drawing characters, which no ANSI name holds). Nor are the names of entries made
    // by NTFS hosts in versions 2.0 and 4.5: this archiver marks so the names it stores in
    // the ANSI code page (written without the OEM option).
    return m_Settings.OEMFileNames && !(Flags & kFlagUtf8) &&
           (EndSignature == kZipEndSig || EndSignature == kOrvaneEndSig) && !IsAnsiNameVersion(Version) &&
           !IsNonAsciiUtf8(NameBytes);
}

std::string TZADirManager::DecodeStoredName(const std::string& Bytes, bool OemNames) const
{
    const TZANameCodec& codec = m_Settings.Codec;
    // OEM text is read straight from its code page: through the ANSI page, a character
    // only the OEM page has would turn into "?".
    if (OemNames)
        return codec.Oem().ToUtf8(Bytes);
    // UTF-8 names (flagged or not) stay UTF-8, the directory's and the rebuild's alike.
    return codec.DecodeEntryName(Bytes);
}

bool TZADirManager::InterpretExtraField(const std::string& Bytes, TDirItem& Item, std::string& UnicodeName) const
{
    bool haveName = false;
    size_t p = 0;
    Item.ExtraFields.clear();
    while (Bytes.size() - p >= 4) {
        TZAExtraFieldDataBlock block;
        block.headerID = Load<uint16_t>(&Bytes[p]);
        block.dataSize = Load<uint16_t>(&Bytes[p + 2]);
        p += 4;
        block.dataSize = static_cast<uint16_t>(std::min<size_t>(block.dataSize, Bytes.size() - p));
        block.pData.assign(Bytes.begin() + std::ptrdiff_t(p), Bytes.begin() + std::ptrdiff_t(p + block.dataSize));
        p += block.dataSize;
        const uint8_t* d = block.pData.data();
        const size_t n = block.pData.size();
        if (block.headerID == kExtraZip64) {
            // A value is taken only when its field says so and the block holds all its bytes.
            size_t q = 0;
            auto take64 = [&](bool wanted, int64_t& v) {
                if (wanted && n - q >= 8) {
                    v = Load<int64_t>(d + q);
                    q += 8;
                }
            };
            take64(Item.CentralDir.unCompSize == kAllOnes32, Item.Zip64ExtInfo.uncompSize);
            take64(Item.CentralDir.compSize == kAllOnes32, Item.Zip64ExtInfo.compSize);
            take64(Item.CentralDir.relOffsetLH == kAllOnes32, Item.Zip64ExtInfo.relOffsetLH);
            if (Item.CentralDir.diskNumberStart == kAllOnes16 && n - q >= 2)
                Item.Zip64ExtInfo.diskNumberStart = Load<uint16_t>(d + q);
            Item.bHugeFile = true;
            continue;  // regenerated on every save
        }
        if (block.headerID == kExtraUnicodeName && n >= 4 && std::memcmp(d, "NUCX", 4) == 0) {
            TUnicodeExtendedInfo info;
            if (info.Load(d, int64_t(n))) {
                UnicodeName = info.Name();
                haveName = true;
            }
        } else if (block.headerID == kExtraAES && Item.CentralDir.extractVersion < kVersionLegacy && n >= 7) {
            switch (d[4]) {
            case 1: Item.ZAEncryptionAlgorithm = caAES_128; break;
            case 2: Item.ZAEncryptionAlgorithm = caAES_192; break;
            case 3: Item.ZAEncryptionAlgorithm = caAES_256; break;
            default: break;
            }
            Item.CompressionMethod = Load<uint16_t>(d + 5);
        }
        Item.ExtraFields.push_back(std::move(block));
    }
    return haveName;
}

void TZADirManager::Rebuild()
{
    if (!m_Settings.VolumeStarts.empty())
        throw EZAException(44);
    CDir.Clear();
    m_Rebuilt = true;
    RebuildFromLocalHeaders();
    CentralDirOffset = FCompressedStream->Size();
}

void TZADirManager::LoadDir()
{
    TStream& s = *FCompressedStream;
    ResetDirectory();
    StubSize = 0;
    FZip64 = false;
    m_UncountedRecords = 0;
    m_Rebuilt = false;
    ForgetScans();
    m_SeenEndSignature = 0;
    const int64_t size = s.Size();

    std::vector<uint32_t> sigs;
    if (m_Settings.isZIPFormat)
        sigs = {kZipEndSig};
    else if (m_Settings.ORVANEFormat)
        sigs = {kOrvaneEndSig};
    else
        sigs = {kLegacyEndSig, kZipEndSig, kOrvaneEndSig};
    TZAZipCentralDirEnd rec{};
    int64_t endPos = -1;
    if (!SearchEnd(sigs, rec, endPos)) {
        Rebuild();
        return;
    }
    CentralDirEnd = rec;

    if (endPos > 20) {
        s.SetPosition(endPos - 20);
        s.ReadBuffer(&Zip64CentralDirEndLocator, 20);
        if (Zip64CentralDirEndLocator.signature == kZip64LocatorSig) {
            FZip64 = true;
            endPos -= 20;
        }
    }
    if (FZip64) {
        uint64_t at = Zip64CentralDirEndLocator.offsetStartDirEnd;
        if (const auto& starts = m_Settings.VolumeStarts; !starts.empty())
            at += Zip64CentralDirEndLocator.startDiskNumber < starts.size()
                      ? uint64_t(starts[Zip64CentralDirEndLocator.startDiskNumber]) : uint64_t(size);
        // The locator's offset comes from the archive: the record must lie inside the stream.
        if (endPos <= 56 || at > uint64_t(size) || uint64_t(size) - at < 56)
            throw EZAException(40);
        s.SetPosition(int64_t(at));
        s.ReadBuffer(&Zip64CentralDirEnd, 56);
        if (Zip64CentralDirEnd.signature != kZip64EndSig)
            throw EZAException(40);
        endPos -= 56;
    }
    if (!FZip64 && CentralDirEnd.entriesCentralDir == kAllOnes16) {
        Rebuild();
        return;
    }

    int64_t lastVolume = CentralDirEnd.diskNumber;
    if (CentralDirEnd.diskNumber == kAllOnes16)
        lastVolume = FZip64 ? int64_t(Zip64CentralDirEndLocator.totalNumberOfDisks) - 1 : 0;

    const uint64_t dirSize = FZip64 ? Zip64CentralDirEnd.centralDirSize : CentralDirEnd.centralDirSize;
    const uint64_t count = FZip64 ? Zip64CentralDirEnd.entriesCentralDir : CentralDirEnd.entriesCentralDir;

    // Position and count come from the archive: before anything is allocated for them, the
    // directory must lie in the stream and hold at least 46 bytes for each entry.
    const bool fits = dirSize <= uint64_t(endPos) && count <= dirSize / 46 && count <= uint64_t(INT32_MAX);
    try {
        if (!fits)
            throw EZAException(57);
        const int64_t dirStart = endPos - int64_t(dirSize);
        s.SetPosition(dirStart);
        CentralDirOffset = dirStart;
        ReadEntries(int64_t(count));
        // A 16-bit count wraps at 65536 entries (writers that leave out the Zip64 records):
        // records the directory's size still holds behind the counted ones are read too,
        // as long as each starts as a directory record does.
        m_UncountedRecords = 0;
        if (!FZip64) {
            const int64_t dirEnd = dirStart + int64_t(dirSize);
            uint32_t sig = 0;
            while (dirEnd - s.Position() >= 46 && CDir.Count() < INT32_MAX) {
                const int64_t at = s.Position();
                s.ReadBuffer(&sig, 4);
                s.SetPosition(at);
                if (sig != kZipCentralSig && sig != kLegacyCentralSig)
                    break;
                ReadEntries(1);
                ++m_UncountedRecords;
            }
        }
        // Records that share bytes would let a small archive stand for any amount of data
        // (every entry inflating the same stream): such a directory is not the archive's.
        if (RecordsOverlap())
            throw EZAException(57);
    } catch (const EZAException& e) {
        if (!m_Settings.OpenCorruptedArchives)
            throw;
        Rebuild();
        return;
    } catch (const EStreamError&) {
        if (!m_Settings.OpenCorruptedArchives)
            throw EZAException(57);
        Rebuild();
        return;
    }

    if (!m_Settings.OpenCorruptedArchives) {
        uint64_t total = 0;
        for (int i = 0; i < CDir.Count(); ++i)
            total += uint64_t(CDir.GetItemPtr(i)->CompressedSize());
        if (total > uint64_t(size))
            throw EZAException(57);
    }
    if (lastVolume == 0)
        FindStubSize(endPos);
    for (int i = 0; i < CDir.Count(); ++i) {
        const TDirItem* item = CDir.GetItemPtr(i);
        if (item->CentralDir.compSize != 0) {
            if (int64_t(item->CentralDir.relOffsetLH) < StubSize)
                ApplyStubOffset();
            break;
        }
    }
}

void TZADirManager::ReadEntries(int64_t Count)
{
    TStream& s = *FCompressedStream;
    const int first = CDir.Count();
    CDir.SetCount(static_cast<int>(first + Count));
    for (int i = first; i < first + Count; ++i) {
        TDirItem* item = CDir.GetItemPtr(i);
        s.ReadBuffer(&item->CentralDir, 46);
        const TZAZipCentralDir& cd = item->CentralDir;
        if ((cd.genPurposeFlag & kFlagEncrypted) && cd.extractVersion < kVersionLegacy)
            item->ZAEncryptionAlgorithm = caPkzipClassic;
        item->CompressionMethod = cd.compMethod;
        const std::string nameBytes = ReadBytes(cd.nameLength);
        const bool oem = ConvertsOemNames(CentralDirEnd.signature, cd.genPurposeFlag, cd.versionMadeBy, nameBytes);
        CDir.SetItemName(i, DecodeStoredName(nameBytes, oem));
        item->bHugeFile = false;
        std::string unicodeName;
        if (InterpretExtraField(ReadBytes(cd.extraLength), *item, unicodeName))
            CDir.SetItemName(i, unicodeName);
        item->Comment = ReadBytes(cd.commentLength);
        KeepNameBytes(*item, nameBytes);
    }
}

void TZADirManager::ForgetScans()
{
    m_LocalScan = {};
    m_DescriptorScan = {};
    m_DescriptorFrom = m_DescriptorAt = m_NoDescriptorFrom = -1;
}

int64_t TZADirManager::SearchForward(int64_t From, uint32_t Signature, int64_t Window, TScanCache& Cache)
{
    TStream& s = *FCompressedStream;
    const int64_t size = s.Size();
    uint8_t sig[4];
    std::memcpy(sig, &Signature, 4);
    int64_t p = std::max<int64_t>(From, 0);
    while (size - p >= 4) {
        const int64_t cacheEnd = Cache.Start + int64_t(Cache.Bytes.size());
        if (Cache.Start < 0 || p < Cache.Start || cacheEnd - p < 4) {
            const int64_t n = std::min(Window, size - p);
            Cache.Bytes.resize(static_cast<size_t>(n));
            s.SetPosition(p);
            s.ReadBuffer(Cache.Bytes.data(), n);
            Cache.Start = p;
        }
        const uint8_t* base = Cache.Bytes.data();
        const int64_t end = Cache.Start + int64_t(Cache.Bytes.size());
        for (int64_t q = p; q + 4 <= end; ++q) {
            const uint8_t* b = base + (q - Cache.Start);
            if (b[0] == sig[0] && b[1] == sig[1] && b[2] == sig[2] && b[3] == sig[3])
                return q;
        }
        if (end >= size)
            break;
        p = end - 3;  // the next window overlaps the last three bytes
    }
    return -1;
}

int64_t TZADirManager::FindLocalHeader(int64_t From)
{
    const int64_t keep = FCompressedStream->Position();
    const int64_t hit = SearchForward(From, Sigs().Local, kLocalSearchWindow, m_LocalScan);
    FCompressedStream->SetPosition(keep);
    if (hit < 0 || FCompressedStream->Size() - hit < 30)
        return -1;
    return hit;
}

bool TZADirManager::FindDataDescriptor(int64_t From, TZAZipDataDescriptor& Descriptor)
{
    TStream& s = *FCompressedStream;
    const int64_t keep = s.Position();
    // Entries flagged for a descriptor search ahead from their own headers: what one
    // search learned answers the next, so many flagged entries cost one pass.
    int64_t hit;
    if (m_NoDescriptorFrom >= 0 && From >= m_NoDescriptorFrom)
        hit = -1;
    else if (m_DescriptorAt >= From && m_DescriptorFrom <= From)
        hit = m_DescriptorAt;
    else
        hit = SearchForward(From, kDataDescriptorSig, kLocalSearchWindow, m_DescriptorScan);
    if (hit < 0) {
        m_NoDescriptorFrom = m_NoDescriptorFrom < 0 ? From : std::min(m_NoDescriptorFrom, From);
    } else {
        m_DescriptorFrom = From;
        m_DescriptorAt = hit;
    }
    bool found = false;
    if (hit >= 0 && s.Size() - hit >= 16) {
        s.SetPosition(hit);
        s.ReadBuffer(&Descriptor, 16);
        found = true;
    }
    s.SetPosition(keep);
    return found;
}

bool TZADirManager::RecordsOverlap() const
{
    struct TSpan {
        uint32_t Disk;
        int64_t At, Length;
    };
    std::vector<TSpan> spans;
    spans.reserve(size_t(CDir.Count()));
    for (int i = 0; i < CDir.Count(); ++i) {
        const TDirItem& it = *CDir.GetItemPtr(i);
        const uint32_t disk = it.CentralDir.diskNumberStart == kAllOnes16 ? it.Zip64ExtInfo.diskNumberStart
                                                                          : it.CentralDir.diskNumberStart;
        // An entry without stored bytes makes nothing, wherever it points.
        if (it.CompressedSize() != 0)
            spans.push_back({disk, it.LocalHeaderOffset(), it.CompressedSize()});
    }
    std::sort(spans.begin(), spans.end(),
              [](const TSpan& a, const TSpan& b) { return a.Disk != b.Disk ? a.Disk < b.Disk : a.At < b.At; });
    for (size_t k = 1; k < spans.size(); ++k) {
        const TSpan& a = spans[k - 1];
        const TSpan& b = spans[k];
        // Values from the archive: the gap taken without a difference that could overflow.
        const uint64_t gap = uint64_t(b.At) - uint64_t(a.At);
        if (a.Disk == b.Disk && (gap < 30 || a.Length < 0 || gap - 30 < uint64_t(a.Length)))
            return true;
    }
    return false;
}

bool TZADirManager::RecordMayEndAt(int64_t Offset)
{
    TStream& s = *FCompressedStream;
    const int64_t size = s.Size();
    if (Offset == size)
        return true;
    if (Offset < 0 || size - Offset < 4)
        return false;
    uint32_t sig = 0;
    s.SetPosition(Offset);
    s.ReadBuffer(&sig, 4);
    return IsLocalSignature(sig) || sig == kZipCentralSig || sig == kLegacyCentralSig || sig == kZipEndSig ||
           sig == kOrvaneEndSig || sig == kLegacyEndSig || sig == kZip64EndSig;
}

bool TZADirManager::FindOwnDescriptor(int64_t DataStart, TDirItem& Item, int64_t& Length, int64_t& Budget)
{
    TStream& s = *FCompressedStream;
    const int64_t size = s.Size();
    // A record with a Zip64 block has 64-bit sizes in its descriptor. Small ones read as
    // 32-bit sizes match as well (the uncompressed size then reads as 0): of two forms
    // that match, the one behind which the next record starts wins.
    const bool zip64First = Item.bHugeFile;
    int64_t from = DataStart;
    while (Budget > 0) {
        const int64_t hit = SearchForward(from, kDataDescriptorSig, kLocalSearchWindow, m_DescriptorScan);
        Budget -= (hit < 0 ? size : hit + 4) - from;
        if (hit < 0)
            return false;
        uint8_t d[24] = {};
        const int64_t have = std::min<int64_t>(24, size - hit);
        s.SetPosition(hit);
        s.ReadBuffer(d, have);
        const uint64_t distance = uint64_t(hit - DataStart);
        const bool short32 = have >= 16 && Load<uint32_t>(d + 8) == distance;
        const bool long64 = have >= 24 && Load<uint64_t>(d + 8) == distance;
        bool use64 = long64 && (zip64First || !short32);
        if (short32 && long64 && !RecordMayEndAt(hit + (use64 ? 24 : 16)) && RecordMayEndAt(hit + (use64 ? 16 : 24)))
            use64 = !use64;
        TZAZipCentralDir& cd = Item.CentralDir;
        if (use64) {
            // Zip64 sizes: what fits a 32-bit field stays there.
            const uint64_t comp = Load<uint64_t>(d + 8), uncomp = Load<uint64_t>(d + 16);
            cd.crc32 = Load<uint32_t>(d + 4);
            cd.compSize = comp < kAllOnes32 ? uint32_t(comp) : kAllOnes32;
            cd.unCompSize = uncomp < kAllOnes32 ? uint32_t(uncomp) : kAllOnes32;
            Item.Zip64ExtInfo.compSize = int64_t(comp);
            Item.Zip64ExtInfo.uncompSize = int64_t(std::min<uint64_t>(uncomp, INT64_MAX));
            if (cd.compSize == kAllOnes32 || cd.unCompSize == kAllOnes32)
                Item.bHugeFile = true;
            Length = 24;
            return true;
        }
        if (short32) {
            cd.crc32 = Load<uint32_t>(d + 4);
            cd.compSize = Load<uint32_t>(d + 8);
            cd.unCompSize = Load<uint32_t>(d + 12);
            Length = 16;
            return true;
        }
        from = hit + 4;
    }
    return false;
}

void TZADirManager::RebuildFromLocalHeaders()
{
    TStream& s = *FCompressedStream;
    const int64_t size = s.Size();
    const TZASignatureSet sigs = Sigs();
    int64_t pos = FindLocalHeader(0);
    if (pos < 0)
        throw EZAException(35);
    // What the searches for data descriptors may read in all: a hostile file of many
    // flagged headers without descriptors must not be read once per header.
    int64_t descriptorBudget = 4 * size + (int64_t(64) << 20);
    while (pos >= 0) {
        // The records are walked by their sizes: headers inside an entry's data (a stored
        // archive) are that entry's bytes, not entries of this archive. A record whose end
        // is not where another one (or the directory, or the end) starts has sizes that
        // cannot be trusted, and the search goes on just behind its signature.
        int64_t next = pos + 4;
        TZAZipLocalHeader lh;
        s.SetPosition(pos);
        s.ReadBuffer(&lh, 30);
        if (lh.extraLength <= 260) {
            // A fresh record: nothing of an earlier, failed load may leak into the entry.
            TDirItem item;
            TZAZipCentralDir& cd = item.CentralDir;
            cd.signature = sigs.Central;
            cd.versionMadeBy = cd.extractVersion = lh.extractVersion;
            cd.genPurposeFlag = lh.genPurposeFlag;
            cd.compMethod = lh.compMethod;
            cd.lastModTime = lh.lastModTime;
            cd.lastModDate = lh.lastModDate;
            cd.crc32 = lh.crc32;
            cd.compSize = lh.compSize;
            cd.unCompSize = lh.unCompSize;
            cd.nameLength = lh.nameLength;
            cd.extraLength = lh.extraLength;
            cd.externalAttr = (lh.unCompSize != 0 || (lh.genPurposeFlag & kFlagDataDescriptor)) ? kAttrArchive : kAttrFolder;
            cd.relOffsetLH = static_cast<uint32_t>(pos);
            item.CompressionMethod = lh.compMethod;
            if ((lh.genPurposeFlag & kFlagEncrypted) && lh.extractVersion < kVersionLegacy)
                item.ZAEncryptionAlgorithm = caPkzipClassic;

            int64_t at = pos + 30;
            std::string nameBytes;
            if (lh.nameLength != 0 && size - at >= lh.nameLength) {
                nameBytes = ReadBytes(lh.nameLength);
                const bool oem = ConvertsOemNames(m_SeenEndSignature, lh.genPurposeFlag, lh.extractVersion, nameBytes);
                item.Name = DecodeStoredName(nameBytes, oem);
            }
            at += lh.nameLength;
            // An extra field running past the stream is cut to what is there.
            const int64_t extraLen = std::clamp<int64_t>(size - at, 0, lh.extraLength);
            std::string extra;
            if (extraLen > 0) {
                s.SetPosition(at);
                extra = ReadBytes(extraLen);
            }
            std::string unicodeName;
            // The local Zip64 block gives the sizes whose fields are all ones.
            if (InterpretExtraField(extra, item, unicodeName))
                item.Name = unicodeName;
            const int64_t dataStart = at + lh.extraLength;
            if (item.CompressedSize() >= 0 && item.CompressedSize() < size) {
                if (pos > int64_t(0xFFFFFFFE)) {
                    // The 32-bit field cannot carry the offset: the entry goes Zip64.
                    cd.relOffsetLH = kAllOnes32;
                    item.Zip64ExtInfo.relOffsetLH = pos;
                    item.bHugeFile = true;
                }
                if (!nameBytes.empty())
                    KeepNameBytes(item, nameBytes);
                int64_t descriptor = 0;  // bytes of the record's data descriptor; -1: not known
                if (lh.genPurposeFlag & kFlagDataDescriptor) {
                    if (!FindOwnDescriptor(dataStart, item, descriptor, descriptorBudget)) {
                        descriptor = -1;
                        TZAZipDataDescriptor dd;
                        if (FindDataDescriptor(pos, dd)) {
                            cd.crc32 = dd.crc32;
                            cd.compSize = dd.compSize;
                            cd.unCompSize = dd.unCompSize;
                        }
                    }
                }
                const int64_t stored = item.CompressedSize();
                if (descriptor >= 0 && stored >= 0 && stored <= size - dataStart - descriptor &&
                    RecordMayEndAt(dataStart + stored + descriptor))
                    next = std::max(next, dataStart + stored + descriptor);
                const int n = CDir.Count();
                CDir.SetCount(n + 1);
                CDir.SetItem(n, item);
            }
        }
        pos = FindLocalHeader(next);
    }
}

void TZADirManager::FindStubSize(int64_t EndPos)
{
    TStream& s = *FCompressedStream;
    if (CentralDirEnd.entriesCentralDir == 0) {
        StubSize = EndPos;
        return;
    }
    if (CDir.Count() == 0)
        return;
    const TDirItem& first = *CDir.GetItemPtr(0);
    const int64_t size = s.Size();
    const int64_t keep = s.Position();
    int64_t from = first.LocalHeaderOffset();
    while (from >= 0) {
        const int64_t hit = SearchForward(from, Sigs().Local, kStubSearchWindow, m_LocalScan);
        if (hit < 0 || size - hit < 30)
            break;
        TZAZipLocalHeader lh;
        s.SetPosition(hit);
        s.ReadBuffer(&lh, 30);
        const TZAZipCentralDir& cd = first.CentralDir;
        const bool readable = size - hit - 30 >= lh.nameLength;
        const bool passes =
            readable && IsLocalSignature(lh.signature) &&
            (hit == 0 || (lh.extractVersion == cd.extractVersion && lh.compMethod == cd.compMethod &&
                          lh.lastModTime == cd.lastModTime && lh.lastModDate == cd.lastModDate &&
                          lh.crc32 == cd.crc32 && lh.compSize == cd.compSize && lh.unCompSize == cd.unCompSize));
        if (passes) {
            StubSize = hit;
            break;
        }
        from = hit + 1;
    }
    s.SetPosition(keep);
}

void TZADirManager::ApplyStubOffset()
{
    // Folder entries have local headers too and move with everything else: left behind,
    // their offsets would point into the stub.
    for (int i = 0; i < CDir.Count(); ++i) {
        TDirItem& item = *CDir.GetItemPtr(i);
        if (item.CentralDir.relOffsetLH == kAllOnes32) {
            // The 64-bit value comes from the archive: a hostile one wraps instead of overflowing.
            item.Zip64ExtInfo.relOffsetLH = int64_t(uint64_t(item.Zip64ExtInfo.relOffsetLH) + uint64_t(StubSize));
            continue;
        }
        const int64_t sum = int64_t(item.CentralDir.relOffsetLH) + StubSize;
        if (sum > int64_t(0xFFFFFFFE)) {
            item.bHugeFile = true;
            item.CentralDir.relOffsetLH = kAllOnes32;
            item.Zip64ExtInfo.relOffsetLH = sum;
        } else {
            item.CentralDir.relOffsetLH = static_cast<uint32_t>(sum);
        }
    }
}

bool TZADirManager::IsSFXArchive() const
{
    return CDir.Count() > 0 && CDir.GetItemPtr(0)->CentralDir.relOffsetLH != 0;
}

bool TZADirManager::IsEncrypted() const
{
    return CDir.Count() > 0 && (CDir.GetItemPtr(0)->CentralDir.genPurposeFlag & kFlagEncrypted) != 0;
}

}  // namespace orvane

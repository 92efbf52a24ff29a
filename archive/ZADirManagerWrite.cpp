// Writing side of the directory manager: the directory and end records, the
// self-extractor stub of a new archive, merging another directory.
#include "ZADirManager.h"

#include "ZAExcept.h"

#include <algorithm>
#include <memory>

namespace orvane {

// The directory, the end records and the stub all go out through here. A short write becomes error
// 46 carrying the stream's own failure text, so callers have no result to check.
void TZADirManager::WritePiece(const void* Data, int64_t Size)
{
    // Empty names, extra fields and comments are passed in as they are; a size of zero must not
    // count as a failed write.
    if (Size <= 0)
        return;
    if (FCompressedStream->Write(Data, Size) != Size)
        throw EZAException(46).Because(FCompressedStream->WriteFailure());
}

// An all-ones field in the central record means that its real value is in Zip64ExtInfo. The values
// that follow must keep the order of the zip format: uncompressed size, compressed size, offset,
// disk. An entry with just its offset marked gets 8 bytes of values, 12 with the block header.
std::string TZADirManager::CentralExtraField(const TDirItem& Item) const
{
    const TZAZipCentralDir& cd = Item.CentralDir;
    std::string z64;
    auto put = [&](const void* p, size_t n) { z64.append(static_cast<const char*>(p), n); };
    if (cd.unCompSize == kAllOnes32)
        put(&Item.Zip64ExtInfo.uncompSize, 8);
    if (cd.compSize == kAllOnes32)
        put(&Item.Zip64ExtInfo.compSize, 8);
    if (cd.relOffsetLH == kAllOnes32)
        put(&Item.Zip64ExtInfo.relOffsetLH, 8);
    if (cd.diskNumberStart == kAllOnes16)
        put(&Item.Zip64ExtInfo.diskNumberStart, 4);
    std::string out;
    if (!z64.empty()) {
        const uint16_t hdr[2] = {kExtraZip64, static_cast<uint16_t>(z64.size())};
        out.append(reinterpret_cast<const char*>(hdr), 4);
        out += z64;
    }
    for (const TZAExtraFieldDataBlock& b : Item.ExtraFields) {
        // The smaller of the declared size and the bytes held goes into both the header and the
        // data, so a block cannot announce more than follows it.
        const uint16_t size = static_cast<uint16_t>(std::min<size_t>(b.dataSize, b.pData.size()));
        const uint16_t hdr[2] = {b.headerID, size};
        out.append(reinterpret_cast<const char*>(hdr), 4);
        out.append(reinterpret_cast<const char*>(b.pData.data()), size);
    }
    return out;
}

std::string TZADirManager::EntryNameBytes(const TDirItem& Item, bool& Utf8) const
{
    // The raw bytes are reused only while the name still equals the one they belong to; after a
    // rename the comparison fails and the name is encoded anew.
    if (Item.HasNameBytes && Item.Name == Item.NameBytesOf) {
        Utf8 = Item.NameBytesUtf8;
        return Item.NameBytes;
    }
    const TZANameCodec& codec = m_Settings.Codec;
    std::string bytes;
    // A name already stored as UTF-8 stays so: ANSI bytes under the UTF-8 flag would be a
    // different name to every reader.
    Utf8 = (Item.CentralDir.genPurposeFlag & kFlagUtf8) != 0 || codec.EncodeEntryName(Item.Name, bytes);
    if (Utf8)
        return Item.Name;
    if (m_Settings.OEMFileNames) {
        // A name the OEM code page cannot hold goes as UTF-8 rather than with "?" in it.
        const std::string oem = codec.AnsiToOem(bytes);
        // Converting back shows whether the OEM code page kept each character; any difference
        // means the name goes out as UTF-8.
        if (codec.OemToAnsi(oem) != bytes) {
            Utf8 = true;
            return Item.Name;
        }
        return oem;
    }
    return bytes;
}

// Writes the whole directory at one position: where the old one began, or at the end of the stream
// when RecreateCDirEnd is true. A given Stream replaces FCompressedStream and stays in place after
// the call.
void TZADirManager::SaveDir(bool RecreateCDirEnd, TStream* Stream)
{
    if (Stream)
        FCompressedStream = Stream;
    TStream& s = *FCompressedStream;
    ForgetScans();

    int64_t start = s.Size();
    if (!RecreateCDirEnd) {
        // Both fields are put back after the search, so the comment written below is the one set
        // by the caller, whatever the search leaves in them.
        const std::string comment = ArchiveComment;
        const uint32_t seen = m_SeenEndSignature;
        std::vector<uint32_t> sigs;
        if (m_Settings.isZIPFormat)
            sigs = {kZipEndSig};
        else if (m_Settings.ORVANEFormat)
            sigs = {kOrvaneEndSig};
        else
            sigs = {kZipEndSig, kLegacyEndSig};
        TZAZipCentralDirEnd rec;
        int64_t endPos;
        if (SearchEnd(sigs, rec, endPos)) {
            // The old directory starts its directory size in front of the end records; with
            // Zip64 records in between, in front of those, by the Zip64 record's size.
            int64_t dirStart = endPos - int64_t(CentralDirEnd.centralDirSize);
            TZAZip64CentralDirEndLocator loc{};
            TZAZip64CentralDirEnd z64{};
            // The 56-byte Zip64 record and its 20-byte locator stand directly before the end
            // record. With endPos 1076 the locator is at 1056 and the record at 1000; a directory
            // size of 200 then puts the start at 800.
            if (endPos >= 76) {
                s.SetPosition(endPos - 20);
                s.ReadBuffer(&loc, 20);
                s.SetPosition(endPos - 76);
                s.ReadBuffer(&z64, 56);
                if (loc.signature == kZip64LocatorSig && z64.signature == kZip64EndSig)
                    dirStart = z64.centralDirSize <= uint64_t(endPos - 76) ? endPos - 76 - int64_t(z64.centralDirSize) : -1;
            }
            // A size that does not lead into the stream cuts nothing but the end records.
            start = (dirStart >= 0 && dirStart <= endPos) ? dirStart : endPos;
        }
        ArchiveComment = comment;
        m_SeenEndSignature = seen;
    }
    // Cutting first matters when the new directory is shorter than the old one: leftover bytes
    // would otherwise stand behind the new end record.
    s.SetSize(start);
    s.SetPosition(start);
    // MergeWith later adds this value to the offsets of the entries it takes over.
    CentralDirOffset = start;

    const int64_t volume = m_Settings.VolumeNumber < 0 ? 0 : m_Settings.VolumeNumber;
    CentralDirEnd.startDiskNumber = volume > 0xFFFE ? kAllOnes16 : static_cast<uint16_t>(volume);

    try {
        for (int i = 0; i < CDir.Count(); ++i) {
            TDirItem& item = *CDir.GetItemPtr(i);
            TZAZipCentralDir& cd = item.CentralDir;
            // Extra field and name are built before the record is written, because the record goes
            // first and carries their lengths and the UTF-8 flag.
            const std::string extra = CentralExtraField(item);
            bool utf8 = false;
            const std::string name = EntryNameBytes(item, utf8);
            cd.genPurposeFlag = uint16_t(utf8 ? cd.genPurposeFlag | kFlagUtf8 : cd.genPurposeFlag & ~kFlagUtf8);
            if (name.size() > 0xFFFF)
                throw EZAException(61, {item.Name});
            if (extra.size() > 0xFFFF)
                throw EZAException(46);
            cd.nameLength = static_cast<uint16_t>(name.size());
            cd.extraLength = static_cast<uint16_t>(extra.size());
            // A comment is cut to 65535 bytes, the most its 16-bit length can express, whereas an
            // overlong name or extra field has already failed above.
            const std::string comment = item.Comment.substr(0, 0xFFFF);
            cd.commentLength = static_cast<uint16_t>(comment.size());
            WritePiece(&cd, 46);
            WritePiece(name.data(), int64_t(name.size()));
            WritePiece(extra.data(), int64_t(extra.size()));
            WritePiece(comment.data(), int64_t(comment.size()));
        }

        const int64_t end = s.Position();
        const int64_t size = end - start;
        const int64_t count = CDir.Count();
        // 65535 is itself the mark for "see Zip64", so 65534 is the highest count stored directly.
        CentralDirEnd.entriesOnDisk = CentralDirEnd.entriesCentralDir =
            count > 0xFFFE ? kAllOnes16 : static_cast<uint16_t>(count);
        CentralDirEnd.centralDirSize = size > int64_t(0xFFFFFFFE) ? kAllOnes32 : static_cast<uint32_t>(size);
        CentralDirEnd.offsetStartDir = start > int64_t(0xFFFFFFFE) ? kAllOnes32 : static_cast<uint32_t>(start);
        if (ArchiveComment.size() > 0xFFFF)
            ArchiveComment.resize(0xFFFF);
        CentralDirEnd.commentLength = static_cast<uint16_t>(ArchiveComment.size());
        CentralDirEnd.diskNumber = volume > 0xFFFE ? kAllOnes16 : static_cast<uint16_t>(volume);

        // Neither the start nor the size can exceed the end position, so testing that covers both.
        // The count needs its own test, as 65535 tiny entries fit into a few megabytes.
        if (end > int64_t(0xFFFFFFFE) || count > 0xFFFE) {
            const uint32_t disk = m_Settings.VolumeNumber < 1 ? 0 : uint32_t(m_Settings.VolumeNumber);
            Zip64CentralDirEnd = {};
            Zip64CentralDirEnd.signature = kZip64EndSig;
            // The size leaves out the signature and this field itself: 56 - 4 - 8 = 44.
            Zip64CentralDirEnd.centralDirEndSize = 44;
            Zip64CentralDirEnd.versionMadeBy = kVersionZip64;
            Zip64CentralDirEnd.versionNeededToExtract = kVersionZip64;
            Zip64CentralDirEnd.diskNumber = disk;
            Zip64CentralDirEnd.startDiskNumber = disk;
            Zip64CentralDirEnd.entriesOnDisk = uint64_t(count);
            Zip64CentralDirEnd.entriesCentralDir = uint64_t(count);
            Zip64CentralDirEnd.centralDirSize = uint64_t(size);
            Zip64CentralDirEnd.offsetStartDir = uint64_t(start);
            Zip64CentralDirEndLocator = {};
            Zip64CentralDirEndLocator.signature = kZip64LocatorSig;
            Zip64CentralDirEndLocator.startDiskNumber = disk;
            // The Zip64 record follows the directory without a gap, so the directory's end is the
            // record's offset.
            Zip64CentralDirEndLocator.offsetStartDirEnd = uint64_t(end);
            Zip64CentralDirEndLocator.totalNumberOfDisks = disk + 1;
            WritePiece(&Zip64CentralDirEnd, 56);
            WritePiece(&Zip64CentralDirEndLocator, 20);
        }
        WritePiece(&CentralDirEnd, 22);
        WritePiece(ArchiveComment.data(), int64_t(ArchiveComment.size()));
    } catch (const EStreamError& e) {
        throw EZAException(46).Because(e.what());
    }
}

// Empties the output before copying, so it has to run before any entry is written.
void TZADirManager::WriteSFXStub()
{
    std::unique_ptr<TFileStream> stub;
    try {
        stub = std::make_unique<TFileStream>(m_Settings.SFXStub, TFileStream::fmOpenRead);
    } catch (const EStreamError&) {
        throw EZAException(33, {m_Settings.SFXStub});
    }
    TStream& s = *FCompressedStream;
    s.SetSize(0);
    s.SetPosition(0);
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    for (;;) {
        const int64_t n = stub->Read(buf.data(), int64_t(buf.size()));
        if (n <= 0)
            break;
        WritePiece(buf.data(), n);
        total += n;
    }
    // Counts the bytes copied, which is also where the output now ends.
    StubSize = total;
}

// Entries behind the old count that carry the tag get their offsets moved by CentralDirOffset. The
// tag comes off at once, so a later merge does not move them again on its account.
void TZADirManager::MergeWith(TZADirManager& DMHandleToAdd)
{
    CDir.ClearTags();
    const int first = CDir.Count();
    CDir.Append(DMHandleToAdd.CDir);
    for (int i = first; i < CDir.Count(); ++i) {
        TDirItem& item = *CDir.GetItemPtr(i);
        if (!item.Tagged)
            continue;
        item.Tagged = false;
        if (item.CentralDir.relOffsetLH == kAllOnes32) {
            // The addition is unsigned, so a damaged, huge offset wraps round instead of being a
            // signed overflow.
            item.Zip64ExtInfo.relOffsetLH = int64_t(uint64_t(item.Zip64ExtInfo.relOffsetLH) + uint64_t(CentralDirOffset));
            continue;
        }
        const int64_t sum = CentralDirOffset + int64_t(item.CentralDir.relOffsetLH);
        // An offset can outgrow 32 bits by the move: 4,294,000,000 + 1,000,000 = 4,295,000,000 is
        // above 4,294,967,294 and goes to the Zip64 field.
        if (sum > int64_t(0xFFFFFFFE)) {
            item.bHugeFile = true;
            item.CentralDir.relOffsetLH = kAllOnes32;
            item.Zip64ExtInfo.relOffsetLH = sum;
        } else {
            item.CentralDir.relOffsetLH = static_cast<uint32_t>(sum);
        }
    }
}

}  // namespace orvane

#pragma once
// The in-memory directory of one open archive: finds the end record (with the Zip64
// records), reads the central directory, rebuilds it from the local headers when it is
// missing or unreadable, works out a self-extractor stub in front of the archive, writes
// the directory back and keeps the rollback copy for update transactions.

#include "Stream.h"
#include "ZADirArray.h"
#include "ZAFormat.h"
#include "ZANameCodec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// What the owning archiver decides for its directory.
struct TZADirSettings {
    bool isZIPFormat = true;    // exactly one of the two is set by the archiver;
    bool ORVANEFormat = false;  // both clear selects the legacy signature set
    bool OpenCorruptedArchives = true;
    bool OEMFileNames = true;
    std::string SFXStub;      // file copied in front of a new archive
    int32_t VolumeNumber = 0;  // current volume written into the end records
    // Where each volume of a split set starts when the set is read as one stream (empty for
    // a single-file archive): the Zip64 end record is found through it, and a set is never
    // rebuilt from local headers.
    std::vector<int64_t> VolumeStarts;
    TZANameCodec Codec;

    // Sets the product variant on or off, the ZIP variant the other way.
    void SetORVANEFormat(bool Value)
    {
        ORVANEFormat = Value;
        isZIPFormat = !Value;
    }
};

class TZADirManager {
public:
    // Stream is borrowed; bCreate makes a new archive (a set SFXStub is copied in at once).
    TZADirManager(TStream& Stream, bool bCreate, const TZADirSettings& Settings, bool IsCustomStream = true);

    // Reads the directory; without an end record it is rebuilt from the local headers.
    void LoadDir();
    // Writes the directory; a given Stream replaces the archive stream first.
    void SaveDir(bool RecreateCDirEnd, TStream* Stream = nullptr);
    // The end record is there (always True with OpenCorruptedArchives).
    bool HasCentralDirEnd();
    // The directory step of opening an existing archive: native 48 when there is no end
    // record and corrupted archives are not opened, else LoadDir.
    void OpenDir();
    void ApplyStubOffset();
    bool IsSFXArchive() const;
    bool IsEncrypted() const;
    void MergeWith(TZADirManager& DMHandleToAdd);

    // Rollback copy for an update transaction.
    void SaveRollbackCopy() { RBCDir.Assign(CDir); }
    void RestoreRollbackCopy() { CDir.Assign(RBCDir); }

    TStream& CompressedStream() { return *FCompressedStream; }
    // The archiver replaced the archive stream (a commit renamed a new file into place).
    void SetCompressedStream(TStream& Stream) { FCompressedStream = &Stream; ForgetScans(); }
    // The bytes an entry's name is stored as and whether they are UTF-8 (flag bit 11): the
    // bytes it was read with while it keeps that name; else UTF-8 once flagged, else ANSI
    // (OEM with the option) when the code page holds every character, else UTF-8.
    std::string EntryNameBytes(const TDirItem& Item, bool& Utf8) const;
    TZADirSettings& Settings() { return m_Settings; }
    const TZADirSettings& Settings() const { return m_Settings; }
    bool IsCustomStream() const { return FIsCustomStream; }
    bool Zip64() const { return FZip64; }
    // Directory records the last load read beyond the end record's entry count (a count
    // that wrapped at 65536).
    int64_t UncountedRecords() const { return m_UncountedRecords; }
    // The last load could not read the directory whole and rebuilt it from the local
    // records: entries may be missing, so the archive is for reading (and repair) only.
    bool Rebuilt() const { return m_Rebuilt; }

    TZADirArray RBCDir;
    TZADirArray CDir;
    std::string ArchiveComment;  // stored bytes
    TZAZip64CentralDirEndLocator Zip64CentralDirEndLocator{};
    TZAZip64CentralDirEnd Zip64CentralDirEnd{};
    TZAZipCentralDirEnd CentralDirEnd{};
    int64_t StubSize = 0;
    int64_t CentralDirOffset = 0;

private:
    TZASignatureSet Sigs() const { return SignatureSetOf(m_Settings.isZIPFormat, m_Settings.ORVANEFormat); }
    void ResetDirectory();
    bool FindCentralDirEnd(uint32_t Signature, TZAZipCentralDirEnd& Rec, int64_t& Position);
    bool IsValidCentralDirEnd(int64_t Offset, TZAZipCentralDirEnd& Rec);
    bool SearchEnd(const std::vector<uint32_t>& Signatures, TZAZipCentralDirEnd& Rec, int64_t& Position);
    void ReadEntries(int64_t Count);
    void Rebuild();
    void RebuildFromLocalHeaders();
    void WriteSFXStub();
    void FindStubSize(int64_t EndPos);
    int64_t FindLocalHeader(int64_t From);
    bool FindDataDescriptor(int64_t From, TZAZipDataDescriptor& Descriptor);
    // The data descriptor that closes the data starting at DataStart: the first one whose
    // compressed size is its own distance from DataStart (32- or 64-bit sizes). Its length
    // in Length; False when none is found within Budget bytes of searching (spent here).
    bool FindOwnDescriptor(int64_t DataStart, TDirItem& Item, int64_t& Length, int64_t& Budget);
    // Whether a record may end at Offset: the end of the stream, or another record of the
    // archive (a local or central header, an end record) starts there.
    bool RecordMayEndAt(int64_t Offset);
    // Two entries' stored records share bytes (each record counted as its 30-byte header
    // and its data; entries without stored bytes are left out).
    bool RecordsOverlap() const;
    struct TScanCache {
        int64_t Start = -1;
        std::vector<uint8_t> Bytes;
    };
    int64_t SearchForward(int64_t From, uint32_t Signature, int64_t Window, TScanCache& Cache);
    void ForgetScans();
    // Interprets an extra field into Item (Zip64 values, Unicode name, AES block) and keeps
    // every block but the Zip64 one; returns the Unicode name when a block carries one.
    bool InterpretExtraField(const std::string& Bytes, TDirItem& Item, std::string& UnicodeName) const;
    bool ConvertsOemNames(uint32_t EndSignature, uint16_t Flags, uint16_t Version, const std::string& NameBytes) const;
    // The name stored as Bytes, read as the load and the rebuild read it.
    std::string DecodeStoredName(const std::string& Bytes, bool OemNames) const;
    std::string CentralExtraField(const TDirItem& Item) const;
    void WritePiece(const void* Data, int64_t Size);
    std::string ReadBytes(int64_t Count);

    TStream* FCompressedStream;
    bool FCreate;
    bool FIsCustomStream;
    TZADirSettings m_Settings;
    bool FZip64 = false;
    bool Aborted = false;
    int64_t m_UncountedRecords = 0;
    bool m_Rebuilt = false;
    uint32_t m_SeenEndSignature = 0;  // of the last end-record candidate the load looked at

    // Windows of the stream kept between signature searches, one per kind of search, so
    // that a scan that resumes just behind its last hit does not read the same bytes again.
    TScanCache m_LocalScan;
    TScanCache m_DescriptorScan;
    // What the data-descriptor search last learned: the hit for searches from up to
    // m_DescriptorFrom, and that nothing lies at or behind m_NoDescriptorFrom.
    int64_t m_DescriptorFrom = -1;
    int64_t m_DescriptorAt = -1;
    int64_t m_NoDescriptorFrom = -1;
};

}  // namespace orvane

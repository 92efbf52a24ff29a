#pragma once
// The archiver component: one open archive (a file, a memory stream or a caller's
// stream), its directory, update transactions committed through the item writer, the
// single-entry operations, entry search, and the events with their default answers.
// Operations live in files by concern: ZAArchiver (options, open, update, close),
// ZACompress (item compressor and decompressor), ZACommit (the item writer),
// ZAEntryOps (single-entry add, extract, search) and ZAEvents (triggers).

#include "Stream.h"
#include "ZACrypto.h"
#include "ZADirManager.h"
#include "ZAExcept.h"
#include "ZAJournal.h"
#include "ZAPathHelpers.h"
#include "ZAWriterLock.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

enum TZACompressionLevel : uint8_t { clNone, clFastest, clNormal, clMax };
enum TZAFileShareMode : uint8_t { smShareCompat, smShareExclusive, smShareDenyWrite, smShareDenyRead, smShareDenyNone };
enum TZAOverwriteMode : uint8_t { omPrompt, omAlways, omNever, omIfNewer, omIfOlder };
enum TZASpanningMode : uint8_t { smNone, smSpanning, smSplitting };
enum TZAVolumeSize : uint8_t {
    vsAutoDetect, vsCustom, vs1_44MB, vs100MB, vs200MB, vs250MB, vs600MB, vs650MB, vs700MB, vs4700MB
};
enum TZip64Mode : uint8_t { zmDisabled, zmAuto, zmAlways };
enum TZACompressionAlgorithm : uint8_t { caZLIB, caBZIP, caPPM };
enum TZAProgressPhase : uint8_t { ppStart, ppProcess, ppEnd };
enum TZAAction : uint8_t { fxaRetry, fxaIgnore, fxaAbort };
enum TZAVolumeNumberKind : uint8_t { vnkFirst, vnkLast, vnkCustom, vnkUnknown };

constexpr uint16_t kFileModeCreate = 0xFF00;
constexpr uint16_t kFileModeReadWriteDenyWrite = 0x22;
constexpr uint16_t kFileModeReadOnlyShared = 0x40;
constexpr int32_t kDefaultSearchAttr = 10431;

// Level and mode maps of the compressor.
TZACompressionLevel LevelOfMode(int Mode);
int ModeOfLevel(TZACompressionLevel Level);
int BufferSizeOfMode(int Mode);
std::array<uint8_t, 2> ZlibHeaderOfMode(int Mode);

struct TZAOptions {
    bool Recurse = true;
    TZAStorePathMode StorePath = spRelativePath;
    TZAFileShareMode ShareMode = smShareDenyNone;
    TZAOverwriteMode OverwriteMode = omAlways;
    bool CreateDirs = true;
    bool ReplaceReadOnly = true;
    bool SetAttributes = true;
    int32_t SearchAttr = kDefaultSearchAttr;
    bool FlushBuffers = true;
    bool OEMFileNames = true;
    void Assign(const TZAOptions& Source) { *this = Source; }
};

class TZAVolumeNumberInfo {
public:
    void Init() { FVolumeKind = vnkUnknown, FVolumeNumber = -1, FLastVolumeNumber = -1; }
    bool FirstVolume() const { return FVolumeNumber == 0; }
    void SetFirstVolume(bool Value);
    bool LastVolume() const;
    void SetLastVolume(bool Value);
    int32_t VolumeNumber() const { return FVolumeNumber; }
    void SetVolumeNumber(int32_t Value) { FVolumeNumber = Value, FVolumeKind = vnkCustom; }
    bool IsEqualTo(const TZAVolumeNumberInfo& Other) const;

    TZAVolumeNumberKind FVolumeKind = vnkUnknown;
    int32_t FVolumeNumber = -1;
    int32_t FLastVolumeNumber = -1;
};

class TZASpanningOptions {
public:
    bool AdvancedNaming = false;
    int64_t FirstVolumeSize = 0;
    TZAVolumeSize VolumeSize = vsAutoDetect;
    int64_t CustomVolumeSize() const { return FCustomVolumeSize; }
    void SetCustomVolumeSize(int64_t Value) { FCustomVolumeSize = Value < 65536 ? 65536 : Value; }
    bool FSaveDirToFirstVolume = false;
    void Assign(const TZASpanningOptions& Source) { *this = Source; }
    int64_t GetVolumeSize(const TZAVolumeNumberInfo& Info) const;

private:
    int64_t FCustomVolumeSize = 0;
};

// A sink: reads and writes succeed without moving bytes.
class TNullStream : public TStream {
public:
    int64_t Read(void*, int64_t count) override { return count; }
    int64_t Write(const void*, int64_t count) override { return count; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    int64_t Size() override { return 0; }
    void SetSize(int64_t) override {}
};

struct TInternalSearchRec {
    int32_t ItemNo = 0;
    std::string CFindMask;
    bool FWildCards = false;
    int32_t FFindAttr = 0;
    std::string ExclusionMask;
    bool UseProperties = false;
};

struct TZAArchiveItem {
    std::string FileName;
    std::string StoredPath;
    int64_t CompressedSize = 0;
    int64_t UncompressedSize = 0;
    double CompressionRate = 0;
    bool Encrypted = false;
    uint16_t LastModFileDate = 0;
    uint16_t LastModFileTime = 0;
    int32_t CRC = 0;
    uint32_t ExternalFileAttributes = 0;
    std::string Comment;
    TInternalSearchRec Handle;
};

// Streams of one running commit.
struct TZACommitState {
    TStream* Old = nullptr;  // where stored records are read from
    int64_t OldBase = 0;     // offset in the archive of Old's first byte
    TStream* Out = nullptr;  // where the new archive is written
};

class TZABaseArchiver {
public:
    using TZAProgressEvent = std::function<void(TZABaseArchiver& Sender, double Progress, TZAProcessOperation Operation,
                                                TZAProgressPhase Phase, bool& Cancel)>;
    using TZAFileProgressEvent = std::function<void(TZABaseArchiver& Sender, const std::string& FileName, double Progress,
                                                    TZAProcessOperation Operation, TZAProgressPhase Phase, bool& Cancel)>;
    using TZACopyTempFileProgressEvent =
        std::function<void(TZABaseArchiver& Sender, double Progress, TZAProgressPhase Phase, bool& Cancel)>;
    using TZAConfirmOverwriteEvent = std::function<void(TZABaseArchiver& Sender, const std::string& SourceFileName,
                                                        std::string& DestFileName, bool& Confirm)>;
    using TZAConfirmProcessFileEvent = std::function<void(TZABaseArchiver& Sender, const std::string& FileName,
                                                          TZAProcessOperation Operation, bool& Confirm)>;
    using TZAOnPasswordEvent = std::function<void(TZABaseArchiver& Sender, const std::string& FileName,
                                                  std::string& NewPassword, bool& SkipFile)>;
    using TZAProcessFileFailureEvent =
        std::function<void(TZABaseArchiver& Sender, const std::string& FileName, TZAProcessOperation Operation,
                           int NativeError, int ErrorCode, const std::string& ErrorMessage, TZAAction& Action)>;
    using TZAOnRequestVolumeEvent =
        std::function<void(TZABaseArchiver& Sender, int VolumeNumber, std::string& VolumeFileName, bool& Cancel)>;
    using TZAOnDiskFullEvent =
        std::function<void(TZABaseArchiver& Sender, int VolumeNumber, const std::string& VolumeFileName, bool& Cancel)>;
    using TZAProcessVolumeFailureEvent = std::function<void(TZABaseArchiver& Sender, TZAProcessOperation Operation,
                                                            int VolumeNumber, const std::string& VolumeFileName, bool& Cancel)>;
    using TZAOnStoreFileEvent = std::function<void(TZABaseArchiver& Sender, std::string& FileName, int32_t& FileAttr,
                                                   std::string& Comment, const std::string& OriginalFileName)>;
    using TZAOnExtractFileEvent = std::function<void(TZABaseArchiver& Sender, std::string& FileName, uint32_t& FileAttr,
                                                     const std::string& Comment)>;
    using TNotifyEvent = std::function<void(TZABaseArchiver& Sender)>;

    TZABaseArchiver();
    virtual ~TZABaseArchiver();
    TZABaseArchiver(const TZABaseArchiver&) = delete;
    TZABaseArchiver& operator=(const TZABaseArchiver&) = delete;

    // --- properties ---
    bool ExtractCorruptedFiles() const { return FExtractCorruptedFiles; }
    void SetExtractCorruptedFiles(bool v) { FExtractCorruptedFiles = v; }
    TZACompressionLevel CompressionLevel() const { return FCompressionLevel; }
    void SetCompressionLevel(TZACompressionLevel Value);
    uint8_t CompressionMode() const { return FCompressionMode; }
    void SetCompressionMode(uint8_t Value);
    std::string CurrentVersion() const { return "6.93 "; }
    const std::string& Password() const { return FPassword; }
    virtual void SetPassword(const std::string& Value) { FPassword = Value; }
    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& v) { FFileName = v; }
    const std::string& BaseDir() const { return FBaseDir; }
    void SetBaseDir(const std::string& v) { FBaseDir = v; }
    const std::string& TempDir() const { return FTempDir; }
    void SetTempDir(const std::string& v) { FTempDir = v; }
    TZASpanningMode SpanningMode() const { return FSpanningMode; }
    void SetSpanningMode(TZASpanningMode Value);
    TZASpanningOptions& SpanningOptions() { return FSpanningOptions; }
    const std::string& SFXStub() const { return FSFXStub; }
    void SetSFXStub(const std::string& v) { FSFXStub = v; }
    TZAOptions& Options() { return FOptions; }
    std::vector<std::string>& FileMasks() { return FFileMasks; }
    std::vector<std::string>& ExclusionMasks() { return FExclusionMasks; }
    std::vector<std::string>& NoCompressionMasks() { return FNoCompressionMasks; }
    bool InMemory() const { return FInMemory; }
    void SetInMemory(bool Value);
    bool ORVANEFormat() const { return FORVANEFormat; }
    void SetORVANEFormat(bool Value) { FORVANEFormat = Value, isZIPFormat = !Value; }
    TZip64Mode Zip64Mode() const { return FZip64Mode; }
    void SetZip64Mode(TZip64Mode v) { FZip64Mode = v; }
    // Where the writer's 32-bit fields end: a new entry's size, stored size or offset of
    // this value or more is written as Zip64. The format's limit; lower only to try the
    // Zip64 records on small entries.
    int64_t Zip64Limit() const { return m_Zip64Limit; }
    void SetZip64Limit(int64_t v) { m_Zip64Limit = std::clamp<int64_t>(v, 1, int64_t(kAllOnes32)); }
    bool UnicodeFilenames() const { return FUnicodeFilenames; }
    void SetUnicodeFilenames(bool v) { FUnicodeFilenames = v; }
    TZACryptoAlgorithm EncryptionMethod() const { return FZACryptoAlgorithm; }
    void SetEncryptionMethod(TZACryptoAlgorithm v) { FZACryptoAlgorithm = v; }
    TZAVolumeNumberInfo& VolumeNumberInfo() { return FVolumeNumberInfo; }
    int64_t Size();
    int FileCount();
    bool Exists() const;
    // What the last open found of an interrupted update beside the archive (a journal
    // applied, kept or moved aside): one line for the user, empty when there was nothing.
    const std::string& JournalNote() const { return m_JournalNote; }
    // Removes the archive file when this archiver made it (the very file: device and
    // inode) and it is there under its name still; closes the archive first. For a caller
    // whose command failed: an archive that did not exist before it goes again, and never
    // one that another writer made in the meantime.
    void RemoveCreatedArchive();
    bool InUpdate() const { return FUpdateCount > 0; }
    bool Active() const { return FActive; }
    void SetActive(bool Value);
    std::string Comment() const;
    void SetComment(const std::string& Value);
    bool OpenCorruptedArchives() const { return FOpenCorruptedArchives; }
    void SetOpenCorruptedArchives(bool v) { FOpenCorruptedArchives = v; }
    bool SuppressPasswordEvent() const { return FSuppressPasswordEvent; }
    void SetSuppressPasswordEvent(bool v) { FSuppressPasswordEvent = v; }
    // The open archive's directory (nullptr when closed).
    TZADirManager* DirManager() { return DMHandle.get(); }

    // --- events ---
    TZAFileProgressEvent OnFileProgress;
    TZAProgressEvent OnOverallProgress;
    TZACopyTempFileProgressEvent OnCopyTempFileProgress;
    TZAConfirmOverwriteEvent OnConfirmOverwrite;
    TZAConfirmProcessFileEvent OnConfirmProcessFile;
    TNotifyEvent AfterOpen;
    TZAOnPasswordEvent OnPassword;
    TZAProcessFileFailureEvent OnProcessFileFailure;
    TZAOnRequestVolumeEvent OnRequestBlankVolume;
    TZAOnRequestVolumeEvent OnRequestFirstVolume;  // VolumeNumber unused
    TZAOnRequestVolumeEvent OnRequestLastVolume;   // VolumeNumber unused
    TZAOnRequestVolumeEvent OnRequestMiddleVolume;
    TZAOnDiskFullEvent OnDiskFull;
    TZAProcessVolumeFailureEvent OnProcessVolumeFailure;
    TZAOnStoreFileEvent OnStoreFile;
    TZAOnExtractFileEvent OnExtractFile;

    // --- open, update, close ---
    void OpenArchive();
    void OpenArchive(uint16_t Mode);
    void OpenArchive(TStream& Stream, bool Create);
    void CloseArchive();
    void BeginUpdate();
    void EndUpdate();
    void CancelUpdate();
    void CommitChanges();

    // --- single entries ---
    void AddFromStream(const std::string& FileName, TStream& Stream, bool CopyToBuffer = true, int64_t Position = 0,
                       int64_t Count = 0, int32_t Attr = 32, double DateTime = 0);
    void AddFromStreamNoCompress(const std::string& FileName, TStream& Stream);
    void AddFromBuffer(const std::string& FileName, const void* Buffer, int32_t Count, int32_t Attr = 32, double DateTime = 0);
    void AddFromString(const std::string& FileName, const std::string& Text, int32_t Attr = 32, double DateTime = 0);
    void AddFromStringNoCompression(const std::string& FileName, const std::string& Text);
    void ExtractToStream(const std::string& FileName, TStream& Stream);
    void ExtractToBuffer(const std::string& FileName, void* Buffer, int32_t Count, int64_t StartPosition);
    void ExtractToString(const std::string& FileName, std::string& Text);
    int64_t GetFilePosition(const std::string& FileName, int64_t& FileSize);
    bool FindFirst(const std::string& FileMask, TZAArchiveItem& F, int32_t SearchAttr = kDefaultSearchAttr,
                   const std::string& ExclusionMask = {});
    bool FindFirst(TZAArchiveItem& F);
    bool FindNext(TZAArchiveItem& F);
    int AddItem(const std::string& Source, const std::string& BaseFolder, bool FromFile, int32_t Attr, double DateTime);
    void InitDirItem(int Index, const std::string& Source, bool FromFile, int32_t Attr, double DateTime);
    // Decompresses entry Index into Stream; False only when a cancel, ExtractCorruptedFiles
    // or a skipped file explains the failure (else native 8). With Count 0 the whole data.
    bool ExtractItem(int Index, TStream& Stream, int32_t Count, int64_t StartPosition);

    // --- item compressor and decompressor ---
    bool CompressItem(TStream& Source, TStream& Output, TDirItem& Entry, int64_t Size);
    bool DecompressItem(TStream& Archive, TStream& Output, TDirItem& Entry, int32_t Count, int64_t StartPosition);
    bool WriteWithRetry(TStream& Stream, const void* Buffer, int64_t Count);

    // --- event triggers ---
    virtual void InitCompressionMethod() { FCompressionMethod = 0xFFFF; }
    virtual void DoOverallProgress(double Progress, TZAProcessOperation Operation, TZAProgressPhase Phase, bool& Cancel);
    virtual void DoFileProgress(const std::string& FileName, double Progress, TZAProcessOperation Operation,
                                TZAProgressPhase Phase, bool& Cancel);
    virtual void DoCopyTempFileProgress(double Progress, TZAProgressPhase Phase, bool& Cancel);
    virtual void DoConfirmOverwrite(const std::string& SourceFileName, std::string& DestFileName, bool& Confirm);
    virtual void DoConfirmProcessFile(const std::string& FileName, TZAProcessOperation Operation, bool& Confirm);
    virtual void DoPassword(const std::string& FileName, std::string& NewPassword, bool& SkipFile);
    virtual void DoProcessFileFailure(const std::string& FileName, TZAProcessOperation Operation, int NativeError,
                                      int ErrorCode, const std::string& ErrorMessage, TZAAction& Action);
    virtual void DoDiskFull(int VolumeNumber, const std::string& VolumeFileName, bool& Cancel);
    virtual void DoProcessVolumeFailure(TZAProcessOperation Operation, int VolumeNumber,
                                        const std::string& VolumeFileName, bool& Cancel);
    virtual void DoStoreFile(std::string& FileName, int32_t& FileAttr, std::string& Comment,
                             const std::string& OriginalFileName);
    virtual void DoExtractFile(std::string& FileName, uint32_t& FileAttr, const std::string& Comment);

    void CheckActive() const;
    void CheckNoUpdate() const;
    void CheckSpannedChange() const;

    // Progress state shared with the compressor and the writer.
    int32_t FProcessedFileNo = 0;
    int32_t FProcessedFileCount = 0;
    int64_t FProcessedFilesTotalSize = 0;
    int64_t FProcessedFilesSize = 0;
    bool FProgressCancel = false;
    bool FProgressEnabled = false;
    bool FSkipFile = false;
    int64_t FProgress = 0;
    int64_t FProgressMax = 0;

    // --- maintenance operations ---
    // Renames an entry (a folder entry with everything below it) in one update.
    void RenameFile(const std::string& OldName, const std::string& NewName);
    // Attributes and comments of every entry the mask finds, in one update; only the
    // directory changes, entry data are copied as stored.
    void ChangeFilesAttr(const std::string& FileMask, uint32_t NewAttr);
    void ChangeFilesIntAttr(const std::string& FileMask, uint32_t NewAttr);
    void ChangeFilesComment(const std::string& FileMask, const std::string& NewComment);
    // Whether Password opens the entry (True for an entry stored in the clear).
    bool IsFilePasswordValid(const std::string& FileName, const std::string& Password);
    // Whether FileName can be opened as an archive (with the archive closed).
    bool IsValidArchiveFile();
    // Rebuilds the closed archive into OutputFileName (into the archive itself when empty)
    // from every entry that still decompresses with a matching check; RepairReport() then
    // tells, entry by entry, what was recovered and what was lost and why.
    struct TZARepairItem {
        std::string FileName;
        bool Recovered = false;
        int NativeError = 0;  // why it was lost
        std::string Message;
        bool Note = false;  // not an entry: what the repair found about the archive, in Message
    };
    void RepairArchive(const std::string& OutputFileName);
    const std::vector<TZARepairItem>& RepairReport() const { return m_RepairReport; }
    // Writes SFXStub followed by the archive to SFXFileName, offsets counted from the new
    // file's start; the file appears only once it is complete.
    void MakeSFX(const std::string& SFXFileName);
    // Appends all of InStream to OutStream in 1 MiB blocks with progress; False when a
    // read or write came short or a progress event cancelled.
    bool FastFileAppend(TStream& OutStream, TStream& InStream, const std::string& FileName);
    // --- file batches ---
    // Many files at once, chosen by masks. The forms without arguments use FileMasks,
    // ExclusionMasks and Options (SearchAttr, Recurse); the others one mask, search
    // attributes and one exclusion mask. Adding, moving, deleting and updating run as one
    // update (committed at the end, dropped whole on an abort or a cancel).
    void AddFiles();
    void AddFiles(const std::string& FileMask, int32_t SearchAttr = kDefaultSearchAttr,
                  const std::string& ExclusionMask = {});
    void MoveFiles();
    void MoveFiles(const std::string& FileMask, int32_t SearchAttr = kDefaultSearchAttr,
                   const std::string& ExclusionMask = {});
    void DeleteFiles();
    void DeleteFiles(const std::string& FileMask, int32_t SearchAttr = kDefaultSearchAttr,
                     const std::string& ExclusionMask = {});
    void UpdateFiles();
    void UpdateFiles(const std::string& FileMask, int32_t SearchAttr = kDefaultSearchAttr,
                     const std::string& ExclusionMask = {});
    void TestFiles();
    void TestFiles(const std::string& FileMask, int32_t SearchAttr = kDefaultSearchAttr,
                   const std::string& ExclusionMask = {});
    void ExtractFiles();
    void ExtractFiles(const std::string& FileMask, int32_t SearchAttr = kDefaultSearchAttr,
                      const std::string& ExclusionMask = {});
    // A new empty file with the prefix "FC" in TempDir (or the system's temporary folder).
    std::string MakeTempFileName();
    // One lock of the process that every batch holds for its whole run.
    static void EnterGlobalLock();
    static void LeaveGlobalLock();
    // What the last batch did with each entry it visited (archive-side batches) and with
    // each moved source (after a move's commit), in order.
    enum TZABatchOutcome : uint8_t { boDone, boSkipped, boFailed };
    struct TZABatchResult {
        std::string Name;  // stored name (archive side) or disk path (moved source)
        TZAProcessOperation Operation = poAdd;
        TZABatchOutcome Outcome = boDone;
        int NativeError = 0;
    };
    const std::vector<TZABatchResult>& BatchResults() const;
    // --- volumes ---
    // Name of volume VolumeNumber (0 based; -1 the last) of the archive Name under the
    // current spanning mode; with Check, the other naming is taken when only its file exists.
    std::string MakeVolumeFileName(const std::string& Name, int VolumeNumber, bool Check);
    // Free bytes available to the caller on the file system of FileName.
    virtual int64_t DiskFreeSpace(const std::string& FileName);
    // Name of the volume file currently open (the last volume of an open set).
    const std::string& CurrentVolumeFileName() const { return VolumeFileName; }
    // The volume files of the open set in volume order (empty for a single-file archive).
    const std::vector<std::string>& VolumeFileNames() const { return m_VolumeNames; }
    virtual void DoRequestBlankVolume(int VolumeNumber, std::string& VolumeFileName, bool& Cancel);
    virtual void DoRequestFirstVolume(std::string& VolumeFileName, bool& Cancel);
    virtual void DoRequestLastVolume(std::string& VolumeFileName, bool& Cancel);
    virtual void DoRequestMiddleVolume(int VolumeNumber, std::string& VolumeFileName, bool& Cancel);

protected:
    class TZACompressionHold;
    void InternalOpen();
    void InternalAddFromStream(const std::string& FileName, TStream* Stream, std::shared_ptr<TStream> Owned,
                               bool CopyToBuffer, int64_t Position, int64_t Count, int32_t Attr, double DateTime);
    int FindEntry(const std::string& FileName);
    bool FindItem(TZAArchiveItem& F);
    bool ItemMatches(int Index, const TZAArchiveItem& F);
    TZADirSettings DirSettings() const;
    // Commit helpers.
    bool WriteNewItem(int i, TZAAction& Action);
    void CopyStoredItem(int i);
    void RollbackChanges();
    void DropArchiveTail();

    bool isZIPFormat = false;
    bool FORVANEFormat = false;
    std::string FCurrentDir;
    int32_t FUpdateCount = 0;
    bool FActive = false;
    bool IsCustomStream = false;
    std::string FFileName;
    std::string VolumeFileName;
    TZAVolumeNumberInfo FVolumeNumberInfo;
    uint16_t FileOpenMode = 0;
    std::string FTempDir, FBaseDir, FSFXStub;
    TZAOptions FOptions;
    std::vector<std::string> FFileMasks, FExclusionMasks, FNoCompressionMasks;
    bool FInMemory = false;
    TZASpanningMode FSpanningMode = smNone;
    TZASpanningOptions FSpanningOptions;
    bool FExtractCorruptedFiles = false;
    bool FOpenCorruptedArchives = true;
    bool FUnicodeFilenames = false;
    bool FSuppressPasswordEvent = false;
    bool FUpdated = false;
    std::unique_ptr<TZADirManager> DMHandle;
    uint16_t FCompressionMethod = 0xFFFF;
    TZACompressionAlgorithm FCompressionAlgorithm = caZLIB;
    TZACryptoAlgorithm FZACryptoAlgorithm = caPkzipClassic;
    uint8_t FCompressionMode = 1;
    TZACompressionLevel FCompressionLevel = clFastest;
    std::string FPassword;
    TStream* FCompressedStream = nullptr;
    std::unique_ptr<TStream> FOwnedStream;  // the archive stream unless it is the caller's
    TZip64Mode FZip64Mode = zmAuto;
    int64_t m_Zip64Limit = int64_t(kAllOnes32);

    // Commit state.
    void RebindDirStream();
    struct TZACommitState* m_Commit = nullptr;
    std::exception_ptr m_LastFailure;
    struct {
        TZAZipCentralDirEnd End;
        TZAZip64CentralDirEnd End64;
        TZAZip64CentralDirEndLocator Locator;
        int64_t DirOffset;
        std::string Comment;
    } m_SavedEnd{};  // the entry failure that made a commit abort
    std::unique_ptr<TFileStream> m_TailStream;
    std::string m_TailFileName;
    int64_t m_StartOffset = 0;
    // Safety of updates on files: the writer's lock (held from a writable open to the
    // close), the real file behind FileName, the journal of an in-place commit.
    TZAWriterLock m_WriterLock;
    bool m_LockBusy = false;  // the last open found another writer holding the lock
    std::unique_ptr<TStream> m_ReadView;  // a reader's view of the archive before an interrupted update
    std::unique_ptr<TFileStream> m_ReadFile;  // a reader's archive file, through the descriptor it checked
    TZAReadLock m_ReadLock;               // held on it while the archive is open for reading
    std::string m_JournalNote, m_JournalNoteOf;  // the note, and the archive it is about
    struct stat m_Created {};             // the file this archiver made (st_ino 0: none)
    std::string m_RealFileName;
    std::unique_ptr<TZAJournal> m_Journal;
    std::unordered_multimap<int64_t, int> m_StoredAt;  // stored records by offset, during a commit
    bool m_CommentChanged = false;
    std::string m_RollbackComment;  // the archive comment as stored
    // Takes the writer's lock for a writable open (native 32 when another writer has it)
    // and applies what an interrupted update left; a reader applies it only when it can.
    void PrepareFileAccess(uint16_t Mode);
    // Drops the locks and the descriptors of the archive file (the stream goes first).
    void ReleaseFileAccess();
    bool m_CreateNew = false;  // an open without a mode found no file: it makes one, exclusively
    int64_t CommitStart(int& Kept);
    bool RecordReaches(const TDirItem& Stored, int64_t Start);
    int StoredIndexOf(const TDirItem& Entry, const std::string& Name);
    bool ReadsBackAsWritten(TStream& Written);
    // After a rollback that could not be written: the archive is closed without another
    // write; the journal beside it restores it at the next open.
    void AbandonArchive();

protected:
    // --- maintenance operations ---
    void RenameEntry(int Index, const std::string& NewName);
    void ChangeFiles(const std::string& FileMask, int NotFoundError, TZAProcessOperation Mark,
                     const std::function<void(TDirItem&)>& Change);
    // The commit's copy of a renamed entry: a new local header with the new name.
    void CopyRenamedItem(TDirItem& Entry, const TDirItem& Stored, int64_t StoredPos);
    // Bytes of the data descriptor behind a stored record's data (0 without one): they
    // belong to the record and are copied with it.
    int64_t StoredDescriptorLength(TStream& In, int64_t DataEnd, const TZAZipLocalHeader& Header, const TDirItem& Stored);
    bool DirectoryIsSound();
    std::vector<TZARepairItem> m_RepairReport;
    // --- file batches ---
    struct TZADiskHit {
        std::string Name;
        int32_t Attr = 0;
        int64_t Size = 0;
        bool IsFolder = false;
        uint64_t Device = 0, Inode = 0;  // 0, 0: not known
        int32_t Time = -1;               // MS-DOS date and time, -1 when it has none
    };
    int AddDiskItem(const std::string& Path, const TZADiskHit& Hit);
    // What AddItem and AddDiskItem share, so that an entry added either way is the same.
    // The entry at Index made anew from the facts of its source (nothing when Name is empty).
    void FillDirItem(int Index, const std::string& Name, bool Folder, uint32_t DosTime, int32_t Attr,
                     const std::string& SrcFileName);
    // Whether the entry Old gives way to Source (time NewTime) under OverwriteMode.
    bool OverwriteWanted(const TDirItem& Old, const std::string& Source, const std::string& Name, uint32_t NewTime);
    // The slot for an entry named Name: an existing one that gives way to Source (marked for
    // update) or -1 when it does not, else a new one.
    int ClaimItemSlot(const std::string& Name, const std::string& Source, uint32_t NewTime);
    // The name, attributes and comment the store-file event settled on, given to entry Index.
    void FinishAddedItem(int Index, const std::string& Name, int32_t Attr, const std::string& Comment);
    void AddFilesFromDisk(const std::vector<std::string>& Masks, int32_t SearchAttr,
                          const std::vector<std::string>& Exclusions, bool Move, bool Recurse);
    void AddMatchingFiles(const std::string& Folder, const std::string& Base, const std::string& Mask, bool Recurse);
    bool AddMatchingFile(const TZADiskHit& Hit, const std::string& Folder, const std::string& Base);
    void AddDiskFile(const std::string& Path, const std::string& Base, const TZADiskHit& Hit);
    std::string ResolveDiskPath(const std::string& Mask, const std::string& Folder, bool& BareName) const;
    bool DiskFileMatches(const std::string& Path, const std::string& Mask, bool IsFolder) const;
    void ProcessTaggedItems(TZAProcessOperation Operation, int Index = -1);
    void TagByOptions();
    void TagByMask(const std::string& Mask, int32_t Attributes, const std::string& Exclusion);
    void RemoveItem(int Index);
    void UpdateItem(int Index, const std::string& Path);
    bool UpdateItemFromDisk(int Index, const std::string& Name, const std::string& OutputFolder);
    bool ExtractItemToFile(int Index, const std::string& Name, const std::string& OutputFolder);
    void TestItem(int Index);
    void ApplyNoCompressionMasks(TDirItem& Item, const std::string& Path) const;
    // Called by the commit once the new archive is in place: removes moved sources.
    void RemoveMovedSources();
    std::shared_ptr<struct TZABatchState> m_Batch;
    // --- merging ---
    // The commit's copy of an entry whose stored record comes from another archive
    // (SourceRecordOffset of the entry): the record as it is, with the merge's progress.
    bool CopyMergedItem(int i, TZAAction& Action);
    std::shared_ptr<struct TZAMergeState> m_Merge;
    // --- volumes ---
    bool SpansVolumes() const;
    // Opening an existing archive: a set of volumes behind FileName is opened whole (False
    // when FileName is a single-file archive).
    bool OpenVolumeSet();
    void LoadVolumeSet(const std::vector<std::string>& Names, uint32_t StartDisk, int64_t DirOffset, int64_t DirSize,
                       int64_t RecordAt);
    // Commit: the new archive written to ImageName becomes the volumes of the set.
    void WriteVolumesFrom(const std::string& ImageName);
    std::string SetVolumeName(int VolumeNumber, bool Check);
    std::vector<std::string> m_VolumeNames;
    // A spanned archive's disk asked for on the screen (nothing when no one can be asked);
    // m_VolumeAsked tells whether the last volume request was answered there.
    std::optional<bool> AskForDisk(const std::string& Text);
    bool m_VolumeAsked = false;
};

class TZipArchiver : public TZABaseArchiver {
public:
    TZipArchiver();
    void InitCompressionMethod() override { FCompressionMethod = CompressionMode() != 0 ? 8 : 0; }
    // Takes in the entries of the archive ArchiveFileName, their stored records copied as
    // they are (encrypted entries stay encrypted), in one update of this archive. A name
    // that is here already is settled by OverwriteMode (omPrompt asks; a refusal ends the
    // merge there, what was taken before stays). A cancel from the progress events, or a
    // failure, leaves this archive as it was.
    void MergeWith(const std::string& ArchiveFileName);
};

}  // namespace orvane

// File batches: the public operations, the tagging of entries by masks, the archive-side
// loop (confirmation, progress, failure events, cancel), deleting, updating from disk and
// testing entries, and the removal of moved sources once their entries are committed.
#include "ZABatchState.h"
#include "ZACrypto.h"
#include "ZAStrFunc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace orvane {

namespace {

std::recursive_mutex& GlobalLock()
{
    // One lock for every archiver of the process; recursive so that a handler running
    // inside a batch may start a batch of its own on the same thread.
    static std::recursive_mutex lock;
    return lock;
}

// A sink that computes the CRC-32 of what it gets.
class TCRCStream : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* b, int64_t n) override
    {
        // The running value stays uninverted between writes, so data may arrive in pieces of any
        // length. Crc() inverts a copy: with nothing written, 0xFFFFFFFF becomes 0, the CRC-32 of
        // empty data.
        m_Crc = UpdateCRC32(m_Crc, b, size_t(n));
        m_Size += n;
        return n;
    }
    // A sink has no position to move: whatever offset is asked for, the answer is the number of
    // bytes taken so far.
    int64_t Seek(int64_t, TSeekOrigin) override { return m_Size; }
    int64_t Size() override { return m_Size; }
    void SetSize(int64_t) override {}
    uint32_t Crc() const { return ~m_Crc; }

private:
    uint32_t m_Crc = 0xFFFFFFFF;
    int64_t m_Size = 0;
};

// CRC-32 and size of a disk file as it is now; false when it cannot be read.
bool FileCRC(const std::string& Path, uint32_t& Crc, int64_t& Size)
{
    const int fd = ::open(NativePath(Path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buf(1 << 16);
    uint32_t crc = 0xFFFFFFFF;
    int64_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        crc = UpdateCRC32(crc, buf.data(), size_t(n));
        size += n;
    }
    ::close(fd);
    // The results are handed over after the whole file has been read; on a failed open or read the
    // caller's variables keep their old values.
    Crc = ~crc;
    Size = size;
    return true;
}

// The archive stream read through a buffer for the length of a scope, unless someone
// replaced the stream meanwhile (then theirs stays).
class TReadBuffering {
public:
    TReadBuffering(TStream*& Slot, bool Enable) : m_Slot(Slot), m_Original(Slot)
    {
        // A stream that is already a buffered reader is left alone, so nested scopes do not stack
        // a second buffer on the first.
        if (Enable && Slot && !dynamic_cast<TZABufferedReader*>(Slot)) {
            m_Reader = std::make_unique<TZABufferedReader>(*Slot);
            Slot = m_Reader.get();
        }
    }
    ~TReadBuffering()
    {
        if (m_Reader && m_Slot == m_Reader.get())
            m_Slot = m_Original;
    }
    TReadBuffering(const TReadBuffering&) = delete;
    TReadBuffering& operator=(const TReadBuffering&) = delete;

private:
    // A reference to the owner's own pointer: swapping it makes all code that reads through that
    // pointer use the buffer until the scope ends.
    TStream*& m_Slot;
    TStream* m_Original;
    std::unique_ptr<TZABufferedReader> m_Reader;
};

}  // namespace

TZABatchState& BatchStateOf(std::shared_ptr<TZABatchState>& State)
{
    // The state is made on first use. BatchResults() does not create it and answers with a shared
    // empty list until then.
    if (!State)
        State = std::make_shared<TZABatchState>();
    return *State;
}

void TZAFolderHandle::Reset()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

std::string Backslashed(std::string Name)
{
    // Turns "docs/a.txt" into "docs\a.txt". The batch loop passes this form to the confirmation
    // and failure events, while the results and the file progress keep the stored form.
    std::replace(Name.begin(), Name.end(), '/', '\\');
    return Name;
}

void TZABaseArchiver::EnterGlobalLock()
{
    GlobalLock().lock();
}

void TZABaseArchiver::LeaveGlobalLock()
{
    // Must run on the thread that called EnterGlobalLock, once for each such call: a recursive
    // mutex is free for other threads again when its count is back at zero.
    GlobalLock().unlock();
}

const std::vector<TZABaseArchiver::TZABatchResult>& TZABaseArchiver::BatchResults() const
{
    static const std::vector<TZABatchResult> none;
    return m_Batch ? m_Batch->Results : none;
}

std::string TZABaseArchiver::MakeTempFileName()
{
    std::string folder = FTempDir;
    if (folder.empty()) {
        std::error_code ec;
        const auto p = std::filesystem::temp_directory_path(ec);
        folder = ec ? std::string("/tmp") : p.string();
    }
    std::string templ = IncludeBackslash(NativePath(folder)) + "FCXXXXXX";
    // mkostemp replaces the six X characters in place, so templ then holds the real name. The
    // empty file stays on disk to reserve that name, and removing it is left to the caller.
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0)
        throw EZAException(19, {templ}, "ZipArchiver").About("", errno);
    ::close(fd);
    return templ;
}

// --------------------------------------------------------------------------- the public operations

namespace {

// An update around the work: committed at the end, dropped when anything raises.
template <typename Work>
void UpdateRun(TZABaseArchiver& Z, Work&& W)
{
    // Stands outside the try: when the update cannot begin, there is nothing of this run to
    // cancel. Inside an outer update a failure of the work drops that one too, because
    // CancelUpdate sets the count to zero whatever its depth.
    Z.BeginUpdate();
    try {
        W();
    } catch (...) {
        Z.CancelUpdate();
        throw;
    }
    // A batch stopped by a progress handler returns normally after calling CancelUpdate itself.
    // The count is zero then, and EndUpdate returns without committing.
    Z.EndUpdate();
}

void AddIdentity(std::vector<std::pair<dev_t, ino_t>>& To, const std::string& Path)
{
    // stat follows symbolic links, so an archive named through a link is known by the file behind
    // it. A file that does not exist adds nothing.
    struct stat st {};
    if (!Path.empty() && ::stat(NativePath(Path).c_str(), &st) == 0)
        To.emplace_back(st.st_dev, st.st_ino);
}

}  // namespace

// The archive file (and its current volume) as exclusions: as masks, and, whatever the
// masks say, by identity on disk, so that neither form of adding or moving can take the
// archive into itself (moving it would even delete the archive after the commit).
static void GuardArchive(TZABatchState& B, std::vector<std::string>& Exclusions, const std::string& FileName,
                         const std::string& VolumeName, bool OnDisk, bool AsMasks)
{
    // Emptied before the early return, so that an archive in memory or on a caller's stream does
    // not inherit the identities of an earlier batch.
    B.ArchiveFiles.clear();
    if (!OnDisk)
        return;
    for (const std::string& f : {FileName, VolumeName}) {
        if (f.empty())
            continue;
        AddIdentity(B.ArchiveFiles, f);
        if (AsMasks) {
            const std::string full = FullPath(f);
            if (std::find(Exclusions.begin(), Exclusions.end(), full) == Exclusions.end())
                Exclusions.push_back(full);
        }
    }
}

void TZABaseArchiver::AddFiles()
{
    CheckActive();
    CheckSpannedChange();
    TZABatchState& b = BatchStateOf(m_Batch);
    b.Results.clear();
    std::vector<std::string> exclusions = FExclusionMasks;
    GuardArchive(b, exclusions, FFileName, {}, !IsCustomStream && !FInMemory, true);
    UpdateRun(*this, [&] { AddFilesFromDisk(FFileMasks, FOptions.SearchAttr, exclusions, false, FOptions.Recurse); });
}

void TZABaseArchiver::AddFiles(const std::string& FileMask, int32_t SearchAttr, const std::string& ExclusionMask)
{
    CheckActive();
    CheckSpannedChange();
    TZABatchState& b = BatchStateOf(m_Batch);
    b.Results.clear();
    std::vector<std::string> exclusions;
    if (!ExclusionMask.empty())
        exclusions.push_back(ExclusionMask);
    GuardArchive(b, exclusions, FFileName, VolumeFileName != FFileName ? VolumeFileName : std::string(),
                 !IsCustomStream && !FInMemory, true);
    UpdateRun(*this, [&] { AddFilesFromDisk({FileMask}, SearchAttr, exclusions, false, FOptions.Recurse); });
}

void TZABaseArchiver::MoveFiles()
{
    CheckActive();
    CheckSpannedChange();
    TZABatchState& b = BatchStateOf(m_Batch);
    b.Results.clear();
    // Cleared before the run because RemoveMovedSources keeps the first failure it finds here; an
    // old one would hide a new one and be reported for the wrong move.
    b.MoveFailure = nullptr;
    std::vector<std::string> exclusions = FExclusionMasks;
    GuardArchive(b, exclusions, FFileName, VolumeFileName, !IsCustomStream && !FInMemory, false);
    UpdateRun(*this, [&] { AddFilesFromDisk(FFileMasks, FOptions.SearchAttr, exclusions, true, FOptions.Recurse); });
    // Raised after the update has ended, so a source that could not be removed does not undo the
    // archive. The exchange empties the field first, and the failure is reported once.
    if (b.MoveFailure)
        std::rethrow_exception(std::exchange(b.MoveFailure, nullptr));
}

void TZABaseArchiver::MoveFiles(const std::string& FileMask, int32_t SearchAttr, const std::string& ExclusionMask)
{
    CheckActive();
    TZABatchState& b = BatchStateOf(m_Batch);
    b.Results.clear();
    b.MoveFailure = nullptr;
    std::vector<std::string> exclusions;
    if (!ExclusionMask.empty())
        exclusions.push_back(ExclusionMask);
    GuardArchive(b, exclusions, FFileName, VolumeFileName, !IsCustomStream && !FInMemory, false);
    UpdateRun(*this, [&] { AddFilesFromDisk({FileMask}, SearchAttr, exclusions, true, FOptions.Recurse); });
    if (b.MoveFailure)
        std::rethrow_exception(std::exchange(b.MoveFailure, nullptr));
}

void TZABaseArchiver::DeleteFiles()
{
    CheckActive();
    CheckSpannedChange();
    // Tagging and processing both run inside the update: RemoveItem refuses with error 22 when
    // none is open, and the rollback copy taken at its start is what a cancel restores.
    UpdateRun(*this, [&] {
        TagByOptions();
        ProcessTaggedItems(poDelete);
    });
}

void TZABaseArchiver::DeleteFiles(const std::string& FileMask, int32_t SearchAttr, const std::string& ExclusionMask)
{
    CheckActive();
    CheckSpannedChange();
    UpdateRun(*this, [&] {
        TagByMask(FileMask, SearchAttr, ExclusionMask);
        ProcessTaggedItems(poDelete);
    });
}

void TZABaseArchiver::UpdateFiles()
{
    CheckActive();
    CheckSpannedChange();
    // As with deleting, the entries are replaced inside the update; UpdateItem raises error 25
    // without one.
    UpdateRun(*this, [&] {
        TagByOptions();
        ProcessTaggedItems(poUpdate);
    });
}

void TZABaseArchiver::UpdateFiles(const std::string& FileMask, int32_t SearchAttr, const std::string& ExclusionMask)
{
    CheckActive();
    CheckSpannedChange();
    UpdateRun(*this, [&] {
        TagByMask(FileMask, SearchAttr, ExclusionMask);
        ProcessTaggedItems(poUpdate);
    });
}

void TZABaseArchiver::TestFiles()
{
    CheckActive();
    // Reading is refused with error 26 while an update is open, since its pending entries have no
    // stored data yet. Extracting has the same rule.
    CheckNoUpdate();
    TagByOptions();
    ProcessTaggedItems(poTest);
}

void TZABaseArchiver::TestFiles(const std::string& FileMask, int32_t SearchAttr, const std::string& ExclusionMask)
{
    CheckActive();
    CheckNoUpdate();
    TagByMask(FileMask, SearchAttr, ExclusionMask);
    ProcessTaggedItems(poTest);
}

void TZABaseArchiver::ExtractFiles()
{
    CheckActive();
    CheckNoUpdate();
    TagByOptions();
    ProcessTaggedItems(poExtract);
}

void TZABaseArchiver::ExtractFiles(const std::string& FileMask, int32_t SearchAttr, const std::string& ExclusionMask)
{
    CheckActive();
    CheckNoUpdate();
    // Anything that may select several entries takes the tagging route. What remains is one plain
    // name with the default attributes, for which the first match is enough.
    if (FOptions.Recurse || HasWildcards(FileMask) || !ExclusionMask.empty() || SearchAttr != kDefaultSearchAttr) {
        TagByMask(FileMask, SearchAttr, ExclusionMask);
        ProcessTaggedItems(poExtract);
        return;
    }
    // Tags outlive a batch, and the call without an index below works on whatever is tagged: old
    // tags would be extracted when the name is not found.
    DMHandle->CDir.ClearTags();
    TZAArchiveItem f;
    if (FindFirst(FileMask, f, SearchAttr, ExclusionMask)) {
        DMHandle->CDir.GetItemPtr(f.Handle.ItemNo)->Tagged = true;
        ProcessTaggedItems(poExtract, f.Handle.ItemNo);
    } else {
        // With nothing tagged the loop handles no entry, but the old results are still cleared and
        // the overall start and end events are still sent.
        ProcessTaggedItems(poExtract);
    }
}

// --------------------------------------------------------------------------- tagging

void TZABaseArchiver::TagByOptions()
{
    TZADirArray& CDir = DMHandle->CDir;
    // The search is finished before any entry is processed, so deletions cannot shift the
    // positions FindNext is walking over. The tags carry the selection from here to
    // ProcessTaggedItems.
    CDir.ClearTags();
    TZAArchiveItem f;
    for (bool found = FindFirst(f); found; found = FindNext(f))
        CDir.GetItemPtr(f.Handle.ItemNo)->Tagged = true;
}

void TZABaseArchiver::TagByMask(const std::string& Mask, int32_t Attributes, const std::string& Exclusion)
{
    TZADirArray& CDir = DMHandle->CDir;
    CDir.ClearTags();
    TZAArchiveItem f;
    for (bool found = FindFirst(Mask, f, Attributes, Exclusion); found; found = FindNext(f))
        CDir.GetItemPtr(f.Handle.ItemNo)->Tagged = true;
}

// --------------------------------------------------------------------------- the loop

void TZABaseArchiver::ProcessTaggedItems(TZAProcessOperation Operation, int Index)
{
    // Held for the whole batch, event handlers included: a batch started on another thread waits,
    // even when it belongs to another archiver.
    TZAGlobalLockGuard lock;
    TZABatchState& b = BatchStateOf(m_Batch);
    b.Results.clear();
    b.FolderFixes.clear();
    b.CloseTarget();
    TZADirArray& CDir = DMHandle->CDir;
    FProcessedFileNo = 0;
    FProgressCancel = false;
    FProgressEnabled = true;
    // An index of -1 means all tagged entries, which are counted first to give progress its total.
    // Another index limits the run to that single entry, which must be tagged as well.
    if (Index == -1) {
        FProcessedFileCount = 0;
        for (int i = 0; i < CDir.Count(); ++i)
            FProcessedFileCount += CDir.GetItemPtr(i)->Tagged ? 1 : 0;
    } else {
        FProcessedFileCount = 1;
    }
    const bool reading = Operation == poExtract || Operation == poTest;
    TReadBuffering buffering(FCompressedStream, reading && FSpanningMode == smNone);
    // The handler may cancel here already; the loop condition then fails at once and no entry is
    // touched.
    if (reading)
        DoOverallProgress(0, Operation, ppStart, FProgressCancel);

    bool aborted = false;
    std::exception_ptr failure;
    int i = Index == -1 ? 0 : Index;
    // The count is read again on each turn because deleting shrinks the directory while the loop
    // runs.
    while (!FProgressCancel && !aborted && i >= 0 && i < CDir.Count()) {
        if (!CDir.GetItemPtr(i)->Tagged) {
            if (Index != -1)
                break;
            ++i;
            continue;
        }
        CDir.GetItemPtr(i)->Operation = Operation;
        // After a deletion the next entry moves into the freed place, so the index must stay. With
        // A, B, C and B removed at 1, C is now at 1; stepping to 2 would skip it.
        bool removed = false;
        TZAAction action = fxaIgnore;
        do {
            action = fxaIgnore;
            // A copy, not a reference: RemoveItem destroys the entry, and its name is still needed
            // for the result afterwards.
            const std::string stored = CDir.GetItemPtr(i)->Name;
            const std::string name = Backslashed(stored);
            try {
                bool confirm = true;
                DoConfirmProcessFile(name, Operation, confirm);
                if (!confirm) {
                    b.Results.push_back({stored, Operation, boSkipped, 0});
                    // Leaves the retry loop with the action still at ignore, so the batch goes on
                    // with the next entry.
                    break;
                }
                if (FCurrentDir.empty())
                    FCurrentDir = CurrentFolder();
                const std::string output = IncludeBackslash(FBaseDir.empty() ? FCurrentDir : FBaseDir);
                if (reading) {
                    DoFileProgress(stored, 0, Operation, ppStart, FProgressCancel);
                    // A cancel at this point leaves the entry without a result: it was neither
                    // processed nor skipped by choice.
                    if (FProgressCancel)
                        break;
                }
                bool done = true;
                switch (Operation) {
                case poDelete:
                    RemoveItem(i);
                    removed = true;
                    break;
                case poUpdate: done = UpdateItemFromDisk(i, name, output); break;
                case poExtract: done = ExtractItemToFile(i, name, output); break;
                case poTest: TestItem(i); break;
                default: break;
                }
                if (reading) {
                    // The handler works on a local copy, and the two values are joined afterwards,
                    // so a handler that sets its flag to false cannot take back a cancel raised
                    // while the entry was being read.
                    bool cancel = FProgressCancel;
                    DoFileProgress(stored, 100, Operation, ppEnd, cancel);
                    FProgressCancel = FProgressCancel || cancel;
                }
                // False from a step means the entry was passed over without an error. It is listed
                // as skipped but still advances the processed number.
                b.Results.push_back({stored, Operation, done ? boDone : boSkipped, 0});
                if (!FProgressCancel)
                    ++FProcessedFileNo;
            } catch (const EZAException& e) {
                // The handler chooses the action. A retry runs the entry again from its
                // confirmation and records nothing for the failed try; ignore records the failure
                // and moves on.
                DoProcessFileFailure(name, Operation, e.NativeError, e.ErrorCode, e.Message(), action);
                if (action != fxaRetry)
                    b.Results.push_back({stored, Operation, boFailed, e.NativeError});
                if (action == fxaAbort) {
                    aborted = true;
                    // Captured while the exception is still being handled, because the rethrow
                    // waits until the end event has been sent and the update cancelled.
                    failure = std::current_exception();
                }
            }
        } while (action == fxaRetry && !FProgressCancel);
        if (Index != -1)
            break;
        if (!removed)
            ++i;
    }

    if (Operation == poExtract) {
        // Folders get their times (and stored modes) once everything inside is written.
        for (auto it = b.FolderFixes.rbegin(); it != b.FolderFixes.rend(); ++it) {
            // Checked without following links: if something other than a real folder now has that
            // path, its mode and times are left alone.
            struct stat st {};
            if (::lstat(it->Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            // A negative mode means that none is to be applied, and the folder keeps the one it
            // has.
            if (it->Mode >= 0)
                ::chmod(it->Path.c_str(), mode_t(it->Mode));
            // The first element is the access time, which is left as it is; the second sets the
            // modification time in whole seconds.
            const timespec times[2] = {{0, UTIME_OMIT}, {time_t(it->Time), 0}};
            ::utimensat(AT_FDCWD, it->Path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        b.FolderFixes.clear();
        b.CloseTarget();
    }
    if (reading) {
        bool cancel = false;
        DoOverallProgress(100, Operation, ppEnd, cancel);
    }
    // For deleting and updating this puts the directory back as it was before the batch. For
    // testing and extracting no update is open, and the call does nothing.
    if (FProgressCancel || aborted)
        CancelUpdate();
    // An entry that failed and ended the batch is not a success: whoever started the
    // batch learns of it (the failure event has already seen it).
    if (aborted && failure)
        std::rethrow_exception(failure);
}

// --------------------------------------------------------------------------- entry steps

void TZABaseArchiver::RemoveItem(int Index)
{
    if (Index < 0 || Index >= DMHandle->CDir.Count())
        throw EZAException(21, "ZipArchiver");
    if (FUpdateCount == 0)
        throw EZAException(22, "ZipArchiver");
    // Takes the entry out of the directory in memory. Until the commit, CancelUpdate can bring it
    // back from the rollback copy.
    DMHandle->CDir.DeleteItem(Index);
}

void TZABaseArchiver::UpdateItem(int Index, const std::string& Path)
{
    if (Index < 0 || Index >= DMHandle->CDir.Count())
        throw EZAException(24, "ZipArchiver");
    if (FUpdateCount == 0)
        throw EZAException(25, "ZipArchiver");
    TDirItem& before = *DMHandle->CDir.GetItemPtr(Index);
    // The entry keeps its stored name: the name list of the directory knows it by that.
    const std::string name = before.Name;
    InitDirItem(Index, Path, true, 0, 0);
    DMHandle->CDir.SetItemName(Index, name);
    // Looked up again after the entry was initialised and renamed, instead of relying on the
    // reference taken before those calls.
    TDirItem& it = *DMHandle->CDir.GetItemPtr(Index);
    // The header field has 16 bits. The limit keeps a longer name from wrapping round: 65536 would
    // otherwise be written as 0.
    it.CentralDir.nameLength = uint16_t(std::min<size_t>(name.size(), 0xFFFF));
    it.Operation = poUpdate;
    // The entry is given a source to read from and nothing is compressed here, so a cancelled
    // update has just the directory to restore.
    it.Stream = std::make_shared<TZADiskSource>(NativePath(Path));
    it.Position = 0;
    it.bDestroyStream = true;
    ApplyNoCompressionMasks(it, Path);
    struct stat st {};
    if (::stat(NativePath(Path).c_str(), &st) == 0) {
        // The comparison is strict because 4294967295 in the 32-bit field is the Zip64 marker. A
        // file of 4294967294 bytes still fits; one byte more and the true size goes into the Zip64
        // field.
        if (int64_t(st.st_size) < int64_t(kAllOnes32) && FZip64Mode != zmAlways) {
            it.CentralDir.unCompSize = uint32_t(st.st_size);
        } else {
            it.bHugeFile = true;
            it.CentralDir.unCompSize = kAllOnes32;
            it.Zip64ExtInfo.uncompSize = st.st_size;
        }
    }
}

bool TZABaseArchiver::UpdateItemFromDisk(int Index, const std::string& Name, const std::string& OutputFolder)
{
    TDirItem& it = *DMHandle->CDir.GetItemPtr(Index);
    // The false returns in this method become skipped results in the batch loop; they do not reach
    // the failure event.
    if (it.IsFolder() || (!it.Name.empty() && it.Name.back() == '/'))
        return false;
    // The disk file stays below the output folder whatever the stored name says.
    std::string relative;
    if (!ConfinedEntryName(Name, relative))
        return false;
    const std::string folder = IncludeBackslash(FullPath(NativePath(OutputFolder)));
    const std::string path = folder + relative;
    if (!DiskFileExists(path))
        return false;
    // Looks at the read-only flag stored with the entry, not at that of the disk file.
    if ((it.CentralDir.externalAttr & faReadOnly) && !FOptions.ReplaceReadOnly)
        return false;
    if (!OverwriteWanted(it, path, Name, uint32_t(DiskFileAge(path))))
        return false;
    // The current folder is shared state that later entries and batches read too, so it is put
    // back on both ways out, after success and after an exception.
    const std::string saved = FCurrentDir;
    FCurrentDir = folder;
    try {
        UpdateItem(Index, path);
    } catch (...) {
        FCurrentDir = saved;
        throw;
    }
    FCurrentDir = saved;
    return true;
}

void TZABaseArchiver::TestItem(int Index)
{
    const TDirItem& it = *DMHandle->CDir.GetItemPtr(Index);
    if (it.IsFolder())
        return;
    // The data are decompressed and thrown away. A false result while a cancel is pending means
    // the reading was stopped, and is not reported as damage.
    TNullStream sink;
    // A damaged entry never passes a test, also when damaged entries may be extracted.
    if (!ExtractItem(Index, sink, 0, 0) && !FProgressCancel)
        throw EZAException(8, "ZipArchiver");
}

void TZABaseArchiver::ApplyNoCompressionMasks(TDirItem& Item, const std::string& Path) const
{
    if (Item.IsFolder())
        return;
    for (const std::string& m : FNoCompressionMasks) {
        if (m.empty() || !DiskFileMatches(Path, m, false))
            continue;
        Item.CompressionMode = 0;
        // With method 0 or 8 configured, the entry is stored under method 0; with another method
        // it gets 255. The compression mode is 0 in both cases, and the first mask that matches
        // decides.
        const uint16_t method = (FCompressionMethod == 0 || FCompressionMethod == 8) ? 0 : 255;
        Item.CentralDir.compMethod = method;
        Item.CompressionMethod = method;
        return;
    }
}

// --------------------------------------------------------------------------- moved sources

void TZABaseArchiver::RemoveMovedSources()
{
    TZADirArray& CDir = DMHandle->CDir;
    bool any = false;
    for (int i = 0; i < CDir.Count() && !any; ++i) {
        const TDirItem& it = *CDir.GetItemPtr(i);
        // BeginUpdate clears Modified on the existing entries, so entries moved by an earlier
        // update are not taken up again here.
        any = it.Modified && it.Operation == poMove;
    }
    if (!any)
        return;
    TZABatchState& b = BatchStateOf(m_Batch);
    TReadBuffering buffering(FCompressedStream, FSpanningMode == smNone);
    const bool progress = FProgressEnabled;
    // The extraction below is a check, not an operation the user started, so its progress is kept
    // quiet. Exceptions from the passes are caught inside the loops, which lets the old setting be
    // restored at the end.
    FProgressEnabled = false;
    bool aborted = false;
    // Files first, then folders (which go only when nothing is left in them).
    for (int pass = 0; pass < 2 && !aborted; ++pass) {
        for (int i = 0; i < CDir.Count() && !aborted; ++i) {
            const TDirItem& it = *CDir.GetItemPtr(i);
            // The first pass takes entries that are not folders, the second takes folders.
            if (!it.Modified || it.Operation != poMove || it.IsFolder() != (pass == 1))
                continue;
            const std::string source = it.SrcFileName;
            TZAAction action = fxaIgnore;
            try {
            do {
                action = fxaIgnore;
                try {
                    if (pass == 0) {
                        // The source goes only when the archive now holds exactly its bytes:
                        // the committed entry decompresses and checks out, and the file has
                        // not changed since it was read.
                        TCRCStream stored;
                        bool ok = false;
                        try {
                            ok = ExtractItem(i, stored, 0, 0);
                        } catch (const EZAException&) {
                            // A damaged entry is treated like a mismatch: both end in error 27,
                            // and the source stays on disk.
                            ok = false;
                        }
                        uint32_t crc = 0;
                        int64_t size = -1;
                        const TDirItem& e = *CDir.GetItemPtr(i);
                        // The archive side is checked first, and the disk file is read when that
                        // holds. If a source of 10 bytes grew to 11 after it was added, the sizes
                        // differ and the file is kept.
                        ok = ok && stored.Size() == e.UncompressedSize() && stored.Crc() == e.CentralDir.crc32 &&
                             FileCRC(source, crc, size) && size == e.UncompressedSize() && crc == e.CentralDir.crc32;
                        if (!ok)
                            throw EZAException(27, {source}, "ZipArchiver");
                        if (!DeleteDiskFile(source)) {
                            // Attributes such as read-only may be what blocks the deletion: they
                            // are cleared and the deletion is tried once more. The error reported
                            // is that of the second try.
                            ApplyFileAttributes(source, 0);
                            if (!DeleteDiskFile(source))
                                throw EZAException(27, {source}, "ZipArchiver").About("", errno);
                        }
                    } else {
                        const std::string folder = IncludeBackslash(NativePath(source));
                        RemoveFolderTree(folder, ResolvePath(FBaseDir, "", FCurrentDir));
                        // A folder that still exists after the removal counts as a failure with
                        // error 60 and goes through the same retry, ignore or abort choice as a
                        // file.
                        if (FolderExists(folder))
                            throw EZAException(60, {ExcludeBackslash(folder)}, "ZipArchiver");
                    }
                    b.Results.push_back({source, poMove, boDone, 0});
                } catch (const EZAException& e) {
                    DoProcessFileFailure(source, poMove, e.NativeError, e.ErrorCode, e.Message(), action);
                    if (action != fxaRetry)
                        b.Results.push_back({source, poMove, boFailed, e.NativeError});
                    if (action == fxaAbort) {
                        // Ends both passes: the sources not reached yet stay on disk, although the
                        // archive already holds their entries.
                        aborted = true;
                        // The first failure is kept for MoveFiles to raise after the update;
                        // throwing it from here would make a finished commit look failed.
                        if (!b.MoveFailure)
                            b.MoveFailure = std::current_exception();
                    }
                } catch (const std::exception&) {
                    // Never past the commit: the new archive is already in place.
                    b.Results.push_back({source, poMove, boFailed, 0});
                }
            } while (action == fxaRetry);
            } catch (...) {
                // A handler that raised: the pass ends, the caller of the move learns of it.
                aborted = true;
                if (!b.MoveFailure)
                    b.MoveFailure = std::current_exception();
            }
        }
    }
    FProgressEnabled = progress;
}

}  // namespace orvane

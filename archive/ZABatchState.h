#pragma once
// State of the file batches shared by their three parts (ZABatch: the archive-side loop
// and the public operations; ZABatchDisk: choosing files on disk; ZABatchExtract:
// writing entries into files). Internal to the archive library.

#include "ZABufferedStream.h"
#include "ZAReadOnlyStream.h"
#include "ZipArchiver.h"

#include <sys/types.h>

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// A folder handle of the extraction target, kept open across the entries of one batch so
// that each entry does not walk its whole path again.
class TZAFolderHandle {
public:
    TZAFolderHandle() = default;
    explicit TZAFolderHandle(int Fd) : m_Fd(Fd) {}
    ~TZAFolderHandle() { Reset(); }
    TZAFolderHandle(TZAFolderHandle&& o) noexcept : m_Fd(std::exchange(o.m_Fd, -1)) {}
    TZAFolderHandle& operator=(TZAFolderHandle&& o) noexcept
    {
        if (this != &o) {
            Reset();
            m_Fd = std::exchange(o.m_Fd, -1);
        }
        return *this;
    }
    int Fd() const { return m_Fd; }
    void Reset();

private:
    int m_Fd = -1;
};

struct TZABatchState {
    // Disk side of an add or a move.
    std::vector<std::string> Exclusions;
    int32_t SearchAttr = 0;
    bool Move = false;
    // Folders entered during the walk of one mask (device, inode): a link back to a folder
    // already on the way is not followed again.
    std::set<std::pair<dev_t, ino_t>> Visited;
    // The open archive file itself and its current volume: never taken as a source.
    std::vector<std::pair<dev_t, ino_t>> ArchiveFiles;

    // Outcome of the last batch.
    std::vector<TZABaseArchiver::TZABatchResult> Results;
    // The first failure that ended the removal of moved sources (raised by MoveFiles once
    // the commit is complete).
    std::exception_ptr MoveFailure;

    // Extraction target: the output folder (as given and resolved) and the folder of the
    // last entry written, both open.
    std::string RootPath, RootReal;
    TZAFolderHandle Root;
    std::string LastFolder;
    TZAFolderHandle Last;
    // Folder entries whose time (and stored Unix mode) are set once all files are in.
    struct TFolderFix {
        std::string Path;
        int64_t Time = 0;
        int Mode = -1;
    };
    std::vector<TFolderFix> FolderFixes;
    // Folders (device, inode) already cleared of what killed extractions left.
    std::set<std::pair<dev_t, ino_t>> Swept;

    void CloseTarget()
    {
        Swept.clear();
        Last.Reset();
        LastFolder.clear();
        Root.Reset();
        RootPath.clear();
        RootReal.clear();
    }
};

// A disk file as an entry's source: opened when first asked for its size or bytes (so
// that thousands of pending entries hold no open files), read with positioned reads.
// A file that cannot be opened raises native 33 with its name.
class TZADiskSource : public TZAReadOnlyStream {
public:
    explicit TZADiskSource(std::string Path) : m_Path(std::move(Path)) {}
    ~TZADiskSource() override;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Size() override;

private:
    void Open();
    // No more than the file held when it was opened: a file that grows meanwhile does not
    // make the entry longer than its header says.
    int64_t ReadPiece(int64_t Pos, uint8_t* Out, int64_t Count) override;
    std::string m_Path;
    int m_Fd = -1;
};

// The state of an archiver's batches, made on first use.
TZABatchState& BatchStateOf(std::shared_ptr<TZABatchState>& State);

// Holds the process's batch lock for a scope.
class TZAGlobalLockGuard {
public:
    TZAGlobalLockGuard() { TZABaseArchiver::EnterGlobalLock(); }
    ~TZAGlobalLockGuard() { TZABaseArchiver::LeaveGlobalLock(); }
    TZAGlobalLockGuard(const TZAGlobalLockGuard&) = delete;
    TZAGlobalLockGuard& operator=(const TZAGlobalLockGuard&) = delete;
};

// Masks on disk names, case-insensitive; a mask ending in "." also takes a name without
// an extension, as the platform's file search of the archive's home system does.
bool DiskMaskMatches(const std::string& Name, const std::string& Mask);
bool HasWildcards(const std::string& Mask);
// The name with every "/" turned into "\".
std::string Backslashed(std::string Name);

// An entry name made safe to place below an output folder: "\" separates folders, a
// drive or a leading separator is dropped, "." parts are dropped. False (nothing
// usable) for a name with a ".." part, a NUL byte, or nothing left.
bool ConfinedEntryName(const std::string& Name, std::string& Relative);

// Seconds since the epoch of an entry's modification time: the extended-timestamp block
// when the entry has one, else its DOS date and time as local time.
int64_t EntryModTime(const TDirItem& Item);

}  // namespace orvane

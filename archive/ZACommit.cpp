// The item writer: turns the pending changes of an update into bytes.
//
// Only what follows the first changed entry is rewritten: the records in front of it stay
// where they are, the kept records behind it are copied from a saved copy of the old
// tail, new and changed entries are written from their sources, and the directory comes
// last. Where that saved copy lives decides what a crash can do:
//
// - an archive file written in place: the old tail goes into the archive's journal
//   (ZAJournal.h), synced to disk before the first byte of the archive is overwritten;
//   the archive is synced before the journal goes, and an open after a crash puts the old
//   bytes back. Appending one entry costs the entry, the old directory saved and the new
//   one written.
// - an archive file most of which would be rewritten anyway (one of its first entries
//   went): the new archive is built in a temporary file beside it, synced and renamed
//   over it, which writes every byte once instead of twice. Not for an archive with more
//   than one name (hard links) or of another owner, which a rename would split off.
// - a split set: the new archive is built aside and then cut into volumes that replace
//   the old ones together (ZAVolumes.cpp).
// - an archive in memory or on a caller's stream: the old tail goes into a temporary file,
//   copied back on a rollback.
//
// A cancel, an abort or an error anywhere puts everything back as it was.
#include "UnicodeExtendedInfo.h"
#include "LockedTemp.h"
#include "ZABufferedStream.h"
#include "Stream.h"
#include "ZAJournal.h"
#include "ZATempFiles.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orvane {

namespace {

std::string TempFolder(const std::string& TempDir)
{
    if (!TempDir.empty())
        return TempDir;
    std::error_code ec;
    const auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : p.string();
}

// A new empty file with the prefix in the folder; its name.
std::string MakeTempFile(const std::string& Folder, const std::string& Prefix)
{
    std::string templ = (std::filesystem::path(Folder) / (Prefix + "XXXXXX")).string();
    const int fd = ::mkstemp(templ.data());
    if (fd < 0)
        throw EZAException(19, {templ}, "ZipArchiver").About("", errno);
    ::close(fd);
    return templ;
}

std::string FolderOfFile(const std::string& Path)
{
    const std::filesystem::path p(Path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// Flushes the data (and the length) of the open file Fd (named Name) to disk; a failure is
// the archive's write error, since a commit that cannot be made durable must not be
// reported done.
void SyncOrFail(int Fd, const std::string& Name)
{
    if (::fdatasync(Fd) != 0)
        throw EZAException(46).About(Name, errno);
}

bool InGroup(gid_t Gid)
{
    if (Gid == ::getegid())
        return true;
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    return std::find(groups, groups + std::max(n, 0), Gid) != groups + std::max(n, 0);
}

// Whether a new file renamed over the archive (the open file Fd, named RealPath) can take
// its place whole: one name, a plain file, ours, in a folder we may write, and a group the
// new file can be given (so that owner, group and mode stay as they were).
bool MayReplaceFile(const std::string& RealPath, int Fd)
{
    struct stat st {}, named {};
    const std::filesystem::path p(RealPath);
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    return Fd >= 0 && ::fstat(Fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (::geteuid() == 0 || InGroup(st.st_gid)) && ::lstat(RealPath.c_str(), &named) == 0 && SameInode(named, st) &&
           ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

void TZABaseArchiver::DropArchiveTail()
{
    m_TailStream.reset();
    if (!m_TailFileName.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_TailFileName, ec);
        m_TailFileName.clear();
    }
}

bool TZABaseArchiver::RecordReaches(const TDirItem& Stored, int64_t Start)
{
    TStream& archive = *FCompressedStream;
    const int64_t size = archive.Size();
    const int64_t at = Stored.LocalHeaderOffset();
    const int64_t data = Stored.CompressedSize();
    // A record that holds no bytes of the archive has nothing to lose.
    if (at < 0 || at >= size || Start >= size)
        return false;
    if (at >= Start)
        return true;
    // The record's bytes end at the end of its data (and descriptor), or at the end of the
    // file for a record cut short.
    if (data < 0 || data >= size - at - 30)
        return true;
    const int64_t least = at + 30 + data;
    if (least > Start)
        return true;
    if (Start - least > 2 * 0xFFFF + 24)
        return false;  // not even the longest name, extra field and descriptor reach
    TZAZipLocalHeader lh{};
    archive.SetPosition(at);
    if (archive.Read(&lh, 30) != 30)
        return false;
    const int64_t dataEnd = least + lh.nameLength + lh.extraLength;
    return std::min(size, dataEnd + StoredDescriptorLength(archive, dataEnd, lh, Stored)) > Start;
}

int64_t TZABaseArchiver::CommitStart(int& Kept)
{
    // Where the rewrite starts: at the first stored record behind the kept ones (the
    // directory for an update that only adds), and in front of every record that a kept
    // one does not own. An entry kept in place whose record reaches that far (directory
    // order is not always the order of the records) is rewritten too.
    TZADirManager& dm = *DMHandle;
    const TZADirArray& stored = dm.RBCDir;
    int64_t start = stored.Count() == 0 ? dm.StubSize : dm.CentralDirOffset;
    for (bool moved = true; moved;) {
        moved = false;
        for (int j = Kept; j < stored.Count(); ++j) {
            const int64_t at = stored.GetItemPtr(j)->LocalHeaderOffset();
            if (at >= 0)
                start = std::min(start, at);
        }
        for (int i = 0; i < Kept; ++i) {
            if (RecordReaches(*stored.GetItemPtr(i), start)) {
                Kept = i;
                moved = true;
                break;
            }
        }
    }
    return std::clamp<int64_t>(start, 0, FCompressedStream->Size());
}

void TZABaseArchiver::CommitChanges()
{
    if (FUpdateCount == 0)
        return;
    FUpdateCount = 0;
    TZADirManager& dm = *DMHandle;
    TZADirArray& CDir = dm.CDir;
    TZADirArray& RBCDir = dm.RBCDir;
    FProcessedFileNo = 0;
    FProcessedFileCount = 0;
    FProcessedFilesTotalSize = 0;
    FProcessedFilesSize = 0;
    FProgressCancel = false;
    FProgressEnabled = true;
    int firstModified = -1;
    for (int i = 0; i < CDir.Count(); ++i) {
        const TDirItem& it = *CDir.GetItemPtr(i);
        if (!it.Modified)
            continue;
        // Sizes come from the archive: summed without overflowing.
        const int64_t size = it.bHugeFile ? it.Zip64ExtInfo.uncompSize : int64_t(it.CentralDir.unCompSize);
        if (size > 0)
            FProcessedFilesTotalSize = size > INT64_MAX - FProcessedFilesTotalSize ? INT64_MAX : FProcessedFilesTotalSize + size;
        ++FProcessedFileCount;
        if (firstModified < 0)
            firstModified = i;
    }
    // Leading entries stay in place; a changed attribute or comment lives in the directory
    // only, so such an entry's record stays too (a copy would land on the same bytes).
    int k = 0;
    const int common = std::min(CDir.Count(), RBCDir.Count());
    while (k < common) {
        const TDirItem& now = *CDir.GetItemPtr(k);
        const TDirItem& was = *RBCDir.GetItemPtr(k);
        const bool sameRecord = !now.Modified || now.Operation == poChangeAttr || now.Operation == poChangeComment;
        if (now.Name != was.Name || !sameRecord || now.LocalHeaderOffset() != was.LocalHeaderOffset())
            break;
        ++k;
    }
    const bool commentChanged = std::exchange(m_CommentChanged, false);
    bool entriesChanged = k < CDir.Count() || k < RBCDir.Count();
    for (int i = 0; i < k && !entriesChanged; ++i)
        entriesChanged = CDir.GetItemPtr(i)->Modified;
    if (!entriesChanged && !commentChanged)
        return;  // nothing changed
    const TZAProcessOperation operation = firstModified >= 0   ? CDir.GetItemPtr(firstModified)->Operation
                                          : entriesChanged     ? poDelete
                                                               : poChangeComment;

    bool cancel = false;
    DoOverallProgress(0, operation, ppStart, cancel);
    if (cancel) {
        // Nothing written; the pending entries must not survive as if they were stored.
        dm.RestoreRollbackCopy();
        dm.ArchiveComment = m_RollbackComment;
        return;
    }

    m_StartOffset = CommitStart(k);
    m_StoredAt.clear();
    for (int j = 0; j < RBCDir.Count(); ++j)
        m_StoredAt.emplace(RBCDir.GetItemPtr(j)->LocalHeaderOffset(), j);
    FVolumeNumberInfo.SetFirstVolume(true);

    m_SavedEnd = {dm.CentralDirEnd, dm.Zip64CentralDirEnd, dm.Zip64CentralDirEndLocator, dm.CentralDirOffset,
                  m_RollbackComment};
    TStream& archive = *FCompressedStream;
    const bool onFile = !IsCustomStream && !FInMemory && !m_RealFileName.empty() && m_WriterLock.Held() &&
                        dynamic_cast<TFileStream*>(FOwnedStream.get()) != nullptr;
    const int64_t oldSize = archive.Size();
    const bool volumes = SpansVolumes();
    const bool aside =
        volumes || (onFile && (oldSize - m_StartOffset) * 2 > oldSize && MayReplaceFile(m_RealFileName, m_WriterLock.Fd()));
    const bool journaled = onFile && !aside;
    TZALockedTempFile newLock;  // held until the new file is renamed into place or removed
    std::unique_ptr<TFileStream> newFile;       // through newLock's descriptor
    std::unique_ptr<TZABufferedWriter> newOut;  // written through into newFile or the archive
    std::string newName;
    TZACommitLock readersWait;  // readers wait while the archive is written in place
    TZACommitState st;
    std::exception_ptr failure;
    bool aborted = false;
    try {
        if (aside) {
            const std::string target = volumes ? RealFileName(FFileName) : m_RealFileName;
            newName = newLock.Create(FolderOfFile(target), CommitTempPrefix(target));
            if (!volumes) {
                // The new file takes the old one's group and permissions (mkstemp makes it
                // 0600 in our own group); the owner is ours already.
                struct stat was {};
                if (::fstat(m_WriterLock.Fd(), &was) != 0 || ::fchown(newLock.Fd(), uid_t(-1), was.st_gid) != 0 ||
                    ::fchmod(newLock.Fd(), was.st_mode & 07777) != 0)
                    throw EZAException(19, {newName}, "ZipArchiver").Because("its group and permissions cannot be those of the archive");
            } else if (struct stat was {}; ::stat(target.c_str(), &was) == 0) {
                (void)::fchmod(newLock.Fd(), was.st_mode & 07777);  // the set's volumes keep their permissions
            }
            newFile = std::make_unique<TFileStream>(newLock.Fd(), newName, true);
            CopyRange(archive, 0, *newFile, std::min<int64_t>(m_StartOffset, archive.Size()));
            st.Old = &archive;
            st.OldBase = 0;
            newOut = std::make_unique<TZABufferedWriter>(*newFile);
            st.Out = newOut.get();
        } else if (journaled) {
            m_Journal = std::make_unique<TZAJournal>();
            m_Journal->Begin(m_RealFileName, m_WriterLock.Fd(), m_StartOffset, TempFolder(FTempDir));
            readersWait.Acquire(m_WriterLock.Fd(), m_StartOffset);
            archive.SetSize(m_StartOffset);
            m_Journal->Arm();
            archive.SetPosition(m_StartOffset);
            st.Old = &m_Journal->Saved();
            st.OldBase = m_Journal->Base();
            newOut = std::make_unique<TZABufferedWriter>(archive);
            newOut->SetPosition(m_StartOffset);
            st.Out = newOut.get();
        } else {
            m_TailFileName = MakeTempFile(TempFolder(FTempDir), "FC");
            m_TailStream = std::make_unique<TFileStream>(m_TailFileName, TFileStream::fmOpenReadWrite);
            CopyRange(archive, m_StartOffset, *m_TailStream, archive.Size() - m_StartOffset);
            archive.SetSize(m_StartOffset);
            archive.SetPosition(m_StartOffset);
            st.Old = m_TailStream.get();
            st.OldBase = m_StartOffset;
            st.Out = &archive;
        }
        m_Commit = &st;

        int i = k;
        while (i < CDir.Count() && !FProgressCancel) {
            TZAAction action;
            bool success;
            do {
                action = fxaIgnore;
                success = true;
                TDirItem& it = *CDir.GetItemPtr(i);
                if (!it.Modified || it.Operation == poRename || it.Operation == poChangeAttr || it.Operation == poChangeComment)
                    CopyStoredItem(i);
                else
                    success = WriteNewItem(i, action);
            } while (action == fxaRetry);
            if (action == fxaAbort || FProgressCancel) {
                aborted = action == fxaAbort;
                break;
            }
            if (success) {
                ++FProcessedFileNo;
                ++i;
                continue;
            }
            TDirItem& it = *CDir.GetItemPtr(i);
            int j = -1;
            if (it.Operation == poAdd || (it.Operation == poMove && !RBCDir.FileExists(it.Name, j))) {
                CDir.DeleteItem(i);
            } else {
                CopyStoredItem(i);
                ++i;
            }
        }
        if (!aborted && !FProgressCancel) {
            dm.SaveDir(true, st.Out);
            if (volumes) {
                newOut->Flush();
                newOut.reset();
                newFile.reset();
                WriteVolumesFrom(newName);  // the new archive becomes the set's volumes
                if (!FProgressCancel) {
                    std::error_code ec;
                    std::filesystem::remove(newName, ec);
                    newName.clear();
                }
            } else if (aside) {
                newOut->Flush();
                newOut.reset();
                if (!ReadsBackAsWritten(*newFile))
                    throw EZAException(57, "ZipArchiver");
                newFile.reset();
                SyncOrFail(newLock.Fd(), newName);
                // The old file's stream goes before the rename; the new one takes its place
                // and the writer's lock with it (the temporary is locked already).
                if (!TryLockFile(newLock.Fd()))
                    throw EZAException(32, "ZipArchiver");
                std::error_code ec;
                std::filesystem::rename(newName, m_RealFileName, ec);
                if (ec)
                    throw EZAException(19, {FFileName}, "ZipArchiver").Because(ec.message());
                newName.clear();
                FOwnedStream.reset();
                FCompressedStream = nullptr;
                m_WriterLock.Adopt(newLock.Detach());
                SyncPath(FolderOfFile(m_RealFileName), true);
                FOwnedStream = std::make_unique<TFileStream>(m_WriterLock.Fd(), FFileName, true);
                FCompressedStream = FOwnedStream.get();
                // Reading goes on through the renamed file.
                RebindDirStream();
            } else if (journaled) {
                newOut->Flush();
                newOut.reset();
                RebindDirStream();
                if (!ReadsBackAsWritten(archive))
                    throw EZAException(57, "ZipArchiver");
                SyncOrFail(m_WriterLock.Fd(), m_RealFileName);
                m_Journal->MarkCommitted();
                m_Journal->Finish();  // the commit point
                m_Journal.reset();
                readersWait.Release();
            } else if (!ReadsBackAsWritten(archive)) {
                throw EZAException(57, "ZipArchiver");
            }
            DropArchiveTail();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    m_Commit = nullptr;
    m_StoredAt.clear();
    for (int i = 0; i < CDir.Count(); ++i) {
        TDirItem& it = *CDir.GetItemPtr(i);
        if (it.bDestroyStream)
            it.Stream.reset(), it.bDestroyStream = false;
    }
    if (failure || aborted || FProgressCancel) {
        newOut.reset();  // what it still buffers is dropped
        newFile.reset();
        if (!newName.empty()) {
            std::error_code ec;
            std::filesystem::remove(newName, ec);
        }
        RollbackChanges();
        if (failure)
            std::rethrow_exception(failure);
        if (aborted && m_LastFailure)
            std::rethrow_exception(std::exchange(m_LastFailure, nullptr));
        return;
    }
    m_LastFailure = nullptr;
    m_RollbackComment = dm.ArchiveComment;
    RemoveMovedSources();
    cancel = false;
    DoOverallProgress(100, operation, ppEnd, cancel);
    if (FOptions.FlushBuffers && onFile && !journaled && !aside)
        SyncPath(FFileName, false);
}

bool TZABaseArchiver::ReadsBackAsWritten(TStream& Written)
{
    // Opened as the next reader opens it, the archive must give every entry at the place
    // and of the size the directory in memory says: a reader's guess (a self-extractor stub
    // taken to lie in front of the entries, a directory it refuses and rebuilds) must not
    // move or lose an entry of what was just written.
    TZADirSettings settings = DirSettings();
    settings.OpenCorruptedArchives = false;
    settings.SFXStub.clear();
    TZABufferedReader reader(Written);
    TZADirManager check(reader, false, settings, true);
    try {
        check.OpenDir();
    } catch (const std::exception&) {
        return false;
    }
    const TZADirArray& want = DMHandle->CDir;
    if (check.CDir.Count() != want.Count())
        return false;
    for (int i = 0; i < want.Count(); ++i) {
        const TDirItem& a = *want.GetItemPtr(i);
        const TDirItem& b = *check.CDir.GetItemPtr(i);
        if (a.LocalHeaderOffset() != b.LocalHeaderOffset() || a.CompressedSize() != b.CompressedSize() ||
            a.UncompressedSize() != b.UncompressedSize() || a.CentralDir.crc32 != b.CentralDir.crc32)
            return false;
    }
    return true;
}

void TZABaseArchiver::RebindDirStream()
{
    if (DMHandle && FCompressedStream)
        DMHandle->SetCompressedStream(*FCompressedStream);
}

void TZABaseArchiver::RollbackChanges()
{
    TZADirManager& dm = *DMHandle;
    dm.RestoreRollbackCopy();
    dm.CentralDirEnd = m_SavedEnd.End;
    dm.Zip64CentralDirEnd = m_SavedEnd.End64;
    dm.Zip64CentralDirEndLocator = m_SavedEnd.Locator;
    dm.CentralDirOffset = m_SavedEnd.DirOffset;
    dm.ArchiveComment = m_SavedEnd.Comment;
    m_CommentChanged = false;
    if (m_Journal && FCompressedStream) {
        try {
            m_Journal->RollBack();
        } catch (...) {
            // The journal stays beside the archive; until the next open puts the old bytes
            // back, this file is not read or written again.
            m_Journal.reset();
            RebindDirStream();
            AbandonArchive();
            return;
        }
        m_Journal.reset();
    } else if (m_TailStream && FCompressedStream) {
        TStream& archive = *FCompressedStream;
        archive.SetSize(m_StartOffset);
        archive.SetPosition(m_StartOffset);
        CopyRange(*m_TailStream, 0, archive, m_TailStream->Size());
    }
    DropArchiveTail();
    RebindDirStream();
}

void TZABaseArchiver::AbandonArchive()
{
    FActive = false;
    FUpdateCount = 0;
    DMHandle.reset();
    FOwnedStream.reset();
    FCompressedStream = nullptr;
    m_WriterLock.Release();
}

int TZABaseArchiver::StoredIndexOf(const TDirItem& Entry, const std::string& Name)
{
    TZADirArray& stored = DMHandle->RBCDir;
    // The record an entry came from: the one at its offset under its name (names may
    // repeat, or differ only in case, in archives of other tools); else the first of that
    // name, as for a replacement that failed and lost its offset.
    const auto [from, to] = m_StoredAt.equal_range(Entry.LocalHeaderOffset());
    for (auto p = from; p != to; ++p)
        if (stored.GetItemPtr(p->second)->Name == Name)
            return p->second;
    for (int j = 0; j < stored.Count(); ++j)
        if (stored.GetItemPtr(j)->Name == Name)
            return j;
    int j = -1;
    return stored.FileExists(Name, j) ? j : -1;
}

void TZABaseArchiver::CopyStoredItem(int i)
{
    TZADirManager& dm = *DMHandle;
    TDirItem& it = *dm.CDir.GetItemPtr(i);
    const bool rename = it.Modified && it.Operation == poRename;
    const int j = StoredIndexOf(it, rename ? it.OldName : it.Name);
    if (j < 0)
        throw EZAException(7, "ZipArchiver");
    const TDirItem old = dm.RBCDir.GetItem(j);
    if (it.Operation == poUpdate || it.Operation == poMove)
        dm.CDir.SetItem(i, old);
    TDirItem& cur = *dm.CDir.GetItemPtr(i);
    TStream& in = *m_Commit->Old;
    TStream& out = *m_Commit->Out;
    const int64_t oldPos = old.LocalHeaderOffset() - m_Commit->OldBase;
    // The stored record must lie in what was saved of the archive: a directory that names
    // bytes it does not have is a damaged archive, not a reason to copy something else.
    const int64_t saved = in.Size();
    if (oldPos < 0 || oldPos > saved - 30)
        throw EZAException(57, "ZipArchiver");
    TZAZipLocalHeader lh{};
    in.SetPosition(oldPos);
    in.ReadBuffer(&lh, 30);
    const int64_t data = old.CompressedSize();
    const int64_t room = saved - oldPos - 30 - int64_t(lh.nameLength) - lh.extraLength;
    if (data < 0 || room < 0 || data > room)
        throw EZAException(57, "ZipArchiver");
    // The record is copied as its local header describes it: another tool's central name
    // may differ from the local one in length.
    const int64_t dataEnd = oldPos + 30 + lh.nameLength + lh.extraLength + data;
    const int64_t length =
        30 + int64_t(lh.nameLength) + lh.extraLength + data + StoredDescriptorLength(in, dataEnd, lh, old);
    if (length > saved - oldPos)
        throw EZAException(57, "ZipArchiver");
    const int64_t pos = out.Position();
    if (pos < int64_t(kAllOnes32)) {
        cur.CentralDir.relOffsetLH = uint32_t(pos);
        if (old.CentralDir.unCompSize == kAllOnes32) {
            cur.CentralDir.relOffsetLH = kAllOnes32;
            cur.Zip64ExtInfo.relOffsetLH = pos;
        }
    } else {
        cur.bHugeFile = true;
        cur.CentralDir.relOffsetLH = kAllOnes32;
        cur.Zip64ExtInfo.relOffsetLH = pos;
    }
    if (rename)
        CopyRenamedItem(cur, old, oldPos);
    else
        CopyRange(in, oldPos, out, length);
}

}  // namespace orvane

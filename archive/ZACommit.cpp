// The item writer: turns the pending changes of an update into bytes.
//
// An archive on a file is never rewritten in place: the new archive is built in a
// temporary file beside it (the unchanged leading records copied byte for byte, then the
// kept and new entries, then the directory), flushed to disk and renamed over the old
// one. Until that rename the old file is untouched, so a failure, a cancel or a kill at
// any moment leaves every stored entry where it was. An archive in memory or on a
// caller's stream is rewritten in place from the first changed entry on, with the old
// tail kept in a temporary file and copied back byte for byte on a rollback.
#include "UnicodeExtendedInfo.h"
#include "ZATempFiles.h"
#include "ZABufferedStream.h"
#include "ZipArchiver.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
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
        throw EZAException(19, {templ}, "ZipArchiver");
    ::close(fd);
    return templ;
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
        FProcessedFilesTotalSize += it.bHugeFile ? it.Zip64ExtInfo.uncompSize : it.CentralDir.unCompSize;
        ++FProcessedFileCount;
        if (firstModified < 0)
            firstModified = i;
    }
    int k = 0;
    const int common = std::min(CDir.Count(), RBCDir.Count());
    while (k < common && CDir.GetItemPtr(k)->Name == RBCDir.GetItemPtr(k)->Name && !CDir.GetItemPtr(k)->Modified)
        ++k;
    if (k == CDir.Count() && k == RBCDir.Count())
        return;  // nothing changed
    const TZAProcessOperation operation = firstModified >= 0 ? CDir.GetItemPtr(firstModified)->Operation : poDelete;

    bool cancel = false;
    DoOverallProgress(0, operation, ppStart, cancel);
    if (cancel) {
        // Nothing written; the pending entries must not survive as if they were stored.
        dm.RestoreRollbackCopy();
        return;
    }

    if (k < RBCDir.Count())
        m_StartOffset = RBCDir.GetItemPtr(k)->LocalHeaderOffset();
    else if (RBCDir.Count() == 0)
        m_StartOffset = dm.StubSize;
    else
        m_StartOffset = dm.CentralDirEnd.offsetStartDir == kAllOnes32 ? int64_t(dm.Zip64CentralDirEnd.offsetStartDir)
                                                                      : int64_t(dm.CentralDirEnd.offsetStartDir);
    FVolumeNumberInfo.SetFirstVolume(true);

    m_SavedEnd = {dm.CentralDirEnd, dm.Zip64CentralDirEnd, dm.Zip64CentralDirEndLocator, dm.CentralDirOffset,
                  dm.ArchiveComment};
    TStream& archive = *FCompressedStream;
    const bool aside =
        (!IsCustomStream && !FInMemory && dynamic_cast<TFileStream*>(FOwnedStream.get()) != nullptr) || SpansVolumes();
    std::unique_ptr<TFileStream> newFile;
    std::unique_ptr<TZABufferedWriter> newOut;  // entries are written through it into newFile
    std::string newName;
    TZALockedTempFile newLock;  // held until the new file is renamed into place or removed
    TZACommitState st;
    std::exception_ptr failure;
    bool aborted = false;
    try {
        if (aside) {
            const std::filesystem::path target(FFileName);
            const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
            newName = newLock.Create(folder, CommitTempPrefix(FFileName));
            {
                // The new file takes the old one's permissions (mkstemp makes it 0600).
                std::error_code ec;
                const auto perms = std::filesystem::status(FFileName, ec).permissions();
                if (!ec)
                    std::filesystem::permissions(newName, perms, ec);
            }
            newFile = std::make_unique<TFileStream>(newName, TFileStream::fmOpenReadWrite);
            CopyRange(archive, 0, *newFile, std::min<int64_t>(m_StartOffset, archive.Size()));
            st.Old = &archive;
            st.OldBase = 0;
            newOut = std::make_unique<TZABufferedWriter>(*newFile);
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
            if (aside && SpansVolumes()) {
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
                newFile.reset();
                SyncPath(newName, false);
                // The old file's stream goes before the rename; the new one takes its place.
                FOwnedStream.reset();
                FCompressedStream = nullptr;
                std::error_code ec;
                std::filesystem::rename(newName, FFileName, ec);
                if (ec) {
                    FOwnedStream = std::make_unique<TFileStream>(FFileName, TFileStream::fmOpenReadWrite);
                    FCompressedStream = FOwnedStream.get();
                    throw EZAException(19, {FFileName}, "ZipArchiver");
                }
                const std::filesystem::path target(FFileName);
                SyncPath(target.has_parent_path() ? target.parent_path().string() : std::string("."), true);
                FOwnedStream = std::make_unique<TFileStream>(FFileName, TFileStream::fmOpenReadWrite);
                FCompressedStream = FOwnedStream.get();
                newName.clear();
                // Reading goes on through the renamed file.
                RebindDirStream();
            }
            DropArchiveTail();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    m_Commit = nullptr;
    for (int i = 0; i < CDir.Count(); ++i) {
        TDirItem& it = *CDir.GetItemPtr(i);
        if (it.bDestroyStream)
            it.Stream.reset(), it.bDestroyStream = false;
    }
    if (failure || aborted || FProgressCancel) {
        newOut.reset();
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
    RemoveMovedSources();
    cancel = false;
    DoOverallProgress(100, operation, ppEnd, cancel);
    if (FOptions.FlushBuffers && !IsCustomStream && !FInMemory && FFileName.size())
        SyncPath(FFileName, false);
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
    if (m_TailStream && FCompressedStream) {
        TStream& archive = *FCompressedStream;
        archive.SetSize(m_StartOffset);
        archive.SetPosition(m_StartOffset);
        CopyRange(*m_TailStream, 0, archive, m_TailStream->Size());
    }
    DropArchiveTail();
    RebindDirStream();
}

void TZABaseArchiver::CopyStoredItem(int i)
{
    TZADirManager& dm = *DMHandle;
    TDirItem& it = *dm.CDir.GetItemPtr(i);
    int j = -1;
    const bool rename = it.Modified && it.Operation == poRename;
    if (!dm.RBCDir.FileExists(rename ? it.OldName : it.Name, j))
        throw EZAException(7, "ZipArchiver");
    const TDirItem old = dm.RBCDir.GetItem(j);
    if (it.Operation == poUpdate || it.Operation == poMove)
        dm.CDir.SetItem(i, old);
    TDirItem& cur = *dm.CDir.GetItemPtr(i);
    TStream& in = *m_Commit->Old;
    TStream& out = *m_Commit->Out;
    const int64_t oldPos = old.LocalHeaderOffset() - m_Commit->OldBase;
    TZAZipLocalHeader lh{};
    in.SetPosition(oldPos);
    in.ReadBuffer(&lh, 30);
    const int64_t dataEnd = oldPos + 30 + lh.nameLength + lh.extraLength + old.CompressedSize();
    const int64_t length = 30 + int64_t(lh.nameLength) + lh.extraLength + old.CompressedSize() +
                           StoredDescriptorLength(in, dataEnd, lh, old);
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

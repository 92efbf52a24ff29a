// The archiver's options and properties, opening, the update bracket and closing.
#include "ZipArchiver.h"
#include "LockedTemp.h"
#include "ZABufferedStream.h"
#include "Stream.h"
#include "StreamPath.h"
#include "ZATempFiles.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

TZACompressionLevel LevelOfMode(int Mode)
{
    if (Mode <= 0)
        return clNone;
    if (Mode <= 3)
        return clFastest;
    if (Mode <= 6)
        return clNormal;
    return clMax;
}

int ModeOfLevel(TZACompressionLevel Level)
{
    switch (Level) {
    case clNone: return 0;
    case clFastest: return 1;
    case clNormal: return 6;
    default: return 9;
    }
}

int BufferSizeOfMode(int Mode)
{
    if (Mode >= 1 && Mode <= 3)
        return 0x80000;
    if (Mode >= 7 && Mode <= 9)
        return 0x180000;
    return 0x100000;
}

std::array<uint8_t, 2> ZlibHeaderOfMode(int Mode)
{
    if (Mode == 1 || Mode == 2)
        return {0x78, 0x01};
    if (Mode == 3 || Mode == 4)
        return {0x78, 0x5E};
    if (Mode == 5 || Mode == 6)
        return {0x78, 0x9C};
    return {0x78, 0xDA};
}

void TZAVolumeNumberInfo::SetFirstVolume(bool Value)
{
    if (Value)
        FVolumeNumber = 0, FVolumeKind = vnkFirst;
}

bool TZAVolumeNumberInfo::LastVolume() const
{
    return FLastVolumeNumber == -1 ? FVolumeKind == vnkLast : FVolumeNumber == FLastVolumeNumber;
}

void TZAVolumeNumberInfo::SetLastVolume(bool Value)
{
    if (Value)
        FVolumeNumber = FLastVolumeNumber, FVolumeKind = vnkLast;
}

bool TZAVolumeNumberInfo::IsEqualTo(const TZAVolumeNumberInfo& Other) const
{
    if (LastVolume())
        return Other.LastVolume();
    if (FirstVolume())
        return Other.FirstVolume();
    if (FVolumeNumber < 0)
        return FVolumeKind == Other.FVolumeKind;
    return FVolumeNumber == Other.FVolumeNumber;
}

int64_t TZASpanningOptions::GetVolumeSize(const TZAVolumeNumberInfo& Info) const
{
    if (Info.FirstVolume() && FirstVolumeSize > 0)
        return FirstVolumeSize;
    switch (VolumeSize) {
    case vsCustom: return FCustomVolumeSize;
    case vs1_44MB: return 1457664;
    case vs100MB: return 104857600;
    case vs200MB: return 209715200;
    case vs250MB: return 262144000;
    case vs600MB: return 629145600;
    case vs650MB: return 681574400;
    case vs700MB: return 734003200;
    case vs4700MB: return 4928307200LL;
    default: return -1;
    }
}

// ---------------------------------------------------------------------------------------

TZABaseArchiver::TZABaseArchiver()
{
    FVolumeNumberInfo.Init();
}

TZABaseArchiver::~TZABaseArchiver()
{
    CloseArchive();
}

TZipArchiver::TZipArchiver()
{
    isZIPFormat = true;
    FZip64Mode = zmDisabled;
    FORVANEFormat = false;
    InitCompressionMethod();
}

void TZABaseArchiver::SetCompressionLevel(TZACompressionLevel Value)
{
    FCompressionLevel = Value;
    FCompressionMode = uint8_t(ModeOfLevel(Value));
    InitCompressionMethod();
}

void TZABaseArchiver::SetCompressionMode(uint8_t Value)
{
    if (Value > 9)
        throw EZAException(5);
    FCompressionMode = Value;
    FCompressionLevel = LevelOfMode(Value);
    InitCompressionMethod();
}

void TZABaseArchiver::SetSpanningMode(TZASpanningMode Value)
{
    if (FActive)
        throw std::runtime_error("Cannot set spanning mode on open archive");
    FSpanningMode = Value;
}

void TZABaseArchiver::CheckActive() const
{
    if (!FActive)
        throw EZAException(13, "ZipArchiver");
}

void TZABaseArchiver::CheckNoUpdate() const
{
    if (FUpdateCount > 0)
        throw EZAException(26, "ZipArchiver");
}

void TZABaseArchiver::CheckSpannedChange() const
{
    if (FUpdateCount == 0 && DMHandle && DMHandle->CDir.Count() > 0 && FSpanningMode != smNone)
        throw EZAException(52, "ZipArchiver");
}

int64_t TZABaseArchiver::Size()
{
    CheckActive();
    return FCompressedStream->Size();
}

int TZABaseArchiver::FileCount()
{
    CheckActive();
    const bool recurse = FOptions.Recurse;
    FOptions.Recurse = true;
    int folders = 0;
    try {
        TZAArchiveItem f;
        for (bool found = FindFirst("*.*", f, 16); found; found = FindNext(f))
            if (f.ExternalFileAttributes & kAttrFolder)
                ++folders;
    } catch (...) {
        FOptions.Recurse = recurse;
        throw;
    }
    FOptions.Recurse = recurse;
    return DMHandle->CDir.Count() - folders;
}

bool TZABaseArchiver::Exists() const
{
    std::error_code ec;
    return !FFileName.empty() && std::filesystem::is_regular_file(FFileName, ec);
}

void TZABaseArchiver::SetActive(bool Value)
{
    if (Value == FActive)
        return;
    if (Value)
        OpenArchive();
    else
        CloseArchive();
}

std::string TZABaseArchiver::Comment() const
{
    return FActive && DMHandle ? DMHandle->ArchiveComment : std::string();
}

void TZABaseArchiver::SetComment(const std::string& Value)
{
    CheckActive();
    CheckSpannedChange();
    // The comment lives behind the end record: it is committed as any other change, so
    // that the directory is never rewritten without the old one saved first.
    BeginUpdate();
    DMHandle->ArchiveComment = Value;
    m_CommentChanged = true;
    EndUpdate();
}

void TZABaseArchiver::SetInMemory(bool Value)
{
    if (Value == FInMemory)
        return;
    if (FActive) {
        if (FInMemory) {
            if (FFileName.empty())
                throw EZAException(29, "ZipArchiver");
            {
                // The file takes the archive whole or not at all, and not from under
                // another writer.
                TZAWriterLock lock;
                const std::string real = RealFileName(FFileName);
                const auto got = lock.TryAcquire(real, TZAWriterLock::crEither);
                if (got == TZAWriterLock::lrBusy || got == TZAWriterLock::lrExists)
                    throw EZAException(32, "ZipArchiver");
                const std::filesystem::path p(real);
                TZALockedTempFile temp;
                const std::string name =
                    temp.Create(p.has_parent_path() ? p.parent_path().string() : std::string("."), CommitTempPrefix(real));
                try {
                    {
                        TFileStream out(name, TFileStream::fmOpenReadWrite);
                        FCompressedStream->SetPosition(0);
                        out.CopyFrom(*FCompressedStream, FCompressedStream->Size());
                    }
                    std::error_code ec;
                    std::filesystem::permissions(name, std::filesystem::perms(0666 & ~CreationMask()), ec);
                    SyncPath(name, false);
                    std::filesystem::rename(name, real, ec);
                    if (ec)
                        throw EZAException(19, {real}, "ZipArchiver").About("", ec.value());
                    SyncPath(p.has_parent_path() ? p.parent_path().string() : std::string("."), true);
                } catch (...) {
                    std::error_code ec;
                    std::filesystem::remove(name, ec);
                    throw;
                }
            }
            CloseArchive();
            FInMemory = false;
            OpenArchive();
        } else {
            CloseArchive();
            FInMemory = true;
            OpenArchive();
        }
    }
    FInMemory = Value;
}

TZADirSettings TZABaseArchiver::DirSettings() const
{
    // The directory manager reads the archiver's choices through this bridge, filled
    // afresh from the component at every open so that nothing is kept twice.
    TZADirSettings s;
    s.isZIPFormat = isZIPFormat;
    s.ORVANEFormat = FORVANEFormat;
    s.OpenCorruptedArchives = FOpenCorruptedArchives;
    s.OEMFileNames = FOptions.OEMFileNames;
    s.SFXStub = FSFXStub;
    s.VolumeNumber = 0;
    return s;
}

// ---------------------------------------------------------------------------------------

namespace {

bool CanOpenForWriting(const std::string& Path)
{
    const int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace

void TZABaseArchiver::OpenArchive()
{
    FUpdated = false;
    if (!FInMemory && FileNamePart(FFileName).empty())
        throw EZAException(9, "ZipArchiver");
    uint16_t mode = kFileModeCreate;
    if (!FInMemory && Exists())
        mode = CanOpenForWriting(FFileName) ? kFileModeReadWriteDenyWrite : kFileModeReadOnlyShared;
    if (mode == kFileModeCreate && !FInMemory) {
        // The file was not there: it is made here or not at all, never taken over from
        // another process that made it in the meantime.
        m_CreateNew = true;
        try {
            OpenArchive(mode);
        } catch (...) {
            m_CreateNew = false;
            throw;
        }
        m_CreateNew = false;
        return;
    }
    if (mode == kFileModeReadWriteDenyWrite) {
        // Another writer has the archive: it is opened for reading only, as a file that
        // cannot be opened for writing is.
        try {
            OpenArchive(mode);
            return;
        } catch (const EZAException&) {
            if (!m_LockBusy)
                throw;
        }
        mode = kFileModeReadOnlyShared;
        try {
            OpenArchive(mode);
        } catch (const EZAException& e) {
            // An archive another writer is still making is no archive yet: the writer is
            // the cause, not the bytes.
            if (e.NativeError != 35 && e.NativeError != 48 && e.NativeError != 57)
                throw;
            throw EZAException(32, "ZipArchiver").Because("another process is writing \"" + FFileName + "\"");
        }
        return;
    }
    OpenArchive(mode);
}

void TZABaseArchiver::PrepareFileAccess(uint16_t Mode)
{
    m_LockBusy = false;
    m_ReadView.reset();
    m_ReadLock.Release();
    m_ReadFile.reset();
    // A retry of the same archive (in the other variant) keeps what the first try found.
    if (m_JournalNoteOf != FFileName)
        m_JournalNote.clear();
    m_JournalNoteOf = FFileName;
    m_Created = {};
    // The name is resolved once; from here on the archive is reached through the
    // descriptor that was checked.
    m_RealFileName = RealFileName(FFileName);
    const bool writable = (Mode & 0xFF03) != 0;
    if (writable) {
        // A new split set has no file to lock until its commit writes one.
        if (Mode == kFileModeCreate && SpansVolumes() && !Exists())
            return;
        const auto create = Mode != kFileModeCreate ? TZAWriterLock::crExisting
                            : m_CreateNew           ? TZAWriterLock::crNew
                                                    : TZAWriterLock::crEither;
        switch (m_WriterLock.TryAcquire(m_RealFileName, create)) {
        case TZAWriterLock::lrBusy:
            m_LockBusy = true;
            throw EZAException(32, "ZipArchiver");
        case TZAWriterLock::lrExists:
            throw EZAException(32, "ZipArchiver").Because("\"" + FFileName + "\" was made by another process in the meantime");
        case TZAWriterLock::lrMissing:
            if (create != TZAWriterLock::crExisting)
                throw EZAException(19, {FFileName}, "ZipArchiver").About("", m_WriterLock.Errno());
            throw EZAException(33, {FFileName}, "ZipArchiver").About("", m_WriterLock.Errno());
        case TZAWriterLock::lrLocked: break;
        }
        if (m_WriterLock.Created())
            ::fstat(m_WriterLock.Fd(), &m_Created);
        const TZAJournalFinding found = RecoverJournal(m_RealFileName, m_WriterLock.Fd(), m_WriterLock);
        m_JournalNote = found.Note;
        if (found.Unfinished) {
            m_WriterLock.Release();
            throw EZAException(32, "ZipArchiver").Because(found.Note);
        }
        RemoveStaleCommitTemps(m_RealFileName);  // what a killed commit left beside the archive
        return;
    }
    for (int attempt = 0;; ++attempt) {
        // Never held up by what else may have taken the name (a pipe, a device).
        std::string why;
        const int fd = OpenRegularFile(FFileName, why);
        if (fd < 0)
            throw EFOpenError("Cannot open file \"" + FFileName + "\". " + why);
        m_ReadFile = std::make_unique<TFileStream>(fd, FFileName);
        struct stat st {};
        ::fstat(fd, &st);
        if (st.st_uid == ::geteuid()) {
            // The archive's owner finishes what an interrupted update left, when no writer
            // lives, and clears what a killed commit left beside it.
            if (HasJournal(m_RealFileName, fd)) {
                TZAWriterLock probe;
                struct stat locked {};
                if (probe.TryAcquire(m_RealFileName, TZAWriterLock::crExisting) == TZAWriterLock::lrLocked &&
                    ::fstat(probe.Fd(), &locked) == 0 && SameInode(locked, st))
                    m_JournalNote = RecoverJournal(m_RealFileName, probe.Fd(), probe).Note;
            }
            RemoveStaleCommitTemps(m_RealFileName);
        }
        // Held while the archive is open: a commit writing it in place waits for this
        // reader, and this reader for such a commit.
        m_ReadLock.Acquire(fd);
        // A commit that replaced the file while this reader waited: the new one is read.
        struct stat named {};
        if (attempt < 20 && ::stat(FFileName.c_str(), &named) == 0 && !SameInode(named, st)) {
            m_ReadLock.Release();
            m_ReadFile.reset();
            continue;
        }
        break;
    }
    const int fd = m_ReadFile->Fd();
    if (HasJournal(m_RealFileName, fd)) {
        // An update was interrupted, or its writer has not finished: the archive is read
        // as it was before it, where the journal allows.
        TZAJournalFinding found;
        m_ReadView = OpenJournalView(m_RealFileName, fd, found);
        if (!found.Note.empty())
            m_JournalNote = found.Note;
    }
}

void TZABaseArchiver::OpenArchive(uint16_t Mode)
{
    FUpdated = false;
    if (!FInMemory && FileNamePart(FFileName).empty())
        throw EZAException(10, "ZipArchiver");
    if (Mode != kFileModeCreate && !Exists() && FSpanningMode != smSpanning)
        throw EZAException(12, {FFileName}, "ZipArchiver");
    if (Mode != kFileModeCreate && !FInMemory && !Exists()) {
        // A spanned archive's directory is on its last disk: that disk is asked for.
        std::string name;
        bool cancel = false;
        DoRequestLastVolume(name, cancel);
        if (cancel)
            throw EZAException(45, "ZipArchiver");
        if (!Exists())
            throw EZAException(12, {FFileName}, "ZipArchiver");
    }
    if (Mode != kFileModeCreate && FInMemory)
        throw EZAException(28, {FFileName}, "ZipArchiver");
    CloseArchive();
    IsCustomStream = false;
    FileOpenMode = Mode;
    try {
        if (!FInMemory)
            PrepareFileAccess(Mode);
        InternalOpen();
    } catch (const EZAException& e) {
        ReleaseFileAccess();
        // A reader that could not read the archive whole because of an unfinished update
        // is told so.
        if (!m_JournalNote.empty() && (e.NativeError == 48 || e.NativeError == 35 || e.NativeError == 57))
            throw EZAException(e.NativeError, "ZipArchiver").Because(m_JournalNote);
        throw;
    } catch (...) {
        ReleaseFileAccess();
        throw;
    }
}

void TZABaseArchiver::InternalOpen()
{
    if (FileOpenMode == kFileModeCreate || FInMemory) {
        if (FInMemory || SpansVolumes()) {
            FOwnedStream = std::make_unique<TMemoryStream>();  // volumes are written by the commit
        } else {
            // Asked to create over an existing file: it is emptied, under the lock.
            if (!m_WriterLock.Created() && ::ftruncate(m_WriterLock.Fd(), 0) != 0)
                throw EFCreateError("Cannot create file \"" + FFileName + "\". " + std::strerror(errno));
            FOwnedStream = std::make_unique<TFileStream>(m_WriterLock.Fd(), FFileName, true);
        }
        FCompressedStream = FOwnedStream.get();
        DMHandle = std::make_unique<TZADirManager>(*FCompressedStream, true, DirSettings(), false);
    } else {
        FSpanningMode = smNone;
        FVolumeNumberInfo.Init();
        const bool writable = (FileOpenMode & 0xFF03) != 0;
        if (writable)
            FOwnedStream = std::make_unique<TFileStream>(m_WriterLock.Fd(), FFileName, true);
        else if (m_ReadView)
            FOwnedStream = std::move(m_ReadView);
        else
            FOwnedStream = std::make_unique<TZABufferedReader>(*m_ReadFile);
        FCompressedStream = FOwnedStream.get();
        TZADirSettings settings = DirSettings();
        DMHandle = std::make_unique<TZADirManager>(*FCompressedStream, false, settings, false);
        try {
            if (!OpenVolumeSet())
                DMHandle->OpenDir();
        } catch (...) {
            FSpanningMode = smNone;
            DMHandle.reset();
            FOwnedStream.reset();
            FCompressedStream = nullptr;
            throw;
        }
    }
    VolumeFileName = FFileName;
    FActive = true;
    if (AfterOpen)
        AfterOpen(*this);
}

void TZABaseArchiver::OpenArchive(TStream& Stream, bool Create)
{
    if (FSpanningMode != smNone)
        throw EZAException(51, "ZipArchiver");
    CloseArchive();
    IsCustomStream = true;
    m_RealFileName.clear();
    if (Create)
        Stream.SetSize(0);
    FCompressedStream = &Stream;
    DMHandle = std::make_unique<TZADirManager>(Stream, Create, DirSettings(), true);
    try {
        if (Create)
            DMHandle->SaveDir(true);
        else
            DMHandle->OpenDir();
    } catch (...) {
        DMHandle.reset();
        FCompressedStream = nullptr;
        throw;
    }
    FActive = true;
    if (AfterOpen)
        AfterOpen(*this);
}

void TZABaseArchiver::BeginUpdate()
{
    if (FSpanningMode != smNone && FUpdated)
        throw EZAException(62);
    if (FUpdateCount == 0) {
        SetActive(true);
        if ((FileOpenMode & 0xFF03) == 0 && !IsCustomStream && !FInMemory)
            throw EZAException(32, "ZipArchiver");
        // A directory rebuilt from the local records may lack entries whose records it
        // could not trust; a commit would write that guess as the archive and lose them.
        // Only a repair makes such an archive whole.
        if (DMHandle->Rebuilt())
            throw EZAException(48, "ZipArchiver");
        for (int i = 0; i < DMHandle->CDir.Count(); ++i)
            DMHandle->CDir.GetItemPtr(i)->Modified = false;
        DMHandle->SaveRollbackCopy();
        m_RollbackComment = DMHandle->ArchiveComment;
        m_CommentChanged = false;
    }
    ++FUpdateCount;
}

void TZABaseArchiver::EndUpdate()
{
    if (FUpdateCount <= 0)
        return;
    if (FUpdateCount == 1) {
        FUpdated = true;
        CommitChanges();
        if (FSpanningMode != smNone && FileOpenMode == kFileModeCreate)
            FileOpenMode = kFileModeReadWriteDenyWrite;
        return;
    }
    --FUpdateCount;
}

void TZABaseArchiver::CancelUpdate()
{
    if (FUpdateCount > 0) {
        FUpdateCount = 0;
        // Pending entries (without stored data) must never be taken for stored ones by a
        // later update: the directory goes back to what the archive holds.
        if (DMHandle) {
            DMHandle->RestoreRollbackCopy();
            DMHandle->ArchiveComment = m_RollbackComment;
        }
        m_CommentChanged = false;
    }
}

void TZABaseArchiver::CloseArchive()
{
    if (FActive) {
        try {
            CommitChanges();
            if (FCompressedStream && DMHandle && FCompressedStream->Size() == DMHandle->StubSize)
                DMHandle->SaveDir(true);
        } catch (...) {
            // Closing never fails; a commit that failed here has rolled itself back.
        }
        FActive = false;
    }
    DMHandle.reset();
    FOwnedStream.reset();
    FCompressedStream = nullptr;
    FUpdateCount = 0;
    ReleaseFileAccess();
}

void TZABaseArchiver::ReleaseFileAccess()
{
    m_ReadView.reset();
    if (FOwnedStream && !FActive)
        FOwnedStream.reset();  // it may read through the file below
    m_ReadLock.Release();
    m_ReadFile.reset();
    m_WriterLock.Release();
}

void TZABaseArchiver::RemoveCreatedArchive()
{
    const struct stat created = m_Created;
    const std::string name = m_RealFileName.empty() ? FFileName : m_RealFileName;
    // The lock stays held until the name is gone: no other writer takes the file between.
    const int held = m_WriterLock.Held() ? ::dup(m_WriterLock.Fd()) : -1;
    CloseArchive();
    struct stat now {};
    if (created.st_ino != 0 && ::lstat(name.c_str(), &now) == 0 && SameInode(now, created))
        ::unlink(name.c_str());
    if (held >= 0)
        ::close(held);
    m_Created = {};
}

}  // namespace orvane

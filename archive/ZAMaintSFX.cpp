// Self-extractors: a stub program followed by the archive, the directory's offsets moved
// by the stub's size so that readers find every entry from the new file's start.
#include "ZAMaintFiles.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <filesystem>

namespace orvane {

bool TZABaseArchiver::FastFileAppend(TStream& OutStream, TStream& InStream, const std::string& FileName)
{
    constexpr int64_t kBlock = 0x100000;
    OutStream.Seek(0, TSeekOrigin::soEnd);
    InStream.SetPosition(0);
    const int64_t total = InStream.Size();
    FProgressCancel = false;
    if (FProgressEnabled) {
        DoFileProgress(FileName, 0, poMakeSFX, ppStart, FProgressCancel);
        if (!FProgressCancel)
            DoOverallProgress(0, poMakeSFX, ppStart, FProgressCancel);
    }
    std::vector<uint8_t> buf(size_t(std::clamp<int64_t>(total, 1, kBlock)));
    int64_t done = 0;
    while (done < total && !FProgressCancel) {
        if (FProgressEnabled) {
            const double pct = double(done) / double(total) * 100;
            DoFileProgress(FileName, pct, poMakeSFX, ppProcess, FProgressCancel);
            if (!FProgressCancel)
                DoOverallProgress(pct, poMakeSFX, ppProcess, FProgressCancel);
            if (FProgressCancel)
                break;
        }
        const int64_t n = std::min<int64_t>(kBlock, total - done);
        if (InStream.Read(buf.data(), n) != n)
            return false;
        if (OutStream.Write(buf.data(), n) != n)
            return false;
        done += n;
    }
    // A cancelled copy is a part of the archive, not the archive.
    if (FProgressCancel)
        return false;
    if (FProgressEnabled) {
        bool cancel = false;
        DoFileProgress(FileName, 100, poMakeSFX, ppEnd, cancel);
        DoOverallProgress(100, poMakeSFX, ppEnd, cancel);
    }
    return true;
}

void TZABaseArchiver::MakeSFX(const std::string& SFXFileName)
{
    if (FSFXStub.empty())
        throw EZAException(17, "ZipArchiver");
    if (!DiskFileExists(FSFXStub))
        throw EZAException(18, {FSFXStub}, "ZipArchiver");
    if (FSpanningMode != smNone)
        throw EZAException(49, "ZipArchiver");
    if (FileNamePart(SFXFileName).empty())
        throw EZAException(9, "ZipArchiver");
    if (FUpdateCount > 0)
        CommitChanges();

    std::unique_ptr<TFileStream> stub;
    try {
        stub = std::make_unique<TFileStream>(NativePath(FSFXStub), TFileStream::fmOpenRead);
    } catch (const EStreamError&) {
        throw EZAException(18, {FSFXStub}, "ZipArchiver");
    }
    // The archive: the open one, or the file read with a directory of its own.
    std::unique_ptr<TFileStream> ownFile;
    std::unique_ptr<TZADirManager> ownDir;
    TStream* archive = FCompressedStream;
    TZADirManager* dir = DMHandle.get();
    if (!FActive) {
        if (!Exists())
            throw EZAException(12, {FFileName}, "ZipArchiver");
        try {
            ownFile = std::make_unique<TFileStream>(FFileName, TFileStream::fmOpenRead);
        } catch (const EStreamError&) {
            throw EZAException(33, {FFileName}, "ZipArchiver");
        }
        ownDir = std::make_unique<TZADirManager>(*ownFile, false, DirSettings(), false);
        ownDir->OpenDir();
        ownFile->SetPosition(0);
        archive = ownFile.get();
        dir = ownDir.get();
    }
    // A second stub in front of the first would move every offset twice.
    int64_t first = dir->CDir.Count() > 0 ? INT64_MAX : dir->StubSize;
    for (int i = 0; i < dir->CDir.Count(); ++i)
        first = std::min(first, dir->CDir.GetItemPtr(i)->LocalHeaderOffset());
    if (first != 0)
        throw EZAException(50, "ZipArchiver");

    // Everything is written under a temporary name beside the output and renamed into
    // place once complete: a failure or a cancel leaves no output behind.
    const std::string temp = MakeSiblingTempFile(SFXFileName);
    try {
        {
            TFileStream out(temp, TFileStream::fmOpenReadWrite);
            std::vector<uint8_t> buf(0x100000);
            for (;;) {
                const int64_t n = stub->Read(buf.data(), int64_t(buf.size()));
                if (n <= 0)
                    break;
                if (out.Write(buf.data(), n) != n)
                    throw EZAException(56, "ZipArchiver").Because(out.WriteFailure());
            }
            const int64_t stubSize = out.Size();
            const bool progress = FProgressEnabled;
            FProgressEnabled = true;
            const bool appended = FastFileAppend(out, *archive, FFileName);
            FProgressEnabled = progress;
            if (!appended)
                throw EZAException(56, "ZipArchiver").Because(out.WriteFailure());
            // The directory again, behind the copied entries, with every offset moved by
            // the stub's size (the size is known here; nothing is guessed from the bytes).
            out.SetSize(stubSize + dir->CentralDirOffset);
            TZADirManager outDir(out, false, DirSettings(), false);
            outDir.CDir.Assign(dir->CDir);
            outDir.ArchiveComment = dir->ArchiveComment;
            outDir.StubSize = stubSize;
            outDir.ApplyStubOffset();
            outDir.SaveDir(true);
        }
        // The stub's permissions go along: an executable stub gives an executable file.
        std::error_code ec;
        const auto perms = std::filesystem::status(NativePath(FSFXStub), ec).permissions();
        if (!ec)
            std::filesystem::permissions(temp, perms | std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         ec);
        ReplaceFileWith(temp, SFXFileName);
    } catch (...) {
        RemoveQuietly(temp);
        if (archive == FCompressedStream && FCompressedStream)
            FCompressedStream->SetPosition(0);
        throw;
    }
}

}  // namespace orvane

// Merging another archive into this one. The other archive's stored records (local
// header, data, descriptor) are copied as they are, without decompressing anything, so
// encrypted entries stay encrypted and every check value stays what it was. The merge is
// one update of this archive: its entries join the directory as pending entries whose
// data are the other's records, and the commit writes them, so a merge is kept whole or
// not at all, exactly as any other update (a cancel or a failure leaves the archive as
// it was).
#include "ZABufferedStream.h"
#include "ZipArchiver.h"

#include <sys/stat.h>

#include <vector>

namespace orvane {

struct TZAMergeState {
    std::string FileName;  // the other archive, as the caller named it
    int64_t Done = 0;      // bytes of its records copied so far
    int64_t Total = 0;     // bytes of all records to copy
};

namespace {

bool OneFileOnDisk(const std::string& A, const std::string& B)
{
    struct stat a {}, b {};
    return !A.empty() && !B.empty() && ::stat(A.c_str(), &a) == 0 && ::stat(B.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

uint32_t DosStamp(const TDirItem& Item)
{
    return uint32_t(Item.CentralDir.lastModDate) << 16 | Item.CentralDir.lastModTime;
}

}  // namespace

void TZipArchiver::MergeWith(const std::string& ArchiveFileName)
{
    CheckActive();
    CheckNoUpdate();
    FProgressEnabled = true;
    FProgressCancel = false;

    // The other archive, read only, others allowed to read and write. Its own variant is
    // found as the command-line tools find it: this archive's first, then the other one;
    // a damaged directory is rebuilt from the local headers only when neither has one.
    auto other = std::make_shared<TZipArchiver>();
    other->SetFileName(ArchiveFileName);
    other->FOptions.OverwriteMode = FOptions.OverwriteMode;
    other->FOptions.OEMFileNames = FOptions.OEMFileNames;
    auto open = [&](bool product, bool corrupted) {
        other->SetORVANEFormat(product);
        other->SetOpenCorruptedArchives(corrupted);
        other->OpenArchive(kFileModeReadOnlyShared);
    };
    try {
        open(FORVANEFormat, false);
    } catch (const EZAException& e) {
        if (e.NativeError != 48)
            throw;
        try {
            open(!FORVANEFormat, false);
        } catch (const EZAException& e2) {
            if (e2.NativeError != 48)
                throw;
            open(FORVANEFormat, true);
        }
    }

    DoFileProgress(ArchiveFileName, 0, poMerge, ppStart, FProgressCancel);
    if (!FProgressCancel)
        DoOverallProgress(0, poMerge, ppStart, FProgressCancel);
    // An archive merged with itself (under any name) ends as it was under every
    // overwrite mode: every entry would give way to its own record, or stay.
    const bool itself = !FInMemory && !IsCustomStream && OneFileOnDisk(FFileName, ArchiveFileName);
    if (!FProgressCancel && !itself) {
        TZADirArray& here = DMHandle->CDir;
        TZADirArray& theirs = other->DMHandle->CDir;
        // Every merged entry holds the other archive (through its stream) until the
        // commit has copied its record.
        const std::shared_ptr<TStream> source(other, other->FCompressedStream);
        auto state = std::make_shared<TZAMergeState>();
        state->FileName = ArchiveFileName;
        BeginUpdate();
        try {
            for (int i = 0; i < theirs.Count(); ++i) {
                const TDirItem& item = *theirs.GetItemPtr(i);
                // A record without a name (what a rebuild finds of a damaged header) cannot
                // be asked for, and would keep the directory from loading.
                if (item.Name.empty())
                    continue;
                int index = -1;
                bool take = true;
                if (here.FileExists(item.Name, index)) {
                    const TDirItem& old = *here.GetItemPtr(index);
                    // The question may switch the mode ("to all"); its answer counts as asked.
                    const TZAOverwriteMode mode = FOptions.OverwriteMode;
                    switch (mode) {
                    case omPrompt: {
                        std::string dest = FFileName + "\\" + old.Name;
                        take = false;
                        DoConfirmOverwrite(ArchiveFileName + "\\" + item.Name, dest, take);
                        break;
                    }
                    case omAlways: take = true; break;
                    case omNever: take = false; break;
                    case omIfNewer: take = DosStamp(item) > DosStamp(old); break;
                    case omIfOlder: take = DosStamp(item) < DosStamp(old); break;
                    }
                    // A refusal in the question ends the merge: what was taken stays.
                    if (!take && mode == omPrompt)
                        break;
                    if (!take)
                        continue;
                }
                TDirItem merged = item;
                merged.Modified = true;
                merged.Tagged = false;
                merged.Stream = source;
                merged.bDestroyStream = true;
                merged.Position = 0;
                merged.SourceRecordOffset = item.LocalHeaderOffset();
                merged.SrcFileName = item.Name;
                merged.Password.clear();
                if (index < 0) {
                    merged.Operation = poAdd;
                    index = here.Count();
                    here.SetCount(index + 1);
                } else {
                    // An entry this merge added before (a name the other archive holds
                    // twice) is still new here.
                    const TDirItem& old = *here.GetItemPtr(index);
                    merged.Operation = old.Modified && old.Operation == poAdd ? poAdd : poUpdate;
                }
                here.SetItem(index, merged);
                // The record's length for the progress: header, name, extra, data.
                TZAZipLocalHeader lh{};
                TStream& in = *source;
                if (SeekExactly(in, merged.SourceRecordOffset) && in.Read(&lh, 30) == 30)
                    state->Total += 30 + int64_t(lh.nameLength) + lh.extraLength + merged.CompressedSize();
            }
        } catch (...) {
            CancelUpdate();
            throw;
        }
        m_Merge = state;
        try {
            EndUpdate();
        } catch (...) {
            m_Merge.reset();
            throw;
        }
        m_Merge.reset();
    }
    bool cancel = false;
    DoFileProgress(ArchiveFileName, 100, poMerge, ppEnd, cancel);
    DoOverallProgress(100, poMerge, ppEnd, cancel);
}

bool TZABaseArchiver::CopyMergedItem(int i, TZAAction& Action)
{
    TDirItem& it = *DMHandle->CDir.GetItemPtr(i);
    TStream& out = *m_Commit->Out;
    try {
        if (!it.Stream)
            throw EZAException(8, "ZipArchiver");
        TStream& in = *it.Stream;
        const int64_t at = it.SourceRecordOffset;
        TZAZipLocalHeader lh{};
        if (!SeekExactly(in, at) || in.Read(&lh, 30) != 30 || !IsLocalSignature(lh.signature))
            throw EZAException(8, "ZipArchiver");
        const int64_t dataEnd = at + 30 + lh.nameLength + lh.extraLength + it.CompressedSize();
        if (it.CompressedSize() < 0 || dataEnd > in.Size())
            throw EZAException(8, "ZipArchiver");
        const int64_t length = dataEnd - at + StoredDescriptorLength(in, dataEnd, lh, it);

        const int64_t pos = out.Position();
        if (pos >= int64_t(kAllOnes32)) {
            it.bHugeFile = true;
            it.CentralDir.relOffsetLH = kAllOnes32;
            it.Zip64ExtInfo.relOffsetLH = pos;
        } else {
            it.CentralDir.relOffsetLH = uint32_t(pos);
        }
        // The record joins this archive's variant; everything else stays as stored.
        lh.signature = SignatureSetOf(isZIPFormat, FORVANEFormat).Local;
        out.WriteBuffer(&lh, 30);

        TZAMergeState* merge = m_Merge.get();
        std::vector<uint8_t> buf(size_t(std::clamp<int64_t>(length - 30, 1, 0x100000)));
        if (!SeekExactly(in, at + 30))
            throw EZAException(8, "ZipArchiver");
        for (int64_t left = length - 30; left > 0;) {
            if (merge) {
                FProgress = merge->Done;
                FProgressMax = merge->Total;
                const double pct = merge->Total > 0 ? double(merge->Done) / double(merge->Total) * 100 : 100;
                DoFileProgress(merge->FileName, pct, poMerge, ppProcess, FProgressCancel);
                if (!FProgressCancel)
                    DoOverallProgress(pct, poMerge, ppProcess, FProgressCancel);
                if (FProgressCancel)
                    return false;
            }
            const int64_t n = std::min<int64_t>(left, int64_t(buf.size()));
            if (in.Read(buf.data(), n) != n)
                throw EZAException(8, "ZipArchiver");
            if (!WriteWithRetry(out, buf.data(), n))
                return false;
            if (merge)
                merge->Done += n;
            left -= n;
        }
        it.SourceRecordOffset = -1;  // stored here now
        it.Stream.reset();
        it.bDestroyStream = false;
        return true;
    } catch (const EZAException& e) {
        DoProcessFileFailure(it.Name, it.Operation, e.NativeError, e.ErrorCode, e.Message(), Action);
        if (Action == fxaAbort)
            m_LastFailure = std::current_exception();
        return false;
    }
}

}  // namespace orvane

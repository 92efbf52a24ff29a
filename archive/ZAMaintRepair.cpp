// Repairing an archive: every entry that still decompresses with a matching check is
// stored anew in a fresh archive; the others are reported, never stored as if intact.
//
// The directory is taken from the central directory when that is sound, else rebuilt
// from the local headers. The new archive is written under a temporary name beside the
// target and renamed into place only when complete, so the damaged archive (or an
// existing output) is untouched by a failed repair.
#include "ZABufferedStream.h"
#include "ZAMaintFiles.h"
#include "ZAStrFunc.h"
#include "ZipArchiver.h"

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace orvane {

namespace {

// The first Count bytes of a stream, read only: a damaged directory and everything behind
// it are out of sight, so the entries are found from their local headers.
class TZAHeadStream : public TZAStreamWindow {
public:
    TZAHeadStream(TStream& S, int64_t Count) : TZAStreamWindow(S, 0, Count) {}
    void SetSize(int64_t) override {}
};

std::string Slashed(std::string s)
{
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Offsets of every local header signature in the stream, in order.
std::vector<int64_t> SignatureOffsets(TStream& S, uint32_t Signature)
{
    std::vector<int64_t> hits;
    const int64_t size = S.Size();
    std::vector<uint8_t> buf(0x100000 + 3);
    uint8_t sig[4];
    std::memcpy(sig, &Signature, 4);
    for (int64_t from = 0; size - from >= 4;) {
        const int64_t n = std::min<int64_t>(int64_t(buf.size()), size - from);
        S.SetPosition(from);
        S.ReadBuffer(buf.data(), n);
        for (int64_t i = 0; i + 4 <= n; ++i)
            if (std::memcmp(buf.data() + i, sig, 4) == 0)
                hits.push_back(from + i);
        if (from + n >= size)
            break;
        from += n - 3;
    }
    return hits;
}

// Whether a local header looks like one a writer made (not signature bytes by chance).
bool PlausibleLocalHeader(const TZAZipLocalHeader& lh)
{
    static constexpr uint16_t kMethods[] = {0, 1, 6, 8, 9, 12, 14, 93, 95, 98, 99};
    return lh.nameLength > 0 && lh.nameLength <= 1024 && (lh.extractVersion & 0xFF) <= 63 &&
           std::find(std::begin(kMethods), std::end(kMethods), lh.compMethod) != std::end(kMethods);
}

}  // namespace

bool TZABaseArchiver::DirectoryIsSound()
{
    TZADirManager& dm = *DMHandle;
    const int64_t dirStart = dm.CentralDirOffset;
    if (dm.CDir.Count() == 0)  // an end record that counts no entries but a directory of some size
        return dm.CentralDirEnd.centralDirSize == 0 && dm.Zip64CentralDirEnd.centralDirSize == 0;
    for (int i = 0; i < dm.CDir.Count(); ++i) {
        const TDirItem& it = *dm.CDir.GetItemPtr(i);
        if (it.CentralDir.signature != kZipCentralSig && it.CentralDir.signature != kLegacyCentralSig)
            return false;
        const int64_t at = it.LocalHeaderOffset();
        if (at < 0 || at >= dirStart || it.Name.empty())
            return false;
    }
    return true;
}

void TZABaseArchiver::RepairArchive(const std::string& OutputFileName)
{
    if (FActive)
        throw EZAException(37, "ZipArchiver");
    if (FileNamePart(FFileName).empty())
        throw EZAException(9, "ZipArchiver");
    if (!Exists())
        throw EZAException(12, {FFileName}, "ZipArchiver");
    // A link (to the archive, or where the output goes) stays: the file behind it is replaced.
    const std::string target = RealFileName(OutputFileName.empty() ? FFileName : OutputFileName);
    TZAWriterLock writer;  // held until the repaired file has replaced the archive
    if (OutputFileName.empty()) {
        // The archive itself is replaced: one that another writer has, or that cannot be
        // written, fails before any work.
        if (writer.TryAcquire(RealFileName(FFileName), TZAWriterLock::crExisting) == TZAWriterLock::lrBusy)
            throw EZAException(32, "ZipArchiver");
        const int fd = ::open(FFileName.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            throw EZAException(33, {FFileName}, "ZipArchiver").About("", errno);
        ::close(fd);
    }
    m_RepairReport.clear();
    const bool openCorrupted = FOpenCorruptedArchives;
    const bool extractCorrupted = FExtractCorruptedFiles;
    const bool progress = FProgressEnabled;
    std::string outName, dataName;
    std::unique_ptr<TFileStream> source;
    std::unique_ptr<TStream> head;
    std::unique_ptr<TFileStream> data;
    std::unique_ptr<TZipArchiver> out;
    std::exception_ptr failure;
    try {
        FOpenCorruptedArchives = true;
        FExtractCorruptedFiles = true;  // a damaged entry is a result here, not an error
        FProgressEnabled = false;
        OpenArchive(kFileModeReadOnlyShared);
        bool rebuilt = DMHandle->CentralDirOffset >= FCompressedStream->Size();
        if (!rebuilt && !DirectoryIsSound()) {
            const int64_t dirStart = DMHandle->CentralDirOffset;
            CloseArchive();
            source = std::make_unique<TFileStream>(FFileName, TFileStream::fmOpenRead);
            head = std::make_unique<TZAHeadStream>(*source, dirStart);
            try {
                OpenArchive(*head, false);
                rebuilt = true;
            } catch (const EZAException& e) {
                if (e.NativeError != 35)
                    throw;
                // No local header in front of the directory: what the directory says is all there is.
                OpenArchive(kFileModeReadOnlyShared);
            }
        }

        if (const int64_t uncounted = DMHandle->UncountedRecords(); uncounted > 0) {
            TZARepairItem note;
            note.Note = note.Recovered = true;
            note.Message = "the end record counts " + std::to_string(DMHandle->CDir.Count() - uncounted) +
                           " entries (a count that wrapped); the directory holds " + std::to_string(DMHandle->CDir.Count());
            m_RepairReport.push_back(std::move(note));
        }

        outName = MakeSiblingTempFile(target);
        dataName = MakeScratchFile(FTempDir, "FR");
        data = std::make_unique<TFileStream>(dataName, TFileStream::fmOpenReadWrite);
        out = std::make_unique<TZipArchiver>();
        TZABaseArchiver& o = *out;
        // The legacy signature set is only read; its entries go to the ZIP variant.
        o.isZIPFormat = isZIPFormat || !FORVANEFormat;
        o.FORVANEFormat = FORVANEFormat;
        o.FZip64Mode = FZip64Mode == zmAlways ? zmAlways : zmAuto;
        o.SetCompressionMode(FCompressionMode);
        o.FCompressionAlgorithm = FCompressionAlgorithm;
        o.FUnicodeFilenames = FUnicodeFilenames;
        o.FOptions.OEMFileNames = FOptions.OEMFileNames;
        o.FTempDir = FTempDir;
        o.FFileName = outName;
        o.OpenArchive(kFileModeCreate);
        o.BeginUpdate();

        TZADirArray& CDir = DMHandle->CDir;
        TMemoryStream empty;
        int64_t coveredEnd = -1;
        std::map<int64_t, size_t> unnamedLost;  // local header offset -> its report
        std::vector<std::pair<int64_t, int64_t>> recoveredRanges;
        // Encryption settings that one commit applies to every encrypted entry it writes.
        bool groupEncrypted = false;
        TZACryptoAlgorithm groupAlgorithm = caPkzipClassic;
        std::string groupPassword;
        for (int i = 0; i < CDir.Count(); ++i) {
            const TDirItem it = CDir.GetItem(i);
            const int64_t offset = it.LocalHeaderOffset();
            // A rebuilt directory also finds records stored inside another entry's data
            // (an archive kept in an archive); they are that entry's bytes, not entries.
            if (rebuilt && offset < coveredEnd)
                continue;
            TZARepairItem report;
            report.FileName = it.Name;
            std::string name = Slashed(it.Name);
            // A rebuilt directory guesses folders from empty sizes; the name tells.
            const bool folder = (!name.empty() && name.back() == '/') || (!rebuilt && it.IsFolder());
            if (folder && !name.empty() && name.back() != '/')
                name += '/';
            uint32_t attr = it.CentralDir.externalAttr;
            if (folder)
                attr |= kAttrFolder;
            else
                attr = rebuilt ? kAttrArchive : attr & ~kAttrFolder;

            const int64_t start = data->Size();
            try {
                if (name.find_first_not_of('/') == std::string::npos)
                    throw EZAException(9, "ZipArchiver");
                // No writer stores a NUL in a name: such a name is what is left of a header
                // that was overwritten, and the entry behind it is no longer the one stored.
                if (name.find('\0') != std::string::npos)
                    throw EZAException(8, "ZipArchiver");
                if (!folder) {
                    TZAZipLocalHeader lh{};
                    FCompressedStream->SetPosition(offset);
                    // A record without its header, or a deflate stream of no bytes (a data
                    // descriptor that was not found), cannot be checked.
                    if (FCompressedStream->Read(&lh, 30) != 30 || !IsLocalSignature(lh.signature) ||
                        (it.CompressionMethod == 8 && it.CompressedSize() == 0))
                        throw EZAException(8, "ZipArchiver");
                    data->SetPosition(start);
                    if (!ExtractItem(i, *data, 0, 0))
                        throw EZAException(8, "ZipArchiver");
                    if (rebuilt)
                        coveredEnd = std::max(FCompressedStream->Position(), offset + 30);
                }
            } catch (const EZAException& e) {
                report.NativeError = e.NativeError;
                report.Message = e.what();
            } catch (const EStreamError&) {
                const EZAException e(8, "ZipArchiver");
                report.NativeError = e.NativeError;
                report.Message = e.what();
            }
            if (report.NativeError != 0) {
                data->SetSize(start);
                // A header whose name was overwritten: the directory, where it survives,
                // still knows what the entry was called.
                if (rebuilt && (it.Name.empty() || it.Name.find('\0') != std::string::npos))
                    unnamedLost[offset] = m_RepairReport.size();
                m_RepairReport.push_back(std::move(report));
                continue;
            }

            const bool encrypted = !folder && (it.CentralDir.genPurposeFlag & kFlagEncrypted);
            if (encrypted) {
                const TZACryptoAlgorithm algorithm = it.ZAEncryptionAlgorithm;
                const bool aes = algorithm != caPkzipClassic;
                if (groupEncrypted && (algorithm != groupAlgorithm || (aes && FPassword != groupPassword))) {
                    o.EndUpdate();
                    o.BeginUpdate();
                    groupEncrypted = false;
                }
                if (!groupEncrypted) {
                    groupEncrypted = true;
                    groupAlgorithm = algorithm;
                    groupPassword = FPassword;
                    o.FZACryptoAlgorithm = algorithm;
                }
                o.FPassword = FPassword;
            } else {
                o.FPassword.clear();  // an entry stored in the clear stays so
            }
            const int64_t size = data->Size() - start;
            if (size == 0)
                o.AddFromStream(name, empty, true, 0, 0, int32_t(attr), 0);
            else
                o.AddFromStream(name, *data, false, start, size, int32_t(attr), 0);
            int index = -1;
            if (o.DMHandle->CDir.FileExists(name, index)) {
                // What the entry was, apart from its data: time, attributes and comment.
                TDirItem& added = *o.DMHandle->CDir.GetItemPtr(index);
                added.CentralDir.lastModTime = it.CentralDir.lastModTime;
                added.CentralDir.lastModDate = it.CentralDir.lastModDate;
                added.CentralDir.internalAttr = it.CentralDir.internalAttr;
                added.Comment = it.Comment;
                added.CentralDir.commentLength = uint16_t(std::min<size_t>(it.Comment.size(), 0xFFFF));
            }
            report.Recovered = true;
            m_RepairReport.push_back(std::move(report));
            if (rebuilt && !folder)
                recoveredRanges.emplace_back(offset, coveredEnd);
        }
        if (rebuilt) {
            // Records the rebuilt directory left out (a header whose sizes run past the
            // end of a cut archive) are lost entries too: they are named in the report.
            std::set<int64_t> listed;
            std::set<std::string> accounted;  // stored names of the entries reported so far
            for (int i = 0; i < CDir.Count(); ++i) {
                listed.insert(CDir.GetItemPtr(i)->LocalHeaderOffset());
                if (CDir.GetItemPtr(i)->HasNameBytes)
                    accounted.insert(CDir.GetItemPtr(i)->NameBytes);
            }
            TStream& s = *FCompressedStream;
            const int64_t size = s.Size();
            for (const int64_t at : SignatureOffsets(s, SignatureSetOf(isZIPFormat, FORVANEFormat).Local)) {
                const bool inside = std::any_of(recoveredRanges.begin(), recoveredRanges.end(),
                                                [at](const auto& r) { return at >= r.first && at < r.second; });
                if (inside || listed.count(at) || size - at < 30)
                    continue;
                TZAZipLocalHeader lh{};
                s.SetPosition(at);
                s.ReadBuffer(&lh, 30);
                if (!PlausibleLocalHeader(lh) || size - at - 30 < lh.nameLength)
                    continue;
                std::string bytes(lh.nameLength, '\0');
                s.ReadBuffer(bytes.data(), lh.nameLength);
                accounted.insert(bytes);
                TZARepairItem report;
                report.FileName = (lh.genPurposeFlag & kFlagUtf8) ? bytes : DMHandle->Settings().Codec.DecodeEntryName(bytes);
                const EZAException e(8, "ZipArchiver");
                report.NativeError = e.NativeError;
                report.Message = e.what();
                m_RepairReport.push_back(std::move(report));
            }
            // An entry whose local header is gone altogether is still named by what is left
            // of the directory: a record there whose name no entry above carries is lost too.
            TStream& whole = source ? *source : s;
            const int64_t wholeSize = whole.Size();
            const TZANameCodec& codec = DMHandle->Settings().Codec;
            for (const int64_t at : SignatureOffsets(whole, kZipCentralSig)) {
                const bool inside = std::any_of(recoveredRanges.begin(), recoveredRanges.end(),
                                                [at](const auto& r) { return at >= r.first && at < r.second; });
                if (inside || wholeSize - at < 46)
                    continue;
                TZAZipCentralDir cd{};
                whole.SetPosition(at);
                whole.ReadBuffer(&cd, 46);
                if (cd.nameLength == 0 || cd.nameLength > 1024 || wholeSize - at - 46 < cd.nameLength)
                    continue;
                std::string bytes(cd.nameLength, '\0');
                whole.ReadBuffer(bytes.data(), cd.nameLength);
                if (bytes.find('\0') != std::string::npos || !accounted.insert(bytes).second)
                    continue;
                std::string name;
                if ((cd.genPurposeFlag & kFlagUtf8) || IsNonAsciiUtf8(bytes))
                    name = bytes;
                else if (FOptions.OEMFileNames && !IsAnsiNameVersion(cd.versionMadeBy))
                    name = codec.Oem().ToUtf8(bytes);
                else
                    name = codec.DecodeAnsi(bytes);
                if (const auto unnamed = unnamedLost.find(int64_t(cd.relOffsetLH)); unnamed != unnamedLost.end()) {
                    m_RepairReport[unnamed->second].FileName = name;
                    continue;
                }
                TZARepairItem report;
                report.FileName = name;
                const EZAException e(8, "ZipArchiver");
                report.NativeError = e.NativeError;
                report.Message = e.what();
                m_RepairReport.push_back(std::move(report));
            }
        }
        o.EndUpdate();
        o.CloseArchive();
    } catch (...) {
        failure = std::current_exception();
    }
    if (out) {
        out->CancelUpdate();  // nothing more is written into the unfinished output
        out.reset();
    }
    CloseArchive();
    head.reset();
    source.reset();
    data.reset();
    RemoveQuietly(dataName);
    FOpenCorruptedArchives = openCorrupted;
    FExtractCorruptedFiles = extractCorrupted;
    FProgressEnabled = progress;
    if (failure) {
        RemoveQuietly(outName);
        std::rethrow_exception(failure);
    }
    ReplaceFileWith(outName, target);
}

}  // namespace orvane

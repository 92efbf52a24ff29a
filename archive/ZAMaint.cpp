// Maintenance operations on the entries of an open archive: renaming, attributes and
// comments (directory-only changes that the commit copies as stored), the password check
// of one entry and the check whether a file can be opened as an archive.
#include "UnicodeExtendedInfo.h"
#include "ZABufferedStream.h"
#include "ZAStrFunc.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cstring>

namespace orvane {

namespace {

std::string Slashed(std::string s)
{
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string WithoutTrailingSlashes(std::string s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

bool StartsWithNoCase(const std::string& Text, const std::string& Prefix)
{
    return Text.size() >= Prefix.size() && LowerCaseName(Text.substr(0, Prefix.size())) == LowerCaseName(Prefix);
}

bool EndsWithNoCase(const std::string& Text, const std::string& Suffix)
{
    return Text.size() >= Suffix.size() && LowerCaseName(Text.substr(Text.size() - Suffix.size())) == LowerCaseName(Suffix);
}

// The new name of the entry a rename found. The name that was asked for is the whole
// stored name or its last part (the search finds both); only that part changes, so that
// the same text elsewhere in the path stays as it is. A mask with wildcards replaces its
// literal occurrences, which leaves the name as it was.
std::string RenamedName(const std::string& Stored, const std::string& Asked, const std::string& NewName, bool Folder)
{
    const std::string base = WithoutTrailingSlashes(Stored);
    std::string asked = WithoutTrailingSlashes(Slashed(Asked));
    if (asked.size() >= 2 && asked[1] == ':')
        asked.erase(0, 2);
    std::string renamed;
    if (LowerCaseName(base) == LowerCaseName(asked))
        renamed = NewName;
    else if (EndsWithNoCase(base, "/" + asked))
        renamed = base.substr(0, base.size() - asked.size()) + NewName;
    else
        renamed = ReplaceText(base, asked, NewName, rfReplaceAll | rfIgnoreCase);
    return Folder ? renamed + "/" : renamed;
}

}  // namespace

// --------------------------------------------------------------------------- renaming

void TZABaseArchiver::RenameFile(const std::string& OldName, const std::string& NewName)
{
    CheckActive();
    TZAArchiveItem f;
    if (!FindFirst(OldName, f, kDefaultSearchAttr, {}))
        throw EZAException(30, {OldName}, "ZipArchiver");
    const int index = f.Handle.ItemNo;
    const std::string newName = Slashed(NewName);
    const std::string newBase = WithoutTrailingSlashes(newName);
    if (newBase.empty())
        throw EZAException(9, "ZipArchiver");
    TZADirArray& CDir = DMHandle->CDir;
    const TDirItem& found = *CDir.GetItemPtr(index);
    const bool folder = found.IsFolder();
    // A file entry under a folder's name would be taken for a folder by every reader.
    if (!folder && newName.back() == '/')
        throw EZAException(23, {NewName}, "ZipArchiver");
    const std::string former = found.Name;
    const std::string renamed = RenamedName(former, OldName, newBase, folder);

    // Everything below a folder moves with it: the entries whose names start with the
    // folder's (at any depth), gathered before any name changes.
    std::vector<int> below;
    std::string formerPrefix = WithoutTrailingSlashes(former) + "/";
    if (folder) {
        for (int i = 0; i < CDir.Count(); ++i)
            if (i != index && StartsWithNoCase(CDir.GetItemPtr(i)->Name, formerPrefix))
                below.push_back(i);
    }
    BeginUpdate();
    try {
        RenameEntry(index, renamed);
        const std::string newPrefix = WithoutTrailingSlashes(renamed) + "/";
        for (int i : below) {
            const std::string name = CDir.GetItemPtr(i)->Name;
            RenameEntry(i, newPrefix + name.substr(formerPrefix.size()));
        }
    } catch (...) {
        CancelUpdate();
        throw;
    }
    EndUpdate();
}

void TZABaseArchiver::RenameEntry(int Index, const std::string& NewName)
{
    TZADirArray& CDir = DMHandle->CDir;
    // Two entries of one name would leave one of them unreachable, and a file and a
    // folder of one name cannot both be extracted.
    const std::string bare = WithoutTrailingSlashes(NewName);
    for (const std::string& candidate : {bare, bare + "/"}) {
        int other = -1;
        if (CDir.FileExists(candidate, other) && other != Index)
            throw EZAException(23, {NewName}, "ZipArchiver");
    }
    TDirItem& it = *CDir.GetItemPtr(Index);
    if (!(it.Modified && it.Operation == poRename))
        it.OldName = it.Name;
    CDir.SetItemName(Index, NewName);
    it.CentralDir.nameLength = uint16_t(std::min<size_t>(NewName.size(), 0xFFFF));
    if (!it.Modified || it.Operation == poChangeAttr || it.Operation == poChangeComment) {
        it.Modified = true;
        it.Operation = poRename;
    }
    for (TZAExtraFieldDataBlock& b : it.ExtraFields) {
        if (b.headerID != kExtraUnicodeName)
            continue;
        TUnicodeExtendedInfo info;
        info.SetName(NewName);
        b.pData = info.Bytes();
        b.dataSize = uint16_t(b.pData.size());
    }
}

void TZABaseArchiver::CopyRenamedItem(TDirItem& Entry, const TDirItem& Stored, int64_t StoredPos)
{
    TStream& in = *m_Commit->Old;
    TStream& out = *m_Commit->Out;
    TZAZipLocalHeader lh{};
    in.SetPosition(StoredPos);
    in.ReadBuffer(&lh, 30);
    const int64_t dataPos = StoredPos + 30 + lh.nameLength + lh.extraLength;
    const int64_t compSize = Stored.CompressedSize();

    // The name goes as the directory will store it, so that the local header and the
    // directory agree.
    uint16_t& flags = Entry.CentralDir.genPurposeFlag;
    bool utf8 = false;
    const std::string nameBytes = DMHandle->EntryNameBytes(Entry, utf8);
    flags = uint16_t(utf8 ? flags | kFlagUtf8 : flags & ~kFlagUtf8);
    if (nameBytes.size() > 0xFFFF)
        throw EZAException(61, {Entry.Name}, "ZipArchiver");
    lh.genPurposeFlag = uint16_t((lh.genPurposeFlag & ~kFlagUtf8) | (flags & kFlagUtf8));

    const bool zip64 = Stored.CentralDir.unCompSize == kAllOnes32 || lh.unCompSize == kAllOnes32 || lh.compSize == kAllOnes32;
    std::string extra;
    if (zip64) {
        const std::vector<uint8_t> blk = LocalZip64Block(Stored.UncompressedSize(), compSize);
        extra.append(reinterpret_cast<const char*>(blk.data()), blk.size());
        lh.unCompSize = lh.compSize = kAllOnes32;
    }
    // The record's own local blocks stay as they were (a local block may differ from its
    // directory twin, as the extended time stamp of Info-ZIP does); the Zip64 block is
    // made anew and the Unicode name block carries the new name.
    const TZAExtraFieldDataBlock* unicode = nullptr;
    for (const TZAExtraFieldDataBlock& b : Entry.ExtraFields)
        if (b.headerID == kExtraUnicodeName)
            unicode = &b;
    auto appendBlock = [&extra](uint16_t id, const void* data, size_t size) {
        const uint16_t hdr[2] = {id, uint16_t(size)};
        extra.append(reinterpret_cast<const char*>(hdr), 4);
        extra.append(static_cast<const char*>(data), size);
    };
    std::string oldExtra(lh.extraLength, '\0');
    in.SetPosition(StoredPos + 30 + lh.nameLength);
    in.ReadBuffer(oldExtra.data(), lh.extraLength);
    for (size_t p = 0; oldExtra.size() - p >= 4;) {
        uint16_t id, size;
        std::memcpy(&id, oldExtra.data() + p, 2);
        std::memcpy(&size, oldExtra.data() + p + 2, 2);
        const size_t n = std::min<size_t>(size, oldExtra.size() - p - 4);
        if (id == kExtraUnicodeName && unicode) {
            appendBlock(id, unicode->pData.data(), std::min<size_t>(unicode->dataSize, unicode->pData.size()));
            unicode = nullptr;
        } else if (id != kExtraZip64) {
            appendBlock(id, oldExtra.data() + p + 4, n);
        }
        p += 4 + n;
    }
    if (unicode)
        appendBlock(unicode->headerID, unicode->pData.data(), std::min<size_t>(unicode->dataSize, unicode->pData.size()));
    if (extra.size() > 0xFFFF)
        throw EZAException(46, "ZipArchiver");
    lh.nameLength = uint16_t(nameBytes.size());
    lh.extraLength = uint16_t(extra.size());
    Entry.CentralDir.nameLength = lh.nameLength;

    const int64_t tail = StoredDescriptorLength(in, dataPos + compSize, lh, Stored);
    out.WriteBuffer(&lh, 30);
    out.WriteBuffer(nameBytes.data(), int64_t(nameBytes.size()));
    out.WriteBuffer(extra.data(), int64_t(extra.size()));
    CopyRange(in, dataPos, out, compSize + tail);
}

int64_t TZABaseArchiver::StoredDescriptorLength(TStream& In, int64_t DataEnd, const TZAZipLocalHeader& Header,
                                                const TDirItem& Stored)
{
    if (!(Header.genPurposeFlag & kFlagDataDescriptor))
        return 0;
    uint32_t sig = 0;
    In.SetPosition(DataEnd);
    if (In.Read(&sig, 4) != 4)
        return 0;
    // The signature is optional; the sizes are 64-bit for a Zip64 entry.
    const bool zip64 = Stored.CentralDir.unCompSize == kAllOnes32 || Stored.CentralDir.compSize == kAllOnes32 ||
                       Header.unCompSize == kAllOnes32 || Header.compSize == kAllOnes32;
    const int64_t length = (sig == kDataDescriptorSig ? 4 : 0) + 4 + (zip64 ? 16 : 8);
    return std::clamp<int64_t>(In.Size() - DataEnd, 0, length);
}

// --------------------------------------------------------------------------- attributes, comments

void TZABaseArchiver::ChangeFiles(const std::string& FileMask, int NotFoundError, TZAProcessOperation Mark,
                                  const std::function<void(TDirItem&)>& Change)
{
    CheckActive();
    std::vector<int> hits;
    TZAArchiveItem f;
    for (bool found = FindFirst(FileMask, f, kDefaultSearchAttr, {}); found; found = FindNext(f))
        hits.push_back(f.Handle.ItemNo);
    if (hits.empty())
        throw EZAException(NotFoundError, {FileMask}, "ZipArchiver");
    BeginUpdate();
    try {
        for (int i : hits) {
            TDirItem& it = *DMHandle->CDir.GetItemPtr(i);
            Change(it);
            if (!it.Modified) {
                it.Modified = true;
                it.Operation = Mark;
            }
        }
    } catch (...) {
        CancelUpdate();
        throw;
    }
    EndUpdate();
}

void TZABaseArchiver::ChangeFilesAttr(const std::string& FileMask, uint32_t NewAttr)
{
    // The directory bit is the entry's own: a file does not become a folder, nor a folder a file.
    ChangeFiles(FileMask, 31, poChangeAttr, [NewAttr](TDirItem& it) {
        it.CentralDir.externalAttr = (NewAttr & ~kAttrFolder) | (it.CentralDir.externalAttr & kAttrFolder);
    });
}

void TZABaseArchiver::ChangeFilesIntAttr(const std::string& FileMask, uint32_t NewAttr)
{
    ChangeFiles(FileMask, 38, poChangeAttr, [NewAttr](TDirItem& it) { it.CentralDir.internalAttr = uint16_t(NewAttr); });
}

void TZABaseArchiver::ChangeFilesComment(const std::string& FileMask, const std::string& NewComment)
{
    ChangeFiles(FileMask, 31, poChangeComment, [&NewComment](TDirItem& it) {
        it.Comment = NewComment;
        it.CentralDir.commentLength = uint16_t(std::min<size_t>(NewComment.size(), 0xFFFF));
    });
}

// --------------------------------------------------------------------------- checks

bool TZABaseArchiver::IsFilePasswordValid(const std::string& FileName, const std::string& Password)
{
    CheckActive();
    TZAArchiveItem f;
    if (!FindFirst(FileName, f, kDefaultSearchAttr, {}))
        throw EZAException(42, {FileName}, "ZipArchiver");
    const int index = f.Handle.ItemNo;
    TDirItem& it = *DMHandle->CDir.GetItemPtr(index);
    if (!(it.CentralDir.genPurposeFlag & kFlagEncrypted))
        return true;
    TStream& s = *FCompressedStream;
    TZAZipLocalHeader lh{};
    if (!SeekExactly(s, it.LocalHeaderOffset()) || s.Read(&lh, 30) != 30 ||
        !SeekExactly(s, s.Position() + int64_t(lh.nameLength) + lh.extraLength))
        return false;
    if (it.CompressionMethod != 0 && it.CompressionMethod != 8)
        return false;
    bool passed = false;
    try {
        const TZACryptoAlgorithm a = it.ZAEncryptionAlgorithm;
        if (a != caPkzipClassic && it.CentralDir.extractVersion < kVersionLegacy) {
            TAESCryptoTransform aes(a == caAES_128 ? 128 : a == caAES_192 ? 192 : 256, 2, it.CompressionMethod);
            aes.Initialize(TZACryptMode::Decrypt, it);
            aes.LoadFileStorageStartBlock(s, 0);
            passed = aes.CheckPassword(Password, it);
        } else if (FSpanningMode == smNone) {
            TZAPkKeys keys;
            passed = CheckPKZipHeader(s, Password, lh.genPurposeFlag, lh.lastModTime, lh.crc32, keys);
        }
    } catch (const EStreamError&) {
        return false;  // the entry's header or its first bytes are cut off
    }
    if (!passed && FSpanningMode == smNone)
        return false;
    // The quick check lets one wrong password in 256 (PKWARE) or 65536 (AES) pass: only
    // decompressing the whole entry against its check settles it.
    const bool suppress = FSuppressPasswordEvent;
    const bool progress = FProgressEnabled;
    const std::string former = FPassword;
    FSuppressPasswordEvent = true;
    FProgressEnabled = false;
    FPassword = Password;
    bool ok = false;
    try {
        TNullStream sink;
        ok = ExtractItem(index, sink, 0, 0);
    } catch (const std::exception&) {
        ok = false;
    }
    FSuppressPasswordEvent = suppress;
    FProgressEnabled = progress;
    FPassword = former;
    return ok;
}

bool TZABaseArchiver::IsValidArchiveFile()
{
    if (FActive)
        return true;
    if (!Exists())
        return false;
    const bool openCorrupted = FOpenCorruptedArchives;
    const TZASpanningMode spanning = FSpanningMode;
    bool result = false;
    bool rebuilt = false;
    FOpenCorruptedArchives = false;
    try {
        TFileStream file(FFileName, TFileStream::fmOpenRead);
        TZADirManager dm(file, false, DirSettings(), false);
        if (dm.HasCentralDirEnd()) {
            result = true;
        } else {
            // No end record: the archive counts when its entries can be found from their
            // local headers.
            try {
                dm.LoadDir();
                result = rebuilt = dm.CDir.Count() > 0;
            } catch (const std::exception&) {
                result = false;
            }
        }
    } catch (const std::exception&) {
        result = false;
    }
    FOpenCorruptedArchives = openCorrupted;
    if (rebuilt) {
        // Opened the way a caller would open it; entries that fail their test go to the
        // failure event and do not change the answer.
        FOpenCorruptedArchives = true;
        try {
            OpenArchive(kFileModeReadOnlyShared);
            TZADirArray& CDir = DMHandle->CDir;
            for (int i = 0; i < CDir.Count(); ++i) {
                if (CDir.GetItemPtr(i)->IsFolder())
                    continue;
                TZAAction action;
                do {
                    action = fxaIgnore;
                    try {
                        TNullStream sink;
                        if (!ExtractItem(i, sink, 0, 0))
                            throw EZAException(8, "ZipArchiver");
                    } catch (const EZAException& e) {
                        DoProcessFileFailure(CDir.GetItemPtr(i)->Name, poTest, e.NativeError, e.ErrorCode, e.Message(),
                                             action);
                    } catch (const EStreamError&) {
                        // Data cut off by the end of the file.
                        const EZAException e(8, "ZipArchiver");
                        DoProcessFileFailure(CDir.GetItemPtr(i)->Name, poTest, e.NativeError, e.ErrorCode, e.Message(),
                                             action);
                    }
                } while (action == fxaRetry);
                if (action == fxaAbort)
                    break;
            }
        } catch (const std::exception&) {
            result = false;
        }
        CloseArchive();
        FOpenCorruptedArchives = openCorrupted;
    }
    FSpanningMode = spanning;
    return result;
}

}  // namespace orvane

#pragma once
// The directory of an open archive: a growable array of entries with a parallel list of
// their lower-cased names that answers by hash which entry has a given name.

#include "Stream.h"
#include "ZAFormat.h"
#include "ZAHashedStringList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

enum TZAProcessOperation : uint8_t {
    poAdd, poMove, poDelete, poUpdate, poExtract, poTest, poRename, poChangeAttr, poChangeComment, poMakeSFX, poMerge
};

// One archive entry in memory. Copies share the source stream; extra blocks are copied.
struct TDirItem {
    TZAZipCentralDir CentralDir{};
    std::string Name;
    std::string OldName;
    std::string Comment;  // stored bytes
    std::vector<TZAExtraFieldDataBlock> ExtraFields;
    TZACryptoAlgorithm ZAEncryptionAlgorithm = caPkzipClassic;
    bool bHugeFile = false;
    TZAZip64ExtendedInfo Zip64ExtInfo;
    bool Modified = false;
    std::string Password;
    std::shared_ptr<TStream> Stream;  // owned by the entry only with bDestroyStream
    bool bDestroyStream = false;
    int32_t Position = 0;
    bool Tagged = false;
    std::string SrcFileName;
    uint16_t CompressionMethod = 0;
    uint8_t CompressionMode = 0;
    TZAProcessOperation Operation = poAdd;
    bool UseOldRijndael = false;
    // The name as the archive stores it (before any code-page conversion), its UTF-8 flag,
    // and the name it was read as: written back byte for byte while the entry keeps that
    // name, so names another tool wrote survive every update that does not rename them.
    bool HasNameBytes = false;
    bool NameBytesUtf8 = false;
    std::string NameBytes;
    std::string NameBytesOf;
    // A record copied as it is stored in Stream from this offset on (local header, data,
    // descriptor) instead of being compressed anew; -1 for none.
    int64_t SourceRecordOffset = -1;

    // The 64-bit values, the Zip64 one where the 32-bit field is all ones.
    int64_t UncompressedSize() const;
    int64_t CompressedSize() const;
    int64_t LocalHeaderOffset() const;
    bool IsFolder() const { return (CentralDir.externalAttr & kAttrFolder) != 0; }
};

class TZADirArray {
public:
    TZADirArray() = default;
    ~TZADirArray();
    TZADirArray(const TZADirArray&) = delete;
    TZADirArray& operator=(const TZADirArray&) = delete;

    int Count() const { return ItemCount; }
    void SetCount(int Value);
    int AllocatedCount() const { return AllocItemCount; }

    TDirItem GetItem(int Index) const;  // native 2 out of range
    TDirItem* GetItemPtr(int Index);    // native 3 out of range
    const TDirItem* GetItemPtr(int Index) const;
    void SetItem(int Index, const TDirItem& Value);  // native 1 out of range, 58 names list out of step

    void Clear();
    void Assign(const TZADirArray& da);
    void Append(const TZADirArray& da);
    void DeleteItem(int Index);  // native 4 out of range
    void ClearTags();
    bool FileExists(const std::string& FileName, int& ItemNo);
    void SetItemName(int Index, const std::string& Name);  // native 59 when the name sits elsewhere

    const TZAHashedStringList& ItemNamesList() const { return FItemNamesList; }

private:
    std::vector<TDirItem> FItems;
    TZAHashedStringList FItemNamesList;
    int32_t AllocBy = 500;
    [[maybe_unused]] int32_t deAllocBy = 100;
    int32_t MaxAllocBy = 10000;
    int32_t AllocItemCount = 0;
    int32_t ItemCount = 0;
};

}  // namespace orvane

#pragma once
// Byte layouts of the archive container: the ZIP records (with Zip64), the product
// variant's own local and end signatures, the legacy signature set that is only read,
// the extra-field blocks the archiver knows, versions and flags.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

static_assert(std::endian::native == std::endian::little, "records are held in stored (little-endian) byte order");

constexpr uint32_t kAllOnes32 = 0xFFFFFFFFu;
constexpr uint16_t kAllOnes16 = 0xFFFFu;

constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// ZIP signatures.
constexpr uint32_t kZipLocalSig = 0x04034B50;
constexpr uint32_t kZipCentralSig = 0x02014B50;
constexpr uint32_t kZipEndSig = 0x06054B50;
constexpr uint32_t kZip64EndSig = 0x06064B50;
constexpr uint32_t kZip64LocatorSig = 0x07064B50;
constexpr uint32_t kDataDescriptorSig = 0x08074B50;
// Product variant: only the local header and the end record differ.
constexpr uint32_t kOrvaneLocalSig = FourCC('Q', 'W', 'T', 'F');
constexpr uint32_t kOrvaneEndSig = FourCC('Q', 'W', 'T', 'D');
// Legacy set: read only.
constexpr uint32_t kLegacyLocalSig = 0x05045C61;
constexpr uint32_t kLegacyCentralSig = 0x03025C61;
constexpr uint32_t kLegacyEndSig = 0x06054141;

// Versions written into versionMadeBy / extractVersion and the local header.
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kVersionZip64Legacy = 16685;
constexpr uint16_t kVersionOEM = 20;
constexpr uint16_t kVersionDefault = 2836;  // host 11, version 2.0
constexpr uint16_t kVersionLegacy = 16660;  // from here on an entry is a legacy-set entry
// The versionMadeBy of a Zip64 entry whose name is stored in the ANSI code page: host 11
// as for the other entries written without the OEM option, version 4.5.
constexpr uint16_t kVersionZip64Ansi = 0x0B2D;
// Whether versionMadeBy (a local header's version for a rebuilt entry) marks a name that
// this archiver stored in the ANSI code page rather than the OEM one.
constexpr bool IsAnsiNameVersion(uint16_t Version)
{
    return Version == kVersionDefault || Version == kVersionZip64Ansi;
}

// genPurposeFlag bits.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagFolder = 0x0002;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;

constexpr uint32_t kAttrFolder = 0x10;
constexpr uint32_t kAttrArchive = 0x20;

// Extra-field block ids.
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraUnicodeName = 0x554E;  // "NU"
constexpr uint16_t kExtraAES = 0x9901;

#pragma pack(push, 1)
struct TZAZipLocalHeader {
    uint32_t signature;
    uint16_t extractVersion;
    uint16_t genPurposeFlag;
    uint16_t compMethod;
    uint16_t lastModTime;
    uint16_t lastModDate;
    uint32_t crc32;
    uint32_t compSize;
    uint32_t unCompSize;
    uint16_t nameLength;
    uint16_t extraLength;
};

struct TZAZipCentralDir {
    uint32_t signature;
    uint16_t versionMadeBy;
    uint16_t extractVersion;
    uint16_t genPurposeFlag;
    uint16_t compMethod;
    uint16_t lastModTime;
    uint16_t lastModDate;
    uint32_t crc32;
    uint32_t compSize;
    uint32_t unCompSize;
    uint16_t nameLength;
    uint16_t extraLength;
    uint16_t commentLength;
    uint16_t diskNumberStart;
    uint16_t internalAttr;
    uint32_t externalAttr;
    uint32_t relOffsetLH;
};

struct TZAZipCentralDirEnd {
    uint32_t signature;
    uint16_t diskNumber;
    uint16_t startDiskNumber;
    uint16_t entriesOnDisk;
    uint16_t entriesCentralDir;
    uint32_t centralDirSize;
    uint32_t offsetStartDir;
    uint16_t commentLength;
};

struct TZAZip64CentralDirEnd {
    uint32_t signature;
    uint64_t centralDirEndSize;
    uint16_t versionMadeBy;
    uint16_t versionNeededToExtract;
    uint32_t diskNumber;
    uint32_t startDiskNumber;
    uint64_t entriesOnDisk;
    uint64_t entriesCentralDir;
    uint64_t centralDirSize;
    uint64_t offsetStartDir;
};

struct TZAZip64CentralDirEndLocator {
    uint32_t signature;
    uint32_t startDiskNumber;
    uint64_t offsetStartDirEnd;
    uint32_t totalNumberOfDisks;
};

struct TZAZipDataDescriptor {
    uint32_t signature;
    uint32_t crc32;
    uint32_t compSize;
    uint32_t unCompSize;
};
#pragma pack(pop)

static_assert(sizeof(TZAZipLocalHeader) == 30);
static_assert(sizeof(TZAZipCentralDir) == 46);
static_assert(sizeof(TZAZipCentralDirEnd) == 22);
static_assert(sizeof(TZAZip64CentralDirEnd) == 56);
static_assert(sizeof(TZAZip64CentralDirEndLocator) == 20);
static_assert(sizeof(TZAZipDataDescriptor) == 16);

// The signatures one archiver writes and searches, chosen by its two format flags.
struct TZASignatureSet {
    uint32_t Local;
    uint32_t Central;
    uint32_t End;
};
TZASignatureSet SignatureSetOf(bool isZIPFormat, bool ORVANEFormat);
bool IsLocalSignature(uint32_t sig);  // any of the three local signatures

enum TZACryptoAlgorithm : uint8_t { caPkzipClassic, caAES_128, caAES_192, caAES_256 };

// One extra-field block; the block owns its data.
struct TZAExtraFieldDataBlock {
    uint16_t headerID = 0;
    uint16_t dataSize = 0;
    std::vector<uint8_t> pData;
};

struct TZAZip64ExtendedInfo {
    int64_t uncompSize = 0;
    int64_t compSize = 0;
    int64_t relOffsetLH = 0;
    uint32_t diskNumberStart = 0;
};

// The version written into versionMadeBy, extractVersion and the local header of an entry.
uint16_t EntryVersion(bool Zip64, bool OEMFileNames, bool LegacySet);

// The Zip64 block of a local header: both sizes, uncompressed first (20 bytes with its header).
std::vector<uint8_t> LocalZip64Block(int64_t UncompressedSize, int64_t CompressedSize);
// The AES block (WinZip layout): vendor version, vendor id "AE", key strength 1-3, actual method.
TZAExtraFieldDataBlock AESBlock(uint16_t VendorVersion, uint8_t KeyStrength, uint16_t ActualMethod);
// Key strength of the AES block for an algorithm (0 for the classic one).
uint8_t AESKeyStrength(TZACryptoAlgorithm Algorithm);

}  // namespace orvane

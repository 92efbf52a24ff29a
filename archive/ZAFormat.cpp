/*
 * Picks the signatures and version numbers that tell the archive variants apart, and builds
 * extra-field blocks byte by byte. The functions keep no state, and multi-byte values are copied
 * in native order, which the header asserts is little-endian.
 */
#include "ZAFormat.h"

#include <cstring>

namespace orvane {

TZASignatureSet SignatureSetOf(bool isZIPFormat, bool ORVANEFormat)
{
    // The ZIP flag wins when both flags are set.
    if (isZIPFormat)
        return {kZipLocalSig, kZipCentralSig, kZipEndSig};
    if (ORVANEFormat)
        return {kOrvaneLocalSig, kZipCentralSig, kOrvaneEndSig};
    return {kLegacyLocalSig, kLegacyCentralSig, kLegacyEndSig};
}

bool IsLocalSignature(uint32_t sig)
{
    return sig == kZipLocalSig || sig == kOrvaneLocalSig || sig == kLegacyLocalSig;
}

uint16_t EntryVersion(bool Zip64, bool OEMFileNames, bool LegacySet)
{
    // Zip64 is tested first, so it overrides the OEM choice, as the legacy set does below.
    if (Zip64)
        return LegacySet ? kVersionZip64Legacy : kVersionZip64;
    if (LegacySet)
        return kVersionLegacy;
    return OEMFileNames ? kVersionOEM : kVersionDefault;
}

std::vector<uint8_t> LocalZip64Block(int64_t UncompressedSize, int64_t CompressedSize)
{
    std::vector<uint8_t> b(20);
    // The 16 counts the two sizes only, not this 4-byte header.
    const uint16_t hdr[2] = {kExtraZip64, 16};
    std::memcpy(b.data(), hdr, 4);
    std::memcpy(b.data() + 4, &UncompressedSize, 8);
    std::memcpy(b.data() + 12, &CompressedSize, 8);
    return b;
}

TZAExtraFieldDataBlock AESBlock(uint16_t VendorVersion, uint8_t KeyStrength, uint16_t ActualMethod)
{
    TZAExtraFieldDataBlock b;
    b.headerID = kExtraAES;
    // Two bytes of version, two of vendor id, one of strength and two of method; it must match the
    // size of pData.
    b.dataSize = 7;
    b.pData.resize(7);
    std::memcpy(b.pData.data(), &VendorVersion, 2);
    b.pData[2] = 'A';
    b.pData[3] = 'E';
    b.pData[4] = KeyStrength;
    std::memcpy(b.pData.data() + 5, &ActualMethod, 2);
    return b;
}

uint8_t AESKeyStrength(TZACryptoAlgorithm Algorithm)
{
    switch (Algorithm) {
    case caAES_128: return 1;
    case caAES_192: return 2;
    case caAES_256: return 3;
    default: return 0;
    }
}

}  // namespace orvane

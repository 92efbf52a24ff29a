/*
 * Pins the stored form of the format's building blocks: record signatures, version numbers,
 * extra-field blocks and the Unicode name block. Expected values are literal numbers and bytes, so
 * a change of layout or byte order fails here even if writing and reading still agree with each
 * other.
 */
#include "Stream.h"
#include "UnicodeExtendedInfo.h"
#include "ZAFormat.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ZAFormat, SignaturesOfTheThreeSets)
{
    EXPECT_EQ(SignatureSetOf(true, false).Local, kZipLocalSig);
    EXPECT_EQ(SignatureSetOf(false, true).Local, kOrvaneLocalSig);
    EXPECT_EQ(SignatureSetOf(false, true).Central, kZipCentralSig);
    EXPECT_EQ(SignatureSetOf(false, true).End, kOrvaneEndSig);
    EXPECT_EQ(SignatureSetOf(false, false).Central, kLegacyCentralSig);
    // The product signatures are the text "QWTF" and "QWTD" as stored.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&kOrvaneLocalSig), 4), "QWTF");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&kOrvaneEndSig), 4), "QWTD");
    for (uint32_t sig : {kZipLocalSig, kOrvaneLocalSig, kLegacyLocalSig})
        EXPECT_TRUE(IsLocalSignature(sig));
    EXPECT_FALSE(IsLocalSignature(kZipCentralSig));
}

TEST(ZAFormat, VersionsAndBlocks)
{
    // The low byte is 45 when the first flag is set, else 20. The third flag puts 0x41 in the high
    // byte whatever the second says: 0x4100 + 45 = 16685. Without it, the second flag gives 0 and
    // its absence 0x0B: 0x0B00 + 20 = 2836.
    EXPECT_EQ(EntryVersion(true, true, false), 45);
    EXPECT_EQ(EntryVersion(true, false, true), 16685);
    EXPECT_EQ(EntryVersion(false, true, false), 20);
    EXPECT_EQ(EntryVersion(false, false, false), 2836);
    EXPECT_EQ(EntryVersion(false, true, true), 16660);

    // Id 1 and data size 16, which leaves out these four header bytes, then two little-endian
    // 64-bit values; 0x100000000 has its only 1 in the fifth byte.
    const auto z = LocalZip64Block(0x100000000LL, 5);
    EXPECT_EQ(z, (std::vector<uint8_t>{1, 0, 16, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
    const auto aes = AESBlock(2, AESKeyStrength(caAES_256), 8);
    EXPECT_EQ(aes.headerID, kExtraAES);
    EXPECT_EQ(aes.pData, (std::vector<uint8_t>{2, 0, 'A', 'E', 3, 8, 0}));
    EXPECT_EQ(AESKeyStrength(caPkzipClassic), 0);
}

TEST(UnicodeExtendedInfo, NameBlockData)
{
    TUnicodeExtendedInfo info;
    // In UTF-16 this takes 1 + 1 + 2 = 4 code units, the last character being a surrogate pair.
    info.SetName("a\xe2\x98\x83\xf0\x9f\x98\x80");  // snowman and a character outside the BMP
    const auto bytes = info.Bytes();
    ASSERT_EQ(bytes.size(), 8u + 2 * 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "NUCX");
    EXPECT_EQ(bytes[4], 4);  // code units, not characters
    TUnicodeExtendedInfo back;
    ASSERT_TRUE(back.Load(bytes.data(), int64_t(bytes.size())));
    EXPECT_EQ(back.Name(), info.Name());
    // Wrong signature, or a count running past the data.
    EXPECT_FALSE(back.Load("NUCY\0\0\0\0", 8));
    auto cut = bytes;
    // 200 units would need 400 bytes after the header, but only 8 are there.
    cut[4] = 200;
    EXPECT_FALSE(back.Load(cut.data(), int64_t(cut.size())));
    EXPECT_FALSE(back.Load("NU", 2));
}

}  // namespace
}  // namespace orvane

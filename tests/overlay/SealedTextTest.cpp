// Sealed texts against the openssl command line as an independent AES and SHA-1: the key
// derivation, the nonce/IV layout, CFB8 for short texts, CBC for whole blocks and the
// ciphertext stealing of the tail, for the lengths where the form changes.

#include "SealedText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

using namespace orvane;
using orvane::test::run;

namespace {

std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::string Plain(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + (i * 7) % 26));
    return s;
}

// The key as the openssl tool computes it: SHA-1 of the password, then its first 12 bytes again.
std::string OpenSslKeyHex(const std::string& password, const orvane::test::TempDir& dir)
{
    orvane::test::writeFile(dir / "pw", password);
    const auto r = run({"openssl", "dgst", "-sha1", "-r", (dir / "pw").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string digest = r.out.substr(0, 40);
    return digest + digest.substr(0, 24);
}

std::string OpenSsl(const std::vector<std::string>& args, const std::string& input, const orvane::test::TempDir& dir)
{
    orvane::test::writeFile(dir / "in", input);
    std::vector<std::string> argv = {"openssl", "enc"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-nopad", "-nosalt", "-in", (dir / "in").string(), "-out", (dir / "out").string()});
    const auto r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return orvane::test::readFile(dir / "out");
}

const std::array<uint8_t, 8> kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

TEST(SealedText, RoundTripsEveryLengthWhereTheFormChanges)
{
    for (const std::string password : {"fenwadorp", "culvernoktabrisq", "harlowvenkmurda", "zunt", ""}) {
        for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
            SCOPED_TRACE(password + " / " + std::to_string(n));
            const std::string plain = Plain(n);
            const std::string sealed = EncryptText(plain, password);
            if (n == 0) {
                EXPECT_EQ(sealed, "");
            } else {
                EXPECT_EQ(Base64Decode(sealed).size(), 8 + n);  // nonce + a body as long as the text
                EXPECT_EQ(sealed.size() % 4, 0u);
            }
            EXPECT_EQ(DecryptTextAscii(sealed, password), plain);
            EXPECT_EQ(DecryptTextUTF8(sealed, password), plain);
            // A wrong password gives other bytes; a text of a byte or two may still match by
            // chance (the nonce is random), so only longer texts are asked.
            if (n >= 8) {
                EXPECT_NE(DecryptTextBytes(sealed, password + "x"), plain);
            }
        }
    }
}

TEST(SealedText, KeyIsSha1ExtendedOrTheSixteenCharactersThemselves)
{
    orvane::test::TempDir dir;
    for (const std::string password : {"fenwadorp", "brommelix", "harlowvenkmurda"}) {
        const auto key = SealedTextKey(password);
        EXPECT_EQ(Hex(std::string(key.begin(), key.end())), OpenSslKeyHex(password, dir)) << password;
    }
    // Exactly 16 characters: their UTF-16LE code units are the key.
    const auto key = SealedTextKey("culvernoktabrisq");
    std::string utf16;
    for (char c : std::string("culvernoktabrisq")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    EXPECT_EQ(std::string(key.begin(), key.end()), utf16);
    // Sixteen characters that take more UTF-8 bytes count as sixteen characters.
    const auto wide = SealedTextKey("\xC3\xA9" "123456789012345");
    EXPECT_EQ(wide[0], 0xE9);
    EXPECT_EQ(wide[1], 0x00);
}

TEST(SealedText, BodyAgreesWithOpenSslForCfb8AndCbc)
{
    orvane::test::TempDir dir;
    const std::string password = "tarnoquy";
    const std::string keyHex = OpenSslKeyHex(password, dir);
    const std::string ivHex = Hex(std::string(kNonce.begin(), kNonce.end())) + "0000000000000000";
    for (size_t n : {1, 15, 16, 32}) {
        SCOPED_TRACE(n);
        const std::string plain = Plain(n);
        const std::string raw = Base64Decode(EncryptText(plain, password, kNonce));
        ASSERT_EQ(raw.substr(0, 8), std::string(kNonce.begin(), kNonce.end()));
        const std::string mode = n < 16 ? "-aes-256-cfb8" : "-aes-256-cbc";
        EXPECT_EQ(Hex(raw.substr(8)), Hex(OpenSsl({mode, "-K", keyHex, "-iv", ivHex}, plain, dir)));
    }
}

TEST(SealedText, TailIsStolenFromTheLastWholeBlock)
{
    // With V the chaining value before the last whole block P and T the tail of r bytes:
    // E = AES(P ^ V), X = AES((T, E[r..15]) ^ V); the body ends with X, then E[0..r-1].
    orvane::test::TempDir dir;
    const std::string password = "zunt";
    const std::string keyHex = OpenSslKeyHex(password, dir);
    const std::string iv = std::string(kNonce.begin(), kNonce.end()) + std::string(8, '\0');
    auto ecb = [&](const std::string& block) { return OpenSsl({"-aes-256-ecb", "-K", keyHex}, block, dir); };
    auto xorb = [](std::string a, const std::string& b) {
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = static_cast<char>(a[i] ^ b[i]);
        return a;
    };
    for (size_t n : {17, 31, 33, 100}) {
        SCOPED_TRACE(n);
        const std::string plain = Plain(n);
        const size_t r = n % 16, head = (n / 16 - 1) * 16;
        const std::string headCipher =
            head ? OpenSsl({"-aes-256-cbc", "-K", keyHex, "-iv", Hex(iv)}, plain.substr(0, head), dir) : "";
        const std::string V = head ? headCipher.substr(head - 16) : iv;
        const std::string E = ecb(xorb(plain.substr(head, 16), V));
        const std::string X = ecb(xorb(plain.substr(head + 16) + E.substr(r), V));
        const std::string expected = headCipher + X + E.substr(0, r);
        const std::string raw = Base64Decode(EncryptText(plain, password, kNonce));
        EXPECT_EQ(Hex(raw.substr(8)), Hex(expected));
        EXPECT_EQ(DecryptTextAscii(Base64Encode(raw), password), plain);
    }
}

TEST(SealedText, PlainBytesAreDecodedAsTheVariantSays)
{
    const std::string sealed = EncryptText("caf\xC3\xA9", "zunt");
    EXPECT_EQ(DecryptTextUTF8(sealed, "zunt"), "caf\xC3\xA9");
    EXPECT_EQ(DecryptTextAscii(sealed, "zunt"), "caf??");
    // Bytes that are not UTF-8 become U+FFFD rather than passing through.
    EXPECT_EQ(DecryptTextUTF8(EncryptText("a\xFF", "zunt"), "zunt"), "a\xEF\xBF\xBD");
}

TEST(SealedText, DamagedTextsRaise)
{
    const std::string good = EncryptText("hello world", "jqv");
    EXPECT_THROW(DecryptTextAscii("not base64!", "jqv"), ESealedTextError);
    EXPECT_THROW(DecryptTextAscii("QUJD", "jqv"), ESealedTextError);  // 3 bytes: no room for the nonce
    EXPECT_THROW(DecryptTextAscii(good.substr(0, good.size() - 3), "jqv"), ESealedTextError);
    EXPECT_THROW(DecryptTextAscii("A===", "jqv"), ESealedTextError);
    // Base64 without its padding is the same text.
    std::string unpadded = good;
    while (!unpadded.empty() && unpadded.back() == '=')
        unpadded.pop_back();
    EXPECT_EQ(DecryptTextAscii(unpadded, "jqv"), "hello world");
}

/*
 * Turns text into sealed Base64 and back. EncryptText puts the nonce in front, lets Transform
 * write the body behind it and encodes the whole; DecryptTextBytes takes the same steps in
 * reverse, and the ASCII and UTF-8 forms only reinterpret its bytes. Both directions derive key
 * and IV through the same helpers, so a change there alters every stored text. Nothing is kept
 * between calls, and failures leave as ESealedTextError.
 */
#include "SealedText.h"

#include <QList>
#include <QString>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <iconv.h>

#include <cstring>
#include <memory>
#include <vector>

namespace orvane {

namespace {

// A character's position is its 6-bit value: the encoder indexes the table and the decoder
// searches it, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Block = std::array<uint8_t, 16>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One pass of an OpenSSL cipher without padding; the output is as long as the input.
void RunCipher(const EVP_CIPHER* cipher, bool encrypt, const std::array<uint8_t, 32>& key, const uint8_t* iv,
               const uint8_t* in, size_t len, uint8_t* out)
{
    // Transform passes an empty head for bodies of 17 to 31 bytes, and an empty body comes here as
    // well; there is nothing to write then.
    if (len == 0)
        return;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int outl = 0, finl = 0;
    // With padding off, CBC and ECB accept only multiples of 16 and the final call fails on
    // anything else. The length check makes sure the caller's buffer, sized to len, was filled
    // exactly.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + outl, &finl) != 1 || static_cast<size_t>(outl + finl) != len)
        throw ESealedTextError("sealed text: the AES cipher failed");
}

// ECB on a single block is the bare AES permutation, which Transform needs where it does the
// chaining by hand.
Block AesBlock(bool encrypt, const std::array<uint8_t, 32>& key, const uint8_t* in)
{
    Block out{};
    RunCipher(EVP_aes_256_ecb(), encrypt, key, nullptr, in, 16, out.data());
    return out;
}

// Reads 8 bytes from nonce, so the caller must have checked the length first.
std::array<uint8_t, 16> MakeIV(const uint8_t* nonce)
{
    std::array<uint8_t, 16> iv{};
    std::memcpy(iv.data(), nonce, 8);
    return iv;
}

// Body of Len bytes from In to Out under key and IV (see the header for the three forms).
void Transform(bool encrypt, const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& iv,
               const uint8_t* in, size_t len, uint8_t* out)
{
    // CFB8 works byte by byte, so it takes any length without padding; the stealing below needs at
    // least one whole block.
    if (len < 16) {
        RunCipher(EVP_aes_256_cfb8(), encrypt, key, iv.data(), in, len, out);
        return;
    }
    // A body of 40 bytes gives whole = 2 and r = 8, so head is 16: bytes 0 to 15 go through plain
    // CBC, 16 to 31 are the last whole block and 32 to 39 the tail.
    const size_t whole = len / 16;
    const size_t r = len % 16;
    if (r == 0) {
        RunCipher(EVP_aes_256_cbc(), encrypt, key, iv.data(), in, len, out);
        return;
    }
    // CBC over every block before the last whole one; V is the chaining value after them.
    const size_t head = (whole - 1) * 16;
    RunCipher(EVP_aes_256_cbc(), encrypt, key, iv.data(), in, head, out);
    // CBC chains on ciphertext, which is the output when encrypting and the input when decrypting;
    // with no head the IV stands in. Because the input is read again after the output was written,
    // the two buffers must not overlap.
    Block V{};
    if (head == 0)
        std::memcpy(V.data(), iv.data(), 16);
    else
        std::memcpy(V.data(), (encrypt ? out : in) + head - 16, 16);

    if (encrypt) {
        // E = AES(P xor V); X = AES((T, E[r..15]) xor V); out = X, E[0..r-1].
        Block p{};
        for (size_t i = 0; i < 16; ++i)
            p[i] = in[head + i] ^ V[i];
        const Block E = AesBlock(true, key, p.data());
        Block t{};
        // The tail is filled up to a block with the end of E. Those 16 - r bytes are not stored on
        // their own, as they can be recovered from X, and this keeps the body as long as the plain
        // text.
        for (size_t i = 0; i < 16; ++i)
            t[i] = static_cast<uint8_t>((i < r ? in[head + 16 + i] : E[i]) ^ V[i]);
        const Block X = AesBlock(true, key, t.data());
        std::memcpy(out + head, X.data(), 16);
        std::memcpy(out + head + 16, E.data(), r);
    } else {
        // Y = AES⁻¹(X) xor V = (T, E[r..15]); E = (stored E[0..r-1], E[r..15]); P = AES⁻¹(E) xor V.
        Block Y = AesBlock(false, key, in + head);
        for (size_t i = 0; i < 16; ++i)
            Y[i] ^= V[i];
        Block E{};
        std::memcpy(E.data(), in + head + 16, r);
        // The bytes of E that were not stored come back out of Y, which completes the block before
        // it is decrypted.
        std::memcpy(E.data() + r, Y.data() + r, 16 - r);
        Block P = AesBlock(false, key, E.data());
        for (size_t i = 0; i < 16; ++i)
            out[head + i] = P[i] ^ V[i];
        std::memcpy(out + head + 16, Y.data(), r);
    }
}

// The password's bytes in Windows-1252; characters it cannot hold become "?".
std::string AnsiBytes(const std::string& utf8)
{
    // ASCII bytes are the same in Windows-1252, so such passwords skip the converter.
    bool ascii = true;
    for (unsigned char c : utf8)
        ascii = ascii && c < 0x80;
    if (ascii)
        return utf8;
    std::string out;
    const QString s = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    iconv_t cd = iconv_open("WINDOWS-1252", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw ESealedTextError("sealed text: no Windows-1252 converter");
    // Converting one code point at a time lets a failure replace just that character. The code
    // point's memory is handed over as UTF-32LE, which matches a little-endian machine.
    for (char32_t cp : s.toUcs4()) {
        char buf[8];
        char* in = reinterpret_cast<char*>(&cp);
        size_t inLeft = 4;
        char* o = buf;
        size_t outLeft = sizeof buf;
        // Resets the converter, so that a failed character leaves no state for the next.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1) || o == buf)
            out.push_back('?');
        else
            out.append(buf, static_cast<size_t>(o - buf));
    }
    iconv_close(cd);
    return out;
}

std::string Utf8Sanitized(const std::string& bytes)
{
    const QString s = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return s.toStdString();
}

}  // namespace

std::array<uint8_t, 32> SealedTextKey(const std::string& Password)
{
    std::array<uint8_t, 32> key{};
    const QString utf16 = QString::fromUtf8(Password.data(), static_cast<qsizetype>(Password.size()));
    // The length counts UTF-16 units, so a character outside the basic plane counts as two: 14
    // letters and one emoji take this branch. Each unit is stored low byte first; "A" gives 41 00
    // in hex.
    if (utf16.size() == 16) {
        for (qsizetype i = 0; i < 16; ++i) {
            const char16_t u = utf16.at(i).unicode();
            key[static_cast<size_t>(2 * i)] = static_cast<uint8_t>(u & 0xFF);
            key[static_cast<size_t>(2 * i + 1)] = static_cast<uint8_t>(u >> 8);
        }
        return key;
    }
    const std::string ansi = AnsiBytes(Password);
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(ansi.data()), ansi.size(), digest);
    std::memcpy(key.data(), digest, 20);
    std::memcpy(key.data() + 20, digest, 12);
    return key;
}

std::string Base64Encode(const std::string& Bytes)
{
    std::string out;
    out.reserve((Bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(Bytes[k])); };
    // Three bytes make four characters: 4D 61 6E (hex) splits into 19, 22, 5 and 46, giving
    // "TWFu".
    for (; i + 3 <= Bytes.size(); i += 3) {
        const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One byte left over fills two characters and takes "=="; two bytes fill three and take a
    // single "=".
    const size_t rest = Bytes.size() - i;
    if (rest > 0) {
        const uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string Base64Decode(const std::string& Text)
{
    size_t len = Text.size();
    size_t pad = 0;
    // Strips at most two signs; a third stays in the text and is refused by the loop below.
    while (len > 0 && Text[len - 1] == '=' && pad < 2) {
        --len;
        ++pad;
    }
    // Padding may be absent, but when present it must complete a group of four: "QQ" and "QQ=="
    // pass, "QQ=" does not.
    if (pad > 0 && (len + pad) % 4 != 0)
        throw ESealedTextError("sealed text: Base64 padding is wrong");
    // A lone last character carries 6 bits, too few for a byte.
    if (len % 4 == 1)
        throw ESealedTextError("sealed text: Base64 text has a dangling character");
    std::string out;
    out.reserve(len / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = Text[i];
        // strchr would also find the table's terminator, so a zero byte is ruled out first.
        const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
        if (!p)
            throw ESealedTextError("sealed text: not Base64 (character " + std::to_string(i) + ")");
        acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
        bits += 6;
        // Older bits may run off the top of acc, since only the low ones are still needed. The 2
        // or 4 bits left at the end are dropped unchecked.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string DecryptTextBytes(const std::string& Text, const std::string& Password)
{
    if (Text.empty())
        return {};
    const std::string raw = Base64Decode(Text);
    // Exactly 8 bytes is accepted and gives an empty plain text.
    if (raw.size() < 8)
        throw ESealedTextError("sealed text: too short to hold its nonce");
    const auto key = SealedTextKey(Password);
    const auto* data = reinterpret_cast<const uint8_t*>(raw.data());
    const auto iv = MakeIV(data);
    std::string plain(raw.size() - 8, '\0');
    Transform(false, key, iv, data + 8, plain.size(), reinterpret_cast<uint8_t*>(plain.data()));
    return plain;
}

std::string DecryptTextAscii(const std::string& Text, const std::string& Password)
{
    std::string s = DecryptTextBytes(Text, Password);
    for (char& c : s)
        if (static_cast<unsigned char>(c) > 0x7F)
            c = '?';
    return s;
}

std::string DecryptTextUTF8(const std::string& Text, const std::string& Password)
{
    return Utf8Sanitized(DecryptTextBytes(Text, Password));
}

std::string EncryptText(const std::string& Plain, const std::string& Password, const std::array<uint8_t, 8>& Nonce)
{
    if (Plain.empty())
        return {};
    const auto key = SealedTextKey(Password);
    const auto iv = MakeIV(Nonce.data());
    // A plain text of 12 bytes makes 20 raw bytes and 28 Base64 characters.
    std::string raw(8 + Plain.size(), '\0');
    std::memcpy(raw.data(), Nonce.data(), 8);
    Transform(true, key, iv, reinterpret_cast<const uint8_t*>(Plain.data()), Plain.size(),
              reinterpret_cast<uint8_t*>(raw.data()) + 8);
    return Base64Encode(raw);
}

std::string EncryptText(const std::string& Plain, const std::string& Password)
{
    std::array<uint8_t, 8> nonce{};
    // The nonce decides the IV, so sealing stops here rather than going on with the zeros it was
    // initialised to.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw ESealedTextError("sealed text: no random nonce");
    return EncryptText(Plain, Password, nonce);
}

}  // namespace orvane

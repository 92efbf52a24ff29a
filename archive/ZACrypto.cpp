/*
 * Computes the ZIP CRC-32 and enciphers, deciphers and authenticates entry data with either the
 * traditional cipher or AES. For the traditional cipher, CheckPKZipHeader sets the keys and uses
 * up the 12 header bytes, after which the same keys carry on into the data. For AES, the order is
 * Initialize, then GenerateKey or a loaded start block with CheckPassword, then the data in
 * sequence, then the end block. The cipher, the counter, the left-over key bytes and the running
 * HMAC live in Impl and advance with each buffer, so buffers must be passed in order and without
 * gaps. AuthenticateStoredData runs the HMAC alone over the stored bytes and rewinds for the
 * deciphering pass.
 */
#include "ZACrypto.h"

#include "ZADirArray.h"
#include "ZAExcept.h"
#include "ZAPbkdf2.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace orvane {

uint32_t UpdateCRC32(uint32_t Crc, const void* Data, size_t Count)
{
    // zlib's table is the reflected 0xEDB88320 one; it takes and gives the complemented
    // value, so the running (uncomplemented) register is flipped around the call.
    const auto* p = static_cast<const Bytef*>(Data);
    // The starting register 0xFFFFFFFF becomes 0 here, which is zlib's own starting value. With
    // Count 0 the two flips cancel and Crc comes back unchanged.
    uLong c = ~Crc & 0xFFFFFFFFu;
    while (Count > 0) {
        // zlib takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 3 GiB takes
        // three calls.
        const uInt n = uInt(std::min<size_t>(Count, 1u << 30));
        c = crc32(c, p, n);
        p += n;
        Count -= n;
    }
    return ~uint32_t(c);
}

void TZAPkKeys::Update(uint8_t Plain)
{
    // The order matters: k1 takes the low byte of the new k0, and k2 takes the high byte of the
    // new k1. The multiplication wraps modulo 2^32, which the cipher relies on.
    k0 = UpdateCRC32(k0, &Plain, 1);
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
    const uint8_t b = uint8_t(k1 >> 24);
    k2 = UpdateCRC32(k2, &b, 1);
}

void TZAPkKeys::Init(const std::string& Password)
{
    k0 = 0x12345678;
    k1 = 0x23456789;
    k2 = 0x34567890;
    for (char c : Password)
        Update(uint8_t(c));
}

void TZAPkKeys::Encrypt(uint8_t* Data, size_t Count)
{
    for (size_t i = 0; i < Count; ++i) {
        // The keys advance on the plain byte, so it is saved before the enciphered one overwrites
        // it. Decrypt has the plain byte only after the XOR and updates from that; both sides thus
        // pass through the same key states.
        const uint8_t plain = Data[i];
        Data[i] = uint8_t(plain ^ StreamByte());
        Update(plain);
    }
}

void TZAPkKeys::Decrypt(uint8_t* Data, size_t Count)
{
    for (size_t i = 0; i < Count; ++i) {
        Data[i] = uint8_t(Data[i] ^ StreamByte());
        Update(Data[i]);
    }
}

bool CheckPKZipHeader(TStream& Stream, const std::string& Password, uint16_t Flags, uint16_t Time, uint32_t CRC,
                      TZAPkKeys& Keys)
{
    uint8_t header[12];
    if (Stream.Read(header, 12) != 12)
        return false;
    Keys.Init(Password);
    Keys.Decrypt(header, 12);
    // With flag bit 3 the CRC follows the data and was not known when the header was written, so
    // the time stands in: Time 0x7A3C expects 0x7A. One byte is a weak test, and about one wrong
    // password in 256 passes it.
    const uint8_t check = (Flags & kFlagDataDescriptor) ? uint8_t(Time >> 8) : uint8_t(CRC >> 24);
    return header[11] == check;
}

// ---------------------------------------------------------------------------------------

struct TAESCryptoTransform::Impl {
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* macCtx = nullptr;
    std::array<uint8_t, 16> counter{};
    std::array<uint8_t, 16> pad{};
    // Index of the next unused byte in pad; 16 means none is left.
    int padUsed = 16;
    ~Impl()
    {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MAC_CTX_free(macCtx);
        EVP_MAC_free(mac);
    }
};

// The salt is half the key length: 8, 12 or 16 bytes for 128, 192 or 256 bits. Other key sizes
// throw, so later code may treat "neither 128 nor 192" as 256.
TAESCryptoTransform::TAESCryptoTransform(int KeyBits, int Version, uint16_t Method)
    : m(std::make_unique<Impl>()), m_KeyBits(KeyBits), m_KeyBytes(KeyBits / 8), m_SaltSize(KeyBits / 16),
      m_Version(Version), m_Method(Method)
{
    if (KeyBits != 128 && KeyBits != 192 && KeyBits != 256)
        throw EZAException(0);
}

// Defined here because unique_ptr can delete Impl only where the type is complete.
TAESCryptoTransform::~TAESCryptoTransform() = default;

void TAESCryptoTransform::Initialize(TZACryptMode Mode, const TDirItem&)
{
    m_Mode = Mode;
}

void TAESCryptoTransform::DeriveKeys(const std::string& Password)
{
    m_Password = Password;
    // One derivation yields the cipher key, the HMAC key and the two verifier bytes, in that
    // order. For 256 bits that is 66 bytes: 0-31, 32-63 and 64-65.
    std::vector<uint8_t> derived(size_t(2 * m_KeyBytes + 2));
    Pbkdf2HmacSha1(Password, m_Salt.data(), m_Salt.size(), 1000, derived.data(), derived.size());
    m_Verifier = {derived[size_t(2 * m_KeyBytes)], derived[size_t(2 * m_KeyBytes + 1)]};

    // ECB is used only to encipher counter blocks. The library's own CTR mode counts big-endian
    // and would give a different key stream.
    const EVP_CIPHER* type = m_KeyBits == 128 ? EVP_aes_128_ecb() : m_KeyBits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX_free(m->cipher);
    m->cipher = EVP_CIPHER_CTX_new();
    if (!m->cipher || EVP_EncryptInit_ex(m->cipher, type, nullptr, derived.data(), nullptr) != 1)
        throw EZAException(0);
    EVP_CIPHER_CTX_set_padding(m->cipher, 0);

    if (!m->mac)
        m->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX_free(m->macCtx);
    m->macCtx = m->mac ? EVP_MAC_CTX_new(m->mac) : nullptr;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (!m->macCtx || EVP_MAC_init(m->macCtx, derived.data() + m_KeyBytes, size_t(m_KeyBytes), params) != 1)
        throw EZAException(0);
    OPENSSL_cleanse(derived.data(), derived.size());
    // Crypt increments before use, so zero here makes the first block number 1. New keys also drop
    // any left-over key bytes.
    m->counter.fill(0);
    m->padUsed = 16;
}

void TAESCryptoTransform::GenerateKey(const std::string& Password)
{
    // Only encryption makes a salt, so Initialize must have set the mode before; decryption needs
    // the salt that LoadFileStorageStartBlock read.
    if (m_Mode == TZACryptMode::Encrypt) {
        m_Salt.resize(size_t(m_SaltSize));
        if (RAND_bytes(m_Salt.data(), m_SaltSize) != 1)
            throw EZAException(0);
    }
    DeriveKeys(Password);
}

bool TAESCryptoTransform::CheckPassword(const std::string& Password, const TDirItem&)
{
    // Repeating the same password skips the costly derivation, and then the counter and the HMAC
    // stay where they are. The cipher test is needed because loading a start block clears
    // m_Password, which an empty password would match.
    if (Password != m_Password || !m->cipher)
        DeriveKeys(Password);
    // Two bytes let about one wrong password in 65536 through; only the authentication code
    // settles it.
    return m_Verifier == m_StoredVerifier;
}

std::vector<uint8_t> TAESCryptoTransform::GetFileStorageStartBlock() const
{
    std::vector<uint8_t> out(m_Salt);
    out.insert(out.end(), m_Verifier.begin(), m_Verifier.end());
    return out;
}

void TAESCryptoTransform::LoadFileStorageStartBlock(TStream& Stream, int64_t)
{
    m_Salt.assign(size_t(m_SaltSize), 0);
    Stream.ReadBuffer(m_Salt.data(), m_SaltSize);
    Stream.ReadBuffer(m_StoredVerifier.data(), 2);
    m_Password.clear();  // the keys belong to another salt now
    EVP_CIPHER_CTX_free(m->cipher);
    // Crypt throws on a null cipher, so no data can be processed with the previous entry's keys.
    m->cipher = nullptr;
}

// XORs with the key stream, so the same routine enciphers and deciphers, also in place. Calls may
// be of any length: 5000 bytes take a run of 256 blocks (4096 bytes) and one of 57 (904 bytes
// used), which leaves 8 key bytes in pad for the next call.
void TAESCryptoTransform::Crypt(const uint8_t* In, uint8_t* Out, int64_t Count)
{
    if (!m->cipher)
        throw EZAException(0);
    // The rest of the last key block first, then whole runs of counter blocks enciphered in
    // one call each (one call per 16 bytes would make the cipher the bottleneck).
    while (Count > 0 && m->padUsed < 16) {
        *Out++ = uint8_t(*In++ ^ m->pad[size_t(m->padUsed++)]);
        --Count;
    }
    constexpr int kRunBlocks = 256;
    uint8_t counters[kRunBlocks * 16];
    uint8_t stream[kRunBlocks * 16];
    while (Count > 0) {
        const int blocks = int(std::min<int64_t>(kRunBlocks, (Count + 15) / 16));
        // The carry moves to the next byte only when one wraps to 0: after FF 00 comes 00 01.
        for (int b = 0; b < blocks; ++b) {
            // The format's counter: little-endian, starting at 1.
            for (auto& c : m->counter)
                if (++c != 0)
                    break;
            std::memcpy(counters + 16 * b, m->counter.data(), 16);
        }
        int len = 0;
        if (EVP_EncryptUpdate(m->cipher, stream, &len, counters, blocks * 16) != 1 || len != blocks * 16)
            throw EZAException(0);
        const int64_t n = std::min<int64_t>(Count, int64_t(blocks) * 16);
        for (int64_t i = 0; i < n; ++i)
            Out[i] = uint8_t(In[i] ^ stream[i]);
        In += n, Out += n, Count -= n;
        // A partial last block leaves its unused key bytes for the next call.
        const int64_t tail = n % 16;
        if (tail != 0) {
            // Copies the whole last block, the used bytes included, so that padUsed can index it
            // directly. With n = 904 and tail = 8 it starts at stream + 896.
            std::memcpy(m->pad.data(), stream + (n - tail), 16);
            m->padUsed = int(tail);
        } else {
            m->padUsed = 16;
        }
    }
}

void TAESCryptoTransform::EncryptBuffer(const uint8_t* In, int64_t InOffset, int64_t Count, uint8_t* Out, int64_t OutOffset)
{
    Crypt(In + InOffset, Out + OutOffset, Count);
    // The code covers the enciphered bytes, so it is updated after Crypt here but before it in
    // DecryptBuffer, where an in-place call would overwrite them.
    EVP_MAC_update(m->macCtx, Out + OutOffset, size_t(Count));
}

void TAESCryptoTransform::DecryptBuffer(const uint8_t* In, int64_t InOffset, int64_t Count, uint8_t* Out, int64_t OutOffset)
{
    EVP_MAC_update(m->macCtx, In + InOffset, size_t(Count));
    Crypt(In + InOffset, Out + OutOffset, Count);
}

// Finishes the HMAC and keeps the first 10 of its 20 bytes. This ends the running code, so it is
// called once per pass, and RestartAuthentication must come before more data is authenticated.
std::vector<uint8_t> TAESCryptoTransform::GetFileStorageEndBlock()
{
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!m->macCtx || EVP_MAC_final(m->macCtx, full, &len, sizeof full) != 1 || len < 10)
        throw EZAException(0);
    return std::vector<uint8_t>(full, full + 10);
}

void TAESCryptoTransform::AuthenticateBuffer(const uint8_t* In, int64_t Count)
{
    if (!m->macCtx || EVP_MAC_update(m->macCtx, In, size_t(Count)) != 1)
        throw EZAException(0);
}

void TAESCryptoTransform::RestartAuthentication()
{
    // A null key keeps the key already set; only the running code starts again.
    if (!m->macCtx || EVP_MAC_init(m->macCtx, nullptr, 0, nullptr) != 1)
        throw EZAException(0);
}

bool AuthenticateStoredData(TStream& Archive, TAESCryptoTransform& Aes, int64_t Count, std::vector<uint8_t>& buf)
{
    const int64_t start = Archive.Position();
    // At most 1 MiB and at least one byte, even for an entry without data. A buffer that already
    // has a size keeps it.
    if (buf.empty())
        buf.resize(size_t(std::clamp<int64_t>(Count, 1, 0x100000)));
    bool ok = true;
    for (int64_t left = Count; left > 0 && ok;) {
        const int64_t n = std::min<int64_t>(left, int64_t(buf.size()));
        if (Archive.Read(buf.data(), n) != n) {
            ok = false;
            break;
        }
        Aes.AuthenticateBuffer(buf.data(), n);
        left -= n;
    }
    std::array<uint8_t, 10> stored{};
    if (ok && Archive.Read(stored.data(), int64_t(stored.size())) != int64_t(stored.size()))
        ok = false;
    if (ok) {
        const std::vector<uint8_t> code = Aes.GetFileStorageEndBlock();
        // Constant time: the comparison must not tell how many leading bytes matched.
        ok = CRYPTO_memcmp(code.data(), stored.data(), stored.size()) == 0;
    }
    // Done after a failed read or a mismatch too: the code has already taken in bytes that the
    // deciphering pass will feed it again.
    Aes.RestartAuthentication();
    Archive.SetPosition(start);
    return ok;
}

// The offset is ignored; the stream must already stand just behind the entry's data.
void TAESCryptoTransform::LoadFileStorageEndBlock(TStream& Stream, int64_t)
{
    Stream.ReadBuffer(m_StoredCode.data(), 10);
}

// Needs the whole entry passed through DecryptBuffer and the stored code loaded. It finishes the
// HMAC, so a second call needs a new pass.
bool TAESCryptoTransform::IsDirItemCorrupted(const TDirItem& Entry, uint32_t CRC32)
{
    const std::vector<uint8_t> code = GetFileStorageEndBlock();
    if (CRYPTO_memcmp(code.data(), m_StoredCode.data(), m_StoredCode.size()) != 0)
        return true;
    // Version 1 keeps the CRC as well; version 2 stores 0 there.
    return m_Version == 1 && Entry.CentralDir.crc32 != CRC32;
}

TZAExtraFieldDataBlock TAESCryptoTransform::GetExtraFieldData() const
{
    const uint8_t strength = m_KeyBits == 128 ? 1 : m_KeyBits == 192 ? 2 : 3;
    return AESBlock(uint16_t(m_Version), strength, m_Method);
}

}  // namespace orvane

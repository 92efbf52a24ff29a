#pragma once
// The checks and ciphers of archive entries: the ZIP CRC-32, the traditional PKWARE
// cipher and the WinZip AES transform (PBKDF2-HMAC-SHA1 keys, AES in the format's
// little-endian counter mode, a 10-byte HMAC-SHA1 code over the stored bytes).

#include "Stream.h"
#include "ZAFormat.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

struct TDirItem;

// Running CRC-32: starts at 0xFFFFFFFF, the stored value is its complement.
uint32_t UpdateCRC32(uint32_t Crc, const void* Data, size_t Count);

// The three keys of the traditional cipher.
struct TZAPkKeys {
    uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    void Init(const std::string& Password);
    void Update(uint8_t Plain);
    uint8_t StreamByte() const
    {
        const uint16_t t = uint16_t(k2 | 2);
        return uint8_t((uint32_t(t) * uint32_t(t ^ 1)) >> 8);
    }
    void Encrypt(uint8_t* Data, size_t Count);
    void Decrypt(uint8_t* Data, size_t Count);
};

// Reads the 12-byte header, sets the keys from Password and checks the last byte against
// the high byte of Time (flag bit 3) or of the CRC. The keys are then ready for the data.
bool CheckPKZipHeader(TStream& Stream, const std::string& Password, uint16_t Flags, uint16_t Time, uint32_t CRC,
                      TZAPkKeys& Keys);

enum class TZACryptMode { Encrypt, Decrypt };

// One entry's AES state in the WinZip layout. Salt and verification value before the
// data, the authentication code after it; both count in the compressed size.
class TAESCryptoTransform {
public:
    // KeyBits 128, 192 or 256; Version 1 or 2 (2: no CRC stored); Method the actual one.
    TAESCryptoTransform(int KeyBits, int Version, uint16_t Method);
    ~TAESCryptoTransform();
    TAESCryptoTransform(const TAESCryptoTransform&) = delete;
    TAESCryptoTransform& operator=(const TAESCryptoTransform&) = delete;

    void Initialize(TZACryptMode Mode, const TDirItem& Entry);
    // Encrypt: a fresh salt and the keys; decrypt: the keys from the loaded salt.
    void GenerateKey(const std::string& Password);
    bool CheckPassword(const std::string& Password, const TDirItem& Entry);
    const std::string& Password() const { return m_Password; }

    std::vector<uint8_t> GetFileStorageStartBlock() const;
    int GetFileStorageStartBlockSize() const { return m_SaltSize + 2; }
    void LoadFileStorageStartBlock(TStream& Stream, int64_t Offset);

    void EncryptBuffer(const uint8_t* In, int64_t InOffset, int64_t Count, uint8_t* Out, int64_t OutOffset);
    void DecryptBuffer(const uint8_t* In, int64_t InOffset, int64_t Count, uint8_t* Out, int64_t OutOffset);

    std::vector<uint8_t> GetFileStorageEndBlock();
    static constexpr int GetFileStorageEndBlockSize() { return 10; }
    void LoadFileStorageEndBlock(TStream& Stream, int64_t Offset);
    // The authentication code alone over stored (enciphered) bytes, without deciphering
    // them; RestartAuthentication starts the code again for the deciphering pass.
    void AuthenticateBuffer(const uint8_t* In, int64_t Count);
    void RestartAuthentication();
    // True when the authentication code read back differs from the one computed over the
    // data (and, with format version 1, when the CRC differs).
    bool IsDirItemCorrupted(const TDirItem& Entry, uint32_t CRC32);

    TZAExtraFieldDataBlock GetExtraFieldData() const;

private:
    void DeriveKeys(const std::string& Password);
    void Crypt(const uint8_t* In, uint8_t* Out, int64_t Count);

    struct Impl;
    std::unique_ptr<Impl> m;
    int m_KeyBits;
    int m_KeyBytes;
    int m_SaltSize;
    int m_Version;
    uint16_t m_Method;
    TZACryptMode m_Mode = TZACryptMode::Encrypt;
    std::string m_Password;
    std::vector<uint8_t> m_Salt;
    std::array<uint8_t, 2> m_Verifier{};
    std::array<uint8_t, 2> m_StoredVerifier{};
    std::array<uint8_t, 10> m_StoredCode{};
};

// Reads Count stored bytes from Archive's position and the authentication code behind
// them, and tells whether the code matches, before anything is deciphered or handed on.
// The stream is put back where it was and the transform's code restarted, so that the
// deciphering pass can follow. Reads go through Buffer (the caller's read buffer, sized
// when empty), so memory stays flat whatever the entry's size.
bool AuthenticateStoredData(TStream& Archive, TAESCryptoTransform& Aes, int64_t Count, std::vector<uint8_t>& Buffer);

}  // namespace orvane

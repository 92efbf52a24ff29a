#pragma once
// Sealed text fields: the host application seals header fields and selection records with
// AES-256 under a password and stores them as Base64. The stored form, which the host's
// cipher component fixes and which must stay readable both ways:
//   key  = the password's 16 UTF-16LE characters as raw bytes when it has exactly 16
//          characters, else SHA-1 of its ANSI (Windows-1252) bytes followed by the first
//          12 bytes of that digest again (32 bytes);
//   text = standard Base64 (with "=" padding) of an 8-byte nonce and a body exactly as
//          long as the plain bytes; IV = nonce followed by 8 zero bytes;
//   body = AES-256-CFB8 below 16 bytes, AES-256-CBC without padding for whole blocks,
//          else CBC with ciphertext stealing on the last whole block and the tail.
// An empty plain text is an empty sealed text.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane {

class ESealedTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens a sealed text and decodes the plain bytes as ASCII (bytes above 127 become "?").
// Raises ESealedTextError when the text is not Base64 or too short to hold the nonce.
std::string DecryptTextAscii(const std::string& Text, const std::string& Password);
// The same, decoding the plain bytes as UTF-8 (invalid sequences become U+FFFD).
std::string DecryptTextUTF8(const std::string& Text, const std::string& Password);

// The raw plain bytes of a sealed text.
std::string DecryptTextBytes(const std::string& Text, const std::string& Password);

// Seals Plain (bytes as given) with Password and a fresh random nonce, as the host does.
std::string EncryptText(const std::string& Plain, const std::string& Password);
// The same with a given nonce, for reproducible output.
std::string EncryptText(const std::string& Plain, const std::string& Password,
                        const std::array<uint8_t, 8>& Nonce);

// The 32-byte key a password gives.
std::array<uint8_t, 32> SealedTextKey(const std::string& Password);

// Standard Base64 with "=" padding; the decoder accepts missing padding and raises
// ESealedTextError on any other character or a dangling single character.
std::string Base64Encode(const std::string& Bytes);
std::string Base64Decode(const std::string& Text);

}  // namespace orvane

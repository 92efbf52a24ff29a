// The entry keys' derivation against OpenSSL's PKCS5_PBKDF2_HMAC: passwords around the
// 64-byte key block, salts around the one-block padding limit, output lengths across the
// four blocks that are iterated together, on each SHA-1 engine the processor offers.
#include "ZAPbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace orvane::test {
namespace {

struct Pbkdf2Case {
    std::string password;
    size_t saltLength;
    uint32_t iterations;
    size_t length;
};

std::vector<uint8_t> Salt(size_t n)
{
    std::vector<uint8_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = uint8_t(i * 37 + 11);
    return s;
}

std::vector<uint8_t> OpenSslKey(const Pbkdf2Case& c)
{
    const std::vector<uint8_t> salt = Salt(c.saltLength);
    std::vector<uint8_t> out(c.length);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), int(c.password.size()), salt.data(), int(salt.size()),
                                int(c.iterations), EVP_sha1(), int(out.size()), out.data()),
              1);
    return out;
}

TEST(Pbkdf2HmacSha1, SameKeysAsOpenSsl)
{
    const std::string block(64, 'k');
    const std::vector<Pbkdf2Case> cases = {
        // The archive's own shapes: 16-, 24- and 32-byte keys twice plus the verifier.
        {"bench", 16, 1000, 66},
        {"pw", 12, 1000, 50},
        {"secret", 8, 1000, 34},
        {"", 16, 1000, 66},
        {"\xC3\xBC\xE2\x82\xAC\xFF", 16, 1000, 66},
        // Password at, just past and far past the key block (longer ones are hashed first).
        {block.substr(0, 63), 16, 3, 40},
        {block, 16, 3, 40},
        {block + "x", 16, 3, 40},
        {std::string(300, 'p'), 16, 2, 20},
        // Salt + block number around one SHA-1 block's room (55 bytes) and past a block.
        {"s", 0, 5, 20},
        {"s", 51, 5, 20},
        {"s", 52, 5, 20},
        {"s", 60, 5, 20},
        {"s", 64, 5, 20},
        {"s", 130, 5, 20},
        // Iteration counts: one (no loop), two, an odd large one.
        {"i", 16, 1, 66},
        {"i", 16, 2, 66},
        {"i", 16, 4097, 21},
        // Lengths: partial blocks, and more blocks than are iterated together.
        {"l", 16, 7, 1},
        {"l", 16, 7, 19},
        {"l", 16, 7, 81},
        {"l", 16, 7, 100},
        {"l", 16, 7, 171},
    };
    std::vector<TSha1Engine> engines = {TSha1Engine::Portable};
    if (Sha1InstructionsAvailable())
        engines.push_back(TSha1Engine::Best);
    for (const Pbkdf2Case& c : cases) {
        const std::vector<uint8_t> want = OpenSslKey(c);
        const std::vector<uint8_t> salt = Salt(c.saltLength);
        for (TSha1Engine e : engines) {
            std::vector<uint8_t> got(c.length + 1, 0xA5);
            Pbkdf2HmacSha1(c.password, salt.data(), salt.size(), c.iterations, got.data(), c.length, e);
            EXPECT_EQ(got.back(), 0xA5) << "wrote past the output";
            got.pop_back();
            EXPECT_EQ(got, want) << "password length " << c.password.size() << ", salt " << c.saltLength << ", "
                                 << c.iterations << " iterations, " << c.length << " bytes, engine "
                                 << (e == TSha1Engine::Best ? "best" : "portable");
        }
    }
}

}  // namespace
}  // namespace orvane::test

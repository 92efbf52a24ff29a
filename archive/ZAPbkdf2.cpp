#include "ZAPbkdf2.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define ORVANE_SHA_NI 1
#define ORVANE_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define ORVANE_SHA_INLINE ORVANE_SHA_TARGET __attribute__((always_inline)) inline
#endif

namespace orvane {

namespace {

constexpr uint32_t kSha1Iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// One iteration's message: a 20-byte digest behind a 64-byte key block, so the length
// word is always (64 + 20) * 8 bits.
constexpr uint32_t kIterationBits = (64 + 20) * 8;

inline uint32_t Rol32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadBE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The compression function on a block of 16 big-endian words.
void Sha1CompressWords(uint32_t h[5], const uint32_t m[16])
{
    uint32_t w[80];
    std::copy(m, m + 16, w);
    for (int t = 16; t < 80; ++t)
        w[t] = Rol32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20)
            f = (b & c) | (~b & d), k = 0x5A827999;
        else if (t < 40)
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (t < 60)
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else
            f = b ^ c ^ d, k = 0xCA62C1D6;
        const uint32_t next = Rol32(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rol32(b, 30);
        b = a;
        a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void Sha1CompressBytes(uint32_t h[5], const uint8_t* Block)
{
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = LoadBE32(Block + 4 * i);
    Sha1CompressWords(h, m);
}

// A running SHA-1 over bytes, for the few one-off hashes of a derivation (a long password,
// the salt block); it may start from a state that has already taken whole blocks.
class TSha1Running {
public:
    explicit TSha1Running(const uint32_t (&State)[5] = kSha1Iv, uint64_t Hashed = 0) : m_Total(Hashed)
    {
        std::copy(State, State + 5, m_H);
    }
    ~TSha1Running() { OPENSSL_cleanse(m_Buf, sizeof m_Buf); }
    TSha1Running(const TSha1Running&) = delete;
    TSha1Running& operator=(const TSha1Running&) = delete;

    void Update(const uint8_t* p, size_t n)
    {
        m_Total += n;
        while (n > 0) {
            const size_t take = std::min(n, sizeof m_Buf - m_Used);
            std::memcpy(m_Buf + m_Used, p, take);
            m_Used += take, p += take, n -= take;
            if (m_Used == sizeof m_Buf) {
                Sha1CompressBytes(m_H, m_Buf);
                m_Used = 0;
            }
        }
    }

    void Final(uint32_t (&Out)[5])
    {
        const uint64_t bits = m_Total * 8;
        const uint8_t one = 0x80;
        Update(&one, 1);
        const uint8_t zero = 0;
        while (m_Used != 56)
            Update(&zero, 1);
        uint8_t len[8];
        for (int i = 0; i < 8; ++i)
            len[i] = uint8_t(bits >> (56 - 8 * i));
        Update(len, 8);
        std::copy(m_H, m_H + 5, Out);
    }

private:
    uint32_t m_H[5];
    uint8_t m_Buf[64] = {};
    size_t m_Used = 0;
    uint64_t m_Total;
};

// The password's inner and outer HMAC states: SHA-1 after the key block xor 0x36 and
// after the key block xor 0x5C.
struct THmacStates {
    uint32_t inner[5];
    uint32_t outer[5];
};

THmacStates HmacStates(std::string_view Password)
{
    uint8_t key[64] = {};
    if (Password.size() > sizeof key) {
        uint32_t d[5];
        TSha1Running s;
        s.Update(reinterpret_cast<const uint8_t*>(Password.data()), Password.size());
        s.Final(d);
        for (int i = 0; i < 5; ++i)
            StoreBE32(key + 4 * i, d[i]);
        OPENSSL_cleanse(d, sizeof d);
    } else if (!Password.empty()) {
        std::memcpy(key, Password.data(), Password.size());
    }
    THmacStates st;
    uint8_t pad[64];
    std::copy(kSha1Iv, kSha1Iv + 5, st.inner);
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = uint8_t(key[i] ^ 0x36);
    Sha1CompressBytes(st.inner, pad);
    std::copy(kSha1Iv, kSha1Iv + 5, st.outer);
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = uint8_t(key[i] ^ 0x5C);
    Sha1CompressBytes(st.outer, pad);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    return st;
}

// U1 of output block Index: HMAC (Salt || Index as a big-endian 32-bit number).
void FirstIteration(const THmacStates& k, const uint8_t* Salt, size_t SaltLength, uint32_t Index, uint32_t (&U)[5])
{
    uint32_t inner[5];
    {
        TSha1Running s(k.inner, 64);
        if (SaltLength > 0)
            s.Update(Salt, SaltLength);
        uint8_t idx[4];
        StoreBE32(idx, Index);
        s.Update(idx, 4);
        s.Final(inner);
    }
    uint8_t digest[20];
    for (int i = 0; i < 5; ++i)
        StoreBE32(digest + 4 * i, inner[i]);
    TSha1Running s(k.outer, 64);
    s.Update(digest, sizeof digest);
    s.Final(U);
}

// Iterations 2..Count of one block: U := HMAC(U), T ^= U.
void IteratePortable(const THmacStates& k, uint32_t (&U)[5], uint32_t (&T)[5], uint32_t Count)
{
    uint32_t m[16] = {};
    m[5] = 0x80000000;
    m[15] = kIterationBits;
    uint32_t h[5];
    for (uint32_t j = 1; j < Count; ++j) {
        std::copy(U, U + 5, m);
        std::copy(k.inner, k.inner + 5, h);
        Sha1CompressWords(h, m);
        std::copy(h, h + 5, m);
        std::copy(k.outer, k.outer + 5, U);
        Sha1CompressWords(U, m);
        for (int i = 0; i < 5; ++i)
            T[i] ^= U[i];
    }
    OPENSSL_cleanse(m, sizeof m);
    OPENSSL_cleanse(h, sizeof h);
}

#ifdef ORVANE_SHA_NI

// The SHA instructions keep A..D in one register (A in the top lane) and E in the top
// lane of another; a block's 16 words sit in four registers, word 0 in the top lane.
// Rounds 4K..4K+3 of N independent compressions, written lane by lane so that the
// processor overlaps them: one compression alone waits on each round's latency.
template <int K, int N>
ORVANE_SHA_INLINE void Sha1NiRounds(__m128i (&cur)[N], __m128i (&prev)[N], __m128i (&w)[N][4])
{
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
        if constexpr (K >= 4)
            w[l][K & 3] = _mm_sha1msg2_epu32(
                _mm_xor_si128(_mm_sha1msg1_epu32(w[l][K & 3], w[l][(K + 1) & 3]), w[l][(K + 2) & 3]), w[l][(K + 3) & 3]);
        const __m128i e = _mm_sha1nexte_epu32(prev[l], w[l][K & 3]);
        prev[l] = cur[l];
        cur[l] = _mm_sha1rnds4_epu32(cur[l], e, K / 5);
    }
}

template <int N, int... K>
ORVANE_SHA_INLINE void Sha1NiLaterRounds(__m128i (&cur)[N], __m128i (&prev)[N], __m128i (&w)[N][4],
                                          std::integer_sequence<int, 0, K...>)
{
    (Sha1NiRounds<K, N>(cur, prev, w), ...);
}

// N compressions from the same state (Abcd, E) of the N messages in w (used up); the new
// states into OutAbcd, OutE. E's lower lanes come from the state's.
template <int N>
ORVANE_SHA_INLINE void Sha1NiCompress(__m128i Abcd, __m128i E, __m128i (&w)[N][4], __m128i (&OutAbcd)[N],
                                      __m128i (&OutE)[N])
{
    __m128i cur[N], prev[N];
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
        prev[l] = Abcd;
        cur[l] = _mm_sha1rnds4_epu32(Abcd, _mm_add_epi32(E, w[l][0]), 0);
    }
    Sha1NiLaterRounds<N>(cur, prev, w, std::make_integer_sequence<int, 20>{});
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
        OutE[l] = _mm_sha1nexte_epu32(prev[l], E);
        OutAbcd[l] = _mm_add_epi32(cur[l], Abcd);
    }
}

// IteratePortable for N blocks side by side. A digest is its own next message: A..D are
// message words 0-3 in the same lanes, E word 4 with the padding bit beside it.
template <int N>
ORVANE_SHA_TARGET void IterateNi(const THmacStates& k, uint32_t (*U)[5], uint32_t (*T)[5], uint32_t Count)
{
    const __m128i iAbcd = _mm_set_epi32(int(k.inner[0]), int(k.inner[1]), int(k.inner[2]), int(k.inner[3]));
    const __m128i iE = _mm_set_epi32(int(k.inner[4]), 0, 0, 0);
    const __m128i oAbcd = _mm_set_epi32(int(k.outer[0]), int(k.outer[1]), int(k.outer[2]), int(k.outer[3]));
    const __m128i oE = _mm_set_epi32(int(k.outer[4]), 0, 0, 0);
    const __m128i pad = _mm_set_epi32(0, int(0x80000000u), 0, 0);
    const __m128i len = _mm_set_epi32(0, 0, 0, int(kIterationBits));
    __m128i uAbcd[N], uE[N], tAbcd[N], tE[N], w[N][4];
    for (int l = 0; l < N; ++l) {
        uAbcd[l] = _mm_set_epi32(int(U[l][0]), int(U[l][1]), int(U[l][2]), int(U[l][3]));
        uE[l] = _mm_set_epi32(int(U[l][4]), 0, 0, 0);
        tAbcd[l] = _mm_set_epi32(int(T[l][0]), int(T[l][1]), int(T[l][2]), int(T[l][3]));
        tE[l] = _mm_set_epi32(int(T[l][4]), 0, 0, 0);
    }
    for (uint32_t j = 1; j < Count; ++j) {
#pragma GCC unroll 4
        for (int l = 0; l < N; ++l)
            w[l][0] = uAbcd[l], w[l][1] = _mm_or_si128(uE[l], pad), w[l][2] = _mm_setzero_si128(), w[l][3] = len;
        Sha1NiCompress<N>(iAbcd, iE, w, uAbcd, uE);
#pragma GCC unroll 4
        for (int l = 0; l < N; ++l)
            w[l][0] = uAbcd[l], w[l][1] = _mm_or_si128(uE[l], pad), w[l][2] = _mm_setzero_si128(), w[l][3] = len;
        Sha1NiCompress<N>(oAbcd, oE, w, uAbcd, uE);
#pragma GCC unroll 4
        for (int l = 0; l < N; ++l) {
            tAbcd[l] = _mm_xor_si128(tAbcd[l], uAbcd[l]);
            tE[l] = _mm_xor_si128(tE[l], uE[l]);
        }
    }
    for (int l = 0; l < N; ++l) {
        alignas(16) uint32_t a[4], e[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(a), tAbcd[l]);
        _mm_store_si128(reinterpret_cast<__m128i*>(e), tE[l]);
        T[l][0] = a[3], T[l][1] = a[2], T[l][2] = a[1], T[l][3] = a[0], T[l][4] = e[3];
        OPENSSL_cleanse(a, sizeof a);
        OPENSSL_cleanse(e, sizeof e);
    }
}

bool DetectShaInstructions()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & bit_SHA) != 0;
}

#endif  // ORVANE_SHA_NI

}  // namespace

bool Sha1InstructionsAvailable()
{
#ifdef ORVANE_SHA_NI
    static const bool available = DetectShaInstructions();
    return available;
#else
    return false;
#endif
}

void Pbkdf2HmacSha1(std::string_view Password, const uint8_t* Salt, size_t SaltLength, uint32_t Iterations, uint8_t* Out,
                    size_t Length, TSha1Engine Engine)
{
    const uint32_t count = std::max<uint32_t>(Iterations, 1);
    THmacStates k = HmacStates(Password);
    const bool ni = Engine == TSha1Engine::Best && Sha1InstructionsAvailable();
    constexpr size_t kLanes = 4;
    uint32_t u[kLanes][5], t[kLanes][5];
    const size_t blocks = (Length + 19) / 20;
    for (size_t first = 0; first < blocks; first += kLanes) {
        const size_t lanes = std::min(kLanes, blocks - first);
        for (size_t l = 0; l < lanes; ++l) {
            FirstIteration(k, Salt, SaltLength, uint32_t(first + l + 1), u[l]);
            std::copy(u[l], u[l] + 5, t[l]);
        }
#ifdef ORVANE_SHA_NI
        if (ni) {
            switch (lanes) {
            case 1: IterateNi<1>(k, u, t, count); break;
            case 2: IterateNi<2>(k, u, t, count); break;
            case 3: IterateNi<3>(k, u, t, count); break;
            default: IterateNi<4>(k, u, t, count); break;
            }
        }
#endif
        if (!ni)
            for (size_t l = 0; l < lanes; ++l)
                IteratePortable(k, u[l], t[l], count);
        for (size_t l = 0; l < lanes; ++l) {
            uint8_t block[20];
            for (int i = 0; i < 5; ++i)
                StoreBE32(block + 4 * i, t[l][i]);
            const size_t at = (first + l) * 20;
            std::memcpy(Out + at, block, std::min<size_t>(20, Length - at));
            OPENSSL_cleanse(block, sizeof block);
        }
    }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(&k, sizeof k);
}

}  // namespace orvane

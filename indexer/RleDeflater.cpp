#include "RleDeflater.h"

#include "Adler32.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace orvane {

namespace {

// Symbols gathered before a block is written: large enough that the code tables cost
// little, small enough that each part of a picture gets codes of its own.
constexpr size_t kBlockSymbols = 32768;
constexpr int kLitLenCodes = 286;
constexpr int kEndOfBlock = 256;
constexpr int kMaxCodeBits = 15;
constexpr int kMaxCodeLengthBits = 7;

constexpr std::array<uint16_t, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The order in which the code-length code's lengths are sent.
constexpr std::array<uint8_t, 19> kCodeLengthOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The length code (0..28, i.e. symbol 257 + code) of every run length 3..258.
const std::array<uint8_t, 256>& LengthCodes()
{
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (size_t c = 0; c < kLengthBase.size(); ++c) {
            const int last = c + 1 == kLengthBase.size() ? 258 : kLengthBase[c] + (1 << kLengthExtra[c]) - 1;
            for (int length = kLengthBase[c]; length <= std::min(last, 258); ++length)
                t[static_cast<size_t>(length - 3)] = static_cast<uint8_t>(c);
        }
        return t;
    }();
    return table;
}

// Code lengths of at most `limit` bits of a Huffman code for the `n` frequencies; a
// symbol of frequency 0 gets none. At least two symbols get a code: some inflaters
// refuse a code of one symbol. Where the best code is too deep, the frequencies are
// flattened until it is not (a code a little longer than the best, only in rare blocks).
void HuffmanLengths(const uint32_t* frequencies, int n, int limit, uint8_t* lengths)
{
    std::vector<uint32_t> f(frequencies, frequencies + n);
    int used = static_cast<int>(std::count_if(f.begin(), f.end(), [](uint32_t v) { return v > 0; }));
    for (int s = 0; used < 2 && s < n; ++s)
        if (f[static_cast<size_t>(s)] == 0) {
            f[static_cast<size_t>(s)] = 1;
            ++used;
        }
    std::vector<std::pair<uint32_t, int>> leaves;
    std::vector<uint64_t> weight;
    std::vector<int> parent, depth;
    for (;;) {
        leaves.clear();
        for (int s = 0; s < n; ++s)
            if (f[static_cast<size_t>(s)] > 0)
                leaves.emplace_back(f[static_cast<size_t>(s)], s);
        std::sort(leaves.begin(), leaves.end());
        const int m = static_cast<int>(leaves.size());
        const int nodes = 2 * m - 1;
        // Leaves first, in order of weight, then the inner nodes in the order they are
        // made, which is also the order of their weights: the two lightest of both
        // queues are joined each time.
        weight.assign(static_cast<size_t>(nodes), 0);
        parent.assign(static_cast<size_t>(nodes), -1);
        for (int i = 0; i < m; ++i)
            weight[static_cast<size_t>(i)] = leaves[static_cast<size_t>(i)].first;
        int leaf = 0, inner = m;
        auto lightest = [&](int made) {
            if (leaf < m && (inner >= made || weight[static_cast<size_t>(leaf)] <= weight[static_cast<size_t>(inner)]))
                return leaf++;
            return inner++;
        };
        for (int made = m; made < nodes; ++made) {
            const int a = lightest(made);
            const int b = lightest(made);
            weight[static_cast<size_t>(made)] = weight[static_cast<size_t>(a)] + weight[static_cast<size_t>(b)];
            parent[static_cast<size_t>(a)] = parent[static_cast<size_t>(b)] = made;
        }
        depth.assign(static_cast<size_t>(nodes), 0);
        int deepest = 0;
        for (int i = nodes - 2; i >= 0; --i) {
            depth[static_cast<size_t>(i)] = depth[static_cast<size_t>(parent[static_cast<size_t>(i)])] + 1;
            if (i < m)
                deepest = std::max(deepest, depth[static_cast<size_t>(i)]);
        }
        if (deepest <= limit) {
            std::fill(lengths, lengths + n, 0);
            for (int i = 0; i < m; ++i)
                lengths[leaves[static_cast<size_t>(i)].second] = static_cast<uint8_t>(depth[static_cast<size_t>(i)]);
            return;
        }
        for (uint32_t& v : f)
            if (v > 0)
                v = (v >> 1) | 1;
    }
}

// The canonical codes of the lengths, bit-reversed: deflate sends a code's first bit
// first, and bits go out lowest first.
void CanonicalCodes(const uint8_t* lengths, int n, uint16_t* codes)
{
    std::array<int, kMaxCodeBits + 2> count{};
    for (int s = 0; s < n; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    std::array<unsigned, kMaxCodeBits + 2> next{};
    unsigned code = 0;
    for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
        code = (code + static_cast<unsigned>(count[static_cast<size_t>(bits - 1)])) << 1;
        next[static_cast<size_t>(bits)] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (len == 0) {
            codes[s] = 0;
            continue;
        }
        unsigned c = next[static_cast<size_t>(len)]++;
        unsigned reversed = 0;
        for (int b = 0; b < len; ++b, c >>= 1)
            reversed = (reversed << 1) | (c & 1);
        codes[s] = static_cast<uint16_t>(reversed);
    }
}

// How long the run of `value` at `data` is, up to `limit` bytes.
size_t RunLength(const uint8_t* data, size_t limit, uint8_t value)
{
    size_t j = 0;
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t pattern = 0x0101010101010101ull * value;
        while (j + 8 <= limit) {
            uint64_t word;
            std::memcpy(&word, data + j, 8);
            const uint64_t differ = word ^ pattern;
            if (differ != 0)
                return j + static_cast<size_t>(std::countr_zero(differ) / 8);
            j += 8;
        }
    }
    while (j < limit && data[j] == value)
        ++j;
    return j;
}

}  // namespace

TRleDeflater::TRleDeflater()
{
    m_symbols.resize(kBlockSymbols);
    m_adler = adler32(0, nullptr, 0);
}

void TRleDeflater::Reset()
{
    m_count = 0;
    m_previous = -1;
    m_adler = adler32(0, nullptr, 0);
    m_bitBuffer = 0;
    m_bitCount = 0;
}

void TRleDeflater::Add(const uint8_t* data, size_t size, TEnd end, std::string& out)
{
    if (size > 0)
        m_adler = Adler32(m_adler, data, size);
    size_t i = 0;
    uint16_t* symbols = m_symbols.data();
    while (i < size) {
        if (m_count >= kBlockSymbols)
            flushBlock(false, out);
        const uint8_t b = data[i];
        if (b == m_previous) {
            // Distance 1 reaches the byte before, which may be the last of an earlier piece.
            const size_t run = RunLength(data + i, std::min<size_t>(size - i, 258), b);
            if (run >= 3) {
                symbols[m_count++] = static_cast<uint16_t>(256 + run - 3);
                i += run;
                continue;
            }
        }
        symbols[m_count++] = b;
        m_previous = b;
        ++i;
    }
    if (end == TEnd::None) {
        return;
    }
    if (end == TEnd::Sync) {
        flushBlock(false, out);
        // An empty stored block: the stream is on a byte boundary after it.
        reserve(16);
        putBits(0, 3);
        alignToByte();
        putBits(0xFFFF0000u, 32);
        drainBits(out);
        return;
    }
    flushBlock(true, out);
    reserve(16);
    alignToByte();
    drainBits(out);
}

void TRleDeflater::reserve(size_t bytes)
{
    if (m_bytes.size() < bytes)
        m_bytes.resize(bytes);
    m_outAt = 0;
}

void TRleDeflater::alignToByte()
{
    if (m_bitCount % 8 != 0)
        putBits(0, 8 - m_bitCount % 8);
}

// Writes the whole bytes still in the bit buffer, and everything gathered to `out`.
void TRleDeflater::drainBits(std::string& out)
{
    while (m_bitCount >= 8) {
        m_bytes[m_outAt++] = static_cast<char>(m_bitBuffer & 0xFF);
        m_bitBuffer >>= 8;
        m_bitCount -= 8;
    }
    out.append(m_bytes.data(), m_outAt);
    m_outAt = 0;
}

void TRleDeflater::flushBlock(bool last, std::string& out)
{
    if (m_count == 0 && !last)
        return;
    // Room for the worst case: the tables, then every symbol at its longest (a 15-bit
    // length code, 5 extra bits, a 1-bit distance).
    reserve(1024 + m_count * 3);
    const uint16_t* const symbols = m_symbols.data();
    const uint16_t* const end = symbols + m_count;

    if (m_count == 0) {
        // The last block and nothing in it: a fixed-code block holding only its end.
        putBits(1 | (1 << 1), 3);
        putBits(0, 7);
        drainBits(out);
        return;
    }

    const auto& lengthCodes = LengthCodes();
    std::array<uint32_t, kLitLenCodes> freq{};
    for (const uint16_t* s = symbols; s != end; ++s)
        ++freq[*s < 256 ? *s : 257u + lengthCodes[*s - 256u]];
    freq[kEndOfBlock] = 1;
    std::array<uint8_t, kLitLenCodes> litLen{};
    HuffmanLengths(freq.data(), kLitLenCodes, kMaxCodeBits, litLen.data());
    std::array<uint16_t, kLitLenCodes> litCode{};
    CanonicalCodes(litLen.data(), kLitLenCodes, litCode.data());
    // Only distance 1 is used; two distance codes of one bit each keep the code complete.
    constexpr int kDistCodes = 2;
    const std::array<uint8_t, kDistCodes> distLen{1, 1};

    int hlit = kLitLenCodes;
    while (hlit > 257 && litLen[static_cast<size_t>(hlit - 1)] == 0)
        --hlit;

    // The code lengths of both codes as one sequence, runs of them shortened with the
    // repeat symbols 16 (the length before, 3-6 times), 17 (zeros, 3-10) and 18 (zeros, 11-138).
    std::vector<uint8_t> lengths(litLen.begin(), litLen.begin() + hlit);
    lengths.insert(lengths.end(), distLen.begin(), distLen.end());
    struct TItem {
        uint8_t symbol, extraBits;
        uint8_t extra;
    };
    std::vector<TItem> items;
    items.reserve(lengths.size());
    for (size_t i = 0; i < lengths.size();) {
        const uint8_t v = lengths[i];
        size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == v)
            ++run;
        i += run;
        if (v == 0) {
            while (run >= 11) {
                const size_t r = std::min<size_t>(run, 138);
                items.push_back({18, 7, static_cast<uint8_t>(r - 11)});
                run -= r;
            }
            if (run >= 3) {
                items.push_back({17, 3, static_cast<uint8_t>(run - 3)});
                run = 0;
            }
        } else {
            items.push_back({v, 0, 0});
            --run;
            while (run >= 3) {
                const size_t r = std::min<size_t>(run, 6);
                items.push_back({16, 2, static_cast<uint8_t>(r - 3)});
                run -= r;
            }
        }
        for (; run > 0; --run)
            items.push_back({v, 0, 0});
    }
    std::array<uint32_t, 19> clFreq{};
    for (const TItem& item : items)
        ++clFreq[item.symbol];
    std::array<uint8_t, 19> clLen{};
    HuffmanLengths(clFreq.data(), 19, kMaxCodeLengthBits, clLen.data());
    std::array<uint16_t, 19> clCode{};
    CanonicalCodes(clLen.data(), 19, clCode.data());
    int hclen = 19;
    while (hclen > 4 && clLen[kCodeLengthOrder[static_cast<size_t>(hclen - 1)]] == 0)
        --hclen;

    putBits((last ? 1u : 0u) | (2u << 1), 3);  // dynamic codes
    putBits(static_cast<unsigned>(hlit - 257), 5);
    putBits(kDistCodes - 1, 5);
    putBits(static_cast<unsigned>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i)
        putBits(clLen[kCodeLengthOrder[static_cast<size_t>(i)]], 3);
    for (const TItem& item : items) {
        putBits(clCode[item.symbol], clLen[item.symbol]);
        if (item.extraBits > 0)
            putBits(item.extra, item.extraBits);
    }

    // Every symbol's bits and their count, looked up in one go: a literal's code; a run's
    // length code, its extra bits and distance code 0 (one 0 bit).
    std::array<uint32_t, 512> bits{};
    std::array<uint8_t, 512> count{};
    for (unsigned s = 0; s < 256; ++s) {
        bits[s] = litCode[s];
        count[s] = litLen[s];
        const unsigned c = lengthCodes[s];
        const int codeBits = litLen[257 + c];
        if (codeBits == 0)
            continue;  // no run of this length in the block
        bits[256 + s] = litCode[257 + c] | ((s + 3u - kLengthBase[c]) << codeBits);
        count[256 + s] = static_cast<uint8_t>(codeBits + kLengthExtra[c] + 1);
    }
    for (const uint16_t* s = symbols; s != end; ++s)
        putBits(bits[*s], count[*s]);
    putBits(litCode[kEndOfBlock], litLen[kEndOfBlock]);
    m_count = 0;
    drainBits(out);
}

}  // namespace orvane

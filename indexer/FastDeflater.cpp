#include "FastDeflater.h"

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
constexpr int kDistCodes = 30;
constexpr std::array<uint16_t, kDistCodes> kDistBase{1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                                     33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, kDistCodes> kDistExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr size_t kWindow = 32768;
// Places remembered for matching: one per hash of three bytes, a table that stays in the
// first-level cache.
constexpr int kHashBits = 13;
// A match of only three bytes further back than this costs more bits than its literals.
constexpr size_t kFarForThree = 4096;
// Places are counted in 32 bits: longer input is matched in parts of this size.
constexpr size_t kMaxMatchedPart = size_t(1) << 30;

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

// The distance code of every distance less one: 0..255 directly, longer ones by their
// bits above the lowest seven, at 256 + (distance - 1) / 128.
const std::array<uint8_t, 512>& DistanceCodes()
{
    static const std::array<uint8_t, 512> table = [] {
        std::array<uint8_t, 512> t{};
        for (size_t c = 0; c < kDistBase.size(); ++c) {
            const size_t first = kDistBase[c] - 1u;
            const size_t last = first + (size_t(1) << kDistExtra[c]) - 1;
            for (size_t d = first; d <= last; ++d)
                t[d < 256 ? d : 256 + (d >> 7)] = static_cast<uint8_t>(c);
        }
        return t;
    }();
    return table;
}

unsigned DistanceCode(unsigned distanceLessOne)
{
    const auto& codes = DistanceCodes();
    return distanceLessOne < 256 ? codes[distanceLessOne] : codes[256 + (distanceLessOne >> 7)];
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

// How far `a` and `b` agree, knowing that they do for the first `known` bytes, up to
// `limit` bytes (`a` comes first in the input and may overlap `b`).
size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t known, size_t limit)
{
    size_t j = known;
    if constexpr (std::endian::native == std::endian::little) {
        while (j + 8 <= limit) {
            uint64_t x, y;
            std::memcpy(&x, a + j, 8);
            std::memcpy(&y, b + j, 8);
            if (x != y)
                return j + static_cast<size_t>(std::countr_zero(x ^ y) / 8);
            j += 8;
        }
    }
    while (j < limit && a[j] == b[j])
        ++j;
    return j;
}

// Four bytes, the first lowest (one load where the processor is little-endian).
uint32_t Load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The place in the table of places of the three bytes that start `word`.
uint32_t Hash3(uint32_t word)
{
    return ((word & 0xFFFFFFu) * 2654435761u) >> (32 - kHashBits);
}

}  // namespace

TFastDeflater::TFastDeflater(TMatching matching) : m_matching(matching)
{
    m_symbols.resize(kBlockSymbols);
    if (matching == TMatching::Repeats)
        m_heads.resize(size_t(1) << kHashBits);
    m_adler = adler32(0, nullptr, 0);
}

void TFastDeflater::Reset()
{
    m_count = 0;
    m_previous = -1;
    m_adler = adler32(0, nullptr, 0);
    m_bitBuffer = 0;
    m_bitCount = 0;
}

void TFastDeflater::Add(const uint8_t* data, size_t size, TEnd end, std::string& out)
{
    if (size > 0)
        m_adler = Adler32(m_adler, data, size);
    if (m_matching == TMatching::Runs) {
        addRuns(data, size, out);
    } else {
        for (size_t at = 0; at < size; at += kMaxMatchedPart)
            addRepeats(data + at, std::min(size - at, kMaxMatchedPart), out);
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

void TFastDeflater::addRuns(const uint8_t* data, size_t size, std::string& out)
{
    size_t i = 0;
    uint32_t* symbols = m_symbols.data();
    while (i < size) {
        if (m_count >= kBlockSymbols)
            flushBlock(false, out);
        const uint8_t b = data[i];
        if (b == m_previous) {
            // Distance 1 reaches the byte before, which may be the last of an earlier piece.
            const size_t run = RunLength(data + i, std::min<size_t>(size - i, 258), b);
            if (run >= 3) {
                symbols[m_count++] = static_cast<uint32_t>(256 + run - 3);
                i += run;
                continue;
            }
        }
        symbols[m_count++] = b;
        m_previous = b;
        ++i;
    }
}

void TFastDeflater::addRepeats(const uint8_t* data, size_t size, std::string& out)
{
    // Matches stay inside this piece: the places remembered are of its bytes only. A piece
    // too short to look anything up leaves the table alone (clearing it costs more than
    // the piece).
    if (size >= 4)
        std::fill(m_heads.begin(), m_heads.end(), 0u);
    uint32_t* const heads = m_heads.data();
    uint32_t* const symbols = m_symbols.data();
    size_t i = 0;
    // Four bytes are read at a time; the last three are literals.
    while (i + 4 <= size) {
        if (m_count >= kBlockSymbols)
            flushBlock(false, out);
        const uint32_t word = Load32(data + i);
        const uint32_t h = Hash3(word);
        const uint32_t head = heads[h];
        heads[h] = static_cast<uint32_t>(i + 1);
        if (head != 0) {
            const size_t from = head - 1;
            const size_t distance = i - from;
            const uint32_t differ = Load32(data + from) ^ word;
            if ((differ & 0xFFFFFFu) == 0 && distance <= (differ == 0 ? kWindow : kFarForThree)) {
                const size_t length = MatchLength(data + from, data + i, 3, std::min<size_t>(258, size - i));
                symbols[m_count++] = static_cast<uint32_t>(256 + length - 3) | static_cast<uint32_t>(distance - 1) << 16;
                // The places inside the match are remembered too: repeats of a repeat are common.
                const size_t end = std::min(i + length, size - 3);
                for (size_t q = i + 1; q < end; ++q)
                    heads[Hash3(Load32(data + q))] = static_cast<uint32_t>(q + 1);
                i += length;
                continue;
            }
        }
        symbols[m_count++] = data[i];
        ++i;
    }
    for (; i < size; ++i) {
        if (m_count >= kBlockSymbols)
            flushBlock(false, out);
        symbols[m_count++] = data[i];
    }
}

void TFastDeflater::reserve(size_t bytes)
{
    if (m_bytes.size() < bytes)
        m_bytes.resize(bytes);
    m_outAt = 0;
}

void TFastDeflater::alignToByte()
{
    if (m_bitCount % 8 != 0)
        putBits(0, 8 - m_bitCount % 8);
}

// Writes the whole bytes still in the bit buffer, and everything gathered to `out`.
void TFastDeflater::drainBits(std::string& out)
{
    while (m_bitCount >= 8) {
        m_bytes[m_outAt++] = static_cast<char>(m_bitBuffer & 0xFF);
        m_bitBuffer >>= 8;
        m_bitCount -= 8;
    }
    out.append(m_bytes.data(), m_outAt);
    m_outAt = 0;
}

void TFastDeflater::flushBlock(bool last, std::string& out)
{
    if (m_count == 0 && !last)
        return;
    // Room for the worst case: the tables, then every symbol at its longest (a 15-bit
    // length code and 5 extra bits, a 15-bit distance code and 13 extra bits).
    reserve(1024 + m_count * 6);
    const uint32_t* const symbols = m_symbols.data();
    const uint32_t* const end = symbols + m_count;

    if (m_count == 0) {
        // The last block and nothing in it: a fixed-code block holding only its end.
        putBits(1 | (1 << 1), 3);
        putBits(0, 7);
        drainBits(out);
        return;
    }

    const auto& lengthCodes = LengthCodes();
    // Counted by symbol first (runs at distance 1 are most of a picture's matches, and
    // need no distance code looked up), then folded into the codes.
    std::array<uint32_t, 512> bySymbol{};
    std::array<uint32_t, kDistCodes> distFreq{};
    uint32_t matches = 0, far = 0;
    for (const uint32_t* s = symbols; s != end; ++s) {
        ++bySymbol[*s & 0x1FFu];
        if (*s >= 0x10000u) {
            ++distFreq[DistanceCode(*s >> 16)];
            ++far;
        }
    }
    std::array<uint32_t, kLitLenCodes> freq{};
    for (unsigned k = 0; k < 256; ++k) {
        freq[k] = bySymbol[k];
        freq[257u + lengthCodes[k]] += bySymbol[256 + k];
        matches += bySymbol[256 + k];
    }
    distFreq[0] += matches - far;
    freq[kEndOfBlock] = 1;
    std::array<uint8_t, kLitLenCodes> litLen{};
    HuffmanLengths(freq.data(), kLitLenCodes, kMaxCodeBits, litLen.data());
    std::array<uint16_t, kLitLenCodes> litCode{};
    CanonicalCodes(litLen.data(), kLitLenCodes, litCode.data());
    // A block without matches still gets two distance codes, which keeps the code complete.
    std::array<uint8_t, kDistCodes> distLen{};
    HuffmanLengths(distFreq.data(), kDistCodes, kMaxCodeBits, distLen.data());
    std::array<uint16_t, kDistCodes> distCode{};
    CanonicalCodes(distLen.data(), kDistCodes, distCode.data());

    int hlit = kLitLenCodes;
    while (hlit > 257 && litLen[static_cast<size_t>(hlit - 1)] == 0)
        --hlit;
    int hdist = kDistCodes;
    while (hdist > 1 && distLen[static_cast<size_t>(hdist - 1)] == 0)
        --hdist;

    // The code lengths of both codes as one sequence, runs of them shortened with the
    // repeat symbols 16 (the length before, 3-6 times), 17 (zeros, 3-10) and 18 (zeros, 11-138).
    std::vector<uint8_t> lengths(litLen.begin(), litLen.begin() + hlit);
    lengths.insert(lengths.end(), distLen.begin(), distLen.begin() + hdist);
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
    putBits(static_cast<unsigned>(hdist - 1), 5);
    putBits(static_cast<unsigned>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i)
        putBits(clLen[kCodeLengthOrder[static_cast<size_t>(i)]], 3);
    for (const TItem& item : items) {
        putBits(clCode[item.symbol], clLen[item.symbol]);
        if (item.extraBits > 0)
            putBits(item.extra, item.extraBits);
    }

    // Every literal's and every length's bits and their count, looked up in one go; a
    // length at distance 1 (what runs are) with its distance code too, when that fits
    // into one write.
    std::array<uint32_t, 512> bits{};
    std::array<uint8_t, 512> count{};
    std::array<uint32_t, 256> lengthBits{};
    std::array<uint8_t, 256> lengthCount{};
    const bool fuse = distLen[0] > 0 && distLen[0] <= 12;
    for (unsigned s = 0; s < 256; ++s) {
        bits[s] = litCode[s];
        count[s] = litLen[s];
        const unsigned c = lengthCodes[s];
        const int codeBits = litLen[257 + c];
        if (codeBits == 0)
            continue;  // no match of this length in the block
        lengthBits[s] = litCode[257 + c] | ((s + 3u - kLengthBase[c]) << codeBits);
        lengthCount[s] = static_cast<uint8_t>(codeBits + kLengthExtra[c]);
        if (fuse) {
            bits[256 + s] = lengthBits[s] | static_cast<uint32_t>(distCode[0]) << lengthCount[s];
            count[256 + s] = static_cast<uint8_t>(lengthCount[s] + distLen[0]);
        }
    }
    const uint32_t inOne = fuse ? 512 : 256;
    for (const uint32_t* s = symbols; s != end; ++s) {
        if (*s < inOne) {
            putBits(bits[*s], count[*s]);
            continue;
        }
        const uint32_t distance = *s >> 16;  // less one
        putBits(lengthBits[(*s & 0xFFFFu) - 256], lengthCount[(*s & 0xFFFFu) - 256]);
        const unsigned c = DistanceCode(distance);
        putBits(distCode[c] | ((distance + 1u - kDistBase[c]) << distLen[c]), distLen[c] + kDistExtra[c]);
    }
    putBits(litCode[kEndOfBlock], litLen[kEndOfBlock]);
    m_count = 0;
    drainBits(out);
}

}  // namespace orvane

// The quick deflater, matching runs or any repeats: zlib's inflater gets back exactly what
// went in, whatever the runs, the repeats (up to the window's end), the pieces and the
// block boundaries; pieces ended with a sync from separate deflaters join into one
// stream; and its sizes stay near zlib's (its run-only deflate for filtered rows, its
// default level for deflated data packed again).

#include "FastDeflater.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace orvane;

namespace {

using TEnd = TFastDeflater::TEnd;
using TMatching = TFastDeflater::TMatching;

std::optional<std::string> InflateRaw(const std::string& in)
{
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return std::nullopt;
    std::string out;
    std::vector<char> buf(1 << 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - z.avail_out);
        if (r == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    const bool ended = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!ended)
        return std::nullopt;
    return out;
}

// zlib's raw deflate of the same bytes at `level` with `strategy`, for comparing sizes.
size_t ZlibSize(const std::string& data, int level, int strategy)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const size_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

uint32_t g_seed = 1;
uint8_t Noise()
{
    g_seed = g_seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(g_seed >> 16);
}

// Rows as a picture filtered against the row above gives them: mostly zero runs, small
// differences, stretches of noise.
std::string FilteredRows(size_t rowBytes, size_t rows)
{
    std::string s;
    for (size_t y = 0; y < rows; ++y) {
        s += '\x02';
        for (size_t x = 0; x < rowBytes; ++x) {
            const size_t area = (x / 300 + y / 40) % 4;
            s += static_cast<char>(area == 0 ? 0 : area == 1 ? (x % 3 == 0 ? 1 : 0) : area == 2 ? Noise() % 5 : Noise());
        }
    }
    return s;
}

}  // namespace

TEST(FastDeflater, InflatesToTheInputWhateverItHolds)
{
    struct Case {
        std::string name;
        std::string data;
    };
    std::string random(300000, '\0');
    for (char& c : random)
        c = static_cast<char>(Noise());
    std::string runs;
    for (int len : {1, 2, 3, 4, 257, 258, 259, 260, 516, 517, 1000, 70000})
        runs += std::string(static_cast<size_t>(len), static_cast<char>('a' + len % 7)) + "xy";
    // Byte frequencies like a Fibonacci series, shuffled: the best code for a block would
    // be deeper than deflate allows.
    std::string skewed;
    uint32_t a = 1, b = 1;
    for (int s = 0; s < 24; ++s) {
        skewed += std::string(a, static_cast<char>(s * 7));
        const uint32_t c = a + b;
        a = b;
        b = c;
    }
    for (size_t k = skewed.size() - 1; k > 0; --k)
        std::swap(skewed[k], skewed[(static_cast<size_t>(Noise()) << 8 | Noise()) % (k + 1)]);
    // Noise with copies of what came before at distances around the limits of deflate's
    // distance codes and window, of lengths around its length limits: some match only
    // three bytes, some run past the end of what they copy (distance below the length).
    std::string repeats = random.substr(0, 40000);
    const size_t distances[] = {1, 2, 3, 4, 5, 255, 256, 257, 4096, 4097, 24577, 32767, 32768, 32769, 40000};
    const size_t lengths[] = {3, 4, 10, 257, 258, 259, 600};
    for (size_t k = 0; k < std::size(distances) * std::size(lengths); ++k) {
        const size_t distance = distances[k % std::size(distances)];
        const size_t length = lengths[k % std::size(lengths)];
        for (size_t j = 0; j < length; ++j)
            repeats += repeats[repeats.size() - distance];
        repeats += static_cast<char>(Noise());  // ends the match
        repeats += random.substr(k * 37 % 30000, 50);
    }
    // Far repeats with nothing like them in between (zeros), so that nothing nearer hides them.
    for (size_t distance : {4097, 8193, 16385, 24577, 32768, 32769}) {
        const std::string noise = random.substr(distance % 1000, 100);
        repeats += noise + std::string(distance - noise.size(), '\0') + noise;
    }
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "Q"},
        {"one run", std::string(100000, '\0')},
        {"runs at the length limits", runs},
        {"noise", random},
        {"filtered rows", FilteredRows(5760, 60)},
        {"skewed frequencies", skewed},
        {"repeats near and far", repeats},
    };
    for (const TMatching matching : {TMatching::Runs, TMatching::Repeats}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(matching == TMatching::Runs ? "runs: " : "repeats: ") + c.name);
            const auto* bytes = reinterpret_cast<const uint8_t*>(c.data.data());
            // Whole, and in uneven pieces some of which end with a sync. One-byte pieces sync
            // every third piece at first (blocks of a symbol or two), then now and then: a
            // block per three bytes of a whole case only costs time.
            for (size_t piece : {c.data.size() + 1, size_t(1), size_t(7777)}) {
                SCOPED_TRACE("pieces of " + std::to_string(piece));
                TFastDeflater z(matching);
                std::string out;
                size_t at = 0, k = 0;
                do {
                    const size_t n = std::min(piece, c.data.size() - at);
                    const bool lastPiece = at + n == c.data.size();
                    const bool sync = ++k % 3 == 0 && (piece > 1 || k < 3000 || k % 999 == 0);
                    z.Add(bytes + at, n, lastPiece ? TEnd::Finish : sync ? TEnd::Sync : TEnd::None, out);
                    at += n;
                } while (at < c.data.size());
                const std::optional<std::string> back = InflateRaw(out);
                ASSERT_TRUE(back) << "zlib does not take the stream";
                EXPECT_TRUE(*back == c.data);
                EXPECT_EQ(z.Adler(), adler32_z(adler32(0, nullptr, 0), bytes, c.data.size()));
            }
        }
    }
}

TEST(FastDeflater, SyncedPiecesOfSeparateDeflatersJoinIntoOneStream)
{
    const std::string data = FilteredRows(3000, 90);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const size_t cuts[] = {0, 1, 20000, 20001, 150000, data.size()};
    for (const TMatching matching : {TMatching::Runs, TMatching::Repeats}) {
        std::string joined;
        TFastDeflater z(matching);
        for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
            z.Reset();  // each piece starts a stream of its own, as on another thread
            const bool last = k + 2 == std::size(cuts);
            std::string piece;
            z.Add(bytes + cuts[k], cuts[k + 1] - cuts[k], last ? TEnd::Finish : TEnd::Sync, piece);
            if (!last) {
                ASSERT_GE(piece.size(), 4u);
                EXPECT_EQ(piece.substr(piece.size() - 4), std::string("\0\0\xff\xff", 4)) << "no sync marker";
            }
            joined += piece;
        }
        const std::optional<std::string> back = InflateRaw(joined);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == data);
    }
}

TEST(FastDeflater, PacksAboutAsTightlyAsZlib)
{
    const std::string rows = FilteredRows(11520, 120);
    auto deflate = [](const std::string& data, TMatching matching) {
        TFastDeflater z(matching);
        std::string out;
        z.Add(reinterpret_cast<const uint8_t*>(data.data()), data.size(), TEnd::Finish, out);
        return out;
    };
    const std::string deflatedRows = deflate(rows, TMatching::Runs);
    const size_t zlibRuns = ZlibSize(rows, 1, Z_RLE);
    EXPECT_LT(deflatedRows.size(), zlibRuns + zlibRuns / 20) << "ours " << deflatedRows.size() << ", zlib's " << zlibRuns;

    // What a picture stream packs: the deflated rows between the picture's other bytes.
    const std::string packed = deflate(deflatedRows, TMatching::Repeats);
    const size_t zlibDefault = ZlibSize(deflatedRows, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY);
    EXPECT_LT(packed.size(), zlibDefault + zlibDefault / 33) << "ours " << packed.size() << ", zlib's " << zlibDefault;

    // Repeats far apart are found: a block of noise over and over packs to little more than one.
    std::string block(3000, '\0');
    for (char& c : block)
        c = static_cast<char>(Noise());
    std::string blocks;
    for (int k = 0; k < 10; ++k)
        blocks += block;
    EXPECT_LT(deflate(blocks, TMatching::Repeats).size(), block.size() + block.size() / 5);
}

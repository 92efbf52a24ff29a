#pragma once
// Raw deflate streams (RFC 1951) made quickly for data whose kind is known, in blocks
// with Huffman codes of their own; any inflater reads them.
// - Runs: a byte repeating the one before it three to 258 times becomes one length at
//   distance 1, everything else a literal. That is what a picture's filtered rows hold
//   most (flat areas, gradients), and matching nothing else makes it several times
//   quicker than a general deflater at its fastest setting for about the same size.
// - Repeats: any repeat of earlier bytes of the same piece of input, found greedily
//   through one remembered place per hash of three bytes. For data that is mostly
//   literals (a deflate stream packed again), where zlib spends most of its time on
//   searching and coding literals one at a time: about three times quicker than zlib at
//   its default setting, within a percent or two of its size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class TFastDeflater {
public:
    enum class TMatching { Runs, Repeats };
    // How a piece of input ends its part of the stream.
    enum class TEnd {
        None,    // the stream goes on with the next piece
        Sync,    // the output so far ends on a byte boundary (another piece may follow it)
        Finish,  // the stream's last block, padded to a whole byte
    };

    explicit TFastDeflater(TMatching matching = TMatching::Runs);

    // Deflates `size` bytes, appending what is done of the stream to `out`.
    void Add(const uint8_t* data, size_t size, TEnd end, std::string& out);
    // The Adler-32 of all input since the start (or the last Reset).
    unsigned long Adler() const { return m_adler; }
    // Starts a new stream, keeping the memory of the last one.
    void Reset();

private:
    void addRuns(const uint8_t* data, size_t size, std::string& out);
    void addRepeats(const uint8_t* data, size_t size, std::string& out);
    void flushBlock(bool last, std::string& out);
    void reserve(size_t bytes);
    // Writes `count` (at most 32) bits, lowest first.
    void putBits(uint64_t bits, int count)
    {
        m_bitBuffer |= bits << m_bitCount;
        m_bitCount += count;
        if (m_bitCount >= 32) {
            char* p = m_bytes.data() + m_outAt;
            p[0] = static_cast<char>(m_bitBuffer & 0xFF);
            p[1] = static_cast<char>((m_bitBuffer >> 8) & 0xFF);
            p[2] = static_cast<char>((m_bitBuffer >> 16) & 0xFF);
            p[3] = static_cast<char>((m_bitBuffer >> 24) & 0xFF);
            m_outAt += 4;
            m_bitBuffer >>= 32;
            m_bitCount -= 32;
        }
    }
    void alignToByte();
    void drainBits(std::string& out);

    TMatching m_matching;
    // The block being gathered: the low 16 bits 0..255 a literal, 256 + (length - 3) a
    // match; the high 16 bits the match's distance less one.
    std::vector<uint32_t> m_symbols;
    size_t m_count = 0;
    int m_previous = -1;  // runs: the byte before the next input, -1 at the start of a stream
    std::vector<uint32_t> m_heads;  // per hash of three bytes: 1 + its last place, 0 none
    unsigned long m_adler = 1;
    // Bits not yet written, the oldest lowest, and whole bytes gathered for the output:
    // bytes are written into memory kept from block to block, then appended at once.
    uint64_t m_bitBuffer = 0;
    int m_bitCount = 0;
    std::vector<char> m_bytes;
    size_t m_outAt = 0;
};

}  // namespace orvane

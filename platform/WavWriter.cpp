#include "WavWriter.h"

extern "C" {
#include <libavformat/version.h>
}

#include <algorithm>

namespace orvane {

namespace {

constexpr size_t kBufferSize = 1 << 20;
// The software tag's value is always this long (with its terminating zero), which
// keeps the LIST chunk, and so the header, at one size.
constexpr size_t kSoftwareTagSize = 14;

void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// Chunk sizes are 32-bit; beyond that the best a plain RIFF file can say is "as much as fits".
uint32_t clamp32(int64_t v)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

}  // namespace

TWavWriter::TWavWriter(const std::string& fileName, int sampleRate, int channels, int bitsPerSample)
    : m_out(fileName), m_sampleRate(sampleRate), m_channels(channels), m_bits(bitsPerSample)
{
    std::string error;
    if (!m_out.Open(&error))
        throw EFCreateError(error);
    m_buffer.reserve(kBufferSize);
    const std::string header = headerBytes();
    Write(header.data(), header.size());
    m_dataSize = 0;
}

// Unfinished, its sizes were never written: the stream writer, dropped, takes its
// file away and leaves the target as it was.
TWavWriter::~TWavWriter() = default;

std::string TWavWriter::headerBytes() const
{
    const int blockAlign = m_channels * m_bits / 8;
    std::string h;
    h += "RIFF";
    put32(h, clamp32(HeaderSize - 8 + m_dataSize + (m_dataSize & 1)));
    h += "WAVE";
    h += "fmt ";
    put32(h, 16);
    put16(h, 1);  // PCM
    put16(h, static_cast<uint16_t>(m_channels));
    put32(h, static_cast<uint32_t>(m_sampleRate));
    put32(h, static_cast<uint32_t>(m_sampleRate * blockAlign));
    put16(h, static_cast<uint16_t>(blockAlign));
    put16(h, static_cast<uint16_t>(m_bits));
    h += "LIST";
    put32(h, 4 + 8 + kSoftwareTagSize);
    h += "INFO";
    h += "ISFT";
    put32(h, kSoftwareTagSize);
    std::string tag = LIBAVFORMAT_IDENT;
    tag.resize(kSoftwareTagSize - 1);
    h.append(tag.c_str(), tag.size());  // short idents pad with zeros
    h += '\0';
    h += "data";
    put32(h, clamp32(m_dataSize));
    return h;
}

void TWavWriter::flushBuffer()
{
    if (!m_buffer.empty()) {
        std::string error;
        if (!m_out.Write(m_buffer.data(), m_buffer.size(), &error))
            throw EWriteError(error);
        m_buffer.clear();
    }
}

void TWavWriter::Write(const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    m_dataSize += static_cast<int64_t>(size);
    while (size > 0) {
        const size_t n = std::min(size, kBufferSize - m_buffer.size());
        m_buffer.insert(m_buffer.end(), p, p + n);
        p += n;
        size -= n;
        if (m_buffer.size() == kBufferSize)
            flushBuffer();
    }
}

void TWavWriter::Finish()
{
    if (m_finished)
        return;
    // RIFF chunks are padded to an even size.
    if (m_dataSize % 2) {
        const char pad = 0;
        m_buffer.push_back(static_cast<uint8_t>(pad));
    }
    flushBuffer();
    const std::string header = headerBytes();
    std::string error;
    m_finished = true;  // the writer is done with either way
    if (!m_out.WriteAt(0, header.data(), header.size(), &error) || !m_out.Commit(&error))
        throw EWriteError(error);
}

}  // namespace orvane

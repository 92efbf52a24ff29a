#pragma once
// A PCM WAV file with a header of fixed length: RIFF, fmt, one LIST/INFO chunk of
// fixed size and the data chunk, 78 bytes in all, with no source metadata in it. The
// indexer does not rely on that length: it walks the chunks to "data" and keeps that
// chunk's whole sample frames (CutWaveToPCM), so a WAV with other chunks cuts as well.
//
// The file is written through the stream writer: beside its target, moved into place
// by Finish, under the writers' lock of the target. A task that fails half-way, or a
// writer that is killed, never leaves a truncated WAV under the target's name.

#include "Stream.h"
#include "StreamPath.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class TWavWriter {
public:
    static constexpr int HeaderSize = 78;

    // Throws EFCreateError when the file cannot be created (or is no regular file).
    TWavWriter(const std::string& fileName, int sampleRate, int channels, int bitsPerSample);
    ~TWavWriter();
    TWavWriter(const TWavWriter&) = delete;
    TWavWriter& operator=(const TWavWriter&) = delete;

    // Throws EWriteError.
    void Write(const void* data, size_t size);
    // Writes the final chunk sizes and puts the file in place; throws on failure.
    void Finish();

    int64_t DataSize() const { return m_dataSize; }

private:
    void flushBuffer();
    std::string headerBytes() const;

    TStreamWriter m_out;
    std::vector<uint8_t> m_buffer;
    int m_sampleRate, m_channels, m_bits;
    int64_t m_dataSize = 0;
    bool m_finished = false;
};

}  // namespace orvane

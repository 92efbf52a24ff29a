#pragma once
// A picture buffer laid out the way FFmpeg's SIMD routines (libswscale above all) expect
// of the planes they read and write, as FFmpeg lays out its own frames: every plane and
// row start 64-byte aligned, rows wide enough for a width rounded up to 32 pixels, two
// spare rows under each plane and spare bytes after the last one. libswscale stores whole vectors, so a destination of
// exactly width x height x 3 bytes is overrun at about half of all widths; such a
// buffer is never handed to it. Callers copy the real picture out of it.

#include "AVPtr.h"

#include <cstdint>

namespace orvane {

class TAlignedPicture {
public:
    static constexpr int Alignment = 64;

    TAlignedPicture() = default;
    TAlignedPicture(const TAlignedPicture&) = delete;
    TAlignedPicture& operator=(const TAlignedPicture&) = delete;

    // Lays the planes out for the picture; False for an impossible description (unknown
    // or hardware format, size not positive). The block only grows, so pictures of one
    // size reuse it; its contents are not kept across a call.
    bool Prepare(int format, int width, int height);

    // Planes and line sizes of the last Prepare (FFmpeg's calls take them as arrays of 4).
    uint8_t** Data() { return m_data; }
    int* Linesize() { return m_linesize; }
    // Bytes allocated (for tests).
    int64_t Capacity() const { return m_capacity; }

private:
    AVMallocPtr<uint8_t> m_block;
    int64_t m_capacity = 0;
    uint8_t* m_data[4] = {};
    int m_linesize[4] = {};
};

}  // namespace orvane

#include "AlignedPicture.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <climits>
#include <cstring>
#include <new>

namespace orvane {

namespace {

constexpr int64_t AlignUp(int64_t n, int64_t a)
{
    return (n + a - 1) / a * a;
}

// Spare rows under each plane: vertical filters and some unscaled converters touch the
// row after the last one.
constexpr int kSpareRows = 2;
// Rows hold a width rounded up to this many pixels: SIMD loops run on in whole vectors.
constexpr int kWidthAlignment = 32;

}  // namespace

bool TAlignedPicture::Prepare(int format, int width, int height)
{
    if (width <= 0 || height <= 0 || width > INT_MAX / 8 - Alignment || height > INT_MAX / 8 - kSpareRows)
        return false;
    const auto fmt = static_cast<AVPixelFormat>(format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
        return false;

    int lines[4] = {};
    if (av_image_fill_linesizes(lines, fmt, static_cast<int>(AlignUp(width, kWidthAlignment))) < 0)
        return false;
    ptrdiff_t strides[4] = {};
    for (int i = 0; i < 4; ++i) {
        lines[i] = static_cast<int>(AlignUp(lines[i], Alignment));
        strides[i] = lines[i];
    }
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, fmt, height + kSpareRows, strides) < 0)
        return false;

    int64_t offsets[4] = {};
    int64_t total = 0;
    for (int i = 0; i < 4; ++i) {
        offsets[i] = total;
        total += AlignUp(static_cast<int64_t>(sizes[i]), Alignment);
    }
    total += Alignment;  // spare bytes after the last plane
    if (total > INT_MAX - Alignment)
        return false;  // more than FFmpeg's routines address in one picture

    if (total > m_capacity) {
        // The block itself is aligned by hand: av_malloc's alignment depends on how
        // FFmpeg was configured.
        m_block.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(total + Alignment))));
        m_capacity = 0;
        if (!m_block)
            throw std::bad_alloc();
        // Zeroed, so that what SIMD code reads beyond a picture is never uninitialised.
        std::memset(m_block.get(), 0, static_cast<size_t>(total + Alignment));
        m_capacity = total;
    }
    auto* base = m_block.get();
    base += (Alignment - reinterpret_cast<uintptr_t>(base) % Alignment) % Alignment;
    for (int i = 0; i < 4; ++i) {
        m_data[i] = sizes[i] ? base + offsets[i] : nullptr;
        m_linesize[i] = sizes[i] ? lines[i] : 0;
    }
    return true;
}

}  // namespace orvane

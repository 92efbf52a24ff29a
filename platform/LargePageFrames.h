#pragma once
// Pictures of a video decoder in memory that the kernel may back with 2 MiB pages.
// Decoding a large picture reads its reference pictures all over (motion compensation
// at any place of pictures of tens of megabytes); with 4 KiB pages most of those reads
// miss the processor's address-translation caches, which costs dearly in a virtual
// machine: a 4K HEVC decode runs about a sixth quicker on large pages. The kernel's
// usual setting gives large pages only to memory that asks for them, which FFmpeg's own
// picture pools never do.
//
// The pictures keep the layout FFmpeg's own pools give them (the same plane sizes, line
// sizes and padding); only where their memory comes from differs. Pictures too small to
// fill large pages, paletted and hardware pictures, and decoders that cannot take
// pictures from their user are left to FFmpeg.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvane {

// Memory of a mapping of its own that starts on a large-page boundary, its whole large pages
// asked to be large (its end, short of a whole page, stays in small pages: no memory beyond
// the size is ever touched). Its pages read as zeros until written; few faults bring a large
// block in. Worth it for blocks of a few large pages and more.
class TLargePageBlock {
public:
    TLargePageBlock() = default;
    // Throws std::bad_alloc when the memory cannot be mapped.
    explicit TLargePageBlock(size_t Size);
    ~TLargePageBlock() { Reset(); }
    TLargePageBlock(TLargePageBlock&& Other) noexcept;
    TLargePageBlock& operator=(TLargePageBlock&& Other) noexcept;
    TLargePageBlock(const TLargePageBlock&) = delete;
    TLargePageBlock& operator=(const TLargePageBlock&) = delete;

    uint8_t* data() const { return m_Data; }
    size_t size() const { return m_Size; }
    void Reset();
    // Gives the mapping up; the caller unmaps it with Unmap(data, Length).
    uint8_t* Release(size_t& Length);
    static void Unmap(uint8_t* Data, size_t Length);

private:
    uint8_t* m_Data = nullptr;
    size_t m_Size = 0, m_Length = 0;
};

class TLargePageFrames {
public:
    // Serves the pictures of the decoder whose context carries `owner` in its `opaque`
    // field (FFmpeg hands that field on to the copies its frame threads decode with) and
    // installs itself as `ctx`'s picture allocator. Made before avcodec_open2, destroyed
    // after the context is freed; pictures still held then keep their memory until they
    // are let go.
    TLargePageFrames(AVCodecContext* ctx, const void* owner);
    ~TLargePageFrames();
    TLargePageFrames(const TLargePageFrames&) = delete;
    TLargePageFrames& operator=(const TLargePageFrames&) = delete;

    // The size of the large pages asked for.
    static constexpr size_t kPageSize = size_t(2) << 20;

private:
    static int getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);
    // False when this picture is better left to FFmpeg's pools.
    bool take(AVCodecContext* ctx, AVFrame* frame);
    // Each pool goes once the last of its pictures is let go.
    void dropPools();

    std::mutex m_mutex;
    // The layout of the pictures the pools are for.
    int m_format = -1, m_width = 0, m_height = 0;
    std::array<int, 4> m_lineSizes{};
    std::array<AVBufferPool*, 4> m_pools{};
    bool m_large = false;  // the pictures of this layout come from the pools
};

}  // namespace orvane

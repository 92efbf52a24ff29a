/*
 * Hands a video decoder picture memory that starts on 2 MiB boundaries, through FFmpeg's
 * get_buffer2 callback. The constructor registers the object under its owner pointer; the static
 * callback finds it again by the context's opaque and asks take for a picture, falling back to
 * FFmpeg's default allocator when take declines. take keeps one buffer pool per plane for the
 * current layout, and those pools draw new memory from TLargePageBlock. The registry and the pools
 * have separate mutexes, since frame threads may call in together. Outside Linux nothing is
 * installed and blocks are plain heap arrays.
 */
#include "LargePageFrames.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace orvane {

namespace {

// The decoders being served, by the `opaque` their contexts carry.
std::mutex g_registryMutex;
// Guarded by g_registryMutex. The pointers are not owned: an entry lasts from the object's
// constructor to its destructor.
std::vector<std::pair<const void*, TLargePageFrames*>> g_registry;

#ifdef __linux__

// A buffer's mapping is exactly its pages: its length is all its release needs to know.
void Unmap(void* length, uint8_t* data)
{
    TLargePageBlock::Unmap(data, reinterpret_cast<uintptr_t>(length));
}

AVBufferRef* AllocateLarge(void*, size_t size)
{
    // FFmpeg's C code calls this, so no exception may leave it. A null result makes
    // av_buffer_pool_get fail, and take then leaves the picture to FFmpeg.
    try {
        TLargePageBlock block(size);
        size_t length = 0;
        uint8_t* data = block.Release(length);
        // The buffer reports the requested size, while the opaque pointer carries the longer
        // mapped length that munmap needs. The block has already released the memory, so until
        // this call succeeds nothing else would free it.
        AVBufferRef* buffer = av_buffer_create(data, size, Unmap, reinterpret_cast<void*>(uintptr_t(length)), 0);
        if (!buffer)
            TLargePageBlock::Unmap(data, length);
        return buffer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

#endif

}  // namespace

TLargePageBlock::TLargePageBlock(size_t Size)
{
    // An empty block holds no mapping: data stays null and Reset has nothing to unmap.
    if (Size == 0)
        return;
#ifdef __linux__
    constexpr size_t page = TLargePageFrames::kPageSize;
    const long small = sysconf(_SC_PAGESIZE);
    const size_t smallPage = small > 0 ? static_cast<size_t>(small) : 4096;
    // Keeps both the rounding up and the extra large page below from wrapping round to a small
    // length.
    if (Size > SIZE_MAX - page - smallPage)
        throw std::bad_alloc();
    // Rounded up to whole small pages: with 4 KiB pages, 5 MiB + 1 byte becomes 5 MiB + 4 KiB.
    const size_t length = (Size + smallPage - 1) / smallPage * smallPage;
    // Mapped a large page longer, then cut to the part that starts on a boundary.
    auto* base = static_cast<uint8_t*>(
        mmap(nullptr, length + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED)
        throw std::bad_alloc();
    // Distance to the next boundary, 0 when base is already on one. A base 0.5 MiB past a boundary
    // gives a head of 1.5 MiB, leaving 0.5 MiB to cut after the block.
    const size_t head = (page - reinterpret_cast<uintptr_t>(base) % page) % page;
    uint8_t* const start = base + head;
    if (head > 0)
        munmap(base, head);
    // Head and tail together make up the one extra page. As head is less than a page, the tail is
    // never empty and needs no check.
    munmap(start + length, page - head);
    // Rounded down, so the hint covers full large pages: 5 MiB gives 4 MiB, and a block under 2
    // MiB gives no hint.
    const size_t whole = Size / page * page;
    if (whole > 0)
        madvise(start, whole, MADV_HUGEPAGE);  // a hint: refused, small pages serve
    m_Data = start;
    m_Size = Size;
    m_Length = length;
#else
    m_Data = new uint8_t[Size];
    m_Size = m_Length = Size;
#endif
}

TLargePageBlock::TLargePageBlock(TLargePageBlock&& Other) noexcept
    : m_Data(std::exchange(Other.m_Data, nullptr)), m_Size(std::exchange(Other.m_Size, 0)),
      m_Length(std::exchange(Other.m_Length, 0))
{
}

TLargePageBlock& TLargePageBlock::operator=(TLargePageBlock&& Other) noexcept
{
    // Without this check, moving a block onto itself would unmap its memory in Reset.
    if (this != &Other) {
        Reset();
        m_Data = std::exchange(Other.m_Data, nullptr);
        m_Size = std::exchange(Other.m_Size, 0);
        m_Length = std::exchange(Other.m_Length, 0);
    }
    return *this;
}

void TLargePageBlock::Reset()
{
    // Unmapping takes the rounded m_Length; m_Size may end short of the last mapped page.
    if (m_Data)
        Unmap(m_Data, m_Length);
    m_Data = nullptr;
    m_Size = m_Length = 0;
}

uint8_t* TLargePageBlock::Release(size_t& Length)
{
    // Read before it is cleared. Afterwards the block is empty, so its destructor leaves the
    // memory to the caller.
    Length = m_Length;
    m_Size = m_Length = 0;
    return std::exchange(m_Data, nullptr);
}

void TLargePageBlock::Unmap(uint8_t* Data, size_t Length)
{
#ifdef __linux__
    munmap(Data, Length);
#else
    (void)Length;
    delete[] Data;
#endif
}

TLargePageFrames::TLargePageFrames(AVCodecContext* ctx, const void* owner)
{
#ifdef __linux__
    // Without AV_CODEC_CAP_DR1 a decoder does not take pictures from its user. In these cases the
    // context keeps the allocator it had and nothing is registered.
    if (!ctx || !owner || !ctx->codec || ctx->codec_type != AVMEDIA_TYPE_VIDEO ||
        !(ctx->codec->capabilities & AV_CODEC_CAP_DR1))
        return;
    {
        // Registered before the callback is installed, so that the first picture asked for already
        // finds this object.
        std::lock_guard lock(g_registryMutex);
        g_registry.emplace_back(owner, this);
    }
    ctx->get_buffer2 = getBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
    // Frame threads call the allocator themselves, several at once; it is made for that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
#else
    (void)ctx;
#endif
}

TLargePageFrames::~TLargePageFrames()
{
    {
        std::lock_guard lock(g_registryMutex);
        // Matched by object rather than by owner, so another object's entry under the same owner
        // stays.
        std::erase_if(g_registry, [this](const auto& entry) { return entry.second == this; });
    }
    dropPools();
}

void TLargePageFrames::dropPools()
{
    // The reference lets FFmpeg null each slot, which take relies on: a null slot means that plane
    // has no pool.
    for (AVBufferPool*& pool : m_pools)
        av_buffer_pool_uninit(&pool);
}

int TLargePageFrames::getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags)
{
    // Read as the packet tags write it: the sending thread may be tagging the context.
    const void* owner = std::atomic_ref<void*>(ctx->opaque).load(std::memory_order_relaxed);
    TLargePageFrames* self = nullptr;
    {
        std::lock_guard lock(g_registryMutex);
        // The loop runs to the end, so with several entries for one owner the latest registered
        // serves.
        for (const auto& [key, frames] : g_registry)
            if (key == owner)
                self = frames;
    }
    if (self && self->take(ctx, frame))
        return 0;
    // Also the path for contexts with no entry, and for pictures take declined or had no memory
    // for.
    return avcodec_default_get_buffer2(ctx, frame, flags);
}

bool TLargePageFrames::take(AVCodecContext* ctx, AVFrame* frame)
{
#ifdef __linux__
    // Held for the whole call: a frame thread with a new layout would otherwise replace the pools
    // while another draws from them.
    std::lock_guard lock(m_mutex);
    // A new layout, such as a change of resolution in mid-stream, rebuilds everything. Pictures of
    // the old layout still in use keep their buffers.
    if (frame->format != m_format || frame->width != m_width || frame->height != m_height) {
        dropPools();
        m_format = frame->format;
        m_width = frame->width;
        m_height = frame->height;
        // The layout is recorded before it is judged, so a refusal is remembered: later pictures
        // of the same layout skip this block and return false at the m_large check.
        m_large = false;
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
        // The sizes below are computed from ctx->pix_fmt, so they fit the frame only when both
        // formats agree.
        if (!desc || frame->format != ctx->pix_fmt || frame->width <= 0 || frame->height <= 0 ||
            (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)))
            return false;
        // FFmpeg's own layout: dimensions aligned for the codec, then the width widened
        // until every line size is aligned too (lines are never aligned one by one).
        int width = frame->width, height = frame->height;
        int align[AV_NUM_DATA_POINTERS];
        avcodec_align_dimensions2(ctx, &width, &height, align);
        int lineSizes[4];
        for (;;) {
            if (av_image_fill_linesizes(lineSizes, ctx->pix_fmt, width) < 0)
                return false;
            bool aligned = true;
            for (int i = 0; i < 4; ++i)
                aligned = aligned && lineSizes[i] % align[i] == 0;
            if (aligned)
                break;
            // Adds the lowest set bit, which makes the width divisible by ever larger powers of
            // two. For one byte per pixel and an alignment of 64, 1928 goes to 1936, 1952, then
            // 1984, which is 31 times 64.
            width += width & ~(width - 1);
        }
        ptrdiff_t strides[4];
        size_t sizes[4];
        for (int i = 0; i < 4; ++i)
            strides[i] = lineSizes[i];
        if (av_image_fill_plane_sizes(sizes, ctx->pix_fmt, height, strides) < 0)
            return false;
        // Worth it only where a plane fills a few large pages.
        if (*std::max_element(sizes, sizes + 4) < 2 * kPageSize)
            return false;
        for (int i = 0; i < 4; ++i) {
            m_lineSizes[static_cast<size_t>(i)] = lineSizes[i];
            // A format with fewer than four planes leaves the remaining slots null.
            if (sizes[i] == 0)
                continue;
            // The padding FFmpeg's pools add for readers that overrun a line's end.
            m_pools[static_cast<size_t>(i)] =
                av_buffer_pool_init2(sizes[i] + 16 + static_cast<size_t>(align[0]) - 1, nullptr, AllocateLarge, nullptr);
            // All planes or none: a partial set of pools would give pictures with planes missing.
            if (!m_pools[static_cast<size_t>(i)]) {
                dropPools();
                return false;
            }
        }
        m_large = true;
    }
    if (!m_large)
        return false;
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
    }
    // Stops at the first null pool, so 4:2:0 video in three planes fills slots 0 to 2 and the rest
    // keep the nulls set above.
    for (size_t i = 0; i < m_pools.size() && m_pools[i]; ++i) {
        frame->buf[i] = av_buffer_pool_get(m_pools[i]);
        if (!frame->buf[i]) {
            // Gives back the planes already taken, so the default allocator does not overwrite
            // references that would then leak.
            for (size_t k = 0; k < i; ++k)
                av_buffer_unref(&frame->buf[k]);
            return false;  // FFmpeg's own pools may still have the memory
        }
        frame->data[i] = frame->buf[i]->data;
        frame->linesize[i] = m_lineSizes[i];
    }
    // Video has no planes beyond data, so the extended list is that same array.
    frame->extended_data = frame->data;
    return true;
#else
    (void)ctx;
    (void)frame;
    return false;
#endif
}

}  // namespace orvane

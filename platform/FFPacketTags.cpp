#include "FFPacketTags.h"

#include "FFLogger.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvane {

namespace {

// The tag fields are written by the sending thread and read by the decoder's slice
// threads (through the same context) and the workers (through their copies): accessed
// as atomics, so that no read is torn and no access is a data race.
std::atomic_ref<void*> opaqueOf(const AVCodecContext* ctx)
{
    return std::atomic_ref<void*>(const_cast<AVCodecContext*>(ctx)->opaque);
}
std::atomic_ref<int64_t> seqOf(const AVCodecContext* ctx)
{
    return std::atomic_ref<int64_t>(const_cast<AVCodecContext*>(ctx)->reordered_opaque);
}

}  // namespace

TPacketTags::TPacketTags() : m_muted(TFFLogger::ThreadMuted())
{
    TFFLogger::Instance().RegisterPacketTags(this);
}

TPacketTags::~TPacketTags()
{
    TFFLogger::Instance().UnregisterPacketTags(this);
}

void TPacketTags::Tag(AVCodecContext* ctx, const TFFLogger::TPacket& packet)
{
    const int64_t seq = m_next++;
    Slot& s = m_slots[static_cast<size_t>(seq) % kSlots];
    // Invalidated first: a reader of the slot's old tag sees a mismatch, never a mix.
    s.seq.store(-1, std::memory_order_release);
    s.pos.store(packet.pos, std::memory_order_relaxed);
    s.size.store(packet.size, std::memory_order_relaxed);
    s.order.store(packet.order, std::memory_order_relaxed);
    s.seq.store(seq, std::memory_order_release);
    opaqueOf(ctx).store(this, std::memory_order_relaxed);
    seqOf(ctx).store(seq, std::memory_order_relaxed);
    m_ctx.store(ctx, std::memory_order_relaxed);
    m_sender.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool TPacketTags::Owns(const AVCodecContext* ctx) const
{
    return ctx && opaqueOf(ctx).load(std::memory_order_relaxed) == this;
}

bool TPacketTags::Lookup(const AVCodecContext* ctx, TFFLogger::TPacket& packet) const
{
    if (!Owns(ctx))
        return false;
    int64_t seq = seqOf(ctx).load(std::memory_order_relaxed);
    if (ctx != m_ctx.load(std::memory_order_relaxed) && std::this_thread::get_id() == m_sender.load(std::memory_order_relaxed))
        --seq;  // a worker's copy on the sending thread: the previous packet's state
    if (seq < 0)
        return false;
    const Slot& s = m_slots[static_cast<size_t>(seq) % kSlots];
    if (s.seq.load(std::memory_order_acquire) != seq)
        return false;
    const TFFLogger::TPacket p{s.pos.load(std::memory_order_relaxed), s.size.load(std::memory_order_relaxed),
                               s.order.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.seq.load(std::memory_order_relaxed) != seq)
        return false;
    packet = p;
    return true;
}

}  // namespace orvane

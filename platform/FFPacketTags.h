#pragma once
// Which packet a decoder message belongs to. With frame threads a decoder works on
// several packets at once, each on a worker that logs through its own copy of the
// decoder context, so "the packet last handed to the decoder" names the wrong one for
// most messages. Before each packet is sent, the decoder context is tagged with it; FFmpeg
// hands the tag to the copy of the worker that takes the packet (the user fields of the
// context go along with every packet), and the logger reads the tag of the context a
// message comes from.
//
// The tag is a sequence number in the context's reordered_opaque, and `opaque` points to
// the tagging object, which the logger only follows while that object is registered.
//
// One object per decoder. A message that the sending thread logs through one of the
// workers' copies comes from handing the previous worker's state to the next one, at the
// start of the send: it concerns the packet sent before, and is tagged so.

#include "FFLogger.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

struct AVCodecContext;

namespace orvane {

class TPacketTags {
public:
    // Registered with the process logger for its whole life.
    TPacketTags();
    ~TPacketTags();
    TPacketTags(const TPacketTags&) = delete;
    TPacketTags& operator=(const TPacketTags&) = delete;

    // Tags `ctx` with the packet about to be sent to it (call on the thread that sends).
    void Tag(AVCodecContext* ctx, const TFFLogger::TPacket& packet);
    // The packet the decoding that logs through `ctx` is working on. False for a context
    // this object never tagged, or a tag so old that its slot was reused.
    bool Lookup(const AVCodecContext* ctx, TFFLogger::TPacket& packet) const;
    // True when `ctx` carries a tag of this object.
    bool Owns(const AVCodecContext* ctx) const;
    // Made on a muted thread (TFFLogger::TMuteThread): the decoder's lines are dropped.
    bool Muted() const { return m_muted; }

private:
    // A worker is at most a few packets behind the sender (one per frame thread), so
    // this many slots never wrap under a tag still in use.
    static constexpr size_t kSlots = 1024;
    struct Slot {
        std::atomic<int64_t> seq{-1};
        std::atomic<int64_t> pos{0};
        std::atomic<int64_t> size{0};
        std::atomic<int64_t> order{0};
    };
    std::array<Slot, kSlots> m_slots;
    int64_t m_next = 0;
    std::atomic<const AVCodecContext*> m_ctx{nullptr};  // the context packets are sent to
    std::atomic<std::thread::id> m_sender{};            // the thread that sends them
    const bool m_muted;
};

}  // namespace orvane

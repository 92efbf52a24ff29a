// The one place where packets meet FFmpeg's send/receive decoding. Callers keep the
// older contract: one packet in, at most one picture out; an empty packet asks for the
// delayed pictures, one per call, until there are none.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

extern "C" {
#include <libavutil/time.h>
}

namespace orvane {

namespace {

bool IsEmptyPacket(const AVPacket* pkt)
{
    return !pkt || (!pkt->data && pkt->size == 0 && pkt->side_data_elems == 0);
}

}  // namespace

int TFFDecoder::SendReceive(AVCodecContext* ctx, const AVPacket* pkt, AVFrame* frame, bool& got)
{
    got = false;
    TCodecSlot* slot = SlotOf(ctx);
    TCodecSlot local;
    TCodecSlot& st = slot ? *slot : local;
    const auto takeReady = [&] {
        if (st.ready.empty())
            return false;
        av_frame_move_ref(frame, st.ready.front().get());
        st.ready.pop_front();
        got = true;
        return true;
    };
    const auto receiveOne = [&](int fallback) {
        const int r = avcodec_receive_frame(ctx, frame);
        if (r == 0) {
            got = true;
            return 0;
        }
        return (r == AVERROR(EAGAIN) || r == AVERROR_EOF) ? fallback : r;
    };

    if (IsEmptyPacket(pkt)) {
        if (!st.draining) {
            const int r = avcodec_send_packet(ctx, nullptr);
            if (r < 0 && r != AVERROR_EOF)
                return takeReady() ? 0 : r;
            st.draining = true;
        }
        return takeReady() ? 0 : receiveOne(0);
    }

    if (st.draining) {
        // Data after the end request (the input grew, or a caller decodes on): start over.
        avcodec_flush_buffers(ctx);
        st.draining = false;
        st.ready.clear();
    }
    int r = avcodec_send_packet(ctx, pkt);
    // The decoder is full: the pictures it holds are taken out (and handed out in order,
    // one per call) until it takes the packet, so neither a picture nor the packet is lost.
    while (r == AVERROR(EAGAIN)) {
        AVFramePtr held = MakeAVFrame();
        if (!held)
            return AVERROR(ENOMEM);
        const int rr = avcodec_receive_frame(ctx, held.get());
        if (rr != 0) {
            r = rr == AVERROR(EAGAIN) ? AVERROR_BUG : rr;  // neither in nor out: a decoder fault
            break;
        }
        st.ready.push_back(std::move(held));
        r = avcodec_send_packet(ctx, pkt);
    }
    if (takeReady())
        return 0;
    // A packet the decoder refuses costs that packet; a picture already made still goes out.
    return receiveOne(r < 0 ? r : 0);
}

void TFFDecoder::MakeDrainPacket(AVPacket* pkt, int streamIndex)
{
    av_packet_unref(pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    pkt->stream_index = streamIndex;
}

bool TFFDecoder::ReadFailureIsEnd(int err)
{
    AVFormatContext* fc = FileHandle();
    return err == AVERROR_EOF || err == AVERROR(EPIPE) || (fc && fc->pb && avio_feof(fc->pb));
}

int TFFDecoder::ReadInputPacket(AVPacket* pkt)
{
    SetLastRead(av_gettime_relative());
    const int err = av_read_frame(FileHandle(), pkt);
    if (err >= 0)
        FPacketRead = true;
    return err;
}

bool TFFDecoder::NoteReadFailure(int err)
{
    // An input that ends before its first packet is merely empty. One whose first read fails
    // otherwise could not be read at all (an MP4 whose index lies at its end, given on a pipe
    // that cannot go back to its pictures): that is no walk to its end.
    if (FPacketRead || err == AVERROR_EOF || err == AVERROR(EAGAIN) || err == AVERROR(EPIPE))
        return false;
    FReadFailure = FileName() + ": the input cannot be read (" + AVErrorText(err) + ")";
    SetLastError(AV_LOG_ERROR, FReadFailure);
    return true;
}

TFFDecoder::TReadResult TFFDecoder::ReadPacket(AVPacket* pkt, int& err)
{
    for (int failures = 0;; ++failures) {
        err = ReadInputPacket(pkt);
        if (err >= 0)
            return TReadResult::Packet;
        if (err == AVERROR(EAGAIN))
            return TReadResult::Again;
        if (ReadFailureIsEnd(err)) {
            NoteReadFailure(err);
            return TReadResult::End;
        }
        if (err == AVERROR_EXIT || failures + 1 >= ffdecode_detail::kMaxReadFailures) {
            NoteReadFailure(err);
            return TReadResult::Failed;
        }
        // A damaged stretch: the demuxer resynchronises on the next read.
    }
}

}  // namespace orvane

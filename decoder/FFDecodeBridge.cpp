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
    bool localDraining = false;
    bool& draining = slot ? slot->draining : localDraining;

    if (IsEmptyPacket(pkt)) {
        if (!draining) {
            const int r = avcodec_send_packet(ctx, nullptr);
            if (r < 0 && r != AVERROR_EOF)
                return r;
            draining = true;
        }
        const int r = avcodec_receive_frame(ctx, frame);
        if (r == 0) {
            got = true;
            return 0;
        }
        return (r == AVERROR_EOF || r == AVERROR(EAGAIN)) ? 0 : r;
    }

    if (draining) {
        // Data after the end request (the input grew, or a caller decodes on): start over.
        avcodec_flush_buffers(ctx);
        draining = false;
    }
    int r = avcodec_send_packet(ctx, pkt);
    if (r == AVERROR(EAGAIN)) {
        // The decoder is full: hand out the picture it holds, then it takes the packet.
        const int rr = avcodec_receive_frame(ctx, frame);
        if (rr == 0)
            got = true;
        else if (rr != AVERROR(EAGAIN))
            return rr;
        r = avcodec_send_packet(ctx, pkt);
        if (r < 0 && !got)
            return r;
        return 0;
    }
    if (r < 0) {
        // A packet the decoder refuses costs that packet; a picture already made still goes out.
        if (avcodec_receive_frame(ctx, frame) == 0) {
            got = true;
            return 0;
        }
        return r;
    }
    r = avcodec_receive_frame(ctx, frame);
    if (r == 0) {
        got = true;
        return 0;
    }
    return (r == AVERROR(EAGAIN) || r == AVERROR_EOF) ? 0 : r;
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

TFFDecoder::TReadResult TFFDecoder::ReadPacket(AVPacket* pkt, int& err)
{
    for (int failures = 0;; ++failures) {
        SetLastRead(av_gettime_relative());
        err = av_read_frame(FileHandle(), pkt);
        if (err >= 0)
            return TReadResult::Packet;
        if (err == AVERROR(EAGAIN))
            return TReadResult::Again;
        if (ReadFailureIsEnd(err))
            return TReadResult::End;
        if (err == AVERROR_EXIT || failures + 1 >= ffdecode_detail::kMaxReadFailures)
            return TReadResult::Failed;
        // A damaged stretch: the demuxer resynchronises on the next read.
    }
}

}  // namespace orvane

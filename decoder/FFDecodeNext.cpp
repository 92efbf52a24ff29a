// Next-picture decoding: each call reads on from the demuxer's present position to the
// next packet of the wanted stream and decodes it into the caller's frame.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

extern "C" {
#include <libavutil/time.h>
}

namespace orvane {

using namespace ffdecode_detail;

// Returns 1 when pFrame holds a picture, 0 when SendReceive reported neither an error nor a
// picture, and a negative error code otherwise. A null pFrame is allocated here and stays with the
// caller. AMark may be null and is filled only along with a result of 1.
int TFFDecoder::DecodeVideoPacketQVQ(AVCodecContext* ACodec, AVPacket* APacket, AVFramePtr& pFrame,
                                     TPictureMark* AMark)
{
    if (!pFrame)
        pFrame = MakeAVFrame();
    if (!pFrame)
        return AVERROR(ENOMEM);
    // A frame handed in again still holds the earlier picture, which must not be taken for a new
    // one when this packet yields none.
    av_frame_unref(pFrame.get());
    bool got = false;
    const int r = SendReceive(ACodec, APacket, pFrame.get(), got);
    if (r < 0)
        return r;
    if (!got)
        return 0;
    // The decoder's own pts is saved before the best-effort one overwrites it in the frame, and
    // only the mark carries it. With no pts from the decoder and a best-effort value of 3600,
    // pFrame->pts becomes 3600 while AMark->pts stays AV_NOPTS_VALUE.
    const int64_t decoderPts = pFrame->pts;
    pFrame->pts = pFrame->best_effort_timestamp;
    if (AMark) {
        AMark->pkt_pos = pFrame->pkt_pos;
        AMark->pict_type = pFrame->pict_type;
        AMark->pts = decoderPts;
    }
    return 1;
}

// True means a picture or the end, so codedPicNum must be tested for -2 before the frame is used;
// otherwise it holds the picture type, not a running number. False covers a failed setup, a
// timeout and a packet without a picture, with Pos at -1 and codedPicNum untouched.
bool TFFDecoder::DecodeVideoStreamQVQ(int stream_index, int64_t& Pos, int64_t& codedPicNum, AVFramePtr& pFrame)
{
    Pos = -1;
    const int stream = PrepareVideoStream(stream_index);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt)
        return false;
    bool timedOut = false;
    if (ReadStreamPacket(pkt.get(), stream, timedOut)) {
        // libavcodec decodes a packet marked for discard but withholds its picture, so the mark
        // goes before the packet is sent.
        pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
        TPictureMark mark;
        const int r = DecodeVideoPacketQVQ(codec, pkt.get(), pFrame, &mark);
        if (r == 1) {
            Pos = mark.pkt_pos;
            codedPicNum = mark.pict_type;
            return true;
        }
        // pFrame is null here only if its allocation failed.
        if (pFrame) {
            // No picture from this packet (decoder delay or a damaged packet): the empty
            // frame tells which packet it was.
            pFrame->pkt_pos = pkt->pos;
            pFrame->pkt_size = pkt->size;
            pFrame->pts = pkt->pts;
            pFrame->pkt_dts = pkt->dts;
        }
        return false;
    }
    // A timeout is not the end: draining now would make libavcodec refuse further packets until
    // the decoder is flushed.
    if (timedOut)
        return false;
    // The end: every picture the decoder still holds comes out, one per call, whatever
    // the stream's index; then the end mark.
    MakeDrainPacket(pkt.get(), stream);
    TPictureMark mark;
    if (DecodeVideoPacketQVQ(codec, pkt.get(), pFrame, &mark) == 1) {
        Pos = mark.pkt_pos;
        codedPicNum = mark.pict_type;
        return true;
    }
    codedPicNum = -2;
    return true;
}

// Works as DecodeVideoStreamQVQ does but gives the decoder's pts instead of a byte position. PTS
// is not preset, so on false and at the end mark it keeps the caller's value.
bool TFFDecoder::DecodeVideoStreamQVQPTS(int stream_index, int64_t& PTS, int64_t& codedPicNum, AVFramePtr& pFrame)
{
    const int stream = PrepareVideoStream(stream_index);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt)
        return false;
    bool timedOut = false;
    if (ReadStreamPacket(pkt.get(), stream, timedOut, false)) {
        pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
        TPictureMark mark;
        if (DecodeVideoPacketQVQ(codec, pkt.get(), pFrame, &mark) != 1)
            return false;
        PTS = mark.pts;
        codedPicNum = mark.pict_type;
        return true;
    }
    if (timedOut)
        return false;
    MakeDrainPacket(pkt.get(), stream);
    TPictureMark mark;
    if (DecodeVideoPacketQVQ(codec, pkt.get(), pFrame, &mark) == 1) {
        PTS = mark.pts;
        codedPicNum = mark.pict_type;
        return true;
    }
    codedPicNum = -2;
    return true;
}

bool TFFDecoder::DecodeVideoStreamQVSubtitle(int stream_index, int64_t& Pos, int64_t& codedPicNum)
{
    Pos = -1;
    const int first = FirstSubtitleStreamIndex();
    if (first < 0 || !CheckSeekable())
        return false;
    AVCodecContext* codec = OpenSubtitleCodec(first);
    if (!codec)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt)
        return false;
    bool timedOut = false;
    if (ReadStreamPacket(pkt.get(), stream_index, timedOut, false)) {
        pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
        if (QVDecodeSubtitle(codec, pkt.get()) <= 0)
            return false;
        Pos = pkt->pos;
        codedPicNum = pkt->flags;
        return true;
    }
    if (timedOut)
        return false;
    // No drain packet is sent for subtitles, so a read that finds the end gives the mark at once.
    codedPicNum = -2;
    return true;
}

bool TFFDecoder::DecodeVideoStreamQVAudio(int stream_index, int64_t& Pos, int64_t& codedPicNum)
{
    Pos = -1;
    const int stream = PrepareAudioStream(stream_index);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenAudioCodec(stream);
    if (!codec)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt)
        return false;
    bool timedOut = false;
    if (ReadStreamPacket(pkt.get(), stream, timedOut, false)) {
        pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
        // Only a negative result fails here, while the subtitle call also fails on zero.
        if (QVDecodeAudio(codec, pkt.get()) < 0)
            return false;
        Pos = pkt->pos;
        codedPicNum = pkt->flags;
        return true;
    }
    if (timedOut)
        return false;
    MakeDrainPacket(pkt.get(), stream);
    if (QVDecodeAudio(codec, pkt.get()) == 0) {
        codedPicNum = 0;
        return true;
    }
    codedPicNum = -2;
    return true;
}

bool TFFDecoder::NextConvertedPicture(int stream_index, int64_t& Pos, int64_t& codedPicNum, QImage* bmp,
                                      bool timeAsPos)
{
    Pos = -1;
    const int stream = PrepareVideoStream(stream_index);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt)
        return false;
    bool timedOut = false;
    TPictureMark mark;
    if (ReadStreamPacket(pkt.get(), stream, timedOut, false)) {
        pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
        if (!timeAsPos)
            pkt->flags |= AV_PKT_FLAG_CORRUPT;
        if (QVDecodeVideo(codec, pkt.get(), bmp != nullptr, &mark) <= 0)
            return false;
    } else {
        if (timedOut)
            return false;
        // The end: the pictures the decoder still holds come out one per call, then the mark.
        MakeDrainPacket(pkt.get(), stream);
        // An error while draining counts as the end too, so a caller looping until -2 does not
        // circle on a decoder that keeps failing.
        if (QVDecodeVideo(codec, pkt.get(), bmp != nullptr, &mark) <= 0) {
            codedPicNum = -2;
            return true;
        }
    }
    if (bmp)
        CopyToBitmap(*bmp);  // a picture the converter cannot take leaves a black bitmap and the reason
    // For a picture with best-effort time 9000 from the packet at byte 51200, DecodeVideoStreamQV2
    // gives 9000 and DecodeVideoStreamQV gives 51200.
    Pos = timeAsPos ? FDecodedFrame->best_effort_timestamp : mark.pkt_pos;
    codedPicNum = mark.pict_type;
    return true;
}

bool TFFDecoder::DecodeVideoStreamQV(int stream_index, int64_t& Pos, int64_t& codedPicNum, QImage* bmp)
{
    return NextConvertedPicture(stream_index, Pos, codedPicNum, bmp, false);
}

bool TFFDecoder::DecodeVideoStreamQV2(int stream_index, int64_t& Pos, int64_t& codedPicNum, QImage* bmp)
{
    return NextConvertedPicture(stream_index, Pos, codedPicNum, bmp, true);
}

}  // namespace orvane

// Packet lists and single packets: a text line per packet, a walk that classifies video
// packets for a callback, decoding to the end of the video, and decoding one packet the
// caller hands in.

#include "FFDecode.h"
#include "AVPtr.h"
#include "FFDecodeInternal.h"
#include "IntList.h"
#include "Stream.h"
#include "StreamDescribers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <QImage>

#include <cstring>
#include <memory>

namespace orvane {

namespace {

std::string Num(int64_t v) { return std::to_string(v); }

}  // namespace

bool TFFDecoder::ReadWalkPacket(AVPacket* pkt, bool& ended, bool& result) {
    const int r = ReadInputPacket(pkt);
    if (r >= 0) return true;
    ended = true;
    if (r == AVERROR(EAGAIN)) {
        result = false;
        return false;
    }
    if (NoteReadFailure(r)) {
        // Nothing could be read: the walk fails, and a later one does not start.
        FEOFpkt = FEOF = true;
        result = false;
        return false;
    }
    if (FEOFpkt) {
        if (r == AVERROR_EOF || r == AVERROR(EPIPE) || (FileHandle()->pb && avio_feof(FileHandle()->pb))) FEOF = true;
        result = true;
        return false;
    }
    FEOFpkt = true;
    ended = false;  // the first failure only marks the end; the next read decides
    return false;
}

bool TFFDecoder::CollectPacketInfo(std::vector<std::string>& lst) {
    lst.clear();
    if (!FileHandle() || FirstVideoStreamIndex() < 0) return false;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return false;
    for (;;) {
        bool ended = false, result = false;
        if (!ReadWalkPacket(pkt.get(), ended, result)) {
            if (ended) return result;
            continue;
        }
        const int si = pkt->stream_index;
        const char* word = IsVideoStream(si)      ? "video|"
                           : IsAudioStream(si)    ? "audio|"
                           : IsSubtitleStream(si) ? "subtitle|"
                                                  : "data|";
        lst.push_back(word + Num(pkt->pos) + "|" + Num(pkt->size) + "|" + Num(pkt->pts) + "|" + Num(pkt->dts));
        av_packet_unref(pkt.get());
    }
}

bool TFFDecoder::ClassifyVideoPacket(AVCodecContext* vctx, AVCodecParserContext* parser, AVPacket* pkt,
                                     std::string& picType, int& width, int& height, bool decode) {
    width = height = 0;
    picType.clear();
    if (pkt->pos == -1) return false;
    width = vctx->width;
    height = vctx->height;
    // (Letters set as characters: GCC 12 warns falsely about assigning short literals here.)
    if (pkt->flags & AV_PKT_FLAG_KEY)
        picType.assign(1, 'I');
    else if (pkt->flags == 0)
        picType.assign(1, 'P');
    else if (pkt->flags & AV_PKT_FLAG_DISPOSABLE)
        picType.assign(1, 'B');
    if (TStreamDescribers::Parse(parser, vctx, pkt)) {
        // Some parsers (MPEG-4 Part 2's) read no picture size: the context's stands.
        if (parser->width > 0 && parser->height > 0) {
            width = parser->width;
            height = parser->height;
        }
        return true;
    }
    // Only the chosen stream has a decoder; another stream keeps what its own context says.
    if (decode && QVDecodeVideo(vctx, pkt, false) > 0) {
        const AVFrame* f = FDecodedFrame.get();
        width = f->width;
        height = f->height;
        picType = f->key_frame == 1 ? "I" : GetPictureType(f->pict_type);
    }
    return true;
}

#ifdef ORVANE_DECODER_OVERLAY
bool TFFDecoder::ParseStreamsEx(void* ptr, const TParsedStreamFrame& cb, std::atomic<bool>& bCancel, int64_t StartingPos)
#else
bool TFFDecoder::ParseStreamsEx(void* ptr, const TParsedStreamFrame& cb, std::atomic<bool>& bCancel)
#endif
{
    const TPacketByPacket onePicturePerPacket(*this);
    const int video = PrepareVideoStream(-1);
    const int audio = PrepareAudioStream(-1);
    if ((video < 0 && audio < 0) || (FEOF && FEOFpkt)) return false;
    AVCodecContext* vctx = nullptr;
    ParserPtr parser;
    if (video >= 0) {
        vctx = OpenVideoCodec(video);
        if (!vctx) return false;
        parser.reset(av_parser_init(vctx->codec_id));
    }
    if (audio >= 0) OpenAudioCodec(audio);
    if (FirstSubtitleStreamIndex() >= 0) OpenSubtitleCodec(FirstSubtitleStreamIndex());
    // Every other video stream is classified by its own context and parser.
    TStreamDescribers streams(FileHandle());
    streams.Adopt(video, vctx, parser.get());
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return false;
    QImage bmp;
#ifdef ORVANE_DECODER_OVERLAY
    // The jump lands a little before the packet the caller names, so that packet is read whole.
    if (StartingPos != 0) SeekEx(StartingPos - 4, sfByte);
#endif
    for (;;) {
        if (bCancel.load()) return false;
        av_packet_unref(pkt.get());
        bool ended = false, result = false;
        if (!ReadWalkPacket(pkt.get(), ended, result)) {
            if (ended) return result;
            // The first end of input: an empty packet asks the decoder for what it holds.
            av_packet_unref(pkt.get());
            pkt->pos = -1;
            pkt->stream_index = video >= 0 ? video : audio;
        }
        const int si = pkt->stream_index;
        if (IsVideoStream(si)) {
            std::string picType;
            int w = 0, h = 0;
            AVCodecContext* ctx = si == video ? vctx : streams.Context(si);
            if (ctx && ClassifyVideoPacket(ctx, streams.Parser(si), pkt.get(), picType, w, h, si == video) && cb)
                cb(ptr, "video", Position(), FileSize(), pkt->pos, pkt->size, picType, w, h, &bmp, pkt->data);
        } else if (IsAudioStream(si) || IsSubtitleStream(si)) {
            if (cb)
                cb(ptr, IsAudioStream(si) ? "audio" : "subtitle", Position(), FileSize(), pkt->pos, pkt->size, "", 0,
                   0, nullptr, pkt->data);
        }
    }
}

bool TFFDecoder::GetErrorFrames(TIntList& /*lstPTSFrames*/, std::atomic<bool>& /*bCancel*/) {
    while (Decode(TDecodeType::dtVideo) != TDecodeResult::drError) {
    }
    return true;
}

bool TFFDecoder::DecodePacketData(const AVPacket& APacket, AVFrame* pFrame, int stream_index,
                                  AVCodecContext*& ptrVideoCtx) {
    const TPacketByPacket onePicturePerPacket(*this);
    if (!pFrame) return false;
    if (!ptrVideoCtx) {
        if (stream_index < 0 || stream_index >= StreamCount() || !IsVideoStream(stream_index)) return false;
        ptrVideoCtx = OpenVideoCodec(stream_index);
        if (!ptrVideoCtx) return false;
    }
    AVPacketPtr copy = MakeAVPacket();
    if (!copy || av_packet_ref(copy.get(), &APacket) < 0) return false;
    bool got = false;
    av_frame_unref(pFrame);
    const int r = SendReceive(ptrVideoCtx, copy.get(), pFrame, got);
    return r >= 0 && got;
}

bool TFFDecoder::DecodeVideoPacketData(TStream& ms, int64_t pts, int64_t dts, int flags, int64_t pos, int duration,
                                       bool bRender) {
    const TPacketByPacket onePicturePerPacket(*this);
    const int64_t size = ms.Size();
    // A packet's size is a 32-bit count in FFmpeg.
    if (size <= 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return false;
    const int video = PrepareVideoStream(-1);
    if (video < 0 || (FEOF && FEOFpkt)) return false;
    AVCodecContext* vctx = OpenVideoCodec(video);
    if (!vctx) return false;
    if (flags & AV_PKT_FLAG_KEY) avcodec_flush_buffers(vctx);
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt || av_new_packet(pkt.get(), static_cast<int>(size)) < 0) return false;  // padding zeroed by FFmpeg
    ms.SetPosition(0);
    ms.ReadBuffer(pkt->data, size);
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->flags = flags & ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
    pkt->pos = pos;
    pkt->duration = duration;
    pkt->stream_index = 0;
    SetLastRead(av_gettime_relative());
    return QVDecodeVideo(vctx, pkt.get(), bRender) > 0;
}

}  // namespace orvane

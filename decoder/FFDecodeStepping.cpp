// Stepping through the video: the next packet with its flags as words, the next key
// frame, counting the video packets to the end, and the video time base.

#include "FFDecode.h"
#include "FFDecodeInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

namespace orvane {

namespace {

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

std::string TFFDecoder::GetPktFlagType(int iFlag) {
    if (iFlag == 0 || iFlag == AV_PKT_FLAG_KEY || iFlag == AV_PKT_FLAG_DISPOSABLE) return {};
    static const std::pair<int, const char*> kNames[] = {{AV_PKT_FLAG_CORRUPT, "Corrupted"},
                                                         {AV_PKT_FLAG_DISCARD, "Discard"},
                                                         {AV_PKT_FLAG_TRUSTED, "Trusted"},
                                                         {AV_PKT_FLAG_DISPOSABLE, "Disposable"},
                                                         {AV_PKT_FLAG_KEY, "Keyframe"}};
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if (!(iFlag & bit)) continue;
        if (!text.empty()) text += ',';
        text += name;
    }
    // Discarded and disposable packets both read as dropped, once when both are set.
    ReplaceAll(text, "Discard", "1");
    ReplaceAll(text, "Disposable", "1");
    ReplaceAll(text, "1,1", "1");
    ReplaceAll(text, "1", "Dropped");
    return text;
}

bool TFFDecoder::GetDecodedFrame(AVFrame*& frame) {
    if (!FDecodedFrame) return false;
    frame = FDecodedFrame.get();
    return true;
}

double TFFDecoder::GetTimeBaseValue() {
    if (FVideoCodec && FVideoCodec->pkt_timebase.den > 0)
        return static_cast<double>(FVideoCodec->pkt_timebase.num) / FVideoCodec->pkt_timebase.den;
    return 1.0;
}

int64_t TFFDecoder::FrameDuration() const {
    if (FFrameRate.num != 0 && FFrameRate.den != 0) return int64_t{1000000} * FFrameRate.den / FFrameRate.num;
    return 40000;
}

int64_t TFFDecoder::GetFrameCount() {
    const int video = PrepareVideoStream(-1);
    if (video < 0 || (FEOF && FEOFpkt) || !OpenVideoCodec(video)) return 0;
    const bool endedBefore = FEOFpkt;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return 0;
    int64_t count = 0;
    for (;;) {
        SetLastRead(av_gettime_relative());
        const int r = av_read_frame(FileHandle(), pkt.get());
        if (r < 0) {
            if (r == AVERROR(EAGAIN)) return 0;
            if (endedBefore) {
                if (r == AVERROR_EOF || r == AVERROR(EPIPE) || (FileHandle()->pb && avio_feof(FileHandle()->pb)))
                    FEOF = true;
                return 0;
            }
            FEOFpkt = true;
            return count;
        }
        if (pkt->stream_index == video) ++count;
        av_packet_unref(pkt.get());
    }
}

bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
    const int video = PrepareVideoStream(AStreamIndex);
    if (video < 0) return false;
    const int64_t d = FrameDuration();
    const int64_t target = FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS >= 1 ? FPicture.PTS + d : d;
    // Without the backward flag the demuxer moves to a key frame at or after the target.
    if (!Seek(target, 0)) return false;
    return Decode(video);
}

bool TFFDecoder::DecodeEx(std::string& DecodeError, int64_t& PktPos, std::string& MediaType, bool bRenderPicture) {
    DecodeError.clear();
    PktPos = -1;
    MediaType.clear();
    bool result = false;
    const int video = PrepareVideoStream(-1);
    const int audio = PrepareAudioStream(-1);
    const int subtitle = FirstSubtitleStreamIndex();
    if ((video < 0 && audio < 0) || (FEOF && FEOFpkt)) return false;
    AVCodecContext* vctx = nullptr;
    if (video >= 0) {
        vctx = OpenVideoCodec(video);
        if (!vctx) return false;
    }
    if (audio >= 0) OpenAudioCodec(audio);
    if (subtitle >= 0) OpenSubtitleCodec(subtitle);
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return false;
    for (;;) {
        av_packet_unref(pkt.get());
        bool ended = false, readResult = false;
        if (!ReadWalkPacket(pkt.get(), ended, readResult)) {
            if (ended) return result;
            av_packet_unref(pkt.get());
            pkt->pos = -1;
            pkt->stream_index = video >= 0 ? video : audio;
        }
        const int si = pkt->stream_index;
        if (si == video && vctx) {
            MediaType = "video";
            DecodeError = GetPktFlagType(pkt->flags);
            PktPos = pkt->pos;
            const int dropBits = pkt->flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
            pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
            const int r = QVDecodeVideo(vctx, pkt.get(), bRenderPicture);
            if (dropBits || r == 0) {
                if (r < 1 && DecodeError.empty())
                    DecodeError = "Dropped";
                else if (r >= 1 && !DecodeError.empty())
                    DecodeError += ",Recoverable";
            }
            return true;
        }
        if (si == audio) {
            MediaType = "audio";
            result = true;
        } else if (si == subtitle) {
            MediaType = "subtitle";
            result = true;
        }
    }
}

}  // namespace orvane

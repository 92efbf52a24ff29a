// Seeking by time or byte position, and bringing the decoders in line with the new place.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

#include "FFLogger.h"

extern "C" {
#include <libavutil/time.h>
}

#include <climits>
#include <cmath>
#include <strings.h>

namespace orvane {

using namespace ffdecode_detail;

bool TFFDecoder::CanSeekFormat()
{
    if (!CheckSeekable())
        return false;
    const AVFormatContext* fc = FileHandle();
    if (fc->iformat && strcasecmp(fc->iformat->name, "image2") == 0) {
        SetLastError(AV_LOG_INFO, "\"image2\" format cannot to be seeked.");
        return false;
    }
    return true;
}

bool TFFDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags)
{
    if (!CanSeekFormat())
        return false;
    AVFormatContext* fc = FileHandle();
    TFFLogger& log = TFFLogger::Instance();
    if (fc->pb && log.LogLevel() >= llDebug)
        log.Log(this, kClassName, llDebug,
                Fmt("%s.%s: current position %lld bytes", kClassName, "Seek()",
                    static_cast<long long>(avio_seek(fc->pb, 0, SEEK_CUR))));

    const bool byByte = (ASeekFlags & sfByte) != 0;
    int64_t target = APTS;
    // A time seek to the start asks for half a frame before it, so the first picture is
    // found even when its time stamp is a little off. A byte position is never adjusted.
    if (!byByte && APTS == 0 && FFrameRate.den != 0 && FSeekIndex >= 0 && FSeekIndex < StreamCount() &&
        fc->streams[FSeekIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        const int64_t duration =
            FFrameRate.num != 0 ? static_cast<int64_t>(1000000) * FFrameRate.den / FFrameRate.num : 40000;
        target = -(duration / 2);
    }
    if (!byByte) {
        int64_t start;
        if (FSeekIndex >= 0 && FSeekIndex < StreamCount()) {
            const AVStream* st = fc->streams[FSeekIndex];
            target = av_rescale_q(target, AV_TIME_BASE_Q, st->time_base);
            start = st->start_time;
        } else {
            start = fc->start_time;
        }
        if (start != AV_NOPTS_VALUE)
            target += start;
    }

    FlushCodec(FVideoCodec);
    FlushCodec(FAudioCodec);
    FEOF = FEOFpkt = false;
    ResetVideoState();
    ResetAudioState();
    FRemainsAudioSize = 0;

    const int flags = static_cast<int>(ASeekFlags);
    SetLastRead(av_gettime_relative());
    int ret = av_seek_frame(fc, FSeekIndex, target, flags);
    if (ret < 0) {
        SetLastRead(av_gettime_relative());
        ret = av_seek_frame(fc, FSeekIndex, target, flags ^ AVSEEK_FLAG_BACKWARD);
    }
    bool ok = true;
    if (ret < 0) {
        if (byByte)
            SetLastError(AV_LOG_ERROR, Fmt("%s.%s: could not seek to position %lld bytes", kClassName, "Seek()",
                                           static_cast<long long>(APTS)));
        else
            SetLastError(AV_LOG_ERROR, Fmt("%s.%s: could not seek to position %0.3f seconds", kClassName, "Seek()",
                                           APTS / 1000000.0));
        ok = false;
    }
    if (fc->pb && log.LogLevel() >= llDebug)
        log.Log(this, kClassName, llDebug,
                Fmt("%s.%s: seek to position %lld bytes", kClassName, "Seek()",
                    static_cast<long long>(avio_seek(fc->pb, 0, SEEK_CUR))));
    return ok;
}

bool TFFDecoder::SeekEx(int64_t APTS, TSeekFlags ASeekFlags)
{
    AVFormatContext* fc = FileHandle();
    if (!fc) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return false;
    }
    FlushCodec(FVideoCodec);
    FlushCodec(FAudioCodec);
    int ret;
    if (ASeekFlags & sfByte)
        ret = avformat_seek_file(fc, FSeekIndex, INT64_MIN, APTS, INT64_MAX, static_cast<int>(ASeekFlags));
    else
        ret = av_seek_frame(fc, FSeekIndex, APTS, static_cast<int>(ASeekFlags));
    return ret >= 0;
}

bool TFFDecoder::SeekQV(int64_t offset)
{
    Seek(offset, sfBackward);
    AVFormatContext* fc = FileHandle();
    if (!fc || !fc->pb)
        return false;
    return avio_seek(fc->pb, offset, SEEK_SET) == offset;
}

void TFFDecoder::FlushQV()
{
    FlushCodec(FVideoCodec);
    FlushCodec(FAudioCodec);
    FlushCodec(FSubtitleCodec);
    FlushCodec(FDataCodec);
}

bool TFFDecoder::GotoBegin()
{
    return Seek(0, 0);
}

bool TFFDecoder::GotoEnd()
{
    return false;
}

bool TFFDecoder::GotoFrame(int64_t IFramePOS, int64_t TargetPOS)
{
    if (!Seek(IFramePOS, sfByte) || !Decode(-1))
        return false;
    if (FPicture.Position == TargetPOS)
        return true;
    const int stream = PrepareVideoStream(-1);
    if (stream < 0 || (FEOF && FEOFpkt))
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    // Decode on until the picture of the target packet comes out. Pictures leave the
    // decoder in display order, so pictures of later packets may come first; only a run
    // of them longer than any decoder holds back means the target is no picture here.
    int beyond = 0;
    while (Decode(-1)) {
        if (FPicture.Position == TargetPOS)
            return true;
        if (FPicture.Position > TargetPOS && ++beyond > kMaxReorderPictures)
            return false;
    }
    return false;
}

bool TFFDecoder::GotoFrame(int64_t IFramePTS, int64_t TargetPTS, int iSteps, int64_t TargetPkt_Pos)
{
    if (!Seek(IFramePTS, sfAny) || !Decode(-1))
        return false;
    if (iSteps == 0)
        return true;
    if (iSteps == 1)
        return Decode(-1);
    const int stream = PrepareVideoStream(-1);
    if (stream < 0 || (FEOF && FEOFpkt))
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    // The target is given in the unit the caller's time base implies: it is divided by the
    // decoder's packet time base and counted in millionths, as pictures' time stamps are compared.
    const AVRational tb = codec->pkt_timebase;
    const double rate = tb.den < 1 ? 1.0 : static_cast<double>(tb.num) / tb.den;
    const int64_t target = std::llrint(static_cast<double>(TargetPTS) / rate * 1000000.0);
    int beyond = 0;
    for (int count = 0; Decode(-1); ++count) {
        if (TargetPkt_Pos > 0) {
            if (FPicture.Position == TargetPkt_Pos)
                return true;
            if (FPicture.Position > TargetPkt_Pos && ++beyond > kMaxReorderPictures)
                return false;
        } else {
            if (FPicture.OriginalPTS == target)
                return true;
            if (target > 0 && FPicture.OriginalPTS > target)
                return false;
        }
        if (count + 1 == iSteps)
            return Decode(-1);
    }
    return false;
}

}  // namespace orvane

// Seeking by time or byte position, and bringing the decoders in line with the new place.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

#include "FFLogger.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <optional>
#include <cmath>
#include <strings.h>

namespace orvane {

using namespace ffdecode_detail;

namespace {

// Steps back from a seek that landed after the key packet wanted, each twice the one before;
// the start of the stream is taken after these.
constexpr int kMaxStepsBack = 40;
// The first step back in bytes where there is no index; each next one is twice as long.
constexpr int64_t kFirstByteStep = 64 * 1024;

// A key packet of the seek stream as the demuxer hands it out.
struct KeyPacket {
    int64_t ts = AV_NOPTS_VALUE;  // pts, or dts when the packet has none (stream time base)
};

// Formats without a seek of their own are sought by a binary search over read time stamps
// (MPEG-TS, MPEG-PS, elementary streams). That search stops at the last packet whose time
// stamp is at or before the target, which is seldom the key packet before it: decoding
// from there gives the next key picture. Formats with an index (MP4, Matroska) land on an
// index entry, which is a key packet.
bool SoughtBySearch(const AVFormatContext* fc)
{
    return fc->iformat && !fc->iformat->read_seek && !fc->iformat->read_seek2 &&
           !(fc->iformat->flags & AVFMT_NO_BYTE_SEEK);
}

// Reads on from the demuxer's place to the first key packet of `stream`. Without one it
// stops once the stream's decode time passes `enough` (a key packet at or before it would
// have come), and at byte `scanned` where an earlier read began that found nothing fit.
// `firstPos` is where the stream's first packet read lies.
std::optional<KeyPacket> FindKeyPacket(AVFormatContext* fc, int stream, int64_t enough, int64_t scanned,
                                       const std::function<void()>& beforeRead, int64_t& firstPos)
{
    AVPacketPtr pkt = MakeAVPacket();
    firstPos = -1;
    for (;;) {
        beforeRead();
        if (av_read_frame(fc, pkt.get()) < 0)
            return std::nullopt;
        const AVPacket& p = *pkt;
        if (p.stream_index == stream) {
            if (firstPos < 0)
                firstPos = p.pos;
            if (p.pos >= 0 && p.pos >= scanned) {
                av_packet_unref(pkt.get());
                return std::nullopt;
            }
            const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
            if ((p.flags & AV_PKT_FLAG_KEY) && ts != AV_NOPTS_VALUE) {
                const KeyPacket found{ts};
                av_packet_unref(pkt.get());
                return found;
            }
            if (p.dts != AV_NOPTS_VALUE && p.dts > enough) {
                av_packet_unref(pkt.get());
                return std::nullopt;
            }
        }
        av_packet_unref(pkt.get());
    }
}

// A key packet met in a pass: its place among the stream's packets of that pass, the
// fields that tell it from others, and a byte position a little before it from where it is
// met again with its own times (-1 without one).
struct KeyInPass {
    int64_t ordinal = 0;
    int64_t ts = AV_NOPTS_VALUE;
    int64_t pts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE;
    int size = 0;
    int64_t near = -1;
};

struct PassResult {
    std::optional<KeyInPass> atOrBefore;  // the last key packet at or before the limit
    std::optional<KeyInPass> first;       // the first key packet judged
    int64_t firstPos = -1;                // the first known position of the stream's packets read
    int64_t judgedFrom = -1;              // the position from which packets were judged
    bool unjudged = false;                // a key packet was met whose time could not be told
};

// One pass of a search-sought format from where the demuxer stands, after a seek. The first
// packets read after a seek are not to be trusted with their times: the parser hands out
// the tail of a picture cut by the seek with the time stamps of the picture that follows,
// and a picture without time stamps of its own is timed from the one before it. The times
// are the stream's own again from the first packet after the first one that starts in a
// packet of the container (it has a position) with a time stamp of its own; a pass from
// the file's start (`fromStart`) is trusted throughout. The pass ends after the limit, or
// at byte `judged` where a pass that began later started to judge.
PassResult ScanPass(AVFormatContext* fc, int stream, int64_t limit, int64_t enough, int64_t judged, bool fromStart,
                    const std::function<void()>& beforeRead)
{
    PassResult r;
    AVPacketPtr pkt = MakeAVPacket();
    bool trusted = fromStart;
    std::optional<int64_t> keyDelay;
    // The last packets that start in a packet of the container with times of their own: a
    // replay from the oldest of them trusts the times again before it reaches what follows.
    std::array<int64_t, 3> anchors{-1, -1, -1};
    for (int64_t ordinal = 0;; av_packet_unref(pkt.get())) {
        beforeRead();
        if (av_read_frame(fc, pkt.get()) < 0)
            return r;
        const AVPacket& p = *pkt;
        if (p.stream_index != stream)
            continue;
        const int64_t n = ordinal++;
        if (r.firstPos < 0)
            r.firstPos = p.pos;
        if (!trusted && n > 0 && p.pos >= 0 && p.pts != AV_NOPTS_VALUE)
            trusted = true;
        if (!trusted)
            continue;
        if (r.judgedFrom < 0 && p.pos >= 0)
            r.judgedFrom = p.pos;
        if (p.pos >= 0 && judged >= 0 && p.pos >= judged)
            break;
        // A key packet without a presentation time (MPEG-PS with B-frames) is shown as
        // long after its decode time as the key packets before it; until one such is met
        // (in a pass from the start: none ever) its decode time stands for it.
        const bool key = (p.flags & AV_PKT_FLAG_KEY) != 0;
        if (key && p.pts != AV_NOPTS_VALUE && p.dts != AV_NOPTS_VALUE)
            keyDelay = p.pts - p.dts;
        if (key && p.pts == AV_NOPTS_VALUE && !keyDelay && !fromStart) {
            r.unjudged = true;  // a pass from before here will tell
            continue;
        }
        const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts != AV_NOPTS_VALUE ? p.dts + keyDelay.value_or(0) : p.dts;
        if (key && ts != AV_NOPTS_VALUE) {
            const KeyInPass met{n, ts, p.pts, p.dts, p.size, anchors[0]};
            if (!r.first)
                r.first = met;
            if (ts > limit)
                break;  // key packets come in time order: none later is at or before the limit
            r.atOrBefore = met;
        } else if (p.dts != AV_NOPTS_VALUE && p.dts > (r.atOrBefore ? limit : enough)) {
            break;
        }
        if (p.pos >= 0 && p.pts != AV_NOPTS_VALUE) {
            std::rotate(anchors.begin(), anchors.begin() + 1, anchors.end());
            anchors.back() = p.pos;
        }
    }
    av_packet_unref(pkt.get());
    return r;
}

// Puts the demuxer back at byte `at` and reads the stream's first `ordinal` packets from
// there, so that the next packet of the stream is the key packet a pass from `at` met
// there: byte seeks to the same place give the same packets, and a key packet without a
// position of its own is reached as well.
int ReplayTo(AVFormatContext* fc, int stream, int64_t at, int64_t ordinal, const std::function<void()>& beforeRead)
{
    beforeRead();
    int ret = av_seek_frame(fc, stream, at, AVSEEK_FLAG_BYTE);
    if (ret < 0)
        return ret;
    AVPacketPtr pkt = MakeAVPacket();
    for (int64_t n = 0; n < ordinal;) {
        beforeRead();
        if ((ret = av_read_frame(fc, pkt.get())) < 0)
            return ret;
        if (pkt->stream_index == stream)
            ++n;
        av_packet_unref(pkt.get());
    }
    return 0;
}

// Meets `key` again reading from byte `near` (a few packets before it) and counts the
// stream's packets before it from there; nothing when it does not come.
std::optional<int64_t> OrdinalFrom(AVFormatContext* fc, int stream, const KeyInPass& key,
                                   const std::function<void()>& beforeRead)
{
    beforeRead();
    if (av_seek_frame(fc, stream, key.near, AVSEEK_FLAG_BYTE) < 0)
        return std::nullopt;
    AVPacketPtr pkt = MakeAVPacket();
    for (int64_t n = 0; n < key.ordinal + 2; av_packet_unref(pkt.get())) {
        beforeRead();
        if (av_read_frame(fc, pkt.get()) < 0)
            return std::nullopt;
        const AVPacket& p = *pkt;
        if (p.stream_index != stream)
            continue;
        if ((p.flags & AV_PKT_FLAG_KEY) && p.size == key.size && p.pts == key.pts && p.dts == key.dts)
            return n;
        if (key.dts != AV_NOPTS_VALUE && p.dts != AV_NOPTS_VALUE && p.dts > key.dts)
            return std::nullopt;
        ++n;
    }
    return std::nullopt;
}

// A search-sought format after its time search: stands on the stream's key packet at or
// before `target` (or, before the first one, on the first), stepping back in bytes from
// where each pass began: each stretch is judged once, and no search over time stamps is
// paid per step. `first` is the stream's start time.
int SettleBySearch(AVFormatContext* fc, int stream, int64_t target, int64_t first,
                   const std::function<void()>& beforeRead)
{
    if (!fc->pb)
        return 0;
    int64_t passStart = avio_tell(fc->pb);
    bool fromStart = passStart <= 0;
    int64_t judged = -1;           // from here on every packet was judged
    int64_t began = INT64_MAX;     // where the earliest pass read its first packet
    int64_t byteStep = kFirstByteStep;
    for (int attempt = 0;; ++attempt) {
        const PassResult r = ScanPass(fc, stream, target, fromStart ? INT64_MAX : std::max(target, first), judged,
                                      fromStart, beforeRead);
        std::optional<KeyInPass> key = r.atOrBefore;
        // The stream's first key packet may stand after its start time (a leading picture
        // of an earlier time): it is the place a rewind reaches.
        if (!key && r.first && (fromStart || r.first->ts <= first))
            key = r.first;
        if (key) {
            // From just before it where that can be done, else from where the pass began.
            if (key->near >= 0)
                if (const std::optional<int64_t> n = OrdinalFrom(fc, stream, *key, beforeRead))
                    return ReplayTo(fc, stream, key->near, *n, beforeRead);
            return ReplayTo(fc, stream, passStart, key->ordinal, beforeRead);
        }
        if (fromStart)  // no key packet of the stream at all: leave the demuxer at the start
            return av_seek_frame(fc, stream, 0, AVSEEK_FLAG_BYTE);
        if (r.judgedFrom >= 0 && !r.unjudged)
            judged = r.judgedFrom;
        began = std::min(began, r.firstPos >= 0 ? r.firstPos : passStart);
        fromStart = attempt >= kMaxStepsBack || began <= 0;
        const int64_t next = fromStart ? 0 : std::max<int64_t>(0, began - byteStep);
        if (byteStep < INT64_MAX / 4)
            byteStep *= 2;
        beforeRead();
        const int ret = av_seek_frame(fc, stream, next, AVSEEK_FLAG_BYTE);
        if (ret < 0)
            return ret;
        passStart = avio_tell(fc->pb);
        fromStart = fromStart || passStart <= 0;
    }
}

}  // namespace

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
    int usedFlags = flags;
    int ret = av_seek_frame(fc, FSeekIndex, target, flags);
    if (ret < 0) {
        SetLastRead(av_gettime_relative());
        usedFlags = flags ^ AVSEEK_FLAG_BACKWARD;
        ret = av_seek_frame(fc, FSeekIndex, target, usedFlags);
    }
    // A backward time seek promises the key picture at or before the target, and the
    // rewind the stream's first picture; make sure the demuxer stands there.
    // Before any stream is chosen FFmpeg seeks its default stream, with the target in
    // microseconds; that stream is the one to settle on then.
    const int settleIndex = FSeekIndex >= 0 ? FSeekIndex : av_find_default_stream_index(fc);
    const bool settle = !byByte && !(flags & AVSEEK_FLAG_ANY) && settleIndex >= 0 && settleIndex < StreamCount() &&
                        ((flags & AVSEEK_FLAG_BACKWARD) || APTS == 0);
    if (ret >= 0 && settle) {
        const int64_t t = FSeekIndex >= 0 ? target
                                          : av_rescale_q(target, AV_TIME_BASE_Q, fc->streams[settleIndex]->time_base);
        ret = SettleOnKeyPacket(settleIndex, t, usedFlags);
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

int TFFDecoder::SettleOnKeyPacket(int stream, int64_t target, int flags)
{
    AVFormatContext* fc = FileHandle();
    const AVStream* st = fc->streams[stream];
    const auto beforeRead = [this] { SetLastRead(av_gettime_relative()); };
    // The stream's first key packet may stand after its start time (a leading picture of an
    // earlier time): it still is the place a rewind must reach.
    const int64_t first = st->start_time != AV_NOPTS_VALUE ? st->start_time : INT64_MIN;
    if (SoughtBySearch(fc))
        return SettleBySearch(fc, stream, target, first, beforeRead);
    // Steps start at a picture's time (25 a second): a first step larger than a GOP would
    // take an indexed format past the key packet wanted, onto one before it.
    const int64_t picture = av_rescale_q(40000, AV_TIME_BASE_Q, st->time_base);
    int64_t step = picture > 0 ? picture : 1;
    int64_t tried = target;
    int tryFlags = flags;
    bool fromStart = false;
    int64_t scanned = INT64_MAX;  // where the last read without a fit key packet began
    for (int attempt = 0;; ++attempt) {
        int64_t firstPos = -1;
        const int64_t at = fc->pb ? avio_tell(fc->pb) : -1;
        const std::optional<KeyPacket> key = FindKeyPacket(fc, stream, fromStart ? INT64_MAX : std::max(target, first),
                                                           fromStart ? INT64_MAX : scanned, beforeRead, firstPos);
        if (key && (key->ts <= target || key->ts <= first || fromStart)) {
            beforeRead();
            return av_seek_frame(fc, stream, tried, tryFlags);
        }
        if (firstPos < 0)
            firstPos = at;  // nothing of the stream read: what lies after here is known
        if (firstPos >= 0 && firstPos < scanned)
            scanned = firstPos;
        if (fromStart)  // no key packet of the stream at all: leave the demuxer at the start
            return av_seek_frame(fc, stream, tried, tryFlags);
        // Landed after the key packet wanted: step back further each time.
        if (key && key->ts < tried)
            tried = key->ts;
        if (attempt < kMaxStepsBack && tried > INT64_MIN / 2 && (first == INT64_MIN || tried > first)) {
            tried -= step;
            if (step < INT64_MAX / 4)
                step *= 2;
            tryFlags = flags | AVSEEK_FLAG_BACKWARD;
        } else {
            fromStart = true;
        }
        beforeRead();
        if (fromStart) {
            tried = first != INT64_MIN ? first : 0;
            tryFlags = flags & ~AVSEEK_FLAG_BACKWARD;
        }
        int ret = av_seek_frame(fc, stream, tried, tryFlags);
        if (ret < 0) {  // before the first index entry: the first key packet is the one
            fromStart = true;
            tryFlags = flags & ~AVSEEK_FLAG_BACKWARD;
            beforeRead();
            ret = av_seek_frame(fc, stream, tried, tryFlags);
        }
        if (ret < 0)
            return ret;
    }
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
    const TPacketByPacket onePicturePerPacket(*this);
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

// Stepping through the video: the next packet with its flags as words, the next key
// frame, counting the video packets to the end, and the video time base.

#include "FFDecode.h"
#include "AVPtr.h"
#include "FFDecodeInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/time.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace orvane {

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched words
// is not replaced again. The searched text must not be empty: find would match at each place and
// the loop would not end.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

std::string TFFDecoder::GetPktFlagType(int iFlag) {
    // No flags, or the key or disposable flag alone, give an empty text. DecodeEx relies on that:
    // an empty text lets it decide from the decoding result whether such a packet reads as
    // dropped.
    if (iFlag == 0 || iFlag == AV_PKT_FLAG_KEY || iFlag == AV_PKT_FLAG_DISPOSABLE) return {};
    // The order here is the order of the words in the result: corrupt and key together give
    // "Corrupted,Keyframe".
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
    // The digit 1 occurs in none of the names, so it can mark both kinds until the last
    // replacement. With just these two flags set the text goes from "Discard,Disposable" to "1,1",
    // then "1", then "Dropped".
    ReplaceAll(text, "Disposable", "1");
    ReplaceAll(text, "1,1", "1");
    ReplaceAll(text, "1", "Dropped");
    return text;
}

// The caller gets a borrowed pointer; the decoder keeps ownership, so it must not be freed. True
// means that the frame object exists, not that a picture was just decoded into it. On false the
// argument is left as it was.
bool TFFDecoder::GetDecodedFrame(AVFrame*& frame) {
    if (!FDecodedFrame) return false;
    frame = FDecodedFrame.get();
    return true;
}

// Seconds per tick of the video packets, such as 1/90000. Without an open codec or a usable
// denominator the factor is 1, so multiplying by it leaves ticks unchanged.
double TFFDecoder::GetTimeBaseValue() {
    if (FVideoCodec && FVideoCodec->pkt_timebase.den > 0)
        return static_cast<double>(FVideoCodec->pkt_timebase.num) / FVideoCodec->pkt_timebase.den;
    return 1.0;
}

// Microseconds per picture, from the frame rate turned upside down. The 64-bit product comes
// before the division, which cuts off the fraction: 25/1 gives 40000 and 30000/1001 gives 33366.
// An unknown rate counts as 25 pictures per second.
int64_t TFFDecoder::FrameDuration() const {
    if (FFrameRate.num != 0 && FFrameRate.den != 0) return int64_t{1000000} * FFrameRate.den / FFrameRate.num;
    return 40000;
}

// Counts by reading packets from the present position to the end, without decoding and without
// going back. The packets are used up, so a caller who wants to go on decoding has to seek first,
// and the result is the whole length only when the walk starts at the beginning.
int64_t TFFDecoder::GetFrameCount() {
    const int video = PrepareVideoStream(-1);
    if (video < 0 || (FEOF && FEOFpkt) || !OpenVideoCodec(video)) return 0;
    // Remembered before the loop sets the flag itself: the walk that meets the end first returns
    // its count, while a later call that finds the input already ended returns 0.
    const bool endedBefore = FEOFpkt;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return 0;
    int64_t count = 0;
    for (;;) {
        SetLastRead(av_gettime_relative());
        const int r = av_read_frame(FileHandle(), pkt.get());
        if (r < 0) {
            // A source that has no data yet makes the count incomplete, so it is thrown away. The
            // end flags stay as they were.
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
        // av_read_frame hands over a new reference with each packet; without this release the data
        // of the packets would pile up.
        av_packet_unref(pkt.get());
    }
}

// Works by decoding forward picture by picture, so the cost grows with the distance to the next
// key frame. On failure after a ready picture, that picture is restored through ReturnToPicture.
bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
    const int video = PrepareVideoStream(AStreamIndex);
    if (video < 0) return false;
    // A copy, because Decode replaces FPicture while the walk still needs the old time stamp,
    // position and format.
    const TFrameInfo current = FPicture;
    if (!current.Ready) {
        // No picture to start from: the first key frame one picture after the start.
        const int64_t target = FrameDuration();
        if (!Seek(target, sfBackward)) return false;
        while (Decode(video))
            if (FPicture.IsKeyFrame && FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS >= target) return true;
        SetLastError(AV_LOG_INFO, "no key frame after the current picture.");
        return false;
    }
    // The pictures after the current one, in display order, up to the next key picture: a
    // seek by time would stand on the key packet whose decode time passes the target,
    // which with B-frames may be the key after the one wanted, and each container reports
    // the end of its last group differently.
    std::vector<uint8_t> kept;
    // The structure copy shares the picture's bytes with the decoder, so they are saved
    // separately. Alignment 1 means rows without padding, and ReturnToPicture must lay out the
    // planes with the same value. A negative size, the library's error, leaves the saved bytes
    // empty.
    const int keptSize = current.Buffer ? av_image_get_buffer_size(static_cast<AVPixelFormat>(current.PixFmt),
                                                                      current.Width, current.Height, 1)
                                        : 0;
    if (keptSize > 0) kept.assign(current.Buffer, current.Buffer + keptSize);
    // A picture at the start (below 1) counts as 0, as the first key frame does.
    const int64_t after = current.PTS != AV_NOPTS_VALUE && current.PTS >= 1 ? current.PTS : 0;
    while (Decode(video))
        if (FPicture.IsKeyFrame && FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS > after) return true;
    // Past the last key frame the current picture stays, and decoding goes on after it.
    ReturnToPicture(video, current, kept);
    // Set after the return walk, so that a message from seeking or decoding there cannot replace
    // this one.
    SetLastError(AV_LOG_INFO, "no key frame after the current picture.");
    return false;
}

// Tries first to seek and decode up to the same picture, which also puts the decoder back in its
// place. If that fails, the saved bytes and fields are restored, but the reading position stays
// where the walk left it.
void TFFDecoder::ReturnToPicture(int video, const TFrameInfo& picture, const std::vector<uint8_t>& bytes) {
    if (picture.PTS != AV_NOPTS_VALUE && Seek(picture.PTS, sfBackward)) {
        while (Decode(video)) {
            // Time stamp and byte position must both agree, so another picture with the same time
            // stamp is not taken for the old one.
            if (FPicture.PTS == picture.PTS && FPicture.Position == picture.Position) return;
            // Pictures come in display order, so once a later one appears the wanted one will not
            // follow.
            if (FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS > picture.PTS) break;
        }
    }
    // The place cannot be found again: the picture is put back as it was.
    const uint8_t* planes = nullptr;
    if (!bytes.empty()) {
        // FPicture.Size is read here as the capacity of FPictureBuffer, so this has to happen
        // before FPicture is overwritten below. A buffer that is large enough is reused. The
        // padding is allocated on top and not counted in Size; a failed allocation sets Size to 0.
        if (static_cast<int>(bytes.size()) > FPicture.Size) {
            FPictureBuffer.reset(static_cast<uint8_t*>(av_malloc(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE)));
            FPicture.Size = FPictureBuffer ? static_cast<int>(bytes.size()) : 0;
        }
        if (FPictureBuffer && FPicture.Size >= static_cast<int>(bytes.size())) {
            std::memcpy(FPictureBuffer.get(), bytes.data(), bytes.size());
            planes = FPictureBuffer.get();
        }
    }
    // The saved picture carries the buffer pointer and size of its own time, and that buffer may
    // have been replaced since. The present size is therefore kept across the assignment and the
    // pointer set anew.
    const int size = FPicture.Size;
    FPicture = picture;
    FPicture.Buffer = FPictureBuffer.get();
    FPicture.Size = size;
    // The decoded frame no longer belongs to this picture, so the link is cut and the plane
    // pointers are rebuilt from the packed bytes.
    FPicture.Frame = nullptr;
    FPicture.Picture = TAVPicture{};
    if (planes)
        av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, planes,
                             static_cast<AVPixelFormat>(picture.PixFmt), picture.Width, picture.Height, 1);
    // Without bytes the fields are back but the picture is not ready; DecodeNextKeyFrame then
    // searches from the start of the input.
    FPicture.Ready = planes != nullptr;
}

namespace {

// A seek by 0 from the current place returns the position without moving. The result is -1 when
// the context has no byte stream.
int64_t CurrentBytePosition(AVFormatContext* ctx) {
    return ctx && ctx->pb ? avio_seek(ctx->pb, 0, SEEK_CUR) : -1;
}

}  // namespace

// The start time is the current picture, else the last known time stamp, else the duration, so
// that a search without either begins at the end, else 0. At the start of the video the first
// picture is delivered again and counts as success.
bool TFFDecoder::DecodePreviousKeyFrame(int AStreamIndex) {
    const int video = PrepareVideoStream(AStreamIndex);
    if (video < 0) return false;
    int64_t T = FPicture.PTS;
    if (T == AV_NOPTS_VALUE) T = FLastPTS;
    if (T == AV_NOPTS_VALUE && FileHandle() && FileHandle()->duration != AV_NOPTS_VALUE) T = FileHandle()->duration;
    if (T == AV_NOPTS_VALUE) T = 0;
    return KeyFrameBefore(video, T);
}

// Seeks back one picture duration further with each round until the picture decoded there lies
// before T. With T at 1000000 and 40000 per picture the targets are 960000, 920000 and so on. The
// key flag is not tested: the method relies on a backward seek landing on a key frame.
bool TFFDecoder::KeyFrameBefore(int video, int64_t T) {
    const int64_t d = FrameDuration();
    const bool hasIO = FileHandle() && FileHandle()->pb;
    const int64_t P0 = CurrentBytePosition(FileHandle());
    // A is -2 until a round first gets as far as decoding, -1 while the next landing place is
    // still to be recorded, and otherwise the byte position recorded, against which later rounds
    // are compared to save decoding the same place again.
    int64_t A = -2;
    for (int64_t i = 1;; ++i) {
        const int64_t Pb = CurrentBytePosition(FileHandle());
        // The result of the seek is not used; the byte positions and the decoding that follows
        // decide what the round achieved.
        Seek(T - d * i, sfBackward);
        const int64_t Pa = CurrentBytePosition(FileHandle());
        // The target lies before time 0. From here on no landing place is skipped, so the search
        // gets to decode what stands at the start.
        const bool far = T < d * i;
        if (hasIO) {
            // The seek landed at or after where this call started: step further back.
            if (Pa >= P0 && P0 >= 1 && Pa != Pb && !far) continue;
            // This position was tried already and gave no earlier picture.
            if (A >= 1 && Pa >= A && !far) continue;
            if (A == -1) A = Pa;
        }
        if (A == -2) A = -1;
        if (Decode(video)) {
            const int64_t p = FPicture.PTS;
            // Success is an earlier picture, one at the very start (below 1), or the picture at T
            // itself when nothing lies further back. AV_NOPTS_VALUE is the smallest 64-bit number,
            // so a picture without a time stamp is accepted too, and DecodePreviousFrame has to
            // allow for that.
            if (p < T || p < 1 || (p == T && far)) return true;
            if (p >= T && Pa < A) A = -1;
        } else if (far || FEOF) {
            // The old message is read before the new one is stored, so the cause stays in the
            // text.
            SetLastError(AV_LOG_ERROR, "Could not seek to the previous key-frame. " + LastErrMsg());
            return false;
        }
        // A walk that has reached the start of the file without a picture cannot go on.
        if (far && i > 1 && T - d * i < -int64_t{3600} * 1000000) return false;
    }
}

// Works in two passes: from the key frame forward to T to find out which picture comes last before
// it, then from the key frame again to stop on that picture. The second pass is needed because the
// decoder cannot step back.
bool TFFDecoder::DecodePreviousFrame(int AStreamIndex) {
    const int video = PrepareVideoStream(AStreamIndex);
    if (video < 0) return false;
    int64_t T = FPicture.PTS != AV_NOPTS_VALUE ? FPicture.PTS : FLastPTS;
    if (T == AV_NOPTS_VALUE) T = 0;
    if (!KeyFrameBefore(video, T)) return false;
    // The pictures from the key frame on are decoded up to the current one; the last before
    // it is the one wanted. Time stamps rounded to a coarser unit than the frame duration
    // make any guess from the duration alone land a picture too far.
    const int64_t key = FPicture.PTS;
    int64_t before = AV_NOPTS_VALUE;
    int64_t count = 0;
    if (key != AV_NOPTS_VALUE && key >= T) return true;  // the first picture has none before it
    for (;;) {
        if (!Decode(video)) return FPicture.Ready;  // the input ended before the current picture
        const int64_t p = FPicture.PTS;
        if (p != AV_NOPTS_VALUE && p >= T) break;
        // For a key frame at 0 and T at 120000, the pictures at 40000 and 80000 are counted and
        // the one at 120000 ends the loop: before is 80000 and count is 2. Pictures without a time
        // stamp are counted as well.
        before = p;
        ++count;
    }
    // Gone past it: back to the key frame and forward to the picture before.
    if (!KeyFrameBefore(video, T)) return false;
    // The second search starts from another byte position and may land on another key frame. The
    // count holds only from the same key frame; otherwise the picture is recognised by its time
    // stamp. A count of 0 means that the key frame itself is wanted, and the loop does not run.
    const bool sameKey = FPicture.PTS == key;
    const int64_t wanted = count > 0 ? before : key;
    for (int64_t n = 0; sameKey ? n < count : FPicture.PTS != wanted; ++n) {
        if (!Decode(video)) return false;
        // T has been reached again without meeting the wanted picture, so the call fails instead
        // of delivering the current picture or a later one.
        if (FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS >= T) return false;
    }
    return true;
}

namespace {

std::string Int(int64_t v) { return std::to_string(v); }

// Seconds per tick of a decoder context's packet time base, 1 without one.
double TimeFactor(const AVCodecContext* ctx) {
    return ctx && ctx->pkt_timebase.den > 0 ? static_cast<double>(ctx->pkt_timebase.num) / ctx->pkt_timebase.den : 1.0;
}

// Rounded to whole microseconds and printed without trailing zeros: 3003 ticks of 1/90000 second
// give "0.033367".
std::string TimeText(int64_t v, double factor) {
    const double t = std::nearbyint(static_cast<double>(v) * factor * 1e6) / 1e6;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", t);
    return buf;
}

// One frame line set: the 30 named columns, then four empty lines.
struct FrameLine {
    // Columns that do not apply stay empty, so video and audio lines have the same layout. Audio
    // alone fills 13 to 17, video alone 18 to 22 and 27 to 29, and 24 to 26 are left empty by
    // both.
    std::string v[30];
    // Adds 34 strings per frame behind what is already there, so a reader can step through the
    // list by 34.
    void Append(std::vector<std::string>& out) const {
        out.insert(out.end(), std::begin(v), std::end(v));
        out.insert(out.end(), 4, std::string());
    }
};

}  // namespace

// Reads packets until one yields a line set, then returns. The reference arguments carry state
// from call to call: FrameCount numbers the video lines, cur_pkt_duration is the clock for
// pictures without time stamps, and bFullDecode selects decoding instead of parsing. The end of
// the input is also reported as drError, with the reason in the last error.
TDecodeResult TFFDecoder::Decode2(TDecodeType AType, std::vector<std::string>& aFrameInfo, int64_t& cur_pkt_duration,
                                  bool& bFullDecode, int64_t& FrameCount) {
    const TPacketByPacket onePicturePerPacket(*this);
    using ffdecode_detail::Fmt;
    using ffdecode_detail::kClassName;
    static const char* kWhat = "Decode() for video and/or audio";
    const bool wantVideo = AType != TDecodeType::dtAudio && VideoStreamCount() > 0;
    const bool wantAudio = AType != TDecodeType::dtVideo && AudioStreamCount() > 0;
    const int video = wantVideo ? PrepareVideoStream(-1) : -1;
    const int audio = wantAudio ? PrepareAudioStream(-1) : -1;
    if (video < 0 && audio < 0) return TDecodeResult::drError;
    if (FEOF && FEOFpkt) {
        SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
        return TDecodeResult::drError;
    }
    AVCodecContext* vctx = video >= 0 ? OpenVideoCodec(video) : nullptr;
    AVCodecContext* actx = audio >= 0 ? OpenAudioCodec(audio) : nullptr;
    // A stream that was found must also open, otherwise the whole call fails. DecodeEx is more
    // lenient with audio and subtitles.
    if ((video >= 0 && !vctx) || (audio >= 0 && !actx)) return TDecodeResult::drError;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return TDecodeResult::drError;
    // Local to the call: after the end each further call meets the failing read again, feeds one
    // empty packet and returns one held picture, until none comes.
    bool draining = false;
    for (;;) {
        // Releasing at the top lets the branches below simply continue, including for packets of
        // streams that were not asked for.
        av_packet_unref(pkt.get());
        if (!draining) {
            SetLastRead(av_gettime_relative());
            const int r = av_read_frame(FileHandle(), pkt.get());
            if (r < 0) {
                if (r == AVERROR(EAGAIN)) {
                    SetLastError(AV_LOG_INFO, Fmt("%s.%s: no data, please try again.", kClassName, kWhat));
                    return TDecodeResult::drError;
                }
                // A later call after the end. Only full decoding of video can have pictures left
                // to fetch; otherwise the end is reported at once.
                if (FEOFpkt && vctx && bFullDecode) {
                    // The video decoder may still hold pictures from before the end.
                    draining = true;
                    av_packet_unref(pkt.get());
                    pkt->pos = -1;
                    pkt->stream_index = video;
                } else if (FEOFpkt) {
                    // An end of file or a broken pipe sets FEOF, which stops later calls early.
                    // Other failures are reported by number and leave FEOF unset.
                    if (r == AVERROR_EOF || r == AVERROR(EPIPE) || (FileHandle()->pb && avio_feof(FileHandle()->pb))) {
                        FEOF = true;
                        SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
                    } else {
                        SetLastError(AV_LOG_INFO, Fmt("%s.%s: unknown error #%d.", kClassName, kWhat, r));
                    }
                    return TDecodeResult::drError;
                } else {
                    FEOFpkt = true;
                    // Every picture the decoder still holds gets its line before the walk ends.
                    draining = true;
                    av_packet_unref(pkt.get());
                    pkt->pos = -1;
                    // The stream number steers the empty packet into the matching branch below.
                    // With audio alone that branch just continues, and the next round reports the
                    // end.
                    pkt->stream_index = video >= 0 ? video : audio;
                }
            }
        } else {
            // The decoder has given back all it held: the input has ended.
            FEOF = true;
            SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
            return TDecodeResult::drError;
        }
        const int si = pkt->stream_index;
        if (si == video && vctx) {
            const double f = TimeFactor(vctx);
            if (!bFullDecode) {
                bool made = false;
                // A new parser for each packet, so nothing carries over from earlier ones. Codecs
                // without a parser give null here and fall through to full decoding.
                ParserPtr parser(av_parser_init(vctx->codec_id));
                if (parser && pkt->size > 0) {
                    uint8_t* outData = nullptr;
                    int outSize = 0;
                    const int used = av_parser_parse2(parser.get(), vctx, &outData, &outSize, pkt->data, pkt->size,
                                                      pkt->pts, pkt->dts, pkt->pos);
                    // A key_frame of -1 means that the parser could not tell, so the line could
                    // not be filled correctly and the packet goes to the decoder.
                    if (used >= 1 && parser->key_frame != -1) {
                        FrameLine l;
                        l.v[0] = "video";
                        l.v[1] = Int(si);
                        l.v[2] = Int(parser->key_frame);
                        l.v[3] = Int(pkt->pts);
                        l.v[4] = TimeText(pkt->pts, f);
                        l.v[5] = Int(pkt->pts);
                        l.v[6] = TimeText(pkt->pts, f);
                        const int64_t best = GuessCorrectPts(vctx, pkt->pts, pkt->dts);
                        l.v[7] = Int(best);
                        l.v[8] = TimeText(best, f);
                        l.v[9] = Int(pkt->duration);
                        l.v[10] = TimeText(pkt->duration, f);
                        l.v[11] = Int(pkt->pos);
                        l.v[12] = Int(pkt->size);
                        l.v[18] = Int(parser->coded_width);
                        l.v[19] = Int(parser->coded_height);
                        l.v[20] = GetPixFmt(vctx->pix_fmt);
                        l.v[21] = Int(vctx->sample_aspect_ratio.num) + ":" + Int(vctx->sample_aspect_ratio.den);
                        l.v[22] = GetPictureType(parser->pict_type);
                        l.v[23] = Int(FrameCount);
                        // The parser gives 1 for an ordinary frame in codecs such as H.264, where
                        // a decoded frame has 0; subtracting 1 brings both ways to the same scale.
                        l.v[27] = Int(parser->repeat_pict - 1);
                        l.v[28] = GetColorRange(vctx->color_range);
                        l.v[29] = GetChromaLocation(vctx->chroma_sample_location);
                        l.Append(aFrameInfo);
                        ++FrameCount;
                        made = true;
                    }
                }
                if (made) return TDecodeResult::drVideo;
                // Stays on for the caller's later calls. The same packet goes on to the decoder
                // below, so it is not lost. The empty packet at the end also takes this way, as it
                // has nothing to parse.
                bFullDecode = true;
            }
            TPictureMark mark;
            if (QVDecodeVideo(vctx, pkt.get(), true, &mark) >= 1) {
                // The values are the picture's own, not those of the packet just fed.
                const AVFrame* fr = FDecodedFrame.get();
                FrameLine l;
                l.v[0] = "video";
                l.v[1] = Int(si);
                l.v[2] = Int(fr->key_frame);
                // The running clock takes the place of the missing time stamp and then moves on by
                // the picture's duration: starting from 0 with durations of 3600 ticks, the lines
                // show 0, 3600 and 7200.
                if (mark.pts == AV_NOPTS_VALUE) {
                    for (int c : {3, 5, 7}) {
                        l.v[c] = Int(cur_pkt_duration);
                        l.v[c + 1] = TimeText(cur_pkt_duration, f);
                    }
                    cur_pkt_duration += fr->pkt_duration;
                } else {
                    l.v[3] = l.v[5] = Int(mark.pts);
                    l.v[4] = l.v[6] = TimeText(mark.pts, f);
                    const int64_t best = GuessCorrectPts(vctx, mark.pts, fr->pkt_dts);
                    l.v[7] = Int(best);
                    l.v[8] = TimeText(best, f);
                }
                l.v[9] = Int(fr->pkt_duration);
                l.v[10] = TimeText(fr->pkt_duration, f);
                l.v[11] = Int(fr->pkt_pos);
                l.v[12] = Int(fr->pkt_size);
                l.v[18] = Int(fr->width);
                l.v[19] = Int(fr->height);
                l.v[20] = GetPixFmt(vctx->pix_fmt);
                l.v[21] = Int(vctx->sample_aspect_ratio.num) + ":" + Int(vctx->sample_aspect_ratio.den);
                l.v[22] = fr->key_frame == 1 ? std::string("I") : GetPictureType(fr->pict_type);
                // A picture number of 0 is taken as not given, and the running count is used
                // instead.
                l.v[23] = Int(fr->coded_picture_number != 0 ? fr->coded_picture_number : FrameCount);
                l.v[27] = Int(fr->repeat_pict);
                l.v[28] = GetColorRange(vctx->color_range);
                l.v[29] = GetChromaLocation(vctx->chroma_sample_location);
                l.Append(aFrameInfo);
                ++FrameCount;
                return TDecodeResult::drVideo;
            }
            // No picture came out of this packet, for example because the decoder waits for more
            // input to put pictures in order, so reading goes on.
            continue;
        }
        if (si == audio && actx) {
            if (draining) continue;
            const double f = TimeFactor(actx);
            if (QVDecodeAudio(actx, pkt.get()) >= 0) {
                const AVFrame* fr = FAudioDecodedFrame.get();
                FrameLine l;
                l.v[0] = "audio";
                l.v[1] = Int(si);
                l.v[2].assign(1, '1');  // (GCC 12 warns falsely about assigning the literal)
                l.v[3] = l.v[5] = Int(pkt->pts);
                l.v[4] = l.v[6] = TimeText(pkt->pts, f);
                const int64_t best = GuessCorrectPts(actx, pkt->pts, pkt->dts);
                l.v[7] = Int(best);
                l.v[8] = TimeText(best, f);
                l.v[9] = Int(pkt->duration);
                l.v[10] = TimeText(pkt->duration, f);
                l.v[11] = Int(pkt->pos);
                l.v[12] = Int(pkt->size);
                l.v[13] = GetAudioFmt(actx->sample_fmt);
                l.v[14] = Int(actx->sample_rate);
                l.v[15] = Int(fr->nb_samples);
                l.v[16] = Int(actx->ch_layout.nb_channels);
                l.v[17] = GetChannelLayout(actx->ch_layout.nb_channels);
                // Audio shows the count without raising it, so the number tells where the block
                // lies among the video lines.
                l.v[23] = Int(FrameCount);
                l.Append(aFrameInfo);
                return TDecodeResult::drAudio;
            }
            continue;
        }
    }
}

// Handles one video packet per call and describes it, returning true even when it gave no picture;
// DecodeError tells more. Audio and subtitle packets on the way are noted in MediaType but not
// decoded. At the end the result is true if this call passed such a packet, with PktPos still -1.
bool TFFDecoder::DecodeEx(std::string& DecodeError, int64_t& PktPos, std::string& MediaType, bool bRenderPicture) {
    const TPacketByPacket onePicturePerPacket(*this);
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
    // The results are ignored: without these codecs the video walk still works.
    if (audio >= 0) OpenAudioCodec(audio);
    if (subtitle >= 0) OpenSubtitleCodec(subtitle);
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return false;
    // Once the end was met, the pictures the video decoder still holds (frame threads hold
    // several) come out one per call before the end is reported.
    if (FEOFpkt && vctx) {
        // Pictures fetched here belong to no packet just read, so DecodeError stays empty and
        // PktPos stays -1. When none is left, the loop below finds out about the end.
        if (const TCodecSlot* slot = SlotOf(vctx); slot && slot->draining) {
            MakeDrainPacket(pkt.get(), video);
            if (QVDecodeVideo(vctx, pkt.get(), bRenderPicture) >= 1) {
                MediaType = "video";
                return true;
            }
        }
    }
    for (;;) {
        av_packet_unref(pkt.get());
        bool ended = false, readResult = false;
        if (!ReadWalkPacket(pkt.get(), ended, readResult)) {
            // A failed read that is not yet the final end goes on with an empty packet, which asks
            // the decoder for the pictures it holds.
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
            // The decoder would withhold the picture of a packet marked for discarding. With the
            // bits cleared, decoding shows whether the packet is usable; the text above was
            // already made from the original flags.
            pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
            const int r = QVDecodeVideo(vctx, pkt.get(), bRenderPicture);
            // A discard packet that still gives a picture reads "Dropped,Recoverable", and one
            // that gives none stays "Dropped". A packet with the disposable flag alone starts with
            // an empty text: it becomes "Dropped" without a picture and stays empty with one.
            if (dropBits || r == 0) {
                if (r < 1 && DecodeError.empty())
                    DecodeError = "Dropped";
                else if (r >= 1 && !DecodeError.empty())
                    DecodeError += ",Recoverable";
            }
            return true;
        }
        // No return here: the loop goes on to the next video packet, whose values then replace
        // this media type.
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

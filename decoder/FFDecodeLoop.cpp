// The general decode loop: the next picture of a video stream, or the next picture or
// audio of the file, and the one-packet steps beneath it.
#include "FFDecode.h"
#include "SysUtils.h"
#include "FFDecodeInternal.h"

#include "FFLogger.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/time.h>
}

#include <cmath>
#include <strings.h>

namespace orvane {

using namespace ffdecode_detail;

namespace ffdecode_detail {
// Feeds packets to the video, audio and subtitle codecs and leaves the results in the decoder's
// own fields. The two Decode loops read packets until a picture or audio comes out, through
// InternalDecodeVideo and InternalDecodeAudio; the QV methods decode one packet supplied by their
// caller. When input ends, FEOFpkt is set first and drain packets, which have no data, bring out
// what the codecs still hold; FEOF follows when nothing more comes. The frames and the picture
// buffer are reused, so a result lasts only until the next decode of its kind.
bool AssEventText(const char* ass, std::string& text)
{
    if (!ass)
        return false;
    const std::string line = ass;
    size_t start = 0;
    // Eight commas stand before the text, and commas after them belong to it:
    // "0,0,Default,,0,0,0,,Hello, world" gives "Hello, world".
    for (int field = 0; field < 8; ++field) {
        const size_t comma = line.find(',', start);
        if (comma == std::string::npos) {
            // Fewer fields than an event line has: the last one stands for the text.
            start = line.rfind(',') == std::string::npos ? 0 : line.rfind(',') + 1;
            break;
        }
        start = comma + 1;
    }
    text = Trim(line.substr(start));
    return true;
}
}  // namespace ffdecode_detail

namespace {

bool IsImage2(const AVFormatContext* fc)
{
    return fc && fc->iformat && strcasecmp(fc->iformat->name, "image2") == 0;
}

// An empty packet is libavcodec's signal to give out delayed frames; the loops use the same form
// as their end-of-input mark.
bool IsDrain(const AVPacket* p)
{
    return !p->data && p->size == 0;
}

}  // namespace

// Fills pkt with the next packet of the given stream and drops those of other streams. Once input
// has ended it hands out a drain packet on every call, so the caller must decide when to stop.
// False means only that no data is available yet, and a later call may succeed.
bool TFFDecoder::NextDecodePacket(AVPacket* pkt, int stream, const char* what)
{
    for (;;) {
        if (FEOFpkt) {
            MakeDrainPacket(pkt, stream);
            return true;
        }
        int err = 0;
        const TReadResult rr = ReadPacket(pkt, err);
        if (rr == TReadResult::Again) {
            SetLastError(AV_LOG_INFO, Fmt("%s.%s: no data, please try again.", kClassName, what));
            return false;
        }
        // A failed read is logged and then handled like the end of input, so pictures still inside
        // the codec are not lost.
        if (rr == TReadResult::Failed)
            SetLastError(AV_LOG_INFO, Fmt("%s.%s: unknown error #%d.", kClassName, what, err));
        if (rr != TReadResult::Packet) {
            FEOFpkt = true;
            MakeDrainPacket(pkt, stream);
            return true;
        }
        if (pkt->stream_index == stream)
            return true;
        av_packet_unref(pkt);
    }
}

bool TFFDecoder::Decode(int AStreamIndex)
{
    static const char* kWhat = "Decode() for video";
    const int stream = PrepareVideoStream(AStreamIndex);
    if (stream < 0)
        return false;
    if (FPicture.Ready && IsImage2(FileHandle()))
        return true;  // a still picture is decoded once and kept
    // Both flags are needed: FEOFpkt alone means that packets have run out while the codec may
    // still hold pictures.
    if (FEOF && FEOFpkt) {
        SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
        return false;
    }
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    for (;;) {
        if (!NextDecodePacket(pkt.get(), stream, kWhat))
            return false;
        // libavcodec decodes a packet marked for discard but withholds its picture; with the flags
        // cleared that picture is returned too.
        pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
        const bool drain = IsDrain(pkt.get());
        const int r = InternalDecodeVideo(codec, pkt.get());
        av_packet_unref(pkt.get());
        // Zero and errors both lead to the next packet, so one damaged packet does not end the
        // stream.
        if (r > 0)
            return true;
        // Every delayed picture comes out before the end is reported.
        if (drain && !FDecoderGave) {
            FEOF = true;
            SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
            return false;
        }
    }
}

TDecodeResult TFFDecoder::Decode(TDecodeType AType)
{
    static const char* kWhat = "Decode() for video and/or audio";
    // A missing stream gives -1, and the call goes on with the other one; it fails here only when
    // neither can be used.
    const int video = (AType != TDecodeType::dtAudio && VideoStreamCount() > 0) ? PrepareVideoStream(-1) : -1;
    const int audio = (AType != TDecodeType::dtVideo && AudioStreamCount() > 0) ? PrepareAudioStream(-1) : -1;
    if (video < 0 && audio < 0)
        return TDecodeResult::drError;
    if (FEOF && FEOFpkt) {
        SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
        return TDecodeResult::drError;
    }
    AVCodecContext* vcodec = nullptr;
    AVCodecContext* acodec = nullptr;
    if (video >= 0 && !(vcodec = OpenVideoCodec(video)))
        return TDecodeResult::drError;
    if (audio >= 0 && !(acodec = OpenAudioCodec(audio)))
        return TDecodeResult::drError;
    AVPacketPtr pkt = MakeAVPacket();
    // At the end the video decoder is drained first, then the audio decoder.
    bool videoDrained = video < 0;
    for (;;) {
        if (FEOFpkt) {
            if (videoDrained && audio < 0)
                break;
            // The drain packet must carry the stream's index, because the dispatch below chooses
            // the codec by it.
            MakeDrainPacket(pkt.get(), videoDrained ? audio : video);
        } else {
            int err = 0;
            const TReadResult rr = ReadPacket(pkt.get(), err);
            if (rr == TReadResult::Again) {
                SetLastError(AV_LOG_INFO, Fmt("%s.%s: no data, please try again.", kClassName, kWhat));
                return TDecodeResult::drError;
            }
            if (rr == TReadResult::Failed)
                SetLastError(AV_LOG_INFO, Fmt("%s.%s: unknown error #%d.", kClassName, kWhat, err));
            if (rr != TReadResult::Packet) {
                FEOFpkt = true;
                continue;
            }
        }
        const bool drain = IsDrain(pkt.get());
        TDecodeResult result = TDecodeResult::drError;
        bool done = false;
        if (video >= 0 && pkt->stream_index == video) {
            const int r = InternalDecodeVideo(vcodec, pkt.get());
            if (r > 0) {
                result = TDecodeResult::drVideo;
                done = true;
            } else if (drain && !FDecoderGave) {
                videoDrained = true;
            }
        } else if (audio >= 0 && pkt->stream_index == audio) {
            const int r = InternalDecodeAudio(FAudioParam, acodec, pkt.get());
            if (r > 0) {
                result = TDecodeResult::drAudio;
                done = true;
            } else if (r < 0) {
                // An audio error ends this call with drError but leaves FEOF unset, so the next
                // call carries on with the following packet.
                done = true;
            } else if (drain) {
                av_packet_unref(pkt.get());
                break;
            }
        }
        av_packet_unref(pkt.get());
        if (done)
            return result;
    }
    FEOF = true;
    SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
    return TDecodeResult::drError;
}

// Decodes one packet into FDecodedFrame, passes the picture through the filter graph if there is
// one, and publishes it with FillFrameInfo. Returns 1 for a picture, 0 when none is ready and a
// negative FFmpeg error otherwise. FDecoderGave is set as soon as the codec delivers, even if the
// filter then holds the picture back.
int TFFDecoder::InternalDecodeVideo(AVCodecContext* ACodec, AVPacket* APacket)
{
    FDecoderGave = false;
    if (!FDecodedFrame)
        FDecodedFrame = MakeAVFrame();
    if (!FFilteredFrame)
        FFilteredFrame = MakeAVFrame();
    if (!FDecodedFrame || !FFilteredFrame)
        return AVERROR(ENOMEM);
    av_frame_unref(FDecodedFrame.get());
    av_frame_unref(FFilteredFrame.get());
    bool got = false;
    const int r = SendReceive(ACodec, APacket, FDecodedFrame.get(), got);
    if (r < 0)
        return r;
    if (!got)
        return 0;
    FDecoderGave = true;
    AVFrame* f = FDecodedFrame.get();
    // Saved before pts is overwritten with the best-effort time, because FillFrameInfo reports the
    // codec's own value.
    const int64_t decoderPts = f->pts;
    TFFLogger& log = TFFLogger::Instance();
    if (log.LogLevel() >= llDebug)
        log.Log(this, kClassName, llDebug,
                Fmt("pkt.st_idx=%d, dts=%lld, pts=%lld, flags=%d, pict_type=%d(%c)", APacket->stream_index,
                    static_cast<long long>(APacket->dts), static_cast<long long>(APacket->pts), APacket->flags,
                    static_cast<int>(f->pict_type), av_get_picture_type_char(f->pict_type)));
    f->pts = f->best_effort_timestamp;

    AVFrame* used = f;
    AVStream* st = FileHandle()->streams[APacket->stream_index];
    if (ConfigureVideoFilters(Fvfilters, st) < 0) {
        log.Log(this, kClassName, llError, Fmt("Error while configuring the filtergraph: %s", Fvfilters.c_str()));
        // Clearing the description stops a faulty filter from being configured again for every
        // picture; this one goes on unfiltered.
        Fvfilters.clear();
    } else if (Ffilter_graph) {
        // KEEP_REF leaves the frame's data with the caller, so the unfiltered picture can still be
        // used if the graph fails.
        if (av_buffersrc_add_frame_flags(Fbuffersrc_ctx, f, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
            log.Log(this, kClassName, llError, "Error while feeding the filtergraph");
        } else {
            const int fr = av_buffersink_get_frame_flags(Fbuffersink_ctx, FFilteredFrame.get(), 0);
            if (fr == AVERROR(EAGAIN) || fr == AVERROR_EOF)
                return 0;
            if (fr >= 0) {
                used = FFilteredFrame.get();
                av_frame_unref(f);
            }
        }
    }
    FillFrameInfo(used, decoderPts, APacket);
    return 1;
}

// Describes the picture in FPicture and copies its pixels, without row padding, into
// FPictureBuffer. FPicture.Frame is only borrowed: it points at the decoder's reused frame, which
// the next video decode empties.
void TFFDecoder::FillFrameInfo(AVFrame* AFrame, int64_t decoderPts, const AVPacket* APacket)
{
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(AFrame->format);
    const int size = av_image_get_buffer_size(fmt, AFrame->width, AFrame->height, 1);
    // The buffer only grows, so smaller pictures reuse it. If allocation fails, Size becomes 0,
    // the pixel copy is skipped and the next picture tries again.
    if (size > FPicture.Size) {
        // FFmpeg copies into this buffer, so it carries FFmpeg's padding.
        FPictureBuffer.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE)));
        FPicture.Buffer = FPictureBuffer.get();
        FPicture.Size = FPictureBuffer ? size : 0;
    }
    FPicture.PixFmt = AFrame->format;
    FPicture.Width = AFrame->width;
    FPicture.Height = AFrame->height;
    FPicture.IsKeyFrame = AFrame->key_frame != 0;
    FPicture.IsInterlaced = AFrame->interlaced_frame != 0;
    FPicture.IsTopFieldFirst = AFrame->top_field_first != 0;
    FPicture.Frame = AFrame;
    FPicture.PictureType = AFrame->pict_type;

    // Times and position are the picture's own, not those of the packet just fed.
    int64_t ts = AFrame->pkt_dts;
    if (ts == AV_NOPTS_VALUE)
        ts = decoderPts;
    int64_t standBy = AV_NOPTS_VALUE;
    // While draining, a picture without a time is placed one step further on: with 40000 before
    // and 80000 last, it gets 120000.
    if (ts == AV_NOPTS_VALUE && FEOFpkt && FLastPTS != AV_NOPTS_VALUE && FPicture.PTS != AV_NOPTS_VALUE)
        standBy = 2 * FPicture.PTS - FLastPTS;
    // Has to come after the estimate, which needs the older time, and before PTS is replaced
    // below.
    if (FPicture.PTS != AV_NOPTS_VALUE)
        FLastPTS = FPicture.PTS;
    if (ts != AV_NOPTS_VALUE && FDesireVideoIndex >= 0) {
        const AVStream* st = FileHandle()->streams[FDesireVideoIndex];
        if (st->start_time != AV_NOPTS_VALUE)
            ts -= st->start_time;
        // Times are microseconds from the stream's start: at a time base of 1/90000, 93600 with a
        // start of 3600 gives 1000000.
        FPicture.PTS = av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
        TFFLogger& log = TFFLogger::Instance();
        if (log.LogLevel() >= llDebug)
            log.Log(this, kClassName, llDebug, Fmt("decode PTS: %0.3f", FPicture.PTS / 1000000.0));
    } else {
        FPicture.PTS = standBy;
    }
    FPicture.OriginalDTS = AFrame->pkt_dts;
    FPicture.OriginalPTS = decoderPts;
    FPicture.StreamIndex = APacket->stream_index;
    FPicture.Position = AFrame->pkt_pos;
    FPicture.Picture = TAVPicture{};
    if (size > 0 && FPicture.Buffer) {
        av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.Buffer, fmt, AFrame->width,
                             AFrame->height, 1);
        av_image_copy(FPicture.Picture.data, FPicture.Picture.linesize, const_cast<const uint8_t**>(AFrame->data),
                      AFrame->linesize, fmt, AFrame->width, AFrame->height);
    }
    FPicture.Ready = true;
}

// Decodes one packet, resamples all its frames into one run of output and describes it in
// FWaveInfo. Returns 1 when there are samples, 0 when there are none, negative when memory or
// resampling fails. A codec error is logged and not returned, so the caller goes on reading.
int TFFDecoder::InternalDecodeAudio(TAudioParam& AParam, AVCodecContext* ACodec, AVPacket* APacket)
{
    ResetAudioState();
    if (!FAudioDecodedFrame)
        FAudioDecodedFrame = MakeAVFrame();
    if (!FAudioDecodedFrame)
        return AVERROR(ENOMEM);
    TFFLogger& log = TFFLogger::Instance();
    TCodecSlot* slot = SlotOf(ACodec);
    const bool drain = IsDrain(APacket);
    int r = 0;
    if (drain) {
        // The end signal is sent once per drain; the draining mark lets later calls go on
        // collecting frames.
        if (!slot || !slot->draining) {
            r = avcodec_send_packet(ACodec, nullptr);
            if (slot)
                slot->draining = true;
        }
    } else {
        // A codec that has been told of the end refuses new packets until it is flushed.
        if (slot && slot->draining) {
            avcodec_flush_buffers(ACodec);
            slot->draining = false;
        }
        r = avcodec_send_packet(ACodec, APacket);
    }
    int converted = 0;
    if (r < 0 && r != AVERROR_EOF) {
        log.Log(this, kClassName, llError,
                Fmt("Error while decoding audio stream #%d: %s", APacket->stream_index, AVErrorText(r).c_str()));
        return 0;
    }
    if (!FAudioReceiveFrame)
        FAudioReceiveFrame = MakeAVFrame();
    if (!FAudioReceiveFrame)
        return AVERROR(ENOMEM);
    // Every frame the packet gives is taken, so nothing waits in the decoder.
    for (int frames = 0;; ++frames) {
        const int rr = avcodec_receive_frame(ACodec, FAudioReceiveFrame.get());
        if (rr == AVERROR(EAGAIN) || rr == AVERROR_EOF)
            break;
        if (rr < 0) {
            log.Log(this, kClassName, llError,
                    Fmt("Error while decoding audio stream #%d: %s", APacket->stream_index, AVErrorText(rr).c_str()));
            break;
        }
        // True only for the second frame, so a packet with many frames logs one warning.
        if (frames == 1)
            log.Log(this, kClassName, llWarning,
                    Fmt("Multiple frames in a packet from stream %d", APacket->stream_index));
        // av_frame_move_ref overwrites its target without releasing it, so the old frame must be
        // released first. After the loop FAudioDecodedFrame holds the packet's last frame.
        av_frame_unref(FAudioDecodedFrame.get());
        av_frame_move_ref(FAudioDecodedFrame.get(), FAudioReceiveFrame.get());
        AParam.st_idx = APacket->stream_index;
        const int n = ResampleAudioFrame(converted, FAudioDecodedFrame.get(), AParam);
        if (n < 0)
            return n;
        converted += n;
    }
    if (drain) {
        // With no more input to push them out, samples still inside the resampler are fetched here
        // and added to the total.
        const int n = FlushResampler(converted, AParam);
        if (n < 0)
            return n;
        converted += n;
    }
    if (converted <= 0)
        return 0;
    int64_t ts = APacket->dts != AV_NOPTS_VALUE ? APacket->dts : APacket->pts;
    if (ts != AV_NOPTS_VALUE) {
        const AVStream* st = FileHandle()->streams[APacket->stream_index];
        if (st->start_time != AV_NOPTS_VALUE)
            ts -= st->start_time;
        FWaveInfo.PTS = av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
    } else {
        FWaveInfo.PTS = AV_NOPTS_VALUE;
    }
    FWaveInfo.OriginalDTS = APacket->dts;
    FWaveInfo.OriginalPTS = APacket->pts;
    FWaveInfo.StreamIndex = APacket->stream_index;
    FWaveInfo.Ready = true;
    // Guards the divisions. Microseconds follow from the byte count: 176400 bytes of 2-byte stereo
    // at 44100 Hz last 1000000.
    if (FWaveInfo.BytesPerSample > 0 && FDesireAudioSampleRate > 0 && FDesireAudioChannels > 0)
        FWaveInfo.Duration = std::llrint(static_cast<double>(FWaveInfo.Size) * 1000000.0 / FWaveInfo.BytesPerSample /
                                         FDesireAudioSampleRate / FDesireAudioChannels);
    return 1;
}

// Decodes one packet without the filter graph. With bRenderPicture false FPicture stays untouched,
// and only the optional mark tells the caller which picture came out. Returns 1, 0 or an error, as
// InternalDecodeVideo does.
int TFFDecoder::QVDecodeVideo(AVCodecContext* ACodec, AVPacket* APacket, bool bRenderPicture, TPictureMark* AMark)
{
    if (!FDecodedFrame)
        FDecodedFrame = MakeAVFrame();
    if (!FFilteredFrame)
        FFilteredFrame = MakeAVFrame();
    if (!FDecodedFrame || !FFilteredFrame)
        return AVERROR(ENOMEM);
    av_frame_unref(FDecodedFrame.get());
    av_frame_unref(FFilteredFrame.get());
    bool got = false;
    const int r = SendReceive(ACodec, APacket, FDecodedFrame.get(), got);
    if (r < 0)
        return r;
    if (!got)
        return 0;
    AVFrame* f = FDecodedFrame.get();
    const int64_t decoderPts = f->pts;
    f->pts = f->best_effort_timestamp;
    if (bRenderPicture)
        FillFrameInfo(f, decoderPts, APacket);
    if (AMark) {
        AMark->pkt_pos = f->pkt_pos;
        AMark->pict_type = f->pict_type;
        AMark->pts = decoderPts;
    }
    return 1;
}

// Unlike the video call, this returns 0 for a decoded frame and AVERROR(EAGAIN) when the codec
// needs more input. The frame stays in FAudioDecodedFrame, not resampled.
int TFFDecoder::QVDecodeAudio(AVCodecContext* LAudioCodec, const AVPacket* LPacket)
{
    if (!FAudioDecodedFrame)
        FAudioDecodedFrame = MakeAVFrame();
    if (!FAudioDecodedFrame)
        return AVERROR(ENOMEM);
    av_frame_unref(FAudioDecodedFrame.get());
    bool got = false;
    const int r = SendReceive(LAudioCodec, LPacket, FAudioDecodedFrame.get(), got);
    if (r < 0)
        return r;
    return got ? 0 : AVERROR(EAGAIN);
}

int TFFDecoder::QVDecodeSubtitle(AVCodecContext* LSubtitleCodec, const AVPacket* LPacket)
{
    FSubtitleType.clear();
    FSubtitleText.clear();
    FSubtitleCodecName = "unknown";
    if (LSubtitleCodec) {
        // A subtitle the codec filled in owns memory that must be freed before the structure is
        // cleared, or it would leak.
        if (FSubtitleHeld) {
            avsubtitle_free(&FSubtitle);
            FSubtitleHeld = false;
        }
        FSubtitle = AVSubtitle{};
        AVPacketPtr copy = MakeAVPacket();
        if (!copy || av_packet_ref(copy.get(), LPacket) < 0)
            return AVERROR(ENOMEM);
        int got = 0;
        const int result = avcodec_decode_subtitle2(LSubtitleCodec, &FSubtitle, &got, copy.get());
        FSubtitleHeld = got != 0;
        FSubtitleCodecName = LSubtitleCodec->codec ? LSubtitleCodec->codec->name : "unknown";
        if (FSubtitleCodecName.find("text") != std::string::npos && result >= -1) {
            FSubtitleType = "graphic";
            // Only a subtitle that has a rectangle with text is read.
            if (FSubtitleHeld && FSubtitle.format != 0 && FSubtitle.num_rects > 0 && FSubtitle.rects &&
                FSubtitle.rects[0] && AssEventText(FSubtitle.rects[0]->ass, FSubtitleText))
                FSubtitleType = "text";
        }
        return result;
    }
    // Without a codec, a short packet is tried as plain text: zero bytes are skipped, and one byte
    // outside 32 to 125 rejects it all. The bytes 00 48 69 give "Hi".
    if (LPacket->size <= 50 && LPacket->data) {
        std::string text;
        for (int i = 0; i < LPacket->size; ++i) {
            const unsigned char c = LPacket->data[i];
            if (c == 0)
                continue;
            if (c < 32 || c > 125) {
                text.clear();
                break;
            }
            text += static_cast<char>(c);
        }
        text = Trim(text);
        if (!text.empty()) {
            FSubtitleType = "text";
            FSubtitleText = text;
        }
    }
    return 1;
}

}  // namespace orvane

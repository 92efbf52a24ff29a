// Packet tables into frame rows: walks from the input's present read position to its end
// that describe every packet of a video, audio, subtitle or data stream as one row of the
// frame-row record and hand each row to the caller's callback.
//
// ParseStreams takes the container's packet fields and runs the codec parser on video
// packets that are not key packets; DecodeVideoStreams decodes every video packet and
// describes the picture that came out.

#include "FFDecode.h"
#include "AVPtr.h"
#include "FFDecodeInternal.h"
#include "SQLiteTable.h"
#include "StreamDescribers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <climits>
#include <map>
#include <cmath>
#include <memory>

namespace orvane {

namespace {

// A decoded subtitle, freed when it goes out of scope.
struct SubtitleHolder {
    AVSubtitle sub{};
    // Set from the decoder's got flag once the call returns. avsubtitle_free may run only on a
    // subtitle the decoder filled, and a copy of the holder would free the same rectangles twice.
    bool held = false;
    ~SubtitleHolder() {
        if (held) avsubtitle_free(&sub);
    }
};

}  // namespace

namespace ffdecode_table {

// The key flag wins over the disposable one: flags 0x11 give "I", 0x10 gives "B", and whatever has
// neither bit gives "P". This is a guess from the container's flags, which a parser or decoder may
// correct later.
std::string FlagLetter(int flags) {
    if (flags & AV_PKT_FLAG_KEY) return "I";
    if (flags & AV_PKT_FLAG_DISPOSABLE) return "B";
    return "P";
}

// FFmpeg writes an unknown aspect ratio as 0/1. With oneForZero it reads "1:1", without it "0:1";
// PacketWalk's rows use the first form and DecodeStreamsEx3's the second.
std::string AspectText(AVRational r, bool oneForZero) {
    if (oneForZero && r.num == 0) return "1:" + std::to_string(r.den);
    return std::to_string(r.num) + ":" + std::to_string(r.den);
}

// Tells whether a packet is plain text. Zero bytes are skipped, but one other byte outside 32 to
// 125 makes the whole result empty: 00 48 69 00 gives "Hi", while 48 0A 69 gives nothing because
// of the line feed. A tilde (126) and non-ASCII letters are refused as well.
std::string PacketText(const uint8_t* data, int size) {
    std::string text;
    if (!data) return text;
    for (int i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if (c == 0) continue;
        if (c < 32 || c > 125) return {};
        text += static_cast<char>(c);
    }
    return text;
}

// Reads the first rectangle only. A subtitle without rectangles returns false before text is
// touched, so the row keeps what it had.
bool AssText(const AVSubtitle& sub, std::string& text) {
    if (sub.num_rects == 0 || !sub.rects || !sub.rects[0]) return false;
    return ffdecode_detail::AssEventText(sub.rects[0]->ass, text);
}

std::string ChannelLayoutText(const AVChannelLayout& layout) {
    char buf[256] = {};
    // The function returns the length it needed even when the buffer was too small, so a very long
    // description is cut to 255 characters rather than dropped; only a negative result is a
    // failure.
    if (av_channel_layout_describe(&layout, buf, sizeof buf) < 0) return {};
    return buf;
}

}  // namespace ffdecode_table

using namespace ffdecode_table;

namespace {

// The caller's single row object serves packets of every kind, so the fields of the other medium
// are emptied explicitly instead of relying on what the row before left there.
void ClearAudioFields(TSQLiteTable& obj) {
    obj.sample_fmt.clear();
    obj.channel_layout.clear();
    obj.channels = 0;
    obj.sample_rate = 0;
    obj.nb_samples = 0;
}

void ClearVideoFields(TSQLiteTable& obj) {
    obj.width = 0;
    obj.height = 0;
    obj.pix_fmt.clear();
    obj.sample_aspect_ratio.clear();
    obj.pict_type.clear();
    obj.color_range.clear();
    obj.chroma_location.clear();
    obj.interlaced_frame = 0;
    obj.top_field_first = 0;
    obj.repeat_pict = 0;
}

std::string PixFmtName(int fmt) {
    const char* n = av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
    // FFmpeg returns null for an unknown format, AV_PIX_FMT_NONE included, and a std::string must
    // not be built from null. Such a format is an empty text here, whereas DecodeStreamsEx3 uses
    // GetPixFmt and tests for "NONE".
    return n ? n : "";
}

// Serves video streams that have no decoder in PacketWalk: the values are the container's and the
// probe's, and do not follow what a decoder finds later in the stream.
void VideoFromParameters(TSQLiteTable& obj, const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    obj.width = par->width;
    obj.height = par->height;
    obj.pix_fmt = PixFmtName(par->format);
    obj.sample_aspect_ratio = AspectText(par->sample_aspect_ratio, true);
    obj.color_range = TFFDecoder::GetColorRange(par->color_range);
    obj.chroma_location = TFFDecoder::GetChromaLocation(par->chroma_location);
}

// Serves the chosen stream. The decoder updates its context as it reads headers, so after a change
// of size this tells the new one while the stream's parameters may still hold the old.
void VideoFromContext(TSQLiteTable& obj, const AVCodecContext* ctx) {
    obj.width = ctx->width;
    obj.height = ctx->height;
    obj.pix_fmt = PixFmtName(ctx->pix_fmt);
    obj.sample_aspect_ratio = AspectText(ctx->sample_aspect_ratio, true);
    obj.color_range = TFFDecoder::GetColorRange(ctx->color_range);
    obj.chroma_location = TFFDecoder::GetChromaLocation(ctx->chroma_sample_location);
}

// Everything the row takes from a decoded picture.
void VideoFromFrame(TSQLiteTable& obj, const AVFrame* f) {
    obj.media_type = "video";
    obj.width = f->width;
    obj.height = f->height;
    obj.pix_fmt = PixFmtName(f->format);
    obj.pict_type = TFFDecoder::GetPictureType(f->pict_type);
    obj.pkt_size = f->pkt_size;
    obj.pkt_pos = f->pkt_pos;
    obj.pkt_pts = f->pts;
    obj.pkt_dts = f->pkt_dts;
    obj.pkt_duration = f->pkt_duration;
    obj.coded_picture_number = f->coded_picture_number;
    obj.display_picture_number = f->coded_picture_number;
    obj.color_range = TFFDecoder::GetColorRange(f->color_range);
    obj.chroma_location = TFFDecoder::GetChromaLocation(f->chroma_location);
    obj.interlaced_frame = f->interlaced_frame;
    obj.top_field_first = f->top_field_first;
    obj.repeat_pict = f->repeat_pict;
    obj.sample_aspect_ratio = AspectText(f->sample_aspect_ratio, true);
}

void CommonFields(TSQLiteTable& obj, const AVPacket* pkt, int64_t& packetNumber) {
    // The number is taken and then advanced, so the first row of a walk is 0 and the numbers run
    // on across all kinds of streams.
    obj.pkt_id = packetNumber++;
    obj.stream_index = pkt->stream_index;
    // AV_PKT_FLAG_KEY is the lowest bit, so the masked value is exactly 0 or 1.
    obj.key_frame = pkt->flags & AV_PKT_FLAG_KEY;
    obj.pkt_pts = pkt->pts;
    obj.best_effort_timestamp = pkt->pts;
    obj.pkt_dts = pkt->dts;
    obj.pkt_duration = pkt->duration;
    obj.pkt_pos = pkt->pos;
    obj.pkt_size = pkt->size;
    obj.pkt_flag = pkt->flags;
}

// One packet into the decoder, at most one picture out. A decoder whose output is full
// gives its picture first and then takes the packet, so the packet is never dropped.
bool SendAndReceive(AVCodecContext* ctx, const AVPacket* pkt, AVFrame* frame, bool& accepted) {
    // The return value and accepted are independent. If a full decoder refuses packet 8, gives
    // picture 7 and then takes packet 8, the result is true, accepted is true, and the frame is
    // not packet 8's. Callers that need this packet's own picture must therefore compare position
    // and size.
    int r = avcodec_send_packet(ctx, pkt);
    if (r == AVERROR(EAGAIN)) {
        const bool got = avcodec_receive_frame(ctx, frame) >= 0;
        // Taking one picture made room for the packet. A picture that this second send makes ready
        // stays in the decoder until a later call, which keeps the limit of one per call.
        accepted = avcodec_send_packet(ctx, pkt) >= 0;
        return got;
    }
    accepted = r >= 0;
    if (!accepted) return false;
    return avcodec_receive_frame(ctx, frame) >= 0;
}

}  // namespace

// Common body of ParseStreams and DecodeVideoStreams. Each row goes through Append, filling, the
// callback and Post, in that order. The result is true only when the walk reached the end of the
// input; failed setup, cancelling, a read that must be retried and a read failure all give false,
// with the rows handed out so far left standing.
bool TFFDecoder::PacketWalk(TSQLiteTable& obj, void* ptr, const TDecodedStreamFrame3& cb, std::atomic<bool>& bCancel,
                            bool decodeEveryPicture) {
    const TPacketByPacket onePicturePerPacket(*this);
    using namespace ffdecode_detail;
    const int video = PrepareVideoStream(-1);
    const int audio = PrepareAudioStream(-1);
    // Video or audio is required: an input with nothing but subtitles or data is not walked.
    if (video < 0 && audio < 0) return false;
    AVCodecContext* vctx = nullptr;
    ParserPtr parser;
    if (video >= 0) {
        vctx = OpenVideoCodec(video);
        if (!vctx) return false;
        // No parser is needed when each picture is decoded. av_parser_init returns null for a
        // codec without a parser, which is why the parser is tested before use.
        if (!decodeEveryPicture) parser.reset(av_parser_init(vctx->codec_id));
    }
    AVCodecContext* actx = audio >= 0 ? OpenAudioCodec(audio) : nullptr;
    AVCodecContext* sctx = nullptr;
    const int subtitle = FirstSubtitleStreamIndex();
    if (subtitle >= 0) sctx = OpenSubtitleCodec(subtitle);

    int64_t packetNumber = 0;
    // Counts the video rows of all video streams together, not those of one stream.
    int64_t pictureNumber = 0;
    // Size of the chosen stream's last key packet; 0 means none seen yet, which forces the first
    // one to be decoded.
    int32_t lastKeySize = 0;
    // Samples per audio frame of the chosen stream; 0 means not yet known and keeps the decoding
    // attempts going.
    int64_t sampleCount = 0;
    bool audioNamesTaken = false;
    std::string sampleFmtName, layoutName;
    AVPacketPtr pkt = MakeAVPacket();
    AVFramePtr frame = MakeAVFrame();
    if (!pkt || !frame) return false;

    auto emit = [&](const char* sType) {
        if (cb) cb(obj, ptr, sType, Position(), FileSize());
    };

    // A picture that left the decoder at the end of the input, described by itself.
    auto drainedRow = [&](const AVFrame* f) {
        // Describes a drained picture without a packet: only the chosen stream's decoder is
        // drained, so the stream index is fixed, and the flags can hold nothing but the key bit.
        // The packet number still advances, so these rows continue the numbering.
        obj.Append();
        obj.no_pic = 0;
        obj.pkt_id = packetNumber++;
        obj.stream_index = video;
        obj.key_frame = f->key_frame ? 1 : 0;
        obj.pkt_flag = obj.key_frame;
        ClearAudioFields(obj);
        VideoFromFrame(obj, f);
        obj.best_effort_timestamp = f->pts;
        emit("Video");
        ++pictureNumber;
        obj.Post();
    };

    for (;;) {
        // Cancelling is looked at between packets only, so a row once begun is always posted.
        if (bCancel.load()) return false;
        av_packet_unref(pkt.get());
        const int r = ReadInputPacket(pkt.get());
        if (r < 0) {
            // The input has nothing ready at the moment. The end flags stay as they are, so this
            // is not recorded as the end.
            if (r == AVERROR(EAGAIN)) return false;
            if (NoteReadFailure(r)) {
                // Both flags together are what DecodeStreamsEx3 tests to refuse a new walk.
                FEOFpkt = FEOF = true;
                return false;
            }
            // The end takes two failed reads: the first sets FEOFpkt and drains the decoder, the
            // second finishes the walk. If FEOFpkt is already set when the first read fails, the
            // walk ends there and nothing is drained.
            if (FEOFpkt) {
                if (r == AVERROR_EOF || r == AVERROR(EPIPE) || (FileHandle()->pb && avio_feof(FileHandle()->pb)))
                    FEOF = true;
                return true;
            }
            FEOFpkt = true;
            // The pictures the decoder still holds get their rows before the walk ends.
            if (decodeEveryPicture && vctx && avcodec_send_packet(vctx, nullptr) >= 0) {
                // The null packet has put the decoder into draining, so it now gives its pictures
                // until it returns an error, AVERROR_EOF in the ordinary case.
                while (avcodec_receive_frame(vctx, frame.get()) >= 0) {
                    drainedRow(frame.get());
                    av_frame_unref(frame.get());
                }
                // A drained decoder refuses packets until it is flushed; without this, a packet
                // from the next read or a later call could not be decoded.
                avcodec_flush_buffers(vctx);
            }
            continue;
        }
        const int si = pkt->stream_index;
        if (IsVideoStream(si)) {
            obj.Append();
            obj.no_pic = 0;
            CommonFields(obj, pkt.get(), packetNumber);
            ClearAudioFields(obj);
            // Only the chosen stream's packets go to its decoder and parser; another video
            // stream's packets are described by their own fields.
            const bool own = si == video;
            if (!decodeEveryPicture) {
                obj.media_type = "video";
                if (own)
                    VideoFromContext(obj, vctx);
                else
                    VideoFromParameters(obj, FileHandle()->streams[si]);
                // A first guess from the flags. For packets of the chosen stream without the key
                // flag, the parser's picture type replaces it below.
                obj.pict_type = FlagLetter(pkt->flags);
                obj.coded_picture_number = pictureNumber;
                obj.display_picture_number = pictureNumber;
                obj.interlaced_frame = obj.top_field_first = obj.repeat_pict = 0;
                const bool key = obj.pict_type == "I";
                bool decoded = false;  // the decoder took the packet and tells its picture
                if (own && key) {
                    // Decoding is spent only on the first key packet and on those whose size
                    // differs by more than a tenth from the key packet before, a sign that the
                    // picture may have changed. After 50000 bytes, 48000 gives 96 and is not
                    // decoded; 40000 after that gives 83.3 and is. The test for 0 comes first and
                    // also keeps the division from a zero divisor.
                    const bool decode =
                        lastKeySize == 0 ||
                        std::min(pkt->size, lastKeySize) * 100.0 / std::max(pkt->size, lastKeySize) < 90.0;
                    // Updated for each key packet, decoded or not, so the comparison is with the
                    // neighbour and a slow drift in size does not trigger decoding.
                    lastKeySize = pkt->size;
                    bool accepted = false;
                    // When decode is false nothing is sent; got and accepted both stay false and
                    // the row keeps the context's values.
                    const bool got = decode && SendAndReceive(vctx, pkt.get(), frame.get(), accepted);
                    // Only position and size together show that the picture belongs to this packet
                    // and not to one the decoder had held back.
                    if (got && frame->pkt_pos == pkt->pos && frame->pkt_size == pkt->size) {
                        obj.pkt_size = frame->pkt_size;
                        obj.pkt_pos = frame->pkt_pos;
                        obj.pkt_pts = frame->pts;
                        obj.pkt_dts = frame->pkt_dts;
                        obj.pkt_duration = frame->pkt_duration;
                        obj.width = frame->width;
                        obj.height = frame->height;
                        obj.pix_fmt = PixFmtName(frame->format);
                        obj.sample_aspect_ratio = AspectText(frame->sample_aspect_ratio, true);
                    } else if (got || accepted) {
                        // The picture that came out (if any) is an earlier packet's, held back
                        // for reordering; having read this packet, the decoder knows its size.
                        VideoFromContext(obj, vctx);
                    }
                    decoded = got || accepted;
                    av_frame_unref(frame.get());
                }
                // The parser reads every packet of the stream, key packets too, so that the
                // size it tells follows a new coded sequence rather than the first one.
                if (own && parser && TStreamDescribers::Parse(parser.get(), vctx, pkt.get())) {
                    // Once the decoder took the packet, its size stands and the parser's is
                    // ignored; the parser still had to read the packet to keep its state current.
                    if (!decoded) {
                        // A parser that found no size reports 0, which must not wipe out the known
                        // one.
                        if (parser->width) obj.width = parser->width;
                        if (parser->height) obj.height = parser->height;
                    }
                    if (!key) {
                        obj.pict_type = GetPictureType(parser->pict_type);
                        if (obj.pict_type == "I") obj.key_frame = 1;
                    }
                }
                // A missing pts is taken from the dts. With both missing, the time is made from
                // the picture count: picture 25 with a duration of 3600 gets 90000, and a duration
                // of 0 gives 0. A packet that lacks only its dts is left as it is.
                if (pkt->pts == AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE) {
                    obj.pkt_pts = obj.pkt_dts;
                    obj.best_effort_timestamp = obj.pkt_dts;
                } else if (pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE) {
                    obj.pkt_pts = pictureNumber * obj.pkt_duration;
                    obj.pkt_dts = obj.best_effort_timestamp = obj.pkt_pts;
                }
                emit("Video");
                ++pictureNumber;
            } else {
                bool accepted = false;
                bool got = false;
                // Another stream's packet skips the decoder, so got stays false and the row is
                // written from the stream's parameters with no_pic set to 1.
                if (own) got = SendAndReceive(vctx, pkt.get(), frame.get(), accepted);
                if (own && !accepted && !got) {
                    // A refused packet: the rest of the row stays as it was.
                } else if (!got) {
                    // The decoder took the packet but had no picture ready, which is normal at the
                    // start of a stream with reordering.
                    obj.no_pic = 1;
                    obj.media_type = "video";
                    if (own)
                        VideoFromContext(obj, vctx);
                    else
                        VideoFromParameters(obj, FileHandle()->streams[si]);
                    obj.coded_picture_number = pictureNumber;
                    obj.display_picture_number = pictureNumber;
                    obj.interlaced_frame = obj.top_field_first = obj.repeat_pict = 0;
                    obj.pict_type = FlagLetter(pkt->flags);
                } else {
                    obj.no_pic = 0;
                    // The picture may come from an earlier packet, and position, size, pts, dts
                    // and duration then follow the picture. pkt_id, pkt_flag, key_frame and
                    // best_effort_timestamp remain those of the packet just read.
                    VideoFromFrame(obj, frame.get());
                    av_frame_unref(frame.get());
                }
                emit("Video");
                ++pictureNumber;
            }
            obj.Post();
        } else if (IsAudioStream(si)) {
            obj.Append();
            obj.no_pic = 0;
            CommonFields(obj, pkt.get(), packetNumber);
            ClearVideoFields(obj);
            // Audio is decoded only until one frame has told its sample count; if that is 1024,
            // later rows of the stream repeat 1024 without decoding. A packet that yields no frame
            // sets no_pic and leaves the attempt to the next packet.
            if (sampleCount == 0 && actx && si == audio) {
                bool accepted = false;
                if (SendAndReceive(actx, pkt.get(), frame.get(), accepted)) {
                    sampleCount = frame->nb_samples;
                    av_frame_unref(frame.get());
                } else {
                    obj.no_pic = 1;
                }
            }
            obj.media_type = "audio";
            if (si != audio) {
                // Another audio stream is described by its own parameters, not the chosen one's.
                const AVCodecParameters* par = FileHandle()->streams[si]->codecpar;
                const char* n = av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format));
                obj.sample_fmt = n ? n : "";
                obj.channels = par->ch_layout.nb_channels;
                obj.channel_layout = ChannelLayoutText(par->ch_layout);
                obj.sample_rate = par->sample_rate;
                // The frame size known to the container or codec; FFmpeg leaves it 0 when it is
                // unknown or varies.
                obj.nb_samples = par->frame_size;
                emit("Audio");
                obj.Post();
                // The row must be posted before leaving, since the Post at the end of this branch
                // is skipped.
                continue;
            }
            if (actx) {
                // The two names are built once, at the first packet of the chosen stream, and
                // reused; the channel count and the rate are read from the context for each row.
                if (!audioNamesTaken) {
                    const char* n = av_get_sample_fmt_name(actx->sample_fmt);
                    sampleFmtName = n ? n : "";
                    layoutName = ChannelLayoutText(actx->ch_layout);
                    audioNamesTaken = true;
                }
                obj.sample_fmt = sampleFmtName;
                obj.channels = actx->ch_layout.nb_channels;
                obj.channel_layout = layoutName;
                obj.sample_rate = actx->sample_rate;
            }
            obj.nb_samples = sampleCount;
            emit("Audio");
            obj.Post();
        } else if (IsSubtitleStream(si)) {
            obj.Append();
            obj.no_pic = 0;
            CommonFields(obj, pkt.get(), packetNumber);
            ClearVideoFields(obj);
            ClearAudioFields(obj);
            obj.media_type = "subtitle";
            // The word "unknown" stands for having no subtitle decoder and leads to the attempt to
            // read the packet as plain text.
            const std::string codecName = sctx && sctx->codec ? sctx->codec->name : "unknown";
            if (sctx && codecName != "unknown") {
                // Decoders such as mov_text have "text" in their name and are run to get the
                // words. With another decoder the row is handed out undecoded.
                if (codecName.find("text") != std::string::npos) {
                    SubtitleHolder sub;
                    int got = 0;
                    if (si == subtitle) avcodec_decode_subtitle2(sctx, &sub.sub, &got, pkt.get());
                    sub.held = got != 0;
                    if (got) {
                        // Format 0 means a bitmap subtitle, which has no text to take.
                        if (sub.sub.format != 0) AssText(sub.sub, obj.pkt_text);
                        emit("Subtitle");
                    }
                } else {
                    emit("Subtitle");
                }
            } else if (pkt->size <= 50) {
                const std::string text = PacketText(pkt->data, pkt->size);
                if (!text.empty()) {
                    obj.pix_fmt = "Text";
                    obj.pict_type.clear();
                    obj.pkt_text = text;
                    if (obj.pkt_duration == 0) obj.pkt_duration = 1;
                    emit("Subtitle");
                }
            }
            // Posted even when the callback was not called, because each Append needs its Post.
            obj.Post();
        } else if (IsDataStream(si)) {
            obj.Append();
            obj.no_pic = 0;
            CommonFields(obj, pkt.get(), packetNumber);
            ClearVideoFields(obj);
            ClearAudioFields(obj);
            obj.media_type = "data";
            emit("Data");
            obj.Post();
        }
    }
}

// Pictures are decoded only for key packets that call for it, so this is the quicker of the two
// walks.
bool TFFDecoder::ParseStreams(TSQLiteTable& obj, void* ptr, const TDecodedStreamFrame3& cb, std::atomic<bool>& bCancel) {
    return PacketWalk(obj, ptr, cb, bCancel, false);
}

// The pictures still held at the end get rows as well, so there can be more video rows than video
// packets.
bool TFFDecoder::DecodeVideoStreams(TSQLiteTable& obj, void* ptr, const TDecodedStreamFrame3& cb,
                                    std::atomic<bool>& bCancel) {
    return PacketWalk(obj, ptr, cb, bCancel, true);
}

namespace {

// Ticks times the factor, to six decimal places, halves to even.
double Seconds(int64_t ticks, double factor) { return std::nearbyint(static_cast<double>(ticks) * factor * 1e6) / 1e6; }

}  // namespace

// Walks the input as PacketWalk does, but keeps counters, clocks and contexts per stream and adds
// times in seconds. Events are named in lower case ("video"), unlike PacketWalk's "Video", which
// matters to a callback that compares them. Of the four time bases only datTB is used. bHasBFrame
// is set only once the streams are open.
bool TFFDecoder::DecodeStreamsEx3(TSQLiteTable& obj, void* ptr, const TDecodedStreamFrame3& cb, bool& bHasBFrame,
                                  bool& bHasBadPosData, std::atomic<bool>& bCancel, bool& bGarbageData, double /*vidTB*/,
                                  double /*audTB*/, double /*subTB*/, double datTB, bool bForcedFormat) {
    const TPacketByPacket onePicturePerPacket(*this);
    bHasBadPosData = false;
    bGarbageData = false;
    const int video = PrepareVideoStream(-1);
    const int audio = PrepareAudioStream(-1);
    if (video < 0 && audio < 0) return false;
    if (FEOF && FEOFpkt) return false;
    AVCodecContext* vctx = nullptr;
    ParserPtr parser;
    if (video >= 0) {
        vctx = OpenVideoCodec(video);
        if (!vctx) return false;
        parser.reset(av_parser_init(vctx->codec_id));
    }
    AVCodecContext* actx = audio >= 0 ? OpenAudioCodec(audio) : nullptr;
    AVCodecContext* sctx = FirstSubtitleStreamIndex() >= 0 ? OpenSubtitleCodec(FirstSubtitleStreamIndex()) : nullptr;
    AVCodecContext* dctx = FirstDataStreamIndex() >= 0 ? OpenDataCodec(FirstDataStreamIndex()) : nullptr;
    bHasBFrame = vctx && vctx->has_b_frames == 1;

    // The chosen streams are read with the decoder's contexts; every other stream (one that
    // appears in the middle of the input too) with a context and parser of its own.
    TStreamDescribers streams(FileHandle());
    // Only the raw parser pointer is handed over. The owning parser is declared before streams and
    // is therefore destroyed after it.
    streams.Adopt(video, vctx, parser.get());
    streams.Adopt(audio, actx);
    streams.Adopt(FirstSubtitleStreamIndex(), sctx);
    streams.Adopt(FirstDataStreamIndex(), dctx);
    // Counters are advanced before use, so starting at -1 makes the first number 0.
    int64_t packetNumber = -1, videoCount = -1, audioCount = -1, subtitleCount = -1, dataCount = -1;
    int64_t display[16] = {};
    // lastDisplay ties audio, subtitle and data rows to the latest video row and stays -1 until
    // there is one. estPts and estDts are running clocks for video packets without time stamps.
    int64_t lastDisplay = -1, prevVideoPos = -1, estPts = 0, estDts = 0;
    std::map<int, int64_t> rememberedSamples;    // the audio frame size, per stream
    std::map<int, TPtsCorrection> audioCorrection;  // best-effort time stamps, per stream
    int32_t lastKeySize = 0;
    // Seconds per tick for the current row. For video, audio and subtitles the previous value is
    // passed back in as the fallback.
    double factor = 1.0;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return false;
    if (!FAudioDecodedFrame) FAudioDecodedFrame = MakeAVFrame();
    AVFramePtr frame = MakeAVFrame();
    if (!frame || !FAudioDecodedFrame) return false;
    auto emit = [&](const char* sType) {
        if (cb) cb(obj, ptr, sType, Position(), FileSize());
    };
    // Reads the tick fields and factor as they stand, so both must be set first. With a factor of
    // 1/90000, 3003 ticks become 0.033367 seconds.
    auto times = [&] {
        obj.pkt_pts_time = Seconds(obj.pkt_pts, factor);
        obj.pkt_dts_time = Seconds(obj.pkt_dts, factor);
        obj.best_effort_timestamp_time = Seconds(obj.best_effort_timestamp, factor);
        obj.pkt_duration_time = Seconds(obj.pkt_duration, factor);
    };

    for (;;) {
        if (bCancel.load()) return false;
        av_packet_unref(pkt.get());
        bool ended = false, result = false;
        bool flush = false;
        if (!ReadWalkPacket(pkt.get(), ended, result)) {
            if (ended) return result;
            av_packet_unref(pkt.get());
            pkt->pos = -1;
            // Without a video stream the empty packet goes to the audio branch, which, unlike the
            // video branch, does write a row for it.
            pkt->stream_index = video >= 0 ? video : audio;
            flush = true;
        }
        const int si = pkt->stream_index;
        const bool isVideo = IsVideoStream(si), isAudio = !isVideo && IsAudioStream(si);
        const bool isSubtitle = !isVideo && !isAudio && IsSubtitleStream(si);
        const bool isData = !isVideo && !isAudio && !isSubtitle && IsDataStream(si);
        // Streams of other kinds, attachments for instance, get no row and use up no number.
        if (!isVideo && !isAudio && !isSubtitle && !isData) continue;
        ++packetNumber;
        if (isVideo) {
            ++videoCount;
            // The empty packet at the end has no row (its number is used up); a real packet
            // without a byte position (MPEG-PS gives many) has its row.
            if (flush) continue;
            // Only the chosen stream's packets go to its decoder. Another video stream, or
            // one that appeared after the opening (no decoder then), is described by its own
            // parameters, parser and time base.
            const bool own = si == video && vctx;
            const AVStream* st = FileHandle()->streams[si];
            factor = streams.Factor(si, factor);
            obj.Append();
            obj.no_pic = 0;
            obj.media_type = "video";
            obj.media_type_index = videoCount;
            obj.stream_index = si;
            obj.key_frame = pkt->flags & AV_PKT_FLAG_KEY;
            obj.pkt_pts = pkt->pts;
            obj.pkt_dts = pkt->dts;
            obj.pkt_duration = pkt->duration;
            obj.pkt_pos = pkt->pos;
            obj.pkt_size = pkt->size;
            // The pts falls back to the dts and then to the running estimate, so by the time the
            // seconds are computed no AV_NOPTS_VALUE is left in either field.
            if (obj.pkt_pts == AV_NOPTS_VALUE) obj.pkt_pts = pkt->dts;
            if (obj.pkt_pts == AV_NOPTS_VALUE) obj.pkt_pts = estPts;
            if (obj.pkt_dts == AV_NOPTS_VALUE) obj.pkt_dts = estDts;
            obj.best_effort_timestamp = obj.pkt_pts;
            times();
            if (own) {
                obj.width = vctx->width;
                obj.height = vctx->height;
                obj.pix_fmt = GetPixFmt(vctx->pix_fmt);
                obj.sample_aspect_ratio = AspectText(vctx->sample_aspect_ratio, false);
                obj.color_range = GetColorRange(vctx->color_range);
                obj.chroma_location = GetChromaLocation(vctx->chroma_sample_location);
            } else {
                obj.width = st->codecpar->width;
                obj.height = st->codecpar->height;
                obj.pix_fmt = GetPixFmt(st->codecpar->format);
                obj.sample_aspect_ratio = AspectText(st->codecpar->sample_aspect_ratio, false);
                obj.color_range = GetColorRange(st->codecpar->color_range);
                obj.chroma_location = GetChromaLocation(st->codecpar->chroma_location);
            }
            obj.pict_type = FlagLetter(pkt->flags);
            obj.coded_picture_number = videoCount;
            obj.display_picture_number = videoCount;
            obj.pkt_flag = pkt->flags;
            bool check = false;
            // Here the first key packet is only remembered. A later one is decoded when the
            // smaller of two neighbouring sizes is under 90 percent of the larger: 40000 after
            // 50000 gives 80 and is decoded, 47500 gives 95 and is not.
            if (obj.pict_type == "I" && own) {  // the sizes of the chosen stream's key packets
                if (lastKeySize == 0) {
                    lastKeySize = pkt->size;
                } else {
                    check = std::min(pkt->size, lastKeySize) * 100.0 / std::max(pkt->size, lastKeySize) < 90.0;
                    lastKeySize = pkt->size;
                }
            }
            // There are three ways to describe the picture: the decoder for a key packet of
            // changed size, else the parser, else full decoding when the chosen stream's packet
            // could not be parsed.
            if (check && own) {
                bool accepted = false;
                const bool got = SendAndReceive(vctx, pkt.get(), frame.get(), accepted);
                if (got && frame->pkt_pos == pkt->pos && frame->pkt_size == pkt->size) {
                    obj.width = frame->width;
                    obj.height = frame->height;
                    obj.sample_aspect_ratio = AspectText(frame->sample_aspect_ratio, false);
                } else if (got || accepted) {
                    // What came out is an earlier picture held back for reordering; having
                    // read this packet, the decoder knows its size.
                    obj.width = vctx->width;
                    obj.height = vctx->height;
                    obj.sample_aspect_ratio = AspectText(vctx->sample_aspect_ratio, false);
                }
                av_frame_unref(frame.get());
                // The decoder has read the stream's headers even without a picture yet.
                if (obj.pix_fmt == "NONE") obj.pix_fmt = GetPixFmt(vctx->pix_fmt);
                // The parser reads the key packet too, so that the size it tells for the
                // packets after it follows a new coded sequence.
                TStreamDescribers::Parse(parser.get(), vctx, pkt.get());
            } else if (AVCodecParserContext* p = streams.Parser(si);
                       p && TStreamDescribers::Parse(p, streams.Context(si), pkt.get())) {
                obj.width = p->width;
                obj.height = p->height;
                const char* letter = p->pict_type == AV_PICTURE_TYPE_I   ? "I"
                                     : p->pict_type == AV_PICTURE_TYPE_B ? "B"
                                                                         : "P";
                // H.263 rows keep the letter taken from the packet's flags.
                if (st->codecpar->codec_id != AV_CODEC_ID_H263) obj.pict_type = letter;
                // The parser's size was taken even if it was 0. It is then replaced by the
                // stream's parameters, and for the chosen stream by the decoder's size if that is
                // known.
                if (obj.width == 0 || obj.height == 0) {
                    const AVCodecParameters* par = st->codecpar;
                    obj.width = par->width;
                    obj.height = par->height;
                    obj.pix_fmt = GetPixFmt(par->format);
                    obj.sample_aspect_ratio = AspectText(par->sample_aspect_ratio, false);
                    // A decoder that has decoded knows more than the opening's probe did.
                    if (own && vctx->width > 0 && vctx->height > 0) {
                        obj.width = vctx->width;
                        obj.height = vctx->height;
                    }
                }
                // A decoder that has not decoded yet, or a short probe, leaves the format
                // unknown; the parser has read it from the stream's own headers.
                if (obj.pix_fmt == "NONE" && p->format >= 0) obj.pix_fmt = GetPixFmt(p->format);
            } else if (own) {
                // The row has already taken pkt_flag and the letter from the unchanged flags, so
                // clearing these bits affects only the decoding.
                pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
                // A result above 0 leaves the picture in FDecodedFrame, where the row reads it
                // without owning it.
                const int decoded = QVDecodeVideo(vctx, pkt.get(), false);
                if (obj.pix_fmt == "NONE") obj.pix_fmt = GetPixFmt(vctx->pix_fmt);
                if (decoded > 0) {
                    const AVFrame* f = FDecodedFrame.get();
                    obj.width = f->width;
                    obj.height = f->height;
                    obj.pict_type = f->key_frame == 1 ? "I" : GetPictureType(f->pict_type);
                    obj.coded_picture_number = f->coded_picture_number;
                    obj.display_picture_number = videoCount;
                    obj.interlaced_frame = f->interlaced_frame;
                    obj.top_field_first = f->top_field_first;
                    obj.repeat_pict = f->repeat_pict;
                } else {
                    obj.no_pic = 1;
                }
            }
            // With a forced format, a picture of 100 or less in either direction is taken as a
            // sign of misread data: 96x720 qualifies. The row is still handed out, marked by
            // no_pic -10, and bGarbageData stays set for the rest of the walk.
            if (bForcedFormat && (obj.width <= 100 || obj.height <= 100)) {
                bGarbageData = true;
                obj.no_pic = -10;
            }
            // The clocks are seeded from the packet while estPts is 0 and afterwards advance by
            // durations alone. A first packet with pts 9000, dts 5400 and duration 3600 leaves
            // 12600 and 9000 as the estimates for the next one.
            if (estPts == 0) {
                if (pkt->pts != AV_NOPTS_VALUE) estPts = pkt->pts;
                if (pkt->dts != AV_NOPTS_VALUE) estDts = pkt->dts;
                if (pkt->pts == AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE) estPts = pkt->dts;
            }
            estPts += pkt->duration;
            estDts += pkt->duration;
            obj.pkt_id = packetNumber;
            // Two video rows in succession with the same position mean the positions cannot tell
            // packets apart. As prevVideoPos starts at -1, a first packet without a position sets
            // the flag too.
            if (obj.pkt_pos == prevVideoPos) bHasBadPosData = true;
            prevVideoPos = obj.pkt_pos;
            // Streams past the sixteenth share the last display counter.
            int64_t& counter = display[std::clamp(si, 0, 15)];
            // Replaces the number written earlier in this branch, so each of the first fifteen
            // streams counts its own pictures from 0.
            obj.display_picture_number = counter++;
            lastDisplay = obj.display_picture_number;
            emit("video");
            obj.Post();
        } else if (isAudio) {
            ++audioCount;
            // The chosen stream is described by the decoder's own, any other by a decoder of
            // its own (or its parameters): a second audio stream keeps its own rate, channels
            // and frame size.
            const bool own = si == audio;
            AVCodecContext* adec = own ? actx : streams.Decoder(si);
            // For the chosen stream this is its decoder's context, even if null; the format fields
            // are then not filled in. Another stream uses its own decoder or, without one, the
            // context that describes it.
            AVCodecContext* ctx = own || adec ? adec : streams.Context(si);
            factor = streams.Factor(si, factor);
            // A stream seen for the first time gets 0, meaning unknown. References into a std::map
            // stay valid when other streams are added.
            int64_t& remembered = rememberedSamples[si];
            TPtsCorrection& correction = audioCorrection[si];
            av_frame_unref(FAudioDecodedFrame.get());
            obj.Append();
            obj.no_pic = 0;
            obj.media_type = "audio";
            obj.media_type_index = audioCount;
            obj.stream_index = si;
            obj.key_frame = 1;
            obj.pkt_pts = pkt->pts;
            obj.pkt_dts = pkt->pts;
            obj.best_effort_timestamp = ctx ? correction.Guess(pkt->pts, pkt->dts) : pkt->pts;
            obj.pkt_duration = pkt->duration;
            obj.pkt_pos = pkt->pos;
            obj.pkt_size = pkt->size;
            times();
            if (ctx) {
                obj.sample_fmt = GetAudioFmt(ctx->sample_fmt);
                obj.sample_rate = ctx->sample_rate;
                obj.channels = ctx->ch_layout.nb_channels;
                obj.channel_layout = GetChannelLayout(ctx->ch_layout.nb_channels);
                // What the row says of the frame size is this stream's, never another's.
                obj.nb_samples = 0;
            }
            obj.pkt_flag = pkt->flags;
            // Decoding stops once this stream's frame size is known. Until then each packet is
            // tried, and one that gives no frame is marked by no_pic.
            if (remembered == 0 && adec) {
                bool accepted = false;
                if (SendAndReceive(adec, pkt.get(), FAudioDecodedFrame.get(), accepted)) {
                    const AVFrame* f = FAudioDecodedFrame.get();
                    obj.best_effort_timestamp = correction.Guess(pkt->pts, pkt->dts);
                    obj.best_effort_timestamp_time = Seconds(obj.best_effort_timestamp, factor);
                    obj.sample_fmt = GetAudioFmt(adec->sample_fmt);
                    obj.sample_rate = adec->sample_rate;
                    obj.channels = adec->ch_layout.nb_channels;
                    obj.channel_layout = GetChannelLayout(adec->ch_layout.nb_channels);
                    obj.nb_samples = f->nb_samples;
                } else {
                    obj.no_pic = 1;
                }
            }
            obj.pkt_id = packetNumber;
            // A packet without a byte position gets the input's present position instead; no_pic
            // -1 marks it as a substitute and replaces an earlier 1.
            if (obj.pkt_pos == -1) {
                obj.pkt_pos = Position();
                obj.no_pic = -1;
            }
            // Learning comes before applying: a decoded frame of 1152 samples is remembered, and
            // the stream's later rows, which begin at 0, take 1152 from there.
            if (obj.nb_samples != 0) remembered = obj.nb_samples;
            if (remembered != 0) obj.nb_samples = remembered;
            obj.coded_picture_number = lastDisplay;
            obj.display_picture_number = lastDisplay;
            emit("audio");
            obj.Post();
        } else if (isSubtitle) {
            ++subtitleCount;
            // Each subtitle stream is decoded by its own decoder; its times count in its
            // packets' time base (a subtitle decoder's own time base is 0/1 in this FFmpeg).
            AVCodecContext* dec = si == FirstSubtitleStreamIndex() && sctx ? sctx : streams.Decoder(si);
            factor = streams.Factor(si, factor);
            obj.Append();
            obj.no_pic = 0;
            const std::string codecName = dec && dec->codec ? dec->codec->name : "unknown";
            obj.media_type = "subtitle";
            obj.media_type_index = subtitleCount;
            obj.stream_index = si;
            obj.key_frame = 1;
            obj.pkt_pts = obj.pkt_dts = obj.best_effort_timestamp = pkt->pts;
            obj.pkt_duration = pkt->duration;
            obj.pkt_pos = pkt->pos;
            obj.pkt_size = pkt->size;
            times();
            if (codecName == "unknown") {
                if (pkt->size <= 50) {
                    const std::string text = PacketText(pkt->data, pkt->size);
                    if (!text.empty()) {
                        obj.pix_fmt = "Text";
                        obj.pict_type = "T";
                    }
                    // Text that failed the printable test is empty, and assigning it also clears
                    // what the field held.
                    obj.pkt_text = text;
                }
            } else if (codecName.find("text") != std::string::npos) {
                SubtitleHolder sub;
                int got = 0;
                // dec cannot be null here, since a missing decoder has been named "unknown" and
                // took the other branch.
                const int r = avcodec_decode_subtitle2(dec, &sub.sub, &got, pkt.get());
                sub.held = got != 0;
                if (r > 0 && got) {
                    // The decoder's pts counts in AV_TIME_BASE units, not in the stream's ticks.
                    // The seconds were computed from the packet's pts before this and are not
                    // computed again.
                    obj.pkt_pts = obj.pkt_dts = obj.best_effort_timestamp = sub.sub.pts;
                    if (sub.sub.format != 0) AssText(sub.sub, obj.pkt_text);
                }
            }
            obj.pkt_id = packetNumber;
            obj.coded_picture_number = lastDisplay;
            obj.display_picture_number = lastDisplay;
            emit("subtitle");
            obj.Post();
        } else {
            // Only data streams reach this branch, because packets of other kinds were passed over
            // before the numbering.
            ++dataCount;
            // Each data stream's packets count in their own time base; the caller's factor
            // serves a stream without a usable one.
            factor = streams.Factor(si, datTB);
            obj.Append();
            obj.no_pic = 0;
            obj.pkt_id = packetNumber;
            obj.media_type_index = dataCount;
            obj.stream_index = si;
            obj.key_frame = 0;
            obj.coded_picture_number = lastDisplay;
            obj.display_picture_number = lastDisplay;
            obj.pict_type.clear();
            obj.media_type = "data";
            obj.pkt_size = pkt->size;
            obj.pkt_pos = pkt->pos;
            obj.pkt_pts = pkt->pts;
            obj.pkt_dts = pkt->dts;
            obj.best_effort_timestamp = packetNumber;
            obj.pkt_duration = pkt->duration;
            times();
            emit("data");
            obj.Post();
        }
    }
}

}  // namespace orvane

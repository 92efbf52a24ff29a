// The per-frame table of a whole walk into the caller's data set: one row per packet of
// the chosen video, audio and subtitle streams, fields written by position. Video and
// audio rows come from the codec parser while it can describe the packets, and from the
// decoder once it cannot.

#include "DataSet.h"
#include "FFDecode.h"
#include "AVPtr.h"
#include "FFDecodeInternal.h"
#include "StreamDescribers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <cmath>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace orvane {

namespace {

double Round6(double v) { return std::nearbyint(v * 1e6) / 1e6; }

// The parsed video packets kept for a decoder that may have to take over from the parser:
// those from the last key packet on, as long as they stay within these bounds. A longer run
// (a recording with a single key picture, or with intra refresh) is not kept: the decoder
// follows the packets as they are parsed instead, so memory stays bounded however long it is.
constexpr size_t kMaxHeldPackets = 500;
constexpr size_t kMaxHeldBytes = size_t{32} << 20;

// How many of the packets the decoder took before the walk turned to it are remembered: a
// decoder holds back no more pictures than a few reordering buffers' worth.
constexpr size_t kRememberedPackets = 4 * ffdecode_detail::kMaxReorderPictures;

}  // namespace

int64_t TFFDecoder::TPtsCorrection::Guess(int64_t reorderedPts, int64_t dts) {
    if (dts != AV_NOPTS_VALUE) {
        faultyDts += dts <= lastDts;
        lastDts = dts;
    } else if (reorderedPts != AV_NOPTS_VALUE) {
        lastDts = reorderedPts;
    }
    if (reorderedPts != AV_NOPTS_VALUE) {
        faultyPts += reorderedPts <= lastPts;
        lastPts = reorderedPts;
    } else if (dts != AV_NOPTS_VALUE) {
        lastPts = dts;
    }
    if (reorderedPts != AV_NOPTS_VALUE && (faultyPts <= faultyDts || dts == AV_NOPTS_VALUE)) return reorderedPts;
    return dts;
}

int64_t TFFDecoder::GuessCorrectPts(AVCodecContext* ctx, int64_t reordered_pts, int64_t dts) {
    if (!ctx) return reordered_pts;
    // The context's correction fields are FFmpeg's own to keep in this version; the same
    // rule runs on counters of our own, one set per context.
    return FPtsCorrection[ctx].Guess(reordered_pts, dts);
}

bool TFFDecoder::DecodeStreams(TDataSet& tbDataSet, int64_t& VideoCount, int64_t& AudioCount, void* ptr,
                               const TDecodedStreamFrame& cb, std::atomic<bool>& bCancel) {
    const TPacketByPacket onePicturePerPacket(*this);
    VideoCount = -1;
    AudioCount = -1;
    if (tbDataSet.FieldCount() < 35) return false;
    const int video = PrepareVideoStream(-1);
    const int audio = PrepareAudioStream(-1);
    const int subtitle = FirstSubtitleStreamIndex();
    if ((video < 0 && audio < 0) || (FEOF && FEOFpkt)) return false;
    AVCodecContext* vctx = nullptr;
    if (video >= 0) {
        vctx = OpenVideoCodec(video);
        if (!vctx) return false;
    }
    AVCodecContext* actx = audio >= 0 ? OpenAudioCodec(audio) : nullptr;
    AVCodecContext* sctx = subtitle >= 0 ? OpenSubtitleCodec(subtitle) : nullptr;
    bool videoByDecoding = false, audioByDecoding = false;
    // A parsed row falls back on the context's picture size; a video whose size the opening
    // did not learn (its first picture came after the probe's bytes on a pipe) is decoded, so
    // that its rows take the size of the pictures.
    if (vctx)
        videoByDecoding = !ParserPtr(av_parser_init(vctx->codec_id)) || vctx->width == 0 || vctx->height == 0;
    if (actx) audioByDecoding = !ParserPtr(av_parser_init(actx->codec_id));

    int64_t row = -1, videoPackets = 0;
    double factor = 1.0, prevVideoTime = 0.0, elapsed = 0.0;
    bool firstVideoRow = true;
    std::vector<AVPacketPtr> sinceKey;  // parsed video packets from the last key packet on
    size_t heldBytes = 0;
    bool following = false;  // the decoder takes every parsed packet, none is held
    // Position and size (the packet key) of the last packets the decoder took while the
    // parser described them: their pictures, should they come out later, have their rows.
    std::deque<std::pair<int64_t, int64_t>> described;
    auto feedDescribed = [&](AVPacket* p) {
        described.emplace_back(p->pos, p->size);
        if (described.size() > kRememberedPackets) described.pop_front();
        p->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
        QVDecodeVideo(vctx, p, false);
    };
    auto isDescribed = [&](const AVFrame* f) {
        for (const auto& [pos, size] : described)
            if (pos == f->pkt_pos && size == f->pkt_size) return true;
        return false;
    };

    TDataSet& ds = tbDataSet;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return false;
    auto time = [&](int64_t v) { return Round6(static_cast<double>(v) * factor); };
    auto packetTimes = [&](int64_t pts, int64_t dts, int64_t best) {
        ds.SetInt64(4, pts);
        ds.SetFloat(5, time(pts));
        ds.SetInt64(6, dts);
        ds.SetFloat(7, time(dts));
        ds.SetInt64(8, best);
        ds.SetFloat(9, time(best));
    };
    auto packetTail = [&](const AVPacket* p) {
        ds.SetInt64(10, p->duration);
        ds.SetFloat(11, time(p->duration));
        ds.SetInt64(12, p->pos);
        ds.SetInt64(13, p->size);
    };
    auto noAudio = [&] {
        ds.SetText(14, "");
        ds.SetInt64(15, 0);
        ds.SetInt64(16, 0);
        ds.SetInt32(17, 0);
        ds.SetText(18, "0");
    };
    auto zeroPicture = [&](int from) {
        for (int i = from; i <= 28; ++i)
            if (i != 21 && i != 22 && i != 23 && i != 25) ds.SetInt64(i, 0);
    };

    for (;;) {
        if (bCancel.load()) return false;
        av_packet_unref(pkt.get());
        bool ended = false, result = false;
        if (!ReadWalkPacket(pkt.get(), ended, result)) {
            if (ended) return result;
            av_packet_unref(pkt.get());
            pkt->pos = -1;
            pkt->stream_index = video >= 0 ? video : audio;
        }
        const int si = pkt->stream_index;
        if (si == video && vctx) {
            ++row;
            factor = vctx->pkt_timebase.den > 0 ? av_q2d(vctx->pkt_timebase) : factor;
            ds.Append();
            ++videoPackets;
            bool made = false;
            const bool flush = !pkt->data && pkt->size == 0;
            if (!videoByDecoding) {
                ParserPtr parser(av_parser_init(vctx->codec_id));
                uint8_t* out = nullptr;
                int outSize = 0;
                const int used = parser ? av_parser_parse2(parser.get(), vctx, &out, &outSize, pkt->data, pkt->size,
                                                           pkt->pts, pkt->dts, pkt->pos)
                                        : 0;
                if (parser && used > 0 && !(parser->key_frame == -1 && pkt->flags == 0)) {
                    made = true;
                    ds.SetText(1, "video");
                    ds.SetInt32(2, si);
                    ds.SetInt32(3, parser->key_frame);
                    const int64_t dts = pkt->dts < pkt->pts ? pkt->pts : pkt->dts;
                    packetTimes(pkt->pts, dts, GuessCorrectPts(vctx, pkt->pts, dts));
                    packetTail(pkt.get());
                    noAudio();
                    ds.SetInt32(19, parser->coded_width ? parser->coded_width : vctx->coded_width);
                    ds.SetInt32(20, parser->coded_width ? parser->coded_height : vctx->coded_height);
                    ds.SetText(21, GetPixFmt(vctx->pix_fmt));
                    ds.SetText(22, std::to_string(vctx->sample_aspect_ratio.num) + ":" +
                                       std::to_string(vctx->sample_aspect_ratio.den));
                    ds.SetText(23, parser->key_frame == 1 ? "I" : GetPictureType(parser->pict_type));
                    ds.SetInt64(24, 0);
                    ds.SetInt32(26, 0);
                    ds.SetInt32(27, 0);
                    ds.SetInt32(28, vctx->ticks_per_frame > 1 ? 1 : 0);
                    ds.SetText(29, GetColorRange(vctx->color_range));
                    ds.SetText(30, GetChromaLocation(vctx->chroma_sample_location));
                    ds.SetInt32(31, pkt->flags);
                    // What the decoder needs should the walk turn to it: the packets from
                    // the last key packet on.
                    if (pkt->flags & AV_PKT_FLAG_KEY) {
                        sinceKey.clear();
                        heldBytes = 0;
                        if (following) {
                            // A key packet starts afresh: what the decoder holds has its rows.
                            FlushCodec(vctx);
                            described.clear();
                            following = false;
                        }
                    }
                    if (following) {
                        if (AVPacketPtr copy = MakeAVPacket(); copy && av_packet_ref(copy.get(), pkt.get()) >= 0)
                            feedDescribed(copy.get());
                    } else if (AVPacketPtr keep = MakeAVPacket(); keep && av_packet_ref(keep.get(), pkt.get()) >= 0) {
                        heldBytes += static_cast<size_t>(keep->size);
                        sinceKey.push_back(std::move(keep));
                        if (sinceKey.size() > kMaxHeldPackets || heldBytes > kMaxHeldBytes) {
                            for (const AVPacketPtr& p : sinceKey) feedDescribed(p.get());
                            sinceKey.clear();
                            heldBytes = 0;
                            following = true;
                        }
                    }
                } else {
                    videoByDecoding = true;
                    // The decoder starts where the parsed packets leave off, so it first
                    // takes those from the last key packet (unless it has followed them);
                    // their pictures have their rows.
                    if (!flush)
                        for (const AVPacketPtr& p : sinceKey) feedDescribed(p.get());
                    sinceKey.clear();
                    heldBytes = 0;
                }
            }
            // One decoded picture into the row; Described when it came from a packet that
            // has its row already.
            enum class TOut { None, Row, Described };
            auto decodeRow = [&]() -> TOut {
                // The empty end packet goes as it is: a copy would carry a data pointer
                // and no longer ask the decoder for its held pictures.
                AVPacketPtr copy = MakeAVPacket();
                TPictureMark mark;
                if (!copy || (!flush && av_packet_ref(copy.get(), pkt.get()) < 0) ||
                    QVDecodeVideo(vctx, flush ? pkt.get() : copy.get(), false, &mark) <= 0)
                    return TOut::None;
                const AVFrame* f = FDecodedFrame.get();
                if (isDescribed(f)) return TOut::Described;
                ds.SetText(1, "video");
                ds.SetInt32(2, si);
                ds.SetInt32(3, f->key_frame);
                if (mark.pts == AV_NOPTS_VALUE) {
                    const double t = Round6(static_cast<double>(videoPackets) * time(f->pkt_duration));
                    for (int i : {4, 6, 8}) ds.SetInt64(i, videoPackets);
                    for (int i : {5, 7, 9}) ds.SetFloat(i, t);
                } else {
                    packetTimes(mark.pts, mark.pts, GuessCorrectPts(vctx, mark.pts, f->pkt_dts));
                }
                // The row describes the picture that came out, with its own packet's fields.
                ds.SetInt64(10, f->pkt_duration);
                ds.SetFloat(11, time(f->pkt_duration));
                ds.SetInt64(12, f->pkt_pos);
                ds.SetInt64(13, f->pkt_size);
                noAudio();
                ds.SetInt32(19, f->width);
                ds.SetInt32(20, f->height);
                ds.SetText(21, GetPixFmt(vctx->pix_fmt));
                ds.SetText(22, std::to_string(f->sample_aspect_ratio.num) + ":" +
                                   std::to_string(f->sample_aspect_ratio.den));
                ds.SetText(23, f->key_frame == 1 ? "I" : GetPictureType(f->pict_type));
                ds.SetInt64(24, f->coded_picture_number);
                ds.SetInt32(26, f->interlaced_frame);
                ds.SetInt32(27, f->top_field_first);
                ds.SetInt32(28, f->repeat_pict);
                ds.SetText(29, GetColorRange(vctx->color_range));
                ds.SetText(30, GetChromaLocation(vctx->chroma_sample_location));
                ds.SetInt32(31, f->pict_type);
                return TOut::Row;
            };
            auto postVideo = [&] {
                ++VideoCount;
                ds.SetInt64(0, row);
                ds.SetInt64(25, VideoCount);
                const double t = std::get<double>(ds.Field(5));
                if (firstVideoRow) prevVideoTime = t;
                firstVideoRow = false;
                const double step = t - prevVideoTime;
                elapsed += step;
                ds.SetFloat(33, step);
                ds.SetFloat(34, elapsed);
                prevVideoTime = t;
                if (cb) cb(ds, ptr, "video", Position(), FileSize());
                ds.Post();
            };
            TOut out = made ? TOut::Row : decodeRow();
            if (out == TOut::Row) postVideo();
            ++row;
            // At the end of the input the decoder gives up every picture it still holds, one
            // per empty packet: each gets its row like any other picture.
            while (flush && videoByDecoding && out != TOut::None) {
                ++row;
                ds.Append();
                ++videoPackets;
                out = decodeRow();
                if (out == TOut::Row) postVideo();
                ++row;
            }
        } else if (si == audio) {
            // Audio and subtitle rows take the present number and move it on after their row;
            // the walk's first row is 0 whatever its kind.
            if (row < 0) row = 0;
            if (actx && actx->pkt_timebase.den > 0) factor = av_q2d(actx->pkt_timebase);
            ds.Append();
            bool made = false;
            auto audioColumns = [&](int64_t samples) {
                ds.SetText(1, "audio");
                ds.SetInt32(2, si);
                ds.SetInt32(3, 1);
                packetTimes(pkt->pts, pkt->dts, actx ? GuessCorrectPts(actx, pkt->pts, pkt->dts) : pkt->pts);
                packetTail(pkt.get());
                ds.SetText(14, actx ? GetAudioFmt(actx->sample_fmt) : "uknown");
                ds.SetInt64(15, actx ? actx->sample_rate : 0);
                ds.SetInt64(16, samples);
                ds.SetInt32(17, actx ? actx->ch_layout.nb_channels : 0);
                ds.SetText(18, actx ? GetChannelLayout(actx->ch_layout.nb_channels) : "-");
                ds.SetInt32(19, 0);
                ds.SetInt32(20, 0);
                for (int i : {21, 22, 23, 29, 30}) ds.SetText(i, "");
                zeroPicture(24);
                ds.SetInt64(25, 0);
                ds.SetInt32(31, pkt->flags);
            };
            if (!audioByDecoding || !actx) {
                ParserPtr parser(actx ? av_parser_init(actx->codec_id) : nullptr);
                int used = 1;
                if (actx) {
                    uint8_t* out = nullptr;
                    int outSize = 0;
                    used = parser ? av_parser_parse2(parser.get(), actx, &out, &outSize, pkt->data, pkt->size, pkt->pts,
                                                     pkt->dts, pkt->pos)
                                  : 0;
                }
                if (used >= 1) {
                    made = true;
                    audioColumns(actx ? static_cast<int64_t>(std::nearbyint(actx->sample_rate * time(pkt->duration))) : 0);
                } else if (actx) {
                    audioByDecoding = true;
                }
            }
            if (!made && actx && audioByDecoding) {
                if (!FAudioDecodedFrame) FAudioDecodedFrame = MakeAVFrame();
                av_frame_unref(FAudioDecodedFrame.get());
                if (avcodec_send_packet(actx, pkt.get()) >= 0 && avcodec_receive_frame(actx, FAudioDecodedFrame.get()) >= 0) {
                    made = true;
                    audioColumns(FAudioDecodedFrame->nb_samples);
                    ds.SetInt64(6, pkt->pts);
                    ds.SetFloat(7, time(pkt->pts));
                }
            }
            if (made) {
                ++AudioCount;
                ds.SetInt64(0, row);
                ds.SetFloat(33, std::get<double>(ds.Field(11)));
                ds.SetFloat(34, std::get<double>(ds.Field(5)));
                if (cb) cb(ds, ptr, "audio", Position(), FileSize());
                ds.Post();
            }
            ++row;
        } else if (subtitle >= 0 && si == subtitle) {
            if (row < 0) row = 0;
            // Subtitle times count in the packets' time base: a subtitle decoder's own time
            // base is 0/1 in this FFmpeg.
            factor = TStreamDescribers::Factor(FileHandle()->streams[si]->time_base, factor);
            ds.Append();
            const std::string name = sctx && sctx->codec ? sctx->codec->name : "unknown";
            ds.SetText(21, name);
            if (name.find("text") != std::string::npos && sctx) {
                AVSubtitle sub{};
                int got = 0;
                const int r = avcodec_decode_subtitle2(sctx, &sub, &got, pkt.get());
                std::string text;
                if (r > 0 && got && sub.format != 0 && sub.num_rects > 0 && sub.rects[0] &&
                    ffdecode_detail::AssEventText(sub.rects[0]->ass, text))
                    ds.SetText(32, text);
                if (got) avsubtitle_free(&sub);
            }
            ds.SetText(1, "subtitle");
            ds.SetInt32(2, si);
            ds.SetInt32(3, 1);
            packetTimes(pkt->pts, pkt->dts, sctx ? GuessCorrectPts(sctx, pkt->pts, pkt->dts) : pkt->pts);
            packetTail(pkt.get());
            noAudio();
            ds.SetInt32(19, 0);
            ds.SetInt32(20, 0);
            zeroPicture(24);
            ds.SetInt64(25, 0);
            ds.SetText(29, "");
            ds.SetText(30, "");
            if (sctx) {
                ds.SetText(23, name.find("text") != std::string::npos ? "T" : "G");
                ds.SetInt32(31, sctx->flags);
            } else {
                ds.SetText(21, "unknown");
                ds.SetText(23, "G");
                if (pkt->size < 50) {
                    std::string text;
                    for (int i = 0; pkt->data && i < pkt->size; ++i) {
                        const uint8_t c = pkt->data[i];
                        if (c == 0) continue;
                        if (c < 32 || c > 125) {
                            text.clear();
                            break;
                        }
                        text += static_cast<char>(c);
                    }
                    if (!text.empty()) {
                        ds.SetText(21, "text");
                        ds.SetText(23, "T");
                    }
                    ds.SetText(32, text);
                }
            }
            ds.SetInt64(0, row);
            ds.SetFloat(33, std::get<double>(ds.Field(11)));
            ds.SetFloat(34, std::get<double>(ds.Field(5)));
            if (cb) cb(ds, ptr, "subtitle", Position(), FileSize());
            ds.Post();
            ++row;
        }
    }
}

}  // namespace orvane

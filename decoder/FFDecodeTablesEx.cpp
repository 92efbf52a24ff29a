// The per-packet table of every video, audio and subtitle stream in 35 fields, into the
// caller's data set or as text rows. One parser serves the chosen video stream for the whole
// walk; a video packet is decoded only when the parser gives no picture, and audio only until
// the frame size is known. Every other stream is described by its own parameters and parser.

#include "DataSet.h"
#include "FFDecode.h"
#include "AVPtr.h"
#include "FFDecodeInternal.h"
#include "StreamDescribers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

namespace orvane {

namespace {

// The short layout, used for the text rows too. Columns 35 to 50 exist only in the wide one, so
// writing them without testing full would run past the end of r.
constexpr int kColumns = 35;
constexpr int kColumnsEx = 51;

double Round6(double v) { return std::nearbyint(v * 1e6) / 1e6; }
double Round4(double v) { return std::nearbyint(v * 1e4) / 1e4; }

// Doubles print without trailing zeros, so 0.04 stays 0.04. A value that was never set gives an
// empty item.
std::string ItemText(const TFieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        return buf;
    }
    return {};
}

// Items joined by character 2; an item holding the separator, a quote or a control
// character or blank is quoted with inner quotes doubled.
std::string RowText(const std::vector<std::string>& items) {
    // An empty item is written as nothing, so two separators then stand side by side. The items a,
    // b c and 5" give a, "b c" and "5""", with character 2 between them.
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += '\x02';
        const std::string& it = items[i];
        bool quote = false;
        for (unsigned char c : it)
            if (c == '"' || (c >= 1 && c <= 32)) quote = true;
        if (!quote) {
            out += it;
            continue;
        }
        out += '"';
        for (char c : it) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace

// The three public walks differ only in what they pass on: WalkStreamsEx takes a data set or a
// list, never both, and this one asks for the wide layout.
bool TFFDecoder::DecodeStreamsEx(TDataSet& tbDataSet, void* ptr, const TDecodedStreamFrame& cb, bool& bHasBFrame,
                                 std::atomic<bool>& bCancel) {
    return WalkStreamsEx(true, &tbDataSet, nullptr, ptr, cb, nullptr, bHasBFrame, bCancel);
}

bool TFFDecoder::DecodeStreamsExShort(TDataSet& tbDataSet, void* ptr, const TDecodedStreamFrame& cb, bool& bHasBFrame,
                                      std::atomic<bool>& bCancel) {
    return WalkStreamsEx(false, &tbDataSet, nullptr, ptr, cb, nullptr, bHasBFrame, bCancel);
}

bool TFFDecoder::DecodeStreamsEx2(std::vector<std::string>& lst, void* ptr, const TDecodedStreamFrame2& cb,
                                  bool& bHasBFrame, std::atomic<bool>& bCancel) {
    return WalkStreamsEx(false, nullptr, &lst, ptr, nullptr, cb, bHasBFrame, bCancel);
}

bool TFFDecoder::WalkStreamsEx(bool full, TDataSet* ds, std::vector<std::string>* lst, void* ptr, const TDecodedStreamFrame& cb,
                               const TDecodedStreamFrame2& cb2, bool& bHasBFrame, std::atomic<bool>& bCancel) {
    const TPacketByPacket onePicturePerPacket(*this);
    const bool text = lst != nullptr;
    bHasBFrame = false;
    const int columns = full ? kColumnsEx : kColumns;
    if (ds && ds->FieldCount() < columns) return false;
    const int video = PrepareVideoStream(-1);
    const int audio = PrepareAudioStream(-1);
    const int subtitle = FirstSubtitleStreamIndex();
    if ((video < 0 && audio < 0) || (FEOF && FEOFpkt)) return false;
    AVCodecContext* vctx = nullptr;
    // If the chosen video stream's decoder cannot be opened, the walk stops. Audio and subtitle
    // contexts may stay null; their branches below test for that.
    if (video >= 0) {
        vctx = OpenVideoCodec(video);
        if (!vctx) return false;
    }
    AVCodecContext* actx = audio >= 0 ? OpenAudioCodec(audio) : nullptr;
    AVCodecContext* sctx = subtitle >= 0 ? OpenSubtitleCodec(subtitle) : nullptr;
    // Declared before streams, which is handed only the raw pointer, so on return the parser is
    // destroyed after streams.
    ParserPtr parser;
    if (vctx) {
        parser.reset(av_parser_init(vctx->codec_id));
        // Set for a reorder depth of exactly 1. In the wide layout the flag is also a switch: the
        // elapsed-time columns are filled only while it is false.
        bHasBFrame = vctx->has_b_frames == 1;
    }
    TStreamDescribers streams(FileHandle());
    streams.Adopt(video, vctx, parser.get());
    streams.Adopt(audio, actx);
    streams.Adopt(subtitle, sctx);
    AVPacketPtr pkt = MakeAVPacket();
    AVPacketPtr copy = MakeAVPacket();
    if (!pkt || !copy) return false;
    if (!FAudioDecodedFrame) FAudioDecodedFrame = MakeAVFrame();
    if (!FAudioDecodedFrame) return false;

    // Raised before use, so each numbering starts at 0. row counts all kinds together; lastVideo
    // is the last video row written and stays -1 until there is one.
    int64_t row = -1, videoN = -1, audioN = -1, subtitleN = -1, lastVideo = -1;
    std::map<int, int64_t> samplesOf;  // the remembered audio frame size, per stream
    // Best-effort time stamps: the chosen streams' counters are their contexts'; every other
    // stream counts on its own.
    std::map<int, TPtsCorrection> otherCorrection;
    auto guess = [&](bool chosen, AVCodecContext* ctx, const AVPacket* p) {
        return chosen ? GuessCorrectPts(ctx, p->pts, p->dts) : otherCorrection[p->stream_index].Guess(p->pts, p->dts);
    };
    int64_t audioStart = 0, audioEnd = 0;
    // factor turns the ticks of one stream into seconds: with 1/90000, 3600 ticks give 0.04. It
    // has to be renewed before common or timeOf is used for another stream's packet.
    double factor = 1.0, prevVideoTime = 0.0, elapsed = 0.0;
    std::vector<TFieldValue> r(columns);
    // Where the subtitle text goes, and whether the row marks of column 34 are written.
    const int textColumn = full ? 44 : 33;
    // Integers are stored as int64_t. emit writes no int32_t to a data set, and the later
    // std::get<int64_t> on column 17 would throw for another type.
    auto I = [&](int c, int64_t v) { r[c] = v; };
    auto T = [&](int c, const std::string& v) { r[c] = v; };
    // A placeholder 0: the text rows leave it empty.
    auto Z = [&](int c) { r[c] = text ? TFieldValue{} : TFieldValue{int64_t{0}}; };
    auto timeOf = [&](int64_t v) { return Round6(static_cast<double>(v) * factor); };
    // Times reach the data set with four decimals and the text rows with six: 0.033367 is stored
    // as 0.0334 in a data set.
    auto F = [&](int c, double t) { r[c] = text ? t : Round4(t); };
    // For a data set the callback runs before Post, while the row is still being edited. Columns
    // left unset in r are not written.
    auto emit = [&](const char* kind) {
        if (ds) {
            // The row was begun by Append before its step.
            for (int c = 0; c < columns; ++c) {
                const TFieldValue& v = r[c];
                if (const auto* s = std::get_if<std::string>(&v)) ds->SetText(c, *s);
                else if (const auto* i = std::get_if<int64_t>(&v)) ds->SetInt64(c, *i);
                else if (const auto* d = std::get_if<double>(&v)) ds->SetFloat(c, *d);
            }
            if (cb) cb(*ds, ptr, kind, Position(), FileSize());
            ds->Post();
            return;
        }
        std::vector<std::string> items;
        items.reserve(columns);
        for (const TFieldValue& v : r) items.push_back(ItemText(v));
        if (cb2) cb2(items, ptr, kind, Position(), FileSize());
        // items has one entry per column, so it is empty only if the callback cleared it; that
        // drops the row.
        if (!items.empty()) lst->push_back(RowText(items));
    };
    // Wipes r, so it has to run before a branch sets its own columns. Column 4 starts as 1; the
    // video branch puts the key flag there.
    auto common = [&](const char* kind, int64_t n, const AVPacket* p) {
        r.assign(columns, TFieldValue{});
        I(0, row);
        T(1, kind);
        I(2, n);
        I(3, p->stream_index);
        I(4, 1);
        I(11, p->duration);
        F(12, timeOf(p->duration));
        I(13, p->pos);
        I(14, p->size);
        if (!full) {
            I(32, p->flags);
            return;
        }
        for (int c : {35, 36, 47}) I(c, 0);
        for (int c : {37, 38}) I(c, -1);
        for (int c : {42, 45, 46, 48}) r[c] = 0.0;
        I(43, p->flags);
        T(50, kind + std::to_string(p->stream_index));
    };
    // The two layouts differ here: the wide one takes the word itself in column 33, while the
    // short one uses column 33 for subtitle text and so sets "1" in column 34.
    auto mark = [&](const char* word) { full ? T(33, word) : T(34, "1"); };

    for (;;) {
        if (bCancel.load()) return false;
        av_packet_unref(pkt.get());
        bool ended = false, result = false;
        bool flush = false;
        // False has two meanings. With ended set the walk is over and result is its answer;
        // otherwise an empty packet is made up and sent on as the flush.
        if (!ReadWalkPacket(pkt.get(), ended, result)) {
            if (ended) return result;
            av_packet_unref(pkt.get());
            pkt->pos = -1;
            pkt->stream_index = video >= 0 ? video : audio;
            flush = true;
        }
        const int si = pkt->stream_index;
        const bool isVideo = IsVideoStream(si), isAudio = IsAudioStream(si), isSubtitle = IsSubtitleStream(si);
        if (!isVideo && !isAudio && !isSubtitle) continue;
        ++row;
        if (isVideo) {
            const int64_t n = ++videoN;
            // The chosen stream is read with the decoder's context and parser; any other
            // video stream with its own.
            const bool chosen = si == video && vctx;
            AVCodecContext* ctx = chosen ? vctx : streams.Context(si);
            factor = streams.Factor(si, factor);
            if (ds) ds->Append();
            // The empty packet that ends the input gives no row: the row begun for it is
            // discarded. A real packet without a byte position (MPEG-PS gives many) has its row.
            if (flush) {
                // videoN has already counted this packet, while lastVideo has not: the two differ
                // from here on.
                if (ds) ds->Cancel();
                continue;
            }
            common("video", n, pkt.get());
            I(4, pkt->flags & 1);
            // Three cases fill the pairs 5/6, 7/8 and 9/10. Here pts is known; a negative dts,
            // which includes the unset value, is replaced by pts. With pts 0 and dts -512, column
            // 7 shows 0.
            if (pkt->pts != AV_NOPTS_VALUE) {
                const int64_t best = guess(chosen, vctx, pkt.get());
                I(5, pkt->pts);
                F(6, timeOf(pkt->pts));
                I(7, pkt->dts < 0 ? pkt->pts : pkt->dts);
                F(8, timeOf(pkt->dts < 0 ? pkt->pts : pkt->dts));
                I(9, best < 0 ? pkt->pts : best);
                F(10, timeOf(best < 0 ? pkt->pts : best));
            } else if (pkt->dts == AV_NOPTS_VALUE) {
                // Neither stamp is known: the packet number stands in for the stamps, and the time
                // assumes equal durations. A duration of 512 with factor 1/12800 gives 0.12 for
                // packet 3.
                const double t = Round6(static_cast<double>(pkt->duration) * factor * static_cast<double>(n));
                for (int c : {5, 7, 9}) {
                    I(c, n);
                    if (full) r[c + 1] = t;
                    else F(c + 1, t);
                }
            } else {
                for (int c : {5, 7, 9}) {
                    I(c, pkt->dts);
                    F(c + 1, timeOf(pkt->dts));
                }
            }
            for (int c : {16, 17, 18}) Z(c);
            if (full) Z(19);
            if (ctx) {
                I(20, ctx->width);
                I(21, ctx->height);
                T(22, GetPixFmt(ctx->pix_fmt));
                T(23, full ? std::string("1:1")
                           : std::to_string(ctx->sample_aspect_ratio.num) + ":" +
                                 std::to_string(ctx->sample_aspect_ratio.den));
                T(30, GetColorRange(ctx->color_range));
                T(31, GetChromaLocation(ctx->chroma_sample_location));
            }
            // A first guess from the flags, the key flag taking precedence. Other flags alone
            // leave the column blank. A decoded picture's real type replaces it further down.
            if (pkt->flags & AV_PKT_FLAG_KEY) T(24, "I");
            else if (pkt->flags == 0) T(24, "P");
            else if (pkt->flags & AV_PKT_FLAG_DISPOSABLE) T(24, "B");
            I(25, n);
            I(26, n);
            for (int c : {27, 28, 29}) Z(c);
            const std::string flagText = GetPktFlagType(pkt->flags);
            if (flagText.find("Keyframe") != std::string::npos) T(24, "I");
            if (full && !flagText.empty()) T(33, flagText);
            AVCodecParserContext* p = chosen ? parser.get() : streams.Parser(si);
            const bool parsed = TStreamDescribers::Parse(p, ctx, pkt.get());
            if (parsed) {
                // Some parsers (MPEG-4 Part 2's) read no picture size: the context's stands.
                if (p->width > 0 && p->height > 0) {
                    I(20, p->width);
                    I(21, p->height);
                }
                // A short probe leaves the format unknown; the parser has read it.
                if (ctx && ctx->pix_fmt == AV_PIX_FMT_NONE && p->format >= 0) T(22, GetPixFmt(p->format));
            }
            if (!parsed && chosen) {
                av_packet_unref(copy.get());
                bool got = false;
                // The copy shares the payload but has its own flags. Clearing the discard and
                // disposable flags keeps the decoder from dropping the picture, while pkt still
                // shows the real flags.
                if (av_packet_ref(copy.get(), pkt.get()) >= 0) {
                    copy->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
                    got = QVDecodeVideo(vctx, copy.get(), false) >= 1;
                }
                if (got) {
                    // QVDecodeVideo leaves its picture here. In the wide layout the picture type
                    // then takes the place of the packet flags in column 43.
                    const AVFrame* fr = FDecodedFrame.get();
                    I(20, fr->width);
                    I(21, fr->height);
                    T(24, fr->key_frame == 1 ? std::string("I") : GetPictureType(fr->pict_type));
                    I(25, fr->coded_picture_number);
                    I(26, n);
                    I(27, fr->interlaced_frame);
                    I(28, fr->top_field_first);
                    I(29, fr->repeat_pict);
                    if (full) I(43, fr->pict_type);
                } else if (flagText.empty()) {
                    mark("Discard");
                }
            }
            lastVideo = n;
            I(0, row);
            I(26, n);
            // Adds up the time between video rows that have no text in column 33. For times 0,
            // 0.04 and 0.08 the third row has step 0.04, elapsed 0.08, t plus step 0.12 in column
            // 42 and 80000 in column 47. A skipped row does not move prevVideoTime, so the next
            // step spans the gap.
            if (full && !bHasBFrame && !std::holds_alternative<std::string>(r[33])) {
                const double t = std::get<double>(r[6]);
                const double step = t - prevVideoTime;
                elapsed += step;
                I(35, audioStart);
                I(36, audioEnd);
                r[42] = t + step;
                r[45] = step;
                r[46] = elapsed;
                I(47, static_cast<int64_t>(std::nearbyint(elapsed * 1000000.0)));
                prevVideoTime = t;
            }
            emit("video");
        } else if (isAudio) {
            const int64_t n = ++audioN;
            // The chosen stream's opened decoder; another stream's own decoder, or its own
            // parameters when it has none.
            const bool chosen = si == audio;
            AVCodecContext* adec = chosen ? actx : streams.Decoder(si);
            AVCodecContext* ctx = chosen || adec ? adec : streams.Context(si);
            if (ctx) factor = streams.Factor(si, factor);
            if (ds) ds->Append();
            av_frame_unref(FAudioDecodedFrame.get());
            common("audio", n, pkt.get());
            I(5, pkt->pts);
            F(6, timeOf(pkt->pts));
            I(7, pkt->pts);
            F(8, timeOf(pkt->pts));
            const int64_t best = ctx ? guess(chosen, ctx, pkt.get()) : pkt->pts;
            I(9, best);
            F(10, timeOf(best));
            T(15, ctx ? GetAudioFmt(ctx->sample_fmt) : std::string("unknown"));
            I(16, ctx ? ctx->sample_rate : 0);
            // An int64_t 0 stands for a count not known yet. It has to be set, as the sample range
            // below reads column 17 with std::get.
            I(17, 0);
            I(18, ctx ? ctx->ch_layout.nb_channels : 0);
            T(19, ctx ? GetChannelLayout(ctx->ch_layout.nb_channels) : std::string("unknown"));
            for (int c : {20, 21, 27, 28, 29}) Z(c);
            if (full) {
                const std::string flagText = GetPktFlagType(pkt->flags);
                const double t10 = std::get<double>(r[10]);
                if (!flagText.empty()) T(33, flagText);
                else if (t10 < 0 || pkt->pos < 0) T(33, "Discard");
            }
            // A reference into the map: 0 means this stream's frame size is not known yet. Packets
            // are decoded until one yields samples; the remembered size then serves the stream's
            // later rows.
            int64_t& samples = samplesOf[si];
            if (samples == 0 && adec) {
                av_packet_unref(copy.get());
                int rc = av_packet_ref(copy.get(), pkt.get());
                if (rc >= 0) rc = avcodec_send_packet(adec, copy.get());
                if (rc >= 0) rc = avcodec_receive_frame(adec, FAudioDecodedFrame.get());
                // A decoder that needs more input before its first frame also lands here. Column
                // 17 stays 0 and the stream's next packet is tried.
                if (rc < 0) {
                    if (!full) T(34, "1");
                } else {
                    const int64_t again = guess(chosen, adec, pkt.get());
                    I(9, again);
                    F(10, timeOf(again));
                    I(17, FAudioDecodedFrame->nb_samples);
                    if (full || text) {
                        // The decoder knows the format only now for some inputs (MPEG-TS).
                        T(15, GetAudioFmt(adec->sample_fmt));
                        I(16, adec->sample_rate);
                        I(18, adec->ch_layout.nb_channels);
                        T(19, GetChannelLayout(adec->ch_layout.nb_channels));
                    }
                }
            }
            I(0, row);
            if (const auto* got = std::get_if<int64_t>(&r[17]); got && *got != 0) samples = *got;
            if (samples != 0) I(17, samples);
            I(25, lastVideo);
            I(26, videoN);
            if (full) {
                // Consecutive ranges of samples: with 1024 per packet the first row has 0 to 1024
                // and the second 1024 to 2048. While the size is unknown, start and end are equal.
                audioStart = audioEnd;
                audioEnd = audioStart + std::get<int64_t>(r[17]);
                I(35, audioStart);
                I(36, audioEnd);
            }
            emit("audio");
        } else {
            const int64_t n = ++subtitleN;
            // Each subtitle stream is decoded by its own decoder; its times count in its
            // packets' time base (a subtitle decoder's own time base is 0/1 in this FFmpeg).
            AVCodecContext* dec = si == subtitle && sctx ? sctx : streams.Decoder(si);
            factor = streams.Factor(si, factor);
            if (ds) ds->Append();
            common("subtitle", n, pkt.get());
            for (int c : {5, 7, 9}) {
                I(c, pkt->pts);
                F(c + 1, timeOf(pkt->pts));
            }
            for (int c : {16, 17, 18, 20, 21, 27, 28, 29}) Z(c);
            const std::string name = dec && dec->codec ? dec->codec->name : "unknown";
            if (!text) T(22, name);
            if (name == "unknown") {
                // Without a decoder, a small packet is tried as plain text. Zero bytes are
                // skipped, and one byte outside 32 to 125 rejects it all: H, i, 0 gives Hi, while
                // H, i, 10 gives an empty text.
                if (pkt->size <= 50) {
                    std::string t;
                    for (int i = 0; i < pkt->size && pkt->data; ++i) {
                        const unsigned char c = pkt->data[i];
                        if (c == 0) continue;
                        if (c < 32 || c > 125) {
                            t.clear();
                            break;
                        }
                        t += static_cast<char>(c);
                    }
                    if (!t.empty()) {
                        T(22, "text");
                        T(24, "T");
                    }
                    T(textColumn, t);
                }
            } else if (name.find("text") != std::string::npos) {
                // Reached for decoders with "text" in their name, such as mov_text. The subtitle
                // held from an earlier packet must be freed before FSubtitle is overwritten, or
                // its rectangles would leak.
                if (FSubtitleHeld) {
                    avsubtitle_free(&FSubtitle);
                    FSubtitleHeld = false;
                }
                FSubtitle = AVSubtitle{};
                int got = 0;
                const int decoded = avcodec_decode_subtitle2(dec, &FSubtitle, &got, pkt.get());
                // Taken from got and not from the return value, so a subtitle that was filled in
                // is freed later even if its text is not used.
                FSubtitleHeld = got != 0;
                if (decoded > 0 && got) {
                    for (int c : {5, 7, 9}) I(c, FSubtitle.pts);
                    std::string subText;
                    // Format 0 is FFmpeg's mark for bitmap subtitles, which have no text. Of
                    // several rectangles only the first is read.
                    if (FSubtitle.format != 0 && FSubtitle.num_rects > 0 && FSubtitle.rects && FSubtitle.rects[0] &&
                        ffdecode_detail::AssEventText(FSubtitle.rects[0]->ass, subText))
                        T(textColumn, subText);
                }
                // A packet that holds no subtitle (an empty cue) is a row like any other: the
                // walk goes on to the end of the input.
            }
            I(0, row);
            I(25, text || full ? videoN : lastVideo);
            I(26, videoN);
            emit("subtitle");
        }
    }
}

}  // namespace orvane

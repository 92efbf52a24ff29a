// Choosing the streams to decode, opening their decoders, the video filter graph and
// returning to the state after opening.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

#include "FFLogger.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvane {

using namespace ffdecode_detail;

namespace ffdecode_detail {
// Formats in two passes: the first measures with no buffer, the second writes. It needs a copied
// argument list because the first pass uses up the original. With "%d" and 42 the measure gives 2,
// the buffer gets 3 bytes to hold the terminator, and the string is trimmed back to 2. An empty or
// failed format gives an empty string.
std::string Fmt(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}
}  // namespace ffdecode_detail

void TFFDecoder::CloseDecoders()
{
    FSeekIndex = -1;
    FDesireVideoIndex = -1;
    FFrameRate = AVRational{0, 0};
    FEOF = FEOFpkt = false;
    FPacketRead = false;
    FReadFailure.clear();
    ResetVideoState();
    // Must follow ResetVideoState, which stores the current picture's time stamp here; cleared
    // earlier, a stamp from the closed file would survive into the next one.
    FLastPTS = AV_NOPTS_VALUE;
    FDesireAudioIndex = -1;
    ResetAudioState();
    FRemainsAudioSize = 0;
    FAudioParam.channels = FAudioParam.freq = FAudioParam.fmt = FAudioParam.st_idx = -1;
    av_channel_layout_uninit(&FAudioParam.channel_layout);
    FreeResampler();
    // These pointers own nothing: they refer to contexts held in FCodecs, so they are nulled along
    // with the slots that free those contexts.
    FVideoCodec = FAudioCodec = FSubtitleCodec = FDataCodec = nullptr;
    FCodecs.clear();  // every stream's decoder context goes with the file
    if (FSubtitleHeld) {
        avsubtitle_free(&FSubtitle);
        FSubtitleHeld = false;
    }
}

void TFFDecoder::FreeResampler()
{
    FAudioParam.swr_ctx.reset();
}

// The source and sink contexts belong to the graph and are freed with it, so their pointers are
// nulled here and never freed on their own.
void TFFDecoder::FreeFilterGraph()
{
    if (Ffilter_graph)
        avfilter_graph_free(&Ffilter_graph);
    Ffilter_graph = nullptr;
    Fbuffersink_ctx = Fbuffersrc_ctx = nullptr;
}

void TFFDecoder::ResetVideoState()
{
    // The last picture's time stamp outlives the reset in FLastPTS. A second reset in a row finds
    // no stamp in FPicture and leaves the saved one alone.
    if (FPicture.PTS != AV_NOPTS_VALUE)
        FLastPTS = FPicture.PTS;
    FPicture.PixFmt = -1;
    FPicture.Width = FPicture.Height = -1;
    FPicture.StreamIndex = -1;
    FPicture.Position = -1;
    FPicture.IsKeyFrame = FPicture.IsInterlaced = FPicture.IsTopFieldFirst = false;
    FPicture.Ready = false;
    FPicture.PictureType = 0;
    FPicture.PTS = FPicture.OriginalDTS = FPicture.OriginalPTS = AV_NOPTS_VALUE;
    FPicture.Frame = nullptr;
    // The filter text is forgotten together with its graph. ConfigureVideoFilters returns early on
    // an equal text, so keeping it would leave the same filters without a graph on the next call.
    Flast_vfilters.clear();
    FreeFilterGraph();
}

void TFFDecoder::ResetAudioState()
{
    FWaveInfo.Channels = FDesireAudioChannels;
    FWaveInfo.SampleRate = FDesireAudioSampleRate;
    FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
    // An unknown sample format gives 0 bytes here and so 0 bytes per second below. Stereo 16-bit
    // at 48000 Hz gives 48000 * 2 * 2 = 192000.
    FWaveInfo.BytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(FDesireAudioSampleFormat));
    FWaveInfo.BytesPerSecond = FWaveInfo.SampleRate * FWaveInfo.Channels * FWaveInfo.BytesPerSample;
    FWaveInfo.PTS = FWaveInfo.OriginalDTS = FWaveInfo.OriginalPTS = FWaveInfo.Duration = AV_NOPTS_VALUE;
    FWaveInfo.StreamIndex = -1;
    FWaveInfo.Ready = false;
    FWaveInfo.Buffer = nullptr;
    FWaveInfo.Size = 0;
    // What ReadAudio had still to hand out was in the audio just dropped.
    FRemainsAudioSize = 0;
}

void TFFDecoder::SetDesireAudioChannels(int v)
{
    // An unchanged value returns before the reset, so setting the same count again in mid-stream
    // does not drop audio still waiting to be handed out.
    if (v == FDesireAudioChannels)
        return;
    FDesireAudioChannels = v;
    // The stored layout described the old channel count, so it goes with it, as does the resampler
    // below.
    av_channel_layout_uninit(&FDesireChannelLayout);
    ResetAudioState();
    FreeResampler();
}

void TFFDecoder::SetDesireAudioSampleRate(int v)
{
    if (v == FDesireAudioSampleRate)
        return;
    FDesireAudioSampleRate = v;
    ResetAudioState();
    FreeResampler();
}

int64_t TFFDecoder::Position()
{
    if (!FileHandle()) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return -1;
    }
    if (!FileHandle()->pb) {
        SetLastError(AV_LOG_WARNING, "cannot get position");
        return -1;
    }
    // A seek by 0 from the current place moves nothing and returns the logical offset, which
    // already allows for bytes the I/O buffer has read ahead.
    return avio_seek(FileHandle()->pb, 0, SEEK_CUR);
}

// Has three outcomes: false when no file is loaded, an exception when the handle is not owned,
// true otherwise. PrepareVideoStream and PrepareAudioStream call it first, so they too can throw
// instead of returning -1.
bool TFFDecoder::CheckSeekable()
{
    if (!FileHandle()) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return false;
    }
    if (!OwnsFileHandle()) {
        SetLastError(AV_LOG_WARNING, "file cannot be seeked, handle is readonly.");
        throw std::runtime_error("file cannot be seeked, handle is readonly.");
    }
    return true;
}

// Makes a stream's context on first request and returns the same one afterwards. It is filled from
// the stream's parameters but not opened; OpenCodec does that. The slot keeps ownership, and a bad
// index or a failed allocation gives null.
AVCodecContext* TFFDecoder::StreamContext(int AStreamIndex)
{
    AVFormatContext* fc = FileHandle();
    if (!fc || AStreamIndex < 0 || AStreamIndex >= static_cast<int>(fc->nb_streams))
        return nullptr;
    // Streams can be added while the file is being read, so the table grows on demand. Growing may
    // move the slots, so a slot reference must not be kept across this call; the contexts
    // themselves stay where they are.
    if (FCodecs.size() < fc->nb_streams)
        FCodecs.resize(fc->nb_streams);
    TCodecSlot& slot = FCodecs[static_cast<size_t>(AStreamIndex)];
    if (!slot.ctx) {
        AVStream* st = fc->streams[AStreamIndex];
        // Held by a local owner until it is complete: if copying the parameters fails, the context
        // is freed and the slot stays empty, so the next call tries again.
        AVCodecContextPtr ctx(avcodec_alloc_context3(nullptr));
        if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0)
            return nullptr;
        // Without it the decoder's time stamps have no base.
        ctx->pkt_timebase = st->time_base;
        ctx->framerate = av_guess_frame_rate(fc, st, nullptr);
        slot.ctx = std::move(ctx);
        slot.opened = slot.draining = false;
    }
    return slot.ctx.get();
}

// A null argument would match the first slot that has no context yet, so CloseCodec and FlushCodec
// both test for null before calling.
TFFDecoder::TCodecSlot* TFFDecoder::SlotOf(const AVCodecContext* ctx)
{
    for (auto& s : FCodecs)
        if (s.ctx.get() == ctx)
            return &s;
    return nullptr;
}

void TFFDecoder::CloseCodec(AVCodecContext*& ctx)
{
    if (!ctx)
        return;
    // A closed decoder starts from the stream's parameters again when it is reopened.
    if (TCodecSlot* s = SlotOf(ctx))
        *s = TCodecSlot{};
    // The counters are keyed by the context's address. A later context may be allocated at the
    // same address and would otherwise inherit the old stream's fault counts.
    FPtsCorrection.erase(ctx);
    ctx = nullptr;
}

// Makes the decoder accept packets again after a drain or a jump. The slot has to follow: pictures
// already taken out but not delivered belong to the old position, and the draining mark would no
// longer be true.
void TFFDecoder::FlushCodec(AVCodecContext* ctx)
{
    if (!ctx)
        return;
    avcodec_flush_buffers(ctx);
    if (TCodecSlot* s = SlotOf(ctx)) {
        s->draining = false;
        s->ready.clear();
    }
}

namespace {

// The stream's own frame rate as the decoder context sees it, in FFmpeg 4's terms: the
// codec's frame rate counts ticks, so it matches the container's only by ticks_per_frame.
AVRational ChooseFrameRate(AVStream* st, const AVCodecContext* ctx, int index, const void* sender)
{
    if (st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0)
        return st->avg_frame_rate;
    const AVRational r = st->r_frame_rate;
    // The product is taken in 64 bits so that a large numerator cannot overflow. With a container
    // rate of 25/1 and 2 ticks per frame, a codec rate of 50/1 matches and is returned; with 1
    // tick per frame it differs, is logged, and 25/1 is returned.
    if (ctx && ctx->framerate.den == r.den &&
        static_cast<int64_t>(r.num) * ctx->ticks_per_frame == ctx->framerate.num)
        return ctx->framerate;
    if (ctx && ctx->framerate.den != 0)
        TFFLogger::Instance().Log(
            sender, kClassName, llInfo,
            Fmt("Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) -> %2.2f (%d/%d)",
                index, av_q2d(ctx->framerate), ctx->framerate.num, ctx->framerate.den,
                r.den ? av_q2d(r) : 0.0, r.num, r.den));
    return r;
}

}  // namespace

// Chooses the stream without opening its decoder. A negative index keeps the present choice, or
// takes the first video stream if there is none; an explicit one must exist and be video. A
// failure returns -1 and leaves the earlier choice untouched.
int TFFDecoder::PrepareVideoStream(int AStreamIndex)
{
    if (!CheckSeekable())
        return -1;
    int index = AStreamIndex;
    if (index < 0) {
        index = FDesireVideoIndex >= 0 ? FDesireVideoIndex : FirstVideoStreamIndex();
        if (index < 0) {
            SetLastError(AV_LOG_ERROR, "no video stream.");
            return -1;
        }
    } else {
        if (index >= StreamCount()) {
            SetLastError(AV_LOG_ERROR, Fmt("stream index #%d is invalid.", index));
            return -1;
        }
        if (FileHandle()->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            SetLastError(AV_LOG_ERROR, Fmt("stream #%d is not video stream.", index));
            return -1;
        }
    }
    // Choosing the same stream again keeps its current picture, filter graph and frame rate; a
    // real change drops them. The context may be null here, which ChooseFrameRate allows for.
    if (index != FDesireVideoIndex) {
        ResetVideoState();
        FFrameRate = ChooseFrameRate(FileHandle()->streams[index], StreamContext(index), index, this);
    }
    FDesireVideoIndex = index;
    FSeekIndex = index;
    return index;
}

int TFFDecoder::PrepareAudioStream(int AStreamIndex)
{
    if (!CheckSeekable())
        return -1;
    int index = AStreamIndex;
    if (index < 0) {
        index = FDesireAudioIndex >= 0 ? FDesireAudioIndex : FirstAudioStreamIndex();
        if (index < 0) {
            SetLastError(AV_LOG_ERROR, "no audio stream.");
            return -1;
        }
    } else {
        if (index >= StreamCount()) {
            SetLastError(AV_LOG_ERROR, Fmt("stream index #%d is invalid.", index));
            return -1;
        }
        if (FileHandle()->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            SetLastError(AV_LOG_ERROR, Fmt("stream #%d is not audio stream.", index));
            return -1;
        }
    }
    if (index != FDesireAudioIndex) {
        ResetAudioState();
        FreeResampler();
    }
    FDesireAudioIndex = index;
    // FSeekIndex is shared with PrepareVideoStream, so the later successful call decides it.
    // DecodeStreams prepares video and then audio, which leaves the audio stream here when there
    // is one.
    FSeekIndex = index;
    return index;
}

// Opens a decoder and stores it in the member passed as current, one per media type, closing
// whichever that member held. A wrong type or missing context fails before anything is closed;
// later failures leave current null.
AVCodecContext* TFFDecoder::OpenCodec(int AStreamIndex, AVMediaType type, AVCodecContext*& current)
{
    AVCodecContext* ctx = StreamContext(AStreamIndex);
    if (!ctx || ctx->codec_type != type) {
        SetLastError(AV_LOG_ERROR, Fmt("Error while opening codec for input file stream #%d", AStreamIndex));
        return nullptr;
    }
    // A video whose picture size the probe did not reach (its first picture comes late in a
    // stream read from a pipe, after the probe's bytes) is opened all the same: the decoder
    // takes the size from the first picture, as FFmpeg's own tools do.
    if (ctx == current) {
        const TCodecSlot& open = FCodecs[static_cast<size_t>(AStreamIndex)];
        // A decoder whose threads hold pictures back, asked for one picture per packet,
        // starts afresh with slice threads (one without frame threads serves every use).
        if (!FPacketByPacket || !open.frameThreads)
            return ctx;
    }
    CloseCodec(current);
    ctx = StreamContext(AStreamIndex);  // closing may have been this very stream's context
    AVStream* st = FileHandle()->streams[AStreamIndex];
    const AVCodec* codec = avcodec_find_decoder(ctx->codec_id);
    if (!codec && type == AVMEDIA_TYPE_AUDIO && ctx->codec_id == AV_CODEC_ID_NONE) {
        char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
        av_fourcc_make_string(tag, ctx->codec_tag);
        // Audio with no codec id but a tag containing "pcm" is taken as 16-bit little-endian
        // samples. The id is set on the context alone, so a reopened stream goes through this test
        // again.
        if (std::strstr(tag, "pcm")) {
            ctx->codec_id = AV_CODEC_ID_PCM_S16LE;
            codec = avcodec_find_decoder(ctx->codec_id);
        }
    }
    if (!codec) {
        SetLastError(AV_LOG_ERROR,
                     Fmt("Unsupported codec (id=%d) for input file stream #%d", static_cast<int>(ctx->codec_id),
                         AStreamIndex));
        return nullptr;
    }
    // An option whose stream specifier FFmpeg cannot read ends the opening with FFmpeg's
    // own words for it, as its command-line tools refuse such an option.
    AVDictionaryPtr opts =
        Options().filter_codec_opts(Options().codec_opts(), ctx->codec_id, FileHandle(), st, codec);
    // Appending keeps flags the caller already gave: "+showall" becomes "+showall+export_mvs".
    if (type == AVMEDIA_TYPE_VIDEO && SideData())
        av_dict_set(opts.slot(), "flags2", "+export_mvs", AV_DICT_APPEND);
    bool frameThreads = false, threadsGiven = false;
    if (type == AVMEDIA_TYPE_VIDEO) {
        // As many threads as the processors allow, as FFmpeg's own tools decode.
        if (!av_dict_get(opts.get(), "threads", nullptr, 0))
            av_dict_set(opts.slot(), "threads", "auto", 0);
        // Has to be read before the default is written below, or the default would look like the
        // caller's own setting.
        threadsGiven = av_dict_get(opts.get(), "thread_type", nullptr, 0) != nullptr;
        if (!threadsGiven) {
            // libavcodec's frame threads export the motion vectors of some pictures late or
            // not at all: a file opened for them is decoded with slice threads.
            frameThreads = !FPacketByPacket && !SideData();
            av_dict_set(opts.slot(), "thread_type", frameThreads ? "frame+slice" : "slice", 0);
        }
    }
    if (avcodec_open2(ctx, codec, opts.slot()) < 0) {
        SetLastError(AV_LOG_ERROR, Fmt("Error while opening codec for input file stream #%d", AStreamIndex));
        // A context that failed to open is not reused.
        FCodecs[static_cast<size_t>(AStreamIndex)] = TCodecSlot{};
        return nullptr;
    }
    TCodecSlot& slot = FCodecs[static_cast<size_t>(AStreamIndex)];
    // The marks are set only after a successful opening; the next call reads frameThreads to
    // decide whether this decoder can be kept.
    slot.opened = true;
    slot.frameThreads = frameThreads;
    slot.threadsGiven = threadsGiven;
    current = ctx;
    return ctx;
}

AVCodecContext* TFFDecoder::OpenVideoCodec(int i) { return OpenCodec(i, AVMEDIA_TYPE_VIDEO, FVideoCodec); }
AVCodecContext* TFFDecoder::OpenAudioCodec(int i) { return OpenCodec(i, AVMEDIA_TYPE_AUDIO, FAudioCodec); }
AVCodecContext* TFFDecoder::OpenSubtitleCodec(int i) { return OpenCodec(i, AVMEDIA_TYPE_SUBTITLE, FSubtitleCodec); }
AVCodecContext* TFFDecoder::OpenDataCodec(int i) { return OpenCodec(i, AVMEDIA_TYPE_DATA, FDataCodec); }

int TFFDecoder::ConfigureVideoFilters(const std::string& AFilters, AVStream* AStream)
{
    if (AFilters == Flast_vfilters) {
        if (AFilters.empty() && Ffilter_graph)
            FreeFilterGraph();
        return 0;
    }
    FreeFilterGraph();
    if (AFilters.empty())
        return 0;
    AVCodecContext* ctx = StreamContext(AStream->index);
    if (!ctx)
        return AVERROR(EINVAL);
    // The sink accepts just the decoder's own pixel format, so filters that work in another one
    // have their output converted back. AV_PIX_FMT_NONE ends the list.
    const AVPixelFormat pixFmts[] = {ctx->pix_fmt, AV_PIX_FMT_NONE};
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    const AVFilter* buffersrc = avfilter_get_by_name("buffer");
    const AVFilter* buffersink = avfilter_get_by_name("buffersink");
    Ffilter_graph = avfilter_graph_alloc();
    int ret = 0;
    if (!outputs || !inputs || !buffersrc || !buffersink || !Ffilter_graph) {
        ret = AVERROR(ENOMEM);
    } else {
        // A zero denominator is raised to 1, so an unset ratio of 0/0 is passed as 0/1, which
        // FFmpeg reads as unknown.
        const AVRational sar{ctx->sample_aspect_ratio.num, std::max(1, ctx->sample_aspect_ratio.den)};
        std::string args = Fmt("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", ctx->width,
                               ctx->height, static_cast<int>(ctx->pix_fmt), AStream->time_base.num,
                               AStream->time_base.den, sar.num, sar.den);
        const AVRational fr = av_guess_frame_rate(FileHandle(), AStream, nullptr);
        // An unknown rate is left out of the arguments instead of being passed as a fraction with
        // a zero in it.
        if (fr.num && fr.den)
            args += Fmt(":frame_rate=%d/%d", fr.num, fr.den);
        if (args.size() > 511)
            args.resize(511);
        ret = avfilter_graph_create_filter(&Fbuffersrc_ctx, buffersrc, "in", args.c_str(), nullptr, Ffilter_graph);
        if (ret < 0) {
            TFFLogger::Instance().Log(this, kClassName, llError, "Cannot create buffer source");
        } else {
            ret = avfilter_graph_create_filter(&Fbuffersink_ctx, buffersink, "out", nullptr, nullptr, Ffilter_graph);
            if (ret < 0) {
                TFFLogger::Instance().Log(this, kClassName, llError, "Cannot create buffer sink");
            } else {
                ret = av_opt_set_int_list(Fbuffersink_ctx, "pix_fmts", pixFmts, AV_PIX_FMT_NONE,
                                          AV_OPT_SEARCH_CHILDREN);
                if (ret < 0)
                    TFFLogger::Instance().Log(this, kClassName, llError, "Cannot set output pixel format");
            }
        }
        if (ret >= 0) {
            // The names look swapped because they are seen from the filter text: the source's open
            // output feeds the text's first input, and the sink's open input takes its last
            // output. The names are duplicated because avfilter_inout_free frees them.
            outputs->name = av_strdup("in");
            outputs->filter_ctx = Fbuffersrc_ctx;
            outputs->pad_idx = 0;
            outputs->next = nullptr;
            inputs->name = av_strdup("out");
            inputs->filter_ctx = Fbuffersink_ctx;
            inputs->pad_idx = 0;
            inputs->next = nullptr;
            // Parsing replaces both lists with whatever is still unconnected, so the two frees
            // below release what is left and not the entries already used.
            ret = avfilter_graph_parse_ptr(Ffilter_graph, AFilters.c_str(), &inputs, &outputs, nullptr);
            if (ret >= 0)
                ret = avfilter_graph_config(Ffilter_graph, nullptr);
            // Recorded once the graph is configured, so a text that failed is built anew on the
            // next call.
            if (ret >= 0)
                Flast_vfilters = AFilters;
        }
    }
    // Reached on success and failure alike; a list that was never allocated or is used up is null,
    // which the call accepts.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (ret < 0)
        FreeFilterGraph();  // a half-built graph is never fed
    return ret;
}

}  // namespace orvane

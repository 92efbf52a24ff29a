#include "FFmpeg.h"

#include "FFLogger.h"
#include "FFPacketTags.h"
#include "LargePageFrames.h"
#include "MediaUrl.h"
#include "WavWriter.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavfilter/version.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

namespace {

void logTask(TFFmpeg* sender, TLogLevel level, const std::string& msg)
{
    TFFLogger::Instance().Log(sender, "TFFEncoder", level, msg);
}

bool endsWithNoCase(const std::string& s, const std::string& suffix)
{
    if (s.size() < suffix.size())
        return false;
    return std::equal(suffix.rbegin(), suffix.rend(), s.rbegin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

int pickStream(AVFormatContext* fc, AVMediaType type)
{
    // As the ffmpeg program picks when nothing is mapped: video by the largest
    // picture, audio by the most channels; a default stream is preferred, the first
    // one wins a tie.
    int best = -1;
    int64_t bestScore = -1;
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const AVStream* st = fc->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type != type)
            continue;
        if (type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        int64_t score = type == AVMEDIA_TYPE_VIDEO ? int64_t(par->width) * par->height : par->ch_layout.nb_channels;
        score += 100000000LL * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS);
        score += 5000000LL * !!(st->disposition & AV_DISPOSITION_DEFAULT);
        if (score > bestScore) {
            bestScore = score;
            best = static_cast<int>(i);
        }
    }
    return best;
}

struct Decoder {
    int index = -1;
    AVStream* stream = nullptr;
    // Before ctx, so that it outlives the decoder's threads that log through its tags.
    std::unique_ptr<TPacketTags> tags = std::make_unique<TPacketTags>();
    // Before ctx too: its pools serve the decoder's threads up to their end.
    std::unique_ptr<TLargePageFrames> frames;
    AVCodecContextPtr ctx;
    AVRational frameRate{0, 1};  // to step the time of pictures that carry none
    bool drained = false;
};

Decoder openDecoder(AVFormatContext* fc, int index)
{
    Decoder d;
    d.index = index;
    d.stream = fc->streams[index];
    const AVCodec* codec = avcodec_find_decoder(d.stream->codecpar->codec_id);
    if (!codec)
        throw std::runtime_error("Decoder (codec " + std::string(avcodec_get_name(d.stream->codecpar->codec_id)) +
                                 ") not found for input stream #0:" + std::to_string(index));
    d.ctx.reset(avcodec_alloc_context3(codec));
    if (!d.ctx)
        throw std::runtime_error("Failed to allocate the decoder context for stream #0:" + std::to_string(index));
    int r = avcodec_parameters_to_context(d.ctx.get(), d.stream->codecpar);
    if (r < 0)
        throw std::runtime_error("Error initializing the decoder for stream #0:" + std::to_string(index) + ": " +
                                 AVErrorText(r));
    d.ctx->pkt_timebase = d.stream->time_base;
    d.frameRate = av_guess_frame_rate(fc, d.stream, nullptr);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "threads", "auto", 0);  // frame and slice threads, as many as cores
    // The tags are what the decoder's contexts carry to say whose they are.
    d.frames = std::make_unique<TLargePageFrames>(d.ctx.get(), d.tags.get());
    r = avcodec_open2(d.ctx.get(), codec, &opts);
    av_dict_free(&opts);
    if (r < 0)
        throw std::runtime_error("Error while opening decoder for input stream #0:" + std::to_string(index) + ": " +
                                 AVErrorText(r));
    return d;
}

// Converts decoded audio to the output's rate, channels and 16-bit samples with the
// resampler's default settings (those the ffmpeg program's filter graph uses).
class AudioConverter {
public:
    AudioConverter(int rate, int channels) : m_rate(rate), m_channels(channels) {}

    // Converts one decoded frame into Output(). False, with `error` saying why and the
    // converter as it was, for a frame it cannot take: a damaged frame that claims a
    // layout no resampler can map, or none at all. Such a frame costs only itself.
    bool Convert(const AVFrame* frame, std::string& error)
    {
        m_out.clear();
        if (!m_swr || frame->format != m_inFormat || frame->sample_rate != m_inRate ||
            av_channel_layout_compare(&frame->ch_layout, &m_inLayout) != 0) {
            SwrContextPtr next = setUp(frame, error);
            if (!next)
                return false;
            // What the old resampler still holds is let go, not flushed: the ffmpeg
            // program rebuilds its filter graph for new audio parameters the same way,
            // and the output must hold its samples.
            m_swr = std::move(next);
            av_channel_layout_uninit(&m_inLayout);
            av_channel_layout_copy(&m_inLayout, &frame->ch_layout);
            m_inFormat = frame->format;
            m_inRate = frame->sample_rate;
        }
        const int maxOut = swr_get_out_samples(m_swr.get(), frame->nb_samples);
        return convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, std::max(maxOut, 0),
                       error);
    }

    const std::vector<uint8_t>& Output() const { return m_out; }

    // What the resampler still holds, at the end of the stream; `error` is set when
    // not all of it could be had.
    std::vector<uint8_t> Flush(std::string& error)
    {
        std::vector<uint8_t> all;
        while (m_swr && convert(nullptr, 0, 4096, error) && !m_out.empty())
            all.insert(all.end(), m_out.begin(), m_out.end());
        return all;
    }

    ~AudioConverter() { av_channel_layout_uninit(&m_inLayout); }

private:
    SwrContextPtr setUp(const AVFrame* frame, std::string& error) const
    {
        AVChannelLayout in{};
        // A layout the source leaves open is read as the usual one for that many channels.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in, frame->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&in, &frame->ch_layout);
        AVChannelLayout out{};
        av_channel_layout_default(&out, m_channels);
        SwrContext* raw = nullptr;
        int r = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_S16, m_rate, &in,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        SwrContextPtr swr(raw);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (r >= 0)
            r = swr_init(swr.get());
        if (r < 0) {
            char layout[128] = "none";
            av_channel_layout_describe(&frame->ch_layout, layout, sizeof layout);
            const char* format = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
            error = "Cannot set up the audio resampler for " + std::to_string(frame->ch_layout.nb_channels) +
                    " channels (" + layout + "), " + std::to_string(frame->sample_rate) + " Hz, " +
                    (format ? format : "no sample format") + ": " + AVErrorText(r);
            return nullptr;
        }
        return swr;
    }

    bool convert(const uint8_t** in, int inCount, int maxOut, std::string& error)
    {
        // Room for what the resampler may write in whole vectors beyond the samples it
        // reports; the vector is cut to those samples below.
        m_out.resize(static_cast<size_t>(maxOut) * m_channels * 2 + AV_INPUT_BUFFER_PADDING_SIZE);
        uint8_t* outPtr = m_out.data();
        const int got = maxOut > 0 ? swr_convert(m_swr.get(), &outPtr, maxOut, in, inCount) : 0;
        if (got < 0) {
            m_out.clear();
            error = "Error while converting audio: " + AVErrorText(got);
            return false;
        }
        m_out.resize(static_cast<size_t>(got) * m_channels * 2);
        return true;
    }

    int m_rate, m_channels;
    SwrContextPtr m_swr;
    int m_inFormat = -1;
    int m_inRate = 0;
    AVChannelLayout m_inLayout{};
    std::vector<uint8_t> m_out;
};

// libavfilter and the thirty libraries it brings along are loaded only by a task whose
// output filters its pictures: a task without a filter graph (the indexer's) neither
// pays their start-up nor carries their memory.
struct FilterApi {
    AVFilterGraph* (*graph_alloc)();
    void (*graph_free)(AVFilterGraph**);
    const AVFilter* (*get_by_name)(const char*);
    int (*graph_create_filter)(AVFilterContext**, const AVFilter*, const char*, const char*, void*, AVFilterGraph*);
    AVFilterInOut* (*inout_alloc)();
    void (*inout_free)(AVFilterInOut**);
    int (*graph_parse_ptr)(AVFilterGraph*, const char*, AVFilterInOut**, AVFilterInOut**, void*);
    int (*graph_config)(AVFilterGraph*, void*);
    int (*buffersrc_add_frame_flags)(AVFilterContext*, AVFrame*, int);
    int (*buffersink_get_frame)(AVFilterContext*, AVFrame*);
    AVRational (*buffersink_get_time_base)(const AVFilterContext*);
};

// The loaded library's entry points, or null with `error` naming what is missing.
const FilterApi* filterApi(std::string& error)
{
    static const std::string name = "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR);
    static std::string failure;
    static const FilterApi* api = []() -> const FilterApi* {
        void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept for the process
        if (!lib) {
            const char* why = ::dlerror();
            failure = "Cannot load " + name + ": " + (why ? why : "unknown error");
            return nullptr;
        }
        static FilterApi a;
        bool complete = true;
        auto get = [&](auto& fn, const char* symbol) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, symbol));
            if (!fn) {
                complete = false;
                failure = "Cannot load " + name + ": " + symbol + " is missing";
            }
        };
        get(a.graph_alloc, "avfilter_graph_alloc");
        get(a.graph_free, "avfilter_graph_free");
        get(a.get_by_name, "avfilter_get_by_name");
        get(a.graph_create_filter, "avfilter_graph_create_filter");
        get(a.inout_alloc, "avfilter_inout_alloc");
        get(a.inout_free, "avfilter_inout_free");
        get(a.graph_parse_ptr, "avfilter_graph_parse_ptr");
        get(a.graph_config, "avfilter_graph_config");
        get(a.buffersrc_add_frame_flags, "av_buffersrc_add_frame_flags");
        get(a.buffersink_get_frame, "av_buffersink_get_frame");
        get(a.buffersink_get_time_base, "av_buffersink_get_time_base");
        return complete ? &a : nullptr;
    }();
    if (!api)
        error = failure;
    return api;
}

// The pictures of the output: the decoded ones run through the output's filter graph
// ("null" when it has none), built for the pictures that come and built anew, after
// the old one has given what it holds, when their size or format changes.
class VideoFilter {
public:
    explicit VideoFilter(std::string description)
        : m_description(description.empty() ? "null" : std::move(description))
    {
    }

    // Builds a graph for pictures of this kind; false with `error` when it cannot be built.
    bool Build(int width, int height, int format, AVRational timeBase, AVRational sar, std::string& error)
    {
        m_api = filterApi(error);
        if (!m_api)
            return false;
        m_graph = GraphPtr(m_api->graph_alloc(), GraphDeleter{m_api});
        m_src = m_sink = nullptr;
        if (!m_graph) {
            error = "Out of memory.";
            return false;
        }
        // One filter thread: the graph runs beside the decoder's own threads.
        m_graph->nb_threads = 1;
        char args[256];
        std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", width,
                      height, format, timeBase.num, timeBase.den, sar.num, sar.den > 0 ? sar.den : 1);
        const FilterApi& f = *m_api;
        int r = f.graph_create_filter(&m_src, f.get_by_name("buffer"), "in", args, nullptr, m_graph.get());
        if (r >= 0)
            r = f.graph_create_filter(&m_sink, f.get_by_name("buffersink"), "out", nullptr, nullptr, m_graph.get());
        AVFilterInOut* outputs = f.inout_alloc();
        AVFilterInOut* inputs = f.inout_alloc();
        if (r >= 0 && (!outputs || !inputs))
            r = AVERROR(ENOMEM);
        if (r >= 0) {
            outputs->name = av_strdup("in");
            outputs->filter_ctx = m_src;
            inputs->name = av_strdup("out");
            inputs->filter_ctx = m_sink;
            r = f.graph_parse_ptr(m_graph.get(), m_description.c_str(), &inputs, &outputs, nullptr);
        }
        f.inout_free(&inputs);
        f.inout_free(&outputs);
        if (r >= 0)
            r = f.graph_config(m_graph.get(), nullptr);
        if (r < 0) {
            error = "Error initializing the video filter '" + m_description + "': " + AVErrorText(r);
            m_graph.reset();
            return false;
        }
        m_width = width;
        m_height = height;
        m_format = format;
        return true;
    }

    bool Matches(const AVFrame* f) const
    {
        return m_graph && f->width == m_width && f->height == m_height && f->format == m_format;
    }
    bool Built() const { return static_cast<bool>(m_graph); }
    AVRational OutputTimeBase() const { return m_api->buffersink_get_time_base(m_sink); }

    // Hands a picture in (null: the end of the pictures); `out` gets every filtered one.
    template <typename Out>
    void Push(AVFrame* in, AVFrame* filtered, Out&& out)
    {
        int r = m_api->buffersrc_add_frame_flags(m_src, in, AV_BUFFERSRC_FLAG_KEEP_REF);
        if (r < 0 && r != AVERROR_EOF)
            throw std::runtime_error("Error while filtering: " + AVErrorText(r));
        for (;;) {
            r = m_api->buffersink_get_frame(m_sink, filtered);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0)
                throw std::runtime_error("Error while filtering: " + AVErrorText(r));
            struct Unref {
                AVFrame* f;
                ~Unref() { av_frame_unref(f); }
            } unref{filtered};
            out(filtered);
        }
    }

private:
    struct GraphDeleter {
        const FilterApi* api;
        void operator()(AVFilterGraph* g) const { api->graph_free(&g); }
    };
    using GraphPtr = std::unique_ptr<AVFilterGraph, GraphDeleter>;

    std::string m_description;
    const FilterApi* m_api = nullptr;
    GraphPtr m_graph{nullptr, GraphDeleter{nullptr}};
    AVFilterContext* m_src = nullptr;
    AVFilterContext* m_sink = nullptr;
    int m_width = 0, m_height = 0, m_format = -1;
};

}  // namespace

bool TFFmpeg::openInputContext(std::string& error)
{
    const AVInputFormat* fmt = nullptr;
    if (!m_in.ForcedFormat.empty()) {
        fmt = av_find_input_format(m_in.ForcedFormat.c_str());
        if (!fmt) {
            error = "Unknown input format: " + m_in.ForcedFormat;
            return false;
        }
    }
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, MediaUrl(m_inputOptions.FileName, fmt).c_str(), fmt, nullptr);
    if (r < 0) {
        error = m_inputOptions.FileName + ": " + AVErrorText(r);
        return false;
    }
    m_input.reset(raw);
    r = avformat_find_stream_info(m_input.get(), nullptr);
    if (r < 0)
        logTask(this, llWarning, m_inputOptions.FileName + ": could not find codec parameters");
    return true;
}

bool TFFmpeg::OpenInput(const std::string& fileName, const TInputOptions& options, std::string& error)
{
    m_inputOptions = options;
    m_inputOptions.FileName = fileName;
    if (!options.Presets.empty()) {
        error = "Presets are not supported.";
        return false;
    }
    if (!ParseInputOptions(options.Options, m_in, error))
        return false;
    m_inputUsed = false;
    return openInputContext(error);
}

bool TFFmpeg::SetOutput(const std::string& fileName, const TOutputOptions& options, std::string& error)
{
    m_hasOutput = false;
    if (!m_input) {
        error = "The task has no input.";
        return false;
    }
    if (options.VideoInputHook || options.VideoOutputHook || options.AudioInputHook || options.AudioOutputHook) {
        error = "Only the frame hooks are supported.";
        return false;
    }
    if (!options.Presets.empty()) {
        error = "Presets are not supported.";
        return false;
    }
    TParsedOutputOptions out;
    if (!ParseOutputOptions(options.Options, out, error))
        return false;
    TOutputFormat format = out.Format;
    if (format == TOutputFormat::Guess) {
        if (!endsWithNoCase(fileName, ".wav")) {
            error = "Unable to find a suitable output format for '" + fileName + "'";
            return false;
        }
        format = TOutputFormat::Wav;
    }

    AVFormatContext* fc = m_input.get();
    int video = -1, audio = -1;
    if (out.Map) {
        const TStreamMap& m = *out.Map;
        int found = -1;
        if (m.MediaType == 0) {
            if (m.Index < static_cast<int>(fc->nb_streams))
                found = m.Index;
        } else {
            const AVMediaType want = m.MediaType == 'v' ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
            int n = 0;
            for (unsigned i = 0; i < fc->nb_streams && found < 0; ++i)
                if (fc->streams[i]->codecpar->codec_type == want && n++ == m.Index)
                    found = static_cast<int>(i);
        }
        if (found < 0) {
            error = "Stream map '0:" + (m.MediaType ? std::string(1, m.MediaType) + ":" : std::string()) +
                    std::to_string(m.Index) + "' matches no streams.";
            return false;
        }
        const AVMediaType type = fc->streams[found]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && !out.DisableVideo)
            video = found;
        else if (type == AVMEDIA_TYPE_AUDIO && !out.DisableAudio)
            audio = found;
        else if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
            error = "Stream #0:" + std::to_string(found) + " is neither video nor audio.";
            return false;
        }
    } else {
        // WAV holds no pictures, so only the null output takes a video stream.
        if (!out.DisableVideo && format == TOutputFormat::Null)
            video = pickStream(fc, AVMEDIA_TYPE_VIDEO);
        if (!out.DisableAudio)
            audio = pickStream(fc, AVMEDIA_TYPE_AUDIO);
    }
    if (video >= 0 && format == TOutputFormat::Wav) {
        error = "The WAV output cannot take the video stream #0:" + std::to_string(video) + ".";
        return false;
    }
    if (video < 0 && audio < 0) {
        error = "Output file #0 does not contain any stream";
        return false;
    }
    if (video >= 0 && !out.VideoFilter.empty()) {
        // A graph that cannot be built is refused now, not when the task runs.
        const AVStream* st = fc->streams[video];
        const AVCodecParameters* par = st->codecpar;
        VideoFilter check(out.VideoFilter);
        if (!check.Build(par->width > 0 ? par->width : 16, par->height > 0 ? par->height : 16,
                         par->format >= 0 ? par->format : AV_PIX_FMT_YUV420P, st->time_base,
                         par->sample_aspect_ratio, error))
            return false;
    }
    m_outputOptions = options;
    m_outputOptions.FileName = fileName;
    m_out = out;
    m_format = format;
    m_videoIndex = video;
    m_audioIndex = audio;
    m_hasOutput = true;
    return true;
}

TFFmpeg::~TFFmpeg()
{
    waitClosed();
}

void TFFmpeg::waitClosed()
{
    if (m_closing.joinable())
        m_closing.join();
}

void TFFmpeg::closeLater(std::function<void()> close)
{
    waitClosed();
    try {
        m_closing = std::thread(std::move(close));
    } catch (const std::system_error&) {
        close();  // no thread to be had: let them go here
    }
}

void TFFmpeg::Run(const std::atomic<bool>& stop)
{
    waitClosed();
    if (!m_hasOutput)
        throw std::runtime_error("The task has no output.");
    if (m_inputUsed) {
        std::string error;
        m_input.reset();
        if (!openInputContext(error))
            throw std::runtime_error(error);
    }
    m_inputUsed = true;
    AVFormatContext* fc = m_input.get();
    for (unsigned i = 0; i < fc->nb_streams; ++i)
        fc->streams[i]->discard = (static_cast<int>(i) == m_videoIndex || static_cast<int>(i) == m_audioIndex)
                                      ? AVDISCARD_DEFAULT
                                      : AVDISCARD_ALL;

    Decoder video, audio;
    if (m_videoIndex >= 0)
        video = openDecoder(fc, m_videoIndex);
    if (m_audioIndex >= 0)
        audio = openDecoder(fc, m_audioIndex);

    std::unique_ptr<TWavWriter> wav;
    std::unique_ptr<AudioConverter> converter;
    if (m_format == TOutputFormat::Wav && audio.ctx) {
        const int rate = m_out.SampleRate ? m_out.SampleRate : audio.ctx->sample_rate;
        const int channels = m_out.Channels ? m_out.Channels : audio.ctx->ch_layout.nb_channels;
        if (rate <= 0 || channels <= 0)
            throw std::runtime_error("The audio stream #0:" + std::to_string(m_audioIndex) +
                                     " has no sample rate or channels.");
        wav = std::make_unique<TWavWriter>(m_outputOptions.FileName, rate, channels, 16);
        converter = std::make_unique<AudioConverter>(rate, channels);
    }

    TFFLogger& logger = TFFLogger::Instance();
    AVFramePtr frame = MakeAVFrame();
    AVPacketPtr pkt = MakeAVPacket();
    if (!frame || !pkt)
        throw std::runtime_error("Out of memory.");

    int frameNumber = 0;
    int64_t ptsUs = 0;

    // The output's pictures go through a filter graph only when somebody looks at them:
    // the null output alone takes them as they are, at no cost.
    const bool filtering = video.ctx && (OnOutputFrameHook || !m_out.VideoFilter.empty());
    VideoFilter filter(m_out.VideoFilter);
    AVFramePtr filtered = filtering ? MakeAVFrame() : nullptr;
    if (filtering && !filtered)
        throw std::runtime_error("Out of memory.");
    // Output times start at the input's start, as the ffmpeg program's do.
    const int64_t startOffset = video.ctx && fc->start_time != AV_NOPTS_VALUE
                                    ? av_rescale_q(fc->start_time, AV_TIME_BASE_Q, video.stream->time_base)
                                    : 0;
    int outputNumber = 0;
    // Packet fields of the picture decoded last: the output hook's pictures come from it.
    struct PacketFields {
        int64_t pos = -1, size = 0, coded = 0, pts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE;
        int pict_type = 0, flags = 0;
    } last;
    auto onFiltered = [&](AVFrame* f) {
        ++outputNumber;
        if (!OnOutputFrameHook)
            return;
        TFrameHookPicture pic{};
        for (int i = 0; i < 8; ++i) {
            pic.data[i] = f->data[i];
            pic.linesize[i] = f->linesize[i];
        }
        pic.Frame = f;
        const int64_t us = f->pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(f->pts, filter.OutputTimeBase(), AV_TIME_BASE_Q);
        OnOutputFrameHook(this, &pic, f->format, outputNumber, f->width, f->height, us, last.pos, last.size,
                          last.coded, last.pict_type, last.pts, last.dts, last.flags);
    };
    auto filterFrame = [&](AVFrame* f) {
        if (!filter.Matches(f)) {
            if (filter.Built())
                filter.Push(nullptr, filtered.get(), onFiltered);  // what the old graph holds
            std::string error;
            if (!filter.Build(f->width, f->height, f->format, video.stream->time_base, f->sample_aspect_ratio, error))
                throw std::runtime_error(error);
        }
        f->pts = f->best_effort_timestamp == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : f->best_effort_timestamp - startOffset;
        filter.Push(f, filtered.get(), onFiltered);
    };

    auto onVideoFrame = [&](AVFrame* f) {
        ++frameNumber;
        // Read before anything could replace pts with a best-effort value.
        const int64_t pkt_pts = f->pts;
        if (f->best_effort_timestamp != AV_NOPTS_VALUE)
            ptsUs = av_rescale_q(f->best_effort_timestamp, video.stream->time_base, AV_TIME_BASE_Q);
        else if (video.frameRate.num > 0 && video.frameRate.den > 0)
            ptsUs += av_rescale_q(1, av_inv_q(video.frameRate), AV_TIME_BASE_Q);
        last = PacketFields{f->pkt_pos, f->pkt_size, f->coded_picture_number, pkt_pts, f->pkt_dts, f->pict_type,
                            f->flags};
        if (OnInputFrameHook) {
            TFrameHookPicture pic{};
            for (int i = 0; i < 8; ++i) {
                pic.data[i] = f->data[i];
                pic.linesize[i] = f->linesize[i];
            }
            pic.Frame = f;
            OnInputFrameHook(this, &pic, f->format, frameNumber, f->width, f->height, ptsUs, f->pkt_pos,
                             f->pkt_size, f->coded_picture_number, f->pict_type, pkt_pts, f->pkt_dts, f->flags);
        }
        if (filtering)
            filterFrame(f);
    };
    auto onAudioFrame = [&](AVFrame* f) {
        if (!converter)
            return;
        std::string error;
        if (!converter->Convert(f, error)) {
            logTask(this, llError, "Audio frame of stream #0:" + std::to_string(m_audioIndex) + " at packet " +
                                       std::to_string(f->pkt_pos) + " skipped. " + error);
            return;
        }
        const auto& bytes = converter->Output();
        if (!bytes.empty())
            wav->Write(bytes.data(), bytes.size());
    };

    auto receiveAll = [&](Decoder& d) {
        for (;;) {
            const int r = avcodec_receive_frame(d.ctx.get(), frame.get());
            if (r == AVERROR(EAGAIN))
                return;
            if (r == AVERROR_EOF) {
                d.drained = true;
                return;
            }
            if (r < 0) {
                logTask(this, llError, "Error while decoding stream #0:" + std::to_string(d.index) + ": " +
                                           AVErrorText(r));
                return;
            }
            // Unreferenced even when a handler throws, so the picture goes back to the decoder.
            struct Unref {
                AVFrame* f;
                ~Unref() { av_frame_unref(f); }
            } unref{frame.get()};
            if (&d == &video)
                onVideoFrame(frame.get());
            else
                onAudioFrame(frame.get());
        }
    };
    auto decode = [&](Decoder& d, const AVPacket* p) {
        int r = avcodec_send_packet(d.ctx.get(), p);
        if (r == AVERROR(EAGAIN)) {
            receiveAll(d);
            r = avcodec_send_packet(d.ctx.get(), p);
        }
        if (r < 0 && r != AVERROR_EOF)
            logTask(this, llError, "Error while decoding stream #0:" + std::to_string(d.index) + ": " +
                                       AVErrorText(r));
        receiveAll(d);
    };

    while (!stop.load()) {
        const int r = av_read_frame(fc, pkt.get());
        if (r == AVERROR(EAGAIN))
            continue;
        if (r < 0) {
            if (r != AVERROR_EOF)
                logTask(this, llError, m_inputOptions.FileName + ": " + AVErrorText(r));
            break;
        }
        struct Unref {
            AVPacket* p;
            ~Unref() { av_packet_unref(p); }
        } unref{pkt.get()};
        Decoder* d = pkt->stream_index == video.index && video.ctx   ? &video
                     : pkt->stream_index == audio.index && audio.ctx ? &audio
                                                                     : nullptr;
        if (!d)
            continue;
        // The decoding that takes this packet, on whichever frame thread, logs with it.
        d->tags->Tag(d->ctx.get(), logger.SetPacket(pkt->pos, pkt->size));
        decode(*d, pkt.get());
    }
    // The end of the input: what the decoders still hold comes out now, so no picture is lost.
    if (!stop.load()) {
        if (video.ctx)
            decode(video, nullptr);
        if (filtering && filter.Built())
            filter.Push(nullptr, filtered.get(), onFiltered);
        if (audio.ctx)
            decode(audio, nullptr);
    }
    if (wav) {
        std::string error;
        const auto rest = converter->Flush(error);
        if (!error.empty())
            logTask(this, llError, "Audio of stream #0:" + std::to_string(m_audioIndex) + ": " + error);
        if (!rest.empty())
            wav->Write(rest.data(), rest.size());
        wav->Finish();
    }
    // Closing a frame-threaded decoder joins its threads and hands back every picture of
    // its pools, tens of milliseconds for large pictures: the task's end (where the last
    // picture is waited for) does not wait for that. A picture the caller still holds
    // keeps its own buffer.
    auto decoders = std::make_shared<std::pair<Decoder, Decoder>>(std::move(video), std::move(audio));
    closeLater([d = std::move(decoders)]() mutable { d.reset(); });
}

}  // namespace orvane

#pragma once
// The option holder of the decoder: FFmpeg options given by name, routed to the layer
// that knows them (format, codec, scaler, resampler) the way FFmpeg's own command-line
// tools route them, and handed to FFmpeg when a file is opened.

#include "AVPtr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class TFFOptions {
public:
    // Forgets every option given so far (the scaler keeps its bicubic default).
    void init_opts();

    // One option by name; 0 when some layer took it, else a negative FFmpeg error
    // (AVERROR_OPTION_NOT_FOUND when no layer knows the name).
    int opt_default(const std::string& opt, const std::string& arg);

    AVDictionary* format_opts() const { return m_format_opts.get(); }
    AVDictionary* codec_opts() const { return m_codec_opts.get(); }
    AVDictionary* sws_dict() const { return m_sws_dict.get(); }
    AVDictionary* swr_opts() const { return m_swr_opts.get(); }
    bool HasSwsDict() const { return m_sws_dict.get() != nullptr; }

    // The codec options that apply to decoding stream `st` of `s`; a ":"-suffixed option
    // whose stream specifier FFmpeg cannot understand throws
    // std::invalid_argument("invalid stream specifier").
    AVDictionaryPtr filter_codec_opts(AVDictionary* opts, AVCodecID codecId, AVFormatContext* s, AVStream* st,
                                      const AVCodec* codec) const;
    // One filtered dictionary per stream of `s`, for avformat_find_stream_info.
    std::vector<AVDictionaryPtr> setup_find_stream_info_opts(AVFormatContext* s) const;

    // The scaler flags given through the options, -1 when none were given.
    int64_t FetchSwsFlags() const;

private:
    AVDictionaryPtr m_format_opts;
    AVDictionaryPtr m_codec_opts;
    AVDictionaryPtr m_sws_dict;
    AVDictionaryPtr m_swr_opts;
};

}  // namespace orvane

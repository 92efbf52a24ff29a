#pragma once
// Owning pointers for FFmpeg objects: each one freed by the library's own release
// call, so an early return or an exception never leaks a context, packet or frame.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace orvane {

struct AVInputContextDeleter {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct AVCodecContextDeleter {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct AVFrameDeleter {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct AVPacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrContextDeleter {
    void operator()(SwrContext* p) const { swr_free(&p); }
};
struct AVDictionaryDeleter {
    void operator()(AVDictionary* p) const { av_dict_free(&p); }
};
struct AVMallocDeleter {
    void operator()(void* p) const { av_free(p); }
};

// A demuxer context opened with avformat_open_input.
using AVInputContextPtr = std::unique_ptr<AVFormatContext, AVInputContextDeleter>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using AVDictionaryPtr = std::unique_ptr<AVDictionary, AVDictionaryDeleter>;
template <typename T>
using AVMallocPtr = std::unique_ptr<T, AVMallocDeleter>;

inline AVFramePtr MakeAVFrame()
{
    return AVFramePtr(av_frame_alloc());
}
inline AVPacketPtr MakeAVPacket()
{
    return AVPacketPtr(av_packet_alloc());
}

// FFmpeg's text for an error code.
inline std::string AVErrorText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

}  // namespace orvane

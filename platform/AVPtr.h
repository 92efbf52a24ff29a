#pragma once
// Owning pointers for FFmpeg objects: each one freed by the library's own release
// call, so an early return or an exception never leaks a context, packet or frame.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace orvane {

// The pixel format of a number from outside (a stored header, a caller's argument), or
// AV_PIX_FMT_NONE when FFmpeg knows no such format: a number outside the enumeration must
// never be cast to it.
inline AVPixelFormat KnownPixelFormat(int Format)
{
    return Format >= 0 && Format < AV_PIX_FMT_NB ? static_cast<AVPixelFormat>(Format) : AV_PIX_FMT_NONE;
}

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
struct SwsContextDeleter {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct AVCodecParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct AVMallocDeleter {
    void operator()(void* p) const { av_free(p); }
};

// A demuxer context: avformat_close_input frees it whether or not it was opened.
using AVFormatContextPtr = std::unique_ptr<AVFormatContext, AVInputContextDeleter>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, AVCodecParserDeleter>;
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

// An AVDictionary owned by its holder; `get()` for reading, `slot()` for the calls
// that fill or replace it.
class AVDictionaryPtr {
public:
    AVDictionaryPtr() = default;
    explicit AVDictionaryPtr(AVDictionary* d) : m_dict(d) {}
    ~AVDictionaryPtr() { av_dict_free(&m_dict); }
    AVDictionaryPtr(const AVDictionaryPtr& other) { av_dict_copy(&m_dict, other.m_dict, 0); }
    AVDictionaryPtr& operator=(const AVDictionaryPtr& other)
    {
        if (this != &other) {
            av_dict_free(&m_dict);
            av_dict_copy(&m_dict, other.m_dict, 0);
        }
        return *this;
    }
    AVDictionaryPtr(AVDictionaryPtr&& other) noexcept : m_dict(other.m_dict) { other.m_dict = nullptr; }
    AVDictionaryPtr& operator=(AVDictionaryPtr&& other) noexcept
    {
        if (this != &other) {
            av_dict_free(&m_dict);
            m_dict = other.m_dict;
            other.m_dict = nullptr;
        }
        return *this;
    }
    AVDictionary* get() const { return m_dict; }
    AVDictionary** slot() { return &m_dict; }
    void reset() { av_dict_free(&m_dict); }
    int count() const { return av_dict_count(m_dict); }

private:
    AVDictionary* m_dict = nullptr;
};

// FFmpeg's text for an error code.
inline std::string AVErrorText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

}  // namespace orvane

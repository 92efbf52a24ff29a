#pragma once
// Owning handles for the FFmpeg objects the decoder and the YUV handler create, so that
// every early return releases what was made so far.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace orvane {

struct AVFormatContextCloser {
    void operator()(AVFormatContext* ctx) const
    {
        // Opened contexts need avformat_close_input; one that never got opened does too
        // (it frees a bare allocation as well).
        avformat_close_input(&ctx);
    }
};
struct AVCodecContextDeleter {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct AVFrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AVPacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsContextDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

using AVFormatContextPtr = std::unique_ptr<AVFormatContext, AVFormatContextCloser>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;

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

}  // namespace orvane

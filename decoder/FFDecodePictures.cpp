// Picture conversion and frame buffers: single frames and packed picture buffers,
// apart from the open file.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane {

using namespace ffdecode_detail;

// Writes the picture as a text header followed by RGB24 rows without padding. lData works both
// ways: zero on entry forces the header to be written, and on success it receives the total bytes.
// Every failure returns before pData or lData is changed.
bool TFFDecoder::ConvertFrame2RGBQV(const AVFrame* pFrame, int iWidth, int iHeight, uint8_t* pData, int64_t& lData,
                                    int64_t lCapacity)
{
    if (!pFrame || !pData || pFrame->width <= 0 || pFrame->height <= 0 || !ScalerReads(pFrame->format))
        return false;
    int w = pFrame->width, h = pFrame->height;
    // Limits apply only when both are positive, and a picture that already fits is never enlarged.
    // Width is fitted first, then height if still too tall: 1080x1920 into 640x480 gives 640x1138,
    // then 270x480.
    if (iWidth > 0 && iHeight > 0 && (w > iWidth || h > iHeight)) {
        const double r = static_cast<double>(w) / h;
        w = iWidth;
        h = static_cast<int>(std::nearbyint(iWidth / r));
        if (h > iHeight) {
            h = iHeight;
            w = static_cast<int>(std::nearbyint(iHeight * r));
        }
        // Rounding can reach zero for extreme shapes: 4000x1 into 100x100 gives a height of 0.025,
        // which becomes 0 and is raised to 1.
        w = std::max(w, 1);
        h = std::max(h, 1);
    }
    const std::string header = Fmt("P6\r%d %d\r255\r", w, h);
    // Alignment 1 means no row padding, so 640x360 needs 691200 bytes, plus 15 for its header.
    const int rgbSize = av_image_get_buffer_size(AV_PIX_FMT_RGB24, w, h, 1);
    if (rgbSize < 0)
        return false;
    const int64_t total = rgbSize + static_cast<int64_t>(header.size());
    // The caller's buffer must hold the whole image; a smaller one is refused untouched.
    if (lCapacity < total)
        return false;
    SwsContextPtr sws(sws_getContext(pFrame->width, pFrame->height, static_cast<AVPixelFormat>(pFrame->format), w, h,
                                     AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws)
        return false;
    // The scaler writes into a padded frame of its own; the caller's buffer gets exact rows.
    AVFramePtr rgb = MakeAVFrame();
    if (!rgb)
        return false;
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = w;
    rgb->height = h;
    if (av_frame_get_buffer(rgb.get(), 0) < 0)
        return false;
    // The scaler returns the number of rows written, so a partial picture also counts as failure.
    if (sws_scale(sws.get(), pFrame->data, pFrame->linesize, 0, pFrame->height, rgb->data, rgb->linesize) != h)
        return false;
    if (lData == 0 || std::memcmp(pData, header.data(), header.size()) != 0)
        std::memcpy(pData, header.data(), header.size());
    av_image_copy_to_buffer(pData + header.size(), rgbSize, rgb->data, rgb->linesize, AV_PIX_FMT_RGB24, w, h, 1);
    lData = total;
    return true;
}

// Succeeds only when lBufferSize equals the packed picture size exactly, which GetBufferSize gives
// for the same frame. A larger buffer is filled but still yields false.
bool TFFDecoder::CopyFrameBuffer(const AVFrame* pFrame, uint8_t* pBuffer, int64_t lBufferSize)
{
    if (!pFrame || !pBuffer || lBufferSize <= 0 || lBufferSize > INT32_MAX)
        return false;
    const int n = av_image_copy_to_buffer(pBuffer, static_cast<int>(lBufferSize), pFrame->data, pFrame->linesize,
                                          static_cast<AVPixelFormat>(pFrame->format), pFrame->width, pFrame->height,
                                          1);
    return n == lBufferSize;
}

// Builds a frame with the source's properties and dimensions whose planes point into pBuffer; the
// pixels are not filled here. The frame does not own that memory, so pBuffer must outlive it.
AVFramePtr TFFDecoder::CopyFrame(const AVFrame* pFrame, AVMallocPtr<uint8_t>& pBuffer, int64_t& lBufferSize)
{
    if (!pFrame)
        return nullptr;
    AVFramePtr f = MakeAVFrame();
    if (!f || av_frame_copy_props(f.get(), pFrame) < 0)
        return nullptr;
    f->width = pFrame->width;
    f->height = pFrame->height;
    f->format = pFrame->format;
    const auto fmt = static_cast<AVPixelFormat>(pFrame->format);
    const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
    if (size <= 0)
        return nullptr;
    // Any block pBuffer held before is freed here. The extra padding is not counted in
    // lBufferSize.
    pBuffer.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!pBuffer)
        return nullptr;
    lBufferSize = size;
    av_image_fill_arrays(f->data, f->linesize, pBuffer.get(), fmt, f->width, f->height, 1);
    return f;
}

// Without a frame argument the last decoded frame is measured. Zero stands for no frame as well as
// for a format or size FFmpeg rejects.
int64_t TFFDecoder::GetBufferSize(const AVFrame* pFrame) const
{
    const AVFrame* f = pFrame ? pFrame : FDecodedFrame.get();
    if (!f)
        return 0;
    const int n = av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
    return n > 0 ? n : 0;
}

bool TFFDecoder::FreeBuffer(AVMallocPtr<uint8_t>& ptr)
{
    ptr.reset();
    return true;
}

bool TFFDecoder::FreeVideoFrame(AVFramePtr& pFrame)
{
    pFrame.reset();
    return true;
}

// Outputs are filled step by step, so a failed call can leave the file open in pFmtCtx. pStream is
// borrowed from pFmtCtx and dangles once that is reset.
bool TFFDecoder::LoadFileForVideoDecoding(const std::string& FilePath, const AVCodec*& pCodec,
                                          AVCodecContextPtr& pCodecCtx, AVFormatContextPtr& pFmtCtx,
                                          AVStream*& pStream, int& VideoIndex)
{
    pFmtCtx.reset();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, FilePath.c_str(), nullptr, nullptr) != 0)
        return false;
    // Ownership passes only after a successful open, because FFmpeg frees the context itself when
    // opening fails.
    pFmtCtx.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0)
        return false;
    VideoIndex = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &pCodec, 0);
    if (VideoIndex < 0)
        return false;
    pStream = raw->streams[VideoIndex];
    pCodecCtx.reset(avcodec_alloc_context3(pCodec));
    if (!pCodecCtx || avcodec_parameters_to_context(pCodecCtx.get(), pStream->codecpar) < 0)
        return false;
    // The stream parameters carry no time base, so it is set separately for the decoder to
    // interpret packet times.
    pCodecCtx->pkt_timebase = pStream->time_base;
    return avcodec_open2(pCodecCtx.get(), pCodec, nullptr) >= 0;
}

bool TFFDecoder::CloseFileForVideoDecoding(AVCodecContextPtr& pCodecCtx, AVFormatContextPtr& pFmtCtx)
{
    pFmtCtx.reset();
    pCodecCtx.reset();
    return true;
}

bool TFFDecoder::DecodeVideoFrame()
{
    AVCodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    AVFramePtr frame = MakeAVFrame();
    AVPacketPtr pkt = MakeAVPacket();
    // A context without a codec refuses the packet; the answer is not looked at.
    if (ctx && frame && pkt && avcodec_send_packet(ctx.get(), pkt.get()) >= 0)
        avcodec_receive_frame(ctx.get(), frame.get());
    return true;
}

}  // namespace orvane

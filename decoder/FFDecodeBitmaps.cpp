// The current picture as a bitmap or as the bytes of a picture file: binary PPM (RGB24,
// "P6\r%d %d\r255\r" header) and raw planes.

#include "FFDecode.h"
#include "FormatConverter.h"
#include "FFDecodeInternal.h"
#include "Stream.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane {

using ffdecode_detail::Fmt;

namespace ffdecode_detail {
// Tells whether swscale can take this format as input. Hardware surface formats fail here, because
// their data pointers do not refer to ordinary pixel rows.
bool ScalerReads(int format) {
    const AVPixelFormat fmt = KnownPixelFormat(format);
    return fmt != AV_PIX_FMT_NONE && av_pix_fmt_desc_get(fmt) && sws_isSupportedInput(fmt);
}
}  // namespace ffdecode_detail

namespace {

// Converts planes into a bitmap of the decoder's depth (24-bit B,G,R or 32-bit B,G,R,x
// bytes, as the Windows bitmap holds them). The scaler writes into a padded picture of
// FFmpeg's own, whose rows are then copied into the bitmap's.
bool PlanesToBitmap(const uint8_t* const data[4], const int linesize[4], int format, int width, int height, int bits,
                    int64_t flags, QImage& bmp) {
    // The picture keeps its size; just the pixel format changes. On any failure bmp is left as it
    // was, and the callers decide what to show instead.
    if (width <= 0 || height <= 0 || !data || !data[0]) return false;
    if (!ffdecode_detail::ScalerReads(format)) return false;
    // Any depth other than 32 is treated as 24, here and in the choice of the QImage format below.
    const AVPixelFormat dstFmt = bits == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
    SwsContextPtr sws(sws_getContext(width, height, static_cast<AVPixelFormat>(format), width, height, dstFmt,
                                     static_cast<int>(flags), nullptr, nullptr, nullptr));
    if (!sws) return false;
    AVFramePtr rgb = MakeAVFrame();
    if (!rgb) return false;
    rgb->format = dstFmt;
    rgb->width = width;
    rgb->height = height;
    // The format and both dimensions must be set before this call, which derives the row lengths
    // from them and allocates the planes.
    if (av_frame_get_buffer(rgb.get(), 0) < 0) return false;
    // The scaler returns the number of rows it wrote, so anything but the full height counts as a
    // failure.
    if (sws_scale(sws.get(), data, linesize, 0, height, rgb->data, rgb->linesize) != height) return false;
    QImage out(width, height, bits == 32 ? QImage::Format_RGB32 : QImage::Format_BGR888);
    if (out.isNull()) return false;
    // Pixel bytes only, since the two row lengths can differ: a 24-bit row of 5 pixels has 15
    // bytes, while QImage rounds its rows up to 16. That is why the rows are copied one by one.
    const int rowBytes = width * (bits == 32 ? 4 : 3);
    for (int y = 0; y < height; ++y) std::memcpy(out.scanLine(y), rgb->data[0] + y * rgb->linesize[0], rowBytes);
    bmp = std::move(out);
    return true;
}

// Gives callers a black picture of the expected size when a conversion fails, or a null image when
// a dimension is not positive.
void FillBlack(QImage& bmp, int width, int height, int bits) {
    if (width <= 0 || height <= 0) {
        bmp = QImage();
        return;
    }
    bmp = QImage(width, height, bits == 32 ? QImage::Format_RGB32 : QImage::Format_BGR888);
    bmp.fill(Qt::black);
}

}  // namespace

// Without a ready picture ABitmap stays untouched. After a failed conversion it is black; both
// cases return false and set the last error.
bool TFFDecoder::CopyToBitmap(QImage& ABitmap) {
    if (!FPicture.Ready) {
        SetLastError(AV_LOG_ERROR, "picture not ready, please decode first");
        return false;
    }
    if (PlanesToBitmap(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt, FPicture.Width,
                       FPicture.Height, FBitmapBitsPixel, FSwsFlags, ABitmap))
        return true;
    FillBlack(ABitmap, FPicture.Width, FPicture.Height, FBitmapBitsPixel);
    SetLastError(AV_LOG_ERROR, "Cannot initialize the toRGB conversion context");
    return false;
}

// Takes the frame decoded last, with timing values supplied by the caller. FillFrameInfo() expects
// these in a packet, so a temporary one without data carries them.
bool TFFDecoder::GetDecodedPicture(int stream_index, int64_t pts, int64_t dts, int64_t pos, QImage& bmp) {
    // An emptied frame holds no picture to take.
    if (!FDecodedFrame || !FDecodedFrame->data[0] || FDecodedFrame->width <= 0 || FDecodedFrame->height <= 0)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    if (!pkt) return false;
    pkt->stream_index = stream_index;
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->pos = pos;
    FillFrameInfo(FDecodedFrame.get(), pts, pkt.get());
    // CopyToBitmap() reads its planes from FPicture, not from FDecodedFrame, so FPicture.Ready
    // still decides whether a bitmap comes out.
    return CopyToBitmap(bmp);
}

// The result lives inside FFormatConv and belongs to the decoder. Copy what must outlast the next
// conversion, because YUV2Bitmap() and YUV2Buffer() use the same converter.
const TDIB* TFFDecoder::GetBitmapPtr() {
    if (!FPicture.Ready) {
        SetLastError(AV_LOG_ERROR, "picture not ready, please decode first");
        return nullptr;
    }
    const TFormatConverter* conv = ConvertPlanes(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt,
                                                 FPicture.Width, FPicture.Height, false);
    return conv ? &conv->DIB() : nullptr;
}

TFormatConverter* TFFDecoder::ConvertPlanes(const uint8_t* const data[4], const int linesize[4], int format, int width,
                                            int height, bool toBitmap) {
    // The converter is kept between calls and replaced when the wanted depth changes, which
    // invalidates pointers obtained from the old one. Depths other than 32 are compared as 24,
    // matching PlanesToBitmap().
    if (!FFormatConv || FFormatConv->BitsPixel() != (FBitmapBitsPixel == 32 ? 32 : 24))
        FFormatConv = std::make_unique<TFormatConverter>(FBitmapBitsPixel);
    // Set on each call, since FSwsFlags may have changed while the converter was kept.
    FFormatConv->SetSwsFlags(FSwsFlags);
    if (!FFormatConv->PictureToRGBQV(data, linesize, format, width, height, toBitmap, false)) {
        SetLastError(AV_LOG_ERROR, FFormatConv->LastErrMsg());
        return nullptr;
    }
    return FFormatConv.get();
}

// Unlike CopyToBitmap(), a failed conversion still returns true, with a black bitmap and no error
// set. False means that no picture was ready.
bool TFFDecoder::ConvertToBitmapEx(QImage& bmp) {
    if (!FPicture.Ready) return false;
    if (!PlanesToBitmap(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt, FPicture.Width,
                        FPicture.Height, FBitmapBitsPixel, FSwsFlags, bmp))
        FillBlack(bmp, FPicture.Width, FPicture.Height, FBitmapBitsPixel);
    return true;
}

// The result is true even when the planes could not be converted; bmp is then black, or null for
// dimensions that are not positive.
bool TFFDecoder::ConvertToBitmap(const TAVPicture& APicture, int APixFmt, int AWidth, int AHeight, QImage& bmp) {
    if (!PlanesToBitmap(APicture.data, APicture.linesize, APixFmt, AWidth, AHeight, FBitmapBitsPixel, FSwsFlags, bmp))
        FillBlack(bmp, AWidth, AHeight, FBitmapBitsPixel);
    return true;
}

// Converts a picture whose planes lie one after another in a single block without row padding. No
// length is passed, so the caller must provide a block large enough for the format and size.
TFormatConverter* TFFDecoder::ConvertPacked(const uint8_t* data, int format, int width, int height, bool toBitmap) {
    const AVPixelFormat fmt = KnownPixelFormat(format);
    uint8_t* planes[4] = {};
    int linesize[4] = {};
    // av_image_fill_arrays() computes pointers into data and copies nothing. For YUV420P of 4x2
    // pixels, Y starts at byte 0, U at 8 and V at 10, with row lengths 4, 2 and 2.
    if (!data || width <= 0 || height <= 0 || !av_pix_fmt_desc_get(fmt) ||
        av_image_fill_arrays(planes, linesize, data, fmt, width, height, 1) < 0) {
        SetLastError(AV_LOG_ERROR, "Cannot initialize the toRGB conversion context");
        return nullptr;
    }
    return ConvertPlanes(planes, linesize, format, width, height, toBitmap);
}

// The image stays owned by the shared converter. Null means the conversion failed and the last
// error tells why.
const QImage* TFFDecoder::YUV2Bitmap(const uint8_t* ptrSrcData, int format, int width, int height) {
    const TFormatConverter* conv = ConvertPacked(ptrSrcData, format, width, height, true);
    return conv ? &conv->Bitmap() : nullptr;
}

// Returns the pixel bytes of the converter's DIB, under the same ownership as GetBitmapPtr().
const uint8_t* TFFDecoder::YUV2Buffer(const uint8_t* ptrSrcData, int format, int width, int height) {
    const TFormatConverter* conv = ConvertPacked(ptrSrcData, format, width, height, false);
    return conv ? conv->DIB().bmBits : nullptr;
}

bool TFFDecoder::WritePPM(TMemoryStream& ms, int stream_index, int iWidth, int iHeight) {
    // The picture is converted from its own pixel format; a stream's codec context may
    // describe another picture than the one decoded last.
    const AVFrame* f = FDecodedFrame.get();
    // An emptied frame has no planes. This check also keeps the height from being zero in the
    // ratio below.
    if (!f || !f->data[0] || f->width <= 0 || f->height <= 0) return false;
    if (stream_index < 0 || stream_index >= StreamCount()) return false;
    int w = f->width, h = f->height;
    // The picture is shrunk to fit the box but not enlarged, and the box counts only if both
    // limits are positive. SavePPM() without a size passes 0, 0 and so keeps the frame's size.
    if (iWidth > 0 && iHeight > 0 && (w > iWidth || h > iHeight)) {
        const double r = static_cast<double>(w) / h;
        // The width is fitted first, then the height if needed. 1920x1080 in a 640x300 box gives
        // 640x360, which is too high, so it becomes 533x300.
        w = iWidth;
        h = static_cast<int>(std::nearbyint(iWidth / r));
        if (h > iHeight) {
            h = iHeight;
            w = static_cast<int>(std::nearbyint(iHeight * r));
        }
    }
    // The header serves for its length here; its text is not copied into bytes. A very flat
    // picture can round to a height of 0, hence the minimum of 1.
    const std::string header = Fmt("P6\r%d %d\r255\r", std::max(w, 1), std::max(h, 1));
    const int rgbSize = av_image_get_buffer_size(AV_PIX_FMT_RGB24, std::max(w, 1), std::max(h, 1), 1);
    if (rgbSize < 0) return false;
    // Room for header and pixels together: at 640x360 that is 15 + 691200 = 691215 bytes.
    std::string bytes(header.size() + static_cast<size_t>(rgbSize), '\0');
    int64_t written = 0;
    if (!ConvertFrame2RGBQV(f, iWidth, iHeight, reinterpret_cast<uint8_t*>(bytes.data()), written,
                            static_cast<int64_t>(bytes.size())))
        return false;
    // Cut to what the conversion reported, so no unused zero bytes follow the picture.
    bytes.resize(static_cast<size_t>(written));
    // The stream is replaced after everything has succeeded; a failure above leaves its old
    // contents in place. The position goes to 0 so that reading begins at the header.
    ms.Clear();
    ms.Data() = std::move(bytes);
    ms.SetPosition(0);
    return true;
}

bool TFFDecoder::SavePPM(TMemoryStream& ms, int stream_index) { return WritePPM(ms, stream_index, 0, 0); }

bool TFFDecoder::SavePPM(TMemoryStream& ms, int stream_index, int iWidth, int iHeight) {
    return WritePPM(ms, stream_index, iWidth, iHeight);
}

bool TFFDecoder::SavePPMEx(TMemoryStream& ms, int stream_index) {
    // The same bytes as SavePPM: the scaler never writes into the stream's memory itself,
    // since it may write past the end of a row.
    return WritePPM(ms, stream_index, 0, 0);
}

// Stores the frame in its own pixel format, without conversion or header, so a reader has to know
// the format and the size from elsewhere.
bool TFFDecoder::SaveRawVideo(TMemoryStream& ms) {
    const AVFrame* f = FDecodedFrame.get();
    if (!f || !f->data[0] || f->width <= 0 || f->height <= 0) return false;
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    // An alignment of 1 means no row padding: 1920x1080 in 8-bit 4:2:0 takes 2073600 + 2 * 518400
    // = 3110400 bytes. The copy below must use the same alignment to fit.
    const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
    if (size < 0) return false;
    std::string bytes(static_cast<size_t>(size), '\0');
    // Planes one after another, rows without their padding: for 4:2:0 the Y, U and V planes.
    if (av_image_copy_to_buffer(reinterpret_cast<uint8_t*>(bytes.data()), size, f->data, f->linesize, fmt, f->width,
                                f->height, 1) < 0)
        return false;
    ms.Clear();
    ms.Data() = std::move(bytes);
    ms.SetPosition(0);
    return true;
}

}  // namespace orvane

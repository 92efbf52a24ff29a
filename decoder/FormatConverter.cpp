/*
 * Converts a picture to B,G,R order at its own size in a buffer that is kept between calls, then
 * optionally copies it row by row into a QImage. The two steps share the buffer, its line size and
 * FConverted, so the copy shows the latest successful conversion.
 */
#include "FormatConverter.h"
#include "FFDecodeInternal.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QThread>

#include <cstring>
#include <stdexcept>

namespace orvane {

// Any depth other than 32 becomes 24, so the later two-way tests cover every case.
TFormatConverter::TFormatConverter(int bitsPixel) : FBitsPixel(bitsPixel == 32 ? 32 : 24) {}

bool TFormatConverter::PictureToRGBQV(const uint8_t* const data[4], const int linesize[4], int pixFmt, int width,
                                      int height, bool bCopy, bool bMainThread) {
    const AVPixelFormat rgbFmt = FBitsPixel == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
    // Cleared before any check, so a failed call leaves no description pointing into a buffer that
    // may be replaced.
    FConverted = false;
    FDIB = TDIB{};
    const AVPixelFormat src = static_cast<AVPixelFormat>(pixFmt);
    if (width <= 0 || height <= 0 || !data || !data[0] || !ffdecode_detail::ScalerReads(pixFmt)) {
        FLastErrMsg = "Cannot initialize the toRGB conversion context";
        return false;
    }
    FBitmap = QImage(width, height, FBitsPixel == 32 ? QImage::Format_RGB32 : QImage::Format_BGR888);
    const int size = av_image_get_buffer_size(rgbFmt, width, height, 1);
    if (size <= 0 || FBitmap.isNull()) {
        FLastErrMsg = "Cannot allocate the RGB picture";
        return false;
    }
    // The buffer only grows; a smaller picture reuses it.
    if (!FRGBBuf || FRGBBufSize < size) {
        // FFmpeg's scaler writes into this buffer, so it carries FFmpeg's padding.
        FRGBBuf.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) + 64)));
        FRGBBufSize = FRGBBuf ? size : 0;
        if (!FRGBBuf) {
            FLastErrMsg = "Cannot allocate the RGB picture";
            return false;
        }
    }
    av_image_fill_arrays(FRGBData, FRGBLinesize, FRGBBuf.get(), rgbFmt, width, height, 1);
    // sws_getCachedContext may free the context it is given, so ownership is given up first and
    // the returned pointer taken back afterwards.
    SwsContext* ctx = sws_getCachedContext(FtoRGB_convert_ctx.release(), width, height, src, width, height, rgbFmt,
                                           static_cast<int>(Fsws_flags), nullptr, nullptr, nullptr);
    FtoRGB_convert_ctx.reset(ctx);
    if (!ctx) {
        FLastErrMsg = "Cannot initialize the toRGB conversion context";
        return false;
    }
    sws_scale(ctx, data, linesize, 0, height, FRGBData, FRGBLinesize);
    FConverted = true;
    FDIB.bmWidth = width;
    FDIB.bmHeight = height;
    FDIB.bmWidthBytes = FRGBLinesize[0];
    FDIB.bmBitsPixel = static_cast<uint16_t>(FBitsPixel);
    FDIB.bmBits = FRGBData[0];
    if (bCopy) {
        QCoreApplication* app = QCoreApplication::instance();
        // A blocking call queued to the caller's own thread would deadlock, hence the thread test.
        // Blocking also keeps the converter in place while the copy runs.
        if (bMainThread && app && QThread::currentThread() != app->thread())
            QMetaObject::invokeMethod(app, [this] { RGBToBitmapQV(); }, Qt::BlockingQueuedConnection);
        else
            RGBToBitmapQV();
    }
    return true;
}

void TFormatConverter::RGBToBitmapQV() {
    if (!FConverted) throw std::logic_error("TFormatConverter.RGBToBitmapQV: no converted picture");
    // Rows are copied singly because the strides differ: at 24 bits, 5 pixels take 15 bytes in the
    // buffer but 16 in the QImage.
    const int rowBytes = FBitmap.width() * (FBitsPixel / 8);
    const uint8_t* src = FRGBData[0];
    for (int y = 0; y < FBitmap.height(); ++y, src += FRGBLinesize[0]) std::memcpy(FBitmap.scanLine(y), src, rowBytes);
}

}  // namespace orvane

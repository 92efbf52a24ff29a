#pragma once
// Converts a decoded picture into an RGB buffer of FFmpeg's (24-bit B,G,R or 32-bit
// B,G,R,x, as a Windows bitmap holds them) and copies it into a bitmap. The buffer's
// description (FDIB) stays valid until the next conversion.

#include "AVPtr.h"

#include <QImage>

#include <cstdint>
#include <string>

namespace orvane {

// The description of a device-independent bitmap over the converter's RGB buffer.
struct TDIB {
    int bmType = 0;
    int bmWidth = 0;
    int bmHeight = 0;
    int bmWidthBytes = 0;
    uint16_t bmPlanes = 1;
    uint16_t bmBitsPixel = 24;
    uint8_t* bmBits = nullptr;
};

class TFormatConverter {
public:
    explicit TFormatConverter(int bitsPixel = 24);
    // Converts the picture into the RGB buffer; with bCopy, also into Bitmap(), on the
    // main thread when bMainThread asks for it and an application runs another thread.
    bool PictureToRGBQV(const uint8_t* const data[4], const int linesize[4], int pixFmt, int width, int height,
                        bool bCopy, bool bMainThread);
    // Copies the converted picture into the bitmap on the calling thread; throws
    // std::logic_error before any conversion.
    void RGBToBitmapQV();

    const QImage& Bitmap() const { return FBitmap; }
    const TDIB& DIB() const { return FDIB; }
    const std::string& LastErrMsg() const { return FLastErrMsg; }
    int BitsPixel() const { return FBitsPixel; }
    int64_t SwsFlags() const { return Fsws_flags; }
    void SetSwsFlags(int64_t v) { Fsws_flags = v; }

private:
    int FBitsPixel;
    int64_t Fsws_flags = 4;  // SWS_BICUBIC
    QImage FBitmap;
    AVMallocPtr<uint8_t> FRGBBuf;
    int FRGBBufSize = 0;
    uint8_t* FRGBData[4] = {};
    int FRGBLinesize[4] = {};
    bool FConverted = false;  // the RGB picture holds a conversion
    SwsContextPtr FtoRGB_convert_ctx;
    TDIB FDIB;
    std::string FLastErrMsg;
};

}  // namespace orvane

// A picture stream as the handler reads it: a 16-byte header (rotation, pixel format,
// width, height) and the raw picture. Whatever the header claims, the reader either
// refuses it or converts only bytes that are there into a bitmap of the claimed size.

#include "FuzzCheck.h"
#include "Stream.h"
#include "YUVHandler.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMemoryStream ms(fuzz::AsString(data, size));
    TYUVHandler yuv;
    QImage bmp;
    if (!yuv.ReadYUV(ms, bmp))
        return 0;
    const TYUVHeaderData& h = yuv.Header();
    FUZZ_CHECK(bmp.width() == h.iWidth && bmp.height() == h.iHeight);
    FUZZ_CHECK(TYUVHandler::PictureSize(h.iFormat, h.iWidth, h.iHeight) <= static_cast<int64_t>(size) - 16);
    return 0;
}

// The YUV handler's readers of outside data: a UCL block stream, a zlib stream and the
// 16-byte picture header with the picture behind it. Every reader either refuses the
// input or gives a picture of exactly the size the header announces; none reads past
// the data or allocates more than the data can fill.

#include "Stream.h"
#include "UclStream.h"
#include "YUVHandler.h"

#include <QImage>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// What a header picture file gives once unpacked.
void ReadPicture(const std::string& plain) {
    orvane::TMemoryStream ms;
    ms.Data() = plain;
    orvane::TYUVHandler handler;
    QImage bmp;
    if (handler.ReadYUV(ms, bmp)) {
        Check(bmp.width() == handler.Header().iWidth && bmp.height() == handler.Header().iHeight, "bitmap size");
        Check(static_cast<int64_t>(plain.size()) >=
                  16 + orvane::TYUVHandler::PictureSize(handler.Header().iFormat, bmp.width(), bmp.height()),
              "picture inside the data");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Keep single runs small: pictures of up to a few hundred kilobytes.
    constexpr int64_t kLimit = 1 << 22;
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string unpacked;
    if (orvane::UclDecompress(data, static_cast<int64_t>(size), unpacked, kLimit)) {
        Check(static_cast<int64_t>(unpacked.size()) <= kLimit, "UCL output within its limit");
        std::string again;
        Check(orvane::UclCompress(reinterpret_cast<const uint8_t*>(unpacked.data()),
                                  static_cast<int64_t>(unpacked.size()), again),
              "UCL repack");
        std::string back;
        Check(orvane::UclDecompress(reinterpret_cast<const uint8_t*>(again.data()), static_cast<int64_t>(again.size()),
                                    back) &&
                  back == unpacked,
              "UCL round trip");
        ReadPicture(unpacked);
    } else {
        Check(unpacked.empty(), "a refused UCL stream gives nothing");
    }

    std::string inflated;
    if (orvane::TYUVHandler::InflateHeaderPicture(input, inflated)) {
        auto le32 = [&](size_t at) {
            uint32_t v = 0;
            for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(inflated[at + i])) << (8 * i);
            return static_cast<int32_t>(v);
        };
        Check(inflated.size() >= 16 && static_cast<int64_t>(inflated.size()) ==
                                           16 + orvane::TYUVHandler::PictureSize(le32(4), le32(8), le32(12)),
              "a header file unpacks to exactly its picture");
        ReadPicture(inflated);
    }
    ReadPicture(input);
    return 0;
}

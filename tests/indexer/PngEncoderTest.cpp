// The quick PNG and zlib of the picture streams: whatever the picture's size and the
// number of pieces it is deflated in, Qt's PNG reader and ffmpeg's get its pixels back
// exactly, and zlib inflates the packed stream to what went in.

#include "PngEncoder.h"

#include "AVPtr.h"
#include "YUVHandler.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QImage>

#include <zlib.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// Noise with flat stretches and runs, as pictures have both.
QImage TestPicture(int width, int height, QImage::Format format, uint32_t seed)
{
    QImage img(width, height, format);
    for (int y = 0; y < height; ++y) {
        uchar* row = img.scanLine(y);
        for (int x = 0; x < width * 3; ++x) {
            seed = seed * 1103515245u + 12345u;
            row[x] = (x / 48 + y / 16) % 3 == 0 ? static_cast<uchar>(x / 7 + y) : static_cast<uchar>(seed >> 16);
        }
    }
    img.setDotsPerMeterX(3780);
    img.setDotsPerMeterY(2835);
    return img;
}

// The pixels as RGB bytes, read one by one (a whole-image conversion would hand the
// work to Qt's thread pool).
std::string Rgb(const QImage& img)
{
    std::string out;
    out.reserve(static_cast<size_t>(img.width()) * img.height() * 3);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            out += static_cast<char>(qRed(p));
            out += static_cast<char>(qGreen(p));
            out += static_cast<char>(qBlue(p));
        }
    return out;
}

}  // namespace

TEST(PngEncoder, EveryReaderGetsThePixelsBack)
{
    struct Case {
        int width, height;
        QImage::Format format;
        unsigned threads;
    };
    const Case cases[] = {
        {1, 1, QImage::Format_BGR888, 1},
        {175, 97, QImage::Format_BGR888, 4},    // odd sizes, rows not a multiple of 4 bytes
        {3, 700, QImage::Format_RGB888, 8},     // more pieces wanted than the data is worth
        {1920, 300, QImage::Format_BGR888, 4},  // several bands, each filtered against the one above
        {1000, 400, QImage::Format_RGB888, 3},
        {2000, 1000, QImage::Format_BGR888, 1},  // bands packed into more than one IDAT chunk each
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", " + std::to_string(c.threads) +
                     " threads");
        const QImage img = TestPicture(c.width, c.height, c.format, static_cast<uint32_t>(c.width * 31 + c.height));
        const std::string png = EncodePngRGB(img, c.threads);
        ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);

        QImage qt;
        ASSERT_TRUE(qt.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"));
        EXPECT_EQ(qt.size(), img.size());
        EXPECT_TRUE(Rgb(qt) == Rgb(img)) << "Qt reads other pixels";
        EXPECT_EQ(qt.dotsPerMeterX(), 3780);
        EXPECT_EQ(qt.dotsPerMeterY(), 2835);

        const auto file = dir / "p.png";
        writeFile(file, png);
        const CommandResult r =
            run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out == Rgb(img)) << "ffmpeg reads other pixels";
    }
    EXPECT_TRUE(EncodePngRGB(QImage(), 4).empty());
    EXPECT_TRUE(EncodePngRGB(QImage(8, 8, QImage::Format_ARGB32), 4).empty()) << "alpha is not an RGB picture";
}

TEST(PngEncoder, FrameEncodedBandByBandIsThePngOfItsBitmapAndPacksToIt)
{
    struct Case {
        AVPixelFormat format;
        int width, height;
    };
    // Several bands per thread, odd sizes, deeper and wider chroma, a picture of one row.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 1920, 300}, {AV_PIX_FMT_YUV420P10LE, 333, 271}, {AV_PIX_FMT_YUV422P, 97, 65},
        {AV_PIX_FMT_YUV444P, 64, 1},     {AV_PIX_FMT_YUVJ420P, 130, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        AVFramePtr frame = MakeAVFrame();
        frame->format = c.format;
        frame->width = c.width;
        frame->height = c.height;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        // Gradients with noise in every plane, within the range of the format's samples.
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format);
        const int maxSample = (1 << desc->comp[0].depth) - 1;
        uint32_t seed = static_cast<uint32_t>(c.width * 7 + c.height);
        for (int p = 0; p < 3; ++p) {
            const int w = p ? AV_CEIL_RSHIFT(c.width, desc->log2_chroma_w) : c.width;
            const int h = p ? AV_CEIL_RSHIFT(c.height, desc->log2_chroma_h) : c.height;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    seed = seed * 1103515245u + 12345u;
                    const int v = ((x * 3 + y * 5 + p * 40) + static_cast<int>((seed >> 16) % 9)) % (maxSample + 1);
                    uint8_t* row = frame->data[p] + static_cast<ptrdiff_t>(frame->linesize[p]) * y;
                    if (desc->comp[0].depth > 8)
                        reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(v);
                    else
                        row[x] = static_cast<uint8_t>(v);
                }
        }
        TYUVHandler yuv(-1);
        QImage bmp;
        ASSERT_TRUE(yuv.DecodeYUV(frame.get(), bmp));
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const std::string png = EncodePngFrame(yuv, frame.get(), threads);
            ASSERT_FALSE(png.empty());
            EXPECT_TRUE(png == EncodePngRGB(bmp, threads)) << "not the PNG of the bitmap";
            // The picture stream's content: one zlib stream at the default level of that PNG.
            const std::string packed = PackPngFrame(yuv, frame.get(), threads);
            ASSERT_GE(packed.size(), 2u);
            EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
            EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9C);
            const std::optional<std::string> back = Inflate(packed);
            ASSERT_TRUE(back);
            EXPECT_TRUE(*back == png) << "the packed stream is not the PNG";
        }
    }
    // A frame whose planes FFmpeg did not allocate is not taken.
    AVFramePtr borrowed = MakeAVFrame();
    std::vector<uint8_t> planes(64 * 48 * 2);
    borrowed->format = AV_PIX_FMT_YUV420P;
    borrowed->width = 64;
    borrowed->height = 48;
    av_image_fill_arrays(borrowed->data, borrowed->linesize, planes.data(), AV_PIX_FMT_YUV420P, 64, 48, 1);
    TYUVHandler yuv(-1);
    EXPECT_TRUE(EncodePngFrame(yuv, borrowed.get(), 2).empty());
    EXPECT_TRUE(PackPngFrame(yuv, borrowed.get(), 2).empty());
}

TEST(PngEncoder, PackZIsOneZlibStreamAtTheDefaultLevel)
{
    std::string data(5 * 1024 * 1024 + 17, '\0');
    uint32_t seed = 7;
    for (size_t k = 0; k < data.size(); ++k) {
        seed = seed * 1103515245u + 12345u;
        data[k] = k % 5000 < 2500 ? static_cast<char>(k / 97) : static_cast<char>(seed >> 16);
    }
    for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(3 * 256 * 1024 + 5), data.size()}) {
        for (unsigned threads : {1u, 4u, 8u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
            const std::string packed = PackZ(reinterpret_cast<const uint8_t*>(data.data()), size, -1, threads);
            ASSERT_GE(packed.size(), 2u);
            EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
            EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9C) << "the header names the default level";
            const std::optional<std::string> back = Inflate(packed);
            ASSERT_TRUE(back);
            EXPECT_TRUE(*back == data.substr(0, size));
            if (size < 256 * 1024 || threads == 1) {
                // One piece: the very bytes zlib's own one-call compression gives.
                uLongf n = compressBound(static_cast<uLong>(size));
                std::string ref(n, '\0');
                ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(ref.data()), &n,
                                    reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(size),
                                    Z_DEFAULT_COMPRESSION),
                          Z_OK);
                ref.resize(n);
                EXPECT_TRUE(packed == ref);
            }
        }
    }
}

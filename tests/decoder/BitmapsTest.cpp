// The current picture as PPM, raw planes and bitmaps, against ffmpeg's own ppm and
// rawvideo output of the same picture.
#include "DecoderFixtures.h"
#include "FFDecode.h"
#include "FormatConverter.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include <QImage>

#include <cmath>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

std::string ffmpegFirst(const fs::path& media, const std::vector<std::string>& outArgs, const std::string& name) {
    TempDir dir;
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-i", media.string(), "-frames:v", "1"};
    args.insert(args.end(), outArgs.begin(), outArgs.end());
    args.push_back((dir / name).string());
    const CommandResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(dir / name);
}

double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

TEST(Bitmaps, PpmAndRawVideoOfTheFirstPicture) {
    for (const fs::path& media : {mediaMp4H264(), mediaTsMpeg2()}) {
        SCOPED_TRACE(media.string());
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(media.string()));
        QImage untouched(3, 3, QImage::Format_RGB32);
        untouched.fill(Qt::red);
        QImage bmp = untouched;
        EXPECT_FALSE(dec.CopyToBitmap(bmp));
        EXPECT_EQ(dec.LastErrMsg(), "picture not ready, please decode first");
        EXPECT_EQ(bmp, untouched);
        EXPECT_FALSE(dec.GetDecodedPicture(0, 0, 0, 0, bmp));  // nothing decoded yet
        EXPECT_EQ(dec.GetBitmapPtr(), nullptr);
        EXPECT_EQ(bmp, untouched);
        TMemoryStream ms;
        EXPECT_FALSE(dec.SavePPM(ms, 0));  // nothing decoded yet

        TDecodeResult r;
        do r = dec.Decode(TDecodeType::dtVideo);
        while (r != TDecodeResult::drVideo && r != TDecodeResult::drError);
        ASSERT_EQ(r, TDecodeResult::drVideo);
        const int w = dec.FrameInfo().Width, h = dec.FrameInfo().Height;
        const int si = dec.FrameInfo().StreamIndex;

        // ffmpeg's PPM ends its header lines with "\n"; the picture bytes are the same.
        const std::string theirs = ffmpegFirst(media, {"-vf", "scale=flags=bilinear:in_color_matrix=bt601", "-pix_fmt", "rgb24", "-f", "image2"}, "p.ppm");
        const std::string theirHeader = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        ASSERT_EQ(theirs.substr(0, theirHeader.size()), theirHeader);
        const std::string header = "P6\r" + std::to_string(w) + " " + std::to_string(h) + "\r255\r";
        ASSERT_TRUE(dec.SavePPM(ms, si));
        EXPECT_EQ(ms.Data().substr(0, header.size()), header);
        // The conversion takes FFmpeg's default (BT.601) matrix whatever the stream's tags say;
        // ffmpeg's scale filter rounds its bilinear conversion its own way: the same picture
        // within 40 dB rather than to the byte.
        EXPECT_GT(psnr(ms.Data().substr(header.size()), theirs.substr(theirHeader.size())), 40.0);
        TMemoryStream ex;
        ASSERT_TRUE(dec.SavePPMEx(ex, si));
        EXPECT_TRUE(ex.Data() == ms.Data());
        EXPECT_FALSE(dec.SavePPM(ms, 99));

        // Fitted into a box only when larger than it, the aspect kept, halves to even.
        auto fitted = [&](int bw, int bh) {
            int fw = w, fh = h;
            if (w > bw || h > bh) {
                const double r = static_cast<double>(w) / h;
                fw = bw;
                fh = static_cast<int>(std::nearbyint(bw / r));
                if (fh > bh) {
                    fh = bh;
                    fw = static_cast<int>(std::nearbyint(bh * r));
                }
            }
            return "P6\r" + std::to_string(fw) + " " + std::to_string(fh) + "\r255\r";
        };
        if (w == 320 && h == 240) {
            EXPECT_EQ(fitted(160, 100), "P6\r133 100\r255\r");
            EXPECT_EQ(fitted(100, 300), "P6\r100 75\r255\r");
        }
        for (const auto& [bw, bh] : {std::pair{640, 480}, std::pair{160, 100}, std::pair{100, 300}}) {
            const std::string expect = fitted(bw, bh);
            ASSERT_TRUE(dec.SavePPM(ms, si, bw, bh));
            EXPECT_EQ(ms.Data().substr(0, expect.size()), expect);
            int pw = 0, ph = 0;
            ASSERT_EQ(std::sscanf(expect.c_str(), "P6\r%d %d\r", &pw, &ph), 2);
            EXPECT_EQ(ms.Size(), static_cast<int64_t>(expect.size()) + pw * ph * 3);
        }

        ASSERT_TRUE(dec.SaveRawVideo(ms));
        EXPECT_TRUE(ms.Data() == ffmpegFirst(media, {"-f", "rawvideo"}, "p.yuv"));

        ASSERT_TRUE(dec.CopyToBitmap(bmp));
        EXPECT_EQ(bmp.size(), QSize(w, h));
        QImage ex2;
        ASSERT_TRUE(dec.ConvertToBitmapEx(ex2));
        EXPECT_TRUE(ex2 == bmp);
        // The last decoded frame taken again as the picture gives the same bitmap.
        QImage again;
        ASSERT_TRUE(dec.GetDecodedPicture(si, dec.FrameInfo().OriginalPTS, dec.FrameInfo().OriginalDTS,
                                          dec.FrameInfo().Position, again));
        EXPECT_TRUE(again == bmp);
        // The converter's RGB buffer holds the same rows as the bitmap.
        const TDIB* dib = dec.GetBitmapPtr();
        ASSERT_NE(dib, nullptr);
        ASSERT_EQ(dib->bmWidth, w);
        ASSERT_EQ(dib->bmHeight, h);
        const int rowBytes = w * dib->bmBitsPixel / 8;
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(dib->bmBits + static_cast<ptrdiff_t>(y) * dib->bmWidthBytes, bmp.constScanLine(y),
                                  static_cast<size_t>(rowBytes)),
                      0)
                << y;
        TFormatConverter conv(dec.BitmapBitsPixel());
        EXPECT_THROW(conv.RGBToBitmapQV(), std::logic_error);
        ASSERT_TRUE(conv.PictureToRGBQV(dec.FrameInfo().Picture.data, dec.FrameInfo().Picture.linesize,
                                        dec.FrameInfo().PixFmt, w, h, true, true));
        EXPECT_TRUE(conv.Bitmap() == bmp);
        EXPECT_FALSE(conv.PictureToRGBQV(dec.FrameInfo().Picture.data, dec.FrameInfo().Picture.linesize, 9999, w, h,
                                         true, false));
        EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the toRGB conversion context");
        // A picture the converter cannot take leaves a black bitmap of its size.
        QImage black;
        EXPECT_TRUE(dec.ConvertToBitmap(TAVPicture{}, 9999, 8, 6, black));
        EXPECT_EQ(black.size(), QSize(8, 6));
        EXPECT_EQ(black.pixel(3, 3), QColor(Qt::black).rgb());
    }
}

// The converter against ffmpeg's own conversion of the same first picture, with the
// converter's scaler flags (bicubic) and FFmpeg's default (BT.601) matrix on both sides.
TEST(Bitmaps, ConverterMatchesFfmpegRgb) {
    struct Case {
        fs::path media;
        int bits;
        const char* theirFormat;
    };
    for (const Case& c : {Case{mediaMp4H264(), 24, "bgr24"}, Case{mediaMp4H264(), 32, "bgra"},
                          Case{mediaHevc10(), 24, "bgr24"}, Case{mediaHevc10(), 32, "bgra"},
                          Case{mediaFfv1("yuv444p", 64, 48), 24, "bgr24"}}) {
        SCOPED_TRACE(c.media.string() + " " + std::to_string(c.bits));
        const std::vector<AVFramePtr> pics = decodePictures(c.media, 1);
        ASSERT_EQ(pics.size(), 1u);
        const AVFrame* f = pics[0].get();
        TFormatConverter conv(c.bits);
        ASSERT_TRUE(conv.PictureToRGBQV(f->data, f->linesize, f->format, f->width, f->height, true, false));
        const std::string theirs =
            ffmpegFirst(c.media,
                        {"-vf", "scale=flags=bicubic:in_color_matrix=bt601", "-pix_fmt", c.theirFormat, "-f", "rawvideo"},
                        "p.raw");
        const size_t rowBytes = static_cast<size_t>(f->width) * static_cast<size_t>(c.bits / 8);
        ASSERT_EQ(theirs.size(), rowBytes * static_cast<size_t>(f->height));
        std::string buffer, bitmap;
        const TDIB& dib = conv.DIB();
        for (int y = 0; y < f->height; ++y) {
            buffer.append(reinterpret_cast<const char*>(dib.bmBits) + static_cast<ptrdiff_t>(y) * dib.bmWidthBytes, rowBytes);
            bitmap.append(reinterpret_cast<const char*>(conv.Bitmap().constScanLine(y)), rowBytes);
        }
        EXPECT_TRUE(bitmap == buffer);
        // Same scaler, same flags, same matrix: byte for byte, 8-bit and 10-bit sources alike.
        EXPECT_TRUE(buffer == theirs) << "PSNR " << psnr(buffer, theirs);
    }
}

}  // namespace
}  // namespace orvane::test

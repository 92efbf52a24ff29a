// Raw picture buffers against ffmpeg's framemd5 (the rawvideo packing), bitmaps and
// scaled pictures against ffmpeg's own conversion, and the buffer checks.

#include "DecoderFixtures.h"
#include "Stream.h"
#include "TestSupport.h"
#include "YUVHandler.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <QCryptographicHash>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <sstream>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace orvane::test;

// Lets ffmpeg decode the same file and returns one MD5 per picture, in output order. A file with
// fewer than `count` pictures gives a shorter list, so callers check the size before indexing.
std::vector<std::string> FrameMd5s(const fs::path& file, int count)
{
    // `passthrough` stops ffmpeg from duplicating or dropping pictures to even out timestamps.
    // Without it, entry i might not belong to the i-th decoded picture.
    const auto r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-frames:v",
                        std::to_string(count), "-fps_mode", "passthrough", "-f", "framemd5", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // framemd5 starts with header lines marked `#`; the remaining lines describe one picture
        // each.
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last comma-separated field and is padded with spaces. A line ending in
        // `867, 0a1b` yields ` 0a1b` after the cut and `0a1b` once the leading spaces are erased.
        const auto comma = line.rfind(',');
        std::string md5 = line.substr(comma + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        out.push_back(md5);
    }
    return out;
}

// Hashes exactly `n` bytes and returns lowercase hex, the form framemd5 prints, so the two can be
// compared as strings.
std::string Md5(const uint8_t* p, int64_t n)
{
    return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(p), n), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// Raw output of ffmpeg for the first picture of a file, through the given filter.
std::string FfmpegFirstPicture(const fs::path& file, const std::string& filter, const std::string& pixFmt)
{
    // `rawvideo` writes the picture's rows back to back with no header or padding, so the output
    // size follows from the picture size and `pixFmt` alone.
    const auto r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-frames:v", "1",
                        "-vf", filter, "-pix_fmt", pixFmt, "-f", "rawvideo", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Differences are counted per colour byte, not per pixel: `max` is the worst single byte and
// `mean` the average over all of them.
struct Difference {
    int max = 0;
    double mean = 0;
};

// Compares byte by byte, so `img` must hold three bytes per pixel in B, G, R order. The two sides
// are walked differently because QImage pads its rows while ffmpeg's output does not.
Difference Compare(const QImage& img, const std::string& bgr24)
{
    Difference d;
    const int rowBytes = img.width() * 3;
    EXPECT_EQ(static_cast<int64_t>(bgr24.size()), static_cast<int64_t>(rowBytes) * img.height());
    // EXPECT_EQ records a failure but carries on, so this return keeps the loops from reading
    // beyond a short `bgr24`. 999 is more than two bytes can differ by (255), so the caller's
    // limits fail as well.
    if (static_cast<int64_t>(bgr24.size()) != static_cast<int64_t>(rowBytes) * img.height())
        return Difference{999, 999};
    int64_t sum = 0;
    for (int y = 0; y < img.height(); ++y) {
        const uint8_t* a = img.constScanLine(y);
        // Row y of the packed data starts at y * rowBytes; the cast makes that product a size_t
        // rather than an int.
        const auto* b = reinterpret_cast<const uint8_t*>(bgr24.data()) + static_cast<size_t>(y) * rowBytes;
        for (int x = 0; x < rowBytes; ++x) {
            const int diff = std::abs(int(a[x]) - int(b[x]));
            d.max = std::max(d.max, diff);
            sum += diff;
        }
    }
    d.mean = static_cast<double>(sum) / (static_cast<double>(rowBytes) * img.height());
    return d;
}

// ---------------------------------------------------------------------------------------

TEST(YUVHandler, RawBuffersEqualFfmpegsRawvideoPacking)
{
    const struct {
        const char* name;
        fs::path file;
    } cases[] = {
        {"h264 yuv420p with B-frames", mediaMp4H264()},
        {"odd size yuv420p", mediaFfv1("yuv420p", 33, 17)},
        {"odd size yuv422p10le", mediaFfv1("yuv422p10le", 35, 19)},
        {"yuv444p", mediaFfv1("yuv444p", 7, 5)},
        {"gray", mediaFfv1("gray", 9, 3)},
    };
    // Each source must supply at least this many pictures, because both lists are asserted to have
    // exactly this length.
    constexpr int count = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = decodePictures(c.file, count);
        const auto md5s = FrameMd5s(c.file, count);
        ASSERT_EQ(frames.size(), static_cast<size_t>(count));
        ASSERT_EQ(md5s.size(), frames.size());
        TYUVHandler yuv;
        // One buffer is reused for all pictures of a case, so the hash below covers `size` bytes
        // rather than the whole vector.
        std::vector<uint8_t> buffer;
        for (size_t i = 0; i < frames.size(); ++i) {
            int64_t size = 0;
            ASSERT_TRUE(yuv.Frame2YUV(frames[i].get(), buffer, size));
            // The final argument 1 is the row alignment: rows follow each other without padding,
            // as in ffmpeg's rawvideo output.
            EXPECT_EQ(size, av_image_get_buffer_size(static_cast<AVPixelFormat>(frames[i]->format), frames[i]->width,
                                                     frames[i]->height, 1));
            EXPECT_EQ(Md5(buffer.data(), size), md5s[i]) << "picture " << i;
        }
    }
    // yuv420p at odd sizes rounds the chroma planes up.
    const auto frames = decodePictures(mediaFfv1("yuv420p", 33, 17), 1);
    ASSERT_EQ(frames.size(), 1u);
    TYUVHandler yuv;
    std::vector<uint8_t> buffer;
    int64_t size = 0;
    ASSERT_TRUE(yuv.Frame2YUV(frames[0].get(), buffer, size));
    // Luma is 33 * 17 = 561 bytes. Each chroma plane is 17 x 9 = 153 bytes, so the total is 867;
    // rounding down to 16 x 8 would give only 817.
    EXPECT_EQ(size, 33 * 17 + 2 * 17 * 9);
}

// Covers who controls the output size: a vector is enlarged when it is too small and otherwise
// keeps its length, so the reported byte count, not `buffer.size()`, tells how much is picture
// data.
TEST(YUVHandler, CallerBuffersGrowOnlyWhenTooSmall)
{
    const auto big = decodePictures(mediaFfv1("yuv420p", 33, 17), 1);
    const auto small = decodePictures(mediaFfv1("yuv420p", 7, 5), 1);
    ASSERT_EQ(big.size(), 1u);
    ASSERT_EQ(small.size(), 1u);
    TYUVHandler yuv;
    // 10000 bytes is far more than the 867 needed, so a handler that resized to fit would be
    // caught by the size check below.
    std::vector<uint8_t> buffer(10000, 0xEE);
    int64_t size = 0;
    ASSERT_TRUE(yuv.Frame2YUV(big[0].get(), buffer, size));
    EXPECT_EQ(buffer.size(), 10000u);
    EXPECT_EQ(size, 867);
    std::vector<uint8_t> tiny;
    int64_t written = 0;
    // Starts from an empty vector: 35 luma bytes and two 4 x 3 chroma planes make 59. The next
    // call has to grow the same vector from 59 to 867.
    ASSERT_TRUE(yuv.Frame2YUV2(small[0].get(), tiny, written));
    EXPECT_EQ(written, 7 * 5 + 2 * 4 * 3);
    EXPECT_EQ(static_cast<int64_t>(tiny.size()), written);
    ASSERT_TRUE(yuv.Frame2YUV2(big[0].get(), tiny, written));
    EXPECT_EQ(written, 867);
    EXPECT_EQ(tiny.size(), 867u);

    // A caller's fixed block is never grown; a picture it cannot hold is refused.
    std::vector<uint8_t> pool(100);
    // The block holds 100 bytes: too few for the 867 of the big picture, enough for the 59 of the
    // small one.
    EXPECT_FALSE(yuv.Frame2YUV2(big[0].get(), pool.data(), static_cast<int64_t>(pool.size()), written));
    EXPECT_TRUE(yuv.Frame2YUV2(small[0].get(), pool.data(), static_cast<int64_t>(pool.size()), written));
    std::vector<uint8_t> smallCopy;
    int64_t smallSize = 0;
    ASSERT_TRUE(yuv.Frame2YUV2(small[0].get(), smallCopy, smallSize));
    // The fixed-block and vector overloads must produce the same bytes. Only the `written` bytes
    // are hashed, since the rest of the pool is not part of the picture.
    EXPECT_EQ(Md5(pool.data(), written), Md5(smallCopy.data(), smallSize));

    // Asking for more picture than the frame holds is refused, not read past its planes.
    EXPECT_FALSE(yuv.Frame2YUV2(small[0].get(), AV_PIX_FMT_YUV420P, 64, 64, tiny, written));
    // The size matches the frame, but 4:4:4 needs 7 x 5 chroma planes where this 4:2:0 frame has 4
    // x 3, so checking width and height alone would not be enough.
    EXPECT_FALSE(yuv.Frame2YUV2(small[0].get(), AV_PIX_FMT_YUV444P, 7, 5, tiny, written));
    // A smaller size than the frame's is allowed: 24 luma bytes plus two 3 x 2 chroma planes give
    // 36.
    EXPECT_TRUE(yuv.Frame2YUV2(small[0].get(), AV_PIX_FMT_YUV420P, 6, 4, tiny, written));
    EXPECT_EQ(written, 6 * 4 + 2 * 3 * 2);
    EXPECT_FALSE(yuv.Frame2YUV(nullptr, buffer, size));
}

// The first picture's bitmap is checked against ffmpeg once and then serves as the exact reference
// for the other routes: packed buffer, several threads, and row ranges.
TEST(YUVHandler, BitmapsMatchFfmpegsConversionWithTheSameMatrix)
{
    // Each filter spells out the matrix and range the handler is expected to arrive at. With no
    // colour set that is BT.601 limited; in the "full range format" case the range string is
    // empty, so full range has to come from the picture itself.
    const struct {
        const char* name;
        fs::path file;
        std::vector<std::string> colour;  // range, space, transfer, primaries; empty: none set
        const char* ffmpegFilter;
    } cases[] = {
        {"no colour set (BT.601)", mediaMp4H264(), {}, "scale=in_color_matrix=bt601:in_range=tv:flags=bicubic"},
        {"BT.709 limited", mediaMp4H264(), {"tv", "bt709", "bt709", "bt709"},
         "scale=in_color_matrix=bt709:in_range=tv:flags=bicubic"},
        {"BT.709 full range stated", mediaMp4H264(), {"pc", "bt709", "", ""},
         "scale=in_color_matrix=bt709:in_range=pc:flags=bicubic"},
        {"full range format", mediaMjpegFullRange(), {"", "bt709", "", ""},
         "scale=in_color_matrix=bt709:in_range=pc:flags=bicubic"},
        {"BT.2020 4:2:2 10-bit", mediaFfv1("yuv422p10le", 35, 19), {"tv", "bt2020nc", "", ""},
         "scale=in_color_matrix=bt2020:in_range=tv:flags=bicubic"},
        {"BT.2020 4:2:0 10-bit, odd size", mediaFfv1("yuv420p10le", 37, 23), {"tv", "bt2020nc", "", ""},
         "scale=in_color_matrix=bt2020:in_range=tv:flags=bicubic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = decodePictures(c.file, 1);
        ASSERT_EQ(frames.size(), 1u);
        TYUVHandler yuv;
        // With an empty list the setter is not called at all, so that case tests a handler in its
        // initial state.
        if (!c.colour.empty())
            yuv.SetColorInformation(c.colour[0], c.colour[1], c.colour[2], c.colour[3]);
        QImage fromFrame;
        ASSERT_TRUE(yuv.DecodeYUV(frames[0].get(), fromFrame));
        EXPECT_EQ(fromFrame.width(), frames[0]->width);
        EXPECT_EQ(fromFrame.height(), frames[0]->height);
        // Bitmap rows are padded to a multiple of four bytes: a 35-pixel row has 105 colour bytes
        // and takes 108. Code that reads the bitmap must therefore go row by row.
        EXPECT_EQ(fromFrame.bytesPerLine() % 4, 0);

        const Difference d = Compare(fromFrame, FfmpegFirstPicture(c.file, c.ffmpegFilter, "bgr24"));
        // The two conversions may round differently, so single bytes may be off by a few levels,
        // but the average has to stay below one level.
        EXPECT_LE(d.max, 6);
        EXPECT_LT(d.mean, 1.0);

        // The packed buffer gives exactly the frame's bitmap.
        std::vector<uint8_t> buffer;
        int64_t size = 0;
        ASSERT_TRUE(yuv.Frame2YUV(frames[0].get(), buffer, size));
        QImage fromBuffer;
        ASSERT_TRUE(yuv.ReadYUV(buffer.data(), size, frames[0]->width, frames[0]->height, frames[0]->format,
                                fromBuffer));
        EXPECT_EQ(fromBuffer, fromFrame);

        // Converted in bands on several threads: the very same pixels, from the frame and
        // from the packed buffer, and back to one piece afterwards.
        for (unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            // The thread count changes on a handler that has already converted a picture, so it
            // must take effect on later calls too. With 8 threads the 19-row picture leaves fewer
            // than three rows per thread.
            yuv.SetThreads(threads);
            QImage banded, bandedBuffer;
            ASSERT_TRUE(yuv.DecodeYUV(frames[0].get(), banded));
            EXPECT_EQ(banded, fromFrame);
            ASSERT_TRUE(yuv.ReadYUV(buffer.data(), size, frames[0]->width, frames[0]->height, frames[0]->format,
                                    bandedBuffer));
            EXPECT_EQ(bandedBuffer, fromFrame);
        }
        yuv.SetThreads(1);
        QImage again;
        ASSERT_TRUE(yuv.DecodeYUV(frames[0].get(), again));
        EXPECT_EQ(again, fromFrame);

        // Made a band at a time: every row of a range, in order, byte for byte the bitmap's,
        // also for a range that starts and ends inside bands.
        const int h = fromFrame.height();
        // Counts colour bytes only, so the padding at the end of a bitmap row is left out of the
        // comparison.
        const size_t rowBytes = static_cast<size_t>(fromFrame.width()) * 3;
        // `to` is exclusive and may lie past the picture. For 19 rows the ranges are 0..19, 7..18
        // and 18..24, and the last one delivers row 18 alone.
        for (const auto& [from, to] : {std::pair{0, h}, std::pair{h / 3 + 1, h - 1}, std::pair{h - 1, h + 5}}) {
            SCOPED_TRACE("rows " + std::to_string(from) + ".." + std::to_string(to));
            // `next` is the row the sink should receive next. It exposes gaps, repeats and wrong
            // order inside the callback, and after the call it shows whether the range was
            // completed.
            int next = std::max(from, 0);
            // `rows` points at row `first` rather than at the top of the picture, so row first + k
            // lies at stride * k. Returning true asks for the next band.
            ASSERT_TRUE(yuv.DecodeYUVRows(frames[0].get(), from, to,
                                          [&](int first, int count, const uint8_t* rows, ptrdiff_t stride) {
                                              EXPECT_EQ(first, next);
                                              for (int k = 0; k < count; ++k)
                                                  EXPECT_EQ(std::memcmp(rows + stride * k,
                                                                        fromFrame.constScanLine(first + k), rowBytes),
                                                            0)
                                                      << "row " << first + k;
                                              next = first + count;
                                              return true;
                                          }));
            EXPECT_EQ(next, std::min(to, h));
        }
        // A sink that stops ends the conversion with false.
        EXPECT_FALSE(yuv.DecodeYUVRows(frames[0].get(), 0, h, [](int, int, const uint8_t*, ptrdiff_t) { return false; }));
    }
}

// Colour settings are read when the converter is set up, not at each picture. A caller that
// changes them between pictures must call ResetConverter() for the change to show.
TEST(YUVHandler, ColourChangesNeedAConverterReset)
{
    const auto frames = decodePictures(mediaMp4H264(), 1);
    ASSERT_EQ(frames.size(), 1u);
    TYUVHandler yuv;
    QImage bt601, cached, bt709;
    ASSERT_TRUE(yuv.DecodeYUV(frames[0].get(), bt601));
    yuv.SetColorSpace("bt709");
    // The getter reports the new value at once, although the next picture still uses the old
    // matrix.
    EXPECT_EQ(yuv.ColorSpace(), 1);
    ASSERT_TRUE(yuv.DecodeYUV(frames[0].get(), cached));
    EXPECT_EQ(cached, bt601);
    yuv.ResetConverter();
    ASSERT_TRUE(yuv.DecodeYUV(frames[0].get(), bt709));
    // Guards the test itself: if both matrices gave the same bitmap, the equality check on
    // `cached` would prove nothing.
    EXPECT_NE(bt709, bt601);
}

// ReadYUV gets its description separately from the bytes, so size, format and dimensions must be
// checked against each other before any plane is read.
TEST(YUVHandler, ReadYUVChecksTheBufferAgainstThePicture)
{
    TYUVHandler yuv;
    std::vector<uint8_t> white(64 * 1024);
    // Limited-range white: Y 235, chroma 128 (planes after the first ones are chroma).
    auto fillWhite = [&](int w, int h) {
        // The order matters: the whole buffer becomes neutral chroma first, then the first w * h
        // bytes are overwritten with luma. The other way round would wipe out the luma.
        std::memset(white.data(), 128, white.size());
        std::memset(white.data(), 235, static_cast<size_t>(w) * h);
    };
    // Odd widths with an odd height put the last column and row on rounded-up chroma. At width 5
    // the picture takes 15 + 2 * (3 * 2) = 27 bytes, and a misplaced chroma plane would tint
    // pixels that should be white.
    for (int w = 1; w <= 5; ++w) {
        SCOPED_TRACE(w);
        fillWhite(w, 3);
        const int64_t n = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, 3, 1);
        QImage img;
        ASSERT_TRUE(yuv.ReadYUV(white.data(), n, w, 3, AV_PIX_FMT_YUV420P, img));
        ASSERT_EQ(img.size(), QSize(w, 3));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < w; ++x)
                for (int channel : {qRed(img.pixel(x, y)), qGreen(img.pixel(x, y)), qBlue(img.pixel(x, y))})
                    EXPECT_GE(channel, 252) << x << "," << y;
    }

    QImage img;
    // Each row breaks one rule. "One byte short" offers 5 of the 6 bytes a 2 x 2 picture needs;
    // "too wide" has enough data for its 10001 bytes, so only the limit on width can refuse it.
    const struct {
        const char* name;
        const uint8_t* ptr;
        int64_t size;
        int w, h, fmt;
    } refused[] = {
        {"one byte short", white.data(), 5, 2, 2, AV_PIX_FMT_YUV420P},
        {"no buffer", nullptr, 1000, 2, 2, AV_PIX_FMT_YUV420P},
        {"zero width", white.data(), 1000, 0, 2, AV_PIX_FMT_YUV420P},
        {"negative height", white.data(), 1000, 2, -2, AV_PIX_FMT_YUV420P},
        {"too wide", white.data(), static_cast<int64_t>(white.size()), 10001, 1, AV_PIX_FMT_GRAY8},
        {"no format", white.data(), 1000, 2, 2, -1},
        {"unknown format", white.data(), 1000, 2, 2, 100000},
        {"hardware format", white.data(), 1000, 2, 2, AV_PIX_FMT_VAAPI},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(yuv.ReadYUV(r.ptr, r.size, r.w, r.h, r.fmt, img)) << r.name;
    // These two are the accepted neighbours of refused cases: exactly 6 bytes for 2 x 2, and a
    // width of exactly 10000.
    EXPECT_TRUE(yuv.ReadYUV(white.data(), 6, 2, 2, AV_PIX_FMT_YUV420P, img));
    EXPECT_TRUE(yuv.ReadYUV(white.data(), 10000, 10000, 1, AV_PIX_FMT_GRAY8, img));

    // Header form: the stored description is checked against what follows it.
    auto stream = [](TYUVHeaderData h, size_t dataBytes) {
        // The header is stored as the raw bytes of the struct, with the picture data directly
        // behind it.
        std::string s(reinterpret_cast<const char*>(&h), sizeof h);
        s.append(dataBytes, '\x80');
        return TMemoryStream(s);
    };
    // 4 x 2 in yuv420p is 8 luma bytes plus two 2 x 1 chroma planes, exactly the 12 bytes
    // supplied.
    TMemoryStream ok = stream({0, AV_PIX_FMT_YUV420P, 4, 2}, 12);
    EXPECT_TRUE(yuv.ReadYUV(ok, img));
    EXPECT_EQ(yuv.Header().iWidth, 4);
    EXPECT_EQ(yuv.Header().iHeight, 2);
    EXPECT_EQ(img.size(), QSize(4, 2));
    // 400 x 200 would need 120000 bytes, and RGBA64 at 4 x 2 needs 64, so 12 bytes satisfy neither
    // header.
    TMemoryStream lyingSize = stream({0, AV_PIX_FMT_YUV420P, 400, 200}, 12);
    EXPECT_FALSE(yuv.ReadYUV(lyingSize, img));
    TMemoryStream lyingFormat = stream({0, AV_PIX_FMT_RGBA64LE, 4, 2}, 12);
    EXPECT_FALSE(yuv.ReadYUV(lyingFormat, img));
    // Ten bytes cannot even fill the 16-byte header.
    TMemoryStream headerOnly(std::string(10, '\0'));
    EXPECT_FALSE(yuv.ReadYUV(headerOnly, img));
}

// A refusal is fine for any of these inputs; an accepted one must have had enough data and must
// yield a picture of the stated size.
TEST(YUVHandler, RandomHeadersNeverReadPastTheData)
{
    TYUVHandler yuv;
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(4711);
    QImage img;
    for (int n = 0; n < 2000; ++n) {
        TYUVHeaderData h;
        h.iRotate = static_cast<int32_t>(rng());
        // About three in four formats fall within FFmpeg's range of format numbers; the others are
        // arbitrary 32-bit values, negative ones included. Purely random numbers would hardly ever
        // get past the format check.
        h.iFormat = static_cast<int32_t>(rng() % 4 ? rng() % AV_PIX_FMT_NB : rng());
        // One draw decides for both sides. Sides of 0 to 79 with up to 19999 data bytes let some
        // pictures fit, while the large values exercise the overflow and limit checks.
        const bool small = rng() % 4 != 0;
        h.iWidth = static_cast<int32_t>(small ? rng() % 80 : rng());
        h.iHeight = static_cast<int32_t>(small ? rng() % 80 : rng());
        std::string s(reinterpret_cast<const char*>(&h), sizeof h);
        s.append(rng() % 20000, '\x80');
        // Exactly the bytes of the stream: ASan sees any read beyond them.
        TMemoryStream ms(std::move(s));
        // For an invalid format or size this is a negative error code; it is only compared once
        // ReadYUV has accepted the header.
        const int64_t need = av_image_get_buffer_size(static_cast<AVPixelFormat>(h.iFormat), h.iWidth, h.iHeight, 1);
        if (yuv.ReadYUV(ms, img)) {
            EXPECT_GE(ms.Size() - 16, need);
            EXPECT_EQ(img.size(), QSize(h.iWidth, h.iHeight));
        }
    }
}

TEST(YUVHandler, ResizeFitsTheBoxWithEvenSizes)
{
    TYUVHandler yuv;
    // The picture keeps its shape and both sides end up even. 1080 x 1920 in 320 x 240 is limited
    // by height: 240 * 1080 / 1920 = 135, raised to 136. In the 101 x 101 box the width becomes
    // 102, so a result can exceed its box by one.
    const struct {
        int srcW, srcH, boxW, boxH, w, h;
    } cases[] = {
        {1920, 1080, 320, 240, 320, 180},
        {1080, 1920, 320, 240, 136, 240},
        {1920, 1080, 101, 101, 102, 58},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH));
        std::vector<uint8_t> src(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, c.srcW, c.srcH, 1), 0x80);
        TMemoryStream ms;
        ms.WriteValue<int32_t>(7);  // appended after what is there
        // `w` and `h` carry the box in and the fitted size out, so they are set afresh for each
        // case.
        int w = c.boxW, h = c.boxH;
        ASSERT_TRUE(yuv.ResizeYUV(src.data(), static_cast<int64_t>(src.size()), c.srcW, c.srcH, AV_PIX_FMT_YUV420P,
                                  ms, w, h));
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        // The 4 bytes are the int32 written beforehand. The 320 x 180 picture adds 86400, giving
        // 86404.
        EXPECT_EQ(ms.Size(), 4 + av_image_get_buffer_size(AV_PIX_FMT_YUV420P, c.w, c.h, 1));
    }

    std::vector<uint8_t> src(100, 0);
    TMemoryStream ms;
    int w = 32, h = 32;
    EXPECT_FALSE(yuv.ResizeYUV(src.data(), 100, 8, 0, AV_PIX_FMT_YUV420P, ms, w, h));
    EXPECT_FALSE(yuv.ResizeYUV(src.data(), 100, 16, 16, AV_PIX_FMT_YUV420P, ms, w, h));  // needs 384 bytes
    // `w = 0` sets the box width and passes `w` itself by reference. The 8 x 8 source needs only
    // 96 of the 100 bytes, so the empty box is the reason for refusal.
    EXPECT_FALSE(yuv.ResizeYUV(src.data(), 100, 8, 8, AV_PIX_FMT_YUV420P, ms, w = 0, h));
    // A box whose fitted side would not fit an int once raised to even.
    std::vector<uint8_t> tall(1000000, 0x80);
    // A 1 x 1000000 picture fills the box by height, 2147483647. That is odd, and the next even
    // number is one more than an int can hold.
    w = h = std::numeric_limits<int>::max();
    EXPECT_FALSE(yuv.ResizeYUV(tall.data(), static_cast<int64_t>(tall.size()), 1, 1000000, AV_PIX_FMT_GRAY8, ms, w, h));
    // None of the refused calls may leave partial output in the stream.
    EXPECT_EQ(ms.Size(), 0);
}

TEST(YUVHandler, ResizedPictureMatchesFfmpegsLanczosScale)
{
    const auto frames = decodePictures(mediaMp4H264(), 1);
    ASSERT_EQ(frames.size(), 1u);
    TYUVHandler yuv;
    std::vector<uint8_t> buffer;
    int64_t size = 0;
    ASSERT_TRUE(yuv.Frame2YUV(frames[0].get(), buffer, size));
    TMemoryStream ms;
    int w = 160, h = 160;
    // The 320 x 240 source is halved by the box width, so the height comes out as 120 rather than
    // 160, the size the reference command asks for.
    ASSERT_TRUE(yuv.ResizeYUV(buffer.data(), size, 320, 240, AV_PIX_FMT_YUV420P, ms, w, h));
    ASSERT_EQ(w, 160);
    ASSERT_EQ(h, 120);
    const std::string expected = FfmpegFirstPicture(mediaMp4H264(), "scale=160:120:flags=lanczos", "yuv420p");
    // Must be an ASSERT: the loop indexes both buffers by the length of `expected`.
    ASSERT_EQ(static_cast<int64_t>(expected.size()), ms.Size());
    // Both sides are cast to uint8_t before subtracting, because char may be signed and 0x80 would
    // then count as -128.
    int maxDiff = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        maxDiff = std::max(maxDiff, std::abs(int(uint8_t(expected[i])) - int(uint8_t(ms.Data()[i]))));
    EXPECT_LE(maxDiff, 2);
}

TEST(YUVHandler, ColourNamesAsFfmpegWritesThem)
{
    // Every space and transfer name FFmpeg gives maps to FFmpeg's own number.
    for (int v : {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) {
        // A new handler for each name keeps a number set by an earlier one from hiding a name that
        // is not recognised.
        TYUVHandler yuv;
        yuv.SetColorInformation("", av_color_space_name(static_cast<AVColorSpace>(v)), "", "");
        EXPECT_EQ(yuv.ColorSpace(), v) << av_color_space_name(static_cast<AVColorSpace>(v));
    }
    for (int v = 1; v <= 18; ++v) {
        // FFmpeg keeps 2 for "unspecified" and 3 as reserved, so neither names a real transfer
        // curve.
        if (v == 2 || v == 3)
            continue;
        TYUVHandler yuv;
        const char* name = av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(v));
        yuv.SetColorInformation("", "", name, "");
        EXPECT_EQ(yuv.ColorTransfer(), v) << name;
    }

    // -1 means the name was not recognised or not given. Upper case is accepted here, as are
    // aliases such as `mpeg` for `tv` and underscores in `arib_std_b67`, but `full` is not a known
    // range name.
    const struct {
        const char *range, *space, *transfer;
        int r, s, t;
    } cases[] = {
        {"TV", "BT709", "", 0, 1, -1},
        {"pc", "bt2020nc", "arib_std_b67", 1, 9, 18},
        {"jpeg", "nosuchspace", "unknown", 1, -1, -1},
        {"mpeg", "SMPTE170M", "LOG", 0, 6, 9},
        {"full", "", "", -1, -1, -1},
    };
    for (const auto& c : cases) {
        TYUVHandler yuv;
        yuv.SetColorInformation(c.range, c.space, c.transfer, "bt709");
        EXPECT_EQ(yuv.ColorRange(), c.r) << c.range;
        EXPECT_EQ(yuv.ColorSpace(), c.s) << c.space;
        EXPECT_EQ(yuv.ColorTransfer(), c.t) << c.transfer;
        // Primaries are passed as "bt709" in each case, yet the getter stays at -1: the argument
        // does not change what it reports.
        EXPECT_EQ(yuv.ColorPrimatives(), -1);
    }
    TYUVHandler yuv;
    yuv.SetColorSpace("BT709");  // the short table matches names as given
    // SetColorInformation takes the same "BT709" and gives 1, so the two setters are not
    // interchangeable for names in upper case.
    EXPECT_EQ(yuv.ColorSpace(), -1);
}

}  // namespace
}  // namespace orvane

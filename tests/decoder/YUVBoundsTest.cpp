// The YUV handler's conversions at every even width: libswscale's SIMD loops run on in
// whole vectors past the ends of rows, so nothing the handler hands it may be a caller's
// buffer of exactly the picture's size. A source that ends right at an inaccessible page
// catches any read past it; guard bytes after a bitmap's own pixels catch any write past
// them; and the pictures equal what ffmpeg's scaler makes of the same planes.

#include "Stream.h"
#include "TestSupport.h"
#include "YUVHandler.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <QImage>

#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

using namespace orvane::test;

constexpr int kMaxWidth = 2000;
constexpr int kHeight = 4;  // small: the overrun is at the end of a row, whatever the height

// A block whose last byte is followed by a page that may not be read or written.
class PageGuardedBlock {
public:
    explicit PageGuardedBlock(size_t capacity)
    {
        m_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        m_usable = (capacity + m_page - 1) / m_page * m_page;
        void* p = ::mmap(nullptr, m_usable + m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        m_base = static_cast<uint8_t*>(p);
        if (::mprotect(m_base + m_usable, m_page, PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
    }
    ~PageGuardedBlock() { ::munmap(m_base, m_usable + m_page); }
    PageGuardedBlock(const PageGuardedBlock&) = delete;
    PageGuardedBlock& operator=(const PageGuardedBlock&) = delete;

    // n bytes that end where the guard page begins.
    uint8_t* last(size_t n) { return m_base + m_usable - n; }

private:
    uint8_t* m_base = nullptr;
    size_t m_page = 0;
    size_t m_usable = 0;
};

// Plausible picture bytes: high-bit-depth samples keep their unused top bits zero.
std::vector<uint8_t> Pattern(AVPixelFormat fmt, int64_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    if (desc->comp[0].depth > 8 && desc->comp[0].depth < 16) {
        const uint8_t highMask = static_cast<uint8_t>((1 << (desc->comp[0].depth - 8)) - 1);
        for (size_t i = 1; i < bytes.size(); i += 2)
            bytes[i] &= highMask;
    }
    return bytes;
}

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 256;

// A bitmap of the handler's layout over memory of the test's own, guard bytes after it.
struct GuardedBitmap {
    GuardedBitmap(int w, int h)
        : bpl(((w * 3) + 3) / 4 * 4), memory(static_cast<size_t>(bpl) * h + kGuardBytes, kGuard),
          image(memory.data(), w, h, bpl, QImage::Format_BGR888)
    {
    }
    bool guardsIntact() const
    {
        const size_t pixels = memory.size() - kGuardBytes;
        for (size_t i = pixels; i < memory.size(); ++i)
            if (memory[i] != kGuard)
                return false;
        return true;
    }
    int bpl;
    std::vector<uint8_t> memory;
    QImage image;
};

// What libswscale makes of the planes with the handler's settings, written into a frame
// FFmpeg allocated itself (with the padding its routines need).
std::vector<uint8_t> SwscaleReference(const uint8_t* packed, AVPixelFormat fmt, int w, int h)
{
    const uint8_t* src[4] = {};
    int srcLines[4] = {};
    // The source is copied into an FFmpeg frame too.
    AVFramePtr in = MakeAVFrame();
    in->format = fmt;
    in->width = w;
    in->height = h;
    EXPECT_GE(av_frame_get_buffer(in.get(), 0), 0);
    uint8_t* fill[4] = {};
    av_image_fill_arrays(fill, srcLines, packed, fmt, w, h, 1);
    for (int i = 0; i < 4; ++i)
        src[i] = fill[i];
    av_image_copy(in->data, in->linesize, src, srcLines, fmt, w, h);

    AVFramePtr out = MakeAVFrame();
    out->format = AV_PIX_FMT_BGR24;
    out->width = w;
    out->height = h;
    EXPECT_GE(av_frame_get_buffer(out.get(), 0), 0);
    SwsContextPtr ctx(sws_getContext(w, h, fmt, w, h, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    EXPECT_TRUE(ctx);
    sws_scale(ctx.get(), in->data, in->linesize, 0, h, out->data, out->linesize);
    std::vector<uint8_t> rows(static_cast<size_t>(w) * 3 * h);
    for (int y = 0; y < h; ++y)
        std::memcpy(rows.data() + static_cast<size_t>(y) * w * 3, out->data[0] + static_cast<ptrdiff_t>(y) * out->linesize[0],
                    static_cast<size_t>(w) * 3);
    return rows;
}

std::vector<uint8_t> Pixels(const QImage& img)
{
    std::vector<uint8_t> rows(static_cast<size_t>(img.width()) * 3 * img.height());
    for (int y = 0; y < img.height(); ++y)
        std::memcpy(rows.data() + static_cast<size_t>(y) * img.width() * 3, img.constScanLine(y),
                    static_cast<size_t>(img.width()) * 3);
    return rows;
}

const AVPixelFormat kFormats[] = {AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                  AV_PIX_FMT_YUV444P,     AV_PIX_FMT_NV12,     AV_PIX_FMT_YUV420P10LE,
                                  AV_PIX_FMT_YUV422P10LE};

// libswscale warns once per converter about the "J" formats: thousands of lines here.
class QuietScaler {
public:
    QuietScaler() : m_level(av_log_get_level()) { av_log_set_level(AV_LOG_ERROR); }
    ~QuietScaler() { av_log_set_level(m_level); }

private:
    int m_level;
};

TEST(YUVBounds, EveryEvenWidthStaysInsideItsBuffers)
{
    QuietScaler quiet;
    for (const AVPixelFormat fmt : kFormats) {
        SCOPED_TRACE(av_get_pix_fmt_name(fmt));
        const int64_t largest = av_image_get_buffer_size(fmt, kMaxWidth, kHeight, 1);
        PageGuardedBlock source(static_cast<size_t>(largest));
        const std::vector<uint8_t> pattern = Pattern(fmt, largest, 11);
        TYUVHandler yuv;
        int failures = 0;
        for (int w = 2; w <= kMaxWidth && failures < 5; w += 2) {
            const int64_t n = av_image_get_buffer_size(fmt, w, kHeight, 1);
            uint8_t* ptr = source.last(static_cast<size_t>(n));
            std::memcpy(ptr, pattern.data(), static_cast<size_t>(n));

            GuardedBitmap bmp(w, kHeight);
            const bool ok = yuv.ReadYUV(ptr, n, w, kHeight, fmt, bmp.image);
            const bool inPlace = bmp.image.constBits() == bmp.memory.data();
            const bool guards = bmp.guardsIntact();
            const bool same = ok && Pixels(bmp.image) == SwscaleReference(ptr, fmt, w, kHeight);
            if (!ok || !inPlace || !guards || !same) {
                ++failures;
                ADD_FAILURE() << "width " << w << ": converted " << ok << ", into the given bitmap " << inPlace
                              << ", guards intact " << guards << ", equal to libswscale's own " << same;
            }
        }
    }
}

TEST(YUVBounds, ScalingStaysInsideItsBuffers)
{
    // The scaled picture is appended whole and nothing else: the stream's own end is the
    // guard; the source again ends at an inaccessible page.
    QuietScaler quiet;
    for (const AVPixelFormat fmt : kFormats) {
        SCOPED_TRACE(av_get_pix_fmt_name(fmt));
        const int64_t largest = av_image_get_buffer_size(fmt, kMaxWidth, kHeight * 2, 1);
        PageGuardedBlock source(static_cast<size_t>(largest));
        const std::vector<uint8_t> pattern = Pattern(fmt, largest, 12);
        TYUVHandler yuv;
        for (int w : {2, 18, 34, 426, 854, 1918, 2000}) {
            SCOPED_TRACE(w);
            const int64_t n = av_image_get_buffer_size(fmt, w, kHeight * 2, 1);
            uint8_t* ptr = source.last(static_cast<size_t>(n));
            std::memcpy(ptr, pattern.data(), static_cast<size_t>(n));
            TMemoryStream ms;
            int boxW = w, boxH = kHeight * 4;  // the same size: only the copies are tested
            ASSERT_TRUE(yuv.ResizeYUV(ptr, n, w, kHeight * 2, fmt, ms, boxW, boxH));
            ASSERT_EQ(boxW, w);
            ASSERT_EQ(boxH, kHeight * 2);
            ASSERT_EQ(ms.Size(), n);
            // A same-size Lanczos pass leaves planar 8-bit pictures as they were.
            if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUV444P) {
                EXPECT_EQ(std::memcmp(ms.Data().data(), ptr, static_cast<size_t>(n)), 0);
            }
        }
    }
}

TEST(YUVBounds, PicturesEqualFfmpegsRgbAtOddAndEvenWidths)
{
    // ffmpeg's own conversion of the same raw planes, at widths that are no multiple of 16.
    QuietScaler quiet;
    TempDir dir;
    for (const AVPixelFormat fmt : kFormats) {
        for (int w : {3, 426, 1918}) {
            const std::string name = std::string(av_get_pix_fmt_name(fmt)) + " " + std::to_string(w);
            SCOPED_TRACE(name);
            const int h = 6;
            const int64_t n = av_image_get_buffer_size(fmt, w, h, 1);
            const std::vector<uint8_t> picture = Pattern(fmt, n, static_cast<unsigned>(w));
            const auto raw = dir / "in.raw";
            writeFile(raw, std::string(reinterpret_cast<const char*>(picture.data()), picture.size()));
            const auto r = run({"ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt",
                                av_get_pix_fmt_name(fmt), "-s", std::to_string(w) + "x" + std::to_string(h), "-i",
                                raw.string(), "-vf", "scale=flags=bicubic", "-pix_fmt", "bgr24", "-f", "rawvideo",
                                "-"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            TYUVHandler yuv;
            QImage img;
            ASSERT_TRUE(yuv.ReadYUV(picture.data(), n, w, h, fmt, img));
            const std::vector<uint8_t> ours = Pixels(img);
            ASSERT_EQ(ours.size(), r.out.size());
            EXPECT_EQ(std::memcmp(ours.data(), r.out.data(), ours.size()), 0);
        }
    }
}

}  // namespace
}  // namespace orvane

#include "PngEncoder.h"

#include "YUVHandler.h"

#include <QImage>

#include <zlib.h>

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane {

namespace {

// A piece smaller than this is not worth a thread of its own.
constexpr size_t kMinPiece = 256 * 1024;
// IDAT chunk size: any size is valid; this keeps each chunk's CRC pass short.
constexpr size_t kIdatChunk = 1 << 20;
// zlib counts its input in 32-bit units: larger inputs go in in parts.
constexpr size_t kMaxInput = size_t(1) << 30;

// Deflates the bytes a source hands out, raw (no zlib header or trailer), into `out`;
// the last piece of a stream finishes it, the others end with a sync flush so that the
// next piece can follow on a byte boundary.
class TRawDeflater {
public:
    explicit TRawDeflater(int level, int strategy = Z_DEFAULT_STRATEGY)
    {
        if (deflateInit2(&m_z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK)
            throw std::runtime_error("zlib cannot start a deflate stream");
    }
    ~TRawDeflater() { deflateEnd(&m_z); }
    TRawDeflater(const TRawDeflater&) = delete;
    TRawDeflater& operator=(const TRawDeflater&) = delete;

    void Add(const uint8_t* data, size_t size, int flush, std::string& out)
    {
        m_adler = adler32_z(m_adler, data, size);
        do {
            const size_t part = std::min(size, kMaxInput);
            deflatePart(data, part, part == size ? flush : Z_NO_FLUSH, out);
            data += part;
            size -= part;
        } while (size > 0);
    }
    uLong Adler() const { return m_adler; }

private:
    void deflatePart(const uint8_t* data, size_t size, int flush, std::string& out)
    {
        m_z.next_in = const_cast<Bytef*>(data);
        m_z.avail_in = static_cast<uInt>(size);
        for (;;) {
            m_z.next_out = m_buffer.data();
            m_z.avail_out = static_cast<uInt>(m_buffer.size());
            const int r = deflate(&m_z, flush);
            if (r == Z_STREAM_ERROR)
                throw std::runtime_error("zlib deflate failed");
            out.append(reinterpret_cast<const char*>(m_buffer.data()), m_buffer.size() - m_z.avail_out);
            // Done when the input is taken and zlib had room to spare for what it held.
            if (m_z.avail_in == 0 && m_z.avail_out != 0 && (flush != Z_FINISH || r == Z_STREAM_END))
                return;
        }
    }

    z_stream m_z{};
    std::vector<Bytef> m_buffer = std::vector<Bytef>(1 << 16);
    uLong m_adler = adler32(0, nullptr, 0);
};

struct TPiece {
    std::string out;
    uLong adler = 0;
    size_t size = 0;  // uncompressed bytes
};

// Runs work(k) for k in 0..n-1, all but the last on threads of their own.
void RunPieces(size_t n, const std::function<void(size_t)>& work)
{
    std::vector<std::exception_ptr> errors(n);
    auto guarded = [&](size_t k) {
        try {
            work(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (size_t k = 0; k + 1 < n; ++k) {
        try {
            threads.emplace_back(guarded, k);
        } catch (const std::system_error&) {
            guarded(k);  // no thread to be had: the piece is done here
        }
    }
    if (n > 0)
        guarded(n - 1);
    for (std::thread& t : threads)
        t.join();
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
}

// The zlib header for `level` (its FLEVEL field only informs), then the pieces, then
// the Adler-32 of everything.
void JoinZ(std::vector<TPiece>& pieces, int level, std::string& out)
{
    const int l = level < 0 ? Z_DEFAULT_COMPRESSION : level;
    const int flevel = l == Z_DEFAULT_COMPRESSION || l == 6 ? 2 : l < 2 ? 0 : l < 6 ? 1 : 3;
    const unsigned cmf = 0x78;
    unsigned flg = static_cast<unsigned>(flevel) << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    size_t total = 6;
    for (const TPiece& p : pieces)
        total += p.out.size();
    out.reserve(out.size() + total);
    out += static_cast<char>(cmf);
    out += static_cast<char>(flg);
    uLong adler = adler32(0, nullptr, 0);
    for (TPiece& p : pieces) {
        out += p.out;
        std::string().swap(p.out);
        adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.size));
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((adler >> shift) & 0xFF);
}

void Be32(std::string& s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s += static_cast<char>((v >> shift) & 0xFF);
}

void Chunk(std::string& png, const char* type, const char* data, size_t size)
{
    Be32(png, static_cast<uint32_t>(size));
    const size_t at = png.size();
    png.append(type, 4);
    if (size > 0)
        png.append(data, size);
    Be32(png, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(png.data() + at), size + 4)));
}

}  // namespace

unsigned UsableCpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string PackZ(const uint8_t* data, size_t size, int level, unsigned threads)
{
    const size_t n = std::clamp<size_t>(size / kMinPiece, 1, std::max(1u, threads));
    std::vector<TPiece> pieces(n);
    const size_t step = size / n;
    RunPieces(n, [&](size_t k) {
        const size_t b = k * step;
        const size_t e = k + 1 == n ? size : b + step;
        TRawDeflater z(level);
        z.Add(data + b, e - b, k + 1 == n ? Z_FINISH : Z_SYNC_FLUSH, pieces[k].out);
        pieces[k].adler = z.Adler();
        pieces[k].size = e - b;
    });
    std::string out;
    JoinZ(pieces, level, out);
    return out;
}

namespace {

// Hands rows y0..y1-1 of the picture, in order, to `row` with the row above each
// (null above the first row of the picture); false when the rows cannot be had.
using TRowVisitor = std::function<void(const uint8_t* row, const uint8_t* above)>;
using TBandSource = std::function<bool(int y0, int y1, const TRowVisitor& row)>;

// The PNG file image of a width x height picture of 8-bit RGB (or BGR) rows: the rows
// filtered "Up" and deflated (runs only) in up to `threads` bands, each band's rows
// coming from `source` on the band's own thread. Empty when a band's rows could not be had.
std::string EncodePng(int width, int height, bool bgr, int dpmX, int dpmY, unsigned threads,
                      const TBandSource& source)
{
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const size_t filteredRow = rowBytes + 1;  // the filter type byte first

    // Bands of rows, each deflated on its own; a band's first row is filtered against
    // the last row of the band above.
    const size_t total = filteredRow * static_cast<size_t>(height);
    const size_t n = std::clamp<size_t>(total / kMinPiece, 1,
                                        std::min<size_t>(std::max(1u, threads), static_cast<size_t>(height)));
    std::vector<TPiece> pieces(n);
    std::vector<char> complete(n, 0);
    RunPieces(n, [&](size_t k) {
        const int y0 = static_cast<int>(static_cast<size_t>(height) * k / n);
        const int y1 = static_cast<int>(static_cast<size_t>(height) * (k + 1) / n);
        // A few rows at a time: the filtered copy never grows to the whole picture.
        constexpr int kRows = 16;
        std::vector<uint8_t> rows(filteredRow * kRows);
        const std::vector<uint8_t> zeros(rowBytes, 0);
        // Runs of equal differences are most of what a filtered video picture holds:
        // matching only those costs no more than the fastest level and packs them tighter.
        TRawDeflater z(1, Z_RLE);
        int y = y0;
        int r = 0;
        const bool had = source(y0, y1, [&](const uint8_t* cur, const uint8_t* above) {
            if (!above)
                above = zeros.data();
            uint8_t* out = rows.data() + filteredRow * static_cast<size_t>(r);
            out[0] = 2;  // Up: each byte less the one above it
            uint8_t* px = out + 1;
            if (bgr) {
                // The filter works byte by byte, so B and R change places as it goes.
                for (size_t x = 0; x < rowBytes; x += 3) {
                    px[x] = static_cast<uint8_t>(cur[x + 2] - above[x + 2]);
                    px[x + 1] = static_cast<uint8_t>(cur[x + 1] - above[x + 1]);
                    px[x + 2] = static_cast<uint8_t>(cur[x] - above[x]);
                }
            } else {
                for (size_t x = 0; x < rowBytes; ++x)
                    px[x] = static_cast<uint8_t>(cur[x] - above[x]);
            }
            ++y;
            if (++r == kRows || y == y1) {
                const int flush = y < y1 ? Z_NO_FLUSH : k + 1 == n ? Z_FINISH : Z_SYNC_FLUSH;
                z.Add(rows.data(), filteredRow * static_cast<size_t>(r), flush, pieces[k].out);
                r = 0;
            }
        });
        complete[k] = had && y == y1;
        pieces[k].adler = z.Adler();
        pieces[k].size = filteredRow * static_cast<size_t>(y1 - y0);
    });
    if (std::find(complete.begin(), complete.end(), 0) != complete.end())
        return {};
    std::string idat;
    JoinZ(pieces, 1, idat);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    Be32(ihdr, static_cast<uint32_t>(width));
    Be32(ihdr, static_cast<uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
    png.reserve(idat.size() + idat.size() / kIdatChunk * 12 + 128);
    Chunk(png, "IHDR", ihdr.data(), ihdr.size());
    if (dpmX > 0 && dpmY > 0) {
        std::string phys;
        Be32(phys, static_cast<uint32_t>(dpmX));
        Be32(phys, static_cast<uint32_t>(dpmY));
        phys += '\x01';  // per metre
        Chunk(png, "pHYs", phys.data(), phys.size());
    }
    for (size_t at = 0; at < idat.size(); at += kIdatChunk)
        Chunk(png, "IDAT", idat.data() + at, std::min(kIdatChunk, idat.size() - at));
    Chunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace

std::string EncodePngRGB(const QImage& image, unsigned threads)
{
    const bool bgr = image.format() == QImage::Format_BGR888;
    if (image.isNull() || (!bgr && image.format() != QImage::Format_RGB888))
        return {};
    return EncodePng(image.width(), image.height(), bgr, image.dotsPerMeterX(), image.dotsPerMeterY(), threads,
                     [&image](int y0, int y1, const TRowVisitor& row) {
                         for (int y = y0; y < y1; ++y)
                             row(image.constScanLine(y), y > 0 ? image.constScanLine(y - 1) : nullptr);
                         return true;
                     });
}

std::string EncodePngFrame(const TYUVHandler& yuv, const AVFrame* frame, unsigned threads)
{
    if (!frame || frame->width <= 0 || frame->height <= 0 || !frame->buf[0] ||
        TYUVHandler::PictureSize(frame->format, frame->width, frame->height) < 0)
        return {};
    // The pixel density a bitmap made by DecodeYUV carries: Qt's default for a new image.
    static const QImage blank(1, 1, QImage::Format_BGR888);
    const size_t rowBytes = static_cast<size_t>(frame->width) * 3;
    return EncodePng(frame->width, frame->height, true, blank.dotsPerMeterX(), blank.dotsPerMeterY(), threads,
                     [&](int y0, int y1, const TRowVisitor& row) {
                         // The row above a band's first row is converted along with the band,
                         // and the last row of each converted piece is kept for the next one.
                         std::vector<uint8_t> above(rowBytes);
                         return yuv.DecodeYUVRows(frame, y0 > 0 ? y0 - 1 : 0, y1,
                                                  [&](int first, int count, const uint8_t* rows, ptrdiff_t stride) {
                                                      for (int k = 0; k < count; ++k) {
                                                          const uint8_t* cur = rows + stride * k;
                                                          if (first + k >= y0) {
                                                              const uint8_t* up = nullptr;
                                                              if (first + k > 0)
                                                                  up = k > 0 ? cur - stride : above.data();
                                                              row(cur, up);
                                                          }
                                                      }
                                                      std::memcpy(above.data(), rows + stride * (count - 1), rowBytes);
                                                      return true;
                                                  });
                     });
}

}  // namespace orvane

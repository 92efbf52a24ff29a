#include "PngEncoder.h"

#include "Adler32.h"
#include "FastDeflater.h"
#include "YUVHandler.h"

#include <QImage>

#include <zlib.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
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
        m_adler = Adler32(m_adler, data, size);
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

// Runs work(k, w) for k in 0..n-1 on up to `workers` threads, this one among them (w is
// the thread's number, 0 for this one), each thread taking the next k as soon as it is
// done with one.
void RunQueue(size_t n, size_t workers, const std::function<void(size_t k, size_t w)>& work)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto drain = [&](size_t w) {
        for (size_t k; !failed.load() && (k = next.fetch_add(1)) < n;) {
            try {
                work(k, w);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error)
                    error = std::current_exception();
                failed.store(true);
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < std::min(workers, n); ++t) {
        try {
            threads.emplace_back(drain, t);
        } catch (const std::system_error&) {
            break;  // fewer threads: the ones there take the rest
        }
    }
    drain(0);
    for (std::thread& t : threads)
        t.join();
    if (error)
        std::rethrow_exception(error);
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
    RunQueue(n, n, [&](size_t k, size_t) {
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
// Makes the band source of one thread (which may keep what it sets up from band to band).
using TBandSourceMaker = std::function<TBandSource()>;

// A band of filtered rows smaller than this is not worth deflating on its own.
constexpr size_t kMinBand = 256 * 1024;
// Bands per thread: many more bands than threads let a thread that the decoding holds
// up take fewer of them instead of holding up the whole picture, and a small band's
// rows and packed bytes are still in the cache when they are deflated and packed (at
// 4K, 16 bands a thread are a fifth quicker than 4, for 0.5 % more bytes).
constexpr size_t kBandsPerThread = 16;

// Appends `data` to `out` as IDAT chunks of at most kIdatChunk bytes each.
void IdatChunks(std::string& out, const std::string& data)
{
    for (size_t at = 0; at < data.size(); at += kIdatChunk)
        Chunk(out, "IDAT", data.data() + at, std::min(kIdatChunk, data.size() - at));
}

// The PNG file image of a width x height picture of 8-bit RGB (or BGR) rows: the rows
// filtered "Up" and deflated (runs only) in bands on up to `threads` threads, each band's
// rows coming from `source` on the thread that takes the band. Each band becomes IDAT
// chunks of its own, so that with `pack` a band is packed (repeats matched) on its
// thread as soon as it is encoded; the result is then the packed stream of the PNG
// that the same call without `pack` gives. Empty when a band's rows could not be had.
std::string EncodePng(int width, int height, bool bgr, int dpmX, int dpmY, unsigned threads,
                      const TBandSourceMaker& makeSource, bool pack)
{
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const size_t filteredRow = rowBytes + 1;  // the filter type byte first

    // Bands of rows, each deflated on its own; a band's first row is filtered against
    // the last row of the band above.
    const size_t total = filteredRow * static_cast<size_t>(height);
    const size_t workers = std::max(1u, threads);
    const size_t n =
        std::clamp<size_t>(total / kMinBand, 1, std::min<size_t>(workers * kBandsPerThread, static_cast<size_t>(height)));
    auto bandStart = [height, n](size_t k) { return static_cast<int>(static_cast<size_t>(height) * k / n); };
    // The pieces of the packed stream: the PNG's head, the bands, its tail.
    std::vector<TPiece> pieces(n + 2);
    std::vector<uLong> adlers(n);  // of each band's filtered rows
    std::vector<char> complete(n, 0);
    // What a thread sets up once and uses for every band it takes: fresh deflate state
    // and conversion memory per band would cost more in page faults than in work.
    struct TWorker {
        TBandSource source;
        // Runs of equal differences are most of what a filtered video picture holds.
        TFastDeflater z{TFastDeflater::TMatching::Runs};
        // What is left to find in deflated rows is the odd repeat among literals.
        std::optional<TFastDeflater> packer;
        std::vector<uint8_t> rows;
        std::vector<uint8_t> zeros;
        std::string idat, chunks;
    };
    // A few rows at a time: the filtered copy never grows to the whole band.
    constexpr int kRows = 16;
    std::vector<std::unique_ptr<TWorker>> states(std::min(workers, n));
    RunQueue(n, workers, [&](size_t k, size_t w) {
        if (!states[w]) {
            states[w] = std::make_unique<TWorker>();
            states[w]->source = makeSource();
            states[w]->rows.resize(filteredRow * kRows);
            states[w]->zeros.assign(rowBytes, 0);
            if (pack)
                states[w]->packer.emplace(TFastDeflater::TMatching::Repeats);
        } else {
            states[w]->z.Reset();
            if (pack)
                states[w]->packer->Reset();
        }
        TWorker& my = *states[w];
        const int y0 = bandStart(k);
        const int y1 = bandStart(k + 1);
        std::string& idat = my.idat;
        idat.clear();
        if (k == 0) {
            idat += '\x78';  // the zlib header of the image data (fastest level)
            idat += '\x01';
        }
        int y = y0;
        int r = 0;
        const bool had = my.source(y0, y1, [&](const uint8_t* cur, const uint8_t* above) {
            if (!above)
                above = my.zeros.data();
            uint8_t* out = my.rows.data() + filteredRow * static_cast<size_t>(r);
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
                using TEnd = TFastDeflater::TEnd;
                const TEnd end = y < y1 ? TEnd::None : k + 1 == n ? TEnd::Finish : TEnd::Sync;
                my.z.Add(my.rows.data(), filteredRow * static_cast<size_t>(r), end, idat);
                r = 0;
            }
        });
        complete[k] = had && y == y1;
        if (!complete[k])
            return;
        adlers[k] = my.z.Adler();
        TPiece& piece = pieces[k + 1];
        std::string& chunks = pack ? my.chunks : piece.out;
        chunks.clear();
        chunks.reserve(idat.size() + (idat.size() / kIdatChunk + 1) * 12);
        IdatChunks(chunks, idat);
        piece.size = chunks.size();
        if (pack) {
            piece.out.reserve(chunks.size() + chunks.size() / 1000 + 64);
            my.packer->Add(reinterpret_cast<const uint8_t*>(chunks.data()), chunks.size(), TFastDeflater::TEnd::Sync,
                           piece.out);
            piece.adler = my.packer->Adler();
        }
    });
    states.clear();
    if (std::find(complete.begin(), complete.end(), 0) != complete.end())
        return {};

    std::string head("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    Be32(ihdr, static_cast<uint32_t>(width));
    Be32(ihdr, static_cast<uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
    Chunk(head, "IHDR", ihdr.data(), ihdr.size());
    if (dpmX > 0 && dpmY > 0) {
        std::string phys;
        Be32(phys, static_cast<uint32_t>(dpmX));
        Be32(phys, static_cast<uint32_t>(dpmY));
        phys += '\x01';  // per metre
        Chunk(head, "pHYs", phys.data(), phys.size());
    }
    // The image data's Adler-32, combined from the bands', closes it in a chunk of its own.
    uLong adler = adler32(0, nullptr, 0);
    for (size_t k = 0; k < n; ++k)
        adler = adler32_combine(adler, adlers[k],
                                static_cast<z_off_t>(filteredRow * static_cast<size_t>(bandStart(k + 1) - bandStart(k))));
    std::string trailer;
    Be32(trailer, static_cast<uint32_t>(adler));
    std::string tail;
    Chunk(tail, "IDAT", trailer.data(), trailer.size());
    Chunk(tail, "IEND", nullptr, 0);

    if (!pack) {
        std::string png;
        size_t size = head.size() + tail.size();
        for (size_t k = 1; k <= n; ++k)
            size += pieces[k].out.size();
        png.reserve(size);
        png += head;
        for (size_t k = 1; k <= n; ++k) {
            png += pieces[k].out;
            std::string().swap(pieces[k].out);
        }
        png += tail;
        return png;
    }
    auto packEnd = [](TPiece& piece, const std::string& bytes, TFastDeflater::TEnd end) {
        TFastDeflater packer(TFastDeflater::TMatching::Repeats);
        packer.Add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), end, piece.out);
        piece.adler = packer.Adler();
        piece.size = bytes.size();
    };
    packEnd(pieces.front(), head, TFastDeflater::TEnd::Sync);
    packEnd(pieces.back(), tail, TFastDeflater::TEnd::Finish);
    std::string packed;
    JoinZ(pieces, Z_DEFAULT_COMPRESSION, packed);
    return packed;
}

// The rows of a frame converted band by band, each thread with a converter of its own:
// the row above a band's first row is converted along with the band, and the last row of
// each converted piece is kept for the next one.
TBandSourceMaker FrameRows(const TYUVHandler& yuv, const AVFrame* frame)
{
    const size_t rowBytes = static_cast<size_t>(frame->width) * 3;
    return [&yuv, frame, rowBytes]() -> TBandSource {
        auto converter = std::make_shared<TYUVHandler::TRowConverter>(yuv, frame);
        auto above = std::make_shared<std::vector<uint8_t>>(rowBytes);
        return [converter, above, rowBytes](int y0, int y1, const TRowVisitor& row) {
            return converter->Ok() &&
                   converter->Rows(y0 > 0 ? y0 - 1 : 0, y1,
                                   [&](int first, int count, const uint8_t* rows, ptrdiff_t stride) {
                                       for (int k = 0; k < count; ++k) {
                                           const uint8_t* cur = rows + stride * k;
                                           if (first + k >= y0) {
                                               const uint8_t* up = nullptr;
                                               if (first + k > 0)
                                                   up = k > 0 ? cur - stride : above->data();
                                               row(cur, up);
                                           }
                                       }
                                       std::memcpy(above->data(), rows + stride * (count - 1), rowBytes);
                                       return true;
                                   });
        };
    };
}

// The frame's PNG file image, or with `pack` its picture stream content.
std::string FramePng(const TYUVHandler& yuv, const AVFrame* frame, unsigned threads, bool pack)
{
    if (!frame || frame->width <= 0 || frame->height <= 0 || !frame->buf[0] ||
        TYUVHandler::PictureSize(frame->format, frame->width, frame->height) < 0)
        return {};
    // The pixel density a bitmap made by DecodeYUV carries: Qt's default for a new image.
    static const QImage blank(1, 1, QImage::Format_BGR888);
    return EncodePng(frame->width, frame->height, true, blank.dotsPerMeterX(), blank.dotsPerMeterY(), threads,
                     FrameRows(yuv, frame), pack);
}

}  // namespace

std::string EncodePngRGB(const QImage& image, unsigned threads)
{
    const bool bgr = image.format() == QImage::Format_BGR888;
    if (image.isNull() || (!bgr && image.format() != QImage::Format_RGB888))
        return {};
    return EncodePng(
        image.width(), image.height(), bgr, image.dotsPerMeterX(), image.dotsPerMeterY(), threads,
        [&image]() -> TBandSource {
            return [&image](int y0, int y1, const TRowVisitor& row) {
                for (int y = y0; y < y1; ++y)
                    row(image.constScanLine(y), y > 0 ? image.constScanLine(y - 1) : nullptr);
                return true;
            };
        },
        false);
}

std::string EncodePngFrame(const TYUVHandler& yuv, const AVFrame* frame, unsigned threads)
{
    return FramePng(yuv, frame, threads, false);
}

std::string PackPngFrame(const TYUVHandler& yuv, const AVFrame* frame, unsigned threads)
{
    return FramePng(yuv, frame, threads, true);
}

}  // namespace orvane

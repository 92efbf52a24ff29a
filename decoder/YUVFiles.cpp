// The YUV handler's picture files, compressed picture buffers and picture records: raw,
// zlib (whole-stream, default level) and UCL block streams, and the readers that turn the
// files back into bitmaps.

#include "YUVHandler.h"

#include "CommonLibs.h"
#include "Stream.h"
#include "UclStream.h"

#include <QImage>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <filesystem>

namespace orvane {

namespace {

// Working on the unsigned value keeps the shifts well defined for negatives; -1 becomes four 0xff
// bytes.
void PutLE32(std::string& out, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    const char b[4] = {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff), static_cast<char>((u >> 16) & 0xff),
                       static_cast<char>((u >> 24) & 0xff)};
    out.append(b, 4);
}

// Sixteen bytes: rotation at 0, format at 4, width at 8 and height at 12. InflateHeaderPicture
// reads those same offsets, so the two must change together.
std::string HeaderBytes(const TYUVHeaderData& h) {
    std::string out;
    PutLE32(out, h.iRotate);
    PutLE32(out, h.iFormat);
    PutLE32(out, h.iWidth);
    PutLE32(out, h.iHeight);
    return out;
}

// Gives no result, so the savers return true once it comes back, and an exception passes straight
// through them.
void SaveBytes(const std::string& path, const std::string& bytes) {
    TFileStream f(path, TFileStream::fmCreate);
    f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// The header files and the zlib buffers and records all get their bytes here, so a change of
// compression reaches each of them.
std::string ZlibOf(const uint8_t* data, int64_t size) {
    TMemoryStream src;
    src.Data().assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    TMemoryStream dst;
    CompressStreamZ(src, dst);
    return dst.Data();
}

// The largest header-and-picture a file may unpack to: a picture of the largest side in
// the widest pixel format this handler converts (the overlay reads no UCL files).
[[maybe_unused]] constexpr int64_t kMaxUnpacked = 16 + int64_t{TYUVHandler::MaxPictureSide} * TYUVHandler::MaxPictureSide * 8;

// Each byte is made unsigned before widening; otherwise one of 0x80 or more would spread its sign
// over the higher bits. The bytes 80 07 00 00 give 1920. The caller must have four bytes at `at`.
int32_t GetLE32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return static_cast<int32_t>(v);
}

}  // namespace

// Works in two steps on one zlib stream: the 16 header bytes first, then as many picture bytes as
// the header's format and size call for. The result is the header and picture together.
bool TYUVHandler::InflateHeaderPicture(const std::string& packed, std::string& plain) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    // Created only after a successful start, so inflateEnd runs once on every return below.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    // Set once, as zlib advances the input pointer itself; only the count is renewed on each pass.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    size_t inLeft = packed.size();
    size_t produced = 0;
    bool ended = false;
    // Fills plain up to `want` bytes; false on a zlib error.
    auto fill = [&](size_t want) {
        while (produced < want && !ended) {
            // zlib counts in 32 bits, so longer input or output is offered in pieces.
            const uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, UINT32_MAX));
            zs.avail_in = inChunk;
            // Worked out again on each pass, because growing `plain` between calls may move its
            // storage.
            zs.next_out = reinterpret_cast<Bytef*>(plain.data() + produced);
            zs.avail_out = static_cast<uInt>(std::min<size_t>(want - produced, UINT32_MAX));
            const uInt outBefore = zs.avail_out;
            const int rc = inflate(&zs, Z_NO_FLUSH);
            // What was offered less what remains is what was used: 1000 offered and 400 left means
            // 600 consumed.
            inLeft -= inChunk - zs.avail_in;
            produced += outBefore - zs.avail_out;
            if (rc == Z_STREAM_END) ended = true;
            else if (rc == Z_BUF_ERROR) return true;  // no way on: the data ends here
            else if (rc != Z_OK) return false;
        }
        return true;
    };
    plain.assign(16, '\0');
    // Data that ends early is not an error to `fill`, so the count has to be checked as well.
    if (!fill(16) || produced < 16) return false;
    const int32_t format = GetLE32(plain, 4), width = GetLE32(plain, 8), height = GetLE32(plain, 12);
    const int64_t size = PictureSize(format, width, height);
    // The header comes from the file, so a format or size that yields no positive picture size is
    // refused before any large allocation.
    if (size <= 0) return false;
    // The buffer grows with what the stream really gives, so a header that promises more
    // than the file holds costs no more memory than the file unpacks to.
    const size_t want = 16 + static_cast<size_t>(size);
    while (produced < want && !ended) {
        // Starts at 1 MiB, then doubles up to the total. For 3110416 bytes, a 1920x1080 picture of
        // 12 bits a pixel plus its header, the sizes are 1048576, 2097152 and 3110416.
        plain.resize(std::min(want, std::max<size_t>(plain.size() * 2, size_t{1} << 20)));
        const size_t before = produced;
        if (!fill(plain.size())) return false;
        // No progress means the input is used up; without this the loop would never end on a
        // truncated file.
        if (produced == before) break;
    }
    // A short picture fails. Bytes beyond the expected total are not looked at, since filling
    // stops there.
    return produced == want;
}

// Leaves the packed picture in m_ptr, which the savers and compressors then read. m_ptrSize says
// how many bytes count and is 0 after a failure. The next packing overwrites both, so the result
// has to be used before then.
bool TYUVHandler::PackFrame(const AVFrame* pFrame) {
    int64_t written = 0;
    const bool ok = Frame2YUV2(pFrame, m_ptr, written);
    m_ptrSize = ok ? written : 0;
    return ok;
}

bool TYUVHandler::PackFrame(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight) {
    int64_t written = 0;
    const bool ok = Frame2YUV2(pFrame, iFormat, iWidth, iHeight, m_ptr, written);
    m_ptrSize = ok ? written : 0;
    return ok;
}

// w and h carry the wanted size into ResizeYUV and come back by reference, so callers must
// describe the picture with them and not with the request. `scaled` is set only on success.
bool TYUVHandler::ScaleFrame(const AVFrame* pFrame, int iWidth, int iHeight, std::string& scaled, int& w, int& h) {
    if (!PackFrame(pFrame)) return false;
    TMemoryStream ms;
    w = iWidth;
    h = iHeight;
    if (!ResizeYUV(m_ptr.data(), m_ptrSize, pFrame->width, pFrame->height, pFrame->format, ms, w, h)) return false;
    scaled = ms.Data();
    return true;
}

bool TYUVHandler::SaveYUV(const std::string& FilePath, const AVFrame* pFrame) {
    // A frame that cannot be packed writes no file rather than a short one.
    if (!PackFrame(pFrame)) return false;
    SaveBytes(FilePath, std::string(reinterpret_cast<const char*>(m_ptr.data()), static_cast<size_t>(m_ptrSize)));
    return true;
}

bool TYUVHandler::SaveYUV(const std::string& FilePath, const AVFrame* pFrame, int iWidth, int iHeight) {
    std::string scaled;
    int w = 0, h = 0;
    if (!ScaleFrame(pFrame, iWidth, iHeight, scaled, w, h)) return false;
    SaveBytes(FilePath, scaled);
    return true;
}

bool TYUVHandler::SaveYUV_ORVANE(const std::string& FilePath, const AVFrame* pFrame) {
    if (!PackFrame(pFrame)) return false;
    // The whole header is replaced, which resets the rotation to 0; the overload called next sets
    // the other three fields but leaves the rotation alone.
    m_header = TYUVHeaderData{0, pFrame->format, pFrame->width, pFrame->height};
    return SaveYUV_ORVANE(FilePath, m_ptr.data(), m_ptrSize, pFrame->format, pFrame->width, pFrame->height);
}

bool TYUVHandler::SaveYUV_ORVANE(const std::string& FilePath, const uint8_t* ptr, int64_t ptrSize, int iFormat,
                                 int iWidth, int iHeight) {
    // A size of 0 is accepted and gives a file that holds only the header.
    if (!ptr || ptrSize < 0) return false;
    m_header.iFormat = iFormat;
    m_header.iWidth = iWidth;
    m_header.iHeight = iHeight;
    std::string plain = HeaderBytes(m_header);
    plain.append(reinterpret_cast<const char*>(ptr), static_cast<size_t>(ptrSize));
    // Header and picture are compressed as one stream, so even the size cannot be read without
    // inflating.
    SaveBytes(FilePath, ZlibOf(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int64_t>(plain.size())));
    return true;
}

bool TYUVHandler::SaveYUV_ORVANE(const std::string& FilePath, const AVFrame* pFrame, int iWidth, int iHeight) {
    std::string scaled;
    int w = 0, h = 0;
    if (!ScaleFrame(pFrame, iWidth, iHeight, scaled, w, h)) return false;
    // Scaling starts from the frame's own format, so that format is recorded, along with the size
    // ResizeYUV reported.
    return SaveYUV_ORVANE(FilePath, reinterpret_cast<const uint8_t*>(scaled.data()), static_cast<int64_t>(scaled.size()),
                          pFrame->format, w, h);
}

// A raw file has no header, so the caller must supply the same format and size it was saved with.
bool TYUVHandler::ReadYUV(const std::string& FilePath, QImage& bmpEx, int iWidth, int iHeight, int iFormat) {
    TMemoryStream ms;
    ms.LoadFromFile(FilePath);  // a missing file raises, as callers of the raw form expect
    return ReadYUV(reinterpret_cast<const uint8_t*>(ms.Memory()), ms.Size(), iWidth, iHeight, iFormat, bmpEx);
}

// Unlike the raw form, this one answers false for a missing file, a stream error or a lack of
// memory.
bool TYUVHandler::ReadYUV(const std::string& FilePath, QImage& bmpEx) {
    std::error_code ec;
    // The error-code form keeps the test itself from throwing; a directory counts as no file.
    if (!std::filesystem::is_regular_file(FilePath, ec)) return false;
    try {
        TMemoryStream packed;
        packed.LoadFromFile(FilePath);
        TMemoryStream plain;
        if (!InflateHeaderPicture(packed.Data(), plain.Data())) return false;  // damaged, truncated or oversized
        plain.SetPosition(0);
        return ReadYUV(plain, bmpEx);
    } catch (const EStreamError&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

#ifndef ORVANE_DECODER_OVERLAY
bool TYUVHandler::Picture2FileCompressedYUVUlc(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight,
                                               const std::string& FileName) {
    if (!PackFrame(pFrame, iFormat, iWidth, iHeight)) return false;
    // The header records the requested format and size, which is what the packed bytes hold, and
    // not those of the frame. m_header is left untouched.
    std::string plain = HeaderBytes(TYUVHeaderData{0, iFormat, iWidth, iHeight});
    plain.append(reinterpret_cast<const char*>(m_ptr.data()), static_cast<size_t>(m_ptrSize));
    std::string packed;
    if (!UclCompress(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int64_t>(plain.size()), packed))
        return false;
    SaveBytes(FileName, packed);
    return true;
}

bool TYUVHandler::CompressedYUVUlc2BitmapEx(const std::string& FilePath, QImage& bmpEx) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FilePath, ec)) return false;
    TMemoryStream packed;
    try {
        packed.LoadFromFile(FilePath);
    } catch (const EStreamError&) {
        return false;
    }
    TMemoryStream plain;
    // The limit stops a small file from unpacking without bound; passing it counts as a damaged
    // file.
    if (!UclDecompress(reinterpret_cast<const uint8_t*>(packed.Memory()), packed.Size(), plain.Data(), kMaxUnpacked))
        return false;
    return ReadYUV(plain, bmpEx);
}
#endif

bool TYUVHandler::Frame2YUVCompressed(const AVFrame* pFrame, AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize) {
    if (!PackFrame(pFrame)) return false;
    const std::string packed = ZlibOf(m_ptr.data(), m_ptrSize);
    const int64_t n = static_cast<int64_t>(packed.size());
    // ptrSize is the only length the caller gets, so the buffer must fit exactly: a result of 4000
    // bytes replaces a buffer of 5000. When the sizes agree the old buffer is overwritten in
    // place.
    if (!ptr || ptrSize != n) {
        ptr.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(n))));
        if (!ptr) {
            ptrSize = 0;
            return false;
        }
        ptrSize = n;
    }
    std::memcpy(ptr.get(), packed.data(), static_cast<size_t>(n));
    return true;
}

#ifndef ORVANE_DECODER_OVERLAY
bool TYUVHandler::Frame2YUVCompressed2(const AVFrame* pFrame, AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize) {
    if (!PackFrame(pFrame)) return false;
    std::string packed;
    if (!UclCompress(m_ptr.data(), m_ptrSize, packed)) return false;
    const int64_t n = static_cast<int64_t>(packed.size());
    if (!ptr || ptrSize != n) {
        // At least one byte is requested, so an empty result still gets a buffer and is not taken
        // for a failed allocation.
        ptr.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(std::max<int64_t>(n, 1)))));
        if (!ptr) {
            ptrSize = 0;
            return false;
        }
        ptrSize = n;
    }
    std::memcpy(ptr.get(), packed.data(), static_cast<size_t>(n));
    return true;
}

// Here ptrSize is the capacity and `written` the data length, so one buffer can serve many
// pictures. With room for 5000, a result of 4000 is stored in place and ptrSize stays 5000, while
// 6000 brings a new buffer. `written` is set only on success. The picture must already be packed
// in m_ptr.
bool TYUVHandler::StoreFast(AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize, int64_t& written) {
    std::string packed;
    if (!UclCompress(m_ptr.data(), m_ptrSize, packed)) return false;
    const int64_t n = static_cast<int64_t>(packed.size());
    if (!ptr || ptrSize < n) {
        ptr.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(std::max<int64_t>(n, 1)))));
        if (!ptr) {
            ptrSize = 0;
            return false;
        }
        ptrSize = n;
    }
    std::memcpy(ptr.get(), packed.data(), static_cast<size_t>(n));
    written = n;
    return true;
}

bool TYUVHandler::Frame2YUVCompressedFast(const AVFrame* pFrame, AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize,
                                          int64_t& written) {
    if (!PackFrame(pFrame)) return false;
    return StoreFast(ptr, ptrSize, written);
}

bool TYUVHandler::Frame2YUVCompressedFast(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight,
                                          AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize, int64_t& written) {
    if (!PackFrame(pFrame, iFormat, iWidth, iHeight)) return false;
    return StoreFast(ptr, ptrSize, written);
}

namespace {
// Twelve bytes, format, width and height, without the rotation that HeaderBytes puts first, so the
// two layouts cannot be read alike.
std::string RecordHeader(const AVFrame* f) {
    std::string out;
    PutLE32(out, f->format);
    PutLE32(out, f->width);
    PutLE32(out, f->height);
    return out;
}
}  // namespace

bool TYUVHandler::Frame2YUVMS(const AVFrame* pFrame, TMemoryStream& ms) {
    // Cleared first, so a failure leaves an empty stream and not the previous record.
    ms.Clear();
    if (!PackFrame(pFrame)) return false;
    ms.Data() = RecordHeader(pFrame);
    ms.Data().append(reinterpret_cast<const char*>(m_ptr.data()), static_cast<size_t>(m_ptrSize));
    // The position ends up behind the record, as after a write, so a reader has to rewind.
    ms.SetPosition(static_cast<int64_t>(ms.Data().size()));
    return true;
}

bool TYUVHandler::Frame2YUVCompressedMS(const AVFrame* pFrame, TMemoryStream& ms) {
    ms.Clear();
    if (!PackFrame(pFrame)) return false;
    std::string out = RecordHeader(pFrame);
    // UclCompress appends, so the header stays in front, uncompressed. Building in a local string
    // keeps `ms` empty if compression is refused.
    if (!UclCompress(m_ptr.data(), m_ptrSize, out)) return false;
    ms.Data() = out;
    ms.SetPosition(static_cast<int64_t>(out.size()));
    return true;
}

bool TYUVHandler::Frame2YUVCompressed2Ms(const AVFrame* pFrame, TMemoryStream& ms) {
    ms.Clear();
    if (!PackFrame(pFrame)) return false;
    // Only the picture is compressed; format and size can be read from the first 12 bytes without
    // inflating.
    ms.Data() = RecordHeader(pFrame) + ZlibOf(m_ptr.data(), m_ptrSize);
    ms.SetPosition(static_cast<int64_t>(ms.Data().size()));
    return true;
}
#endif

}  // namespace orvane

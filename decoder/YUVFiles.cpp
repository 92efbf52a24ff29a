// The YUV handler's picture files, compressed picture buffers and picture records: raw,
// zlib (whole-stream, default level) and UCL block streams, and the readers that turn the
// files back into bitmaps.

#include "YUVHandler.h"

#include "CommonLibs.h"
#include "Stream.h"
#include "UclStream.h"

#include <QImage>

#include <cstring>
#include <filesystem>

namespace orvane {

namespace {

void PutLE32(std::string& out, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    const char b[4] = {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff), static_cast<char>((u >> 16) & 0xff),
                       static_cast<char>((u >> 24) & 0xff)};
    out.append(b, 4);
}

std::string HeaderBytes(const TYUVHeaderData& h) {
    std::string out;
    PutLE32(out, h.iRotate);
    PutLE32(out, h.iFormat);
    PutLE32(out, h.iWidth);
    PutLE32(out, h.iHeight);
    return out;
}

void SaveBytes(const std::string& path, const std::string& bytes) {
    TFileStream f(path, TFileStream::fmCreate);
    f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string ZlibOf(const uint8_t* data, int64_t size) {
    TMemoryStream src;
    src.Data().assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    TMemoryStream dst;
    CompressStreamZ(src, dst);
    return dst.Data();
}

// The largest header-and-picture a file may unpack to: a picture of the largest side in
// the widest pixel format this handler converts.
constexpr int64_t kMaxUnpacked = 16 + int64_t{TYUVHandler::MaxPictureSide} * TYUVHandler::MaxPictureSide * 8;

}  // namespace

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
    m_header = TYUVHeaderData{0, pFrame->format, pFrame->width, pFrame->height};
    return SaveYUV_ORVANE(FilePath, m_ptr.data(), m_ptrSize, pFrame->format, pFrame->width, pFrame->height);
}

bool TYUVHandler::SaveYUV_ORVANE(const std::string& FilePath, const uint8_t* ptr, int64_t ptrSize, int iFormat,
                                 int iWidth, int iHeight) {
    if (!ptr || ptrSize < 0) return false;
    m_header.iFormat = iFormat;
    m_header.iWidth = iWidth;
    m_header.iHeight = iHeight;
    std::string plain = HeaderBytes(m_header);
    plain.append(reinterpret_cast<const char*>(ptr), static_cast<size_t>(ptrSize));
    SaveBytes(FilePath, ZlibOf(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int64_t>(plain.size())));
    return true;
}

bool TYUVHandler::SaveYUV_ORVANE(const std::string& FilePath, const AVFrame* pFrame, int iWidth, int iHeight) {
    std::string scaled;
    int w = 0, h = 0;
    if (!ScaleFrame(pFrame, iWidth, iHeight, scaled, w, h)) return false;
    return SaveYUV_ORVANE(FilePath, reinterpret_cast<const uint8_t*>(scaled.data()), static_cast<int64_t>(scaled.size()),
                          pFrame->format, w, h);
}

bool TYUVHandler::ReadYUV(const std::string& FilePath, QImage& bmpEx, int iWidth, int iHeight, int iFormat) {
    TMemoryStream ms;
    ms.LoadFromFile(FilePath);  // a missing file raises, as callers of the raw form expect
    return ReadYUV(reinterpret_cast<const uint8_t*>(ms.Memory()), ms.Size(), iWidth, iHeight, iFormat, bmpEx);
}

bool TYUVHandler::ReadYUV(const std::string& FilePath, QImage& bmpEx) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FilePath, ec)) return false;
    try {
        TMemoryStream packed;
        packed.LoadFromFile(FilePath);
        TMemoryStream plain;
        packed.SetPosition(0);
        if (!DecompressStreamZ(packed, plain)) return false;
        return ReadYUV(plain, bmpEx);
    } catch (const EZLibError&) {
        return false;  // damaged or truncated: no picture
    } catch (const EStreamError&) {
        return false;
    }
}

#ifndef ORVANE_DECODER_OVERLAY
bool TYUVHandler::Picture2FileCompressedYUVUlc(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight,
                                               const std::string& FileName) {
    if (!PackFrame(pFrame, iFormat, iWidth, iHeight)) return false;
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
    if (!UclDecompress(reinterpret_cast<const uint8_t*>(packed.Memory()), packed.Size(), plain.Data(), kMaxUnpacked))
        return false;
    return ReadYUV(plain, bmpEx);
}
#endif

bool TYUVHandler::Frame2YUVCompressed(const AVFrame* pFrame, AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize) {
    if (!PackFrame(pFrame)) return false;
    const std::string packed = ZlibOf(m_ptr.data(), m_ptrSize);
    const int64_t n = static_cast<int64_t>(packed.size());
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
std::string RecordHeader(const AVFrame* f) {
    std::string out;
    PutLE32(out, f->format);
    PutLE32(out, f->width);
    PutLE32(out, f->height);
    return out;
}
}  // namespace

bool TYUVHandler::Frame2YUVMS(const AVFrame* pFrame, TMemoryStream& ms) {
    ms.Clear();
    if (!PackFrame(pFrame)) return false;
    ms.Data() = RecordHeader(pFrame);
    ms.Data().append(reinterpret_cast<const char*>(m_ptr.data()), static_cast<size_t>(m_ptrSize));
    ms.SetPosition(static_cast<int64_t>(ms.Data().size()));
    return true;
}

bool TYUVHandler::Frame2YUVCompressedMS(const AVFrame* pFrame, TMemoryStream& ms) {
    ms.Clear();
    if (!PackFrame(pFrame)) return false;
    std::string out = RecordHeader(pFrame);
    if (!UclCompress(m_ptr.data(), m_ptrSize, out)) return false;
    ms.Data() = out;
    ms.SetPosition(static_cast<int64_t>(out.size()));
    return true;
}

bool TYUVHandler::Frame2YUVCompressed2Ms(const AVFrame* pFrame, TMemoryStream& ms) {
    ms.Clear();
    if (!PackFrame(pFrame)) return false;
    ms.Data() = RecordHeader(pFrame) + ZlibOf(m_ptr.data(), m_ptrSize);
    ms.SetPosition(static_cast<int64_t>(ms.Data().size()));
    return true;
}
#endif

}  // namespace orvane

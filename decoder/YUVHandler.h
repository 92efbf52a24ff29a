#pragma once
// Moves decoded pictures between an FFmpeg frame, a packed raw picture buffer of the
// frame's own pixel format (alignment 1, planes in FFmpeg's order, no row padding) and a
// 24-bit bitmap converted with the source's colour description.
//
// One handler is not for two threads at once for the operations that use its working
// buffer or scaler (DecodeYUV, ReadYUV, ResizeYUV); Frame2YUV/Frame2YUV2 touch only the
// caller's buffer and may run beside them.

#include "AVPtr.h"
#include "AlignedPicture.h"

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane {

class TMemoryStream;

// Stored little-endian, 16 bytes, in this order.
struct TYUVHeaderData {
    int32_t iRotate = 0;
    int32_t iFormat = 0;
    int32_t iWidth = 0;
    int32_t iHeight = 0;
};
static_assert(sizeof(TYUVHeaderData) == 16, "the picture header is 16 bytes");

class TYUVHandler {
public:
    // Pictures larger than this on either side are refused.
    static constexpr int MaxPictureSide = 10000;

    explicit TYUVHandler(int ColorValue = -1);
    ~TYUVHandler();
    TYUVHandler(const TYUVHandler&) = delete;
    TYUVHandler& operator=(const TYUVHandler&) = delete;

    // Colour description (FFmpeg's enumeration numbers, -1 = not set).
    int ColorSpace() const { return m_ColorSpace; }
    void SetColorSpace(int v) { m_ColorSpace = v; }
    int ColorRange() const { return m_ColorRange; }
    void SetColorRange(int v) { m_ColorRange = v; }
    int ColorTransfer() const { return m_ColorTransfer; }
    void SetColorTransfer(int v) { m_ColorTransfer = v; }
    int ColorPrimatives() const { return m_ColorPrimatives; }
    void SetColorPrimatives(int v) { m_ColorPrimatives = v; }

    // Colour space from a name ("bt709", "smpte170m", ...); unknown names change nothing.
    void SetColorSpace(const std::string& str);
    void SetColorSpace(const char* str) { SetColorSpace(std::string(str ? str : "")); }
    // Names as FFmpeg reports them; empty or unknown names change nothing.
    void SetColorInformation(const std::string& sClrRange, const std::string& sClrSpace,
                             const std::string& sClrTransfer, const std::string& sClrPrimatives);
    // Drops the cached scaler so the next conversion applies changed colour settings.
    void ResetConverter();
    // Threads that convert one picture to a bitmap in horizontal bands (1 = the calling
    // thread alone). The bands give exactly the pixels of a conversion in one piece. A
    // change sets up a new converter, with the colour settings of that moment.
    unsigned Threads() const { return m_Threads; }
    void SetThreads(unsigned n) { m_Threads = n < 1 ? 1 : n; }

    // Packs the frame into `ptr`, growing it when smaller than the picture; ptrSize
    // receives the picture size. True when the whole picture was copied.
    bool Frame2YUV(const AVFrame* pFrame, std::vector<uint8_t>& ptr, int64_t& ptrSize);
    // The same; ptr.size() stays the capacity and writtenSize receives the picture size.
    bool Frame2YUV2(const AVFrame* pFrame, std::vector<uint8_t>& ptr, int64_t& writtenSize);
    // The frame's planes read as a picture of the given format and size, which must not
    // be larger than the frame (when the frame states its size and format).
    bool Frame2YUV2(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight, std::vector<uint8_t>& ptr,
                    int64_t& writtenSize);
    // Into a block the caller manages (a pool buffer): never grows it, False when too small.
    bool Frame2YUV2(const AVFrame* pFrame, uint8_t* ptr, int64_t ptrSize, int64_t& writtenSize);

    // Frame to a 24-bit bitmap (QImage::Format_BGR888, rows 32-bit aligned).
    bool DecodeYUV(const AVFrame* pFrame, QImage& bmpEx);
    // Rows `from` up to `to` (exclusive) of the bitmap DecodeYUV makes of a frame that
    // FFmpeg allocated (buf[0] set), byte for byte, converted a band at a time so that
    // only a band is ever in memory: `sink` gets the band's first row index, its row
    // count, its rows (BGR, `stride` bytes apart) and returns false to stop. Uses a
    // converter of its own with the colour settings of the moment, so several threads may
    // convert bands of one frame at once. False when the frame cannot be converted or
    // the sink stopped.
    using TRowSink = std::function<bool(int first, int count, const uint8_t* rows, ptrdiff_t stride)>;
    bool DecodeYUVRows(const AVFrame* pFrame, int from, int to, const TRowSink& sink) const;

    // What DecodeYUVRows sets up for a frame (converter, band memory), kept for as many
    // calls as a thread makes for that frame. The frame and the handler must outlive it.
    class TRowConverter {
    public:
        TRowConverter(const TYUVHandler& handler, const AVFrame* pFrame);
        // False when the frame cannot be converted.
        bool Ok() const { return static_cast<bool>(m_ctx); }
        // As DecodeYUVRows.
        bool Rows(int from, int to, const TRowSink& sink);

    private:
        const AVFrame* m_frame;
        SwsContextPtr m_ctx;
        int m_align = 1, m_bandRows = 1;
        ptrdiff_t m_stride = 0;
        AVMallocPtr<uint8_t> m_band;
        AVFramePtr m_src, m_dst;
    };
    bool Frame2Bitmap(const AVFrame* pFrame, QImage& bmpEx) { return DecodeYUV(pFrame, bmpEx); }

    // Raw picture buffer to bitmap. The buffer must hold the whole picture that the
    // format and size describe; anything shorter, or an impossible description, is False.
    // Target: QImage::Format_BGR888 or Format_RGB888 (the byte order of the pixels). A
    // bitmap of that size and format that nobody shares is written in place: a caller
    // that hands in the same one picture after picture allocates nothing.
    bool ReadYUV(const uint8_t* ptr, int64_t ptrSize, int iWidth, int iHeight, int iFormat, QImage& bmpEx,
                 QImage::Format Target = QImage::Format_BGR888);
    // A 16-byte TYUVHeaderData at the start of the stream's memory, then the picture.
    bool ReadYUV(TMemoryStream& ms, QImage& bmpEx);

    // Scales a raw picture into the box TrgW x TrgH keeping its aspect (even sizes),
    // appends the scaled raw picture to `ms` and returns the size used in TrgW/TrgH.
    bool ResizeYUV(const uint8_t* ptr, int64_t ptrSize, int SrcW, int SrcH, int SrcFormat, TMemoryStream& ms, int& TrgW,
                   int& TrgH);

    // Picture files and compressed picture buffers. A frame that cannot be packed gives
    // False and writes nothing; a file that cannot be created raises EFCreateError.
    // Raw picture file: the packed picture, nothing else (fitted into a box when sized).
    bool SaveYUV(const std::string& FilePath, const AVFrame* pFrame);
    bool SaveYUV(const std::string& FilePath, const AVFrame* pFrame, int iWidth, int iHeight);
    // Header picture file: zlib stream of the 16-byte header and the picture.
    bool SaveYUV_ORVANE(const std::string& FilePath, const AVFrame* pFrame);
    bool SaveYUV_ORVANE(const std::string& FilePath, const uint8_t* ptr, int64_t ptrSize, int iFormat, int iWidth,
                        int iHeight);
    bool SaveYUV_ORVANE(const std::string& FilePath, const AVFrame* pFrame, int iWidth, int iHeight);
    // A raw picture file of the given description (a missing file raises EFOpenError).
    bool ReadYUV(const std::string& FilePath, QImage& bmpEx, int iWidth, int iHeight, int iFormat);
    // A header picture file; False when missing, damaged or shorter than its picture.
    bool ReadYUV(const std::string& FilePath, QImage& bmpEx);
    // Zlib stream of the picture in the caller's block, reallocated to exactly its size.
    bool Frame2YUVCompressed(const AVFrame* pFrame, AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize);
#ifndef ORVANE_DECODER_OVERLAY
    // UCL picture file: UCL block stream of the header and the picture.
    bool Picture2FileCompressedYUVUlc(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight,
                                      const std::string& FileName);
    bool CompressedYUVUlc2BitmapEx(const std::string& FilePath, QImage& bmpEx);
    // UCL block stream of the picture in the caller's block, reallocated to exactly its size.
    bool Frame2YUVCompressed2(const AVFrame* pFrame, AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize);
    // The same into a block that only grows: ptrSize stays its capacity, written the size.
    bool Frame2YUVCompressedFast(const AVFrame* pFrame, AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize, int64_t& written);
    bool Frame2YUVCompressedFast(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight, AVMallocPtr<uint8_t>& ptr,
                                 int64_t& ptrSize, int64_t& written);
    // Picture records: 12 bytes (pixel format, width, height, little-endian), then the raw
    // picture, its UCL block stream, or its zlib stream.
    bool Frame2YUVMS(const AVFrame* pFrame, TMemoryStream& ms);
    bool Frame2YUVCompressedMS(const AVFrame* pFrame, TMemoryStream& ms);
    bool Frame2YUVCompressed2Ms(const AVFrame* pFrame, TMemoryStream& ms);
#endif

    // Header of the last picture read from a stream.
    const TYUVHeaderData& Header() const { return m_header; }

    // Bytes of a packed picture, or -1 when the description is not a picture this
    // handler converts (unknown or hardware format, size outside 1..MaxPictureSide).
    static int64_t PictureSize(int iFormat, int iWidth, int iHeight);
    // Inflates a header picture file's zlib stream: the 16-byte header, then no more than
    // the picture it announces, so a small file cannot unpack to an unbounded size. False
    // for a damaged stream, a header this handler refuses, or a shorter picture.
    static bool InflateHeaderPicture(const std::string& packed, std::string& plain);

private:
    struct TConverterKey {
        int srcW = -1, srcH = -1, srcFmt = -1, dstW = -1, dstH = -1, dstFmt = -1, flags = -1;
        unsigned threads = 1;
        bool operator==(const TConverterKey&) const = default;
    };
    SwsContext* Converter(const TConverterKey& key, bool withColorDetails);
    SwsContextPtr MakeConverter(const TConverterKey& key, bool withColorDetails) const;
    bool ConvertPlanes(const uint8_t* const data[4], const int linesize[4], int format, int width, int height,
                       QImage& bmpEx, QImage::Format target = QImage::Format_BGR888);
    // The conversion above on the slice threads of a threaded converter.
    bool ScaleBands(SwsContext* ctx, const uint8_t* const data[4], const int linesize[4], int format, int width,
                    int height, int dstFormat);
    // Copies a packed picture (alignment 1) or a frame's planes into m_src.
    bool CopyPacked(const uint8_t* ptr, int format, int width, int height);
    bool CopyPlanes(const uint8_t* const data[4], const int linesize[4], int format, int width, int height);
    // The frame's picture packed into the working buffer; m_ptrSize := its size (0 on failure).
    bool PackFrame(const AVFrame* pFrame);
    bool PackFrame(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight);
    bool ScaleFrame(const AVFrame* pFrame, int iWidth, int iHeight, std::string& scaled, int& w, int& h);
    bool StoreFast(AVMallocPtr<uint8_t>& ptr, int64_t& ptrSize, int64_t& written);
    // Grows the working buffer to n bytes (zero-filled when it grows); m_ptrSize := n.
    void NeedWorkBuffer(int64_t n);

    std::vector<uint8_t> m_ptr;  // working buffer; its size is the capacity
    // libswscale reads and writes whole vectors past the ends of rows: it only ever sees
    // these padded copies, never a caller's packed buffer or a bitmap's own bits.
    TAlignedPicture m_src;     // source planes copied from a packed buffer
    TAlignedPicture m_dst;     // what the scaler writes
    int64_t m_ptrSize = 0;
    TYUVHeaderData m_header{};
    SwsContextPtr m_ptrConverter;
    TConverterKey m_ctx;
    int m_ColorSpace = -1;
    int m_ColorRange = -1;
    int m_ColorTransfer = -1;
    int m_ColorPrimatives = -1;
    unsigned m_Threads = 1;
};

}  // namespace orvane

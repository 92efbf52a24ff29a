/*
 * Packs decoded frames into tight byte buffers, turns frames or packed buffers into 24-bit bitmaps
 * and rescales packed pictures, with libswscale doing the pixel work. A bitmap conversion asks for
 * a cached converter, lets it write into the padded picture m_dst, then copies row by row into the
 * QImage. Sources without FFmpeg's padding pass through m_src first, so m_src, m_dst, the work
 * buffer and the cached converter are shared by successive calls. The row converter keeps a
 * context and band memory of its own instead and reads only the colour settings from the handler.
 * Colour settings enter a context when it is built, so they must be set before the first
 * conversion or be followed by ResetConverter.
 */
#include "YUVHandler.h"

#include "Stream.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvane {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// FFmpeg writes "bt2020-10" and "arib-std-b67" where the tables below say "_".
std::string Normalised(const std::string& name)
{
    std::string s = Lower(name);
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

// One row of a name table: a lower-case fragment to search for and the number it stands for.
struct TNameValue {
    const char* key;
    int value;
};

// The first row whose key occurs anywhere in the name wins, so a longer key must stand before a
// shorter one it contains. Without a match, value keeps what the caller had in it.
bool LookupContained(const std::string& name, const TNameValue* table, size_t count, int& value)
{
    for (size_t i = 0; i < count; ++i)
        if (name.find(table[i].key) != std::string::npos) {
            value = table[i].value;
            return true;
        }
    return false;
}

const TNameValue kShortSpaceTable[] = {
    {"bt709", 1}, {"smpte170m", 6}, {"smpte240m", 7}, {"bt2020nc", 9}, {"bt2020c", 10},
};

// Keys are cut short so that one row catches several spellings: "smpte170" matches "smpte170m",
// and "bt2020n" matches "bt2020nc". Names reach this table with "-" already turned into "_".
const TNameValue kSpaceTable[] = {
    {"bt709", 1},
    {"fcc", 4},
    {"bt470bg", 5},
    {"smpte170", 6},
    {"smpte240", 7},
    {"ycgco", 8},
    {"ycocg", 8},
    {"bt2020n", 9},
    {"bt2020c", 10},
    {"smpte2085", 11},
    {"chromanc", 12},
    {"chroma_derived_nc", 12},
    {"chromac", 13},
    {"chroma_derived_c", 13},
    {"ictcp", 14},
};

// Order matters here: "log316" contains "log", so it has to come first to give 10; behind "log" it
// would give 9.
const TNameValue kTransferTable[] = {
    {"bt709", 1},
    {"gamma22", 4},
    {"bt470m", 4},
    {"gamma28", 5},
    {"bt470bg", 5},
    {"smpte170", 6},
    {"smpte240", 7},
    {"linear", 8},
    {"logsqrt", 10},
    {"log316", 10},
    {"log", 9},
    {"iec61966_2_4", 11},
    {"bt1361e", 12},  // also FFmpeg's "bt1361e" and the longer "bt1361ecg"
    {"iec61966_2_1", 13},
    {"bt2020_10", 14},
    {"bt2020_12", 15},
    {"smpte2084", 16},
    {"smptest2084", 16},
    {"smpte428", 17},
    {"smptest428_1", 17},
    {"arib_std_b67", 18},
};

// These formats have the same plane layout as their plain YUV counterparts; the full value range
// is part of the format itself.
bool IsFullRangeFormat(int format)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return false;
    }
}

// Bytes of a packed picture without the handler's size limit; -1 when impossible.
int64_t PackedSize(int format, int width, int height)
{
    if (width <= 0 || height <= 0)
        return -1;
    const AVPixelFormat fmt = KnownPixelFormat(format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    // Hardware formats hold a handle to a surface rather than pixels in memory, so they have no
    // packed size.
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
        return -1;
    // With alignment 1 the rows carry no fill: 1920x1080 in YUV 4:2:0 takes 2073600 + 2 * 518400 =
    // 3110400 bytes. The result is an int, so later casts of a size from here back to int lose
    // nothing.
    const int n = av_image_get_buffer_size(fmt, width, height, 1);
    return n > 0 ? n : -1;
}

}  // namespace

// The one value seeds space, transfer and primaries alike; the range starts as not set whatever is
// passed.
TYUVHandler::TYUVHandler(int ColorValue)
    : m_ColorSpace(ColorValue), m_ColorRange(-1), m_ColorTransfer(ColorValue), m_ColorPrimatives(ColorValue)
{
}

TYUVHandler::~TYUVHandler() = default;

// Only the upper limit is tested here; zero and negative sides are turned down by PackedSize.
int64_t TYUVHandler::PictureSize(int iFormat, int iWidth, int iHeight)
{
    if (iWidth > MaxPictureSide || iHeight > MaxPictureSide)
        return -1;
    return PackedSize(iFormat, iWidth, iHeight);
}

void TYUVHandler::SetColorSpace(const std::string& str)
{
    if (str.empty())
        return;
    // The text is compared as it comes and the keys are lower case, which is why
    // SetColorInformation lowers the name before it calls this.
    LookupContained(str, kShortSpaceTable, std::size(kShortSpaceTable), m_ColorSpace);
}

// Only the stored numbers change. A cached converter keeps the colours it was built with until
// ResetConverter is called or a conversion needs a different key.
void TYUVHandler::SetColorInformation(const std::string& sClrRange, const std::string& sClrSpace,
                                      const std::string& sClrTransfer, const std::string& /*sClrPrimatives*/)
{
    if (!sClrRange.empty()) {
        const std::string r = Lower(sClrRange);
        // The range is stored as 0 for limited and 1 for full, and MakeConverter tests for 1. Any
        // other word leaves the earlier value.
        if (r == "tv" || r == "mpeg")
            m_ColorRange = 0;
        else if (r == "pc" || r == "jpeg")
            m_ColorRange = 1;
    }
    if (!sClrSpace.empty()) {
        SetColorSpace(Lower(sClrSpace));
        // The second lookup overrides the first when it finds something. "chroma-derived-nc" is
        // missing from the short table but becomes "chroma_derived_nc" here and gives 12.
        LookupContained(Normalised(sClrSpace), kSpaceTable, std::size(kSpaceTable), m_ColorSpace);
    }
    if (!sClrTransfer.empty())
        LookupContained(Normalised(sClrTransfer), kTransferTable, std::size(kTransferTable), m_ColorTransfer);
    // Primaries are kept as they are: the conversion does not use them.
}

void TYUVHandler::ResetConverter()
{
    m_ptrConverter.reset();
    m_ctx = TConverterKey{};
}

// Returns the cached context when every field of the key is equal, otherwise builds a new one. The
// handler owns the result, and it is gone after a call with another key. withColorDetails is not
// part of the key; the bitmap and resize callers stay apart because one uses bicubic and the other
// Lanczos flags.
SwsContext* TYUVHandler::Converter(const TConverterKey& key, bool withColorDetails)
{
    if (m_ptrConverter && m_ctx == key)
        return m_ptrConverter.get();
    ResetConverter();
    m_ptrConverter = MakeConverter(key, withColorDetails);
    if (!m_ptrConverter)
        return nullptr;
    // The key is stored only once the context exists, so a failed build leaves the empty key and
    // the next call tries again.
    m_ctx = key;
    return m_ptrConverter.get();
}

// Stores nothing in the handler, so the same setup serves both the cache and a TRowConverter that
// owns its context.
SwsContextPtr TYUVHandler::MakeConverter(const TConverterKey& key, bool withColorDetails) const
{
    SwsContextPtr made;
    if (key.threads <= 1) {
        made.reset(sws_getContext(key.srcW, key.srcH, static_cast<AVPixelFormat>(key.srcFmt), key.dstW, key.dstH,
                                  static_cast<AVPixelFormat>(key.dstFmt), key.flags, nullptr, nullptr, nullptr));
    } else {
        // Slice threads exist only on a context set up option by option.
        made.reset(sws_alloc_context());
        // The first option that fails ends the chain, and the reset then frees the half-configured
        // context. Initialisation has to come last because it reads the options.
        if (!made || av_opt_set_int(made.get(), "srcw", key.srcW, 0) < 0 ||
            av_opt_set_int(made.get(), "srch", key.srcH, 0) < 0 ||
            av_opt_set_int(made.get(), "src_format", key.srcFmt, 0) < 0 ||
            av_opt_set_int(made.get(), "dstw", key.dstW, 0) < 0 ||
            av_opt_set_int(made.get(), "dsth", key.dstH, 0) < 0 ||
            av_opt_set_int(made.get(), "dst_format", key.dstFmt, 0) < 0 ||
            av_opt_set_int(made.get(), "sws_flags", key.flags, 0) < 0 ||
            av_opt_set_int(made.get(), "threads", key.threads, 0) < 0 || sws_init_context(made.get(), nullptr, nullptr) < 0)
            made.reset();
    }
    if (!made)
        return made;
    // With no colour space named and no full range stated, libswscale's own defaults stay in
    // force.
    if (withColorDetails && (m_ColorSpace != -1 || m_ColorRange == 1)) {
        const int* table = sws_getCoefficients(m_ColorSpace != -1 ? m_ColorSpace : SWS_CS_DEFAULT);
        // Full-range sources (stated, or implied by a "J" format) keep their full range.
        const int srcRange = (m_ColorRange == 1 || IsFullRangeFormat(key.srcFmt)) ? 1 : 0;
        // The target range is 1 because the bitmap uses all of 0..255. Brightness 0 with contrast
        // and saturation at 1 << 16, which is 1.0 in 16.16 fixed point, leaves the picture
        // otherwise unchanged.
        sws_setColorspaceDetails(made.get(), table, srcRange, table, 1, 0, 1 << 16, 1 << 16);
    }
    return made;
}

// The buffer never shrinks, so after a large picture its size() exceeds m_ptrSize, and only the
// first m_ptrSize bytes belong to the current picture. Growing discards the old content and
// invalidates pointers into it.
void TYUVHandler::NeedWorkBuffer(int64_t n)
{
    if (static_cast<int64_t>(m_ptr.size()) < n)
        m_ptr.assign(static_cast<size_t>(n), 0);
    m_ptrSize = n;
}

bool TYUVHandler::Frame2YUV(const AVFrame* pFrame, std::vector<uint8_t>& ptr, int64_t& ptrSize)
{
    int64_t written = 0;
    const bool ok = Frame2YUV2(pFrame, ptr, written);
    // A frame refused before its size was known leaves the caller's ptrSize as it was.
    if (written > 0)
        ptrSize = written;
    return ok;
}

bool TYUVHandler::Frame2YUV2(const AVFrame* pFrame, std::vector<uint8_t>& ptr, int64_t& writtenSize)
{
    if (!pFrame)
        return false;
    return Frame2YUV2(pFrame, pFrame->format, pFrame->width, pFrame->height, ptr, writtenSize);
}

// A smaller size than the frame's yields its top left part, because the planes are still walked
// with the frame's own linesize: 1920x1080 asked of a 1920x1088 frame gives the upper 1080 rows.
bool TYUVHandler::Frame2YUV2(const AVFrame* pFrame, int iFormat, int iWidth, int iHeight, std::vector<uint8_t>& ptr,
                             int64_t& writtenSize)
{
    if (!pFrame || !pFrame->data[0])
        return false;
    // The frame's planes must really hold the picture that is asked for.
    if (pFrame->format >= 0 && pFrame->format != iFormat)
        return false;
    if ((pFrame->width > 0 && iWidth > pFrame->width) || (pFrame->height > 0 && iHeight > pFrame->height))
        return false;
    const int64_t n = PackedSize(iFormat, iWidth, iHeight);
    if (n < 0)
        return false;
    if (static_cast<int64_t>(ptr.size()) < n)
        ptr.assign(static_cast<size_t>(n), 0);
    writtenSize = n;
    // The vector may be larger than the picture, even larger than an int can state, hence the
    // clamp on the capacity passed on.
    const int copied = av_image_copy_to_buffer(ptr.data(), static_cast<int>(std::min<size_t>(ptr.size(), INT32_MAX)),
                                               pFrame->data, pFrame->linesize, static_cast<AVPixelFormat>(iFormat),
                                               iWidth, iHeight, 1);
    return copied == n;
}

bool TYUVHandler::Frame2YUV2(const AVFrame* pFrame, uint8_t* ptr, int64_t ptrSize, int64_t& writtenSize)
{
    if (!pFrame || !pFrame->data[0] || !ptr)
        return false;
    const int64_t n = PackedSize(pFrame->format, pFrame->width, pFrame->height);
    // This check comes before writtenSize is set and before any byte is written, so a block that
    // is too small leaves both untouched.
    if (n < 0 || ptrSize < n)
        return false;
    writtenSize = n;
    const int copied = av_image_copy_to_buffer(ptr, static_cast<int>(n), pFrame->data, pFrame->linesize,
                                               static_cast<AVPixelFormat>(pFrame->format), pFrame->width,
                                               pFrame->height, 1);
    return copied == n;
}

// Steps run in a fixed order: fetch the converter, prepare m_dst, scale into it, then copy to the
// bitmap. The caller's bitmap is replaced or written only after scaling succeeded, so a failed
// conversion leaves the old picture in place.
bool TYUVHandler::ConvertPlanes(const uint8_t* const data[4], const int linesize[4], int format, int width,
                                int height, QImage& bmpEx, QImage::Format target)
{
    if (width <= 0 || height <= 0 || width > MaxPictureSide || height > MaxPictureSide)
        return false;
    if (target != QImage::Format_BGR888 && target != QImage::Format_RGB888)
        return false;
    const int dstFormat = target == QImage::Format_RGB888 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
    // Source and target sizes are equal, so the bicubic filter matters only for planes stored at
    // lower resolution, such as subsampled chroma.
    SwsContext* ctx = Converter({width, height, format, width, height, dstFormat, SWS_BICUBIC, m_Threads}, true);
    if (!ctx)
        return false;
    if (!m_dst.Prepare(dstFormat, width, height))
        return false;
    if (m_Threads <= 1) {
        if (sws_scale(ctx, data, linesize, 0, height, m_dst.Data(), m_dst.Linesize()) <= 0)
            return false;
    } else if (!ScaleBands(ctx, data, linesize, format, width, height, dstFormat)) {
        return false;
    }
    if (bmpEx.width() != width || bmpEx.height() != height || bmpEx.format() != target) {
        bmpEx = QImage(width, height, target);
        if (bmpEx.isNull())
            return false;
    }
    // The bitmap gets the picture's own bytes; the rows' fill up to 32 bits is zero.
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const size_t lineBytes = static_cast<size_t>(bmpEx.bytesPerLine());
    const uint8_t* from = m_dst.Data()[0];
    for (int y = 0; y < height; ++y, from += m_dst.Linesize()[0]) {
        // scanLine detaches a bitmap that is shared, so other QImage copies keep their old pixels.
        uint8_t* line = bmpEx.scanLine(y);
        std::memcpy(line, from, rowBytes);
        std::memset(line + rowBytes, 0, lineBytes - rowBytes);
    }
    return true;
}

namespace {

void KeepBytes(void*, uint8_t*) {}

// A frame over planes someone else owns: libswscale's frame calls take a reference to
// it, and a frame without a buffer of its own would make them copy the whole picture.
AVFramePtr BorrowedFrame(const uint8_t* const data[4], const int linesize[4], int format, int width, int height)
{
    AVFramePtr f = MakeAVFrame();
    if (!f)
        return f;
    // The buffer exists only to be reference-counted, so its size of one byte is nominal. Its
    // release callback does nothing, which means the planes must outlive the frame.
    f->buf[0] = av_buffer_create(const_cast<uint8_t*>(data[0]), 1, KeepBytes, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!f->buf[0])
        return {};
    for (int k = 0; k < 4; ++k) {
        f->data[k] = const_cast<uint8_t*>(data[k]);
        f->linesize[k] = linesize[k];
    }
    f->format = format;
    f->width = width;
    f->height = height;
    return f;
}

}  // namespace

bool TYUVHandler::ScaleBands(SwsContext* ctx, const uint8_t* const data[4], const int linesize[4], int format,
                             int width, int height, int dstFormat)
{
    // libswscale's slice threads each make a band of destination rows from the whole
    // source, so every row gets the very filter taps a conversion in one piece uses.
    AVFramePtr src = BorrowedFrame(data, linesize, format, width, height);
    // This wraps the memory of m_dst, so ConvertPlanes has to prepare m_dst before it calls here.
    AVFramePtr dst = BorrowedFrame(m_dst.Data(), m_dst.Linesize(), dstFormat, width, height);
    return src && dst && sws_scale_frame(ctx, dst.get(), src.get()) >= 0;
}

bool TYUVHandler::DecodeYUVRows(const AVFrame* pFrame, int from, int to, const TRowSink& sink) const
{
    TRowConverter converter(*this, pFrame);
    return converter.Ok() && converter.Rows(from, to, sink);
}

// m_ctx is filled by the very last statement. Each early return leaves it null, so Ok() is true
// only when the band memory and both frames are ready as well.
TYUVHandler::TRowConverter::TRowConverter(const TYUVHandler& handler, const AVFrame* pFrame) : m_frame(pFrame)
{
    // buf[0] is required because av_frame_ref on a frame without it would copy the picture instead
    // of sharing it.
    if (!pFrame || !pFrame->data[0] || !pFrame->buf[0])
        return;
    const int width = pFrame->width;
    const int height = pFrame->height;
    if (PictureSize(pFrame->format, width, height) < 0)
        return;
    // The very converter DecodeYUV sets up (one thread), made for this converter alone.
    SwsContextPtr ctx = handler.MakeConverter(
        {width, height, pFrame->format, width, height, AV_PIX_FMT_BGR24, SWS_BICUBIC, 1}, true);
    if (!ctx)
        return;
    // Bands start where the converter can start one (a multiple of its alignment); rows
    // before `from` that the first band brings along are not handed on.
    m_align = std::max(1, static_cast<int>(sws_receive_slice_alignment(ctx.get())));
    // About 32 rows, rounded down to a multiple of the alignment but never below one alignment
    // unit: 2 gives 32, 12 gives 24, and 64 gives 0 from the division and therefore 64.
    m_bandRows = std::max(m_align, 32 / m_align * m_align);
    // A band's rows padded as FFmpeg's routines need them (whole vectors past a row's end,
    // spare rows under the last one).
    m_stride = (static_cast<ptrdiff_t>(width) * 3 + 2 * TAlignedPicture::Alignment - 1) /
               TAlignedPicture::Alignment * TAlignedPicture::Alignment;
    const size_t bytes =
        static_cast<size_t>(m_stride) * static_cast<size_t>(m_bandRows + 2) + TAlignedPicture::Alignment;
    m_band.reset(static_cast<uint8_t*>(av_malloc(bytes)));
    m_src = MakeAVFrame();
    m_dst = MakeAVFrame();
    // The reference keeps the source planes alive; Rows still reads the height from the caller's
    // frame object.
    if (!m_band || !m_src || !m_dst || av_frame_ref(m_src.get(), pFrame) < 0)
        return;
    // The converter writes row y at data[0] + y * linesize: the frame handed to it for a
    // band points that far before the band's memory, so the band's first row lands at its
    // start. The memory stays the band's own (nothing frees it through the frame).
    m_dst->buf[0] = av_buffer_create(m_band.get(), static_cast<int>(std::min<size_t>(bytes, INT_MAX)),
                                     [](void*, uint8_t*) {}, nullptr, 0);
    if (!m_dst->buf[0])
        return;
    m_dst->format = AV_PIX_FMT_BGR24;
    m_dst->width = width;
    m_dst->height = height;
    m_dst->linesize[0] = static_cast<int>(m_stride);
    m_ctx = std::move(ctx);
}

// Works through the range band by band. With alignment 2, 32-row bands, height 100 and rows 11 to
// 50, the bands start at 10 and 42, and the sink gets 31 rows from 11, then 8 rows from 42. An
// empty range returns true without calling the sink.
bool TYUVHandler::TRowConverter::Rows(int from, int to, const TRowSink& sink)
{
    if (!m_ctx)
        return false;
    const int height = m_frame->height;
    from = std::max(from, 0);
    to = std::min(to, height);
    for (int y = from / m_align * m_align; y < to;) {
        // The band is not cut short at `to`, since libswscale accepts a slice height off its
        // alignment only at the bottom of the picture.
        const int count = std::min(m_bandRows, height - y);
        // At y = 64 with a stride of 128, the pointer lies 8192 bytes before the band, and row 64
        // adds those 8192 bytes again.
        m_dst->data[0] = m_band.get() - m_stride * y;
        if (sws_frame_start(m_ctx.get(), m_dst.get(), m_src.get()) < 0)
            return false;
        // The whole source is offered for every band, so filters that reach over a band's edge
        // find the neighbouring rows.
        const bool converted =
            sws_send_slice(m_ctx.get(), 0, static_cast<unsigned>(height)) >= 0 &&
            sws_receive_slice(m_ctx.get(), static_cast<unsigned>(y), static_cast<unsigned>(count)) >= 0;
        // Ends the frame after a failure too, so the context drops its references before it is
        // started again or given up.
        sws_frame_end(m_ctx.get());
        if (!converted)
            return false;
        const int skip = std::max(0, from - y);
        // Rows past `to` are cut first, then the skipped leading rows are taken off.
        const int used = std::min(count, to - y) - skip;
        // The rows are valid only during the call, because the next band overwrites the same
        // memory.
        if (used > 0 && !sink(y + skip, used, m_band.get() + m_stride * skip, m_stride))
            return false;
        y += count;
    }
    return true;
}

bool TYUVHandler::CopyPacked(const uint8_t* ptr, int format, int width, int height)
{
    uint8_t* data[4] = {};
    int linesize[4] = {};
    // This only computes where each plane lies inside the packed buffer; the bytes move in
    // CopyPlanes.
    if (av_image_fill_arrays(data, linesize, ptr, static_cast<AVPixelFormat>(format), width, height, 1) < 0)
        return false;
    return CopyPlanes(data, linesize, format, width, height);
}

// Overwrites whatever m_src held, so its planes are good only until the next copy.
bool TYUVHandler::CopyPlanes(const uint8_t* const data[4], const int linesize[4], int format, int width, int height)
{
    if (!m_src.Prepare(format, width, height))
        return false;
    const uint8_t* planes[4] = {data[0], data[1], data[2], data[3]};
    av_image_copy(m_src.Data(), m_src.Linesize(), planes, linesize, static_cast<AVPixelFormat>(format), width,
                  height);
    return true;
}

bool TYUVHandler::DecodeYUV(const AVFrame* pFrame, QImage& bmpEx)
{
    if (!pFrame || !pFrame->data[0])
        return false;
    // Applies the side limit before anything is copied or a converter is set up.
    if (PictureSize(pFrame->format, pFrame->width, pFrame->height) < 0)
        return false;
    // A frame FFmpeg allocated carries the padding its routines need; planes that merely
    // point into some other memory are copied first.
    if (pFrame->buf[0])
        return ConvertPlanes(pFrame->data, pFrame->linesize, pFrame->format, pFrame->width, pFrame->height, bmpEx);
    if (!CopyPlanes(pFrame->data, pFrame->linesize, pFrame->format, pFrame->width, pFrame->height))
        return false;
    return ConvertPlanes(m_src.Data(), m_src.Linesize(), pFrame->format, pFrame->width, pFrame->height, bmpEx);
}

// Bytes beyond the picture's size are ignored, so a larger pooled buffer can be passed as it is.
bool TYUVHandler::ReadYUV(const uint8_t* ptr, int64_t ptrSize, int iWidth, int iHeight, int iFormat, QImage& bmpEx,
                          QImage::Format Target)
{
    const int64_t n = PictureSize(iFormat, iWidth, iHeight);
    if (!ptr || n < 0 || ptrSize < n)
        return false;
    // The caller's buffer is only read, row by row, into the padded copy.
    if (!CopyPacked(ptr, iFormat, iWidth, iHeight))
        return false;
    return ConvertPlanes(m_src.Data(), m_src.Linesize(), iFormat, iWidth, iHeight, bmpEx, Target);
}

bool TYUVHandler::ReadYUV(TMemoryStream& ms, QImage& bmpEx)
{
    constexpr int64_t headerSize = sizeof(TYUVHeaderData);
    if (ms.Size() < headerSize)
        return false;
    const auto* mem = reinterpret_cast<const uint8_t*>(ms.Memory());
    // Copied rather than read through a cast pointer, since the stream's memory need not be
    // aligned for the struct. The header stays available through Header() even when the picture is
    // then refused, and its rotation is not applied here.
    std::memcpy(&m_header, mem, headerSize);
    return ReadYUV(mem + headerSize, ms.Size() - headerSize, m_header.iWidth, m_header.iHeight, m_header.iFormat,
                   bmpEx);
}

// TrgW and TrgH carry the box in and the used size out. They change as soon as the new size proves
// possible, so they can differ from the box even when a later step fails.
bool TYUVHandler::ResizeYUV(const uint8_t* ptr, int64_t ptrSize, int SrcW, int SrcH, int SrcFormat, TMemoryStream& ms,
                            int& TrgW, int& TrgH)
{
    if (SrcW <= 0 || SrcH <= 0 || TrgW <= 0 || TrgH <= 0)
        return false;
    const int64_t srcN = PackedSize(SrcFormat, SrcW, SrcH);
    if (!ptr || srcN < 0 || ptrSize < srcN)
        return false;

    const double aspect = static_cast<double>(SrcW) / SrcH;
    // A very tall or very wide source can make the box's other side exceed int; such a
    // size is refused before it is converted, and keeps room for the raise to even.
    constexpr double kMaxSide = std::numeric_limits<int>::max() - 1;
    // nearbyint in the default rounding mode rounds ties to even.
    double hd = std::nearbyint(TrgW / aspect);
    double wd = TrgW;
    // The width is tried first, then the height. 1920x1080 in a 640x300 box would need height 360,
    // so height becomes 300 and width 533, which the step to even raises to 534.
    if (hd > TrgH) {
        hd = TrgH;
        wd = std::nearbyint(TrgH * aspect);
    }
    if (hd > kMaxSide || wd > kMaxSide)
        return false;
    int h = static_cast<int>(hd);
    int w = static_cast<int>(wd);
    if (w % 2)
        ++w;
    if (h % 2)
        ++h;
    const int64_t n = PackedSize(SrcFormat, w, h);
    // An extreme shape can round a side to zero: 10000x10 in a 100x100 box gives height 0, which
    // PackedSize refuses.
    if (n < 0)
        return false;
    TrgW = w;
    TrgH = h;

    // Both sides use the same pixel format, so no colour matrix is involved and the colour details
    // are left out.
    SwsContext* ctx = Converter({SrcW, SrcH, SrcFormat, w, h, SrcFormat, SWS_LANCZOS}, false);
    if (!ctx)
        return false;
    if (!CopyPacked(ptr, SrcFormat, SrcW, SrcH) || !m_dst.Prepare(SrcFormat, w, h))
        return false;
    NeedWorkBuffer(n);

    const int rows = sws_scale(ctx, m_src.Data(), m_src.Linesize(), 0, SrcH, m_dst.Data(), m_dst.Linesize());
    // Drops the row padding of m_dst, so that the n bytes in the work buffer form a tightly packed
    // picture.
    if (rows > 0)
        av_image_copy_to_buffer(m_ptr.data(), static_cast<int>(n), m_dst.Data(), m_dst.Linesize(),
                                static_cast<AVPixelFormat>(SrcFormat), w, h, 1);
    ms.WriteBuffer(m_ptr.data(), n);
    return rows > 0;
}

}  // namespace orvane

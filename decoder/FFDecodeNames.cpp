// Value names of the per-frame and per-packet tables: FFmpeg's numbers as the words the
// tables store, a value picked out of a frame's value list by column name, and a few
// questions about the FFmpeg installation and frame rates. No state; any thread.

#include "FFDecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <numeric>
#include <string_view>
#include <vector>

namespace orvane {

namespace {

// Pixel-format enumerators 0 to 171, by FFmpeg's number (the numbering is stable up to 193).
constexpr std::array<const char*, 172> kPixFmtLow = {
    "YUV420P", "YUYV422", "RGB24", "BGR24", "YUV422P", "YUV444P", "YUV410P", "YUV411P", "GRAY8",
    "MONOWHITE", "MONOBLACK", "PAL8", "YUVJ420P", "YUVJ422P", "YUVJ444P", "UYVY422", "UYYVYY411",
    "BGR8", "BGR4", "BGR4_BYTE", "RGB8", "RGB4", "RGB4_BYTE", "NV12", "NV21", "ARGB", "RGBA",
    "ABGR", "BGRA", "GRAY16BE", "GRAY16LE", "YUV440P", "YUVJ440P", "YUVA420P", "RGB48BE",
    "RGB48LE", "RGB565BE", "RGB565LE", "RGB555BE", "RGB555LE", "BGR565BE", "BGR565LE", "BGR555BE",
    "BGR555LE", "VAAPI", "YUV420P16LE", "YUV420P16BE", "YUV422P16LE", "YUV422P16BE", "YUV444P16LE",
    "YUV444P16BE", "DXVA2_VLD", "RGB444LE", "RGB444BE", "BGR444LE", "BGR444BE", "YA8", "BGR48BE",
    "BGR48LE", "YUV420P9BE", "YUV420P9LE", "YUV420P10BE", "YUV420P10LE", "YUV422P10BE",
    "YUV422P10LE", "YUV444P9BE", "YUV444P9LE", "YUV444P10BE", "YUV444P10LE", "YUV422P9BE",
    "YUV422P9LE", "GBRP", "GBRP9BE", "GBRP9LE", "GBRP10BE", "GBRP10LE", "GBRP16BE", "GBRP16LE",
    "YUVA422P", "YUVA444P", "YUVA420P9BE", "YUVA420P9LE", "YUVA422P9BE", "YUVA422P9LE",
    "YUVA444P9BE", "YUVA444P9LE", "YUVA420P10BE", "YUVA420P10LE", "YUVA422P10BE", "YUVA422P10LE",
    "YUVA444P10BE", "YUVA444P10LE", "YUVA420P16BE", "YUVA420P16LE", "YUVA422P16BE", "YUVA422P16LE",
    "YUVA444P16BE", "YUVA444P16LE", "VDPAU", "XYZ12LE", "XYZ12BE", "NV16", "NV20LE", "NV20BE",
    "RGBA64BE", "RGBA64LE", "BGRA64BE", "BGRA64LE", "YVYU422", "YA16BE", "YA16LE", "GBRAP",
    "GBRAP16BE", "GBRAP16LE", "QSV", "MMAL", "D3D11VA_VLD", "CUDA", "0RGB", "RGB0", "0BGR", "BGR0",
    "YUV420P12BE", "YUV420P12LE", "YUV420P14BE", "YUV420P14LE", "YUV422P12BE", "YUV422P12LE",
    "YUV422P14BE", "YUV422P14LE", "YUV444P12BE", "YUV444P12LE", "YUV444P14BE", "YUV444P14LE",
    "GBRP12BE", "GBRP12LE", "GBRP14BE", "GBRP14LE", "YUVJ411P", "BAYER_BGGR8", "BAYER_RGGB8",
    "BAYER_GBRG8", "BAYER_GRBG8", "BAYER_BGGR16LE", "BAYER_BGGR16BE", "BAYER_RGGB16LE",
    "BAYER_RGGB16BE", "BAYER_GBRG16LE", "BAYER_GBRG16BE", "BAYER_GRBG16LE", "BAYER_GRBG16BE",
    "XVMC", "YUV440P10LE", "YUV440P10BE", "YUV440P12LE", "YUV440P12BE", "AYUV64LE", "AYUV64BE",
    "VIDEOTOOLBOX", "P010LE", "P010BE", "GBRAP12BE", "GBRAP12LE", "GBRAP10BE", "GBRAP10LE",
    "MEDIACODEC", "GRAY12BE", "GRAY12LE", "GRAY10BE", "GRAY10LE", "P016LE", "P016BE",
};
// Enumerators 184 to 193; 172 to 183 have never had words in the tables.
constexpr std::array<const char*, 10> kPixFmtHigh = {
    "GRAYF32LE", "YUVA422P12BE", "YUVA422P12LE", "YUVA444P12BE", "YUVA444P12LE", "NV24", "NV42",
    "VULKAN", "Y210BE", "Y210LE",
};

constexpr std::array<const char*, 7> kPictureTypes = {"I", "P", "B", "S", "SI", "SP", "BI"};

constexpr std::array<const char*, 7> kChromaLocations = {"LEFT",       "CENTER", "TOPLEFT", "TOP",
                                                         "BOTTOMLEFT", "BOTTOM", "NB"};

// "UNSINGED" is the stored word, spelling included.
constexpr std::array<const char*, 13> kSampleFormats = {
    "UNSINGED 8 BITS",         "SIGNED 16 BITS",         "SIGNED 32 BITS",         "FLOAT",
    "DOUBLE",                  "UNSINGED 8 BITS, PLANAR", "SIGNED 16 BITS, PLANAR", "SIGNED 32 BITS, PLANAR",
    "FLOAT, PLANAR",           "DOUBLE, PLANAR",         "SIGNED 64 BITS",         "SIGNED 64 BITS, PLANAR",
    "NUMBER OF SAMPLE FORMATS"};

}  // namespace

const std::array<const char*, 30>& TFFDecoder::ColumnNames() {
    static constexpr std::array<const char*, 30> kColumns = {
        "media_type",     "stream_index",  "key_frame",          "pkt_pts",
        "pkt_pts_time",   "pkt_dts",       "pkt_dts_time",       "best_effort_timestamp",
        "best_effort_timestamp_time",      "pkt_duration",       "pkt_duration_time",
        "pkt_pos",        "pkt_size",      "sample_fmt",         "sample_rate",
        "nb_samples",     "channels",      "channel_layout",     "width",
        "height",         "pix_fmt",       "sample_aspect_ratio", "pict_type",
        "coded_picture_number",            "display_picture_number", "interlaced_frame",
        "top_field_first", "repeat_pict",  "color_range",        "chroma_location"};
    return kColumns;
}

std::string TFFDecoder::GetColumnValue(const std::vector<std::string>& aFrameInfo, const std::string& ColumnName) {
    const auto& names = ColumnNames();
    for (size_t i = 0; i < names.size(); ++i) {
        if (ColumnName == names[i]) {
            // A short list has no text at that position: empty, never a read past it.
            return i < aFrameInfo.size() ? aFrameInfo[i] : std::string();
        }
    }
    return {};
}

std::string TFFDecoder::GetPictureType(int idx) {
    if (idx >= 1 && idx <= static_cast<int>(kPictureTypes.size())) return kPictureTypes[idx - 1];
    return "?";
}

std::string TFFDecoder::GetPixFmt(int idx) {
    if (idx >= 0 && idx < static_cast<int>(kPixFmtLow.size())) return kPixFmtLow[idx];
    if (idx >= 184 && idx < 184 + static_cast<int>(kPixFmtHigh.size())) return kPixFmtHigh[idx - 184];
    // The stored words follow the enumeration that ended at 194, whose last word is the count.
    if (idx == 194) return "NB";
    return "NONE";
}

std::string TFFDecoder::GetColorRange(int idx) {
    // FFmpeg's 2 is the full range; the stored word is "MPEG" all the same.
    if (idx == 1) return "TV";
    if (idx == 2) return "MPEG";
    return "UNSPECIFIED";
}

std::string TFFDecoder::GetChromaLocation(int idx) {
    if (idx >= 1 && idx <= static_cast<int>(kChromaLocations.size())) return kChromaLocations[idx - 1];
    return "UNSPECIFIED";
}

std::string TFFDecoder::GetAudioFmt(int idx) {
    if (idx >= 0 && idx < static_cast<int>(kSampleFormats.size())) return kSampleFormats[idx];
    return "NONE";
}

std::string TFFDecoder::GetChannelLayout(int idx) {
    if (idx == 1) return "mono";
    if (idx == 2) return "stereo";
    return "multichannel";
}

double TFFDecoder::GetPktDuration(double /*dFrameRate*/) { return 1.0; }

std::string TFFDecoder::GetDecoders() {
    struct Entry {
        AVMediaType type;
        std::string name;
        AVCodecID id;
    };
    std::vector<Entry> all;
    for (const AVCodecDescriptor* d = avcodec_descriptor_next(nullptr); d; d = avcodec_descriptor_next(d))
        all.push_back({d->type, d->name ? d->name : "", d->id});
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    std::stable_sort(all.begin(), all.end(), [&](const Entry& a, const Entry& b) {
        if (a.type != b.type) return a.type < b.type;
        return lower(a.name) < lower(b.name);
    });
    std::string out;
    for (const auto& e : all) {
        if (e.type != AVMEDIA_TYPE_VIDEO || !avcodec_find_decoder(e.id)) continue;
        if (!out.empty()) out += ',';
        out += e.name;
    }
    return out;
}

#ifndef ORVANE_DECODER_OVERLAY
bool TFFDecoder::GetFFmpegTimeBase(double fps, int& num, int& dem) {
    // Rounding ties to even, as everywhere in the component.
    const double whole = std::nearbyint(fps);
    num = 1;
    // A rate no time base of 32-bit numbers can count (or no number at all) has none: 1/0.
    if (!std::isfinite(whole) || whole > INT_MAX || whole < INT_MIN) {
        dem = 0;
        return true;
    }
    dem = static_cast<int>(whole);
    const double twoDecimals = std::nearbyint(fps * 100.0) / 100.0;
    if (std::nearbyint(twoDecimals * 1000.0) == std::nearbyint(whole * 1000.0)) return true;
    // A rate that is not whole: the time base that counts its frames exactly, the rate
    // to three decimals as a reduced fraction turned over (29.97 -> 100/2997).
    const int64_t scaled = static_cast<int64_t>(std::nearbyint(fps * 1000.0));
    if (scaled <= 0) return true;
    const int64_t g = std::gcd(scaled, int64_t{1000});
    if (scaled / g > INT_MAX) return true;  // the whole rate's base stands
    num = static_cast<int>(1000 / g);
    dem = static_cast<int>(scaled / g);
    return true;
}
#endif

}  // namespace orvane

/*
 * Opens media files with FFmpeg and reports on them as counts, records and texts. The three load
 * methods go through OpenInput, which checks the libraries, closes the previous file, opens a
 * context, runs the event, probes the streams and refreshes the cached counts; the query methods
 * then read that context through FFileHandle. LoadAVLib has to succeed first, and its result is
 * shared by all decoders in the process. Options gathered in FOptions apply to one open and are
 * reset by the time OpenInput returns.
 */
#include "FFDecode.h"
#include "FFDecodeInternal.h"
#include "FormatConverter.h"

#include "FFLogger.h"
#include "MainThreadCall.h"
#include "MediaUrl.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/avstring.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <dlfcn.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>

namespace orvane {

// ---------------------------------------------------------------------------------------
// Library set

namespace {

// The version function serves twice: its result is the version found at run time, and its address
// lets dladdr name the file it came from. builtMajor comes from the headers used at compile time.
struct TLibraryEntry {
    TLibrary id;
    const char* baseName;
    unsigned (*version)();
    int builtMajor;
};

// An entry's position is also its index in the two arrays of TLoaderState, so the three sizes must
// stay equal. LoadAVLib checks in this order and reports the first mismatch.
const std::array<TLibraryEntry, 6> kLibraries{{
    {TLibrary::avUtil, "avutil", &avutil_version, LIBAVUTIL_VERSION_MAJOR},
    {TLibrary::swScale, "swscale", &swscale_version, LIBSWSCALE_VERSION_MAJOR},
    {TLibrary::swResample, "swresample", &swresample_version, LIBSWRESAMPLE_VERSION_MAJOR},
    {TLibrary::avCodec, "avcodec", &avcodec_version, LIBAVCODEC_VERSION_MAJOR},
    {TLibrary::avFormat, "avformat", &avformat_version, LIBAVFORMAT_VERSION_MAJOR},
    {TLibrary::avFilter, "avfilter", &avfilter_version, LIBAVFILTER_VERSION_MAJOR},
}};

// State shared by all decoders; lock guards the other members. The libraries are linked in, so
// loaded records that the version check passed, and changing it neither loads nor unmaps anything.
struct TLoaderState {
    std::mutex lock;
    std::array<int, 6> expected{};
    std::array<bool, 6> loaded{};
    std::string folder;
    TLoaderState()
    {
        for (size_t i = 0; i < kLibraries.size(); ++i)
            expected[i] = kLibraries[i].builtMajor;
    }
};

// The state is built on the first call, once even when several threads arrive together.
TLoaderState& Loader()
{
    static TLoaderState state;
    return state;
}

// Where the linked library really lives, for messages.
std::string LibraryPath(const TLibraryEntry& lib, const std::string& folder, int major)
{
    // dladdr finds the shared object that contains the version function, which gives the real path
    // even when the system's search order picked the file.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(lib.version), &info) && info.dli_fname)
        return info.dli_fname;
    // Fallback when the lookup fails: an empty folder, "avutil" and major 57 give
    // "./libavutil.so.57".
    std::string dir = folder.empty() ? std::string(".") : folder;
    return dir + "/lib" + lib.baseName + ".so." + std::to_string(major);
}

// Declared apart from its definition because GCC does not take the attribute on a definition. With
// it the compiler checks the arguments against the format.
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list ap2;
    // The first vsnprintf uses up ap, so a copy is kept for the second pass over a long text.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string out;
    if (n < 0) {
        va_end(ap2);
        return out;
    }
    // n leaves out the terminating zero: 511 characters still fit the 512-byte buffer, 512 need
    // the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        // One extra byte for the zero that vsnprintf writes; the resize after the call cuts it off
        // again.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

}  // namespace

namespace ffdecode_detail {

// FFmpeg keeps each raw demuxer's codec to itself in this version; the table holds them as
// FFmpeg 5.1 has them, elementary streams, image pipes and PCM alike.
int RawCodecOfFormat(const std::string& name)
{
    // Keys are demuxer short names, compared exactly. OpenInput uses the codec found here to
    // override the one detected for the first video stream, and does so only for the Ex kind.
    static const struct {
        const char* name;
        AVCodecID id;
    } table[] = {
        {"aac", AV_CODEC_ID_AAC}, {"ac3", AV_CODEC_ID_AC3}, {"acm", AV_CODEC_ID_INTERPLAY_ACM},
        {"adx", AV_CODEC_ID_ADPCM_ADX}, {"alaw", AV_CODEC_ID_PCM_ALAW}, {"alias_pix", AV_CODEC_ID_ALIAS_PIX},
        {"avs2", AV_CODEC_ID_AVS2}, {"avs3", AV_CODEC_ID_AVS3}, {"bitpacked", AV_CODEC_ID_BITPACKED},
        {"bmp_pipe", AV_CODEC_ID_BMP}, {"brender_pix", AV_CODEC_ID_BRENDER_PIX},
        {"cavsvideo", AV_CODEC_ID_CAVS}, {"codec2", AV_CODEC_ID_CODEC2}, {"codec2raw", AV_CODEC_ID_CODEC2},
        {"cri_pipe", AV_CODEC_ID_CRI}, {"dds_pipe", AV_CODEC_ID_DDS}, {"dfpwm", AV_CODEC_ID_DFPWM},
        {"dirac", AV_CODEC_ID_DIRAC}, {"dnxhd", AV_CODEC_ID_DNXHD}, {"dpx_pipe", AV_CODEC_ID_DPX},
        {"dts", AV_CODEC_ID_DTS}, {"dtshd", AV_CODEC_ID_DTS}, {"dvbsub", AV_CODEC_ID_DVB_SUBTITLE},
        {"dvbtxt", AV_CODEC_ID_DVB_TELETEXT}, {"eac3", AV_CODEC_ID_EAC3}, {"exr_pipe", AV_CODEC_ID_EXR},
        {"f32be", AV_CODEC_ID_PCM_F32BE}, {"f32le", AV_CODEC_ID_PCM_F32LE}, {"f64be", AV_CODEC_ID_PCM_F64BE},
        {"f64le", AV_CODEC_ID_PCM_F64LE}, {"fits", AV_CODEC_ID_FITS}, {"flac", AV_CODEC_ID_FLAC},
        {"g722", AV_CODEC_ID_ADPCM_G722}, {"g726", AV_CODEC_ID_ADPCM_G726},
        {"g726le", AV_CODEC_ID_ADPCM_G726LE}, {"gem_pipe", AV_CODEC_ID_GEM}, {"gif_pipe", AV_CODEC_ID_GIF},
        {"gsm", AV_CODEC_ID_GSM}, {"h261", AV_CODEC_ID_H261}, {"h263", AV_CODEC_ID_H263},
        {"h264", AV_CODEC_ID_H264}, {"hevc", AV_CODEC_ID_HEVC}, {"ingenient", AV_CODEC_ID_MJPEG},
        {"ipu", AV_CODEC_ID_IPU}, {"j2k_pipe", AV_CODEC_ID_JPEG2000}, {"jpeg_pipe", AV_CODEC_ID_MJPEG},
        {"jpegls_pipe", AV_CODEC_ID_JPEGLS}, {"jpegxl_pipe", AV_CODEC_ID_JPEGXL},
        {"loas", AV_CODEC_ID_AAC_LATM}, {"m4v", AV_CODEC_ID_MPEG4}, {"mjpeg", AV_CODEC_ID_MJPEG},
        {"mjpeg_2000", AV_CODEC_ID_JPEG2000}, {"mlp", AV_CODEC_ID_MLP}, {"mpegvideo", AV_CODEC_ID_MPEG1VIDEO},
        {"mulaw", AV_CODEC_ID_PCM_MULAW}, {"pam_pipe", AV_CODEC_ID_PAM}, {"pbm_pipe", AV_CODEC_ID_PBM},
        {"pcx_pipe", AV_CODEC_ID_PCX}, {"pfm_pipe", AV_CODEC_ID_PFM}, {"pgm_pipe", AV_CODEC_ID_PGM},
        {"pgmyuv_pipe", AV_CODEC_ID_PGMYUV}, {"pgx_pipe", AV_CODEC_ID_PGX}, {"phm_pipe", AV_CODEC_ID_PHM},
        {"photocd_pipe", AV_CODEC_ID_PHOTOCD}, {"pictor_pipe", AV_CODEC_ID_PICTOR},
        {"png_pipe", AV_CODEC_ID_PNG}, {"ppm_pipe", AV_CODEC_ID_PPM}, {"psd_pipe", AV_CODEC_ID_PSD},
        {"qdraw_pipe", AV_CODEC_ID_QDRAW}, {"qoi_pipe", AV_CODEC_ID_QOI}, {"rawvideo", AV_CODEC_ID_RAWVIDEO},
        {"s16be", AV_CODEC_ID_PCM_S16BE}, {"s16le", AV_CODEC_ID_PCM_S16LE}, {"s24be", AV_CODEC_ID_PCM_S24BE},
        {"s24le", AV_CODEC_ID_PCM_S24LE}, {"s32be", AV_CODEC_ID_PCM_S32BE}, {"s32le", AV_CODEC_ID_PCM_S32LE},
        {"s8", AV_CODEC_ID_PCM_S8}, {"sbc", AV_CODEC_ID_SBC}, {"ser", AV_CODEC_ID_RAWVIDEO},
        {"sgi_pipe", AV_CODEC_ID_SGI}, {"shn", AV_CODEC_ID_SHORTEN}, {"sln", AV_CODEC_ID_PCM_S16LE},
        {"sunrast_pipe", AV_CODEC_ID_SUNRAST}, {"svg_pipe", AV_CODEC_ID_SVG}, {"tak", AV_CODEC_ID_TAK},
        {"tiff_pipe", AV_CODEC_ID_TIFF}, {"truehd", AV_CODEC_ID_TRUEHD}, {"u16be", AV_CODEC_ID_PCM_U16BE},
        {"u16le", AV_CODEC_ID_PCM_U16LE}, {"u24be", AV_CODEC_ID_PCM_U24BE}, {"u24le", AV_CODEC_ID_PCM_U24LE},
        {"u32be", AV_CODEC_ID_PCM_U32BE}, {"u32le", AV_CODEC_ID_PCM_U32LE}, {"u8", AV_CODEC_ID_PCM_U8},
        {"v210", AV_CODEC_ID_V210}, {"v210x", AV_CODEC_ID_V210X}, {"vbn_pipe", AV_CODEC_ID_VBN},
        {"vc1", AV_CODEC_ID_VC1}, {"vidc", AV_CODEC_ID_PCM_VIDC}, {"webp_pipe", AV_CODEC_ID_WEBP},
        {"wsd", AV_CODEC_ID_DSD_MSBF}, {"xbm_pipe", AV_CODEC_ID_XBM}, {"xpm_pipe", AV_CODEC_ID_XPM},
        {"xwd_pipe", AV_CODEC_ID_XWD},
    };
    for (const auto& e : table)
        if (name == e.name)
            return e.id;
    // A container such as "mp4" has no single codec and ends here; OpenInput takes this value as
    // no override.
    return AV_CODEC_ID_NONE;
}

}  // namespace ffdecode_detail

namespace {

bool IsNoPts(int64_t t)
{
    return t == AV_NOPTS_VALUE;
}

// Conversion multiplies by the numerator and divides by the denominator, so both must be positive.
bool UsableBase(AVRational tb)
{
    return tb.num > 0 && tb.den > 0;
}

// A stream time in microseconds, or nothing when it is unknown or its base is unusable.
bool ToMicroseconds(int64_t t, AVRational tb, int64_t& out)
{
    if (IsNoPts(t) || !UsableBase(tb))
        return false;
    // Times already in microseconds pass unchanged. Others are rounded to the nearest: 3003 ticks
    // of 1/90000 second are 33366.67 and become 33367.
    out = (tb.num == 1 && tb.den == AV_TIME_BASE) ? t : av_rescale_q(t, tb, AV_TIME_BASE_Q);
    // av_rescale_q answers INT64_MIN when the result does not fit, which counts as unknown. By
    // then out has been overwritten, so callers may use it only after a true result.
    return !IsNoPts(out) && out != INT64_MIN;
}

std::string DictValue(const AVDictionary* d, const char* key)
{
    // Without flags the key must match whole, but upper and lower case are equal. A missing key
    // and an empty value both give an empty text.
    const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
    return e && e->value ? e->value : "";
}

int32_t DictInt(const AVDictionary* d, const char* key)
{
    const std::string v = DictValue(d, key);
    int32_t out = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole text has to be a number that fits 32 bits: "2019" gives 2019, while "3/12",
    // "2019-05-01" and " 7" give 0.
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
        return 0;
    return out;
}

std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// At most `maxChars` characters of UTF-8 text, never cutting a character in two.
std::string Utf8Prefix(const char* p, size_t len, size_t maxChars)
{
    size_t chars = 0;
    size_t i = 0;
    while (i < len && chars < maxChars) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // The lead byte tells the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A stray
        // continuation byte counts as one character of one byte, so the loop moves on even in
        // malformed text.
        size_t step = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A character cut off by the end of the range is taken as far as it goes, so nothing
        // beyond p + len is read.
        if (i + step > len)
            step = len - i;
        i += step;
        ++chars;
    }
    return std::string(p, i);
}

// Fixed-point text that ignores the user's locale.
std::string FixedText(double v, int precision = 6)
{
    char buf[128];
    // A value whose fixed form does not fit the 128 characters, such as 1e130, makes to_chars fail
    // and comes out as "nan".
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (r.ec != std::errc())
        return "nan";
    return std::string(buf, r.ptr);
}

std::string PadRight(const std::string& s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to)
{
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues behind the inserted text. Doubling quotes would never end if the new quotes
        // were searched again; for the same reason from must not be empty.
        pos += to.size();
    }
    return s;
}

// A field of the stream description that holds "|" or a double quote is enclosed in
// double quotes with its inner quotes doubled, as delimited text is; "~" is enclosed
// too, so that the reader never takes it for the start of the metadata.
std::string QuoteDescriptionField(const std::string& s)
{
    if (s.find_first_of("|~\"") == std::string::npos)
        return s;
    // a"b becomes "a""b", and a|b becomes "a|b". A field without special characters, even an empty
    // one, is passed on bare.
    return "\"" + ReplaceAll(s, "\"", "\"\"") + "\"";
}

// Header form: "<indent>Metadata:" then "<indent>  <key padded to 16>: value".
// Short form: "key: value". Line feeds in a value continue on an indented line.
void DumpMetadata(std::vector<std::string>& lines, const AVDictionary* m, const std::string& indent, bool headerForm)
{
    // The language has its place on the stream line and is skipped below, so a dictionary holding
    // nothing else must not print a lone heading.
    if (!m || (av_dict_count(m) == 1 && av_dict_get(m, "language", nullptr, 0)))
        return;
    if (headerForm)
        lines.push_back(indent + "Metadata:");
    // Blanks as wide as a padded key, so that the further lines of a value stand below its first
    // line.
    const std::string continuation = indent + "  " + PadRight("", 16) + ": ";
    const AVDictionaryEntry* tag = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches each entry, and passing the previous one
    // moves on to the next.
    while ((tag = av_dict_get(m, "", tag, AV_DICT_IGNORE_SUFFIX))) {
        if (std::strcmp("language", tag->key) == 0)
            continue;
        std::string line = headerForm ? indent + "  " + PadRight(tag->key, 16) + ": " : std::string(tag->key) + ": ";
        const char* p = tag->value ? tag->value : "";
        while (*p) {
            // A run of text ends at a backspace, line feed, vertical tab, form feed or carriage
            // return. At most 255 characters of a run are kept, but p moves over all of it, so the
            // rest is dropped rather than carried into the next run.
            const size_t len = std::strcspn(p, "\x8\xa\xb\xc\xd");
            line += Utf8Prefix(p, len, 255);
            p += len;
            // A carriage return turns into a blank, a line feed starts a new line and the other
            // control characters vanish. "one\r\ntwo" gives "one " and then "two" on a
            // continuation line.
            if (*p == 0xd)
                line += ' ';
            if (*p == 0xa) {
                lines.push_back(line);
                line = continuation;
            }
            // Steps over the control character, but stays put on the terminating zero so that the
            // loop ends.
            if (*p)
                ++p;
        }
        lines.push_back(line);
    }
}

std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string out;
    // The last line gets its line end too, so texts can be appended to each other; no lines give
    // an empty text.
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

const char* MediaTypeWord(AVMediaType t)
{
    switch (t) {
    case AVMEDIA_TYPE_AUDIO:
        return "audio";
    case AVMEDIA_TYPE_VIDEO:
        return "video";
    // Callers here pass audio, video or subtitle, so the default stands for subtitle alone.
    default:
        return "subtitle";
    }
}

}  // namespace

// baseName is the bare name, such as "avcodec", without prefix or suffix; an unknown name changes
// nothing. The new number counts from the next LoadAVLib on, as the flags of an earlier check are
// left as they are.
void SetAVLibExpectedMajor(const std::string& baseName, int major)
{
    auto& st = Loader();
    std::lock_guard<std::mutex> g(st.lock);
    for (size_t i = 0; i < kLibraries.size(); ++i)
        if (baseName == kLibraries[i].baseName)
            st.expected[i] = major;
}

void ResetAVLibExpectations()
{
    // Undoes SetAVLibExpectedMajor for all libraries. The loaded flags keep their state until
    // LoadAVLib or UnloadAVLib runs.
    auto& st = Loader();
    std::lock_guard<std::mutex> g(st.lock);
    for (size_t i = 0; i < kLibraries.size(); ++i)
        st.expected[i] = kLibraries[i].builtMajor;
}

// ---------------------------------------------------------------------------------------
// Number texts

namespace ffdecode_text {

namespace {
std::string Fixed(double v, int precision)
{
    return FixedText(v, precision);
}
}  // namespace

std::string FormatRate(double d, const std::string& suffix)
{
    // Rounded the way FFmpeg's own dump rounds (single precision), so the texts agree.
    const long v = lrintf(static_cast<float>(d * 100));
    // v is the rate in hundredths and decides the number of decimals. With 0.001 it is 0 and gives
    // "0.0010"; 29.97 gives 2997 and "29.97".
    if (!v)
        return Fixed(d, 4) + " " + suffix;
    if (v % 100)
        return Fixed(d, 2) + " " + suffix;
    // 25 gives v = 2500 and prints as "25", while 90000 gives 9000000, a multiple of 100000, and
    // prints as "90k". An empty suffix leaves the blank behind the number: "25 ".
    if (v % (100 * 1000))
        return Fixed(d, 0) + " " + suffix;
    return Fixed(d / 1000, 0) + "k " + suffix;
}

std::string FormatTimestamp(int64_t t, AVRational timeBase)
{
    if (IsNoPts(t))
        return {};
    int64_t us = t;
    // The microsecond base is used as it comes; others go through ToMicroseconds, and a time it
    // cannot convert gives an empty text, the same as an unknown time.
    if (!(timeBase.num == 1 && timeBase.den == AV_TIME_BASE)) {
        if (!ToMicroseconds(t, timeBase, us))
            return {};
    }
    // The sign is taken off in unsigned arithmetic, because negating the lowest int64_t would
    // overflow. -1500000 gives a = 1500000 and prints "-1.500000".
    const uint64_t a = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
    return Printf("%s%llu.%06llu", us < 0 ? "-" : "", static_cast<unsigned long long>(a / AV_TIME_BASE),
                  static_cast<unsigned long long>(a % AV_TIME_BASE));
}

std::string FormatDuration(int64_t microseconds)
{
    // Tested before the sign is split off, since the marker for an unknown time is itself a
    // negative number.
    if (IsNoPts(microseconds))
        return "N/A";
    // Rounded to the printed millisecond.
    const bool negative = microseconds < 0;
    uint64_t d = negative ? 0 - static_cast<uint64_t>(microseconds) : static_cast<uint64_t>(microseconds);
    // Half a millisecond is added before the cut, and a carry runs into the seconds: 1999600
    // becomes 2000100 and prints "00:00:02.000", not "00:00:01.999".
    d += 500;
    const uint64_t secs = d / AV_TIME_BASE;
    const uint64_t ms = (d % AV_TIME_BASE) / 1000;
    const uint64_t hours = secs / 3600;
    const uint64_t mins = (secs / 60) % 60;
    // ".2" is a minimum number of digits, so hours grow as needed: 100 hours print as
    // "100:00:00.000".
    return Printf("%s%.2llu:%.2llu:%.2llu.%.3llu", negative ? "-" : "", static_cast<unsigned long long>(hours),
                  static_cast<unsigned long long>(mins), static_cast<unsigned long long>(secs % 60),
                  static_cast<unsigned long long>(ms));
}

std::string FormatSize(int64_t bytes)
{
    // The limits themselves belong to the smaller unit: 1024 prints "1024 Byte", 1536 prints "1.50
    // KB".
    if (bytes > 1073741824)
        return Fixed(static_cast<double>(bytes) / 1073741824.0, 2) + " GB";
    if (bytes > 1048576)
        return Fixed(static_cast<double>(bytes) / 1048576.0, 2) + " MB";
    if (bytes > 1024)
        return Fixed(static_cast<double>(bytes) / 1024.0, 2) + " KB";
    return std::to_string(bytes) + " Byte";
}

std::string FormatFloat(double value)
{
    // The general form of the system's number texts: 15 significant digits without
    // trailing zeros, fixed-point from 0.00001 on, else "dE-n"; locale-free.
    if (value == 0 || !std::isfinite(value))
        return "0";
    char buf[64];
    // Scientific form with 14 decimals gives exactly 15 significant digits and rounds before the
    // exponent is read, so a value that rounds up to the next power of ten already carries the
    // right exponent.
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 14);
    if (r.ec != std::errc())
        return "0";
    const std::string sci(buf, r.ptr);  // "d.ddddddddddddddde[+-]xx"
    const size_t e = sci.find('e');
    // Drops the point, leaving the digits alone: "1.23450000000000e+03" becomes "123450000000000",
    // and the loop below shortens it to "12345".
    std::string digits = sci.substr(0, 1) + sci.substr(2, e - 2);
    const int exponent = std::stoi(sci.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out = value < 0 ? "-" : "";
    // Fixed-point covers values from 0.00001 up to below 1E15; outside that range the exponent
    // form at the end is used.
    if (std::fabs(value) >= 0.00001 && exponent < 15) {
        if (exponent >= 0) {
            // With digits "12345" and exponent 3 four digits stand before the point: "1234.5".
            // With "12" and exponent 3 there are too few digits and zeros fill up: "1200".
            const size_t intDigits = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= intDigits)
                return out + digits + std::string(intDigits - digits.size(), '0');
            return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
        }
        // 0.00025 has digits "25" and exponent -4, so three zeros follow the point.
        return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    // 0.0000012 gives "1.2E-6". A single digit gets no point: "1E15".
    out += digits.substr(0, 1);
    if (digits.size() > 1)
        out += "." + digits.substr(1);
    return out + "E" + std::to_string(exponent);
}

std::vector<std::string> SplitCommandLine(const std::string& text)
{
    std::vector<std::string> words;
    std::string cur;
    bool inQuotes = false;
    // Tells an empty quoted word from no word at all: "" yields an empty word, while several
    // blanks in a row yield none.
    bool haveWord = false;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\\') {
            // Backslashes are special only in front of a quote, so the whole run is measured
            // before deciding.
            size_t j = i;
            while (j < n && text[j] == '\\')
                ++j;
            const size_t count = j - i;
            if (j < n && text[j] == '"') {
                // Each pair before a quote gives one backslash. An odd one left over makes the
                // quote literal: three backslashes and a quote give one backslash and a quote
                // character.
                cur.append(count / 2, '\\');
                if (count % 2) {
                    cur += '"';
                    i = j;  // the quote is literal
                } else {
                    i = j - 1;  // the quote is handled as a quote next round
                }
            } else {
                // Away from a quote the run is copied as it is, which keeps paths such as
                // C:\dir\file intact.
                cur.append(count, '\\');
                i = j - 1;
            }
            haveWord = true;
        } else if (c == '"') {
            // Inside quotes a doubled quote stands for one and the quoted part goes on: "a""b" is
            // the word a"b.
            if (inQuotes && i + 1 < n && text[i + 1] == '"') {
                cur += '"';
                ++i;
            } else {
                // Quotes only switch the mode and may begin in the middle of a word: a" "b is one
                // word holding a blank.
                inQuotes = !inQuotes;
            }
            haveWord = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (haveWord)
                words.push_back(cur);
            cur.clear();
            haveWord = false;
        } else {
            cur += c;
            haveWord = true;
        }
    }
    // Saves the last word, which no blank follows. A quote left open simply runs to the end of the
    // text.
    if (haveWord)
        words.push_back(cur);
    return words;
}

}  // namespace ffdecode_text

using namespace ffdecode_text;

// ---------------------------------------------------------------------------------------
// TCustomDecoder: libraries, opening, counts

TCustomDecoder::TCustomDecoder()
{
    RefreshStreamInfo();
    // -1 means that nothing was named. It differs from AV_CODEC_ID_NONE, which is 0 and which an
    // Ex open may store when the named format has no codec of its own.
    FVideoCodecID = FAudioCodecID = FSubtitleCodecID = -1;
}

TCustomDecoder::~TCustomDecoder()
{
    // The qualified call stays in this class, whose derived part is already gone. TFFDecoder has
    // closed the file in its own destructor by then, and a second close finds no handle.
    TCustomDecoder::CloseFile();
}

void TCustomDecoder::SetLastError(int avLevel, const std::string& text)
{
    // The text stays readable after the call that failed. A mere warning, such as a query without
    // a file, replaces an earlier error.
    FLastErrMsg = text;
    TFFLogger::Instance().Log(this, "TFFDecoder", LogLevelFromAV(avLevel), text);
}

bool TCustomDecoder::LoadAVLib(const std::string& path)
{
    auto& st = Loader();
    std::string failure;
    {
        std::lock_guard<std::mutex> g(st.lock);
        // The folder only helps to word the error message; the check below runs on the libraries
        // already linked in.
        st.folder = path;
        for (size_t i = 0; i < kLibraries.size(); ++i) {
            const auto& lib = kLibraries[i];
            // FFmpeg packs major, minor and micro as major << 16 | minor << 8 | micro, so the
            // shift leaves the major number. Only that is compared, as it marks incompatible
            // interfaces.
            const int found = static_cast<int>(lib.version() >> 16);
            if (found != st.expected[i]) {
                failure = Printf("Load library %s error(#%d): %s",
                                 LibraryPath(lib, path, st.expected[i]).c_str(), ELIBBAD,
                                 Printf("version %d found, version %d expected", found, st.expected[i]).c_str());
                break;
            }
        }
        // A set that fails as a whole is unloaded as a whole.
        st.loaded.fill(failure.empty());
    }
    // Reported after the lock is released: the mutex is not recursive, and logging code that asked
    // AVLibLoaded would otherwise block on it.
    if (!failure.empty()) {
        SetLastError(AV_LOG_ERROR, failure);
        return false;
    }
    // Options are prepared only once the library set has been accepted.
    FOptions.init_opts();
    return true;
}

bool TCustomDecoder::AVLibLoaded()
{
    auto& st = Loader();
    std::lock_guard<std::mutex> g(st.lock);
    for (bool b : st.loaded)
        if (!b)
            return false;
    return true;
}

void TCustomDecoder::UnloadAVLib()
{
    auto& st = Loader();
    std::lock_guard<std::mutex> g(st.lock);
    // Applies to all decoders at once. Contexts that are open stay open, but the next open throws
    // until LoadAVLib succeeds again.
    st.loaded.fill(false);
}

void TCustomDecoder::CheckDecoderLibs()
{
    auto& st = Loader();
    std::lock_guard<std::mutex> g(st.lock);
    // Throws instead of returning false, so a missing library reaches the caller of a load method
    // as an exception, unlike a file that cannot be opened.
    for (size_t i = 0; i < kLibraries.size(); ++i)
        if (!st.loaded[i])
            throw EDecoderLibError(Printf("Library %s not loaded.", kLibraries[i].baseName));
}

int TCustomDecoder::InterruptCallbackThunk(void* opaque)
{
    // FFmpeg takes a plain function pointer, so the object travels as opaque. OpenContext passes
    // this, which means that the decoder must stay at its address for as long as the context
    // lives.
    return static_cast<TCustomDecoder*>(opaque)->InterruptCallback();
}

int TCustomDecoder::InterruptCallback()
{
    // FLastRead holds the start of the current wait, with two special values: INT64_MAX means no
    // wait is being timed, and 0 means cancelled, because the elapsed time then becomes the whole
    // clock value.
    const int64_t last = FLastRead.load();
    const int timeout = FReadTimeout.load();
    // A timeout of zero or less returns before the clock is looked at, so it switches off
    // cancelling through 0 as well.
    if (last == INT64_MAX || timeout <= 0)
        return 0;
    // The clock counts microseconds and the timeout milliseconds: 5000 allows 5000000. The product
    // is widened first so that it cannot overflow an int.
    if (av_gettime_relative() - last <= static_cast<int64_t>(timeout) * 1000)
        return 0;
    TFFLogger::Instance().Log(this, "TFFDecoder", llInfo,
                              last != 0 ? "connecting/reading timeout" : "connecting/reading canceled");
    // A nonzero answer makes FFmpeg give up the blocking call, which then fails with an error.
    return 1;
}

bool TCustomDecoder::DoBeforeFindStreamInfo()
{
    if (!FOnBeforeFindStreamInfo)
        return true;
    // Moving to the main thread takes a running Qt application. Without one, or when already on
    // the main thread, the handler is called directly below.
    if (FTriggerEventInMainThread && QCoreApplication::instance() && !OnMainThread()) {
        // The open waits for the main thread, but no longer than its read timeout allows
        // and not past a cancel: a main thread that waits for this one would otherwise
        // never get to the event. The handler's exception comes back here.
        return RunInMainThread([this] { FOnBeforeFindStreamInfo(this, FFileHandle); },
                               [this] { return InterruptCallback() != 0; });
    }
    FOnBeforeFindStreamInfo(this, FFileHandle);
    return true;
}

bool TCustomDecoder::OpenContext(const std::string& fileName, const AVInputFormat* fmt, AVFormatContextPtr& out,
                                 int& err)
{
    // Releases a context left by an earlier attempt before the next one starts, so one file is not
    // held open twice.
    out.reset();
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) {
        err = AVERROR(ENOMEM);
        return false;
    }
    // Every context this decoder makes answers to the read timeout and to cancelling.
    ctx->interrupt_callback.callback = &TCustomDecoder::InterruptCallbackThunk;
    ctx->interrupt_callback.opaque = this;
    // Starts the timed wait; without it the callback would measure from an older read and could
    // end the open at once.
    FLastRead.store(av_gettime_relative());
    AVDictionaryPtr opts;
    // avformat_open_input removes the options it uses from the dictionary it gets. Working on a
    // copy keeps the originals for a second attempt and for the repeated probe.
    av_dict_copy(opts.slot(), FOptions.format_opts(), 0);
    err = avformat_open_input(&ctx, MediaUrl(fileName, fmt).c_str(), fmt, opts.slot());
    if (err < 0)
        return false;  // FFmpeg has freed the context
    out.reset(ctx);
    const AVDictionaryEntry* t = nullptr;
    // What is left in the dictionary was recognised by neither the format nor the protocol. It is
    // logged, but the open still succeeds.
    while ((t = av_dict_get(opts.get(), "", t, AV_DICT_IGNORE_SUFFIX)))
        TFFLogger::Instance().Log(this, "TFFDecoder", llError, Printf("Option %s not found, ignored.", t->key));
    return true;
}

namespace {
// Whether a video stream of the probed context still lacks its picture size.
bool AnyVideoSizeUnknown(const AVFormatContext* ctx)
{
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->width == 0 || par->height == 0))
            return true;
    }
    return false;
}
}  // namespace

bool TCustomDecoder::OpenInput(const std::string& fileName, const std::string& formatName, TOpenKind kind)
{
    // Throws before anything is closed, so the current file stays open when the libraries are
    // missing.
    CheckDecoderLibs();
    CloseFile();
    // A set already prepared is kept, because it may hold options given for this very open.
    if (!FOptions.HasSwsDict())
        FOptions.init_opts();

    const AVInputFormat* fmt = nullptr;
    if (!formatName.empty()) {
        // Looked up before the input is touched, so a misspelled name fails without any reading.
        fmt = av_find_input_format(formatName.c_str());
        if (!fmt) {
            SetLastError(AV_LOG_ERROR, Printf("Unknown input format: %s", formatName.c_str()));
            FOptions.init_opts();
            CloseFile();
            return false;
        }
    }

    AVFormatContextPtr ctx;
    int err = 0;
    bool opened;
    if (kind == TOpenKind::Ex) {
        // The file's own format first; the named one only when that finds nothing. The
        // first context is gone (or closed here) before the second attempt begins.
        opened = OpenContext(fileName, nullptr, ctx, err);
        // A context without streams counts as nothing found. The second call resets ctx itself,
        // and err then describes the second attempt.
        if (!opened || ctx->nb_streams == 0)
            opened = OpenContext(fileName, fmt, ctx, err);
    } else {
        opened = OpenContext(fileName, fmt, ctx, err);
    }
    if (!opened) {
        SetLastError(AV_LOG_ERROR, fileName + ": " + AVErrorText(err));
        FOptions.init_opts();
        CloseFile();
        return false;
    }
    // FFileHandle is the plain pointer the methods read through, and FOwnedHandle is what frees
    // it. SetFileHandle fills only the first, so a context from outside is never closed here.
    FFileHandle = ctx.get();
    FOwnedHandle = std::move(ctx);
    FOwnHandle = true;
    FOpenedName = fileName;

    if (FOverlayOpening) {
        // The overlay's openers read as far as FFmpeg's own probing does: with a 320-byte
        // probe the start times are not known yet, so its time seeks would land a key frame
        // early.
        FFileHandle->flags |= AVFMT_FLAG_NONBLOCK;
    } else {
        // The short probe makes Plain and Ex opens quick. QV reads as far as FFmpeg does by
        // default, and so does the repeated open below, for which FProbeWhole is set.
        if (kind != TOpenKind::QV && !FProbeWhole)
            FFileHandle->probesize = 320;
        if (kind != TOpenKind::Plain)
            FFileHandle->flags |= AVFMT_FLAG_NONBLOCK;
    }

    bool eventRan = false;
    try {
        // The handler gets the context before the streams are probed, so settings it changes there
        // still affect the probe.
        eventRan = DoBeforeFindStreamInfo();
    } catch (...) {
        // The handler's own failure reaches the caller; the half-opened file does not stay.
        FOptions.init_opts();
        CloseFile();
        throw;
    }
    // False means that the wait for the main thread timed out or was cancelled, not that the
    // handler refused the file.
    if (!eventRan) {
        SetLastError(AV_LOG_ERROR, fileName + ": " + AVErrorText(AVERROR_EXIT));
        FOptions.init_opts();
        CloseFile();
        return false;
    }

    const AVCodecID rawId =
        fmt ? static_cast<AVCodecID>(ffdecode_detail::RawCodecOfFormat(fmt->name)) : AV_CODEC_ID_NONE;
    // With "h264" the first video stream is forced to that codec. "aac" names an audio codec and
    // "mp4" none at all, so both leave the streams alone. It has to happen before the probe, which
    // relies on the codec id.
    if (kind == TOpenKind::Ex && rawId != AV_CODEC_ID_NONE && avcodec_get_type(rawId) == AVMEDIA_TYPE_VIDEO) {
        // The caller named the format because it knows the coding better than the
        // container tells: the first video stream is decoded as that format's codec.
        for (unsigned i = 0; i < FFileHandle->nb_streams; ++i) {
            AVCodecParameters* par = FFileHandle->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
                par->codec_id = rawId;
                break;
            }
        }
    }

    std::string failure;
    try {
        // One dictionary for each stream known so far. An option that does not fit throws
        // std::invalid_argument, which is turned into an ordinary failure below.
        std::vector<AVDictionaryPtr> perStream = FOptions.setup_find_stream_info_opts(FFileHandle);
        // FFmpeg wants a bare array of pointers. Ownership stays with perStream, and the pointers
        // are written back after the call so that each holder frees what its slot now contains.
        std::vector<AVDictionary*> raw;
        raw.reserve(perStream.size());
        for (auto& d : perStream)
            raw.push_back(d.get());
        // Probing gets a full timeout of its own, however long the open and the event took.
        FLastRead.store(av_gettime_relative());
        const int ret = avformat_find_stream_info(FFileHandle, raw.empty() ? nullptr : raw.data());
        // find_stream_info may have replaced the dictionaries it was given.
        for (size_t i = 0; i < perStream.size(); ++i)
            *perStream[i].slot() = raw[i];
        if (ret < 0)
            failure = Printf("%s: could not find codec parameters", fileName.c_str());
    } catch (const std::invalid_argument& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        FLastErrMsg = failure;
        FOptions.init_opts();
        CloseFile();
        return false;
    }

    // A probesize still at 320 shows that the short probe was in force. A format named by the
    // caller rules out the retry, as does input that cannot be repositioned.
    if (FFileHandle->probesize == 320 && formatName.empty() && !FProbeWhole && AnyVideoSizeUnknown(FFileHandle) &&
        FFileHandle->pb && (FFileHandle->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
        // 320 bytes may end before the first video packet (a transport stream whose audio
        // comes first): such a video could never be decoded, its size being unknown. The
        // file is opened once more and probed as far as FFmpeg's own tools probe it.
        // FFmpeg cannot probe one context twice, and a pipe cannot be read again.
        struct TWholeProbe {
            // The flag is set for the nested call alone and cleared however that call ends, by
            // return or by exception. While set it keeps the probe size from being cut, so the
            // nested call cannot start a third round.
            bool& flag;
            explicit TWholeProbe(bool& f) : flag(f) { flag = true; }
            ~TWholeProbe() { flag = false; }
        } whole(FProbeWhole);
        // The nested call closes this context and opens a new one, so the event handler runs a
        // second time, for another context. The options have not been reset yet and apply again.
        return OpenInput(fileName, formatName, kind);
    }

    // A probe that ran to the end of a short file leaves these marks behind; cleared, they do not
    // make the first real read look like the end or a failure.
    if (FFileHandle->pb) {
        FFileHandle->pb->eof_reached = 0;
        FFileHandle->pb->error = 0;
    }
    // The order matters: the counts are ready when AfterOpen runs, and AfterOpen still reads the
    // options of this open, which init_opts wipes right after it.
    RefreshStreamInfo();
    AfterOpen();
    FOptions.init_opts();
    FForceFormat = formatName;
    // Stored even without a match, so a container name leaves AV_CODEC_ID_NONE here.
    if (kind == TOpenKind::Ex)
        FVideoCodecID = rawId;
    return true;
}

bool TCustomDecoder::LoadFile(const std::string& fileName, const std::string& formatName)
{
    return OpenInput(fileName, formatName, TOpenKind::Plain);
}

bool TCustomDecoder::LoadFileEx(const std::string& fileName, const std::string& formatName)
{
    // Without a name both attempts of the Ex kind would be the same, so the plain open takes over.
    if (formatName.empty())
        return LoadFile(fileName, {});
    return OpenInput(fileName, formatName, TOpenKind::Ex);
}

bool TCustomDecoder::LoadFileQV(const std::string& fileName, const std::string& formatName, bool GetSideData)
{
    // OpenInput checks this too, but here the exception comes before FSideData has changed.
    CheckDecoderLibs();
    FSideData = GetSideData;
    return OpenInput(fileName, formatName, TOpenKind::QV);
}

void TCustomDecoder::SetFileHandle(AVFormatContext* Value)
{
    // Closing first would free an own context that is then adopted again, so setting the same
    // handle does nothing.
    if (Value == FFileHandle)
        return;
    CheckDecoderLibs();
    CloseFile();
    // The caller keeps ownership and has to keep the context alive until it is replaced or closed
    // here. Such a context gets neither the interrupt callback nor the AfterOpen step.
    FOwnHandle = false;
    FFileHandle = Value;
    RefreshStreamInfo();
}

void TCustomDecoder::CloseFile()
{
    if (FFileHandle) {
        FOwnedHandle.reset();  // closes the context only when this decoder opened it
        FFileHandle = nullptr;
        FOwnHandle = false;
    }
    // With the handle gone this puts the counts and indexes back to -1, so nothing of the old file
    // lingers.
    RefreshStreamInfo();
}

void TCustomDecoder::RefreshStreamInfo()
{
    // -1 stands for no file. With a file open the counts start from 0, while a first index stays
    // at -1 if there is no stream of that kind.
    FFileSize = -1;
    FStreamCount = FProgramCount = -1;
    FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = FDataStreamCount = -1;
    FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = FFirstDataStreamIndex = -1;
    if (!FFileHandle)
        return;
    // Formats with AVFMT_NOFILE do their own input, so there is no byte stream whose size could be
    // asked.
    if (FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_NOFILE))
        FFileSize = 0;
    else
        FFileSize = FFileHandle->pb ? std::max<int64_t>(0, avio_size(FFileHandle->pb)) : 0;
    // A pipe or a format with its own input gives no size; if the path names a regular file, the
    // file system is asked. The error_code overloads keep a vanished or unreadable file from
    // throwing.
    if (FFileSize <= 0 && !ContextPath().empty()) {
        std::error_code ec;
        const std::filesystem::path p(ContextPath());
        if (std::filesystem::is_regular_file(p, ec)) {
            const auto size = std::filesystem::file_size(p, ec);
            if (!ec)
                FFileSize = static_cast<int64_t>(size);
        }
    }
    FStreamCount = static_cast<int>(FFileHandle->nb_streams);
    FProgramCount = static_cast<int>(FFileHandle->nb_programs);
    FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = FDataStreamCount = 0;
    for (unsigned i = 0; i < FFileHandle->nb_streams; ++i) {
        const int idx = static_cast<int>(i);
        switch (FFileHandle->streams[i]->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            ++FVideoStreamCount;
            // Keeps the lowest index of its kind, the one used when a caller passes a negative
            // index.
            if (FFirstVideoStreamIndex < 0)
                FFirstVideoStreamIndex = idx;
            break;
        case AVMEDIA_TYPE_AUDIO:
            ++FAudioStreamCount;
            if (FFirstAudioStreamIndex < 0)
                FFirstAudioStreamIndex = idx;
            break;
        case AVMEDIA_TYPE_DATA:
            ++FDataStreamCount;
            if (FFirstDataStreamIndex < 0)
                FFirstDataStreamIndex = idx;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            ++FSubtitleStreamCount;
            if (FFirstSubtitleStreamIndex < 0)
                FFirstSubtitleStreamIndex = idx;
            break;
        // Attachments and unknown kinds count only in FStreamCount, so the four separate counts
        // may add up to less.
        default:
            break;
        }
    }
}

bool TCustomDecoder::MediaTypeIs(int AStreamIndex, AVMediaType type)
{
    // False means a stream of another kind, no file or a bad index; only the last two leave an
    // error text.
    if (!FFileHandle) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return false;
    }
    if (AStreamIndex < 0 || AStreamIndex >= static_cast<int>(FFileHandle->nb_streams)) {
        SetLastError(AV_LOG_ERROR, Printf("stream index #%d is invalid.", AStreamIndex));
        return false;
    }
    return FFileHandle->streams[AStreamIndex]->codecpar->codec_type == type;
}

bool TCustomDecoder::IsAudioStream(int i) { return MediaTypeIs(i, AVMEDIA_TYPE_AUDIO); }
bool TCustomDecoder::IsVideoStream(int i) { return MediaTypeIs(i, AVMEDIA_TYPE_VIDEO); }
bool TCustomDecoder::IsSubtitleStream(int i) { return MediaTypeIs(i, AVMEDIA_TYPE_SUBTITLE); }
bool TCustomDecoder::IsDataStream(int i) { return MediaTypeIs(i, AVMEDIA_TYPE_DATA); }

std::string TCustomDecoder::FileName()
{
    if (!FFileHandle) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return {};
    }
    return ContextPath();
}

std::string TCustomDecoder::ContextPath() const
{
    // A context the decoder opened has the name it was given, not the URL it was opened by.
    if (FOwnHandle && FFileHandle)
        return FOpenedName;
    // An adopted context has no remembered name, so its URL is the best there is.
    return FFileHandle && FFileHandle->url ? FFileHandle->url : "";
}

std::string TCustomDecoder::FormatName()
{
    if (!FFileHandle) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return {};
    }
    // One demuxer may list several names separated by commas, such as "mov,mp4,m4a,3gp,3g2,mj2",
    // so compare it with care.
    return FFileHandle->iformat && FFileHandle->iformat->name ? FFileHandle->iformat->name : "";
}

std::string TCustomDecoder::FormatLongName()
{
    if (!FFileHandle) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return {};
    }
    return FFileHandle->iformat && FFileHandle->iformat->long_name ? FFileHandle->iformat->long_name : "";
}

bool TCustomDecoder::opt_default(const std::string& opt, const std::string& arg)
{
    if (!AVLibLoaded()) {
        SetLastError(AV_LOG_ERROR, "FFmpeg libraries not loaded.");
        return false;
    }
    return FOptions.opt_default(opt, arg) >= 0;
}

bool TCustomDecoder::DefaultOptions(const std::string& AOptions)
{
    // Remembered before parsing, so the text is kept even if some of its options are refused.
    FDefaultOptions = AOptions;
    if (AOptions.empty())
        return true;
    auto& log = TFFLogger::Instance();
    log.Log(this, "TFFDecoder", llInfo, "ParseOptions: " + AOptions);
    const std::vector<std::string> words = SplitCommandLine(AOptions);
    bool result = true;
    size_t i = 0;
    while (i < words.size()) {
        const std::string& w = words[i];
        // A word that does not start with a dash, or is only a dash, is skipped alone and does not
        // make the result false. In "-a 1 x -b 2" the x is passed over and both options are still
        // read.
        if (w.empty() || w[0] != '-' || w == "-") {
            log.Log(this, "TFFDecoder", llError, "Invalid option found while parsing options, ignore");
            ++i;
            continue;
        }
        const std::string name = w.substr(1);
        // An option in last place gets an empty value.
        const std::string value = i + 1 < words.size() ? words[i + 1] : std::string();
        if (!opt_default(name, value)) {
            log.Log(this, "TFFDecoder", llError,
                    Printf("Invalid option -%s %s for FFDecoder, ignore", name.c_str(), value.c_str()));
            result = false;
        }
        // Each option takes the next word as its value, even one starting with a dash, so options
        // must be given in pairs. A refused option is skipped together with its value and parsing
        // goes on.
        i += 2;
    }
    return result;
}

bool TCustomDecoder::SupportDXVA2()
{
    // Asks whether FFmpeg knows the device type by name; no device is opened, so true does not
    // promise a working one.
    return av_hwdevice_find_type_by_name("dxva2") != AV_HWDEVICE_TYPE_NONE;
}

// ---------------------------------------------------------------------------------------
// Stream information

std::string TCustomDecoder::CodecText(const AVCodecParameters* par) const
{
    if (par->codec_id == AV_CODEC_ID_NONE)
        return "none";
    auto form = [this](const char* shortName, const char* longName) {
        const std::string l = Trim(longName ? longName : "");
        // The long name is added only on request and when it is not blank, as in "aac(AAC
        // (Advanced Audio Coding))".
        if (FGetLongCodecName && !l.empty())
            return std::string(shortName) + "(" + l + ")";
        return std::string(shortName);
    };
    // The descriptor list comes first, as it also knows codecs for which this FFmpeg has no
    // decoder.
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id))
        return form(desc->name, desc->long_name);
    av_log(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n", par->codec_id);
    if (const AVCodec* codec = avcodec_find_decoder(par->codec_id))
        return form(codec->name, codec->long_name);
    return "unknown_codec";
}

AVStream* TCustomDecoder::SelectStream(int Index, AVMediaType type, int firstIndex, const char* kind)
{
    if (!FFileHandle) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return nullptr;
    }
    // A negative index asks for the first stream of the kind, using the index cached by
    // RefreshStreamInfo; the cache must therefore match the current context.
    if (Index < 0) {
        if (firstIndex < 0) {
            SetLastError(AV_LOG_ERROR, Printf("no %s stream.", kind));
            return nullptr;
        }
        Index = firstIndex;
    }
    if (Index >= static_cast<int>(FFileHandle->nb_streams)) {
        SetLastError(AV_LOG_ERROR, Printf("stream index #%d is invalid.", Index));
        return nullptr;
    }
    AVStream* st = FFileHandle->streams[Index];
    // A valid index of the wrong kind is an error; no other stream is chosen in its place.
    if (st->codecpar->codec_type != type) {
        SetLastError(AV_LOG_ERROR, Printf("stream #%d is not %s stream.", Index, kind));
        return nullptr;
    }
    // Later conversions rely on a usable time base.
    if (st->time_base.den == 0)
        st->time_base.den = st->time_base.num;
    // Reached with zero only when the numerator was zero as well, which makes the base 0/1. The
    // change is made in the context itself, so later readers see the mended base too.
    if (st->time_base.den == 0)
        st->time_base.den = 1;
    return st;
}

namespace {
// A template, because the audio and video records share these fields by name only.
template <typename T>
void FillTimes(T& info, const AVStream* st)
{
    info.StartTime = st->start_time;
    info.Duration = st->duration;
    int64_t us = 0;
    // The raw fields keep the stream's own units and may hold FFmpeg's mark for unknown. The
    // scaled ones are in microseconds, with -1 when the time is unknown or cannot be converted.
    info.StartTimeScaled = ToMicroseconds(st->start_time, st->time_base, us) ? us : -1;
    info.DurationScaled = ToMicroseconds(st->duration, st->time_base, us) ? us : -1;
}
}  // namespace

TAudioStreamInfo TCustomDecoder::AudioStreamInfos(int Index)
{
    TAudioStreamInfo info;
    AVStream* st = SelectStream(Index, AVMEDIA_TYPE_AUDIO, FFirstAudioStreamIndex, MediaTypeWord(AVMEDIA_TYPE_AUDIO));
    // A failed selection returns the record with its default values; the reason is in the last
    // error text.
    if (!st)
        return info;
    const AVCodecParameters* par = st->codecpar;
    info.Language = DictValue(st->metadata, "language");
    info.CodecName = CodecText(par);
    FillTimes(info, st);
    info.BitRate = static_cast<int32_t>(par->bit_rate);
    info.Channels = par->ch_layout.nb_channels;
    info.SampleRate = par->sample_rate;
    info.SampleFormat = par->format;
    return info;
}

TVideoStreamInfo TCustomDecoder::VideoStreamInfos(int Index)
{
    TVideoStreamInfo info;
    AVStream* st = SelectStream(Index, AVMEDIA_TYPE_VIDEO, FFirstVideoStreamIndex, MediaTypeWord(AVMEDIA_TYPE_VIDEO));
    if (!st)
        return info;
    const AVCodecParameters* par = st->codecpar;
    info.Language = DictValue(st->metadata, "language");
    info.CodecName = CodecText(par);
    FillTimes(info, st);
    info.BitRate = static_cast<int32_t>(par->bit_rate);
    info.Height = par->height;
    info.Width = par->width;
    info.PixFmt = par->format;
    // The ratio given by the container wins over the one in the coded stream, which is used only
    // when the container has none.
    info.SAR = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
    if (info.SAR.den)
        info.SampleAspectRatio = static_cast<float>(av_q2d(info.SAR));
    if (info.SAR.num) {
        // Display ratio = pixel ratio * width / height: 720x576 with 16:15 gives 11520:8640,
        // reduced to 4:3. The products are made in 64 bits.
        av_reduce(&info.DAR.num, &info.DAR.den, static_cast<int64_t>(info.SAR.num) * par->width,
                  static_cast<int64_t>(par->height) * info.SAR.den, 1024 * 1024);
        // A height of zero leaves no usable denominator, and the ratio goes back to 0/1 instead of
        // being divided.
        if (info.DAR.den)
            info.DisplayAspectRatio = static_cast<float>(av_q2d(info.DAR));
        else
            info.DAR = AVRational{0, 1};
    }
    // The average rate is preferred; the base rate FFmpeg guessed from the timestamps steps in
    // when there is none.
    info.FrameRate = (st->avg_frame_rate.num && st->avg_frame_rate.den) ? st->avg_frame_rate : st->r_frame_rate;
    return info;
}

TSubtitleStreamInfo TCustomDecoder::SubtitleStreamInfos(int Index)
{
    TSubtitleStreamInfo info;
    AVStream* st =
        SelectStream(Index, AVMEDIA_TYPE_SUBTITLE, FFirstSubtitleStreamIndex, MediaTypeWord(AVMEDIA_TYPE_SUBTITLE));
    if (!st)
        return info;
    info.Language = DictValue(st->metadata, "language");
    info.CodecName = CodecText(st->codecpar);
    // 0 stands for picture subtitles and 1 for text; a codec with neither property keeps the
    // record's default.
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(st->codecpar->codec_id)) {
        if (desc->props & AV_CODEC_PROP_BITMAP_SUB)
            info.SubFormat = 0;
        else if (desc->props & AV_CODEC_PROP_TEXT_SUB)
            info.SubFormat = 1;
    }
    return info;
}

TAVProgram TCustomDecoder::Programs(int Index)
{
    TAVProgram prog{};
    // An id of -1 marks the empty record returned on failure.
    prog.id = -1;
    prog.flags = -1;
    prog.discard = AVDISCARD_NONE;
    if (!FFileHandle) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return prog;
    }
    if (FFileHandle->nb_programs == 0) {
        SetLastError(AV_LOG_ERROR, "no program found.");
        return prog;
    }
    if (Index < 0 || Index >= static_cast<int>(FFileHandle->nb_programs)) {
        SetLastError(AV_LOG_ERROR, Printf("program index #%d is invalid.", Index));
        return prog;
    }
    // A shallow copy: its pointers, such as the stream list and the metadata, still belong to the
    // context and end with it.
    return *FFileHandle->programs[Index];
}

TFileStreamInfo TCustomDecoder::FileStreamInfo()
{
    TFileStreamInfo info;
    if (!FFileHandle) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return info;
    }
    const AVDictionary* m = FFileHandle->metadata;
    info.StartTime = FFileHandle->start_time;
    // An unknown duration becomes -1, whereas StartTime is passed on raw and may hold FFmpeg's
    // mark for unknown.
    info.Duration = IsNoPts(FFileHandle->duration) ? -1 : FFileHandle->duration;
    info.BitRate = static_cast<int32_t>(static_cast<uint32_t>(FFileHandle->bit_rate & 0xFFFFFFFF));
    // Only plain numbers are read, so a track given as "3/12" is reported as 0.
    info.Year = DictInt(m, "year");
    info.Track = DictInt(m, "track");
    info.Title = DictValue(m, "title");
    info.Author = DictValue(m, "author");
    info.Copyright = DictValue(m, "copyright");
    info.Comment = DictValue(m, "comment");
    info.Album = DictValue(m, "album");
    info.Genre = DictValue(m, "genre");
    return info;
}

void TCustomDecoder::DumpStreamFormat(std::vector<std::string>& lines, unsigned i)
{
    const AVFormatContext* ic = FFileHandle;
    const AVStream* st = ic->streams[i];
    const AVCodecParameters* par = st->codecpar;

    std::string line = Printf("  Stream #%u", i);
    // Shown only for formats whose stream ids mean something to the user, such as the PIDs of a
    // transport stream.
    if (ic->iformat && (ic->iformat->flags & AVFMT_SHOW_IDS))
        line += Printf("[0x%x]", static_cast<unsigned>(st->id));
    if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0))
        line += Printf("(%s)", lang->value);
    line += Printf(", %d/%d", st->time_base.num, st->time_base.den);

    char buf[256] = {};
    // avcodec_string describes a codec context, not bare parameters, so a temporary one is filled;
    // it is never opened. If this fails, buf stays empty and the line simply lacks the
    // description.
    AVCodecContextPtr avctx(avcodec_alloc_context3(nullptr));
    if (avctx && avcodec_parameters_to_context(avctx.get(), par) >= 0) {
        // What the parameters do not carry: the decoder FFmpeg picks for the stream.
        avctx->codec = avcodec_find_decoder(par->codec_id);
        if (ic->dump_separator)
            av_opt_set(avctx.get(), "dump_separator", reinterpret_cast<const char*>(ic->dump_separator), 0);
        avcodec_string(buf, sizeof buf, avctx.get(), 0);
    }
    line += ": ";
    line += buf;

    // avcodec_string has already printed the ratio from the parameters, so the stream's own is
    // added only when it differs.
    if (st->sample_aspect_ratio.num && av_cmp_q(st->sample_aspect_ratio, par->sample_aspect_ratio)) {
        AVRational dar{0, 1};
        av_reduce(&dar.num, &dar.den, static_cast<int64_t>(par->width) * st->sample_aspect_ratio.num,
                  static_cast<int64_t>(par->height) * st->sample_aspect_ratio.den, 1024 * 1024);
        line += Printf(", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num, st->sample_aspect_ratio.den, dar.num,
                       dar.den);
    }

    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        const std::string sep = ic->dump_separator ? reinterpret_cast<const char*>(ic->dump_separator) : ", ";
        const AVRational codecTb = av_stream_get_codec_timebase(st);
        if (st->avg_frame_rate.num && st->avg_frame_rate.den)
            line += sep + FormatRate(av_q2d(st->avg_frame_rate), "fps");
        if (st->r_frame_rate.num && st->r_frame_rate.den)
            line += sep + FormatRate(av_q2d(st->r_frame_rate), "tbr");
        // The base is inverted to ticks per second: 1/90000 gives "90k tbn".
        if (st->time_base.num && st->time_base.den)
            line += sep + FormatRate(1 / av_q2d(st->time_base), "tbn");
        if (codecTb.num && codecTb.den)
            line += sep + FormatRate(1 / av_q2d(codecTb), "tbc");
    }

    static const struct {
        int flag;
        const char* text;
    } dispositions[] = {
        {AV_DISPOSITION_DEFAULT, " (default)"},
        {AV_DISPOSITION_DUB, " (dub)"},
        {AV_DISPOSITION_ORIGINAL, " (original)"},
        {AV_DISPOSITION_COMMENT, " (comment)"},
        {AV_DISPOSITION_LYRICS, " (lyrics)"},
        {AV_DISPOSITION_KARAOKE, " (karaoke)"},
        {AV_DISPOSITION_FORCED, " (forced)"},
        {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
        {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
        {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
    };
    // The flags are independent, so several texts may follow each other, in table order.
    for (const auto& d : dispositions)
        if (st->disposition & d.flag)
            line += d.text;

    if (!IsNoPts(st->start_time)) {
        const std::string ts = FormatTimestamp(st->start_time, st->time_base);
        if (!ts.empty())
            line += ", start: " + ts;
    }
    int64_t us = 0;
    // An unknown duration is left out of the line altogether, unlike the file's own, which prints
    // "N/A".
    if (ToMicroseconds(st->duration, st->time_base, us))
        line += ", duration: " + FormatDuration(us);
    lines.push_back(line);
    DumpMetadata(lines, st->metadata, "  ", true);
}

std::string TCustomDecoder::FileInfoText()
{
    if (!FFileHandle) {
        SetLastError(AV_LOG_WARNING, "file not loaded.");
        return {};
    }
    const AVFormatContext* ic = FFileHandle;
    std::vector<std::string> lines;
    const std::string path = ContextPath();
    lines.push_back(Printf("File Name: %s", path.c_str()));
    lines.push_back(Printf("Format Name: %s", ic->iformat && ic->iformat->name ? ic->iformat->name : ""));
    if (ic->iformat && ic->iformat->long_name)
        lines.push_back(Printf("Format Long Name: %s", ic->iformat->long_name));

    int64_t size = 0;
    // Asked afresh instead of taken from FFileSize, so a file that has grown since the open shows
    // its present size. The steps match those in RefreshStreamInfo.
    if (ic->pb && !(ic->iformat && (ic->iformat->flags & AVFMT_NOFILE)))
        size = std::max<int64_t>(0, avio_size(ic->pb));
    if (size == 0 && !path.empty()) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) {
            const auto fsize = std::filesystem::file_size(path, ec);
            if (!ec)
                size = static_cast<int64_t>(fsize);
        }
    }
    lines.push_back("File Size: " + FormatSize(size));
    DumpMetadata(lines, ic->metadata, "", true);

    std::string duration = "Duration: " + FormatDuration(ic->duration);
    if (!IsNoPts(ic->start_time))
        duration += ", start: " + FormatTimestamp(ic->start_time, AV_TIME_BASE_Q);
    duration += ", bitrate: ";
    duration += ic->bit_rate > 0 ? Printf("%lld kb/s", static_cast<long long>(ic->bit_rate / 1000)) : "N/A";
    lines.push_back(duration);

    for (unsigned i = 0; i < ic->nb_chapters; ++i) {
        const AVChapter* ch = ic->chapters[i];
        // Each chapter has its own time base: an end of 90000 in 1/1000 second prints as
        // "90.000000".
        lines.push_back(Printf("Chapter #%u: start %s, end %s", i,
                               FixedText(static_cast<double>(ch->start) * av_q2d(ch->time_base)).c_str(),
                               FixedText(static_cast<double>(ch->end) * av_q2d(ch->time_base)).c_str()));
        DumpMetadata(lines, ch->metadata, "  ", true);
    }

    // Marks the streams printed under a program so that the last loop does not print them again. A
    // stream that belongs to two programs is printed under both.
    std::vector<bool> shown(ic->nb_streams, false);
    if (ic->nb_programs) {
        unsigned listed = 0;
        for (unsigned j = 0; j < ic->nb_programs; ++j) {
            const AVProgram* prog = ic->programs[j];
            lines.push_back(Printf("Program %d %s", prog->id, DictValue(prog->metadata, "name").c_str()));
            DumpMetadata(lines, prog->metadata, "  ", true);
            for (unsigned k = 0; k < prog->nb_stream_indexes; ++k) {
                const unsigned idx = prog->stream_index[k];
                // A program may name an index that the context does not have.
                if (idx >= ic->nb_streams)
                    continue;
                DumpStreamFormat(lines, idx);
                shown[idx] = true;
            }
            listed += prog->nb_stream_indexes;
        }
        // Fewer listed entries than streams means that at least one stream has no program; the
        // heading introduces those printed by the loop below.
        if (listed < ic->nb_streams)
            lines.push_back("No Program");
    }
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (!shown[i])
            DumpStreamFormat(lines, i);
    return JoinLines(lines);
}

std::string TCustomDecoder::ExtractFileHandleMetadata()
{
    if (!FFileHandle)
        return {};
    std::vector<std::string> lines;
    DumpMetadata(lines, FFileHandle->metadata, "", false);
    return JoinLines(lines);
}

std::string TCustomDecoder::ExtractFileHandleStartTime()
{
    if (!FFileHandle)
        return {};
    return FormatTimestamp(FFileHandle->start_time, AV_TIME_BASE_Q);
}

std::string TCustomDecoder::ExtractFileHandleDuration()
{
    if (!FFileHandle || IsNoPts(FFileHandle->duration))
        return {};
    return FormatDuration(FFileHandle->duration);
}

std::string TCustomDecoder::ExtractFileSize()
{
    // Uses the size cached by the last RefreshStreamInfo; without a file the cache holds -1.
    return FormatSize(FFileSize);
}

std::string TCustomDecoder::ExtractFileBitrate()
{
    // An unknown rate gives an empty text here, while FileInfoText writes "N/A".
    if (!FFileHandle || FFileHandle->bit_rate <= 0)
        return {};
    return Printf("%lld kb/s", static_cast<long long>(FFileHandle->bit_rate / 1000));
}

std::string TCustomDecoder::ExtractStreamMetadata(int i)
{
    if (!FFileHandle)
        return {};
    if (i < 0 || i >= static_cast<int>(FFileHandle->nb_streams)) {
        SetLastError(AV_LOG_ERROR, Printf("stream index #%d is invalid.", i));
        return {};
    }
    const AVStream* st = FFileHandle->streams[i];
    const AVCodecParameters* par = st->codecpar;

    // The fields that all kinds of stream share. The reader goes by position, so an unknown value
    // still takes its place as an empty text or "0"; a new field here moves those behind it.
    std::vector<std::string> f;
    f.push_back(std::to_string(st->time_base.num));
    f.push_back(std::to_string(st->time_base.den));
    f.push_back(avcodec_get_name(par->codec_id));
    const char* profile = avcodec_profile_name(par->codec_id, par->profile);
    f.push_back(profile ? profile : "");
    // The tag's bytes in memory order; bytes that are not plain text as "[n]".
    std::string fourcc;
    // The lowest byte comes first: 0x31637661 gives "avc1", and a tag of 0 gives "[0][0][0][0]".
    for (int b = 0; b < 4; ++b) {
        const unsigned c = (par->codec_tag >> (8 * b)) & 0xFF;
        if (c < 32 || c > 126)
            fourcc += "[" + std::to_string(c) + "]";
        else
            fourcc += static_cast<char>(c);
    }
    f.push_back(fourcc);
    f.push_back(Printf("0x%08X", par->codec_tag));
    f.push_back(Printf("%lld kb/s", static_cast<long long>(par->bit_rate / 1000)));
    f.push_back((st->r_frame_rate.num && st->r_frame_rate.den) ? FormatRate(av_q2d(st->r_frame_rate), "") : "");
    f.push_back((st->time_base.num && st->time_base.den) ? FormatRate(1 / av_q2d(st->time_base), "") : "");
    const AVRational codecTb = av_stream_get_codec_timebase(st);
    f.push_back((codecTb.num && codecTb.den) ? FormatRate(1 / av_q2d(codecTb), "") : "");
    const std::string start = FormatTimestamp(st->start_time, st->time_base);
    f.push_back(start);
    double startSeconds = 0;
    // The number is read back from the printed text, so both fields describe the same value;
    // "1.400000" is followed by "1.4".
    if (!start.empty())
        std::from_chars(start.data(), start.data() + start.size(), startSeconds);
    f.push_back(start.empty() ? "0" : FormatFloat(startSeconds));
    int64_t durationUs = 0;
    const bool haveDuration = ToMicroseconds(st->duration, st->time_base, durationUs);
    f.push_back(haveDuration ? FormatDuration(durationUs) : "");
    f.push_back(haveDuration ? std::to_string(durationUs) : "0");

    std::string list;
    for (size_t k = 0; k < f.size(); ++k) {
        // Separators go between fields only, so the list can be joined to the parts before and
        // after it.
        if (k)
            list += '|';
        list += QuoteDescriptionField(f[k]);
    }

    // FFmpeg returns null for values it has no name for; they become an empty field.
    auto name = [](const char* n) { return QuoteDescriptionField(n ? n : ""); };
    std::string out;
    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        // A stream without an average rate is reported with 25, so this figure does not prove a
        // measured rate.
        const std::string fps = (st->avg_frame_rate.num && st->avg_frame_rate.den)
                                    ? FormatRate(av_q2d(st->avg_frame_rate), "")
                                    : "25";
        AVRational sar = (st->sample_aspect_ratio.num && st->sample_aspect_ratio.den) ? st->sample_aspect_ratio
                                                                                      : par->sample_aspect_ratio;
        int64_t darNum = par->width;
        int64_t darDen = par->height;
        // Without a pixel ratio the pixels count as square: 1920x1080 has the divisor 120 and
        // gives 16:9.
        if (sar.num && sar.den) {
            darNum *= sar.num;
            darDen *= sar.den;
        }
        // A picture without a size has no display ratio ("0:1"), never a division by zero.
        const int64_t g = std::gcd(darNum, darDen);
        // The divisor is zero only when both numbers are; the ratio text then falls back to "0:1".
        if (g) {
            darNum /= g;
            darDen /= g;
        } else {
            darNum = darDen = 0;
        }
        auto ratio = [](int64_t n, int64_t d) {
            return d == 0 ? std::string("0:1") : std::to_string(n) + ":" + std::to_string(d);
        };
        out = "Video|" + std::to_string(i) + "|" + list + "|" + fps + "|" +
              name(av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))) + "|" +
              name(av_color_range_name(par->color_range)) + "|" + name(av_color_space_name(par->color_space)) + "|" +
              name(av_color_transfer_name(par->color_trc)) + "|" +
              name(av_color_primaries_name(par->color_primaries)) + "|" + std::to_string(par->width) + "|" +
              std::to_string(par->height) + "|" + ratio(sar.num, sar.den) + "|" + ratio(darNum, darDen);
        break;
    }
    case AVMEDIA_TYPE_AUDIO: {
        // Bits of one sample in its decoded form. Planar layouts equal the packed ones, and -1
        // stands for a format not listed here.
        int bits = -1;
        switch (static_cast<AVSampleFormat>(par->format)) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            bits = 8;
            break;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            bits = 16;
            break;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            bits = 32;
            break;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            bits = 64;
            break;
        default:
            break;
        }
        out = "Audio|" + std::to_string(i) + "|" + list + "|" + std::to_string(par->sample_rate) + "|" +
              std::to_string(bits) + "|" + std::to_string(par->ch_layout.nb_channels);
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
        out = "Subtitle|" + std::to_string(i) + "|" + list;
        break;
    // Attachments and unknown kinds are described as "Data" too.
    default:
        out = "Data|" + std::to_string(i) + "|" + list;
        break;
    }
    std::vector<std::string> lines;
    DumpMetadata(lines, st->metadata, "", false);
    // The metadata follows the first "~" whole, so its text needs no quoting.
    return out + "~" + JoinLines(lines);
}

// ---------------------------------------------------------------------------------------
// TFFDecoder

TFFDecoder::TFFDecoder() : FSwsFlags(SWS_BICUBIC) {}

TFFDecoder::~TFFDecoder()
{
    // Runs while this class is still whole, so its decoders and correction data go before the base
    // class closes the context.
    TFFDecoder::CloseFile();
}

void TFFDecoder::RefreshStreamInfo()
{
    TCustomDecoder::RefreshStreamInfo();
}

void TFFDecoder::CloseFile()
{
    // Decoders are closed first, while the context and its streams still exist.
    CloseDecoders();
    FPtsCorrection.clear();  // keyed by contexts that are gone now
    TCustomDecoder::CloseFile();
}

void TFFDecoder::AfterOpen()
{
    const int64_t flags = Options().FetchSwsFlags();
    // A negative value means that the options named no scaler flags. The current ones then stay:
    // bicubic from the constructor or those of an earlier open.
    if (flags >= 0)
        FSwsFlags = flags;
}

}  // namespace orvane

// MD5 digests of the last decoded picture, audio or subtitle text.
#include "FFDecode.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace orvane {

namespace {

// Computes MD5 fingerprints, as 32 uppercase hex digits, of what was decoded last. FrameMD5
// chooses by media type: PictureMD5 hashes tightly packed pixel rows, AudioMD5 hashes samples
// turned into interleaved 16-bit, and subtitle text is hashed after conversion to Windows-1252
// bytes. All of them end in DigestHexOf, and an empty string means that there was nothing to hash
// or that a step failed. The frames stay the decoder's and are only read.
std::string DigestHexOf(const std::array<uint8_t, 16>& d)
{
    std::string out;
    out.reserve(32);
    char two[3];
    for (uint8_t b : d) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

std::string DigestHex(const uint8_t* data, size_t size)
{
    std::array<uint8_t, 16> d{};
    av_md5_sum(d.data(), data, size);
    return DigestHexOf(d);
}

// UTF-8 text in the "ANSI" code page (Windows-1252); what it cannot hold becomes "?".
std::string Utf8ToAnsi(const std::string& s)
{
    // Slot k holds the code point that Windows-1252 puts at byte 0x80 + k; a 0 marks a byte
    // without a character, which the search below skips.
    static const char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the sequence length: 110 is two bytes, 1110 three,
        // 11110 four. Any other byte counts as one, so the loop moves on even over malformed
        // input.
        const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // Keeps the payload bits of the lead byte, then six more per following byte. For E2 82 AC:
        // 0x2, then 0x82, then 0x20AC, which is slot 0 of the table and so comes out as byte 0x80.
        uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
        for (int k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += static_cast<size_t>(len);
        // ASCII and 0xA0 to 0xFF have the same numbers in both sets; only the range between needs
        // the table.
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out += static_cast<char>(cp);
            continue;
        }
        char mapped = '?';
        for (int k = 0; k < 32; ++k)
            if (k80[k] && k80[k] == cp)
                mapped = static_cast<char>(0x80 + k);
        out += mapped;
    }
    return out;
}

}  // namespace

std::string TFFDecoder::PictureMD5(const AVFrame* frame)
{
    if (!frame || frame->width <= 0 || frame->height <= 0 || !frame->data[0])
        return {};
    const auto fmt = static_cast<AVPixelFormat>(frame->format);
    // The raw-video packing: planes one after another, rows without padding.
    const int size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
    if (size <= 0)
        return {};
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    int rowBytes[4] = {};
    // Palette formats take the copying path below, since their second plane is a colour table and
    // not rows of pixels.
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_PAL) &&
        av_image_fill_linesizes(rowBytes, fmt, frame->width) >= 0) {
        // The rows of each plane straight from the frame, as the packing would lay them out.
        std::unique_ptr<AVMD5, void (*)(void*)> md5(av_md5_alloc(), av_free);
        if (!md5)
            return {};
        av_md5_init(md5.get());
        for (int i = 0; i < av_pix_fmt_count_planes(fmt); ++i) {
            // Planes 1 and 2 are chroma and may have fewer rows, rounded up: a 4:2:0 picture 5
            // rows high has 3 chroma rows. An alpha plane keeps the full height.
            const int h = (i == 1 || i == 2) ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
            if (!frame->data[i])
                return {};
            for (int y = 0; y < h; ++y)
                av_md5_update(md5.get(), frame->data[i] + static_cast<ptrdiff_t>(y) * frame->linesize[i],
                              static_cast<size_t>(rowBytes[i]));
        }
        std::array<uint8_t, 16> d{};
        av_md5_final(md5.get(), d.data());
        return DigestHexOf(d);
    }
    std::vector<uint8_t> buf(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE);
    if (av_image_copy_to_buffer(buf.data(), size, frame->data, frame->linesize, fmt, frame->width, frame->height,
                                1) != size)
        return {};
    return DigestHex(buf.data(), static_cast<size_t>(size));
}

std::string TFFDecoder::AudioMD5(const AVFrame* frame)
{
    if (!frame || frame->nb_samples <= 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
        return {};
    // Whatever the decoder's sample format, the digest is of signed 16-bit samples.
    SwrContext* raw = nullptr;
    AVChannelLayout layout{};
    if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0)
        return {};
    // Rate and layout are the same on both sides, so only the sample format changes and the count
    // of samples stays as decoded.
    const int made = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_S16, frame->sample_rate, &layout,
                                         static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    // Takes ownership before the result is checked, so each return below frees the context.
    SwrContextPtr swr(raw);
    if (made < 0 || !swr)
        return {};
    if (swr_init(swr.get()) < 0)
        return {};
    const int channels = frame->ch_layout.nb_channels;
    const int capacity = frame->nb_samples + 32;
    std::vector<uint8_t> buf(static_cast<size_t>(capacity) * channels * 2 + AV_INPUT_BUFFER_PADDING_SIZE);
    uint8_t* out[1] = {buf.data()};
    // S16 is interleaved and needs one output plane; the input goes through extended_data because
    // planar audio of more than eight channels does not fit in data.
    int n = swr_convert(swr.get(), out, capacity, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n < 0)
        return {};
    return DigestHex(buf.data(), static_cast<size_t>(n) * channels * 2);
}

std::string TFFDecoder::FrameMD5(const std::string& MediaType)
{
    if (MediaType == "video")
        return FDecodedFrame ? PictureMD5(FDecodedFrame.get()) : std::string();
    if (MediaType == "audio")
        return FAudioDecodedFrame ? AudioMD5(FAudioDecodedFrame.get()) : std::string();
    // Any type other than video or audio is taken as subtitle. Empty text still gives a digest,
    // that of zero bytes, whereas a subtitle without text gives an empty string.
    if (FSubtitleType != "text")
        return {};
    const std::string ansi = Utf8ToAnsi(FSubtitleText);
    return DigestHex(reinterpret_cast<const uint8_t*>(ansi.data()), ansi.size());
}

}  // namespace orvane

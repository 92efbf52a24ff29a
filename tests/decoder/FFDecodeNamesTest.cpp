// Value names of the tables: the stored words for FFmpeg's numbers, checked against
// FFmpeg's own enumeration where the words follow it.

#include "DecoderFixtures.h"
#include "FFDecode.h"
#include "FFDecodeInternal.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>

using orvane::TFFDecoder;

TEST(FFDecodeNames, WordsOfEachTableWithTheirDefaults) {
    struct Case {
        std::string (*fn)(int);
        int idx;
        const char* word;
    };
    const Case cases[] = {
        {TFFDecoder::GetPictureType, 1, "I"},      {TFFDecoder::GetPictureType, 7, "BI"},
        {TFFDecoder::GetPictureType, 0, "?"},      {TFFDecoder::GetPictureType, 8, "?"},
        {TFFDecoder::GetPixFmt, 0, "YUV420P"},     {TFFDecoder::GetPixFmt, 118, "0RGB"},
        {TFFDecoder::GetPixFmt, 171, "P016BE"},    {TFFDecoder::GetPixFmt, 172, "NONE"},
        {TFFDecoder::GetPixFmt, 175, "NONE"},      {TFFDecoder::GetPixFmt, 183, "NONE"},
        {TFFDecoder::GetPixFmt, 184, "GRAYF32LE"}, {TFFDecoder::GetPixFmt, 193, "Y210LE"},
        {TFFDecoder::GetPixFmt, 194, "NB"},        {TFFDecoder::GetPixFmt, 195, "NONE"},
        {TFFDecoder::GetPixFmt, -1, "NONE"},       {TFFDecoder::GetColorRange, 0, "UNSPECIFIED"},
        {TFFDecoder::GetColorRange, 1, "TV"},      {TFFDecoder::GetColorRange, 2, "MPEG"},
        {TFFDecoder::GetColorRange, 3, "UNSPECIFIED"}, {TFFDecoder::GetChromaLocation, 1, "LEFT"},
        {TFFDecoder::GetChromaLocation, 7, "NB"},  {TFFDecoder::GetChromaLocation, 0, "UNSPECIFIED"},
        {TFFDecoder::GetAudioFmt, -1, "NONE"},     {TFFDecoder::GetAudioFmt, 0, "UNSINGED 8 BITS"},
        {TFFDecoder::GetAudioFmt, 8, "FLOAT, PLANAR"}, {TFFDecoder::GetAudioFmt, 12, "NUMBER OF SAMPLE FORMATS"},
        {TFFDecoder::GetAudioFmt, 13, "NONE"},     {TFFDecoder::GetChannelLayout, 1, "mono"},
        {TFFDecoder::GetChannelLayout, 2, "stereo"}, {TFFDecoder::GetChannelLayout, 6, "multichannel"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.idx), c.word) << c.idx;
}

TEST(FFDecodeNames, PixelFormatWordsAreFFmpegsNamesWhereTheyAgree) {
    // FFmpeg's short names equal the enumerators except for a few; every other stored
    // word must be the upper-case short name of the same number.
    const std::string differs[] = {"GRAY8", "MONOWHITE", "MONOBLACK", "VIDEOTOOLBOX"};
    for (int i = 0; i <= 193; ++i) {
        if (i >= 172 && i <= 183) continue;
        std::string ff = av_get_pix_fmt_name(static_cast<AVPixelFormat>(i));
        std::transform(ff.begin(), ff.end(), ff.begin(), [](unsigned char c) { return std::toupper(c); });
        const std::string word = TFFDecoder::GetPixFmt(i);
        if (std::find(std::begin(differs), std::end(differs), word) != std::end(differs)) continue;
        EXPECT_EQ(word, ff) << i;
    }
}

TEST(FFDecodeNames, ColumnValueByExactName) {
    std::vector<std::string> row;
    for (int i = 0; i < 30; ++i) {
        row.emplace_back(1, 'v');
        row.back() += std::to_string(i);
    }
    EXPECT_EQ(TFFDecoder::GetColumnValue(row, "width"), "v18");
    EXPECT_EQ(TFFDecoder::GetColumnValue(row, "Width"), "");
    EXPECT_EQ(TFFDecoder::GetColumnValue(row, "media_type"), "v0");
    EXPECT_EQ(TFFDecoder::GetColumnValue(row, "chroma_location"), "v29");
    row.resize(10);  // a short list answers empty instead of reading past its end
    EXPECT_EQ(TFFDecoder::GetColumnValue(row, "chroma_location"), "");
}

TEST(FFDecodeNames, FrameRatesAndDecoders) {
    EXPECT_EQ(TFFDecoder::GetPktDuration(29.97), 1.0);
    struct Case {
        double fps;
        int num, dem;
    };
    // Rates beyond what 32-bit numbers count have no time base (1/0); a non-whole rate
    // whose exact base would not fit keeps the whole rate's.
    for (const Case& c : {Case{25.0, 1, 25}, Case{29.999, 1, 30}, Case{29.97, 100, 2997}, Case{23.976, 125, 2997},
                          Case{1e12, 1, 0}, Case{-1e12, 1, 0}, Case{std::nan(""), 1, 0}, Case{HUGE_VAL, 1, 0},
                          Case{2e9 + 0.5, 1, 2000000000}}) {
        int num = 0, dem = 0;
        EXPECT_TRUE(TFFDecoder::GetFFmpegTimeBase(c.fps, num, dem));
        EXPECT_EQ(num, c.num) << c.fps;
        EXPECT_EQ(dem, c.dem) << c.fps;
    }
    const std::string list = std::string(",").append(TFFDecoder::GetDecoders()).append(",");
    for (const char* name : {",h264,", ",hevc,", ",mpeg2video,"}) EXPECT_NE(list.find(name), std::string::npos) << name;
    EXPECT_EQ(list.find(",aac,"), std::string::npos);  // audio codecs are not listed
}

// The opener's raw codecs are FFmpeg's own: every demuxer maps to the codec it keeps as its
// raw codec (raw_codec_id, in the installed header though not public), none to another.
TEST(FFDecodeNames, RawCodecOfEveryDemuxerIsFfmpegs) {
    void* it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it))
        EXPECT_EQ(orvane::ffdecode_detail::RawCodecOfFormat(f->name), f->raw_codec_id) << f->name;
    // A forced image pipe names its codec, as the elementary-stream formats do.
    const auto png = orvane::test::makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"}, "png");
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(orvane::test::binDir().string()));
    ASSERT_TRUE(dec.LoadFileEx(png.string(), "png_pipe"));
    EXPECT_EQ(dec.VideoCodecID(), AV_CODEC_ID_PNG);
}

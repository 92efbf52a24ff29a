// The run's own rules: which log lines are kept, the picture-type letters handed to
// the index, and where a WAV's samples lie whatever its header holds.

#include "IndexerRun.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace orvane;
using namespace orvane::test;

TEST(IndexerRun, DecoderErrorLineFilter)
{
    const std::string head = "12|34|10:00:00.000 [00001A2B] ";
    struct Case {
        std::string line;
        bool kept;
    };
    const Case cases[] = {
        {head + "[h264 @ 0x55d0] [Error] error while decoding MB 3 4, bytestream -5", true},
        {head + "[mpeg2video @ 0x55d0] [Fatal] something fatal", true},
        {head + "[h264 @ 0x55d0] [Warning] error while decoding MB 3 4", false},
        {head + "[TFFEncoder] [Error] Error while decoding stream #0:0: Invalid data", false},
        {head + "[graph 0 input from stream 0:0 @ 0x1] [Error] x", false},
        {head + "[AVFilterGraph @ 0x1] [Error] x", false},
        {head + "[h264 @ 0x1] [Info] x", false},
        {head + "[h264 @ 0x1] [Verbose] x", false},
        {head + "[h264 @ 0x1] [Trace] x", false},
        {head + "[h264 @ 0x1] [Error] ct_type:1 pic_struct:0", false},
        {"0|0|10:00:00.000 [00001A2B] [mpegts @ 0x1] [Error] before the first packet", false},
        {head + "[h264 @ 0x1] [Error] this is harmless", false},
        {head + "[h264 @ 0x1] [Error] nal_unit_type: 9(AUD), nal_ref_idc: 0", false},
        {head + "[null @ 0x1] [Error] Application provided invalid, non monotonically increasing dts", false},
        // Tests are case-sensitive.
        {head + "[h264 @ 0x1] [Error] HARMLESS in capitals", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsDecoderErrorLine(c.line), c.kept) << c.line;
    EXPECT_EQ(ErrorLogText({"a", "b\r\nc"}), "a\r\nb\r\nc\r\n");
    EXPECT_EQ(ErrorLogText({}), "");
}

TEST(IndexerRun, PictureTypeLetters)
{
    const char* expected[] = {"?", "I", "P", "B", "S", "SI", "SP", "BI", "?"};
    for (int t = 0; t <= 8; ++t)
        EXPECT_EQ(PictureTypeLetters(t), expected[t]) << t;
    EXPECT_EQ(PictureTypeLetters(-1), "?");
}

namespace {

std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string Chunk(const std::string& id, const std::string& body, int64_t declared = -1)
{
    std::string c = id + Le32(static_cast<uint32_t>(declared < 0 ? static_cast<int64_t>(body.size()) : declared)) + body;
    if (body.size() % 2)
        c += '\0';
    return c;
}

// PCM format chunk: 44100 Hz, `channels`, 16 bits.
std::string Fmt(int channels)
{
    std::string b;
    b += std::string("\x01\x00", 2) + std::string(1, static_cast<char>(channels)) + std::string(1, '\0');
    b += Le32(44100) + Le32(44100u * 2u * static_cast<uint32_t>(channels));
    b += std::string(1, static_cast<char>(2 * channels)) + std::string(1, '\0') + std::string("\x10\x00", 2);
    return b;
}

std::string Riff(const std::string& chunks)
{
    return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

}  // namespace

TEST(IndexerRun, WaveSamplesAreFoundByTheirChunk)
{
    const std::string pcm = "ABCDEFGHIJKLMNOP";  // four stereo frames
    struct Case {
        const char* name;
        std::string wav;
        std::optional<std::string> samples;
    };
    const std::string list = Chunk("LIST", "INFOISFT" + Le32(14) + "Lavf59.27.100" + std::string(1, '\0'));
    const Case cases[] = {
        {"minimal 44-byte header", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", pcm)), pcm},
        {"info list before the samples", Riff(Chunk("fmt ", Fmt(2)) + list + Chunk("data", pcm)), pcm},
        {"odd chunk padded", Riff(Chunk("fmt ", Fmt(2)) + Chunk("junk", "xyz") + Chunk("data", pcm)), pcm},
        {"chunk after the samples", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", pcm) + list), pcm},
        {"cut inside a sample frame", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", pcm, 16)).substr(0, 44 + 10),
         pcm.substr(0, 8)},
        {"size left open by a streaming writer", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", pcm, 0xFFFFFFFF)), pcm},
        {"no samples", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", "")), std::string()},
        {"no data chunk", Riff(Chunk("fmt ", Fmt(2))), std::nullopt},
        {"not RIFF", "RIFX" + Riff(Chunk("data", pcm)).substr(4), std::nullopt},
        {"too short", "RIFF", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TWaveData> d = FindWaveData(c.wav);
        ASSERT_EQ(d.has_value(), c.samples.has_value());
        if (d) {
            EXPECT_EQ(c.wav.substr(static_cast<size_t>(d->Offset), static_cast<size_t>(d->Size)), *c.samples);
        }
    }
}

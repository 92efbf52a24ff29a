// The overlay's build of the decoder: its packet classification walk can start with a
// jump to just before a byte position.
#include "DecoderFixtures.h"
#include "FFDecode.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <functional>

namespace orvane::test {
namespace {

TEST(OverlayPacketWalk, StartsAtTheNamedBytePosition) {
    const auto file = mediaTsMpeg2();
    const QJsonArray packets = ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray();
    std::vector<int64_t> positions;
    for (const auto& p : packets) {
        const int64_t pos = p.toObject().value("pos").toVariant().toLongLong();
        if (p.toObject().contains("pos")) positions.push_back(pos);
    }
    ASSERT_GT(positions.size(), 20u);
    std::atomic<bool> cancel{false};
    for (const int64_t start : {int64_t{0}, positions[positions.size() / 2]}) {
        SCOPED_TRACE(start);
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(file.string()));
        int64_t firstPos = -2;
        int calls = 0;
        auto cb = [&](void*, const std::string&, int64_t, int64_t, int64_t pos, int64_t, const std::string&, int, int,
                      QImage*, const uint8_t*) {
            if (firstPos == -2 && pos >= 0) firstPos = pos;
            ++calls;
        };
        EXPECT_TRUE(dec.ParseStreamsEx(nullptr, cb, cancel, start));
        if (start == 0) {
            EXPECT_EQ(firstPos, positions.front());
        } else {
            // A byte seek in MPEG-TS lands on the next whole 188-byte packet at or after the
            // jump target, which lies 4 bytes before the named position.
            EXPECT_GE(firstPos, start - 4);
            EXPECT_LT(calls, static_cast<int>(packets.size()));
        }
    }
}

// The overlay opens as far as FFmpeg's own probing reads, with the non-blocking flag: the
// streams are then what ffprobe sees (start times, MP2 audio with its channels), not what
// a 320-byte probe leaves.
TEST(OverlayOpening, StreamsAreWhatFfprobeSees) {
    struct Case {
        std::filesystem::path file;
        const char* format;
    };
    for (const Case& c : {Case{mediaTsMpeg2(), "mpegts"}, Case{mediaAudioFirstH264(), "matroska"},
                          Case{mediaMp4H264(), "mov"}}) {
        SCOPED_TRACE(c.file.string());
        const QJsonArray streams = ffprobe({"-show_streams"}, c.file).object().value("streams").toArray();
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        int64_t probesize = -1;
        int flags = 0;
        dec.SetOnBeforeFindStreamInfo([&](TCustomDecoder*, AVFormatContext* ctx) {
            probesize = ctx->probesize;
            flags = ctx->flags;
        });
        const std::function<bool()> openers[] = {[&] { return dec.LoadFile(c.file.string()); },
                                                 [&] { return dec.LoadFileEx(c.file.string()); },
                                                 [&] { return dec.LoadFileEx(c.file.string(), c.format); }};
        for (const auto& open : openers) {
            ASSERT_TRUE(open()) << dec.LastErrMsg();
            EXPECT_EQ(probesize, 5000000);
            EXPECT_NE(flags & AVFMT_FLAG_NONBLOCK, 0);
            ASSERT_EQ(dec.StreamCount(), streams.size());
            for (int i = 0; i < dec.StreamCount(); ++i) {
                const QJsonObject probed = streams.at(i).toObject();
                const AVStream* st = dec.GetStreamContext(i);
                EXPECT_EQ(avcodec_get_name(st->codecpar->codec_id), probed.value("codec_name").toString().toStdString());
                EXPECT_EQ(st->start_time, probed.value("start_pts").toVariant().toLongLong()) << i;
                if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                    EXPECT_EQ(st->codecpar->ch_layout.nb_channels, probed.value("channels").toInt()) << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace orvane::test

// The overlay's build of the decoder: its packet classification walk can start with a
// jump to just before a byte position.
#include "DecoderFixtures.h"
#include "FFDecode.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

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

}  // namespace
}  // namespace orvane::test

// Stepping through the video: packet flag words, counting video packets, the next packet
// with its flags, the next key frame; positions checked against ffprobe.
#include "DecoderFixtures.h"
#include "FFDecode.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

TEST(Stepping, PacketFlagWords) {
    const std::pair<int, const char*> cases[] = {{0, ""},
                                                 {1, ""},
                                                 {16, ""},
                                                 {2, "Corrupted"},
                                                 {4, "Dropped"},
                                                 {17, "Dropped,Keyframe"},
                                                 {31, "Corrupted,Dropped,Trusted,Dropped,Keyframe"},
                                                 {20, "Dropped"},
                                                 {5, "Dropped,Keyframe"},
                                                 {3, "Corrupted,Keyframe"},
                                                 {24, "Trusted,Dropped"}};
    for (const auto& [flags, words] : cases) EXPECT_EQ(TFFDecoder::GetPktFlagType(flags), words) << flags;
}

std::vector<int64_t> videoPacketPositions(const fs::path& file) {
    std::vector<int64_t> out;
    const QJsonArray packets =
        ffprobe({"-probesize", "320", "-select_streams", "v:0", "-show_packets"}, file).object().value("packets").toArray();
    for (const auto& p : packets) out.push_back(p.toObject().value("pos").toVariant().toLongLong());
    return out;
}

TEST(Stepping, FrameCountTimeBaseAndPacketByPacket) {
    for (const fs::path& file : {mediaMp4H264(), mediaTsMpeg2()}) {
        SCOPED_TRACE(file.string());
        const std::vector<int64_t> positions = videoPacketPositions(file);
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        EXPECT_EQ(dec.GetTimeBaseValue(), 1.0);
        ASSERT_TRUE(dec.LoadFile(file.string()));
        EXPECT_EQ(dec.GetFrameCount(), static_cast<int64_t>(positions.size()));
        const QJsonObject st =
            ffprobe({"-select_streams", "v:0", "-show_streams"}, file).object().value("streams")[0].toObject();
        const QStringList tb = st.value("time_base").toString().split('/');
        EXPECT_DOUBLE_EQ(dec.GetTimeBaseValue(), tb[0].toDouble() / tb[1].toDouble());
        EXPECT_EQ(dec.GetFrameCount(), 0);  // already at the end

        TFFDecoder walk;
        ASSERT_TRUE(walk.LoadAVLib(binDir().string()));
        ASSERT_TRUE(walk.LoadFile(file.string()));
        std::vector<int64_t> seen;
        std::string error, media;
        int64_t pos = 0;
        while (walk.DecodeEx(error, pos, media, false)) {
            if (media == "video" && pos != -1) seen.push_back(pos);
        }
        EXPECT_EQ(seen, positions);
    }
}

TEST(Stepping, NextKeyFrame) {
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(mediaTsMpeg2().string()));
    ASSERT_TRUE(dec.Decode(-1));
    const int64_t first = dec.FrameInfo().PTS;
    ASSERT_TRUE(dec.DecodeNextKeyFrame(-1));
    EXPECT_TRUE(dec.FrameInfo().IsKeyFrame);
    EXPECT_GT(dec.FrameInfo().PTS, first);
}

}  // namespace
}  // namespace orvane::test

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

// Each case pairs a flag value with the exact text expected, so both the order and the repetition
// of words matter. The values 1 and 16 give no word alone but do count in combination: 17 gives
// "Dropped,Keyframe" and 24 gives "Trusted,Dropped", while 20 (16 + 4) keeps a single "Dropped".
// The streamed flags value names the failing case.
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

// Byte positions of the packets of the first video stream in file order, as ffprobe lists them.
std::vector<int64_t> videoPacketPositions(const fs::path& file) {
    std::vector<int64_t> out;
    const QJsonArray packets =
        ffprobe({"-probesize", "320", "-select_streams", "v:0", "-show_packets"}, file).object().value("packets").toArray();
    // Going through QVariant accepts the position as JSON text as well as a number; an absent
    // value becomes 0.
    for (const auto& p : packets) out.push_back(p.toObject().value("pos").toVariant().toLongLong());
    return out;
}

TEST(Stepping, FrameCountTimeBaseAndPacketByPacket) {
    for (const fs::path& file : {mediaMp4H264(), mediaTsMpeg2()}) {
        SCOPED_TRACE(file.string());
        const std::vector<int64_t> positions = videoPacketPositions(file);
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        // Before a file is loaded the time base reads as 1.0, so this check has to come ahead of
        // LoadFile.
        EXPECT_EQ(dec.GetTimeBaseValue(), 1.0);
        ASSERT_TRUE(dec.LoadFile(file.string()));
        EXPECT_EQ(dec.GetFrameCount(), static_cast<int64_t>(positions.size()));
        const QJsonObject st =
            ffprobe({"-select_streams", "v:0", "-show_streams"}, file).object().value("streams")[0].toObject();
        // ffprobe writes the time base as a fraction, so "1/90000" splits into 1 and 90000 and the
        // quotient is compared.
        const QStringList tb = st.value("time_base").toString().split('/');
        EXPECT_DOUBLE_EQ(dec.GetTimeBaseValue(), tb[0].toDouble() / tb[1].toDouble());
        // Counting reads from the current place to the end of the file, which is why a second
        // count finds nothing.
        EXPECT_EQ(dec.GetFrameCount(), 0);  // already at the end

        // The counting decoder has used up its packets, so the walk from the first packet needs
        // one of its own.
        TFFDecoder walk;
        ASSERT_TRUE(walk.LoadAVLib(binDir().string()));
        ASSERT_TRUE(walk.LoadFile(file.string()));
        std::vector<int64_t> seen;
        std::string error, media;
        int64_t pos = 0;
        while (walk.DecodeEx(error, pos, media, false)) {
            // DecodeEx also hands out packets of other streams, so the media word picks the video
            // ones. A packet with position -1 is left out, and the rest must equal ffprobe's list
            // in number and order.
            if (media == "video" && pos != -1) seen.push_back(pos);
        }
        EXPECT_EQ(seen, positions);
    }
}

// One decoded picture, kept to check later where a seek or step has landed. Its index in the list
// is its display number, and pos identifies it where the time stamp may differ after a seek.
struct DisplayPicture {
    int64_t pts;
    bool key;
    int64_t pos;
};

// The pictures of the first video stream in display order, as the decoder walks them.
std::vector<DisplayPicture> walkPictures(const fs::path& file) {
    TFFDecoder dec;
    // ASSERT macros work only in functions returning void, so a failed load is recorded with
    // EXPECT and the walk still runs.
    EXPECT_TRUE(dec.LoadAVLib(binDir().string()));
    EXPECT_TRUE(dec.LoadFile(file.string()));
    std::vector<DisplayPicture> out;
    while (dec.Decode(-1)) out.push_back({dec.FrameInfo().PTS, dec.FrameInfo().IsKeyFrame, dec.FrameInfo().Position});
    return out;
}

// From the picture just before each key picture the next key frame is that key picture,
// and stepping from the first picture visits every key picture in turn, by ffprobe's frame
// list; past the last key frame the call answers False with its reason, the current
// picture stays (so at every further call) and decoding goes on after it.
TEST(Stepping, NextKeyFrameIsTheNextKeyPictureOfFfprobe) {
    // Two seconds at 25 pictures a second make 50 pictures. With at most 12 from one key picture
    // to the next, there are at least five key pictures, and B-frames let the decoding order
    // differ from the display order.
    const fs::path mov = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-c:v", "libx264",
                                    "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"},
                                   "mov");
    const std::pair<const char*, fs::path> cases[] = {
        {"open GOPs of MPEG-2 in MPEG-TS", mediaTsMpeg2OpenGop()}, {"MOV with B-frames", mov}, {"FLV", mediaFlv1()}};
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        const std::vector<DisplayPicture> pictures = walkPictures(file);
        const QJsonArray frames =
            ffprobe({"-select_streams", "v:0", "-show_entries", "frame=key_frame", "-show_frames"}, file)
                .object()
                .value("frames")
                .toArray();
        ASSERT_EQ(pictures.size(), static_cast<size_t>(frames.size()));
        std::vector<size_t> keys;
        for (size_t i = 0; i < pictures.size(); ++i) {
            // Both lists are in display order, so equal indexes mean the same picture. The key
            // flags must agree here, because the expected targets below are taken from the
            // decoder's own walk.
            ASSERT_EQ(pictures[i].key, frames[static_cast<int>(i)].toObject().value("key_frame").toInt() == 1) << i;
            if (pictures[i].key) keys.push_back(i);
        }
        // Three key pictures give the key-to-key walk at least two jumps.
        ASSERT_GE(keys.size(), 3u);
        const auto at = [&](const TFFDecoder& dec, size_t i) {
            return dec.FrameInfo().Position == pictures[i].pos && dec.FrameInfo().PTS == pictures[i].pts;
        };

        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(file.string()));
        ASSERT_TRUE(dec.Decode(-1));
        // Plain decoding covers the pictures between keys, and the key step is used only when the
        // next picture is a key. If 12 is a key, the call is made at 11 and must land on 12; a
        // search that starts one picture too far would land on a later key.
        for (size_t i = 1; i < pictures.size(); ++i) {
            if (pictures[i].key) {
                EXPECT_TRUE(dec.DecodeNextKeyFrame(-1)) << dec.LastErrMsg();
            } else {
                ASSERT_TRUE(dec.Decode(-1));
            }
            ASSERT_TRUE(at(dec, i)) << "picture " << i << " wanted, " << dec.FrameInfo().PTS << " reached";
        }

        // A fresh decoder jumps from key to key without decoding the pictures between, so each
        // search starts from where the last one ended.
        TFFDecoder step;
        ASSERT_TRUE(step.LoadAVLib(binDir().string()));
        ASSERT_TRUE(step.LoadFile(file.string()));
        ASSERT_TRUE(step.Decode(-1));
        for (size_t k = 1; k < keys.size(); ++k) {
            ASSERT_TRUE(step.DecodeNextKeyFrame(-1)) << step.LastErrMsg();
            EXPECT_TRUE(at(step, keys[k])) << "key picture " << keys[k];
        }
        // The second round shows that a failed search leaves the state as it was: same answer,
        // same message, same current picture.
        for (int again = 0; again < 2; ++again) {
            EXPECT_FALSE(step.DecodeNextKeyFrame(-1));
            EXPECT_EQ(step.LastErrMsg(), "no key frame after the current picture.");
            EXPECT_TRUE(step.FrameInfo().Ready);
            EXPECT_TRUE(at(step, keys.back())) << "the last key picture stays";
        }
        // A file may end on a key picture, and then nothing is left to decode. Otherwise, with the
        // last key at 48 of 50 pictures, the next plain Decode must give 49, so the failed search
        // may not use up the pictures it looked through.
        if (keys.back() + 1 < pictures.size()) {
            ASSERT_TRUE(step.Decode(-1));
            EXPECT_TRUE(at(step, keys.back() + 1));
        }
    }
}

TEST(Stepping, PreviousKeyFrameAndPreviousPicture) {
    const fs::path file = mediaMp4H264();
    const std::vector<DisplayPicture> pictures = walkPictures(file);
    // ffprobe's frame list (display order) is the oracle for which pictures are key pictures.
    const QJsonArray frames =
        ffprobe({"-select_streams", "v:0", "-show_frames"}, file).object().value("frames").toArray();
    ASSERT_EQ(pictures.size(), static_cast<size_t>(frames.size()));
    for (size_t i = 0; i < pictures.size(); ++i)
        ASSERT_EQ(pictures[i].key, frames[static_cast<int>(i)].toObject().value("key_frame").toInt() == 1) << i;

    // Brings a new decoder to picture k. Indexes start at 0, so this takes k + 1 calls of Decode.
    auto openAt = [&](TFFDecoder& dec, size_t k) {
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(file.string()));
        for (size_t i = 0; i <= k; ++i) ASSERT_TRUE(dec.Decode(-1));
        ASSERT_EQ(dec.FrameInfo().PTS, pictures[k].pts);
    };
    // The starts cover the first picture, the last one and some between. The file must hold more
    // than 30 pictures, since each value is used as an index.
    for (size_t k : {size_t{0}, size_t{5}, size_t{12}, size_t{13}, size_t{30}, pictures.size() - 1}) {
        SCOPED_TRACE(k);
        // The search begins one picture before k, so a key picture never counts as its own
        // previous key. If 12 is a key, 13 leads to 12, but 12 itself leads to an earlier one.
        // From picture 0 the expected answer is picture 0 again.
        size_t key = k == 0 ? 0 : k - 1;
        while (key > 0 && !pictures[key].key) --key;
        {
            TFFDecoder dec;
            openAt(dec, k);
            ASSERT_TRUE(dec.DecodePreviousKeyFrame(-1)) << dec.LastErrMsg();
            EXPECT_EQ(dec.FrameInfo().PTS, pictures[key].pts);
            EXPECT_TRUE(dec.FrameInfo().IsKeyFrame);
        }
        // Picture 0 has no predecessor, and k - 1 would wrap around in an unsigned index.
        if (k == 0) continue;
        {
            TFFDecoder dec;
            openAt(dec, k);
            ASSERT_TRUE(dec.DecodePreviousFrame(-1)) << dec.LastErrMsg();
            EXPECT_EQ(dec.FrameInfo().PTS, pictures[k - 1].pts);
        }
    }
}

// Time stamps in whole milliseconds at 24 pictures a second (steps of 41 and 42 ms):
// stepping back from the last picture visits every picture once, in reverse display
// order, down to the first, which stays; stepping forward by key pictures visits every
// key picture once and then ends.
TEST(Stepping, SteppingVisitsEveryPictureWhateverTheRounding) {
    const fs::path file = mediaMkv24Rounded();
    const std::vector<DisplayPicture> pictures = walkPictures(file);
    // Rounded to milliseconds, pictures 0 to 3 fall at 0, 42, 83 and 125, so no single step length
    // leads exactly from one to the next.
    ASSERT_EQ(pictures.size(), 72u);
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    for (size_t i = 0; i < pictures.size(); ++i) ASSERT_TRUE(dec.Decode(-1));
    // Pictures are told apart by their packets: the time stamp of the first one read after
    // a seek is Matroska's guess, not the one a walk from the start gives.
    for (size_t k = pictures.size() - 1; k > 0; --k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(dec.DecodePreviousFrame(-1)) << dec.LastErrMsg();
        ASSERT_EQ(dec.FrameInfo().Position, pictures[k - 1].pos);
    }
    // One more step back at the first picture still answers true and stays there.
    ASSERT_TRUE(dec.DecodePreviousFrame(-1));
    EXPECT_EQ(dec.FrameInfo().Position, pictures[0].pos);

    std::vector<int64_t> keys, visited;
    // The decoder now stands on picture 0, and the next key is looked for after the current
    // picture, so the expected list starts at index 1.
    for (size_t i = 1; i < pictures.size(); ++i)
        if (pictures[i].key) keys.push_back(pictures[i].pos);
    ASSERT_GE(keys.size(), 4u);
    // The limit of 20 ends the loop even if the call keeps succeeding without moving on; the
    // comparison then fails instead of the test hanging.
    for (int steps = 0; steps < 20 && dec.DecodeNextKeyFrame(-1); ++steps) visited.push_back(dec.FrameInfo().Position);
    EXPECT_EQ(visited, keys);
    EXPECT_FALSE(dec.DecodeNextKeyFrame(-1));
}

TEST(Stepping, Decode2LinesMatchFfprobeFrames) {
    const fs::path file = mediaMp4H264();
    const QJsonArray frames =
        ffprobe({"-select_streams", "v:0", "-show_frames"}, file).object().value("frames").toArray();
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    int64_t running = 0, count = 0;
    bool full = true;
    int i = 0;
    // Decode2 appends to the vector it is given, so it is emptied after each picture to keep the
    // 34 fields of one line.
    for (std::vector<std::string> line;; line.clear()) {
        const TDecodeResult r = dec.Decode2(TDecodeType::dtVideo, line, running, full, count);
        // The end of the file is also reported as drError. The totals after the loop tell a
        // complete run from one that broke off early.
        if (r == TDecodeResult::drError) break;
        ASSERT_EQ(r, TDecodeResult::drVideo);
        ASSERT_EQ(line.size(), 34u);
        ASSERT_LT(i, frames.size());
        const QJsonObject fr = frames[i++].toObject();
        auto col = [&](const char* name) { return TFFDecoder::GetColumnValue(line, name); };
        // ffprobe gives some fields as JSON numbers and others as text; both become plain strings
        // here, and a missing field becomes an empty one.
        auto probe = [&](const char* name) { return fr.value(name).toVariant().toString().toStdString(); };
        SCOPED_TRACE(i);
        EXPECT_EQ(col("media_type"), "video");
        EXPECT_EQ(col("pkt_pts"), probe("pts"));
        // Seconds are compared as numbers, so a different count of decimals in the text does not
        // matter.
        EXPECT_DOUBLE_EQ(std::stod(col("pkt_pts_time")), std::stod(probe("pts_time")));
        EXPECT_EQ(col("best_effort_timestamp"), probe("best_effort_timestamp"));
        EXPECT_EQ(col("pkt_pos"), probe("pkt_pos"));
        EXPECT_EQ(col("pkt_size"), probe("pkt_size"));
        EXPECT_EQ(col("pkt_duration"), probe("pkt_duration"));
        EXPECT_EQ(col("key_frame"), probe("key_frame"));
        EXPECT_EQ(col("width"), probe("width"));
        EXPECT_EQ(col("height"), probe("height"));
        EXPECT_EQ(col("pix_fmt"), QString::fromStdString(probe("pix_fmt")).toUpper().toStdString());
        // A key picture is expected as "I" whatever letter ffprobe gives; other pictures keep
        // ffprobe's letter.
        EXPECT_EQ(col("pict_type"), probe("key_frame") == "1" ? "I" : probe("pict_type"));
        EXPECT_EQ(col("sample_aspect_ratio"), probe("sample_aspect_ratio"));
    }
    // The pictures the decoder held back at the end get their lines too.
    EXPECT_EQ(i, frames.size());
    EXPECT_EQ(count, frames.size());
}

TEST(Stepping, Decode2ParserLinesAndAppending) {
    {
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
        ASSERT_TRUE(dec.LoadFile(mediaRawH264().string()));
        std::vector<std::string> lines;
        int64_t running = 0, count = 0;
        bool full = false;
        // Asking for audio in this raw H.264 file must end in drError without adding a field to
        // the vector.
        EXPECT_EQ(dec.Decode2(TDecodeType::dtAudio, lines, running, full, count), TDecodeResult::drError);
        EXPECT_TRUE(lines.empty());
    }
    const fs::path file = mediaMp4H264();
    const QJsonArray packets =
        ffprobe({"-select_streams", "v:0", "-show_packets"}, file).object().value("packets").toArray();
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    std::vector<std::string> lines;
    int64_t running = 0, count = 0;
    bool full = false;
    ASSERT_EQ(dec.Decode2(TDecodeType::dtVideo, lines, running, full, count), TDecodeResult::drVideo);
    // H.264 has a parser: the line describes the packet read, in file order.
    EXPECT_FALSE(full);
    // The first line is checked against ffprobe's packet list, not its frame list, because packets
    // come in file order and pictures in display order.
    EXPECT_EQ(TFFDecoder::GetColumnValue(lines, "pkt_pos"), packets[0].toObject().value("pos").toString().toStdString());
    EXPECT_EQ(TFFDecoder::GetColumnValue(lines, "key_frame"), "1");
    EXPECT_EQ(TFFDecoder::GetColumnValue(lines, "coded_picture_number"), "0");
    ASSERT_EQ(dec.Decode2(TDecodeType::dtVideo, lines, running, full, count), TDecodeResult::drVideo);
    // The vector was not cleared between the two calls, so it holds two lines of 34 fields, 68 in
    // all, and the count passed by reference has gone on to 2.
    EXPECT_EQ(lines.size(), 68u);
    EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace orvane::test

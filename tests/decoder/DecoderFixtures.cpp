/*
 * Builds small media files by handing ffmpeg argument lists and a file extension to makeMedia, and
 * decodes pictures with plain libavcodec as a reference to compare with. Most functions return
 * makeMedia's path as it is. A few go on to join or alter the bytes and keep the result beside the
 * source file, written under a temporary name and renamed, so that a file under the final name is
 * complete. Tests depend on the exact durations, rates and GOP options given here, so changing one
 * changes picture counts and key picture positions.
 */
#include "DecoderFixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace orvane::test {

namespace fs = std::filesystem;

// Yields 50 pictures (2 s at 25), with a key picture at least every 12. Pixels of 4:3 turn 320x240
// into a 16:9 display. The title and comment hold '|', '~' and a line break on purpose, so text
// built from the metadata meets these characters inside values.
fs::path mediaMp4H264()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=frequency=440:duration=2", "-vf", "setsar=4/3", "-c:v", "libx264", "-bf", "2", "-g", "12",
                      "-pix_fmt", "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace",
                      "bt709", "-c:a", "aac", "-metadata", "title=Clip|One~x", "-metadata", "comment=line1\nline2",
                      "-metadata:s:v:0", "language=eng"},
                     "mp4");
}

fs::path mediaTsMpeg2()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=duration=2", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"},
                     "ts");
}

// An elementary stream has no container around its 25 pictures, so there are no stored time stamps
// or stream metadata to read.
fs::path mediaRawH264()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "libx264", "-bf", "2",
                      "-pix_fmt", "yuv420p", "-f", "h264"},
                     "h264");
}

// The sine source is mono and "-ac 2" doubles it. A sample pair takes 4 bytes, which gives 22050 *
// 4 = 88200 bytes of audio data for the second.
fs::path mediaWav()
{
    return makeMedia({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=22050:duration=1", "-ac", "2", "-c:a",
                      "pcm_s16le"},
                     "wav");
}

fs::path mediaMovSubtitleData()
{
    // The subtitle track comes from an inline SubRip text (the data: protocol), so no file
    // outside the media cache is needed.
    const std::string srt =
        "data:text/plain;base64,MQowMDowMDowMCwwMDAgLS0+IDAwOjAwOjAxLDAwMApIZWxsbyB8IHRoZXJlIH4geAoK";
    // The three -map options fix the order as video, audio, subtitle instead of leaving the choice
    // to ffmpeg. The timecode track comes from -timecode, not from an input.
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=duration=2", "-f", "srt", "-i", srt, "-map", "0", "-map", "1", "-map", "2", "-c:v",
                      "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text", "-timecode",
                      "00:00:01:00", "-metadata:s:a:0", "handler_name=Sound|Handler~2"},
                     "mov");
}

// The file is bare samples without a header, so a reader must be told size and format. A picture
// takes 64 * 48 * 3 / 2 = 4608 bytes, and the 10 pictures 46080.
fs::path mediaRawYuvUnknownName()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-pix_fmt", "yuv420p", "-f",
                      "rawvideo"},
                     "dat");
}

// Since FFV1 is lossless, decoded samples equal those the encoder received, after the conversion
// from the test source to pixFmt. The format must be one the ffv1 encoder takes. Ten pictures are
// made.
fs::path mediaFfv1(const std::string& pixFmt, int width, int height)
{
    return makeMedia({"-f", "lavfi", "-i",
                      "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=10:duration=1",
                      "-c:v", "ffv1", "-pix_fmt", pixFmt},
                     "mkv");
}

// Returns fewer than count pictures if the stream is shorter, and an empty list if setup fails.
// Only a failure to open is reported to the test, so callers should check the size before
// indexing. The pictures come in output order, not in the order of their packets.
std::vector<AVFramePtr> decodePictures(const fs::path& file, int count)
{
    std::vector<AVFramePtr> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << file;
        return out;
    }
    // From here the smart pointer owns the context, so the early returns below release it. After a
    // failed open there is nothing to release, as libavformat has already freed it.
    AVFormatContextPtr fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
        return out;
    const AVCodec* codec = nullptr;
    const int idx = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (idx < 0 || !codec)
        return out;
    AVCodecContextPtr ctx(avcodec_alloc_context3(codec));
    // Copies size, format and extradata from the container. This must come before the decoder is
    // opened, because MP4 and Matroska keep the H.264 parameter sets there and not in the packets.
    avcodec_parameters_to_context(ctx.get(), fmt->streams[idx]->codecpar);
    ctx->pkt_timebase = fmt->streams[idx]->time_base;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return out;
    AVPacketPtr pkt(av_packet_alloc());
    AVFramePtr frame(av_frame_alloc());
    // Takes pictures until count is reached or the decoder has none ready. One packet may yield no
    // picture or several, as B-frames delay the output.
    auto drain = [&] {
        while (static_cast<int>(out.size()) < count && avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            // The clone holds its own reference to the picture's buffers, so it stays valid when
            // frame is reused and after the decoder is closed.
            out.emplace_back(av_frame_clone(frame.get()));
            av_frame_unref(frame.get());
        }
    };
    while (static_cast<int>(out.size()) < count && av_read_frame(fmt.get(), pkt.get()) >= 0) {
        // A packet the decoder refuses is skipped and reading goes on with the next.
        if (pkt->stream_index == idx && avcodec_send_packet(ctx.get(), pkt.get()) >= 0)
            drain();
        av_packet_unref(pkt.get());
    }
    // A null packet marks the end of the stream and makes the decoder give out the pictures it
    // still holds back for reordering. Without it the last ones of a short file would be missing.
    // If count is already reached, the drain takes nothing.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return out;
}

}  // namespace orvane::test

namespace orvane::test {

// In yuvj420p luma spans 0 to 255 instead of 16 to 235, so a reader that ignores the range shows
// wrong contrast.
std::filesystem::path mediaMjpegFullRange()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "mjpeg", "-pix_fmt",
                      "yuvj420p"},
                     "mkv");
}

}  // namespace orvane::test

namespace orvane::test {

// FFmpeg's MPEG-2 encoder leaves GOPs open unless told otherwise, so with "-bf 2" the B-pictures
// coded right after a later I-picture also refer to the GOP before it. They can't be decoded
// properly when decoding starts at that I-picture.
std::filesystem::path mediaTsMpeg2OpenGop()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=duration=2", "-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-c:a", "mp2", "-f", "mpegts"},
                     "ts");
}

// The order of the -map options makes audio stream 0 and video stream 1. By default ffmpeg would
// put the video first, and code that takes stream 0 for the video would go unnoticed.
std::filesystem::path mediaAudioFirstH264()
{
    return makeMedia({"-f", "lavfi", "-i", "sine=frequency=300:duration=2", "-f", "lavfi", "-i",
                      "testsrc2=size=160x120:rate=25:duration=2", "-map", "0:a", "-map", "1:v", "-c:a", "mp2",
                      "-c:v", "libx264", "-bf", "3", "-g", "10", "-pix_fmt", "yuv420p"},
                     "mkv");
}

// Each 10-bit sample fills two bytes, low byte first. B-frames and key interval go through x265's
// own option string.
std::filesystem::path mediaHevc10()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=1", "-c:v", "libx265",
                      "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error:bframes=2:keyint=10"},
                     "mkv");
}

// Each part has 0.6 * 25 = 15 pictures, so the size goes from 160x120 to 128x96 at the sixteenth.
// Plain joining works because each part starts with its own parameter sets and key picture.
std::filesystem::path mediaSizeChangeH264()
{
    const auto a = makeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=0.6", "-c:v", "libx264",
                              "-bf", "2", "-pix_fmt", "yuv420p", "-f", "h264"},
                             "h264");
    const auto b = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=0.6", "-c:v", "libx264",
                              "-bf", "2", "-pix_fmt", "yuv420p", "-f", "h264"},
                             "h264");
    // The name holds both source stems, so another pair of sources gets another file.
    const auto out = a.parent_path() / ("sizechange-" + a.stem().string() + "-" + b.stem().string() + ".h264");
    if (!std::filesystem::exists(out)) {
        // The process id keeps test processes running side by side from writing to the same
        // temporary file. The rename stays within one directory and replaces the target in one
        // step, so none of them sees a half-written file.
        const auto tmp = out.string() + ".tmp" + std::to_string(::getpid());
        writeFile(tmp, readFile(a) + readFile(b));
        std::filesystem::rename(tmp, out);
    }
    return out;
}

std::filesystem::path mediaWav44Stereo()
{
    return makeMedia({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=1", "-ac", "2", "-c:a",
                      "pcm_s16le"},
                     "wav");
}

std::filesystem::path mediaMkvTwoAudioSubtitle()
{
    const std::string srt = "data:text/plain;base64,MQowMDowMDowMCw1MDAgLS0+IDAwOjAwOjAxLDAwMApIZWxsbyB0aGVyZQoKMgowMDow"
                            "MDowMSw1MDAgLS0+IDAwOjAwOjAxLDgwMApTZWNvbmQgbGluZQoK";
    // Options such as "-c:a:0" and "-ac:a:1" count within the audio streams of the output, not
    // over all streams. The -map order gives video 0, AAC 1, MP3 2 and subtitle 3.
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100:duration=2", "-f", "lavfi", "-i",
                      "sine=frequency=660:sample_rate=48000:duration=2", "-f", "srt", "-i", srt, "-map", "0", "-map",
                      "1", "-map", "2", "-map", "3", "-c:v", "libx264", "-bf", "2", "-g", "10", "-pix_fmt", "yuv420p",
                      "-c:a:0", "aac", "-ac:a:0", "2", "-c:a:1", "libmp3lame", "-ac:a:1", "1", "-c:s", "srt"},
                     "mkv");
}

// 0.7 s at 10 a second makes 7 pictures. With "-g 3" and no B-frames the key pictures are 0, 3 and
// 6, so the last picture is a key picture too.
std::filesystem::path mediaFlv1()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=0.7", "-c:v", "flv", "-g", "3",
                      "-bf", "0"},
                     "flv");
}

}  // namespace orvane::test

namespace orvane::test {

// FFmpeg's text subtitle decoders put out ASS events, whose fields are separated by commas with
// the text last. A comma within the text must therefore not be taken for a further separator.
std::filesystem::path mediaMp4CommaSubtitle()
{
    const std::string srt = "data:text/plain;base64,MQowMDowMDowMCwyMDAgLS0+IDAwOjAwOjAwLDkwMApIZWxsbywgYmlnIHdvcmxkCgoyCjAwOjAwOjAxLDAwMCAtLT4gMDA6MDA6MDEsNTAwCnBsYWluIGxpbmUKCg==";
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=duration=2", "-f", "srt", "-i", srt, "-map", "0", "-map", "1", "-map", "2", "-c:v",
                      "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text"},
                     "mp4");
}

std::filesystem::path mediaTsSizeChange()
{
    const auto a = makeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                              "sine=duration=2", "-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "mp2",
                              "-f", "mpegts"},
                             "ts");
    // The offset of 2 s lets this part's time stamps go on where the first part, 2 s long, ends.
    // Without it time would jump back at the join.
    const auto b = makeMedia({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=2", "-f", "lavfi", "-i",
                              "sine=frequency=880:duration=2", "-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p",
                              "-c:a", "mp2", "-output_ts_offset", "2", "-f", "mpegts"},
                             "ts");
    const auto out = a.parent_path() / ("sizechange-" + a.stem().string() + "-" + b.stem().string() + ".ts");
    if (!std::filesystem::exists(out)) {
        const auto tmp = out.string() + ".tmp" + std::to_string(::getpid());
        writeFile(tmp, readFile(a) + readFile(b));
        std::filesystem::rename(tmp, out);
    }
    return out;
}

// The stamps of the 72 pictures run 0, 42, 83, 125 ms and so on, with steps of 41 or 42. Finding a
// picture by its time thus needs rounding or some tolerance, not an exact match.
std::filesystem::path mediaMkv24Rounded()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=24:duration=3", "-c:v", "libx264", "-bf", "2",
                      "-g", "12", "-pix_fmt", "yuv420p"},
                     "mkv");
}

}  // namespace orvane::test

namespace orvane::test {

// No option puts audio first: the order of packets comes from the muxer's interleaving. Changing
// codecs, rates or GOP length here may change which packet leads.
std::filesystem::path mediaTsAudioFirst()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "mpeg2video", "-g", "12", "-c:a",
                      "mp2", "-ac", "1", "-f", "mpegts"},
                     "ts");
}

}  // namespace orvane::test

namespace orvane::test {

// The specifiers keep the streams apart: B-frames are asked for only on the second video stream,
// while "-pix_fmt" holds for both.
std::filesystem::path mediaMkvTwoVideoTwoAudio()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-f", "lavfi", "-i",
                      "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=22050:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=660:sample_rate=48000:duration=1", "-map", "0", "-map", "1", "-map", "2",
                      "-map", "3", "-c:v:0", "mpeg4", "-c:v:1", "libx264", "-bf:v:1", "2", "-pix_fmt", "yuv420p",
                      "-c:a:0", "aac", "-ac:a:0", "1", "-c:a:1", "ac3", "-ac:a:1", "6"},
                     "mkv");
}

// 25 pictures with "-g 12" give key pictures at 0, 12 and 24 at the latest.
std::filesystem::path mediaPsMpeg2()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=duration=1", "-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2", "-f", "mpeg"},
                     "mpg");
}

std::filesystem::path mediaNutTextEmptyCue()
{
    const std::string srt = "data:text/plain;base64,MQowMDowMDowMCw1MDAgLS0+IDAwOjAwOjAxLDAwMApGaXJzdCwgY3VlCgoyCjAwOj"
                            "AwOjAxLDUwMCAtLT4gMDA6MDA6MDIsMDAwClNlY29uZAoKMwowMDowMDowMiw1MDAgLS0+IDAwOjAwOjAyLDgwMApU"
                            "aGlyZAo=";
    const auto nut = makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=3", "-f", "srt", "-i", srt,
                                "-map", "0", "-map", "1", "-c:v", "mpeg4", "-c:s", "text"},
                               "nut");
    const auto out = nut.parent_path() / ("emptycue-" + nut.filename().string());
    if (!std::filesystem::exists(out)) {
        // The cue's text lies in the file as it is; its first byte becomes 0.
        std::string bytes = readFile(nut);
        const size_t at = bytes.find("Second");
        // EXPECT is used because gtest's ASSERT macros return without a value and so don't compile
        // in a function that returns a path.
        EXPECT_NE(at, std::string::npos);
        // Overwriting one byte keeps the length, so the packet sizes and file positions stored in
        // the NUT file still hold.
        if (at != std::string::npos) bytes[at] = '\0';
        const auto tmp = out.string() + ".tmp" + std::to_string(::getpid());
        writeFile(tmp, bytes);
        std::filesystem::rename(tmp, out);
    }
    return out;
}

// "-itsoffset" applies to the input after it, so only the video is moved, to 2 s up to 3 s, while
// the audio runs from 0 to 3 s. Mapping input 1 first still makes the video the first stream.
std::filesystem::path mediaTsLateVideo()
{
    return makeMedia({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-itsoffset", "2", "-f", "lavfi", "-i",
                      "testsrc=size=160x120:rate=25:duration=1", "-map", "1", "-map", "0", "-c:v", "libx264",
                      "-pix_fmt", "yuv420p", "-c:a", "mp2", "-f", "mpegts"},
                     "ts");
}

// 21 s at 25 a second makes 525 pictures, fewer than the GOP limit of 2000, and a scene-cut
// threshold of 0 stops x264 from adding key pictures at cuts. Both are needed to keep a single
// one, so reaching any later picture means decoding from the start.
std::filesystem::path mediaMp4SingleGop()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=21", "-c:v", "libx264", "-bf", "2",
                      "-g", "2000", "-sc_threshold", "0", "-pix_fmt", "yuv420p"},
                     "mp4");
}

}  // namespace orvane::test

// Pictures on large pages: the same pictures as FFmpeg's own pools give (frame threads,
// a size change in mid-stream, 10-bit 4:2:2 at an odd size), large ones from the
// large-page pools and small ones left to FFmpeg, and a picture held after its decoder
// is gone still whole.

#include "LargePageFrames.h"

#include "AVPtr.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::test;

namespace {

struct TPicture {
    int width = 0, height = 0;
    std::string md5;
    bool onLargePages = false;  // starts on a large-page boundary, as the pools' pictures do
};

std::string PictureMd5(const AVFrame* f)
{
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
    av_image_copy_to_buffer(bytes.data(), size, f->data, f->linesize, static_cast<AVPixelFormat>(f->format), f->width,
                            f->height, 1);
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// Decodes the file's first video stream with as many threads as FFmpeg likes, on large
// pages or not; `keep` gets every picture (a reference of its own) before it is let go.
std::vector<TPicture> Decode(const fs::path& file, bool large, const std::function<void(const AVFrame*)>& keep = {})
{
    AVFormatContext* raw = nullptr;
    EXPECT_EQ(avformat_open_input(&raw, file.c_str(), nullptr, nullptr), 0);
    AVFormatContextPtr fc(raw);
    EXPECT_GE(avformat_find_stream_info(fc.get(), nullptr), 0);
    const int index = av_find_best_stream(fc.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(index, 0);
    if (index < 0)
        return {};
    const AVCodec* codec = avcodec_find_decoder(fc->streams[index]->codecpar->codec_id);
    AVCodecContextPtr ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), fc->streams[index]->codecpar);
    int owner = 0;  // what the decoder's contexts carry to say whose they are
    ctx->opaque = &owner;
    std::unique_ptr<TLargePageFrames> frames;
    if (large)
        frames = std::make_unique<TLargePageFrames>(ctx.get(), &owner);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "threads", "auto", 0);
    EXPECT_EQ(avcodec_open2(ctx.get(), codec, &opts), 0);
    av_dict_free(&opts);
    EXPECT_GT(ctx->thread_count, 1);

    std::vector<TPicture> pictures;
    AVFramePtr frame(av_frame_alloc());
    auto receive = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            const auto at = reinterpret_cast<uintptr_t>(frame->buf[0]->data);
            pictures.push_back({frame->width, frame->height, PictureMd5(frame.get()),
                                at % TLargePageFrames::kPageSize == 0});
            if (keep)
                keep(frame.get());
            av_frame_unref(frame.get());
        }
    };
    AVPacketPtr packet(av_packet_alloc());
    while (av_read_frame(fc.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            EXPECT_EQ(avcodec_send_packet(ctx.get(), packet.get()), 0);
            receive();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    ctx.reset();  // joins the decoder's threads before the pools' owner goes
    frames.reset();
    return pictures;
}

fs::path Uhd420()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25:duration=0.4", "-c:v", "libx264",
                      "-preset", "ultrafast", "-bf", "2", "-pix_fmt", "yuv420p"},
                     "mp4");
}

// An odd size whose planes (10 bits, 4:2:2) still fill several large pages.
fs::path Odd422p10()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc2=size=3002x1802:rate=25:duration=0.4", "-c:v", "libx264",
                      "-preset", "ultrafast", "-pix_fmt", "yuv422p10le"},
                     "mp4");
}

// Large pictures, then small ones, then large again, in one H.264 stream.
fs::path SizeChanges()
{
    const fs::path large =
        makeMedia({"-f", "lavfi", "-i", "testsrc2=size=3200x1800:rate=25:duration=0.2", "-c:v", "libx264", "-preset",
                   "ultrafast", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb"},
                  "ts");
    const fs::path small =
        makeMedia({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=0.2", "-c:v", "libx264", "-preset",
                   "ultrafast", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb"},
                  "ts");
    return makeMedia({"-i", "concat:" + large.string() + "|" + small.string() + "|" + large.string(), "-c", "copy"},
                     "ts");
}

}  // namespace

TEST(LargePageFrames, SamePicturesAsFfmpegsOwnPools)
{
    struct Case {
        const char* name;
        fs::path file;
    };
    const Case cases[] = {{"4K 4:2:0", Uhd420()}, {"odd size, 4:2:2 10-bit", Odd422p10()}, {"size changes", SizeChanges()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TPicture> own = Decode(c.file, false);
        const std::vector<TPicture> large = Decode(c.file, true);
        ASSERT_FALSE(own.empty());
        ASSERT_EQ(large.size(), own.size());
        for (size_t i = 0; i < own.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            EXPECT_EQ(large[i].md5, own[i].md5);
            // A plane of 640x360 fills no large page; the others fill several.
            EXPECT_EQ(large[i].onLargePages, large[i].width > 640);
        }
    }
}

TEST(LargePageFrames, PictureOutlivesItsDecoder)
{
    AVFramePtr kept(av_frame_alloc());
    std::string md5;
    const std::vector<TPicture> pictures = Decode(Uhd420(), true, [&](const AVFrame* f) {
        av_frame_unref(kept.get());
        ASSERT_EQ(av_frame_ref(kept.get(), f), 0);
        md5 = PictureMd5(f);
    });
    ASSERT_FALSE(pictures.empty());
    ASSERT_TRUE(pictures.back().onLargePages);
    // Decoder and pools' owner are gone: the picture's memory is still its own.
    EXPECT_EQ(PictureMd5(kept.get()), md5);
    av_frame_unref(kept.get());
}

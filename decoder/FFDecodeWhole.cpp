// Whole-stream decoding: every picture from the present position to the end handed to a
// caller's procedure, or recorded per packet. Pictures the decoder holds back at the end
// are delivered too.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

extern "C" {
#include <libavutil/time.h>
}

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace orvane {

using namespace ffdecode_detail;

// Returns true with the stream's next packet, which the caller must unref. False means the end
// when timedOut is false, and too long a wait when it is true, so callers test timedOut before
// they drain the decoder.
bool TFFDecoder::ReadStreamPacket(AVPacket* pkt, int stream, bool& timedOut, bool wait)
{
    timedOut = false;
    const int64_t started = av_gettime_relative();
    while (!FEOFpkt) {
        int err = 0;
        const TReadResult rr = ReadPacket(pkt, err);
        if (rr == TReadResult::Again) {
            // One limit for the whole call, since started is set once and packets of other streams
            // do not renew it. The default of 30000 ms compares as 30,000,000 microseconds.
            // Without wait the first Again counts as a time-out.
            const int ms = ReadTimeout() > 0 ? ReadTimeout() : 30000;
            if (!wait || av_gettime_relative() - started > static_cast<int64_t>(ms) * 1000) {
                timedOut = true;
                return false;
            }
            av_usleep(1000);
            continue;
        }
        if (rr != TReadResult::Packet) {
            // Any other result, end or failure, sets both flags, so later calls return false
            // without reading.
            FEOFpkt = FEOF = true;
            return false;
        }
        if (pkt->stream_index == stream)
            return true;
        av_packet_unref(pkt);
    }
    return false;
}

#ifndef ORVANE_DECODER_OVERLAY

bool TFFDecoder::DecodeEntireVideoStream(const TDecodedFrameCB& cb, void* ptr, int stream_index)
{
    const int stream = PrepareVideoStream(stream_index);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    AVFramePtr frame;
    bool timedOut = false;
    while (ReadStreamPacket(pkt.get(), stream, timedOut)) {
        // These flags let the decoder leave a picture out; they are cleared so that it is
        // delivered.
        pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
        if (DecodeVideoPacketQVQ(codec, pkt.get(), frame) == 1 && cb)
            cb(frame.get(), pkt->stream_index, ptr);
        av_packet_unref(pkt.get());
    }
    if (timedOut)
        return false;
    // Reached only when the read did not time out. Each call with the drain packet gives one
    // picture held back; the first call without one ends the loop.
    MakeDrainPacket(pkt.get(), stream);
    while (DecodeVideoPacketQVQ(codec, pkt.get(), frame) == 1)
        if (cb)
            cb(frame.get(), stream, ptr);
    return true;
}

bool TFFDecoder::DecodeEntireVideoStreamEx(const TDecodedFrameCB& cb, void* ptr, int stream_index)
{
    const int stream = PrepareVideoStream(stream_index);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    AVFramePtr frame = MakeAVFrame();
    AVPacketPtr pkt = MakeAVPacket();
    if (!frame || !pkt)
        return false;
    // The slot remembers whether this decoder was already told that its input has ended. It may be
    // null, so each use tests it.
    TCodecSlot* slot = SlotOf(codec);
    const auto receiveAll = [&] {
        // One packet can release several pictures, so this empties the decoder. The frame's data
        // is released after the callback returns; a callback that keeps it needs its own
        // reference.
        while (avcodec_receive_frame(codec, frame.get()) >= 0) {
            if (cb)
                cb(frame.get(), stream, ptr);
            av_frame_unref(frame.get());
        }
    };
    // Reads through this walk's own end: the end flags stay as they were.
    for (int failures = 0;;) {
        SetLastRead(av_gettime_relative());
        const int err = av_read_frame(FileHandle(), pkt.get());
        if (err < 0) {
            // Failures count only while consecutive, as a good read sets them back to 0. EAGAIN
            // counts too and is followed by a pause of 1 ms.
            if (ReadFailureIsEnd(err) || ++failures >= kMaxReadFailures)
                break;
            if (err == AVERROR(EAGAIN))
                av_usleep(1000);
            continue;
        }
        failures = 0;
        if (pkt->stream_index == stream) {
            pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
            // After an end-of-input signal a decoder accepts no packets until it is flushed. An
            // earlier walk may have left it in that state.
            if (slot && slot->draining) {
                avcodec_flush_buffers(codec);
                slot->draining = false;
            }
            int r = avcodec_send_packet(codec, pkt.get());
            receiveAll();
            // EAGAIN means the packet was not taken because pictures were waiting. receiveAll has
            // made room, so the same packet is sent once more; otherwise it would be lost.
            if (r == AVERROR(EAGAIN) && avcodec_send_packet(codec, pkt.get()) >= 0)
                receiveAll();
        }
        av_packet_unref(pkt.get());
    }
    // A null packet signals the end of input. Setting draining makes the next walk flush first.
    if (!slot || !slot->draining) {
        avcodec_send_packet(codec, nullptr);
        if (slot)
            slot->draining = true;
    }
    receiveAll();
    return true;
}

bool TFFDecoder::DecodeVideoStreamWithCallback(int stream_index, const TDecodedVideoStreamWithCallback& cb, void* ptr)
{
    return DecodeEntireVideoStream([&](AVFrame* f, int, void* p) { if (cb) cb(p, f); }, ptr, stream_index);
}

bool TFFDecoder::DecodeIFrameStreams(void* ptr, const TDecodedIFrameStreams& cb, int64_t LastIFrameCount,
                                     int StreamIndex)
{
    const TPacketByPacket onePicturePerPacket(*this);
    const int stream = PrepareVideoStream(StreamIndex);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    AVFramePtr frame;
    bool started = false;
    int64_t keys = 0;
    bool timedOut = false;
    while (ReadStreamPacket(pkt.get(), stream, timedOut)) {
        bool decode = true;
        if (started && keys < LastIFrameCount) {
            decode = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            if (decode)
                ++keys;
        }
        if (decode) {
            pkt->flags &= ~(AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE);
            const bool got = DecodeVideoPacketQVQ(codec, pkt.get(), frame) == 1;
            if (got && cb)
                cb(ptr, frame.get());
            if (!started)
                started = got;
        }
        av_packet_unref(pkt.get());
    }
    if (timedOut)
        return false;
    MakeDrainPacket(pkt.get(), stream);
    while (DecodeVideoPacketQVQ(codec, pkt.get(), frame) == 1)
        if (cb)
            cb(ptr, frame.get());
    return true;
}

#endif  // ORVANE_DECODER_OVERLAY

bool TFFDecoder::DecodeFrames(void* ptr, const TDecodedFrame& cb, std::atomic<bool>& bCancel)
{
    const int stream = PrepareVideoStream(-1);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec)
        return false;
    // A cancel request made before this line is lost. Reaching the end sets the flag as well, so
    // the return value tells the two apart: true at the end, false when cancelled.
    bCancel = false;
    AVPacketPtr pkt = MakeAVPacket();
    AVFramePtr frame;
    TPictureMark mark;
    bool timedOut = false;
    while (!bCancel) {
        if (!ReadStreamPacket(pkt.get(), stream, timedOut)) {
            if (timedOut)
                return false;
            // The end: the pictures the decoder still holds, then done.
            MakeDrainPacket(pkt.get(), stream);
            while (DecodeVideoPacketQVQ(codec, pkt.get(), frame, &mark) == 1)
                if (cb)
                    cb(codec, mark.pkt_pos, frame->pkt_size, ptr);
            bCancel = true;
            return true;
        }
        if (DecodeVideoPacketQVQ(codec, pkt.get(), frame, &mark) == 1 && cb)
            cb(codec, mark.pkt_pos, frame->pkt_size, ptr);
        av_packet_unref(pkt.get());
    }
    return false;
}

namespace {

// The time stamp comes from the decoder's mark and not from the frame. The casts match %lld, since
// int64_t may be plain long.
std::string PictureLine(const AVFrame* f, int64_t decoderPts)
{
    return Fmt("pkt_pos=%lld|pkt_size=%d|pkt_pts=%lld|pkt_dts=%lld|coded_picture_number=%d",
               static_cast<long long>(f->pkt_pos), f->pkt_size, static_cast<long long>(decoderPts),
               static_cast<long long>(f->pkt_dts), f->coded_picture_number);
}

}  // namespace

// Each packet adds one line: good if its call gave a picture, bad if not. A picture that was only
// delayed adds a good line while draining, so ten packets with one picture held back give eleven
// lines.
bool TFFDecoder::DecodeAndRecordFrames(std::vector<std::string>& lstBad, std::vector<std::string>& lstGood,
                                       std::atomic<bool>& bCancel)
{
    const TPacketByPacket onePicturePerPacket(*this);
    const int stream = PrepareVideoStream(-1);
    if (stream < 0)
        return false;
    AVCodecContext* codec = OpenVideoCodec(stream);
    if (!codec || (FEOF && FEOFpkt))
        return false;
    AVPacketPtr pkt = MakeAVPacket();
    TPictureMark mark;
    bool timedOut = false;
    while (!bCancel) {
        if (!ReadStreamPacket(pkt.get(), stream, timedOut)) {
            if (timedOut)
                return false;
            MakeDrainPacket(pkt.get(), stream);
            while (QVDecodeVideo(codec, pkt.get(), false, &mark) > 0)
                lstGood.push_back(PictureLine(FDecodedFrame.get(), mark.pts));
            return true;
        }
        if (QVDecodeVideo(codec, pkt.get(), false, &mark) > 0)
            lstGood.push_back(PictureLine(FDecodedFrame.get(), mark.pts));
        else
            lstBad.push_back(Fmt("pkt_pos=%lld|pkt_size=%d|pkt_pts=%lld|pkt_dts=%lld|pkt_flags=%d|no_pic=1",
                                 static_cast<long long>(pkt->pos), pkt->size, static_cast<long long>(pkt->pts),
                                 static_cast<long long>(pkt->dts), pkt->flags));
        av_packet_unref(pkt.get());
    }
    return false;
}

// Encodes one mid-grey picture and writes the encoder's bytes as they are, without a container. It
// needs an FFmpeg build with an H.264 encoder and fails otherwise.
bool TFFDecoder::LoadBlankIFrame(int width, int height, int stream_index, const std::string& outputPath)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec || width <= 0 || height <= 0 || outputPath.empty())
        return false;
    AVCodecContextPtr enc(avcodec_alloc_context3(codec));
    if (!enc)
        return false;
    enc->codec_type = AVMEDIA_TYPE_VIDEO;
    enc->time_base = AVRational{1, 25};
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0)
        return false;
    AVFramePtr frame = MakeAVFrame();
    if (!frame)
        return false;
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->key_frame = 1;
    frame->pict_type = AV_PICTURE_TYPE_I;
    frame->pts = 0;
    // Allocates from the width, height and format set above, so those must come first.
    if (av_frame_get_buffer(frame.get(), 32) < 0)
        return false;
    // 4:2:0 chroma has half the rows, rounded up: 1081 rows of luma need 541. Filling linesize
    // times height also covers the padding at each row's end.
    const int chromaHeight = (height + 1) / 2;
    std::memset(frame->data[0], 128, static_cast<size_t>(frame->linesize[0]) * height);
    std::memset(frame->data[1], 128, static_cast<size_t>(frame->linesize[1]) * chromaHeight);
    std::memset(frame->data[2], 128, static_cast<size_t>(frame->linesize[2]) * chromaHeight);
    if (PrepareVideoStream(stream_index) < 0)
        return false;
    if (avcodec_send_frame(enc.get(), frame.get()) < 0)
        return false;
    // An encoder that holds pictures back gives them only when asked for the end.
    avcodec_send_frame(enc.get(), nullptr);
    std::string data;
    AVPacketPtr pkt = MakeAVPacket();
    while (avcodec_receive_packet(enc.get(), pkt.get()) == 0) {
        data.append(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
        av_packet_unref(pkt.get());
    }
    if (data.empty())
        return false;
    // Written aside and moved into place, so a failure leaves no half-written file.
    const std::string tmp = outputPath + ".tmp" + std::to_string(::getpid());
    {
        // The block closes the file before the rename. A failed open or write leaves the stream in
        // error, so the one test at the flush catches both.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) {
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    // On POSIX a rename replaces an existing file in one step, so a reader sees the old contents
    // or the new.
    std::filesystem::rename(tmp, outputPath, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace orvane

// Audio: converting decoded frames to the desired output format, reading converted
// audio in pieces, and three small stream queries.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

#include "FFLogger.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cstring>

namespace orvane {

using namespace ffdecode_detail;

namespace {

// av_get_sample_fmt_name() returns null for a value outside FFmpeg's list, and a null must not
// reach the %s of the log texts, so such a format is shown as "none".
const char* SampleFmtName(int fmt)
{
    const char* n = av_get_sample_fmt_name(static_cast<AVSampleFormat>(fmt));
    return n ? n : "none";
}

}  // namespace

// Puts one decoded frame into the audio buffer at byte offset and returns the bytes added, or a
// negative value on failure. param remembers the input format of the previous frame along with the
// resampler built for it, so a run of equal frames shares one resampler.
int TFFDecoder::ResampleAudioFrame(int offset, AVFrame* frame, TAudioParam& param)
{
    TFFLogger& log = TFFLogger::Instance();
    const int channels = frame->ch_layout.nb_channels;
    // A frame may carry just a channel count, or a layout that fails the check. It then gets
    // FFmpeg's default layout for that count, so the comparison and the resampler work with a
    // definite layout.
    AVChannelLayout inLayout{};
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && av_channel_layout_check(&frame->ch_layout))
        av_channel_layout_copy(&inLayout, &frame->ch_layout);
    else
        av_channel_layout_default(&inLayout, channels);

    if (av_channel_layout_compare(&inLayout, &param.channel_layout) != 0 || channels != param.channels ||
        frame->sample_rate != param.freq || frame->format != param.fmt) {
        if (param.channels != -1)
            log.Log(this, kClassName, llInfo,
                    Fmt("Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d channels",
                        param.st_idx, param.freq, SampleFmtName(param.fmt), param.channels, frame->sample_rate,
                        SampleFmtName(frame->format), channels));
        // The resampler is bound to the old input format. Dropping it here makes the conversion
        // branch build another from the values stored below.
        param.swr_ctx.reset();
        av_channel_layout_uninit(&param.channel_layout);
        av_channel_layout_copy(&param.channel_layout, &inLayout);
        param.channels = channels;
        param.freq = frame->sample_rate;
        param.fmt = frame->format;
    }
    // A layout can own an allocated channel map. It is released here, after param has taken its
    // copy and before the first early return.
    av_channel_layout_uninit(&inLayout);
    if (FDesireChannelLayout.nb_channels == 0)
        av_channel_layout_default(&FDesireChannelLayout, FDesireAudioChannels);

    const uint8_t* data = nullptr;
    int dataSize = 0;
    const int outBps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(FDesireAudioSampleFormat));
    if (av_channel_layout_compare(&param.channel_layout, &FDesireChannelLayout) == 0 &&
        param.channels == FDesireAudioChannels && param.freq == FDesireAudioSampleRate &&
        param.fmt == FDesireAudioSampleFormat) {
        // Already the output format: the real samples only, never the padded line.
        data = frame->data[0];
        // Counted from the samples, since linesize may include alignment: 1024 samples of 2
        // channels at 2 bytes give 4096 bytes.
        dataSize = frame->nb_samples * channels * outBps;
    } else {
        if (!param.swr_ctx) {
            SwrContext* swr = nullptr;
            if (swr_alloc_set_opts2(&swr, &FDesireChannelLayout, static_cast<AVSampleFormat>(FDesireAudioSampleFormat),
                                    FDesireAudioSampleRate, &param.channel_layout,
                                    static_cast<AVSampleFormat>(param.fmt), param.freq, 0, nullptr) >= 0 &&
                swr) {
                // param takes ownership before swr_init(), so the reset after a failed start also
                // frees the context. Failed allocation and failed start both arrive at the null
                // check below.
                param.swr_ctx.reset(swr);
                if (swr_init(swr) < 0) {
                    log.Log(this, kClassName, llFatal, "swr_init() failed");
                    param.swr_ctx.reset();
                }
            } else {
                swr_free(&swr);
            }
            const std::string what =
                Fmt("%d Hz %s %d channels to %d Hz %s %d channels", frame->sample_rate, SampleFmtName(frame->format),
                    channels, FDesireAudioSampleRate, SampleFmtName(FDesireAudioSampleFormat), FDesireAudioChannels);
            if (!param.swr_ctx) {
                SetLastError(AV_LOG_ERROR, "Can not resample " + what);
                return -1;
            }
            log.Log(this, kClassName, llInfo, "need resample " + what);
        }
        // The rate is the divisor in the capacity estimate that follows.
        if (frame->sample_rate <= 0)
            return AVERROR(EINVAL);
        // The product is widened to 64 bits before the division. 1024 samples from 44100 Hz to
        // 48000 Hz give 1114, and the extra 256 make 1370, leaving room for samples the resampler
        // kept from earlier calls.
        const int64_t capacity64 =
            static_cast<int64_t>(frame->nb_samples) * FDesireAudioSampleRate / frame->sample_rate + 256;
        // The limit leaves 64 bytes per sample position within an int, enough for 8 channels of 8
        // bytes.
        if (capacity64 > INT32_MAX / 64)
            return AVERROR(EINVAL);
        const int capacity = static_cast<int>(capacity64);
        const int bytes = av_samples_get_buffer_size(nullptr, FDesireAudioChannels, capacity,
                                                     static_cast<AVSampleFormat>(FDesireAudioSampleFormat), 0);
        if (bytes < 0)
            return bytes;
        if (!GrowResampledBuffer(bytes))
            return AVERROR(ENOMEM);
        // A single plane pointer is passed, so the desired sample format has to be an interleaved
        // one.
        uint8_t* out[1] = {FResampledBuffer.get()};
        // extended_data reaches every plane of planar audio, even with more channels than the data
        // array has entries. The result counts samples per channel, not bytes.
        const int n = swr_convert(param.swr_ctx.get(), out, capacity, const_cast<const uint8_t**>(frame->extended_data),
                                  frame->nb_samples);
        if (n < 0) {
            SetLastError(AV_LOG_ERROR, "swr_convert() failed: " + AVErrorText(n));
            return n;
        }
        // A completely filled buffer means that more output may still wait inside the resampler.
        // Initialising it again discards that rest, while the n samples already converted are
        // still delivered.
        if (n == capacity) {
            SetLastError(AV_LOG_ERROR, "warning: audio buffer is probably too small");
            swr_init(param.swr_ctx.get());
        }
        data = FResampledBuffer.get();
        dataSize = n * FDesireAudioChannels * outBps;
    }
    if (dataSize < 0)
        return AVERROR(EINVAL);
    AppendAudio(offset, data, dataSize);
    return dataSize;
}

// Makes room for at least the given number of bytes and keeps a larger buffer for reuse. Old
// contents are not carried over, so call it before converting, not between writing and reading.
bool TFFDecoder::GrowResampledBuffer(int bytes)
{
    if (static_cast<unsigned>(bytes) <= FResampledSize && FResampledBuffer)
        return true;
    // The resampler writes here: FFmpeg's padding goes with it.
    FResampledBuffer.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bytes) + AV_INPUT_BUFFER_PADDING_SIZE)));
    // The recorded size leaves out the padding. After a failed allocation it is 0, so the next
    // call tries again.
    FResampledSize = FResampledBuffer ? static_cast<unsigned>(bytes) : 0;
    if (!FResampledBuffer)
        SetLastError(AV_LOG_ERROR, "av_fast_malloc() failed");
    return FResampledBuffer != nullptr;
}

// Writes at offset, which must not be negative, and makes the audio end right after the new bytes:
// offset 4096 with 4096 bytes gives a Size of 8192. The vector may stay longer than that, so
// FWaveInfo.Size is the valid length, not FAudioBuffer.size().
void TFFDecoder::AppendAudio(int offset, const uint8_t* data, int dataSize)
{
    if (FAudioBuffer.size() < static_cast<size_t>(offset) + static_cast<size_t>(dataSize))
        FAudioBuffer.resize(static_cast<size_t>(offset) + static_cast<size_t>(dataSize));
    if (dataSize > 0)
        std::memcpy(FAudioBuffer.data() + offset, data, static_cast<size_t>(dataSize));
    // Growing the vector can move its memory, so the pointer is taken anew after each append.
    FWaveInfo.Buffer = FAudioBuffer.data();
    FWaveInfo.Size = offset + dataSize;
}

// Appends the resampler's held samples at offset and returns their size in bytes, or a negative
// value on failure. Without a resampler, as when the input already has the output format, nothing
// is held and the result is 0.
int TFFDecoder::FlushResampler(int offset, TAudioParam& param)
{
    if (!param.swr_ctx)
        return 0;
    // The samples the resampler's filter still holds belong to the end of the audio.
    const int capacity = swr_get_out_samples(param.swr_ctx.get(), 0) + 256;
    const int bytes = av_samples_get_buffer_size(nullptr, FDesireAudioChannels, capacity,
                                                 static_cast<AVSampleFormat>(FDesireAudioSampleFormat), 0);
    if (bytes < 0)
        return bytes;
    if (!GrowResampledBuffer(bytes))
        return AVERROR(ENOMEM);
    uint8_t* out[1] = {FResampledBuffer.get()};
    // Null input with a count of 0 tells the resampler that no more audio follows, so it gives out
    // its remainder.
    const int n = swr_convert(param.swr_ctx.get(), out, capacity, nullptr, 0);
    // A flushed resampler starts over: the next audio (after a seek) gets a fresh one.
    param.swr_ctx.reset();
    if (n < 0) {
        SetLastError(AV_LOG_ERROR, "swr_convert() failed: " + AVErrorText(n));
        return n;
    }
    const int dataSize = n * FDesireAudioChannels * av_get_bytes_per_sample(static_cast<AVSampleFormat>(FDesireAudioSampleFormat));
    if (dataSize > 0)
        AppendAudio(offset, FResampledBuffer.get(), dataSize);
    return dataSize;
}

// Feeds packets to the decoder until one yields audio, and returns true with that audio ready. A
// result of 0 from InternalDecodeAudio() means nothing came out yet and the next packet is needed.
bool TFFDecoder::DecodeAudio(int AStreamIndex)
{
    static const char* kWhat = "DecodeAudio()";
    const int stream = PrepareAudioStream(AStreamIndex);
    if (stream < 0)
        return false;
    if (FEOF && FEOFpkt) {
        SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
        return false;
    }
    AVCodecContext* codec = OpenAudioCodec(stream);
    if (!codec)
        return false;
    FLastPTS = AV_NOPTS_VALUE;
    AVPacketPtr pkt = MakeAVPacket();
    for (;;) {
        if (!NextDecodePacket(pkt.get(), stream, kWhat))
            return false;
        // Noted before av_packet_unref(), which clears data and size and would make any packet
        // look like the empty one that drains the decoder.
        const bool drain = !pkt->data && pkt->size == 0;
        const int r = InternalDecodeAudio(FAudioParam, codec, pkt.get());
        av_packet_unref(pkt.get());
        if (r > 0)
            return true;
        if (r < 0)
            return false;
        // An empty packet that brings out no audio means the decoder has nothing left, so this is
        // the real end of the stream.
        if (drain) {
            FEOF = true;
            SetLastError(AV_LOG_INFO, Fmt("%s.%s: stream eof reached.", kClassName, kWhat));
            return false;
        }
    }
}

// Hands out the converted audio in pieces and decodes more once the last piece is used up.
// FRemainsAudioSize counts the unread bytes at the tail: with 4096 bytes and reads of 1000, four
// calls return 1000 and the fifth returns 96. End of stream and errors both return -1.
int TFFDecoder::ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex)
{
    if (FRemainsAudioSize <= 0) {
        // A packet may convert to nothing (decoder delay): decode on until audio comes.
        bool ok = false;
        while ((ok = DecodeAudio(AStreamIndex)) && FWaveInfo.Size <= 0) {
        }
        if (!ok)
            return -1;
        FRemainsAudioSize = FWaveInfo.Size;
    }
    // A remainder larger than Size would put the read position before the start of the buffer.
    if (FRemainsAudioSize <= 0 || ACount < 0 || !FWaveInfo.Buffer || FRemainsAudioSize > FWaveInfo.Size)
        return -1;
    const int count = std::min(ACount, FRemainsAudioSize);
    // With a null ABuffer the call reports how much a read would deliver and consumes nothing.
    if (ABuffer) {
        std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize), static_cast<size_t>(count));
        FRemainsAudioSize -= count;
    }
    return count;
}

// The stream belongs to the open format context, so the pointer must not be freed or used after
// the file is closed.
AVStream* TFFDecoder::GetStreamContext(int idx)
{
    AVFormatContext* fc = FileHandle();
    if (!fc || idx < 0 || idx >= static_cast<int>(fc->nb_streams))
        return nullptr;
    return fc->streams[idx];
}

// Turns a timestamp in the stream's time base into seconds: 180000 at 1/90000 gives 2.0. An unset
// timestamp, a bad index and a true zero all return 0, so callers cannot tell them apart.
double TFFDecoder::Writer_Print_Time(int idx, double ts)
{
    // AV_NOPTS_VALUE is a power of two in magnitude, which a double holds exactly, so testing for
    // equality works.
    if (ts == static_cast<double>(AV_NOPTS_VALUE) || ts == 0)
        return 0;
    const AVStream* st = GetStreamContext(idx);
    if (!st || st->time_base.den == 0)
        return 0;
    return ts * st->time_base.num / st->time_base.den;
}

// Lists the hardware device types known to the FFmpeg library in use, separated by commas. No
// encoder is looked up and no device is opened, so a listed type may still be unusable on this
// machine.
std::string TFFDecoder::SupportedHardwareEncoders()
{
    std::string out;
    AVHWDeviceType t = AV_HWDEVICE_TYPE_NONE;
    // AV_HWDEVICE_TYPE_NONE both starts the iteration and marks its end.
    while ((t = av_hwdevice_iterate_types(t)) != AV_HWDEVICE_TYPE_NONE) {
        if (!out.empty())
            out += ",";
        out += av_hwdevice_get_type_name(t);
    }
    return out;
}

}  // namespace orvane

#pragma once
// Records and event types shared by the transcoder (TFFEncoder) and the converter
// that runs one of its tasks (TFFmpeg).

#include <cstdint>
#include <functional>
#include <string>

struct AVFrame;

namespace orvane {

class TFFmpeg;

// A decoded picture as the frame hook sees it: eight plane pointers and eight line
// sizes, valid only during the hook call. Read-only: the planes may be shared with
// the decoder's reference pictures.
struct TFrameHookPicture {
    const uint8_t* data[8];
    int32_t linesize[8];
    // The decoded frame these planes belong to, when the planes are the frame's own: a
    // handler that keeps the picture beyond the call takes a reference (av_frame_ref)
    // instead of copying it. Null when the planes are a copy.
    const AVFrame* Frame = nullptr;
};

struct TFrameHookInfo {
    int32_t TaskIndex = 0;
    int32_t FrameNumber = 0;   // pictures of this input stream so far, the current one included
    const TFrameHookPicture* Picture = nullptr;
    int32_t PixFmt = -1;       // AVPixelFormat of the picture
    int32_t Width = 0;
    int32_t Height = 0;
    int64_t PTS = 0;           // microseconds
};

struct TTerminateInfo {
    int TaskIndex = 0;         // -1 for the event after the last task
    bool Finished = false;     // the task (or, for -1, the whole run) came to its end
    bool Exception = false;
    std::string ExceptionMsg;
};

struct TInputOptions {
    std::string FileName;
    std::string Options;  // FFmpeg input options, e.g. "-f mpegts -vsync passthrough"
    std::string Presets;
    intptr_t Tag = 0;
    void* Data = nullptr;
};

struct TOutputOptions {
    std::string FileName;
    std::string Options;  // FFmpeg output options, e.g. "-map 0:0 -an -sn -f null"
    std::string Presets;
    bool AudioInputHook = false;
    bool AudioOutputHook = false;
    bool VideoInputHook = false;
    bool VideoOutputHook = false;
    int32_t VideoHookBitsPixel = 32;
    bool FrameInputHook = false;
    bool FrameOutputHook = false;
    intptr_t Tag = 0;
    void* Data = nullptr;
};

// Every field cleared, VideoHookBitsPixel 32.
inline void InitInputOptions(TInputOptions& o)
{
    o = TInputOptions{};
}
inline void InitOutputOptions(TOutputOptions& o)
{
    o = TOutputOptions{};
}

// The converter's frame hook: (sender, picture, pixel format, frame number, width,
// height, PTS in microseconds, pkt_pos, pkt_size, coded_pic_num, pict_type, pkt_pts,
// pkt_dts, pkt_flags).
using TFFFrameHookEvent =
    std::function<void(TFFmpeg* sender, const TFrameHookPicture* picture, int pixFmt, int frameNumber, int width,
                       int height, int64_t pts, int64_t pkt_pos, int64_t pkt_size, int64_t coded_pic_num,
                       int pict_type, int64_t pkt_pts, int64_t pkt_dts, int pkt_flags)>;

}  // namespace orvane

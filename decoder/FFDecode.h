#pragma once
// The decoder component: binding the FFmpeg libraries, opening a media file (with or
// without a forced input format) or adopting a context opened elsewhere, the stream counts,
// and the read-only information texts about the open file and its streams.
//
// A decoder reports failures as a False/empty result plus LastErrMsg, and logs each report
// through the process logger. Only a missing FFmpeg library raises (EDecoderLibError).

#include "AVPtr.h"
#include "FFOptions.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

// "Library %s not loaded." when a decoder is asked to open without its libraries.
class EDecoderLibError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The libraries a decoder needs, in the order they are checked.
enum class TLibrary { avUtil, swScale, swResample, avCodec, avFormat, avFilter };

// Test seam: the major version LoadAVLib accepts for a library (by base name, e.g.
// "avformat"). Setting a value other than the linked one makes LoadAVLib fail for it;
// ResetAVLibExpectations restores the versions this build was made against.
void SetAVLibExpectedMajor(const std::string& baseName, int major);
void ResetAVLibExpectations();

struct TFileStreamInfo {
    int64_t StartTime = AV_NOPTS_VALUE;
    int64_t Duration = -1;
    int32_t BitRate = -1;
    int32_t Year = -1;
    int32_t Track = -1;
    std::string Title, Author, Copyright, Comment, Album, Genre;
};

struct TAudioStreamInfo {
    std::string Language;
    std::string CodecName;
    int64_t StartTime = -1;
    int64_t StartTimeScaled = -1;
    int64_t Duration = -1;
    int64_t DurationScaled = -1;
    int32_t BitRate = -1;
    int32_t Channels = -1;
    int32_t SampleRate = -1;
    int32_t SampleFormat = -1;
};

struct TVideoStreamInfo {
    std::string Language;
    std::string CodecName;
    int64_t StartTime = -1;
    int64_t StartTimeScaled = -1;
    int64_t Duration = -1;
    int64_t DurationScaled = -1;
    int32_t BitRate = -1;
    int32_t Height = -1;
    int32_t Width = -1;
    float SampleAspectRatio = -1.0f;
    float DisplayAspectRatio = -1.0f;
    AVRational SAR{0, 1};
    AVRational DAR{0, 1};
    int32_t PixFmt = -1;
    AVRational FrameRate{0, 1};
};

struct TSubtitleStreamInfo {
    std::string Language;
    std::string CodecName;
    int32_t SubFormat = -1;  // 0 bitmap, 1 text, -1 other or unknown
};

// A copy of the program record; its pointers still point into the open context.
using TAVProgram = AVProgram;

// Number texts as FFmpeg's stream dump prints them, always with "." as the decimal separator.
namespace ffdecode_text {
std::string FormatRate(double value, const std::string& suffix);
std::string FormatTimestamp(int64_t t, AVRational timeBase);
std::string FormatDuration(int64_t microseconds);
std::string FormatSize(int64_t bytes);
// The general form of a real number: up to 15 significant digits without trailing
// zeros, fixed-point from 0.00001 on and "dE-n" below; "." whatever the locale.
std::string FormatFloat(double value);
// Splits an option text into words by the Windows command-line rules.
std::vector<std::string> SplitCommandLine(const std::string& text);
}  // namespace ffdecode_text

class TCustomDecoder {
public:
    using TBeforeFindStreamInfoEvent = std::function<void(TCustomDecoder* sender, AVFormatContext* formatContext)>;

    TCustomDecoder();
    virtual ~TCustomDecoder();
    TCustomDecoder(const TCustomDecoder&) = delete;
    TCustomDecoder& operator=(const TCustomDecoder&) = delete;

    // Milliseconds; 0 or less switches the timeout off.
    int ReadTimeout() const { return FReadTimeout.load(); }
    void SetReadTimeout(int ms) { FReadTimeout.store(ms); }
    int WriteTimeout() const { return FWriteTimeout; }
    void SetWriteTimeout(int ms) { FWriteTimeout = ms; }

    // Libraries: process-wide, one load serves every decoder.
    bool LoadAVLib(const std::string& path);
    static bool AVLibLoaded();
    static void UnloadAVLib();

    bool LoadFile(const std::string& fileName, const std::string& formatName = {});
    bool LoadFileEx(const std::string& fileName, const std::string& formatName = {});
    bool LoadFileQV(const std::string& fileName, const std::string& formatName, bool GetSideData);

    AVFormatContext* FileHandle() const { return FFileHandle; }
    // Adopts a context opened by somebody else; the decoder never closes it.
    virtual void SetFileHandle(AVFormatContext* Value);
    virtual void CloseFile();
    virtual void RefreshStreamInfo();

    bool IsAudioStream(int AStreamIndex);
    bool IsVideoStream(int AStreamIndex);
    bool IsSubtitleStream(int AStreamIndex);
    bool IsDataStream(int AStreamIndex);

    std::string FileName();
    std::string FormatName();
    std::string FormatLongName();
    int64_t FileSize() const { return FFileSize; }
    const std::string& ForceFormat() const { return FForceFormat; }
    bool GetLongCodecName() const { return FGetLongCodecName; }
    void SetGetLongCodecName(bool v) { FGetLongCodecName = v; }
    int StreamCount() const { return FStreamCount; }
    int ProgramCount() const { return FProgramCount; }
    int AudioStreamCount() const { return FAudioStreamCount; }
    int VideoStreamCount() const { return FVideoStreamCount; }
    int SubtitleStreamCount() const { return FSubtitleStreamCount; }
    int DataStreamCount() const { return FDataStreamCount; }
    int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
    int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
    int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }
    int FirstDataStreamIndex() const { return FFirstDataStreamIndex; }
    // The raw codec of the format named to LoadFileEx (AV_CODEC_ID_NONE for a container).
    int VideoCodecID() const { return FVideoCodecID; }
    const std::string& LastErrMsg() const { return FLastErrMsg; }
    bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
    void SetTriggerEventInMainThread(bool v) { FTriggerEventInMainThread = v; }
    void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent e) { FOnBeforeFindStreamInfo = std::move(e); }
    bool SideData() const { return FSideData; }

    bool opt_default(const std::string& opt, const std::string& arg);
    bool DefaultOptions(const std::string& AOptions);
    bool SupportDXVA2();

    // The I/O interrupt check that FFmpeg polls during blocking reads; non-zero aborts.
    int InterruptCallback();
    // Relative clock (microseconds) of the last I/O start; 0 cancels a running open or
    // read at once, INT64_MAX switches the timeout off.
    int64_t LastRead() const { return FLastRead.load(); }
    void SetLastRead(int64_t v) { FLastRead.store(v); }

    // Stream information and texts.
    TFileStreamInfo FileStreamInfo();
    TAudioStreamInfo AudioStreamInfos(int Index);
    TVideoStreamInfo VideoStreamInfos(int Index);
    TSubtitleStreamInfo SubtitleStreamInfos(int Index);
    TAudioStreamInfo FirstAudioStreamInfo() { return AudioStreamInfos(-1); }
    TVideoStreamInfo FirstVideoStreamInfo() { return VideoStreamInfos(-1); }
    TSubtitleStreamInfo FirstSubtitleStreamInfo() { return SubtitleStreamInfos(-1); }
    TAVProgram Programs(int Index);
    std::string FileInfoText();
    std::string ExtractFileHandleMetadata();
    std::string ExtractFileHandleStartTime();
    std::string ExtractFileHandleDuration();
    std::string ExtractFileSize();
    std::string ExtractFileBitrate();
    std::string ExtractStreamMetadata(int i);

protected:
    void SetLastError(int avLevel, const std::string& text);
    void CheckDecoderLibs();
    // False when the event could not run because the open was cancelled or timed out
    // while it waited for the main thread; the handler's exception passes through.
    bool DoBeforeFindStreamInfo();
    // Runs after a successful open, before the options are reset.
    virtual void AfterOpen() {}
    TFFOptions& Options() { return FOptions; }

private:
    enum class TOpenKind { Plain, Ex, QV };
    bool OpenInput(const std::string& fileName, const std::string& formatName, TOpenKind kind);
    bool OpenContext(const std::string& fileName, const AVInputFormat* fmt, AVFormatContextPtr& out, int& err);
    bool MediaTypeIs(int AStreamIndex, AVMediaType type);
    AVStream* SelectStream(int Index, AVMediaType type, int firstIndex, const char* kind);
    std::string CodecText(const AVCodecParameters* par) const;
    void DumpStreamFormat(std::vector<std::string>& lines, unsigned i);
    static int InterruptCallbackThunk(void* opaque);
    // The path of the open input: the name given to the opener, or an adopted context's URL.
    std::string ContextPath() const;

    AVFormatContext* FFileHandle = nullptr;
    AVFormatContextPtr FOwnedHandle;  // set exactly when the decoder opened FFileHandle
    TFFOptions FOptions;
    bool FOwnHandle = false;
    std::string FOpenedName;  // the name the decoder opened FFileHandle by
    std::string FLastErrMsg;
    std::string FForceFormat;
    int FVideoCodecID = -1;
    int FAudioCodecID = -1;
    int FSubtitleCodecID = -1;
    int64_t FFileSize = -1;
    int FStreamCount = -1;
    int FProgramCount = -1;
    int FAudioStreamCount = -1;
    int FVideoStreamCount = -1;
    int FSubtitleStreamCount = -1;
    int FDataStreamCount = -1;
    int FFirstAudioStreamIndex = -1;
    int FFirstVideoStreamIndex = -1;
    int FFirstSubtitleStreamIndex = -1;
    int FFirstDataStreamIndex = -1;
    bool FTriggerEventInMainThread = true;
    bool FGetLongCodecName = true;
    std::atomic<int64_t> FLastRead{0};
    std::atomic<int> FReadTimeout{30000};
    int FWriteTimeout = 30000;
    TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
    std::string FDefaultOptions;
    bool FSideData = false;
};

// The decoder component. Decoding, seeking and the table builders extend it; for now it
// adds the picture converter settings that opening hands over.
class TFFDecoder : public TCustomDecoder {
public:
    TFFDecoder();
    ~TFFDecoder() override;

    void RefreshStreamInfo() override;
    void CloseFile() override;

    int BitmapBitsPixel() const { return FBitmapBitsPixel; }
    void SetBitmapBitsPixel(int bits) { FBitmapBitsPixel = bits; }
    // Scaler flags of the picture converter (bicubic until the options name others).
    int64_t SwsFlags() const { return FSwsFlags; }

protected:
    void AfterOpen() override;

private:
    int FBitmapBitsPixel = 24;
    int64_t FSwsFlags;
};

}  // namespace orvane

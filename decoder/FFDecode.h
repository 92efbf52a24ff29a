#pragma once
// The decoder component: binding the FFmpeg libraries, opening a media file (with or
// without a forced input format) or adopting a context opened elsewhere, the stream counts,
// and the read-only information texts about the open file and its streams.
//
// A decoder reports failures as a False/empty result plus LastErrMsg, and logs each report
// through the process logger. Only a missing FFmpeg library raises (EDecoderLibError).

#include "AVPtr.h"
#include "FFOptions.h"

#include <array>
#include <atomic>
#include <deque>
#include <cstdint>
#include <climits>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

struct AVFilterContext;
struct AVCodecParserContext;
class QImage;
namespace orvane {
class TStream;
class TSQLiteTable;
class TIntList;
class TMemoryStream;
class TDataSet;
class TFormatConverter;
struct TDIB;
}
struct AVFilterGraph;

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
    // The overlay's way of opening: LoadFile and LoadFileEx probe as far as FFmpeg does and
    // add the non-blocking flag. On in the overlay's build; a program that shares the
    // indexer's build (one decoder build per program) switches it on for its decoders.
    bool OverlayOpening() const { return FOverlayOpening; }
    void SetOverlayOpening(bool v) { FOverlayOpening = v; }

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
    // Whether FileHandle is this decoder's own context (false for an adopted one).
    bool OwnsFileHandle() const { return FOwnHandle; }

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
    bool FProbeWhole = false;  // this open probes without the 320-byte bound
#ifdef ORVANE_DECODER_OVERLAY
    bool FOverlayOpening = true;
#else
    bool FOverlayOpening = false;
#endif
};

// Seek flags; each member has the value of FFmpeg's seek flag of the same meaning, so a
// set of them is passed to FFmpeg as it is.
enum TSeekFlag : unsigned { sfBackward = 1, sfByte = 2, sfAny = 4, sfFrame = 8 };
using TSeekFlags = unsigned;

enum class TDecodeType { dtBoth, dtVideo, dtAudio };
enum class TDecodeResult { drVideo, drAudio, drError, drSubtitle };

// Plane pointers and line sizes of a packed picture.
struct TAVPicture {
    uint8_t* data[8] = {};
    int linesize[8] = {};
};

// The last decoded picture. Buffer holds a packed copy (alignment 1) owned by the decoder.
struct TFrameInfo {
    int32_t PixFmt = -1;
    int Width = -1;
    int Height = -1;
    bool IsKeyFrame = false;
    bool IsInterlaced = false;
    bool IsTopFieldFirst = false;
    int32_t PictureType = 0;
    int64_t PTS = AV_NOPTS_VALUE;          // microseconds from the stream's start time
    int64_t OriginalDTS = AV_NOPTS_VALUE;  // stream time base
    int64_t OriginalPTS = AV_NOPTS_VALUE;
    int StreamIndex = -1;
    int64_t Position = -1;  // byte position of the packet the picture came from
    bool Ready = false;
    TAVPicture Picture;
    uint8_t* Buffer = nullptr;
    int Size = 0;
    AVFrame* Frame = nullptr;  // the decoder's frame the copy was taken from; valid until the next decode
};

// The last decoded audio, converted to the desired format; Buffer belongs to the decoder.
struct TWaveInfo {
    int Channels = 0;
    int SampleRate = 0;
    int32_t SampleFormat = 0;
    int BytesPerSample = 0;
    int BytesPerSecond = 0;
    int64_t PTS = 0;  // microseconds
    int64_t OriginalDTS = 0;
    int64_t OriginalPTS = 0;
    int StreamIndex = 0;
    bool Ready = false;
    uint8_t* Buffer = nullptr;
    int Size = 0;
    int64_t Duration = 0;  // microseconds
};

// The resampler's present input format.
struct TAudioParam {
    int freq = -1;
    int channels = -1;
    AVChannelLayout channel_layout{};
    int32_t fmt = -1;
    SwrContextPtr swr_ctx;
    int st_idx = -1;
};

// What a one-packet step tells about the picture that came out: its packet's byte
// position and its picture type (1..7 for I, P, B, S, SI, SP, BI).
struct TPictureMark {
    int64_t pkt_pos = -1;
    int pict_type = 0;
    int64_t pts = AV_NOPTS_VALUE;  // the picture's time stamp as the decoder gave it (stream time base)
};

// The decoder component: chooses and decodes streams, seeks, and converts pictures.
// One thread uses a decoder at a time.
class TFFDecoder : public TCustomDecoder {
public:
    TFFDecoder();
    ~TFFDecoder() override;

    void RefreshStreamInfo() override;
    void CloseFile() override;
    virtual void FreeResampler();
    virtual bool Seek(int64_t APTS, TSeekFlags ASeekFlags);

    int BitmapBitsPixel() const { return FBitmapBitsPixel; }
    void SetBitmapBitsPixel(int bits) { FBitmapBitsPixel = bits; }
    // Scaler flags of the picture converter (bicubic until the options name others).
    int64_t SwsFlags() const { return FSwsFlags; }

    // The end of the input has been reported (the EOF property; EOF itself is a C macro).
    bool Eof() const { return FEOF; }
    // Why the input could not be read at all since it was opened (its first read failed, and
    // not at its end); empty when it could.
    const std::string& ReadFailure() const { return FReadFailure; }
    const TFrameInfo& FrameInfo() const { return FPicture; }
    const TWaveInfo& WaveInfo() const { return FWaveInfo; }
    // The byte position the demuxer has read to; -1 without a file.
    int64_t Position();
    const std::string& VideoFilters() const { return Fvfilters; }
    void SetVideoFilters(const std::string& v) { Fvfilters = v; }
    int DesireAudioChannels() const { return FDesireAudioChannels; }
    void SetDesireAudioChannels(int v);
    int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
    void SetDesireAudioSampleRate(int v);
    AVFrame* AudioFrameInfo() const { return FAudioDecodedFrame.get(); }
    const std::string& SubtitleType() const { return FSubtitleType; }
    const std::string& SubtitleText() const { return FSubtitleText; }
    const std::string& SubtitleCodecName() const { return FSubtitleCodecName; }
    int DesireVideoIndex() const { return FDesireVideoIndex; }
    int DesireAudioIndex() const { return FDesireAudioIndex; }
    int SeekIndex() const { return FSeekIndex; }
    // Chooses the video stream that the next decoding call and every seek address, as that
    // call would; the index, or -1 (LastErrMsg says why).
    int ChooseVideoStream(int AStreamIndex) { return PrepareVideoStream(AStreamIndex); }
    AVRational FrameRate() const { return FFrameRate; }

    // Decode loop.
    bool Decode(int AStreamIndex);
    TDecodeResult Decode(TDecodeType AType);
    int QVDecodeVideo(AVCodecContext* ACodec, AVPacket* APacket, bool bRenderPicture, TPictureMark* AMark = nullptr);
    int QVDecodeAudio(AVCodecContext* LAudioCodec, const AVPacket* LPacket);
    int QVDecodeSubtitle(AVCodecContext* LSubtitleCodec, const AVPacket* LPacket);

    // Audio.
    bool DecodeAudio(int AStreamIndex);
    int ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex);
    AVStream* GetStreamContext(int idx);
    double Writer_Print_Time(int idx, double ts);
    std::string SupportedHardwareEncoders();

    // Seeking.
    bool SeekEx(int64_t APTS, TSeekFlags ASeekFlags);
    bool SeekQV(int64_t offset);
    void FlushQV();
    bool GotoBegin();
    bool GotoEnd();
    bool GotoFrame(int64_t IFramePOS, int64_t TargetPOS);
    bool GotoFrame(int64_t IFramePTS, int64_t TargetPTS, int iSteps, int64_t TargetPkt_Pos);

    // Next-picture decoding. The caller's frame is made when empty and stays the caller's.
    int DecodeVideoPacketQVQ(AVCodecContext* ACodec, AVPacket* APacket, AVFramePtr& pFrame,
                             TPictureMark* AMark = nullptr);
    bool DecodeVideoStreamQVQ(int stream_index, int64_t& Pos, int64_t& codedPicNum, AVFramePtr& pFrame);
    bool DecodeVideoStreamQVQPTS(int stream_index, int64_t& PTS, int64_t& codedPicNum, AVFramePtr& pFrame);
    bool DecodeVideoStreamQVSubtitle(int stream_index, int64_t& Pos, int64_t& codedPicNum);
    bool DecodeVideoStreamQVAudio(int stream_index, int64_t& Pos, int64_t& codedPicNum);
    // The same loop converting each picture into the current picture (FrameInfo) and, when
    // bmp is given, into bmp (BitmapBitsPixel deep). QV answers the picture's packet
    // position in Pos, QV2 its best-effort time stamp (stream time base).
    bool DecodeVideoStreamQV(int stream_index, int64_t& Pos, int64_t& codedPicNum, QImage* bmp);
    bool DecodeVideoStreamQV2(int stream_index, int64_t& Pos, int64_t& codedPicNum, QImage* bmp);

    // Whole-stream decoding from the present position to the end; the frame handed to a
    // callback is the operation's own and valid during the call only.
    using TDecodedFrameCB = std::function<void(AVFrame* pFrame, int stream_index, void* ptr)>;
    using TDecodedVideoStreamWithCallback = std::function<void(void* ptr, AVFrame* pFrame)>;
    using TDecodedIFrameStreams = std::function<void(void* ptr, AVFrame* pFrame)>;
    using TDecodedFrame = std::function<void(AVCodecContext* avctx, int64_t pkt_pos, int64_t pkt_size, void* ptr)>;
#ifndef ORVANE_DECODER_OVERLAY
    // Absent from the overlay's build of the component.
    bool DecodeEntireVideoStream(const TDecodedFrameCB& cb, void* ptr, int stream_index);
    bool DecodeEntireVideoStreamEx(const TDecodedFrameCB& cb, void* ptr, int stream_index);
    bool DecodeVideoStreamWithCallback(int stream_index, const TDecodedVideoStreamWithCallback& cb, void* ptr);
    bool DecodeIFrameStreams(void* ptr, const TDecodedIFrameStreams& cb, int64_t LastIFrameCount, int StreamIndex);
#endif
    bool DecodeFrames(void* ptr, const TDecodedFrame& cb, std::atomic<bool>& bCancel);
    bool DecodeAndRecordFrames(std::vector<std::string>& lstBad, std::vector<std::string>& lstGood,
                               std::atomic<bool>& bCancel);
    // Encodes one mid-grey key picture with H.264 and writes its packets to `outputPath`.
    bool LoadBlankIFrame(int width, int height, int stream_index, const std::string& outputPath);

    // Picture conversion and frame buffers.
    // The picture as a binary PPM ("P6\r%d %d\r255\r" + RGB24), fitted into iWidth x iHeight
    // (0 x 0: as it is), written to the caller's buffer of lCapacity bytes; lData := its length.
    bool ConvertFrame2RGBQV(const AVFrame* pFrame, int iWidth, int iHeight, uint8_t* pData, int64_t& lData,
                            int64_t lCapacity);
    // The frame's picture packed (alignment 1) into the caller's buffer of exactly lBufferSize bytes.
    static bool CopyFrameBuffer(const AVFrame* pFrame, uint8_t* pBuffer, int64_t lBufferSize);
    // A frame shaped like pFrame whose planes lie in a new packed buffer (picture not copied).
    static AVFramePtr CopyFrame(const AVFrame* pFrame, AVMallocPtr<uint8_t>& pBuffer, int64_t& lBufferSize);
    // The packed size of pFrame's picture, or of the decoder's own frame when pFrame is null.
    int64_t GetBufferSize(const AVFrame* pFrame = nullptr) const;
    static bool FreeBuffer(AVMallocPtr<uint8_t>& ptr);
    static bool FreeVideoFrame(AVFramePtr& pFrame);
    // Opens a file's best video stream and its decoder apart from this component.
    static bool LoadFileForVideoDecoding(const std::string& FilePath, const AVCodec*& pCodec,
                                         AVCodecContextPtr& pCodecCtx, AVFormatContextPtr& pFmtCtx,
                                         AVStream*& pStream, int& VideoIndex);
    static bool CloseFileForVideoDecoding(AVCodecContextPtr& pCodecCtx, AVFormatContextPtr& pFmtCtx);
    // A packed picture (alignment 1) of the given format and size converted to RGB by the
    // decoder's picture converter: its bitmap, or its RGB rows (packed, B,G,R[,x]). Both
    // belong to the converter and stay valid until its next conversion; null (and
    // LastErrMsg) when the picture cannot be converted.
    const QImage* YUV2Bitmap(const uint8_t* ptrSrcData, int format, int width, int height);
    const uint8_t* YUV2Buffer(const uint8_t* ptrSrcData, int format, int width, int height);
    // Feeds one empty packet to a decoder context of its own that has no codec; touches
    // nothing of this decoder. True.
    bool DecodeVideoFrame();

    // Motion vectors of the last decoded picture (present when the file was opened asking
    // for side data): 40-byte records as FFmpeg exports them.
    static int GetMVRecordSize() { return 40; }
    // Writes the records that move a block; true when at least one was written.
    bool GetMVData(TStream& ms, int& mvCounts);
    // A raw copy of the motion-vector entry; the block is the caller's and is reused when large enough.
    bool GetSideData(std::vector<uint8_t>& ptr, int64_t& ptrSize);
    // One text line per record: source, block size, source and destination, displacement.
    bool GetSideData(std::vector<std::string>& lst);

    // Frame digests: 32 upper-case hex digits, or empty.
    std::string FrameMD5(const std::string& MediaType);
    // The digest of one picture as FrameMD5 takes it (its packed raw bytes).
    static std::string PictureMD5(const AVFrame* frame);
    // The digest of one audio frame's samples as signed 16-bit little-endian.
    static std::string AudioMD5(const AVFrame* frame);

    // Value names of the tables: FFmpeg's numbers as stored words, and a frame's value
    // list (one text per column, in the order of ColumnNames) read by column name.
    static const std::array<const char*, 30>& ColumnNames();
    static std::string GetColumnValue(const std::vector<std::string>& aFrameInfo, const std::string& ColumnName);
    static std::string GetPictureType(int idx);
    static std::string GetPixFmt(int idx);
    static std::string GetColorRange(int idx);
    static std::string GetChromaLocation(int idx);
    static std::string GetAudioFmt(int idx);
    static std::string GetChannelLayout(int idx);
    static double GetPktDuration(double dFrameRate);
    // The video codecs the loaded FFmpeg can decode, by name, joined by ",".
    static std::string GetDecoders();
#ifndef ORVANE_DECODER_OVERLAY
    static bool GetFFmpegTimeBase(double fps, int& num, int& dem);
#endif

    // Packet tables into frame rows: from the present read position to the end, one row of
    // the caller's record per packet of a video, audio, subtitle or data stream, handed to
    // the callback (sType: "Video", "Audio", "Subtitle", "Data") before the record's Post.
    // True when the end of the input was reached; false when cancelled or set-up failed.
    using TDecodedStreamFrame3 = std::function<void(TSQLiteTable& obj, void* ptr, const std::string& sType,
                                                    int64_t curPosition, int64_t FileSize)>;
    bool ParseStreams(TSQLiteTable& obj, void* ptr, const TDecodedStreamFrame3& cb, std::atomic<bool>& bCancel);
    bool DecodeVideoStreams(TSQLiteTable& obj, void* ptr, const TDecodedStreamFrame3& cb, std::atomic<bool>& bCancel);
    // Packet fields with times in seconds (six decimals); decodes only where the fields do
    // not suffice, and reports B-frames, repeated video packet positions and (under a
    // forced format) implausible picture sizes. sType is "video", "audio", ...
    // The per-frame table of the walk into a data set of at least 35 fields (by position):
    // one row per packet of the chosen video and audio streams and of the first subtitle
    // stream; VideoCount and AudioCount end as the number of such rows minus one.
    using TDecodedStreamFrame = std::function<void(TDataSet& ds, void* ptr, const std::string& sType,
                                                   int64_t curPosition, int64_t FileSize)>;
    bool DecodeStreams(TDataSet& tbDataSet, int64_t& VideoCount, int64_t& AudioCount, void* ptr,
                       const TDecodedStreamFrame& cb, std::atomic<bool>& bCancel);
    // The per-packet table of every video, audio and subtitle stream: 35 fields by position
    // (times in seconds to four places), or the same values as text rows, one line per
    // packet with items separated by character 2 and quoted where needed.
    using TDecodedStreamFrame2 = std::function<void(std::vector<std::string>& lstRow, void* ptr,
                                                    const std::string& sType, int64_t curPosition, int64_t FileSize)>;
    // The same walk into 51 fields, with step and elapsed video times for inputs without
    // B-frames and running audio sample positions.
    bool DecodeStreamsEx(TDataSet& tbDataSet, void* ptr, const TDecodedStreamFrame& cb, bool& bHasBFrame,
                         std::atomic<bool>& bCancel);
    bool DecodeStreamsExShort(TDataSet& tbDataSet, void* ptr, const TDecodedStreamFrame& cb, bool& bHasBFrame,
                              std::atomic<bool>& bCancel);
    bool DecodeStreamsEx2(std::vector<std::string>& lst, void* ptr, const TDecodedStreamFrame2& cb, bool& bHasBFrame,
                          std::atomic<bool>& bCancel);
    // FFmpeg's best-effort time stamp rule, with counters kept per decoder context.
    int64_t GuessCorrectPts(AVCodecContext* ctx, int64_t reordered_pts, int64_t dts);
    bool DecodeStreamsEx3(TSQLiteTable& obj, void* ptr, const TDecodedStreamFrame3& cb, bool& bHasBFrame,
                          bool& bHasBadPosData, std::atomic<bool>& bCancel, bool& bGarbageData, double vidTB,
                          double audTB, double subTB, double datTB, bool bForcedFormat);

    // Packet lists: one "video|pos|size|pts|dts" line per packet (media words "video",
    // "audio", "subtitle", "data"); false without a video stream.
    bool CollectPacketInfo(std::vector<std::string>& lst);
    // A walk handing each video packet's position, size, picture type and picture size (and
    // each audio and subtitle packet) to the callback; ptrData is valid during the call only.
    using TParsedStreamFrame = std::function<void(void* ptr, const std::string& sType, int64_t curPosition,
                                                  int64_t FileSize, int64_t PktPos, int64_t PktSize,
                                                  const std::string& PicType, int Width, int Height, QImage* bmp,
                                                  const uint8_t* ptrData)>;
#ifdef ORVANE_DECODER_OVERLAY
    // The overlay's walk first jumps to just before the byte position StartingPos (0: no jump).
    bool ParseStreamsEx(void* ptr, const TParsedStreamFrame& cb, std::atomic<bool>& bCancel, int64_t StartingPos);
#else
    bool ParseStreamsEx(void* ptr, const TParsedStreamFrame& cb, std::atomic<bool>& bCancel);
#endif
    // Decodes the rest of the video to its end; always true.
    bool GetErrorFrames(TIntList& lstPTSFrames, std::atomic<bool>& bCancel);
    // Decodes a copy of the caller's packet into pFrame; ptrVideoCtx caches the video decoder.
    bool DecodePacketData(const AVPacket& APacket, AVFrame* pFrame, int stream_index, AVCodecContext*& ptrVideoCtx);
    // Decodes the one compressed video packet held in ms (bRender: convert the picture too).
    bool DecodeVideoPacketData(TStream& ms, int64_t pts, int64_t dts, int flags, int64_t pos, int duration,
                               bool bRender);

    // The current picture as a bitmap of BitmapBitsPixel (24: B,G,R bytes; 32: B,G,R,x).
    // CopyToBitmap reports a missing picture or a failed conversion (black bitmap) in
    // LastErrMsg; the two Convert forms leave a black bitmap silently and answer true.
    bool CopyToBitmap(QImage& ABitmap);
    // The decoder's last decoded frame taken as the current picture (with the given stream
    // index, time stamps and position) and copied into bmp; false without a decoded frame.
    bool GetDecodedPicture(int stream_index, int64_t pts, int64_t dts, int64_t pos, QImage& bmp);
    // The current picture converted into the decoder converter's RGB buffer: its bitmap
    // description, valid until the next conversion; null (and LastErrMsg) on failure.
    const TDIB* GetBitmapPtr();
    bool ConvertToBitmapEx(QImage& bmp);
    bool ConvertToBitmap(const TAVPicture& APicture, int APixFmt, int AWidth, int AHeight, QImage& bmp);
    // The last decoded picture as a binary PPM ("P6\r%d %d\r255\r" + RGB24), as it is or
    // fitted into iWidth x iHeight when larger; stream_index must name a stream.
    bool SavePPM(TMemoryStream& ms, int stream_index);
    bool SavePPM(TMemoryStream& ms, int stream_index, int iWidth, int iHeight);
    bool SavePPMEx(TMemoryStream& ms, int stream_index);
    // The last decoded picture's planes without row padding (Y, U, V for 4:2:0).
    bool SaveRawVideo(TMemoryStream& ms);

    // The names of the packet flags set in iFlag ("Corrupted", "Dropped", "Trusted",
    // "Keyframe", joined by ","); empty for 0, key alone and disposable alone.
    static std::string GetPktFlagType(int iFlag);
    // The decoder's own last decoded frame (false before the first decode).
    bool GetDecodedFrame(AVFrame*& frame);
    // Seconds per tick of the video decoder's packet time base (1.0 without one).
    double GetTimeBaseValue();
    // Video packets from the read position to the end (the input is then at its end).
    int64_t GetFrameCount();
    // Seeks one picture past the current one to the next key frame and decodes it.
    bool DecodeNextKeyFrame(int AStreamIndex);
    // Reads until one video or audio frame gives a line set (34 lines) appended to
    // aFrameInfo; GetColumnValue reads it back.
    TDecodeResult Decode2(TDecodeType AType, std::vector<std::string>& aFrameInfo, int64_t& cur_pkt_duration,
                          bool& bFullDecode, int64_t& FrameCount);
    // Steps back to the key frame before the current picture (FrameInfo holds it).
    bool DecodePreviousKeyFrame(int AStreamIndex);
    // Steps back to the picture before the current one in display order.
    bool DecodePreviousFrame(int AStreamIndex);
    // Decodes the next video packet; DecodeError: its flags as words ("Dropped" when no
    // picture came, ",Recoverable" when a dropped packet decoded all the same).
    bool DecodeEx(std::string& DecodeError, int64_t& PktPos, std::string& MediaType, bool bRenderPicture);
protected:
    void AfterOpen() override;

    AVRational FFrameRate{0, 0};
    int FSeekIndex = -1;

private:
    // One decoder context per stream, made from the stream's parameters on first need.
    struct TCodecSlot {
        AVCodecContextPtr ctx;
        bool opened = false;
        bool draining = false;  // the end request has been sent
        bool frameThreads = false;  // opened with frame threads of our choosing
        bool threadsGiven = false;  // the caller's options chose the kind of threads
        // Pictures taken out to make room for a packet, handed out first, one per call.
        std::deque<AVFramePtr> ready;
    };
    enum class TReadResult { Packet, Again, End, Failed };
    // Video decoders use libavcodec's frame and slice threads unless the caller's codec
    // options say otherwise. Frame threads hold pictures back: while an operation that pairs
    // each packet with the picture it gives runs, a video decoder is opened with slice
    // threads only (reopened if it had frame threads), so that its rows stay as they were.
    class TPacketByPacket {
    public:
        explicit TPacketByPacket(TFFDecoder& d) : FOwner(d), FWas(d.FPacketByPacket) { d.FPacketByPacket = true; }
        ~TPacketByPacket() { FOwner.FPacketByPacket = FWas; }
        TPacketByPacket(const TPacketByPacket&) = delete;
        TPacketByPacket& operator=(const TPacketByPacket&) = delete;

    private:
        TFFDecoder& FOwner;
        bool FWas;
    };

    bool CheckSeekable();
    bool CanSeekFormat();
    // Seeks back from time T (microseconds) to the key picture before it and decodes it.
    bool KeyFrameBefore(int video, int64_t T);
    // After a time seek: puts the demuxer on `stream`'s key packet at or before `target`
    // (the stream's time base), stepping back when the seek landed after it.
    int SettleOnKeyPacket(int stream, int64_t target, int flags);
    int PrepareVideoStream(int AStreamIndex);
    int PrepareAudioStream(int AStreamIndex);
    AVCodecContext* StreamContext(int AStreamIndex);
    AVCodecContext* OpenCodec(int AStreamIndex, AVMediaType type, AVCodecContext*& current);
    AVCodecContext* OpenVideoCodec(int AStreamIndex);
    AVCodecContext* OpenAudioCodec(int AStreamIndex);
    AVCodecContext* OpenSubtitleCodec(int AStreamIndex);
    AVCodecContext* OpenDataCodec(int AStreamIndex);
    void CloseCodec(AVCodecContext*& ctx);
    void FlushCodec(AVCodecContext* ctx);
    TCodecSlot* SlotOf(const AVCodecContext* ctx);
    // One packet in (an empty one asks for the delayed pictures), at most one picture out.
    int SendReceive(AVCodecContext* ctx, const AVPacket* pkt, AVFrame* frame, bool& got);
    int ConfigureVideoFilters(const std::string& AFilters, AVStream* AStream);
    void FreeFilterGraph();
    void ResetVideoState();
    void ResetAudioState();
    void CloseDecoders();
    // Reads the next packet; a failure that is not the end is retried a bounded number of
    // times, so a damaged stretch costs packets, never a hang.
    TReadResult ReadPacket(AVPacket* pkt, int& err);
    // One av_read_frame of the input, the read timeout counted from now.
    int ReadInputPacket(AVPacket* pkt);
    // A failed read before any packet was read, other than at the end of the input: records
    // the reason (ReadFailure, LastErrMsg) and answers true.
    bool NoteReadFailure(int err);
    void MakeDrainPacket(AVPacket* pkt, int streamIndex);
    // Reads the next packet of `stream`, waiting out a demuxer without data for at most the
    // read timeout (or, without `wait`, not at all); false at the end (the end flags are then
    // set) or, with `timedOut`, when no data comes.
    bool ReadStreamPacket(AVPacket* pkt, int stream, bool& timedOut, bool wait = true);
    // The next packet of `stream` for a one-stream decode loop: a read packet, or, once the
    // input has ended, the empty packet that drains the decoder. False (with the message
    // naming `what`) when the demuxer has no data yet.
    bool NextDecodePacket(AVPacket* pkt, int stream, const char* what);

    int InternalDecodeVideo(AVCodecContext* ACodec, AVPacket* APacket);
    int InternalDecodeAudio(TAudioParam& AParam, AVCodecContext* ACodec, AVPacket* APacket);
    void FillFrameInfo(AVFrame* AFrame, int64_t decoderPts, const AVPacket* APacket);
    int ResampleAudioFrame(int offset, AVFrame* frame, TAudioParam& param);
    // Appends what the resampler still holds at the end of the audio; the bytes appended.
    int FlushResampler(int offset, TAudioParam& param);
    bool GrowResampledBuffer(int bytes);
    void AppendAudio(int offset, const uint8_t* data, int dataSize);
    bool ReadFailureIsEnd(int err);
    bool PacketWalk(TSQLiteTable& obj, void* ptr, const TDecodedStreamFrame3& cb, std::atomic<bool>& bCancel,
                    bool decodeEveryPicture);
    // One read of a packet walk: true with a packet; false at a failed read, with `ended`
    // telling whether the walk is over (and `result` its answer) or this was the first end.
    bool ReadWalkPacket(AVPacket* pkt, bool& ended, bool& result);
    // The walk shared by the 35-field table and its text rows.
    bool WalkStreamsEx(bool full, TDataSet* ds, std::vector<std::string>* lst, void* ptr, const TDecodedStreamFrame& cb,
                       const TDecodedStreamFrame2& cb2, bool& bHasBFrame, std::atomic<bool>& bCancel);
    bool WritePPM(TMemoryStream& ms, int stream_index, int iWidth, int iHeight);
    // The picture converter made for BitmapBitsPixel after converting the planes (or a
    // packed picture); null (and LastErrMsg) when they cannot be converted.
    TFormatConverter* ConvertPlanes(const uint8_t* const data[4], const int linesize[4], int format, int width,
                                    int height, bool toBitmap);
    TFormatConverter* ConvertPacked(const uint8_t* data, int format, int width, int height, bool toBitmap);
    // DecodeVideoStreamQV and QV2: one packet of the stream, the picture converted.
    bool NextConvertedPicture(int stream_index, int64_t& Pos, int64_t& codedPicNum, QImage* bmp, bool timeAsPos);
    // Microseconds per picture from the frame rate (40000 when it is unknown).
    int64_t FrameDuration() const;
    struct TPtsCorrection {
        int64_t faultyPts = 0, faultyDts = 0, lastPts = INT64_MIN, lastDts = INT64_MIN;
        int64_t Guess(int64_t reorderedPts, int64_t dts);
    };
    std::map<const AVCodecContext*, TPtsCorrection> FPtsCorrection;
    bool ClassifyVideoPacket(AVCodecContext* vctx, AVCodecParserContext* parser, AVPacket* pkt, std::string& picType,
                             int& width, int& height, bool decode);

    bool FPacketByPacket = false;  // see TPacketByPacket
    int FBitmapBitsPixel = 24;
    int64_t FSwsFlags;

    std::vector<TCodecSlot> FCodecs;
    AVCodecContext* FVideoCodec = nullptr;
    AVCodecContext* FAudioCodec = nullptr;
    AVCodecContext* FSubtitleCodec = nullptr;
    AVCodecContext* FDataCodec = nullptr;
    int FDesireVideoIndex = -1;
    AVFramePtr FDecodedFrame;
    AVFramePtr FFilteredFrame;
    bool FEOF = false;
    bool FEOFpkt = false;
    bool FPacketRead = false;  // a packet has been read since the input was opened
    std::string FReadFailure;
    bool FDecoderGave = false;  // the last video step got a picture from the decoder (before filtering)
    TFrameInfo FPicture;
    AVMallocPtr<uint8_t> FPictureBuffer;
    int64_t FLastPTS = AV_NOPTS_VALUE;
    std::string Fvfilters;
    std::string Flast_vfilters;
    AVFilterContext* Fbuffersink_ctx = nullptr;
    AVFilterContext* Fbuffersrc_ctx = nullptr;
    AVFilterGraph* Ffilter_graph = nullptr;
    TWaveInfo FWaveInfo;
    int FDesireAudioChannels = 2;
    int FDesireAudioSampleRate = 44100;
    int32_t FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
    AVChannelLayout FDesireChannelLayout{};  // unset: derived from the channel count
    int FDesireAudioIndex = -1;
    AVFramePtr FAudioDecodedFrame;
    std::unique_ptr<TFormatConverter> FFormatConv;  // made on first use by GetBitmapPtr
    AVFramePtr FAudioReceiveFrame;  // receives, so a failed receive never empties the last audio frame
    std::vector<uint8_t> FAudioBuffer;
    AVMallocPtr<uint8_t> FResampledBuffer;
    unsigned FResampledSize = 0;
    TAudioParam FAudioParam;
    int FRemainsAudioSize = 0;
    AVSubtitle FSubtitle{};
    bool FSubtitleHeld = false;
    std::string FSubtitleType, FSubtitleText, FSubtitleCodecName;
};

}  // namespace orvane

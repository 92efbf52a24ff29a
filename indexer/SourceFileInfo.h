#pragma once
// What is known about a video source before it is indexed: container facts and one
// record per stream. The host fills it from the decoder's stream descriptions and
// stores it as the "Stream.Info" stream of the source's data file; the indexer reads
// that stream back for the quick hash, the forced format and the streams to run.

#include "IntList.h"
#include "Stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class TZipArchiver;

// Days since 1899-12-30 (local time), the date-time form of the stored streams.
using TDateTime = double;

// The current local date-time.
TDateTime NowDateTime();
// Parses "yyyy-mm-dd hh:nn:ss" style texts (date order year first, or day first when
// `dayFirst`), time optional, fractional seconds allowed. Locale-free.
bool TryParseDateTime(const std::string& text, bool dayFirst, TDateTime& result);
// "yyyy-mm-dd hh:nn:ss", whatever the locale.
std::string FormatDateTime(TDateTime value);

class TSourceFileInfoStream {
public:
    // `ptrBool` is the owner's need-save flag; every setter raises it.
    explicit TSourceFileInfoStream(bool* ptrBool);
    TSourceFileInfoStream(const TSourceFileInfoStream&) = delete;
    TSourceFileInfoStream& operator=(const TSourceFileInfoStream&) = delete;

    int64_t first_frame() const { return m_first_frame; }
    void Setfirst_frame(int64_t v) { Store(m_first_frame, v); }
    int64_t last_frame() const { return m_last_frame; }
    void Setlast_frame(int64_t v) { Store(m_last_frame, v); }
    const std::string& sStart() const { return m_sStart; }
    void SetsStart(const std::string& v) { Store(m_sStart, v); }
    double iStart() const { return m_iStart; }
    void SetiStart(double v) { Store(m_iStart, v); }
    const std::string& sDuration() const { return m_sDuration; }
    void SetsDuration(const std::string& v) { Store(m_sDuration, v); }
    double iDuration() const { return m_iDuration; }
    void SetiDuration(double v) { Store(m_iDuration, v); }
    double time_base() const { return m_time_base; }
    void Settime_base(double v) { Store(m_time_base, v); }
    int64_t time_base_num() const { return m_time_base_num; }
    void Settime_base_num(int64_t v) { Store(m_time_base_num, v); }
    int64_t time_base_dem() const { return m_time_base_dem; }
    // Also recomputes time_base from the fraction.
    void Settime_base_dem(int64_t v);
    const std::string& stream_type() const { return m_stream_type; }
    void Setstream_type(const std::string& v) { Store(m_stream_type, v); }
    int32_t stream_index() const { return m_stream_index; }
    void Setstream_index(int32_t v) { Store(m_stream_index, v); }
    const std::string& codec_id() const { return m_codec_id; }
    void Setcodec_id(const std::string& v) { Store(m_codec_id, v); }
    const std::string& profile() const { return m_profile; }
    void Setprofile(const std::string& v) { Store(m_profile, v); }
    const std::string& fourcc() const { return m_fourcc; }
    void Setfourcc(const std::string& v) { Store(m_fourcc, v); }
    const std::string& fourcc_hex() const { return m_fourcc_hex; }
    void Setfourcc_hex(const std::string& v) { Store(m_fourcc_hex, v); }
    const std::string& pixel_format() const { return m_pixel_format; }
    void Setpixel_format(const std::string& v) { Store(m_pixel_format, v); }
    const std::string& color_range() const { return m_color_range; }
    void Setcolor_range(const std::string& v) { Store(m_color_range, v); }
    const std::string& color_space() const { return m_color_space; }
    void Setcolor_space(const std::string& v) { Store(m_color_space, v); }
    const std::string& color_transfer() const { return m_color_transfer; }
    void Setcolor_transfer(const std::string& v) { Store(m_color_transfer, v); }
    const std::string& color_primatives() const { return m_color_primatives; }
    void Setcolor_primatives(const std::string& v) { Store(m_color_primatives, v); }
    int32_t width() const { return m_width; }
    void Setwidth(int32_t v) { Store(m_width, v); }
    int32_t height() const { return m_height; }
    void Setheight(int32_t v) { Store(m_height, v); }
    const std::string& sar() const { return m_sar; }
    void Setsar(const std::string& v) { Store(m_sar, v); }
    const std::string& dar() const { return m_dar; }
    void Setdar(const std::string& v) { Store(m_dar, v); }
    const std::string& bit_rate() const { return m_bit_rate; }
    void Setbit_rate(const std::string& v) { Store(m_bit_rate, v); }
    const std::string& fps() const { return m_fps; }
    void Setfps(const std::string& v) { Store(m_fps, v); }
    const std::string& tbr() const { return m_tbr; }
    void Settbr(const std::string& v) { Store(m_tbr, v); }
    const std::string& tbn() const { return m_tbn; }
    void Settbn(const std::string& v) { Store(m_tbn, v); }
    const std::string& tbc() const { return m_tbc; }
    void Settbc(const std::string& v) { Store(m_tbc, v); }
    int32_t bit_depth() const { return m_bit_depth; }
    void Setbit_depth(int32_t v) { Store(m_bit_depth, v); }
    int64_t sample_rate() const { return m_sample_rate; }
    void Setsample_rate(int64_t v) { Store(m_sample_rate, v); }
    int32_t channel() const { return m_channel; }
    void Setchannel(int32_t v) { Store(m_channel, v); }
    const std::string& metadata() const { return m_metadata; }
    void Setmetadata(const std::string& v) { Store(m_metadata, v); }
    const std::string& sSampleDuration() const { return m_sSampleDuration; }
    void SetsSampleDuration(const std::string& v) { Store(m_sSampleDuration, v); }
    double iSampleDuration() const { return m_iSampleDuration; }
    void SetiSampleDuration(double v) { Store(m_iSampleDuration, v); }
    int64_t FrameCount() const { return m_FrameCount; }
    void SetFrameCount(int64_t v) { Store(m_FrameCount, v); }
    int64_t DataSize() const { return m_DataSize; }
    void SetDataSize(int64_t v) { Store(m_DataSize, v); }
    int64_t IFrameCount() const { return m_IFrames; }
    void SetIFrameCount(int64_t v) { Store(m_IFrames, v); }
    int64_t PFrameCount() const { return m_PFrames; }
    void SetPFrameCount(int64_t v) { Store(m_PFrames, v); }
    int64_t BFrameCount() const { return m_BFrames; }
    void SetBFrameCount(int64_t v) { Store(m_BFrames, v); }
    int64_t OFrameCount() const { return m_OFrames; }
    void SetOFrameCount(int64_t v) { Store(m_OFrames, v); }
    int32_t DimensionChangeCount() const { return m_DimensionChangeCount; }
    void SetDimensionChangeCount(int32_t v) { Store(m_DimensionChangeCount, v); }

    // Counters kept while indexing; they do not mark the owner as changed.
    void IncrementFrameCount() { ++m_FrameCount; }
    void IncrementDataSize(int64_t val) { m_DataSize += val; }

    // Counts a picture of type `val` ("I", "P", "B", anything else) and its size.
    void AddPictureType(const std::string& val, int32_t Width, int32_t Height);

    std::string CodecString() const;
    std::string Dimension() const;
    int32_t DimensionCount() const { return static_cast<int32_t>(m_Dimensions.size()); }
    std::string GetDimensionByIndex(int32_t idx) const;
    const std::vector<std::string>& Dimensions() const { return m_Dimensions; }
    // FFmpeg's colour-space number of color_space, -1 when not one of the known ones.
    int32_t ColorSpaceNum() const;

private:
    friend class TSourceFileInfo;

    template <typename T, typename V>
    void Store(T& field, const V& value)
    {
        field = value;
        *m_NeedSave = true;
    }

    bool* m_NeedSave;
    int64_t m_first_frame = -1;
    int64_t m_last_frame = -1;
    std::string m_sStart;
    double m_iStart = 0;
    std::string m_sDuration;
    double m_iDuration = 0;
    double m_time_base = 1.0;
    int64_t m_time_base_num = 1;
    int64_t m_time_base_dem = 25;
    std::string m_stream_type;
    int32_t m_stream_index = 0;
    std::string m_codec_id, m_profile, m_fourcc, m_fourcc_hex;
    std::string m_pixel_format, m_color_range, m_color_space, m_color_transfer, m_color_primatives;
    int32_t m_width = 0;
    int32_t m_height = 0;
    std::string m_sar, m_dar, m_bit_rate, m_fps, m_tbr, m_tbn, m_tbc;
    int32_t m_bit_depth = 1;
    int64_t m_sample_rate = 44100;
    int32_t m_channel = 1;
    std::string m_metadata;
    std::string m_sSampleDuration;
    double m_iSampleDuration = 0;
    int64_t m_FrameCount = 0;
    int64_t m_DataSize = 0;
    int64_t m_IFrames = 0, m_PFrames = 0, m_BFrames = 0, m_OFrames = 0;
    std::vector<std::string> m_Dimensions;
    std::string m_DimensionPrevious;
    int32_t m_DimensionChangeCount = 0;
};

class TSourceFileInfo {
public:
    // `oArchiver` may be null; it is only used by Save, Load and AutoSave.
    TSourceFileInfo(TZipArchiver* oArchiver, const std::string& FileName);
    // Saves unsaved changes into the open archive; a failure is logged, never thrown.
    ~TSourceFileInfo();
    TSourceFileInfo(const TSourceFileInfo&) = delete;
    TSourceFileInfo& operator=(const TSourceFileInfo&) = delete;

    void UpdateInstance(TZipArchiver* oArchiver, const std::string& FileName);
    void Clear();

    bool HasVideoStream() const { return m_VideoStreams.Count() > 0; }
    bool HasAudioStream() const { return m_AudioStreams.Count() > 0; }

    // Adds a record from one stream description ("Video|0|1|25|...~metadata").
    void AddStreamData(const std::string& sStreamData);
    // Sorts the records by stream index (records sharing one keep their order); call
    // after the last AddStreamData.
    void SortAdded();

    TSourceFileInfoStream* GetStreamData(int32_t stream_index) const;
    TSourceFileInfoStream* GetStreamDataByIndex(int32_t idx) const;
    TSourceFileInfoStream* GetVideoStreamData(int32_t idx) const;
    std::string GetStreamIndexes() const;
    std::string GetVideoStreamIndexes() const;
    double GetFirstVideoStreamTimeBase() const;
    double GetFirstAudioStreamTimeBase() const;
    double GetFirstDataStreamTimeBase() const;
    double GetFirstSubtitleStreamTimeBase() const;

    int32_t StreamCount() const { return m_SourceFileInfoStreams.Count(); }
    int32_t VideoStreamCount() const { return m_VideoStreams.Count(); }
    int32_t AudioStreamCount() const { return m_AudioStreams.Count(); }
    int32_t SubtitleStreamCount() const;
    int32_t OhterStreamCount() const;
    std::string StreamNames() const;
    std::string StreamNamesLong() const;
    TSourceFileInfoStream* FirstVideoStream() const;
    TSourceFileInfoStream* FirstAudioStream() const;
    TSourceFileInfoStream* FirstSubtitleStream() const;

    // The "SOURCEINFO1" stream at the stream's position.
    bool SaveToStream(TStream& ms);
    // True when a whole, well-formed stream was read; otherwise nothing changes.
    bool LoadFromStream(TStream& ms);
    // An empty path reuses the last one given.
    bool SaveToFile(const std::string& FilePath);
    bool LoadFromFile(const std::string& FilePath);

    // Archive entry m_FileName; False when no archive is open. The archive's own
    // failures leave as its exceptions.
    bool Save();
    bool Load();
    bool AutoSave();

    bool NeedSave() const { return m_NeedSave; }
    void SetNeedSave(bool v) { m_NeedSave = v; }

    bool IsEditList() const { return m_EditList; }
    void SetIsEditList(bool v) { Store(m_EditList, v); }
    const std::string& ForceFormat() const { return m_ForceFormat; }
    void SetForceFormat(const std::string& v) { Store(m_ForceFormat, v); }
    const std::string& QuickHash() const { return m_QuickHash; }
    void SetQuickHash(const std::string& v) { Store(m_QuickHash, v); }
    const std::string& FormatName() const { return m_format_name; }
    void SetFormatName(const std::string& v) { Store(m_format_name, v); }
    const std::string& FormatLongName() const { return m_format_long_name; }
    void SetFormatLongName(const std::string& v) { Store(m_format_long_name, v); }
    const std::string& Containers() const { return m_containers; }
    void SetContainers(const std::string& v) { Store(m_containers, v); }
    const std::string& Metadata() const { return m_metadata; }
    // Also takes the creation time from a "creation_time:" line.
    void SetMetadata(const std::string& v);
    const std::string& Size() const { return m_size; }
    void SetSize(const std::string& v) { Store(m_size, v); }
    int64_t FileSize() const { return m_FileSize; }
    void SetFileSize(int64_t v) { Store(m_FileSize, v); }
    const std::string& Duration() const { return m_duration; }
    void SetDuration(const std::string& v) { Store(m_duration, v); }
    const std::string& Start() const { return m_start; }
    void SetStart(const std::string& v) { Store(m_start, v); }
    const std::string& Bitrate() const { return m_bitrate; }
    void SetBitrate(const std::string& v) { Store(m_bitrate, v); }
    const std::string& CreationTime() const { return m_creation_time; }
    void SetCreationTime(const std::string& v);
    int64_t lDuration() const { return m_lDuration; }
    // Microseconds; 0 means the source is searched by byte position.
    void SetlDuration(int64_t v);
    bool SearchByPos() const { return m_SearchByPos; }
    const std::string& CreationEndTime() const { return m_creation_end_time; }
    TDateTime dtStartTime() const { return m_dtStartTime; }
    TDateTime dtEndTime() const { return m_dtEndTime; }

private:
    template <typename T, typename V>
    void Store(T& field, const V& value)
    {
        field = value;
        m_NeedSave = true;
    }
    void UpdateEndTime();
    void SortRecords();
    TSourceFileInfoStream* FirstOfType(const std::string& type) const;
    TSourceFileInfoStream* At(const TIntList& list, int32_t idx) const;
    void AddRecord(std::unique_ptr<TSourceFileInfoStream> rec);

    std::string m_FileName;
    TZipArchiver* m_Archiver;
    TMemoryStream m_ms;
    bool m_NeedSave = false;
    bool m_EditList = false;
    std::string m_ForceFormat;
    std::string m_QuickHash;
    std::string m_LastSavedFile;
    std::string m_format_name, m_format_long_name;
    std::string m_containers;
    std::string m_metadata;
    std::string m_size;
    int64_t m_FileSize = 0;
    std::string m_duration;
    std::string m_start;
    std::string m_bitrate;
    bool m_SearchByPos = false;
    std::string m_creation_time;
    std::string m_creation_end_time;
    int64_t m_lDuration = 0;
    TDateTime m_dtStartTime;
    TDateTime m_dtEndTime;

    // The records are owned here; the lists below only point at them.
    std::vector<std::unique_ptr<TSourceFileInfoStream>> m_Records;
    TIntList m_SourceFileInfoStreams;
    TIntList m_VideoStreams;
    TIntList m_AudioStreams;
};

}  // namespace orvane

#pragma once
// Key-frame index of a source ("File_i", written by the host): the key frames of every
// video stream with their packet position, size and seek time stamp, and the lookups the
// decoding workers make before they seek.
//
// Stored form: int32 record count n, then n records of 56 bytes, little-endian:
//   pkt_id, display_picture_number, pkt_pos, pkt_pts, pkt_size, actual_pkt_pts_seek
//   (int64 each), pkt_flag (uint8), stream_index (uint8), 6 zero bytes.
// The records come in ascending display_picture_number order.

#include "Stream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class TIFrameRecord {
public:
    int64_t pkt_id = 0;
    int64_t display_picture_number = 0;
    int64_t pkt_pos = 0;
    int64_t pkt_pts = 0;
    int64_t pkt_size = 0;
    int64_t actual_pkt_pts_seek = 0;
    uint8_t pkt_flag = 0;
    uint8_t stream_index = 0;
};

class TIFrameRecords {
public:
    static constexpr int64_t RecordSize = 56;

    TIFrameRecords() = default;
    TIFrameRecords(const TIFrameRecords&) = delete;
    TIFrameRecords& operator=(const TIFrameRecords&) = delete;

    // Adds the records of the stream at FilePath to those already held. A missing stream,
    // a negative count or fewer bytes than the count announces loads nothing and gives
    // false (LastError tells why).
    bool LoadFromFile(const std::string& FilePath);
    // The same from a stream's current position.
    bool LoadFromStream(TStream& Stream);
    // False when there are no records or the file cannot be written; else the stream
    // holds every record in list order.
    bool SaveToFile(const std::string& FilePath) const;
    void SaveToStream(TStream& Stream) const;

    TIFrameRecord* AddRecord(int64_t pktid, int64_t fNum, int64_t pos, int64_t pts, int64_t size, int64_t seek,
                             uint8_t flg, uint8_t streamindex);
    // Eight decimal items separated by U+0002: pkt_id, display_picture_number, pkt_pos,
    // pkt_pts, pkt_size, actual_pkt_pts_seek, pkt_flag, stream_index (0 when not a number).
    TIFrameRecord* AddRecord(const std::string& str);

    // Both lookups search every record, whatever `streamindex` says, until
    // EnableMultipleStreamSearch; from then on only the records of stream `streamindex`
    // (nullptr for a stream without key frames). A negative `streamindex` always means
    // every stream.
    //
    // The key frame at FrameNumber, else the nearest one before it; when every key frame
    // lies after the picture, the first of them (a caller that seeks must not start
    // there). nullptr only for an empty list.
    TIFrameRecord* GetClosestIFrame(int64_t FrameNumber, int32_t streamindex) const;
    // The first key frame after FrameNumber; nullptr when there is none.
    TIFrameRecord* GetClosestIFrameUp(int64_t FrameNumber, int32_t streamindex) const;

    // Record in load order; nullptr outside 0 .. Count() - 1.
    TIFrameRecord* GetRecordBy_Index(int32_t idx) const;
    // The first record with that packet position and size; nullptr when none.
    TIFrameRecord* GetRecordBy_Key(int64_t pkt_pos, int64_t pkt_size) const;

    // Lookups keep to the stream asked for from here on (records added later included).
    void EnableMultipleStreamSearch();
    bool MultipleStreamSearch() const { return m_MultiStream; }
    void SortRecords() {}
    void Clear();

    int32_t Count() const { return static_cast<int32_t>(m_List.size()); }
    const std::string& LastError() const { return m_LastError; }

private:
    TIFrameRecord* Add(std::unique_ptr<TIFrameRecord> rec);
    // Records of one stream (or all for -1) in display order, equal numbers in load order.
    const std::vector<TIFrameRecord*>* ListFor(int32_t streamindex) const;

    std::vector<std::unique_ptr<TIFrameRecord>> m_List;  // load order
    std::vector<TIFrameRecord*> m_Sorted;                // all streams, display order
    std::map<int32_t, std::vector<TIFrameRecord*>> m_streams;  // empty until enabled
    bool m_MultiStream = false;
    std::map<std::pair<int64_t, int64_t>, TIFrameRecord*> m_HashList;
    std::string m_LastError;
};

}  // namespace orvane

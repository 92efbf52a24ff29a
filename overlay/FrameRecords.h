#pragma once
// Frame rows of the selection on show: one row per video packet of the selection, in
// display order. The decoding workers match each decoded picture to its row by packet
// position and size and hang a pool buffer on it; the display waits for the row it needs.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class TOrvaneMemQ;  // a picture buffer of the pool; the pool owns it

class TFrameRecord {
public:
    explicit TFrameRecord(int64_t Index = 0) : m_Index(Index) {}
    TFrameRecord(const TFrameRecord&) = delete;
    TFrameRecord& operator=(const TFrameRecord&) = delete;

    int64_t Idx() const { return m_Index; }
    // The first line of the notes.
    std::string GetNotes() const { return notes.substr(0, notes.find('\n')); }

    int64_t ListIndex = 0;
    // Shared between the user-interface thread and a decoding worker.
    std::atomic<TOrvaneMemQ*> ptr{nullptr};
    std::atomic<bool> LookedAt{false};
    bool Dirty = false;
    bool ScrubBlock = false;
    bool Locked = false;
    bool IsScrubBlock() const { return ScrubBlock; }
    std::string yuvFile;
    std::string metaData;
    int64_t pkt_id = 0;
    int64_t pkt_pos = 0;
    int64_t actual_pkt_pts_seek = 0;
    int64_t display_picture_number = 0;
    int32_t stream_index = 0;
    int32_t flag = 0;
    int64_t pkt_size = 0;
    int64_t pkt_pts = 0;
    int64_t audio_start = 0;
    std::string media_type, pict_type, time_code, pkt_text, notes;
    int32_t media_type_index = 0, width = 0, height = 0, no_pic = 0;
    bool false_no_pic = false;
    int64_t font_color = -1, back_color = -1;

private:
    int64_t m_Index = 0;
};

class TFrameRecords {
public:
    TFrameRecords() = default;
    TFrameRecords(const TFrameRecords&) = delete;
    TFrameRecords& operator=(const TFrameRecords&) = delete;
    // Rows built elsewhere (on another thread) move over whole, lookups and all.
    TFrameRecords(TFrameRecords&&) = default;
    TFrameRecords& operator=(TFrameRecords&&) = default;

    // Drops every row (nothing happens while DontDestroyItems is set).
    void Clear();
    // Takes the row over; nullptr for nullptr.
    TFrameRecord* AddRecord(std::unique_ptr<TFrameRecord> obj);
    TFrameRecord* AddRecord(int64_t pkt_id, int64_t pkt_pts, int64_t pkt_pos, int64_t pkt_size,
                            const std::string& pict_type, int64_t actual_pkt_pts_seek);

    // Row at a position; nullptr outside 0 .. Count() - 1.
    TFrameRecord* GetRecordBy_Index(int64_t idx) const;
    TFrameRecord* GetRecordByIndex(int64_t idx) const { return GetRecordBy_Index(idx); }
    // The first row added with that packet position and size.
    TFrameRecord* GetRecordBy_Key(int64_t pkt_pos, int64_t pkt_size) const;
    // The first row added with that key; nullptr when none.
    TFrameRecord* GetRecordBy_pkt_id(int64_t pkt_id) const;
    TFrameRecord* GetRecordByID(int64_t pkt_id) const { return GetRecordBy_pkt_id(pkt_id); }
    TFrameRecord* GetRecordBy_pkt_pts(int64_t pkt_pts) const;
    TFrameRecord* GetRecordBy_actual_pkt_pts_seek(int64_t v) const;
    // The first row whose seek value is at or above v, or the row with the largest seek
    // value when every value is below v; nullptr without rows.
    TFrameRecord* GetNearestBy_actual_pkt_pts_seek(int64_t v) const;
    TFrameRecord* GetNearestBy_actual_pkt_pts_seekUp(int64_t v) const { return GetNearestBy_actual_pkt_pts_seek(v); }
    // Key-frame rows ("I") by display picture number, in row order.
    const std::vector<TFrameRecord*>& VideoList() const { return m_video_list; }
    // pkt_id of every row in row order, joined by ",".
    std::string GetRecords_ByPkt_IDs() const;

    // Lookups give the same answers sorted or not; kept for callers that switch.
    void Sort() { m_Sorted = true; }
    void UnSort() { m_Sorted = false; }
    bool Sorted() const { return m_Sorted; }

    int32_t Count() const { return static_cast<int32_t>(m_list.size()); }
    bool DontDestroyItems = false;

private:
    std::vector<std::unique_ptr<TFrameRecord>> m_list;
    std::map<int64_t, TFrameRecord*> m_pkt_id_list, m_pkt_pts_list;
    std::multimap<int64_t, TFrameRecord*> m_actual_pkt_pts_seek_list;
    std::map<std::pair<int64_t, int64_t>, TFrameRecord*> m_pkt_pos_pkt_size_list;
    std::vector<TFrameRecord*> m_video_list;
    bool m_Sorted = false;
};

}  // namespace orvane

/*
 * Keeps the rows of a selection in one owning list and answers lookups through side containers
 * that hold plain pointers into it. Both ways of adding end in the same AddRecord, which files a
 * row under the key values it has at that moment. A row whose key fields change later stays under
 * the old ones.
 */
#include "FrameRecords.h"

namespace orvane {

void TFrameRecords::Clear()
{
    if (DontDestroyItems)
        return;
    // The lookups go first, since they point at rows that the loop below destroys, last row first.
    m_video_list.clear();
    m_pkt_pos_pkt_size_list.clear();
    m_actual_pkt_pts_seek_list.clear();
    m_pkt_pts_list.clear();
    m_pkt_id_list.clear();
    while (!m_list.empty())
        m_list.pop_back();
}

TFrameRecord* TFrameRecords::AddRecord(std::unique_ptr<TFrameRecord> obj)
{
    if (!obj)
        return nullptr;
    TFrameRecord* r = obj.get();
    m_list.push_back(std::move(obj));
    // A map's emplace leaves an existing entry alone, so a later row with a duplicate key is still
    // listed but not found by that key.
    m_pkt_id_list.emplace(r->pkt_id, r);
    m_pkt_pts_list.emplace(r->pkt_pts, r);
    m_actual_pkt_pts_seek_list.emplace(r->actual_pkt_pts_seek, r);
    // The pair itself is the key: position 12 size 345 and position 123 size 45 differ.
    m_pkt_pos_pkt_size_list.emplace(std::make_pair(r->pkt_pos, r->pkt_size), r);
    if (r->pict_type == "I")
        m_video_list.push_back(r);
    return r;
}

TFrameRecord* TFrameRecords::AddRecord(int64_t pkt_id, int64_t pkt_pts, int64_t pkt_pos, int64_t pkt_size,
                                       const std::string& pict_type, int64_t actual_pkt_pts_seek)
{
    // Count() is read before the row is appended, so Idx() equals its list position: the third row
    // gets 2.
    auto r = std::make_unique<TFrameRecord>(Count());
    r->pkt_id = pkt_id;
    r->pkt_pts = pkt_pts;
    r->pkt_pos = pkt_pos;
    r->pkt_size = pkt_size;
    r->pict_type = pict_type;
    r->actual_pkt_pts_seek = actual_pkt_pts_seek;
    return AddRecord(std::move(r));
}

TFrameRecord* TFrameRecords::GetRecordBy_Index(int64_t idx) const
{
    if (idx < 0 || idx >= Count())
        return nullptr;
    return m_list[static_cast<size_t>(idx)].get();
}

namespace {

template <typename Map, typename Key>
TFrameRecord* Lookup(const Map& m, const Key& k)
{
    const auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
}

}  // namespace

TFrameRecord* TFrameRecords::GetRecordBy_Key(int64_t pkt_pos, int64_t pkt_size) const
{
    return Lookup(m_pkt_pos_pkt_size_list, std::make_pair(pkt_pos, pkt_size));
}

TFrameRecord* TFrameRecords::GetRecordBy_pkt_id(int64_t pkt_id) const
{
    return Lookup(m_pkt_id_list, pkt_id);
}

TFrameRecord* TFrameRecords::GetRecordBy_pkt_pts(int64_t pkt_pts) const
{
    return Lookup(m_pkt_pts_list, pkt_pts);
}

TFrameRecord* TFrameRecords::GetRecordBy_actual_pkt_pts_seek(int64_t v) const
{
    const auto it = m_actual_pkt_pts_seek_list.find(v);  // the first of equal keys
    return it == m_actual_pkt_pts_seek_list.end() ? nullptr : it->second;
}

TFrameRecord* TFrameRecords::GetNearestBy_actual_pkt_pts_seek(int64_t v) const
{
    if (m_actual_pkt_pts_seek_list.empty())
        return nullptr;
    // This rounds up rather than to the smaller distance: with seek values 10, 20 and 30, 11 gives
    // 20, and 35 falls through to 30.
    const auto it = m_actual_pkt_pts_seek_list.lower_bound(v);
    if (it != m_actual_pkt_pts_seek_list.end())
        return it->second;
    return std::prev(m_actual_pkt_pts_seek_list.end())->second;
}

std::string TFrameRecords::GetRecords_ByPkt_IDs() const
{
    std::string out;
    for (const auto& r : m_list) {
        if (!out.empty())
            out.push_back(',');
        out += std::to_string(r->pkt_id);
    }
    return out;
}

}  // namespace orvane

/*
 * Holds a source's key frames, reads and writes them in their stored form, and finds the key frame
 * around a given picture. Every way of adding, from a stream, a text or single values, ends in
 * Add, which puts the record into the owning list and enters plain pointers to it in the ordered
 * lists and the position/size map. The two closest-frame lookups are binary searches, so they
 * depend on InsertOrdered keeping those lists ascending. A load appends, so a caller wanting only
 * the new records calls Clear first.
 */
#include "IFrameRecords.h"

#include "StreamPath.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace orvane {

namespace {

int64_t GetI64(const uint8_t* p)
{
    // Copying the bytes avoids reading a byte buffer through an int64_t pointer; they are taken in
    // the machine's own byte order.
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

int64_t DecimalOrZero(const std::string& s)
{
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed: "-5" gives -5, while "12x", an empty text and a number too
    // large for 64 bits all give 0.
    return (ec == std::errc() && end == s.data() + s.size()) ? v : 0;
}

// Keeps a list in display order; a record equal to others goes after them.
void InsertOrdered(std::vector<TIFrameRecord*>& list, TIFrameRecord* rec)
{
    // Appending in order is the common case.
    if (list.empty() || list.back()->display_picture_number <= rec->display_picture_number) {
        list.push_back(rec);
        return;
    }
    // The search goes past equal numbers: adding 12 to 0, 12, 24 places it just before 24, behind
    // the older 12.
    const auto at = std::upper_bound(list.begin(), list.end(), rec->display_picture_number,
                                     [](int64_t n, const TIFrameRecord* r) { return n < r->display_picture_number; });
    list.insert(at, rec);
}

}  // namespace

void TIFrameRecords::Clear()
{
    // The pointer containers are emptied before the list that owns the records. The
    // multiple-stream setting survives, so records added afterwards are still sorted by stream.
    m_HashList.clear();
    m_streams.clear();
    m_Sorted.clear();
    m_List.clear();
}

void TIFrameRecords::EnableMultipleStreamSearch()
{
    // Starting from empty lists keeps a second call from entering records twice. Walking m_List in
    // load order keeps equal numbers in that order.
    m_streams.clear();
    m_MultiStream = true;
    for (const auto& rec : m_List)
        InsertOrdered(m_streams[rec->stream_index], rec.get());
}

TIFrameRecord* TIFrameRecords::Add(std::unique_ptr<TIFrameRecord> rec)
{
    TIFrameRecord* r = rec.get();
    m_List.push_back(std::move(rec));
    InsertOrdered(m_Sorted, r);
    if (m_MultiStream)
        InsertOrdered(m_streams[r->stream_index], r);
    // For a repeated position and size the map keeps the record added first; the later one is
    // still in the lists.
    m_HashList.emplace(std::make_pair(r->pkt_pos, r->pkt_size), r);
    return r;
}

TIFrameRecord* TIFrameRecords::AddRecord(int64_t pktid, int64_t fNum, int64_t pos, int64_t pts, int64_t size,
                                         int64_t seek, uint8_t flg, uint8_t streamindex)
{
    auto rec = std::make_unique<TIFrameRecord>();
    rec->pkt_id = pktid;
    rec->display_picture_number = fNum;
    rec->pkt_pos = pos;
    rec->pkt_pts = pts;
    rec->pkt_size = size;
    rec->actual_pkt_pts_seek = seek;
    rec->pkt_flag = flg;
    rec->stream_index = streamindex;
    return Add(std::move(rec));
}

TIFrameRecord* TIFrameRecords::AddRecord(const std::string& str)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t p = str.find('\x02', start);
        // Empty items count too, so two separators in a row keep the following fields in their
        // places.
        items.push_back(str.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            break;
        start = p + 1;
    }
    // Padding with empty texts makes items 0 to 7 readable even in a short line, and those fields
    // become 0. Items past the eighth are ignored.
    items.resize(std::max<size_t>(items.size(), 8));
    auto n = [&](size_t i) { return DecimalOrZero(items[i]); };
    return AddRecord(n(0), n(1), n(2), n(3), n(4), n(5), static_cast<uint8_t>(n(6)), static_cast<uint8_t>(n(7)));
}

bool TIFrameRecords::LoadFromStream(TStream& Stream)
{
    m_LastError.clear();
    try {
        // Measured before the count is read, which is why 4 is taken off in the checks below.
        const int64_t remaining = Stream.Remaining();
        if (remaining < 4) {
            m_LastError = "File_i: no record count";
            return false;
        }
        const int32_t n = Stream.ReadValue<int32_t>();
        if (n < 0) {
            m_LastError = "File_i: negative record count " + std::to_string(n);
            return false;
        }
        // Checked before the buffer is allocated, so a damaged count cannot ask for gigabytes.
        // With 120 bytes remaining and 3 announced, 168 exceeds 116 and the message reports 2
        // present. Surplus bytes after the last record are accepted and left unread.
        if (static_cast<int64_t>(n) * RecordSize > remaining - 4) {
            m_LastError = "File_i: " + std::to_string(n) + " records announced, " +
                          std::to_string((remaining - 4) / RecordSize) + " present";
            return false;
        }
        std::vector<uint8_t> data(static_cast<size_t>(n) * RecordSize);
        // All bytes are read before the first record is added, so a read that throws leaves the
        // index as it was.
        Stream.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t* p = data.data() + static_cast<size_t>(i) * RecordSize;
            AddRecord(GetI64(p), GetI64(p + 8), GetI64(p + 16), GetI64(p + 24), GetI64(p + 32), GetI64(p + 40), p[48],
                      p[49]);
        }
        return true;
    } catch (const std::exception& e) {
        m_LastError = std::string("File_i: ") + e.what();
        return false;
    }
}

bool TIFrameRecords::LoadFromFile(const std::string& FilePath)
{
    m_LastError.clear();
    if (!StreamExists(FilePath)) {
        m_LastError = "File_i: " + FilePath + " does not exist";
        return false;
    }
    try {
        TFileStream fs(FilePath, TFileStream::fmOpenReadRegular);
        return LoadFromStream(fs);
    } catch (const std::exception& e) {
        m_LastError = std::string("File_i: ") + e.what();
        return false;
    }
}

void TIFrameRecords::SaveToStream(TStream& Stream) const
{
    Stream.WriteValue<int32_t>(Count());
    for (const auto& r : m_List) {
        // Zeroed first, so that bytes 50 to 55, which nothing below fills, are written as zeros.
        uint8_t rec[RecordSize] = {};
        // The order here is the stored order and must match the offsets in LoadFromStream; six
        // values fill bytes 0 to 47.
        const int64_t v[6] = {r->pkt_id,  r->display_picture_number, r->pkt_pos,
                              r->pkt_pts, r->pkt_size,               r->actual_pkt_pts_seek};
        std::memcpy(rec, v, sizeof v);
        rec[48] = r->pkt_flag;
        rec[49] = r->stream_index;
        Stream.WriteBuffer(rec, RecordSize);
    }
}

bool TIFrameRecords::SaveToFile(const std::string& FilePath) const
{
    if (m_List.empty())
        return false;
    // The whole form is built in memory and handed to WriteStream in one piece.
    TMemoryStream ms;
    SaveToStream(ms);
    return WriteStream(FilePath, ms.Data());
}

const std::vector<TIFrameRecord*>* TIFrameRecords::ListFor(int32_t streamindex) const
{
    // Until the per-stream lists are enabled they are empty, so the list of all streams has to
    // answer.
    if (streamindex < 0 || !m_MultiStream)
        return &m_Sorted;
    const auto it = m_streams.find(streamindex);
    return it == m_streams.end() ? nullptr : &it->second;
}

TIFrameRecord* TIFrameRecords::GetClosestIFrame(int64_t FrameNumber, int32_t streamindex) const
{
    const auto* list = ListFor(streamindex);
    if (!list || list->empty())
        return nullptr;
    // The picture itself (the first of several equal ones), else the last one before it.
    const auto lower = std::lower_bound(list->begin(), list->end(), FrameNumber,
                                        [](const TIFrameRecord* r, int64_t n) { return r->display_picture_number < n; });
    if (lower != list->end() && (*lower)->display_picture_number == FrameNumber)
        return *lower;
    // No key frame at or before the picture: the first one after it.
    if (lower == list->begin())
        return list->front();
    // Here the found position is past the picture or at the end, so the entry before it is the
    // answer: with key frames 0, 12 and 24, picture 20 stops at 24 and gives 12.
    return *(lower - 1);
}

TIFrameRecord* TIFrameRecords::GetClosestIFrameUp(int64_t FrameNumber, int32_t streamindex) const
{
    const auto* list = ListFor(streamindex);
    if (!list || list->empty())
        return nullptr;
    // An exact match is skipped: with key frames 0, 12 and 24, picture 12 gives 24, and picture 24
    // gives nullptr.
    const auto upper = std::upper_bound(list->begin(), list->end(), FrameNumber,
                                        [](int64_t n, const TIFrameRecord* r) { return n < r->display_picture_number; });
    return upper == list->end() ? nullptr : *upper;
}

TIFrameRecord* TIFrameRecords::GetRecordBy_Index(int32_t idx) const
{
    if (idx < 0 || idx >= Count())
        return nullptr;
    return m_List[static_cast<size_t>(idx)].get();
}

TIFrameRecord* TIFrameRecords::GetRecordBy_Key(int64_t pkt_pos, int64_t pkt_size) const
{
    const auto it = m_HashList.find({pkt_pos, pkt_size});
    return it == m_HashList.end() ? nullptr : it->second;
}

}  // namespace orvane

/*
 * Keeps the packet ids of one selection and turns them into a text record and back. AddEntry fills
 * the lists in step: id, type and stream share one position, and the sorted list, which serves
 * Exists, tags its copy of the id with that position. ParseRecord splits a record, empties the
 * lists and refills them; GetRecord writes the full form that ParseRecord reads, item for item.
 * The start and end frames determine the frame count. Pictures of both ends are PNG files named
 * after the selection's ID.
 */
#include "OrvaneSelection.h"

#include "StreamPath.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace orvane {

namespace {

// The whole text must be a number: "12x", an empty text and a value beyond 64 bits give false. The
// plus sign is skipped by hand because from_chars does not accept one, so "+5" gives 5.
bool ParseInt64(const std::string& s, int64_t& v)
{
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+')
        ++b;
    const auto [end, ec] = std::from_chars(b, e, v);
    return ec == std::errc() && end == e && b != e;
}

int64_t Int64Def(const std::string& s, int64_t def)
{
    int64_t v = 0;
    return ParseInt64(s, v) ? v : def;
}

// Empty pieces are kept: "1,,2" gives "1", "" and "2". An empty text gives one empty piece, so the
// result has at least one element and ParseRecord can read parts[0] without a test.
std::vector<std::string> SplitAt(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return out;
        start = p + 1;
    }
}

// A new selection's identity: the current date-time as a day count since 1899-12-30
// with its fraction, every "." removed.
std::string NewSelectionID()
{
    using namespace std::chrono;
    const double unixDays =
        duration<double>(system_clock::now().time_since_epoch()).count() / 86400.0;
    char buf[64];
    // 25569 is the number of days from 1899-12-30 to 1970-01-01. A day count of 45000.5 ends as
    // "Selection_450005".
    std::snprintf(buf, sizeof buf, "%.15g", unixDays + 25569.0);
    std::string s = buf;
    std::erase(s, '.');
    return "Selection_" + s;
}

}  // namespace

int32_t MediaTypeCode(const std::string& MediaType)
{
    if (MediaType == "audio")
        return 0;
    if (MediaType == "video")
        return 1;
    if (MediaType == "subtitle")
        return 2;
    return 3;
}

// An empty record gives no items. The record a|"b|c"|"d""e" gives three: a, b|c and d"e. A quote
// left open runs to the end of the record.
std::vector<std::string> SplitSelectionRecord(const std::string& Record)
{
    std::vector<std::string> items;
    size_t p = 0;
    const size_t n = Record.size();
    while (p < n) {
        std::string item;
        if (Record[p] == '"') {
            // A quoted item: up to the closing quote, a doubled quote standing for one.
            ++p;
            while (p < n) {
                if (Record[p] == '"') {
                    if (p + 1 < n && Record[p + 1] == '"') {
                        item.push_back('"');
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item.push_back(Record[p++]);
            }
        } else {
            const size_t e = Record.find('|', p);
            const size_t end = e == std::string::npos ? n : e;
            item = Record.substr(p, end - p);
            p = end;
        }
        items.push_back(std::move(item));
        if (p < n && Record[p] == '|') {
            // A delimiter at the very end is followed by one more, empty item, which the loop
            // would miss because it stops at n: "a|" gives "a" and "".
            if (p + 1 == n)
                items.emplace_back();
            ++p;
        }
    }
    return items;
}

std::string JoinSelectionRecord(const std::vector<std::string>& Items)
{
    // Written as two quotes because an empty record would be read back as no items instead of one
    // empty item.
    if (Items.size() == 1 && Items[0].empty())
        return "\"\"";
    std::string out;
    for (size_t i = 0; i < Items.size(); ++i) {
        if (i)
            out.push_back('|');
        const std::string& s = Items[i];
        // The length 3 is given because the zero byte would otherwise end the set; an item holding
        // a zero byte is quoted too.
        if (s.find_first_of(std::string("|\"\0", 3)) == std::string::npos) {
            out += s;
            continue;
        }
        out.push_back('"');
        for (char c : s) {
            if (c == '"')
                out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    return out;
}

TOrvaneSelection::TOrvaneSelection(const std::string& sName) : m_Name(sName), m_ID(NewSelectionID())
{
    // The same id may be added twice, and each copy needs its own entry and tag.
    m_SortedList.SetDuplicates(dupAccept);
}

void TOrvaneSelection::Clear()
{
    m_List.Clear();
    m_ListTypes.Clear();
    m_ListStreamIndexes.Clear();
    m_SortedList.Clear();
}

void TOrvaneSelection::AddEntry(int64_t id, int64_t type, int64_t stream)
{
    const int32_t at = m_List.AddEx(id, 0);
    m_ListTypes.AddEx(type, 0);
    m_ListStreamIndexes.AddEx(stream, 0);
    const int32_t s = m_SortedList.Add(id);
    // The id's place in the sorted list can differ from its place in m_List, so the tag records
    // the latter.
    m_SortedList.SetTag(s, at);
}

void TOrvaneSelection::AddPktID(int64_t PktID, int32_t StreamIndex, const std::string& MediaType)
{
    AddEntry(PktID, MediaTypeCode(MediaType), StreamIndex);
}

void TOrvaneSelection::SetStartVideo(int64_t PktID, int64_t PTS, int64_t Frame)
{
    m_StartVideoPktID = PktID;
    m_StartVideoPTS = PTS;
    m_StartVideoFrame = Frame;
    UpdateFrameCount();
}

void TOrvaneSelection::SetEndVideo(int64_t PktID, int64_t PTS, int64_t Frame)
{
    m_EndVideoPktID = PktID;
    m_EndVideoPTS = PTS;
    m_EndVideoFrame = Frame;
    UpdateFrameCount();
}

void TOrvaneSelection::UpdateFrameCount()
{
    // Both ends belong to the selection: the packet query takes them both, and a
    // selection of one picture has one row to show.
    // The ends come from the file: their distance may pass what 64 signed bits hold.
    if (m_EndVideoFrame < m_StartVideoFrame) {
        m_FrameCount = 0;
        return;
    }
    // Unsigned subtraction gives the exact distance even where the signed one would overflow.
    // Frames 10 to 12 give a span of 2 and a count of 3; a span of INT64_MAX or more is capped, as
    // adding one would not fit.
    const uint64_t span = static_cast<uint64_t>(m_EndVideoFrame) - static_cast<uint64_t>(m_StartVideoFrame);
    m_FrameCount = span >= static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(span + 1);
}

bool TOrvaneSelection::ParseRecord(const std::string& str)
{
    const std::vector<std::string> items = SplitSelectionRecord(str);
    const size_t n = items.size();
    // Tested before the first assignment, so a malformed record leaves the selection unchanged.
    // Numbers that cannot be read do not fail the record; they take the defaults below.
    if (n < 4 || (n >= 6 && n <= 12))
        return false;
    m_Name = items[0];
    m_FontColor = Int64Def(items[1], 0xFFFFFF);
    m_BackColor = Int64Def(items[2], 255);
    m_StreamIndex = static_cast<int32_t>(Int64Def(items[3], 0));
    Clear();
    // The two short forms leave the ID, the system flag and the start and end values as they were.
    if (n == 4)
        return true;
    if (n == 5) {
        if (!items[4].empty())
            for (const std::string& id : SplitAt(items[4], ','))
                AddEntry(Int64Def(id, 0), 1, m_StreamIndex);
        return true;
    }
    m_ID = items[5];
    m_IsSystem = items[6] == "1";
    m_StartVideoPktID = Int64Def(items[7], 0);
    m_StartVideoPTS = Int64Def(items[8], 0);
    m_StartVideoFrame = Int64Def(items[9], 0);
    m_EndVideoPktID = Int64Def(items[10], 0);
    m_EndVideoPTS = Int64Def(items[11], 0);
    m_EndVideoFrame = Int64Def(items[12], 0);
    // Without this test an empty list would split into one empty piece and add a packet with id 0.
    if (!items[4].empty()) {
        for (const std::string& entry : SplitAt(items[4], ',')) {
            // An entry is id:type:stream, the last two optional: "57:0:2" is packet 57, type 0,
            // stream 2, while "57" alone gets type 1 and stream 0.
            const std::vector<std::string> parts = SplitAt(entry, ':');
            int64_t type = 1, stream = 0;
            // A refused text such as "2x" has already put its leading digits into the variable, so
            // the default is set again.
            if (parts.size() > 1 && !ParseInt64(parts[1], type))
                type = 1;
            if (parts.size() > 2 && !ParseInt64(parts[2], stream))
                stream = 0;
            AddEntry(Int64Def(parts[0], 0), type, stream);
        }
    }
    UpdateFrameCount();
    return true;
}

std::string TOrvaneSelection::GetRecord() const
{
    if (m_List.Count() == 0)
        return {};
    std::string ids;
    for (int32_t i = 0; i < m_List.Count(); ++i) {
        if (i)
            ids.push_back(',');
        ids += std::to_string(m_List.Get(i)) + ":" + std::to_string(m_ListTypes.Get(i)) + ":" +
               std::to_string(m_ListStreamIndexes.Get(i));
    }
    // The order of these items is fixed by the indexes ParseRecord uses; change both together.
    // Packet 57 of type 1 in stream 2 stands in the id item as "57:1:2".
    return JoinSelectionRecord({m_Name, std::to_string(m_FontColor), std::to_string(m_BackColor),
                                std::to_string(m_StreamIndex), ids, m_ID, m_IsSystem ? "1" : "0",
                                std::to_string(m_StartVideoPktID), std::to_string(m_StartVideoPTS),
                                std::to_string(m_StartVideoFrame), std::to_string(m_EndVideoPktID),
                                std::to_string(m_EndVideoPTS), std::to_string(m_EndVideoFrame)});
}

std::string TOrvaneSelection::GetIDs() const
{
    return m_List.GetList();
}

std::string TOrvaneSelection::GetVideoIDs() const
{
    std::string out;
    for (int32_t i = 0; i < m_List.Count(); ++i) {
        if (m_ListTypes.Get(i) != 1)
            continue;
        // Tests the output, not i, because the first entries may be skipped: 5 as audio, then 6
        // and 7 as video, gives "6,7".
        if (!out.empty())
            out.push_back(',');
        out += std::to_string(m_List.Get(i));
    }
    return out;
}

std::string TOrvaneSelection::GetStartEndString() const
{
    if (m_List.Count() == 0)
        return {};
    return std::to_string(m_StartVideoFrame) + "-" + std::to_string(m_EndVideoFrame);
}

void TOrvaneSelection::GetStartEnd(int64_t& lStart, int64_t& lEnd) const
{
    lStart = m_StartVideoFrame;
    lEnd = m_EndVideoFrame;
}

// Only the part before the first line break is returned, so "Cut\nauto" gives "Cut"; a name
// without one comes back whole. IsSystemSelection takes that same line break as the mark of a
// system selection.
std::string TOrvaneSelection::GetName() const
{
    return m_Name.substr(0, m_Name.find('\n'));
}

bool TOrvaneSelection::IsSystemSelection() const
{
    return m_IsSystem || m_Name.find('\n') != std::string::npos;
}

bool TOrvaneSelection::Exists(int64_t PktID) const
{
    return m_SortedList.Count() > 0 && m_SortedList.IndexOf(PktID) >= 0;
}

// Switches the lookup list only. The other three lists keep the order of adding, so GetIDs and
// GetRecord give the same text before and after.
void TOrvaneSelection::SortList()
{
    m_SortedList.SetSorted(true);
}

void TOrvaneSelection::UnsortList()
{
    m_SortedList.SetSorted(false);
}

namespace {

// The old file goes first, and if that fails nothing is written. PNG is named outright because Qt
// would otherwise choose the format by the file suffix, and ".Start" or ".End" names none.
bool SavePicture(const std::string& path, const QImage& image)
{
    if (!DeleteStream(path))
        return false;
    return image.save(QString::fromStdString(path), "PNG");
}

bool LoadPicture(const std::string& path, QImage& image)
{
    const auto data = ReadStream(path);
    if (!data)
        return false;
    return image.loadFromData(reinterpret_cast<const uchar*>(data->data()), static_cast<int>(data->size()), "PNG");
}

}  // namespace

// The file name comes from the current ID, so after SetID, or a ParseRecord that brings another
// ID, pictures saved earlier are no longer found.
bool TOrvaneSelection::SaveStartPicture(const std::string& FolderPath, const QImage& bmpEx) const
{
    return SavePicture(GetStartPictureFilePath(FolderPath), bmpEx);
}

bool TOrvaneSelection::SaveEndPicture(const std::string& FolderPath, const QImage& bmpEx) const
{
    return SavePicture(GetEndPictureFilePath(FolderPath), bmpEx);
}

bool TOrvaneSelection::LoadStartPicture(const std::string& FolderPath, QImage& bmpEx) const
{
    return LoadPicture(GetStartPictureFilePath(FolderPath), bmpEx);
}

bool TOrvaneSelection::LoadEndPicture(const std::string& FolderPath, QImage& bmpEx) const
{
    return LoadPicture(GetEndPictureFilePath(FolderPath), bmpEx);
}

}  // namespace orvane

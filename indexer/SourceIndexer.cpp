/*
 * Builds, stores and reloads a frame index for one video stream, and counts how often each run of
 * picture types between I-frames occurs. Adding goes through BeginAdd, then AddFrame per picture,
 * then EndAdd, which sorts and counts the last run. The lists hold bare pointers to frames owned
 * by m_Frames, so one frame object serves every lookup. The stored form carries the frames in
 * display order, the patterns and the dimension keys; a load derives the other lists from it. File
 * and archive storage share that layout through SaveToStream and LoadFromStream.
 */
#include "SourceIndexer.h"
#include "ZipArchiver.h"

#include "ArchiveAutoSave.h"

#include "CommonLibs.h"
#include "StreamPath.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace orvane {

namespace {

// Packed size of the fields SaveToStream writes: 4 + 5 * 8 + 2 * 4 + 2 * 1 = 54 bytes. A change to
// the fields there must change this number and the reading order in LoadChecked as well.
constexpr int64_t kFrameRecordSize = 54;
// Smallest stored pattern record: the count and an empty string's length.
constexpr int64_t kMinPatternRecordSize = 4 + 8;

// Shared range check of the frame getters: an index outside 0 to Count() - 1 gives null instead of
// reaching the list.
TSourceIndexerFrame* FrameAt(const TIntList& list, int32_t idx)
{
    if (idx < 0 || idx >= list.Count())
        return nullptr;
    return list.ObjectAs<TSourceIndexerFrame>(idx);
}

// Pattern lengths compare in UTF-16 units, as the stored statistics were made.
int64_t PatternLength(const std::string& pattern)
{
    return QString::fromUtf8(pattern.data(), static_cast<qsizetype>(pattern.size())).size();
}

// Looks for the letter anywhere, so a pattern holding "SI" or "BI" also counts as having an
// I-frame.
bool HasIFrame(const std::string& pattern) { return pattern.find('I') != std::string::npos; }

// A new pattern may become the smallest, the largest or (with its count) the mode.
void RankNewPattern(TSourceIndexerGOP* gop, TSourceIndexerGOP*& smallest, TSourceIndexerGOP*& largest,
                    TSourceIndexerGOP*& mode)
{
    // Pattern and iCount must be filled in before the call. The comparisons are strict, so on a
    // tie the pattern ranked earlier stays: with lengths 12, 15, 12 the first remains the
    // smallest.
    const int64_t len = PatternLength(gop->Pattern);
    if (!smallest || len < PatternLength(smallest->Pattern))
        smallest = gop;
    if (!largest || len > PatternLength(largest->Pattern))
        largest = gop;
    if (!mode || mode->iCount < gop->iCount)
        mode = gop;
}

// A copy with the same items (keys, tags, objects), policy and sort state, so that a
// load can add to it and leave the original untouched until everything was read.
std::unique_ptr<TIntList> CloneList(const TIntList& src)
{
    auto dst = std::make_unique<TIntList>();
    dst->SetDuplicates(src.Duplicates());
    dst->SetSize(src.Count());
    for (int32_t i = 0; i < src.Count(); ++i) {
        dst->AddEx(src.Get(i), src.GetTag(i));
        dst->PutObject(i, src.GetObject(i));
    }
    if (src.Sorted()) {
        // Mark without sorting again: the copy is already in the source's order.
        dst->SetAlreadySorted(true);
        dst->SetSorted(true);
    }
    // The flag was raised only to get past the sort, so the source's own value is put back.
    dst->SetAlreadySorted(src.AlreadySorted());
    return dst;
}

// The empty counterpart of CloneList: it takes over the duplicate policy and sort state but no
// items.
std::unique_ptr<TIntList> EmptyLike(const TIntList& src)
{
    auto dst = std::make_unique<TIntList>();
    dst->SetDuplicates(src.Duplicates());
    if (src.Sorted()) {
        dst->SetAlreadySorted(true);
        dst->SetSorted(true);
    }
    dst->SetAlreadySorted(src.AlreadySorted());
    return dst;
}

// Declares a list sorted without sorting it, so the caller must know that its keys already ascend.
// SetAlreadySorted has to come first, because SetSorted(true) would otherwise sort.
void MarkSorted(TIntList& list)
{
    list.SetAlreadySorted(true);
    list.SetSorted(true);
}

// Copies the bytes of v to p in the machine's own byte order and moves p past them. memcpy is used
// because the packed fields are not aligned: after the first 4-byte field, an int64_t starts at
// offset 4.
template <typename T>
void Put(char*& p, T v)
{
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
}

// Counterpart of Put: the types must be taken in exactly the order they were put, as nothing in
// the record identifies a field.
template <typename T>
T Take(const char*& p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

}  // namespace

// The lists exist from here on, and the other methods dereference them without a null check.
TSourceIndexer::TSourceIndexer(TZipArchiver* oArchiver, std::string FileName)
    : m_Archiver(oArchiver),
      m_FileName(std::move(FileName)),
      m_Dimensions(std::make_unique<TIntList>()),
      m_FramesByDisplay(std::make_unique<TIntList>()),
      m_FramesByPosSize(std::make_unique<TIntList>()),
      m_FramesByPos(std::make_unique<TIntList>()),
      m_FramesByPts(std::make_unique<TIntList>()),
      m_IFrames(std::make_unique<TIntList>())
{
}

TSourceIndexer::~TSourceIndexer()
{
    // The save runs in the destructor body, while the lists and frames it reads still exist.
    AutoSaveOnDestroy(this, "TSourceIndexer", m_FileName, [this] { AutoSave(); });
}

// Different packets can share a key, since the digits are simply joined: 12 with 345 and 1 with
// 2345 both give 12345.
int64_t TSourceIndexer::PacketKey(int64_t pkt_pos, int64_t pkt_size)
{
    const std::string text = std::to_string(pkt_pos) + std::to_string(pkt_size);
    int64_t key = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, key);
    // The whole text must be consumed. For position 5 and size -3 the text is "5-3": parsing stops
    // at the minus sign with 5 and no error, and only the end check sends it to the INT64_MIN
    // result.
    if (ec == std::errc() && ptr == end)
        return key;
    // from_chars leaves key unchanged on overflow, so the bound is chosen from the sign of the
    // position. A negative size is excluded here because its text is no number, however long the
    // digits before it are.
    if (ec == std::errc::result_out_of_range && pkt_size >= 0)
        return pkt_pos < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return std::numeric_limits<int64_t>::min();
}

void TSourceIndexer::Clear()
{
    m_Dimensions->Clear();
    m_FramesByDisplay->Clear();
    m_FramesByPosSize->Clear();
    m_FramesByPos->Clear();
    m_FramesByPts->Clear();
    m_IFrames->Clear();
    // The frames go last, after the lists that point at them have been emptied.
    m_Frames.clear();
    // What was loaded is gone, so loading the same file again must read it.
    m_LoadedFile.clear();
}

// With sorting off, AddFrame appends to these three lists. The position and pts lists are left in
// the state they have.
void TSourceIndexer::BeginAdd()
{
    for (TIntList* list : {m_FramesByDisplay.get(), m_FramesByPosSize.get(), m_IFrames.get()}) {
        list->SetAlreadySorted(false);
        list->SetSorted(false);
    }
}

TSourceIndexerFrame* TSourceIndexer::AddFrame(int32_t stream_index, int64_t pkt_pos, int64_t pkt_size,
                                              int64_t pkt_pts, int64_t pkt_dts, int64_t coded_pic, int32_t width,
                                              int32_t height, const std::string& pict_type)
{
    // The full text goes into the group pattern, while the frame keeps at most its first two
    // letters as UTF-16 units.
    const std::string type = pict_type.empty() ? std::string("?") : pict_type;
    const QString letters = QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size()));

    auto owned = std::make_unique<TSourceIndexerFrame>();
    TSourceIndexerFrame* frame = owned.get();
    frame->stream_index = stream_index;
    frame->pkt_pos = pkt_pos;
    frame->pkt_size = pkt_size;
    frame->pkt_pts = pkt_pts;
    frame->pkt_dts = pkt_dts;
    frame->coded_picture_number = coded_pic;
    frame->width = width;
    frame->height = height;
    frame->pict_type = letters.isEmpty() ? u'?' : letters.at(0).unicode();
    frame->pict_type2 = letters.size() > 1 ? letters.at(1).unicode() : 0;
    // The key is total, so every list below takes the frame.
    const int64_t packetKey = PacketKey(pkt_pos, pkt_size);
    // Ownership passes to m_Frames before any list receives the pointer, so a failure while adding
    // to a list leaves no pointer to a freed frame.
    m_Frames.push_back(std::move(owned));

    m_FramesByDisplay->AddObject(pkt_pts, frame);
    // The remembered size starts at -1 x -1, so the first picture of a new indexer gets an entry
    // too. Later entries appear only on a change: sizes A, A, B, A give three.
    if (width != m_PreWidth || height != m_PreHeight) {
        m_PreWidth = width;
        m_PreHeight = height;
        // The key is the frame's zero-based position in adding order, and LoadChecked uses the
        // stored key as an index into the display list. I-frame keys below are taken without the -
        // 1 and so count from 1: an I-frame added first has key 0 here and 1 there.
        m_Dimensions->AddObject(m_FramesByDisplay->Count() - 1, frame);
    }
    m_FramesByPosSize->AddObject(packetKey, frame);
    m_FramesByPos->AddObject(pkt_pos, frame);
    m_FramesByPts->AddObject(pkt_pts, frame);

    if (type == "I") {
        m_IFrames->AddObject(m_FramesByDisplay->Count(), frame);
        CloseGroup();
    }
    m_GOP.push_back(type);
    m_NeedSave = true;
    return frame;
}

// Joins the pending types into one pattern and counts it. With nothing pending it does nothing, so
// the very first I-frame and a repeated EndAdd record no empty pattern.
void TSourceIndexer::CloseGroup()
{
    if (m_GOP.empty())
        return;
    std::string pattern;
    for (const std::string& t : m_GOP)
        pattern += t;
    m_GOP.clear();

    if (auto it = m_GOPByPattern.find(pattern); it != m_GOPByPattern.end()) {
        TSourceIndexerGOP* gop = it->second;
        ++gop->iCount;
        // A tie keeps the pattern that reached the count first.
        if (!m_ptrModeGOP || m_ptrModeGOP->iCount < gop->iCount)
            m_ptrModeGOP = gop;
        return;
    }
    auto gop = std::make_unique<TSourceIndexerGOP>();
    gop->Pattern = pattern;
    gop->iCount = 1;
    RankNewPattern(gop.get(), m_ptrSmallestGOP, m_ptrLargestGOP, m_ptrModeGOP);
    if (!HasIFrame(pattern))
        m_isOpen = true;
    // The map and the ranking pointers refer to the heap object itself, so they stay valid when
    // the owning pointer moves into m_GOPList and when that vector grows.
    m_GOPByPattern.emplace(pattern, gop.get());
    m_GOPList.push_back(std::move(gop));
}

void TSourceIndexer::EndAdd()
{
    m_FramesByDisplay->SetSorted(true);
    m_FramesByPosSize->SetSorted(true);
    // Each I-frame's key is the display count at the time it was added, so the keys already ascend
    // and marking is enough.
    MarkSorted(*m_IFrames);
    // The last group has no following I-frame to close it; without this call it would be missing
    // from the statistics.
    CloseGroup();
}

// Writes a 64-bit frame count and the frame records, then a 32-bit pattern count with count and
// text for each, then a 32-bit dimension count with one key each. On an exception it gives false,
// and the position is not moved back.
bool TSourceIndexer::SaveToStream(TMemoryStream& ms)
{
    try {
        const int32_t n = m_FramesByDisplay->Count();
        ms.WriteValue<int64_t>(n);
        char rec[kFrameRecordSize];
        for (int32_t i = 0; i < n; ++i) {
            const TSourceIndexerFrame* f = m_FramesByDisplay->ObjectAs<TSourceIndexerFrame>(i);
            char* p = rec;
            Put<int32_t>(p, f->stream_index);
            Put<int64_t>(p, f->pkt_pos);
            Put<int64_t>(p, f->pkt_size);
            Put<int64_t>(p, f->pkt_pts);
            Put<int64_t>(p, f->pkt_dts);
            Put<int64_t>(p, f->coded_picture_number);
            Put<int32_t>(p, f->width);
            Put<int32_t>(p, f->height);
            // Only the low byte of each type letter is stored, which holds the plain ASCII letters
            // in full.
            Put<uint8_t>(p, static_cast<uint8_t>(f->pict_type & 0xFF));
            Put<uint8_t>(p, static_cast<uint8_t>(f->pict_type2 & 0xFF));
            ms.WriteBuffer(rec, sizeof rec);
        }
        ms.WriteValue<int32_t>(static_cast<int32_t>(m_GOPList.size()));
        for (const auto& gop : m_GOPList) {
            ms.WriteValue<int32_t>(gop->iCount);
            WriteUTF8String(ms, gop->Pattern);
        }
        ms.WriteValue<int32_t>(m_Dimensions->Count());
        // Only the keys are stored; a load finds the frame of each through the display list.
        for (int32_t i = 0; i < m_Dimensions->Count(); ++i)
            ms.WriteValue<int64_t>(m_Dimensions->Get(i));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TSourceIndexer::LoadFromStream(TMemoryStream& ms)
{
    // A failed load puts the stream back here, so the caller finds it where it was. Exceptions,
    // such as one from a failed allocation, count as failure too.
    const int64_t start = ms.Position();
    bool ok = false;
    try {
        ok = LoadChecked(ms);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok)
        ms.SetPosition(start);
    return ok;
}

// Reads the whole stream into copies of the lists and fresh records, checking every
// count against the bytes that remain before anything is allocated for it; only a
// stream read to its end is swapped in.
bool TSourceIndexer::LoadChecked(TMemoryStream& ms)
{
    auto remaining = [&ms] { return ms.Size() - ms.Position(); };

    const int64_t n = ms.ReadValue<int64_t>();
    // Dividing the remaining bytes, rather than multiplying n, keeps a huge count from
    // overflowing. With 107 bytes left, 107 / 54 = 1, so a claimed count of 2 is refused.
    if (n < 0 || n > remaining() / kFrameRecordSize)
        return false;
    // List counts are int32_t, so the frames already here and the new ones together must fit that
    // range.
    if (n > std::numeric_limits<int32_t>::max() - static_cast<int64_t>(m_FramesByDisplay->Count()))
        return false;

    std::unique_ptr<TIntList> display = CloneList(*m_FramesByDisplay);
    std::unique_ptr<TIntList> posSize = CloneList(*m_FramesByPosSize);
    std::unique_ptr<TIntList> pos = CloneList(*m_FramesByPos);
    std::unique_ptr<TIntList> pts = CloneList(*m_FramesByPts);
    std::unique_ptr<TIntList> iframes = CloneList(*m_IFrames);
    // The dimension list starts empty, unlike the copies above: its entries, like the patterns,
    // are replaced by those of the stream, while frames are added to the existing ones.
    std::unique_ptr<TIntList> dims = EmptyLike(*m_Dimensions);

    std::vector<std::unique_ptr<TSourceIndexerFrame>> frames;
    // The new frames belong to this vector until the swap; an early return frees them together
    // with the copied lists, and the current lists never saw them.
    frames.reserve(static_cast<size_t>(n));
    char rec[kFrameRecordSize];
    for (int64_t i = 0; i < n; ++i) {
        ms.ReadBuffer(rec, sizeof rec);
        const char* p = rec;
        auto owned = std::make_unique<TSourceIndexerFrame>();
        TSourceIndexerFrame* f = owned.get();
        f->stream_index = Take<int32_t>(p);
        f->pkt_pos = Take<int64_t>(p);
        f->pkt_size = Take<int64_t>(p);
        f->pkt_pts = Take<int64_t>(p);
        f->pkt_dts = Take<int64_t>(p);
        f->coded_picture_number = Take<int64_t>(p);
        f->width = Take<int32_t>(p);
        f->height = Take<int32_t>(p);
        f->pict_type = Take<uint8_t>(p);
        f->pict_type2 = Take<uint8_t>(p);
        frames.push_back(std::move(owned));

        display->AddObject(f->pkt_pts, f);
        posSize->AddObject(PacketKey(f->pkt_pos, f->pkt_size), f);
        pos->AddObject(f->pkt_pos, f);
        pts->AddObject(f->pkt_pts, f);
        // Matches AddFrame's test for a plain "I", because "SI" and "BI" begin with another
        // letter. The key again counts from 1.
        if (f->pict_type == u'I')
            iframes->AddObject(display->Count(), f);
    }

    const int32_t g = ms.ReadValue<int32_t>();
    // Each pattern takes at least 12 bytes, so 30 remaining bytes allow at most 2; this bounds the
    // reserve below.
    if (g < 0 || g > remaining() / kMinPatternRecordSize)
        return false;
    std::vector<std::unique_ptr<TSourceIndexerGOP>> gops;
    gops.reserve(static_cast<size_t>(g));
    std::unordered_map<std::string, TSourceIndexerGOP*> byPattern;
    TSourceIndexerGOP* smallest = nullptr;
    TSourceIndexerGOP* largest = nullptr;
    TSourceIndexerGOP* mode = nullptr;
    // Starts from the current mark, so loading can turn an index open but never closed again.
    bool isOpen = m_isOpen;
    for (int32_t i = 0; i < g; ++i) {
        auto gop = std::make_unique<TSourceIndexerGOP>();
        gop->iCount = ms.ReadValue<int32_t>();
        const int64_t len = ms.ReadValue<int64_t>();
        // Checked before the resize, so a false length cannot ask for more memory than the stream
        // has bytes.
        if (len < 0 || len > remaining())
            return false;
        gop->Pattern.resize(static_cast<size_t>(len));
        ms.ReadBuffer(gop->Pattern.data(), len);
        if (!HasIFrame(gop->Pattern))
            isOpen = true;
        RankNewPattern(gop.get(), smallest, largest, mode);
        // If a stream repeats a pattern, the map keeps the first record, though m_GOPList will
        // hold both.
        byPattern.emplace(gop->Pattern, gop.get());
        gops.push_back(std::move(gop));
    }

    const int32_t d = ms.ReadValue<int32_t>();
    if (d < 0 || d > remaining() / 8)
        return false;
    for (int32_t i = 0; i < d; ++i) {
        const int64_t key = ms.ReadValue<int64_t>();
        // The key serves as a list index, so it must name an existing frame. Count() is an
        // int32_t, hence the narrowing below loses nothing.
        if (key < 0 || key >= display->Count())
            return false;
        dims->AddObject(key, display->GetObject(static_cast<int32_t>(key)));
    }

    // Packet keys and positions need not follow display order, so these two lists are sorted. The
    // pts list is only marked, relying on stored frames being in the pts order EndAdd gave them;
    // I-frame keys rise with the count.
    posSize->SetSorted(true);
    pos->SetSorted(true);
    MarkSorted(*pts);
    MarkSorted(*iframes);

    // Everything was read: swap in.
    m_Frames.reserve(m_Frames.size() + frames.size());
    // With the space reserved above, these moves need no allocation, and the assignments after
    // them only hand over pointers and containers. That keeps the swap from stopping halfway.
    // Earlier frames stay in m_Frames because the copied lists still point at them.
    for (auto& f : frames)
        m_Frames.push_back(std::move(f));
    m_FramesByDisplay = std::move(display);
    m_FramesByPosSize = std::move(posSize);
    m_FramesByPos = std::move(pos);
    m_FramesByPts = std::move(pts);
    m_IFrames = std::move(iframes);
    m_Dimensions = std::move(dims);
    m_GOPList = std::move(gops);
    m_GOPByPattern = std::move(byPattern);
    m_ptrSmallestGOP = smallest;
    m_ptrLargestGOP = largest;
    m_ptrModeGOP = mode;
    m_isOpen = isOpen;
    return true;
}

// Lays the index out in memory before touching the file. Error is optional, and an exception's
// text is passed on through it. m_NeedSave is not changed here.
bool TSourceIndexer::SaveToFile(const std::string& FilePath, std::string* Error)
{
    // The stream is replaced as a whole, so a failed write keeps the old index.
    try {
        TMemoryStream ms;
        if (!SaveToStream(ms)) {
            if (Error)
                *Error = "the index cannot be laid out";
            return false;
        }
        return WriteStream(FilePath, ms.Data(), Error);
    } catch (const std::exception& e) {
        if (Error)
            *Error = e.what();
        return false;
    }
}

bool TSourceIndexer::LoadFromFile(const std::string& FilePath)
{
    if (!StreamExists(FilePath))
        return false;
    // Since a load adds frames, reading the same file twice would double them. The existence check
    // comes first, so a file that has since vanished gives false even if it was loaded. Paths are
    // compared as plain text.
    if (FilePath == m_LoadedFile)
        return true;
    try {
        std::optional<std::string> data = ReadStream(FilePath);
        if (!data)
            return false;
        TMemoryStream ms(std::move(*data));
        if (!LoadFromStream(ms))
            return false;
        // Remembered only after a complete load, so a failed one can be tried again.
        m_LoadedFile = FilePath;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The index as entry m_FileName of the open archive; AddFromStream commits at once.
bool TSourceIndexer::Save()
{
    if (m_FileName.empty() || !m_Archiver || !m_Archiver->Active())
        return false;
    TMemoryStream ms;
    SaveToStream(ms);
    m_Archiver->AddFromStream(m_FileName, ms, true, 0, 0, 32, 0);
    return true;
}

bool TSourceIndexer::Load()
{
    if (m_FileName.empty() || !m_Archiver)
        return false;
    TZAArchiveItem item;
    if (!m_Archiver->FindFirst(m_FileName, item, 10431, ""))
        return false;
    TMemoryStream ms;
    m_Archiver->ExtractToStream(m_FileName, ms);
    // LoadFromStream reads from the current position, so the extracted data is rewound first.
    ms.SetPosition(0);
    LoadFromStream(ms);
    return true;
}

bool TSourceIndexer::AutoSave()
{
    // Without changes the archive is not touched, and the result is false.
    if (!m_NeedSave)
        return false;
    const bool saved = Save();
    m_NeedSave = false;
    return saved;
}

// The index follows the list's current order: adding order between BeginAdd and EndAdd, pts order
// after EndAdd.
TSourceIndexerFrame* TSourceIndexer::GetFrameByIndex(int32_t idx) const { return FrameAt(*m_FramesByDisplay, idx); }

TSourceIndexerFrame* TSourceIndexer::GetFrameSortedByPos(int32_t idx) const { return FrameAt(*m_FramesByPos, idx); }

TSourceIndexerFrame* TSourceIndexer::GetIFrame(int32_t idx) const { return FrameAt(*m_IFrames, idx); }

TSourceIndexerFrame* TSourceIndexer::GetDimensionByIndex(int32_t idx) const { return FrameAt(*m_Dimensions, idx); }

// Patterns stand in the order they first occurred. A successful load replaces them all, which ends
// the life of pointers obtained earlier.
TSourceIndexerGOP* TSourceIndexer::GetGOP(int32_t idx) const
{
    if (idx < 0 || idx >= GOPCount())
        return nullptr;
    return m_GOPList[static_cast<size_t>(idx)].get();
}

// A size that returns is listed again, as in "1920x1080,1280x720,1920x1080". An index without
// entries gives an empty text.
std::string TSourceIndexer::GetDimensionNames() const
{
    std::string names;
    for (int32_t i = 0; i < m_Dimensions->Count(); ++i) {
        const TSourceIndexerFrame* f = m_Dimensions->ObjectAs<TSourceIndexerFrame>(i);
        if (i > 0)
            names += ',';
        names += std::to_string(f->width) + 'x' + std::to_string(f->height);
    }
    return names;
}

std::string TSourceIndexer::GOPSizeName() const
{
    // The number is how often a pattern occurred, not how many pictures it has: two patterns seen
    // 40 times and once give "40".
    switch (m_GOPList.size()) {
    case 0:
        // Nothing recorded yet: no group has a size.
        return "0";
    case 1:
        return std::to_string(m_GOPList[0]->iCount);
    case 2:
        return std::to_string(std::max(m_GOPList[0]->iCount, m_GOPList[1]->iCount));
    default:
        return "Varies";
    }
}

std::string TSourceIndexer::GOPTypeName() const { return m_isOpen ? "Open" : "Closed"; }

}  // namespace orvane

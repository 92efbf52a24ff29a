/*
 * Reads a source's header and selections from their stored streams, keeps them in memory and
 * answers questions about them. Load runs the path: the header goes through TStrictReader into a
 * copy of the fields, the copy is committed, dimensions and colours are parsed from it, and the
 * selections follow if their stream exists. Damage is raised as an exception inside the readers
 * and comes out as false with m_LastError set. The lookups and size estimates work on what loading
 * left behind. Selections are owned here and handed out as plain pointers.
 */
#include "OrvaneSource.h"
#include "SysUtils.h"

#include "SealedText.h"
#include "StreamPath.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace orvane {

namespace {

// Raised by TStrictReader::Fail for header and selections alike. The two FromStream loaders catch
// it as std::exception, so it does not leave them.
class EHeaderDamage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the items of a stored stream strictly: every count and length is checked against
// what the stream still holds before anything is allocated or read.
class TStrictReader {
public:
    TStrictReader(TStream& s, std::string streamName) : m_s(s), m_name(std::move(streamName)) {}

    template <typename T>
    T Value(const char* what)
    {
        if (m_s.Remaining() < static_cast<int64_t>(sizeof(T)))
            Fail(what, "the stream ends inside it");
        return m_s.ReadValue<T>();
    }
    // A text is stored as a 64-bit length followed by that many bytes, so a five-byte text takes
    // 13 bytes.
    std::string Text(const char* what)
    {
        const int64_t n = Value<int64_t>(what);
        // The sign is tested before the cast to size_t, where -1 would turn into an enormous size.
        if (n < 0 || n > m_s.Remaining())
            Fail(what, "stored length " + std::to_string(n) + " does not fit the stream");
        std::string s(static_cast<size_t>(n), '\0');
        if (n > 0)
            m_s.ReadBuffer(s.data(), n);
        return s;
    }
    // The sealed bytes are taken with Text first, so the read position moves past the item
    // whatever decryption makes of it.
    std::string Sealed(const char* what, const std::string& password, bool utf8)
    {
        const std::string sealed = Text(what);
        try {
            return utf8 ? DecryptTextUTF8(sealed, password) : DecryptTextAscii(sealed, password);
        } catch (const ESealedTextError& e) {
            // Rethrown under the item's name, so that truncation and failed decryption reach the
            // loaders as one exception type. Fail does not return, which is why no return follows.
            Fail(what, e.what());
        }
    }
    // Gives messages such as "File_h: Size: the stream ends inside it".
    [[noreturn]] void Fail(const std::string& what, const std::string& why) const
    {
        throw EHeaderDamage(m_name + ": " + what + ": " + why);
    }
    TStream& Stream() { return m_s; }

private:
    TStream& m_s;
    std::string m_name;
};

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes from 0x80 up are where char is signed.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Empty pieces are kept and there is at least one: "a||b" at '|' gives "a", "" and "b", and an
// empty text gives a single empty piece. Callers index [0] without a test because of this.
std::vector<std::string> Split(const std::string& s, char sep)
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

// Lines of a text broken at CR LF, LF or CR.
std::vector<std::string> Lines(const std::string& s)
{
    std::vector<std::string> out;
    std::string line;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            out.push_back(line);
            line.clear();
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else {
            line.push_back(s[i]);
        }
    }
    // A last line without a break still counts, while a closing break adds no empty line:
    // "a\r\n\nb" gives "a", "" and "b", "a\n" gives just "a", and an empty text gives nothing.
    if (!line.empty())
        out.push_back(line);
    return out;
}

int32_t Int32Def(const std::string& s, int32_t def)
{
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be the number and fit 32 bits: "1080" gives 1080, while "1080p", "
    // 1080", an empty text and "3000000000" give def.
    return (ec == std::errc() && end == s.data() + s.size() && !s.empty()) ? v : def;
}

// Items of a text split at commas outside parentheses.
std::vector<std::string> SplitTopLevel(const std::string& s)
{
    // "h264 (high), yuv420p(tv, bt709), 1920x1080" gives three items, the second with its
    // parentheses intact; ParseColorInfo then splits their inside with a second call.
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : s) {
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        // A stray ')' leaves depth at 0, so later commas still split. An unclosed '(' keeps depth
        // above 0 and the rest becomes one item.
        if (c == ',' && depth == 0) {
            out.push_back(Trim(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(Trim(cur));
    return out;
}

// "1920x1080", possibly followed by more ("1920x1080 [SAR 1:1 DAR 16:9]").
bool IsPictureSize(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i;
    // "yuv420p" stops here with i at 0; "1920x1080" passes with i at 4 and then needs a digit
    // after the 'x'.
    if (i == 0 || i >= s.size() || s[i] != 'x')
        return false;
    return i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]));
}

}  // namespace

// Records the stream names and copies the settings; header and selections are read later, by Load
// or the separate loaders. The second argument is ignored.
TOrvaneSource::TOrvaneSource(const std::string& FolderPath, void* /*obj*/, const TOverlaySettings& Settings)
    : m_Settings(Settings), m_Folder(FolderPath)
{
    m_HeaderFile = StreamPath(m_Folder, "File_h");
    m_SelectionFile = StreamPath(m_Folder, "File_s");
    m_IFrameFile = StreamPath(m_Folder, "File_i");
    m_SQLiteFile = StreamPath(m_Folder, "File_bin");
    m_AudioFile = StreamPath(m_Folder, "File_a");
    m_VideoFile = StreamPath(m_Folder, "File.mp4");
    m_LookupFile = StreamPath(m_Folder, "File_l");
    m_MVFile = StreamPath(m_Folder, "File_mv");
    m_MBFile = StreamPath(m_Folder, "File_mb");
    m_IndexFile = StreamPath(m_Folder, "File_index");
    m_StreamRectFile = StreamPath(m_Folder, "Stream_Rect");
    m_TCFile = StreamPath(m_Folder, "File_tc");
    m_ThumbnailFilePath = StreamPath(m_Folder, "Thumbnail_index");
}

// The header comes first because it fills FDimensions and FileInfo, which ParseDimensionData and
// ParseColorInfo read.
bool TOrvaneSource::Load()
{
    m_LastError.clear();
    if (!StreamExists(m_HeaderFile)) {
        m_LastError = "File_h: " + m_HeaderFile + " does not exist";
        return false;
    }
    try {
        // The surrounding try is there for opening the file: LoadHeaderFromStream catches its own
        // exceptions and sets m_LastError itself.
        TFileStream fs(m_HeaderFile, TFileStream::fmOpenReadRegular);
        if (!LoadHeaderFromStream(fs))
            return false;
    } catch (const std::exception& e) {
        m_LastError = std::string("File_h: ") + e.what();
        return false;
    }
    ParseDimensionData();
    ParseColorInfo();
    // A source without a selections stream is whole; a damaged one is not.
    if (StreamExists(m_SelectionFile) && !LoadSelectionData())
        return false;
    return true;
}

// The format has no tags: an item is known by its place, so the reads below must keep their order,
// types and number. The header members change only after the last read has succeeded.
bool TOrvaneSource::LoadHeaderFromStream(TStream& Stream)
{
    m_LastError.clear();
    TOrvaneSourceHeader h = *this;  // fields the header does not carry keep their values
    TMemoryStream thumbnail;
    int64_t thumbnailOffset = 0, offset = 0;
    try {
        TStrictReader r(Stream, "File_h");
        char magic[8];
        if (Stream.Remaining() < 8)
            r.Fail("magic", "the stream is shorter than its magic");
        Stream.ReadBuffer(magic, 8);
        const std::string m(magic, 8);
        // The magic settles how the sealed items of the whole header are decoded: "_frame2_" as
        // UTF-8, "_frames_" as ASCII.
        bool utf8 = false;
        if (m == "_frame2_")
            utf8 = true;
        else if (m != "_frames_")
            r.Fail("magic", "not \"_frames_\" or \"_frame2_\"");
        const TOverlaySettings& pw = m_Settings;

        h.ID = r.Value<int32_t>("ID");
        h.QuickHash = r.Sealed("QuickHash", pw.QuickHashPassword, utf8);
        h.Path = r.Sealed("Path", pw.PathPassword, utf8);
        h.Alias = r.Text("Alias");
        h.FileInfo = r.Sealed("FileInfo", pw.FileInfoPassword, utf8);
        h.ForceFormat = r.Text("ForceFormat");
        h.SourceType = r.Text("SourceType");
        h.Size = r.Value<double>("Size");
        h.Modified = r.Value<double>("Modified");
        h.FPS = r.Value<double>("FPS");
        h.Duration = r.Value<double>("Duration");
        h.GOPPattern = r.Sealed("GOPPattern", pw.GOPPatternPassword, utf8);
        // The value is dropped, but the item has to be read to reach FPSDetails, and one that does
        // not decrypt still fails the header.
        r.Sealed("reserved sealed item", pw.ReservedPassword, utf8);
        h.FPSDetails = r.Sealed("FPSDetails", pw.FPSDetailsPassword, utf8);
        h.AudioCount = r.Value<int64_t>("AudioCount");
        h.VideoCount = r.Value<int64_t>("VideoCount");
        h.SubtitleCount = r.Value<int64_t>("SubtitleCount");
        h.AudioSize = r.Value<int64_t>("AudioSize");
        h.VideoSize = r.Value<int64_t>("VideoSize");
        h.SubtitleSize = r.Value<int64_t>("SubtitleSize");
        h.IFrameCount = r.Value<int32_t>("IFrameCount");
        h.BFrameCount = r.Value<int32_t>("BFrameCount");
        h.PFrameCount = r.Value<int32_t>("PFrameCount");
        h.OFrameCount = r.Value<int32_t>("OFrameCount");
        h.dOffsetPTS = r.Value<double>("dOffsetPTS");
        // This count sizes the array that follows it; h.Streams gets its own stored value after
        // the array.
        const int32_t streams = r.Value<int32_t>("Streams");
        h.aFrameCount.clear();
        if (streams > 0) {
            // Widened before multiplying, so the largest count cannot overflow. Three streams need
            // 24 bytes, and a count that does not fit is refused before resize allocates for it.
            if (static_cast<int64_t>(streams) * 8 > Stream.Remaining())
                r.Fail("aFrameCount", std::to_string(streams) + " streams do not fit the stream");
            h.aFrameCount.resize(static_cast<size_t>(streams));
            Stream.ReadBuffer(h.aFrameCount.data(), static_cast<int64_t>(streams) * 8);
        }
        h.Streams = r.Value<int32_t>("Streams");
        h.FDimensions = r.Sealed("FDimensions", pw.DimensionsPassword, utf8);
        h.DimensionPosPts = r.Sealed("DimensionPosPts", pw.DimensionPosPtsPassword, utf8);
        h.StreamNamePosPts = r.Sealed("StreamNamePosPts", pw.StreamNamePosPtsPassword, utf8);
        const int64_t thumbLen = r.Value<int64_t>("thumbnail length");
        // Taken after the length, so it is the position of the first thumbnail byte.
        thumbnailOffset = Stream.Position();
        // A thumbnail is mandatory, so length 0 is damage too. The configured limit is tested
        // apart from the remaining bytes: an oversized thumbnail is refused even when the stream
        // holds it.
        if (thumbLen < 1 || thumbLen > m_Settings.MaxThumbnailBytes)
            r.Fail("thumbnail", "length " + std::to_string(thumbLen) + " is outside 1 to " +
                                    std::to_string(m_Settings.MaxThumbnailBytes));
        if (thumbLen > Stream.Remaining())
            r.Fail("thumbnail", "length " + std::to_string(thumbLen) + " does not fit the stream");
        thumbnail.CopyFrom(Stream, thumbLen);
        thumbnail.SetPosition(0);
        h.sParseErrors = r.Text("sParseErrors");
        // The position just behind sParseErrors, where ScannedDropped starts; HeaderOffset returns
        // it.
        offset = Stream.Position();
        h.ScannedDropped = r.Value<int32_t>("ScannedDropped");
        h.Index = r.Value<int32_t>("Index");
        h.DateAdded = r.Value<double>("DateAdded");
        h.DateAccessed = r.Value<double>("DateAccessed");
        h.sLog = r.Text("sLog");
        h.iLogSeconds = r.Value<int64_t>("iLogSeconds");
        h.Name = r.Text("Name");
        r.Text("reserved item after Name");
        h.MD5 = r.Text("MD5");
        h.SHA1 = r.Text("SHA1");
        h.SHA256 = r.Text("SHA256");
        h.SHA512 = r.Text("SHA512");
        r.Text("first reserved item after SHA512");
        r.Text("second reserved item after SHA512");
        h.FontColor = r.Value<int64_t>("FontColor");
        h.BackColor = r.Value<int64_t>("BackColor");
        r.Text("reserved item after BackColor");
        h.Notes = r.Text("Notes");
        h.Columns = r.Text("Columns");
        r.Text("first reserved item after Columns");
        r.Text("second reserved item after Columns");
        h.sExtraData = r.Text("sExtraData");
    } catch (const std::exception& e) {
        // Failures such as running out of memory land here as well as damage. The local copies are
        // dropped and the header members keep their former values.
        m_LastError = e.what();
        return false;
    }
    // The cast limits the assignment to the header part, so settings, paths and selections stay
    // untouched.
    static_cast<TOrvaneSourceHeader&>(*this) = std::move(h);
    m_ms = std::move(thumbnail);
    m_thumbnailOffset = thumbnailOffset;
    m_Offset = offset;
    return true;
}

// Returns at once when already loaded; call UnloadSelectionData first to have the file read again.
bool TOrvaneSource::LoadSelectionData()
{
    if (m_SelectionLoaded)
        return true;
    if (!StreamExists(m_SelectionFile)) {
        m_LastError = "File_s: " + m_SelectionFile + " does not exist";
        return false;
    }
    try {
        TFileStream fs(m_SelectionFile, TFileStream::fmOpenReadRegular);
        return LoadSelectionsFromStream(fs);
    } catch (const std::exception& e) {
        UnloadSelectionData();
        m_LastError = std::string("File_s: ") + e.what();
        return false;
    }
}

bool TOrvaneSource::LoadSelectionsFromStream(TStream& Stream)
{
    // Clearing comes before reading, so a failure further down leaves an empty list and an unset
    // flag rather than the former selections.
    UnloadSelectionData();
    std::vector<std::unique_ptr<TOrvaneSelection>> loaded;
    try {
        TStrictReader r(Stream, "File_s");
        const int32_t n = r.Value<int32_t>("count");
        if (n < 0 || n > m_Settings.MaxSelectionCount)
            r.Fail("count", std::to_string(n) + " is outside 0 to " + std::to_string(m_Settings.MaxSelectionCount));
        for (int32_t i = 0; i < n; ++i) {
            const std::string what = "selection " + std::to_string(i);
            // This stream carries no magic, so its records go to the ASCII decoder whatever the
            // header said.
            const std::string record = r.Sealed(what.c_str(), m_Settings.SelectionPassword, false);
            auto sel = std::make_unique<TOrvaneSelection>("");
            if (!sel->ParseRecord(record))
                r.Fail(what, "malformed record");
            sel->SetPosition(static_cast<int32_t>(loaded.size()));
            loaded.push_back(std::move(sel));
        }
    } catch (const std::exception& e) {
        m_LastError = e.what();
        return false;
    }
    m_Selections = std::move(loaded);
    // Set for an empty list as well, so a stream with a count of 0 is not read again by the next
    // LoadSelectionData.
    m_SelectionLoaded = true;
    return true;
}

void TOrvaneSource::UnloadSelectionData()
{
    // Taken from the back, so selections are destroyed last to first. Pointers handed out earlier
    // dangle from here on.
    while (!m_Selections.empty())
        m_Selections.pop_back();
    m_SelectionLoaded = false;
}

// The source keeps ownership. The pointer survives AddSelection, since a growing vector moves the
// unique_ptrs and not the selections themselves.
TOrvaneSelection* TOrvaneSource::GetSelection(int32_t idx) const
{
    if (idx < 0 || idx >= SelectionCount())
        return nullptr;
    return m_Selections[static_cast<size_t>(idx)].get();
}

// Ignores case and returns the first match, so of several selections with one name the lowest
// index wins.
TOrvaneSelection* TOrvaneSource::GetSelection(const std::string& Name) const
{
    const std::string want = Lower(Name);
    for (size_t i = 0; i < m_Selections.size(); ++i) {
        if (Lower(m_Selections[i]->Name()) == want) {
            // Brings the stored position in line with the index found. A const method can do this
            // because the vector's constness does not reach through unique_ptr.
            m_Selections[i]->SetPosition(static_cast<int32_t>(i));
            return m_Selections[i].get();
        }
    }
    return nullptr;
}

// Reuses the first selection of that name if its stream is the one asked for and not -1. With
// "Cut" on stream 0, asking for 0 returns it, while 1 or -1 appends another "Cut". Add after
// loading, as loading clears the list.
TOrvaneSelection* TOrvaneSource::AddSelection(const std::string& Name, int32_t StreamIndex)
{
    if (TOrvaneSelection* s = GetSelection(Name); s && StreamIndex != -1 && s->StreamIndex() == StreamIndex)
        return s;
    auto sel = std::make_unique<TOrvaneSelection>(Name);
    sel->SetPosition(SelectionCount());
    sel->SetStreamIndex(StreamIndex);
    m_Selections.push_back(std::move(sel));
    return m_Selections.back().get();
}

// Searches from the end, so where selections overlap the last one wins. A StreamIndex of -1
// matches whatever stream a selection has.
TOrvaneSelection* TOrvaneSource::GetSelectionByPktID(int64_t PktID, int32_t StreamIndex)
{
    for (auto it = m_Selections.rbegin(); it != m_Selections.rend(); ++it) {
        TOrvaneSelection& s = **it;
        if (StreamIndex == -1) {
            if (s.Exists(PktID))
                return &s;
            continue;
        }
        // A lasting side effect: a selection without a stream is assigned to stream 0 as the
        // search passes it, and can match a request for 0 at once.
        if (s.StreamIndex() == -1)
            s.SetStreamIndex(0);
        if (s.StreamIndex() == StreamIndex && s.Exists(PktID))
            return &s;
    }
    return nullptr;
}

bool TOrvaneSource::IsInSelection(int64_t PktID) const
{
    return std::any_of(m_Selections.begin(), m_Selections.end(),
                       [&](const auto& s) { return s->IDs().IndexOf(PktID) >= 0; });
}

// Follows the order of the selections; a packet held by two of them is listed twice, as 5 in
// "5,9,5".
std::string TOrvaneSource::GetSelectionPktIDs() const
{
    std::string out;
    for (const auto& s : m_Selections) {
        for (int32_t i = 0; i < s->IDs().Count(); ++i) {
            if (!out.empty())
                out.push_back(',');
            out += std::to_string(s->IDs().Get(i));
        }
    }
    return out;
}

// The maxima are taken separately: "1920x800|1280x1080" gives 1920 and 1080, a size that covers
// both pictures though neither has it.
void TOrvaneSource::ParseDimensionData()
{
    m_iDimensions = 0;
    if (FDimensions.empty())
        return;
    m_MaxWidth = 0;
    m_MaxHeight = 0;
    m_aDimensions = Split(FDimensions, '|');
    m_iDimensions = static_cast<int32_t>(m_aDimensions.size());
    for (const std::string& d : m_aDimensions) {
        const std::vector<std::string> wh = Split(d, 'x');
        // A part that is not a whole number counts as 0, and so does a missing height, so neither
        // raises a maximum.
        const int32_t w = Int32Def(wh[0], 0);
        const int32_t hgt = wh.size() > 1 ? Int32Def(wh[1], 0) : 0;
        m_MaxWidth = std::max(m_MaxWidth, w);
        m_MaxHeight = std::max(m_MaxHeight, hgt);
    }
}

// Narrows FileInfo step by step: the first video stream line, its second comma item, then the
// details in that item's parentheses. The text is lowercased first, so the stored names are
// lowercase.
void TOrvaneSource::ParseColorInfo()
{
    // FFmpeg's stream line: "Stream #0:0...: Video: codec (profile) (tag), pixfmt(details),
    // WxH ...", where details are, each only when known: "N bpc", the range, the colour
    // space (or "space/primaries/transfer" when they differ), the field order and, at
    // higher log levels, the chroma location.
    const std::string text = Lower(FileInfo);
    const size_t at = text.find("stream #");
    if (at == std::string::npos)
        return;
    std::string line;
    for (const std::string& l : Lines(text.substr(at))) {
        if (l.find("stream #") != std::string::npos && l.find("video:") != std::string::npos) {
            line = Trim(l);
            break;
        }
    }
    if (line.empty())
        return;
    // 6 is the length of "video:", so items[0] is the codec and items[1] the pixel format.
    const std::vector<std::string> items = SplitTopLevel(line.substr(line.find("video:") + 6));
    // A line without a pixel format has the picture size in second place, which must not be stored
    // as a format name.
    if (items.size() < 2 || items[1].empty() || IsPictureSize(items[1]))
        return;
    const std::string& pf = items[1];
    const size_t open = pf.find('(');
    std::string range, space, primaries, transfer;
    if (open == std::string::npos) {
        m_PixelFormat = Trim(pf);
    } else {
        m_PixelFormat = Trim(pf.substr(0, open));
        size_t close = pf.rfind(')');
        if (close == std::string::npos || close < open)
            close = pf.size();
        static const char* const kFieldOrders[] = {"progressive", "top first", "bottom first",
                                                   "top coded first (swapped)", "bottom coded first (swapped)"};
        static const char* const kChromaLocations[] = {"left", "center", "topleft", "top", "bottomleft", "bottom"};
        auto isOneOf = [](const std::string& s, const auto& list) {
            return std::any_of(std::begin(list), std::end(list), [&](const char* v) { return s == v; });
        };
        for (const std::string& part : SplitTopLevel(pf.substr(open + 1, close - open - 1))) {
            if (part.empty() || (part.size() > 4 && part.ends_with(" bpc")) || isOneOf(part, kFieldOrders) ||
                isOneOf(part, kChromaLocations))
                continue;
            // The range is written before the colour space, so it is accepted just while neither
            // has been found.
            if (range.empty() && space.empty() && (part == "tv" || part == "pc" || part == "mpeg" || part == "jpeg")) {
                range = part;
                continue;
            }
            if (!space.empty())
                continue;
            // "bt2020nc/bt2020/smpte2084" gives space, primaries and transfer in that order; a
            // lone "bt709" stands for all three.
            const std::vector<std::string> three = Split(part, '/');
            space = Trim(three[0]);
            primaries = three.size() > 1 ? Trim(three[1]) : space;
            transfer = three.size() > 2 ? Trim(three[2]) : space;
        }
    }
    // "unknown" is stored as empty, the same as a detail that was absent.
    auto known = [](const std::string& s) { return s == "unknown" ? std::string() : s; };
    m_ColorRange = known(range);
    m_ColorSpace = known(space);
    m_ColorPrimaries = known(primaries);
    m_ColorTransfer = known(transfer);
}

// Takes the first line containing sField anywhere, ignoring case, and returns what follows its
// first '=': "SearchPos=1" gives "1" for "searchpos". A line without '=' comes back whole, and no
// match gives an empty text.
std::string TOrvaneSource::GetExtraData(const std::string& sField) const
{
    const std::string want = Lower(sField);
    for (const std::string& line : Lines(sExtraData)) {
        if (Lower(line).find(want) == std::string::npos)
            continue;
        const size_t eq = line.find('=');
        return eq == std::string::npos ? line : line.substr(eq + 1);
    }
    return {};
}

// Uses the maxima from ParseDimensionData. 1920 by 1080 gives 6220800 bytes at three a pixel and
// 3110400 at one and a half.
int64_t TOrvaneSource::MaxYUVBytes() const
{
    const std::string info = Lower(FileInfo);
    auto has = [&](const char* s) { return info.find(s) != std::string::npos; };
    // These are substring tests over the whole text, and the exclusions outrank the marks:
    // "yuv420p" beside "24 fps" still means one and a half bytes.
    const bool full = !(has("yuv") && has("420")) && !has("yuv411") && !has("nv12") && !has("nv21") &&
                      (has("24") || has("yuv440") || has("yuv444"));
    // The sizes come from the header: a picture larger than 64 bits can count is as
    // large as they go (no pool holds it either way).
    int64_t pixels = 0, bytes = 0;
    if (__builtin_mul_overflow(int64_t{m_MaxWidth}, int64_t{m_MaxHeight}, &pixels))
        return INT64_MAX;
    // Three bytes a pixel, or one and a half (truncated): pixels + pixels / 2.
    const bool over = full ? __builtin_mul_overflow(pixels, int64_t{3}, &bytes)
                           : __builtin_add_overflow(pixels, pixels / 2, &bytes);
    return over ? INT64_MAX : bytes;
}

// Groups are parted by \x01 and the patterns in a group by \x02. The longest pattern with an 'I'
// sets the result: "IBBP" and "IBBPBBP" give 7.
int32_t TOrvaneSource::MaxGOPSize() const
{
    size_t best = 0;
    for (const std::string& group : Split(GOPPattern, '\x01'))
        for (const std::string& pattern : Split(group, '\x02'))
            if (pattern.find('I') != std::string::npos)
                best = std::max(best, pattern.size());
    // The result is at least 1, even when no pattern has an 'I', and the clamp keeps the cast
    // within int32_t.
    return best == 0 ? 1 : static_cast<int32_t>(std::min<size_t>(best, INT32_MAX));
}

}  // namespace orvane

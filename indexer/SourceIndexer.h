#pragma once
// Frame and GOP index of one video stream: one record per decoded picture with its
// packet fields, lookups by display order, packet key, position, pts, the I-frames
// and the places where the picture size changes, and statistics of the patterns of
// picture types between I-frames. The indexer program fills one per video task and
// stores it as the stream "Stream[<i>].Index" of the source's data file.

#include "IntList.h"
#include "Stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

class TZipArchiver;

class TSourceIndexerFrame {
public:
    int32_t stream_index = 0;
    int64_t pkt_pos = -1;
    int64_t pkt_size = 0;
    int64_t pkt_pts = 0;
    int64_t pkt_dts = 0;
    int64_t coded_picture_number = 0;
    int32_t width = 0;
    int32_t height = 0;
    char16_t pict_type = 0;   // first letter of the picture type
    char16_t pict_type2 = 0;  // second letter of "SI", "SP", "BI"; 0 otherwise
};

class TSourceIndexerGOP {
public:
    std::string Pattern;  // the type letters of one group, in adding order
    int32_t iCount = 0;   // how often the pattern occurred
};

class TSourceIndexer {
public:
    // The archive is borrowed and may be null; FileName is the entry name used with it.
    explicit TSourceIndexer(TZipArchiver* oArchiver = nullptr, std::string FileName = {});
    // Saves unsaved changes into the open archive; a failure is logged, never thrown.
    ~TSourceIndexer();
    TSourceIndexer(const TSourceIndexer&) = delete;
    TSourceIndexer& operator=(const TSourceIndexer&) = delete;

    // The integer that the decimal position followed by the decimal size denotes
    // (1234, 567 -> 1234567; -1, 500 -> -1500). A text beyond 64 bits is clamped to
    // the bound on its side, so such frames still sort after (or before) all others;
    // a text that is no number at all (a negative size) keys as INT64_MIN.
    static int64_t PacketKey(int64_t pkt_pos, int64_t pkt_size);

    // Frees the frames and empties the six lists; GOP statistics and the last seen
    // size are kept.
    void Clear();
    // Returns the display, packet-key and I-frame lists to adding order.
    void BeginAdd();
    // Adds one picture to every list; pict_type is "I", "P", "B", "S", "SI", "SP",
    // "BI" or "?" (an empty one is taken as "?"). Returns the new frame, owned here.
    TSourceIndexerFrame* AddFrame(int32_t stream_index, int64_t pkt_pos, int64_t pkt_size, int64_t pkt_pts,
                                  int64_t pkt_dts, int64_t coded_pic, int32_t width, int32_t height,
                                  const std::string& pict_type);
    // Sorts the display and packet-key lists and closes the group still open.
    void EndAdd();

    // The index stream at the stream's current position.
    bool SaveToStream(TMemoryStream& ms);
    // Adds the frames of an index stream to what is here. A stream that is short,
    // claims more than it holds or names a dimension frame that does not exist gives
    // false and leaves the indexer exactly as it was.
    bool LoadFromStream(TMemoryStream& ms);
    // Replaces the file (usually a named stream) atomically. Error, when given, is set to
    // why it could not be.
    bool SaveToFile(const std::string& FilePath, std::string* Error = nullptr);
    // True without reading when FilePath is the file loaded last.
    bool LoadFromFile(const std::string& FilePath);

    // Storage as an archive entry; false when no archive is open. The archive's own
    // failures leave as its exceptions.
    bool Save();
    bool Load();
    bool AutoSave();

    TSourceIndexerFrame* GetFrameByIndex(int32_t idx) const;
    TSourceIndexerFrame* GetFrameSortedByPos(int32_t idx) const;
    TSourceIndexerFrame* GetIFrame(int32_t idx) const;
    TSourceIndexerFrame* GetDimensionByIndex(int32_t idx) const;
    TSourceIndexerGOP* GetGOP(int32_t idx) const;
    // "1920x1080,1280x720": the size of every dimension entry in list order.
    std::string GetDimensionNames() const;

    int32_t GOPCount() const { return static_cast<int32_t>(m_GOPList.size()); }
    int32_t IFrameCount() const { return m_IFrames->Count(); }
    int64_t FrameCount() const { return m_FramesByDisplay->Count(); }
    int32_t DimensionCount() const { return m_Dimensions->Count(); }
    // "Varies" for more than two patterns, else the largest count; "0" without any.
    std::string GOPSizeName() const;
    // "Open" once a pattern without an I-frame was recorded, else "Closed".
    std::string GOPTypeName() const;
    bool IsOpen() const { return m_isOpen; }
    TSourceIndexerGOP* SmallestGOP() const { return m_ptrSmallestGOP; }
    TSourceIndexerGOP* LargestGOP() const { return m_ptrLargestGOP; }
    TSourceIndexerGOP* ModeGOP() const { return m_ptrModeGOP; }

    bool NeedSave() const { return m_NeedSave; }
    const std::string& FileName() const { return m_FileName; }
    const std::string& LoadedFile() const { return m_LoadedFile; }

    // Read access to the lists (objects are TSourceIndexerFrame*), for readers that
    // look frames up by key.
    const TIntList& Dimensions() const { return *m_Dimensions; }
    const TIntList& FramesByDisplay() const { return *m_FramesByDisplay; }
    const TIntList& FramesByPosSize() const { return *m_FramesByPosSize; }
    const TIntList& FramesByPos() const { return *m_FramesByPos; }
    const TIntList& FramesByPts() const { return *m_FramesByPts; }
    const TIntList& IFrames() const { return *m_IFrames; }

private:
    void CloseGroup();
    bool LoadChecked(TMemoryStream& ms);

    std::string m_LoadedFile;
    TZipArchiver* m_Archiver = nullptr;
    std::string m_FileName;
    bool m_NeedSave = false;
    int32_t m_PreWidth = -1;
    int32_t m_PreHeight = -1;

    std::vector<std::unique_ptr<TSourceIndexerFrame>> m_Frames;  // owns every frame
    // The lists are held by pointer so that a load can fill copies and swap them in.
    std::unique_ptr<TIntList> m_Dimensions;
    std::unique_ptr<TIntList> m_FramesByDisplay;
    std::unique_ptr<TIntList> m_FramesByPosSize;
    std::unique_ptr<TIntList> m_FramesByPos;
    std::unique_ptr<TIntList> m_FramesByPts;
    std::unique_ptr<TIntList> m_IFrames;

    std::vector<std::string> m_GOP;  // type texts since the last I-frame
    std::vector<std::unique_ptr<TSourceIndexerGOP>> m_GOPList;
    std::unordered_map<std::string, TSourceIndexerGOP*> m_GOPByPattern;
    TSourceIndexerGOP* m_ptrSmallestGOP = nullptr;
    TSourceIndexerGOP* m_ptrLargestGOP = nullptr;
    TSourceIndexerGOP* m_ptrModeGOP = nullptr;
    bool m_isOpen = false;
};

}  // namespace orvane

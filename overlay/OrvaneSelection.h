#pragma once
// One selection of a source: a named range of packets of one stream that the user steps
// through in the overlay. The host stores each selection as one sealed record of 13 items
// delimited by "|" (double quotes around an item that holds "|" or a double quote).

#include "IntList.h"

#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// "audio" 0, "video" 1, "subtitle" 2, anything else 3.
int32_t MediaTypeCode(const std::string& MediaType);

// Items of a record delimited by "|", with double quotes as the quote character.
std::vector<std::string> SplitSelectionRecord(const std::string& Record);
std::string JoinSelectionRecord(const std::vector<std::string>& Items);

class TOrvaneSelection {
public:
    explicit TOrvaneSelection(const std::string& sName);
    TOrvaneSelection(const TOrvaneSelection&) = delete;
    TOrvaneSelection& operator=(const TOrvaneSelection&) = delete;

    // Empties the id lists.
    void Clear();
    // Reads a record: 4 items (no ids), 5 items (plain id list) or 13 and more (the full
    // record); any other number of items is malformed and gives false.
    bool ParseRecord(const std::string& str);
    // The full 13-item record; empty when the selection holds no ids.
    std::string GetRecord() const;

    std::string GetIDs() const;
    std::string GetVideoIDs() const;
    int32_t GetIDCount() const { return m_List.Count(); }
    std::string GetStartEndString() const;
    void GetStartEnd(int64_t& lStart, int64_t& lEnd) const;
    std::string GetName() const;
    bool Exists(int64_t PktID) const;
    void AddPktID(int64_t PktID, int32_t StreamIndex, const std::string& MediaType);
    void SortList();
    void UnsortList();
    void Rename(const std::string& str) { m_Name = str; }
    bool IsSystemSelection() const;

    // Picture files of the selection: ID + ".Start" / ".End" under a folder given with its
    // trailing separator.
    std::string StartPicFileName() const { return m_ID + ".Start"; }
    std::string EndPicFileName() const { return m_ID + ".End"; }
    std::string GetStartPictureFilePath(const std::string& FolderPath) const { return FolderPath + StartPicFileName(); }
    std::string GetEndPictureFilePath(const std::string& FolderPath) const { return FolderPath + EndPicFileName(); }
    bool SaveStartPicture(const std::string& FolderPath, const QImage& bmpEx) const;
    bool SaveEndPicture(const std::string& FolderPath, const QImage& bmpEx) const;
    bool LoadStartPicture(const std::string& FolderPath, QImage& bmpEx) const;
    bool LoadEndPicture(const std::string& FolderPath, QImage& bmpEx) const;

    int32_t Position() const { return m_Position; }
    void SetPosition(int32_t v) { m_Position = v; }
    const std::string& Name() const { return m_Name; }
    int32_t StreamIndex() const { return m_StreamIndex; }
    void SetStreamIndex(int32_t v) { m_StreamIndex = v; }
    int64_t FontColor() const { return m_FontColor; }
    void SetFontColor(int64_t v) { m_FontColor = v; }
    int64_t BackColor() const { return m_BackColor; }
    void SetBackColor(int64_t v) { m_BackColor = v; }
    const std::string& ID() const { return m_ID; }
    void SetID(const std::string& v) { m_ID = v; }
    bool IsSystem() const { return m_IsSystem; }
    void SetIsSystem(bool v) { m_IsSystem = v; }
    const TIntList& IDs() const { return m_List; }
    const TIntList& ListTypes() const { return m_ListTypes; }
    const TIntList& ListStreamIndexes() const { return m_ListStreamIndexes; }

    int64_t StartVideoPktID() const { return m_StartVideoPktID; }
    int64_t StartVideoPTS() const { return m_StartVideoPTS; }
    int64_t StartVideoFrame() const { return m_StartVideoFrame; }
    int64_t EndVideoPktID() const { return m_EndVideoPktID; }
    int64_t EndVideoPTS() const { return m_EndVideoPTS; }
    int64_t EndVideoFrame() const { return m_EndVideoFrame; }
    void SetStartVideo(int64_t PktID, int64_t PTS, int64_t Frame);
    void SetEndVideo(int64_t PktID, int64_t PTS, int64_t Frame);
    double StartVideoPTSTime() const { return static_cast<double>(m_StartVideoPTS) / 1000000.0; }
    double EndVideoPTSTime() const { return static_cast<double>(m_EndVideoPTS) / 1000000.0; }
    // Pictures from the start picture to the end picture, both included; 0 without a range
    // (no end, or an end before the start).
    int64_t FrameCount() const { return m_FrameCount; }

    std::string TitleCaption;
    int32_t TitleLength = 2;
    bool Selected = true;
    bool ShowTitle = false;
    int64_t TitleBkColor = 0;
    int64_t TitleFntColor = 0xFFFFFF;
    int32_t TitleFntSize = 12;
    int32_t TitleWidth = 0;
    int32_t TitleHeight = 0;
    std::string TitleFile;
    std::string VideoFile;

private:
    void AddEntry(int64_t id, int64_t type, int64_t stream);
    void UpdateFrameCount();

    int32_t m_Position = 0;
    std::string m_Name;
    int32_t m_StreamIndex = -1;
    int64_t m_FontColor = 0;
    int64_t m_BackColor = 0xFFFFFF;
    std::string m_ID;
    bool m_IsSystem = false;
    TIntList m_List;
    TIntList m_ListTypes;
    TIntList m_ListStreamIndexes;
    TIntList m_SortedList;
    int64_t m_StartVideoPktID = 0, m_StartVideoPTS = 0, m_StartVideoFrame = 0;
    int64_t m_EndVideoPktID = 0, m_EndVideoPTS = 0, m_EndVideoFrame = 0;
    int64_t m_FrameCount = 0;
};

}  // namespace orvane

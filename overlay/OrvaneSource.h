#pragma once
// The overlay's model of one video source, from the named streams the host writes beside
// the source file: the header "File_h" (magic "_frames_" or "_frame2_"), the selections
// "File_s", the key-frame index "File_i" (IFrames) and the packet database "File_bin".
//
// Loading is all or nothing: a damaged header leaves every header field as it was before
// Load, and damaged selections leave no selection; LastError names what failed.

#include "IFrameRecords.h"
#include "OrvaneSelection.h"
#include "OverlaySettings.h"
#include "Stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// Every field the header carries, in one value so that a load can fill a copy and
// commit it whole.
struct TOrvaneSourceHeader {
    int32_t ID = 1;
    std::string QuickHash;
    std::string Path;
    std::string Alias;
    std::string FileInfo;
    std::string ForceFormat;
    std::string SourceType;
    double Size = 0, Modified = 0, FPS = 0, Duration = 0;
    std::string GOPPattern;
    std::string FPSDetails;
    int64_t AudioCount = 0, VideoCount = 0, SubtitleCount = 0, AudioSize = 0, VideoSize = 0, SubtitleSize = 0;
    int32_t IFrameCount = 0, BFrameCount = 0, PFrameCount = 0, OFrameCount = 0;
    double dOffsetPTS = 0;
    int32_t Streams = 0;
    std::vector<int64_t> aFrameCount;
    std::string FDimensions, DimensionPosPts, StreamNamePosPts;
    std::string sParseErrors;
    int32_t ScannedDropped = 0, Index = 0;
    double DateAdded = 0, DateAccessed = 0;
    std::string sLog;
    int64_t iLogSeconds = 0;
    std::string Name, MD5, SHA1, SHA256, SHA512;
    int64_t FontColor = -1, BackColor = -1;
    std::string Notes, Columns, sExtraData;
};

class TOrvaneSource : public TOrvaneSourceHeader {
public:
    explicit TOrvaneSource(const std::string& FolderPath, void* obj = nullptr,
                           const TOverlaySettings& Settings = DefaultOverlaySettings());
    TOrvaneSource(const TOrvaneSource&) = delete;
    TOrvaneSource& operator=(const TOrvaneSource&) = delete;

    // Header, then dimensions, colour information and selections. False when the header
    // is missing or damaged (nothing of it is taken) or the selections stream is damaged
    // (the header is kept, no selection is).
    bool Load();
    // The header alone from a stream at its start.
    bool LoadHeaderFromStream(TStream& Stream);

    bool LoadSelectionData();
    // The selections from a stream at its start; all or none.
    bool LoadSelectionsFromStream(TStream& Stream);
    void UnloadSelectionData();
    int32_t SelectionCount() const { return static_cast<int32_t>(m_Selections.size()); }
    TOrvaneSelection* GetSelection(int32_t idx) const;
    TOrvaneSelection* GetSelection(const std::string& Name) const;
    TOrvaneSelection* GetSelectionByPktID(int64_t PktID, int32_t StreamIndex);
    bool IsInSelection(int64_t PktID) const;
    std::string GetSelectionPktIDs() const;
    TOrvaneSelection* AddSelection(const std::string& Name, int32_t StreamIndex);

    void ParseDimensionData();
    void ParseColorInfo();
    std::string GetExtraData(const std::string& sField) const;
    int64_t MaxYUVBytes() const;
    int32_t MaxGOPSize() const;
    bool SearchByPos() const { return GetExtraData("searchpos") == "1"; }

    std::string GetHeaderFile() const { return m_HeaderFile; }
    std::string GetSelectionFile() const { return m_SelectionFile; }
    std::string GetIFrameFile() const { return m_IFrameFile; }
    std::string GetSQLiteFile() const { return m_SQLiteFile; }

    const std::string& PixelFormat() const { return m_PixelFormat; }
    const std::string& ColorRange() const { return m_ColorRange; }
    const std::string& ColorSpace() const { return m_ColorSpace; }
    const std::string& ColorTransfer() const { return m_ColorTransfer; }
    const std::string& ColorPrimaries() const { return m_ColorPrimaries; }
    int32_t MaxWidth() const { return m_MaxWidth; }
    int32_t MaxHeight() const { return m_MaxHeight; }
    const std::vector<std::string>& Dimensions() const { return m_aDimensions; }
    const TMemoryStream& Thumbnail() const { return m_ms; }
    bool SelectionLoaded() const { return m_SelectionLoaded; }
    double UserFPS() const { return m_FPS_FromUserDateTime; }
    double UserDuration() const { return m_Duration_FromUserDateTime; }
    int64_t HeaderOffset() const { return m_Offset; }
    int64_t ThumbnailOffset() const { return m_thumbnailOffset; }
    const TOverlaySettings& Settings() const { return m_Settings; }
    const std::string& LastError() const { return m_LastError; }

    TIFrameRecords IFrames;

private:
    TOverlaySettings m_Settings;
    std::string m_Folder;
    std::string m_HeaderFile, m_SelectionFile, m_IFrameFile, m_SQLiteFile;
    std::string m_AudioFile, m_VideoFile, m_LookupFile, m_MVFile, m_MBFile, m_IndexFile, m_StreamRectFile, m_TCFile,
        m_ThumbnailFilePath;
    int64_t m_Offset = 0;
    int64_t m_thumbnailOffset = 0;
    TMemoryStream m_ms;
    std::vector<std::string> m_aDimensions;
    int32_t m_iDimensions = 0;
    int32_t m_MaxWidth = 0, m_MaxHeight = 0;
    std::string m_PixelFormat, m_ColorRange, m_ColorSpace, m_ColorTransfer, m_ColorPrimaries;
    std::vector<std::unique_ptr<TOrvaneSelection>> m_Selections;
    bool m_SelectionLoaded = false;
    double m_FPS_FromUserDateTime = 0, m_Duration_FromUserDateTime = 0;
    std::string m_LastError;
};

}  // namespace orvane

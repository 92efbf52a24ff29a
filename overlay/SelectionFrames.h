#pragma once
// The packet query of a selection: reads the selection's video packets from the source's
// packet database ("File_bin", table [stream]) and makes one frame row per packet.

#include "FrameRecords.h"
#include "OrvaneSelection.h"
#include "OrvaneSource.h"

#include <string>

namespace orvane {

// Rebuilds Frames from the video packets of the selection's stream (every stream when the
// selection has none, i.e. -1) whose display picture numbers lie from StartVideoFrame to
// EndVideoFrame, both included, in display order. The database is opened read-only and
// never created or changed. On any failure Frames is left empty, false is returned and
// Error names what failed.
bool LoadSelectionFrames(const std::string& DatabasePath, const TOrvaneSelection& Selection, TFrameRecords& Frames,
                         std::string* Error = nullptr);
inline bool LoadSelectionFrames(const TOrvaneSource& Source, const TOrvaneSelection& Selection,
                                TFrameRecords& Frames, std::string* Error = nullptr)
{
    return LoadSelectionFrames(Source.GetSQLiteFile(), Selection, Frames, Error);
}

}  // namespace orvane

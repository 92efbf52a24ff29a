#pragma once
// The packet query of a selection: reads the selection's video packets from the source's
// packet database ("File_bin", table [stream]) and makes one frame row per packet.

#include "FrameRecords.h"
#include "OrvaneSelection.h"
#include "OrvaneSource.h"

#include <atomic>
#include <string>

namespace orvane {

// Rebuilds Frames from the video packets of the selection's stream (every stream when the
// selection has none, i.e. -1) whose display picture numbers lie from StartVideoFrame to
// EndVideoFrame, both included, in display order. The database is read only when it is a
// regular file, opened without waiting (a pipe under its name would hold the reader for
// ever), and never created or changed. Cancel, when given, is watched while the query runs:
// once it is set the query stops ("interrupted"). On any failure Frames is left empty, false
// is returned and Error names what failed and why.
bool LoadSelectionFrames(const std::string& DatabasePath, const TOrvaneSelection& Selection, TFrameRecords& Frames,
                         std::string* Error = nullptr, const std::atomic<bool>* Cancel = nullptr);
inline bool LoadSelectionFrames(const TOrvaneSource& Source, const TOrvaneSelection& Selection,
                                TFrameRecords& Frames, std::string* Error = nullptr,
                                const std::atomic<bool>* Cancel = nullptr)
{
    return LoadSelectionFrames(Source.GetSQLiteFile(), Selection, Frames, Error, Cancel);
}

}  // namespace orvane

#pragma once
// What the indexing run writes besides the frame index: the picture-type letters it
// hands to the index, the decoder-error log with its line filter, the first and last
// pictures as zlib-packed PNG streams, and the raw PCM cut from the extracted WAV.

#include "StreamPath.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QImage;

namespace orvane {

class TYUVHandler;

// FFmpeg picture type 1..7 as "I", "P", "B", "S", "SI", "SP", "BI"; anything else "?".
std::string PictureTypeLetters(int pict_type);

// True for a delivered log line ("pos|size|time [thread] [context] [Level] text") that
// reports a decoder error worth keeping in the stream's log.
bool IsDecoderErrorLine(const std::string& line);

// The log stream's text: every line followed by CR LF.
std::string ErrorLogText(const std::vector<std::string>& lines);

// A raw picture (packed at alignment 1 in its own pixel format) as one zlib stream of
// a PNG image, replacing the stream at `path` (or, with TExistingStream::Keep, written
// only where there is none). False, writing nothing, when the picture cannot be
// converted or the stream cannot be written. Encoding and packing use up to `threads`
// threads.
bool WritePictureStream(TYUVHandler& yuv, const uint8_t* ptr, int64_t ptrSize, int width, int height, int pixFmt,
                        const std::string& path, std::string* error = nullptr, unsigned threads = 1,
                        TExistingStream existing = TExistingStream::Replace);

// The converted picture as the picture stream at `path` (the second half of the above).
bool WritePictureImage(const QImage& bmp, const std::string& path, std::string* error = nullptr,
                       unsigned threads = 1, TExistingStream existing = TExistingStream::Replace);
// A PNG file image as the picture stream at `path`: zlib-packed (on up to `threads`
// threads) and written in place of the stream there.
bool WritePngStream(const std::string& png, const std::string& path, std::string* error = nullptr,
                    unsigned threads = 1, TExistingStream existing = TExistingStream::Replace);

// Where the samples of a RIFF/WAVE image lie: the body of its "data" chunk, cut to the
// bytes that are there. Nothing when the image is no WAV or has no "data" chunk.
struct TWaveData {
    int64_t Offset = 0;
    int64_t Size = 0;
};
std::optional<TWaveData> FindWaveData(const std::string& wav);

// Replaces `pcmPath` with the samples of the WAV stream `wavPath` and deletes the WAV.
// A stream that is not a readable WAV is left where it is and nothing is written.
bool CutWaveToPCM(const std::string& wavPath, const std::string& pcmPath, std::string* error = nullptr);

}  // namespace orvane

#pragma once
// FFmpeg command-line style option texts of a transcoding task, turned into typed
// settings. Only the options the programs actually pass are known; anything else is
// refused with a message rather than silently ignored, so a typo cannot change what
// a task does.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

enum class TVideoSyncMethod { Auto, Passthrough, Cfr, Vfr, Drop };

struct TParsedInputOptions {
    std::string ForcedFormat;  // "-f", empty when the demuxer is probed
    // "-vsync": the outputs a task has (null, WAV) take every picture as it comes, which
    // is what FFmpeg's "auto" chooses for them; "cfr", "vfr" and "drop" would have to
    // drop or repeat pictures and are refused.
    TVideoSyncMethod VideoSync = TVideoSyncMethod::Auto;
};

// "-map 0:N" or "-map 0:v:N" / "-map 0:a:N".
struct TStreamMap {
    char MediaType = 0;  // 0 for an absolute stream index, 'v' or 'a' otherwise
    int Index = 0;
};

enum class TOutputFormat { Guess, Null, Wav };

struct TParsedOutputOptions {
    std::optional<TStreamMap> Map;
    bool DisableVideo = false;     // -vn
    bool DisableAudio = false;     // -an
    bool DisableSubtitle = false;  // -sn
    int SampleRate = 0;            // -ar, 0 keeps the source's
    int Channels = 0;              // -ac, 0 keeps the source's
    std::string AudioCodec;        // -c:a / -acodec, empty for the format's default
    std::string VideoFilter;       // -vf / -filter:v, a libavfilter graph; empty for none
    TOutputFormat Format = TOutputFormat::Guess;
};

// Splits at blanks; double quotes keep blanks inside one argument.
std::vector<std::string> SplitOptionText(const std::string& text);

// False with `error` naming the offending option or value.
bool ParseInputOptions(const std::string& text, TParsedInputOptions& out, std::string& error);
bool ParseOutputOptions(const std::string& text, TParsedOutputOptions& out, std::string& error);

}  // namespace orvane

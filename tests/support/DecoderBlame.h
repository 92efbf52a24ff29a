#pragma once
// Which packet single-threaded decoding blames for each decoder error: the oracle for
// the packet named by our log lines. ffmpeg decodes the stream with one thread and
// prints, before each packet it decodes, a timestamp line (-debug_ts); every error line
// of the decoder that follows belongs to that packet. The k-th such line is the k-th
// packet of the stream as ffprobe lists it, which gives the packet's "pos|size".

#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace orvane::test {

// ("pos|size", message text) pairs of every error line of the stream's decoder.
std::set<std::pair<std::string, std::string>> BlamedDecoderErrors(const std::filesystem::path& file, int stream,
                                                                  const std::string& format = {});

// A delivered log line "pos|size|hh:nn:ss.zzz [thread] [context @ address] [Level] text",
// its text without a trailing " (repeated N times)". False when the line has another form.
struct ParsedLogLine {
    std::string packet;   // "pos|size"
    std::string context;  // "h264" for "[h264 @ 0x...]"
    std::string level;    // "Error"
    std::string text;
};
bool ParseLogLine(const std::string& line, ParsedLogLine& out);

// The codec name ffprobe gives the stream ("h264", "mpeg2video").
std::string StreamCodecName(const std::filesystem::path& file, int stream, const std::string& format = {});

}  // namespace orvane::test

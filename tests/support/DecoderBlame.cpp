/*
 * Runs ffprobe and ffmpeg on a media file to pair decoder errors with packets, and takes delivered
 * log lines apart so that they can be compared with those pairs. The packet list comes from
 * ffprobe first; then ffmpeg's error output is walked line by line, with the number of marker
 * lines seen so far as the index into that list. Both tools get the same optional format
 * arguments.
 */
#include "DecoderBlame.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <sstream>
#include <vector>

namespace orvane::test {

namespace {

// Accepts a field given either as a JSON string or as a number. Numbers go through int64_t so that
// 188 prints as "188" and not "188.000000".
std::string jsonText(const QJsonValue& v, const char* missing)
{
    if (v.isUndefined() || v.isNull())
        return missing;
    if (v.isDouble())
        return std::to_string(static_cast<int64_t>(v.toDouble()));
    return v.toString().toStdString();
}

// An empty format leaves the choice to the tool's own probing. The callers put these arguments
// before the input file, where "-f" applies to reading it.
std::vector<std::string> formatArgs(const std::string& format)
{
    return format.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-f", format};
}

}  // namespace

std::string StreamCodecName(const std::filesystem::path& file, int stream, const std::string& format)
{
    std::vector<std::string> args = formatArgs(format);
    args.insert(args.end(), {"-select_streams", std::to_string(stream), "-show_streams", "-show_entries",
                             "stream=codec_name"});
    const QJsonArray streams = ffprobe(args, file).object()["streams"].toArray();
    // No listed stream gives an empty name, the same result as a stream without a codec_name.
    return streams.isEmpty() ? std::string() : jsonText(streams.first().toObject()["codec_name"], "");
}

std::set<std::pair<std::string, std::string>> BlamedDecoderErrors(const std::filesystem::path& file, int stream,
                                                                  const std::string& format)
{
    std::vector<std::string> args = formatArgs(format);
    args.insert(args.end(),
                {"-select_streams", std::to_string(stream), "-show_packets", "-show_entries", "packet=pos,size"});
    std::vector<std::string> packets;
    // A packet without a position becomes "-1|size"; ParseLogLine accepts the minus sign for such
    // packets too.
    for (const QJsonValue& v : ffprobe(args, file).object()["packets"].toArray())
        packets.push_back(jsonText(v.toObject()["pos"], "-1") + "|" + jsonText(v.toObject()["size"], "0"));
    const std::string codec = StreamCodecName(file, stream, format);

    // "repeat" keeps ffmpeg from folding equal lines together, "level" adds the "[error]" tag that
    // errorLine matches, and "info" lets the -debug_ts lines through. With one thread, errors come
    // out before the next packet's marker.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "repeat+level+info", "-debug_ts",
                                  "-threads", "1"};
    for (const std::string& a : formatArgs(format))
        argv.push_back(a);
    argv.insert(argv.end(), {"-i", file.string(), "-map", "0:" + std::to_string(stream), "-f", "null", "-"});
    const CommandResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // The closing space keeps stream 1 from matching the lines of stream 10.
    const std::string packetMark = "demuxer+ffmpeg -> ist_index:" + std::to_string(stream) + " ";
    static const QRegularExpression errorLine(R"(^\[(\S+) @ 0x[0-9a-f]+\] \[(error|fatal|panic)\] (.*)$)");
    std::set<std::pair<std::string, std::string>> blamed;
    // Errors printed before the first marker, such as while the file is being opened, are booked
    // under this pair.
    std::string current = "0|0";
    size_t seen = 0;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
        // Progress lines end in CR and carry the next line on.
        const size_t cr = line.rfind('\r');
        if (cr != std::string::npos)
            line = line.substr(cr + 1);
        if (line.find(packetMark) != std::string::npos) {
            // A surplus marker gets "?" instead of reading past the list; the count check after
            // the loop then reports the mismatch.
            current = seen < packets.size() ? packets[seen] : "?";
            ++seen;
            continue;
        }
        const QRegularExpressionMatch m = errorLine.match(QString::fromStdString(line));
        // Lines from other contexts, such as the demuxer, are dropped. The set merges equal
        // messages for one packet into one entry.
        if (m.hasMatch() && m.captured(1).toStdString() == codec)
            blamed.insert({current, m.captured(3).toStdString()});
    }
    EXPECT_EQ(seen, packets.size()) << "ffmpeg decoded other packets than ffprobe lists";
    return blamed;
}

bool ParseLogLine(const std::string& line, ParsedLogLine& out)
{
    // The text group is lazy so that the optional repeat suffix stays out of it, and the dot
    // matches line breaks so a message may span lines. For example, "188|1316|00:00:01.000
    // [0000ABCD] [h264 @ 0x1] [Error] bad (repeated 3 times)" gives "188|1316", "h264", "Error"
    // and "bad".
    static const QRegularExpression layout(
        R"(^(-?\d+\|\d+)\|\d\d:\d\d:\d\d\.\d{3} \[[0-9A-F]{8}\]\*? \[(\S+)(?: @ [^\]]*)?\] \[(\w+)\] (.*?)(?: \(repeated \d+ times\))?$)",
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = layout.match(QString::fromStdString(line));
    if (!m.hasMatch())
        return false;
    // Assigned only after a full match, so a false return leaves the caller's value as it was.
    out = ParsedLogLine{m.captured(1).toStdString(), m.captured(2).toStdString(), m.captured(3).toStdString(),
                        m.captured(4).toStdString()};
    return true;
}

}  // namespace orvane::test

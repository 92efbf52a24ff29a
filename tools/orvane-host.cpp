// orvane-host: does what the host application does before and around the programs: it
// prepares a source's data file for the indexer, shows what the indexer wrote, writes a
// source's overlay streams, loads them as the overlay does and opens a stand-in host
// window. The forms, output and exit codes are the help text below (and docs/cli.md).

#include "CommonLibs.h"
#include "HostOverlay.h"
#include "HostWindow.h"
#include "HostSource.h"
#include "FFDecode.h"
#include "SourceFileInfo.h"
#include "SourceIndexer.h"
#include "StreamPath.h"
#include "ToolOptions.h"
#include "ToolText.h"

#include <QImage>

#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

constexpr const char* kHelp =
    "usage: orvane-host COMMAND [ARGUMENT]... [OPTION]...\n"
    "What the host application does with a source, for the indexer, the overlay and by hand.\n"
    "\n"
    "  prepare PROJECT.orvane VIDEO [FORMAT] [-v]\n"
    "      works out VIDEO's quick hash, creates the source's data file\n"
    "      PROJECT_orvane_data/Sources/HASH.data with its \"Stream.Info\" (VIDEO read with the\n"
    "      input format FORMAT when given) and prints \"data file: PATH\", then the indexer's\n"
    "      command line PROJECT|HASH|VIDEO as the last line; FFmpeg's own log lines go to\n"
    "      standard error only with -v (--verbose)\n"
    "  show DATAFILE\n"
    "      what the indexer wrote into a source's data file: its streams with their sizes, per\n"
    "      video stream the frames, GOP patterns, picture sizes, first and last pictures and the\n"
    "      error log, and the raw audio's length\n"
    "  source SOURCEFILE VIDEO [--format FMT] NAME:START:END:STREAM...\n"
    "      writes the overlay's streams of SOURCEFILE (created when missing) from VIDEO: the\n"
    "      packet table, the key-frame index, the selections (pictures START to END of video\n"
    "      stream STREAM, presentation order, both included) and the header\n"
    "  overlay SOURCEFILE [--selection NAME] [--json] [--pictures [--limit BYTES] [--jump N,M,...]]\n"
    "      loads SOURCEFILE's streams as the overlay does and prints them; --pictures (which\n"
    "      needs --selection) also decodes the selection's pictures through the picture pool\n"
    "  window [--title TEXT]\n"
    "      a stand-in host window (needs an X display); prints its X11 window id\n"
    "\n"
    "Options: -q (no progress line; it is shown on standard error only when that is a terminal).\n"
    "\"--\" ends the options: later arguments are never taken for one (a file named \"-v.mp4\").\n"
    "\n"
    "overlay lines, tab-separated (with --json one object with the same values):\n"
    "  header FIELD VALUE                     one per header field, in header order\n"
    "  selection NAME START END STREAM        one per selection, in file order\n"
    "  row DISPLAY PTS POS SIZE TYPE KEYROW   one per row of the chosen selection; KEYROW is the\n"
    "                                         row of the key picture at or before it, -1 if none\n"
    "  with --pictures four more row columns: WIDTH HEIGHT PIX_FMT MD5 (0 0 - - when not decoded)\n"
    "  Unknown values read N/A (null in JSON).\n"
    "\n"
    "Exit codes: 0 done; 1 a failure (one line on standard error naming the file and the reason);\n"
    "2 a wrong command line; 4 standard output cannot be written (\"write error: REASON\").\n";

constexpr int kWriteErrorExit = 4;

int Fail(const std::string& msg)
{
    std::fprintf(stderr, "orvane-host: %s\n", tooltext::Escaped(msg).c_str());
    return 1;
}

// The host's quick hash: the first 16 hex digits of SHA-256 over the file size (8 bytes,
// little-endian), the first MiB and the last MiB of the file. Cheap on any file size,
// and it changes when the file is replaced or cut.
std::optional<std::string> QuickHash(const fs::path& video)
{
    std::ifstream in(video, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(video, ec);
    if (!in || ec)
        return std::nullopt;
    const int64_t total = static_cast<int64_t>(size);
    auto readAt = [&in](int64_t pos, int64_t count) {
        std::string buf(static_cast<size_t>(count), '\0');
        in.seekg(pos);
        in.read(buf.data(), count);
        buf.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
        in.clear();
        return buf;
    };
    const std::string head = readAt(0, std::min(total, kMiB));
    const std::string tail = readAt(std::max<int64_t>(0, total - kMiB), std::min(total, kMiB));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i)
        sizeBytes[i] = static_cast<unsigned char>((static_cast<uint64_t>(total) >> (8 * i)) & 0xFF);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), sizeBytes, sizeof sizeBytes) != 1 ||
        EVP_DigestUpdate(ctx.get(), head.data(), head.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), tail.data(), tail.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < 8 && i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

int Prepare(const std::string& projectArg, const std::string& videoArg, const std::string& format, bool verbose)
{
    const std::string project = fs::absolute(projectArg).lexically_normal().string();
    const std::string video = fs::absolute(videoArg).lexically_normal().string();
    if (project.find(".orvane") == std::string::npos)
        return Fail("the project file must be a .orvane file: " + project);
    // The indexer splits its command line at "|": such a path would be cut apart there.
    for (const std::string* path : {&project, &video}) {
        if (path->find('|') != std::string::npos)
            return Fail("a path containing \"|\" cannot be passed to the indexer: " + *path);
        // The line printed for the indexer must be the path itself, and such a path would
        // act on the terminal.
        if (tooltext::Escaped(*path) != *path)
            return Fail("a path holding control characters cannot be passed to the indexer: " + *path);
    }
    std::error_code ec;
    if (const auto problem = tooltext::UnreadableFileReason(video))
        return Fail(video + ": " + *problem);
    const std::optional<std::string> hash = QuickHash(video);
    if (!hash)
        return Fail("cannot read " + video);

    // Read everything first: a video the decoder cannot open leaves no data file behind.
    // The source is probed as FFmpeg (and ffprobe) probe by default: the short probe of
    // LoadFile misses the rates, channels, profiles and start times of many containers.
    TFFDecoder decoder;
    decoder.LoadAVLib(GetAppFolder());
    // FFmpeg's remarks on the source would bury the tool's own lines; asked for, they stay.
    if (!verbose)
        av_log_set_level(AV_LOG_QUIET);
    if (!decoder.LoadFileQV(video, format, false))
        return Fail("cannot open " + video + ": " + decoder.LastErrMsg());

    TSourceFileInfo info(nullptr, "");
    info.SetQuickHash(*hash);
    info.SetForceFormat(format);
    info.SetFormatName(decoder.FormatName());
    info.SetFormatLongName(decoder.FormatLongName());
    info.SetContainers(decoder.FormatName());
    info.SetSize(decoder.ExtractFileSize());
    info.SetFileSize(decoder.FileSize());
    info.SetDuration(decoder.ExtractFileHandleDuration());
    const int64_t duration = decoder.FileStreamInfo().Duration;
    info.SetlDuration(duration > 0 ? duration : 0);
    // After the duration: the creation time in the metadata gives the end time with it.
    info.SetMetadata(decoder.ExtractFileHandleMetadata());
    info.SetStart(decoder.ExtractFileHandleStartTime());
    info.SetBitrate(decoder.ExtractFileBitrate());
    for (int i = 0; i < decoder.StreamCount(); ++i)
        info.AddStreamData(decoder.ExtractStreamMetadata(i));
    info.SortAdded();
    decoder.CloseFile();
    if (!info.HasVideoStream())
        std::fprintf(stderr, "orvane-host: warning: %s has no video stream\n", video.c_str());

    const std::string dataFile = ReplaceAll(project, ".orvane", "_orvane_data/Sources/" + *hash + ".data");
    fs::create_directories(fs::path(dataFile).parent_path(), ec);
    if (ec)
        return Fail("cannot create " + fs::path(dataFile).parent_path().string() + ": " + ec.message());
    if (!fs::exists(dataFile)) {
        std::string err;
        if (!WriteStream(dataFile, std::string(), &err))
            return Fail(err);
    }
    if (!info.SaveToFile(StreamPath(dataFile, "Stream.Info")))
        return Fail("cannot write " + StreamPath(dataFile, "Stream.Info"));

    tooltext::Out("data file: " + tooltext::Escaped(dataFile) + "\n");
    // The indexer's command line as it must be given: the paths hold no control characters.
    tooltext::Out(project + "|" + *hash + "|" + video + "\n");
    return 0;
}

bool AllDigits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A stream writer's own files beside a stream: "NAME.tmpPID-RANDOM", a copy it has not put
// in place (yet), and "NAME.lock", held while it writes (or left by a killed writer).
bool IsWritersFile(const std::string& stream)
{
    if (stream.size() > 5 && stream.compare(stream.size() - 5, 5, ".lock") == 0)
        return true;
    const size_t tmp = stream.rfind(".tmp");
    if (tmp == std::string::npos)
        return false;
    const std::string rest = stream.substr(tmp + 4);
    const size_t dash = rest.find('-');
    return dash != std::string::npos && AllDigits(rest.substr(0, dash)) && AllDigits(rest.substr(dash + 1));
}

// "Stream[N].Index" gives N.
std::optional<std::string> IndexStreamNumber(const std::string& stream)
{
    const std::string head = "Stream[", tail = "].Index";
    if (stream.size() <= head.size() + tail.size() || stream.compare(0, head.size(), head) != 0 ||
        stream.compare(stream.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    std::string n = stream.substr(head.size(), stream.size() - head.size() - tail.size());
    if (!AllDigits(n))
        return std::nullopt;
    return n;
}

// The named streams of a data file, by name. On this file system a stream is a
// sibling file "DATAFILE:NAME"; the writers' locks and half-written copies are left out.
std::vector<std::pair<std::string, int64_t>> ListStreams(const fs::path& dataFile)
{
    std::vector<std::pair<std::string, int64_t>> streams;
    const std::string prefix = dataFile.filename().string() + ":";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dataFile.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !entry.is_regular_file(ec))
            continue;
        const std::string stream = name.substr(prefix.size());
        if (IsWritersFile(stream))
            continue;
        streams.emplace_back(stream, StreamSize(StreamPath(dataFile.string(), stream)));
    }
    std::sort(streams.begin(), streams.end());
    return streams;
}

// "160x120 PNG" for a picture stream, or what is wrong with it.
std::string DescribePicture(const std::string& path)
{
    std::optional<std::string> data = ReadStream(path);
    if (!data)
        return "unreadable";
    try {
        TMemoryStream packed(std::move(*data));
        TMemoryStream png;
        if (!DecompressStreamZ(packed, png))
            return "empty";
        QImage image;
        if (!image.loadFromData(reinterpret_cast<const uchar*>(png.Memory()), static_cast<int>(png.Size()), "PNG"))
            return "not a PNG picture";
        return std::to_string(image.width()) + "x" + std::to_string(image.height()) + " PNG";
    } catch (const std::exception& e) {
        return e.what();
    }
}

int Show(const std::string& dataArg)
{
    const fs::path dataFile = fs::absolute(dataArg).lexically_normal();
    if (const auto problem = tooltext::UnreadableFileReason(dataFile.string()))
        return Fail(dataFile.string() + ": " + *problem);
    const std::string data = dataFile.string();
    // The host writes "Stream.Info" when it makes a data file: without it the file is none.
    if (!StreamExists(StreamPath(data, "Stream.Info")))
        return Fail(data + ": not a source's data file (it has no Stream.Info stream)");
    const auto streams = ListStreams(dataFile);

    // A Stream.Info that is there but cannot be read is told as such, not as damage.
    if (const auto problem = tooltext::UnreadableFileReason(StreamPath(data, "Stream.Info")))
        return Fail(StreamPath(data, "Stream.Info") + ": " + *problem);
    std::printf("data file %s\n", tooltext::Escaped(data).c_str());
    std::printf("streams:\n");
    for (const auto& [name, size] : streams)
        std::printf("  %-22s %12" PRId64 " bytes\n", tooltext::Escaped(name).c_str(), size);

    TSourceFileInfo info(nullptr, "");
    const bool infoLoaded = info.LoadFromFile(StreamPath(data, "Stream.Info"));
    if (infoLoaded)
        std::printf("source: %s, streams %s%s\n", tooltext::Escaped(info.FormatName()).c_str(),
                    tooltext::Escaped(info.StreamNames()).c_str(),
                    info.ForceFormat().empty() ? "" : (", read as " + tooltext::Escaped(info.ForceFormat())).c_str());
    else
        std::printf("source: Stream.Info unreadable\n");

    for (const auto& [name, size] : streams) {
        const std::optional<std::string> number = IndexStreamNumber(name);
        if (!number)
            continue;
        const std::string& i = *number;
        TSourceIndexer index;
        std::printf("video stream %s:\n", i.c_str());
        if (!index.LoadFromFile(StreamPath(data, name))) {
            std::printf("  index unreadable\n");
            continue;
        }
        std::printf("  frames: %" PRId64 ", I-frames: %d\n", index.FrameCount(), index.IFrameCount());
        std::printf("  GOP patterns:\n");
        for (int32_t g = 0; g < index.GOPCount(); ++g)
            std::printf("    %6d x %s\n", index.GetGOP(g)->iCount, tooltext::Escaped(index.GetGOP(g)->Pattern).c_str());
        std::printf("  GOP size: %s, GOP type: %s\n", tooltext::Escaped(index.GOPSizeName()).c_str(),
                    tooltext::Escaped(index.GOPTypeName()).c_str());
        std::printf("  dimensions: %s\n", tooltext::Escaped(index.GetDimensionNames()).c_str());
        for (const char* which : {"_Start", "_End"}) {
            const std::string path = StreamPath(data, "Stream" + i + which);
            std::printf("  %-6s picture: %s\n", which + 1,
                        StreamExists(path) ? tooltext::Escaped(DescribePicture(path)).c_str() : "none");
        }
        const std::string log = StreamPath(data, "Stream[" + i + "].log");
        if (std::optional<std::string> text = ReadStream(log)) {
            size_t lines = 0;
            for (size_t p = text->find("\r\n"); p != std::string::npos; p = text->find("\r\n", p + 2))
                ++lines;
            std::printf("  decoder errors: %zu lines in Stream[%s].log\n", lines, i.c_str());
        } else {
            std::printf("  decoder errors: none\n");
        }
    }

    const int64_t audio = StreamSize(StreamPath(data, "File_a"));
    if (audio >= 0)
        std::printf("audio: %" PRId64 " bytes of 44100 Hz stereo 16-bit PCM (%.3f s)\n", audio,
                    static_cast<double>(audio) / (44100.0 * 4));
    else
        std::printf("audio: none\n");
    if (StreamExists(StreamPath(data, "File_a.wav")))
        std::printf("note: File_a.wav is still there (the indexer did not finish)\n");
    if (!infoLoaded)
        return Fail(StreamPath(data, "Stream.Info") + ": not a source information stream");
    return 0;
}

const TToolTable& HostTable()
{
    static const TToolTable table{
        "orvane-host",
        kHelp,
        {{"--format", "", "FMT"}, {"--quiet", "-q"}, {"--verbose", "-v"}, {"--selection", "", "NAME"}, {"--json"},
         {"--pictures"}, {"--limit", "", "BYTES"}, {"--jump", "", "N,M,..."}, {"--title", "", "TEXT"}},
        {
            {"prepare", "PROJECT.orvane VIDEO [FORMAT] [-v]", {"--verbose", "--quiet"}, 2, 3},
            {"show", "DATAFILE", {"--quiet"}, 1, 1},
            {"source", "SOURCEFILE VIDEO [--format FMT] NAME:START:END:STREAM...", {"--format", "--quiet"}, 3},
            {"overlay", "SOURCEFILE [--selection NAME] [--json] [--pictures [--limit BYTES] [--jump N,M,...]]",
             {"--selection", "--json", "--pictures", "--limit", "--jump", "--quiet"}, 1, 1},
            {"window", "[--title TEXT]", {"--title"}, 0, 0},
        },
        kWriteErrorExit,
    };
    return table;
}

int Run(const TToolArgs& args)
{
    const std::string& command = args.Command;
    const std::vector<std::string>& rest = args.Arguments;
    if (command == "source")
        return HostSourceCommand(args);
    if (command == "overlay")
        return HostOverlayCommand(args);
    if (command == "window")
        return HostWindowCommand(args);
    if (command == "show")
        return Show(rest[0]);
    return Prepare(rest[0], rest[1], rest.size() == 3 ? rest[2] : std::string(), args.Has("--verbose"));
}

}  // namespace

int main(int argc, char** argv)
{
    return RunToolMain(HostTable(), argc, argv, [](const TToolArgs& args) {
        try {
            return Run(args);
        } catch (const tooltext::EStandardOutput&) {
            throw;
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
    });
}

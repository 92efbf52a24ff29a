// orvane-decode: the decoder component on the command line, for scripts and checks. Its
// forms, columns and exit codes are the help text below (docs/cli.md has the same).

#include "DataSet.h"
#include "FFDecode.h"
#include "OutputFile.h"
#include "SQLiteTableStore.h"
#include "Stream.h"
#include "ToolOptions.h"
#include "ToolProgress.h"
#include "ToolText.h"

#include <algorithm>
#include <QImage>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvane;

namespace {

const char* kHelp =
    "usage: orvane-decode COMMAND SOURCE [ARGUMENT]... [OPTION]...\n"
    "The decoder component on a media file (SOURCE \"-\": standard input).\n"
    "\n"
    "  frames SOURCE [--stream N]           one line per picture, in output order\n"
    "  seek SOURCE (--byte POS | --time SECONDS) [--stream N]\n"
    "                                       the line of the first picture after the seek\n"
    "  audio SOURCE OUT [--stream N] [--rate HZ] [--channels N]\n"
    "                                       the audio as signed 16-bit little-endian PCM (44100 Hz\n"
    "                                       stereo unless told otherwise) into OUT (\"-\": standard output)\n"
    "  table SOURCE KIND [--sqlite FILE]    one CSV row per row of the walk, after a header line of\n"
    "                                       its column names; with --sqlite the rows go into FILE\n"
    "      KIND parse, decode-video, ex3: the packet table (pkt_id ... stream_name; table [stream])\n"
    "      KIND streams: the 35 columns of the per-frame table (table [streams])\n"
    "      KIND streams-ex-short, streams-ex2: the 35 columns of the per-packet table\n"
    "      KIND streams-ex: the 51 columns of the wide per-packet table (table [streams_ex])\n"
    "  packets SOURCE                       one MEDIA|POS|SIZE|PTS|DTS line per packet\n"
    "  ppm SOURCE N OUT                     picture N (from 0, output order) as a binary PPM into OUT\n"
    "  bitmaps SOURCE [--pos packet|time] [--bits 24|32] [--stream N]\n"
    "                                       every picture converted to a bitmap, one line each: number,\n"
    "                                       packet position (--pos time: the best-effort time stamp in\n"
    "                                       the stream time base), picture type, MD5 of the bitmap's\n"
    "                                       rows (B,G,R or B,G,R,x bytes) without padding\n"
    "  rgb RAW PIXFMT WIDTH HEIGHT OUT [--bits 24|32] [--via buffer|bitmap]\n"
    "                                       one packed picture (RAW \"-\": standard input; planes one\n"
    "                                       after another, rows without\n"
    "                                       padding, as ffmpeg's rawvideo; PIXFMT by name or number)\n"
    "                                       converted to RGB, its rows without padding into OUT\n"
    "\n"
    "Options: --format FMT (the input format, as ffmpeg -f names it), -q (no progress line; it is\n"
    "shown on standard error only when that is a terminal), --stream N (a stream number from 0).\n"
    "\"--\" ends the options: later arguments are never taken for one.\n"
    "\n"
    "frames and seek columns, tab-separated: picture number (from 0), pts (stream time base),\n"
    "packet position, picture type (I, P, B, S, SI, SP, BI, ?), MD5 of the packed picture.\n"
    "Unknown values read N/A in the frames, seek, packets and bitmaps lines and are empty in CSV rows\n"
    "(a time whose tick value is unknown is unknown too); text holding a comma, a quote or a line\n"
    "break is quoted.\n"
    "\n"
    "Exit codes: 0 done; 1 the source cannot be opened; 2 a wrong command line; 3 decoding or\n"
    "seeking failed; 4 the output cannot be written (standard output: \"write error: REASON\").\n"
    "Errors are one line on standard error.\n";

constexpr const char* kTool = "orvane-decode";

// Returns the code it is given, so that a caller can print and leave in one statement.
int Fail(int code, const std::string& msg)
{
    std::fprintf(stderr, "orvane-decode: %s\n", tooltext::Escaped(msg).c_str());
    return code;
}

constexpr int kWriteErrorExit = 4;

// An output file that could not be written (standard output throws EStandardOutput).
int OutputFailure(const EOutputFile& e)
{
    return Fail(kWriteErrorExit, e.what());
}

// The walk's share of the source read so far, on the progress line. The rows themselves
// show the progress on a terminal, so there is no line while they are printed there.
class TWalkProgress {
public:
    TWalkProgress(bool quiet, bool printing)
        : m_Line(kTool, quiet || (printing && tooltext::IsTerminal(STDOUT_FILENO)))
    {
    }
    // Position 250 of 1000 shows 25%, and a position past the size is held at 100. A size of 0 or
    // less shows nothing, which also keeps the division from a zero divisor.
    void operator()(int64_t position, int64_t size)
    {
        if (m_Line.Enabled() && size > 0 && position >= 0)
            m_Line.Show(std::to_string(std::min<int64_t>(100, position * 100 / size)) + "% of the source read");
    }
    void Say(const std::string& text) { m_Line.Show(text, true); }
    void Clear() { m_Line.Clear(); }

private:
    TToolProgress m_Line;
};

int UsageError(const std::string& what)
{
    return tooltext::UsageError(kTool, what);
}

// One form for a value the source does not give (FFmpeg's "no time stamp", an unknown
// position) in the tab- and bar-separated lines, as ffprobe writes it.
constexpr const char* kUnknown = "N/A";

// The caller decides what is unknown, because the mark differs: AV_NOPTS_VALUE for a time stamp, a
// negative number for a position.
std::string Known(int64_t v, bool unknown)
{
    return unknown ? std::string(kUnknown) : std::to_string(v);
}

// Why SOURCE cannot be a media file to open, when the file system says so; a name that
// is no file (a URL, a device of FFmpeg's) is left to the decoder.
std::optional<std::string> SourceProblem(const std::string& source)
{
    struct stat st {};
    // Only a missing name that holds a colon is passed on. A missing "movie.avi" is reported here,
    // while "scheme:rest" goes to the decoder; other errors, such as a forbidden folder, are
    // reported either way.
    if (::stat(source.c_str(), &st) != 0)
        return errno == ENOENT && source.find(':') != std::string::npos ? std::nullopt
                                                                        : std::optional(tooltext::SystemReason(errno));
    if (S_ISDIR(st.st_mode))
        return tooltext::SystemReason(EISDIR);
    // Must come before the trial open below: opening a named pipe for reading can block until
    // something writes to it.
    if (!S_ISREG(st.st_mode))
        return std::nullopt;  // a pipe or a device: the decoder reads it as it is
    return tooltext::UnreadableFileReason(source);
}

// The decoder's names of FFmpeg's picture types.
std::string PictureTypeName(int64_t t)
{
    // The types count from 1, so 1 gives "I" and 7 gives "BI"; 0 and values outside the list give
    // "?".
    static const char* names[] = {"I", "P", "B", "S", "SI", "SP", "BI"};
    return t >= 1 && t <= 7 ? names[t - 1] : "?";
}

std::string Lower(std::string s)
{
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The time stamp comes from the frame itself; position and type are what the decoder answered
// beside it, so all three must belong to the same call.
void PrintPicture(int64_t number, const AVFrame* f, int64_t pos, int64_t type)
{
    tooltext::Out(std::to_string(number) + "\t" + Known(f->pts, f->pts == AV_NOPTS_VALUE) + "\t" + Known(pos, pos < 0) +
                  "\t" + PictureTypeName(type) + "\t" + Lower(TFFDecoder::PictureMD5(f)) + "\n");
}

// Takes a whole decimal number, with a sign or leading blanks allowed: "-5" passes and callers
// must check the range, "12x" fails. On failure out keeps its value, which callers use as the
// default.
bool ParseInt(const std::string& s, int64_t& out)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || errno || *end)
        return false;
    out = v;
    return true;
}

// The next picture from the present position: False answers (a packet that gave no
// picture) are read past; true with type -2 is the end. A decoder that cannot decode
// the stream answers False without reading: many such answers in a row without the
// read position moving end the walk with its error.
bool NextPicture(TFFDecoder& dec, int stream, AVFramePtr& frame, int64_t& pos, int64_t& type, std::string& err)
{
    // Counts answers that left the read position where it was; any movement sets the count back to
    // 0, and 1000 in a row give up.
    int64_t lastPosition = dec.Position();
    for (int still = 0; still < 1000;) {
        // True also covers the end of the source, so a caller must test type for -2 before it uses
        // frame.
        if (dec.DecodeVideoStreamQVQ(stream, pos, type, frame))
            return true;
        // Without a chosen video stream, further calls are not tried and the error is given at
        // once.
        if (dec.DesireVideoIndex() < 0)
            break;
        const int64_t now = dec.Position();
        still = now == lastPosition ? still + 1 : 0;
        lastPosition = now;
    }
    err = dec.LastErrMsg().empty() ? "the video cannot be decoded" : dec.LastErrMsg();
    return false;
}

// The MD5 (lower-case hex) of a bitmap's rows without their padding.
std::string BitmapMD5(const QImage& bmp)
{
    // The frame only borrows the bitmap's pixels, so that the bitmap is hashed by the same
    // PictureMD5 as a decoded picture. An empty bitmap gives an empty string.
    AVFramePtr f = MakeAVFrame();
    if (!f || bmp.isNull())
        return {};
    f->format = bmp.depth() == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
    f->width = bmp.width();
    f->height = bmp.height();
    f->data[0] = const_cast<uint8_t*>(bmp.constBits());
    // The row step includes padding, which the hash has to step over: a 24-bit row of 5 pixels has
    // 15 bytes of colour but takes 16 in a QImage.
    f->linesize[0] = static_cast<int>(bmp.bytesPerLine());
    const std::string md5 = Lower(TFFDecoder::PictureMD5(f.get()));
    // The pixels belong to bmp, so the pointer is taken out before the frame is freed.
    f->data[0] = nullptr;
    return md5;
}

// --bits: 24 or 32; false for another value.
bool ParseBits(std::map<std::string, std::string>& opt, int& bits)
{
    // Without --bits the result is 24. A refused value leaves bits as it was.
    int64_t b = 24;
    if (opt.count("--bits") && (!ParseInt(opt["--bits"], b) || (b != 24 && b != 32)))
        return false;
    bits = static_cast<int>(b);
    return true;
}

// rgb: one packed picture from a file through the decoder's picture converter.
int RunRgb(TFFDecoder& dec, const std::vector<std::string>& pos, std::map<std::string, std::string>& opt)
{
    int bits = 24;
    int64_t width = 0, height = 0;
    // pos[0] is the command word, so RAW is pos[1] and OUT is pos[5]; the command table asks for
    // exactly five arguments. The limit of 16384 also keeps the later casts to int in range.
    if (!ParseBits(opt, bits) || !ParseInt(pos[3], width) || !ParseInt(pos[4], height) || width < 1 ||
        height < 1 || width > 16384 || height > 16384)
        return UsageError("rgb takes --bits 24 or 32 and a WIDTH and HEIGHT from 1 to 16384");
    const std::string via = opt.count("--via") ? opt["--via"] : "buffer";
    if (via != "buffer" && via != "bitmap")
        return UsageError("--via takes buffer or bitmap, not '" + tooltext::Escaped(via) + "'");
    // A name is tried first and a number second. The number must have a descriptor in FFmpeg, or
    // it is refused like an unknown name.
    int64_t format = av_get_pix_fmt(pos[2].c_str());
    if (format == AV_PIX_FMT_NONE && (!ParseInt(pos[2], format) || !av_pix_fmt_desc_get(AVPixelFormat(format))))
        return UsageError("unknown pixel format '" + tooltext::Escaped(pos[2]) + "'");
    // Alignment 1 means rows without padding: a 4 by 2 yuv420p picture needs 8 + 2 + 2 = 12 bytes.
    // A failure gives a negative number, which is caught after reading.
    const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(format), static_cast<int>(width),
                                              static_cast<int>(height), 1);
    // The picture's bytes and no more: what follows it (further pictures of a stream on
    // standard input, say) is never read, and memory grows only with what is there.
    std::string raw;
    auto readPicture = [&](std::istream& in) {
        std::vector<char> chunk(size_t{1} << 20);
        // need is tested first because a negative value cast to size_t would be huge. For a
        // picture of 1.5 MiB the loop asks for 1 MiB, then for the remaining half.
        while (need > 0 && raw.size() < static_cast<size_t>(need) && in) {
            in.read(chunk.data(), static_cast<std::streamsize>(
                                      std::min(chunk.size(), static_cast<size_t>(need) - raw.size())));
            // The last read may be short, so only the bytes that really came are added; the failed
            // stream then ends the loop.
            raw.append(chunk.data(), static_cast<size_t>(in.gcount()));
        }
    };
    if (pos[1] == "-") {
        readPicture(std::cin);
    } else {
        std::ifstream in(pos[1], std::ios::binary);
        if (!in)
            return Fail(1, pos[1] + ": " + tooltext::SystemReason(errno));
        readPicture(in);
    }
    // Too few bytes is exit code 3, not 1, because the source did open.
    if (need <= 0 || raw.size() < static_cast<size_t>(need))
        return Fail(3, pos[1] + ": does not hold a " + pos[2] + " picture of that size");
    // Has to be set before the conversion, since rowBytes below counts on the converter using the
    // same depth.
    dec.SetBitmapBitsPixel(bits);
    const auto* src = reinterpret_cast<const uint8_t*>(raw.data());
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bits / 8);
    std::string out;
    if (via == "bitmap") {
        const QImage* bmp = dec.YUV2Bitmap(src, static_cast<int>(format), static_cast<int>(width), static_cast<int>(height));
        if (!bmp)
            return Fail(3, dec.LastErrMsg());
        // Copied row by row because scan lines may be padded; only rowBytes of each are kept.
        for (int y = 0; y < bmp->height(); ++y)
            out.append(reinterpret_cast<const char*>(bmp->constScanLine(y)), rowBytes);
    } else {
        const uint8_t* rgb = dec.YUV2Buffer(src, static_cast<int>(format), static_cast<int>(width), static_cast<int>(height));
        if (!rgb)
            return Fail(3, dec.LastErrMsg());
        // This buffer is taken as rows without padding, so one copy of row length times height is
        // enough.
        out.assign(reinterpret_cast<const char*>(rgb), rowBytes * static_cast<size_t>(height));
    }
    try {
        // The output is created only after the conversion, so a failed conversion does not touch
        // OUT.
        TOutputFile file(pos[5]);
        file.Write(out.data(), out.size());
        file.Commit();
    } catch (const EOutputFile& e) {
        return OutputFailure(e);
    }
    return 0;
}

}  // namespace

// The table, packet-list and picture-file commands; -1 when the command is none of them.
int RunTableCommands(TFFDecoder& dec, const std::vector<std::string>& pos, std::map<std::string, std::string>& opt);

namespace {

const TToolTable& DecodeTable()
{
    // Built on the first call and kept. The two numbers after each option list are the fewest and
    // most arguments, matching the form; Run and RunRgb index pos on the strength of them, so a
    // changed form needs its numbers changed too.
    static const TToolTable table{
        kTool,
        kHelp,
        {{"--format", "", "FMT"}, {"--stream", "", "N"}, {"--byte", "", "POS"}, {"--time", "", "SECONDS"},
         {"--rate", "", "HZ"}, {"--channels", "", "N"}, {"--sqlite", "", "FILE"}, {"--pos", "", "packet|time"},
         {"--bits", "", "24|32"}, {"--via", "", "buffer|bitmap"}, {"--quiet", "-q"}},
        {
            {"frames", "SOURCE [--stream N]", {"--format", "--stream", "--quiet"}, 1, 1},
            {"seek", "SOURCE (--byte POS | --time SECONDS) [--stream N]",
             {"--format", "--stream", "--byte", "--time", "--quiet"}, 1, 1, {{"--byte", "--time"}}},
            {"audio", "SOURCE OUT [--stream N] [--rate HZ] [--channels N]",
             {"--format", "--stream", "--rate", "--channels", "--quiet"}, 2, 2},
            {"table", "SOURCE KIND [--sqlite FILE]", {"--format", "--sqlite", "--quiet"}, 2, 2},
            {"packets", "SOURCE", {"--format", "--quiet"}, 1, 1},
            {"ppm", "SOURCE N OUT", {"--format", "--quiet"}, 3, 3},
            {"bitmaps", "SOURCE [--pos packet|time] [--bits 24|32] [--stream N]",
             {"--format", "--pos", "--bits", "--stream", "--quiet"}, 1, 1},
            {"rgb", "RAW PIXFMT WIDTH HEIGHT OUT [--bits 24|32] [--via buffer|bitmap]", {"--bits", "--via", "--quiet"}, 5, 5},
        },
        kWriteErrorExit,
    };
    return table;
}

}  // namespace

int Run(const TToolArgs& args);

int main(int argc, char** argv)
{
    return RunToolMain(DecodeTable(), argc, argv, Run);
}

int Run(const TToolArgs& args)
{
    // The command word and its arguments, and the options by name (-q as "-q").
    std::vector<std::string> pos{args.Command};
    pos.insert(pos.end(), args.Arguments.begin(), args.Arguments.end());
    // Holds only the options that were given, so count tells a given option from an absent one.
    // Test count before using [], which would otherwise add an empty entry.
    std::map<std::string, std::string> opt;
    for (const char* name : {"--format", "--stream", "--byte", "--time", "--rate", "--channels", "--sqlite", "--pos",
                             "--bits", "--via"})
        if (args.Has(name))
            opt[name] = args.Value(name);
    if (args.Has("--quiet"))
        opt["-q"] = "";
    const std::string cmd = pos[0];
    if (cmd == "seek" && !opt.count("--byte") && !opt.count("--time"))
        return UsageError("seek needs --byte POS or --time SECONDS");
    if (opt.count("--sqlite") && opt["--sqlite"] == "-")
        return UsageError("--sqlite takes a database file; standard output (\"-\") cannot hold one");
    // -1 stands for "not given". The upper limit is there because the decoder takes the number as
    // an int.
    int64_t stream = -1;
    if (opt.count("--stream") && (!ParseInt(opt["--stream"], stream) || stream < 0 || stream > INT32_MAX))
        return UsageError("--stream takes a stream number from 0, not '" + tooltext::Escaped(opt["--stream"]) + "'");
    // The values of seek and audio, told wrong before anything is opened.
    int64_t seekByte = -1, rate = 44100, channels = 2;
    double seekTime = -1;
    if (opt.count("--byte") && (!ParseInt(opt["--byte"], seekByte) || seekByte < 0))
        return UsageError("--byte takes a position from 0, not '" + tooltext::Escaped(opt["--byte"]) + "'");
    if (opt.count("--time")) {
        char* end = nullptr;
        seekTime = std::strtod(opt["--time"].c_str(), &end);
        // "nan" and "inf" are read by strtod without complaint and are refused here. The limit of
        // 1e9 seconds keeps the later product in microseconds, 1e15, well within 64 bits.
        if (opt["--time"].empty() || *end || !std::isfinite(seekTime) || seekTime < 0 || seekTime > 1e9)
            return UsageError("--time takes seconds from 0, not '" + tooltext::Escaped(opt["--time"]) + "'");
    }
    if (opt.count("--rate") && (!ParseInt(opt["--rate"], rate) || rate < 1 || rate > 768000))
        return UsageError("--rate takes 1 to 768000 Hz, not '" + tooltext::Escaped(opt["--rate"]) + "'");
    if (opt.count("--channels") && (!ParseInt(opt["--channels"], channels) || channels < 1 || channels > 64))
        return UsageError("--channels takes 1 to 64, not '" + tooltext::Escaped(opt["--channels"]) + "'");
    // "-" reads the source from standard input.
    const std::string source = pos[1] == "-" ? std::string("pipe:0") : pos[1];
    // Standard input has no name to look up, so the file check is skipped for it.
    if (pos[1] != "-")
        if (const auto problem = SourceProblem(pos[1]))
            return Fail(1, source + ": " + *problem);

    // FFmpeg's own remarks would mix with the one-line error this program promises.
    av_log_set_level(AV_LOG_QUIET);
    TFFDecoder dec;
    // The folder of the running program with links resolved, so that the library lookup does not
    // depend on the current folder or on a link used to start it.
    const std::string folder = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    if (!dec.LoadAVLib(folder))
        return Fail(1, dec.LastErrMsg());
    try {
        // Before LoadFileEx, because RAW holds bare pixels that cannot be opened as a media file.
        if (cmd == "rgb")
            return RunRgb(dec, pos, opt);
        if (!dec.LoadFileEx(source, opt.count("--format") ? opt["--format"] : std::string())) {
            // The decoder's message names the file already, mostly.
            const std::string why = dec.LastErrMsg();
            // Finding the prefix at position 0 means the message names the source already;
            // otherwise the name is put in front as the user typed it, "-" rather than "pipe:0".
            return Fail(1, why.rfind(source + ": ", 0) == 0 ? why : pos[1] + ": " + why);
        }

        if (cmd == "frames" && pos.size() == 2) {
            AVFramePtr frame;
            TWalkProgress progress(opt.count("-q") > 0, true);
            // n counts printed pictures only, since NextPicture reads past packets that gave none.
            for (int64_t n = 0;; ++n) {
                int64_t p = -1, type = 0;
                std::string err;
                if (!NextPicture(dec, static_cast<int>(stream), frame, p, type, err)) {
                    // The progress line is taken away first, so that the error does not land on
                    // it.
                    progress.Clear();
                    return Fail(3, err);
                }
                // The end may also be a source that broke off: the pictures printed so far stay,
                // but a read failure still gives exit code 3.
                if (type == -2)
                    return dec.ReadFailure().empty() ? 0 : Fail(3, dec.ReadFailure());
                PrintPicture(n, frame.get(), p, type);
                progress(dec.Position(), dec.FileSize());
            }
        }
        if (cmd == "seek" && pos.size() == 2) {
            // The stream whose picture is printed (the named one, else the first video
            // stream) is chosen first, so that a time seek counts in its time and lands on
            // its key pictures rather than on those of FFmpeg's default stream.
            if (dec.ChooseVideoStream(static_cast<int>(stream)) < 0)
                return Fail(3, dec.LastErrMsg());
            // seekByte is still -1 when --byte was not given, which selects the time seek. Seconds
            // become microseconds: 1.5 gives 1500000.
            const bool ok = seekByte >= 0 ? dec.Seek(seekByte, sfByte)
                                           : dec.Seek(std::llrint(seekTime * 1000000.0), sfBackward);
            if (!ok)
                return Fail(3, dec.LastErrMsg());
            AVFramePtr frame;
            int64_t p = -1, type = 0;
            std::string err;
            if (!NextPicture(dec, static_cast<int>(stream), frame, p, type, err))
                return Fail(3, err);
            if (type == -2)
                return Fail(3, "no picture after the seek position");
            // The number printed is 0 because this is the first picture after the seek, not its
            // number in the whole source.
            PrintPicture(0, frame.get(), p, type);
            return 0;
        }
        if (cmd == "audio" && pos.size() == 3) {
            // Rate and channels are set before the first ReadAudio, so that the first block
            // already has the form asked for.
            dec.SetDesireAudioSampleRate(static_cast<int>(rate));
            dec.SetDesireAudioChannels(static_cast<int>(channels));
            std::vector<uint8_t> buf(65536);
            int64_t total = 0;
            try {
                // OUT changes only when the whole audio was read.
                TOutputFile out(pos[2]);
                TWalkProgress progress(opt.count("-q") > 0, out.Direct() && tooltext::IsTerminal(out.Descriptor()));
                // Zero and negative results both end the loop; the tests after it tell an end from
                // a failure.
                for (int n; (n = dec.ReadAudio(buf.data(), static_cast<int>(buf.size()), static_cast<int>(stream))) > 0;) {
                    out.Write(buf.data(), static_cast<size_t>(n));
                    total += n;
                    progress(dec.Position(), dec.FileSize());
                }
                progress.Clear();
                // No audio and no end of source means that reading failed. No audio at the end of
                // the source is accepted and gives an empty OUT.
                if (total == 0 && !dec.Eof())
                    return Fail(3, dec.LastErrMsg());
                if (!dec.ReadFailure().empty())
                    return Fail(3, dec.ReadFailure());
                out.Commit();
            } catch (const EOutputFile& e) {
                // Caught here to give exit code 4; the outer handler would turn it into 3.
                return OutputFailure(e);
            }
            return 0;
        }
        // A result of -1 means the command was not handled there and falls through to the
        // unknown-command error.
        if (const int rc = RunTableCommands(dec, pos, opt); rc >= 0)
            return rc;
    } catch (const tooltext::EStandardOutput&) {
        // Passed on unchanged, because the next handler would report lost standard output as a
        // decoding failure with exit code 3.
        throw;
    } catch (const std::exception& e) {
        return Fail(3, e.what());
    }
    return UsageError("unknown command '" + tooltext::Escaped(cmd) + "'");
}

namespace {

// Quotes only when needed and doubles inner quotes: 5" disc becomes "5"" disc", while plain text
// is returned as it is.
std::string CsvText(const std::string& v)
{
    if (v.find_first_of(",\"\r\n") == std::string::npos)
        return v;
    std::string out = "\"";
    for (char c : v)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// A packet line "media|pos|size|pts|dts" with its unknown values in the one form.
std::string PacketLine(const std::string& line)
{
    static const std::string noTime = std::to_string(AV_NOPTS_VALUE);
    std::string out;
    size_t at = 0;
    for (int field = 0;; ++field) {
        const size_t bar = line.find('|', at);
        const std::string value = line.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        // Field 1 is the position and fields 3 and 4 are the times; the size in field 2 is never
        // replaced. "video|-1|188|5|-9223372036854775808" becomes "video|N/A|188|5|N/A".
        const bool unknown = (field == 1 && value == "-1") || (field >= 3 && value == noTime);
        out += unknown ? std::string(kUnknown) : value;
        // The last field has no bar after it, and the loop ends there; an empty line comes back
        // empty.
        if (bar == std::string::npos)
            return out;
        out += '|';
        at = bar + 1;
    }
}

// Empties the fields that hold no value in CSV: FFmpeg's "no time stamp", an unknown
// packet position, and the time of a tick value that is unknown.
void EmptyUnknowns(const std::vector<std::string>& names, std::vector<std::string>& values)
{
    static const std::string noTime = std::to_string(AV_NOPTS_VALUE);
    // The first pass empties the tick values, and the second depends on it. -1 counts as unknown
    // only in pkt_pos, since in other columns it may be a real value.
    for (size_t i = 0; i < values.size() && i < names.size(); ++i)
        if (values[i] == noTime || (names[i] == "pkt_pos" && values[i] == "-1"))
            values[i].clear();
    for (size_t i = 0; i < values.size() && i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, "_time") != 0)
            continue;
        // "next_pts_time" looks for a column "next_pts" and is emptied when that one is empty. A
        // time column without such a partner keeps its value.
        const std::string base = name.substr(0, name.size() - 5);
        for (size_t j = 0; j < values.size() && j < names.size(); ++j)
            if (names[j] == base && values[j].empty())
                values[i].clear();
    }
}

std::string CsvLine(const std::vector<std::string>& values);

const std::vector<std::string>& PacketTableNames()
{
    // Built once and kept as strings, because EmptyUnknowns needs the names for every row.
    static const std::vector<std::string> names(SQLiteTableColumnNames.begin(), SQLiteTableColumnNames.end());
    return names;
}

// Values are made in the order of SQLiteTableFields but matched to names by index, so that list
// and SQLiteTableColumnNames must stay in the same order.
std::string CsvRow(const TSQLiteTable& row)
{
    std::vector<std::string> values;
    values.reserve(SQLiteTableFields.size());
    for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
        std::visit(
            [&](auto member) {
                // member is a pointer to a field of the row; its type picks the branch at compile
                // time, and whatever is neither text nor double is printed as an integer.
                const auto& v = row.*member;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>)
                    values.push_back(CsvText(v));
                else if constexpr (std::is_same_v<V, double>)
                    values.push_back(ffdecode_text::FormatFloat(v));
                else
                    values.push_back(std::to_string(v));
            },
            SQLiteTableFields[i].member);
    }
    // Runs on the finished texts, because the unknown marks are compared as text.
    EmptyUnknowns(PacketTableNames(), values);
    return CsvLine(values);
}

std::string CsvValue(const TFieldValue& v)
{
    if (const auto* t = std::get_if<std::string>(&v))
        return CsvText(*t);
    if (const auto* a = std::get_if<int32_t>(&v))
        return std::to_string(*a);
    if (const auto* b = std::get_if<int64_t>(&v))
        return std::to_string(*b);
    if (const auto* d = std::get_if<double>(&v))
        return ffdecode_text::FormatFloat(*d);
    return {};  // unwritten
}

// Joins the values without quoting them, so text must have gone through CsvText before.
std::string CsvLine(const std::vector<std::string>& values)
{
    std::string line;
    for (size_t i = 0; i < values.size(); ++i)
        line += (i ? "," : "") + values[i];
    return line;
}

// Prints every posted row as one CSV line; a lost line cancels the walk.
class TCsvDataSet : public TDataSet {
public:
    // The flag is held by reference and must be the one given to the walk, or a failed write would
    // not stop it. It has to outlive the walk.
    TCsvDataSet(const std::vector<std::string>& names, std::atomic<bool>& cancel) : TDataSet(names), m_Cancel(cancel) {}

protected:
    void StoreRow(const std::vector<TFieldValue>& row) override
    {
        // Values are gathered before printing because EmptyUnknowns has to see a whole row: a time
        // may depend on another column.
        std::vector<std::string> values;
        values.reserve(row.size());
        for (const TFieldValue& v : row)
            values.push_back(CsvValue(v));
        EmptyUnknowns(FieldNames(), values);
        tooltext::OutOrCancel(CsvLine(values) + "\n", m_Cancel);
    }

private:
    std::atomic<bool>& m_Cancel;
};

// The columns of the per-frame and per-packet tables, with the SQLite column type of each.
struct TFrameTableLayout {
    // names and types run in parallel: types[i] is the type of names[i].
    std::string table;
    std::vector<std::string> names;
    std::vector<std::string> types;
};

TFrameTableLayout FrameTableLayout(const std::string& kind)
{
    TFrameTableLayout t;
    std::vector<int> text, real;
    if (kind == "streams") {
        t.table = "streams";
        t.names.push_back("pkt_id");
        for (const char* n : TFFDecoder::ColumnNames())
            t.names.emplace_back(n);
        for (const char* n : {"pkt_flag", "pkt_text", "step_time", "elapsed_time"})
            t.names.emplace_back(n);
        // These are positions in names, counted from 0 with pkt_id as 0. With 35 columns in all,
        // the four added last are 31 to 34, so 32 is pkt_text, and 33 and 34 are the two times. A
        // column added or moved means counting again.
        text = {1, 14, 18, 21, 22, 23, 29, 30, 32};
        real = {5, 7, 9, 11, 33, 34};
    } else {
        t.table = kind == "streams-ex" ? "streams_ex" : kind == "streams-ex2" ? "streams_ex2" : "streams_ex_short";
        t.names = {"pkt_id", "media_type", "media_type_index"};
        // media_type is left out here because it already stands at position 1.
        for (const char* n : TFFDecoder::ColumnNames())
            if (std::string(n) != "media_type")
                t.names.emplace_back(n);
        // media_type_index at position 2 moves the later columns up by one against the "streams"
        // table: 14 there is 15 here, and the real column 5 is 6.
        text = {1, 15, 19, 22, 23, 24, 30, 31};
        real = {6, 8, 10, 12};
        if (kind != "streams-ex") {
            for (const char* n : {"pkt_flag", "pkt_text", "no_pic"})
                t.names.emplace_back(n);
            text.push_back(33);
        } else {
            // These names start at position 32 and end at 50, which gives the 51 columns;
            // next_pts_time is therefore 42 and pkt_text 44 in the lists below.
            for (const char* n : {"reserved_32", "flag_text", "reserved_34", "audio_start", "audio_end", "reserved_37",
                                  "reserved_38", "reserved_39", "reserved_40", "reserved_41", "next_pts_time",
                                  "pkt_flag", "pkt_text", "step_time", "elapsed_time", "elapsed_us", "reserved_48",
                                  "reserved_49", "stream_name"})
                t.names.emplace_back(n);
            text.insert(text.end(), {32, 33, 34, 39, 40, 41, 44, 49, 50});
            real.insert(real.end(), {42, 45, 46, 48});
        }
    }
    // Columns are INTEGER unless listed. The types must have their full length first, because the
    // positions are then used without a range check.
    t.types.assign(t.names.size(), "INTEGER");
    for (int i : text)
        t.types[static_cast<size_t>(i)] = "TEXT";
    for (int i : real)
        t.types[static_cast<size_t>(i)] = "REAL";
    return t;
}

// The per-frame and per-packet table walks of the whole source, printed or stored.
int RunFrameTable(TFFDecoder& dec, const std::string& kind, std::map<std::string, std::string>& opt)
{
    const TFrameTableLayout layout = FrameTableLayout(kind);
    std::unique_ptr<TDataSet> ds;
    // Points into the data set that ds owns; null means that rows are printed, and the code below
    // uses it as that test.
    TSQLiteDataSet* store = nullptr;
    std::atomic<bool> cancel{false};
    if (opt.count("--sqlite")) {
        try {
            auto s = std::make_unique<TSQLiteDataSet>(opt["--sqlite"], layout.table, layout.names, layout.types);
            store = s.get();
            ds = std::move(s);
        } catch (const std::exception& e) {
            return Fail(4, e.what());
        }
    } else {
        // The header is printed before the walk, so it is there even when no row follows.
        tooltext::Out(CsvLine(layout.names) + "\n");
        ds = std::make_unique<TCsvDataSet>(layout.names, cancel);
    }
    bool bFrames = false, ok = false;
    TWalkProgress progress(opt.count("-q") > 0, store == nullptr);
    auto tick = [&](TDataSet&, void*, const std::string&, int64_t at, int64_t size) { progress(at, size); };
    if (kind == "streams") {
        int64_t videoCount = 0, audioCount = 0;
        ok = dec.DecodeStreams(*ds, videoCount, audioCount, nullptr, tick, cancel);
    } else if (kind == "streams-ex") {
        ok = dec.DecodeStreamsEx(*ds, nullptr, tick, bFrames, cancel);
    } else if (kind == "streams-ex-short") {
        ok = dec.DecodeStreamsExShort(*ds, nullptr, tick, bFrames, cancel);
    } else {
        // Each text row is written out as it comes and then cleared, so that the walk's
        // list of lines stays empty however long the source.
        std::vector<std::string> lines;
        auto cb = [&](std::vector<std::string>& items, void*, const std::string&, int64_t at, int64_t size) {
            progress(at, size);
            ds->Append();
            // An empty text leaves its field unwritten, which CsvValue prints as empty. Items
            // beyond the known columns are ignored.
            for (size_t i = 0; i < items.size() && i < layout.names.size(); ++i)
                if (!items[i].empty())
                    ds->SetText(static_cast<int>(i), items[i]);
            ds->Post();
            items.clear();
        };
        ok = dec.DecodeStreamsEx2(lines, nullptr, cb, bFrames, cancel);
    }
    // Done before ok is looked at, so the commit also takes place after a walk that failed.
    if (store)
        store->Commit();
    // Must come before the test of ok: a lost line cancels the walk, and that would otherwise be
    // reported as a decoding failure instead of a write error.
    tooltext::CheckStandardOutput();
    if (!ok)
        return Fail(3, dec.LastErrMsg().empty() ? "the walk did not reach the end" : dec.LastErrMsg());
    return 0;
}

}  // namespace

int RunTableCommands(TFFDecoder& dec, const std::vector<std::string>& pos, std::map<std::string, std::string>& opt)
{
    const std::string& cmd = pos[0];
    if (cmd == "table" && pos.size() == 3) {
        const std::string& kind = pos[2];
        if (kind == "streams" || kind == "streams-ex" || kind == "streams-ex-short" || kind == "streams-ex2")
            return RunFrameTable(dec, kind, opt);
        if (kind != "parse" && kind != "decode-video" && kind != "ex3")
            return UsageError("unknown table kind '" + tooltext::Escaped(kind) + "'");
        // Stays null without --sqlite, and the callback then prints each row instead of storing
        // it.
        std::unique_ptr<TSQLiteDataSet> store;
        if (opt.count("--sqlite")) {
            try {
                store = OpenPacketTable(opt["--sqlite"]);
            } catch (const std::exception& e) {
                return Fail(4, e.what());
            }
        } else {
            std::string header;
            for (const auto& name : SQLiteTableColumnNames)
                header += (header.empty() ? "" : ",") + std::string(name);
            tooltext::Out(header + "\n");
        }
        TSQLiteTable obj;
        std::atomic<bool> cancel{false};
        TWalkProgress progress(opt.count("-q") > 0, store == nullptr);
        // Called by the walk for each row. In printing, a failed write sets cancel, the same flag
        // the walk was given.
        auto cb = [&](TSQLiteTable& row, void*, const std::string&, int64_t at, int64_t size) {
            progress(at, size);
            if (store)
                PostFrameRow(*store, row);
            else
                tooltext::OutOrCancel(CsvRow(row) + "\n", cancel);
        };
        bool bFrames = false, badPos = false, garbage = false;
        const bool ok = kind == "parse"          ? dec.ParseStreams(obj, nullptr, cb, cancel)
                        : kind == "decode-video" ? dec.DecodeVideoStreams(obj, nullptr, cb, cancel)
                                                 : dec.DecodeStreamsEx3(obj, nullptr, cb, bFrames, badPos, cancel, garbage,
                                                                        0, 0, 0, 0.001, opt.count("--format") > 0);
        if (store)
            store->Commit();
        tooltext::CheckStandardOutput();
        if (!ok)
            return Fail(3, dec.LastErrMsg().empty() ? "the walk did not reach the end" : dec.LastErrMsg());
        return 0;
    }
    if (cmd == "packets" && pos.size() == 2) {
        std::vector<std::string> lines;
        // The decoder hands the list over whole at the end: the line says it is at work.
        TWalkProgress progress(opt.count("-q") > 0, false);
        progress.Say("reading the packets of the source");
        const bool ok = dec.CollectPacketInfo(lines);
        progress.Clear();
        // Whatever was collected is printed before the failures are looked at, so a source that
        // breaks off still shows its packets and then gives exit code 3.
        for (const auto& l : lines)
            tooltext::Out(PacketLine(l) + "\n");
        if (!dec.ReadFailure().empty())
            return Fail(3, dec.ReadFailure());
        return ok ? 0 : Fail(3, "no video stream, or reading stopped");
    }
    if (cmd == "bitmaps" && pos.size() == 2) {
        int bits = 24;
        const std::string as = opt.count("--pos") ? opt["--pos"] : "packet";
        int64_t stream = -1;
        // The stream number is parsed again because Run does not hand its own over; Run has
        // already refused negative and too large values.
        if (!ParseBits(opt, bits) || (as != "packet" && as != "time") ||
            (opt.count("--stream") && !ParseInt(opt["--stream"], stream)))
            return UsageError("bitmaps takes --bits 24 or 32, --pos packet or time and a --stream number from 0");
        dec.SetBitmapBitsPixel(bits);
        QImage bmp;
        int64_t lastPosition = dec.Position();
        TWalkProgress progress(opt.count("-q") > 0, true);
        for (int64_t n = 0, still = 0;;) {
            int64_t p = -1, type = 0;
            // The two calls differ in what they put into p: a time stamp for "time", a packet
            // position otherwise. The test for an unknown value below follows the same choice.
            const bool got = as == "time" ? dec.DecodeVideoStreamQV2(static_cast<int>(stream), p, type, &bmp)
                                          : dec.DecodeVideoStreamQV(static_cast<int>(stream), p, type, &bmp);
            if (got && type == -2)
                return !dec.ReadFailure().empty() ? Fail(3, dec.ReadFailure()) : 0;
            if (got) {
                // No time stamp, or no packet position: the one form of an unknown value.
                const bool unknown = as == "time" ? p == AV_NOPTS_VALUE : p < 0;
                tooltext::Out(std::to_string(n++) + '\t' + Known(p, unknown) + '\t' + PictureTypeName(type) + '\t' +
                              BitmapMD5(bmp) + '\n');
                progress(dec.Position(), dec.FileSize());
                still = 0;
                continue;
            }
            // A packet without a picture; a stream that cannot be decoded never moves on.
            const int64_t now = dec.Position();
            // Grows while no stream is chosen or the position stands still, and goes back to 0 on
            // movement or a picture. Unlike NextPicture, a missing stream does not end the loop at
            // once but after 1000 answers.
            still = dec.DesireVideoIndex() < 0 || now == lastPosition ? still + 1 : 0;
            lastPosition = now;
            if (still >= 1000) {
                progress.Clear();
                return Fail(3, dec.LastErrMsg().empty() ? "the video cannot be decoded" : dec.LastErrMsg());
            }
        }
    }
    if (cmd == "ppm" && pos.size() == 4) {
        int64_t n = 0;
        if (!ParseInt(pos[2], n) || n < 0)
            return UsageError("ppm takes a picture number from 0, not '" + tooltext::Escaped(pos[2]) + "'");
        try {
            // An output that cannot be written is told before the decoding; OUT changes
            // only once the picture is complete.
            TOutputFile out(pos[3]);
            // i counts pictures, not calls, so results other than drVideo are passed over. For N =
            // 2 the loop ends after the third picture, which is then the decoder's current one.
            for (int64_t i = 0; i <= n;) {
                const TDecodeResult r = dec.Decode(TDecodeType::dtVideo);
                if (r == TDecodeResult::drError)
                    return Fail(3, dec.ReadFailure().empty() ? "no picture " + pos[2] : dec.ReadFailure());
                if (r == TDecodeResult::drVideo)
                    ++i;
            }
            // The picture is converted into memory first; if that fails, the return comes before
            // Commit and OUT is not changed.
            TMemoryStream ms;
            if (!dec.SavePPM(ms, dec.FrameInfo().StreamIndex))
                return Fail(3, "the picture cannot be converted");
            out.Write(ms.Memory(), static_cast<size_t>(ms.Size()));
            out.Commit();
        } catch (const EOutputFile& e) {
            return OutputFailure(e);
        }
        return 0;
    }
    return -1;
}

// orvane-decode: the decoder component on the command line, for scripts and checks.
//
//   orvane-decode frames SOURCE [--format FMT] [--stream N]
//   orvane-decode seek SOURCE (--byte POS | --time SECONDS) [--format FMT] [--stream N]
//   orvane-decode audio SOURCE OUT [--format FMT] [--stream N] [--rate HZ] [--channels N]
//
// frames: one line per picture, in output order, tab-separated:
//   number (0-based)  pts (stream time base, "NOPTS" when unknown)  packet position (-1 unknown)
//   picture type ("I", "P", "B", "S", "SI", "SP", "BI", "?")  MD5 of the packed picture (lower-case hex)
// seek: seeks (a byte position, or seconds from the start) and prints the next picture's line.
// table SOURCE KIND [--sqlite FILE]: KIND "parse", "decode-video" or "ex3"; one CSV row per packet
//   row of the walk, after a header line of the packet table's column names in their
//   order (pkt_id ... stream_name); text quoted when it holds a comma, a quote or a line
//   break; with --sqlite the rows are stored in FILE's table [stream] and nothing printed.
// packets SOURCE: one "media|pos|size|pts|dts" line per packet.
// ppm SOURCE N OUT: writes picture N (0-based, output order) as a binary PPM.
// audio: writes the converted audio (signed 16-bit little-endian, 44100 Hz stereo unless
//   told otherwise) to OUT.
//
// Exit codes: 0 success; 1 bad command line; 2 the source cannot be opened; 3 decoding or
// seeking failed; 4 the output cannot be written. Errors are one line on stderr.

#include "FFDecode.h"
#include "SQLiteTableStore.h"
#include "Stream.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

using namespace orvane;

namespace {

const char* kUsage =
    "usage: orvane-decode frames SOURCE [--format FMT] [--stream N]\n"
    "       orvane-decode seek SOURCE (--byte POS | --time SECONDS) [--format FMT] [--stream N]\n"
    "       orvane-decode audio SOURCE OUT [--format FMT] [--stream N] [--rate HZ] [--channels N]\n"
    "       orvane-decode table SOURCE (parse|decode-video|ex3) [--sqlite FILE] [--format FMT]\n"
    "       orvane-decode packets SOURCE [--format FMT]\n"
    "       orvane-decode ppm SOURCE N OUT [--format FMT]\n";

int Fail(int code, const std::string& msg)
{
    std::cerr << "orvane-decode: " << msg << "\n";
    return code;
}

// The decoder's names of FFmpeg's picture types.
std::string PictureTypeName(int64_t t)
{
    static const char* names[] = {"I", "P", "B", "S", "SI", "SP", "BI"};
    return t >= 1 && t <= 7 ? names[t - 1] : "?";
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void PrintPicture(int64_t number, const AVFrame* f, int64_t pos, int64_t type)
{
    std::string pts = f->pts == AV_NOPTS_VALUE ? "NOPTS" : std::to_string(f->pts);
    std::printf("%lld\t%s\t%lld\t%s\t%s\n", static_cast<long long>(number), pts.c_str(), static_cast<long long>(pos),
                PictureTypeName(type).c_str(), Lower(TFFDecoder::PictureMD5(f)).c_str());
}

bool ParseInt(const std::string& s, int64_t& out)
{
    char* end = nullptr;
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
    int64_t lastPosition = dec.Position();
    for (int still = 0; still < 1000;) {
        if (dec.DecodeVideoStreamQVQ(stream, pos, type, frame))
            return true;
        if (dec.DesireVideoIndex() < 0)
            break;
        const int64_t now = dec.Position();
        still = now == lastPosition ? still + 1 : 0;
        lastPosition = now;
    }
    err = dec.LastErrMsg().empty() ? "the video cannot be decoded" : dec.LastErrMsg();
    return false;
}

}  // namespace

// The table, packet-list and picture-file commands; -1 when the command is none of them.
int RunTableCommands(TFFDecoder& dec, const std::vector<std::string>& pos, std::map<std::string, std::string>& opt);

int main(int argc, char** argv)
{
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            if (i + 1 >= argc)
                return Fail(1, "option " + a + " needs a value\n" + kUsage);
            opt[a] = argv[++i];
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() < 2)
        return Fail(1, std::string("missing arguments\n") + kUsage);
    const std::string cmd = pos[0], source = pos[1];
    for (const auto& [k, v] : opt)
        if (k != "--format" && k != "--stream" && k != "--byte" && k != "--time" && k != "--rate" &&
            k != "--channels" && k != "--sqlite")
            return Fail(1, "unknown option " + k);
    int64_t stream = -1;
    if (opt.count("--stream") && !ParseInt(opt["--stream"], stream))
        return Fail(1, "bad --stream value");

    // FFmpeg's own remarks would mix with the one-line error this program promises.
    av_log_set_level(AV_LOG_QUIET);
    TFFDecoder dec;
    const std::string folder = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    if (!dec.LoadAVLib(folder))
        return Fail(2, dec.LastErrMsg());
    try {
        if (!dec.LoadFileEx(source, opt.count("--format") ? opt["--format"] : std::string()))
            return Fail(2, dec.LastErrMsg());

        if (cmd == "frames" && pos.size() == 2) {
            AVFramePtr frame;
            for (int64_t n = 0;; ++n) {
                int64_t p = -1, type = 0;
                std::string err;
                if (!NextPicture(dec, static_cast<int>(stream), frame, p, type, err))
                    return Fail(3, err);
                if (type == -2)
                    return 0;
                PrintPicture(n, frame.get(), p, type);
            }
        }
        if (cmd == "seek" && pos.size() == 2) {
            bool ok;
            if (opt.count("--byte")) {
                int64_t b = 0;
                if (!ParseInt(opt["--byte"], b) || b < 0)
                    return Fail(1, "bad --byte value");
                ok = dec.Seek(b, sfByte);
            } else if (opt.count("--time")) {
                char* end = nullptr;
                const double t = std::strtod(opt["--time"].c_str(), &end);
                if (*end || !std::isfinite(t) || t < 0 || t > 1e9)
                    return Fail(1, "bad --time value");
                ok = dec.Seek(std::llrint(t * 1000000.0), sfBackward);
            } else {
                return Fail(1, std::string("seek needs --byte or --time\n") + kUsage);
            }
            if (!ok)
                return Fail(3, dec.LastErrMsg());
            AVFramePtr frame;
            int64_t p = -1, type = 0;
            std::string err;
            if (!NextPicture(dec, static_cast<int>(stream), frame, p, type, err))
                return Fail(3, err);
            if (type == -2)
                return Fail(3, "no picture after the seek position");
            PrintPicture(0, frame.get(), p, type);
            return 0;
        }
        if (cmd == "audio" && pos.size() == 3) {
            int64_t rate = 44100, channels = 2;
            if ((opt.count("--rate") && (!ParseInt(opt["--rate"], rate) || rate < 1 || rate > 768000)) ||
                (opt.count("--channels") && (!ParseInt(opt["--channels"], channels) || channels < 1 || channels > 64)))
                return Fail(1, "bad --rate or --channels value");
            dec.SetDesireAudioSampleRate(static_cast<int>(rate));
            dec.SetDesireAudioChannels(static_cast<int>(channels));
            std::ofstream out(pos[2], std::ios::binary | std::ios::trunc);
            if (!out)
                return Fail(4, pos[2] + ": cannot be written");
            std::vector<uint8_t> buf(65536);
            int64_t total = 0;
            for (int n; (n = dec.ReadAudio(buf.data(), static_cast<int>(buf.size()), static_cast<int>(stream))) > 0;) {
                out.write(reinterpret_cast<const char*>(buf.data()), n);
                total += n;
            }
            if (!out.flush())
                return Fail(4, pos[2] + ": write failed");
            if (total == 0 && !dec.Eof())
                return Fail(3, dec.LastErrMsg());
            return 0;
        }
        if (const int rc = RunTableCommands(dec, pos, opt); rc >= 0)
            return rc;
    } catch (const std::exception& e) {
        return Fail(3, e.what());
    }
    return Fail(1, "unknown command " + cmd + "\n" + kUsage);
}

namespace {

std::string CsvText(const std::string& v)
{
    if (v.find_first_of(",\"\r\n") == std::string::npos)
        return v;
    std::string out = "\"";
    for (char c : v)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string CsvRow(const TSQLiteTable& row)
{
    std::string line;
    for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
        if (i)
            line += ',';
        std::visit(
            [&](auto member) {
                const auto& v = row.*member;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>)
                    line += CsvText(v);
                else if constexpr (std::is_same_v<V, double>)
                    line += ffdecode_text::FormatFloat(v);
                else
                    line += std::to_string(v);
            },
            SQLiteTableFields[i].member);
    }
    return line;
}

}  // namespace

int RunTableCommands(TFFDecoder& dec, const std::vector<std::string>& pos, std::map<std::string, std::string>& opt)
{
    const std::string& cmd = pos[0];
    if (cmd == "table" && pos.size() == 3) {
        const std::string& kind = pos[2];
        if (kind != "parse" && kind != "decode-video" && kind != "ex3")
            return Fail(1, "unknown table kind " + kind);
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
            std::cout << header << "\n";
        }
        TSQLiteTable obj;
        std::atomic<bool> cancel{false};
        auto cb = [&](TSQLiteTable& row, void*, const std::string&, int64_t, int64_t) {
            if (store)
                PostFrameRow(*store, row);
            else
                std::cout << CsvRow(row) << "\n";
        };
        bool bFrames = false, badPos = false, garbage = false;
        const bool ok = kind == "parse"          ? dec.ParseStreams(obj, nullptr, cb, cancel)
                        : kind == "decode-video" ? dec.DecodeVideoStreams(obj, nullptr, cb, cancel)
                                                 : dec.DecodeStreamsEx3(obj, nullptr, cb, bFrames, badPos, cancel, garbage,
                                                                        0, 0, 0, 0.001, opt.count("--format") > 0);
        if (store)
            store->Commit();
        if (!ok)
            return Fail(3, dec.LastErrMsg().empty() ? "the walk did not reach the end" : dec.LastErrMsg());
        return std::cout.flush() ? 0 : 4;
    }
    if (cmd == "packets" && pos.size() == 2) {
        std::vector<std::string> lines;
        const bool ok = dec.CollectPacketInfo(lines);
        for (const auto& l : lines)
            std::cout << l << "\n";
        return ok ? 0 : Fail(3, "no video stream, or reading stopped");
    }
    if (cmd == "ppm" && pos.size() == 4) {
        int64_t n = 0;
        if (!ParseInt(pos[2], n) || n < 0)
            return Fail(1, "bad picture number");
        for (int64_t i = 0; i <= n;) {
            const TDecodeResult r = dec.Decode(TDecodeType::dtVideo);
            if (r == TDecodeResult::drError)
                return Fail(3, "no picture " + pos[2]);
            if (r == TDecodeResult::drVideo)
                ++i;
        }
        TMemoryStream ms;
        if (!dec.SavePPM(ms, dec.FrameInfo().StreamIndex))
            return Fail(3, "the picture cannot be converted");
        try {
            ms.SaveToFile(pos[3]);
        } catch (const std::exception& e) {
            return Fail(4, e.what());
        }
        return 0;
    }
    return -1;
}

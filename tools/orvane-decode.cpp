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
// table SOURCE KIND [--sqlite FILE]: one CSV row per row of the walk, after a header line
//   of the walk's column names in their order; a field the walk leaves unwritten is empty;
//   text quoted when it holds a comma, a quote or a line break.
//   KIND "parse", "decode-video" or "ex3": the packet table's columns (pkt_id ...
//     stream_name); with --sqlite the rows go to FILE's table [stream].
//   KIND "streams": the 35 columns of the per-frame table (pkt_id, media_type ...
//     chroma_location, pkt_flag, pkt_text, step_time, elapsed_time); table [streams].
//   KIND "streams-ex-short" and "streams-ex2": the 35 columns of the per-packet table
//     (pkt_id, media_type, media_type_index, stream_index ... chroma_location, pkt_flag,
//     pkt_text, no_pic); tables [streams_ex_short] and [streams_ex2]. The text rows'
//     items are stored as they are, an empty item as an unwritten field.
//   KIND "streams-ex": the 51 columns of the wide per-packet table (as streams-ex-short up
//     to chroma_location, then reserved_32, flag_text, reserved_34, audio_start,
//     audio_end, reserved_37 ... reserved_41, next_pts_time, pkt_flag, pkt_text,
//     step_time, elapsed_time, elapsed_us, reserved_48, reserved_49, stream_name);
//     table [streams_ex].
//   With --sqlite nothing is printed; the table is made when missing and the rows added.
// packets SOURCE: one "media|pos|size|pts|dts" line per packet.
// ppm SOURCE N OUT: writes picture N (0-based, output order) as a binary PPM.
// bitmaps SOURCE [--pos packet|time] [--bits 24|32] [--stream N] [--format FMT]: every
//   picture converted to a bitmap (B,G,R bytes, or B,G,R,x with --bits 32), one line each,
//   tab-separated: number, packet position (--pos time: the best-effort time stamp in the
//   stream time base instead), picture type, MD5 of the bitmap's rows without padding.
// rgb RAW PIXFMT WIDTH HEIGHT OUT [--bits 24|32] [--via buffer|bitmap]: converts one packed
//   picture (planes one after another, rows without padding, as ffmpeg's rawvideo writes
//   it; PIXFMT by FFmpeg's name or number) to RGB and writes its rows without padding.
// audio: writes the converted audio (signed 16-bit little-endian, 44100 Hz stereo unless
//   told otherwise) to OUT.
//
// Exit codes: 0 success; 1 bad command line; 2 the source cannot be opened; 3 decoding or
// seeking failed; 4 the output cannot be written. Errors are one line on stderr.

#include "DataSet.h"
#include "FFDecode.h"
#include "SQLiteTableStore.h"
#include "Stream.h"

#include <QImage>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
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
    "       orvane-decode table SOURCE (parse|decode-video|ex3|streams|streams-ex|streams-ex-short|streams-ex2)\n"
    "                           [--sqlite FILE] [--format FMT]\n"
    "       orvane-decode packets SOURCE [--format FMT]\n"
    "       orvane-decode ppm SOURCE N OUT [--format FMT]\n"
    "       orvane-decode bitmaps SOURCE [--pos packet|time] [--bits 24|32] [--format FMT] [--stream N]\n"
    "       orvane-decode rgb RAW PIXFMT WIDTH HEIGHT OUT [--bits 24|32] [--via buffer|bitmap]\n";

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

// The MD5 (lower-case hex) of a bitmap's rows without their padding.
std::string BitmapMD5(const QImage& bmp)
{
    AVFramePtr f = MakeAVFrame();
    if (!f || bmp.isNull())
        return {};
    f->format = bmp.depth() == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
    f->width = bmp.width();
    f->height = bmp.height();
    f->data[0] = const_cast<uint8_t*>(bmp.constBits());
    f->linesize[0] = static_cast<int>(bmp.bytesPerLine());
    const std::string md5 = Lower(TFFDecoder::PictureMD5(f.get()));
    f->data[0] = nullptr;
    return md5;
}

// --bits: 24 or 32; false for another value.
bool ParseBits(std::map<std::string, std::string>& opt, int& bits)
{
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
    if (!ParseBits(opt, bits) || !ParseInt(pos[3], width) || !ParseInt(pos[4], height) || width < 1 ||
        height < 1 || width > 16384 || height > 16384)
        return Fail(1, "bad --bits, WIDTH or HEIGHT value");
    const std::string via = opt.count("--via") ? opt["--via"] : "buffer";
    if (via != "buffer" && via != "bitmap")
        return Fail(1, "bad --via value");
    int64_t format = av_get_pix_fmt(pos[2].c_str());
    if (format == AV_PIX_FMT_NONE && !ParseInt(pos[2], format))
        return Fail(1, "unknown pixel format " + pos[2]);
    std::ifstream in(pos[1], std::ios::binary);
    if (!in)
        return Fail(2, pos[1] + ": cannot be read");
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(format), static_cast<int>(width),
                                              static_cast<int>(height), 1);
    if (need <= 0 || raw.size() < static_cast<size_t>(need))
        return Fail(3, pos[1] + ": does not hold a " + pos[2] + " picture of that size");
    dec.SetBitmapBitsPixel(bits);
    const auto* src = reinterpret_cast<const uint8_t*>(raw.data());
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bits / 8);
    std::string out;
    if (via == "bitmap") {
        const QImage* bmp = dec.YUV2Bitmap(src, static_cast<int>(format), static_cast<int>(width), static_cast<int>(height));
        if (!bmp)
            return Fail(3, dec.LastErrMsg());
        for (int y = 0; y < bmp->height(); ++y)
            out.append(reinterpret_cast<const char*>(bmp->constScanLine(y)), rowBytes);
    } else {
        const uint8_t* rgb = dec.YUV2Buffer(src, static_cast<int>(format), static_cast<int>(width), static_cast<int>(height));
        if (!rgb)
            return Fail(3, dec.LastErrMsg());
        out.assign(reinterpret_cast<const char*>(rgb), rowBytes * static_cast<size_t>(height));
    }
    std::ofstream file(pos[5], std::ios::binary | std::ios::trunc);
    if (!file || !file.write(out.data(), static_cast<std::streamsize>(out.size())) || !file.flush())
        return Fail(4, pos[5] + ": cannot be written");
    return 0;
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
            k != "--channels" && k != "--sqlite" && k != "--pos" && k != "--bits" && k != "--via")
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
        if (cmd == "rgb" && pos.size() == 6)
            return RunRgb(dec, pos, opt);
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
            // A named stream is chosen first, so that a time seek counts in its time and
            // lands on its key pictures rather than on those of FFmpeg's default stream.
            if (stream >= 0 && !dec.Decode(static_cast<int>(stream)))
                return Fail(3, dec.LastErrMsg());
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

std::string CsvLine(const std::vector<std::string>& values)
{
    std::string line;
    for (size_t i = 0; i < values.size(); ++i)
        line += (i ? "," : "") + values[i];
    return line;
}

// Prints every posted row as one CSV line.
class TCsvDataSet : public TDataSet {
public:
    using TDataSet::TDataSet;

protected:
    void StoreRow(const std::vector<TFieldValue>& row) override
    {
        std::vector<std::string> values;
        values.reserve(row.size());
        for (const TFieldValue& v : row)
            values.push_back(CsvValue(v));
        std::cout << CsvLine(values) << "\n";
    }
};

// The columns of the per-frame and per-packet tables, with the SQLite column type of each.
struct TFrameTableLayout {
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
        text = {1, 14, 18, 21, 22, 23, 29, 30, 32};
        real = {5, 7, 9, 11, 33, 34};
    } else {
        t.table = kind == "streams-ex" ? "streams_ex" : kind == "streams-ex2" ? "streams_ex2" : "streams_ex_short";
        t.names = {"pkt_id", "media_type", "media_type_index"};
        for (const char* n : TFFDecoder::ColumnNames())
            if (std::string(n) != "media_type")
                t.names.emplace_back(n);
        text = {1, 15, 19, 22, 23, 24, 30, 31};
        real = {6, 8, 10, 12};
        if (kind != "streams-ex") {
            for (const char* n : {"pkt_flag", "pkt_text", "no_pic"})
                t.names.emplace_back(n);
            text.push_back(33);
        } else {
            for (const char* n : {"reserved_32", "flag_text", "reserved_34", "audio_start", "audio_end", "reserved_37",
                                  "reserved_38", "reserved_39", "reserved_40", "reserved_41", "next_pts_time",
                                  "pkt_flag", "pkt_text", "step_time", "elapsed_time", "elapsed_us", "reserved_48",
                                  "reserved_49", "stream_name"})
                t.names.emplace_back(n);
            text.insert(text.end(), {32, 33, 34, 39, 40, 41, 44, 49, 50});
            real.insert(real.end(), {42, 45, 46, 48});
        }
    }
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
    TSQLiteDataSet* store = nullptr;
    if (opt.count("--sqlite")) {
        try {
            auto s = std::make_unique<TSQLiteDataSet>(opt["--sqlite"], layout.table, layout.names, layout.types);
            store = s.get();
            ds = std::move(s);
        } catch (const std::exception& e) {
            return Fail(4, e.what());
        }
    } else {
        std::cout << CsvLine(layout.names) << "\n";
        ds = std::make_unique<TCsvDataSet>(layout.names);
    }
    std::atomic<bool> cancel{false};
    bool bFrames = false, ok = false;
    if (kind == "streams") {
        int64_t videoCount = 0, audioCount = 0;
        ok = dec.DecodeStreams(*ds, videoCount, audioCount, nullptr, nullptr, cancel);
    } else if (kind == "streams-ex") {
        ok = dec.DecodeStreamsEx(*ds, nullptr, nullptr, bFrames, cancel);
    } else if (kind == "streams-ex-short") {
        ok = dec.DecodeStreamsExShort(*ds, nullptr, nullptr, bFrames, cancel);
    } else {
        // Each text row is written out as it comes and then cleared, so that the walk's
        // list of lines stays empty however long the source.
        std::vector<std::string> lines;
        auto cb = [&](std::vector<std::string>& items, void*, const std::string&, int64_t, int64_t) {
            ds->Append();
            for (size_t i = 0; i < items.size() && i < layout.names.size(); ++i)
                if (!items[i].empty())
                    ds->SetText(static_cast<int>(i), items[i]);
            ds->Post();
            items.clear();
        };
        ok = dec.DecodeStreamsEx2(lines, nullptr, cb, bFrames, cancel);
    }
    if (store)
        store->Commit();
    if (!ok)
        return Fail(3, dec.LastErrMsg().empty() ? "the walk did not reach the end" : dec.LastErrMsg());
    return std::cout.flush() ? 0 : 4;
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
    if (cmd == "bitmaps" && pos.size() == 2) {
        int bits = 24;
        const std::string as = opt.count("--pos") ? opt["--pos"] : "packet";
        int64_t stream = -1;
        if (!ParseBits(opt, bits) || (as != "packet" && as != "time") ||
            (opt.count("--stream") && !ParseInt(opt["--stream"], stream)))
            return Fail(1, "bad --bits, --pos or --stream value");
        dec.SetBitmapBitsPixel(bits);
        QImage bmp;
        int64_t lastPosition = dec.Position();
        for (int64_t n = 0, still = 0;;) {
            int64_t p = -1, type = 0;
            const bool got = as == "time" ? dec.DecodeVideoStreamQV2(static_cast<int>(stream), p, type, &bmp)
                                          : dec.DecodeVideoStreamQV(static_cast<int>(stream), p, type, &bmp);
            if (got && type == -2)
                return std::cout.flush() ? 0 : 4;
            if (got) {
                std::cout << n++ << '\t' << p << '\t' << PictureTypeName(type) << '\t' << BitmapMD5(bmp) << '\n';
                still = 0;
                continue;
            }
            // A packet without a picture; a stream that cannot be decoded never moves on.
            const int64_t now = dec.Position();
            still = dec.DesireVideoIndex() < 0 || now == lastPosition ? still + 1 : 0;
            lastPosition = now;
            if (still >= 1000)
                return Fail(3, dec.LastErrMsg().empty() ? "the video cannot be decoded" : dec.LastErrMsg());
        }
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

// orvane-host overlay SOURCEFILE [--selection NAME] [--json]
//                     [--pictures [--limit BYTES] [--jump N,M,...]]
//
// Loads "File_h", "File_s", "File_i" and, for the chosen selection, the rows of "File_bin"
// as the overlay does, and prints them. Without --json, tab-separated lines:
//   header<TAB>FIELD<TAB>VALUE                     one per header field
//   selection<TAB>NAME<TAB>START<TAB>END<TAB>STREAM one per selection, in file order
//   row<TAB>DISPLAY<TAB>PTS<TAB>POS<TAB>SIZE<TAB>TYPE<TAB>KEYROW   per row, in row order
// With --json one object {"header": {...}, "selections": [...], "rows": [...]} with the
// same values ("rows" only with --selection). KEYROW / key_row is the index of the row
// holding the key frame at or before the row's picture (from "File_i"), -1 when that key
// frame is not among the rows or there is none. Exit 1 with one line on stderr when a
// stream is damaged, the selection does not exist or the packet query fails.
//
// --pictures (with --selection) opens the media file the header names (a regular file only)
// and runs the picture pool with its decoding workers as the overlay does: the cache worker
// when the selection's raw pictures fit in BYTES (default 2147483648), else the read-ahead
// worker, whose buffers then stay within BYTES too (one picture at the least). Every row is
// then asked for in row order, or, with --jump, the listed rows in that order (as a user
// stepping back and forth). Each row gains WIDTH, HEIGHT, PIX_FMT (FFmpeg's name) and MD5
// (of the buffer's pixels, as ffmpeg -f framemd5 hashes the picture); a row that was not
// asked for or got no picture has 0, 0, "-" and "-". In TSV they are four more columns of
// the row line; in JSON the fields width, height, pix_fmt and md5. Each asked row is waited
// for until the workers have handled it, however long its decoding takes. Exit 1 when the
// media file cannot be opened, or, after the lines are printed, when an asked row got no
// picture (or is no row): stderr names each such row and what the workers said. While the
// pictures are decoded a progress line shows on standard error when that is a terminal
// (not with -q). Unknown values (a packet without a time stamp or position) read N/A, null
// in JSON.

#include "HostOverlay.h"

#include "CommonLibs.h"
#include "FFDecode.h"
#include "MediaFile.h"
#include "OrvaneMemQ.h"
#include "OrvaneSource.h"
#include "PictureWorkers.h"
#include "YUVHandler.h"
#include "SelectionFrames.h"
#include "StreamPath.h"
#include "ToolProgress.h"
#include "ToolText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QCryptographicHash>
#include <QJsonObject>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace orvane {

namespace {

int Fail(const std::string& msg)
{
    std::fprintf(stderr, "orvane-host: %s\n", tooltext::Escaped(msg).c_str());
    return 1;
}

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Every header field by name, in header order, as text and as JSON.
void EachHeaderField(const TOrvaneSource& s, const std::function<void(const char*, const QJsonValue&)>& f)
{
    auto i = [](int64_t v) { return QJsonValue(static_cast<qint64>(v)); };
    f("ID", s.ID);
    f("QuickHash", Q(s.QuickHash));
    f("Path", Q(s.Path));
    f("Alias", Q(s.Alias));
    f("FileInfo", Q(s.FileInfo));
    f("ForceFormat", Q(s.ForceFormat));
    f("SourceType", Q(s.SourceType));
    f("Size", s.Size);
    f("Modified", s.Modified);
    f("FPS", s.FPS);
    f("Duration", s.Duration);
    f("GOPPattern", Q(s.GOPPattern));
    f("FPSDetails", Q(s.FPSDetails));
    f("AudioCount", i(s.AudioCount));
    f("VideoCount", i(s.VideoCount));
    f("SubtitleCount", i(s.SubtitleCount));
    f("AudioSize", i(s.AudioSize));
    f("VideoSize", i(s.VideoSize));
    f("SubtitleSize", i(s.SubtitleSize));
    f("IFrameCount", s.IFrameCount);
    f("BFrameCount", s.BFrameCount);
    f("PFrameCount", s.PFrameCount);
    f("OFrameCount", s.OFrameCount);
    f("dOffsetPTS", s.dOffsetPTS);
    f("Streams", s.Streams);
    QJsonArray counts;
    for (int64_t c : s.aFrameCount)
        counts.append(i(c));
    f("aFrameCount", counts);
    f("FDimensions", Q(s.FDimensions));
    f("DimensionPosPts", Q(s.DimensionPosPts));
    f("StreamNamePosPts", Q(s.StreamNamePosPts));
    f("ThumbnailSize", i(static_cast<int64_t>(s.Thumbnail().Data().size())));
    f("sParseErrors", Q(s.sParseErrors));
    f("ScannedDropped", s.ScannedDropped);
    f("Index", s.Index);
    f("DateAdded", s.DateAdded);
    f("DateAccessed", s.DateAccessed);
    f("sLog", Q(s.sLog));
    f("iLogSeconds", i(s.iLogSeconds));
    f("Name", Q(s.Name));
    f("MD5", Q(s.MD5));
    f("SHA1", Q(s.SHA1));
    f("SHA256", Q(s.SHA256));
    f("SHA512", Q(s.SHA512));
    f("FontColor", i(s.FontColor));
    f("BackColor", i(s.BackColor));
    f("Notes", Q(s.Notes));
    f("Columns", Q(s.Columns));
    f("sExtraData", Q(s.sExtraData));
}

// One line per value: control characters inside texts are escaped so that a line stays a line.
std::string Escaped(const QJsonValue& v)
{
    if (v.isArray()) {
        std::string out;
        for (const auto& e : v.toArray()) {
            if (!out.empty())
                out.push_back(',');
            out += std::to_string(e.toInteger());
        }
        return out;
    }
    if (v.isString())
        return tooltext::Escaped(v.toString().toStdString());
    if (v.isDouble() && v.toDouble() != static_cast<double>(v.toInteger()))
        return QString::number(v.toDouble(), 'g', 17).toStdString();
    return std::to_string(v.toInteger());
}

struct RowPicture {
    int32_t width = 0, height = 0;
    std::string pix_fmt = "-", md5 = "-";
};

// Runs the pool over the rows as the overlay does and takes each asked row's picture.
// `missing`: a line for each asked row that got no picture, then what the workers said.
bool DecodePictures(const TOrvaneSource& source, const TOrvaneSelection& selection, TFrameRecords& frames,
                    int64_t limit, const std::vector<int64_t>& jumps, std::map<int64_t, RowPicture>& out,
                    bool quiet, std::string& error, std::vector<std::string>& missing)
{
    TFFDecoder decoder;
    decoder.SetTriggerEventInMainThread(false);
    decoder.SetOverlayOpening(true);  // as the overlay opens it
    decoder.LoadAVLib(GetAppFolder());
    // Only a regular file: a pipe or a device under the media's name would never let go.
    TMediaFile media;
    if (!media.OpenWith(decoder, source.Path, source.ForceFormat, error)) {
        error = source.Path + ": " + error;
        return false;
    }
    TYUVHandler yuv;
    yuv.SetColorInformation(source.ColorRange(), source.ColorSpace(), source.ColorTransfer(),
                            source.ColorPrimaries());
    TOrvaneMemQs pool("cache");
    TPictureWorkerSettings settings;
    settings.CacheLimitBytes = settings.ReadAheadLimitBytes = limit;
    // A row that takes long is still a row on its way: only the workers' answer counts.
    settings.RowWaitTimeout = std::chrono::milliseconds(-1);
    std::mutex saidMutex;
    std::vector<std::string> said;  // outlives the workers that fill it
    TPictureWorkers workers(decoder, yuv, pool, settings);
    workers.OnError = [&](const std::string& message) {
        std::lock_guard<std::mutex> lock(saidMutex);
        if (std::find(said.begin(), said.end(), message) == said.end())
            said.push_back(message);
    };
    workers.StartSelection(source, selection, frames);
    std::vector<int64_t> order = jumps;
    if (order.empty())
        for (int64_t i = 0; i < frames.Count(); ++i)
            order.push_back(i);
    TToolProgress progress("orvane-host", quiet);
    size_t asked = 0;
    std::set<int64_t> failed;
    for (int64_t i : order) {
        progress.Show("picture " + std::to_string(++asked) + " of " + std::to_string(order.size()));
        const TRowPicture p = workers.WaitForRow(i);
        RowPicture r;
        if (p) {
            r.width = p.iWidth();
            r.height = p.iHeight();
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(p.iFormat()));
            r.pix_fmt = name ? name : "-";
            r.md5 = QCryptographicHash::hash(QByteArrayView(p.ptr_data(), p.ptr_DataSize()), QCryptographicHash::Md5)
                        .toHex()
                        .toStdString();
        } else if (failed.insert(i).second) {
            const TFrameRecord* row = frames.GetRecordBy_Index(i);
            missing.push_back(row ? "row " + std::to_string(i) + " (picture " +
                                        std::to_string(row->display_picture_number) + ") got no picture"
                                  : "row " + std::to_string(i) + " does not exist: the selection has " +
                                        std::to_string(frames.Count()) + " rows");
        }
        out[i] = r;
    }
    workers.Stop();
    progress.Clear();
    if (!missing.empty())
        missing.insert(missing.end(), said.begin(), said.end());
    return true;
}

bool ParseJumps(const std::string& text, std::vector<int64_t>& jumps)
{
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        try {
            size_t used = 0;
            const long long v = std::stoll(item, &used);
            if (used != item.size() || v < 0)
                return false;
            jumps.push_back(v);
        } catch (const std::exception&) {
            return false;
        }
    }
    return !jumps.empty();
}

}  // namespace

int HostOverlayCommand(const TToolArgs& Args)
{
    auto usageError = [](const std::string& what) { return tooltext::UsageError("orvane-host", what); };
    const std::string& sourceFile = Args.Arguments[0];
    const std::string selectionName = Args.Value("--selection");
    const bool json = Args.Has("--json"), haveSelection = Args.Has("--selection"), pictures = Args.Has("--pictures");
    const bool quiet = Args.Has("--quiet");
    int64_t limit = 2147483648LL;
    std::vector<int64_t> jumps;
    if (Args.Has("--limit")) {
        try {
            size_t used = 0;
            limit = std::stoll(Args.Value("--limit"), &used);
            if (used != Args.Value("--limit").size() || limit < 0)
                throw std::invalid_argument("limit");
        } catch (const std::exception&) {
            return usageError("--limit takes a number of bytes, not '" + tooltext::Escaped(Args.Value("--limit")) + "'");
        }
    }
    if (Args.Has("--jump") && !ParseJumps(Args.Value("--jump"), jumps))
        return usageError("--jump takes row numbers N,M,..., not '" + tooltext::Escaped(Args.Value("--jump")) + "'");
    if (pictures && !haveSelection)
        return usageError("--pictures needs --selection NAME: the pictures decoded are a selection's");
    // The source's streams are what is read; the file itself only must not be a folder or
    // a file the user cannot read.
    struct stat st {};
    if (::stat(sourceFile.c_str(), &st) == 0)
        if (const auto problem = tooltext::UnreadableFileReason(sourceFile))
            return Fail(sourceFile + ": " + *problem);

    TOrvaneSource source(sourceFile);
    if (!source.Load())
        return Fail(source.LastError());
    if (StreamExists(source.GetIFrameFile()) && !source.IFrames.LoadFromFile(source.GetIFrameFile()))
        return Fail(source.IFrames.LastError());
    source.IFrames.EnableMultipleStreamSearch();

    TFrameRecords frames;
    const TOrvaneSelection* chosen = nullptr;
    if (haveSelection) {
        chosen = source.GetSelection(selectionName);
        if (!chosen)
            return Fail("File_s: no selection named \"" + tooltext::Escaped(selectionName) + "\"");
        std::string error;
        if (!LoadSelectionFrames(source, *chosen, frames, &error))
            return Fail(error);
    }
    std::map<int64_t, RowPicture> shown;
    std::vector<std::string> missing;
    if (pictures) {
        std::string error;
        if (!DecodePictures(source, *chosen, frames, limit, jumps, shown, quiet, error, missing))
            return Fail(error);
    }
    // The rows are printed all the same; the pictures that did not come make it a failure.
    // The workers' messages name the media file: they are escaped as the file name is.
    auto done = [&] {
        for (const std::string& m : missing)
            Fail(sourceFile + ": " + m);
        return missing.empty() ? 0 : 1;
    };
    auto keyRow = [&](const TFrameRecord& r) -> int64_t {
        const TIFrameRecord* k = source.IFrames.GetClosestIFrame(r.display_picture_number, r.stream_index);
        if (k && k->display_picture_number > r.display_picture_number)
            k = nullptr;  // every key frame lies after the picture
        const TFrameRecord* row = k ? frames.GetRecordBy_Key(k->pkt_pos, k->pkt_size) : nullptr;
        return row ? row->Idx() : -1;
    };

    if (json) {
        QJsonObject header;
        EachHeaderField(source, [&](const char* name, const QJsonValue& v) { header.insert(name, v); });
        QJsonArray selections;
        for (int32_t i = 0; i < source.SelectionCount(); ++i) {
            const TOrvaneSelection* s = source.GetSelection(i);
            selections.append(QJsonObject{{"name", Q(s->Name())},
                                          {"start", static_cast<qint64>(s->StartVideoFrame())},
                                          {"end", static_cast<qint64>(s->EndVideoFrame())},
                                          {"stream", s->StreamIndex()}});
        }
        QJsonObject out{{"header", header}, {"selections", selections}};
        if (chosen) {
            QJsonArray rows;
            for (int32_t i = 0; i < frames.Count(); ++i) {
                const TFrameRecord& r = *frames.GetRecordBy_Index(i);
                rows.append(QJsonObject{{"display_picture_number", static_cast<qint64>(r.display_picture_number)},
                                        {"pkt_pts", r.pkt_pts == AV_NOPTS_VALUE ? QJsonValue() : QJsonValue(static_cast<qint64>(r.pkt_pts))},
                                        {"pkt_pos", r.pkt_pos < 0 ? QJsonValue() : QJsonValue(static_cast<qint64>(r.pkt_pos))},
                                        {"pkt_size", static_cast<qint64>(r.pkt_size)},
                                        {"pict_type", Q(r.pict_type)},
                                        {"key_row", static_cast<qint64>(keyRow(r))}});
                if (pictures) {
                    const RowPicture p = shown.count(i) ? shown[i] : RowPicture();
                    QJsonObject o = rows.last().toObject();
                    o.insert("width", p.width);
                    o.insert("height", p.height);
                    o.insert("pix_fmt", Q(p.pix_fmt));
                    o.insert("md5", Q(p.md5));
                    rows[rows.size() - 1] = o;
                }
            }
            out.insert("rows", rows);
        }
        std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString().c_str(), stdout);
        std::fputc('\n', stdout);
        return done();
    }
    EachHeaderField(source, [&](const char* name, const QJsonValue& v) {
        std::printf("header\t%s\t%s\n", name, Escaped(v).c_str());
    });
    for (int32_t i = 0; i < source.SelectionCount(); ++i) {
        const TOrvaneSelection* s = source.GetSelection(i);
        std::printf("selection\t%s\t%lld\t%lld\t%d\n", Escaped(Q(s->Name())).c_str(),
                    static_cast<long long>(s->StartVideoFrame()), static_cast<long long>(s->EndVideoFrame()),
                    s->StreamIndex());
    }
    for (int32_t i = 0; i < frames.Count(); ++i) {
        const TFrameRecord& r = *frames.GetRecordBy_Index(i);
        auto known = [](int64_t v, bool unknown) { return unknown ? std::string("N/A") : std::to_string(v); };
        std::printf("row\t%lld\t%s\t%s\t%lld\t%s\t%lld", static_cast<long long>(r.display_picture_number),
                    known(r.pkt_pts, r.pkt_pts == AV_NOPTS_VALUE).c_str(), known(r.pkt_pos, r.pkt_pos < 0).c_str(),
                    static_cast<long long>(r.pkt_size), Escaped(Q(r.pict_type)).c_str(),
                    static_cast<long long>(keyRow(r)));
        if (pictures) {
            const RowPicture p = shown.count(i) ? shown[i] : RowPicture();
            std::printf("\t%d\t%d\t%s\t%s", p.width, p.height, p.pix_fmt.c_str(), p.md5.c_str());
        }
        std::printf("\n");
    }
    return done();
}

}  // namespace orvane

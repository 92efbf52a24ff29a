// orvane-host source SOURCEFILE VIDEO [--format FMT] NAME:START:END:STREAM ...
//
// Writes "File_h", "File_s", "File_i" and "File_bin" of SOURCEFILE as the host does:
//   File_bin  SQLite table [stream], one frame-row record per packet of VIDEO in file order
//             (pkt_id from 1); a video packet's display_picture_number is its picture's
//             place in presentation order within its stream (-1 when it gave no picture),
//             pict_type its picture's type letter, actual_pkt_pts_seek its pts as the
//             decoder's Seek takes it (microseconds from the stream's start time);
//   File_i    the key pictures of every video stream in display order;
//   File_s    one selection per NAME:START:END:STREAM (pictures START to END of STREAM,
//             presentation order, both included);
//   File_h    the header ("_frame2_") with the video's stream dump, picture sizes, GOP
//             patterns, packet counts and sizes, and a small thumbnail placeholder.
// SOURCEFILE is created (empty) when it does not exist. A selection must name a video
// stream of VIDEO and pictures it has, START not after END. The video is opened with input
// format FMT when given; while it is read a progress line shows on stderr when that is a
// terminal (not with -q). Exit 0 on success; 1 with one line on stderr when the video
// cannot be read, a selection does not fit it or a stream cannot be written (nothing is
// written then); 2 on a wrong command line.

#include "HostSource.h"

#include "AVPtr.h"
#include "HostWriter.h"
#include "LockedTemp.h"
#include "OutputFile.h"
#include "IFrameRecords.h"
#include "OrvaneSelection.h"
#include "SQLiteTable.h"
#include "StreamPath.h"
#include "ToolProgress.h"
#include "ToolText.h"

#include <QBuffer>
#include <QImage>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <variant>

namespace orvane {

namespace {

struct SelectionArg {
    std::string name;
    int64_t start = 0, end = 0;
    int32_t stream = 0;
};

bool ParseSelectionArg(const std::string& arg, SelectionArg& out)
{
    // The name may hold colons: the last three fields are the numbers.
    size_t p3 = arg.rfind(':');
    if (p3 == std::string::npos || p3 == 0)
        return false;
    size_t p2 = arg.rfind(':', p3 - 1);
    if (p2 == std::string::npos || p2 == 0)
        return false;
    size_t p1 = arg.rfind(':', p2 - 1);
    if (p1 == std::string::npos)
        return false;
    try {
        size_t used = 0;
        auto num = [&](const std::string& s) {
            const long long v = std::stoll(s, &used);
            if (used != s.size())
                throw std::invalid_argument(s);
            return v;
        };
        out.name = arg.substr(0, p1);
        out.start = num(arg.substr(p1 + 1, p2 - p1 - 1));
        out.end = num(arg.substr(p2 + 1, p3 - p2 - 1));
        out.stream = static_cast<int32_t>(num(arg.substr(p3 + 1)));
    } catch (const std::exception&) {
        return false;
    }
    return !out.name.empty();
}

// A packet time as the overlay hands it to the decoder's Seek: microseconds counted from
// the stream's start time (0 without a time stamp).
int64_t SeekTime(int64_t pts, const AVStream& st)
{
    if (pts == AV_NOPTS_VALUE)
        return 0;
    const int64_t start = st.start_time == AV_NOPTS_VALUE ? 0 : st.start_time;
    return av_rescale_q(pts - start, st.time_base, AV_TIME_BASE_Q);
}

double Seconds(int64_t t, AVRational tb)
{
    return t == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(t) * av_q2d(tb);
}

struct Walk {
    std::vector<TSQLiteTable> rows;
    std::string fileInfo;
    double fps = 0, duration = 0, startTime = 0;
    std::map<int, std::vector<size_t>> videoByDisplay;  // stream -> row indexes in display order
};

// Reads every packet and decodes every video packet once, as the host's walk does.
Walk WalkVideo(const std::string& video, const std::string& format, TToolProgress& progress)
{
    const AVInputFormat* fmt = nullptr;
    if (!format.empty() && !(fmt = av_find_input_format(format.c_str())))
        throw std::runtime_error("unknown input format " + format);
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, video.c_str(), fmt, nullptr) < 0)
        throw std::runtime_error("cannot open " + video);
    AVFormatContextPtr ctx(raw);
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0)
        throw std::runtime_error("cannot read the streams of " + video);

    Walk w;
    if (ctx->duration > 0)
        w.duration = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    if (ctx->start_time != AV_NOPTS_VALUE)
        w.startTime = static_cast<double>(ctx->start_time) / AV_TIME_BASE;
    w.fileInfo = std::string("Input #0, ") + ctx->iformat->name + ", from '" + video + "':\r\n";
    std::map<int, AVCodecContextPtr> decoders;
    std::map<int, int64_t> typeIndex;
    std::vector<int64_t> mediaTypeIndex(ctx->nb_streams);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        mediaTypeIndex[i] = typeIndex[st->codecpar->codec_type]++;
        AVCodecContextPtr info(avcodec_alloc_context3(nullptr));
        char buf[1024] = "";
        if (info && avcodec_parameters_to_context(info.get(), st->codecpar) >= 0)
            avcodec_string(buf, sizeof buf, info.get(), 0);
        w.fileInfo += "  Stream #0:" + std::to_string(i) + ": " + buf + "\r\n";
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        if (w.fps == 0 && st->avg_frame_rate.den > 0)
            w.fps = av_q2d(st->avg_frame_rate);
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        AVCodecContextPtr dec(avcodec_alloc_context3(codec));
        if (!codec || !dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0)
            throw std::runtime_error("no decoder for stream " + std::to_string(i));
        dec->thread_count = 1;
        dec->pkt_timebase = st->time_base;
        if (avcodec_open2(dec.get(), codec, nullptr) < 0)
            throw std::runtime_error("cannot open the decoder of stream " + std::to_string(i));
        decoders[static_cast<int>(i)] = std::move(dec);
    }

    // Packets waiting for their picture, by stream and (position, size).
    std::map<int, std::map<std::pair<int64_t, int64_t>, std::vector<size_t>>> waiting;
    AVFramePtr frame = MakeAVFrame();
    auto drain = [&](int s) {
        AVCodecContext* dec = decoders[s].get();
        while (avcodec_receive_frame(dec, frame.get()) >= 0) {
            auto& queue = waiting[s][{frame->pkt_pos, frame->pkt_size}];
            if (!queue.empty()) {
                TSQLiteTable& r = w.rows[queue.front()];
                queue.erase(queue.begin());
                r.display_picture_number = static_cast<int64_t>(w.videoByDisplay[s].size());
                w.videoByDisplay[s].push_back(static_cast<size_t>(r.pkt_id - 1));
                const char t = av_get_picture_type_char(frame->pict_type);
                r.pict_type = t == '?' ? "" : std::string(1, t);
                r.width = frame->width;
                r.height = frame->height;
                r.coded_picture_number = frame->coded_picture_number;
                r.no_pic = 0;
            }
            av_frame_unref(frame.get());
        }
    };

    AVPacketPtr pkt = MakeAVPacket();
    const int64_t size = ctx->pb ? avio_size(ctx->pb) : -1;
    while (av_read_frame(ctx.get(), pkt.get()) >= 0) {
        if (size > 0 && pkt->pos >= 0)
            progress.Show(std::to_string(std::min<int64_t>(100, pkt->pos * 100 / size)) + "% of the video read");
        const AVStream* st = ctx->streams[pkt->stream_index];
        TSQLiteTable r;
        r.pkt_id = static_cast<int64_t>(w.rows.size()) + 1;
        const char* type = av_get_media_type_string(st->codecpar->codec_type);
        r.media_type = type ? type : "unknown";
        r.media_type_index = mediaTypeIndex[static_cast<size_t>(pkt->stream_index)];
        r.stream_index = pkt->stream_index;
        r.key_frame = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        r.pkt_pts = pkt->pts == AV_NOPTS_VALUE ? 0 : pkt->pts;
        r.pkt_pts_time = Seconds(pkt->pts, st->time_base);
        r.pkt_dts = pkt->dts == AV_NOPTS_VALUE ? 0 : pkt->dts;
        r.pkt_dts_time = Seconds(pkt->dts, st->time_base);
        r.pkt_duration = pkt->duration;
        r.pkt_duration_time = Seconds(pkt->duration, st->time_base);
        r.pkt_pos = pkt->pos;
        r.pkt_size = pkt->size;
        r.pkt_flag = pkt->flags;
        r.display_picture_number = -1;
        r.no_pic = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? 1 : 0;
        r.actual_pkt_pts_seek = SeekTime(pkt->pts, *st);
        r.actual_pkt_pts_time = r.pkt_pts_time;
        w.rows.push_back(r);
        const auto d = decoders.find(pkt->stream_index);
        if (d != decoders.end()) {
            waiting[pkt->stream_index][{pkt->pos, pkt->size}].push_back(w.rows.size() - 1);
            avcodec_send_packet(d->second.get(), pkt.get());  // a packet it refuses gives no picture
            drain(pkt->stream_index);
        }
        av_packet_unref(pkt.get());
    }
    for (auto& [s, dec] : decoders) {
        avcodec_send_packet(dec.get(), nullptr);
        drain(s);
    }
    return w;
}

void WritePacketTable(const std::string& dbPath, const std::vector<TSQLiteTable>& rows)
{
    // The table is built in a new file of its own beside the stream (never one a link or a
    // killed run left under a fixed name), held locked until it is renamed into place.
    const std::filesystem::path target(dbPath);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    RemoveStaleOutputTemps(folder);
    std::string tmp;
    struct Temp {
        int fd = -1;
        std::string* name;
        ~Temp()
        {
            if (fd >= 0) {
                if (!name->empty())
                    ::unlink(name->c_str());
                ::close(fd);
            }
        }
    } temp{CreateLockedTemp(folder, "." + target.filename().string() + ".orvane-part-", tmp), &tmp};
    if (temp.fd < 0)
        throw std::runtime_error("File_bin: cannot create a temporary file in " + folder + ": " +
                                 tooltext::SystemReason(errno));
    struct Db {
        sqlite3* db = nullptr;
        ~Db() { sqlite3_close_v2(db); }
    } db;
    auto check = [&](int rc, const char* what) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE)
            throw std::runtime_error(std::string("File_bin: ") + what + ": " + sqlite3_errmsg(db.db));
    };
    check(sqlite3_open_v2(tmp.c_str(), &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr), "create");
    std::string create = "CREATE TABLE [stream] (", insert = "INSERT INTO [stream] VALUES (";
    for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
        const TSQLiteField& f = SQLiteTableFields[i];
        create += (i ? ", " : "") + std::string(f.name) +
                  (f.kind == skText ? " TEXT" : f.kind == skDouble ? " REAL" : " INTEGER");
        insert += i ? ",?" : "?";
    }
    check(sqlite3_exec(db.db, (create + ");BEGIN;").c_str(), nullptr, nullptr, nullptr), "create table");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db.db, (insert + ")").c_str(), -1, &st, nullptr), "prepare");
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
    for (const TSQLiteTable& r : rows) {
        for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
            const int col = static_cast<int>(i) + 1;
            std::visit(
                [&](auto member) {
                    const auto& v = r.*member;
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, std::string>)
                        sqlite3_bind_text(st, col, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                    else if constexpr (std::is_same_v<V, double>)
                        sqlite3_bind_double(st, col, v);
                    else
                        sqlite3_bind_int64(st, col, v);
                },
                SQLiteTableFields[i].member);
        }
        check(sqlite3_step(st), "insert");
        sqlite3_reset(st);
    }
    stmt.reset();
    check(sqlite3_exec(db.db, "COMMIT;", nullptr, nullptr, nullptr), "commit");
    sqlite3_close_v2(db.db);
    db.db = nullptr;
    if (::fsync(temp.fd) != 0 || ::rename(tmp.c_str(), dbPath.c_str()) != 0)
        throw std::runtime_error("File_bin: " + dbPath + ": " + tooltext::SystemReason(errno));
    tmp.clear();
}

std::string PngOfOnePixel()
{
    QImage img(1, 1, QImage::Format_RGB32);
    img.fill(Qt::black);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

void Write(const std::string& path, const std::string& data)
{
    std::string error;
    if (!WriteStream(path, data, &error))
        throw std::runtime_error(error);
}

}  // namespace

int HostSourceCommand(const TToolArgs& Args)
{
    auto usageError = [](const std::string& what) { return tooltext::UsageError("orvane-host", what); };
    const std::string& source = Args.Arguments[0];
    const std::string& video = Args.Arguments[1];
    const std::string format = Args.Value("--format");
    const bool quiet = Args.Has("--quiet");
    std::vector<SelectionArg> selections;
    for (size_t k = 2; k < Args.Arguments.size(); ++k) {
        const std::string& arg = Args.Arguments[k];
        SelectionArg sel;
        if (!ParseSelectionArg(arg, sel))
            return usageError("not a selection NAME:START:END:STREAM: '" + tooltext::Escaped(arg) + "'");
        if (sel.start < 0 || sel.end < sel.start)
            return usageError("selection '" + tooltext::Escaped(arg) + "': START must be 0 or more and not after END");
        // The selections are sealed as ASCII text: another letter would come back as "?" and
        // the selection could not be found by its name again.
        if (std::any_of(sel.name.begin(), sel.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return usageError("selection name '" + tooltext::Escaped(sel.name) +
                              "': only ASCII letters can be stored (the sealed form holds no others)");
        selections.push_back(sel);
    }
    try {
        struct stat sst {};
        if (::stat(source.c_str(), &sst) == 0 && !S_ISREG(sst.st_mode))
            throw std::runtime_error(source + ": " + tooltext::SystemReason(S_ISDIR(sst.st_mode) ? EISDIR : EINVAL));
        if (const auto problem = tooltext::UnreadableFileReason(video))
            throw std::runtime_error(video + ": " + *problem);
        TToolProgress progress("orvane-host", quiet);
        const Walk w = WalkVideo(video, format, progress);
        progress.Clear();
        const std::vector<TSQLiteTable>& rows = w.rows;

        // Key frames: the key pictures of every video stream, display order.
        std::vector<host::HostKeyFrame> keys;
        for (const auto& [s, order] : w.videoByDisplay)
            for (size_t idx : order) {
                const TSQLiteTable& r = rows[idx];
                if (r.key_frame || r.pict_type == "I")
                    keys.push_back({r.pkt_id, r.display_picture_number, r.pkt_pos, r.pkt_pts, r.pkt_size,
                                    r.actual_pkt_pts_seek, static_cast<uint8_t>(r.pkt_flag),
                                    static_cast<uint8_t>(r.stream_index)});
            }
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            return a.display_picture_number < b.display_picture_number;
        });

        // Selections: the pictures of one stream from START to END.
        std::vector<std::string> records;
        for (size_t n = 0; n < selections.size(); ++n) {
            const SelectionArg& a = selections[n];
            // A selection the video cannot fill is refused before anything is written.
            const auto pictures = w.videoByDisplay.find(a.stream);
            if (pictures == w.videoByDisplay.end())
                throw std::runtime_error("selection " + a.name + ": " + video + " has no video stream " +
                                         std::to_string(a.stream));
            const int64_t count = static_cast<int64_t>(pictures->second.size());
            if (a.end >= count)
                throw std::runtime_error("selection " + a.name + ": pictures " + std::to_string(a.start) + " to " +
                                         std::to_string(a.end) + ", but stream " + std::to_string(a.stream) +
                                         " has " + std::to_string(count) + " (0 to " + std::to_string(count - 1) +
                                         ")");
            TOrvaneSelection sel(a.name);
            sel.SetID("Selection_" + std::to_string(n + 1));
            sel.SetStreamIndex(a.stream);
            sel.SetFontColor(0xFFFFFF);
            sel.SetBackColor(255);
            const auto it = w.videoByDisplay.find(a.stream);
            const TSQLiteTable *first = nullptr, *last = nullptr;
            if (it != w.videoByDisplay.end())
                for (size_t idx : it->second) {
                    const TSQLiteTable& r = rows[idx];
                    if (r.display_picture_number < a.start || r.display_picture_number > a.end)
                        continue;
                    sel.AddPktID(r.pkt_id, a.stream, "video");
                    first = first ? first : &r;
                    last = &r;
                }
            auto micro = [&](const TSQLiteTable* r) {
                return r ? static_cast<int64_t>(r->pkt_pts_time * 1000000.0 + (r->pkt_pts_time >= 0 ? 0.5 : -0.5)) : 0;
            };
            sel.SetStartVideo(first ? first->pkt_id : 0, micro(first), a.start);
            sel.SetEndVideo(last ? last->pkt_id : 0, micro(last), a.end);
            std::string record = sel.GetRecord();
            if (record.empty())  // no picture in the range: the record keeps its range all the same
                record = JoinSelectionRecord({a.name, "16777215", "255", std::to_string(a.stream), "", sel.ID(),
                                           "0", "0", "0", std::to_string(a.start), "0", "0",
                                           std::to_string(a.end)});
            records.push_back(record);
        }

        // Header.
        host::HostHeader h;
        h.magic = "_frame2_";
        h.ID = 1;
        h.QuickHash.clear();
        h.Path = std::filesystem::absolute(video).string();
        h.Alias = std::filesystem::path(video).filename().string();
        h.FileInfo = w.fileInfo;
        h.ForceFormat = format;
        h.SourceType = "file";
        struct stat fst {};
        h.Size = stat(video.c_str(), &fst) == 0 ? static_cast<double>(fst.st_size) : 0;
        h.Modified = static_cast<double>(fst.st_mtime) / 86400.0 + 25569.0;
        h.FPS = w.fps;
        h.Duration = w.duration;
        h.dOffsetPTS = w.startTime;
        h.Reserved14.clear();
        h.FPSDetails.clear();
        std::fill(std::begin(h.Counts), std::end(h.Counts), 0);
        std::fill(std::begin(h.FrameCounts), std::end(h.FrameCounts), 0);
        std::map<int, int64_t> perStream;
        int maxStream = -1;
        for (const TSQLiteTable& r : rows) {
            const int t = MediaTypeCode(r.media_type);
            if (t <= 2) {
                ++h.Counts[t];
                h.Counts[3 + t] += r.pkt_size;
            }
            ++perStream[r.stream_index];
            maxStream = std::max(maxStream, r.stream_index);
            if (t == 1 && r.display_picture_number >= 0)
                ++h.FrameCounts[r.pict_type == "I" ? 0 : r.pict_type == "B" ? 1 : r.pict_type == "P" ? 2 : 3];
        }
        h.aFrameCount.clear();
        for (int s = 0; s <= maxStream; ++s)
            h.aFrameCount.push_back(perStream[s]);
        h.Streams = static_cast<int32_t>(h.aFrameCount.size());
        std::string dims, gops;
        for (const auto& [s, order] : w.videoByDisplay) {
            std::string pattern, group;
            std::vector<std::string> seen;
            for (size_t idx : order) {
                const TSQLiteTable& r = rows[idx];
                const std::string d = std::to_string(r.width) + "x" + std::to_string(r.height);
                if (std::find(seen.begin(), seen.end(), d) == seen.end()) {
                    seen.push_back(d);
                    dims += (dims.empty() ? "" : "|") + d;
                }
                if (r.pict_type == "I" && !pattern.empty()) {
                    group += (group.empty() ? "" : "\x02") + pattern;
                    pattern.clear();
                }
                pattern += r.pict_type.empty() ? "O" : r.pict_type;
            }
            if (!pattern.empty())
                group += (group.empty() ? "" : "\x02") + pattern;
            gops += (gops.empty() ? "" : "\x01") + group;
        }
        h.GOPPattern = gops;
        h.FDimensions = dims;
        h.DimensionPosPts.clear();
        h.StreamNamePosPts.clear();
        h.Thumbnail = PngOfOnePixel();
        h.sParseErrors.clear();
        h.ScannedDropped = 0;
        h.Index = 0;
        h.DateAdded = h.DateAccessed = h.Modified;
        h.sLog.clear();
        h.iLogSeconds = 0;
        h.Name = h.Alias;
        h.MD5 = h.SHA1 = h.SHA256 = h.SHA512 = "";
        h.FontColor = 0xFFFFFF;
        h.BackColor = 0;
        h.Notes.clear();
        h.Columns.clear();
        h.sExtraData = "SearchPos=0";

        // The overlay looks for the source file itself before it reads its streams.
        if (::stat(source.c_str(), &sst) != 0) {
            const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0)
                throw std::runtime_error(source + ": " + tooltext::SystemReason(errno));
            ::close(fd);
        }
        WritePacketTable(StreamPath(source, "File_bin"), rows);
        Write(StreamPath(source, "File_i"), host::KeyFrameBytes(keys));
        Write(StreamPath(source, "File_s"), host::SelectionBytes(records));
        Write(StreamPath(source, "File_h"), host::HeaderBytes(h));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-host: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace orvane

// The per-frame and per-packet tables as orvane-decode prints and stores them, row for
// row against ffprobe's packets, frames and streams of the same media.
#include "DataSet.h"
#include "DecoderFixtures.h"
#include "FFDecode.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

struct Csv {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    size_t col(const std::string& n) const {
        const auto it = std::find(names.begin(), names.end(), n);
        EXPECT_NE(it, names.end()) << n;
        return it == names.end() ? 0 : static_cast<size_t>(it - names.begin());
    }
};

// RFC 4180 reading: quoted fields may hold commas, quotes (doubled) and line breaks.
Csv parseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\n') {
            row.push_back(field);
            lines.push_back(row);
            row.clear();
            field.clear();
        } else {
            field += c;
        }
    }
    EXPECT_FALSE(quoted);
    EXPECT_TRUE(row.empty() && field.empty()) << "last line not ended";
    Csv csv;
    if (!lines.empty()) {
        csv.names = lines.front();
        csv.rows.assign(lines.begin() + 1, lines.end());
    }
    for (const auto& r : csv.rows) EXPECT_EQ(r.size(), csv.names.size());
    return csv;
}

Csv table(const fs::path& file, const std::string& kind) {
    const CommandResult r = run({(binDir() / "orvane-decode").string(), "table", file.string(), kind});
    EXPECT_EQ(r.exitCode, 0) << kind << ": " << r.err;
    return parseCsv(r.out);
}

std::string str(const QJsonObject& o, const char* key) { return o.value(key).toVariant().toString().toStdString(); }
int64_t num(const QJsonObject& o, const char* key, int64_t absent = 0) {
    return o.contains(key) ? o.value(key).toVariant().toLongLong() : absent;
}
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
// ffprobe's colour words as the decoder's names of the same FFmpeg numbers.
std::string rangeName(const QJsonObject& o) {
    return TFFDecoder::GetColorRange(std::max(0, av_color_range_from_name(str(o, "color_range").c_str())));
}
std::string chromaName(const QJsonObject& o) {
    return TFFDecoder::GetChromaLocation(std::max(0, av_chroma_location_from_name(str(o, "chroma_location").c_str())));
}

struct Probe {
    std::vector<QJsonObject> packets;
    std::map<int, QJsonObject> streams, decodedStreams;
    std::map<std::pair<int, int64_t>, QJsonObject> frameAt;  // (stream, packet position)
    std::map<std::pair<int, int64_t>, QJsonObject> packetAt;
    explicit Probe(const fs::path& file) {
        // The decoder probes the input with 320 bytes; so does the oracle, so that the
        // stream parameters known before decoding are the same on both sides.
        for (const auto& p : ffprobe({"-probesize", "320", "-show_packets"}, file).object().value("packets").toArray()) {
            packets.push_back(p.toObject());
            packetAt[{num(p.toObject(), "stream_index"), num(p.toObject(), "pos", -1)}] = p.toObject();
        }
        for (const auto& s : ffprobe({"-probesize", "320", "-show_streams"}, file).object().value("streams").toArray())
            streams[static_cast<int>(num(s.toObject(), "index"))] = s.toObject();
        // The stream parameters once the decoder has seen the pictures and samples.
        for (const auto& s : ffprobe({"-show_streams"}, file).object().value("streams").toArray())
            decodedStreams[static_cast<int>(num(s.toObject(), "index"))] = s.toObject();
        for (const auto& f : ffprobe({"-probesize", "320", "-show_frames"}, file).object().value("frames").toArray())
        {
            frameAt[{num(f.toObject(), "stream_index"), num(f.toObject(), "pkt_pos", -1)}] = f.toObject();
            frames.push_back(f.toObject());
        }
    }
    std::vector<QJsonObject> frames;  // output order
    QJsonObject lastFrameOf(int stream) const {
        QJsonObject last;
        for (const auto& f : frames)
            if (num(f, "stream_index") == stream) last = f;
        return last;
    }
    std::string type(int stream) const { return str(streams.at(stream), "codec_type"); }
    int firstOf(const std::string& kind) const {
        for (const auto& [i, s] : streams)
            if (str(s, "codec_type") == kind) return i;
        return -1;
    }
};

struct Media {
    fs::path file;
    // The first video row of the per-frame table that comes from decoding: the walk turns
    // to the decoder at the first packet the one-shot parser cannot describe (-1: never).
    int firstDecodedVideoRow;
};

std::vector<Media> media() {
    return {{mediaMp4H264(), -1}, {mediaTsMpeg2(), 1}, {mediaMkvTwoAudioSubtitle(), -1}, {mediaHevc10(), 1}};
}

void expectTime(const std::string& ours, const std::string& theirs, double tolerance) {
    ASSERT_FALSE(ours.empty());
    EXPECT_NEAR(std::stod(ours), std::stod(theirs), tolerance) << ours << " vs " << theirs;
}

// A subtitle line's text is its whole text field, commas and all, in every walk and in
// the next-subtitle call.
TEST(FrameTablesTool, SubtitleTextKeepsItsCommas) {
    const fs::path file = mediaMp4CommaSubtitle();
    const std::vector<std::string> want{"Hello, big world", "plain line"};
    for (const char* kind : {"parse", "decode-video", "ex3", "streams", "streams-ex", "streams-ex-short", "streams-ex2"}) {
        SCOPED_TRACE(kind);
        const Csv t = table(file, kind);
        // (The packet rows keep a field their step leaves unwritten: an empty cue's row may
        // repeat the text before it.)
        std::set<std::string> texts;
        for (const auto& r : t.rows)
            if (r[t.col("media_type")] == "subtitle" && !r[t.col("pkt_text")].empty()) texts.insert(r[t.col("pkt_text")]);
        EXPECT_EQ(texts, std::set<std::string>(want.begin(), want.end()));
    }
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib(binDir().string()));
    ASSERT_TRUE(dec.LoadFile(file.string()));
    const int subtitle = dec.FirstSubtitleStreamIndex();
    ASSERT_GE(subtitle, 0);
    std::vector<std::string> texts;
    for (int calls = 0; calls < 1000; ++calls) {
        int64_t pos = 0, flags = 0;
        const bool ok = dec.DecodeVideoStreamQVSubtitle(subtitle, pos, flags);
        if (ok && flags == -2) break;
        if (ok && dec.SubtitleType() == "text") texts.push_back(dec.SubtitleText());
    }
    EXPECT_EQ(texts, want);
}

TEST(FrameTablesTool, StreamsRowsAreTheChosenStreamsPacketsOrPictures) {
    for (const Media& m : media()) {
        SCOPED_TRACE(m.file.string());
        const Probe probe(m.file);
        const Csv t = table(m.file, "streams");
        ASSERT_EQ(t.names.size(), 35u);
        EXPECT_EQ(t.names.front(), "pkt_id");
        EXPECT_EQ(t.names[30], "chroma_location");
        EXPECT_EQ(t.names.back(), "elapsed_time");
        auto c = [&](const std::vector<std::string>& r, const char* n) { return r[t.col(n)]; };
        const int video = probe.firstOf("video"), audio = probe.firstOf("audio"), subtitle = probe.firstOf("subtitle");
        std::map<int, std::vector<QJsonObject>> packetsOf;
        for (const auto& p : probe.packets) packetsOf[static_cast<int>(num(p, "stream_index"))].push_back(p);
        int videoRow = 0;
        int64_t lastVideoPos = -1;
        size_t audioRow = 0, subtitleRow = 0;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            const auto& r = t.rows[i];
            const int si = std::stoi(c(r, "stream_index"));
            const std::string kind = c(r, "media_type");
            EXPECT_EQ(kind, probe.type(si));
            if (kind == "video") {
                ASSERT_EQ(si, video);
                const int64_t pos = std::stoll(c(r, "pkt_pos"));
                ASSERT_TRUE(probe.frameAt.count({si, pos})) << pos;
                const QJsonObject& f = probe.frameAt.at({si, pos});
                const QJsonObject& p = probe.packetAt.at({si, pos});
                const QJsonObject& st = probe.streams.at(si);
                EXPECT_EQ(c(r, "display_picture_number"), std::to_string(videoRow));
                EXPECT_EQ(c(r, "pkt_size"), str(p, "size"));
                EXPECT_EQ(c(r, "pkt_pts"), str(p, "pts"));
                expectTime(c(r, "pkt_pts_time"), str(p, "pts_time"), 1e-9);
                EXPECT_EQ(c(r, "pkt_duration"), str(p, "duration"));
                expectTime(c(r, "pkt_duration_time"), str(p, "duration_time"), 1e-9);
                EXPECT_EQ(c(r, "interlaced_frame"), str(f, "interlaced_frame"));
                EXPECT_EQ(c(r, "top_field_first"), str(f, "top_field_first"));
                const bool decoded = m.firstDecodedVideoRow >= 0 && videoRow >= m.firstDecodedVideoRow;
                if (decoded) {
                    // A row of the picture that came out, with its own packet's fields.
                    EXPECT_EQ(c(r, "pkt_dts"), str(f, "pts"));
                    EXPECT_EQ(c(r, "key_frame"), str(f, "key_frame"));
                    EXPECT_EQ(c(r, "pict_type"), str(f, "pict_type"));
                    EXPECT_EQ(c(r, "width"), str(f, "width"));
                    EXPECT_EQ(c(r, "height"), str(f, "height"));
                    EXPECT_EQ(c(r, "pix_fmt"), upper(str(f, "pix_fmt")));
                    EXPECT_EQ(c(r, "color_range"), rangeName(f));
                    EXPECT_EQ(c(r, "chroma_location"), chromaName(f));
                } else {
                    // The packet's own fields, the dts raised to the pts when lower; the
                    // parser's picture type and key flag where it could tell them; the
                    // parser's (coded) picture size and the decoder's stream parameters.
                    const int64_t pts = num(p, "pts"), dts = num(p, "dts", INT64_MIN);
                    EXPECT_EQ(c(r, "pkt_dts"), std::to_string(std::max(pts, dts)));
                    if (c(r, "pict_type") != "?") {
                        EXPECT_EQ(c(r, "pict_type"), str(f, "pict_type"));
                    }
                    if (c(r, "key_frame") != "-1") {
                        EXPECT_EQ(c(r, "key_frame"), str(f, "key_frame"));
                        // The parser's coded size: the picture's rounded up to whole
                        // 16-pixel macroblocks.
                        auto coded = [&](const char* key) { return std::to_string((num(st, key) + 15) / 16 * 16); };
                        EXPECT_EQ(c(r, "width"), coded("width"));
                        EXPECT_EQ(c(r, "height"), coded("height"));
                    }
                    EXPECT_EQ(c(r, "pix_fmt"), upper(str(st, "pix_fmt")));
                    EXPECT_EQ(c(r, "color_range"), rangeName(st));
                    EXPECT_EQ(c(r, "chroma_location"), chromaName(st));
                }
                ++videoRow;
                lastVideoPos = pos;
            } else if (kind == "audio") {
                // Only the chosen (first) audio stream has rows; every packet of it one.
                ASSERT_EQ(si, audio);
                ASSERT_LT(audioRow, packetsOf[si].size());
                const QJsonObject& p = packetsOf[si][audioRow++];
                const QJsonObject& st = probe.streams.at(si);
                EXPECT_EQ(c(r, "pkt_pos"), num(p, "pos", -1) < 0 ? "" : std::to_string(num(p, "pos")));  // unknown: empty
                EXPECT_EQ(c(r, "pkt_size"), str(p, "size"));
                EXPECT_EQ(c(r, "pkt_pts"), str(p, "pts"));
                EXPECT_EQ(c(r, "pkt_dts"), str(p, "dts"));
                expectTime(c(r, "pkt_pts_time"), str(p, "pts_time"), 1e-9);
                EXPECT_EQ(c(r, "pkt_duration"), std::to_string(num(p, "duration")));
                EXPECT_EQ(c(r, "sample_rate"), str(st, "sample_rate"));
                EXPECT_EQ(c(r, "channels"), str(st, "channels"));
                // Parsed audio: the samples the packet's duration covers.
                const double seconds = std::nearbyint(std::stod(c(r, "pkt_duration_time")) * 1e6) / 1e6;
                EXPECT_EQ(c(r, "nb_samples"),
                          std::to_string(static_cast<int64_t>(std::nearbyint(num(st, "sample_rate") * seconds))));
            } else {
                ASSERT_EQ(si, subtitle);
                ASSERT_LT(subtitleRow, packetsOf[si].size());
                const QJsonObject& p = packetsOf[si][subtitleRow++];
                EXPECT_EQ(c(r, "pkt_pos"), str(p, "pos"));
                EXPECT_EQ(c(r, "pkt_size"), str(p, "size"));
                EXPECT_EQ(c(r, "pkt_pts"), str(p, "pts"));
                EXPECT_EQ(c(r, "pkt_duration"), str(p, "duration"));
            }
        }
        // Parsed: every packet has its row. Decoded: the decoder's last picture too (the
        // pictures it held at the end are drained).
        if (m.firstDecodedVideoRow < 0) {
            EXPECT_EQ(static_cast<size_t>(videoRow), packetsOf[video].size());
        } else {
            EXPECT_EQ(lastVideoPos, num(probe.lastFrameOf(video), "pkt_pos"));
        }
        if (audio >= 0) {
            EXPECT_EQ(audioRow, packetsOf[audio].size());
        }
        if (subtitle >= 0) {
            EXPECT_EQ(subtitleRow, packetsOf[subtitle].size());
        }
    }
}

TEST(FrameTablesTool, PacketTablesFollowEveryPacketOfEveryStream) {
    for (const Media& m : media()) {
        SCOPED_TRACE(m.file.string());
        const Probe probe(m.file);
        // The packets the walks describe: every video, audio and subtitle packet in file
        // order.
        std::vector<QJsonObject> packets;
        for (const auto& p : probe.packets) {
            const std::string k = str(p, "codec_type");
            if (k == "audio" || k == "subtitle" || k == "video") packets.push_back(p);
        }
        // Each audio stream's first decoded frame, whose values the stream's rows carry once
        // the walk has decoded it.
        std::map<int, QJsonObject> audioFrame;
        for (const auto& f : probe.frames)
            if (str(f, "media_type") == "audio") audioFrame.try_emplace(static_cast<int>(num(f, "stream_index")), f);

        for (const std::string kind : {"streams-ex", "streams-ex-short", "streams-ex2"}) {
            SCOPED_TRACE(kind);
            const Csv t = table(m.file, kind);
            ASSERT_EQ(t.names.size(), kind == "streams-ex" ? 51u : 35u);
            EXPECT_EQ(t.names[2], "media_type_index");
            EXPECT_EQ(t.names[31], "chroma_location");
            EXPECT_EQ(t.names.back(), kind == "streams-ex" ? "stream_name" : "no_pic");
            ASSERT_EQ(t.rows.size(), packets.size());
            auto c = [&](const std::vector<std::string>& r, const char* n) { return r[t.col(n)]; };
            // Four decimal places in the data sets; the text rows keep six.
            const double tol = kind == "streams-ex2" ? 1e-9 : 0.00005 + 1e-9;
            std::set<int> audioDecoded;
            for (size_t i = 0; i < t.rows.size(); ++i) {
                SCOPED_TRACE("row " + std::to_string(i));
                const auto& r = t.rows[i];
                const QJsonObject& p = packets[i];
                const std::string type = str(p, "codec_type");
                const int si = static_cast<int>(num(p, "stream_index"));
                EXPECT_EQ(c(r, "pkt_id"), std::to_string(i));
                EXPECT_EQ(c(r, "media_type"), type);
                EXPECT_EQ(c(r, "stream_index"), std::to_string(si));
                EXPECT_EQ(c(r, "pkt_pos"), num(p, "pos", -1) < 0 ? "" : std::to_string(num(p, "pos")));  // unknown: empty
                EXPECT_EQ(c(r, "pkt_size"), str(p, "size"));
                EXPECT_EQ(c(r, "pkt_duration"), std::to_string(num(p, "duration")));
                if (p.contains("duration_time")) expectTime(c(r, "pkt_duration_time"), str(p, "duration_time"), tol);
                if (kind == "streams-ex") EXPECT_EQ(c(r, "stream_name"), type + std::to_string(si));
                else EXPECT_EQ(c(r, "pkt_flag"), std::to_string((str(p, "flags")[0] == 'K' ? 1 : 0) |
                                                                 (str(p, "flags").find('D') != std::string::npos ? 4 : 0)));
                if (type == "video") {
                    const QJsonObject& st = probe.streams.at(si);
                    const QJsonObject& f = probe.frameAt.at({si, num(p, "pos")});
                    const bool key = str(p, "flags")[0] == 'K';
                    EXPECT_EQ(c(r, "key_frame"), key ? "1" : "0");
                    EXPECT_EQ(c(r, "pkt_pts"), str(p, "pts"));
                    expectTime(c(r, "pkt_pts_time"), str(p, "pts_time"), tol);
                    // A negative dts (before the first picture) reads as the pts.
                    EXPECT_EQ(c(r, "pkt_dts"), num(p, "dts", INT64_MIN) < 0 ? str(p, "pts") : str(p, "dts"));
                    EXPECT_EQ(c(r, "width"), str(f, "width"));
                    EXPECT_EQ(c(r, "height"), str(f, "height"));
                    EXPECT_EQ(c(r, "pix_fmt"), upper(str(st, "pix_fmt")));
                    EXPECT_EQ(c(r, "color_range"), rangeName(st));
                    EXPECT_EQ(c(r, "chroma_location"), chromaName(st));
                    if (key) {
                        EXPECT_EQ(c(r, "pict_type"), "I");
                    }
                    const std::string placeholder = kind == "streams-ex2" ? "" : "0";
                    for (const char* n : {"interlaced_frame", "top_field_first"}) {
                        if (c(r, n) != placeholder) {
                            EXPECT_EQ(c(r, n), str(f, n));
                        }
                    }
                } else if (type == "audio") {
                    EXPECT_EQ(c(r, "key_frame"), "1");
                    EXPECT_EQ(c(r, "pkt_pts"), str(p, "pts"));
                    EXPECT_EQ(c(r, "pkt_dts"), str(p, "pts"));  // the audio rows' dts column holds the pts
                    expectTime(c(r, "pkt_pts_time"), str(p, "pts_time"), tol);
                    // Each audio stream is read with its own decoder: after its first frame
                    // the stream's rows carry that frame's rate, channels and sample count,
                    // never another stream's.
                    if (audioDecoded.count(si)) {
                        EXPECT_EQ(c(r, "sample_rate"), str(probe.decodedStreams.at(si), "sample_rate"));
                        EXPECT_EQ(c(r, "channels"), str(audioFrame.at(si), "channels"));
                        EXPECT_EQ(c(r, "nb_samples"), str(audioFrame.at(si), "nb_samples"));
                    }
                    if (c(r, "nb_samples") != "0" && !c(r, "nb_samples").empty()) audioDecoded.insert(si);
                } else {
                    EXPECT_EQ(c(r, "pkt_pts"), str(p, "pts"));
                    // Subtitle times count in the packets' own time base.
                    expectTime(c(r, "pkt_pts_time"), str(p, "pts_time"), tol);
                }
            }
            for (const auto& [si, f] : audioFrame) EXPECT_TRUE(audioDecoded.count(si)) << si;
        }
    }
}

TEST(FrameTablesTool, PictureTypeNumberOfDecodedPacketsAndStoredTables) {
    // FLV1 has no parser: every video packet of the wide table is decoded, and column 43
    // holds the FFmpeg number of the picture's type instead of the packet flags.
    const fs::path flv = mediaFlv1();
    const Csv ex = table(flv, "streams-ex");
    ASSERT_EQ(ex.rows.size(), 7u);
    const std::vector<std::string> types{"1", "2", "2", "1", "2", "2", "1"}, letters{"I", "P", "P", "I", "P", "P", "I"},
        flags{"1", "0", "0", "1", "0", "0", "1"}, keys = flags;
    for (size_t i = 0; i < ex.rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ex.rows[i][43], types[i]);
        EXPECT_EQ(ex.rows[i][ex.col("pict_type")], letters[i]);
        EXPECT_EQ(ex.rows[i][ex.col("key_frame")], keys[i]);
        EXPECT_EQ(ex.rows[i][ex.col("flag_text")], "");
    }
    const Csv shortTable = table(flv, "streams-ex-short");
    ASSERT_EQ(shortTable.rows.size(), 7u);
    for (size_t i = 0; i < shortTable.rows.size(); ++i) EXPECT_EQ(shortTable.rows[i][32], flags[i]);

    // Stored: the same rows in a real SQLite table, unwritten fields NULL, times REAL.
    const fs::path& file = flv;
    TempDir dir;
    const std::string tool = (binDir() / "orvane-decode").string();
    for (const auto& [kind, name] : {std::pair{"streams", "streams"}, std::pair{"streams-ex", "streams_ex"},
                                     std::pair{"streams-ex-short", "streams_ex_short"},
                                     std::pair{"streams-ex2", "streams_ex2"}}) {
        SCOPED_TRACE(kind);
        const std::string k = kind;
        const Csv csv = k == "streams-ex" ? ex : k == "streams-ex-short" ? shortTable : table(file, k);
        const fs::path db = dir / (std::string(name) + ".db");
        const CommandResult stored = run({tool, "table", file.string(), kind, "--sqlite", db.string()});
        ASSERT_EQ(stored.exitCode, 0) << stored.err;
        EXPECT_EQ(stored.out, "");
        const CommandResult out = run(
            {"python3", "-c",
             "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nt=sys.argv[2]\n"
             "for r in c.execute('SELECT pkt_id,pkt_pos,typeof(pkt_size) FROM '+t+' ORDER BY rowid'): print(*r)\n"
             "print(c.execute('SELECT count(*) FROM '+t+\" WHERE media_type='video' AND pix_fmt IS NULL\").fetchone()[0])\n"
             "print(c.execute('SELECT count(*) FROM '+t+\" WHERE media_type='video' AND pkt_text IS NOT NULL\").fetchone()[0])\n"
             "print(c.execute('SELECT DISTINCT typeof(pkt_pts_time) FROM '+t+\" WHERE media_type='video'\").fetchone()[0])",
             db.string(), name});
        ASSERT_EQ(out.exitCode, 0) << out.err;
        std::string expect;
        // The table keeps the decoder's -1 for an unknown position, which CSV leaves empty.
        for (const auto& r : csv.rows) {
            const std::string pos = r[csv.col("pkt_pos")];
            expect += r[csv.col("pkt_id")] + " " + (pos.empty() ? "-1" : pos) + " integer\n";
        }
        EXPECT_EQ(out.out, expect + "0\n0\nreal\n");
    }
    // A file that cannot be made is a clear error; an unknown kind is a usage error.
    EXPECT_EQ(run({tool, "table", file.string(), "streams", "--sqlite", (dir / "no" / "x.db").string()}).exitCode, 4);
    EXPECT_EQ(run({tool, "table", file.string(), "streams-ex3"}).exitCode, 2);
}

}  // namespace
}  // namespace orvane::test

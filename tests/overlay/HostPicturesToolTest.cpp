// orvane-host overlay --pictures: the pool run headless over a source written by
// orvane-host source; every asked row's md5 is ffmpeg's framemd5 of the picture with the
// row's packet key, on the cache path and on the read-ahead path with jumps. A row asked
// for that gets no picture fails the run.

#include "IFrameRecords.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

fs::path Clip()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
                      "libx264", "-bf", "3", "-g", "7", "-sc_threshold", "0"},
                     "mp4");
}

CommandResult Host(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {(binDir() / "orvane-host").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// framemd5 by "pkt_pos/pkt_size" (clip read with input format `format` when given).
std::map<std::string, std::string> Oracle(const fs::path& clip, const std::string& format = "")
{
    std::vector<std::string> probe = {"-select_streams", "v:0", "-show_entries", "frame=pkt_pos,pkt_size"};
    std::vector<std::string> decode = {"ffmpeg", "-v", "error", "-nostdin"};
    if (!format.empty()) {
        probe.insert(probe.begin(), {"-f", format});
        decode.insert(decode.end(), {"-f", format});
    }
    const QJsonArray frames = ffprobe(probe, clip)["frames"].toArray();
    decode.insert(decode.end(), {"-i", clip.string(), "-map", "0:v:0", "-vsync", "passthrough", "-f", "framemd5", "-"});
    const CommandResult r = run(decode);
    std::vector<std::string> sums;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            sums.push_back(line.substr(line.rfind(',') + 2));
    std::map<std::string, std::string> byKey;
    for (qsizetype i = 0; i < frames.size() && i < static_cast<qsizetype>(sums.size()); ++i)
        byKey[frames[i]["pkt_pos"].toString().toStdString() + "/" + frames[i]["pkt_size"].toString().toStdString()] =
            sums[size_t(i)];
    return byKey;
}

}  // namespace

TEST(HostPicturesTool, RowsHashLikeFramemd5OnBothPaths)
{
    const auto clip = Clip();
    TempDir dir;
    const std::string src = (dir / "clip.src").string();
    writeFile(src, "");
    ASSERT_EQ(Host({"source", src, clip.string(), "Sel:2:17:0"}).exitCode, 0);
    const auto oracle = Oracle(clip);

    struct Run {
        std::vector<std::string> extra;
        std::set<int> asked;  // empty: every row
    };
    for (const Run& run : {Run{{}, {}}, Run{{"--limit", "1", "--jump", "9,2,15,0,4"}, {9, 2, 15, 0, 4}}}) {
        std::vector<std::string> args = {"overlay", src, "--selection", "Sel", "--json", "--pictures"};
        args.insert(args.end(), run.extra.begin(), run.extra.end());
        const CommandResult r = Host(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(r.out))["rows"].toArray();
        ASSERT_EQ(rows.size(), 16);
        for (int i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            const QJsonObject row = rows[i].toObject();
            if (!run.asked.empty() && !run.asked.count(i)) {
                EXPECT_EQ(row["md5"].toString(), "-");
                EXPECT_EQ(row["width"].toInt(), 0);
                continue;
            }
            const std::string key = std::to_string(row["pkt_pos"].toInteger()) + "/" +
                                    std::to_string(row["pkt_size"].toInteger());
            EXPECT_EQ(row["md5"].toString().toStdString(), oracle.at(key));
            EXPECT_EQ(row["width"].toInt(), 64);
            EXPECT_EQ(row["height"].toInt(), 48);
            EXPECT_EQ(row["pix_fmt"].toString(), "yuv420p");
        }
    }
    EXPECT_EQ(Host({"overlay", src, "--pictures"}).exitCode, 2);  // needs a selection
    EXPECT_EQ(Host({"overlay", src, "--selection", "Sel", "--pictures", "--jump", "3,x"}).exitCode, 2);
}

namespace {

// H.264 without a container: no time stamps at all.
fs::path RawH264()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "3", "-pix_fmt", "yuv420p", "-c:v",
                      "libx264", "-bf", "2", "-g", "8", "-sc_threshold", "0", "-f", "h264"},
                     "h264");
}

// 40 pictures, a key frame every 14: the read-ahead window (twice the longest GOP) holds 28
// rows, so of 30 rows the last lies beyond the window of the first, and row 26 within it.
fs::path LongGop()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "4", "-pix_fmt", "yuv420p", "-c:v",
                      "libx264", "-bf", "2", "-g", "14", "-sc_threshold", "0"},
                     "mp4");
}

struct PicturesRun {
    bool searchByPos;   // the header asks for seeks by byte position
    std::string jumps;  // "": every row (cache path); else --limit 1 --jump (LAST: the last row)
};

struct PicturesCase {
    const char* name;
    fs::path (*clip)();
    std::string format;  // input format of a clip without a container
    bool keysUnderAnotherStream;
    std::vector<PicturesRun> runs;
};

class HostPicturesRuns : public ::testing::TestWithParam<PicturesCase> {};

TEST_P(HostPicturesRuns, EveryAskedRowHashesLikeFramemd5)
{
    const PicturesCase& c = GetParam();
    const fs::path clip = c.clip();
    TempDir dir;
    const std::string src = (dir / "clip.src").string();
    writeFile(src, "");
    std::vector<std::string> make = {"source", src, clip.string(), "Sel:0:29:0"};
    if (!c.format.empty())
        make.insert(make.end(), {"--format", c.format});
    const CommandResult made = Host(make);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    if (c.keysUnderAnotherStream) {
        const std::string file = orvane::StreamPath(src, "File_i");
        orvane::TIFrameRecords keys, moved;
        ASSERT_TRUE(keys.LoadFromFile(file));
        for (int32_t i = 0; i < keys.Count(); ++i) {
            const orvane::TIFrameRecord& k = *keys.GetRecordBy_Index(i);
            moved.AddRecord(k.pkt_id, k.display_picture_number, k.pkt_pos, k.pkt_pts, k.pkt_size,
                            k.actual_pkt_pts_seek, k.pkt_flag, k.stream_index + 1);
        }
        ASSERT_TRUE(moved.SaveToFile(file));
    }
    const auto oracle = Oracle(clip, c.format);
    const std::string headerFile = orvane::StreamPath(src, "File_h");
    const std::string header = readFile(headerFile);
    const size_t searchPos = header.find("SearchPos=0");
    ASSERT_NE(searchPos, std::string::npos);
    for (const PicturesRun& run : c.runs) {
        SCOPED_TRACE((run.searchByPos ? "by position, " : "by time, ") + (run.jumps.empty() ? "every row" : run.jumps));
        std::string h = header;
        h[searchPos + 10] = run.searchByPos ? '1' : '0';
        writeFile(headerFile, h);
        std::vector<std::string> args = {"overlay", src, "--selection", "Sel", "--json", "--pictures"};
        std::set<int> asked;
        if (!run.jumps.empty()) {
            std::string list = run.jumps;
            if (const size_t last = list.find("LAST"); last != std::string::npos)
                list.replace(last, 4, "29");
            args.insert(args.end(), {"--limit", "1", "--jump", list});
            std::istringstream in(list);
            for (std::string n; std::getline(in, n, ',');)
                asked.insert(std::stoi(n));
        }
        const CommandResult r = Host(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(r.out))["rows"].toArray();
        ASSERT_EQ(rows.size(), 30);
        for (int i = 0; i < rows.size(); ++i) {
            if (!asked.empty() && !asked.count(i))
                continue;
            SCOPED_TRACE(i);
            const QJsonObject row = rows[i].toObject();
            const std::string key = std::to_string(row["pkt_pos"].toInteger()) + "/" +
                                    std::to_string(row["pkt_size"].toInteger());
            ASSERT_TRUE(oracle.count(key)) << key;
            EXPECT_EQ(row["md5"].toString().toStdString(), oracle.at(key));
        }
    }
}

// A raw H.264 stream is sought by byte position whatever the header asks. Without a key
// frame of the row's stream the read-ahead decodes on rather than seeking again, so the
// last row asked first gets its picture as it does after the rows before it.
INSTANTIATE_TEST_SUITE_P(
    Sources, HostPicturesRuns,
    ::testing::Values(PicturesCase{"RawH264", RawH264, "h264", false,
                                   {{false, ""}, {false, "LAST,0,13,26,1"}, {true, "LAST,0,13,26,1"}}},
                      PicturesCase{"LastRowFirstWithKeyFramesUnderAnotherStream", LongGop, "", true,
                                   {{false, "LAST,0,26,1"}, {false, "0,26,LAST"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A row the workers cannot give a picture (its packet key matches no picture of the media)
// or a row that does not exist is named on stderr and fails the run; the rows are printed
// all the same. The source's name is escaped on those lines (an escape character in it
// would reach the terminal).
TEST(HostPicturesTool, AskedRowsWithoutAPictureFailTheRun)
{
    const auto clip = Clip();
    TempDir dir;
    const std::string src = (dir / "cl\x1bip.src").string();
    writeFile(src, "");
    ASSERT_EQ(Host({"source", src, clip.string(), "Sel:2:17:0"}).exitCode, 0);
    const CommandResult edit = run({"sqlite3", orvane::StreamPath(src, "File_bin"),
                                    "UPDATE [stream] SET pkt_size = pkt_size + 1 WHERE media_type = 'video' AND "
                                    "display_picture_number = 9;"});
    ASSERT_EQ(edit.exitCode, 0) << edit.err;
    const auto oracle = Oracle(clip);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--limit", "1", "--jump", "7,3,40"}}) {
        std::vector<std::string> args = {"overlay", src, "--selection", "Sel", "--json", "--pictures"};
        args.insert(args.end(), extra.begin(), extra.end());
        const CommandResult r = Host(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("cl\\x1bip.src: row 7 (picture 9) got no picture"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(r.out))["rows"].toArray();
        ASSERT_EQ(rows.size(), 16) << r.out;
        EXPECT_EQ(rows[7]["md5"].toString(), "-");
        const std::string key = std::to_string(rows[3]["pkt_pos"].toInteger()) + "/" +
                                std::to_string(rows[3]["pkt_size"].toInteger());
        EXPECT_EQ(rows[3]["md5"].toString().toStdString(), oracle.at(key));
        if (!extra.empty()) {
            EXPECT_NE(r.err.find("row 40 does not exist"), std::string::npos) << r.err;
        }
    }
}

}  // namespace

// A media path that is no regular file is refused at once, the tool never waits on it: a pipe
// that no one writes would hold open() for ever, and /dev/zero would feed the probe without
// end.
TEST(HostPicturesTool, MediaThatIsNoRegularFileFailsAtOnce)
{
    TempDir dir;
    const fs::path media = dir.path() / "media.mp4";
    fs::copy_file(Clip(), media);
    const std::string src = (dir / "clip.src").string();
    writeFile(src, "");
    ASSERT_EQ(Host({"source", src, media.string(), "--format", "mp4", "Sel:0:3:0"}).exitCode, 0);
    for (const char* kind : {"pipe", "device"}) {
        SCOPED_TRACE(kind);
        fs::remove(media);
        if (std::string(kind) == "pipe")
            ASSERT_EQ(::mkfifo(media.c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", media);
        const CommandResult r = Host({"overlay", src, "--selection", "Sel", "--pictures"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(media.string() + ": not a regular file"), std::string::npos) << r.err;
    }
}

// --limit bounds the read-ahead's buffers too, not only the choice of the cache: stepping
// through 24 rows of a clip with key frames 8 apart touches 16 buffers (twice the longest
// group) with a limit of 16 pictures, and 2 with a limit of 2 pictures. The peak memory of
// the two runs (python's resource module on the tool as its child) differs by the 14: the
// buffers are taken free ones first and a stored picture stays, so however fast the rows are
// asked for, every buffer holds a picture before the run ends. Under AddressSanitizer freed
// memory is not held back (its quarantine would set the peak after the pool is gone) and the
// leak check at exit is off: it brings in tens of megabytes while it scans, more than the
// pool's part of the peak where the decoder runs on few processors.
TEST(HostPicturesTool, LimitBoundsTheReadAheadPoolToo)
{
    const fs::path clip = makeMedia({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-t", "0.96", "-pix_fmt",
                                     "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "8", "-bf", "0",
                                     "-sc_threshold", "0"},
                                    "mp4");
    TempDir dir;
    const std::string src = (dir / "clip.src").string();
    writeFile(src, "");
    ASSERT_EQ(Host({"source", src, clip.string(), "All:0:23:0"}).exitCode, 0);
    const int64_t picture = 1280 * 720 * 3 / 2;
    auto peakKiB = [&](int64_t pictures) {
        const CommandResult r =
            run({"python3", "-c",
                 "import os, resource, subprocess, sys\n"
                 "env = dict(os.environ)\n"
                 "env['ASAN_OPTIONS'] = ':'.join(filter(None, [env.get('ASAN_OPTIONS'),\n"
                 "                                              'quarantine_size_mb=0:detect_leaks=0']))\n"
                 "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, env=env)\n"
                 "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
                 (binDir() / "orvane-host").string(), "overlay", src, "--selection", "All", "--pictures", "-q",
                 "--limit", std::to_string(pictures * picture)});
        std::istringstream in(r.out);
        int rc = -1;
        int64_t kib = -1;
        in >> rc >> kib;
        EXPECT_EQ(rc, 0) << r.err;
        return kib;
    };
    const int64_t window = peakKiB(16);
    const int64_t small = peakKiB(2);
    // Half of the 14 pictures' difference: the decoder's own memory is the same in both runs.
    EXPECT_GT(window - small, 7 * picture / 1024) << "peaks " << window << " and " << small << " KiB";
}

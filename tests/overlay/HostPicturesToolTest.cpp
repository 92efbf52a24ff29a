// orvane-host overlay --pictures: the pool run headless over a source written by
// orvane-host source; every asked row's md5 is ffmpeg's framemd5 of the picture with the
// row's packet key, on the cache path and on the read-ahead path with jumps.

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

// framemd5 by "pkt_pos/pkt_size".
std::map<std::string, std::string> Oracle(const fs::path& clip)
{
    const QJsonArray frames =
        ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pkt_pos,pkt_size"}, clip)["frames"].toArray();
    const CommandResult r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(), "-map", "0:v:0", "-vsync",
                                 "passthrough", "-f", "framemd5", "-"});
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
// the two runs (python's resource module on the tool as its child) differs by the 14. (Under
// AddressSanitizer freed memory is not held back for the run: its quarantine would set the
// peak after the pool is gone.)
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
                 "env['ASAN_OPTIONS'] = ':'.join(filter(None, [env.get('ASAN_OPTIONS'), 'quarantine_size_mb=0']))\n"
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

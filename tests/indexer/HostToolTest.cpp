// orvane-host prepares a source as the host does; what it writes is checked against
// ffprobe and python3, and the indexer is started with the command line it prints.

#include "SourceFileInfo.h"

#include "StreamPath.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cctype>
#include <sstream>

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

// What one run of the host tool gave. The two strings are cut out of the standard output in r and
// stay empty when the output lacks them, so a test of a failing run can still look at the exit
// code and the error text.
struct Prepared {
    CommandResult r;
    std::string commandLine;  // the last line of the output
    std::string hash;
};

// Runs orvane-host with each of args as an argument of its own, so paths need no quoting. The exit
// code is not checked here, because some tests expect a failure: callers check it before they rely
// on the hash or the command line.
Prepared Prepare(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{(binDir() / "orvane-host").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Prepared p{run(argv), {}, {}};
    // Each line that is not empty overwrites the one before, so the last one wins, and other
    // output may come ahead of the command line.
    std::istringstream in(p.r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            p.commandLine = line;
    // The hash is what lies between the first two bars. In "p.orvane|9f2c|v.mp4" a is 8 and b is
    // 13, so the four characters from position 9 are taken. Without any bar a + 1 wraps round to
    // 0, the second search also finds nothing, and the hash stays empty.
    const size_t a = p.commandLine.find('|');
    const size_t b = p.commandLine.find('|', a + 1);
    if (a != std::string::npos && b != std::string::npos)
        p.hash = p.commandLine.substr(a + 1, b - a - 1);
    return p;
}

// Starts the indexer with the whole command line as one argument, bars included, and gives back
// the "quick exit" lines of its error output. An empty result means that it reported no early
// refusal. The exit code is expected to be 0 even when it does refuse, so the lines are what tells
// the two apart.
std::vector<std::string> QuickExits(const std::string& commandLine)
{
    CommandResult r = run({(binDir() / "Quernix").string(), commandLine});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    // Searching backwards from position 0 can match at the very start of the line and nowhere
    // else, so a line that merely mentions a quick exit is not counted.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("quick exit ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// Lets stream types be compared with ffprobe's lower-case names whatever case the record uses. The
// cast to unsigned char is needed because tolower is undefined for negative values other than EOF,
// which a plain char may hold.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The quick hash worked out independently.
std::string PyQuickHash(const fs::path& file)
{
    // SHA-256 over the file size as a little-endian 64-bit number, then the first and the last
    // megabyte, cut to 16 hex digits. The two pieces may overlap: a file of 1.5 MiB has its middle
    // half megabyte hashed twice, and one of up to 1 MiB goes in whole both times.
    CommandResult r = run({"python3", "-c",
                           "import hashlib,os,struct,sys\n"
                           "p=sys.argv[1];n=os.path.getsize(p);M=1<<20\n"
                           "f=open(p,'rb');h=f.read(min(n,M));f.seek(max(0,n-M));t=f.read(min(n,M))\n"
                           "print(hashlib.sha256(struct.pack('<q',n)+h+t).hexdigest()[:16])",
                           file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Drops the newline that print adds, which would make every comparison fail.
    return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

TEST(HostTool, PrepareWritesWhatFfprobeSeesAndTheIndexerAccepts)
{
    // The creation time is fixed here so that the times expected further down can be written out
    // as constants.
    const fs::path video = makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-f", "lavfi", "-i",
                                      "sine=duration=1", "-metadata", "creation_time=2021-05-01T10:20:30Z", "-pix_fmt",
                                      "yuv420p", "-shortest"},
                                     "mp4");
    TempDir dir;
    const std::string project = (dir / "p.orvane").string();
    const Prepared p = Prepare({"prepare", project, video.string()});
    ASSERT_EQ(p.r.exitCode, 0) << p.r.err;
    EXPECT_EQ(p.hash, PyQuickHash(video));
    EXPECT_EQ(p.commandLine, project + "|" + p.hash + "|" + video.string());

    // The data folder stands beside the project and takes its name from it, with the dot turned
    // into an underscore: p.orvane gives p_orvane_data. The data file is named by the hash, so
    // this path also depends on the hash having been cut out correctly.
    const fs::path dataFile = dir / "p_orvane_data" / "Sources" / (p.hash + ".data");
    ASSERT_TRUE(fs::is_regular_file(dataFile));
    // No archive is needed, as the information is loaded from the data file's stream.
    TSourceFileInfo info(nullptr, "");
    ASSERT_TRUE(info.LoadFromFile(StreamPath(dataFile.string(), "Stream.Info")));
    EXPECT_EQ(info.QuickHash(), p.hash);
    EXPECT_EQ(info.ForceFormat(), "");

    const QJsonObject probe = ffprobe({"-show_format", "-show_streams"}, video).object();
    const QJsonObject format = probe.value("format").toObject();
    EXPECT_EQ(info.FormatName(), format.value("format_name").toString().toStdString());
    EXPECT_EQ(std::to_string(info.FileSize()), format.value("size").toString().toStdString());
    // The two times have different forms: the start is the container's tag in lower case, the end
    // is a plain date and time. The end is the start plus the one second of video, 10:20:30
    // becoming 10:20:31.
    EXPECT_EQ(info.CreationTime(), "2021-05-01t10:20:30.000000z");
    EXPECT_EQ(info.CreationEndTime(), "2021-05-01 10:20:31");

    const QJsonArray streams = probe.value("streams").toArray();
    ASSERT_EQ(info.StreamCount(), streams.size());
    // One letter per stream in stream order: the video input comes first, then the audio.
    EXPECT_EQ(info.StreamNames(), "VA");
    for (const QJsonValue& v : streams) {
        const QJsonObject s = v.toObject();
        // Looked up by the index ffprobe reports, not by the position in its array.
        const TSourceFileInfoStream* rec = info.GetStreamData(s.value("index").toInt());
        ASSERT_NE(rec, nullptr);
        const std::string type = s.value("codec_type").toString().toStdString();
        EXPECT_EQ(Lower(rec->stream_type()), type);
        EXPECT_EQ(rec->codec_id(), s.value("codec_name").toString().toStdString());
        EXPECT_EQ(std::to_string(rec->time_base_num()) + "/" + std::to_string(rec->time_base_dem()),
                  s.value("time_base").toString().toStdString());
        if (type == "video") {
            EXPECT_EQ(rec->width(), s.value("width").toInt());
            EXPECT_EQ(rec->height(), s.value("height").toInt());
            EXPECT_EQ(rec->pixel_format(), s.value("pix_fmt").toString().toStdString());
            EXPECT_EQ(rec->profile(), s.value("profile").toString().toStdString());
        } else {
            // ffprobe writes the sample rate as a JSON string but the channel count as a number,
            // so one is compared as text and the other as an integer.
            EXPECT_EQ(std::to_string(rec->sample_rate()), s.value("sample_rate").toString().toStdString());
            EXPECT_EQ(rec->channel(), s.value("channels").toInt());
        }
    }

    EXPECT_TRUE(QuickExits(p.commandLine).empty());
    // Prepared again, the same video keeps its hash and its data file.
    const Prepared again = Prepare({"prepare", project, video.string()});
    // The hash is part of the command line, so this one comparison covers it too.
    EXPECT_EQ(again.commandLine, p.commandLine);
}

// A file larger than two megabytes: the hash reads its first and its last megabyte.
TEST(HostTool, QuickHashOfALargeFile)
{
    // Uncompressed video makes the size predictable: 320 x 240 x 1.5 is 115200 bytes a picture,
    // and 25 pictures give 2880000 bytes, more than the 2097152 that are hashed.
    const fs::path video = makeMedia(
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-c:v", "rawvideo", "-pix_fmt", "yuv420p"},
        "nut");
    // Guards the point of the test: in a smaller file the two hashed pieces would meet or overlap
    // and leave no unread middle.
    ASSERT_GT(fs::file_size(video), 2u << 20);
    TempDir dir;
    const Prepared p = Prepare({"prepare", (dir / "big.orvane").string(), video.string()});
    ASSERT_EQ(p.r.exitCode, 0) << p.r.err;
    EXPECT_EQ(p.hash, PyQuickHash(video));
    EXPECT_TRUE(QuickExits(p.commandLine).empty());
}

TEST(HostTool, ForcedInputFormat)
{
    // A bare H.264 stream has no container, and the "bin" ending gives no hint of the format,
    // which is named as the last argument below.
    const fs::path es = makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt", "yuv420p",
                                   "-c:v", "libx264", "-f", "h264"},
                                  "bin");
    TempDir dir;
    const Prepared p = Prepare({"prepare", (dir / "p.orvane").string(), es.string(), "h264"});
    ASSERT_EQ(p.r.exitCode, 0) << p.r.err;
    TSourceFileInfo info(nullptr, "");
    ASSERT_TRUE(info.LoadFromFile(
        StreamPath((dir / "p_orvane_data" / "Sources" / (p.hash + ".data")).string(), "Stream.Info")));
    EXPECT_EQ(info.ForceFormat(), "h264");
    EXPECT_EQ(info.FormatName(), "h264");
    EXPECT_EQ(info.StreamNames(), "V");
    EXPECT_TRUE(QuickExits(p.commandLine).empty());

    // A format the file is not in: nothing is written.
    TempDir other;
    // A folder of its own is used because the successful run above has already created
    // p_orvane_data in the first one, which would spoil the check that nothing was written.
    const Prepared bad = Prepare({"prepare", (other / "p.orvane").string(), es.string(), "wav"});
    EXPECT_EQ(bad.r.exitCode, 1);
    EXPECT_NE(bad.r.err.find("cannot open"), std::string::npos) << bad.r.err;
    EXPECT_FALSE(fs::exists(other / "p_orvane_data"));
}

TEST(HostTool, BadInputWritesNothing)
{
    TempDir dir;
    const fs::path text = dir / "notes.txt";
    writeFile(text, "not a video\n");
    // A good video, so that rows with a wrong verb, an extra argument or a wrong project name fail
    // for that reason and not because of the source.
    const fs::path video = makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt",
                                      "yuv420p"},
                                     "mp4");
    const std::string project = (dir / "p.orvane").string();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    // Exit code 2 stands for a wrong verb or number of arguments. Code 1 is for a well-formed call
    // whose project name or source is refused: a wrong ending, a missing file, a folder, a text
    // file.
    const std::vector<Case> cases{
        {{}, 2},
        {{"prepare"}, 2},
        {{"prepare", project}, 2},
        {{"index", project, video.string()}, 2},
        {{"prepare", project, video.string(), "mp4", "extra"}, 2},
        {{"prepare", (dir / "p.proj").string(), video.string()}, 1},
        {{"prepare", project, (dir / "none.mp4").string()}, 1},
        {{"prepare", project, dir.path().string()}, 1},
        {{"prepare", project, text.string()}, 1},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The brackets keep arguments with spaces apart in the failure message.
        for (const auto& a : c.args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        const Prepared p = Prepare(c.args);
        EXPECT_EQ(p.r.exitCode, c.exitCode) << p.r.err;
        EXPECT_FALSE(p.r.err.empty());
        EXPECT_FALSE(fs::exists(dir / "p_orvane_data"));
    }
}

// Preparing such a source succeeds with a warning on the error output. The refusal comes from the
// indexer, as exactly one quick exit line with code 5.
TEST(HostTool, AudioOnlySourceIsRefusedByTheIndexer)
{
    const fs::path audio = makeMedia({"-f", "lavfi", "-i", "sine=duration=1"}, "m4a");
    TempDir dir;
    const Prepared p = Prepare({"prepare", (dir / "a.orvane").string(), audio.string()});
    ASSERT_EQ(p.r.exitCode, 0) << p.r.err;
    EXPECT_NE(p.r.err.find("no video stream"), std::string::npos);
    EXPECT_EQ(QuickExits(p.commandLine), std::vector<std::string>{"quick exit 5"});
}

// The host describes a source as ffprobe does (FFmpeg's default probe): codec, sample
// rate, channels, frame rate, start time and profile of every stream agree, in the
// containers where a short probe gets them wrong.
TEST(HostTool, StreamInfoAgreesWithFfprobe)
{
    // The subtitles are passed to ffmpeg inside a data URL, so no file is needed. The first comma
    // ends the URL's header, and the later ones belong to the subtitle times.
    const std::string srt = "data:text/plain,1\n00:00:00,100 --> 00:00:00,900\nHello\n";
    const std::vector<std::pair<const char*, fs::path>> sources = {
        {"TS MPEG-2 + MP2",
         makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                    "sine=duration=2", "-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-c:a", "mp2", "-f", "mpegts"},
                   "ts")},
        {"TS H.264 29.97",
         makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001:duration=1", "-f", "lavfi", "-i",
                    "sine=duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts"},
                   "ts")},
        {"MKV two audio streams and subtitles",
         makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                    "sine=frequency=300:duration=1", "-f", "lavfi", "-i",
                    "aevalsrc=sin(2*PI*500*t)|sin(2*PI*700*t):s=48000:d=1", "-f", "srt", "-i", srt, "-map", "0",
                    "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a:0",
                    "libmp3lame", "-c:a:1", "aac", "-c:s", "srt"},
                   "mkv")},
        {"MOV", makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=24:duration=1", "-f", "lavfi", "-i",
                           "sine=duration=1", "-c:v", "mpeg4", "-c:a", "pcm_s16le"},
                          "mov")},
        {"MP4", makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=15:duration=1", "-f", "lavfi", "-i",
                           "sine=sample_rate=22050:duration=1", "-ac", "2", "-c:v", "libx264", "-profile:v", "main",
                           "-pix_fmt", "yuv420p", "-c:a", "aac"},
                          "mp4")},
    };
    // Turns ffprobe's fraction into a number: "30000/1001" gives about 29.97. A zero denominator,
    // as in "0/0", or text that is no fraction gives 0 instead of a division by zero.
    auto ratio = [](const QString& s) {
        const QStringList p = s.split('/');
        return p.size() == 2 && p[1].toDouble() != 0 ? p[0].toDouble() / p[1].toDouble() : 0.0;
    };
    for (const auto& [what, video] : sources) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(video.empty());
        TempDir dir;
        const Prepared p = Prepare({"prepare", (dir / "p.orvane").string(), video.string()});
        ASSERT_EQ(p.r.exitCode, 0) << p.r.err;
        TSourceFileInfo info(nullptr, "");
        ASSERT_TRUE(info.LoadFromFile(
            StreamPath((dir / "p_orvane_data" / "Sources" / (p.hash + ".data")).string(), "Stream.Info")));
        const QJsonArray streams = ffprobe({"-show_streams"}, video).object().value("streams").toArray();
        ASSERT_EQ(info.StreamCount(), streams.size());
        for (const QJsonValue& v : streams) {
            const QJsonObject s = v.toObject();
            const TSourceFileInfoStream* rec = info.GetStreamData(s.value("index").toInt());
            ASSERT_NE(rec, nullptr);
            const std::string type = s.value("codec_type").toString().toStdString();
            SCOPED_TRACE(type + " " + std::to_string(rec->stream_index()));
            EXPECT_EQ(Lower(rec->stream_type()), type);
            EXPECT_EQ(rec->codec_id(), s.value("codec_name").toString().toStdString());
            const std::string profile = s.value("profile").toString().toStdString();
            // ffprobe may say "unknown" where the record holds an empty profile. A missing key
            // also reads as an empty string, so both cases compare equal.
            EXPECT_EQ(rec->profile(), profile == "unknown" ? "" : profile);
            EXPECT_NEAR(rec->iStart(), s.value("start_time").toString().toDouble(), 1e-6);
            // Subtitle streams match neither branch and are held to the common fields above.
            if (type == "video") {
                // The record keeps the rate as text, and the tolerance leaves room for two
                // decimals, whose rounding can be off by up to 0.005.
                EXPECT_NEAR(std::stod(rec->fps()), ratio(s.value("avg_frame_rate").toString()), 0.006);
                EXPECT_EQ(rec->width(), s.value("width").toInt());
            } else if (type == "audio") {
                EXPECT_EQ(std::to_string(rec->sample_rate()), s.value("sample_rate").toString().toStdString());
                EXPECT_EQ(rec->channel(), s.value("channels").toInt());
            }
        }
    }
}

// The indexer's command line is "project|hash|video": a path holding "|" could not be
// split again, so it is refused before anything is written.
TEST(HostTool, PathWithBarIsRefused)
{
    const fs::path video = makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt",
                                      "yuv420p"},
                                     "mp4");
    TempDir dir;
    const fs::path barVideo = dir / "a|b.mp4";
    fs::copy_file(video, barVideo);
    const fs::path barFolder = dir / "x|y";
    fs::create_directories(barFolder);
    // The bar is tried in the video's name and in the project's folder, since both paths go into
    // the command line. The other path of each pair is free of bars, so each refusal has a single
    // cause.
    for (const auto& [project, source] : {std::pair{(dir / "p.orvane").string(), barVideo.string()},
                                          std::pair{(barFolder / "p.orvane").string(), video.string()}}) {
        const Prepared p = Prepare({"prepare", project, source});
        EXPECT_EQ(p.r.exitCode, 1) << p.r.out;
        EXPECT_NE(p.r.err.find("\"|\""), std::string::npos) << p.r.err;
        // Nothing may appear on the standard output, where a caller would look for the command
        // line.
        EXPECT_TRUE(p.r.out.empty()) << p.r.out;
    }
    EXPECT_FALSE(fs::exists(dir / "p_orvane_data"));
    EXPECT_FALSE(fs::exists(barFolder / "p_orvane_data"));
}

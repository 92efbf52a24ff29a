// orvane-host source on clips made with ffmpeg, read back through orvane-host overlay:
// a selection's rows are the pictures of its range in ffprobe's presentation order, each
// with its closest key frame; damaged copies end with one line and exit code 1.

#include "HostWriter.h"
#include "OrvaneSelection.h"
#include "OrvaneSource.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace orvane;
using namespace orvane::test;

namespace {

std::filesystem::path Clip()
{
    // Three seconds at 10 pictures a second give pictures 0 to 29. With scene cuts off, key frames
    // fall on 0, 8, 16 and 24, and the B-frames make the stored order differ from the presentation
    // order. The sound adds a second stream, so counts per stream can be told apart.
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=8000", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                      "-bf", "2", "-g", "8", "-sc_threshold", "0", "-c:a", "aac", "-shortest"},
                     "mp4");
}

CommandResult Host(const std::vector<std::string>& args)
{
    // The subcommand is left to the caller, as these tests use both source and overlay.
    std::vector<std::string> argv = {(binDir() / "orvane-host").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

}  // namespace

TEST(HostSourceTool, SelectionRowsAreFfprobesPicturesOfTheRange)
{
    const auto clip = Clip();
    TempDir dir;
    const std::string src = (dir / "clip.src").string();
    writeFile(src, "");
    // A range past the clip's end is refused, and nothing is written.
    const auto refused = Host({"source", src, clip.string(), "Goal: one:5:21:0", "Past:500:600:0"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("selection Past: pictures 500 to 600, but stream 0 has 30"), std::string::npos)
        << refused.err;
    // The refused call also held a valid selection, so the absence of File_s shows that one bad
    // range stops the whole call before anything is stored.
    EXPECT_FALSE(std::filesystem::exists(StreamPath(src, "File_s")));
    // The name itself holds a colon, so the three numbers have to be read from the end: "Goal:
    // one", then 5, 21 and stream 0.
    const auto made = Host({"source", src, clip.string(), "Goal: one:5:21:0", "Start:0:0:0"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    {
        // Such a selection written by another host shows no rows: added to File_s here.
        TOrvaneSource written(src);
        ASSERT_TRUE(written.Load()) << written.LastError();
        std::vector<std::string> records;
        // The records already there are passed on as they are, since File_s is written anew as a
        // whole and they would otherwise be lost.
        for (int32_t i = 0; i < written.SelectionCount(); ++i)
            records.push_back(written.GetSelection(i)->GetRecord());
        // The tenth and thirteenth fields are the range, 500 to 600, far past the clip's 30
        // pictures.
        records.push_back(JoinSelectionRecord(
            {"Past", "16777215", "255", "0", "", "Selection_3", "0", "0", "0", "500", "0", "0", "600"}));
        writeFile(StreamPath(src, "File_s"), host::SelectionBytes(records));
    }

    // ffprobe lists frames in presentation order, so an index into this array is the picture
    // number.
    const QJsonArray frames =
        ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pkt_pos,pkt_size,pict_type,key_frame"}, clip)["frames"]
            .toArray();
    // Packets are counted over both streams, to be compared with the header's count for each
    // stream.
    const QJsonArray packets = ffprobe({"-show_entries", "packet=stream_index"}, clip)["packets"].toArray();
    std::map<int, int64_t> perStream;
    for (const auto& p : packets)
        ++perStream[p.toObject()["stream_index"].toInt()];

    const auto r = Host({"overlay", src, "--selection", "Goal: one", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
    const QJsonObject h = o["header"].toObject();
    EXPECT_EQ(h["Path"].toString().toStdString(), std::filesystem::absolute(clip).string());
    EXPECT_EQ(h["FDimensions"].toString(), "64x48");
    EXPECT_EQ(h["Streams"].toInt(), 2);
    EXPECT_EQ(h["aFrameCount"].toArray()[0].toInteger(), perStream[0]);
    EXPECT_EQ(h["aFrameCount"].toArray()[1].toInteger(), perStream[1]);
    EXPECT_EQ(h["VideoCount"].toInteger(), perStream[0]);
    EXPECT_NE(h["FileInfo"].toString().indexOf("Video: h264"), -1);
    // Two selections came from the tool and the third is the record added above.
    ASSERT_EQ(o["selections"].toArray().size(), 3);
    EXPECT_EQ(o["selections"][0]["name"].toString(), "Goal: one");

    const QJsonArray rows = o["rows"].toArray();
    const int64_t start = 5, end = 21;
    ASSERT_EQ(rows.size(), end - start + 1);
    int64_t lastKey = -1;
    // The loop starts at 0 and not at start, because the key frame of the first rows can lie
    // before the range. The key frame is noted before the early pictures are skipped.
    for (int64_t i = 0; i <= end; ++i) {
        const QJsonObject f = frames[i].toObject();
        if (f["key_frame"].toInt() == 1)
            lastKey = i;
        if (i < start)
            continue;
        SCOPED_TRACE(i);
        const QJsonObject row = rows[i - start].toObject();
        EXPECT_EQ(row["display_picture_number"].toInteger(), i);
        // ffprobe writes these numbers as JSON strings, which toInteger would not convert, so they
        // go through toString first.
        EXPECT_EQ(row["pkt_pos"].toInteger(), f["pkt_pos"].toString().toLongLong());
        EXPECT_EQ(row["pkt_size"].toInteger(), f["pkt_size"].toString().toLongLong());
        EXPECT_EQ(row["pict_type"].toString(), f["pict_type"].toString());
        // A key frame before the range has no row and gives -1. With key frames at 0, 8 and 16,
        // pictures 5 to 7 give -1, 8 to 15 give 3, and 16 to 21 give 11.
        EXPECT_EQ(row["key_row"].toInteger(), lastKey >= start ? lastKey - start : -1);
    }

    // A one-picture selection has one row; a range past the end has none.
    const auto one = Host({"overlay", src, "--selection", "Start", "--json"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const QJsonArray oneRows = QJsonDocument::fromJson(QByteArray::fromStdString(one.out))["rows"].toArray();
    ASSERT_EQ(oneRows.size(), 1);
    // Picture 0 is a key frame, so its row names itself.
    EXPECT_EQ(oneRows[0]["key_row"].toInt(), 0);
    const auto past = Host({"overlay", src, "--selection", "Past", "--json"});
    // Reading such a range is no error: the overlay ends with 0 and prints no rows, whereas the
    // source command refuses to write one.
    ASSERT_EQ(past.exitCode, 0) << past.err;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(past.out))["rows"].toArray().size(), 0);
}

TEST(HostSourceTool, DamagedCopiesGiveOneLineAndExitOne)
{
    const auto clip = Clip();
    TempDir dir;
    const std::string src = (dir / "clip.src").string();
    writeFile(src, "");
    ASSERT_EQ(Host({"source", src, clip.string(), "All:0:29:0"}).exitCode, 0);
    const std::string names[] = {"File_h", "File_s", "File_i"};
    for (const std::string& name : names) {
        const std::string path = StreamPath(src, name);
        const std::string good = readFile(path);
        std::string raised = good;
        // The value is still positive as a signed 32-bit number, so a test for negative sizes
        // alone would not stop it; it has to be held against the bytes that are really there.
        const uint32_t big = 0x7FFFFFF0;
        std::memcpy(raised.data() + (name == "File_h" ? 12 : 0), &big, 4);  // a length or a count
        // The three copies lose their last five bytes, end inside the first four-byte value, or
        // keep their length but claim far more data than they hold.
        for (const std::string& bad : {good.substr(0, good.size() - 5), good.substr(0, 3), raised}) {
            writeFile(path, bad);
            const auto r = Host({"overlay", src, "--selection", "All"});
            EXPECT_EQ(r.exitCode, 1) << name << " " << bad.size();
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            // rfind with position 0 matches only at the start, so the line must open with the
            // tool's name and the damaged file's.
            EXPECT_EQ(r.err.rfind("orvane-host: " + name, 0), 0u) << r.err;
        }
        // The good bytes go back before the next file is damaged, so only one file is bad at a
        // time.
        writeFile(path, good);
    }
    // With everything restored the source loads again, which shows that the failures came from the
    // damage alone.
    EXPECT_EQ(Host({"overlay", src, "--selection", "All"}).exitCode, 0);
    const auto missing = Host({"source", src, (dir / "none.mp4").string(), "All:0:1:0"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("none.mp4"), std::string::npos);
    // Arguments that cannot be used, no clip or a selection without numbers, end with 2; a clip
    // that does not exist is a failure of the run and ends with 1.
    EXPECT_EQ(Host({"source", src}).exitCode, 2);
    EXPECT_EQ(Host({"source", src, clip.string(), "bad-selection"}).exitCode, 2);
}

// orvane-host overlay on sources laid out as the host writes them: what it prints is what
// the overlay loads, and damage ends it with one line and exit code 1.

#include "HostWriter.h"
#include "SQLiteTable.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace orvane;
using namespace orvane::test;

namespace {

// A source built file by file without the host's own command, so each test knows every value in
// it. dir is declared before file because members are initialized in that order and file is made
// from dir.
struct Source {
    TempDir dir;
    std::string file = (dir / "clip.src").string();

    Source()
    {
        writeFile(StreamPath(file, "File_h"), HeaderBytes(HostHeader{}));
        // In the first record the tenth and thirteenth fields, 2 and 4, are the start and end the
        // tool must print; the fourth field of the second record is its stream, 1.
        writeFile(StreamPath(file, "File_s"),
                  SelectionBytes({"Middle|1|2|0|1:1:0|Selection_1|0|3|0|2|6|0|4", "Other|1|2|1"}));
        // Key frames at pictures 0 and 3 of stream 0.
        writeFile(StreamPath(file, "File_i"), KeyFrameBytes({{1, 0, 100, 0, 10, 0, 1, 0}, {4, 3, 400, 3, 40, 3, 1, 0}}));
        std::string sql = "CREATE TABLE [stream] (";
        // The columns come from the program's own field list, so the table follows when that list
        // changes. The comma is left out only before pkt_id, so pkt_id has to stand first in the
        // list or the SQL is malformed.
        for (const TSQLiteField& f : SQLiteTableFields)
            sql += std::string(f.name == "pkt_id" ? "" : ", ") + std::string(f.name);
        sql += ");";
        const char* types = "IBBIPP";
        // Each value follows from i, so the tests can work out what to expect: i = 3 gives pkt_id
        // 4, pkt_pos 400, pkt_size 40 and type I, which agrees with the second key frame record
        // above.
        for (int i = 0; i < 6; ++i)
            sql += "INSERT INTO [stream] (pkt_id, media_type, stream_index, display_picture_number, pkt_pos, "
                   "pkt_size, pkt_pts, pict_type) VALUES (" +
                   std::to_string(i + 1) + ", 'video', 0, " + std::to_string(i) + ", " + std::to_string(100 * (i + 1)) +
                   ", " + std::to_string(10 * (i + 1)) + ", " + std::to_string(i) + ", '" + types[i] + "');";
        // The sqlite3 command must be on the path. The check is an EXPECT because gtest's ASSERT
        // macros return from the function and cannot be used in a constructor.
        const auto r = run({"sqlite3", StreamPath(file, "File_bin"), sql});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
};

CommandResult Host(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {(binDir() / "orvane-host").string(), "overlay"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

}  // namespace

TEST(HostOverlayTool, PrintsWhatTheOverlayLoads)
{
    Source s;
    // The name is given in lower case while the record says "Middle", so this also checks that
    // case is ignored.
    const auto r = Host({s.file, "--selection", "middle", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
    // A default header is what the fixture wrote to File_h, so its fields serve as the expected
    // values.
    const HostHeader h;
    EXPECT_EQ(o["header"]["Path"].toString().toStdString(), h.Path);
    EXPECT_EQ(o["header"]["FileInfo"].toString().toStdString(), h.FileInfo);
    EXPECT_EQ(o["header"]["VideoSize"].toInteger(), h.Counts[4]);
    EXPECT_EQ(o["header"]["aFrameCount"].toArray().size(), 2);
    const QJsonArray sels = o["selections"].toArray();
    ASSERT_EQ(sels.size(), 2);
    EXPECT_EQ(sels[0]["name"].toString(), "Middle");
    EXPECT_EQ(sels[0]["start"].toInt(), 2);
    EXPECT_EQ(sels[0]["end"].toInt(), 4);
    EXPECT_EQ(sels[1]["stream"].toInt(), 1);
    const QJsonArray rows = o["rows"].toArray();
    ASSERT_EQ(rows.size(), 3);  // pictures 2, 3 and 4
    const int64_t dpn[] = {2, 3, 4}, key[] = {-1, 1, 1};  // picture 2's key frame (0) is outside the rows
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i]["display_picture_number"].toInteger(), dpn[i]);
        EXPECT_EQ(rows[i]["pkt_pos"].toInteger(), 100 * (dpn[i] + 1));
        EXPECT_EQ(rows[i]["pkt_size"].toInteger(), 10 * (dpn[i] + 1));
        EXPECT_EQ(rows[i]["pkt_pts"].toInteger(), dpn[i]);
        // key_row counts printed rows, not pictures: picture 3 is row 1, so it and picture 4 both
        // give 1.
        EXPECT_EQ(rows[i]["key_row"].toInteger(), key[i]);
    }
    EXPECT_EQ(rows[1]["pict_type"].toString(), "I");

    const auto text = Host({s.file, "--selection", "Middle"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("header\tPath\t/media/clip.mp4\n"), std::string::npos);
    // The line break in the note is printed as a backslash and an n, which keeps each record of
    // the text form on one line.
    EXPECT_NE(text.out.find("header\tNotes\tfirst note\\nsecond\n"), std::string::npos);
    EXPECT_NE(text.out.find("selection\tMiddle\t2\t4\t0\n"), std::string::npos);
    EXPECT_NE(text.out.find("row\t3\t3\t400\t40\tI\t1\n"), std::string::npos);
}

TEST(HostOverlayTool, DamageEndsWithOneLineAndExitOne)
{
    Source s;
    // Standard output must stay empty, so a caller never takes partial output for a result. The
    // mentioned text ties the failure to the file damaged in that step.
    auto expectFailure = [&](const std::vector<std::string>& args, const std::string& mentions) {
        const auto r = Host(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(mentions), std::string::npos) << r.err;
    };
    expectFailure({s.file, "--selection", "nope"}, "no selection named");
    // The intact bytes are kept and written back after the cut, so the next step fails for its own
    // reason and not for this one.
    const std::string header = readFile(StreamPath(s.file, "File_h"));
    writeFile(StreamPath(s.file, "File_h"), header.substr(0, header.size() / 2));
    expectFailure({s.file, "--json"}, "File_h");
    writeFile(StreamPath(s.file, "File_h"), header);
    writeFile(StreamPath(s.file, "File_i"), KeyFrameBytes({{1, 0, 100, 0, 10, 0, 1, 0}}, 5));
    expectFailure({s.file}, "File_i");
    // A list without key frames replaces the damaged one, which leaves the missing table as the
    // only cause of the next failure.
    writeFile(StreamPath(s.file, "File_i"), KeyFrameBytes({}));
    run({"sqlite3", StreamPath(s.file, "File_bin"), "DROP TABLE [stream];"});
    // The database is still a readable file here, only without its table, and that must be
    // reported like other damage.
    expectFailure({s.file, "--selection", "Middle"}, "File_bin");
    // Wrong usage, here no source at all, has its own exit code, apart from the 1 for damaged
    // data.
    EXPECT_EQ(Host({}).exitCode, 2);
}

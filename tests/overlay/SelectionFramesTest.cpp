// The packet query against real SQLite packet tables made with the sqlite3 tool, and
// against a clip's packets as ffprobe reports them.

#include "IFrameRecords.h"
#include "SQLiteTable.h"
#include "SelectionFrames.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include <sys/stat.h>

using namespace orvane;
using namespace orvane::test;

namespace {

// Builds the table from SQLiteTableFields, so its columns follow the list the code itself uses.
// The separator is left out for pkt_id alone, which gives valid SQL only while pkt_id is the first
// entry.
std::string CreateTableSql()
{
    std::string sql = "CREATE TABLE [stream] (";
    for (const TSQLiteField& f : SQLiteTableFields) {
        if (f.name != "pkt_id")
            sql += ", ";
        // A kind other than skText or skDouble becomes INTEGER, so a new kind stored differently
        // needs its own branch here.
        sql += std::string(f.name) + (f.kind == skText ? " TEXT" : f.kind == skDouble ? " REAL" : " INTEGER");
    }
    return sql + ");";
}

// One packet to insert. Rows are written as brace lists, so the order of the fields matters: dpn
// goes to display_picture_number and seek to actual_pkt_pts_seek.
struct Row {
    int64_t pkt_id;
    std::string media_type;
    int stream_index;
    int64_t dpn, pos, size, pts, seek;
    std::string pict;  // "NULL" for none
};

// Puts the inserts into one transaction. The strings go between quotes as they are, so they must
// hold no apostrophe. A pict of "NULL" is written bare and becomes an SQL NULL, while "" becomes
// an empty string; columns not named here stay NULL.
std::string InsertSql(const std::vector<Row>& rows)
{
    std::string sql = "BEGIN;";
    for (const Row& r : rows) {
        sql += "INSERT INTO [stream] (pkt_id, media_type, stream_index, display_picture_number, pkt_pos, pkt_size, "
               "pkt_pts, actual_pkt_pts_seek, pict_type) VALUES (" +
               std::to_string(r.pkt_id) + ",'" + r.media_type + "'," + std::to_string(r.stream_index) + "," +
               std::to_string(r.dpn) + "," + std::to_string(r.pos) + "," + std::to_string(r.size) + "," +
               std::to_string(r.pts) + "," + std::to_string(r.seek) + "," +
               (r.pict == "NULL" ? r.pict : "'" + r.pict + "'") + ");";
    }
    return sql + "COMMIT;";
}

// Creates the database file if there is none. The ASSERT returns from this helper only, so the
// calling test runs on after a failure.
void Sqlite(const std::string& db, const std::string& sql)
{
    const auto r = run({"sqlite3", db, sql});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Each call sets start, end and stream anew on one shared object and returns a reference to it.
// Use the result before calling again, since two results held together would both show the later
// range.
const TOrvaneSelection& Range(int64_t start, int64_t end, int32_t stream)
{
    static TOrvaneSelection s("range");
    s.SetStartVideo(0, 0, start);
    s.SetEndVideo(0, 0, end);
    s.SetStreamIndex(stream);
    return s;
}

// Keeps the index order, so comparing with a list checks the sorting as well as which rows were
// taken.
std::vector<int64_t> Ids(const TFrameRecords& f)
{
    std::vector<int64_t> out;
    for (int32_t i = 0; i < f.Count(); ++i)
        out.push_back(f.GetRecordBy_Index(i)->pkt_id);
    return out;
}

}  // namespace

TEST(SelectionFrames, RowsOfTheSelectionsStreamAndRangeInDisplayOrder)
{
    TempDir dir;
    const std::string db = StreamPath((dir / "src").string(), "File_bin");
    Sqlite(db, CreateTableSql());
    // Stored in decoding order, with audio and a second video stream in between.
    Sqlite(db, InsertSql({{1, "video", 0, 0, 100, 10, 0, 0, "I"},
                          {2, "video", 0, 3, 110, 11, 3, 30, "P"},
                          {3, "audio", 0, 1, 120, 12, 0, 0, ""},
                          {4, "video", 0, 1, 130, 13, 1, 10, "B"},
                          {5, "video", 1, 1, 140, 14, 1, 10, "I"},
                          {6, "video", 0, 2, 150, 15, 2, 20, "NULL"},
                          {7, "video", 0, 4, 160, 16, 4, 40, "P"}}));
    // Taken after the last write by the tool, so any later difference comes from the queries.
    const auto before = readFile(db);
    TFrameRecords f;
    std::string error;
    // Pictures 1 to 3 of stream 0 are packets 4, 6 and 2. Packet 3 also has stream 0 and picture
    // 1, but it is audio and must stay out.
    ASSERT_TRUE(LoadSelectionFrames(db, Range(1, 3, 0), f, &error)) << error;
    EXPECT_EQ(Ids(f), (std::vector<int64_t>{4, 6, 2}));  // both ends included, stream 0 only
    // Packet 2 comes last. Its position, size, pts and seek values are 110, 11, 3 and 30, all
    // different, so columns swapped among these four would show.
    const TFrameRecord* r = f.GetRecordBy_Index(2);
    // The index is the place in the result, which here happens to equal pkt_id.
    EXPECT_EQ(r->Idx(), 2);
    EXPECT_EQ(r->pkt_pos, 110);
    EXPECT_EQ(r->pkt_size, 11);
    EXPECT_EQ(r->pkt_pts, 3);
    EXPECT_EQ(r->actual_pkt_pts_seek, 30);
    EXPECT_EQ(r->display_picture_number, 3);
    EXPECT_EQ(r->stream_index, 0);
    EXPECT_EQ(r->pict_type, "P");
    EXPECT_EQ(f.GetRecordBy_Index(1)->pict_type, "");  // no text in the column
    // The key is position and size: 130 and 13 belong to packet 4, the first in display order.
    EXPECT_EQ(f.GetRecordBy_Key(130, 13), f.GetRecordBy_Index(0));

    ASSERT_TRUE(LoadSelectionFrames(db, Range(1, 1, 1), f));
    EXPECT_EQ(Ids(f), (std::vector<int64_t>{5}));  // a one-picture selection has one row
    // Packets 3, 4 and 5 all have picture 1; leaving the stream open still does not let the audio
    // packet in.
    ASSERT_TRUE(LoadSelectionFrames(db, Range(1, 1, -1), f));
    EXPECT_EQ(Ids(f), (std::vector<int64_t>{4, 5}));  // no stream chosen: every stream
    // A range without pictures is a success with no rows, not a failure.
    ASSERT_TRUE(LoadSelectionFrames(db, Range(50, 60, 0), f));
    EXPECT_EQ(f.Count(), 0);
    // A stream that is a link to the database is read through it.
    const std::string link = StreamPath((dir / "linked").string(), "File_bin");
    std::filesystem::create_symlink(db, link);
    ASSERT_TRUE(LoadSelectionFrames(link, Range(1, 3, 0), f));
    EXPECT_EQ(Ids(f), (std::vector<int64_t>{4, 6, 2}));

    // The database is only read: not a byte changed, no journal left.
    EXPECT_EQ(readFile(db), before);
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
}

TEST(SelectionFrames, FailuresLeaveNoRowsAndCreateNothing)
{
    TempDir dir;
    const std::string src = (dir / "src").string();
    const std::string db = StreamPath(src, "File_bin");
    TFrameRecords f;
    // Gives the list a row beforehand, so that a count of 0 after the failed query proves it was
    // cleared.
    f.AddRecord(1, 2, 3, 4, "I", 5);
    std::string error;
    EXPECT_FALSE(LoadSelectionFrames(db, Range(0, 5, 0), f, &error));
    EXPECT_NE(error.find("File_bin"), std::string::npos);
    // SQLite's default open mode would create the missing file.
    EXPECT_FALSE(std::filesystem::exists(db));  // never created
    EXPECT_EQ(f.Count(), 0);

    // The file comes into being here, as a valid database that lacks the stream table, so the
    // failure moves from opening to the query.
    Sqlite(db, "CREATE TABLE other (x INTEGER);");
    f.AddRecord(1, 2, 3, 4, "I", 5);
    EXPECT_FALSE(LoadSelectionFrames(db, Range(0, 5, 0), f, &error));
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;
    EXPECT_EQ(f.Count(), 0);  // the old rows do not pass for the new selection's

    writeFile(db, "this is not a database, only some bytes long enough to look like one........");
    EXPECT_FALSE(LoadSelectionFrames(db, Range(0, 5, 0), f, &error));
    EXPECT_FALSE(error.empty());

    // Only a regular file is read, and nothing else under the name is waited on: a pipe no
    // one writes would hold the query in open() for ever, a device would feed it without end.
    const std::string pipe = StreamPath((dir / "pipe").string(), "File_bin");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string device = StreamPath((dir / "device").string(), "File_bin");
    // The link has to be judged by its target: the first test reads through a link to a regular
    // file, while this one must be refused.
    std::filesystem::create_symlink("/dev/zero", device);
    const std::string folder = StreamPath((dir / "folder").string(), "File_bin");
    std::filesystem::create_directory(folder);
    // Deduction turns the literals into const char*, so the three pairs share one type although
    // the texts differ in length, as the braced list requires.
    for (const auto& [path, why] : {std::pair{pipe, "not a regular file"}, std::pair{device, "not a regular file"},
                                    std::pair{folder, "Is a directory"}}) {
        SCOPED_TRACE(path);
        f.AddRecord(1, 2, 3, 4, "I", 5);
        EXPECT_FALSE(LoadSelectionFrames(path, Range(0, 5, 0), f, &error));
        EXPECT_EQ(error, "File_bin: cannot open " + path + ": " + why);
        EXPECT_EQ(f.Count(), 0);
    }
}

// A query told to stop (its selection is no longer wanted, or the program ends) stops
// however long its table, and leaves no rows.
TEST(SelectionFrames, AQueryToldToStopStops)
{
    TempDir dir;
    const std::string db = StreamPath((dir / "src").string(), "File_bin");
    // The recursion adds 1 while x is below 5000, so x runs from 1 to 5000 and gives one picture
    // per number.
    Sqlite(db, CreateTableSql() +
                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
                   "INSERT INTO [stream] (pkt_id, media_type, stream_index, display_picture_number) "
                   "SELECT x, 'video', 0, x FROM n;");
    std::atomic<bool> stop{false};
    TFrameRecords f;
    std::string error;
    // With the flag still false the whole table loads, which shows that passing a flag does not by
    // itself end a query.
    ASSERT_TRUE(LoadSelectionFrames(db, Range(1, 5000, 0), f, &error, &stop)) << error;
    EXPECT_EQ(f.Count(), 5000);
    // Set before the call, so the outcome does not depend on timing between threads.
    stop = true;
    EXPECT_FALSE(LoadSelectionFrames(db, Range(1, 5000, 0), f, &error, &stop));
    EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
    EXPECT_EQ(f.Count(), 0);
}

TEST(SelectionFrames, RowsMatchFfprobesFramesAndTheirKeyFrames)
{
    // Three seconds at 10 frames a second give 30 pictures. B-frames make file order differ from
    // display order, and with scene cuts off the key frames fall at 0, 8, 16 and 24.
    const auto clip = makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "3", "-pix_fmt", "yuv420p",
                                 "-c:v", "libx264", "-bf", "2", "-g", "8", "-sc_threshold", "0"},
                                "mp4");
    // The host's view: packets in file order, numbered in presentation order by their pts.
    const QJsonArray packets =
        ffprobe({"-select_streams", "v:0", "-show_entries", "packet=pts,pos,size,flags"}, clip)["packets"].toArray();
    const QJsonArray frames =
        ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pkt_pos,pkt_size,pict_type,key_frame"}, clip)["frames"]
            .toArray();
    ASSERT_GT(frames.size(), 20);
    std::vector<int64_t> ptsSorted;
    for (const auto& p : packets)
        ptsSorted.push_back(p.toObject()["pts"].toInteger());
    std::sort(ptsSorted.begin(), ptsSorted.end());
    // Packets carry no picture type, so it is taken from the frames and joined by file position.
    std::map<int64_t, std::string> pictByPos;
    for (const auto& fr : frames)
        pictByPos[fr.toObject()["pkt_pos"].toString().toLongLong()] = fr.toObject()["pict_type"].toString().toStdString();

    std::vector<Row> rows;
    TIFrameRecords keys;
    for (const auto& p : packets) {
        const QJsonObject o = p.toObject();
        // ffprobe's JSON has pts as a number but pos and size as strings, hence the two ways of
        // reading them.
        const int64_t pts = o["pts"].toInteger(), pos = o["pos"].toString().toLongLong(),
                      size = o["size"].toString().toLongLong();
        // The number of smaller pts values is the display number: with 0, 512 and 1024, a pts of
        // 1024 gives 2. This needs distinct pts values.
        const int64_t dpn = std::lower_bound(ptsSorted.begin(), ptsSorted.end(), pts) - ptsSorted.begin();
        rows.push_back({static_cast<int64_t>(rows.size()) + 1, "video", 0, dpn, pos, size, pts, pts, pictByPos[pos]});
        // Must follow the push_back, because the key record takes its pkt_id from the row just
        // added.
        if (o["flags"].toString().startsWith('K'))
            keys.AddRecord(rows.back().pkt_id, dpn, pos, pts, size, pts, 1, 0);
    }
    TMemoryStream keyStream;
    keys.SaveToStream(keyStream);
    TIFrameRecords loadedKeys;
    // Writing leaves the position at the end, so loading needs the rewind.
    keyStream.SetPosition(0);
    ASSERT_TRUE(loadedKeys.LoadFromStream(keyStream));

    TempDir dir;
    const std::string db = StreamPath((dir / "src").string(), "File_bin");
    Sqlite(db, CreateTableSql());
    Sqlite(db, InsertSql(rows));

    const int64_t start = 5, end = 21;
    TFrameRecords f;
    std::string error;
    ASSERT_TRUE(LoadSelectionFrames(db, Range(start, end, 0), f, &error)) << error;
    ASSERT_EQ(f.Count(), end - start + 1);
    int64_t lastKey = -1;
    // Starts at 0 rather than at start, so that lastKey is known on entering the range: picture 5
    // depends on key frame 0.
    for (int64_t i = 0; i <= end; ++i) {
        const QJsonObject fr = frames[i].toObject();
        if (fr["key_frame"].toInt() == 1)
            lastKey = i;
        if (i < start)
            continue;
        // Frames come in display order, so frame i is picture i, and picture 5 is at index 0 of
        // the result.
        const TFrameRecord* r = f.GetRecordBy_Index(i - start);
        SCOPED_TRACE(i);
        EXPECT_EQ(r->display_picture_number, i);
        EXPECT_EQ(r->pkt_pos, fr["pkt_pos"].toString().toLongLong());
        EXPECT_EQ(r->pkt_size, fr["pkt_size"].toString().toLongLong());
        EXPECT_EQ(r->pict_type, fr["pict_type"].toString().toStdString());
        const TIFrameRecord* k = loadedKeys.GetClosestIFrame(r->display_picture_number, r->stream_index);
        ASSERT_NE(k, nullptr);
        // The closest key frame is the last one at or before the picture, not the nearest: picture
        // 7 expects 0 although 8 is nearer.
        EXPECT_EQ(k->display_picture_number, lastKey);
    }
}

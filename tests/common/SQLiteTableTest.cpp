/*
 * Checks a table row whose fields are reached through SQLiteTableFields, a list pairing column
 * names with a kind and a pointer to member. The first test fills a row by column position and
 * compares named fields with their expected numbers, so a misplaced entry shows up. The second
 * builds the CREATE and INSERT statements from the same list, stores rows through the SQLite C API
 * and reads them back with Python by column name. One row object serves several inserts, so values
 * not set again carry over into the next record.
 */
#include "SQLiteTable.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <set>

using namespace orvane;
using orvane::test::run;
using orvane::test::TempDir;

namespace {

// Distinct value per column, derived from its position (1-based).
void fillByPosition(TSQLiteTable& row, int rowNo)
{
    for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
        const int n = static_cast<int>(i) + 1 + 100 * rowNo;
        // The lambda is compiled for each pointer type the variant can hold, and if constexpr
        // drops the branches that would not compile, such as assigning text to a number. With
        // rowNo 0, column 7 gets 7.5 and column 25 gets "c25".
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(row.*member)>;
                if constexpr (std::is_same_v<T, std::string>)
                    row.*member = "c" + std::to_string(n);
                else if constexpr (std::is_same_v<T, double>)
                    row.*member = n + 0.5;
                else
                    row.*member = static_cast<T>(n);
            },
            SQLiteTableFields[i].member);
    }
}

}  // namespace

TEST(SQLiteTable, FieldTableMatchesTheFields)
{
    TSQLiteTable row;
    fillByPosition(row, 0);
    // Spot checks against the column positions of the packet table.
    EXPECT_EQ(row.pkt_id, 1);
    EXPECT_EQ(row.media_type, "c2");
    EXPECT_EQ(row.stream_index, 4);
    EXPECT_EQ(row.pkt_pts_time, 7.5);
    EXPECT_EQ(row.pkt_pos, 14);
    EXPECT_EQ(row.pkt_size, 15);
    EXPECT_EQ(row.pict_type, "c25");
    EXPECT_EQ(row.display_picture_number, 27);
    EXPECT_EQ(row.no_pic, 34);
    EXPECT_EQ(row.actual_pkt_pts_seek, 45);
    EXPECT_EQ(row.actual_fps, 48.5);
    EXPECT_EQ(row.stream_name, "c50");

    std::set<std::string_view> names;
    for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
        EXPECT_EQ(SQLiteTableFields[i].name, SQLiteTableColumnNames[i]);
        // The second test picks the SQL type by kind but the bound value by member, so the two
        // must agree for each column.
        EXPECT_EQ(static_cast<size_t>(SQLiteTableFields[i].kind), SQLiteTableFields[i].member.index());
        names.insert(SQLiteTableFields[i].name);
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(SQLiteTableColumnNames.front(), "pkt_id");
    EXPECT_EQ(SQLiteTableColumnNames.back(), "stream_name");
    ASSERT_NE(FindSQLiteTableField("pkt_pos"), nullptr);
    EXPECT_EQ(FindSQLiteTableField("pkt_pos")->kind, skInt64);
    // Lookup is case-sensitive, and an unknown name gives a null pointer.
    EXPECT_EQ(FindSQLiteTableField("PKT_POS"), nullptr);

    // The row is a carrier: Append clears nothing.
    row.Append();
    EXPECT_EQ(row.pkt_pos, 14);
    row.Post();
    EXPECT_EQ(row.stream_name, "c50");
}

TEST(SQLiteTable, RowsStoredByColumnNameReadBackBySQLite)
{
    TempDir dir;
    const std::string file = (dir / "File_bin").string();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);

    std::string create = "CREATE TABLE [stream] (";
    std::string insert = "INSERT INTO [stream] VALUES (";
    for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
        // Indexed by kind, so the entries must follow the order of the kind values; two integer
        // kinds share INTEGER.
        static const char* const types[] = {"INTEGER", "INTEGER", "REAL", "TEXT"};
        create += (i ? ", " : "") + std::string(SQLiteTableFields[i].name) + " " + types[SQLiteTableFields[i].kind];
        insert += i ? ", ?" : "?";
    }
    ASSERT_EQ(sqlite3_exec(db.get(), (create + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), (insert + ")").c_str(), -1, &st, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);

    auto store = [&](const TSQLiteTable& row) {
        // A statement that has been stepped must be reset before its parameters can be bound
        // again.
        sqlite3_reset(stmt.get());
        for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
            const int col = static_cast<int>(i) + 1;
            std::visit(
                [&](auto member) {
                    using T = std::remove_cvref_t<decltype(row.*member)>;
                    // SQLITE_TRANSIENT makes SQLite copy the text, so the row may change
                    // afterwards.
                    if constexpr (std::is_same_v<T, std::string>)
                        sqlite3_bind_text(stmt.get(), col, (row.*member).c_str(), -1, SQLITE_TRANSIENT);
                    else if constexpr (std::is_same_v<T, double>)
                        sqlite3_bind_double(stmt.get(), col, row.*member);
                    else
                        sqlite3_bind_int64(stmt.get(), col, row.*member);
                },
                SQLiteTableFields[i].member);
        }
        ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE);
    };

    // One object carries every row; fields not set again keep the last row's value.
    TSQLiteTable row;
    row.Append();
    fillByPosition(row, 0);
    row.media_type = "video";
    store(row);
    row.Post();
    row.Append();
    row.pkt_id = 2;
    row.pkt_pos = 4096;
    row.pkt_size = 777;
    row.display_picture_number = 0;
    store(row);
    row.Post();
    row.Append();
    row.pkt_id = 3;
    row.media_type = "audio";
    store(row);
    row.Post();
    // The statement has to be finalized first, or sqlite3_close returns SQLITE_BUSY. release gives
    // up ownership, so the deleter does not close the handle a second time.
    stmt.reset();
    ASSERT_EQ(sqlite3_close(db.release()), SQLITE_OK);

    const std::string code =
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1])\n"
        "q = c.execute(\"select pkt_id, pkt_pos, actual_pkt_pts_seek, display_picture_number, stream_index, \"\n"
        "              \"pkt_size, pkt_pts, pict_type from [stream] where media_type = 'video' \"\n"
        "              \"order by display_picture_number\")\n"
        "for r in q: print('|'.join(str(v) for v in r))\n"
        "print(','.join(d[1] for d in c.execute('pragma table_info([stream])')))\n";
    const auto r = run({"python3", "-c", code, file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string names;
    for (const std::string_view n : SQLiteTableColumnNames)
        names += (names.empty() ? "" : ",") + std::string(n);
    // Record 2 comes first because its display_picture_number is 0 against 27. Its stream_index 4,
    // pkt_pts 6 and pict_type c25 were carried over from record 1, and record 3 is filtered out as
    // audio.
    EXPECT_EQ(r.out, "2|4096|45|0|4|777|6|c25\n"
                     "1|14|45|27|4|15|6|c25\n" +
                         names + "\n");
}

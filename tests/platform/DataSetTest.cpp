// The data set the table builders write into: rows begun by Append, stored by Post or
// discarded by Cancel, in memory and in a real SQLite table read back by Python's sqlite3.
#include "DataSet.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace orvane::test {
namespace {

const std::vector<std::string> kNames{"id", "name", "size", "seconds"};
const std::vector<std::string> kTypes{"INTEGER", "TEXT", "INTEGER", "REAL"};

// The same steps on either kind: a posted row, a cancelled one (partly written), one
// with an unwritten field, a Cancel with no row open, then a last posted row.
void WriteRows(TDataSet& ds) {
    ds.Append();
    ds.SetInt64(0, 1);
    ds.SetText(1, "first");
    ds.SetInt32(2, 10);
    ds.SetFloat(3, 0.5);
    ds.Post();
    EXPECT_FALSE(ds.Editing());

    ds.Append();
    ds.SetInt64(0, 2);
    ds.SetText(1, "dropped");
    EXPECT_TRUE(ds.Editing());
    ds.Cancel();
    EXPECT_FALSE(ds.Editing());
    // Nothing is open after a Cancel: a Post now is a caller's mistake.
    EXPECT_THROW(ds.Post(), std::logic_error);
    ds.Cancel();  // no row open: nothing happens

    ds.Append();
    ds.SetInt64(0, 3);
    ds.SetText(1, "");
    ds.Post();

    // A row begun after a Cancel starts empty, not with the cancelled row's fields.
    ds.Append();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ds.Field(1)));
    ds.SetInt64(0, 4);
    ds.Post();
}

TEST(DataSet, CancelDiscardsTheRowInMemory) {
    TMemDataSet ds(kNames);
    WriteRows(ds);
    const auto& rows = ds.Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::get<int64_t>(rows[0][0]), 1);
    EXPECT_EQ(std::get<std::string>(rows[0][1]), "first");
    EXPECT_EQ(std::get<int32_t>(rows[0][2]), 10);
    EXPECT_EQ(std::get<double>(rows[0][3]), 0.5);
    EXPECT_EQ(std::get<int64_t>(rows[1][0]), 3);
    EXPECT_EQ(std::get<std::string>(rows[1][1]), "");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[1][2]));
    EXPECT_EQ(std::get<int64_t>(rows[2][0]), 4);
    EXPECT_THROW(ds.SetInt64(4, 0), std::out_of_range);
}

TEST(DataSet, CancelDiscardsTheRowInSQLite) {
    TempDir dir;
    const auto db = dir / "rows.db";
    {
        TSQLiteDataSet ds(db.string(), "rows", kNames, kTypes);
        WriteRows(ds);
        // A row left open when the data set goes is not stored either.
        ds.Append();
        ds.SetInt64(0, 5);
    }
    const CommandResult out =
        run({"python3", "-c",
             "import sqlite3,sys\n"
             "for r in sqlite3.connect(sys.argv[1]).execute('SELECT id,name,size,seconds FROM rows ORDER BY rowid'):"
             " print(repr(r))",
             db.string()});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, "(1, 'first', 10, 0.5)\n(3, '', None, None)\n(4, None, None, None)\n");

    // Names go into the SQL text: anything but a plain identifier is refused before the
    // file is touched.
    EXPECT_THROW(TSQLiteDataSet((dir / "x.db").string(), "rows; DROP TABLE rows", kNames, kTypes),
                 std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.db"));
}

}  // namespace
}  // namespace orvane::test

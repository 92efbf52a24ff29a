/*
 * Collects a row field by field and hands the finished row to the derived class; the SQLite kind
 * inserts it with one statement prepared at construction. FEditing marks a row as open from Append
 * until Post or Cancel. The SQLite kind keeps a transaction open from its constructor on, and
 * Commit ends it and begins the next, so rows are written in batches rather than each in a
 * transaction of its own.
 */
#include "DataSet.h"

#include <sqlite3.h>

#include <cctype>
#include <stdexcept>

namespace orvane {

namespace {

// Names go into the SQL text itself, so only plain identifiers are accepted.
void CheckIdentifier(const std::string& name) {
    bool ok = !name.empty();
    // Read as unsigned char because isalnum is undefined for negative values. "frame_no" passes;
    // "a]b" throws, so a table name cannot close the brackets put around it.
    for (unsigned char c : name) ok = ok && (std::isalnum(c) || c == '_');
    if (!ok) throw std::invalid_argument("data set: invalid table or column name \"" + name + "\"");
}

}  // namespace

TDataSet::TDataSet(std::vector<std::string> fieldNames) : FFieldNames(std::move(fieldNames)) {}

void TDataSet::Append() {
    FRow.assign(FFieldNames.size(), TFieldValue{});
    FEditing = true;
}

void TDataSet::Set(int field, TFieldValue v) {
    if (!FEditing) Append();
    if (field < 0 || field >= FieldCount())
        throw std::out_of_range("data set: field " + std::to_string(field) + " of " + std::to_string(FieldCount()));
    FRow[static_cast<size_t>(field)] = std::move(v);
}

const TFieldValue& TDataSet::Field(int field) const {
    // Checked against FRow, not FieldCount: before the first Append and after Cancel every
    // position throws, while a posted row stays readable until the next Append.
    if (field < 0 || field >= static_cast<int>(FRow.size()))
        throw std::out_of_range("data set: field " + std::to_string(field) + " of the present row");
    return FRow[static_cast<size_t>(field)];
}

void TDataSet::Post() {
    if (!FEditing) throw std::logic_error("data set: Post without Append");
    // When StoreRow throws, FEditing stays true, so the row can be posted again or cancelled.
    StoreRow(FRow);
    FEditing = false;
}

void TDataSet::Cancel() {
    FRow.clear();
    FEditing = false;
}

TSQLiteDataSet::TSQLiteDataSet(const std::string& fileName, const std::string& tableName,
                               std::vector<std::string> fieldNames, const std::vector<std::string>& fieldTypes)
    : TDataSet(std::move(fieldNames)) {
    CheckIdentifier(tableName);
    if (fieldTypes.size() != FieldNames().size()) throw std::invalid_argument("data set: one type per field is needed");
    std::string create = "CREATE TABLE IF NOT EXISTS [" + tableName + "] (";
    std::string insert = "INSERT INTO [" + tableName + "] VALUES (";
    for (size_t i = 0; i < FieldNames().size(); ++i) {
        CheckIdentifier(FieldNames()[i]);
        const std::string& t = fieldTypes[i];
        if (t != "TEXT" && t != "INTEGER" && t != "REAL") throw std::invalid_argument("data set: column type " + t);
        // Table "t" with columns a INTEGER and b TEXT gives "CREATE TABLE IF NOT EXISTS [t] (a
        // INTEGER, b TEXT)" and "INSERT INTO [t] VALUES (?,?)".
        create += (i ? ", " : "") + FieldNames()[i] + " " + t;
        insert += i ? ",?" : "?";
    }
    create += ")";
    insert += ")";
    // A failed open can still leave a handle that needs closing, so its result is checked inside
    // the try.
    const int rc = sqlite3_open_v2(fileName.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    try {
        Check(rc, ("open " + fileName).c_str());
        Check(sqlite3_exec(FDb, create.c_str(), nullptr, nullptr, nullptr), "create table");
        Check(sqlite3_prepare_v2(FDb, insert.c_str(), -1, &FInsert, nullptr), "prepare insert");
        Check(sqlite3_exec(FDb, "BEGIN", nullptr, nullptr, nullptr), "begin");
        FInTransaction = true;
    } catch (...) {
        // The destructor does not run for a constructor that throws. Both calls accept null, so a
        // failure at any step ends here.
        sqlite3_finalize(FInsert);
        sqlite3_close_v2(FDb);
        throw;
    }
}

TSQLiteDataSet::~TSQLiteDataSet() {
    if (FInTransaction) sqlite3_exec(FDb, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(FInsert);
    sqlite3_close_v2(FDb);
}

void TSQLiteDataSet::Check(int rc, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    throw std::runtime_error(std::string("data set: ") + what + ": " + (FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(rc)));
}

void TSQLiteDataSet::Commit() {
    if (!FInTransaction) return;
    Check(sqlite3_exec(FDb, "COMMIT", nullptr, nullptr, nullptr), "commit");
    // Cleared between the two statements: if BEGIN fails, the destructor does not commit a
    // transaction that was never opened.
    FInTransaction = false;
    Check(sqlite3_exec(FDb, "BEGIN", nullptr, nullptr, nullptr), "begin");
    FInTransaction = true;
}

void TSQLiteDataSet::StoreRow(const std::vector<TFieldValue>& row) {
    // A statement that was stepped must be reset before it is bound again. Clearing the bindings
    // stops values of the previous row from showing up in fields this row leaves empty.
    sqlite3_reset(FInsert);
    sqlite3_clear_bindings(FInsert);
    for (size_t i = 0; i < row.size(); ++i) {
        const int col = static_cast<int>(i) + 1;
        const TFieldValue& v = row[i];
        // An empty field matches no branch and stays NULL. SQLITE_TRANSIENT makes SQLite copy the
        // text.
        if (const auto* s = std::get_if<std::string>(&v))
            sqlite3_bind_text(FInsert, col, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        else if (const auto* a = std::get_if<int32_t>(&v))
            sqlite3_bind_int64(FInsert, col, *a);
        else if (const auto* b = std::get_if<int64_t>(&v))
            sqlite3_bind_int64(FInsert, col, *b);
        else if (const auto* d = std::get_if<double>(&v))
            sqlite3_bind_double(FInsert, col, *d);
    }
    Check(sqlite3_step(FInsert), "insert");
}

}  // namespace orvane

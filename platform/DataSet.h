#pragma once
// The data set the decoder's table builders write into: fields addressed by position with
// typed setters, a row begun by Append and stored by Post. A field that a row leaves
// unwritten stays empty (NULL). Two kinds: rows kept in memory, and rows stored in a real
// SQLite table (so a whole walk can be queried afterwards).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvane {

using TFieldValue = std::variant<std::monostate, std::string, int32_t, int64_t, double>;

class TDataSet {
public:
    explicit TDataSet(std::vector<std::string> fieldNames);
    virtual ~TDataSet() = default;
    TDataSet(const TDataSet&) = delete;
    TDataSet& operator=(const TDataSet&) = delete;

    int FieldCount() const { return static_cast<int>(FFieldNames.size()); }
    const std::vector<std::string>& FieldNames() const { return FFieldNames; }

    // Begins a new row whose fields are all empty.
    void Append();
    // Field setters by position; a position outside the fields raises std::out_of_range.
    void SetText(int field, const std::string& value) { Set(field, value); }
    void SetInt32(int field, int32_t value) { Set(field, value); }
    void SetInt64(int field, int64_t value) { Set(field, value); }
    void SetFloat(int field, double value) { Set(field, value); }
    const TFieldValue& Field(int field) const;
    // Stores the row begun by Append; a Post without an Append raises std::logic_error.
    void Post();
    // Discards the row begun by Append: nothing of it is stored. Without a row being edited
    // it does nothing.
    void Cancel();
    bool Editing() const { return FEditing; }

protected:
    virtual void StoreRow(const std::vector<TFieldValue>& row) = 0;

private:
    void Set(int field, TFieldValue v);
    std::vector<std::string> FFieldNames;
    std::vector<TFieldValue> FRow;
    bool FEditing = false;
};

// Rows kept in memory, in the order they were posted.
class TMemDataSet : public TDataSet {
public:
    using TDataSet::TDataSet;
    const std::vector<std::vector<TFieldValue>>& Rows() const { return FRows; }

protected:
    void StoreRow(const std::vector<TFieldValue>& row) override { FRows.push_back(row); }

private:
    std::vector<std::vector<TFieldValue>> FRows;
};

// Rows stored in a table of an SQLite file, made when missing. The table and column names
// are fixed by the program (letters, digits and "_" only); values are bound parameters.
// Rows are written in one transaction that Commit (or destruction) completes.
class TSQLiteDataSet : public TDataSet {
public:
    // Column types follow the kinds: "TEXT", "INTEGER" or "REAL", one per field.
    TSQLiteDataSet(const std::string& fileName, const std::string& tableName, std::vector<std::string> fieldNames,
                   const std::vector<std::string>& fieldTypes);
    ~TSQLiteDataSet() override;
    void Commit();

protected:
    void StoreRow(const std::vector<TFieldValue>& row) override;

private:
    void Check(int rc, const char* what);
    sqlite3* FDb = nullptr;
    sqlite3_stmt* FInsert = nullptr;
    bool FInTransaction = false;
};

}  // namespace orvane

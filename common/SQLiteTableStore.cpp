/*
 * Builds the packet data sets from the column array and writes records into them. Both openers
 * take names straight from the array, so an array index is also a field index, and a table passed
 * to PostFrameRow must have its columns in that order. Each row is framed by the data set's Append
 * and Post.
 */
#include "SQLiteTableStore.h"

#include <type_traits>

namespace orvane {

namespace {

std::vector<std::string> ColumnNames() {
    std::vector<std::string> names;
    for (const auto& f : SQLiteTableFields) names.emplace_back(f.name);
    return names;
}

}  // namespace

std::unique_ptr<TSQLiteDataSet> OpenPacketTable(const std::string& fileName) {
    std::vector<std::string> types;
    for (const auto& f : SQLiteTableFields) types.push_back(f.kind == skText ? "TEXT" : f.kind == skDouble ? "REAL" : "INTEGER");
    return std::make_unique<TSQLiteDataSet>(fileName, "stream", ColumnNames(), types);
}

std::unique_ptr<TMemDataSet> MakePacketTable() { return std::make_unique<TMemDataSet>(ColumnNames()); }

void PostFrameRow(TDataSet& table, const TSQLiteTable& row) {
    table.Append();
    for (size_t i = 0; i < SQLiteTableFields.size(); ++i) {
        const int field = static_cast<int>(i);
        std::visit(
            [&](auto member) {
                const auto& v = row.*member;
                using V = std::decay_t<decltype(v)>;
                // The member's C++ type selects the setter at compile time; the entry's kind is
                // not consulted here.
                if constexpr (std::is_same_v<V, std::string>)
                    table.SetText(field, v);
                else if constexpr (std::is_same_v<V, double>)
                    table.SetFloat(field, v);
                else if constexpr (std::is_same_v<V, int32_t>)
                    table.SetInt32(field, v);
                else
                    table.SetInt64(field, v);
            },
            SQLiteTableFields[i].member);
    }
    table.Post();
}

}  // namespace orvane

/*
 * Finds a packet-table column by scanning the array for an exact, case-sensitive name.
 */
#include "SQLiteTable.h"

namespace orvane {

const TSQLiteField* FindSQLiteTableField(std::string_view name)
{
    for (const TSQLiteField& f : SQLiteTableFields)
        if (f.name == name)
            return &f;
    return nullptr;
}

}  // namespace orvane

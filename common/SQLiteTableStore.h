#pragma once
// Frame rows stored in a data set: a source's packet table "[stream]" with the columns of
// the frame-row record in their order, and one record written as one row.

#include "DataSet.h"
#include "SQLiteTable.h"

#include <memory>
#include <string>

namespace orvane {

// The packet table of a source's packet database (made when missing).
std::unique_ptr<TSQLiteDataSet> OpenPacketTable(const std::string& fileName);
// An in-memory data set with the same columns.
std::unique_ptr<TMemDataSet> MakePacketTable();
// Appends and posts the record as one row, every column by its position.
void PostFrameRow(TDataSet& table, const TSQLiteTable& row);

}  // namespace orvane

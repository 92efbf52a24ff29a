/*
 * Loads the video packets of a selection from a SQLite file into the display's frame list, ordered
 * by display number. The list is emptied first and filled only after the query has run to its end,
 * so after an error or a cancel it is empty. The connection is read-only and lasts for the one
 * call.
 */
#include "SelectionFrames.h"

#include "MediaFile.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

namespace orvane {

namespace {

// The statement is declared after the connection in LoadSelectionFrames, so it is finalized before
// this runs.
struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// Asked by SQLite every so many steps of the query: a nonzero answer stops it.
int Cancelled(void* cancel)
{
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// Both bounds are inclusive, and a negative ?3 takes every stream. pkt_id settles equal display
// numbers, which keeps row indexes repeatable. The columns are read by position below, so both
// lists must change together.
constexpr const char* kQuery =
    "SELECT pkt_id,pkt_pos,actual_pkt_pts_seek,display_picture_number,stream_index,pkt_size,pkt_pts,pict_type "
    "FROM [stream] WHERE media_type='video' AND (display_picture_number>=?1 AND display_picture_number<=?2) "
    "AND (?3 < 0 OR stream_index=?3) ORDER BY display_picture_number, pkt_id";

}  // namespace

bool LoadSelectionFrames(const std::string& DatabasePath, const TOrvaneSelection& Selection, TFrameRecords& Frames,
                         std::string* Error, const std::atomic<bool>* Cancel)
{
    Frames.Clear();
    // Copies SQLite's message while the connection is still open; the text belongs to the
    // connection.
    auto fail = [&](const std::string& what, sqlite3* db) {
        if (Error)
            *Error = "File_bin: " + what + (db ? std::string(": ") + sqlite3_errmsg(db) : std::string());
        return false;
    };
    // Opened once and checked on the descriptor; SQLite reads that very file through the
    // descriptor's own name, whatever becomes of the stream's name meanwhile.
    std::string why;
    // Declared before the connection and so destroyed after it: SQLite reads through this
    // descriptor's name.
    TMediaFile file;
    if (!file.Open(DatabasePath, why))
        return fail("cannot open " + DatabasePath + ": " + why, nullptr);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.ReadPath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // A failed open usually still returns a handle, which must be closed and holds the error text,
    // so it is owned before rc is tested.
    std::unique_ptr<sqlite3, DbClose> db(raw);
    if (rc != SQLITE_OK)
        return fail("cannot open " + DatabasePath, db.get());
    sqlite3_busy_timeout(db.get(), 2000);
    // A cancel makes the running step return an error, so it ends as a failed read. The flag must
    // outlive the call; the cast only fits SQLite's signature.
    if (Cancel)
        sqlite3_progress_handler(db.get(), 1000, Cancelled, const_cast<std::atomic<bool>*>(Cancel));

    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), kQuery, -1, &rawStmt, nullptr) != SQLITE_OK)
        return fail("packet query", db.get());
    std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(rawStmt);
    sqlite3_bind_int64(stmt.get(), 1, Selection.StartVideoFrame());
    sqlite3_bind_int64(stmt.get(), 2, Selection.EndVideoFrame());
    sqlite3_bind_int64(stmt.get(), 3, Selection.StreamIndex());

    std::vector<std::unique_ptr<TFrameRecord>> rows;
    for (;;) {
        const int step = sqlite3_step(stmt.get());
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW)
            return fail("reading packet rows", db.get());
        // The record's index is its place in the result, counted from 0.
        auto r = std::make_unique<TFrameRecord>(static_cast<int64_t>(rows.size()));
        r->pkt_id = sqlite3_column_int64(stmt.get(), 0);
        r->pkt_pos = sqlite3_column_int64(stmt.get(), 1);
        r->actual_pkt_pts_seek = sqlite3_column_int64(stmt.get(), 2);
        r->display_picture_number = sqlite3_column_int64(stmt.get(), 3);
        r->stream_index = sqlite3_column_int(stmt.get(), 4);
        r->pkt_size = sqlite3_column_int64(stmt.get(), 5);
        r->pkt_pts = sqlite3_column_int64(stmt.get(), 6);
        // A NULL column gives a null pointer, and pict_type then keeps its initial value.
        if (const unsigned char* t = sqlite3_column_text(stmt.get(), 7))
            r->pict_type = reinterpret_cast<const char*>(t);
        rows.push_back(std::move(r));
    }
    // The rows move over whole: a query that fails half way leaves none.
    for (auto& r : rows)
        Frames.AddRecord(std::move(r));
    return true;
}

}  // namespace orvane

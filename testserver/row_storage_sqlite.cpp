/*
 * Turns each storage call into SQL on one shared connection, over a sheets table that holds names,
 * order and counters, a rows table for the cells and a changes table for the log. stampSheet
 * raises a sheet's version, appendLog files a change under the version it is given, and readLog
 * replays what came after a version. restartLog and trimLog drop log entries and raise
 * min_version, the version up to which the log may be gone. The write methods start no transaction
 * here, so holding several of them together is up to the caller.
 */
#include "row_storage_sqlite.h"

#include <algorithm>

namespace gridlark::server {

namespace {

// Reads by position: the SELECT lists of sheetsOf and sheet must both keep this column order, or
// values land in the wrong fields.
SheetInfo sqliteSheetOf(const Stmt& s) {
    return SheetInfo{s.integer(0), s.integer(1), s.text(2),   int(s.integer(3)),
                     s.integer(4), s.integer(5), s.integer(6)};
}

}  // namespace

std::vector<SheetInfo> SqliteRowStorage::sheetsOf(std::int64_t spreadsheetId) {
    std::vector<SheetInfo> result;
    Stmt s = db_.prepare(
        "SELECT id, spreadsheet_id, name, order_index, updated_at, version, min_version FROM sheets "
        "WHERE spreadsheet_id = ? ORDER BY order_index, id");
    s.bind(1, spreadsheetId);
    while (s.step()) result.push_back(sqliteSheetOf(s));
    return result;
}

std::optional<SheetInfo> SqliteRowStorage::sheet(std::int64_t sheetId) {
    Stmt s = db_.prepare(
        "SELECT id, spreadsheet_id, name, order_index, updated_at, version, min_version FROM sheets WHERE id = ?");
    s.bind(1, sheetId);
    if (!s.step()) return std::nullopt;
    return sqliteSheetOf(s);
}

std::optional<std::int64_t> SqliteRowStorage::sheetIdByName(std::int64_t spreadsheetId, std::string_view name) {
    return db_.queryInt("SELECT id FROM sheets WHERE spreadsheet_id = ? AND name = ?", spreadsheetId, name);
}

std::optional<std::int64_t> SqliteRowStorage::sheetVersion(std::int64_t sheetId) {
    return db_.queryInt("SELECT version FROM sheets WHERE id = ?", sheetId);
}

std::int64_t SqliteRowStorage::createSheet(std::int64_t spreadsheetId, std::string_view name, std::int64_t revision) {
    // MAX is NULL for a spreadsheet without sheets, which COALESCE turns into 0. With orders 0, 1
    // and 4 the new sheet gets 5: gaps are not refilled.
    const auto order =
        db_.queryInt("SELECT COALESCE(MAX(order_index) + 1, 0) FROM sheets WHERE spreadsheet_id = ?", spreadsheetId);
    db_.run(
        "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at, version, min_version) VALUES (?, ?, ?, ?, "
        "0, 0)",
        spreadsheetId, name, order.value_or(0), revision);
    return db_.lastId();
}

void SqliteRowStorage::deleteSheet(std::int64_t sheetId) {
    db_.run("DELETE FROM rows WHERE sheet_id = ?", sheetId);
    db_.run("DELETE FROM changes WHERE sheet_id = ?", sheetId);
    db_.run("DELETE FROM sheets WHERE id = ?", sheetId);
}

std::int64_t SqliteRowStorage::stampSheet(std::int64_t sheetId, std::int64_t revision) {
    // RETURNING hands back the version as raised by this same statement: a sheet at 7 gives 8. An
    // unknown id gives 0.
    Stmt s = db_.prepare("UPDATE sheets SET updated_at = ?, version = version + 1 WHERE id = ? RETURNING version");
    s.bindAll(revision, sheetId);
    const std::int64_t version = s.step() ? s.integer(0) : 0;
    s.run();
    return version;
}

// Rows come one by one in ord order. The cells view belongs to the current row, so a callback that
// keeps the text must copy it.
std::int64_t SqliteRowStorage::loadRows(
    std::int64_t sheetId, const std::function<void(std::int64_t id, double ord, std::string_view cells)>& each) {
    // The version and the rows from one snapshot, whoever writes meanwhile.
    ReadTogether together(db_);
    const std::int64_t version = sheetVersion(sheetId).value_or(0);
    Stmt s = db_.prepare("SELECT id, ord, cells FROM rows WHERE sheet_id = ? ORDER BY ord");
    s.bind(1, sheetId);
    while (s.step()) each(s.integer(0), s.real(1), s.textView(2));
    return version;
}

void SqliteRowStorage::insertRows(std::int64_t sheetId, std::span<const NewRow> rows, std::span<std::int64_t> ids) {
    Stmt s = db_.prepare("INSERT INTO rows(sheet_id, ord, cells) VALUES (?, ?, ?)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        s.reset();
        // The cells are bound without a copy, so the caller's text has to stay in place until
        // run() is done.
        s.bind(1, sheetId).bind(2, rows[i].ord).bindUncopied(3, rows[i].cells);
        s.run();
        // Read straight after its own insert, as the next one replaces it. The ids span needs at
        // least as many elements as rows.
        ids[i] = db_.lastId();
    }
}

void SqliteRowStorage::updateCells(std::span<const RowCellsUpdate> rows) {
    Stmt s = db_.prepare("UPDATE rows SET cells = ? WHERE id = ?");
    for (const auto& row : rows) {
        s.reset();
        s.bindUncopied(1, row.cells).bind(2, row.id);
        s.run();
    }
}

void SqliteRowStorage::updateOrders(std::span<const RowOrderUpdate> rows) {
    Stmt s = db_.prepare("UPDATE rows SET ord = ? WHERE id = ?");
    for (const auto& row : rows) {
        s.reset();
        s.bindAll(row.ord, row.id);
        s.run();
    }
}

void SqliteRowStorage::deleteRows(std::span<const std::int64_t> ids) {
    Stmt s = db_.prepare("DELETE FROM rows WHERE id = ?");
    for (const auto id : ids) {
        s.reset();
        s.bind(1, id);
        s.run();
    }
}

void SqliteRowStorage::clearRows(std::int64_t sheetId) { db_.run("DELETE FROM rows WHERE sheet_id = ?", sheetId); }

void SqliteRowStorage::appendLog(std::int64_t sheetId, std::int64_t version, std::string_view data,
                                 std::int64_t changeCount, std::int64_t createdAt) {
    Stmt s =
        db_.prepare("INSERT INTO changes(sheet_id, version, data, change_count, created_at) VALUES (?, ?, ?, ?, ?)");
    // log_count is not raised here; trimLog counts the new changes through its added argument.
    s.bind(1, sheetId).bind(2, version).bindUncopied(3, data).bind(4, changeCount).bind(5, createdAt);
    s.run();
}

void SqliteRowStorage::readLog(std::int64_t sheetId, std::int64_t afterVersion,
                               const std::function<void(std::string_view data)>& each) {
    Stmt s = db_.prepare("SELECT data FROM changes WHERE sheet_id = ? AND version > ? ORDER BY version");
    s.bindAll(sheetId, afterVersion);
    while (s.step()) each(s.textView(0));
}

void SqliteRowStorage::restartLog(std::int64_t sheetId) {
    db_.run("DELETE FROM changes WHERE sheet_id = ?", sheetId);
    // With the log emptied, min_version takes the current version: no earlier state can be brought
    // up to date by replay.
    db_.run("UPDATE sheets SET min_version = version, log_count = 0 WHERE id = ?", sheetId);
}

void SqliteRowStorage::trimLog(std::int64_t sheetId, std::int64_t added, std::int64_t changeLimit,
                               std::int64_t cutoff) {
    // The stored count does not yet hold the changes appended since the last trim, so they are
    // added first.
    std::int64_t count = db_.queryInt("SELECT log_count FROM sheets WHERE id = ?", sheetId).value_or(0) + added;
    std::optional<std::int64_t> lastDropped;
    {
        // The inner block ends this cursor before the DELETE below touches the table it reads.
        Stmt oldestFirst =
            db_.prepare("SELECT version, change_count, created_at FROM changes WHERE sheet_id = ? ORDER BY version");
        oldestFirst.bind(1, sheetId);
        while (oldestFirst.step()) {
            // Stops at the first entry that is both within the limit and recent enough. With a
            // count of 110, a limit of 100 and recent entries of 8, 5 and 4 changes, the first two
            // go (102, then 97) and the third stays.
            if (count <= changeLimit && oldestFirst.integer(2) >= cutoff) break;
            lastDropped = oldestFirst.integer(0);
            count -= oldestFirst.integer(1);
        }
    }
    if (lastDropped) {
        db_.run("DELETE FROM changes WHERE sheet_id = ? AND version <= ?", sheetId, *lastDropped);
        // MAX keeps min_version from going back when it is already higher.
        db_.run("UPDATE sheets SET min_version = MAX(min_version, ?) WHERE id = ?", *lastDropped, sheetId);
    }
    // Written even when nothing was dropped, since the added changes still have to be counted.
    db_.run("UPDATE sheets SET log_count = ? WHERE id = ?", std::max<std::int64_t>(count, 0), sheetId);
}

std::uint64_t SqliteRowStorage::othersWroteMark() {
    // SQLite counts the commits of other connections (other processes included) for each
    // connection; its own commits leave that count as it is.
    const std::int64_t version = db_.queryInt("PRAGMA data_version").value_or(0);
    // Several commits between two calls raise the mark by one, so it tells that something changed,
    // not how much.
    if (version != dataVersion_) {
        dataVersion_ = version;
        ++mark_;
    }
    return mark_;
}

}  // namespace gridlark::server

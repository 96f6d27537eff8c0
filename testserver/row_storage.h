#pragma once
// What the sheets' store (sheet_store.h) needs of its database: each sheet's record (its place,
// revision, version and the oldest version its change log covers), its rows in order with their
// cells as one encoded text, and its change log. One implementation per database
// (row_storage_sqlite.h); the store itself holds no SQL.
//
// Every call runs on the connection and within the transaction of the service's storage as it
// stands: the store begins and ends none, and a write is only ever made inside the service's
// write transaction (so that two processes on one sheet take their turns). Values are bound,
// never spliced into statement text.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gridlark::server {

struct SheetInfo {
    std::int64_t id = 0;
    std::int64_t spreadsheetId = 0;
    std::string name;
    int orderIndex = 0;
    std::int64_t updatedAt = 0;  // microseconds
    std::int64_t version = 0;
    std::int64_t minVersion = 0;  // the oldest version a delta can start from
};

// A row to store: its place in the sheet's order and its cells, encoded (SheetStore::encodeCells).
struct NewRow {
    double ord = 0;
    std::string_view cells;
};

struct RowCellsUpdate {
    std::int64_t id = 0;
    std::string_view cells;
};

struct RowOrderUpdate {
    std::int64_t id = 0;
    double ord = 0;
};

class RowStorage {
public:
    virtual ~RowStorage() = default;

    // ---- sheets

    // A spreadsheet's sheets by their order index, then id.
    virtual std::vector<SheetInfo> sheetsOf(std::int64_t spreadsheetId) = 0;
    virtual std::optional<SheetInfo> sheet(std::int64_t sheetId) = 0;
    virtual std::optional<std::int64_t> sheetIdByName(std::int64_t spreadsheetId, std::string_view name) = 0;
    // The version a sheet is at, nullopt when it is gone: one read by the sheet's id, made to
    // check a copy of the sheet held in memory.
    virtual std::optional<std::int64_t> sheetVersion(std::int64_t sheetId) = 0;
    // A new sheet after the spreadsheet's others (order index one past the highest, 0 for the
    // first), at version 0 with an empty log, updated at `revision`. Returns its id.
    virtual std::int64_t createSheet(std::int64_t spreadsheetId, std::string_view name, std::int64_t revision) = 0;
    // The sheet with its rows and its log.
    virtual void deleteSheet(std::int64_t sheetId) = 0;
    // A write reached the sheet: updated at `revision`, its version one higher. Returns that version.
    virtual std::int64_t stampSheet(std::int64_t sheetId, std::int64_t revision) = 0;
    // stampSheet(), and where the storage can tell at once that trimLog(sheetId, added, changeLimit,
    // cutoff) would drop nothing, the `added` changes counted with the same write: true then, and
    // the caller leaves trimLog() out.
    virtual std::pair<std::int64_t, bool> stampSheetCountingLog(std::int64_t sheetId, std::int64_t revision,
                                                                std::int64_t added, std::int64_t changeLimit,
                                                                std::int64_t cutoff) {
        (void)added;
        (void)changeLimit;
        (void)cutoff;
        return {stampSheet(sheetId, revision), false};
    }

    // ---- rows

    // The sheet's rows by their order, ascending, and the version they are at, read in one
    // snapshot (the caller's transaction, or one of the call's own when there is none). The
    // texts handed to `each` live until it returns.
    virtual std::int64_t loadRows(
        std::int64_t sheetId, const std::function<void(std::int64_t id, double ord, std::string_view cells)>& each) = 0;
    // Stores the rows in the order given; the id of rows[i] is written to ids[i] (ids holds as many).
    virtual void insertRows(std::int64_t sheetId, std::span<const NewRow> rows, std::span<std::int64_t> ids) = 0;
    virtual void updateCells(std::span<const RowCellsUpdate> rows) = 0;
    virtual void updateOrders(std::span<const RowOrderUpdate> rows) = 0;
    virtual void deleteRows(std::span<const std::int64_t> ids) = 0;
    // Every row of the sheet.
    virtual void clearRows(std::int64_t sheetId) = 0;

    // ---- change log
    // Each entry is the changes one version made to a sheet, as one text the store writes and
    // reads (a JSON list), with how many changes it holds and when it was written.

    // Logs the changes of the sheet's current version.
    virtual void appendLog(std::int64_t sheetId, std::int64_t version, std::string_view data, std::int64_t changeCount,
                           std::int64_t createdAt) = 0;
    // A hint that the write under way, or the one the thread begins next, may follow the sheet's
    // log from `afterVersion` (this process's copy's version) to the stored one: a database
    // reached over a connection reads that with the write's first statements, once it holds its
    // locks. readLog() answers as without it.
    virtual void expectLog(std::int64_t sheetId, std::int64_t afterVersion) {
        (void)sheetId;
        (void)afterVersion;
    }
    // The same for a read of a spreadsheet under way (readSheetsToFollow() names the sheets): the
    // log is read with the read's statement, each entry as committed when that runs.
    virtual void expectLogInRead(std::int64_t sheetId, std::int64_t afterVersion) {
        (void)sheetId;
        (void)afterVersion;
    }
    // The sheets of a spreadsheet whose copies a read of it should bring up to date from their
    // logs, as the storage knows them: those of a spreadsheet other processes write too (a
    // process alone keeps its copies current). None by default.
    virtual std::vector<std::int64_t> readSheetsToFollow(std::int64_t spreadsheetId) {
        (void)spreadsheetId;
        return {};
    }
    // The logs read ahead in the thread's transaction and not yet taken by readLog(): each sheet
    // with the version it was read after.
    virtual std::vector<std::pair<std::int64_t, std::int64_t>> logsReadAhead() { return {}; }
    // The entries of the versions after `afterVersion`, oldest first.
    virtual void readLog(std::int64_t sheetId, std::int64_t afterVersion,
                         const std::function<void(std::string_view data)>& each) = 0;
    // The log starts again at the sheet's current version: every entry goes, a delta can start
    // from this version only, and no change is counted.
    virtual void restartLog(std::int64_t sheetId) = 0;
    // Counts `added` more logged changes, then drops the oldest versions while more changes than
    // `changeLimit` are counted or they were written before `cutoff` (microseconds); a delta can
    // then start no earlier than the last version dropped.
    virtual void trimLog(std::int64_t sheetId, std::int64_t added, std::int64_t changeLimit, std::int64_t cutoff) = 0;

    // ---- other processes

    // A number that stays the same between two calls only while no other process can have
    // written: a copy checked at one value needs no new check until it changes. A database that
    // cannot tell answers a new number in each transaction (a copy is then checked once in each)
    // and at each call made outside one.
    virtual std::uint64_t othersWroteMark() = 0;
};

}  // namespace gridlark::server

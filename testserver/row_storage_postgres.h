#pragma once
// The sheets' rows, change logs and records on PostgreSQL, in the thread's open transaction of the
// service's storage (storage_postgres.h) or, outside one, each call on a connection of its pool.
// Many rows go in one statement (arrays of values, unnest), in slices of a few thousand: a batch
// of a hundred thousand rows is a few dozen round trips, not a hundred thousand. Inside a write,
// calls of many new rows stream into one copy, open until the transaction's next statement. Inside a write,
// small row writes (a batch's row updates one by one) are held back and go together, as one
// statement per kind, before the next statement of the transaction; ids of new rows are drawn
// from the database's sequence ahead, many at a time. Inside a transaction, the sheets' records
// read (a spreadsheet's at once, with their logs' counts) are kept until it ends, so that the
// many look-ups of one request cost one round trip; the writes that need no answer (the stamp,
// the log's entry and count) go with the transaction's next statement.
#include "row_storage.h"

#include <atomic>
#include <mutex>

namespace gridlark::server {

class PostgresStorage;
namespace pg {
class Connection;
class Result;
}

// A sheet's record with what a write needs of its change log: how many changes it counts and
// when its oldest entry was written (none in an empty log).
struct PgKnownSheet {
    SheetInfo info;
    std::int64_t logCount = 0;
    std::optional<std::int64_t> logOldest;
};

class PostgresRowStorage final : public RowStorage {
public:
    explicit PostgresRowStorage(PostgresStorage& storage) : storage_(storage) {}

    std::vector<SheetInfo> sheetsOf(std::int64_t spreadsheetId) override;
    std::optional<SheetInfo> sheet(std::int64_t sheetId) override;
    std::optional<std::int64_t> sheetIdByName(std::int64_t spreadsheetId, std::string_view name) override;
    std::optional<std::int64_t> sheetVersion(std::int64_t sheetId) override;
    std::int64_t createSheet(std::int64_t spreadsheetId, std::string_view name, std::int64_t revision) override;
    void deleteSheet(std::int64_t sheetId) override;
    std::int64_t stampSheet(std::int64_t sheetId, std::int64_t revision) override;
    std::pair<std::int64_t, bool> stampSheetCountingLog(std::int64_t sheetId, std::int64_t revision, std::int64_t added,
                                                        std::int64_t changeLimit, std::int64_t cutoff) override;

    std::int64_t loadRows(
        std::int64_t sheetId,
        const std::function<void(std::int64_t id, double ord, std::string_view cells)>& each) override;
    void insertRows(std::int64_t sheetId, std::span<const NewRow> rows, std::span<std::int64_t> ids) override;
    void updateCells(std::span<const RowCellsUpdate> rows) override;
    void updateOrders(std::span<const RowOrderUpdate> rows) override;
    void deleteRows(std::span<const std::int64_t> ids) override;
    void clearRows(std::int64_t sheetId) override;

    void appendLog(std::int64_t sheetId, std::int64_t version, std::string_view data, std::int64_t changeCount,
                   std::int64_t createdAt) override;
    // Takes a write's touch of a spreadsheet into the stamp held last on `c`, when that stamp is of
    // a sheet of it at that time and holds its log entry: one statement for the three. False when
    // the touch is the caller's to send.
    static bool touchWithStamp(pg::Connection& c, std::int64_t spreadsheetId, std::int64_t revision);
    void expectLog(std::int64_t sheetId, std::int64_t afterVersion) override;
    void expectLogInRead(std::int64_t sheetId, std::int64_t afterVersion) override;
    std::vector<std::int64_t> readSheetsToFollow(std::int64_t spreadsheetId) override;
    std::vector<std::pair<std::int64_t, std::int64_t>> logsReadAhead() override;
    void readLog(std::int64_t sheetId, std::int64_t afterVersion,
                 const std::function<void(std::string_view data)>& each) override;
    void restartLog(std::int64_t sheetId) override;
    void trimLog(std::int64_t sheetId, std::int64_t added, std::int64_t changeLimit, std::int64_t cutoff) override;

    // PostgreSQL does not tell a connection what others committed: a new number in each
    // transaction, and at each call outside one.
    std::uint64_t othersWroteMark() override;

    // In the thread's open transaction on `storage`: keeps the sheets of a spreadsheet read by a
    // statement of the storage's own (with the transaction's next statement that waits for an
    // answer), from column `at` of each row of `r` in kPgSheetColumns' order (a row with
    // no sheet, NULL there, is skipped), with `logFacts` the log's count and oldest time after the
    // record, as a write needs them. `forgets` is sheetsForgotten() when it was sent: nothing
    // is kept if sheets were forgotten since.
    static void keepSheetsRead(PostgresStorage& storage, std::int64_t spreadsheetId, const pg::Result& r, int at,
                               bool logFacts, std::uint64_t forgets);
    // The same from a read keyed by one of the sheets, `sheetId` (the spreadsheet's id in column
    // 0), which is kept as missing when no row names it.
    static void keepSheetsOfSheetRead(PostgresStorage& storage, std::int64_t sheetId, const pg::Result& r, int at,
                                      std::uint64_t forgets);
    static std::uint64_t sheetsForgotten();
    // The rows of `r` that name a sheet (its id in column `at`, then the columns of
    // kPgSheetColumns), in the sheets' order (order index, then id). The statements that join the
    // sheets to their spreadsheet leave the order to their reader: a sort cost the server more to
    // start than it costs here.
    static std::vector<int> sheetRowsInOrder(const pg::Result& r, int at);
    // In the thread's open transaction: the spreadsheet's sheets as it now stands (its stamps and
    // counts included) with their logs' facts, when they were kept whole since sheetsForgotten()
    // was `forgets`; nullopt otherwise.
    static std::optional<std::vector<PgKnownSheet>> sheetsKept(PostgresStorage& storage, std::int64_t spreadsheetId,
                                                               std::uint64_t forgets);
    // Keeps these in the thread's open transaction as if it had read them there.
    static void keepSheetsKnown(PostgresStorage& storage, std::int64_t spreadsheetId,
                                const std::vector<PgKnownSheet>& sheets);
    // The statements of a client's round here, prepared on each connection as it is made.
    static std::vector<std::string_view> statementsAhead();
    // The same for the sheets of the sheet's spreadsheet and, in a read, the sheet's log after
    // `logAfter` when a delta from that version can be made (readLog() then takes it once).
    // `withSheets` false: the caller reads the sheets itself (keepSheetsOfSheetRead).
    static void readAheadSheet(PostgresStorage& storage, std::int64_t sheetId, std::optional<std::int64_t> logAfter,
                               bool withSheets = true);
    // The copies expectLogInRead() asked to bring up to date in the thread's open transaction, each
    // sheet with its copy's version, taken by the statement that reads them (none after).
    static std::vector<std::pair<std::int64_t, std::int64_t>> takeLogsWanted(PostgresStorage& storage);
    // The copies expectLog() named before the thread's next write on `storage` began, for the
    // statement that reads its spreadsheet under its locks (none after, whoever takes them).
    static std::vector<std::pair<std::int64_t, std::int64_t>> takeWriteLogsWanted(const PostgresStorage& storage);
    // Keeps the logs that statement read (column `logAt` of each sheet's row, a text[] of its
    // entries, NULL where the copy is current or cannot follow), for readLog() to take once.
    static void keepLogsAheadRead(PostgresStorage& storage, const pg::Result& r, int sheetsAt, int logAt,
                                  const std::vector<std::pair<std::int64_t, std::int64_t>>& wanted,
                                  std::uint64_t forgets);

private:
    // Ids for new rows, one per place of `ids`, from those drawn ahead: at least a few hundred at a
    // time, and for `copied` rows many more (a draw ends the copy of a large write).
    void takeIds(pg::Connection& c, std::span<std::int64_t> ids, bool copied);

    PostgresStorage& storage_;
    std::atomic<std::uint64_t> outside_{0};
    std::mutex spareMutex_;
    std::vector<std::int64_t> spareIds_;
};

}  // namespace gridlark::server

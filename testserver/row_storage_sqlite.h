/*
 * Implements RowStorage over a Db it borrows: sheet data lives in SQL, and what is kept in memory
 * serves the change mark. insertRows fills ids in step with rows, while loadRows and readLog pass
 * string views meant for the length of one callback. appendLog does not raise the sheet's version
 * itself; stampSheet does and returns the number to file the change under.
 */
#pragma once
// The sheets' rows, change logs and versions in the service's SQLite database.
#include "row_storage.h"
#include "sqlite_db.h"

namespace gridlark::server {

class SqliteRowStorage final : public RowStorage {
public:
    explicit SqliteRowStorage(Db& db) : db_(db) {}

    std::vector<SheetInfo> sheetsOf(std::int64_t spreadsheetId) override;
    std::optional<SheetInfo> sheet(std::int64_t sheetId) override;
    std::optional<std::int64_t> sheetIdByName(std::int64_t spreadsheetId, std::string_view name) override;
    std::optional<std::int64_t> sheetVersion(std::int64_t sheetId) override;
    std::int64_t createSheet(std::int64_t spreadsheetId, std::string_view name, std::int64_t revision) override;
    void deleteSheet(std::int64_t sheetId) override;
    std::int64_t stampSheet(std::int64_t sheetId, std::int64_t revision) override;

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
    void readLog(std::int64_t sheetId, std::int64_t afterVersion,
                 const std::function<void(std::string_view data)>& each) override;
    void restartLog(std::int64_t sheetId) override;
    void trimLog(std::int64_t sheetId, std::int64_t added, std::int64_t changeLimit, std::int64_t cutoff) override;

    std::uint64_t othersWroteMark() override;

private:
    // Not owned, so the Db must outlive this object. dataVersion_ is relative to this one
    // connection and means nothing on another.
    Db& db_;
    // SQLite's count of commits by other connections, as last read, and the mark it gave.
    std::int64_t dataVersion_ = -1;
    // The first call finds a count other than -1 and returns 1, so 0 is not handed out before
    // then.
    std::uint64_t mark_ = 0;
};

}  // namespace gridlark::server

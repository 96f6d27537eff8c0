#include "row_storage_postgres.h"

#include "storage_postgres.h"

#include <algorithm>
#include <limits>

namespace gridlark::server {

namespace {

// Rows sent in one statement: large enough that round trips cost little, small enough that one
// message stays a few megabytes.
constexpr std::size_t kPgRowSlice = 4000;

SheetInfo pgSheetOf(const pg::Result& r, int row) {
    return SheetInfo{r.integer(row, 0), r.integer(row, 1), r.text(row, 2),   int(r.integer(row, 3)),
                     r.integer(row, 4), r.integer(row, 5), r.integer(row, 6)};
}

// The connection of the thread's open transaction, or one lent for the call.
class PgRowsUse {
public:
    explicit PgRowsUse(PostgresStorage& storage) {
        connection_ = storage.openConnection();
        if (!connection_) {
            lease_.emplace(storage.pool().acquire());
            connection_ = &**lease_;
        }
    }
    pg::Connection* operator->() const { return connection_; }
    pg::Connection& operator*() const { return *connection_; }
    // No transaction of the caller's: the call's statements are each on their own.
    bool own() const { return lease_.has_value(); }

private:
    std::optional<pg::Pool::Lease> lease_;
    pg::Connection* connection_ = nullptr;
};

}  // namespace

std::vector<SheetInfo> PostgresRowStorage::sheetsOf(std::int64_t spreadsheetId) {
    PgRowsUse c(storage_);
    const pg::Result r = c->query(
        "SELECT id, spreadsheet_id, name, order_index, updated_at, version, min_version FROM sheets "
        "WHERE spreadsheet_id = $1 ORDER BY order_index, id",
        spreadsheetId);
    std::vector<SheetInfo> list;
    for (int i = 0; i < r.rows(); ++i) list.push_back(pgSheetOf(r, i));
    return list;
}

std::optional<SheetInfo> PostgresRowStorage::sheet(std::int64_t sheetId) {
    PgRowsUse c(storage_);
    const pg::Result r = c->query(
        "SELECT id, spreadsheet_id, name, order_index, updated_at, version, min_version FROM sheets WHERE id = $1",
        sheetId);
    if (r.empty()) return std::nullopt;
    return pgSheetOf(r, 0);
}

std::optional<std::int64_t> PostgresRowStorage::sheetIdByName(std::int64_t spreadsheetId, std::string_view name) {
    PgRowsUse c(storage_);
    return c->queryInt("SELECT id FROM sheets WHERE spreadsheet_id = $1 AND name = $2", spreadsheetId, name);
}

std::optional<std::int64_t> PostgresRowStorage::sheetVersion(std::int64_t sheetId) {
    PgRowsUse c(storage_);
    return c->queryInt("SELECT version FROM sheets WHERE id = $1", sheetId);
}

std::int64_t PostgresRowStorage::createSheet(std::int64_t spreadsheetId, std::string_view name, std::int64_t revision) {
    PgRowsUse c(storage_);
    return *c->queryInt(
        "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at, version, min_version) "
        "VALUES ($1, $2, (SELECT COALESCE(max(order_index) + 1, 0) FROM sheets WHERE spreadsheet_id = $1), $3, 0, 0) "
        "RETURNING id",
        spreadsheetId, name, revision);
}

void PostgresRowStorage::deleteSheet(std::int64_t sheetId) {
    PgRowsUse c(storage_);
    c->run("DELETE FROM rows WHERE sheet_id = $1", sheetId);
    c->run("DELETE FROM changes WHERE sheet_id = $1", sheetId);
    c->run("DELETE FROM sheets WHERE id = $1", sheetId);
}

std::int64_t PostgresRowStorage::stampSheet(std::int64_t sheetId, std::int64_t revision) {
    PgRowsUse c(storage_);
    return c
        ->queryInt("UPDATE sheets SET updated_at = $1, version = version + 1 WHERE id = $2 RETURNING version", revision,
                   sheetId)
        .value_or(0);
}

std::int64_t PostgresRowStorage::loadRows(
    std::int64_t sheetId, const std::function<void(std::int64_t id, double ord, std::string_view cells)>& each) {
    PgRowsUse c(storage_);
    // Outside a transaction of the caller's, the version and the rows are read in one snapshot of
    // the call's own, whoever writes meanwhile.
    std::optional<pg::Transaction> snapshot;
    if (c.own()) snapshot.emplace(*c, pg::Isolation::RepeatableRead);
    const std::int64_t version = c->queryInt("SELECT version FROM sheets WHERE id = $1", sheetId).value_or(0);
    const pg::Result r = c->query("SELECT id, ord, cells FROM rows WHERE sheet_id = $1 ORDER BY ord", sheetId);
    if (snapshot) snapshot->commit();
    for (int i = 0; i < r.rows(); ++i) each(r.integer(i, 0), r.real(i, 1), r.view(i, 2));
    return version;
}

void PostgresRowStorage::insertRows(std::int64_t sheetId, std::span<const NewRow> rows, std::span<std::int64_t> ids) {
    PgRowsUse c(storage_);
    std::vector<std::int64_t> made;
    std::vector<double> ords;
    std::vector<std::string_view> cells;
    for (std::size_t start = 0; start < rows.size(); start += kPgRowSlice) {
        const std::size_t count = std::min(kPgRowSlice, rows.size() - start);
        // The ids are taken first, so that each row's is known without relying on the order in
        // which an insert returns them.
        const pg::Result taken = c->query(
            "SELECT nextval(pg_get_serial_sequence('rows', 'id')) FROM generate_series(1, $1)", std::int64_t(count));
        made.resize(count);
        ords.resize(count);
        cells.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            made[i] = taken.integer(int(i), 0);
            ords[i] = rows[start + i].ord;
            cells[i] = rows[start + i].cells;
            ids[start + i] = made[i];
        }
        c->run(
            "INSERT INTO rows(id, sheet_id, ord, cells) SELECT u.id, $1, u.ord, u.cells "
            "FROM unnest($2::bigint[], $3::double precision[], $4::text[]) AS u(id, ord, cells)",
            sheetId, std::span<const std::int64_t>(made), std::span<const double>(ords),
            std::span<const std::string_view>(cells));
    }
}

void PostgresRowStorage::updateCells(std::span<const RowCellsUpdate> rows) {
    PgRowsUse c(storage_);
    std::vector<std::int64_t> ids;
    std::vector<std::string_view> cells;
    for (std::size_t start = 0; start < rows.size(); start += kPgRowSlice) {
        const std::size_t count = std::min(kPgRowSlice, rows.size() - start);
        ids.resize(count);
        cells.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            ids[i] = rows[start + i].id;
            cells[i] = rows[start + i].cells;
        }
        c->run(
            "UPDATE rows SET cells = u.cells FROM unnest($1::bigint[], $2::text[]) AS u(id, cells) WHERE rows.id = "
            "u.id",
            std::span<const std::int64_t>(ids), std::span<const std::string_view>(cells));
    }
}

void PostgresRowStorage::updateOrders(std::span<const RowOrderUpdate> rows) {
    PgRowsUse c(storage_);
    std::vector<std::int64_t> ids;
    std::vector<double> ords;
    for (std::size_t start = 0; start < rows.size(); start += kPgRowSlice) {
        const std::size_t count = std::min(kPgRowSlice, rows.size() - start);
        ids.resize(count);
        ords.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            ids[i] = rows[start + i].id;
            ords[i] = rows[start + i].ord;
        }
        c->run(
            "UPDATE rows SET ord = u.ord FROM unnest($1::bigint[], $2::double precision[]) AS u(id, ord) WHERE rows.id "
            "= u.id",
            std::span<const std::int64_t>(ids), std::span<const double>(ords));
    }
}

void PostgresRowStorage::deleteRows(std::span<const std::int64_t> ids) {
    PgRowsUse c(storage_);
    for (std::size_t start = 0; start < ids.size(); start += kPgRowSlice)
        c->run("DELETE FROM rows WHERE id = ANY($1::bigint[])",
               ids.subspan(start, std::min(kPgRowSlice, ids.size() - start)));
}

void PostgresRowStorage::clearRows(std::int64_t sheetId) {
    PgRowsUse c(storage_);
    c->run("DELETE FROM rows WHERE sheet_id = $1", sheetId);
}

void PostgresRowStorage::appendLog(std::int64_t sheetId, std::int64_t version, std::string_view data,
                                   std::int64_t changeCount, std::int64_t createdAt) {
    PgRowsUse c(storage_);
    c->run("INSERT INTO changes(sheet_id, version, data, change_count, created_at) VALUES ($1, $2, $3, $4, $5)",
           sheetId, version, data, changeCount, createdAt);
}

void PostgresRowStorage::readLog(std::int64_t sheetId, std::int64_t afterVersion,
                                 const std::function<void(std::string_view data)>& each) {
    PgRowsUse c(storage_);
    const pg::Result r = c->query("SELECT data FROM changes WHERE sheet_id = $1 AND version > $2 ORDER BY version",
                                  sheetId, afterVersion);
    for (int i = 0; i < r.rows(); ++i) each(r.view(i, 0));
}

void PostgresRowStorage::restartLog(std::int64_t sheetId) {
    PgRowsUse c(storage_);
    c->run("DELETE FROM changes WHERE sheet_id = $1", sheetId);
    c->run("UPDATE sheets SET min_version = version, log_count = 0 WHERE id = $1", sheetId);
}

void PostgresRowStorage::trimLog(std::int64_t sheetId, std::int64_t added, std::int64_t changeLimit,
                                 std::int64_t cutoff) {
    PgRowsUse c(storage_);
    std::int64_t count = c->queryInt("SELECT log_count FROM sheets WHERE id = $1", sheetId).value_or(0) + added;
    // The oldest entries are read a few at a time: most trims stop at the first, which stays.
    constexpr std::int64_t kPgTrimSlice = 64;
    std::optional<std::int64_t> lastDropped;
    for (bool more = true; more;) {
        const pg::Result r = c->query(
            "SELECT version, change_count, created_at FROM changes WHERE sheet_id = $1 AND version > $2 ORDER BY "
            "version LIMIT $3",
            sheetId, lastDropped.value_or(std::numeric_limits<std::int64_t>::min()), kPgTrimSlice);
        more = r.rows() == kPgTrimSlice;
        for (int i = 0; i < r.rows(); ++i) {
            if (count <= changeLimit && r.integer(i, 2) >= cutoff) {
                more = false;
                break;
            }
            lastDropped = r.integer(i, 0);
            count -= r.integer(i, 1);
        }
    }
    if (lastDropped) {
        c->run("DELETE FROM changes WHERE sheet_id = $1 AND version <= $2", sheetId, *lastDropped);
        c->run("UPDATE sheets SET min_version = GREATEST(min_version, $1) WHERE id = $2", *lastDropped, sheetId);
    }
    c->run("UPDATE sheets SET log_count = $1 WHERE id = $2", std::max<std::int64_t>(count, 0), sheetId);
}

std::uint64_t PostgresRowStorage::othersWroteMark() {
    if (const auto* open = storage_.open()) return open->number;
    // Outside a transaction, numbers of their own, never one a transaction was given.
    return (std::uint64_t(1) << 63) | ++outside_;
}

}  // namespace gridlark::server

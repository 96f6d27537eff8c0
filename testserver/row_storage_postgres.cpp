#include "row_storage_postgres.h"

#include "storage_postgres.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace gridlark::server {

namespace {

// Rows sent in one statement: large enough that round trips cost little, small enough that one
// message stays a few megabytes.
constexpr std::size_t kPgRowSlice = 4000;
// A call with more rows than this goes at once (what is held is sent before it): holding copies
// the rows, which pays only for small calls.
constexpr std::size_t kPgHeldCallMost = 64;
// Row ids drawn ahead at a time.
constexpr std::size_t kPgSpareIds = 256;
// The ids each value of the rows' sequence stands for (its increment).
constexpr std::size_t kPgIdBlock = 256;
// A call of this many rows or more, inside a write, goes by a copy: consecutive ones (a large
// batch's slices) stream into one, so that the rows cost the server its plain insert and the
// service no round trip of its own. Fewer rows go as one statement, which costs one round trip
// where a copy costs two.
constexpr std::size_t kPgCopyRowsLeast = 1000;
// Ids drawn at a time for copied rows: a draw ends the open copy.
constexpr std::size_t kPgCopyIds = 65536;
// The open copy of new rows; binary, every value as the server reads its type.
constexpr const char* kPgCopyRows = "COPY rows(id, sheet_id, ord, cells) FROM STDIN (FORMAT binary)";

// A sheet's record from column `at` on: id, spreadsheet, name, order, stamp, version, oldest version.
SheetInfo pgSheetOf(const pg::Result& r, int row, int at = 0) {
    return SheetInfo{r.integer(row, at),     r.integer(row, at + 1), r.text(row, at + 2),   int(r.integer(row, at + 3)),
                     r.integer(row, at + 4), r.integer(row, at + 5), r.integer(row, at + 6)};
}

// The connection of the thread's open transaction, or one lent for the call.
class PgRowsUse {
public:
    explicit PgRowsUse(PostgresStorage& storage) {
        connection_ = storage.openConnection();
        if (connection_) {
            const auto* open = storage.open();
            writing_ = open && open->writing;
        } else {
            lease_.emplace(storage.pool().acquire());
            connection_ = &**lease_;
            // Its statements commit each on its own: the session is confirmed first.
            storage.confirmRemembered(*connection_, false);
        }
    }
    pg::Connection* operator->() const { return connection_; }
    pg::Connection& operator*() const { return *connection_; }
    // No transaction of the caller's: the call's statements are each on their own.
    bool own() const { return lease_.has_value(); }
    // In the caller's write, where small writes may be held until its next statement.
    bool writing() const { return writing_; }

private:
    std::optional<pg::Pool::Lease> lease_;
    pg::Connection* connection_ = nullptr;
    bool writing_ = false;
};

// A row write: at once, or (`later`) with the transaction's next statement that waits for an answer.
template <typename... Args>
void pgRowWrite(pg::Connection& c, bool later, std::string_view sql, const Args&... args) {
    if (later)
        c.later(sql, args...);
    else
        c.run(sql, args...);
}

constexpr std::string_view kPgInsertRows =
    "INSERT INTO rows(id, sheet_id, ord, cells) SELECT u.id, $1, u.ord, u.cells FROM unnest($2::bigint[], $3::double "
    "precision[], $4::text[]) AS u(id, ord, cells)";
constexpr std::string_view kPgUpdateCells =
    "UPDATE rows SET cells = u.cells FROM unnest($1::bigint[], $2::text[]) AS u(id, cells) WHERE rows.id = u.id";
constexpr std::string_view kPgUpdateOrders =
    "UPDATE rows SET ord = u.ord FROM unnest($1::bigint[], $2::double precision[]) AS u(id, ord) WHERE rows.id = u.id";
// The same for a few rows (a batch's updates): without the join against the lists, whose plan
// costs the server more to start than the look-ups of a few values in them (each a walk of the
// list, hence only a few).
constexpr std::size_t kPgFewRows = 64;
constexpr std::string_view kPgUpdateFewCells =
    "UPDATE rows SET cells = ($2::text[])[array_position($1::bigint[], id)] WHERE id = ANY($1::bigint[])";
constexpr std::string_view kPgUpdateFewOrders =
    "UPDATE rows SET ord = ($2::double precision[])[array_position($1::bigint[], id)] WHERE id = ANY($1::bigint[])";
constexpr std::string_view kPgDeleteRows = "DELETE FROM rows WHERE id = ANY($1::bigint[])";
// A write's stamp of a sheet read under its locks, alone or with its log's count: it fails the
// transaction if the record is not at the version read (a text that is no number), so that nothing
// is committed with a wrong version.
constexpr std::string_view kPgStampRead =
    "WITH stamped AS (UPDATE sheets SET updated_at = $1, version = $2 WHERE id = $3 AND version = $2 - 1 RETURNING "
    "id) SELECT CASE count(*) WHEN 1 THEN 0 ELSE ('a stamped sheet was not at the version read: ' || "
    "count(*))::integer END FROM stamped";
constexpr std::string_view kPgStampReadCountingLog =
    "WITH stamped AS (UPDATE sheets SET updated_at = $1, version = $2, log_count = GREATEST(log_count + $4, 0) WHERE "
    "id "
    "= $3 AND version = $2 - 1 RETURNING id) SELECT CASE count(*) WHEN 1 THEN 0 ELSE ('a stamped sheet was not at "
    "the version read: ' || count(*))::integer END FROM stamped";
constexpr std::string_view kPgAppendLog =
    "INSERT INTO changes(sheet_id, version, data, change_count, created_at) VALUES ($1, $2, $3, $4, $5)";
// kPgStampReadCountingLog and the log entry of that version made at the stamp's time ($5 its
// data, $6 its count), in one statement: the entry only when the sheet was stamped; and with it
// its spreadsheet ($7) touched at that time.
const std::string kPgStampedWith =
    "WITH stamped AS (UPDATE sheets SET updated_at = $1, version = $2, log_count = "
    "GREATEST(log_count + $4, 0) WHERE id = $3 AND version = $2 - 1 RETURNING id), "
    "logged AS (INSERT INTO changes(sheet_id, version, data, change_count, created_at) "
    "SELECT id, $2, $5, $6, $1 FROM stamped)";
const std::string kPgStampedCheck =
    " SELECT CASE count(*) WHEN 1 THEN 0 ELSE ('a stamped sheet was not at the version read: ' || "
    "count(*))::integer END FROM stamped";
const std::string kPgStampReadCountingLogWithEntry = kPgStampedWith + kPgStampedCheck;
const std::string kPgStampReadCountingLogWithEntryAndTouch =
    kPgStampedWith + ", touched AS (UPDATE spreadsheets SET updated_at = $1 WHERE id = $7)" + kPgStampedCheck;
// A log entry larger than this goes as it is, not copied to be held with its stamp.
constexpr std::size_t kPgHeldEntryMost = 64 * 1024;
constexpr std::string_view kPgCountLog = "UPDATE sheets SET log_count = GREATEST(log_count + $2, 0) WHERE id = $1";
constexpr std::string_view kPgLogAfter = "SELECT data FROM gridlark_log_after($1, $2)";

void pgSendInserts(pg::Connection& c, std::int64_t sheetId, std::span<const std::int64_t> ids,
                   std::span<const double> ords, std::span<const std::string_view> cells, bool later = false) {
    for (std::size_t start = 0; start < ids.size(); start += kPgRowSlice) {
        const std::size_t count = std::min(kPgRowSlice, ids.size() - start);
        pgRowWrite(c, later, kPgInsertRows, sheetId, ids.subspan(start, count), ords.subspan(start, count),
                   cells.subspan(start, count));
    }
}

// Each id at most once: an UPDATE ... FROM takes one source row per target, whichever it meets, and
// a look-up in the lists the first.
void pgSendCells(pg::Connection& c, std::span<const std::int64_t> ids, std::span<const std::string_view> cells,
                 bool later = false) {
    for (std::size_t start = 0; start < ids.size(); start += kPgRowSlice) {
        const std::size_t count = std::min(kPgRowSlice, ids.size() - start);
        pgRowWrite(c, later, count <= kPgFewRows ? kPgUpdateFewCells : kPgUpdateCells, ids.subspan(start, count),
                   cells.subspan(start, count));
    }
}

void pgSendOrders(pg::Connection& c, std::span<const std::int64_t> ids, std::span<const double> ords,
                  bool later = false) {
    for (std::size_t start = 0; start < ids.size(); start += kPgRowSlice) {
        const std::size_t count = std::min(kPgRowSlice, ids.size() - start);
        pgRowWrite(c, later, count <= kPgFewRows ? kPgUpdateFewOrders : kPgUpdateOrders, ids.subspan(start, count),
                   ords.subspan(start, count));
    }
}

void pgSendDeletes(pg::Connection& c, std::span<const std::int64_t> ids, bool later = false) {
    for (std::size_t start = 0; start < ids.size(); start += kPgRowSlice)
        pgRowWrite(c, later, kPgDeleteRows, ids.subspan(start, std::min(kPgRowSlice, ids.size() - start)));
}

// A write's row writes held back, in their order: consecutive ones of a kind (and, for new rows,
// of a sheet) make one group, sent as one statement. Within a group of updates a row written
// twice keeps its last value, as the two statements in turn would have left it. A sheet's stamp
// is held too, so that the log entry that follows it goes in the same statement.
class PgHeldRows final : public pg::HeldWrites {
public:
    enum class Kind { Insert, Cells, Orders, Delete, Stamp };

    bool empty() const override { return groups_.empty(); }
    std::size_t rows() const { return rows_; }
    void drop() override {
        groups_.clear();
        rows_ = 0;
    }

    void insert(std::int64_t sheetId, std::int64_t id, double ord, std::string_view cells) {
        Group& g = group(Kind::Insert, sheetId);
        g.ids.push_back(id);
        g.ords.push_back(ord);
        g.texts.emplace_back(cells);
        ++rows_;
    }
    void cells(std::int64_t id, std::string_view cells) {
        Group& g = group(Kind::Cells, 0);
        if (const auto it = g.at.find(id); it != g.at.end()) {
            g.texts[it->second].assign(cells);
            return;
        }
        g.at.emplace(id, g.ids.size());
        g.ids.push_back(id);
        g.texts.emplace_back(cells);
        ++rows_;
    }
    void order(std::int64_t id, double ord) {
        Group& g = group(Kind::Orders, 0);
        if (const auto it = g.at.find(id); it != g.at.end()) {
            g.ords[it->second] = ord;
            return;
        }
        g.at.emplace(id, g.ids.size());
        g.ids.push_back(id);
        g.ords.push_back(ord);
        ++rows_;
    }
    void remove(std::int64_t id) {
        group(Kind::Delete, 0).ids.push_back(id);
        ++rows_;
    }
    // kPgStampReadCountingLog's values: the revision, the version, `added` to the log's count; the
    // sheet's spreadsheet, for a touch of it.
    void stamp(std::int64_t sheetId, std::int64_t spreadsheetId, std::int64_t revision, std::int64_t version,
               std::int64_t added) {
        Group g{Kind::Stamp, sheetId, {}, {}, {}, {}, {}};
        g.stamp = Stamp{spreadsheetId, revision, version, added, 0, false};
        groups_.push_back(std::move(g));
    }
    // Takes the log entry of the stamp held last when it is that stamp's: the same sheet, version
    // and time. False (nothing taken) otherwise.
    bool logStamped(std::int64_t sheetId, std::int64_t version, std::string_view data, std::int64_t count,
                    std::int64_t createdAt) {
        Stamp* s = lastStamp();
        if (!s || groups_.back().sheetId != sheetId || s->version != version || s->revision != createdAt ||
            !groups_.back().texts.empty())
            return false;
        s->entryCount = count;
        groups_.back().texts.emplace_back(data);
        return true;
    }
    // Takes the touch of a spreadsheet when the stamp held last, with its log entry, is of a sheet
    // of it at that time. False (nothing taken) otherwise.
    bool touchStamped(std::int64_t spreadsheetId, std::int64_t revision) {
        Stamp* s = lastStamp();
        if (!s || groups_.back().texts.empty() || s->touched || s->spreadsheetId != spreadsheetId ||
            s->revision != revision)
            return false;
        s->touched = true;
        return true;
    }

    // Deferred in turn: they go with the statement that made them be sent, in one round trip.
    void send(pg::Connection& c) override {
        std::vector<Group> groups = std::move(groups_);
        drop();
        std::vector<std::string_view> views;
        for (const Group& g : groups) {
            views.assign(g.texts.begin(), g.texts.end());
            switch (g.kind) {
            case Kind::Insert: pgSendInserts(c, g.sheetId, g.ids, g.ords, views, true); break;
            case Kind::Cells: pgSendCells(c, g.ids, views, true); break;
            case Kind::Orders: pgSendOrders(c, g.ids, g.ords, true); break;
            case Kind::Delete: pgSendDeletes(c, g.ids, true); break;
            case Kind::Stamp: {
                const Stamp& s = *g.stamp;
                if (g.texts.empty())
                    c.later(kPgStampReadCountingLog, s.revision, s.version, g.sheetId, s.added);
                else if (!s.touched)
                    c.later(kPgStampReadCountingLogWithEntry, s.revision, s.version, g.sheetId, s.added,
                            std::string_view(g.texts[0]), s.entryCount);
                else
                    c.later(kPgStampReadCountingLogWithEntryAndTouch, s.revision, s.version, g.sheetId, s.added,
                            std::string_view(g.texts[0]), s.entryCount, s.spreadsheetId);
                break;
            }
            }
        }
    }

private:
    struct Stamp {
        std::int64_t spreadsheetId, revision, version, added;
        std::int64_t entryCount;  // its log entry's (the group's one text)
        bool touched;             // its spreadsheet's touch goes with it
    };
    struct Group {
        Kind kind;
        std::int64_t sheetId = 0;
        std::vector<std::int64_t> ids;
        std::vector<double> ords;
        std::vector<std::string> texts;
        std::unordered_map<std::int64_t, std::size_t> at;  // updates: each row's place
        std::optional<Stamp> stamp;
    };
    Stamp* lastStamp() {
        return groups_.empty() || groups_.back().kind != Kind::Stamp ? nullptr : &*groups_.back().stamp;
    }
    Group& group(Kind kind, std::int64_t sheetId) {
        if (groups_.empty() || groups_.back().kind != kind || groups_.back().sheetId != sheetId)
            groups_.push_back(Group{kind, sheetId, {}, {}, {}, {}, {}});
        return groups_.back();
    }

    std::vector<Group> groups_;
    std::size_t rows_ = 0;
};

// Where a call of `count` rows may be held: in the caller's write and small. Whatever was held
// goes first otherwise, so that the order of the writes stays.
PgHeldRows* pgHolder(PgRowsUse& c, std::size_t count) {
    if (c.own() || !c.writing() || count > kPgHeldCallMost) {
        c->sendHeld();
        return nullptr;
    }
    if (!c->held()) c->setHeld(std::make_unique<PgHeldRows>());
    auto* held = dynamic_cast<PgHeldRows*>(c->held());
    if (!held) c->sendHeld();
    return held;
}

// Past a slice, what is held goes at once: the copies stay small.
void pgHeldAdded(PgRowsUse& c, PgHeldRows& held) {
    if (held.rows() >= kPgRowSlice) c->sendHeld();
}

// What a write needs of a sheet's change log to tell whether a trim drops anything.
struct PgLogFacts {
    std::int64_t count = 0;
    std::optional<std::int64_t> oldest;  // the oldest entry's time; none in an empty log
};

// The entries of a sheet's log after a version, read ahead for a delta from it.
struct PgLogAhead {
    std::int64_t sheetId = 0;
    std::int64_t afterVersion = 0;
    std::vector<std::string> entries;
};

// The sheets' records read in the thread's open transaction, until it ends or writes one (a
// stamp is written into them as it is made).
struct PgSheetCache {
    const PostgresStorage* owner = nullptr;
    std::uint64_t transaction = 0;
    std::uint64_t forgets = 0;  // how often it was emptied: a read ahead made before is not taken
    std::unordered_map<std::int64_t, std::optional<SheetInfo>> byId;
    std::unordered_map<std::int64_t, std::vector<SheetInfo>> bySpreadsheet;
    std::unordered_map<std::int64_t, PgLogFacts> logs;
    std::vector<PgLogAhead> logsAhead;
    // The copies a read of a spreadsheet under way asked to bring up to date (expectLogInRead()):
    // each sheet with its copy's version, read with the spreadsheet's statement.
    std::vector<std::pair<std::int64_t, std::int64_t>> logsWanted;
};
thread_local PgSheetCache pgSheetCache;

// A sheet's record, then its log's count and oldest time (found by the log's index).
constexpr const char* kPgSheetColumns =
    "SELECT s.id, s.spreadsheet_id, s.name, s.order_index, s.updated_at, s.version, s.min_version, s.log_count, "
    "(SELECT c.created_at FROM changes c WHERE c.sheet_id = s.id ORDER BY c.version LIMIT 1) FROM sheets s ";

// The sheets of the spreadsheet of the sheet $1.
constexpr const char* kPgSheetsOfSheetWhere =
    "WHERE s.spreadsheet_id = (SELECT spreadsheet_id FROM sheets WHERE id = $1) ORDER BY s.order_index, s.id";

// The cache of the thread's open transaction; nullptr outside one.
PgSheetCache* pgCacheOf(const PostgresStorage& storage) {
    const auto* open = storage.open();
    if (!open) return nullptr;
    PgSheetCache& cache = pgSheetCache;
    if (cache.owner != &storage || cache.transaction != open->number) {
        cache.byId.clear();
        cache.bySpreadsheet.clear();
        cache.logs.clear();
        cache.logsAhead.clear();
        cache.logsWanted.clear();
        cache.owner = &storage;
        cache.transaction = open->number;
    }
    return &cache;
}

// A sheet was made, removed or its log cut: nothing read before is kept.
void pgForgetSheets() {
    pgSheetCache.owner = nullptr;
    ++pgSheetCache.forgets;
    pgSheetCache.byId.clear();
    pgSheetCache.bySpreadsheet.clear();
    pgSheetCache.logs.clear();
    pgSheetCache.logsAhead.clear();
}

// Keeps a spreadsheet's sheets read with kPgSheetColumns; their list, in order.
const std::vector<SheetInfo>& pgKeepSheets(PgSheetCache& cache, std::int64_t spreadsheetId, const pg::Result& r) {
    std::vector<SheetInfo> list;
    for (int i = 0; i < r.rows(); ++i) {
        list.push_back(pgSheetOf(r, i));
        cache.logs[list.back().id] = PgLogFacts{r.integer(i, 7), r.optInteger(i, 8)};
    }
    for (const auto& info : list) cache.byId[info.id] = info;
    return cache.bySpreadsheet[spreadsheetId] = std::move(list);
}

// Keeps a spreadsheet's sheets from column `at` of rows read by a statement that joined them to
// their spreadsheet (a row whose sheet is NULL is none); with `logFacts`, their logs' count and
// oldest time follow the record.
void pgKeepSheetsFrom(PgSheetCache& cache, std::int64_t spreadsheetId, const pg::Result& r, int at, bool logFacts) {
    std::vector<SheetInfo> list;
    for (const int i : PostgresRowStorage::sheetRowsInOrder(r, at)) {
        list.push_back(pgSheetOf(r, i, at));
        if (logFacts) cache.logs[list.back().id] = PgLogFacts{r.integer(i, at + 7), r.optInteger(i, at + 8)};
    }
    for (const auto& info : list) cache.byId[info.id] = info;
    cache.bySpreadsheet[spreadsheetId] = std::move(list);
}

// A stamp made in this transaction: the cached record takes it.
void pgKeepStamp(std::int64_t sheetId, std::int64_t revision, std::int64_t version) {
    PgSheetCache& cache = pgSheetCache;
    const auto it = cache.byId.find(sheetId);
    if (it == cache.byId.end() || !it->second) return;
    it->second->updatedAt = revision;
    it->second->version = version;
    if (const auto list = cache.bySpreadsheet.find(it->second->spreadsheetId); list != cache.bySpreadsheet.end())
        for (auto& info : list->second)
            if (info.id == sheetId) info = *it->second;
}

// The sheet's log after `after`, read with the transaction's next statement and kept for readLog().
// A row only while a delta from that version can be made (the log reaches back to it and the sheet
// is not behind it), then one per entry: nothing is taken when the sheet cannot follow.
void pgReadAheadLog(PostgresStorage& storage, pg::Connection& c, const PgSheetCache& cache, std::int64_t sheetId,
                    std::int64_t after) {
    const std::uint64_t transaction = cache.transaction, forgets = cache.forgets;
    pg::Params params;
    params.add(sheetId).add(after);
    c.deferQuery(kPgLogAfter, params, [&storage, transaction, forgets, sheetId, after](const pg::Result& r) {
        PgSheetCache* now = pgCacheOf(storage);
        if (!now || now->transaction != transaction || now->forgets != forgets || r.empty()) return;
        PgLogAhead ahead{sheetId, after, {}};
        for (int i = 0; i < r.rows(); ++i)
            if (!r.isNull(i, 0)) ahead.entries.emplace_back(r.view(i, 0));
        now->logsAhead.push_back(std::move(ahead));
    });
}

}  // namespace

void PostgresRowStorage::keepSheetsRead(PostgresStorage& storage, std::int64_t spreadsheetId, const pg::Result& r,
                                        int at, bool logFacts, std::uint64_t forgets) {
    PgSheetCache* cache = pgCacheOf(storage);
    if (cache && cache->forgets == forgets) pgKeepSheetsFrom(*cache, spreadsheetId, r, at, logFacts);
}

void PostgresRowStorage::keepSheetsOfSheetRead(PostgresStorage& storage, std::int64_t sheetId, const pg::Result& r,
                                               int at, std::uint64_t forgets) {
    PgSheetCache* cache = pgCacheOf(storage);
    if (!cache || cache->forgets != forgets) return;
    if (!r.empty()) pgKeepSheetsFrom(*cache, r.integer(0, 0), r, at, false);
    cache->byId.try_emplace(sheetId, std::nullopt);
}

std::uint64_t PostgresRowStorage::sheetsForgotten() { return pgSheetCache.forgets; }

std::vector<int> PostgresRowStorage::sheetRowsInOrder(const pg::Result& r, int at) {
    std::vector<int> rows;
    rows.reserve(std::size_t(r.rows()));
    for (int i = 0; i < r.rows(); ++i)
        if (!r.isNull(i, at)) rows.push_back(i);
    std::sort(rows.begin(), rows.end(), [&](int a, int b) {
        return std::pair(r.integer(a, at + 3), r.integer(a, at)) < std::pair(r.integer(b, at + 3), r.integer(b, at));
    });
    return rows;
}

std::optional<std::vector<PgKnownSheet>> PostgresRowStorage::sheetsKept(PostgresStorage& storage,
                                                                        std::int64_t spreadsheetId,
                                                                        std::uint64_t forgets) {
    PgSheetCache* cache = pgCacheOf(storage);
    if (!cache || cache->forgets != forgets) return std::nullopt;
    const auto list = cache->bySpreadsheet.find(spreadsheetId);
    if (list == cache->bySpreadsheet.end()) return std::nullopt;
    std::vector<PgKnownSheet> sheets;
    sheets.reserve(list->second.size());
    for (const auto& info : list->second) {
        const auto log = cache->logs.find(info.id);
        if (log == cache->logs.end()) return std::nullopt;
        sheets.push_back(PgKnownSheet{info, log->second.count, log->second.oldest});
    }
    return sheets;
}

void PostgresRowStorage::keepSheetsKnown(PostgresStorage& storage, std::int64_t spreadsheetId,
                                         const std::vector<PgKnownSheet>& sheets) {
    PgSheetCache* cache = pgCacheOf(storage);
    if (!cache) return;
    std::vector<SheetInfo> list;
    list.reserve(sheets.size());
    for (const auto& known : sheets) {
        list.push_back(known.info);
        cache->byId[known.info.id] = known.info;
        cache->logs[known.info.id] = PgLogFacts{known.logCount, known.logOldest};
    }
    cache->bySpreadsheet[spreadsheetId] = std::move(list);
}

void PostgresRowStorage::readAheadSheet(PostgresStorage& storage, std::int64_t sheetId,
                                        std::optional<std::int64_t> logAfter, bool withSheets) {
    pg::Connection* c = storage.openConnection();
    PgSheetCache* cache = pgCacheOf(storage);
    if (!c || !cache) return;
    const std::uint64_t transaction = cache->transaction, forgets = cache->forgets;
    // Taken only into the transaction that asked, if nothing was forgotten since.
    auto current = [&storage, transaction, forgets]() -> PgSheetCache* {
        PgSheetCache* now = pgCacheOf(storage);
        return now && now->transaction == transaction && now->forgets == forgets ? now : nullptr;
    };
    if (withSheets && !cache->byId.count(sheetId)) {
        pg::Params params;
        params.add(sheetId);
        c->deferQuery(std::string(kPgSheetColumns) + kPgSheetsOfSheetWhere, params,
                      [current, sheetId](const pg::Result& r) {
                          PgSheetCache* now = current();
                          if (!now) return;
                          if (!r.empty()) pgKeepSheets(*now, r.integer(0, 1), r);
                          now->byId.try_emplace(sheetId, std::nullopt);
                      });
    }
    const auto* open = storage.open();
    if (!logAfter || !open || open->writing) return;
    pgReadAheadLog(storage, *c, *cache, sheetId, *logAfter);
}

namespace {

// The copies named for the thread's next write (expectLog() before it began), with the storage.
struct PgWriteLogsWanted {
    const PostgresStorage* owner = nullptr;
    std::vector<std::pair<std::int64_t, std::int64_t>> sheets;
};
thread_local PgWriteLogsWanted pgWriteLogsWanted;

}  // namespace

void PostgresRowStorage::expectLog(std::int64_t sheetId, std::int64_t afterVersion) {
    // In a write only: its locks go first in the exchange, so the log read after them holds every
    // write of the sheet committed before them. Named before the write begins, the logs are read
    // by the statement that reads its spreadsheet under those locks.
    const auto* open = storage_.open();
    if (!open) {
        if (pgWriteLogsWanted.owner != &storage_) pgWriteLogsWanted = {&storage_, {}};
        pgWriteLogsWanted.sheets.emplace_back(sheetId, afterVersion);
        return;
    }
    PgSheetCache* cache = pgCacheOf(storage_);
    // A write begun on what the process knew reads no log ahead: it takes its copies as current.
    if (!open->writing || open->guessing || !cache) return;
    pgReadAheadLog(storage_, *open->connection, *cache, sheetId, afterVersion);
}

void PostgresRowStorage::expectLogInRead(std::int64_t sheetId, std::int64_t afterVersion) {
    const auto* open = storage_.open();
    if (!open || open->writing) return;
    // Asked with the spreadsheet's own statement, which the read sends next.
    if (PgSheetCache* cache = pgCacheOf(storage_)) cache->logsWanted.emplace_back(sheetId, afterVersion);
}

std::vector<std::pair<std::int64_t, std::int64_t>> PostgresRowStorage::takeWriteLogsWanted(
    const PostgresStorage& storage) {
    if (pgWriteLogsWanted.owner != &storage) return {};
    return std::exchange(pgWriteLogsWanted.sheets, {});
}

std::vector<std::pair<std::int64_t, std::int64_t>> PostgresRowStorage::takeLogsWanted(PostgresStorage& storage) {
    PgSheetCache* cache = pgCacheOf(storage);
    if (!cache) return {};
    return std::exchange(cache->logsWanted, {});
}

void PostgresRowStorage::keepLogsAheadRead(PostgresStorage& storage, const pg::Result& r, int sheetsAt, int logAt,
                                           const std::vector<std::pair<std::int64_t, std::int64_t>>& wanted,
                                           std::uint64_t forgets) {
    PgSheetCache* cache = pgCacheOf(storage);
    if (!cache || cache->forgets != forgets) return;
    for (int row = 0; row < r.rows(); ++row) {
        if (r.isNull(row, sheetsAt) || r.isNull(row, logAt)) continue;
        const std::int64_t sheetId = r.integer(row, sheetsAt);
        const auto asked =
            std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == sheetId; });
        if (asked == wanted.end()) continue;
        PgLogAhead ahead{sheetId, asked->second, {}};
        for (const std::string_view entry : r.texts(row, logAt)) ahead.entries.emplace_back(entry);
        cache->logsAhead.push_back(std::move(ahead));
    }
}

std::vector<std::int64_t> PostgresRowStorage::readSheetsToFollow(std::int64_t spreadsheetId) {
    return storage_.sheetsToFollow(spreadsheetId);
}

std::vector<std::pair<std::int64_t, std::int64_t>> PostgresRowStorage::logsReadAhead() {
    std::vector<std::pair<std::int64_t, std::int64_t>> logs;
    if (const PgSheetCache* cache = pgCacheOf(storage_))
        for (const auto& log : cache->logsAhead) logs.emplace_back(log.sheetId, log.afterVersion);
    return logs;
}

std::vector<SheetInfo> PostgresRowStorage::sheetsOf(std::int64_t spreadsheetId) {
    PgSheetCache* cache = pgCacheOf(storage_);
    if (cache)
        if (const auto it = cache->bySpreadsheet.find(spreadsheetId); it != cache->bySpreadsheet.end())
            return it->second;
    PgRowsUse c(storage_);
    if (cache) {
        const pg::Result r = c->query(
            std::string(kPgSheetColumns) + "WHERE s.spreadsheet_id = $1 ORDER BY s.order_index, s.id", spreadsheetId);
        return pgKeepSheets(*cache, spreadsheetId, r);
    }
    const pg::Result r = c->query(
        "SELECT id, spreadsheet_id, name, order_index, updated_at, version, min_version FROM sheets "
        "WHERE spreadsheet_id = $1 ORDER BY order_index, id",
        spreadsheetId);
    std::vector<SheetInfo> list;
    for (int i = 0; i < r.rows(); ++i) list.push_back(pgSheetOf(r, i));
    return list;
}

std::optional<SheetInfo> PostgresRowStorage::sheet(std::int64_t sheetId) {
    PgSheetCache* cache = pgCacheOf(storage_);
    if (cache)
        if (const auto it = cache->byId.find(sheetId); it != cache->byId.end()) return it->second;
    PgRowsUse c(storage_);
    if (cache) {
        // A request that looks up one sheet looks up its neighbours next (the checksum, names):
        // its spreadsheet's sheets are read at once.
        const pg::Result r = c->query(std::string(kPgSheetColumns) + kPgSheetsOfSheetWhere, sheetId);
        cache->byId[sheetId] = std::nullopt;
        if (r.empty()) return std::nullopt;
        pgKeepSheets(*cache, r.integer(0, 1), r);
        return cache->byId[sheetId];
    }
    const pg::Result r = c->query(
        "SELECT id, spreadsheet_id, name, order_index, updated_at, version, min_version FROM sheets WHERE id = $1",
        sheetId);
    std::optional<SheetInfo> info;
    if (!r.empty()) info = pgSheetOf(r, 0);
    return info;
}

std::optional<std::int64_t> PostgresRowStorage::sheetIdByName(std::int64_t spreadsheetId, std::string_view name) {
    // Names are unique in a spreadsheet: its sheets read already answer.
    if (PgSheetCache* cache = pgCacheOf(storage_))
        if (const auto it = cache->bySpreadsheet.find(spreadsheetId); it != cache->bySpreadsheet.end()) {
            for (const auto& info : it->second)
                if (info.name == name) return info.id;
            return std::nullopt;
        }
    PgRowsUse c(storage_);
    return c->queryInt("SELECT id FROM sheets WHERE spreadsheet_id = $1 AND name = $2", spreadsheetId, name);
}

std::optional<std::int64_t> PostgresRowStorage::sheetVersion(std::int64_t sheetId) {
    if (pgCacheOf(storage_)) {
        const auto info = sheet(sheetId);
        return info ? std::optional<std::int64_t>(info->version) : std::nullopt;
    }
    PgRowsUse c(storage_);
    return c->queryInt("SELECT version FROM sheets WHERE id = $1", sheetId);
}

std::int64_t PostgresRowStorage::createSheet(std::int64_t spreadsheetId, std::string_view name, std::int64_t revision) {
    pgForgetSheets();
    PgRowsUse c(storage_);
    return *c->queryInt(
        "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at, version, min_version) "
        "VALUES ($1, $2, (SELECT COALESCE(max(order_index) + 1, 0) FROM sheets WHERE spreadsheet_id = $1), $3, 0, 0) "
        "RETURNING id",
        spreadsheetId, name, revision);
}

void PostgresRowStorage::deleteSheet(std::int64_t sheetId) {
    pgForgetSheets();
    PgRowsUse c(storage_);
    // Its rows and its log go with it, by the sheets' trigger.
    c->run("DELETE FROM sheets WHERE id = $1", sheetId);
}

std::int64_t PostgresRowStorage::stampSheet(std::int64_t sheetId, std::int64_t revision) {
    PgRowsUse c(storage_);
    // In a write, the sheet's record read under its locks tells the version the stamp gives: it
    // goes with the next statement, and fails the transaction if the record is not as read (a
    // text that is no number), so that nothing is committed with a wrong version.
    if (c.writing())
        if (PgSheetCache* cache = pgCacheOf(storage_))
            if (const auto it = cache->byId.find(sheetId); it != cache->byId.end() && it->second) {
                const std::int64_t version = it->second->version + 1;
                c->later(kPgStampRead, revision, version, sheetId);
                pgKeepStamp(sheetId, revision, version);
                return version;
            }
    const auto version = c->queryInt(
        "UPDATE sheets SET updated_at = $1, version = version + 1 WHERE id = $2 RETURNING version", revision, sheetId);
    if (version)
        pgKeepStamp(sheetId, revision, *version);
    else
        pgForgetSheets();
    return version.value_or(0);
}

std::pair<std::int64_t, bool> PostgresRowStorage::stampSheetCountingLog(std::int64_t sheetId, std::int64_t revision,
                                                                        std::int64_t added, std::int64_t changeLimit,
                                                                        std::int64_t cutoff) {
    // In a write that read the sheet's record and its log's count and oldest time under its locks
    // (trimLog's quick case), the stamp and the count are one update of the sheet's record.
    PgRowsUse c(storage_);
    if (c.writing())
        if (PgSheetCache* cache = pgCacheOf(storage_)) {
            const auto record = cache->byId.find(sheetId);
            const auto log = cache->logs.find(sheetId);
            if (record != cache->byId.end() && record->second && log != cache->logs.end()) {
                const std::int64_t count = std::max<std::int64_t>(log->second.count + added, 0);
                // A log with no entry yet gets this write's, which is not older than the cutoff.
                if (count <= changeLimit && (!log->second.oldest || *log->second.oldest >= cutoff)) {
                    const std::int64_t version = record->second->version + 1;
                    if (PgHeldRows* held = pgHolder(c, 0))
                        held->stamp(sheetId, record->second->spreadsheetId, revision, version, added);
                    else
                        c->later(kPgStampReadCountingLog, revision, version, sheetId, added);
                    pgKeepStamp(sheetId, revision, version);
                    log->second.count = count;
                    return {version, true};
                }
            }
        }
    return {stampSheet(sheetId, revision), false};
}

void PostgresRowStorage::takeIds(pg::Connection& c, std::span<std::int64_t> ids, bool copied) {
    std::lock_guard guard(spareMutex_);
    if (spareIds_.size() < ids.size()) {
        // Each value the sequence gives is the first of a block of ids no other draw gives (its
        // increment, pg_schema.cpp): a draw costs the server one call per block, not one per id.
        const std::size_t wanted = std::max(ids.size(), copied ? kPgCopyIds : kPgSpareIds) - spareIds_.size();
        const pg::Result taken =
            c.query("SELECT nextval(pg_get_serial_sequence('rows', 'id')) FROM generate_series(1, $1)",
                    std::int64_t((wanted + kPgIdBlock - 1) / kPgIdBlock));
        std::vector<std::int64_t> drawn;
        drawn.reserve(std::size_t(taken.rows()) * kPgIdBlock);
        for (int i = 0; i < taken.rows(); ++i)
            for (std::size_t k = 0; k < kPgIdBlock; ++k) drawn.push_back(taken.integer(i, 0) + std::int64_t(k));
        // Taken from the back: the lowest first.
        std::sort(drawn.begin(), drawn.end(), std::greater<>());
        spareIds_.insert(spareIds_.begin(), drawn.begin(), drawn.end());
    }
    for (auto& id : ids) {
        id = spareIds_.back();
        spareIds_.pop_back();
    }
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
    if (rows.empty()) return;
    PgRowsUse c(storage_);
    const bool copied = c.writing() && rows.size() >= kPgCopyRowsLeast;
    // The ids are taken first, so that each row's is known without relying on the order in which
    // an insert returns them.
    takeIds(*c, ids.first(rows.size()), copied);
    if (copied) {
        // What was held goes first, in its order (and ends the open copy).
        if (c->held() && !c->held()->empty()) c->sendHeld();
        if (c->copying() != kPgCopyRows) c->copyBegin(kPgCopyRows);
        pg::CopyRows copy;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            copy.row(4);
            copy.add(ids[i]);
            copy.add(sheetId);
            copy.add(rows[i].ord);
            copy.add(rows[i].cells);
        }
        c->copyPut(copy);
        return;
    }
    if (PgHeldRows* held = pgHolder(c, rows.size())) {
        for (std::size_t i = 0; i < rows.size(); ++i) held->insert(sheetId, ids[i], rows[i].ord, rows[i].cells);
        pgHeldAdded(c, *held);
        return;
    }
    std::vector<double> ords(rows.size());
    std::vector<std::string_view> cells(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ords[i] = rows[i].ord;
        cells[i] = rows[i].cells;
    }
    pgSendInserts(*c, sheetId, ids.first(rows.size()), ords, cells);
}

void PostgresRowStorage::updateCells(std::span<const RowCellsUpdate> rows) {
    if (rows.empty()) return;
    PgRowsUse c(storage_);
    if (PgHeldRows* held = pgHolder(c, rows.size())) {
        for (const auto& row : rows) held->cells(row.id, row.cells);
        pgHeldAdded(c, *held);
        return;
    }
    // A row named twice keeps its last value.
    std::vector<std::int64_t> ids;
    std::vector<std::string_view> cells;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (const auto& row : rows) {
        const auto [it, added] = at.emplace(row.id, ids.size());
        if (!added) {
            cells[it->second] = row.cells;
            continue;
        }
        ids.push_back(row.id);
        cells.push_back(row.cells);
    }
    pgSendCells(*c, ids, cells);
}

void PostgresRowStorage::updateOrders(std::span<const RowOrderUpdate> rows) {
    if (rows.empty()) return;
    PgRowsUse c(storage_);
    if (PgHeldRows* held = pgHolder(c, rows.size())) {
        for (const auto& row : rows) held->order(row.id, row.ord);
        pgHeldAdded(c, *held);
        return;
    }
    std::vector<std::int64_t> ids;
    std::vector<double> ords;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (const auto& row : rows) {
        const auto [it, added] = at.emplace(row.id, ids.size());
        if (!added) {
            ords[it->second] = row.ord;
            continue;
        }
        ids.push_back(row.id);
        ords.push_back(row.ord);
    }
    pgSendOrders(*c, ids, ords);
}

void PostgresRowStorage::deleteRows(std::span<const std::int64_t> ids) {
    if (ids.empty()) return;
    PgRowsUse c(storage_);
    if (PgHeldRows* held = pgHolder(c, ids.size())) {
        for (const auto id : ids) held->remove(id);
        pgHeldAdded(c, *held);
        return;
    }
    pgSendDeletes(*c, ids);
}

void PostgresRowStorage::clearRows(std::int64_t sheetId) {
    PgRowsUse c(storage_);
    c->run("DELETE FROM rows WHERE sheet_id = $1", sheetId);
}

void PostgresRowStorage::appendLog(std::int64_t sheetId, std::int64_t version, std::string_view data,
                                   std::int64_t changeCount, std::int64_t createdAt) {
    PgRowsUse c(storage_);
    // Nothing waits for it: with the transaction's next statement, in the stamp's when that is held.
    auto* held = c.writing() && data.size() <= kPgHeldEntryMost ? dynamic_cast<PgHeldRows*>(c->held()) : nullptr;
    if (!held || !held->logStamped(sheetId, version, data, changeCount, createdAt))
        c->later(kPgAppendLog, sheetId, version, data, changeCount, createdAt);
    if (PgSheetCache* cache = pgCacheOf(storage_))
        if (const auto it = cache->logs.find(sheetId); it != cache->logs.end() && !it->second.oldest)
            it->second.oldest = createdAt;
}

bool PostgresRowStorage::touchWithStamp(pg::Connection& c, std::int64_t spreadsheetId, std::int64_t revision) {
    auto* held = dynamic_cast<PgHeldRows*>(c.held());
    return held && held->touchStamped(spreadsheetId, revision);
}

void PostgresRowStorage::readLog(std::int64_t sheetId, std::int64_t afterVersion,
                                 const std::function<void(std::string_view data)>& each) {
    if (PgSheetCache* cache = pgCacheOf(storage_)) {
        auto& ahead = cache->logsAhead;
        const auto found = std::find_if(ahead.begin(), ahead.end(), [&](const PgLogAhead& log) {
            return log.sheetId == sheetId && log.afterVersion == afterVersion;
        });
        if (found != ahead.end()) {
            const std::vector<std::string> entries = std::move(found->entries);
            ahead.erase(found);
            for (const auto& entry : entries) each(entry);
            return;
        }
    }
    PgRowsUse c(storage_);
    const pg::Result r = c->query("SELECT data FROM changes WHERE sheet_id = $1 AND version > $2 ORDER BY version",
                                  sheetId, afterVersion);
    for (int i = 0; i < r.rows(); ++i) each(r.view(i, 0));
}

void PostgresRowStorage::restartLog(std::int64_t sheetId) {
    pgForgetSheets();
    PgRowsUse c(storage_);
    c->run("DELETE FROM changes WHERE sheet_id = $1", sheetId);
    c->run("UPDATE sheets SET min_version = version, log_count = 0 WHERE id = $1", sheetId);
}

void PostgresRowStorage::trimLog(std::int64_t sheetId, std::int64_t added, std::int64_t changeLimit,
                                 std::int64_t cutoff) {
    PgRowsUse c(storage_);
    // In a write that read the log's count and oldest time under its locks, a trim that drops
    // nothing is known here: the count goes up with the transaction's next statement.
    if (c.writing())
        if (PgSheetCache* cache = pgCacheOf(storage_))
            if (const auto it = cache->logs.find(sheetId); it != cache->logs.end()) {
                const std::int64_t count = std::max<std::int64_t>(it->second.count + added, 0);
                if (count <= changeLimit && (!it->second.oldest || *it->second.oldest >= cutoff)) {
                    c->later(kPgCountLog, sheetId, added);
                    it->second.count = count;
                    return;
                }
            }
    pgForgetSheets();
    // Most trims drop nothing: the count goes up and the oldest entry is looked at in one
    // statement, and only a log past its limits is read further.
    const pg::Result counted = c->query(
        "UPDATE sheets SET log_count = GREATEST(log_count + $2, 0) WHERE id = $1 RETURNING log_count, "
        "(SELECT created_at FROM changes WHERE sheet_id = $1 ORDER BY version LIMIT 1)",
        sheetId, added);
    if (counted.empty()) return;
    std::int64_t count = counted.integer(0, 0);
    if (count <= changeLimit && (counted.isNull(0, 1) || counted.integer(0, 1) >= cutoff)) return;
    // The oldest entries are read a few at a time: a trim stops at the first that stays.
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
        c->run("UPDATE sheets SET min_version = GREATEST(min_version, $1), log_count = $2 WHERE id = $3", *lastDropped,
               std::max<std::int64_t>(count, 0), sheetId);
    }
}

std::vector<std::string_view> PostgresRowStorage::statementsAhead() {
    static const std::string sheetsOfSheet = std::string(kPgSheetColumns) + kPgSheetsOfSheetWhere;
    return {kPgInsertRows,
            kPgUpdateCells,
            kPgUpdateOrders,
            kPgUpdateFewCells,
            kPgUpdateFewOrders,
            kPgDeleteRows,
            kPgStampRead,
            kPgStampReadCountingLog,
            kPgStampReadCountingLogWithEntry,
            kPgStampReadCountingLogWithEntryAndTouch,
            kPgAppendLog,
            kPgCountLog,
            kPgLogAfter,
            sheetsOfSheet};
}

std::uint64_t PostgresRowStorage::othersWroteMark() {
    if (const auto* open = storage_.open()) return open->number;
    // Outside a transaction, numbers of their own, never one a transaction was given.
    return (std::uint64_t(1) << 63) | ++outside_;
}

}  // namespace gridlark::server

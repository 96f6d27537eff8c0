#pragma once

// What the PostgreSQL storage's transactions share: their statements, the thread's open
// transaction, the memo of facts read in it and the transaction itself.

#include "pg_schema.h"
#include "row_storage_postgres.h"
#include "storage_postgres.h"
#include "storage_postgres_accounts.h"

#include <chrono>
#include <map>

namespace gridlark::server {

namespace postgres_tx {

// The service's advisory lock of writers: a write() holds it alone, a write of one spreadsheet
// shares it with the others.
constexpr std::int64_t kPgWriterLock = 0x67726c6b0002;
// The advisory locks of the spreadsheets, one each, keyed (class, id). Ids past 31 bits share a
// lock with a smaller one: two writes that need not wait for each other then take turns.
constexpr std::int32_t kPgSpreadsheetLocks = 0x67726c6b;

inline thread_local PostgresStorage::Open pgOpen;

// The session the thread's request started on, found before, until the database confirms it.
struct PgRemembered {
    const PostgresStorage* owner = nullptr;
    std::string tokenHash;
    std::int64_t now = 0;
    Account account;
    bool confirmed = false;
};
inline thread_local PgRemembered pgRemembered;
// Fails (state GLS01) unless the session $1 is still there, not expired at $2, and its account
// still the one found (id $3, name $4, address $5, role $6): one probe of the session, which holds
// its account's name, address and role as they stand (pg_schema.cpp).
inline std::string pgSessionHeldSql(int first) {
    auto p = [first](int k) { return "$" + std::to_string(first + k); };
    return "EXISTS (SELECT 1 FROM sessions WHERE token_hash = " + p(0) + " AND expires_at > " + p(1) +
           " AND user_id = " + p(2) + " AND username = " + p(3) + " AND email = " + p(4) + " AND role = " + p(5) + ")";
}
inline const std::string kPgSessionHolds =
    "SELECT CASE WHEN " + pgSessionHeldSql(1) + " THEN true ELSE gridlark_session_moved() END";
constexpr std::string_view kPgSessionAccount =
    "SELECT u.id, u.username, u.email, u.role, u.created_at FROM sessions s JOIN users u ON u.id = s.user_id WHERE "
    "s.token_hash = $1 AND s.expires_at > $2";
constexpr std::string_view kPgBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr std::string_view kPgSpreadsheetWriterLocks =
    "SELECT pg_advisory_xact_lock_shared($1), pg_advisory_xact_lock($2, $3)";
// The same locks for a write begun on a guess, which holds its sheets' copies in the process
// before it reaches the database: it never waits for them (a write holding them may wait for those
// copies), and fails (GLW01) when either is taken.
constexpr std::string_view kPgSpreadsheetWriterLocksAtOnce =
    "SELECT CASE WHEN pg_try_advisory_xact_lock_shared($1) AND pg_try_advisory_xact_lock($2, $3) THEN true ELSE "
    "gridlark_write_moved() END";
constexpr std::string_view kPgWriterAloneLock = "SELECT pg_advisory_xact_lock($1)";
constexpr std::string_view kPgTouchSpreadsheet = "UPDATE spreadsheets SET updated_at = $1 WHERE id = $2";
// Each connection's own row of revision marks (pg_schema.cpp), taken as the connection is made:
// the smallest slot no other live connection holds, by a session lock that ends with the
// connection, so that writes at once set rows of their own and never wait for each other there.
constexpr std::int32_t kPgMarkSlotLocks = 0x67726c6c;
constexpr std::string_view kPgTakeMarkSlot =
    "SELECT s FROM generate_series(1, 4096) s WHERE pg_try_advisory_lock($1, s) LIMIT 1";
// The revision $2 drawn by the transaction of the connection holding slot $1, seen by the writes
// that start after it commits.
constexpr std::string_view kPgMarkRevision =
    "INSERT INTO revision_marks(slot, newest) VALUES ($1, $2) ON CONFLICT (slot) DO UPDATE SET newest = "
    "GREATEST(revision_marks.newest, EXCLUDED.newest)";
// The newest revision marked, and the database's clock (microseconds) as the statement runs.
constexpr std::string_view kPgNewestMark = "SELECT max(newest) FROM revision_marks";
constexpr std::string_view kPgClock = "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint";
inline const std::string kPgMarkAndClockSql = "SELECT (" + std::string(kPgNewestMark) + "), " + std::string(kPgClock);
// The state the confirmation fails with.
constexpr std::string_view kPgSessionMoved = "GLS01";

// The session's values as kPgSessionHolds takes them, after `params`.
inline void pgAddSessionHoldsParams(pg::Params& params, const PgRemembered& r) {
    params.add(r.tokenHash)
        .add(r.now)
        .add(r.account.id)
        .add(r.account.username)
        .add(r.account.email)
        .add(r.account.role);
}
inline pg::Params pgSessionHoldsParams(const PgRemembered& r) {
    pg::Params params;
    pgAddSessionHoldsParams(params, r);
    return params;
}
std::atomic<std::uint64_t> pgTransactions{0};

// What one transaction read of spreadsheets (their records, rights), kept while nothing else runs
// through the storage's calls in it: a request checks one spreadsheet's existence and a user's
// right several times, and those are one statement. Rows and sheets written meanwhile do not
// change them.
struct PgSpreadsheetFacts {
    std::optional<SpreadsheetRecord> record;  // nullopt: no such spreadsheet, or its owner is gone
    bool exists = false;
    std::int64_t ownerId = 0;
    bool isPublic = false;
    std::map<std::int64_t, std::optional<std::string>> rights;  // per user read: the right's type
};
struct PgFactsMemo {
    const PostgresStorage* owner = nullptr;
    std::uint64_t transaction = 0;
    std::uint64_t calls = 0;
    std::map<std::int64_t, PgSpreadsheetFacts> spreadsheets;
};
inline thread_local PgFactsMemo pgFacts;
// Calls of the storage on this thread other than those the memo answers.
inline thread_local std::uint64_t pgOtherCalls = 0;

// A spreadsheet's record, its owner found or not, and the right of the user $2 (none for 0): of
// the spreadsheet $1, or of the spreadsheet of the sheet $1.
constexpr std::string_view kPgRecordList =
    "SELECT s.id, s.name, s.description, s.language, u.username, u.email, s.created_at, s.updated_at, s.is_public, "
    "s.app_version, s.owner_id, u.id IS NOT NULL";
constexpr std::string_view kPgRecordFrom = " FROM spreadsheets s LEFT JOIN users u ON u.id = s.owner_id ";
inline const std::string kPgFactsList = std::string(kPgRecordList) + ", p.type";
inline const std::string kPgFactsFrom =
    std::string(kPgRecordFrom) + "LEFT JOIN permissions p ON p.spreadsheet_id = s.id AND p.user_id = $2 ";
inline const std::string kPgFactsSql = kPgFactsList + kPgFactsFrom + "WHERE s.id = $1";
// The facts above (columns 0 to 12) and the spreadsheet's sheets, one row each (none: one row with
// NULL there), in no order (PostgresRowStorage::sheetRowsInOrder orders them), in one statement:
// what a request on a spreadsheet looks up first. A read takes the
// sheets' records (from column 13); a write of the spreadsheet also their logs' count and oldest
// time, and the newest revision any write handed out, under its locks: the revision it draws is
// above that and above the spreadsheet's and its sheets' own. A write asks no user's right there
// (its request's right is read apart, when it is asked): its right column is NULL, and it looks
// at no right, which cost its read a look-up, and it takes no $2.
constexpr int kPgSheetsAt = 13;
constexpr std::string_view kPgSheetsOf = "LEFT JOIN sheets sh ON sh.spreadsheet_id = s.id WHERE s.id = $1";
inline const std::string kPgSheetsJoined = kPgFactsFrom + std::string(kPgSheetsOf);
inline const std::string kPgSpreadsheetReadSql =
    kPgFactsList + ", sh.id, sh.spreadsheet_id, sh.name, sh.order_index, sh.updated_at, sh.version, sh.min_version" +
    kPgSheetsJoined;
// The sheets' logs' count and oldest time, as a write reads them with its locks.
constexpr std::string_view kPgLogFactsOfSheets =
    ", sh.log_count, (SELECT c.created_at FROM changes c WHERE c.sheet_id = sh.id ORDER BY c.version LIMIT 1)";
// The log of each sheet the process keeps a copy of (the sheets the statement's parameter `first`,
// the copies' versions the one after it) since that copy's version, for a sheet another process
// moved on while its log still reaches back there (a few versions at most): the entries the copy
// follows to catch up, in order; NULL for a copy that is current, or that cannot follow and is
// read again whole when used.
inline std::string pgLogAheadOfSheets(int first) {
    const std::string sheets = "$" + std::to_string(first), versions = "$" + std::to_string(first + 1);
    return ", (SELECT CASE WHEN sh.version > k.after AND sh.min_version <= k.after AND sh.version - k.after <= 16 "
           "THEN ARRAY(SELECT c.data FROM changes c WHERE c.sheet_id = sh.id AND c.version > k.after ORDER BY "
           "c.version) END FROM (SELECT (" +
           versions + "::bigint[])[array_position(" + sheets + "::bigint[], sh.id)] AS after) k)";
}
// The same read with the sheets' logs' facts and the logs since the process's copies too: what the
// process knows of a spreadsheet after a write, so that a read through a process that another's
// write left behind brings that and its copies up to date (for the spreadsheets such writes met
// only: others' reads need none of it). One statement: a log read of its own for each sheet cost
// the server more than the reading, most of all for the sheets nobody moved.
inline const std::string kPgSpreadsheetReadKnowingSql =
    kPgFactsList + ", sh.id, sh.spreadsheet_id, sh.name, sh.order_index, sh.updated_at, sh.version, sh.min_version" +
    std::string(kPgLogFactsOfSheets) + pgLogAheadOfSheets(3) + kPgSheetsJoined;
constexpr int kPgLogAheadAt = kPgSheetsAt + 9;
inline const std::string kPgSpreadsheetWriteColumns =
    std::string(kPgRecordList) +
    ", NULL::text, sh.id, sh.spreadsheet_id, sh.name, sh.order_index, sh.updated_at, sh.version, sh.min_version" +
    std::string(kPgLogFactsOfSheets) + ", (" + std::string(kPgNewestMark) + "), " + std::string(kPgClock);
inline const std::string kPgSpreadsheetWriteFrom = std::string(kPgRecordFrom) + std::string(kPgSheetsOf);
inline const std::string kPgSpreadsheetWriteSql = kPgSpreadsheetWriteColumns + kPgSpreadsheetWriteFrom;
constexpr int kPgNewestAt = kPgSheetsAt + 9;
// The same, confirming the session the request was found on ($2 to $7, as kPgSessionHolds takes
// them) in the snapshot that reads the spreadsheet under the write's locks: one subquery the
// server runs once, with the first row, so that a write that finds the spreadsheet sends no
// statement of its own for the session. Without a row (no such spreadsheet) nothing is confirmed.
inline const std::string kPgSpreadsheetWriteConfirmingColumns = kPgSpreadsheetWriteColumns + ", (SELECT CASE WHEN " +
                                                                pgSessionHeldSql(2) +
                                                                " THEN true ELSE gridlark_session_moved() END)";
inline const std::string kPgSpreadsheetWriteConfirmingSql =
    kPgSpreadsheetWriteConfirmingColumns + kPgSpreadsheetWriteFrom;
// Either, with the logs since the process's copies of the sheets the write names (the sheets and
// the copies' versions its two last parameters), as a read that knows the spreadsheet takes them:
// a write that did not begin on what the process knew finds its copies behind another process's
// writes, and reads their logs with its locks in the same statement rather than a call each.
inline const std::string kPgSpreadsheetWriteFollowingSql =
    kPgSpreadsheetWriteColumns + pgLogAheadOfSheets(2) + kPgSpreadsheetWriteFrom;
inline const std::string kPgSpreadsheetWriteConfirmingFollowingSql =
    kPgSpreadsheetWriteConfirmingColumns + pgLogAheadOfSheets(8) + kPgSpreadsheetWriteFrom;
// Where those logs are: after the newest revision and the clock, and the session's confirmation.
constexpr int pgWriteLogAheadAt(bool confirming) { return kPgSheetsAt + (confirming ? 12 : 11); }
// The same as a read of a spreadsheet, from one of its sheets ($1): none when there is no such sheet.
inline const std::string kPgSheetReadSql =
    kPgFactsList + ", sh.id, sh.spreadsheet_id, sh.name, sh.order_index, sh.updated_at, sh.version, sh.min_version" +
    kPgFactsFrom +
    "LEFT JOIN sheets sh ON sh.spreadsheet_id = s.id WHERE s.id = (SELECT spreadsheet_id FROM sheets WHERE id = $1)";

// A write begun on what the process knew is checked by one statement, right after its locks; the
// transaction fails unless the database still holds all of it:
// - the session its request was found on, when no statement of the request confirmed it yet
//   (state GLS01, as kPgSessionHolds fails);
// - the spreadsheet's record ($1 to $11) with its owner, and its sheets exactly, each written as
//   kPgSheetStateSql writes it ($12, text[]): as many sheets as known, each one of those;
// - the rights known of users other than the owner ($14 the users, $15 their types, '' for none;
//   $16 how many are not none): exactly those rows of theirs;
// - the revision drawn ($13): above every revision marked, and not past the database's clock, so
//   that a write that reads the clock later draws above it;
// and fails (GLW01) otherwise. One statement of few plan nodes, without a join against the lists
// sent: its plan's start is most of what such a check costs the server.
constexpr std::string_view kPgSheetStateSql =
    "concat_ws('|', sh.id, sh.order_index, sh.updated_at, sh.version, sh.min_version, sh.log_count, sh.name)";
inline std::string pgGuessHoldsSql(bool rights, bool session) {
    std::string known =
        "(SELECT count(*) = cardinality($12::text[]) AND bool_and(" + std::string(kPgSheetStateSql) +
        " = ANY($12::text[])) FROM spreadsheets s JOIN users u ON u.id = s.owner_id JOIN sheets sh ON "
        "sh.spreadsheet_id = s.id WHERE s.id = $1 AND s.name = $2 AND s.description IS NOT DISTINCT FROM $3 AND "
        "s.language IS NOT DISTINCT FROM $4 AND s.owner_id = $5 AND u.username = $6 AND u.email = $7 AND s.created_at "
        "= $8 AND s.updated_at = $9 AND s.is_public = $10 AND s.app_version IS NOT DISTINCT FROM $11)";
    if (rights)
        known +=
            " AND (SELECT count(*) = $16 AND count(*) FILTER (WHERE p.type = ($15::text[])[array_position("
            "$14::bigint[], p.user_id)]) = $16 FROM permissions p WHERE p.spreadsheet_id = $1 AND p.user_id = "
            "ANY($14::bigint[]))";
    known += " AND NOT EXISTS (SELECT 1 FROM revision_marks WHERE newest >= $13) AND $13 <= " + std::string(kPgClock);
    const int at = rights ? 17 : 14;
    const std::string sessionHeld =
        session ? "WHEN NOT " + pgSessionHeldSql(at) + " THEN gridlark_session_moved() " : "";
    return "SELECT CASE " + sessionHeld + "WHEN " + known + " THEN true ELSE gridlark_write_moved() END";
}
// The four, by rights checked and session confirmed.
inline const std::string& pgGuessHolds(bool rights, bool session) {
    static const std::string made[4] = {pgGuessHoldsSql(false, false), pgGuessHoldsSql(false, true),
                                        pgGuessHoldsSql(true, false), pgGuessHoldsSql(true, true)};
    return made[(rights ? 2 : 0) + (session ? 1 : 0)];
}
// A sheet's state as kPgSheetStateSql writes it.
inline std::string pgSheetState(const SheetInfo& info, std::int64_t logCount) {
    return std::to_string(info.id) + '|' + std::to_string(info.orderIndex) + '|' + std::to_string(info.updatedAt) +
           '|' + std::to_string(info.version) + '|' + std::to_string(info.minVersion) + '|' + std::to_string(logCount) +
           '|' + info.name;
}
// A revision drawn again by the same write ($1), checked as the first one is.
inline const std::string kPgGuessRevisionSql = "SELECT CASE WHEN $1 > COALESCE((" + std::string(kPgNewestMark) +
                                               "), 0) AND $1 <= " + std::string(kPgClock) +
                                               " THEN true ELSE gridlark_write_moved() END";

// The newest revision marked or stamped on the spreadsheet when the thread's write of one
// spreadsheet took its locks, and the database's clock then, read with them; taken once, by the
// revision the write draws first.
struct PgRevisionFloor {
    const PostgresStorage* owner = nullptr;
    std::uint64_t transaction = 0;
    std::int64_t newest = 0;
    std::int64_t clock = 0;
};
inline thread_local PgRevisionFloor pgRevisionFloor;

inline PgSpreadsheetFacts pgFactsOf(const pg::Result& r, std::optional<std::int64_t> user) {
    PgSpreadsheetFacts facts;
    if (r.empty()) return facts;
    facts.exists = true;
    facts.ownerId = r.integer(0, 10);
    facts.isPublic = r.integer(0, 8) != 0;
    if (user) facts.rights[*user] = r.optText(0, 12);
    // As a join with its owner finds it.
    if (r.integer(0, 11) != 0) {
        SpreadsheetRecord record;
        record.id = r.integer(0, 0);
        record.name = r.text(0, 1);
        record.description = r.optText(0, 2);
        record.language = r.optText(0, 3);
        record.ownerUsername = r.text(0, 4);
        record.ownerEmail = r.text(0, 5);
        record.createdAt = r.integer(0, 6);
        record.updatedAt = r.integer(0, 7);
        record.isPublic = facts.isPublic;
        record.appVersion = r.optText(0, 9);
        record.ownerId = facts.ownerId;
        facts.record = std::move(record);
    }
    return facts;
}

// What the thread's write of one spreadsheet read of it with its locks, and whether that was what
// the process knew of it.
struct PgWriteRead {
    const PostgresStorage* owner = nullptr;
    std::uint64_t transaction = 0;
    PgSpreadsheetFacts facts;
    std::uint32_t quiet = 0;  // the write's place in a row of writes that found it as known
};
inline thread_local PgWriteRead pgWriteRead;
constexpr std::uint32_t kPgQuietMost = 1000;

}  // namespace postgres_tx

struct PostgresStorage::Known {
    postgres_tx::PgSpreadsheetFacts facts;  // its record there
    std::vector<PgKnownSheet> sheets;
    // How many writes through this process in a row, the one that left it included, found the
    // spreadsheet as the write before had left it.
    std::uint32_t quiet = 0;
};

namespace postgres_tx {

// Whether a read of the spreadsheet and its sheets (kPgSpreadsheetWriteSql, kPgSpreadsheetReadSql)
// found them as `known` has them: the spreadsheet's revision, the sheets and their versions.
inline bool pgReadAsKnown(const pg::Result& r, const PostgresStorage::Known& known) {
    if (r.empty() || !known.facts.record || r.integer(0, 7) != known.facts.record->updatedAt) return false;
    std::size_t at = 0;
    for (const int row : PostgresRowStorage::sheetRowsInOrder(r, kPgSheetsAt)) {
        if (at >= known.sheets.size()) return false;
        const SheetInfo& sheet = known.sheets[at++].info;
        if (r.integer(row, kPgSheetsAt) != sheet.id || r.integer(row, kPgSheetsAt + 4) != sheet.updatedAt ||
            r.integer(row, kPgSheetsAt + 5) != sheet.version || r.integer(row, kPgSheetsAt + 6) != sheet.minVersion)
            return false;
    }
    return at == known.sheets.size();
}

// Whether a write is begun on what the process knows of its spreadsheet. Its client's own view
// of the sheets (`seen`) tells at no cost: a client that read them as the process knows them
// leaves the guess to miss only when someone wrote after that read, and then the write meets the
// checksum's 409 whichever way it goes; a client that read them otherwise read past what the
// process knows (another process wrote since) or before it (the write is refused), and the guess
// would miss or stand for nothing. Without that view, a process whose last writes of it each
// found it as the one before left it guesses.
inline bool pgWorthGuessing(const PostgresStorage::Known& known, const SheetsSeen& seen) {
    if (!seen) return known.quiet >= PostgresStorage::kQuietWritesBeforeGuess;
    std::vector<SheetInfo> sheets;
    sheets.reserve(known.sheets.size());
    for (const auto& sheet : known.sheets) sheets.push_back(sheet.info);
    return seen(sheets);
}

// The memo of the thread's open transaction `open`, emptied when it is another's or calls ran.
inline PgFactsMemo& pgMemoOf(const PostgresStorage& storage, const PostgresStorage::Open& open) {
    PgFactsMemo& memo = pgFacts;
    if (memo.owner != &storage || memo.transaction != open.number || memo.calls != pgOtherCalls) {
        memo.spreadsheets.clear();
        memo.owner = &storage;
        memo.transaction = open.number;
        memo.calls = pgOtherCalls;
    }
    return memo;
}

// Keeps facts read in the memo; rights of other users read before stay.
inline const PgSpreadsheetFacts& pgKeepFacts(PgFactsMemo& memo, std::int64_t spreadsheetId, PgSpreadsheetFacts facts) {
    PgSpreadsheetFacts& kept = memo.spreadsheets[spreadsheetId];
    facts.rights.insert(kept.rights.begin(), kept.rights.end());
    kept = std::move(facts);
    return kept;
}

inline std::int64_t pgNowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One request's statements: a write() or read() on a connection of its own until it commits, a
// direct() on a connection borrowed for each operation. Inside the thread's open transaction, any
class PgTx final : public StorageTx {
public:
    enum class Kind { Write, Read, Direct };

    // `spreadsheetId`: for a write that reaches that spreadsheet only, 0 for any write; `guess`:
    // such a write may be begun on what the process knew of it (Storage::writeSpreadsheet).
    PgTx(PostgresStorage& storage, Kind kind, std::int64_t spreadsheetId = 0, bool guess = false,
         const SheetsSeen& seen = nullptr);

    ~PgTx() override;

    void commit() override;

    void confirmGuess() override {
        if (guessed_ && !guessHeld() && owns_) connection_->flush();
    }

    // ---- accounts ----
    std::optional<Account> account(std::int64_t userId) override;
    std::optional<std::int64_t> accountIdByEmail(const std::string& email) override {
        return use()->queryInt("SELECT id FROM users WHERE lower(email) = lower($1 COLLATE \"C\")", email);
    }
    std::optional<std::int64_t> accountIdByUsername(const std::string& username) override {
        return use()->queryInt("SELECT id FROM users WHERE username = $1", username);
    }
    bool usernameTakenByOther(const std::string& username, std::int64_t except) override {
        return use()->queryInt("SELECT id FROM users WHERE username = $1 AND id <> $2", username, except).has_value();
    }
    bool emailTakenByOther(const std::string& email, std::int64_t except) override;
    std::optional<SignInRecord> signInRecord(const std::string& name, bool byEmail) override;
    std::optional<std::string> passwordHash(std::int64_t userId) override;
    std::int64_t addAccount(const NewAccount& a) override;
    void changeAccount(std::int64_t userId, const AccountChanges& changes) override;
    void deleteAccount(std::int64_t userId) override;
    std::int64_t accountCount() override { return use()->queryInt("SELECT count(*) FROM users").value_or(0); }
    std::int64_t countAccounts(const std::string& filter) override;
    std::vector<Account> accountPage(const std::string& filter, AccountSort sort, bool descending, std::int64_t limit,
                                     std::int64_t offset) override;
    std::vector<std::int64_t> spreadsheetsOwnedBy(std::int64_t userId) override {
        return ids("SELECT id FROM spreadsheets WHERE owner_id = $1 ORDER BY id", userId);
    }

    // ---- sessions and account tokens ----
    std::optional<Account> sessionAccount(const std::string& tokenHash, std::int64_t now) override;
    void addSession(const std::string& tokenHash, std::int64_t userId, std::int64_t expiresAt,
                    std::int64_t now) override;
    void deleteSession(const std::string& tokenHash) override {
        use()->run("DELETE FROM sessions WHERE token_hash = $1", tokenHash);
    }
    void deleteSessionsOf(std::int64_t userId, const std::optional<std::string>& keepTokenHash) override;
    void addAccountToken(const std::string& tokenHash, const std::string& kind, const std::string& email,
                         std::int64_t expiresAt) override;
    std::optional<AccountToken> accountToken(const std::string& tokenHash, const std::string& kind) override;
    void markAccountTokenUsed(const std::string& tokenHash) override {
        use()->run("UPDATE account_tokens SET used = true WHERE token_hash = $1", tokenHash);
    }

    // ---- spreadsheets ----
    std::optional<Access> accessOf(std::int64_t spreadsheetId, std::int64_t userId) override;
    bool spreadsheetExists(std::int64_t spreadsheetId) override { return factsOf(spreadsheetId).exists; }
    std::optional<SpreadsheetRecord> spreadsheet(std::int64_t spreadsheetId) override {
        return factsOf(spreadsheetId).record;
    }
    std::optional<std::int64_t> ownerOf(std::int64_t spreadsheetId) override {
        return use()->queryInt("SELECT owner_id FROM spreadsheets WHERE id = $1", spreadsheetId);
    }
    std::optional<std::string> appVersionOf(std::int64_t spreadsheetId) override;
    std::vector<SpreadsheetName> spreadsheetsOf(std::int64_t userId) override;
    std::vector<SpreadsheetName> publicSpreadsheets() override {
        return names("SELECT id, name FROM spreadsheets WHERE is_public ORDER BY id");
    }
    std::int64_t addSpreadsheet(const NewSpreadsheet& n) override;
    void renameSpreadsheet(std::int64_t spreadsheetId, const std::string& name,
                           const std::optional<std::string>& description, const std::optional<std::string>& language,
                           std::int64_t revision) override;
    void transferSpreadsheet(std::int64_t spreadsheetId, std::int64_t newOwnerId) override;
    void setPublic(std::int64_t spreadsheetId, bool isPublic, std::optional<std::int64_t> revision) override;
    void touchSpreadsheet(std::int64_t spreadsheetId, std::int64_t revision) override;
    void setAppVersion(std::int64_t spreadsheetId, const std::string& appVersion) override;
    void deleteSpreadsheet(std::int64_t spreadsheetId) override;

    // ---- rights ----
    std::vector<Member> members(std::int64_t spreadsheetId) override;
    void setRight(std::int64_t spreadsheetId, std::int64_t userId, Access right) override;
    void removeRight(std::int64_t spreadsheetId, std::int64_t userId) override {
        use()->run("DELETE FROM permissions WHERE spreadsheet_id = $1 AND user_id = $2", spreadsheetId, userId);
    }
    void copyRights(std::int64_t from, std::int64_t to, std::int64_t exceptUserId) override;

    // ---- versions ----
    std::int64_t addVersion(std::int64_t spreadsheetId, const std::optional<std::string>& name, std::int64_t createdAt,
                            std::int64_t sheetCount, const std::string& data) override;
    std::optional<VersionRecord> version(std::int64_t versionId) override;
    std::vector<VersionRecord> versionsOf(std::int64_t spreadsheetId) override;
    std::optional<std::string> versionData(std::int64_t spreadsheetId, std::int64_t versionId) override;
    bool deleteVersion(std::int64_t spreadsheetId, std::int64_t versionId) override;

    // ---- media records ----
    std::int64_t addMedia(std::int64_t spreadsheetId, std::int64_t fileSize, std::int64_t uploadedAt,
                          bool thumbnail) override;
    std::optional<MediaRecord> media(std::int64_t spreadsheetId, std::int64_t mediaId) override;
    bool mediaLinked(std::int64_t spreadsheetId, std::int64_t mediaId) override;
    std::vector<std::int64_t> mediaOf(std::int64_t spreadsheetId) override {
        return ids("SELECT media_id FROM media_links WHERE spreadsheet_id = $1 ORDER BY media_id", spreadsheetId);
    }
    std::vector<std::int64_t> allMedia() override { return ids("SELECT id FROM media ORDER BY id"); }
    void copyMediaLinks(std::int64_t from, std::int64_t to) override;

    // ---- staged imports ----
    void addStaging(const NewStaging& n) override;
    std::optional<std::string> stagingFolder(const std::string& tokenHash, std::int64_t sheetId,
                                             std::int64_t userId) override;
    void deleteStaging(const std::string& tokenHash) override {
        use()->run("DELETE FROM staging WHERE token_hash = $1", tokenHash);
    }
    std::vector<std::string> expiredStaging(std::int64_t now) override;
    void deleteExpiredStaging(std::int64_t now) override {
        use()->run("DELETE FROM staging WHERE expires_at <= $1", now);
    }

    // ---- revisions ----
    // Other processes write the same database, each with a clock of its own: the revision is the
    // database's clock, the one clock they share, read under the writers' locks; a write that
    // commits before another starts has read an earlier time. When that is not above every
    // revision handed out before (the greatest of the marks) or stamped on the spreadsheet, the
    // revision is one above them, marked in the write's transaction, which a write that starts
    // after it commits reads: a clock that stepped back, revisions from the version before, two
    // writes of a spreadsheet in one microsecond. Two writes of two spreadsheets at once may draw
    // the same one. The process's candidate is left aside: a process whose clock runs ahead would
    // then mark every write.
    // A read of nothing the memo keeps.
    std::int64_t revisionFrom(std::int64_t) override;

    // ---- settings ----
    std::optional<std::string> setting(const std::string& key) override;
    bool hasSetting(const std::string& key) override {
        return use()->queryInt("SELECT count(*) FROM settings WHERE key = $1", key).value_or(0) > 0;
    }
    void addSetting(const std::string& key, const std::string& value) override {
        use()->run("INSERT INTO settings(key, value) VALUES ($1, $2)", key, value);
    }

private:
    // The connection an operation runs on: this transaction's, or one lent for the operation.
    class Use {
    public:
        explicit Use(pg::Connection* connection) : connection_(connection) {}
        explicit Use(pg::Pool::Lease lease) : lease_(std::move(lease)), connection_(&**lease_) {}
        pg::Connection* operator->() const { return connection_; }
        pg::Connection& operator*() const { return *connection_; }

    private:
        std::optional<pg::Pool::Lease> lease_;
        pg::Connection* connection_;
    };
    Use use();
    // For the calls the facts memo answers: they leave it as it is.
    Use reading();

    // A spreadsheet's record and, when a user is given, that user's right on it; from what this
    // transaction read already if nothing ran since.
    const PgSpreadsheetFacts& factsOf(std::int64_t spreadsheetId, std::optional<std::int64_t> user = std::nullopt);

    // The facts of a spreadsheet with the right of `userId` (none for 0) and its sheets, read with
    // the transaction's next statement and kept if nothing ran through the storage's calls
    // meanwhile; for a write, also what it needs of the sheets' logs and the newest revisions, and
    // no user's right (`userId` is taken as 0).
    void readAheadSpreadsheet(std::int64_t spreadsheetId, std::int64_t userId, bool writing, bool confirming = false);

    // The sheet's spreadsheet's facts with the user's right and its sheets (one statement), and
    // the log a delta reads: one exchange, with the transaction's start when it has not gone yet.
    void expectSheetRead(std::int64_t sheetId, std::int64_t userId, std::optional<std::int64_t> logAfter) override;

    // The spreadsheet's facts with the user's right and its sheets: one statement, sent with the
    // transaction's start when it has not gone yet. A read that sent nothing before needs no
    // transaction for it (one statement sees one snapshot): without one, the read costs the server
    // one exchange instead of two, its end being a message and a wake-up of its own.
    void expectSpreadsheetRead(std::int64_t spreadsheetId, std::int64_t userId) override;

    // A write begun on what the process knew: that stands for what it would have read with its
    // locks, and the statement after the locks checks it (with the session found before, and the
    // revision the write will draw first), failing the transaction otherwise.
    void beginOnGuess();

    // A revision for a write begun on a guess, with no exchange: the process's clock moved by how
    // far behind the database's it was last seen, above every revision known of the spreadsheet.
    std::int64_t drawGuessRevision() const;

    // The revision of a write begun on a guess: the one its check holds first, then others checked
    // each with a statement of their own.
    std::int64_t guessRevision();

    // What the process knows of the spreadsheet once this write commits, when everything it did is
    // known: the facts it read or began on, with the rights read since, its own stamps and counts.
    std::shared_ptr<const PostgresStorage::Known> knownAfter();

    static void setRightOn(pg::Connection& c, std::int64_t spreadsheetId, std::int64_t userId, Access right);
    template <typename... Args>
    std::vector<std::int64_t> ids(const char* sql, const Args&... args) {
        auto c = use();
        const pg::Result r = c->query(sql, args...);
        std::vector<std::int64_t> list;
        list.reserve(std::size_t(r.rows()));
        for (int i = 0; i < r.rows(); ++i) list.push_back(r.integer(i, 0));
        return list;
    }
    template <typename... Args>
    std::vector<SpreadsheetName> names(const char* sql, const Args&... args) {
        auto c = use();
        const pg::Result r = c->query(sql, args...);
        std::vector<SpreadsheetName> list;
        for (int i = 0; i < r.rows(); ++i) list.push_back({r.integer(i, 0), r.text(i, 1)});
        return list;
    }

    PostgresStorage& storage_;
    Kind kind_;
    std::optional<pg::Pool::Lease> lease_;
    pg::Connection* connection_ = nullptr;
    bool owns_ = false;
    bool apart_ = false;               // a read whose expected statement went without a transaction
    PgSpreadsheetFacts outsideFacts_;  // the last read outside a transaction
    PostgresStorage::Open previous_;
    bool committed_ = false;
    // The session found before is confirmed by the read of the spreadsheet under the write's locks.
    bool confirmsWithRead_ = false;
    // A write of one spreadsheet: what it did, so that the process knows the spreadsheet after it.
    std::int64_t spreadsheetId_ = 0;
    std::uint64_t forgets_ = 0;       // the sheets' cache's count of forgetting at its start
    std::uint64_t callsAtStart_ = 0;  // pgOtherCalls then; those this write knows the effect of below
    std::uint64_t modeledCalls_ = 0;
    std::optional<std::int64_t> touchedAt_;
    std::optional<std::string> appVersionSet_;
    std::map<std::int64_t, std::optional<std::string>> rightsRead_;
    // Begun on what the process knew; seen to hold once its checks answered.
    std::shared_ptr<const PostgresStorage::Known> guessed_;
    bool factsHeld_ = false;
    std::int64_t drawn_ = 0;     // the revision drawn on the guess
    bool drawnTaken_ = false;    // by the write, which draws again after that
    bool revisionHeld_ = false;  // the last one drawn
    bool guessHeld() const { return factsHeld_ && revisionHeld_; }
};

}  // namespace postgres_tx

}  // namespace gridlark::server

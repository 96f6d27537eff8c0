#include "storage_postgres.h"

#include "pg_schema.h"
#include "row_storage_postgres.h"
#include "storage_postgres_accounts.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace gridlark::server {

namespace {

// The service's advisory lock of writers: a write() holds it alone, a write of one spreadsheet
// shares it with the others.
constexpr std::int64_t kPgWriterLock = 0x67726c6b0002;
// The advisory locks of the spreadsheets, one each, keyed (class, id). Ids past 31 bits share a
// lock with a smaller one: two writes that need not wait for each other then take turns.
constexpr std::int32_t kPgSpreadsheetLocks = 0x67726c6b;

thread_local PostgresStorage::Open pgOpen;

// The session the thread's request started on, found before, until the database confirms it.
struct PgRemembered {
    const PostgresStorage* owner = nullptr;
    std::string tokenHash;
    std::int64_t now = 0;
    Account account;
    bool confirmed = false;
};
thread_local PgRemembered pgRemembered;
// Fails (state GLS01) unless the session $1 is still there, not expired at $2, and its account
// still the one found (id $3, name $4, address $5, role $6).
constexpr std::string_view kPgSessionHolds =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = $1 AND "
    "s.expires_at > $2 AND u.id = $3 AND u.username = $4 AND u.email = $5 AND u.role = $6) THEN true ELSE "
    "gridlark_session_moved() END";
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
const std::string kPgMarkAndClockSql = "SELECT (" + std::string(kPgNewestMark) + "), " + std::string(kPgClock);
// The state the confirmation fails with.
constexpr std::string_view kPgSessionMoved = "GLS01";

// The session's values as kPgSessionHolds takes them, after `params`.
void pgAddSessionHoldsParams(pg::Params& params, const PgRemembered& r) {
    params.add(r.tokenHash)
        .add(r.now)
        .add(r.account.id)
        .add(r.account.username)
        .add(r.account.email)
        .add(r.account.role);
}
pg::Params pgSessionHoldsParams(const PgRemembered& r) {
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
thread_local PgFactsMemo pgFacts;
// Calls of the storage on this thread other than those the memo answers.
thread_local std::uint64_t pgOtherCalls = 0;

// A spreadsheet's record, its owner found or not, and the right of the user $2 (none for 0): of
// the spreadsheet $1, or of the spreadsheet of the sheet $1.
constexpr std::string_view kPgFactsList =
    "SELECT s.id, s.name, s.description, s.language, u.username, u.email, s.created_at, s.updated_at, s.is_public, "
    "s.app_version, s.owner_id, u.id IS NOT NULL, p.type";
constexpr std::string_view kPgFactsFrom =
    " FROM spreadsheets s LEFT JOIN users u ON u.id = s.owner_id LEFT JOIN permissions p ON p.spreadsheet_id = s.id "
    "AND p.user_id = $2 ";
const std::string kPgFactsSql = std::string(kPgFactsList) + std::string(kPgFactsFrom) + "WHERE s.id = $1";
// The facts above (columns 0 to 12) and the spreadsheet's sheets, one row each (none: one row with
// NULL there), in no order (PostgresRowStorage::sheetRowsInOrder orders them), in one statement:
// what a request on a spreadsheet looks up first. A read takes the
// sheets' records (from column 13); a write of the spreadsheet also their logs' count and oldest
// time, and the newest revision any write handed out, under its locks: the revision it draws is
// above that and above the spreadsheet's and its sheets' own.
constexpr int kPgSheetsAt = 13;
const std::string kPgSheetsJoined =
    std::string(kPgFactsFrom) + "LEFT JOIN sheets sh ON sh.spreadsheet_id = s.id WHERE s.id = $1";
const std::string kPgSpreadsheetReadSql =
    std::string(kPgFactsList) +
    ", sh.id, sh.spreadsheet_id, sh.name, sh.order_index, sh.updated_at, sh.version, sh.min_version" + kPgSheetsJoined;
const std::string kPgSpreadsheetWriteColumns =
    std::string(kPgFactsList) +
    ", sh.id, sh.spreadsheet_id, sh.name, sh.order_index, sh.updated_at, sh.version, sh.min_version, sh.log_count, "
    "(SELECT c.created_at FROM changes c WHERE c.sheet_id = sh.id ORDER BY c.version LIMIT 1), "
    "(" +
    std::string(kPgNewestMark) + "), " + std::string(kPgClock);
const std::string kPgSpreadsheetWriteSql = kPgSpreadsheetWriteColumns + kPgSheetsJoined;
constexpr int kPgNewestAt = kPgSheetsAt + 9;
// The same, confirming the session the request was found on ($3 to $8, as kPgSessionHolds takes
// them) in the snapshot that reads the spreadsheet under the write's locks: one subquery the
// server runs once, with the first row, so that a write that finds the spreadsheet sends no
// statement of its own for the session. Without a row (no such spreadsheet) nothing is confirmed.
const std::string kPgSpreadsheetWriteConfirmingSql =
    kPgSpreadsheetWriteColumns +
    ", (SELECT CASE WHEN EXISTS (SELECT 1 FROM sessions se JOIN users su ON su.id = se.user_id WHERE se.token_hash "
    "= $3 AND se.expires_at > $4 AND su.id = $5 AND su.username = $6 AND su.email = $7 AND su.role = $8) THEN true "
    "ELSE gridlark_session_moved() END)" +
    kPgSheetsJoined;
// The same as a read of a spreadsheet, from one of its sheets ($1): none when there is no such sheet.
const std::string kPgSheetReadSql =
    std::string(kPgFactsList) +
    ", sh.id, sh.spreadsheet_id, sh.name, sh.order_index, sh.updated_at, sh.version, sh.min_version" +
    std::string(kPgFactsFrom) +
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
std::string pgGuessHoldsSql(bool rights, bool session) {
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
    auto p = [at](int k) { return "$" + std::to_string(at + k); };
    const std::string sessionHeld =
        session
            ? "WHEN NOT EXISTS (SELECT 1 FROM sessions se JOIN users su ON su.id = se.user_id WHERE se.token_hash = " +
                  p(0) + " AND se.expires_at > " + p(1) + " AND su.id = " + p(2) + " AND su.username = " + p(3) +
                  " AND su.email = " + p(4) + " AND su.role = " + p(5) + ") THEN gridlark_session_moved() "
            : "";
    return "SELECT CASE " + sessionHeld + "WHEN " + known + " THEN true ELSE gridlark_write_moved() END";
}
// The four, by rights checked and session confirmed.
const std::string& pgGuessHolds(bool rights, bool session) {
    static const std::string made[4] = {pgGuessHoldsSql(false, false), pgGuessHoldsSql(false, true),
                                        pgGuessHoldsSql(true, false), pgGuessHoldsSql(true, true)};
    return made[(rights ? 2 : 0) + (session ? 1 : 0)];
}
// A sheet's state as kPgSheetStateSql writes it.
std::string pgSheetState(const SheetInfo& info, std::int64_t logCount) {
    return std::to_string(info.id) + '|' + std::to_string(info.orderIndex) + '|' + std::to_string(info.updatedAt) +
           '|' + std::to_string(info.version) + '|' + std::to_string(info.minVersion) + '|' + std::to_string(logCount) +
           '|' + info.name;
}
// A revision drawn again by the same write ($1), checked as the first one is.
const std::string kPgGuessRevisionSql = "SELECT CASE WHEN $1 > COALESCE((" + std::string(kPgNewestMark) +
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
thread_local PgRevisionFloor pgRevisionFloor;

PgSpreadsheetFacts pgFactsOf(const pg::Result& r, std::optional<std::int64_t> user) {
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
thread_local PgWriteRead pgWriteRead;
constexpr std::uint32_t kPgQuietMost = 1000;

}  // namespace

struct PostgresStorage::Known {
    PgSpreadsheetFacts facts;  // its record there
    std::vector<PgKnownSheet> sheets;
    // How many writes through this process in a row, the one that left it included, found the
    // spreadsheet as the write before had left it.
    std::uint32_t quiet = 0;
};

namespace {

// Whether a read of the spreadsheet and its sheets (kPgSpreadsheetWriteSql, kPgSpreadsheetReadSql)
// found them as `known` has them: the spreadsheet's revision, the sheets and their versions.
bool pgReadAsKnown(const pg::Result& r, const PostgresStorage::Known& known) {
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

// The memo of the thread's open transaction `open`, emptied when it is another's or calls ran.
PgFactsMemo& pgMemoOf(const PostgresStorage& storage, const PostgresStorage::Open& open) {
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
const PgSpreadsheetFacts& pgKeepFacts(PgFactsMemo& memo, std::int64_t spreadsheetId, PgSpreadsheetFacts facts) {
    PgSpreadsheetFacts& kept = memo.spreadsheets[spreadsheetId];
    facts.rights.insert(kept.rights.begin(), kept.rights.end());
    kept = std::move(facts);
    return kept;
}

std::int64_t pgNowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One request's statements: a write() or read() on a connection of its own until it commits, a
// direct() on a connection borrowed for each operation. Inside the thread's open transaction, any
// of them runs in it.
class PgTx final : public StorageTx {
public:
    enum class Kind { Write, Read, Direct };

    // `spreadsheetId`: for a write that reaches that spreadsheet only, 0 for any write; `guess`:
    // such a write may be begun on what the process knew of it.
    PgTx(PostgresStorage& storage, Kind kind, std::int64_t spreadsheetId = 0, bool guess = false)
        : storage_(storage), kind_(kind) {
        const auto* open = storage_.open();
        // Inside the thread's open write, any kind runs in it (begun and ended by its owner); a
        // read also runs in an open read.
        if (open && (open->writing || kind == Kind::Read)) {
            connection_ = open->connection;
            return;
        }
        if (kind == Kind::Direct) {
            // Each of its statements commits on its own: the session is confirmed first.
            if (!storage_.rememberedConfirmed()) storage_.confirmRemembered(*storage_.pool().acquire(), false);
            return;
        }
        lease_.emplace(storage_.pool().acquire());
        pg::Connection& connection = **lease_;
        // The transaction's start and locks go with its first statement, in one round trip.
        if (kind == Kind::Write && spreadsheetId > 0) {
            if (guess)
                if (auto known = storage_.known(spreadsheetId);
                    known && known->quiet >= PostgresStorage::kQuietWritesBeforeGuess)
                    guessed_ = std::move(known);
            // The writers' lock shared, then the spreadsheet's, always in this order: a write()
            // waiting for the first holds no spreadsheet's, so no two writers wait for each other.
            connection.beginLater("BEGIN");
            connection.later(guessed_ ? kPgSpreadsheetWriterLocksAtOnce : kPgSpreadsheetWriterLocks, kPgWriterLock,
                             std::int64_t(kPgSpreadsheetLocks), spreadsheetId & 0x7fffffff);
        } else if (kind == Kind::Write) {
            connection.beginLater("BEGIN");
            connection.later(kPgWriterAloneLock, kPgWriterLock);
        } else {
            connection.beginLater(kPgBeginRead);
        }
        // Before anything the transaction writes: a session that no longer holds fails it (a write
        // begun on a guess confirms it with its check, one of one spreadsheet with its read of it
        // under the locks, or, when that found nothing, before it commits).
        confirmsWithRead_ = !guessed_ && kind == Kind::Write && spreadsheetId > 0 && !storage_.rememberedConfirmed();
        if (!guessed_ && !confirmsWithRead_) storage_.confirmRemembered(connection, true);
        connection_ = &connection;
        if (kind == Kind::Write && spreadsheetId > 0) {
            spreadsheetId_ = spreadsheetId;
            forgets_ = PostgresRowStorage::sheetsForgotten();
            callsAtStart_ = pgOtherCalls;
        }
        previous_ = storage_.enter(connection_, kind == Kind::Write, guessed_ != nullptr);
        owns_ = true;
        // What a write of one spreadsheet looks up first (its record, its sheets) is read with its
        // locks, in the same round trip; or, begun on a guess, is what the process knew, checked
        // after the locks.
        if (guessed_)
            beginOnGuess();
        else if (spreadsheetId_)
            readAheadSpreadsheet(spreadsheetId, 0, true, confirmsWithRead_);
    }

    ~PgTx() override {
        // An uncommitted transaction is rolled back as its connection goes back to the pool.
        if (owns_) storage_.leave(previous_);
        // A guess not seen to hold is not made again.
        if (guessed_ && !guessHeld() && !committed_) storage_.setKnown(spreadsheetId_, nullptr);
    }

    void commit() override {
        if (!owns_) return;
        owns_ = false;
        std::shared_ptr<const PostgresStorage::Known> after = spreadsheetId_ ? knownAfter() : nullptr;
        storage_.leave(previous_);
        connection_ = nullptr;
        pg::Connection& connection = **lease_;
        if (confirmsWithRead_ && !storage_.rememberedConfirmed()) storage_.confirmRemembered(connection, false);
        // A read whose one statement went without a transaction has none to end.
        if (!apart_ || connection.inTransaction()) connection.run("COMMIT");
        committed_ = true;
        lease_.reset();
        if (spreadsheetId_) storage_.setKnown(spreadsheetId_, std::move(after));
    }

    void confirmGuess() override {
        if (guessed_ && !guessHeld() && owns_) connection_->flush();
    }

    // ---- accounts ----
    std::optional<Account> account(std::int64_t userId) override {
        auto c = use();
        const pg::Result r = c->query("SELECT id, username, email, role, created_at FROM users WHERE id = $1", userId);
        if (r.empty()) return std::nullopt;
        return pgAccountOf(r, 0);
    }
    std::optional<std::int64_t> accountIdByEmail(const std::string& email) override {
        return use()->queryInt("SELECT id FROM users WHERE lower(email) = lower($1 COLLATE \"C\")", email);
    }
    std::optional<std::int64_t> accountIdByUsername(const std::string& username) override {
        return use()->queryInt("SELECT id FROM users WHERE username = $1", username);
    }
    bool usernameTakenByOther(const std::string& username, std::int64_t except) override {
        return use()->queryInt("SELECT id FROM users WHERE username = $1 AND id <> $2", username, except).has_value();
    }
    bool emailTakenByOther(const std::string& email, std::int64_t except) override {
        return use()
            ->queryInt("SELECT id FROM users WHERE lower(email) = lower($1 COLLATE \"C\") AND id <> $2", email, except)
            .has_value();
    }
    std::optional<SignInRecord> signInRecord(const std::string& name, bool byEmail) override {
        auto c = use();
        const pg::Result r =
            byEmail ? c->query("SELECT id, password_hash FROM users WHERE lower(email) = lower($1 COLLATE \"C\")", name)
                    : c->query("SELECT id, password_hash FROM users WHERE username = $1", name);
        if (r.empty()) return std::nullopt;
        return SignInRecord{r.integer(0, 0), r.optText(0, 1).value_or("")};
    }
    std::optional<std::string> passwordHash(std::int64_t userId) override {
        auto c = use();
        const pg::Result r = c->query("SELECT password_hash FROM users WHERE id = $1", userId);
        if (r.empty()) return std::nullopt;
        return r.optText(0, 0).value_or("");
    }
    std::int64_t addAccount(const NewAccount& a) override {
        return *use()->queryInt(
            "INSERT INTO users(username, email, password_hash, role, verified, created_at) VALUES ($1, $2, $3, $4, "
            "true, $5) "
            "RETURNING id",
            a.username, a.email, a.passwordHash, a.role, a.createdAt);
    }
    void changeAccount(std::int64_t userId, const AccountChanges& changes) override {
        auto c = use();
        if (changes.username) c->run("UPDATE users SET username = $1 WHERE id = $2", *changes.username, userId);
        if (changes.email) c->run("UPDATE users SET email = $1 WHERE id = $2", *changes.email, userId);
        if (changes.passwordHash)
            c->run("UPDATE users SET password_hash = $1 WHERE id = $2", *changes.passwordHash, userId);
        if (changes.role) c->run("UPDATE users SET role = $1 WHERE id = $2", *changes.role, userId);
    }
    void deleteAccount(std::int64_t userId) override {
        use()->run("DELETE FROM users WHERE id = $1", userId);
        storage_.sheetsRemoved();
    }
    std::int64_t accountCount() override { return use()->queryInt("SELECT count(*) FROM users").value_or(0); }
    std::int64_t countAccounts(const std::string& filter) override {
        return use()
            ->queryInt(std::string("SELECT count(*)") + kPgAccountFilter, likeContainsPattern(filter))
            .value_or(0);
    }
    std::vector<Account> accountPage(const std::string& filter, AccountSort sort, bool descending, std::int64_t limit,
                                     std::int64_t offset) override {
        auto c = use();
        const pg::Result r = c->query(pgAccountPageSql(sort, descending), likeContainsPattern(filter), limit, offset);
        std::vector<Account> page;
        for (int i = 0; i < r.rows(); ++i) page.push_back(pgAccountOf(r, i));
        return page;
    }
    std::vector<std::int64_t> spreadsheetsOwnedBy(std::int64_t userId) override {
        return ids("SELECT id FROM spreadsheets WHERE owner_id = $1 ORDER BY id", userId);
    }

    // ---- sessions and account tokens ----
    std::optional<Account> sessionAccount(const std::string& tokenHash, std::int64_t now) override {
        auto c = use();
        const pg::Result r = c->query(kPgSessionAccount, tokenHash, now);
        if (r.empty()) return std::nullopt;
        return pgAccountOf(r, 0);
    }
    void addSession(const std::string& tokenHash, std::int64_t userId, std::int64_t expiresAt,
                    std::int64_t now) override {
        auto c = use();
        c->run("DELETE FROM sessions WHERE expires_at <= $1", now);
        c->run("INSERT INTO sessions(token_hash, user_id, expires_at) VALUES ($1, $2, $3)", tokenHash, userId,
               expiresAt);
    }
    void deleteSession(const std::string& tokenHash) override {
        use()->run("DELETE FROM sessions WHERE token_hash = $1", tokenHash);
    }
    void deleteSessionsOf(std::int64_t userId, const std::optional<std::string>& keepTokenHash) override {
        if (keepTokenHash)
            use()->run("DELETE FROM sessions WHERE user_id = $1 AND token_hash <> $2", userId, *keepTokenHash);
        else
            use()->run("DELETE FROM sessions WHERE user_id = $1", userId);
    }
    void addAccountToken(const std::string& tokenHash, const std::string& kind, const std::string& email,
                         std::int64_t expiresAt) override {
        use()->run("INSERT INTO account_tokens(token_hash, kind, email, expires_at) VALUES ($1, $2, $3, $4)", tokenHash,
                   kind, email, expiresAt);
    }
    std::optional<AccountToken> accountToken(const std::string& tokenHash, const std::string& kind) override {
        auto c = use();
        const pg::Result r = c->query(
            "SELECT email, expires_at, used FROM account_tokens WHERE token_hash = $1 AND kind = $2", tokenHash, kind);
        if (r.empty()) return std::nullopt;
        return AccountToken{r.text(0, 0), r.integer(0, 1), r.integer(0, 2) != 0};
    }
    void markAccountTokenUsed(const std::string& tokenHash) override {
        use()->run("UPDATE account_tokens SET used = true WHERE token_hash = $1", tokenHash);
    }

    // ---- spreadsheets ----
    std::optional<Access> accessOf(std::int64_t spreadsheetId, std::int64_t userId) override {
        const PgSpreadsheetFacts& facts = factsOf(spreadsheetId, userId);
        if (!facts.exists) return std::nullopt;
        if (facts.ownerId == userId) return Access::Owner;
        const auto& right = facts.rights.at(userId);
        if (right) return storedRightOf(*right);
        return facts.isPublic ? Access::Public : Access::None;
    }
    bool spreadsheetExists(std::int64_t spreadsheetId) override { return factsOf(spreadsheetId).exists; }
    std::optional<SpreadsheetRecord> spreadsheet(std::int64_t spreadsheetId) override {
        return factsOf(spreadsheetId).record;
    }
    std::optional<std::int64_t> ownerOf(std::int64_t spreadsheetId) override {
        return use()->queryInt("SELECT owner_id FROM spreadsheets WHERE id = $1", spreadsheetId);
    }
    std::optional<std::string> appVersionOf(std::int64_t spreadsheetId) override {
        auto c = use();
        ++modeledCalls_;
        const pg::Result r = c->query("SELECT app_version FROM spreadsheets WHERE id = $1", spreadsheetId);
        if (r.empty()) return std::nullopt;
        return r.optText(0, 0);
    }
    std::vector<SpreadsheetName> spreadsheetsOf(std::int64_t userId) override {
        return names(
            "SELECT id, name FROM spreadsheets WHERE owner_id = $1 OR id IN (SELECT spreadsheet_id FROM permissions "
            "WHERE user_id = $1) "
            "ORDER BY id",
            userId);
    }
    std::vector<SpreadsheetName> publicSpreadsheets() override {
        return names("SELECT id, name FROM spreadsheets WHERE is_public ORDER BY id");
    }
    std::int64_t addSpreadsheet(const NewSpreadsheet& n) override {
        return *use()->queryInt(
            "INSERT INTO spreadsheets(name, description, language, owner_id, created_at, updated_at, app_version) "
            "VALUES ($1, $2, $3, $4, $5, $5, $6) RETURNING id",
            n.name, n.description, n.language, n.ownerId, n.revision, n.appVersion);
    }
    void renameSpreadsheet(std::int64_t spreadsheetId, const std::string& name,
                           const std::optional<std::string>& description, const std::optional<std::string>& language,
                           std::int64_t revision) override {
        use()->run(
            "UPDATE spreadsheets SET name = $1, description = COALESCE($2, description), language = COALESCE($3, "
            "language), "
            "updated_at = $4 WHERE id = $5",
            name, description, language, revision, spreadsheetId);
    }
    void transferSpreadsheet(std::int64_t spreadsheetId, std::int64_t newOwnerId) override {
        auto c = use();
        const auto previous = c->queryInt("SELECT owner_id FROM spreadsheets WHERE id = $1", spreadsheetId);
        c->run("UPDATE spreadsheets SET owner_id = $1 WHERE id = $2", newOwnerId, spreadsheetId);
        c->run("DELETE FROM permissions WHERE spreadsheet_id = $1 AND user_id = $2", spreadsheetId, newOwnerId);
        if (previous && *previous != newOwnerId) setRightOn(*c, spreadsheetId, *previous, Access::Admin);
    }
    void setPublic(std::int64_t spreadsheetId, bool isPublic, std::optional<std::int64_t> revision) override {
        if (revision)
            use()->run("UPDATE spreadsheets SET is_public = $1, updated_at = $2 WHERE id = $3", isPublic, *revision,
                       spreadsheetId);
        else
            use()->run("UPDATE spreadsheets SET is_public = $1 WHERE id = $2", isPublic, spreadsheetId);
    }
    void touchSpreadsheet(std::int64_t spreadsheetId, std::int64_t revision) override {
        auto c = use();
        if (!PostgresRowStorage::touchWithStamp(*c, spreadsheetId, revision))
            c->later(kPgTouchSpreadsheet, revision, spreadsheetId);
        ++modeledCalls_;
        if (spreadsheetId == spreadsheetId_) touchedAt_ = revision;
    }
    void setAppVersion(std::int64_t spreadsheetId, const std::string& appVersion) override {
        use()->later("UPDATE spreadsheets SET app_version = $1 WHERE id = $2", appVersion, spreadsheetId);
        ++modeledCalls_;
        if (spreadsheetId == spreadsheetId_) appVersionSet_ = appVersion;
    }
    void deleteSpreadsheet(std::int64_t spreadsheetId) override {
        use()->run("DELETE FROM spreadsheets WHERE id = $1", spreadsheetId);
        storage_.sheetsRemoved();
    }

    // ---- rights ----
    std::vector<Member> members(std::int64_t spreadsheetId) override {
        auto c = use();
        const pg::Result r = c->query(
            "SELECT u.id, u.username, u.email, p.type FROM permissions p JOIN users u ON u.id = p.user_id "
            "WHERE p.spreadsheet_id = $1 ORDER BY u.username",
            spreadsheetId);
        std::vector<Member> list;
        for (int i = 0; i < r.rows(); ++i)
            list.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), storedRightOf(r.view(i, 3))});
        return list;
    }
    void setRight(std::int64_t spreadsheetId, std::int64_t userId, Access right) override {
        auto c = use();
        setRightOn(*c, spreadsheetId, userId, right);
    }
    void removeRight(std::int64_t spreadsheetId, std::int64_t userId) override {
        use()->run("DELETE FROM permissions WHERE spreadsheet_id = $1 AND user_id = $2", spreadsheetId, userId);
    }
    void copyRights(std::int64_t from, std::int64_t to, std::int64_t exceptUserId) override {
        use()->run(
            "INSERT INTO permissions(spreadsheet_id, user_id, type) SELECT $1, user_id, type FROM permissions "
            "WHERE spreadsheet_id = $2 AND user_id <> $3 ON CONFLICT (spreadsheet_id, user_id) DO NOTHING",
            to, from, exceptUserId);
    }

    // ---- versions ----
    std::int64_t addVersion(std::int64_t spreadsheetId, const std::optional<std::string>& name, std::int64_t createdAt,
                            std::int64_t sheetCount, const std::string& data) override {
        return *use()->queryInt(
            "INSERT INTO versions(spreadsheet_id, name, created_at, sheet_count, data) VALUES ($1, $2, $3, $4, $5) "
            "RETURNING id",
            spreadsheetId, name, createdAt, sheetCount, data);
    }
    std::optional<VersionRecord> version(std::int64_t versionId) override {
        auto c = use();
        const pg::Result r =
            c->query("SELECT id, name, created_at, sheet_count FROM versions WHERE id = $1", versionId);
        if (r.empty()) return std::nullopt;
        return VersionRecord{r.integer(0, 0), r.optText(0, 1), r.integer(0, 2), r.integer(0, 3)};
    }
    std::vector<VersionRecord> versionsOf(std::int64_t spreadsheetId) override {
        auto c = use();
        const pg::Result r = c->query(
            "SELECT id, name, created_at, sheet_count FROM versions WHERE spreadsheet_id = $1 ORDER BY id DESC",
            spreadsheetId);
        std::vector<VersionRecord> list;
        for (int i = 0; i < r.rows(); ++i)
            list.push_back({r.integer(i, 0), r.optText(i, 1), r.integer(i, 2), r.integer(i, 3)});
        return list;
    }
    std::optional<std::string> versionData(std::int64_t spreadsheetId, std::int64_t versionId) override {
        auto c = use();
        const pg::Result r =
            c->query("SELECT data FROM versions WHERE id = $1 AND spreadsheet_id = $2", versionId, spreadsheetId);
        if (r.empty()) return std::nullopt;
        return r.text(0, 0);
    }
    bool deleteVersion(std::int64_t spreadsheetId, std::int64_t versionId) override {
        auto c = use();
        return c->query("DELETE FROM versions WHERE id = $1 AND spreadsheet_id = $2", versionId, spreadsheetId)
                   .affected() != 0;
    }

    // ---- media records ----
    std::int64_t addMedia(std::int64_t spreadsheetId, std::int64_t fileSize, std::int64_t uploadedAt,
                          bool thumbnail) override {
        auto c = use();
        const auto id =
            *c->queryInt("INSERT INTO media(file_size, uploaded_at, thumbnail) VALUES ($1, $2, $3) RETURNING id",
                         fileSize, uploadedAt, thumbnail);
        c->run("INSERT INTO media_links(spreadsheet_id, media_id) VALUES ($1, $2)", spreadsheetId, id);
        return id;
    }
    std::optional<MediaRecord> media(std::int64_t spreadsheetId, std::int64_t mediaId) override {
        auto c = use();
        const pg::Result r = c->query(
            "SELECT m.id, m.file_size, m.uploaded_at, m.thumbnail FROM media m JOIN media_links l ON l.media_id = m.id "
            "WHERE m.id = $1 AND l.spreadsheet_id = $2",
            mediaId, spreadsheetId);
        if (r.empty()) return std::nullopt;
        return MediaRecord{r.integer(0, 0), r.integer(0, 1), r.integer(0, 2), r.integer(0, 3) != 0};
    }
    bool mediaLinked(std::int64_t spreadsheetId, std::int64_t mediaId) override {
        return use()
            ->queryInt("SELECT media_id FROM media_links WHERE spreadsheet_id = $1 AND media_id = $2", spreadsheetId,
                       mediaId)
            .has_value();
    }
    std::vector<std::int64_t> mediaOf(std::int64_t spreadsheetId) override {
        return ids("SELECT media_id FROM media_links WHERE spreadsheet_id = $1 ORDER BY media_id", spreadsheetId);
    }
    std::vector<std::int64_t> allMedia() override { return ids("SELECT id FROM media ORDER BY id"); }
    void copyMediaLinks(std::int64_t from, std::int64_t to) override {
        use()->run(
            "INSERT INTO media_links(spreadsheet_id, media_id) SELECT $1, media_id FROM media_links WHERE "
            "spreadsheet_id = $2",
            to, from);
    }

    // ---- staged imports ----
    void addStaging(const NewStaging& n) override {
        use()->run("INSERT INTO staging(token_hash, sheet_id, user_id, expires_at, folder) VALUES ($1, $2, $3, $4, $5)",
                   n.tokenHash, n.sheetId, n.userId, n.expiresAt, n.folder);
    }
    std::optional<std::string> stagingFolder(const std::string& tokenHash, std::int64_t sheetId,
                                             std::int64_t userId) override {
        auto c = use();
        const pg::Result r =
            c->query("SELECT folder FROM staging WHERE token_hash = $1 AND sheet_id = $2 AND user_id = $3", tokenHash,
                     sheetId, userId);
        if (r.empty()) return std::nullopt;
        return r.text(0, 0);
    }
    void deleteStaging(const std::string& tokenHash) override {
        use()->run("DELETE FROM staging WHERE token_hash = $1", tokenHash);
    }
    std::vector<std::string> expiredStaging(std::int64_t now) override {
        auto c = use();
        const pg::Result r = c->query("SELECT folder FROM staging WHERE expires_at <= $1", now);
        std::vector<std::string> folders;
        for (int i = 0; i < r.rows(); ++i) folders.push_back(r.text(i, 0));
        return folders;
    }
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
    std::int64_t revisionFrom(std::int64_t) override {
        auto c = reading();
        if (const auto* open = storage_.open(); guessed_ && open && connection_ == open->connection)
            return guessRevision();
        std::int64_t newest = 0, clock = 0;
        bool read = false;
        // A write of one spreadsheet read them with its locks (readAheadSpreadsheet).
        if (const auto* open = storage_.open(); open && open->writing && connection_ == open->connection) {
            if (connection_->deferredCount() > 0) connection_->flush();
            if (pgRevisionFloor.owner == &storage_ && pgRevisionFloor.transaction == open->number) {
                pgRevisionFloor.owner = nullptr;
                newest = pgRevisionFloor.newest;
                clock = pgRevisionFloor.clock;
                read = true;
            }
        }
        if (!read) {
            const pg::Result r = c->query(kPgMarkAndClockSql);
            newest = r.optInteger(0, 0).value_or(0);
            clock = r.integer(0, 1);
        }
        // Read before now: the database's clock is at least this far ahead of the process's.
        storage_.setClockBehind(clock - pgNowMicros());
        if (clock > newest) return clock;
        // Sent with the write's next statements; outside a transaction, at once.
        c->later(kPgMarkRevision, c->mark(), newest + 1);
        return newest + 1;
    }

    // ---- settings ----
    std::optional<std::string> setting(const std::string& key) override {
        auto c = use();
        const pg::Result r = c->query("SELECT value FROM settings WHERE key = $1", key);
        if (r.empty()) return std::nullopt;
        return r.optText(0, 0);
    }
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
    Use use() {
        ++pgOtherCalls;
        return reading();
    }
    // For the calls the facts memo answers: they leave it as it is.
    Use reading() {
        if (connection_) {
            // What a read without its transaction reads past the statement it expected (nothing,
            // on the routes that expect one) is read in a snapshot of its own.
            if (apart_ && !connection_->inTransaction()) connection_->beginLater(kPgBeginRead);
            return Use(connection_);
        }
        // After its commit, or a direct(): in the thread's open write, else apart.
        if (const auto* open = storage_.open(); open && open->writing) return Use(open->connection);
        return Use(storage_.pool().acquire());
    }

    // A spreadsheet's record and, when a user is given, that user's right on it; from what this
    // transaction read already if nothing ran since.
    const PgSpreadsheetFacts& factsOf(std::int64_t spreadsheetId, std::optional<std::int64_t> user = std::nullopt) {
        PgFactsMemo* memo = nullptr;
        // Kept only for a call that runs in the thread's open transaction (a direct() inside a
        // read runs apart from its snapshot).
        const auto* open = storage_.open();
        const pg::Connection* target = connection_ ? connection_ : open && open->writing ? open->connection : nullptr;
        if (open && target == open->connection) {
            memo = &pgMemoOf(storage_, *open);
            if (const auto it = memo->spreadsheets.find(spreadsheetId); it != memo->spreadsheets.end())
                if (!it->second.exists || !user || it->second.ownerId == *user || it->second.rights.count(*user))
                    return it->second;
        }
        auto c = reading();
        PgSpreadsheetFacts facts = pgFactsOf(c->query(kPgFactsSql, spreadsheetId, user.value_or(0)), user);
        // Read under the write's locks: known from then on with the rest.
        if (user && spreadsheetId == spreadsheetId_ && owns_) rightsRead_[*user] = facts.rights[*user];
        if (!memo) {
            outsideFacts_ = std::move(facts);
            return outsideFacts_;
        }
        return pgKeepFacts(*memo, spreadsheetId, std::move(facts));
    }

    // The facts of a spreadsheet with the right of `userId` (none for 0) and its sheets, read with
    // the transaction's next statement and kept if nothing ran through the storage's calls
    // meanwhile; for a write, also what it needs of the sheets' logs and the newest revisions.
    void readAheadSpreadsheet(std::int64_t spreadsheetId, std::int64_t userId, bool writing, bool confirming = false) {
        const auto* open = storage_.open();
        if (!open || open->connection != connection_) return;
        const std::uint64_t transaction = open->number, calls = pgOtherCalls;
        const std::uint64_t forgets = PostgresRowStorage::sheetsForgotten();
        PostgresStorage* storage = &storage_;
        pg::Params params;
        params.add(spreadsheetId).add(userId);
        if (confirming) pgAddSessionHoldsParams(params, pgRemembered);
        connection_->deferQuery(
            confirming ? kPgSpreadsheetWriteConfirmingSql
            : writing  ? kPgSpreadsheetWriteSql
                       : kPgSpreadsheetReadSql,
            params,
            [storage, spreadsheetId, userId, writing, confirming, transaction, calls, forgets](const pg::Result& r) {
                if (confirming && !r.empty() && pgRemembered.owner == storage) pgRemembered.confirmed = true;
                const auto* now = storage->open();
                if (!now || now->number != transaction) return;
                PostgresRowStorage::keepSheetsRead(*storage, spreadsheetId, r, kPgSheetsAt, writing, forgets);
                const auto known = storage->known(spreadsheetId);
                const bool asKnown = known && pgReadAsKnown(r, *known);
                if (writing)
                    pgWriteRead = PgWriteRead{storage, transaction, pgFactsOf(r, std::nullopt),
                                              asKnown ? std::min(known->quiet, kPgQuietMost) + 1 : 0};
                else if (known && !asKnown)
                    // Another process wrote it: the next write here goes the longer way.
                    storage->setKnown(spreadsheetId, nullptr);
                if (writing && !r.empty()) {
                    // The spreadsheet's own revisions count too: a process of the version before
                    // stamped them without a mark.
                    std::int64_t newest = std::max(r.optInteger(0, kPgNewestAt).value_or(0), r.integer(0, 7));
                    for (int row = 0; row < r.rows(); ++row)
                        newest = std::max(newest, r.optInteger(row, kPgSheetsAt + 4).value_or(0));
                    pgRevisionFloor = PgRevisionFloor{storage, transaction, newest, r.integer(0, kPgNewestAt + 1)};
                }
                if (pgOtherCalls != calls) return;
                pgKeepFacts(pgMemoOf(*storage, *now), spreadsheetId,
                            pgFactsOf(r, userId ? std::optional<std::int64_t>(userId) : std::nullopt));
            });
    }

    // The sheet's spreadsheet's facts with the user's right and its sheets (one statement), and
    // the log a delta reads: one exchange, with the transaction's start when it has not gone yet.
    void expectSheetRead(std::int64_t sheetId, std::int64_t userId, std::optional<std::int64_t> logAfter) override {
        const auto* open = storage_.open();
        if (!owns_ || !open || open->connection != connection_) return;
        const std::uint64_t transaction = open->number, calls = pgOtherCalls;
        const std::uint64_t forgets = PostgresRowStorage::sheetsForgotten();
        PostgresStorage* storage = &storage_;
        pg::Params params;
        params.add(sheetId).add(userId);
        connection_->deferQuery(
            kPgSheetReadSql, params, [storage, sheetId, userId, transaction, calls, forgets](const pg::Result& r) {
                const auto* now = storage->open();
                if (!now || now->number != transaction) return;
                PostgresRowStorage::keepSheetsOfSheetRead(*storage, sheetId, r, kPgSheetsAt, forgets);
                if (r.empty() || pgOtherCalls != calls) return;
                pgKeepFacts(pgMemoOf(*storage, *now), r.integer(0, 0), pgFactsOf(r, userId));
            });
        PostgresRowStorage::readAheadSheet(storage_, sheetId, logAfter, false);
        connection_->flush();
    }

    // The spreadsheet's facts with the user's right and its sheets: one statement, sent with the
    // transaction's start when it has not gone yet. A read that sent nothing before needs no
    // transaction for it (one statement sees one snapshot): without one, the read costs the server
    // one exchange instead of two, its end being a message and a wake-up of its own.
    void expectSpreadsheetRead(std::int64_t spreadsheetId, std::int64_t userId) override {
        const auto* open = storage_.open();
        if (!owns_ || !open || open->connection != connection_) return;
        readAheadSpreadsheet(spreadsheetId, userId, false);
        if (kind_ == Kind::Read) apart_ = connection_->dropBegin();
        connection_->flush();
    }

    // A write begun on what the process knew: that stands for what it would have read with its
    // locks, and the statement after the locks checks it (with the session found before, and the
    // revision the write will draw first), failing the transaction otherwise.
    void beginOnGuess() {
        const PostgresStorage::Known& known = *guessed_;
        const PgSpreadsheetFacts& facts = known.facts;
        const SpreadsheetRecord& record = *facts.record;
        pgKeepFacts(pgMemoOf(storage_, *storage_.open()), spreadsheetId_, facts);
        PostgresRowStorage::keepSheetsKnown(storage_, spreadsheetId_, known.sheets);
        std::vector<std::string> states;
        states.reserve(known.sheets.size());
        for (const auto& sheet : known.sheets) states.push_back(pgSheetState(sheet.info, sheet.logCount));
        const std::vector<std::string_view> stateViews(states.begin(), states.end());
        // The owner's right is never looked at: an owner is the owner, which the record checks.
        std::vector<std::int64_t> users;
        std::vector<std::string_view> types;
        std::int64_t granted = 0;
        for (const auto& [user, type] : facts.rights) {
            if (user == record.ownerId) continue;
            users.push_back(user);
            types.push_back(type ? std::string_view(*type) : std::string_view());
            if (type) ++granted;
        }
        drawn_ = drawGuessRevision();
        pg::Params params;
        params.add(spreadsheetId_)
            .add(record.name)
            .add(record.description)
            .add(record.language)
            .add(record.ownerId)
            .add(record.ownerUsername)
            .add(record.ownerEmail)
            .add(record.createdAt)
            .add(record.updatedAt)
            .add(record.isPublic)
            .add(record.appVersion)
            .add(std::span<const std::string_view>(stateViews))
            .add(drawn_);
        if (!users.empty())
            params.add(std::span<const std::int64_t>(users)).add(std::span<const std::string_view>(types)).add(granted);
        // A session this request found before is confirmed here rather than by a statement of its
        // own; a session that no longer holds fails the check as it would have failed that one.
        const bool session = !storage_.rememberedConfirmed();
        if (session) pgAddSessionHoldsParams(params, pgRemembered);
        const PostgresStorage* storage = &storage_;
        connection_->deferQuery(pgGuessHolds(!users.empty(), session), params,
                                [this, storage, session](const pg::Result&) {
                                    factsHeld_ = true;
                                    revisionHeld_ = true;
                                    if (session && pgRemembered.owner == storage) pgRemembered.confirmed = true;
                                });
    }

    // A revision for a write begun on a guess, with no exchange: the process's clock moved by how
    // far behind the database's it was last seen, above every revision known of the spreadsheet.
    std::int64_t drawGuessRevision() const {
        std::int64_t newest = std::max(guessed_->facts.record->updatedAt, drawn_);
        for (const auto& sheet : guessed_->sheets) newest = std::max(newest, sheet.info.updatedAt);
        return std::max(pgNowMicros() + storage_.clockBehind(), newest + 1);
    }

    // The revision of a write begun on a guess: the one its check holds first, then others checked
    // each with a statement of their own.
    std::int64_t guessRevision() {
        if (!drawnTaken_) {
            drawnTaken_ = true;
            return drawn_;
        }
        drawn_ = drawGuessRevision();
        pg::Params params;
        params.add(drawn_);
        revisionHeld_ = false;
        connection_->deferQuery(kPgGuessRevisionSql, params, [this](const pg::Result&) { revisionHeld_ = true; });
        return drawn_;
    }

    // What the process knows of the spreadsheet once this write commits, when everything it did is
    // known: the facts it read or began on, with the rights read since, its own stamps and counts.
    std::shared_ptr<const PostgresStorage::Known> knownAfter() {
        const auto* open = storage_.open();
        if (!open || open->connection != connection_ || pgOtherCalls - callsAtStart_ != modeledCalls_) return nullptr;
        auto sheets = PostgresRowStorage::sheetsKept(storage_, spreadsheetId_, forgets_);
        if (!sheets) return nullptr;
        auto known = std::make_shared<PostgresStorage::Known>();
        if (guessed_) {
            known->facts = guessed_->facts;
            known->quiet = std::min(guessed_->quiet, kPgQuietMost) + 1;
        } else if (pgWriteRead.owner == &storage_ && pgWriteRead.transaction == open->number) {
            known->facts = pgWriteRead.facts;
            known->quiet = pgWriteRead.quiet;
        }
        if (!known->facts.record) return nullptr;
        for (const auto& [user, right] : rightsRead_) known->facts.rights[user] = right;
        if (touchedAt_) known->facts.record->updatedAt = *touchedAt_;
        if (appVersionSet_) known->facts.record->appVersion = *appVersionSet_;
        known->sheets = std::move(*sheets);
        return known;
    }

    static void setRightOn(pg::Connection& c, std::int64_t spreadsheetId, std::int64_t userId, Access right) {
        c.run(
            "INSERT INTO permissions(spreadsheet_id, user_id, type) VALUES ($1, $2, $3) "
            "ON CONFLICT (spreadsheet_id, user_id) DO UPDATE SET type = EXCLUDED.type",
            spreadsheetId, userId, storedRightText(right));
    }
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

// What every request of a client's round runs (a read of a spreadsheet, a delta, a batch of rows):
// prepared on each connection as it is made, in one exchange, rather than one round trip each at
// their first use in a request.
std::vector<std::string_view> pgStatementsAhead() {
    std::vector<std::string_view> statements = {"BEGIN",
                                                kPgBeginRead,
                                                "COMMIT",
                                                kPgSessionHolds,
                                                kPgSessionAccount,
                                                kPgSpreadsheetWriterLocks,
                                                kPgSpreadsheetWriterLocksAtOnce,
                                                kPgWriterAloneLock,
                                                kPgTouchSpreadsheet,
                                                kPgMarkRevision,
                                                kPgFactsSql,
                                                kPgSpreadsheetReadSql,
                                                kPgSheetReadSql,
                                                kPgSpreadsheetWriteSql,
                                                kPgSpreadsheetWriteConfirmingSql,
                                                kPgMarkAndClockSql,
                                                pgGuessHolds(false, false),
                                                pgGuessHolds(false, true),
                                                pgGuessHolds(true, false),
                                                pgGuessHolds(true, true),
                                                kPgGuessRevisionSql};
    for (const std::string_view statement : PostgresRowStorage::statementsAhead()) statements.push_back(statement);
    return statements;
}

}  // namespace

PostgresStorage::PostgresStorage(const std::string& target, const LimitRules& rules, std::size_t connections)
    : pool_(target, connections,
            [](pg::Connection& connection) {
                const auto statements = pgStatementsAhead();
                connection.prepareAhead(statements);
                // Past 4,096 connections at once, the rest share slot 0.
                connection.setMark(connection.queryInt(kPgTakeMarkSlot, kPgMarkSlotLocks).value_or(0));
            }),
      rules_(rules) {
    // Reached at once: a wrong address or a refused sign-in stops the start, not the first request.
    auto first = pool_.acquire();
}

PostgresStorage::~PostgresStorage() = default;

std::unique_ptr<StorageTx> PostgresStorage::write() { return std::make_unique<PgTx>(*this, PgTx::Kind::Write); }
std::unique_ptr<StorageTx> PostgresStorage::writeSpreadsheet(std::int64_t spreadsheetId, bool guess) {
    return std::make_unique<PgTx>(*this, PgTx::Kind::Write, spreadsheetId, guess);
}
std::unique_ptr<StorageTx> PostgresStorage::read() { return std::make_unique<PgTx>(*this, PgTx::Kind::Read); }
std::unique_ptr<StorageTx> PostgresStorage::direct() { return std::make_unique<PgTx>(*this, PgTx::Kind::Direct); }

const PostgresStorage::Open* PostgresStorage::open() const { return pgOpen.owner == this ? &pgOpen : nullptr; }

pg::Connection* PostgresStorage::openConnection() const { return pgOpen.owner == this ? pgOpen.connection : nullptr; }

PostgresStorage::Open PostgresStorage::enter(pg::Connection* connection, bool writing, bool guessing) {
    const Open previous = pgOpen;
    pgOpen = Open{this, connection, writing, ++pgTransactions, guessing};
    return previous;
}

std::shared_ptr<const PostgresStorage::Known> PostgresStorage::known(std::int64_t spreadsheetId) {
    std::lock_guard guard(knownLock_);
    const auto it = known_.find(spreadsheetId);
    return it != known_.end() ? it->second : nullptr;
}

void PostgresStorage::setKnown(std::int64_t spreadsheetId, std::shared_ptr<const Known> known) {
    std::lock_guard guard(knownLock_);
    if (!known) {
        known_.erase(spreadsheetId);
        return;
    }
    // Two writes of one spreadsheet through this process may end in either order: the later
    // revision stands.
    auto& kept = known_[spreadsheetId];
    if (kept && kept->facts.record->updatedAt > known->facts.record->updatedAt) return;
    if (known_.size() > kKnownMost) {
        known_.clear();
        known_[spreadsheetId] = std::move(known);
        return;
    }
    kept = std::move(known);
}

void PostgresStorage::leave(const Open& previous) { pgOpen = previous; }

std::optional<Account> PostgresStorage::rememberedSession(const std::string& tokenHash, std::int64_t now) {
    std::optional<Account> found;
    {
        std::lock_guard guard(rememberedLock_);
        const auto it = remembered_.find(tokenHash);
        if (it != remembered_.end()) found = it->second;
    }
    pgRemembered = PgRemembered{};
    if (found) pgRemembered = PgRemembered{this, tokenHash, now, *found, false};
    return found;
}

void PostgresStorage::rememberSession(const std::string& tokenHash, const Account& account) {
    std::lock_guard guard(rememberedLock_);
    if (remembered_.size() >= kRememberedMost) remembered_.clear();
    remembered_[tokenHash] = account;
}

void PostgresStorage::forgetSession(const std::string& tokenHash) {
    std::lock_guard guard(rememberedLock_);
    remembered_.erase(tokenHash);
}

bool PostgresStorage::rememberedConfirmed() const { return pgRemembered.owner != this || pgRemembered.confirmed; }

void PostgresStorage::confirmRemembered(pg::Connection& connection, bool later) {
    if (rememberedConfirmed()) return;
    const pg::Params params = pgSessionHoldsParams(pgRemembered);
    if (later) {
        // Read on this thread, as the pipeline it goes with is.
        const PostgresStorage* self = this;
        connection.deferQuery(kPgSessionHolds, params, [self](const pg::Result&) {
            if (pgRemembered.owner == self) pgRemembered.confirmed = true;
        });
        return;
    }
    connection.execute(kPgSessionHolds, params);
    pgRemembered.confirmed = true;
}

bool PostgresStorage::endRemembered() {
    if (pgRemembered.owner != this) return true;
    const PgRemembered ended = std::move(pgRemembered);
    pgRemembered = PgRemembered{};
    if (ended.confirmed) return true;
    try {
        auto c = pool_.acquire();
        c->execute(kPgSessionHolds, pgSessionHoldsParams(ended));
        return true;
    } catch (const pg::PgError& error) {
        if (error.sqlState() != kPgSessionMoved) throw;
    }
    forgetSession(ended.tokenHash);
    return false;
}

void PostgresStorage::sheetsRemoved() {
    if (pgOpen.owner == this) pgOpen.number = ++pgTransactions;
}

void PostgresStorage::migrate() {
    auto c = pool_.acquire();
    pg::migrateSchema(*c);
}

int PostgresStorage::schemaVersion() {
    auto c = pool_.acquire();
    return pg::schemaVersion(*c);
}

bool PostgresStorage::healthy() {
    try {
        auto c = pool_.acquire(std::chrono::seconds(2));
        return c->queryInt("SELECT 1").has_value();
    } catch (const StorageError&) {
        return false;
    }
}

std::int64_t PostgresStorage::newestRevision() {
    auto c = pool_.acquire();
    return c
        ->queryInt(
            "SELECT GREATEST((SELECT max(updated_at) FROM sheets), (SELECT max(updated_at) FROM spreadsheets), "
            "(SELECT max(newest) FROM revision_marks), 0)")
        .value_or(0);
}

}  // namespace gridlark::server

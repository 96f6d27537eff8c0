#include "storage_postgres_tx.h"

#include <algorithm>

namespace gridlark::server {

namespace postgres_tx {

PgTx::PgTx(PostgresStorage& storage, Kind kind, std::int64_t spreadsheetId, bool guess, const SheetsSeen& seen)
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
            if (auto known = storage_.known(spreadsheetId); known && pgWorthGuessing(*known, seen))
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
    // Copies named for a write that reads no log ahead (begun on a guess, it takes them as current)
    // are not left for the next one.
    (void)PostgresRowStorage::takeWriteLogsWanted(storage_);
}

PgTx::~PgTx() {
    // An uncommitted transaction is rolled back as its connection goes back to the pool.
    if (owns_) storage_.leave(previous_);
    // A guess not seen to hold is not made again.
    if (guessed_ && !guessHeld() && !committed_) storage_.setKnown(spreadsheetId_, nullptr);
}

void PgTx::commit() {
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

std::optional<Account> PgTx::sessionAccount(const std::string& tokenHash, std::int64_t now) {
    auto c = use();
    const pg::Result r = c->query(kPgSessionAccount, tokenHash, now);
    if (r.empty()) return std::nullopt;
    return pgAccountOf(r, 0);
}

void PgTx::addSession(const std::string& tokenHash, std::int64_t userId, std::int64_t expiresAt, std::int64_t now) {
    auto c = use();
    c->run("DELETE FROM sessions WHERE expires_at <= $1", now);
    c->run("INSERT INTO sessions(token_hash, user_id, expires_at) VALUES ($1, $2, $3)", tokenHash, userId, expiresAt);
}

void PgTx::deleteSessionsOf(std::int64_t userId, const std::optional<std::string>& keepTokenHash) {
    if (keepTokenHash)
        use()->run("DELETE FROM sessions WHERE user_id = $1 AND token_hash <> $2", userId, *keepTokenHash);
    else
        use()->run("DELETE FROM sessions WHERE user_id = $1", userId);
}

void PgTx::addAccountToken(const std::string& tokenHash, const std::string& kind, const std::string& email,
                           std::int64_t expiresAt) {
    use()->run("INSERT INTO account_tokens(token_hash, kind, email, expires_at) VALUES ($1, $2, $3, $4)", tokenHash,
               kind, email, expiresAt);
}

std::optional<AccountToken> PgTx::accountToken(const std::string& tokenHash, const std::string& kind) {
    auto c = use();
    const pg::Result r = c->query(
        "SELECT email, expires_at, used FROM account_tokens WHERE token_hash = $1 AND kind = $2", tokenHash, kind);
    if (r.empty()) return std::nullopt;
    return AccountToken{r.text(0, 0), r.integer(0, 1), r.integer(0, 2) != 0};
}

std::int64_t PgTx::revisionFrom(std::int64_t) {
    auto c = reading();
    if (const auto* open = storage_.open(); guessed_ && open && connection_ == open->connection) return guessRevision();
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

PgTx::Use PgTx::use() {
    ++pgOtherCalls;
    return reading();
}

PgTx::Use PgTx::reading() {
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

const PgSpreadsheetFacts& PgTx::factsOf(std::int64_t spreadsheetId, std::optional<std::int64_t> user) {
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

// What a read of a spreadsheet with its sheets and their logs' facts (kPgSpreadsheetReadKnowingSql)
// found, as the process knows a spreadsheet after a write; nullptr when it found no spreadsheet
// with its owner. No write through the process found it so: a write that does not say what its
// client read does not begin on it.
static std::shared_ptr<const PostgresStorage::Known> pgKnownFromRead(PostgresStorage& storage,
                                                                     std::int64_t spreadsheetId, const pg::Result& r,
                                                                     std::int64_t userId, std::uint64_t forgets) {
    if (r.empty()) return nullptr;
    auto known = std::make_shared<PostgresStorage::Known>();
    known->facts = pgFactsOf(r, userId ? std::optional<std::int64_t>(userId) : std::nullopt);
    if (!known->facts.record) return nullptr;
    auto sheets = PostgresRowStorage::sheetsKept(storage, spreadsheetId, forgets);
    if (!sheets) return nullptr;
    known->sheets = std::move(*sheets);
    return known;
}

void PgTx::readAheadSpreadsheet(std::int64_t spreadsheetId, std::int64_t userId, bool writing, bool confirming) {
    if (writing) userId = 0;
    const auto* open = storage_.open();
    if (!open || open->connection != connection_) return;
    const std::uint64_t transaction = open->number, calls = pgOtherCalls;
    const std::uint64_t forgets = PostgresRowStorage::sheetsForgotten();
    PostgresStorage* storage = &storage_;
    // A read of a spreadsheet others write too reads what the process knows of it after a write.
    const bool knowing = !writing && storage_.othersWrite(spreadsheetId);
    pg::Params params;
    params.add(spreadsheetId);
    if (!writing) params.add(userId);
    if (confirming) pgAddSessionHoldsParams(params, pgRemembered);
    // A write's copies to follow were named before it began (PostgresRowStorage::expectLog).
    auto wanted = std::make_shared<std::vector<std::pair<std::int64_t, std::int64_t>>>(
        writing ? PostgresRowStorage::takeWriteLogsWanted(storage_) : PostgresRowStorage::takeLogsWanted(storage_));
    const bool following = knowing || (writing && !wanted->empty());
    std::vector<std::int64_t> wantedSheets, wantedAfter;
    if (following) {
        wantedSheets.reserve(wanted->size());
        wantedAfter.reserve(wanted->size());
        for (const auto& [sheetId, after] : *wanted) {
            wantedSheets.push_back(sheetId);
            wantedAfter.push_back(after);
        }
        params.add(std::span<const std::int64_t>(wantedSheets)).add(std::span<const std::int64_t>(wantedAfter));
    }
    const std::string& sql =
        confirming ? (following ? kPgSpreadsheetWriteConfirmingFollowingSql : kPgSpreadsheetWriteConfirmingSql)
        : writing  ? (following ? kPgSpreadsheetWriteFollowingSql : kPgSpreadsheetWriteSql)
        : knowing  ? kPgSpreadsheetReadKnowingSql
                   : kPgSpreadsheetReadSql;
    const int logAheadAt = writing ? pgWriteLogAheadAt(confirming) : kPgLogAheadAt;
    connection_->deferQuery(
        sql, params,
        [storage, spreadsheetId, userId, writing, knowing, following, logAheadAt, confirming, transaction, calls,
         forgets, wanted](const pg::Result& r) {
            if (confirming && !r.empty() && pgRemembered.owner == storage) pgRemembered.confirmed = true;
            const auto* now = storage->open();
            if (!now || now->number != transaction) return;
            PostgresRowStorage::keepSheetsRead(*storage, spreadsheetId, r, kPgSheetsAt, writing || knowing, forgets);
            if (following)
                PostgresRowStorage::keepLogsAheadRead(*storage, r, kPgSheetsAt, logAheadAt, *wanted, forgets);
            const auto known = storage->known(spreadsheetId);
            const bool asKnown = known && pgReadAsKnown(r, *known);
            if (known && !asKnown) storage->setOthersWrite(spreadsheetId);
            if (writing) {
                pgWriteRead = PgWriteRead{storage, transaction, pgFactsOf(r, std::nullopt),
                                          asKnown ? std::min(known->quiet, kPgQuietMost) + 1 : 0};
            } else if (!asKnown) {
                // Another process wrote it: what this read found is what the process knows now, so
                // that a write landing here next whose client read the same may begin on it (its
                // check under the locks still decides); without the logs' facts, the next write
                // here goes the longer way.
                storage->setKnown(spreadsheetId,
                                  knowing ? pgKnownFromRead(*storage, spreadsheetId, r, userId, forgets) : nullptr);
            }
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

void PgTx::expectSheetRead(std::int64_t sheetId, std::int64_t userId, std::optional<std::int64_t> logAfter) {
    const auto* open = storage_.open();
    if (!owns_ || !open || open->connection != connection_) return;
    const std::uint64_t transaction = open->number, calls = pgOtherCalls;
    const std::uint64_t forgets = PostgresRowStorage::sheetsForgotten();
    PostgresStorage* storage = &storage_;
    pg::Params params;
    params.add(sheetId).add(userId);
    connection_->deferQuery(kPgSheetReadSql, params,
                            [storage, sheetId, userId, transaction, calls, forgets](const pg::Result& r) {
                                const auto* now = storage->open();
                                if (!now || now->number != transaction) return;
                                PostgresRowStorage::keepSheetsOfSheetRead(*storage, sheetId, r, kPgSheetsAt, forgets);
                                if (r.empty() || pgOtherCalls != calls) return;
                                pgKeepFacts(pgMemoOf(*storage, *now), r.integer(0, 0), pgFactsOf(r, userId));
                            });
    PostgresRowStorage::readAheadSheet(storage_, sheetId, logAfter, false);
    connection_->flush();
}

void PgTx::expectSpreadsheetRead(std::int64_t spreadsheetId, std::int64_t userId) {
    const auto* open = storage_.open();
    if (!owns_ || !open || open->connection != connection_) return;
    readAheadSpreadsheet(spreadsheetId, userId, false);
    if (kind_ == Kind::Read) apart_ = connection_->dropBegin();
    connection_->flush();
}

void PgTx::beginOnGuess() {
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
    connection_->deferQuery(pgGuessHolds(!users.empty(), session), params, [this, storage, session](const pg::Result&) {
        factsHeld_ = true;
        revisionHeld_ = true;
        if (session && pgRemembered.owner == storage) pgRemembered.confirmed = true;
    });
}

std::int64_t PgTx::drawGuessRevision() const {
    std::int64_t newest = std::max(guessed_->facts.record->updatedAt, drawn_);
    for (const auto& sheet : guessed_->sheets) newest = std::max(newest, sheet.info.updatedAt);
    return std::max(pgNowMicros() + storage_.clockBehind(), newest + 1);
}

std::int64_t PgTx::guessRevision() {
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

std::shared_ptr<const PostgresStorage::Known> PgTx::knownAfter() {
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

void PgTx::setRightOn(pg::Connection& c, std::int64_t spreadsheetId, std::int64_t userId, Access right) {
    c.run(
        "INSERT INTO permissions(spreadsheet_id, user_id, type) VALUES ($1, $2, $3) "
        "ON CONFLICT (spreadsheet_id, user_id) DO UPDATE SET type = EXCLUDED.type",
        spreadsheetId, userId, storedRightText(right));
}

}  // namespace postgres_tx

using namespace postgres_tx;

namespace {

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
                                                kPgSpreadsheetReadKnowingSql,
                                                kPgSheetReadSql,
                                                kPgSpreadsheetWriteSql,
                                                kPgSpreadsheetWriteConfirmingSql,
                                                kPgSpreadsheetWriteFollowingSql,
                                                kPgSpreadsheetWriteConfirmingFollowingSql,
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
std::unique_ptr<StorageTx> PostgresStorage::writeSpreadsheet(std::int64_t spreadsheetId, bool guess,
                                                             const SheetsSeen& seen) {
    return std::make_unique<PgTx>(*this, PgTx::Kind::Write, spreadsheetId, guess, seen);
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

bool PostgresStorage::othersWrite(std::int64_t spreadsheetId) {
    std::lock_guard guard(knownLock_);
    return othersWrite_.count(spreadsheetId) > 0;
}

void PostgresStorage::setOthersWrite(std::int64_t spreadsheetId) {
    std::lock_guard guard(knownLock_);
    if (othersWrite_.size() > kKnownMost) othersWrite_.clear();
    othersWrite_.insert(spreadsheetId);
}

std::vector<std::int64_t> PostgresStorage::sheetsToFollow(std::int64_t spreadsheetId) {
    std::vector<std::int64_t> ids;
    if (!othersWrite(spreadsheetId)) return ids;
    if (const auto kept = known(spreadsheetId))
        for (const auto& sheet : kept->sheets) ids.push_back(sheet.info.id);
    return ids;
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

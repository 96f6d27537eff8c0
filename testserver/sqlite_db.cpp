#include "sqlite_db.h"

#include <algorithm>
#include <chrono>

namespace gridlark::server {

namespace {

[[noreturn]] void sqliteFail(sqlite3* db, const char* what) {
    throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &stmt_, nullptr) != SQLITE_OK) sqliteFail(db, "prepare");
}

Stmt::Stmt(Db* lender, sqlite3* db, sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* home)
    : db_(db), stmt_(stmt), lender_(lender), home_(home) {}

Stmt::~Stmt() {
    if (lender_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        lender_->giveBack(stmt_, home_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

Stmt& Stmt::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) sqliteFail(db_, "bind");
    return *this;
}

Stmt& Stmt::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) sqliteFail(db_, "bind");
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
    if (sqlite3_bind_text(stmt_, index, value.data(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        sqliteFail(db_, "bind");
    return *this;
}

Stmt& Stmt::bindBlob(int index, std::string_view value) {
    if (sqlite3_bind_blob(stmt_, index, value.data(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        sqliteFail(db_, "bind");
    return *this;
}

Stmt& Stmt::bindUncopied(int index, std::string_view value) {
    if (sqlite3_bind_text(stmt_, index, value.data(), int(value.size()), SQLITE_STATIC) != SQLITE_OK)
        sqliteFail(db_, "bind");
    return *this;
}

Stmt& Stmt::bindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) sqliteFail(db_, "bind");
    return *this;
}

bool Stmt::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqliteFail(db_, "step");
}

void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::string Stmt::text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, std::size_t(n)) : std::string();
}

std::string_view Stmt::textView(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(p, std::size_t(n)) : std::string_view();
}

std::optional<std::string> Stmt::optText(int col) const {
    if (isNull(col)) return std::nullopt;
    return text(col);
}

Db::Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("open " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
}

Db::~Db() {
    for (auto& [sql, statements] : idle_)
        for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

Stmt Db::prepare(std::string_view sql) {
    std::vector<sqlite3_stmt*>* home;
    {
        std::lock_guard guard(cacheLock_);
        // Found by the text itself: no copy of it is made to look it up.
        auto it = idle_.find(sql);
        if (it == idle_.end()) it = idle_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
        home = &it->second;
        if (!home->empty()) {
            sqlite3_stmt* stmt = home->back();
            home->pop_back();
            return Stmt(this, db_, stmt, home);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        sqliteFail(db_, "prepare");
    }
    return Stmt(this, db_, stmt, home);
}

void Db::giveBack(sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* home) {
    {
        std::lock_guard guard(cacheLock_);
        // A few copies per text cover nesting; more would only be kept for nothing.
        if (home->size() < 4) {
            home->push_back(stmt);
            return;
        }
    }
    sqlite3_finalize(stmt);
}

void Db::exec(std::string_view sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown";
        sqlite3_free(message);
        throw DbError("exec: " + text);
    }
}

ReadTogether::ReadTogether(Db& db) : db_(db) {
    if (!sqlite3_get_autocommit(db_.handle())) return;
    db_.prepare("BEGIN").run();
    began_ = true;
}

ReadTogether::~ReadTogether() {
    if (!began_) return;
    // Nothing was written: ending it cannot lose anything, but it must end, or the next write
    // could not begin.
    try {
        db_.prepare("COMMIT").run();
    } catch (...) {
        try {
            db_.prepare("ROLLBACK").run();
        } catch (...) {
        }
    }
}

// Prepared once like every other statement: each write begins and ends one.
Transaction::Transaction(Db& db) : db_(db) { db_.prepare("BEGIN IMMEDIATE").run(); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.prepare("ROLLBACK").run();
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    db_.prepare("COMMIT").run();
    done_ = true;
}

WalCheckpointer::WalCheckpointer(Db& db, const std::string& path, int pages, std::int64_t limitBytes)
    : db_(db), threshold_(pages) {
    const auto pageSize = std::max<std::int64_t>(db_.queryInt("PRAGMA page_size").value_or(4096), 512);
    limitPages_ = int(std::max<std::int64_t>(limitBytes / pageSize, pages));
    if (sqlite3_open_v2(path.c_str(), &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        std::string message = own_ ? sqlite3_errmsg(own_) : "out of memory";
        sqlite3_close(own_);
        own_ = nullptr;
        throw DbError("open " + path + ": " + message);
    }
    sqlite3_busy_timeout(own_, 5000);
    // The hook replaces SQLite's own checkpoint on commit.
    sqlite3_wal_hook(db_.handle(), &WalCheckpointer::onCommit, this);
    thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
    sqlite3_wal_hook(db_.handle(), nullptr, nullptr);
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_close(own_);
}

int WalCheckpointer::onCommit(void* self, sqlite3* db, const char* name, int pages) {
    auto* me = static_cast<WalCheckpointer*>(self);
    if (pages >= me->limitPages_) {
        // The copies fell behind: this commit copies the whole log and empties the file, waiting
        // (as long as the busy time-out) for a copy under way on the other connection.
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        return SQLITE_OK;
    }
    if (pages >= me->threshold_) {
        {
            std::lock_guard guard(me->mutex_);
            me->due_ = true;
        }
        me->wake_.notify_one();
    }
    return SQLITE_OK;
}

void WalCheckpointer::run() {
    std::unique_lock guard(mutex_);
    while (!stopping_) {
        wake_.wait_for(guard, std::chrono::seconds(5), [this] { return due_ || stopping_; });
        if (stopping_) break;
        due_ = false;
        guard.unlock();
        // PASSIVE: copies what no reader still needs and never blocks a writer or a reader; the
        // next writer then starts the log again from its beginning.
        // A connection that has read nothing does not know the database keeps a log, and takes
        // a checkpoint for nothing to do: it reads the database's header before each one.
        sqlite3_exec(own_, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        int logged = 0, copied = 0;
        sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
        guard.lock();
    }
}

}  // namespace gridlark::server

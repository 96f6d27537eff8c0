#pragma once
// A thin owner of one SQLite connection and its prepared statements. Values are always bound,
// never spliced into SQL text.
#include "storage.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace gridlark::server {

class Db;

class DbError : public StorageError {
public:
    using StorageError::StorageError;
};

class Stmt {
public:
    // A statement of its own, finalised with this object.
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, int value) { return bind(index, std::int64_t(value)); }
    Stmt& bind(int index, double value);
    Stmt& bind(int index, std::string_view value);
    Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Stmt& bindBlob(int index, std::string_view value);
    // Bound without a copy: the text must outlive every step of the statement until it is reset.
    Stmt& bindUncopied(int index, std::string_view value);
    Stmt& bindNull(int index);
    Stmt& bind(int index, const std::optional<std::string>& value) {
        return value ? bind(index, *value) : bindNull(index);
    }

    // Binds each argument in order, starting at 1.
    template <typename... Args>
    Stmt& bindAll(const Args&... args) {
        int i = 1;
        (bind(i++, args), ...);
        return *this;
    }

    // Next row available; false when done.
    bool step();
    void run() {
        while (step()) {
        }
    }
    void reset();

    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string text(int col) const;
    std::optional<std::string> optText(int col) const;
    // The column's text where SQLite holds it, valid until the next step or reset.
    std::string_view textView(int col) const;
    bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

private:
    friend class Db;
    // A statement lent by the connection's cache, handed back reset when this object ends.
    Stmt(Db* lender, sqlite3* db, sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* home);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    Db* lender_ = nullptr;
    std::vector<sqlite3_stmt*>* home_ = nullptr;
};

class Db {
public:
    explicit Db(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    sqlite3* handle() const { return db_; }
    void exec(std::string_view sql);
    // Statements are prepared once per SQL text and reused: a batch runs the same few hundreds
    // of times. One in use elsewhere (a loop that reads while it writes) gets a second copy.
    Stmt prepare(std::string_view sql);
    std::int64_t lastId() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }

    // One value of a query that returns one row; nullopt when it returns none.
    template <typename... Args>
    std::optional<std::int64_t> queryInt(std::string_view sql, const Args&... args) {
        Stmt s = prepare(sql);
        s.bindAll(args...);
        if (!s.step() || s.isNull(0)) return std::nullopt;
        return s.integer(0);
    }
    template <typename... Args>
    void run(std::string_view sql, const Args&... args) {
        Stmt s = prepare(sql);
        s.bindAll(args...);
        s.run();
    }

private:
    friend class Stmt;
    void giveBack(sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* home);

    sqlite3* db_ = nullptr;
    std::mutex cacheLock_;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle_;
};

// Copies the write-ahead log back into the database on a thread and connection of its own, so
// that no request waits for it: left to SQLite, the commit that fills the log does the copy and
// its flush to disk, tens of milliseconds on a write that otherwise takes a few. The log is copied
// once it holds `pages` pages, and at least every few seconds while it holds any. Writes that
// come faster than the copies let the log grow: past `limitBytes` the commit that passed it copies
// the whole log itself and empties it, so the log never holds much more than that.
class WalCheckpointer {
public:
    WalCheckpointer(Db& db, const std::string& path, int pages = 1000,
                    std::int64_t limitBytes = std::int64_t(16) << 20);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

private:
    static int onCommit(void* self, sqlite3* db, const char* name, int pages);
    void run();

    Db& db_;
    sqlite3* own_ = nullptr;
    int threshold_;
    int limitPages_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The reads of one request in one read transaction: the database's locks are taken once for them
// all instead of once for each statement. For reads only, and ended before any write begins; inside
// a transaction already, it adds nothing.
class ReadTogether {
public:
    explicit ReadTogether(Db& db);
    ~ReadTogether();
    ReadTogether(const ReadTogether&) = delete;
    ReadTogether& operator=(const ReadTogether&) = delete;

private:
    Db& db_;
    bool began_ = false;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() was called.
class Transaction {
public:
    explicit Transaction(Db& db);
    ~Transaction();
    void commit();

private:
    Db& db_;
    bool done_ = false;
};

}  // namespace gridlark::server

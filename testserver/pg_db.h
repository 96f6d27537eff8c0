#pragma once
// A thin owner of PostgreSQL connections (libpq). Every statement is prepared once per connection
// under a name of its own and every value is sent as a parameter, never spliced into SQL text.
// Results come in binary: integers, floats and booleans are decoded from their binary form, texts
// and byte strings arrive as their bytes (no escaping either way).
#include "storage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace gridlark::server::pg {

// A failure of the database or of the connection to it. `sqlState` is the five-character code
// the server gave ("" when the connection failed before any answer). A storage failure like any
// other database's: the request that meets it is answered 503.
class PgError : public StorageError {
public:
    PgError(const std::string& message, std::string sqlState) : StorageError(message), sqlState_(std::move(sqlState)) {}
    const std::string& sqlState() const { return sqlState_; }
    // The transaction lost to another one and may be run again from its start.
    bool retryable() const { return sqlState_ == "40001" || sqlState_ == "40P01"; }
    bool uniqueViolation() const { return sqlState_ == "23505"; }
    // Raised by the check of a write begun on what the process knew (gridlark_write_moved()).
    static constexpr std::string_view kGuessMissedState = "GLW01";
    bool guessMissed() const override { return sqlState_ == kGuessMissedState; }

private:
    std::string sqlState_;
};

// Bytes sent as a bytea value (a text parameter would be checked as UTF-8 and refuse a 0 byte).
struct Bytes {
    std::string_view data;
};

// The values of one call, each kept with its kind until the statement's parameter types are known.
// Lists go as one array value each (bigint[], double precision[], text[]), so that one statement
// stores or finds many rows: `unnest($1::bigint[], $2::text[])`, `id = ANY($1::bigint[])`.
class Params {
public:
    enum class Kind { Null, Integer, Real, Text, Bytes, Integers, Reals, Texts };
    Params& add(std::int64_t value);
    Params& add(int value) { return add(std::int64_t(value)); }
    Params& add(bool value) { return add(std::int64_t(value ? 1 : 0)); }
    Params& add(double value);
    Params& add(std::string_view value);
    Params& add(const std::string& value) { return add(std::string_view(value)); }
    Params& add(const char* value) { return add(std::string_view(value)); }
    Params& add(Bytes value);
    Params& add(std::nullopt_t) { return addNull(); }
    Params& add(std::span<const std::int64_t> values);
    Params& add(std::span<const double> values);
    Params& add(std::span<const std::string_view> values);
    Params& addNull();
    template <typename T>
    Params& add(const std::optional<T>& value) {
        return value ? add(*value) : addNull();
    }

    std::size_t size() const { return values_.size(); }

private:
    friend class Connection;
    struct Value {
        Kind kind;
        std::int64_t integer = 0;
        double real = 0;
        std::string_view text;  // the caller's bytes: they outlive the call
        std::span<const std::int64_t> integers = {};
        std::span<const double> reals = {};
        std::span<const std::string_view> texts = {};
    };
    std::vector<Value> values_;
};

// The rows of one statement's answer.
class Result {
public:
    Result() = default;
    explicit Result(pg_result* result);
    ~Result();
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int rows() const;
    int columns() const;
    bool empty() const { return rows() == 0; }
    // Rows a write changed (UPDATE, DELETE, INSERT).
    std::int64_t affected() const;

    bool isNull(int row, int col) const;
    // int2, int4, int8, oid or bool as a number; a text result parsed as one.
    std::int64_t integer(int row, int col) const;
    double real(int row, int col) const;
    // A text-like column's bytes (text, varchar, bytea, name, json); any column of a text result.
    std::string text(int row, int col) const;
    std::string_view view(int row, int col) const;
    std::optional<std::string> optText(int row, int col) const;
    std::optional<std::int64_t> optInteger(int row, int col) const;
    // A one-dimensional text[] column's elements (none for NULL or an empty array); a NULL element
    // reads as an empty text. The views point into the result.
    std::vector<std::string_view> texts(int row, int col) const;

private:
    pg_result* result_ = nullptr;
};

class Connection;

// Rows of a binary COPY, encoded as the server reads them: each row its count of fields, each
// field its length and bytes (integers and floats big-endian, texts as they are).
class CopyRows {
public:
    void row(int fields);
    void add(std::int64_t value);
    void add(double value);
    void add(std::string_view text);
    std::string_view bytes() const { return bytes_; }
    void clear() { bytes_.clear(); }

private:
    std::string bytes_;
};

// Writes a caller holds back inside a transaction so that many small ones go as one statement:
// sent before any other statement runs on the connection (COMMIT included), so that whatever runs
// next sees them, and forgotten when the transaction rolls back.
class HeldWrites {
public:
    virtual ~HeldWrites() = default;
    virtual bool empty() const = 0;
    // Sends them on `connection` and forgets them (also when sending fails).
    virtual void send(Connection& connection) = 0;
    virtual void drop() = 0;
};

// One connection, used by one thread at a time (a Pool lends it).
//
// Inside a transaction, statements whose answers nobody waits for (BEGIN, writes without a
// result) may be deferred: they are sent together with the next statement that needs its
// answer, in one pipeline, so that a request pays one round trip for them all. A deferred
// statement's failure is thrown by that next statement. A connection handed back ends its
// transaction without waiting for the server's answer, which is read before its next use.
class Connection {
public:
    // `target` is a connection string or URI; it may carry a password, so it is never logged nor
    // kept past the connection's start.
    explicit Connection(const std::string& target);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a statement, prepared on this connection the first time its text is seen, with binary
    // results (or text results when `textResults`).
    Result execute(std::string_view sql, const Params& params, bool textResults = false);
    template <typename... Args>
    Result query(std::string_view sql, const Args&... args) {
        Params params;
        (params.add(args), ...);
        return execute(sql, params);
    }
    template <typename... Args>
    void run(std::string_view sql, const Args&... args) {
        Params params;
        (params.add(args), ...);
        execute(sql, params);
    }
    // The first column of the first row; nullopt without a row or for NULL.
    template <typename... Args>
    std::optional<std::int64_t> queryInt(std::string_view sql, const Args&... args) {
        Params params;
        (params.add(args), ...);
        const Result result = execute(sql, params);
        if (result.empty()) return std::nullopt;
        return result.optInteger(0, 0);
    }
    // Prepares these statements now, in one exchange, as execute() would at their first use
    // (without declared parameter types: none of them may take a byte string). One that fails
    // (its table not made yet) is left to be prepared at its first use.
    void prepareAhead(std::span<const std::string_view> statements);
    // Statements without parameters, several in one text (schema changes). Never for outside text.
    void script(std::string_view sql);

    // Opens a transaction with `sql` (BEGIN ...), sent with the next statement that is not deferred.
    void beginLater(std::string_view sql);
    // Takes back the BEGIN of beginLater() while it is unsent: what was deferred after it goes
    // with the next exchange all the same, each statement seeing what was committed when it
    // started (one failing still skips the rest), and no transaction stays open after it, so its
    // end costs the server no message. False (nothing changed) once the BEGIN went.
    bool dropBegin();
    // Inside a transaction: sends the statement with the next one that is not deferred; outside
    // one, at once. A check it must pass is its own SQL's (it fails the transaction, so that a
    // COMMIT sent with it commits nothing).
    void defer(std::string_view sql, const Params& params);
    // A read sent the same way, its answer handed to `take` as it comes (not when it fails): a
    // read ahead, which a failure of `take` leaves unread.
    void deferQuery(std::string_view sql, const Params& params, std::function<void(const Result&)> take);
    template <typename... Args>
    void later(std::string_view sql, const Args&... args) {
        Params params;
        (params.add(args), ...);
        defer(sql, params);
    }
    // Sends what is deferred and held now, and waits for it.
    void flush();
    std::size_t deferredCount() const { return deferred_.size(); }
    // Ends the open transaction (ROLLBACK) without waiting for the answer; the connection reads it
    // before its next statement. Deferred and held writes are dropped; a transaction that sent
    // nothing yet costs nothing.
    void endLater();
    // Reads the answer endLater() left; false when the connection is lost. With `look`, an idle
    // connection also reads what the server sent meanwhile, so that one the server ended (a
    // restart, a backend terminated) is known lost before it is used.
    bool settle(bool look = false) noexcept;

    // False once the connection is lost: the pool drops it instead of lending it again.
    bool usable() const;
    bool inTransaction() const;
    // Ends whatever transaction is open, ignoring failures (the connection is being handed back).
    void rollbackQuietly();
    std::size_t preparedCount() const { return prepared_.size(); }

    // Rows streamed into a table inside a transaction. copyBegin() sends what is deferred and held,
    // then opens `sql` (a COPY ... FROM STDIN (FORMAT binary) of the caller's own text, never
    // outside text); copyPut() sends rows as they come, without waiting for the server. The copy
    // ends before the next statement on the connection (COMMIT included), whose failure its own
    // then is, so that a transaction never commits a copy that failed; ending the transaction
    // otherwise abandons it.
    void copyBegin(std::string_view sql);
    void copyPut(const CopyRows& rows);
    // Ends the open copy, if any, and waits for its answer.
    void copyEnd();
    // The statement of the open copy; empty when none is open.
    const std::string& copying() const { return copying_; }

    // The connection's held writes (one holder per connection, kept as long as the connection).
    HeldWrites* held() const { return held_.get(); }
    void setHeld(std::unique_ptr<HeldWrites> held) { held_ = std::move(held); }
    // Ends the open copy and sends the held writes now (a statement does so first anyway).
    void sendHeld();
    // A number the connection's owner gave it for as long as it lives (0 until then): the storage
    // keeps there the row of revision marks the connection holds.
    std::int64_t mark() const { return mark_; }
    void setMark(std::int64_t mark) { mark_ = mark; }

private:
    struct Prepared {
        std::string name;
        std::vector<unsigned int> types;  // the server's type of each parameter
    };
    // A statement's values in the form they are sent: each owned here, or the caller's bytes.
    struct Encoded {
        std::vector<std::string> owned;
        std::vector<const char*> outside;  // the caller's bytes, where not owned
        std::vector<int> lengths, formats;
        std::vector<char> null;
        void pointers(std::vector<const char*>& values) const;
    };
    struct Deferred {
        const Prepared* statement;  // elements of prepared_ stay where they are
        Encoded values;
        std::function<void(const Result&)> take = {};
    };
    const Prepared& prepare(std::string_view sql, const Params& params);
    // `copy`: texts are copied too (a deferred statement outlives the caller's values).
    Encoded encode(const Prepared& statement, const Params& params, bool copy) const;
    // Sends the deferred statements and then `last` (when given) in one pipeline with one
    // synchronisation point at its end; returns the answer of `last`, or throws the first failure.
    Result pipeline(const Prepared* last, const Encoded* lastValues, bool textResults);
    [[noreturn]] void failed(const char* what, pg_result* result);
    // The connection no longer knows where it stands with the server: never lent again.
    [[noreturn]] void lost(const char* what);
    // Ends an open copy as failed, reading the server's answer (the transaction is then aborted).
    void abandonCopy() noexcept;

    pg_conn* conn_ = nullptr;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
    std::uint64_t names_ = 0;
    std::unique_ptr<HeldWrites> held_;
    bool sendingHeld_ = false;
    std::vector<Deferred> deferred_;
    std::size_t deferredBytes_ = 0;
    static constexpr std::size_t kDeferredBytesMost = 8 << 20;
    static constexpr std::size_t kDeferredValueBytesMost = 256 << 10;
    std::string copying_;
    bool ending_ = false;         // a ROLLBACK was sent, its answer not read yet
    bool beginDeferred_ = false;  // the first deferred statement is the unsent BEGIN of beginLater()
    bool lost_ = false;
    std::int64_t mark_ = 0;

    static void noticed(void* self, const pg_result* notice);
};

// Connections shared by the service's worker threads: each call borrows one for as long as it
// needs it; at most `size` exist at once, a borrower past that waits for one to come back.
class Pool {
public:
    Pool(std::string target, std::size_t size, std::function<void(Connection&)> onConnect = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<Connection> connection) : pool_(&pool), connection_(std::move(connection)) {}
        ~Lease();
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Connection& operator*() const { return *connection_; }
        Connection* operator->() const { return connection_.get(); }

    private:
        Pool* pool_;
        std::unique_ptr<Connection> connection_;
    };

    // Waits at most `wait` for a connection; PgError (no SQL state) past it.
    Lease acquire(std::chrono::milliseconds wait = std::chrono::seconds(30));
    std::size_t idleCount();

private:
    void giveBack(std::unique_ptr<Connection> connection);

    std::string target_;
    std::size_t size_;
    std::function<void(Connection&)> onConnect_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
};

enum class Isolation { ReadCommitted, RepeatableRead, Serializable };

// BEGIN on construction; ROLLBACK unless commit() was called.
class Transaction {
public:
    explicit Transaction(Connection& connection, Isolation isolation = Isolation::ReadCommitted);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& connection_;
    bool done_ = false;
};

// A short random wait, longer with each attempt, so that two transactions that collided do not
// collide again at once.
void pauseBeforeRetry(int attempt);

// Runs `work` in a transaction on `connection`, again from its start (after a short random wait)
// when the server reports a serialisation failure or a deadlock, at most `attempts` times. Only
// for work whose effects outside the database can be repeated: the caller decides where that is so.
template <typename Work>
auto retryTransaction(Connection& connection, Isolation isolation, Work&& work, int attempts = 8) {
    for (int attempt = 1;; ++attempt) {
        try {
            Transaction tx(connection, isolation);
            if constexpr (std::is_void_v<decltype(work(connection))>) {
                work(connection);
                tx.commit();
                return;
            } else {
                auto value = work(connection);
                tx.commit();
                return value;
            }
        } catch (const PgError& error) {
            if (!error.retryable() || attempt >= attempts) throw;
        }
        pauseBeforeRetry(attempt);
    }
}

// True when `target` names a PostgreSQL database (a postgresql:// or postgres:// URI).
bool isPostgresTarget(std::string_view target);

}  // namespace gridlark::server::pg

#pragma once
// The storage on a PostgreSQL database that several service processes may share.
//
// Connections come from a pool: a write() or read() holds one until it commits or ends, a direct()
// borrows one for each operation. While a write() or read() is open it is its thread's current
// transaction: the row storage (row_storage_postgres.h) runs in it, and so do a direct() and a
// read() of that thread inside an open write(), which see what it wrote. A direct() inside an
// open read() runs apart (it may write, which a read-only snapshot cannot), and a write() inside
// one opens a transaction of its own.
//
// Writers take advisory locks of the database, held to their end. A write() takes the writers'
// lock alone: one at a time across every process, as SQLite's own write lock does on one
// machine. A write of one spreadsheet (writeSpreadsheet(), a batch of rows) shares the writers'
// lock and takes that spreadsheet's alone, in that order: writes of two spreadsheets through two
// processes run at once, two of one spreadsheet take turns, and a write() waits for them all. A
// write reaching several spreadsheets (a copy, an account's removal) is a write(): it needs no
// order among spreadsheets' locks. Under its locks, read committed isolation sees every write
// committed before it: the checks a write makes (its checksum, the rows it finds by key) are made
// on the latest data. A revision is the database's clock read under the locks, above every one a
// write that committed before drew; two writes of two spreadsheets at once may draw the same one,
// and a spreadsheet's own keep increasing.
//
// A write of one spreadsheet whose work may be done again can be begun on what this process knew
// of the spreadsheet when its last write of it committed (its record, its sheets with their logs'
// facts, the rights read), when the sheets it knew are those the write's client last read (or,
// for a write that does not say what its client read, when its last kQuietWritesBeforeGuess
// writes of it each found the spreadsheet as the one before had left it): where processes take
// turns on a spreadsheet, the one that made its last write goes on from there, and the one whose
// knowledge another's write moved on reads it again at once. Its locks, a check that the
// database still holds all that, and its writes then go in one
// exchange, with no transaction open while the service works. A check that fails makes the
// transaction fail (GLW01) before anything of it is applied; the caller makes the write again the
// longer way. Its revision is the process's clock moved by how far behind the database's it was
// last seen, above what is known of the spreadsheet, and checked above every revision marked and
// not past the database's clock.
//
// Sign-in holds and mail limits are rows of the database, so that every process counts them alike.
// Sessions found are kept, each request's confirmed by the database with its first statement
// (Storage::rememberedSession): a sign-out or a changed account through any process holds for the
// next request everywhere.
#include "pg_db.h"
#include "storage.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gridlark::server {

class PostgresStorage final : public Storage {
public:
    // `target`: a postgresql:// URI, which may carry a password: it is kept for new connections
    // only, never logged. `connections`: most connections open at once.
    PostgresStorage(const std::string& target, const LimitRules& rules, std::size_t connections);
    ~PostgresStorage() override;

    std::unique_ptr<StorageTx> write() override;
    std::unique_ptr<StorageTx> writeSpreadsheet(std::int64_t spreadsheetId, bool guess = false,
                                                const SheetsSeen& seen = nullptr) override;
    std::unique_ptr<StorageTx> read() override;
    std::unique_ptr<StorageTx> direct() override;

    void migrate() override;
    int schemaVersion() override;
    bool healthy() override;
    std::int64_t newestRevision() override;

    std::int64_t heldFor(Limit limit, const std::string& key) override;
    std::int64_t countEvent(Limit limit, const std::string& key) override;
    void clearEvents(Limit limit, const std::string& key) override;

    std::optional<Account> rememberedSession(const std::string& tokenHash, std::int64_t now) override;
    void rememberSession(const std::string& tokenHash, const Account& account) override;
    void forgetSession(const std::string& tokenHash) override;
    bool rememberedConfirmed() const override;
    bool endRemembered() override;
    // The thread's session found before, when not confirmed yet: confirmed on `connection`, with
    // its next statement that waits for an answer (`later`, inside a transaction, which then
    // commits nothing when it fails) or at once.
    void confirmRemembered(pg::Connection& connection, bool later);

    pg::Pool& pool() { return pool_; }

    // The thread's open write() or read() on this storage.
    struct Open {
        const PostgresStorage* owner = nullptr;
        pg::Connection* connection = nullptr;
        bool writing = false;
        std::uint64_t number = 0;  // new for each transaction
        bool guessing = false;     // a write begun on what the process knew
    };
    // nullptr outside one.
    const Open* open() const;
    // The connection of the thread's open transaction, of either kind; nullptr outside one.
    pg::Connection* openConnection() const;
    // For the transactions: `connection` becomes the thread's open transaction; returns the one it
    // replaces, which leave() makes open again.
    Open enter(pg::Connection* connection, bool writing, bool guessing = false);
    void leave(const Open& previous);
    // The thread's open transaction removed sheets (a spreadsheet's, an account's): it takes a
    // new number, so that nothing read of them before is trusted.
    void sheetsRemoved();

    // What this process knew of a spreadsheet when its last write of it committed (defined in
    // storage_postgres.cpp); nullptr when nothing is known.
    struct Known;
    // Writes of a spreadsheet through this process in a row that found it as the one before had
    // left it, before a write of it that does not say what its client read is begun on what is
    // known: where processes take turns on a spreadsheet, a write then seldom begins on what
    // another moved.
    static constexpr std::uint32_t kQuietWritesBeforeGuess = 4;
    std::shared_ptr<const Known> known(std::int64_t spreadsheetId);
    // nullptr forgets it.
    void setKnown(std::int64_t spreadsheetId, std::shared_ptr<const Known> known);
    // Whether a read or write through this process found the spreadsheet moved on from what the
    // process knew: another process writes it too (a balancer sends its client's calls to either).
    // A read of it then brings what the process knows, and its copies of the sheets, up to date.
    bool othersWrite(std::int64_t spreadsheetId);
    void setOthersWrite(std::int64_t spreadsheetId);
    // The sheets known of such a spreadsheet (none of another).
    std::vector<std::int64_t> sheetsToFollow(std::int64_t spreadsheetId);
    // How far the database's clock was last seen ahead of this process's (microseconds, at least).
    std::int64_t clockBehind() const { return clockBehind_.load(std::memory_order_relaxed); }
    void setClockBehind(std::int64_t micros) { clockBehind_.store(micros, std::memory_order_relaxed); }

private:
    const LimitRule& rule(Limit limit) const;

    pg::Pool pool_;
    LimitRules rules_;
    std::atomic<std::uint64_t> sweeps_{0};
    // Sessions found, by token hash. Bounded: past kRememberedMost it starts again.
    std::mutex rememberedLock_;
    std::unordered_map<std::string, Account> remembered_;
    static constexpr std::size_t kRememberedMost = 4096;
    // Spreadsheets known, by id. Bounded: past kKnownMost it starts again.
    std::mutex knownLock_;
    std::unordered_map<std::int64_t, std::shared_ptr<const Known>> known_;
    std::unordered_set<std::int64_t> othersWrite_;  // bounded as known_ is
    static constexpr std::size_t kKnownMost = 4096;
    std::atomic<std::int64_t> clockBehind_{0};
};

}  // namespace gridlark::server

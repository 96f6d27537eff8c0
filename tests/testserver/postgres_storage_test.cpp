// The PostgreSQL side of the service's storage, against a real server started for these tests in a
// private folder: the connection wrapper (values bound, binary results, errors, retries, the pool)
// and the schema (made, kept up to date, compared as SQLite compares).
#include "pg_db.h"
#include "pg_schema.h"
#include "row_storage_postgres.h"
#include "storage_postgres.h"
#include "storage_sqlite.h"

#include "support/postgres_server.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>

namespace postgres_storage_test {

using namespace gridlark::server::pg;
using gridlark::server::Access;
using gridlark::server::AccountChanges;
using gridlark::server::AccountSort;
using gridlark::server::Limit;
using gridlark::server::LimitRules;
using gridlark::server::NewAccount;
using gridlark::server::NewRow;
using gridlark::server::NewSpreadsheet;
using gridlark::server::NewStaging;
using gridlark::server::PostgresRowStorage;
using gridlark::server::PostgresStorage;
using gridlark::server::RowCellsUpdate;
using gridlark::server::RowOrderUpdate;
using gridlark::server::SqliteStorage;
using gridlark::server::Storage;
using gridlark::server::StorageError;
using gridlark::server::StorageTx;

class PostgresDb : public ::testing::Test {
protected:
    gridlark::test::PostgresDatabase database_;
    std::string target_ = database_.url();
};

TEST_F(PostgresDb, ValuesGoAsParametersAndComeBackAsTheyWere) {
    Connection db(target_);
    db.script("CREATE TABLE v(i BIGINT, n INTEGER, b BOOLEAN, r DOUBLE PRECISION, t TEXT COLLATE \"C\", y BYTEA)");
    struct Case {
        std::int64_t integer;
        double real;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::numeric_limits<std::int64_t>::max(), 0.1, ""},
        {std::numeric_limits<std::int64_t>::min(), -1e300, "'; DROP TABLE v; --"},
        {0, 1.0 / 3, "Démo : inventaire \"quoted\" \\ back\nslash"},
        {-1, 5e-324, "\xF0\x9F\x98\x80 $1 ? %s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string bytes = c.text + std::string("\0\xFF", 2);
        db.run("DELETE FROM v");
        // The same Integer value lands in a bigint, an integer (when it fits) and a boolean.
        const std::int64_t small = c.integer >= INT32_MIN && c.integer <= INT32_MAX ? c.integer : 7;
        db.run("INSERT INTO v(i, n, b, r, t, y) VALUES ($1, $2, $3, $4, $5, $6)", c.integer, small, c.integer, c.real,
               c.text, Bytes{bytes});
        for (const bool textResults : {false, true}) {
            if (textResults) {
                // Text results read the same numbers; byte strings come escaped, so not compared.
                const Result row = db.execute("SELECT i, n, b, t FROM v", Params{}, true);
                EXPECT_EQ(row.integer(0, 0), c.integer);
                EXPECT_EQ(row.integer(0, 1), small);
                EXPECT_EQ(row.integer(0, 2), c.integer != 0);
                EXPECT_EQ(row.text(0, 3), c.text);
                continue;
            }
            const Result row = db.query("SELECT i, n, b, r, t, y FROM v");
            ASSERT_EQ(row.rows(), 1);
            EXPECT_EQ(row.integer(0, 0), c.integer);
            EXPECT_EQ(row.integer(0, 1), small);
            EXPECT_EQ(row.integer(0, 2), c.integer != 0);
            EXPECT_EQ(row.real(0, 3), c.real);
            EXPECT_EQ(row.text(0, 4), c.text);
            EXPECT_EQ(row.text(0, 5), bytes);
        }
        // A text read by the server as a number, and a text compared in a WHERE clause.
        EXPECT_EQ(db.queryInt("SELECT i FROM v WHERE t = $1 AND i = $2", c.text, std::to_string(c.integer)), c.integer);
    }
    // NULL is not the empty text, either way.
    db.run("DELETE FROM v");
    db.run("INSERT INTO v(i, t) VALUES ($1, $2)", std::optional<std::int64_t>(), std::optional<std::string>());
    db.run("INSERT INTO v(i, t) VALUES ($1, $2)", std::int64_t(2), std::string());
    const Result rows = db.query("SELECT i, t FROM v ORDER BY i NULLS FIRST");
    ASSERT_EQ(rows.rows(), 2);
    EXPECT_TRUE(rows.isNull(0, 0));
    EXPECT_EQ(rows.optText(0, 1), std::nullopt);
    EXPECT_EQ(rows.optText(1, 1), std::optional<std::string>(""));
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM v WHERE t IS NOT DISTINCT FROM $1", std::optional<std::string>()), 1);
    // A statement is prepared once on a connection, however often it runs.
    const std::size_t prepared = db.preparedCount();
    for (int i = 0; i < 3; ++i) db.queryInt("SELECT count(*) FROM v WHERE i = $1", std::int64_t(i));
    EXPECT_EQ(db.preparedCount(), prepared + 1);
}

TEST_F(PostgresDb, FailuresCarryTheirStateAndLeaveTheConnectionUsable) {
    Connection db(target_);
    db.script("CREATE TABLE u(name TEXT PRIMARY KEY)");
    db.run("INSERT INTO u VALUES ($1)", "a");
    struct Case {
        const char* sql;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"INSERT INTO u VALUES ($1)", "23505"},          // the same name again
        {"INSERT INTO nowhere VALUES ($1)", "42P01"},    // no such table
        {"INSERT INTO u VALUES ($1) garbage", "42601"},  // syntax
        {"SELECT 1 / (length($1) - 1)", "22012"},        // division by zero, at run time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            db.run(c.sql, "a");
            ADD_FAILURE() << "no error";
        } catch (const PgError& error) {
            EXPECT_EQ(error.sqlState(), c.state);
            EXPECT_EQ(error.uniqueViolation(), std::string(c.state) == "23505");
            EXPECT_FALSE(error.retryable());
        }
        EXPECT_TRUE(db.usable());
        EXPECT_FALSE(db.inTransaction());
        EXPECT_EQ(db.queryInt("SELECT count(*) FROM u"), 1);
    }
    // A failed statement inside a transaction undoes the transaction's earlier writes.
    {
        Transaction tx(db);
        db.run("INSERT INTO u VALUES ($1)", "b");
        EXPECT_THROW(db.run("INSERT INTO u VALUES ($1)", "a"), PgError);
    }
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM u"), 1);
    // A wrong number of values is refused before anything is sent.
    EXPECT_THROW(db.run("SELECT $1::text, $2::text", "only one"), PgError);
}

TEST_F(PostgresDb, DeferredStatementsGoWithTheNextAnswerAndTheirFailuresCommitNothing) {
    Connection db(target_);
    db.script("CREATE TABLE d(k TEXT PRIMARY KEY, n BIGINT NOT NULL)");
    // Outside a transaction nothing waits: the statement runs at once.
    db.later("INSERT INTO d VALUES ($1, $2)", "outside", std::int64_t(1));
    EXPECT_EQ(db.deferredCount(), 0u);
    EXPECT_FALSE(db.inTransaction());
    {
        Transaction tx(db);
        EXPECT_TRUE(db.inTransaction());
        std::string key = "a";
        db.later("INSERT INTO d VALUES ($1, $2)", key, std::int64_t(1));
        // The values were taken when deferred.
        key = "changed";
        db.later("UPDATE d SET n = n + 1 WHERE k = $1", "a");
        EXPECT_EQ(db.deferredCount(), 3u);  // BEGIN and the two writes
        // The next statement that waits for an answer comes after them, in their order.
        EXPECT_EQ(db.queryInt("SELECT n FROM d WHERE k = $1", "a"), 2);
        EXPECT_EQ(db.deferredCount(), 0u);
        tx.commit();
    }
    // A deferred failure is thrown by the statement it went with, with its state, even a COMMIT:
    // nothing of the transaction stays, and the connection goes on.
    struct Case {
        const char* name;
        bool byCommit;
    };
    for (const Case c : {Case{"by a query", false}, Case{"by the commit", true}}) {
        SCOPED_TRACE(c.name);
        try {
            Transaction tx(db);
            db.later("INSERT INTO d VALUES ($1, $2)", "b", std::int64_t(1));
            db.later("INSERT INTO d VALUES ($1, $2)", "a", std::int64_t(1));  // taken
            db.later("INSERT INTO d VALUES ($1, $2)", "c", std::int64_t(1));
            if (c.byCommit)
                tx.commit();
            else
                db.queryInt("SELECT 1");
            ADD_FAILURE() << "no error";
        } catch (const PgError& error) {
            EXPECT_EQ(error.sqlState(), "23505");
        }
        EXPECT_TRUE(db.usable());
        EXPECT_FALSE(db.inTransaction());
        EXPECT_EQ(db.queryInt("SELECT count(*) FROM d"), 2);
    }
    // A transaction rolled back before it sent anything leaves no trace either.
    {
        Transaction tx(db);
        db.later("INSERT INTO d VALUES ($1, $2)", "never", std::int64_t(1));
    }
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM d"), 2);

    // A BEGIN taken back before it went: what was deferred after it still goes in one exchange,
    // reads handing over their answers, and no transaction stays open. A failure among them skips
    // what follows and undoes what went before it in that exchange.
    struct Apart {
        const char* name;
        const char* key;  // the key the exchange inserts: "a" is taken
    };
    for (const Apart c : {Apart{"all pass", "e"}, Apart{"one fails", "a"}}) {
        SCOPED_TRACE(c.name);
        db.beginLater("BEGIN ISOLATION LEVEL REPEATABLE READ");
        db.later("INSERT INTO d VALUES ($1, $2)", "f", std::int64_t(1));
        db.later("INSERT INTO d VALUES ($1, $2)", c.key, std::int64_t(1));
        std::optional<std::int64_t> read;
        Params key;
        key.add("f");
        db.deferQuery("SELECT n FROM d WHERE k = $1", key, [&](const Result& r) { read = r.optInteger(0, 0); });
        EXPECT_TRUE(db.dropBegin());
        EXPECT_FALSE(db.dropBegin());
        const bool failed = std::string(c.key) == "a";
        try {
            db.flush();
            EXPECT_FALSE(failed);
            EXPECT_EQ(read, 1);
        } catch (const PgError& error) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(error.sqlState(), "23505");
            EXPECT_FALSE(read);
        }
        EXPECT_TRUE(db.usable());
        EXPECT_FALSE(db.inTransaction());
        EXPECT_EQ(db.queryInt("SELECT count(*) FROM d WHERE k = $1", "f"), failed ? 0 : 1);
        db.run("DELETE FROM d WHERE k IN ('e', 'f')");
        EXPECT_EQ(db.queryInt("SELECT count(*) FROM d"), 2);
    }
    // Once the BEGIN went, it stays.
    {
        Transaction tx(db);
        EXPECT_EQ(db.queryInt("SELECT count(*) FROM d"), 2);
        EXPECT_FALSE(db.dropBegin());
        EXPECT_TRUE(db.inTransaction());
    }
}

// Rows streamed by a copy arrive as they were given, the copy ending before the next statement
// runs; a copy that fails (a key taken) fails that statement, even a COMMIT, and nothing of the
// transaction stays, as nothing does of a copy whose transaction is given up. The connection goes
// on in every case.
TEST_F(PostgresDb, ACopyEndsBeforeTheNextStatementAndItsFailureCommitsNothing) {
    Connection db(target_);
    db.script("CREATE TABLE c(id BIGINT PRIMARY KEY, x DOUBLE PRECISION NOT NULL, s TEXT NOT NULL)");
    constexpr const char* kCopy = "COPY c(id, x, s) FROM STDIN (FORMAT binary)";
    auto rowsOf = [](std::vector<std::tuple<std::int64_t, double, std::string>> rows) {
        CopyRows copy;
        for (const auto& [id, x, s] : rows) {
            copy.row(3);
            copy.add(id);
            copy.add(x);
            copy.add(s);
        }
        return copy;
    };
    auto table = [&db] {
        std::string text;
        const Result r = db.query("SELECT id, x, s FROM c ORDER BY id");
        for (int i = 0; i < r.rows(); ++i)
            text += std::to_string(r.integer(i, 0)) + "|" + std::to_string(r.real(i, 1)) + "|" + r.text(i, 2) + " ";
        return text;
    };
    EXPECT_THROW(db.copyBegin(kCopy), PgError);  // outside a transaction
    {
        Transaction tx(db);
        db.later("INSERT INTO c VALUES ($1, $2, $3)", std::int64_t(1), 0.0, "deferred");
        db.copyBegin(kCopy);
        db.copyPut(rowsOf({{2, -1.5, "\xC3\xA9 ' \\ \"x\""}, {3, 1e300, ""}}));
        db.copyPut(rowsOf({{4, 0.25, std::string(100000, 'y')}}));
        EXPECT_EQ(db.copying(), kCopy);
        EXPECT_EQ(db.queryInt("SELECT count(*) FROM c"), 4);
        EXPECT_TRUE(db.copying().empty());
        tx.commit();
    }
    const std::string kept = "1|0.000000|deferred 2|-1.500000|\xC3\xA9 ' \\ \"x\" 3|" + std::to_string(1e300) +
                             "| 4|0.250000|" + std::string(100000, 'y') + " ";
    EXPECT_EQ(table(), kept);
    struct Case {
        const char* name;
        enum { ByQuery, ByCommit, GivenUp } end;
    };
    for (const Case c :
         {Case{"by a query", Case::ByQuery}, Case{"by the commit", Case::ByCommit}, Case{"given up", Case::GivenUp}}) {
        SCOPED_TRACE(c.name);
        try {
            Transaction tx(db);
            db.run("INSERT INTO c VALUES ($1, $2, $3)", std::int64_t(10), 0.0, "before");
            db.copyBegin(kCopy);
            // The taken key fails the copy, whose rows before it are not kept either.
            db.copyPut(rowsOf({{11, 0, "first"}, {c.end == Case::GivenUp ? 12 : 2, 0, "second"}}));
            if (c.end == Case::ByCommit)
                tx.commit();
            else if (c.end == Case::ByQuery)
                db.queryInt("SELECT 1");
            else
                throw PgError("given up", "given up");
            ADD_FAILURE() << "no error";
        } catch (const PgError& error) {
            EXPECT_EQ(error.sqlState(), c.end == Case::GivenUp ? "given up" : "23505");
        }
        EXPECT_TRUE(db.usable());
        EXPECT_FALSE(db.inTransaction());
        EXPECT_TRUE(db.copying().empty());
        EXPECT_EQ(table(), kept);
    }
}

TEST_F(PostgresDb, SerialisationFailuresAreRunAgainUntilBothTransactionsPass) {
    {
        Connection setup(target_);
        setup.script(
            "CREATE TABLE duty(name TEXT PRIMARY KEY, on_call BOOLEAN NOT NULL);"
            "INSERT INTO duty VALUES ('a', true), ('b', true)");
    }
    // Write skew: each takes one off call after seeing two on call. Serialisable isolation lets only
    // one of the first attempts commit; the other is run again, sees one on call, and keeps it.
    std::promise<void> aRead, bRead;
    std::shared_future<void> aSaw = aRead.get_future().share(), bSaw = bRead.get_future().share();
    std::atomic<int> attempts{0};
    auto takeOff = [&](const std::string& name, std::promise<void>& mine, const std::shared_future<void>& theirs) {
        Connection db(target_);
        int attempt = 0;
        return retryTransaction(db, Isolation::Serializable, [&](Connection& c) {
            ++attempt;
            ++attempts;
            const auto onCall = c.queryInt("SELECT count(*) FROM duty WHERE on_call");
            // The first attempts both read before either writes.
            if (attempt == 1) {
                mine.set_value();
                theirs.wait();
            }
            if (onCall.value_or(0) < 2) return false;
            c.run("UPDATE duty SET on_call = false WHERE name = $1", name);
            return true;
        });
    };
    auto a = std::async(std::launch::async, [&] { return takeOff("a", aRead, bSaw); });
    auto b = std::async(std::launch::async, [&] { return takeOff("b", bRead, aSaw); });
    const bool aTook = a.get(), bTook = b.get();
    EXPECT_NE(aTook, bTook);
    EXPECT_GE(attempts.load(), 3);
    Connection db(target_);
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM duty WHERE on_call"), 1);
}

TEST_F(PostgresDb, ThePoolLendsCleanConnectionsAndReplacesLostOnes) {
    int connects = 0;
    Pool pool(target_, 2, [&connects](Connection& c) {
        ++connects;
        c.script("SET application_name = 'pool-test'");
    });
    std::int64_t firstBackend = 0;
    {
        auto one = pool.acquire();
        auto two = pool.acquire();
        firstBackend = *one->queryInt("SELECT pg_backend_pid()");
        EXPECT_NE(firstBackend, *two->queryInt("SELECT pg_backend_pid()"));
        // Both are lent: a third borrower waits, and gives up past its time.
        EXPECT_THROW(pool.acquire(std::chrono::milliseconds(50)), PgError);
        // A borrower that leaves a transaction open (it threw) hands back a connection that the
        // next borrower finds outside any transaction.
        one->script("BEGIN; CREATE TABLE left_open(x INTEGER)");
        EXPECT_TRUE(one->inTransaction());
    }
    EXPECT_EQ(pool.idleCount(), 2u);
    {
        auto c = pool.acquire();
        EXPECT_FALSE(c->inTransaction());
        EXPECT_EQ(c->queryInt("SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = $1", "left_open"), 0);
    }
    // A connection the server ended is dropped when handed back, and a new one takes its place.
    {
        auto killer = pool.acquire();
        auto victim = pool.acquire();
        const auto pid = *victim->queryInt("SELECT pg_backend_pid()");
        killer->run("SELECT pg_terminate_backend($1::integer)", pid);
        EXPECT_THROW(victim->queryInt("SELECT 1"), PgError);
    }
    EXPECT_EQ(pool.idleCount(), 1u);
    {
        auto a = pool.acquire();
        auto b = pool.acquire();
        EXPECT_EQ(a->queryInt("SELECT 1"), 1);
        EXPECT_EQ(b->queryInt("SELECT 1"), 1);
    }
    EXPECT_EQ(connects, 3);
}

TEST_F(PostgresDb, SchemaIsMadeOnceByProcessesStartingTogetherAndComparesAsSqlite) {
    {
        Connection db(target_);
        EXPECT_EQ(schemaVersion(db), 0);
    }
    // Several services starting at once on a new database: one makes the tables, the others
    // find them made.
    std::vector<std::future<void>> starts;
    for (int i = 0; i < 4; ++i)
        starts.push_back(std::async(std::launch::async, [this] {
            Connection db(target_);
            migrateSchema(db);
        }));
    for (auto& start : starts) EXPECT_NO_THROW(start.get());
    Connection db(target_);
    EXPECT_EQ(schemaVersion(db), latestSchemaVersion());
    migrateSchema(db);
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM settings"), 2);

    // Names compare and sort by their bytes; addresses are one account whatever their ASCII case,
    // and only their ASCII case.
    int made = 0;
    for (const char* name : {"b", "B", "a", "\xC3\xA9"})
        db.run("INSERT INTO users(username, email, created_at) VALUES ($1, $2, 0)", name,
               std::to_string(++made) + "@x");
    const Result sorted = db.query("SELECT username FROM users ORDER BY username");
    std::vector<std::string> order;
    for (int i = 0; i < sorted.rows(); ++i) order.push_back(sorted.text(i, 0));
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
    db.run("INSERT INTO users(username, email, created_at) VALUES ($1, $2, 0)", "e", "e\xC3\xA9@x");
    try {
        db.run("INSERT INTO users(username, email, created_at) VALUES ($1, $2, 0)", "other", "E\xC3\xA9@X");
        ADD_FAILURE() << "an address differing in ASCII case only was taken";
    } catch (const PgError& error) {
        EXPECT_TRUE(error.uniqueViolation());
    }
    EXPECT_NO_THROW(
        db.run("INSERT INTO users(username, email, created_at) VALUES ($1, $2, 0)", "other", "e\xC3\x89@x"));
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM users WHERE username = $1", "A"), 0);

    // A database written by a later version is refused, not written with an older idea of it.
    db.run("UPDATE gridlark_schema SET version = $1", std::int64_t(latestSchemaVersion() + 1));
    EXPECT_THROW(migrateSchema(db), PgError);
}

// ---- the service's storage on PostgreSQL ---------------------------------------------------

// Every operation of the storage, with what it answered, as one text per line: the same script on
// SQLite and on PostgreSQL must read the same.
std::vector<std::string> storageScript(Storage& storage) {
    std::vector<std::string> out;
    auto say = [&out](const std::string& line) { out.push_back(line); };
    auto opt = [](const auto& value) -> std::string {
        if (!value) return "none";
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
            return "'" + *value + "'";
        else
            return std::to_string(*value);
    };
    auto accounts = [](const std::vector<gridlark::server::Account>& list) {
        std::string text;
        for (const auto& a : list) text += std::to_string(a.id) + ":" + a.username + "/" + a.email + "/" + a.role + " ";
        return text;
    };
    {
        auto tx = storage.write();
        // Names and addresses that sort differently by bytes, by case and by letter.
        for (const char* name : {"bob", "Alice", "\xC3\xA9mile", "_under", "zed%"}) {
            const std::string email = std::string(name) == "bob" ? "Bob@X.org" : std::string(name) + "@x.org";
            tx->addAccount(NewAccount{name, email, std::string("hash-") + name, "ROLE_USER", 1000});
        }
        tx->addAccount(NewAccount{"nopass", "nopass@x.org", std::nullopt, "ROLE_ADMIN", 2000});
        tx->commit();
    }
    auto tx = storage.direct();
    say("byEmail " + opt(tx->accountIdByEmail("bob@x.org")) + " " + opt(tx->accountIdByEmail("BOB@X.ORG")) + " " +
        opt(tx->accountIdByEmail("\xC3\x89mile@x.org")));
    say("byName " + opt(tx->accountIdByUsername("bob")) + " " + opt(tx->accountIdByUsername("Bob")));
    say("taken " + std::to_string(tx->usernameTakenByOther("bob", 1)) +
        std::to_string(tx->usernameTakenByOther("bob", 2)) + std::to_string(tx->emailTakenByOther("ALICE@x.org", 1)) +
        std::to_string(tx->emailTakenByOther("alice@X.ORG", 2)));
    const auto signIn = tx->signInRecord("BOB@x.org", true);
    say("signIn " + (signIn ? std::to_string(signIn->userId) + signIn->passwordHash : "none") + " " +
        (tx->signInRecord("nopass", false) ? "'" + tx->signInRecord("nopass", false)->passwordHash + "'" : "none"));
    say("hash " + opt(tx->passwordHash(6)) + " " + opt(tx->passwordHash(99)));
    for (const std::string filter : {"", "B", "\xC3\xA9", "%", "_", "X.ORG", "zed%"})
        say("count '" + filter + "' " + std::to_string(tx->countAccounts(filter)));
    for (const auto sort :
         {AccountSort::Id, AccountSort::Username, AccountSort::Email, AccountSort::Role, AccountSort::CreatedAt})
        for (const bool down : {false, true}) say("page " + accounts(tx->accountPage("", sort, down, 4, 1)));
    say("filtered " + accounts(tx->accountPage("a", AccountSort::Username, false, 10, 0)));
    tx->changeAccount(1, AccountChanges{std::nullopt, "bobby@x.org", std::nullopt, "ROLE_ADMIN"});
    say("changed " + tx->account(1)->email + " " + tx->account(1)->role + " " +
        std::to_string(tx->account(1)->createdAt));
    try {
        tx->addAccount(NewAccount{"again", "BOBBY@x.org", std::nullopt, "ROLE_USER", 1});
        say("duplicate address taken");
    } catch (const StorageError&) {
        say("duplicate address refused");
    }
    say("accounts " + std::to_string(tx->accountCount()));

    tx->addSession("s1", 1, 500, 100);
    tx->addSession("s2", 1, 900, 100);
    tx->addSession("s3", 2, 900, 100);
    say("session " +
        opt(tx->sessionAccount("s1", 499) ? std::optional<std::int64_t>(tx->sessionAccount("s1", 499)->id)
                                          : std::nullopt) +
        " " + std::to_string(tx->sessionAccount("s1", 500).has_value()));
    tx->deleteSessionsOf(1, std::string("s2"));
    say("kept " + std::to_string(tx->sessionAccount("s2", 600).has_value()) +
        std::to_string(tx->sessionAccount("s1", 100).has_value()));
    tx->addAccountToken("t1", "verify", "new@x.org", 700);
    tx->markAccountTokenUsed("t1");
    const auto token = tx->accountToken("t1", "verify");
    say("token " + token->email + " " + std::to_string(token->expiresAt) + std::to_string(token->used) + " " +
        std::to_string(tx->accountToken("t1", "reset").has_value()));

    const auto first = tx->addSpreadsheet(NewSpreadsheet{"First", std::nullopt, "fr", 1, 10, std::nullopt});
    const auto second =
        tx->addSpreadsheet(NewSpreadsheet{"Second", std::string("two"), std::nullopt, 2, 20, std::string("3.1")});
    tx->renameSpreadsheet(second, "Second!", std::nullopt, std::string("en"), 30);
    const auto record = tx->spreadsheet(second);
    say("spreadsheet " + record->name + " " + opt(record->description) + " " + opt(record->language) + " " +
        record->ownerUsername + " " + record->ownerEmail + " " + std::to_string(record->createdAt) + " " +
        std::to_string(record->updatedAt) + " " + std::to_string(record->isPublic) + " " + opt(record->appVersion) +
        " " + opt(tx->appVersionOf(first)));
    tx->setRight(first, 3, Access::Edit);
    tx->setRight(first, 4, Access::View);
    tx->setRight(first, 4, Access::Admin);
    tx->setRight(first, 5, Access::View);
    tx->setPublic(second, true, std::nullopt);
    tx->setAppVersion(first, "2.0");
    auto access = [&](std::int64_t sheet, std::int64_t user) {
        const auto a = tx->accessOf(sheet, user);
        return a ? std::to_string(int(*a)) : std::string("none");
    };
    say("access " + access(first, 1) + access(first, 3) + access(first, 4) + access(first, 2) + access(second, 3) +
        access(99, 1));
    std::string members;
    for (const auto& m : tx->members(first)) members += m.username + "=" + std::to_string(int(m.right)) + " ";
    say("members " + members);
    tx->transferSpreadsheet(first, 4);
    say("transferred " + opt(tx->ownerOf(first)) + " " + access(first, 1) + access(first, 4));
    tx->copyRights(first, second, 3);
    std::string copied;
    for (const auto& m : tx->members(second)) copied += m.username + "=" + std::to_string(int(m.right)) + " ";
    say("copied " + copied);
    std::string lists;
    for (const auto& s : tx->spreadsheetsOf(1)) lists += std::to_string(s.id) + s.name + " ";
    for (const auto& s : tx->publicSpreadsheets()) lists += "public " + std::to_string(s.id) + s.name + " ";
    for (const auto id : tx->spreadsheetsOwnedBy(2)) lists += "owned " + std::to_string(id);
    say("lists " + lists);
    tx->setPublic(second, false, 40);
    tx->touchSpreadsheet(first, 50);
    say("revisions " + std::to_string(tx->spreadsheet(first)->updatedAt) + " " +
        std::to_string(tx->spreadsheet(second)->updatedAt) + " " + std::to_string(tx->spreadsheet(second)->isPublic));

    const auto v1 = tx->addVersion(first, std::nullopt, 60, 2, "[\"data\"]");
    const auto v2 = tx->addVersion(first, std::string("named"), 70, 3, "[]");
    std::string versions;
    for (const auto& v : tx->versionsOf(first))
        versions += std::to_string(v.id) + opt(v.name) + std::to_string(v.sheetCount) + " ";
    const bool elsewhere = tx->deleteVersion(second, v2);
    const bool deleted = tx->deleteVersion(first, v2);
    say("versions " + versions + opt(tx->versionData(first, v1)) + opt(tx->versionData(second, v1)) +
        std::to_string(elsewhere) + std::to_string(deleted) + std::to_string(tx->version(v2).has_value()));

    const auto m1 = tx->addMedia(first, 123, 80, true);
    const auto m2 = tx->addMedia(second, 0, 90, false);
    tx->copyMediaLinks(first, second);
    const auto media = tx->media(first, m1);
    std::string links;
    for (const auto id : tx->mediaOf(second)) links += std::to_string(id) + " ";
    for (const auto id : tx->allMedia()) links += "all" + std::to_string(id) + " ";
    say("media " + std::to_string(media->fileSize) + std::to_string(media->uploadedAt) +
        std::to_string(media->thumbnail) + std::to_string(tx->media(first, m2).has_value()) +
        std::to_string(tx->mediaLinked(second, m1)) + " " + links);

    tx->addStaging(NewStaging{"h1", 7, 1, 100, "folder-1"});
    tx->addStaging(NewStaging{"h2", 7, 1, 200, "folder-2"});
    std::string expired;
    for (const auto& folder : tx->expiredStaging(150)) expired += folder + " ";
    tx->deleteExpiredStaging(150);
    say("staging " + expired + opt(tx->stagingFolder("h2", 7, 1)) + opt(tx->stagingFolder("h2", 7, 2)) +
        opt(tx->stagingFolder("h1", 7, 1)));

    tx->addSetting("mark", "1");
    say("settings " + opt(tx->setting("dataDuration")) + opt(tx->setting("mark")) + opt(tx->setting("absent")) +
        std::to_string(tx->hasSetting("mark")) + std::to_string(tx->hasSetting("absent")));

    // Removals reach what hangs on them.
    tx->deleteSpreadsheet(second);
    tx->deleteAccount(5);
    say("removed " + std::to_string(tx->spreadsheetExists(second)) + std::to_string(tx->mediaOf(second).size()) +
        std::to_string(tx->members(first).size()) + " " + std::to_string(tx->accountCount()) + " " +
        std::to_string(storage.newestRevision()));
    return out;
}

LimitRules testRules() {
    LimitRules rules;
    rules.signInOfAccount = {3, std::chrono::seconds(900), std::chrono::seconds(30), std::chrono::seconds(900)};
    rules.signInOfAddress = {0, std::chrono::seconds(900), std::chrono::seconds(30), std::chrono::seconds(900)};
    rules.accountMails = {2, std::chrono::seconds(3600), std::chrono::seconds(3600), std::chrono::seconds(86400)};
    return rules;
}

class PostgresServiceStorage : public PostgresDb {
protected:
    std::unique_ptr<PostgresStorage> open(std::size_t connections = 4) {
        auto storage = std::make_unique<PostgresStorage>(target_, testRules(), connections);
        storage->migrate();
        return storage;
    }
    // A user named `name` (address name@x) and a spreadsheet S of theirs, made directly.
    static std::pair<std::int64_t, std::int64_t> ownedSpreadsheet(Connection& db, const std::string& name) {
        const auto user = *db.queryInt(
            "INSERT INTO users(username, email, created_at) VALUES ($1, $1 || '@x', 0) RETURNING id", name);
        return {user,
                *db.queryInt("INSERT INTO spreadsheets(name, owner_id, created_at, updated_at) VALUES ('S', $1, 0, 0) "
                             "RETURNING id",
                             user)};
    }
};

TEST_F(PostgresServiceStorage, AnswersAsTheSqliteStorageDoes) {
    QTemporaryDir folder;
    SqliteStorage sqlite((folder.path() + "/gridlark.db").toStdString(), testRules());
    sqlite.migrate();
    const auto postgres = open();
    const auto expected = storageScript(sqlite);
    const auto got = storageScript(*postgres);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]);
}

TEST_F(PostgresServiceStorage, WritesOfSeveralProcessesTakeTurnsAndAFailedOneLeavesNothing) {
    // Two storages are two processes: each its own pool of connections to the one database.
    auto one = open(), two = open();
    {
        auto tx = one->write();
        tx->addSetting("counter", "0");
        tx->commit();
    }
    // Each write reads the counter and writes it again one higher: without the writers' turns,
    // two would read the same value and one increment would be lost.
    constexpr int kEach = 40;
    auto bump = [](PostgresStorage& storage) {
        for (int i = 0; i < kEach; ++i) {
            auto tx = storage.write();
            auto& c = *storage.openConnection();
            const auto value = std::stoll(*tx->setting("counter"));
            c.run("UPDATE settings SET value = $1 WHERE key = $2", std::to_string(value + 1), "counter");
            tx->commit();
        }
    };
    auto a = std::async(std::launch::async, bump, std::ref(*one));
    auto b = std::async(std::launch::async, bump, std::ref(*two));
    a.get();
    b.get();
    EXPECT_EQ(two->direct()->setting("counter"), std::to_string(2 * kEach));

    // A write that is not committed leaves nothing, the rows it stored through the row storage
    // included; a direct() of its thread saw what it wrote.
    PostgresRowStorage rows(*one);
    {
        auto tx = one->write();
        const auto id = tx->addAccount(NewAccount{"gone", "gone@x.org", std::nullopt, "ROLE_USER", 1});
        const auto sheetOwner =
            tx->addSpreadsheet(NewSpreadsheet{"S", std::nullopt, std::nullopt, id, 5, std::nullopt});
        rows.createSheet(sheetOwner, "sheet", 5);
        EXPECT_EQ(one->direct()->accountIdByUsername("gone"), id);
        EXPECT_EQ(two->direct()->accountIdByUsername("gone"), std::nullopt);
    }
    EXPECT_EQ(one->direct()->accountIdByUsername("gone"), std::nullopt);
    EXPECT_EQ(one->direct()->accountCount(), 0);
    EXPECT_EQ(one->openConnection(), nullptr);
    EXPECT_EQ(one->newestRevision(), 0);

    // Inside an open read (a snapshot that cannot write), a direct() write and a write() run
    // apart and are kept; the read still sees its snapshot, and is the thread's again after.
    {
        auto reads = one->read();
        auto* snapshot = one->openConnection();
        EXPECT_EQ(reads->accountCount(), 0);
        one->direct()->addSetting("during-read", "1");
        {
            auto tx = one->write();
            EXPECT_NE(one->openConnection(), snapshot);
            tx->addSetting("written-during-read", "1");
            tx->commit();
        }
        EXPECT_EQ(one->openConnection(), snapshot);
        EXPECT_FALSE(reads->hasSetting("written-during-read"));
        reads->commit();
    }
    EXPECT_TRUE(two->direct()->hasSetting("during-read"));
    EXPECT_TRUE(two->direct()->hasSetting("written-during-read"));
}

// Until `count` advisory locks are waited for on the database.
void waitForLockWaiters(Connection& db, std::int64_t count) {
    while (db.queryInt("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted").value_or(0) < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(PostgresServiceStorage, WritesOfTwoSpreadsheetsRunAtOnceWhileOneSpreadsheetsTakeTurns) {
    // Three storages are three processes.
    auto one = open(), two = open(), three = open();
    Connection watcher(target_);
    std::int64_t a = 0, b = 0;
    {
        auto tx = one->write();
        const auto owner = tx->addAccount(NewAccount{"o", "o@x.org", std::nullopt, "ROLE_USER", 1});
        a = tx->addSpreadsheet(NewSpreadsheet{"A", std::nullopt, std::nullopt, owner, 5, std::nullopt});
        b = tx->addSpreadsheet(NewSpreadsheet{"B", std::nullopt, std::nullopt, owner, 5, std::nullopt});
        tx->commit();
    }
    // Writes to another thread, as another process's request; none waits past a generous bound,
    // so that a lock never released fails the test instead of hanging it.
    auto writeThrough = [](PostgresStorage& storage, std::int64_t spreadsheet, std::int64_t revision) {
        return std::async(std::launch::async, [&storage, spreadsheet, revision] {
            auto tx = spreadsheet ? storage.writeSpreadsheet(spreadsheet) : storage.write();
            // What a write of the spreadsheet finds when its turn comes: the latest committed.
            const auto seen = spreadsheet ? tx->spreadsheet(spreadsheet)->updatedAt : 0;
            if (spreadsheet)
                tx->touchSpreadsheet(spreadsheet, revision);
            else
                tx->addSetting("written-by-" + std::to_string(revision), "1");
            tx->commit();
            return seen;
        });
    };
    auto done = [](std::future<std::int64_t>& f) {
        return f.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    };

    // A write takes its locks with its first statement that waits for an answer.
    auto holdingA = one->writeSpreadsheet(a);
    EXPECT_EQ(holdingA->spreadsheet(a)->updatedAt, 5);
    holdingA->touchSpreadsheet(a, 10);
    // Another spreadsheet through another process: not held up by the open write of A.
    auto otherSpreadsheet = writeThrough(*two, b, 11);
    ASSERT_TRUE(done(otherSpreadsheet));
    EXPECT_EQ(otherSpreadsheet.get(), 5);
    // The same spreadsheet waits, then finds what the first write committed. A write() waits for
    // the open write, and a write of A behind it waits for it in turn: each goes when its turn
    // comes, none fails as a deadlock.
    auto sameSpreadsheet = writeThrough(*two, a, 12);
    waitForLockWaiters(watcher, 1);
    auto whole = writeThrough(*three, 0, 13);
    waitForLockWaiters(watcher, 2);
    auto behindWhole = writeThrough(*three, a, 14);
    waitForLockWaiters(watcher, 3);
    EXPECT_FALSE(three->direct()->hasSetting("written-by-13"));
    holdingA->commit();
    ASSERT_TRUE(done(sameSpreadsheet) && done(whole) && done(behindWhole));
    const auto second = sameSpreadsheet.get(), fourth = behindWhole.get();
    whole.get();
    EXPECT_TRUE(one->direct()->hasSetting("written-by-13"));
    // The later writes of A went in the order they came, each finding the one before it.
    EXPECT_EQ(second, 10);
    EXPECT_EQ(fourth, 12);
    EXPECT_EQ(one->direct()->spreadsheet(b)->updatedAt, 11);
}

// A write told which sheets' logs it may follow reads them with its locks: what it reads holds
// every write committed before it got them (one it waited for included) and nothing committed
// after that exchange; a log it was not told of is read when asked for.
TEST_F(PostgresServiceStorage, ALogReadAheadByAWriteHoldsWhatCommittedBeforeItsLocks) {
    auto one = open(), two = open();
    PostgresRowStorage rowsOne(*one), rowsTwo(*two);
    Connection db(target_);
    const auto owner =
        *db.queryInt("INSERT INTO users(username, email, created_at) VALUES ('o', 'o@x', 0) RETURNING id");
    const auto spreadsheet = *db.queryInt(
        "INSERT INTO spreadsheets(name, owner_id, created_at, updated_at) VALUES ('S', $1, 0, 0) RETURNING id", owner);
    const auto sheet = *db.queryInt(
        "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at, version) VALUES ($1, 'T', 0, 0, 1) "
        "RETURNING id",
        spreadsheet);
    auto log = [&](Connection& c, std::int64_t version) {
        c.run("INSERT INTO changes(sheet_id, version, data, change_count, created_at) VALUES ($1, $2, $3, 1, 0)", sheet,
              version, "[" + std::to_string(version) + "]");
    };
    log(db, 1);

    // The first process writes version 2 under its locks.
    auto first = one->writeSpreadsheet(spreadsheet);
    first->revisionFrom(0);
    EXPECT_EQ(rowsOne.stampSheet(sheet, 10), 2);
    rowsOne.appendLog(sheet, 2, "[2]", 1, 10);

    // The second, its copy at version 1, waits for them, and reads the log with the first
    // statement that gets them.
    auto second = std::async(std::launch::async, [&] {
        auto tx = two->writeSpreadsheet(spreadsheet);
        rowsTwo.expectLog(sheet, 1);
        tx->revisionFrom(0);
        Connection late(target_);
        log(late, 3);  // committed after that exchange
        std::string ahead, asked;
        rowsTwo.readLog(sheet, 1, [&](std::string_view entry) { ahead += entry; });
        rowsTwo.readLog(sheet, 0, [&](std::string_view entry) { asked += entry; });
        return std::make_pair(ahead, asked);
    });
    waitForLockWaiters(db, 1);
    first->commit();
    ASSERT_EQ(second.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    const auto [ahead, asked] = second.get();
    EXPECT_EQ(ahead, "[2]");
    EXPECT_EQ(asked, "[1][2][3]");
}

// The statements that read a spreadsheet with its sheets return the sheets as the server finds
// them; each way of reading them lists them in their order (order index, then id), not in the
// order they were stored in.
TEST_F(PostgresServiceStorage, SheetsReadWithTheirSpreadsheetComeInTheirOrder) {
    auto storage = open();
    PostgresRowStorage rows(*storage);
    Connection db(target_);
    const auto [owner, spreadsheet] = ownedSpreadsheet(db, "o");
    // Stored last to first; B and D share their place, B first by its id.
    std::int64_t last = 0;
    for (const auto& [name, order] : std::vector<std::pair<std::string, int>>{{"C", 2}, {"B", 1}, {"A", 0}, {"D", 1}})
        last = *db.queryInt(
            "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at) VALUES ($1, $2, $3, 0) RETURNING id",
            spreadsheet, name, order);
    const std::vector<std::pair<const char*, std::function<std::unique_ptr<StorageTx>()>>> ways = {
        {"a read of the spreadsheet",
         [&] {
             auto tx = storage->read();
             tx->expectSpreadsheetRead(spreadsheet, owner);
             return tx;
         }},
        {"a read of one of its sheets",
         [&] {
             auto tx = storage->read();
             tx->expectSheetRead(last, owner, std::nullopt);
             return tx;
         }},
        {"a write of the spreadsheet",
         [&] {
             auto tx = storage->writeSpreadsheet(spreadsheet);
             tx->revisionFrom(0);  // answered with what the write read under its locks
             return tx;
         }},
    };
    for (const auto& [what, begin] : ways) {
        SCOPED_TRACE(what);
        auto tx = begin();
        std::string names;
        for (const auto& sheet : rows.sheetsOf(spreadsheet)) names += sheet.name;
        EXPECT_EQ(names, "ABDC");
        tx->commit();
    }
}

// A write of one spreadsheet begun on what its process knew (its last write of it having found it
// as the one before left it) sends nothing before it commits: no transaction stays open while the
// service works. Whatever changed since in what it took as known fails it whole, nothing of it
// kept, and the write made again passes.
TEST_F(PostgresServiceStorage, AWriteBegunOnWhatTheProcessKnewIsKeptOnlyWhileThatHolds) {
    auto one = open(), two = open();
    PostgresRowStorage rowsOne(*one), rowsTwo(*two);
    Connection db(target_);
    const auto owner =
        *db.queryInt("INSERT INTO users(username, email, created_at) VALUES ('o', 'o@x', 0) RETURNING id");
    const auto editor =
        *db.queryInt("INSERT INTO users(username, email, created_at) VALUES ('e', 'e@x', 0) RETURNING id");
    const auto spreadsheet = *db.queryInt(
        "INSERT INTO spreadsheets(name, owner_id, created_at, updated_at) VALUES ('S', $1, 0, 0) RETURNING id", owner);
    db.run("INSERT INTO permissions(spreadsheet_id, user_id, type) VALUES ($1, $2, 'EDIT')", spreadsheet, editor);
    const auto sheet = *db.queryInt(
        "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at) VALUES ($1, 'T', 0, 0) RETURNING id",
        spreadsheet);
    const auto row = *db.queryInt("INSERT INTO rows(sheet_id, ord, cells) VALUES ($1, 1, 'start') RETURNING id", sheet);

    // The editor's session, found before by the first process: its writes confirm it as they go.
    const gridlark::server::Account account{editor, "e", "e@x", "ROLE_USER", 0};
    const auto session = [&] {
        db.run("INSERT INTO sessions(token_hash, user_id, expires_at) VALUES ('t', $1, 9000000000000000)", editor);
    };
    session();
    one->rememberSession("t", account);

    // A write as the service makes one: the editor's right looked at, the row written, the sheet
    // stamped with its log counted, the spreadsheet touched. Returns the cells written.
    int round = 0;
    auto write = [&](PostgresStorage& storage, PostgresRowStorage& rows, bool guess, bool* openMeanwhile = nullptr) {
        const std::string cells = "cells " + std::to_string(++round);
        if (&storage == one.get()) storage.rememberedSession("t", 1);
        auto tx = storage.writeSpreadsheet(spreadsheet, guess);
        EXPECT_TRUE(tx->accessOf(spreadsheet, editor).has_value());
        const auto revision = tx->revisionFrom(0);
        const RowCellsUpdate update{row, cells};
        rows.updateCells(std::span(&update, 1));
        const auto version = rows.stampSheetCountingLog(sheet, revision, 1, 1000, 0).first;
        rows.appendLog(sheet, version, "[\"" + cells + "\"]", 1, revision);
        tx->touchSpreadsheet(spreadsheet, revision);
        if (openMeanwhile)
            *openMeanwhile = db.queryInt(
                                   "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in "
                                   "transaction%' AND datname = current_database()")
                                 .value_or(0) > 0;
        tx->commit();
        return cells;
    };
    auto state = [&] {
        const Result r = db.query(
            "SELECT (SELECT cells FROM rows WHERE id = $1), (SELECT count(*) FROM changes WHERE sheet_id = $2), "
            "(SELECT version FROM sheets WHERE id = $2), (SELECT updated_at FROM spreadsheets WHERE id = $3)",
            row, sheet, spreadsheet);
        return r.text(0, 0) + " " + std::to_string(r.integer(0, 1)) + " " + std::to_string(r.integer(0, 2)) + " " +
               std::to_string(r.integer(0, 3));
    };
    // Writes that each find what the one before left, until the process takes the spreadsheet as
    // known.
    auto settle = [&] {
        for (std::uint32_t i = 0; i <= PostgresStorage::kQuietWritesBeforeGuess; ++i) write(*one, rowsOne, true);
    };

    settle();
    bool open = true;
    const auto cells = write(*one, rowsOne, true, &open);
    EXPECT_FALSE(open);
    EXPECT_TRUE(one->rememberedConfirmed());
    EXPECT_EQ(state().substr(0, cells.size()), cells);
    // The longer way holds its transaction open between its two exchanges.
    write(*one, rowsOne, false, &open);
    EXPECT_TRUE(open);

    struct Move {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo = nullptr;  // after the write that failed: for a write to hold again
        const char* state = "GLW01";           // what the write fails with
    };
    const std::vector<Move> moves = {
        {"another process wrote the spreadsheet", [&] { write(*two, rowsTwo, true); }},
        {"the spreadsheet renamed",
         [&] { db.run("UPDATE spreadsheets SET name = name || 'x' WHERE id = $1", spreadsheet); }},
        {"the spreadsheet made public",
         [&] { db.run("UPDATE spreadsheets SET is_public = NOT is_public WHERE id = $1", spreadsheet); }},
        {"the editor's right changed",
         [&] { db.run("UPDATE permissions SET type = 'ADMIN' WHERE user_id = $1", editor); }},
        {"a sheet added",
         [&] {
             db.run("INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at) VALUES ($1, 'U', 1, 0)",
                    spreadsheet);
         }},
        // Its version stays: only the check of what was known sees it.
        {"the sheet's log restarted",
         [&] { db.run("UPDATE sheets SET min_version = version, log_count = 0 WHERE id = $1", sheet); }},
        {"the sheet renamed", [&] { db.run("UPDATE sheets SET name = name || 'x' WHERE id = $1", sheet); }},
        {"the owner's address changed", [&] { db.run("UPDATE users SET email = 'p' || email WHERE id = $1", owner); }},
        {"the editor's right taken away", [&] { db.run("DELETE FROM permissions WHERE user_id = $1", editor); },
         [&] {
             db.run("INSERT INTO permissions(spreadsheet_id, user_id, type) VALUES ($1, $2, 'EDIT')", spreadsheet,
                    editor);
         }},
        {"the editor signed out", [&] { db.run("DELETE FROM sessions WHERE user_id = $1", editor); }, session, "GLS01"},
        // Last: the revisions drawn after it are ahead of the database's clock for a minute.
        {"a revision marked past the one the write draws",
         [&] {
             db.run(
                 "INSERT INTO revision_marks(slot, newest) VALUES (4095, "
                 "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint + 60000000)");
         }},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.what);
        settle();
        move.make();
        const std::string moved = state();
        try {
            write(*one, rowsOne, true);
            ADD_FAILURE() << "kept";
        } catch (const PgError& error) {
            EXPECT_EQ(error.sqlState(), move.state) << error.what();
        }
        EXPECT_EQ(state(), moved);
        if (move.undo) move.undo();
        // Made again: the process no longer takes the spreadsheet as known.
        const auto again = write(*one, rowsOne, true, &open);
        EXPECT_TRUE(open);
        EXPECT_EQ(state().substr(0, again.size()), again);
    }

    // The longer way confirms the session with its read of the spreadsheet under the locks; when
    // that finds no spreadsheet, before the write commits.
    struct Longer {
        const char* what;
        bool found;      // the spreadsheet the write is of exists
        bool signedOut;  // the session no longer holds
    };
    // Each ending held: a session left unconfirmed stays the thread's to the next test.
    const Longer longer[] = {{"found, signed out", true, true},
                             {"found, held", true, false},
                             {"not found, signed out", false, true},
                             {"not found, held", false, false}};
    for (const auto& c : longer) {
        SCOPED_TRACE(c.what);
        if (c.signedOut) db.run("DELETE FROM sessions WHERE user_id = $1", editor);
        const std::string before = state();
        std::string failed;
        try {
            if (c.found) {
                write(*one, rowsOne, false);
            } else {
                one->rememberedSession("t", 1);
                auto tx = one->writeSpreadsheet(spreadsheet + 1000, false);
                EXPECT_FALSE(tx->spreadsheetExists(spreadsheet + 1000));
                tx->addSetting(c.what, "written");
                tx->commit();
            }
        } catch (const PgError& error) {
            failed = error.sqlState();
        }
        EXPECT_EQ(failed, c.signedOut ? "GLS01" : "");
        EXPECT_EQ(one->rememberedConfirmed(), !c.signedOut);
        EXPECT_EQ(db.queryInt("SELECT count(*) FROM settings WHERE key = $1", c.what).value_or(0),
                  !c.found && !c.signedOut ? 1 : 0);
        if (c.signedOut)
            EXPECT_EQ(state(), before);
        else if (c.found)
            EXPECT_NE(state(), before);
        if (c.signedOut) session();
    }
}

// Across spreadsheets and processes, whatever each process's clock says, a write draws above
// every revision a write that committed before it drew, and above what the database held before
// the revisions were marked; a write rolled back leaves nothing to draw above, and writes of two
// spreadsheets at once draw without waiting for each other.
TEST_F(PostgresServiceStorage, ARevisionIsAboveEveryOneDrawnByAWriteThatCommittedBefore) {
    constexpr int kBeforeMarks = 7;  // the last version without marks of revisions
    Connection db(target_);
    migrateSchema(db, kBeforeMarks);
    const auto owner =
        *db.queryInt("INSERT INTO users(username, email, created_at) VALUES ('o', 'o@x', 0) RETURNING id");
    std::vector<std::int64_t> ids;
    for (const char* name : {"X", "Y", "Z"})
        ids.push_back(*db.queryInt(
            "INSERT INTO spreadsheets(name, owner_id, created_at, updated_at) VALUES ($1, $2, 0, 0) RETURNING id", name,
            owner));
    const std::int64_t x = ids[0], y = ids[1], z = ids[2];
    // Stamped before, a day ahead of every clock, on a sheet of X only.
    const std::int64_t ahead = *db.queryInt(
        "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at) VALUES ($1, 'S', 0, "
        "(extract(epoch FROM now()) * 1000000)::bigint + 86400000000) RETURNING updated_at",
        x);
    // Two storages are two processes; the candidate each write offers is far behind.
    auto one = open(), two = open();
    auto draw = [](PostgresStorage& storage, std::int64_t spreadsheet, bool commit) {
        auto tx = storage.writeSpreadsheet(spreadsheet);
        const auto revision = tx->revisionFrom(5);
        tx->touchSpreadsheet(spreadsheet, revision);
        if (commit) tx->commit();
        return revision;
    };
    EXPECT_EQ(draw(*one, y, true), ahead + 1);
    EXPECT_EQ(draw(*two, z, true), ahead + 2);
    EXPECT_EQ(draw(*one, y, false), ahead + 3);
    EXPECT_EQ(draw(*two, y, true), ahead + 3);
    {
        auto tx = one->write();
        EXPECT_EQ(tx->revisionFrom(5), ahead + 4);
        tx->commit();
    }
    EXPECT_EQ(two->newestRevision(), ahead + 4);

    // A write of X holding its drawn revision, not committed (its next read sends the mark first).
    auto holding = one->writeSpreadsheet(x);
    const auto held = holding->revisionFrom(5);
    EXPECT_TRUE(holding->setting("dataDuration").has_value());
    // Another process draws for Y meanwhile, on another thread: waiting for the open write would
    // fail the test at the bound instead of hanging it.
    auto other = std::async(std::launch::async, [&] { return draw(*two, y, true); });
    ASSERT_EQ(other.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    const auto drawnBeside = other.get();
    holding->commit();
    EXPECT_EQ(held, ahead + 5);
    EXPECT_EQ(drawnBeside, ahead + 5);
    EXPECT_EQ(draw(*two, z, true), ahead + 6);
}

TEST_F(PostgresServiceStorage, HoldsAreCountedAlikeByEveryProcess) {
    auto one = open(), two = open();
    // Three wrong sign-ins of one account from one host, through either process, hold it.
    EXPECT_EQ(one->countEvent(Limit::SignInOfAccount, "#1 host"), 0);
    EXPECT_EQ(two->countEvent(Limit::SignInOfAccount, "#1 host"), 0);
    EXPECT_EQ(one->heldFor(Limit::SignInOfAccount, "#1 host"), 0);
    EXPECT_EQ(two->countEvent(Limit::SignInOfAccount, "#1 host"), 30);
    EXPECT_GT(one->heldFor(Limit::SignInOfAccount, "#1 host"), 0);
    EXPECT_LE(one->heldFor(Limit::SignInOfAccount, "#1 host"), 30);
    // Every further failure holds twice as long; another key and another limit are apart.
    EXPECT_EQ(one->countEvent(Limit::SignInOfAccount, "#1 host"), 60);
    EXPECT_EQ(one->heldFor(Limit::SignInOfAccount, "#2 host"), 0);
    EXPECT_EQ(one->heldFor(Limit::AccountMails, "#1 host"), 0);
    // A limit of 0 counts nothing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(two->countEvent(Limit::SignInOfAddress, "host"), 0);
    // A success clears the account's count for every process.
    two->clearEvents(Limit::SignInOfAccount, "#1 host");
    EXPECT_EQ(one->heldFor(Limit::SignInOfAccount, "#1 host"), 0);
    EXPECT_EQ(one->countEvent(Limit::SignInOfAccount, "#1 host"), 0);
}

// A database an older build made, its rows and logs keyed to their sheet, is brought up to date as
// the service opens it, whole or not at all: a step that fails leaves it as the older build left
// it. Up to date, its rows are as they were, new ones go in beside them, and a sheet still takes
// its rows and its log with it, removed alone or with its spreadsheet, and only its own.
TEST_F(PostgresServiceStorage, AnOlderDatabaseIsBroughtUpToDateWholeAndItsSheetsStillTakeTheirRowsAndLogs) {
    constexpr int kKeyedRows = 3;  // the last version whose rows are keyed to their sheet
    Connection db(target_);
    migrateSchema(db, kKeyedRows);
    ASSERT_EQ(schemaVersion(db), kKeyedRows);
    auto keysOf = [&db](const char* table) {
        return db.queryInt(
            "SELECT count(*) FROM pg_catalog.pg_constraint WHERE conrelid = $1::regclass AND contype = 'f'", table);
    };
    auto rowKeys = [&] { return keysOf("rows"); };
    ASSERT_EQ(rowKeys(), 1);
    ASSERT_EQ(keysOf("changes"), 1);
    // Written as the older build wrote them.
    const auto owner =
        *db.queryInt("INSERT INTO users(username, email, created_at) VALUES ('o', 'o@x', 0) RETURNING id");
    std::vector<std::int64_t> spreadsheets, sheets;
    for (const char* name : {"first", "second"})
        spreadsheets.push_back(*db.queryInt(
            "INSERT INTO spreadsheets(name, owner_id, created_at, updated_at) VALUES ($1, $2, 0, 0) RETURNING id", name,
            owner));
    for (const auto& [spreadsheet, name] : std::vector<std::pair<std::int64_t, std::string>>{
             {spreadsheets[0], "A"}, {spreadsheets[0], "B"}, {spreadsheets[1], "C"}}) {
        const auto sheet = *db.queryInt(
            "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at, version) VALUES ($1, $2, 0, 7, 1) "
            "RETURNING id",
            spreadsheet, name);
        db.run("INSERT INTO rows(sheet_id, ord, cells) SELECT $1, g, $2::text || g FROM generate_series(1, 3) g", sheet,
               name);
        db.run("INSERT INTO changes(sheet_id, version, data) VALUES ($1, 1, '[]')", sheet);
        sheets.push_back(sheet);
    }
    auto logOf = [&db](std::int64_t sheet) {
        return db.queryInt("SELECT count(*) FROM changes WHERE sheet_id = $1", sheet).value_or(-1);
    };
    auto rowsOf = [&db](std::int64_t sheet) {
        std::string text;
        const Result r = db.query("SELECT cells FROM rows WHERE sheet_id = $1 ORDER BY ord", sheet);
        for (int i = 0; i < r.rows(); ++i) text += r.text(i, 0) + " ";
        return text;
    };

    // A name the step makes is taken: the service refuses to start, the database unchanged.
    db.script("CREATE FUNCTION gridlark_remove_rows_of_sheets() RETURNS integer LANGUAGE sql AS 'SELECT 1'");
    EXPECT_THROW(open(), StorageError);
    EXPECT_EQ(schemaVersion(db), kKeyedRows);
    EXPECT_EQ(rowKeys(), 1);
    db.script("DROP FUNCTION gridlark_remove_rows_of_sheets()");

    const auto storage = open();
    EXPECT_EQ(schemaVersion(db), latestSchemaVersion());
    EXPECT_EQ(rowKeys(), 0);
    EXPECT_EQ(keysOf("changes"), 0);
    PostgresRowStorage rows(*storage);
    std::string loaded;
    EXPECT_EQ(rows.loadRows(sheets[0], [&loaded](std::int64_t, double,
                                                 std::string_view cells) { loaded += std::string(cells) + " "; }),
              1);
    EXPECT_EQ(loaded, "A1 A2 A3 ");
    {
        auto tx = storage->write();
        std::vector<NewRow> made;
        for (int i = 0; i < 100; ++i) made.push_back({10.0 + i, "B+"});
        std::vector<std::int64_t> ids(made.size());
        rows.insertRows(sheets[1], made, ids);
        // Beside the older rows, under ids of their own.
        EXPECT_GT(*std::min_element(ids.begin(), ids.end()),
                  *db.queryInt("SELECT max(id) FROM rows WHERE cells <> 'B+'"));
        // A log entry of the version up to date, beside the older build's.
        EXPECT_EQ(rows.stampSheet(sheets[1], 8), 2);
        rows.appendLog(sheets[1], 2, "[]", 100, 8);
        rows.deleteSheet(sheets[0]);
        tx->commit();
    }
    EXPECT_EQ(rowsOf(sheets[0]), "");
    EXPECT_EQ(logOf(sheets[0]), 0);
    EXPECT_EQ(logOf(sheets[1]), 2);
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM rows WHERE sheet_id = $1", sheets[1]), 103);
    {
        auto tx = storage->write();
        tx->deleteSpreadsheet(spreadsheets[0]);
        tx->commit();
    }
    EXPECT_EQ(rowsOf(sheets[1]), "");
    EXPECT_EQ(logOf(sheets[1]), 0);
    EXPECT_EQ(rowsOf(sheets[2]), "C1 C2 C3 ");
    EXPECT_EQ(logOf(sheets[2]), 1);
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM rows"), 3);
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM changes"), 1);
}

TEST_F(PostgresServiceStorage, RowsKeepTheirIdsOrderAndLogAcrossSlices) {
    auto storage = open();
    PostgresRowStorage rows(*storage);
    std::int64_t sheetId = 0;
    // More rows than one statement sends, with texts that need no escaping here.
    constexpr std::size_t kRows = 9001;
    std::vector<std::string> texts(kRows);
    for (std::size_t i = 0; i < kRows; ++i) texts[i] = "[\"" + std::to_string(i) + "\",\"\xC3\xA9 ' \\\\ \"]";
    std::vector<std::int64_t> ids(kRows);
    {
        auto tx = storage->write();
        const auto owner = tx->addAccount(NewAccount{"o", "o@x.org", std::nullopt, "ROLE_USER", 1});
        const auto spreadsheet =
            tx->addSpreadsheet(NewSpreadsheet{"S", std::nullopt, std::nullopt, owner, 5, std::nullopt});
        const auto first = rows.createSheet(spreadsheet, "b", 5);
        EXPECT_EQ(rows.sheetIdByName(spreadsheet, "b"), first);
        sheetId = rows.createSheet(spreadsheet, "a", 5);
        std::vector<NewRow> made;
        // Stored in reverse order of their places: the order is the places', not the inserts'.
        for (std::size_t i = 0; i < kRows; ++i) made.push_back(NewRow{double(kRows - i), texts[kRows - 1 - i]});
        rows.insertRows(sheetId, made, ids);
        EXPECT_EQ(rows.stampSheet(sheetId, 6), 1);
        rows.appendLog(sheetId, 1, "[1]", 1, 6);
        tx->commit();
        const auto sheets = rows.sheetsOf(spreadsheet);
        ASSERT_EQ(sheets.size(), 2u);
        EXPECT_EQ(sheets[0].name, "b");
        EXPECT_EQ(sheets[1].orderIndex, 1);
        EXPECT_EQ(sheets[1].updatedAt, 6);
    }
    // Each id is its row's: the row given i-th got ids[i].
    std::vector<std::int64_t> loadedIds;
    std::vector<std::string> loaded;
    auto load = [&] {
        loadedIds.clear();
        loaded.clear();
        return rows.loadRows(sheetId, [&](std::int64_t id, double, std::string_view cells) {
            loadedIds.push_back(id);
            loaded.emplace_back(cells);
        });
    };
    EXPECT_EQ(load(), 1);
    ASSERT_EQ(loaded, texts);
    for (std::size_t i = 0; i < kRows; ++i) ASSERT_EQ(loadedIds[i], ids[kRows - 1 - i]) << i;

    // Cells, places and removals of many rows at once, inside a write.
    {
        auto tx = storage->write();
        std::vector<RowCellsUpdate> cells;
        std::vector<RowOrderUpdate> orders;
        for (std::size_t i = 0; i < kRows; i += 2) cells.push_back({loadedIds[i], "even"});
        // The first row goes last.
        orders.push_back({loadedIds[0], double(kRows + 1)});
        std::vector<std::int64_t> gone;
        for (std::size_t i = 1; i < kRows; i += 3) gone.push_back(loadedIds[i]);
        rows.updateCells(cells);
        rows.updateOrders(orders);
        rows.deleteRows(gone);
        tx->commit();
    }
    std::vector<std::string> expected;
    for (std::size_t i = 1; i < kRows; ++i)
        if ((i - 1) % 3 != 0) expected.push_back(i % 2 == 0 ? "even" : texts[i]);
    expected.push_back("even");
    load();
    EXPECT_EQ(loaded, expected);

    // The log: entries after a version, trimmed by count and by age, restarted.
    {
        auto tx = storage->write();
        for (std::int64_t v = 2; v <= 5; ++v) {
            rows.stampSheet(sheetId, 10 * v);
            rows.appendLog(sheetId, v, "[" + std::to_string(v) + "]", 10, 10 * v);
        }
        tx->commit();
    }
    auto logAfter = [&](std::int64_t version) {
        std::string text;
        rows.readLog(sheetId, version, [&text](std::string_view data) { text += std::string(data); });
        return text;
    };
    EXPECT_EQ(logAfter(2), "[3][4][5]");
    // 40 changes counted, at most 25 kept: versions 1 to 3 go (40 - 1 - 10 - 10 = 19 stay).
    rows.trimLog(sheetId, 40, 25, 0);
    EXPECT_EQ(logAfter(0), "[4][5]");
    EXPECT_EQ(rows.sheet(sheetId)->minVersion, 3);
    // Older than 45: version 4 goes too.
    rows.trimLog(sheetId, 0, 1000, 45);
    EXPECT_EQ(logAfter(0), "[5]");
    EXPECT_EQ(rows.sheet(sheetId)->minVersion, 4);
    rows.restartLog(sheetId);
    EXPECT_EQ(logAfter(0), "");
    EXPECT_EQ(rows.sheet(sheetId)->minVersion, rows.sheetVersion(sheetId));

    // A write's stamp takes the version its transaction read, with the log's count where the
    // stamp counts it too; should the record have moved meanwhile (a writer outside the service's
    // locks), the write commits nothing, its count neither.
    const auto logCount = [&] {
        Connection db(target_);
        return db.queryInt("SELECT log_count FROM sheets WHERE id = $1", sheetId);
    };
    for (const bool counting : {false, true}) {
        Connection outside(target_);
        const auto before = rows.sheetVersion(sheetId);
        const auto countBefore = logCount();
        auto tx = storage->write();
        ASSERT_TRUE(rows.sheet(sheetId));
        outside.run("UPDATE sheets SET version = version + 5 WHERE id = $1", sheetId);
        std::int64_t predicted = 0;
        if (counting) {
            bool counted = false;
            std::tie(predicted, counted) = rows.stampSheetCountingLog(sheetId, 99, 1, 1000, 0);
            EXPECT_TRUE(counted);
        } else {
            predicted = rows.stampSheet(sheetId, 99);
        }
        EXPECT_EQ(predicted, *before + 1) << counting;
        rows.appendLog(sheetId, predicted, "[\"stale\"]", 1, 99);
        EXPECT_THROW(tx->commit(), StorageError) << counting;
        EXPECT_EQ(rows.sheetVersion(sheetId), *before + 5) << counting;
        EXPECT_EQ(logCount(), countBefore) << counting;
        EXPECT_EQ(logAfter(0), "") << counting;
    }
    // Otherwise the stamp and the count are written together, and the count kept for a trim; the
    // log entry and the spreadsheet's touch with them when they are of the stamp's time, apart
    // otherwise.
    struct Times {
        std::int64_t stamp, entry, touch;
    };
    for (const Times at : {Times{100, 100, 100}, Times{102, 103, 103}, Times{104, 104, 105}}) {
        SCOPED_TRACE(at.stamp);
        const auto before = rows.sheetVersion(sheetId);
        const auto countBefore = logCount();
        const auto spreadsheet = rows.sheet(sheetId)->spreadsheetId;
        auto tx = storage->write();
        ASSERT_TRUE(rows.sheet(sheetId));
        const auto [version, counted] = rows.stampSheetCountingLog(sheetId, at.stamp, 3, 1000, 0);
        EXPECT_TRUE(counted);
        EXPECT_EQ(version, *before + 1);
        rows.appendLog(sheetId, version, "[\"kept\"]", 3, at.entry);
        tx->touchSpreadsheet(spreadsheet, at.touch);
        tx->commit();
        EXPECT_EQ(rows.sheetVersion(sheetId), *before + 1);
        EXPECT_EQ(rows.sheet(sheetId)->updatedAt, at.stamp);
        EXPECT_EQ(logCount(), *countBefore + 3);
        EXPECT_EQ(logAfter(*before), "[\"kept\"]");
        Connection db(target_);
        EXPECT_EQ(db.queryInt("SELECT created_at FROM changes WHERE sheet_id = $1 AND version = $2", sheetId, version),
                  at.entry);
        EXPECT_EQ(db.queryInt("SELECT updated_at FROM spreadsheets WHERE id = $1", spreadsheet), at.touch);
    }
    // A count the limit would not hold is left to a trim.
    {
        auto tx = storage->write();
        ASSERT_TRUE(rows.sheet(sheetId));
        EXPECT_FALSE(rows.stampSheetCountingLog(sheetId, 101, 5000, 1000, 0).second);
    }

    // Marks: one per transaction, a new one at each call outside one.
    EXPECT_NE(rows.othersWroteMark(), rows.othersWroteMark());
    {
        auto tx = storage->read();
        const auto mark = rows.othersWroteMark();
        EXPECT_EQ(rows.othersWroteMark(), mark);
        tx->commit();
        EXPECT_NE(rows.othersWroteMark(), mark);
    }
    rows.deleteSheet(sheetId);
    EXPECT_EQ(rows.sheetVersion(sheetId), std::nullopt);
    EXPECT_EQ(load(), 0);
    EXPECT_TRUE(loaded.empty());
}

}  // namespace postgres_storage_test

// The PostgreSQL side of the service's storage, against a real server started for these tests in a
// private folder: the connection wrapper (values bound, binary results, errors, retries, the pool)
// and the schema (made, kept up to date, compared as SQLite compares).
#include "pg_db.h"
#include "pg_schema.h"

#include <QDir>
#include <QProcess>
#include <QUrl>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>
#include <pwd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

namespace postgres_storage_test {

using namespace gridlark::server::pg;

// A PostgreSQL server of this test run alone: its own folder, reached only through a socket in
// that folder, removed with it. A server refuses to run as root, so under root it runs as nobody.
class PrivatePostgres {
public:
    PrivatePostgres() {
        const QString bin = binaries();
        if (bin.isEmpty()) throw std::runtime_error("PostgreSQL's server programs are not installed (scripts/install-deps)");
        if (!folder_.isValid()) throw std::runtime_error("no temporary folder");
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::chown(folder_.path().toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid) != 0)
                throw std::runtime_error("cannot hand the server's folder to nobody");
        }
        const QString data = folder_.path() + "/data";
        run(bin + "/initdb", {"-D", data, "-U", "gridlark", "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"});
        run(bin + "/pg_ctl", {"-D", data, "-l", folder_.path() + "/log", "-w", "-t", "120", "-o",
                              "-k " + folder_.path() + " -c listen_addresses= -c fsync=off -p 5432", "start"});
        started_ = true;
    }
    ~PrivatePostgres() {
        if (started_) {
            try {
                run(binaries() + "/pg_ctl", {"-D", folder_.path() + "/data", "-m", "immediate", "-w", "stop"});
            } catch (...) {
            }
        }
    }

    // A connection string to a new, empty database of this server.
    std::string freshDatabase() {
        const std::string name = "t" + std::to_string(++databases_);
        Connection admin(target("postgres"));
        // Our own name, made of a counter: nothing from outside reaches this text.
        admin.script("CREATE DATABASE " + name);
        return target(name);
    }

private:
    std::string target(const std::string& database) const {
        return "postgresql:///" + database + "?host=" + QUrl::toPercentEncoding(folder_.path()).toStdString() +
               "&port=5432&user=gridlark";
    }
    static QString binaries() {
        QDir root("/usr/lib/postgresql");
        auto versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        std::sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
        return versions.isEmpty() ? QString() : root.filePath(versions.last() + "/bin");
    }
    void run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (::geteuid() == 0) process.start("runuser", QStringList{"-u", "nobody", "--", program} + arguments);
        else process.start(program, arguments);
        if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            throw std::runtime_error("failed: " + program.toStdString() + "\n" + process.readAll().toStdString());
    }

    QTemporaryDir folder_{QDir::tempPath() + "/gridlark-pg-XXXXXX"};
    bool started_ = false;
    int databases_ = 0;
};

PrivatePostgres& server() {
    static PrivatePostgres instance;
    return instance;
}

class PostgresStorage : public ::testing::Test {
protected:
    std::string target_ = server().freshDatabase();
};

TEST_F(PostgresStorage, ValuesGoAsParametersAndComeBackAsTheyWere) {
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
        db.run("INSERT INTO v(i, n, b, r, t, y) VALUES ($1, $2, $3, $4, $5, $6)", c.integer, small, c.integer, c.real, c.text,
               Bytes{bytes});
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

TEST_F(PostgresStorage, FailuresCarryTheirStateAndLeaveTheConnectionUsable) {
    Connection db(target_);
    db.script("CREATE TABLE u(name TEXT PRIMARY KEY)");
    db.run("INSERT INTO u VALUES ($1)", "a");
    struct Case {
        const char* sql;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"INSERT INTO u VALUES ($1)", "23505"},           // the same name again
        {"INSERT INTO nowhere VALUES ($1)", "42P01"},     // no such table
        {"INSERT INTO u VALUES ($1) garbage", "42601"},   // syntax
        {"SELECT 1 / (length($1) - 1)", "22012"},         // division by zero, at run time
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

TEST_F(PostgresStorage, SerialisationFailuresAreRunAgainUntilBothTransactionsPass) {
    {
        Connection setup(target_);
        setup.script("CREATE TABLE duty(name TEXT PRIMARY KEY, on_call BOOLEAN NOT NULL);"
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

TEST_F(PostgresStorage, ThePoolLendsCleanConnectionsAndReplacesLostOnes) {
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

TEST_F(PostgresStorage, SchemaIsMadeOnceByProcessesStartingTogetherAndComparesAsSqlite) {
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
        db.run("INSERT INTO users(username, email, created_at) VALUES ($1, $2, 0)", name, std::to_string(++made) + "@x");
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
    EXPECT_NO_THROW(db.run("INSERT INTO users(username, email, created_at) VALUES ($1, $2, 0)", "other", "e\xC3\x89@x"));
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM users WHERE username = $1", "A"), 0);

    // A database written by a later version is refused, not written with an older idea of it.
    db.run("UPDATE gridlark_schema SET version = $1", std::int64_t(latestSchemaVersion() + 1));
    EXPECT_THROW(migrateSchema(db), PgError);
}

}  // namespace postgres_storage_test

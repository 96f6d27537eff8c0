// The PostgreSQL side of the service's storage, against a real server started for these tests in a
// private folder: the connection wrapper (values bound, binary results, errors, retries, the pool)
// and the schema (made, kept up to date, compared as SQLite compares).
#include "postgres_storage_fixture.h"

namespace postgres_storage_test {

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

}  // namespace postgres_storage_test

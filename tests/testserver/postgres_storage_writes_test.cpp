// The service's PostgreSQL storage shared by several processes: writes that take turns or run at
// once, what a write reads ahead under its locks, writes begun on what a process knew, revisions
// drawn across processes and the holds every process counts alike.
#include "postgres_storage_fixture.h"

namespace postgres_storage_test {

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

// A read of a spreadsheet that other processes write, and a write that did not begin on what the
// process knew, bring the process's copies up to date with their own statement: for each sheet,
// the log since the copy's version when another process moved the sheet a few versions past it
// and the log still reaches back there. A copy that is current, too far behind or past the log's
// start takes nothing there, and readLog() answers the same whichever way the entries come.
TEST_F(PostgresServiceStorage, AReadOrAWriteTakesTheLogsSinceTheProcessCopiesWithItsOwnStatement) {
    auto one = open();
    PostgresRowStorage rows(*one);
    Connection db(target_);
    const auto [owner, spreadsheet] = ownedSpreadsheet(db, "o");
    struct Case {
        const char* name;
        std::int64_t version;     // the sheet's, in the database
        std::int64_t minVersion;  // the oldest a delta may start from
        std::int64_t copy;        // the process's copy's
        bool taken;
        std::int64_t sheet = 0;
    };
    std::vector<Case> cases = {
        {"one version behind", 20, 0, 19, true},
        {"several versions behind, their entries in order", 20, 0, 15, true},
        {"as far behind as the read follows", 20, 0, 4, true},
        {"further behind: read apart when used", 30, 0, 4, false},
        {"current", 20, 0, 20, false},
        {"the log starts after the copy", 20, 12, 9, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        c.sheet = *db.queryInt(
            "INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at, version, min_version) VALUES ($1, $2, "
            "$3, 0, $4, $5) RETURNING id",
            spreadsheet, "T" + std::to_string(i), std::int64_t(i), c.version, c.minVersion);
        for (std::int64_t v = c.minVersion + 1; v <= c.version; ++v)
            db.run("INSERT INTO changes(sheet_id, version, data, change_count, created_at) VALUES ($1, $2, $3, 1, 0)",
                   c.sheet, v, "[" + std::to_string(c.sheet) + ":" + std::to_string(v) + "\"\\,{}]");
    }
    const auto entriesAfter = [&](const Case& c) {
        std::string entries;
        for (std::int64_t v = std::max(c.copy, c.minVersion) + 1; v <= c.version; ++v)
            entries += "[" + std::to_string(c.sheet) + ":" + std::to_string(v) + "\"\\,{}]";
        return entries;
    };

    one->setOthersWrite(spreadsheet);
    one->rememberedSession("t", 1);
    // A write whose copies were named before it began (one that did not begin on what the
    // process knew) takes them with the statement that reads the spreadsheet under its locks.
    const std::vector<std::pair<const char*, std::function<std::unique_ptr<StorageTx>()>>> ways = {
        {"a read",
         [&] {
             auto tx = one->read();
             for (const Case& c : cases) rows.expectLogInRead(c.sheet, c.copy);
             tx->expectSpreadsheetRead(spreadsheet, owner);
             return tx;
         }},
        {"a write",
         [&] {
             for (const Case& c : cases) rows.expectLog(c.sheet, c.copy);
             auto tx = one->writeSpreadsheet(spreadsheet);
             tx->revisionFrom(0);  // answered with what the write read under its locks
             return tx;
         }},
    };
    for (const auto& [way, begin] : ways) {
        SCOPED_TRACE(way);
        auto tx = begin();
        ASSERT_TRUE(tx->spreadsheet(spreadsheet).has_value());
        const auto ahead = rows.logsReadAhead();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const bool taken = std::find(ahead.begin(), ahead.end(), std::pair(c.sheet, c.copy)) != ahead.end();
            EXPECT_EQ(taken, c.taken);
            std::string entries;
            rows.readLog(c.sheet, c.copy, [&](std::string_view entry) { entries += entry; });
            EXPECT_EQ(entries, entriesAfter(c));
        }
        EXPECT_TRUE(rows.logsReadAhead().empty());
        tx->commit();
    }
    // Copies named for a write that reads no spreadsheet ahead are not left for the next one.
    {
        rows.expectLog(cases[0].sheet, cases[0].copy);
        auto other = one->write();
        other->commit();
        auto tx = one->writeSpreadsheet(spreadsheet);
        tx->revisionFrom(0);
        EXPECT_TRUE(rows.logsReadAhead().empty());
        tx->commit();
    }

    // A process that met no other's write of the spreadsheet reads no log with it.
    auto alone = open();
    PostgresRowStorage aloneRows(*alone);
    alone->rememberedSession("t", 1);
    auto read = alone->read();
    aloneRows.expectLogInRead(cases[0].sheet, cases[0].copy);
    read->expectSpreadsheetRead(spreadsheet, owner);
    ASSERT_TRUE(read->spreadsheet(spreadsheet).has_value());
    EXPECT_TRUE(aloneRows.logsReadAhead().empty());
    read->commit();
}

// The statements that read a spreadsheet with its sheets return the sheets as the server finds
// them; each way of reading them lists them in their order (order index, then id), not in the
// order they were stored in, and gives the spreadsheet's record and a user's right as a read of
// those alone does.
TEST_F(PostgresServiceStorage, SheetsReadWithTheirSpreadsheetComeInTheirOrder) {
    auto storage = open();
    PostgresRowStorage rows(*storage);
    Connection db(target_);
    const auto [owner, spreadsheet] = ownedSpreadsheet(db, "o");
    const auto editor =
        *db.queryInt("INSERT INTO users(username, email, created_at) VALUES ('e', 'e@x', 0) RETURNING id");
    db.run("INSERT INTO permissions(spreadsheet_id, user_id, type) VALUES ($1, $2, 'EDIT')", spreadsheet, editor);
    db.run("UPDATE spreadsheets SET description = 'd', app_version = '3.1', is_public = true WHERE id = $1",
           spreadsheet);
    auto facts = [&](StorageTx& tx) {
        const auto record = tx.spreadsheet(spreadsheet);
        if (!record) return std::string("none");
        return std::to_string(record->id) + " " + record->name + " " + record->description.value_or("-") + " " +
               record->language.value_or("-") + " " + std::to_string(record->ownerId) + " " + record->ownerUsername +
               " " + record->ownerEmail + " " + std::to_string(record->createdAt) + " " +
               std::to_string(record->updatedAt) + " " + std::to_string(record->isPublic) + " " +
               record->appVersion.value_or("-") + " " +
               std::to_string(int(tx.accessOf(spreadsheet, editor).value_or(gridlark::server::Access::None))) + " " +
               std::to_string(int(tx.accessOf(spreadsheet, owner).value_or(gridlark::server::Access::None)));
    };
    const std::string alone = facts(*storage->direct());
    EXPECT_EQ(alone.substr(alone.size() - 3), "3 5");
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
        EXPECT_EQ(facts(*tx), alone);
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
    auto write = [&](PostgresStorage& storage, PostgresRowStorage& rows, bool guess, bool* openMeanwhile = nullptr,
                     const gridlark::server::SheetsSeen& seen = nullptr) {
        const std::string cells = "cells " + std::to_string(++round);
        if (&storage == one.get()) storage.rememberedSession("t", 1);
        auto tx = storage.writeSpreadsheet(spreadsheet, guess, seen);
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

    // A write that says what its client read of the sheets (each one's name and revision) goes
    // the short way whenever the process knows them as read, quiet writes or not; the longer way
    // at once when it knows them otherwise, which another process's write before the read makes
    // it; and a client that read them as the process knows them while another process wrote
    // since fails the guess, nothing kept, the write made again passing.
    auto sheetsAsRead = [&] {
        return db
            .query(
                "SELECT string_agg(name || '|' || updated_at, ',' ORDER BY name COLLATE \"C\") FROM sheets "
                "WHERE spreadsheet_id = $1",
                spreadsheet)
            .text(0, 0);
    };
    auto asKnown = [](std::span<const gridlark::server::SheetInfo> sheets) {
        std::vector<std::string> each;
        for (const auto& sheet : sheets) each.push_back(sheet.name + '|' + std::to_string(sheet.updatedAt));
        std::sort(each.begin(), each.end());
        std::string all;
        for (const auto& one : each) all += (all.empty() ? "" : ",") + one;
        return all;
    };
    struct Seen {
        const char* what;
        std::function<void()> beforeRead;  // after the process's last write, before the client reads
        std::function<void()> afterRead;
        bool shortWay;
        const char* failed = "";
        bool told = true;  // the write says what its client read
    };
    const auto otherWrites = [&] { write(*two, rowsTwo, false); };
    const auto ownWrite = [&] { write(*one, rowsOne, false); };
    // A client's read of the spreadsheet through the process, as the service reads it.
    const auto readHere = [&] {
        one->rememberedSession("t", 1);
        auto tx = one->read();
        tx->expectSpreadsheetRead(spreadsheet, editor);
        EXPECT_TRUE(tx->spreadsheet(spreadsheet).has_value());
        tx->commit();
    };
    // Another process's write, then a read through this one: once the process has met another's
    // write of the spreadsheet, such a read brings what it knows up to date.
    const auto otherWritesThenReadHere = [&] {
        for (int i = 0; i < 2; ++i) {
            otherWrites();
            readHere();
        }
    };
    const std::vector<Seen> seenCases = {
        {"read as the process left it", nullptr, nullptr, true},
        {"another process wrote before the read", otherWrites, nullptr, false},
        {"another process wrote after the read", nullptr, otherWrites, false, "GLW01"},
        {"the process wrote again after the read", nullptr, ownWrite, false},
        // A write whose client read the sheets as a read through the process found them goes the
        // short way, although another process made the last write; one whose client read past
        // that goes the longer way at once, and one read before another write misses.
        {"another process wrote before a read through the process", otherWritesThenReadHere, nullptr, true},
        {"another process wrote after a read through the process",
         [&] {
             otherWritesThenReadHere();
             otherWrites();
         },
         nullptr, false},
        {"another process wrote after the client's read through the process", otherWritesThenReadHere, otherWrites,
         false, "GLW01"},
        // What a read found is no quiet write: a write that does not say what its client read
        // does not begin on it.
        {"not told, after a read through the process", otherWritesThenReadHere, nullptr, false, "", false},
        // As before: its quiet writes make the process guess, and another process's write since
        // makes it miss where the told write above went the longer way at once.
        {"not told, after quiet writes and another process's",
         [&] {
             settle();
             otherWrites();
         },
         nullptr, false, "GLW01", false},
    };
    for (const auto& c : seenCases) {
        SCOPED_TRACE(c.what);
        write(*one, rowsOne, false);
        if (c.beforeRead) c.beforeRead();
        const std::string read = sheetsAsRead();
        if (c.afterRead) c.afterRead();
        const auto seen = [&](std::span<const gridlark::server::SheetInfo> sheets) { return asKnown(sheets) == read; };
        const std::string moved = state();
        std::string failed;
        try {
            const auto cells = write(*one, rowsOne, true, &open, c.told ? seen : gridlark::server::SheetsSeen());
            EXPECT_EQ(open, !c.shortWay);
            EXPECT_EQ(state().substr(0, cells.size()), cells);
        } catch (const PgError& error) {
            failed = error.sqlState();
            EXPECT_EQ(state(), moved);
        }
        EXPECT_EQ(failed, c.failed);
        if (failed.empty()) continue;
        const auto again = write(*one, rowsOne, true, &open, seen);
        EXPECT_TRUE(open);
        EXPECT_EQ(state().substr(0, again.size()), again);
    }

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
        {"the editor's role changed", [&] { db.run("UPDATE users SET role = 'ROLE_ADMIN' WHERE id = $1", editor); },
         [&] { db.run("UPDATE users SET role = 'ROLE_USER' WHERE id = $1", editor); }, "GLS01"},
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

// A session found before holds while it is there, unexpired, and its account still the one found
// (name, address, role), through every way of confirming it: on its own and with a write's read
// under its locks. Sessions of a database made before hold their account's names once it is up
// to date, and a session made while its account changes holds the change.
TEST_F(PostgresServiceStorage, ASessionFoundBeforeHoldsOnlyWhileItsAccountIsTheOneFound) {
    Connection db(target_);
    migrateSchema(db, latestSchemaVersion() - 1);
    const auto [user, spreadsheet] = ownedSpreadsheet(db, "u");
    db.run("INSERT INTO users(username, email, created_at) VALUES ('v', 'v@x', 0)");
    db.run("INSERT INTO sessions(token_hash, user_id, expires_at) VALUES ('t', $1, 9000000000000000)", user);
    auto storage = open();
    const gridlark::server::Account account{user, "u", "u@x", "ROLE_USER", 0};

    // Confirmed on its own (as a request that wrote nothing ends), or by a write's read of its
    // spreadsheet under the locks, which then commits nothing when it fails.
    auto holdsAlone = [&] {
        storage->rememberSession("t", account);
        storage->rememberedSession("t", 1);
        return storage->endRemembered();
    };
    auto holdsWithWrite = [&] {
        storage->rememberSession("t", account);
        storage->rememberedSession("t", 1);
        try {
            auto tx = storage->writeSpreadsheet(spreadsheet, false);
            EXPECT_TRUE(tx->spreadsheetExists(spreadsheet));
            tx->addSetting("written", "yes");
            tx->commit();
        } catch (const PgError& error) {
            EXPECT_EQ(error.sqlState(), "GLS01");
        }
        const bool written = db.queryInt("SELECT count(*) FROM settings WHERE key = 'written'").value_or(0) > 0;
        db.run("DELETE FROM settings WHERE key = 'written'");
        EXPECT_EQ(storage->rememberedConfirmed(), written);
        storage->endRemembered();
        return written;
    };
    struct Case {
        const char* what;
        const char* change;  // run with the user's id as $1
        const char* undo;
        bool holds;
    };
    const Case cases[] = {
        {"as found", "SELECT $1", "SELECT $1", true},
        {"its name changed", "UPDATE users SET username = 'w' WHERE id = $1",
         "UPDATE users SET username = 'u' WHERE id = $1", false},
        {"its address changed", "UPDATE users SET email = 'w@x' WHERE id = $1",
         "UPDATE users SET email = 'u@x' WHERE id = $1", false},
        {"its role changed", "UPDATE users SET role = 'ROLE_ADMIN' WHERE id = $1",
         "UPDATE users SET role = 'ROLE_USER' WHERE id = $1", false},
        {"its password changed", "UPDATE users SET password_hash = 'h' WHERE id = $1",
         "UPDATE users SET password_hash = NULL WHERE id = $1", true},
        {"another account renamed", "UPDATE users SET username = 'w' WHERE id <> $1",
         "UPDATE users SET username = 'v' WHERE id <> $1", true},
        {"expired", "UPDATE sessions SET expires_at = 1 WHERE user_id = $1",
         "UPDATE sessions SET expires_at = 9000000000000000 WHERE user_id = $1", false},
        {"signed out", "DELETE FROM sessions WHERE user_id = $1",
         "INSERT INTO sessions(token_hash, user_id, expires_at) VALUES ('t', $1, 9000000000000000)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db.run(c.change, user);
        EXPECT_EQ(holdsAlone(), c.holds);
        EXPECT_EQ(holdsWithWrite(), c.holds);
        db.run(c.undo, user);
        EXPECT_TRUE(holdsAlone());
    }

    // A session made while a change of its account is not yet committed waits for it and holds
    // the change; the account as found before it no longer holds.
    Connection changing(target_);
    changing.run("BEGIN");
    changing.run("UPDATE users SET email = 'n@x' WHERE id = $1", user);
    auto made = std::async(std::launch::async, [&] {
        Connection signing(target_);
        signing.run("INSERT INTO sessions(token_hash, user_id, expires_at) VALUES ('n', $1, 9000000000000000)", user);
    });
    // Until it waits for the change (or, were it not to, has made the session already).
    while (db.queryInt("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                       "current_database()")
                   .value_or(0) == 0 &&
           made.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    changing.run("COMMIT");
    ASSERT_EQ(made.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    made.get();
    auto holds = [&](const char* token, const char* email) {
        storage->rememberSession(token, {user, "u", email, "ROLE_USER", 0});
        storage->rememberedSession(token, 1);
        return storage->endRemembered();
    };
    EXPECT_TRUE(holds("n", "n@x"));
    EXPECT_FALSE(holds("n", "u@x"));
    EXPECT_TRUE(holds("t", "n@x"));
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

}  // namespace postgres_storage_test

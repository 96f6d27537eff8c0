// The service's PostgreSQL storage of rows: an older database brought up to date, and rows kept with
// their ids, order and log across the slices a large write is sent in.
#include "postgres_storage_fixture.h"

namespace postgres_storage_test {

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

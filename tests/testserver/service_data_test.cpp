// The service's data calls against the real process: batches are all-or-nothing, stale data is
// refused, and delta synchronisation ends where a full one does.
#include "testserver/service_test_support.h"

#include "parser/parser.h"
#include "row_storage.h"
#include "service.h"

#include <atomic>
#include <functional>
#include <random>
#include <thread>

namespace gridlark::test {
namespace service_data_test {

// An outline declaring ITEMS with its key in the second column.
const Matrix kOutline = {{"SHEET"},
                         {"", "NAME", "ITEMS"},
                         {"", "COLUMN"},
                         {"", "", "NAME", "LABEL"},
                         {"", "", "LABEL", "Label"},
                         {"", "", "TYPE", "STRING"},
                         {"", "COLUMN"},
                         {"", "", "NAME", "ID"},
                         {"", "", "LABEL", "Id"},
                         {"", "", "TYPE", "STRING"},
                         {"", "", "PRIMARY_KEY", "TRUE"}};

// Each test gets a fresh service with one spreadsheet, whose ITEMS sheet is keyed by its second
// column. Tests write through batch or the row calls and read back in two ways: fullRows fetches
// the whole sheet anew, while a SheetCopy kept by the test is brought forward by sync from its
// last version. Comparing the two checks the delta path against the full one. GoogleTest builds
// the fixture again for each test, so ids and versions held in its members never carry over.
class ServiceDataTest : public ::testing::Test {
protected:
    // The default argument lets TEST_F build the fixture without arguments, while a derived
    // fixture can hand the server other options. They have to be given here, because server_ is
    // built before SetUp runs.
    explicit ServiceDataTest(TestServerOptions options = {}) : server_(std::move(options)) {}

    void SetUp() override {
        owner_ = server_.createUser(QStringLiteral("owner"));
        spreadsheet_ = server_.createSpreadsheet(owner_);
        // The outline is written before ITEMS is created, within one batch, so the key declaration
        // is already in the spreadsheet when the sheet appears. CREATE_SHEET carries sheetId 0
        // since it addresses the spreadsheet and has no sheet to name yet. A failed assertion here
        // keeps the test body from running.
        ASSERT_EQ(
            batch({{{"type", "APPEND_ROWS"}, {"sheetId", sheetId("_METADATAS")}, {"rows", kOutline}},
                   {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "ITEMS"}}})
                .status,
            200);
    }

    // Looks the id up by name in a fresh read of the spreadsheet, so a sheet created a moment ago
    // is found. A name that is not there gives -1 instead of a failure, which lets a test show
    // that a refused batch created no sheet.
    long long sheetId(const std::string& name) {
        const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
        for (const auto& sheet : dto.at("sheets"))
            if (sheet.at("name") == name) return sheet.at("id").get<long long>();
        return -1;
    }
    // Posts the operations as one transaction with the checksum the service compares against its
    // current data. Without an explicit checksum the current one is fetched first by a separate
    // request, so the write is up to date unless another write slips in between. Tests of stale
    // data pass a checksum they kept.
    ServerReply batch(const json& operations, std::optional<std::string> checksum = std::nullopt,
                      const std::string& appVersion = {}) {
        const std::string sum = checksum ? *checksum : server_.dataChecksum(owner_, spreadsheet_).toStdString();
        std::map<std::string, std::string> headers{{"Gridlark-Data-Checksum", sum}};
        // With no version given the header is left out altogether, so the write names no
        // application version; the fixture's own setup writes go out this way.
        if (!appVersion.empty()) headers["X-App-Version"] = appVersion;
        return server_.request("POST", "sheets/batchUpdate", owner_.token, json{{"operations", operations}}.dump(),
                               headers);
    }
    // Asks for a sheet's state. Without a version the reply is the whole sheet; with one, the
    // service may answer with just the changes since that version, and isFullSync in the reply
    // tells which it was.
    json sync(long long sheet, std::optional<long long> version = std::nullopt) {
        json body{{"sheetId", sheet}};
        if (version) body["lastKnownVersion"] = *version;
        const auto reply = server_.request("POST", "sheets/sync", owner_.token, body.dump());
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
        // cannot be used in a function that returns one. Callers still get a parsed reply after a
        // failure.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parsed(reply);
    }
    // Starts from an empty SheetCopy and sends no version, so the result depends on what the
    // service holds now and not on any delta. That makes it the reference the followed copies are
    // measured against.
    Matrix fullRows(long long sheet) {
        SheetCopy copy;
        copy.apply(sync(sheet));
        return copy.rows;
    }

    TestServer server_;
    ServerSession owner_;
    long long spreadsheet_ = 0;
};

// Neither an update nor a removal gives a row index here: the service has to match the value in
// the second column. Keying by the first column would look for labels such as Poire, which no row
// holds yet.
TEST_F(ServiceDataTest, RowsAreFoundByTheKeyColumnTheOutlineDeclares) {
    const auto items = sheetId("ITEMS");
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"},
                      {"sheetId", items},
                      {"rows", Matrix{{"Apple", "k1"}, {"Pear", "k2"}, {"Plum", "k3"}}}}})
                  .status,
              200);
    // The operations apply in order to Apple k1, Pear k2, Plum k3. The update turns Pear into
    // Poire, the removal drops k1 and leaves Poire, Plum, and the insertion at index 0 puts Fig in
    // front. DELETE_ROWS has sheetId 0 because each of its entries names its own sheet.
    ASSERT_EQ(
        batch({{{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", {"Poire", "k2"}}},
               {{"type", "DELETE_ROWS"}, {"sheetId", 0}, {"deleteRows", {{{"sheetId", items}, {"expectedId", "k1"}}}}},
               {{"type", "INSERT_ROWS"},
                {"sheetId", items},
                {"insertRows", {{{"rowIndex", 0}, {"values", {"Fig", "k0"}}}}}}})
            .status,
        200);
    EXPECT_EQ(fullRows(items), (Matrix{{"Fig", "k0"}, {"Poire", "k2"}, {"Plum", "k3"}}));

    // The row calls address the same rows.
    const std::string sum = server_.dataChecksum(owner_, spreadsheet_).toStdString();
    // The PUT body holds just the new cells; k3 in the key column decides that Plum becomes Prune.
    EXPECT_EQ(server_
                  .request("PUT", "sheets/" + std::to_string(items) + "/rows", owner_.token,
                           json{{"values", {"Prune", "k3"}}}.dump(), {{"Gridlark-Data-Checksum", sum}})
                  .status,
              200);
    // The PUT above changed the sheet's revision, so sum no longer matches and the next write
    // needs a checksum read after it.
    const std::string sum2 = server_.dataChecksum(owner_, spreadsheet_).toStdString();
    EXPECT_EQ(server_
                  .request("POST", "sheets/" + std::to_string(items) + "/rows/multiple", owner_.token,
                           json{{"rows", Matrix{{"Kiwi", "k4"}}}}.dump(), {{"Gridlark-Data-Checksum", sum2}})
                  .status,
              200);
    EXPECT_EQ(fullRows(items), (Matrix{{"Fig", "k0"}, {"Poire", "k2"}, {"Prune", "k3"}, {"Kiwi", "k4"}}));
}

// A key held by several rows names the first of them, through removals and insertions before and
// between them; a copy following by delta keeps the sheet and its checksum.
TEST_F(ServiceDataTest, AKeyHeldTwiceNamesItsFirstRowAsRowsComeAndGo) {
    const auto items = sheetId("ITEMS");
    // The key in the second cell both selects the row and is written back, so an update made this
    // way changes the first cell and leaves the key as it was.
    auto update = [items](const std::string& value, const std::string& key) {
        return json{{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", {value, key}}};
    };
    // Makes one entry per key in the order given. Naming a key twice makes two entries, which can
    // take two rows when two rows hold that key.
    auto remove = [items](const std::vector<std::string>& keys) {
        json entries = json::array();
        for (const auto& key : keys) entries.push_back({{"sheetId", items}, {"expectedId", key}});
        return json{{"type", "DELETE_ROWS"}, {"sheetId", 0}, {"deleteRows", entries}};
    };
    auto insert = [items](int at, const std::string& value, const std::string& key) {
        return json{{"type", "INSERT_ROWS"},
                    {"sheetId", items},
                    {"insertRows", {{{"rowIndex", at}, {"values", {value, key}}}}}};
    };
    auto append = [items](const Matrix& rows) {
        return json{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", rows}};
    };
    // One batch and the whole sheet expected after it. The steps build on each other, so rows is
    // the running state and not the effect of that step on an empty sheet; moving or dropping a
    // step changes what the later ones should give.
    struct Step {
        const char* what;
        json operations;
        Matrix rows;
    };
    // Updates show which row a key currently names. For example, after z k1 goes in at index 0
    // ahead of y k1, the update to w has to land on the new row, giving w, y, e. A lookup still
    // pointing at the older row would give z, w, e.
    const std::vector<Step> steps = {
        {"rows with keys held twice",
         {append({{"a", "k1"}, {"b", "k2"}, {"c", "k1"}, {"d", "k3"}})},
         {{"a", "k1"}, {"b", "k2"}, {"c", "k1"}, {"d", "k3"}}},
        {"the first is updated", {update("x", "k1")}, {{"x", "k1"}, {"b", "k2"}, {"c", "k1"}, {"d", "k3"}}},
        {"a key held once goes", {remove({"k2"}), update("e", "k3")}, {{"x", "k1"}, {"c", "k1"}, {"e", "k3"}}},
        {"the first goes, the second is next", {remove({"k1"}), update("y", "k1")}, {{"y", "k1"}, {"e", "k3"}}},
        {"a row with the key put before it",
         {insert(0, "z", "k1"), update("w", "k1")},
         {{"w", "k1"}, {"y", "k1"}, {"e", "k3"}}},
        {"a row put between rows",
         {insert(1, "f", "k4"), update("g", "k4"), update("h", "k3")},
         {{"w", "k1"}, {"g", "k4"}, {"y", "k1"}, {"h", "k3"}}},
        {"both go in one removal", {remove({"k1", "k1"}), update("i", "k4")}, {{"i", "k4"}, {"h", "k3"}}},
        {"the key comes back once",
         {append({{"j", "k1"}}), update("k", "k1"), remove({"k4"}), update("l", "k1")},
         {{"h", "k3"}, {"l", "k1"}}},
    };
    // The copy is taken while the sheet is still empty, so every row it later holds must have
    // reached it through deltas.
    SheetCopy copy;
    copy.apply(sync(items));
    for (const auto& step : steps) {
        ASSERT_EQ(batch(step.operations).status, 200) << step.what;
        EXPECT_EQ(fullRows(items), step.rows) << step.what;
        // The copy's own version is sent, and applying the reply moves that version on, so each
        // delta covers exactly the step just written.
        const json reply = sync(items, copy.version);
        // A full reply would make the copy right without using the change log, and the comparisons
        // below would then prove nothing about deltas.
        ASSERT_FALSE(reply.at("isFullSync").get<bool>()) << step.what;
        copy.apply(reply);
        EXPECT_EQ(copy.rows, step.rows) << step.what;
        // The service sends the checksum of the sheet as it knows it. Matching it with the one the
        // copy works out from its rows shows that the two sides agree on the content as well as on
        // the test's expectation.
        EXPECT_EQ(copy.checksum(), reply.at("checksum").get<std::string>()) << step.what;
    }
}

// Rows put in by index land where putting them in one at a time, lowest index first (in the order
// given among equal ones), each at its index in the sheet as the earlier ones left it, puts them:
// at the start, between rows, at the end and past it, in several runs of one batch, and into a gap
// whose orders have no room left between them. A copy following by delta holds the same rows and
// checksum, and the inserted rows are found by their keys.
TEST_F(ServiceDataTest, InsertedRowsLandWhereInsertingThemOneAtATimePutsThem) {
    // The expected rows come from a plain vector that follows the one-at-a-time rule literally, so
    // the service may place whole runs at once as long as the outcome is the same.
    const auto items = sheetId("ITEMS");
    using Inserts = std::vector<std::pair<int, std::string>>;  // index, key
    struct Step {
        std::string what;
        Inserts rows;
    };
    // Equal indexes reverse the order given: s1 goes to 0, then s2 goes to 0 in front of it, so
    // the sheet starts s2, s1. For the indexes past the end the sheet has 7 rows: p2 goes to 7,
    // then p1 is held to 8 and p3 to 9, so they end up in index order and not in the order listed.
    std::vector<Step> steps = {
        {"at the start", {{0, "s1"}, {0, "s2"}}},
        {"between rows", {{3, "m1"}}},
        {"at the end", {{5, "e1"}}},
        {"past the end", {{100, "p1"}, {7, "p2"}, {1000, "p3"}}},
        {"several runs given out of order",
         {{5, "r1"}, {1, "r2"}, {5, "r3"}, {2, "r4"}, {1, "r5"}, {0, "r6"}, {9, "r7"}}},
        {"one index reached again by the rows before it", {{0, "q1"}, {0, "q2"}, {1, "q3"}, {2, "q4"}, {2, "q5"}}},
    };
    // Two at a time put between the first row and the ones put there before: the orders of that
    // gap shrink until no number is left between them, and the rows are numbered again.
    for (int i = 0; i < 60; ++i) {
        // Each round puts its b row at index 1 and its a row at 2, pushing the earlier rounds
        // down. The 60 rounds add 120 rows, all directly after the same first row, and the round
        // number keeps the keys distinct for the lookups at the end.
        const std::string key = "c" + std::to_string(i);
        steps.push_back({"crowding " + std::to_string(i), {{1, key + "a"}, {1, key + "b"}}});
    }
    steps.push_back(
        {"runs into the crowded gap and around it", {{2, "x1"}, {1, "x2"}, {2, "x3"}, {0, "x4"}, {40, "x5"}}});

    // The model mirrors the sheet from here on and is never reloaded from the service, so an error
    // in one step stays visible in the following ones.
    Matrix model = {{"a", "k1"}, {"b", "k2"}, {"c", "k3"}};
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", model}}}).status, 200);
    SheetCopy copy;
    copy.apply(sync(items));
    for (const auto& step : steps) {
        // The entries go out in the order the step lists them, unsorted, so putting them in index
        // order is left to the service.
        json list = json::array();
        for (const auto& [index, key] : step.rows) list.push_back({{"rowIndex", index}, {"values", {"v", key}}});
        ASSERT_EQ(batch({{{"type", "INSERT_ROWS"}, {"sheetId", items}, {"insertRows", list}}}).status, 200)
            << step.what;
        Inserts ordered = step.rows;
        // The sort must be stable: entries with the same index keep their given order, and that
        // order decides which ends up in front. With an unstable sort the model could swap s1 and
        // s2 and disagree with a correct service.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The index is read against the model as the earlier insertions left it, and is held to
        // the current size, so 1000 in a sheet of 9 rows means 9. Without that limit the iterator
        // would run past the end.
        for (const auto& [index, key] : ordered)
            model.insert(model.begin() + std::min<long>(index, long(model.size())), {"v", key});
        EXPECT_EQ(fullRows(items), model) << step.what;
        const json reply = sync(items, copy.version);
        ASSERT_FALSE(reply.at("isFullSync").get<bool>()) << step.what;
        copy.apply(reply);
        EXPECT_EQ(copy.rows, model) << step.what;
        EXPECT_EQ(copy.checksum(), reply.at("checksum").get<std::string>()) << step.what;
    }
    // Every row is found by its key once they are all in.
    json updates = json::array();
    // Each row gets a value made from its own key, so an update landing on the wrong row shows in
    // the comparison. By now there are 147 rows, the 3 first appended and 144 inserted, and they
    // are updated in one batch.
    for (auto& row : model) {
        row[0] = "u" + row[1];
        updates.push_back({{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", row}});
    }
    ASSERT_EQ(batch(updates).status, 200);
    EXPECT_EQ(fullRows(items), model);
}

// Rows are found by the key column the reading of the whole outline gives, whatever else the
// outline holds around and inside its SHEET levels; an outline whose SHEET levels hold more rows
// than any schema would is not read, and every sheet's key is then its first column.
TEST_F(ServiceDataTest, TheKeyColumnIsTheOneTheWholeOutlineDeclares) {
    // Builds the outline rows of one sheet with columns C0, C1 and C2, of which number key is
    // marked as primary. depth puts that many empty cells in front of each row, which moves the
    // whole level below another one.
    auto sheetLevel = [](const std::string& name, int key, int depth = 0) {
        const std::vector<std::string> pad(std::size_t(depth), "");
        auto row = [&pad](std::vector<std::string> cells) {
            cells.insert(cells.begin(), pad.begin(), pad.end());
            return cells;
        };
        Matrix rows = {row({"SHEET"}), row({"", "NAME", name})};
        for (int c = 0; c < 3; ++c) {
            rows.push_back(row({"", "COLUMN"}));
            rows.push_back(row({"", "", "NAME", "C" + std::to_string(c)}));
            rows.push_back(row({"", "", "TYPE", "STRING"}));
            if (c == key) rows.push_back(row({"", "", "PRIMARY_KEY", "TRUE"}));
        }
        return rows;
    };
    // Concatenates the parts in order without adding separators, so where a level must be closed
    // by an empty row the case has to list that row itself.
    auto join = [](std::initializer_list<Matrix> parts) {
        Matrix all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // The level properly declares column 1 as the key, and the 50001 extra rows sit inside that
    // same level because their first cell is empty. Since column 0 is expected for this case,
    // finding column 1 would mean the oversized outline had been read after all.
    Matrix crowded = sheetLevel("ITEMS", 1);
    for (int i = 0; i < 50001; ++i) crowded.push_back({"", "NOTE", "n" + std::to_string(i)});
    // When key is absent the expected column is taken from the application's own parser over the
    // same outline. It is set to 0 for the two cases where the service must fall back to the first
    // column.
    struct Case {
        const char* what;
        Matrix outline;
        std::optional<int> key;  // the column the service keys ITEMS by when the reading is not the whole's
    };
    // The cases vary what surrounds and interrupts the ITEMS level. In the one naming ITEMS twice,
    // for instance, the first level marks column 1 and the second column 2, so column 1 has to
    // win. In the unreadable one, the bad width belongs to another sheet, yet ITEMS loses its
    // declared column 2 as well.
    const std::vector<Case> cases = {
        {"rows of any kind around the SHEET level",
         join({{{"junk"}, {"a", "b"}, {"", "", "deep"}, {"TOP", "value"}, {}},
               sheetLevel("ITEMS", 2),
               {{"junk"}, {"OTHER_LEVEL"}, {"", "x", "y"}}})},
        {"a SHEET below another level, and cells past the depth",
         join({{{"VIEWS"}},
               sheetLevel("ITEMS", 0, 1),
               {{}},
               {{"SHEET"},
                {"", "NAME", "", "", "ITEMS", "ignored", "", "ITEMS"},
                {"", "COLUMN"},
                {"", "", "NAME", "A"},
                {"", "COLUMN", "", ""},
                {"", "", "NAME", "middle", "B"},
                {"", "", "PRIMARY_KEY", "x", "TRUE"},
                {"", "COLUMN"},
                {"", "", "NAME", "C"}}})},
        {"a sheet named twice keeps its first level",
         join({sheetLevel("ITEMS", 1), {{}}, sheetLevel("ITEMS", 2), sheetLevel("OTHER", 0)})},
        {"levels closed by empty rows and by shallower rows", join({{{"SHEET"},
                                                                     {"", "COLUMN"},
                                                                     {"", "", "NAME", "A"},
                                                                     {},
                                                                     {"", "NAME", "ITEMS"},
                                                                     {"", "COLUMN"},
                                                                     {"", "", "NAME", "B"},
                                                                     {"", "", "PRIMARY_KEY", "TRUE"},
                                                                     {},
                                                                     {},
                                                                     {"", "NAME", "LOST"}},
                                                                    sheetLevel("OTHER", 2)})},
        {"an outline that cannot be read",
         join({sheetLevel("ITEMS", 2),
               {{"SHEET"}, {"", "NAME", "BAD"}, {"", "COLUMN"}, {"", "", "NAME", "W"}, {"", "", "WIDTH", "wide"}}}),
         0},
        {"a SHEET level holding more rows than any schema", crowded, 0},
    };
    for (const auto& test : cases) {
        // A spreadsheet per case keeps the outlines apart; in a shared one, each would be appended
        // below those of the earlier cases.
        const qint64 spreadsheet = server_.createSpreadsheet(owner_, QString::fromUtf8(test.what));
        // Does what batch does, but against this case's spreadsheet: the checksum covers one
        // spreadsheet, so the one batch fetches for spreadsheet_ would not fit here.
        auto write = [&](const json& operations) {
            const std::string sum = server_.dataChecksum(owner_, spreadsheet).toStdString();
            return server_
                .request("POST", "sheets/batchUpdate", owner_.token, json{{"operations", operations}}.dump(),
                         {{"Gridlark-Data-Checksum", sum}})
                .status;
        };
        // Nothing has been added to the new spreadsheet yet, so the first sheet in its list is the
        // one that takes the outline.
        const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner_.token));
        const long long outline = dto.at("sheets").at(0).at("id").get<long long>();
        ASSERT_EQ(
            write({{{"type", "APPEND_ROWS"}, {"sheetId", outline}, {"rows", test.outline}},
                   {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet}, {"sheetName", "ITEMS"}}}),
            200)
            << test.what;
        int expected = 0;
        if (test.key) {
            expected = *test.key;
        } else {
            // The outline is converted to the parser's grid type and read in the test process,
            // independently of the service. The parser names the key column by its code, while the
            // service is tested by position, hence the count through the columns below.
            Grid grid;
            for (const auto& row : test.outline) {
                QStringList cells;
                for (const auto& cell : row) cells.append(QString::fromStdString(cell));
                grid.append(cells);
            }
            const SheetDescriptorMap descriptors = Parser().parseDescriptors(grid);
            // at throws if the parser found no ITEMS sheet, so a case without a fixed key must be
            // an outline the parser can read.
            const auto& items = descriptors.at(QStringLiteral("ITEMS"));
            int index = 0;
            // Counts positions in the order the descriptor holds its columns. If no code equals
            // the primary key's, expected stays 0, which is the first column.
            for (const auto& [code, column] : items.columns) {
                if (code == items.primaryKeyColumn) expected = index;
                ++index;
            }
        }
        long long items = 0;
        const json after = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner_.token));
        for (const auto& sheet : after.at("sheets"))
            if (sheet.at("name") == "ITEMS") items = sheet.at("id").get<long long>();
        const Matrix row = {{"a0", "a1", "a2"}};
        ASSERT_EQ(write({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", row}}}), 200) << test.what;
        // Every cell changes but the key's: only an update keyed by that column finds the row.
        std::vector<std::string> values = {"x0", "x1", "x2"};
        // With key column 2 the update sends x0, x1, a2. A service keyed by column 0 would look
        // for x0, find no such row and refuse the batch, so status 200 already identifies the
        // column used.
        values[std::size_t(expected)] = row[0][std::size_t(expected)];
        EXPECT_EQ(write({{{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", values}}}), 200)
            << test.what << ": key column " << expected;
        EXPECT_EQ(fullRows(items), Matrix{values}) << test.what;
    }
}

// The batch mixes kinds of work ahead of the failure: an append to an existing sheet and the
// creation of a new one. Both would have succeeded alone, so their absence afterwards shows that
// they were undone and not merely refused.
TEST_F(ServiceDataTest, ABatchFailingInItsMiddleLeavesNothingApplied) {
    const auto items = sheetId("ITEMS");
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Apple", "k1"}}}}}).status, 200);
    const json before = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
    // The third operation updates a row that does not exist.
    const auto reply =
        batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Pear", "k2"}}}},
               {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "MORE"}},
               {{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", {"Ghost", "nope"}}},
               {{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Plum", "k3"}}}}});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(fullRows(items), (Matrix{{"Apple", "k1"}}));
    EXPECT_EQ(sheetId("MORE"), -1);
    const json after = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
    // Comparing the whole sheet entries covers more than names and ids: a revision that moved
    // although no data changed would fail here too.
    EXPECT_EQ(after.at("sheets"), before.at("sheets"));
    // The service goes on serving and the same checksum is still current.
    EXPECT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Pear", "k2"}}}}}).status, 200);
}

// Writes of many rows (more than one call of the database takes) give what the same rows in
// small batches give: the rows, in their order, a delta from before them that reaches them with
// the service's checksum, and revisions a client's checksum then matches; rows written earlier in
// the same batch are found by key and removed like any other. One that fails after writing many
// rows leaves nothing of them.
TEST_F(ServiceDataTest, ManyRowsInOneBatchGiveWhatSmallBatchesGive) {
    using Operations = std::function<json(long long sheet)>;
    // The key goes in the first cell here, unlike the ITEMS rows. The sheets this test creates are
    // not declared in the outline, and the updates below find their rows by the first column.
    // Numbering from separate starting points keeps the batches' keys from clashing.
    auto rowsFrom = [](int first, int count, const std::string& tag) {
        Matrix rows;
        for (int i = first; i < first + count; ++i) rows.push_back({"k" + std::to_string(i), tag + std::to_string(i)});
        return rows;
    };
    auto append = [](long long sheet, const Matrix& rows) {
        return json{{"type", "APPEND_ROWS"}, {"sheetId", sheet}, {"rows", rows}};
    };
    // Each row becomes an entry of its own with its run's index. A run at a fixed index inside the
    // sheet therefore ends up reversed, as each row is put in front of the one before it.
    auto insertAt = [](long long sheet, const std::vector<std::pair<int, Matrix>>& runs) {
        json list = json::array();
        for (const auto& [index, rows] : runs)
            for (const auto& row : rows) list.push_back({{"rowIndex", index}, {"values", row}});
        return json{{"type", "INSERT_ROWS"}, {"sheetId", sheet}, {"insertRows", list}};
    };
    const Matrix start = rowsFrom(0, 3, "s");
    // large and small are functions of the sheet id, since the sheets are created only when the
    // case runs. applied makes the same change to a plain matrix, so both sheets are checked
    // against a third result and not just against each other.
    struct Case {
        std::string what;
        Operations large;                      // one batch
        std::vector<Operations> small;         // the same, a few hundred rows a batch
        std::function<void(Matrix&)> applied;  // what it does to the sheet's rows
        int status = 200;
    };
    const Matrix many = rowsFrom(100, 9000, "a");
    std::vector<Operations> manySmall;
    // Cuts the 9000 rows into 18 batches of 500; the min keeps the last slice inside the vector
    // whatever the total.
    for (std::size_t at = 0; at < many.size(); at += 500) {
        const Matrix slice(many.begin() + long(at), many.begin() + long(std::min(at + 500, many.size())));
        // slice is captured by value because the function runs long after this loop turn has
        // ended. append is a local of the test that outlives the functions, so a reference to it
        // is enough.
        manySmall.push_back([&append, slice](long long sheet) { return json::array({append(sheet, slice)}); });
    }
    const Matrix first = rowsFrom(20000, 3000, "b"), second = rowsFrom(30000, 1500, "c");
    const Matrix front = rowsFrom(40000, 1200, "f"), middle = rowsFrom(50000, 1200, "m"),
                 back = rowsFrom(60000, 5, "e");
    const std::vector<Case> cases = {
        {"appended at once", [&](long long sheet) { return json::array({append(sheet, many)}); }, manySmall,
         [&](Matrix& rows) { rows.insert(rows.end(), many.begin(), many.end()); }},
        {"appended, some of them changed and removed, then more appended",
         [&](long long sheet) {
             // The changed and removed rows include ones appended earlier in this same batch
             // (k20010, k22999) and ones there before it (k1, k0), so key lookup has to cover
             // both. The second append follows the removals and must continue after the rows that
             // are left.
             return json::array(
                 {append(sheet, first),
                  {{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", {"k20010", "changed"}}},
                  {{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", {"k1", "changed too"}}},
                  {{"type", "DELETE_ROWS"},
                   {"sheetId", 0},
                   {"deleteRows",
                    {{{"sheetId", sheet}, {"expectedId", "k22999"}}, {{"sheetId", sheet}, {"expectedId", "k0"}}}}},
                  append(sheet, second)});
         },
         {[&](long long sheet) {
              return json::array({append(sheet, Matrix(first.begin(), first.begin() + 500)),
                                  append(sheet, Matrix(first.begin() + 500, first.end()))});
          },
          [&](long long sheet) {
              return json::array(
                  {{{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", {"k20010", "changed"}}},
                   {{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", {"k1", "changed too"}}},
                   {{"type", "DELETE_ROWS"},
                    {"sheetId", 0},
                    {"deleteRows",
                     {{{"sheetId", sheet}, {"expectedId", "k22999"}}, {{"sheetId", sheet}, {"expectedId", "k0"}}}}}});
          },
          [&](long long sheet) { return json::array({append(sheet, second)}); }},
         [&](Matrix& rows) {
             // The three starting rows come first, so k20010, at offset 10 of the appended run, is
             // row 13, and k22999 is row 3002. The later row is erased before row 0; the other way
             // round, its position would have shifted by one.
             rows.insert(rows.end(), first.begin(), first.end());
             rows[3 + 10][1] = "changed";
             rows[1][1] = "changed too";
             rows.erase(rows.begin() + 3 + 2999);
             rows.erase(rows.begin());
             rows.insert(rows.end(), second.begin(), second.end());
         }},
        {"put in at the start, between rows and past the end",
         [&](long long sheet) {
             // Traced by key: front reverses to k41199 down to k40000. middle then goes in at
             // index 1, so k51199 to k50000 stand between k41199 and k41198. back lies past the
             // end, where each row lands after the previous one, so k60000 to k60004 keep their
             // order behind k0, k1, k2.
             return json::array({insertAt(sheet, {{0, front}, {1, middle}, {1000000, back}})});
         },
         {[&](long long sheet) {
              return json::array({insertAt(sheet, {{0, front}})});
          },
          [&](long long sheet) {
              return json::array({insertAt(sheet, {{1, middle}})});
          },
          [&](long long sheet) {
              return json::array({insertAt(sheet, {{1000000, back}})});
          }},
         [&](Matrix& rows) {
             // One at a time, lowest index first, each at its index in the sheet as the ones
             // before it left it.
             for (const auto& [index, run] :
                  std::vector<std::pair<std::size_t, const Matrix*>>{{0, &front}, {1, &middle}, {1000000, &back}})
                 for (const auto& row : *run) rows.insert(rows.begin() + long(std::min(index, rows.size())), row);
         }},
        {"appended, then a row that is not there",
         [&](long long sheet) {
             return json::array(
                 {append(sheet, many), {{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", {"ghost", "x"}}}});
         },
         {},
         [](Matrix&) {},
         404},
    };
    // Each case's two sheets, the large write's copy from before it and the rows it should give.
    struct Written {
        std::vector<long long> sheets;
        SheetCopy copy;
        Matrix model;
    };
    // The results are kept and compared only after every case has written, so that one restart
    // serves them all.
    std::vector<Written> written;
    int made = 0;
    for (const auto& test : cases) {
        // Two sheets of the same rows: one takes the write at once, the other in small batches.
        Written w;
        for (const char* kind : {"LARGE", "SMALL"}) {
            // The running number keeps the names distinct, LARGE1, SMALL2, LARGE3 and so on, since
            // all cases share one spreadsheet and creating a sheet whose name exists is refused.
            const std::string name = kind + std::to_string(++made);
            ASSERT_EQ(
                batch(
                    {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", name}}})
                    .status,
                200);
            w.sheets.push_back(sheetId(name));
            ASSERT_EQ(batch(json::array({append(w.sheets.back(), start)})).status, 200);
        }
        // The copy is taken after the starting rows and before the large write, so its version
        // marks exactly the point from which the later delta has to lead to the final rows.
        w.copy.apply(sync(w.sheets[0]));
        const json before =
            parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
        // EXPECT lets the remaining cases run when one status is wrong. For the failing case the
        // small list is empty and applied does nothing, so both of its sheets must still hold the
        // three starting rows.
        EXPECT_EQ(batch(test.large(w.sheets[0])).status, test.status) << test.what;
        for (const auto& step : test.small) ASSERT_EQ(batch(step(w.sheets[1])).status, 200) << test.what;
        w.model = start;
        test.applied(w.model);
        const json after = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
        for (const auto& sheet : after.at("sheets"))
            for (const auto& was : before.at("sheets"))
                if (sheet.at("id") == w.sheets[0] && was.at("id") == w.sheets[0]) {
                    if (test.status == 200)
                        EXPECT_GT(sheet.at("updatedAt").get<std::string>(), was.at("updatedAt").get<std::string>())
                            << test.what;
                    else
                        EXPECT_EQ(sheet, was) << test.what;
                }
        written.push_back(std::move(w));
    }
    // Read again from the database by a service started anew: its rows, its log, its revisions.
    server_.stop();
    server_.start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& what = cases[i].what;
        Written& w = written[i];
        EXPECT_EQ(fullRows(w.sheets[0]), w.model) << what;
        EXPECT_EQ(fullRows(w.sheets[1]), w.model) << what;
        // The version was handed out before the restart, so a delta is possible only if the change
        // log outlived the process.
        const json reply = sync(w.sheets[0], w.copy.version);
        EXPECT_EQ(reply.at("isFullSync").get<bool>(), false) << what;
        w.copy.apply(reply);
        EXPECT_EQ(w.copy.rows, w.model) << what;
        EXPECT_EQ(w.copy.checksum(), reply.at("checksum").get<std::string>()) << what;
        // Compares a full reply for the sheet written in small batches with the delta reply for
        // the one written at once: the content checksum must not depend on how the rows arrived.
        EXPECT_EQ(sync(w.sheets[1]).at("checksum"), reply.at("checksum")) << what;
        // The revisions as read now are the current ones: a write checked against them is taken.
        EXPECT_EQ(batch(json::array({append(w.sheets[0], Matrix{{"last", "row"}})})).status, 200) << what;
    }
}

TEST_F(ServiceDataTest, OnlyACommittedWriteRecordsTheApplicationVersionItCameFrom) {
    const auto items = sheetId("ITEMS"), schema = sheetId("_METADATAS");
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Apple", "k1"}}}}}).status, 200);
    const std::string spreadsheet = "spreadsheets/" + std::to_string(spreadsheet_);
    // Reads the version stored with the spreadsheet. A missing field counts as an empty string,
    // which is the state as long as no committed write has carried a version.
    auto recorded = [&] {
        return parsed(server_.request("GET", spreadsheet, owner_.token)).value("appVersion", std::string());
    };
    // What a client of that version is told when it reads the schema.
    auto verdictFor = [&](const std::string& version) {
        // A sync of the schema sheet that states an application version is answered with a code
        // about that version. The fallback none cannot be mistaken for one of the expected codes.
        const auto reply = server_.request("POST", "sheets/sync", owner_.token,
                                           json{{"sheetId", schema}, {"appVersion", version}}.dump());
        return parsed(reply).value("metadatasCode", std::string("none"));
    };
    ASSERT_EQ(verdictFor("1.0"), "OK");
    // Refused in the middle of their transaction, each sent by a far newer application.
    const std::vector<std::pair<std::string, json>> refused = {
        {"a row that does not exist",
         {{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Pear", "k2"}}}},
          {{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", {"Ghost", "nope"}}}}},
        {"a sheet that exists",
         {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "ITEMS"}}}},
        {"a sheet deleted earlier in the batch",
         {{{"type", "DELETE_SHEET"}, {"sheetId", items}},
          {{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Plum", "k3"}}}}}},
    };
    for (const auto& [what, operations] : refused) {
        const auto reply = batch(operations, std::nullopt, "999.0");
        // Any 4xx will do here, as the point is the refusal and not its particular code. Had 999.0
        // been kept anyway, the client at 1.0 would be behind it and no longer told OK.
        EXPECT_EQ(reply.status / 100, 4) << what << ": " << reply.body;
        EXPECT_EQ(recorded(), "") << what;
        EXPECT_EQ(verdictFor("1.0"), "OK") << what;
    }
    const std::string sum = server_.dataChecksum(owner_, spreadsheet_).toStdString();
    // The call for a single row takes the version header too, so it has to hold to the same rule
    // as the batches: the missing row gives 404 and the version is not kept.
    EXPECT_EQ(server_
                  .request("PUT", "sheets/" + std::to_string(items) + "/rows", owner_.token,
                           json{{"values", {"Ghost", "nope"}}}.dump(),
                           {{"Gridlark-Data-Checksum", sum}, {"X-App-Version", "999.0"}})
                  .status,
              404);
    EXPECT_EQ(recorded(), "");

    // A committed write records its version; an older one never lowers it.
    ASSERT_EQ(
        batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Pear", "k2"}}}}}, std::nullopt, "1.4")
            .status,
        200);
    EXPECT_EQ(recorded(), "1.4");
    // Against the recorded 1.4, version 1.2 differs in its second number and is warned, while 0.9
    // is behind in its first and gets an error.
    EXPECT_EQ(verdictFor("1.2"), "WARN");
    EXPECT_EQ(verdictFor("0.9"), "ERROR");
    // The write from 1.1 is accepted, as an older version is no reason to refuse data, but the
    // record must stay at 1.4.
    ASSERT_EQ(
        batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Plum", "k3"}}}}}, std::nullopt, "1.1")
            .status,
        200);
    EXPECT_EQ(recorded(), "1.4");
    EXPECT_EQ(verdictFor("1.4"), "OK");
}

TEST_F(ServiceDataTest, AStaleChecksumIsRefusedAndEveryWriteChangesTheRevisions) {
    const auto items = sheetId("ITEMS");
    // Kept from before the first write. It is good for exactly that write, which moves the
    // revisions it was computed from.
    const std::string old = server_.dataChecksum(owner_, spreadsheet_).toStdString();
    const json before = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Apple", "k1"}}}}}, old).status,
              200);
    const json after = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
    EXPECT_GT(after.at("updatedAt").get<std::string>(), before.at("updatedAt").get<std::string>());

    EXPECT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Pear", "k2"}}}}}, old).status,
              409);
    // The row k1 exists by now, so the refusal can come only from the checksum: 409, not the 404 a
    // missing row gives. Both ways of writing must make this check.
    EXPECT_EQ(server_
                  .request("PUT", "sheets/" + std::to_string(items) + "/rows", owner_.token,
                           json{{"values", {"x", "k1"}}}.dump(), {{"Gridlark-Data-Checksum", old}})
                  .status,
              409);
    EXPECT_EQ(fullRows(items), (Matrix{{"Apple", "k1"}}));
    // An unknown sheet is a 404, which the client also treats as stale data.
    EXPECT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", 999999}, {"rows", Matrix{{"x"}}}}}).status, 404);
}

// Applies random batches to the sheet and to a plain model side by side, then compares three
// things: the service's full rows, the rows of a copy that follows by delta, and the checksums.
TEST_F(ServiceDataTest, ADeltaSynchronisedCopyEqualsAFullSyncAfterRandomBatches) {
    const auto items = sheetId("ITEMS");
    // A fixed seed with plain remainders gives the same operations on each run, because the
    // standard fixes this generator's sequence but not that of its distributions. Adding or moving
    // a draw changes everything after it.
    std::mt19937 random(12345);
    std::vector<std::string> keys;
    // The sheet as the operations describe it, each row with its key in the second cell.
    Matrix model;
    // Keys are never reused in this test, so the first match is the only one. Callers pass keys
    // taken from the keys list, which is kept in step with the model; a key not there would give
    // end(), which must not be dereferenced or erased.
    auto rowOf = [&model](const std::string& key) {
        return std::find_if(model.begin(), model.end(), [&key](const auto& row) { return row[1] == key; });
    };
    int next = 0;
    // "row_inserted" is also the delta's marker of a new row: as a cell's text it must stay a text.
    const std::vector<std::string> words = {"été", "naïve\nligne", "Zoë",       "plain",
                                            "",    "😀 emoji",      "a,b;\"c\"", "row_inserted"};
    SheetCopy copy;
    copy.apply(sync(items));
    int fullSyncs = 0;
    for (int round = 0; round < 40; ++round) {
        json ops = json::array();
        const int count = 1 + int(random() % 4);
        for (int i = 0; i < count; ++i) {
            const int kind = int(random() % 5);
            const std::string word = words[random() % words.size()];
            // With no keys left, any kind turns into an append, so the branches below can draw
            // from keys without a remainder by zero.
            if (kind == 0 || keys.empty()) {
                const std::string key = "k" + std::to_string(next++);
                keys.push_back(key);
                ops.push_back({{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{word, key}}}});
                model.push_back({word, key});
            } else if (kind == 1 || kind == 4) {
                // Kind 4 empties the first cell, so clearing a cell is covered often and not just
                // when the empty word is drawn. The update sends two cells, so a row inserted with
                // three loses its third, in the model as well.
                const std::string key = keys[random() % keys.size()], value = kind == 1 ? word : "";
                ops.push_back({{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", {value, key}}});
                *rowOf(key) = {value, key};
            } else if (kind == 2) {
                // Several rows of one operation, in any order; a key given twice goes once.
                json entries = json::array();
                // Takes one to three rows, fewer if the keys run out. Each chosen key leaves the
                // list at once, so later draws pick other rows and a key is repeated only by the
                // deliberate copy of the last entry.
                for (int n = 1 + int(random() % 3); n > 0 && !keys.empty(); --n) {
                    const auto at = random() % keys.size();
                    entries.push_back({{"sheetId", items}, {"expectedId", keys[at]}});
                    if (random() % 4 == 0) entries.push_back(entries.back());
                    // The model's row has to go first, as the lookup still needs keys[at], which
                    // the next line removes.
                    model.erase(rowOf(keys[at]));
                    keys.erase(keys.begin() + long(at));
                }
                ops.push_back({{"type", "DELETE_ROWS"}, {"sheetId", 0}, {"deleteRows", entries}});
            } else {
                const std::string key = "k" + std::to_string(next++);
                keys.push_back(key);
                // The new key is already in the list, so its size is one more than the number of
                // rows. With 4 rows, at runs from 0 to 4, and 4 means putting the row at the end.
                const int at = int(random() % keys.size());
                ops.push_back({{"type", "INSERT_ROWS"},
                               {"sheetId", items},
                               {"insertRows", {{{"rowIndex", at}, {"values", {word, key, word}}}}}});
                model.insert(model.begin() + std::min<long>(at, long(model.size())), {word, key, word});
            }
        }
        ASSERT_EQ(batch(ops).status, 200) << ops.dump();
        // The model's rows have two or three cells, the third possibly empty. Rebuilding them
        // through setCell and trim gives them the shape a SheetCopy has, so a plain comparison
        // with the synced rows is fair.
        SheetCopy expected;
        for (std::size_t r = 0; r < model.size(); ++r)
            for (std::size_t c = 0; c < model[r].size(); ++c) expected.setCell(r, c, model[r][c]);
        expected.trim();
        ASSERT_EQ(fullRows(items), expected.rows) << "round " << round << ": " << ops.dump();
        if (round % 3 == 2) continue;  // some deltas span several versions
        const json reply = sync(items, copy.version);
        // A full reply is counted and not failed at once, so the run goes on and the total is
        // judged at the end.
        if (reply.at("isFullSync").get<bool>()) ++fullSyncs;
        // A delta that refers to a cell or row the copy does not have makes it throw. Starting
        // over with a full sync lets the later rounds still be checked, while the count makes the
        // test fail in the end.
        try {
            copy.apply(reply);
        } catch (const std::out_of_range&) {
            copy = SheetCopy{};
            copy.apply(sync(items));
            ++fullSyncs;
        }
        ASSERT_EQ(copy.checksum(), reply.at("checksum").get<std::string>()) << "round " << round;
        ASSERT_EQ(copy.rows, expected.rows) << "round " << round;
    }
    EXPECT_EQ(fullSyncs, 0);
    // A version the service never handed out gets the whole sheet.
    EXPECT_TRUE(sync(items, 1'000'000).at("isFullSync").get<bool>());
}

// A service whose change logs keep twelve changes per sheet.
class TrimmedLogTest : public ServiceDataTest {
protected:
    TrimmedLogTest() : ServiceDataTest(TestServerOptions{"users", true, 0, 12}) {}
};

// A delta is possible only while every change after the copy's version is still in the log.
// Versions are noted before the first batch, after it and after the update, then more writes push
// out the oldest changes, and each noted version is tried.
TEST_F(TrimmedLogTest, OnlyCopiesOlderThanTheKeptLogSynchroniseWhole) {
    const auto items = sheetId("ITEMS");
    const auto start = sync(items).at("version").get<long long>();
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"Pomme", "k1"}, {"Poire", "k2"}}}}})
                  .status,
              200);
    const auto afterFirst = sync(items).at("version").get<long long>();
    ASSERT_EQ(batch({{{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", {"Pêche\nmûre", "k1"}}}}).status, 200);
    const auto afterSecond = sync(items).at("version").get<long long>();
    // Two appends of four changes each take the log past twelve: the first batch's four go.
    for (int i = 3; i <= 6; i += 2)
        ASSERT_EQ(batch({{{"type", "APPEND_ROWS"},
                          {"sheetId", items},
                          {"rows", Matrix{{"Fruit " + std::to_string(i), "k" + std::to_string(i)},
                                          {"Fruit " + std::to_string(i + 1), "k" + std::to_string(i + 1)}}}}})
                      .status,
                  200);
    const Matrix whole = fullRows(items);
    ASSERT_EQ(whole.size(), 6u);

    // A copy from before the first batch needs that batch's changes, which are gone. The one taken
    // right after it needs only later changes, so it can still be served from the log.
    EXPECT_TRUE(sync(items, start).at("isFullSync").get<bool>());
    for (const long long version : {afterFirst, afterSecond}) {
        SheetCopy copy;
        copy.apply(sync(items));
        // The copy as it stood at that version, brought up to date by the kept changes.
        SheetCopy old;
        // The old copy is written out by hand from what the test had stored at that version, as a
        // full sync can only give today's rows. The version has to be set with it, since the delta
        // is relative to both.
        old.rows = {{"Pomme", "k1"}, {"Poire", "k2"}};
        if (version == afterSecond) old.rows[0][0] = "Pêche\nmûre";
        old.version = version;
        const json reply = sync(items, version);
        ASSERT_FALSE(reply.at("isFullSync").get<bool>()) << "from version " << version;
        old.apply(reply);
        EXPECT_EQ(old.rows, whole) << "from version " << version;
        EXPECT_EQ(old.checksum(), reply.at("checksum").get<std::string>());
    }
}

// Column operations shift cells in every row and carry no key, so they test that the log describes
// moved cells well enough for an older copy to rebuild the sheet.
TEST_F(ServiceDataTest, ColumnOperationsRewriteEveryRowAndOlderCopiesFollowByDelta) {
    const auto items = sheetId("ITEMS");
    ASSERT_EQ(
        batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"a", "k1", "x"}, {"b", "k2"}}}}}).status,
        200);
    SheetCopy copy;
    copy.apply(sync(items));
    const auto version = *copy.version;
    // Row one goes from a, k1, x to k1, a, x by the move, to k1, n1, a, x by the insertion, and
    // loses x with column 3. The sheet has two rows but three values are given, so n3 makes a
    // third row with its other cells empty. Each index refers to the columns as the operation
    // before left them.
    ASSERT_EQ(
        batch({{{"type", "MOVE_COLUMN"}, {"sheetId", items}, {"columnIndex", 0}, {"direction", "right"}},
               {{"type", "INSERT_COLUMN"}, {"sheetId", items}, {"columnIndex", 1}, {"values", {"n1", "n2", "n3"}}},
               {{"type", "DELETE_COLUMN"}, {"sheetId", items}, {"columnIndex", 3}}})
            .status,
        200);
    EXPECT_EQ(fullRows(items), (Matrix{{"k1", "n1", "a"}, {"k2", "n2", "b"}, {"", "n3", ""}}));
    // The cells the change moved are logged: the older copy takes them as a delta.
    const json reply = sync(items, version);
    EXPECT_FALSE(reply.at("isFullSync").get<bool>());
    copy.apply(reply);
    EXPECT_EQ(copy.rows, fullRows(items));
    EXPECT_EQ(copy.checksum(), reply.at("checksum").get<std::string>());
}

TEST_F(ServiceDataTest, AColumnFarPastAnySheetsWidthIsRefusedAndNothingApplied) {
    const auto items = sheetId("ITEMS");
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{"a", "k1"}, {"b", "k2"}}}}}).status,
              200);
    // A valid update comes first, so the unchanged row k1 shows that the refusal undid it. The
    // column index still fits a 32-bit int, so it is a readable number that is refused for its
    // size.
    const auto reply = batch(
        {{{"type", "UPDATE_ROW"}, {"sheetId", items}, {"values", {"changed", "k1"}}},
         {{"type", "INSERT_COLUMN"}, {"sheetId", items}, {"columnIndex", 2'000'000'000}, {"values", {"x", "y"}}}});
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(fullRows(items), (Matrix{{"a", "k1"}, {"b", "k2"}}));
    // The health call shows that the process is still up after being asked for such a column.
    EXPECT_EQ(server_.request("GET", "status/health").status, 200);
}

TEST_F(ServiceDataTest, AcknowledgedBatchesSurviveAKillAndNoneIsHalfApplied) {
    const auto items = sheetId("ITEMS");
    // Atomic because the writer thread sets it while the test's own thread goes on. It holds the
    // number of batches answered with 200, counted from the first.
    std::atomic<int> acknowledged = 0;
    // Each batch adds two rows; a batch cut by the kill must leave both or neither.
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i) {
            ServerReply reply;
            try {
                reply = batch({{{"type", "APPEND_ROWS"},
                                {"sheetId", items},
                                {"rows", Matrix{{"a" + std::to_string(i), "k" + std::to_string(i)}}}},
                               {{"type", "APPEND_ROWS"},
                                {"sheetId", items},
                                {"rows", Matrix{{"b" + std::to_string(i), "m" + std::to_string(i)}}}}});
            } catch (const std::exception&) {
                break;  // the checksum could not be read: the service is down
            }
            if (reply.status == 200)
                acknowledged = i + 1;
            else
                break;
        }
    });
    // Gives the writer time to get some batches through, so that the kill is likely to fall among
    // them. The checks below hold wherever it falls, even before the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_.killAndRestart();
    // The writer must have finished before the rows are read, or a batch still under way could
    // change the sheet between the read and the comparison.
    writer.join();
    const Matrix rows = fullRows(items);
    ASSERT_EQ(rows.size() % 2, 0u);
    // At least, not exactly: a batch can be committed and the service killed before its reply gets
    // out. Such a pair is stored without having been counted, whereas a counted one may never be
    // missing.
    ASSERT_GE(rows.size(), std::size_t(acknowledged.load()) * 2);
    // Batch 5, for example, must occupy rows 10 and 11 with the keys k5 and m5. Checking the keys
    // pair by pair finds a half batch followed by another, which an even row count alone would let
    // through.
    for (std::size_t i = 0; i < rows.size(); i += 2) {
        EXPECT_EQ(rows[i][1], "k" + std::to_string(i / 2));
        EXPECT_EQ(rows[i + 1][1], "m" + std::to_string(i / 2));
    }
}

// The data checksum a write is compared with, over lists of sheets given one after another as
// writes give them (none first, the same list again, a revision moved by a microsecond or onto a whole
// millisecond, a name changed, a sheet more or fewer, none, the same in another order, names past
// ASCII): each is the client's own over the names and revisions a read would give it.
TEST(ServiceDataChecksum, IsTheClientsOverEachListOfSheetsGivenInTurn) {
    using gridlark::server::Service;
    using gridlark::server::SheetInfo;
    // Sets only the name and the revision, the two fields the checksum is taken over.
    auto sheet = [](const std::string& name, std::int64_t updatedAt) {
        SheetInfo info;
        info.name = name;
        info.updatedAt = updatedAt;
        return info;
    };
    // Counted in microseconds and chosen with a remainder below the millisecond: taking 655 off
    // gives 1797561461173000, the whole millisecond used further down.
    const std::int64_t at = 1797561461173655;
    // The order of the lists matters. Each is passed right after the one before it and mostly
    // differs from it in one respect, so anything the function carried over from the previous call
    // would give a wrong result here.
    const std::vector<std::pair<const char*, std::vector<SheetInfo>>> lists = {
        {"none, first", {}},
        {"two sheets", {sheet("_METADATAS", at), sheet("NOTES", at + 7)}},
        {"the same again", {sheet("_METADATAS", at), sheet("NOTES", at + 7)}},
        {"a revision a microsecond later", {sheet("_METADATAS", at), sheet("NOTES", at + 8)}},
        {"on a whole millisecond", {sheet("_METADATAS", at), sheet("NOTES", at - 655)}},
        {"a name changed", {sheet("_METADATAS", at), sheet("NOTEZ", at - 655)}},
        {"a sheet more", {sheet("_METADATAS", at), sheet("NOTEZ", at - 655), sheet("ITEMS", at + 1)}},
        {"the same in another order", {sheet("ITEMS", at + 1), sheet("NOTEZ", at - 655), sheet("_METADATAS", at)}},
        {"a sheet fewer", {sheet("ITEMS", at + 1), sheet("NOTEZ", at - 655)}},
        {"none", {}},
        {"one with the name of one before", {sheet("ITEMS", at + 1)}},
        {"names past ASCII", {sheet("\xc3\x89t\xc3\xa9", at), sheet("\xf0\x9f\x93\x8e", at), sheet("z", at)}},
        {"none again", {}},
    };
    for (const auto& [what, sheets] : lists) {
        SCOPED_TRACE(what);
        // Builds the part of a spreadsheet reply the client reads, with the times written by the
        // service's own isoTime, and lets the client's function work from that text. The two sides
        // therefore have to agree on how a time is written, not just on its value.
        json dto = {{"sheets", json::array()}};
        for (const auto& info : sheets)
            dto["sheets"].push_back({{"name", info.name}, {"updatedAt", Service::isoTime(info.updatedAt)}});
        EXPECT_EQ(Service::dataChecksumOf(sheets), dataChecksumOf(dto.dump()).toStdString());
    }
}

}  // namespace
}  // namespace gridlark::test

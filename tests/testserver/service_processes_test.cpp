// Two service processes on one data folder, as a team runs several behind one address: what one
// writes, the other reads at once, and a write made from what was read before it meets 409
// through either.
#include "testserver/service_test_support.h"

#include "support/postgres_server.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace gridlark::test {
namespace service_processes_test {

struct Through {
    const TestServer& server;
    const ServerSession& owner;
    long long spreadsheet;
    long long sheet;

    json sync(std::optional<long long> version) const {
        json body = {{"sheetId", sheet}};
        if (version) body["lastKnownVersion"] = *version;
        const auto reply = server.request("POST", "sheets/sync", owner.token, body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parsed(reply);
    }
    int write(const json& operations, const std::string& checksum) const {
        const auto reply =
            server.request("POST", "sheets/batchUpdate", owner.token, json{{"operations", operations}}.dump(),
                           {{"Gridlark-Data-Checksum", checksum}});
        EXPECT_TRUE(reply.status == 200 || reply.status == 409) << operations.dump() << "\n" << reply.body;
        return reply.status;
    }
    std::string checksum() const { return server.dataChecksum(owner, spreadsheet).toStdString(); }
    // Creates the sheet `name` through this process and keeps its id.
    void createSheet(const std::string& name) {
        ASSERT_EQ(
            write({{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet}, {"sheetName", name}}},
                  checksum()),
            200);
        const json dto = parsed(server.request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner.token));
        for (const auto& listed : dto.at("sheets"))
            if (listed.at("name") == name) sheet = listed.at("id").get<long long>();
        ASSERT_GT(sheet, 0);
    }
    // The sheet read whole, and its cell checksum.
    std::pair<Matrix, std::string> whole() const {
        SheetCopy copy;
        const json reply = sync(std::nullopt);
        copy.apply(reply);
        return {copy.rows, reply.at("checksum").get<std::string>()};
    }
};

// A process on PostgreSQL holding the sheet ITEMS with the row k0, and its database's name.
struct OneSheetOnPostgres {
    static TestServerOptions options() {
        TestServerOptions options;
        options.database = TestDatabase::postgresql;
        return options;
    }
    TestServer server{options()};
    const ServerSession owner = server.createUser(QStringLiteral("owner"));
    const long long spreadsheet = server.createSpreadsheet(owner);
    Through a{server, owner, spreadsheet, 0};
    std::string name;

    // Fatal failures are the caller's to check (ASSERT_NO_FATAL_FAILURE).
    void fill() {
        ASSERT_NO_FATAL_FAILURE(a.createSheet("ITEMS"));
        ASSERT_EQ(
            a.write({{{"type", "APPEND_ROWS"}, {"sheetId", a.sheet}, {"rows", Matrix{{"k0", "0"}}}}}, a.checksum()),
            200);
        name = server.postgresDatabase();
        ASSERT_FALSE(name.empty());
    }
};

TEST(ServiceProcessesTest, TwoProcessesOnOneFolderReadEachOthersWritesAndTakeTurns) {
    TestServer first;
    TestServerOptions options;
    options.extraArguments = {QStringLiteral("--data"), first.dataDir() + QStringLiteral("/service")};
    TestServer second(options);

    const ServerSession owner = first.createUser(QStringLiteral("owner"));
    const long long spreadsheet = first.createSpreadsheet(owner);
    Through a{first, owner, spreadsheet, 0};
    ASSERT_NO_FATAL_FAILURE(a.createSheet("ITEMS"));
    const Through b{second, owner, spreadsheet, a.sheet};
    auto append = [&](const std::vector<std::string>& row) {
        return json::array({{{"type", "APPEND_ROWS"}, {"sheetId", a.sheet}, {"rows", json::array({json(row)})}}});
    };

    ASSERT_EQ(a.write(append({"k1", "one"}), a.checksum()), 200);
    // The second process holds the sheet from here on.
    SheetCopy copy;
    copy.apply(b.sync(std::nullopt));
    EXPECT_EQ(copy.rows, (Matrix{{"k1", "one"}}));

    // Written through the first: the second's delta and whole reads have it, with the first's checksum.
    const std::string before = b.checksum();
    ASSERT_EQ(a.write(append({"k2", "two"}), a.checksum()), 200);
    const json delta = b.sync(copy.version);
    EXPECT_FALSE(delta.value("isFullSync", true));
    copy.apply(delta);
    EXPECT_EQ(copy.rows, (Matrix{{"k1", "one"}, {"k2", "two"}}));
    EXPECT_EQ(b.whole(), a.whole());
    EXPECT_EQ(delta.at("checksum"), a.whole().second);

    // A write through the second made from what it read before that one: refused, nothing applied.
    EXPECT_EQ(b.write(append({"k3", "stale"}), before), 409);
    EXPECT_EQ(a.whole().first, (Matrix{{"k1", "one"}, {"k2", "two"}}));

    // Written through the second from a fresh read: the first reads it by delta, keyed rows included.
    const json update = json::array({{{"type", "UPDATE_ROW"}, {"sheetId", a.sheet}, {"values", {"k1", "ONE"}}}});
    ASSERT_EQ(b.write(update, b.checksum()), 200);
    SheetCopy other;
    other.apply(a.sync(std::nullopt));
    EXPECT_EQ(other.rows, (Matrix{{"k1", "ONE"}, {"k2", "two"}}));
    const json removal = json::array(
        {{{"type", "DELETE_ROWS"}, {"sheetId", 0}, {"deleteRows", {{{"sheetId", a.sheet}, {"expectedId", "k2"}}}}}});
    ASSERT_EQ(a.write(removal, a.checksum()), 200);
    copy.apply(b.sync(copy.version));
    EXPECT_EQ(copy.rows, (Matrix{{"k1", "ONE"}}));
    EXPECT_EQ(b.whole(), a.whole());
}

// A process starting on a folder others run on removes only what none of them can still be using:
// files of no committed row and folders of no staged import once older than any write in flight,
// and the render folders of processes that have ended; a running process's file in flight, its
// staged import and its render in progress stay.
TEST(ServiceProcessesTest, AStartKeepsWhatRunningProcessesUseAndRemovesOldLeftovers) {
    TestServer first;
    const ServerSession owner = first.createUser(QStringLiteral("owner"));
    const long long spreadsheet = first.createSpreadsheet(owner);
    Through a{first, owner, spreadsheet, 0};
    ASSERT_NO_FATAL_FAILURE(a.createSheet("ITEMS"));
    const std::string sheetPath = "sheets/" + std::to_string(a.sheet);
    const auto extracted =
        first.upload(sheetPath + "/import/extract", owner.token, zipArchive({{"data.csv", "k1,one\n"}}), "import.zip");
    ASSERT_EQ(extracted.status, 200) << extracted.body;
    const std::string token = parsed(extracted).at("stagingToken");

    const std::filesystem::path folder = first.serviceFolder().toStdString();
    std::filesystem::path ownRender;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "render"))
        if (entry.path().extension() == ".lock") ownRender = folder / "render" / entry.path().stem();
    ASSERT_FALSE(ownRender.empty()) << "the first process holds no render folder";
    struct Leftover {
        std::filesystem::path path;
        bool folder;
        bool old;
        bool kept;
    };
    const std::vector<Leftover> leftovers = {
        {"media/900001", false, false, true},       // written, its row not yet committed
        {"media/900002.part", false, false, true},  // being written
        {"media/900003", false, true, false},       // of a write that never committed
        {"media/900004.part", false, true, false},  // of a write cut short
        // Named by more digits than any id has: no record's file, old or not.
        {"media/" + std::string(40, '9'), false, true, false},
        {"media/" + std::string(40, '8') + ".thumb", false, false, true},
        {"staging/unpacking", true, false, true},          // an import being unpacked
        {"staging/unpacked-long-ago", true, true, false},  // an unpacking that never committed its row
        {ownRender.lexically_relative(folder) / "in-progress", false, false, true},  // a render in progress
        {"render/p-ended", true, false, false},                                      // of a process that has ended
        {"render/pdf-older-layout", true, false, false},                             // of an older version
    };
    for (const auto& l : leftovers) {
        const auto path = folder / l.path;
        std::filesystem::create_directories(l.folder ? path : path.parent_path());
        if (!l.folder) std::ofstream(path) << "bytes";
        if (l.old)
            std::filesystem::last_write_time(path,
                                             std::filesystem::file_time_type::clock::now() - std::chrono::hours(72));
    }
    std::ofstream(folder / "render/p-ended.lock") << "";

    TestServer second(TestServerOptions{.sharedDatabase = first.databaseUrl(), .sharedFolder = first.serviceFolder()});
    for (const auto& l : leftovers) EXPECT_EQ(std::filesystem::exists(folder / l.path), l.kept) << l.path;
    EXPECT_FALSE(std::filesystem::exists(folder / "render/p-ended.lock"));

    // The import staged through the first applies through the second.
    const json body{{"mode", "add"},
                    {"stagingToken", token},
                    {"rows", Matrix{{"k1", "one"}}},
                    {"fileColumns", json::array()},
                    {"cascadeDeletes", json::array()},
                    {"referenceClears", json::array()}};
    const auto applied = second.request("POST", sheetPath + "/import/apply", owner.token, body.dump(),
                                        {{"Gridlark-Data-Checksum", a.checksum()}});
    EXPECT_EQ(applied.status, 200) << applied.body;
}

// Processes whose connections together pass the server's max_connections find new ones refused:
// each request that meets a refusal is answered at once (503), never left waiting, and the
// service serves again once the database accepts connections.
TEST(ServiceProcessesTest, ADatabaseRefusingConnectionsIsAnswered503UntilItAcceptsThemAgain) {
    TestServerOptions options;
    options.database = TestDatabase::postgresql;
    options.extraArguments = {QStringLiteral("--database-connections"), QStringLiteral("10")};
    TestServer server(options);
    const ServerSession owner = server.createUser(QStringLiteral("owner"));
    const std::string path = "spreadsheets/" + std::to_string(server.createSpreadsheet(owner));
    ASSERT_EQ(server.request("GET", path, owner.token).status, 200);
    const std::string name = server.postgresDatabase();
    ASSERT_FALSE(name.empty());
    auto& postgres = PostgresServer::shared();
    postgres.query("postgres", "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
    postgres.query("postgres",
                   "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + name + "'");
    for (int i = 0; i < 3; ++i) {
        const auto reply = server.request("GET", path, owner.token);
        EXPECT_EQ(reply.status, 503) << reply.body;
    }
    postgres.query("postgres", "ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");
    EXPECT_EQ(server.request("GET", path, owner.token).status, 200);
}

// The database ends every connection of the process (a restart, an administrator's terminate):
// the pool finds them ended as it lends them and opens new ones, each with the statements of a
// client's round prepared again, so the round after it is answered as before: the spreadsheet, a
// delta, a batch and the delta that reads it, for a session remembered before and for a new one.
TEST(ServiceProcessesTest, ConnectionsTheDatabaseEndedAreReplacedBeforeARequestMeetsThem) {
    OneSheetOnPostgres on;
    ASSERT_NO_FATAL_FAILURE(on.fill());
    auto& [server, owner, spreadsheet, a, name] = on;
    auto& postgres = PostgresServer::shared();
    const std::string ofProcess = "FROM pg_stat_activity WHERE datname = '" + name + "' AND pid <> pg_backend_pid()";
    const ServerSession other = server.signIn(QStringLiteral("owner"), QStringLiteral("user-password-1"));
    for (const ServerSession* session : {&owner, &other}) {
        SCOPED_TRACE(session == &owner ? "a remembered session" : "a session met after the restart");
        const long long before = a.sync(std::nullopt).at("version").get<long long>();
        ASSERT_NE(postgres.query("postgres", "SELECT count(pg_terminate_backend(pid)) " + ofProcess), "0");
        // The ended backends are gone before the next request (the server has closed their sockets).
        for (int wait = 0; wait < 500 && postgres.query("postgres", "SELECT count(*) " + ofProcess) != "0"; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Through through{server, *session, spreadsheet, a.sheet};
        const auto read = server.request("GET", "spreadsheets/" + std::to_string(spreadsheet), session->token);
        EXPECT_EQ(read.status, 200) << read.body;
        EXPECT_EQ(through.write({{{"type", "UPDATE_ROW"}, {"sheetId", a.sheet}, {"values", {"k0", "written"}}}},
                                through.checksum()),
                  200);
        const json delta = through.sync(before);
        EXPECT_EQ(delta.at("version").get<long long>(), before + 1);
    }
    EXPECT_EQ(a.whole().first, (Matrix{{"k0", "written"}}));
}

// Another process whose clock runs ahead stamped another spreadsheet (its revisions are written
// straight into the database here, a day ahead): a write through this process still draws a
// revision above every one handed out, as a write through that process would, so revisions keep
// growing across spreadsheets whichever process stamps them; the write's checksum rule holds.
TEST(ServiceProcessesTest, AWriteDrawsARevisionAboveOneAnotherProcessStampedAhead) {
    OneSheetOnPostgres on;
    ASSERT_NO_FATAL_FAILURE(on.fill());
    auto& [server, owner, spreadsheet, a, name] = on;
    const long long other = server.createSpreadsheet(owner);
    auto& postgres = PostgresServer::shared();
    // As a process whose clock is a day ahead leaves its write of the other spreadsheet, from a
    // connection that has ended since.
    const std::string ahead = "(SELECT max(updated_at) + 86400000000 FROM sheets)";
    postgres.query(name,
                   "UPDATE sheets SET updated_at = " + ahead + " WHERE spreadsheet_id = " + std::to_string(other));
    postgres.query(name, "UPDATE spreadsheets SET updated_at = (SELECT max(updated_at) FROM sheets) WHERE id = " +
                             std::to_string(other));
    postgres.query(name, "INSERT INTO revision_marks(slot, newest) SELECT 5000, max(updated_at) FROM sheets");
    const long long stamped = std::stoll(postgres.query(name, "SELECT max(updated_at) FROM sheets"));
    const std::string before = a.checksum();
    ASSERT_EQ(a.write({{{"type", "UPDATE_ROW"}, {"sheetId", a.sheet}, {"values", {"k0", "1"}}}}, before), 200);
    const long long written =
        std::stoll(postgres.query(name, "SELECT updated_at FROM sheets WHERE id = " + std::to_string(a.sheet)));
    EXPECT_GT(written, stamped);
    EXPECT_NE(a.checksum(), before);
    // A client still holding the checksum read before the write is refused.
    EXPECT_EQ(a.write({{{"type", "UPDATE_ROW"}, {"sheetId", a.sheet}, {"values", {"k0", "stale"}}}}, before), 409);
    EXPECT_EQ(a.whole().first, (Matrix{{"k0", "1"}}));
}

// More calls at once than the process has database connections: the calls past its turns wait
// for one, holding nothing, while those at the database hold sheets others wait for (a delta read
// holds its sheet before its transaction starts, a write the sheets of its spreadsheet after its
// own has started). All come through, and every write that is answered 200 is one version of the
// sheet.
TEST(ServiceProcessesTest, CallsPastTheDatabasesConnectionsWaitTheirTurnAndAllComeThrough) {
    TestServerOptions options;
    options.database = TestDatabase::postgresql;
    options.extraArguments = {QStringLiteral("--database-connections"),
                              QStringLiteral("10"),
                              QStringLiteral("--workers"),
                              QStringLiteral("40"),
                              QStringLiteral("--connections-per-host"),
                              QStringLiteral("100")};
    TestServer server(options);
    const ServerSession owner = server.createUser(QStringLiteral("owner"));
    const long long spreadsheet = server.createSpreadsheet(owner);
    Through a{server, owner, spreadsheet, 0};
    ASSERT_NO_FATAL_FAILURE(a.createSheet("ITEMS"));
    ASSERT_EQ(a.write({{{"type", "APPEND_ROWS"}, {"sheetId", a.sheet}, {"rows", Matrix{{"k0", "0"}, {"k1", "0"}}}}},
                      a.checksum()),
              200);
    const long long start = a.sync(std::nullopt).at("version").get<long long>();

    constexpr int kCallers = 24, kRounds = 8;
    std::atomic<int> written = 0, refused = 0;
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller)
        callers.emplace_back([&, caller] {
            for (int round = 0; round < kRounds; ++round) {
                if (caller % 2 == 1) {
                    a.sync(std::nullopt);
                    continue;
                }
                const json update = {{{"type", "UPDATE_ROW"},
                                      {"sheetId", a.sheet},
                                      {"values", {"k" + std::to_string(caller % 4 / 2), std::to_string(round)}}}};
                (a.write(update, a.checksum()) == 200 ? written : refused)++;
            }
        });
    for (auto& thread : callers) thread.join();
    EXPECT_EQ(written + refused, kCallers / 2 * kRounds);
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(a.sync(std::nullopt).at("version").get<long long>(), start + written);
}

}  // namespace service_processes_test
}  // namespace gridlark::test

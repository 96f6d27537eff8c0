// Several service processes on one PostgreSQL database and one shared data folder, as a team runs
// them: what one process writes, the other reads at once; writes through both serialise by the
// checksum rule; a process killed within a batch leaves none of it; a balancer in front of two
// processes serves one client as one service.
#include "testserver/service_test_support.h"

#include "support/balancer.h"
#include "support/postgres_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

namespace gridlark::test {
namespace service_balanced_test {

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

// One address of the service (a process or the balancer) and what a client calls through it.
struct Endpoint {
    int port = 0;

    // The reply, and in `servedBy` the balancer's name for the process that answered.
    ServerReply call(const std::string& method, const std::string& path, const QString& token,
                     const std::string& body = {}, const std::map<std::string, std::string>& headers = {},
                     std::string* servedBy = nullptr) const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        httplib::Headers all;
        if (!token.isEmpty()) all.emplace("Authorization", "Bearer " + token.toStdString());
        for (const auto& [k, v] : headers) all.emplace(k, v);
        const std::string target = "/v1/" + path;
        httplib::Result result = method == "GET"    ? client.Get(target.c_str(), all)
                                 : method == "POST" ? client.Post(target.c_str(), all, body, "application/json")
                                                    : client.Put(target.c_str(), all, body, "application/json");
        if (!result) return {};
        if (servedBy) *servedBy = result->get_header_value("X-Served-By");
        return {result->status, result->body};
    }
    std::string checksum(const QString& token, long long spreadsheet) const {
        const auto reply = call("GET", "spreadsheets/" + std::to_string(spreadsheet), token);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? dataChecksumOf(reply.body).toStdString() : std::string();
    }
    ServerReply batch(const QString& token, const json& operations, const std::string& checksum) const {
        return call("POST", "sheets/batchUpdate", token, json{{"operations", operations}}.dump(),
                    {{"Gridlark-Data-Checksum", checksum}});
    }
    // A batch sent with the checksum read just before, again while another writer gets in between.
    void write(const QString& token, long long spreadsheet, const json& operations) const {
        for (;;) {
            const auto reply = batch(token, operations, checksum(token, spreadsheet));
            if (reply.status == 409) continue;
            ASSERT_EQ(reply.status, 200) << reply.body;
            return;
        }
    }
    json sync(const QString& token, long long sheet, std::optional<long long> version = std::nullopt) const {
        json body{{"sheetId", sheet}};
        if (version) body["lastKnownVersion"] = *version;
        const auto reply = call("POST", "sheets/sync", token, body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parsed(reply);
    }
    Matrix rows(const QString& token, long long sheet) const {
        SheetCopy copy;
        copy.apply(sync(token, sheet));
        return copy.rows;
    }
    long long sheetId(const QString& token, long long spreadsheet, const std::string& name) const {
        const json dto = parsed(call("GET", "spreadsheets/" + std::to_string(spreadsheet), token));
        for (const auto& sheet : dto.at("sheets"))
            if (sheet.at("name") == name) return sheet.at("id").get<long long>();
        return -1;
    }
};

Endpoint endpointOf(const TestServer& server) { return {server.port()}; }

json updateOf(long long sheet, const std::string& label, const std::string& key) {
    return {{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", json::array({label, key})}};
}

// Two processes of one service: the second on the first's database and data folder.
class ServiceBalancedTest : public ::testing::Test {
protected:
    void SetUp() override {
        owner_ = first_.createUser(QStringLiteral("owner"));
        spreadsheet_ = first_.createSpreadsheet(owner_);
        const Endpoint first = endpointOf(first_);
        first.write(
            owner_.token, spreadsheet_,
            {{{"type", "APPEND_ROWS"},
              {"sheetId", first.sheetId(owner_.token, spreadsheet_, "_METADATAS")},
              {"rows", kOutline}},
             {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "ITEMS"}}});
        items_ = first.sheetId(owner_.token, spreadsheet_, "ITEMS");
    }

    TestServer first_{TestServerOptions{.database = TestDatabase::postgresql}};
    TestServer second_{TestServerOptions{.database = TestDatabase::postgresql,
                                         .sharedDatabase = first_.databaseUrl(),
                                         .sharedFolder = first_.serviceFolder()}};
    ServerSession owner_;
    long long spreadsheet_ = 0;
    long long items_ = 0;
};

// A write through one process is what the other answers next: its delta, its checksum, and the
// 409 for a writer whose checksum predates it.
TEST_F(ServiceBalancedTest, AWriteThroughOneProcessIsSeenAtOnceThroughTheOther) {
    const Endpoint first = endpointOf(first_), second = endpointOf(second_);
    SheetCopy copy;
    copy.apply(second.sync(owner_.token, items_));
    const std::string before = second.checksum(owner_.token, spreadsheet_);
    ASSERT_EQ(
        first
            .batch(owner_.token,
                   {{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"Apple", "k1"}, {"Pear", "k2"}}}}},
                   before)
            .status,
        200);
    const json delta = second.sync(owner_.token, items_, copy.version);
    EXPECT_FALSE(delta.value("isFullSync", false));
    copy.apply(delta);
    EXPECT_EQ(copy.rows, (Matrix{{"Apple", "k1"}, {"Pear", "k2"}}));
    EXPECT_EQ(delta.value("checksum", ""), copy.checksum());

    // The checksum read before the first write is stale for the second process too.
    EXPECT_EQ(second.batch(owner_.token, json::array({updateOf(items_, "Poire", "k2")}), before).status, 409);
    const std::string now = second.checksum(owner_.token, spreadsheet_);
    EXPECT_NE(now, before);
    ASSERT_EQ(second.batch(owner_.token, json::array({updateOf(items_, "Poire", "k2")}), now).status, 200);
    EXPECT_EQ(first.batch(owner_.token, json::array({updateOf(items_, "Pomme", "k1")}), now).status, 409);
    EXPECT_EQ(first.rows(owner_.token, items_), (Matrix{{"Apple", "k1"}, {"Poire", "k2"}}));
    // A session made through one process signs the other's calls; a media uploaded through one
    // downloads through the other, from the shared folder.
    const auto upload =
        first_.upload("media/spreadsheet/" + std::to_string(spreadsheet_), owner_.token, pngBytes(8, 8));
    ASSERT_EQ(upload.status, 201) << upload.body;
    const auto media = parsed(upload).at("id").get<long long>();
    const auto download = second.call(
        "GET", "media/spreadsheet/" + std::to_string(spreadsheet_) + "/media/" + std::to_string(media) + "/download",
        owner_.token);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, pngBytes(8, 8));
}

// Writes as a balancer going round sends them: the sheet's last write through either process, the
// client's checksum read through either, maybe another write after that read, and the write
// through either, as a batch or as the row call. Whatever each process knows of the spreadsheet
// (current, behind by the other's writes, or current as of the client's stale read), the answer
// is one process's: 200 from a checksum read after the last write, 409 from one read before it,
// each with one text; and both processes then give the same revision, checksum, rows and delta.
TEST_F(ServiceBalancedTest, AWriteThroughEitherProcessAnswersAsOneProcessWould) {
    const Endpoint first = endpointOf(first_), second = endpointOf(second_);
    const Endpoint* const processes[] = {&first, &second};
    const QString token = owner_.token;
    first.write(token, spreadsheet_,
                {{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"start", "k1"}}}}});
    // The ITEMS sheet's revision as read through a process.
    auto revision = [&](const Endpoint& through) {
        const json dto = parsed(through.call("GET", "spreadsheets/" + std::to_string(spreadsheet_), token));
        for (const auto& sheet : dto.at("sheets"))
            if (sheet.at("id") == items_) return sheet.at("updatedAt").get<std::string>();
        return std::string();
    };
    SheetCopy copy;
    copy.apply(first.sync(token, items_));
    std::map<std::pair<bool, int>, std::string> texts;  // the answer's text by call and status
    int made = 0;
    for (const bool rowCall : {false, true})
        for (const int last : {0, 1})
            for (const int read : {0, 1})
                for (const int between : {-1, 0, 1})
                    for (const int through : {0, 1}) {
                        SCOPED_TRACE(std::string(rowCall ? "row call" : "batch") + ", last write through " +
                                     std::to_string(last) + ", read through " + std::to_string(read) +
                                     ", then written through " + std::to_string(between) + ", written through " +
                                     std::to_string(through));
                        const std::string label = "w" + std::to_string(++made);
                        processes[last]->write(token, spreadsheet_,
                                               json::array({updateOf(items_, label + "-last", "k1")}));
                        const std::string seen = processes[read]->checksum(token, spreadsheet_);
                        std::string expected = label + "-last";
                        if (between >= 0) {
                            expected = label + "-between";
                            processes[between]->write(token, spreadsheet_,
                                                      json::array({updateOf(items_, expected, "k1")}));
                        }
                        copy.apply(first.sync(token, items_, copy.version));
                        const std::string before = revision(first);
                        const ServerReply reply =
                            rowCall
                                ? processes[through]->call("PUT", "sheets/" + std::to_string(items_) + "/rows", token,
                                                           json{{"values", {label, "k1"}}}.dump(),
                                                           {{"Gridlark-Data-Checksum", seen}})
                                : processes[through]->batch(token, json::array({updateOf(items_, label, "k1")}), seen);
                        EXPECT_EQ(reply.status, between < 0 ? 200 : 409) << reply.body;
                        const auto [text, known] = texts.emplace(std::pair(rowCall, reply.status), reply.body);
                        EXPECT_EQ(reply.body, text->second);
                        if (reply.status == 200) expected = label;
                        // Through both: one revision (a new one only for a write), one checksum, the
                        // rows, and the write's delta from the copy made before it.
                        const std::string after = revision(first);
                        EXPECT_EQ(revision(second), after);
                        EXPECT_EQ(after == before, reply.status != 200) << before << " " << after;
                        EXPECT_EQ(first.checksum(token, spreadsheet_), second.checksum(token, spreadsheet_));
                        const json deltas[] = {first.sync(token, items_, copy.version),
                                               second.sync(token, items_, copy.version)};
                        EXPECT_EQ(deltas[0], deltas[1]);
                        EXPECT_FALSE(deltas[0].value("isFullSync", true));
                        copy.apply(deltas[0]);
                        EXPECT_EQ(copy.rows, (Matrix{{expected, "k1"}}));
                    }
    // Both answers met for both calls.
    EXPECT_EQ(texts.size(), 4u);
}

// Two clients write at once, each through its own process, retrying on the 409 as the application
// does; a third follows by delta through either in turn. The end is the state one process gives
// the same writes (they touch rows of their own, so every order ends alike), and the follower's
// copy and each checksum it was given agree with it all along.
TEST_F(ServiceBalancedTest, TwoWritersThroughTwoProcessesEndWhereOneProcessEndsAndAFollowerKeepsUp) {
    const Endpoint first = endpointOf(first_), second = endpointOf(second_);
    Matrix start;
    for (int i = 0; i < 20; ++i) start.push_back({"start", "k" + std::to_string(i)});
    first.write(owner_.token, spreadsheet_, {{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", start}}});
    constexpr int kRounds = 12;
    // Writer "a" updates k0..k9 and puts a row on top each round; writer "b" updates k10..k19,
    // appends a row each round and removes k15..k19 at its last.
    auto writer = [&](const Endpoint& through, char name, int from) {
        for (int round = 0; round < kRounds; ++round) {
            json operations = json::array();
            for (int i = from; i < from + 10; ++i)
                operations.push_back(
                    updateOf(items_, std::string(1, name) + std::to_string(round), "k" + std::to_string(i)));
            const std::string key = std::string(1, name) + "-row" + std::to_string(round);
            if (name == 'a')
                operations.push_back({{"type", "INSERT_ROWS"},
                                      {"sheetId", items_},
                                      {"insertRows", {{{"rowIndex", 0}, {"values", {"new", key}}}}}});
            else
                operations.push_back({{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"new", key}}}});
            if (name == 'b' && round == kRounds - 1) {
                json removals = json::array();
                for (int i = 15; i < 20; ++i)
                    removals.push_back({{"sheetId", items_}, {"expectedId", "k" + std::to_string(i)}});
                operations.push_back({{"type", "DELETE_ROWS"}, {"sheetId", 0}, {"deleteRows", removals}});
            }
            through.write(owner_.token, spreadsheet_, operations);
        }
    };
    std::atomic<bool> writing = true;
    SheetCopy follower;
    follower.apply(first.sync(owner_.token, items_));
    std::vector<std::string> disagreements;
    std::thread reader([&] {
        bool viaFirst = false;
        bool last = false;
        while (!last) {
            last = !writing;  // one more read once the writers are done
            const json delta = (viaFirst ? first : second).sync(owner_.token, items_, follower.version);
            viaFirst = !viaFirst;
            try {
                follower.apply(delta);
            } catch (const std::out_of_range&) {
                disagreements.push_back("a delta that does not apply to the copy it was asked for");
                follower = {};
                follower.apply(first.sync(owner_.token, items_));
                continue;
            }
            if (delta.value("checksum", "") != follower.checksum())
                disagreements.push_back("a checksum other than the copy's");
        }
    });
    std::thread a([&] { writer(first, 'a', 0); });
    std::thread b([&] { writer(second, 'b', 10); });
    a.join();
    b.join();
    writing = false;
    reader.join();
    EXPECT_TRUE(disagreements.empty()) << disagreements.front();

    Matrix expected;
    for (int round = kRounds - 1; round >= 0; --round) expected.push_back({"new", "a-row" + std::to_string(round)});
    for (int i = 0; i < 15; ++i)
        expected.push_back({std::string(1, i < 10 ? 'a' : 'b') + std::to_string(kRounds - 1), "k" + std::to_string(i)});
    for (int round = 0; round < kRounds; ++round) expected.push_back({"new", "b-row" + std::to_string(round)});
    EXPECT_EQ(first.rows(owner_.token, items_), expected);
    EXPECT_EQ(second.rows(owner_.token, items_), expected);
    EXPECT_EQ(follower.rows, expected);
}

// Each sheet's rows cell for cell (a row's empty cells at its end included), as the spreadsheet's
// archive holds them.
std::map<std::string, std::string> sheetsOfArchive(const Endpoint& through, const QString& token,
                                                   long long spreadsheet) {
    const auto reply = through.call("GET", "spreadsheets/" + std::to_string(spreadsheet) + "/export/zip", token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<std::string, std::string> sheets;
    for (auto& [name, bytes] : unzip(QByteArray::fromStdString(reply.body)))
        if (name.starts_with("sheets/") || name == "manifest.json") sheets.emplace(name, std::move(bytes));
    return sheets;
}

json insertsAt(long long sheet, const std::vector<std::pair<int, std::vector<std::string>>>& rows) {
    json list = json::array();
    for (const auto& [index, values] : rows) list.push_back({{"rowIndex", index}, {"values", values}});
    return {{"type", "INSERT_ROWS"}, {"sheetId", sheet}, {"insertRows", list}};
}

json removalsOf(long long sheet, const std::vector<std::string>& keys) {
    json list = json::array();
    for (const auto& key : keys) list.push_back({{"sheetId", sheet}, {"expectedId", key}});
    return {{"type", "DELETE_ROWS"}, {"sheetId", 0}, {"deleteRows", list}};
}

// A spreadsheet of its own with the outline's ITEMS and these rows in it; returns the ITEMS sheet.
long long itemsWith(const Endpoint& through, const QString& token, long long spreadsheet, const Matrix& rows) {
    through.write(
        token, spreadsheet,
        {{{"type", "APPEND_ROWS"}, {"sheetId", through.sheetId(token, spreadsheet, "_METADATAS")}, {"rows", kOutline}},
         {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet}, {"sheetName", "ITEMS"}}});
    const long long items = through.sheetId(token, spreadsheet, "ITEMS");
    through.write(token, spreadsheet, {{{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", rows}}});
    return items;
}

// Clients that all read the spreadsheet, then all write it at once: through one process or
// through two, one batch is applied whole and every other gets the 409 of the checksum rule,
// round after round, and the sheet ends as the winners' batches alone leave it.
TEST_F(ServiceBalancedTest, WritersFromOneReadLeaveOneWinnerThroughOneProcessOrTwo) {
    const Endpoint first = endpointOf(first_), second = endpointOf(second_);
    constexpr int kWriters = 6, kRounds = 4;
    std::vector<int> oneWinner(kWriters, 409);
    oneWinner.front() = 200;
    for (const bool twoProcesses : {false, true}) {
        SCOPED_TRACE(twoProcesses ? "through two processes" : "through one process");
        const long long spreadsheet = first_.createSpreadsheet(owner_);
        Matrix expected;
        for (int i = 0; i < 10; ++i) expected.push_back({"start", "k" + std::to_string(i)});
        const long long items = itemsWith(first, owner_.token, spreadsheet, expected);
        for (int round = 0; round < kRounds; ++round) {
            const std::string checksum = first.checksum(owner_.token, spreadsheet);
            std::vector<int> statuses(kWriters, 0);
            std::latch start(kWriters);
            std::vector<std::thread> writers;
            auto label = [round](int writer) { return "w" + std::to_string(writer) + "-r" + std::to_string(round); };
            for (int w = 0; w < kWriters; ++w)
                writers.emplace_back([&, w] {
                    json operations = json::array();
                    for (int i = 0; i < 10; ++i)
                        operations.push_back(updateOf(items, label(w), "k" + std::to_string(i)));
                    operations.push_back(
                        {{"type", "APPEND_ROWS"}, {"sheetId", items}, {"rows", Matrix{{label(w), "new-" + label(w)}}}});
                    const Endpoint& through = twoProcesses && w % 2 ? second : first;
                    start.arrive_and_wait();
                    statuses[std::size_t(w)] = through.batch(owner_.token, operations, checksum).status;
                });
            for (auto& writer : writers) writer.join();
            const int winner = int(std::find(statuses.begin(), statuses.end(), 200) - statuses.begin());
            std::sort(statuses.begin(), statuses.end());
            ASSERT_EQ(statuses, oneWinner) << "round " << round;
            for (int i = 0; i < 10; ++i) expected[std::size_t(i)][0] = label(winner);
            expected.push_back({label(winner), "new-" + label(winner)});
        }
        EXPECT_EQ(first.rows(owner_.token, items), expected);
        EXPECT_EQ(second.rows(owner_.token, items), expected);
    }
}

// While one client writes every row of a sheet batch after batch (a row added by one batch and
// removed by the next) and another writes a spreadsheet of its own through the same process, no
// reader ever sees part of a batch: every whole read and every copy followed by delta, through the
// writing process or the other, shows the rows of one batch, with the checksum of those rows.
TEST_F(ServiceBalancedTest, ReadersDuringWritesSeeWholeBatchesOnly) {
    const Endpoint first = endpointOf(first_), second = endpointOf(second_);
    const QString token = owner_.token;
    constexpr int kRows = 20, kRounds = 12;
    // Round r labels every row "r<r>"; an odd round adds the row "extra", the next removes it.
    auto roundOf = [](int round) {
        Matrix rows;
        for (int i = 0; i < kRows; ++i) rows.push_back({"r" + std::to_string(round), "k" + std::to_string(i)});
        if (round % 2) rows.push_back({"r" + std::to_string(round), "extra"});
        return rows;
    };
    auto batchOf = [](long long sheet, int round) {
        json operations = json::array();
        for (int i = 0; i < kRows; ++i)
            operations.push_back(updateOf(sheet, "r" + std::to_string(round), "k" + std::to_string(i)));
        if (round % 2)
            operations.push_back({{"type", "APPEND_ROWS"},
                                  {"sheetId", sheet},
                                  {"rows", Matrix{{"r" + std::to_string(round), "extra"}}}});
        else
            operations.push_back(removalsOf(sheet, {"extra"}));
        return operations;
    };
    first.write(token, spreadsheet_, {{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", roundOf(0)}}});
    const long long otherSpreadsheet = first_.createSpreadsheet(owner_);
    const long long otherItems = itemsWith(first, token, otherSpreadsheet, roundOf(0));

    std::atomic<bool> writing = true;
    std::mutex found;
    std::vector<std::string> problems;
    auto problem = [&](const std::string& what) {
        std::lock_guard guard(found);
        problems.push_back(what);
    };
    auto wholeBatch = [&](const Matrix& rows) {
        for (int round = 0; round <= kRounds; ++round)
            if (rows == roundOf(round)) return true;
        return false;
    };
    auto reader = [&](const Endpoint& through, bool byDelta) {
        SheetCopy copy;
        for (bool last = false; !last;) {
            last = !writing;
            const json reply = through.sync(token, items_, byDelta ? copy.version : std::nullopt);
            if (!byDelta) copy = {};
            try {
                copy.apply(reply);
            } catch (const std::out_of_range&) {
                problem("a delta that does not apply to the copy it was asked for");
                copy = {};
                continue;
            }
            if (!wholeBatch(copy.rows)) problem("rows of no single batch: " + json(copy.rows).dump());
            if (reply.value("checksum", "") != copy.checksum()) problem("a checksum other than the rows'");
        }
    };
    std::vector<std::thread> threads;
    for (const Endpoint* through : {&first, &second})
        for (const bool byDelta : {false, true}) threads.emplace_back(reader, *through, byDelta);
    std::thread other([&] {
        for (int round = 1; round <= kRounds; ++round) first.write(token, otherSpreadsheet, batchOf(otherItems, round));
    });
    for (int round = 1; round <= kRounds; ++round) first.write(token, spreadsheet_, batchOf(items_, round));
    other.join();
    writing = false;
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(second.rows(token, items_), roundOf(kRounds));
    EXPECT_EQ(first.rows(token, otherItems), roundOf(kRounds));
}

// A process that holds the sheets while the other writes them brings its copy up to date from the
// change log: after each write its delta, checksum and version, and every row cell for cell, are
// those of the writer and of a process that reads them afresh, and writes made through it after
// it followed (by key, with a key column the schema moved; rows placed between others) land where
// a fresh process finds them. A change of columns and a log that no longer reaches back to its
// copy make it read the sheet again, with the same result.
TEST_F(ServiceBalancedTest, AProcessFollowingTheOthersWritesHoldsWhatAFreshProcessReads) {
    const Endpoint first = endpointOf(first_), second = endpointOf(second_);
    const QString token = owner_.token;
    const long long outline = first.sheetId(token, spreadsheet_, "_METADATAS");
    // Both processes hold every sheet from here on.
    sheetsOfArchive(first, token, spreadsheet_);
    sheetsOfArchive(second, token, spreadsheet_);
    std::vector<std::pair<int, std::vector<std::string>>> crowded;
    for (int i = 0; i < 60; ++i) crowded.push_back({1, {"crowd", "c" + std::to_string(i)}});
    std::vector<std::string> crowdKeys;
    for (int i = 0; i < 60; i += 3) crowdKeys.push_back("c" + std::to_string(i));
    crowdKeys.push_back("k2");
    crowdKeys.push_back("k2");
    const Matrix newKeyColumn = {{"", "COLUMN"},
                                 {"", "", "NAME", "NOTE"},
                                 {"", "", "LABEL", "Note"},
                                 {"", "", "TYPE", "STRING"},
                                 {"", "", "PRIMARY_KEY", "TRUE"}};
    struct Step {
        const char* what;
        json operations;
        bool bySecond = false;  // written through the second process, followed by the first
        bool delta = true;      // the follower's clients are answered by delta
        bool fresh = false;     // compared with a process started afresh too
    };
    const std::vector<Step> steps = {
        {"rows appended, some with empty cells at their end",
         {{{"type", "APPEND_ROWS"},
           {"sheetId", items_},
           {"rows", Matrix{{"Apple", "k1", ""}, {"", "k2"}, {"Pear", "k3", "x"}, {"", "", ""}, {"Plum", "k4", "y"}}}}}},
        {"rows updated, one narrower and one wider",
         {updateOf(items_, "Apple2", "k1"),
          {{"type", "UPDATE_ROW"}, {"sheetId", items_}, {"values", {"Pear2", "k3", "x", "extra"}}}}},
        {"rows inserted, one holding the new row's marker as a text",
         json::array({insertsAt(items_, {{0, {"top", "k0"}}, {2, {"row_inserted", "k9", ""}}})})},
        {"rows inserted at one place until the rows are numbered again", json::array({insertsAt(items_, crowded)})},
        {"rows removed, one key given twice", json::array({removalsOf(items_, crowdKeys)})},
        {"the schema moves the key to a new third column",
         {{{"type", "APPEND_ROWS"}, {"sheetId", outline}, {"rows", newKeyColumn}}}},
        {"written by the new key and between rows through the follower",
         {{{"type", "UPDATE_ROW"}, {"sheetId", items_}, {"values", {"Pear3", "k-other", "x"}}},
          insertsAt(items_, {{4, {"between", "k5", "z"}}, {4, {"", "", ""}}}),
          removalsOf(items_, {"y"})},
         true,
         true,
         true},
        {"a column inserted",
         {{{"type", "INSERT_COLUMN"}, {"sheetId", items_}, {"columnIndex", 1}, {"values", {"a", "b"}}}}},
        {"the sheet cleared and filled again",
         {{{"type", "CLEAR_SHEET"}, {"sheetId", items_}},
          {{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"only", "", "k1"}}}}},
         false,
         false,
         true},
    };
    SheetCopy copies[2];
    for (int i = 0; i < 2; ++i) copies[i].apply((i ? second : first).sync(token, items_));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const Endpoint& writer = step.bySecond ? second : first;
        const Endpoint& follower = step.bySecond ? first : second;
        SheetCopy& copy = copies[step.bySecond ? 0 : 1];
        writer.write(token, spreadsheet_, step.operations);
        const json delta = follower.sync(token, items_, copy.version);
        EXPECT_EQ(!delta.value("isFullSync", true), step.delta);
        copy.apply(delta);
        auto expectAsRead = [&](const Endpoint& reference) {
            SheetCopy whole;
            const json full = reference.sync(token, items_);
            whole.apply(full);
            // A copy made whole pads every row to the widest; one that follows deltas keeps an
            // empty row inserted between others empty.
            auto padded = [](Matrix rows) {
                std::size_t width = 0;
                for (const auto& row : rows) width = std::max(width, row.size());
                for (auto& row : rows) row.resize(width);
                return rows;
            };
            EXPECT_EQ(padded(copy.rows), whole.rows);
            EXPECT_EQ(copy.version, whole.version);
            EXPECT_EQ(delta.at("checksum"), full.at("checksum"));
            EXPECT_EQ(sheetsOfArchive(follower, token, spreadsheet_), sheetsOfArchive(reference, token, spreadsheet_));
        };
        expectAsRead(writer);
        if (step.fresh) {
            const TestServer fresh(TestServerOptions{.database = TestDatabase::postgresql,
                                                     .sharedDatabase = first_.databaseUrl(),
                                                     .sharedFolder = first_.serviceFolder()});
            expectAsRead(endpointOf(fresh));
        }
        copies[step.bySecond ? 1 : 0].apply(writer.sync(token, items_, copies[step.bySecond ? 1 : 0].version));
    }
    EXPECT_EQ(copies[1].rows, (Matrix{{"only", "", "k1"}}));
}

// Whether a connection other than the asking one holds a transaction that has written: the batch
// being stored.
bool storingABatch(const std::string& database) {
    return PostgresServer::shared().query(database,
                                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                          "AND pid <> pg_backend_pid() AND backend_xid IS NOT NULL") != "0";
}

// A process killed while it stores a large batch leaves none of it; the other process goes on
// serving and writing, and the killed one comes back to the same state.
TEST_F(ServiceBalancedTest, AProcessKilledWithinABatchLeavesNoneOfItAndTheOtherGoesOn) {
    const Endpoint first = endpointOf(first_), second = endpointOf(second_);
    first.write(owner_.token, spreadsheet_,
                {{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"kept", "k0"}}}}});
    const std::string before = second.checksum(owner_.token, spreadsheet_);
    SheetCopy copy;
    copy.apply(second.sync(owner_.token, items_));

    Matrix many;
    for (int i = 0; i < 60000; ++i) many.push_back({"bulk " + std::to_string(i), "b" + std::to_string(i)});
    const std::string body =
        json{{"operations", {{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", many}}}}}.dump();
    std::atomic<int> status = -1;
    std::thread sender([&] {
        status =
            first.call("POST", "sheets/batchUpdate", owner_.token, body, {{"Gridlark-Data-Checksum", before}}).status;
    });
    while (status == -1 && !storingABatch(first_.postgresDatabase())) std::this_thread::yield();
    first_.kill();
    sender.join();
    ASSERT_EQ(status, 0) << "the batch ended before its process could be killed within it";

    // Nothing of it: same rows, same checksum, no change since the copy's version.
    EXPECT_EQ(second.rows(owner_.token, items_), (Matrix{{"kept", "k0"}}));
    EXPECT_EQ(second.checksum(owner_.token, spreadsheet_), before);
    const json delta = second.sync(owner_.token, items_, copy.version);
    EXPECT_TRUE(delta.at("changes").empty()) << delta.dump();
    ASSERT_EQ(second.batch(owner_.token, json::array({updateOf(items_, "after", "k0")}), before).status, 200);
    first_.start();
    EXPECT_EQ(endpointOf(first_).rows(owner_.token, items_), (Matrix{{"after", "k0"}}));
}

// A client that knows only the balancer's address: it signs in, writes, follows by delta and
// moves media while its calls alternate between the processes.
// A process keeps the sessions it found and has the database confirm each with the request's first
// statement: a member signed out, whose right was taken or whose account changed through the other
// process is answered by the next request through this one as a fresh look-up answers it (a batch,
// whose body is read once, is told to come again when only the account changed), and a refused
// batch writes nothing.
TEST_F(ServiceBalancedTest, ASessionChangedThroughOneProcessHoldsAtOnceThroughTheOther) {
    const Endpoint first = endpointOf(first_), second = endpointOf(second_);
    const ServerSession admin = second_.admin();
    const std::string spreadsheetPath = "spreadsheets/" + std::to_string(spreadsheet_);
    struct Case {
        const char* name;
        std::function<ServerReply(const ServerSession&)> change;
        int batch, read, sync;
    };
    const std::vector<Case> cases = {
        {"signed out",
         [&](const ServerSession& member) { return second_.request("POST", "auth/logout", member.token); }, 401, 401,
         401},
        {"right taken",
         [&](const ServerSession& member) {
             return second_.request("DELETE", spreadsheetPath + "/permissions/" + member.username.toStdString(),
                                    owner_.token);
         },
         404, 403, 404},
        {"renamed",
         [&](const ServerSession& member) {
             return second_.request("PUT", "users/" + std::to_string(member.userId), admin.token,
                                    json{{"username", member.username.toStdString() + "x"}}.dump());
         },
         503, 200, 200},
    };
    const std::string syncBody = json{{"sheetId", items_}}.dump();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerSession member = first_.createUser(QStringLiteral("member%1").arg(round++));
        ASSERT_EQ(second_
                      .request("POST", spreadsheetPath + "/permissions", owner_.token,
                               json{{"username", member.username.toStdString()}, {"permissionType", "EDIT"}}.dump())
                      .status,
                  200);
        auto append = [&](const std::string& label) {
            return json::array({{{"type", "APPEND_ROWS"},
                                 {"sheetId", items_},
                                 {"rows", Matrix{{label, member.username.toStdString() + label}}}}});
        };
        // Found by the first process on each route, the batch's target remembered too.
        const std::string checksum = first.checksum(member.token, spreadsheet_);
        first.sync(member.token, items_);
        ASSERT_EQ(first.batch(member.token, append("before"), checksum).status, 200);

        const auto changed = c.change(member);
        ASSERT_TRUE(changed.status == 200 || changed.status == 204) << changed.body;
        const auto written = first.batch(member.token, append("after"), second.checksum(owner_.token, spreadsheet_));
        EXPECT_EQ(written.status, c.batch) << written.body;
        EXPECT_EQ(first.call("GET", spreadsheetPath, member.token).status, c.read);
        EXPECT_EQ(first.call("POST", "sheets/sync", member.token, syncBody).status, c.sync);
        int afterRows = 0;
        for (const auto& row : second.rows(owner_.token, items_)) afterRows += row.front() == "after";
        EXPECT_EQ(afterRows, 0);
        // Again, now looked up anew: what a fresh process answers.
        EXPECT_EQ(first.call("GET", spreadsheetPath, member.token).status, c.read);
    }
}

TEST_F(ServiceBalancedTest, ABalancerInFrontOfTwoProcessesServesOneClientAsOneService) {
    Balancer balancer({first_.port(), second_.port()});
    const Endpoint service{balancer.port()};
    const auto signIn = service.call("POST", "auth/login", {},
                                     json{{"username", "owner"}, {"password", owner_.password.toStdString()}}.dump());
    ASSERT_EQ(signIn.status, 200);
    const QString token = QString::fromStdString(parsed(signIn).at("token").get<std::string>());
    std::set<std::string> processes;
    SheetCopy copy;
    Matrix expected;
    for (int i = 0; i < 6; ++i) {
        std::string servedBy;
        const std::string checksum = service.checksum(token, spreadsheet_);
        const auto reply =
            service.call("POST", "sheets/batchUpdate", token,
                         json{{"operations",
                               {{{"type", "APPEND_ROWS"},
                                 {"sheetId", items_},
                                 {"rows", Matrix{{"row " + std::to_string(i), "k" + std::to_string(i)}}}}}}}
                             .dump(),
                         {{"Gridlark-Data-Checksum", checksum}}, &servedBy);
        ASSERT_EQ(reply.status, 200) << reply.body;
        processes.insert(servedBy);
        expected.push_back({"row " + std::to_string(i), "k" + std::to_string(i)});
        const json delta = service.sync(token, items_, copy.version);
        copy.apply(delta);
        EXPECT_EQ(copy.rows, expected);
        EXPECT_EQ(delta.value("checksum", ""), copy.checksum());
    }
    EXPECT_EQ(processes, (std::set<std::string>{"process0", "process1"}));
    // Uploaded through one process, downloaded through the other.
    httplib::Client client("127.0.0.1", balancer.port());
    client.set_read_timeout(120, 0);
    httplib::Headers auth{{"Authorization", "Bearer " + token.toStdString()}};
    const std::string picture = pngBytes(16, 16);
    const auto upload = client.Post(("/v1/media/spreadsheet/" + std::to_string(spreadsheet_)).c_str(), auth,
                                    httplib::MultipartFormDataItems{{"file", picture, "", "application/octet-stream"}});
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 201) << upload->body;
    const std::string path = "/v1/media/spreadsheet/" + std::to_string(spreadsheet_) + "/media/" +
                             std::to_string(json::parse(upload->body).at("id").get<long long>()) + "/download";
    std::set<std::string> downloadedFrom;
    for (int i = 0; i < 2; ++i) {
        const auto download = client.Get(path.c_str(), auth);
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status, 200);
        EXPECT_EQ(download->body, picture);
        downloadedFrom.insert(download->get_header_value("X-Served-By"));
    }
    EXPECT_EQ(downloadedFrom.size(), 2u);
}

}  // namespace service_balanced_test
}  // namespace gridlark::test

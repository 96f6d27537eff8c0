// Structure changes and undo against the real local service (gridlark-testserver on a free
// loopback port): the undo of a removal that cascaded to 1,000 rows spread over a 20,000-row
// sheet (one batch re-inserting each row before its anchor, then the refresh), and a column
// added to a 100,000-row sheet (the batch, the service moving every row's cells, the client's
// copy moving its own cells meanwhile, the refresh reading a delta checked by the checksum).
// The timed operations are awaited in the event loop with the stall meter running (the longest
// time the window could not have answered). The service's share of the column insertion (its
// batch, then the delta read that confirms the client's moved copy) is timed alone beside it,
// with the whole read of the sheet that a client without a copy makes.
#include "platform/environment.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "platform/preferences.h"
#include "live_client.h"
#include "support/test_server.h"
#include "stall_meter.h"
#include "support/store_parts.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <optional>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace gridlark {
namespace {

using test::ServerSession;
using test::TestServer;

constexpr int kLargeRows = 100'000;
constexpr int kChildren = 20'000;
constexpr int kCascaded = 1'000;

TestServer& server() {
    static TestServer instance(test::TestServerOptions{"users", false, kLargeRows});
    static bool addressed = [] {
        Preferences::setString(UrlService::kAddressSetting, instance.origin());
        UrlService::_instance().resetForTests();
        return true;
    }();
    (void)addressed;
    return instance;
}

ServerSession& demo() {
    static ServerSession session = server().signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    return session;
}

qint64 sheetIdOf(qint64 spreadsheetId, const std::string& name) {
    const auto infos = nlohmann::json::parse(
        server().request("GET", "spreadsheets/" + std::to_string(spreadsheetId), demo().token).body);
    for (const auto& sheet : infos.at("sheets"))
        if (sheet.at("name") == name) return sheet.at("id").get<qint64>();
    return 0;
}

void batch(qint64 spreadsheetId, const nlohmann::json& operations) {
    const nlohmann::json body{{"operations", operations}};
    const auto reply =
        server().request("POST", "sheets/batchUpdate", demo().token, body.dump(),
                         {{"Gridlark-Data-Checksum", server().dataChecksum(demo(), spreadsheetId).toStdString()}});
    if (reply.status != 200) throw std::runtime_error("batch refused: " + reply.body);
}

nlohmann::json column(const std::string& code, const std::string& type, bool key = false,
                      const std::string& reference = {}) {
    nlohmann::json rows = nlohmann::json::array();
    rows.push_back({"", "COLUMN"});
    rows.push_back({"", "", "NAME", code});
    rows.push_back({"", "", "LABEL", code});
    rows.push_back({"", "", "TYPE", type});
    if (key) rows.push_back({"", "", "PRIMARY_KEY", "TRUE"});
    if (!reference.empty()) {
        rows.push_back({"", "", "REFERENCE", reference});
        rows.push_back({"", "", "CASCADE_DELETE", "TRUE"});
    }
    return rows;
}

// A prefix followed by a number (built by appending: GCC 12 warns wrongly about the copy that
// prepending a literal makes at -O3).
std::string numbered(const char* prefix, int number, const char* suffix = "") {
    std::string text(prefix);
    text += std::to_string(number);
    text += suffix;
    return text;
}

// Owners (20 rows) and tasks (20,000 rows, every 20th one belongs to owner O0, so its removal
// cascades to 1,000 rows spread over the whole sheet), with accented, multi-line texts.
qint64 cascadeSpreadsheet() {
    static qint64 id = [] {
        const qint64 created = server().createSpreadsheet(demo(), QStringLiteral("Cascade"));
        nlohmann::json outline = nlohmann::json::array();
        auto sheet = [&](const std::string& name, std::initializer_list<nlohmann::json> columns) {
            outline.push_back({"SHEET"});
            outline.push_back({"", "NAME", name});
            outline.push_back({"", "LABEL", name});
            outline.push_back({"", "REF_COLS", "ID"});
            for (const auto& rows : columns)
                for (const auto& row : rows) outline.push_back(row);
        };
        sheet("OWNERS", {column("ID", "STRING", true), column("NAME", "STRING")});
        sheet("TASKS", {column("ID", "STRING", true), column("TEXT", "STRING"),
                        column("OWNER", "REFERENCE", false, "OWNERS"), column("NOTE", "STRING")});
        nlohmann::json owners = nlohmann::json::array();
        for (int i = 0; i < 20; ++i) owners.push_back({numbered("O", i), numbered("Équipe n°", i)});
        nlohmann::json tasks = nlohmann::json::array();
        for (int i = 0; i < kChildren; ++i) {
            tasks.push_back({numbered("T", i), numbered("Tâche « ", i, " »\nà vérifier"), numbered("O", i % 20),
                             i % 7 == 0 ? "Remarque détaillée\nsur deux lignes" : ""});
        }
        batch(created,
              nlohmann::json::array(
                  {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", created}, {"sheetName", "OWNERS"}},
                   {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", created}, {"sheetName", "TASKS"}},
                   {{"type", "APPEND_ROWS"}, {"sheetId", sheetIdOf(created, "_METADATAS")}, {"rows", outline}},
                   {{"type", "APPEND_ROWS"}, {"sheetId", 0}, {"sheetName", "OWNERS"}, {"rows", owners}},
                   {{"type", "APPEND_ROWS"}, {"sheetId", 0}, {"sheetName", "TASKS"}, {"rows", tasks}}}));
        return created;
    }();
    return id;
}

// The generated 100,000-row spreadsheet, given the schema of its sheet once.
qint64 largeSpreadsheet() {
    static qint64 id = [] {
        const auto list = nlohmann::json::parse(server().request("GET", "spreadsheets", demo().token).body);
        qint64 found = 0;
        for (const auto& s : list)
            if (s.at("name") == "Grand tableau") found = s.at("id").get<qint64>();
        nlohmann::json outline =
            nlohmann::json::array({{"SHEET"}, {"", "NAME", "ROWS"}, {"", "LABEL", "ROWS"}, {"", "REF_COLS", "C1"}});
        for (int c = 0; c < 10; ++c)
            for (const auto& row : column(numbered("C", c), "STRING", c == 0)) outline.push_back(row);
        batch(found, nlohmann::json::array(
                         {{{"type", "APPEND_ROWS"}, {"sheetId", sheetIdOf(found, "_METADATAS")}, {"rows", outline}}}));
        return found;
    }();
    return id;
}

Task<void> finishing(Task<void> task, QEventLoop* loop, bool* done, std::exception_ptr* error) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

// Waits for the task in the event loop; gives the longest stall of the loop meanwhile.
double settle(Task<void> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    bench::StallMeter meter;
    auto waiting = finishing(std::move(task), &loop, &done, &error);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    return meter.longestMs();
}

struct Client : bench::LiveClient {
    explicit Client(qint64 spreadsheetId) : LiveClient(demo(), spreadsheetId, std::chrono::seconds(300)) {}
    void drain() { waitTask(front->synchronizeDatas(), std::chrono::seconds(300)); }
};

void BM_UndoOfARemovalCascadedTo1000Rows(benchmark::State& state) {
    AsyncStore::setBackgroundLoopsEnabled(false);
    Client client(cascadeSpreadsheet());
    double stall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        waitTask(client.front->removeData(QStringLiteral("OWNERS"), QStringLiteral("O0"), false, true),
                 std::chrono::seconds(300));
        client.drain();
        const auto removed = test::StoreParts::undoList(client.store()).operations().last().entities.size();
        if (removed != kCascaded + 1) state.SkipWithError("the removal did not cascade to 1,000 rows");
        state.ResumeTiming();
        stall = std::max(stall, settle(client.front->undo()));
    }
    state.counters["longestStallMs"] = stall;
    if (client.front->getDatas(QStringLiteral("TASKS"))->datas.size() != kChildren) {
        state.SkipWithError("the undo did not bring every row back");
    }
    state.counters["rows_restored"] = kCascaded + 1;
}
BENCHMARK(BM_UndoOfARemovalCascadedTo1000Rows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AddColumnTo100kRowSheet(benchmark::State& state) {
    AsyncStore::setBackgroundLoopsEnabled(false);
    Client client(largeSpreadsheet());
    int added = 0;
    double stall = 0;
    for (auto _ : state) {
        const QString code = QStringLiteral("EXTRA%1").arg(++added);
        PersistentColumnDescriptor extra(code, QStringLiteral("STRING"), std::make_shared<TypeSpecificDescriptor>(),
                                         QStringLiteral("Colonne ajoutée ") + code, QString(), false, false, false,
                                         false);
        stall = std::max(stall, settle(client.front->addPersistentColumn(QStringLiteral("ROWS"), 5, extra)));
    }
    state.counters["longestStallMs"] = stall;
    if (client.front->getDatas(QStringLiteral("ROWS"))->datas.size() != kLargeRows) {
        state.SkipWithError("the sheet lost rows");
    }
}
BENCHMARK(BM_AddColumnTo100kRowSheet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The service alone: one INSERT_COLUMN batch on the 100,000-row sheet, then the read of the
// changes since the version that batch made (nothing: the client moved its copy, the read
// confirms it with the checksum). The whole read of the sheet, which gives the next version,
// is timed apart.
nlohmann::json syncOf(qint64 sheetId, std::optional<qint64> lastKnown) {
    nlohmann::json body{{"sheetId", sheetId}};
    if (lastKnown) body["lastKnownVersion"] = *lastKnown;
    const auto reply = server().request("POST", "sheets/sync", demo().token, body.dump());
    if (reply.status != 200) throw std::runtime_error("sync refused: " + reply.body);
    return nlohmann::json::parse(reply.body);
}

void BM_ServiceAloneInsertColumnThenWholeRead(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const qint64 id = largeSpreadsheet();
    const qint64 sheetId = sheetIdOf(id, "ROWS");
    qint64 version = syncOf(sheetId, std::nullopt).at("version").get<qint64>();
    double batchMs = 0, deltaMs = 0, wholeMs = 0, bytes = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        batch(id, nlohmann::json::array({{{"type", "INSERT_COLUMN"}, {"sheetId", sheetId}, {"columnIndex", 5}}}));
        const auto inserted = Clock::now();
        const auto delta = syncOf(sheetId, version + 1);
        const auto confirmed = Clock::now();
        if (delta.at("isFullSync").get<bool>() || !delta.at("changes").empty()) state.SkipWithError("no empty delta");
        state.PauseTiming();
        const auto reply =
            server().request("POST", "sheets/sync", demo().token, nlohmann::json{{"sheetId", sheetId}}.dump());
        wholeMs += ms(Clock::now() - confirmed);
        if (reply.status != 200) state.SkipWithError("the whole read was refused");
        version = nlohmann::json::parse(reply.body).at("version").get<qint64>();
        bytes = double(reply.body.size());
        state.ResumeTiming();
        batchMs += ms(inserted - started);
        deltaMs += ms(confirmed - inserted);
    }
    state.counters["batch_ms"] = batchMs / double(state.iterations());
    state.counters["delta_read_ms"] = deltaMs / double(state.iterations());
    state.counters["whole_read_ms"] = wholeMs / double(state.iterations());
    state.counters["whole_read_MB"] = bytes / 1e6;
}
BENCHMARK(BM_ServiceAloneInsertColumnThenWholeRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace gridlark

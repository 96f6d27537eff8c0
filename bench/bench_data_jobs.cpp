// Sheet data jobs against the real local service (gridlark-testserver on a free loopback port):
// importing 100,000 rows from an archive (the whole import: the archive staged, the CSV read, keys
// and write checks, the rows applied and the local copy refreshed), in both modes, and exporting
// a 100,000-row sheet as an archive (queue pass, service rows, CSV, archive built).
#include "platform/environment.h"
#include "platform/preferences.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "service_outline.h"
#include "stall_meter.h"
#include "live_client.h"
#include "support/test_server.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <zip.h>

namespace gridlark {
namespace {

using test::ServerSession;
using test::TestServer;

// One figure sizes the sheet the service generates for the export, the records written to the
// archive and the row count each import must reach, so the three stay in step when it changes.
constexpr int kLargeRows = 100'000;
constexpr int kColumns = 10;

// Started by the first call and shared by the benchmarks after it. demo() calls this while
// building its own static, so the server is complete before the session exists and is destroyed
// after it.
TestServer& server() {
    static TestServer instance(test::TestServerOptions{"users", false, kLargeRows});
    return instance;
}

ServerSession& demo() {
    static ServerSession session = server().signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    return session;
}

// Sheet ids come from the service's answer, so each call looks them up by name; 0 means no sheet
// bears the name.
qint64 sheetIdOf(qint64 spreadsheetId, const std::string& name) {
    const auto infos = nlohmann::json::parse(
        server().request("GET", "spreadsheets/" + std::to_string(spreadsheetId), demo().token).body);
    for (const auto& sheet : infos.at("sheets"))
        if (sheet.at("name") == name) return sheet.at("id").get<qint64>();
    return 0;
}

nlohmann::json outline(const std::string& sheet) { return bench::textSheetOutline(sheet, kColumns); }

// The checksum is asked of the server at each call, not kept from an earlier batch. A refusal
// throws, so that no benchmark goes on over a half-prepared spreadsheet.
void batch(qint64 spreadsheetId, const nlohmann::json& operations) {
    const nlohmann::json body{{"operations", operations}};
    const auto reply =
        server().request("POST", "sheets/batchUpdate", demo().token, body.dump(),
                         {{"Gridlark-Data-Checksum", server().dataChecksum(demo(), spreadsheetId).toStdString()}});
    if (reply.status != 200) throw std::runtime_error("batch refused: " + reply.body);
}

// The service's generated 100,000-row spreadsheet (its sheet ROWS), given the schema of its sheet once.
qint64 largeSpreadsheet() {
    // The static runs this once, which matters because the outline is appended: a second pass
    // would add its rows to _METADATAS again. If it throws, the static stays unset and the next
    // call tries anew.
    static qint64 id = [] {
        const auto list = nlohmann::json::parse(server().request("GET", "spreadsheets", demo().token).body);
        qint64 found = 0;
        for (const auto& s : list)
            if (s.at("name") == "Grand tableau") found = s.at("id").get<qint64>();
        if (found == 0) throw std::runtime_error("the service holds no generated spreadsheet");
        batch(found,
              nlohmann::json::array(
                  {{{"type", "APPEND_ROWS"}, {"sheetId", sheetIdOf(found, "_METADATAS")}, {"rows", outline("ROWS")}}}));
        return found;
    }();
    return id;
}

// A new spreadsheet with an empty sheet ITEMS of the same shape.
qint64 emptySpreadsheet() {
    const qint64 id = server().createSpreadsheet(demo(), QStringLiteral("Import"));
    // The id of _METADATAS is looked up while this list is being built, before anything is sent,
    // so that sheet must already exist in the new spreadsheet; ITEMS itself is created by the
    // first operation.
    batch(id, nlohmann::json::array(
                  {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", id}, {"sheetName", "ITEMS"}},
                   {{"type", "APPEND_ROWS"}, {"sheetId", sheetIdOf(id, "_METADATAS")}, {"rows", outline("ITEMS")}}}));
    return id;
}

// 100,000 records of accented and multi-line texts, quoted where they need it.
QByteArray largeArchive() {
    // Record 3, for example, is K3, then the quoted text with 3, then 21.50 (3 * 7 % 1000), then
    // Café 6 to Café 12. Keys follow r, so none repeats, and no title row comes first.
    std::string csv;
    csv.reserve(std::size_t(kLargeRows) * 120);
    for (int r = 0; r < kLargeRows; ++r) {
        csv += 'K';
        csv += std::to_string(r);
        for (int c = 1; c < kColumns; ++c) {
            csv += ',';
            if (c == 1) {
                // The quotes are required: the text holds both a line break and a comma, which
                // would otherwise split the record.
                csv += "\"Élément n° ";
                csv += std::to_string(r);
                csv += "\nsuite, « détail »\"";
            } else if (c == 2) {
                csv += std::to_string(r * 7 % 1000) + ".50";
            } else {
                csv += "Café ";
                csv += std::to_string((r + c) % 97);
            }
        }
        csv += "\r\n";
    }
    zip_error_t error;
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close releases the archive's hold on the source; this extra reference keeps the buffer
    // alive so the finished bytes can be read back. The zip_source_free at the end gives it up.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    // The last argument 0 leaves csv owned here, and libzip reads it only in zip_close, so the
    // string must stay alive and unchanged until then.
    zip_file_add(archive, "data.csv", zip_source_buffer(archive, csv.data(), csv.size(), 0), ZIP_FL_ENC_UTF_8);
    zip_close(archive);
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    // Seeking to the end first makes the position the archive's size; the source is then rewound
    // for the read.
    QByteArray bytes(qsizetype(zip_source_tell(buffer)), '\0');
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, bytes.data(), zip_uint64_t(bytes.size()));
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

struct Client : bench::LiveClient {
    explicit Client(qint64 spreadsheetId) : LiveClient(demo(), spreadsheetId, std::chrono::seconds(120)) {}
};

// Must come before the first Client, in imports and exports alike: it points the process at the
// local server, starting it if need be. The static makes later calls do nothing.
void setUp() {
    static bool done = [] {
        AsyncStore::setBackgroundLoopsEnabled(false);
        Preferences::setString(UrlService::kAddressSetting, server().origin());
        UrlService::_instance().resetForTests();
        return true;
    }();
    (void)done;
}

void importLarge(benchmark::State& state, SheetImportMode mode) {
    setUp();
    const QByteArray archive = largeArchive();
    double stall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new empty spreadsheet for each iteration, made off the clock, so both modes start from
        // no rows and must end with exactly kLargeRows.
        Client client(emptySpreadsheet());
        state.ResumeTiming();
        {
            // The inner block ends the meter before the row check below, which therefore cannot
            // count as a stall.
            bench::StallMeter meter;
            waitTask(client.front->importDataIntoSheet(QStringLiteral("ITEMS"), archive, mode, true),
                     std::chrono::seconds(600));
            stall = std::max(stall, meter.longestMs());
        }
        state.PauseTiming();
        if (client.store().getSheetDatas(QStringLiteral("ITEMS"))->datas.size() != kLargeRows)
            state.SkipWithError("not every row was imported");
        state.ResumeTiming();
    }
    state.counters["rows"] = kLargeRows;
    state.counters["archive_MB"] = double(archive.size()) / 1e6;
    state.counters["longestStallMs"] = stall;
}

void BM_Import100kRowsAdd(benchmark::State& state) { importLarge(state, SheetImportMode::add); }
BENCHMARK(BM_Import100kRowsAdd)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Import100kRowsReplace(benchmark::State& state) { importLarge(state, SheetImportMode::replace); }
BENCHMARK(BM_Import100kRowsReplace)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The pointers refer to the caller's locals, which must outlive the coroutine. A failure is
// carried out through error, so that done is set and the loop left in that case too.
Task<void> exporting(std::shared_ptr<FrontStore> front, QByteArray* zip, QEventLoop* loop, bool* done,
                     std::exception_ptr* error) {
    try {
        auto task = front->exportSheetData(QStringLiteral("ROWS"));
        QByteArray archive = co_await std::move(task);
        *zip = std::move(archive);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

// Awaited in the event loop with the stall meter running: the longest time the window could not
// have answered during an export.
void BM_Export100kRows(benchmark::State& state) {
    setUp();
    Client client(largeSpreadsheet());
    qsizetype size = 0;
    double stall = 0;
    for (auto _ : state) {
        QByteArray zip;
        QEventLoop loop;
        bool done = false;
        std::exception_ptr error;
        bench::StallMeter meter;
        auto running = exporting(client.front, &zip, &loop, &done, &error);
        // An export that ends without suspending has already called quit on a loop not yet
        // running, which has no effect; exec would then wait forever, hence the test of done.
        if (!done) loop.exec();
        stall = std::max(stall, meter.longestMs());
        if (error) std::rethrow_exception(error);
        size = zip.size();
    }
    state.counters["archive_MB"] = double(size) / 1e6;
    state.counters["longestStallMs"] = stall;
}
BENCHMARK(BM_Export100kRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace gridlark

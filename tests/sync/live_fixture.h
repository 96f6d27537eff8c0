#pragma once
// The firms spreadsheet on the real local service, and clients of it: each client is the whole
// store (queue, caches, cloud back store) signed in as the spreadsheet's owner. The service's
// rows are read with a plain HTTP client, apart from the client under test.
#include "rowwrites/firms_fixture.h"
#include "support/test_server.h"

#include "platform/json.h"
#include "platform/preferences.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/file_store.h"
#include "model/sheet.h"
#include "support/store_parts.h"

#include <nlohmann/json.hpp>

namespace gridlark::test {

inline const QStringList kFirmsSheets = {"CLIENTS", "PROJECTS", "TASKS", "NOTES", "INVOICES"};

// One row as compared: its cells joined by "|", trailing empty cells left out.
inline QString rowText(QStringList cells) {
    while (!cells.isEmpty() && cells.last().isEmpty()) cells.removeLast();
    return cells.join(QLatin1Char('|'));
}

struct LiveClient {
    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    std::shared_ptr<CloudBackStore> back;
    std::shared_ptr<FrontStore> front;
    std::shared_ptr<AbstractFilesStore> files;

    AsyncStore& store() { return *front->asyncStoreForTests(); }
    QList<FileUpdate> queue() { return waitTask(files->loadSheetUpdates()); }

    // The drain as the data loop runs it: silent, errors only recorded.
    void loopDrain() {
        std::function<Task<void>()> drain = [this]() -> Task<void> {
            Synchroniser& synchroniser = test::StoreParts::synchroniser(store());
            auto service = co_await test::StoreParts::serviceLock(store()).lock();
            const SyncOptions silent{false, false, true};
            co_await synchroniser.pass(false, silent);
        };
        waitTask(drain(), std::chrono::seconds(60));
    }
    // Drains until the queue is empty without error, as the user retrying would; false when
    // records still wait after that many tries.
    bool drainUntilEmpty(int tries = 8) {
        for (int i = 0; i < tries; ++i) {
            front->initErrorState();
            loopDrain();
            if (queue().isEmpty() && !store().errorState().error) return true;
        }
        return false;
    }
    QStringList rows(const QString& sheet) {
        QStringList out;
        auto datas = front->getDatas(sheet);
        for (const SheetRow& row : datas->datas) {
            QStringList cells;
            for (const auto& [code, value] : row) cells << value.rawValue();
            out << rowText(cells);
        }
        return out;
    }
};

class LiveFixture : public ::testing::Test {
public:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        // One record per request, as the drain sent them before runs; the tests of runs lift it.
        Preferences::setString(Synchroniser::kRecordsPerRequestSetting, QStringLiteral("1"));
        Preferences::setString(UrlService::kAddressSetting, server().origin());
        UrlService::_instance().resetForTests();
        static int users = 0;
        owner = server().createUser(QStringLiteral("owner%1").arg(++users));
        spreadsheetId = addFirmsSpreadsheet();
    }
    void TearDown() override {
        for (auto& client : clients_) {
            if (client->front && client->front->asyncStoreForTests()) client->front->asyncStoreForTests()->stop();
        }
        server().clearFaults();
        setClock(nullptr);
        Preferences::remove(UrlService::kAddressSetting);
        Preferences::remove(Synchroniser::kRecordsPerRequestSetting);
        UrlService::_instance().resetForTests();
    }

    static TestServer& server() { return *server_; }

    // A new client of the spreadsheet; with no files store given, one in memory. The call limit
    // leaves a loaded machine room to answer; tests of the limit itself pass a shorter one.
    LiveClient& openClient(std::shared_ptr<AbstractFilesStore> files = nullptr,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10), qint64 spreadsheet = 0) {
        if (spreadsheet == 0) spreadsheet = spreadsheetId;
        auto client = std::make_shared<LiveClient>();
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(owner.token, owner.username, owner.email, QStringLiteral("ROLE_USER"));
        client->global->online = true;
        client->global->account = std::make_shared<CloudAccount>(owner.email, sign);
        client->back = std::make_shared<CloudBackStore>(client->global);
        client->back->callTimeout = timeout;
        client->files = files ? files : std::make_shared<WebFilesStore>();
        client->front = std::make_shared<FrontStore>(client->back);
        client->front->loadSheet(FileItem{QString::number(spreadsheet)}, client->files);
        waitTask(client->front->checkAndRefresh(), std::chrono::seconds(30));
        waitTask(client->store().waitForStoreCachesAvailable());
        clients_.push_back(client);
        return *client;
    }

    // Another spreadsheet of the owner with the firms' sheets and rows.
    qint64 addFirmsSpreadsheet() {
        const qint64 id = server().createSpreadsheet(owner, QStringLiteral("Firms"));
        seedFirms(id);
        return id;
    }

    // The service's rows of a sheet, read whole.
    QStringList serviceRows(const QString& sheet, qint64 spreadsheet = 0) {
        if (spreadsheet == 0) spreadsheet = spreadsheetId;
        const auto infos = nlohmann::json::parse(
            server().request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner.token).body);
        for (const auto& entry : infos.at("sheets")) {
            if (entry.at("name").get<std::string>() != sheet.toStdString()) continue;
            const nlohmann::json body{{"sheetId", entry.at("id")}};
            const auto reply = server().request("POST", "sheets/sync", owner.token, body.dump());
            SheetDeltaCache cache;
            cache.applyUpdatesAndConvertToMatrix(
                SheetDeltaDTO::fromJson(parseJson(QByteArray::fromStdString(reply.body))));
            QStringList out;
            for (const QStringList& row : cache.matrix()) out << rowText(row);
            return out;
        }
        return {};
    }

    // Every sheet of the service equal to the client's, row for row.
    void expectSameRows(LiveClient& client, const std::string& context) {
        waitTask(client.front->checkAndRefresh(), std::chrono::seconds(30));
        for (const QString& sheet : kFirmsSheets) {
            EXPECT_EQ(serviceRows(sheet), client.rows(sheet)) << context << " " << sheet.toStdString();
        }
    }

    ServerSession owner;
    qint64 spreadsheetId = 0;

private:
    void seedFirms(qint64 spreadsheet) {
        const QDir source(fixturePath(QStringLiteral("rowwrites/firms")));
        auto gridOf = [&](const QString& name) {
            QFile file(source.filePath(QStringLiteral("_SHEET_") + name));
            file.open(QIODevice::ReadOnly);
            return parseSheetGrid(file.readAll());
        };
        auto rowsJson = [](const SheetGrid& grid) {
            nlohmann::json rows = nlohmann::json::array();
            for (const QStringList& row : grid) {
                nlohmann::json cells = nlohmann::json::array();
                for (const QString& cell : row) cells.push_back(cell.toStdString());
                rows.push_back(cells);
            }
            return rows;
        };
        const auto infos = nlohmann::json::parse(
            server().request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner.token).body);
        qint64 metadatasId = 0;
        for (const auto& entry : infos.at("sheets"))
            if (entry.at("name") == "_METADATAS") metadatasId = entry.at("id").get<qint64>();
        nlohmann::json operations = nlohmann::json::array();
        for (const QString& sheet : kFirmsSheets) {
            operations.push_back({{"type", "CREATE_SHEET"},
                                  {"sheetId", 0},
                                  {"spreadsheetId", spreadsheet},
                                  {"sheetName", sheet.toStdString()}});
        }
        operations.push_back({{"type", "APPEND_ROWS"},
                              {"sheetId", metadatasId},
                              {"rows", rowsJson(gridOf(QStringLiteral("META_DATAS")))}});
        for (const QString& sheet : kFirmsSheets) {
            operations.push_back({{"type", "APPEND_ROWS"},
                                  {"sheetId", 0},
                                  {"sheetName", sheet.toStdString()},
                                  {"rows", rowsJson(gridOf(sheet))}});
        }
        const nlohmann::json body{{"operations", operations}};
        const auto reply =
            server().request("POST", "sheets/batchUpdate", owner.token, body.dump(),
                             {{"Gridlark-Data-Checksum", server().dataChecksum(owner, spreadsheet).toStdString()}});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    static inline TestServer* server_ = nullptr;
    std::vector<std::shared_ptr<LiveClient>> clients_;
};

}  // namespace gridlark::test

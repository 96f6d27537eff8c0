// The CSV sheet wizard on a generated 100,000-row x 10-column file (accented, quoted and
// multi-line texts, numbers, empty cells): reading the file and showing its first row; laying
// out the rows for the store; the whole import against the real local service (one batch,
// then the refresh that loads the new sheet).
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
#include "structure/create_sheet_with_datas_importer.h"
#include "stall_meter.h"
#include "support/test_server.h"
#include "utils/csv_sheet_reader.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <random>

namespace gridlark {
namespace {

using test::ServerSession;
using test::TestServer;

constexpr int kRows = 100'000;
constexpr int kColumns = 10;

const QByteArray& csvFile() {
    static const QByteArray bytes = [] {
        std::mt19937 random(7);
        const QStringList words{"Étagère", "chaise", "Bureau d'angle", "lampe", "Armoire à pharmacie", "Câble",
                                "Évier", "porte-manteau", "Fenêtre", "néon"};
        QString text;
        QStringList header;
        for (int c = 0; c < kColumns; ++c) header << QStringLiteral("Colonne %1").arg(c);
        text += header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
        for (int r = 0; r < kRows; ++r) {
            QStringList cells;
            cells << QStringLiteral("R%1").arg(r);
            for (int c = 1; c < kColumns; ++c) {
                const QString& word = words[int(random() % words.size())];
                switch (c % 5) {
                    case 0: cells << QString::number(double(random() % 100000) / 100.0, 'f', 2); break;
                    case 1: cells << word + QStringLiteral(" n°") + QString::number(r); break;
                    case 2: cells << QStringLiteral("\"%1, \"\"%2\"\"\nsuite\"").arg(word, words[c]); break;
                    case 3: cells << (random() % 4 == 0 ? QString() : QStringLiteral("00%1").arg(random() % 1000)); break;
                    default: cells << word; break;
                }
            }
            text += cells.join(QLatin1Char(',')) + (r % 3 == 0 ? QStringLiteral("\n") : QStringLiteral("\r\n"));
        }
        return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    }();
    return bytes;
}

TestServer& server() {
    static TestServer instance(test::TestServerOptions{"users", false, 0});
    return instance;
}

ServerSession& demo() {
    static ServerSession session = server().signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    return session;
}

struct Client {
    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    std::shared_ptr<CloudBackStore> back;
    std::shared_ptr<FrontStore> front;
    std::shared_ptr<WebFilesStore> files = std::make_shared<WebFilesStore>();

    explicit Client(qint64 spreadsheetId) {
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(demo().token, demo().username, demo().email, QStringLiteral("ROLE_USER"));
        global->online = true;
        global->account = std::make_shared<CloudAccount>(demo().email, sign);
        back = std::make_shared<CloudBackStore>(global);
        front = std::make_shared<FrontStore>(back);
        waitTask(front->loadSheet(FileItem{QString::number(spreadsheetId)}, files));
        waitTask(front->asyncStore()->checkAndRefresh(), std::chrono::seconds(120));
        waitTask(front->asyncStore()->waitForStoreCachesAvailable(), std::chrono::seconds(120));
    }
    ~Client() {
        if (front && front->asyncStore()) front->asyncStore()->stop();
    }
};

QStringList labelsOf(const QList<QStringList>& rows) { return rows.isEmpty() ? QStringList() : rows.first(); }

void BM_ReadAndPreview(benchmark::State& state) {
    const QByteArray bytes = csvFile();
    for (auto _ : state) {
        const QList<QStringList> rows = CsvSheetReader::read(bytes);
        // The structure step shows the first row; the names step takes it as labels.
        benchmark::DoNotOptimize(labelsOf(rows));
        if (rows.size() != kRows + 1) state.SkipWithError("wrong row count");
    }
    state.counters["MB"] = double(bytes.size()) / 1e6;
}
BENCHMARK(BM_ReadAndPreview)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RowsLaidOutForTheStore(benchmark::State& state) {
    const QList<QStringList> rows = CsvSheetReader::read(csvFile());
    CreateSheetWithDatasImporter importer(nullptr, QStringLiteral("IMPORT"), QStringLiteral("Import"), false,
                                          labelsOf(rows), true, rows, 0);
    for (auto _ : state) {
        CsvSheetPlan plan = importer.buildSchema();
        importer.buildRows(plan);
        benchmark::DoNotOptimize(plan.rows.size());
    }
}
BENCHMARK(BM_RowsLaidOutForTheStore)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WholeImportAgainstTheService(benchmark::State& state) {
    AsyncStore::setBackgroundLoopsEnabled(false);
    Preferences::setString(UrlService::kAddressSetting, server().origin());
    UrlService::_instance().resetForTests();
    const QList<QStringList> rows = CsvSheetReader::read(csvFile());
    int run = 0;
    double stall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Client client(server().createSpreadsheet(demo(), QStringLiteral("Import %1").arg(++run)));
        CreateSheetWithDatasImporter importer(client.front, QStringLiteral("IMPORT"), QStringLiteral("Import"), true,
                                              labelsOf(rows), true, rows, 0);
        state.ResumeTiming();
        {
            bench::StallMeter meter;
            waitTask(importer.run(), std::chrono::seconds(300));
            stall = std::max(stall, meter.longestMs());
        }
        state.PauseTiming();
        if (client.front->getDatas(QStringLiteral("IMPORT"))->datas.size() != kRows) state.SkipWithError("rows missing");
        state.ResumeTiming();
    }
    state.counters["longestStallMs"] = stall;
}
BENCHMARK(BM_WholeImportAgainstTheService)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    qputenv(gridlark::kTestModeVariable, "1");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

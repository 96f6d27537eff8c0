// An open spreadsheet whose largest sheet has 100,000 rows: opening it from its local folder,
// listing a view with a condition, a virtual column and a sort, and a search keystroke.
#include "parser/parser.h"
#include "platform/environment.h"
#include "platform/wait.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/files/sheet_rows_json.h"
#include "store/front/front_store.h"
#include "model/sheet_datas.h"
#include "platform/logger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

// Generates one spreadsheet folder on disk, with projects that refer to clients, and times a front
// store working on it. The first call of folder() points the application data directory at a
// temporary directory and writes the schema and rows there, which is why each benchmark calls it
// before openStore(). Stores come and go with each benchmark or iteration, while the folder serves
// the whole process.
constexpr int kProjects = 100'000;
constexpr int kClients = 1'000;
// Names the subfolder that Folder writes and is the id given to FileItem and FileStore; these must
// agree for a store to find the files.
const QString kId = QStringLiteral("777");

// A null descriptor is replaced by a plain TypeSpecificDescriptor, so callers pass one only where
// the type needs settings of its own.
PersistentColumnDescriptor column(const QString& code, QLatin1StringView type, TypeDescriptorPtr descriptor,
                                  const QString& reference = {}, bool key = false) {
    return PersistentColumnDescriptor(code, QString(type),
                                      descriptor ? descriptor : std::make_shared<TypeSpecificDescriptor>(), code,
                                      reference, key, false, false, false);
}

// Folder writes each row as a bare list of cells in the order the columns are inserted here: ID
// and NAME, then for projects CLIENT, BUDGET and START. A column added, dropped or moved here
// needs the same change there. DOUBLE has no cell, because it is computed from BUDGET.
MetaDatas schema() {
    MetaDatas meta;
    PersistentColumnMap clients;
    clients.insert({"ID", column("ID", ColumnType::String, nullptr, {}, true)});
    clients.insert({"NAME", column("NAME", ColumnType::String, nullptr)});
    meta.descriptors.insert({"CLIENTS", SheetDescriptor::fromUserValues("Clients", clients, {}, {}, "", {"NAME"})});

    PersistentColumnMap projects;
    projects.insert({"ID", column("ID", ColumnType::String, nullptr, {}, true)});
    projects.insert({"NAME", column("NAME", ColumnType::String, nullptr)});
    projects.insert({"CLIENT", column("CLIENT", ColumnType::Reference, nullptr, "CLIENTS")});
    projects.insert(
        {"BUDGET", column("BUDGET", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0.00"))});
    projects.insert({"START", column("START", ColumnType::Date, std::make_shared<DateSpecificDescriptor>())});
    VirtualColumnMap virtuals;
    virtuals.insert({"DOUBLE", VirtualColumnDescriptor("DOUBLE", QString(ColumnType::Number), "Double",
                                                       std::make_shared<NumberFormatDescriptor>(), "", "BUDGET * 2")});
    // The condition amounts to a budget above 25,000: 25,000 doubles to 50,000 and fails, 25,001
    // gives 50,002 and passes. As the budgets are the whole numbers from 0 to 99,999, once each,
    // 74,999 rows meet it.
    FormDescriptor view{"PROJECTS", "Large", "", "DOUBLE > 50000", {"NAME", "CLIENT", "BUDGET", "DOUBLE"},
                        "BUDGET",   false};
    meta.descriptors.insert(
        {"PROJECTS", SheetDescriptor::fromUserValues("Projects", projects, virtuals, {view}, "", {"NAME"})});
    return meta;
}

// The QFile closes as it goes out of scope, which flushes its buffer before a store opens the
// sheet.
void writeSheet(const QString& folder, const QString& name, const SheetGrid& grid) {
    QFile file(folder + QStringLiteral("/_SHEET_") + name);
    file.open(QIODevice::WriteOnly);
    file.write(sheetGridToJson(grid));
}

// One generated spreadsheet folder for the whole run.
struct Folder {
    QTemporaryDir dir;
    Folder() {
        setAppDataDirOverride(dir.path());
        const QString folder = dir.path() + QLatin1Char('/') + kId;
        QDir().mkpath(folder);
        writeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema()));
        SheetGrid clients;
        for (int i = 0; i < kClients; ++i) {
            clients.append(QStringList{QStringLiteral("C%1").arg(i), QStringLiteral("Client %1").arg(i)});
        }
        writeSheet(folder, QStringLiteral("CLIENTS"), clients);
        SheetGrid projects;
        projects.reserve(kProjects);
        for (int i = 0; i < kProjects; ++i) {
            // 7919 shares no factor with 100,000, so every budget from 0 to 99,999 occurs exactly
            // once, in scattered order that leaves the sort real work: 12 gives 95,028 and 13
            // gives 2,947. The product fits an int up to about 271,000 rows.
            const int budget = (i * 7919) % 100'000;
            QStringList row;
            // Every 97th name says harbour, 1,031 rows in all. The client number wraps at
            // kClients, so each reference has its client, and days stop at 28, so each date
            // exists: row 27 gets 2024-04-28.
            row << QStringLiteral("P%1").arg(i, 6, 10, QLatin1Char('0'))
                << QStringLiteral("Project %1 %2")
                       .arg(i)
                       .arg(i % 97 == 0 ? QStringLiteral("harbour") : QStringLiteral("road"))
                << QStringLiteral("C%1").arg(i % kClients) << QLocale(QLocale::English).toString(double(budget), 'f', 2)
                << QStringLiteral("2024-%1-%2")
                       .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                       .arg(1 + i % 28, 2, 10, QLatin1Char('0'));
            projects.append(row);
        }
        writeSheet(folder, QStringLiteral("PROJECTS"), projects);
    }
};

// Built on the first call and kept until the process exits, when QTemporaryDir deletes the files.
Folder& folder() {
    static Folder f;
    return f;
}

// Waits for the store's caches before returning, so a timed opening includes loading the sheets
// and not only starting the load.
std::shared_ptr<FrontStore> openStore() {
    auto service = std::make_shared<FakeBackStore>();
    service->available = false;  // everything comes from the local folder
    auto front = std::make_shared<FrontStore>(service);
    front->loadSheet(FileItem{kId}, std::make_shared<FileStore>(kId));
    waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable(), std::chrono::minutes(5));
    return front;
}

// Keeps the local folder because it is written only once, and later openings in this process read
// it again.
void closeStore(const std::shared_ptr<FrontStore>& front) {
    waitTask(front->stop(ClearOptions{.keepLocalFolder = true}));
}

void BM_OpenSpreadsheet(benchmark::State& state) {
    folder();
    for (auto _ : state) {
        auto front = openStore();
        state.PauseTiming();
        closeStore(front);
        state.ResumeTiming();
    }
    state.counters["rows"] = kProjects + kClients;
}
BENCHMARK(BM_OpenSpreadsheet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadListConditionVirtualSort(benchmark::State& state) {
    folder();
    auto front = openStore();
    LoadListOptions sorted;
    sorted.sort = true;
    qsizetype lines = 0;
    // Both cases keep one store across their iterations, so a warm pass can reuse what the pass
    // before it computed.
    const bool warm = state.range(0) == 1;
    for (auto _ : state) {
        // Every load of a sheet forgets computed virtual values: a cold list computes them all,
        // a warm one finds them from the list before.
        state.PauseTiming();
        if (!warm) front->asyncStoreForTests()->_clearVirtualColumns();
        state.ResumeTiming();
        ListDatas list = waitTask(front->loadList(QStringLiteral("PROJECTS"), 0, QString(), Context::empty(), sorted));
        lines = list.lines.size();
        // Dropping the list happens after it is shown; it is not part of the wait.
        state.PauseTiming();
        list = ListDatas();
        state.ResumeTiming();
    }
    state.counters["lines"] = double(lines);
    closeStore(front);
}
BENCHMARK(BM_LoadListConditionVirtualSort)
    ->ArgName("warm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_SearchKeystroke(benchmark::State& state) {
    folder();
    auto front = openStore();
    LoadListOptions sorted;
    sorted.sort = true;
    ListDatas list = waitTask(front->loadList(QStringLiteral("PROJECTS"), 0, QString(), Context::empty(), sorted));
    // The first keystroke reads the shown texts once; it is measured apart.
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    // No generated cell contains an x, so this search finds nothing among them.
    FrontStore::searchLines(list, QStringLiteral("x"));
    state.counters["first_keystroke_ms"] = double(QDateTime::currentMSecsSinceEpoch() - started);
    const QStringList keystrokes = {QStringLiteral("h"), QStringLiteral("ha"), QStringLiteral("har"),
                                    QStringLiteral("harb"), QStringLiteral("harbo")};
    qsizetype lines = 0;
    int i = 0;
    for (auto _ : state) {
        // Ten iterations over five prefixes of harbour run each prefix twice. No other generated
        // name contains an h. The last pass searches "harbo", and its count is the one reported.
        lines = qsizetype(FrontStore::searchLines(list, keystrokes[i++ % keystrokes.size()]).size());
    }
    state.counters["lines"] = double(lines);
    closeStore(front);
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace gridlark

// The application object outlives all the benchmarks, since Qt's event loop depends on it.
// Initialize takes the benchmark library's own flags out of argv.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gridlark::Logger::clearForTests();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

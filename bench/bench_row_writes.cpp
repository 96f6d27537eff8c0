// One row written to an open spreadsheet whose largest sheet has 100,000 rows, from its local
// folder on disk: a form's create and modification (checks, queue, cache update of the sheet)
// and a client's removal with the 100 projects it cascades to (plan, check, queue, update of
// every sheet). Between iterations, untimed, the queue is emptied and the sheets are read again,
// so that every iteration starts from the same state.
#include "parser/parser.h"
#include "platform/environment.h"
#include "platform/wait.h"
#include "store/back/fake_back_store.h"
#include "model/custom_file_state.h"
#include "store/files/file_store.h"
#include "store/files/sheet_rows_json.h"
#include "store/front/front_store.h"
#include "platform/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

// With 1,000 clients this gives 100 projects for each client, the size of the cascade in
// BM_RemoveClientWithCascade.
constexpr int kProjects = 100'000;
constexpr int kClients = 1'000;
// Names both the folder written by Folder and the file opened by openStore(); the two must agree
// or the store would not find the rows.
const QString kId = QStringLiteral("778");

// The code also serves as the label. `cascade` is set for a reference whose rows are to be removed
// along with the row they point to, as for PROJECTS.CLIENT.
PersistentColumnDescriptor column(const QString& code, QLatin1StringView type, const QString& reference = {},
                                  bool key = false, bool cascade = false) {
    return PersistentColumnDescriptor(code, QString(type), std::make_shared<TypeSpecificDescriptor>(), code, reference,
                                      key, cascade, false, false);
}

MetaDatas schema() {
    MetaDatas meta;
    PersistentColumnMap clients;
    clients.insert({"ID", column("ID", ColumnType::String, {}, true)});
    clients.insert({"NAME", column("NAME", ColumnType::String)});
    meta.descriptors.insert({"CLIENTS", SheetDescriptor::fromUserValues("Clients", clients, {}, {}, "", {"NAME"})});
    PersistentColumnMap projects;
    projects.insert({"ID", column("ID", ColumnType::String, {}, true)});
    projects.insert({"NAME", column("NAME", ColumnType::String)});
    projects.insert({"CLIENT", column("CLIENT", ColumnType::Reference, "CLIENTS", false, true)});
    meta.descriptors.insert({"PROJECTS", SheetDescriptor::fromUserValues("Projects", projects, {}, {}, "", {"NAME"})});
    return meta;
}

// Opening a file for writing creates the file but not its folder, so the folder must exist before
// the call.
void writeSheet(const QString& folder, const QString& name, const SheetGrid& grid) {
    QFile file(folder + QStringLiteral("/_SHEET_") + name);
    file.open(QIODevice::WriteOnly);
    file.write(sheetGridToJson(grid));
}

// Writes the spreadsheet's local folder once: outline, clients, projects. The override of the data
// directory comes first, as the store opened later looks there by id. Rows carry no column codes,
// only cells in the order in which schema() inserts the columns. Project i belongs to client i %
// 1000, so P7, P1007 and so on up to P99007 belong to C7. The directory is deleted with the
// object.
struct Folder {
    QTemporaryDir dir;
    Folder() {
        setAppDataDirOverride(dir.path());
        const QString folder = dir.path() + QLatin1Char('/') + kId;
        QDir().mkpath(folder);
        writeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema()));
        SheetGrid clients;
        for (int i = 0; i < kClients; ++i)
            clients.append({QStringLiteral("C%1").arg(i), QStringLiteral("Client %1").arg(i)});
        writeSheet(folder, QStringLiteral("CLIENTS"), clients);
        SheetGrid projects;
        for (int i = 0; i < kProjects; ++i) {
            projects.append({QStringLiteral("P%1").arg(i), QStringLiteral("Project %1").arg(i),
                             QStringLiteral("C%1").arg(i % kClients)});
        }
        writeSheet(folder, QStringLiteral("PROJECTS"), projects);
    }
};

std::shared_ptr<FrontStore> openStore() {
    // Static, so the 101,000 rows are written on the first call only and the folder lasts until
    // the program ends. Later benchmarks open the same files, which is why each one stops its
    // store with keepLocalFolder.
    static Folder folder;
    auto service = std::make_shared<FakeBackStore>();
    // Set before the store is built, and not changed afterwards: the store works from its local
    // folder alone.
    service->available = false;
    auto front = std::make_shared<FrontStore>(service);
    front->loadSheet(FileItem{kId}, std::make_shared<FileStore>(kId));
    // Loading ends here, before the caller's timed loop starts; otherwise the first iteration
    // would pay for it.
    waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable(), std::chrono::minutes(5));
    return front;
}

// The order matters: the saved updates are replaced by an empty set first, then the sheets are
// read again. The other way round, they would be read with the last write still queued. A
// benchmark that changes another sheet must add it to this list.
void emptyQueue(const std::shared_ptr<FrontStore>& front) {
    waitTask(front->asyncStoreForTests()->filesStore()->saveAllSheetUpdates({}));
    waitTask(
        front->asyncStoreForTests()->_updaleLocalSheetsDatas({QStringLiteral("CLIENTS"), QStringLiteral("PROJECTS")}));
}

RowValues values(std::initializer_list<std::pair<QString, QString>> entries) {
    RowValues map;
    // A code given twice keeps its last text.
    for (const auto& [code, text] : entries) map.insert_or_assign(code, text);
    return map;
}

void BM_CreateRow(benchmark::State& state) {
    auto front = openStore();
    int i = 0;
    for (auto _ : state) {
        // The key differs in each iteration, N0 to N4, while the client C7 is one that exists in
        // the folder.
        waitTask(front->createDatas(
            RowEdit::ofRow(QStringLiteral("PROJECTS"),
                           values({{"ID", QStringLiteral("N%1").arg(i++)}, {"NAME", "New"}, {"CLIENT", "C7"}})),
            {}, false));
        state.PauseTiming();
        emptyQueue(front);
        state.ResumeTiming();
    }
    waitTask(front->stop(ClearOptions{.keepLocalFolder = true}));
}
// The count is fixed because the library would choose it from the timed part alone, without regard
// for the long untimed reading of 100,000 rows after each write.
BENCHMARK(BM_CreateRow)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ModifyRow(benchmark::State& state) {
    auto front = openStore();
    for (auto _ : state) {
        // The same edit each time. It is a real change only because emptyQueue() has brought back
        // the name "Project 500" in between.
        waitTask(front->modifyDatas(
            RowEdit::ofRow(QStringLiteral("PROJECTS"), values({{"ID", "P500"}, {"NAME", "Renamed"}}))));
        state.PauseTiming();
        emptyQueue(front);
        state.ResumeTiming();
    }
    waitTask(front->stop(ClearOptions{.keepLocalFolder = true}));
}
BENCHMARK(BM_ModifyRow)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same while a screen holds the sheet's rows: the write edits a copy of them.
void BM_ModifyRowWhileHeld(benchmark::State& state) {
    auto front = openStore();
    for (auto _ : state) {
        state.PauseTiming();
        auto held = front->getDatas(QStringLiteral("PROJECTS"));
        state.ResumeTiming();
        waitTask(front->modifyDatas(
            RowEdit::ofRow(QStringLiteral("PROJECTS"), values({{"ID", "P500"}, {"NAME", "Renamed"}}))));
        state.PauseTiming();
        // Released before the sheets are read again, so the old rows are not kept alive meanwhile
        // and the next iteration holds the new ones.
        held.reset();
        emptyQueue(front);
        state.ResumeTiming();
    }
    waitTask(front->stop(ClearOptions{.keepLocalFolder = true}));
}
BENCHMARK(BM_ModifyRowWhileHeld)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RemoveClientWithCascade(benchmark::State& state) {
    auto front = openStore();
    for (auto _ : state) {
        // Removes C7 and its 100 projects. emptyQueue() brings them back, so the next iteration
        // finds the same client to remove.
        waitTask(front->removeData(QStringLiteral("CLIENTS"), QStringLiteral("C7")));
        state.PauseTiming();
        emptyQueue(front);
        state.ResumeTiming();
    }
    // Worked out from the constants: 1 + 100 = 101 rows in each iteration. It is exact only while
    // kProjects is a multiple of kClients.
    state.counters["rows_removed"] = 1 + kProjects / kClients;
    waitTask(front->stop(ClearOptions{.keepLocalFolder = true}));
}
BENCHMARK(BM_RemoveClientWithCascade)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gridlark::Logger::clearForTests();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

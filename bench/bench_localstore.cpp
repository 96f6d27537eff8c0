// The local queue and the raw rows overlay at the sizes an offline session reaches: the 1,000th
// append to the queue on disk, and the rows of a 100,000-row sheet with 1,000 queued records
// laid over them.
#include "platform/environment.h"
#include "platform/wait.h"
#include "store/async/raw_rows.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "model/sheet.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

// The ID column counts among the ten, so the value columns run from C1 to C9.
constexpr int kColumns = 10;
constexpr int kSheetRows = 100'000;
constexpr int kQueued = 1000;

// Both the schema and the queued records take their column codes from here, so the two cannot
// drift apart.
QString code(int c) { return c == 0 ? QStringLiteral("ID") : QStringLiteral("C%1").arg(c); }

// Carries the key and five of the nine value columns: record(7) holds ID = k7, C1 = "value 1 of
// record 7" and so on up to C5. The load benchmark changes the action when it needs a creation
// instead.
FileUpdate record(int n) {
    RowValues datas;
    datas.insert({QStringLiteral("ID"), QStringLiteral("k%1").arg(n)});
    for (int c = 1; c < 6; ++c) datas.insert({code(c), QStringLiteral("value %1 of record %2").arg(c).arg(n)});
    return FileUpdate(FileUpdate::kModify, QStringLiteral("S"), std::move(datas));
}

// Declared before the stores in each benchmark, hence destroyed after them. The destructor body
// runs before the member folder is deleted, so the override never names a folder that is already
// gone.
struct ScopedAppData {
    ScopedAppData() { setAppDataDirOverride(dir.path()); }
    ~ScopedAppData() { setAppDataDirOverride({}); }
    QTemporaryDir dir;
};

QList<FileUpdate> queueOf(int count) {
    QList<FileUpdate> updates;
    for (int i = 0; i < count; ++i) updates << record(i);
    return updates;
}

// The store that appends has the queue at hand from its own earlier writes.
void BM_Append1000thRecord(benchmark::State& state) {
    ScopedAppData appData;
    FileStore store(QStringLiteral("1"));
    // Records k0 to k998, which makes the record k999 below the 1,000th.
    const QList<FileUpdate> before = queueOf(kQueued - 1);
    const FileUpdate last = record(kQueued - 1);
    for (auto _ : state) {
        state.PauseTiming();
        // Written again with the timer stopped before each append: otherwise the queue would be
        // one record longer at every iteration and the figure would depend on how many iterations
        // ran.
        waitTask(store.saveAllSheetUpdates(before));
        state.ResumeTiming();
        waitTask(store.saveSheetUpdate(last));
    }
}
BENCHMARK(BM_Append1000thRecord)->Unit(benchmark::kMillisecond);

// A fresh store (first write after opening the spreadsheet) reads and parses the queue first.
void BM_Append1000thRecordFirstAfterOpening(benchmark::State& state) {
    ScopedAppData appData;
    const QList<FileUpdate> before = queueOf(kQueued - 1);
    const FileUpdate last = record(kQueued - 1);
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The writer lives in its own block so that it is gone before the measured store
            // exists. That store then starts with nothing in memory from the writing of the queue.
            FileStore writer(QStringLiteral("1"));
            waitTask(writer.saveAllSheetUpdates(before));
        }
        FileStore store(QStringLiteral("1"));
        state.ResumeTiming();
        waitTask(store.saveSheetUpdate(last));
    }
}
BENCHMARK(BM_Append1000thRecordFirstAfterOpening)->Unit(benchmark::kMillisecond);

// Hands out one prepared schema, whether asked through the task or for the cached copy. RawRows
// receives a plain pointer to it, so it must be declared before the RawRows that uses it.
struct FixedSchema : RawRowsSchemaSource {
    std::shared_ptr<const MetaDatas> metadatas;
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override {
        std::shared_ptr<const MetaDatas> copy = metadatas;
        co_return copy;
    }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return metadatas; }
};

std::shared_ptr<const MetaDatas> wideSchema() {
    auto meta = std::make_shared<MetaDatas>();
    SheetDescriptor sheet;
    for (int c = 0; c < kColumns; ++c)
        sheet.columns.insert({code(c), PersistentColumnDescriptor(code(c), QStringLiteral("STRING"),
                                                                  std::make_shared<TypeSpecificDescriptor>(), code(c),
                                                                  QString(), c == 0, false, false, false)});
    sheet.primaryKeyColumn = QStringLiteral("ID");
    meta->descriptors.insert({QStringLiteral("S"), sheet});
    return meta;
}

// 100,000 rows on disk; the queue: 600 modifications, 200 creations, 200 cache removals.
void BM_LoadRawDatas100kRows1000Queued(benchmark::State& state) {
    ScopedAppData appData;
    auto files = std::make_shared<FileStore>(QStringLiteral("1"));
    auto service = std::make_shared<FakeBackStore>();
    // The fake service is given no rows and is marked unavailable: the sheet file and the queue
    // written below are the only data.
    service->available = false;
    FixedSchema schema;
    schema.metadatas = wideSchema();

    SheetGrid grid;
    grid.reserve(kSheetRows);
    for (int r = 0; r < kSheetRows; ++r) {
        QStringList row{QStringLiteral("k%1").arg(r)};
        for (int c = 1; c < kColumns; ++c) row << QStringLiteral("cell %1.%2").arg(r).arg(c);
        grid << row;
    }
    waitTask(files->saveSheetFile(QStringLiteral("S"), grid));
    QList<FileUpdate> queue;
    for (int i = 0; i < kQueued; ++i) {
        // Steps of 97 spread the records over the sheet. The largest is 999 * 97 = 96,903, below
        // the row count, so the modulo never wraps and no target comes twice.
        const int target = (i * 97) % kSheetRows;
        if (i % 5 < 3) {
            queue << record(target);
        } else if (i % 5 == 3) {
            // Numbered past the last row of the sheet, k99999, so a creation never meets an
            // existing key: i = 3 gives k100003.
            FileUpdate create = record(kSheetRows + i);
            create.action = FileUpdate::kCreate;
            queue << create;
        } else {
            // A removal carries the key alone. The + 1 picks a row that no modification of this
            // queue touches, as those all fall on multiples of 97: i = 4 removes k389.
            queue << FileUpdate(FileUpdate::kRemoveFromCache, QStringLiteral("S"),
                                RowValues{{QStringLiteral("ID"), QStringLiteral("k%1").arg(target + 1)}});
        }
    }
    waitTask(files->saveAllSheetUpdates(queue));

    RawRows rows(files, service, &schema);
    qsizetype count = 0;
    // One RawRows serves all the iterations. The size of the last result is reported as a counter,
    // so a load that returns too few rows shows beside its time.
    for (auto _ : state) count = waitTask(rows.loadRawDatas(QStringLiteral("S"), false)).size();
    state.counters["rows"] = double(count);
}
// With a fixed count the library does not call the function again to find a suitable one, which
// would rebuild and save the whole sheet each time.
BENCHMARK(BM_LoadRawDatas100kRows1000Queued)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    // Created before any benchmark runs, as Qt's event processing needs an application object.
    QCoreApplication app(argc, argv);
    // The store's debug lines would drown the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

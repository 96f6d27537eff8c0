// The engine on a realistic spreadsheet (bench/realistic_shape.h), each figure beside SQLite
// holding the same rows in the same run: opening, memory, the main view, a child view, a total
// over every client, search keystrokes (of a view list, of the store's list search and of a
// reference field) and the edition lists.
// GRIDLARK_BENCH_CLIENTS=1000000 runs the large variant (purchases three times the clients);
// GRIDLARK_BENCH_SHAPE=short gives the clients notes of a few words only.
// GRIDLARK_BENCH_NO_SQLITE=1 leaves SQLite out, for BM_Open alone on the largest shapes (SQLite's
// rows held as Qt strings would take several times the machine's memory).
#include "realistic_shape.h"
#include "stall_meter.h"

#include "platform/environment.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/front/front_store.h"
#include "model/sheet_datas.h"
#include "store/view_lists/list_search.h"
#include "platform/logger.h"
#include "support/store_parts.h"
#include "platform/worker_pool.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace gridlark {
namespace {

using bench::StallWatch;

const QString kId = QStringLiteral("4242");
constexpr std::uint64_t kSeed = 20261214;

bool withSqlite() { return !qEnvironmentVariableIsSet("GRIDLARK_BENCH_NO_SQLITE"); }

bench::ShapeSize shapeSize() {
    bench::ShapeSize size;
    const int clients = qEnvironmentVariableIntValue("GRIDLARK_BENCH_CLIENTS");
    if (clients > 0) {
        size.clients = clients;
        size.purchases = clients * 3;
    }
    size.shortNotes = qEnvironmentVariable("GRIDLARK_BENCH_SHAPE") == QLatin1String("short");
    return size;
}

double elapsedMs(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// The best of a few runs: the reference is given its best chance.
double bestMs(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, elapsedMs(work));
    return best;
}

qint64 heapInUse() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

// A figure of this process's status in bytes ("VmRSS", "VmHWM"), 0 where there is none.
qint64 statusBytes(const char* name) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// Starts counting the resident peak again from the resident size now.
void resetResidentPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The generated folder and a SQLite file holding the same rows, made once for the run.
struct Shape {
    QTemporaryDir dir;
    QString folder;
    QString database;
    qint64 folderBytes = 0;
    int clients = 0;
    int purchases = 0;
    QString someClient;

    Shape() {
        // GRIDLARK_BENCH_KEEP names a folder where the generated data is kept and found again by
        // later runs of the same size and shape: profiling a large open need not generate it again.
        const QString kept = qEnvironmentVariable("GRIDLARK_BENCH_KEEP");
        const QString root = kept.isEmpty() ? dir.path() : kept;
        setAppDataDirOverride(root);
        folder = root + QLatin1Char('/') + kId;
        database = root + QStringLiteral("/same_rows.sqlite");
        const bench::ShapeSize size = shapeSize();
        clients = size.clients;
        purchases = size.purchases;
        if (!kept.isEmpty() && QFileInfo::exists(folder + QStringLiteral("/_SHEET_PURCHASE")) &&
            (!withSqlite() || QFileInfo::exists(database))) {
            QDirIterator files(folder, QDir::Files);
            while (files.hasNext()) folderBytes += QFileInfo(files.next()).size();
            someClient = bench::clientId(0);
            return;
        }
        // Made and written block by block: the largest shapes would not fit in memory whole.
        QDir().mkpath(folder);
        bench::writeShapeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(bench::shapeSchema()));
        std::optional<Database> db;
        if (withSqlite()) db.emplace(database);
        std::map<QString, std::unique_ptr<bench::ShapeSheetWriter>> writers;
        // The client with the most purchases of the first thousand: a child view of a real size.
        QHash<QString, int> counts;
        const QString lastCounted = bench::clientId(std::min(clients, 1000));
        bench::generateShapeInBlocks(size, kSeed, 50'000, [&](const QString& sheet, SheetGrid rows) {
            std::unique_ptr<bench::ShapeSheetWriter>& writer = writers[sheet];
            if (!writer) writer = std::make_unique<bench::ShapeSheetWriter>(folder, sheet);
            writer->write(rows);
            if (sheet == QLatin1String("PURCHASE")) {
                for (const QStringList& row : rows)
                    if (row[1] < lastCounted) ++counts[row[1]];
            }
            if (db) db->insert(sheet, rows);
        });
        for (auto& [sheet, writer] : writers) writer->finish();
        if (db) db->commit();
        QDirIterator files(folder, QDir::Files);
        while (files.hasNext()) folderBytes += QFileInfo(files.next()).size();
        int most = -1;
        for (int i = 0; i < std::min(clients, 1000); ++i) {
            const int n = counts.value(bench::clientId(i));
            if (n > most) {
                most = n;
                someClient = bench::clientId(i);
            }
        }
    }

    // The SQLite file, its rows written in one transaction as they come.
    struct Database {
        sqlite3* db = nullptr;
        std::map<QString, std::pair<sqlite3_stmt*, QList<int>>> statements;  // with the numeric columns
        explicit Database(const QString& path) {
            sqlite3_open(path.toUtf8().constData(), &db);
            check(
                sqlite3_exec(
                    db,
                    "CREATE TABLE product(id TEXT PRIMARY KEY, name TEXT, price REAL);"
                    "CREATE TABLE client(id TEXT PRIMARY KEY, name TEXT, email TEXT, phone TEXT, city TEXT,"
                    " score REAL, since TEXT, notes TEXT);"
                    "CREATE TABLE purchase(id TEXT PRIMARY KEY, client TEXT REFERENCES client(id) ON DELETE CASCADE,"
                    " product TEXT REFERENCES product(id), at TEXT, qty REAL, amount REAL, status TEXT, comment TEXT);"
                    "CREATE INDEX purchase_client ON purchase(client);"
                    "BEGIN;",
                    nullptr, nullptr, nullptr),
                db);
            prepare("PRODUCT", "INSERT INTO product VALUES(?,?,?)", {2});
            prepare("CLIENT", "INSERT INTO client VALUES(?,?,?,?,?,?,?,?)", {5});
            prepare("PURCHASE", "INSERT INTO purchase VALUES(?,?,?,?,?,?,?,?)", {4, 5});
        }
        void prepare(const char* sheet, const char* sql, QList<int> numeric) {
            sqlite3_stmt* statement = nullptr;
            check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
            statements[QString::fromLatin1(sheet)] = {statement, std::move(numeric)};
        }
        void insert(const QString& sheet, const SheetGrid& grid) {
            const auto& [statement, numeric] = statements.at(sheet);
            for (const QStringList& row : grid) {
                for (int c = 0; c < row.size(); ++c) {
                    if (numeric.contains(c)) {
                        sqlite3_bind_double(statement, c + 1, row[c].toDouble());
                    } else {
                        const QByteArray text = row[c].toUtf8();
                        sqlite3_bind_text(statement, c + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
                    }
                }
                check(sqlite3_step(statement), db);
                sqlite3_reset(statement);
            }
        }
        void commit() {
            for (auto& [sheet, statement] : statements) sqlite3_finalize(statement.first);
            statements.clear();
            check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
            sqlite3_close(db);
            db = nullptr;
        }
    };
};

Shape& shape() {
    static Shape s;
    return s;
}

// A connection to the SQLite file, with every row read into Qt strings as an application
// would hold them.
struct Sqlite {
    sqlite3* db = nullptr;
    Sqlite() { sqlite3_open_v2(shape().database.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr); }
    ~Sqlite() { sqlite3_close(db); }

    // Runs a query and keeps each row's columns as texts; returns the row count.
    qsizetype rows(const char* sql, const QString& parameter = {}, QList<QStringList>* out = nullptr) const {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
        const QByteArray bound = parameter.toUtf8();
        if (!parameter.isNull()) sqlite3_bind_text(statement, 1, bound.constData(), int(bound.size()), SQLITE_STATIC);
        QList<QStringList> kept;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList row;
            const int n = sqlite3_column_count(statement);
            row.reserve(n);
            for (int c = 0; c < n; ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row << QString::fromUtf8(text, sqlite3_column_bytes(statement, c));
            }
            kept.append(std::move(row));
        }
        sqlite3_finalize(statement);
        const qsizetype count = kept.size();
        if (out) *out = std::move(kept);
        return count;
    }

    // Every row of every table, kept in memory.
    qsizetype loadAll(QList<QStringList>* clients = nullptr) const {
        QList<QStringList> a, b, c;
        const qsizetype n = rows("SELECT * FROM product", {}, &a) + rows("SELECT * FROM client", {}, &b) +
                            rows("SELECT * FROM purchase", {}, &c);
        if (clients) *clients = std::move(b);
        return n;
    }
};

// Waits as the application's own event loop does, asleep until an event comes (waitTask wakes
// every few milliseconds to check its time-out, and would take a core from the workers). Needs a
// timer running to wake it at the end at the latest.
void waitAsleep(Task<void> task) {
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    detail::captureVoid(std::move(task), error, done);
    while (!*done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (*error) std::rethrow_exception(*error);
}

std::shared_ptr<FrontStore> openStore(qint64* longestStallMs = nullptr) {
    auto service = std::make_shared<FakeBackStore>();
    service->available = false;  // everything comes from the local folder
    auto front = std::make_shared<FrontStore>(service);
    StallWatch watch;
    front->loadSheet(FileItem{kId}, std::make_shared<FileStore>(kId));
    waitAsleep(front->asyncStoreForTests()->waitForStoreCachesAvailable());
    watch.tick();
    if (longestStallMs) *longestStallMs = watch.longest;
    return front;
}

// Closes the store and waits for its rows to be freed (on a worker thread), so that the next
// figure does not count them.
void closeStore(const std::shared_ptr<FrontStore>& front) {
    waitTask(front->stop(ClearOptions{.keepLocalFolder = true}));
    workerPool()->waitForDone();
}

// Where the loaded sheets' bytes go: the cell texts, the row objects, the key and reference
// indexes.
struct MemoryBreakdown {
    double cells = 0;
    double rows = 0;
    double indexes = 0;
    static MemoryBreakdown of(const AsyncStore& store) {
        MemoryBreakdown made;
        for (const auto& [sheet, cache] : test::StoreParts::sheetCache(store).entries()) {
            const SheetDatas& datas = *cache.sheetDatas;
            if (const auto cells = datas.compactCells()) made.cells += double(cells->heldBytes());
            made.rows += double(datas.datas.capacity()) * sizeof(SheetRow);
            made.indexes += double(datas.indexBytes());
        }
        return made;
    }
};

void setRatio(benchmark::State& state, double ours, double sqlite) {
    state.counters["ours_ms"] = ours;
    state.counters["sqlite_ms"] = sqlite;
    state.counters["ratio"] = sqlite > 0 ? ours / sqlite : 0;
}

void BM_Open(benchmark::State& state) {
    shape();
    double ours = 1e300;
    qint64 stall = 0;
    double memory = 0;
    qint64 residentBefore = 0, residentAfter = 0, residentPeak = 0;
    MemoryBreakdown breakdown;
    for (auto _ : state) {
        const qint64 before = heapInUse();
        residentBefore = statusBytes("VmRSS");
        resetResidentPeak();
        qint64 longest = 0;
        std::shared_ptr<FrontStore> front;
        ours = std::min(ours, elapsedMs([&] { front = openStore(&longest); }));
        stall = std::max(stall, longest);
        // What the open read through and let go on worker threads is not held.
        workerPool()->waitForDone();
        // As the window would be a moment later: the event loop has run what the open left.
        QCoreApplication::processEvents();
        residentAfter = statusBytes("VmRSS");
        residentPeak = statusBytes("VmHWM");
        memory = double(heapInUse() - before);
        breakdown = MemoryBreakdown::of(*front->asyncStoreForTests());
        closeStore(front);
    }
    double reference = 0;
    if (withSqlite()) {
        Sqlite sqlite;
        reference = bestMs(3, [&] { benchmark::DoNotOptimize(sqlite.loadAll()); });
    }
    setRatio(state, ours, reference);
    state.counters["ui_stall_max_ms"] = double(stall);
    state.counters["memory_mb"] = memory / 1e6;
    state.counters["folder_mb"] = double(shape().folderBytes) / 1e6;
    state.counters["memory_x_folder"] = memory / double(shape().folderBytes);
    // Resident figures of the whole process: before the open, after it, and its peak during it.
    const double folder = double(shape().folderBytes);
    state.counters["rss_before_mb"] = double(residentBefore) / 1e6;
    state.counters["rss_after_mb"] = double(residentAfter) / 1e6;
    state.counters["rss_peak_mb"] = double(residentPeak) / 1e6;
    state.counters["rss_open_x_folder"] = double(residentAfter - residentBefore) / folder;
    state.counters["rss_peak_open_x_folder"] = double(residentPeak - residentBefore) / folder;
    state.counters["held_cells_mb"] = breakdown.cells / 1e6;
    state.counters["held_rows_mb"] = breakdown.rows / 1e6;
    state.counters["held_indexes_mb"] = breakdown.indexes / 1e6;
    state.counters["rows"] = double(shape().clients + shape().purchases + 1000);
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr const char* kMainViewSql =
    "SELECT c.id, c.name, c.city, c.score, c.since, (SELECT SUM(p.amount) FROM purchase p WHERE p.client = c.id)"
    " FROM client c WHERE c.city = 'Paris' AND c.score > 50 ORDER BY c.since DESC";

void BM_MainView(benchmark::State& state) {
    shape();
    auto front = openStore();
    LoadListOptions sorted;
    sorted.sort = true;
    double first = 0, repeated = 1e300;
    qsizetype lines = 0;
    for (auto _ : state) {
        front->asyncStoreForTests()->_clearVirtualColumns();  // as after a reload
        first = elapsedMs([&] {
            lines = waitTask(front->loadList(QStringLiteral("CLIENT"), 0, QString(), Context::empty(), sorted))
                        .lines.size();
        });
        for (int i = 0; i < 3; ++i) {
            repeated = std::min(
                repeated, elapsedMs([&] {
                    waitTask(front->loadList(QStringLiteral("CLIENT"), 0, QString(), Context::empty(), sorted));
                }));
        }
    }
    Sqlite sqlite;
    qsizetype sqliteLines = 0;
    const double reference = bestMs(3, [&] { sqliteLines = sqlite.rows(kMainViewSql); });
    setRatio(state, first, reference);
    state.counters["repeat_ms"] = repeated;
    state.counters["repeat_of_first"] = repeated / first;
    state.counters["lines"] = double(lines);
    state.counters["sqlite_lines"] = double(sqliteLines);
    closeStore(front);
}
BENCHMARK(BM_MainView)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ChildView(benchmark::State& state) {
    shape();
    auto front = openStore();
    const Context parent{QStringLiteral("CLIENT"), shape().someClient};
    LoadListOptions sorted;
    sorted.sort = true;
    qsizetype lines = 0;
    double ours = 1e300;
    for (auto _ : state) {
        ours = std::min(
            ours, elapsedMs([&] {
                lines = waitTask(front->loadList(QStringLiteral("CLIENT"), 1, QString(), parent, sorted)).lines.size();
            }));
    }
    Sqlite sqlite;
    qsizetype sqliteLines = 0;
    const double reference = bestMs(20, [&] {
        sqliteLines =
            sqlite.rows("SELECT id, at, product, qty, amount, status FROM purchase WHERE client = ? ORDER BY at",
                        shape().someClient);
    });
    setRatio(state, ours, reference);
    state.counters["lines"] = double(lines);
    state.counters["sqlite_lines"] = double(sqliteLines);
    closeStore(front);
}
BENCHMARK(BM_ChildView)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TotalOfEveryClient(benchmark::State& state) {
    shape();
    auto front = openStore();
    LoadListOptions options;
    options.overrideForm = FormDescriptor{"CLIENT", "Totals", "", "", {"NAME", "TOTAL"}, "", true};
    double ours = 1e300;
    qsizetype lines = 0;
    for (auto _ : state) {
        front->asyncStoreForTests()->_clearVirtualColumns();
        ours = std::min(
            ours, elapsedMs([&] {
                lines = waitTask(front->loadList(QStringLiteral("CLIENT"), 0, QString(), Context::empty(), options))
                            .lines.size();
            }));
    }
    Sqlite sqlite;
    const double reference = bestMs(3, [&] {
        sqlite.rows(
            "SELECT c.id, c.name, SUM(p.amount) FROM client c LEFT JOIN purchase p ON p.client = c.id GROUP BY c.id");
    });
    setRatio(state, ours, reference);
    state.counters["lines"] = double(lines);
    closeStore(front);
}
BENCHMARK(BM_TotalOfEveryClient)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SearchKeystrokes(benchmark::State& state) {
    shape();
    auto front = openStore();
    double first = 0, later = 0;
    qsizetype found = 0;
    double prepare = 0;
    LoadListOptions options;
    options.prepareSearch = true;
    for (auto _ : state) {
        ListDatas list = waitTask(front->loadList(QStringLiteral("CLIENT"), -1, QString(), Context::empty(), options));
        // The texts are built on a worker thread from the load on, while the list is shown and
        // before the user types.
        prepare = elapsedMs([&] {
            while (!FrontStore::searchPrepared(list)) {
                QCoreApplication::processEvents();
                QThread::msleep(1);
            }
        });
        first = elapsedMs([&] { FrontStore::searchLines(list, QStringLiteral("h")); });
        const QStringList keystrokes = {QStringLiteral("hé"), QStringLiteral("hél"), QStringLiteral("hélè"),
                                        QStringLiteral("hélèn"), QStringLiteral("hélène")};
        later = 0;
        for (const QString& typed : keystrokes) {
            later = std::max(later, elapsedMs([&] { found = qsizetype(FrontStore::searchLines(list, typed).size()); }));
        }
    }
    Sqlite sqlite;
    const double reference = bestMs(3, [&] {
        sqlite.rows(
            "SELECT id FROM client WHERE name LIKE ?1 OR email LIKE ?1 OR phone LIKE ?1 OR city LIKE ?1"
            " OR since LIKE ?1 OR notes LIKE ?1",
            QStringLiteral("%hélène%"));
    });
    setRatio(state, first, reference);
    state.counters["prepared_after_ms"] = prepare;
    state.counters["later_max_ms"] = later;
    state.counters["found"] = double(found);
    closeStore(front);
}
BENCHMARK(BM_SearchKeystrokes)->Unit(benchmark::kMillisecond)->Iterations(1);

// A search typed into a list that the store searches (FrontStore::loadList with a search text):
// the all-columns view of the clients (/0), or the main view, whose condition keeps the clients
// of one city and which is sorted (/1). The first keystroke with nothing loaded before, the
// first after a load that prepared the search (as a screen that offers a search loads its
// list), and the later keystrokes. "plain" is what the search cost when every line was built
// and then its texts formatted, joined and lower-cased one by one.
void BM_LoadListSearchKeystrokes(benchmark::State& state) {
    shape();
    auto front = openStore();
    const QString clients = QStringLiteral("CLIENT");
    const int view = state.range(0) == 0 ? -1 : 0;
    LoadListOptions asked;
    asked.sort = view == 0;
    const QStringList keystrokes = {QStringLiteral("h"),    QStringLiteral("hé"),    QStringLiteral("hél"),
                                    QStringLiteral("hélè"), QStringLiteral("hélèn"), QStringLiteral("hélène")};
    double cold = 0, prepared = 0, later = 0, plain = 0;
    qsizetype found = 0, foundFirst = 0;
    for (auto _ : state) {
        front->asyncStoreForTests()->_clearVirtualColumns();  // as after a reload
        cold = elapsedMs([&] {
            found = waitTask(front->loadList(clients, view, keystrokes.first(), Context::empty(), asked)).lines.size();
        });
        LoadListOptions preparing = asked;
        preparing.prepareSearch = true;
        ListDatas shown = waitTask(front->loadList(clients, view, QString(), Context::empty(), preparing));
        while (!FrontStore::searchPrepared(shown)) {
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
        // The keystrokes are typed a few times over, each keeping its fastest time: on a shared
        // machine a single run measures the neighbours' load as much as the search.
        constexpr int kRounds = 5;
        std::vector<double> fastest(size_t(keystrokes.size()), 1e300);
        for (int round = 0; round < kRounds; ++round) {
            for (qsizetype i = 0; i < keystrokes.size(); ++i) {
                const double ms = elapsedMs([&] {
                    found =
                        waitTask(front->loadList(clients, view, keystrokes[i], Context::empty(), asked)).lines.size();
                });
                fastest[size_t(i)] = std::min(fastest[size_t(i)], ms);
                if (i == 0) foundFirst = found;
            }
        }
        for (qsizetype i = 0; i < keystrokes.size(); ++i)
            std::fprintf(stderr, "keystroke %s: %.2f ms\n", qPrintable(keystrokes[i]), fastest[size_t(i)]);
        prepared = fastest.front();
        later = *std::max_element(fastest.begin() + 1, fastest.end());
        plain = elapsedMs([&] {
            const ListDatas all = waitTask(front->loadList(clients, view, QString(), Context::empty(), asked));
            const QStringList words = ListSearch::words(keystrokes.first());
            qsizetype kept = 0;
            for (const FilteredLine& line : all.lines) {
                QStringList texts;
                for (const QString& code : all.form.columns)
                    if (std::optional<UIValue> value = line.values.value(code))
                        texts << value->getFormattedValue().text;
                kept += ListSearch::matches(ListSearch::haystack(texts), words) ? 1 : 0;
            }
            benchmark::DoNotOptimize(kept);
        });
    }
    state.counters["first_cold_ms"] = cold;
    state.counters["first_prepared_ms"] = prepared;
    state.counters["later_max_ms"] = later;
    state.counters["plain_ms"] = plain;
    state.counters["found"] = double(found);
    state.counters["found_first"] = double(foundFirst);
    closeStore(front);
}
BENCHMARK(BM_LoadListSearchKeystrokes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// One search text typed into the all-columns list of the clients while nothing of that list was
// loaded before (FrontStore::loadList with the text, on a store opened afresh each round), as the
// first keystroke in a screen that searches through the store: "cold" with the clients' totals
// still to compute, "known" after another list (every client's total) computed them. Each text
// is typed once a round; the medians of GRIDLARK_BENCH_ROUNDS rounds (5 unless told), with the
// CPU time of every thread and the window's longest pause. GRIDLARK_BENCH_FRESH=cold or known
// measures that one alone (a profile of it).
void BM_FreshListSearch(benchmark::State& state) {
    shape();
    const int rounds = std::max(1, qEnvironmentVariableIsSet("GRIDLARK_BENCH_ROUNDS")
                                       ? qEnvironmentVariableIntValue("GRIDLARK_BENCH_ROUNDS")
                                       : 5);
    const QStringList texts = {QStringLiteral("h"), QStringLiteral("Hélène")};
    LoadListOptions totals;
    totals.overrideForm = FormDescriptor{"CLIENT", "Totals", "", "", {"NAME", "TOTAL"}, "", true};
    auto cpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    // Long enough for a run under a profiler that executes every instruction itself.
    constexpr std::chrono::minutes kLong(30);
    std::map<QString, double> figures;
    for (auto _ : state) {
        const QString only = qEnvironmentVariable("GRIDLARK_BENCH_FRESH");
        for (const bool known : {false, true}) {
            if (!only.isEmpty() && only != QLatin1String(known ? "known" : "cold")) continue;
            for (const QString& text : texts) {
                std::vector<double> wall, cpu, pause;
                qsizetype found = 0;
                for (int round = 0; round < rounds; ++round) {
                    auto front = openStore();
                    if (known)
                        waitTask(front->loadList(QStringLiteral("CLIENT"), 0, QString(), Context::empty(), totals),
                                 kLong);
                    workerPool()->waitForDone();
                    StallWatch stalls;
                    const double cpuBefore = cpuMs();
                    wall.push_back(elapsedMs([&] {
                        found = waitTask(front->loadList(QStringLiteral("CLIENT"), -1, text, Context::empty()), kLong)
                                    .lines.size();
                    }));
                    cpu.push_back(cpuMs() - cpuBefore);
                    stalls.tick();
                    pause.push_back(double(stalls.longest));
                    closeStore(front);
                }
                const QString name = (known ? QStringLiteral("known ") : QStringLiteral("cold ")) + text;
                std::fprintf(stderr, "fresh list, %s: median %.1f ms (CPU %.1f ms, pause %.0f ms), %lld lines\n",
                             qPrintable(name), median(wall), median(cpu), median(pause), static_cast<long long>(found));
                const QString key = (known ? QStringLiteral("known_") : QStringLiteral("cold_")) +
                                    (text == texts.first() ? QStringLiteral("first") : QStringLiteral("accented"));
                figures[key + QStringLiteral("_ms")] = median(wall);
                figures[key + QStringLiteral("_cpu_ms")] = median(cpu);
                figures[key + QStringLiteral("_pause_ms")] = median(pause);
            }
        }
    }
    for (const auto& [name, value] : figures) state.counters[name.toStdString()] = value;
}
BENCHMARK(BM_FreshListSearch)->Unit(benchmark::kMillisecond)->Iterations(1);

// A reference field over the clients (a purchase's client): its suggestions loaded once, then a
// name typed letter by letter into its search. "plain" lower-cases every label at each
// keystroke, as the field did.
void BM_ReferenceFieldKeystrokes(benchmark::State& state) {
    shape();
    auto front = openStore();
    SuggestionsRequest request;
    request.sourceSheet = QStringLiteral("PURCHASE");
    request.sourceColumn = QStringLiteral("CLIENT");
    double load = 0, first = 0, later = 0, plain = 0;
    qsizetype found = 0;
    const QStringList keystrokes = {QStringLiteral("h"),    QStringLiteral("hé"),    QStringLiteral("hél"),
                                    QStringLiteral("hélè"), QStringLiteral("hélèn"), QStringLiteral("hélène")};
    for (auto _ : state) {
        QList<FormSuggestionItem> items;
        LabelSearch search;
        load = elapsedMs([&] {
            items = waitTask(front->getSuggestions(QStringLiteral("CLIENT"), request), std::chrono::minutes(5));
            QStringList labels;
            for (const FormSuggestionItem& item : std::as_const(items)) labels << item.label;
            search.setLabels(labels);
        });
        // As the field shows them: the suggestions kept, in order.
        auto keep = [&](const std::vector<int>& positions) {
            QList<FormSuggestionItem> shown;
            shown.reserve(qsizetype(positions.size()));
            for (const int i : positions) shown.append(items.at(i));
            return shown.size();
        };
        first = elapsedMs([&] { found = keep(search.filter(keystrokes.first())); });
        later = 0;
        for (qsizetype i = 1; i < keystrokes.size(); ++i)
            later = std::max(later, elapsedMs([&] { found = keep(search.filter(keystrokes[i])); }));
        plain = 0;
        for (const QString& query : keystrokes) {
            plain = std::max(plain, elapsedMs([&] {
                                 QList<FormSuggestionItem> shown;
                                 for (const FormSuggestionItem& item : std::as_const(items))
                                     if (item.label.toLower().contains(query)) shown.append(item);
                                 benchmark::DoNotOptimize(shown.size());
                             }));
        }
    }
    state.counters["suggestions_load_ms"] = load;
    state.counters["first_ms"] = first;
    state.counters["later_max_ms"] = later;
    state.counters["plain_max_ms"] = plain;
    state.counters["found"] = double(found);
    closeStore(front);
}
BENCHMARK(BM_ReferenceFieldKeystrokes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ListsForEdition(benchmark::State& state) {
    shape();
    auto front = openStore();
    double ours = 1e300;
    for (auto _ : state) {
        ours = std::min(ours, elapsedMs([&] {
                            benchmark::DoNotOptimize(waitTask(front->loadListForEdition(), std::chrono::minutes(5)));
                        }));
    }
    Sqlite sqlite;
    const double reference = bestMs(3, [&] { benchmark::DoNotOptimize(sqlite.loadAll()); });
    setRatio(state, ours, reference);
    closeStore(front);
}
BENCHMARK(BM_ListsForEdition)->Unit(benchmark::kMillisecond)->Iterations(1);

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

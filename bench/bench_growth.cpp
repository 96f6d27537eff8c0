// How the engine grows with the spreadsheet: the realistic shape (bench/realistic_shape.h, three
// purchases a client) at 100,000, 300,000 and 1,000,000 clients, each measured in the same run
// and printed as one table at the end, so that growth is seen at a glance. Per size: the open
// (its wall time and the CPU time of all threads, steadier on a loaded machine), resident memory after it and its peak
// during it (beside the folder's size), the main view, a search typed into the all-columns list (the first keystroke
// with nothing prepared, then one typed over the list the screen loaded, through the store and as the list screen
// shows it; the window's longest pause during the first),
// the evaluated list of every client with the sum of their purchases (cold, then warm, with the window's longest pause
// meanwhile and the time letting go of such a list takes), a search typed over the data screen's grid of every client
// (the first keystroke, and the longest of the later ones), and SQLite reading every row of the same data.
// GRIDLARK_BENCH_SIZES=100000,300000 chooses the sizes; GRIDLARK_BENCH_KEEP=<folder> keeps the
// generated folders for later runs; GRIDLARK_BENCH_OPENS=N measures the open alone, N times, and
// GRIDLARK_BENCH_EVALUATIONS=N the evaluated list alone; GRIDLARK_BENCH_SEARCHES=N the first
// search keystroke alone; GRIDLARK_BENCH_PREPARED=N a first keystroke over the prepared list alone
// (GRIDLARK_BENCH_PREPARED_AFTER_COLD=1: after a first keystroke over a list nobody loaded);
// GRIDLARK_BENCH_MEMORY=1 prints what the resident memory after the open is made of.
#include "realistic_shape.h"
#include "stall_meter.h"
#include "store/front/front_store_list_search.h"
#include "store/front/front_store_lists_parts.h"

#include "data_editor/data_route.h"
#include "data_editor/viewer/grid_model.h"
#include "platform/environment.h"
#include "platform/wait.h"
#include "platform/worker.h"
#include "store/async/async_store.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/front/front_store.h"
#include "store/view_lists/list_search.h"
#include "platform/logger.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <limits>
#include <memory>

namespace gridlark {
namespace {

constexpr std::uint64_t kGrowthSeed = 20261216;

QList<int> growthSizes() {
    QList<int> sizes;
    for (const QString& part : qEnvironmentVariable("GRIDLARK_BENCH_SIZES").split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (part.toInt() > 0) sizes << part.toInt();
    if (sizes.isEmpty()) sizes = {100'000, 300'000, 1'000'000};
    return sizes;
}

// The CPU time of every thread of this process so far, in ms: steadier than the wall clock on a
// loaded machine.
double growthCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The page faults of this process so far that read nothing from a disk: each first write to a
// page of fresh memory is one, and on some machines they cost more than the work itself.
long growthMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double growthMs(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// A figure of this process's status in bytes ("VmRSS", "VmHWM").
qint64 growthStatusBytes(const char* name) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// GRIDLARK_BENCH_MEMORY=1: after the open, what the resident memory is made of, from the
// system's map of the process and the allocator's own figures: memory the allocator holds free
// counts as resident as much as memory in use, and a large page as a whole once touched.
void growthPrintMemory(int clients, qint64 residentBefore) {
    if (qEnvironmentVariableIntValue("GRIDLARK_BENCH_MEMORY") <= 0) return;
    // Taken first: reading the map makes work buffers of its own.
    const struct mallinfo2 info = mallinfo2();
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    qint64 heap = 0, anonymous = 0, largePages = 0, files = 0, mappings = 0;
    if (smaps.open(QIODevice::ReadOnly)) {
        bool isHeap = false, isAnonymous = false;
        for (const QByteArray& line : smaps.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.isEmpty() || fields[0].isEmpty()) continue;
            if (!fields[0].endsWith(':')) {
                // A mapping's first line: its range, rights, offset, device, inode and name.
                ++mappings;
                isHeap = fields.size() > 5 && fields[5] == "[heap]";
                isAnonymous = fields.size() <= 5 || fields[5].startsWith("[anon") || fields[5] == "[heap]";
                continue;
            }
            const qint64 bytes = fields.value(1).toLongLong() * 1024;
            if (fields[0] == "Rss:") {
                if (isHeap) heap += bytes;
                if (isAnonymous) anonymous += bytes;
                if (!isAnonymous) files += bytes;
            } else if (fields[0] == "AnonHugePages:") {
                largePages += bytes;
            }
        }
    }
    auto mb = [](double bytes) { return bytes / 1e6; };
    std::printf(
        "memory after the open of %d clients (MB): resident %.1f (%.1f before), anonymous %.1f (in large pages "
        "%.1f), main heap %.1f, files %.1f, %lld mappings; allocator: in use %.1f, held free %.1f (arenas "
        "%.1f, mapped apart %.1f)\n",
        clients, mb(double(growthStatusBytes("VmRSS"))), mb(double(residentBefore)), mb(double(anonymous)),
        mb(double(largePages)), mb(double(heap)), mb(double(files)), static_cast<long long>(mappings),
        mb(double(info.uordblks + info.hblkhd)), mb(double(info.fordblks)), mb(double(info.arena)),
        mb(double(info.hblkhd)));
}

void growthResetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

void growthCheck(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// One size's folder and a SQLite file holding the same rows.
struct GrowthShape {
    QString id;
    QString folder;
    QString database;
    qint64 folderBytes = 0;
};

GrowthShape growthShape(const QString& root, int clients) {
    GrowthShape shape;
    shape.id = QStringLiteral("77%1").arg(clients);
    shape.folder = root + QLatin1Char('/') + shape.id;
    shape.database = root + QStringLiteral("/growth_%1.sqlite").arg(clients);
    if (!QFileInfo::exists(shape.folder + QStringLiteral("/_SHEET_PURCHASE")) || !QFileInfo::exists(shape.database)) {
        QDir(shape.folder).removeRecursively();
        QFile::remove(shape.database);
        QDir().mkpath(shape.folder);
        bench::writeShapeSheet(shape.folder, QStringLiteral("META_DATAS"),
                               Parser().formatMetadatas(bench::shapeSchema()));
        sqlite3* db = nullptr;
        sqlite3_open(shape.database.toUtf8().constData(), &db);
        growthCheck(
            sqlite3_exec(db,
                         "CREATE TABLE product(id TEXT PRIMARY KEY, name TEXT, price REAL);"
                         "CREATE TABLE client(id TEXT PRIMARY KEY, name TEXT, email TEXT, phone TEXT, city TEXT,"
                         " score REAL, since TEXT, notes TEXT);"
                         "CREATE TABLE purchase(id TEXT PRIMARY KEY, client TEXT, product TEXT, at TEXT, qty REAL,"
                         " amount REAL, status TEXT, comment TEXT);"
                         "BEGIN;",
                         nullptr, nullptr, nullptr),
            db);
        std::map<QString, std::pair<sqlite3_stmt*, QList<int>>> statements;
        auto prepare = [&](const char* sheet, const char* sql, QList<int> numeric) {
            sqlite3_stmt* statement = nullptr;
            growthCheck(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
            statements[QString::fromLatin1(sheet)] = {statement, std::move(numeric)};
        };
        prepare("PRODUCT", "INSERT INTO product VALUES(?,?,?)", {2});
        prepare("CLIENT", "INSERT INTO client VALUES(?,?,?,?,?,?,?,?)", {5});
        prepare("PURCHASE", "INSERT INTO purchase VALUES(?,?,?,?,?,?,?,?)", {4, 5});
        std::map<QString, std::unique_ptr<bench::ShapeSheetWriter>> writers;
        bench::ShapeSize size;
        size.clients = clients;
        size.purchases = clients * 3;
        bench::generateShapeInBlocks(size, kGrowthSeed, 50'000, [&](const QString& sheet, SheetGrid rows) {
            std::unique_ptr<bench::ShapeSheetWriter>& writer = writers[sheet];
            if (!writer) writer = std::make_unique<bench::ShapeSheetWriter>(shape.folder, sheet);
            writer->write(rows);
            const auto& [statement, numeric] = statements.at(sheet);
            for (const QStringList& row : rows) {
                for (int c = 0; c < row.size(); ++c) {
                    if (numeric.contains(c)) {
                        sqlite3_bind_double(statement, c + 1, row[c].toDouble());
                    } else {
                        const QByteArray text = row[c].toUtf8();
                        sqlite3_bind_text(statement, c + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
                    }
                }
                growthCheck(sqlite3_step(statement), db);
                sqlite3_reset(statement);
            }
        });
        for (auto& [sheet, writer] : writers) writer->finish();
        for (auto& [sheet, statement] : statements) sqlite3_finalize(statement.first);
        growthCheck(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }
    QDirIterator files(shape.folder, QDir::Files);
    while (files.hasNext()) shape.folderBytes += QFileInfo(files.next()).size();
    return shape;
}

// Every row of the three tables read into Qt strings, as an application would hold them.
qsizetype growthSqliteLoad(const QString& database) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    qsizetype count = 0;
    QList<QStringList> kept;
    for (const char* sql : {"SELECT * FROM product", "SELECT * FROM client", "SELECT * FROM purchase"}) {
        sqlite3_stmt* statement = nullptr;
        growthCheck(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList row;
            const int n = sqlite3_column_count(statement);
            for (int c = 0; c < n; ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row << QString::fromUtf8(text, sqlite3_column_bytes(statement, c));
            }
            kept.append(std::move(row));
        }
        sqlite3_finalize(statement);
    }
    count = kept.size();
    sqlite3_close(db);
    return count;
}

// GRIDLARK_BENCH_OPENS=N: only the open, N times per size (a profile of the open alone).
int growthOpensOnly() { return qEnvironmentVariableIntValue("GRIDLARK_BENCH_OPENS"); }

// GRIDLARK_BENCH_EVALUATIONS=N: only the open then the evaluated list, cold and warm, N times.
int growthEvaluationsOnly() { return qEnvironmentVariableIntValue("GRIDLARK_BENCH_EVALUATIONS"); }

// GRIDLARK_BENCH_SEARCHES=N: only the open then the first keystroke over the all-columns list, N times.
int growthSearchesOnly() { return qEnvironmentVariableIntValue("GRIDLARK_BENCH_SEARCHES"); }

// GRIDLARK_BENCH_PREPARED=N: only the open, the list loaded with its search prepared, then a first
// keystroke over it, N times (each after a text that finds nothing, so that none narrows).
int growthPreparedOnly() { return qEnvironmentVariableIntValue("GRIDLARK_BENCH_PREPARED"); }

// Waits as the application's event loop does, asleep until an event comes.
template <typename T>
T growthWait(Task<T> task) {
    return waitTask(std::move(task), std::chrono::minutes(10));
}

// Lets the whole list that a first keystroke left to follow be built, with its search texts:
// the next measure then starts alone.
void growthSettle() {
    while (listing::wholeListsFollowing() > 0 || listing::foundLinesKept() > 0) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    workerPool()->waitForDone();
}

// The keystrokes of a name typed after the first one ("h"), each as soon as the one before is
// answered: the longest of them.
double growthLaterKeystrokesMs(FrontStore& front, const QString& sheet) {
    double longest = 0;
    for (const QString& text : {QStringLiteral("hé"), QStringLiteral("hél"), QStringLiteral("hélè"),
                                QStringLiteral("hélène"), QStringLiteral("hélène 1")})
        longest = std::max(longest, growthMs([&] { growthWait(front.loadList(sheet, -1, text, Context::empty())); }));
    return longest;
}

// The figures of one size, for the table printed at the end.
struct GrowthRow {
    int clients = 0;
    double folderMb = 0, openMs = 0, openCpuMs = 0, residentX = 0, peakX = 0, mainViewMs = 0, searchColdMs = 0,
           searchColdStallMs = 0, searchFollowingMs = 0, searchPreparedMs = 0, searchScreenMs = 0, searchLaterMs = 0,
           pickerLoadMs = 0, pickerStallMs = 0, pickerFirstMs = 0, pickerLaterMs = 0, evaluatedColdMs = 0,
           evaluatedWarmMs = 0, evaluatedStallMs = 0, evaluatedFreeMs = 0, gridFirstMs = 0, gridLaterMs = 0,
           sqliteMs = 0;
};

std::vector<GrowthRow>& growthRows() {
    static std::vector<GrowthRow> rows;
    return rows;
}

QString growthRoot() {
    static QTemporaryDir dir;
    const QString kept = qEnvironmentVariable("GRIDLARK_BENCH_KEEP");
    return kept.isEmpty() ? dir.path() : kept;
}

void BM_Growth(benchmark::State& state) {
    const int clients = int(state.range(0));
    const QString root = growthRoot();
    setAppDataDirOverride(root);
    const GrowthShape shape = growthShape(root, clients);
    GrowthRow row;
    row.clients = clients;
    row.folderMb = double(shape.folderBytes) / 1e6;
    for (auto _ : state) {
        workerPool()->waitForDone();
        // What making the data left free is given back first: the open would reuse it unseen.
        malloc_trim(0);
        const qint64 residentBefore = growthStatusBytes("VmRSS");
        growthResetPeak();
        auto service = std::make_shared<FakeBackStore>();
        service->available = false;  // everything comes from the local folder
        auto front = std::make_shared<FrontStore>(service);
        const double cpuBefore = growthCpuMs();
        row.openMs = growthMs([&] {
            front->loadSheet(FileItem{shape.id}, std::make_shared<FileStore>(shape.id));
            growthWait(front->asyncStoreForTests()->waitForStoreCachesAvailable());
        });
        workerPool()->waitForDone();
        row.openCpuMs = growthCpuMs() - cpuBefore;
        QCoreApplication::processEvents();
        row.residentX = double(growthStatusBytes("VmRSS") - residentBefore) / double(shape.folderBytes);
        row.peakX = double(growthStatusBytes("VmHWM") - residentBefore) / double(shape.folderBytes);
        growthPrintMemory(clients, residentBefore);
        if (growthOpensOnly() > 0) {
            // The open alone, again and again, each on a fresh store: its fastest and its median.
            std::vector<double> opens{row.openMs};
            std::vector<double> cpu{row.openCpuMs};
            for (int again = 1; again < growthOpensOnly(); ++again) {
                growthWait(front->stop(ClearOptions{.keepLocalFolder = true}));
                front.reset();
                workerPool()->waitForDone();
                malloc_trim(0);
                front = std::make_shared<FrontStore>(service);
                const double cpuStart = growthCpuMs();
                opens.push_back(growthMs([&] {
                    front->loadSheet(FileItem{shape.id}, std::make_shared<FileStore>(shape.id));
                    growthWait(front->asyncStoreForTests()->waitForStoreCachesAvailable());
                }));
                workerPool()->waitForDone();
                cpu.push_back(growthCpuMs() - cpuStart);
            }
            std::sort(opens.begin(), opens.end());
            std::sort(cpu.begin(), cpu.end());
            std::printf("opens of %d clients (ms):", clients);
            for (const double each : opens) std::printf(" %.0f", each);
            std::printf("  median %.0f; CPU (ms):", opens[opens.size() / 2]);
            for (const double each : cpu) std::printf(" %.0f", each);
            std::printf("  median %.0f\n", cpu[cpu.size() / 2]);
            row.openMs = opens[opens.size() / 2];
            row.openCpuMs = cpu[cpu.size() / 2];
            growthWait(front->stop(ClearOptions{.keepLocalFolder = true}));
            front.reset();
            workerPool()->waitForDone();
            continue;
        }

        const QString clientSheet = QStringLiteral("CLIENT");
        if (growthSearchesOnly() > 0) {
            // The first keystroke alone, every computed value and kept list forgotten each time: its
            // wall time, the CPU time of all threads (steadier on a loaded machine) and page faults,
            // then the keystrokes typed right after it (the longest), then the medians.
            std::vector<double> walls;
            std::vector<double> cpus;
            std::vector<double> laters;
            for (int again = 0; again < growthSearchesOnly(); ++again) {
                front->asyncStoreForTests()->_clearVirtualColumns();
                ListDatas found;
                const long faultsBefore = growthMinorFaults();
                const double cpuBefore = growthCpuMs();
                const double ms = growthMs([&] {
                    found = growthWait(front->loadList(clientSheet, -1, QStringLiteral("h"), Context::empty()));
                });
                const double cpu = growthCpuMs() - cpuBefore;
                const long faults = growthMinorFaults() - faultsBefore;
                const qsizetype lines = found.lines.size();
                FrontStore::releaseLines(std::move(found.lines));
                const double later = growthLaterKeystrokesMs(*front, clientSheet);
                walls.push_back(ms);
                cpus.push_back(cpu);
                laters.push_back(later);
                std::printf(
                    "first keystroke over %d clients: %.0f ms (CPU %.0f ms, %ld page faults), %lld lines; "
                    "later keystrokes up to %.1f ms\n",
                    clients, ms, cpu, faults, static_cast<long long>(lines), later);
                growthSettle();
            }
            std::sort(walls.begin(), walls.end());
            std::sort(cpus.begin(), cpus.end());
            std::sort(laters.begin(), laters.end());
            std::printf("first keystroke over %d clients, medians: %.0f ms, CPU %.0f ms; later keystrokes %.1f ms\n",
                        clients, walls[walls.size() / 2], cpus[cpus.size() / 2], laters[laters.size() / 2]);
            growthWait(front->stop(ClearOptions{.keepLocalFolder = true}));
            front.reset();
            workerPool()->waitForDone();
            continue;
        }
        if (growthPreparedOnly() > 0) {
            if (qEnvironmentVariableIntValue("GRIDLARK_BENCH_PREPARED_AFTER_COLD") > 0) {
                // As in the whole run: a first keystroke over a list nobody loaded before.
                front->asyncStoreForTests()->_clearVirtualColumns();
                ListDatas cold = growthWait(front->loadList(clientSheet, -1, QStringLiteral("h"), Context::empty()));
                FrontStore::releaseLines(std::move(cold.lines));
                growthSettle();
                front->asyncStoreForTests()->_clearVirtualColumns();
            }
            LoadListOptions preparing;
            preparing.prepareSearch = true;
            const ListDatas shown =
                growthWait(front->loadList(clientSheet, -1, QString(), Context::empty(), preparing));
            while (!FrontStore::searchPrepared(shown)) {
                QCoreApplication::processEvents();
                QThread::msleep(1);
            }
            for (int again = 0; again < growthPreparedOnly(); ++again) {
                growthWait(front->loadList(clientSheet, -1, QStringLiteral("zzzq"), Context::empty()));
                workerPool()->waitForDone();
                ListDatas found;
                const long faultsBefore = growthMinorFaults();
                const double ms = growthMs([&] {
                    found = growthWait(front->loadList(clientSheet, -1, QStringLiteral("h"), Context::empty()));
                });
                const long faults = growthMinorFaults() - faultsBefore;
                const double freeMs = growthMs([&] { found = ListDatas(); });
                std::printf("prepared keystroke over %d clients: %.1f ms (%ld page faults), letting go %.1f ms\n",
                            clients, ms, faults, freeMs);
                workerPool()->waitForDone();
            }
            growthWait(front->stop(ClearOptions{.keepLocalFolder = true}));
            front.reset();
            workerPool()->waitForDone();
            continue;
        }
        if (growthEvaluationsOnly() > 0) {
            // The evaluated list alone, cold then warm, again and again on the opened store.
            LoadListOptions totals;
            totals.overrideForm = FormDescriptor{"CLIENT", "Totals", "", "", {"NAME", "TOTAL"}, "", true};
            for (int again = 0; again < growthEvaluationsOnly(); ++again) {
                front->asyncStoreForTests()->_clearVirtualColumns();
                bench::StallWatch stalls;
                ListDatas cold;
                ListDatas warm;
                const long faultsBefore = growthMinorFaults();
                const double cpuBefore = growthCpuMs();
                const double coldMs = growthMs(
                    [&] { cold = growthWait(front->loadList(clientSheet, 0, QString(), Context::empty(), totals)); });
                const double coldCpuMs = growthCpuMs() - cpuBefore;
                const long coldFaults = growthMinorFaults() - faultsBefore;
                const double warmMs = growthMs(
                    [&] { warm = growthWait(front->loadList(clientSheet, 0, QString(), Context::empty(), totals)); });
                stalls.tick();
                std::printf(
                    "evaluated list of %d clients: cold %.0f ms (CPU %.0f ms, %ld page faults), warm %.0f ms, "
                    "longest pause %lld ms\n",
                    clients, coldMs, coldCpuMs, coldFaults, warmMs, static_cast<long long>(stalls.longest));
                FrontStore::releaseLines(std::move(cold.lines));
                FrontStore::releaseLines(std::move(warm.lines));
                workerPool()->waitForDone();
            }
            growthWait(front->stop(ClearOptions{.keepLocalFolder = true}));
            front.reset();
            workerPool()->waitForDone();
            continue;
        }
        LoadListOptions sorted;
        sorted.sort = true;
        row.mainViewMs =
            growthMs([&] { growthWait(front->loadList(clientSheet, 0, QString(), Context::empty(), sorted)); });

        // A search typed into the all-columns list: the first keystroke with nothing loaded
        // before, then one typed over the list that the screen loaded with its search prepared.
        front->asyncStoreForTests()->_clearVirtualColumns();
        const QString typed = QStringLiteral("h");
        {
            bench::StallWatch stalls;
            ListDatas found;
            row.searchColdMs =
                growthMs([&] { found = growthWait(front->loadList(clientSheet, -1, typed, Context::empty())); });
            stalls.tick();
            row.searchColdStallMs = double(stalls.longest);
            FrontStore::releaseLines(std::move(found.lines));
        }
        // The keystrokes typed right after it, while the whole list follows.
        row.searchFollowingMs = growthLaterKeystrokesMs(*front, clientSheet);
        // The whole list and the search texts built once the first keystroke is answered are left
        // to end before the next measure.
        growthSettle();
        LoadListOptions preparing;
        preparing.prepareSearch = true;
        front->asyncStoreForTests()->_clearVirtualColumns();
        const ListDatas shown = growthWait(front->loadList(clientSheet, -1, QString(), Context::empty(), preparing));
        while (!FrontStore::searchPrepared(shown)) {
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
        row.searchPreparedMs = growthMs([&] { growthWait(front->loadList(clientSheet, -1, typed, Context::empty())); });
        // The list screen's own first keystroke over the list it loaded (shared with the list the
        // store keeps): the positions of the lines found, which the screen shows where they are.
        {
            ListDatas all = shown;
            std::vector<int> screen;
            row.searchScreenMs = growthMs([&] { screen = FrontStore::searchLines(all, typed); });
            FrontStore::releaseLines(std::move(all.lines));
        }
        // The later keystrokes of a name typed over that list: the longest.
        row.searchLaterMs = growthLaterKeystrokesMs(*front, clientSheet);

        // The reference picker of a purchase's client: its suggestions loaded, then the labels
        // searched as the field does at each keystroke (the first, then the longest later one),
        // the positions kept for the list shown.
        {
            SuggestionsRequest request;
            request.sourceSheet = QStringLiteral("PURCHASE");
            request.sourceColumn = QStringLiteral("CLIENT");
            QList<FormSuggestionItem> items;
            LabelSearch labels;
            bench::StallWatch stalls;
            row.pickerLoadMs = growthMs([&] {
                items = growthWait(front->getSuggestions(clientSheet, request));
                // The field lower-cases the labels on a worker thread.
                labels = growthWait(runOnWorker([&items] {
                    QStringList texts;
                    texts.reserve(items.size());
                    for (const FormSuggestionItem& item : std::as_const(items)) texts << item.label;
                    LabelSearch search;
                    search.setLabels(texts);
                    return search;
                }));
            });
            stalls.tick();
            row.pickerStallMs = double(stalls.longest);
            // The field shows the suggestions through the positions kept.
            auto keystroke = [&](const QString& query) {
                return growthMs([&] { benchmark::DoNotOptimize(labels.filter(query).size()); });
            };
            row.pickerFirstMs = keystroke(QStringLiteral("h"));
            for (const QString& text : {QStringLiteral("hé"), QStringLiteral("hél"), QStringLiteral("hélè"),
                                        QStringLiteral("hélène"), QStringLiteral("hél"), QStringLiteral("e")})
                row.pickerLaterMs = std::max(row.pickerLaterMs, keystroke(text));
        }

        // Every client with the sum of their purchases, every computed value forgotten first,
        // then again at once; the window's longest pause beside it.
        LoadListOptions totals;
        totals.overrideForm = FormDescriptor{"CLIENT", "Totals", "", "", {"NAME", "TOTAL"}, "", true};
        front->asyncStoreForTests()->_clearVirtualColumns();
        bench::StallWatch stalls;
        // The lists are kept while the window is watched, as the screen holds the one it shows:
        // letting go of a million lines here, between two turns of the loop, is the harness's
        // pause, not the list's (timed apart below).
        ListDatas cold;
        ListDatas warm;
        row.evaluatedColdMs =
            growthMs([&] { cold = growthWait(front->loadList(clientSheet, 0, QString(), Context::empty(), totals)); });
        row.evaluatedWarmMs =
            growthMs([&] { warm = growthWait(front->loadList(clientSheet, 0, QString(), Context::empty(), totals)); });
        stalls.tick();
        row.evaluatedStallMs = double(stalls.longest);
        row.evaluatedFreeMs = growthMs([&] { cold = ListDatas(); });
        warm = ListDatas();

        // The data screen's grid of every client: its model built from the all-columns list (the
        // computed totals known by now) as the screen builds it, its search texts built as when
        // the search panel opens, then the first keystroke and the later ones of a name typed
        // over it (the cells read as a grid keystroke reads them on its worker).
        {
            ListDatas all = growthWait(front->loadList(clientSheet, -1, QString(), Context::empty()));
            const std::shared_ptr<const MetaDatas> metadatas = growthWait(front->getMetadatas());
            const grid::SheetPtr sheet =
                buildSheetModel(clientSheet, QStringLiteral("Clients"), all, metadatas->descriptors,
                                front->getDatas(clientSheet)->compactCells());
            FrontStore::releaseLines(std::move(all.lines));
            auto source = sheet->searchSource();
            auto built = grid::Sheet::buildSearchIndexes(*source);
            sheet->installSearchIndexes(*built);
            row.gridFirstMs = growthMs([&] { benchmark::DoNotOptimize(sheet->find(QStringLiteral("h")).size()); });
            for (const QString& text : {QStringLiteral("hé"), QStringLiteral("hél"), QStringLiteral("hélè"),
                                        QStringLiteral("hélène"), QStringLiteral("hélène 1")})
                row.gridLaterMs =
                    std::max(row.gridLaterMs, growthMs([&] { benchmark::DoNotOptimize(sheet->find(text).size()); }));
        }

        growthWait(front->stop(ClearOptions{.keepLocalFolder = true}));
        front.reset();
        workerPool()->waitForDone();
        row.sqliteMs = growthMs([&] { benchmark::DoNotOptimize(growthSqliteLoad(shape.database)); });
    }
    state.counters["folder_mb"] = row.folderMb;
    state.counters["open_ms"] = row.openMs;
    state.counters["open_cpu_ms"] = row.openCpuMs;
    state.counters["rss_x_folder"] = row.residentX;
    state.counters["rss_peak_x_folder"] = row.peakX;
    state.counters["main_view_ms"] = row.mainViewMs;
    state.counters["search_cold_ms"] = row.searchColdMs;
    state.counters["search_cold_stall_ms"] = row.searchColdStallMs;
    state.counters["search_following_max_ms"] = row.searchFollowingMs;
    state.counters["search_prepared_ms"] = row.searchPreparedMs;
    state.counters["search_screen_ms"] = row.searchScreenMs;
    state.counters["search_later_max_ms"] = row.searchLaterMs;
    state.counters["picker_load_ms"] = row.pickerLoadMs;
    state.counters["picker_stall_ms"] = row.pickerStallMs;
    state.counters["picker_first_keystroke_ms"] = row.pickerFirstMs;
    state.counters["picker_later_max_ms"] = row.pickerLaterMs;
    state.counters["evaluated_cold_ms"] = row.evaluatedColdMs;
    state.counters["evaluated_warm_ms"] = row.evaluatedWarmMs;
    state.counters["evaluated_stall_ms"] = row.evaluatedStallMs;
    state.counters["evaluated_list_free_ms"] = row.evaluatedFreeMs;
    state.counters["grid_first_keystroke_ms"] = row.gridFirstMs;
    state.counters["grid_later_keystroke_max_ms"] = row.gridLaterMs;
    state.counters["sqlite_load_ms"] = row.sqliteMs;
    growthRows().push_back(row);
}

void registerGrowth() {
    auto* growth = benchmark::RegisterBenchmark("BM_Growth", BM_Growth);
    for (const int size : growthSizes()) growth->Arg(size);
    growth->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

void printGrowthTable() {
    std::printf("\n%9s %8s %8s %8s %7s %7s %9s %9s %7s %9s %9s %9s %9s %9s %7s %9s %9s %9s %9s %7s %9s %9s %9s %9s\n",
                "clients", "folderMB", "open_ms", "open_cpu", "rss_x", "peak_x", "main_ms", "srch_cold", "stall",
                "srch_foll", "srch_prep", "srch_scrn", "srch_next", "pick_load", "stall", "pick_1st", "pick_next",
                "eval_cold", "eval_warm", "stall", "list_free", "grid_1st", "grid_next", "sqlite_ms");
    for (const GrowthRow& r : growthRows()) {
        std::printf(
            "%9d %8.0f %8.0f %8.0f %7.2f %7.2f %9.1f %9.1f %7.0f %9.1f %9.1f %9.1f %9.1f %9.1f %7.0f %9.1f %9.1f %9.0f "
            "%9.0f "
            "%7.0f "
            "%9.0f %9.1f %9.1f %9.0f\n",
            r.clients, r.folderMb, r.openMs, r.openCpuMs, r.residentX, r.peakX, r.mainViewMs, r.searchColdMs,
            r.searchColdStallMs, r.searchFollowingMs, r.searchPreparedMs, r.searchScreenMs, r.searchLaterMs,
            r.pickerLoadMs, r.pickerStallMs, r.pickerFirstMs, r.pickerLaterMs, r.evaluatedColdMs, r.evaluatedWarmMs,
            r.evaluatedStallMs, r.evaluatedFreeMs, r.gridFirstMs, r.gridLaterMs, r.sqliteMs);
    }
}

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gridlark::Logger::clearForTests();
    // GRIDLARK_BENCH_NO_KEPT_LISTS=1: no list kept for the next load of the same request (each
    // load walks its rows), as before lists were kept.
    if (qEnvironmentVariableIntValue("GRIDLARK_BENCH_NO_KEPT_LISTS") > 0)
        gridlark::listing::linesKept = std::numeric_limits<qsizetype>::max();
    benchmark::Initialize(&argc, argv);
    gridlark::registerGrowth();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gridlark::printGrowthTable();
    return 0;
}

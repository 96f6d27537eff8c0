// The data management grid on a sheet of 100,000 rows and 20 columns (accented and multi-line
// texts, numbers, dates, a reference to another sheet), loaded from a spreadsheet folder by the
// store as the screen loads it: the lists for edition, building the grid model from them (on a
// worker, the event loop's longest pause beside it), painting one viewport after a scroll step
// into an offscreen image, search keystrokes (there and over the clients of the realistic shape
// below, whose notes, addresses and phones are each a text of their own), and the model's memory
// beside the size of the sheet's file; a row removed from the data screen, and a search typed into
// a view's list, each with the window's longest pause and SQLite doing the same in the same run.
// GRIDLARK_BENCH_ROWS=1000000 runs the large variant;
// GRIDLARK_BENCH_KEEP=<folder> keeps the generated folder for later runs of the same size.
#include "realistic_shape.h"
#include "stall_meter.h"
#include "store/front/front_store_lists_parts.h"

#include "data_editor/data_route.h"
#include "data_editor/data_route_shell.h"
#include "data_editor/viewer/tabbed_sheet_viewer.h"
#include "views/list_route.h"
#include "views/my_custom_list.h"
#include "data_editor/viewer/sheet_grid.h"
#include "platform/environment.h"
#include "platform/wait.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/front/front_store.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ctime>
#include <functional>
#include <limits>
#include <tuple>

using namespace gridlark;

namespace {

const QString kId = QStringLiteral("4343");
constexpr std::uint64_t kSeed = 20261215;

int rowCount() {
    const int rows = qEnvironmentVariableIntValue("GRIDLARK_BENCH_ROWS");
    return rows > 0 ? rows : 100'000;
}

// BIG: a key, 13 texts of accented words, a multi-line note, three numbers, a date and a
// reference to CLIENTS (500 rows labelled by their name).
MetaDatas gridSchema() {
    MetaDatas meta;
    PersistentColumnMap clients;
    clients.insert({"ID", bench::shapeColumn("ID", ColumnType::String, nullptr, {}, true)});
    clients.insert({"NAME", bench::shapeColumn("NAME", ColumnType::String)});
    meta.descriptors.insert({"CLIENTS", SheetDescriptor::fromUserValues("Clients", clients, {}, {}, "", {"NAME"})});
    PersistentColumnMap big;
    big.insert({"ID", bench::shapeColumn("ID", ColumnType::String, nullptr, {}, true)});
    for (int i = 1; i <= 13; ++i)
        big.insert(
            {QStringLiteral("T%1").arg(i), bench::shapeColumn(QStringLiteral("T%1").arg(i), ColumnType::String)});
    big.insert({"NOTE", bench::shapeColumn("NOTE", ColumnType::Paragraph, std::make_shared<ParagraphDescriptor>(3))});
    for (int i = 1; i <= 3; ++i)
        big.insert(
            {QStringLiteral("N%1").arg(i), bench::shapeColumn(QStringLiteral("N%1").arg(i), ColumnType::Number,
                                                              std::make_shared<NumberFormatDescriptor>("#,##0.00"))});
    big.insert({"D1", bench::shapeColumn("D1", ColumnType::Date, std::make_shared<DateSpecificDescriptor>())});
    big.insert({"CLIENT", bench::shapeColumn("CLIENT", ColumnType::Reference, nullptr, "CLIENTS")});
    meta.descriptors.insert({"BIG", SheetDescriptor::fromUserValues("Big", big, {}, {}, "", {"ID"})});
    return meta;
}

// Writes the folder, the large sheet a block of rows at a time (its rows are never all held as
// texts at once).
void writeGridFolder(const QString& folder, int rows) {
    QDir().mkpath(folder);
    bench::writeShapeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(gridSchema()));
    bench::Random random(kSeed);
    static const char* words[] = {"élan", "Zoë",     "garçon",   "naïve", "Ærø",    "straße", "plan",  "crème",
                                  "Łódź", "facture", "chantier", "devis", "Hélène", "réglée", "prévu", "\"urgent\""};
    SheetGrid clients;
    for (int i = 0; i < 500; ++i)
        clients.append(QStringList{QStringLiteral("C%1").arg(i),
                                   QStringLiteral("Client %1 %2").arg(i).arg(QString::fromUtf8(random.pick(words)))});
    bench::writeShapeSheet(folder, QStringLiteral("CLIENTS"), clients);
    QFile file(folder + QStringLiteral("/_SHEET_BIG"));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the large sheet");
    file.write("[");
    const QDate firstDay(2020, 1, 1);
    for (int from = 0; from < rows; from += 10'000) {
        SheetGrid block;
        for (int r = from; r < std::min(rows, from + 10'000); ++r) {
            QStringList row{QStringLiteral("R%1").arg(r, 7, 10, QLatin1Char('0'))};
            for (int t = 0; t < 13; ++t)
                row << QString::fromUtf8(random.pick(words)) + QLatin1Char(' ') + QString::fromUtf8(random.pick(words));
            row << QString::fromUtf8(random.pick(words)) + QStringLiteral(" ligne un\n") +
                       QString::fromUtf8(random.pick(words)) + QStringLiteral(" ligne deux");
            for (int n = 0; n < 3; ++n) row << QString::number(random.below(100'000) / 100.0, 'f', 2);
            row << firstDay.addDays(random.below(2000)).toString(Qt::ISODate);
            row << QStringLiteral("C%1").arg(random.below(500));
            block.append(row);
        }
        const QByteArray json = sheetGridToJson(block);
        if (from > 0) file.write(",");
        file.write(json.constData() + 1, json.size() - 2);  // without the block's brackets
    }
    file.write("]");
}

// Waits as the application's event loop does, asleep until an event comes.
template <typename T>
T waitAsleep(Task<T> task) {
    QTimer wake;  // wakes the loop now and then, so that the end is seen
    wake.start(5);
    return waitTask(std::move(task), std::chrono::minutes(10));
}

using bench::StallWatch;

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<FrontStore> front;
    ListDatas list;
    SheetDescriptorMap descriptors;
    qint64 fileBytes = 0;
    // The store's compact cells of the large sheet, which the grid reads in place.
    std::shared_ptr<const CompactCells> cells;
    grid::SheetPtr sheet;
};

Fixture* made = nullptr;

Fixture& fixture() {
    static Fixture f;
    if (made) return f;
    made = &f;
    const QString kept = qEnvironmentVariable("GRIDLARK_BENCH_KEEP");
    const QString root = kept.isEmpty() ? f.dir.path() : kept;
    setAppDataDirOverride(root);
    const QString folder = root + QLatin1Char('/') + kId;
    const QString sheetFile = folder + QStringLiteral("/_SHEET_BIG");
    // A kept folder of another size is written again.
    const QString sizeMark = folder + QStringLiteral(".rows");
    QFile mark(sizeMark);
    const bool reuse = !kept.isEmpty() && mark.open(QIODevice::ReadOnly) && mark.readAll().toInt() == rowCount();
    mark.close();
    if (!reuse) {
        writeGridFolder(folder, rowCount());
        if (mark.open(QIODevice::WriteOnly)) mark.write(QByteArray::number(rowCount()));
    }
    f.fileBytes = QFileInfo(sheetFile).size();
    auto service = std::make_shared<FakeBackStore>();
    service->available = false;  // everything comes from the local folder
    f.front = std::make_shared<FrontStore>(service);
    f.front->loadSheet(FileItem{kId}, std::make_shared<FileStore>(kId));
    waitAsleep(f.front->asyncStoreForTests()->waitForStoreCachesAvailable());
    const OrderedMap<QString, ListDatas> lists = waitAsleep(f.front->loadListForEdition());
    f.list = lists.at(QStringLiteral("BIG"));
    f.descriptors = waitAsleep(f.front->getMetadatas())->descriptors;
    f.cells = f.front->getDatas(QStringLiteral("BIG"))->compactCells();
    f.sheet = buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors, f.cells);
    return f;
}

// What the screen does before it shows the grid: the lists for edition on the event loop, then
// the models on a worker. The event loop's longest pause is the stall a user would feel.
void BM_ListsAndModelAsTheScreenLoadsThem(benchmark::State& state) {
    Fixture& f = fixture();
    double lists = 0, model = 0;
    qint64 stall = 0;
    for (auto _ : state) {
        StallWatch watch;
        QElapsedTimer clock;
        clock.start();
        OrderedMap<QString, ListDatas> loaded = waitAsleep(f.front->loadListForEdition());
        lists = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        const SheetDescriptorMap descriptors = f.descriptors;
        const std::shared_ptr<const CompactCells> cells = f.front->getDatas(QStringLiteral("BIG"))->compactCells();
        // As the screen does: the worker holds the lines alone and lets go of them.
        QFuture<grid::SheetPtr> future = QtConcurrent::run([loaded = std::move(loaded), descriptors, cells] {
            return buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), loaded.at(QStringLiteral("BIG")),
                                   descriptors, cells);
        });
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        benchmark::DoNotOptimize(future.result().get());
        model = double(clock.nsecsElapsed()) / 1e6;
        QCoreApplication::processEvents();
        watch.tick();
        stall = std::max(stall, watch.longest);
    }
    state.counters["lists_ms"] = lists;
    state.counters["model_ms"] = model;
    state.counters["ui_stall_max_ms"] = double(stall);
    state.counters["rows"] = rowCount();
}
BENCHMARK(BM_ListsAndModelAsTheScreenLoadsThem)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_BuildGridModel(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        grid::SheetPtr sheet =
            buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors, f.cells);
        benchmark::DoNotOptimize(sheet.get());
    }
    state.counters["rows"] = rowCount();
}
// The columns are filled on worker threads: the CPU figure is the whole process's, so that a
// loaded machine's wall time can be told from the work itself.
BENCHMARK(BM_BuildGridModel)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

// The model as it was built before it read the store's cells in place: every cell copied (and
// each line's cells first made into a map). Runs on a copy of the lines, which it leaves with
// those maps; its memory figure is the model's.
void BM_BuildGridModelCopyingCells(benchmark::State& state) {
    Fixture& f = fixture();
    double model = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ListDatas copy;
        copy.columns = f.list.columns;
        copy.virtualColumns = f.list.virtualColumns;
        copy.primaryKeyColumn = f.list.primaryKeyColumn;
        copy.lines.reserve(f.list.lines.size());
        for (const FilteredLine& line : f.list.lines) {
            FilteredLine& made = copy.lines.emplace_back();
            made.values = SheetRow(f.cells, line.values.compactRow());
            made.referenceLabels = line.referenceLabels;
            made.id = line.id;
        }
        state.ResumeTiming();
        grid::SheetPtr sheet = buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), copy, f.descriptors);
        model = double(sheet->memoryBytes());
        state.PauseTiming();
        sheet.reset();
        copy = ListDatas();
        state.ResumeTiming();
    }
    state.counters["modelMB"] = model / 1e6;
    state.counters["ratio"] = model / double(f.fileBytes);
}
BENCHMARK(BM_BuildGridModelCopyingCells)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A sheet's grid at a screen's size, shown and laid out as the data screen shows it.
std::unique_ptr<grid::SheetGrid> shownGrid(const grid::SheetPtr& sheet) {
    grid::SheetGridFields fields;
    fields.sheet = sheet;
    fields.sheets = {sheet};
    auto grid = std::make_unique<grid::SheetGrid>(fields);
    grid->resize(1280, 760);
    grid->show();
    QApplication::processEvents();
    return grid;
}

void BM_PaintViewportAfterScrollStep(benchmark::State& state) {
    Fixture& f = fixture();
    const std::unique_ptr<grid::SheetGrid> owned = shownGrid(f.sheet);
    grid::SheetGrid& grid = *owned;
    QImage image(grid.size(), QImage::Format_ARGB32_Premultiplied);
    int step = 0;
    for (auto _ : state) {
        // Three rows per step, then one column: the built window moves now and then.
        grid.verticalBar()->setValue((step * 96) % grid.verticalBar()->maximum());
        if (step % 10 == 9) grid.horizontalBar()->setValue((step * 40) % (grid.horizontalBar()->maximum() + 1));
        ++step;
        QPainter painter(&image);
        grid.render(&painter);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_PaintViewportAfterScrollStep)->Unit(benchmark::kMillisecond);

// The grid of the large sheet as a user meets it, on a model built afresh (no search texts yet):
// shown, Ctrl+End to the last row and Ctrl+Home back, a cell of the last row typed into and
// written, the search panel opened and a word typed. For each step, the longest the window went
// without answering (a timer at every turn of its loop) and the step's wall time, medians over
// the rounds. The write answers at once, as a store that has nothing to check would.
void BM_GridAsAUserMeetsIt(benchmark::State& state) {
    Fixture& f = fixture();
    const char* steps[] = {"show", "to_end", "to_start", "edit", "open_search", "search_word"};
    constexpr int kSteps = 6;
    std::vector<double> stalls[kSteps], walls[kSteps], windowCpu[kSteps];
    const auto threadCpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    const auto untilTrue = [](const std::function<bool()>& done) {
        while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    };
    for (auto _ : state) {
        state.PauseTiming();
        grid::SheetPtr sheet =
            buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors, f.cells);
        state.ResumeTiming();
        std::unique_ptr<grid::SheetGrid> owned;
        int written = 0;
        bool shown = false;
        const auto step = [&](int index, const std::function<void()>& act, const std::function<bool()>& done) {
            bench::StallMeter meter;
            QElapsedTimer clock;
            const double cpuBefore = threadCpuMs();
            clock.start();
            act();
            untilTrue(done);
            QCoreApplication::processEvents();
            walls[index].push_back(double(clock.nsecsElapsed()) / 1e6);
            stalls[index].push_back(meter.longestMs());
            windowCpu[index].push_back(threadCpuMs() - cpuBefore);
            if (qEnvironmentVariableIsSet("GRIDLARK_BENCH_TRACE"))
                std::fprintf(stderr, "%s: wall %.1f stall %.1f window cpu %.1f ms\n", steps[index], walls[index].back(),
                             stalls[index].back(), windowCpu[index].back());
        };
        const auto key = [&](QWidget* to, int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QKeyEvent press(QEvent::KeyPress, code, modifiers);
            QApplication::sendEvent(to, &press);
        };
        step(
            0,
            [&] {
                grid::SheetGridFields fields;
                fields.sheet = sheet;
                fields.sheets = {sheet};
                fields.callbacks.onCellChanged = [&written](RowEdit, int row, bool) -> Task<CellWriteAnswer> {
                    ++written;
                    CellWriteAnswer answer;
                    answer.outcome = CellWriteAnswer::Outcome::written;
                    answer.row = row;
                    co_return answer;
                };
                owned = std::make_unique<grid::SheetGrid>(fields);
                owned->resize(1280, 760);
                owned->show();
                owned->activateWindow();
                owned->setFocus();
            },
            [] { return true; });
        grid::SheetGrid& grid = *owned;
        key(&grid, Qt::Key_Down);
        step(
            1, [&] { key(&grid, Qt::Key_End, Qt::ControlModifier); }, [] { return true; });
        step(
            2, [&] { key(&grid, Qt::Key_Home, Qt::ControlModifier); }, [] { return true; });
        step(
            3,
            [&] {
                key(&grid, Qt::Key_End, Qt::ControlModifier);
                const int last = grid.currentCell() ? grid.currentCell()->row : 0;
                grid.startEditing(last, 1);
                grid.editField()->setText(QStringLiteral("crème édité"));
                key(grid.editField(), Qt::Key_Return);
            },
            [&] { return written > 0; });
        QObject::connect(&grid, &grid::SheetGrid::searchShown, &grid, [&shown] { shown = true; });
        step(
            4, [&] { grid.toggleSearch(); }, [&] { return sheet->searchIndexReady(); });
        step(
            5, [&] { grid.searchField()->setText(QStringLiteral("crème")); }, [&] { return shown; });
        state.counters["matches"] = double(grid.searchMatches().size());
        state.PauseTiming();
        owned.reset();
        sheet.reset();
        state.ResumeTiming();
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    for (int i = 0; i < kSteps; ++i) {
        state.counters[std::string(steps[i]) + "_stall_ms"] = median(stalls[i]);
        state.counters[std::string(steps[i]) + "_ms"] = median(walls[i]);
        state.counters[std::string(steps[i]) + "_window_cpu_ms"] = median(windowCpu[i]);
    }
    state.counters["rows"] = rowCount();
}
BENCHMARK(BM_GridAsAUserMeetsIt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The rows of `datas` inserted by `sql` (one parameter a column of `codes`, in order), as texts.
void fillTable(sqlite3* d, const char* sql, const SheetDatas& datas, const QStringList& codes) {
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(d, sql, -1, &insert, nullptr);
    for (const SheetRow& row : datas.datas) {
        for (qsizetype c = 0; c < codes.size(); ++c) {
            const QByteArray text = row.text(codes[c]).value_or(QString()).toUtf8();
            sqlite3_bind_text(insert, int(c) + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
}

// A row removed from the data screen as a user removes it (the row menu's "delete"), on the large
// sheet (0: a row of BIG, whose reference cells are labelled) or on the sheet it references (1: a
// client, whose label every BIG row pointing to it shows): from the menu entry until the grid shows
// the sheets reloaded without it, the longest the window went without answering, the wall time and
// the window thread's own CPU time; SQLite deleting the same row from the same rows (with the
// references to a client cleared) in the same run. GRIDLARK_BENCH_TRACE=1 writes out each removal.
sqlite3* gridDatabase() {
    static sqlite3* db = [] {
        Fixture& f = fixture();
        sqlite3* d = nullptr;
        sqlite3_open(":memory:", &d);
        QByteArray create = "CREATE TABLE big(id TEXT PRIMARY KEY";
        for (int t = 1; t <= 13; ++t) create += ", t" + QByteArray::number(t) + " TEXT";
        create += ", note TEXT, n1 REAL, n2 REAL, n3 REAL, d1 TEXT, client TEXT REFERENCES clients(id));";
        sqlite3_exec(d, "CREATE TABLE clients(id TEXT PRIMARY KEY, name TEXT);", nullptr, nullptr, nullptr);
        sqlite3_exec(d, create.constData(), nullptr, nullptr, nullptr);
        sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
        fillTable(d, "INSERT INTO clients VALUES(?, ?)", *f.front->getDatas(QStringLiteral("CLIENTS")),
                  {QStringLiteral("ID"), QStringLiteral("NAME")});
        QStringList codes{QStringLiteral("ID")};
        for (int t = 1; t <= 13; ++t) codes << QStringLiteral("T%1").arg(t);
        codes << QStringLiteral("NOTE") << QStringLiteral("N1") << QStringLiteral("N2") << QStringLiteral("N3")
              << QStringLiteral("D1") << QStringLiteral("CLIENT");
        QByteArray insert = "INSERT INTO big VALUES(?";
        for (qsizetype c = 1; c < codes.size(); ++c) insert += ", ?";
        insert += ")";
        fillTable(d, insert.constData(), *f.front->getDatas(QStringLiteral("BIG")), codes);
        sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(d, "CREATE INDEX big_client ON big(client)", nullptr, nullptr, nullptr);
        return d;
    }();
    return db;
}

double sqliteRemovalMs(int kind, const QString& key) {
    sqlite3* d = gridDatabase();
    QElapsedTimer clock;
    clock.start();
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    const QByteArray k = key.toUtf8();
    const char* sql[] = {"DELETE FROM big WHERE id = ?", "UPDATE big SET client = NULL WHERE client = ?",
                         "DELETE FROM clients WHERE id = ?"};
    for (int s = kind == 0 ? 0 : 1; s < (kind == 0 ? 1 : 3); ++s) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(d, sql[s], -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, k.constData(), int(k.size()), SQLITE_TRANSIENT);
        sqlite3_step(statement);
        sqlite3_finalize(statement);
    }
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return double(clock.nsecsElapsed()) / 1e6;
}

void BM_RowRemovalOnTheDataScreen(benchmark::State& state) {
    Fixture& f = fixture();
    const int kind = int(state.range(0));
    const QString code = kind == 0 ? QStringLiteral("BIG") : QStringLiteral("CLIENTS");
    gridDatabase();
    homeScreenFlags().present = [] { return true; };
    homeScreenFlags().onlineMode = [] { return true; };
    homeScreenFlags().signinRequired = [] { return false; };
    const auto untilTrue = [](const std::function<bool()>& done) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < 600'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    };
    const auto threadCpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    QWidget window;
    window.resize(1280, 800);
    auto* layout = new QVBoxLayout(&window);
    auto* route = new DataRoute(f.front, &window);
    layout->addWidget(route);
    window.show();
    untilTrue([&] { return route->state()->pageReady(); });
    grid::TabbedSheetViewer* viewer = route->state()->getEditorState();
    for (int i = 0; i < viewer->sheets().size(); ++i)
        if (viewer->sheets()[i]->id == code) viewer->setCurrentIndex(i);
    QCoreApplication::processEvents();
    std::vector<double> stalls, walls, windowCpu, sqlite;
    int round = 0;
    for (auto _ : state) {
        grid::SheetGrid* grid = viewer->gridOf(code);
        const grid::SheetPtr before = grid->fields().sheet;
        // A row in the middle of the sheet, another each round.
        const int row = before->rowCount() / 2 - 100 + 7 * round++;
        const QString key = before->rawText(row, 0);
        StallWatch watch;
        QElapsedTimer clock;
        const double cpuBefore = threadCpuMs();
        clock.start();
        grid->showRowContextMenuAtPosition(row, QPoint(10, 10));
        QAction* remove = nullptr;
        if (grid->openMenu())
            for (QAction* a : grid->openMenu()->actions())
                if (a->objectName() == QLatin1String("delete")) remove = a;
        if (!remove) {
            state.SkipWithError("no removal in the row menu");
            break;
        }
        remove->trigger();
        if (grid->openMenu()) grid->openMenu()->close();
        untilTrue([&] {
            grid::SheetGrid* now = viewer->gridOf(code);
            return now && now->fields().sheet != before && !route->state()->updating();
        });
        QCoreApplication::processEvents();
        watch.tick();
        walls.push_back(double(clock.nsecsElapsed()) / 1e6);
        stalls.push_back(double(watch.longest));
        windowCpu.push_back(threadCpuMs() - cpuBefore);
        sqlite.push_back(sqliteRemovalMs(kind, key));
        if (qEnvironmentVariableIsSet("GRIDLARK_BENCH_TRACE"))
            std::fprintf(stderr, "removed %s %s: wall %.1f stall %.1f window cpu %.1f sqlite %.2f ms\n",
                         qPrintable(code), qPrintable(key), walls.back(), stalls.back(), windowCpu.back(),
                         sqlite.back());
        const grid::SheetPtr after = viewer->gridOf(code)->fields().sheet;
        if (after->rawText(row, 0) == key) state.SkipWithError("the row is still shown");
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["ui_stall_ms"] = median(stalls);
    state.counters["ui_stall_max_ms"] = stalls.empty() ? 0.0 : *std::max_element(stalls.begin(), stalls.end());
    state.counters["wall_ms"] = median(walls);
    state.counters["window_cpu_ms"] = median(windowCpu);
    state.counters["sqlite_ms"] = median(sqlite);
    state.counters["rows"] = rowCount();
    homeScreenFlags() = {};
}
BENCHMARK(BM_RowRemovalOnTheDataScreen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct ShapeFixture;
ShapeFixture& shapeFixture();
grid::SheetPtr clientsSheet();

// The sheets searched: 0 the large sheet above, whose texts are a few words that repeat (a
// keystroke reads each different text once, then only the rows of the columns where one holds the
// word); 1 the realistic shape's clients as the data screen's grid shows them, whose notes, email
// addresses, phones and totals are each a text of their own (a keystroke reads every byte of them).
// Each with a word typed letter by letter, then a second word.
struct SearchedSheet {
    grid::SheetPtr sheet;
    QStringList typed;
};

SearchedSheet searchedSheet(int kind) {
    if (kind == 0)
        return {fixture().sheet,
                {QStringLiteral("c"), QStringLiteral("cr"), QStringLiteral("crè"), QStringLiteral("crème"),
                 QStringLiteral("crème z"), QStringLiteral("crème zo")}};
    // GRIDLARK_BENCH_TYPED=a,b,...: other keystrokes on the clients.
    if (qEnvironmentVariableIsSet("GRIDLARK_BENCH_TYPED"))
        return {clientsSheet(), qEnvironmentVariable("GRIDLARK_BENCH_TYPED").split(QLatin1Char(','))};
    return {clientsSheet(),
            {QStringLiteral("h"), QStringLiteral("hé"), QStringLiteral("hél"), QStringLiteral("hélè"),
             QStringLiteral("hélène"), QStringLiteral("hélène 1")}};
}

// The first keystroke scans every cell, the later ones look at the cells the one before found.
// The "again" figure types each keystroke once more after another text, as erasing back to it
// does: the search kept for it answers. Beside the wall times, the process's CPU time of each
// keystroke (all threads): on a machine whose cores are shared, it tells the work done from the
// time waited for a core.
void BM_SearchKeystroke(benchmark::State& state) {
    const SearchedSheet searched = searchedSheet(int(state.range(0)));
    grid::Sheet& sheet = *searched.sheet;
    // The first search builds the lower-case texts and the records of the long ones: its time
    // (when no earlier benchmark built them) and the memory they take.
    const double modelBytes = double(sheet.memoryBytes());
    QElapsedTimer building;
    timespec began{};
    clock_gettime(CLOCK_MONOTONIC, &began);
    building.start();
    sheet.find(QStringLiteral("x"));
    state.counters["texts_build_ms"] = double(building.nsecsElapsed()) / 1e6;
    if (qEnvironmentVariableIsSet("GRIDLARK_BENCH_TRACE"))
        std::fprintf(stderr, "texts built in %.1f ms from %ld.%06ld\n", double(building.nsecsElapsed()) / 1e6,
                     long(began.tv_sec), began.tv_nsec / 1000);
    state.counters["texts_MB"] = (double(sheet.memoryBytes()) - modelBytes) / 1e6;
    const QStringList& keystrokes = searched.typed;
    qsizetype found = 0;
    double first = 0, later = 0, again = 0, firstCpu = 0, laterCpu = 0;
    auto cpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    // The wall and CPU milliseconds of the work.
    auto ms = [&](const std::function<void()>& work) {
        QElapsedTimer clock;
        const double cpu = cpuMs();
        clock.start();
        work();
        return std::pair{double(clock.nsecsElapsed()) / 1e6, cpuMs() - cpu};
    };
    // The searches kept for the next keystrokes forgotten (a cell written back as it was), then
    // the texts of that cell's column made again, before a first keystroke.
    auto forgetSearches = [&] {
        sheet.setCellForced(0, 0, sheet.getCell(0, 0));
        sheet.find(QStringLiteral("x"));
    };
    // GRIDLARK_BENCH_REPEAT=n types each keystroke n times, each after the ones before it typed
    // afresh, and writes out the least and the median of its times: on a machine whose cores are
    // shared, the least tells the work a keystroke does.
    const int repeat = qEnvironmentVariableIntValue("GRIDLARK_BENCH_REPEAT");
    for (qsizetype i = 0; repeat > 0 && i < keystrokes.size(); ++i) {
        std::vector<double> walls, cpus;
        for (int r = 0; r < repeat; ++r) {
            forgetSearches();
            for (qsizetype j = 0; j < i; ++j) sheet.find(keystrokes[j]);
            const auto [wall, cpu] = ms([&] { found = sheet.find(keystrokes[i]).size(); });
            walls.push_back(wall);
            cpus.push_back(cpu);
        }
        std::sort(walls.begin(), walls.end());
        std::sort(cpus.begin(), cpus.end());
        std::fprintf(stderr, "model keystroke \"%s\" least %.2f median %.2f ms, cpu least %.2f median %.2f ms\n",
                     keystrokes[i].toUtf8().constData(), walls.front(), walls[walls.size() / 2], cpus.front(),
                     cpus[cpus.size() / 2]);
    }
    for (auto _ : state) {
        forgetSearches();
        std::tie(first, firstCpu) = ms([&] { found = sheet.find(keystrokes.first()).size(); });
        later = laterCpu = 0;
        for (qsizetype i = 1; i < keystrokes.size(); ++i) {
            const auto [wall, cpu] = ms([&] { found = sheet.find(keystrokes[i]).size(); });
            later = std::max(later, wall);
            laterCpu = std::max(laterCpu, cpu);
        }
        again = 0;
        for (qsizetype i = 1; i < keystrokes.size(); ++i) {
            sheet.find(QStringLiteral("x"));
            again = std::max(again, ms([&] { benchmark::DoNotOptimize(sheet.find(keystrokes[i]).size()); }).first);
        }
    }
    state.counters["first_ms"] = first;
    state.counters["later_max_ms"] = later;
    state.counters["first_cpu_ms"] = firstCpu;
    state.counters["later_max_cpu_ms"] = laterCpu;
    state.counters["typed_again_max_ms"] = again;
    state.counters["lastMatches"] = double(found);
}
BENCHMARK(BM_SearchKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FirstSearchOfAFreshModel(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        grid::SheetPtr sheet =
            buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors, f.cells);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sheet->find(QStringLiteral("crème")).size());
    }
}
BENCHMARK(BM_FirstSearchOfAFreshModel)->Unit(benchmark::kMillisecond)->Iterations(2);

// What the window still does itself for the first search of a large sheet: copy the columns for
// the worker and install what it built (the building runs away from the window).
void BM_FirstSearchWindowShare(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        grid::SheetPtr sheet =
            buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors, f.cells);
        state.ResumeTiming();
        auto source = sheet->searchSource();
        state.PauseTiming();
        auto built = grid::Sheet::buildSearchIndexes(*source);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sheet->installSearchIndexes(*built));
    }
}
BENCHMARK(BM_FirstSearchWindowShare)->Unit(benchmark::kMillisecond)->Iterations(2);

// Each thread of the process with the nanoseconds it ran and waited to run (runnable while no core
// was free), from /proc/self/task/*/schedstat; empty where the kernel keeps no such figures.
struct ThreadTimes {
    qint64 ran = 0;
    qint64 waited = 0;
};
std::map<int, ThreadTimes> threadTimes() {
    std::map<int, ThreadTimes> times;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid) + QStringLiteral("/schedstat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
        if (fields.size() >= 2) times[tid.toInt()] = {fields[0].toLongLong(), fields[1].toLongLong()};
    }
    return times;
}

// The search typed into the grid's panel, as a user types it: widening a word letter by letter
// (each keystroke narrows the cells found), erasing it again (each finds more) and typing another
// ("anew": its first letter reads every cell again). Per keystroke, the wall time from the text's
// change until its matches are shown, the process's CPU time (all threads), the longest the window
// went without answering while it ran and the window thread's own CPU time (median and most). The
// first keystroke is the one typed into the empty field; figures are medians and maxima over the
// rounds.
void BM_GridSearchKeystroke(benchmark::State& state) {
    const SearchedSheet searched = searchedSheet(int(state.range(0)));
    const std::unique_ptr<grid::SheetGrid> owned = shownGrid(searched.sheet);
    grid::SheetGrid& grid = *owned;
    // The process's resident memory before the panel opens and once its texts are built (when no
    // earlier benchmark built them).
    auto residentMB = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) return 0.0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        return 0.0;
    };
    const double residentBefore = residentMB();
    grid.toggleSearch();
    while (!searched.sheet->searchIndexReady())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    state.counters["resident_MB"] = residentMB();
    state.counters["panel_resident_MB"] = residentMB() - residentBefore;
    // The loop sleeps until the matches are shown, as the application's does.
    bool shown = false;
    QEventLoop loop;
    QObject::connect(&grid, &grid::SheetGrid::searchShown, &loop, [&] {
        shown = true;
        loop.quit();
    });
    enum Kind { first, widening, erasing, anew };
    struct Keystroke {
        QString text;
        Kind kind;
    };
    // The sheet's word typed on, erased back to its first letter, then another word typed.
    std::vector<Keystroke> typed;
    for (qsizetype i = 0; i < searched.typed.size(); ++i) typed.push_back({searched.typed[i], i ? widening : first});
    for (qsizetype i = searched.typed.size() - 2; i >= 0; --i) typed.push_back({searched.typed[i], erasing});
    const QStringList other =
        state.range(0) == 0
            ? QStringList{QStringLiteral("h"),      QStringLiteral("hé"),       QStringLiteral("hél"),
                          QStringLiteral("hélène"), QStringLiteral("hélène r"), QStringLiteral("hélène ré")}
            : QStringList{QStringLiteral("l"),         QStringLiteral("li"),          QStringLiteral("liv"),
                          QStringLiteral("livraison"), QStringLiteral("livraison m"), QStringLiteral("livraison ma")};
    for (qsizetype i = 0; i < other.size(); ++i) typed.push_back({other[i], i ? widening : anew});
    std::vector<double> wall[4], cpu[4];
    qint64 stall = 0;
    // The window thread's own CPU time per keystroke: what it did, whatever the machine's load
    // made it wait.
    std::vector<double> windowCpu;
    auto threadCpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    auto cpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    // GRIDLARK_BENCH_TRACE=1 writes out every keystroke's figures, to find the one that stands out.
    const bool traceKeystrokes = qEnvironmentVariableIsSet("GRIDLARK_BENCH_TRACE");
    auto msOf = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    int round = 0;
    for (auto _ : state) {
        ++round;
        grid.searchField()->clear();
        QCoreApplication::processEvents();
        for (const Keystroke& key : typed) {
            shown = false;
            StallWatch watch;
            QElapsedTimer clock;
            rusage windowUsage{};
            timespec began{};
            std::map<int, ThreadTimes> threadsBefore;
            if (traceKeystrokes) {
                getrusage(RUSAGE_THREAD, &windowUsage);
                clock_gettime(CLOCK_MONOTONIC, &began);
                threadsBefore = threadTimes();
            }
            const double cpuBefore = cpuMs();
            const double windowBefore = threadCpuMs();
            clock.start();
            grid.searchField()->setText(key.text);
            if (!shown) loop.exec();
            wall[key.kind].push_back(double(clock.nsecsElapsed()) / 1e6);
            cpu[key.kind].push_back(cpuMs() - cpuBefore);
            windowCpu.push_back(threadCpuMs() - windowBefore);
            if (traceKeystrokes) {
                rusage after{};
                getrusage(RUSAGE_THREAD, &after);
                std::fprintf(stderr,
                             "keystroke %d \"%s\" wall %.1f cpu %.1f window %.1f ms (system %.1f ms, %ld+%ld faults) "
                             "from %ld.%06ld\n",
                             round, key.text.toUtf8().constData(), wall[key.kind].back(), cpu[key.kind].back(),
                             windowCpu.back(), msOf(after.ru_stime) - msOf(windowUsage.ru_stime),
                             after.ru_minflt - windowUsage.ru_minflt, after.ru_majflt - windowUsage.ru_majflt,
                             long(began.tv_sec), began.tv_nsec / 1000);
                // Each thread that ran meanwhile: its CPU and how long it waited for a core, the
                // window's first; threads started and ended within the keystroke (the search's
                // own) only as the CPU left over.
                const std::map<int, ThreadTimes> threadsAfter = threadTimes();
                const int window = int(gettid());
                double accounted = 0;
                QByteArray line = "  threads ran/waited ms:";
                auto add = [&](int tid, const ThreadTimes& after) {
                    const auto before = threadsBefore.find(tid);
                    const ThreadTimes was = before == threadsBefore.end() ? ThreadTimes{} : before->second;
                    const double ran = double(after.ran - was.ran) / 1e6;
                    const double waited = double(after.waited - was.waited) / 1e6;
                    accounted += ran;
                    if (ran >= 0.05 || waited >= 0.05)
                        line += QByteArray(" ") + (tid == window ? "window" : QByteArray::number(tid)) + " " +
                                QByteArray::number(ran, 'f', 1) + "/" + QByteArray::number(waited, 'f', 1);
                };
                if (const auto w = threadsAfter.find(window); w != threadsAfter.end()) add(window, w->second);
                for (const auto& [tid, after] : threadsAfter)
                    if (tid != window) add(tid, after);
                std::fprintf(stderr, "%s, ended threads %.1f\n", line.constData(),
                             std::max(0.0, cpu[key.kind].back() - accounted));
            }
            watch.tick();
            stall = std::max(stall, watch.longest);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto most = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    const char* names[] = {"first", "widening", "erasing", "anew"};
    for (int k = 0; k < 4; ++k) {
        state.counters[std::string(names[k]) + "_ms"] = median(wall[k]);
        state.counters[std::string(names[k]) + "_max_ms"] = most(wall[k]);
        state.counters[std::string(names[k]) + "_cpu_ms"] = median(cpu[k]);
    }
    state.counters["ui_stall_max_ms"] = double(stall);
    state.counters["ui_cpu_ms"] = median(windowCpu);
    // The share of keystrokes whose matches were shown more than 50 ms after the text changed.
    size_t keystrokes = 0;
    size_t slow = 0;
    for (const std::vector<double>& walls : wall) {
        keystrokes += walls.size();
        slow += size_t(std::count_if(walls.begin(), walls.end(), [](double ms) { return ms > 50; }));
    }
    state.counters["over_50ms_share"] = keystrokes ? double(slow) / double(keystrokes) : 0.0;
    state.counters["ui_cpu_max_ms"] = most(windowCpu);
    state.counters["matches"] = double(grid.searchMatches().size());
}
BENCHMARK(BM_GridSearchKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The realistic shape at the same size (clients with accented names, notes and a cross-sheet
// total, as many purchases), with a computed column on the purchases that reads its own row:
// the lists whose rows are evaluated (computed columns, a view's condition) as the screens load
// them, with the event loop's longest pause beside each. "cold" loads the list with every
// computed value forgotten, "warm" loads it again at once (the values and kept rows known).
struct ShapeFixture {
    std::shared_ptr<FrontStore> front;
};

ShapeFixture* shapeMade = nullptr;

ShapeFixture& shapeFixture() {
    static ShapeFixture f;
    static QTemporaryDir dir;
    if (shapeMade) return f;
    shapeMade = &f;
    const QString kept = qEnvironmentVariable("GRIDLARK_BENCH_KEEP");
    const QString root = kept.isEmpty() ? dir.path() : kept;
    setAppDataDirOverride(root);
    const QString shapeId = QStringLiteral("4344");
    const QString folder = root + QLatin1Char('/') + shapeId;
    const QString sizeMark = folder + QStringLiteral(".rows");
    QFile mark(sizeMark);
    const bool reuse = !kept.isEmpty() && mark.open(QIODevice::ReadOnly) && mark.readAll().toInt() == rowCount();
    mark.close();
    if (!reuse) {
        QDir().mkpath(folder);
        MetaDatas schema = bench::shapeSchema();
        schema.descriptors.at(QStringLiteral("PURCHASE"))
            .virtualColumns.insert({"UNIT", VirtualColumnDescriptor("UNIT", QString(ColumnType::Number), "Unit price",
                                                                    std::make_shared<NumberFormatDescriptor>("0.00"),
                                                                    "", "AMOUNT / QTY")});
        bench::writeShapeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema));
        bench::ShapeSize size;
        size.clients = rowCount();
        size.purchases = rowCount();
        QHash<QString, std::shared_ptr<bench::ShapeSheetWriter>> writers;
        bench::generateShapeInBlocks(size, kSeed, 50'000, [&](const QString& sheet, SheetGrid rows) {
            auto& writer = writers[sheet];
            if (!writer) writer = std::make_shared<bench::ShapeSheetWriter>(folder, sheet);
            writer->write(rows);
        });
        for (const auto& writer : std::as_const(writers)) writer->finish();
        if (mark.open(QIODevice::WriteOnly)) mark.write(QByteArray::number(rowCount()));
    }
    auto service = std::make_shared<FakeBackStore>();
    service->available = false;
    f.front = std::make_shared<FrontStore>(service);
    f.front->loadSheet(FileItem{shapeId}, std::make_shared<FileStore>(shapeId));
    waitAsleep(f.front->asyncStoreForTests()->waitForStoreCachesAvailable());
    return f;
}

// The clients' grid model, built from their list as the data screen loads it (the totals computed).
grid::SheetPtr clientsSheet() {
    static grid::SheetPtr sheet;
    if (sheet) return sheet;
    ShapeFixture& f = shapeFixture();
    const QString code = QStringLiteral("CLIENT");
    const OrderedMap<QString, ListDatas> lists = waitAsleep(f.front->loadListForEdition());
    const SheetDescriptorMap descriptors = waitAsleep(f.front->getMetadatas())->descriptors;
    sheet = buildSheetModel(code, QStringLiteral("Clients"), lists.at(code), descriptors,
                            f.front->getDatas(code)->compactCells());
    return sheet;
}

// A search typed into a view's list of every client of the realistic shape (all its columns, the
// total of their purchases computed), as a user types it: a name letter by letter, erased, then
// another. Per keystroke, from the text's change until the list has settled on its lines (the
// screen's pause before it searches included), the longest the window went without answering
// and the wall time; SQLite finding the same clients (every word in one of the texts) in the same run.
void BM_ViewListSearchAsTyped(benchmark::State& state) {
    ShapeFixture& f = shapeFixture();
    QWidget window;
    window.resize(1280, 800);
    auto* layout = new QVBoxLayout(&window);
    auto* route = new ListRoute(f.front, QStringLiteral("Clients"), QStringLiteral("CLIENT"), -1, Context{});
    layout->addWidget(route);
    window.show();
    MyCustomListState* list = route->list()->state();
    QElapsedTimer waited;
    waited.start();
    while (!list->loaded && waited.elapsed() < 600'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    waitAsleep(list->idle());
    const QStringList typed = {
        QStringLiteral("h"),        QStringLiteral("hé"),     QStringLiteral("hél"),  QStringLiteral("hélène"),
        QStringLiteral("hélène 1"), QStringLiteral("hélène"), QStringLiteral("hé"),   QString(),
        QStringLiteral("l"),        QStringLiteral("li"),     QStringLiteral("lille")};
    std::vector<double> stalls, walls;
    int shown = 0;
    for (auto _ : state) {
        for (const QString& text : typed) {
            StallWatch watch;
            QElapsedTimer clock;
            clock.start();
            list->searchField()->setText(text);
            waitAsleep(list->idle());
            watch.tick();
            walls.push_back(double(clock.nsecsElapsed()) / 1e6);
            stalls.push_back(double(watch.longest));
            shown = list->lineCount();
            if (qEnvironmentVariableIsSet("GRIDLARK_BENCH_TRACE"))
                std::fprintf(stderr, "list keystroke \"%s\": wall %.1f stall %.1f ms, %d lines\n",
                             text.toUtf8().constData(), walls.back(), stalls.back(), shown);
        }
    }
    // SQLite: the clients whose name, e-mail, phone, city or notes hold "lille".
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d,
                 "CREATE TABLE client(id TEXT PRIMARY KEY, name TEXT, email TEXT, phone TEXT, city TEXT, notes TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    fillTable(d, "INSERT INTO client VALUES(?, ?, ?, ?, ?, ?)", *f.front->getDatas(QStringLiteral("CLIENT")),
              {QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("EMAIL"), QStringLiteral("PHONE"),
               QStringLiteral("CITY"), QStringLiteral("NOTES")});
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    QElapsedTimer sqliteClock;
    sqliteClock.start();
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(d,
                       "SELECT id FROM client WHERE lower(name) LIKE '%lille%' OR lower(email) LIKE '%lille%' OR "
                       "lower(phone) LIKE '%lille%' OR lower(city) LIKE '%lille%' OR lower(notes) LIKE '%lille%'",
                       -1, &query, nullptr);
    int sqliteRows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++sqliteRows;
    sqlite3_finalize(query);
    const double sqliteMs = double(sqliteClock.nsecsElapsed()) / 1e6;
    sqlite3_close(d);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["ui_stall_ms"] = median(stalls);
    state.counters["ui_stall_max_ms"] = stalls.empty() ? 0.0 : *std::max_element(stalls.begin(), stalls.end());
    state.counters["keystroke_ms"] = median(walls);
    state.counters["last_lines"] = shown;
    state.counters["sqlite_ms"] = sqliteMs;
    state.counters["sqlite_rows"] = sqliteRows;
    state.counters["rows"] = rowCount();
}
BENCHMARK(BM_ViewListSearchAsTyped)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Every computed value and kept row of the loaded sheets forgotten, as after an edit.
void forgetComputedValues(FrontStore& front) {
    for (const char* sheet : {"CLIENT", "PURCHASE", "PRODUCT"}) {
        auto datas = front.getDatas(QString::fromLatin1(sheet));
        datas->virtualValues = {};
        datas->keptListRows.clear();
    }
}

// 0: the purchases, whose computed column reads its own row; 1: the clients, whose total sums
// the purchases that reference them; 2: the clients' main view, whose condition keeps the
// clients of Paris with a score over 50 (its total computed for them); 3: every sheet's list
// as the data screen loads them; 4: the clients' list ordered by name, as a view's list page loads
// it.
void BM_EvaluatedListAsTheScreenLoadsIt(benchmark::State& state) {
    ShapeFixture& f = shapeFixture();
    const int kind = int(state.range(0));
    const std::optional<QString> sheet = kind == 0 ? QStringLiteral("PURCHASE") : QStringLiteral("CLIENT");
    const int index = kind == 2 ? 0 : -1;
    double cold = 0, warm = 0;
    qint64 coldStall = 0, warmStall = 0;
    qsizetype lines = 0;
    // The CPU time of every thread and the page faults of the last load (until its lines are let
    // go of): steadier than the wall clock on a loaded machine.
    double cpuMs = 0;
    long faults = 0;
    // The window thread's own CPU time over the load: beside its longest pause, whether it was
    // busy or waited for a core the workers and the machine's load held.
    double windowCpuMs = 0;
    auto windowCpuNow = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    auto usage = [] {
        rusage used{};
        getrusage(RUSAGE_SELF, &used);
        auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
        return std::pair<double, long>(ms(used.ru_utime) + ms(used.ru_stime), used.ru_minflt);
    };
    auto load = [&](double& ms, qint64& stall) {
        StallWatch watch;
        const auto [cpuBefore, faultsBefore] = usage();
        const double windowBefore = windowCpuNow();
        QElapsedTimer clock;
        clock.start();
        // As the screen does, the lines are let go of on a worker (where the model is built).
        QFuture<void> dropped;
        if (kind == 3) {
            OrderedMap<QString, ListDatas> lists = waitAsleep(f.front->loadListForEdition());
            ms = double(clock.nsecsElapsed()) / 1e6;
            lines = 0;
            for (const auto& [code, list] : lists) lines += list.lines.size();
            dropped = QtConcurrent::run([lists = std::move(lists)] {});
        } else {
            LoadListOptions options;
            if (kind == 4) {
                options.sort = true;
                options.sortColumnName = QStringLiteral("NAME");
            }
            ListDatas list = waitAsleep(f.front->loadList(sheet, index, QString(), Context::empty(), options));
            ms = double(clock.nsecsElapsed()) / 1e6;
            lines = list.lines.size();
            dropped = QtConcurrent::run([list = std::move(list)] {});
        }
        while (!dropped.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        QCoreApplication::processEvents();
        watch.tick();
        stall = watch.longest;
        windowCpuMs = windowCpuNow() - windowBefore;
        const auto [cpuAfter, faultsAfter] = usage();
        cpuMs = cpuAfter - cpuBefore;
        faults = faultsAfter - faultsBefore;
    };
    // Cases 0 to 3 also load the list cold again after the warm load, as after an edit: the
    // first cold load follows the opening, this one follows lists let go of.
    double again = 0;
    qint64 againStall = 0;
    double coldCpuMs = 0;
    double coldWindowCpuMs = 0;
    long coldFaults = 0;
    for (auto _ : state) {
        forgetComputedValues(*f.front);
        load(cold, coldStall);
        coldCpuMs = cpuMs;
        coldWindowCpuMs = windowCpuMs;
        coldFaults = faults;
        load(warm, warmStall);
        if (kind != 4) {
            forgetComputedValues(*f.front);
            load(again, againStall);
        }
    }
    state.counters["cold_ms"] = cold;
    state.counters["cold_ui_stall_ms"] = double(coldStall);
    state.counters["cold_cpu_ms"] = coldCpuMs;
    state.counters["cold_ui_cpu_ms"] = coldWindowCpuMs;
    state.counters["cold_faults"] = double(coldFaults);
    state.counters["warm_ms"] = warm;
    state.counters["warm_ui_stall_ms"] = double(warmStall);
    if (kind != 4) {
        state.counters["cold_again_cpu_ms"] = cpuMs;
        state.counters["cold_again_ui_cpu_ms"] = windowCpuMs;
        state.counters["cold_again_faults"] = double(faults);
        state.counters["cold_again_ms"] = again;
        state.counters["cold_again_ui_stall_ms"] = double(againStall);
    }
    state.counters["lines"] = double(lines);
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    state.counters["peak_rss_mb"] = double(used.ru_maxrss) / 1024.0;  // the whole run's, the folder's opening included
}
BENCHMARK(BM_EvaluatedListAsTheScreenLoadsIt)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_GridModelMemory(benchmark::State& state) {
    Fixture& f = fixture();
    grid::SheetPtr sheet =
        buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors, f.cells);
    for (auto _ : state) benchmark::DoNotOptimize(sheet.get());
    const double model = double(sheet->memoryBytes());
    sheet->find(QStringLiteral("crème"));
    const double searched = double(sheet->memoryBytes());
    state.counters["fileMB"] = double(f.fileBytes) / 1e6;
    state.counters["modelMB"] = model / 1e6;
    state.counters["modelWithSearchMB"] = searched / 1e6;
    state.counters["ratio"] = model / double(f.fileBytes);
    state.counters["ratioWithSearch"] = searched / double(f.fileBytes);
}
BENCHMARK(BM_GridModelMemory)->Iterations(1);

// A list page ordered by a column of each kind, on the realistic shape: the clients by a
// paragraph (texts that differ, long and sharing their first words), a phone number (each one
// its own) and a score (numbers), the purchases by their client (reference labels) and by an
// amount in its format. The list is loaded ordered, then as is, the event loop's longest pause
// beside each.
void BM_ListOrderedByColumn(benchmark::State& state) {
    struct Case {
        const char* sheet;
        const char* column;
    };
    static const Case cases[] = {
        {"CLIENT", "NOTES"}, {"CLIENT", "PHONE"}, {"CLIENT", "SCORE"}, {"PURCHASE", "CLIENT"}, {"PURCHASE", "AMOUNT"}};
    const Case& c = cases[state.range(0)];
    ShapeFixture& f = shapeFixture();
    const std::optional<QString> sheet = QString::fromLatin1(c.sheet);
    double sorted = 0, plain = 0;
    qint64 sortedStall = 0, plainStall = 0;
    auto load = [&](bool sort, double& ms, qint64& stall) {
        LoadListOptions options;
        options.sort = sort;
        options.sortColumnName = QString::fromLatin1(c.column);
        StallWatch watch;
        QElapsedTimer clock;
        clock.start();
        ListDatas list = waitAsleep(f.front->loadList(sheet, -1, QString(), Context::empty(), options));
        ms = double(clock.nsecsElapsed()) / 1e6;
        QFuture<void> dropped = QtConcurrent::run([list = std::move(list)] {});
        while (!dropped.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        QCoreApplication::processEvents();
        watch.tick();
        stall = watch.longest;
    };
    for (auto _ : state) {
        load(true, sorted, sortedStall);
        load(false, plain, plainStall);
    }
    state.SetLabel(std::string(c.sheet) + " by " + c.column);
    state.counters["sorted_ms"] = sorted;
    state.counters["sorted_ui_stall_ms"] = double(sortedStall);
    state.counters["unsorted_ms"] = plain;
    state.counters["unsorted_ui_stall_ms"] = double(plainStall);
}
BENCHMARK(BM_ListOrderedByColumn)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // GRIDLARK_BENCH_NO_KEPT_LISTS=1: no list kept for the next load of the same request (each
    // load walks its rows), as before lists were kept.
    if (qEnvironmentVariableIntValue("GRIDLARK_BENCH_NO_KEPT_LISTS") > 0)
        gridlark::listing::linesKept = std::numeric_limits<qsizetype>::max();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (made && made->front) waitTask(made->front->stop(ClearOptions{.keepLocalFolder = true}));
    if (shapeMade && shapeMade->front) waitTask(shapeMade->front->stop(ClearOptions{.keepLocalFolder = true}));
    return 0;
}

// The boxes a user types into that search rows as they type, other than the views' list search and
// the data grid's search panel (bench_growth, bench_grid): the reference suggestion field, which
// the form's reference fields, the reference dialog, a view's "link existing", the grid's
// reference selection and a condition's row value all show. Over the realistic shape (a purchase's
// client among 100,000 and 1,000,000 clients with accented names), and a client's purchases view
// linking existing purchases (one in ten of the shape's purchases left without a client here, the
// only change to its rows), on the real widget shown offscreen: the field opened (its suggestions
// loaded, with the window's longest pause meanwhile), then a text typed letter by letter and
// erased, each keystroke timed from the text set to the list painted. SQLite answers the same
// search over the same rows in the same run (the rows whose lower-cased label holds the text,
// ordered by label).
// The spreadsheet chooser is measured by bench_chooser.
// GRIDLARK_BENCH_SIZES=100000,1000000 chooses the sizes; GRIDLARK_BENCH_KEEP=<folder> keeps the
// generated folders for later runs; GRIDLARK_BENCH_ROUNDS=N opens the field N times a size
// (medians printed); GRIDLARK_BENCH_EACH=1 prints every keystroke.
#include "realistic_shape.h"
#include "stall_meter.h"

#include "forms/reference_suggestion_field.h"
#include "platform/environment.h"
#include "platform/logger.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/front/front_store.h"
#include "platform/worker_pool.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QThreadPool>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace gridlark {
namespace {

constexpr std::uint64_t kTypedSeed = 20261217;

// A text typed letter by letter, then erased back to nothing.
QStringList keystrokes(const QString& text) {
    QStringList texts;
    for (qsizetype n = 1; n <= text.size(); ++n) texts << text.left(n);
    for (qsizetype n = text.size() - 1; n >= 0; --n) texts << text.left(n);
    return texts;
}

double msOf(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void sqliteCheck(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

struct TypedShape {
    QString id;
    QString folder;
    QString database;
};

// One size's folder, and a SQLite file of the clients' keys and names and the purchases' keys and
// clients.
TypedShape typedShape(const QString& root, int clients) {
    TypedShape shape;
    shape.id = QStringLiteral("79%1").arg(clients);
    shape.folder = root + QLatin1Char('/') + shape.id;
    shape.database = root + QLatin1Char('/') + shape.id + QStringLiteral(".sqlite");
    if (QFileInfo::exists(shape.folder + QStringLiteral("/_SHEET_PURCHASE")) && QFileInfo::exists(shape.database))
        return shape;
    QDir(shape.folder).removeRecursively();
    QFile::remove(shape.database);
    QDir().mkpath(shape.folder);
    bench::writeShapeSheet(shape.folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(bench::shapeSchema()));
    sqlite3* db = nullptr;
    sqlite3_open(shape.database.toUtf8().constData(), &db);
    sqliteCheck(sqlite3_exec(db,
                             "CREATE TABLE client(id TEXT PRIMARY KEY, name TEXT);"
                             "CREATE TABLE purchase(id TEXT PRIMARY KEY, client TEXT); BEGIN;",
                             nullptr, nullptr, nullptr),
                db);
    sqlite3_stmt* insertClient = nullptr;
    sqlite3_stmt* insertPurchase = nullptr;
    sqliteCheck(sqlite3_prepare_v2(db, "INSERT INTO client VALUES(?,?)", -1, &insertClient, nullptr), db);
    sqliteCheck(sqlite3_prepare_v2(db, "INSERT INTO purchase VALUES(?,?)", -1, &insertPurchase, nullptr), db);
    qsizetype purchases = 0;
    std::map<QString, std::unique_ptr<bench::ShapeSheetWriter>> writers;
    bench::ShapeSize size;
    size.clients = clients;
    size.purchases = clients * 3;
    bench::generateShapeInBlocks(size, kTypedSeed, 50'000, [&](const QString& sheet, SheetGrid rows) {
        if (sheet == QLatin1String("PURCHASE")) {
            for (QStringList& row : rows)
                if (purchases++ % 10 == 0) row[1].clear();  // not yet a client's
        }
        std::unique_ptr<bench::ShapeSheetWriter>& writer = writers[sheet];
        if (!writer) writer = std::make_unique<bench::ShapeSheetWriter>(shape.folder, sheet);
        writer->write(rows);
        if (sheet == QLatin1String("PRODUCT")) return;
        sqlite3_stmt* insert = sheet == QLatin1String("CLIENT") ? insertClient : insertPurchase;
        for (const QStringList& row : rows) {
            const QByteArray id = row[0].toUtf8();
            const QByteArray name = row[1].toUtf8();
            sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            sqliteCheck(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
    });
    for (auto& [sheet, writer] : writers) writer->finish();
    sqlite3_finalize(insertClient);
    sqlite3_finalize(insertPurchase);
    sqliteCheck(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return shape;
}

// The same search in SQLite (a query whose first column is the key, its second the label, ?1 the
// text), read into Qt strings as a list would hold them. SQLite's lower() folds ASCII letters
// only: qt_lower() lower-cases as the application does.
class SqliteSearch {
public:
    SqliteSearch(const QString& database, const char* query) {
        sqlite3_open_v2(database.toUtf8().constData(), &db_, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_create_function(
            db_, "qt_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
            [](sqlite3_context* context, int, sqlite3_value** argv) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
                const QByteArray lower = QString::fromUtf8(text, sqlite3_value_bytes(argv[0])).toLower().toUtf8();
                sqlite3_result_text(context, lower.constData(), int(lower.size()), SQLITE_TRANSIENT);
            },
            nullptr, nullptr);
        sqliteCheck(sqlite3_prepare_v2(db_, query, -1, &statement_, nullptr), db_);
    }
    ~SqliteSearch() {
        sqlite3_finalize(statement_);
        sqlite3_close(db_);
    }
    qsizetype search(const QString& text) {
        const QByteArray needle = text.toUtf8();
        sqlite3_bind_text(statement_, 1, needle.constData(), int(needle.size()), SQLITE_TRANSIENT);
        QList<QPair<QString, QString>> rows;
        while (sqlite3_step(statement_) == SQLITE_ROW) {
            rows.append({QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement_, 0))),
                         QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement_, 1)))});
        }
        sqlite3_reset(statement_);
        return rows.size();
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

QList<int> typedSizes() {
    QList<int> sizes;
    for (const QString& part : qEnvironmentVariable("GRIDLARK_BENCH_SIZES").split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (part.toInt() > 0) sizes << part.toInt();
    if (sizes.isEmpty()) sizes = {100'000, 1'000'000};
    return sizes;
}

QString typedRoot() {
    static QTemporaryDir dir;
    const QString kept = qEnvironmentVariable("GRIDLARK_BENCH_KEEP");
    return kept.isEmpty() ? dir.path() : kept;
}

// Runs the window's events until nothing is left to do, painting included.
void settleWindow() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// What one field is opened on and what is typed into it.
struct FieldCase {
    const char* what;
    std::function<void(ReferenceSuggestionField::Fields&)> fill;
    QString typed;
    const char* sqlite;
};

void measureField(benchmark::State& state, const FieldCase& c) {
    const int clients = int(state.range(0));
    const QString root = typedRoot();
    setAppDataDirOverride(root);
    const TypedShape shape = typedShape(root, clients);
    const int rounds = std::max(1, qEnvironmentVariableIntValue("GRIDLARK_BENCH_ROUNDS"));
    const QStringList typed = keystrokes(c.typed);
    const bool each = qEnvironmentVariableIntValue("GRIDLARK_BENCH_EACH") > 0;
    std::vector<double> opens, pauses, firsts, laters, erased, sqliteFirsts, sqliteWorst;
    qsizetype shownFirst = 0, sqliteFirst = 0;
    for (auto _ : state) {
        auto service = std::make_shared<FakeBackStore>();
        service->available = false;  // everything comes from the local folder
        auto front = std::make_shared<FrontStore>(service);
        front->loadSheet(FileItem{shape.id}, std::make_shared<FileStore>(shape.id));
        waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable(), std::chrono::minutes(10));
        workerPool()->waitForDone();
        SqliteSearch sqlite(shape.database, c.sqlite);
        for (int round = 0; round < rounds; ++round) {
            ReferenceSuggestionField::Fields fields;
            fields.store = front;
            c.fill(fields);
            std::unique_ptr<ReferenceSuggestionField> field;
            bench::StallWatch stalls;
            opens.push_back(msOf([&] {
                field = std::make_unique<ReferenceSuggestionField>(fields);
                field->resize(480, 640);
                field->show();
                waitTask(field->loaded(), std::chrono::minutes(10));
                settleWindow();
            }));
            stalls.tick();
            pauses.push_back(double(stalls.longest));
            double later = 0, erasing = 0;
            for (qsizetype i = 0; i < typed.size(); ++i) {
                const double ms = msOf([&] {
                    field->searchField()->setText(typed[i]);
                    settleWindow();
                });
                if (each)
                    std::printf("  \"%s\": %.2f ms, %d shown\n", qPrintable(typed[i]), ms,
                                field->list()->model()->rowCount());
                if (i == 0) {
                    firsts.push_back(ms);
                    shownFirst = field->list()->model()->rowCount();
                } else if (typed[i].size() > typed[i - 1].size()) {
                    later = std::max(later, ms);
                } else {
                    erasing = std::max(erasing, ms);
                }
            }
            laters.push_back(later);
            erased.push_back(erasing);
            field.reset();
            double worst = 0;
            for (qsizetype i = 0; i + 1 < typed.size(); ++i) {
                qsizetype rows = 0;
                const double ms = msOf([&] { rows = sqlite.search(typed[i]); });
                if (i == 0) {
                    sqliteFirsts.push_back(ms);
                    sqliteFirst = rows;
                }
                worst = std::max(worst, ms);
            }
            sqliteWorst.push_back(worst);
        }
        waitTask(front->stop(ClearOptions{.keepLocalFolder = true}));
        front.reset();
        workerPool()->waitForDone();
    }
    std::printf(
        "%s, %d clients, medians of %d: open %.1f ms (longest pause %.0f ms), first keystroke %.2f ms "
        "(%lld shown), later up to %.2f ms, erasing up to %.2f ms; SQLite first %.1f ms (%lld rows), up to %.1f ms\n",
        c.what, clients, rounds, median(opens), median(pauses), median(firsts), static_cast<long long>(shownFirst),
        median(laters), median(erased), median(sqliteFirsts), static_cast<long long>(sqliteFirst), median(sqliteWorst));
    state.counters["open_ms"] = median(opens);
    state.counters["open_pause_ms"] = median(pauses);
    state.counters["first_keystroke_ms"] = median(firsts);
    state.counters["later_max_ms"] = median(laters);
    state.counters["erasing_max_ms"] = median(erased);
    state.counters["sqlite_first_ms"] = median(sqliteFirsts);
    state.counters["sqlite_max_ms"] = median(sqliteWorst);
}

// A purchase's client chosen in the reference suggestion field.
void BM_ReferenceSuggestionField(benchmark::State& state) {
    measureField(state, FieldCase{"reference field of a purchase's client",
                                  [](ReferenceSuggestionField::Fields& fields) {
                                      fields.targetSheet = QStringLiteral("CLIENT");
                                      fields.sourceSheet = QStringLiteral("PURCHASE");
                                      fields.sourceColumn = QStringLiteral("CLIENT");
                                  },
                                  QString::fromUtf8("hélène d"),
                                  "SELECT id, name FROM client WHERE instr(qt_lower(name), ?1) > 0 ORDER BY name, id"});
}

// A client's purchases view linking existing purchases: those without a client, by key.
void BM_LinkExistingPurchases(benchmark::State& state) {
    measureField(state, FieldCase{"purchases to link to a client",
                                  [](ReferenceSuggestionField::Fields& fields) {
                                      fields.targetSheet = QStringLiteral("PURCHASE");
                                      fields.linkColumn = QStringLiteral("CLIENT");
                                      fields.parentRowKey = bench::clientId(1);
                                  },
                                  QStringLiteral("p00012"),
                                  "SELECT id, id FROM purchase WHERE client = '' AND instr(qt_lower(id), ?1) > 0 "
                                  "ORDER BY id"});
}

void registerTyped() {
    for (auto* field : {benchmark::RegisterBenchmark("BM_ReferenceSuggestionField", BM_ReferenceSuggestionField),
                        benchmark::RegisterBenchmark("BM_LinkExistingPurchases", BM_LinkExistingPurchases)}) {
        for (const int size : typedSizes()) field->Arg(size);
        field->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    }
}

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    gridlark::Logger::clearForTests();
    benchmark::Initialize(&argc, argv);
    gridlark::registerTyped();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

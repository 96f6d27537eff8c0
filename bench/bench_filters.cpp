// Expression evaluation on generated data, beside the same queries in SQLite (in memory, the
// foreign key indexed): a view condition over 100,000 rows, and a SUM aggregate virtual column
// over 100,000 parent rows whose 300,000 child rows reach them through a reference column.
// After the runs, the time of each evaluation is printed as a multiple of its SQLite twin.
#include "filters/ast.h"
#include "filters/eval_variables.h"
#include "filters/filter_parser.h"
#include "filters/store_api.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"

#include <QHash>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

namespace gridlark {
namespace {

// Client indexes run from 0 to kParents - 1, and all four benchmarks report kParents items per
// iteration, so their items-per-second figures count the same unit: one client row.
constexpr int kParents = 100'000;
constexpr int kChildren = 300'000;

// Row i takes entry i % 4, so "OPEN" and "open" together cover half of the clients; the SQLite
// query, which ignores case, accepts both.
const char* const kStatuses[] = {"OPEN", "PAID", "open", "LATE"};

struct Generated {
    std::vector<std::tuple<QString, QString, double, QString>> clients;  // id, name, amount, status
    std::vector<std::tuple<QString, QString, double>> purchases;         // id, buyer, amount
};

// Both sides of the comparison are filled from this one data set, built on the first call and
// shared afterwards, so a difference in timing can't come from different rows.
const Generated& generated() {
    static const Generated g = [] {
        Generated d;
        // The fixed seed makes the generator give the same sequence on each run, which keeps the
        // "matches" and "total" counters comparable between runs.
        std::mt19937 rng(42);
        // Both bounds are inclusive: dividing by 100.0 gives amounts from 0.00 to 1000.00, so
        // about half of them pass the condition "AMOUNT > 500".
        std::uniform_int_distribution<int> cents(0, 100'000);
        std::uniform_int_distribution<int> parent(0, kParents - 1);
        for (int i = 0; i < kParents; ++i)
            d.clients.emplace_back(QStringLiteral("C%1").arg(i), QStringLiteral("Client %1").arg(i), cents(rng) / 100.0,
                                   QString::fromLatin1(kStatuses[i % 4]));
        // Buyers are drawn at random, about three purchases to a client on average. Some clients
        // get none, so both sums must cope with an empty set.
        for (int j = 0; j < kChildren; ++j)
            d.purchases.emplace_back(QStringLiteral("P%1").arg(j), QStringLiteral("C%1").arg(parent(rng)),
                                     cents(rng) / 100.0);
        return d;
    }();
    return g;
}

PersistentColumnDescriptor column(const char* code, const char* type, const char* reference = "", bool key = false) {
    // Only "NUMBER" gets a number format; "STRING" and "REFERENCE" share the plain descriptor. The
    // first branch is wrapped in TypeDescriptorPtr to give the conditional one type that both
    // branches convert to.
    TypeDescriptorPtr descriptor = QLatin1String(type) == QLatin1String("NUMBER")
                                       ? TypeDescriptorPtr(std::make_shared<NumberFormatDescriptor>())
                                       : std::make_shared<TypeSpecificDescriptor>();
    return PersistentColumnDescriptor(QString::fromLatin1(code), QString::fromLatin1(type), descriptor,
                                      QString::fromLatin1(code), QString::fromLatin1(reference), key, false, false,
                                      false);
}

// Serves two sheets held in memory, CLIENT and PURCHASE. Both are built completely in the
// constructor, so lookups made while a benchmark runs find finished sheets and do no loading.
class BenchStore : public StoreApi {
public:
    BenchStore() {
        const Generated& g = generated();
        PersistentColumnMap clientColumns;
        for (auto c : {column("ID", "STRING", "", true), column("NAME", "STRING"), column("AMOUNT", "NUMBER"),
                       column("STATUS", "STRING")})
            clientColumns.insert({c.columnCode, c});
        VirtualColumnMap virtuals;
        // TOTAL holds no data in the rows: its formula adds up the AMOUNT of the purchases whose
        // BUYER refers to the client being evaluated.
        virtuals.insert({QStringLiteral("TOTAL"),
                         VirtualColumnDescriptor(QStringLiteral("TOTAL"), QStringLiteral("NUMBER"),
                                                 QStringLiteral("Total"), std::make_shared<NumberFormatDescriptor>(),
                                                 QString(), QStringLiteral("SUM(#PURCHASE.AMOUNT)"))});
        QList<SheetRow> rows;
        for (const auto& [id, name, amount, status] : g.clients) {
            SheetRow row;
            row.insert({QStringLiteral("ID"), UIValue(id)});
            row.insert({QStringLiteral("NAME"), UIValue(name)});
            // The amount passes through text. QString::number keeps six significant digits by
            // default, and the longest amounts, such as 999.99, need five, so no cents are lost on
            // the way.
            row.insert({QStringLiteral("AMOUNT"),
                        UIValue::fromRawValue(QString::number(amount), &clientColumns.at(QStringLiteral("AMOUNT")))});
            row.insert({QStringLiteral("STATUS"), UIValue(status)});
            rows << row;
        }
        sheets_.insert(QStringLiteral("CLIENT"), std::make_shared<SheetDatas>(rows, clientColumns, virtuals,
                                                                              QStringLiteral("ID"), QStringList()));

        PersistentColumnMap purchaseColumns;
        // BUYER is the one column that names CLIENT as its reference. Its cells hold the same
        // "C0", "C1" texts as the ID column of CLIENT, and that link is what TOTAL depends on.
        for (auto c :
             {column("ID", "STRING", "", true), column("BUYER", "REFERENCE", "CLIENT"), column("AMOUNT", "NUMBER")})
            purchaseColumns.insert({c.columnCode, c});
        QList<SheetRow> children;
        for (const auto& [id, buyer, amount] : g.purchases) {
            SheetRow row;
            row.insert({QStringLiteral("ID"), UIValue(id)});
            row.insert({QStringLiteral("BUYER"), UIValue(buyer)});
            row.insert({QStringLiteral("AMOUNT"),
                        UIValue::fromRawValue(QString::number(amount), &purchaseColumns.at(QStringLiteral("AMOUNT")))});
            children << row;
        }
        sheets_.insert(QStringLiteral("PURCHASE"),
                       std::make_shared<SheetDatas>(children, purchaseColumns, VirtualColumnMap(), QStringLiteral("ID"),
                                                    QStringList()));
    }

    // An unknown sheet code throws instead of returning null, so callers can use the result
    // without testing it.
    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet) override {
        auto it = sheets_.constFind(sheet);
        if (it == sheets_.constEnd()) throw UnavailableSheetsException({sheet});
        return *it;
    }

private:
    QHash<QString, std::shared_ptr<const SheetDatas>> sheets_;
};

// Built on first use. The benchmarks call it before their timed loop, which keeps generating and
// loading the rows out of the measured time.
BenchStore& store() {
    static BenchStore s;
    return s;
}

// The variables of a list over one sheet; each row is bound in turn.
EvalVariables listVariables(const SheetDatas& sheet, const QString& code) {
    // The variables point into the sheet's columns, so the caller has to hold the sheet for as
    // long as it uses them; both benchmarks keep its shared pointer for the whole function.
    EvalVariables v;
    v.columns = &sheet.columns;
    v.currentSheet = code;
    v.store = &store();
    return v;
}

void BM_ViewCondition(benchmark::State& state) {
    auto sheet = store().getSheetDatas(QStringLiteral("CLIENT"));
    // Parsed once, outside the timed loop: the figure covers evaluation alone, just as the SQLite
    // twin prepares its statement once.
    auto condition = filterParser().parseOrThrow(QStringLiteral("AMOUNT > 500 AND STATUS = 'OPEN'"));
    const QString code = QStringLiteral("CLIENT");
    for (auto _ : state) {
        int matches = 0;
        EvalVariables v = listVariables(*sheet, code);
        for (const SheetRow& row : sheet->datas) {
            // The row must be bound before eval, since the same variables are reused from one row
            // to the next.
            v.bindRow(&row);
            EvalValue r = condition->eval(v);
            // The type is tested before asBool is called; a result that isn't a boolean counts as
            // no match.
            if (r.isBool() && r.asBool()) ++matches;
        }
        benchmark::DoNotOptimize(matches);
        state.counters["matches"] = matches;
    }
    state.SetItemsProcessed(state.iterations() * kParents);
}

void BM_SumVirtualColumn(benchmark::State& state) {
    auto sheet = store().getSheetDatas(QStringLiteral("CLIENT"));
    // The expression is just the column's name, so evaluating it for a row makes the store's
    // formula for TOTAL run for that client.
    auto reader = filterParser().parseOrThrow(QStringLiteral("TOTAL"));
    const QString code = QStringLiteral("CLIENT");
    for (auto _ : state) {
        double total = 0;
        EvalVariables v = listVariables(*sheet, code);
        for (const SheetRow& row : sheet->datas) {
            v.bindRow(&row);
            EvalValue r = reader->eval(v);
            // A result that isn't a number adds nothing to the total, as a NULL sum adds 0 on the
            // SQLite side.
            if (r.isNumber()) total += r.asDouble();
        }
        benchmark::DoNotOptimize(total);
        state.counters["total"] = total;
    }
    state.SetItemsProcessed(state.iterations() * kParents);
}

// ---- SQLite on the same data ------------------------------------------------------------------

sqlite3* database() {
    static sqlite3* db = [] {
        sqlite3* d = nullptr;
        sqlite3_open(":memory:", &d);
        // BEGIN opens one transaction around all 400,000 inserts; without it each insert would be
        // a transaction of its own.
        sqlite3_exec(d,
                     "CREATE TABLE client(id TEXT PRIMARY KEY, name TEXT, amount REAL, status TEXT);"
                     "CREATE TABLE purchase(id TEXT PRIMARY KEY, buyer TEXT, amount REAL);"
                     "BEGIN;",
                     nullptr, nullptr, nullptr);
        const Generated& g = generated();
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(d, "INSERT INTO client VALUES(?, ?, ?, ?)", -1, &insert, nullptr);
        for (const auto& [id, name, amount, status] : g.clients) {
            // SQLITE_TRANSIENT makes SQLite copy the text at once. That is required here, because
            // the array from toUtf8 is destroyed at the end of this statement.
            sqlite3_bind_text(insert, 1, id.toUtf8().constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.toUtf8().constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 3, amount);
            sqlite3_bind_text(insert, 4, status.toUtf8().constData(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            // A statement has to be reset before its parameters can be bound again. The old
            // bindings survive the reset, but the next row overwrites each of them.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_prepare_v2(d, "INSERT INTO purchase VALUES(?, ?, ?)", -1, &insert, nullptr);
        for (const auto& [id, buyer, amount] : g.purchases) {
            sqlite3_bind_text(insert, 1, id.toUtf8().constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, buyer.toUtf8().constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 3, amount);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        // The index is created after the rows are in, which is cheaper than updating it at each
        // insert. It lets the sum of one client reach its few purchases directly among the
        // 300,000, and ANALYZE gives the planner statistics on it.
        sqlite3_exec(d, "COMMIT; CREATE INDEX purchase_buyer ON purchase(buyer); ANALYZE;", nullptr, nullptr, nullptr);
        return d;
    }();
    return db;
}

// Runs a query to its end once per iteration, fetching each row so that SQLite does the full work.
// The flag chooses what is reported: the sum of the second column as "total", or the row count as
// "matches", the same counter names the twins use.
void runSql(benchmark::State& state, const char* sql, bool sumSecondColumn) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(database(), sql, -1, &stmt, nullptr);
    for (auto _ : state) {
        int rows = 0;
        double total = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            // For a client without purchases SUM yields NULL, which sqlite3_column_double returns
            // as 0.0.
            if (sumSecondColumn) total += sqlite3_column_double(stmt, 1);
        }
        // Rewinds the statement, so that the next iteration runs the query again from its first
        // row.
        sqlite3_reset(stmt);
        benchmark::DoNotOptimize(rows);
        state.counters[sumSecondColumn ? "total" : "matches"] = sumSecondColumn ? total : rows;
    }
    sqlite3_finalize(stmt);
    state.SetItemsProcessed(state.iterations() * kParents);
}

void BM_SqliteViewCondition(benchmark::State& state) {
    // NOCASE makes 'OPEN' match "open" as well; its folding covers ASCII letters only, which is
    // enough for these statuses.
    runSql(state, "SELECT id FROM client WHERE amount > 500 AND status = 'OPEN' COLLATE NOCASE", false);
}

void BM_SqliteSumVirtualColumn(benchmark::State& state) {
    runSql(state, "SELECT c.id, (SELECT SUM(p.amount) FROM purchase p WHERE p.buyer = c.id) FROM client c", true);
}

// Repeated, and compared by their fastest run: the least disturbed by other work on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
// The statistic's name "min" is what RatioReporter looks for among the aggregates, so the two must
// change together.
#define GRIDLARK_BENCH(fn)              \
    BENCHMARK(fn)                       \
        ->Unit(benchmark::kMillisecond) \
        ->Repetitions(5)                \
        ->ReportAggregatesOnly(true)    \
        ->ComputeStatistics("min", fastest)
GRIDLARK_BENCH(BM_ViewCondition);
GRIDLARK_BENCH(BM_SqliteViewCondition);
GRIDLARK_BENCH(BM_SumVirtualColumn);
GRIDLARK_BENCH(BM_SqliteSumVirtualColumn);

// Keeps the fastest real time of each benchmark so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // The function name alone, without suffixes such as the repetition count, so that main
            // can look it up by the plain name.
            const std::string name = run.run_name.function_name;
            // The "min" aggregate replaces whatever was stored. The time of a single run is only a
            // fallback, taken when the benchmark has no entry yet.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
                times[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && !times.count(name))
                times[name] = run.GetAdjustedRealTime();
        }
        // The console output still comes from the base class; without this call the usual table
        // would not be printed.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gridlark::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These texts must equal the names of the registered functions; a renamed benchmark would
    // silently lose its ratio line.
    const std::pair<const char*, const char*> pairs[] = {{"BM_ViewCondition", "BM_SqliteViewCondition"},
                                                         {"BM_SumVirtualColumn", "BM_SqliteSumVirtualColumn"}};
    for (const auto& [ours, sqlite] : pairs) {
        auto a = reporter.times.find(ours), b = reporter.times.find(sqlite);
        // A pair is skipped when either half did not run, for example because of a benchmark
        // filter, or when the SQLite time is not above zero and can't be divided by.
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
        // With 120 ms against 40 ms this prints 3.00x. The target is only displayed: a higher
        // ratio does not change the exit code.
        std::printf("%s / %s = %.2fx (target: within 5x)\n", ours, sqlite, a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}

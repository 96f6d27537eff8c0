// Formatting and reading numbers and dates in bulk, and indexing a large sheet by key.
#include "platform/environment.h"
#include "platform/locale_format.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"

#include <QStringList>
#include <benchmark/benchmark.h>

using namespace gridlark;

namespace {

constexpr int kValues = 1'000'000;
constexpr int kRows = 100'000;

// Each value is a multiple of 1/8 below 125,000, so a double holds it exactly and it needs at most
// three decimals. For i = 9 the result is 11.25 + 2/8 = 11.5.
double numberAt(int i) { return (i % 100'000) * 1.25 + (i % 7) / 8.0; }

// Builds the million texts once per locale and keeps them, since the library may call a benchmark
// function several times. The reference points into the hash, where a later insert can move the
// values, so finish with one locale's list before asking for another's.
const QStringList& numberTexts(const QString& locale) {
    static QHash<QString, QStringList> texts;
    auto& list = texts[locale];
    if (list.isEmpty()) {
        // BM_ParseNumbers must use this same pattern, locale and last argument, because it parses
        // the texts written here.
        const auto& format = NumberPattern::get(".###########", locale, 0);
        list.reserve(kValues);
        for (int i = 0; i < kValues; ++i) list.append(format.format(numberAt(i)));
    }
    return list;
}

// The remainders keep the hour and minute valid, and the days run from 2000 into 2054. For i =
// 1000 the hour is 142 % 24 = 22 and the minute 40, giving 2002-09-27 22:40. Seconds stay at zero,
// so a pattern that ends in minutes loses nothing.
QDateTime dateAt(int i) { return wallClock(QDate(2000, 1, 1).addDays(i % 20'000), QTime((i / 7) % 24, i % 60)); }

// Kept per pattern in the same way as numberTexts; BM_ParseDates and BM_ShowDateCells share one
// list because they pass the same pattern.
const QStringList& dateTexts(const QString& pattern) {
    static QHash<QString, QStringList> texts;
    auto& list = texts[pattern];
    if (list.isEmpty()) {
        const auto& format = DatePattern::get(pattern);
        list.reserve(kValues);
        for (int i = 0; i < kValues; ++i) list.append(format.format(dateAt(i)));
    }
    return list;
}

void BM_FormatNumbers(benchmark::State& state) {
    // The registered argument picks the locale: 0 is English, 1 is French.
    const QString locale = state.range(0) ? "fr" : "en";
    for (auto _ : state) {
        for (int i = 0; i < kValues; ++i) {
            // The pattern is looked up again for each value, so the time covers the lookup as well
            // as the formatting.
            benchmark::DoNotOptimize(NumberPattern::get("#,##0.00", locale).format(numberAt(i)));
        }
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_FormatNumbers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseNumbers(benchmark::State& state) {
    const QString locale = state.range(0) ? "fr" : "en";
    // Fetched before the loop, so writing the texts is not part of the parsing time.
    const QStringList& texts = numberTexts(locale);
    for (auto _ : state) {
        for (const QString& text : texts)
            benchmark::DoNotOptimize(NumberPattern::get(".###########", locale, 0).parse(text));
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ParseNumbers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FormatDates(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < kValues; ++i)
            benchmark::DoNotOptimize(DatePattern::get("dd/MM/yyyy HH:mm").format(dateAt(i)));
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_FormatDates)->Unit(benchmark::kMillisecond);

void BM_ParseDates(benchmark::State& state) {
    const QStringList& texts = dateTexts("yyyy-MM-dd HH:mm");
    for (auto _ : state) {
        for (const QString& text : texts) benchmark::DoNotOptimize(DatePattern::get("yyyy-MM-dd HH:mm").parse(text));
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ParseDates)->Unit(benchmark::kMillisecond);

// The cell path: stored text read in the sheet format and written in the user's (French).
void BM_ShowNumberCells(benchmark::State& state) {
    // The device locale outlives this function, so it is set back to English after the loop;
    // otherwise later benchmarks would run under French.
    setDeviceLocale("fr");
    auto descriptor = std::make_shared<NumberFormatDescriptor>();
    const QStringList& texts = numberTexts("en");
    for (auto _ : state) {
        for (const QString& text : texts) {
            // A new cell for each text makes every pass pay for reading the stored text as well as
            // for writing it out.
            UINumberValue cell(text, descriptor);
            benchmark::DoNotOptimize(cell.getFormattedValue());
        }
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    setDeviceLocale("en");
}
BENCHMARK(BM_ShowNumberCells)->Unit(benchmark::kMillisecond);

void BM_ShowDateCells(benchmark::State& state) {
    setDeviceLocale("fr");
    auto descriptor = std::make_shared<DateSpecificDescriptor>(QString(), true);
    // The texts come from the list in the year-first pattern, whatever the device locale is.
    const QStringList& texts = dateTexts("yyyy-MM-dd HH:mm");
    for (auto _ : state) {
        for (const QString& text : texts) {
            UIDateValue cell(text, descriptor);
            benchmark::DoNotOptimize(cell.getFormattedValue());
        }
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    setDeviceLocale("en");
}
BENCHMARK(BM_ShowDateCells)->Unit(benchmark::kMillisecond);

// The code also serves as the label, and only the code ID gets the key flag.
PersistentColumnDescriptor column(const QString& code, const QString& type, const QString& reference = {}) {
    return PersistentColumnDescriptor(code, type, std::make_shared<TypeSpecificDescriptor>(), code, reference,
                                      code == "ID", false, false, false);
}

struct LargeSheet {
    PersistentColumnMap columns;
    QList<SheetRow> rows;
};

// 100,000 orders: a key, two references (1,000 clients, 50 sellers), a text and a number.
const LargeSheet& largeSheet() {
    static LargeSheet sheet = [] {
        LargeSheet s;
        s.columns.insert({"ID", column("ID", ColumnType::String)});
        s.columns.insert({"CLIENT", column("CLIENT", ColumnType::Reference, "CLIENTS")});
        s.columns.insert({"SELLER", column("SELLER", ColumnType::Reference, "SELLERS")});
        s.columns.insert({"NOTE", column("NOTE", ColumnType::String)});
        s.columns.insert({"AMOUNT", column("AMOUNT", ColumnType::String)});
        s.rows.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            SheetRow row;
            row.insert({"ID", UIValue(QStringLiteral("o%1").arg(i))});
            // With i % 1000 here and i % 50 below, each client has 100 rows and each seller 2,000.
            // As 50 divides 1,000, a client is always paired with the same seller: c73 goes with
            // s23.
            row.insert({"CLIENT", UIValue(QStringLiteral("c%1").arg(i % 1000))});
            row.insert({"SELLER", UIValue(QStringLiteral("s%1").arg(i % 50))});
            row.insert({"NOTE", UIValue(QStringLiteral("note %1").arg(i))});
            row.insert({"AMOUNT", UIValue(QString::number(numberAt(i)))});
            s.rows.append(std::move(row));
        }
        return s;
    }();
    return sheet;
}

void BM_IndexSheet(benchmark::State& state) {
    const LargeSheet& sheet = largeSheet();
    for (auto _ : state) {
        // The index is built from the raw rows and destroyed again in each pass, so both are
        // timed.
        SheetDatas datas(sheet.rows, sheet.columns, {}, "ID", {"NOTE"});
        benchmark::DoNotOptimize(datas.keyCount());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_IndexSheet)->Unit(benchmark::kMillisecond);

void BM_LookUpByKeys(benchmark::State& state) {
    const LargeSheet& sheet = largeSheet();
    SheetDatas datas(sheet.rows, sheet.columns, {}, "ID", {"NOTE"});
    QStringList keys, clients;
    // 7919 shares no factor with 100,000, so each key comes up exactly once but in jumps: o0,
    // o7919, o15838. The largest product, about 792 million, still fits in an int.
    for (int i = 0; i < kRows; ++i) keys.append(QStringLiteral("o%1").arg((i * 7919) % kRows));
    for (int i = 0; i < 1000; ++i) clients.append(QStringLiteral("c%1").arg(i));
    for (auto _ : state) {
        for (const QString& key : keys) benchmark::DoNotOptimize(datas.getDataByPrimaryKey(key));
        // Each of these lookups matches 100 rows, while a primary key matches one.
        for (const QString& client : clients) benchmark::DoNotOptimize(datas.getDatasByForeignKey("CLIENT", client));
    }
    // One item is one lookup, by primary key or by client.
    state.SetItemsProcessed(state.iterations() * (kRows + 1000));
}
BENCHMARK(BM_LookUpByKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

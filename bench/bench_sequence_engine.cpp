// Next sequence values on a large sheet: a new row's form scans every cached row for each of its
// sequence columns, and the sending of a queued write scans the service's raw rows.
#include "model/sheet_datas.h"
#include "store/engines/sequence_engine.h"

#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

// Times sequence lookups over two in-memory sets of 100,000 generated rows: cached rows with typed
// cells and a schema, and raw rows of plain strings. Function-local statics build each set on
// first use, and each benchmark fetches its set before its timing loop, so building stays out of
// the figures. Both sets take their INV values from invoice(), so the two benchmarks scan the same
// text.
constexpr int kRows = 100'000;

// ID is the key. INV and LOT carry sequence descriptors, one with a prefix and one with an empty
// prefix, so a proposal has two columns to fill.
PersistentColumnMap columns() {
    PersistentColumnMap map;
    auto add = [&map](const QString& code, TypeDescriptorPtr descriptor) {
        map.insert({code, PersistentColumnDescriptor(code, QStringLiteral("STRING"), std::move(descriptor), code,
                                                     QString(), code == QLatin1String("ID"), false, false, false)});
    };
    add(QStringLiteral("ID"), std::make_shared<TypeSpecificDescriptor>());
    add(QStringLiteral("INV"), std::make_shared<SequenceDescriptor>(QStringLiteral("INV"), 6));
    add(QStringLiteral("LOT"), std::make_shared<SequenceDescriptor>(QString(), 4));
    add(QStringLiteral("NAME"), std::make_shared<TypeSpecificDescriptor>());
    return map;
}

// Mostly well-formed values, every tenth typed by hand without a counter.
QString invoice(int i) {
    // 7 gives INV-000007 and 10 gives "draft 10". The padding to six digits matches the 6 in the
    // INV descriptors.
    return i % 10 == 0 ? QStringLiteral("draft %1").arg(i) : QStringLiteral("INV-%1").arg(i, 6, 10, QLatin1Char('0'));
}

const SheetDatas& sheet() {
    static const SheetDatas datas = [] {
        QList<SheetRow> rows;
        rows.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            SheetRow row;
            row.insert({QStringLiteral("ID"), UIValue(QString::number(i))});
            row.insert({QStringLiteral("INV"), UIValue(invoice(i))});
            // Unpadded numbers from 0 to 4999, each occurring 20 times, so the highest value is a
            // duplicate.
            row.insert({QStringLiteral("LOT"), UIValue(QString::number(i % 5000))});
            row.insert({QStringLiteral("NAME"), UIValue(QStringLiteral("Row %1").arg(i))});
            rows.append(std::move(row));
        }
        return SheetDatas(rows, columns(), VirtualColumnMap(), QStringLiteral("ID"), QStringList());
    }();
    return datas;
}

const QList<RawRow>& rawSheet() {
    static const QList<RawRow> rows = [] {
        QList<RawRow> list;
        list.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            RawRow row;
            row.insert({QStringLiteral("ID"), QString::number(i)});
            row.insert({QStringLiteral("INV"), invoice(i)});
            list.append(std::move(row));
        }
        return list;
    }();
    return rows;
}

void BM_ProposeDefaultsTwoSequences(benchmark::State& state) {
    const SheetDatas& datas = sheet();
    const PersistentColumnMap map = columns();
    for (auto _ : state) {
        // Starts empty on each pass, so neither sequence column is filled beforehand.
        RowValues values;
        benchmark::DoNotOptimize(SequenceEngine::proposeDefaults(values, map, datas));
    }
    // Counts each row once although two columns are proposed, so the rate is rows per complete
    // proposal.
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ProposeDefaultsTwoSequences)->Unit(benchmark::kMillisecond);

void BM_NextValueRawRows(benchmark::State& state) {
    const QList<RawRow>& rows = rawSheet();
    const SequenceDescriptor descriptor(QStringLiteral("INV"), 6);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SequenceEngine::nextValue(rows, QStringLiteral("INV"), descriptor));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_NextValueRawRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gridlark

BENCHMARK_MAIN();

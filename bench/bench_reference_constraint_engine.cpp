// The reference-pair engine on a deep, wide schema: a chain of 12 sheets, each naming its parent,
// and a sheet with 24 reference columns spread over that chain. The grid asks for the drivers of
// each sheet it shows, and a form asks for constraints and matches while the user picks rows.
#include "platform/wait.h"
#include "store/engines/reference_constraint_engine.h"

#include <QCoreApplication>
#include <QHash>
#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

constexpr int kLevels = 12;
constexpr int kWideColumns = 24;
constexpr int kRowsPerLevel = 1000;

QString level(int i) { return QStringLiteral("L%1").arg(i); }

PersistentColumnDescriptor column(const QString& code, const QString& reference, bool key = false) {
    return PersistentColumnDescriptor(
        code, reference.isEmpty() ? QStringLiteral("STRING") : QStringLiteral("REFERENCE"),
        std::make_shared<TypeSpecificDescriptor>(), code, reference, key, false, false, false);
}

MetaDatas chainSchema() {
    MetaDatas meta;
    for (int i = 0; i < kLevels; ++i) {
        PersistentColumnMap columns;
        columns.insert({QStringLiteral("ID"), column(QStringLiteral("ID"), {}, true)});
        if (i > 0) columns.insert({QStringLiteral("UP"), column(QStringLiteral("UP"), level(i - 1))});
        meta.descriptors.insert({level(i), SheetDescriptor::fromUserValues(level(i), columns, {}, {}, {}, {})});
    }
    PersistentColumnMap wide;
    wide.insert({QStringLiteral("ID"), column(QStringLiteral("ID"), {}, true)});
    for (int c = 0; c < kWideColumns; ++c) {
        const QString code = QStringLiteral("R%1").arg(c);
        wide.insert({code, column(code, level(c % kLevels))});
    }
    meta.descriptors.insert(
        {QStringLiteral("WIDE"), SheetDescriptor::fromUserValues(QStringLiteral("WIDE"), wide, {}, {}, {}, {})});
    return meta;
}

// Row k of level i names row k of level i - 1.
class ChainSource : public ReferenceMetaSource {
public:
    ChainSource() : schema_(chainSchema()) {}
    Task<std::shared_ptr<const SheetDescriptor>> descriptor(QString sheet) override {
        co_return co_await schema_.descriptor(sheet);
    }
    Task<std::optional<QString>> field(QString sheet, QString key, QString column) override {
        const int i = sheet.mid(1).toInt();
        if (column != QLatin1String("UP") || i == 0) co_return std::nullopt;
        co_return QStringLiteral("K%1_%2").arg(i - 1).arg(key.mid(key.indexOf(u'_') + 1));
    }

private:
    InMemoryReferenceMetaSource schema_;
};

void BM_PairDrivers(benchmark::State& state) {
    ReferenceConstraintEngine engine(std::make_shared<ChainSource>());
    for (auto _ : state) benchmark::DoNotOptimize(waitTask(engine.pairDrivers(QStringLiteral("WIDE"))));
}
BENCHMARK(BM_PairDrivers)->Unit(benchmark::kMillisecond);

// Constraints for the deepest column from every other value, then a candidate tested per row of
// its sheet, as the suggestions of a reference field do.
void BM_ConstraintsAndMatches(benchmark::State& state) {
    ReferenceConstraintEngine engine(std::make_shared<ChainSource>());
    RowValues values;
    for (int c = 0; c < kWideColumns; ++c)
        values.insert({QStringLiteral("R%1").arg(c), QStringLiteral("K%1_7").arg(c % kLevels)});
    const QString deepest = QStringLiteral("R%1").arg(kLevels - 1);
    for (auto _ : state) {
        const auto constraints = waitTask(engine.constraintsFor(QStringLiteral("WIDE"), deepest, values));
        int matching = 0;
        for (int k = 0; k < kRowsPerLevel; ++k) {
            const QString candidate = QStringLiteral("K%1_%2").arg(kLevels - 1).arg(k);
            matching += waitTask(engine.matches(constraints, candidate)) ? 1 : 0;
        }
        benchmark::DoNotOptimize(matching);
    }
}
BENCHMARK(BM_ConstraintsAndMatches)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

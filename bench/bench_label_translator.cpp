// Translating expressions between code and label forms on a wide schema: the editors translate
// on every keystroke and every failed virtual column translates its expression once per row.
#include "filters/expression_label_translator.h"
#include "model/sheet.h"

#include <benchmark/benchmark.h>

using namespace gridlark;

namespace {

std::shared_ptr<MetaDatas> wideSchema(int sheets, int columnsPerSheet) {
    auto schema = std::make_shared<MetaDatas>();
    for (int s = 0; s < sheets; ++s) {
        const QString sheetCode = QStringLiteral("S%1").arg(s);
        PersistentColumnMap columns;
        for (int c = 0; c < columnsPerSheet; ++c) {
            const QString code = QStringLiteral("C%1").arg(c);
            const QString reference = c == 0 && s > 0 ? QStringLiteral("S0") : QString();
            columns[code] = PersistentColumnDescriptor(
                code, reference.isEmpty() ? QStringLiteral("STRING") : QStringLiteral("REFERENCE"),
                std::make_shared<TypeSpecificDescriptor>(), QStringLiteral("Colonne n° %1 de la feuille").arg(c),
                reference, false, false, false, false);
        }
        schema->descriptors[sheetCode] =
            SheetDescriptor(QStringLiteral("Feuille %1").arg(s), columns, {}, {}, QStringLiteral("A"), 1,
                            QStringLiteral("Z"), 1000, QStringLiteral("ID"), {});
    }
    return schema;
}

// About 60 names: columns of the current sheet and hops to other sheets.
QString longExpression() {
    QStringList parts;
    for (int i = 0; i < 20; ++i) {
        parts << QStringLiteral("IF(C%1 = 'x', SUM(#S%2['C0'].C%3, #S%2.C%4 > 3), 0)")
                     .arg(i)
                     .arg(1 + i % 9)
                     .arg(i + 1)
                     .arg(i + 2);
    }
    return parts.join(QStringLiteral(" + "));
}

void BM_ToLabels(benchmark::State& state) {
    const auto schema = wideSchema(10, int(state.range(0)));
    const auto translator = labelTranslatorFor(schema, QStringLiteral("S0"));
    const QString codes = longExpression();
    for (auto _ : state) benchmark::DoNotOptimize(translator->toLabels(codes));
}
BENCHMARK(BM_ToLabels)->Arg(50)->Arg(500);

void BM_ToCodes(benchmark::State& state) {
    const auto schema = wideSchema(10, int(state.range(0)));
    const auto translator = labelTranslatorFor(schema, QStringLiteral("S0"));
    const QString labels = translator->toLabels(longExpression());
    for (auto _ : state) {
        QList<LabelResolutionIssue> issues;
        benchmark::DoNotOptimize(translator->toCodes(labels, &issues));
    }
}
BENCHMARK(BM_ToCodes)->Arg(50)->Arg(500);

// A fresh translator each time: the cost of building the name domains it needs.
void BM_FirstTranslation(benchmark::State& state) {
    const auto schema = wideSchema(10, int(state.range(0)));
    const QString codes = longExpression();
    for (auto _ : state) benchmark::DoNotOptimize(labelTranslatorFor(schema, QStringLiteral("S0"))->toLabels(codes));
}
BENCHMARK(BM_FirstTranslation)->Arg(50)->Arg(500);

}  // namespace

BENCHMARK_MAIN();

// The levels of a report over a 50-sheet schema: sheets reference their parent sheet in a
// hierarchy, some also a second earlier sheet, one closes a cycle back to the top, and a few are
// junctions between two others.
#include "store/report/relation_tree.h"
#include "store/front/sheet.h"

#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

constexpr int kSheets = 50;
constexpr int kColumns = 20;

MetaDatas reportSchema() {
    MetaDatas meta;
    const QStringList types = {QString(ColumnType::String), QString(ColumnType::Number), QString(ColumnType::Date),
                               QString(ColumnType::Paragraph), QString(ColumnType::Picture)};
    auto plain = std::make_shared<TypeSpecificDescriptor>();
    for (int s = 0; s < kSheets; ++s) {
        const QString code = QStringLiteral("SHEET_%1").arg(s);
        PersistentColumnMap columns;
        columns[QStringLiteral("ID")] = PersistentColumnDescriptor(QStringLiteral("ID"), QString(ColumnType::String),
                                                                   plain, QStringLiteral("Clé"), {}, true, false,
                                                                   false, true);
        const bool junction = s > 2 && s % 10 == 7;
        auto addRef = [&](const QString& column, int target) {
            columns[column] = PersistentColumnDescriptor(column, QString(ColumnType::Reference), plain,
                                                         QStringLiteral("Référence à la feuille %1").arg(target),
                                                         QStringLiteral("SHEET_%1").arg(target), false, false, false,
                                                         false);
        };
        if (s > 0) addRef(QStringLiteral("PARENT"), (s - 1) / 2);
        if (junction) {
            addRef(QStringLiteral("FAR"), s - 3);
        } else {
            if (s > 3 && s % 3 == 0) addRef(QStringLiteral("ALSO"), s / 3);
            if (s == kSheets - 1) addRef(QStringLiteral("BACK"), kSheets - 2);
            for (int c = 0; c < kColumns; ++c) {
                const QString column = QStringLiteral("COL_%1").arg(c);
                columns[column] = PersistentColumnDescriptor(column, types[c % types.size()], plain,
                                                             QStringLiteral("Libellé élevé n°%1").arg(c), {}, false,
                                                             false, false, false);
            }
        }
        VirtualColumnMap virtuals;
        virtuals[QStringLiteral("TOTAL")] = VirtualColumnDescriptor(QStringLiteral("TOTAL"),
                                                                    QString(ColumnType::Number), QStringLiteral("Total"),
                                                                    plain, {}, QStringLiteral("1 + 1"));
        meta.descriptors[code] = SheetDescriptor(QStringLiteral("Feuille n°%1 — été").arg(s), columns, virtuals, {},
                                                 QStringLiteral("A"), 1, QStringLiteral("Z"), 1000,
                                                 QStringLiteral("ID"), {});
    }
    // The top sheet references the last one, so every chain down the hierarchy is a cycle.
    meta.descriptors[QStringLiteral("SHEET_0")].columns[QStringLiteral("LAST")] = PersistentColumnDescriptor(
        QStringLiteral("LAST"), QString(ColumnType::Reference), plain, QStringLiteral("Dernière"),
        QStringLiteral("SHEET_%1").arg(kSheets - 1), false, false, false, false);
    return meta;
}

void BM_RelationTree50Sheets(benchmark::State& state) {
    const MetaDatas meta = reportSchema();
    int levels = 0;
    for (auto _ : state) {
        const IncomingRelations incoming = buildIncomingRelations(meta);
        auto root = freshRelationTree(meta, QStringLiteral("SHEET_0"), incoming);
        levels = 0;
        root->visit([&](const RelationNode&) { ++levels; });
        benchmark::DoNotOptimize(root);
    }
    state.counters["levels"] = levels;
}
BENCHMARK(BM_RelationTree50Sheets)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gridlark

BENCHMARK_MAIN();

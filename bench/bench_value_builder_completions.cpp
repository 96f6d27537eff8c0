// The value builder recomputes its completions, the walk over related sheets included, at every
// rebuild (every typed character). This measures that walk on interlinked schemas.
#include "data_editor/expressions/sheet_relations.h"
#include "filters/expression_label_translator.h"
#include "filters/expression_text_editing.h"
#include "model/sheet.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace gridlark;

namespace {

// `sheets` sheets of 10 stored columns; sheet i references sheets i+1 .. i+links (when they exist).
std::shared_ptr<MetaDatas> meshSchema(int sheets, int links) {
    auto schema = std::make_shared<MetaDatas>();
    for (int i = 0; i < sheets; ++i) {
        PersistentColumnMap columns;
        // Adds one column under its code. The flag after the reference marks the key, so ID is the
        // only column that gets it.
        const auto add = [&](const QString& code, const QString& type, const QString& reference) {
            columns[code] = PersistentColumnDescriptor(code, type, std::make_shared<TypeSpecificDescriptor>(),
                                                       QStringLiteral("Label ") + code, reference, code == "ID", false,
                                                       false, false);
        };
        add(QStringLiteral("ID"), QStringLiteral("STRING"), {});
        // More links mean fewer text columns: with links at 2, a sheet gets C0 to C7 beside ID and
        // at most R1 and R2.
        for (int c = 0; c < 10 - links; ++c) add(QStringLiteral("C%1").arg(c), QStringLiteral("STRING"), {});
        // References point only to higher-numbered sheets, so the schema has no cycle, and a
        // reference past the last sheet is left out. With 10 sheets and 1 link, S8 names S9 and S9
        // names nothing.
        for (int l = 1; l <= links; ++l)
            if (i + l < sheets)
                add(QStringLiteral("R%1").arg(l), QStringLiteral("REFERENCE"), QStringLiteral("S%1").arg(i + l));
        schema->descriptors[QStringLiteral("S%1").arg(i)] =
            SheetDescriptor(QStringLiteral("Sheet %1").arg(i), columns, {}, {}, QStringLiteral("A"), 1,
                            QStringLiteral("Z"), 1000, QStringLiteral("ID"), {});
    }
    return schema;
}

void BM_LinkedSheetSuggestions(benchmark::State& state) {
    const auto schema = meshSchema(int(state.range(0)), int(state.range(1)));
    // Starts in the middle of the mesh: of 60 sheets with 2 links, S30 is named by S28 and S29 and
    // names S31 and S32.
    const QString start = QStringLiteral("S%1").arg(state.range(0) / 2);
    ExpressionLabelTranslator translator(schema, start);
    // Translator and relations are built before the loop, so only the walk is timed.
    const SheetRelations relations(*schema);
    qsizetype count = 0;
    for (auto _ : state) {
        // A new list for each pass keeps the suggestions of one walk out of the next one's count.
        QList<AutocompleteSuggestion> out;
        relations.addLinkedSheetSuggestions(translator, start, QString(), QSet<QString>{start}, out);
        count = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["suggestions"] = double(count);
}
BENCHMARK(BM_LinkedSheetSuggestions)->Args({10, 1})->Args({30, 2})->Args({60, 2})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

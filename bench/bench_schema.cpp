// Reading and writing the schema outline of a large spreadsheet: 200 sheets of 50 columns.
#include "parser/parser.h"
#include "platform/json.h"

#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

constexpr int kSheets = 200;
// Must stay at 10 or more: the TOTAL formula below names COL_9, and other entries name lower
// columns. With 200 sheets it makes 10,000 columns.
constexpr int kColumns = 50;

// Fills every part of the outline for each sheet: columns of all types, a virtual column, a form,
// an action, a PDF configuration, a unique constraint, a view and a deleted label. Both the writer
// and the readers thus have each kind of entry to handle.
MetaDatas largeSchema() {
    MetaDatas meta;
    const QStringList types = ColumnType::all();
    for (int s = 0; s < kSheets; ++s) {
        const QString code = QStringLiteral("SHEET_%1").arg(s);
        PersistentColumnMap columns;
        for (int c = 0; c < kColumns; ++c) {
            const QString columnCode = QStringLiteral("COL_%1").arg(c);
            // The first column is the key and is forced to String, whatever type comes first in
            // the list. The others take the types in turn, so a type added to ColumnType::all() is
            // covered without a change here.
            const QString type = c == 0 ? QString(ColumnType::String) : types[c % types.size()];
            // Stays null for the types that have no branch below.
            TypeDescriptorPtr descriptor;
            QString reference;
            if (c == 0)
                descriptor = std::make_shared<SequenceDescriptor>("S", 5);
            else if (type == ColumnType::Number)
                descriptor = std::make_shared<NumberFormatDescriptor>("#,##0.00");
            else if (type == ColumnType::Date)
                descriptor = std::make_shared<DateSpecificDescriptor>("", true);
            else if (type == ColumnType::Paragraph)
                descriptor = std::make_shared<ParagraphDescriptor>(4);
            else if (type == ColumnType::Annotation)
                descriptor = std::make_shared<AnnotationDescriptor>("COL_6", "COL_4");
            // Each sheet points to the one before it, SHEET_5 to SHEET_4. SHEET_0 has none before
            // it, so its reference columns keep an empty target.
            if (type == ColumnType::Reference && s > 0) reference = QStringLiteral("SHEET_%1").arg(s - 1);
            columns.insert({columnCode, PersistentColumnDescriptor(
                                            columnCode, type, descriptor, QStringLiteral("Column %1").arg(c), reference,
                                            c == 0, false, type == ColumnType::Picture, c == 1, {.width = 80.0 + c})});
        }
        VirtualColumnMap virtualColumns;
        virtualColumns.insert(
            {"TOTAL", VirtualColumnDescriptor("TOTAL", ColumnType::Number, "Total",
                                              std::make_shared<NumberFormatDescriptor>(), "", "COL_1 * COL_9")});
        PdfLevelMap levels;
        // A single level, under the empty key, built from a null Json.
        levels.insert({"", PdfLevelConfiguration::fromJson(Json())});
        auto sheet = SheetDescriptor::fromUserValues(
            QStringLiteral("Sheet %1").arg(s), std::move(columns), std::move(virtualColumns),
            {FormDescriptor{code, "All", "", "COL_1 > 0", {"COL_1", "COL_2", "TOTAL"}, "COL_1", false}}, "", {"COL_1"},
            {.actions = {{ActionType::phoneCall, "COL_3"}},
             .pdfConfigurations = {PdfConfiguration("Report", levels)},
             .uniqueConstraints = {{{"COL_1", "COL_2"}}}});
        meta.descriptors.insert({code, std::move(sheet)});
        // Kept in the schema's own list, in addition to the form held by the sheet above.
        meta.forms.append(FormDescriptor{code, QStringLiteral("View %1").arg(s), "", "", {"COL_1"}, "", true});
        // The key joins sheet and column, as in SHEET_3.OLD; no sheet has a live column of that
        // code.
        meta.deletedColumns.insert({code + QStringLiteral(".OLD"), DeletedLabel{"Old", "2024-01-01"}});
    }
    return meta;
}

void BM_WriteSchemaOutline(benchmark::State& state) {
    const MetaDatas meta = largeSchema();
    const Parser parser;
    qsizetype rows = 0;
    for (auto _ : state) {
        // The schema is built once outside the loop, so only the formatting and the release of the
        // grid are timed.
        Grid grid = parser.formatMetadatas(meta);
        rows = grid.size();
        benchmark::DoNotOptimize(grid);
    }
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_WriteSchemaOutline)->Unit(benchmark::kMillisecond);

// The store's three reads of one grid.
void BM_ReadSchemaOutline(benchmark::State& state) {
    const Parser parser;
    // The input comes from the writer itself, so a change in what formatMetadatas() produces also
    // moves the figures of this benchmark.
    const Grid grid = parser.formatMetadatas(largeSchema());
    for (auto _ : state) {
        auto descriptors = parser.parseDescriptors(grid);
        auto forms = parser.parseForms(grid);
        auto deleted = parser.parseDeletedLabels(grid);
        benchmark::DoNotOptimize(descriptors);
        benchmark::DoNotOptimize(forms);
        benchmark::DoNotOptimize(deleted);
    }
    state.counters["rows"] = double(grid.size());
}
BENCHMARK(BM_ReadSchemaOutline)->Unit(benchmark::kMillisecond);

void BM_CloneSchema(benchmark::State& state) {
    const MetaDatas meta = largeSchema();
    for (auto _ : state) {
        // The copy is destroyed at the end of each iteration, so its release is part of the time.
        MetaDatas copy = meta.clone();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CloneSchema)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gridlark

// The standard main is enough here: these benchmarks call the parser and clone() directly and wait
// for no task.
BENCHMARK_MAIN();

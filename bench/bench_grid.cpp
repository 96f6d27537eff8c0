// The data management grid on a sheet of 100,000 rows and 20 columns (accented and multi-line
// texts, numbers, dates, a reference): building the grid model from the loaded list, painting
// one viewport after a scroll step into an offscreen image, one search keystroke, and the
// model's memory beside the size of the sheet's file.
#include "data_editor/data_route.h"
#include "data_editor/viewer/sheet_grid.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <benchmark/benchmark.h>

using namespace gridlark;

namespace {

constexpr int kRows = 100'000;

struct Fixture {
    ListDatas list;
    SheetDescriptorMap descriptors;
    qint64 fileBytes = 0;
    grid::SheetPtr sheet;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        QRandomGenerator random(42);
        const auto text = std::make_shared<TypeSpecificDescriptor>();
        const auto number = std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
        const auto date = std::make_shared<DateSpecificDescriptor>();
        PersistentColumnMap columns;
        const auto add = [&](const QString& code, const QString& type, TypeDescriptorPtr d, bool key = false,
                             const QString& reference = {}) {
            columns[code] = PersistentColumnDescriptor(code, type, d, code.toLower(), reference, key, false, false, false);
        };
        add(QStringLiteral("ID"), QStringLiteral("STRING"), text, true);
        for (int i = 1; i <= 13; ++i) add(QStringLiteral("T%1").arg(i), QStringLiteral("STRING"), text);
        add(QStringLiteral("NOTE"), QStringLiteral("PARAGRAPH"), std::make_shared<ParagraphDescriptor>(3));
        for (int i = 1; i <= 3; ++i) add(QStringLiteral("N%1").arg(i), QStringLiteral("NUMBER"), number);
        add(QStringLiteral("D1"), QStringLiteral("DATE"), date);
        add(QStringLiteral("CLIENT"), QStringLiteral("REFERENCE"), text, false, QStringLiteral("CLIENTS"));
        const QStringList words = {QStringLiteral("élan"), QStringLiteral("Zoë"), QStringLiteral("garçon"),
                                   QStringLiteral("naïve"), QStringLiteral("Ærø"), QStringLiteral("straße"),
                                   QStringLiteral("plan"), QStringLiteral("crème"), QStringLiteral("Łódź"),
                                   QStringLiteral("facture"), QStringLiteral("chantier"), QStringLiteral("devis")};
        QJsonArray file;
        f.list.lines.reserve(kRows);
        for (int r = 0; r < kRows; ++r) {
            FilteredLine line;
            QJsonArray row;
            for (auto it = columns.begin(); it != columns.end(); ++it) {
                QString raw;
                const QString& type = it->second.type;
                if (it->first == QLatin1String("ID")) {
                    raw = QStringLiteral("R%1").arg(r, 6, 10, QLatin1Char('0'));
                } else if (type == QLatin1String("NUMBER")) {
                    raw = QString::number(random.bounded(100000) / 100.0, 'f', 2);
                } else if (type == QLatin1String("DATE")) {
                    raw = QDate(2020, 1, 1).addDays(random.bounded(2000)).toString(QStringLiteral("yyyy-MM-dd"));
                } else if (type == QLatin1String("REFERENCE")) {
                    raw = QStringLiteral("C%1").arg(random.bounded(500));
                    line.referenceLabels[it->first] = QStringLiteral("Client %1 %2").arg(raw, words[random.bounded(12)]);
                } else if (type == QLatin1String("PARAGRAPH")) {
                    raw = words[random.bounded(12)] + QStringLiteral(" ligne un\n") + words[random.bounded(12)] +
                          QStringLiteral(" ligne deux");
                } else {
                    raw = words[random.bounded(12)] + QLatin1Char(' ') + words[random.bounded(12)];
                }
                line.values[it->first] = UIValue::fromRawValue(raw, &it->second);
                row.append(raw);
            }
            line.id = line.values[QStringLiteral("ID")].rawValue();
            f.list.lines.push_back(std::move(line));
            file.append(row);
        }
        f.list.columns = columns;
        f.list.primaryKeyColumn = QStringLiteral("ID");
        f.fileBytes = QJsonDocument(file).toJson(QJsonDocument::Compact).size();
        f.sheet = buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors);
        return f;
    }();
    return f;
}

void BM_BuildGridModel(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        grid::SheetPtr sheet = buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors);
        benchmark::DoNotOptimize(sheet.get());
    }
    state.counters["rows"] = kRows;
}
// The columns are filled on worker threads: the CPU figure is the whole process's, so that a
// loaded machine's wall time can be told from the work itself.
BENCHMARK(BM_BuildGridModel)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

void BM_PaintViewportAfterScrollStep(benchmark::State& state) {
    Fixture& f = fixture();
    grid::SheetGridFields fields;
    fields.sheet = f.sheet;
    fields.sheets = {f.sheet};
    grid::SheetGrid grid(fields);
    grid.resize(1280, 760);
    grid.show();
    QApplication::processEvents();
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

void BM_SearchKeystroke(benchmark::State& state) {
    Fixture& f = fixture();
    f.sheet->search(QStringLiteral("x"));  // the first search builds the lower-case texts
    const QStringList keystrokes = {QStringLiteral("c"), QStringLiteral("cr"), QStringLiteral("crè"),
                                    QStringLiteral("crème"), QStringLiteral("crème z"), QStringLiteral("crème zo")};
    int i = 0;
    qsizetype found = 0;
    for (auto _ : state) {
        const QList<grid::CellMatch> matches = f.sheet->search(keystrokes[i++ % keystrokes.size()]);
        found = matches.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["lastMatches"] = double(found);
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_FirstSearchOfAFreshModel(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        grid::SheetPtr sheet = buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sheet->search(QStringLiteral("crème")).size());
    }
}
BENCHMARK(BM_FirstSearchOfAFreshModel)->Unit(benchmark::kMillisecond)->Iterations(2);

// What the window still does itself for the first search of a large sheet: copy the columns for
// the worker and install what it built (the building runs away from the window).
void BM_FirstSearchWindowShare(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        grid::SheetPtr sheet = buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors);
        state.ResumeTiming();
        auto source = sheet->searchSource();
        state.PauseTiming();
        auto built = grid::Sheet::buildSearchIndexes(*source);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sheet->installSearchIndexes(*built));
    }
}
BENCHMARK(BM_FirstSearchWindowShare)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GridModelMemory(benchmark::State& state) {
    Fixture& f = fixture();
    grid::SheetPtr sheet = buildSheetModel(QStringLiteral("BIG"), QStringLiteral("Big"), f.list, f.descriptors);
    for (auto _ : state) benchmark::DoNotOptimize(sheet.get());
    const double model = double(sheet->memoryBytes());
    sheet->search(QStringLiteral("crème"));
    const double searched = double(sheet->memoryBytes());
    state.counters["fileMB"] = double(f.fileBytes) / 1e6;
    state.counters["modelMB"] = model / 1e6;
    state.counters["modelWithSearchMB"] = searched / 1e6;
    state.counters["ratio"] = model / double(f.fileBytes);
    state.counters["ratioWithSearch"] = searched / double(f.fileBytes);
}
BENCHMARK(BM_GridModelMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

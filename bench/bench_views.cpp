// A view list of 100,000 rows (accented and multi-line texts, numbers, dates, a reference) on
// the real table widget at 1280x800: the first paint once the list's data is in hand, the paint
// after one scroll step, one search keystroke after its pause (the store's line search, the new
// rows handed to the table and painted), and opening the form of one row of a sheet of 100,000
// rows until its fields are built; the reference dialog's list over the same 100,000 rows: one
// search keystroke filtered and painted.
#include "forms/form.h"
#include "forms/form_route.h"
#include "forms/forms_support.h"
#include "forms/reference_suggestion_field.h"
#include "platform/environment.h"
#include "platform/wait.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/front/front_store.h"
#include "support/test_seams.h"
#include "ui/cancel_remove_controller.h"
#include "ui/snack_bar_host.h"
#include "views/layouts/table_layout.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace gridlark;

namespace {

constexpr int kRows = 100'000;

// The random draws use bounded(12) and n % 12, so a change in the number of words must be carried
// to those places too.
const QStringList& words() {
    static const QStringList w = {QStringLiteral("élan"),    QStringLiteral("Zoë"),      QStringLiteral("garçon"),
                                  QStringLiteral("naïve"),   QStringLiteral("Ærø"),      QStringLiteral("straße"),
                                  QStringLiteral("plan"),    QStringLiteral("crème"),    QStringLiteral("Łódź"),
                                  QStringLiteral("facture"), QStringLiteral("chantier"), QStringLiteral("devis")};
    return w;
}

// Built once and shared by the table benchmarks. It is not const because the views and the line
// search take it as modifiable data.
ListDatas& list() {
    static ListDatas l = [] {
        ListDatas d;
        // The fixed seed gives the same rows on every run. Adding, removing or reordering a draw
        // changes all the values that follow it.
        QRandomGenerator random(7);
        const auto text = std::make_shared<TypeSpecificDescriptor>();
        const auto number = std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
        const auto date = std::make_shared<DateSpecificDescriptor>();
        // Registers a column, with the lower-cased code as its label.
        auto add = [&](const QString& code, const QString& type, TypeDescriptorPtr t, bool key = false,
                       const QString& ref = {}) {
            d.columns[code] = PersistentColumnDescriptor(code, type, t, code.toLower(), ref, key, false, false, false);
        };
        add(QStringLiteral("ID"), QStringLiteral("STRING"), text, true);
        add(QStringLiteral("NAME"), QStringLiteral("STRING"), text);
        add(QStringLiteral("NOTE"), QStringLiteral("PARAGRAPH"), std::make_shared<ParagraphDescriptor>(3));
        add(QStringLiteral("PRICE"), QStringLiteral("NUMBER"), number);
        add(QStringLiteral("DUE"), QStringLiteral("DATE"), date);
        add(QStringLiteral("CLIENT"), QStringLiteral("REFERENCE"), text, false, QStringLiteral("CLIENTS"));
        d.primaryKeyColumn = QStringLiteral("ID");
        d.form = FormDescriptor{QStringLiteral("ITEMS"),
                                QStringLiteral("All"),
                                {},
                                {},
                                {QStringLiteral("NAME"), QStringLiteral("NOTE"), QStringLiteral("PRICE"),
                                 QStringLiteral("DUE"), QStringLiteral("CLIENT")},
                                QStringLiteral("NAME"),
                                true};
        d.lines.reserve(kRows);
        // Keys are padded to six digits, so row 42 is R000042. The due dates fall within 2,000
        // days from 2020-01-01, and prices stay below 1,000 with two decimals.
        for (int r = 0; r < kRows; ++r) {
            FilteredLine line;
            auto set = [&](const char* code, QString raw) {
                const QString c = QString::fromLatin1(code);
                // The value is made with its column's descriptor, so all columns must be
                // registered before the first row is built.
                line.values[c] = UIValue::fromRawValue(std::move(raw), &d.columns.at(c));
            };
            set("ID", QStringLiteral("R%1").arg(r, 6, 10, QLatin1Char('0')));
            set("NAME", words()[random.bounded(12)] + QLatin1Char(' ') + words()[random.bounded(12)]);
            set("NOTE", words()[random.bounded(12)] + QStringLiteral(" ligne un\n") + words()[random.bounded(12)]);
            set("PRICE", QString::number(random.bounded(100000) / 100.0, 'f', 2));
            set("DUE", QDate(2020, 1, 1).addDays(random.bounded(2000)).toString(Qt::ISODate));
            set("CLIENT", QStringLiteral("C%1").arg(random.bounded(500)));
            // The label is drawn apart from the key in CLIENT, so two rows with the same key can
            // show different labels.
            line.referenceLabels[QStringLiteral("CLIENT")] = QStringLiteral("Client %1").arg(random.bounded(500));
            // Read back from the stored ID value, so the line's id and its key cell cannot differ.
            line.id = line.values[QStringLiteral("ID")].rawValue();
            d.lines.push_back(std::move(line));
        }
        return d;
    }();
    return l;
}

// Renders only the viewport, without scroll bars, straight into the image. The call is
// synchronous, so the view need not be shown and no event loop has to run. The white fill wipes
// the previous frame and is part of the time.
void paint(TableLayoutView& view, QImage& image) {
    image.fill(Qt::white);
    view.viewport()->render(&image);
}

void BM_FirstPaintAfterLoad(benchmark::State& state) {
    ListDatas& data = list();
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // A new view in each pass makes every paint a first one; creating and destroying the view
        // are timed too.
        TableLayoutView view;
        view.resize(1280, 800);
        view.setData(&data, 45);
        paint(view, image);
        benchmark::DoNotOptimize(image.bits());
        state.counters["paintedRows"] = view.paintedRowsLastPaint();
    }
}
BENCHMARK(BM_FirstPaintAfterLoad)->Unit(benchmark::kMillisecond);

void BM_ScrollStepPaint(benchmark::State& state) {
    ListDatas& data = list();
    TableLayoutView view;
    view.resize(1280, 800);
    view.setData(&data, 45);
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    int step = 0;
    for (auto _ : state) {
        // Moves 135 further each time and wraps at the end of the range. The remainder needs a
        // maximum above zero, so the view must have its size and its long list before the loop
        // starts.
        view.verticalScrollBar()->setValue((++step * 45 * 3) % view.verticalScrollBar()->maximum());
        paint(view, image);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_ScrollStepPaint)->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeAfterPause(benchmark::State& state) {
    ListDatas& data = list();
    FrontStore::searchLines(data, QStringLiteral("x"));  // the list's search texts, built by the first search
    TableLayoutView view;
    view.resize(1280, 800);
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    // Taking these in turn means a search never repeats the one just before it.
    const QStringList searches = {QStringLiteral("crème fac"), QStringLiteral("élan"), QStringLiteral("zoë ch")};
    int i = 0;
    ListDatas found;
    for (auto _ : state) {
        // The search returns positions in data.lines, not rows, so they hold only as long as that
        // list keeps its order.
        const std::vector<int> lines = FrontStore::searchLines(data, searches[i++ % searches.size()]);
        found.lines.clear();
        found.lines.reserve(qsizetype(lines.size()));
        // Copies each matching row into the list shown, leaving the full list intact for the next
        // search. The copying counts as part of the keystroke.
        for (int line : lines) found.lines.push_back(data.lines[line]);
        found.columns = data.columns;
        found.form = data.form;
        found.primaryKeyColumn = data.primaryKeyColumn;
        view.setData(&found, 45);
        paint(view, image);
        benchmark::DoNotOptimize(image.bits());
        // Overwritten in each pass, so the report shows the row count of whichever search ran
        // last.
        state.counters["rows"] = double(lines.size());
    }
}
BENCHMARK(BM_SearchKeystrokeAfterPause)->Unit(benchmark::kMillisecond);

// Members are destroyed in reverse order, so this reference to the front store is dropped before
// the directory is deleted. Keep dir first.
struct OpenStore {
    QTemporaryDir dir;
    std::shared_ptr<FrontStore> front;
};

// Built on the first call and shared by the form and reference benchmarks. Both call it before
// their loop, so writing and loading the 100,000 rows is not timed.
OpenStore& store() {
    static OpenStore s = [] {
        OpenStore o;
        // Set before any store is created, so that the stores look for their data in the temporary
        // directory.
        setAppDataDirOverride(o.dir.path());
        // The folder name must match the id given to FileItem and FileStore below.
        const QString folder = o.dir.path() + QStringLiteral("/4242");
        QDir().mkpath(folder);
        const QString fixtures = QStringLiteral(GRIDLARK_SOURCE_DIR "/tests/fixtures/forms/shop");
        // The schema and the categories come from the test fixtures; only the ITEMS rows are
        // generated.
        for (const QString& name : {QStringLiteral("_SHEET_META_DATAS"), QStringLiteral("_SHEET_CATEGORIES")})
            QFile::copy(fixtures + QLatin1Char('/') + name, folder + QLatin1Char('/') + name);
        QRandomGenerator random(9);
        QJsonArray rows;
        for (int r = 0; r < kRows; ++r) {
            // Cells carry no column name, so their order alone ties them to the schema's columns.
            // Row 7 starts with I7, refers to K1 because 7 is odd, and has the code ITM-000007.
            rows.append(QJsonArray{QStringLiteral("I%1").arg(r),
                                   words()[random.bounded(12)] + QStringLiteral(" %1").arg(r),
                                   words()[random.bounded(12)] + QStringLiteral("\nsuite"),
                                   QString::number(random.bounded(10000) / 100.0, 'f', 2), QStringLiteral("2024-01-02"),
                                   r % 2 ? QStringLiteral("K1") : QStringLiteral("K2"), QString(), QString(),
                                   QStringLiteral("ITM-%1").arg(r, 6, 10, QLatin1Char('0')), QString(), QString()});
        }
        QFile file(folder + QStringLiteral("/_SHEET_ITEMS"));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(rows).toJson(QJsonDocument::Compact));
        // Closing flushes the rows to disk before loadSheet reads the folder.
        file.close();
        auto back = std::make_shared<FakeBackStore>();
        // Made unavailable before the front store receives it, which leaves the files written
        // above as the source of the rows.
        back->available = false;
        o.front = std::make_shared<FrontStore>(back);
        o.front->loadSheet(FileItem{QStringLiteral("4242")}, std::make_shared<FileStore>(QStringLiteral("4242")));
        // Waits up to 120 seconds for the caches, so no benchmark starts on a store that is still
        // loading.
        waitTask(o.front->asyncStoreForTests()->waitForStoreCachesAvailable(), std::chrono::seconds(120));
        setUserRoleProvider([](const QString&) { return true; });
        return o;
    }();
    return s;
}

void BM_OpenRowForm(benchmark::State& state) {
    OpenStore& s = store();
    int row = 0;
    for (auto _ : state) {
        // Opens a different row each time, far from the last: I7919, I15838 and so on. The
        // thirteenth step reaches 102,947 and wraps to I2947.
        auto* page = new FormRoute(FormRoute::Fields{s.front,
                                                     {},
                                                     QStringLiteral("ITEMS"),
                                                     QStringLiteral("I%1").arg((row += 7919) % kRows),
                                                     true,
                                                     nullptr,
                                                     std::nullopt,
                                                     false});
        page->resize(1280, 800);
        // After show(), events are processed until the form has its top bar, the sign used here
        // that it is built. Only then is the page rendered.
        page->show();
        while (!page->form()->state()->topBar()) QApplication::processEvents();
        QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
        page->render(&image);
        benchmark::DoNotOptimize(image.bits());
        // Deleting the page and handling the events left over from it happen with the clock
        // stopped, so closing is not counted as opening.
        state.PauseTiming();
        delete page;
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenRowForm)->Unit(benchmark::kMillisecond);

void BM_ReferenceSearchKeystroke(benchmark::State& state) {
    OpenStore& s = store();
    ReferenceSuggestionField::Fields fields;
    fields.store = s.front;
    fields.targetSheet = QStringLiteral("ITEMS");
    ReferenceSuggestionField field(fields);
    field.resize(500, 640);
    field.show();
    // The list is fully loaded before the loop, so the passes measure filtering and painting
    // alone.
    waitTask(field.loaded(), std::chrono::seconds(120));
    // The condition raises n before the word is picked. The first query is therefore "Zoë 1" and
    // the second "garçon"; words at odd positions get the suffix, and the cycle repeats after 12
    // queries.
    int n = 0;
    for (auto _ : state) {
        // Each keystroke a new query: alternately narrow and wide.
        field.searchField()->setText(n++ % 2 ? words()[n % 12] : words()[n % 12] + QStringLiteral(" 1"));
        QImage image(500, 640, QImage::Format_ARGB32_Premultiplied);
        // Rendered right after the text is set, with no event processing in between, so the time
        // includes only what setText does at once.
        field.render(&image);
        benchmark::DoNotOptimize(image.bits());
        state.counters["shown"] = double(field.shownLabels().size());
    }
}
BENCHMARK(BM_ReferenceSearchKeystroke)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Qt reads the platform when QApplication is constructed, so this must come first. With
    // offscreen, the widgets need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("GRIDLARK_TEST", "1");
    QApplication app(argc, argv);
    // Installed before any benchmark runs, because store() and the forms are created inside the
    // benchmarks.
    gridlark::test::installTestSeams();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "app/main_window.h"
#include "data_editor/data_route.h"
#include "data_editor/data_route_shell.h"
#include "data_editor/reference_selection_dialog.h"
#include "store/async/async_store.h"
#include "store/front/front_store.h"
#include "errors/store_exceptions.h"
#include "store/files/file_update.h"
#include "store/store_fixture.h"
#include "ui/navigator.h"
#include "ui/snack_bar_host.h"
#include "support/store_parts.h"
#include "platform/worker_pool.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QPushButton>
#include <QVBoxLayout>
#include <QDialog>
#include <QElapsedTimer>
#include <QThreadPool>

namespace data_route_test {

using namespace gridlark;
using namespace gridlark::grid;

namespace {

// Runs the event loop until `done` holds or a bound generous for a loaded machine passes; whether
// it held. What the route loads and writes in the background comes in its own time.
template <typename F>
bool settles(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) processEventsFor(std::chrono::milliseconds(10));
    return done();
}

Task<void> pushedPage(Navigator* navigator, QWidget* page) {
    Task<QVariant> push = navigator->push(page);
    co_await std::move(push);
}

}  // namespace

class DataRouteTest : public test::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        homeScreenFlags().present = [] { return true; };
        homeScreenFlags().onlineMode = [this] { return online; };
        homeScreenFlags().signinRequired = [] { return false; };
        open();
        window = std::make_unique<QWidget>();
        window->resize(1200, 760);
        auto* layout = new QVBoxLayout(window.get());
        route = new DataRoute(front, window.get());
        layout->addWidget(route);
        SnackBarHost::install(window.get());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(settles([&] { return route->state()->pageReady(); }));
    }
    void TearDown() override {
        window.reset();
        homeScreenFlags() = {};
        StoreFixture::TearDown();
    }

    TabbedSheetViewer* viewer() { return route->state()->getEditorState(); }
    grid::SheetGrid* gridOf(const QString& code) {
        TabbedSheetViewer* v = viewer();
        for (int i = 0; i < v->sheets().size(); ++i)
            if (v->sheets()[i]->id == code) v->setCurrentIndex(i);
        processEventsFor(std::chrono::milliseconds(20));
        return v->gridOf(code);
    }
    QString stored(const QString& sheet, const QString& key, const QString& column) {
        const auto datas = front->getDatas(sheet);
        const SheetRow* row = datas->getDataByPrimaryKey(key);
        if (!row) return QStringLiteral("<none>");
        const auto it = row->find(column);
        return it == row->end() ? QString() : it->second.rawValue();
    }
    void edit(grid::SheetGrid* grid, int row, int column, const QString& text) {
        QTest::mouseClick(grid->body(), Qt::LeftButton, {}, grid->cellCenter(row, column));
        processEventsFor(std::chrono::milliseconds(5));
        ASSERT_NE(grid->editField(), nullptr);
        grid->editField()->selectAll();
        QTest::keyClicks(grid->editField(), text);
        QTest::keyClick(grid->editField(), Qt::Key_Return);
        settles([&] { return !grid->editingCell(); });
    }
    // A file of the spreadsheet's folder, its bytes read as UTF-8.
    QString fileText(const QString& name) const {
        QFile file(folder() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString snack() {
        SnackBarHost* host = SnackBarHost::of(route);
        return host && host->isShowing() ? host->text() : QString();
    }

    bool online = true;
    std::unique_ptr<QWidget> window;
    DataRoute* route = nullptr;
};

// A machine with one core has one shared worker, and the grid's sheets are built on it: the
// build must not wait there for another shared worker, which would never come.
class DataRouteOnOneWorkerTest : public DataRouteTest {
protected:
    void SetUp() override {
        workers = workerPool()->maxThreadCount();
        workerPool()->setMaxThreadCount(1);
        DataRouteTest::SetUp();
    }
    void TearDown() override {
        // Given back first: a build left waiting for a worker then gets one and ends.
        workerPool()->setMaxThreadCount(workers);
        DataRouteTest::TearDown();
    }
    int workers = 0;
};

TEST_F(DataRouteOnOneWorkerTest, TheGridOpensWithEverySheetFilled) {
    const SheetList sheets = viewer()->sheets();
    ASSERT_EQ(sheets.size(), 3);
    EXPECT_EQ(sheets[1]->rawText(0, 0), QStringLiteral("P1"));
    EXPECT_EQ(sheets[1]->getCellReferenceLabel(0, 2), QStringLiteral("Acme Apollo / #C1"));
}

TEST_F(DataRouteTest, EachSheetGetsItsRowsSpareRowsAndLockedColumns) {
    const SheetList sheets = viewer()->sheets();
    ASSERT_EQ(sheets.size(), 3);
    EXPECT_EQ(sheets[1]->id, QStringLiteral("PROJECTS"));
    EXPECT_EQ(sheets[1]->label, QStringLiteral("Projects"));
    const Sheet& projects = *sheets[1];
    EXPECT_EQ(projects.rowCount(), 104);
    // The key and the computed column are read-only yet show their values.
    EXPECT_TRUE(projects.isColumnReadonly(0));
    EXPECT_TRUE(projects.getColumnConfig(0).isPrimaryKey);
    EXPECT_EQ(projects.rawText(0, 0), QStringLiteral("P1"));
    EXPECT_TRUE(projects.isColumnReadonly(5));
    EXPECT_TRUE(projects.getColumnConfig(5).isVirtual);
    EXPECT_EQ(projects.getColumnName(1), QStringLiteral("Name"));
    const ColumnConfig client = projects.getColumnConfig(2);
    EXPECT_EQ(client.type, grid::ColumnType::reference);
    EXPECT_EQ(client.option(QStringLiteral("columnReference")), QStringLiteral("CLIENTS"));
    EXPECT_FALSE(client.options.value(QStringLiteral("pinned")).toBool());
    EXPECT_EQ(projects.getCellReferenceLabel(0, 2), QStringLiteral("Acme Apollo / #C1"));
    EXPECT_EQ(projects.getColumnConfig(3).type, grid::ColumnType::number);
    EXPECT_EQ(projects.getColumnConfig(4).type, grid::ColumnType::date);
}

// In the window, Escape on a page without leaving rules goes back; the data grid keeps it:
// a press that cancels an edit and a second one leave the sheet shown.
TEST_F(DataRouteTest, EscapeInTheGridNeverLeavesTheSheet) {
    MainWindow main(QStringLiteral("en"));
    auto* home = new QWidget;
    main.setPage(home);
    main.show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    spawn(pushedPage(main.navigator(), route));
    ASSERT_TRUE(QTest::qWaitFor([&] { return main.navigator()->currentPage() == route; }));
    grid::SheetGrid* grid = gridOf(QStringLiteral("PROJECTS"));
    ASSERT_NE(grid, nullptr);
    QTest::mouseClick(grid->body(), Qt::LeftButton, {}, grid->cellCenter(0, 1));
    processEventsFor(std::chrono::milliseconds(5));
    ASSERT_NE(grid->editField(), nullptr);
    QTest::keyClick(grid->editField(), Qt::Key_Escape);
    EXPECT_FALSE(grid->editingCell());
    grid->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(grid, Qt::Key_Escape);
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(main.navigator()->currentPage(), route);
}

TEST_F(DataRouteTest, ACellTypedInTheGridIsWrittenToTheStore) {
    grid::SheetGrid* grid = gridOf(QStringLiteral("PROJECTS"));
    ASSERT_NE(grid, nullptr);
    const QString queued = fileText(QStringLiteral("_UPDATES"));
    ASSERT_TRUE(queued.endsWith(']'));
    edit(grid, 0, 1, QStringLiteral("Apollo II"));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("NAME")),
              QStringLiteral("Apollo II"));
    EXPECT_EQ(grid->sheet()->rawText(0, 1), QStringLiteral("Apollo II"));
    EXPECT_FALSE(route->state()->updating());
    // The queue the folder held keeps its bytes; the edit follows it as one record, its key first.
    EXPECT_EQ(fileText(QStringLiteral("_UPDATES")),
              queued.chopped(1) +
                  QStringLiteral(R"(,{"action":"modify","sheetName":"PROJECTS",)"
                                 R"("datas":"{\"ID\":\"P1\",\"NAME\":\"Apollo II\"}","modifiedFileUrls":"[]"}])"));
}

TEST_F(DataRouteTest, AReloadReadWhileACellIsWrittenStillShowsTheWrittenValue) {
    grid::SheetGrid* grid = gridOf(QStringLiteral("PROJECTS"));
    ASSERT_NE(grid, nullptr);
    // A background refresh starts reading the store, and the user commits a cell meanwhile.
    bool reloaded = false;
    spawn([](DataRouteWidgetState* state, bool* done) -> Task<void> {
        co_await state->updateSpreadsheet();
        *done = true;
    }(route->state(), &reloaded));
    edit(grid, 0, 1, QStringLiteral("Apollo II"));
    ASSERT_TRUE(settles([&] { return reloaded; }));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("NAME")),
              QStringLiteral("Apollo II"));
    EXPECT_EQ(gridOf(QStringLiteral("PROJECTS"))->sheet()->rawText(0, 1), QStringLiteral("Apollo II"));
}

TEST_F(DataRouteTest, TypingBelowTheDataCreatesARecordOnTheFirstSpareRow) {
    grid::SheetGrid* grid = gridOf(QStringLiteral("CLIENTS"));
    const int before = int(front->getDatas(QStringLiteral("CLIENTS"))->datas.size());
    ASSERT_EQ(before, 3);
    // Three rows below the data: the record lands on the first spare row.
    edit(grid, before + 2, 1, QStringLiteral("Delta"));
    ASSERT_EQ(front->getDatas(QStringLiteral("CLIENTS"))->datas.size(), size_t(before + 1));
    const SheetRow& created = front->getDatas(QStringLiteral("CLIENTS"))->datas.last();
    EXPECT_EQ(created.at(QStringLiteral("NAME")).rawValue(), QStringLiteral("Delta"));
    EXPECT_EQ(grid->sheet()->rawText(before, 1), QStringLiteral("Delta"));
    EXPECT_EQ(grid->sheet()->rawText(before, 0), created.at(QStringLiteral("ID")).rawValue());
    EXPECT_FALSE(grid->sheet()->rawText(before, 0).isEmpty());
    EXPECT_EQ(grid->sheet()->rawText(before + 2, 1), QString());
    EXPECT_EQ(snack(), QStringLiteral("This new record has been moved to the end of the list"));
    // The record queued holds every stored column in the sheet's order: the key drawn, the cell
    // typed, the others empty.
    const QList<FileUpdate> queued = waitTask(FileStore(kId).loadSheetUpdates());
    ASSERT_FALSE(queued.isEmpty());
    EXPECT_EQ(queued.last().action, FileUpdate::kCreate);
    RowValues expected;
    for (const auto& [code, column] : front->getDatas(QStringLiteral("CLIENTS"))->columns)
        expected.insert_or_assign(code, created.at(code).rawValue());
    EXPECT_EQ(queued.last().datas, expected);
}

TEST_F(DataRouteTest, ARefusedReferenceChangePutsBackTheEarlierKeyAndLabel) {
    grid::SheetGrid* grid = gridOf(QStringLiteral("PROJECTS"));
    // Each client may own one project only: giving P2 the client of P1 is refused.
    ASSERT_EQ(grid->sheet()->rawText(1, 2), QStringLiteral("C2"));
    waitTask(grid->commitReference(1, 2, QStringLiteral("C1"), QStringLiteral("Acme")));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P2"), QStringLiteral("CLIENT")), QStringLiteral("C2"));
    EXPECT_EQ(grid->sheet()->rawText(1, 2), QStringLiteral("C2"));
    EXPECT_EQ(grid->sheet()->getCellReferenceLabel(1, 2), QStringLiteral("Bolt"));
    EXPECT_FALSE(snack().isEmpty());
}

// A pasted block goes through the checks of typing, row by row, and is one change: undone at once,
// and refused whole when one of its cells is (here the unique client of a project).
TEST_F(DataRouteTest, APastedBlockIsWrittenWholeAsOneChangeOrNotAtAll) {
    grid::SheetGrid* grid = gridOf(QStringLiteral("PROJECTS"));
    ASSERT_NE(grid, nullptr);
    SnapshotManager& undo = test::StoreParts::undoList(*front->asyncStoreForTests());
    const qsizetype recordsBefore = undo.operations().size();
    const QString secondName = stored(QStringLiteral("PROJECTS"), QStringLiteral("P2"), QStringLiteral("NAME"));
    const auto paste = [&](const QString& text) {
        QGuiApplication::clipboard()->setText(text);
        grid = gridOf(QStringLiteral("PROJECTS"));
        grid->setFocus();
        grid->moveCurrentCell(0, 1);
        QTest::keyClick(grid, Qt::Key_V, Qt::ControlModifier);
        settles([&] { return !route->state()->updating() && !route->state()->busy(); });
        processEventsFor(std::chrono::milliseconds(20));
    };

    // The second row would give client C3 a second project: nothing of the block stays.
    paste(QStringLiteral("Apollo II\tC3\nZephyr II\tC3\n"));
    EXPECT_FALSE(snack().isEmpty());
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("NAME")),
              QStringLiteral("Apollo"));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("CLIENT")), QStringLiteral("C1"));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P2"), QStringLiteral("NAME")), secondName);
    EXPECT_EQ(gridOf(QStringLiteral("PROJECTS"))->sheet()->rawText(0, 1), QStringLiteral("Apollo"));
    EXPECT_EQ(undo.operations().size(), recordsBefore);

    paste(QStringLiteral("Apollo II\tC3\nZephyr II\tC2\n"));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("NAME")),
              QStringLiteral("Apollo II"));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("CLIENT")), QStringLiteral("C3"));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P2"), QStringLiteral("NAME")),
              QStringLiteral("Zephyr II"));
    EXPECT_EQ(gridOf(QStringLiteral("PROJECTS"))->sheet()->rawText(1, 1), QStringLiteral("Zephyr II"));
    // One record for the two rows: undo takes the whole block back.
    ASSERT_EQ(undo.operations().size(), recordsBefore + 1);
    EXPECT_EQ(undo.operations().last().type, OperationType::update);
    EXPECT_EQ(undo.operations().last().entities.size(), 2);

    // A row gone before its turn (a sync removed it after the block was shown) fails the block
    // too: the row written before it gets its cells back and no record stays.
    const QList<RowEdit> overAGoneRow{RowEdit::ofCell(QStringLiteral("PROJECTS"), QStringLiteral("P1"),
                                                      QStringLiteral("NAME"), QStringLiteral("Apollo III")),
                                      RowEdit::ofCell(QStringLiteral("PROJECTS"), QStringLiteral("P404"),
                                                      QStringLiteral("NAME"), QStringLiteral("Gone"))};
    EXPECT_THROW(waitTask(front->writeCells(QStringLiteral("PROJECTS"), overAGoneRow)), StoreRecordException);
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("NAME")),
              QStringLiteral("Apollo II"));
    EXPECT_EQ(undo.operations().size(), recordsBefore + 1);

    // A block over the key column is refused before anything is written, and says why.
    QGuiApplication::clipboard()->setText(QStringLiteral("P9\tNew"));
    grid = gridOf(QStringLiteral("PROJECTS"));
    grid->setFocus();
    grid->moveCurrentCell(0, 0);
    QTest::keyClick(grid, Qt::Key_V, Qt::ControlModifier);
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(snack(), QStringLiteral("Column “%1” cannot take values this way: nothing was changed.")
                           .arg(grid->sheet()->getColumnName(0)));
    EXPECT_EQ(undo.operations().size(), recordsBefore + 1);
}

TEST_F(DataRouteTest, ARowWithoutAKeyIsNeitherChangedNorRemoved) {
    grid::SheetGrid* grid = gridOf(QStringLiteral("TASKS"));
    // The grid shows no key for its first row: the write is refused rather than sent to
    // whatever row sits at that position in the store.
    const int keyless = 0;
    grid->sheet()->setCellForced(keyless, 0, UIValue(QString()));
    edit(grid, keyless, 1, QStringLiteral("Renamed"));
    EXPECT_EQ(snack(), QStringLiteral("This row has no key: it cannot be changed or removed here."));
    for (const SheetRow& row : front->getDatas(QStringLiteral("TASKS"))->datas)
        EXPECT_NE(row.at(QStringLiteral("TITLE")).rawValue(), QStringLiteral("Renamed"));
}

TEST_F(DataRouteTest, OfflineEditsEndInTheBlockingDialogWithoutWriting) {
    online = false;
    grid::SheetGrid* grid = gridOf(QStringLiteral("PROJECTS"));
    bool closeAsked = false;
    QObject::connect(route, &DataRoute::closeRequested, [&] { closeAsked = true; });
    edit(grid, 0, 1, QStringLiteral("Offline"));
    EXPECT_EQ(stored(QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("NAME")),
              QStringLiteral("Apollo"));
    QDialog* dialog = route->findChild<QDialog*>(QStringLiteral("blockingStateDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("message"))->text(),
              QStringLiteral("The synchronization engine is in offline mode."));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(closeAsked);
}

TEST_F(DataRouteTest, SampleDataThatCannotBeWrittenShowsOnlyTheFailure) {
    homeScreenFlags().isAdmin = [] { return true; };
    viewer()->showMenu(1, QPoint(10, 10));
    QAction* sample = nullptr;
    for (QAction* a : viewer()->openMenu()->actions())
        if (a->objectName() == QLatin1String("sample")) sample = a;
    ASSERT_NE(sample, nullptr);
    sample->trigger();
    settles([&] { return !snack().isEmpty(); });
    processEventsFor(std::chrono::milliseconds(50));
    // The fixture's service is unreachable: the batch fails with the offline error.
    EXPECT_EQ(snack(), QStringLiteral("status code : 401"));
    EXPECT_EQ(SnackBarHost::of(route)->kind(), SnackBarKind::failure);
}

TEST(DataRouteHelpers, SampleRowsLeaveKeysReferencesAnnotationsAndUniqueColumnsEmpty) {
    const auto plain = std::make_shared<TypeSpecificDescriptor>();
    PersistentColumnMap columns;
    const auto add = [&](const char* code, const char* type, TypeDescriptorPtr d, bool key = false) {
        columns[QLatin1String(code)] = PersistentColumnDescriptor(QLatin1String(code), QLatin1String(type), d,
                                                                  QLatin1String(code), {}, key, false, false, false);
    };
    add("ID", "STRING", plain, true);
    add("NAME", "STRING", plain);
    add("CODE", "STRING", plain);
    add("INVOICE", "STRING", std::make_shared<SequenceDescriptor>(QStringLiteral("INV"), 4));
    add("AMOUNT", "NUMBER", std::make_shared<NumberFormatDescriptor>());
    add("DAY", "DATE", std::make_shared<DateSpecificDescriptor>());
    add("PHOTO", "PICTURE", plain);
    add("CLIENT", "REFERENCE", plain);
    add("SPOT", "ANNOTATION", std::make_shared<AnnotationDescriptor>());
    SheetOptions options;
    options.uniqueConstraints = {UniqueConstraint{{QStringLiteral("CODE")}}};
    const SheetDescriptor sheet(QStringLiteral("Things"), columns, {}, {}, QStringLiteral("A"), 1, QStringLiteral("Z"),
                                1000, QStringLiteral("ID"), {}, options);
    QList<SheetRow> existing;
    SheetRow used;
    used[QStringLiteral("INVOICE")] = UIValue(QStringLiteral("INV-0041"));
    existing << used;
    const SheetDatas datas(existing, columns, {}, QStringLiteral("ID"), {});
    const QList<RowValues> rows = sampleRows(sheet, datas, 3);
    ASSERT_EQ(rows.size(), 3);
    const auto& first = rows[0];
    EXPECT_FALSE(first.contains(QStringLiteral("ID")));
    EXPECT_FALSE(first.contains(QStringLiteral("DAY")));
    EXPECT_FALSE(first.contains(QStringLiteral("PHOTO")));
    EXPECT_EQ(first.at(QStringLiteral("NAME")), QStringLiteral("sample 0 - NAME"));
    EXPECT_EQ(rows[2].at(QStringLiteral("NAME")), QStringLiteral("sample 2 - NAME"));
    for (const char* empty : {"CODE", "CLIENT", "SPOT"}) EXPECT_EQ(first.at(QLatin1String(empty)), QString()) << empty;
    EXPECT_EQ(first.at(QStringLiteral("INVOICE")), QStringLiteral("INV-0042"));
    EXPECT_EQ(rows[1].at(QStringLiteral("INVOICE")), QStringLiteral("INV-0043"));
    for (const auto& row : rows) {
        bool ok = false;
        QString amountText = row.at(QStringLiteral("AMOUNT"));
        const double amount = amountText.remove(QLatin1Char(',')).toDouble(&ok);
        EXPECT_TRUE(ok);
        EXPECT_GE(amount, 0);
        EXPECT_LT(amount, 100);
    }
}

TEST_F(DataRouteTest, ReferenceDialogShowsTheCurrentRowAndReportsATypedId) {
    grid::ReferenceSelectionFields f;
    f.store = front;
    f.columnReference = QStringLiteral("CLIENTS");
    f.currentLabel = QStringLiteral("Bolt");
    f.currentValue = QStringLiteral("C2");
    f.sheetName = QStringLiteral("PROJECTS");
    f.columnCode = QStringLiteral("CLIENT");
    Task<std::optional<grid::ReferenceChoice>> choice = grid::showReferenceSelectionDialog(route, f);
    processEventsFor(std::chrono::milliseconds(50));
    QDialog* dialog = route->findChild<QDialog*>(QStringLiteral("referenceSelectionDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("current"))->text(), QStringLiteral("Current: Bolt (#C2)"));
    ASSERT_NE(dialog->findChild<QPushButton*>(QStringLiteral("clearReference")), nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("editIdButton")), Qt::LeftButton);
    QLineEdit* id = dialog->findChild<QLineEdit*>(QStringLiteral("idField"));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->text(), QStringLiteral("C2"));
    id->clear();
    QTest::keyClicks(id, QStringLiteral("C3"));
    QTest::keyClick(id, Qt::Key_Return);
    const std::optional<grid::ReferenceChoice> answer = waitTask(std::move(choice));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->key, QStringLiteral("C3"));
    EXPECT_EQ(answer->label, waitTask(front->getReferenceLabel(QStringLiteral("CLIENTS"), QStringLiteral("C3"))));
}

TEST(DataRouteHelpers, ReferenceDialogIsNarrowOnlyOnSmallScreens) {
    EXPECT_EQ(grid::referenceDialogWidth(1280), 450);
    EXPECT_EQ(grid::referenceDialogWidth(501), 450);
    EXPECT_EQ(grid::referenceDialogWidth(500), 450);
    EXPECT_EQ(grid::referenceDialogWidth(400), 360);
}

// Inspections name a site and a room of that site: the room depends on the site.
class PairedReferencesTest : public DataRouteTest {
protected:
    QString fixtureFolder() const override { return QStringLiteral("store/pairs"); }
};

TEST_F(PairedReferencesTest, ADependentWaitsForItsDriverAndClearingTheDriverClearsIt) {
    grid::SheetGrid* grid = gridOf(QStringLiteral("INSPECTIONS"));
    ASSERT_TRUE(settles([&] { return grid->pairOrderLoaded(); }));
    ASSERT_EQ(grid->sheet()->rawText(0, 1), QStringLiteral("S1"));
    ASSERT_EQ(grid->sheet()->rawText(0, 2), QStringLiteral("R1"));
    EXPECT_TRUE(waitTask(grid->pairDriversChosen(0, 2)));
    // The room is not a sibling the site's suggestions are narrowed by; the site is one for the room.
    EXPECT_TRUE(grid->referenceSiblingValues(0, 1).empty());
    EXPECT_EQ(grid->referenceSiblingValues(0, 2).at(QStringLiteral("SITE")), QStringLiteral("S1"));

    // Clearing the site clears the room with it, in the grid and in the store.
    waitTask(grid->commitReference(0, 1, QString(), std::nullopt));
    EXPECT_EQ(grid->sheet()->rawText(0, 1), QString());
    EXPECT_EQ(grid->sheet()->rawText(0, 2), QString());
    EXPECT_EQ(stored(QStringLiteral("INSPECTIONS"), QStringLiteral("I1"), QStringLiteral("SITE")), QString());
    EXPECT_EQ(stored(QStringLiteral("INSPECTIONS"), QStringLiteral("I1"), QStringLiteral("ROOM")), QString());
    // The room was not emptied silently: the message names it and what it depends on.
    EXPECT_EQ(snack(), QStringLiteral("Column “Room” cleared, as it depends on “Site”"));

    // Without a site, the room cannot be chosen yet.
    EXPECT_FALSE(waitTask(grid->pairDriversChosen(0, 2)));
    EXPECT_EQ(snack(), QStringLiteral("Select “Site” first"));

    // Choosing the same key again changes nothing else.
    waitTask(grid->commitReference(0, 1, QStringLiteral("S2"), QStringLiteral("Site 2")));
    EXPECT_TRUE(waitTask(grid->pairDriversChosen(0, 2)));
    EXPECT_EQ(stored(QStringLiteral("INSPECTIONS"), QStringLiteral("I1"), QStringLiteral("SITE")),
              QStringLiteral("S2"));
}

// Assets refer to spots that sit on plans: S1 has a marker without colour, S4 a red one, S2 none.
class LocatedReferencesTest : public DataRouteTest {
protected:
    QString fixtureFolder() const override { return QStringLiteral("locations/plans"); }

    // The colour painted at the centre of the dot of a located reference cell.
    QRgb dotAt(grid::SheetGrid* grid, int row, int column) {
        const QImage shown = grid->body()->grab().toImage();
        const QPoint centre = grid->cellCenter(row, column);
        const int left = centre.x() - int(grid->shownColumnWidth(column) / 2);
        return shown.pixel(left + 12, centre.y()) | 0xFF000000u;
    }
};

TEST_F(LocatedReferencesTest, TheDotTakesTheColourOfTheMarkerOnceItIsRead) {
    grid::SheetGrid* grid = gridOf(QStringLiteral("ASSETS"));
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(grid->sheet()->getColumnConfig(2).options.value(QStringLiteral("pinned")).toBool());
    ASSERT_EQ(grid->sheet()->rawText(0, 2), QStringLiteral("S1"));
    const struct {
        QString key;
        QRgb dot;
    } cases[] = {{QStringLiteral("S1"), 0xFF455A64},
                 {QStringLiteral("S4"), 0xFFD32F2F},
                 {QStringLiteral("S2"), 0xFF9E9E9E},
                 {QStringLiteral("S1"), 0xFF455A64}};
    for (const auto& c : cases) {
        if (grid->sheet()->rawText(0, 2) != c.key) waitTask(grid->commitReference(0, 2, c.key, c.key));
        ASSERT_EQ(stored(QStringLiteral("ASSETS"), QStringLiteral("A1"), QStringLiteral("SPOT")), c.key);
        settles([&] { return dotAt(grid, 0, 2) == c.dot; });
        EXPECT_EQ(dotAt(grid, 0, 2), c.dot) << c.key.toStdString();
    }
}

TEST(DataRouteHelpers, ColumnDialogValuesBecomeAStoredColumn) {
    const auto settings = [](std::initializer_list<std::pair<const char*, const char*>> pairs) {
        ColumnSettings s;
        for (const auto& [k, v] : pairs) s[QLatin1String(k)] = QLatin1String(v);
        return s;
    };
    const PersistentColumnDescriptor paragraph = columnFromSettings(
        settings({{"label", "Notes"}, {"type", "PARAGRAPH"}, {"linesCount", "5"}}), QStringLiteral("NOTES"));
    EXPECT_EQ(paragraph.typeDescriptorAs<ParagraphDescriptor>()->linesCount, 5);
    const PersistentColumnDescriptor invalid =
        columnFromSettings(settings({{"type", "PARAGRAPH"}, {"linesCount", "many"}}), QStringLiteral("N"));
    EXPECT_EQ(invalid.typeDescriptorAs<ParagraphDescriptor>()->linesCount, 3);
    const PersistentColumnDescriptor reference = columnFromSettings(
        settings({{"type", "REFERENCE"}, {"reference", "CLIENTS"}, {"cascadeDelete", "true"}, {"mandatory", "true"}}),
        QStringLiteral("CLIENT"));
    EXPECT_TRUE(reference.cascadeDelete);
    EXPECT_TRUE(reference.mandatory);
    EXPECT_EQ(reference.reference, QStringLiteral("CLIENTS"));
    // Deletion policies and the reference count only for a reference.
    const PersistentColumnDescriptor text = columnFromSettings(
        settings({{"type", "STRING"}, {"reference", "CLIENTS"}, {"cascadeDelete", "true"}}), QStringLiteral("T"));
    EXPECT_FALSE(text.cascadeDelete);
    EXPECT_TRUE(text.reference.isEmpty());
    EXPECT_FALSE(text.primaryKey);
}

}  // namespace

// The report page over the spreadsheet fixture of the store's tests, opened offline.
#include "reports/generate_sheet_pdf_page.h"

#include "../store/store_fixture.h"
#include "data_editor/viewer/grid_model.h"
#include "l10n/app_localizations.h"
#include "platform/file_dialogs.h"
#include "errors/back_store_exceptions.h"
#include "ui/confirm_dialog.h"
#include "app/main_window.h"
#include "ui/navigator.h"
#include "ui/snack_bar_host.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <functional>
#include <map>

namespace gridlark::test {
namespace report_page_test {

// Turns the event loop in slices of about 5 ms until `done` holds or the limit has passed. `done`
// is asked once more for the result, so a condition that comes true during the last slice still
// counts. Even on success it runs at least twice, so it must give the same answer when repeated.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) processEventsFor(std::chrono::milliseconds(5));
    return done();
}

// Finds a level by its path from the root, the relation keys joined by slashes:
// "CLIENTS.MAIN/PROJECTS.CLIENT" is the projects level under the clients. Gives null when no level
// matches; otherwise the pointer belongs to the tree and lasts no longer than it.
RelationNode* levelAt(RelationNode& root, const QString& pathKey) {
    RelationNode* found = nullptr;
    // The visit goes on after a match, so the `!found` test is what keeps the first one.
    root.visit([&](RelationNode& node) {
        if (!found && node.pathKey() == pathKey) found = &node;
    });
    return found;
}

// Each test opens its own page through `openPage` and then changes the relation tree behind
// `page->root()` directly or through the page's methods.
class ReportPage : public StoreFixture {
protected:
    // Opens the store first, because the page is built on `front`. A page still loading after the
    // limit is only recorded as a failure and returned all the same, so callers assert `root()`
    // before they use the tree. Without `rowKey` the report covers the whole sheet.
    GenerateSheetPdfPage* openPage(MainWindow& window, const QString& sheet, const QString& label,
                                   std::optional<QString> rowKey = std::nullopt) {
        open();
        window.resize(1100, 760);
        window.show();
        auto* page = new GenerateSheetPdfPage(std::make_shared<grid::Sheet>(sheet, sheet, label, 4), front, rowKey);
        // The push is spawned, not awaited, so that this method can go on and watch the loading.
        // The lambda takes its pointers as parameters because they are copied into the coroutine's
        // frame, while captures would die with the temporary lambda at the end of this statement.
        spawn([](Navigator* nav, QWidget* p) -> Task<void> { co_await nav->push(p); }(window.navigator(), page));
        EXPECT_TRUE(eventually([&] { return !page->loading(); }));
        // A few more turns of the event loop, for work still queued when loading ended, before a
        // test looks for widgets.
        processEventsFor(std::chrono::milliseconds(30));
        return page;
    }
    // Pictures the whole window around the widget, not the widget alone. The name must differ for
    // each picture: an equal one overwrites the earlier file in the temporary folder.
    static QString shot(QWidget* widget, const QString& name) {
        const QString path = QDir::temp().filePath(QStringLiteral("gridlark-report-%1.png").arg(name));
        widget->window()->grab().save(path);
        return path;
    }
};

TEST_F(ReportPage, LevelsTicksPanelsAndLooks) {
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        MainWindow window(language);
        GenerateSheetPdfPage* page = openPage(window, "PROJECTS", "Projects");
        ASSERT_TRUE(page->root());
        RelationNode& root = *page->root();
        ASSERT_EQ(root.children.size(), 2u);
        // The root has two direct levels, the clients and the tasks; the projects under the
        // clients lead back to the root's own sheet, which is what `onPath` tells.
        RelationNode* clients = levelAt(root, "CLIENTS.MAIN");
        RelationNode* again = levelAt(root, "CLIENTS.MAIN/PROJECTS.CLIENT");
        RelationNode* tasks = levelAt(root, "TASKS.PROJECT");
        ASSERT_TRUE(clients && again && tasks);
        EXPECT_TRUE(again->onPath);
        EXPECT_TRUE(page->canGenerate());

        // Ticking a level leaves its parent and sub-levels; unticking unticks the levels below.
        page->setSelected(again, true);
        EXPECT_FALSE(clients->selected);
        page->setSelected(clients, true);
        // `again` is still ticked from the first step, so this is what clears it. Ticking the
        // clients once more below does not bring it back.
        page->setSelected(clients, false);
        EXPECT_FALSE(again->selected);
        page->setSelected(clients, true);
        page->setSelected(tasks, true);

        // One open panel on the whole page; its toggle closes it again.
        page->openPanel(tasks, LevelPanel::condition);
        page->openPanel(clients, LevelPanel::columns);
        EXPECT_FALSE(tasks->openPanel.has_value());
        EXPECT_EQ(clients->openPanel, std::optional<LevelPanel>(LevelPanel::columns));
        page->openPanel(clients, LevelPanel::columns);
        EXPECT_FALSE(clients->openPanel.has_value());

        // A level below an inline one may hold a wrong condition: generation stays possible.
        again->conditionHasError = true;
        // The error blocks generation although `again` is unticked at this point: its place in the
        // tree counts, not its tick.
        EXPECT_FALSE(page->canGenerate());
        clients->isInline = true;
        EXPECT_TRUE(page->canGenerate());
        // The flags are put back because the same tree serves the pictures below.
        again->conditionHasError = false;
        clients->isInline = false;

        // Values written straight into the tree do not redraw the page; opening a panel afterwards
        // builds the levels again and shows them.
        root.group = "CLIENT";
        tasks->condition = "HOURS >= 2";
        page->openPanel(clients, LevelPanel::columns);
        processEventsFor(std::chrono::milliseconds(60));
        auto* sort = page->findChild<QComboBox*>(QStringLiteral("reportSort"));
        ASSERT_TRUE(sort);
        // The first entry is the choice of no sort, worded in the window's language.
        EXPECT_EQ(sort->itemText(0), language == "en" ? "Original order" : "Ordre d'origine");
        EXPECT_TRUE(page->findChild<QLabel*>(QStringLiteral("reportConditionSummary")));
        std::cout << "screen: " << shot(page, "levels-" + language).toStdString() << "\n";
        page->openPanel(clients, LevelPanel::inlining);
        clients->isInline = true;
        page->openPanel(tasks, LevelPanel::condition);
        processEventsFor(std::chrono::milliseconds(300));
        std::cout << "screen: " << shot(page, "condition-" + language).toStdString() << "\n";
        window.navigator()->popToRoot();
        processEventsFor(std::chrono::milliseconds(20));
        // The next pass opens the store again for its own page, so the store of this pass is
        // stopped first.
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
    }
}

// Whatever the page's width, every level fits it (nothing past the right edge, no sideways
// scrolling) and the levels' sort and grouping controls stay in columns; a wide page keeps each
// level on one line.
TEST_F(ReportPage, LevelsFitTheWidthWithTheirControlsInColumns) {
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        MainWindow window(language);
        GenerateSheetPdfPage* page = openPage(window, "PROJECTS", "Projects");
        ASSERT_TRUE(page->root());
        RelationNode* clients = levelAt(*page->root(), "CLIENTS.MAIN");
        ASSERT_TRUE(clients);
        // Needed for the count of five below: expanding the clients shows the projects under them,
        // and the root's group brings a direction button beside the one of its sort.
        clients->expanded = true;
        page->root()->group = "CLIENT";
        clients->sort = "NAME";
        for (const int width : {1100, 480, 360}) {
            SCOPED_TRACE(language.toStdString() + " " + std::to_string(width));
            window.resize(width, 760);
            // A panel opened and closed builds the levels again, as any change does.
            page->openPanel(clients, LevelPanel::columns);
            page->openPanel(clients, LevelPanel::columns);
            processEventsFor(std::chrono::milliseconds(60));
            auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("reportScroll"));
            ASSERT_TRUE(scroll);
            // A scroll bar whose maximum is 0 has nowhere to go: the content is no wider than the
            // viewport.
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
            const QList<QToolButton*> directions =
                page->findChildren<QToolButton*>(QRegularExpression(QStringLiteral("^report(Sort|Group)Direction$")));
            // The root, its group, the clients, the projects under them and the tasks.
            ASSERT_EQ(directions.size(), 5);
            const int right = scroll->viewport()->width();
            for (QToolButton* direction : directions) {
                const QRect place(direction->mapTo(scroll->viewport(), QPoint(0, 0)), direction->size());
                // The buttons have different parents, so their places are compared in the
                // viewport's coordinates. The last column of a QRect is x + width - 1: a button at
                // 300 that is 24 wide ends at 323, and all the others must end there too.
                EXPECT_EQ(place.right(), directions.first()->mapTo(scroll->viewport(), QPoint(0, 0)).x() +
                                             directions.first()->width() - 1);
                EXPECT_LE(place.right(), right);
                if (width == 1100) {
                    // One line: the row is no taller than its tallest control.
                    QWidget* row = direction->parentWidget()->parentWidget();
                    // A wrapped row would be about two buttons tall: with a button of 24 pixels
                    // the row must stay under 48. The row is taken as the button's grandparent, so
                    // another nesting of the widgets would change what is measured here.
                    EXPECT_LT(row->height(), 2 * direction->height()) << row->objectName().toStdString();
                }
            }
            // The boxes need only end inside the viewport; alignment is checked on the direction
            // buttons alone.
            for (auto* box : page->findChildren<QComboBox*>(QRegularExpression(QStringLiteral("^report(Sort|Group)$"))))
                EXPECT_LE(QRect(box->mapTo(scroll->viewport(), QPoint(0, 0)), box->size()).right(), right);
            std::cout << "screen: " << shot(page, QStringLiteral("levels-%1-%2").arg(language).arg(width)).toStdString()
                      << "\n";
        }
        window.navigator()->popToRoot();
        processEventsFor(std::chrono::milliseconds(20));
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
    }
}

// The key holds an apostrophe to check the quoting: O'Neil becomes 'O''Neil' in the condition,
// which would otherwise end at the O. The stored condition names the column ID, while the summary
// shows its label in braces.
TEST_F(ReportPage, OneRowReportSaysNoReferencesAndKeepsTheRowCondition) {
    MainWindow window(QStringLiteral("en"));
    GenerateSheetPdfPage* page = openPage(window, "TASKS", "Tasks", QStringLiteral("O'Neil"));
    ASSERT_TRUE(page->root());
    EXPECT_TRUE(page->root()->children.empty());
    EXPECT_EQ(page->root()->condition, "ID = 'O''Neil'");
    EXPECT_TRUE(page->findChild<QLabel*>(QStringLiteral("reportNoReferences")));
    EXPECT_TRUE(page->canGenerate());
    auto* summary = page->findChild<QLabel*>(QStringLiteral("reportConditionSummary"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text(), "{Id} = 'O''Neil'");
}

TEST_F(ReportPage, GenerationSendsTheDocumentAndSavesThePdf) {
    MainWindow window(QStringLiteral("en"));
    // The label holds a colon and a slash because the title and the file name treat them
    // differently: the title keeps the colon and writes the slash as &#47;, while the proposed
    // file name has an underscore for each.
    GenerateSheetPdfPage* page = openPage(window, "PROJECTS", "Projects: 2024/25");
    levelAt(*page->root(), "TASKS.PROJECT")->selected = true;
    levelAt(*page->root(), "CLIENTS.MAIN")->selected = true;
    levelAt(*page->root(), "CLIENTS.MAIN/PROJECTS.CLIENT")->selected = true;
    page->root()->sort = "NAME";
    QStringList sent;
    // Takes the place of the call to the service, so the test sees exactly what would be sent.
    // `sent` is captured by reference and must live as long as a generation may run.
    page->setPdfRequest([&sent](QString sheet, QString html, ReportOverlays overlays) -> Task<QByteArray> {
        sent << sheet << html << QString::number(overlays.size());
        co_return QByteArray("%PDF-1.4 fake");
    });
    auto dialogs = std::make_shared<ScriptedFileDialogs>();
    setFileDialogs(dialogs);
    QTemporaryDir target;
    const QString path = target.filePath("out.pdf");
    dialogs->nextAnswers = {path};
    waitTask(page->generate());
    // Each request adds three entries, so three also means that the report was asked for once.
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0], "PROJECTS");
    const QString& html = sent[1];
    EXPECT_TRUE(html.contains("<h1>Projects: 2024&#47;25</h1>"));
    // Sorted by name; the task of the pending queue is listed; Apollo, listed again below its
    // client, is a marker there, while Mercury (whose key holds a quote) is printed in full.
    const qsizetype apollo = html.indexOf("Apollo"), mercury = html.indexOf("Mercury"), zenith = html.indexOf("Zenith");
    // indexOf gives -1 for a missing name. With Apollo above 0 and the order strictly rising, the
    // one line proves that all three are present and sorted.
    EXPECT_TRUE(apollo > 0 && apollo < mercury && mercury < zenith);
    EXPECT_TRUE(html.contains("Test drive"));
    EXPECT_TRUE(html.contains(
        "<tr><td colspan=\"4\"><span class=\"note\">Projects: Apollo &#47; Acme #P1 (already listed above)"));
    EXPECT_EQ(html.count("<td>Mercury</td>"), 2);
    EXPECT_TRUE(html.contains("<td class=\"num\">1,500.00</td>")) << html.toStdString();
    ASSERT_EQ(dialogs->saveRequests.size(), 1);
    EXPECT_EQ(dialogs->saveRequests[0].proposedName, "Projects_ 2024_25.pdf");
    EXPECT_EQ(dialogs->saveRequests[0].title, "Generate PDF");
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("%PDF-1.4 fake"));
    EXPECT_FALSE(page->generating());

    // A refusing service ends the generation without a file; the page is usable again.
    page->setPdfRequest([](QString, QString, ReportOverlays) -> Task<QByteArray> {
        throw BackStoreHttpException(404, QStringLiteral("Sheet not found: PROJECTS"));
        // Never reached, but it makes the lambda a coroutine: the exception then comes out where
        // the task is awaited, as from a real call, and not while the task is being made.
        co_return QByteArray();
    });
    // An answer is ready on purpose: if the page did ask where to save, the file would appear and
    // the check below would fail.
    dialogs->nextAnswers = {target.filePath("never.pdf")};
    waitTask(page->generate());
    EXPECT_FALSE(QFile::exists(target.filePath("never.pdf")));
    EXPECT_FALSE(page->generating());
    EXPECT_TRUE(page->canGenerate());

    // A root condition that no row meets prints the title and the note.
    page->setPdfRequest([&sent](QString sheet, QString html, ReportOverlays) -> Task<QByteArray> {
        // Assigned, not appended, so that index 1 is this document and not the one of the first
        // generation.
        sent = {sheet, html};
        co_return QByteArray("%PDF");
    });
    page->root()->condition = "NAME = 'nobody'";
    dialogs->nextAnswers = {std::nullopt};  // cancelled: nothing written, nothing said
    waitTask(page->generate());
    EXPECT_TRUE(sent.value(1).contains("<p class=\"note\">This sheet has no data.</p>"));
    // The dialogs are shared by the whole program, so a fresh set is left for the next test.
    setFileDialogs(std::make_shared<ScriptedFileDialogs>());
}

TEST_F(ReportPage, CancellingAGenerationLeavesThePageIdleAndSavesNothing) {
    MainWindow window(QStringLiteral("en"));
    GenerateSheetPdfPage* page = openPage(window, "PROJECTS", "Projects");
    // A render that answers only when told, as a long report would.
    auto answer = std::make_shared<bool>(false);
    // Counts the renders started. The test waits for 1 before it cancels, so that the cancel falls
    // within the render and not before it. Both values are shared pointers because the render may
    // still read them after the page has given it up.
    auto requests = std::make_shared<int>(0);
    page->setPdfRequest([answer, requests](QString, QString, ReportOverlays) -> Task<QByteArray> {
        ++*requests;
        while (!*answer) co_await sleepFor(std::chrono::milliseconds(10));
        co_return QByteArray("%PDF late");
    });
    auto dialogs = std::make_shared<ScriptedFileDialogs>();
    setFileDialogs(dialogs);
    QTemporaryDir target;
    // Were the late answer to reach the save dialog, it would take the first path and leave
    // late.pdf behind.
    dialogs->nextAnswers = {target.filePath("late.pdf"), target.filePath("again.pdf")};
    spawn(page->generate());
    ASSERT_TRUE(eventually([&] { return *requests == 1; }));
    QPushButton* cancel = nullptr;
    ASSERT_TRUE(eventually(
        [&] { return (cancel = window.findChild<QPushButton*>(QStringLiteral("reportCancel"))) != nullptr; }));
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_TRUE(window.findChild<QLabel*>(QStringLiteral("reportGenerating")));
    cancel->click();
    // Checked with no turn of the event loop in between: the click itself makes the page idle,
    // while the render is still waiting. The change of buttons may take a few turns, hence the
    // wait further down.
    EXPECT_FALSE(page->generating());
    EXPECT_TRUE(page->canGenerate());
    EXPECT_TRUE(
        eventually([&] { return window.findChild<QPushButton*>(QStringLiteral("reportGenerate")) != nullptr; }));

    // The late answer is dropped: no save dialog, no file, no message.
    *answer = true;
    // About ten of the render's 10 ms sleeps, time enough for it to see the flag and answer.
    processEventsFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(dialogs->saveRequests.isEmpty());
    EXPECT_FALSE(QFile::exists(target.filePath("late.pdf")));
    // Having no snack bar host is fine too, as it means no message was shown.
    if (SnackBarHost* snacks = SnackBarHost::of(page))
        EXPECT_TRUE(snacks->text().isEmpty()) << snacks->text().toStdString();

    // The next generation runs to its end as usual.
    page->setPdfRequest(
        [](QString, QString, ReportOverlays) -> Task<QByteArray> { co_return QByteArray("%PDF again"); });
    dialogs->nextAnswers = {target.filePath("again.pdf")};
    waitTask(page->generate());
    // One request in all: this generation asked where to save, the cancelled one never did.
    ASSERT_EQ(dialogs->saveRequests.size(), 1);
    EXPECT_TRUE(QFile::exists(target.filePath("again.pdf")));
    EXPECT_FALSE(page->generating());
    setFileDialogs(std::make_shared<ScriptedFileDialogs>());
}

// A report too long for the render's time limit says so, in the window's language, instead of
// a bare status code; other failures keep their own message.
TEST_F(ReportPage, ARenderThatRunsOutOfTimeSaysTheReportIsTooLong) {
    const std::map<QString, QString> tooLong = {
        {QStringLiteral("en"),
         QStringLiteral("This report is too long to be rendered within the service's time limit. Print fewer rows or "
                        "levels (add a condition or leave levels out) and generate it again.")},
        {QStringLiteral("fr"),
         QStringLiteral("Ce rapport est trop long pour être rendu dans le temps accordé par le service. Imprimez "
                        "moins de lignes ou de niveaux (ajoutez une condition ou retirez des niveaux) et "
                        "générez-le à nouveau.")},
    };
    // `fail` throws what the request ends with; `tooLong` tells whether the page must answer it
    // with the long sentence.
    struct Case {
        const char* what;
        std::function<void()> fail;
        bool tooLong;
    };
    // Running out of time reaches the page in two ways, as status 504 from the service or as a
    // TimeoutException from the call, and both must give the same sentence. The 500 and the 422
    // guard against showing it for every failure.
    const Case cases[] = {
        {"time-out of the render",
         [] { throw BackStoreHttpException(504, QStringLiteral("{\"error\":\"PDF rendering took too long\"}")); },
         true},
        {"time-out of the call", [] { throw TimeoutException(QStringLiteral("pdf")); }, true},
        {"failing service", [] { throw BackStoreHttpException(500); }, false},
        {"refused report", [] { throw BackStoreHttpException(422); }, false},
    };
    for (const auto& [language, expected] : tooLong) {
        // Stops the store of the previous language before `openPage` opens another; the test for
        // null covers the first pass, when none is open yet.
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
        MainWindow window(language);
        GenerateSheetPdfPage* page = openPage(window, "PROJECTS", "Projects");
        auto dialogs = std::make_shared<ScriptedFileDialogs>();
        setFileDialogs(dialogs);
        for (const Case& c : cases) {
            SCOPED_TRACE(language.toStdString() + ": " + c.what);
            // `fail` is copied into the request, which the page keeps, so nothing there refers to
            // the loop's variable. It is called inside the coroutine, so its exception arrives
            // through the awaited task.
            page->setPdfRequest([fail = c.fail](QString, QString, ReportOverlays) -> Task<QByteArray> {
                fail();
                co_return QByteArray();
            });
            waitTask(page->generate());
            SnackBarHost* snacks = SnackBarHost::of(page);
            ASSERT_TRUE(snacks);
            // Without this, a failure that says nothing would pass the next check in the cases
            // where the long sentence is not expected.
            EXPECT_FALSE(snacks->text().isEmpty());
            EXPECT_EQ(snacks->text() == expected, c.tooLong) << snacks->text().toStdString();
            EXPECT_TRUE(dialogs->saveRequests.isEmpty());
            EXPECT_FALSE(page->generating());
            // The four cases share one page, so each failure must leave it ready for the next
            // generation.
            EXPECT_TRUE(page->canGenerate());
        }
    }
    setFileDialogs(std::make_shared<ScriptedFileDialogs>());
}

// The store is open offline, so the save cannot go through. The name must then appear neither in
// the list nor as the selection, and `storing` must fall back to false although the save failed.
TEST_F(ReportPage, StoringOfflineFailsAndKeepsTheList) {
    MainWindow window(QStringLiteral("en"));
    GenerateSheetPdfPage* page = openPage(window, "PROJECTS", "Projects");
    EXPECT_TRUE(page->configurations().isEmpty());
    waitTask(page->saveConfiguration(QStringLiteral("Mine")));
    EXPECT_TRUE(page->configurations().isEmpty());
    EXPECT_FALSE(page->selectedConfiguration().has_value());
    EXPECT_FALSE(page->storing());
}

}  // namespace
}  // namespace gridlark::test

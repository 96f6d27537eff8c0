// Pictures of the data management screen for looking at it (English and French). Run on demand
// with GRIDLARK_SCREENSHOT_DIR set and the options --gtest_also_run_disabled_tests and
// --gtest_filter='*Screenshots*'.
#include "data_editor/data_route.h"
#include "data_editor/data_route_shell.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "store/store_fixture.h"
#include "app/main_window.h"
#include "ui/snack_bar_host.h"

#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace gridlark;

namespace screenshots_test {

// Drives the data management screen through scripted mouse and keyboard steps and saves PNG
// pictures of it, once in English and once in French. The fixture adds nothing of its own to
// StoreFixture, whose open() has to run before a DataRoute is built on front. Both tests set the
// shared homeScreenFlags() first, wait for the page to be ready, act on the current grid, let
// events run and then grab. The pictures are for the eye: the assertions cover just window
// exposure and the undo button.
class ScreenshotsTest : public test::StoreFixture {};

// The steps build on one another within a pass: each picture shows the selection, field or size
// left by the steps before it, so moving one changes the later pictures.
TEST_F(ScreenshotsTest, DISABLED_DataManagementScreen) {
    const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR", QStringLiteral("/tmp"));
    // Saving a picture does not create directories, so the whole path has to exist beforehand.
    QDir().mkpath(dir);
    homeScreenFlags().present = [] { return true; };
    homeScreenFlags().onlineMode = [] { return true; };
    open();
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        QWidget window;
        window.resize(1280, 800);
        // Installed before the route is built, so that the French texts are in place when its
        // widgets are created. The English pass runs on the default texts.
        if (language == QLatin1String("fr")) AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* route = new DataRoute(front, &window);
        layout->addWidget(route);
        SnackBarHost::install(&window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Ends as soon as the page is ready and gives up after 200 turns of 10 ms, about two
        // seconds.
        for (int i = 0; i < 200 && !route->state()->pageReady(); ++i) processEventsFor(std::chrono::milliseconds(10));
        auto* viewer = route->state()->getEditorState();
        viewer->setCurrentIndex(1);
        processEventsFor(std::chrono::milliseconds(50));
        window.grab().save(dir + QStringLiteral("/grid_%1_plain.png").arg(language));
        // Fetched after the tab switch, since currentGrid() follows the current tab.
        grid::SheetGrid* grid = viewer->currentGrid();
        QTest::mouseClick(grid->body(), Qt::LeftButton, {}, grid->cellCenter(1, 3));
        processEventsFor(std::chrono::milliseconds(50));
        // The header click closes the field opened by the first click. With that field still open,
        // the next cell click would merely select its cell instead of opening a field there.
        QTest::mouseClick(grid->columnHeaders(), Qt::LeftButton, {}, grid->columnHeaderCenter(1));
        QTest::mouseClick(grid->body(), Qt::LeftButton, {}, grid->cellCenter(2, 4));
        processEventsFor(std::chrono::milliseconds(50));
        window.grab().save(dir + QStringLiteral("/grid_%1_editing.png").arg(language));
        // Drops the open edit without a write, so the pictures that follow start from unchanged
        // data.
        grid->stopEditingWithoutSubmit();
        QTest::mouseClick(grid->rowHeaders(), Qt::LeftButton, {}, grid->rowHeaderCenter(2));
        grid->toggleSearch();
        QTest::keyClicks(grid->searchField(), QStringLiteral("a"));
        // The search may have to wait for its texts to be built on a worker thread, hence a longer
        // pause than for a click.
        processEventsFor(std::chrono::milliseconds(400));
        window.grab().save(dir + QStringLiteral("/grid_%1_search.png").arg(language));
        grid->toggleSearch();
        // The current cell moved by the keys, a column narrowed below its numbers, a column menu.
        grid->setFocus();
        // The two keys move one row down, then one column right: from 1,1 the current cell goes to
        // 2,1 and then 2,2.
        QTest::keyClick(grid, Qt::Key_Down);
        QTest::keyClick(grid, Qt::Key_Right);
        processEventsFor(std::chrono::milliseconds(50));
        window.grab().save(dir + QStringLiteral("/grid_%1_keyboard.png").arg(language));
        // A block selected with Shift and the arrows, and the cell menu over it.
        QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(grid, Qt::Key_Right, Qt::ShiftModifier);
        grid->showCellContextMenu(2, 2, grid->body()->mapToGlobal(grid->cellCenter(2, 2)));
        processEventsFor(std::chrono::milliseconds(100));
        window.grab().save(dir + QStringLiteral("/grid_%1_block.png").arg(language));
        // The menu is a window of its own, which a grab of the main window leaves out, so it gets
        // its own picture.
        if (QMenu* menu = grid->openMenu()) {
            menu->grab().save(dir + QStringLiteral("/grid_%1_cell_menu.png").arg(language));
            menu->close();
        }
        window.resize(700, 500);
        processEventsFor(std::chrono::milliseconds(100));
        window.grab().save(dir + QStringLiteral("/grid_%1_narrow.png").arg(language));
        window.resize(480, 720);
        processEventsFor(std::chrono::milliseconds(100));
        window.grab().save(dir + QStringLiteral("/grid_%1_480.png").arg(language));
    }
    // The flags outlive the test, so they are put back for whatever runs next in the process.
    homeScreenFlags() = {};
}

// The screen inside the main window, whose app bar carries its undo and redo buttons: after an
// edit and a click on undo.
TEST_F(ScreenshotsTest, DISABLED_DataManagementInTheMainWindow) {
    const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR", QStringLiteral("/tmp"));
    QDir().mkpath(dir);
    homeScreenFlags().present = [] { return true; };
    homeScreenFlags().onlineMode = [] { return true; };
    open();
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        MainWindow window(language);
        window.resize(1280, 800);
        auto* route = new DataRoute(front);
        window.setPage(route);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        for (int i = 0; i < 200 && !route->state()->pageReady(); ++i) processEventsFor(std::chrono::milliseconds(10));
        processEventsFor(std::chrono::milliseconds(100));
        grid::SheetGrid* grid = route->state()->getEditorState()->currentGrid();
        // Typing opens an editor just on a cell that is not locked. On a locked one editField()
        // would be null for the Return key below.
        grid->selectCell(0, 1, false);
        grid->setFocus();
        QTest::keyClick(grid, 'Q');
        QTest::keyClick(grid->editField(), Qt::Key_Return);
        // Gives the write time to finish, so that there is an edit to undo when the button is
        // clicked.
        processEventsFor(std::chrono::milliseconds(300));
        // Found by object name, which stays the same in both languages.
        auto* undo = window.findChild<QToolButton*>(QStringLiteral("undoButton"));
        ASSERT_NE(undo, nullptr);
        QTest::mouseMove(undo);
        QTest::mouseClick(undo, Qt::LeftButton);
        processEventsFor(std::chrono::milliseconds(300));
        window.grab().save(dir + QStringLiteral("/main_%1_after_undo.png").arg(language));
        window.resize(480, 720);
        processEventsFor(std::chrono::milliseconds(100));
        window.grab().save(dir + QStringLiteral("/main_%1_480.png").arg(language));
    }
    homeScreenFlags() = {};
}

}  // namespace

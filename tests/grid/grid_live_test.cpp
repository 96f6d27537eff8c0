// The data grid on the demo spreadsheet against the real local service: what is typed into the
// grid right after the screen opens reaches the service.
#include "data_editor/data_route.h"
#include "data_editor/data_route_shell.h"
#include "platform/preferences.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "model/sheet_datas.h"
#include "support/live_demo.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "ui/snack_bar_host.h"

#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

namespace gridlark::test {
namespace grid_live_test {

class LiveGrid : public ::testing::Test {
protected:
    void SetUp() override {
        Preferences::setString(UrlService::kAddressSetting, server.origin());
        UrlService::_instance().resetForTests();
        homeScreenFlags().present = [] { return true; };
        homeScreenFlags().onlineMode = [] { return true; };
        homeScreenFlags().signinRequired = [] { return false; };
        demo = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
        spreadsheetId = spreadsheetIdNamed(server, demo, QStringLiteral("Démo : inventaire"));
        ASSERT_NE(spreadsheetId, 0);
    }
    void TearDown() override {
        window.reset();
        for (const auto& store : stores)
            if (store->asyncStoreForTests()) store->asyncStoreForTests()->stop();
        homeScreenFlags() = {};
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
    }

    // The demo spreadsheet opened as the home screen opens it; its first refresh from the
    // service is awaited only when asked.
    std::shared_ptr<FrontStore> openStore(bool awaitRefresh) {
        auto front = openLiveStore(demo, spreadsheetId, awaitRefresh);
        stores.push_back(front);
        return front;
    }
    void openRoute(std::shared_ptr<FrontStore> front) {
        window = std::make_unique<QWidget>();
        window->resize(1200, 760);
        auto* layout = new QVBoxLayout(window.get());
        route = new DataRoute(front, window.get());
        layout->addWidget(route);
        SnackBarHost::install(window.get());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(eventually([&] { return route->state()->pageReady(); }));
    }
    grid::SheetGrid* gridOf(const QString& code) {
        grid::TabbedSheetViewer* viewer = route->state()->getEditorState();
        for (int i = 0; i < viewer->sheets().size(); ++i)
            if (viewer->sheets()[i]->id == code) viewer->setCurrentIndex(i);
        processEventsFor(std::chrono::milliseconds(20));
        return viewer->gridOf(code);
    }
    // Types into a cell as a user does: a click opens the field, a click into it focuses it.
    void type(grid::SheetGrid* grid, int row, int column, const QString& text) {
        QTest::mouseClick(grid->body(), Qt::LeftButton, {}, grid->cellCenter(row, column));
        ASSERT_TRUE(eventually([&] { return grid->editField() && grid->editField()->isVisible(); }));
        QLineEdit* field = grid->editField();
        QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
        field->selectAll();
        for (const QChar c : text) QTest::sendKeyEvent(QTest::KeyAction::Click, field, Qt::Key_unknown, QString(c), {});
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(eventually([&] { return !grid->editingCell() && !route->state()->updating(); }));
    }
    // What a client that opens the spreadsheet afresh reads from the service.
    QString onService(const QString& sheet, const QString& key, const QString& column) {
        auto fresh = openStore(true);
        const SheetRow* row = fresh->getDatas(sheet)->getDataByPrimaryKey(key);
        if (!row) return QStringLiteral("<missing>");
        const auto it = row->find(column);
        return it == row->end() ? QString() : it->second.rawValue();
    }
    QString snack() {
        SnackBarHost* host = SnackBarHost::of(route);
        return host && host->isShowing() ? host->text() : QString();
    }

    TestServer server{TestServerOptions{.seed = "demo"}};
    ServerSession demo;
    qint64 spreadsheetId = 0;
    std::vector<std::shared_ptr<FrontStore>> stores;
    std::unique_ptr<QWidget> window;
    DataRoute* route = nullptr;
};

TEST_F(LiveGrid, TheFirstEditsOfAFreshlyOpenedSpreadsheetReachTheService) {
    for (const bool awaitRefresh : {true, false}) {
        SCOPED_TRACE(awaitRefresh ? "opened once refreshed" : "opened while the first refresh runs");
        const std::shared_ptr<FrontStore> front = openStore(awaitRefresh);
        openRoute(front);
        grid::SheetGrid* grid = gridOf(QStringLiteral("BUILDINGS"));
        ASSERT_NE(grid, nullptr);
        ASSERT_EQ(grid->sheet()->rawText(0, 0), QStringLiteral("B1"));
        const QString name = awaitRefresh ? QStringLiteral("Siège social") : QStringLiteral("Siège été");
        type(grid, 0, 1, name);
        EXPECT_EQ(snack(), QString());
        EXPECT_EQ(grid->sheet()->rawText(0, 1), name);
        // The edit leaves for the service in the background, after the grid is done with it:
        // the service is read once the queue has drained, not before.
        ASSERT_TRUE(eventually([&] { return waitTask(front->asyncStoreForTests()->pendingUpdatesCount()) == 0; }));
        EXPECT_EQ(onService(QStringLiteral("BUILDINGS"), QStringLiteral("B1"), QStringLiteral("NAME")), name);
    }
}

// The usual undo and redo keys run the screen's undo and redo while the keys are on the grid.
TEST_F(LiveGrid, UndoAndRedoKeysRunTheScreensUndoAndRedo) {
    openRoute(openStore(true));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    const QString before = gridOf(QStringLiteral("BUILDINGS"))->sheet()->rawText(0, 1);
    const QString after = before + QStringLiteral(" Nord");
    type(gridOf(QStringLiteral("BUILDINGS")), 0, 1, after);
    ASSERT_EQ(gridOf(QStringLiteral("BUILDINGS"))->sheet()->rawText(0, 1), after);
    const struct {
        Qt::KeyboardModifiers modifiers;
        QString expected;
    } presses[] = {
        {Qt::ControlModifier, before},                     // Ctrl+Z
        {Qt::ControlModifier, after},                      // Ctrl+Y
        {Qt::ControlModifier, before},                     // Ctrl+Z
        {Qt::ControlModifier | Qt::ShiftModifier, after},  // Ctrl+Shift+Z
    };
    const Qt::Key keys[] = {Qt::Key_Z, Qt::Key_Y, Qt::Key_Z, Qt::Key_Z};
    for (int i = 0; i < 4; ++i) {
        grid::SheetGrid* grid = gridOf(QStringLiteral("BUILDINGS"));
        grid->setFocus();
        QTest::keyClick(grid, keys[i], presses[i].modifiers);
        EXPECT_TRUE(eventually([&] {
            return !route->state()->updating() &&
                   gridOf(QStringLiteral("BUILDINGS"))->sheet()->rawText(0, 1) == presses[i].expected;
        })) << i;
    }
}

// An edit the screen refuses while the synchronisation cannot take it (a record the service
// refused stopped it, the service is offline, a sign-in is due) is said in the dialog, and the
// cell shows what is stored, not a text that was never written; an edit queued before the
// failure stays queued and shown, and reaches the service once it answers again.
TEST_F(LiveGrid, AnEditRefusedWhileTheServiceFailsShowsWhatIsStoredAndQueuedEditsAreKept) {
    const std::shared_ptr<FrontStore> front = openStore(true);
    openRoute(front);
    const QString buildings = QStringLiteral("BUILDINGS");
    const QString queued = QString::fromUtf8("Siège refusé");
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* message;
        int row;  // the rows are B1, B2, B3, then spare rows
        int queued;
    };
    const Case cases[] = {
        {"offline", [] { homeScreenFlags().onlineMode = [] { return false; }; },
         "The synchronization engine is in offline mode.", 1, 0},
        {"sign-in due", [] { homeScreenFlags().signinRequired = [] { return true; }; },
         "Please reconnect to access resources (settings page)", 2, 0},
        // The service refuses the first edit: it stays queued and the synchronisation stops.
        {"synchronisation stopped",
         [&] {
             server.injectFault("PUT", "rows$", 1000, 500);
             type(gridOf(buildings), 0, 1, queued);
             ASSERT_TRUE(eventually([&] { return front->getState().error; }));
         },
         "The synchronization engine is in pending state. Go to the synchronization page.", 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        grid::SheetGrid* grid = gridOf(buildings);
        const QString stored = grid->sheet()->rawText(c.row, 1);
        type(grid, c.row, 1, QStringLiteral("Jamais écrit"));
        QDialog* dialog = nullptr;
        ASSERT_TRUE(eventually([&] {
            dialog = route->findChild<QDialog*>(QStringLiteral("blockingStateDialog"));
            return dialog && dialog->isVisible();
        }));
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("message"))->text(), QString::fromUtf8(c.message));
        if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty())
            dialog->grab().save(QDir(dir).filePath(QStringLiteral("grid-refused-dialog-%1.png").arg(c.row)));
        // Closed without its button the screen stays open: what it shows must be true.
        QPointer<QDialog> open(dialog);
        QTest::keyClick(dialog, Qt::Key_Escape);
        ASSERT_TRUE(eventually([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return open.isNull();
        }));
        EXPECT_TRUE(eventually([&] { return gridOf(buildings)->sheet()->rawText(c.row, 1) == stored; }))
            << gridOf(buildings)->sheet()->rawText(c.row, 1).toStdString();
        if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty())
            window->grab().save(QDir(dir).filePath(QStringLiteral("grid-refused-%1.png").arg(c.row)));
        EXPECT_EQ(waitTask(front->asyncStoreForTests()->pendingUpdatesCount()), c.queued);
        homeScreenFlags().onlineMode = [] { return true; };
        homeScreenFlags().signinRequired = [] { return false; };
    }
    // The edit queued before the failure is still shown, and reaches the service once it answers.
    EXPECT_EQ(gridOf(buildings)->sheet()->rawText(0, 1), queued);
    server.clearFaults();
    ASSERT_TRUE(waitTask(front->asyncStoreForTests()->retry(false)));
    ASSERT_TRUE(eventually([&] { return waitTask(front->asyncStoreForTests()->pendingUpdatesCount()) == 0; }));
    EXPECT_EQ(onService(buildings, QStringLiteral("B1"), QStringLiteral("NAME")), queued);
}

}  // namespace
}  // namespace gridlark::test

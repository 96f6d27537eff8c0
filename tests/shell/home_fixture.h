/*
 * Sets up and undoes the process-wide state that home screen tests lean on: the application data
 * folder, the preferences, the StoresMgr singleton and the static hooks of FirstRouteState. A test
 * calls remember() once per spreadsheet and then start(), which resets StoresMgr before building
 * the window, so the screen has to read back what was remembered. The hooks put the services and
 * the shared states they see into made and globals, for the test to compare.
 */
#pragma once
// A home screen in a window over spreadsheets kept in folders copied from a fixture, each
// served by its own in-memory service, in virtual time and without the refresh loop.
#include "l10n/app_localizations.h"
#include "platform/environment.h"
#include "platform/preferences.h"
#include "store/back/back_store_global_state.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/front/front_store.h"
#include "utils/home_screen_notices.h"
#include "store/back/stores_mgr.h"
#include "support/test_support.h"
#include "ui/confirm_dialog.h"
#include "app/first_route.h"
#include "app/first_route_state.h"
#include "app/main_window.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>

namespace gridlark::test {

class HomeFixture : public ::testing::Test {
protected:
    // The data folder is redirected before StoresMgr initialises, so that its records land in the
    // temporary folder.
    void SetUp() override {
        ASSERT_TRUE(appData_.isValid());
        setAppDataDirOverride(appData_.path());
        Preferences::clearForTests();
        StoresMgr::instance().resetForTests();
        waitTask(StoresMgr::instance().init());
        waitTask(StoresMgr::instance().changeBackStoreType());
        HomeScreenNotices::install(nullptr);
        scriptedConfirmations() = {};
        FirstRouteState::noRefreshLoopForTests() = true;
        FirstRouteState::filesStoreMakerForTests() = [](QString id) -> std::shared_ptr<AbstractFilesStore> {
            return std::make_shared<FileStore>(id);
        };
        // The hook captures the fixture, so TearDown has to clear it. It reads serviceAvailable
        // when a service is made: a test that wants another value sets it before start().
        FirstRouteState::backStoreMakerForTests() =
            [this](std::shared_ptr<BackStoreFactory>,
                   std::shared_ptr<BackStoreGlobalState> global) -> Task<std::shared_ptr<BackStore>> {
            globals.push_back(global);
            auto back = std::make_shared<FakeBackStore>();
            back->available = serviceAvailable;
            made.push_back(back);
            co_return back;
        };
    }
    // The window goes first and the loop turns once more, so that what it left queued runs while
    // the hooks and the data folder are still in place.
    void TearDown() override {
        window.reset();
        processEventsFor(std::chrono::milliseconds(5));
        FirstRouteState::backStoreMakerForTests() = {};
        FirstRouteState::noRefreshLoopForTests() = false;
        FirstRouteState::filesStoreMakerForTests() = {};
        scriptedConfirmations() = {};
        setAppDataDirOverride(QString());
    }

    // Remembers a spreadsheet whose local folder is a copy of the projects fixture.
    void remember(const QString& id, const QString& name, const QString& role = QStringLiteral("OWNER")) {
        const QDir source(fixturePath(QStringLiteral("store/projects")));
        const QString folder = appData_.path() + QLatin1Char('/') + id;
        QDir().mkpath(folder);
        // QFile::copy does not overwrite, so remembering an id again keeps the files already in
        // its folder.
        for (const QString& file : source.entryList(QDir::Files))
            QFile::copy(source.filePath(file), folder + QLatin1Char('/') + file);
        // The record added last becomes the current one: a test that wants another calls
        // switchCurrentStore() before start().
        waitTask(StoresMgr::instance().addStore(SpreadsheetStore{id, name, QStringLiteral("en"), role, std::nullopt}));
    }
    bool folderExists(const QString& id) const { return QDir(appData_.path() + QLatin1Char('/') + id).exists(); }

    // Opens the window with the home screen and waits for its start-up.
    void start(const QString& language = QStringLiteral("en")) {
        StoresMgr::instance().resetForTests();
        window = std::make_unique<MainWindow>(language);
        home = new FirstRoute(window.get());
        window->setPage(home);
        window->resize(1280, 800);
        window->show();
        waitUntil([this] { return home->state().initDone; });
        waitUntil([this] { return !home->state().loading; });
    }
    FirstRouteState& state() { return home->state(); }

    // The limit counts real time, whatever the virtual clock says. A failed ASSERT in here leaves
    // this helper alone: the calling test goes on.
    template <typename F>
    void waitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < limit.count()) processEventsFor(std::chrono::milliseconds(2));
        ASSERT_TRUE(done());
    }

    bool serviceAvailable = false;
    std::vector<std::shared_ptr<FakeBackStore>> made;
    std::vector<std::shared_ptr<BackStoreGlobalState>> globals;
    std::unique_ptr<MainWindow> window;
    // Not owned here: it goes with the window, so a test that resets window must not use it until
    // the next start().
    FirstRoute* home = nullptr;
    ScopedVirtualClock clock;

private:
    QTemporaryDir appData_;
};

}  // namespace gridlark::test

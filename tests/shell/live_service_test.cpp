// The home screen against the real local service: sign-in, opening and switching spreadsheets,
// offline and back, a refused session, and the service's reports of a missing spreadsheet.
#include "platform/environment.h"
#include "platform/preferences.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/auth_dialog_host.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_user_service.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/front/front_store.h"
#include "store/home_screen_notices.h"
#include "store/stores_mgr.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "ui/auth_dialog.h"
#include "ui/choose_file_dialog.h"
#include "ui/confirm_dialog.h"
#include "ui/first_route.h"
#include "ui/first_route_state.h"
#include "ui/main_window.h"
#include "ui/navigator.h"
#include "ui/app_startup.h"
#include "views/list_route.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

using namespace gridlark;
using gridlark::test::TestServer;
using gridlark::test::TestServerOptions;

namespace {

// The spreadsheet the service's demo account starts with.
const QString kDemo = QStringLiteral("Démo : inventaire");

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) processEventsFor(std::chrono::milliseconds(5));
    return done();
}

class LiveHome : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData.isValid());
        setAppDataDirOverride(appData.path());
        Preferences::clearForTests();
        Preferences::setString(UrlService::kAddressSetting, server.origin());
        UrlService::_instance().resetForTests();
        waitTask(CloudUserService::clearUserDetail());
        StoresMgr::instance().resetForTests();
        HomeScreenNotices::install(nullptr);
        scriptedConfirmations() = {};
        FirstRouteState::startDelayForTests() = std::chrono::milliseconds(0);
        FirstRouteState::noRefreshLoopForTests() = true;
        AuthDialogHost::install(std::make_shared<WidgetAuthDialogHost>());
        installApplicationPages();
        // The open spreadsheets synchronise with the service as in the application.
        AsyncStore::setBackgroundLoopsEnabled(true);
    }
    void TearDown() override {
        window.reset();
        AsyncStore::setBackgroundLoopsEnabled(false);
        // Requests still in flight end against this test's service, not in the next test.
        processEventsFor(std::chrono::milliseconds(300));
        FirstRouteState::startDelayForTests() = std::chrono::seconds(3);
        FirstRouteState::noRefreshLoopForTests() = false;
        scriptedConfirmations() = {};
        waitTask(CloudUserService::clearUserDetail());
        setAppDataDirOverride(QString());
    }

    void start(const QString& language = QStringLiteral("en")) {
        window = std::make_unique<MainWindow>(language);
        home = new FirstRoute(window.get());
        window->setPage(home);
        window->resize(1280, 800);
        window->show();
        ASSERT_TRUE(eventually([this] { return home->state().initDone; }));
    }

    AuthDialog* dialog() {
        auto d = WidgetAuthDialogHost::lastOpened();
        return d && d->isVisible() ? d.data() : nullptr;
    }

    // The panel's button, then the dialog with the given credentials.
    void signInThroughTheDialog(const QString& user, const QString& password) {
        if (!dialog()) {
            auto* button = home->findChild<QPushButton*>(QStringLiteral("signinButton"));
            ASSERT_NE(button, nullptr);
            button->click();
            ASSERT_TRUE(eventually([this] { return dialog() != nullptr; }));
        }
        if (auto* email = dialog()->findChild<QLineEdit*>(QStringLiteral("authEmail"))) email->setText(user);
        dialog()->findChild<QLineEdit*>(QStringLiteral("authPassword"))->setText(password);
        for (auto* b : dialog()->findChildren<QPushButton*>(QStringLiteral("authMain")))
            if (b->isVisible()) b->click();
    }

    void signInAsDemo() {
        start();
        signInThroughTheDialog(QStringLiteral("demo"), TestServer::kDemoPassword);
        ASSERT_TRUE(eventually([this] { return home->state().signedIn && home->state().account; }));
        ASSERT_TRUE(eventually([this] { return !dialog(); }));
    }

    qint64 spreadsheetNamed(const QString& name) {
        const auto admin = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
        return server.createSpreadsheet(admin, name);
    }

    // Opens a spreadsheet of the user through the chooser.
    void openThroughTheChooser(const QString& name) {
        spawn(home->state().showChooseFileDialog(false));
        ChooseFileDialog* chooser = nullptr;
        ASSERT_TRUE(eventually([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* c = qobject_cast<ChooseFileDialog*>(w); c && c->isVisible()) chooser = c;
            return chooser && !chooser->isLoading();
        }));
        const auto entries = chooser->entries();
        auto it = std::find_if(entries.begin(), entries.end(), [&](const SpreadsheetInfos& i) { return i.name == name; });
        ASSERT_NE(it, entries.end());
        spawn(chooser->selectFile(*it));
        ASSERT_TRUE(eventually([&] {
            const auto current = StoresMgr::instance().getCurrentStore();
            return current && current->spreadSheetName == name && home->state().currentStore && !home->state().loading;
        }));
    }

    QTemporaryDir appData;
    TestServer server{TestServerOptions{.seed = "demo"}};
    std::unique_ptr<MainWindow> window;
    FirstRoute* home = nullptr;
};

}  // namespace

TEST_F(LiveHome, AWrongPasswordStaysInTheDialogAndTheRightOneSignsIn) {
    start(QStringLiteral("fr"));
    EXPECT_FALSE(home->state().signedIn);
    signInThroughTheDialog(QStringLiteral("demo"), QStringLiteral("wrong-password"));
    ASSERT_TRUE(eventually([this] { return dialog() && dialog()->errorMessage() && !dialog()->busy(); }));
    // Test mode shows the raw text of the refusal.
    EXPECT_EQ(dialog()->errorMessage()->compare(QStringLiteral("Login failed"), Qt::CaseInsensitive), 0);
    EXPECT_FALSE(home->state().signedIn);

    signInThroughTheDialog(QStringLiteral("demo"), TestServer::kDemoPassword);
    ASSERT_TRUE(eventually([this] { return home->state().signedIn && home->state().account && !dialog(); }));
    EXPECT_EQ(home->state().account->email, QStringLiteral("demo@gridlark.local"));
    EXPECT_TRUE(home->state().available());
}

TEST_F(LiveHome, TheDemoSpreadsheetOpensAndASecondOneSwitchesWithBothKeptOpen) {
    spreadsheetNamed(QStringLiteral("Second"));
    signInAsDemo();
    openThroughTheChooser(kDemo);
    auto demo = home->state().currentStore;
    // The demo's main views show as cards, and a card opens its view's page.
    ASSERT_TRUE(eventually([this] { return !home->findChildren<QPushButton*>(QStringLiteral("viewCard")).isEmpty(); }));
    const auto cards = home->findChildren<QPushButton*>(QStringLiteral("viewCard"));
    EXPECT_EQ(cards.size(), home->state().forms.size());
    EXPECT_EQ(cards.first()->text(), home->state().forms.first().label);
    cards.first()->click();
    ASSERT_TRUE(eventually([this] { return window->navigator()->depth() == 2; }));
    auto* list = qobject_cast<ListRoute*>(window->navigator()->currentPage());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->title(), home->state().forms.first().label);
    EXPECT_EQ(window->appBarTitle(), home->state().forms.first().label);
    // The page closes itself through the back button and the home screen is shown again.
    QTest::mouseClick(window->backButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return window->navigator()->depth() == 1; }));
    openThroughTheChooser(QStringLiteral("Second"));
    EXPECT_NE(home->state().currentStore, demo);
    EXPECT_EQ(home->state().frontStores.size(), 2u);
    EXPECT_TRUE(demo->asyncStore()->running());
    auto* selector = home->findChild<QComboBox*>(QStringLiteral("spreadsheetSelector"));
    EXPECT_EQ(selector->count(), 2);
    EXPECT_EQ(selector->currentText(), QStringLiteral("Second"));
    const int demoIndex = selector->findText(kDemo);
    selector->setCurrentIndex(demoIndex);
    emit selector->activated(demoIndex);
    ASSERT_TRUE(eventually([&] { return home->state().currentStore == demo; }));
}

TEST_F(LiveHome, AFailingConnectionTakesTheApplicationOfflineAndTheHealthCheckBringsItBack) {
    signInAsDemo();
    openThroughTheChooser(kDemo);
    // Lost on the two further tries the network layer makes on its own too. The spreadsheet's
    // own loops may take some of them first: enough are lost that the chooser's tries are too,
    // and the rest are cleared once the application is offline.
    server.injectFault("*", "/v1/spreadsheets.*", 12, 0, 0, "before");
    spawn(home->state().showChooseFileDialog(false));
    // The spreadsheet's own loops talk to the service too: under load one of them may take the
    // fault and a health check of theirs bring the service back in the same turn, so the state
    // is awaited as a whole.
    ASSERT_TRUE(eventually([this] {
        return !home->state().onlineMode && !home->state().available() &&
               home->syncColor().rgba() == theme::warningColor().rgba();
    }));
    server.clearFaults();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* c = qobject_cast<ChooseFileDialog*>(w)) c->reject();

    // The next health check finds the service again.
    EXPECT_TRUE(waitTask(home->state().getConnectionStatus()));
    home->state().onlineMode = true;
    home->state().switchToOnLineMode();
    EXPECT_TRUE(home->state().available());
}

TEST_F(LiveHome, ARefusedSessionAsksForANewSignInWithoutOpeningTheDialog) {
    signInAsDemo();
    openThroughTheChooser(kDemo);
    // The open spreadsheet's loops call the service too and may take the refusal first: either
    // way the session is refused, and the state is awaited as a whole.
    server.injectFault("*", "/v1/spreadsheets.*", 1, 401);
    spawn(home->state().showChooseFileDialog(false));
    ASSERT_TRUE(eventually([this] {
        return home->state().signinRequired && home->settingsColor().rgba() == theme::failureColor().rgba();
    }));
    EXPECT_EQ(dialog(), nullptr);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* c = qobject_cast<ChooseFileDialog*>(w)) c->reject();
}

TEST_F(LiveHome, ASpreadsheetDeletedOnTheServiceIsClosedAfterItsDialog) {
    const qint64 gone = spreadsheetNamed(QStringLiteral("Doomed"));
    signInAsDemo();
    openThroughTheChooser(QStringLiteral("Doomed"));
    const auto owner = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    ASSERT_EQ(server.request("DELETE", "spreadsheets/" + std::to_string(gone), owner.token).status / 100, 2);
    waitTask(home->state().didUpdateSheetStoreNotFound(QString::number(gone)));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(eventually([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->objectName() == QLatin1String("homeErrorDialog"))
                box = b;
        return box != nullptr;
    }));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Spreadsheet not found"));
    EXPECT_EQ(box->text(), QStringLiteral("Spreadsheet Doomed no longer exists."));
    box->findChild<QPushButton*>(QStringLiteral("homeErrorDialogOk"))->click();
    ASSERT_TRUE(eventually([&] { return !StoresMgr::instance().state()->stores.contains(QString::number(gone)); }));
    EXPECT_FALSE(StoresMgr::instance().getCurrentStore().has_value());
}

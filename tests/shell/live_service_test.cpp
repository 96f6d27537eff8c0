// The home screen against the real local service: sign-in, opening and switching spreadsheets,
// offline and back, a refused session, and the service's reports of a missing spreadsheet.
#include "live_home.h"
#include "ui/snack_bar_host.h"
#include "utils/user_error.h"

#include <QDir>

namespace live_service_test {

using namespace gridlark;
using namespace gridlark::test;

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
    answerFirstSheetDialog();
    EXPECT_NE(home->state().currentStore, demo);
    EXPECT_EQ(home->state().frontStores.size(), 2u);
    EXPECT_TRUE(demo->asyncStoreForTests()->running());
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

// A spreadsheet the service fails to give when chosen is said in the user's language; the chooser
// stays open and a new tap opens it once the service answers.
TEST_F(LiveHome, ASpreadsheetTheServiceFailsToGiveWhenChosenIsSaidAndOffersItAgain) {
    // Messages as users read them, not the raw texts test mode gives.
    UserError::setRawMessages(false);
    struct Restore {
        ~Restore() { UserError::setRawMessages(true); }
    } restore;
    start(QStringLiteral("fr"));
    signInThroughTheDialog(QStringLiteral("demo"), TestServer::kDemoPassword);
    ASSERT_TRUE(eventually([this] { return home->state().signedIn && home->state().account && !dialog(); }));
    ChooseFileDialog* chooser = shownChooser();
    ASSERT_NE(chooser, nullptr);
    const auto entries = chooser->entries();
    const auto demo =
        std::find_if(entries.begin(), entries.end(), [](const SpreadsheetInfos& i) { return i.name == kDemo; });
    ASSERT_NE(demo, entries.end());
    struct Case {
        const char* name;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"service unavailable", 503, "Code d'erreur du serveur : 503"},
        // A success whose body is no spreadsheet: the reading's own failure is the message.
        {"not a spreadsheet", 200, nullptr},
    };
    SnackBarHost* snacks = SnackBarHost::of(home);
    ASSERT_NE(snacks, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.injectFault("GET", "/v1/spreadsheets/[0-9]+$", 3, c.status);
        // The case before left its own message showing: this one's replaces it.
        const QString before = snacks->text();
        spawn(chooser->selectFile(*demo));
        EXPECT_TRUE(eventually([&] {
            return snacks->isShowing() && snacks->text() != before &&
                   (c.message ? snacks->text() == QString::fromUtf8(c.message) : !snacks->text().isEmpty());
        })) << snacks->text().toStdString();
        EXPECT_EQ(snacks->kind(), SnackBarKind::failure);
        if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty())
            window->grab().save(QDir(dir).filePath(QStringLiteral("chooser-failure-%1.png").arg(c.status)));
        server.clearFaults();
        EXPECT_TRUE(chooser->isVisible());
        EXPECT_FALSE(StoresMgr::instance().getCurrentStore().has_value());
    }
    spawn(chooser->selectFile(*demo));
    ASSERT_TRUE(eventually([&] {
        const auto current = StoresMgr::instance().getCurrentStore();
        return current && current->spreadSheetName == kDemo && home->state().currentStore && !home->state().loading;
    }));
}

TEST_F(LiveHome, ASpreadsheetDeletedOnTheServiceIsClosedAfterItsDialog) {
    const qint64 gone = spreadsheetNamed(QStringLiteral("Doomed"));
    signInAsDemo();
    openThroughTheChooser(QStringLiteral("Doomed"));
    answerFirstSheetDialog();
    const auto owner = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    ASSERT_EQ(server.request("DELETE", "spreadsheets/" + std::to_string(gone), owner.token).status / 100, 2);
    waitTask(home->state().didUpdateSheetStoreNotFound(QString::number(gone)));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(eventually([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w);
                b && b->isVisible() && b->objectName() == QLatin1String("homeErrorDialog"))
                box = b;
        return box != nullptr;
    }));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Spreadsheet not found"));
    EXPECT_EQ(box->text(), QStringLiteral("Spreadsheet Doomed no longer exists."));
    box->findChild<QPushButton*>(QStringLiteral("homeErrorDialogOk"))->click();
    ASSERT_TRUE(eventually([&] { return !StoresMgr::instance().state()->stores.contains(QString::number(gone)); }));
    EXPECT_FALSE(StoresMgr::instance().getCurrentStore().has_value());
}

}  // namespace live_service_test

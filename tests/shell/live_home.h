#pragma once
// The home screen in a window against the real local service, with the sign-in dialog and the
// chooser driven as a user would.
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
#include "support/live_demo.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "shell/auth_dialog.h"
#include "shell/choose_file_dialog.h"
#include "ui/confirm_dialog.h"
#include "app/first_route.h"
#include "app/first_route_state.h"
#include "app/main_window.h"
#include "ui/navigator.h"
#include "app/app_startup.h"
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

namespace gridlark::test {

// The spreadsheet the service's demo account starts with.
inline const QString kDemo = QStringLiteral("Démo : inventaire");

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

}  // namespace gridlark::test

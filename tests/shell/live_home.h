#pragma once
// The home screen in a window against the real local service, with the sign-in dialog and the
// chooser driven as a user would.
#include "platform/environment.h"
#include "platform/preferences.h"
#include "store/async/async_store.h"
#include "store/back/back_store_factory.h"
#include "store/back/back_store_global_state.h"
#include "store/back/owning_store.h"
#include "store/back/impl/cloud/auth_dialog_host.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_user_service.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/front/front_store.h"
#include "utils/home_screen_notices.h"
#include "store/back/stores_mgr.h"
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
#include <algorithm>
#include <memory>
#include <vector>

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
        // The stores are made as in the application, and remembered so that TearDown can wait
        // them out.
        FirstRouteState::backStoreMakerForTests() = [made = made](std::shared_ptr<BackStoreFactory> factory,
                                                                  std::shared_ptr<BackStoreGlobalState> global) {
            return makeRemembered(std::move(factory), std::move(global), made);
        };
    }
    void TearDown() override {
        window.reset();
        AsyncStore::setBackgroundLoopsEnabled(false);
        // The spreadsheets' passes and loads still under way end against this test's service, not
        // in the next test: a late failure of theirs would reach the next home screen and take it
        // offline or ask it for a sign-in. A pass holds its spreadsheet's store, so every store
        // opened in this test, closed ones included, is waited out.
        std::vector<std::weak_ptr<OwningStore>> opened;
        for (const auto& back : *made)
            if (const auto store = back.lock())
                if (auto owner = store->owningStore()) opened.push_back(owner);
        EXPECT_TRUE(eventually(
            [&] {
                return std::all_of(opened.begin(), opened.end(), [](const auto& store) { return store.expired(); });
            },
            std::chrono::seconds(120)))
            << "the spreadsheets of a closed window are let go";
        FirstRouteState::backStoreMakerForTests() = {};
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

    // The chooser, shown and done loading its list; null when it does not come.
    ChooseFileDialog* shownChooser() {
        spawn(home->state().showChooseFileDialog(false));
        ChooseFileDialog* chooser = nullptr;
        const bool shown = eventually([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* c = qobject_cast<ChooseFileDialog*>(w); c && c->isVisible()) chooser = c;
            return chooser && !chooser->isLoading();
        });
        return shown ? chooser : nullptr;
    }

    // Opens a spreadsheet of the user through the chooser.
    void openThroughTheChooser(const QString& name) {
        ChooseFileDialog* chooser = shownChooser();
        ASSERT_NE(chooser, nullptr);
        const auto entries = chooser->entries();
        auto it =
            std::find_if(entries.begin(), entries.end(), [&](const SpreadsheetInfos& i) { return i.name == name; });
        ASSERT_NE(it, entries.end());
        spawn(chooser->selectFile(*it));
        ASSERT_TRUE(eventually([&] {
            const auto current = StoresMgr::instance().getCurrentStore();
            return current && current->spreadSheetName == name && home->state().currentStore && !home->state().loading;
        }));
    }

    // A spreadsheet without a sheet offers, once open, to create its first one: the user answers.
    void answerFirstSheetDialog() {
        QMessageBox* box = nullptr;
        ASSERT_TRUE(eventually([&] {
            for (QMessageBox* b : window->findChildren<QMessageBox*>(QStringLiteral("firstSheetDialog")))
                if (b->isVisible()) box = b;
            return box != nullptr;
        }));
        ASSERT_EQ(box->buttons().size(), 1);
        box->buttons().first()->click();
    }

    // A coroutine of its own, its arguments kept in its frame: the maker may be replaced while
    // a store is being made.
    static Task<std::shared_ptr<BackStore>> makeRemembered(
        std::shared_ptr<BackStoreFactory> factory, std::shared_ptr<BackStoreGlobalState> global,
        std::shared_ptr<std::vector<std::weak_ptr<BackStore>>> made) {
        auto store = co_await factory->create(global);
        made->push_back(store);
        co_return store;
    }

    QTemporaryDir appData;
    std::shared_ptr<std::vector<std::weak_ptr<BackStore>>> made =
        std::make_shared<std::vector<std::weak_ptr<BackStore>>>();
    TestServer server{TestServerOptions{.seed = "demo"}};
    std::unique_ptr<MainWindow> window;
    FirstRoute* home = nullptr;
};

}  // namespace gridlark::test

// The home screen against the real local service: start-up to a usable home screen with three
// remembered spreadsheets (the start delay set to nothing), switching between them, and the
// longest stretch the window's event loop was held up during each. The spreadsheets are kept in
// their local folders as in the application, so a start reads them back from the disk; the
// start-up's stall is watched until every remembered spreadsheet has its sheets loaded, not only
// the current one.
//
// The three remembered spreadsheets: the service's large generated one (GRIDLARK_BENCH_SHELL_ROWS
// rows, default 100000), the demo spreadsheet and a copy of it.
// Needs a session bus with an unlocked keyring, as the tests do (scripts/test runs them so).
#include "platform/environment.h"
#include "platform/preferences.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/impl/cloud/auth_dialog_host.h"
#include "store/back/impl/cloud/cloud_user_service.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/file_store.h"
#include "store/front/front_store.h"
#include "utils/home_screen_notices.h"
#include "store/back/stores_mgr.h"
#include "service_outline.h"
#include "stall_meter.h"
#include "support/test_seams.h"
#include "support/test_server.h"
#include "app/app_startup.h"
#include "shell/auth_dialog.h"
#include "shell/choose_file_dialog.h"
#include "app/first_route.h"
#include "app/first_route_state.h"
#include "app/main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <vector>
#include <memory>

using namespace gridlark;
using gridlark::test::TestServer;
using gridlark::test::TestServerOptions;

namespace {

const QString kDemo = QStringLiteral("Démo : inventaire");
const QString kLarge = QStringLiteral("Grand tableau");

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) processEventsFor(std::chrono::milliseconds(1));
    return done();
}

int largeRows() {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("GRIDLARK_BENCH_SHELL_ROWS", &ok);
    return ok && n > 0 ? n : 100000;
}

struct World {
    TestServer server{TestServerOptions{.seed = "demo", .largeRows = largeRows()}};
    QTemporaryDir appData;
    std::unique_ptr<MainWindow> window;
    FirstRoute* home = nullptr;
    QStringList names;

    World() {
        setAppDataDirOverride(appData.path());
        Preferences::clearForTests();
        Preferences::setString(UrlService::kAddressSetting, server.origin());
        UrlService::_instance().resetForTests();
        waitTask(CloudUserService::clearUserDetail());
        StoresMgr::instance().resetForTests();
        HomeScreenNotices::install(nullptr);
        FirstRouteState::startDelayForTests() = std::chrono::milliseconds(0);
        FirstRouteState::noRefreshLoopForTests() = true;
        // Test mode keeps sheets in memory; the application keeps them in folders.
        FirstRouteState::filesStoreMakerForTests() = [](QString id) -> std::shared_ptr<AbstractFilesStore> {
            return std::make_shared<FileStore>(id);
        };
        AuthDialogHost::install(std::make_shared<WidgetAuthDialogHost>());
        installApplicationPages();
        AsyncStore::setBackgroundLoopsEnabled(true);
    }

    void open() {
        window = std::make_unique<MainWindow>(QStringLiteral("en"));
        home = new FirstRoute(window.get());
        window->setPage(home);
        window->resize(1280, 800);
        window->show();
    }
    // The longest stall of the last close: the open spreadsheets let go of their sheets.
    double closeStallMs = 0;

    void close() {
        std::vector<std::weak_ptr<AsyncStore>> stores;
        if (home)
            for (const auto& [id, store] : home->state().frontStores)
                if (store && store->asyncStoreForTests()) stores.push_back(store->asyncStoreForTests());
        bench::StallMeter meter;
        window.reset();
        home = nullptr;
        // The stores go once their loops have ended, and writes still running on workers land
        // before the next start reads the folders.
        eventually(
            [&] { return std::all_of(stores.begin(), stores.end(), [](const auto& s) { return s.expired(); }); });
        closeStallMs = meter.longestMs();
        processEventsFor(std::chrono::seconds(1));
        // A new start reads the remembered spreadsheets from their folders again.
        StoresMgr::instance().resetForTests();
    }
    // The spreadsheet is current, loaded, and shows its views' cards (the generated one has none).
    bool usable(const QString& name) const {
        const auto current = StoresMgr::instance().getCurrentStore();
        return home && home->state().initDone && current && current->spreadSheetName == name &&
               home->state().currentStore && !home->state().loading &&
               (name == kLarge || !home->findChildren<QPushButton*>(QStringLiteral("viewCard")).isEmpty());
    }

    // Every open spreadsheet has its sheets in memory, read from its folder or the service.
    bool allLoaded() {
        auto done = std::make_shared<int>(0);
        int count = 0;
        for (const auto& [id, store] : home->state().frontStores) {
            auto async = store ? store->asyncStoreForTests() : nullptr;
            if (!async) return false;
            ++count;
            spawn([](std::shared_ptr<AsyncStore> a, std::shared_ptr<int> d) -> Task<void> {
                co_await a->waitForStoreCachesAvailable();
                ++*d;
            }(async, done));
        }
        return count == names.size() && eventually([&] { return *done == count; });
    }

    // Signs the demo account in and opens every spreadsheet it has, so that all are remembered.
    bool prepare() {
        open();
        if (!eventually([this] { return home->state().initDone; })) return false;
        auto* button = home->findChild<QPushButton*>(QStringLiteral("signinButton"));
        if (!button) return false;
        button->click();
        if (!eventually(
                [] { return WidgetAuthDialogHost::lastOpened() && WidgetAuthDialogHost::lastOpened()->isVisible(); }))
            return false;
        auto dialog = WidgetAuthDialogHost::lastOpened();
        if (auto* email = dialog->findChild<QLineEdit*>(QStringLiteral("authEmail")))
            email->setText(QStringLiteral("demo"));
        dialog->findChild<QLineEdit*>(QStringLiteral("authPassword"))->setText(TestServer::kDemoPassword);
        for (auto* b : dialog->findChildren<QPushButton*>(QStringLiteral("authMain")))
            if (b->isVisible()) b->click();
        if (!eventually([this] { return home->state().signedIn && home->state().account; })) return false;

        const auto session = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
        const auto list = server.request("GET", "spreadsheets", session.token);
        QString demoId;
        qint64 largeId = 0;
        for (const QJsonValue& entry : QJsonDocument::fromJson(QByteArray::fromStdString(list.body)).array()) {
            if (entry[QStringLiteral("name")].toString() == kDemo)
                demoId = QString::number(entry[QStringLiteral("id")].toInteger());
            if (entry[QStringLiteral("name")].toString() == kLarge) largeId = entry[QStringLiteral("id")].toInteger();
        }
        if (demoId.isEmpty() || largeId == 0) return false;
        // The generated sheet comes without a schema; with one the application reads its rows.
        bench::describeTextSheet(server, session, largeId, "ROWS", 10);
        server.request("POST", ("spreadsheets/" + demoId + "/copy?newName=Copie").toStdString(), session.token);
        names = {kLarge, QStringLiteral("Copie"), kDemo};
        for (const QString& name : names)
            if (!openThroughTheChooser(name)) return false;
        // Closed only once every sheet is in its folder, as after a session of real use: the
        // copies of large sheets are written on a worker after they loaded.
        if (!allLoaded()) return false;
        processEventsFor(std::chrono::seconds(3));
        return true;
    }

    bool openThroughTheChooser(const QString& name) {
        spawn(home->state().showChooseFileDialog(false));
        ChooseFileDialog* chooser = nullptr;
        if (!eventually([&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* c = qobject_cast<ChooseFileDialog*>(w); c && c->isVisible()) chooser = c;
                return chooser && !chooser->isLoading();
            }))
            return false;
        const auto entries = chooser->entries();
        auto it =
            std::find_if(entries.begin(), entries.end(), [&](const SpreadsheetInfos& i) { return i.name == name; });
        if (it == entries.end()) return false;
        spawn(chooser->selectFile(*it));
        return eventually([&] { return usable(name); });
    }
};

// Made once and never destroyed: the process ends without tearing its screens down.
World* made = nullptr;

World& world() {
    if (!made) {
        made = new World;
        if (!made->prepare()) qFatal("the benchmark could not prepare its spreadsheets");
        made->close();
    }
    return *made;
}

// What the skipped destructors would have done outside the process: the service stopped and
// both data folders removed.
void tidyWorld() {
    if (!made) return;
    made->server.stop();
    QDir(made->server.dataDir()).removeRecursively();
    made->appData.remove();
}

void BM_StartUpToUsableHome(benchmark::State& state) {
    World& w = world();
    double stall = 0;
    double allLoaded = 0;
    double closeStall = 0;
    for (auto _ : state) {
        bench::StallMeter meter;
        QElapsedTimer clock;
        clock.start();
        w.open();
        // The last one opened is the current spreadsheet again.
        if (!eventually([&] { return w.usable(kDemo); })) state.SkipWithError("the home screen did not become usable");
        state.PauseTiming();
        // The other spreadsheets go on loading behind the usable screen: the window must keep
        // answering through that too.
        if (!w.allLoaded()) state.SkipWithError("the remembered spreadsheets did not load");
        allLoaded = std::max(allLoaded, double(clock.elapsed()));
        stall = std::max(stall, meter.longestMs());
        w.close();
        closeStall = std::max(closeStall, w.closeStallMs);
        state.ResumeTiming();
    }
    state.counters["longestStallMs"] = stall;
    state.counters["allLoadedMs"] = allLoaded;
    state.counters["closeStallMs"] = closeStall;
}
BENCHMARK(BM_StartUpToUsableHome)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SwitchSpreadsheet(benchmark::State& state) {
    World& w = world();
    w.open();
    if (!eventually([&] { return w.usable(kDemo); }) || !w.allLoaded())
        state.SkipWithError("the home screen did not become usable");
    auto* selector = w.home->findChild<QComboBox*>(QStringLiteral("spreadsheetSelector"));
    double stall = 0;
    int turn = 0;
    for (auto _ : state) {
        const QString name = w.names[turn++ % w.names.size()];
        bench::StallMeter meter;
        const int index = selector->findText(name);
        selector->setCurrentIndex(index);
        emit selector->activated(index);
        if (!eventually([&] { return w.usable(name); })) state.SkipWithError("the switch did not end");
        stall = std::max(stall, meter.longestMs());
    }
    state.counters["longestStallMs"] = stall;
    w.close();
}
BENCHMARK(BM_SwitchSpreadsheet)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv(gridlark::kTestModeVariable, "1");
    QApplication app(argc, argv);
    gridlark::test::installTestSeams();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tidyWorld();
    std::_Exit(0);
}

// The users' administration page against the real local service: how long the window is held up
// when one more page of users arrives while scrolling, with 100, 500, 1,000, 5,000 and 10,000 users
// already on the list, and then while the list scrolls from top to bottom, is resized, and is
// filtered by a keystroke. Scrolling through many users must not make each page dearer than the
// last. Every user has a long, accented name and address of their own.
// Needs a session bus with an unlocked keyring, as the tests do (scripts/test runs them so).
#include "admin/users_admin_page.h"
#include "platform/environment.h"
#include "platform/preferences.h"
#include "platform/wait.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "utils/home_screen_notices.h"
#include "stall_meter.h"
#include "support/test_seams.h"
#include "support/test_server.h"
#include "app/main_window.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <ctime>
#include <memory>

using namespace gridlark;
using gridlark::test::TestServer;
using gridlark::test::TestServerOptions;

namespace {

constexpr int kMostShown = 10000;

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(600)) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) processEventsFor(std::chrono::milliseconds(1));
    return done();
}

struct World {
    TestServer server{TestServerOptions{.seed = "users"}};
    std::unique_ptr<MainWindow> window;

    World() {
        Preferences::setString(UrlService::kAddressSetting, server.origin());
        UrlService::_instance().resetForTests();
        HomeScreenNotices::install(nullptr);
        const auto admin = server.admin();
        // Enough users for the longest list and the page that follows it.
        for (int i = 0; i < kMostShown + 40; ++i) {
            const std::string name = "member" + std::to_string(100000 + i);
            const std::string username = "Hélène-Françoise Dupré-Lefèvre de la Noë " + std::to_string(100000 + i);
            const nlohmann::json body{{"username", username},
                                      {"email", name + "@ateliers-generaux-de-lorraine.example.com"},
                                      {"password", "pw-123456"}};
            if (server.request("POST", "users", admin.token, body.dump()).status != 200) std::abort();
        }
        window = std::make_unique<MainWindow>(QStringLiteral("en"));
        window->resize(1280, 800);
        window->show();
    }

    std::shared_ptr<CloudAccount> adminAccount() {
        const auto session = server.admin();
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(session.token, session.username, session.email, QStringLiteral("ROLE_ADMIN"));
        return std::make_shared<CloudAccount>(session.email, sign);
    }
};

World& world() {
    static World w;
    return w;
}

// The longest pause of the event loop while `work` runs, in milliseconds; with `cpuMs`, also the
// most processor time this thread spent between two turns of the loop: the pause the page's own
// work makes, whatever other processes take of the cores meanwhile.
double pauseOf(const std::function<void()>& work, double* cpuMs = nullptr) {
    const auto threadNs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    qint64 last = threadNs();
    qint64 busiest = 0;
    QTimer turns;
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const qint64 now = threadNs();
        busiest = std::max(busiest, now - last);
        last = now;
    });
    turns.start(0);
    bench::StallMeter meter;
    work();
    busiest = std::max(busiest, threadNs() - last);
    if (cpuMs) *cpuMs = std::max(*cpuMs, double(busiest) / 1e6);
    return meter.longestMs();
}

void BM_OnePageMoreAfterShown(benchmark::State& state) {
    World& w = world();
    const int shown = int(state.range(0));
    double page = 0, scroll = 0, resize = 0, keystroke = 0;
    double pageCpu = 0, scrollCpu = 0, resizeCpu = 0, keystrokeCpu = 0;
    for (auto _ : state) {
        auto* users = new UsersAdminPage(w.adminAccount());
        spawn([](Navigator* nav, QWidget* p) -> Task<void> { co_await nav->push(p); }(w.window->navigator(), users));
        if (!eventually([&] { return !users->loading() && !users->users().isEmpty(); }))
            state.SkipWithError("the first page did not come");
        state.PauseTiming();
        while (users->users().size() < shown) waitTask(users->loadMoreUsers());
        processEventsFor(std::chrono::milliseconds(20));
        state.ResumeTiming();
        page = std::max(page, pauseOf(
                                  [&] {
                                      waitTask(users->loadMoreUsers());
                                      processEventsFor(std::chrono::milliseconds(20));
                                  },
                                  &pageCpu));
        state.PauseTiming();
        auto* list = users->findChild<QAbstractScrollArea*>(QStringLiteral("usersList"));
        // From the top to the bottom a screen at a time; the page that the bottom asks for may come.
        scroll = std::max(scroll, pauseOf(
                                      [&] {
                                          QScrollBar* bar = list->verticalScrollBar();
                                          bar->setValue(0);
                                          processEventsFor(std::chrono::milliseconds(1));
                                          for (int at = 0; at < bar->maximum(); at += bar->pageStep()) {
                                              bar->setValue(at);
                                              processEventsFor(std::chrono::milliseconds(1));
                                          }
                                      },
                                      &scrollCpu));
        resize = std::max(resize, pauseOf(
                                      [&] {
                                          for (const QSize size : {QSize(700, 800), QSize(1280, 800)}) {
                                              w.window->resize(size);
                                              processEventsFor(std::chrono::milliseconds(20));
                                          }
                                      },
                                      &resizeCpu));
        // One letter typed in the filter: after the pause in typing, the first matching page
        // replaces the list.
        keystroke = std::max(
            keystroke,
            pauseOf(
                [&] {
                    users->findChild<QLineEdit*>(QStringLiteral("usersFilter"))->setText(QStringLiteral("member1000"));
                    if (!eventually([&] {
                            return users->appliedFilter() == QStringLiteral("member1000") && !users->loading();
                        }))
                        state.SkipWithError("the filtered page did not come");
                    processEventsFor(std::chrono::milliseconds(20));
                },
                &keystrokeCpu));
        state.ResumeTiming();
        w.window->navigator()->pop();
        processEventsFor(std::chrono::milliseconds(20));
    }
    state.counters["longestStallMs"] = page;
    state.counters["scrollStallMs"] = scroll;
    state.counters["resizeStallMs"] = resize;
    state.counters["keystrokeStallMs"] = keystroke;
    state.counters["pageCpuMs"] = pageCpu;
    state.counters["scrollCpuMs"] = scrollCpu;
    state.counters["resizeCpuMs"] = resizeCpu;
    state.counters["keystrokeCpuMs"] = keystrokeCpu;
}
BENCHMARK(BM_OnePageMoreAfterShown)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(kMostShown)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv(gridlark::kTestModeVariable, "1");
    QApplication app(argc, argv);
    gridlark::test::installTestSeams();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::_Exit(0);
}

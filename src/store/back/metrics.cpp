/*
 * Runs one coroutine loop that reports the usage counters, then waits for the period or until
 * stop() wakes it. init() ends any earlier loop, sets the link and calls start(), which gives the
 * new loop its own Run. Each pass goes through cycle(), which decides whether to report, and
 * report(), which stores the answer's durations and version. updateAvailable() then compares that
 * version with the running one and the one the user skipped.
 */
#include "store/back/metrics.h"

#include "platform/environment.h"
#include "platform/preferences.h"
#include "errors/stack_trace.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/metrics_service.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <coroutine>
#include <limits>
#include <utility>

namespace gridlark {

namespace {

// One wait of the loop: ends when its period has passed or when the loop is woken up, whichever
// comes first.
struct Wait {
    // Set by the first finish(); later calls do nothing, so the timer and wakeUp() may both end
    // the same wait without resuming the loop twice.
    bool done = false;
    std::coroutine_handle<> waiter;

    void finish() {
        if (done) return;
        done = true;
        if (auto next = std::exchange(waiter, {})) {
            // Resumed from the event loop, never inside the stack of whoever ended the wait.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [next]() { next.resume(); }, Qt::QueuedConnection);
        }
    }
};

struct WaitAwaiter {
    // A plain pointer: the waiting coroutine keeps the wait alive through a local.
    Wait* wait;
    // A wait finished before it was awaited had no handle to resume, so the coroutine must go on
    // without suspending or it would hang.
    bool await_ready() const noexcept { return wait->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { wait->waiter = h; }
    void await_resume() const noexcept {}
};

// Holds the wait weakly: when wakeUp() ends it early, this timer still sleeps to its end and then
// finds nothing to finish.
Task<void> finishAfter(std::chrono::milliseconds duration, std::weak_ptr<Wait> weak) {
    co_await sleepFor(duration);
    if (auto wait = weak.lock()) wait->finish();
}

class CloudMetricsLink : public MetricsLink {
public:
    explicit CloudMetricsLink(std::shared_ptr<CloudBackStore> store) : store_(std::move(store)) {}

    bool serviceAvailable() const override {
        const auto& global = store_->globalState();
        return global && global->available();
    }

    bool canReport() const override { return serviceAvailable() && store_->globalState()->account; }

    // Call only when canReport() is true, as the account is read from the global state without a
    // check. The local copies keep the store and the service alive while the call is suspended.
    Task<MetricsResponse> sendMetrics(MetricsRequest request) override {
        auto store = store_;
        // Made at the first report, for the account signed in then.
        if (!service_) service_ = std::make_shared<MetricsService>(store->globalState()->account);
        auto service = service_;
        auto call = service->sendMetrics(std::move(request));
        auto framed = store->callService<MetricsResponse>(std::move(call));
        co_return co_await std::move(framed);
    }

private:
    std::shared_ptr<CloudBackStore> store_;
    std::shared_ptr<MetricsService> service_;
};

// A period of 0 becomes 5, and 7200 becomes 3600.
int boundedDuration(int seconds) { return std::clamp(seconds, Metrics::kMinDuration, Metrics::kMaxDuration); }

}  // namespace

// One run of the loop, from start to stop; a restarted loop gets a new one, so a loop that is
// still finishing never sees the next run's flag.
struct Metrics::Run {
    bool running = true;
    // Never cleared, so after a wake-up waitFor() returns at once for the rest of this run.
    bool wokenUp = false;
    std::shared_ptr<Wait> current;

    void wakeUp() {
        wokenUp = true;
        if (current) current->finish();
    }

    Task<void> waitFor(std::chrono::milliseconds duration) {
        // The wake-up can come while a report is in progress and no wait exists yet; without this
        // check the loop would then sleep a whole period before ending.
        if (wokenUp) co_return;
        // The local owns the wait until the coroutine resumes, which WaitAwaiter's plain pointer
        // relies on; current only lets wakeUp() reach it.
        auto wait = std::make_shared<Wait>();
        current = wait;
        spawn(finishAfter(duration, wait));
        co_await WaitAwaiter{wait.get()};
        current.reset();
    }
};

Metrics& Metrics::_instance() {
    static Metrics instance;
    return instance;
}

namespace {
std::atomic<bool>& reportsMocked() {
    static std::atomic<bool> mocked{false};
    return mocked;
}
}  // namespace

void Metrics::setReportsMocked(bool mocked) { reportsMocked().store(mocked); }

// The override wins in both directions: set to false, it turns real reports on even when the
// process-wide flag mocks them.
bool Metrics::testMode() const { return testModeOverride_.value_or(reportsMocked().load()); }

// run_ stays set after stop(), so its presence alone does not mean that a loop is running.
bool Metrics::isRunning() const { return run_ && run_->running; }

Task<void> Metrics::init(std::shared_ptr<CloudBackStore> backStore) {
    std::shared_ptr<MetricsLink> link;
    // A null back store gives a null link: the loop still runs, but its passes send nothing.
    if (backStore) link = std::make_shared<CloudMetricsLink>(std::move(backStore));
    auto starting = init(std::move(link));
    co_await std::move(starting);
}

Task<void> Metrics::init(std::shared_ptr<MetricsLink> link) {
    if (isRunning()) {
        auto stopping = stop();
        co_await std::move(stopping);
    }
    // Must come after stop(), which clears backStore_, and before start(), whose loop reads it at
    // its first pass.
    backStore_ = std::move(link);
    _loadSkippedVersion();
    const QString version = gridlark::appVersion();
    // An unknown version counts as the lowest, so a named "1.2.0" compares as newer.
    appVersion = version.isEmpty() ? QStringLiteral("0.0.0") : version;
    start();
}

// Expects that no loop is running, since it replaces run_ and loop_ without ending them; init()
// awaits stop() first.
void Metrics::start() {
    Logger::debug(QStringLiteral("Metrics start "));
    run_ = std::make_shared<Run>();
    loop_.emplace(thread(run_));
}

// A report already in progress is not cancelled: the loop ends once that call has returned or
// failed.
Task<void> Metrics::stop() {
    Logger::debug(QStringLiteral("Metrics stop "));
    backStore_.reset();
    auto run = run_;
    if (run) {
        // Waking alone would not end the loop: with wokenUp set and running still true, it would
        // start pass after pass without waiting.
        run->running = false;
        run->wakeUp();
    }
    if (loop_) {
        // Moved out before the wait so that loop_ is already empty while this coroutine is
        // suspended.
        auto loop = std::move(*loop_);
        loop_.reset();
        co_await std::move(loop);
    }
}

// The first pass runs without a leading wait. The link is read anew at each pass, while the run is
// held by the coroutine itself.
Task<void> Metrics::thread(std::shared_ptr<Run> run) {
    while (run->running) {
        auto pass = cycle(backStore_);
        co_await std::move(pass);
        if (!run->running) break;
        auto wait = run->waitFor(period);
        co_await std::move(wait);
    }
}

// Exceptions end here, so a failed report is logged and the loop tries again after the next
// period.
Task<void> Metrics::cycle(std::shared_ptr<MetricsLink> link) {
    try {
        Logger::debug(QStringLiteral("Metrics backstore ") +
                      (link ? (link->serviceAvailable() ? QStringLiteral("true") : QStringLiteral("false"))
                            : QStringLiteral("null")));
        if ((GRIDLARK_CLOUD_MODE || testMode()) && link && link->canReport()) {
            if (testMode()) {
                if (mockOnce_) {
                    mockOnce_ = false;
                    // Set directly, below kMinDuration, because boundedDuration() would raise it
                    // to 5. Later mocked passes leave the durations alone.
                    dataDuration = 1;
                    Logger::debug(QStringLiteral("Metrics are mocked under test mode"));
                }
            } else {
                auto sending = report(link);
                co_await std::move(sending);
            }
        }
    } catch (const std::exception& e) {
        std::optional<QString> stack;
        // The exception's own trace is preferred; one captured here shows only where it was
        // caught.
        if (const auto* own = dynamic_cast<const AppException*>(&e); own && !own->stackTrace().isEmpty())
            stack = own->stackTrace().toString();
        else
            stack = StackTrace::capture().toString();
        Logger::error(QStringLiteral("getMetrics : ") + errorText(e), stack);
    } catch (...) {
        Logger::error(QStringLiteral("getMetrics : Unknown error"), StackTrace::capture().toString());
    }
    // Cleared after a failed or skipped report too, so those counts are not carried over.
    // nbSyncFiles stays, being the result of the last media pass and not a running count.
    nbFrontFiles = 0;
    nbDataRequests = 0;
    nbFileRequests = 0;
}

Task<void> Metrics::report(std::shared_ptr<MetricsLink> link) {
    MetricsRequest request;
    request.platform = testMode() ? QStringLiteral("test") : QStringLiteral("windows");
    request.backstoreType = QStringLiteral("cloud");
    request.nbFrontFiles = QString::number(nbFrontFiles);
    request.nbSyncFiles = QString::number(nbSyncFiles);
    request.nbDataRequests = QString::number(nbDataRequests);
    request.nbFileRequests = QString::number(nbFileRequests);
    auto sending = link->sendMetrics(std::move(request));
    // If this throws, the durations and the last version keep their earlier values.
    const MetricsResponse answer = co_await std::move(sending);
    dataDuration = boundedDuration(answer.dataDuration);
    syncDuration = boundedDuration(answer.syncDuration);
    if (answer.lastAppVersion) lastAppVersion = *answer.lastAppVersion;
}

void Metrics::_loadSkippedVersion() {
    skippedAppVersion_ = Preferences::getString(QString::fromLatin1(kSkippedVersionKey));
}

bool Metrics::updateAvailable() const {
    if (!lastAppVersion || !appVersion) return false;
    // Only the exact version is skipped: after skipping "2.1.0", a later "2.2.0" is offered again.
    if (skippedAppVersion_ == lastAppVersion) return false;
    return _compareVersions(*appVersion, *lastAppVersion) < 0;
}

void Metrics::skipVersion(QString version) {
    skippedAppVersion_ = version;
    Preferences::setString(QString::fromLatin1(kSkippedVersionKey), version);
}

int Metrics::_compareVersions(const QString& a, const QString& b) {
    const auto parts = [](const QString& version) {
        QList<qint64> numbers;
        for (const QString& part : version.split(QLatin1Char('.'))) {
            bool ok = false;
            // Build numbers may pass the int range (date-like parts): read them as 64-bit.
            const qint64 value = part.toLongLong(&ok);
            numbers.append(ok ? value : 0);
        }
        return numbers;
    };
    const QList<qint64> left = parts(a);
    const QList<qint64> right = parts(b);
    const qsizetype length = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < length; ++i) {
        // The shorter version is filled with zeros: "1.2" equals "1.2.0", and against "1.2.3" the
        // third parts give 0 - 3 = -3. Parts compare as numbers, so "1.10" is above "1.9".
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        // Clamping keeps the sign; a plain cast would turn a difference of 4294967296 into 0,
        // which reads as equal.
        if (x != y)
            return int(std::clamp<qint64>(x - y, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
    return 0;
}

// The values repeat the field initialisers of the class and must change with them. The stored
// preference and the process-wide mock flag are left as they are.
void Metrics::resetForTests() {
    backStore_.reset();
    run_.reset();
    loop_.reset();
    nbFrontFiles = 0;
    nbSyncFiles = -1;
    nbDataRequests = 0;
    nbFileRequests = 0;
    dataDuration = 20;
    syncDuration = 20;
    lastAppVersion.reset();
    appVersion.reset();
    skippedAppVersion_.reset();
    mockOnce_ = true;
    testModeOverride_.reset();
}

}  // namespace gridlark

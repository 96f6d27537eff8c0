/*
 * Runs coroutine tasks detached and supplies the clock that waits go through. A spawned task is
 * wrapped in a coroutine that logs whatever it throws. Sleeps and time readings go to the clock
 * held in one shared slot, which starts as the system clock and can be swapped while the program
 * runs.
 */
#include "platform/async.h"

#include "platform/logger.h"

#include <QDateTime>
#include <qcoro/qcorotimer.h>

#include <exception>

namespace gridlark {

namespace {

// Takes the task by value so that this coroutine's frame owns it until it finishes, even though
// the caller keeps nothing.
Task<void> guarded(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("Uncaught error in a background task: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        Logger::error(QStringLiteral("Uncaught error in a background task"));
    }
}

class SystemClock final : public Clock {
public:
    Task<void> sleep(std::chrono::milliseconds duration) override { co_await QCoro::sleepFor(duration); }
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 elapsedMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

std::shared_ptr<Clock>& clockSlot() {
    static std::shared_ptr<Clock> clock = systemClock();
    return clock;
}

}  // namespace

void spawn(Task<void> task) {
    // The wrapper starts eagerly; dropping its Task lets it run to the end and free itself.
    guarded(std::move(task));
}

std::shared_ptr<Clock> systemClock() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<Clock> currentClock() { return clockSlot(); }

void setClock(std::shared_ptr<Clock> clock) { clockSlot() = clock ? std::move(clock) : systemClock(); }

Task<void> sleepFor(std::chrono::milliseconds duration) {
    // The local pointer keeps this clock alive through the wait, even if setClock() replaces it
    // meanwhile.
    auto clock = currentClock();
    co_await clock->sleep(duration);
}

Task<void> yieldToEventLoop() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

}  // namespace gridlark

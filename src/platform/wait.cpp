#include "platform/wait.h"

#include <QThread>
#include <QTimer>

namespace gridlark::detail {

// The time-limited form of processEvents never sleeps (it drops WaitForMoreEvents), so a wait
// built on it spins a whole core away from the workers it waits for. The blocking form sleeps
// until an event comes; a ticking timer is the event that brings the loop back to the clock.
void sleepUntilEvent(int tickMs) {
    QTimer tick;
    tick.start(tickMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void pumpUntil(const bool& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done) {
        if (timer.elapsed() > timeout.count()) throw WaitTimeout("task did not finish in time");
        sleepUntilEvent(10);
    }
}

}  // namespace gridlark::detail

namespace gridlark {

Task<void> detail::captureVoid(Task<void> task, std::shared_ptr<std::exception_ptr> error, std::shared_ptr<bool> done) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

void waitTask(Task<void> task, std::chrono::milliseconds timeout) {
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    detail::captureVoid(std::move(task), error, done);
    detail::pumpUntil(*done, timeout);
    if (*error) std::rethrow_exception(*error);
}

void processEventsFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) detail::sleepUntilEvent(5);
}

}  // namespace gridlark

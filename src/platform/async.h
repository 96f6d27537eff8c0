#pragma once
// Coroutine vocabulary of the whole system: every operation that touches the disk, the network
// or a lock returns a Task and is awaited on the UI thread's event loop.
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace gridlark {

template <typename T = void>
using Task = QCoro::Task<T>;

// Runs a task detached ("started and not awaited"). An exception it throws is logged through
// Logger::error instead of vanishing with the dropped task.
void spawn(Task<void> task);

// Waits and periods go through one replaceable clock so tests can run loops in virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Task<void> sleep(std::chrono::milliseconds duration) = 0;
    virtual qint64 nowMs() const = 0;  // milliseconds since the epoch
    // Milliseconds from an arbitrary start that never goes back, for durations and expiries: the
    // wall clock jumps when the user or the network sets it. A virtual clock only ever moves
    // forward unless a test sets it back, so its own reading serves unless it says otherwise.
    virtual qint64 elapsedMs() const { return nowMs(); }
};

// The real clock: a Qt timer.
std::shared_ptr<Clock> systemClock();
// The clock in use; tests install a virtual one.
std::shared_ptr<Clock> currentClock();
void setClock(std::shared_ptr<Clock> clock);

Task<void> sleepFor(std::chrono::milliseconds duration);
// Resumes at the next turn of the event loop, whatever the clock: a long piece of work on the UI
// thread lets the window answer between its slices.
Task<void> yieldToEventLoop();
inline qint64 nowMs() { return currentClock()->nowMs(); }
inline qint64 elapsedMs() { return currentClock()->elapsedMs(); }

}  // namespace gridlark

/*
 * Parks each sleep as a coroutine handle with its due time; advance() resumes those that fall due,
 * setting now_ to each one's end on the way.
 */
#include "manual_clock.h"

#include <QCoreApplication>
#include <algorithm>

namespace gridlark::test {

Task<void> ManualClock::sleep(std::chrono::milliseconds duration) { co_await Wait{this, now_ + duration.count()}; }

void ManualClock::advance(std::chrono::milliseconds by) {
    const qint64 target = now_ + by.count();
    QCoreApplication::processEvents();
    for (;;) {
        auto next = std::min_element(sleepers_.begin(), sleepers_.end(), [](const Sleeper& a, const Sleeper& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == sleepers_.end() || next->due > target) break;
        const Sleeper woken = *next;
        // Erased before resuming: the woken coroutine may sleep again and grow sleepers_, which
        // can invalidate the iterator.
        sleepers_.erase(next);
        now_ = woken.due;
        woken.handle.resume();
        QCoreApplication::processEvents();
    }
    now_ = target;
}

}  // namespace gridlark::test

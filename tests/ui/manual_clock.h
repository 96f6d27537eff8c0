#pragma once
// A clock whose sleeps wait until the test moves time past their end: a widget's countdown can be
// watched before and after it runs out.
#include "platform/async.h"

#include <chrono>
#include <coroutine>
#include <memory>
#include <vector>

namespace gridlark::test {

class ManualClock : public Clock {
public:
    Task<void> sleep(std::chrono::milliseconds duration) override;
    qint64 nowMs() const override { return now_; }
    // Moves time forward, waking each sleep that ends on the way in the order they end, and lets
    // the event loop run after each.
    void advance(std::chrono::milliseconds by);

private:
    struct Sleeper {
        qint64 due;
        quint64 order;
        std::coroutine_handle<> handle;
    };
    struct Wait {
        ManualClock* clock;
        qint64 due;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            clock->sleepers_.push_back({due, clock->nextOrder_++, handle});
        }
        void await_resume() const noexcept {}
    };

    qint64 now_ = 1'700'000'000'000;
    quint64 nextOrder_ = 0;
    std::vector<Sleeper> sleepers_;
};

// Installs a manual clock for the lifetime of the object. Sleeps still pending at the end never
// wake.
class ScopedManualClock {
public:
    ScopedManualClock() : clock_(std::make_shared<ManualClock>()) { setClock(clock_); }
    ~ScopedManualClock() { setClock(nullptr); }
    void advance(std::chrono::milliseconds by) { clock_->advance(by); }

private:
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace gridlark::test

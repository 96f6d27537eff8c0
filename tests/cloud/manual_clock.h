#pragma once
// A clock whose time moves only when the test advances it: sleeps end when their deadline is
// passed. Lets a test decide which of two waits ends first.
#include "platform/async.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <vector>

namespace gridlark::test {

class ManualClock : public Clock {
    struct Sleeper {
        qint64 deadline;
        std::coroutine_handle<> handle;
    };
    struct Awaiter {
        ManualClock* clock;
        qint64 deadline;
        bool await_ready() const noexcept { return deadline <= clock->now_; }
        void await_suspend(std::coroutine_handle<> h) { clock->sleepers_.push_back({deadline, h}); }
        void await_resume() const noexcept {}
    };

public:
    Task<void> sleep(std::chrono::milliseconds duration) override { co_await Awaiter{this, now_ + duration.count()}; }
    qint64 nowMs() const override { return now_; }

    // Moves the time on; the sleeps now due resume from the event loop.
    void advance(std::chrono::milliseconds by) {
        now_ += by.count();
        std::vector<Sleeper> waiting;
        for (const auto& s : sleepers_) {
            if (s.deadline <= now_) {
                auto h = s.handle;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
            } else {
                waiting.push_back(s);
            }
        }
        sleepers_ = std::move(waiting);
    }
    int pendingSleeps() const { return int(sleepers_.size()); }

private:
    qint64 now_ = 0;
    std::vector<Sleeper> sleepers_;
};

}  // namespace gridlark::test

#include "platform/async_signal.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <deque>

namespace gridlark {

struct AsyncSignal::State {
    std::deque<std::coroutine_handle<>> waiters;
};

struct AsyncSignal::Awaiter {
    // A plain pointer, as in AsyncMutex: next() keeps the state alive while it waits.
    State* state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
    void await_resume() const noexcept {}
};

AsyncSignal::AsyncSignal() : state_(std::make_shared<State>()) {}

AsyncSignal::~AsyncSignal() { notifyAll(); }

Task<void> AsyncSignal::next() {
    std::shared_ptr<State> state = state_;
    co_await Awaiter{state.get()};
}

void AsyncSignal::notifyAll() {
    std::deque<std::coroutine_handle<>> waiters = std::exchange(state_->waiters, {});
    // Resumed from the event loop, never inside the stack of whoever notified.
    for (const auto next : waiters)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [next]() { next.resume(); }, Qt::QueuedConnection);
}

int AsyncSignal::waiting() const { return int(state_->waiters.size()); }

}  // namespace gridlark

#include "platform/async_mutex.h"

#include <QMetaObject>
#include <QCoreApplication>

namespace gridlark {

struct AsyncMutex::State {
    bool locked = false;
    std::deque<std::coroutine_handle<>> waiters;

    void release() {
        if (waiters.empty()) {
            locked = false;
            return;
        }
        // Ownership passes straight to the oldest waiter, so a newer lock() cannot overtake it.
        auto next = waiters.front();
        waiters.pop_front();
        // Resume from the event loop, never inside the releasing coroutine's stack.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [next]() { next.resume(); }, Qt::QueuedConnection);
    }
};

struct AsyncMutex::Awaiter {
    // A plain pointer: lock() keeps the state alive. GCC 12 frees a co_await operand's
    // shared_ptr member while the coroutine is still suspended on it (use after free on resume).
    State* state;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        if (!state->locked) {
            state->locked = true;
            return false;  // take it now without suspending
        }
        state->waiters.push_back(h);
        return true;
    }
    void await_resume() const noexcept {}
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto state = std::move(state_)) state->release();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    auto state = state_;
    co_await Awaiter{state.get()};
    co_return Guard(state);
}

bool AsyncMutex::isLocked() const { return state_->locked; }

int AsyncMutex::waiting() const { return int(state_->waiters.size()); }

}  // namespace gridlark

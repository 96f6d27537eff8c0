#pragma once
// An asynchronous lock for coroutines on one thread: one critical section at a time, granted
// strictly in request order, not re-entrant (a second lock() by the holder waits like any other).
#include "platform/async.h"

#include <coroutine>
#include <deque>
#include <memory>

namespace gridlark {

class AsyncMutex {
    struct State;

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        // Releases early; the destructor then does nothing.
        void unlock();
        bool ownsLock() const { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with the guard once every earlier request has released the lock.
    Task<Guard> lock();
    bool isLocked() const;
    // Number of coroutines waiting behind the holder.
    int waiting() const;

private:
    struct Awaiter;
    std::shared_ptr<State> state_;
};

}  // namespace gridlark

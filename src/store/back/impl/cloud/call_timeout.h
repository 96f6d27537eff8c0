#pragma once
// Waits for a started task for at most a given time. When the time is up the wait ends with a
// TimeoutException; the task is not cancelled and its late result is dropped. The time goes
// through the injectable clock.
#include "platform/async.h"
#include "errors/back_store_exceptions.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace gridlark {

namespace detail {

template <typename T>
struct TimeoutRace {
    using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Slot> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;

    void finish() {
        done = true;
        if (auto next = std::exchange(waiter, {})) {
            // Resumed from the event loop, never inside the finishing coroutine's stack.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [next]() { next.resume(); }, Qt::QueuedConnection);
        }
    }
};

template <typename T>
struct TimeoutRaceAwaiter {
    // A plain pointer: the waiting coroutine keeps the race alive through a local.
    TimeoutRace<T>* race;
    bool await_ready() const noexcept { return race->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { race->waiter = h; }
    void await_resume() const noexcept {}
};

template <typename T>
Task<void> runRace(Task<T> task, std::shared_ptr<TimeoutRace<T>> race) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            if (!race->done) race->value.emplace();
        } else {
            auto result = co_await std::move(task);
            if (!race->done) race->value.emplace(std::move(result));
        }
    } catch (...) {
        if (!race->done) race->error = std::current_exception();
    }
    if (!race->done) race->finish();
}

// Waits in slices of at most a second and ends as soon as the race is over: a timer waiting out
// the whole limit after every call would leave thousands registered when calls follow each other
// quickly (a queue sent record after record), and each new timer is slower to register.
inline constexpr std::chrono::milliseconds kTimeoutSlice{1000};

template <typename T>
Task<void> expireRace(std::weak_ptr<TimeoutRace<T>> weak, std::chrono::milliseconds limit, QString message) {
    const qint64 deadline = nowMs() + limit.count();
    while (true) {
        {
            auto race = weak.lock();
            if (!race || race->done) co_return;
        }
        const qint64 left = deadline - nowMs();
        if (left <= 0) break;
        co_await sleepFor(std::min(std::chrono::milliseconds(left), kTimeoutSlice));
    }
    auto race = weak.lock();
    if (!race || race->done) co_return;
    race->error = std::make_exception_ptr(TimeoutException(message));
    race->finish();
}

}  // namespace detail

template <typename T>
Task<T> withTimeout(Task<T> task, std::chrono::milliseconds limit, QString message) {
    auto race = std::make_shared<detail::TimeoutRace<T>>();
    detail::runRace<T>(std::move(task), race);
    if (!race->done) detail::expireRace<T>(race, limit, std::move(message));
    co_await detail::TimeoutRaceAwaiter<T>{race.get()};
    if (race->error) std::rethrow_exception(race->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*race->value);
}

}  // namespace gridlark

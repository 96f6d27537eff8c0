#pragma once
// Waits for a started task for at most a given time. When the time is up the wait ends with a
// TimeoutException; the task is not cancelled and its late result is dropped. The time goes
// through the injectable clock.
#include "platform/async.h"
#include "errors/back_store_exceptions.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <exception>
#include <limits>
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
    // On the real clock: the timer that ends the wait, stopped as soon as the race is over.
    std::unique_ptr<QTimer> expiry;

    void finish() {
        done = true;
        if (expiry) expiry->stop();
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

// On the real clock one timer per call, stopped when the call ends: calls that follow each other
// quickly (a queue sent record after record) leave no timers behind to wait out their limits.
// The race outlives any firing of the timer: the running task holds it until it is done, and
// the timer is stopped by then.
template <typename T>
void armExpiry(const std::shared_ptr<TimeoutRace<T>>& race, std::chrono::milliseconds limit, QString message) {
    race->expiry = std::make_unique<QTimer>();
    race->expiry->setSingleShot(true);
    QObject::connect(race->expiry.get(), &QTimer::timeout,
                     [weak = std::weak_ptr<TimeoutRace<T>>(race), message = std::move(message)] {
                         auto held = weak.lock();
                         if (!held || held->done) return;
                         held->error = std::make_exception_ptr(TimeoutException(message));
                         held->finish();
                     });
    constexpr std::chrono::milliseconds kLongest{std::numeric_limits<int>::max()};
    race->expiry->start(std::min(limit, kLongest));
}

// On an injected clock the wait goes through its sleeps, in slices of at most a second and ends as soon as the race is
// over: a timer waiting out the whole limit after every call would leave thousands registered when calls follow each
// other quickly (a queue sent record after record), and each new timer is slower to register.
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
    if (!race->done) {
        if (currentClock() == systemClock())
            detail::armExpiry<T>(race, limit, std::move(message));
        else
            detail::expireRace<T>(race, limit, std::move(message));
    }
    co_await detail::TimeoutRaceAwaiter<T>{race.get()};
    if (race->error) std::rethrow_exception(race->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*race->value);
}

}  // namespace gridlark

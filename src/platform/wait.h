#pragma once
// Synchronous wait on a task for tests, benchmarks and the entry point: runs the event loop
// until the task ends, rethrows its exception, and fails after a time-out instead of hanging.
#include "platform/async.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <stdexcept>

namespace gridlark {

class WaitTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
template <typename T>
Task<void> captureInto(Task<T> task, std::shared_ptr<std::optional<T>> out, std::shared_ptr<std::exception_ptr> error,
                       std::shared_ptr<bool> done) {
    try {
        out->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
Task<void> captureVoid(Task<void> task, std::shared_ptr<std::exception_ptr> error, std::shared_ptr<bool> done);
void pumpUntil(const bool& done, std::chrono::milliseconds timeout);
void sleepUntilEvent(int tickMs);
}  // namespace detail

template <typename T>
T waitTask(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Shared state: on a time-out the capture keeps running after this frame is gone.
    auto out = std::make_shared<std::optional<T>>();
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    detail::captureInto<T>(std::move(task), out, error, done);
    detail::pumpUntil(*done, timeout);
    if (*error) std::rethrow_exception(*error);
    return std::move(**out);
}

void waitTask(Task<void> task, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the event loop for a while (lets queued work and timers run).
void processEventsFor(std::chrono::milliseconds duration);

}  // namespace gridlark

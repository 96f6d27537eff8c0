#pragma once
// Heavy pure work on a worker thread, awaited from the UI thread: the work gets its inputs by
// value (immutable, or owned by it alone) and its result is handed back whole once it is done.
// An exception it throws is thrown again to the awaiting coroutine.
//
// Include only in source files: it brings in QtConcurrent and QCoro's future support.
#include "platform/async.h"
#include "platform/worker_pool.h"

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace gridlark {

namespace detail {
// What a work gave: its result, or what it threw.
template <typename Result>
struct WorkOutcome {
    // Held by pointer: the future's result store copies what it holds.
    std::shared_ptr<Result> value;
    std::exception_ptr error;
};
template <typename Work>
WorkOutcome<std::invoke_result_t<Work&>> outcomeOf(Work& work) {
    WorkOutcome<std::invoke_result_t<Work&>> outcome;
    try {
        outcome.value = std::make_shared<std::invoke_result_t<Work&>>(work());
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}
}  // namespace detail

template <typename Work>
Task<std::invoke_result_t<Work&>> runOnWorker(Work work) {
    using Result = std::invoke_result_t<Work&>;
    QFuture<detail::WorkOutcome<Result>> future =
        QtConcurrent::run(workerPool(), [work = std::move(work)]() mutable { return detail::outcomeOf(work); });
    detail::WorkOutcome<Result> outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    Result result = std::move(*outcome.value);
    co_return result;
}

// The same on a thread of its own, beside the workers: for short work someone waits for (the
// answer to a keystroke), which must not queue behind long work that fills every worker.
template <typename Work>
Task<std::invoke_result_t<Work&>> runBesideWorkers(Work work) {
    using Result = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<QPromise<detail::WorkOutcome<Result>>>();
    QFuture<detail::WorkOutcome<Result>> future = promise->future();
    promise->start();
    // Shared, not moved into the thread: a thread that cannot be made has already taken what it was
    // given, and the worker that runs the work then needs it whole.
    auto run = std::make_shared<std::function<void()>>();
    *run = [promise, work = std::make_shared<Work>(std::move(work))] {
        promise->addResult(detail::outcomeOf(*work));
        promise->finish();
    };
    try {
        std::thread([run] { (*run)(); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: a worker's turn then.
        static_cast<void>(QtConcurrent::run(workerPool(), [run] { (*run)(); }));
    }
    detail::WorkOutcome<Result> outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    Result result = std::move(*outcome.value);
    co_return result;
}

}  // namespace gridlark

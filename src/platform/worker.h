#pragma once
// Heavy pure work on a worker thread, awaited from the UI thread: the work gets its inputs by
// value (immutable, or owned by it alone) and its result is handed back whole once it is done.
// An exception it throws is thrown again to the awaiting coroutine.
//
// Include only in source files: it brings in QtConcurrent and QCoro's future support.
#include "platform/async.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace gridlark {

template <typename Work>
Task<std::invoke_result_t<Work&>> runOnWorker(Work work) {
    using Result = std::invoke_result_t<Work&>;
    // Held by pointer: the future's result store copies what it holds.
    struct Outcome {
        std::shared_ptr<Result> value;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            outcome.value = std::make_shared<Result>(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    Result result = std::move(*outcome.value);
    co_return result;
}

}  // namespace gridlark

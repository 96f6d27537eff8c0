#pragma once
// Coroutines waiting on one thread for something another piece of code makes happen (a schema
// loaded, a store stopped): each awaits the next notifyAll() and then checks its condition again.
#include "platform/async.h"

#include <memory>

namespace gridlark {

class AsyncSignal {
    struct State;

public:
    AsyncSignal();
    // Waiters still suspended are resumed as by notifyAll(): each checks that what it waits on is
    // still there (a QPointer, a weak pointer) before it reads it.
    ~AsyncSignal();
    AsyncSignal(const AsyncSignal&) = delete;
    AsyncSignal& operator=(const AsyncSignal&) = delete;

    // Completes at the next notifyAll(), on a later turn of the event loop.
    Task<void> next();
    // Resumes every coroutine waiting now; one that starts waiting afterwards waits for the next.
    void notifyAll();
    int waiting() const;

private:
    struct Awaiter;
    std::shared_ptr<State> state_;
};

}  // namespace gridlark

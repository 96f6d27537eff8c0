#pragma once
// What an undo offer needs of the open spreadsheet's store: its removal undo window. The store
// holds the last removal back while the window is open and calls the expiry callback when the
// window closes on its own.
#include "platform/async.h"

#include <functional>

namespace gridlark {

class CancelRemoveStore {
public:
    virtual ~CancelRemoveStore() = default;
    // Replaces any earlier callback.
    virtual void setCancelRemoveExpiredCallback(std::function<void()> callback) = 0;
    // Takes the last removal back and closes the window (the callback is dropped, not called).
    virtual Task<void> cancelLastRemove() = 0;
    // Closes the window at once so that the removal is sent; the callback is dropped.
    virtual void resetCancelRemoveState() = 0;
};

}  // namespace gridlark

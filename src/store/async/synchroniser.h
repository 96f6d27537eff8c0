#pragma once
// The synchroniser of an open spreadsheet: the data loop that drains the outbox to the service
// one record at a time, the stale-data retry, the revision checks that reload what moved on the
// service, and the service lock that puts all of them in one line.
//
// Lock order of the store's parts: this service lock first, the sheet cache's lock inside it,
// the files store's own lock inside both.
#include "platform/async_mutex.h"
#include "store/async/store_state.h"

#include <QDateTime>
#include <optional>

namespace gridlark {

struct Synchroniser {
    AsyncMutex lock;
    // The error state that a refused record leaves.
    StoreState state;
    bool cycleRunning = false;
    int secondsToNext = -1;
    std::optional<QDateTime> lastRun;
    bool loopStarted = false;
};

}  // namespace gridlark

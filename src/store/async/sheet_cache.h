#pragma once
// The sheet cache of an open spreadsheet: one loaded SheetDatas per sheet with the overlay of the
// queued records laid over it, the cache lock that orders every reader and writer of them, and
// the open that readers await before they read.
//
// The cache takes no other part's lock (the lock order is stated once, in async_store.h). The
// cache lock is not re-entrant: an operation that already holds it passes synchronizedMode = true
// to the store's loading entry points.
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "platform/ordered_map.h"
#include "store/async/sheet_async_cache.h"

#include <QSet>
#include <QString>
#include <exception>
#include <memory>
#include <optional>

namespace gridlark {

class SheetCache {
public:
    SheetCache();
    // Waiters of an open that has not ended are let go with an error: the spreadsheet closed.
    ~SheetCache();
    SheetCache(const SheetCache&) = delete;
    SheetCache& operator=(const SheetCache&) = delete;

    AsyncMutex& lock() { return lock_; }
    OrderedMap<QString, SheetAsyncCache>& entries() { return entries_; }
    const OrderedMap<QString, SheetAsyncCache>& entries() const { return entries_; }
    bool contains(const QString& sheet) const { return entries_.contains(sheet); }

    // While a pass sends several records: the sheets whose copy the revision checks brought up to
    // date without rebuilding their cache, which the pass rebuilds once at its end.
    std::optional<QSet<QString>>& deferred() { return deferred_; }

    // ---- the open ------------------------------------------------------------------------------

    enum class OpenPhase { idle, opening, opened, failed };
    OpenPhase openPhase() const;
    // Completes once the spreadsheet has finished opening (every sheet of its schema loaded), at
    // once when it already has; throws the error that ended the open instead.
    Task<void> opened();
    // A new open begins: waiters from now on wait for its end (an earlier outcome is forgotten).
    void beginOpen();
    // The open ended; every waiter resumes, on a later turn of the event loop.
    void finishOpen();
    void failOpen(std::exception_ptr error);

private:
    struct OpenState;
    struct OpenAwaiter;
    void endOpen(std::exception_ptr error);

    AsyncMutex lock_;
    OrderedMap<QString, SheetAsyncCache> entries_;
    std::optional<QSet<QString>> deferred_;
    std::shared_ptr<OpenState> open_;
};

}  // namespace gridlark

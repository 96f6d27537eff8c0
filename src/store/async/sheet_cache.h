#pragma once
// The sheet cache of an open spreadsheet: one loaded SheetDatas per sheet with the overlay of the
// queued records laid over it, and the cache lock that orders every reader and writer of them.
//
// Lock order of the store's parts: the synchroniser's service lock first, this cache lock inside
// it, the files store's own lock inside both. The cache lock is not re-entrant: an operation that
// already holds it passes synchronizedMode = true to the loading entry points.
#include "platform/async_mutex.h"
#include "platform/ordered_map.h"
#include "store/async/sheet_async_cache.h"

#include <QSet>
#include <QString>
#include <optional>

namespace gridlark {

struct SheetCache {
    AsyncMutex lock;
    OrderedMap<QString, SheetAsyncCache> entries;
    // Sheets being read from their local copies: waits for the caches do not time out meanwhile.
    int building = 0;
    // While a pass sends several records: the sheets whose copy the revision checks brought up to
    // date without rebuilding their cache, which the pass rebuilds once at its end.
    std::optional<QSet<QString>> deferred;
};

}  // namespace gridlark

#pragma once
// The tests' one way into an open spreadsheet's store: its parts themselves, which the store
// hands out to no other code. A test holds the synchroniser's service lock, runs its pass or sets
// its error state, reads or holds the sheet cache, holds or saves the raw rows' sheet copies,
// reads the undo list and drives the media loop.
#include "store/async/async_store.h"

namespace gridlark::test {

class StoreParts {
public:
    static Synchroniser& synchroniser(AsyncStore& store) { return store.synchroniser_; }
    static AsyncMutex& serviceLock(AsyncStore& store) { return store.synchroniser_.lock_; }
    static StoreState& errorState(AsyncStore& store) { return store.synchroniser_.state_; }
    static SheetCache& sheetCache(AsyncStore& store) { return store.sheetCache_; }
    static const SheetCache& sheetCache(const AsyncStore& store) { return store.sheetCache_; }
    static RawRows& rawRows(AsyncStore& store) { return *store.rawRows_; }
    static SnapshotManager& undoList(AsyncStore& store) { return store.undoLog_.snapshots(); }
    static BinaryAsyncStore& media(AsyncStore& store) { return *store.binaryStore_; }
};

}  // namespace gridlark::test

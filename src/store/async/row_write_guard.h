#pragma once
// What a row write asks of the store's checks before it changes anything: whether the row may be
// written (unique tuples, reference pairs, a key already taken), whether a key is in use, and
// what removing a row takes with it. Private to the store's own parts; the asynchronous store
// owns one and its writes only go through it, so the checks can be replaced as a whole.
#include "platform/async.h"
#include "store/async/raw_rows.h"
#include "store/back/back_store.h"

#include <QList>
#include <QString>
#include <memory>

namespace gridlark {

class AsyncStore;
struct MetaDatas;

// What a removal takes with it, read from the local rows (queued writes applied).
struct RemovalOutline {
    // The removed row first, then the rows it cascades to, depth first.
    QList<ItemToRemove> items;
    // References that rows which stay hold to a removed row and that must be emptied.
    QList<ReferenceToClear> referencesToClear;
};

class RowWriteGuard {
public:
    virtual ~RowWriteGuard() = default;
    // Throws the first conflict of the row against the local rows. `creating`: a row with the
    // row's key must not exist yet (StoreDuplicateKeyException).
    virtual Task<void> checkWrite(QString sheet, RowValues values, bool creating) = 0;
    // Whether the local rows of the sheet hold a row with that key.
    virtual Task<bool> keyExists(QString sheet, QString key) = 0;
    // Plans the removal of the row with that key from the local rows, then checks that no row
    // that stays forbids it (StoreReferencedRecordException). StoreRecordException when the row
    // is not there.
    virtual Task<RemovalOutline> planRemoval(std::shared_ptr<const MetaDatas> metadatas, QString sheet, QString key,
                                             bool withReferencesToClear) = 0;

    // The store's own checks. The store must outlive the guard (it owns it).
    static std::unique_ptr<RowWriteGuard> forStore(AsyncStore* store);
};

}  // namespace gridlark

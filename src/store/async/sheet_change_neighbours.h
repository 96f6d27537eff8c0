#pragma once
// What a sheet's creation with its rows (sheet_creation.h) and the removal of its rows or of the
// sheet itself (sheet_removal.h) reach of the store: the service, the schema, the write checks,
// the service lock with the stale-data retry, the refresh and the undo list. The store gives them.
#include "platform/async.h"
#include "store/edits/undoable_operation.h"

#include <QString>
#include <functional>
#include <memory>

namespace gridlark {

class AbstractFilesStore;
class BackStore;
class WriteCheckStore;
struct MetaDatas;

class SheetChangeNeighbours {
public:
    virtual ~SheetChangeNeighbours() = default;
    // The service: a change is refused while it cannot be reached.
    virtual const std::shared_ptr<BackStore>& service() const = 0;
    // The spreadsheet's local files, which the local media of removed rows leave.
    virtual const std::shared_ptr<AbstractFilesStore>& files() const = 0;
    // The schema, waited for.
    virtual Task<std::shared_ptr<const MetaDatas>> metadatas() = 0;
    // What the write checks read: a removal's cascade is planned with them.
    virtual WriteCheckStore& checkStore() = 0;
    // Runs the step holding the service lock, once the queue has been sent, with the stale-data
    // retry: each attempt gets the sheets checksum as it is then.
    virtual Task<void> afterQueueSent(std::function<Task<void>(QString)> step) = 0;
    // The local copy catches up with the service's revisions.
    virtual Task<void> refresh() = 0;
    // Leaves the record of the change, which undo reverts.
    virtual void recordUndoable(UndoableOperation operation) = 0;
};

}  // namespace gridlark

#pragma once
// The undo log of an open spreadsheet: the list of undoable records the user's writes leave, and
// their replay on the service. Undo reverts the record at the list's index and moves the index
// down, redo applies the record after it again; a replay the service refuses puts the index back,
// so the same record is offered again and none is replayed twice or skipped.
//
// It reaches its neighbours (the service, the caches) only through Neighbours, which the store
// gives it. It takes no lock: the store runs every replay under the synchroniser's service lock,
// once the queue has been sent.
#include "platform/async.h"
#include "model/row_values.h"
#include "store/async/snapshot.h"

#include <memory>
#include <optional>

namespace gridlark {

class BackStore;
class OwningStore;
struct RowDeleteInfo;

class UndoLog {
public:
    class Neighbours {
    public:
        virtual ~Neighbours() = default;
        // Reverts the record on the service, or applies it again there; a refusal is thrown.
        virtual Task<void> revert(UndoableOperation record) = 0;
        virtual Task<void> apply(UndoableOperation record) = 0;
        // The service holds the replay: the local copy catches up.
        virtual Task<void> refresh() = 0;
    };

    // `nodeName` names the list in log lines.
    explicit UndoLog(QString nodeName);

    // The neighbours outlive the log's use of them.
    void setNeighbours(Neighbours* neighbours) { neighbours_ = neighbours; }

    SnapshotManager& snapshots() { return snapshots_; }
    const SnapshotManager& snapshots() const { return snapshots_; }

    // ---- what the writes record ----------------------------------------------------------------

    // A created row: undo removes it by its key.
    void recordCreate(const QString& sheet, const QString& key, RowValues written);
    // A changed row: undo writes back its cells from before. Without them (the row was not in
    // the local copy) there is nothing to go back to and nothing is recorded.
    void recordUpdate(const QString& sheet, const QString& key, const std::optional<RowValues>& before,
                      RowValues written);
    // Any other record, as the write made it.
    void record(UndoableOperation operation);

    // ---- replay --------------------------------------------------------------------------------

    // Reverts the record at the index, then refreshes; false, with nothing run, when nothing is
    // done. A revert that fails puts the index back and throws its failure. Once the service holds
    // the replay the index stays moved, even when the refresh after it fails.
    Task<bool> undo();
    // Applies again the record after the index, the same way.
    Task<bool> redo();

    // ---- what a replay sends ---------------------------------------------------------------------

    // Reverts the record on the service (undo), or applies it there again (redo), as batches
    // carrying the sheets checksum; `owner` gives the schema. A refusal is thrown.
    static Task<void> revertOnService(std::shared_ptr<BackStore> service, OwningStore* owner, UndoableOperation record,
                                      QString checksum);
    static Task<void> applyOnService(std::shared_ptr<BackStore> service, OwningStore* owner, UndoableOperation record,
                                     QString checksum);

private:
    // The service's stored rows of the entities' sheets, keyed rows only, for the redo of a sheet
    // deletion.
    static Task<QList<RowDeleteInfo>> rowDeletionsFor(std::shared_ptr<BackStore> service, OwningStore* owner,
                                                      QList<EntityOperation> entities);

    Neighbours* neighbours_ = nullptr;
    SnapshotManager snapshots_;
};

}  // namespace gridlark

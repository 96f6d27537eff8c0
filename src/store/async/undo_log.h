#pragma once
// The undo log of an open spreadsheet: the list of undoable records the user's writes leave
// (undoable_operation.h), oldest first with the index of the last one done (SnapshotManager),
// and their replay on the service. Undo reverts the record at the list's index and moves the
// index down, redo applies the record after it again; a replay the service refuses puts the index
// back, so the same record is offered again and none is replayed twice or skipped.
//
// It reaches its neighbours (the service, the caches) only through Neighbours, which the store
// gives it. It takes no lock: the store runs every replay under the synchroniser's service lock,
// once the queue has been sent.
#include "platform/async.h"
#include "model/row_values.h"
#include "store/edits/undoable_operation.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class BackStore;
class OwningStore;
struct RowDeleteInfo;

// The undo list: records oldest first, and the index of the last record that is done. Records
// after the index were undone and can be redone until the next push drops them.
class SnapshotManager {
public:
    static constexpr int maxOperations = 50;

    SnapshotManager() = default;

    const QList<UndoableOperation>& operations() const { return operations_; }
    int currentIndex() const { return currentIndex_; }
    bool canUndo() const { return currentIndex_ >= 0; }
    bool canRedo() const { return currentIndex_ < operations_.size() - 1; }

    // The name printed in log lines ("MAIN" for the list of an open spreadsheet's store).
    QString nodeName;

    // Adds the record as the newest done one: the undone records go, and the oldest one when
    // the list is full.
    void pushOperation(UndoableOperation operation);
    void clear();
    // How many records were ever pushed: a caller tells by it whether its write left a record.
    quint64 pushedCount() const { return pushed_; }
    // Joins the two newest records, both row changes and both done, into one that undo and redo
    // replay at once (a block pasted in the grid). False, changing nothing, otherwise.
    bool joinNewestUpdates();
    // Takes the newest record out of the list when it is done (the change it records was taken
    // back by another write). False, changing nothing, otherwise.
    bool dropNewest();

    // The record to revert, moving the index down; none when nothing is done.
    std::optional<UndoableOperation> getOperationForUndo();
    // The record to apply again, moving the index up; none when nothing was undone.
    std::optional<UndoableOperation> getOperationForRedo();
    // Take back the index move of a replay that failed. The list may have changed meanwhile (a
    // push, a clear): the index never leaves the list.
    void restoreIndexAfterFailedUndo();
    void restoreIndexAfterFailedRedo();

private:
    void log(const QString& message) const;
    void clampIndex();

    QList<UndoableOperation> operations_;
    int currentIndex_ = -1;
    quint64 pushed_ = 0;
};

// The open spreadsheet's clearing of its list: undo replays on the service, so the list is kept
// as it is while the service cannot be reached. Returns whether it was cleared.
bool clearUndoListWhenAvailable(const BackStore& backStore, SnapshotManager& list);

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

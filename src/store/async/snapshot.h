#pragma once
// The undo list of an open spreadsheet: the records (undoable_operation.h) oldest first and the
// index of the last one done. Undo replays the record at the index backwards on the service and
// moves the index down, redo replays the record after it forwards.
#include "store/edits/undoable_operation.h"

#include <QList>
#include <QString>

namespace gridlark {

class BackStore;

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

}  // namespace gridlark

/*
 * Moves an index through a bounded list of records and keeps it between -1, nothing done, and the
 * last position. Undo hands out the record at the index and steps down; redo steps up and hands
 * out the record it lands on. The index moves before the caller replays the record, so a caller
 * whose replay fails must call the matching restore method. Nothing here locks, so calls from
 * several threads must not overlap.
 */
#include "store/async/snapshot.h"

#include "store/back/back_store.h"
#include "platform/logger.h"

#include <algorithm>

namespace gridlark {

// ---- the list --------------------------------------------------------------------------------

void SnapshotManager::log(const QString& message) const {
    Logger::debug(QLatin1Char('[') + nodeName + QStringLiteral("] ") + message);
}

void SnapshotManager::pushOperation(UndoableOperation operation) {
    // A new write ends the possibility to redo what was undone.
    if (currentIndex_ < operations_.size() - 1)
        operations_.erase(operations_.begin() + (currentIndex_ + 1), operations_.end());
    // Tested after the undone records are cut: with 50 records and the index at 9, the cut leaves
    // 10 and the oldest survives.
    if (operations_.size() >= maxOperations) {
        operations_.removeFirst();
        if (currentIndex_ >= 0) --currentIndex_;
    }
    operations_.append(std::move(operation));
    currentIndex_ = int(operations_.size()) - 1;
    // Only ever goes up: joining, dropping and clearing leave it alone.
    ++pushed_;
    log(QStringLiteral("pushOperation: ") + operations_.back().toString() + QStringLiteral(", index now: ") +
        QString::number(currentIndex_));
}

bool SnapshotManager::joinNewestUpdates() {
    const qsizetype n = operations_.size();
    if (n < 2 || currentIndex_ != n - 1) return false;
    const UndoableOperation& older = operations_.at(n - 2);
    const UndoableOperation& newer = operations_.at(n - 1);
    if (older.type != OperationType::update || newer.type != OperationType::update) return false;
    // Copied before the removals below, which end the life of both referenced records. The older
    // entities come first, which keeps the order of the writes.
    QList<EntityOperation> entities = older.entities;
    entities.append(newer.entities);
    operations_.removeLast();
    operations_.removeLast();
    operations_.append(UndoableOperation(std::move(entities), OperationType::update));
    currentIndex_ = int(operations_.size()) - 1;
    log(QStringLiteral("joinNewestUpdates: ") + operations_.back().toString());
    return true;
}

bool SnapshotManager::dropNewest() {
    if (operations_.isEmpty() || currentIndex_ != operations_.size() - 1) return false;
    operations_.removeLast();
    currentIndex_ = int(operations_.size()) - 1;
    log(QStringLiteral("dropNewest, index now: ") + QString::number(currentIndex_));
    return true;
}

void SnapshotManager::clear() {
    operations_.clear();
    currentIndex_ = -1;
    log(QStringLiteral("cleared all operations"));
}

std::optional<UndoableOperation> SnapshotManager::getOperationForUndo() {
    if (currentIndex_ < 0) return std::nullopt;
    // A copy, so that a push or clear during the replay cannot touch the record being replayed.
    UndoableOperation operation = operations_.at(currentIndex_);
    --currentIndex_;
    log(QStringLiteral("getOperationForUndo: ") + operation.toString() + QStringLiteral(", index now: ") +
        QString::number(currentIndex_));
    return operation;
}

std::optional<UndoableOperation> SnapshotManager::getOperationForRedo() {
    if (!canRedo()) return std::nullopt;
    ++currentIndex_;
    UndoableOperation operation = operations_.at(currentIndex_);
    log(QStringLiteral("getOperationForRedo: ") + operation.toString() + QStringLiteral(", index now: ") +
        QString::number(currentIndex_));
    return operation;
}

// If the list is cleared while an undo runs, the failed undo raises the index from -1 to 0, and
// the clamp to an empty list's range brings it back to -1.
void SnapshotManager::clampIndex() { currentIndex_ = std::clamp(currentIndex_, -1, int(operations_.size()) - 1); }

void SnapshotManager::restoreIndexAfterFailedUndo() {
    ++currentIndex_;
    clampIndex();
    log(QStringLiteral("restoreIndexAfterFailedUndo: index restored to ") + QString::number(currentIndex_));
}

void SnapshotManager::restoreIndexAfterFailedRedo() {
    --currentIndex_;
    clampIndex();
    log(QStringLiteral("restoreIndexAfterFailedRedo: index restored to ") + QString::number(currentIndex_));
}

bool clearUndoListWhenAvailable(const BackStore& backStore, SnapshotManager& list) {
    if (!backStore.isAvailable()) return false;
    list.clear();
    return true;
}

}  // namespace gridlark

#include "store/async/snapshot.h"

#include "store/back/back_store.h"
#include "platform/logger.h"

#include <algorithm>

namespace gridlark {

namespace {

const QString kNull = QStringLiteral("null");

QString orNull(const std::optional<QString>& text) { return text ? *text : kNull; }

template <typename T>
QString partText(const std::optional<T>& part) {
    return part ? part->toString() : kNull;
}

}  // namespace

QString toString(OperationType type) {
    const char* name = "";
    switch (type) {
    case OperationType::create: name = "create"; break;
    case OperationType::update: name = "update"; break;
    case OperationType::delete_: name = "delete"; break;
    case OperationType::metadataChange: name = "metadataChange"; break;
    case OperationType::columnAdd: name = "columnAdd"; break;
    case OperationType::columnDelete: name = "columnDelete"; break;
    case OperationType::columnMove: name = "columnMove"; break;
    case OperationType::sheetCreate: name = "sheetCreate"; break;
    case OperationType::sheetDelete: name = "sheetDelete"; break;
    case OperationType::batchCreate: name = "batchCreate"; break;
    case OperationType::dataReplace: name = "dataReplace"; break;
    }
    return QStringLiteral("OperationType.") + QLatin1String(name);
}

QString EntityOperation::toString() const {
    return QStringLiteral("EntityOperation(sheetName: ") + sheetName + QStringLiteral(", entityId: ") + entityId +
           QStringLiteral(", next: ") + orNull(next) + QLatin1Char(')');
}

QString SheetOperation::toString() const {
    return QStringLiteral("SheetOperation(sheetName: ") + sheetName + QStringLiteral(", rows: ") +
           QString::number(rows.size()) + QLatin1Char(')');
}

QString ColumnOperation::toString() const {
    return QStringLiteral("ColumnOperation(sheetName: ") + sheetName + QStringLiteral(", columnIndex: ") +
           QString::number(columnIndex) + QStringLiteral(", column: ") + (column ? column->columnCode : kNull) +
           QStringLiteral(", direction: ") + orNull(direction) + QLatin1Char(')');
}

QString BatchDeleteOperation::toString() const {
    qsizetype totalRows = 0;
    for (const auto& [sheet, rows] : rowsBySheet) totalRows += rows.size();
    return QStringLiteral("BatchDeleteOperation(sheets: ") + QString::number(rowsBySheet.size()) +
           QStringLiteral(", totalRows: ") + QString::number(totalRows) + QLatin1Char(')');
}

QString SheetDataReplaceOperation::toString() const {
    return QStringLiteral("SheetDataReplaceOperation(sheetName: ") + sheetName + QStringLiteral(", old: ") +
           QString::number(oldRows.size()) + QStringLiteral(", new: ") + QString::number(newRows.size()) +
           QStringLiteral(", cascade: ") + QString::number(cascade.size()) + QLatin1Char(')');
}

UndoableOperation::UndoableOperation(QList<EntityOperation> entities, OperationType type, UndoableOperationParts parts)
    : type(type),
      entities(std::move(entities)),
      oldMetadatas(std::move(parts.oldMetadatas)),
      newMetadatas(std::move(parts.newMetadatas)),
      columnOperation(std::move(parts.columnOperation)),
      sheetOperation(std::move(parts.sheetOperation)),
      batchDeleteOperation(std::move(parts.batchDeleteOperation)),
      dataReplaceOperation(std::move(parts.dataReplaceOperation)),
      referenceClears(std::move(parts.referenceClears)) {}

QString UndoableOperation::toString() const {
    return QStringLiteral("UndoableOperation(type: ") + gridlark::toString(type) + QStringLiteral(", entities: ") +
           QString::number(entities.size()) + QStringLiteral(", column: ") + partText(columnOperation) +
           QStringLiteral(", sheet: ") + partText(sheetOperation) + QStringLiteral(", batchDelete: ") +
           partText(batchDeleteOperation) + QStringLiteral(", dataReplace: ") + partText(dataReplaceOperation) +
           QLatin1Char(')');
}

// ---- the list --------------------------------------------------------------------------------

void SnapshotManager::log(const QString& message) const {
    Logger::debug(QLatin1Char('[') + nodeName + QStringLiteral("] ") + message);
}

void SnapshotManager::pushOperation(UndoableOperation operation) {
    // A new write ends the possibility to redo what was undone.
    if (currentIndex_ < operations_.size() - 1)
        operations_.erase(operations_.begin() + (currentIndex_ + 1), operations_.end());
    if (operations_.size() >= maxOperations) {
        operations_.removeFirst();
        if (currentIndex_ >= 0) --currentIndex_;
    }
    operations_.append(std::move(operation));
    currentIndex_ = int(operations_.size()) - 1;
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

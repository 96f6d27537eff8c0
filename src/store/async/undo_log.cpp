// The undo log: its list (pushed by the writes, walked by undo and redo) and the replay, in which
// the record at the list's index is reverted, or the one after it applied again, directly on the
// service as batches (never through the queue); the store runs each replay under the service lock
// once the queue has been sent, and the local copy follows through the refresh.
#include "store/async/undo_log.h"

#include "parser/parser.h"
#include "store/async/raw_rows.h"
#include "store/back/back_store.h"
#include "store/back/owning_store.h"
#include "model/sheet.h"
#include "platform/logger.h"

#include <QHash>
#include <QSet>
#include <algorithm>

namespace gridlark {

namespace {

// The replay does not send a difference: the schema and column branches and the sheet create and
// delete branches pass the complete old or new schema, formatted here as grid rows.
SheetGrid undoSchemaRowsOf(const MetaDatas& metadatas) { return Parser().formatMetadatas(metadatas); }

QString number(qsizetype value) { return QString::number(value); }

// Groups of entities by sheet, in the order of each sheet's first entity.
OrderedMap<QString, QList<EntityOperation>> bySheet(const QList<EntityOperation>& entities) {
    OrderedMap<QString, QList<EntityOperation>> groups;
    // A sheet seen for the first time gets an empty list here, and entities keep their order
    // inside a group: A1, B1, A2 become A with A1, A2 and then B with B1.
    for (const EntityOperation& entity : entities) groups[entity.sheetName].append(entity);
    return groups;
}

// Keys come out in the order of the entities and are not made unique; a caller that needs a set
// builds it itself, as rowDeletionsFor does.
QStringList keysOf(const QList<EntityOperation>& entities) {
    QStringList keys;
    for (const EntityOperation& entity : entities) keys << entity.entityId;
    return keys;
}

// Used to bring back rows a change removed, so it takes oldValues and ignores newValues. The
// record's next travels along unchanged as the third field.
QList<BatchEntityInsert> insertsOf(const QList<EntityOperation>& entities) {
    QList<BatchEntityInsert> inserts;
    inserts.reserve(entities.size());
    for (const EntityOperation& entity : entities)
        inserts.append(BatchEntityInsert{entity.sheetName, entity.oldValues, entity.next});
    return inserts;
}

// The service's builders may return no operation. Skipping those keeps empty entries out of the
// batch, and a batch that stays empty is not sent at all.
void appendIf(QList<BatchOperation>& operations, std::optional<BatchOperation> operation) {
    if (operation) operations.append(std::move(*operation));
}

}  // namespace

// ---- the undo list ------------------------------------------------------------------------------

void SnapshotManager::log(const QString& message) const {
    Logger::debug(QLatin1Char('[') + nodeName + QStringLiteral("] ") + message);
}

// With 5 records and the index at 2, records 3 and 4 are erased and the new record lands at 3,
// which becomes the index. With the index on the last record, or on an empty list where both sides
// are -1, nothing is erased.
void SnapshotManager::pushOperation(UndoableOperation operation) {
    // A new write ends the possibility to redo what was undone.
    if (currentIndex_ < operations_.size() - 1)
        operations_.erase(operations_.begin() + (currentIndex_ + 1), operations_.end());
    // The undone tail is erased before this test, so a push that already made room that way does
    // not cost the oldest record. At 50 records the first goes, the append brings the size back to
    // 50 and the index ends at 49.
    if (operations_.size() >= maxOperations) {
        operations_.removeFirst();
        if (currentIndex_ >= 0) --currentIndex_;
    }
    operations_.append(std::move(operation));
    currentIndex_ = int(operations_.size()) - 1;
    // Counts pushes and is not lowered when records are joined, dropped or cleared. The list's
    // size could not serve the same purpose, because a push onto a full list leaves it at 50.
    ++pushed_;
    log(QStringLiteral("pushOperation: ") + operations_.back().toString() + QStringLiteral(", index now: ") +
        QString::number(currentIndex_));
}

// Requires the index on the last record, so an undone update is never merged with a done one.
// Three records with the index at 2 become two records with the index at 1. This does not count as
// a push, so pushedCount stays as it was.
bool SnapshotManager::joinNewestUpdates() {
    const qsizetype n = operations_.size();
    if (n < 2 || currentIndex_ != n - 1) return false;
    const UndoableOperation& older = operations_.at(n - 2);
    const UndoableOperation& newer = operations_.at(n - 1);
    if (older.type != OperationType::update || newer.type != OperationType::update) return false;
    // The entities must be copied before the removals below, since older and newer are references
    // into the list. The older record's entities come first, so a redo queues the updates in the
    // order they were made.
    QList<EntityOperation> entities = older.entities;
    entities.append(newer.entities);
    operations_.removeLast();
    operations_.removeLast();
    operations_.append(UndoableOperation(std::move(entities), OperationType::update));
    currentIndex_ = int(operations_.size()) - 1;
    log(QStringLiteral("joinNewestUpdates: ") + operations_.back().toString());
    return true;
}

// Forgets the record without reverting anything on the service. With one record left the index
// becomes -1. The test for an empty list is needed because there the index, -1, equals size minus
// one and the second test alone would let removeLast run on nothing.
bool SnapshotManager::dropNewest() {
    if (operations_.isEmpty() || currentIndex_ != operations_.size() - 1) return false;
    operations_.removeLast();
    currentIndex_ = int(operations_.size()) - 1;
    log(QStringLiteral("dropNewest, index now: ") + QString::number(currentIndex_));
    return true;
}

void SnapshotManager::clear() {
    operations_.clear();
    // The index has to be reset together with the list: canUndo looks at the index alone, and a
    // stale one would make getOperationForUndo read past the end.
    currentIndex_ = -1;
    log(QStringLiteral("cleared all operations"));
}

// Moves the index before the replay has run, so a caller whose replay fails must call
// restoreIndexAfterFailedUndo. With the index at 2 it returns record 2 and leaves the index at 1.
std::optional<UndoableOperation> SnapshotManager::getOperationForUndo() {
    if (currentIndex_ < 0) return std::nullopt;
    // A copy, because the record stays in the list for a later redo and the list can change while
    // the replay is awaited.
    UndoableOperation operation = operations_.at(currentIndex_);
    --currentIndex_;
    log(QStringLiteral("getOperationForUndo: ") + operation.toString() + QStringLiteral(", index now: ") +
        QString::number(currentIndex_));
    return operation;
}

// The reverse order of the undo: the index moves up first and then names the record to return.
// With three records and the index at 0 it returns record 1 and leaves the index at 1. A failed
// replay calls for restoreIndexAfterFailedRedo.
std::optional<UndoableOperation> SnapshotManager::getOperationForRedo() {
    if (!canRedo()) return std::nullopt;
    ++currentIndex_;
    UndoableOperation operation = operations_.at(currentIndex_);
    log(QStringLiteral("getOperationForRedo: ") + operation.toString() + QStringLiteral(", index now: ") +
        QString::number(currentIndex_));
    return operation;
}

// The upper bound is -1 for an empty list, so the range is valid for a list of any size and the
// result is then -1, meaning nothing is done.
void SnapshotManager::clampIndex() { currentIndex_ = std::clamp(currentIndex_, -1, int(operations_.size()) - 1); }

// Example of a change during the wait: undo takes record 2 of three and the index drops to 1, then
// a push replaces record 2 and sets the index to 2. The increment gives 3, and clamping brings it
// back to 2, the last record.
void SnapshotManager::restoreIndexAfterFailedUndo() {
    ++currentIndex_;
    clampIndex();
    log(QStringLiteral("restoreIndexAfterFailedUndo: index restored to ") + QString::number(currentIndex_));
}

// If the list was cleared while the redo was awaited, the index is -1 and the decrement gives -2;
// clamping restores -1. Without a change in between, a redo that moved from 0 to 1 simply returns
// to 0.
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

// ---- the log -----------------------------------------------------------------------------------

UndoLog::UndoLog(QString nodeName) { snapshots_.nodeName = std::move(nodeName); }

void UndoLog::recordCreate(const QString& sheet, const QString& key, RowValues written) {
    // The old values stay empty because undoing a creation needs the key alone, while redo appends
    // the new values. No next is recorded, as the redo does not restore a position.
    record(UndoableOperation({EntityOperation{sheet, key, RowValues(), std::move(written), std::nullopt}},
                             OperationType::create));
}

void UndoLog::recordUpdate(const QString& sheet, const QString& key, const std::optional<RowValues>& before,
                           RowValues written) {
    // Leaving before the push also means that undone records remain available for redo and
    // pushedCount does not change.
    if (!before) return;
    record(UndoableOperation({EntityOperation{sheet, key, *before, std::move(written), std::nullopt}},
                             OperationType::update));
}

void UndoLog::record(UndoableOperation operation) { snapshots_.pushOperation(std::move(operation)); }

Task<bool> UndoLog::undo() {
    std::optional<UndoableOperation> operation = snapshots_.getOperationForUndo();
    if (!operation) co_return false;
    try {
        // setNeighbours must have been called before this point, as neighbours_ starts out null
        // and is used here unchecked. The awaiting sits inside the try so that a refusal arriving
        // later is caught too.
        co_await neighbours_->revert(std::move(*operation));
    } catch (...) {
        // Runs before the rethrow, so by the time the caller sees the failure the same record is
        // on offer again.
        snapshots_.restoreIndexAfterFailedUndo();
        throw;
    }
    // The service holds the replay now: a failing refresh leaves the index moved, so the record
    // is never applied twice.
    co_await neighbours_->refresh();
    co_return true;
}

Task<bool> UndoLog::redo() {
    std::optional<UndoableOperation> operation = snapshots_.getOperationForRedo();
    if (!operation) co_return false;
    try {
        co_await neighbours_->apply(std::move(*operation));
    } catch (...) {
        snapshots_.restoreIndexAfterFailedRedo();
        throw;
    }
    // Kept outside the try for the same reason as in undo: putting the index back after a failed
    // refresh would offer a record the service has already applied.
    co_await neighbours_->refresh();
    co_return true;
}

// ---- the replay on the service ---------------------------------------------------------------------

Task<void> UndoLog::revertOnService(std::shared_ptr<BackStore> service, OwningStore* owner, UndoableOperation op,
                                    QString checksum) {
    // The shared pointer and the record are held by value in the coroutine, so this reference and
    // those taken into op below stay valid across each co_await. The owner is a plain pointer and
    // has to outlive the replay; only the batchCreate branch uses it here.
    BackStore& back = *service;
    // Two ways through the switch: create, update and batchCreate collect operations here and
    // break to the single send at the end, while the other branches make their own service call
    // and return. Either way the checksum is moved into one call, so a second call on the same
    // path would get a moved-from string.
    QList<BatchOperation> batch;
    switch (op.type) {
    case OperationType::create: {
        Logger::debug(QStringLiteral("undo CREATE: deleting ") + number(op.entities.size()) +
                      QStringLiteral(" entities"));
        for (const auto& [sheet, entities] : bySheet(op.entities)) {
            appendIf(batch, back.buildDeleteByPrimaryKeysOperation(sheet, keysOf(entities)));
        }
        break;
    }
    case OperationType::update: {
        Logger::debug(QStringLiteral("undo UPDATE: restoring ") + number(op.entities.size()) +
                      QStringLiteral(" entities"));
        // Rows carry different values, so this makes one operation per row, in the record's order,
        // where the deletions above need just one per sheet.
        for (const EntityOperation& entity : op.entities) {
            appendIf(batch, back.buildUpdateRowOperation(entity.sheetName, entity.entityId, entity.oldValues));
        }
        break;
    }
    case OperationType::delete_: {
        Logger::debug(QStringLiteral("undo DELETE: recreating ") + number(op.entities.size()) +
                      QStringLiteral(" entities using batched anchor-based positioning"));
        // Undo passes true here and redo passes false, with the same referenceClears in both. The
        // flag is what tells the directions apart, so a new branch must follow the same pattern.
        const QList<BatchOperation> clears = back.buildReferenceClearOperations(op.referenceClears, true);
        auto inserts = insertsOf(op.entities);
        co_await back.batchCreateWithValuesBeforeAnchor(std::move(inserts), clears, std::move(checksum));
        co_return;
    }
    case OperationType::metadataChange: {
        Logger::debug(QStringLiteral("undo METADATA: restoring old metadata"));
        // A record that lacks the schema sends nothing and ends normally, not as a refusal. The
        // column and sheet branches below treat missing parts the same way, and their tests must
        // precede the dereferences.
        if (op.oldMetadatas) {
            SheetGrid schema = undoSchemaRowsOf(*op.oldMetadatas);
            co_await back.saveMetadatas(std::move(schema), std::move(checksum));
        }
        co_return;
    }
    case OperationType::columnAdd: {
        if (!op.columnOperation || !op.oldMetadatas) co_return;
        const ColumnOperation& column = *op.columnOperation;
        Logger::debug(QStringLiteral("undo COLUMN_ADD: deleting column ") + number(column.columnIndex) +
                      QStringLiteral(" from ") + column.sheetName);
        SheetGrid schema = undoSchemaRowsOf(*op.oldMetadatas);
        // The column deletion and the old schema go in one call, so there is no separate step
        // between them at which the sheet and its schema could be left apart.
        co_await back.deleteColumnAndSaveMetadatas(column.sheetName, column.columnIndex, std::move(schema),
                                                   std::move(checksum), true);
        co_return;
    }
    case OperationType::columnDelete: {
        if (!op.columnOperation || !op.oldMetadatas) co_return;
        const ColumnOperation& column = *op.columnOperation;
        Logger::debug(QStringLiteral("undo COLUMN_DELETE: re-adding column ") + number(column.columnIndex) +
                      QStringLiteral(" to ") + column.sheetName);
        SheetGrid schema = undoSchemaRowsOf(*op.oldMetadatas);
        // The recorded cell values return with the column; the redo of an added column, in
        // contrast, sends none.
        co_await back.addColumnAndSaveMetadatas(column.sheetName, column.columnIndex, column.values, std::move(schema),
                                                std::move(checksum), true);
        co_return;
    }
    case OperationType::columnMove: {
        if (!op.columnOperation || !op.oldMetadatas) co_return;
        const ColumnOperation& column = *op.columnOperation;
        // The direction is optional, and anything other than left, a missing one included, is
        // handled as a move to the right.
        const bool wasLeft = column.direction == QStringLiteral("left");
        // The record holds the index from before the move, so the column now stands one place
        // further. Moved left from 3, it is at 2 and must go right; moved right from 3, it is at 4
        // and must go left.
        const int index = wasLeft ? column.columnIndex - 1 : column.columnIndex + 1;
        const QString reverse = wasLeft ? QStringLiteral("right") : QStringLiteral("left");
        Logger::debug(QStringLiteral("undo COLUMN_MOVE: moving column ") + number(index) + QLatin1Char(' ') + reverse +
                      QStringLiteral(" in ") + column.sheetName);
        SheetGrid schema = undoSchemaRowsOf(*op.oldMetadatas);
        co_await back.moveColumnAndSaveMetadatas(column.sheetName, index, reverse, std::move(schema),
                                                 std::move(checksum), true);
        co_return;
    }
    case OperationType::sheetCreate: {
        if (!op.sheetOperation || !op.oldMetadatas) co_return;
        Logger::debug(QStringLiteral("undo SHEET_CREATE: deleting sheet ") + op.sheetOperation->sheetName);
        SheetGrid schema = undoSchemaRowsOf(*op.oldMetadatas);
        const QList<RowDeleteInfo> noDeletions;
        const QList<BatchOperation> noExtraOperations;
        co_await back.deleteSheetAndSaveMetadatas(op.sheetOperation->sheetName, std::move(schema), noDeletions,
                                                  std::move(checksum), true, noExtraOperations);
        co_return;
    }
    case OperationType::sheetDelete: {
        if (!op.sheetOperation || !op.oldMetadatas) co_return;
        const SheetOperation& sheet = *op.sheetOperation;
        Logger::debug(QStringLiteral("undo SHEET_DELETE: recreating sheet ") + sheet.sheetName +
                      QStringLiteral(" with ") + number(sheet.rows.size()) + QStringLiteral(" rows"));
        QList<BatchOperation> extra;
        if (!op.entities.isEmpty()) {
            Logger::debug(QStringLiteral("undo SHEET_DELETE: restoring ") + number(op.entities.size()) +
                          QStringLiteral(" cascade entities using batched insertion"));
            // The rows removed along with the sheet are rebuilt last one first: A, B, C in the
            // record give inserts C, B, A. The other callers of insertsOf keep the record's order.
            QList<EntityOperation> reversed(op.entities.rbegin(), op.entities.rend());
            auto inserts = insertsOf(reversed);
            // This yields operations to be sent, which travel as extras of the import below
            // together with the reference changes, so the sheet, its dependent rows and the
            // references are restored in one call.
            extra = co_await back.buildBatchCreateOperations(std::move(inserts));
        }
        extra.append(back.buildReferenceClearOperations(op.referenceClears, true));
        SheetGrid schema = undoSchemaRowsOf(*op.oldMetadatas);
        co_await back.importSheetAndSaveMetadatas(sheet.sheetName, std::move(schema), sheet.rows, std::move(checksum),
                                                  true, extra);
        co_return;
    }
    case OperationType::batchCreate: {
        if (!op.batchDeleteOperation) co_return;
        const auto& rowsBySheet = op.batchDeleteOperation->rowsBySheet;
        Logger::debug(QStringLiteral("undo BATCH_CREATE: deleting ") + number(qsizetype(rowsBySheet.size())) +
                      QStringLiteral(" sheets"));
        // The record holds the created rows as plain cell texts without separate keys, so the
        // schema is needed to find which cell of a row is its key.
        auto metadatas = co_await owner->getMetadatas();
        for (const auto& [sheet, rows] : rowsBySheet) {
            Logger::debug(QStringLiteral("undo BATCH_CREATE: deleting ") + number(rows.size()) +
                          QStringLiteral(" rows from ") + sheet);
            auto descriptor = metadatas->descriptors.find(sheet);
            if (descriptor == metadatas->descriptors.end()) continue;
            // The key's position is counted along the schema's columns, which relies on cells
            // standing in that order. For columns name, id, price with id as the key it is 1, and
            // the row Tea, 7, 3 gives key 7. A sheet with no key column keeps -1 and is skipped.
            qsizetype keyIndex = -1;
            qsizetype position = 0;
            for (const auto& [code, column] : descriptor->second.columns) {
                if (code == descriptor->second.primaryKeyColumn) keyIndex = position;
                ++position;
            }
            if (keyIndex < 0) continue;
            QStringList keys;
            for (const RowTexts& row : rows) {
                // Rows too short to reach the key cell, and rows whose key is empty, are passed
                // over, since a deletion by key could not name them.
                if (keyIndex < row.size() && !row[keyIndex].isEmpty()) keys << row[keyIndex];
            }
            if (!keys.isEmpty()) appendIf(batch, back.buildDeleteByPrimaryKeysOperation(sheet, keys));
        }
        break;
    }
    case OperationType::dataReplace: {
        if (!op.dataReplaceOperation) co_return;
        // This kind of record keeps its dependent rows and reference changes inside
        // dataReplaceOperation; the record's own entities and referenceClears are not read here.
        const SheetDataReplaceOperation& replace = *op.dataReplaceOperation;
        Logger::debug(QStringLiteral("undo DATA_REPLACE: restoring ") + number(replace.oldRows.size()) +
                      QStringLiteral(" rows in ") + replace.sheetName + QStringLiteral(", recreating ") +
                      number(replace.cascade.size()) + QStringLiteral(" cascade children"));
        QList<BatchOperation> extra;
        if (!replace.cascade.isEmpty()) {
            auto inserts = insertsOf(replace.cascade);
            extra = co_await back.buildBatchCreateOperations(std::move(inserts));
        }
        extra.append(back.buildReferenceClearOperations(replace.referenceClears, true));
        co_await back.replaceSheetData(replace.sheetName, replace.oldRows, extra, std::move(checksum));
        co_return;
    }
    }
    // Reached by the collecting branches only. When no builder produced an operation, for instance
    // because the sheets of a batch creation have left the schema, the service is not called.
    if (!batch.isEmpty()) co_await back.executeBatch(std::move(batch), std::move(checksum), true);
}

// Matches the recorded keys against what the sheets hold at the moment of the redo. If the record
// names keys 4 and 9 and the sheet now holds only 4, one deletion results. An empty list returns
// before the schema is asked for.
Task<QList<RowDeleteInfo>> UndoLog::rowDeletionsFor(std::shared_ptr<BackStore> service, OwningStore* owner,
                                                    QList<EntityOperation> entities) {
    QList<RowDeleteInfo> deletions;
    if (entities.isEmpty()) co_return deletions;
    auto metadatas = co_await owner->getMetadatas();
    for (const auto& [sheet, group] : bySheet(entities)) {
        const std::optional<qint64> sheetId = service->_getSheetFileId(sheet);
        auto descriptor = metadatas->descriptors.find(sheet);
        // A sheet without a file id cannot be named in a RowDeleteInfo, and one without a
        // descriptor has no known key column, so both are skipped before the sheet is read.
        if (!sheetId || descriptor == metadatas->descriptors.end()) continue;
        // Kept in a variable because the set below needs both iterators from the same list; two
        // calls of keysOf would give iterators into two different temporaries.
        const QStringList groupKeys = keysOf(group);
        const QSet<QString> keys(groupKeys.begin(), groupKeys.end());
        const QString keyColumn = descriptor->second.primaryKeyColumn;
        // One read of the service per sheet, however many of its rows are recorded, which is why
        // the entities are grouped first.
        const SheetGrid grid = co_await service->getRawSheet(sheet);
        for (const RawRow& row : RawRows::transformSheetRowsToMap(grid, *metadatas, sheet)) {
            auto key = row.find(keyColumn);
            // Deletions follow the order of the stored rows, not that of the record. Rows without
            // a key cell are ignored.
            if (key != row.end() && keys.contains(key->second)) deletions.append(RowDeleteInfo{*sheetId, key->second});
        }
    }
    co_return deletions;
}

Task<void> UndoLog::applyOnService(std::shared_ptr<BackStore> service, OwningStore* owner, UndoableOperation op,
                                   QString checksum) {
    // The same structure as revertOnService: create, update, delete_ and batchCreate fill the
    // batch, the rest call the service and return. Deletion is a plain batch here, whereas its
    // undo needs a call of its own to place the rows.
    BackStore& back = *service;
    QList<BatchOperation> batch;
    switch (op.type) {
    case OperationType::create: {
        Logger::debug(QStringLiteral("redo CREATE: creating ") + number(op.entities.size()) +
                      QStringLiteral(" entities"));
        for (const auto& [sheet, entities] : bySheet(op.entities)) {
            QList<RowValues> rows;
            // Rows of one sheet are gathered into a single append, so recreated rows are added by
            // appending and not at a recorded position.
            for (const EntityOperation& entity : entities) rows.append(entity.newValues);
            appendIf(batch, back.buildAppendRowsOperation(sheet, rows));
        }
        break;
    }
    case OperationType::update: {
        Logger::debug(QStringLiteral("redo UPDATE: updating ") + number(op.entities.size()) +
                      QStringLiteral(" entities"));
        for (const EntityOperation& entity : op.entities) {
            appendIf(batch, back.buildUpdateRowOperation(entity.sheetName, entity.entityId, entity.newValues));
        }
        break;
    }
    case OperationType::delete_: {
        Logger::debug(QStringLiteral("redo DELETE: deleting ") + number(op.entities.size()) +
                      QStringLiteral(" entities using batch"));
        for (const auto& [sheet, entities] : bySheet(op.entities)) {
            appendIf(batch, back.buildDeleteByPrimaryKeysOperation(sheet, keysOf(entities)));
        }
        // Added to the same batch as the deletions, so the rows and the references to them change
        // in one send.
        batch.append(back.buildReferenceClearOperations(op.referenceClears, false));
        break;
    }
    case OperationType::metadataChange: {
        Logger::debug(QStringLiteral("redo METADATA: applying new metadata"));
        if (op.newMetadatas) {
            SheetGrid schema = undoSchemaRowsOf(*op.newMetadatas);
            co_await back.saveMetadatas(std::move(schema), std::move(checksum));
        }
        co_return;
    }
    case OperationType::columnAdd: {
        if (!op.columnOperation || !op.newMetadatas) co_return;
        const ColumnOperation& column = *op.columnOperation;
        Logger::debug(QStringLiteral("redo COLUMN_ADD: re-adding column ") + number(column.columnIndex) +
                      QStringLiteral(" to ") + column.sheetName);
        SheetGrid schema = undoSchemaRowsOf(*op.newMetadatas);
        // The column returns without cell values; whatever the record's values list holds is not
        // used here.
        const QStringList noValues;
        co_await back.addColumnAndSaveMetadatas(column.sheetName, column.columnIndex, noValues, std::move(schema),
                                                std::move(checksum), true);
        co_return;
    }
    case OperationType::columnDelete: {
        if (!op.columnOperation || !op.newMetadatas) co_return;
        const ColumnOperation& column = *op.columnOperation;
        Logger::debug(QStringLiteral("redo COLUMN_DELETE: deleting column ") + number(column.columnIndex) +
                      QStringLiteral(" from ") + column.sheetName);
        SheetGrid schema = undoSchemaRowsOf(*op.newMetadatas);
        co_await back.deleteColumnAndSaveMetadatas(column.sheetName, column.columnIndex, std::move(schema),
                                                   std::move(checksum), true);
        co_return;
    }
    case OperationType::columnMove: {
        if (!op.columnOperation || !op.newMetadatas) co_return;
        const ColumnOperation& column = *op.columnOperation;
        const QString direction = column.direction.value_or(QString());
        Logger::debug(QStringLiteral("redo COLUMN_MOVE: moving column ") + number(column.columnIndex) +
                      QLatin1Char(' ') + direction + QStringLiteral(" in ") + column.sheetName);
        SheetGrid schema = undoSchemaRowsOf(*op.newMetadatas);
        // Redo starts from the state before the move, so the recorded index and direction are used
        // as they are: a move left from 3 is again a move left from 3, without the shift that undo
        // applies.
        co_await back.moveColumnAndSaveMetadatas(column.sheetName, column.columnIndex, direction, std::move(schema),
                                                 std::move(checksum), true);
        co_return;
    }
    case OperationType::sheetCreate: {
        if (!op.sheetOperation || !op.newMetadatas) co_return;
        const SheetOperation& sheet = *op.sheetOperation;
        Logger::debug(QStringLiteral("redo SHEET_CREATE: recreating sheet ") + sheet.sheetName +
                      QStringLiteral(" with ") + number(sheet.rows.size()) + QStringLiteral(" rows"));
        SheetGrid schema = undoSchemaRowsOf(*op.newMetadatas);
        const QList<BatchOperation> noExtraOperations;
        co_await back.importSheetAndSaveMetadatas(sheet.sheetName, std::move(schema), sheet.rows, std::move(checksum),
                                                  true, noExtraOperations);
        co_return;
    }
    case OperationType::sheetDelete: {
        if (!op.sheetOperation || !op.newMetadatas) co_return;
        const QString sheet = op.sheetOperation->sheetName;
        Logger::debug(QStringLiteral("redo SHEET_DELETE: deleting sheet ") + sheet);
        // deleteSheetAndSaveMetadatas takes the dependent rows as RowDeleteInfo and not as keys,
        // so they are looked up on the service first. This must stay ahead of the deletion, which
        // is sent with the result.
        const QList<RowDeleteInfo> deletions = co_await rowDeletionsFor(service, owner, op.entities);
        const QList<BatchOperation> clears = back.buildReferenceClearOperations(op.referenceClears, false);
        SheetGrid schema = undoSchemaRowsOf(*op.newMetadatas);
        co_await back.deleteSheetAndSaveMetadatas(sheet, std::move(schema), deletions, std::move(checksum), true,
                                                  clears);
        co_return;
    }
    case OperationType::batchCreate: {
        if (!op.batchDeleteOperation) co_return;
        const auto& rowsBySheet = op.batchDeleteOperation->rowsBySheet;
        Logger::debug(QStringLiteral("redo BATCH_CREATE: creating ") + number(qsizetype(rowsBySheet.size())) +
                      QStringLiteral(" sheets"));
        for (const auto& [sheet, rows] : rowsBySheet) {
            Logger::debug(QStringLiteral("redo BATCH_CREATE: creating ") + number(rows.size()) +
                          QStringLiteral(" rows in ") + sheet);
            const std::optional<qint64> sheetId = back._getSheetFileId(sheet);
            // The recorded rows are appended as raw texts straight to the file id, without a
            // builder that could decline, so empty row lists and sheets without an id have to be
            // filtered out here.
            if (rows.isEmpty() || !sheetId) continue;
            batch.append(BatchOperation::appendRows(rows, *sheetId));
        }
        break;
    }
    case OperationType::dataReplace: {
        if (!op.dataReplaceOperation) co_return;
        const SheetDataReplaceOperation& replace = *op.dataReplaceOperation;
        Logger::debug(QStringLiteral("redo DATA_REPLACE: applying ") + number(replace.newRows.size()) +
                      QStringLiteral(" rows in ") + replace.sheetName + QStringLiteral(", re-deleting ") +
                      number(replace.cascade.size()) + QStringLiteral(" cascade children"));
        QList<BatchOperation> extra;
        // The dependent rows that undo recreated are deleted again by key, one operation per
        // sheet, and sent as extras with the new rows in one call.
        for (const auto& [sheet, entities] : bySheet(replace.cascade)) {
            appendIf(extra, back.buildDeleteByPrimaryKeysOperation(sheet, keysOf(entities)));
        }
        extra.append(back.buildReferenceClearOperations(replace.referenceClears, false));
        co_await back.replaceSheetData(replace.sheetName, replace.newRows, extra, std::move(checksum));
        co_return;
    }
    }
    if (!batch.isEmpty()) co_await back.executeBatch(std::move(batch), std::move(checksum), true);
}

}  // namespace gridlark

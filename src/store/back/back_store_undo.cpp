// The batch operations with which undo and redo put rows back on the service from what the
// store recorded when it created, changed or removed them: full-row updates, deletions by key,
// appends, and removed rows re-inserted where they stood, found again through their anchors.
#include "store/back/back_store.h"

#include "store/edits/undoable_operation.h"
#include "store/back/anchored_insertion.h"
#include "store/back/owning_store.h"
#include "model/sheet.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QHash>
#include <QSet>

namespace gridlark {

namespace {

// Throws instead of returning null, so callers can dereference the result at once.
std::shared_ptr<OwningStore> requireOwner(const BackStore& backStore) {
    auto store = backStore.owningStore();
    if (!store) throw AppException(QStringLiteral("No spreadsheet defined"));
    return store;
}

// Looks only at the schema already cached, which lets the builders that are not coroutines use it;
// an empty cache is an error here, not a reason to load.
std::shared_ptr<const MetaDatas> schemaOf(const OwningStore& store) {
    auto metadatas = store.cachedMetadatas();
    if (!metadatas) throw AppException(QStringLiteral("No spreadsheet defined"));
    return metadatas;
}

// The full row in the sheet's column order; none when the schema does not have the sheet.
std::optional<QStringList> fullRow(const MetaDatas& metadatas, const QString& sheet, const RowValues& values) {
    auto descriptor = metadatas.descriptors.find(sheet);
    if (descriptor == metadatas.descriptors.end()) return std::nullopt;
    QStringList cells;
    cells.reserve(qsizetype(descriptor->second.columns.size()));
    // The schema decides the row's shape: a column without a value becomes an empty cell, and a
    // value whose code the schema lacks is left out. With columns id, name, age, the values id=7,
    // age=30, old=x give 7, empty, 30.
    for (const auto& [code, column] : descriptor->second.columns) {
        auto value = values.find(code);
        cells << (value == values.end() ? QString() : value->second);
    }
    return cells;
}

}  // namespace

// Keeps only the values of the row found by the owning store; its anchor is dropped.
std::optional<RowValues> BackStore::getRowDataAndIndexByPrimaryKey(const QString& sheet, const QString& key) {
    std::optional<RowDataWithAnchor> row = requireOwner(*this)->loadedRowWithAnchor(sheet, key);
    if (!row) return std::nullopt;
    return std::move(row->values);
}

// Lays the given values over the loaded row, because the update writes the row whole: columns not
// named in values keep their loaded content. Changing only age to 31 on the row 7, Ann, 30 sends
// 7, Ann, 31. Gives none when the row, the sheet's id or its schema entry is missing.
std::optional<BatchOperation> BackStore::buildUpdateRowOperation(const QString& sheet, const QString& key,
                                                                 const RowValues& values) {
    std::optional<RowValues> row = getRowDataAndIndexByPrimaryKey(sheet, key);
    if (!row) {
        Logger::debug(QStringLiteral("buildUpdateRowOperation: entity not found: ") + key);
        return std::nullopt;
    }
    for (const auto& [code, value] : values) row->insert_or_assign(code, value);
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) return std::nullopt;
    const std::optional<QStringList> cells = fullRow(*schemaOf(*requireOwner(*this)), sheet, *row);
    if (!cells) return std::nullopt;
    return BatchOperation::updateRow(*sheetId, *cells);
}

// Merges what concerns one row into a single update. Two updates of the same row would both start
// from the same loaded row, and the second would write back the old content of the columns the
// first had changed. Clearing columns a and b of row 7 through two entities therefore gives one
// update with both cells changed.
QList<BatchOperation> BackStore::buildReferenceClearOperations(const QList<EntityOperation>& entities,
                                                               bool useOldValues) {
    struct Group {
        QString sheet;
        QString key;
        RowValues values;
    };
    QList<Group> groups;
    // Maps sheet and key to a position in groups; a position stays right when appending makes the
    // list move its elements.
    QHash<QPair<QString, QString>, qsizetype> groupOf;
    for (const EntityOperation& entity : entities) {
        const QPair<QString, QString> id{entity.sheetName, entity.entityId};
        auto known = groupOf.constFind(id);
        if (known == groupOf.constEnd()) {
            known = groupOf.insert(id, groups.size());
            groups.append(Group{entity.sheetName, entity.entityId, {}});
        }
        // When two entities of one row name the same column, the later one in the list wins.
        for (const auto& [code, value] : useOldValues ? entity.oldValues : entity.newValues) {
            groups[*known].values.insert_or_assign(code, value);
        }
    }
    QList<BatchOperation> operations;
    for (const Group& group : groups) {
        // A row that can no longer be found is left out, and the remaining rows still get their
        // updates.
        if (std::optional<BatchOperation> update = buildUpdateRowOperation(group.sheet, group.key, group.values)) {
            operations.append(*update);
        }
    }
    return operations;
}

// Asks for each key once and keeps the order of first appearance, so the keys A, B, A give
// deletions for A and B. The rows are named by key, not by position. No keys, or a sheet without
// an id, gives no operation.
std::optional<BatchOperation> BackStore::buildDeleteByPrimaryKeysOperation(const QString& sheet,
                                                                           const QStringList& keys) {
    if (keys.isEmpty()) return std::nullopt;
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) return std::nullopt;
    QList<RowDeleteInfo> deletions;
    QSet<QString> seen;
    for (const QString& key : keys) {
        if (seen.contains(key)) continue;
        seen.insert(key);
        deletions.append(RowDeleteInfo{*sheetId, key});
    }
    return BatchOperation::deleteMultipleRows(std::move(deletions));
}

// Keeps the order of the given rows and puts them in one operation, or gives none when there are
// no rows or the sheet is unknown; a partial append is never returned.
std::optional<BatchOperation> BackStore::buildAppendRowsOperation(const QString& sheet, const QList<RowValues>& rows) {
    if (rows.isEmpty()) return std::nullopt;
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) return std::nullopt;
    auto metadatas = schemaOf(*requireOwner(*this));
    SheetGrid cells;
    for (const auto& row : rows) {
        std::optional<QStringList> full = fullRow(*metadatas, sheet, row);
        if (!full) return std::nullopt;
        cells.append(*full);
    }
    return BatchOperation::appendRows(std::move(cells), *sheetId);
}

// Works sheet by sheet, giving at most one insert and one append operation for each. Rows are
// split between the two by placeAnchoredRows, which compares their anchors with the keys now on
// the service.
Task<QList<BatchOperation>> BackStore::buildBatchCreateOperations(QList<BatchEntityInsert> entities) {
    QList<BatchOperation> operations;
    if (entities.isEmpty()) co_return operations;
    Logger::debug(QStringLiteral("buildBatchCreateOperations: processing ") + QString::number(entities.size()) +
                  QStringLiteral(" entities"));
    auto store = requireOwner(*this);
    // Awaits the schema from the store, so unlike the other builders this one does not throw
    // merely because schemaOf would find nothing cached.
    auto metadatas = co_await store->getMetadatas();

    // A QHash has no dependable iteration order, so the order in which sheets first appear is kept
    // apart and decides the order of the operations.
    QStringList order;
    QHash<QString, QList<qsizetype>> bySheet;
    for (qsizetype i = 0; i < entities.size(); ++i) {
        if (!bySheet.contains(entities[i].sheetName)) order << entities[i].sheetName;
        bySheet[entities[i].sheetName].append(i);
    }

    for (const QString& sheet : order) {
        const std::optional<qint64> sheetId = _getSheetFileId(sheet);
        auto descriptor = metadatas->descriptors.find(sheet);
        // Only this sheet's entities are dropped; the other sheets still get their operations.
        if (!sheetId || descriptor == metadatas->descriptors.end()) {
            Logger::debug(QStringLiteral("batchCreateWithValuesBeforeAnchor: sheet ") + sheet +
                          QStringLiteral(" not found, skipping"));
            continue;
        }
        const QString keyColumn = descriptor->second.primaryKeyColumn;
        const QList<qsizetype>& members = bySheet[sheet];
        QList<AnchoredRow> rows;
        bool anyAnchor = false;
        for (qsizetype i : members) {
            const BatchEntityInsert& entity = entities[i];
            auto key = entity.values.find(keyColumn);
            rows.append(AnchoredRow{key == entity.values.end() ? QString() : key->second, entity.anchor});
            anyAnchor = anyAnchor || entity.anchor.has_value();
        }

        // Where each key stands now on the service; a key found twice keeps its last place.
        QHash<QString, int> existing;
        // The sheet is read only when at least one row has an anchor to look up; otherwise the map
        // stays empty and no read is spent.
        if (anyAnchor) {
            qsizetype keyIndex = 0;
            for (const auto& [code, column] : descriptor->second.columns) {
                if (code == keyColumn) break;
                ++keyIndex;
            }
            const SheetGrid current = co_await getRawSheet(sheet);
            existing.reserve(current.size());
            for (qsizetype r = 0; r < current.size(); ++r) {
                // Rows that end before the key column or have an empty key cannot be found as
                // anchors. They still count in r, so the recorded positions match the sheet as
                // read.
                if (keyIndex < current[r].size() && !current[r][keyIndex].isEmpty()) {
                    existing.insert(current[r][keyIndex], int(r));
                }
            }
        }

        const AnchoredPlacement placement = placeAnchoredRows(rows, existing);
        // The placement speaks of positions in rows, which run parallel to members and not to
        // entities. If this sheet's members are entities 0 and 2, position 1 leads to entity 2.
        // The dereference holds because the descriptor was found in this same schema above.
        auto cellsOf = [&](qsizetype member) { return *fullRow(*metadatas, sheet, entities[members[member]].values); };
        if (!placement.inserts.isEmpty()) {
            QList<RowInsertInfo> inserts;
            inserts.reserve(placement.inserts.size());
            for (const auto& [rowIndex, member] : placement.inserts)
                inserts.append(RowInsertInfo{rowIndex, cellsOf(member)});
            operations.append(BatchOperation::insertRows(std::move(inserts), *sheetId));
            Logger::debug(QStringLiteral("batchCreateWithValuesBeforeAnchor: queued ") +
                          QString::number(placement.inserts.size()) + QStringLiteral(" rows for insert in ") + sheet);
        }
        // Rows that were given no position go to the end of the sheet, queued after the inserts.
        if (!placement.appends.isEmpty()) {
            SheetGrid appended;
            appended.reserve(placement.appends.size());
            for (qsizetype member : placement.appends) appended.append(cellsOf(member));
            operations.append(BatchOperation::appendRows(std::move(appended), *sheetId));
            Logger::debug(QStringLiteral("batchCreateWithValuesBeforeAnchor: queued ") +
                          QString::number(placement.appends.size()) + QStringLiteral(" rows for append in ") + sheet);
        }
    }
    co_return operations;
}

Task<void> BackStore::batchCreateWithValuesBeforeAnchor(QList<BatchEntityInsert> entities,
                                                        QList<BatchOperation> extraOperations, QString checksum) {
    if (entities.isEmpty() && extraOperations.isEmpty()) co_return;
    QList<BatchOperation> operations = co_await buildBatchCreateOperations(std::move(entities));
    // The caller's operations come after the creations and share their batch, hence a single
    // checksum for both.
    operations.append(extraOperations);
    // Can still be empty here, when the sheets of the entities were all skipped and the caller
    // added nothing.
    if (operations.isEmpty()) co_return;
    // Counted now because the list is moved into executeBatch before the log line is written.
    const qsizetype count = operations.size();
    co_await executeBatch(std::move(operations), std::move(checksum), true);
    Logger::debug(QStringLiteral("batchCreateWithValuesBeforeAnchor: executed ") + QString::number(count) +
                  QStringLiteral(" operations in single batch"));
}

}  // namespace gridlark

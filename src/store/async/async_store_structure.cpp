// Changes of the spreadsheet's structure: the whole schema replaced, a sheet created, every row
// of a sheet removed or the sheet deleted (those two planned in sheet_removal.cpp). Unlike row
// writes they are not queued: they need the service, go to it as one batch together with the
// schema rewrite once the queue has been sent, refresh the local copy from the service afterwards
// and leave one undo record each.
#include "store/async/async_store.h"

#include "parser/parser.h"
#include "store/async/sheet_creation.h"
#include "store/async/sheet_removal.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "utils/random_id.h"

#include <QSet>

namespace gridlark {

namespace {

SheetGrid structureSchemaRowsOf(const MetaDatas& metadatas) { return Parser().formatMetadatas(metadatas); }

std::shared_ptr<const MetaDatas> structureCloned(const MetaDatas& metadatas) {
    return std::make_shared<const MetaDatas>(metadatas.clone());
}

// Structure changes need the service; without it they fail with the offline error rather
// than doing nothing, so that the caller can say so.
void requireService(const BackStore& backStore) {
    if (!backStore.isAvailable()) throw BackStoreHttpException(401);
}

}  // namespace

Task<void> AsyncStore::_updateMetadatasInternal(MetaDatas metadatas) {
    requireService(*backStore_);
    const SheetGrid rows = structureSchemaRowsOf(metadatas);
    std::function<Task<void>(QString)> step = [this, rows](QString checksum) -> Task<void> {
        co_await backStore_->saveMetadatas(rows, std::move(checksum));
    };
    co_await synchroniser_.withStaleDataRetry(step);
    co_await synchroniser_.checkAndRefresh();
}

Task<void> AsyncStore::updateMetadatas(MetaDatas metadatas) {
    // Saves of one spreadsheet's schema run one at a time: a second save waits until the first
    // is on the service and refreshed, so that it never works from a schema the first replaces.
    auto saving = co_await metadatasSaveLock_.lock();
    requireService(*backStore_);
    co_await synchroniser_.synchronize();
    const auto before = co_await getMetadatas();
    auto old = structureCloned(*before);
    co_await _updateMetadatasInternal(metadatas);
    UndoableOperationParts parts;
    parts.oldMetadatas = std::move(old);
    parts.newMetadatas = structureCloned(metadatas);
    undoLog_.record(UndoableOperation({}, OperationType::metadataChange, std::move(parts)));
}

Task<void> AsyncStore::editMetadatas(std::function<std::optional<MetaDatas>(const MetaDatas&)> edit) {
    auto saving = co_await metadatasSaveLock_.lock();
    requireService(*backStore_);
    co_await synchroniser_.synchronize();
    co_await synchroniser_.checkAndRefresh();
    // The schema the saved edit was applied to, and what it became.
    auto saved = std::make_shared<std::optional<std::pair<std::shared_ptr<const MetaDatas>, MetaDatas>>>();
    std::function<Task<void>(QString)> step = [this, edit, saved](QString checksum) -> Task<void> {
        saved->reset();
        const auto current = co_await getMetadatas();
        std::optional<MetaDatas> edited = edit(*current);
        if (!edited) co_return;
        const SheetGrid rows = structureSchemaRowsOf(*edited);
        co_await backStore_->saveMetadatas(rows, std::move(checksum));
        saved->emplace(structureCloned(*current), std::move(*edited));
    };
    co_await synchroniser_.withStaleDataRetry(step);
    if (!*saved) co_return;
    co_await synchroniser_.checkAndRefresh();
    UndoableOperationParts parts;
    parts.oldMetadatas = (*saved)->first;
    parts.newMetadatas = structureCloned((*saved)->second);
    undoLog_.record(UndoableOperation({}, OperationType::metadataChange, std::move(parts)));
}

Task<void> AsyncStore::createSheet(QString sheet, MetaDatas metadatas) {
    requireService(*backStore_);
    auto saving = co_await metadatasSaveLock_.lock();
    std::function<Task<void>()> body = [this, sheet, metadatas]() -> Task<void> {
        const auto before = co_await getMetadatas();
        auto old = structureCloned(*before);
        const SheetGrid rows = structureSchemaRowsOf(metadatas);
        std::function<Task<void>(QString)> step = [this, sheet, rows](QString checksum) -> Task<void> {
            co_await backStore_->createSheetAndSaveMetadatas(sheet, rows, std::move(checksum));
        };
        co_await synchroniser_.withStaleDataRetry(step);
        co_await synchroniser_.checkAndRefresh();
        UndoableOperationParts parts;
        parts.oldMetadatas = std::move(old);
        parts.newMetadatas = structureCloned(metadatas);
        parts.sheetOperation = SheetOperation{sheet, {}};
        undoLog_.record(UndoableOperation({}, OperationType::sheetCreate, std::move(parts)));
    };
    co_await synchroniser_.afterQueueSent<void>(body);
}

Task<void> AsyncStore::createSheetWithDatas(QString sheet, SheetDescriptor descriptor, FormDescriptor view,
                                            QList<RowValues> rows) {
    auto changes = sheetChanges();
    co_await createSheetWithDatasOf(std::move(changes), std::move(sheet), std::move(descriptor), std::move(view),
                                    std::move(rows));
}

Task<void> AsyncStore::createSheetWithRows(QString sheet, SheetDescriptor descriptor, FormDescriptor view,
                                           QList<QStringList> rows) {
    auto changes = sheetChanges();
    co_await createSheetWithRowsOf(std::move(changes), std::move(sheet), std::move(descriptor), std::move(view),
                                   std::move(rows));
}

Task<void> AsyncStore::deleteSheet(QString sheet) {
    auto saving = co_await metadatasSaveLock_.lock();
    auto changes = sheetChanges();
    co_await deleteSheetOf(std::move(changes), std::move(sheet));
}

namespace {
// Each row as its texts in the sheet's stored column order; rows without a key get one that
// neither the given set nor an earlier row of the list holds.
QList<RowTexts> structureNormalizedBatchRows(const MetaDatas& metadatas, const QString& sheet, QList<RowValues>& rows,
                                             const QSet<QString>& keysInUse) {
    auto descriptor = metadatas.descriptors.find(sheet);
    if (descriptor == metadatas.descriptors.end()) throw StoreSheetException(sheet);
    const QString keyColumn = descriptor->second.primaryKeyColumn;
    QSet<QString> taken = keysInUse;
    for (const auto& row : rows) {
        auto key = row.find(keyColumn);
        if (key != row.end() && !key->second.isEmpty()) taken.insert(key->second);
    }
    QList<RowTexts> normalized;
    normalized.reserve(rows.size());
    for (auto& row : rows) {
        auto key = row.find(keyColumn);
        if (key == row.end() || key->second.isEmpty()) {
            // A drawn key that is in use would make two rows share it: draw again.
            QString fresh;
            do {
                fresh = RandomId::generate();
            } while (taken.contains(fresh));
            taken.insert(fresh);
            row.insert_or_assign(keyColumn, fresh);
        }
        RowTexts cells;
        cells.reserve(qsizetype(descriptor->second.columns.size()));
        for (const auto& [code, column] : descriptor->second.columns) {
            auto value = row.find(code);
            cells << (value == row.end() ? QString() : value->second);
        }
        normalized.append(std::move(cells));
    }
    return normalized;
}
}  // namespace

Task<QList<RowValues>> AsyncStore::createBatchDatas(QString sheet, QList<RowValues> rows) {
    requireService(*backStore_);
    auto result = std::make_shared<QList<RowValues>>(rows);
    std::function<Task<void>()> body = [this, sheet, rows, result]() -> Task<void> {
        auto sent = std::make_shared<QList<RowTexts>>();
        std::function<Task<void>(QString)> step = [this, sheet, rows, result, sent](QString checksum) -> Task<void> {
            auto metadatas = co_await getMetadatas();
            auto descriptor = metadatas->descriptors.find(sheet);
            if (descriptor == metadatas->descriptors.end()) throw StoreSheetException(sheet);
            const QString keyColumn = descriptor->second.primaryKeyColumn;
            // The keys the service holds now (the queue has just been sent): a given key that
            // is one of them, or that two rows share, would never make a new row.
            qsizetype keyIndex = 0;
            for (const auto& [code, column] : descriptor->second.columns) {
                if (code == keyColumn) break;
                ++keyIndex;
            }
            QSet<QString> existing;
            if (!rows.isEmpty()) {
                const SheetGrid grid = co_await backStore_->getRawSheet(sheet);
                existing.reserve(grid.size());
                for (const QStringList& row : grid) {
                    if (keyIndex < row.size() && !row[keyIndex].isEmpty()) existing.insert(row[keyIndex]);
                }
            }
            QSet<QString> given;
            for (const auto& row : rows) {
                auto key = row.find(keyColumn);
                if (key == row.end() || key->second.isEmpty()) continue;
                if (existing.contains(key->second) || given.contains(key->second)) {
                    throw StoreDuplicateKeyException(sheet, key->second);
                }
                given.insert(key->second);
            }
            QList<RowValues> filled = rows;
            *sent = structureNormalizedBatchRows(*metadatas, sheet, filled, existing);
            *result = filled;
            if (sent->isEmpty()) co_return;
            co_await backStore_->createBatchDatas(sheet, *sent, std::move(checksum));
        };
        co_await synchroniser_.withStaleDataRetry(step);
        co_await synchroniser_.checkAndRefresh();
        if (!sent->isEmpty()) {
            BatchDeleteOperation created;
            created.rowsBySheet.insert({sheet, *sent});
            UndoableOperationParts parts;
            parts.batchDeleteOperation = std::move(created);
            undoLog_.record(UndoableOperation({}, OperationType::batchCreate, std::move(parts)));
        }
    };
    co_await synchroniser_.afterQueueSent<void>(body);
    co_return *result;
}

Task<void> AsyncStore::removeDataBatch(QString sheet) {
    auto changes = sheetChanges();
    co_await removeEveryRowOf(std::move(changes), std::move(sheet));
}

}  // namespace gridlark

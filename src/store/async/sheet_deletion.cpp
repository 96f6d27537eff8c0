// The deletion of a whole sheet: its rows and their cascade go, references to them are emptied,
// its views, pinned exceptions, annotation wiring and report settings leave the schema and its
// labels are kept as tombstones, all in one batch with the schema rewrite.
#include "store/async/sheet_deletion.h"

#include "model/deleted_label_tombstones.h"
#include "parser/parser.h"
#include "store/engines/annotation_engine.h"
#include "store/async/async_store.h"
#include "store/async/cascade_planner.h"
#include "store/async/raw_rows.h"
#include "store/async/write_checks.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "model/pdf_configuration.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"

#include <QHash>
#include <QSet>

namespace gridlark {

namespace {

// Plans the whole removal from the service's current rows and the current schema, sends it as a
// single service call, and only then touches local state. deleteSheetOf takes the service lock,
// synchronizes the data and runs deleteOnce under the stale-data retry. deleteOnce gathers two
// things side by side: what the batch needs (row deletions, reference clears, the edited schema)
// and what undo needs (both schemas, the sheet's rows, the cascaded rows and the old reference
// values). The original schema is never edited, because several steps still look the sheet up in
// it after it has left the edited copy.
SheetGrid deletionSchemaRowsOf(const MetaDatas& metadatas) { return Parser().formatMetadatas(metadatas); }

std::shared_ptr<const MetaDatas> deletionCloned(const MetaDatas& metadatas) {
    return std::make_shared<const MetaDatas>(metadatas.clone());
}

// The line break keeps the two parts apart: sheet "ab" with key "c" and sheet "a" with key "bc"
// would both give "abc" if simply joined.
QString deletionPairId(const QString& sheet, const QString& key) { return sheet + QLatin1Char('\n') + key; }

// Holds the store by value, so it outlives every suspension below. An exception before the service
// call returns leaves local files and the undo list as they were.
Task<void> deleteOnce(std::shared_ptr<AsyncStore> self, QString sheet, QString checksum) {
    AsyncStore* store = self.get();
    const std::shared_ptr<BackStore>& backStore_ = store->backStore();
    auto metadatas = co_await store->getMetadatas();
    auto old = deletionCloned(*metadatas);
    auto descriptor = metadatas->descriptors.find(sheet);
    if (descriptor == metadatas->descriptors.end()) throw StoreSheetException(sheet);
    const QString keyColumn = descriptor->second.primaryKeyColumn;

    // The sheet's rows as the service holds them, kept for undo.
    const SheetGrid grid = co_await backStore_->getRawSheet(sheet);
    // Kept for undo as the full grid, so rows without a key are in it too, although the planning
    // loop below skips them.
    QList<RowTexts> sheetRows;
    for (const QStringList& row : grid) sheetRows << row;
    const QList<RawRow> rows = RawRows::transformSheetRowsToMap(grid, *metadatas, sheet);

    AsyncWriteCheckStore checkStore(store);
    WriteChecks checks(&checkStore);
    CascadePlanner planner(&checkStore, &checks);
    auto memo = std::make_shared<RawRowsMemo>();
    auto plan = std::make_shared<RemovalPlan>();
    // Must hold a list, even an empty one, before planning starts: it is dereferenced below
    // whether or not the planner added anything.
    plan->referencesToClear = QList<ReferenceToClear>();
    // Every row adds to the same plan and memo, so the check after the loop judges the removal as
    // a whole, not row by row.
    for (const RawRow& row : rows) {
        auto cell = row.find(keyColumn);
        if (cell == row.end() || cell->second.isEmpty()) continue;
        co_await planner.prepareCascadeRemove(plan, metadatas, sheet, cell->second, false, memo);
    }
    co_await planner.checkRemovePrevented(plan->items, false, memo);

    QSet<QString> removed;
    QSet<QPair<QString, QString>> removedPairs;
    for (const ItemToRemove& item : plan->items) {
        removed.insert(deletionPairId(item.sheetName, item.key));
        removedPairs.insert({item.sheetName, item.key});
    }
    QList<ReferenceToClear> keptClears;
    QList<EntityOperation> referenceClears;
    for (const ReferenceToClear& clear : *plan->referencesToClear) {
        // A row that is going away needs no emptied cell. If b1 of sheet B refers to a removed key
        // but is itself in the plan, its clear is dropped here, from both the batch and the undo
        // record.
        if (removed.contains(deletionPairId(clear.sheetName, clear.key))) continue;
        keptClears << clear;
        // Old value first, then the new empty one: the removed key is what undo needs to put back
        // in the cell.
        referenceClears.append(EntityOperation{clear.sheetName, clear.key,
                                               RowValues{{clear.columnCode, clear.removedKey}},
                                               RowValues{{clear.columnCode, QString()}}, std::nullopt});
    }

    // Rows of other sheets removed in cascade, each with the key of the row after it.
    QList<EntityOperation> entities;
    QHash<QString, QList<RawRow>> otherRows;
    for (const ItemToRemove& item : plan->items) {
        if (item.sheetName == sheet) continue;
        // Each other sheet is fetched once, however many of its rows are removed.
        if (!otherRows.contains(item.sheetName)) {
            const SheetGrid other = co_await backStore_->getRawSheet(item.sheetName);
            otherRows.insert(item.sheetName, RawRows::transformSheetRowsToMap(other, *metadatas, item.sheetName));
        }
        const QList<RawRow>& sheetRowsOfItem = otherRows[item.sheetName];
        const QString itemKeyColumn = metadatas->descriptors.at(item.sheetName).primaryKeyColumn;
        for (qsizetype i = 0; i < sheetRowsOfItem.size(); ++i) {
            auto cell = sheetRowsOfItem[i].find(itemKeyColumn);
            if (cell == sheetRowsOfItem[i].end() || cell->second != item.key) continue;
            // Stays unset for the last row, and is the empty text when the next row has no key.
            // With keys k1, k2 and a keyless third row, k1 gets k2, k2 gets the empty text and the
            // third row's position ends the sheet. The next row is taken as read, even if it is
            // being removed too.
            std::optional<QString> next;
            if (i + 1 < sheetRowsOfItem.size()) {
                auto nextCell = sheetRowsOfItem[i + 1].find(itemKeyColumn);
                next = nextCell == sheetRowsOfItem[i + 1].end() ? QString() : nextCell->second;
            }
            entities.append(EntityOperation{item.sheetName, item.key,
                                            RowValues(sheetRowsOfItem[i].begin(), sheetRowsOfItem[i].end()),
                                            RowValues(), next});
            break;
        }
    }

    QList<RowDeleteInfo> deletions;
    // Unlike the loop above, this one includes the deleted sheet's own rows. Items whose sheet has
    // no file id are passed over.
    for (const ItemToRemove& item : plan->items) {
        const std::optional<qint64> sheetId = backStore_->_getSheetFileId(item.sheetName);
        if (!sheetId) continue;
        deletions.append(RowDeleteInfo{*sheetId, item.key});
    }

    MetaDatas edited = metadatas->clone();
    // A copy, not a reference: the entry is erased on the next line, while the tombstones still
    // need its content further down.
    const SheetDescriptor deleted = edited.descriptors.at(sheet);
    edited.descriptors.erase(sheet);
    // Views sit in two places, the main list and each remaining sheet's own list, so this runs on
    // both.
    auto withoutViewsOf = [&sheet](QList<FormDescriptor>& views) {
        views.removeIf([&sheet](const FormDescriptor& view) { return view.sheetName == sheet; });
    };
    withoutViewsOf(edited.forms);
    QStringList remainingCodes;
    for (const auto& [code, remaining] : edited.descriptors) remainingCodes << code;
    for (const QString& code : remainingCodes) {
        SheetDescriptor& remaining = edited.descriptors.at(code);
        withoutViewsOf(remaining.formDescriptors);
        remaining.referenceConstraintExceptions.removeIf(
            [&sheet](const ReferenceConstraintException& exception) { return exception.level == sheet; });
    }
    // The pin columns are looked up in the original descriptors, since the edited ones no longer
    // contain the sheet.
    AnnotationEngine::unwire(edited.descriptors, AnnotationEngine::pinColumnsOnSheet(metadatas->descriptors, sheet));
    PdfConfiguration::pruneAll(edited, [&sheet](const QString&, const PdfConfiguration& configuration) {
        return configuration.withoutSheet(sheet);
    });
    DeletedLabelTombstones::recordDeletedSheet(edited, sheet, deleted);

    QList<BatchOperation> extra;
    // Resolved against the original schema and before anything is deleted; the removed pairs are
    // passed along with the clears that were kept.
    const QList<ResolvedReferenceClear> resolved =
        co_await backStore_->resolveReferenceClears(metadatas, keptClears, removedPairs);
    for (const ResolvedReferenceClear& clear : resolved)
        extra.append(BatchOperation::updateRow(clear.sheetId, clear.values));

    SheetGrid schema = deletionSchemaRowsOf(edited);
    co_await backStore_->deleteSheetAndSaveMetadatas(sheet, std::move(schema), deletions, std::move(checksum), false,
                                                     extra);
    // Comes after the service call, so a refused deletion does not cost the user local media.
    co_await store->removeLocalFiles(plan->media);
    co_await store->checkAndRefresh();
    UndoableOperationParts parts;
    parts.oldMetadatas = std::move(old);
    parts.newMetadatas = deletionCloned(edited);
    parts.sheetOperation = SheetOperation{sheet, sheetRows};
    parts.referenceClears = referenceClears;
    store->recordUndoable(UndoableOperation(entities, OperationType::sheetDelete, std::move(parts)));
}

}  // namespace

Task<void> deleteSheetOf(std::shared_ptr<AsyncStore> store, QString sheet) {
    if (!store->backStore() || !store->backStore()->isAvailable()) throw BackStoreHttpException(401);
    std::function<Task<void>()> body = [store, sheet]() -> Task<void> {
        co_await store->_synchronizeDatas(false);
        // A retry repeats deleteOnce from the start with a new checksum, so schema, rows and
        // cascade are read and planned again instead of reusing a stale plan.
        std::function<Task<void>(QString)> step = [store, sheet](QString checksum) -> Task<void> {
            co_await deleteOnce(store, sheet, std::move(checksum));
        };
        co_await store->withStaleDataRetry(step);
    };
    // The lambda's captures live in the closure, not in its coroutine frame, so the named local
    // must stay alive until this await ends.
    co_await store->_executeServiceSynchronized<void>(body);
}

}  // namespace gridlark

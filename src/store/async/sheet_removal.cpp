// The removal of every row of a sheet, alone or with the sheet itself: one plan for both, made
// against the rows the service holds once the queue has been sent.
#include "store/async/sheet_removal.h"

#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "model/deleted_label_tombstones.h"
#include "model/pdf_configuration.h"
#include "model/sheet.h"
#include "parser/parser.h"
#include "platform/logger.h"
#include "store/async/cascade_planner.h"
#include "store/async/raw_rows.h"
#include "store/async/record_writer.h"
#include "store/async/sheet_change_neighbours.h"
#include "store/async/write_checks.h"
#include "store/back/back_store.h"
#include "store/engines/annotation_engine.h"

#include <QHash>
#include <QSet>

namespace gridlark {

namespace {

SheetGrid removalSchemaRowsOf(const MetaDatas& metadatas) { return Parser().formatMetadatas(metadatas); }

// A separate copy for the undo record, so that the schema before and the schema after stay two
// objects that share nothing with the one being edited.
std::shared_ptr<const MetaDatas> removalCloned(const MetaDatas& metadatas) {
    return std::make_shared<const MetaDatas>(metadatas.clone());
}

// Every row of a sheet removed with its cascade.
struct EveryRowRemoval {
    // The sheet's rows as the service holds them.
    SheetGrid grid;
    // One plan for the whole sheet: each row's cascade adds to its items, references to clear and
    // media.
    std::shared_ptr<RemovalPlan> plan;
    // Sheet and key of every planned row.
    QSet<QPair<QString, QString>> removedPairs;
    // The references of the rows that stay, emptied; and the same as undoable operations.
    QList<ReferenceToClear> keptClears;
    // Same order and length as keptClears: the value before is the removed key, the value after is
    // empty.
    QList<EntityOperation> referenceClears;
};

// Reads the sheet from the service, runs the cascade of each keyed row into one shared plan,
// checks that plan once, then splits off the references held by rows that stay. Nothing is written
// here, so a throw leaves the service as it was.
Task<EveryRowRemoval> planEveryRowRemoval(SheetChangeNeighbours* store, std::shared_ptr<const MetaDatas> metadatas,
                                          QString sheet) {
    auto descriptor = metadatas->descriptors.find(sheet);
    if (descriptor == metadatas->descriptors.end()) throw StoreSheetException(sheet);
    const QString keyColumn = descriptor->second.primaryKeyColumn;

    EveryRowRemoval removal;
    removal.grid = co_await store->service()->getRawSheet(sheet);
    const QList<RawRow> rows = RawRows::transformSheetRowsToMap(removal.grid, *metadatas, sheet);

    WriteCheckStore& checkStore = store->checkStore();
    WriteChecks checks(&checkStore);
    CascadePlanner planner(&checkStore, &checks);
    auto memo = newRawRowsMemo();
    removal.plan = std::make_shared<RemovalPlan>();
    // Set to an empty list up front because it is dereferenced below and by the callers, even when
    // the sheet has no keyed row and the planner is never asked.
    removal.plan->referencesToClear = QList<ReferenceToClear>();
    for (const RawRow& row : rows) {
        auto cell = row.find(keyColumn);
        // A row without a key cannot be named in a removal, so it gets no item in the plan.
        if (cell == row.end() || cell->second.isEmpty()) continue;
        co_await planner.prepareCascadeRemove(removal.plan, metadatas, sheet, cell->second, false, memo);
    }
    // Checked only after the last row is planned, so that the check is given every row that goes.
    // Asked row by row, it could take a row planned later for one that stays and forbids the
    // removal.
    co_await planner.checkRemovePrevented(removal.plan->items, false, memo);

    for (const ItemToRemove& item : removal.plan->items) removal.removedPairs.insert({item.sheetName, item.key});
    for (const ReferenceToClear& clear : *removal.plan->referencesToClear) {
        // A reference inside a row that goes too has nothing left to empty. If rows 7 and 8 both
        // point at a removed row and 8 is itself planned, only the clear of 7 is kept. The plan's
        // own list stays unfiltered.
        if (removal.removedPairs.contains({clear.sheetName, clear.key})) continue;
        removal.keptClears << clear;
        // For a cell that pointed at key 12, the operation goes from 12 to an empty string, so
        // undo can write 12 back.
        removal.referenceClears.append(EntityOperation{clear.sheetName, clear.key,
                                                       RowValues{{clear.columnCode, clear.removedKey}},
                                                       RowValues{{clear.columnCode, QString()}}, std::nullopt});
    }
    co_return removal;
}

// The planned rows, in the plan's order, each with its values in every column of its sheet and
// the key of the row after it, so that undo puts it back in its place. The rows of `sheet` (whose
// rows the service held as `grid`) are among them only when `withTheSheet`.
Task<QList<EntityOperation>> removedRowsInPlace(SheetChangeNeighbours* store,
                                                std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                                SheetGrid grid, QList<ItemToRemove> items, bool withTheSheet) {
    QHash<QString, QSet<QString>> wanted;
    for (const ItemToRemove& item : items) {
        // Without the sheet's own rows when the sheet itself goes: the caller keeps those whole in
        // the sheet operation, and listing them here as well would record them twice.
        if (withTheSheet || item.sheetName != sheet) wanted[item.sheetName].insert(item.key);
    }
    struct Place {
        RowValues values;
        // Nothing for the last row of the grid, but an empty string when a row follows that has no
        // key.
        std::optional<QString> next;
    };
    QHash<QPair<QString, QString>, Place> places;
    for (auto wantedOfSheet = wanted.cbegin(); wantedOfSheet != wanted.cend(); ++wantedOfSheet) {
        const QString& itemSheet = wantedOfSheet.key();
        SheetGrid entries;
        // The grid the plan was made from is used again, which saves a request and keeps the undo
        // values in line with the plan. Each other sheet is read once, however many of its rows
        // go.
        if (itemSheet == sheet) {
            entries = grid;
        } else {
            entries = co_await store->service()->getRawSheet(itemSheet);
        }
        const SheetDescriptor& descriptor = metadatas->descriptors.at(itemSheet);
        // Grid cells carry no names: the position of a code in the descriptor's columns is the
        // index of its cell in an entry.
        QStringList codes;
        for (const auto& [code, column] : descriptor.columns) codes << code;
        const qsizetype keyIndex = codes.indexOf(descriptor.primaryKeyColumn);
        const auto keyOf = [keyIndex](const QStringList& entry) {
            return keyIndex >= 0 && keyIndex < entry.size() ? entry[keyIndex] : QString();
        };
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const QString key = keyOf(entries[i]);
            // When a key appears twice in the grid, the first row with it gives the values and the
            // place.
            if (key.isEmpty() || !wantedOfSheet->contains(key) || places.contains({itemSheet, key})) continue;
            Place place;
            // An entry shorter than the column list is filled up with empty strings: with three
            // columns and two cells, the third value is empty.
            for (qsizetype c = 0; c < codes.size(); ++c)
                place.values.insert_or_assign(codes[c], c < entries[i].size() ? entries[i][c] : QString());
            // The next key is taken from the grid before anything goes, so it may name a row that
            // is removed as well. If rows 1, 2 and 3 all go, 1 is followed by 2, 2 by 3, and 3 by
            // nothing.
            if (i + 1 < entries.size()) place.next = keyOf(entries[i + 1]);
            places.insert({itemSheet, key}, std::move(place));
        }
    }
    QList<EntityOperation> removed;
    // Follows the items rather than the hash, whose order is arbitrary, so that the undo record
    // keeps the plan's order.
    for (const ItemToRemove& item : items) {
        if (!withTheSheet && item.sheetName == sheet) continue;
        auto place = places.constFind({item.sheetName, item.key});
        // A planned row that the grid does not hold has no values to put back: it is left out of
        // the undo record but stays in the plan that is sent.
        if (place == places.constEnd()) {
            Logger::debug(QStringLiteral("sheet removal: row not found ") + item.sheetName + QLatin1Char(' ') +
                          item.key);
            continue;
        }
        removed.append(EntityOperation{item.sheetName, item.key, place->values, RowValues(), place->next});
    }
    co_return removed;
}

// One attempt with the given checksum; the schema, plan and undo values are read afresh each time
// it runs. `self` stays in the coroutine's frame and keeps the raw pointer valid across the
// awaits.
Task<void> removeEveryRowOnce(std::shared_ptr<SheetChangeNeighbours> self, QString sheet, QString checksum) {
    SheetChangeNeighbours* store = self.get();
    const std::shared_ptr<const MetaDatas> metadatas = co_await store->metadatas();
    const EveryRowRemoval removal = co_await planEveryRowRemoval(store, metadatas, sheet);
    // Read before the removal is sent, since afterwards the service no longer has these values.
    const QList<EntityOperation> entities =
        co_await removedRowsInPlace(store, metadatas, sheet, removal.grid, removal.plan->items, true);

    // An empty sheet sends no request and, further down, leaves no undo record; the refresh still
    // runs.
    if (!removal.plan->items.isEmpty() || !removal.referenceClears.isEmpty()) {
        co_await store->service()->removeData(removal.plan->items, *removal.plan->referencesToClear,
                                              std::move(checksum));
    }
    // Local files go only once the service has taken the removal: if the request throws, they
    // stay, and no undo record is made.
    auto removingFiles = RecordWriter::removeLocalFiles(store->files(), removal.plan->media);
    co_await std::move(removingFiles);
    co_await store->refresh();
    if (!entities.isEmpty() || !removal.referenceClears.isEmpty()) {
        UndoableOperationParts parts;
        parts.referenceClears = removal.referenceClears;
        store->recordUndoable(UndoableOperation(entities, OperationType::delete_, std::move(parts)));
    }
}

// One attempt at removing the sheet: plan the rows, build the schema without the sheet on a clone,
// send both in one batch, then refresh and record the undo. The record comes last, so a refused
// batch leaves none.
Task<void> deleteSheetOnce(std::shared_ptr<SheetChangeNeighbours> self, QString sheet, QString checksum) {
    SheetChangeNeighbours* store = self.get();
    const std::shared_ptr<BackStore>& backStore = store->service();
    const std::shared_ptr<const MetaDatas> metadatas = co_await store->metadatas();
    auto old = removalCloned(*metadatas);
    const EveryRowRemoval removal = co_await planEveryRowRemoval(store, metadatas, sheet);
    // The sheet's own rows are kept whole for undo, which makes the sheet again with them.
    QList<RowTexts> sheetRows;
    for (const QStringList& row : removal.grid) sheetRows << row;
    const QList<EntityOperation> entities =
        co_await removedRowsInPlace(store, metadatas, sheet, removal.grid, removal.plan->items, false);

    QList<RowDeleteInfo> deletions;
    for (const ItemToRemove& item : removal.plan->items) {
        const std::optional<qint64> sheetId = backStore->_getSheetFileId(item.sheetName);
        // A sheet for which the service gives no file id cannot be addressed, so its rows are not
        // listed for deletion.
        if (!sheetId) continue;
        deletions.append(RowDeleteInfo{*sheetId, item.key});
    }

    MetaDatas edited = metadatas->clone();
    // Copied, not referenced: the erase on the next line destroys the original, and the tombstones
    // need the descriptor afterwards.
    const SheetDescriptor deleted = edited.descriptors.at(sheet);
    edited.descriptors.erase(sheet);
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
    // The pinned columns are looked up in the unedited schema, where the sheet still exists, and
    // unwired in the edited one.
    AnnotationEngine::unwire(edited.descriptors, AnnotationEngine::pinColumnsOnSheet(metadatas->descriptors, sheet));
    PdfConfiguration::pruneAll(edited, [&sheet](const QString&, const PdfConfiguration& configuration) {
        return configuration.withoutSheet(sheet);
    });
    DeletedLabelTombstones::recordDeletedSheet(edited, sheet, deleted);

    QList<BatchOperation> extra;
    // Only the references of rows that stay are resolved, against the schema from before the edit.
    // Each becomes a row update inside the same batch, so no row is left pointing at a removed
    // one.
    const QList<ResolvedReferenceClear> resolved =
        co_await backStore->resolveReferenceClears(metadatas, removal.keptClears, removal.removedPairs);
    for (const ResolvedReferenceClear& clear : resolved)
        extra.append(BatchOperation::updateRow(clear.sheetId, clear.values));

    SheetGrid schema = removalSchemaRowsOf(edited);
    co_await backStore->deleteSheetAndSaveMetadatas(sheet, std::move(schema), deletions, std::move(checksum), false,
                                                    extra);
    auto removingFiles = RecordWriter::removeLocalFiles(store->files(), removal.plan->media);
    co_await std::move(removingFiles);
    co_await store->refresh();
    // Recorded even for a sheet without rows, unlike the removal of rows alone, because the schema
    // change has to be undoable too. The entities hold the cascaded rows of other sheets; the
    // sheet's own rows travel in the sheet operation.
    UndoableOperationParts parts;
    parts.oldMetadatas = std::move(old);
    parts.newMetadatas = removalCloned(edited);
    parts.sheetOperation = SheetOperation{sheet, sheetRows};
    parts.referenceClears = removal.referenceClears;
    store->recordUndoable(UndoableOperation(entities, OperationType::sheetDelete, std::move(parts)));
}

using RemovalRun = Task<void> (*)(std::shared_ptr<SheetChangeNeighbours>, QString, QString);

// Holding the service, once the queue has been sent, with the stale-data retry.
Task<void> runRemoval(std::shared_ptr<SheetChangeNeighbours> store, QString sheet, RemovalRun once) {
    if (!store->service() || !store->service()->isAvailable()) throw BackStoreHttpException(401);
    // The captures live in the closure and not in the coroutine's frame, so `step` must outlive
    // each call; as a local awaited below, it does. It passes on copies of the store and sheet,
    // which leaves it fit to be called again.
    std::function<Task<void>(QString)> step = [store, sheet, once](QString checksum) -> Task<void> {
        co_await once(store, sheet, std::move(checksum));
    };
    co_await store->afterQueueSent(step);
}

}  // namespace

Task<void> removeEveryRowOf(std::shared_ptr<SheetChangeNeighbours> store, QString sheet) {
    co_await runRemoval(std::move(store), std::move(sheet), &removeEveryRowOnce);
}

Task<void> deleteSheetOf(std::shared_ptr<SheetChangeNeighbours> store, QString sheet) {
    co_await runRemoval(std::move(store), std::move(sheet), &deleteSheetOnce);
}

}  // namespace gridlark

/*
 * Carries a screen's calls to the open spreadsheet's AsyncStore or to the BackStore, and adds the
 * steps that span several store calls. Most methods take their own shared pointer to the store
 * before they first suspend, so that it lives until the call ends. The larger part is the grid's
 * writes: writeCell turns an edit into a change of a row or a new row and answers what to show,
 * while writeCells writes a block row by row and takes it back when a row fails. Both rest on
 * storedRowCopy, taken before the write, since the cached cells change under it.
 */
#include "store/front/front_store.h"

#include "store/back/back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "store/engines/annotation_engine.h"
#include "store/async/binary_async_store.h"
#include "store/back/metrics.h"
#include "model/custom_file_state.h"
#include "model/ui_value.h"
#include "store/front/front_store_lists_parts.h"
#include "store/front/front_store_meta_source.h"
#include "store/front/unimplemented_operation_error.h"
#include "errors/store_exceptions.h"
#include "store/engines/reference_constraint_engine.h"

namespace gridlark {

// No spreadsheet is open yet: asyncStore_ stays null until loadSheet, and until then requireStore
// throws.
FrontStore::FrontStore(std::shared_ptr<BackStore> backStore) : backStore_(std::move(backStore)) {}

FrontStore::~FrontStore() = default;

// Answers the pointer by value: a coroutine that keeps it in a local holds the store across its
// awaits, even if loadSheet puts another one in asyncStore_ meanwhile. Called inside a coroutine,
// the throw reaches the caller through the Task; getDatas is a plain function and throws at once.
std::shared_ptr<AsyncStore> FrontStore::requireStore() const {
    if (!asyncStore_) throw UnimplementedOperationError::noSpreadsheet();
    return asyncStore_;
}

// ---- life ------------------------------------------------------------------------------------

void FrontStore::loadSheet(FileItem fileItem, std::shared_ptr<AbstractFilesStore> filesStore) {
    // What the first search of a long list would fold first is folded once the folder is read.
    asyncStore_ =
        AsyncStore::create(backStore_, std::move(fileItem), std::move(filesStore), listing::foldListsAheadOnceOpened);
    // Done after create, since the back store is given the very store that was just made.
    if (backStore_) backStore_->setOwningStore(asyncStore_);
}

// The member is not reset here, so isOpen() still answers true after a stop and later calls go to
// the stopped store until loadSheet replaces it.
Task<void> FrontStore::stop(ClearOptions options) {
    auto store = asyncStore_;
    if (!store) co_return;
    // A refused clear leaves the spreadsheet open and its loops running.
    co_await store->clear(options);
    // Reached only when clear has not thrown; stopping first would leave a refused clear with a
    // spreadsheet that is open but no longer running.
    store->stop();
}

// Without an open spreadsheet the state is a default one rather than an exception, so it can be
// asked for at any time.
StoreState FrontStore::getState() const { return asyncStore_ ? asyncStore_->errorState() : StoreState{}; }

// ---- schema ----------------------------------------------------------------------------------

Task<std::shared_ptr<const MetaDatas>> FrontStore::getMetadatas() {
    auto store = requireStore();
    co_return co_await store->getMetadatas();
}

Task<std::shared_ptr<const SheetDescriptor>> FrontStore::loadDescriptor(QString sheet) {
    auto store = requireStore();
    co_return co_await store->loadDescriptor(sheet);
}

Task<QList<FormDescriptor>> FrontStore::getForms() {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    co_return QList<FormDescriptor>(metadatas->forms);
}

// Asks the back store rather than the cached schema, so no spreadsheet needs to be open. An empty
// list may also mean that the service is unavailable.
Task<QStringList> FrontStore::getSheetsNames() {
    if (!backStore_ || !backStore_->isAvailable()) co_return QStringList();
    co_return co_await backStore_->getSheetNames();
}

std::shared_ptr<const SheetDatas> FrontStore::getDatas(const QString& sheet) {
    return requireStore()->getSheetDatas(sheet);
}

// ---- reference pairs and spots -----------------------------------------------------------------

Task<OrderedMap<QString, QStringList>> FrontStore::referencePairDrivers(QString sheet) {
    // The engine is built for this one call and reads the schema through a source made on the held
    // store, so nothing is kept between calls.
    auto store = requireStore();
    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(store));
    co_return co_await engine.pairDrivers(sheet);
}

Task<OrderedMap<QString, QStringList>> FrontStore::referencePairDependents(QString sheet) {
    auto store = requireStore();
    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(store));
    co_return co_await engine.pairDependents(sheet);
}

std::optional<QString> FrontStore::spotLabelColumn(const SheetDescriptor& sheet,
                                                   const AnnotationDescriptor& descriptor) {
    return AnnotationEngine::spotLabelColumn(sheet, descriptor);
}

// ---- operations that arrive with the write side of the store -----------------------------------

Task<void> FrontStore::modifyDatas(RowEdit edit, QStringList autoColumns, bool syncMode) {
    auto store = requireStore();
    co_await store->modifyDatas(std::move(edit), std::move(autoColumns), syncMode);
}

Task<void> FrontStore::modifyDatas(RowEdit edit) {
    const QStringList noAutoColumns;
    co_await modifyDatas(std::move(edit), noAutoColumns, false);
}

Task<QString> FrontStore::createDatas(RowEdit edit, QStringList autoColumns, bool syncMode) {
    auto store = requireStore();
    co_return co_await store->createDatas(std::move(edit), std::move(autoColumns), syncMode);
}

// Finds the row by key and clones each cell. When the key is unknown it throws, with the sheet's
// label from the cached schema; the label stays absent when no schema is cached or the schema
// lacks the sheet.
SheetRow FrontStore::storedRowCopy(const SheetDatas& datas, const QString& sheet, const QString& key) const {
    const SheetRow* stored = datas.getDataByPrimaryKey(key);
    if (!stored) {
        std::optional<QString> label;
        if (const auto metadatas = cachedMetadatas()) {
            const auto descriptor = metadatas->descriptors.find(sheet);
            if (descriptor != metadatas->descriptors.end()) label = descriptor->second.label;
        }
        throw StoreRecordException(sheet, key, label);
    }
    // Copies without their shown form: the write changes the cached cells, never these.
    SheetRow copy;
    for (const auto& [code, cell] : *stored) copy.insert_or_assign(code, cell.clone());
    return copy;
}

namespace {

// A cell edit refused: the edited cells (and those set along) as `stored` holds them, and the
// edited cell's text.
Task<CellWriteAnswer> storedCellsAnswer(FrontStore* store, RowEdit edit, SheetRow stored, PersistentColumnMap columns) {
    // The arguments are taken by value because this is a coroutine: copies in its frame stay valid
    // while a label is awaited, whatever happens to the sheet they came from.
    CellWriteAnswer answer;
    answer.outcome = CellWriteAnswer::Outcome::refused;
    for (const auto& [c, typed] : edit.cells) {
        const auto v = stored.find(c);
        const auto descriptor = columns.find(c);
        // A column without a stored cell or outside the stored columns has nothing to show again,
        // so it is left out of the answer.
        if (v == stored.end() || descriptor == columns.end()) continue;
        std::optional<QString> label;
        // The label is looked up from the stored value, not from the text just refused: if "K2"
        // was typed over "K1", the grid gets the label of "K1" back.
        if (descriptor->second.isReferenceColumn())
            label = co_await store->getReferenceLabel(descriptor->second.reference, v->second.rawValue());
        answer.cells.insert_or_assign(c, CellWriteAnswer::Cell{v->second, label});
    }
    // The first column is the cell the user edited; the text shown again is the one entered for
    // it, or an empty one when the row had no such cell.
    const auto old = stored.find(edit.firstColumn());
    answer.shown = old != stored.end() ? old->second.getUserEnteredValue() : QString();
    co_return answer;
}

}  // namespace

// Takes one of two ways by position. Below the row count, the row with the edit's key is changed
// through modifyDatas; from the count on, a row is created through createDatas and read back with
// loadForm. A refused write is caught and answered with the outcome refused and its exception in
// failure. Both ways end in the label lookup, except where an early return has already settled the
// answer.
Task<CellWriteAnswer> FrontStore::writeCell(RowEdit edit, int row, bool proposed) {
    using Outcome = CellWriteAnswer::Outcome;
    CellWriteAnswer answer;
    answer.row = row;
    const QString code = edit.sheet;
    // The cell typed or picked; the cells after it are emptied along with it.
    const QString columnCode = edit.firstColumn();
    const QString text = edit.firstText();
    const bool file = !edit.files.empty();
    // With more than one cell, the same text in the first one does not mean that nothing changes:
    // in an edit of B to "x" and C to "", B may already hold "x" while C still has to be emptied.
    const bool setAlong = edit.cells.size() > 1;
    // Only the edited column is named as automatic, and only when its text is the sequence's own
    // proposal; a text the user typed leaves the list empty.
    const QStringList autoColumns = proposed ? QStringList{columnCode} : QStringList{};
    const auto datas = getDatas(code);
    // Counted before the write and used again below as the new row's position. With 5 rows,
    // positions 0 to 4 are existing rows and 5 is the first spare one.
    const int n = int(datas->datas.size());
    if (row < n) {
        // The row is found by the key the grid shows, never by its position in the store.
        if (edit.key.isEmpty()) {
            // Without a key the row cannot be found in the store, so the edit ends here with an
            // outcome of its own and nothing is written.
            answer.outcome = Outcome::keyless;
            co_return answer;
        }
        // Stands outside the try block on purpose of its effect: a row missing from the sheet
        // reaches the caller as StoreRecordException, while a refusal by modifyDatas is turned
        // into an answer.
        const SheetRow before = storedRowCopy(*datas, code, edit.key);
        const PersistentColumnMap& columns = datas->columns;
        // A computed column has no stored cell to write.
        if (!columns.contains(columnCode)) co_return answer;
        const auto old = before.find(columnCode);
        // An absent cell counts as empty, so emptying a cell that was never filled is no change
        // and writes nothing.
        const QString oldRaw = old != before.end() ? old->second.rawValue() : QString();
        if (!file && !setAlong && oldRaw == text) co_return answer;
        // The exception is kept and handled after the try block because C++ does not allow
        // co_await inside a catch handler, and the answer has to await labels.
        std::exception_ptr failure;
        try {
            co_await modifyDatas(edit, autoColumns, true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The grid shows again what the store kept.
            auto answering = storedCellsAnswer(this, edit, before, columns);
            CellWriteAnswer kept = co_await std::move(answering);
            kept.row = row;
            kept.failure = failure;
            co_return kept;
        }
        answer.outcome = Outcome::written;
        // Only a file edit sets the shown text here. A removed file shows an empty cell; otherwise
        // the cell's value is read back from the sheet as it stands after the write, and stays
        // unset if the row or cell is no longer there.
        if (file) {
            if (edit.files.begin()->second.isRemoved()) {
                answer.shown = QString();
            } else {
                const auto after = getDatas(code);
                if (const SheetRow* written = after->getDataByPrimaryKey(edit.key)) {
                    const auto v = written->find(columnCode);
                    if (v != written->end()) answer.shown = v->second.rawValue();
                }
            }
        }
    } else {
        // An empty value typed on a spare row creates nothing.
        if ((text.isEmpty() && !file) || !datas->columns.contains(columnCode)) {
            answer.shown = QString();
            co_return answer;
        }
        // Stays in the answer only when the row is created at the very position edited; a failure
        // or a move to the end replaces it with an empty text.
        if (file) answer.shown = QStringLiteral("PROCESSING");
        QString newKey;
        std::exception_ptr failure;
        try {
            // The new row holds every stored column of the schema, empty but the cells typed
            // (and files): a file lands in the very cell it was picked in.
            RowEdit created{code, QString(), {}, edit.files};
            const auto descriptor = co_await loadDescriptor(code);
            if (descriptor)
                for (const auto& [c, stored] : descriptor->columns) created.cells.insert_or_assign(c, QString());
            // Comes after the blanks so that the typed texts win: with columns A, B and C and "x"
            // typed in B, the row is created as A "", B "x", C "". When no descriptor is found,
            // the typed cells alone are sent.
            for (const auto& [c, typed] : edit.cells) created.cells.insert_or_assign(c, typed);
            newKey = co_await createDatas(created, autoColumns, true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            answer.outcome = Outcome::refused;
            answer.failure = failure;
            answer.shown = QString();
            co_return answer;
        }
        const Context noParent;
        const std::optional<QString> rowKey = newKey;
        const std::optional<RowValues> noInitialValues;
        // Reads the whole row back by its new key, so that the grid also gets the cells the user
        // did not type, such as the key itself.
        const DatasRow form = co_await loadForm(code, rowKey, noParent, noInitialValues);
        for (auto it = form.columns.begin(); it != form.columns.end(); ++it) {
            const auto v = form.values.find(it->first);
            const UIValue value = uiValue(v != form.values.end() ? v->second.rawValue() : QString(), &it->second);
            answer.cells.insert_or_assign(it->first, CellWriteAnswer::Cell{value, std::nullopt});
        }
        answer.outcome = Outcome::created;
        answer.row = n;
        // The row lands right after the last one, wherever it was typed. With 5 rows, an edit at
        // position 7 creates row 5: the answer carries row 5 and movedToEnd, and the cell typed in
        // is shown empty again.
        if (row > n) {
            answer.movedToEnd = true;
            answer.shown = QString();
        }
    }
    // Taken afresh, since the write may have changed the cached sheet. The label belongs to the
    // text just written, unlike the refused case, which labels the stored value.
    const auto after = getDatas(code);
    const auto written = after->columns.find(columnCode);
    if (written != after->columns.end() && written->second.isReferenceColumn())
        answer.label = co_await getReferenceLabel(written->second.reference, text);
    co_return answer;
}

// Writes nothing and attaches no failure. Unlike writeCell, a key the sheet does not have is
// treated as a spare row instead of throwing.
Task<CellWriteAnswer> FrontStore::unwrittenCell(RowEdit edit, int row) {
    CellWriteAnswer answer;
    answer.row = row;
    answer.outcome = CellWriteAnswer::Outcome::refused;
    const auto datas = getDatas(edit.sheet);
    const SheetRow* stored =
        row < int(datas->datas.size()) && !edit.key.isEmpty() ? datas->getDataByPrimaryKey(edit.key) : nullptr;
    if (!stored) {
        // A spare row: nothing was created.
        answer.shown = QString();
        co_return answer;
    }
    auto answering = storedCellsAnswer(this, edit, storedRowCopy(*datas, edit.sheet, edit.key), datas->columns);
    CellWriteAnswer kept = co_await std::move(answering);
    kept.row = row;
    co_return kept;
}

// Groups the edits by row, writes each row as one modifyDatas, and remembers the old cells of each
// row written. The first failure ends the loop; the rows already written are then restored and the
// failure is thrown on.
Task<void> FrontStore::writeCells(QString sheet, QList<RowEdit> edits) {
    // The cells by row, rows in the order met.
    OrderedMap<QString, QList<RowEdit>> byRow;
    // Edits of one key are gathered even when others stand between them: k1/A, k2/A, k1/B become
    // k1 with A and B, then k2 with A, which makes two writes instead of three.
    for (const RowEdit& edit : edits) byRow[edit.key].append(edit);
    QList<RowValues> written;  // each written row's cells as they were
    // Counts the undo records this block still has on the list. The first row makes it 1; the
    // second makes it 2, and a successful join brings it back to 1, as for each later row. It
    // stays 0 when no write pushed a record.
    int recorded = 0;
    std::exception_ptr failure;
    for (auto it = byRow.begin(); it != byRow.end(); ++it) {
        // Read again for each row: the rows written before it changed the cached sheet.
        const auto datas = getDatas(sheet);
        // A row gone since the block was shown (a sync removed it) fails the block like a refused
        // row: the rows written before it are taken back below.
        SheetRow stored;
        try {
            stored = storedRowCopy(*datas, sheet, it->first);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) break;
        // The row's cells as one edit, a later cell of a column winning; a computed column has no
        // stored cell to write.
        RowEdit row{sheet, it->first, {}, {}};
        RowValues before;
        // restoreRowCells receives only the sheet and these values, so the key has to be among
        // them to name the row.
        before[datas->primaryKeyColumn] = it->first;
        for (const RowEdit& edit : it->second) {
            for (const auto& [column, text] : edit.cells) {
                if (!datas->columns.contains(column)) continue;
                row.cells.insert_or_assign(column, text);
                const auto old = stored.find(column);
                // Read from the copy made before the write, so a column edited twice in the block
                // still records its original text, not the first edit's.
                before[column] = old != stored.end() ? old->second.rawValue() : QString();
            }
            for (const auto& [column, state] : edit.files)
                if (datas->columns.contains(column)) row.files.insert_or_assign(column, state);
        }
        // A row whose edits all fell on computed columns is neither written nor noted for
        // restoring.
        if (row.cells.empty()) continue;
        // Compared with the count after the write to see whether it pushed a record; without this,
        // a write that pushed none could lead to a join with a record from before the block.
        const quint64 pushed = undoRecordsPushed();
        const QStringList noAutoColumns;
        try {
            co_await modifyDatas(row, noAutoColumns, true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) break;
        // Noted only once the write has succeeded, so a refused row is not among those restored.
        written.append(before);
        // The rows' records become one, so that undo takes the whole block back at once.
        if (undoRecordsPushed() > pushed && ++recorded > 1 && joinNewestUndoUpdates()) recorded = 1;
    }
    if (!failure) co_return;
    // Nothing stays half applied: the rows already written get their cells back, newest first, and
    // their record goes with them.
    for (auto w = written.rbegin(); w != written.rend(); ++w) {
        const RowValues restore = *w;
        co_await restoreRowCells(sheet, restore);
    }
    // Only when the block has a record of its own; otherwise this would remove the undo step of an
    // earlier action.
    if (recorded > 0) dropNewestUndoRecord();
    std::rethrow_exception(failure);
}

// The undo window is opened before the removal is sent to the store, closed again if that throws,
// and offered through onCancelable only after success. A check alone returns earlier and never
// opens it.
Task<void> FrontStore::removeData(QString sheet, QString key, bool checkOnly, bool syncMode,
                                  std::function<void()> onCancelable) {
    auto store = requireStore();
    if (checkOnly) {
        co_await store->removeData(sheet, key, true);
        co_return;
    }
    const bool cancellable = bool(onCancelable);
    if (cancellable) store->startCancelRemoveState();
    try {
        co_await store->removeData(sheet, key, false, syncMode, cancellable);
    } catch (...) {
        // Must run before the rethrow, or the window would stay open for a removal that failed. It
        // is a plain call, so it may stand in the handler.
        if (cancellable) store->resetCancelRemoveState();
        throw;
    }
    if (cancellable) onCancelable();
}

// Set without an open spreadsheet, the callback is dropped and not kept for a store opened later,
// so it has to be set after loadSheet.
void FrontStore::setCancelRemoveExpiredCallback(std::function<void()> callback) {
    if (asyncStore_) asyncStore_->setCancelRemoveExpiredCallback(std::move(callback));
}

Task<void> FrontStore::cancelLastRemove() {
    auto store = asyncStore_;
    if (!store) co_return;
    co_await store->cancelLastRemove();
}

void FrontStore::resetCancelRemoveState() {
    if (asyncStore_) asyncStore_->resetCancelRemoveState();
}

Task<void> FrontStore::updateMetadatas(MetaDatas metadatas) {
    auto store = requireStore();
    co_await store->updateMetadatas(std::move(metadatas));
}

Task<void> FrontStore::editMetadatas(std::function<std::optional<MetaDatas>(const MetaDatas&)> edit) {
    auto store = requireStore();
    co_await store->editMetadatas(std::move(edit));
}

Task<void> FrontStore::createSheet(QString sheet, MetaDatas metadatas) {
    auto store = requireStore();
    co_await store->createSheet(std::move(sheet), std::move(metadatas));
}

Task<void> FrontStore::createSheetWithDatas(QString sheet, SheetDescriptor descriptor, FormDescriptor view,
                                            QList<RowValues> rows) {
    // Returns quietly where createSheet throws; a caller that must know whether the sheet was made
    // checks isOpen() first.
    if (!asyncStore_) co_return;
    auto store = asyncStore_;
    co_await store->createSheetWithDatas(std::move(sheet), std::move(descriptor), std::move(view), std::move(rows));
}

Task<void> FrontStore::createSheetWithRows(QString sheet, SheetDescriptor descriptor, FormDescriptor view,
                                           QList<QStringList> rows) {
    if (!asyncStore_) co_return;
    auto store = asyncStore_;
    co_await store->createSheetWithRows(std::move(sheet), std::move(descriptor), std::move(view), std::move(rows));
}

Task<void> FrontStore::removeDataBatch(QString sheet) {
    auto store = requireStore();
    co_await store->removeDataBatch(std::move(sheet));
}

Task<void> FrontStore::deleteSheet(QString sheet) {
    auto store = requireStore();
    co_await store->deleteSheet(std::move(sheet));
}

Task<void> FrontStore::addPersistentColumn(QString sheet, int index, PersistentColumnDescriptor column) {
    auto store = requireStore();
    co_await store->addPersistentColumn(std::move(sheet), index, std::move(column));
}

Task<void> FrontStore::moveColumnInSheet(QString sheet, int index, QString direction) {
    auto store = requireStore();
    co_await store->moveColumnInSheet(std::move(sheet), index, std::move(direction));
}

Task<void> FrontStore::deleteColumnFromSheet(QString sheet, int index) {
    auto store = requireStore();
    co_await store->deleteColumnFromSheet(std::move(sheet), index);
}

Task<QList<RowValues>> FrontStore::createBatchDatas(QString sheet, QList<RowValues> rows) {
    auto store = requireStore();
    co_return co_await store->createBatchDatas(std::move(sheet), std::move(rows));
}

Task<bool> FrontStore::retry(bool skip) {
    auto store = requireStore();
    co_return co_await store->retry(skip);
}

Task<std::optional<FilesStats>> FrontStore::readMediaStats() {
    auto store = asyncStore_;
    if (!store) co_return std::nullopt;
    co_return co_await store->readMediaStats();
}

Task<void> FrontStore::setMediaState(QString reference, FileSyncInfos infos) {
    auto store = asyncStore_;
    if (!store) co_return;
    co_await store->setMediaState(std::move(reference), std::move(infos));
}

Task<std::optional<QByteArray>> FrontStore::loadFile(std::optional<QString> reference, bool externalContent,
                                                     std::optional<PictureFormat> format) {
    if (!reference || reference->isEmpty()) co_return std::nullopt;
    std::optional<QByteArray> bytes;
    // At most two tries. The second happens only when the first found nothing and
    // spreadsheetLoading was set at that moment; in other cases a miss is answered at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Counts tries, not calls: a file found only on the second one adds 2.
        ++Metrics::_instance().nbFrontFiles;
        // The store is held too: the media part reads through it.
        auto store = asyncStore_;
        // The store is fetched again on each try, so the second one reaches a spreadsheet opened
        // during the wait. With none open the try counts as a miss.
        if (store) bytes = co_await store->getMedia(*reference, externalContent, format);
        if (bytes || attempt > 0 || !spreadsheetLoading) break;
        co_await sleepFor(std::chrono::seconds(5));
    }
    co_return bytes;
}

bool FrontStore::canUndo() const {
    return asyncStore_ && backStore_ && backStore_->isAvailable() && asyncStore_->canUndo();
}

bool FrontStore::canRedo() const {
    return asyncStore_ && backStore_ && backStore_->isAvailable() && asyncStore_->canRedo();
}

Task<void> FrontStore::undo() {
    auto store = requireStore();
    // The order matters to callers: no open spreadsheet throws above, while an unavailable service
    // merely makes the call do nothing.
    if (!backStore_ || !backStore_->isAvailable()) co_return;
    co_await store->undo();
}

Task<void> FrontStore::redo() {
    auto store = requireStore();
    if (!backStore_ || !backStore_->isAvailable()) co_return;
    co_await store->redo();
}

bool FrontStore::clearUndoList() {
    if (!asyncStore_ || !backStore_) return false;
    return asyncStore_->clearUndoList();
}

// The 0 answered without a store never looks like growth to writeCells, which compares two
// readings.
quint64 FrontStore::undoRecordsPushed() const { return asyncStore_ ? asyncStore_->undoRecordsPushed() : 0; }

Task<void> FrontStore::restoreRowCells(QString sheet, RowValues values) {
    auto store = requireStore();
    co_await store->restoreRowCells(sheet, values);
}

bool FrontStore::joinNewestUndoUpdates() { return asyncStore_ && asyncStore_->joinNewestUndoUpdates(); }

bool FrontStore::dropNewestUndoRecord() { return asyncStore_ && asyncStore_->dropNewestUndoRecord(); }

// ---- spreadsheet lists -----------------------------------------------------------------------

Task<QList<SpreadsheetInfos>> FrontStore::allFileList(std::optional<QString> filter) {
    // An unavailable service gives an empty list rather than an error, so the caller cannot tell
    // it from a list without spreadsheets.
    if (!backStore_ || !backStore_->isAvailable()) co_return QList<SpreadsheetInfos>();
    co_return co_await backStore_->allFileList(filter);
}

Task<QList<SpreadsheetInfos>> FrontStore::getPublicSpreadsheets(std::optional<QString> filter) {
    if (!backStore_ || !backStore_->isAvailable()) co_return QList<SpreadsheetInfos>();
    co_return co_await backStore_->getPublicSpreadsheets(filter);
}

}  // namespace gridlark

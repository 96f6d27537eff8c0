#include "store/front/front_store.h"

#include "store/back/back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "store/engines/annotation_engine.h"
#include "store/async/binary_async_store.h"
#include "store/back/metrics.h"
#include "model/custom_file_state.h"
#include "store/front/front_store_meta_source.h"
#include "store/front/unimplemented_operation_error.h"
#include "errors/store_exceptions.h"
#include "store/engines/reference_constraint_engine.h"

namespace gridlark {

FrontStore::FrontStore(std::shared_ptr<BackStore> backStore) : backStore_(std::move(backStore)) {}

FrontStore::~FrontStore() = default;

std::shared_ptr<AsyncStore> FrontStore::requireStore() const {
    if (!asyncStore_) throw UnimplementedOperationError::noSpreadsheet();
    return asyncStore_;
}

// ---- life ------------------------------------------------------------------------------------

void FrontStore::loadSheet(FileItem fileItem, std::shared_ptr<AbstractFilesStore> filesStore) {
    asyncStore_ = AsyncStore::create(backStore_, std::move(fileItem), std::move(filesStore));
    if (backStore_) backStore_->setOwningStore(asyncStore_);
}

Task<void> FrontStore::stop(ClearOptions options) {
    auto store = asyncStore_;
    if (!store) co_return;
    // A refused clear leaves the spreadsheet open and its loops running.
    co_await store->clear(options);
    store->stop();
}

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

Task<QStringList> FrontStore::getSheetsNames() {
    if (!backStore_ || !backStore_->isAvailable()) co_return QStringList();
    co_return co_await backStore_->getSheetNames();
}

std::shared_ptr<const SheetDatas> FrontStore::getDatas(const QString& sheet) {
    return requireStore()->getSheetDatas(sheet);
}

// ---- reference pairs and spots -----------------------------------------------------------------

Task<OrderedMap<QString, QStringList>> FrontStore::referencePairDrivers(QString sheet) {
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
        if (cancellable) store->resetCancelRemoveState();
        throw;
    }
    if (cancellable) onCancelable();
}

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
    for (int attempt = 0; attempt < 2; ++attempt) {
        ++Metrics::_instance().nbFrontFiles;
        // The store is held too: the media part reads through it.
        auto store = asyncStore_;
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

quint64 FrontStore::undoRecordsPushed() const { return asyncStore_ ? asyncStore_->undoRecordsPushed() : 0; }

Task<void> FrontStore::restoreRowCells(QString sheet, RowValues values) {
    auto store = requireStore();
    co_await store->restoreRowCells(sheet, values);
}

bool FrontStore::joinNewestUndoUpdates() { return asyncStore_ && asyncStore_->joinNewestUndoUpdates(); }

bool FrontStore::dropNewestUndoRecord() { return asyncStore_ && asyncStore_->dropNewestUndoRecord(); }

// ---- spreadsheet lists -----------------------------------------------------------------------

Task<QList<SpreadsheetInfos>> FrontStore::allFileList(std::optional<QString> filter) {
    if (!backStore_ || !backStore_->isAvailable()) co_return QList<SpreadsheetInfos>();
    co_return co_await backStore_->allFileList(filter);
}

Task<QList<SpreadsheetInfos>> FrontStore::getPublicSpreadsheets(std::optional<QString> filter) {
    if (!backStore_ || !backStore_->isAvailable()) co_return QList<SpreadsheetInfos>();
    co_return co_await backStore_->getPublicSpreadsheets(filter);
}

}  // namespace gridlark

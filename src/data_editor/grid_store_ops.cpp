/*
 * Passes grid and schema operations on to the front store and refuses the ones that are not
 * offered. Undo and redo are answered from the snapshot manager, and only while the back store is
 * available. The free functions that change data first demand an async store and report its
 * absence as having no spreadsheet. Refusals are exceptions carried by the returned task.
 */
#include "data_editor/grid_store_ops.h"

#include "store/async/sheet_deletion.h"
#include "store/back/back_store.h"
#include "store/front/front_store.h"
#include "store/front/unimplemented_operation_error.h"

namespace gridlark::gridops {

namespace {
// A front store without a back store counts as unavailable.
bool available(FrontStore& store) { return store.backStore() && store.backStore()->isAvailable(); }

// Shares ownership of the front store, so the store lives at least as long as this adapter. The
// pointer must not be null, since the methods use it unchecked. Only checkAndRefresh() tests for
// an async store here.
class FrontSchemaEditStore : public SchemaEditStore {
public:
    explicit FrontSchemaEditStore(std::shared_ptr<FrontStore> store) : store_(std::move(store)) {}
    Task<void> checkAndRefresh() override {
        if (!store_->asyncStore()) throw UnimplementedOperationError::noSpreadsheet();
        co_await store_->asyncStore()->checkAndRefresh();
    }
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override { co_return co_await store_->getMetadatas(); }
    Task<void> updateMetadatas(MetaDatas metadatas) override { co_await store_->updateMetadatas(std::move(metadatas)); }
    Task<void> createSheet(QString sheet, MetaDatas metadatas) override {
        co_await store_->createSheet(std::move(sheet), std::move(metadatas));
    }

private:
    std::shared_ptr<FrontStore> store_;
};

// Ends with an exception on every path. The missing spreadsheet is tested first, so the operation
// is named as not available only when a spreadsheet is there.
Task<void> unavailable(std::shared_ptr<FrontStore> store, QString operation) {
    if (!store || !store->asyncStore()) throw UnimplementedOperationError::noSpreadsheet();
    throw UnimplementedOperationError::notAvailable(operation);
    // Never reached, but it makes this function a coroutine: without it the exceptions would leave
    // at the call instead of through the task.
    co_return;
}
}  // namespace

bool canUndo(FrontStore& store) {
    // The order matters: the snapshot manager is reached through the async store, which must be
    // known to exist.
    return store.asyncStore() && available(store) && store.asyncStore()->snapshotManager().canUndo();
}

bool canRedo(FrontStore& store) {
    return store.asyncStore() && available(store) && store.asyncStore()->snapshotManager().canRedo();
}

void clearUndoList(FrontStore& store) {
    // Unlike canUndo(), this needs the back store only to exist, not to be available. With either
    // store absent, nothing happens.
    if (store.asyncStore() && store.backStore())
        clearUndoListWhenAvailable(*store.backStore(), store.asyncStore()->snapshotManager());
}

Task<void> createBatchDatas(std::shared_ptr<FrontStore> store, QString, QList<OrderedMap<QString, QString>>) {
    co_await unavailable(store, QStringLiteral("createBatchDatas"));
}
Task<void> removeDataBatch(std::shared_ptr<FrontStore> store, QString sheet) {
    if (!store || !store->asyncStore()) throw UnimplementedOperationError::noSpreadsheet();
    co_await store->removeDataBatch(std::move(sheet));
}
Task<void> addPersistentColumn(std::shared_ptr<FrontStore> store, QString, int, PersistentColumnDescriptor) {
    co_await unavailable(store, QStringLiteral("addPersistentColumn"));
}
Task<void> deleteColumnFromSheet(std::shared_ptr<FrontStore> store, QString, int) {
    co_await unavailable(store, QStringLiteral("deleteColumnFromSheet"));
}
Task<void> moveColumnInSheet(std::shared_ptr<FrontStore> store, QString, int, QString) {
    co_await unavailable(store, QStringLiteral("moveColumnInSheet"));
}
Task<void> deleteSheet(std::shared_ptr<FrontStore> store, QString sheet) {
    if (!store || !store->asyncStore()) throw UnimplementedOperationError::noSpreadsheet();
    co_await deleteSheetOf(store->asyncStore(), std::move(sheet));
}

std::shared_ptr<SchemaEditStore> schemaEditStore(std::shared_ptr<FrontStore> store) {
    return std::make_shared<FrontSchemaEditStore>(std::move(store));
}

}  // namespace gridlark::gridops

/*
 * Passes the data management screen's operations on to the front store. The changes to rows and
 * structure first go through requireOpen, which raises before anything is touched when no
 * spreadsheet is open, and then await the front store's method of the same name. The undo
 * functions call the store they are given directly, without that check. Schema edits take another
 * path: they see the front store through an adapter that implements their own store interface.
 */
#include "store/front/grid_store_ops.h"

#include "store/back/back_store.h"
#include "store/front/front_store.h"
#include "store/front/unimplemented_operation_error.h"

namespace gridlark::gridops {

namespace {
// Lets code written against SchemaEditStore work on the open spreadsheet. It shares ownership of
// the front store, so an edit still under way keeps that store alive.
class FrontSchemaEditStore : public SchemaEditStore {
public:
    explicit FrontSchemaEditStore(std::shared_ptr<FrontStore> store) : store_(std::move(store)) {}
    Task<void> checkAndRefresh() override { co_await store_->checkAndRefresh(); }
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override { co_return co_await store_->getMetadatas(); }
    Task<void> updateMetadatas(MetaDatas metadatas) override { co_await store_->updateMetadatas(std::move(metadatas)); }
    // Other saves of the spreadsheet wait while the edit is applied and saved.
    Task<void> editMetadatas(std::function<std::optional<MetaDatas>(const MetaDatas&)> edit) override {
        co_await store_->editMetadatas(std::move(edit));
    }
    Task<void> createSheet(QString sheet, MetaDatas metadatas) override {
        co_await store_->createSheet(std::move(sheet), std::move(metadatas));
    }

private:
    std::shared_ptr<FrontStore> store_;
};

// Tests for a null store before asking whether it is open, and hands the same pointer back so that
// the caller can hold it while it awaits.
std::shared_ptr<FrontStore> requireOpen(std::shared_ptr<FrontStore> store) {
    if (!store || !store->isOpen()) throw UnimplementedOperationError::noSpreadsheet();
    return store;
}
}  // namespace

bool canUndo(FrontStore& store) { return store.canUndo(); }

bool canRedo(FrontStore& store) { return store.canRedo(); }

void clearUndoList(FrontStore& store) { store.clearUndoList(); }

// Like the operations below, this takes its arguments by value: they live in the coroutine, so
// they stay valid while it is suspended even if the caller's own are gone.
Task<void> createBatchDatas(std::shared_ptr<FrontStore> store, QString sheet, QList<RowValues> rows) {
    auto front = requireOpen(std::move(store));
    co_await front->createBatchDatas(std::move(sheet), std::move(rows));
}
Task<void> removeDataBatch(std::shared_ptr<FrontStore> store, QString sheet) {
    auto front = requireOpen(std::move(store));
    co_await front->removeDataBatch(std::move(sheet));
}
Task<void> addPersistentColumn(std::shared_ptr<FrontStore> store, QString sheet, int position,
                               PersistentColumnDescriptor column) {
    auto front = requireOpen(std::move(store));
    co_await front->addPersistentColumn(std::move(sheet), position, std::move(column));
}
Task<void> deleteColumnFromSheet(std::shared_ptr<FrontStore> store, QString sheet, int position) {
    auto front = requireOpen(std::move(store));
    co_await front->deleteColumnFromSheet(std::move(sheet), position);
}
// The position and the direction are passed on as they come; nothing is checked here beyond the
// open spreadsheet.
Task<void> moveColumnInSheet(std::shared_ptr<FrontStore> store, QString sheet, int position, QString direction) {
    auto front = requireOpen(std::move(store));
    co_await front->moveColumnInSheet(std::move(sheet), position, std::move(direction));
}
Task<void> deleteSheet(std::shared_ptr<FrontStore> store, QString sheet) {
    auto front = requireOpen(std::move(store));
    co_await front->deleteSheet(std::move(sheet));
}

// Whether a spreadsheet is open is not tested here, so the adapter can be made before one is. The
// pointer itself must not be null, as the adapter's methods use it without a test.
std::shared_ptr<SchemaEditStore> schemaEditStore(std::shared_ptr<FrontStore> store) {
    return std::make_shared<FrontSchemaEditStore>(std::move(store));
}

}  // namespace gridlark::gridops

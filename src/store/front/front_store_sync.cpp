// The open spreadsheet's queue, loops and figures as the screens see them: whether updates wait,
// a drain or a refresh on demand, the error state, the counts of the state page, and the values
// tied to the spreadsheet's media.
#include "store/front/front_store.h"

#include "store/async/binary_async_store.h"
#include "store/files/abstract_files_store.h"
#include "model/ui_value.h"

namespace gridlark {

// No id means that no spreadsheet is open.
std::optional<QString> FrontStore::openSpreadsheetId() const {
    if (!asyncStore_) return std::nullopt;
    return asyncStore_->fileItem().id;
}

Task<std::shared_ptr<const SheetDatas>> FrontStore::loadDatas(QString sheet) {
    auto store = requireStore();
    co_return co_await store->getDatas(sheet);
}

Task<bool> FrontStore::hasUpdates() {
    // The coroutine keeps its own copy of the pointer: the member may be changed while the call is
    // awaited, and the store must outlive that call.
    auto store = asyncStore_;
    if (!store) co_return false;
    co_return co_await store->hasUpdates();
}

Task<QString> FrontStore::setUnreadableQueueAside() {
    auto store = requireStore();
    // Both the store and its files store are held in locals until the queue has been set aside.
    auto files = store->filesStore();
    co_return co_await files->setUnreadableQueueAside();
}

Task<int> FrontStore::pendingUpdatesCount() {
    auto store = asyncStore_;
    if (!store) co_return 0;
    co_return co_await store->pendingUpdatesCount();
}

// Without an open spreadsheet there is nothing to drain, so this completes at once instead of
// going through requireStore as checkAndRefresh does.
Task<void> FrontStore::synchronizeDatas() {
    auto store = asyncStore_;
    if (!store) co_return;
    co_await store->synchronize();
}

Task<void> FrontStore::checkAndRefresh() {
    auto store = requireStore();
    co_await store->checkAndRefresh();
}

void FrontStore::initErrorState() {
    if (asyncStore_) asyncStore_->clearErrorState();
}

void FrontStore::stopLoops() {
    if (asyncStore_) asyncStore_->stop();
}

// Returns what the store holds now, without awaiting a load; callers must expect null, which is
// the answer when no spreadsheet is open.
std::shared_ptr<const MetaDatas> FrontStore::cachedMetadatas() const {
    return asyncStore_ ? asyncStore_->cachedMetadatas() : nullptr;
}

Task<DatasStats> FrontStore::readDatasStats() {
    auto store = requireStore();
    co_return co_await store->readDatasStatsAsync();
}

bool FrontStore::mediaHasErrors() const { return asyncStore_ && asyncStore_->mediaHasErrors(); }

// For raw text, read according to its column's descriptor; the overload below takes a value
// already evaluated, with its type.
UIValue FrontStore::uiValue(QString raw, const AbstractColumnDescriptor* column) const {
    return UIValue::fromRawValue(std::move(raw), column);
}

UIValue FrontStore::uiValue(const EvalValue& value, const std::shared_ptr<const TypeSpecificDescriptor>& type) const {
    return UIValue::fromTypedValue(value, type);
}

}  // namespace gridlark

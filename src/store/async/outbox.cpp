// The outbox: the queue of records that still have to reach the service, kept in the
// spreadsheet's local folder, and the removal that the undo window holds back at its head.
#include "store/async/async_store.h"

#include "store/files/abstract_files_store.h"
#include "store/files/file_update.h"
#include "utils/logger.h"

#include <algorithm>

namespace gridlark {

Task<int> AsyncStore::pendingUpdatesCount() {
    const QList<FileUpdate> queue = co_await filesStore_->loadSheetUpdates();
    int count = 0;
    for (const FileUpdate& u : queue) {
        if (!u.isCacheOnly()) ++count;
    }
    co_return count;
}

Task<bool> AsyncStore::hasUpdates() {
    const QList<FileUpdate> queue = co_await filesStore_->loadSheetUpdates();
    co_return !queue.isEmpty();
}

Task<void> AsyncStore::queueRemoval(QList<FileUpdate> records, QStringList sheets, bool cancellable) {
    const qsizetype queuedAt = (co_await filesStore_->loadSheetUpdates()).size();
    // One write for the "remove" record and its local-only records: a failure in between would
    // leave a removal queued for the service that its caller was told had failed.
    co_await filesStore_->saveMultipleSheetUpdates(records);
    // Only a window still open holds the removal back: one closed meanwhile has let it go.
    if (cancellable && outbox_.removalCancellable) outbox_.heldRemoval = std::make_shared<Outbox::HeldRemoval>(Outbox::HeldRemoval{records, queuedAt});
    co_await applyQueuedRecords(std::move(records), std::move(sheets));
}

void AsyncStore::startCancelRemoveState() {
    outbox_.removalCancellable = true;
    // The removal about to be queued is the one this window holds.
    outbox_.heldRemoval.reset();
    const quint64 generation = ++outbox_.cancelRemoveGeneration;
    spawn(runCancelRemoveTimer(weak_from_this(), generation));
}

Task<void> AsyncStore::runCancelRemoveTimer(std::weak_ptr<AsyncStore> weak, quint64 generation) {
    co_await sleepFor(kCancelRemoveWindow);
    auto self = weak.lock();
    // A newer window or a closing stopped this timer.
    if (!self || self->outbox_.cancelRemoveGeneration != generation) co_return;
    ++self->outbox_.cancelRemoveGeneration;
    self->outbox_.removalCancellable = false;
    self->outbox_.heldRemoval.reset();
    auto callback = std::exchange(self->outbox_.cancelRemoveExpiredCallback, nullptr);
    if (callback) callback();
}

void AsyncStore::resetCancelRemoveState() {
    outbox_.removalCancellable = false;
    ++outbox_.cancelRemoveGeneration;
    outbox_.heldRemoval.reset();
    outbox_.cancelRemoveExpiredCallback = nullptr;
}

qsizetype AsyncStore::heldRemovalPosition(const QList<FileUpdate>& queue) const {
    if (!outbox_.heldRemoval || outbox_.heldRemoval->records.isEmpty()) return -1;
    const QList<FileUpdate>& records = outbox_.heldRemoval->records;
    // Records only leave the queue at its head (or by a rewrite), so the block never stands
    // later than where it was appended; the last such block is the newest candidate.
    const qsizetype last = std::min(outbox_.heldRemoval->queuedAt, queue.size() - records.size());
    for (qsizetype start = last; start >= 0; --start) {
        bool same = true;
        for (qsizetype i = 0; i < records.size() && same; ++i) same = queue[start + i] == records[i];
        if (same) return start;
    }
    return -1;
}

bool AsyncStore::holdsBackRemoval(const QList<FileUpdate>& queue) const {
    return outbox_.removalCancellable && heldRemovalPosition(queue) == 0;
}

Task<void> AsyncStore::cancelLastRemove() {
    {
        auto guard = co_await sheetCache_.lock.lock();
        QList<FileUpdate> queue = co_await filesStore_->loadSheetUpdates();
        const qsizetype position = heldRemovalPosition(queue);
        if (position >= 0) {
            queue.remove(position, outbox_.heldRemoval->records.size());
            co_await filesStore_->saveAllSheetUpdates(queue);
        }
        co_await _updaleLocalSheetsDatas(co_await allSheetCodes(), true);
    }
    resetCancelRemoveState();
}

}  // namespace gridlark

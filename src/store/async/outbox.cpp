// The outbox: the queue of records that still have to reach the service, kept in the
// spreadsheet's local folder, and the removal that the undo window holds back at its head.
#include "store/async/outbox.h"

#include "store/files/abstract_files_store.h"
#include "platform/logger.h"

#include <algorithm>
#include <utility>

namespace gridlark {

Outbox::Outbox(std::shared_ptr<AbstractFilesStore> files) : files_(std::move(files)) {}

Task<QList<FileUpdate>> Outbox::records() { co_return co_await files_->loadSheetUpdates(); }

Task<int> Outbox::pendingCount() {
    const QList<FileUpdate> queue = co_await files_->loadSheetUpdates();
    int count = 0;
    for (const FileUpdate& u : queue) {
        if (!u.isCacheOnly()) ++count;
    }
    co_return count;
}

Task<bool> Outbox::isEmpty() {
    const QList<FileUpdate> queue = co_await files_->loadSheetUpdates();
    co_return queue.isEmpty();
}

Task<void> Outbox::append(FileUpdate record) {
    auto guard = co_await lock_.lock();
    co_await files_->saveSheetUpdate(std::move(record));
}

Task<void> Outbox::appendAll(QList<FileUpdate> records, bool holdBack) {
    auto guard = co_await lock_.lock();
    // Only a window still open holds the removal back: one closed meanwhile has let it go.
    if (!holdBack || !removalCancellable_) {
        co_await files_->saveMultipleSheetUpdates(std::move(records));
        co_return;
    }
    const auto queued = co_await files_->loadSheetUpdates();
    const qsizetype queuedAt = queued.size();
    co_await files_->saveMultipleSheetUpdates(records);
    // Nor does one closed while they were written.
    if (removalCancellable_) heldRemoval_ = std::make_shared<HeldRemoval>(HeldRemoval{records, queuedAt});
}

Task<bool> Outbox::acknowledge(FileUpdate record) {
    auto guard = co_await lock_.lock();
    QList<FileUpdate> queue = co_await files_->loadSheetUpdates();
    const qsizetype at = queue.indexOf(record);
    if (at < 0) {
        Logger::debug(QStringLiteral("written record no longer queued: ") + record.toString());
        co_return false;
    }
    qsizetype count = 1;
    if (record.action == FileUpdate::kRemove) {
        // The service did the cascade that these records showed locally.
        while (at + count < queue.size() && queue.at(at + count).isCacheOnly()) ++count;
    }
    if (at == 0) {
        // Records at the front go without writing the rest of the queue again; the list is
        // let go first so that the files store need not copy its own.
        queue = {};
        for (qsizetype i = 0; i < count; ++i) co_await files_->removeSheetUpdate();
    } else {
        queue.remove(at, count);
        co_await files_->saveAllSheetUpdates(queue);
    }
    co_return true;
}

Task<void> Outbox::acknowledgeRun(QList<FileUpdate> run) {
    {
        auto guard = co_await lock_.lock();
        QList<FileUpdate> queue = co_await files_->loadSheetUpdates();
        bool atFront = queue.size() >= run.size();
        for (qsizetype i = 0; atFront && i < run.size(); ++i) atFront = queue.at(i) == run.at(i);
        // Let go first, so that the files store drops the records from its own list in place.
        queue = {};
        if (atFront) {
            co_await files_->removeSheetUpdates(run.size());
            co_return;
        }
    }
    Logger::debug(QStringLiteral("queue changed under a run: its records acknowledged one by one"));
    // A removal's acknowledgement takes the local-only records queued right after it.
    bool afterRemoval = false;
    for (const FileUpdate& record : run) {
        if (record.isCacheOnly() && afterRemoval) continue;
        afterRemoval = record.action == FileUpdate::kRemove;
        co_await acknowledge(record);
    }
}

Task<void> Outbox::replaceAll(QList<FileUpdate> records) {
    auto guard = co_await lock_.lock();
    co_await files_->saveAllSheetUpdates(std::move(records));
}

// ---- the removal window ------------------------------------------------------------------------

quint64 Outbox::openRemovalWindow() {
    removalCancellable_ = true;
    // The removal about to be queued is the one this window holds.
    heldRemoval_.reset();
    return ++generation_;
}

bool Outbox::expire(quint64 generation, std::function<void()>* callback) {
    // A newer window or a closing stopped the timer of this one.
    if (generation_ != generation) return false;
    ++generation_;
    removalCancellable_ = false;
    heldRemoval_.reset();
    *callback = std::exchange(expiredCallback_, nullptr);
    return true;
}

void Outbox::startRemovalWindow() {
    const quint64 generation = openRemovalWindow();
    spawn(runRemovalTimer(weak_from_this(), generation));
}

Task<void> Outbox::runRemovalTimer(std::weak_ptr<Outbox> weak, quint64 generation) {
    co_await sleepFor(kRemovalWindow);
    auto self = weak.lock();
    std::function<void()> callback;
    if (!self || !self->expire(generation, &callback)) co_return;
    if (callback) callback();
}

void Outbox::closeRemovalWindow() {
    removalCancellable_ = false;
    ++generation_;
    heldRemoval_.reset();
    expiredCallback_ = nullptr;
}

qsizetype Outbox::heldRemovalPosition(const QList<FileUpdate>& queue) const {
    if (!heldRemoval_ || heldRemoval_->records.isEmpty()) return -1;
    const QList<FileUpdate>& records = heldRemoval_->records;
    // Records only leave the queue at its head (or by a rewrite), so the block never stands
    // later than where it was appended; the last such block is the newest candidate.
    const qsizetype last = std::min(heldRemoval_->queuedAt, queue.size() - records.size());
    for (qsizetype start = last; start >= 0; --start) {
        bool same = true;
        for (qsizetype i = 0; i < records.size() && same; ++i) same = queue[start + i] == records[i];
        if (same) return start;
    }
    return -1;
}

bool Outbox::holdsBackRemoval(const QList<FileUpdate>& queue) const {
    return removalCancellable_ && heldRemovalPosition(queue) == 0;
}

Task<bool> Outbox::takeBackHeldRemoval() {
    auto guard = co_await lock_.lock();
    QList<FileUpdate> queue = co_await files_->loadSheetUpdates();
    const qsizetype position = heldRemovalPosition(queue);
    if (position < 0) co_return false;
    queue.remove(position, heldRemoval_->records.size());
    co_await files_->saveAllSheetUpdates(queue);
    co_return true;
}

}  // namespace gridlark

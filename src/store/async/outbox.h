#pragma once
// The outbox of an open spreadsheet: the queue of records that still have to reach the service,
// kept by the files store in the spreadsheet's local folder, and the removal that the undo window
// holds back at its head.
//
// A record leaves the outbox only when acknowledged (the service holds its effect), when the
// user takes a held removal back, or when the queue is rewritten whole. Its lock makes each
// read-change-write of the queue one step; the outbox takes no other part's lock (the lock order
// is stated once, in async_store.h). Writers append under the sheet cache's lock so that no
// reader sees a record without its effect on the cached sheets.
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "store/files/file_update.h"

#include <QList>
#include <chrono>
#include <functional>
#include <memory>

namespace gridlark {

class AbstractFilesStore;

class Outbox : public std::enable_shared_from_this<Outbox> {
public:
    explicit Outbox(std::shared_ptr<AbstractFilesStore> files);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The queued records, oldest first.
    Task<QList<FileUpdate>> records();
    // Queued records that still have to reach the service (local-only records not counted).
    Task<int> pendingCount();
    Task<bool> isEmpty();

    Task<void> append(FileUpdate record);
    // The records in one write: a failure leaves none of them queued. With `holdBack`, and while
    // the removal window is open, they are the removal the window holds back.
    Task<void> appendAll(QList<FileUpdate> records, bool holdBack = false);
    // The service holds the record's effect: it leaves the queue, found by value (a queue
    // rewritten meanwhile loses nothing else), with the local-only records queued right after it
    // when it is a removal (the service did their cascade). False when it is no longer queued.
    Task<bool> acknowledge(FileUpdate record);
    // The service holds the effect of every record of the run, which were the queue's first
    // records when the run was built: they leave it in one write. A queue changed at its front
    // meanwhile has each of them acknowledged as above instead.
    Task<void> acknowledgeRun(QList<FileUpdate> run);
    // Replaces the whole queue.
    Task<void> replaceAll(QList<FileUpdate> records);

    // ---- the removal window --------------------------------------------------------------------

    static constexpr std::chrono::seconds kRemovalWindow{10};
    // Opens a window of kRemovalWindow (a running one starts again) that closes by itself when
    // its time is up, calling the expiry callback once. The outbox must be owned by a shared_ptr.
    void startRemovalWindow();
    // Opens the window (a running one starts again); answers the window's generation, which
    // expire() takes back.
    quint64 openRemovalWindow();
    // The window of that generation closes by itself: true, with the callback taken out, when it
    // was still the open one.
    bool expire(quint64 generation, std::function<void()>* callback);
    // Closes the window without taking anything back; the callback is dropped uncalled.
    void closeRemovalWindow();
    void setRemovalExpiredCallback(std::function<void()> callback) { expiredCallback_ = std::move(callback); }
    bool isRemovalCancellable() const { return removalCancellable_; }
    // Whether the head of the queue is the removal that the open window holds back.
    bool holdsBackRemoval(const QList<FileUpdate>& queue) const;
    // Where in the queue the removal that the open window holds back stands, or -1.
    qsizetype heldRemovalAt(const QList<FileUpdate>& queue) const {
        return removalCancellable_ ? heldRemovalPosition(queue) : -1;
    }
    // Takes the held removal (its "remove" record and its local-only records) out of the queue;
    // no other record goes. False when none is held or it has left the queue.
    Task<bool> takeBackHeldRemoval();

private:
    struct HeldRemoval {
        QList<FileUpdate> records;  // the "remove" record and its local-only records, in order
        qsizetype queuedAt = 0;     // the queue's length before they were appended
    };
    // Where the held removal stands in the queue, or -1.
    qsizetype heldRemovalPosition(const QList<FileUpdate>& queue) const;
    static Task<void> runRemovalTimer(std::weak_ptr<Outbox> weak, quint64 generation);

    std::shared_ptr<AbstractFilesStore> files_;
    AsyncMutex lock_;
    bool removalCancellable_ = false;
    quint64 generation_ = 0;  // a new window or a closing stops older timers
    std::function<void()> expiredCallback_;
    std::shared_ptr<HeldRemoval> heldRemoval_;
};

}  // namespace gridlark

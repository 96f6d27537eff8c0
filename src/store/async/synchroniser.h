#pragma once
// The synchroniser of an open spreadsheet: the drain that sends the outbox to the service one
// record at a time, the stale-data retry, the figures of the data loop, the error state a refused
// record leaves, and the service lock that puts all of them in one line.
//
// It reaches its neighbours (the outbox, the service, the caches) only through Neighbours, which
// the store gives it. Lock order of the store's parts: this service lock first, the sheet cache's
// lock inside it, the outbox's lock inside both, the files store's own lock innermost. The
// synchroniser takes no other part's lock itself; the neighbours it calls may take the inner ones.
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "store/async/store_state.h"
#include "store/files/file_update.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace gridlark {

class Synchroniser {
public:
    class Neighbours {
    public:
        virtual ~Neighbours() = default;
        // The outbox's records, oldest first.
        virtual Task<QList<FileUpdate>> queued() = 0;
        // Whether records may go now: the service is reachable and the store still open.
        virtual bool canSend() const = 0;
        // Whether the head of the queue is a removal the undo window holds back.
        virtual bool holdsBack(const QList<FileUpdate>& queue) const = 0;
        // Writes the record to the service; a refusal or failure is thrown.
        virtual Task<void> send(FileUpdate record) = 0;
        // The service holds the record: it leaves the outbox and the caches catch up.
        virtual Task<void> acknowledge(FileUpdate record) = 0;
        // Between two records of a drain.
        virtual Task<void> betweenRecords() = 0;
        // The sheets checksum that a write carries, and the refresh after a stale answer.
        virtual Task<QString> checksum() = 0;
        virtual Task<void> refresh() = 0;
        // The service still finds the data stale after every retry; told before the last refresh.
        virtual void staleDataPersists() {}
    };

    // The neighbours outlive the synchroniser's use of them.
    void setNeighbours(Neighbours* neighbours) { neighbours_ = neighbours; }

    AsyncMutex& lock() { return lock_; }
    // The error state that a refused record leaves.
    StoreState& state() { return state_; }
    const StoreState& state() const { return state_; }

    // Sends the queued records (`queue`: the outbox as just read) one at a time, in order; a record
    // leaves the queue only once the service holds it. Stops before a held removal (unless forcePastHeld), when sending is no
    // longer possible, or at the first failure, which it throws: that record and those after it
    // stay queued. The queue is read again after every record, never trusted from before it.
    Task<void> drain(QList<FileUpdate> queue, bool forcePastHeld);
    // Runs the action with a fresh checksum; on 409 or 404 refreshes and tries again (at most
    // three times, after 50, 100 and 200 ms); a record or sheet error gets one refresh and one
    // more try. 409 after the retries: a refresh, then StaleDataException.
    Task<void> withStaleDataRetry(std::function<Task<void>(QString)> action);

    // Figures of the data loop.
    bool cycleRunning = false;
    int secondsToNext = -1;
    std::optional<QDateTime> lastRun;
    bool loopStarted = false;

private:
    Neighbours* neighbours_ = nullptr;
    AsyncMutex lock_;
    StoreState state_;
};

}  // namespace gridlark

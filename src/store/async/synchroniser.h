#pragma once
// The synchroniser of an open spreadsheet: the drain that sends the outbox to the service in runs
// of records that go as one batch, or one record at a time, the stale-data retry, the figures of the data loop, the
// error state a refused record leaves, and the service lock that puts all of them in one line.
//
// It reaches its neighbours (the outbox, the service, the caches) only through Neighbours, which
// the store gives it. The synchroniser takes no other part's lock itself; the neighbours it calls
// may take the ones inside its service lock (the lock order is stated once, in async_store.h).
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "store/async/store_state.h"
#include "store/files/file_update.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

enum class ErrorPhase;

// The figures of the data side for the synchronisation state page.
struct DatasStats {
    int pendingCount = 0;
    bool running = false;
    int secondsToNext = -1;
    std::optional<QDateTime> lastRun;
};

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
        // A run of the queue's first records sent as one batch: the records it took (none when
        // the head must go alone) and, when the service refused it or could not be asked, why.
        struct Run {
            QList<FileUpdate> records;
            std::exception_ptr refusal;
        };
        // Whether runs can be built: without them every record goes alone.
        virtual bool sendsRuns() const { return false; }
        // Builds and sends the run that the queue's first records make (never past a held
        // removal unless forcePastHeld).
        virtual Task<Run> sendRun(QList<FileUpdate> queue, bool forcePastHeld) {
            (void)queue, (void)forcePastHeld;
            co_return Run{};
        }
        // The service holds the whole run: its records leave the outbox in one write and the
        // caches catch up once.
        virtual Task<void> acknowledgeRun(QList<FileUpdate> run) {
            (void)run;
            co_return;
        }
        // Between two records of a drain.
        virtual Task<void> betweenRecords() = 0;
        // The sheets checksum that a write carries, and the refresh after a stale answer.
        virtual Task<QString> checksum() = 0;
        virtual Task<void> refresh() = 0;
        // The service still finds the data stale after every retry; told before the last refresh.
        virtual void staleDataPersists() {}

        // ---- what the data loop reaches ----
        // Whether the store is still open: the loop ends, and a cycle sends nothing, once not.
        virtual bool open() const { return true; }
        // Whether the service can be reached at all (told in the loop's log).
        virtual bool serviceReachable() const { return canSend(); }
        // One drain of the loop, under the service lock; failures are only recorded.
        virtual Task<void> loopPass() { co_return; }
        // The pass a write wakes, under the service lock.
        virtual Task<void> wokenPass() { co_return; }
        // The label of the sheet a refused record names, for the message shown.
        virtual std::optional<QString> sheetLabel(const QString& sheet) const {
            (void)sheet;
            return std::nullopt;
        }
        // The data loop has just started.
        virtual void loopStarted() {}
    };

    // The neighbours outlive the synchroniser's use of them.
    void setNeighbours(Neighbours* neighbours) { neighbours_ = neighbours; }

    AsyncMutex& lock() { return lock_; }
    // The error state that a refused record leaves.
    StoreState& state() { return state_; }
    const StoreState& state() const { return state_; }

    // The setting that caps how many records one request sends ("1": one record per request),
    // and what a run holds when unset.
    static inline const QString kRecordsPerRequestSetting = QStringLiteral("syncRecordsPerRequest");
    static constexpr qsizetype kDefaultRecordsPerRequest = 200;
    // About this much body at most in one run's request.
    static constexpr qsizetype kRunBodyBytes = 1024 * 1024;
    static qsizetype recordsPerRequest();

    // Sends the queued records (`queue`: the outbox as just read) in order, runs of consecutive
    // records that can go together as one batch and the others one at a time; a record leaves
    // the queue only once the service holds it. A run the service refuses is sent again one
    // record at a time from its first record, so that a failing record fails as it would alone. Stops before a held
    // removal (unless forcePastHeld), when sending is no longer possible, or at the first failure, which it throws:
    // that record and those after it stay queued. The queue is read again after every record, never trusted from before
    // it.
    Task<void> drain(QList<FileUpdate> queue, bool forcePastHeld);
    // Runs the action with a fresh checksum; on 409 or 404 refreshes and tries again (at most
    // three times, after 50, 100 and 200 ms); a record or sheet error gets one refresh and one
    // more try. 409 after the retries: a refresh, then StaleDataException.
    Task<void> withStaleDataRetry(std::function<Task<void>(QString)> action);

    // ---- the data loop -------------------------------------------------------------------------
    // It runs while `owner` lives and the store stays open: one cycle (a drain under the service
    // lock, unless a refused record holds the queue), then a wait of Metrics::dataDuration
    // seconds.

    // Whether stores start their data and media loops (tests of other parts turn them off).
    static bool backgroundLoopsEnabled();
    static void setBackgroundLoopsEnabled(bool enabled);
    // Starts the loop on the next turn of the event loop, once per synchroniser.
    void scheduleLoop(std::weak_ptr<void> owner);
    // Runs the loop in the caller's task.
    Task<void> runLoop(std::weak_ptr<void> owner) { return loop(std::move(owner), this); }
    // Starts, without waiting, one woken pass under the service lock.
    void wake(std::weak_ptr<void> owner);

    // Records a failure as the error state and asks the home screen to show it.
    void saveError(std::exception_ptr error, ErrorPhase phase);
    void initErrorState() { state_.error = false; }
    // The loop's figures (the pending count is the outbox's).
    DatasStats stats() const;

    // Figures of the data loop.
    bool cycleRunning = false;
    int secondsToNext = -1;
    std::optional<QDateTime> lastRun;
    bool loopStarted = false;

private:
    static Task<void> loop(std::weak_ptr<void> owner, Synchroniser* self);
    // One cycle of the data loop.
    Task<void> cycle();
    static Task<void> wokenPass(std::weak_ptr<void> owner, Synchroniser* self);

    Neighbours* neighbours_ = nullptr;
    AsyncMutex lock_;
    StoreState state_;
};

}  // namespace gridlark

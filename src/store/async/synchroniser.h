#pragma once
// The synchroniser of an open spreadsheet: the pass that sends the outbox to the service in runs
// of records that go as one batch, or one record at a time, the acknowledgement that takes a
// record the service holds off the queue, the revision check that reloads what moved on the
// service, the stale-data retry, the retry of a refused record, the data loop and its figures,
// the error state a refused record leaves, and the service lock that puts all of them in one line.
//
// It reads and acknowledges the outbox itself, sends each record through its Writer (the record
// writer), and reaches its other neighbours (the service's description, the schema, the caches)
// only through Neighbours; the store gives it all three. The synchroniser takes no other part's lock itself; the
// neighbours it calls may take the ones inside its service lock (the lock order is stated once,
// in async_store.h).
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "store/async/raw_rows.h"
#include "store/async/store_state.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/file_update.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace gridlark {

enum class ErrorPhase;
class Outbox;
struct BatchOperation;
struct MetaDatas;
namespace test {
class StoreParts;
}

// How a pass over the queue behaves; each caller sets what it needs.
struct SyncOptions {
    // Send a removal even while its undo window holds it back.
    bool forcePastCancellable = true;
    // The caller refreshes its own screen: only catch the notified revision up, and pass
    // failures on.
    bool gridSelfRefreshingMode = true;
    // Failures are recorded in the queue's state only, never passed on.
    bool silentMode = false;
};

// The figures of the data side for the synchronisation state page.
struct DatasStats {
    int pendingCount = 0;
    bool running = false;
    int secondsToNext = -1;
    std::optional<QDateTime> lastRun;
};

class Synchroniser {
public:
    // How a record reaches the service: the record writer. It writes one record, or builds a
    // record's part of a run and sends the run as one batch.
    class Writer {
    public:
        virtual ~Writer() = default;
        // Writes the record to the service; a refusal or failure is thrown.
        virtual Task<void> send(FileUpdate record) = 0;
        // Whether runs can be built: without them every record goes alone.
        virtual bool sendsRuns() const { return false; }
        // ---- only asked when sendsRuns() ----
        // The operations that send the record within a run, checked against the rows as the run's
        // earlier records leave them (`memo`), with the cells of removed rows whose local files
        // go once the run is held appended to `media`; none when the record cannot join a run.
        virtual Task<std::optional<QList<BatchOperation>>> runOperationsOf(const FileUpdate& record,
                                                                           std::shared_ptr<const MetaDatas> metadatas,
                                                                           std::shared_ptr<RawRowsMemo> memo,
                                                                           QList<std::optional<QString>>* media);
        // Sends the operations as one batch that the service applies whole or not at all.
        virtual Task<void> sendBatch(QList<BatchOperation> operations, QString checksum);
        // Deletes, without waiting, the local files among the names.
        virtual void removeLocalFilesLater(QList<std::optional<QString>> names) { (void)names; }
    };

    class Neighbours {
    public:
        virtual ~Neighbours() = default;
        // Whether records may go now: the service is reachable and the store still open.
        virtual bool canSend() const = 0;
        // The schema, waited for (only asked to build a run).
        virtual Task<std::shared_ptr<const MetaDatas>> metadatas() { co_return std::shared_ptr<const MetaDatas>(); }
        // Between two records of a drain.
        virtual Task<void> betweenRecords() = 0;
        // The sheets checksum that a write carries.
        virtual Task<QString> checksum() = 0;

        // ---- what the revision check reaches ----
        // Asks the service for its description of the spreadsheet (its revisions); the answer
        // is read later.
        virtual Task<SpreadsheetInfos> askSpreadsheetInfos() = 0;
        // Runs the action holding the sheet cache's lock (the caches catch up under it).
        virtual Task<void> holdingCaches(std::function<Task<void>()> action) { co_await action(); }
        // The service's description as last kept, and the fresh one to keep.
        virtual std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const { return nullptr; }
        virtual void keepSpreadsheetInfos(std::shared_ptr<const SpreadsheetInfos> infos) { (void)infos; }
        // The schema as cached (null while none is), and its revision.
        virtual std::shared_ptr<const MetaDatas> cachedMetadatas() const { return nullptr; }
        virtual std::optional<QString> metadatasRevision() const { return std::nullopt; }
        // Reads the schema again (from the local folder only when localOnly).
        virtual Task<void> loadMetadatas(bool localOnly) {
            (void)localOnly;
            co_return;
        }
        // The sheet caches follow the service's revisions (SheetCache::followRevisions).
        virtual Task<void> followRevisions(std::shared_ptr<const SpreadsheetInfos> infos, bool schemaChanged,
                                           bool synchronizedMode) {
            (void)infos, (void)schemaChanged, (void)synchronizedMode;
            co_return;
        }
        // What the service last answered about the schema, shown with the description.
        virtual QString metadatasOutcome() const { return QStringLiteral("OK"); }
        // The spreadsheet's identity, for the notices of a refused or missing spreadsheet.
        virtual QString spreadsheetId() const { return {}; }

        // ---- what a pass reaches ----
        // A pass that sends several records begins: the sheet copies are held in memory and the
        // caches the revision checks touch are rebuilt once, at its end.
        virtual void beginPass() {}
        // Rebuilds the caches the pass held back (under the cache lock), then writes the copies
        // it held; each is called on every way out of a pass that began.
        virtual Task<void> rebuildAfterPass() { co_return; }
        virtual Task<void> releaseCopies() { co_return; }
        // After records left the queue unsent, the caches of their sheets are read again.
        virtual Task<void> reloadAfterDropped(QList<FileUpdate> before) {
            (void)before;
            co_return;
        }

        // ---- what the data loop reaches ----
        // Whether the store is still open: the loop ends, and a cycle sends nothing, once not.
        virtual bool open() const { return true; }
        // Whether the service can be reached at all: a pass and a revision check ask it nothing
        // without it.
        virtual bool serviceReachable() const { return canSend(); }
        // The label of the sheet a refused record names, for the message shown.
        virtual std::optional<QString> sheetLabel(const QString& sheet) const {
            (void)sheet;
            return std::nullopt;
        }
        // The data loop has just started.
        virtual void loopStarted() {}
    };

    // The queue it sends, the writer that sends each record and the other neighbours; they
    // outlive the synchroniser's use of them.
    void setNeighbours(Outbox* outbox, Writer* writer, Neighbours* neighbours) {
        outbox_ = outbox;
        writer_ = writer;
        neighbours_ = neighbours;
    }

    // The error state that a refused record leaves, as it stands now.
    StoreState errorState() const { return state_; }
    bool holdsRefusedRecord() const { return state_.error; }

    // Runs the body holding the service lock: nothing the synchroniser sends runs meanwhile.
    // Pass a named std::function: GCC 12 destroys a lambda temporary written inside the co_await
    // expression twice.
    template <typename T>
    Task<T> holdingServiceLock(std::function<Task<T>()> body);
    // The same once the queue has been sent: what a structure change, a job or a replay sends
    // never overtakes a queued write. A failure of either passes on.
    template <typename T>
    Task<T> afterQueueSent(std::function<Task<T>()> body);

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

    // ---- the pass ------------------------------------------------------------------------------

    // The pass: the queue as it stands now drained (onlyFirst: its head record alone), then the
    // revision caught up. Callers hold the service lock. A failure is recorded as the error
    // state and, unless options say otherwise, passed on.
    Task<void> pass(bool onlyFirst, SyncOptions options = {});
    // One pass on demand inside the service lock; failures reach the caller.
    Task<void> synchronize();
    // Sends the head record again (skip: drops it first, unsent), under the service lock. Always
    // true; failures go to the error state.
    Task<bool> retry(bool skip);
    // Replaces the pass that a write in synchronous mode wakes (tests count passes with it);
    // without one the pass is a drain of the queue.
    std::function<Task<void>()> synchronizationPass;

    // ---- acknowledgements and the revision check ---------------------------------------------

    // The service holds the record: it leaves the queue, then the revision check, both under the
    // cache lock.
    Task<void> acknowledge(FileUpdate record);
    // The same for a run that the service committed as one batch: its records leave the queue in
    // one write, then one revision check.
    Task<void> acknowledgeRun(QList<FileUpdate> run);
    // Compares the service's revisions with the cached ones and reloads what moved. With
    // synchronizedMode the caller holds the cache lock.
    Task<void> checkAndRefresh(bool synchronizedMode = false);
    // The same check with the spreadsheet's infos already asked for (`asking`, under way).
    Task<void> checkAndRefreshWith(Task<SpreadsheetInfos> asking, bool synchronizedMode);
    // The revision the service last told, and the one the screens were last told of.
    std::optional<QString> spreadsheetRevision;
    std::optional<QString> notifiedRevision;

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
    // The tests' way to the service lock and the error state themselves
    // (tests/support/store_parts.h).
    friend class test::StoreParts;

    // A run of the queue's first records sent as one batch: the records it took (none when the
    // head must go alone) and, when the service refused it or could not be asked, why.
    struct Run {
        QList<FileUpdate> records;
        std::exception_ptr refusal;
    };
    // Builds the run of records that can go with the queue's head (never past a held removal
    // unless forcePastHeld) and sends it as one batch under the stale-data retry.
    Task<Run> sendRun(QList<FileUpdate> queue, bool forcePastHeld);
    struct RecordRun;
    // The queue's first records that can go as one batch, at most `maxRecords` records sent and
    // about kRunBodyBytes of body, and their operations, built against the last copies.
    Task<RecordRun> planRun(QList<FileUpdate> queue, bool forcePastHeld, qsizetype maxRecords);
    // Under the cache lock, runs the acknowledgement (`dequeuing`), then the revision check.
    Task<void> acknowledgeThenCheck(std::function<Task<void>()> dequeuing);
    // Logs what the schema and the service's listing disagree on after a stale answer persisted.
    void logSheetMismatch() const;
    static Task<void> loop(std::weak_ptr<void> owner, Synchroniser* self);
    // One cycle of the data loop.
    Task<void> cycle();
    static Task<void> wokenPass(std::weak_ptr<void> owner, Synchroniser* self);

    Outbox* outbox_ = nullptr;
    Writer* writer_ = nullptr;
    Neighbours* neighbours_ = nullptr;
    AsyncMutex lock_;
    StoreState state_;
};

template <typename T>
Task<T> Synchroniser::holdingServiceLock(std::function<Task<T>()> body) {
    auto guard = co_await lock_.lock();
    if constexpr (std::is_void_v<T>) {
        co_await body();
    } else {
        co_return co_await body();
    }
}

template <typename T>
Task<T> Synchroniser::afterQueueSent(std::function<Task<T>()> body) {
    auto guard = co_await lock_.lock();
    co_await pass(false);
    if constexpr (std::is_void_v<T>) {
        co_await body();
    } else {
        co_return co_await body();
    }
}

}  // namespace gridlark

// The synchronisation part of the store: the data loop of the open spreadsheet, the drain that
// sends the queue one record at a time under the service lock, the revision check that reloads
// what moved on the service, and the error state that a refused record leaves.
#include "store/async/synchroniser.h"

#include "store/async/async_store.h"

#include "store/async/binary_async_store.h"
#include "store/async/store_seams.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/abstract_files_store.h"
#include "store/files/file_update.h"
#include "store/front/sheet.h"
#include "errors/store_exceptions.h"
#include "store/home_screen_notices.h"
#include "store/live_manager.h"
#include "store/metrics.h"
#include "errors/app_exception.h"
#include "utils/logger.h"
#include "utils/user_error.h"
#include "platform/preferences.h"

#include <atomic>

namespace gridlark {

namespace {

const QString kSyncMetadatasServiceSheet = QStringLiteral("_METADATAS");
constexpr int kStaleRetries = 3;

std::atomic<bool>& loopsEnabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

QString syncBoolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

std::optional<QString> stackOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppException& e) {
        if (!e.stackTrace().isEmpty()) return e.stackTrace().toString();
    } catch (...) {
    }
    return std::nullopt;
}

// After records left the queue unsent: the service never had them, so its revisions did not move
// and the refresh kept their effect in the cached sheets. Every sheet whose queued records differ
// from `before` is read again from the service, the records still queued laid over it.
Task<void> reloadSheetsOfDroppedRecords(std::shared_ptr<AsyncStore> store, Outbox& outbox, QList<FileUpdate> before) {
    auto guard = co_await store->cacheLock().lock();
    const QList<FileUpdate> after = co_await outbox.records();
    auto recordsOf = [](const QList<FileUpdate>& queue, const QString& sheet) {
        QList<FileUpdate> records;
        for (const FileUpdate& record : queue) {
            if (record.sheetName == sheet) records.append(record);
        }
        return records;
    };
    QStringList changed;
    for (const FileUpdate& record : before) {
        if (changed.contains(record.sheetName)) continue;
        if (recordsOf(before, record.sheetName) != recordsOf(after, record.sheetName)) changed << record.sheetName;
    }
    for (const QString& sheet : changed) {
        store->_clearVirtualColumns();
        co_await store->loadUIDatasSync(sheet, true);
    }
}

}  // namespace

// ---- the synchroniser ----------------------------------------------------------------------------

Task<void> Synchroniser::drain(QList<FileUpdate> queue, bool forcePastHeld) {
    Neighbours& neighbours = *neighbours_;
    while (!queue.isEmpty()) {
        if (!forcePastHeld && neighbours.holdsBack(queue)) {
            Logger::debug(QStringLiteral("_synchronizeDatas cancellable remove"));
            break;
        }
        // Records left in the queue wait for the service, or for the next open.
        if (!neighbours.canSend()) break;
        if (neighbours.sendsRuns() && recordsPerRequest() > 1) {
            // Not held while the run is sent and taken off (see below).
            QList<FileUpdate> runQueue = std::exchange(queue, {});
            auto sending = neighbours.sendRun(std::move(runQueue), forcePastHeld);
            Neighbours::Run run = co_await std::move(sending);
            if (!run.records.isEmpty() && !run.refusal) {
                auto acknowledging = neighbours.acknowledgeRun(std::move(run.records));
                co_await std::move(acknowledging);
                queue = co_await neighbours.queued();
                co_await neighbours.betweenRecords();
                continue;
            }
            queue = co_await neighbours.queued();
            if (run.refusal && !run.records.isEmpty()) {
                try {
                    std::rethrow_exception(run.refusal);
                } catch (const std::exception& e) {
                    Logger::debug(QStringLiteral("run of ") + QString::number(run.records.size()) +
                                  QStringLiteral(" records refused, sent one at a time: ") + errorText(e));
                } catch (...) {
                }
                // From the run's first record, one at a time, until its records have left the
                // queue: the one that fails is thrown with its own refusal.
                QList<FileUpdate> pending = std::move(run.records);
                while (!pending.isEmpty() && !queue.isEmpty()) {
                    if (queue.constFirst() != pending.constFirst()) {
                        // Taken off with an earlier record (the local-only records of a removal).
                        pending.removeFirst();
                        continue;
                    }
                    if (!neighbours.canSend()) co_return;
                    const FileUpdate head = queue.constFirst();
                    queue = {};
                    co_await neighbours.send(head);
                    co_await neighbours.acknowledge(head);
                    pending.removeFirst();
                    queue = co_await neighbours.queued();
                    co_await neighbours.betweenRecords();
                }
                continue;
            }
            if (queue.isEmpty()) break;
            if (!forcePastHeld && neighbours.holdsBack(queue)) break;
            if (!neighbours.canSend()) break;
        }
        const FileUpdate head = queue.constFirst();
        // Not held while the record is sent and taken off: the files store drops it from its own
        // list in place only while nobody shares that list.
        queue = {};
        co_await neighbours.send(head);
        co_await neighbours.acknowledge(head);
        // Read again, never trusted from before the record: the record's removal may have taken
        // local-only records with it and writes may have appended.
        queue = co_await neighbours.queued();
        co_await neighbours.betweenRecords();
    }
}

qsizetype Synchroniser::recordsPerRequest() {
    const QString text = Preferences::getString(kRecordsPerRequestSetting, QString());
    bool ok = false;
    const qsizetype given = text.toLongLong(&ok);
    if (!ok || given < 1) return kDefaultRecordsPerRequest;
    return given;
}

Task<void> Synchroniser::withStaleDataRetry(std::function<Task<void>(QString)> action) {
    Neighbours& neighbours = *neighbours_;
    int attempt = 0;
    bool refreshed = false;
    while (true) {
        const QString checksum = co_await neighbours.checksum();
        std::exception_ptr failure;
        try {
            co_await action(checksum);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        int status = 0;
        bool rowOrSheet = false;
        try {
            std::rethrow_exception(failure);
        } catch (const BackStoreHttpException& e) {
            status = e.statusCode;
        } catch (const StoreRecordException&) {
            rowOrSheet = true;
        } catch (const StoreSheetException&) {
            rowOrSheet = true;
        } catch (...) {
        }
        if ((status == 409 || status == 404) && attempt < kStaleRetries) {
            ++attempt;
            Logger::debug(QStringLiteral("Stale data detected (") + QString::number(status) +
                          QStringLiteral("), refreshing (attempt ") + QString::number(attempt) + QLatin1Char('/') +
                          QString::number(kStaleRetries) + QLatin1Char(')'));
            co_await neighbours.refresh();
            co_await sleepFor(std::chrono::milliseconds(std::min(50 << (attempt - 1), 1000)));
            refreshed = true;
            continue;
        }
        if (rowOrSheet && !refreshed) {
            co_await neighbours.refresh();
            refreshed = true;
            continue;
        }
        if (status == 409) {
            neighbours.staleDataPersists();
            co_await neighbours.refresh();
            throw StaleDataException();
        }
        std::rethrow_exception(failure);
    }
}

// The synchroniser's neighbours in an open store: its outbox, the service through the store's
// writer, and its caches.
class AsyncStore::SyncNeighbours : public Synchroniser::Neighbours {
public:
    explicit SyncNeighbours(AsyncStore& store) : store_(store) {}
    Task<QList<FileUpdate>> queued() override { return store_.outbox_->records(); }
    bool canSend() const override {
        return store_.backStore() && store_.backStore()->isAvailable() && store_.running();
    }
    bool holdsBack(const QList<FileUpdate>& queue) const override { return store_.holdsBackRemoval(queue); }
    Task<void> send(FileUpdate record) override { return store_._writeUpdate(std::move(record)); }
    Task<void> acknowledge(FileUpdate record) override {
        return store_._reloadUIDatasAfterAsyncUpdate(std::move(record));
    }
    bool sendsRuns() const override { return store_.backStore() && store_.backStore()->buildsRecordRuns(); }
    Task<Run> sendRun(QList<FileUpdate> queue, bool forcePastHeld) override {
        return store_.sendRecordRun(std::move(queue), forcePastHeld);
    }
    Task<void> acknowledgeRun(QList<FileUpdate> run) override { return store_._reloadUIDatasAfterRun(std::move(run)); }
    Task<void> betweenRecords() override { return store_.rawRows().saveHeldCopiesIfDue(); }
    Task<QString> checksum() override { return store_.computeSheetsChecksum(); }
    Task<void> refresh() override { return store_.checkAndRefresh(); }
    void staleDataPersists() override { store_.logSheetMismatch(); }

private:
    AsyncStore& store_;
};

std::unique_ptr<Synchroniser::Neighbours> AsyncStore::makeSyncNeighbours() {
    return std::make_unique<SyncNeighbours>(*this);
}

void AsyncStore::logSheetMismatch() const {
    // The schema and the service may disagree on the sheets; that is reported, never mended here
    // by deleting anything on the service.
    auto metadatas = cachedMetadatas();
    if (!metadatas || !spreadsheetInfos_) return;
    QStringList onlyInSchema;
    QStringList onlyOnService;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        if (!spreadsheetInfos_->sheets.contains(code)) onlyInSchema << code;
    }
    for (const auto& [name, summary] : spreadsheetInfos_->sheets) {
        if (name != kSyncMetadatasServiceSheet && !metadatas->descriptors.contains(name)) onlyOnService << name;
    }
    if (!onlyInSchema.isEmpty()) {
        Logger::debug(QStringLiteral("Sheet found in metadatas and NOT in spreadsheetInfos : [") +
                      onlyInSchema.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
    if (!onlyOnService.isEmpty()) {
        Logger::debug(QStringLiteral("Sheet found in spreadsheetInfos and NOT in METADATAS : [") +
                      onlyOnService.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
}

bool AsyncStore::backgroundLoopsEnabled() { return loopsEnabled().load(); }
void AsyncStore::setBackgroundLoopsEnabled(bool enabled) { loopsEnabled().store(enabled); }

void AsyncStore::scheduleDataLoop() {
    if (!backgroundLoopsEnabled() || synchroniser_.loopStarted) return;
    synchroniser_.loopStarted = true;
    spawn(runDataLoop(weak_from_this()));
    if (binaryStore_) binaryStore_->start();
}

// ---- the loop ----------------------------------------------------------------------------------

Task<void> AsyncStore::refreshTread() {
    const std::weak_ptr<AsyncStore> self = weak_from_this();
    co_await runDataLoop(self);
}

Task<void> AsyncStore::runDataLoop(std::weak_ptr<AsyncStore> weak) {
    // Starts on the next turn of the event loop, once whoever opened the store has bound it.
    co_await sleepFor(std::chrono::milliseconds(0));
    while (true) {
        {
            auto self = weak.lock();
            if (!self || !self->running_) co_return;
            co_await self->dataCycle();
        }
        Metrics& metrics = Metrics::_instance();
        for (int i = 0; i < metrics.dataDuration; ++i) {
            {
                auto self = weak.lock();
                if (!self) co_return;
                self->synchroniser_.secondsToNext = metrics.dataDuration - i;
            }
            co_await sleepFor(std::chrono::seconds(1));
        }
    }
}

Task<void> AsyncStore::dataCycle() {
    synchroniser_.cycleRunning = true;
    try {
        if (store_seams::loopsTalkToService()) {
            if (!synchroniser_.state().error) {
                Logger::debug(QStringLiteral("Asyncstore refreshTread backstore ") + syncBoolText(backStoreAvailable()) +
                              QLatin1Char(' '));
                auto guard = co_await synchroniser_.lock().lock();
                // A store closed while this cycle waited for the lock sends nothing more.
                if (running_) {
                    const SyncOptions syncOptions{false, false, true};
                    co_await _synchronizeDatas(false, syncOptions);
                }
            }
        } else {
            co_await outbox_->records();
        }
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("Asyncstore refreshTread ERROR  ") + errorText(e));
    }
    synchroniser_.secondsToNext = Metrics::_instance().dataDuration;
    synchroniser_.cycleRunning = false;
    synchroniser_.lastRun = QDateTime::fromMSecsSinceEpoch(nowMs());
}

Task<void> AsyncStore::synchronizeDatas() {
    auto guard = co_await synchroniser_.lock().lock();
    co_await _synchronizeDatas(false);
}

// ---- the drain ---------------------------------------------------------------------------------

Task<void> AsyncStore::_synchronizeDatas(bool onlyFirst, SyncOptions options) {
    std::exception_ptr failure;
    try {
        if (backStoreAvailable()) {
            Logger::debug(QStringLiteral("apply updates"));
            QList<FileUpdate> queue = co_await outbox_->records();
            const bool wasEmpty = queue.isEmpty();
            if (onlyFirst) {
                if (!queue.isEmpty()) {
                    const FileUpdate head = queue.constFirst();
                    co_await _writeUpdate(head);
                    co_await _reloadUIDatasAfterAsyncUpdate(head);
                }
            } else {
                // Each record's revision check brings the sheet copies up to date (the next
                // record's checks and checksum need them), but a sheet's cache is rebuilt once,
                // after the last record: rebuilding it per record made a pass quadratic. For the
                // same reason the copies are held in memory and written to the folder now and
                // then rather than whole after every record; the service has what they lack.
                sheetCache_.deferred().emplace();
                rawRows_->holdCopies();
                std::exception_ptr passFailure;
                try {
                    co_await synchroniser_.drain(std::move(queue), options.forcePastCancellable);
                } catch (...) {
                    passFailure = std::current_exception();
                }
                std::exception_ptr rebuildFailure;
                try {
                    co_await rebuildDeferredSheets();
                } catch (...) {
                    rebuildFailure = std::current_exception();
                }
                // Written on every way out of the pass, the rebuild's own copy included.
                co_await rawRows_->releaseCopies();
                if (passFailure) {
                    if (rebuildFailure) {
                        try {
                            std::rethrow_exception(rebuildFailure);
                        } catch (const std::exception& e) {
                            Logger::debug(QStringLiteral("sheet rebuild after a failed pass: ") + errorText(e));
                        } catch (...) {
                        }
                    }
                    std::rethrow_exception(passFailure);
                }
                if (rebuildFailure) std::rethrow_exception(rebuildFailure);
            }
            if (options.gridSelfRefreshingMode) {
                notifiedRevision = spreadsheetRevision;
            } else {
                if (wasEmpty) co_await checkAndRefresh();
                if (spreadsheetRevision != notifiedRevision) {
                    spawn(LiveManager::instance().updateLiveEditors());
                    notifiedRevision = spreadsheetRevision;
                }
            }
        }
        synchroniser_.state().error = false;
        synchroniser_.state().update.reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    if (backStoreAvailable()) {
        std::exception_ptr inner = failure;
        try {
            std::rethrow_exception(failure);
        } catch (const UpdateException& e) {
            synchroniser_.state().update = *e.update;
            inner = e.error;
        } catch (...) {
        }
        Logger::error(QStringLiteral("AsyncStore ERROR  ") + errorText(inner), stackOf(inner));
        saveError(inner, ErrorPhase::update);
    }
    if (!options.silentMode) {
        if (options.gridSelfRefreshingMode) std::rethrow_exception(failure);
        spawn(LiveManager::instance().updateLiveEditors());
    }
}

Task<void> AsyncStore::_reloadUIDatasAfterAsyncUpdate(FileUpdate update) {
    auto guard = co_await sheetCache_.lock().lock();
    if (!backStoreAvailable()) {
        co_await outbox_->acknowledge(std::move(update));
        co_await checkAndRefresh(true);
        co_return;
    }
    // The revision check's first request goes out before the acknowledgement is written, so that
    // the service answers it while the disk syncs. Its answer is read, and anything refreshed,
    // only once the record has left the queue: a refresh never lays the sent record over rows
    // that already hold it.
    Task<SpreadsheetInfos> asking = backStore_->getSpreadsheetInfos();
    std::exception_ptr ackFailure;
    try {
        co_await outbox_->acknowledge(std::move(update));
    } catch (...) {
        ackFailure = std::current_exception();
    }
    if (ackFailure) {
        // The request is let finish before its frame goes; its answer no longer matters.
        try {
            co_await std::move(asking);
        } catch (...) {
        }
        std::rethrow_exception(ackFailure);
    }
    co_await checkAndRefreshWith(std::move(asking), true);
}

Task<void> AsyncStore::rebuildDeferredSheets() {
    if (!sheetCache_.deferred()) co_return;
    const QSet<QString> sheets = std::move(*sheetCache_.deferred());
    sheetCache_.deferred().reset();
    if (sheets.isEmpty()) co_return;
    // Until rebuilt, a cache must not pass for the revision of its copy: a rebuild that fails
    // leaves it to the next revision check.
    for (const QString& sheet : sheets) {
        auto entry = sheetCache_.entries().find(sheet);
        if (entry != sheetCache_.entries().end()) entry.value().revision = QString();
    }
    auto guard = co_await sheetCache_.lock().lock();
    auto metadatas = cachedMetadatas();
    if (!metadatas) co_return;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        if (!sheets.contains(code)) continue;
        _clearVirtualColumns();
        co_await loadUIDatasSync(code, true);
    }
}

// ---- revision check ----------------------------------------------------------------------------

Task<void> AsyncStore::checkAndRefresh(bool synchronizedMode) {
    if (!backStoreAvailable()) co_return;
    Task<SpreadsheetInfos> asking = backStore_->getSpreadsheetInfos();
    co_await checkAndRefreshWith(std::move(asking), synchronizedMode);
}

Task<void> AsyncStore::checkAndRefreshWith(Task<SpreadsheetInfos> asking, bool synchronizedMode) {
    const std::optional<QString> previous = spreadsheetRevision;
    std::shared_ptr<const SpreadsheetInfos> infos;
    int refusal = 0;
    try {
        SpreadsheetInfos fresh = co_await std::move(asking);
        infos = std::make_shared<const SpreadsheetInfos>(std::move(fresh));
    } catch (const BackStoreHttpException& e) {
        refusal = e.statusCode;
        if (refusal != 403 && refusal != 404) throw;
    }
    if (refusal == 403) {
        co_await HomeScreenNotices::sheetStoreForbidden(fileItem_.id);
        throw BackStoreHttpException(403);
    }
    if (refusal == 404) {
        co_await HomeScreenNotices::sheetStoreNotFound(fileItem_.id);
        throw BackStoreHttpException(404);
    }
    spreadsheetInfos_ = infos;
    spreadsheetRevision = infos->revision;
    Logger::debug((previous == spreadsheetRevision ? QStringLiteral("revision NOT changed ! ")
                                                   : QStringLiteral("revision changed ! ")) +
                  infos->revision);

    bool schemaChanged = !metadatasCache_;
    if (!schemaChanged && backStoreAvailable()) {
        auto listed = infos->sheets.find(kSyncMetadatasServiceSheet);
        schemaChanged = listed == infos->sheets.end() || listed->second.revision != metadatasCache_->revision;
    }
    if (schemaChanged) co_await loadMetadatas(!backStoreAvailable());

    if (auto metadatas = cachedMetadatas()) {
        for (const auto& [code, descriptor] : metadatas->descriptors) {
            auto cached = sheetCache_.entries().find(code);
            auto listed = infos->sheets.find(code);
            if (sheetCache_.deferred() && !schemaChanged && cached != sheetCache_.entries().end() && listed != infos->sheets.end() &&
                listed->second.revision != cached->second.revision) {
                // Inside a pass: the copy now, the cache at the pass's end.
                co_await rawRows_->downloadCopy(code);
                auto entry = sheetCache_.entries().find(code);
                if (entry != sheetCache_.entries().end()) entry.value().revision = listed->second.revision;
                sheetCache_.deferred()->insert(code);
            } else if (cached == sheetCache_.entries().end() || listed == infos->sheets.end() ||
                listed->second.revision != cached->second.revision) {
                co_await _loadUISheetDatas(code, synchronizedMode);
            } else if (schemaChanged) {
                co_await _updaleLocalSheetDatas(code, synchronizedMode);
            }
        }
        QStringList gone;
        for (const auto& [code, cache] : sheetCache_.entries()) {
            if (!metadatas->descriptors.contains(code)) gone << code;
        }
        for (const QString& code : gone) {
            Logger::debug(QStringLiteral("remove sheet cache ") + code);
            sheetCache_.entries().erase(code);
        }
    }
    const QString outcome = metadatasCode.value_or(QStringLiteral("OK"));
    co_await HomeScreenNotices::sheetStoreUpdated(spreadsheetInfos_, outcome);
}

// ---- error state -------------------------------------------------------------------------------

void AsyncStore::saveError(std::exception_ptr error, ErrorPhase phase) {
    auto labelOf = [this](const QString& sheet) -> std::optional<QString> {
        auto metadatas = cachedMetadatas();
        if (!metadatas) return std::nullopt;
        auto it = metadatas->descriptors.find(sheet);
        if (it != metadatas->descriptors.end()) return it->second.label;
        auto deleted = metadatas->deletedSheets.find(sheet);
        if (deleted != metadatas->deletedSheets.end()) return deleted->second.label;
        return std::nullopt;
    };
    std::exception_ptr shown = error;
    try {
        std::rethrow_exception(error);
    } catch (const StoreRecordException& e) {
        if (!e.sheetLabel) {
            if (auto label = labelOf(e.sheetName)) shown = std::make_exception_ptr(StoreRecordException(e.sheetName, e.id, label));
        }
    } catch (const StoreSheetException& e) {
        if (!e.sheetLabel) {
            if (auto label = labelOf(e.sheetName)) shown = std::make_exception_ptr(StoreSheetException(e.sheetName, label));
        }
    } catch (...) {
    }
    synchroniser_.state().message = UserError::getAndLogErrorMsg(shown, phase);
    synchroniser_.state().error = true;
    spawn(HomeScreenNotices::stateChanged());
}

void AsyncStore::initErrorState() { synchroniser_.state().error = false; }

// ---- retry and figures -------------------------------------------------------------------------

Task<bool> AsyncStore::retry(bool skip) {
    // The skip and the send are one critical section: a pass running meanwhile could otherwise
    // send the very record the user asked to drop.
    std::function<Task<void>()> step = [this, skip]() -> Task<void> {
        if (skip) {
            const QList<FileUpdate> queue = co_await outbox_->records();
            if (!queue.isEmpty()) {
                Logger::debug(QStringLiteral("skip record ") + queue.first().toString());
                co_await _reloadUIDatasAfterAsyncUpdate(queue.first());
                std::shared_ptr<AsyncStore> self = shared_from_this();
                co_await reloadSheetsOfDroppedRecords(self, *outbox_, queue);
            }
        }
        const SyncOptions syncOptions{true, true, true};
        co_await _synchronizeDatas(true, syncOptions);
    };
    co_await _executeServiceSynchronized<void>(step);
    co_return true;
}

DatasStats AsyncStore::readDatasStats() {
    DatasStats stats;
    stats.running = synchroniser_.cycleRunning;
    stats.secondsToNext = synchroniser_.secondsToNext;
    stats.lastRun = synchroniser_.lastRun;
    return stats;
}

Task<DatasStats> AsyncStore::readDatasStatsAsync() {
    DatasStats stats = readDatasStats();
    stats.pendingCount = co_await pendingUpdatesCount();
    co_return stats;
}

Task<void> AsyncStore::withStaleDataRetry(std::function<Task<void>(QString)> action) {
    co_await synchroniser_.withStaleDataRetry(std::move(action));
}

void AsyncStore::wakeDataSynchronisation() { spawn(runSynchronizationPass(weak_from_this())); }

Task<void> AsyncStore::runSynchronizationPass(std::weak_ptr<AsyncStore> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    auto guard = co_await self->synchroniser_.lock().lock();
    // Failures of the pass belong to the store's state, never to the writer that woke it.
    try {
        if (self->synchronizationPass) {
            co_await self->synchronizationPass();
        } else if (self->running_) {
            const SyncOptions syncOptions{true, false, false};
            co_await self->_synchronizeDatas(false, syncOptions);
        }
    } catch (const std::exception& e) {
        Logger::error(e);
    }
}

}  // namespace gridlark

// The store's side of the synchronisation: the synchroniser's neighbours in an open store, the
// pass that drains the queue under the service lock, the revision check that reloads what moved
// on the service, and the retry of a refused record.
#include "store/async/async_store.h"

#include "store/async/binary_async_store.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/file_update.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "utils/home_screen_notices.h"
#include "store/async/live_manager.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/user_error.h"

namespace gridlark {

namespace {

const QString kSyncMetadatasServiceSheet = QStringLiteral("_METADATAS");

std::optional<QString> stackOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppException& e) {
        if (!e.stackTrace().isEmpty()) return e.stackTrace().toString();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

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
    Task<void> betweenRecords() override { return store_.rawRows_->saveHeldCopiesIfDue(); }
    Task<QString> checksum() override { return store_.computeSheetsChecksum(); }
    Task<void> refresh() override { return store_.checkAndRefresh(); }
    void staleDataPersists() override { store_.logSheetMismatch(); }
    bool open() const override { return store_.running(); }
    bool serviceReachable() const override { return store_.backStoreAvailable(); }
    Task<void> loopPass() override {
        const SyncOptions syncOptions{false, false, true};
        co_await store_._synchronizeDatas(false, syncOptions);
    }
    Task<void> wokenPass() override {
        if (store_.synchronizationPass) {
            co_await store_.synchronizationPass();
        } else if (store_.running_) {
            const SyncOptions syncOptions{true, false, false};
            co_await store_._synchronizeDatas(false, syncOptions);
        }
    }
    std::optional<QString> sheetLabel(const QString& sheet) const override {
        auto metadatas = store_.cachedMetadatas();
        if (!metadatas) return std::nullopt;
        auto it = metadatas->descriptors.find(sheet);
        if (it != metadatas->descriptors.end()) return it->second.label;
        auto deleted = metadatas->deletedSheets.find(sheet);
        if (deleted != metadatas->deletedSheets.end()) return deleted->second.label;
        return std::nullopt;
    }
    void loopStarted() override {
        // The media loop starts with the data loop.
        if (store_.binaryStore_) store_.binaryStore_->start();
    }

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
                    co_await sheetCache_.rebuildDeferred();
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
        synchroniser_.saveError(inner, ErrorPhase::update);
    }
    if (!options.silentMode) {
        if (options.gridSelfRefreshingMode) std::rethrow_exception(failure);
        spawn(LiveManager::instance().updateLiveEditors());
    }
}

Task<void> AsyncStore::_reloadUIDatasAfterAsyncUpdate(FileUpdate update) {
    std::function<Task<void>()> acknowledging = [this, update]() -> Task<void> {
        co_await outbox_->acknowledge(update);
    };
    co_await acknowledgeThenCheck(acknowledging);
}

Task<void> AsyncStore::_reloadUIDatasAfterRun(QList<FileUpdate> run) {
    std::function<Task<void>()> acknowledging = [this, run]() -> Task<void> { co_await outbox_->acknowledgeRun(run); };
    co_await acknowledgeThenCheck(acknowledging);
}

Task<void> AsyncStore::acknowledgeThenCheck(std::function<Task<void>()> acknowledging) {
    auto guard = co_await sheetCache_.lock().lock();
    if (!backStoreAvailable()) {
        co_await acknowledging();
        co_await checkAndRefresh(true);
        co_return;
    }
    // The revision check's first request goes out before the acknowledgement is written, so that
    // the service answers it while the disk syncs. Its answer is read, and anything refreshed,
    // only once the records have left the queue: a refresh never lays a sent record over rows
    // that already hold it.
    Task<SpreadsheetInfos> asking = backStore_->getSpreadsheetInfos();
    std::exception_ptr ackFailure;
    try {
        co_await acknowledging();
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
            if (sheetCache_.deferred() && !schemaChanged && cached != sheetCache_.entries().end() &&
                listed != infos->sheets.end() && listed->second.revision != cached->second.revision) {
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
                // Held while the cache reloads, as the whole step holds the store.
                std::shared_ptr<AsyncStore> self = shared_from_this();
                co_await sheetCache_.reloadSheetsOfDroppedRecords(queue);
            }
        }
        const SyncOptions syncOptions{true, true, true};
        co_await _synchronizeDatas(true, syncOptions);
    };
    co_await _executeServiceSynchronized<void>(step);
    co_return true;
}

Task<void> AsyncStore::withStaleDataRetry(std::function<Task<void>(QString)> action) {
    co_await synchroniser_.withStaleDataRetry(std::move(action));
}

}  // namespace gridlark

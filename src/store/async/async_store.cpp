// The store's composition: it makes its parts and gives each its neighbours, starts, stops and
// clears, and runs what crosses parts under their locks (undo and redo around the undo log's
// replay, the removal window's take-back).
#include "store/async/async_store.h"
#include "platform/worker_pool.h"

#include "store/async/binary_async_store.h"
#include "store/async/store_seams.h"
#include "store/async/write_checks.h"
#include "store/async/unsent_updates_exception.h"
#include "store/back/back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/file_update.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QThreadPool>
#include <algorithm>
#include <utility>

namespace gridlark {

namespace {
// The start is short and finite: holding the store for its length is harmless.
Task<void> asyncStoreStartHeld(std::shared_ptr<AsyncStore> store) { co_await store->start(); }
}  // namespace

std::shared_ptr<AsyncStore> AsyncStore::create(std::shared_ptr<BackStore> backStore, FileItem fileItem,
                                               std::shared_ptr<AbstractFilesStore> filesStore, OpenedHook opened) {
    auto store =
        std::make_shared<AsyncStore>(Token{}, std::move(backStore), std::move(fileItem), std::move(filesStore));
    store->opened_ = std::move(opened);
    spawn(asyncStoreStartHeld(store));
    return store;
}

// ---- the sheet cache's neighbours ------------------------------------------------------------------

// The sheet cache reads the schema and the service's description that this store keeps; it is
// given the outbox's queue and the raw rows under it themselves.
class AsyncStore::CacheNeighbours : public SheetCache::Neighbours {
public:
    explicit CacheNeighbours(AsyncStore& store) : store_(store) {}
    Task<std::shared_ptr<const MetaDatas>> metadatas() override { return store_.getMetadatas(); }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return store_.cachedMetadatas(); }
    std::optional<QString> metadatasRevision() const override {
        if (!store_.metadatasCache_) return std::nullopt;
        return store_.metadatasCache_->revision;
    }
    std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const override { return store_.spreadsheetInfos_; }
    Task<std::shared_ptr<const SpreadsheetInfos>> getSpreadsheetInfos() override {
        return store_.getSpreadsheetInfos();
    }
    std::weak_ptr<void> owner() override { return store_.weak_from_this(); }

private:
    AsyncStore& store_;
};

// ---- the synchroniser's neighbours ---------------------------------------------------------------

// The synchroniser's neighbours in an open store besides the outbox and the record writer, which
// it is given itself: the service's description and the schema this store keeps, and its caches.
class AsyncStore::SyncNeighbours : public Synchroniser::Neighbours {
public:
    explicit SyncNeighbours(AsyncStore& store) : store_(store) {}
    bool canSend() const override {
        return store_.backStore() && store_.backStore()->isAvailable() && store_.running();
    }
    Task<std::shared_ptr<const MetaDatas>> metadatas() override { return store_.getMetadatas(); }
    Task<void> betweenRecords() override { return store_.rawRows_->saveHeldCopiesIfDue(); }
    Task<QString> checksum() override { return store_.computeSheetsChecksum(); }

    Task<SpreadsheetInfos> askSpreadsheetInfos() override { return store_.backStore_->getSpreadsheetInfos(); }
    Task<void> holdingCaches(std::function<Task<void>()> action) override {
        auto guard = co_await store_.sheetCache_.lock().lock();
        co_await action();
    }
    std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const override { return store_.spreadsheetInfos_; }
    void keepSpreadsheetInfos(std::shared_ptr<const SpreadsheetInfos> infos) override {
        store_.spreadsheetInfos_ = std::move(infos);
    }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return store_.cachedMetadatas(); }
    std::optional<QString> metadatasRevision() const override {
        if (!store_.metadatasCache_) return std::nullopt;
        return store_.metadatasCache_->revision;
    }
    Task<void> loadMetadatas(bool localOnly) override { return store_.loadMetadatas(localOnly); }
    Task<void> followRevisions(std::shared_ptr<const SpreadsheetInfos> infos, bool schemaChanged,
                               bool synchronizedMode) override {
        return store_.sheetCache_.followRevisions(std::move(infos), schemaChanged, synchronizedMode);
    }
    QString metadatasOutcome() const override { return store_.metadatasCode.value_or(QStringLiteral("OK")); }
    QString spreadsheetId() const override { return store_.fileItem_.id; }

    void beginPass() override {
        store_.sheetCache_.deferred().emplace();
        store_.rawRows_->holdCopies();
    }
    Task<void> rebuildAfterPass() override { return store_.sheetCache_.rebuildDeferred(); }
    Task<void> releaseCopies() override { return store_.rawRows_->releaseCopies(); }
    Task<void> reloadAfterDropped(QList<FileUpdate> before) override {
        // Held while the cache reloads, as the whole retry holds the store.
        std::shared_ptr<AsyncStore> self = store_.shared_from_this();
        co_await self->sheetCache_.reloadSheetsOfDroppedRecords(std::move(before));
    }

    bool open() const override { return store_.running(); }
    bool serviceReachable() const override { return store_.backStore_ && store_.backStore_->isAvailable(); }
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

// ---- the undo log's neighbours ----------------------------------------------------------------------

// The undo log's neighbours in an open store: each replay goes to the service with the
// stale-data retry, and the refresh brings the caches up to date.
class AsyncStore::UndoNeighbours : public UndoLog::Neighbours {
public:
    explicit UndoNeighbours(AsyncStore& store) : store_(store) {}
    Task<void> revert(UndoableOperation record) override {
        AsyncStore& store = store_;
        std::function<Task<void>(QString)> retried = [&store, record](QString checksum) -> Task<void> {
            co_await UndoLog::revertOnService(store.backStore_, &store, record, std::move(checksum));
        };
        co_await store_.synchroniser_.withStaleDataRetry(retried);
    }
    Task<void> apply(UndoableOperation record) override {
        AsyncStore& store = store_;
        std::function<Task<void>(QString)> retried = [&store, record](QString checksum) -> Task<void> {
            co_await UndoLog::applyOnService(store.backStore_, &store, record, std::move(checksum));
        };
        co_await store_.synchroniser_.withStaleDataRetry(retried);
    }
    Task<void> refresh() override { return store_.synchroniser_.checkAndRefresh(); }

private:
    AsyncStore& store_;
};

// ---- the record writer's neighbours ----------------------------------------------------------------

// The record writer reads the schema this store keeps and the service's rows under the caches,
// checks through the store's write checks, and retries and refreshes through the synchroniser.
class AsyncStore::WriterNeighbours : public RecordWriter::Neighbours {
public:
    explicit WriterNeighbours(AsyncStore& store) : store_(store), checkStore_(&store) {}
    Task<std::shared_ptr<const MetaDatas>> metadatas() override { return store_.getMetadatas(); }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return store_.cachedMetadatas(); }
    Task<QList<RawRow>> serviceRows(std::shared_ptr<RawRowsMemo> memo, QString sheet) override {
        return store_.rawRows_->getDataCache(std::move(memo), std::move(sheet), false);
    }
    std::shared_ptr<const KeyedRows> keptKeyedRows(const QList<RawRow>& rows, const QString& sheet) const override {
        return store_.rawRows_->keptKeyedRows(rows, sheet);
    }
    WriteCheckStore& checkStore() override { return checkStore_; }
    Task<void> withStaleDataRetry(std::function<Task<void>(QString)> action) override {
        return store_.synchroniser_.withStaleDataRetry(std::move(action));
    }
    Task<void> refresh() override { return store_.synchroniser_.checkAndRefresh(); }
    void forgetRevision(const QString& sheet) override {
        auto cached = store_.sheetCache_.entries().find(sheet);
        if (cached != store_.sheetCache_.entries().end()) cached.value().revision.clear();
    }
    std::weak_ptr<void> owner() override { return store_.weak_from_this(); }

private:
    AsyncStore& store_;
    AsyncWriteCheckStore checkStore_;
};

// ---- the media part's neighbours -------------------------------------------------------------------

// The media part reads the schema and the rows this store keeps, refreshes and shows its failures
// through the synchroniser, and finds the files the record writer uploaded.
class AsyncStore::MediaNeighbours : public BinaryAsyncStore::Neighbours {
public:
    explicit MediaNeighbours(AsyncStore& store) : store_(store) {}
    bool open() const override { return store_.running(); }
    bool refusedRecordHeld() const override { return store_.synchroniser_.holdsRefusedRecord(); }
    void saveError(std::exception_ptr error) override {
        store_.synchroniser_.saveError(std::move(error), ErrorPhase::fileSynchro);
    }
    Task<void> refresh() override { return store_.synchroniser_.checkAndRefresh(); }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return store_.cachedMetadatas(); }
    Task<QList<RawRow>> rows(QString sheet) override { return store_.rawRows_->loadRawDatas(std::move(sheet), false); }
    std::optional<QString> uploadedReference(const QString& localName) const override {
        const OrderedMap<QString, QString>& uploaded = store_.recordWriter_->uploadedFiles();
        auto found = uploaded.find(localName);
        if (found == uploaded.end()) return std::nullopt;
        return found->second;
    }
    std::weak_ptr<void> owner() override { return store_.weak_from_this(); }

private:
    AsyncStore& store_;
};

// ---- the neighbours of a sheet's creation and removal ----------------------------------------------

// A sheet's creation with its rows and the removal of its rows or of the sheet go to this store's
// service holding the synchroniser's lock, with its stale-data retry, and leave their undo record.
class AsyncStore::SheetNeighbours : public SheetChangeNeighbours {
public:
    explicit SheetNeighbours(AsyncStore& store) : store_(store), checkStore_(&store) {}
    const std::shared_ptr<BackStore>& service() const override { return store_.backStore_; }
    const std::shared_ptr<AbstractFilesStore>& files() const override { return store_.filesStore_; }
    Task<std::shared_ptr<const MetaDatas>> metadatas() override { return store_.getMetadatas(); }
    WriteCheckStore& checkStore() override { return checkStore_; }
    Task<void> afterQueueSent(std::function<Task<void>(QString)> step) override {
        Synchroniser& synchroniser = store_.synchroniser_;
        std::function<Task<void>()> body = [&synchroniser, step]() -> Task<void> {
            co_await synchroniser.withStaleDataRetry(step);
        };
        co_await synchroniser.afterQueueSent<void>(body);
    }
    Task<void> refresh() override { return store_.synchroniser_.checkAndRefresh(); }
    void recordUndoable(UndoableOperation operation) override { store_.undoLog_.record(std::move(operation)); }

private:
    AsyncStore& store_;
    AsyncWriteCheckStore checkStore_;
};

AsyncStore::AsyncStore(Token, std::shared_ptr<BackStore> backStore, FileItem fileItem,
                       std::shared_ptr<AbstractFilesStore> filesStore)
    : backStore_(std::move(backStore)), fileItem_(std::move(fileItem)), filesStore_(std::move(filesStore)) {
    if (!filesStore_) filesStore_ = store_seams::localFiles(fileItem_.id);
    outbox_ = std::make_shared<Outbox>(filesStore_);
    rawRows_ = std::make_unique<RawRows>(filesStore_, backStore_, this);
    cacheNeighbours_ = std::make_unique<CacheNeighbours>(*this);
    sheetCache_.setNeighbours(outbox_.get(), rawRows_.get(), cacheNeighbours_.get());
    recordWriter_ = std::make_unique<RecordWriter>(backStore_, filesStore_);
    writerNeighbours_ = std::make_unique<WriterNeighbours>(*this);
    recordWriter_->setNeighbours(writerNeighbours_.get());
    syncNeighbours_ = std::make_unique<SyncNeighbours>(*this);
    synchroniser_.setNeighbours(outbox_.get(), recordWriter_.get(), syncNeighbours_.get());
    rowWriteGuard_ = std::make_unique<RowWriteGuard>(this);
    binaryStore_ = std::make_unique<BinaryAsyncStore>(backStore_, filesStore_);
    mediaNeighbours_ = std::make_unique<MediaNeighbours>(*this);
    binaryStore_->setNeighbours(mediaNeighbours_.get());
    sheetNeighbours_ = std::make_unique<SheetNeighbours>(*this);
    undoNeighbours_ = std::make_unique<UndoNeighbours>(*this);
    undoLog_.setNeighbours(undoNeighbours_.get());
}

namespace {
// Caches that hold a large sheet go on a worker thread: freeing its rows and indexes takes
// longer than the window may wait. A reader that still holds a sheet keeps it.
void releaseSheetCaches(OrderedMap<QString, SheetAsyncCache> caches) {
    const bool large = std::any_of(caches.begin(), caches.end(), [](const auto& entry) {
        return entry.second.sheetDatas && entry.second.sheetDatas->datas.size() >= kSheetRowsBuiltInPlace;
    });
    if (large) workerPool()->start([caches = std::move(caches)]() mutable { caches.clear(); });
}
}  // namespace

AsyncStore::~AsyncStore() { releaseSheetCaches(std::move(sheetCache_.entries())); }

Task<void> AsyncStore::start() {
    Logger::debug(QStringLiteral("Asyncstore start"));
    try {
        Logger::debug(QStringLiteral("Asyncstore loading local datas"));
        co_await loadMetadatas(true);
        auto metadatas = cachedMetadatas();
        if (!metadatas) throw AppException(QStringLiteral("no local schema"));
        QStringList sheets;
        for (const auto& [code, descriptor] : metadatas->descriptors) sheets << code;
        co_await _updaleLocalSheetsDatas(sheets);
        // Every sheet read from the local folder: readers need not wait for the service.
        const bool allLoaded = std::all_of(sheets.begin(), sheets.end(),
                                           [this](const QString& sheet) { return sheetCache_.contains(sheet); });
        if (allLoaded) {
            sheetCache_.finishOpen();
            if (opened_) opened_(shared_from_this());
        }
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("Asyncstore start() ERROR  ") + errorText(e));
    }
    synchroniser_.scheduleLoop(weak_from_this());
}

void AsyncStore::stop() {
    Logger::debug(QStringLiteral("Asyncstore stop"));
    running_ = false;
    schemaChanged_.notifyAll();
    if (binaryStore_) binaryStore_->stop();
}

Task<void> AsyncStore::clear(ClearOptions options) {
    Logger::debug(QStringLiteral("clear"));
    // A pass that is sending the queue ends first: the folder never goes under a record that
    // the service may hold and the queue still lists.
    std::function<Task<void>()> body = [this, options]() -> Task<void> {
        // Writes append to the queue under the cache lock: holding it makes the count and the
        // deletion one step that no write can slip between.
        auto guard = co_await sheetCache_.lock().lock();
        if (!options.keepLocalFolder) {
            const int unsent = co_await pendingUpdatesCount();
            if (unsent > 0 && !options.discardUnsentConfirmed) {
                Logger::debug(QStringLiteral("clear refused: ") + QString::number(unsent) +
                              QStringLiteral(" update(s) not sent"));
                throw UnsentUpdatesException(unsent);
            }
            co_await filesStore_->clear();
        }
        releaseSheetCaches(std::exchange(sheetCache_.entries(), {}));
        metadatasCache_.reset();
        if (binaryStore_) co_await binaryStore_->clear();
    };
    co_await synchroniser_.holdingServiceLock<void>(body);
}

// ---- what the parts are handed: the schema and the service's description -----------------------

Task<std::shared_ptr<const MetaDatas>> AsyncStore::getMetadatas() {
    while (!metadatasCache_) {
        // Once stopped, nothing will load a schema any more: a waiting caller would wait forever.
        if (!running_) throw AppException(QStringLiteral("The spreadsheet is closed."));
        co_await schemaChanged_.next();
    }
    co_return std::shared_ptr<const MetaDatas>(metadatasCache_->metadatas);  // a copy: co_return moves from lvalues
}

std::shared_ptr<const MetaDatas> AsyncStore::cachedMetadatas() const {
    return metadatasCache_ ? metadatasCache_->metadatas : nullptr;
}

Task<std::shared_ptr<const SpreadsheetInfos>> AsyncStore::getSpreadsheetInfos() {
    if (!spreadsheetInfos_) {
        auto infos = co_await backStore_->getSpreadsheetInfos();
        spreadsheetInfos_ = std::make_shared<const SpreadsheetInfos>(std::move(infos));
    }
    co_return std::shared_ptr<const SpreadsheetInfos>(spreadsheetInfos_);
}

// ---- undo and redo ------------------------------------------------------------------------------

Task<void> AsyncStore::replayUndoLog(bool undoing) {
    // Schema replays and schema saves of the spreadsheet run one at a time.
    auto saving = co_await metadatasSaveLock_.lock();
    std::function<Task<void>()> body = [this, undoing]() -> Task<void> {
        const QString step = undoing ? QStringLiteral("undo") : QStringLiteral("redo");
        Logger::debug(step);
        const bool possible = undoing ? undoLog_.snapshots().canUndo() : undoLog_.snapshots().canRedo();
        if (!possible) {
            Logger::debug(step + QStringLiteral(": nothing to ") + step);
            co_return;
        }
        // Once the queue has been sent, so that the replay never overtakes a queued write.
        co_await synchroniser_.pass(false);
        if (undoing) {
            co_await undoLog_.undo();
        } else {
            co_await undoLog_.redo();
        }
    };
    co_await synchroniser_.holdingServiceLock<void>(body);
}

// ---- the removal window ----------------------------------------------------------------------------

Task<void> AsyncStore::cancelLastRemove() {
    {
        auto guard = co_await sheetCache_.lock().lock();
        co_await outbox_->takeBackHeldRemoval();
        QStringList sheets = co_await allSheetCodes();
        co_await _updaleLocalSheetsDatas(std::move(sheets), true);
    }
    resetCancelRemoveState();
}

std::optional<RowDataWithAnchor> AsyncStore::loadedRowWithAnchor(const QString& sheet, const QString& key) {
    return sheetCache_.loadedRowWithAnchor(sheet, key);
}

}  // namespace gridlark

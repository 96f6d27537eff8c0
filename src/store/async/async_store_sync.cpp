// The synchroniser's neighbours in an open store: what its pass, acknowledgements, revision
// check and retry (synchroniser.cpp, synchroniser_pass.cpp) reach of this store's outbox, service,
// schema and caches.
#include "store/async/async_store.h"

#include "store/async/binary_async_store.h"
#include "store/back/back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/file_update.h"
#include "model/sheet.h"

namespace gridlark {

// The synchroniser's neighbours in an open store: its outbox, the service through the record
// writer, the schema and the service's description it keeps, and its caches.
class AsyncStore::SyncNeighbours : public Synchroniser::Neighbours {
public:
    // Keeps a reference and owns nothing, so the store must outlive this object and the
    // synchroniser that uses it.
    explicit SyncNeighbours(AsyncStore& store) : store_(store) {}
    Task<QList<FileUpdate>> queued() override { return store_.outbox_->records(); }
    // False as well once the store no longer runs, even with the service reachable.
    // serviceReachable below leaves that condition out, so the two answers can differ while the
    // store closes.
    bool canSend() const override {
        return store_.backStore() && store_.backStore()->isAvailable() && store_.running();
    }
    bool holdsBack(const QList<FileUpdate>& queue) const override { return store_.holdsBackRemoval(queue); }
    Task<void> send(FileUpdate record) override { return store_.recordWriter_->write(std::move(record)); }
    Task<void> dequeue(FileUpdate record) override { co_await store_.outbox_->acknowledge(std::move(record)); }
    bool sendsRuns() const override { return store_.backStore() && store_.backStore()->buildsRecordRuns(); }
    Task<std::shared_ptr<const MetaDatas>> metadatas() override { return store_.getMetadatas(); }
    qsizetype heldRemovalAt(const QList<FileUpdate>& queue) const override {
        return store_.outbox_->heldRemovalAt(queue);
    }
    // The record is passed by reference and media by pointer into a task that may suspend, so the
    // caller keeps both alive until the task ends.
    Task<std::optional<QList<BatchOperation>>> runOperationsOf(const FileUpdate& record,
                                                               std::shared_ptr<const MetaDatas> metadatas,
                                                               std::shared_ptr<RawRowsMemo> memo,
                                                               QList<std::optional<QString>>* media) override {
        return store_.recordWriter_->runOperationsOf(record, std::move(metadatas), std::move(memo), media);
    }
    // Uses the service without the null test that canSend and sendsRuns make, so one of them has
    // to have answered true first.
    Task<void> sendBatch(QList<BatchOperation> operations, QString checksum) override {
        return store_.backStore_->executeBatch(std::move(operations), std::move(checksum), false);
    }
    // Returns no task: the pass goes on without waiting for the files to go.
    void removeLocalFilesLater(QList<std::optional<QString>> names) override {
        store_.recordWriter_->removeLocalFilesLater(std::move(names));
    }
    Task<void> dequeueRun(QList<FileUpdate> run) override { return store_.outbox_->acknowledgeRun(std::move(run)); }
    Task<void> betweenRecords() override { return store_.rawRows_->saveHeldCopiesIfDue(); }
    Task<QString> checksum() override { return store_.computeSheetsChecksum(); }

    Task<SpreadsheetInfos> askSpreadsheetInfos() override { return store_.backStore_->getSpreadsheetInfos(); }
    // The guard is a local of this coroutine, so the caches stay locked across every suspension of
    // the action and are released when it ends, also by an exception.
    Task<void> holdingCaches(std::function<Task<void>()> action) override {
        auto guard = co_await store_.sheetCache_.lock().lock();
        co_await action();
    }
    std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const override { return store_.spreadsheetInfos_; }
    // Swaps the pointer and leaves the description itself alone: whoever took the earlier one
    // keeps reading a consistent copy.
    void keepSpreadsheetInfos(std::shared_ptr<const SpreadsheetInfos> infos) override {
        store_.spreadsheetInfos_ = std::move(infos);
    }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return store_.cachedMetadatas(); }
    // No value means that no schema is loaded. An empty text means something else: a schema is
    // loaded but its revision is unknown, as loadMetadatas leaves it after reading the local file.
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

    // Opens what the two methods below close: rebuildAfterPass settles the rebuilds deferred from
    // here on, and releaseCopies lets go of the copies held here.
    void beginPass() override {
        store_.sheetCache_.deferred().emplace();
        store_.rawRows_->holdCopies();
    }
    Task<void> rebuildAfterPass() override { return store_.sheetCache_.rebuildDeferred(); }
    Task<void> releaseCopies() override { return store_.rawRows_->releaseCopies(); }
    // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the store, so
    // this cannot run on a store built any other way.
    Task<void> reloadAfterDropped(QList<FileUpdate> before) override {
        // Held while the cache reloads, as the whole retry holds the store.
        std::shared_ptr<AsyncStore> self = store_.shared_from_this();
        co_await self->sheetCache_.reloadSheetsOfDroppedRecords(std::move(before));
    }

    bool open() const override { return store_.running(); }
    bool serviceReachable() const override { return store_.backStore_ && store_.backStore_->isAvailable(); }
    // Answers from the schema in memory, without waiting for a load. Sheets in use are looked up
    // first, then the deleted ones, so that a record still queued for a deleted sheet can be
    // named; a sheet in neither gives no value.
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

// Built in this file because the class is defined only here.
std::unique_ptr<Synchroniser::Neighbours> AsyncStore::makeSyncNeighbours() {
    return std::make_unique<SyncNeighbours>(*this);
}

}  // namespace gridlark

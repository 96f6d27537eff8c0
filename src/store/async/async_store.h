#pragma once
// The engine of one open spreadsheet, behind FrontStore: its local files store, its parsed
// schema and the service's description of the spreadsheet, and six owned parts:
// - the sheet cache (sheet_cache.h/.cpp): the loaded sheets, their overlay of queued records and
//   the cache lock;
// - the outbox (outbox.h/.cpp): the queue of records for the service and the removal the undo
//   window holds back;
// - the synchroniser (synchroniser.h/.cpp): the data loop, the pass and its drain, the
//   acknowledgements, the revision check, the stale-data retry, the retry of a refused record,
//   the error state and the service lock;
// - the undo log (undo_log.h/.cpp): the list of undoable records and their replay on the service;
// - the record writer (record_writer.h/.cpp): one queued record written to the service, or built
//   into a run's batch, and the local files it no longer needs;
// - the media part (binary_async_store.h/.cpp): the media loop and the read path of media bytes.
// Each part reaches the others only through what the store gives it: its neighbours (all in
// async_store.cpp), and the outbox, the raw rows and the record writer themselves: the sheet
// cache lays the outbox's queue over the raw rows, the synchroniser sends the outbox through the
// record writer (its Writer). A sheet's creation with its rows and the removal of its rows
// or of the sheet (sheet_creation.cpp, sheet_removal.cpp) reach them through neighbours too;
// writes (async_store_mutations.cpp), structure changes and jobs have files of their own; the
// rows under the caches are RawRows. The store hands no part out: the screens ask it, and tests
// reach the parts through their own seam.
//
// Lock order, the one statement of it (the parts' headers point here): the schema save lock
// first, the synchroniser's service lock inside it, the sheet cache's lock inside both, the
// outbox's lock inside those, the files store's own lock innermost. A lock is only ever taken
// while holding locks before it in this order, never one after it; each part takes only its own
// lock. None is re-entrant: an operation that already holds the cache lock passes
// synchronizedMode = true to the loading entry points so they do not take it again.
#include "filters/store_api.h"
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "platform/async_signal.h"
#include "platform/ordered_map.h"
#include "model/row_edit.h"
#include "model/row_values.h"
#include "store/async/binary_async_store.h"
#include "store/async/meta_datas_cache.h"
#include "store/async/outbox.h"
#include "store/async/raw_rows.h"
#include "store/async/record_writer.h"
#include "store/async/sheet_async_cache.h"
#include "store/async/sheet_cache.h"
#include "store/async/sheet_change_neighbours.h"
#include "store/async/store_state.h"
#include "store/async/synchroniser.h"
#include "store/async/undo_log.h"
#include "store/back/owning_store.h"
#include "store/back/sheet_data_jobs.h"
#include "model/file_item.h"
#include "model/pdf_overlay.h"

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class AbstractFilesStore;
class BackStore;
class PersistentColumnDescriptor;
struct RowDeleteInfo;
struct BatchOperation;
class BinaryAsyncStore;
class CustomFileState;
class FileUpdate;
struct FormDescriptor;
class RowWriteGuard;
struct RemovalOutline;
class SheetDatas;
class SheetDescriptor;
struct MetaDatas;
struct SpreadsheetInfos;
namespace test {
class StoreParts;
}

// What happens to the spreadsheet's local folder when the store is cleared.
struct ClearOptions {
    // A reload keeps the folder: sheet copies and queued writes stay for the next open.
    bool keepLocalFolder = false;
    // The user has confirmed that queued writes which never reached the service may be lost.
    // Without it, a folder whose queue still holds writes is never deleted.
    bool discardUnsentConfirmed = false;
};

// Its back store sees it as an OwningStore (the overrides of that interface are in
// async_store.cpp or inline here).
class AsyncStore : public StoreApi,
                   public RawRowsSchemaSource,
                   public OwningStore,
                   public std::enable_shared_from_this<AsyncStore> {
    struct Token {};

public:
    // Run on the window thread once the open read every sheet from the local folder.
    using OpenedHook = std::function<void(const std::shared_ptr<AsyncStore>&)>;
    // Creates the store and starts loading in the background; returns at once. Without a files
    // store, the spreadsheet's folder on disk is used (in memory under test mode).
    static std::shared_ptr<AsyncStore> create(std::shared_ptr<BackStore> backStore, FileItem fileItem,
                                              std::shared_ptr<AbstractFilesStore> filesStore = nullptr,
                                              OpenedHook opened = {});
    AsyncStore(Token, std::shared_ptr<BackStore> backStore, FileItem fileItem,
               std::shared_ptr<AbstractFilesStore> filesStore);
    ~AsyncStore() override;
    AsyncStore(const AsyncStore&) = delete;
    AsyncStore& operator=(const AsyncStore&) = delete;

    // ---- life --------------------------------------------------------------------------------

    // Reads the local schema and every sheet, then starts the background loops. Errors of the
    // local read are logged and the start goes on (the data loop downloads what is missing).
    Task<void> start();
    // The loops end after their current cycle.
    void stop();
    bool running() const { return running_; }
    // Empties the caches and, unless kept, deletes the local folder. Throws
    // UnsentUpdatesException, changing nothing, when queued writes would be lost unconfirmed.
    Task<void> clear(ClearOptions options = {});

    // Queued writes that still have to reach the service (cache-only records not counted).
    Task<int> pendingUpdatesCount() { return outbox_->pendingCount(); }
    Task<bool> hasUpdates() {
        const bool empty = co_await outbox_->isEmpty();
        co_return !empty;
    }

    // ---- schema (loaded and parsed in async_store_schema.cpp; handed out in async_store.cpp) ----

    Task<void> loadMetadatas(bool localOnly);
    // Waits until a schema is loaded; fails once the store is stopped.
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override;
    // The descriptor of a sheet, or null; shares the schema it belongs to.
    Task<std::shared_ptr<const SheetDescriptor>> loadDescriptor(QString sheet);
    // The cached schema at once, or null while none is loaded.
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override;
    // Shown as the synchronisation state's error, like a refused record.
    void sheetCopyNotSaved(const QString& sheet, std::exception_ptr error) override;
    const std::optional<MetaDatasCache>& metadatasCache() const { return metadatasCache_; }
    void setMetadatasCache(std::optional<MetaDatasCache> cache) {
        metadatasCache_ = std::move(cache);
        schemaChanged_.notifyAll();
    }

    // ---- service description (fetched in async_store.cpp, replaced in async_store_schema.cpp) ----

    // The service's description of the spreadsheet, fetched on first need.
    Task<std::shared_ptr<const SpreadsheetInfos>> getSpreadsheetInfos() override;
    // Replaces the description with the given one, or with a fresh fetch.
    Task<void> _refreshSpreadsheetCacheAndSheet(std::shared_ptr<const SpreadsheetInfos> infos);
    std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const override { return spreadsheetInfos_; }

    // ---- sheet caches (the sheet cache's, sheet_cache.h) --------------------------------------

    Task<void> _updaleLocalSheetDatas(QString sheet, bool synchronizedMode = false) {
        return sheetCache_._updaleLocalSheetDatas(std::move(sheet), synchronizedMode);
    }
    Task<void> _updaleLocalSheetsDatas(QStringList sheets, bool synchronizedMode = false) {
        return sheetCache_._updaleLocalSheetsDatas(std::move(sheets), synchronizedMode);
    }
    Task<void> _loadUISheetDatas(QString sheet, bool synchronizedMode) {
        return sheetCache_._loadUISheetDatas(std::move(sheet), synchronizedMode);
    }
    Task<std::optional<QList<RawRow>>> currentRawRows(QString sheet) {
        return sheetCache_.currentRawRows(std::move(sheet));
    }
    Task<std::shared_ptr<const SheetDatas>> currentSheet(QString sheet) {
        return sheetCache_.currentSheet(std::move(sheet));
    }
    std::optional<QList<qsizetype>> cachedPositions(const QList<RawRow>& rows, const QString& sheet,
                                                    const QString& column, const QString& value) const {
        return sheetCache_.cachedPositions(rows, sheet, column, value);
    }
    Task<std::shared_ptr<const SheetDatas>> getDatas(QString sheet) { return sheetCache_.getDatas(std::move(sheet)); }
    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet) override {
        return sheetCache_.getSheetDatas(sheet);
    }
    Task<void> waitForStoreCachesAvailable() { return sheetCache_.waitForStoreCachesAvailable(); }
    void _clearVirtualColumns() { sheetCache_._clearVirtualColumns(); }
    Task<QString> computeSheetsChecksum() { return sheetCache_.computeSheetsChecksum(); }

    // ---- raw rows ----------------------------------------------------------------------------

    // The sheets' rows as plain texts (RawRows), with the queued writes applied on request: what
    // the write checks and the media store read.
    Task<QList<RawRow>> loadRawDatas(QString sheet, bool forceReload) {
        return rawRows_->loadRawDatas(std::move(sheet), forceReload);
    }
    Task<QList<RawRow>> getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet, bool withQueued) {
        return rawRows_->getDataCache(std::move(memo), std::move(sheet), withQueued);
    }
    std::shared_ptr<const KeyedRows> keptKeyedRows(const QList<RawRow>& rows, const QString& sheet) const {
        return rawRows_->keptKeyedRows(rows, sheet);
    }

    // ---- parts and state ---------------------------------------------------------------------

    const std::shared_ptr<BackStore>& backStore() const { return backStore_; }
    const std::shared_ptr<AbstractFilesStore>& filesStore() const { return filesStore_; }
    const FileItem& fileItem() const override { return fileItem_; }
    // The error state a refused record leaves, as it stands now (the home screen shows it).
    StoreState errorState() const { return synchroniser_.errorState(); }
    OrderedMap<QString, QString>& uploadedFilesUrls() override { return recordWriter_->uploadedFiles(); }
    // What the back store reads of the sheets, found by the raw rows and the sheet cache
    // (async_store.cpp), and what it tells of its reads.
    Task<std::optional<StoredRow>> lastStoredRowWithKey(QString sheet, QString keyColumn, QString key) override {
        return rawRows_->lastStoredRowWithKey(std::move(sheet), std::move(keyColumn), std::move(key));
    }
    std::optional<RowDataWithAnchor> loadedRowWithAnchor(const QString& sheet, const QString& key) override;
    void countSheetDownload(bool full) override { ++(full ? syncStats.full : syncStats.partial); }
    void keepMetadatasCode(std::optional<QString> code) override { metadatasCode = std::move(code); }

    // ---- row writes (async_store_mutations.cpp) -----------------------------------------------
    // Each write is checked against the local rows, queued and applied to the cached sheet under
    // the cache lock, so no reader sees the record without its effect. In syncMode (the grid)
    // it also leaves an undo record and wakes the data synchronisation.

    // The one entry of each row write, the grid's cell edits as the screens' whole rows: an edit
    // of one row (RowEdit), its cells by column code, the picture or document picked for a cell
    // under that cell's column code. Each fails with StoreSheetException when the schema lacks
    // the edit's sheet.
    //
    // Cells of one existing row as one write (one queued record, one undo step): the record's row
    // is the edit's key under the sheet's key column, then the edit's cells as they are (a whole
    // row carries its key among them), each file stored under a local name in its cell's column;
    // an edit without cells writes nothing, a row without its key is refused.
    Task<void> modifyDatas(RowEdit edit, QStringList autoColumns = {}, bool syncMode = false);
    // A row to create: the edit's cells as they are (the edit's key is not read), each file
    // stored as above; a fresh key, unused locally, drawn unless the cells give one. Answers the
    // new row's key.
    Task<QString> createDatas(RowEdit edit, QStringList autoColumns = {}, bool syncMode = false);
    // Puts back cells of an existing row (the key column included) as they were before writes
    // that are being taken back; they held already, so no check refuses them, and no undo record
    // is left.
    Task<void> restoreRowCells(QString sheet, RowValues values);
    // Stores the files picked under new local names, writes the names (or "" for a removed file)
    // into *values and appends them, and "_REMOVE_" + column code per removed file, to
    // *modifiedFileUrls; the sheet is looked up in the schema the write holds. Both pointers must
    // stay valid until the task completes.
    Task<void> updateNewFile(std::shared_ptr<const MetaDatas> metadatas, QString sheet, RowValues* values,
                             OrderedMap<QString, CustomFileState> files, QStringList* modifiedFileUrls);
    // Takes out of values the local file names of unchanged picture and document fields: the
    // earlier queued record that stored the file sets them.
    static void removeOutdatedLocalReferences(const SheetDescriptor& descriptor, RowValues& values,
                                              const OrderedMap<QString, CustomFileState>& files);
    // Removes the row, the rows it cascades to and the references to it that must be emptied,
    // locally at once and for the service through the queue. checkOnly: only tells, by
    // throwing, whether the removal would be refused. `cancellable`: the removal belongs to
    // the open removal undo window, which holds it back and may take it out again.
    Task<void> removeData(QString sheet, QString key, bool checkOnly = false, bool syncMode = false,
                          bool cancellable = false);

    // ---- removal undo window (the outbox's; cancelLastRemove in async_store.cpp) ------------

    // Opens a window of 10 s (a running one starts again).
    void startCancelRemoveState() { outbox_->startRemovalWindow(); }
    // Closes the window without taking anything back; the expiry callback is dropped uncalled.
    void resetCancelRemoveState() { outbox_->closeRemovalWindow(); }
    // Takes the window's removal (its "remove" record and the local-only records queued with
    // it) out of the queue, reloads every sheet and closes the window. No other record goes.
    Task<void> cancelLastRemove();
    // Called once when the window closes by itself.
    void setCancelRemoveExpiredCallback(std::function<void()> callback) {
        outbox_->setRemovalExpiredCallback(std::move(callback));
    }
    bool isRemovalCancellable() const { return outbox_->isRemovalCancellable(); }
    // Whether the head of the queue is the removal that the open window holds back: the data
    // loop stops before it until the window closes.
    bool holdsBackRemoval(const QList<FileUpdate>& queue) const { return outbox_->holdsBackRemoval(queue); }

    // ---- undo list and data synchronisation ----------------------------------------------------

    // Leaves the record of a change made on the service, which undo reverts.
    void recordUndoable(UndoableOperation operation) { undoLog_.record(std::move(operation)); }
    bool canUndo() const { return undoLog_.snapshots().canUndo(); }
    bool canRedo() const { return undoLog_.snapshots().canRedo(); }
    // How many records were ever pushed: a caller tells by it whether its write left a record.
    quint64 undoRecordsPushed() const { return undoLog_.snapshots().pushedCount(); }
    // Empties the list unless the service cannot be reached (undo replays on it); whether it did.
    bool clearUndoList() { return backStore_ && clearUndoListWhenAvailable(*backStore_, undoLog_.snapshots()); }
    // Joins the two newest records into one (a block pasted in the grid), or takes the newest out
    // (another write took its change back); false, changing nothing, when they do not qualify.
    bool joinNewestUndoUpdates() { return undoLog_.snapshots().joinNewestUpdates(); }
    bool dropNewestUndoRecord() { return undoLog_.snapshots().dropNewest(); }

    // ---- data synchronisation (the synchroniser's; its neighbours in async_store.cpp) -----------
    // The queue goes to the service in order, under the service lock, in runs of records sent as
    // one batch or one record at a time; a record leaves the queue only once the service holds
    // its effect. The service lock and the error state stay the synchroniser's: what the screens
    // ask of it is below.

    // One pass on demand: the queue sent, then the revision caught up; failures reach the caller.
    Task<void> synchronize() { return synchroniser_.synchronize(); }
    // The local copy catches up with the service's revisions.
    Task<void> checkAndRefresh() { return synchroniser_.checkAndRefresh(); }
    // Sends the refused head record again (skip: drops it first, unsent). Always true; failures
    // go to the error state.
    Task<bool> retry(bool skip) { return synchroniser_.retry(skip); }
    // The user has seen the error state: the home screen stops showing it.
    void clearErrorState() { synchroniser_.initErrorState(); }

    // Whether start() starts the data and media loops (tests of other parts turn them off).
    static bool backgroundLoopsEnabled() { return Synchroniser::backgroundLoopsEnabled(); }
    static void setBackgroundLoopsEnabled(bool enabled) { Synchroniser::setBackgroundLoopsEnabled(enabled); }
    // The loop's figures with the outbox's pending count.
    Task<DatasStats> readDatasStatsAsync() {
        DatasStats stats = synchroniser_.stats();
        stats.pendingCount = co_await outbox_->pendingCount();
        co_return stats;
    }

    // ---- structure changes (async_store_structure.cpp) -----------------------------------------
    // Not queued: each needs the service (else BackStoreHttpException 401), sends the queue
    // first, goes to the service as one batch with the schema rewrite, refreshes the local copy
    // and leaves one undo record.

    // Replaces the whole schema; saves of one spreadsheet run one at a time.
    Task<void> updateMetadatas(MetaDatas metadatas);
    // Applies the edit to the schema as it stands just before saving (after the queue has been
    // sent and the local copy refreshed, and again on the schema read anew after a stale-data
    // answer), one save at a time, so that no save reverts another one's changes. An edit that
    // answers none saves nothing and leaves no record.
    Task<void> editMetadatas(std::function<std::optional<MetaDatas>(const MetaDatas&)> edit);
    // The schema save alone, with the stale-data retry and the refresh after it.
    Task<void> _updateMetadatasInternal(MetaDatas metadatas);
    // Creates the empty sheet, which the given schema already holds, and saves that schema.
    Task<void> createSheet(QString sheet, MetaDatas metadatas);
    // Creates the sheet with its main view and its rows in one batch with the schema rewrite
    // (sheet_creation.cpp; the rows as column maps, or already in the descriptor's column order).
    Task<void> createSheetWithDatas(QString sheet, SheetDescriptor descriptor, FormDescriptor view,
                                    QList<RowValues> rows);
    Task<void> createSheetWithRows(QString sheet, SheetDescriptor descriptor, FormDescriptor view,
                                   QList<QStringList> rows);
    // Removes every row of the sheet, with the rows they cascade to, as one undoable deletion
    // (sheet_removal.cpp, with the sheet's deletion).
    Task<void> removeDataBatch(QString sheet);
    // Deletes the sheet with the rows its rows cascade to (sheet_removal.cpp).
    Task<void> deleteSheet(QString sheet);
    // Appends the rows to the sheet on the service in one request and leaves one undo record;
    // answers the rows as sent. A row without a key gets a fresh one, unused in the sheet; a key
    // the sheet already has, or that two rows share, is refused with StoreDuplicateKeyException
    // and nothing is sent.
    Task<QList<RowValues>> createBatchDatas(QString sheet, QList<RowValues> rows);

    // ---- column changes (async_store_columns.cpp) ---------------------------------------------
    // Positions count the sheet's stored columns from 0; virtual columns are not concerned.

    // Inserts the column at that position (0 to the number of stored columns).
    Task<void> addPersistentColumn(QString sheet, int index, PersistentColumnDescriptor column);
    // Swaps the column with its neighbour on the "left", or for any other direction on the
    // right; a move past either end is logged and changes nothing.
    Task<void> moveColumnInSheet(QString sheet, int index, QString direction);
    // Deletes the column and everything of the schema that names it.
    Task<void> deleteColumnFromSheet(QString sheet, int index);

    // ---- undo and redo (async_store.cpp; the replay is the undo log's) ------------------------
    // Replayed on the service as batches under the service lock once the queue has been sent; a
    // replay that fails puts the list's index back where it was.

    Task<void> undo() { return replayUndoLog(true); }
    Task<void> redo() { return replayUndoLog(false); }

    // ---- jobs on one sheet's data (async_store_data_jobs.cpp) --------------------------------
    // Export and import send the queue first and hold the service lock to their end; the rows
    // they read are the service's. "Sheet not found: " and the code when the schema lacks it.

    // The sheet's rows and used media as an archive built by the service.
    Task<QByteArray> exportSheetData(QString sheet);
    // Rows from an archive, added to the sheet or replacing its rows (with the rows of other
    // sheets that cascade and the references to clear). Keys are checked (an existing one is
    // refused, an empty one drawn fresh), then every write check runs against the service's
    // rows before anything is applied; a failure after the service staged the archive cancels
    // the staging. Leaves one undo record.
    Task<void> importDataIntoSheet(QString sheet, QByteArray zip, SheetImportMode mode, bool checkReferences);
    // Takes no lock and does not send the queue.
    Task<QByteArray> generateSheetPdf(QString sheet, QString html, OrderedMap<QString, PdfOverlay> overlays);

    // ---- media (the media part's, binary_async_store.h) -----------------------------------------

    // The bytes of a media reference: memory, then the local folder, then the service.
    Task<std::optional<QByteArray>> getMedia(QString reference, bool externalContent,
                                             std::optional<PictureFormat> format = std::nullopt) {
        return binaryStore_->getMedia(std::move(reference), externalContent, format);
    }
    const OrderedMap<QString, MediaCache>& mediaCache() const { return binaryStore_->mediaCache(); }
    // Whether a download failed that is not ignored.
    bool mediaHasErrors() const { return binaryStore_->hasErrors(); }
    // The media loop's state and figures for the synchronisation state page, and the entry the
    // user changed there (a reference ignored or tried again).
    Task<FilesStats> readMediaStats() { return binaryStore_->readSyncFileStats(); }
    Task<void> setMediaState(QString reference, FileSyncInfos infos) {
        return binaryStore_->updateFileState(std::move(reference), std::move(infos));
    }

    std::optional<QString> metadatasCode;
    struct SyncDebugStats {
        int partial = 0;
        int full = 0;
    } syncStats;

private:
    // The tests' one way to the parts themselves (tests/support/store_parts.h): the store hands
    // none of them out.
    friend class test::StoreParts;

    // Undo (undoing) or redo: once the queue has been sent, the undo log replays its record.
    Task<void> replayUndoLog(bool undoing);

    std::shared_ptr<BackStore> backStore_;
    OpenedHook opened_;
    FileItem fileItem_;
    std::shared_ptr<AbstractFilesStore> filesStore_;
    std::unique_ptr<RawRows> rawRows_;
    SheetCache sheetCache_;
    // What the sheet cache reads through besides the outbox and the raw rows: this store's
    // schema and service description (async_store.cpp).
    class CacheNeighbours;
    std::unique_ptr<SheetCache::Neighbours> cacheNeighbours_;
    std::shared_ptr<Outbox> outbox_;
    Synchroniser synchroniser_;
    // What the synchroniser reaches through besides the outbox and the record writer: this
    // store's schema, service description and caches (async_store.cpp).
    class SyncNeighbours;
    std::unique_ptr<Synchroniser::Neighbours> syncNeighbours_;
    UndoLog undoLog_{QStringLiteral("MAIN")};
    // What the undo log replays through: this store's service and caches (async_store.cpp).
    class UndoNeighbours;
    std::unique_ptr<UndoLog::Neighbours> undoNeighbours_;
    std::unique_ptr<RecordWriter> recordWriter_;
    // What the record writer reaches through: this store's schema, raw rows, caches and the
    // synchroniser's retry (async_store.cpp).
    class WriterNeighbours;
    std::unique_ptr<RecordWriter::Neighbours> writerNeighbours_;
    std::optional<MetaDatasCache> metadatasCache_;
    // Wakes the readers waiting for a schema: one is cached, or the store stopped.
    AsyncSignal schemaChanged_;
    std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos_;
    bool running_ = true;
    AsyncMutex metadatasSaveLock_;

    Task<QStringList> allSheetCodes();
    // Every write's last local step: the records are appended to the queue in one write, then laid
    // over the cached sheets (and `sheets` brought up to date along with theirs), so that no reader
    // sees a record without its effect. The caller holds the cache lock. With `holdBack` they are
    // the removal the undo window holds back.
    Task<void> queueRecords(QList<FileUpdate> records, QStringList sheets, bool holdBack);
    std::unique_ptr<RowWriteGuard> rowWriteGuard_;

    std::unique_ptr<BinaryAsyncStore> binaryStore_;
    // What the media part reaches through: this store's schema, raw rows, the synchroniser's
    // refresh and error state and the record writer's uploads (async_store.cpp).
    class MediaNeighbours;
    std::unique_ptr<BinaryAsyncStore::Neighbours> mediaNeighbours_;
    // What a sheet's creation with its rows and the removal of its rows or of the sheet reach
    // through: this store's service, schema, write checks, service lock and undo list
    // (async_store.cpp); handed to them held by the store.
    class SheetNeighbours;
    std::unique_ptr<SheetChangeNeighbours> sheetNeighbours_;
    std::shared_ptr<SheetChangeNeighbours> sheetChanges() {
        return std::shared_ptr<SheetChangeNeighbours>(shared_from_this(), sheetNeighbours_.get());
    }
};

}  // namespace gridlark

#pragma once
// The store of one open spreadsheet: its local files store, its parsed schema, one loaded
// SheetDatas per sheet, the service's description of the spreadsheet and the two locks that
// order everything that touches them.
//
// The class is built in parts, one source file each: async_store.cpp (the object, its life and
// its locks), async_store_cache.cpp (schema and sheet caches, checksum); the rows under the
// caches are RawRows. Writes, synchronisation and undo join it in files of their own.
//
// Lock order: the service lock first, the cache lock inside it, the files store's lock inside
// both. An operation that already holds the cache lock passes synchronizedMode = true to the
// loading entry points so they do not take it again (the lock is not re-entrant).
#include "filters/store_api.h"
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "platform/ordered_map.h"
#include "store/async/meta_datas_cache.h"
#include "store/async/raw_rows.h"
#include "store/async/sheet_async_cache.h"
#include "store/async/store_state.h"
#include "store/file_item.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class AbstractFilesStore;
class BackStore;
class SheetDatas;
class SheetDescriptor;
struct MetaDatas;
struct SpreadsheetInfos;

// What happens to the spreadsheet's local folder when the store is cleared.
struct ClearOptions {
    // A reload keeps the folder: sheet copies and queued writes stay for the next open.
    bool keepLocalFolder = false;
    // The user has confirmed that queued writes which never reached the service may be lost.
    // Without it, a folder whose queue still holds writes is never deleted.
    bool discardUnsentConfirmed = false;
};

class AsyncStore : public StoreApi, public RawRowsSchemaSource, public std::enable_shared_from_this<AsyncStore> {
    struct Token {};

public:
    // Creates the store and starts loading in the background; returns at once. Without a files
    // store, the spreadsheet's folder on disk is used (in memory under test mode).
    static std::shared_ptr<AsyncStore> create(std::shared_ptr<BackStore> backStore, FileItem fileItem,
                                              std::shared_ptr<AbstractFilesStore> filesStore = nullptr);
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
    Task<int> pendingUpdatesCount();
    Task<bool> hasUpdates();

    // ---- schema ------------------------------------------------------------------------------

    Task<void> loadMetadatas(bool localOnly);
    // Waits, in one-second steps, until a schema is loaded; fails once the store is stopped.
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override;
    // The descriptor of a sheet, or null; shares the schema it belongs to.
    Task<std::shared_ptr<const SheetDescriptor>> loadDescriptor(QString sheet);
    // The cached schema at once, or null while none is loaded.
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override;
    const std::optional<MetaDatasCache>& metadatasCache() const { return metadatasCache_; }
    void setMetadatasCache(std::optional<MetaDatasCache> cache) { metadatasCache_ = std::move(cache); }

    // ---- service description -----------------------------------------------------------------

    // The service's description of the spreadsheet, fetched on first need.
    Task<std::shared_ptr<const SpreadsheetInfos>> getSpreadsheetInfos();
    // Replaces the description with the given one, or with a fresh fetch.
    Task<void> _refreshSpreadsheetCacheAndSheet(std::shared_ptr<const SpreadsheetInfos> infos);
    std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const { return spreadsheetInfos_; }

    // ---- sheet caches ------------------------------------------------------------------------

    // Builds the sheet's cache entry from its raw rows (queued writes applied). The caller holds
    // the cache lock.
    Task<void> loadUIDatasSync(QString sheet, bool forceReload);
    Task<void> _updaleLocalSheetDatas(QString sheet, bool synchronizedMode = false);
    Task<void> _updaleLocalSheetsDatas(QStringList sheets, bool synchronizedMode = false);
    Task<void> _loadUISheetDatas(QString sheet, bool synchronizedMode);
    // The cached sheet, loaded first when absent.
    Task<std::shared_ptr<const SheetDatas>> getDatas(QString sheet);
    // The cached sheet at once; UnavailableSheetsException when it is not cached.
    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet) override;
    // Completes when every sheet of the schema is cached; UnavailableSheetsException after 10 s.
    Task<void> waitForStoreCachesAvailable();
    // Forgets every computed virtual value: they may depend on any sheet.
    void _clearVirtualColumns();
    const OrderedMap<QString, SheetAsyncCache>& sheetCaches() const { return sheetCaches_; }

    // The value of the "Gridlark-Data-Checksum" header: which revision of each sheet the local
    // data is based on.
    Task<QString> computeSheetsChecksum();
    // The same over given entries: (sheet code, local revision or none) in any order.
    static QString sheetsChecksumOf(QList<QPair<QString, std::optional<QString>>> entries);

    // ---- raw rows ----------------------------------------------------------------------------

    // The sheets' rows as plain texts, with the queued writes applied on request.
    RawRows& rawRows() { return *rawRows_; }

    // ---- locks -------------------------------------------------------------------------------

    AsyncMutex& cacheLock() { return cacheLock_; }
    AsyncMutex& serviceLock() { return serviceLock_; }
    // Runs the action while holding the service lock. Pass a named std::function: GCC 12 destroys
    // a lambda temporary written inside the co_await expression twice.
    template <typename T>
    Task<T> _executeServiceSynchronized(std::function<Task<T>()> action);

    // ---- parts and state ---------------------------------------------------------------------

    const std::shared_ptr<BackStore>& backStore() const { return backStore_; }
    const std::shared_ptr<AbstractFilesStore>& filesStore() const { return filesStore_; }
    const FileItem& fileItem() const { return fileItem_; }
    const StoreState& state() const { return state_; }
    StoreState& mutableState() { return state_; }
    OrderedMap<QString, QString>& uploadedFilesUrls() { return uploadedFilesUrls_; }

    std::optional<QString> metadatasCode;
    std::optional<QString> spreadsheetRevision;
    std::optional<QString> notifiedRevision;
    struct SyncDebugStats {
        int partial = 0;
        int full = 0;
    } syncStats;

private:
    static Task<void> startKeepingAlive(std::shared_ptr<AsyncStore> self);
    static Task<void> loadForWaiting(std::weak_ptr<AsyncStore> weak, QString sheet);
    bool backStoreAvailable() const;
    // Starts the data synchronisation loop on the next turn of the event loop.
    void scheduleDataLoop();
    // The sheet's label, or its code without one.
    QString sheetLabelOf(const QString& sheet) const;

    std::shared_ptr<BackStore> backStore_;
    FileItem fileItem_;
    std::shared_ptr<AbstractFilesStore> filesStore_;
    std::unique_ptr<RawRows> rawRows_;
    OrderedMap<QString, SheetAsyncCache> sheetCaches_;
    OrderedMap<QString, QString> uploadedFilesUrls_;
    std::optional<MetaDatasCache> metadatasCache_;
    std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos_;
    bool running_ = true;
    StoreState state_;
    AsyncMutex cacheLock_;
    AsyncMutex serviceLock_;
};

template <typename T>
Task<T> AsyncStore::_executeServiceSynchronized(std::function<Task<T>()> action) {
    auto guard = co_await serviceLock_.lock();
    if constexpr (std::is_void_v<T>) {
        co_await action();
    } else {
        co_return co_await action();
    }
}

}  // namespace gridlark

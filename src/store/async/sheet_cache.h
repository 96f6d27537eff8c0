#pragma once
// The sheet cache of an open spreadsheet: one loaded SheetDatas per sheet with the overlay of the
// queued records laid over it, the cache lock that orders every reader and writer of them, and
// the open that readers await before they read.
//
// The cache takes no other part's lock (the lock order is stated once, in async_store.h). The
// cache lock is not re-entrant: an operation that already holds it passes synchronizedMode = true
// to the store's loading entry points.
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "platform/ordered_map.h"
#include "store/async/raw_rows.h"
#include "store/async/sheet_async_cache.h"

#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <exception>
#include <memory>
#include <optional>

namespace gridlark {

struct MetaDatas;
class Outbox;
class SheetDatas;
struct RowDataWithAnchor;
struct SpreadsheetInfos;

class SheetCache {
public:
    // What the cache reads through besides the outbox's queue and the raw rows under it, which
    // it is given itself: the schema and the service's description. The store gives them.
    class Neighbours {
    public:
        virtual ~Neighbours() = default;
        // The schema, waited for; and as cached at once (null while none is loaded).
        virtual Task<std::shared_ptr<const MetaDatas>> metadatas() = 0;
        virtual std::shared_ptr<const MetaDatas> cachedMetadatas() const = 0;
        // The revision of the cached schema, none while none is cached.
        virtual std::optional<QString> metadatasRevision() const = 0;
        // The service's description as cached (null before the first fetch), and fetched when
        // there is none yet.
        virtual std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const = 0;
        virtual Task<std::shared_ptr<const SpreadsheetInfos>> getSpreadsheetInfos() = 0;
        // Held while a load runs on its own: the cache lives as long as it.
        virtual std::weak_ptr<void> owner() = 0;
    };

    SheetCache();
    // Waiters of an open that has not ended are let go with an error: the spreadsheet closed.
    ~SheetCache();
    SheetCache(const SheetCache&) = delete;
    SheetCache& operator=(const SheetCache&) = delete;

    // The queue laid over the sheets, the rows under them and the other neighbours; they outlive
    // the cache's use of them.
    void setNeighbours(Outbox* outbox, RawRows* rawRows, Neighbours* neighbours) {
        outbox_ = outbox;
        rawRows_ = rawRows;
        neighbours_ = neighbours;
    }

    AsyncMutex& lock() { return lock_; }
    OrderedMap<QString, SheetAsyncCache>& entries() { return entries_; }
    const OrderedMap<QString, SheetAsyncCache>& entries() const { return entries_; }
    bool contains(const QString& sheet) const { return entries_.contains(sheet); }

    // While a pass sends several records: the sheets whose copy the revision checks brought up to
    // date without rebuilding their cache, which the pass rebuilds once at its end.
    std::optional<QSet<QString>>& deferred() { return deferred_; }

    // ---- the open ------------------------------------------------------------------------------

    enum class OpenPhase { idle, opening, opened, failed };
    OpenPhase openPhase() const;
    // Completes once the spreadsheet has finished opening (every sheet of its schema loaded), at
    // once when it already has; throws the error that ended the open instead.
    Task<void> opened();
    // A new open begins: waiters from now on wait for its end (an earlier outcome is forgotten).
    void beginOpen();
    // The open ended; every waiter resumes, on a later turn of the event loop.
    void finishOpen();
    void failOpen(std::exception_ptr error);

    // ---- loading and reading the sheets ------------------------------------------------------

    // Builds the sheet's cache entry from its raw rows (queued writes applied). The caller holds
    // the cache lock.
    Task<void> loadUIDatasSync(QString sheet, bool forceReload);
    Task<void> _updaleLocalSheetDatas(QString sheet, bool synchronizedMode = false);
    Task<void> _updaleLocalSheetsDatas(QStringList sheets, bool synchronizedMode = false);
    Task<void> _loadUISheetDatas(QString sheet, bool synchronizedMode);
    // Brings the sheets of the records and `sheets` up to date with records just appended to the
    // queue: a cached sheet takes only its new records; one that cannot (not cached, schema
    // changed since it was read, its queued records changed otherwise) is read again. The
    // caller holds the cache lock.
    Task<void> applyQueuedRecords(QList<FileUpdate> records, QStringList sheets);
    // The sheet's rows as RawRows::loadRawDatas reads them (local copy, queue applied), taken from
    // the cached sheet while it stands for the current queue; none when the sheet must be read.
    Task<std::optional<QList<RawRow>>> currentRawRows(QString sheet);
    // The loaded sheet while it stands for the current queue, whose rows are index-aligned with
    // those currentRawRows gives and are found through its key and reference indexes without
    // making them all plain; null when the sheet must be read. Holding it past the caller's
    // turn makes the next write copy the sheet.
    Task<std::shared_ptr<const SheetDatas>> currentSheet(QString sheet);
    // The rows of the keys given, as currentRawRows would give them, each with the key of the row
    // after it (the empty text for a next row without one; none after the last row), found through
    // the key index: a removal needs those few, not every row of a long sheet. A key the sheet
    // lacks is left out; none when the sheet must be read (currentRawRows gives none).
    Task<std::optional<QHash<QString, QPair<RawRow, std::optional<QString>>>>> currentRowsWithNext(QString sheet,
                                                                                                   QStringList keys);
    // When `rows` are the very rows currentRawRows gave and the cache still holds, the positions
    // of those whose cell in the key column or a reference column holds the (non-empty) value,
    // in row order, from the sheet's key indexes; else none.
    std::optional<QList<qsizetype>> cachedPositions(const QList<RawRow>& rows, const QString& sheet,
                                                    const QString& column, const QString& value) const;
    // The cached sheet, loaded first when absent.
    Task<std::shared_ptr<const SheetDatas>> getDatas(QString sheet);
    // The cached sheet at once; UnavailableSheetsException when it is not cached.
    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet);
    // The cached row with the key, as raw texts, with the key of the row after it (the anchor an
    // undo puts it back before); none when the cached sheet lacks the key.
    std::optional<RowDataWithAnchor> loadedRowWithAnchor(const QString& sheet, const QString& key);
    // Completes when every sheet of the schema is cached (opened()): the sheets missing are
    // loaded once, however many wait; UnavailableSheetsException, naming the sheets, when some
    // could not be loaded.
    Task<void> waitForStoreCachesAvailable();
    // Forgets every computed virtual value: they may depend on any sheet.
    void _clearVirtualColumns();
    // After records left the queue unsent: the service never had them, so its revisions did not
    // move and a refresh keeps their effect. Every sheet whose queued records differ from
    // `before` is read again, the records still queued laid over it. Takes the cache lock.
    Task<void> reloadSheetsOfDroppedRecords(QList<FileUpdate> before);
    // Rebuilds, under the cache lock, the sheets that deferred() gathered during a pass from the
    // copies the pass holds, and stops gathering.
    Task<void> rebuildDeferred();
    // After a revision check: every sheet of the schema whose cache is missing or behind the
    // service's revision (`infos`) is read again (inside a pass only its copy is downloaded, and
    // deferred() gathers it), a schema change re-reads the others from their copies, and caches
    // of sheets the schema no longer has go. With synchronizedMode the caller holds the cache
    // lock.
    Task<void> followRevisions(std::shared_ptr<const SpreadsheetInfos> infos, bool schemaChanged,
                               bool synchronizedMode);

    // The value of the "Gridlark-Data-Checksum" header: which revision of each sheet the local
    // data is based on.
    Task<QString> computeSheetsChecksum();
    // The same over given entries: (sheet code, local revision or none) in any order.
    static QString sheetsChecksumOf(QList<QPair<QString, std::optional<QString>>> entries);

private:
    // Loads the sheets and ends the open with the outcome, while the owner lives.
    static Task<void> loadMissingSheets(std::weak_ptr<void> owner, SheetCache* cache,
                                        std::shared_ptr<const MetaDatas> metadatas, QStringList sheets);
    // The revision a sheet's cache entry records: the service's listing, else "local".
    Task<QString> cachedRevisionOf(QString sheet);
    // Lays the sheet's new records over its cached rows; false, changing nothing visible, when
    // the sheet must be read again instead.
    bool layOverCachedSheet(const QString& sheet, const QList<FileUpdate>& sheetQueue, const QList<FileUpdate>& fresh);
    // When the copy the pass holds now holds exactly the cached rows (a pass whose records the
    // service took as they were sent, nothing else changed), readies the entry as a rebuild from
    // that copy would leave it, but for its revision, and says so. `queue` is the whole queue.
    bool keepForHeldCopy(const QString& sheet, const QList<FileUpdate>& queue);
    // Whether the cached sheet was built with the current schema from exactly these queued
    // records of it.
    bool cacheStandsFor(const QString& sheet, const QList<FileUpdate>& sheetQueue) const;
    // The same, with the sheet's records as the queue holds them now.
    Task<bool> cacheStandsForQueue(QString sheet);
    // The sheet's label, or its code without one.
    QString labelOf(const QString& sheet) const;

    struct OpenState;
    struct OpenAwaiter;
    void endOpen(std::exception_ptr error);

    Outbox* outbox_ = nullptr;
    RawRows* rawRows_ = nullptr;
    Neighbours* neighbours_ = nullptr;
    AsyncMutex lock_;
    OrderedMap<QString, SheetAsyncCache> entries_;
    std::optional<QSet<QString>> deferred_;
    std::shared_ptr<OpenState> open_;
};

}  // namespace gridlark

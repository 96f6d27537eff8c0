#pragma once
// A sheet's rows as plain texts: from the local sheet copy, or from the service when there is no
// copy or a fresh one is asked for, and on request with the queued writes applied on top. The
// sheet caches, the constraint checks, the cascade planning and the synchronisation read rows
// in this form. The asynchronous store owns one and serves as its schema source.
#include "platform/async.h"
#include "platform/async_signal.h"
#include "platform/ordered_map.h"
#include "store/back/owning_store.h"
#include "store/files/abstract_files_store.h"
#include "store/files/file_update.h"
#include "store/files/sheet_rows_json.h"
#include "model/row_values.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

class SheetRow;

class BackStore;
class FileUpdate;
struct MetaDatas;

// Rows read during one operation, by sheet code: each sheet read at most once.
using RawRowsMemo = OrderedMap<QString, QList<RawRow>>;
// A memo (empty, or a copy of `from`) that lets go of its rows on a worker thread when they are
// many: a long sheet's plain rows are millions of texts, and freeing them would hold the window
// for seconds when the memo is their last holder.
std::shared_ptr<RawRowsMemo> newRawRowsMemo();
std::shared_ptr<RawRowsMemo> newRawRowsMemo(const RawRowsMemo& from);

// A loaded row as the plain row of its cells' texts, keyed by column code in the row's order.
RawRow rawRowOf(const SheetRow& row);

// What the rows need of the store's schema cache.
class RawRowsSchemaSource {
public:
    virtual ~RawRowsSchemaSource() = default;
    // Waits until a schema is loaded.
    virtual Task<std::shared_ptr<const MetaDatas>> getMetadatas() = 0;
    // The schema if one is loaded, else null.
    virtual std::shared_ptr<const MetaDatas> cachedMetadatas() const = 0;
    // A sheet copy downloaded and handed on could not be written to the local folder.
    virtual void sheetCopyNotSaved(const QString& sheet, std::exception_ptr error) { (void)sheet, (void)error; }
};

// The queued records of one sheet laid over the rows of its sheet copy, one record at a time and
// in queue order. The rules of which rows a record touches live here alone; a Target carries the
// changes out, on plain rows when the whole queue is applied at once, on a loaded sheet when only
// a record just queued is.
class QueueOverlay {
public:
    // The changes a record asks for. A created row is named by the id it got when created (ids
    // grow in queue order) and by the key it is indexed under.
    class Target {
    public:
        virtual ~Target() = default;
        // The rows of the sheet copy whose key cell holds the key: overwrite the given columns
        // they have, or drop the rows.
        virtual void modifyCopiedRows(const QString& key, const RowValues& values) = 0;
        virtual void removeCopiedRows(const QString& key) = 0;
        // A row created by a record goes after every row of the sheet copy and every row created
        // before it, holding exactly the record's values.
        virtual void appendCreatedRow(quint64 id, const RowValues& values) = 0;
        // Overwrites the given columns that the created row has.
        virtual void modifyCreatedRow(quint64 id, const QString& key, const RowValues& values) = 0;
        virtual void removeCreatedRow(quint64 id, const QString& key) = 0;
    };

    QueueOverlay(QString sheet, QString keyColumn) : sheet_(std::move(sheet)), keyColumn_(std::move(keyColumn)) {}
    const QString& sheet() const { return sheet_; }
    const QString& keyColumn() const { return keyColumn_; }
    // Lays one record over what the records before it left. Records of other sheets, "remove"
    // (its local effect comes from the records queued with it) and records without a key where
    // one is needed change nothing.
    void apply(const FileUpdate& update, Target& target);

private:
    QString sheet_;
    QString keyColumn_;
    // A later create of the same key takes the entry over; the earlier row stays, unnamed.
    QHash<QString, quint64> createdByKey_;
    quint64 nextId_ = 0;
};

// Rows of a sheet with the queue applied, and the overlay that applied it so that records queued
// later can be laid over the same rows.
struct OverlaidRows {
    QList<RawRow> rows;
    QueueOverlay overlay;
    // How many of `rows`, at the front, come from the sheet copy; created rows follow.
    qsizetype copiedRows = 0;
    // The queue's records of the sheet, in queue order.
    QList<FileUpdate> records;
    // When asked for and the queue has no record of the sheet: the sheet copy's grid as read,
    // in place of `rows`, which is then empty. Its rows with an empty key cell are still there.
    std::optional<SheetGrid> grid;
    // In place of both, when the copy's text went to the caller's reader and the queue has no
    // record of the sheet: the caller holds the rows.
    bool readByCaller = false;
    // Which copy of the sheet the rows were read from (RawRows::copyId).
    quint64 copyId = 0;
};

// The rows of a sheet copy (as getLastSheetRawData gives them) with where each key is: what the
// checks and the writes of a pass look rows up by.
struct KeyedRows {
    QList<RawRow> rows;
    // The position of the last row holding each key cell.
    QHash<QString, qsizetype> lastByKey;
    // Whether some key cell is held by more than one row: the first and the last then differ.
    bool repeatedKeys = false;
};

// Builds a sheet's rows straight from its copy's file, open, reading its text from where it
// stands (a piece at a time), on a worker thread for a large one. False when it cannot (the
// text is not an array of arrays of strings, or the rows cannot be made that way): the text is
// then parsed as usual, which reports what is wrong.
using SheetTextReader = std::function<bool(SheetFile& file)>;

class RawRows {
public:
    // The schema source must outlive this object (the store that owns both).
    RawRows(std::shared_ptr<AbstractFilesStore> filesStore, std::shared_ptr<BackStore> backStore,
            RawRowsSchemaSource* schema);
    ~RawRows();
    RawRows(const RawRows&) = delete;
    RawRows& operator=(const RawRows&) = delete;

    // The last copy of the sheet without the queue. Downloads (and saves locally) when forced
    // while the service can be reached, when there is no local copy yet, or when the last
    // download could not be saved. Offline without a local copy: an error. The download is
    // handed on before it is on disk: the save runs on, later reads of the copy wait for it, and
    // a failed save is reported to the schema source.
    Task<QList<RawRow>> getLastSheetRawData(QString sheet, bool forceReload);
    // Brings the local copy of the sheet up to date with the service, as a forced read does.
    Task<void> downloadCopy(QString sheet);
    // The service's grid of the sheet; "sheet not defined" for a sheet the schema lacks, and
    // StoreSheetException when the service refuses.
    Task<SheetGrid> loadBackstoreDatas(std::shared_ptr<const MetaDatas> metadatas, QString sheet);
    // Whether any row has "?" as its key (each such row logged). `checked`, when given, is a copy
    // known to hold no such key from which `grid` was made: the rows they share are not read.
    static bool checkIdentifiers(const SheetGrid& grid, int keyPosition, const QString& sheet,
                                 const SheetGrid* checked = nullptr);
    // One row per grid row with every stored column in column order; missing cells are empty.
    static QList<RawRow> transformSheetRowsToMap(const SheetGrid& grid, const MetaDatas& metadatas,
                                                 const QString& sheet);
    // The rows as the user should see them: rows with an empty key dropped, the queued records
    // of the sheet applied in queue order, created rows after the others.
    Task<QList<RawRow>> loadRawDatas(QString sheet, bool forceReload);
    // The same with the overlay that made them; the grid alone, unconverted, when asked for and
    // the sheet has no queued record.
    // With a reader, a copy in the local folder goes to it as soon as it is opened, before the
    // queue; its rows serve when the queue has no record of the sheet.
    Task<OverlaidRows> loadOverlaidRawDatas(QString sheet, bool forceReload, bool gridWithoutRecords = false,
                                            SheetTextReader reader = {});
    // The rows of the memo, else read (with or without the queue) and kept in the memo.
    Task<QList<RawRow>> getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet, bool withQueued);

    // While held (the queue's pass: every record downloads the sheet it changed), a downloaded
    // copy stays in memory and serves the reads of the local copy; it is written to the local
    // folder once it has waited kHeldSaveDelayMs, and when the last hold ends. Holds nest.
    void holdCopies();
    // Ends a hold; the last one writes the held copies not written yet (a failure is reported as
    // any failed save is) and lets them go.
    Task<void> releaseCopies();
    // Writes the held copies whose change has waited kHeldSaveDelayMs.
    Task<void> saveHeldCopiesIfDue();
    static constexpr qint64 kHeldSaveDelayMs = 1500;
    // Between passes the last copy written of each sheet stays in memory and serves the reads of
    // the local copy while the folder still holds that very copy (its stamp unchanged). Bounds:
    // the bytes they hold on their own together (a sheet past it is read again from its file),
    // and how long one stays when no later save renews it. A copy holds on its own the rows it
    // does not share with the back store's copy of the same sheet (which it mostly shares after
    // a pass); they are counted when a copy is kept, on every read of one, and every
    // kKeptRecountMs while copies are kept, since the back store's copy may move on meanwhile.
    // Past the bound, copies go, the largest first.
    static constexpr qint64 kKeptWrittenBytes = qint64(256) << 20;
    static constexpr qint64 kKeptWrittenMs = 10 * 60 * 1000;
    static constexpr qint64 kKeptRecountMs = 30 * 1000;
    // A bound other than kKeptWrittenBytes; copies past it go at once.
    void setKeptWrittenBound(qint64 bytes);
    // What the kept copies hold on their own, as last counted against the bound.
    qint64 keptWrittenBytes() const { return saves_->keptBytes; }
    // Lets go of every copy kept between passes.
    void dropWrittenCopies();
    // The same for every spreadsheet open in the process: for the application to call when the
    // system says memory is short (nothing portable tells it; the bound holds without it).
    static void dropAllWrittenCopies();
    // The rows of the last copy (getLastSheetRawData without forcing) with where their keys are.
    // For a held copy they are kept and brought up to date with each new copy, row by row.
    Task<std::shared_ptr<const KeyedRows>> keyedRows(QString sheet);
    // The kept rows of a held copy when `rows` is their list (as getDataCache gave it without the
    // queue); else null.
    std::shared_ptr<const KeyedRows> keptKeyedRows(const QList<RawRow>& rows, const QString& sheet) const;
    // The last row of the sheet's copy (queue not applied) whose key column holds the key, with
    // its position in that copy; none for an empty key. The row a write replaces.
    Task<std::optional<StoredRow>> lastStoredRowWithKey(QString sheet, QString keyColumn, QString key);

    // A number told to each copy of a sheet read, kept as long as reads give that very copy (a
    // copy held or kept in memory) and new for each copy downloaded or read from the folder.
    quint64 copyId(const QString& sheet) const { return copyIds_.value(sheet); }
    // While copies are held: the copy of the sheet held first and its id, and the copy held now.
    struct HeldChange {
        SheetGrid first;
        quint64 firstId = 0;
        SheetGrid now;
        quint64 nowId = 0;
    };
    std::optional<HeldChange> heldChange(const QString& sheet) const;

    // The overlay alone: rows of a sheet copy with the queue applied.
    static QList<RawRow> applyQueue(QList<RawRow> rows, const QList<FileUpdate>& queue, const QString& sheet,
                                    const QString& keyColumn);
    static OverlaidRows overlayQueue(QList<RawRow> rows, const QList<FileUpdate>& queue, const QString& sheet,
                                     const QString& keyColumn);

private:
    // The grid of the last copy of the sheet, by getLastSheetRawData's rules.
    Task<SheetGrid> lastGrid(std::shared_ptr<const MetaDatas> metadatas, QString sheet, bool forceReload);
    // The same copy; as its file, open, when it is in a local folder that keeps files and
    // `textWanted`.
    Task<AbstractFilesStore::SheetCopy> lastCopy(std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                                 bool forceReload, bool textWanted);

    // What the saves still running share with this object, which they may outlive.
    struct Saves {
        RawRowsSchemaSource* source = nullptr;  // null once this object is gone
        // Sheets whose last save failed: their local copy is older than the service's.
        QSet<QString> failed;
        // The last copy written of each sheet, kept between passes so that the next one need
        // not parse the local copy again: served only while the local copy's stamp is the one
        // written (nobody else wrote it since), and never while a later save runs.
        QHash<QString, std::shared_ptr<const WrittenSheet>> written;
        // What each kept copy held on its own when last counted, and their sum.
        QHash<QString, qint64> bytes;
        qint64 keptBytes = 0;
        qint64 bound = kKeptWrittenBytes;
        // The back store whose copies the kept ones share rows with.
        std::weak_ptr<BackStore> backStore;
        bool recountDue = false;
        // The number of each sheet's latest save: an earlier one landing later keeps nothing.
        QHash<QString, quint64> latest;
        quint64 saves = 0;
        // Saves under way of each sheet, and each save's end (whatever its outcome).
        QHash<QString, int> running;
        AsyncSignal ended;
    };
    void startSaving(const QString& sheet, SheetGrid grid);
    // Starts writing the copy, lending it the last copy written of the sheet, which is no longer
    // served meanwhile.
    Task<std::shared_ptr<const WrittenSheet>> save(const QString& sheet, SheetGrid grid);
    static Task<void> finishSaving(Task<std::shared_ptr<const WrittenSheet>> saving,
                                   std::shared_ptr<AbstractFilesStore> files, std::shared_ptr<Saves> saves,
                                   QString sheet, quint64 serial);
    // The copy last written of the sheet while the local copy is still that one; else null.
    std::shared_ptr<const WrittenSheet> keptWrittenCopy(const QString& sheet);
    static void keepWritten(const std::shared_ptr<Saves>& saves, const QString& sheet,
                            std::shared_ptr<const WrittenSheet> written);
    static void dropWritten(Saves& saves, const QString& sheet);
    static void dropEveryWritten(Saves& saves);
    // Counts again what each kept copy (or only the sheet's, when named) holds on its own, and
    // lets copies go, the largest first, until they fit the bound.
    static void recountWritten(Saves& saves, const QString& sheet);
    // Counts again every kKeptRecountMs while copies are kept.
    static void scheduleRecount(const std::shared_ptr<Saves>& saves);
    // The saves of every RawRows alive (the window's thread only).
    static std::vector<std::weak_ptr<Saves>>& everySaves();

    // A copy kept in memory while held.
    struct HeldCopy {
        SheetGrid grid;
        // The copy held first in this hold and its id.
        SheetGrid first;
        quint64 firstId = 0;
        bool unsaved = false;
        // Known to hold no row whose key is "?".
        bool keysAssigned = false;
        // The rows of `keyedGrid`, this grid or an earlier one.
        std::shared_ptr<KeyedRows> keyed;
        SheetGrid keyedGrid;
        // A write looked a row up in it: the next lookup builds the key index.
        bool lookedUp = false;
    };
    Task<void> saveHeldCopies();
    int holds_ = 0;
    QHash<QString, HeldCopy> held_;
    // Holds the grid from now on; the first held in this hold is remembered.
    HeldCopy& hold(const QString& sheet, SheetGrid grid);
    QHash<QString, quint64> copyIds_;
    quint64 lastCopyId_ = 0;
    // When the oldest change not written was held (ms of the monotonic clock); 0 for none.
    qint64 unsavedSince_ = 0;

    std::shared_ptr<Saves> saves_ = std::make_shared<Saves>();
    std::shared_ptr<AbstractFilesStore> filesStore_;
    std::shared_ptr<BackStore> backStore_;
    RawRowsSchemaSource* schema_;
};

}  // namespace gridlark

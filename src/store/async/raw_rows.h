#pragma once
// A sheet's rows as plain texts: from the local sheet copy, or from the service when there is no
// copy or a fresh one is asked for, and on request with the queued writes applied on top. The
// sheet caches, the constraint checks, the cascade planning and the synchronisation read rows
// in this form. The asynchronous store owns one and serves as its schema source.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "store/files/sheet_grid.h"

#include <QList>
#include <QString>
#include <memory>
#include <vector>

namespace gridlark {

class AbstractFilesStore;
class BackStore;
class FileUpdate;
struct MetaDatas;

// A row as stored: column code -> cell text. Kept in a vector rather than the default deque:
// a sheet holds many small rows, and a deque allocates a large block for each.
using RawRow = tsl::ordered_map<QString, QString, QStringHasher, std::equal_to<QString>,
                                std::allocator<std::pair<QString, QString>>, std::vector<std::pair<QString, QString>>>;
// Rows read during one operation, by sheet code: each sheet read at most once.
using RawRowsMemo = OrderedMap<QString, QList<RawRow>>;

// What the rows need of the store's schema cache.
class RawRowsSchemaSource {
public:
    virtual ~RawRowsSchemaSource() = default;
    // Waits until a schema is loaded.
    virtual Task<std::shared_ptr<const MetaDatas>> getMetadatas() = 0;
    // The schema if one is loaded, else null.
    virtual std::shared_ptr<const MetaDatas> cachedMetadatas() const = 0;
};

class RawRows {
public:
    // The schema source must outlive this object (the store that owns both).
    RawRows(std::shared_ptr<AbstractFilesStore> filesStore, std::shared_ptr<BackStore> backStore,
            RawRowsSchemaSource* schema);

    // The last copy of the sheet without the queue. Downloads (and saves locally) when forced
    // while the service can be reached, or when there is no local copy yet. Offline without a
    // local copy: an error.
    Task<QList<RawRow>> getLastSheetRawData(QString sheet, bool forceReload);
    // The service's grid of the sheet; "sheet not defined" for a sheet the schema lacks, and
    // StoreSheetException when the service refuses.
    Task<SheetGrid> loadBackstoreDatas(std::shared_ptr<const MetaDatas> metadatas, QString sheet);
    // Whether any row has "?" as its key (each such row logged).
    static bool checkIdentifiers(const SheetGrid& grid, int keyPosition, const QString& sheet);
    // One row per grid row with every stored column in column order; missing cells are empty.
    static QList<RawRow> transformSheetRowsToMap(const SheetGrid& grid, const MetaDatas& metadatas,
                                                 const QString& sheet);
    // The rows as the user should see them: rows with an empty key dropped, the queued records
    // of the sheet applied in queue order, created rows after the others.
    Task<QList<RawRow>> loadRawDatas(QString sheet, bool forceReload);
    // The rows of the memo, else read (with or without the queue) and kept in the memo.
    Task<QList<RawRow>> getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet, bool withQueued);
    // A queued record's values in the sheet's column order; other columns dropped. Needs a
    // loaded schema.
    RawRow formatExternalDatas(const FileUpdate& update) const;

    // The overlay alone: rows of a sheet copy with the queue applied.
    static QList<RawRow> applyQueue(QList<RawRow> rows, const QList<FileUpdate>& queue, const QString& sheet,
                                    const QString& keyColumn);

private:
    std::shared_ptr<AbstractFilesStore> filesStore_;
    std::shared_ptr<BackStore> backStore_;
    RawRowsSchemaSource* schema_;
};

}  // namespace gridlark

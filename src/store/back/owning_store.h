#pragma once
// What a back store sees of the store it serves: the handle of the open spreadsheet, the schema
// and the service's description that store caches, its rows by key, the map of uploaded local
// files and its read counters. Nothing else: the back store neither scans that store's sheets
// nor calls its operations, so either side can be tested against a stand-in of the other.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"

#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

struct FileItem;
struct MetaDatas;
struct RowDataWithAnchor;
struct SpreadsheetInfos;

// A row of the store's copy of a sheet as last read from the service, queued writes not applied:
// its position in that copy and its cells.
struct StoredRow {
    int position = -1;
    RawRow cells;
};

class OwningStore {
public:
    virtual ~OwningStore() = default;

    // The handle the spreadsheet was opened with; its id addresses the spreadsheet on the service.
    virtual const FileItem& fileItem() const = 0;

    // The cached schema at once, or null while none is loaded.
    virtual std::shared_ptr<const MetaDatas> cachedMetadatas() const = 0;
    // Waits until a schema is loaded.
    virtual Task<std::shared_ptr<const MetaDatas>> getMetadatas() = 0;

    // The service's description of the spreadsheet as cached, or null before the first fetch.
    virtual std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const = 0;
    // The same, fetched (through this back store) and cached when there is none yet.
    virtual Task<std::shared_ptr<const SpreadsheetInfos>> getSpreadsheetInfos() = 0;

    // The last row of the sheet's copy whose key column holds the (non-empty) key, or none.
    virtual Task<std::optional<StoredRow>> lastStoredRowWithKey(QString sheet, QString keyColumn, QString key) = 0;
    // The loaded row of that key (raw texts by column code) with the key of the row after it;
    // none when the loaded sheet has no such row. A sheet that is not loaded raises
    // UnavailableSheetsException.
    virtual std::optional<RowDataWithAnchor> loadedRowWithAnchor(const QString& sheet, const QString& key) = 0;

    // Local file name -> the "_media_" reference it was uploaded as.
    virtual OrderedMap<QString, QString>& uploadedFilesUrls() = 0;
    // One sheet download finished: whole or as changes since the copy's version.
    virtual void countSheetDownload(bool full) = 0;
    // The schema download's metadata compatibility code (none when the service sent none).
    virtual void keepMetadatasCode(std::optional<QString> code) = 0;
};

}  // namespace gridlark

#pragma once
// The service side of one open spreadsheet, as the store uses it: reads, row writes, structure
// batches and media. The cloud client implements it; tests use FakeBackStore.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "store/back/sheet_data_jobs.h"
#include "store/back/spreadsheet_infos.h"
#include "model/custom_file_state.h"
#include "store/files/sheet_rows_json.h"
#include "model/pdf_overlay.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QRegularExpression;

namespace gridlark {

struct EntityOperation;
struct MetaDatas;
class OwningStore;

// A row planned for removal: the sheet, the row's key, and its position range (one row).
struct ItemToRemove {
    QString sheetName;
    QString key;
    int start = 0;
    int end = 0;
    friend bool operator==(const ItemToRemove&, const ItemToRemove&) = default;
};

// A reference to empty because the row it names goes: the referencing row (sheet and key), the
// reference column, and the removed key.
struct ReferenceToClear {
    QString sheetName;
    QString key;
    QString columnCode;
    QString removedKey;
    friend bool operator==(const ReferenceToClear&, const ReferenceToClear&) = default;
};

// One row to delete inside a batch: the sheet's id on the service and the row's key.
struct RowDeleteInfo {
    qint64 sheetId = 0;
    QString expectedId;
    friend bool operator==(const RowDeleteInfo&, const RowDeleteInfo&) = default;
};

// One row to insert inside a batch: the 0-based position the row takes in its sheet and the
// full row in column order.
struct RowInsertInfo {
    int rowIndex = 0;
    QStringList values;
    friend bool operator==(const RowInsertInfo&, const RowInsertInfo&) = default;
};

// One operation of a service batch. "sheetId" is 0 where the target is named otherwise (a sheet
// created earlier in the same batch, or rows that each name their own sheet). The named
// constructors give every kind exactly the fields the service reads for it.
struct BatchOperation {
    QString type;
    qint64 sheetId = 0;
    std::optional<int> columnIndex;
    std::optional<QStringList> values;
    std::optional<SheetGrid> rows;
    std::optional<QString> direction;
    std::optional<qint64> spreadsheetId;
    std::optional<QString> sheetName;
    std::optional<QList<RowDeleteInfo>> deleteRows;
    // The "insertRows" entries; the name insertRows is the constructor's.
    std::optional<QList<RowInsertInfo>> insertRowsInfo;

    static BatchOperation appendRows(SheetGrid rows, qint64 sheetId) {
        BatchOperation op = ofKind("APPEND_ROWS", sheetId);
        op.rows = std::move(rows);
        return op;
    }
    static BatchOperation appendRowsByName(SheetGrid rows, QString sheetName) {
        BatchOperation op = ofKind("APPEND_ROWS", 0);
        op.rows = std::move(rows);
        op.sheetName = std::move(sheetName);
        return op;
    }
    static BatchOperation createSheet(QString sheetName, qint64 spreadsheetId) {
        BatchOperation op = ofKind("CREATE_SHEET", 0);
        op.spreadsheetId = spreadsheetId;
        op.sheetName = std::move(sheetName);
        return op;
    }
    static BatchOperation clearSheet(qint64 sheetId) { return ofKind("CLEAR_SHEET", sheetId); }
    static BatchOperation updateRow(qint64 sheetId, QStringList values) {
        BatchOperation op = ofKind("UPDATE_ROW", sheetId);
        op.values = std::move(values);
        return op;
    }
    static BatchOperation deleteMultipleRows(QList<RowDeleteInfo> deletions) {
        BatchOperation op = ofKind("DELETE_ROWS", 0);
        op.deleteRows = std::move(deletions);
        return op;
    }
    static BatchOperation deleteSheet(qint64 sheetId) { return ofKind("DELETE_SHEET", sheetId); }
    static BatchOperation moveColumn(int columnIndex, QString direction, qint64 sheetId) {
        BatchOperation op = ofKind("MOVE_COLUMN", sheetId);
        op.columnIndex = columnIndex;
        op.direction = std::move(direction);
        return op;
    }
    static BatchOperation deleteColumn(int columnIndex, qint64 sheetId) {
        BatchOperation op = ofKind("DELETE_COLUMN", sheetId);
        op.columnIndex = columnIndex;
        return op;
    }
    static BatchOperation insertColumn(int columnIndex, qint64 sheetId, QStringList values) {
        BatchOperation op = ofKind("INSERT_COLUMN", sheetId);
        op.columnIndex = columnIndex;
        op.values = std::move(values);
        return op;
    }
    static BatchOperation insertRows(QList<RowInsertInfo> insertions, qint64 sheetId) {
        BatchOperation op = ofKind("INSERT_ROWS", sheetId);
        op.insertRowsInfo = std::move(insertions);
        return op;
    }
    friend bool operator==(const BatchOperation&, const BatchOperation&) = default;

private:
    static BatchOperation ofKind(const char* kind, qint64 sheetId) {
        BatchOperation op;
        op.type = QString::fromLatin1(kind);
        op.sheetId = sheetId;
        return op;
    }
};

// A media's description: upload time, size (0 when unknown), whether a thumbnail exists.
struct FileInfos {
    QDateTime uploadedAt;
    qint64 fileSize = 0;
    bool thumbnail = false;
};

// A loaded row and the key of the row after it (none for the last row).
struct RowDataWithAnchor {
    RowValues values;
    std::optional<QString> anchor;
};

// One row to create in an anchored batch: its sheet, its cells by column code, and the key of
// the row to put it before (none to append it).
struct BatchEntityInsert {
    QString sheetName;
    RowValues values;
    std::optional<QString> anchor;
};

// A referencing row to rewrite with its cleared references: the sheet's service id and the
// full row in column order.
struct ResolvedReferenceClear {
    qint64 sheetId = 0;
    QStringList values;
    friend bool operator==(const ResolvedReferenceClear&, const ResolvedReferenceClear&) = default;
};

// What a row write did besides storing the row.
struct SaveDataResult {
    int position = -1;                                // the row's position on the service, or -1
    OrderedMap<QString, QString> newMediaReferences;  // column code -> "_media_" + id
    OrderedMap<QString, QString> uploadedFilesUrls;   // replaced "_LOCAL_" name -> "_media_" + id
};

class BackStore {
public:
    virtual ~BackStore() = default;

    // ---- state -------------------------------------------------------------------------------

    // Signed in and online: the service can be reached.
    virtual bool isAvailable() const = 0;
    // The store this back store serves; its operations address that store's spreadsheet. The
    // back store sees it only through OwningStore (owning_store.h).
    virtual void setOwningStore(std::weak_ptr<OwningStore> store) = 0;
    // That store, or null once it is gone.
    virtual std::shared_ptr<OwningStore> owningStore() const = 0;

    // ---- reads -------------------------------------------------------------------------------

    // Fails with BackStoreHttpException when the service refuses (403 and 404 told apart).
    virtual Task<SpreadsheetInfos> getSpreadsheetInfos() = 0;
    // The rows of the service's schema sheet "_METADATAS"; empty when there is none.
    virtual Task<SheetGrid> getMetadatasDatasRows() = 0;
    // The cells of a sheet in column order, no title row; empty when the service has no such
    // sheet. A refused call throws BackStoreHttpException.
    virtual Task<SheetGrid> getRawSheet(QString sheet) = 0;
    // Drops what the back store remembers of the sheet from earlier reads, so that the next read
    // brings it whole: called when the local copy those reads were saved to is missing or torn.
    virtual void forgetSheetCopy(const QString& sheet) { (void)sheet; }
    // The rows of the sheet this store keeps in memory from earlier reads, which the next read
    // starts from; null when it keeps none. Valid until the next read of the sheet: not kept.
    virtual const SheetGrid* keptSheetRows(const QString& sheet) const {
        (void)sheet;
        return nullptr;
    }
    virtual Task<QStringList> getSheetNames() = 0;
    // The sheet's id on the service from the current description, or none.
    virtual std::optional<qint64> _getSheetFileId(const QString& sheet) const = 0;
    virtual Task<QList<SpreadsheetInfos>> allFileList(std::optional<QString> filter) = 0;
    virtual Task<QList<SpreadsheetInfos>> getPublicSpreadsheets(std::optional<QString> filter) = 0;
    // The row of that key with the key of the next row, or none when the key is not there.
    virtual std::optional<RowDataWithAnchor> getRowDataWithAnchor(const QString& sheet, const QString& key) = 0;

    // ---- row writes --------------------------------------------------------------------------

    // Uploads the modified files, then sends the row (cells not given keep the service's values)
    // as a new row or as an update of the row with its key. Fails with StoreSheetException when
    // the schema lacks the sheet, BackStoreHttpException 404 when the service does,
    // StoreRecordException for a modification of a key the service does not have and
    // StoreDuplicateKeyException for a new row whose key it has: the one refusal by key of a
    // queued record on its way out.
    virtual Task<SaveDataResult> saveData(std::shared_ptr<const MetaDatas> metadatas, QString sheet, RowValues row,
                                          OrderedMap<QString, CustomFileState> files, bool isCreate,
                                          QString checksum) = 0;
    // One batch: the rows to delete, then the referencing rows rewritten with their references
    // cleared (rows deleted in the same batch skipped). 404 when a sheet has no service id.
    virtual Task<void> removeData(QList<ItemToRemove> items, QList<ReferenceToClear> referencesToClear,
                                  QString checksum) = 0;
    // Per referencing row, its sheet's service id and its full row with the named columns
    // emptied. Clears in skip (sheet, key), and rows or sheets the service lacks, are left out.
    virtual Task<QList<ResolvedReferenceClear>> resolveReferenceClears(std::shared_ptr<const MetaDatas> metadatas,
                                                                       QList<ReferenceToClear> clears,
                                                                       QSet<QPair<QString, QString>> skip) = 0;
    virtual Task<void> deleteSheetById(qint64 sheetId) = 0;
    // Appends the rows (each in column order) to the sheet in one call; 404 when the service
    // does not have the sheet.
    virtual Task<void> createBatchDatas(QString sheet, SheetGrid rows, QString checksum) = 0;
    // Sends the operations as one all-or-nothing batch; batchCheck adds the compatibility marker.
    virtual Task<void> executeBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck) = 0;

    // ---- runs of queued records: one batch for many records ------------------------------------

    // Whether the two builders below exist: the queue then sends runs of records as one batch.
    virtual bool buildsRecordRuns() const { return false; }
    // The batch operations that saveData would send for a row without files, built against the
    // same rows and refused the same way, nothing sent.
    virtual Task<QList<BatchOperation>> rowWriteOperations(std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                                           RowValues row, bool isCreate);
    // The batch operations that removeData would send, nothing sent.
    virtual Task<QList<BatchOperation>> removalOperations(QList<ItemToRemove> items,
                                                          QList<ReferenceToClear> referencesToClear);

    // ---- structure: each one batch that ends with, or contains, the rewrite of "_METADATAS" --

    virtual Task<void> saveMetadatas(SheetGrid metadataRows, QString checksum) = 0;
    virtual Task<void> createSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, QString checksum) = 0;
    virtual Task<void> importSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, SheetGrid rows,
                                                   QString checksum, bool batchCheck = false,
                                                   QList<BatchOperation> extraOperations = {}) = 0;
    virtual Task<void> deleteSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows,
                                                   QList<RowDeleteInfo> deletions, QString checksum,
                                                   bool batchCheck = false,
                                                   QList<BatchOperation> extraOperations = {}) = 0;
    virtual Task<void> addColumnAndSaveMetadatas(QString sheet, int columnIndex, QStringList values,
                                                 SheetGrid metadataRows, QString checksum, bool batchCheck = false) = 0;
    virtual Task<void> deleteColumnAndSaveMetadatas(QString sheet, int columnIndex, SheetGrid metadataRows,
                                                    QString checksum, bool batchCheck = false) = 0;
    // direction: "left" or "right".
    virtual Task<void> moveColumnAndSaveMetadatas(QString sheet, int columnIndex, QString direction,
                                                  SheetGrid metadataRows, QString checksum,
                                                  bool batchCheck = false) = 0;

    // ---- undo and redo batch builders (back_store_undo.cpp) ---------------------------------
    // Rows are built in full from the owning store's schema; a builder that finds no sheet id,
    // no row or nothing to do yields none (or leaves the row out).

    // The loaded row of that key, by column code; none when the loaded sheet has no such row.
    // A sheet that is not loaded raises UnavailableSheetsException.
    std::optional<RowValues> getRowDataAndIndexByPrimaryKey(const QString& sheet, const QString& key);
    // "UPDATE_ROW" of the loaded row with the given cells on top.
    std::optional<BatchOperation> buildUpdateRowOperation(const QString& sheet, const QString& key,
                                                          const RowValues& values);
    // One "UPDATE_ROW" per referencing row, its records' old (or new) values merged in order.
    QList<BatchOperation> buildReferenceClearOperations(const QList<EntityOperation>& entities, bool useOldValues);
    // "DELETE_ROWS" of each distinct key once.
    std::optional<BatchOperation> buildDeleteByPrimaryKeysOperation(const QString& sheet, const QStringList& keys);
    std::optional<BatchOperation> buildAppendRowsOperation(const QString& sheet, const QList<RowValues>& rows);
    // Per sheet, "INSERT_ROWS" that put each row immediately before its anchor (read against the
    // service's current rows), then "APPEND_ROWS" of the rows that have no place to go.
    Task<QList<BatchOperation>> buildBatchCreateOperations(QList<BatchEntityInsert> entities);
    // The anchored creation and the extra operations in one batch with the marker.
    Task<void> batchCreateWithValuesBeforeAnchor(QList<BatchEntityInsert> entities,
                                                 QList<BatchOperation> extraOperations, QString checksum);

    // Replaces every row of the sheet in one batch: the extra operations, the sheet cleared, the
    // rows appended. A sheet the service does not have: nothing is sent.
    virtual Task<void> replaceSheetData(QString sheet, SheetGrid rows, QList<BatchOperation> extraOperations,
                                        QString checksum);

    // ---- jobs on one sheet's data ------------------------------------------------------------
    // A sheet the service does not have fails with BackStoreHttpException 404 ("Sheet not
    // found: " and the name) before any request; the cancellation then does nothing. A back
    // store without these jobs fails with a clear "not available" error.

    // The archive of an export, built by the service from the CSV text and the used media.
    virtual Task<QByteArray> buildExportZip(QString sheet, QString csv, OrderedMap<QString, QString> medias);
    // Media reference ("_media_" and the id) -> the text the service gives for it.
    virtual Task<OrderedMap<QString, QString>> exportSheetMedias(QString sheet);
    virtual Task<QByteArray> generateSheetPdf(QString sheet, QString html, OrderedMap<QString, PdfOverlay> overlays);
    // Stages the archive on the service and answers its rows as CSV with the staging token.
    virtual Task<ImportExtractResult> importExtract(QString sheet, QByteArray zip);
    // Applies the staged import with the prepared rows; answers the rows as the service stored
    // them. Reference clears are resolved to full rows first.
    virtual Task<QList<QStringList>> importApply(QString sheet, QString mode, QString stagingToken,
                                                 QList<QStringList> rows, QList<RowDeleteInfo> cascadeDeletes,
                                                 QList<int> fileColumns, QList<ReferenceToClear> referenceClears,
                                                 QString checksum);
    // Drops the staged import.
    virtual Task<void> importCancel(QString sheet, QString stagingToken);

    // ---- media -------------------------------------------------------------------------------

    // The bytes of a media ("thumbnail" asks for its small image), or none.
    virtual Task<std::optional<QByteArray>> readMedia(QString reference,
                                                      std::optional<QString> format = std::nullopt) = 0;
    virtual Task<std::optional<FileInfos>> getFileInfos(QString reference) = 0;

    // The media id of a cell text: the group of the last match of "_media_([a-zA-Z0-9_-]*)".
    static std::optional<QString> getIdFromUrl(const QString& text);
    // The one pattern of a media reference in a cell ("_media_" and the id).
    static const QRegularExpression& mediaReferencePattern();
};

}  // namespace gridlark

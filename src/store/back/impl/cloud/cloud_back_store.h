#pragma once
// The back store of the cloud service. Every call of an open spreadsheet (catalogue, versions,
// permissions, media, sheet reads and writes, metrics) runs inside callService: 120 seconds,
// a refused token asks for a new sign-in, and every failure is reported to the home screen,
// which goes offline only for network failures and time-outs.
#include "store/back/back_store.h"
#include "model/row_values.h"
#include "store/back/impl/cloud/call_timeout.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"

#include "platform/async_mutex.h"

#include <QRegularExpression>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <vector>

namespace gridlark {

class BackStoreGlobalState;
class CloudAccount;
class SheetDeltaCache;
struct SheetDeltaDTO;
struct SpreadsheetPermissionDTO;
struct SpreadsheetVersionDTO;
enum class PermissionType;

class CloudBackStore : public BackStore {
public:
    explicit CloudBackStore(std::shared_ptr<BackStoreGlobalState> globalState);
    // Large sheet copies are freed on a worker thread.
    ~CloudBackStore() override;

    static constexpr std::chrono::seconds kTimeout{120};
    // The limit of every call of this back store; tests shorten it.
    std::chrono::milliseconds callTimeout{kTimeout};

    // ---- state -------------------------------------------------------------------------------

    bool isAvailable() const override;
    void setOwningStore(std::weak_ptr<OwningStore> store) override;
    std::shared_ptr<OwningStore> owningStore() const override { return owningStore_.lock(); }
    const std::shared_ptr<BackStoreGlobalState>& globalState() const { return globalState_; }
    // The signed-in account of the global state; fails when nobody is signed in.
    std::shared_ptr<CloudAccount> account() const;
    // The open spreadsheet's id on the service, read from the owning store's handle; fails
    // without an owning store or when the id is not a whole number.
    qint64 spreadsheetId() const;
    // Sheet name -> id from the owning store's description of the spreadsheet, in its order.
    OrderedMap<QString, qint64> _getSheetsId() const;
    std::optional<qint64> _getSheetFileId(const QString& sheet) const override;

    // ---- the call frame ----------------------------------------------------------------------

    // Waits for the started operation at most 120 seconds and passes its result on; failures
    // are logged and reported as described above, then rethrown unchanged.
    template <typename T>
    Task<T> callService(Task<T> operation) {
        return callService(std::move(operation), callTimeout);
    }
    // The same with a limit of the call's own (a report's render may take longer).
    template <typename T>
    Task<T> callService(Task<T> operation, std::chrono::milliseconds limit) {
        auto globalState = globalState_;
        std::exception_ptr failure;
        // Named before the await: GCC 12 may destroy a temporary built inside it twice.
        const QString timedOut = timeoutMessage(limit);
        try {
            if constexpr (std::is_void_v<T>) {
                co_await withTimeout<T>(std::move(operation), limit, timedOut);
                co_return;
            } else {
                co_return co_await withTimeout<T>(std::move(operation), limit, timedOut);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        co_await _afterFailure(globalState, failure);
        std::rethrow_exception(failure);
    }

    // ---- service operations ------------------------------------------------------------------

    Task<SpreadsheetInfos> getSpreadsheetInfos() override;
    Task<SheetGrid> getMetadatasDatasRows() override;
    Task<SheetGrid> getRawSheet(QString sheet) override;
    // The same with the application version sent in the request (the schema read).
    Task<SheetGrid> getRawSheet(QString sheet, std::optional<QString> appVersion);
    Task<QStringList> getSheetNames() override;
    // The sheet's synchronised copy, or null before its first read.
    std::shared_ptr<const SheetDeltaCache> deltaCache(qint64 sheetId) const;
    void forgetSheetCopy(const QString& sheet) override;
    const SheetGrid* keptSheetRows(const QString& sheet) const override;
    Task<QList<SpreadsheetInfos>> allFileList(std::optional<QString> filter) override;
    Task<QList<SpreadsheetInfos>> getPublicSpreadsheets(std::optional<QString> filter) override;

    // ---- the catalogue: whole spreadsheets ---------------------------------------------------
    // An id given as text must be a whole number (FormatError otherwise).

    Task<SpreadsheetDTO> getSpreadsheetById(QString spreadsheetId);
    Task<SpreadsheetInfos> getSpreadsheetInfosById(QString spreadsheetId);
    Task<SpreadsheetInfos> _getSpreadsheetInfos(qint64 spreadsheetId);
    Task<SpreadsheetInfos> createSpreadsheet(QString name, QString description, QString language);
    // Changes the open spreadsheet.
    Task<SpreadsheetInfos> updateSpreadsheet(QString name, QString description, QString language,
                                             std::optional<QString> newOwnerMail);
    Task<void> deleteSpreadsheet(QString spreadsheetId);
    Task<SpreadsheetInfos> copySpreadsheet(QString newName, bool copyPermissions, QString spreadsheetId);
    Task<SpreadsheetInfos> importFromZip(QByteArray archive, QString fileName);
    // The open spreadsheet's archive; without an open spreadsheet, 400 "No spreadsheet loaded".
    Task<QByteArray> exportToZip();
    // Fails when the spreadsheet has neither an update nor a creation time.
    static SpreadsheetInfos _getSpreadsheetInfoFromDTO(const SpreadsheetDTO& dto);
    // The revision text of a time: UTC "yyyy-MM-dd HH:mm:ss.zzz", the microsecond digits when
    // not zero, and "Z".
    static QString revisionText(const ServiceTime& time);

    std::optional<RowDataWithAnchor> getRowDataWithAnchor(const QString& sheet, const QString& key) override;
    Task<SaveDataResult> saveData(std::shared_ptr<const MetaDatas> metadatas, QString sheet, RowValues row,
                                  OrderedMap<QString, CustomFileState> files, bool isCreate, QString checksum) override;
    Task<void> removeData(QList<ItemToRemove> items, QList<ReferenceToClear> referencesToClear,
                          QString checksum) override;
    Task<QList<ResolvedReferenceClear>> resolveReferenceClears(std::shared_ptr<const MetaDatas> metadatas,
                                                               QList<ReferenceToClear> clears,
                                                               QSet<QPair<QString, QString>> skip) override;
    Task<void> deleteSheetById(qint64 sheetId) override;
    Task<void> createBatchDatas(QString sheet, SheetGrid rows, QString checksum) override;
    // A TransactionalUpdate inside the call frame, without the application version.
    Task<void> executeBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck) override;
    bool buildsRecordRuns() const override { return true; }
    Task<QList<BatchOperation>> rowWriteOperations(std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                                   RowValues row, bool isCreate) override;
    Task<QList<BatchOperation>> removalOperations(QList<ItemToRemove> items,
                                                  QList<ReferenceToClear> referencesToClear) override;
    // The full row in the sheet's column order: the map's text per column, "" where it has none.
    static QStringList _buildRowValues(const MetaDatas& metadatas, const QString& sheet, const RowValues& row);

    // ---- the row requests of one sheet (cloud_back_store_rows.cpp) ---------------------------
    // Each keeps what it needs in its own frame: nothing need outlive it. The append and write
    // requests carry the caller's sheets checksum and answer the service's message, or the
    // default one; refusals keep the answer's body.

    static inline const QString kAppendedMessage = QStringLiteral("Multiple rows appended successfully");
    static inline const QString kUpdatedMessage = QStringLiteral("Row updated successfully");
    static Task<QString> appendRowsRequest(std::shared_ptr<CloudAccount> account, qint64 sheetId, SheetGrid rows,
                                           QString dataChecksum);
    // One row, written whole as the endpoints take it: in the sheet's column order (`columns`), the
    // row's cell, else the replaced row's, else the empty text. The body is written straight from
    // the row. Without a replaced row the row is appended; with one it replaces the row holding
    // its key.
    static Task<QString> writeRowRequest(std::shared_ptr<CloudAccount> account, qint64 sheetId, QStringList columns,
                                         RowValues row, std::optional<RawRow> replaced, QString dataChecksum);
    // 200 or 204; a refusal carries no body.
    static Task<void> deleteSheetRequest(std::shared_ptr<CloudAccount> account, qint64 sheetId);
    Task<void> saveMetadatas(SheetGrid metadataRows, QString checksum) override;
    Task<void> createSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, QString checksum) override;
    Task<void> importSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, SheetGrid rows, QString checksum,
                                           bool batchCheck, QList<BatchOperation> extraOperations) override;
    Task<void> deleteSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, QList<RowDeleteInfo> deletions,
                                           QString checksum, bool batchCheck,
                                           QList<BatchOperation> extraOperations) override;
    Task<void> addColumnAndSaveMetadatas(QString sheet, int columnIndex, QStringList values, SheetGrid metadataRows,
                                         QString checksum, bool batchCheck) override;
    Task<void> deleteColumnAndSaveMetadatas(QString sheet, int columnIndex, SheetGrid metadataRows, QString checksum,
                                            bool batchCheck) override;
    Task<void> moveColumnAndSaveMetadatas(QString sheet, int columnIndex, QString direction, SheetGrid metadataRows,
                                          QString checksum, bool batchCheck) override;
    Task<void> replaceSheetData(QString sheet, SheetGrid rows, QList<BatchOperation> extraOperations,
                                QString checksum) override;

    // ---- jobs on one sheet's data (cloud_back_store_data_jobs.cpp) ---------------------------

    Task<QByteArray> buildExportZip(QString sheet, QString csv, OrderedMap<QString, QString> medias) override;
    Task<OrderedMap<QString, QString>> exportSheetMedias(QString sheet) override;
    Task<QByteArray> generateSheetPdf(QString sheet, QString html, OrderedMap<QString, PdfOverlay> overlays) override;
    Task<ImportExtractResult> importExtract(QString sheet, QByteArray zip) override;
    Task<QList<QStringList>> importApply(QString sheet, QString mode, QString stagingToken, QList<QStringList> rows,
                                         QList<RowDeleteInfo> cascadeDeletes, QList<int> fileColumns,
                                         QList<ReferenceToClear> referenceClears, QString checksum) override;
    Task<void> importCancel(QString sheet, QString stagingToken) override;

    Task<std::optional<QByteArray>> readMedia(QString reference, std::optional<QString> format) override;
    Task<std::optional<FileInfos>> getFileInfos(QString reference) override;
    // Uploads a picked file into the open spreadsheet; the new media's id, for the cell's
    // "_media_" reference. Without bytes it fails inside the frame.
    Task<QString> saveMedia(std::optional<QByteArray> bytes);
    // The pattern of a media reference in a cell's text; its group is the id text.
    static const QRegularExpression& exp();
    // The media id of a cell's text: StoreBadMediaId when there is none or it is not digits only.
    static qint64 extractIdMedia(const QString& text);

    // ---- sharing and versions of a spreadsheet given by its id text -------------------------
    // The id is read inside the frame: a text that is not a whole number fails there, unsent.

    Task<QList<SpreadsheetPermissionDTO>> getPermissions(QString spreadsheetId);
    Task<void> grantPermission(QString spreadsheetId, QString user, PermissionType type);
    Task<void> revokePermission(QString spreadsheetId, QString username);
    Task<SpreadsheetDTO> setPublicAccess(QString spreadsheetId, bool isPublic);
    Task<QList<SpreadsheetVersionDTO>> getVersions(QString spreadsheetId);
    Task<SpreadsheetVersionDTO> createVersion(QString spreadsheetId, std::optional<QString> name);
    Task<SpreadsheetDTO> copyVersionToNewSpreadsheet(QString spreadsheetId, qint64 versionId, QString newName,
                                                     bool copyPermissions);
    Task<void> deleteVersion(QString spreadsheetId, qint64 versionId);
    Task<SpreadsheetDTO> restoreVersion(QString spreadsheetId, qint64 versionId);

private:
    static QString timeoutMessage(std::chrono::milliseconds limit = kTimeout);
    static Task<void> _afterFailure(std::shared_ptr<BackStoreGlobalState> globalState, std::exception_ptr failure);

    // The description of the spreadsheet, fetched through the owning store when it has none.
    Task<void> ensureSpreadsheetInfos();
    // The sheet's id on the service, the description fetched first when there is none;
    // BackStoreHttpException 404 when the service has no such sheet.
    Task<qint64> serviceSheetId(QString sheet);
    // Where a row write lands, read as saveData and rowWriteOperations both need it: the sheet's id
    // on the service, the owning store, and the row the write replaces (the last row of the copy
    // holding the row's key), none for a new row. StoreRecordException for a change of a row the
    // copy lacks, StoreDuplicateKeyException for a new row whose key a row of the copy holds.
    struct RowWriteTarget;
    Task<RowWriteTarget> rowWriteTarget(std::shared_ptr<const MetaDatas> metadatas, QString sheet, QString key,
                                        bool isCreate);
    // The rewrite of the stored schema: the service's schema sheet cleared and refilled, or
    // created by name when the service has none yet.
    QList<BatchOperation> _buildMetadataOperations(const SheetGrid& metadataRows);
    Task<void> _sendStructureBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck);
    Task<SheetDeltaDTO> syncSheet(std::optional<QString> appVersion, std::optional<qint64> version, qint64 sheetId);
    // After an import the service reported the sheet's version for: its copy becomes what the
    // service now holds at that version (the rows read before with the applied ones after them
    // when adding, the applied ones alone when replacing).
    Task<void> keepAppliedCopy(qint64 sheetId, bool adding, qint64 version, QList<QStringList> applied);
    // Sends a batch inside the call frame. The copies of the sheets that it changes by column
    // changes alone move their cells meanwhile as the service will; once the service holds the
    // batch, each takes the place of its copy, unless a read replaced that copy in between.
    Task<void> _sendBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck,
                          std::optional<QString> appVersion);
    struct MovedCopy {
        qint64 sheetId = 0;
        std::shared_ptr<SheetDeltaCache> from;
        std::optional<qint64> fromVersion;
        std::shared_ptr<SheetDeltaCache> moved;
    };
    // Started before the batch is sent: the copies as they stand then are the ones moved.
    Task<std::vector<MovedCopy>> _movingCopies(QList<BatchOperation> operations);

    std::shared_ptr<BackStoreGlobalState> globalState_;
    std::weak_ptr<OwningStore> owningStore_;
    // One synchronised copy per service sheet, by sheet id.
    std::map<qint64, std::shared_ptr<SheetDeltaCache>> deltaCaches_;
    // Reads of sheets one at a time: two reads of one sheet must not apply the same changes twice.
    AsyncMutex sheetReadLock_;
};

}  // namespace gridlark

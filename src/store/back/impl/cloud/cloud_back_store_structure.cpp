// The structure writes of the cloud back store: each change of the spreadsheet's structure goes
// to the service as one batch together with the rewrite of the stored schema, so that the
// service never holds sheets that its schema does not describe, nor the reverse.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "store/back/owning_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/transactional_update.h"
#include "utils/app_version.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Must stay the same text as the name getRawSheet compares with: that comparison is what makes a
// read ask for the schema whole instead of for its changes.
const QString kSchemaSheet = QStringLiteral("_METADATAS");

}  // namespace

// Builds the schema rewrite without sending it, so that callers can join it to their own
// operations in one batch. The id lookup awaits nothing, so the sheet ids must be loaded before
// the call; otherwise an existing schema sheet would look absent and be created again.
QList<BatchOperation> CloudBackStore::_buildMetadataOperations(const SheetGrid& metadataRows) {
    QList<BatchOperation> operations;
    const std::optional<qint64> schemaId = _getSheetFileId(kSchemaSheet);
    if (!schemaId) {
        // A sheet created by this batch has no id to address yet, hence the append by name. With
        // no schema sheet and three rows the result is two operations, create then append; with no
        // rows it is the create alone.
        operations.append(BatchOperation::createSheet(kSchemaSheet, spreadsheetId()));
        if (!metadataRows.isEmpty()) operations.append(BatchOperation::appendRowsByName(metadataRows, kSchemaSheet));
    } else {
        // Clearing comes first because an append alone would leave the old schema rows in place.
        // Empty metadataRows therefore leave the schema sheet empty, not unchanged.
        operations.append(BatchOperation::clearSheet(*schemaId));
        if (!metadataRows.isEmpty()) operations.append(BatchOperation::appendRows(metadataRows, *schemaId));
    }
    return operations;
}

// Parameters are taken by value because the coroutine suspends before it uses them: they must live
// in its own frame.
Task<void> CloudBackStore::_sendStructureBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck) {
    // Read once, after the operations are built and before the request.
    const QString appVersion = co_await AppVersion::getMajorMinor();
    const std::optional<QString> version = appVersion;
    // A failed request is rethrown from here to the caller, and the kept sheet copies are then
    // left as they were.
    co_await _sendBatch(std::move(operations), std::move(checksum), batchCheck, version);
}

Task<void> CloudBackStore::saveMetadatas(SheetGrid metadataRows, QString checksum) {
    co_await ensureSpreadsheetInfos();
    auto operations = _buildMetadataOperations(metadataRows);
    co_await _sendStructureBatch(std::move(operations), std::move(checksum), false);
}

Task<void> CloudBackStore::createSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, QString checksum) {
    Logger::debug(QStringLiteral("Cloud createSheetAndSaveMetadatas ") + sheet);
    co_await ensureSpreadsheetInfos();
    // With an existing schema sheet and non-empty metadataRows, the batch is: create the sheet,
    // clear the schema, append the schema rows.
    QList<BatchOperation> operations{BatchOperation::createSheet(sheet, spreadsheetId())};
    operations.append(_buildMetadataOperations(metadataRows));
    co_await _sendStructureBatch(std::move(operations), std::move(checksum), false);
}

Task<void> CloudBackStore::importSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, SheetGrid rows,
                                                       QString checksum, bool batchCheck,
                                                       QList<BatchOperation> extraOperations) {
    Logger::debug(QStringLiteral("Cloud importSheetAndSaveMetadatas ") + sheet);
    co_await ensureSpreadsheetInfos();
    QList<BatchOperation> operations{BatchOperation::createSheet(sheet, spreadsheetId())};
    operations.append(_buildMetadataOperations(metadataRows));
    // The new sheet has no service id yet: its rows go by name, in the same batch.
    if (!rows.isEmpty()) operations.append(BatchOperation::appendRowsByName(std::move(rows), sheet));
    // Placed last, so these operations run against a batch in which the new sheet and its rows
    // already come first.
    operations.append(extraOperations);
    co_await _sendStructureBatch(std::move(operations), std::move(checksum), batchCheck);
}

Task<void> CloudBackStore::deleteSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows,
                                                       QList<RowDeleteInfo> deletions, QString checksum,
                                                       bool batchCheck, QList<BatchOperation> extraOperations) {
    Logger::debug(QStringLiteral("Cloud deleteSheetAndSaveMetadatas ") + sheet);
    co_await ensureSpreadsheetInfos();
    QList<BatchOperation> operations;
    // A sheet the service does not have takes its row deletions and extra operations with it.
    if (const std::optional<qint64> sheetId = _getSheetFileId(sheet)) {
        // Row deletions and extra operations precede the sheet's own deletion, so that any of them
        // addressing this sheet still finds it. An empty list adds no operation.
        if (!deletions.isEmpty()) operations.append(BatchOperation::deleteMultipleRows(std::move(deletions)));
        operations.append(extraOperations);
        operations.append(BatchOperation::deleteSheet(*sheetId));
    }
    // Outside the condition on purpose: for a sheet without an id the batch is just the schema
    // rewrite, which still brings the schema up to date.
    operations.append(_buildMetadataOperations(metadataRows));
    co_await _sendStructureBatch(std::move(operations), std::move(checksum), batchCheck);
}

// Answers from the rows the owning store has loaded, without a request to the service; gives
// nullopt when there is no owning store.
std::optional<RowDataWithAnchor> CloudBackStore::getRowDataWithAnchor(const QString& sheet, const QString& key) {
    auto store = owningStore();
    if (!store) return std::nullopt;
    return store->loadedRowWithAnchor(sheet, key);
}

Task<void> CloudBackStore::moveColumnAndSaveMetadatas(QString sheet, int columnIndex, QString direction,
                                                      SheetGrid metadataRows, QString checksum, bool batchCheck) {
    Logger::debug(QStringLiteral("Cloud moveColumnAndSaveMetadatas ") + sheet);
    // Awaited before the schema operations are built, and gives a plain id: unlike a sheet
    // deletion, a column change has no branch for a sheet without one.
    const qint64 sheetId = co_await serviceSheetId(sheet);
    QList<BatchOperation> operations{BatchOperation::moveColumn(columnIndex, std::move(direction), sheetId)};
    // The schema operations concern another sheet, so _sendBatch can still carry the column change
    // to this sheet's kept copy. A copy at version 7 is replaced by one at version 8 once the
    // batch succeeds, and the next read asks only for changes since 8.
    operations.append(_buildMetadataOperations(metadataRows));
    co_await _sendStructureBatch(std::move(operations), std::move(checksum), batchCheck);
}

Task<void> CloudBackStore::deleteColumnAndSaveMetadatas(QString sheet, int columnIndex, SheetGrid metadataRows,
                                                        QString checksum, bool batchCheck) {
    Logger::debug(QStringLiteral("Cloud deleteColumnAndSaveMetadatas ") + sheet);
    const qint64 sheetId = co_await serviceSheetId(sheet);
    QList<BatchOperation> operations{BatchOperation::deleteColumn(columnIndex, sheetId)};
    operations.append(_buildMetadataOperations(metadataRows));
    co_await _sendStructureBatch(std::move(operations), std::move(checksum), batchCheck);
}

Task<void> CloudBackStore::addColumnAndSaveMetadatas(QString sheet, int columnIndex, QStringList values,
                                                     SheetGrid metadataRows, QString checksum, bool batchCheck) {
    Logger::debug(QStringLiteral("Cloud addColumnAndSaveMetadatas ") + sheet);
    const qint64 sheetId = co_await serviceSheetId(sheet);
    // The column's values travel inside the insert itself, so no separate write to the sheet is
    // needed, which would stop its kept copy from being carried forward.
    QList<BatchOperation> operations{BatchOperation::insertColumn(columnIndex, sheetId, std::move(values))};
    operations.append(_buildMetadataOperations(metadataRows));
    co_await _sendStructureBatch(std::move(operations), std::move(checksum), batchCheck);
}

// Sends the caller's operations as given: no schema rewrite is added and no app version goes with
// them.
Task<void> CloudBackStore::executeBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck) {
    // _sendBatch resolves sheet names to ids to find which sheets are changed by more than column
    // operations; without loaded ids, a sheet addressed by name would be missed there.
    co_await ensureSpreadsheetInfos();
    const std::optional<QString> anyVersion;
    co_await _sendBatch(std::move(operations), std::move(checksum), batchCheck, anyVersion);
}

}  // namespace gridlark

// The jobs the service runs on one sheet's data for the store (export, import, PDF) and the
// wholesale replacement of a sheet's rows with which undo and redo take an import back or make
// it again. Every job names its sheet; the service's id for it is looked up here, and a sheet
// the service does not have is refused before anything is sent.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "platform/worker.h"
#include "store/back/owning_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"
#include "store/back/impl/cloud/sheet_data_service.h"
#include "store/back/impl/cloud/transactional_update.h"
#include "platform/logger.h"

#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <utility>

namespace gridlark {

namespace {

BackStoreHttpException dataJobSheetNotFound(const QString& sheet) {
    return BackStoreHttpException(404, QStringLiteral("Sheet not found: ") + sheet);
}

Task<void> sendingReplacement(TransactionalUpdate update, QList<BatchOperation> operations, QString checksum) {
    auto call = update.execute(std::move(operations), std::move(checksum));
    co_await std::move(call);
}

Task<AppliedImport> applying(SheetDataService service, qint64 sheetId, QString mode, QString token,
                             QList<QStringList> rows, QList<int> fileColumns, QList<RowDeleteInfo> cascade,
                             QList<ResolvedReferenceClear> clears, QString checksum) {
    auto call = service.applyImport(sheetId, std::move(mode), std::move(token), std::move(rows), std::move(fileColumns),
                                    std::move(cascade), std::move(clears), std::move(checksum));
    co_return co_await std::move(call);
}

}  // namespace

Task<void> CloudBackStore::replaceSheetData(QString sheet, SheetGrid rows, QList<BatchOperation> extraOperations,
                                            QString checksum) {
    Logger::debug(QStringLiteral("replaceSheetData ") + sheet + QStringLiteral(" rows=") +
                  QString::number(rows.size()) + QStringLiteral(" extra=") + QString::number(extraOperations.size()));
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) co_return;
    // The extra operations (rows of other sheets put back or removed) come before the clearing.
    QList<BatchOperation> operations = std::move(extraOperations);
    operations.append(BatchOperation::clearSheet(*sheetId));
    if (!rows.isEmpty()) operations.append(BatchOperation::appendRows(std::move(rows), *sheetId));
    auto operation =
        sendingReplacement(TransactionalUpdate(account(), true), std::move(operations), std::move(checksum));
    co_await callService(std::move(operation));
}

Task<QByteArray> CloudBackStore::buildExportZip(QString sheet, QString csv, OrderedMap<QString, QString> medias) {
    Logger::debug(QStringLiteral("buildExportZip ") + sheet + QStringLiteral(" medias=") +
                  QString::number(medias.size()));
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) throw dataJobSheetNotFound(sheet);
    SheetDataService service(account());
    auto operation = service.buildExportZip(*sheetId, std::move(csv), std::move(medias));
    co_return co_await callService(std::move(operation));
}

Task<OrderedMap<QString, QString>> CloudBackStore::exportSheetMedias(QString sheet) {
    Logger::debug(QStringLiteral("exportSheetMedias ") + sheet);
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) throw dataJobSheetNotFound(sheet);
    SheetDataService service(account());
    auto operation = service.exportSheetMedias(*sheetId);
    co_return co_await callService(std::move(operation));
}

Task<QByteArray> CloudBackStore::generateSheetPdf(QString sheet, QString html,
                                                  OrderedMap<QString, PdfOverlay> overlays) {
    Logger::debug(QStringLiteral("generateSheetPdf ") + sheet + QStringLiteral(" html=") +
                  QString::number(html.size()) + QStringLiteral(" overlays=") + QString::number(overlays.size()));
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) throw dataJobSheetNotFound(sheet);
    // The service gives a render a minute, and three more for every megabyte of its document, at
    // most a quarter of an hour. The call adds the same allowance to its usual limit (a minute
    // longer than the service's), so that the service's answer, its time-out included, comes
    // before the call gives up.
    constexpr qint64 kBytesPerSecond = (qint64(1) << 20) / 180;
    constexpr std::chrono::seconds kLongestExtra{14 * 60};
    const auto extra = std::min(std::chrono::seconds(qint64(html.toUtf8().size()) / kBytesPerSecond), kLongestExtra);
    const std::chrono::milliseconds limit = callTimeout + extra;
    SheetDataService service(account());
    auto operation = service.generatePdf(*sheetId, std::move(html), std::move(overlays));
    co_return co_await callService(std::move(operation), limit);
}

Task<ImportExtractResult> CloudBackStore::importExtract(QString sheet, QByteArray zip) {
    Logger::debug(QStringLiteral("importExtract ") + sheet);
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) throw dataJobSheetNotFound(sheet);
    SheetDataService service(account());
    auto operation = service.extractImport(*sheetId, std::move(zip));
    co_return co_await callService(std::move(operation));
}

Task<QList<QStringList>> CloudBackStore::importApply(QString sheet, QString mode, QString stagingToken,
                                                     QList<QStringList> rows, QList<RowDeleteInfo> cascadeDeletes,
                                                     QList<int> fileColumns, QList<ReferenceToClear> referenceClears,
                                                     QString checksum) {
    Logger::debug(QStringLiteral("importApply ") + sheet + QStringLiteral(" mode=") + mode + QStringLiteral(" rows=") +
                  QString::number(rows.size()) + QStringLiteral(" cascade=") + QString::number(cascadeDeletes.size()) +
                  QStringLiteral(" clears=") + QString::number(referenceClears.size()));
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) throw dataJobSheetNotFound(sheet);
    QList<ResolvedReferenceClear> resolved;
    if (!referenceClears.isEmpty()) {
        auto store = owningStore();
        if (!store) throw AppException(QStringLiteral("No spreadsheet defined"));
        auto metadatas = co_await store->getMetadatas();
        auto resolving = resolveReferenceClears(metadatas, referenceClears, QSet<QPair<QString, QString>>());
        resolved = co_await std::move(resolving);
    }
    const bool adding = mode == sheetImportModeName(SheetImportMode::add);
    auto operation =
        applying(SheetDataService(account()), *sheetId, std::move(mode), std::move(stagingToken), std::move(rows),
                 std::move(fileColumns), std::move(cascadeDeletes), std::move(resolved), std::move(checksum));
    AppliedImport applied = co_await callService(std::move(operation));
    if (applied.version) co_await keepAppliedCopy(*sheetId, adding, *applied.version, applied.rows);
    co_return std::move(applied.rows);
}

Task<void> CloudBackStore::keepAppliedCopy(qint64 sheetId, bool adding, qint64 version, QList<QStringList> applied) {
    // The service holds what its answer says: the sheet as it was read for the import (the
    // batch's checksum vouched that nothing changed since) with the applied rows after it, or
    // the applied rows alone. Kept as the copy at the version the service gave, the reload that
    // follows the import asks only for what changed since instead of the whole sheet; the
    // service's checksum still guards it, and any disagreement makes that read a whole one.
    auto guard = co_await sheetReadLock_.lock();
    std::shared_ptr<const SheetDeltaCache> before = deltaCache(sheetId);
    if (adding && (!before || !before->version())) co_return;
    SheetGrid base = adding ? before->matrix() : SheetGrid();
    before.reset();
    auto building = runOnWorker([sheetId, version, base = std::move(base), applied = std::move(applied)]() mutable {
        SheetDeltaDTO whole;
        whole.sheetId = sheetId;
        whole.version = version;
        whole.isFullSync = true;
        auto add = [&whole](const SheetGrid& rows, qsizetype offset) {
            for (qsizetype r = 0; r < rows.size(); ++r)
                for (qsizetype c = 0; c < rows[r].size(); ++c) {
                    if (rows[r][c].isEmpty()) continue;
                    whole.changes.append(
                        CellChangeDTO{int(offset + r), int(c), std::nullopt, rows[r][c], ChangeTypeDTO::insert});
                }
        };
        add(base, 0);
        add(applied, base.size());
        auto copy = std::make_shared<SheetDeltaCache>(SheetDeltaCache::builtFromWholeSheet(whole));
        whole.changes = {};
        base = {};
        applied = {};
        return copy;
    });
    std::shared_ptr<SheetDeltaCache> copy = co_await std::move(building);
    std::shared_ptr<SheetDeltaCache> previous = std::exchange(deltaCaches_[sheetId], std::move(copy));
    // A large copy is freed off the UI thread.
    if (previous && previous.use_count() == 1) {
        workerPool()->start([previous = std::move(previous)]() mutable { previous.reset(); });
    }
}

Task<void> CloudBackStore::importCancel(QString sheet, QString stagingToken) {
    // The staging token is a handle to the user's staged data: it stays out of the log.
    Logger::debug(QStringLiteral("importCancel ") + sheet);
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) co_return;
    SheetDataService service(account());
    auto operation = service.cancelImport(*sheetId, std::move(stagingToken));
    co_await callService(std::move(operation));
}

}  // namespace gridlark

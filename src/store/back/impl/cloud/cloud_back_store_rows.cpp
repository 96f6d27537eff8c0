// The row writes of the cloud back store, from what to write down to the request: one row saved
// with its new files (where it lands, the row it replaces, the refusals by key, the request's
// cells), many rows appended, rows removed together with the references that pointed at them, a
// sheet deleted by id. Every call runs inside the call frame; the row writes carry the caller's
// sheets checksum.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "store/back/owning_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/back/impl/cloud/transactional_update.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "errors/app_exception.h"
#include "platform/json.h"
#include "platform/logger.h"
#include "platform/worker.h"

#include <QHash>

namespace gridlark {

namespace {

const QString kMediaPrefix = QStringLiteral("_media_");

Task<void> sendingBatch(TransactionalUpdate update, QList<BatchOperation> operations, QString checksum) {
    auto call = update.execute(std::move(operations), std::move(checksum));
    co_await std::move(call);
}

const SheetDescriptor& rowsDescriptorOf(const MetaDatas& metadatas, const QString& sheet) {
    auto it = metadatas.descriptors.find(sheet);
    if (it == metadatas.descriptors.end()) throw StoreSheetException(sheet);
    return it->second;
}

QString rowsCellOf(const RowValues& row, const QString& column) {
    auto it = row.find(column);
    return it == row.end() ? QString() : it->second;
}

// ---- the requests ----

// Above this many rows the request is written on a worker thread: a sheet's worth of rows takes
// the UI thread longer to write than the window may wait.
constexpr qsizetype kRowsWrittenInPlace = 2000;

Json rowJson(const QStringList& row) {
    Json cells = Json::array();
    for (const QString& cell : row) cells.push_back(cell.toStdString());
    return cells;
}

QByteArray rowsBody(const SheetGrid& rows) {
    Json list = Json::array();
    for (const QStringList& row : rows) list.push_back(rowJson(row));
    Json body = Json::object();
    body["rows"] = std::move(list);
    return toJsonBytes(body);
}

QString messageOf(const RestAnswer& answer, const QString& fallback) {
    if (answer.body.trimmed().isEmpty()) return fallback;
    const Json reply = answer.json();
    if (reply.is_object()) {
        auto it = reply.find("message");
        if (it != reply.end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
    }
    return fallback;
}

QString sheetPath(qint64 sheetId) { return QStringLiteral("/sheets/%1").arg(sheetId); }

// A request that writes rows: it carries the sheets checksum its caller's data is based on.
RestRequest rowsRequest(std::shared_ptr<CloudAccount> account, const QString& dataChecksum) {
    RestRequest request;
    request.account = std::move(account);
    request.extraHeaders.append({QByteArrayLiteral("Gridlark-Data-Checksum"), dataChecksum.toUtf8()});
    return request;
}

// The cell a row write sends in that column: the row's, else the replaced row's (may be null),
// else the empty text.
QString writtenCell(const QString& column, const RowValues& row, const RawRow* replaced) {
    if (auto given = row.find(column); given != row.end()) return given->second;
    if (!replaced) return QString();
    auto kept = replaced->find(column);
    return kept == replaced->end() ? QString() : kept->second;
}

// ---- what to write ----

QStringList rowsStoredColumns(const SheetDescriptor& descriptor) {
    QStringList columns;
    for (const auto& [code, column] : descriptor.columns) columns << code;
    return columns;
}

// A written row of a batch, as the service stores it: its cells in column order, filled as a
// single row write fills them.
QStringList rowsWrittenValues(const SheetDescriptor& descriptor, const RowValues& row,
                              const std::optional<StoredRow>& stored) {
    QStringList values;
    const RawRow* replaced = stored ? &stored->cells : nullptr;
    for (const auto& [code, column] : descriptor.columns) values << writtenCell(code, row, replaced);
    return values;
}

}  // namespace

QStringList CloudBackStore::_buildRowValues(const MetaDatas& metadatas, const QString& sheet, const RowValues& row) {
    return rowsWrittenValues(rowsDescriptorOf(metadatas, sheet), row, std::nullopt);
}

struct CloudBackStore::RowWriteTarget {
    qint64 sheetId = 0;
    std::shared_ptr<OwningStore> store;
    std::optional<StoredRow> stored;
    int position = -1;  // the replaced row's, -1 for a new row
};

Task<CloudBackStore::RowWriteTarget> CloudBackStore::rowWriteTarget(std::shared_ptr<const MetaDatas> metadatas,
                                                                    QString sheet, QString key, bool isCreate) {
    const SheetDescriptor& descriptor = rowsDescriptorOf(*metadatas, sheet);
    RowWriteTarget target;
    target.sheetId = co_await serviceSheetId(sheet);
    target.store = owningStore();
    if (!target.store) throw AppException(QStringLiteral("No spreadsheet defined"));
    target.stored = co_await target.store->lastStoredRowWithKey(sheet, descriptor.primaryKeyColumn, key);
    target.position = target.stored ? target.stored->position : -1;
    // The refusals by key of a queued record on its way out are made here alone, against the row
    // the write would replace.
    if (target.position < 0 && !isCreate) throw StoreRecordException(sheet, key);
    // A new row must never overwrite the row that already holds its key.
    if (target.position >= 0 && isCreate) throw StoreDuplicateKeyException(sheet, key);
    co_return target;
}

Task<SaveDataResult> CloudBackStore::saveData(std::shared_ptr<const MetaDatas> metadatas, QString sheet, RowValues row,
                                              OrderedMap<QString, CustomFileState> files, bool isCreate,
                                              QString checksum) {
    Logger::debug(QStringLiteral("Cloud saveData ") + sheet);
    const SheetDescriptor& descriptor = rowsDescriptorOf(*metadatas, sheet);
    const QString key = rowsCellOf(row, descriptor.primaryKeyColumn);
    const RowWriteTarget target = co_await rowWriteTarget(metadatas, sheet, key, isCreate);

    SaveDataResult result;
    for (const auto& [code, state] : files) {
        if (descriptor.columns.find(code) == descriptor.columns.end()) continue;
        if (state.isNewFile()) {
            const QString id = co_await saveMedia(state.bytes);
            const QString reference = kMediaPrefix + id;
            const QString previous = row.contains(code) ? row.at(code) : state.value.value_or(QString());
            if (!previous.isEmpty()) {
                result.uploadedFilesUrls.insert_or_assign(previous, reference);
                // Kept at once: a later failure of this save must not upload the file again.
                target.store->uploadedFilesUrls().insert_or_assign(previous, reference);
            }
            result.newMediaReferences.insert_or_assign(code, reference);
            row.insert_or_assign(code, reference);
        } else if (state.isRemoved()) {
            row.insert_or_assign(code, QString());
        }
    }

    // The request is written straight from the row, the replaced row filling what it leaves out.
    std::optional<RawRow> replaced;
    if (target.stored) replaced = target.stored->cells;
    auto operation = writeRowRequest(account(), target.sheetId, rowsStoredColumns(descriptor), std::move(row),
                                     std::move(replaced), checksum);
    co_await callService(std::move(operation));
    result.position = target.position;
    co_return result;
}

Task<QList<BatchOperation>> CloudBackStore::rowWriteOperations(std::shared_ptr<const MetaDatas> metadatas,
                                                               QString sheet, RowValues row, bool isCreate) {
    // saveData's reading of the row and its refusals, for a row without files.
    const SheetDescriptor& descriptor = rowsDescriptorOf(*metadatas, sheet);
    const QString key = rowsCellOf(row, descriptor.primaryKeyColumn);
    const RowWriteTarget target = co_await rowWriteTarget(metadatas, sheet, key, isCreate);
    QStringList values = rowsWrittenValues(descriptor, row, target.stored);
    QList<BatchOperation> operations;
    if (target.position < 0) {
        SheetGrid rows;
        rows.append(std::move(values));
        operations.append(BatchOperation::appendRows(std::move(rows), target.sheetId));
    } else {
        operations.append(BatchOperation::updateRow(target.sheetId, std::move(values)));
    }
    co_return operations;
}

Task<void> CloudBackStore::createBatchDatas(QString sheet, SheetGrid rows, QString checksum) {
    Logger::debug(QStringLiteral("Cloud createBatchDatas ") + sheet);
    const qint64 sheetId = co_await serviceSheetId(sheet);
    auto operation = appendRowsRequest(account(), sheetId, std::move(rows), std::move(checksum));
    co_await callService(std::move(operation));
}

Task<QList<ResolvedReferenceClear>> CloudBackStore::resolveReferenceClears(std::shared_ptr<const MetaDatas> metadatas,
                                                                           QList<ReferenceToClear> clears,
                                                                           QSet<QPair<QString, QString>> skip) {
    struct Group {
        QString sheet;
        QString key;
        QStringList columns;
    };
    QList<Group> groups;
    QHash<QPair<QString, QString>, qsizetype> groupOf;
    for (const ReferenceToClear& clear : clears) {
        const QPair<QString, QString> id{clear.sheetName, clear.key};
        if (skip.contains(id)) continue;
        auto known = groupOf.constFind(id);
        if (known == groupOf.constEnd()) {
            known = groupOf.insert(id, groups.size());
            groups.append(Group{clear.sheetName, clear.key, {}});
        }
        Group& group = groups[*known];
        if (!group.columns.contains(clear.columnCode)) group.columns << clear.columnCode;
    }

    QList<ResolvedReferenceClear> resolved;
    QHash<QString, SheetGrid> gridOf;
    for (const Group& group : groups) {
        auto descriptor = metadatas->descriptors.find(group.sheet);
        if (descriptor == metadatas->descriptors.end()) continue;
        if (!gridOf.contains(group.sheet)) {
            SheetGrid grid = co_await getRawSheet(group.sheet);
            gridOf.insert(group.sheet, std::move(grid));
        }
        // The service's rows hold the stored columns in the schema's order; a short row's
        // missing cells are empty.
        const auto& columns = descriptor->second.columns;
        qsizetype keyPosition = -1;
        qsizetype position = 0;
        for (const auto& [code, column] : columns) {
            if (code == descriptor->second.primaryKeyColumn) keyPosition = position;
            ++position;
        }
        if (keyPosition < 0) continue;
        const QStringList* found = nullptr;
        for (const QStringList& cells : std::as_const(gridOf[group.sheet])) {
            if (cells.value(keyPosition) == group.key) {
                found = &cells;
                break;
            }
        }
        if (!found) continue;
        RowValues values;
        position = 0;
        for (const auto& [code, column] : columns) values.insert({code, found->value(position++)});
        for (const QString& column : group.columns) values.insert_or_assign(column, QString());
        const std::optional<qint64> sheetId = _getSheetFileId(group.sheet);
        if (!sheetId) continue;
        resolved.append(ResolvedReferenceClear{*sheetId, _buildRowValues(*metadatas, group.sheet, values)});
    }
    co_return resolved;
}

Task<QList<BatchOperation>> CloudBackStore::removalOperations(QList<ItemToRemove> items,
                                                              QList<ReferenceToClear> referencesToClear) {
    co_await ensureSpreadsheetInfos();
    QList<RowDeleteInfo> deletions;
    QSet<QPair<QString, QString>> skip;
    for (const ItemToRemove& item : items) {
        const std::optional<qint64> sheetId = _getSheetFileId(item.sheetName);
        if (!sheetId) throw BackStoreHttpException(404);
        const int count = std::max(1, item.end - item.start);
        for (int i = 0; i < count; ++i) deletions.append(RowDeleteInfo{*sheetId, item.key});
        skip.insert({item.sheetName, item.key});
    }
    QList<BatchOperation> operations;
    if (!deletions.isEmpty()) operations.append(BatchOperation::deleteMultipleRows(deletions));

    if (!referencesToClear.isEmpty()) {
        auto store = owningStore();
        if (!store) throw AppException(QStringLiteral("No spreadsheet defined"));
        auto metadatas = co_await store->getMetadatas();
        const QList<ResolvedReferenceClear> clears =
            co_await resolveReferenceClears(metadatas, referencesToClear, skip);
        for (const ResolvedReferenceClear& clear : clears) {
            operations.append(BatchOperation::updateRow(clear.sheetId, clear.values));
        }
    }
    co_return operations;
}

Task<void> CloudBackStore::removeData(QList<ItemToRemove> items, QList<ReferenceToClear> referencesToClear,
                                      QString checksum) {
    const qint64 started = nowMs();
    Logger::debug(QStringLiteral("Cloud removeData nb items: ") + QString::number(items.size()) +
                  QStringLiteral(" clears: ") + QString::number(referencesToClear.size()));
    auto building = removalOperations(std::move(items), std::move(referencesToClear));
    QList<BatchOperation> operations = co_await std::move(building);
    if (!operations.isEmpty()) {
        auto operation =
            sendingBatch(TransactionalUpdate(account(), false), std::move(operations), std::move(checksum));
        co_await callService(std::move(operation));
    }
    Logger::debug(QStringLiteral("Cloud removeData: ") + QString::number(nowMs() - started) + QStringLiteral("ms"));
}

Task<void> CloudBackStore::deleteSheetById(qint64 sheetId) {
    Logger::debug(QStringLiteral("Cloud deleteSheetById ") + QString::number(sheetId));
    auto operation = deleteSheetRequest(account(), sheetId);
    co_await callService(std::move(operation));
}

// ---- the requests ----------------------------------------------------------------------------------

Task<QString> CloudBackStore::appendRowsRequest(std::shared_ptr<CloudAccount> account, qint64 sheetId, SheetGrid rows,
                                                QString dataChecksum) {
    RestRequest request = rowsRequest(std::move(account), dataChecksum);
    request.method = "POST";
    request.path = sheetPath(sheetId) + QStringLiteral("/rows/multiple");
    if (rows.size() <= kRowsWrittenInPlace) {
        request.body = rowsBody(rows);
    } else {
        // The rows go with the work, so that they are freed off the UI thread too.
        auto writing = runOnWorker([rows = std::move(rows)]() { return rowsBody(rows); });
        request.body = co_await std::move(writing);
    }
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    co_return messageOf(answer, kAppendedMessage);
}

Task<QString> CloudBackStore::writeRowRequest(std::shared_ptr<CloudAccount> account, qint64 sheetId,
                                              QStringList columns, RowValues row, std::optional<RawRow> replaced,
                                              QString dataChecksum) {
    const RawRow* kept = replaced ? &*replaced : nullptr;
    Json cells = Json::array();
    for (const QString& column : columns) cells.push_back(writtenCell(column, row, kept).toStdString());
    RestRequest request = rowsRequest(std::move(account), dataChecksum);
    Json body = Json::object();
    if (replaced) {
        request.method = "PUT";
        request.path = sheetPath(sheetId) + QStringLiteral("/rows");
        body["values"] = std::move(cells);
    } else {
        request.method = "POST";
        request.path = sheetPath(sheetId) + QStringLiteral("/rows/multiple");
        Json rows = Json::array();
        rows.push_back(std::move(cells));
        body["rows"] = std::move(rows);
    }
    // The bytes are written here, as rowsBody writes a batch's: the call only sends them.
    request.body = toJsonBytes(body);
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    co_return messageOf(answer, replaced ? kUpdatedMessage : kAppendedMessage);
}

Task<void> CloudBackStore::deleteSheetRequest(std::shared_ptr<CloudAccount> account, qint64 sheetId) {
    RestRequest request;
    request.method = "DELETE";
    request.path = sheetPath(sheetId);
    request.headerSet = HeaderSet::jsonWithToken;
    request.account = std::move(account);
    auto call = RestCall::send(std::move(request));
    const RestAnswer answer = co_await std::move(call);
    if (answer.statusCode != 200 && answer.statusCode != 204)
        throw BackStoreHttpException(answer.statusCode, std::nullopt, answer.retryAfter);
}

}  // namespace gridlark

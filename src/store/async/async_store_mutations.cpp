// The write part of the store: one row created, modified or removed. Nothing here talks to the
// service: a write is checked against the local rows, queued, and applied to the cached sheets;
// the data synchronisation sends the queue later and checks every record again against the
// service's rows first.
#include "store/async/async_store.h"

#include "store/async/write_checks.h"
#include "model/custom_file_state.h"
#include "store/files/abstract_files_store.h"
#include "store/files/file_update.h"
#include "store/files/local_names.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "model/ui_value.h"
#include "platform/logger.h"
#include "utils/random_id.h"

#include <QSet>

namespace gridlark {

namespace {

const QString kRemovePrefix = QStringLiteral("_REMOVE_");

bool isFileColumn(const PersistentColumnDescriptor& column) {
    return column.type == ColumnType::Picture || column.type == ColumnType::Document;
}

RowValues rawTextsOf(const SheetRow& row) {
    RowValues values;
    for (const auto& [code, value] : row) values.insert({code, value.rawValue()});
    return values;
}

RowValues rowValuesOf(const RawRow& row) { return RowValues(row.begin(), row.end()); }

const SheetDescriptor& writtenDescriptorOf(const MetaDatas& metadatas, const QString& sheet) {
    const auto descriptor = metadatas.descriptors.find(sheet);
    if (descriptor == metadatas.descriptors.end()) throw StoreSheetException(sheet);
    return descriptor->second;
}

// The key of a modified row; a record without its key names no row: nothing could apply it, here
// or on the service.
QString modifiedKeyOf(const SheetDescriptor& descriptor, const QString& sheet, const RowValues& values) {
    auto keyValue = values.find(descriptor.primaryKeyColumn);
    if (keyValue == values.end() || keyValue->second.isEmpty())
        throw StoreRecordException(sheet, QString(), descriptor.label);
    return keyValue->second;
}

// The queue records of a removal: "remove" for the service, then the local-only records.
QList<FileUpdate> removalRecords(const MetaDatas& metadatas, const QString& sheet, const QString& key,
                                 const RemovalOutline& outline) {
    auto keyColumnOf = [&metadatas](const QString& code) { return metadatas.descriptors.at(code).primaryKeyColumn; };
    QList<FileUpdate> records;
    records.append(FileUpdate(FileUpdate::kRemove, sheet, RowValues{{keyColumnOf(sheet), key}}));
    for (const ItemToRemove& item : outline.items) {
        records.append(FileUpdate(FileUpdate::kRemoveFromCache, item.sheetName,
                                  RowValues{{keyColumnOf(item.sheetName), item.key}}));
    }
    for (const ReferenceToClear& clear : outline.referencesToClear) {
        RowValues datas{{keyColumnOf(clear.sheetName), clear.key}};
        datas.insert_or_assign(clear.columnCode, QString());
        records.append(FileUpdate(FileUpdate::kModifyCache, clear.sheetName, std::move(datas)));
    }
    return records;
}

}  // namespace

// ---- files picked ------------------------------------------------------------------------------

Task<void> AsyncStore::updateNewFile(std::shared_ptr<const MetaDatas> metadatas, QString sheet, RowValues* values,
                                     OrderedMap<QString, CustomFileState> files, QStringList* modifiedFileUrls) {
    if (files.empty()) co_return;
    const PersistentColumnMap& columns = writtenDescriptorOf(*metadatas, sheet).columns;
    QStringList namesOfThisWrite;
    for (const auto& [code, state] : files) {
        if (!state.modified) continue;
        const QString columnCode = columns.find(code) != columns.end() ? code : QString();

        QString value;
        if (!state.bytes) {
            modifiedFileUrls->append(kRemovePrefix + columnCode);
        } else {
            // Ids are short: two files of one write must still never share a name.
            QString name;
            do {
                name = LocalNames::kLocalPrefix + sheet + QLatin1Char('_') + RandomId::generate();
            } while (namesOfThisWrite.contains(name));
            namesOfThisWrite << name;
            co_await filesStore_->saveFile(name, *state.bytes);
            modifiedFileUrls->append(name);
            value = name;
        }
        if (!columnCode.isEmpty()) values->insert_or_assign(columnCode, value);
    }
}

void AsyncStore::removeOutdatedLocalReferences(const SheetDescriptor& descriptor, RowValues& values,
                                               const OrderedMap<QString, CustomFileState>& files) {
    for (const auto& [code, column] : descriptor.columns) {
        auto value = values.find(code);
        if (value == values.end() || !value->second.startsWith(LocalNames::kLocalPrefix) || !isFileColumn(column)) {
            continue;
        }
        auto state = files.find(code);
        if (state == files.end() || !state->second.modified) values.erase(value);
    }
}

// ---- the queue and the cached sheets --------------------------------------------------------------

Task<void> AsyncStore::queueRecords(QList<FileUpdate> records, QStringList sheets, bool holdBack) {
    // One write for all of them: a failure in between would leave queued for the service a part
    // of a write (a removal without its local-only records) that its caller was told had failed.
    co_await outbox_->appendAll(records, holdBack);
    co_await sheetCache_.applyQueuedRecords(std::move(records), std::move(sheets));
}

// ---- create and modify -------------------------------------------------------------------------

Task<QString> AsyncStore::createDatas(RowEdit edit, QStringList autoColumns, bool syncMode) {
    auto metadatas = co_await getMetadatas();
    const SheetDescriptor& descriptor = writtenDescriptorOf(*metadatas, edit.sheet);
    const QString sheet = edit.sheet;
    // The queued record is made at once and filled in place: its cells are the ones checked,
    // queued, laid over the cached sheet and kept for undo.
    FileUpdate record(FileUpdate::kCreate, sheet, std::move(edit.cells), {}, std::move(autoColumns));
    RowValues& values = record.datas;
    co_await updateNewFile(metadatas, sheet, &values, edit.files, &record.modifiedFileUrls);

    const QString keyColumn = descriptor.primaryKeyColumn;
    auto given = values.find(keyColumn);
    if (given == values.end() || given->second.isEmpty()) {
        // A drawn key that is already in use would silently turn the create into an update of
        // that row: draw again.
        QString key;
        do {
            key = RandomId::generate();
        } while (co_await rowWriteGuard_->keyExists(sheet, key));
        values.insert_or_assign(keyColumn, key);
    }
    const QString key = values.at(keyColumn);

    // A key given by the caller that is already in use is refused by the checks.
    co_await rowWriteGuard_->checkWrite(sheet, values, true);

    {
        auto guard = co_await sheetCache_.lock().lock();
        // Another create of the same key, checked at the same time as this one, may have been
        // queued while this one waited for the lock.
        auto cached = sheetCache_.entries().find(sheet);
        if (cached != sheetCache_.entries().end() && cached->second.sheetDatas &&
            cached->second.sheetDatas->getDataByPrimaryKey(key)) {
            throw StoreDuplicateKeyException(sheet, key);
        }
        const QList<FileUpdate> queued{record};
        const QStringList noOtherSheets;
        co_await queueRecords(queued, noOtherSheets, false);
    }
    if (syncMode) {
        undoLog_.recordCreate(sheet, key, std::move(values));
        synchroniser_.wake(weak_from_this());
    }
    co_return key;
}

Task<void> AsyncStore::modifyDatas(RowEdit edit, QStringList autoColumns, bool syncMode) {
    if (edit.cells.empty() && edit.files.empty()) co_return;
    auto metadatas = co_await getMetadatas();
    const SheetDescriptor& descriptor = writtenDescriptorOf(*metadatas, edit.sheet);
    const QString sheet = edit.sheet;
    // The record's row: the key first, then the edit's cells as they are (a whole row's own key
    // among them takes the first place).
    FileUpdate record(FileUpdate::kModify, sheet, RowValues{{descriptor.primaryKeyColumn, edit.key}}, {},
                      std::move(autoColumns));
    RowValues& values = record.datas;
    for (const auto& [code, text] : edit.cells) values.insert_or_assign(code, text);
    const QString key = modifiedKeyOf(descriptor, sheet, values);

    co_await rowWriteGuard_->checkWrite(sheet, values, false);

    co_await updateNewFile(metadatas, sheet, &values, edit.files, &record.modifiedFileUrls);
    removeOutdatedLocalReferences(descriptor, values, edit.files);

    std::optional<RowValues> before;
    if (syncMode) {
        auto datas = co_await sheetCache_.getDatas(sheet);
        if (const SheetRow* row = datas ? datas->getDataByPrimaryKey(key) : nullptr) before = rawTextsOf(*row);
    }
    {
        auto guard = co_await sheetCache_.lock().lock();
        const QList<FileUpdate> queued{record};
        const QStringList noOtherSheets;
        co_await queueRecords(queued, noOtherSheets, false);
    }
    if (syncMode) {
        undoLog_.recordUpdate(sheet, key, before, std::move(values));
        synchroniser_.wake(weak_from_this());
    }
}

Task<void> AsyncStore::restoreRowCells(QString sheet, RowValues values) {
    auto metadatas = co_await getMetadatas();
    modifiedKeyOf(writtenDescriptorOf(*metadatas, sheet), sheet, values);
    auto guard = co_await sheetCache_.lock().lock();
    const QList<FileUpdate> queued{FileUpdate(FileUpdate::kModify, sheet, std::move(values))};
    const QStringList noOtherSheets;
    co_await queueRecords(queued, noOtherSheets, false);
}

// ---- removal -----------------------------------------------------------------------------------

Task<QStringList> AsyncStore::allSheetCodes() {
    auto metadatas = co_await getMetadatas();
    QStringList sheets;
    for (const auto& [code, descriptor] : metadatas->descriptors) sheets << code;
    co_return sheets;
}

Task<void> AsyncStore::removeData(QString sheet, QString key, bool checkOnly, bool syncMode, bool cancellable) {
    auto metadatas = co_await getMetadatas();
    if (!metadatas->descriptors.contains(sheet)) co_return;
    Logger::debug(QStringLiteral("----- removeData ") + sheet + QLatin1Char(' ') + key +
                  (checkOnly ? QStringLiteral(" (check only)") : QString()));

    if (checkOnly) {
        auto guard = co_await sheetCache_.lock().lock();
        co_await rowWriteGuard_->planRemoval(metadatas, sheet, key, false);
        co_return;
    }

    const QStringList sheets = co_await allSheetCodes();

    if (!syncMode) {
        auto guard = co_await sheetCache_.lock().lock();
        RemovalOutline outline = co_await rowWriteGuard_->planRemoval(metadatas, sheet, key, true);
        auto records = removalRecords(*metadatas, sheet, key, outline);
        co_await queueRecords(std::move(records), sheets, cancellable);
        co_return;
    }

    RemovalOutline outline;
    {
        auto guard = co_await sheetCache_.lock().lock();
        outline = co_await rowWriteGuard_->planRemoval(metadatas, sheet, key, true);
    }

    // The removed rows as they are now, each with the key of the row after it, so that undo
    // puts them back in their places.
    QHash<QString, QPair<RowValues, std::optional<QString>>> captured;  // "sheet key" -> row, next
    QSet<QString> capturedSheets;
    for (const ItemToRemove& item : outline.items) {
        if (capturedSheets.contains(item.sheetName)) continue;
        capturedSheets.insert(item.sheetName);
        try {
            // The cached sheet gives the removed rows through its key index: reading every row of
            // a long sheet for a few would hold the window for seconds.
            QStringList keys;
            for (const ItemToRemove& other : outline.items)
                if (other.sheetName == item.sheetName) keys.append(other.key);
            std::optional<QHash<QString, QPair<RawRow, std::optional<QString>>>> current =
                co_await sheetCache_.currentRowsWithNext(item.sheetName, keys);
            if (current) {
                for (auto row = current->cbegin(); row != current->cend(); ++row)
                    captured.insert(item.sheetName + QLatin1Char(' ') + row.key(),
                                    {rowValuesOf(row->first), row->second});
                continue;
            }
            QList<RawRow> rows = co_await rawRows_->loadRawDatas(item.sheetName, false);
            const QString keyColumn = metadatas->descriptors.at(item.sheetName).primaryKeyColumn;
            for (qsizetype i = 0; i < rows.size(); ++i) {
                const QString rowKey = rows[i].contains(keyColumn) ? rows[i].at(keyColumn) : QString();
                if (rowKey.isEmpty()) continue;
                std::optional<QString> next;
                if (i + 1 < rows.size()) {
                    next = rows[i + 1].contains(keyColumn) ? rows[i + 1].at(keyColumn) : QString();
                }
                captured.insert(item.sheetName + QLatin1Char(' ') + rowKey, {rowValuesOf(rows[i]), next});
            }
        } catch (const std::exception& e) {
            Logger::debug(QStringLiteral("removeData: could not capture sheet data for ") + item.sheetName +
                          QStringLiteral(": ") + errorText(e));
        }
    }
    QList<EntityOperation> entities;
    QSet<QString> planned;
    for (const ItemToRemove& item : outline.items) {
        const QString id = item.sheetName + QLatin1Char(' ') + item.key;
        planned.insert(id);
        auto row = captured.constFind(id);
        if (row == captured.constEnd()) {
            Logger::debug(QStringLiteral("removeData: entity NOT FOUND ") + item.sheetName + QLatin1Char(' ') +
                          item.key);
            continue;
        }
        entities.append(EntityOperation{item.sheetName, item.key, row->first, RowValues(), row->second});
    }

    {
        auto guard = co_await sheetCache_.lock().lock();
        auto records = removalRecords(*metadatas, sheet, key, outline);
        co_await queueRecords(std::move(records), sheets, cancellable);
    }

    QList<EntityOperation> referenceClears;
    for (const ReferenceToClear& clear : outline.referencesToClear) {
        if (planned.contains(clear.sheetName + QLatin1Char(' ') + clear.key)) continue;
        referenceClears.append(EntityOperation{clear.sheetName, clear.key,
                                               RowValues{{clear.columnCode, clear.removedKey}},
                                               RowValues{{clear.columnCode, QString()}}, std::nullopt});
    }
    if (!entities.isEmpty() || !referenceClears.isEmpty()) {
        UndoableOperationParts parts;
        parts.referenceClears = referenceClears;
        undoLog_.record(UndoableOperation(entities, OperationType::delete_, std::move(parts)));
    }
    synchroniser_.wake(weak_from_this());
}

}  // namespace gridlark

// Writing one queued record to the service: the checks run again against the service's rows,
// sequence values that another user took meanwhile are given the next free one, picked files
// are uploaded first, and the row is saved or removed with its cascade. A record whose effect
// the service already holds (the process died after the service applied it and before the
// queue lost it) is recognised and sends nothing, so that sending at least once never writes
// twice nor blocks the queue.
#include "store/async/async_store.h"

#include "store/async/cascade_planner.h"
#include "store/async/write_checks.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/spreadsheet_infos.h"
#include "model/custom_file_state.h"
#include "store/files/abstract_files_store.h"
#include "store/files/file_update.h"
#include "store/files/local_names.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "store/engines/sequence_engine.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Put before a column's code in modifiedFileUrls to say that the column's file is to be cleared:
// for a column coded photo the entry is _REMOVE_photo.
const QString kWriteRemovePrefix = QStringLiteral("_REMOVE_");
const QString kMetadatasServiceSheet = QStringLiteral("_METADATAS");

bool isWrittenFileColumn(const PersistentColumnDescriptor& column) {
    return column.type == ColumnType::Picture || column.type == ColumnType::Document;
}

// The reference points into the given schema, so the caller must hold that schema for as long as
// it uses the descriptor, across suspensions too. A sheet the schema lacks throws.
const SheetDescriptor& writeDescriptorOf(const MetaDatas& metadatas, const QString& sheet) {
    auto it = metadatas.descriptors.find(sheet);
    if (it == metadatas.descriptors.end()) throw StoreSheetException(sheet);
    return it->second;
}

// A missing cell reads as an empty text, so the comparisons below make no difference between
// absent and empty.
QString cellOf(const RawRow& row, const QString& column) {
    auto it = row.find(column);
    return it == row.end() ? QString() : it->second;
}

// Whether the service's row already shows every value the create sends. A file picked locally
// is known only by its local name: any stored media in that cell counts as the upload.
bool holdsCreate(const RawRow& serviceRow, const FileUpdate& update, const SheetDescriptor& descriptor,
                 const OrderedMap<QString, QString>& uploaded) {
    // Only the values the create carries are compared: other cells filled on the service do not
    // matter, and a code that the schema no longer has is skipped.
    for (const auto& [code, value] : update.datas) {
        auto column = descriptor.columns.find(code);
        if (column == descriptor.columns.end()) continue;
        const QString stored = cellOf(serviceRow, code);
        if (isWrittenFileColumn(column->second) && value.startsWith(LocalNames::kLocalPrefix)) {
            auto known = uploaded.find(value);
            // With a known upload the stored reference must be exactly that one; without one, only
            // an empty cell proves that the create is not there yet.
            if (known != uploaded.end() ? stored != known->second : stored.isEmpty()) return false;
            continue;
        }
        if (stored != value) return false;
    }
    return true;
}

}  // namespace

// ---- one record --------------------------------------------------------------------------------

Task<void> AsyncStore::_writeUpdate(FileUpdate update) {
    // The failure is caught, then thrown again outside the handler inside an UpdateException, so
    // that the caller learns which record failed as well as why. Success leaves through the
    // co_return in the try block; an action that is none of the three also ends there, with
    // nothing sent.
    std::exception_ptr failure;
    try {
        if (update.action == FileUpdate::kModify || update.action == FileUpdate::kCreate) {
            const bool isCreate = update.action == FileUpdate::kCreate;
            // The step may run several times. It holds its own copy of the record and writeRow
            // takes another, so a sequence value reassigned in one try does not carry over into
            // the next, which works it out again from the rows it reads.
            std::function<Task<void>(QString)> steps = [this, update, isCreate](QString checksum) -> Task<void> {
                co_await writeRow(update, std::move(checksum), isCreate);
            };
            co_await withStaleDataRetry(steps);
        } else if (update.action == FileUpdate::kRemove) {
            std::function<Task<void>(QString)> steps = [this, update](QString checksum) -> Task<void> {
                co_await removeRow(update, std::move(checksum));
            };
            co_await withStaleDataRetry(steps);
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    throw UpdateException(std::make_shared<const FileUpdate>(update), failure);
}

// Has three outcomes: true when the service already shows this create, false when the record has
// no key or no row holds it, and StoreDuplicateKeyException when a row with other values holds it.
Task<bool> AsyncStore::createAlreadyHeld(const FileUpdate& update, const SheetDescriptor& descriptor,
                                         std::shared_ptr<RawRowsMemo> memo) {
    const QString key =
        update.datas.contains(descriptor.primaryKeyColumn) ? update.datas.at(descriptor.primaryKeyColumn) : QString();
    if (key.isEmpty()) co_return false;
    const QList<RawRow> rows = co_await rawRows_->getDataCache(memo, update.sheetName, false);
    // The first row holding the key decides; the kept positions tell it without a scan when no
    // key is held twice.
    qsizetype from = 0;
    // Usable only when no key repeats, since then the last position is also the first. With 5 rows
    // and the key at position 3, the loop starts at 3 and meets it at once; with the key absent it
    // starts at 5, does not run, and the answer is false. With repeated keys the scan starts at 0.
    if (auto kept = rawRows_->keptKeyedRows(rows, update.sheetName); kept && !kept->repeatedKeys) {
        auto position = kept->lastByKey.constFind(key);
        from = position == kept->lastByKey.constEnd() ? rows.size() : *position;
    }
    for (qsizetype i = from; i < rows.size(); ++i) {
        const RawRow& row = rows.at(i);
        if (cellOf(row, descriptor.primaryKeyColumn) != key) continue;
        if (holdsCreate(row, update, descriptor, uploadedFilesUrls_)) {
            Logger::debug(QStringLiteral("create already on the service, not sent again: ") + update.sheetName +
                          QLatin1Char(' ') + key);
            // The create is already stored, so its picked files are no longer needed locally. The
            // list may hold other entries, such as removal marks; removeLocalFiles passes over
            // whatever lacks the local prefix.
            QList<std::optional<QString>> names;
            for (const QString& name : update.modifiedFileUrls) names << name;
            spawn(runRemoveLocalFiles(weak_from_this(), names));
            // The queue laid this create over the service's rows as a row of its own, and
            // nothing sent moves the sheet's revision: the copy is read again so that the
            // service's row alone stays.
            auto cached = sheetCache_.entries().find(update.sheetName);
            if (cached != sheetCache_.entries().end()) cached.value().revision.clear();
            co_return true;
        }
        // Another row holds the key: the create must never overwrite it.
        throw StoreDuplicateKeyException(update.sheetName, key);
    }
    co_return false;
}

// The order matters. Sequences are settled first because the comparison, the checks and the saved
// row all read the values they may change; a create already held stops before any check or upload;
// files are prepared only once the constraints pass. The one memo is handed to each step that
// reads rows.
Task<void> AsyncStore::writeRow(FileUpdate update, QString checksum, bool isCreate) {
    auto memo = std::make_shared<RawRowsMemo>();
    auto metadatas = co_await getMetadatas();
    const SheetDescriptor& descriptor = writeDescriptorOf(*metadatas, update.sheetName);
    co_await _reconcileSequences(&update, memo);

    if (isCreate) {
        const bool held = co_await createAlreadyHeld(update, descriptor, memo);
        if (held) co_return;
    }

    AsyncWriteCheckStore checkStore(this);
    WriteChecks serviceChecks(&checkStore);
    ConstraintCheckOptions options;
    options.datasCache = memo;
    options.creating = isCreate;
    // Formatted only now, so that it takes in the sequence values reassigned above.
    RowValues row = rawRows_->formatExternalDatas(update);
    co_await serviceChecks._checkConstraints(update.sheetName, row, true, options);

    OrderedMap<QString, CustomFileState> files = co_await _prepareUploadFiles(update);
    // Collects the names as they were before the loop swaps in service references, because the
    // local names are what the clean-up at the end needs.
    QList<std::optional<QString>> written;
    for (auto it = files.begin(); it != files.end(); ++it) {
        CustomFileState& state = it.value();
        written << state.value;
        // A file uploaded by an earlier try of this record is not uploaded again.
        if (state.isNewFile() && state.value) {
            auto uploaded = uploadedFilesUrls_.find(*state.value);
            if (uploaded != uploadedFilesUrls_.end()) {
                // The row and the file state change together: the cell gets the reference, and the
                // state stops being a new file, so its bytes are not sent again.
                if (descriptor.columns.find(it->first) != descriptor.columns.end())
                    row.insert_or_assign(it->first, uploaded->second);
                state = CustomFileState(false, uploaded->second);
            }
        }
    }
    const SaveDataResult result =
        co_await backStore_->saveData(metadatas, update.sheetName, row, files, isCreate, checksum);
    // Kept on the store and not in this call, so that later tries find the reference under the
    // local name and holdsCreate can compare it exactly.
    for (const auto& [local, reference] : result.uploadedFilesUrls)
        uploadedFilesUrls_.insert_or_assign(local, reference);
    // Reached only after the save succeeded: a failed save leaves the local files in place for the
    // next try. The weak pointer keeps this clean-up from prolonging the store's life.
    spawn(runRemoveLocalFiles(weak_from_this(), written));
}

// A record without a key, or whose row is gone even from a fresh copy, ends normally with nothing
// sent, so it counts as written and does not block the queue.
Task<void> AsyncStore::removeRow(FileUpdate update, QString checksum) {
    auto metadatas = co_await getMetadatas();
    const SheetDescriptor& descriptor = writeDescriptorOf(*metadatas, update.sheetName);
    const QString key =
        update.datas.contains(descriptor.primaryKeyColumn) ? update.datas.at(descriptor.primaryKeyColumn) : QString();
    if (key.isEmpty()) co_return;

    AsyncWriteCheckStore checkStore(this);
    WriteChecks checks(&checkStore);
    auto memo = std::make_shared<RawRowsMemo>();
    const std::shared_ptr<RowsByKeyMemo> noKeyMemo;
    if (!co_await checks._keyExists(update.sheetName, key, true, memo, noKeyMemo)) {
        // The copy may be behind the service: only a fresh one tells that the row is gone.
        co_await checkAndRefresh();
        // The first memo was used before the refresh; a new one makes the second look read the
        // refreshed rows.
        memo = std::make_shared<RawRowsMemo>();
        if (!co_await checks._keyExists(update.sheetName, key, true, memo, noKeyMemo)) {
            Logger::debug(QStringLiteral("remove of a row already gone, not sent: ") + update.sheetName +
                          QLatin1Char(' ') + key);
            co_return;
        }
    }
    CascadePlanner planner(&checkStore, &checks);
    auto plan = std::make_shared<RemovalPlan>();
    // Set to an empty list because it is dereferenced below even when the cascade finds no
    // reference to clear.
    plan->referencesToClear = QList<ReferenceToClear>();
    co_await planner.prepareCascadeRemove(plan, metadatas, update.sheetName, key, false, memo);
    // Runs on the complete plan and before the service is called, so a prevented removal throws
    // with nothing removed. The removed rows and the cleared references then go in one call.
    co_await planner.checkRemovePrevented(plan->items, false, memo);
    co_await backStore_->removeData(plan->items, *plan->referencesToClear, checksum);
    spawn(runRemoveLocalFiles(weak_from_this(), plan->media));
}

// ---- sequences ---------------------------------------------------------------------------------

Task<void> AsyncStore::_reconcileSequences(FileUpdate* update, std::shared_ptr<RawRowsMemo> memo) {
    if (update->autoColumns.isEmpty()) co_return;
    auto metadatas = cachedMetadatas();
    if (!metadatas) co_return;
    auto descriptor = metadatas->descriptors.find(update->sheetName);
    if (descriptor == metadatas->descriptors.end()) co_return;
    const auto sequences = SequenceEngine::sequenceColumns(descriptor->second.columns);
    const QString keyColumn = descriptor->second.primaryKeyColumn;
    const QString key = update->datas.contains(keyColumn) ? update->datas.at(keyColumn) : QString();
    const QList<RawRow> rows = co_await rawRows_->getDataCache(memo, update->sheetName, false);
    for (const QString& column : update->autoColumns) {
        auto sequence = sequences.find(column);
        // The column may have stopped being a sequence since the record was queued; its value is
        // then left alone.
        if (sequence == sequences.end()) continue;
        const QString value = update->datas.contains(column) ? update->datas.at(column) : QString();
        if (value.isEmpty()) continue;
        QStringList others;
        for (const RawRow& row : rows) {
            // The record's own row is left out by its key. Otherwise a modify, or a create the
            // service already holds, would see its own value as taken and be renumbered, and
            // createAlreadyHeld would no longer recognise it.
            if (cellOf(row, keyColumn) != key) others << cellOf(row, column);
        }
        // A value that no other row shows is kept, even if it leaves a gap in the numbering.
        if (!others.contains(value)) continue;
        const QString stem = sequence->second.stem();
        // Continues after the greatest counter in use and does not fill gaps: if the other rows
        // hold 5, 6 and 9 and this record also has 6, it gets 10, not 7.
        const QString next = sequence->second.format(SequenceEngine::greatestCounter(others, stem) + 1);
        if (next == value) continue;
        Logger::debug(QStringLiteral("sequence ") + update->sheetName + QLatin1Char('.') + column +
                      QStringLiteral(": ") + value + QStringLiteral(" taken, reassigned ") + next);
        update->datas.insert_or_assign(column, next);
    }
}

// ---- files -------------------------------------------------------------------------------------

Task<OrderedMap<QString, CustomFileState>> AsyncStore::_prepareUploadFiles(FileUpdate update) {
    auto metadatas = co_await getMetadatas();
    const SheetDescriptor& descriptor = writeDescriptorOf(*metadatas, update.sheetName);
    OrderedMap<QString, CustomFileState> files;
    for (const auto& [code, column] : descriptor.columns) {
        if (!isWrittenFileColumn(column)) continue;
        // Tested first, so a removal mark wins over a value the record still carries for the
        // column.
        if (update.modifiedFileUrls.contains(kWriteRemovePrefix + code)) {
            files.insert_or_assign(code, CustomFileState(true, std::nullopt));
            continue;
        }
        std::optional<QString> value;
        if (update.datas.contains(code)) value = update.datas.at(code);
        // Only a name listed as modified is loaded. If it is not a file name, or no bytes come
        // back, the column falls through to the last case and keeps its value as not new.
        if (value && update.modifiedFileUrls.contains(*value)) {
            std::optional<QByteArray> bytes;
            if (LocalNames::isFileName(*value)) bytes = co_await filesStore_->loadFile(*value);
            if (bytes) {
                files.insert_or_assign(code, CustomFileState(true, value, std::move(bytes)));
                continue;
            }
        }
        files.insert_or_assign(code, CustomFileState(false, value));
    }
    co_return files;
}

// Skips empty names and references to files on the service: only names with the local prefix are
// deleted.
Task<void> AsyncStore::removeLocalFiles(QList<std::optional<QString>> names) {
    for (const std::optional<QString>& name : names) {
        if (!name || !name->startsWith(LocalNames::kLocalPrefix)) continue;
        co_await filesStore_->removeFile(*name);
    }
}

// Spawned and not awaited, so it takes its arguments by value, and locks the store only when it
// runs. If the store is gone by then, the files stay.
Task<void> AsyncStore::runRemoveLocalFiles(std::weak_ptr<AsyncStore> weak, QList<std::optional<QString>> names) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->removeLocalFiles(std::move(names));
}

// ---- one record of a run ---------------------------------------------------------------------------

Task<std::optional<QList<BatchOperation>>> AsyncStore::runOperationsOf(const FileUpdate& record,
                                                                       std::shared_ptr<const MetaDatas> metadatas,
                                                                       std::shared_ptr<RawRowsMemo> memo,
                                                                       QList<std::optional<QString>>* media) {
    // The result has three meanings: no value sends the record alone through _writeUpdate, an
    // empty list means there is nothing left to send, and a filled list joins the batch of the
    // run.
    std::optional<QList<BatchOperation>> operations;
    auto found = metadatas->descriptors.find(record.sheetName);
    // Sent alone, the record meets writeDescriptorOf, which throws for the unknown sheet and so
    // reports it.
    if (found == metadatas->descriptors.end()) co_return operations;
    const SheetDescriptor& descriptor = found->second;
    const QString key =
        record.datas.contains(descriptor.primaryKeyColumn) ? record.datas.at(descriptor.primaryKeyColumn) : QString();
    try {
        AsyncWriteCheckStore checkStore(this);
        WriteChecks checks(&checkStore);
        if (record.action == FileUpdate::kRemove) {
            // As removeRow plans it; a key the copy lacks goes alone, which reads a fresh copy.
            const std::shared_ptr<RowsByKeyMemo> noKeyMemo;
            const bool exists = co_await checks._keyExists(record.sheetName, key, true, memo, noKeyMemo);
            if (!exists) co_return operations;
            CascadePlanner planner(&checkStore, &checks);
            auto plan = std::make_shared<RemovalPlan>();
            plan->referencesToClear = QList<ReferenceToClear>();
            co_await planner.prepareCascadeRemove(plan, metadatas, record.sheetName, key, false, memo);
            co_await planner.checkRemovePrevented(plan->items, false, memo);
            auto building = backStore_->removalOperations(plan->items, *plan->referencesToClear);
            operations = co_await std::move(building);
            // Appended only once the operations are built, so a plan that fails leaves no file
            // names in the caller's list for rows this run does not remove.
            media->append(plan->media);
            co_return operations;
        }
        // As writeRow checks and builds it, without files.
        const bool isCreate = record.action == FileUpdate::kCreate;
        // Sequence values are not reassigned on this path; only writeRow does that.
        if (isCreate) {
            const bool held = co_await createAlreadyHeld(record, descriptor, memo);
            if (held) {
                // An empty list and not a missing one: the record counts as handled in the run and
                // is not sent alone.
                operations.emplace();
                co_return operations;
            }
        }
        ConstraintCheckOptions options;
        options.datasCache = memo;
        options.creating = isCreate;
        const RowValues formatted = rawRows_->formatExternalDatas(record);
        co_await checks._checkConstraints(record.sheetName, formatted, true, options);
        RowValues row(formatted.begin(), formatted.end());
        auto building = backStore_->rowWriteOperations(metadatas, record.sheetName, std::move(row), isCreate);
        operations = co_await std::move(building);
    } catch (const std::exception& e) {
        // The failure is only logged. The record is tried again alone, where the same error, if it
        // persists, is thrown with the record attached; the rest of the run is not stopped by it.
        // A duplicate key found by createAlreadyHeld takes this way too.
        Logger::debug(QStringLiteral("record sent alone: ") + record.sheetName + QLatin1Char(' ') + key +
                      QStringLiteral(": ") + errorText(e));
        operations.reset();
    }
    co_return operations;
}

}  // namespace gridlark

// The record writer: one queued record written to the service, or built into a run's batch.
#include "store/async/record_writer.h"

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

// Prefix of a removal entry in modifiedFileUrls: for a column coded photo the entry is
// _REMOVE_photo. prepareUploadFiles looks for it before reading the cell, so a removal wins over a
// value queued for the same column.
const QString kWriteRemovePrefix = QStringLiteral("_REMOVE_");

bool isWrittenFileColumn(const PersistentColumnDescriptor& column) {
    return column.type == ColumnType::Picture || column.type == ColumnType::Document;
}

// The reference points into `metadatas`, so a caller has to hold the shared schema for as long as
// it uses the descriptor, across its suspensions too. An unknown sheet throws, which inside send()
// ends as an UpdateException.
const SheetDescriptor& writeDescriptorOf(const MetaDatas& metadatas, const QString& sheet) {
    auto it = metadatas.descriptors.find(sheet);
    if (it == metadatas.descriptors.end()) throw StoreSheetException(sheet);
    return it->second;
}

// A missing column and an empty cell read the same here, so a create that sends an empty value
// still matches a service row that lacks the column.
QString cellOf(const RawRow& row, const QString& column) {
    auto it = row.find(column);
    return it == row.end() ? QString() : it->second;
}

// Whether the service's row already shows every value the create sends. A file picked locally
// is known only by its local name: any stored media in that cell counts as the upload.
bool holdsCreate(const RawRow& serviceRow, const FileUpdate& update, const SheetDescriptor& descriptor,
                 const OrderedMap<QString, QString>& uploaded) {
    // Only the columns the record sends are compared, so extra cells on the service's row do not
    // matter. A code the schema does not know is passed over.
    for (const auto& [code, value] : update.datas) {
        auto column = descriptor.columns.find(code);
        if (column == descriptor.columns.end()) continue;
        const QString stored = cellOf(serviceRow, code);
        if (isWrittenFileColumn(column->second) && value.startsWith(LocalNames::kLocalPrefix)) {
            auto known = uploaded.find(value);
            // With a reference recorded for the local name, the stored cell must equal it: if the
            // name was uploaded as ref1, a cell holding ref2 is not this create. Without one, only
            // an empty cell fails.
            if (known != uploaded.end() ? stored != known->second : stored.isEmpty()) return false;
            continue;
        }
        if (stored != value) return false;
    }
    return true;
}

}  // namespace

// The neighbours are still null after construction: setNeighbours must be called before a record
// is sent, since the writing methods use the pointer without testing it.
RecordWriter::RecordWriter(std::shared_ptr<BackStore> service, std::shared_ptr<AbstractFilesStore> files)
    : service_(std::move(service)), files_(std::move(files)) {}

// ---- one record --------------------------------------------------------------------------------

Task<void> RecordWriter::send(FileUpdate record) {
    std::exception_ptr failure;
    try {
        if (record.action == FileUpdate::kModify || record.action == FileUpdate::kCreate) {
            const bool isCreate = record.action == FileUpdate::kCreate;
            // The lambda keeps the record as queued and writeRow takes its own copy on each call,
            // so a repeated try starts from the queued cells and not from sequence values the try
            // before it reassigned. The captures live in the function object, not in the
            // coroutine's frame, so that object must outlive the task.
            std::function<Task<void>(QString)> steps = [this, record, isCreate](QString checksum) -> Task<void> {
                co_await writeRow(record, std::move(checksum), isCreate);
            };
            co_await neighbours_->withStaleDataRetry(steps);
        } else if (record.action == FileUpdate::kRemove) {
            std::function<Task<void>(QString)> steps = [this, record](QString checksum) -> Task<void> {
                co_await removeRow(record, std::move(checksum));
            };
            co_await neighbours_->withStaleDataRetry(steps);
        }
        // A record whose action is none of the three handled above also ends here, as a success
        // with nothing sent.
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The exception carries the record as it was queued, with the original failure beside it,
    // whether that came from the schema, a check or the service.
    throw UpdateException(std::make_shared<const FileUpdate>(record), failure);
}

// The record and the descriptor are taken by reference and read after suspensions, so the caller
// must await this task while both are alive.
Task<bool> RecordWriter::createAlreadyHeld(const FileUpdate& record, const SheetDescriptor& descriptor,
                                           std::shared_ptr<RawRowsMemo> memo) {
    const QString key =
        record.datas.contains(descriptor.primaryKeyColumn) ? record.datas.at(descriptor.primaryKeyColumn) : QString();
    // Without a key no service row can be matched to the create, so it is treated as not yet held.
    if (key.isEmpty()) co_return false;
    const QList<RawRow> rows = co_await neighbours_->serviceRows(memo, record.sheetName);
    // The first row holding the key decides; the kept positions tell it without a scan when no
    // key is held twice.
    qsizetype from = 0;
    if (auto kept = neighbours_->keptKeyedRows(rows, record.sheetName); kept && !kept->repeatedKeys) {
        auto position = kept->lastByKey.constFind(key);
        // With no key held twice, the last position of the key is also its first. A key at
        // position 1 starts the loop there and matches at once; an unknown key starts it at
        // rows.size(), so the loop does not run and the create is sent.
        from = position == kept->lastByKey.constEnd() ? rows.size() : *position;
    }
    for (qsizetype i = from; i < rows.size(); ++i) {
        const RawRow& row = rows.at(i);
        if (cellOf(row, descriptor.primaryKeyColumn) != key) continue;
        // Another row holds the key: not this create's, which the back store then refuses.
        if (!holdsCreate(row, record, descriptor, uploadedFiles_)) co_return false;
        Logger::debug(QStringLiteral("create already on the service, not sent again: ") + record.sheetName +
                      QLatin1Char(' ') + key);
        QList<std::optional<QString>> names;
        // The list can also hold removal entries; removeLocalFiles skips the names that lack the
        // local prefix.
        for (const QString& name : record.modifiedFileUrls) names << name;
        removeLocalFilesLater(std::move(names));
        // The queue laid this create over the service's rows as a row of its own, and nothing
        // sent moves the sheet's revision: the copy is read again so that the service's row
        // alone stays.
        neighbours_->forgetRevision(record.sheetName);
        co_return true;
    }
    co_return false;
}

Task<void> RecordWriter::writeRow(FileUpdate record, QString checksum, bool isCreate) {
    auto memo = newRawRowsMemo();
    auto metadatas = co_await neighbours_->metadatas();
    const SheetDescriptor& descriptor = writeDescriptorOf(*metadatas, record.sheetName);
    // This comes before the test for a create already held, and works because rows with the
    // record's own key are left out. If they counted, a create the service already applied would
    // find its own value taken, be given another and no longer match its row.
    co_await reconcileSequences(&record, memo);

    if (isCreate) {
        const bool held = co_await createAlreadyHeld(record, descriptor, memo);
        if (held) co_return;
    }

    WriteChecks serviceChecks(&neighbours_->checkStore());
    // A create whose key another row holds is refused by the back store, which reads the row a
    // write replaces anyway: the checks leave it out.
    ConstraintCheckOptions options;
    // The same memo served the steps above, so the sequences, the held test and the checks judge
    // the same rows.
    options.datasCache = memo;
    // The record's row as queued: the checks and the service's request read its cells by column.
    RowValues row = record.datas;
    co_await serviceChecks._checkConstraints(record.sheetName, row, true, options);

    OrderedMap<QString, CustomFileState> files = co_await prepareUploadFiles(record);
    QList<std::optional<QString>> written;
    for (auto it = files.begin(); it != files.end(); ++it) {
        CustomFileState& state = it.value();
        // Taken before the state may be replaced below, so the list keeps the local name to delete
        // and not the service's reference.
        written << state.value;
        // A file uploaded by an earlier try of this record is not uploaded again.
        if (state.isNewFile() && state.value) {
            auto uploaded = uploadedFiles_.find(*state.value);
            if (uploaded != uploadedFiles_.end()) {
                if (descriptor.columns.find(it->first) != descriptor.columns.end())
                    row.insert_or_assign(it->first, uploaded->second);
                // The row's cell and the file state change together: a local file uploaded earlier
                // as ref7 is now sent as the plain value ref7, no longer as a new file, and its
                // bytes are let go.
                state = CustomFileState(false, uploaded->second);
            }
        }
    }
    const SaveDataResult result =
        co_await service_->saveData(metadatas, record.sheetName, row, files, isCreate, checksum);
    // Kept for later tries, and read by holdsCreate to recognise a create by its exact reference.
    // A newer reference replaces the older one for the same local name.
    for (const auto& [local, reference] : result.uploadedFilesUrls) uploadedFiles_.insert_or_assign(local, reference);
    // Reached only once saveData has returned: if it throws, the local files stay for the next
    // try.
    removeLocalFilesLater(std::move(written));
}

Task<void> RecordWriter::removeRow(FileUpdate record, QString checksum) {
    auto metadatas = co_await neighbours_->metadatas();
    const SheetDescriptor& descriptor = writeDescriptorOf(*metadatas, record.sheetName);
    const QString key =
        record.datas.contains(descriptor.primaryKeyColumn) ? record.datas.at(descriptor.primaryKeyColumn) : QString();
    // A removal without a key names no row, so it ends quietly instead of failing.
    if (key.isEmpty()) co_return;

    WriteCheckStore& checkStore = neighbours_->checkStore();
    WriteChecks checks(&checkStore);
    auto memo = newRawRowsMemo();
    const std::shared_ptr<RowsByKeyMemo> noKeyMemo;
    if (!co_await checks._keyExists(record.sheetName, key, true, memo, noKeyMemo)) {
        // The copy may be behind the service: only a fresh one tells that the row is gone.
        co_await neighbours_->refresh();
        // The old memo would answer with the rows read before the refresh. The planner below uses
        // the new one too.
        memo = newRawRowsMemo();
        if (!co_await checks._keyExists(record.sheetName, key, true, memo, noKeyMemo)) {
            Logger::debug(QStringLiteral("remove of a row already gone, not sent: ") + record.sheetName +
                          QLatin1Char(' ') + key);
            // A normal return, not an error: the removal's effect is already there, so the record
            // counts as written.
            co_return;
        }
    }
    CascadePlanner planner(&checkStore, &checks);
    auto plan = std::make_shared<RemovalPlan>();
    // The list must exist before planning, even empty, because it is dereferenced for removeData
    // below.
    plan->referencesToClear = QList<ReferenceToClear>();
    // Beware of the flags: here and in checkRemovePrevented `false` means the service's rows,
    // while in _keyExists and _checkConstraints `true` does. StoreRowWriteGuard passes the
    // opposite values for the local rows.
    co_await planner.prepareCascadeRemove(plan, metadatas, record.sheetName, key, false, memo);
    // Has to come before removeData, so that a row which forbids the removal stops it before
    // anything is sent.
    co_await planner.checkRemovePrevented(plan->items, false, memo);
    co_await service_->removeData(plan->items, *plan->referencesToClear, checksum);
    removeLocalFilesLater(std::move(plan->media));
}

// ---- sequences ---------------------------------------------------------------------------------

Task<void> RecordWriter::reconcileSequences(FileUpdate* record, std::shared_ptr<RawRowsMemo> memo) {
    if (record->autoColumns.isEmpty()) co_return;
    // Only the schema already loaded is used; without it, or without the sheet in it, the record
    // keeps its queued values.
    auto metadatas = neighbours_->cachedMetadatas();
    if (!metadatas) co_return;
    auto descriptor = metadatas->descriptors.find(record->sheetName);
    if (descriptor == metadatas->descriptors.end()) co_return;
    const auto sequences = SequenceEngine::sequenceColumns(descriptor->second.columns);
    const QString keyColumn = descriptor->second.primaryKeyColumn;
    const QString key = record->datas.contains(keyColumn) ? record->datas.at(keyColumn) : QString();
    const QList<RawRow> rows = co_await neighbours_->serviceRows(memo, record->sheetName);
    for (const QString& column : record->autoColumns) {
        auto sequence = sequences.find(column);
        if (sequence == sequences.end()) continue;
        const QString value = record->datas.contains(column) ? record->datas.at(column) : QString();
        if (value.isEmpty()) continue;
        QStringList others;
        for (const RawRow& row : rows) {
            // The record's own row is left out, so a modification does not see its own value as
            // taken. It also means a sequence on the key column is never reassigned, since rows
            // with an equal key are the ones skipped.
            if (cellOf(row, keyColumn) != key) others << cellOf(row, column);
        }
        if (!others.contains(value)) continue;
        const QString stem = sequence->second.stem();
        // The new value follows the greatest counter among the other rows: if that is 9, the value
        // is formatted from 10, even when lower numbers are free.
        const QString next = sequence->second.format(SequenceEngine::greatestCounter(others, stem) + 1);
        if (next == value) continue;
        Logger::debug(QStringLiteral("sequence ") + record->sheetName + QLatin1Char('.') + column +
                      QStringLiteral(": ") + value + QStringLiteral(" taken, reassigned ") + next);
        // Changes the caller's copy of the record, which writeRow then compares, checks and sends.
        record->datas.insert_or_assign(column, next);
    }
}

// ---- files -------------------------------------------------------------------------------------

Task<OrderedMap<QString, CustomFileState>> RecordWriter::prepareUploadFiles(FileUpdate record) {
    auto metadatas = co_await neighbours_->metadatas();
    const SheetDescriptor& descriptor = writeDescriptorOf(*metadatas, record.sheetName);
    OrderedMap<QString, CustomFileState> files;
    for (const auto& [code, column] : descriptor.columns) {
        if (!isWrittenFileColumn(column)) continue;
        if (record.modifiedFileUrls.contains(kWriteRemovePrefix + code)) {
            files.insert_or_assign(code, CustomFileState(true, std::nullopt));
            continue;
        }
        std::optional<QString> value;
        if (record.datas.contains(code)) value = record.datas.at(code);
        // A cell counts as a new file only when its value is listed as modified and its bytes can
        // be loaded. Otherwise it falls through to the last case and keeps its value as it stands,
        // or no value when the record does not send the column.
        if (value && record.modifiedFileUrls.contains(*value)) {
            std::optional<QByteArray> bytes;
            if (LocalNames::isFileName(*value)) bytes = co_await files_->loadFile(*value);
            // Tests that the load gave a result, not that it has content: an empty file still
            // counts as new.
            if (bytes) {
                files.insert_or_assign(code, CustomFileState(true, value, std::move(bytes)));
                continue;
            }
        }
        files.insert_or_assign(code, CustomFileState(false, value));
    }
    co_return files;
}

Task<void> RecordWriter::removeLocalFiles(std::shared_ptr<AbstractFilesStore> files,
                                          QList<std::optional<QString>> names) {
    // Files are removed one after the other, so a removal that throws leaves the names after it in
    // place.
    for (const std::optional<QString>& name : names) {
        if (!name || !name->startsWith(LocalNames::kLocalPrefix)) continue;
        co_await files->removeFile(*name);
    }
}

namespace {
// Deletes the files only while the writer's owner lives: a closed spreadsheet's folder is left
// as it is.
Task<void> removeLocalFilesWhileOwned(std::weak_ptr<void> owner, std::shared_ptr<AbstractFilesStore> files,
                                      QList<std::optional<QString>> names) {
    // The strong reference lasts until the coroutine ends, so the owner cannot go away halfway
    // through the deletions.
    auto held = owner.lock();
    if (!held) co_return;
    co_await RecordWriter::removeLocalFiles(std::move(files), std::move(names));
}
}  // namespace

void RecordWriter::removeLocalFilesLater(QList<std::optional<QString>> names) {
    spawn(removeLocalFilesWhileOwned(neighbours_->owner(), files_, std::move(names)));
}

// ---- runs ----------------------------------------------------------------------------------------

bool RecordWriter::sendsRuns() const { return service_ && service_->buildsRecordRuns(); }

Task<void> RecordWriter::sendBatch(QList<BatchOperation> operations, QString checksum) {
    // No stale-data retry and no UpdateException here, unlike send(): a failure reaches the caller
    // as the service raised it.
    return service_->executeBatch(std::move(operations), std::move(checksum), false);
}

Task<std::optional<QList<BatchOperation>>> RecordWriter::runOperationsOf(const FileUpdate& record,
                                                                         std::shared_ptr<const MetaDatas> metadatas,
                                                                         std::shared_ptr<RawRowsMemo> memo,
                                                                         QList<std::optional<QString>>* media) {
    // Three outcomes: no value means the record must be sent alone, an empty list means it joins
    // the run with nothing to send, and a filled list holds its operations.
    std::optional<QList<BatchOperation>> operations;
    auto found = metadatas->descriptors.find(record.sheetName);
    if (found == metadatas->descriptors.end()) co_return operations;
    const SheetDescriptor& descriptor = found->second;
    const QString key =
        record.datas.contains(descriptor.primaryKeyColumn) ? record.datas.at(descriptor.primaryKeyColumn) : QString();
    try {
        WriteCheckStore& checkStore = neighbours_->checkStore();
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
            auto building = service_->removalOperations(plan->items, *plan->referencesToClear);
            operations = co_await std::move(building);
            // Appended only after the operations are built, so a record whose planning or building
            // fails adds no file names to the run's list.
            media->append(plan->media);
            co_return operations;
        }
        // As writeRow checks and builds it, without files.
        const bool isCreate = record.action == FileUpdate::kCreate;
        if (isCreate) {
            const bool held = co_await createAlreadyHeld(record, descriptor, memo);
            if (held) {
                // An engaged but empty list: the service already holds the create, so the record
                // must not fall back to being sent alone.
                operations.emplace();
                co_return operations;
            }
        }
        ConstraintCheckOptions options;
        options.datasCache = memo;
        co_await checks._checkConstraints(record.sheetName, record.datas, true, options);
        // The cells go as queued: no sequence is reassigned and no file uploaded on this path, so
        // a record that needs either has to go through send().
        auto building = service_->rowWriteOperations(metadatas, record.sheetName, record.datas, isCreate);
        operations = co_await std::move(building);
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("record sent alone: ") + record.sheetName + QLatin1Char(' ') + key +
                      QStringLiteral(": ") + errorText(e));
        // A failed check is not reported from here: the record falls back to being sent alone,
        // where send() applies the retry and raises the error if it remains.
        operations.reset();
    }
    co_return operations;
}

}  // namespace gridlark

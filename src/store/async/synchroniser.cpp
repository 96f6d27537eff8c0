// The synchroniser: the pass over the queue under the service lock and the drain inside it, which
// sends the queue in runs or one record at a time; the acknowledgement that takes a record the
// service holds off the queue and the revision check that reloads what moved on the service; the
// stale-data retry, the retry of a refused record, the data loop of the open spreadsheet, and the
// error state that a refused record leaves. One queued record goes the whole way here, from the
// pass that finds it to the acknowledgement after the service took it.
//
// Runs of queued records: the queue's first records that can go together leave as one batch,
// which the service applies whole or not at all, then one revision check catches the caches up.
// A record joins a run only when sending it with the records before it in the run ends exactly
// as sending them one at a time would: its checks and the rows it writes cannot depend on what
// those records change. So a run stops before a record with files to upload or sequence cells
// to reconcile, before a second record of a row, before a record of a sheet whose rows reference
// each other, before a record whose unique tuple an earlier record of the run writes, before a record of a sheet tied
// by references to another sheet that the run writes, before a held removal, and before any record whose checks refuse
// it (it then goes alone, and fails or is mended as it would).
#include "store/async/synchroniser.h"

#include "errors/app_exception.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "model/sheet.h"
#include "platform/logger.h"
#include "platform/preferences.h"
#include "store/async/live_manager.h"
#include "store/async/outbox.h"
#include "store/async/store_seams.h"
#include "store/back/back_store.h"
#include "store/back/metrics.h"
#include "store/back/spreadsheet_infos.h"
#include "store/engines/sequence_engine.h"
#include "store/files/file_update.h"
#include "utils/home_screen_notices.h"
#include "utils/user_error.h"

#include <QHash>
#include <algorithm>
#include <atomic>
#include <numeric>

namespace gridlark {

struct Synchroniser::RecordRun {
    QList<FileUpdate> records;
    QList<BatchOperation> operations;
    // Cells of the rows the run removes: their local files go once the service holds the run.
    QList<std::optional<QString>> media;
};

namespace {

constexpr int kStaleRetries = 3;

std::atomic<bool>& loopsEnabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

QString syncBoolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

const QString kPassMetadatasServiceSheet = QStringLiteral("_METADATAS");

std::optional<QString> passStackOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppException& e) {
        if (!e.stackTrace().isEmpty()) return e.stackTrace().toString();
    } catch (...) {
    }
    return std::nullopt;
}

// The group of every sheet: sheets tied by reference columns, either way and through other
// sheets, share one. A write to one sheet is checked against rows of the others, and a removal
// cascades among them.
QHash<QString, int> runSheetGroups(const MetaDatas& metadatas) {
    QHash<QString, int> index;
    for (const auto& [code, descriptor] : metadatas.descriptors) index.insert(code, int(index.size()));
    std::vector<int> parent(size_t(index.size()));
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&parent](int at) {
        while (parent[size_t(at)] != at) at = parent[size_t(at)] = parent[size_t(parent[size_t(at)])];
        return at;
    };
    auto join = [&](const QString& a, const QString& b) {
        auto first = index.constFind(a);
        auto second = index.constFind(b);
        if (first == index.constEnd() || second == index.constEnd()) return;
        parent[size_t(root(*first))] = root(*second);
    };
    for (const auto& [code, descriptor] : metadatas.descriptors) {
        for (const auto& [column, persistent] : descriptor.columns) {
            if (!persistent.reference.isEmpty()) join(code, persistent.reference);
        }
        for (const auto& [column, computed] : descriptor.virtualColumns) {
            if (!computed.reference.isEmpty()) join(code, computed.reference);
        }
    }
    QHash<QString, int> groups;
    for (auto it = index.constBegin(); it != index.constEnd(); ++it) groups.insert(it.key(), root(it.value()));
    return groups;
}

// Whether rows of the sheet reference each other: a record's checks and a removal's cascade
// then read what earlier records of the run change.
bool runSheetSelfBound(const SheetDescriptor& descriptor, const QString& sheet) {
    for (const auto& [column, persistent] : descriptor.columns) {
        if (persistent.reference == sheet) return true;
    }
    for (const auto& [column, computed] : descriptor.virtualColumns) {
        if (computed.reference == sheet) return true;
    }
    return false;
}

qsizetype runTextBytes(const QStringList& texts) {
    qsizetype bytes = 0;
    for (const QString& text : texts) bytes += text.size() + 4;
    return bytes;
}

// About the bytes the operation takes in the body (UTF-16 units count as bytes: a bound, not a
// measure).
qsizetype runOperationBytes(const BatchOperation& operation) {
    qsizetype bytes = 64;
    if (operation.values) bytes += runTextBytes(*operation.values);
    if (operation.rows) {
        for (const QStringList& row : *operation.rows) bytes += runTextBytes(row) + 2;
    }
    if (operation.deleteRows) {
        for (const RowDeleteInfo& info : *operation.deleteRows) bytes += info.expectedId.size() + 40;
    }
    return bytes;
}

// The tuples of the sheet's unique constraints (its sequence columns included) that a written
// row holds, each as sheet, constraint and values joined by NUL; `given` only those the record
// writes a member of, which are the ones its check compares. A tuple with an empty member is
// never compared.
QStringList runUniqueTuples(const SheetDescriptor& descriptor, const QString& sheet,
                            const QList<BatchOperation>& operations, const FileUpdate& record, bool given) {
    QStringList tuples;
    const QList<UniqueConstraint> constraints = SequenceEngine::effectiveUniqueConstraints(descriptor);
    if (constraints.isEmpty()) return tuples;
    const QStringList* values = nullptr;
    for (const BatchOperation& operation : operations) {
        if (operation.values && operation.type == QLatin1String("UPDATE_ROW")) values = &*operation.values;
        if (operation.rows && operation.rows->size() == 1) values = &operation.rows->constFirst();
    }
    if (!values) return tuples;
    QHash<QString, qsizetype> position;
    for (const auto& [code, column] : descriptor.columns) position.insert(code, position.size());
    const QChar nul(0);
    for (const UniqueConstraint& constraint : constraints) {
        if (given && std::none_of(constraint.columns.begin(), constraint.columns.end(),
                                  [&](const QString& c) { return record.datas.contains(c); }))
            continue;
        QString tuple = sheet + nul + constraint.columns.join(nul);
        bool complete = true;
        for (const QString& column : constraint.columns) {
            const qsizetype at = position.value(column, -1);
            const QString value = at >= 0 && at < values->size() ? values->at(at) : QString();
            if (value.isEmpty()) {
                complete = false;
                break;
            }
            tuple += nul + value;
        }
        if (complete) tuples << tuple;
    }
    return tuples;
}

// Whether the queue holds two records that the service gets before the held removal (-1: none
// held); local-only records send nothing.
bool runHasTwoRecordsForService(const QList<FileUpdate>& queue, qsizetype held) {
    const qsizetype end = held < 0 ? queue.size() : std::min(held, queue.size());
    qsizetype found = 0;
    for (qsizetype i = 0; i < end && found < 2; ++i) {
        if (!queue.at(i).isCacheOnly()) ++found;
    }
    return found >= 2;
}

}  // namespace

// ---- the pass ------------------------------------------------------------------------------------

Task<void> Synchroniser::synchronize() {
    auto guard = co_await lock_.lock();
    co_await pass(false);
}

Task<void> Synchroniser::pass(bool onlyFirst, SyncOptions options) {
    Neighbours& neighbours = *neighbours_;
    std::exception_ptr failure;
    try {
        if (neighbours.serviceReachable()) {
            Logger::debug(QStringLiteral("apply updates"));
            QList<FileUpdate> queue = co_await outbox_->records();
            const bool wasEmpty = queue.isEmpty();
            if (onlyFirst) {
                if (!queue.isEmpty()) {
                    const FileUpdate head = queue.constFirst();
                    co_await writer_->send(head);
                    co_await acknowledge(head);
                }
            } else {
                // Each record's revision check brings the sheet copies up to date (the next
                // record's checks and checksum need them), but a sheet's cache is rebuilt once,
                // after the last record: rebuilding it per record made a pass quadratic. For the
                // same reason the copies are held in memory and written to the folder now and
                // then rather than whole after every record; the service has what they lack.
                neighbours.beginPass();
                std::exception_ptr passFailure;
                try {
                    co_await drain(std::move(queue), options.forcePastCancellable);
                } catch (...) {
                    passFailure = std::current_exception();
                }
                std::exception_ptr rebuildFailure;
                try {
                    co_await neighbours.rebuildAfterPass();
                } catch (...) {
                    rebuildFailure = std::current_exception();
                }
                // Written on every way out of the pass, the rebuild's own copy included.
                co_await neighbours.releaseCopies();
                if (passFailure) {
                    if (rebuildFailure) {
                        try {
                            std::rethrow_exception(rebuildFailure);
                        } catch (const std::exception& e) {
                            Logger::debug(QStringLiteral("sheet rebuild after a failed pass: ") + errorText(e));
                        } catch (...) {
                        }
                    }
                    std::rethrow_exception(passFailure);
                }
                if (rebuildFailure) std::rethrow_exception(rebuildFailure);
            }
            if (options.gridSelfRefreshingMode) {
                notifiedRevision = spreadsheetRevision;
            } else {
                if (wasEmpty) co_await checkAndRefresh();
                if (spreadsheetRevision != notifiedRevision) {
                    spawn(LiveManager::instance().updateLiveEditors());
                    notifiedRevision = spreadsheetRevision;
                }
            }
        }
        state_.error = false;
        state_.update.reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    if (neighbours.serviceReachable()) {
        std::exception_ptr inner = failure;
        try {
            std::rethrow_exception(failure);
        } catch (const UpdateException& e) {
            state_.update = *e.update;
            inner = e.error;
        } catch (...) {
        }
        Logger::error(QStringLiteral("AsyncStore ERROR  ") + errorText(inner), passStackOf(inner));
        saveError(inner, ErrorPhase::update);
    }
    if (!options.silentMode) {
        if (options.gridSelfRefreshingMode) std::rethrow_exception(failure);
        spawn(LiveManager::instance().updateLiveEditors());
    }
}

Task<bool> Synchroniser::retry(bool skip) {
    // The skip and the send are one critical section: a pass running meanwhile could otherwise
    // send the very record the user asked to drop.
    auto guard = co_await lock_.lock();
    if (skip) {
        const QList<FileUpdate> queue = co_await outbox_->records();
        if (!queue.isEmpty()) {
            Logger::debug(QStringLiteral("skip record ") + queue.first().toString());
            co_await acknowledge(queue.first());
            co_await neighbours_->reloadAfterDropped(queue);
        }
    }
    const SyncOptions syncOptions{true, true, true};
    co_await pass(true, syncOptions);
    co_return true;
}

// ---- the drain -----------------------------------------------------------------------------------

Task<void> Synchroniser::drain(QList<FileUpdate> queue, bool forcePastHeld) {
    Neighbours& neighbours = *neighbours_;
    while (!queue.isEmpty()) {
        if (!forcePastHeld && outbox_->holdsBackRemoval(queue)) {
            Logger::debug(QStringLiteral("_synchronizeDatas cancellable remove"));
            break;
        }
        // Records left in the queue wait for the service, or for the next open.
        if (!neighbours.canSend()) break;
        if (writer_->sendsRuns() && recordsPerRequest() > 1) {
            // Not held while the run is sent and taken off (see below).
            QList<FileUpdate> runQueue = std::exchange(queue, {});
            auto sending = sendRun(std::move(runQueue), forcePastHeld);
            Run run = co_await std::move(sending);
            if (!run.records.isEmpty() && !run.refusal) {
                auto acknowledging = acknowledgeRun(std::move(run.records));
                co_await std::move(acknowledging);
                queue = co_await outbox_->records();
                co_await neighbours.betweenRecords();
                continue;
            }
            queue = co_await outbox_->records();
            if (run.refusal && !run.records.isEmpty()) {
                try {
                    std::rethrow_exception(run.refusal);
                } catch (const std::exception& e) {
                    Logger::debug(QStringLiteral("run of ") + QString::number(run.records.size()) +
                                  QStringLiteral(" records refused, sent one at a time: ") + errorText(e));
                } catch (...) {
                }
                // From the run's first record, one at a time, until its records have left the
                // queue: the one that fails is thrown with its own refusal.
                QList<FileUpdate> pending = std::move(run.records);
                while (!pending.isEmpty() && !queue.isEmpty()) {
                    if (queue.constFirst() != pending.constFirst()) {
                        // Taken off with an earlier record (the local-only records of a removal).
                        pending.removeFirst();
                        continue;
                    }
                    if (!neighbours.canSend()) co_return;
                    const FileUpdate head = queue.constFirst();
                    queue = {};
                    co_await writer_->send(head);
                    co_await acknowledge(head);
                    pending.removeFirst();
                    queue = co_await outbox_->records();
                    co_await neighbours.betweenRecords();
                }
                continue;
            }
            if (queue.isEmpty()) break;
            if (!forcePastHeld && outbox_->holdsBackRemoval(queue)) break;
            if (!neighbours.canSend()) break;
        }
        const FileUpdate head = queue.constFirst();
        // Not held while the record is sent and taken off: the files store drops it from its own
        // list in place only while nobody shares that list.
        queue = {};
        co_await writer_->send(head);
        co_await acknowledge(head);
        // Read again, never trusted from before the record: the record's removal may have taken
        // local-only records with it and writes may have appended.
        queue = co_await outbox_->records();
        co_await neighbours.betweenRecords();
    }
}

qsizetype Synchroniser::recordsPerRequest() {
    const QString text = Preferences::getString(kRecordsPerRequestSetting, QString());
    bool ok = false;
    const qsizetype given = text.toLongLong(&ok);
    if (!ok || given < 1) return kDefaultRecordsPerRequest;
    return given;
}

Task<void> Synchroniser::withStaleDataRetry(std::function<Task<void>(QString)> action) {
    Neighbours& neighbours = *neighbours_;
    int attempt = 0;
    bool refreshed = false;
    while (true) {
        const QString checksum = co_await neighbours.checksum();
        std::exception_ptr failure;
        try {
            co_await action(checksum);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        int status = 0;
        bool rowOrSheet = false;
        try {
            std::rethrow_exception(failure);
        } catch (const BackStoreHttpException& e) {
            status = e.statusCode;
        } catch (const StoreRecordException&) {
            rowOrSheet = true;
        } catch (const StoreSheetException&) {
            rowOrSheet = true;
        } catch (...) {
        }
        if ((status == 409 || status == 404) && attempt < kStaleRetries) {
            ++attempt;
            Logger::debug(QStringLiteral("Stale data detected (") + QString::number(status) +
                          QStringLiteral("), refreshing (attempt ") + QString::number(attempt) + QLatin1Char('/') +
                          QString::number(kStaleRetries) + QLatin1Char(')'));
            co_await checkAndRefresh();
            co_await sleepFor(std::chrono::milliseconds(std::min(50 << (attempt - 1), 1000)));
            refreshed = true;
            continue;
        }
        if (rowOrSheet && !refreshed) {
            co_await checkAndRefresh();
            refreshed = true;
            continue;
        }
        if (status == 409) {
            logSheetMismatch();
            co_await checkAndRefresh();
            throw StaleDataException();
        }
        std::rethrow_exception(failure);
    }
}

// ---- runs ----------------------------------------------------------------------------------------

// Without runs (sendsRuns() false) neither is asked.
Task<std::optional<QList<BatchOperation>>> Synchroniser::Writer::runOperationsOf(
    const FileUpdate& record, std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<RawRowsMemo> memo,
    QList<std::optional<QString>>* media) {
    (void)record, (void)metadatas, (void)memo, (void)media;
    co_return std::nullopt;
}

Task<void> Synchroniser::Writer::sendBatch(QList<BatchOperation> operations, QString checksum) {
    (void)operations, (void)checksum;
    co_return;
}

Task<Synchroniser::RecordRun> Synchroniser::planRun(QList<FileUpdate> queue, bool forcePastHeld, qsizetype maxRecords) {
    Neighbours& neighbours = *neighbours_;
    RecordRun run;
    auto metadatas = co_await neighbours.metadatas();
    const QHash<QString, int> groups = runSheetGroups(*metadatas);
    const qsizetype held = forcePastHeld ? -1 : outbox_->heldRemovalAt(queue);
    auto memo = newRawRowsMemo();
    // Rows the run writes (sheet, NUL, key), and the one sheet it writes of each group.
    QSet<QString> rowsWritten;
    QHash<int, QString> sheetOfGroup;
    QSet<QString> tuplesWritten;
    qsizetype sent = 0;
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < queue.size(); ++i) {
        if (i == held) break;
        const FileUpdate& record = queue.at(i);
        if (record.isCacheOnly()) {
            // Sends nothing; a removal's local-only records leave the queue with it.
            run.records.append(record);
            continue;
        }
        if (sent >= maxRecords || bytes >= kRunBodyBytes) break;
        if (record.action != FileUpdate::kCreate && record.action != FileUpdate::kModify &&
            record.action != FileUpdate::kRemove)
            break;
        if (!record.modifiedFileUrls.isEmpty() || !record.autoColumns.isEmpty()) break;
        auto found = metadatas->descriptors.find(record.sheetName);
        if (found == metadatas->descriptors.end() || runSheetSelfBound(found->second, record.sheetName)) break;
        const int group = groups.value(record.sheetName, -1);
        auto other = sheetOfGroup.constFind(group);
        if (other != sheetOfGroup.constEnd() && *other != record.sheetName) break;
        const QString keyColumn = found->second.primaryKeyColumn;
        const QString key = record.datas.contains(keyColumn) ? record.datas.at(keyColumn) : QString();
        if (key.isEmpty()) break;
        const QString rowName = record.sheetName + QChar(0) + key;
        if (rowsWritten.contains(rowName)) break;
        auto building = writer_->runOperationsOf(record, metadatas, memo, &run.media);
        std::optional<QList<BatchOperation>> operations = co_await std::move(building);
        if (!operations) break;
        // Checked against the copy, a unique tuple that an earlier record of the run writes
        // would pass here and fail after it: the record goes alone, after the run.
        if (record.action != FileUpdate::kRemove) {
            const QStringList compared = runUniqueTuples(found->second, record.sheetName, *operations, record, true);
            if (std::any_of(compared.begin(), compared.end(),
                            [&](const QString& t) { return tuplesWritten.contains(t); }))
                break;
            for (const QString& tuple : runUniqueTuples(found->second, record.sheetName, *operations, record, false))
                tuplesWritten.insert(tuple);
        }
        for (const BatchOperation& operation : *operations) bytes += runOperationBytes(operation);
        run.operations.append(std::move(*operations));
        run.records.append(record);
        rowsWritten.insert(rowName);
        sheetOfGroup.insert(group, record.sheetName);
        ++sent;
    }
    co_return run;
}

Task<Synchroniser::Run> Synchroniser::sendRun(QList<FileUpdate> queue, bool forcePastHeld) {
    Run result;
    const qsizetype maxRecords = recordsPerRequest();
    if (!writer_->sendsRuns() || maxRecords <= 1) co_return result;
    // A run takes two records for the service at least: a record with none after it (a cell
    // just edited, mostly) goes alone at once rather than being checked and built for a run first
    // and then again on its own.
    const qsizetype held = forcePastHeld ? -1 : outbox_->heldRemovalAt(queue);
    if (!runHasTwoRecordsForService(queue, held)) co_return result;
    RecordRun run;
    // Built again on every try: the refresh after a stale answer may change what the copies
    // tell of a record (a create found on the service, a row gone).
    std::function<Task<void>(QString)> attempt = [this, &queue, &run, forcePastHeld,
                                                  maxRecords](QString checksum) -> Task<void> {
        auto planning = planRun(queue, forcePastHeld, maxRecords);
        run = co_await std::move(planning);
        // A record that would go alone goes as it always did, on its own request.
        const auto sent = std::count_if(run.records.begin(), run.records.end(),
                                        [](const FileUpdate& record) { return !record.isCacheOnly(); });
        if (sent < 2) run = RecordRun{};
        if (run.operations.isEmpty()) co_return;
        Logger::debug(QStringLiteral("run of ") + QString::number(run.records.size()) + QStringLiteral(" records, ") +
                      QString::number(run.operations.size()) + QStringLiteral(" operations"));
        auto sending = writer_->sendBatch(run.operations, std::move(checksum));
        co_await std::move(sending);
    };
    try {
        co_await withStaleDataRetry(attempt);
    } catch (...) {
        result.refusal = std::current_exception();
    }
    queue = {};
    result.records = std::move(run.records);
    if (!result.refusal && !run.media.isEmpty()) writer_->removeLocalFilesLater(std::move(run.media));
    co_return result;
}

// ---- acknowledgements ----------------------------------------------------------------------------

Task<void> Synchroniser::acknowledge(FileUpdate record) {
    std::function<Task<void>()> dequeuing = [this, record]() -> Task<void> { co_await outbox_->acknowledge(record); };
    co_await acknowledgeThenCheck(dequeuing);
}

Task<void> Synchroniser::acknowledgeRun(QList<FileUpdate> run) {
    std::function<Task<void>()> dequeuing = [this, run]() -> Task<void> { co_await outbox_->acknowledgeRun(run); };
    co_await acknowledgeThenCheck(dequeuing);
}

Task<void> Synchroniser::acknowledgeThenCheck(std::function<Task<void>()> dequeuing) {
    std::function<Task<void>()> underLock = [this, dequeuing]() -> Task<void> {
        if (!neighbours_->serviceReachable()) {
            co_await dequeuing();
            co_await checkAndRefresh(true);
            co_return;
        }
        // The revision check's first request goes out before the acknowledgement is written, so
        // that the service answers it while the disk syncs. Its answer is read, and anything
        // refreshed, only once the records have left the queue: a refresh never lays a sent
        // record over rows that already hold it.
        Task<SpreadsheetInfos> asking = neighbours_->askSpreadsheetInfos();
        std::exception_ptr ackFailure;
        try {
            co_await dequeuing();
        } catch (...) {
            ackFailure = std::current_exception();
        }
        if (ackFailure) {
            // The request is let finish before its frame goes; its answer no longer matters.
            try {
                co_await std::move(asking);
            } catch (...) {
            }
            std::rethrow_exception(ackFailure);
        }
        co_await checkAndRefreshWith(std::move(asking), true);
    };
    co_await neighbours_->holdingCaches(underLock);
}

// ---- revision check ------------------------------------------------------------------------------

Task<void> Synchroniser::checkAndRefresh(bool synchronizedMode) {
    if (!neighbours_->serviceReachable()) co_return;
    Task<SpreadsheetInfos> asking = neighbours_->askSpreadsheetInfos();
    co_await checkAndRefreshWith(std::move(asking), synchronizedMode);
}

Task<void> Synchroniser::checkAndRefreshWith(Task<SpreadsheetInfos> asking, bool synchronizedMode) {
    Neighbours& neighbours = *neighbours_;
    const std::optional<QString> previous = spreadsheetRevision;
    std::shared_ptr<const SpreadsheetInfos> infos;
    int refusal = 0;
    try {
        SpreadsheetInfos fresh = co_await std::move(asking);
        infos = std::make_shared<const SpreadsheetInfos>(std::move(fresh));
    } catch (const BackStoreHttpException& e) {
        refusal = e.statusCode;
        if (refusal != 403 && refusal != 404) throw;
    }
    const QString spreadsheetId = neighbours.spreadsheetId();
    if (refusal == 403) {
        co_await HomeScreenNotices::sheetStoreForbidden(spreadsheetId);
        throw BackStoreHttpException(403);
    }
    if (refusal == 404) {
        co_await HomeScreenNotices::sheetStoreNotFound(spreadsheetId);
        throw BackStoreHttpException(404);
    }
    neighbours.keepSpreadsheetInfos(infos);
    spreadsheetRevision = infos->revision;
    Logger::debug((previous == spreadsheetRevision ? QStringLiteral("revision NOT changed ! ")
                                                   : QStringLiteral("revision changed ! ")) +
                  infos->revision);

    const std::optional<QString> schemaRevision = neighbours.metadatasRevision();
    bool schemaChanged = !schemaRevision;
    if (!schemaChanged && neighbours.serviceReachable()) {
        auto listed = infos->sheets.find(kPassMetadatasServiceSheet);
        schemaChanged = listed == infos->sheets.end() || listed->second.revision != *schemaRevision;
    }
    if (schemaChanged) co_await neighbours.loadMetadatas(!neighbours.serviceReachable());
    co_await neighbours.followRevisions(infos, schemaChanged, synchronizedMode);
    const QString outcome = neighbours.metadatasOutcome();
    std::shared_ptr<const SpreadsheetInfos> kept = neighbours.spreadsheetInfos();
    co_await HomeScreenNotices::sheetStoreUpdated(kept, outcome);
}

void Synchroniser::logSheetMismatch() const {
    // The schema and the service may disagree on the sheets; that is reported, never mended here
    // by deleting anything on the service.
    auto metadatas = neighbours_->cachedMetadatas();
    auto infos = neighbours_->spreadsheetInfos();
    if (!metadatas || !infos) return;
    QStringList onlyInSchema;
    QStringList onlyOnService;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        if (!infos->sheets.contains(code)) onlyInSchema << code;
    }
    for (const auto& [name, summary] : infos->sheets) {
        if (name != kPassMetadatasServiceSheet && !metadatas->descriptors.contains(name)) onlyOnService << name;
    }
    if (!onlyInSchema.isEmpty()) {
        Logger::debug(QStringLiteral("Sheet found in metadatas and NOT in spreadsheetInfos : [") +
                      onlyInSchema.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
    if (!onlyOnService.isEmpty()) {
        Logger::debug(QStringLiteral("Sheet found in spreadsheetInfos and NOT in METADATAS : [") +
                      onlyOnService.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
}

// ---- the data loop -------------------------------------------------------------------------------

bool Synchroniser::backgroundLoopsEnabled() { return loopsEnabled().load(); }
void Synchroniser::setBackgroundLoopsEnabled(bool enabled) { loopsEnabled().store(enabled); }

void Synchroniser::scheduleLoop(std::weak_ptr<void> owner) {
    if (!backgroundLoopsEnabled() || loopStarted) return;
    loopStarted = true;
    spawn(loop(std::move(owner), this));
    neighbours_->loopStarted();
}

Task<void> Synchroniser::loop(std::weak_ptr<void> owner, Synchroniser* self) {
    // Starts on the next turn of the event loop, once whoever opened the store has bound it.
    co_await sleepFor(std::chrono::milliseconds(0));
    while (true) {
        {
            auto held = owner.lock();
            if (!held || !self->neighbours_->open()) co_return;
            co_await self->cycle();
        }
        Metrics& metrics = Metrics::_instance();
        for (int i = 0; i < metrics.dataDuration; ++i) {
            {
                auto held = owner.lock();
                if (!held) co_return;
                self->secondsToNext = metrics.dataDuration - i;
            }
            co_await sleepFor(std::chrono::seconds(1));
        }
    }
}

Task<void> Synchroniser::cycle() {
    Neighbours& neighbours = *neighbours_;
    cycleRunning = true;
    try {
        if (store_seams::loopsTalkToService()) {
            if (!state_.error) {
                Logger::debug(QStringLiteral("Asyncstore refreshTread backstore ") +
                              syncBoolText(neighbours.serviceReachable()) + QLatin1Char(' '));
                auto guard = co_await lock_.lock();
                // A store closed while this cycle waited for the lock sends nothing more.
                if (neighbours.open()) {
                    const SyncOptions loopOptions{false, false, true};
                    co_await pass(false, loopOptions);
                }
            }
        } else {
            co_await outbox_->records();
        }
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("Asyncstore refreshTread ERROR  ") + errorText(e));
    }
    secondsToNext = Metrics::_instance().dataDuration;
    cycleRunning = false;
    lastRun = QDateTime::fromMSecsSinceEpoch(nowMs());
}

void Synchroniser::wake(std::weak_ptr<void> owner) { spawn(wokenPass(std::move(owner), this)); }

Task<void> Synchroniser::wokenPass(std::weak_ptr<void> owner, Synchroniser* self) {
    auto held = owner.lock();
    if (!held) co_return;
    auto guard = co_await self->lock_.lock();
    // Failures of the pass belong to the store's state, never to the writer that woke it.
    try {
        if (self->synchronizationPass) {
            co_await self->synchronizationPass();
        } else if (self->neighbours_->open()) {
            const SyncOptions wokenOptions{true, false, false};
            co_await self->pass(false, wokenOptions);
        }
    } catch (const std::exception& e) {
        Logger::error(e);
    }
}

// ---- error state -------------------------------------------------------------------------------

void Synchroniser::saveError(std::exception_ptr error, ErrorPhase phase) {
    auto labelOf = [this](const QString& sheet) { return neighbours_->sheetLabel(sheet); };
    std::exception_ptr shown = error;
    try {
        std::rethrow_exception(error);
    } catch (const StoreRecordException& e) {
        if (!e.sheetLabel) {
            if (auto label = labelOf(e.sheetName))
                shown = std::make_exception_ptr(StoreRecordException(e.sheetName, e.id, label));
        }
    } catch (const StoreSheetException& e) {
        if (!e.sheetLabel) {
            if (auto label = labelOf(e.sheetName))
                shown = std::make_exception_ptr(StoreSheetException(e.sheetName, label));
        }
    } catch (...) {
    }
    state_.message = UserError::getAndLogErrorMsg(shown, phase);
    state_.error = true;
    spawn(HomeScreenNotices::stateChanged());
}

DatasStats Synchroniser::stats() const {
    DatasStats stats;
    stats.running = cycleRunning;
    stats.secondsToNext = secondsToNext;
    stats.lastRun = lastRun;
    return stats;
}

}  // namespace gridlark

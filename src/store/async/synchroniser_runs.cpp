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
#include "store/back/back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/file_update.h"
#include "model/sheet.h"
#include "store/engines/sequence_engine.h"
#include "platform/logger.h"

#include <QHash>
#include <algorithm>
#include <numeric>

namespace gridlark {

struct Synchroniser::RecordRun {
    QList<FileUpdate> records;
    QList<BatchOperation> operations;
    // Cells of the rows the run removes: their local files go once the service holds the run.
    QList<std::optional<QString>> media;
};

namespace {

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

}  // namespace

// Without runs (sendsRuns() false) neither is asked.
Task<std::optional<QList<BatchOperation>>> Synchroniser::Neighbours::runOperationsOf(
    const FileUpdate& record, std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<RawRowsMemo> memo,
    QList<std::optional<QString>>* media) {
    (void)record, (void)metadatas, (void)memo, (void)media;
    co_return std::nullopt;
}

Task<void> Synchroniser::Neighbours::sendBatch(QList<BatchOperation> operations, QString checksum) {
    (void)operations, (void)checksum;
    co_return;
}

Task<Synchroniser::RecordRun> Synchroniser::planRun(QList<FileUpdate> queue, bool forcePastHeld, qsizetype maxRecords) {
    Neighbours& neighbours = *neighbours_;
    RecordRun run;
    auto metadatas = co_await neighbours.metadatas();
    const QHash<QString, int> groups = runSheetGroups(*metadatas);
    const qsizetype held = forcePastHeld ? -1 : neighbours.heldRemovalAt(queue);
    auto memo = std::make_shared<RawRowsMemo>();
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
        auto building = neighbours.runOperationsOf(record, metadatas, memo, &run.media);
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
    Neighbours& neighbours = *neighbours_;
    Run result;
    const qsizetype maxRecords = recordsPerRequest();
    if (!neighbours.sendsRuns() || maxRecords <= 1) co_return result;
    RecordRun run;
    // Built again on every try: the refresh after a stale answer may change what the copies
    // tell of a record (a create found on the service, a row gone).
    std::function<Task<void>(QString)> attempt = [this, &neighbours, &queue, &run, forcePastHeld,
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
        auto sending = neighbours.sendBatch(run.operations, std::move(checksum));
        co_await std::move(sending);
    };
    try {
        co_await withStaleDataRetry(attempt);
    } catch (...) {
        result.refusal = std::current_exception();
    }
    queue = {};
    result.records = std::move(run.records);
    if (!result.refusal && !run.media.isEmpty()) neighbours.removeLocalFilesLater(std::move(run.media));
    co_return result;
}

}  // namespace gridlark

// Jobs on the data of one whole sheet that the service runs for the store: the sheet's rows and
// media packed as an archive, rows imported from such an archive (added, or replacing the
// sheet's rows) and a PDF rendered from HTML. Export and import first send the queue and then
// run as one unit under the service lock, so the data synchronisation waits for them; both read
// the rows as the service holds them, not the local copy.
#include "store/async/async_store.h"

#include "platform/worker.h"
#include "store/async/cascade_planner.h"
#include "store/async/write_checks.h"
#include "store/back/back_store.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/random_id.h"
#include "utils/strict_csv.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>
#include <qcoro/qcorotimer.h>

namespace gridlark {

namespace {

// How long the row checks of an import may hold the UI thread before letting it turn.
constexpr qint64 kChecksPerTurnMs = 20;

AppException sheetNotFound(const QString& sheet) { return AppException(QStringLiteral("Sheet not found: ") + sheet); }

// Positions of the sheet's picture and document columns, in column order.
QList<int> mediaColumnPositions(const SheetDescriptor& descriptor) {
    QList<int> positions;
    int index = 0;
    for (const auto& [code, column] : descriptor.columns) {
        if (column.type == ColumnType::Picture || column.type == ColumnType::Document) positions.append(index);
        ++index;
    }
    return positions;
}

QStringList jobColumnCodes(const SheetDescriptor& descriptor) {
    QStringList codes;
    for (const auto& [code, column] : descriptor.columns) codes.append(code);
    return codes;
}

// One field as RFC 4180 writes it: quoted only when it holds a comma, a quote or a line break.
void appendCsvField(QString& out, const QString& field) {
    bool quote = false;
    for (const QChar c : field) {
        if (c == QLatin1Char(',') || c == QLatin1Char('"') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            quote = true;
            break;
        }
    }
    if (!quote) {
        out += field;
        return;
    }
    out += QLatin1Char('"');
    for (const QChar c : field) {
        if (c == QLatin1Char('"')) out += QLatin1Char('"');
        out += c;
    }
    out += QLatin1Char('"');
}

struct ExportContent {
    QString csv;
    OrderedMap<QString, QString> usedMedias;
};

// The CSV of an export, each media reference of a picture or document cell replaced by the text
// the service gave for it. Short rows get empty trailing fields; longer rows stay whole.
ExportContent buildExportContent(SheetGrid rows, qsizetype columnCount, QList<int> mediaColumns,
                                 OrderedMap<QString, QString> medias) {
    ExportContent content;
    const QRegularExpression& pattern = BackStore::mediaReferencePattern();
    for (QStringList& row : rows) {
        while (row.size() < columnCount) row.append(QString());
        for (int position : mediaColumns) {
            if (position >= row.size() || row[position].isEmpty()) continue;
            const QString cell = row[position];
            QString replaced;
            qsizetype last = 0;
            bool anyKnown = false;
            auto matches = pattern.globalMatch(cell);
            while (matches.hasNext()) {
                const QRegularExpressionMatch match = matches.next();
                replaced += QStringView(cell).mid(last, match.capturedStart() - last);
                const QString reference = match.captured(0);
                auto known = medias.find(reference);
                if (known != medias.end()) {
                    anyKnown = true;
                    replaced += known->second;
                    content.usedMedias.insert_or_assign(reference, known->second);
                }
                last = match.capturedEnd();
            }
            replaced += QStringView(cell).mid(last);
            // A cell none of whose references the service knows would name files the archive
            // does not hold.
            row[position] = anyKnown ? replaced : QString();
        }
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (i > 0) content.csv += QLatin1Char(',');
            appendCsvField(content.csv, row[i]);
        }
        content.csv += QStringLiteral("\r\n");
    }
    return content;
}

QString pairId(const QString& sheet, const QString& key) { return sheet + QLatin1Char('\n') + key; }

RawRow rawRowOf(const QStringList& codes, const QStringList& cells) {
    RawRow row;
    for (qsizetype i = 0; i < codes.size(); ++i)
        row.insert_or_assign(codes[i], i < cells.size() ? cells[i] : QString());
    return row;
}

// An imported row as the write checks take a written row.
RowValues importedRowValuesOf(const QStringList& codes, const QStringList& cells) {
    RowValues row;
    for (qsizetype i = 0; i < codes.size(); ++i)
        row.insert_or_assign(codes[i], i < cells.size() ? cells[i] : QString());
    return row;
}

// The rows of an import with their keys: drawn where empty, refused where they repeat a row
// kept (in add mode, a row of the service's too); and every key the sheet will then hold.
struct JobKeyedRows {
    QList<QStringList> rows;
    QSet<QString> keys;
};

JobKeyedRows keyImportedRows(const QList<QStringList>& records, const SheetGrid& current, SheetImportMode mode,
                             qsizetype keyIndex, const QString& sheet) {
    JobKeyedRows keyed;
    keyed.rows = records;
    if (keyIndex < 0) return keyed;
    keyed.keys.reserve(records.size() + (mode == SheetImportMode::add ? current.size() : 0));
    if (mode == SheetImportMode::add) {
        for (const QStringList& row : current) {
            if (keyIndex < row.size() && !row[keyIndex].isEmpty()) keyed.keys.insert(row[keyIndex]);
        }
    }
    for (QStringList& row : keyed.rows) {
        QString& key = row[keyIndex];
        if (key.isEmpty()) {
            do {
                key = RandomId::_getRandomString(*QRandomGenerator::global());
            } while (keyed.keys.contains(key));
        } else if (keyed.keys.contains(key)) {
            throw StoreDuplicateKeyException(sheet, key);
        }
        keyed.keys.insert(key);
    }
    return keyed;
}

// What one attempt of an import prepared and sent; the last attempt's stands.
struct ImportOutcome {
    QList<QStringList> oldRows;
    QList<QStringList> newRows;
    QList<EntityOperation> cascade;
    QList<EntityOperation> referenceClears;
    QList<std::optional<QString>> removedMedia;
};

// Steps of an import after the extraction: read and check the records, then, inside the
// stale-data retry, prepare the rows against the service's, plan what a replacement removes,
// check and send. Any failure leaves the staged archive to the caller's cancellation.
Task<void> applyImport(AsyncStore* store, Synchroniser* synchroniser, QString sheet, ImportExtractResult extracted,
                       SheetImportMode mode, bool checkReferences, std::shared_ptr<ImportOutcome> outcome) {
    // Named first: GCC 12 destroys a temporary awaited inside a call's arguments twice.
    auto parsing = runOnWorker([csv = extracted.csv]() { return StrictCsv::parse(csv); });
    QList<QStringList> records = co_await std::move(parsing);
    {
        const auto metadatas = co_await store->getMetadatas();
        auto descriptor = metadatas->descriptors.find(sheet);
        if (descriptor == metadatas->descriptors.end()) throw sheetNotFound(sheet);
        const int expected = int(descriptor->second.columns.size());
        for (qsizetype i = 0; i < records.size(); ++i) {
            if (records[i].size() != expected) {
                throw StoreColumnCountException(sheet, int(i + 1), expected, int(records[i].size()));
            }
        }
    }

    std::function<Task<void>(QString)> attempt = [store, sheet, records, extracted, mode, checkReferences,
                                                  outcome](QString checksum) -> Task<void> {
        *outcome = ImportOutcome();
        const auto metadatas = co_await store->getMetadatas();
        auto found = metadatas->descriptors.find(sheet);
        if (found == metadatas->descriptors.end()) throw sheetNotFound(sheet);
        const SheetDescriptor& descriptor = found->second;
        const QStringList codes = jobColumnCodes(descriptor);
        const qsizetype keyIndex = codes.indexOf(descriptor.primaryKeyColumn);

        // The rows as the service holds them now (the queue has just been sent), every sheet
        // read once for the whole attempt.
        auto serviceMemo = newRawRowsMemo();
        OrderedMap<QString, SheetGrid> serviceGrids;
        for (const auto& [code, other] : metadatas->descriptors) {
            SheetGrid grid = co_await store->backStore()->getRawSheet(code);
            auto mapping = runOnWorker(
                [grid, metadatas, code = code]() { return RawRows::transformSheetRowsToMap(grid, *metadatas, code); });
            serviceMemo->insert_or_assign(code, co_await std::move(mapping));
            serviceGrids.insert_or_assign(code, std::move(grid));
        }
        const SheetGrid& current = serviceGrids.at(sheet);

        const QList<int> fileColumns = mediaColumnPositions(descriptor);

        // Keys are checked and drawn over every row: pure work, off the UI thread.
        auto keying = runOnWorker([records, current, mode, keyIndex, sheet]() {
            return keyImportedRows(records, current, mode, keyIndex, sheet);
        });
        JobKeyedRows keyed = co_await std::move(keying);
        const QList<QStringList>& prepared = keyed.rows;
        const QSet<QString>& keys = keyed.keys;

        QList<RowDeleteInfo> cascadeDeletes;
        QList<ReferenceToClear> clears;
        if (mode == SheetImportMode::replace && keyIndex >= 0) {
            AsyncWriteCheckStore checkStore(store);
            WriteChecks checks(&checkStore);
            CascadePlanner planner(&checkStore, &checks);
            auto plan = std::make_shared<RemovalPlan>();
            plan->referencesToClear = QList<ReferenceToClear>();
            QElapsedTimer turn;
            turn.start();
            for (const QStringList& row : current) {
                if (keyIndex >= row.size() || row[keyIndex].isEmpty() || keys.contains(row[keyIndex])) continue;
                co_await planner.prepareCascadeRemove(plan, metadatas, sheet, row[keyIndex], false, serviceMemo);
                if (turn.elapsed() >= kChecksPerTurnMs) {
                    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                    turn.restart();
                }
            }
            co_await planner.checkRemovePrevented(plan->items, false, serviceMemo);

            QSet<QString> removed;
            for (const ItemToRemove& item : plan->items) removed.insert(pairId(item.sheetName, item.key));
            for (const ReferenceToClear& clear : *plan->referencesToClear) {
                // Rows that go, and rows of the imported sheet, which the import rewrites whole,
                // keep their cells.
                if (removed.contains(pairId(clear.sheetName, clear.key)) || clear.sheetName == sheet) continue;
                clears.append(clear);
                outcome->referenceClears.append(
                    EntityOperation{clear.sheetName, clear.key, RowValues{{clear.columnCode, clear.removedKey}},
                                    RowValues{{clear.columnCode, QString()}}, std::nullopt});
            }

            // Every removed row of another sheet with the key of the row after it, so that undo
            // can put it back in its place.
            QHash<QString, QHash<QString, qsizetype>> positions;
            for (const ItemToRemove& item : plan->items) {
                if (item.sheetName == sheet) continue;
                auto grid = serviceGrids.find(item.sheetName);
                if (grid == serviceGrids.end()) continue;
                const SheetDescriptor& other = metadatas->descriptors.at(item.sheetName);
                const QStringList otherCodes = jobColumnCodes(other);
                const qsizetype otherKey = otherCodes.indexOf(other.primaryKeyColumn);
                if (otherKey < 0) continue;
                if (!positions.contains(item.sheetName)) {
                    QHash<QString, qsizetype>& index = positions[item.sheetName];
                    for (qsizetype i = 0; i < grid->second.size(); ++i) {
                        if (otherKey < grid->second[i].size()) index.insert(grid->second[i][otherKey], i);
                    }
                }
                const qsizetype position = positions[item.sheetName].value(item.key, -1);
                if (position >= 0) {
                    const SheetGrid& rows = grid->second;
                    RowValues values;
                    for (qsizetype c = 0; c < std::min(otherCodes.size(), rows[position].size()); ++c) {
                        values.insert_or_assign(otherCodes[c], rows[position][c]);
                    }
                    std::optional<QString> next;
                    if (position + 1 < rows.size() && otherKey < rows[position + 1].size()) {
                        next = rows[position + 1][otherKey];
                    }
                    outcome->cascade.append(EntityOperation{item.sheetName, item.key, values, RowValues(), next});
                }
                if (const std::optional<qint64> sheetId = store->backStore()->_getSheetFileId(item.sheetName)) {
                    cascadeDeletes.append(RowDeleteInfo{*sheetId, item.key});
                }
            }
            outcome->removedMedia = plan->media;
        }

        // The write checks see the service's rows, and in replace mode the imported sheet as
        // holding exactly the prepared rows.
        auto checkMemo = newRawRowsMemo(*serviceMemo);
        if (mode == SheetImportMode::replace) {
            auto laying = runOnWorker([codes, prepared]() {
                QList<RawRow> replacement;
                replacement.reserve(prepared.size());
                for (const QStringList& row : prepared) replacement.append(rawRowOf(codes, row));
                return replacement;
            });
            checkMemo->insert_or_assign(sheet, co_await std::move(laying));
        }
        {
            AsyncWriteCheckStore checkStore(store);
            WriteChecks checks(&checkStore);
            ConstraintCheckOptions options;
            options.datasCache = checkMemo;
            options.byPkCache = std::make_shared<RowsByKeyMemo>();
            options.uniqueIndexCache = std::make_shared<UniqueIndexMemo>();
            options.submittedScope = false;
            if (checkReferences) options.importSelfPks = keys;
            // Every row is checked on the UI thread, where the store lives; a turn of the event
            // loop now and then keeps the window answering through a large file.
            QElapsedTimer turn;
            turn.start();
            for (const QStringList& row : prepared) {
                RowValues values = importedRowValuesOf(codes, row);
                auto checking = checks._checkConstraints(sheet, std::move(values), true, options);
                co_await std::move(checking);
                if (turn.elapsed() >= kChecksPerTurnMs) {
                    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                    turn.restart();
                }
            }
        }

        auto applying =
            store->backStore()->importApply(sheet, sheetImportModeName(mode), extracted.stagingToken, prepared,
                                            cascadeDeletes, fileColumns, clears, std::move(checksum));
        outcome->newRows = co_await std::move(applying);
        if (mode == SheetImportMode::replace) outcome->oldRows = current;
        // What this attempt read and built is freed on a worker thread: a large sheet's rows
        // take longer to free than the window may wait.
        workerPool()->start([keyed = std::move(keyed), serviceMemo = std::move(serviceMemo),
                             checkMemo = std::move(checkMemo), serviceGrids = std::move(serviceGrids)]() mutable {
            keyed = {};
            serviceMemo.reset();
            checkMemo.reset();
            serviceGrids = {};
        });
    };
    co_await synchroniser->withStaleDataRetry(attempt);
    workerPool()->start([records = std::move(records), attempt = std::move(attempt)]() mutable {
        records = {};
        attempt = nullptr;
    });
}

}  // namespace

Task<QByteArray> AsyncStore::exportSheetData(QString sheet) {
    std::function<Task<QByteArray>()> body = [this, sheet]() -> Task<QByteArray> {
        const auto metadatas = co_await getMetadatas();
        auto descriptor = metadatas->descriptors.find(sheet);
        if (descriptor == metadatas->descriptors.end()) throw sheetNotFound(sheet);
        const QList<int> mediaColumns = mediaColumnPositions(descriptor->second);
        const qsizetype columnCount = descriptor->second.columns.size();
        auto medias = co_await backStore_->exportSheetMedias(sheet);
        SheetGrid rows = co_await backStore_->getRawSheet(sheet);
        auto writing =
            runOnWorker([rows = std::move(rows), columnCount, mediaColumns, medias = std::move(medias)]() mutable {
                return buildExportContent(std::move(rows), columnCount, mediaColumns, std::move(medias));
            });
        ExportContent content = co_await std::move(writing);
        auto building = backStore_->buildExportZip(sheet, std::move(content.csv), std::move(content.usedMedias));
        co_return co_await std::move(building);
    };
    co_return co_await synchroniser_.afterQueueSent<QByteArray>(body);
}

Task<QByteArray> AsyncStore::generateSheetPdf(QString sheet, QString html, OrderedMap<QString, PdfOverlay> overlays) {
    auto rendering = backStore_->generateSheetPdf(std::move(sheet), std::move(html), std::move(overlays));
    co_return co_await std::move(rendering);
}

Task<void> AsyncStore::importDataIntoSheet(QString sheet, QByteArray zip, SheetImportMode mode, bool checkReferences) {
    std::function<Task<void>()> body = [this, sheet, zip, mode, checkReferences]() -> Task<void> {
        {
            const auto metadatas = co_await getMetadatas();
            if (!metadatas->descriptors.contains(sheet)) throw sheetNotFound(sheet);
        }
        const ImportExtractResult extracted = co_await backStore_->importExtract(sheet, zip);
        auto outcome = std::make_shared<ImportOutcome>();
        std::exception_ptr failure;
        try {
            co_await applyImport(this, &synchroniser_, sheet, extracted, mode, checkReferences, outcome);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The staged archive goes first; a failing cancellation must not hide the reason.
            try {
                co_await backStore_->importCancel(sheet, extracted.stagingToken);
            } catch (const std::exception& e) {
                Logger::debug(QStringLiteral("importCancel failed: ") + QString::fromUtf8(e.what()));
            }
            std::rethrow_exception(failure);
        }
        auto removingFiles = RecordWriter::removeLocalFiles(filesStore_, outcome->removedMedia);
        co_await std::move(removingFiles);
        co_await synchroniser_.checkAndRefresh();
        if (mode == SheetImportMode::replace) {
            UndoableOperationParts parts;
            parts.dataReplaceOperation = SheetDataReplaceOperation{sheet, outcome->oldRows, outcome->newRows,
                                                                   outcome->cascade, outcome->referenceClears};
            undoLog_.record(UndoableOperation({}, OperationType::dataReplace, std::move(parts)));
        } else if (!outcome->newRows.isEmpty()) {
            UndoableOperationParts parts;
            BatchDeleteOperation created;
            created.rowsBySheet.insert_or_assign(sheet, outcome->newRows);
            parts.batchDeleteOperation = std::move(created);
            undoLog_.record(UndoableOperation({}, OperationType::batchCreate, std::move(parts)));
        }
    };
    co_await synchroniser_.afterQueueSent<void>(body);
}

}  // namespace gridlark

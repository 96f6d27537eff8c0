// A new sheet made with its rows: the schema gains the sheet and its main view, and the
// service receives the sheet, the schema and the rows in one batch, so that it never holds the
// sheet without its description nor half of its rows.
#include "store/async/sheet_creation.h"

#include "parser/parser.h"
#include "platform/worker.h"
#include "store/async/sheet_change_neighbours.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "platform/logger.h"
#include "utils/random_id.h"

#include <QSet>

namespace gridlark {

namespace {

std::shared_ptr<const MetaDatas> creationCloned(const MetaDatas& metadatas) {
    return std::make_shared<const MetaDatas>(metadatas.clone());
}

struct PreparedCreation {
    SheetGrid schemaRows;
    QList<QStringList> rows;
};

Task<void> createOnce(std::shared_ptr<SheetChangeNeighbours> store, QString sheet, SheetDescriptor descriptor,
                      FormDescriptor view, QList<QStringList> rows, QString checksum) {
    auto current = co_await store->metadatas();
    auto old = creationCloned(*current);
    auto edited = std::make_shared<MetaDatas>(current->clone());
    edited->forms.append(view);
    edited->descriptors.insert_or_assign(sheet, descriptor);

    // Laying out many rows and formatting the schema are pure work: off the UI thread.
    std::shared_ptr<const MetaDatas> schema = edited;
    auto prepare = [sheet, schema, rows = std::move(rows)]() mutable {
        auto found = schema->descriptors.find(sheet);
        if (found == schema->descriptors.end()) throw StoreSheetException(sheet);
        PreparedCreation prepared;
        prepared.rows = completeNewSheetRows(sheet, found->second, std::move(rows));
        prepared.schemaRows = Parser().formatMetadatas(*schema);
        return prepared;
    };
    PreparedCreation prepared = co_await runOnWorker(std::move(prepare));

    const QList<BatchOperation> noExtraOperations;
    co_await store->service()->importSheetAndSaveMetadatas(sheet, prepared.schemaRows, prepared.rows,
                                                           std::move(checksum), false, noExtraOperations);
    co_await store->refresh();
    UndoableOperationParts parts;
    parts.oldMetadatas = std::move(old);
    parts.newMetadatas = creationCloned(*edited);
    parts.sheetOperation = SheetOperation{sheet, std::move(prepared.rows)};
    store->recordUndoable(UndoableOperation({}, OperationType::sheetCreate, std::move(parts)));
}

}  // namespace

QList<QStringList> layOutNewSheetRows(const SheetDescriptor& descriptor, const QList<RowValues>& rows) {
    QStringList codes;
    codes.reserve(qsizetype(descriptor.columns.size()));
    for (const auto& [code, column] : descriptor.columns) codes << code;
    QList<QStringList> laidOut;
    laidOut.reserve(rows.size());
    for (const auto& row : rows) {
        QStringList cells;
        cells.reserve(codes.size());
        for (const QString& code : codes) {
            auto cell = row.find(code);
            cells << (cell == row.end() ? QString() : cell->second);
        }
        laidOut << std::move(cells);
    }
    return laidOut;
}

QList<QStringList> normalizeNewSheetRows(const QString& sheet, const SheetDescriptor& descriptor,
                                         QList<RowValues> rows) {
    return completeNewSheetRows(sheet, descriptor, layOutNewSheetRows(descriptor, rows));
}

QList<QStringList> completeNewSheetRows(const QString& sheet, const SheetDescriptor& descriptor,
                                        QList<QStringList> rows) {
    qsizetype columns = 0;
    qsizetype keyAt = -1;
    for (const auto& [code, column] : descriptor.columns) {
        if (code == descriptor.primaryKeyColumn) keyAt = columns;
        ++columns;
    }

    // Given keys first, so that no drawn key can take one that a later row gives.
    QSet<QString> keys;
    if (keyAt >= 0) {
        keys.reserve(rows.size());
        for (const QStringList& row : std::as_const(rows)) {
            if (keyAt >= row.size() || row[keyAt].isEmpty()) continue;
            if (keys.contains(row[keyAt])) throw StoreDuplicateKeyException(sheet, row[keyAt]);
            keys.insert(row[keyAt]);
        }
    }
    for (QStringList& row : rows) {
        // Read through at(): a row that needs nothing stays shared with the caller's.
        if (row.size() != columns) row.resize(columns);
        if (keyAt >= 0 && row.at(keyAt).isEmpty()) {
            QString drawn = RandomId::generate();
            while (keys.contains(drawn)) drawn = RandomId::generate();
            keys.insert(drawn);
            row[keyAt] = drawn;
        }
    }
    return rows;
}

Task<void> createSheetWithRowsOf(std::shared_ptr<SheetChangeNeighbours> store, QString sheet,
                                 SheetDescriptor descriptor, FormDescriptor view, QList<QStringList> rows) {
    if (!store->service() || !store->service()->isAvailable()) throw BackStoreHttpException(401);
    Logger::debug(QStringLiteral("createSheetWithDatas ") + sheet + QStringLiteral(" rows: ") +
                  QString::number(rows.size()));
    // Each attempt starts again from the schema as it is then.
    std::function<Task<void>(QString)> step = [store, sheet, descriptor, view, rows](QString checksum) -> Task<void> {
        co_await createOnce(store, sheet, descriptor, view, rows, std::move(checksum));
    };
    co_await store->afterQueueSent(step);
}

Task<void> createSheetWithDatasOf(std::shared_ptr<SheetChangeNeighbours> store, QString sheet,
                                  SheetDescriptor descriptor, FormDescriptor view, QList<RowValues> rows) {
    if (!store->service() || !store->service()->isAvailable()) throw BackStoreHttpException(401);
    // The maps are only read on the worker: they may be shared with the caller, and a write
    // would copy them all.
    auto layOut = [descriptor, rows = std::move(rows)]() { return layOutNewSheetRows(descriptor, rows); };
    QList<QStringList> laidOut = co_await runOnWorker(std::move(layOut));
    co_await createSheetWithRowsOf(std::move(store), std::move(sheet), std::move(descriptor), std::move(view),
                                   std::move(laidOut));
}

}  // namespace gridlark

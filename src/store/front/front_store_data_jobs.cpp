// The open spreadsheet's jobs on one sheet's data (export, import, PDF), forwarded to its store,
// and the saving of a map page's location edits as ordinary queued writes.
#include "store/front/front_store.h"

#include "store/engines/annotation_engine.h"
#include "model/custom_file_state.h"
#include "model/sheet.h"
#include "store/front/unimplemented_operation_error.h"
#include "errors/app_exception.h"

namespace gridlark {

Task<QByteArray> FrontStore::exportSheetData(QString sheet) {
    auto store = requireStore();
    co_return co_await store->exportSheetData(std::move(sheet));
}

Task<void> FrontStore::importDataIntoSheet(QString sheet, QByteArray zip, SheetImportMode mode, bool checkReferences) {
    auto store = asyncStore_;
    if (!store) co_return;
    co_await store->importDataIntoSheet(std::move(sheet), std::move(zip), mode, checkReferences);
}

Task<QByteArray> FrontStore::generateSheetPdf(QString sheet, QString html, OrderedMap<QString, PdfOverlay> overlays) {
    auto store = requireStore();
    co_return co_await store->generateSheetPdf(std::move(sheet), std::move(html), std::move(overlays));
}

Task<OrderedMap<QString, QString>> FrontStore::saveSpots(PinColumn pin, QString mapRowKey, QList<SpotChange> changes,
                                                         std::shared_ptr<SpotSaveProgress> progress) {
    if (!asyncStore_) throw UnimplementedOperationError::noSpreadsheet();
    if (!progress) progress = std::make_shared<SpotSaveProgress>();
    const auto descriptor = co_await loadDescriptor(pin.sheet);
    if (!descriptor) throw AppException(QStringLiteral("Unknown sheet ") + pin.sheet);
    const AnnotationDescriptor noWiring;
    const AnnotationDescriptor& wiring = pin.descriptor ? *pin.descriptor : noWiring;
    const std::optional<QString> labelColumn = spotLabelColumn(*descriptor, wiring);

    struct Write {
        SpotChange change;
        RowValues values;
    };
    QList<Write> creations;
    QList<Write> modifications;
    QList<Write> removals;
    for (const SpotChange& change : changes) {
        const bool temporary = change.id.startsWith(QLatin1Char('~'));
        if (change.deleted) {
            if (!temporary) removals.append(Write{change, {}});
            continue;
        }
        if (temporary) {
            Write write{change, {}};
            // A locations sheet without its map reference wiring has no column to tie the
            // row to its map: no column of an empty name is written.
            if (!wiring.annotationRef.isEmpty()) write.values.insert_or_assign(wiring.annotationRef, mapRowKey);
            if (labelColumn) write.values.insert_or_assign(*labelColumn, change.label.value_or(QString()));
            write.values.insert_or_assign(pin.column, change.point ? change.point->encode() : QString());
            creations.append(std::move(write));
            continue;
        }
        if (!change.label && !change.point) continue;
        Write write{change, {}};
        write.values.insert_or_assign(descriptor->primaryKeyColumn, change.id);
        if (change.label && labelColumn) write.values.insert_or_assign(*labelColumn, *change.label);
        if (change.point) write.values.insert_or_assign(pin.column, change.point->encode());
        modifications.append(std::move(write));
    }

    const QStringList noAutoColumns;
    // Each write that succeeds is recorded at once: a failure further on leaves it recorded,
    // so saving the same edits again does not create or remove anything twice.
    for (const Write& creation : creations) {
        if (progress->done.contains(creation.change.id)) continue;
        auto creating = createDatas(RowEdit::ofRow(pin.sheet, creation.values), noAutoColumns, false);
        const QString key = co_await std::move(creating);
        progress->created.insert_or_assign(creation.change.id, key);
        progress->done.insert(creation.change.id);
        if (progress->onWritten) progress->onWritten(creation.change, key);
    }
    for (const Write& modification : modifications) {
        if (progress->done.contains(modification.change.id)) continue;
        // A location removed meanwhile (by another user, or from its sheet) fails here with
        // the record's own error: a lone marker write for it would be refused by the service.
        auto loading = loadForm(pin.sheet, modification.change.id, Context(), std::nullopt, true);
        co_await std::move(loading);
        auto modifying = modifyDatas(RowEdit::ofRow(pin.sheet, modification.values));
        co_await std::move(modifying);
        progress->done.insert(modification.change.id);
        if (progress->onWritten) progress->onWritten(modification.change, modification.change.id);
    }
    const std::function<void()> noUndoWindow;
    for (const Write& removal : removals) {
        if (progress->done.contains(removal.change.id)) continue;
        co_await removeData(pin.sheet, removal.change.id, false, false, noUndoWindow);
        progress->done.insert(removal.change.id);
        if (progress->onWritten) progress->onWritten(removal.change, removal.change.id);
    }
    co_return progress->created;
}

}  // namespace gridlark

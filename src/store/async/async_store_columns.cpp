// Changes of a sheet's stored columns: one inserted, moved by one place, or deleted with
// everything in the schema that names it. Like the other structure changes each goes to the
// service as one batch with the schema rewrite, once the queue has been sent and under the
// service lock; the service moves the cells, and the refresh afterwards brings the rows back
// in the new column order.
#include "store/async/async_store.h"

#include "model/deleted_label_tombstones.h"
#include "parser/parser.h"
#include "store/engines/annotation_engine.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "model/pdf_configuration.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Renders the whole schema as rows, since each structure change sends the full schema along with
// the column change.
SheetGrid schemaRowsOf(const MetaDatas& metadatas) { return Parser().formatMetadatas(metadatas); }

// Makes a separate snapshot for the undo log, independent of the schema object it was taken from.
std::shared_ptr<const MetaDatas> cloned(const MetaDatas& metadatas) {
    return std::make_shared<const MetaDatas>(metadatas.clone());
}

// Returns a reference into the given schema, so the caller must keep that schema alive while using
// it. An unknown sheet throws.
const SheetDescriptor& descriptorOf(const MetaDatas& metadatas, const QString& sheet) {
    auto it = metadatas.descriptors.find(sheet);
    if (it == metadatas.descriptors.end()) throw StoreSheetException(sheet);
    return it->second;
}

// Lists the codes in column order, so a place in this list is the column index that the service
// calls use.
QStringList columnCodes(const SheetDescriptor& descriptor) {
    QStringList codes;
    for (const auto& [code, column] : descriptor.columns) codes << code;
    return codes;
}

// Structure changes need the service; without it they fail with the offline error.
void requireService(const std::shared_ptr<BackStore>& backStore) {
    // Called first in each public method, so an offline change fails before any lock is awaited.
    if (!backStore || !backStore->isAvailable()) throw BackStoreHttpException(401);
}

// Returns an edited copy and leaves the given schema as it was. With columns a, b, inserting x at
// 1 gives a, x, b.
MetaDatas withColumnInserted(const MetaDatas& metadatas, const QString& sheet, int index,
                             const PersistentColumnDescriptor& column) {
    const SheetDescriptor& descriptor = descriptorOf(metadatas, sheet);
    // An index equal to the number of columns is allowed and means append.
    if (index < 0 || size_t(index) > descriptor.columns.size()) {
        throw AppException(QStringLiteral("No column position ") + QString::number(index) + QStringLiteral(" in ") +
                           sheet);
    }
    // Codes are the keys of the column map, so a second column with the same code cannot be held
    // beside the first.
    if (descriptor.columns.contains(column.columnCode)) {
        throw AppException(QStringLiteral("The sheet ") + sheet + QStringLiteral(" already has a column ") +
                           column.columnCode);
    }
    PersistentColumnMap columns;
    int position = 0;
    for (const auto& [code, existing] : descriptor.columns) {
        if (position++ == index) columns.insert({column.columnCode, column.clone()});
        columns.insert({code, existing.clone()});
    }
    // The loop inserts before an existing column, so it cannot place one after the last. With
    // columns a, b and index 2, this line adds it.
    if (size_t(index) == descriptor.columns.size()) columns.insert({column.columnCode, column.clone()});
    MetaDatas edited = metadatas.clone();
    edited.descriptors.insert_or_assign(sheet, descriptor.clone(SheetReplacements{.newColumns = std::move(columns)}));
    return edited;
}

// The views of the sheet without the deleted column: it leaves their columns, a sort by it
// goes, and a parent path through it goes.
void pruneViews(QList<FormDescriptor>& views, const QString& sheet, const QString& code,
                const SheetDescriptorMap& before, bool paths) {
    for (FormDescriptor& view : views) {
        // With paths false, views of the changed sheet alone are edited. With paths true, a view
        // of any sheet loses its parent path if that path uses the column; before is the schema
        // prior to the deletion, where the path can still be followed.
        if (!paths) {
            if (view.sheetName != sheet) continue;
            view.columns.removeAll(code);
            if (view.sortColumn == code) view.sortColumn.clear();
        } else if (view.refPathUsesColumn(sheet, code, before)) {
            view.refCol.clear();
        }
    }
}

// Returns an edited copy without the column and without what depends on it; the given schema stays
// intact and serves to resolve the old references.
MetaDatas withColumnDeleted(const MetaDatas& metadatas, const QString& sheet, int index) {
    const SheetDescriptor& descriptor = descriptorOf(metadatas, sheet);
    // Unlike an insertion, the index must name an existing column, so the number of columns itself
    // is refused.
    if (index < 0 || size_t(index) >= descriptor.columns.size()) {
        throw AppException(QStringLiteral("No column position ") + QString::number(index) + QStringLiteral(" in ") +
                           sheet);
    }
    const auto deleted = descriptor.columns.begin() + index;
    const QString code = deleted->first;
    const QString label = deleted->second.label;

    // Fields are set below where the deletion changes something: the column list in each case, the
    // others when they named the column.
    SheetReplacements replacements;
    PersistentColumnMap columns;
    for (const auto& [other, column] : descriptor.columns) {
        if (other != code) columns.insert({other, column.clone()});
    }
    replacements.newColumns = std::move(columns);
    // An empty code means the sheet no longer has a done column.
    if (descriptor.doneColumn == code) replacements.newDoneColumn = QString();
    QList<ActionDescriptor> actions;
    for (const ActionDescriptor& action : descriptor.actions) {
        if (action.column != code) actions << action.clone();
    }
    // The loop can only drop actions, so comparing sizes is enough to tell whether one went.
    if (actions.size() != descriptor.actions.size()) replacements.newActions = actions;
    if (descriptor.formVirtualColumns.contains(code)) {
        QStringList shown = descriptor.formVirtualColumns;
        shown.removeAll(code);
        replacements.newFormVirtualColumns = shown;
    }
    QList<ReferenceConstraintException> exceptions;
    for (const ReferenceConstraintException& exception : descriptor.referenceConstraintExceptions) {
        // An exception naming the column among others is dropped whole, not shortened to the
        // columns that remain.
        if (!exception.columns.contains(code)) exceptions << exception.clone();
    }
    if (exceptions.size() != descriptor.referenceConstraintExceptions.size()) {
        replacements.newReferenceConstraintExceptions = exceptions;
    }
    QList<UniqueConstraint> uniques;
    for (const UniqueConstraint& unique : descriptor.uniqueConstraints) {
        // A constraint goes whole as well. Uniqueness over a and b, cut down to a alone when b is
        // deleted, would be stricter and could reject rows that were valid before.
        if (!unique.columns.contains(code)) uniques << unique.clone();
    }
    if (uniques.size() != descriptor.uniqueConstraints.size()) replacements.newUniqueConstraints = uniques;

    MetaDatas edited = metadatas.clone();
    // Must come before the unwiring: this descriptor is built from the old one and would overwrite
    // changes unwire had made to the same sheet.
    edited.descriptors.insert_or_assign(sheet, descriptor.clone(std::move(replacements)));
    // The affected pins are found in the old descriptors, where the column still exists, and
    // removed from the edited ones.
    AnnotationEngine::unwire(edited.descriptors,
                             AnnotationEngine::pinColumnsThrough(metadatas.descriptors, sheet, code));

    QStringList sheets;
    for (const auto& [other, unused] : edited.descriptors) sheets << other;
    // The first pass removes the column from views of its sheet, the second clears parent paths.
    // Both go over the views of all sheets and the schema's own forms, because a view of another
    // sheet can have a path through this column.
    for (const bool paths : {false, true}) {
        for (const QString& other : sheets) {
            pruneViews(edited.descriptors.at(other).formDescriptors, sheet, code, metadatas.descriptors, paths);
        }
        pruneViews(edited.forms, sheet, code, metadatas.descriptors, paths);
    }
    PdfConfiguration::pruneAll(edited, [&](const QString& owner, const PdfConfiguration& configuration) {
        return configuration.withoutColumn(owner, sheet, code);
    });
    // The label was saved before the column went, because the edited schema no longer has it
    // anywhere else to read from.
    DeletedLabelTombstones::recordDeletedColumn(edited, sheet, code, label);
    return edited;
}

}  // namespace

// Checks the service, takes the schema lock, waits for the queue, sends the change, refreshes, and
// records the undo step last. A failure on the way therefore records nothing.
Task<void> AsyncStore::addPersistentColumn(QString sheet, int index, PersistentColumnDescriptor column) {
    requireService(backStore_);
    // Held until the method ends, so two schema changes that take this lock cannot interleave
    // between reading the schema and refreshing it.
    auto saving = co_await metadatasSaveLock_.lock();
    // A coroutine lambda reads its captures from the closure object, so body and step are kept in
    // named locals that outlive the awaits on them.
    std::function<Task<void>()> body = [this, sheet, index, column]() -> Task<void> {
        const auto before = co_await getMetadatas();
        auto old = cloned(*before);
        // Shared between step and body: the undo record needs the schema that the last run of step
        // sent.
        auto edited = std::make_shared<MetaDatas>();
        // May run more than once, each time with the checksum it is given. It rereads the schema
        // on each run, so position and duplicate code are checked against the current columns.
        std::function<Task<void>(QString)> step = [this, sheet, index, column, edited](QString checksum) -> Task<void> {
            const auto current = co_await getMetadatas();
            *edited = withColumnInserted(*current, sheet, index, column);
            // A new column starts without cell values, so the service gets an empty list.
            const QStringList noValues;
            const SheetGrid schema = schemaRowsOf(*edited);
            co_await backStore_->addColumnAndSaveMetadatas(sheet, index, noValues, schema, std::move(checksum));
        };
        co_await synchroniser_.withStaleDataRetry(step);
        co_await synchroniser_.checkAndRefresh();
        UndoableOperationParts parts;
        parts.oldMetadatas = std::move(old);
        parts.newMetadatas = cloned(*edited);
        parts.columnOperation = ColumnOperation{sheet, index, column, {}, std::nullopt};
        undoLog_.record(UndoableOperation({}, OperationType::columnAdd, std::move(parts)));
    };
    co_await synchroniser_.afterQueueSent<void>(body);
}

Task<void> AsyncStore::moveColumnInSheet(QString sheet, int index, QString direction) {
    requireService(backStore_);
    auto saving = co_await metadatasSaveLock_.lock();
    std::function<Task<void>()> body = [this, sheet, index, direction]() -> Task<void> {
        // Carries the undo record out of step. It stays empty when no move was made.
        auto made = std::make_shared<std::optional<UndoableOperation>>();
        std::function<Task<void>(QString)> step = [this, sheet, index, direction,
                                                   made](QString checksum) -> Task<void> {
            // Each run starts empty, so what body finds comes from the last run alone.
            made->reset();
            const auto current = co_await getMetadatas();
            auto old = cloned(*current);
            const SheetDescriptor& descriptor = descriptorOf(*current, sheet);
            QStringList codes = columnCodes(descriptor);
            // Any direction other than "left" counts as a move to the right.
            const int target = direction == QLatin1String("left") ? index - 1 : index + 1;
            // A move past either end is logged and ignored, not thrown. With three columns, index
            // 2 to the right gives target 3 and index 0 to the left gives -1; both stop here.
            if (index < 0 || index >= codes.size() || target < 0 || target >= codes.size()) {
                Logger::debug(QStringLiteral("moveColumnInSheet: invalid move, columnIndex=") + QString::number(index) +
                              QStringLiteral(", direction=") + direction);
                co_return;
            }
            // Swapping neighbours is the whole move: codes a, b, c with index 1 and "left" become
            // b, a, c. The map is then refilled in that order, since its order is the column
            // order.
            codes.swapItemsAt(index, target);
            PersistentColumnMap columns;
            for (const QString& code : codes) columns.insert({code, descriptor.columns.at(code).clone()});
            MetaDatas edited = current->clone();
            edited.descriptors.insert_or_assign(sheet,
                                                descriptor.clone(SheetReplacements{.newColumns = std::move(columns)}));
            const SheetGrid schema = schemaRowsOf(edited);
            // The service gets the original index and the direction, not the target, and moves the
            // cells itself.
            co_await backStore_->moveColumnAndSaveMetadatas(sheet, index, direction, schema, std::move(checksum));
            UndoableOperationParts parts;
            parts.oldMetadatas = std::move(old);
            parts.newMetadatas = cloned(edited);
            parts.columnOperation = ColumnOperation{sheet, index, std::nullopt, {}, direction};
            // Filled after the service call returns, so a call that throws leaves no undo record
            // behind.
            made->emplace(QList<EntityOperation>(), OperationType::columnMove, std::move(parts));
        };
        co_await synchroniser_.withStaleDataRetry(step);
        // The move was out of range: nothing was sent, so there is nothing to refresh or undo.
        if (!*made) co_return;
        // Once the service holds the change nothing may send it again: the refresh stays out of
        // the retried step.
        co_await synchroniser_.checkAndRefresh();
        undoLog_.record(std::move(**made));
    };
    co_await synchroniser_.afterQueueSent<void>(body);
}

// Follows the same order as a move, but an invalid index throws, and the cells are read from the
// service first because the deletion removes them.
Task<void> AsyncStore::deleteColumnFromSheet(QString sheet, int index) {
    requireService(backStore_);
    auto saving = co_await metadatasSaveLock_.lock();
    std::function<Task<void>()> body = [this, sheet, index]() -> Task<void> {
        auto made = std::make_shared<std::optional<UndoableOperation>>();
        std::function<Task<void>(QString)> step = [this, sheet, index, made](QString checksum) -> Task<void> {
            made->reset();
            const auto current = co_await getMetadatas();
            auto old = cloned(*current);
            const SheetDescriptor& descriptor = descriptorOf(*current, sheet);
            // Checked before the sheet is fetched. withColumnDeleted checks again, but by then the
            // index has already been used to reach the column below.
            if (index < 0 || size_t(index) >= descriptor.columns.size()) {
                throw AppException(QStringLiteral("No column position ") + QString::number(index) +
                                   QStringLiteral(" in ") + sheet);
            }
            // The column's cells as the service holds them, kept for undo.
            const SheetGrid grid = co_await backStore_->getRawSheet(sheet);
            QStringList values;
            values.reserve(grid.size());
            // A row too short to reach the column gives an empty string, so values keeps one entry
            // per row and stays aligned. With index 2, a row of two cells yields "".
            for (const QStringList& row : grid) values << (index < row.size() ? row[index] : QString());
            // The definition is cloned from the schema before the deletion, so the undo record
            // holds both the column and its cells.
            const PersistentColumnDescriptor column = (descriptor.columns.begin() + index)->second.clone();

            const MetaDatas edited = withColumnDeleted(*current, sheet, index);
            const SheetGrid schema = schemaRowsOf(edited);
            co_await backStore_->deleteColumnAndSaveMetadatas(sheet, index, schema, std::move(checksum));
            UndoableOperationParts parts;
            parts.oldMetadatas = std::move(old);
            parts.newMetadatas = cloned(edited);
            // Index, definition and values together describe what was removed and where it stood.
            parts.columnOperation = ColumnOperation{sheet, index, column, values, std::nullopt};
            made->emplace(QList<EntityOperation>(), OperationType::columnDelete, std::move(parts));
        };
        co_await synchroniser_.withStaleDataRetry(step);
        if (!*made) co_return;
        co_await synchroniser_.checkAndRefresh();
        // Recorded after the refresh, so a refresh that throws leaves the deletion out of the undo
        // log.
        undoLog_.record(std::move(**made));
    };
    co_await synchroniser_.afterQueueSent<void>(body);
}

}  // namespace gridlark

/*
 * Merges the result of the sheet editor into the schema as it stands at saving time. Three states
 * are compared: the sheet as the editor opened it, the result the user left, and the fresh sheet.
 * What differs between the first two counts as the user's edit and is put onto the fresh sheet;
 * the rest stays as the fresh sheet has it, apart from trimming the label. Edits that refer to
 * columns now gone are dropped or reduced. The store's editMetadatas supplies the fresh schema and
 * saves the outcome.
 */
#include "store/edits/sheet_edits.h"

#include "errors/store_exceptions.h"
#include "store/edits/metadata_utils.h"

#include <algorithm>

namespace gridlark {

// ---- applying a result to the schema read before saving --------------------------------------

namespace {

// `fresh` without the items the user removed, then with those he added, compared by text form.
template <typename T>
QList<T> mergeByEncoding(const QList<T>& opened, const QList<T>& edited, const QList<T>& fresh,
                         const PersistentColumnMap& freshColumns) {
    // With a and b opened, b and c edited, and a, b and d fresh, the result is b, d, c: a was
    // removed by the user, d was added by someone else, c was added by the user. An altered item
    // has a new text form and so counts as one removal and one addition.
    QSet<QString> before, after;
    for (const T& item : opened) before.insert(item.encode());
    for (const T& item : edited) after.insert(item.encode());
    QList<T> out;
    QSet<QString> present;
    for (const T& item : fresh) {
        const QString text = item.encode();
        if (before.contains(text) && !after.contains(text)) continue;
        out.append(item);
        present.insert(text);
    }
    for (const T& item : edited) {
        const QString text = item.encode();
        // An item that was there at opening is no addition: if it is missing from the fresh list,
        // someone else removed it and it stays removed. The second test avoids a duplicate when
        // both sides added the same item.
        if (before.contains(text) || present.contains(text)) continue;
        // An addition on a column that is gone meanwhile has nothing left to apply to.
        const bool columnsExist = std::all_of(item.columns.begin(), item.columns.end(),
                                              [&](const QString& c) { return freshColumns.contains(c); });
        if (!columnsExist) continue;
        out.append(item);
        present.insert(text);
    }
    return out;
}

// The order of the given codes is kept, not that of the columns, because the user chose it.
QStringList keptColumns(const QStringList& codes, const auto& columns) {
    QStringList out;
    for (const QString& code : codes)
        if (columns.find(code) != columns.end()) out << code;
    return out;
}

}  // namespace

SheetDescriptor applySheetEdits(const SheetDescriptor& opened, const SheetDescriptor& fresh,
                                const SheetEditorResult& result) {
    SheetReplacements r;
    // Save trims the label: a label the user left alone is written trimmed only when nobody
    // renamed the sheet meanwhile.
    if (result.label != opened.label.trimmed() || fresh.label == opened.label) r.newLabel = result.label;
    // If none of the chosen title columns exists any more, the fresh title is kept, so that this
    // edit does not leave the sheet with an empty one.
    if (result.titleColumns != opened.refDisplayName) {
        const QStringList kept = keptColumns(result.titleColumns, fresh.columns);
        if (!kept.isEmpty()) r.newRefDisplayName = kept;
    }
    if (result.separator != opened.refDisplayNameSeparator) r.newRefDisplayNameSeparator = result.separator;
    if (result.doneColumn != opened.doneColumn)
        r.newDoneColumn = fresh.columns.find(result.doneColumn) != fresh.columns.end() ? result.doneColumn : QString();
    if (result.formVirtualColumns != opened.formVirtualColumns)
        r.newFormVirtualColumns = keptColumns(result.formVirtualColumns, fresh.virtualColumns);
    // An edited action list replaces the fresh one as a whole; it is not merged item by item.
    // Actions stay only if their column still exists and is not the primary key.
    if (result.actions != opened.actions) {
        QList<ActionDescriptor> kept;
        for (const ActionDescriptor& action : result.actions) {
            const auto stored = fresh.columns.find(action.column);
            const bool storedColumn = stored != fresh.columns.end() && !stored->second.primaryKey;
            if (storedColumn || fresh.virtualColumns.find(action.column) != fresh.virtualColumns.end()) kept << action;
        }
        r.newActions = kept;
    }
    // These two are set without a comparison first, because merging an unedited list gives back
    // the fresh one.
    r.newReferenceConstraintExceptions = mergeByEncoding(opened.referenceConstraintExceptions, result.exceptions,
                                                         fresh.referenceConstraintExceptions, fresh.columns);
    r.newUniqueConstraints =
        mergeByEncoding(opened.uniqueConstraints, result.uniqueConstraints, fresh.uniqueConstraints, fresh.columns);
    // Of the editor's columns only allowLinkExisting is taken over, and only where the user
    // changed it on a column that is still a reference. Everything else comes from the fresh
    // column, so a label changed meanwhile survives. The rebuilt map is used only if at least one
    // flag changed.
    if (result.columns) {
        PersistentColumnMap columns;
        bool changed = false;
        for (const auto& [code, column] : fresh.columns) {
            const auto before = opened.columns.find(code);
            const auto after = result.columns->find(code);
            const bool flagEdited = column.type == ColumnType::Reference && before != opened.columns.end() &&
                                    after != result.columns->end() &&
                                    before->second.allowLinkExisting != after->second.allowLinkExisting;
            if (flagEdited) changed = true;
            columns.insert_or_assign(code,
                                     flagEdited ? column.copyWith(after->second.allowLinkExisting) : column.clone());
        }
        if (changed) r.newColumns = std::move(columns);
    }
    return fresh.clone(std::move(r));
}

Task<void> saveSheetEdits(std::shared_ptr<SchemaEditStore> store, QString sheet, SheetDescriptor opened,
                          SheetEditorResult result) {
    // Applied under the store's save lock to the schema as it stands then, so that a save made
    // meanwhile (here or by someone else) is kept.
    const std::function<std::optional<MetaDatas>(const MetaDatas&)> edit =
        [sheet, opened, result](const MetaDatas& current) -> std::optional<MetaDatas> {
        MetaDatas copy = current.clone();
        auto fresh = copy.descriptors.find(sheet);
        // If the sheet was deleted meanwhile, the exception leaves the edit before a schema is
        // returned, so there is nothing to save.
        if (fresh == copy.descriptors.end()) throw StoreSheetException(sheet);
        fresh.value() = applySheetEdits(opened, fresh->second, result);
        return copy;
    };
    auto saving = store->editMetadatas(edit);
    co_await std::move(saving);
}

}  // namespace gridlark

/*
 * Turns a row picked in the grid's reference dialog into an id with its label, or into nothing
 * when no row was picked.
 */
#include "data_editor/reference_row_value_source.h"

#include "data_editor/reference_selection_dialog.h"

#include <QPointer>
#include <QWidget>

namespace gridlark {

Task<std::optional<FormSuggestionItem>> StoreRowValueSource::pickReference(QObject* screen, QString sheet) {
    // A screen that is null or not a widget gives null here, and no dialog opens.
    QPointer<QWidget> parent = qobject_cast<QWidget*>(screen);
    if (!parent || !store_) co_return std::nullopt;
    grid::ReferenceSelectionFields fields;
    fields.store = store_;
    fields.columnReference = sheet;
    const std::optional<grid::ReferenceChoice> choice = co_await grid::showReferenceSelectionDialog(parent, fields);
    // "Clear" picks nothing: a value needs a row.
    if (!choice || choice->key.isEmpty()) co_return std::nullopt;
    co_return FormSuggestionItem{choice->key, choice->label.value_or(QString())};
}

}  // namespace gridlark

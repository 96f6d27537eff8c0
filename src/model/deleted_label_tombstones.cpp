/*
 * Copies labels out of a sheet's descriptor into the schema's records of deleted names, so it has
 * to run while the descriptor still holds them.
 */
#include "model/deleted_label_tombstones.h"

#include "model/sheet.h"

namespace gridlark {

void DeletedLabelTombstones::recordDeletedColumn(MetaDatas& metadatas, const QString& sheetCode,
                                                 const QString& columnCode, const QString& label) {
    if (label.isEmpty() || label == columnCode) return;
    // Keyed as "sheet.column"; recording the same column again replaces the earlier entry.
    metadatas.deletedColumns.insert_or_assign(sheetCode + u'.' + columnCode, DeletedLabel::today(label));
}

void DeletedLabelTombstones::recordDeletedSheet(MetaDatas& metadatas, const QString& sheetCode,
                                                const SheetDescriptor& sheet) {
    if (!sheet.label.isEmpty() && sheet.label != sheetCode) {
        metadatas.deletedSheets.insert_or_assign(sheetCode, DeletedLabel::today(sheet.label));
    }
    // Columns are recorded even when the sheet's own label was skipped.
    for (const auto& [code, column] : sheet.columns) recordDeletedColumn(metadatas, sheetCode, code, column.label);
    for (const auto& [code, column] : sheet.virtualColumns) {
        recordDeletedColumn(metadatas, sheetCode, code, column.label);
    }
}

}  // namespace gridlark

#pragma once
// The few reads that evaluation makes of a sheet's loaded rows, in one place.
#include "model/sheet_datas.h"

#include <QString>

#include <optional>

namespace gridlark::sheet_access {

inline const PersistentColumnMap& columns(const SheetDatas& sheet) { return sheet.columns; }
inline const VirtualColumnMap& virtualColumns(const SheetDatas& sheet) { return sheet.virtualColumns; }
inline const QString& primaryKeyColumn(const SheetDatas& sheet) { return sheet.primaryKeyColumn; }
// The row with that key, or null.
inline const SheetRow* row(const SheetDatas& sheet, const QString& key) { return sheet.getDataByPrimaryKey(key); }
// The row a reached cell stands for, in the given rows of its sheet: the row it was reached at
// when those are the rows it was found in, else the row with its key.
inline const SheetRow* row(const SheetDatas& sheet, const RequestResultCell& cell) {
    if (cell.source.get() == &sheet && cell.row >= 0 && cell.row < sheet.datas.size()) return &sheet.datas[cell.row];
    return sheet.getDataByPrimaryKey(cell.key);
}
// A reached cell that remembers where its row is.
inline RequestResultCell reached(const QString& sheetCode, const QString& key,
                                 const std::shared_ptr<const SheetDatas>& sheet, const SheetRow* row) {
    return RequestResultCell{sheetCode, key, sheet, row - sheet->datas.constData()};
}
// The raw text of a row's cell, absent when the row has no such cell.
inline std::optional<QString> raw(const SheetRow& row, const QString& column) { return row.text(column); }
// The position of a column among the sheet's columns, -1 when it has none of that code.
inline std::ptrdiff_t positionOf(const SheetDatas& sheet, const QString& column, size_t columnHash) {
    auto it = sheet.columns.find(column, columnHash);
    return it == sheet.columns.end() ? -1 : it - sheet.columns.begin();
}
// The raw text of a row's cell, given the column code's hash (QStringHasher) and its position
// among the sheet's columns (-1 when unknown). Rows usually hold their cells in column order, so
// the cell at that position is tried first: it saves a lookup.
inline std::optional<QString> raw(const SheetRow& row, const QString& column, size_t columnHash,
                                  std::ptrdiff_t position = -1) {
    return row.text(column, columnHash, position);
}
// The rows whose cell in `column` holds `key`, in row order (through the referenced-key index
// for a reference column).
inline QList<const SheetRow*> referencingRows(const SheetDatas& sheet, const QString& column, const QString& key) {
    return sheet.getDatasByForeignKey(column, key);
}

}  // namespace gridlark::sheet_access

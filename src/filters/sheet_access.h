#pragma once
// The few reads that evaluation makes of a sheet's loaded rows, in one place.
#include "store/front/sheet_datas.h"

#include <QString>

#include <optional>

namespace gridlark::sheet_access {

inline const PersistentColumnMap& columns(const SheetDatas& sheet) { return sheet.columns; }
inline const VirtualColumnMap& virtualColumns(const SheetDatas& sheet) { return sheet.virtualColumns; }
inline const QString& primaryKeyColumn(const SheetDatas& sheet) { return sheet.primaryKeyColumn; }
// The row with that key, or null.
inline const SheetRow* row(const SheetDatas& sheet, const QString& key) { return sheet.getDataByPrimaryKey(key); }
// The raw text of a row's cell, absent when the row has no such cell.
inline std::optional<QString> raw(const SheetRow& row, const QString& column) {
    auto it = row.find(column);
    if (it == row.end()) return std::nullopt;
    return it->second.rawValue();
}
// The rows whose cell in `column` holds `key`, in row order (through the referenced-key index
// for a reference column).
inline QList<const SheetRow*> referencingRows(const SheetDatas& sheet, const QString& column, const QString& key) {
    return sheet.getDatasByForeignKey(column, key);
}

}  // namespace gridlark::sheet_access

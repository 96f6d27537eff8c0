#include "model/cell_edit.h"

#include "model/sheet.h"

namespace gridlark {

namespace {

void setAlong(CellValues& values, const std::optional<CellValues>& alsoSet) {
    if (!alsoSet) return;
    for (auto it = alsoSet->begin(); it != alsoSet->end(); ++it) values[it->first] = it->second;
}

}  // namespace

CellValues editedRowValues(const CellEdit& edit, const QString& keyColumn, const std::optional<CellValues>& alsoSet) {
    CellValues values;
    values[keyColumn] = edit.key;
    values[edit.columnCode] = edit.text;
    setAlong(values, alsoSet);
    return values;
}

CellValues newRowValues(const CellEdit& edit, const PersistentColumnMap& columns,
                        const std::optional<CellValues>& alsoSet) {
    CellValues values;
    for (auto it = columns.begin(); it != columns.end(); ++it) values[it->first] = QString();
    values[edit.columnCode] = edit.text;
    setAlong(values, alsoSet);
    return values;
}

OrderedMap<QString, CustomFileState> withEditedFile(const CellEdit& edit, const PersistentColumnMap& columns,
                                                    OrderedMap<QString, CustomFileState> files) {
    if (!edit.file) return files;
    int position = 0;
    for (auto it = columns.begin(); it != columns.end(); ++it, ++position) {
        if (it->first != edit.columnCode) continue;
        files[QString::number(position)] = *edit.file;
        break;
    }
    return files;
}

}  // namespace gridlark

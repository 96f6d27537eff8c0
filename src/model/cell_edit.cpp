/*
 * Turns one committed cell edit into the values and files of a row write, for an existing row or a
 * new one.
 */
#include "model/cell_edit.h"

#include "model/sheet.h"

namespace gridlark {

namespace {

void cellEditSetAlong(RowValues& values, const RowValues& alsoSet) {
    for (auto it = alsoSet.begin(); it != alsoSet.end(); ++it) values[it->first] = it->second;
}

}  // namespace

RowValues editedRowValues(const CellEdit& edit, const QString& keyColumn, const RowValues& alsoSet) {
    RowValues values;
    values[keyColumn] = edit.key;
    values[edit.columnCode] = edit.text;
    // Applied last, so a value in alsoSet replaces the edited text, or even the key, when it names
    // the same column.
    cellEditSetAlong(values, alsoSet);
    return values;
}

RowValues newRowValues(const CellEdit& edit, const PersistentColumnMap& columns, const RowValues& alsoSet) {
    RowValues values;
    // Every column starts empty, so the new row has an entry for each; edit.key is not used.
    for (auto it = columns.begin(); it != columns.end(); ++it) values[it->first] = QString();
    values[edit.columnCode] = edit.text;
    cellEditSetAlong(values, alsoSet);
    return values;
}

OrderedMap<QString, CustomFileState> editedFiles(const CellEdit& edit) {
    OrderedMap<QString, CustomFileState> files;
    if (edit.file) files.insert_or_assign(edit.columnCode, *edit.file);
    return files;
}

}  // namespace gridlark

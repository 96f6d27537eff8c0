#pragma once
// One cell's edit as the grid makes it when an edit is committed, carried unchanged through the
// data screen to the store: the sheet, the row's key, the column's code, the text and the file.
#include "model/custom_file_state.h"
#include "model/row_values.h"
#include "platform/ordered_map.h"

#include <QString>
#include <optional>

namespace gridlark {

class PersistentColumnDescriptor;

struct CellEdit {
    QString sheet;  // the sheet's code
    QString key;    // the row's primary key; empty on a row still to create
    QString columnCode;
    QString text;                         // the cell's stored text
    std::optional<CustomFileState> file;  // a picture or document picked for the cell
};

// What an edit writes to its existing row: the key under `keyColumn`, the cell, and the cells set
// along with it (the linked references a choice empties).
RowValues editedRowValues(const CellEdit& edit, const QString& keyColumn, const RowValues& alsoSet = {});
// What an edit typed on a spare row creates: every column of the sheet empty but the edited cell
// and the cells set along with it.
RowValues newRowValues(const CellEdit& edit, const OrderedMap<QString, PersistentColumnDescriptor>& columns,
                       const RowValues& alsoSet = {});
// The edit's file, when it has one, under its column's code, as the store's row writes take files.
OrderedMap<QString, CustomFileState> editedFiles(const CellEdit& edit);

}  // namespace gridlark

#pragma once
// An edit of one row's cells: as the grid makes it when an edit is committed (a lone cell's edit
// is a row of one cell), or a whole row as a form, a list or a location save writes it. It is
// carried unchanged to the store's one entry for each kind of row write (createDatas,
// modifyDatas): its cells are the very row the queued record holds, the cache takes and the
// service's request is written from.
#include "model/custom_file_state.h"
#include "model/row_values.h"
#include "platform/ordered_map.h"

#include <QString>
#include <optional>

namespace gridlark {

struct RowEdit {
    QString sheet;                               // the sheet's code
    QString key;                                 // the row's primary key; empty on a row still to create, or
                                                 // when the cells carry it (a whole row)
    RowValues cells;                             // column code -> the cell's stored text, the cell edited first
    OrderedMap<QString, CustomFileState> files;  // a picture or document picked, by its cell's column code

    // The edit of one cell, with the file picked for it.
    static RowEdit ofCell(QString sheet, QString key, QString columnCode, QString text,
                          std::optional<CustomFileState> file = std::nullopt) {
        RowEdit edit{std::move(sheet), std::move(key), {}, {}};
        if (file) edit.files.insert_or_assign(columnCode, std::move(*file));
        edit.cells.insert_or_assign(std::move(columnCode), std::move(text));
        return edit;
    }
    // A whole row, column code -> text, its key (when it has one) among its cells under the
    // sheet's key column, with the files picked for it.
    static RowEdit ofRow(QString sheet, RowValues row, OrderedMap<QString, CustomFileState> files = {}) {
        return RowEdit{std::move(sheet), QString(), std::move(row), std::move(files)};
    }
    // The cell edited first (when the grid made the edit, the one the user typed or picked; the
    // others are set along with it): its column's code and its text; empty without cells.
    QString firstColumn() const { return cells.empty() ? QString() : cells.begin()->first; }
    QString firstText() const { return cells.empty() ? QString() : cells.begin()->second; }
};

}  // namespace gridlark

#pragma once
// One cell's edit as the grid makes it when an edit is committed, carried unchanged through the
// data screen to the store's typed writes, which take it as it is: the sheet, the row's key, the
// column's code, the text and the file.
#include "model/custom_file_state.h"

#include <QString>
#include <optional>

namespace gridlark {

struct CellEdit {
    QString sheet;  // the sheet's code
    QString key;    // the row's primary key; empty on a row still to create
    QString columnCode;
    QString text;                         // the cell's stored text
    std::optional<CustomFileState> file;  // a picture or document picked for the cell
};

}  // namespace gridlark

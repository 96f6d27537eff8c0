#pragma once
// The store's answer to a cell edit of the grid (FrontStore::writeCell): what the write did and
// what the grid is to show for it. The grid applies it to its own model; the screen only shows a
// refusal.
#include "model/ui_value.h"
#include "platform/ordered_map.h"

#include <QString>
#include <exception>
#include <optional>

namespace gridlark {

struct CellWriteAnswer {
    enum class Outcome {
        unchanged,  // nothing to write: a computed column, the same text, an empty spare row
        written,    // the row's cells were written
        created,    // a spare row's edit created a row
        refused,    // the store refused the write: `failure` says why
        keyless,    // the edited row has no key: it cannot be written here
    };
    struct Cell {
        UIValue value;
        std::optional<QString> label;  // a reference cell's label
    };

    Outcome outcome = Outcome::unchanged;
    std::exception_ptr failure;
    // The text the edited cell shows now; none keeps what the grid put there.
    std::optional<QString> shown;
    // The row the cells below are in: the edited row, or the first spare row where a creation
    // ended up.
    int row = -1;
    // By column code: when refused, the stored cells before the write (the edited one and those
    // set along with it); when created, every stored cell of the new row.
    OrderedMap<QString, Cell> cells;
    // The label of the reference written, shown with its key.
    std::optional<QString> label;
    // The new row was typed below the first spare row: it went to the end of the rows.
    bool movedToEnd = false;

    // Whether the store was asked to write (the grid then tells the viewer).
    bool attempted() const {
        return outcome == Outcome::written || outcome == Outcome::created || outcome == Outcome::refused;
    }
};

}  // namespace gridlark

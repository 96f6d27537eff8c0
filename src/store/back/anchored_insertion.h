#pragma once
// Where rows put back into a sheet go. Each row may name an anchor: the key of the row it stood
// before when it was recorded. A row ends immediately before its anchor, whether the anchor is a
// row of the sheet or another row of the same batch, and whatever the order in which the rows
// are given; rows anchored to the same row keep their given order. A row whose anchor cannot be
// reached (no anchor, an unknown key, a loop of anchors) is appended at the end, still before any
// appended row it names as anchor. No row is ever left out.
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace gridlark {

struct AnchoredRow {
    QString key;  // may be empty: such a row can be placed, but nothing can be anchored to it
    std::optional<QString> anchor;
};

struct AnchoredPlacement {
    // (row index, position of the row in the input), ascending by row index: inserting them in
    // this order, each at its index in the sheet as it then stands, leaves every row at its index.
    QList<std::pair<int, qsizetype>> inserts;
    // Positions in the input of the rows to append, in the order to append them.
    QList<qsizetype> appends;
};

// `existing`: each key of the sheet's current rows and its 0-based position (a repeated key
// keeps its last position).
AnchoredPlacement placeAnchoredRows(const QList<AnchoredRow>& rows, const QHash<QString, int>& existing);

}  // namespace gridlark

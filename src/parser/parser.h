#pragma once
// The schema outline: a spreadsheet's schema stored as a grid of text cells read as an indented
// outline (the column of a row's first non-empty cell is its depth). The rows the writer emits and
// the way each value is written are stored data shared by every build: change nothing lightly.
#include "model/sheet.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class QRegularExpression;

namespace gridlark {

// Rows of text cells; rows may have any length.
using Grid = QList<QStringList>;

// One row of the outline: a property (key and value) or a level (key alone, with the deeper rows
// under it as children).
struct ParserNode {
    QString name{};
    std::optional<QString> value{};      // set for a property
    std::vector<ParserNode> children{};  // only a level has children

    bool isLevel() const { return !value.has_value(); }
    bool isProperty() const { return value.has_value(); }
};

// Result of reading one row: its depth (-1 for an empty row) and the index of the next row to read.
struct ParserContext {
    int depth = -1;
    int next = 0;
};

struct DeletedLabels {
    DeletedLabelMap deletedSheets{};
    DeletedLabelMap deletedColumns{};  // by sheet code, "." and column code
};

class Parser {
public:
    // Reads row `index` and, for a level, its deeper rows into `nodes`. `depth` is the depth of
    // the enclosing level (-1 at the top).
    ParserContext parse(std::vector<ParserNode>& nodes, const Grid& grid, int index, int depth) const;
    // The whole grid as top-level nodes.
    std::vector<ParserNode> parseAll(const Grid& grid) const;

    // Throws NumberFormatError for a column width that is not a number or a range without row
    // numbers; nothing is returned then.
    SheetDescriptorMap parseDescriptors(const Grid& grid) const;
    QList<FormDescriptor> parseForms(const Grid& grid) const;
    QList<FormDescriptor> parseFormsInternal(const std::vector<ParserNode>& nodes) const;
    DeletedLabels parseDeletedLabels(const Grid& grid) const;

    Grid formatMetadatas(const MetaDatas& metaDatas) const;
    // Views of a sheet (with its code) go one column deeper than main views.
    void formatViews(Grid& grid, const std::optional<QString>& sheetCode, const QList<FormDescriptor>& views) const;
    void formatDeletedLabels(Grid& grid, const MetaDatas& metaDatas) const;

    static QString _encodeTombstone(const QString& key, const DeletedLabel& deleted);
    // Splits "yyyy-MM-dd:rest" into the date and the rest.
    static const QRegularExpression& _tombstoneDate();
};

}  // namespace gridlark

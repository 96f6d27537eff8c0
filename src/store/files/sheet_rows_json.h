#pragma once
// The rows of a sheet as the service gives them: one list of cell texts per row, in the sheet's
// column order, without a title row. Stored locally as a JSON array of arrays of strings.
#include <QByteArray>
#include <QList>
#include <QStringList>
#include <vector>

namespace gridlark {

using SheetGrid = QList<QStringList>;

// Below these sizes a sheet is read and its rows built on the UI thread: the work takes less
// than the trip to a worker thread and back.
inline constexpr qint64 kSheetSizeReadInPlace = 256 * 1024;  // bytes of the sheet file
inline constexpr qsizetype kSheetRowsBuiltInPlace = 2'000;

// Throws JsonParseError for text that is not JSON and JsonTypeError for JSON of another shape
// (anything but an array of arrays of strings).
SheetGrid parseSheetGrid(const QByteArray& text);
// The same, the errors naming the file the text was read from.
SheetGrid parseSheetFile(const QString& fileName, const QByteArray& text);
// Compact JSON, non-ASCII characters written as themselves.
QByteArray sheetGridToJson(const SheetGrid& grid);

// A grid's text as sheetGridToJson wrote it, with where each row's text begins in it.
struct SheetGridText {
    const SheetGrid& grid;
    const QByteArray& text;
    const std::vector<qint64>& rowStarts;
};
// The same text as sheetGridToJson, byte for byte, and where each of its rows begins
// (`rowStarts`, one per row). The rows `grid` shares with `before`'s grid (the very rows, as a
// copy made from it keeps those a change left alone) are copied from `before`'s text instead of
// being written again: one changed cell of a large sheet costs a copy of the text, not its
// writing. A `before` whose starts do not fit its grid and text lends nothing.
QByteArray sheetGridToJsonOver(const SheetGrid& grid, std::vector<qint64>& rowStarts,
                               const SheetGridText* before = nullptr);

}  // namespace gridlark

// Blocks of cells: selecting them, the clipboard (copy, cut, paste) and emptying them. A block is
// written through the screen's onCellsPasted, as one change: the checks of typing apply to every
// cell, and a refusal leaves every cell as it was.
#include "data_editor/viewer/sheet_grid.h"
#include "data_editor/viewer/sheet_grid_strips.h"

#include "ui/snack_bar_host.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>

namespace gridlark::grid {

namespace {

// A carriage return counts as well as a line feed because parseTabSeparated ends a row at either
// one; left unquoted, it would split the cell in two when pasted back.
bool clipboardCellNeedsQuotes(const QString& text) {
    for (const QChar c : text)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('"'))
            return true;
    return false;
}

}  // namespace

// Every row ends with a line feed, the last one too, so a single empty cell becomes one line break
// and still parses back as one row with one empty cell. A cell reading a"b goes out as "a""b".
QString tabSeparatedText(const QList<QStringList>& rows) {
    QString out;
    for (const QStringList& row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (i > 0) out += QLatin1Char('\t');
            const QString& cell = row.at(i);
            if (clipboardCellNeedsQuotes(cell)) {
                QString quoted = cell;
                quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
                out += QLatin1Char('"') + quoted + QLatin1Char('"');
            } else {
                out += cell;
            }
        }
        out += QLatin1Char('\n');
    }
    return out;
}

// Reads the text in one pass, building up a cell, then a row. Text that is empty gives no rows,
// while a lone line break gives one row with one empty cell, which pasteClipboard treats as a
// single empty value.
QList<QStringList> parseTabSeparated(const QString& text) {
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    bool cellStarted = false;  // something of the current row was read
    qsizetype i = 0;
    const qsizetype n = text.size();
    const auto endRow = [&] {
        row << cell;
        rows << row;
        row.clear();
        cell.clear();
        cellStarted = false;
    };
    while (i < n) {
        const QChar c = text.at(i);
        // A quote opens a quoted cell only while the cell is still empty, so 5" keeps its quote as
        // plain text. If the closing quote is missing, the rest of the text, tabs and line breaks
        // included, goes into this cell.
        if (c == QLatin1Char('"') && cell.isEmpty()) {
            // A quoted cell: up to the quote that is not doubled.
            ++i;
            while (i < n) {
                if (text.at(i) == QLatin1Char('"')) {
                    if (i + 1 < n && text.at(i + 1) == QLatin1Char('"')) {
                        cell += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                cell += text.at(i++);
            }
            // Without this flag, a quoted empty cell at the very end of the text would leave no
            // trace and its row would be dropped.
            cellStarted = true;
            continue;
        }
        if (c == QLatin1Char('\t')) {
            row << cell;
            cell.clear();
            // A tab promises another cell: "a" followed by a tab at the end of the text gives two
            // cells, the second one empty.
            cellStarted = true;
            ++i;
            continue;
        }
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            // A carriage return and line feed pair is one break; counted separately, it would put
            // an empty row after each row.
            if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) ++i;
            ++i;
            endRow();
            continue;
        }
        cell += c;
        cellStarted = true;
        ++i;
    }
    // Adds a last row that has no line break after it. After a final break all three conditions
    // are false, so no extra row appears.
    if (cellStarted || !cell.isEmpty() || !row.isEmpty()) endRow();
    return rows;
}

// ---- the selected block ------------------------------------------------------------------------------

std::optional<CellBlock> SheetGrid::selectionBlock() const {
    const Sheet& sheet = *fields_.sheet;
    if (selectedCell_) {
        const auto cell = parseCellKey(*selectedCell_);
        if (!cell) return std::nullopt;
        // Without an anchor the block is the current cell alone. The anchor may lie on any side of
        // it, hence the min and max: anchor (5, 4) and current cell (2, 6) give rows 2 to 5 and
        // columns 4 to 6.
        const CellMatch anchor = selectionAnchor_.value_or(CellMatch{cell->row, cell->column});
        return CellBlock{std::min(anchor.row, cell->row), std::max(anchor.row, cell->row),
                         std::min(anchor.column, cell->column), std::max(anchor.column, cell->column)};
    }
    if (selectedRow_) return CellBlock{*selectedRow_, *selectedRow_, 0, lastUsedColumn()};
    if (selectedColumn_) {
        int last = 0;
        // Searches upwards for the last row with data, so the block leaves out the empty rows
        // below it but keeps gaps in between. A column in a sheet without data gives row 0 only.
        for (int r = sheet.rowCount() - 1; r >= 0; --r) {
            if (sheet.rowHasData(r)) {
                last = r;
                break;
            }
        }
        return CellBlock{0, last, *selectedColumn_, *selectedColumn_};
    }
    return std::nullopt;
}

void SheetGrid::extendSelection(int row, int column) {
    const std::optional<CellMatch> current = currentCell();
    // The anchor is read before the move, since afterwards the current cell is already the new
    // end. Starting at (2, 1), extending to (4, 3) and then to (5, 3) keeps (2, 1) as the fixed
    // corner.
    const CellMatch anchor = selectionAnchor_.value_or(current.value_or(CellMatch{row, column}));
    moveCurrentCell(row, column);
    selectionAnchor_ = anchor;
    repaintAll();
}

// Pasting refuses the whole block when one of its columns fails this test, while clearing just
// skips such columns. A column type not listed here is refused.
bool SheetGrid::takesBlockValues(int column) const {
    if (isCellLocked(column)) return false;
    switch (fields_.sheet->getColumnConfig(column).type) {
    case ColumnType::text:
    case ColumnType::number:
    case ColumnType::date:
    case ColumnType::paragraph:
    case ColumnType::reference: return true;
    default:
        // Pictures, documents and annotations hold stored files and shapes, not typed text.
        return false;
    }
}

QString SheetGrid::copySelection() {
    const std::optional<CellBlock> block = selectionBlock();
    // With nothing selected the clipboard keeps what it held.
    if (!block) return QString();
    const Sheet& sheet = *fields_.sheet;
    QList<QStringList> rows;
    for (int r = block->firstRow; r <= block->lastRow; ++r) {
        QStringList row;
        // The text a user types, so that pasting it back gives the same value.
        for (int c = block->firstColumn; c <= block->lastColumn; ++c) row << sheet.editableText(r, c);
        rows << row;
    }
    const QString text = tabSeparatedText(rows);
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    return text;
}

void SheetGrid::reportBlockRefusal(const QString& message) {
    if (SnackBarHost* host = SnackBarHost::of(this))
        host->showMessage(message, SnackBarKind::failure, SnackBarHost::kFailureDuration);
}

Task<void> SheetGrid::pasteClipboard() {
    QPointer<SheetGrid> self(this);
    // The open edit is saved first, so that the comparison with the stored text below sees its
    // value. The grid may be destroyed during the wait, which is why self is tested before any
    // member is used again.
    if (editingCell_) co_await stopEditing();
    if (!self) co_return;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = clipboard ? clipboard->text() : QString();
    const QList<QStringList> values = parseTabSeparated(text);
    const std::optional<CellBlock> selected = selectionBlock();
    if (values.isEmpty() || !selected) co_return;
    // A single value fills the selected block; a block is written from its top-left cell.
    const bool fill = values.size() == 1 && values.first().size() == 1;
    int width = 0;
    // The widest line sets the width of the target. Lines of 3 and 1 cells pasted at row 5, column
    // 2 cover rows 5 to 6 and columns 2 to 4.
    for (const QStringList& row : values) width = std::max(width, int(row.size()));
    const CellBlock target = fill ? *selected
                                  : CellBlock{selected->firstRow, selected->firstRow + int(values.size()) - 1,
                                              selected->firstColumn, selected->firstColumn + width - 1};
    // This reference is for use before writeBlock only: the grid can receive other fields during
    // that wait, and the sheet may then be gone.
    const Sheet& sheet = *fields_.sheet;
    const AppLocalizations& loc = gridLoc(this);
    // All columns and rows are checked before the first edit is built, so a refusal writes
    // nothing. The slot bound is tested first, which keeps takesBlockValues from being asked about
    // a column past the end.
    for (int c = target.firstColumn; c <= target.lastColumn; ++c) {
        if (c >= sheet.columnSlots() || !takesBlockValues(c)) {
            reportBlockRefusal(loc.gridPasteColumnRefused(sheet.getColumnName(c)));
            co_return;
        }
    }
    // Pasting adds no rows: each target row must already exist and have a primary key.
    for (int r = target.firstRow; r <= target.lastRow; ++r) {
        if (r >= sheet.rowCount() || !rowPrimaryKey(r)) {
            reportBlockRefusal(loc.gridPasteBelowData());
            co_return;
        }
    }
    QList<PastedCell> cells;
    for (int r = target.firstRow; r <= target.lastRow; ++r) {
        for (int c = target.firstColumn; c <= target.lastColumn; ++c) {
            const QStringList& line = values.at(fill ? 0 : r - target.firstRow);
            const int at = fill ? 0 : c - target.firstColumn;
            // A line shorter than the widest one is filled up with empty text, so the cells it
            // does not reach are emptied.
            const QString typed = at < line.size() ? line.at(at) : QString();
            // The typed form turns into the stored one as it does in the edit field (a French
            // decimal comma, the user's date pattern).
            UIValue value = sheet.getCell(r, c);
            value.setUserEnteredValue(typed);
            // Both sides are in stored form, so a value that is merely typed differently counts as
            // unchanged. If no cell differs, writeBlock returns without calling the owner.
            if (value.rawValue() == sheet.rawText(r, c)) continue;
            cells << PastedCell{r, c, gridCellEditOf(sheet, r, c, value.rawValue())};
        }
    }
    co_await writeBlock(std::move(cells));
    if (!self) co_return;
    // The pasted block stays selected.
    selectionAnchor_.reset();
    // The current cell goes to the bottom-right corner and the anchor is set to the top-left one
    // after the move, so that selectionBlock spans the whole target.
    moveCurrentCell(target.lastRow, target.lastColumn);
    selectionAnchor_ = CellMatch{target.firstRow, target.firstColumn};
    repaintAll();
}

Task<void> SheetGrid::clearSelection() {
    QPointer<SheetGrid> self(this);
    if (editingCell_) co_await stopEditing();
    if (!self) co_return;
    const std::optional<CellBlock> block = selectionBlock();
    if (!block) co_return;
    const Sheet& sheet = *fields_.sheet;
    QList<PastedCell> cells;
    for (int r = block->firstRow; r <= block->lastRow; ++r) {
        // Rows without a primary key are passed over here, where pasting would refuse the block; a
        // whole selected column may well contain some.
        if (!rowPrimaryKey(r)) continue;
        for (int c = block->firstColumn; c <= block->lastColumn; ++c) {
            // The key, computed columns, files and shapes are left as they are.
            if (!takesBlockValues(c) || sheet.rawTextIsEmpty(r, c)) continue;
            cells << PastedCell{r, c, gridCellEditOf(sheet, r, c, QString())};
        }
    }
    co_await writeBlock(std::move(cells));
}

Task<void> SheetGrid::cutSelection() {
    // Copying has to come first, while the cells still hold their text. Cells that may not be
    // emptied are copied too, but stay as they are.
    copySelection();
    co_await clearSelection();
}

Task<void> SheetGrid::writeBlock(QList<PastedCell> cells) {
    if (cells.isEmpty() || !fields_.callbacks.onCellsPasted) co_return;
    QPointer<SheetGrid> self(this);
    const Notify notify = structureNotifier();
    // Local copies keep the sheet and the list that the edits were made on, even if the grid gets
    // new fields during the call.
    const SheetPtr sheet = fields_.sheet;
    const SheetList sheets = fields_.sheets;
    const QString name = QStringLiteral("onCellsPasted");
    // The screen reports a refusal itself and reloads the grid either way.
    const std::function<Task<void>()> call = [&]() -> Task<void> {
        // The lambda captures this function's locals by reference; they stay alive because
        // writeBlock is suspended on callBack until the call ends.
        co_await fields_.callbacks.onCellsPasted(sheets, sheet, cells, notify);
    };
    co_await callBack(name, call);
    if (!self) co_return;
    repaintAll();
}

// ---- the cell menu ------------------------------------------------------------------------------------

void SheetGrid::showCellContextMenu(int row, int column, QPoint globalPoint) {
    // A click outside the selected block selects the cell clicked; inside it, the block stays.
    const std::optional<CellBlock> block = selectionBlock();
    // With a whole row or column selected, the clicked cell is selected even though the block
    // contains it, so the menu's actions apply to that cell alone.
    if (!block || !block->contains(row, column) || selectedRow_ || selectedColumn_) {
        finishEditing();
        selectionAnchor_.reset();
        selectCell(row, column, false);
    }
    const AppLocalizations& loc = gridLoc(this);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("cellMenu"));
    const auto entry = [&](const QString& icon, const QString& text, QKeySequence keys, std::function<void()> action) {
        // The lines below take the menu's last action to be the one just added, so nothing may be
        // added in between.
        addMenuEntry(menu, icon, text, {}, std::move(action));
        // The keys are shown beside the entry; the grid itself answers them.
        menu->actions().last()->setShortcut(keys);
        menu->actions().last()->setShortcutContext(Qt::WidgetShortcut);
    };
    entry(QStringLiteral("content_cut"), loc.gridCut(), QKeySequence::Cut, [this] { spawn(cutSelection()); });
    entry(QStringLiteral("content_copy"), loc.gridCopy(), QKeySequence::Copy, [this] { copySelection(); });
    entry(QStringLiteral("content_paste"), loc.gridPaste(), QKeySequence::Paste, [this] { spawn(pasteClipboard()); });
    entry(QStringLiteral("backspace"), loc.gridClearCells(), QKeySequence(Qt::Key_Delete),
          [this] { spawn(clearSelection()); });
    menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 8px 16px 8px 8px; }"));
    popupMenu(menu, globalPoint);
}

}  // namespace gridlark::grid

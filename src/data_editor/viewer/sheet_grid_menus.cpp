// The headers' actions: row and column selection, resizing, context menus and what they start.
#include "data_editor/viewer/sheet_grid.h"
#include "data_editor/viewer/sheet_grid_strips.h"

#include "ui/confirm_dialog.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QMenu>
#include <QScreen>

namespace gridlark::grid {

// ---- headers --------------------------------------------------------------------------------------------

void SheetGrid::toggleRowSelection(int row) {
    // The edit is ended by a spawned task, so the lines below do not wait for its outcome.
    if (editingCell_) spawn(stopEditing());
    selectionAnchor_.reset();
    // Toggling the selected row clears it together with the selected cell. Any other row takes
    // over from whatever was selected before: the cell, the column and the block's anchor are all
    // dropped, so row and column are not marked together.
    if (selectedRow_ == row) {
        selectedRow_.reset();
        selectedCell_.reset();
    } else {
        selectedRow_ = row;
        selectedCell_.reset();
        selectedColumn_.reset();
    }
    repaintAll();
    // Called when the row ends up selected. After a toggle off, selectedRow_ is empty and an empty
    // optional compares unequal to a number, so nothing is reported.
    if (selectedRow_ == row && fields_.onCellSelected) fields_.onCellSelected(QString());
}

// The counterpart of toggleRowSelection with row and column exchanged; a change to the rules of
// one belongs in the other too.
void SheetGrid::toggleColumnSelection(int column) {
    if (editingCell_) spawn(stopEditing());
    selectionAnchor_.reset();
    if (selectedColumn_ == column) {
        selectedColumn_.reset();
        selectedCell_.reset();
    } else {
        selectedColumn_ = column;
        selectedCell_.reset();
        selectedRow_.reset();
    }
    repaintAll();
    if (selectedColumn_ == column && fields_.onCellSelected) fields_.onCellSelected(QString());
}

// Keeps the width at the start, so that endResize can tell a real change from a mere press on the
// handle, and the pointer's x, from which moveResize takes its first difference.
void SheetGrid::beginResize(int column, double x) {
    resizingColumn_ = column;
    resizeStartWidth_ = storedColumnWidth(column);
    resizeLastX_ = x;
}

// Adds the distance since the previous move, not since the press: positions 200, 215 and 210 ask
// for 15 more and then 5 less. That is why resizeLastX_ must be brought forward on every call.
// Without a drag in progress it does nothing.
void SheetGrid::moveResize(double x) {
    if (!resizingColumn_) return;
    const int c = *resizingColumn_;
    // During the drag the new width goes into the grid's own columnWidths_; the sheet is given it
    // once, in endResize.
    columnWidths_[c] = clampStoredWidth(storedColumnWidth(c), x - resizeLastX_);
    resizeLastX_ = x;
    // A new width changes the total width and shifts the columns to the right of it, so the scroll
    // ranges, the visible range and the place of an open edit field are all brought up to date
    // before the repaint.
    updateScrollRanges();
    calculateVisibleRange(true);
    placeEditField();
    repaintAll();
}

void SheetGrid::endResize() {
    if (!resizingColumn_) return;
    const int c = *resizingColumn_;
    const double width = storedColumnWidth(c);
    // A press and release without a net change touches neither the sheet nor the callback. A
    // column dragged out and back to exactly its first width counts as unchanged too.
    if (resizeStartWidth_ && width != *resizeStartWidth_) {
        fields_.sheet->setColumnWidth(c, width);
        if (fields_.callbacks.onColumnWidthChanged)
            spawn(fields_.callbacks.onColumnWidthChanged(fields_.sheet, c, width));
    }
    // Cleared whether or not the width changed: the column headers take a set resizingColumn_ for
    // a running drag and would go on resizing with the next mouse moves.
    resizingColumn_.reset();
    resizeStartWidth_.reset();
}

// Adds one entry whose icon name also serves as the action's object name. An invalid color, which
// callers pass as {}, gives a grey icon and the ordinary text colour.
void SheetGrid::addMenuEntry(QMenu* menu, const QString& icon, const QString& text, QColor color,
                             std::function<void()> action) {
    QAction* a = menu->addAction(materialIcon(icon, color.isValid() ? color : kGrey700, 16), text);
    a->setObjectName(icon);
    if (color.isValid() && color == kRed) {
        // The entry's text takes the colour of its icon (red for removals).
        a->setProperty("danger", true);
    }
    // The grid is the context of the connection, so Qt drops it when the grid is destroyed and an
    // action that captured `this` is not run afterwards.
    connect(a, &QAction::triggered, this, std::move(action));
}

void SheetGrid::popupMenu(QMenu* menu, QPointF at) {
    finishEditing();
    if (menu_) menu_->close();
    menu_ = menu;
    // The menu deletes itself once closed, which is why the callers allocate it and do not delete
    // it. As popup() returns at once, the entries run later, through their connections.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(at.toPoint());
}

namespace {
QSizeF screenSizeOf(const QWidget* w) {
    const QScreen* s = w->screen();
    // A widget without a screen gets a fixed size, so that the menu position can still be clamped.
    return s ? QSizeF(s->geometry().size()) : QSizeF(kFallbackWindowWidth, kFallbackWindowHeight);
}
}  // namespace

void SheetGrid::showRowContextMenuAtPosition(int row, QPoint globalPoint) {
    if (!fields_.sheet->rowHasData(row)) return;
    const AppLocalizations& loc = gridLoc(this);
    // The size is a fixed figure because the point is worked out before the menu has any entries;
    // adding entries may call for a larger one. The column menu does the same with 200 by 160.
    const QPointF at = clampMenuPoint(globalPoint, screenSizeOf(this), QSizeF(150, 60));
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rowMenu"));
    // A row with an empty key gets no PDF entry, just the removal. The key is copied into the
    // action, which therefore works with the key the row had when the menu was opened.
    const QString key = primaryKeyValue(row);
    if (!key.isEmpty()) {
        addMenuEntry(menu, QStringLiteral("picture_as_pdf"), loc.generatePdf(), {}, [this, key] {
            if (fields_.callbacks.onGeneratePdf) fields_.callbacks.onGeneratePdf(fields_.sheet, key);
        });
    }
    addMenuEntry(menu, QStringLiteral("delete"), loc.removeRow(), kRed, [this, row] { spawn(performRowRemoval(row)); });
    menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 8px 16px 8px 8px; }"));
    popupMenu(menu, at);
}

void SheetGrid::showRowContextMenuFromIcon(int row) {
    if (!fields_.sheet->rowHasData(row)) return;
    const QSizeF screen = screenSizeOf(this);
    // The header's top in the strip is the row's place in the whole sheet less the vertical
    // scroll; mapToGlobal then turns it into the screen coordinates that the menu functions
    // expect.
    const QPointF header = rowHeaders_->mapToGlobal(QPointF(0, row * kRowHeight - scrollOffset().y()));
    const QPointF at = rowMenuFromHeader(header, screen);
    showRowContextMenuAtPosition(row, at.toPoint());
}

// A right click passes the pointer's position. A double click passes none, and the menu is then
// placed by the column's header. A column slot without a configuration gets no menu.
void SheetGrid::showColumnContextMenu(int column, std::optional<QPoint> globalPoint) {
    if (!fields_.sheet->hasColumnConfig(column)) return;
    if (globalPoint) {
        showColumnContextMenuAtPosition(column, *globalPoint);
    } else {
        showColumnContextMenuFromIcon(column);
    }
}

void SheetGrid::showColumnContextMenuFromIcon(int column) {
    const QSizeF screen = screenSizeOf(this);
    const Columns cols = columnGeometry();
    const QPointF header = columnHeaders_->mapToGlobal(QPointF(cols.left(column) - scrollOffset().x(), 0));
    showColumnContextMenuAtPosition(column, columnMenuFromHeader(header, screen).toPoint());
}

void SheetGrid::showColumnContextMenuAtPosition(int column, QPoint globalPoint) {
    const Sheet& sheet = *fields_.sheet;
    if (!sheet.hasColumnConfig(column)) return;
    const AppLocalizations& loc = gridLoc(this);
    const QPointF at = clampMenuPoint(globalPoint, screenSizeOf(this), QSizeF(200, 160));
    // One pass finds the first and last column of each kind, with -1 where a kind is absent;
    // unconfigured slots are skipped. With stored columns in slots 0 to 2, slot 3 empty and
    // virtual ones in 4 and 5, the results are 0, 2, 4 and 5. Column 2 then gets "move left" but
    // not "move right", and column 4 the reverse.
    int firstStored = -1, lastStored = -1, firstVirtual = -1, lastVirtual = -1;
    for (int c = 0; c < sheet.columnSlots(); ++c) {
        if (!sheet.hasColumnConfig(c)) continue;
        if (sheet.getColumnConfig(c).isVirtual) {
            if (firstVirtual < 0) firstVirtual = c;
            lastVirtual = c;
        } else {
            if (firstStored < 0) firstStored = c;
            lastStored = c;
        }
    }
    const ColumnConfig config = sheet.getColumnConfig(column);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("columnMenu"));
    // Makes an action that owns copies of its arguments, since it runs after this function has
    // returned. For additions the index is where the new column goes: `column` for before, `column
    // + 1` for after.
    const auto callback = [this](QString which, int index) {
        return [this, which, index] { spawn(runColumnCallback(which, index)); };
    };
    if (!config.isVirtual) {
        // Just the last stored column offers a virtual one, so that a virtual column added from
        // here lands behind all stored ones.
        if (column == lastStored) {
            addMenuEntry(menu, QStringLiteral("add_box"), loc.addVirtualColumnAfter(), kPurple,
                         callback(QStringLiteral("virtualAdd"), column + 1));
            menu->addSeparator();
        }
        addMenuEntry(menu, QStringLiteral("add_circle_outline"), loc.addColumnBefore(), {},
                     callback(QStringLiteral("add"), column));
        addMenuEntry(menu, QStringLiteral("add_circle"), loc.addColumnAfter(), {},
                     callback(QStringLiteral("add"), column + 1));
        addMenuEntry(menu, QStringLiteral("edit"), loc.editColumn(), {}, callback(QStringLiteral("edit"), column));
        if (firstStored >= 0 && firstStored < column)
            addMenuEntry(menu, QStringLiteral("arrow_back"), loc.moveLeft(), {},
                         [this, column] { spawn(performColumnMove(column, QStringLiteral("left"), false)); });
        if (lastStored > column)
            addMenuEntry(menu, QStringLiteral("arrow_forward"), loc.moveRight(), {},
                         [this, column] { spawn(performColumnMove(column, QStringLiteral("right"), false)); });
        // The primary key column has no delete entry. Virtual columns, below, are not tested for
        // this.
        if (!config.isPrimaryKey)
            addMenuEntry(menu, QStringLiteral("delete"), loc.deleteColumn(), kRed,
                         [this, column] { spawn(deleteColumnAsked(column)); });
    } else {
        addMenuEntry(menu, QStringLiteral("add_box_outlined"), loc.addVirtualColumnBefore(), kPurple,
                     callback(QStringLiteral("virtualAdd"), column));
        addMenuEntry(menu, QStringLiteral("add_box"), loc.addVirtualColumnAfter(), kPurple,
                     callback(QStringLiteral("virtualAdd"), column + 1));
        if (firstVirtual >= 0 && firstVirtual < column)
            addMenuEntry(menu, QStringLiteral("arrow_back"), loc.moveLeft(), kPurple,
                         [this, column] { spawn(performColumnMove(column, QStringLiteral("left"), true)); });
        if (lastVirtual > column)
            addMenuEntry(menu, QStringLiteral("arrow_forward"), loc.moveRight(), kPurple,
                         [this, column] { spawn(performColumnMove(column, QStringLiteral("right"), true)); });
        menu->addSeparator();
        addMenuEntry(menu, QStringLiteral("edit"), loc.editColumn(), {}, callback(QStringLiteral("edit"), column));
        addMenuEntry(menu, QStringLiteral("delete"), loc.deleteColumn(), kRed,
                     [this, column] { spawn(deleteColumnAsked(column)); });
    }
    popupMenu(menu, at);
}

// Picks the callback by name; anything other than "add" or "virtualAdd" means editing. The sheet
// is not changed here, so the result of callBack is not needed, unlike in the removals and moves
// below.
Task<void> SheetGrid::runColumnCallback(QString which, int column) {
    const GridCallbacks& cb = fields_.callbacks;
    const auto& fn = which == QLatin1String("add")          ? cb.onColumnAdded
                     : which == QLatin1String("virtualAdd") ? cb.onVirtualColumnAdded
                                                            : cb.onColumnEdited;
    const QString name = which == QLatin1String("add")          ? QStringLiteral("onColumnAdded")
                         : which == QLatin1String("virtualAdd") ? QStringLiteral("onVirtualColumnAdded")
                                                                : QStringLiteral("onColumnEdited");
    if (!fn) co_return;
    const Notify notify = structureNotifier();
    // The lambda refers to locals of this coroutine. They stay alive in its frame because callBack
    // is awaited to its end.
    const std::function<Task<void>()> call = [&]() -> Task<void> {
        co_await fn(fields_.sheets, fields_.sheet, column, notify);
    };
    co_await callBack(name, call);
}

// Asks the callback first and changes the sheet afterwards, so that a failed removal needs no
// undoing. Without a callback the row is removed at once. The local `sheet` keeps the work on the
// same sheet even if the grid is given another one meanwhile.
Task<void> SheetGrid::performRowRemoval(int row) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    if (fields_.callbacks.onRowRemoved) {
        const Notify notify = structureNotifier();
        const QString name = QStringLiteral("onRowRemoved");
        const std::function<Task<void>()> call = [&]() -> Task<void> {
            co_await fields_.callbacks.onRowRemoved(fields_.sheets, sheet, row, notify);
        };
        const bool done = co_await callBack(name, call);
        // A removal the screen refused leaves the row where the store keeps it.
        if (!done) co_return;
    }
    // The grid may have been destroyed during the wait; the QPointer is then null and no member
    // may be touched.
    if (!self) co_return;
    sheet->removeRowShift(row);
    selectedRow_.reset();
    selectedCell_.reset();
    repaintAll();
}

Task<void> SheetGrid::deleteColumnAsked(int column) {
    QPointer<SheetGrid> self(this);
    const AppLocalizations& loc = gridLoc(this);
    ConfirmRequest request{loc.deleteColumn(), loc.deleteColumnQuestion(fields_.sheet->getColumnName(column)),
                           loc.gridDelete(), loc.gridCancel(), true};
    const bool yes = co_await confirm(this, request);
    // The answer counts only if the grid is still there when the dialog closes.
    if (!self || !yes) co_return;
    co_await performColumnDeletion(column);
}

// Deletes without a question, which is the part of deleteColumnAsked. The order is that of
// performRowRemoval: callback, check that the grid still exists, then the sheet.
Task<void> SheetGrid::performColumnDeletion(int column) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    if (fields_.callbacks.onColumnDeleted) {
        const Notify notify = structureNotifier();
        const QString name = QStringLiteral("onColumnDeleted");
        const std::function<Task<void>()> call = [&]() -> Task<void> {
            co_await fields_.callbacks.onColumnDeleted(fields_.sheets, sheet, column, notify);
        };
        const bool done = co_await callBack(name, call);
        if (!done) co_return;
    }
    if (!self) co_return;
    sheet->deleteColumn(column);
    selectedColumn_.reset();
    selectedCell_.reset();
    repaintAll();
}

Task<void> SheetGrid::performColumnMove(int column, QString direction, bool isVirtual) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    // Virtual and stored columns report their moves through different callbacks; the change to the
    // sheet further down is the same for both.
    const auto& fn = isVirtual ? fields_.callbacks.onVirtualColumnMoved : fields_.callbacks.onColumnMoved;
    const Notify notify = structureNotifier();
    if (fn) {
        const QString name = isVirtual ? QStringLiteral("onVirtualColumnMoved") : QStringLiteral("onColumnMoved");
        const std::function<Task<void>()> call = [&]() -> Task<void> {
            co_await fn(fields_.sheets, sheet, column, direction, notify);
        };
        const bool done = co_await callBack(name, call);
        if (!done) co_return;
    }
    if (!self) co_return;
    sheet->moveColumn(column, direction);
    // The selection follows the column to its new slot: column 4 becomes 3 when moved left and 5
    // when moved right. Any direction other than "left" counts as right.
    selectedColumn_ = direction == QLatin1String("left") ? column - 1 : column + 1;
    selectedCell_.reset();
    repaintAll();
}

// Turns whatever a callback throws into a logged message and false, by which the callers know to
// leave the sheet alone. `call` is taken by value for a reason: a lambda coroutine reads its
// captures from the lambda object, which must therefore outlast the await, as the copy in this
// frame does.
Task<bool> SheetGrid::callBack(QString name, std::function<Task<void>()> call) {
    try {
        co_await call();
        co_return true;
    } catch (...) {
        Logger::debug(QStringLiteral("Error in %1 callback: ").arg(name) + errorText(std::current_exception()));
    }
    co_return false;
}

}  // namespace gridlark::grid

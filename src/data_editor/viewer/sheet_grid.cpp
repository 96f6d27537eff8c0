// The grid itself: construction, accessors, layout, scrolling and the keyboard.
#include "data_editor/viewer/sheet_grid.h"
#include "data_editor/viewer/sheet_grid_strips.h"

#include "store/front/front_store.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>

namespace gridlark::grid {

// ---- the grid ----------------------------------------------------------------------------------------

SheetGrid::SheetGrid(SheetGridFields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
    setObjectName(QStringLiteral("sheetGrid"));
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // The grid places these children by hand in layoutChildren; no Qt layout is involved, so a new
    // child needs its own geometry there.
    body_ = new SheetGridBody(this);
    rowHeaders_ = new SheetGridRowHeaders(this);
    columnHeaders_ = new SheetGridColumnHeaders(this);
    corner_ = new QToolButton(this);
    corner_->setObjectName(QStringLiteral("navigationMenu"));
    corner_->setIcon(materialIcon(QStringLiteral("menu"), kGrey700, 18));
    corner_->setAutoRaise(true);
    corner_->setStyleSheet(QStringLiteral("QToolButton { background: #EEEEEE; border: 1px solid #E0E0E0; }"));
    // A click on the button leaves the keyboard focus where it is, so the arrow keys keep working
    // on the grid afterwards.
    corner_->setFocusPolicy(Qt::NoFocus);
    connect(corner_, &QToolButton::clicked, this, [this] {
        finishEditing();
        const AppLocalizations& loc = gridLoc(this);
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("navigationMenuPopup"));
        // The menu deletes itself when it closes, which is why a click builds a new one instead of
        // keeping one for reuse.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        addMenuEntry(menu, QStringLiteral("first_page"), loc.goToFirstRow(), {}, [this] { goToFirstRow(); });
        addMenuEntry(menu, QStringLiteral("last_page"), loc.goToLastRow(), {}, [this] { goToLastRow(); });
        menu->addSeparator();
        addMenuEntry(menu, QStringLiteral("search"), loc.searchCells(), {}, [this] { toggleSearch(); });
        menu_ = menu;
        // popup() returns at once, without an event loop of its own, and the menu opens just below
        // the button.
        menu->popup(corner_->mapToGlobal(QPoint(0, corner_->height())));
    });
    filler_ = new QWidget(this);
    filler_->setAutoFillBackground(true);
    QPalette fp = filler_->palette();
    fp.setColor(QPalette::Window, QColor::fromRgba(0xFFEEEEEE));
    filler_->setPalette(fp);
    vbar_ = new QScrollBar(Qt::Vertical, this);
    vbar_->setObjectName(QStringLiteral("verticalBar"));
    hbar_ = new QScrollBar(Qt::Horizontal, this);
    hbar_->setObjectName(QStringLiteral("horizontalBar"));
    // The wheel code multiplies by these steps too, so changing them changes how far a wheel notch
    // scrolls.
    vbar_->setSingleStep(int(kRowHeight));
    hbar_->setSingleStep(40);
    // A changed bar value leads to onScrolled whether it came from a drag, the wheel, a key or a
    // range that shrank below it. Code that scrolls therefore just sets the bar and needs no
    // repaint of its own.
    connect(vbar_, &QScrollBar::valueChanged, this, [this] { onScrolled(); });
    connect(hbar_, &QScrollBar::valueChanged, this, [this] { onScrolled(); });
    overlay_ = new SheetGridEditOverlay(this);
    searchPanel_ = new SheetGridSearchPanel(this);
    // The widths come before updateScrollRanges, which adds them up for the horizontal range.
    loadColumnWidths();
    // The pair order arrives later through a coroutine; until then pairOrderLoaded_ tells that the
    // two maps are not filled yet.
    spawn(loadPairOrder());
    if (fields_.initialSelectedCell) selectedCell_ = fields_.initialSelectedCell;
    updateScrollRanges();
    calculateVisibleRange(true);
}

// The flag is cleared through its pointer, so a holder of the same flag can still read that the
// grid is gone.
SheetGrid::~SheetGrid() { *alive_ = false; }

QMenu* SheetGrid::openMenu() const { return menu_; }
// Null while no field is shown. isVisible() is also false while the grid or its window is hidden,
// even if the overlay itself was not closed.
QLineEdit* SheetGrid::editField() const { return overlay_->isVisible() ? overlay_->field : nullptr; }
QWidget* SheetGrid::editOverlay() const { return overlay_; }
QWidget* SheetGrid::body() const { return body_; }
QWidget* SheetGrid::rowHeaders() const { return rowHeaders_; }
QWidget* SheetGrid::columnHeaders() const { return columnHeaders_; }
QWidget* SheetGrid::searchPanel() const { return searchPanel_; }
QLineEdit* SheetGrid::searchField() const { return searchPanel_->field; }
QString SheetGrid::searchStatus() const {
    // isVisibleTo asks whether the position would show if the panel did, so the result is the same
    // while the whole window is hidden. The position follows the status after one space.
    return searchPanel_->status->text() + (searchPanel_->position->isVisibleTo(searchPanel_)
                                               ? QLatin1Char(' ') + searchPanel_->position->text()
                                               : QString());
}

QPointF SheetGrid::scrollOffset() const { return QPointF(hbar_->value(), vbar_->value()); }

// The map holds just the columns with a width stored in the sheet; the others get the default
// here.
double SheetGrid::storedColumnWidth(int column) const { return columnWidths_.value(column, kDefaultColumnWidth); }

// Reference columns are drawn wider than their stored width. Geometry has to use this width, while
// the stored one stays free of the extra.
double SheetGrid::shownColumnWidth(int column) const {
    const bool reference = fields_.sheet->getColumnConfig(column).type == ColumnType::reference;
    return storedColumnWidth(column) + (reference ? kReferenceExtraWidth : 0);
}

// The widths are indexed by column number, one for each slot. They are computed anew on each call,
// so a caller needing several positions should keep the result, as cellCenter does.
Columns SheetGrid::columnGeometry() const {
    Columns cols;
    const int slotCount = fields_.sheet->columnSlots();
    cols.widths.reserve(size_t(slotCount));
    for (int c = 0; c < slotCount; ++c) cols.widths.push_back(shownColumnWidth(c));
    return cols;
}

// The point is in the body's coordinates, with the scroll offset taken off: a cell scrolled out
// above or to the left gives negative values. Call ensureCellVisible first when the point has to
// lie on screen.
QPoint SheetGrid::cellCenter(int row, int column) const {
    const Columns cols = columnGeometry();
    const QPointF offset = scrollOffset();
    return QPointF(cols.left(column) + cols.width(column) / 2 - offset.x(), row * kRowHeight + 16 - offset.y())
        .toPoint();
}

// Only the vertical offset is taken off, because the row headers do not move sideways; the column
// headers below do the reverse.
QPoint SheetGrid::rowHeaderCenter(int row) const {
    return QPointF(kRowHeaderWidth / 2 - 10, row * kRowHeight + 16 - scrollOffset().y()).toPoint();
}

QPoint SheetGrid::columnHeaderCenter(int column) const {
    const Columns cols = columnGeometry();
    return QPointF(cols.left(column) + cols.width(column) / 2 - 20 - scrollOffset().x(), 16).toPoint();
}

// The point lies 2 pixels inside the column's right edge. A column starting at 100, 80 wide, with
// the view scrolled by 30, gives 100 + 80 - 2 - 30 = 148.
QPoint SheetGrid::columnResizeHandle(int column) const {
    const Columns cols = columnGeometry();
    return QPointF(cols.left(column) + cols.width(column) - 2 - scrollOffset().x(), 16).toPoint();
}

void SheetGrid::setFields(SheetGridFields fields) {
    // The former fields are kept for comparison; everything called from here on already reads the
    // new ones.
    const SheetGridFields old = std::exchange(fields_, std::move(fields));
    // The selection is replaced only when the given initial cell differs from the one given
    // before. Passing the same fields again thus keeps the cell the user has moved to since.
    if (fields_.initialSelectedCell != old.initialSelectedCell) selectedCell_ = fields_.initialSelectedCell;
    const bool otherSheet = fields_.sheet != old.sheet;
    if (otherSheet) {
        loadColumnWidths();
        spawn(loadPairOrder());
        // A number noted before this point no longer matches, which tells the former sheet from
        // this one.
        ++sheetGeneration_;
        dotColors_.clear();
        updateScrollRanges();
        // Forced, because two sheets can give the same range of rows and columns while their cells
        // differ.
        calculateVisibleRange(true);
        if (searchVisible_ && !searchPanel_->field->text().isEmpty()) {
            // The search waits for a frame, and the panel may be closed in the meantime, hence the
            // second look at searchVisible_.
            afterFrame(this, [this] {
                if (searchVisible_) performSearch(true);
            });
        }
        afterFrame(this, [this] {
            // The bar is read when the callback runs, not when it is queued. A negative target
            // means that the position can stay.
            const double target = shrinkScrollTarget(vbar_->value(), windowSize().height(), fields_.sheet->rowCount());
            if (target >= 0) vbar_->setValue(int(target));
        });
    }
    repaintAll();
}

// This is the size of the top-level window, not of the body, so the visible range does not depend
// on the body having been laid out. A window without a size gets the fallback.
QSizeF SheetGrid::windowSize() const {
    const QWidget* w = window();
    if (!w || w->width() <= 0 || w->height() <= 0) return {kFallbackWindowWidth, kFallbackWindowHeight};
    return w->size();
}

void SheetGrid::loadColumnWidths() {
    columnWidths_.clear();
    const QMap<int, double> widths = fields_.sheet->columnWidths();
    for (auto it = widths.cbegin(); it != widths.cend(); ++it) columnWidths_.insert(it.key(), it.value());
}

// Reads the order of the reference pairs from the store. The grid can be destroyed, or be given
// other fields, while this waits, so the store and the sheet's name are copied into locals before
// the first co_await and the members are touched again only after `self` is checked.
Task<void> SheetGrid::loadPairOrder() {
    QPointer<SheetGrid> self(this);
    auto store = fields_.store;
    const QString name = fields_.sheet->name;
    OrderedMap<QString, QStringList> drivers, dependents;
    try {
        // A missing store takes the same way as a failed read: both end in the handler below.
        if (!store) throw std::runtime_error("no store");
        drivers = co_await store->referencePairDrivers(name);
        dependents = co_await store->referencePairDependents(name);
    } catch (...) {
        // Both maps are emptied, so a failure of the second read does not leave the first one's
        // result standing alone.
        drivers = {};
        dependents = {};
    }
    // The pointer turns null when the grid is destroyed; past this check its members can be used.
    if (!self) co_return;
    pairDrivers_ = std::move(drivers);
    pairDependents_ = std::move(dependents);
    // Also set after a failure, with empty maps, so those waiting for the order are not held up.
    // It is set before the signal, so that a slot already finds the maps and the flag in place.
    pairOrderLoaded_ = true;
    emit pairOrderReady();
}

void SheetGrid::resizeEvent(QResizeEvent*) {
    // The order matters: the layout gives the body its size, and the scroll ranges are computed
    // from that size.
    layoutChildren();
    updateScrollRanges();
    calculateVisibleRange();
}

void SheetGrid::showEvent(QShowEvent*) {
    corner_->setToolTip(gridLoc(this).navigationMenu());
    layoutChildren();
    updateScrollRanges();
    calculateVisibleRange(true);
    if (!initialOffsetApplied_ && fields_.initialScrollOffset) {
        initialOffsetApplied_ = true;
        const QPointF offset = *fields_.initialScrollOffset;
        // A scroll bar clamps what it is given to its range, so the offset is applied after a
        // frame, when the ranges set above are in force.
        afterFrame(this, [this, offset] {
            hbar_->setValue(int(offset.x()));
            vbar_->setValue(int(offset.y()));
        });
    }
    // Marked even when no offset was given: one that comes with later fields does not move a grid
    // that has been shown already.
    initialOffsetApplied_ = true;
}

// The row headers and the body end above the horizontal bar, and the column headers and the body
// end left of the vertical bar, with the filler over that bar. Sizes are held at zero or more, as
// the grid can be smaller than its headers.
void SheetGrid::layoutChildren() {
    const int w = width();
    const int h = height();
    const int hb = hbar_->sizeHint().height();
    const int hw = int(kRowHeaderWidth);
    const int hh = int(kHeaderHeight);
    const int sw = int(kScrollbarWidth);
    corner_->setGeometry(0, 0, hw, hh);
    columnHeaders_->setGeometry(hw, 0, std::max(0, w - hw - sw), hh);
    filler_->setGeometry(w - sw, 0, sw, hh);
    rowHeaders_->setGeometry(0, hh, hw, std::max(0, h - hh - hb));
    body_->setGeometry(hw, hh, std::max(0, w - hw - sw), std::max(0, h - hh - hb));
    vbar_->setGeometry(w - sw, hh, sw, std::max(0, h - hh - hb));
    hbar_->setGeometry(hw, h - hb, std::max(0, w - hw - sw), hb);
    if (searchVisible_) {
        searchPanel_->adjustSize();
        searchPanel_->move(std::max(0, w - 10 - searchPanel_->width()), 74);
    }
    // Comes last, when the body has its new place.
    placeEditField();
}

// The range is what does not fit: 3200 pixels of rows in a body of 500 scroll from 0 to 2700, and
// rows that fit give 0. Shrinking a range can pull the bar's value down and so run onScrolled from
// within this call.
void SheetGrid::updateScrollRanges() {
    const int rows = fields_.sheet->rowCount();
    vbar_->setRange(0, std::max(0, int(rows * kRowHeight) - body_->height()));
    vbar_->setPageStep(std::max(1, body_->height()));
    // The total is rounded up so that a fraction of a pixel of the last column can still be
    // reached.
    hbar_->setRange(0, std::max(0, int(std::ceil(columnGeometry().total())) - body_->width()));
    hbar_->setPageStep(std::max(1, body_->width()));
}

void SheetGrid::wheel(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    // With Shift held, a plain vertical wheel scrolls sideways: its x delta is zero, so the y
    // delta is used below.
    const bool horizontal = std::abs(delta.x()) > std::abs(delta.y()) || (event->modifiers() & Qt::ShiftModifier);
    QScrollBar* bar = horizontal ? hbar_ : vbar_;
    // The usual notch of 120 gives 120 / 40 = 3 steps, that is three rows, or 3 * 40 = 120 pixels
    // sideways.
    const int steps = (horizontal ? (delta.x() ? delta.x() : delta.y()) : delta.y()) / 40;
    bar->setValue(bar->value() - steps * bar->singleStep());
    event->accept();
}

void SheetGrid::onScrolled() {
    calculateVisibleRange();
    notifyScrollPositionChanged();
    hideTextFieldIfNotFocused();
    repaintAll();
}

// Takes over the new range when needsRebuild finds it far enough from the current one. `force`
// skips that test, for a new sheet or a first show, where the old range says nothing about what is
// on screen.
void SheetGrid::calculateVisibleRange(bool force) {
    const VisibleRange next = visibleRange(scrollOffset(), windowSize(), fields_.sheet->rowCount(), columnGeometry());
    if (!force && !needsRebuild(range_, next)) return;
    range_ = next;
    repaintAll();
}

void SheetGrid::notifyScrollPositionChanged() {
    if (fields_.onScrollPositionChanged) fields_.onScrollPositionChanged(scrollOffset());
}

void SheetGrid::hideTextFieldIfNotFocused() {
    // A field being typed in survives scrolling; one that has lost the focus is closed without
    // being saved.
    if (editingCell_ && overlay_->isVisible() && !overlay_->field->hasFocus()) stopEditingWithoutSubmit();
}

void SheetGrid::repaintAll() {
    // update() only schedules painting, and Qt merges repeated requests, so calling this several
    // times while handling one event costs little.
    body_->update();
    rowHeaders_->update();
    columnHeaders_->update();
}

void SheetGrid::mousePressEvent(QMouseEvent* event) {
    // Reached by presses on the grid's own background, or on a child that passes them on; they end
    // an open edit.
    if (event->button() == Qt::LeftButton && editingCell_) spawn(stopEditing());
}

// ---- keyboard -------------------------------------------------------------------------------------------

std::optional<CellMatch> SheetGrid::currentCell() const {
    // A selected cell goes before a selected row, and a row before a column. A row stands for its
    // first cell and a column for its top one. A key that cannot be parsed falls through to the
    // row and column.
    if (selectedCell_) {
        if (const auto cell = parseCellKey(*selectedCell_)) return CellMatch{cell->row, cell->column};
    }
    if (selectedRow_) return CellMatch{*selectedRow_, 0};
    if (selectedColumn_) return CellMatch{0, *selectedColumn_};
    return std::nullopt;
}

int SheetGrid::lastUsedColumn() const {
    // The map is sorted by column, so its last key is the rightmost configured column. Without any
    // configuration the last slot counts, which is -1 for a sheet without slots; moveCurrentCell
    // clamps that to 0.
    const QMap<int, ColumnConfig> configs = fields_.sheet->columnConfigs();
    return configs.isEmpty() ? fields_.sheet->columnSlots() - 1 : configs.lastKey();
}

// One row fewer than fits, so that a row of the former page stays in view: room for 10.5 rows
// gives 10 - 1 = 9. A very low body still moves by one.
int SheetGrid::rowsPerPage() const { return std::max(1, int(body_->height() / kRowHeight) - 1); }

void SheetGrid::ensureCellVisible(int row, int column) {
    // The ranges are refreshed first, since a bar with an outdated range would clamp the position
    // set below.
    updateScrollRanges();
    const double top = row * kRowHeight;
    const double bodyHeight = body_->height();
    if (top < vbar_->value()) {
        vbar_->setValue(int(std::floor(top)));
    } else if (top + kRowHeight > vbar_->value() + bodyHeight) {
        // Scrolls just far enough to show the row's bottom edge: an edge at 352 in a body of 300
        // gives 52. Rounding up keeps the last fraction of a pixel in view.
        vbar_->setValue(int(std::ceil(top + kRowHeight - bodyHeight)));
    }
    const Columns cols = columnGeometry();
    const double left = cols.left(column);
    const double right = left + cols.width(column);
    const double bodyWidth = body_->width();
    // A column wider than the body can never fit, so its left edge is shown.
    if (left < hbar_->value() || right - left > bodyWidth) {
        hbar_->setValue(int(std::floor(left)));
    } else if (right > hbar_->value() + bodyWidth) {
        hbar_->setValue(int(std::ceil(right - bodyWidth)));
    }
}

void SheetGrid::moveCurrentCell(int row, int column) {
    // Callers may pass positions past either end, such as row - 1 on the first row. The inner max
    // keeps the upper bound at 0 for an empty sheet, as std::clamp needs bounds in order.
    row = std::clamp(row, 0, std::max(0, fields_.sheet->rowCount() - 1));
    column = std::clamp(column, 0, std::max(0, fields_.sheet->columnSlots() - 1));
    finishEditing();
    // Moving selects without opening an editor, as the search does; the edit was saved above.
    selectCell(row, column, false);
    ensureCellVisible(row, column);
}

Task<void> SheetGrid::commitAndMove(int rows, int columns) {
    // The cell is taken now, because editingCell_ no longer names it once the edit has ended.
    const auto cell = editingCell_ ? parseCellKey(*editingCell_) : std::nullopt;
    if (!cell) co_return;
    QPointer<SheetGrid> self(this);
    // The move waits for the write, as the field does: what is read next is what was stored.
    co_await stopEditing();
    // During the wait the grid may have been destroyed; an edit that is still open, or a new one,
    // keeps the selection where it is.
    if (!self || editingCell_) co_return;
    setFocus(Qt::OtherFocusReason);
    int row = cell->row + rows;
    int column = cell->column + columns;
    if (columns != 0) {
        // Tab runs along the sheet's columns and wraps onto the next or previous row.
        const int last = lastUsedColumn();
        // With 4 as the last used column, Tab from column 4 of row 2 gives column 5, which becomes
        // column 0 of row 3. On the last row nothing wraps, and moveCurrentCell clamps the column
        // to the sheet.
        if (column > last && cell->row + 1 < fields_.sheet->rowCount()) {
            column = 0;
            ++row;
        } else if (column < 0 && cell->row > 0) {
            column = last;
            --row;
        }
    }
    moveCurrentCell(row, column);
}

void SheetGrid::startEditingWithText(int row, int column, const QString& typed) {
    const QString key = cellKey(row, column);
    // When this very cell is being edited its field stays open and just gets the new text. An
    // empty editingCell_ compares as different.
    if (editingCell_ != key) {
        finishEditing();
        // An edit that finishEditing left open is dropped, so that the field can go over to the
        // new cell.
        if (editingCell_) stopEditingWithoutSubmit();
        openEditField(row, column);
    }
    overlay_->field->setText(typed);
    overlay_->field->setCursorPosition(typed.size());
    overlay_->field->setFocus(Qt::OtherFocusReason);
}

bool SheetGrid::event(QEvent* event) {
    // Accepting this event makes Qt deliver the key as an ordinary key press instead of triggering
    // the shortcut; keyPressEvent then does the work.
    if (event->type() == QEvent::ShortcutOverride) {
        // The grid's own keys win over a window shortcut bound to the same key while it has the focus.
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool ctrlF = key->key() == Qt::Key_F && (key->modifiers() & Qt::ControlModifier);
        // Escape is claimed only while there is an edit or a search to close; otherwise a window
        // shortcut on it still works.
        const bool escape = key->key() == Qt::Key_Escape && (editingCell_ || searchVisible_);
        // The clipboard keys act on the grid's cells, not on a window action bound to them.
        const bool clipboard = key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
                               key->matches(QKeySequence::Paste) ||
                               (key->key() == Qt::Key_Delete && !(key->modifiers() & ~Qt::ShiftModifier));
        if (ctrlF || escape || clipboard) {
            event->accept();
            return true;
        }
    }
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        // The context-menu key opens the menu of the current cell, beside it.
        if (const std::optional<CellMatch> current = currentCell(); current && !editingCell_) {
            // Scrolling comes first, because cellCenter depends on the scroll offset.
            ensureCellVisible(current->row, current->column);
            showCellContextMenu(current->row, current->column,
                                body_->mapToGlobal(cellCenter(current->row, current->column)));
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // QWidget::event would use Tab to move the focus, so the grid gets it first. When
        // keyPressEvent ignores it, at either end of the grid, it goes on to QWidget::event and
        // the focus leaves.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            if (key->isAccepted()) return true;
        }
    }
    return QWidget::event(event);
}

void SheetGrid::keyPressEvent(QKeyEvent* event) {
    // Without the keypad flag, the keypad's keys pass the modifier tests below like the others.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    if (event->key() == Qt::Key_F && ctrl) {
        finishEditing();
        if (!searchVisible_) {
            toggleSearch();
        } else {
            searchPanel_->field->setFocus(Qt::ShortcutFocusReason);
            searchPanel_->field->selectAll();
        }
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        // Escape closes one thing at a time: first the edit, unsaved, then the search on the next
        // press. With neither open the event goes on to the parent.
        if (editingCell_) {
            stopEditingWithoutSubmit();
        } else if (searchVisible_) {
            toggleSearch();
        } else {
            event->ignore();
        }
        return;
    }
    const std::optional<CellMatch> current = currentCell();
    if (!current) {
        // The first key on a grid without a selection shows where the keys start from.
        switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown: moveCurrentCell(0, 0); return;
        default: event->ignore(); return;
        }
    }
    const int row = current->row;
    const int column = current->column;
    // The clipboard and emptying work on the selected block.
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    if (event->matches(QKeySequence::Cut)) {
        spawn(cutSelection());
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        spawn(pasteClipboard());
        return;
    }
    // Where Shift+Delete is a standard key for cutting, as on Windows, the test for Cut above has
    // already taken it.
    if (event->key() == Qt::Key_Delete && !(mods & ~Qt::ShiftModifier)) {
        spawn(clearSelection());
        return;
    }
    // Shift with a move key stretches the selected block from where it began.
    if (shift && !ctrl) {
        switch (event->key()) {
        case Qt::Key_Up: extendSelection(row - 1, column); return;
        case Qt::Key_Down: extendSelection(row + 1, column); return;
        case Qt::Key_Left: extendSelection(row, column - 1); return;
        case Qt::Key_Right: extendSelection(row, column + 1); return;
        case Qt::Key_Home: extendSelection(row, 0); return;
        case Qt::Key_End: extendSelection(row, lastUsedColumn()); return;
        // Other keys with Shift, such as Tab, the page keys or a capital letter, are handled
        // further down.
        default: break;
        }
    }
    switch (event->key()) {
    case Qt::Key_Up: moveCurrentCell(row - 1, column); return;
    case Qt::Key_Down: moveCurrentCell(row + 1, column); return;
    case Qt::Key_Left: moveCurrentCell(row, column - 1); return;
    case Qt::Key_Right: moveCurrentCell(row, column + 1); return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: {
        // Shift+Tab usually arrives as Backtab, but Tab with Shift held counts as well.
        const bool back = event->key() == Qt::Key_Backtab || shift;
        const int last = lastUsedColumn();
        if (!back) {
            if (column < last)
                moveCurrentCell(row, column + 1);
            else if (row + 1 < fields_.sheet->rowCount())
                moveCurrentCell(row + 1, 0);
            else
                event->ignore();  // the end of the grid: Tab leaves it
        } else {
            // A cell to the right of the last used column steps straight back to that column: from
            // column 9 with 4 as the last, min(8, 4) gives 4.
            if (column > 0)
                moveCurrentCell(row, std::min(column - 1, last));
            else if (row > 0)
                moveCurrentCell(row - 1, last);
            else
                event->ignore();
        }
        return;
    }
    case Qt::Key_Home: moveCurrentCell(ctrl ? 0 : row, 0); return;
    case Qt::Key_End: {
        int lastRow = row;
        if (ctrl) {
            // Searched from the bottom up for the last row with data; a sheet without data leaves
            // row 0.
            lastRow = 0;
            const Sheet& sheet = *fields_.sheet;
            for (int r = sheet.rowCount() - 1; r >= 0; --r) {
                if (sheet.rowHasData(r)) {
                    lastRow = r;
                    break;
                }
            }
        }
        moveCurrentCell(lastRow, lastUsedColumn());
        return;
    }
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        const int page = rowsPerPage();
        const int step = event->key() == Qt::Key_PageUp ? -page : page;
        // The view moves by as many rows as the selection, so the cell keeps its place on screen.
        // Near the ends the bar clamps, and moveCurrentCell brings the cell into view.
        vbar_->setValue(vbar_->value() + step * int(kRowHeight));
        moveCurrentCell(row + step, column);
        return;
    }
    case Qt::Key_F2:
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        const ColumnConfig config = fields_.sheet->getColumnConfig(column);
        const QString text = fields_.sheet->rawText(row, column);
        ensureCellVisible(row, column);
        if (config.isVirtual && text.startsWith(QLatin1String("__ERROR__"))) {
            // 9 is the length of the __ERROR__ prefix, so just the message after it is shown.
            spawn(displayErrorMsg(text.mid(9)));
        } else if (config.type == ColumnType::text || config.type == ColumnType::number ||
                   config.type == ColumnType::date) {
            // A locked cell opens nothing, yet the key counts as handled.
            if (!isCellLocked(column)) startEditingWithText(row, column, fields_.sheet->editableText(row, column));
        } else if (!isCellLocked(column) || config.isVirtual) {
            // Columns of the other types open an editor of their own; virtual ones do so even when
            // locked.
            finishEditing();
            openCellEditor(row, column);
        }
        return;
    }
    default: break;
    }
    // Typing on a selected text, number or date cell starts its edit with what was typed.
    const QString typed = event->text();
    // Control or Alt make a shortcut, except both together: the AltGr characters of some keyboards.
    const bool alt = mods & Qt::AltModifier;
    const bool chord = (ctrl || alt || (mods & Qt::MetaModifier)) && !(ctrl && alt);
    // isPrint keeps out keys whose text is a control character, such as Backspace. An @ typed with
    // AltGr can arrive with Control and Alt both set; it is no chord and starts an edit.
    const bool printable = !typed.isEmpty() && typed.front().isPrint() && !chord;
    const ColumnType type = fields_.sheet->getColumnConfig(column).type;
    if (printable && !isCellLocked(column) &&
        (type == ColumnType::text || type == ColumnType::number || type == ColumnType::date)) {
        ensureCellVisible(row, column);
        startEditingWithText(row, column, typed);
        return;
    }
    // Unused keys, and typing on a locked cell or one of another type, go on to the parent widget.
    event->ignore();
}

void SheetGrid::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Reached with the keyboard, the grid shows its current cell at once.
    const Qt::FocusReason reason = event->reason();
    // Focus gained by a click or from code selects nothing here.
    if (!currentCell() && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)) moveCurrentCell(0, 0);
}

// A spontaneous hide comes from the window system, as when the window is minimised; the edit then
// stays open.
void SheetGrid::hideEvent(QHideEvent* event) {
    // Another tab or page takes the screen: the open edit is saved, not left hanging.
    if (!event->spontaneous()) finishEditing();
    QWidget::hideEvent(event);
}

}  // namespace gridlark::grid

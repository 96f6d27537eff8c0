#pragma once
// The spreadsheet-like grid of one sheet: column headers above, row headers at the left, a
// navigation menu in the corner and the cells, painted for the rows and columns near the
// viewport only. Cells are edited in an overlay field; a floating panel searches them. The grid
// changes only its model (`Sheet`); every write goes through the callbacks, which the data
// management screen answers.
#include "data_editor/viewer/grid_geometry.h"
#include "data_editor/viewer/grid_model.h"
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/custom_file_state.h"
#include "model/cell_write_answer.h"
#include "model/row_edit.h"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QScrollBar;
class QToolButton;
class QFrame;

namespace gridlark {
class FrontStore;
}

namespace gridlark::grid {

// Tells the viewer which cell of which sheet to remember, and rebuilds it.
using Notify = std::function<void(std::optional<QString> selectedCell, std::optional<QString> sheetId)>;

// One cell of a block written at once (pasted, cut or cleared): where it is and what the store is
// to write there.
struct PastedCell {
    int row = 0;
    int column = 0;
    RowEdit edit;  // the cell's row with that one cell
};

// A rectangle of cells, both ends included.
struct CellBlock {
    int firstRow = 0;
    int lastRow = 0;
    int firstColumn = 0;
    int lastColumn = 0;
    bool contains(int row, int column) const {
        return row >= firstRow && row <= lastRow && column >= firstColumn && column <= lastColumn;
    }
    int rows() const { return lastRow - firstRow + 1; }
    int columns() const { return lastColumn - firstColumn + 1; }
};

// Cells as tab-separated text, as spreadsheets exchange them through the clipboard: one line per
// row, a tab between cells, and a cell holding a tab, a line break or a double quote written
// between double quotes (inner quotes doubled). The parse reads that form back; a final line
// break ends the last row rather than adding an empty one.
QString tabSeparatedText(const QList<QStringList>& rows);
QList<QStringList> parseTabSeparated(const QString& text);

struct GridCallbacks {
    // `edit` is what the store is to write: the cell first, then the cells emptied along with
    // it; `row` is the edited row; `proposed` marks a sequence's proposal kept as it was offered.
    // The answer says what the grid shows for the write (FrontStore::writeCell).
    std::function<Task<CellWriteAnswer>(RowEdit edit, int row, bool proposed)> onCellChanged;
    std::function<Task<void>(SheetList, SheetPtr, int row, Notify)> onRowRemoved;
    std::function<void(SheetPtr, QString primaryKey)> onGeneratePdf;
    std::function<Task<void>(SheetList, SheetPtr, int column, Notify)> onColumnAdded;
    std::function<Task<void>(SheetList, SheetPtr, int column, Notify)> onColumnDeleted;
    std::function<Task<void>(SheetList, SheetPtr, int column, Notify)> onColumnEdited;
    std::function<Task<void>(SheetList, SheetPtr, int column, Notify)> onVirtualColumnAdded;
    std::function<Task<void>(SheetList, SheetPtr, int column, QString direction, Notify)> onColumnMoved;
    std::function<Task<void>(SheetList, SheetPtr, int column, QString direction, Notify)> onVirtualColumnMoved;
    std::function<Task<void>(SheetPtr, int column, double width)> onColumnWidthChanged;
    // Writes the cells as one change that is undone at once; true when all were written, false
    // (with nothing written, and the refusal reported) otherwise.
    std::function<Task<bool>(SheetList, SheetPtr, QList<PastedCell> cells, Notify)> onCellsPasted;
};

struct SheetGridFields {
    SheetPtr sheet;
    SheetList sheets;
    GridCallbacks callbacks;
    std::function<void(std::optional<QString> selectedCell, QString sheetId)> onUpdate;
    std::optional<QString> initialSelectedCell;
    std::optional<QPointF> initialScrollOffset;
    std::function<void(QString cellKey)> onCellSelected;
    std::function<void(QPointF offset)> onScrollPositionChanged;
    std::shared_ptr<FrontStore> store;
};

struct CellView;

// The date picker of a date cell: the day it opens on and the years it offers.
struct DatePickerSetup {
    QDateTime initial;
    int firstYear = 1900;
    int lastYear = 2100;
};
// `typed` is the edit field's text; `now` stands in when it does not read as a date.
DatePickerSetup datePickerSetup(const UIValue& cell, const QString& typed, const QDateTime& now);

class SheetGridBody;
class SheetGridRowHeaders;
class SheetGridColumnHeaders;
class SheetGridEditOverlay;
class SheetGridSearchPanel;

class SheetGrid : public QWidget {
    Q_OBJECT
public:
    explicit SheetGrid(SheetGridFields fields, QWidget* parent = nullptr);
    ~SheetGrid() override;

    // The owner builds the grid again with new fields (a reloaded sheet, another selection).
    void setFields(SheetGridFields fields);
    const SheetGridFields& fields() const { return fields_; }
    const SheetPtr& sheet() const { return fields_.sheet; }

    // ---- what the grid shows
    std::optional<QString> selectedCell() const { return selectedCell_; }
    std::optional<QString> editingCell() const { return editingCell_; }
    std::optional<int> selectedRow() const { return selectedRow_; }
    std::optional<int> selectedColumn() const { return selectedColumn_; }
    geometry::VisibleRange builtWindow() const { return range_; }
    QPointF scrollOffset() const;
    int sheetGeneration() const { return sheetGeneration_; }
    QLineEdit* editField() const;
    QWidget* editOverlay() const;
    QWidget* body() const;
    QWidget* rowHeaders() const;
    QWidget* columnHeaders() const;
    QScrollBar* verticalBar() const { return vbar_; }
    QScrollBar* horizontalBar() const { return hbar_; }
    QToolButton* navigationButton() const { return corner_; }
    // The search panel, its field, and its status text.
    QWidget* searchPanel() const;
    QLineEdit* searchField() const;
    QString searchStatus() const;
    QList<CellMatch> searchMatches() const { return searchMatches_.toList(); }
    int currentMatchIndex() const { return currentMatchIndex_; }
    // Where a cell, a row header or a column header is, in the coordinates of its strip.
    QPoint cellCenter(int row, int column) const;
    QPoint rowHeaderCenter(int row) const;
    QPoint columnHeaderCenter(int column) const;
    // The right edge of a column's resize handle, in header coordinates.
    QPoint columnResizeHandle(int column) const;
    double storedColumnWidth(int column) const;
    double shownColumnWidth(int column) const;
    geometry::Columns columnGeometry() const;

    // ---- operations
    void selectCell(int row, int column, bool startEditing = true);
    void startEditing(int row, int column);
    Task<void> stopEditing();
    void stopEditingWithoutSubmit();
    bool isCellLocked(int column) const;
    void toggleSearch();
    void performSearch(bool preserveCurrentMatch = false);
    void nextMatch();
    void previousMatch();
    void goToFirstRow();
    void goToLastRow();
    // The cell that the keyboard moves from: the selected cell, else the first cell of a
    // selected row or column.
    std::optional<CellMatch> currentCell() const;
    // Selects a cell from the keyboard and scrolls it into view; an open edit is saved first.
    void moveCurrentCell(int row, int column);
    void ensureCellVisible(int row, int column);
    // Saves an open edit before another action (a menu, a tab, an undo) takes the screen.
    void finishEditing();
    // ---- blocks of cells and the clipboard
    // The cells selected: a block from the anchor (Shift with the arrows or a click) to the
    // current cell, a whole row or column, or the current cell alone.
    std::optional<CellBlock> selectionBlock() const;
    // Moves the current cell and keeps the other end of the block where it was.
    void extendSelection(int row, int column);
    // Puts the selected cells on the clipboard as tab-separated text and answers it.
    QString copySelection();
    // Writes the clipboard's block from the current cell (a single value fills the selected
    // block), through the same checks as typing, as one change undone at once.
    Task<void> pasteClipboard();
    // Copies, then empties the selected cells that may be emptied.
    Task<void> cutSelection();
    // Empties the selected cells that may be emptied.
    Task<void> clearSelection();
    // The menu of a cell: cut, copy, paste and clear.
    void showCellContextMenu(int row, int column, QPoint globalPoint);
    void toggleRowSelection(int row);
    void toggleColumnSelection(int column);
    void showRowContextMenuAtPosition(int row, QPoint globalPoint);
    void showRowContextMenuFromIcon(int row);
    void showColumnContextMenu(int column, std::optional<QPoint> globalPoint = std::nullopt);
    void showColumnContextMenuAtPosition(int column, QPoint globalPoint);
    void showColumnContextMenuFromIcon(int column);
    // The menu opened last, while it is open.
    QMenu* openMenu() const;
    Task<void> regenerateSequence();
    Task<void> commitReference(int row, int column, QString key, std::optional<QString> label);
    Task<bool> pairDriversChosen(int row, int column);
    RowValues referenceSiblingValues(int row, int column) const;
    std::optional<QString> rowPrimaryKey(int row) const;
    QString primaryKeyValue(int row) const;
    // Opens the editor of a picture, document, paragraph or reference cell.
    void openCellEditor(int row, int column);
    // The reference pairs of the sheet once read (dependent -> drivers, and the inverse).
    bool pairOrderLoaded() const { return pairOrderLoaded_; }
    Task<void> loadPairOrder();
    // Builds the sheet's search texts on a worker thread, then runs the search that waited.
    Task<void> prepareSearchIndex();

signals:
    void pairOrderReady();
    // The matches of the search text are shown (counted, and the current one selected).
    void searchShown();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend class SheetGridBody;
    friend class SheetGridRowHeaders;
    friend class SheetGridColumnHeaders;
    friend class SheetGridEditOverlay;
    friend class SheetGridSearchPanel;

    void layoutChildren();
    CellView cellView(int row, int column) const;
    // The dot colour of a located reference: read once per value and per loaded sheet, on the
    // side; grey until the answer is there.
    QColor locatedDotColor(const QString& locationsSheet, const QString& key) const;
    void onCellTap(int row, int column, bool doubleTap);
    void wheel(QWheelEvent* event);
    void updateScrollRanges();
    void onScrolled();
    void calculateVisibleRange(bool force = false);
    void notifyScrollPositionChanged();
    void hideTextFieldIfNotFocused();
    void loadColumnWidths();
    void repaintAll();
    QSizeF windowSize() const;
    Notify cellNotifier();
    Notify structureNotifier();
    void performStartEditingWithoutFocus(int row, int column);
    void performStartEditing(int row, int column);
    void startEditingWithoutFocus(int row, int column);
    void openEditField(int row, int column);
    // Edits the cell with `typed` in place of its text, as typing on a selected cell does.
    void startEditingWithText(int row, int column, const QString& typed);
    // Keys of the open edit field that leave it: Enter, Tab and the vertical arrows save the
    // value and move on by (rows, columns).
    Task<void> commitAndMove(int rows, int columns);
    void hideEditOverlay();
    // The last column of the sheet (the slots after it are empty), for Tab and End.
    int lastUsedColumn() const;
    int rowsPerPage() const;
    void placeEditField();
    Task<void> handleDatePicker();
    void navigateToMatch(int index);
    // A large sheet's cells are read on a worker, the window free meanwhile; a newer text stops
    // the reading of the one before.
    Task<void> searchAway(std::shared_ptr<Sheet::SearchRun> run, std::optional<CellMatch> previous);
    void stopSearchAway();
    void showMatches(const SearchMatches& found, std::optional<CellMatch> previous);
    void animateTo(QScrollBar* bar, double target);
    void popupMenu(QMenu* menu, QPointF at);
    void addMenuEntry(QMenu* menu, const QString& icon, const QString& text, QColor color,
                      std::function<void()> action);
    Task<void> performRowRemoval(int row);
    Task<void> performColumnDeletion(int column);
    Task<void> performColumnMove(int column, QString direction, bool isVirtual);
    Task<void> runColumnCallback(QString which, int column);
    // Awaits one of the owner's callbacks; a failure is logged under the callback's name and goes
    // no further (the owner has already shown it). False when the callback failed: a structural
    // change the owner could not make is then not mirrored in the grid either.
    Task<bool> callBack(QString name, std::function<Task<void>()> call);
    Task<void> deleteColumnAsked(int column);
    // Hands one cell's edit to onCellChanged and shows the answer on `sheet`, the copy the edit
    // was made on: the cells the store kept after a refusal, a created row's cells, a reference's
    // label; then tells the viewer. Answers the text the edited cell shows (none: as typed).
    Task<std::optional<QString>> writeCell(SheetPtr sheet, int row, int column, RowEdit edit, bool proposed);
    Task<void> commitText(int row, int column, QString text);
    Task<void> commitFile(int row, int column, QString text, CustomFileState file);
    Task<void> displayErrorMsg(QString message);
    // Hands the cells to onCellsPasted, with every refusal known here reported first.
    Task<void> writeBlock(QList<PastedCell> cells);
    // Whether pasted or emptied text may be written into the column.
    bool takesBlockValues(int column) const;
    void reportBlockRefusal(const QString& message);
    void beginResize(int column, double x);
    void moveResize(double x);
    void endResize();

    SheetGridFields fields_;
    SheetGridBody* body_ = nullptr;
    SheetGridRowHeaders* rowHeaders_ = nullptr;
    SheetGridColumnHeaders* columnHeaders_ = nullptr;
    QToolButton* corner_ = nullptr;
    QWidget* filler_ = nullptr;
    QScrollBar* vbar_ = nullptr;
    QScrollBar* hbar_ = nullptr;
    SheetGridEditOverlay* overlay_ = nullptr;
    SheetGridSearchPanel* searchPanel_ = nullptr;
    QPointer<QMenu> menu_;

    QMap<int, double> columnWidths_;
    std::optional<int> resizingColumn_;
    std::optional<double> resizeStartWidth_;
    double resizeLastX_ = 0;
    std::optional<QString> editingCell_;
    std::optional<QString> selectedCell_;
    // The other end of a selected block, while one is being selected.
    std::optional<CellMatch> selectionAnchor_;
    std::optional<int> selectedRow_;
    std::optional<int> selectedColumn_;
    std::optional<QPointF> editFieldPosition_;
    bool datePickerOpen_ = false;
    QMap<QString, QString> proposedValues_;
    bool searchVisible_ = false;
    SearchMatches searchMatches_;
    bool preparingSearch_ = false;
    bool searchInPlace_ = false;
    // A search asked for while the texts were being built: whether it keeps the current match.
    std::optional<bool> pendingSearch_;
    // Set to stop the search reading the cells away, while one does.
    std::shared_ptr<std::atomic<bool>> searchStop_;
    int currentMatchIndex_ = -1;
    geometry::VisibleRange range_;
    int sheetGeneration_ = 0;
    OrderedMap<QString, QStringList> pairDrivers_;
    OrderedMap<QString, QStringList> pairDependents_;
    bool pairOrderLoaded_ = false;
    bool initialOffsetApplied_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // By referenced sheet and key: the colour once read, nothing while the read runs. Emptied
    // when another sheet instance arrives, so that a reload reads the markers again.
    mutable QHash<QString, std::optional<QColor>> dotColors_;
};

}  // namespace gridlark::grid

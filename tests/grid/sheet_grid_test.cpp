#include "data_editor/cell_widgets.h"
#include "data_editor/viewer/sheet_grid.h"
#include "data_editor/viewer/tabbed_sheet_viewer.h"
#include "support/test_support.h"
#include "ui/confirm_dialog.h"
#include "platform/logger.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

namespace sheet_grid_test {

using namespace gridlark;
using namespace gridlark::grid;

// The grid widget, not the store's table of texts of the same name that files compiled beside this one bring in.
using gridlark::grid::SheetGrid;

struct Change {
    int row, column;
    QString text;
    bool proposed;
};

// A sheet of projects: a key column (read-only), a name, a budget, a computed column that failed.
SheetPtr projects(int rows = 3) {
    auto sheet = std::make_shared<Sheet>(QStringLiteral("P"), QStringLiteral("PROJECTS"), QStringLiteral("Projects"),
                                         rows + 100);
    auto format = std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
    const QStringList names = {QStringLiteral("Apollo"), QStringLiteral("Zephyr"), QStringLiteral("Mercury apollo")};
    for (int r = 0; r < rows; ++r) {
        sheet->setCell(r, 0, UIValue(QStringLiteral("K%1").arg(r + 1)));
        sheet->setCell(r, 1, UIValue(names.value(r % 3)));
        sheet->setCell(r, 2, UINumberValue(QString::number(100 * (r + 1)), format));
        sheet->setCell(r, 3, UIValue(QStringLiteral("__ERROR__Unknown column\n\nBUDGET * X")));
    }
    sheet->setColumnAsText(0);
    sheet->setColumnReadonly(0);
    sheet->columnConfigRef(0)->isPrimaryKey = true;
    sheet->setColumnAsText(1);
    sheet->setColumnAsNumber(2);
    sheet->setColumnAsNumber(3);
    sheet->setColumnReadonly(3);
    sheet->columnConfigRef(3)->isVirtual = true;
    sheet->setColumnName(0, QStringLiteral("Id"));
    sheet->setColumnName(1, QStringLiteral("Name"));
    // Every column knows its code, as the screen configures them: a cell's edit names its column by it.
    const QStringList codes = {QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("BUDGET"),
                               QStringLiteral("SCORE")};
    for (int c = 0; c < codes.size(); ++c)
        sheet->columnConfigRef(c)->options.insert(QStringLiteral("columnCode"), codes[c]);
    return sheet;
}

class GridFixture : public ::testing::Test {
protected:
    void open(SheetPtr sheet) {
        SheetGridFields f;
        f.sheet = sheet;
        f.sheets = {sheet};
        f.callbacks.onCellChanged = [this](RowEdit edit, int row, bool proposed) -> Task<CellWriteAnswer> {
            changes.push_back({row, slotOf(edit.firstColumn()), edit.firstText(), proposed});
            if (whileWriting) whileWriting();
            if (storeAnswer) co_return *storeAnswer;
            CellWriteAnswer written;
            written.outcome = CellWriteAnswer::Outcome::written;
            written.row = row;
            written.shown = answer;
            co_return written;
        };
        f.callbacks.onColumnWidthChanged = [this](SheetPtr, int column, double width) -> Task<void> {
            widths.push_back({column, width});
            co_return;
        };
        f.onUpdate = [this](std::optional<QString> cell, QString sheetId) {
            updates.push_back(cell.value_or(QString()) + QLatin1Char('@') + sheetId);
        };
        f.onCellSelected = [this](QString key) { selected.push_back(key); };
        grid = std::make_unique<SheetGrid>(f);
        grid->resize(1000, 600);
        grid->show();
        QVERIFY_EXPECTED(QTest::qWaitForWindowExposed(grid.get()));
        processEventsFor(std::chrono::milliseconds(10));
    }
    static bool QVERIFY_EXPECTED(bool ok) { return ok; }

    void click(int row, int column) {
        QTest::mouseClick(grid->body(), Qt::LeftButton, {}, grid->cellCenter(row, column));
        processEventsFor(std::chrono::milliseconds(5));
    }
    // The events a platform sends for a double click: press, release, double click, release.
    void doubleClick(int row, int column) {
        QWidget* body = grid->body();
        const QPoint p = grid->cellCenter(row, column);
        QTest::mousePress(body, Qt::LeftButton, {}, p);
        QTest::mouseRelease(body, Qt::LeftButton, {}, p);
        QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(p), body->mapToGlobal(QPointF(p)), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(body, &dbl);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(p), body->mapToGlobal(QPointF(p)), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(body, &release);
        processEventsFor(std::chrono::milliseconds(20));
    }
    void type(const QString& text) {
        QLineEdit* field = grid->editField();
        ASSERT_NE(field, nullptr);
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    void press(Qt::Key key) {
        QTest::keyClick(grid->editField(), key);
        processEventsFor(std::chrono::milliseconds(5));
    }

    // The grid column of a column code (-1 for a column without one).
    int slotOf(const QString& code) const {
        const QMap<int, ColumnConfig> configs = grid->sheet()->columnConfigs();
        for (auto it = configs.cbegin(); it != configs.cend(); ++it)
            if (!code.isEmpty() && it.value().option(QStringLiteral("columnCode")) == code) return it.key();
        return -1;
    }

    std::unique_ptr<SheetGrid> grid;
    std::vector<Change> changes;
    std::vector<std::pair<int, double>> widths;
    QStringList updates;
    QStringList selected;
    std::optional<QString> answer;
    // The store's whole answer; without one, the cell is written and shows `answer`.
    std::optional<CellWriteAnswer> storeAnswer;
    // Runs while a write is in flight (a reload arriving meanwhile, say).
    std::function<void()> whileWriting;
};

TEST_F(GridFixture, SingleClickOpensTheFieldWithoutFocusAndEnterCommits) {
    auto sheet = projects();
    open(sheet);
    click(1, 1);
    ASSERT_NE(grid->editField(), nullptr);
    EXPECT_EQ(grid->editField()->text(), QStringLiteral("Zephyr"));
    EXPECT_FALSE(grid->editField()->hasFocus());
    EXPECT_EQ(grid->editingCell(), QStringLiteral("1,1"));
    type(QStringLiteral("Zenith"));
    press(Qt::Key_Return);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].row, 1);
    EXPECT_EQ(changes[0].column, 1);
    EXPECT_EQ(changes[0].text, QStringLiteral("Zenith"));
    EXPECT_EQ(sheet->rawText(1, 1), QStringLiteral("Zenith"));
    EXPECT_EQ(grid->editField(), nullptr);
    // Enter leaves the cell for the one below, as in a spreadsheet.
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("2,1"));
    EXPECT_EQ(updates, QStringList{QStringLiteral("1,1@P")});
}

TEST_F(GridFixture, CancelAndUnchangedCommitsWriteNothing) {
    auto sheet = projects();
    open(sheet);
    // Escape cancels the typed text.
    click(0, 1);
    type(QStringLiteral("Gone"));
    press(Qt::Key_Escape);
    EXPECT_EQ(grid->editField(), nullptr);
    EXPECT_EQ(sheet->rawText(0, 1), QStringLiteral("Apollo"));
    // Clicking another cell loses the typed text and only selects it.
    click(0, 1);
    type(QStringLiteral("Lost"));
    click(1, 1);
    EXPECT_EQ(grid->editField(), nullptr);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("1,1"));
    EXPECT_EQ(sheet->rawText(0, 1), QStringLiteral("Apollo"));
    // A value left as it was, and an empty spare row, send nothing.
    click(2, 1);
    press(Qt::Key_Return);
    click(10, 1);
    press(Qt::Key_Return);
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(sheet->hasCell(10, 1));
}

TEST_F(GridFixture, TypingBelowTheLastRowSendsTheNewValue) {
    auto sheet = projects();
    open(sheet);
    click(5, 1);
    type(QStringLiteral("Fresh"));
    press(Qt::Key_Enter);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].row, 5);
    EXPECT_EQ(sheet->rawText(5, 1), QStringLiteral("Fresh"));
}

TEST_F(GridFixture, TheAnswerOfARefusedWriteIsWhatTheCellShows) {
    auto sheet = projects();
    open(sheet);
    answer = QStringLiteral("Apollo");
    click(0, 1);
    type(QStringLiteral("Refused"));
    press(Qt::Key_Return);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(sheet->rawText(0, 1), QStringLiteral("Apollo"));
}

// The grid shows what the store answers for a write on the copy of the sheet the edit was made
// on: after a refusal the stored cells (the one typed and those set along with it, placed by their
// column codes), after a creation the new row's cells on the row it was created at; a write the
// store did not attempt tells the viewer nothing.
TEST_F(GridFixture, TheGridShowsTheCellsTheStoreAnswers) {
    using Outcome = CellWriteAnswer::Outcome;
    const auto cells = [](std::initializer_list<std::pair<const char*, const char*>> list) {
        OrderedMap<QString, CellWriteAnswer::Cell> out;
        for (const auto& [code, text] : list)
            out.insert_or_assign(QLatin1String(code),
                                 CellWriteAnswer::Cell{UIValue(QLatin1String(text)), std::nullopt});
        return out;
    };
    struct Shown {
        int row;
        int column;
        QString text;
    };
    const struct {
        const char* name;
        int row;
        Outcome outcome;
        int answeredRow;
        OrderedMap<QString, CellWriteAnswer::Cell> cells;
        std::optional<QString> shown;
        std::vector<Shown> expected;
        int updates;
    } cases[] = {
        {"refused with a cell set along",
         1,
         Outcome::refused,
         1,
         cells({{"NAME", "Zephyr"}, {"BUDGET", "250"}}),
         QStringLiteral("Zephyr"),
         {{1, 1, QStringLiteral("Zephyr")}, {1, 2, QStringLiteral("250")}},
         1},
        {"created below the first spare row",
         5,
         Outcome::created,
         3,
         cells({{"ID", "K4"}, {"NAME", "Typed"}, {"BUDGET", ""}}),
         QString(),
         {{3, 0, QStringLiteral("K4")}, {3, 1, QStringLiteral("Typed")}, {5, 1, QString()}},
         1},
        {"not attempted", 1, Outcome::unchanged, 1, {}, std::nullopt, {{1, 1, QStringLiteral("Typed")}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sheet = projects();
        open(sheet);
        updates.clear();
        CellWriteAnswer written;
        written.outcome = c.outcome;
        written.row = c.answeredRow;
        written.cells = c.cells;
        written.shown = c.shown;
        storeAnswer = written;
        click(c.row, 1);
        type(QStringLiteral("Typed"));
        press(Qt::Key_Return);
        for (const Shown& e : c.expected)
            EXPECT_EQ(sheet->rawText(e.row, e.column), e.text) << e.row << "," << e.column;
        EXPECT_EQ(updates.size(), c.updates);
    }
    storeAnswer.reset();
}

TEST_F(GridFixture, AWriteAnsweredAfterAReloadShowsInTheReloadedSheet) {
    open(projects());
    // The reload was read before the write reached the store: it still holds the old name.
    whileWriting = [this] {
        SheetGridFields reloaded = grid->fields();
        reloaded.sheet = projects();
        reloaded.sheets = {reloaded.sheet};
        grid->setFields(reloaded);
    };
    const struct {
        QString typed;
        std::optional<QString> answer;  // a refused write answers the old value
        QString shown;
    } cases[] = {{QStringLiteral("Zenith"), std::nullopt, QStringLiteral("Zenith")},
                 {QStringLiteral("Zodiac"), QStringLiteral("Zephyr"), QStringLiteral("Zephyr")}};
    for (const auto& c : cases) {
        answer = c.answer;
        click(1, 1);
        type(c.typed);
        press(Qt::Key_Return);
        EXPECT_EQ(grid->sheet()->rawText(1, 1), c.shown) << c.typed.toStdString();
        EXPECT_EQ(grid->editField(), nullptr);
    }
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(GridFixture, NumbersAreSentInTheirStoredForm) {
    auto sheet = projects();
    open(sheet);
    click(0, 2);
    const QString shown = grid->editField()->text();
    EXPECT_EQ(shown, sheet->getCell(0, 2).getUserEnteredValue());
    type(QStringLiteral("42"));
    press(Qt::Key_Return);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].text, QStringLiteral("42"));
}

TEST_F(GridFixture, DoubleClickEditsWithFocusButLockedCellsOnlySelect) {
    auto sheet = projects();
    open(sheet);
    doubleClick(1, 1);
    ASSERT_NE(grid->editField(), nullptr);
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(grid->editField()->hasFocus());
    EXPECT_EQ(grid->editField()->selectedText(), QStringLiteral("Zephyr"));
    grid->stopEditingWithoutSubmit();
    for (int column : {0, 7}) {  // the key column, and a slot past the sheet's columns
        doubleClick(2, column);
        EXPECT_EQ(grid->editField(), nullptr) << column;
        EXPECT_EQ(grid->selectedCell(), QStringLiteral("2,%1").arg(column));
    }
    EXPECT_TRUE(changes.empty());
}

// ---- keyboard

// Keys on the grid move the current cell as a spreadsheet does; none of them opens an editor.
TEST_F(GridFixture, KeysMoveTheCurrentCell) {
    open(projects(30));
    const struct {
        int row, column;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* expected;
    } cases[] = {
        {1, 1, Qt::Key_Down, {}, "2,1"},
        {1, 1, Qt::Key_Up, {}, "0,1"},
        {0, 1, Qt::Key_Up, {}, "0,1"},  // the first row stays where it is
        {1, 1, Qt::Key_Right, {}, "1,2"},
        {1, 1, Qt::Key_Left, {}, "1,0"},
        {1, 0, Qt::Key_Left, {}, "1,0"},
        {1, 1, Qt::Key_Tab, {}, "1,2"},
        {1, 3, Qt::Key_Tab, {}, "2,0"},  // past the sheet's last column Tab wraps onto the next row
        {2, 0, Qt::Key_Backtab, Qt::ShiftModifier, "1,3"},
        {2, 2, Qt::Key_Backtab, Qt::ShiftModifier, "2,1"},
        {1, 2, Qt::Key_Home, {}, "1,0"},
        {1, 0, Qt::Key_End, {}, "1,3"},
        {5, 2, Qt::Key_Home, Qt::ControlModifier, "0,0"},
        {0, 0, Qt::Key_End, Qt::ControlModifier, "29,3"},  // the last row that holds data
    };
    for (const auto& c : cases) {
        grid->selectCell(c.row, c.column, false);
        grid->setFocus();
        QTest::keyClick(grid.get(), c.key, c.modifiers);
        EXPECT_EQ(grid->selectedCell(), QString::fromLatin1(c.expected))
            << c.row << "," << c.column << " key " << c.key;
        EXPECT_EQ(grid->editField(), nullptr);
        EXPECT_TRUE(grid->hasFocus());
    }
    // A whole selected row moves from its first cell.
    QTest::mouseClick(grid->rowHeaders(), Qt::LeftButton, {}, grid->rowHeaderCenter(4));
    grid->setFocus();
    QTest::keyClick(grid.get(), Qt::Key_Right);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("4,1"));
}

// However far the keys go, the current cell is scrolled into view.
TEST_F(GridFixture, PagingAndFarMovesKeepTheCurrentCellInView) {
    open(projects(300));
    const auto visible = [&]() -> ::testing::AssertionResult {
        const QPoint centre = grid->cellCenter(grid->currentCell()->row, grid->currentCell()->column);
        if (grid->body()->rect().adjusted(0, 15, 0, -15).contains(centre)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "row " << grid->currentCell()->row << " centre " << centre.x() << "," << centre.y() << " body "
               << grid->body()->width() << "x" << grid->body()->height() << " offset " << grid->scrollOffset().y();
    };
    grid->selectCell(0, 1, false);
    grid->setFocus();
    for (int i = 0; i < 3; ++i) QTest::keyClick(grid.get(), Qt::Key_PageDown);
    EXPECT_GT(grid->currentCell()->row, 30);
    EXPECT_TRUE(visible()) << grid->currentCell()->row;
    QTest::keyClick(grid.get(), Qt::Key_PageUp);
    EXPECT_TRUE(visible()) << grid->currentCell()->row;
    QTest::keyClick(grid.get(), Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("299,3"));
    EXPECT_TRUE(visible());
    for (int i = 0; i < 19; ++i) QTest::keyClick(grid.get(), Qt::Key_Right);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("299,19"));
    EXPECT_TRUE(visible());
    QTest::keyClick(grid.get(), Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("0,0"));
    EXPECT_EQ(grid->scrollOffset(), QPointF(0, 0));
}

// A scroll asked while another runs takes its place: asked to where the grid already stands (the
// first row, before a scroll to the last one has moved it), the grid stays there.
TEST_F(GridFixture, AScrollAskedWhileAnotherRunsEndsWhereItWasAsked) {
    open(projects(300));
    grid->goToLastRow();
    grid->goToFirstRow();
    auto running = [&] {
        const QList<QPropertyAnimation*> animations = grid->findChildren<QPropertyAnimation*>();
        return std::any_of(animations.begin(), animations.end(),
                           [](QPropertyAnimation* a) { return a->state() == QAbstractAnimation::Running; });
    };
    // A loaded machine may take long: the wait is generous, never a measure.
    for (int i = 0; i < 1000 && running(); ++i) processEventsFor(std::chrono::milliseconds(10));
    EXPECT_FALSE(running());
    EXPECT_EQ(grid->scrollOffset(), QPointF(0, 0));
}

TEST_F(GridFixture, EditingFromTheKeyboardSavesOnLeavingAndCancelsOnEscape) {
    auto sheet = projects();
    open(sheet);
    const auto key = [&](Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(QApplication::focusWidget(), k, modifiers);
        processEventsFor(std::chrono::milliseconds(5));
    };
    // F2 edits the current cell with its text, the caret at its end; Enter saves and goes down.
    grid->selectCell(0, 1, false);
    grid->setFocus();
    key(Qt::Key_F2);
    ASSERT_NE(grid->editField(), nullptr);
    EXPECT_TRUE(grid->editField()->hasFocus());
    EXPECT_EQ(grid->editField()->text(), QStringLiteral("Apollo"));
    QTest::keyClicks(grid->editField(), QStringLiteral(" 2"));
    key(Qt::Key_Return);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].text, QStringLiteral("Apollo 2"));
    EXPECT_EQ(grid->editField(), nullptr);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("1,1"));
    EXPECT_TRUE(grid->hasFocus());

    // Typing on a cell starts its edit with what is typed; Tab saves and goes right.
    QTest::keyClick(grid.get(), 'Z');
    ASSERT_NE(grid->editField(), nullptr);
    QTest::keyClicks(grid->editField(), QStringLiteral("ed"));
    EXPECT_EQ(grid->editField()->text(), QStringLiteral("Zed"));
    key(Qt::Key_Tab);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].row, 1);
    EXPECT_EQ(changes[1].text, QStringLiteral("Zed"));
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("1,2"));

    // Enter edits a number; Escape leaves it as it was and the keys stay on the grid.
    key(Qt::Key_Return);
    ASSERT_NE(grid->editField(), nullptr);
    QTest::keyClicks(grid->editField(), QStringLiteral("9"));
    key(Qt::Key_Escape);
    EXPECT_EQ(grid->editField(), nullptr);
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("1,2"));
    EXPECT_TRUE(grid->hasFocus());

    // Up in the field saves and goes up.
    key(Qt::Key_Return);
    grid->editField()->selectAll();
    QTest::keyClicks(grid->editField(), QStringLiteral("7"));
    key(Qt::Key_Up);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].text, QStringLiteral("7"));
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("0,2"));

    // A locked cell takes no typing and no edit.
    grid->selectCell(1, 0, false);
    grid->setFocus();
    QTest::keyClick(grid.get(), 'x');
    key(Qt::Key_F2);
    EXPECT_EQ(grid->editField(), nullptr);
    EXPECT_EQ(changes.size(), 3u);
    EXPECT_EQ(sheet->rawText(1, 0), QStringLiteral("K2"));
}

TEST_F(GridFixture, EscapeClosesTheOpenFieldOrTheSearchAndCtrlFOpensTheSearch) {
    open(projects());
    // A click opens the field without the focus; Escape on the grid still closes it.
    click(0, 1);
    ASSERT_NE(grid->editField(), nullptr);
    EXPECT_TRUE(grid->hasFocus());
    QTest::keyClick(grid.get(), Qt::Key_Escape);
    EXPECT_EQ(grid->editField(), nullptr);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("0,1"));

    QTest::keyClick(grid.get(), Qt::Key_F, Qt::ControlModifier);
    processEventsFor(std::chrono::milliseconds(10));
    ASSERT_TRUE(grid->searchPanel()->isVisible());
    EXPECT_TRUE(grid->searchField()->hasFocus());
    QTest::keyClicks(grid->searchField(), QStringLiteral("apollo"));
    EXPECT_EQ(grid->currentMatchIndex(), 0);
    QTest::keyClick(grid->searchField(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(grid->currentMatchIndex(), 1);
    QTest::keyClick(grid->searchField(), Qt::Key_Escape);
    EXPECT_FALSE(grid->searchPanel()->isVisible());
    EXPECT_TRUE(grid->hasFocus());

    grid->toggleSearch();
    processEventsFor(std::chrono::milliseconds(10));
    grid->setFocus();
    QTest::keyClick(grid.get(), Qt::Key_Escape);
    EXPECT_FALSE(grid->searchPanel()->isVisible());
}

// A number never shows cut (427… reads as 427): too wide for its cell it shows "###", and its
// whole text comes as a tooltip.
TEST_F(GridFixture, ANumberTooWideForItsCellIsMarkedAndGivenWhole) {
    auto sheet = projects();
    sheet->setCell(0, 2, UINumberValue(QStringLiteral("427.26"), std::make_shared<NumberFormatDescriptor>()));
    open(sheet);
    CellView number;
    number.type = grid::ColumnType::number;
    number.shown = QStringLiteral("427.26");
    CellView date = number;
    date.type = grid::ColumnType::date;
    CellView unreadable = number;
    unreadable.invalid = true;
    CellView text = number;
    text.type = grid::ColumnType::text;
    CellView edited = number;
    edited.editing = true;
    const struct {
        const CellView& cell;
        double width;
        std::optional<QString> marked;
    } cases[] = {
        {number, 100, std::nullopt},
        {number, 40, QStringLiteral("427.26")},
        {date, 40, QStringLiteral("427.26")},
        {unreadable, 40, std::nullopt},  // shown as stored, left-aligned
        {text, 40, std::nullopt},
        {edited, 40, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cellValueNotFitting(c.cell, c.width), c.marked) << c.width;

    // The grid's own cell, narrowed by its column: the tooltip gives the value whole.
    QTest::mousePress(grid->columnHeaders(), Qt::LeftButton, {}, grid->columnResizeHandle(2));
    QMouseEvent move(QEvent::MouseMove, QPointF(grid->columnResizeHandle(2) - QPoint(60, 0)),
                     grid->columnHeaders()->mapToGlobal(QPointF(grid->columnResizeHandle(2) - QPoint(60, 0))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->columnHeaders(), &move);
    QTest::mouseRelease(grid->columnHeaders(), Qt::LeftButton, {}, grid->columnResizeHandle(2));
    ASSERT_EQ(grid->storedColumnWidth(2), 50);
    const QPoint at = grid->cellCenter(0, 2);
    QHelpEvent help(QEvent::ToolTip, at, grid->body()->mapToGlobal(at));
    QApplication::sendEvent(grid->body(), &help);
    EXPECT_EQ(QToolTip::text(), sheet->formatted(0, 2).text);
    QToolTip::hideText();
}

TEST_F(GridFixture, HeaderClicksToggleRowAndColumnSelection) {
    auto sheet = projects();
    open(sheet);
    click(0, 1);
    QTest::mouseClick(grid->rowHeaders(), Qt::LeftButton, {}, grid->rowHeaderCenter(2));
    EXPECT_EQ(grid->selectedRow(), 2);
    EXPECT_EQ(grid->selectedCell(), std::nullopt);
    EXPECT_EQ(grid->editField(), nullptr);
    QTest::mouseClick(grid->columnHeaders(), Qt::LeftButton, {}, grid->columnHeaderCenter(1));
    EXPECT_EQ(grid->selectedColumn(), 1);
    EXPECT_EQ(grid->selectedRow(), std::nullopt);
    QTest::mouseClick(grid->columnHeaders(), Qt::LeftButton, {}, grid->columnHeaderCenter(1));
    EXPECT_EQ(grid->selectedColumn(), std::nullopt);
    QTest::mouseClick(grid->rowHeaders(), Qt::LeftButton, {}, grid->rowHeaderCenter(2));
    QTest::mouseClick(grid->rowHeaders(), Qt::LeftButton, {}, grid->rowHeaderCenter(2));
    EXPECT_EQ(grid->selectedRow(), std::nullopt);
}

TEST_F(GridFixture, ColumnWidthIsCommittedOnRelease) {
    auto sheet = projects();
    open(sheet);
    QWidget* headers = grid->columnHeaders();
    QPoint handle = grid->columnResizeHandle(1);
    QTest::mousePress(headers, Qt::LeftButton, {}, handle);
    QTest::mouseRelease(headers, Qt::LeftButton, {}, handle);
    EXPECT_TRUE(widths.empty());

    QTest::mousePress(headers, Qt::LeftButton, {}, handle);
    QMouseEvent move(QEvent::MouseMove, QPointF(handle.x() + 60, handle.y()),
                     headers->mapToGlobal(QPointF(handle.x() + 60, handle.y())), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(headers, &move);
    EXPECT_EQ(grid->storedColumnWidth(1), 160);
    EXPECT_TRUE(widths.empty());
    QTest::mouseRelease(headers, Qt::LeftButton, {}, QPoint(handle.x() + 60, handle.y()));
    ASSERT_EQ(widths.size(), 1u);
    EXPECT_EQ(widths[0], std::make_pair(1, 160.0));
    EXPECT_EQ(sheet->columnWidths().value(1), 160);

    handle = grid->columnResizeHandle(2);
    QTest::mousePress(headers, Qt::LeftButton, {}, handle);
    QMouseEvent far(QEvent::MouseMove, QPointF(handle.x() - 900, handle.y()),
                    headers->mapToGlobal(QPointF(handle.x() - 900, handle.y())), Qt::NoButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(headers, &far);
    QTest::mouseRelease(headers, Qt::LeftButton, {}, handle);
    ASSERT_EQ(widths.size(), 2u);
    EXPECT_EQ(widths[1], std::make_pair(2, 50.0));
}

TEST_F(GridFixture, SearchPanelCountsMatchesAndWrapsAround) {
    auto sheet = projects(3);
    open(sheet);
    grid->toggleSearch();
    processEventsFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(grid->searchPanel()->isVisible());
    EXPECT_EQ(grid->searchStatus(), QStringLiteral("No matches found"));
    QTest::keyClicks(grid->searchField(), QStringLiteral("APOLLO"));
    EXPECT_EQ(grid->searchMatches(), (QList<CellMatch>{{0, 1}, {2, 1}}));
    EXPECT_EQ(grid->searchStatus(), QStringLiteral("2 matches found 1/2"));
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("0,1"));
    EXPECT_EQ(grid->editField(), nullptr);
    QTest::keyClick(grid->searchField(), Qt::Key_Return);
    EXPECT_EQ(grid->selectedCell(), QStringLiteral("2,1"));
    grid->nextMatch();
    EXPECT_EQ(grid->currentMatchIndex(), 0);
    grid->previousMatch();
    EXPECT_EQ(grid->currentMatchIndex(), 1);
    EXPECT_EQ(grid->searchStatus(), QStringLiteral("2 matches found 2/2"));
    // Reopening starts again from nothing.
    grid->toggleSearch();
    grid->toggleSearch();
    EXPECT_TRUE(grid->searchField()->text().isEmpty());
    EXPECT_TRUE(grid->searchMatches().isEmpty());
}

// A large sheet's search texts are built on a worker thread: typing while they are built never
// blocks, and the search the user asked for runs once they are there.
TEST_F(GridFixture, SearchOfALargeSheetRunsOnceItsTextsAreBuiltAway) {
    auto sheet = projects(30000);
    open(sheet);
    grid->toggleSearch();
    QTest::keyClicks(grid->searchField(), QStringLiteral("mercury"));
    // A loaded machine may take long to build the texts: the wait is generous, never a measure.
    for (int i = 0; i < 6000 && grid->searchMatches().isEmpty(); ++i) processEventsFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(sheet->searchIndexReady());
    ASSERT_EQ(grid->searchMatches().size(), 10000);
    EXPECT_EQ(grid->searchMatches().first(), (CellMatch{2, 1}));
    EXPECT_EQ(grid->searchStatus(), QStringLiteral("10000 matches found 1/10000"));
}

TEST_F(GridFixture, ErrorCellOpensItsMessageInTwoParts) {
    auto sheet = projects();
    open(sheet);
    click(0, 3);
    processEventsFor(std::chrono::milliseconds(20));
    QWidget* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("cellErrorDialog") && w->isVisible()) dialog = w;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("errorBody"))->text(), QStringLiteral("Unknown column"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("errorLast"))->text(), QStringLiteral("BUDGET * X"));
    dialog->close();
}

TEST_F(GridFixture, ColumnMenuOffersWhatTheColumnAllows) {
    auto sheet = projects();
    sheet->setColumnAsText(4);
    open(sheet);
    const auto entries = [&](int column) {
        grid->showColumnContextMenuAtPosition(column, QPoint(10, 10));
        QStringList names;
        for (QAction* a : grid->openMenu()->actions())
            names << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
        grid->openMenu()->close();
        processEventsFor(std::chrono::milliseconds(5));
        return names;
    };
    // The key column: first stored, no deletion.
    EXPECT_EQ(entries(0), (QStringList{QStringLiteral("add_circle_outline"), QStringLiteral("add_circle"),
                                       QStringLiteral("edit"), QStringLiteral("arrow_forward")}));
    // The last stored column begins with the virtual column entry.
    EXPECT_EQ(entries(4),
              (QStringList{QStringLiteral("add_box"), QStringLiteral("-"), QStringLiteral("add_circle_outline"),
                           QStringLiteral("add_circle"), QStringLiteral("edit"), QStringLiteral("arrow_back"),
                           QStringLiteral("delete")}));
    // A virtual column always offers its deletion.
    EXPECT_EQ(entries(3), (QStringList{QStringLiteral("add_box_outlined"), QStringLiteral("add_box"),
                                       QStringLiteral("-"), QStringLiteral("edit"), QStringLiteral("delete")}));
    // An empty slot opens nothing.
    grid->showColumnContextMenu(9, QPoint(10, 10));
    EXPECT_FALSE(grid->openMenu());
}

// The screen has already told the user of a cell write that failed: the grid only logs the
// failure and keeps the typed text, so that the edit closes all the same.
TEST_F(GridFixture, AFailedCellWriteClosesTheEditWithTheTypedText) {
    auto sheet = projects();
    open(sheet);
    whileWriting = [] { throw std::runtime_error("refused"); };
    click(1, 1);
    type(QStringLiteral("Zenith"));
    press(Qt::Key_Return);
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(sheet->rawText(1, 1), QStringLiteral("Zenith"));
    EXPECT_EQ(grid->editField(), nullptr);
}

// A refused write from a cell's editor is handled alike for a paragraph and for a file: the copy
// of the sheet shown when the refusal comes (a reload may have replaced it meanwhile) gets the text
// given, and no failure goes unhandled to the log.
TEST_F(GridFixture, ARefusedParagraphOrFileWriteShowsTheGivenTextInTheSheetShownNow) {
    const struct {
        const char* name;
        bool picture;
        QString given;
    } cases[] = {{"paragraph", false, QStringLiteral("New notes")}, {"picture", true, QString()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sheetWithEditor = [&c] {
            auto sheet = projects();
            if (c.picture)
                sheet->setColumnAsImage(4, {});
            else
                sheet->setColumnAsParagraph(4, {});
            sheet->setCell(0, 4, UIValue(QStringLiteral("old.png")));
            return sheet;
        };
        open(sheetWithEditor());
        whileWriting = [&] {
            SheetGridFields reloaded = grid->fields();
            reloaded.sheet = sheetWithEditor();
            reloaded.sheets = {reloaded.sheet};
            grid->setFields(reloaded);
            throw std::runtime_error("refused");
        };
        Logger::clearForTests();
        changes.clear();
        grid->openCellEditor(0, 4);
        QDialog* dialog = nullptr;
        const QString dialogName = c.picture ? QStringLiteral("pictureCellDialog") : QStringLiteral("paragraphDialog");
        for (int i = 0; i < 2000 && !dialog; ++i) {
            processEventsFor(std::chrono::milliseconds(5));
            dialog = grid->findChild<QDialog*>(dialogName);
        }
        ASSERT_NE(dialog, nullptr);
        if (c.picture) {
            dialog->findChild<QPushButton*>(QStringLiteral("removeFile"))->click();
        } else {
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("paragraphText"))->setPlainText(c.given);
            dialog->findChild<QPushButton*>(QStringLiteral("paragraphOk"))->click();
        }
        for (int i = 0; i < 2000 && changes.empty(); ++i) processEventsFor(std::chrono::milliseconds(5));
        ASSERT_EQ(changes.size(), 1u);
        processEventsFor(std::chrono::milliseconds(20));
        EXPECT_EQ(grid->sheet()->rawText(0, 4), c.given);
        for (const QString& line : Logger::debugMessages())
            EXPECT_FALSE(line.contains(QLatin1String("Uncaught"))) << line.toStdString();
        whileWriting = nullptr;
    }
}

// What the grid shows of a sheet's structure: the column names and the keys of the first rows.
QStringList shapeOf(const Sheet& sheet) {
    QStringList shape;
    for (int c = 0; c < 4; ++c) shape << sheet.getColumnName(c);
    for (int r = 0; r < 3; ++r) shape << sheet.rawText(r, 0);
    return shape;
}

// A row removal, column deletion or column move that the screen could not make leaves the grid as
// it was (it would otherwise show a sheet the store does not hold); one that it made is mirrored.
TEST_F(GridFixture, AStructuralChangeIsMirroredOnlyWhenTheScreenMadeIt) {
    const struct {
        const char* name;
        bool rowMenu;
        int index;
        const char* entry;
        bool confirmed;
    } cases[] = {
        {"row removal", true, 0, "delete", false},
        {"column deletion", false, 1, "delete", true},
        {"column move", false, 1, "arrow_forward", false},
    };
    for (const auto& c : cases) {
        for (const bool refused : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (refused ? " refused" : " made"));
            auto sheet = projects();
            open(sheet);
            const QStringList before = shapeOf(*sheet);
            int calls = 0;
            const auto answer = [&calls, refused]() -> Task<void> {
                ++calls;
                if (refused) throw std::runtime_error("refused");
                co_return;
            };
            SheetGridFields f = grid->fields();
            f.callbacks.onRowRemoved = [&](SheetList, SheetPtr, int, Notify) { return answer(); };
            f.callbacks.onColumnDeleted = [&](SheetList, SheetPtr, int, Notify) { return answer(); };
            f.callbacks.onColumnMoved = [&](SheetList, SheetPtr, int, QString, Notify) { return answer(); };
            grid->setFields(f);
            if (c.confirmed) scriptedConfirmations().nextAnswers = {true};
            if (c.rowMenu)
                grid->showRowContextMenuAtPosition(c.index, QPoint(10, 10));
            else
                grid->showColumnContextMenuAtPosition(c.index, QPoint(10, 10));
            ASSERT_TRUE(grid->openMenu());
            QAction* chosen = nullptr;
            for (QAction* a : grid->openMenu()->actions())
                if (a->objectName() == QLatin1String(c.entry)) chosen = a;
            ASSERT_NE(chosen, nullptr);
            chosen->trigger();
            if (grid->openMenu()) grid->openMenu()->close();
            for (int i = 0; i < 2000 && calls == 0; ++i) processEventsFor(std::chrono::milliseconds(5));
            ASSERT_EQ(calls, 1);
            processEventsFor(std::chrono::milliseconds(20));
            if (refused)
                EXPECT_EQ(shapeOf(*sheet), before);
            else
                EXPECT_NE(shapeOf(*sheet), before);
            scriptedConfirmations().nextAnswers.clear();
        }
    }
}

TEST_F(GridFixture, RowMenuNeedsDataAndAKeyForItsReport) {
    auto sheet = projects();
    sheet->setCell(4, 1, UIValue(QStringLiteral("no key")));
    open(sheet);
    grid->showRowContextMenuAtPosition(8, QPoint(10, 10));
    EXPECT_FALSE(grid->openMenu());
    const auto entries = [&](int row) {
        grid->showRowContextMenuAtPosition(row, QPoint(10, 10));
        QStringList names;
        for (QAction* a : grid->openMenu()->actions()) names << a->objectName();
        grid->openMenu()->close();
        processEventsFor(std::chrono::milliseconds(5));
        return names;
    };
    EXPECT_EQ(entries(0), (QStringList{QStringLiteral("picture_as_pdf"), QStringLiteral("delete")}));
    EXPECT_EQ(entries(4), QStringList{QStringLiteral("delete")});
}

// A cell edit never stays open across another action of the screen: it is saved first.
TEST(TabbedViewer, ATabMenuOrAnotherTabSavesTheOpenEdit) {
    SheetList sheets;
    for (const char* code : {"A", "B"}) {
        auto sheet = std::make_shared<Sheet>(QLatin1String(code), QLatin1String(code), QLatin1String(code), 100);
        sheet->setColumnAsText(0);
        sheets << sheet;
    }
    ViewerCallbacks callbacks;
    QStringList written;
    callbacks.grid.onCellChanged = [&](RowEdit edit, int row, bool) -> Task<CellWriteAnswer> {
        written << QStringLiteral("%1 %2 %3").arg(edit.sheet).arg(row).arg(edit.firstText());
        co_return CellWriteAnswer{};
    };
    TabbedSheetViewer viewer(sheets, callbacks, nullptr);
    viewer.resize(900, 600);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    const auto typeInto = [&](int row) {
        SheetGrid* grid = viewer.currentGrid();
        grid->selectCell(row, 0, false);
        grid->setFocus();
        QTest::keyClick(grid, 'n');
        ASSERT_NE(grid->editField(), nullptr);
    };
    typeInto(0);
    viewer.showMenu(0, QPoint(10, 10));
    processEventsFor(std::chrono::milliseconds(5));
    EXPECT_EQ(viewer.gridOf(QStringLiteral("A"))->editField(), nullptr);
    viewer.openMenu()->close();
    typeInto(1);
    QTest::mouseClick(viewer.tabs()[1], Qt::LeftButton);
    processEventsFor(std::chrono::milliseconds(5));
    EXPECT_EQ(viewer.gridOf(QStringLiteral("A"))->editField(), nullptr);
    EXPECT_EQ(written, (QStringList{QStringLiteral("A 0 n"), QStringLiteral("A 1 n")}));
}

TEST(TabbedViewer, StripShowsTabsArrowsAndRemembersEachSheetsCell) {
    SheetList sheets;
    for (const char* code : {"A", "B", "C"})
        sheets << std::make_shared<Sheet>(QLatin1String(code), QLatin1String(code),
                                          QStringLiteral("Sheet %1").arg(QLatin1String(code)), 100);
    ViewerCallbacks callbacks;
    QStringList moves;
    callbacks.onMoveSheet = [&](SheetList, SheetPtr sheet, int index, QString direction, Notify) -> Task<void> {
        moves << sheet->id + QLatin1Char(':') + QString::number(index) + direction;
        co_return;
    };
    TabbedSheetViewer viewer(sheets, callbacks, nullptr);
    viewer.resize(900, 600);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    ASSERT_EQ(viewer.tabs().size(), 3);
    EXPECT_TRUE(viewer.leftArrow()->isVisible());
    EXPECT_FALSE(viewer.leftArrow()->isEnabled());
    EXPECT_FALSE(viewer.hint()->isVisible());
    QTest::mouseClick(viewer.tabs()[1], Qt::LeftButton);
    EXPECT_EQ(viewer.currentIndex(), 1);
    EXPECT_EQ(viewer.currentSheet()->id, QStringLiteral("B"));
    // A cell selected in B survives a reload of the same sheets.
    viewer.currentGrid()->selectCell(3, 2, false);
    SheetList reloaded;
    for (const SheetPtr& s : sheets) reloaded << std::make_shared<Sheet>(s->id, s->name, s->label, 100);
    viewer.updateSheets(reloaded);
    EXPECT_EQ(viewer.currentIndex(), 1);
    EXPECT_EQ(viewer.currentGrid()->sheet(), reloaded[1]);
    EXPECT_EQ(viewer.currentGrid()->selectedCell(), QStringLiteral("3,2"));
    // The first tab's menu has no "Move Left"; the last no "Move Right".
    viewer.showMenu(0, QPoint(10, 10));
    QStringList first;
    for (QAction* a : viewer.openMenu()->actions()) first << a->objectName();
    viewer.openMenu()->close();
    EXPECT_FALSE(first.contains(QStringLiteral("left")));
    EXPECT_TRUE(first.contains(QStringLiteral("right")));
    EXPECT_FALSE(first.contains(QStringLiteral("sample")));
    viewer.showMenu(2, QPoint(10, 10));
    QAction* left = nullptr;
    for (QAction* a : viewer.openMenu()->actions())
        if (a->objectName() == QLatin1String("left")) left = a;
    ASSERT_NE(left, nullptr);
    left->trigger();
    processEventsFor(std::chrono::milliseconds(5));
    EXPECT_EQ(moves, QStringList{QStringLiteral("C:2left")});
    // Fewer sheets while the last tab is selected: the new last tab.
    viewer.setCurrentIndex(2);
    viewer.updateSheets({reloaded[0], reloaded[1]});
    EXPECT_EQ(viewer.currentIndex(), 1);
    viewer.updateSheets({});
    EXPECT_TRUE(viewer.hint()->isVisible());
    EXPECT_TRUE(viewer.tabs().isEmpty());
}

}  // namespace

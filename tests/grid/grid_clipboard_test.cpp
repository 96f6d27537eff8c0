// Blocks of cells in the grid: selecting them with the keys and the mouse, the clipboard's text,
// and what a paste, a cut or Delete hands to the screen.
#include "data_editor/viewer/sheet_grid.h"
#include "support/test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

namespace grid_clipboard_test {

using namespace gridlark;
using namespace gridlark::grid;

using gridlark::grid::SheetGrid;

// Projects: a read-only key, a name, a budget and a computed column; three rows of data.
SheetPtr clipboardProjects() {
    auto sheet =
        std::make_shared<Sheet>(QStringLiteral("P"), QStringLiteral("PROJECTS"), QStringLiteral("Projects"), 10);
    const QStringList names = {QStringLiteral("Apollo"), QStringLiteral("Zephyr\tTwo"), QStringLiteral("Mercury")};
    for (int r = 0; r < 3; ++r) {
        sheet->setCell(r, 0, UIValue(QStringLiteral("K%1").arg(r + 1)));
        sheet->setCell(r, 1, UIValue(names.at(r)));
        sheet->setCell(r, 2, UINumberValue(QString::number(100 * (r + 1)), nullptr));
        sheet->setCell(r, 3, UIValue(QStringLiteral("computed")));
    }
    sheet->setColumnAsText(0);
    sheet->setColumnReadonly(0);
    sheet->columnConfigRef(0)->isPrimaryKey = true;
    sheet->setColumnAsText(1);
    sheet->setColumnAsNumber(2);
    sheet->setColumnAsText(3);
    sheet->setColumnReadonly(3);
    sheet->columnConfigRef(3)->isVirtual = true;
    return sheet;
}

struct Written {
    int row, column;
    QString key, text;
    friend bool operator==(const Written&, const Written&) = default;
};

void PrintTo(const Written& w, std::ostream* os) {
    *os << "(" << w.row << "," << w.column << " " << w.key.toStdString() << " \"" << w.text.toStdString() << "\")";
}

class GridClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        SheetGridFields f;
        f.sheet = clipboardProjects();
        f.sheets = {f.sheet};
        f.callbacks.onCellsPasted = [this](SheetList, SheetPtr, QList<PastedCell> cells, Notify) -> Task<bool> {
            QList<Written> block;
            for (const PastedCell& c : cells) block.append({c.row, c.column, c.edit.key, c.edit.firstText()});
            blocks.append(block);
            co_return true;
        };
        grid = std::make_unique<SheetGrid>(f);
        grid->resize(1000, 500);
        grid->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
        grid->setFocus();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::keyClick(grid.get(), k, m);
        processEventsFor(std::chrono::milliseconds(5));
    }
    void selectFrom(int row, int column) {
        grid->moveCurrentCell(row, column);
        processEventsFor(std::chrono::milliseconds(5));
    }
    QString clipboard() const { return QGuiApplication::clipboard()->text(); }

    std::unique_ptr<SheetGrid> grid;
    QList<QList<Written>> blocks;
};

TEST(GridClipboardText, CellsTravelAsTabSeparatedTextWithQuotesWhereNeeded) {
    struct Case {
        const char* name;
        QList<QStringList> rows;
        QString text;
    };
    const Case cases[] = {
        {"a block", {{"a", "b"}, {"c", "d"}}, "a\tb\nc\td\n"},
        {"empty cells keep their place", {{"", "b", ""}}, "\tb\t\n"},
        {"a tab, a line break or a quote is quoted",
         {{"x\ty", "two\nlines", "say \"hi\""}},
         "\"x\ty\"\t\"two\nlines\"\t\"say \"\"hi\"\"\"\n"},
        {"accents as they are", {{"Crème brûlée", "Ćorp"}}, "Crème brûlée\tĆorp\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tabSeparatedText(c.rows), c.text);
        EXPECT_EQ(parseTabSeparated(c.text), c.rows);
    }
    // What other programs put on the clipboard: CR LF, no final line break, a lone value.
    EXPECT_EQ(parseTabSeparated("a\tb\r\nc\td"), (QList<QStringList>{{"a", "b"}, {"c", "d"}}));
    EXPECT_EQ(parseTabSeparated("42\r\n"), (QList<QStringList>{{"42"}}));
    EXPECT_EQ(parseTabSeparated(""), QList<QStringList>());
}

TEST_F(GridClipboard, ShiftWithTheArrowsOrAClickSelectsABlockThatCopyPutsOnTheClipboard) {
    selectFrom(0, 1);
    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_Right, Qt::ShiftModifier);
    const auto block = grid->selectionBlock();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->firstRow, 0);
    EXPECT_EQ(block->lastRow, 1);
    EXPECT_EQ(block->firstColumn, 1);
    EXPECT_EQ(block->lastColumn, 2);
    key(Qt::Key_C, Qt::ControlModifier);
    // The typed form of each cell; the name holding a tab is quoted.
    EXPECT_EQ(clipboard(), QStringLiteral("Apollo\t100\n\"Zephyr\tTwo\"\t200\n"));

    // Shift and a click stretch from the current cell; a plain move starts again.
    selectFrom(2, 0);
    QTest::mouseClick(grid->body(), Qt::LeftButton, Qt::ShiftModifier, grid->cellCenter(1, 1));
    key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard(), QStringLiteral("K2\t\"Zephyr\tTwo\"\nK3\tMercury\n"));
    key(Qt::Key_Up);
    key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard(), QStringLiteral("Apollo\n"));
    EXPECT_TRUE(blocks.isEmpty());
}

TEST_F(GridClipboard, PasteHandsTheWholeBlockOverAtOnceOrRefusesIt) {
    // A block from the current cell, changed cells only: the first name is pasted unchanged.
    QGuiApplication::clipboard()->setText(QStringLiteral("Apollo\t150\nVega\t250\n"));
    selectFrom(0, 1);
    key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(blocks[0], (QList<Written>{{0, 2, "K1", "150"}, {1, 1, "K2", "Vega"}, {1, 2, "K2", "250"}}));
    // The pasted block is left selected.
    const auto pasted = grid->selectionBlock();
    ASSERT_TRUE(pasted.has_value());
    EXPECT_EQ(pasted->lastRow, 1);
    EXPECT_EQ(pasted->lastColumn, 2);

    // One value fills the selected block.
    QGuiApplication::clipboard()->setText(QStringLiteral("7"));
    selectFrom(0, 2);
    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[1], (QList<Written>{{0, 2, "K1", "7"}, {1, 2, "K2", "7"}, {2, 2, "K3", "7"}}));

    // Refused whole, before anything is handed over: a block over the key or a computed column,
    // or one that reaches the rows without data.
    const struct {
        const char* name;
        int row, column;
        QString text;
    } refused[] = {
        {"over the key", 0, 0, "K9\tNew"},
        {"over the computed column", 0, 2, "1\tx"},
        {"below the data", 2, 1, "Nova\nNext"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        QGuiApplication::clipboard()->setText(r.text);
        selectFrom(r.row, r.column);
        key(Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(blocks.size(), 2);
    }
}

TEST_F(GridClipboard, DeleteAndCutEmptyOnlyTheCellsThatMayBeEmptied) {
    selectFrom(0, 0);
    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_End, Qt::ShiftModifier);
    key(Qt::Key_Delete);
    ASSERT_EQ(blocks.size(), 1);
    // The key and the computed column stay.
    EXPECT_EQ(blocks[0], (QList<Written>{{0, 1, "K1", ""}, {0, 2, "K1", ""}, {1, 1, "K2", ""}, {1, 2, "K2", ""}}));

    selectFrom(2, 1);
    key(Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(clipboard(), QStringLiteral("Mercury\n"));
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[1], (QList<Written>{{2, 1, "K3", ""}}));
}

TEST_F(GridClipboard, TheCellMenuOffersCutCopyPasteAndClearWithTheirKeys) {
    selectFrom(0, 1);
    key(Qt::Key_Down, Qt::ShiftModifier);
    // A right click inside the block keeps it; the menu acts on it.
    QContextMenuEvent event(QContextMenuEvent::Mouse, grid->cellCenter(1, 1),
                            grid->body()->mapToGlobal(grid->cellCenter(1, 1)));
    QApplication::sendEvent(grid->body(), &event);
    QMenu* menu = grid->openMenu();
    ASSERT_NE(menu, nullptr);
    QStringList names;
    for (QAction* action : menu->actions())
        names << action->objectName() + QLatin1Char(' ') + action->shortcut().toString();
    EXPECT_EQ(names,
              (QStringList{"content_cut Ctrl+X", "content_copy Ctrl+C", "content_paste Ctrl+V", "backspace Del"}));
    menu->actions().at(1)->trigger();
    EXPECT_EQ(clipboard(), QStringLiteral("Apollo\n\"Zephyr\tTwo\"\n"));
    menu->close();

    // Outside the block, the cell clicked is selected first.
    QContextMenuEvent outside(QContextMenuEvent::Mouse, grid->cellCenter(2, 2),
                              grid->body()->mapToGlobal(grid->cellCenter(2, 2)));
    QApplication::sendEvent(grid->body(), &outside);
    ASSERT_NE(grid->openMenu(), nullptr);
    grid->openMenu()->actions().at(3)->trigger();
    processEventsFor(std::chrono::milliseconds(5));
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(blocks[0], (QList<Written>{{2, 2, "K3", ""}}));
    // The menu may have closed itself meanwhile, as a menu does once an entry acted.
    if (QMenu* still = grid->openMenu()) still->close();
}

}  // namespace grid_clipboard_test

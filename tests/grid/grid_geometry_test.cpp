#include "data_editor/viewer/grid_geometry.h"
#include "data_editor/viewer/grid_model.h"
#include "support/test_support.h"

namespace grid_geometry_test {

using namespace gridlark::grid;
using namespace gridlark::grid::geometry;

Columns uniform(int count, double width = 100) { return Columns{std::vector<double>(size_t(count), width)}; }

TEST(GridGeometry, ColumnLettersCountLikeASpreadsheet) {
    const std::vector<std::pair<int, const char*>> cases = {{0, "A"},   {25, "Z"},   {26, "AA"},  {27, "AB"},
                                                            {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
    for (const auto& [column, letters] : cases) EXPECT_EQ(columnLetters(column), QLatin1String(letters)) << column;
}

TEST(GridGeometry, ColumnEdgesAddTheShownWidths) {
    const Columns cols{{100, 118, 250, 50}};
    EXPECT_EQ(cols.left(0), 0);
    EXPECT_EQ(cols.left(2), 218);
    EXPECT_EQ(cols.total(), 518);
    EXPECT_EQ(cols.columnAt(217.5), 1);
    EXPECT_EQ(cols.columnAt(218), 2);
    EXPECT_EQ(cols.columnAt(600), -1);
}

TEST(GridGeometry, StoredWidthIsHeldBetweenFiftyAndFiveHundred) {
    const std::vector<std::tuple<double, double, double>> cases = {
        {100, 30, 130}, {100, -1000, 50}, {100, 1000, 500}, {499, 1, 500}, {50, 0, 50}};
    for (const auto& [stored, delta, expected] : cases) EXPECT_EQ(clampStoredWidth(stored, delta), expected);
}

TEST(GridGeometry, BuiltWindowCoversTheViewportWithItsMargins) {
    struct Case {
        QPointF offset;
        QSizeF window;
        int rows;
        VisibleRange expected;
    };
    const std::vector<Case> cases = {
        // Top left of an 800 x 600 window: rows up to ceil(600 / 32) + 5, columns up to the
        // first slot starting past 800, plus 5.
        {{0, 0}, {800, 600}, 1000, {0, 24, 0, 14}},
        // Scrolled 1600 down and 250 right.
        {{250, 1600}, {800, 600}, 1000, {45, 74, 0, 16}},
        // Near the end of a short sheet: rows held to the last one.
        {{0, 3000}, {800, 600}, 100, {88, 99, 0, 14}},
        // A window whose size cannot be read counts as 800 x 600.
        {{0, 0}, {0, 0}, 1000, {0, 24, 0, 14}},
        // Scrolled to the right end: the last slot.
        {{1500, 0}, {800, 600}, 1000, {0, 24, 10, 19}},
    };
    for (const Case& c : cases) {
        const VisibleRange r = visibleRange(c.offset, c.window, c.rows, uniform(20));
        EXPECT_EQ(r, c.expected) << c.offset.x() << "," << c.offset.y() << ": " << r.firstRow << " " << r.lastRow << " "
                                 << r.firstColumn << " " << r.lastColumn;
    }
}

TEST(GridGeometry, WindowIsBuiltAgainOnlyWhenABoundMovesByFour) {
    const VisibleRange top = visibleRange({0, 0}, {800, 600}, 1000, uniform(20));
    EXPECT_FALSE(needsRebuild(top, visibleRange({0, 96}, {800, 600}, 1000, uniform(20))));
    EXPECT_TRUE(needsRebuild(top, visibleRange({0, 128}, {800, 600}, 1000, uniform(20))));
    EXPECT_FALSE(needsRebuild(top, visibleRange({300, 0}, {800, 600}, 1000, uniform(20))));
    EXPECT_TRUE(needsRebuild(top, visibleRange({400, 0}, {800, 600}, 1000, uniform(20))));
}

TEST(GridGeometry, EverySlotOfAWideSheetCanBeReached) {
    // A sheet of 30 columns has 30 slots: the last ones are built once scrolled there.
    const VisibleRange r = visibleRange({2500, 0}, {800, 600}, 100, uniform(30));
    EXPECT_EQ(r.lastColumn, 29);
    EXPECT_EQ(r.firstColumn, 20);
}

TEST(GridGeometry, ShrunkSheetBringsItsLastRowToTheBottom) {
    struct Case {
        double y, height;
        int rows;
        double expected;
    };
    const std::vector<Case> cases = {
        {450 * 32, 900, 120, 2940},  // 500 rows shrink to 120 while at row 450
        {0, 900, 120, -1},           // the end is not in view: nothing moves
        {3000, 600, 50, 1000},       // shorter than the window... max(0, 1600 - 600)
        {3000, 2000, 50, 0},         // the whole sheet fits: back to the top
        {500, 900, 0, -1},           // no rows: nothing moves
    };
    for (const Case& c : cases) EXPECT_EQ(shrinkScrollTarget(c.y, c.height, c.rows), c.expected) << c.y;
}

TEST(GridGeometry, EditFieldIsCentredOnTheCellAndKeptInsideTheGrid) {
    struct Case {
        int row;
        double columnLeft, columnWidth;
        bool extra;
        QPointF offset;
        QPointF expected;
        double width;
    };
    const std::vector<Case> cases = {
        {5, 300, 100, false, {0, 0}, {300, 192}, 200},    // centred on a 100-wide cell
        {0, 0, 100, false, {0, 0}, {50, 32}, 200},        // never left of the row headers
        {0, 700, 100, false, {0, 0}, {580, 32}, 200},     // ends 20 before the right edge
        {20, 300, 100, false, {0, 0}, {300, 548}, 200},   // held above the bottom edge
        {10, 300, 100, false, {0, 400}, {300, 32}, 200},  // a row scrolled above: not over the headers
        {3, 200, 100, true, {0, 0}, {186, 128}, 228},     // a date column's field is 228 wide
        {3, 200, 300, true, {100, 0}, {150, 128}, 300},   // a wide column gives its width
    };
    for (const Case& c : cases) {
        const double w = editFieldWidth(c.columnWidth, c.extra);
        EXPECT_EQ(w, c.width);
        const EditFieldPlacement p = editFieldPosition(c.row, w, c.columnLeft, c.columnWidth, c.offset, {800, 600}, 0);
        EXPECT_EQ(p.position, c.expected) << c.row << " " << c.columnLeft;
        EXPECT_EQ(p.scrollBy, 0);
    }
}

TEST(GridGeometry, EditFieldMovesAboveAnOnScreenKeyboard) {
    // Room above the keyboard: the field sits on it.
    EXPECT_EQ(editFieldPosition(15, 200, 300, 100, {0, 0}, {800, 600}, 200).position, QPointF(300, 328));
    // No room: the field goes under the headers and the body scrolls by the difference.
    const EditFieldPlacement p = editFieldPosition(15, 200, 300, 100, {0, 0}, {800, 600}, 500);
    EXPECT_EQ(p.position.y(), 32);
    EXPECT_EQ(p.scrollBy, 512 - (28 - 10));
}

TEST(GridGeometry, SearchHitsScrollIntoView) {
    EXPECT_EQ(searchScrollY(5, 600), 160);
    EXPECT_EQ(searchScrollY(7, 600), 224);
    EXPECT_EQ(searchScrollY(20, 600), 266);
    EXPECT_EQ(searchScrollX(500, 100, 800), 150);
}

TEST(GridGeometry, MenusStayOnTheScreen) {
    struct Case {
        QPointF point;
        QSizeF screen, menu;
        QPointF expected;
    };
    const std::vector<Case> cases = {
        {{100, 100}, {1000, 768}, {150, 60}, {100, 100}},
        {{900, 750}, {1000, 768}, {150, 60}, {850, 708}},
        {{-20, -5}, {1000, 768}, {200, 160}, {0, 0}},
        // A screen smaller than the menu: the menu starts at its edge instead of an inverted clamp.
        {{50, 40}, {120, 100}, {200, 160}, {0, 0}},
        {{50, 40}, {120, 500}, {200, 160}, {0, 40}},
    };
    for (const Case& c : cases) EXPECT_EQ(clampMenuPoint(c.point, c.screen, c.menu), c.expected);
}

TEST(GridGeometry, HeaderMenusOpenBesideOrAboveTheirHeader) {
    EXPECT_EQ(rowMenuFromHeader({0, 100}, {1000, 768}), QPointF(60, 137));
    EXPECT_EQ(rowMenuFromHeader({0, 740}, {1000, 768}), QPointF(60, 675));
    EXPECT_EQ(rowMenuFromHeader({900, 100}, {1000, 768}), QPointF(840, 137));
    EXPECT_EQ(columnMenuFromHeader({300, 40}, {1000, 768}), QPointF(310, 77));
    EXPECT_EQ(columnMenuFromHeader({900, 700}, {1000, 768}), QPointF(790, 535));
}

}  // namespace

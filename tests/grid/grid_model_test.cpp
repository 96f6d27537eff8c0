/*
 * Checks the in-memory sheet behind the grid with no window and no service: cells, column
 * settings, reference labels, shown texts and search. Each test builds its own Sheet, writes
 * through the setters and reads back through the getters, so the tests share no sheet and can run
 * in any order. The column tests start from the same prepared row of four columns. The one setting
 * changed outside a sheet is the number of rows in a page of shown texts, which is put back when
 * its test ends. Search texts are built either by the search itself or from a copy that is then
 * installed.
 */
#include "data_editor/viewer/grid_model.h"
#include "support/test_support.h"

#include <QScopeGuard>
#include <numeric>
#include <utility>

namespace grid_model_test {

using namespace gridlark;
using namespace gridlark::grid;

TEST(GridModel, MissingCellsAndConfigurationsReadAsFreshDefaults) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    EXPECT_EQ(sheet.getCell(3, 4).rawValue(), QString());
    EXPECT_EQ(sheet.getColumnConfig(4).type, grid::ColumnType::text);
    // Reading must not insert: if the reads above left a default behind, an absent cell or
    // configuration would afterwards count as present.
    EXPECT_TRUE(sheet.cells().isEmpty());
    EXPECT_TRUE(sheet.columnConfigs().isEmpty());
    EXPECT_FALSE(sheet.hasColumnConfig(4));
}

TEST(GridModel, ReadOnlyColumnsRefuseOrdinaryWritesOnly) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    sheet.setCell(0, 1, UIValue(QStringLiteral("K1")), QStringLiteral("Label 1"));
    // The first write has to come before this call, since an ordinary write to a read-only column
    // is dropped.
    sheet.setColumnReadonly(1);
    // The refusal covers value and label together: K1 keeps "Label 1" and does not end up under
    // "Label 2".
    sheet.setCell(0, 1, UIValue(QStringLiteral("K2")), QStringLiteral("Label 2"));
    EXPECT_EQ(sheet.rawText(0, 1), QStringLiteral("K1"));
    EXPECT_EQ(sheet.getCellReferenceLabel(0, 1), QStringLiteral("Label 1"));
    // The forced write passes the read-only check. It carries no label, so the stored one goes
    // too, rather than describing K1 beside K3.
    sheet.setCellForced(0, 1, UIValue(QStringLiteral("K3")));
    EXPECT_EQ(sheet.rawText(0, 1), QStringLiteral("K3"));
    EXPECT_EQ(sheet.getCellReferenceLabel(0, 1), QString());
}

TEST(GridModel, AnEmptyOrAbsentLabelRemovesTheStoredOne) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    // The two ways of giving no label: a string that is present but empty, and no string at all.
    // The first write in the loop puts "Kay" back, so that the second case also has something to
    // remove.
    for (const std::optional<QString>& label : {std::optional<QString>(QString()), std::optional<QString>()}) {
        sheet.setCell(2, 0, UIValue(QStringLiteral("K")), QStringLiteral("Kay"));
        sheet.setCell(2, 0, UIValue(QStringLiteral("K")), label);
        EXPECT_EQ(sheet.getCellReferenceLabel(2, 0), QString());
        EXPECT_TRUE(sheet.referenceLabels().isEmpty());
    }
}

TEST(GridModel, ColumnNamesAreTrimmedAndBlankNamesFallBackOnLetters) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    sheet.setColumnName(3, QStringLiteral("  Budget "));
    EXPECT_EQ(sheet.getColumnName(3), QStringLiteral("Budget"));
    sheet.setColumnName(3, QStringLiteral("   "));
    // Column indexes count from 0, so index 3 falls back on the fourth letter, D. The blank name
    // erases the stored "Budget" instead of being kept as a name.
    EXPECT_EQ(sheet.getColumnName(3), QStringLiteral("D"));
    EXPECT_TRUE(sheet.columnNames().isEmpty());
}

// Columns 1 to 4 of row 0 hold v1 to v4 and are named N1 to N4; column 0 stays empty. Only column
// 4 is read-only and only column 3 has a label, so a test can tell which column's settings moved.
Sheet rowOfFour() {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    for (int c = 1; c <= 4; ++c) {
        sheet.setCell(0, c, UIValue(QStringLiteral("v%1").arg(c)));
        sheet.setColumnAsText(c);
        sheet.setColumnName(c, QStringLiteral("N%1").arg(c));
    }
    // Set after the loop, as v4 could not be written by setCell once the column is read-only.
    sheet.setColumnReadonly(4);
    sheet.setCell(0, 3, UIValue(QStringLiteral("v3")), QStringLiteral("label 3"));
    return sheet;
}

TEST(GridModel, DeletingAColumnShiftsTheLaterOnesLeftButNotTheirLabelsOrWidths) {
    Sheet sheet = rowOfFour();
    sheet.setColumnWidth(3, 150);
    // v3 moves from column 3 to 2 and v4 from 4 to 3, each with its name and configuration. Column
    // 4 must be left without a cell or a configuration, or it would still be read-only.
    sheet.deleteColumn(2);
    EXPECT_EQ(sheet.rawText(0, 1), QStringLiteral("v1"));
    EXPECT_EQ(sheet.rawText(0, 2), QStringLiteral("v3"));
    EXPECT_EQ(sheet.rawText(0, 3), QStringLiteral("v4"));
    EXPECT_FALSE(sheet.hasCell(0, 4));
    EXPECT_EQ(sheet.getColumnName(3), QStringLiteral("N4"));
    EXPECT_TRUE(sheet.isColumnReadonly(3));
    EXPECT_FALSE(sheet.isColumnReadonly(4));
    EXPECT_FALSE(sheet.hasColumnConfig(4));
    // Labels and widths are kept by position: "label 3" was given to v3 but now lies on v4, and
    // the width of 150 stays at column 3.
    EXPECT_EQ(sheet.getCellReferenceLabel(0, 3), QStringLiteral("label 3"));
    EXPECT_EQ(sheet.columnWidths().value(3), 150);
}

TEST(GridModel, MovingAColumnSwapsItWithItsNeighbour) {
    // Only "left" goes to the lower index; another word, such as "anything", moves the column
    // right.
    const std::vector<std::pair<const char*, int>> cases = {{"left", 2}, {"right", 4}, {"anything", 4}};
    for (const auto& [direction, target] : cases) {
        Sheet sheet = rowOfFour();
        sheet.moveColumn(3, QLatin1String(direction));
        EXPECT_EQ(sheet.rawText(0, target), QStringLiteral("v3")) << direction;
        EXPECT_EQ(sheet.rawText(0, 3), QStringLiteral("v%1").arg(target)) << direction;
        EXPECT_EQ(sheet.getColumnName(target), QStringLiteral("N3"));
        // The read-only mark travels with its column. Moving right swaps 3 with the read-only 4,
        // which lands on 3; moving left brings the writable 2 there. The swap is not held back by
        // the mark, although setCell would be.
        EXPECT_EQ(sheet.isColumnReadonly(3), target == 4);
    }
}

TEST(GridModel, ViewsAreCopiesTakenWhenAsked) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    sheet.setCell(0, 0, UIValue(QStringLiteral("a")));
    const auto before = sheet.cells();
    sheet.setCell(1, 0, UIValue(QStringLiteral("b")));
    EXPECT_EQ(before.size(), 1);
    EXPECT_EQ(sheet.cells().size(), 2);
}

TEST(GridModel, TypedTextOnASpareRowOfANumberColumnReadsAsANumber) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    auto format = std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
    sheet.setCell(0, 0, UINumberValue(QStringLiteral("1234.5"), format));
    EXPECT_EQ(sheet.formatted(0, 0).text, sheet.getCell(0, 0).getFormattedValue().text);
    EXPECT_TRUE(sheet.getCell(0, 0).isNumber());
    // Row 5 has no cell yet and the test sets no column type: the number cell in row 0 is all that
    // tells the column holds numbers.
    sheet.setCellFromString(5, 0, QStringLiteral("12"));
    EXPECT_TRUE(sheet.getCell(5, 0).isNumber());
    EXPECT_EQ(sheet.rawText(5, 0), QStringLiteral("12"));
}

// The shown texts kept for painting, a page of rows at a time (three rows here), read exactly as
// the cells' own formatting gives them, whatever the order the rows are painted in, and again
// after cells change and a row is removed.
TEST(GridModel, ShownTextsKeptInPagesReadAsTheCellsFormatThem) {
    // With three rows a page the 20 rows take seven pages, the last holding only rows 18 and 19,
    // so page borders and an incomplete page are both read.
    const int pageRows = std::exchange(shownPageRows, 3);
    // The page size is shared by all sheets; the guard restores it however the test is left.
    const auto restore = qScopeGuard([pageRows] { shownPageRows = pageRows; });
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 20);
    auto format = std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
    auto day = std::make_shared<DateSpecificDescriptor>();
    for (int r = 0; r < 20; ++r) {
        // Every fourth number does not read as one: shown as an error.
        sheet.setCell(
            r, 0, UINumberValue(r % 4 == 3 ? QStringLiteral("n/a %1").arg(r) : QString::number(r * 1000.5), format));
        sheet.setCell(r, 1, UIDateValue(QDate(2024, 1, 1).addDays(r * 40).toString(Qt::ISODate), day));
    }
    // Compares the kept text with one formatted afresh from the cell, including the error mark, so
    // a page that is out of date shows up as a difference.
    const auto expectAsFormatted = [&](const std::vector<int>& order) {
        for (const int r : order)
            for (int c = 0; c < 2; ++c) {
                SCOPED_TRACE(QStringLiteral("row %1 column %2").arg(r).arg(c).toStdString());
                const UIFormattedValue plain = sheet.getCell(r, c).getFormattedValue();
                const UIFormattedValue kept = sheet.formatted(r, c);
                EXPECT_EQ(kept.text, plain.text);
                EXPECT_EQ(kept.error, plain.error);
            }
    };
    // Jumps between pages and goes backwards inside them: 19 then 18 in the last page, 2 and later
    // 0 in the first, 10 and later 11 in the fourth.
    expectAsFormatted({19, 18, 2, 10, 0, 7, 3, 11, 15});
    std::vector<int> every(20);
    std::iota(every.begin(), every.end(), 0);
    expectAsFormatted(every);
    // The three writes fall in pages already read above: row 19 in the seventh, row 10 in the
    // fourth, row 7 in the third. Each must drop its kept text.
    sheet.setCell(19, 0, UINumberValue(QStringLiteral("not a number"), format));
    sheet.setCell(10, 0, UINumberValue(QStringLiteral("42"), format));
    sheet.setCell(7, 1, UIDateValue(QStringLiteral("2030-12-31"), day));
    expectAsFormatted(every);
    // Rows 5 to 19 move up by one, so the kept texts from row 4 on no longer match their rows, and
    // row 19 is left empty.
    sheet.removeRowShift(4);
    expectAsFormatted(every);
    EXPECT_TRUE(sheet.formatted(19, 0).text.isEmpty());
}

TEST(GridModel, RemovingARowMovesTheLaterRowsUpWithoutTheirLabels) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    for (int r = 0; r < 5; ++r)
        sheet.setCell(r, 0, UIValue(QStringLiteral("r%1").arg(r)), QStringLiteral("L%1").arg(r));
    sheet.removeRowShift(2);
    EXPECT_EQ(sheet.rawText(1, 0), QStringLiteral("r1"));
    EXPECT_EQ(sheet.rawText(2, 0), QStringLiteral("r3"));
    EXPECT_EQ(sheet.rawText(3, 0), QStringLiteral("r4"));
    EXPECT_FALSE(sheet.rowHasData(4));
    EXPECT_EQ(sheet.getCellReferenceLabel(1, 0), QStringLiteral("L1"));
    // Row 2 now holds r3, yet neither L2 nor L3 is found there: unlike a column deletion, a row
    // removal leaves no label on the rows that moved. The sheet still has 10 rows, with row 4 now
    // empty.
    EXPECT_EQ(sheet.getCellReferenceLabel(2, 0), QString());
    EXPECT_EQ(sheet.rowCount(), 10);
}

TEST(GridModel, SearchNeedsEveryWordInTheShownTextOrEveryWordInTheLabel) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    sheet.setCell(0, 0, UIValue(QStringLiteral("cd-ab")));
    sheet.setCell(1, 0, UIValue(QStringLiteral("K1")), QStringLiteral("Abcd"));
    sheet.setCell(2, 0, UIValue(QStringLiteral("ab")), QStringLiteral("cd"));
    sheet.setCell(3, 25, UIValue(QStringLiteral("Élan AB cd")));  // a slot past the 20th
    sheet.setCell(4, 1, UIValue(QStringLiteral("elan ab cd")));
    // Word order and case do not count, and a word may be part of a longer one. Row 1 matches by
    // its label alone. Row 2 does not match: "ab" is in its text and "cd" in its label, and one of
    // them must hold both.
    EXPECT_EQ(sheet.search(QStringLiteral("ab CD")), (QList<CellMatch>{{0, 0}, {1, 0}, {3, 25}, {4, 1}}));
    // Accents count: "elan" in row 4 is not found by "élan".
    EXPECT_EQ(sheet.search(QStringLiteral("élan")), (QList<CellMatch>{{3, 25}}));
    EXPECT_TRUE(sheet.search(QStringLiteral("   ")).isEmpty());
    sheet.setCell(0, 0, UIValue(QStringLiteral("nothing")));
    // The write comes after a search, so the texts that search used must follow it: row 0 drops
    // out of the four.
    EXPECT_EQ(sheet.search(QStringLiteral("ab cd")).size(), 3);
}

TEST(GridModel, SearchFindsNumbersByTheirShownForm) {
    Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    auto format = std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
    sheet.setCell(0, 0, UINumberValue(QStringLiteral("1234.5"), format));
    const QString shown = sheet.formatted(0, 0).text;
    // If the format left the number as typed, the two searches below would be the same and could
    // not tell shown form from stored value.
    ASSERT_NE(shown, QStringLiteral("1234.5"));
    EXPECT_EQ(sheet.search(shown).size(), 1);
    EXPECT_TRUE(sheet.search(QStringLiteral("1234.5")).isEmpty());
}

// The texts built away from the sheet must match those built in place (typed cells by their
// shown form, odd cells of another kind, labels), and a copy taken before a change is refused.
TEST(GridModel, SearchTextsBuiltFromACopyMatchThoseBuiltInPlaceUnlessTheSheetChanged) {
    auto fill = [](Sheet& sheet) {
        auto format = std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
        sheet.setCell(0, 0, UINumberValue(QStringLiteral("1234.5"), format));
        sheet.setCell(1, 0, UIValue(QStringLiteral("Crème BRÛLÉE")));  // another kind in a number column
        sheet.setCell(2, 1, UIValue(QStringLiteral("R1")), QStringLiteral("Salle Été"));
        sheet.setCell(3, 1, UIValue(QStringLiteral("Ligne un\nLigne deux")));
    };
    Sheet inPlace(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    Sheet copied(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 10);
    fill(inPlace);
    fill(copied);
    ASSERT_FALSE(copied.searchIndexReady());
    // The build works from the copy alone; the sheet gets the texts only when they are installed.
    auto built = Sheet::buildSearchIndexes(*copied.searchSource());
    ASSERT_TRUE(copied.installSearchIndexes(*built));
    EXPECT_TRUE(copied.searchIndexReady());
    // One query for each kind of text: a formatted number, a text among numbers, a label with its
    // words reversed, a second line, and a value that also has a label.
    for (const QString& query : {inPlace.formatted(0, 0).text, QStringLiteral("brûlée"), QStringLiteral("été salle"),
                                 QStringLiteral("deux"), QStringLiteral("r1")})
        EXPECT_EQ(copied.search(query), inPlace.search(query)) << query.toStdString();

    auto source = copied.searchSource();  // nothing is missing: an empty copy
    copied.setCell(4, 1, UIValue(QStringLiteral("nouveau")));
    auto stale = Sheet::buildSearchIndexes(*copied.searchSource());
    copied.setCell(5, 1, UIValue(QStringLiteral("nouveau aussi")));
    // These texts were built before row 5 was written; installing them would hide that row from
    // the search below.
    EXPECT_FALSE(copied.installSearchIndexes(*stale));
    EXPECT_EQ(copied.search(QStringLiteral("nouveau")), (QList<CellMatch>{{4, 1}, {5, 1}}));
}

}  // namespace

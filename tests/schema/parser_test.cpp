/*
 * Checks the reading of a schema outline, a grid of text cells where the column of a row's first
 * filled cell gives its depth, and the writing of a schema back to such a grid. Some tests stop at
 * the node tree that parseAll builds; others go on to sheets, views and tombstones, which are read
 * from one grid in separate passes and joined here into a MetaDatas. Small outlines are built in
 * place, while the round trip, shift and damage tests share one JSON fixture. The round trip goes
 * grid, model, grid, model, which holds reader and writer to each other.
 */
#include "parser/parser.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <QFile>
#include <random>
#include <gtest/gtest.h>

namespace gridlark {
namespace parser_test {

// The fixture is a JSON array of rows, each an array of strings; a cell of another JSON kind makes
// get throw. A file that does not open throws too, so no test runs on an empty grid and passes by
// accident.
Grid loadGrid(const QString& relative) {
    QFile file(test::fixturePath(relative));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("missing fixture");
    Grid grid;
    for (const auto& row : parseJson(file.readAll())) {
        QStringList cells;
        for (const auto& cell : row) cells.append(QString::fromStdString(cell.get<std::string>()));
        grid.append(cells);
    }
    return grid;
}

// Three separate passes over the same grid fill one model. An exception from one of them leaves no
// partial result, which the damage test relies on when it treats a number error as the outcome of
// the whole read.
MetaDatas readSchema(const Grid& grid) {
    const Parser parser;
    MetaDatas meta;
    meta.descriptors = parser.parseDescriptors(grid);
    meta.forms = parser.parseForms(grid);
    const auto deleted = parser.parseDeletedLabels(grid);
    meta.deletedSheets = deleted.deletedSheets;
    meta.deletedColumns = deleted.deletedColumns;
    return meta;
}

// A sheet block around the given rows (written at depth 1 and deeper).
Grid sheetWith(const QString& code, const Grid& rows) {
    // The rows are appended as they are, not shifted: each needs its own leading empty cell to
    // fall inside the block. With no rows the result is a sheet that has just its code.
    Grid grid{{"SHEET"}, {"", "NAME", code}};
    grid.append(rows);
    return grid;
}

// The size check comes before begin() is followed, so an outline that yields no sheet fails with a
// message. The sheet is returned as a copy because the map it sits in is local.
SheetDescriptor onlySheet(const Grid& grid) {
    const auto sheets = Parser().parseDescriptors(grid);
    if (sheets.size() != 1) throw std::runtime_error("expected one sheet");
    return sheets.begin()->second;
}

TEST(ParserRoundTripTest, RealisticOutlineIsWrittenBackRowForRow) {
    const Grid grid = loadGrid("schema/outline.json");
    const MetaDatas meta = readSchema(grid);

    const Grid written = Parser().formatMetadatas(meta);
    // The sizes must agree before the loop, which indexes the written grid by the row numbers of
    // the original.
    ASSERT_EQ(written.size(), grid.size());
    for (qsizetype i = 0; i < grid.size(); ++i) EXPECT_EQ(written[i], grid[i]) << "row " << i;
    // The second read compares whole models. A value misread and miswritten in the same way would
    // pass both comparisons, which is why single values are checked below.
    EXPECT_EQ(readSchema(written), meta);

    // What the outline says reached the model.
    ASSERT_EQ(meta.descriptors.size(), 4);
    const auto& clients = meta.descriptors.at("CLIENTS");
    EXPECT_EQ(clients.primaryKeyColumn, "ID");
    EXPECT_EQ(clients.refDisplayNameSeparator, " - ");
    // The number is padded with zeros to the digit count and joined to the prefix by a hyphen: 12
    // with four digits gives 0012.
    EXPECT_EQ(clients.columns.at("ID").typeDescriptorAs<SequenceDescriptor>()->format(12), "CL-0012");
    // The writer rounds widths to whole numbers, so a fractional width in the fixture would not
    // come back row for row.
    EXPECT_EQ(clients.columns.at("ID").width, 121.0);
    EXPECT_TRUE(clients.columns.at("SINCE").typeDescriptorAs<DateSpecificDescriptor>()->includeTime);
    // HIDE_DATE counts for virtual columns; on a stored date column the same key is ignored, as
    // StoredColumnKeys shows.
    EXPECT_TRUE(clients.virtualColumns.at("NEXT_VISIT").typeDescriptorAs<DateSpecificDescriptor>()->hideDate);
    EXPECT_EQ(clients.formDescriptors.at(0).columns, (QStringList{"NAME", "CITY"}));
    ASSERT_EQ(clients.pdfConfigurations.size(), 2);
    const auto& level = *clients.pdfConfigurations[0].levels.at("ORDERS.CLIENT");
    EXPECT_FALSE(level.selected);
    // A map entry with an empty column list is not the same as a missing entry: at() would throw
    // if reading had dropped it.
    EXPECT_EQ(level.mapColumns.at("SITES.AERIAL"), QStringList());
    const auto& orders = meta.descriptors.at("ORDERS");
    EXPECT_EQ(orders.columns.at("ID").typeDescriptorAs<SequenceDescriptor>()->sequencePrefix, "");
    EXPECT_TRUE(orders.columns.at("SPOT").typeDescriptorAs<AnnotationDescriptor>()->isWired());
    EXPECT_EQ(orders.referenceConstraintExceptions.at(1).rest, "note: kept as is");
    EXPECT_EQ(orders.refDisplayNameSeparator, "");
    EXPECT_EQ(meta.descriptors.at("SITES").columns.at("PLAN").label, "");
    EXPECT_FALSE(meta.forms.at(1).sortAscending);
    // The first colon ends the code. What follows is split again only after a date, and "Archive"
    // is none, so the second colon stays in the label and the date is empty.
    EXPECT_EQ(meta.deletedSheets.at("ARCHIVE"), (DeletedLabel{"Archive: 2019", ""}));
    EXPECT_EQ(meta.deletedColumns.at("ORDERS.DISCOUNT"), (DeletedLabel{"Discount", "2025-11-30"}));
}

TEST(ParserOutlineTest, RowsBecomePropertiesAndLevels) {
    const Parser parser;
    // The value is the last non-empty cell after the key; a blank is a text like any other.
    auto nodes = parser.parseAll({{"", "LABEL", "My", "", "Sheet"}, {" ", " "}, {"KEY"}});
    // In the first row "My" loses to "Sheet", the last filled cell. In the second the blank is
    // both the key and the value, so blanks are neither trimmed nor taken for empty cells.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].name, "LABEL");
    EXPECT_EQ(nodes[0].value, "Sheet");
    EXPECT_EQ(nodes[1].value, " ");
    // With no filled cell after the key, the row opens a level and is not a property with an empty
    // value.
    EXPECT_TRUE(nodes[2].isLevel());

    // Rows deeper than a property are its siblings; an empty row closes the innermost level only.
    nodes = parser.parseAll({{"A"},
                             {"", "P", "1"},
                             {"", "", "Q", "2"},
                             {"", "B"},
                             {"", "", "R", "3"},
                             {},
                             {"", "S", "4"},
                             {},
                             {},
                             {"T", "5"}});
    // The first empty row closes B, so S joins A as its fourth child. The second closes A, the
    // third finds nothing open, and T starts a new top-level node.
    ASSERT_EQ(nodes.size(), 2u);
    ASSERT_EQ(nodes[0].children.size(), 4u);
    // Q stands one cell deeper than P, but P has a value and cannot hold children, so Q lands
    // beside it under A.
    EXPECT_EQ(nodes[0].children[1].name, "Q");
    EXPECT_EQ(nodes[0].children[2].children.size(), 1u);
    EXPECT_EQ(nodes[0].children[3].name, "S");
    EXPECT_EQ(nodes[1].name, "T");

    // Context of single reads: depth and next row.
    std::vector<ParserNode> list;
    // The last two arguments of parse are the row to read and the depth of the enclosing level,
    // with -1 for the top. The returned next is the row where the caller has to go on.
    const Grid grid{{"", "X"}, {"", "", "Y", "1"}, {"Z", "2"}, {}};
    auto context = parser.parse(list, grid, 0, -1);
    // X is a level at depth 1 and takes Y at depth 2 with it. Z at depth 0 ends it, so the next
    // row is 2.
    EXPECT_EQ(context.depth, 1);
    EXPECT_EQ(context.next, 2);
    context = parser.parse(list, grid, 2, 0);  // not deeper than the enclosing level
    EXPECT_EQ(context.depth, 0);
    // The row is left unread for an outer level to take, so next does not move; an empty row, as
    // in the following read, is used up and moves next from 3 to 4.
    EXPECT_EQ(context.next, 2);
    context = parser.parse(list, grid, 3, 0);
    EXPECT_EQ(context.depth, -1);
    EXPECT_EQ(context.next, 4);
    context = parser.parse(list, grid, 4, -1);  // past the end
    EXPECT_EQ(context.next, 4);
}

// Row i has i empty cells before its key, so each row is one level deeper than the row above. The
// walk follows first children from the root, counted as 1, and would end early if a level were
// flattened or closed too soon.
TEST(ParserOutlineTest, DeepStaircaseNestsEveryLevel) {
    Grid grid;
    const int depth = 300;
    for (int i = 0; i < depth; ++i) {
        QStringList row(i, QString());
        row.append("L");
        grid.append(row);
    }
    const auto nodes = Parser().parseAll(grid);
    const ParserNode* node = &nodes.at(0);
    int levels = 1;
    while (!node->children.empty()) {
        node = &node->children.front();
        ++levels;
    }
    EXPECT_EQ(levels, depth);
}

// Depth counts relative to the enclosing level, not from the first column: with one more empty
// cell before each row, the blocks that stood at depth 0 are still top-level. The loop takes rows
// by value because prepend changes them.
TEST(ParserSheetTest, ShiftedOutlineReadsTheSame) {
    const Grid grid = loadGrid("schema/outline.json");
    Grid shifted;
    for (auto row : grid) {
        row.prepend(QString());
        shifted.append(row);
    }
    EXPECT_EQ(readSchema(shifted), readSchema(grid));
}

TEST(ParserSheetTest, SheetBlocks) {
    // An empty row ends the sheet block: the column after it is a top-level level and is ignored.
    auto sheet = onlySheet({{"SHEET"}, {"", "NAME", "S"}, {}, {"", "COLUMN"}, {"", "", "NAME", "A"}});
    EXPECT_TRUE(sheet.columns.empty());
    // Without a LABEL row the sheet's label falls back to its code.
    EXPECT_EQ(sheet.label, "S");

    // The first block of a code wins whole; a block without code is dropped.
    const auto sheets = Parser().parseDescriptors({{"SHEET"},
                                                   {"", "NAME", "S"},
                                                   {"", "LABEL", "First"},
                                                   {"SHEET"},
                                                   {"", "LABEL", "No code"},
                                                   {"SHEET"},
                                                   {"", "NAME", "S"},
                                                   {"", "LABEL", "Second"}});
    // The block without a code must not lend its label to the sheet before it, and the third block
    // adds nothing to the first, not even the label it sets.
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_EQ(sheets.at("S").label, "First");

    // Single values: the later row wins; lists and records drop what does not decode.
    sheet = onlySheet(sheetWith("S", {{"", "LABEL", "One"},
                                      {"", "LABEL", "Two"},
                                      {"", "FORM_VIRTUAL_COLUMNS", " V1 ,, V2"},
                                      {"", "REF_COLS", " A,,B"},
                                      {"", "ACTION", "fax:TEL"},
                                      {"", "ACTION", "sms:TEL"},
                                      {"", "UNIQUE", "+"},
                                      {"", "REF_CONSTRAINT", "leaf"},
                                      {"", "PDF_CONFIG", "{\"name\":"},
                                      {"", "PDF_CONFIG", "{\"name\":\"\"}"},
                                      {"", "UNKNOWN", "x"},
                                      {"", "COLUMN", "with a value"},
                                      {"", "RANGE", "B2:C30"}}));
    EXPECT_EQ(sheet.label, "Two");
    // The two lists split differently. This one trims its names and drops empty ones, while
    // REF_COLS keeps both the blank in " A" and the empty entry between the commas.
    EXPECT_EQ(sheet.formVirtualColumns, (QStringList{"V1", "V2"}));
    EXPECT_EQ(sheet.refDisplayName, (QStringList{" A", "", "B"}));
    // An unknown action type costs just its own row: fax is dropped and the sms row after it is
    // still read.
    EXPECT_EQ(sheet.actions, (QList<ActionDescriptor>{{ActionType::sms, "TEL"}}));
    EXPECT_TRUE(sheet.uniqueConstraints.isEmpty());
    EXPECT_TRUE(sheet.referenceConstraintExceptions.isEmpty());
    EXPECT_TRUE(sheet.pdfConfigurations.isEmpty());
    // COLUMN with a value in its row is a property, not a level, so it opens no column.
    EXPECT_TRUE(sheet.columns.empty());
    EXPECT_EQ(sheet.startColumn, "B");
    EXPECT_EQ(sheet.endRow, 30);
}

TEST(ParserSheetTest, RefSeparatorValues) {
    // Brackets let a cell hold a blank or an empty separator. They come off only as a pair and
    // only once: "[[ ]]" keeps its inner pair, and a lone "[" is too short to be a pair and stands
    // for itself.
    struct Case {
        const char* value;
        const char* separator;
    } cases[] = {{"[ ]", " "}, {"[]", ""}, {"[x", "[x"}, {"x]", "x]"}, {"[", "["}, {"[[ ]]", "[ ]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(onlySheet(sheetWith("S", {{"", "REF_SEPARATOR", c.value}})).refDisplayNameSeparator, c.separator);
    }
}

TEST(ParserSheetTest, StoredColumnKeys) {
    // Puts the given rows into a column C. They are written at depth 1 and shifted by one cell
    // here, since the COLUMN row itself is at depth 1 and its properties have to be deeper. The
    // column is returned as a copy, so it outlives the temporary sheet.
    auto columnOf = [](const Grid& rows) {
        Grid block{{"", "COLUMN"}, {"", "", "NAME", "C"}};
        for (auto row : rows) {
            row.prepend(QString());
            block.append(row);
        }
        return onlySheet(sheetWith("S", block)).columns.at("C");
    };
    // Numbering needs SEQUENCE_DIGITS; a bad digit count means 4.
    EXPECT_FALSE(columnOf({{"", "SEQUENCE_PREFIX", "P"}}).typeDescriptorAs<SequenceDescriptor>());
    // A bad digit count does not fail the read as a bad WIDTH does; it still turns numbering on,
    // and 3 becomes 0003.
    auto numbered = columnOf({{"", "SEQUENCE_PREFIX", "P"}, {"", "SEQUENCE_DIGITS", "abc"}});
    ASSERT_TRUE(numbered.typeDescriptorAs<SequenceDescriptor>());
    EXPECT_EQ(numbered.typeDescriptorAs<SequenceDescriptor>()->format(3), "P-0003");
    // A text column that names a sheet is a reference, never numbered.
    auto reference = columnOf({{"", "REFERENCE", "OTHER"}, {"", "SEQUENCE_DIGITS", "3"}});
    // No TYPE row is given: naming a sheet is enough to make the type REFERENCE.
    EXPECT_EQ(reference.type, "REFERENCE");
    EXPECT_FALSE(reference.typeDescriptorAs<SequenceDescriptor>());
    EXPECT_TRUE(reference.isReferenceColumn());
    // Flags are set only by exactly TRUE, and a later wrong value does not clear them.
    auto flags = columnOf({{"", "MANDATORY", "true"},
                           {"", "PRIMARY_KEY", "TRUE"},
                           {"", "PRIMARY_KEY", "FALSE"},
                           {"", "SYNCHRONIZED", "yes"},
                           {"", "HIDE_DATE", "TRUE"},
                           {"", "TYPE", "DATE"},
                           {"", "INCLUDE_TIME", "TRUE"}});
    // Lower-case "true" and "yes" leave their flags off. PRIMARY_KEY is set by its first row, and
    // the FALSE after it changes nothing, unlike LABEL, where the later row wins.
    EXPECT_FALSE(flags.mandatory);
    EXPECT_TRUE(flags.primaryKey);
    EXPECT_FALSE(flags.synchronized);
    ASSERT_TRUE(flags.typeDescriptorAs<DateSpecificDescriptor>());
    EXPECT_TRUE(flags.typeDescriptorAs<DateSpecificDescriptor>()->includeTime);
    EXPECT_FALSE(flags.typeDescriptorAs<DateSpecificDescriptor>()->hideDate);  // stored dates have none
    auto paragraph = columnOf({{"", "TYPE", "PARAGRAPH"}, {"", "LINES_COUNT", "many"}});
    // An unreadable line count falls back to 3 and the read goes on.
    EXPECT_EQ(paragraph.typeDescriptorAs<ParagraphDescriptor>()->linesCount, 3);
    // A number column without a format still carries its number descriptor.
    EXPECT_TRUE(columnOf({{"", "TYPE", "NUMBER"}}).typeDescriptorAs<NumberFormatDescriptor>());

    // Columns without a code are dropped; the first column of a code wins.
    const auto sheet = onlySheet(sheetWith("S", {{"", "COLUMN"},
                                                 {"", "", "LABEL", "nameless"},
                                                 {"", "COLUMN"},
                                                 {"", "", "NAME", "A"},
                                                 {"", "", "LABEL", "first"},
                                                 {"", "COLUMN"},
                                                 {"", "", "NAME", "A"},
                                                 {"", "", "LABEL", "second"},
                                                 {"", "V_COLUMN"},
                                                 {"", "", "NAME", "A"},
                                                 {"", "", "TYPE", "STRING"},
                                                 {"", "", "REFERENCE", "X"},
                                                 {"", "", "EXPRESSION", "1"}}));
    // Stored and virtual columns live in separate maps, so the virtual column A does not clash
    // with the stored one.
    ASSERT_EQ(sheet.columns.size(), 1);
    EXPECT_EQ(sheet.columns.at("A").label, "first");
    // REFERENCE beats an explicit TYPE: the row says STRING, yet the column becomes a reference.
    EXPECT_EQ(sheet.virtualColumns.at("A").type, "REFERENCE");
}

TEST(ParserSheetTest, UnreadableNumbersFailTheWholeRead) {
    // The readable sheet comes first in the grid, so the throw shows that one bad number discards
    // sheets already read as well. Each round starts from a fresh copy of it.
    const Grid good = sheetWith("GOOD", {});
    // The three cases are a word, "nan", which is refused as a width although it names a
    // floating-point value, and a range whose end has a column but no row.
    for (const Grid& rows :
         {Grid{{"", "COLUMN"}, {"", "", "NAME", "A"}, {"", "", "WIDTH", "wide"}},
          Grid{{"", "V_COLUMN"}, {"", "", "NAME", "V"}, {"", "", "WIDTH", "nan"}}, Grid{{"", "RANGE", "B2:C"}}}) {
        Grid grid = good;
        grid.append(sheetWith("BAD", rows));
        EXPECT_THROW(Parser().parseDescriptors(grid), NumberFormatError);
        // The same family as the cell readers' format errors, so one handler serves both.
        EXPECT_THROW(Parser().parseDescriptors(grid), FormatError);
        // Views and tombstones of the same grid still read.
        EXPECT_NO_THROW(Parser().parseForms(grid));
    }
    // Blanks around a number and exponent notation are accepted: " 1e2 " reads as 100.
    EXPECT_EQ(onlySheet(sheetWith("S", {{"", "COLUMN"}, {"", "", "NAME", "A"}, {"", "", "WIDTH", " 1e2 "}}))
                  .columns.at("A")
                  .width,
              100.0);
}

TEST(ParserSheetTest, DamagedOutlinesReadOrFailCleanly) {
    // Damage the realistic outline in many small ways: every read either gives a schema that
    // writes and reads back, or fails with the typed number error.
    const Grid original = loadGrid("schema/outline.json");
    // The fixed seed makes a failing round repeat on the next run. The engine's sequence is set by
    // the standard, but the distribution may draw differently in another standard library.
    std::mt19937 random(20240614);
    // Gives an index from 0 to n - 1, so n must be at least 1. That is why the cell changes below
    // skip empty rows; the grid itself never loses a row.
    auto pick = [&random](qsizetype n) {
        return qsizetype(std::uniform_int_distribution<qsizetype>(0, n - 1)(random));
    };
    // Some entries hit value parsing, such as 1e999, which is beyond the range of a double;
    // others, such as COLUMN or SHEET, turn an ordinary cell into a key that opens a block.
    const QStringList junk{"", " ", "TRUE", "x", "{", "[", ":", "::", "A1:", "-1", "COLUMN", "VIEW", "SHEET", "1e999"};
    for (int round = 0; round < 300; ++round) {
        Grid grid = original;
        // Each round makes one to five changes to a fresh copy: round 7 makes 1 + 2 = 3. Several
        // changes may hit the same row.
        for (int change = 0; change < 1 + round % 5; ++change) {
            QStringList& row = grid[pick(grid.size())];
            switch (pick(5)) {
            case 0: row.clear(); break;
            case 1: row.prepend(QString()); break;
            case 2:
                if (!row.isEmpty()) row[pick(row.size())] = junk[pick(junk.size())];
                break;
            case 3:
                if (!row.isEmpty()) row.removeAt(pick(row.size()));
                break;
            default: grid.swapItemsAt(pick(grid.size()), pick(grid.size())); break;
            }
        }
        SCOPED_TRACE(round);
        try {
            const MetaDatas meta = readSchema(grid);
            // A number error from the first read is an accepted outcome and goes to the catch
            // below. The read back sits inside EXPECT_NO_THROW, so the same error there is a
            // failure: the writer must not produce numbers the reader refuses. Another type of
            // exception passes the catch and fails the test.
            EXPECT_NO_THROW(readSchema(Parser().formatMetadatas(meta)));
        } catch (const NumberFormatError&) {
        }
    }
}

TEST(ParserViewTest, ViewKeys) {
    const auto views = Parser().parseForms({{"VIEW"},
                                            {"", "SHEET", "S"},
                                            {"", "SORT_ASCENDING", "false"},
                                            {"", "COLUMN"},
                                            {"", "", "NAME", "A"},
                                            {"", "", "NAME", "B"},
                                            {"", "COLUMN"},
                                            {"", "", "OTHER", "C"},
                                            {"", "COLUMN", "D"},
                                            {"VIEW"},
                                            {"", "SORT_ASCENDING", "FALSE"},
                                            {"SHEET"},
                                            {"", "VIEW"},
                                            {"", "", "SHEET", "INNER"}});
    // The VIEW inside the SHEET block is not at the top level and is not read as a view.
    ASSERT_EQ(views.size(), 2);
    // Ascending is the default, and only FALSE in capitals turns it off; "false" leaves it on.
    EXPECT_TRUE(views[0].sortAscending);
    // The second NAME in a column block replaces the first. The block without a NAME and the
    // COLUMN row with a value add nothing.
    EXPECT_EQ(views[0].columns, (QStringList{"B"}));
    EXPECT_FALSE(views[1].sortAscending);
    // A view without a sheet is kept with an empty name, while a sheet block without a code is
    // dropped.
    EXPECT_EQ(views[1].sheetName, "");
}

TEST(ParserTombstoneTest, TombstoneValues) {
    // A value reads as code, optional date, label. The date needs two-digit months, so "2024-3-01"
    // becomes part of the label. An empty code, an empty label or a missing colon skips the entry,
    // and so does a column code without a dot.
    struct Case {
        const char* key;
        const char* value;
        const char* code;  // null: skipped
        const char* label;
        const char* date;
    } cases[] = {
        {"SHEET", "OLD:Old sheet", "OLD", "Old sheet", ""},
        {"SHEET", "OLD:2024-03-01:Old:sheet", "OLD", "Old:sheet", "2024-03-01"},
        {"SHEET", "OLD:2024-3-01:Old", "OLD", "2024-3-01:Old", ""},
        {"SHEET", ":x", nullptr, nullptr, nullptr},
        {"SHEET", "OLD:", nullptr, nullptr, nullptr},
        {"SHEET", "OLD", nullptr, nullptr, nullptr},
        {"COLUMN", "NODOT:Label", nullptr, nullptr, nullptr},
        {"COLUMN", "S.C:2024-01-02:Multi\nline", "S.C", "Multi\nline", "2024-01-02"},
        {"OTHER", "S.C:Label", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto deleted = Parser().parseDeletedLabels({{"DELETED"}, {"", c.key, c.value}});
        const auto& map = QString(c.key) == "SHEET" ? deleted.deletedSheets : deleted.deletedColumns;
        // Both maps are checked, so a skipped value that slipped into the other map would be
        // noticed too.
        if (!c.code) {
            EXPECT_TRUE(deleted.deletedSheets.empty() && deleted.deletedColumns.empty());
            continue;
        }
        ASSERT_EQ(map.size(), 1);
        EXPECT_EQ(map.begin()->first, c.code);
        EXPECT_EQ(map.begin()->second, (DeletedLabel{c.label, c.date}));
    }
    // Several blocks are read; a later entry replaces an earlier one under the same code.
    const auto deleted =
        Parser().parseDeletedLabels({{"DELETED"}, {"", "SHEET", "A:one"}, {"DELETED"}, {"", "SHEET", "A:two"}});
    EXPECT_EQ(deleted.deletedSheets.at("A").label, "two");
}

TEST(ParserWriterTest, TombstonesOfLiveSheetsAndColumnsAreNotWritten) {
    MetaDatas meta;
    PersistentColumnMap columns;
    columns.insert(
        {"C", PersistentColumnDescriptor("C", ColumnType::String, nullptr, "c", "", false, false, false, false)});
    meta.descriptors.insert({"S", SheetDescriptor::fromUserValues("S", columns, {}, {}, "", {})});
    meta.deletedSheets.insert({"S", DeletedLabel{"Again", ""}});
    meta.deletedColumns.insert({"S.C", DeletedLabel{"Again", ""}});
    meta.deletedColumns.insert({".X", DeletedLabel{"Bad key", ""}});
    meta.deletedColumns.insert({"NODOT", DeletedLabel{"Bad key", ""}});
    const Grid grid = Parser().formatMetadatas(meta);
    // The sheet S and its column C exist, so their tombstones are left out, as are the two
    // malformed keys. With nothing left to write, the DELETED row itself is missing as well.
    for (const auto& row : grid) EXPECT_FALSE(row.contains("DELETED"));

    meta.deletedColumns.insert({"S.GONE", DeletedLabel{"Gone", "2024-05-06"}});
    meta.deletedColumns.insert({"MISSING.C", DeletedLabel{"No sheet", ""}});
    const Grid withTombstones = Parser().formatMetadatas(meta);
    // The two new entries are written although the four above are still in the map. The size check
    // keeps the start of mid from going negative.
    ASSERT_GE(withTombstones.size(), 3);
    EXPECT_EQ(withTombstones.mid(withTombstones.size() - 3),
              (Grid{{"DELETED"}, {"", "COLUMN", "S.GONE:2024-05-06:Gone"}, {"", "COLUMN", "MISSING.C:No sheet"}}));
}

TEST(ParserWriterTest, WrittenValues) {
    // Widths are rounded to the nearest whole number with halves away from zero: 120.5 gives 121
    // and -2.5 gives -3. A result of zero is written without a minus sign, as -0.4 shows.
    struct Case {
        double width;
        const char* written;
    } widths[] = {{120.5, "121"}, {99.4, "99"}, {-2.5, "-3"}, {-0.4, "0"}, {80, "80"}};
    for (const auto& c : widths) {
        SCOPED_TRACE(c.width);
        MetaDatas meta;
        PersistentColumnMap columns;
        columns.insert({"C", PersistentColumnDescriptor("C", ColumnType::String, nullptr, "", "", false, false, false,
                                                        false, {.width = c.width})});
        meta.descriptors.insert(
            {"S", SheetDescriptor::fromUserValues("", columns, {}, {}, "", {"", "", "A", "", "B"})});
        const Grid grid = Parser().formatMetadatas(meta);
        // The code comes from the map key. An empty label is written for a column but not for a
        // sheet, flags that are off leave no row, and REF_COLS loses its leading empty entries but
        // keeps the one between A and B.
        EXPECT_EQ(grid, (Grid{{"SHEET"},
                              {"", "NAME", "S"},
                              {"", "REF_COLS", "A,,B"},
                              {"", "COLUMN"},
                              {"", "", "NAME", "C"},
                              {"", "", "LABEL", ""},
                              {"", "", "TYPE", "STRING"},
                              {"", "", "WIDTH", c.written}}));
    }
}

}  // namespace
}  // namespace gridlark

// The synchronised copy of a sheet: replies applied whole or as changes, trimming, the cell
// checksum kept up to date through changes.
#include "platform/json.h"
#include "platform/json_strict.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"
#include "store/back/impl/cloud/sheet_sync_service.h"
#include "store/files/file_update.h"
#include "support/test_support.h"
#include "platform/logger.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <random>

namespace gridlark::test {
namespace delta_cache_test {

// Leaving `value` out gives a change with no new value, which differs from one carrying an empty
// text: an insert without a value is refused, and an update without one changes nothing. A column
// of -1 on a delete names the whole row instead of one cell.
CellChangeDTO cell(int row, int col, ChangeTypeDTO type, std::optional<QString> value = std::nullopt) {
    CellChangeDTO change;
    change.row = row;
    change.col = col;
    change.type = type;
    change.newValue = std::move(value);
    return change;
}
// The text is read as UTF-8 and is present even when it is "". The text "row_inserted" in column 0
// is a marker, not cell content: it opens an empty row at that position and moves the later rows
// down. So `put(1, 0, "row_inserted")` then `put(1, 0, "new")` over rows a, b gives a, new, b.
CellChangeDTO put(int row, int col, const char* value) {
    return cell(row, col, ChangeTypeDTO::insert, QString::fromUtf8(value));
}

// A whole-sheet reply; an empty row is told by an empty text in its first cell, so that the copy
// knows the service holds it although trimming leaves it out.
SheetDeltaDTO fullOf(const SheetGrid& grid, qint64 version) {
    // The sheet id and the checksum are not filled in, so a cache test built on this reply rests
    // on the changes, the version and the flag alone.
    SheetDeltaDTO reply;
    reply.version = version;
    reply.isFullSync = true;
    for (int i = 0; i < grid.size(); ++i) {
        // `all_of` is true for a row without cells as well, so `{}` and `{""}` are both told as an
        // empty row.
        const bool empty = std::all_of(grid[i].cbegin(), grid[i].cend(), [](const QString& c) { return c.isEmpty(); });
        if (empty) reply.changes.append(cell(i, 0, ChangeTypeDTO::insert, QString()));
        // Empty cells beside filled ones are left out of the reply, and the copy has to fill the
        // gaps itself. The width it ends with therefore comes from the furthest filled column, not
        // from the length of the rows given here.
        for (int j = 0; j < grid[i].size(); ++j)
            if (!grid[i][j].isEmpty()) reply.changes.append(cell(i, j, ChangeTypeDTO::insert, grid[i][j]));
    }
    return reply;
}

// `isFullSync` stays at its default, so the changes are read on top of what the copy already
// holds. A test that wants the same list read as a whole sheet sets the flag afterwards.
SheetDeltaDTO delta(QList<CellChangeDTO> changes, qint64 version) {
    SheetDeltaDTO reply;
    reply.version = version;
    reply.changes = std::move(changes);
    return reply;
}

// Rows keep the lengths they are written with. `{}` makes a row with no cells and `{""}` a row
// with one empty cell, and the two compare as different, which the padding cases rely on.
SheetGrid grid(std::initializer_list<std::initializer_list<const char*>> rows) {
    SheetGrid out;
    for (const auto& row : rows) {
        QStringList cells;
        for (const char* c : row) cells << QString::fromUtf8(c);
        out << cells;
    }
    return out;
}

// A trimmed matrix ends with a row that holds a text, and its longest rows end with a column that
// holds one.
void expectTrimmed(const SheetGrid& matrix) {
    // An empty matrix counts as trimmed. It has no last row, so the `constLast()` calls below must
    // not be reached.
    if (matrix.isEmpty()) return;
    EXPECT_TRUE(std::any_of(matrix.constLast().cbegin(), matrix.constLast().cend(),
                            [](const QString& c) { return !c.isEmpty(); }));
    // Rows may differ in length, since an inserted row can have no cells, so the width is that of
    // the longest one. One row of that width ending in a text is enough. As the last row holds a
    // text the width is at least 1, and a row of that width has a last cell to read.
    qsizetype width = 0;
    for (const QStringList& row : matrix) width = std::max(width, row.size());
    EXPECT_TRUE(std::any_of(matrix.cbegin(), matrix.cend(),
                            [&](const QStringList& row) { return row.size() == width && !row.constLast().isEmpty(); }));
}

// Pins the checksum to fixed numbers, so that a change of the formula shows even if the kept and
// the recomputed sums still agree with each other. A copy that holds nothing gives "0".
TEST(SheetDeltaCacheChecksum, KnownValues) {
    SheetDeltaCache empty;
    EXPECT_EQ(empty.computeChecksum(), QStringLiteral("0"));

    SheetDeltaCache one;
    one.applyUpdatesAndConvertToMatrix(fullOf(grid({{"abc"}}), 1));
    // The hash runs over the UTF-16 units of "0:0:abc" (row, column, text), multiplying by 31 and
    // adding the next unit, in 32 bits. "0:0:" gives 1487252, and adding a, b and c gives
    // 44306820686, which is 1357147726 once ten times 2^32 is taken off.
    EXPECT_EQ(one.computeChecksum(), QStringLiteral("1357147726"));

    SheetDeltaCache two;
    two.applyUpdatesAndConvertToMatrix(fullOf(grid({{"abc", ""}, {"", "x"}}), 1));
    // The checksum is the sum of the hashes of the cells that hold a text: 1357147726 for "abc" at
    // 0:0 plus 47029414 for "x" at 1:1 makes 1404177140. The two empty cells add nothing. Because
    // the position is part of the hash, a row that moves changes the sum even though its texts
    // stay the same.
    EXPECT_EQ(two.computeChecksum(), QStringLiteral("1404177140"));
    // The static form gives the same sum as a number, where `computeChecksum()` gives it as
    // decimal text. Later tests use it as the reference computed cell by cell.
    EXPECT_EQ(SheetDeltaCache::checksumOf(grid({{"abc", ""}, {"", "x"}})), 1404177140u);
    // Accented and non-Latin texts hash by their UTF-16 units.
    EXPECT_EQ(SheetDeltaCache::cellHash(0, 0, QStringLiteral("é")),
              quint32(((quint32('0') * 31u + ':') * 31u + '0') * 31u * 31u + quint32(':') * 31u + 0xE9u));
}

// One reply of changes over a known sheet. `before` may end with empty rows: the copy trims them
// but still counts them when it reads the positions in `changes`. `after` is compared cell for
// cell, row lengths included.
struct IncrementalCase {
    // Shown in failure messages. The test itself is named after its index, as this text holds
    // spaces and commas that a GoogleTest name may not have.
    const char* name;
    SheetGrid before;
    QList<CellChangeDTO> changes;
    SheetGrid after;
};

class SheetDeltaCacheIncremental : public ::testing::TestWithParam<IncrementalCase> {};

// Loads `before` as a whole sheet at version 3, then applies the changes as version 4. The result
// is checked twice, because the matrix and the checksum can go wrong separately: a stale sum
// leaves the cells right, and a wrong row length leaves the sum right.
TEST_P(SheetDeltaCacheIncremental, AppliesTrimsAndKeepsTheChecksum) {
    const IncrementalCase& c = GetParam();
    SheetDeltaCache cache;
    cache.applyUpdatesAndConvertToMatrix(fullOf(c.before, 3));
    cache.applyUpdatesAndConvertToMatrix(delta(c.changes, 4));
    EXPECT_EQ(cache.matrix(), c.after) << c.name;
    EXPECT_EQ(cache.version(), 4);
    // A second copy reads `after` in one go, so its sum owes nothing to the incremental path.
    // Empty cells do not count in it, which is why padding is caught by the matrix comparison
    // above and not here.
    SheetDeltaCache fresh;
    fresh.applyUpdatesAndConvertToMatrix(fullOf(c.after, 4));
    EXPECT_EQ(cache.computeChecksum(), fresh.computeChecksum()) << c.name;
}

// A position is read against the sheet as the earlier changes of the same reply left it. Among
// trailing empty rows, four rows are known at first; an insert at 3 makes five, the removal of row
// 2 makes four, an insert at 4 makes five again, and "d" lands in the fifth row. Likewise, after
// row 0 of a, b is removed, clearing cell 0:0 clears "b", and the sheet is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SheetDeltaCacheIncremental,
    ::testing::Values(IncrementalCase{"whole row deleted, later rows move up",
                                      grid({{"a", "1"}, {"b", "2"}, {"c", "3"}}),
                                      {cell(1, -1, ChangeTypeDTO::delete_)},
                                      grid({{"a", "1"}, {"c", "3"}})},
                      IncrementalCase{"cell deleted, row kept",
                                      grid({{"a", "1"}, {"b", "2"}}),
                                      {cell(0, 1, ChangeTypeDTO::delete_)},
                                      grid({{"a", ""}, {"b", "2"}})},
                      IncrementalCase{"empty row inserted, later rows move down",
                                      grid({{"a"}, {"b"}}),
                                      {put(1, 0, "row_inserted"), put(1, 0, "new")},
                                      grid({{"a"}, {"new"}, {"b"}})},
                      IncrementalCase{"update without a value changes nothing",
                                      grid({{"a", "1"}}),
                                      {cell(0, 1, ChangeTypeDTO::update)},
                                      grid({{"a", "1"}})},
                      IncrementalCase{"update sets, a far cell widens every row",
                                      grid({{"a"}, {"b"}}),
                                      {cell(0, 0, ChangeTypeDTO::update, QStringLiteral("z")), put(1, 2, "far")},
                                      grid({{"z", "", ""}, {"b", "", "far"}})},
                      IncrementalCase{"trailing rows and columns of empty texts go",
                                      grid({{"a", "x"}, {"b", ""}, {"c", ""}}),
                                      {cell(0, 1, ChangeTypeDTO::delete_), cell(2, 0, ChangeTypeDTO::delete_),
                                       cell(1, 0, ChangeTypeDTO::delete_)},
                                      grid({{"a"}})},
                      IncrementalCase{"a sheet emptied becomes an empty matrix",
                                      grid({{"a"}, {"b"}}),
                                      {cell(0, -1, ChangeTypeDTO::delete_), cell(0, 0, ChangeTypeDTO::delete_)},
                                      SheetGrid()},
                      IncrementalCase{"multi-line accented text",
                                      grid({{"k1", "old"}}),
                                      {put(0, 1, "Élan\nvital ß")},
                                      grid({{"k1", "Élan\nvital ß"}})},
                      // The service keeps the empty rows that the copy trims (the last rows of "before"), and
                      // counts them in its positions.
                      IncrementalCase{"a row inserted after a trailing empty row",
                                      grid({{"a"}, {"b"}, {}}),
                                      {put(3, 0, "row_inserted"), put(3, 0, "c")},
                                      grid({{"a"}, {"b"}, {""}, {"c"}})},
                      IncrementalCase{"a trailing empty row removed",
                                      grid({{"a"}, {"b"}, {}}),
                                      {cell(2, -1, ChangeTypeDTO::delete_), put(2, 0, "row_inserted"), put(2, 0, "c")},
                                      grid({{"a"}, {"b"}, {"c"}})},
                      IncrementalCase{"an empty row inserted among trailing empty rows",
                                      grid({{"a"}, {"b"}, {}, {}}),
                                      {put(3, 0, "row_inserted"), cell(2, -1, ChangeTypeDTO::delete_),
                                       put(4, 0, "row_inserted"), put(4, 1, "d")},
                                      grid({{"a", ""}, {"b", ""}, {"", ""}, {"", ""}, {"", "d"}})},
                      IncrementalCase{"a row added after an emptied one",
                                      grid({{"a"}, {""}}),
                                      {put(2, 0, "row_inserted"), put(2, 0, "c")},
                                      grid({{"a"}, {""}, {"c"}})},
                      // Setting a cell pads every row to the longest, an empty text too.
                      IncrementalCase{"an empty text set on an inserted row widens it",
                                      grid({{"a", "b"}}),
                                      {put(0, 0, "row_inserted"), put(0, 0, "")},
                                      grid({{"", ""}, {"a", "b"}})},
                      IncrementalCase{"an empty text set past an inserted row's end widens it",
                                      grid({{"a", "b", "c"}}),
                                      {put(0, 0, "row_inserted"), cell(0, 1, ChangeTypeDTO::delete_)},
                                      grid({{"", "", ""}, {"a", "b", "c"}})},
                      IncrementalCase{
                          "a cell set elsewhere widens an inserted row",
                          grid({{"a", "b"}, {"c", "d"}}),
                          {put(1, 0, "row_inserted"), cell(0, 0, ChangeTypeDTO::update, QStringLiteral("z"))},
                          grid({{"z", "b"}, {"", ""}, {"c", "d"}})},
                      IncrementalCase{"an empty text past the end pads an inserted row",
                                      grid({{"a", "b"}}),
                                      {put(0, 0, "row_inserted"), put(5, 0, "")},
                                      grid({{"", ""}, {"a", "b"}})},
                      // Without a cell set, an inserted row keeps no cells.
                      IncrementalCase{"an inserted row alone has no cells",
                                      grid({{"a", "b"}}),
                                      {put(0, 0, "row_inserted")},
                                      grid({{}, {"a", "b"}})}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A refused reply has to leave the version and the count of known rows as they were, even when its
// first changes were good. The two cases that remove row 1 twice check this: the first removal
// takes the count from 2 to 1, row 1 then no longer exists, and the count must read 2 again after
// the failure.
TEST(SheetDeltaCacheIncrementalErrors, AChangeOutsideTheSheetFailsAndKeepsTheVersion) {
    const struct {
        const char* name;
        // Trailing `{}` rows here are empty rows the service holds, so they extend the range of
        // valid positions: with `{{"a"}, {}}` row 1 can be removed and row 2 cannot.
        SheetGrid before;
        QList<CellChangeDTO> changes;
    } bad[] = {
        {"far row removed", grid({{"a"}, {"b"}}), {cell(10'000'000, -1, ChangeTypeDTO::delete_)}},
        {"far row inserted", grid({{"a"}, {"b"}}), {put(10'000'000, 0, "row_inserted")}},
        {"insert without a value", grid({{"a"}, {"b"}}), {cell(0, 0, ChangeTypeDTO::insert)}},
        // Past every row the service is known to hold, a row position names no row.
        {"row 5 of a one-row copy removed", grid({{"a"}}), {cell(5, -1, ChangeTypeDTO::delete_)}},
        {"row 1 of a one-row copy removed", grid({{"a"}}), {cell(1, -1, ChangeTypeDTO::delete_)}},
        {"row 5 of a one-row copy inserted", grid({{"a"}}), {put(5, 0, "row_inserted")}},
        {"past the trailing empty rows", grid({{"a"}, {}}), {cell(2, -1, ChangeTypeDTO::delete_)}},
        {"a trailing empty row removed twice",
         grid({{"a"}, {}}),
         {cell(1, -1, ChangeTypeDTO::delete_), cell(1, -1, ChangeTypeDTO::delete_)}},
        {"the last row removed, then one past it",
         grid({{"a"}, {"b"}}),
         {cell(1, -1, ChangeTypeDTO::delete_), cell(1, -1, ChangeTypeDTO::delete_)}},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        SheetDeltaCache cache;
        cache.applyUpdatesAndConvertToMatrix(fullOf(c.before, 7));
        // Taken after the load, as the count includes trailing empty rows and so may be larger
        // than the number of rows in the matrix.
        const qsizetype known = cache.knownRows();
        // Any exception will do: what matters to these cases is that the reply is refused, not by
        // which type.
        EXPECT_ANY_THROW(cache.applyUpdatesAndConvertToMatrix(delta(c.changes, 8)));
        EXPECT_EQ(cache.version(), 7);
        EXPECT_EQ(cache.knownRows(), known);
    }
}

// The trailing empty rows the copy trims are known from the changes that emptied or added them:
// removing one, or inserting an empty row among them, is read against them, across replies.
TEST(SheetDeltaCacheIncrementalErrors, TrailingEmptyRowsAreKnownFromTheChangesThatMadeThem) {
    // Follows one copy through several replies, so each step depends on the row count left by the
    // one before: 3, 4, 2, 1, then 5.
    SheetDeltaCache cache;
    cache.applyUpdatesAndConvertToMatrix(fullOf(grid({{"a"}, {"b"}, {"c"}}), 1));
    cache.applyUpdatesAndConvertToMatrix(
        delta({cell(2, 0, ChangeTypeDTO::delete_), cell(1, 0, ChangeTypeDTO::delete_)}, 2));
    // Clearing the cells of rows 2 and 1 empties them without removing them. The matrix shrinks to
    // one row while three remain known.
    EXPECT_EQ(cache.matrix(), grid({{"a"}}));
    EXPECT_EQ(cache.knownRows(), 3);
    // Position 3 is one past the last known row, the furthest at which a row can be inserted. Were
    // the position checked against the one-row matrix, this valid reply would be refused.
    cache.applyUpdatesAndConvertToMatrix(delta({put(3, 0, "row_inserted")}, 3));
    EXPECT_EQ(cache.knownRows(), 4);
    // Row 3 goes first, so row 1 still means the same row when its turn comes. Both are trimmed
    // rows, so the matrix does not change and the count falls from 4 to 2.
    cache.applyUpdatesAndConvertToMatrix(
        delta({cell(3, -1, ChangeTypeDTO::delete_), cell(1, -1, ChangeTypeDTO::delete_)}, 4));
    EXPECT_EQ(cache.matrix(), grid({{"a"}}));
    EXPECT_EQ(cache.version(), 4);
    EXPECT_EQ(cache.knownRows(), 2);
    cache.applyUpdatesAndConvertToMatrix(delta({cell(1, -1, ChangeTypeDTO::delete_)}, 5));
    EXPECT_EQ(cache.knownRows(), 1);
    // One row is known by now, so row 1 names nothing. The version stays at 5, and the next reply
    // can still come in as version 6.
    EXPECT_ANY_THROW(cache.applyUpdatesAndConvertToMatrix(delta({cell(1, -1, ChangeTypeDTO::delete_)}, 6)));
    EXPECT_EQ(cache.version(), 5);
    // An empty cell set past the end tells of its row too.
    cache.applyUpdatesAndConvertToMatrix(delta({cell(4, 2, ChangeTypeDTO::delete_)}, 6));
    EXPECT_EQ(cache.matrix(), grid({{"a"}}));
    // Clearing a cell in row 4 shows that rows 0 to 4 exist, hence 5. Unlike a row removal,
    // clearing a cell past the known rows is accepted; it adds no row to the matrix.
    EXPECT_EQ(cache.knownRows(), 5);
    // This removal is accepted because the clearing before it made row 4 known.
    cache.applyUpdatesAndConvertToMatrix(delta({cell(4, -1, ChangeTypeDTO::delete_)}, 7));
    EXPECT_EQ(cache.version(), 7);
}

// A row inserted without cells is padded when a later reply sets a cell, as the service's copy
// pads every row whenever a cell is set.
TEST(SheetDeltaCacheIncrementalErrors, AnInsertedRowIsPaddedByALaterReply) {
    // The inserted row must keep its lack of cells between replies, and the padding must happen
    // when the later reply sets a cell, even though the text set is empty.
    SheetDeltaCache cache;
    cache.applyUpdatesAndConvertToMatrix(fullOf(grid({{"a", "b"}}), 1));
    cache.applyUpdatesAndConvertToMatrix(delta({put(0, 0, "row_inserted")}, 2));
    EXPECT_EQ(cache.matrix(), grid({{}, {"a", "b"}}));
    cache.applyUpdatesAndConvertToMatrix(delta({put(0, 1, "")}, 3));
    EXPECT_EQ(cache.matrix(), grid({{"", ""}, {"a", "b"}}));
    // Padding adds no text, so the sum is still that of "a" and "b" in row 1, where the insertion
    // moved them.
    EXPECT_EQ(cache.computeChecksum(), QString::number(SheetDeltaCache::checksumOf(grid({{"", ""}, {"a", "b"}}))));
}

// A reply may name any cell; one far beyond what the copy and the reply account for is refused
// before a row is built for it, so that a broken answer costs a whole read and no more. A sheet
// that holds as many rows as its changes fill, and some empty ones, is read as it is.
TEST(SheetDeltaCacheIncrementalErrors, AFarCellIsRefusedBeforeItsRowsAreBuilt) {
    struct Case {
        const char* name;
        bool whole;  // a whole-sheet reply, else changes over a copy of two rows
        QList<CellChangeDTO> changes;
        qsizetype rows;  // the rows made; -1 when refused
    };
    // Fills rows 0, 2, 4 and so on up to 1998, so 1999 rows are made, 999 of them empty. There is
    // about one text for every two rows, which keeps the reply acceptable.
    QList<CellChangeDTO> thousand;
    for (int i = 0; i < 1000; ++i) thousand.append(put(2 * i, 0, "k"));
    // Twenty rows are inserted at position 1 of a two-row copy, making 22, and then column 9 is
    // filled, which widens them. The rows asked for are backed by changes in the reply, so the
    // size is not taken for a broken answer.
    QList<CellChangeDTO> emptyInserts;
    for (int i = 0; i < 20; ++i) emptyInserts.append(put(1, 0, "row_inserted"));
    emptyInserts.append(put(1, 9, "x"));
    // The limit has to look at rows and columns together: texts at 0:2000 and 2000:0 would need
    // 2001 rows of 2001 cells, about four million for two texts. Row 2147483647 is the largest an
    // int holds, so a row count of one more would overflow it. The empty cell at 10000:10000 is
    // accepted because it needs no cells built.
    const Case cases[] = {
        {"whole sheet, one far row", true, {put(10'000'000, 0, "x")}, -1},
        {"whole sheet, one far column", true, {put(0, 10'000'000, "x")}, -1},
        {"whole sheet, a far row and a far column", true, {put(0, 2000, "x"), put(2000, 0, "y")}, -1},
        {"whole sheet, the last position an int holds", true, {put(2'147'483'647, 0, "x")}, -1},
        {"changes, one far row", false, {cell(10'000'000, 0, ChangeTypeDTO::update, QStringLiteral("x"))}, -1},
        {"changes, one far column", false, {cell(0, 10'000'000, ChangeTypeDTO::update, QStringLiteral("x"))}, -1},
        {"whole sheet, every other row empty", true, thousand, 1999},
        {"whole sheet, a thousand empty rows before the only cell", true, {put(1000, 0, "x")}, 1001},
        {"changes, empty rows inserted then filled far right", false, emptyInserts, 22},
        {"changes, an empty cell far away", false, {cell(10'000, 10'000, ChangeTypeDTO::delete_)}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SheetDeltaCache cache;
        // Whole-sheet cases start from this two-row copy too, so that a refusal can be seen to
        // leave version 7 in place. When such a reply is accepted, its rows replace these two.
        cache.applyUpdatesAndConvertToMatrix(fullOf(grid({{"a"}, {"b"}}), 7));
        SheetDeltaDTO reply = delta(c.changes, 8);
        // The same change list is read as a whole sheet or as changes depending on this flag
        // alone.
        reply.isFullSync = c.whole;
        if (c.rows < 0) {
            EXPECT_ANY_THROW(cache.applyUpdatesAndConvertToMatrix(reply));
            EXPECT_EQ(cache.version(), 7);
        } else {
            cache.applyUpdatesAndConvertToMatrix(reply);
            EXPECT_EQ(cache.matrix().size(), c.rows);
            EXPECT_EQ(cache.version(), 8);
        }
    }
}

TEST(SheetDeltaCacheIncrementalErrors, TheChecksumFollowsAnyMixOfChanges) {
    // Random changes over a small sheet: the checksum kept through the changes must be the one
    // computed from scratch over the resulting matrix.
    std::mt19937 random(42);
    // The generator has a fixed seed, and the standard fixes the numbers `std::mt19937` gives, so
    // a failing round comes back on the next run.
    SheetDeltaCache cache;
    cache.applyUpdatesAndConvertToMatrix(fullOf(grid({{"a", "b", "c"}, {"d", "e", "f"}}), 1));
    // The copy is carried from round to round, so an error in the kept sum stays and builds up
    // instead of being cleared by a reload.
    for (int round = 0; round < 200; ++round) {
        QList<CellChangeDTO> changes;
        for (int k = 0; k < 5; ++k) {
            // Counted on the copy before this round's changes. The changes already in the list may
            // have added or removed rows, so a position drawn from it can be out of range by the
            // time it is read; the probe below deals with that.
            const int rows = int(cache.matrix().size());
            const int kind = int(random() % 5);
            // The range includes `rows` itself, one past the end, so that rows get appended too.
            // Columns 0 to 3 likewise reach one past the three columns the sheet starts with.
            const int row = rows == 0 ? 0 : int(random() % (rows + 1));
            const int col = int(random() % 4);
            const QString value = QStringLiteral("v%1é").arg(random() % 100);
            // A removal drawn for the row past the end fails this test and falls through to the
            // last branch, where it becomes an update. So updates come from kinds 3 and 4 and from
            // those draws.
            if (kind == 0 && row < rows) {
                changes.append(cell(row, -1, ChangeTypeDTO::delete_));
            } else if (kind == 1 && row <= rows) {
                changes.append(cell(row, 0, ChangeTypeDTO::insert, QStringLiteral("row_inserted")));
            } else if (kind == 2) {
                changes.append(cell(row, col, ChangeTypeDTO::delete_));
            } else {
                changes.append(cell(row, col, ChangeTypeDTO::update, value));
            }
            // The list so far is tried on a copy, because a refused reply would end the test and
            // not just lose one change. Earlier changes already passed this trial, so a failure
            // comes from the last one, and dropping it leaves a list that can be applied.
            SheetDeltaCache probe = cache;
            try {
                probe.applyUpdatesAndConvertToMatrix(delta(changes, round + 2));
            } catch (...) {
                changes.removeLast();
            }
        }
        cache.applyUpdatesAndConvertToMatrix(delta(changes, round + 2));
        // Two references are used: a copy that reads the resulting matrix as a whole sheet, and
        // the static function over the same matrix. They stop the test at the first round that
        // differs, since later rounds would carry the same error.
        SheetDeltaCache fresh;
        fresh.applyUpdatesAndConvertToMatrix(fullOf(cache.matrix(), 0));
        ASSERT_EQ(cache.computeChecksum(), fresh.computeChecksum()) << "round " << round;
        ASSERT_EQ(cache.computeChecksum(), QString::number(SheetDeltaCache::checksumOf(cache.matrix())))
            << "round " << round;
        expectTrimmed(cache.matrix());
    }
}

// A pass's replies in sequence (rows created, changed, removed, and the undo of each), over the
// copy itself and over a copy of it as a large sheet is: after every reply the kept checksum is
// the one computed cell by cell, and the matrix has no trailing empty row or column.
TEST(SheetDeltaCacheIncrementalErrors, KeptSumsFollowAPassOfRecords) {
    // The steps form one sequence: each is applied to the `after` of the one before it, so adding
    // or moving a step changes what the following ones must expect.
    struct Step {
        const char* name;
        QList<CellChangeDTO> changes;
        SheetGrid after;
    };
    // New rows are also made by writing past the end, without the "row_inserted" marker, as the
    // first step does. Undoing the creates removes row 3 before row 2 so that the second position
    // is not shifted by the first removal. Removing every row uses position 0 twice, as the second
    // row has moved up. The "far" step widens the sheet to four columns and then drops that row,
    // so the width must fall back to two.
    const Step steps[] = {
        {"rows created at the end",
         {put(3, 0, "k3"), put(3, 1, "Élément 3\nsuite"), put(3, 2, "3"), put(4, 0, "k4")},
         grid({{"k0", "a", "0"}, {"k1", "b", "1"}, {"k2", "c", "2"}, {"k3", "Élément 3\nsuite", "3"}, {"k4", "", ""}})},
        {"a cell changed",
         {cell(1, 1, ChangeTypeDTO::update, QStringLiteral("modifié"))},
         grid({{"k0", "a", "0"},
               {"k1", "modifié", "1"},
               {"k2", "c", "2"},
               {"k3", "Élément 3\nsuite", "3"},
               {"k4", "", ""}})},
        {"a middle row removed",
         {cell(1, -1, ChangeTypeDTO::delete_)},
         grid({{"k0", "a", "0"}, {"k2", "c", "2"}, {"k3", "Élément 3\nsuite", "3"}, {"k4", "", ""}})},
        {"its removal undone",
         {put(1, 0, "row_inserted"), put(1, 0, "k1"), put(1, 1, "modifié"), put(1, 2, "1")},
         grid({{"k0", "a", "0"},
               {"k1", "modifié", "1"},
               {"k2", "c", "2"},
               {"k3", "Élément 3\nsuite", "3"},
               {"k4", "", ""}})},
        {"the change undone",
         {cell(1, 1, ChangeTypeDTO::update, QStringLiteral("b"))},
         grid({{"k0", "a", "0"}, {"k1", "b", "1"}, {"k2", "c", "2"}, {"k3", "Élément 3\nsuite", "3"}, {"k4", "", ""}})},
        {"the first row removed",
         {cell(0, -1, ChangeTypeDTO::delete_)},
         grid({{"k1", "b", "1"}, {"k2", "c", "2"}, {"k3", "Élément 3\nsuite", "3"}, {"k4", "", ""}})},
        {"the last column emptied",
         {cell(0, 2, ChangeTypeDTO::delete_), cell(1, 2, ChangeTypeDTO::delete_), cell(2, 2, ChangeTypeDTO::delete_)},
         grid({{"k1", "b"}, {"k2", "c"}, {"k3", "Élément 3\nsuite"}, {"k4", ""}})},
        {"the creates undone, last rows first",
         {cell(3, -1, ChangeTypeDTO::delete_), cell(2, -1, ChangeTypeDTO::delete_)},
         grid({{"k1", "b"}, {"k2", "c"}})},
        {"the only cell of the last column removed with its row",
         {put(2, 3, "far"), cell(2, -1, ChangeTypeDTO::delete_)},
         grid({{"k1", "b"}, {"k2", "c"}})},
        {"every row removed", {cell(0, -1, ChangeTypeDTO::delete_), cell(0, -1, ChangeTypeDTO::delete_)}, SheetGrid()},
        {"rows created again", {put(0, 0, "k9"), put(0, 1, "z")}, grid({{"k9", "z"}})},
    };
    SheetDeltaCache inPlace;
    inPlace.applyUpdatesAndConvertToMatrix(fullOf(grid({{"k0", "a", "0"}, {"k1", "b", "1"}, {"k2", "c", "2"}}), 1));
    // Both copies start equal. From here one is changed in place and the other is replaced by the
    // result of `appliedQuietly`, so the two ways of applying a reply are held to the same
    // outcome.
    SheetDeltaCache copied = inPlace;
    qint64 version = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const SheetDeltaDTO reply = delta(step.changes, ++version);
        inPlace.applyUpdatesAndConvertToMatrix(reply);
        copied = copied.appliedQuietly(reply);
        for (const SheetDeltaCache* cache : {&inPlace, &copied}) {
            EXPECT_EQ(cache->matrix(), step.after);
            // The sum is computed from the expected matrix written in the step, not from the
            // copy's own, so a wrong matrix cannot confirm a wrong sum.
            EXPECT_EQ(cache->computeChecksum(), QString::number(SheetDeltaCache::checksumOf(step.after)));
        }
    }
}

// Checks both sides of the limit: nine changes are logged one by one, ten are not.
TEST(SheetDeltaCacheLog, PerChangeLinesOnlyForShortLists) {
    for (int count : {9, 10}) {
        // The logger keeps its messages beyond one copy's lifetime. Without this, the nine lines
        // of the first pass would be counted again in the second.
        Logger::clearForTests();
        SheetDeltaCache cache;
        QList<CellChangeDTO> changes;
        for (int i = 0; i < count; ++i) changes.append(put(i, 0, "x"));
        cache.applyUpdatesAndConvertToMatrix(delta(changes, 2));
        int lines = 0;
        // Lines are recognised by this exact text, two spaces included, so rewording the message
        // in the cache breaks the count here.
        for (const QString& line : Logger::debugMessages())
            if (line.contains(QStringLiteral("_applyIncrementalSync  row: "))) ++lines;
        EXPECT_EQ(lines, count < 10 ? count : 0) << count;
    }
}

TEST(SheetDeltaDTO, ReadsTypesCaseInsensitivelyAndRefusesUnknownOnes) {
    // Mixed-case types, a null `isFullSync` and a change with no `newValue` are put in one reply,
    // so a single reading covers what the reader has to tolerate.
    const Json ok = parseJson(std::string_view(
        R"({"sheetId":4,"version":9,"changes":[{"row":0,"col":1,"newValue":"a","type":"Insert"},)"
        R"({"row":1,"col":-1,"type":"DELETE"}],"isFullSync":null,"checksum":"12","metadatasCode":"WARN"})"));
    const SheetDeltaDTO reply = SheetDeltaDTO::fromJson(ok);
    ASSERT_EQ(reply.changes.size(), 2);
    EXPECT_EQ(reply.changes[0].type, ChangeTypeDTO::insert);
    EXPECT_EQ(reply.changes[1].type, ChangeTypeDTO::delete_);
    EXPECT_FALSE(reply.isFullSync);
    EXPECT_EQ(reply.metadatasCode, QStringLiteral("WARN"));
    // Writing the reply back gives one fixed form: types in capitals, the null flag as false, and
    // no `newValue` for the removal that had none. The comparison is on text, so the order of the
    // members counts as well.
    EXPECT_EQ(toJsonText(reply.toJson()),
              R"({"sheetId":4,"version":9,"changes":[{"row":0,"col":1,"newValue":"a","type":"INSERT"},)"
              R"({"row":1,"col":-1,"type":"DELETE"}],"isFullSync":false,"checksum":"12","metadatasCode":"WARN"})");

    // A null list of changes reads as an empty one and is not an error.
    EXPECT_TRUE(SheetDeltaDTO::fromJson(parseJson(std::string_view(R"({"sheetId":4,"version":1,"changes":null})")))
                    .changes.isEmpty());
    // An unknown type, a missing version and a sheet id given as text are all reported as type
    // errors, since the JSON itself is well formed.
    for (const char* bad : {R"({"sheetId":4,"version":1,"changes":[{"row":0,"col":0,"type":"MOVE"}]})",
                            R"({"sheetId":4,"changes":[]})", R"({"sheetId":"4","version":1})"}) {
        EXPECT_THROW(SheetDeltaDTO::fromJson(parseJson(std::string_view(bad))), JsonTypeError) << bad;
    }
}

// The fast reader of replies must read every text exactly as the strict one does, or fail as
// it fails.
TEST(SheetDeltaDTO, TheFastReaderAgreesWithTheStrictOne) {
    // Each text goes through both readers, and the expected outcome is not written down: the
    // strict reader's answer is the reference. A new form can be added here without working out
    // its result.
    const char* texts[] = {
        // The service's usual forms.
        R"({"sheetId":4,"version":9,"changes":[{"row":0,"col":1,"newValue":"Zoë\nligne","type":"INSERT"},)"
        R"({"row":1,"col":-1,"type":"DELETE"},{"row":2,"col":0,"oldValue":"a","newValue":"","type":"UPDATE"}],)"
        R"("isFullSync":false,"totalChanges":3,"previousVersion":8,"syncType":"INCREMENTAL","checksum":"12"})",
        R"({"sheetId":4,"version":1,"changes":[],"isFullSync":true,"checksum":"0","metadatasCode":"OK","metadatasMessage":null})",
        R"({"sheetId":4,"version":1,"changes":null})",
        R"({"sheetId":4,"version":1})",
        // Accepted by the strict reader only.
        R"({"sheetId":4,"version":9,"changes":[{"row":0,"col":1,"newValue":"a","type":"Insert"}]})",
        R"({"sheetId":4,"version":9,"isFullSync":null,"changes":[{"row":0,"col":1,"newValue":null,"type":"update"}]})",
        // Refused by both.
        R"({"sheetId":4,"version":1,"changes":[{"row":0,"col":0,"type":"MOVE"}]})",
        R"({"sheetId":4,"changes":[]})",
        R"({"sheetId":"4","version":1})",
        R"({"sheetId":4,"version":1,"changes":[{"row":"0","col":0,"type":"INSERT","newValue":"x"}]})",
        R"({"sheetId":4,"version":1,"changes":[{"row":0,"col":0,"type":"INSERT","newValue":7}]})",
        R"({"sheetId":4,"version":1,"changes":{"row":0}})",
        R"({"sheetId":4,"version":1,"isFullSync":"yes"})",
        R"([{"sheetId":4}])",
        R"({"sheetId":4,"version":1,"changes":[)",
        "",
        // A member named twice, a position that is no cell's, text after a NUL byte.
        R"({"sheetId":1,"sheetId":2,"version":1})",
        R"({"sheetId":4,"version":1,"changes":[{"row":0,"col":0,"col":1,"type":"INSERT","newValue":"x"}]})",
        R"({"sheetId":4,"version":1,"changes":[{"row":4294967296,"col":0,"type":"INSERT","newValue":"x"}]})",
        R"({"sheetId":4,"version":1,"changes":[{"row":-1,"col":0,"type":"INSERT","newValue":"x"}]})",
        R"({"sheetId":4,"version":1,"changes":[{"row":0,"col":-1,"type":"UPDATE","newValue":"x"}]})",
        R"({"sheetId":4,"version":18446744073709551615})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const QByteArray bytes(text);
        // An empty optional means that the reader threw, with the kind of failure in the matching
        // error text. Comparing both pairs tells apart a reader that accepts from one that
        // refuses, and a parse error from a type error.
        std::optional<std::string> strict, fast;
        std::string strictError, fastError;
        try {
            // The strict path uses the parser that refuses repeated members, as the fast reader
            // does too; a parser that kept one of the two values would make the readers disagree
            // on those texts.
            strict = toJsonText(SheetDeltaDTO::fromJson(parseJsonUniqueMembers(bytes.toStdString())).toJson());
        } catch (const JsonParseError&) {
            strictError = "parse";
        } catch (const JsonTypeError&) {
            strictError = "type";
        }
        try {
            fast = toJsonText(parseSheetDelta(bytes).toJson());
        } catch (const JsonParseError&) {
            fastError = "parse";
        } catch (const JsonTypeError&) {
            fastError = "type";
        }
        // The replies are compared through their JSON text, so a difference in what the two
        // readers stored shows in the failure message.
        EXPECT_EQ(fast, strict);
        EXPECT_EQ(fastError, strictError);
    }
}

// What both readers refuse, and as what: a member named twice or text after a NUL byte is not
// a reply that reads one way only; a position beyond an int or below the sheet is no cell's.
TEST(SheetDeltaDTO, RepeatedMembersAndPositionsThatAreNoCellsAreRefused) {
    struct Case {
        const char* what;
        // A byte array and not a C string, because one case holds a NUL byte in the middle. Its
        // length of 33 is given by hand: 25 bytes of reply, the NUL, and 7 bytes after it.
        QByteArray text;
        bool parseError;  // else a type error
    };
    // The large numbers are chosen so that a careless narrowing would turn them into ordinary
    // positions: cut to 32 bits, 4294967296 becomes 0 and 4294967297 becomes 1. 2147483648 is one
    // more than an int holds, and 18446744073709551615 would be -1 as a signed 64-bit number.
    // Column -1 is valid for a delete and refused on an insert.
    const Case cases[] = {
        {"sheet id twice", R"({"sheetId":1,"sheetId":2,"version":1})", true},
        {"version twice, once null", R"({"sheetId":1,"version":null,"version":1})", true},
        {"a member the reader ignores, twice", R"({"sheetId":1,"version":1,"x":1,"x":1})", true},
        {"row twice in a change",
         R"({"sheetId":1,"version":1,"changes":[{"row":0,"row":3,"col":0,"type":"INSERT","newValue":"x"}]})", true},
        {"text after a NUL byte", QByteArray("{\"sheetId\":1,\"version\":1}\0{\"x\":1}", 33), true},
        {"row beyond 32 bits",
         R"({"sheetId":1,"version":1,"changes":[{"row":4294967296,"col":0,"type":"INSERT","newValue":"x"}]})", false},
        {"row just beyond an int",
         R"({"sheetId":1,"version":1,"changes":[{"row":2147483648,"col":0,"type":"UPDATE","newValue":"x"}]})", false},
        {"column beyond 32 bits", R"({"sheetId":1,"version":1,"changes":[{"row":0,"col":4294967297,"type":"DELETE"}]})",
         false},
        {"negative row", R"({"sheetId":1,"version":1,"changes":[{"row":-1,"col":0,"type":"DELETE"}]})", false},
        {"column below the whole row", R"({"sheetId":1,"version":1,"changes":[{"row":0,"col":-2,"type":"DELETE"}]})",
         false},
        {"whole row on an insert",
         R"({"sheetId":1,"version":1,"changes":[{"row":0,"col":-1,"type":"INSERT","newValue":"x"}]})", false},
        {"a row no signed number holds",
         R"({"sheetId":1,"version":1,"changes":[{"row":18446744073709551615,"col":0,"type":"DELETE"}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Repeated members and trailing bytes count as text that cannot be parsed, while a bad
        // position is a well-formed number with an unusable value. The readers must keep these two
        // kinds apart.
        if (c.parseError) {
            EXPECT_THROW(parseSheetDelta(c.text), JsonParseError);
        } else {
            EXPECT_THROW(parseSheetDelta(c.text), JsonTypeError);
        }
    }
    // The last positions a cell may have still read.
    const SheetDeltaDTO edge = parseSheetDelta(
        R"({"sheetId":1,"version":1,"changes":[{"row":2147483647,"col":2147483647,"type":"UPDATE","newValue":"x"},)"
        R"({"row":0,"col":-1,"type":"delete"}]})");
    // Fatal on failure, because the lines below index into the list.
    ASSERT_EQ(edge.changes.size(), 2);
    // The reader checks the range of a position, not whether the sheet is large enough for it; a
    // cell this far out is left for the cache to refuse.
    EXPECT_EQ(edge.changes[0].row, 2147483647);
    EXPECT_EQ(edge.changes[1].col, -1);
}

}  // namespace
}  // namespace gridlark::test

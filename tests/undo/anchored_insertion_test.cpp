// Where anchored rows land: the inserts are applied as the service applies them (ascending row
// index, each at its index in the sheet as it then stands), the appends go at the end, and the
// resulting sheet is compared whole.
#include "store/back/anchored_insertion.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>

namespace gridlark {
namespace anchored_insertion_test {

// One table entry for both table tests. The loops compare with EXPECT_EQ, which goes on after a
// failure, so the name in the message is what tells which entry failed.
struct Case {
    const char* name;
    QStringList sheet;
    QList<AnchoredRow> rows;  // a row's key doubles as its text in the result
    QStringList expected;
};

// Keys in the sheet must be unique, since the map holds one index per key and a repeated key would
// keep only its last index.
QStringList applied(const QStringList& sheet, const QList<AnchoredRow>& rows) {
    QHash<QString, int> existing;
    for (int i = 0; i < sheet.size(); ++i) existing.insert(sheet[i], i);
    const AnchoredPlacement placement = placeAnchoredRows(rows, existing);
    QStringList result = sheet;
    int last = -1;
    for (const auto& [index, row] : placement.inserts) {
        EXPECT_GE(index, last) << "inserts must come in ascending order";
        last = index;
        // Each index already counts the rows inserted before it. With P before K3 and Q before K1,
        // Q goes in at 1, which pushes K3 from 3 to 4, and P then goes in at 4. Applying the two
        // in the other order with these indexes would misplace P.
        result.insert(index, rows[row].key.isEmpty() ? QStringLiteral("?") : rows[row].key);
    }
    // An append carries no sheet index, only the row's position in the input, so the order of this
    // list is the order at the end of the sheet.
    for (qsizetype row : placement.appends)
        result.append(rows[row].key.isEmpty() ? QStringLiteral("?") : rows[row].key);
    return result;
}

AnchoredRow before(const char* key, const char* anchor) {
    return {QString::fromLatin1(key), QString::fromLatin1(anchor)};
}
AnchoredRow unanchored(const char* key) { return {QString::fromLatin1(key), std::nullopt}; }

// Key Kn stands at index n, so the indexes in a failure message can be read against the keys
// directly.
const QStringList kSheet{"K0", "K1", "K2", "K3", "K4"};

// An anchor may be a sheet row or another new row, and the new row it names may come earlier or
// later in the input. Both chain cases therefore expect the same sheet: B, A, K3.
TEST(AnchoredInsertion, EachRowEndsImmediatelyBeforeItsAnchor) {
    const std::vector<Case> cases{
        {"a chain given head first",
         kSheet,
         {before("B", "A"), before("A", "K3")},
         {"K0", "K1", "K2", "B", "A", "K3", "K4"}},
        {"a chain given tail first",
         kSheet,
         {before("A", "K3"), before("B", "A")},
         {"K0", "K1", "K2", "B", "A", "K3", "K4"}},
        {"two rows before one row keep their order",
         kSheet,
         {before("X", "K1"), before("Y", "K1")},
         {"K0", "X", "Y", "K1", "K2", "K3", "K4"}},
        {"a later base given first",
         kSheet,
         {before("P", "K3"), before("Q", "K1")},
         {"K0", "Q", "K1", "K2", "P", "K3", "K4"}},
        {"before the first row", kSheet, {before("Z", "K0")}, {"Z", "K0", "K1", "K2", "K3", "K4"}},
        {"a removed run put back in any order",
         {"K0", "K4"},
         {before("K2", "K3"), before("K1", "K2"), before("K3", "K4")},
         {"K0", "K1", "K2", "K3", "K4"}},
        {"a row without key before a sheet row", kSheet, {before("", "K2")}, {"K0", "K1", "?", "K2", "K3", "K4"}},
        {"a branch: two rows before one new row",
         {"K0"},
         {before("A", "K0"), before("C", "A"), before("B", "A")},
         {"C", "B", "A", "K0"}},
    };
    for (const Case& c : cases) EXPECT_EQ(applied(c.sheet, c.rows), c.expected) << c.name;
}

// A row is appended when its chain of anchors never reaches a sheet row. In the loop case both
// anchors cannot be met at once: L2 lands before L1, while L1 follows the row it named, and both
// rows are still there.
TEST(AnchoredInsertion, RowsWithoutAPlaceAreAppendedNeverDropped) {
    const std::vector<Case> cases{
        {"an unknown anchor goes after the unanchored rows",
         kSheet,
         {before("U", "gone"), unanchored("N")},
         {"K0", "K1", "K2", "K3", "K4", "N", "U"}},
        {"an unanchored row is no base, yet its follower is appended just before it",
         kSheet,
         {unanchored("T"), before("S", "T")},
         {"K0", "K1", "K2", "K3", "K4", "S", "T"}},
        {"a chain of appended rows keeps its order given backwards",
         {},
         {unanchored("C"), before("B", "C"), before("A", "B")},
         {"A", "B", "C"}},
        {"a loop of anchors",
         kSheet,
         {before("L1", "L2"), before("L2", "L1")},
         {"K0", "K1", "K2", "K3", "K4", "L2", "L1"}},
        {"a row anchored to itself", kSheet, {before("S", "S")}, {"K0", "K1", "K2", "K3", "K4", "S"}},
        {"rows without key or anchor", {"K0"}, {unanchored(""), unanchored("")}, {"K0", "?", "?"}},
    };
    for (const Case& c : cases) EXPECT_EQ(applied(c.sheet, c.rows), c.expected) << c.name;
}

TEST(AnchoredInsertion, ALongChainNeedsNoDeepRecursion) {
    // A removed block of consecutive rows: each row's anchor is the next one, the last one's is
    // the row after the block.
    QList<AnchoredRow> rows;
    QStringList expected;
    const int count = 200000;
    for (int i = 0; i < count; ++i) {
        const QString key = QStringLiteral("R%1").arg(i);
        rows.append({key, i + 1 < count ? QStringLiteral("R%1").arg(i + 1) : QStringLiteral("END")});
        expected << key;
    }
    // After the reversal the row anchored to END comes first and R0 comes last, so copying the
    // input order into the inserts would fail: the first insert must refer to input row 199999.
    std::reverse(rows.begin(), rows.end());
    expected << QStringLiteral("END");
    QHash<QString, int> existing{{QStringLiteral("END"), 0}};
    const AnchoredPlacement placement = placeAnchoredRows(rows, existing);
    // All rows must be inserts and none an append. The check also has to stop the test here,
    // because the loop below indexes the list up to count.
    ASSERT_EQ(placement.inserts.size(), count);
    for (int i = 0; i < count; ++i) {
        // END starts at index 0, and each insert pushes it down by one: R0 goes in at 0, R1 at 1,
        // and so on up to R199999 at 199999. The fatal form stops at the first mismatch instead of
        // printing thousands.
        ASSERT_EQ(placement.inserts[i].first, i);
        ASSERT_EQ(rows[placement.inserts[i].second].key, expected[i]);
    }
}

}  // namespace
}  // namespace gridlark

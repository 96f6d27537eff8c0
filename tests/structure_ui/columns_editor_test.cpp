// The columns editor: the selection it reports after each add, remove and move, what it offers
// for adding, and its placeholder and required line.
#include "support/test_support.h"

#include "structure/columns_editor_widget.h"

#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QToolButton>

namespace gridlark::test {
namespace columns_editor_test {

// Drives a ColumnsEditor through its own add, remove and move methods and through its visible
// controls, then compares the selection given to the callback with the one the editor holds. The
// tests share this ordered map of three candidates, whose keys make up the selection and whose
// values are the labels shown. Its order counts: unselected candidates are offered in map order,
// so positions in the add list depend on it.
OrderedMap<QString, QString> abc() {
    OrderedMap<QString, QString> map;
    map.insert_or_assign("A", "Alpha");
    map.insert_or_assign("B", "Beta");
    map.insert_or_assign("C", "Gamma");
    return map;
}

// The target is a gap counted while the line is still in the list, so a forward move lands one
// place earlier: from 0 to 3, A is taken out and put back at 2, giving B, C, A. From 0 to 1
// therefore changes nothing, while a backward move such as 2 to 0 uses its target as it is.
TEST(ColumnsEditor, MovesCountTheNewIndexBeforeTheLineIsTakenOut) {
    struct Case {
        int from;
        int to;
        QStringList expected;
    };
    const QList<Case> cases = {
        {0, 3, {"B", "C", "A"}}, {2, 0, {"C", "A", "B"}}, {0, 1, {"A", "B", "C"}},
        {1, 3, {"A", "C", "B"}}, {2, 1, {"A", "C", "B"}},
    };
    for (const Case& c : cases) {
        QStringList reported;
        // The callback must run even for the move that changes nothing, since `reported` starts
        // empty in each case.
        ColumnsEditor editor({"A", "B", "C"}, abc(), [&](const QStringList& s) { reported = s; });
        editor._reorderColumn(c.from, c.to);
        EXPECT_EQ(reported, c.expected) << c.from << "->" << c.to;
        EXPECT_EQ(editor.selection(), c.expected);
    }
}

TEST(ColumnsEditor, OffersTheUnselectedCandidatesAndReturnsToItsHint) {
    QStringList reported;
    int calls = 0;
    QStringList owner = {"B", "X"};
    ColumnsEditor editor(owner, abc(), [&](const QStringList& s) {
        reported = s;
        ++calls;
    });
    owner.clear();  // the control read its own copy
    EXPECT_EQ(editor._getUnselectedColumns(), QStringList({"A", "C"}));
    // A selected key with no candidate serves as its own label.
    EXPECT_EQ(editor.labelOf("X"), "X");
    QComboBox* add = editor.addField();
    ASSERT_EQ(add->count(), 2);
    EXPECT_EQ(add->itemText(0), "Alpha");
    // Index 1 counts among the offered A and C, so it adds C, not B.
    emit add->activated(1);
    EXPECT_EQ(reported, QStringList({"B", "X", "C"}));
    EXPECT_EQ(add->currentIndex(), -1);
    EXPECT_EQ(add->placeholderText(), "Select a column to add");
    // C is already selected, so this add is ignored and the callback count stays at 1.
    editor._addColumn("C");
    EXPECT_EQ(calls, 1);

    // A key outside the candidates is never offered again once removed.
    editor._removeColumn("X");
    EXPECT_EQ(reported, QStringList({"B", "C"}));
    EXPECT_EQ(editor._getUnselectedColumns(), QStringList({"A"}));
    editor._addColumn("A");
    EXPECT_EQ(editor.addField()->count(), 0);
}

TEST(ColumnsEditor, EmptySelectionShowsThePlaceholderAndTheRequiredLineWhenRequired) {
    for (const bool required : {true, false}) {
        ColumnsEditor editor({"A"}, abc(), nullptr, 200, 200, required);
        editor.show();
        auto* remove = editor.findChild<QToolButton*>("removeColumn");
        ASSERT_TRUE(remove);
        QTest::mouseClick(remove, Qt::LeftButton);
        EXPECT_TRUE(editor.selection().isEmpty());
        QCoreApplication::processEvents();
        auto* none = editor.findChild<QLabel*>("noColumnsSelected");
        ASSERT_TRUE(none);
        EXPECT_EQ(none->text(), "No columns selected");
        // A widget counts as visible only when its parents are shown too, hence the `show()`
        // above.
        EXPECT_EQ(editor.requiredLine()->isVisible(), required);
        if (required) {
            EXPECT_EQ(editor.requiredLine()->text(), "Please select at least one column");
        }
    }
}

}  // namespace
}  // namespace gridlark::test

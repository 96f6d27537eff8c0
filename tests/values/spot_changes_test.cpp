/*
 * Runs scripted edits against a set of pending row changes and compares the outcome with literal
 * lists. A table entry gives the starting changes, a lambda that mutates the set, and the expected
 * list and next temporary number; one loop builds the set, applies the steps and checks. List
 * order is part of the expectation, so the table covers where a change lands as well as what it
 * holds. A second test covers copying a single change.
 */
#include "model/spot_changes.h"
#include "support/test_support.h"

#include <functional>

namespace gridlark {

// gtest finds this overload through the argument's namespace, so it belongs in gridlark, outside
// the test namespace; otherwise failures print in gtest's generic form.
void PrintTo(const SpotChange& change, std::ostream* os) {
    *os << change.id.toStdString() << (change.deleted ? " deleted" : "");
    if (change.label) *os << " \"" << change.label->toStdString() << '"';
    if (change.point) *os << ' ' << change.point->encode().toStdString();
}

namespace spot_changes_test {

const AnnotationPoint here(0.25, 0.5);
const AnnotationPoint there(0.75, 0.5, 0.1, 0.2, QStringLiteral("#FF0000"));

// Left-out arguments stay null, which is distinct from an empty label.
SpotChange change(const char* id, std::optional<QString> label = std::nullopt,
                  std::optional<AnnotationPoint> point = std::nullopt, bool deleted = false) {
    return SpotChange{QString::fromUtf8(id), std::move(label), std::move(point), deleted};
}

// The shape a removal leaves behind: no label, no point, just the id and the deleted flag.
SpotChange gone(const char* id) { return change(id, std::nullopt, std::nullopt, true); }

TEST(SpotChangeSet, PendingEditsOfAMapPage) {
    struct Case {
        const char* name;
        QList<SpotChange> start;
        std::function<void(SpotChangeSet&)> steps;
        QList<SpotChange> expected;
        // The number the next add would take, such as 7 after "~4" is loaded and two rows are
        // added.
        qint64 nextNumber;
    };
    const Case cases[] = {
        {"numbering continues after the highest temporary id",
         {change("~3"), change("row9"), change("~1")},
         [](SpotChangeSet&) {},
         {change("~3"), change("row9"), change("~1")},
         4},
        {"an empty set starts at 1", {}, [](SpotChangeSet&) {}, {}, 1},
        {"ids that are not numbers count as 0",
         {change("~x"), change("~"), change("~-3"), change("~99999999999999999999"), change("~007")},
         [](SpotChangeSet&) {},
         {change("~x"), change("~"), change("~-3"), change("~99999999999999999999"), change("~007")},
         8},
        {"a later change of an id replaces the earlier one in place",
         {change("row1", "a"), change("row2"), change("row1", "b", here)},
         [](SpotChangeSet&) {},
         {change("row1", "b", here), change("row2")},
         1},
        {"added rows get temporary ids in turn",
         {change("~4", "old")},
         [](SpotChangeSet& set) {
             EXPECT_EQ(set.add(QStringLiteral("Desk"), here), "~5");
             EXPECT_EQ(set.add(std::nullopt, there), "~6");
         },
         {change("~4", "old"), change("~5", "Desk", here), change("~6", std::nullopt, there)},
         7},
        {"an edit keeps what it does not give",
         {},
         [](SpotChangeSet& set) {
             set.add(QStringLiteral("A"), here);
             set.edit("~1", {.label = QStringLiteral("B")});
             // "row3" is not in the set yet: this edit creates its entry, and the next one adds a
             // label while the point stays.
             set.edit("row3", {.point = there});
             set.edit("row3", {.label = QStringLiteral("C")});
         },
         {change("~1", "B", here), change("row3", "C", there)},
         2},
        {"a deleted row ignores edits",
         {change("row1", "a", here)},
         [](SpotChangeSet& set) {
             set.remove("row1");
             set.edit("row1", {.label = QStringLiteral("again"), .point = there});
         },
         {gone("row1")},
         1},
        {"removing a stored row replaces its pending edit in place",
         {change("row1", "a", here), change("row2", "b")},
         [](SpotChangeSet& set) { set.remove("row1"); },
         {gone("row1"), change("row2", "b")},
         1},
        {"removing a row never created forgets it; its number is not reused",
         {},
         [](SpotChangeSet& set) {
             set.add(QStringLiteral("A"), here);
             set.add(QStringLiteral("B"), there);
             set.remove("~1");
             // A stored id leaves a deletion entry even with no pending change to replace, whereas
             // "~1" above vanishes outright.
             set.remove("row7");
             EXPECT_EQ(set.add(QStringLiteral("C"), here), "~3");
         },
         {change("~2", "B", there), gone("row7"), change("~3", "C", here)},
         4},
        {"clearing keeps the numbering",
         {change("~2"), change("row1", "a")},
         [](SpotChangeSet& set) { set.clear(); },
         {},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpotChangeSet set = SpotChangeSet::from(c.start);
        c.steps(set);
        EXPECT_EQ(set.changes(), c.expected);
        EXPECT_EQ(set.nextTemporaryNumber(), c.nextNumber);
        EXPECT_EQ(set.isEmpty(), c.expected.isEmpty());
        EXPECT_EQ(set.isNotEmpty(), !c.expected.isEmpty());
        // Lookup by id has to agree with the list, also after entries were replaced or dropped.
        for (const SpotChange& expected : c.expected) EXPECT_EQ(set[expected.id], expected);
    }
    EXPECT_EQ(SpotChangeSet()[QStringLiteral("row1")], std::nullopt);
}

TEST(SpotChange, CopyReplacesOnlyWhatIsGiven) {
    // Starts deleted to show that the flag is carried over. A null argument means keep, so
    // copyWith cannot reset a label to null.
    const SpotChange deleted = change("row1", "a", here, true);
    EXPECT_EQ(deleted.copyWith(QStringLiteral("b"), std::nullopt), change("row1", "b", here, true));
    EXPECT_EQ(deleted.copyWith(std::nullopt, there), change("row1", "a", there, true));
    EXPECT_EQ(deleted.copyWith(std::nullopt, std::nullopt), deleted);
}

}  // namespace
}  // namespace gridlark

/*
 * Checks how the references of a visit are kept in agreement. One test changes a reference and
 * asks which dependent columns must be cleared. Others ask what a newly created referenced row
 * starts with: values for its own references and at most one parent context, a choice that is also
 * tried directly on hand-made constraint paths. The remaining tests cover the text of the
 * exception kinds and a store without a spreadsheet, on which each operation tried throws.
 */
#include "sites_fixture.h"

#include "store/front/unimplemented_operation_error.h"

namespace pairing_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {
const QString kVisits = QStringLiteral("VISITS");
}

class NewReferenceTest : public SitesFixture {};

TEST_F(NewReferenceTest, ChangedReferenceClearsTheDependentsItInvalidates) {
    open();
    // Asked for once and passed to each call below, since the drivers belong to the sheet and do
    // not change with the row's values.
    const ColumnLinks drivers = waitTask(front->referencePairDrivers(kVisits));
    struct Case {
        const char* name;
        const char* changed;
        // The row as it stands after the change. In the first case SITE is absent, which stands
        // for the emptied reference.
        RowValues values;
        QSet<QString> locked;
        QStringList expected;
    };
    // The building cases follow the fixture's rows. With B2 chosen, plan M1 belongs to B1 and
    // goes, and spot SP1 goes with it. M2 belongs to B2 and stays, but SP1 lies on M1, so the spot
    // alone is cleared. With B1 chosen, SP3 lies on M4 and M4 belongs to B1, so nothing is
    // cleared.
    const std::vector<Case> cases = {
        {"a site emptied clears every filled dependent in column order",
         "SITE",
         texts({{"BUILDING", "B1"}, {"PLAN", "M1"}, {"SPOT", "SP1"}}),
         {},
         {"BUILDING", "PLAN", "SPOT"}},
        {"a locked dependent is never cleared",
         "SITE",
         texts({{"BUILDING", "B1"}, {"PLAN", "M1"}, {"SPOT", "SP1"}}),
         {QStringLiteral("PLAN")},
         {"BUILDING", "SPOT"}},
        {"empty dependents are left alone", "SITE", texts({{"SPOT", "SP1"}}), {}, {"SPOT"}},
        {"a building that still agrees keeps everything",
         "BUILDING",
         texts({{"SITE", "S1"}, {"BUILDING", "B1"}, {"PLAN", "M4"}, {"SPOT", "SP3"}}),
         {},
         {}},
        {"a plan of another building goes, and the spot on it without a test",
         "BUILDING",
         texts({{"SITE", "S1"}, {"BUILDING", "B2"}, {"PLAN", "M1"}, {"SPOT", "SP1"}}),
         {},
         {"PLAN", "SPOT"}},
        {"a plan that agrees stays while the spot of another plan goes",
         "BUILDING",
         texts({{"SITE", "S1"}, {"BUILDING", "B2"}, {"PLAN", "M2"}, {"SPOT", "SP1"}}),
         {},
         {"SPOT"}},
        {"nothing depends on the last column", "SPOT", texts({{"SPOT", ""}, {"PLAN", "M1"}}), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected list is compared in order, so the columns have to come back in column order
        // and not in the order of some set.
        EXPECT_EQ(waitTask(front->referencePairDependentsToClear(kVisits, QString::fromUtf8(c.changed), c.values,
                                                                 drivers, c.locked)),
                  c.expected);
    }
}

TEST_F(NewReferenceTest, NewReferencedRowGetsDirectReferencesAndTheNearestFartherAncestor) {
    open();
    struct Case {
        const char* name;
        const char* column;
        RowValues values;
        Context context;
        // Holds references of the new row itself. A constraint that lies farther away cannot be
        // written into that row and goes to parent instead.
        RowValues seed;
        std::optional<Context> parent;
    };
    // Distance is counted in references from the new row's sheet. From a spot, B2 is two steps
    // away (plan, building) and S1 three (plan, building, site), so B2 is the parent. Between two
    // equally long paths the row's values come before the context, so B1 wins over B2. A preset
    // value works the other way round: the later one replaces the earlier, so a new plan gets the
    // context's B3 and not B2.
    const std::vector<Case> cases = {
        {"nothing to agree with", "SPOT", {}, {}, {}, std::nullopt},
        {"the chosen plan is the spot's own reference",
         "SPOT",
         texts({{"PLAN", "M1"}}),
         {},
         texts({{"PLAN", "M1"}}),
         std::nullopt},
        {"a building two steps away becomes the parent row",
         "SPOT",
         texts({{"BUILDING", "B1"}}),
         {},
         {},
         parentRow("BUILDINGS", "B1")},
        {"of two and three steps the shorter gives the parent",
         "SPOT",
         texts({{"SITE", "S1"}, {"BUILDING", "B2"}}),
         {},
         {},
         parentRow("BUILDINGS", "B2")},
        {"of two equally short the first gives the parent",
         "SPOT",
         texts({{"BUILDING", "B1"}}),
         parentRow("BUILDINGS", "B2"),
         {},
         parentRow("BUILDINGS", "B1")},
        {"the form's context comes after the row's values: its key is preset", "PLAN", texts({{"BUILDING", "B2"}}),
         parentRow("BUILDINGS", "B3"), texts({{"BUILDING", "B3"}}), std::nullopt},
        {"a context on the referenced sheet itself presets nothing",
         "PLAN",
         {},
         parentRow("PLANS", "M2"),
         {},
         std::nullopt},
        {"a context that is no ancestor adds nothing", "PLAN", {}, parentRow("SPOTS", "SP1"), {}, std::nullopt},
        {"a column that is no reference", "NOTE", texts({{"BUILDING", "B1"}}), {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString column = QString::fromUtf8(c.column);
        EXPECT_EQ(waitTask(front->seedValuesForNewReference(kVisits, column, c.values, c.context)), c.seed);
        EXPECT_EQ(waitTask(front->contextForNewReference(kVisits, column, c.values, c.context)), c.parent);
    }
}

TEST_F(NewReferenceTest, ParentIsNoneWhenTheShortestPathEndsNowhere) {
    open();
    // The engine reads metadata taken from the open store, so the paths built below are resolved
    // against the references of the fixture's sheets.
    ReferenceConstraintEngine engine(std::make_shared<InMemoryReferenceMetaSource>(waitTask(front->getMetadatas())));
    const ConstraintStep spotToPlan{QStringLiteral("SPOTS"), QStringLiteral("PLAN")};
    const ConstraintStep planToBuilding{QStringLiteral("PLANS"), QStringLiteral("BUILDING")};
    const ConstraintStep planToPicture{QStringLiteral("PLANS"), QStringLiteral("IMAGE")};
    const ConstraintStep buildingToSite{QStringLiteral("BUILDINGS"), QStringLiteral("SITE")};
    const QString key = QStringLiteral("K");
    // The shortest decides even when its last column references nothing; a longer one is not
    // tried instead.
    EXPECT_EQ(waitTask(front->_contextFromConstraints(
                  engine, {{{spotToPlan, planToBuilding, buildingToSite}, key}, {{spotToPlan, planToPicture}, key}})),
              std::nullopt);
    // Paths of one step or none are passed over: one step is a reference of the new row itself,
    // and no step is the new row's own sheet. That leaves the path of three steps, whose last
    // column, BUILDINGS.SITE, leads to SITES.
    EXPECT_EQ(waitTask(front->_contextFromConstraints(
                  engine, {{{spotToPlan, planToBuilding, buildingToSite}, key}, {{spotToPlan}, key}, {{}, key}})),
              parentRow("SITES", "K"));
}

TEST(RefExceptionKindText, TypeNameDotValueName) {
    const std::pair<RefExceptionKind, const char*> cases[] = {
        {RefExceptionKind::leaf, "RefExceptionKind.leaf"},
        {RefExceptionKind::disablePair, "RefExceptionKind.disablePair"},
        {RefExceptionKind::pinLevel, "RefExceptionKind.pinLevel"},
        {RefExceptionKind::unorderedPair, "RefExceptionKind.unorderedPair"},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ(toString(kind), QString::fromLatin1(text));
}

TEST_F(NewReferenceTest, WithoutSpreadsheetEveryOperationSaysSo) {
    // A second store over the same back, without the open() that the other tests of this fixture
    // begin with.
    FrontStore none(back);
    // The call and the wait both stand inside the macro, so the error counts whether the call
    // throws it or the awaited task does.
    EXPECT_THROW(waitTask(none.seedValuesForNewReference(kVisits, QStringLiteral("SPOT"), {}, {})),
                 UnimplementedOperationError);
    EXPECT_THROW(waitTask(none.contextForNewReference(kVisits, QStringLiteral("SPOT"), {}, {})),
                 UnimplementedOperationError);
    EXPECT_THROW(waitTask(none.referencePairDependentsToClear(kVisits, QStringLiteral("SITE"), {}, {})),
                 UnimplementedOperationError);
    EXPECT_THROW(waitTask(none.loadForm(kVisits, std::nullopt, {})), UnimplementedOperationError);
    EXPECT_THROW(waitTask(none.mapCandidatesForLocationReference(kVisits, QStringLiteral("SPOT"), {}, {})),
                 UnimplementedOperationError);
}

}  // namespace pairing_test

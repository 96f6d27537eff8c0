/*
 * Checks which map rows a location column may offer, given the other values of the row and the
 * form's context. Each case puts the same inputs to the front store three times: for the
 * candidates, for whether a new map may be created, and for the seed and parent of such a map. A
 * second test covers columns for which all three answers are negative. The rows come from the
 * sites fixture, and both tests call open() before they use front.
 */
#include "sites_fixture.h"

#include "model/map_candidate.h"

namespace maps_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

const QString kVisits = QStringLiteral("VISITS");

// Lists compare in order, so the entries have to stand in the order in which the store returns the
// map rows.
QList<MapCandidate> plans(std::initializer_list<std::pair<const char*, const char*>> entries) {
    QList<MapCandidate> list;
    for (const auto& [key, label] : entries) list.append({QString::fromUtf8(key), QString::fromUtf8(label)});
    return list;
}

}  // namespace

}  // namespace maps_test

namespace gridlark {
// googletest finds this printer through the namespace of its argument, so it has to stay in
// gridlark; a failed comparison then reads like M2:Roof.
inline void PrintTo(const MapCandidate& c, std::ostream* os) {
    *os << c.key.toStdString() << ":" << c.label.toStdString();
}
}  // namespace gridlark

namespace maps_test {

class LocationMapsTest : public SitesFixture {};

TEST_F(LocationMapsTest, RowReferencesNarrowTheMapsOfALocation) {
    open();
    const auto all = plans({{"M1", "Ground"}, {"M2", "Roof"}, {"M3", "Yard"}, {"M4", "Cellar"}});
    struct Case {
        const char* name;
        RowValues values;
        Context context;
        QList<MapCandidate> candidates;
        bool canCreate;
        // In these cases seed and parent exclude each other: BUILDING is a reference of the map
        // sheet itself and is preset, while SITE lies one step farther and becomes the parent.
        RowValues seed;
        std::optional<Context> parent;
    };
    const std::vector<Case> cases = {
        {"nothing imposed: every map row", {}, {}, all, true, {}, std::nullopt},
        {"the row's plan fixes the location's own map: only that one, and no new map",
         texts({{"PLAN", "M2"}}),
         {},
         plans({{"M2", "Roof"}}),
         false,
         {},
         std::nullopt},
        {"a building one step past the map: its plans, preset in a new map",
         texts({{"BUILDING", "B1"}}),
         {},
         plans({{"M1", "Ground"}, {"M4", "Cellar"}}),
         true,
         texts({{"BUILDING", "B1"}}),
         std::nullopt},
        {"a site two steps past the map: the parent of a new map",
         texts({{"SITE", "S1"}}),
         {},
         plans({{"M1", "Ground"}, {"M2", "Roof"}, {"M4", "Cellar"}}),
         true,
         {},
         parentRow("SITES", "S1")},
        {"the parent context counts as well",
         {},
         parentRow("BUILDINGS", "B3"),
         plans({{"M3", "Yard"}}),
         true,
         texts({{"BUILDING", "B3"}}),
         std::nullopt},
        {"a constraint on the location itself does not pass through its map",
         {},
         parentRow("SPOTS", "SP1"),
         all,
         true,
         {},
         std::nullopt},
    };
    const QString spot = QStringLiteral("SPOT");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(waitTask(front->mapCandidatesForLocationReference(kVisits, spot, c.values, c.context)), c.candidates);
        EXPECT_EQ(waitTask(front->canCreateMapForLocationReference(kVisits, spot, c.values, c.context)), c.canCreate);
        const std::optional<NewMapSeed> seed = waitTask(front->seedForNewMap(kVisits, spot, c.values, c.context));
        // A seed object is expected even where canCreate is false, as for the fixed plan M2. The
        // assertion ends the test before the dereferences below could read an empty optional.
        ASSERT_TRUE(seed.has_value());
        EXPECT_EQ(seed->seed, c.seed);
        EXPECT_EQ(seed->context, c.parent);
    }
}

TEST_F(LocationMapsTest, ColumnsThatReachNoPinnedSheetHaveNoMaps) {
    open();
    struct Case {
        const char* sheet;
        const char* column;
    };
    const Case cases[] = {
        {"VISITS", "BUILDING"},                                       // a reference to a sheet without a pin column
        {"VISITS", "NOTE"},                                           // no reference at all
        {"VISITS", "NOPE"},     {"NOPE", "SPOT"}, {"SPOTS", "PLAN"},  // the map sheet itself places nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sheet) + "." + c.column);
        const QString sheet = QString::fromUtf8(c.sheet);
        const QString column = QString::fromUtf8(c.column);
        // PLAN M1 would narrow the maps of the SPOT column, so the negative answers below come
        // from the column asked about and not from a lack of constraints.
        const auto values = texts({{"PLAN", "M1"}});
        // No value at all, which is not the same as an empty list of candidates.
        EXPECT_EQ(waitTask(front->mapCandidatesForLocationReference(sheet, column, values, {})), std::nullopt);
        EXPECT_FALSE(waitTask(front->canCreateMapForLocationReference(sheet, column, values, {})));
        EXPECT_FALSE(waitTask(front->seedForNewMap(sheet, column, values, {})).has_value());
    }
}

}  // namespace maps_test

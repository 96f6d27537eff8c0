// Planning the removal of a row with what cascades from it, on the spreadsheet of
// check_fixture.h, and the check that decides whether the plan may go ahead.
#include "check_fixture.h"
#include "outcome.h"
#include "store/async/cascade_planner.h"
#include "platform/logger.h"

namespace cascade_planner_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

QStringList showItems(const QList<ItemToRemove>& items) {
    QStringList out;
    for (const ItemToRemove& i : items)
        out << QStringLiteral("%1 %2 %3-%4").arg(i.sheetName, i.key).arg(i.start).arg(i.end);
    return out;
}

QStringList showClears(const std::optional<QList<ReferenceToClear>>& clears) {
    if (!clears) return {QStringLiteral("not planned")};
    QStringList out;
    for (const ReferenceToClear& c : *clears)
        out << QStringList{c.sheetName, c.key, c.columnCode, c.removedKey}.join(u' ');
    return out;
}

QStringList showMedia(const QList<std::optional<QString>>& media) {
    QStringList out;
    for (const auto& m : media) out << m.value_or(QStringLiteral("(absent)"));
    return out;
}

class CascadePlannerTest : public ::testing::Test {
protected:
    RowsStore store;
    WriteChecks checks{&store};
    CascadePlanner planner{&store, &checks};

    struct Planned {
        std::shared_ptr<RemovalPlan> plan = std::make_shared<RemovalPlan>();
        std::shared_ptr<RawRowsMemo> memo = std::make_shared<RawRowsMemo>();
        QString outcome;
    };

    Planned plan(const char* sheet, const char* key, bool withQueue, bool withClears = true) {
        Planned p;
        if (withClears) p.plan->referencesToClear.emplace();
        p.outcome = outcomeOf(planner.prepareCascadeRemove(p.plan, store.schema, QString::fromLatin1(sheet),
                                                           QString::fromLatin1(key), withQueue, p.memo));
        return p;
    }
    // Plan, then check, as a removal does.
    QString planAndCheck(const char* sheet, const char* key, bool withQueue) {
        Planned p = plan(sheet, key, withQueue);
        if (p.outcome != QLatin1String("ok")) return p.outcome;
        return outcomeOf(planner.checkRemovePrevented(p.plan->items, withQueue, p.memo));
    }
};

constexpr bool kLocal = true;
constexpr bool kService = false;

}  // namespace

TEST_F(CascadePlannerTest, PlansCascadedRowsDepthFirstWithClearsAndMedia) {
    // Locally room R10 (a queued row without pictures) is in Hall and R9 is gone.
    store.queue({record("create", "ROOMS", {{"ID", "R10"}, {"NAME", "Attic"}, {"BUILDING", "B3"}}),
                 record("removeFromCache", "ROOMS", {{"ID", "R9"}})});
    struct Case {
        const char* name;
        const char* sheet;
        const char* key;
        bool withQueue;
        bool withClears;
        QStringList items;
        QStringList clears;
        QStringList media;
    };
    const QStringList none;
    const Case cases[] = {
        {"a row nobody references", "ROOMS", "R12", kLocal, true, {"ROOMS R12 2-3"}, none, {"", ""}},
        // Hall takes its rooms, and the visit of Lab goes with Lab; the visit's building is
        // cleared too, as the visit's removal is planned apart from it.
        {"a cascade over three sheets",
         "BUILDINGS",
         "B3",
         kLocal,
         true,
         {"BUILDINGS B3 0-1", "ROOMS R7 0-1", "VISITS V1 0-1", "ROOMS R10 3-4"},
         {"VISITS V1 BUILDING B3"},
         {"_media_7", "_LOCAL_ROOMS_abc123", "(absent)", "(absent)"}},
        {"the same on the service's copy",
         "BUILDINGS",
         "B3",
         kService,
         true,
         {"BUILDINGS B3 0-1", "ROOMS R7 0-1", "VISITS V1 0-1", "ROOMS R9 2-3"},
         {"VISITS V1 BUILDING B3"},
         {"_media_7", "_LOCAL_ROOMS_abc123", "", ""}},
        {"clears not asked for",
         "BUILDINGS",
         "B3",
         kLocal,
         false,
         {"BUILDINGS B3 0-1", "ROOMS R7 0-1", "VISITS V1 0-1", "ROOMS R10 3-4"},
         {"not planned"},
         {"_media_7", "_LOCAL_ROOMS_abc123", "(absent)", "(absent)"}},
        // A room's visits go with it (cascade and clear both set); only the visit's building
        // reference is cleared elsewhere.
        {"a column that cascades and clears",
         "ROOMS",
         "R8",
         kLocal,
         true,
         {"ROOMS R8 1-2", "VISITS V2 1-2"},
         none,
         {"", ""}},
        // Ann leads Red, which takes its people: Ann is planned once.
        {"two sheets cascading into each other",
         "PEOPLE",
         "P1",
         kLocal,
         true,
         {"PEOPLE P1 0-1", "TEAMS T1 0-1", "PEOPLE P2 1-2", "DESKS D1 0-1"},
         none,
         none},
    };
    for (const Case& c : cases) {
        const Planned p = plan(c.sheet, c.key, c.withQueue, c.withClears);
        ASSERT_EQ(p.outcome, QStringLiteral("ok")) << c.name;
        EXPECT_EQ(showItems(p.plan->items), c.items) << c.name;
        EXPECT_EQ(showClears(p.plan->referencesToClear), c.clears) << c.name;
        EXPECT_EQ(showMedia(p.plan->media), c.media) << c.name;
    }
}

TEST_F(CascadePlannerTest, SeveralRowsPlannedAsOneRemovalShareWhatIsVisited) {
    // Both of Red's people: Bob's desk once, Ann's team (and through it Bob) once.
    auto removal = std::make_shared<RemovalPlan>();
    auto memo = std::make_shared<RawRowsMemo>();
    for (const char* key : {"P2", "P1"}) {
        waitTask(planner.prepareCascadeRemove(removal, store.schema, QStringLiteral("PEOPLE"), QString::fromLatin1(key),
                                              kService, memo));
    }
    EXPECT_EQ(showItems(removal->items),
              (QStringList{"PEOPLE P2 1-2", "DESKS D1 0-1", "PEOPLE P1 0-1", "TEAMS T1 0-1"}));
    EXPECT_EQ(store.reads.value(QStringLiteral("DESKS")), 1);
}

TEST_F(CascadePlannerTest, RefusedWhileARowThatStaysForbidsIt) {
    struct Case {
        const char* name;
        QList<FileUpdate> queue;
        const char* sheet;
        const char* key;
        bool withQueue;
        const char* expected;
    };
    const QList<FileUpdate> d2Moved = {record("modify", "DESKS", {{"ID", "D2"}, {"TEAM", "T2"}})};
    const Case cases[] = {
        // D1 is Bob's and goes with him; D2 stays at Red.
        {"a desk that stays", {}, "TEAMS", "T1", kLocal, "referenced TEAMS T1 by DESKS Desks TEAM"},
        {"only a desk that goes with the team", d2Moved, "TEAMS", "T1", kLocal, "ok"},
        {"the service still has the desk that stays", d2Moved, "TEAMS", "T1", kService,
         "referenced TEAMS T1 by DESKS Desks TEAM"},
        // V1 goes with Lab, V3 stays at North.
        {"a visit that stays", {}, "SITES", "S1", kLocal, "referenced SITES S1 by VISITS Visits SITE"},
        {"nothing prevents", {}, "SITES", "S3", kLocal, "ok"},
    };
    for (const Case& c : cases) {
        store.queue(c.queue);
        EXPECT_EQ(planAndCheck(c.sheet, c.key, c.withQueue), QString::fromLatin1(c.expected)) << c.name;
    }
    EXPECT_EQ(outcomeOf(planner.checkRemovePrevented({}, kLocal, nullptr)), QStringLiteral("ok"));
}

TEST_F(CascadePlannerTest, TheLastOfTwoRowsWithTheKeyIsPlanned) {
    store.sheet("SITES", {cells({"S1", "North"}), cells({"S2", "South"}), cells({"S1", "North again"})});
    const Planned p = plan("SITES", "S1", kService);
    ASSERT_EQ(p.outcome, QStringLiteral("ok"));
    EXPECT_EQ(showItems(p.plan->items).first(), QStringLiteral("SITES S1 2-3"));
}

TEST_F(CascadePlannerTest, FailsWhenTheRowOrItsSheetIsMissing) {
    Logger::clearForTests();
    store.queue({record("create", "ROOMS", {{"ID", "R10"}, {"BUILDING", "B3"}}),
                 record("modify", "BUILDINGS", {{"ID", "B4"}, {"NAME", "Annex 2"}}),
                 record("removeFromCache", "ROOMS", {{"ID", "R9"}})});
    EXPECT_EQ(plan("BUILDINGS", "B99", kLocal).outcome, QStringLiteral("record BUILDINGS B99 Buildings"));
    // Each queued record is logged with its value under the sheet's key column.
    QStringList logged;
    for (const QString& line : Logger::debugMessages()) logged << line.section(QStringLiteral(" - "), 1);
    for (const char* line : {"create R10", "modify B4", "removeFromCache R9"}) {
        EXPECT_TRUE(logged.contains(QString::fromLatin1(line))) << line;
    }
    // Removed locally, still on the service.
    EXPECT_EQ(plan("ROOMS", "R9", kLocal).outcome, QStringLiteral("record ROOMS R9 Rooms"));
    EXPECT_EQ(plan("ROOMS", "R9", kService).outcome, QStringLiteral("ok"));

    // The store's own schema no longer holds ROOMS: no label, and a found row cannot be planned.
    auto withoutRooms = std::make_shared<MetaDatas>(*store.schema);
    withoutRooms->descriptors.erase(QStringLiteral("ROOMS"));
    store.cached = withoutRooms;
    EXPECT_EQ(plan("ROOMS", "R99", kService).outcome, QStringLiteral("record ROOMS R99 -"));
    EXPECT_EQ(plan("ROOMS", "R12", kService).outcome, QStringLiteral("sheet ROOMS -"));
}

TEST_F(CascadePlannerTest, ALongChainOfCascadesIsPlannedWithoutRecursion) {
    // Each task is the child of the one before: removing the first removes them all.
    auto chain = std::make_shared<MetaDatas>();
    chain->descriptors.insert(
        {QStringLiteral("TASKS"),
         sheetOf("Tasks", {col("ID", "Id"), refCol("PARENT", "Parent", "TASKS", {.cascade = true})})});
    store.schema = chain;
    store.cached = chain;
    constexpr int kRows = 50'000;
    SheetGrid grid;
    for (int i = 0; i < kRows; ++i) grid << QStringList{QString::number(i), i ? QString::number(i - 1) : QString()};
    store.sheet("TASKS", grid);

    const Planned p = plan("TASKS", "0", kService);
    ASSERT_EQ(p.outcome, QStringLiteral("ok"));
    ASSERT_EQ(p.plan->items.size(), kRows);
    EXPECT_EQ(p.plan->items.last().key, QString::number(kRows - 1));
}

}  // namespace cascade_planner_test

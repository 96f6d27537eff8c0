// Checks of row writes and removals against the local rows (queue applied) and the service's
// copy, on the spreadsheet of check_fixture.h.
#include "check_fixture.h"
#include "outcome.h"

namespace write_checks_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

using Cells = std::initializer_list<std::pair<const char*, const char*>>;

// Each test runs on a fixture of its own, so what one test queues or overwrites in the store does
// not reach the next.
class WriteChecksTest : public ::testing::Test {
protected:
    RowsStore store;
    // Holds a pointer to the store, so it has to be declared after it: members are built in order
    // and destroyed in reverse.
    WriteChecks checks{&store};

    // Copies the raw row into the type a write uses and runs the check to its end. A refusal comes
    // back as the line outcomeOf builds, so callers compare strings and catch nothing.
    QString check(const char* sheet, const RawRow& values, bool fromBackstore, ConstraintCheckOptions options = {}) {
        const RowValues written(values.begin(), values.end());
        return outcomeOf(
            checks._checkConstraints(QString::fromLatin1(sheet), written, fromBackstore, std::move(options)));
    }
    // The sheet and the empty row passed on are only fillers. What is refused depends on the
    // batch: a batch with team T1 is reported under TEAMS, although the call names VISITS.
    QString remove(QList<ItemToRemove> batch, bool fromBackstore) {
        ConstraintCheckOptions options;
        options.operation = ConstraintOperation::remove;
        options.removeBatch = std::move(batch);
        return check("VISITS", {}, fromBackstore, std::move(options));
    }
};

// The last two values are the same for all items, so cases differ only in sheet and key.
ItemToRemove item(const char* sheet, const char* key) {
    return ItemToRemove{QString::fromLatin1(sheet), QString::fromLatin1(key), 0, 1};
}

// Passed as fromBackstore. A local check sees the sheet copies with the queue applied; a service
// check sees the copies alone, so a queued row or removal does not count there.
constexpr bool kLocal = false;
constexpr bool kService = true;

}  // namespace

// VISITS has two things to keep unique: SITE and DAY together, and the sequence column CODE by
// itself. The queue makes the local rows and the service's copy differ, so the same written row
// can pass on one side and clash on the other.
TEST_F(WriteChecksTest, UniqueTuplesOfWrittenRows) {
    // Locally V5 exists and V2 is gone; the service has V2 and not V5.
    store.queue({record("create", "VISITS", {{"ID", "V5"}, {"SITE", "S3"}, {"DAY", "2024-02-02"}, {"CODE", "V-005"}}),
                 record("removeFromCache", "VISITS", {{"ID", "V2"}})});
    struct Case {
        const char* name;
        RawRow values;
        bool fromBackstore;
        const char* expected;
    };
    // Columns missing from the written row come from the stored one. V1 written with SITE=S2 alone
    // keeps its day 2024-01-01, which makes the tuple S2 + 2024-01-01 that V4 holds. V4 written
    // with that day keeps its site S2: locally V2 is gone and only V4 itself has the tuple, so it
    // passes, while on the service V2 still holds it. A tuple with an empty member clashes with
    // nothing, and a row without a key passes even with V1's tuple.
    const Case cases[] = {
        {"another row's tuple", rawRow({{"ID", "V9"}, {"SITE", "S1"}, {"DAY", "2024-01-01"}}), kLocal,
         "unique VISITS Visits [SITE,DAY] [Site,Day] [North,2024-01-01]"},
        {"a row keeping its own tuple",
         rawRow({{"ID", "V1"}, {"SITE", "S1"}, {"DAY", "2024-01-01"}, {"CODE", "V-001"}}), kLocal, "ok"},
        {"a member taken from the stored row", rawRow({{"ID", "V1"}, {"SITE", "S2"}}), kLocal,
         "unique VISITS Visits [SITE,DAY] [Site,Day] [South,2024-01-01]"},
        {"an empty member written", rawRow({{"ID", "V9"}, {"SITE", "S1"}, {"DAY", ""}}), kLocal, "ok"},
        {"an empty member stored", rawRow({{"ID", "V3"}, {"SITE", "S2"}}), kLocal, "ok"},
        {"no column of the constraint written, stored rows clashing", rawRow({{"ID", "V4"}, {"ROOM", ""}}), kLocal,
         "ok"},
        {"a clash with a row gone locally", rawRow({{"ID", "V4"}, {"DAY", "2024-01-01"}}), kLocal, "ok"},
        {"the same clash on the service", rawRow({{"ID", "V4"}, {"DAY", "2024-01-01"}}), kService,
         "unique VISITS Visits [SITE,DAY] [Site,Day] [South,2024-01-01]"},
        {"a sequence value free locally", rawRow({{"ID", "V9"}, {"CODE", "V-002"}}), kLocal, "ok"},
        {"a sequence value taken on the service", rawRow({{"ID", "V9"}, {"CODE", "V-002"}}), kService,
         "unique VISITS Visits [CODE] [Code] [V-002]"},
        {"a queued row's tuple", rawRow({{"ID", "V9"}, {"SITE", "S3"}, {"DAY", "2024-02-02"}}), kLocal,
         "unique VISITS Visits [SITE,DAY] [Site,Day] [East,2024-02-02]"},
        {"a queued row's tuple, not on the service", rawRow({{"ID", "V9"}, {"SITE", "S3"}, {"DAY", "2024-02-02"}}),
         kService, "ok"},
        {"an empty key", rawRow({{"SITE", "S1"}, {"DAY", "2024-01-01"}}), kLocal, "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check("VISITS", c.values, c.fromBackstore), QString::fromLatin1(c.expected)) << c.name;
    }
    // A sheet that the schema does not know is let through without an error.
    EXPECT_EQ(check("NOWHERE", rawRow({{"ID", "V1"}, {"SITE", "S1"}}), kLocal), QStringLiteral("ok"));
}

// A key counts as taken when the side being checked has a row with it, so a row that is only
// queued blocks a local creation but not one checked against the service.
TEST_F(WriteChecksTest, CreatedRowsNeedAKeyNotInUse) {
    store.queue({record("create", "VISITS", {{"ID", "V5"}, {"SITE", "S3"}})});
    struct Case {
        RawRow values;
        bool fromBackstore;
        bool creating;
        const char* expected;
    };
    // V5 exists only in the queue and gives both answers: a duplicate locally, free on the
    // service. The key is judged before the unique tuples, so a row that breaks both rules is
    // reported as a duplicate.
    const Case cases[] = {
        {rawRow({{"ID", "V1"}, {"SITE", "S3"}}), kLocal, true, "duplicate VISITS V1"},
        {rawRow({{"ID", "V1"}}), kService, true, "duplicate VISITS V1"},
        {rawRow({{"ID", "V5"}}), kLocal, true, "duplicate VISITS V5"},
        {rawRow({{"ID", "V5"}}), kService, true, "ok"},
        {rawRow({{"ID", "V9"}, {"SITE", "S3"}}), kLocal, true, "ok"},
        // Reported before the tuple it shares with V1.
        {rawRow({{"ID", "V2"}, {"SITE", "S1"}, {"DAY", "2024-01-01"}}), kLocal, true, "duplicate VISITS V2"},
        // A modification writes over its own row.
        {rawRow({{"ID", "V1"}, {"SITE", "S1"}}), kLocal, false, "ok"},
    };
    for (const Case& c : cases) {
        // New options for each case, with nothing set but the creating flag; the other settings
        // keep their defaults.
        ConstraintCheckOptions options;
        options.creating = c.creating;
        EXPECT_EQ(check("VISITS", c.values, c.fromBackstore, options), QString::fromLatin1(c.expected))
            << show(c.values).toStdString();
    }
    // Asks the key lookup directly, with no written row involved, and expects the same split
    // between the two sides.
    EXPECT_TRUE(waitTask(checks._keyExists(QStringLiteral("VISITS"), QStringLiteral("V5"), kLocal)));
    EXPECT_FALSE(waitTask(checks._keyExists(QStringLiteral("VISITS"), QStringLiteral("V5"), kService)));
}

// During an import, a reference to another sheet must name a row of the service's copy, and a
// reference into the written sheet itself must name a key that the import leaves there.
TEST_F(WriteChecksTest, ImportedReferencesMustExist) {
    // Locally T7 exists; imports check the service's copy all the same.
    store.queue({record("create", "TEAMS", {{"ID", "T7"}, {"NAME", "Green"}})});
    struct Case {
        const char* sheet;
        RawRow values;
        // No value means that the write is not an import, and then missing targets are not
        // reported: team T8 passes. An empty set is still an import, one that leaves no keys in
        // the sheet.
        std::optional<QSet<QString>> selfKeys;
        const char* expected;
    };
    const QSet<QString> none;
    // P1 has a row on the service, yet P9 may not name it as mentor while the set of keys is
    // empty, because for the written sheet the set counts and not the stored rows. P2 may, since
    // its stored mentor is P1 already and an unchanged reference is not looked up.
    const Case cases[] = {
        {"PEOPLE", rawRow({{"ID", "P9"}, {"TEAM", "T7"}}), none, "missing People Team TEAMS Teams T7"},
        {"PEOPLE", rawRow({{"ID", "P9"}, {"TEAM", "T1"}}), none, "ok"},
        // A row of the written sheet exists only as one of the keys the import leaves.
        {"PEOPLE", rawRow({{"ID", "P9"}, {"MENTOR", "P8"}}), QSet<QString>{QStringLiteral("P8")}, "ok"},
        {"PEOPLE", rawRow({{"ID", "P9"}, {"MENTOR", "P8"}}), none, "missing People Mentor PEOPLE People P8"},
        {"PEOPLE", rawRow({{"ID", "P9"}, {"MENTOR", "P1"}}), none, "missing People Mentor PEOPLE People P1"},
        {"PEOPLE", rawRow({{"ID", "P2"}, {"MENTOR", "P1"}}), none, "ok"},        // unchanged
        {"PEOPLE", rawRow({{"ID", "P9"}, {"BADGE", "X1"}}), none, "ok"},         // a sheet the schema lacks
        {"PEOPLE", rawRow({{"ID", "P9"}, {"TEAM", "T8"}}), std::nullopt, "ok"},  // not an import
        // Checked before the tuple, which V1 holds too.
        {"VISITS", rawRow({{"ID", "V9"}, {"SITE", "S1"}, {"DAY", "2024-01-01"}, {"BUILDING", "B9"}}), none,
         "missing Visits Building BUILDINGS Buildings B9"},
    };
    for (const Case& c : cases) {
        ConstraintCheckOptions options;
        options.importSelfPks = c.selfKeys;
        options.submittedScope = false;
        EXPECT_EQ(check(c.sheet, c.values, kService, options), QString::fromLatin1(c.expected))
            << show(c.values).toStdString();
    }
}

// The three memos live in one options object that all the checks share. The first row fills them
// and the later rows are checked from them, so an import of many rows does not read a sheet again
// for each row.
TEST_F(WriteChecksTest, AnImportReadsEachSheetOnceThroughItsMemos) {
    ConstraintCheckOptions options;
    options.datasCache = std::make_shared<RawRowsMemo>();
    options.byPkCache = std::make_shared<RowsByKeyMemo>();
    options.uniqueIndexCache = std::make_shared<UniqueIndexMemo>();
    options.importSelfPks = QSet<QString>{QStringLiteral("V10"), QStringLiteral("V11"), QStringLiteral("V12")};
    options.submittedScope = false;
    // The rows must pass every check to show the reads alone. V10 and V11 share a day but differ
    // in site, V12 has site S1 on another day, and each building belongs to its row's site: B3 and
    // B5 to S1, B4 to S2.
    const RawRow rows[] = {
        rawRow({{"ID", "V10"}, {"SITE", "S1"}, {"BUILDING", "B3"}, {"DAY", "2024-03-01"}, {"CODE", "V-010"}}),
        rawRow({{"ID", "V11"}, {"SITE", "S2"}, {"BUILDING", "B4"}, {"DAY", "2024-03-01"}, {"CODE", "V-011"}}),
        rawRow({{"ID", "V12"}, {"SITE", "S1"}, {"BUILDING", "B5"}, {"DAY", "2024-03-02"}, {"CODE", "V-012"}}),
    };
    for (const RawRow& row : rows) EXPECT_EQ(check("VISITS", row, kService, options), QStringLiteral("ok"));
    // The store counts a read only if the memo lacks the sheet at that moment, so 1 after three
    // rows means that the second and third row found the sheet in the memo.
    EXPECT_EQ(store.reads.value(QStringLiteral("VISITS")), 1);
    EXPECT_EQ(store.reads.value(QStringLiteral("BUILDINGS")), 1);
    EXPECT_EQ(options.uniqueIndexCache->size(), 2u);  // SITE + DAY, and the sequence column

    // The memos are the import's: a row clashing with a service row is still found.
    EXPECT_EQ(check("VISITS", rawRow({{"ID", "V13"}, {"CODE", "V-002"}}), kService, options),
              QStringLiteral("unique VISITS Visits [CODE] [Code] [V-002]"));
}

// Two references of one row form a pair when both lead to the same sheet, directly or through
// other rows, and they must then arrive at the same row there. A visit's building leads to a site,
// which has to be the visit's own site.
TEST_F(WriteChecksTest, ReferencePairsOfTheWrittenRow) {
    struct Case {
        const char* sheet;
        RawRow values;
        bool submittedScope;
        const char* expected;
    };
    // B4 belongs to S2, so S1 with B4 is refused. Room R8 leads over B4 to S2 as well, against S1.
    // That row also breaks BUILDING/ROOM, with B3 against B4, but one refusal carries one pair,
    // and here it is SITE/ROOM. On DESKS, owner P3 is in team T2 while the desk names T1. A row
    // with an empty key is not judged.
    const Case cases[] = {
        {"VISITS", rawRow({{"ID", "V9"}, {"SITE", "S1"}, {"BUILDING", "B3"}}), true, "ok"},
        {"VISITS", rawRow({{"ID", "V9"}, {"SITE", "S1"}, {"BUILDING", "B4"}}), true,
         "pair VISITS Visits SITE/BUILDING Site/Building North/Annex"},
        // Room labels are the name and the building, joined by one blank whatever the separator.
        {"VISITS", rawRow({{"ID", "V9"}, {"SITE", "S1"}, {"BUILDING", "B3"}, {"ROOM", "R8"}}), true,
         "pair VISITS Visits SITE/ROOM Site/Room North/Office B4"},
        // R12 has no building: the chain from it cannot be followed, which is no conflict here.
        {"VISITS", rawRow({{"ID", "V9"}, {"SITE", "S1"}, {"ROOM", "R12"}}), true, "ok"},
        // V6 already holds a building of another site.
        {"VISITS", rawRow({{"ID", "V6"}, {"SITE", "S1"}}), true,
         "pair VISITS Visits SITE/BUILDING Site/Building North/Annex"},
        {"VISITS", rawRow({{"ID", "V6"}, {"SITE", "S1"}}), false, "ok"},
        {"VISITS", rawRow({{"ID", "V6"}, {"BUILDING", "B3"}}), false, "ok"},
        {"VISITS", rawRow({{"ID", "V6"}, {"BUILDING", "B5"}, {"SITE", "S2"}}), false,
         "pair VISITS Visits SITE/BUILDING Site/Building South/Depot"},
        // P3 has no name: its key labels it.
        {"DESKS", rawRow({{"ID", "D9"}, {"TEAM", "T1"}, {"OWNER", "P3"}}), true,
         "pair DESKS Desks TEAM/OWNER Team/Owner Red/P3"},
        {"VISITS", rawRow({{"ID", ""}, {"SITE", "S1"}, {"BUILDING", "B4"}}), true, "ok"},
    };
    for (const Case& c : cases) {
        ConstraintCheckOptions options;
        // With the flag on, V6 written with its stored site S1 is refused over its stored building
        // B4. With it off, the same write passes.
        options.submittedScope = c.submittedScope;
        EXPECT_EQ(check(c.sheet, c.values, kLocal, options), QString::fromLatin1(c.expected))
            << show(c.values).toStdString() << " scope " << c.submittedScope;
    }
}

// Writing a reference can break rows that are not written themselves, because their chains run
// through the changed cell. Such a row counts only if its pair agreed before the write and would
// disagree after it.
TEST_F(WriteChecksTest, AChangedReferenceMustNotBreakPairsOfOtherRows) {
    struct Case {
        const char* name;
        const char* sheet;
        RawRow values;
        bool fromBackstore;
        const char* expected;
    };
    // Moving R7 to B5 leaves V1's site intact, since B5 is in S1 like B3, so only BUILDING/ROOM
    // breaks. The room label in that refusal still ends in B3, the stored building and not the one
    // being written. Desk D2 names team T1 and owner P3, who is in T2, so moving P3 to T1 makes
    // the two agree and is allowed.
    const Case cases[] = {
        // V1 visits site North and building Hall, which would move to South.
        {"a building moved to another site", "BUILDINGS", rawRow({{"ID", "B3"}, {"SITE", "S2"}}), kLocal,
         "pair VISITS Visits SITE/BUILDING Site/Building North/Hall"},
        {"the same against the service", "BUILDINGS", rawRow({{"ID", "B3"}, {"SITE", "S2"}}), kService,
         "pair VISITS Visits SITE/BUILDING Site/Building North/Hall"},
        // V7 names Depot with South already.
        {"a row inconsistent before", "BUILDINGS", rawRow({{"ID", "B5"}, {"SITE", "S3"}}), kLocal, "ok"},
        {"a room moved to another building", "ROOMS", rawRow({{"ID", "R7"}, {"BUILDING", "B5"}}), kLocal,
         "pair VISITS Visits BUILDING/ROOM Building/Room Hall/Lab B3"},
        {"a person moved to another team", "PEOPLE", rawRow({{"ID", "P2"}, {"TEAM", "T2"}}), kLocal,
         "pair DESKS Desks TEAM/OWNER Team/Owner Red/Bob"},
        {"a move that mends a row", "PEOPLE", rawRow({{"ID", "P3"}, {"TEAM", "T1"}}), kLocal, "ok"},
        {"an unchanged reference", "BUILDINGS", rawRow({{"ID", "B3"}, {"SITE", "S1"}, {"NAME", "Great hall"}}), kLocal,
         "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.sheet, c.values, c.fromBackstore), QString::fromLatin1(c.expected)) << c.name;
    }
}

// Only columns with the prevent flag block a removal, and only through rows outside the batch.
// Rows removed together with their target do not hold it back.
TEST_F(WriteChecksTest, RemovalsRefusedWhileRowsThatStayReferenceThem) {
    // Locally D3 also sits at team Blue.
    store.queue({record("create", "DESKS", {{"ID", "D3"}, {"TEAM", "T2"}, {"OWNER", "P3"}})});
    struct Case {
        QList<ItemToRemove> batch;
        bool fromBackstore;
        const char* expected;
    };
    // Desks D1 and D2 both name T1, so the batch must contain both. T2 is held by the queued D3
    // alone, which is why the service check lets it go. For S1 the batch takes V1 along, but V3
    // and V6 still name the site.
    const Case cases[] = {
        {{item("TEAMS", "T1")}, kLocal, "referenced TEAMS T1 by DESKS Desks TEAM"},
        {{item("TEAMS", "T1"), item("DESKS", "D1"), item("DESKS", "D2")}, kLocal, "ok"},
        {{item("TEAMS", "T1"), item("DESKS", "D1")}, kService, "referenced TEAMS T1 by DESKS Desks TEAM"},
        {{item("TEAMS", "T2")}, kLocal, "referenced TEAMS T2 by DESKS Desks TEAM"},
        {{item("TEAMS", "T2")}, kService, "ok"},
        // Columns without the flag never block: mentors and owners.
        {{item("PEOPLE", "P1"), item("PEOPLE", "P3")}, kLocal, "ok"},
        {{item("SITES", "S1"), item("VISITS", "V1")}, kLocal, "referenced SITES S1 by VISITS Visits SITE"},
        {{}, kLocal, "ok"},
    };
    for (const Case& c : cases) {
        // The cases have no names, so the keys of the batch tell which one failed.
        QStringList keys;
        for (const ItemToRemove& i : c.batch) keys << i.key;
        EXPECT_EQ(remove(c.batch, c.fromBackstore), QString::fromLatin1(c.expected)) << keys.join(u' ').toStdString();
    }
}

// Both row sources must answer alike, one reading with the queue and one reading the service's
// copy, each with one cell replaced by a value not yet stored.
TEST_F(WriteChecksTest, RowSourcesReadTheOverriddenCellAsWritten) {
    // A second copy of V1 on the service: the later row wins there, as locally.
    store.sheet("VISITS", {cells({"V1", "S1", "", "", "", ""}), cells({"V1", "S2", "", "", "", ""}),
                           cells({"V2", "S2", "", "", "", ""})});
    // V99 has no row in the sheet, so the S3 read back can come only from the override.
    const CellOverride change{QStringLiteral("VISITS"), QStringLiteral("V99"), QStringLiteral("SITE"),
                              QStringLiteral("S3")};
    const std::shared_ptr<RefDataSource> sources[] = {
        std::make_shared<LocalRefDataSource>(&store, store.schema, change),
        std::make_shared<BackstoreRefDataSource>(&store, store.schema, nullptr, nullptr, change),
    };
    const QString visits = QStringLiteral("VISITS");
    for (const auto& source : sources) {
        EXPECT_EQ(waitTask(source->field(visits, QStringLiteral("V99"), QStringLiteral("SITE"))), QStringLiteral("S3"));
        // The override covers a single cell: other columns of V99 stay without a value, as do
        // unknown columns and sheets, and none of these lookups throws.
        EXPECT_EQ(waitTask(source->field(visits, QStringLiteral("V99"), QStringLiteral("DAY"))), std::nullopt);
        EXPECT_EQ(waitTask(source->field(visits, QStringLiteral("V1"), QStringLiteral("SITE"))), QStringLiteral("S2"));
        EXPECT_EQ(waitTask(source->field(visits, QStringLiteral("V1"), QStringLiteral("NOPE"))), std::nullopt);
        EXPECT_EQ(waitTask(source->field(QStringLiteral("ARCHIVE"), QStringLiteral("X"), QStringLiteral("ID"))),
                  std::nullopt);
        // Both copies of V1 are still listed, though a lookup by key sees only the later one, and
        // the override adds no row for V99.
        EXPECT_EQ(waitTask(source->rows(visits)).size(), 3);
    }
}

}  // namespace write_checks_test

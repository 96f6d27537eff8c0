/*
 * Checks how an engine turns the values in some reference columns of a row into limits on the
 * other columns, by following references upwards from sheet to sheet. Small builder functions
 * assemble the schemas, paths and rows; siteSchema() and siteRows() combine them into the sites,
 * buildings and rooms that many tests start from. RowSource hands schema and cells to the engine,
 * while tests that need no cells use the in-memory source alone. Exceptions are part of a sheet's
 * descriptor, so a test that varies them builds a new schema and a new engine for each case.
 * Engine calls that return tasks are run through waitTask(), and the outcome is compared with a
 * table of expected values.
 */
#include "store/engines/reference_constraint_engine.h"
#include "support/test_support.h"

#include <QHash>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace gridlark {
// Readable values in assertion messages.
void PrintTo(const ConstraintStep& step, std::ostream* os) {
    *os << '(' << step.sheet.toStdString() << ", " << step.column.toStdString() << ')';
}
// GoogleTest finds these overloads through the namespace of the argument, so they have to stay in
// the namespace of the printed types. Steps follow each other without a separator: a room tied to
// site S1 prints as [(Rooms, Building)(Buildings, Site)] -> S1, and an empty path as [] -> S1.
void PrintTo(const ReferenceConstraint& c, std::ostream* os) {
    *os << '[';
    for (const ConstraintStep& s : c.path) PrintTo(s, os);
    *os << "] -> " << c.expectedKey.toStdString();
}
// Each path is wrapped in a constraint with an empty key to reuse the printer above, so an arrow
// with nothing behind it follows both paths in a failure message.
void PrintTo(const ReferencePairTopology& t, std::ostream* os) {
    *os << t.ancestor.toStdString() << " first ";
    PrintTo(ReferenceConstraint{t.firstPath, {}}, os);
    *os << " second ";
    PrintTo(ReferenceConstraint{t.secondPath, {}}, os);
}
}  // namespace gridlark

using namespace gridlark;

namespace reference_constraint_engine_test {

using Exceptions = QList<ReferenceConstraintException>;

TypeDescriptorPtr plain() { return std::make_shared<TypeSpecificDescriptor>(); }

// A non-empty reference switches the type from STRING to REFERENCE, which gives a sheet whose key
// is itself a key of another sheet. The code is the fixed ID, so a sheet can take one such column.
// The first of the four flags is set here and not in column(); the other three are the same in
// both.
PersistentColumnDescriptor keyColumn(const QString& reference = {}) {
    return PersistentColumnDescriptor(QStringLiteral("ID"),
                                      reference.isEmpty() ? QStringLiteral("STRING") : QStringLiteral("REFERENCE"),
                                      plain(), QStringLiteral("Id"), reference, true, false, false, false);
}

// Type and reference are independent here, so a caller can build a REFERENCE column that names no
// sheet. The ancestor test needs such a column; ref() is the shorter way to one that does name its
// target.
PersistentColumnDescriptor column(const QString& code, const QString& type, const QString& reference = {}) {
    return PersistentColumnDescriptor(code, type, plain(), code, reference, false, false, false, false);
}

PersistentColumnDescriptor ref(const QString& code, const QString& target) {
    return column(code, QStringLiteral("REFERENCE"), target);
}

// The columns are inserted in the order of the list, and that order matters: the expected
// constraints, drivers and tie-breaks below follow it. Each column is filed under its own code, so
// the map key and the descriptor agree.
SheetDescriptor sheet(const QString& label, const QList<PersistentColumnDescriptor>& columns,
                      Exceptions exceptions = {}) {
    PersistentColumnMap map;
    for (const PersistentColumnDescriptor& c : columns) map.insert({c.columnCode, c});
    SheetOptions options;
    options.referenceConstraintExceptions = std::move(exceptions);
    return SheetDescriptor::fromUserValues(label, std::move(map), {}, {}, QString(), {}, options);
}

// Leaving out the level gives an absent one, not an empty text. The cases of a pin without level
// depend on this.
ReferenceConstraintException exception(RefExceptionKind kind, QStringList columns, std::optional<QString> level = {}) {
    return ReferenceConstraintException{kind, std::move(columns), std::move(level), QString()};
}

// Each pair names a sheet and the column read in it, so the sheet of a later step has to be the
// one the column before it refers to. In {Rooms, Building}, {Buildings, Site} the Building cell of
// a room supplies the key for the read in Buildings.
ConstraintPath path(std::initializer_list<std::pair<const char*, const char*>> steps) {
    ConstraintPath out;
    for (const auto& [s, c] : steps) out.append(ConstraintStep{QString::fromLatin1(s), QString::fromLatin1(c)});
    return out;
}

// A cell given as "" is still inserted, so a row can hold an empty value as well as lack the
// column altogether. The text is read as Latin-1, which covers the plain ASCII codes used here.
RowValues row(std::initializer_list<std::pair<const char*, const char*>> cells) {
    RowValues out;
    for (const auto& [c, v] : cells) out.insert({QString::fromLatin1(c), QString::fromLatin1(v)});
    return out;
}

QStringList list(std::initializer_list<const char*> codes) {
    QStringList out;
    for (const char* c : codes) out << QString::fromLatin1(c);
    return out;
}

// The same shape serves both directions: as drivers, the key is the dependent column and the list
// its drivers; as dependents, the key is the driver. The expected values must be read with that in
// mind.
ColumnLinks links(std::initializer_list<std::pair<const char*, std::initializer_list<const char*>>> entries) {
    ColumnLinks out;
    for (const auto& [k, v] : entries) out.insert({QString::fromLatin1(k), list(v)});
    return out;
}

// A schema with rows: cells are looked up by sheet, key and column.
class RowSource : public ReferenceMetaSource {
public:
    explicit RowSource(MetaDatas meta) : schema_(std::move(meta)) {}
    // The parameter is taken by value so that it lives in the coroutine frame and outlasts any
    // suspension. A throw in a coroutine body goes to its promise rather than straight to the
    // caller; the tests expect it to come out of waitTask().
    Task<std::shared_ptr<const SheetDescriptor>> descriptor(QString sheet) override {
        if (failSchema) throw std::runtime_error("schema unavailable");
        co_return co_await schema_.descriptor(sheet);
    }
    // A cell that was never set gives nullopt, whereas a cell set to "" gives an empty text. Both
    // leave a path without a next key, and the fixtures supply one of each: R404 has no row, R9
    // has an empty Building.
    Task<std::optional<QString>> field(QString sheet, QString key, QString column) override {
        if (failReads) throw std::runtime_error("rows unavailable");
        // The three parts are joined with a slash and not escaped, which is unambiguous as long as
        // sheet names, keys and column codes contain none. set() must build its key in the same
        // way or the lookup misses.
        auto it = cells.constFind(sheet + u'/' + key + u'/' + column);
        if (it == cells.constEnd()) co_return std::nullopt;
        co_return *it;
    }
    void set(const char* sheet, const char* key, const char* column, const char* value) {
        cells.insert(QString::fromLatin1(sheet) + u'/' + QString::fromLatin1(key) + u'/' + QString::fromLatin1(column),
                     QString::fromLatin1(value));
    }
    QHash<QString, QString> cells;
    // Read at each call, so a test can build the engine and compute what it needs first, then let
    // the same source fail. The two switches are separate because an answer may need the schema,
    // the rows or both.
    bool failReads = false;
    bool failSchema = false;

private:
    InMemoryReferenceMetaSource schema_;
};

// Sites; Buildings in a site; Rooms in a building; Visits naming a site, a building and a room.
// Extra sheets come after them.
MetaDatas siteSchema(Exceptions visitExceptions = {}, const QList<std::pair<QString, SheetDescriptor>>& extra = {}) {
    MetaDatas meta;
    // Sites has only its key column, so upward walks end there. That makes it the farthest
    // ancestor of Buildings, Rooms and Visits.
    meta.descriptors.insert({QStringLiteral("Sites"), sheet(QStringLiteral("Sites"), {keyColumn()})});
    meta.descriptors.insert(
        {QStringLiteral("Buildings"),
         sheet(QStringLiteral("Buildings"), {keyColumn(), ref(QStringLiteral("Site"), QStringLiteral("Sites"))})});
    meta.descriptors.insert(
        {QStringLiteral("Rooms"),
         sheet(QStringLiteral("Rooms"), {keyColumn(), ref(QStringLiteral("Building"), QStringLiteral("Buildings"))})});
    // Site, Building, Room is the column order that the expected lists rely on: constraints on a
    // room come out for the site before the building, even when the row names the building first.
    // The three columns are also linked among themselves, since a room leads to a building and a
    // building to a site.
    meta.descriptors.insert(
        {QStringLiteral("Visits"), sheet(QStringLiteral("Visits"),
                                         {keyColumn(), ref(QStringLiteral("Site"), QStringLiteral("Sites")),
                                          ref(QStringLiteral("Building"), QStringLiteral("Buildings")),
                                          ref(QStringLiteral("Room"), QStringLiteral("Rooms"))},
                                         std::move(visitExceptions))});
    for (const auto& [code, descriptor] : extra) meta.descriptors.insert({code, descriptor});
    return meta;
}

// B3 and B5 lie in S1, B4 in S2; R7 is in B3, R8 in B4; R9 has no building.
std::shared_ptr<RowSource> siteRows(MetaDatas meta) {
    // Sites gets no cells, because a path that arrives there ends at the key found in the
    // building. Following R8 reads Rooms/R8/Building as B4, then Buildings/B4/Site as S2.
    auto source = std::make_shared<RowSource>(std::move(meta));
    source->set("Buildings", "B3", "Site", "S1");
    source->set("Buildings", "B4", "Site", "S2");
    source->set("Buildings", "B5", "Site", "S1");
    source->set("Rooms", "R7", "Building", "B3");
    source->set("Rooms", "R8", "Building", "B4");
    // The cell exists but is empty, so R9 is a known room whose path stops at the first step.
    source->set("Rooms", "R9", "Building", "");
    return source;
}

// The longest path in the basic schema, read from the room upwards: R7 gives B3 and then S1, R8
// gives B4 and then S2. An empty path, by contrast, stands for the key in the column itself.
const ConstraintPath kRoomToSite = path({{"Rooms", "Building"}, {"Buildings", "Site"}});

struct ConstraintsCase {
    const char* name;
    const char* sheet;
    const char* column;
    RowValues values;
    QList<ReferenceConstraint> expected;
};

// A constraint has two sides: the partner's value is followed up to the shared sheet to obtain the
// expected key, and the path tells how a candidate gets to the same sheet. With Room = R7 and Site
// asked for, the partner goes R7, B3, S1, while a site is already at the shared sheet, hence an
// empty path with S1. Asked the other way round, Site = S1 needs no steps and the room gets the
// full path. A partner that is empty or leads nowhere contributes nothing, and unknown sheets or
// columns give an empty list instead of an error.
TEST(ReferenceConstraintEngine, PartnerValuesBecomeConstraintsAtTheSharedAncestor) {
    ReferenceConstraintEngine engine(siteRows(siteSchema()));
    const std::vector<ConstraintsCase> cases = {
        {"a room must lie in the chosen site", "Visits", "Room", row({{"Site", "S1"}}), {{kRoomToSite, "S1"}}},
        {"the chosen room pins the site", "Visits", "Site", row({{"Room", "R7"}}), {{{}, "S1"}}},
        {"the chosen room pins the building", "Visits", "Building", row({{"Room", "R7"}}), {{{}, "B3"}}},
        {"one constraint per partner, in column order",
         "Visits",
         "Room",
         row({{"Building", "B3"}, {"Site", "S1"}}),
         {{kRoomToSite, "S1"}, {path({{"Rooms", "Building"}}), "B3"}}},
        {"a building must lie in the chosen site",
         "Visits",
         "Building",
         row({{"Site", "S2"}}),
         {{path({{"Buildings", "Site"}}), "S2"}}},
        {"empty partner value", "Visits", "Room", row({{"Site", ""}}), {}},
        {"partner that cannot be followed upwards", "Visits", "Site", row({{"Room", "R9"}}), {}},
        {"partner row unknown", "Visits", "Site", row({{"Room", "R404"}}), {}},
        {"the column's own value is no partner", "Visits", "Room", row({{"Room", "R7"}}), {}},
        {"not a reference column", "Visits", "ID", row({{"Site", "S1"}}), {}},
        {"unknown column", "Visits", "Nope", row({{"Site", "S1"}}), {}},
        {"unknown sheet", "Nope", "Room", row({{"Site", "S1"}}), {}},
        {"a sheet with a single reference column", "Rooms", "Building", row({{"ID", "R7"}}), {}},
    };
    for (const ConstraintsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The lists are compared element by element, so the order of the constraints counts as
        // well as their content.
        EXPECT_EQ(
            waitTask(engine.constraintsFor(QString::fromLatin1(c.sheet), QString::fromLatin1(c.column), c.values)),
            c.expected);
    }
}

// Checks that a candidate is accepted when following each constraint's path from it ends at the
// expected key. skipUnresolvable matters just where the path cannot be finished: R9 has no
// building, so it fails by default and passes when skipping is on. R8 can be followed to S2, which
// differs from S1, so it fails with either setting.
TEST(ReferenceConstraintEngine, CandidatesAreFollowedUpToTheExpectedKey) {
    auto source = siteRows(siteSchema());
    ReferenceConstraintEngine engine(source);
    const QList<ReferenceConstraint> inSiteS1{{kRoomToSite, QStringLiteral("S1")}};
    // With an empty path there is nothing to read and the candidate is compared with the key
    // directly.
    const QList<ReferenceConstraint> roomR7{{{}, QStringLiteral("R7")}};
    struct Case {
        const char* name;
        QList<ReferenceConstraint> constraints;
        const char* candidate;
        bool skipUnresolvable;
        bool expected;
    };
    // Adding the two lists joins their constraints with a logical and: R7 lies in S1 and is R7, so
    // it passes, but with R8 as the second key the first still holds and the second fails. An
    // empty list sets no condition, so even a text that is no key is accepted.
    const std::vector<Case> cases = {
        {"room in the site", inSiteS1, "R7", false, true},
        {"room in another site", inSiteS1, "R8", false, false},
        {"room without building fails", inSiteS1, "R9", false, false},
        {"room without building skipped", inSiteS1, "R9", true, true},
        {"unknown room skipped", inSiteS1, "R404", true, true},
        {"a resolvable mismatch is never skipped", inSiteS1, "R8", true, false},
        {"empty path: the candidate itself", roomR7, "R7", false, true},
        {"empty path: another candidate", roomR7, "R8", false, false},
        {"every constraint must hold", inSiteS1 + roomR7, "R7", false, true},
        {"one failing constraint is enough", inSiteS1 + QList<ReferenceConstraint>{{{}, QStringLiteral("R8")}}, "R7",
         false, false},
        {"no constraint matches anything", {}, "anything", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(waitTask(engine.matches(c.constraints, QString::fromLatin1(c.candidate), c.skipUnresolvable)),
                  c.expected);
    }

    // A source that cannot read its rows fails the call; the engine does not turn that into a
    // mismatch.
    source->failReads = true;
    // skipUnresolvable keeps its default here. R7 would match with readable rows, as the first
    // case shows, so the exception can come only from the failing read.
    EXPECT_THROW(waitTask(engine.matches(inSiteS1, QStringLiteral("R7"))), std::runtime_error);
}

// Looks at the schema side alone: which sheets two sheets can both reach, and at which of them two
// columns of one sheet meet. The extra sheets add shapes that the site schema lacks, namely two
// routes to one ancestor, a sheet that refers to itself, and a pair for which two ways of
// measuring distance disagree.
TEST(ReferenceConstraintEngine, SharedAncestorsAndPairTopology) {
    // A diamond: rooms reach sites through their building (first column) and their zone.
    const SheetDescriptor zones =
        sheet(QStringLiteral("Zones"), {keyColumn(), ref(QStringLiteral("Site"), QStringLiteral("Sites"))});
    // Both routes from a wing to its site take two steps, through Buildings or through Zones.
    // Swapping the two columns would change the path expected for Checks, where the first column's
    // route is kept.
    const SheetDescriptor wings =
        sheet(QStringLiteral("Wings"), {keyColumn(), ref(QStringLiteral("Building"), QStringLiteral("Buildings")),
                                        ref(QStringLiteral("Zone"), QStringLiteral("Zones"))});
    const SheetDescriptor checks =
        sheet(QStringLiteral("Checks"), {keyColumn(), ref(QStringLiteral("Site"), QStringLiteral("Sites")),
                                         ref(QStringLiteral("Wing"), QStringLiteral("Wings"))});
    // A tree: each node may name a parent node.
    const SheetDescriptor nodes =
        sheet(QStringLiteral("Nodes"), {keyColumn(), ref(QStringLiteral("Parent"), QStringLiteral("Nodes"))});
    const SheetDescriptor tasks =
        sheet(QStringLiteral("Tasks"), {keyColumn(), ref(QStringLiteral("Node"), QStringLiteral("Nodes")),
                                        ref(QStringLiteral("Room"), QStringLiteral("Rooms"))});
    const SheetDescriptor leaves =
        sheet(QStringLiteral("Leaves"), {keyColumn(), ref(QStringLiteral("Node"), QStringLiteral("Nodes")),
                                         ref(QStringLiteral("Sub"), QStringLiteral("Subs"))});
    const SheetDescriptor subs =
        sheet(QStringLiteral("Subs"), {keyColumn(), ref(QStringLiteral("Node"), QStringLiteral("Nodes"))});
    // Far against total: from X2 and from Bs, X2 itself is 0 and 3 hops away (far 3, total 3)
    // while X1 is 2 and 2 hops away (far 2, total 4). Bs reaches X1 through M, X2 through N1, N2.
    auto hop = [](const char* code, const char* column, const char* target) {
        return std::pair{QString::fromLatin1(code),
                         sheet(QString::fromLatin1(code),
                               {keyColumn(), ref(QString::fromLatin1(column), QString::fromLatin1(target))})};
    };
    QList<std::pair<QString, SheetDescriptor>> extra = {
        {QStringLiteral("Zones"), zones},
        {QStringLiteral("Wings"), wings},
        {QStringLiteral("Checks"), checks},
        {QStringLiteral("Nodes"), nodes},
        {QStringLiteral("Tasks"), tasks},
        {QStringLiteral("Leaves"), leaves},
        {QStringLiteral("Subs"), subs},
        {QStringLiteral("X1"), sheet(QStringLiteral("X1"), {keyColumn()})},
        hop("Q", "X1", "X1"),
        hop("X2", "Q", "Q"),
        hop("M", "X1", "X1"),
        hop("N2", "X2", "X2"),
        hop("N1", "N2", "N2"),
        {QStringLiteral("Bs"), sheet(QStringLiteral("Bs"), {keyColumn(), ref(QStringLiteral("M"), QStringLiteral("M")),
                                                            ref(QStringLiteral("N1"), QStringLiteral("N1"))})},
        {QStringLiteral("Pairs"),
         sheet(QStringLiteral("Pairs"), {keyColumn(), ref(QStringLiteral("A"), QStringLiteral("X2")),
                                         ref(QStringLiteral("B"), QStringLiteral("Bs"))})},
    };
    // No cells are needed, since shared sheets and pair paths follow from the descriptors.
    ReferenceConstraintEngine engine(std::make_shared<InMemoryReferenceMetaSource>(siteSchema({}, extra)));

    struct SharedCase {
        const char* a;
        const char* b;
        QStringList expected;
    };
    // A sheet counts as its own ancestor at distance zero, so Rooms with Buildings starts with
    // Buildings, and Rooms with itself starts with Rooms. The results run from the nearest sheet
    // upwards. Nodes refers to itself and must still be listed once; an unknown sheet shares
    // nothing.
    const std::vector<SharedCase> shared = {
        {"Rooms", "Buildings", list({"Buildings", "Sites"})},
        {"Rooms", "Rooms", list({"Rooms", "Buildings", "Sites"})},
        {"Sites", "Rooms", list({"Sites"})},
        {"Wings", "Zones", list({"Zones", "Sites"})},
        {"Nodes", "Nodes", list({"Nodes"})},  // a cycle does not loop
        {"Rooms", "Nodes", {}},
        {"Nope", "Rooms", {}},
    };
    for (const SharedCase& c : shared) {
        SCOPED_TRACE(std::string(c.a) + " & " + c.b);
        EXPECT_EQ(waitTask(engine.sharedAncestors(QString::fromLatin1(c.a), QString::fromLatin1(c.b))), c.expected);
    }

    struct TopologyCase {
        const char* name;
        const char* sheet;
        const char* a;
        const char* b;
        std::optional<ReferencePairTopology> expected;
    };
    // The first path belongs to column a and the second to column b, and each starts in the sheet
    // its column refers to, not in the sheet that holds both. For Site and Room the first is
    // therefore empty and the second runs from Rooms. No pair exists for a key column, for a
    // column with itself, or when the walks have no sheet in common, as with Nodes and Rooms.
    const std::vector<TopologyCase> topologies = {
        {"site and room meet at the site", "Visits", "Site", "Room",
         ReferencePairTopology{QStringLiteral("Sites"), {}, kRoomToSite}},
        {"the nearer of two shared sheets wins", "Visits", "Building", "Room",
         ReferencePairTopology{QStringLiteral("Buildings"), {}, path({{"Rooms", "Building"}})}},
        {"order of the columns gives the order of the paths", "Visits", "Room", "Site",
         ReferencePairTopology{QStringLiteral("Sites"), kRoomToSite, {}}},
        {"of two equally short paths the first column's stays", "Checks", "Site", "Wing",
         ReferencePairTopology{QStringLiteral("Sites"), {}, path({{"Wings", "Building"}, {"Buildings", "Site"}})}},
        {"the smaller far distance wins over the smaller total", "Pairs", "A", "B",
         ReferencePairTopology{QStringLiteral("X1"), path({{"X2", "Q"}, {"Q", "X1"}}),
                               path({{"Bs", "M"}, {"M", "X1"}})}},
        {"nothing shared", "Tasks", "Node", "Room", std::nullopt},
        {"a tree sheet pairs through itself", "Leaves", "Node", "Sub",
         ReferencePairTopology{QStringLiteral("Nodes"), {}, path({{"Subs", "Node"}})}},
        {"not a reference column", "Visits", "ID", "Room", std::nullopt},
        {"a column with itself", "Visits", "Room", "Room", std::nullopt},
        {"unknown sheet", "Nope", "Site", "Room", std::nullopt},
    };
    for (const TopologyCase& c : topologies) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(waitTask(engine.pairTopology(QString::fromLatin1(c.sheet), QString::fromLatin1(c.a),
                                               QString::fromLatin1(c.b))),
                  c.expected);
    }
}

// Exceptions can remove a column from pairing, remove one pair, or move the sheet at which a pair
// meets. Most cases put them on Visits; the case about leaving a sheet puts one on Buildings,
// which cuts the way from a room to its site although Visits itself is unchanged.
TEST(ReferenceConstraintEngine, ExceptionsChangeThePairing) {
    using K = RefExceptionKind;
    const QString S = QStringLiteral("Site"), B = QStringLiteral("Building"), R = QStringLiteral("Room");
    struct Case {
        const char* name;
        Exceptions visits;
        Exceptions buildings;
        const char* column;
        RowValues values;
        QList<ReferenceConstraint> expected;
    };
    // Pins take either order of the two columns. A pin at Sites for Building and Room turns
    // Building = B5 into its site S1, so any room in S1 fits, not just rooms in B5. A pin at Rooms
    // is ignored because a building does not lead there, and the pair falls back to Buildings.
    // When two pins name the same pair the earlier one decides even without a level: taking the
    // later one would give S1 over the long path instead of B3.
    const std::vector<Case> cases = {
        {"a leaf column gives no constraint", {exception(K::leaf, {R})}, {}, "Room", row({{"Site", "S1"}}), {}},
        {"a leaf column constrains no partner", {exception(K::leaf, {R})}, {}, "Site", row({{"Room", "R7"}}), {}},
        {"a leaf exception may list many columns",
         {exception(K::leaf, {S, B})},
         {},
         "Room",
         row({{"Site", "S1"}, {"Building", "B3"}}),
         {}},
        {"a listed code that is no column changes nothing",
         {exception(K::leaf, {QStringLiteral("Ghost")})},
         {},
         "Room",
         row({{"Site", "S1"}}),
         {{kRoomToSite, "S1"}}},
        {"a leaf is not followed out of its sheet", {}, {exception(K::leaf, {S})}, "Room", row({{"Site", "S1"}}), {}},
        {"a disabled pair",
         {exception(K::disablePair, {R, S})},
         {},
         "Room",
         row({{"Site", "S1"}, {"Building", "B3"}}),
         {{path({{"Rooms", "Building"}}), "B3"}}},
        {"three columns never make a pair exception",
         {exception(K::disablePair, {R, S, B})},
         {},
         "Room",
         row({{"Site", "S1"}}),
         {{kRoomToSite, "S1"}}},
        {"a pin at a farther shared ancestor",
         {exception(K::pinLevel, {B, R}, QStringLiteral("Sites"))},
         {},
         "Room",
         row({{"Building", "B5"}}),
         {{kRoomToSite, "S1"}}},
        {"a pin at a sheet that is not shared is ignored",
         {exception(K::pinLevel, {B, R}, QStringLiteral("Rooms"))},
         {},
         "Room",
         row({{"Building", "B3"}}),
         {{path({{"Rooms", "Building"}}), "B3"}}},
        {"a pin without level is no pin",
         {exception(K::pinLevel, {B, R})},
         {},
         "Room",
         row({{"Building", "B3"}}),
         {{path({{"Rooms", "Building"}}), "B3"}}},
        {"the first applicable pin decides",
         {exception(K::pinLevel, {R, B}), exception(K::pinLevel, {B, R}, QStringLiteral("Sites"))},
         {},
         "Room",
         row({{"Building", "B3"}}),
         {{path({{"Rooms", "Building"}}), "B3"}}},
        {"an unordered pair still constrains",
         {exception(K::unorderedPair, {B, R})},
         {},
         "Room",
         row({{"Building", "B3"}}),
         {{path({{"Rooms", "Building"}}), "B3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetaDatas meta = siteSchema(c.visits);
        auto& buildings = meta.descriptors[QStringLiteral("Buildings")];
        // The reference points into meta, so the descriptor has to be replaced before meta is
        // moved into the source below. Cases without exceptions on Buildings pass an empty list,
        // which leaves the sheet as siteSchema() built it.
        buildings = buildings.clone({.newReferenceConstraintExceptions = c.buildings});
        ReferenceConstraintEngine engine(siteRows(std::move(meta)));
        EXPECT_EQ(waitTask(engine.constraintsFor(QStringLiteral("Visits"), QString::fromLatin1(c.column), c.values)),
                  c.expected);
    }
}

// Two columns that refer to the same sheet, such as the start and end of a move, would share that
// sheet trivially, and pairing them by default would force both to name the same room. So they
// pair only through an explicit pin.
TEST(ReferenceConstraintEngine, TwoColumnsToTheSameSheetPairOnlyWhenPinned) {
    using K = RefExceptionKind;
    const QString from = QStringLiteral("From"), to = QStringLiteral("To");
    struct Case {
        const char* name;
        Exceptions exceptions;
        QList<ReferenceConstraint> expected;
    };
    // From holds R7 in each case. Pinned at Rooms, To must be R7 itself; pinned at Buildings, R7
    // is followed to B3 and To may be any room there. A pin at a sheet that is not shared leaves
    // no pair at all, unlike for columns with different targets, where the nearest shared sheet
    // takes over.
    const std::vector<Case> cases = {
        {"no pin: no pair", {}, {}},
        {"pinned at the referenced sheet: the same room",
         {exception(K::pinLevel, {from, to}, QStringLiteral("Rooms"))},
         {{{}, "R7"}}},
        {"pinned at an ancestor: the same building",
         {exception(K::pinLevel, {to, from}, QStringLiteral("Buildings"))},
         {{path({{"Rooms", "Building"}}), "B3"}}},
        {"pinned at a sheet that is not shared", {exception(K::pinLevel, {from, to}, QStringLiteral("Visits"))}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SheetDescriptor moves =
            sheet(QStringLiteral("Moves"),
                  {keyColumn(), ref(from, QStringLiteral("Rooms")), ref(to, QStringLiteral("Rooms"))}, c.exceptions);
        ReferenceConstraintEngine engine(siteRows(siteSchema({}, {{QStringLiteral("Moves"), moves}})));
        const auto constraints = waitTask(engine.constraintsFor(QStringLiteral("Moves"), to, row({{"From", "R7"}})));
        EXPECT_EQ(constraints, c.expected);
    }
}

TEST(ReferenceConstraintEngine, ConstraintsFromAContextRow) {
    // The leaf exception is on the Site column of Visits, so it silences that column only. A room
    // still reaches Sites, because that route uses the Site column of Buildings.
    ReferenceConstraintEngine engine(
        siteRows(siteSchema({exception(RefExceptionKind::leaf, {QStringLiteral("Site")})})));
    struct Case {
        const char* column;
        const char* contextSheet;
        const char* contextKey;
        QList<ReferenceConstraint> expected;
    };
    // The context is a row of some sheet, given by name and key, and it takes the part a partner
    // column has elsewhere. The path runs from the sheet the column refers to up to the context
    // sheet, and the context key is expected there: Buildings B3 gives the one step from Rooms. If
    // the context is the referenced sheet itself, the path is empty and the key must be equal. An
    // empty sheet name or key gives no constraint.
    const std::vector<Case> cases = {
        {"Room", "Sites", "S1", {{kRoomToSite, "S1"}}},
        {"Room", "Buildings", "B3", {{path({{"Rooms", "Building"}}), "B3"}}},
        {"Room", "Rooms", "R7", {{{}, "R7"}}},
        {"Room", "", "S1", {}},
        {"Room", "Sites", "", {}},
        {"Room", "Visits", "V1", {}},  // neither the referenced sheet nor an ancestor
        {"Site", "Sites", "S1", {}},   // a leaf column
        {"ID", "Sites", "S1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " in " + c.contextSheet + " " + c.contextKey);
        EXPECT_EQ(waitTask(engine.constraintsForContext(QStringLiteral("Visits"), QString::fromLatin1(c.column),
                                                        QString::fromLatin1(c.contextSheet),
                                                        QString::fromLatin1(c.contextKey))),
                  c.expected);
    }
}

// Checks which column of a pair has to be filled first. The two results are the same links seen
// from either end: Building listing Site as its driver appears again as Site listing Building as
// its dependent. A column without links has no entry, rather than an entry with an empty list.
TEST(ReferenceConstraintEngine, DriversComeBeforeTheirDependents) {
    using K = RefExceptionKind;
    const QString S = QStringLiteral("Site"), B = QStringLiteral("Building"), R = QStringLiteral("Room");
    struct Case {
        const char* name;
        Exceptions exceptions;
        ColumnLinks drivers;
        ColumnLinks dependents;
    };
    // Without exceptions a room has two drivers, listed in column order, site then building.
    // Pinning Building and Room at Sites leaves neither of them above the other, so just the link
    // from Site remains for both. Disabling Site and Room removes that link but keeps the indirect
    // one, Site to Building to Room.
    const std::vector<Case> cases = {
        {"the site drives both; the building still drives the room (another ancestor)",
         {},
         links({{"Building", {"Site"}}, {"Room", {"Site", "Building"}}}),
         links({{"Site", {"Building", "Room"}}, {"Building", {"Room"}}})},
        {"building and room pinned at the site: the site alone drives them",
         {exception(K::pinLevel, {B, R}, QStringLiteral("Sites"))},
         links({{"Building", {"Site"}}, {"Room", {"Site"}}}),
         links({{"Site", {"Building", "Room"}}})},
        {"an unordered pair has no driver between its columns",
         {exception(K::unorderedPair, {R, B})},
         links({{"Building", {"Site"}}, {"Room", {"Site"}}}),
         links({{"Site", {"Building", "Room"}}})},
        {"a disabled pair",
         {exception(K::disablePair, {S, R})},
         links({{"Building", {"Site"}}, {"Room", {"Building"}}}),
         links({{"Site", {"Building"}}, {"Building", {"Room"}}})},
        {"a leaf column drives nothing",
         {exception(K::leaf, {S})},
         links({{"Room", {"Building"}}}),
         links({{"Building", {"Room"}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceConstraintEngine engine(std::make_shared<InMemoryReferenceMetaSource>(siteSchema(c.exceptions)));
        EXPECT_EQ(waitTask(engine.pairDrivers(QStringLiteral("Visits"))), c.drivers);
        EXPECT_EQ(waitTask(engine.pairDependents(QStringLiteral("Visits"))), c.dependents);
    }

    // The key column takes no part, even when it is a reference (a sheet extending rooms).
    const SheetDescriptor details =
        sheet(QStringLiteral("Details"), {keyColumn(QStringLiteral("Rooms")), ref(S, QStringLiteral("Sites"))});
    // The key of Details refers to Rooms, and Rooms leads to Sites, so a pair with the Site column
    // would be possible if keys took part. The checks on Rooms, which has one reference column
    // beside its key, and on an unknown sheet also expect an empty map and no error.
    ReferenceConstraintEngine engine(
        std::make_shared<InMemoryReferenceMetaSource>(siteSchema({}, {{QStringLiteral("Details"), details}})));
    EXPECT_TRUE(waitTask(engine.pairDrivers(QStringLiteral("Details"))).empty());
    EXPECT_TRUE(waitTask(engine.pairDrivers(QStringLiteral("Rooms"))).empty());
    EXPECT_TRUE(waitTask(engine.pairDrivers(QStringLiteral("Nope"))).empty());
}

TEST(ReferenceConstraintEngine, DependentsToClearAfterAChange) {
    auto source = siteRows(siteSchema());
    ReferenceConstraintEngine engine(source);
    // Computed once and passed to each call, and it has to be done before failSchema is set
    // further down, since it reads the schema. For Visits it says that Building follows Site, and
    // Room follows Site and Building.
    const ColumnLinks drivers = waitTask(engine.pairDrivers(QStringLiteral("Visits")));
    struct Case {
        const char* name;
        const char* changed;
        RowValues values;
        QSet<QString> locked;
        QStringList expected;
    };
    // The values are those after the change. With the site now S2, B3 still leads to S1 and is
    // cleared, and the room with it. If Building is locked it stays, and R7 is tested by itself:
    // it leads to S1, not S2, so it goes. With the building changed to B5 the room goes because R7
    // lies in B3. In the last case the row contradicts itself, yet nothing is listed, because only
    // columns that follow the changed one are considered.
    const std::vector<Case> cases = {
        {"a new site breaks building and room",
         "Site",
         row({{"Site", "S2"}, {"Building", "B3"}, {"Room", "R7"}}),
         {},
         list({"Building", "Room"})},
        {"a cleared site clears what it drives",
         "Site",
         row({{"Site", ""}, {"Building", "B3"}, {"Room", "R7"}}),
         {},
         list({"Building", "Room"})},
        {"a consistent row keeps everything",
         "Building",
         row({{"Site", "S1"}, {"Building", "B3"}, {"Room", "R7"}}),
         {},
         {}},
        {"another building of the same site: only the room goes",
         "Building",
         row({{"Site", "S1"}, {"Building", "B5"}, {"Room", "R7"}}),
         {},
         list({"Room"})},
        {"a locked column stays and its dependents are judged on their own",
         "Site",
         row({{"Site", "S2"}, {"Building", "B3"}, {"Room", "R7"}}),
         {QStringLiteral("Building")},
         list({"Room"})},
        {"an empty dependent is left alone",
         "Site",
         row({{"Site", "S2"}, {"Building", "B3"}, {"Room", ""}}),
         {},
         list({"Building"})},
        {"the last column drives nothing", "Room", row({{"Site", "S2"}, {"Building", "B3"}, {"Room", "R8"}}), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(waitTask(engine.dependentsToClear(QStringLiteral("Visits"), QString::fromLatin1(c.changed), c.values,
                                                    drivers, c.locked)),
                  c.expected);
    }

    // A dependent of a cleared dependent goes too, without a test of its own: here the room
    // follows only the building (and R7 does lie in B3), the building only the site.
    const ColumnLinks chain = links({{"Building", {"Site"}}, {"Room", {"Building"}}});
    // The locked set is left at its default here, so no column is protected.
    EXPECT_EQ(waitTask(engine.dependentsToClear(QStringLiteral("Visits"), QStringLiteral("Site"),
                                                row({{"Site", ""}, {"Building", "B3"}, {"Room", "R7"}}), chain)),
              list({"Building", "Room"}));

    // A column nothing depends on needs no read: a source that cannot give the schema (no
    // spreadsheet open) does not fail the answer. With dependents its failure passes through.
    source->failSchema = true;
    // Its content would lead to no clearing, so the two calls below differ only in whether the
    // changed column has dependents: Room has none and is answered without the source, Site has
    // two and meets the failure.
    const RowValues consistent = row({{"Site", "S1"}, {"Building", "B3"}, {"Room", "R7"}});
    EXPECT_EQ(waitTask(engine.dependentsToClear(QStringLiteral("Visits"), QStringLiteral("Room"), consistent, drivers)),
              QStringList());
    EXPECT_THROW(
        waitTask(engine.dependentsToClear(QStringLiteral("Visits"), QStringLiteral("Site"), consistent, drivers)),
        std::runtime_error);
}

TEST(ReferenceConstraintEngine, TransitiveDependents) {
    struct Case {
        const char* name;
        ColumnLinks dependents;
        const char* start;
        QStringList expected;
    };
    // The expected order is that of a stack: the direct dependents are added together, then the
    // last one added is expanded first. From A the list gets B and C, then C adds E, then B adds
    // D, which gives B, C, E, D. A column already listed is not added again, which also ends
    // cycles: A adds B, B adds A, and A finds B already there.
    const std::vector<Case> cases = {
        {"a chain", links({{"A", {"B"}}, {"B", {"C"}}}), "A", list({"B", "C"})},
        {"each once", links({{"A", {"B", "C"}}, {"B", {"C"}}}), "A", list({"B", "C"})},
        {"depth first from the last added", links({{"A", {"B", "C"}}, {"B", {"D"}}, {"C", {"E"}}}), "A",
         list({"B", "C", "E", "D"})},
        {"the start only through a cycle", links({{"A", {"B"}}, {"B", {"A"}}}), "A", list({"B", "A"})},
        {"nothing depends on it", links({{"A", {"B"}}}), "B", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReferenceConstraintEngine::transitiveDependents(c.dependents, QString::fromLatin1(c.start)),
                  c.expected);
    }
}

// The sheet at which a constraint is tested is the one the last column of its path refers to:
// Building in Rooms gives Buildings. An empty path names no column to ask, so there is no answer,
// and the same goes for an unknown sheet, an unknown column, or a reference without a target.
TEST(ReferenceConstraintEngine, AncestorSheetOfAConstraint) {
    MetaDatas meta = siteSchema();
    auto& rooms = meta.descriptors[QStringLiteral("Rooms")];
    // A copy of the columns is extended and handed to clone(), so Rooms keeps its other columns.
    // The rooms reference points into meta, which is moved only after the descriptor has been
    // replaced.
    PersistentColumnMap columns = rooms.columns;
    columns.insert({QStringLiteral("Loose"), column(QStringLiteral("Loose"), QStringLiteral("REFERENCE"))});
    rooms = rooms.clone({.newColumns = columns});
    ReferenceConstraintEngine engine(std::make_shared<InMemoryReferenceMetaSource>(std::move(meta)));
    struct Case {
        ConstraintPath path;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {kRoomToSite, QStringLiteral("Sites")},
        {path({{"Rooms", "Building"}}), QStringLiteral("Buildings")},
        {{}, std::nullopt},
        {path({{"Nope", "Building"}}), std::nullopt},
        {path({{"Rooms", "Nope"}}), std::nullopt},
        {path({{"Rooms", "Loose"}}), std::nullopt},  // a reference column naming no sheet
    };
    for (const Case& c : cases) {
        // These cases have no name, so the path itself, printed by the overload at the top, labels
        // a failure.
        SCOPED_TRACE(testing::PrintToString(ReferenceConstraint{c.path, {}}));
        EXPECT_EQ(waitTask(engine.ancestorSheetOf(ReferenceConstraint{c.path, QStringLiteral("x")})), c.expected);
    }
}

}  // namespace

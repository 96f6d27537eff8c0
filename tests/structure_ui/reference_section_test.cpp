// The reference constraints section: which pairs of a sheet's references are constrained and at
// which ancestor, which containment links carry constraints of the whole spreadsheet, and how
// the owner's choices become exceptions.
#include "structure_fixtures.h"
#include "support/test_support.h"

#include "l10n/app_localizations.h"
#include "structure/sheet_editor_state.h"

namespace gridlark::test {
namespace reference_section_test {

// Builds small sheet schemas, lets a SheetEditorState work out its reference section, and checks
// the result. computeFor comes first in each test, because the section is computed by a task and
// has to be stored back in the state before pairs and pins can be read against it. Edits such as
// setPairMode and setLeaf then change the exceptions list, which the tests compare in encoded
// form. A further computeFor shows how those exceptions move the constraints. Expected impacts are
// compared as full English sentences, so sheet, column and ancestor labels are checked together.
const QString kS = QStringLiteral("STRING");

// Waits for the task and puts its result into state.section, so that later calls on the same state
// work from it. Tests that ignore the returned value still need this call for that effect.
ReferenceSectionState computeFor(SheetEditorState& state) {
    state.section = waitTask(state.computeSectionState());
    return state.section;
}

// Encoding gives kind:columns:ancestor: with the columns joined by +, so a pin of A and B at SITES
// reads pinLevel:A+B:SITES: and a leaf on B reads leaf:B::. List order is kept, so comparisons
// also check the order in which exceptions were written.
QStringList encoded(const QList<ReferenceConstraintException>& list) {
    QStringList out;
    for (const auto& e : list) out << e.encode();
    return out;
}

// A column without an entry in impactsByColumn gives an empty list, so a test sees a readable
// mismatch and not an exception from a failed lookup.
QStringList impactLines(const ReferenceSectionState& section, const QString& column) {
    const AppLocalizationsEn en;
    QStringList out;
    const auto it = section.impactsByColumn.find(column);
    if (it == section.impactsByColumn.end()) return out;
    for (const RefImpact& i : it->second) out << en.structureImpactLine(i.sheet, i.first, i.second, i.ancestor);
    return out;
}

// The extra sheets go into a copy of the inspections schema, so they can refer to its SITES and
// ROOMS. A code that is already present is replaced.
std::shared_ptr<const MetaDatas> withSheets(std::initializer_list<std::pair<QString, SheetDescriptor>> extra) {
    auto meta = std::make_shared<MetaDatas>(*inspectionsSchema());
    for (const auto& [code, sheet] : extra) meta->descriptors.insert_or_assign(code, sheet);
    return meta;
}

TEST(ReferenceSection, PairsShareTheNearestAncestorAndImpactsNameEveryConstraint) {
    const auto meta = inspectionsSchema();
    SheetEditorState state(meta->descriptors.at("INSPECTIONS"), "INSPECTIONS", meta);
    const auto section = computeFor(state);
    EXPECT_TRUE(section.computed);
    EXPECT_TRUE(section.relevant);
    EXPECT_TRUE(section.backReferenceColumns.isEmpty());
    // The ancestor of SITE and ROOM is found although ROOM gets to SITES by way of BUILDINGS. The
    // at() call throws when the pair has no entry, so a missing pair fails the test too.
    EXPECT_EQ(section.ancestorsByPair.at(SheetEditorState::pairKey("SITE", "ROOM")), QStringList({"SITES"}));
    EXPECT_EQ(section.ancestorsByPair.at(SheetEditorState::pairKey("ROOM", "INSPECTOR")), QStringList({"SITES"}));
    // A constraint is listed under both of its columns: the Site and Inspector sentence appears
    // here and again under INSPECTOR. Room and Inspector is absent because SITE takes no part in
    // it.
    EXPECT_EQ(impactLines(section, "SITE"),
              QStringList({"In Inspections, Site and Room must share the same Sites.",
                           "In Inspections, Site and Inspector must share the same Sites."}));
    EXPECT_EQ(impactLines(section, "INSPECTOR"),
              QStringList({"In Inspections, Site and Inspector must share the same Sites.",
                           "In Inspections, Room and Inspector must share the same Sites."}));
    // Three references give 3 * 2 / 2 = 3 pairs.
    EXPECT_EQ(state.shownPairs().size(), 3);
}

TEST(ReferenceSection, AContainmentLinkListsTheConstraintsRunningThroughIt) {
    const auto meta = inspectionsSchema();
    SheetEditorState state(meta->descriptors.at("BUILDINGS"), "BUILDINGS", meta);
    const auto section = computeFor(state);
    EXPECT_TRUE(section.relevant);  // on the path from rooms up to sites
    // The impacts belong to Inspections, not to the sheet being edited. Both sentences involve
    // Room, whose path to Sites uses this link; Site and Inspector does not pass through buildings
    // and is left out.
    EXPECT_EQ(impactLines(section, "SITE"),
              QStringList({"In Inspections, Site and Room must share the same Sites.",
                           "In Inspections, Room and Inspector must share the same Sites."}));
    // A sheet can be relevant through constraints of other sheets while it has no pair of its own
    // to show.
    EXPECT_TRUE(state.shownPairs().isEmpty());
}

TEST(ReferenceSection, ASheetOffEveryConstrainablePathIsNotRelevantWhateverItsExceptions) {
    // NOTES holds a single reference, so it can form no pair, and nothing in the inspections
    // schema refers to it, so no constraint runs through it either.
    auto meta =
        withSheets({{"NOTES", sheetOf("Notes", {stored("TEXT", kS, "Text"), refColumn("SITE", "Site", "SITES")})}});
    SheetEditorState notes(meta->descriptors.at("NOTES"), "NOTES", meta);
    EXPECT_FALSE(computeFor(notes).relevant);
    // computed and relevant are separate: a finished computation may well find that the section
    // does not apply.
    EXPECT_TRUE(notes.section.computed);

    // Switching every containment link off never hides the section of a relevant sheet.
    auto leafy = std::make_shared<MetaDatas>(*meta);
    auto& inspections = leafy->descriptors.at("INSPECTIONS");
    // One leaf exception for each of the three references leaves no pair with two containment
    // links, which is why shownPairs is empty below while relevant stays true.
    for (const char* c : {"SITE", "ROOM", "INSPECTOR"})
        inspections.referenceConstraintExceptions.append(
            ReferenceConstraintException{RefExceptionKind::leaf, {QString::fromLatin1(c)}, std::nullopt, {}});
    // The state is built after the exceptions are appended, so it opens with them as stored
    // values.
    SheetEditorState state(inspections, "INSPECTIONS", leafy);
    const auto section = computeFor(state);
    EXPECT_TRUE(section.relevant);
    EXPECT_TRUE(state.shownPairs().isEmpty());
    // Save returns stored exceptions unchanged.
    EXPECT_EQ(encoded(state.result().exceptions), encoded(inspections.referenceConstraintExceptions));
}

TEST(ReferenceSection, TwoReferencesToOneSheetShareOnlyItsAncestors) {
    auto meta = withSheets({{"MOVES", sheetOf("Moves", {stored("NAME", kS, "Name"), refColumn("FROM", "From", "SITES"),
                                                        refColumn("TO", "To", "SITES")})},
                            {"SWAPS", sheetOf("Swaps", {stored("NAME", kS, "Name"), refColumn("A", "A", "ROOMS"),
                                                        refColumn("B", "B", "ROOMS")})}});
    SheetEditorState moves(meta->descriptors.at("MOVES"), "MOVES", meta);
    const auto section = computeFor(moves);
    EXPECT_TRUE(section.relevant);
    // The shared target itself does not count as an ancestor. SITES has nothing above it, so the
    // pair keeps an entry with an empty list, and the sheet is still relevant.
    EXPECT_EQ(section.ancestorsByPair.at(SheetEditorState::pairKey("FROM", "TO")), QStringList());

    SheetEditorState swaps(meta->descriptors.at("SWAPS"), "SWAPS", meta);
    // Ancestors are listed nearest first: rooms lie in BUILDINGS, and those in SITES. A pin
    // without a named ancestor depends on this order.
    EXPECT_EQ(computeFor(swaps).ancestorsByPair.at(SheetEditorState::pairKey("A", "B")),
              QStringList({"BUILDINGS", "SITES"}));
    // Turning one of them into a containment link makes the other a leaf.
    swaps.setLeaf("A", true);
    // Clearing the leaf on A removes leaf:A and writes leaf:B, since both refer to ROOMS. The
    // exceptions therefore end with one entry and not with an empty list.
    swaps.setLeaf("A", false);
    EXPECT_EQ(encoded(swaps.exceptions), QStringList({"leaf:B::"}));
    EXPECT_FALSE(swaps.isLeaf("A"));
    EXPECT_TRUE(swaps.isLeaf("B"));
    // A pair needs both of its references as containment links, so the leaf on B takes the pair
    // away.
    EXPECT_TRUE(swaps.shownPairs().isEmpty());
}

TEST(ReferenceSection, PairModesWriteOneExceptionEach) {
    auto meta = withSheets({{"SWAPS", sheetOf("Swaps", {stored("NAME", kS, "Name"), refColumn("A", "A", "ROOMS"),
                                                        refColumn("B", "B", "ROOMS")})}});
    SheetEditorState state(meta->descriptors.at("SWAPS"), "SWAPS", meta);
    // The pin below names no ancestor and takes BUILDINGS, the first in the computed list, so the
    // section has to be there first.
    computeFor(state);
    state.setPairMode("A", "B", PairMode::pin);
    EXPECT_EQ(encoded(state.exceptions), QStringList({"pinLevel:A+B:BUILDINGS:"}));
    EXPECT_EQ(state.pairMode("A", "B"), PairMode::pin);
    state.setPairMode("A", "B", PairMode::pin, QStringLiteral("SITES"));
    // Repeating the same call shows that a pin replaces the earlier one for the pair and adds no
    // second entry.
    state.setPairMode("A", "B", PairMode::pin, QStringLiteral("SITES"));
    EXPECT_EQ(encoded(state.exceptions), QStringList({"pinLevel:A+B:SITES:"}));

    // Order and mode are kept as separate exceptions. Switching the pair off replaces the pin with
    // disablePair and leaves unorderedPair in place, so two entries remain.
    state.setPairOrdered("A", "B", false);
    state.setPairMode("A", "B", PairMode::off);
    state.setPairMode("A", "B", PairMode::off);
    EXPECT_EQ(encoded(state.exceptions), QStringList({"unorderedPair:A+B::", "disablePair:A+B::"}));
    state.setPairMode("A", "B", PairMode::autoMode);
    EXPECT_EQ(state.pairMode("A", "B"), PairMode::autoMode);
    EXPECT_FALSE(state.isPairOrdered("A", "B"));  // the box comes back cleared
    // Automatic and ordered are the defaults and are stored as no exception at all, so the list is
    // empty again.
    state.setPairOrdered("A", "B", true);
    EXPECT_TRUE(state.exceptions.isEmpty());

    // A stored pin at a sheet that is no longer a shared ancestor stays as stored.
    state.exceptions = {
        ReferenceConstraintException{RefExceptionKind::pinLevel, {"B", "A"}, QStringLiteral("STAFF"), {}}};
    // The pin is stored as B+A and asked for as A, B: lookup ignores column order, while the
    // result below keeps the stored order.
    EXPECT_EQ(state.pairMode("A", "B"), PairMode::pin);
    EXPECT_EQ(state.pinnedAncestor("A", "B"), QStringLiteral("STAFF"));
    EXPECT_EQ(encoded(state.result().exceptions), QStringList({"pinLevel:B+A:STAFF:"}));
}

TEST(ReferenceSection, BackReferencesHaveNoCardAndAPinMovesTheImpact) {
    // A site names its optional main inspection: that column points below the site.
    auto meta = std::make_shared<MetaDatas>(*inspectionsSchema());
    // Inspections already lead up to sites, so a reference from SITES to INSPECTIONS closes a
    // loop. It is reported as a back reference and not treated as a link to a container.
    meta->descriptors.at("SITES").columns.insert_or_assign("MAIN", refColumn("MAIN", "Main inspection", "INSPECTIONS"));
    SheetEditorState sites(meta->descriptors.at("SITES"), "SITES", meta);
    EXPECT_EQ(computeFor(sites).backReferenceColumns, QSet<QString>({"MAIN"}));

    auto meta2 = withSheets({{"SWAPS", sheetOf("Swaps", {stored("NAME", kS, "Name"), refColumn("A", "A", "ROOMS"),
                                                         refColumn("B", "B", "ROOMS")})}});
    SheetEditorState swaps(meta2->descriptors.at("SWAPS"), "SWAPS", meta2);
    computeFor(swaps);
    swaps.setPairMode("A", "B", PairMode::pin, QStringLiteral("SITES"));
    // The section is computed again so that it takes the new pin into account. Without the pin the
    // nearest ancestor would be Buildings; with it the sentence names Sites, and there is still
    // one sentence for the pair.
    const auto section = computeFor(swaps);
    EXPECT_EQ(impactLines(section, "A"), QStringList({"In Swaps, A and B must share the same Sites."}));
}

}  // namespace
}  // namespace gridlark::test

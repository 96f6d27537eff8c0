// The sheet editor's working state: what counts as a change, what Save returns, the row actions,
// unique constraints and linkable references, and how a result is applied to the schema read
// just before saving.
#include "structure_fixtures.h"
#include "support/test_support.h"

#include "structure/sheet_editor_state.h"

#include <functional>

namespace gridlark::test {
namespace sheet_editor_state_test {

// Exercises SheetEditorState without widgets, then applySheetEdits, which carries its result over
// to a sheet. The state tests open a fresh state on the tasks schema, edit its fields or call its
// setters, and read hasChanges, canSave or result. The apply tests work with three versions: the
// sheet as opened, the sheet as it is just before saving, and the editor's result. What the user
// changed between opening and result is put onto the current sheet, so changes made there
// meanwhile survive.
const QString kS = QStringLiteral("STRING");

// A sheet of tasks with a date, two references (one mandatory), a paragraph and two computed
// columns, with stored options that partly no longer fit.
std::shared_ptr<const MetaDatas> tasksSchema() {
    // The first list holds stored columns and the second computed ones. The last argument of
    // refColumn makes OWNER mandatory, while PROJECT stays optional; several tests below depend on
    // that difference.
    SheetDescriptor tasks = sheetOf(
        "Tasks",
        {stored("TITLE", kS, "Title"), stored("DUE", "DATE", "Due"), refColumn("PROJECT", "Project", "PROJECTS"),
         refColumn("OWNER", "Owner", "PEOPLE", true), stored("BODY", "PARAGRAPH", "Body")},
        {computed("AGE", "NUMBER", "Age"), computed("LATE", "STRING", "Late")});
    tasks.doneColumn = "TITLE";  // not a date: opens as none
    // GONE names no column of the sheet, so it is dropped at opening while LATE and AGE keep their
    // order.
    tasks.formVirtualColumns = {"LATE", "GONE", "AGE"};
    // The action on ID is the one that does not fit; OWNER and the computed AGE are accepted, so
    // two of the three remain.
    tasks.actions = {ActionDescriptor{ActionType::email, "OWNER"}, ActionDescriptor{ActionType::sms, "ID"},
                     ActionDescriptor{ActionType::phoneCall, "AGE"}};
    tasks.uniqueConstraints = {UniqueConstraint{{"PROJECT", "OWNER"}}, UniqueConstraint{{"TITLE"}}};
    tasks.referenceConstraintExceptions = {
        ReferenceConstraintException{RefExceptionKind::unorderedPair, {"PROJECT", "OWNER"}, std::nullopt, {}},
        ReferenceConstraintException{RefExceptionKind::leaf, {"OWNER"}, std::nullopt, {}}};
    // OWNER is mandatory, so its link flag is not offered in the editor. It is set here to check
    // that a save keeps a flag the user cannot see.
    tasks.columns.at("OWNER").allowLinkExisting = true;
    return schemaOf({{"PROJECTS", sheetOf("Projects", {stored("NAME", kS, "Name")})},
                     {"PEOPLE", sheetOf("People", {stored("NAME", kS, "Name")})},
                     {"TASKS", tasks}});
}

// Each call builds a new state from the stored sheet, so edits in one case cannot leak into the
// next.
SheetEditorState editorOn(const std::shared_ptr<const MetaDatas>& meta, const QString& sheet = "TASKS") {
    return SheetEditorState(meta->descriptors.at(sheet), sheet, meta);
}

TEST(SheetEditorState, OpeningDropsWhatNoLongerFitsWithoutCountingAChange) {
    const auto meta = tasksSchema();
    const SheetEditorState state = editorOn(meta);
    EXPECT_FALSE(state.doneColumn);
    EXPECT_EQ(state.selectedFormVirtualColumns, QStringList({"LATE", "AGE"}));
    ASSERT_EQ(state.actions.size(), 2);
    EXPECT_EQ(state.actions[1].column, "AGE");
    // Changes are measured against the state after the clean-up at opening, not against the stored
    // sheet. Otherwise a sheet with stale options would ask about unsaved changes before the user
    // did anything.
    EXPECT_FALSE(state.hasChanges());
    const SheetEditorResult result = state.result();
    // No done column is an empty optional in the state but an empty string in the result.
    EXPECT_EQ(result.doneColumn, "");
    EXPECT_EQ(result.formVirtualColumns, QStringList({"LATE", "AGE"}));
    EXPECT_EQ(result.actions.size(), 2);
    // Columns are returned only when a link flag changed; an empty optional means that a save has
    // no column edits to apply.
    EXPECT_FALSE(result.columns);
    EXPECT_EQ(result.uniqueConstraints.size(), 2);
}

// One edit made on a freshly opened state, with the answer hasChanges has to give afterwards. The
// name is printed when the case fails.
struct ChangeCase {
    const char* name;
    std::function<void(SheetEditorState&)> edit;
    bool changed;
};

TEST(SheetEditorState, ChangeDetection) {
    const auto meta = tasksSchema();
    // Order counts where the user sees it, as in the form columns and inside a constraint, but not
    // among whole constraints or exceptions. The label is compared as typed, blanks included. A
    // separator counts only while the title makes use of it.
    const QList<ChangeCase> cases = {
        {"label with surrounding blanks", [](SheetEditorState& s) { s.label = " Tasks "; }, true},
        {"hidden separator", [](SheetEditorState& s) { s.separator = " / "; }, false},
        {"shown separator",
         [](SheetEditorState& s) {
             s.selectedColumns = {"PROJECT"};  // a reference title uses the separator
             s.separator = " / ";
         },
         true},
        {"title order",
         [](SheetEditorState& s) {
             s.selectedColumns = {"TITLE", "DUE"};
         },
         true},
        {"done column", [](SheetEditorState& s) { s.doneColumn = "DUE"; }, true},
        {"form virtual columns reordered",
         [](SheetEditorState& s) {
             s.selectedFormVirtualColumns = {"AGE", "LATE"};
         },
         true},
        {"action column", [](SheetEditorState& s) { s.setActionColumn(0, "TITLE"); }, true},
        {"action type and back",
         [](SheetEditorState& s) {
             // Going to sms and back ends with email on OWNER as before, so changing the type must
             // leave the chosen column alone.
             s.setActionType(0, ActionType::sms);
             s.setActionType(0, ActionType::email);
         },
         false},
        {"exceptions reordered", [](SheetEditorState& s) { std::swap(s.exceptions[0], s.exceptions[1]); }, false},
        {"unique constraints reordered",
         [](SheetEditorState& s) { std::swap(s.uniqueConstraints[0], s.uniqueConstraints[1]); }, false},
        {"columns inside a constraint reordered",
         [](SheetEditorState& s) {
             // The same two columns in another order make a different constraint, since
             // PROJECT+OWNER and OWNER+PROJECT are compared in order.
             s.uniqueConstraints[0].columns = {"OWNER", "PROJECT"};
         },
         true},
        {"deleted and added again in the same order",
         [](SheetEditorState& s) {
             s.deleteUniqueConstraint(0);
             // The ticks are given in reverse, but adding puts them in column order, so
             // PROJECT+OWNER returns. It now stands after TITLE, which does not count because the
             // order of whole constraints is ignored.
             s.pendingUnique = {"OWNER", "PROJECT"};
             s.addUniqueConstraint();
         },
         false},
        {"ticked but never added", [](SheetEditorState& s) { s.pendingUnique = {"PROJECT"}; }, false},
        {"link flag on and off",
         [](SheetEditorState& s) {
             s.linkEnabled.insert("PROJECT");
             s.linkEnabled.remove("PROJECT");
         },
         false},
        {"link flag", [](SheetEditorState& s) { s.linkEnabled.insert("PROJECT"); }, true},
        {"pair made ordered", [](SheetEditorState& s) { s.setPairOrdered("PROJECT", "OWNER", true); }, true},
    };
    for (const ChangeCase& c : cases) {
        SheetEditorState state = editorOn(meta);
        c.edit(state);
        EXPECT_EQ(state.hasChanges(), c.changed) << c.name;
    }
}

TEST(SheetEditorState, LabelClashAndSaveRule) {
    const auto meta = tasksSchema();
    SheetEditorState state = editorOn(meta);
    // Labels are compared without outer blanks and without regard to case, so this one clashes
    // with People.
    state.label = "  PEOPLE ";
    EXPECT_TRUE(state.isDuplicateLabel());
    EXPECT_FALSE(state.canSave());
    // The sheet's own label is left out of the comparison, so changing only its case is allowed.
    state.label = "tasks";
    EXPECT_FALSE(state.isDuplicateLabel());
    EXPECT_TRUE(state.canSave());
    // A blank label is no duplicate, yet it still blocks Save: the two checks have separate
    // reasons, and the label error alone does not decide.
    state.label = "   ";
    EXPECT_FALSE(state.isDuplicateLabel());
    EXPECT_FALSE(state.canSave());
    state.label = " Jobs ";
    // The label is valid here, so it is the empty title that prevents saving.
    state.selectedColumns.clear();
    EXPECT_FALSE(state.canSave());
    state.selectedColumns = {"TITLE"};
    state.separator = " - ";
    const auto result = state.result();
    EXPECT_EQ(result.label, "Jobs");
    EXPECT_EQ(result.separator, " ");  // hidden: the stored one
    // With two title columns the separator is in use again, and the value typed earlier is
    // returned. While it was hidden the state kept that text and only the result fell back to the
    // stored one.
    state.selectedColumns = {"TITLE", "DUE"};
    EXPECT_EQ(state.result().separator, " - ");
}

TEST(SheetEditorState, ActionsAddUpToFiveAndReorderLikeTheList) {
    const auto meta = tasksSchema();
    SheetEditorState state = editorOn(meta);
    while (state.canAddAction()) state.addAction();
    // Two actions survive opening and the loop adds three. A new action starts as a phone call on
    // TITLE, the first column after ID.
    ASSERT_EQ(state.actions.size(), 5);
    EXPECT_EQ(state.actions[2].type, ActionType::phoneCall);
    EXPECT_EQ(state.actions[2].column, "TITLE");
    // addAction checks the limit itself, so a call made without asking canAddAction has no effect.
    state.addAction();
    EXPECT_EQ(state.actions.size(), 5);

    state.actions = {ActionDescriptor{ActionType::phoneCall, "A"}, ActionDescriptor{ActionType::email, "B"},
                     ActionDescriptor{ActionType::sms, "C"}};
    // The target position is counted before the item is taken out. Moving A from 0 to 3 in A, B, C
    // therefore puts it at index 2 and gives B, C, A; moving it from 2 to 0 restores A, B, C.
    state.reorderAction(0, 3);
    EXPECT_EQ(state.actions[2].column, "A");
    state.reorderAction(2, 0);
    EXPECT_EQ(state.actions[0].column, "A");
    // An empty column is ignored, so an action cannot lose its column this way.
    state.setActionColumn(1, "");
    EXPECT_EQ(state.actions[1].column, "B");

    // A sheet with no columns of its own offers nothing for an action to use, so none can be added
    // even though the limit is not reached.
    const auto noColumns = schemaOf({{"ONLY", sheetOf("Only", {})}});
    EXPECT_FALSE(editorOn(noColumns, "ONLY").canAddAction());
}

TEST(SheetEditorState, UniqueConstraintsAreMadeInColumnOrderAndNeverTwice) {
    const auto meta = tasksSchema();
    SheetEditorState state = editorOn(meta);
    // Removes PROJECT+OWNER and leaves TITLE, so the constraint added next is the second and the
    // size check below expects 2.
    state.deleteUniqueConstraint(0);
    state.pendingUnique = {"OWNER", "PROJECT"};
    state.addUniqueConstraint();
    EXPECT_EQ(state.uniqueConstraints.last().columns, QStringList({"PROJECT", "OWNER"}));
    EXPECT_TRUE(state.pendingUnique.isEmpty());
    // The constraint already exists, so nothing is added, but the ticks are cleared just as after
    // a successful add.
    state.pendingUnique = {"PROJECT", "OWNER"};
    state.addUniqueConstraint();
    EXPECT_EQ(state.uniqueConstraints.size(), 2);
    EXPECT_TRUE(state.pendingUnique.isEmpty());
    // OWNER is missing because it is mandatory; linking existing rows is offered for optional
    // references.
    EXPECT_EQ(state.optionalReferenceColumns(), QStringList({"PROJECT"}));
}

TEST(SheetEditorState, AChangedLinkFlagGivesEveryStoredColumn) {
    const auto meta = tasksSchema();
    SheetEditorState state = editorOn(meta);
    EXPECT_EQ(state.linkEnabled, QSet<QString>({"OWNER"}));
    state.linkEnabled.insert("PROJECT");
    // One changed flag returns the whole set of stored columns in sheet order, ID first. The
    // computed AGE and LATE are not among them.
    const auto columns = state.columnsIfChanged();
    ASSERT_TRUE(columns);
    QStringList codes;
    for (const auto& [code, column] : *columns) codes << code;
    EXPECT_EQ(codes, QStringList({"ID", "TITLE", "DUE", "PROJECT", "OWNER", "BODY"}));
    EXPECT_TRUE(columns->at("PROJECT").allowLinkExisting);
    EXPECT_TRUE(columns->at("OWNER").allowLinkExisting);  // not shown, kept
    // A column whose flag was not touched has to come back equal to the stored one, since the
    // whole set is handed over.
    EXPECT_EQ(columns->at("BODY"), meta->descriptors.at("TASKS").columns.at("BODY"));
}

TEST(ApplySheetEdits, EditsGoOntoTheSchemaAsItIsNow) {
    const auto meta = tasksSchema();
    const SheetDescriptor opened = meta->descriptors.at("TASKS");
    SheetEditorState state = editorOn(meta);
    state.selectedColumns = {"TITLE", "DUE"};
    // Index 1 is TITLE, because the state holds the constraints in stored order.
    state.deleteUniqueConstraint(1);  // TITLE
    state.setLeaf("PROJECT", true);
    state.linkEnabled.insert("PROJECT");

    // Meanwhile someone renamed the sheet, added a column and a unique constraint, and pinned
    // another pair.
    SheetDescriptor fresh = opened.clone();
    // The user left the label as it was, so the new name given meanwhile has to win over the label
    // in the result.
    fresh.label = "Work items";
    // EXTRA is not in the columns the editor returns, because it was added after opening.
    // Replacing the sheet's columns with that set would lose it, so only the changed link flag may
    // be carried over.
    fresh.columns.insert_or_assign("EXTRA", refColumn("EXTRA", "Extra", "PEOPLE"));
    fresh.uniqueConstraints.append(UniqueConstraint{{"EXTRA"}});
    fresh.referenceConstraintExceptions.append(
        ReferenceConstraintException{RefExceptionKind::disablePair, {"OWNER", "EXTRA"}, std::nullopt, {}});

    const SheetDescriptor saved = applySheetEdits(opened, fresh, state.result());
    EXPECT_EQ(saved.label, "Work items");
    EXPECT_EQ(saved.refDisplayName, QStringList({"TITLE", "DUE"}));
    EXPECT_TRUE(saved.columns.contains("EXTRA"));
    EXPECT_TRUE(saved.columns.at("PROJECT").allowLinkExisting);
    EXPECT_FALSE(saved.columns.at("EXTRA").allowLinkExisting);
    QStringList unique;
    for (const auto& u : saved.uniqueConstraints) unique << u.encode();
    // The current list is PROJECT+OWNER, TITLE, EXTRA. Taking out the deleted TITLE leaves the
    // first and the last; writing back the editor's own list would have lost EXTRA.
    EXPECT_EQ(unique, QStringList({"PROJECT+OWNER", "EXTRA"}));
    QStringList exceptions;
    for (const auto& e : saved.referenceConstraintExceptions) exceptions << e.encode();
    // The exceptions stored now come first in their order, including the disablePair added
    // meanwhile, and the user's new leaf on PROJECT is appended at the end.
    EXPECT_EQ(
        exceptions,
        QStringList({"unorderedPair:PROJECT+OWNER::", "leaf:OWNER::", "disablePair:OWNER+EXTRA::", "leaf:PROJECT::"}));
    // Stale entries the dialog dropped at opening stay dropped.
    EXPECT_EQ(saved.formVirtualColumns, QStringList({"LATE", "AGE"}));
}

TEST(ApplySheetEdits, ATitleColumnRemovedMeanwhileIsLeftOut) {
    const auto meta = tasksSchema();
    const SheetDescriptor opened = meta->descriptors.at("TASKS");
    SheetEditorState state = editorOn(meta);
    state.selectedColumns = {"BODY", "TITLE"};
    // BODY is used in both the title and an action, so its removal is checked in two parts of the
    // result.
    state.actions.append(ActionDescriptor{ActionType::email, "BODY"});
    SheetDescriptor fresh = opened.clone();
    fresh.columns.erase("BODY");
    const SheetDescriptor saved = applySheetEdits(opened, fresh, state.result());
    // The missing column is taken out of the title and the rest stays, so the save goes through
    // with TITLE alone.
    EXPECT_EQ(saved.refDisplayName, QStringList({"TITLE"}));
    for (const auto& action : saved.actions) EXPECT_NE(action.column, "BODY");
}

TEST(ApplySheetEdits, AdditionsOnAColumnRemovedMeanwhileAreDropped) {
    const auto meta = tasksSchema();
    const SheetDescriptor opened = meta->descriptors.at("TASKS");
    SheetEditorState state = editorOn(meta);
    // Both additions rest on PROJECT alone: a unique constraint and a leaf. Once the column is
    // gone from the current sheet, neither may be written, or it would name a column that does not
    // exist.
    state.pendingUnique = {"PROJECT"};
    state.addUniqueConstraint();
    state.setLeaf("PROJECT", true);
    SheetDescriptor fresh = opened.clone();
    fresh.columns.erase("PROJECT");
    const SheetDescriptor saved = applySheetEdits(opened, fresh, state.result());
    for (const auto& u : saved.uniqueConstraints) EXPECT_NE(u.encode(), "PROJECT");
    for (const auto& e : saved.referenceConstraintExceptions) EXPECT_NE(e.encode(), "leaf:PROJECT::");
}

TEST(ApplySheetEdits, TheLabelIsTrimmedUnlessRenamedMeanwhile) {
    auto meta = std::make_shared<MetaDatas>(*tasksSchema());
    meta->descriptors.at("TASKS").label = " Tasks ";
    const SheetDescriptor opened = meta->descriptors.at("TASKS");
    const SheetEditorState state = editorOn(meta);
    SheetDescriptor fresh = opened.clone();
    // The sheet still has the label it was opened with, so the trimmed form from the result is
    // written.
    EXPECT_EQ(applySheetEdits(opened, fresh, state.result()).label, "Tasks");
    fresh.label = "Jobs";
    // The state is the same as before, but the current label now differs from the opened one.
    // Trimming alone does not count as a rename by the user, so Jobs is kept.
    EXPECT_EQ(applySheetEdits(opened, fresh, state.result()).label, "Jobs");
}

}  // namespace
}  // namespace gridlark::test

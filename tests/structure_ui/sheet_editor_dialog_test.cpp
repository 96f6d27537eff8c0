// The sheet editor as the user sees it: the label error and the Save button follow the text,
// the separator shows only when the title needs it, closing with changes asks first, and the
// sections appear only for sheets they concern.
#include "structure_fixtures.h"
#include "support/test_support.h"

#include "structure/columns_editor_widget.h"
#include "structure/sheet_editor_dialog.h"
#include "ui/confirm_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace gridlark::test {
namespace sheet_editor_dialog_test {

// Drives the sheet editor through its real widgets: text is set, buttons and keys are pressed, and
// visibility, enabled state and result are read back. Several event loop passes are run here so
// that posted updates reach the widgets before a test looks at them. The reference section depends
// on a task, so tests wait for _computeSectionState first and settle afterwards. Questions to the
// user are answered from the shared scriptedConfirmations, where an answer has to be set before
// the close that asks for it.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

TEST(SheetEditorDialog, LabelErrorSaveAndSeparatorFollowTheEdits) {
    const auto meta = inspectionsSchema();
    SheetEditor editor(meta->descriptors.at("INSPECTIONS"), "INSPECTIONS", meta);
    editor.show();
    settle();
    EXPECT_FALSE(editor.labelError()->isVisible());
    EXPECT_TRUE(editor.saveButton()->isEnabled());
    EXPECT_FALSE(editor.separatorSection()->isVisible());
    // Neither the leading blank nor the lower case avoids the clash with the label of another
    // sheet. The checks follow without settle, so the error and the button have to change within
    // setText itself.
    editor.labelField()->setText(" rooms");
    EXPECT_TRUE(editor.labelError()->isVisible());
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    editor.labelField()->setText("Visits");
    // TITLE is already in the title, so SITE makes it two columns and a separator is needed
    // between them.
    editor.titleEditor()->_addColumn("SITE");
    EXPECT_TRUE(editor.separatorSection()->isVisible());
    editor.separatorField()->setText(" / ");
    QTest::mouseClick(editor.saveButton(), Qt::LeftButton);
    // A failed save leaves no result, and the lines below dereference it, so the test has to stop
    // here.
    ASSERT_TRUE(editor.result());
    EXPECT_EQ(editor.result()->label, "Visits");
    EXPECT_EQ(editor.result()->titleColumns, QStringList({"TITLE", "SITE"}));
    EXPECT_EQ(editor.result()->separator, " / ");
}

TEST(SheetEditorDialog, ClosingWithChangesAsksAndKeepsTheEditsOnCancel) {
    const auto meta = inspectionsSchema();
    SheetEditor editor(meta->descriptors.at("INSPECTIONS"), "INSPECTIONS", meta);
    editor.show();
    editor.labelField()->setText("Visits");
    // False stands for cancel: the dialog stays open with the typed label. True, set further down,
    // lets it close and drop the edits, which leaves no result.
    scriptedConfirmations().nextAnswers = {false};
    waitTask(editor._handleClose());
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.labelField()->text(), "Visits");
    ASSERT_FALSE(scriptedConfirmations().requests.isEmpty());
    EXPECT_EQ(scriptedConfirmations().requests.last().title, "Unsaved changes");
    scriptedConfirmations().nextAnswers = {true};
    waitTask(editor._handleClose());
    EXPECT_FALSE(editor.isVisible());
    EXPECT_FALSE(editor.result());

    // Without changes it closes at once.
    SheetEditor untouched(meta->descriptors.at("INSPECTIONS"), "INSPECTIONS", meta);
    untouched.show();
    // The requests list outlives a single dialog, so the count is taken before closing and
    // compared afterwards instead of being expected to be zero.
    const auto asked = scriptedConfirmations().requests.size();
    waitTask(untouched._handleClose());
    EXPECT_FALSE(untouched.isVisible());
    EXPECT_EQ(scriptedConfirmations().requests.size(), asked);
}

TEST(SheetEditorDialog, SectionsShowOnlyWhereTheyApply) {
    const auto meta = inspectionsSchema();
    SheetEditor sites(meta->descriptors.at("SITES"), "SITES", meta);
    sites.show();
    settle();
    EXPECT_FALSE(sites.referenceSection()->isVisible());
    EXPECT_FALSE(sites.uniqueSection()->isVisible());
    EXPECT_FALSE(sites.linkSection()->isVisible());
    // This editor is a null pointer when it does not apply, unlike the sections above, which exist
    // but are hidden. Callers have to test the pointer before using it.
    EXPECT_FALSE(sites.formVirtualEditor());

    // Every reference of rooms is mandatory: unique constraints, no linkable references.
    SheetEditor rooms(meta->descriptors.at("ROOMS"), "ROOMS", meta);
    rooms.show();
    settle();
    EXPECT_TRUE(rooms.uniqueSection()->isVisible());
    EXPECT_FALSE(rooms.linkSection()->isVisible());

    SheetEditor inspections(meta->descriptors.at("INSPECTIONS"), "INSPECTIONS", meta);
    inspections.show();
    // The pair cards come from the computed section, so the task has to finish before settle and
    // before the combo boxes are counted.
    waitTask(inspections._computeSectionState());
    settle();
    EXPECT_TRUE(inspections.referenceSection()->isVisible());
    // Three references make three pairs, with one combo box named pairMode for each.
    EXPECT_EQ(inspections.referenceSection()->findChildren<QComboBox*>("pairMode").size(), 3);
    EXPECT_TRUE(inspections.linkSection()->isVisible());
    // Clearing a containment link writes a leaf and takes its pairs away.
    auto* edge = inspections.referenceSection()->findChild<QWidget*>("edge_ROOM");
    ASSERT_TRUE(edge);
    // With ROOM as a leaf, its pairs with SITE and INSPECTOR go and only SITE with INSPECTOR
    // remains, so the count falls from 3 to 1 after the next computation.
    edge->findChild<QCheckBox*>()->setChecked(false);
    waitTask(inspections._computeSectionState());
    settle();
    EXPECT_EQ(inspections.referenceSection()->findChildren<QComboBox*>("pairMode").size(), 1);
    EXPECT_TRUE(inspections.state().hasChanges());
}

TEST(SheetEditorDialog, EnterInAFieldPressesNoButton) {
    const auto meta = inspectionsSchema();
    SheetEditor editor(meta->descriptors.at("INSPECTIONS"), "INSPECTIONS", meta);
    editor.show();
    QTest::keyClicks(editor.labelField(), "Visits");
    // Return in a text field can trigger an auto-default push button in a Qt dialog. The checks
    // below rule out three of them: closing, Save, which would set a result, and the add button,
    // which would append an action.
    QTest::keyClick(editor.labelField(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(editor.isVisible());
    EXPECT_FALSE(editor.result());
    EXPECT_TRUE(editor.state().actions.isEmpty());
}

TEST(SheetEditorDialog, AddActionStopsAtFive) {
    const auto meta = inspectionsSchema();
    SheetEditor editor(meta->descriptors.at("INSPECTIONS"), "INSPECTIONS", meta);
    editor.show();
    // The sheet opens without actions, so passes 1 to 5 add one each and disable the button.
    // Passes 6 and 7 find it disabled and click nothing.
    for (int i = 0; i < 7; ++i)
        if (editor.addActionButton()->isEnabled()) QTest::mouseClick(editor.addActionButton(), Qt::LeftButton);
    EXPECT_EQ(editor.state().actions.size(), 5);
    EXPECT_FALSE(editor.addActionButton()->isEnabled());
}

}  // namespace
}  // namespace gridlark::test

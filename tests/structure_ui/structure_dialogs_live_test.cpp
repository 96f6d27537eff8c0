// The structure dialogs against the real local service: what they close with is what the data
// grid hands to the schema edits, and the service ends up holding it.
#include "sync/live_fixture.h"

#include "store/front/grid_store_ops.h"
#include "l10n/app_localizations.h"
#include "store/edits/metadata_utils.h"
#include "structure/column_settings_dialog.h"
#include "structure/create_empty_sheet_dialog.h"
#include "data_editor/reference_row_value_source.h"
#include "structure/sheet_editor_dialog.h"
#include "structure/structure_form_widget.h"
#include "ui/shell_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace gridlark::test {
namespace structure_dialogs_live_test {

// Four of the five tests change the schema: each drives a dialog with clicks and key events, lets
// the schema edit run through its client's store, then compares what a second client reads, so
// that an answer from the first client's own cache cannot make a check pass. The fifth, the row
// picker, writes nothing and checks its answer against the store's label.
class StructureDialogsLive : public LiveFixture {
protected:
    // These tests check what reaches the service, not how fast: on a loaded machine a call may
    // take longer than the short limit the fault tests give their clients.
    LiveClient& openClient() { return LiveFixture::openClient(nullptr, std::chrono::seconds(20)); }
    // The dialogs are built from this shared, read-only schema. A test that keeps the pointer goes
    // on seeing the sheets as they were when it asked.
    static std::shared_ptr<const MetaDatas> schema(LiveClient& client) {
        return waitTask(client.front->getMetadatas());
    }
    // The schema as the service holds it, read by a client opened afresh.
    MetaDatas serviceSchema() {
        // Called after the edit has been awaited, so the new client loads the schema with the edit
        // in it. The clone gives the caller a schema of its own to keep.
        LiveClient& reader = openClient();
        return waitTask(reader.front->getMetadatas())->clone();
    }
    // Gives up after 600 turns of 50 ms, about 30 seconds, without reporting it: the checks after
    // the call have to show whether the condition was met.
    static void waitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 600 && !done(); ++i) QTest::qWait(50);
    }
};

// Tries a taken name first, which must leave the service uncalled, then a new one, which must call
// it once.
TEST_F(StructureDialogsLive, ANewEmptySheetIsCreatedOnTheServiceFromTheDialog) {
    LiveClient& client = openClient();
    auto schemaStore = gridops::schemaEditStore(client.front);
    QStringList labels;
    for (const auto& [code, sheet] : schema(client)->descriptors) labels << sheet.label;
    // Declared before the dialog because the callback keeps a reference to it; the dialog is then
    // destroyed first.
    int calls = 0;
    CreateEmptySheetDialog dialog(
        [&calls, schemaStore](QString label) -> Task<void> {
            ++calls;
            co_await MetadataUtils::createSheetFromLabel(label, schemaStore);
        },
        labels);
    dialog.show();
    // The blank on either side must not hide that the name is taken.
    QTest::keyClicks(dialog.labelField()->edit(), " clients ");
    QTest::keyClick(dialog.labelField()->edit(), Qt::Key_Return);
    EXPECT_EQ(dialog.labelField()->error(), "This sheet already exists");
    EXPECT_EQ(calls, 0);
    // Replaces the refused text. The blanks around the name must be gone from both the dialog's
    // result and the stored label.
    dialog.labelField()->edit()->setText("  Fournisseurs  ");
    QTest::mouseClick(dialog.createButton(), Qt::LeftButton);
    // The creation is a task that needs the event loop, so the click returns before the service
    // has answered; the dialog closing is the sign that it is over.
    waitUntil([&] { return !dialog.isVisible(); });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dialog.result(), QStringLiteral("Fournisseurs"));
    const MetaDatas onService = serviceSchema();
    // The sheet's code comes from its label, here "Fournisseurs" to "FOURNISSEURS". The assertion
    // stops the test before at() would throw on a missing code.
    ASSERT_TRUE(onService.descriptors.contains("FOURNISSEURS"));
    EXPECT_EQ(onService.descriptors.at("FOURNISSEURS").label, "Fournisseurs");
    EXPECT_EQ(onService.descriptors.at("FOURNISSEURS").refDisplayName, QStringList({"LABEL"}));
}

// Unlike the empty sheet dialog, this one only closes with the settings; the test itself hands
// them to the schema edit, as the grid does.
TEST_F(StructureDialogsLive, EditedColumnSettingsReachTheServiceThroughTheSchemaEdit) {
    LiveClient& client = openClient();
    const auto metas = schema(client);
    const auto& tasks = metas->descriptors.at("TASKS");
    ColumnSettingsDialog dialog(tasks.columns.at("TITLE"), metas, "TASKS");
    dialog.show();
    QComboBox* type = dialog.typeField()->combo();
    type->setCurrentIndex(type->findData("PARAGRAPH"));
    // Changing the index from code does not make Qt emit activated, which is kept for a choice by
    // the user, so the test emits it for the dialog to react to the new type.
    emit type->activated(type->currentIndex());
    // The number of lines belongs to the paragraph type, so it is filled in after the type has
    // been chosen.
    dialog.linesField()->edit()->setText("5");
    dialog.requiredBox()->setChecked(true);
    QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    // The result is empty until the dialog has accepted the input, and the next statement
    // dereferences it.
    ASSERT_TRUE(dialog.result());
    waitTask(MetadataUtils::editPersistentColumn(*dialog.result(), 1, "TASKS", gridops::schemaEditStore(client.front)),
             std::chrono::seconds(30));

    const auto title = serviceSchema().descriptors.at("TASKS").columns.at("TITLE");
    EXPECT_EQ(title.type, "PARAGRAPH");
    EXPECT_TRUE(title.mandatory);
    // Shows that the type's own settings changed with the type name: the text "5" has to come back
    // as the number 5 in a paragraph descriptor.
    ASSERT_TRUE(title.typeDescriptorAs<ParagraphDescriptor>());
    EXPECT_EQ(title.typeDescriptorAs<ParagraphDescriptor>()->linesCount, 5);
}

TEST_F(StructureDialogsLive, ANewVirtualColumnReachesTheService) {
    LiveClient& client = openClient();
    const auto metas = schema(client);
    // No existing settings are passed, so the dialog starts a new column instead of editing one.
    VirtualColumnSettingsDialog dialog(std::nullopt, metas, "PROJECTS", client.front);
    dialog.show();
    QTest::keyClicks(dialog.labelField()->edit(), "Nom court");
    // Hands the expression straight to the dialog's handler in place of typing it into an editor.
    dialog._onExpressionChanged("NAME");
    QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog.result());
    // The number of stored columns, used as the position so that the new column comes after them.
    const int end = int(metas->descriptors.at("PROJECTS").columns.size());
    waitTask(MetadataUtils::addVirtualColumn(end, "PROJECTS", *dialog.result(), gridops::schemaEditStore(client.front)),
             std::chrono::seconds(30));
    const auto projects = serviceSchema().descriptors.at("PROJECTS");
    // The code is made from the label: "Nom court" becomes "NOM_COURT", in capitals with an
    // underscore for the space.
    ASSERT_TRUE(projects.virtualColumns.contains("NOM_COURT"));
    EXPECT_EQ(projects.virtualColumns.at("NOM_COURT").expression, "NAME");
}

TEST_F(StructureDialogsLive, TheExpressionValueButtonPicksARowOfTheOpenSpreadsheet) {
    LiveClient& client = openClient();
    QWidget window;
    window.show();
    StoreRowValueSource source(client.front);
    // The task is kept and not awaited yet: it ends only when a row has been picked, and the test
    // has to play the user first.
    Task<std::optional<FormSuggestionItem>> picked = source.pickReference(&window, "CLIENTS");
    QDialog* dialog = nullptr;
    // Looks for the dialog by object name among the window's children for up to 100 turns of 10
    // ms, about a second.
    for (int i = 0; i < 100 && !dialog; ++i) {
        processEventsFor(std::chrono::milliseconds(10));
        dialog = window.findChild<QDialog*>("referenceSelectionDialog");
    }
    ASSERT_TRUE(dialog);
    // Lets the dialog's pending work run before the optional picture and the click.
    processEventsFor(std::chrono::milliseconds(400));
    // A picture is written only when the variable names a folder; an ordinary run leaves no file.
    if (!qgetenv("GRIDLARK_SCREENSHOT_DIR").isEmpty())
        dialog->grab().save(QString::fromLocal8Bit(qgetenv("GRIDLARK_SCREENSHOT_DIR")) + "/value_picker.png");
    QTest::mouseClick(dialog->findChild<QPushButton*>("editIdButton"), Qt::LeftButton);
    QLineEdit* id = dialog->findChild<QLineEdit*>("idField");
    ASSERT_TRUE(id);
    id->setText("C2");
    QTest::keyClick(id, Qt::Key_Return);
    const auto answer = waitTask(std::move(picked));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, "C2");
    // The expected label is asked of the store, so the test does not depend on the text of that
    // row.
    EXPECT_EQ(answer->label, waitTask(client.front->getReferenceLabel("CLIENTS", "C2")));
}

// The order matters here: the dialog closes with its result, a second client changes the same
// sheet, and only then is the result saved.
TEST_F(StructureDialogsLive, SheetEditsAreSavedOverChangesMadeWhileTheDialogWasOpen) {
    LiveClient& client = openClient();
    const auto metas = schema(client);
    SheetEditor editor(metas->descriptors.at("TASKS"), "TASKS", metas);
    editor.show();
    editor.labelField()->setText("Tâches");
    auto* project = editor.uniqueSection()->findChild<QWidget*>("unique_PROJECT");
    auto* clientBox = editor.uniqueSection()->findChild<QWidget*>("unique_CLIENT");
    ASSERT_TRUE(project && clientBox);
    // CLIENT is ticked before PROJECT, yet the constraint expected below is PROJECT+CLIENT: its
    // order must not follow the order of the ticks.
    clientBox->findChild<QCheckBox*>()->setChecked(true);
    project->findChild<QCheckBox*>()->setChecked(true);
    QTest::mouseClick(editor.uniqueSection()->findChild<QPushButton*>("addUnique"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QTest::mouseClick(editor.saveButton(), Qt::LeftButton);
    ASSERT_TRUE(editor.result());

    // Another user adds a column to the sheet before the save is written.
    LiveClient& other = openClient();
    ColumnSettings settings;
    settings.insert_or_assign("label", "Retard");
    settings.insert_or_assign("expression", "TITLE");
    settings.insert_or_assign("type", "STRING");
    waitTask(MetadataUtils::addVirtualColumn(4, "TASKS", settings, gridops::schemaEditStore(other.front)),
             std::chrono::seconds(30));

    // The schema read at the start still shows TASKS without the RETARD column. Passing that state
    // beside the edited one gives the save both ends of the user's change.
    waitTask(saveSheetEdits(gridops::schemaEditStore(client.front), "TASKS", metas->descriptors.at("TASKS"),
                            *editor.result()),
             std::chrono::seconds(30));
    const auto tasks = serviceSchema().descriptors.at("TASKS");
    EXPECT_EQ(tasks.label, "Tâches");
    // The point of the test: writing the dialog's whole sheet back would have lost this column.
    EXPECT_TRUE(tasks.virtualColumns.contains("RETARD"));
    QStringList unique;
    for (const auto& u : tasks.uniqueConstraints) unique << u.encode();
    // Comparing the whole list also shows that no second constraint was saved.
    EXPECT_EQ(unique, QStringList({"PROJECT+CLIENT"}));
}

}  // namespace
}  // namespace gridlark::test

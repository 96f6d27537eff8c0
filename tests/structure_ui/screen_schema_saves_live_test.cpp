// The screens that edit the schema against the real local service.
#include "structure/structure_writes_fixture.h"

#include "store/front/grid_store_ops.h"
#include "structure/sheet_editor_state.h"
#include "views/editor/views_editor.h"
#include "support/store_parts.h"

namespace gridlark::test {
namespace screen_schema_saves_live_test {

// The views editor and the sheet editor of the data grid save through the store's schema edit:
// started while another save of the same client is on its way, each is applied to the schema
// that save leaves (neither change is lost), and it is one undo record that takes back its own
// change only.
struct ScreenSave {
    std::string name;
    std::function<Task<void>(LiveClient&, std::shared_ptr<const MetaDatas>)> save;
    std::function<bool(const MetaDatas&)> holdsTheSave;
};

TEST_F(StructureWrites, ScreenSavesKeepASaveMadeMeanwhileAndAreUndoneAlone) {
    const FormDescriptor view{
        QStringLiteral("NOTES"), QStringLiteral("Notes à relire"), {}, {}, {QStringLiteral("TEXT")}, {}, true};
    const std::vector<ScreenSave> saves{
        {"views editor",
         [view](LiveClient& client, std::shared_ptr<const MetaDatas> opened) -> Task<void> {
             auto page = std::make_shared<EditViewsPage>(opened, client.front);
             const QList<FormDescriptor> views{view};
             auto saving = page->_saveMainViews(views);
             co_await std::move(saving);
         },
         [](const MetaDatas& schema) {
             return schema.forms.size() == 1 && schema.forms.first().label == QStringLiteral("Notes à relire");
         }},
        {"sheet editor of the grid",
         [](LiveClient& client, std::shared_ptr<const MetaDatas> opened) -> Task<void> {
             const SheetDescriptor notes = opened->descriptors.at(QStringLiteral("NOTES"));
             SheetEditorResult result{QStringLiteral("Carnet de notes"),
                                      notes.refDisplayName,
                                      notes.refDisplayNameSeparator,
                                      notes.doneColumn,
                                      notes.formVirtualColumns,
                                      notes.actions,
                                      notes.referenceConstraintExceptions,
                                      notes.uniqueConstraints,
                                      std::nullopt};
             auto saving =
                 saveSheetEdits(gridops::schemaEditStore(client.front), QStringLiteral("NOTES"), notes, result);
             co_await std::move(saving);
         },
         [](const MetaDatas& schema) {
             return schema.descriptors.at(QStringLiteral("NOTES")).label == QStringLiteral("Carnet de notes");
         }},
    };
    for (const ScreenSave& save : saves) {
        SCOPED_TRACE(save.name);
        TearDown();
        SetUp();
        LiveClient& client = openClient(nullptr, std::chrono::seconds(30));
        const std::shared_ptr<const MetaDatas> opened = waitTask(client.front->getMetadatas());
        ASSERT_FALSE(save.holdsTheSave(*opened));

        // The screen opened on the schema before the rename, and saves while the rename runs.
        Task<void> rename = client.front->editMetadatas([](const MetaDatas& current) {
            MetaDatas edited = current.clone();
            edited.descriptors.at(QStringLiteral("CLIENTS")).label = QStringLiteral("Clientèle");
            return std::optional<MetaDatas>(edited);
        });
        Task<void> screen = save.save(client, opened);
        waitTask(std::move(rename), std::chrono::seconds(30));
        waitTask(std::move(screen), std::chrono::seconds(30));

        const MetaDatas saved = currentSchema(client);
        EXPECT_EQ(saved.descriptors.at(QStringLiteral("CLIENTS")).label, QStringLiteral("Clientèle"));
        EXPECT_TRUE(save.holdsTheSave(saved));
        EXPECT_EQ(serviceSchemaRows(), outlineOf(saved));
        const auto& operations = test::StoreParts::undoList(client.store()).operations();
        ASSERT_EQ(operations.size(), 2);
        EXPECT_EQ(operations[1].type, OperationType::metadataChange);

        waitTask(client.front->undo(), std::chrono::seconds(30));
        const MetaDatas undone = currentSchema(client);
        EXPECT_FALSE(save.holdsTheSave(undone));
        EXPECT_EQ(undone.descriptors.at(QStringLiteral("CLIENTS")).label, QStringLiteral("Clientèle"));
        EXPECT_EQ(serviceSchemaRows(), outlineOf(undone));

        waitTask(client.front->redo(), std::chrono::seconds(30));
        EXPECT_TRUE(save.holdsTheSave(currentSchema(client)));
        EXPECT_EQ(serviceSchemaRows(), outlineOf(saved));
    }
}

}  // namespace screen_schema_saves_live_test
}  // namespace gridlark::test

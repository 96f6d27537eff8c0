// The home screen against the real local service: a spreadsheet without a sheet, opened new or
// chosen, offers to create its first sheet; one with a sheet does not.
#include "live_home.h"

#include "l10n/app_localizations.h"
#include "shell/edit_spreadsheet_dialog.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "model/sheet.h"

namespace live_first_sheet_test {

using namespace gridlark;
using namespace gridlark::test;

// Goes through one session of the home screen for each language in kTexts: a spreadsheet is
// created, one without a sheet is opened, and that one is opened again after getting a sheet,
// followed by the demo one. The first two must bring up the first-sheet message box, the last two
// must not. openAndWait records in openedWithDialog whether the box came before the open ended,
// and leaves the open's end flag in pending. When the box did come, it has to be closed with
// expectDialogThenClose before pending is waited for.
struct Texts {
    const char* language;
    QString title;
    QString message;
};

const Texts kTexts[] = {
    {"en", QStringLiteral("Create your first sheet"),
     QStringLiteral("You can now create your first sheet by selecting 'Manage datas' from the spreadsheet menu.")},
    {"fr", QStringLiteral("Créer votre première feuille"),
     QStringLiteral("Vous pouvez maintenant créer votre première feuille en sélectionnant 'Gérer les données' dans le "
                    "menu du tableur.")},
};

class LiveFirstSheet : public LiveHome, public ::testing::WithParamInterface<Texts> {
protected:
    QMessageBox* shownDialog() const {
        // The search also finds boxes that are hidden but not yet deleted, so only a visible one
        // counts.
        for (QMessageBox* box : window->findChildren<QMessageBox*>(QStringLiteral("firstSheetDialog")))
            if (box->isVisible()) return box;
        return nullptr;
    }

    // The dialog is shown with its texts and one "OK", which closes it.
    void expectDialogThenClose(const char* picture) {
        QMessageBox* box = nullptr;
        ASSERT_TRUE(eventually([&] { return (box = shownDialog()) != nullptr; }));
        EXPECT_EQ(box->windowTitle(), GetParam().title);
        EXPECT_EQ(box->text(), GetParam().message);
        const QList<QAbstractButton*> buttons = box->buttons();
        // Stops here on any other count, since first() needs a list that is not empty.
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons.first()->text(), QStringLiteral("OK"));
        const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            // With "en" and "new" the file is first_sheet_en_new.png, so the languages and the two
            // occasions do not overwrite each other.
            box->grab().save(dir + QStringLiteral("/first_sheet_%1_%2.png")
                                       .arg(QString::fromLatin1(GetParam().language), QString::fromLatin1(picture)));
        }
        buttons.first()->click();
        // Without this wait, the next openAndWait could take the closing box for one of its own.
        ASSERT_TRUE(eventually([&] { return shownDialog() == nullptr; }));
    }

    // Opens an existing spreadsheet as the chooser does and waits until the open has ended.
    void openAndWait(const QString& name) {
        // The flag is shared because the coroutine may still be running, and set it later, when
        // this function returns on seeing the dialog.
        auto done = std::make_shared<bool>(false);
        // The lambda captures nothing: parameters are kept in the coroutine's frame, while
        // captures would go with the temporary lambda.
        spawn([](FirstRouteState* state, QString wanted, std::shared_ptr<bool> finished) -> Task<void> {
            const std::shared_ptr<CloudBackStore> cloud = co_await state->searchBackStore();
            const std::optional<QString> noFilter;
            const QList<SpreadsheetInfos> all = co_await cloud->allFileList(noFilter);
            for (const SpreadsheetInfos& infos : all) {
                if (infos.name != wanted) continue;
                co_await state->openSpreadsheet(infos);
                break;
            }
            *finished = true;
        }(&home->state(), name, done));
        // Ends on whichever comes first, the end of the open or the dialog.
        ASSERT_TRUE(eventually([&] { return *done || shownDialog(); }, std::chrono::seconds(60)));
        if (!*done) openedWithDialog = true;
        pending = done;
    }

    // openAndWait only sets this to true, so the test clears it before an open that must show
    // nothing.
    bool openedWithDialog = false;
    std::shared_ptr<bool> pending;
};

TEST_P(LiveFirstSheet, ANewSpreadsheetAndOneWithoutASheetOfferToCreateTheFirstSheetAndOneWithASheetDoesNot) {
    // Made on the service before the window starts and used only in the second part.
    spreadsheetNamed(QStringLiteral("Sans feuille"));
    start(QString::fromLatin1(GetParam().language));
    signInThroughTheDialog(QStringLiteral("demo"), TestServer::kDemoPassword);
    ASSERT_TRUE(eventually([this] { return home->state().signedIn && home->state().account && !dialog(); }));

    // A new spreadsheet, made through the spreadsheet menu's dialog.
    spawn(home->state().handleCreateNewSpreadsheet());
    EditSpreadsheetDialog* edit = nullptr;
    ASSERT_TRUE(eventually([&] {
        for (EditSpreadsheetDialog* d : window->findChildren<EditSpreadsheetDialog*>())
            if (d->isVisible()) edit = d;
        return edit != nullptr;
    }));
    edit->findChild<QLineEdit*>(QStringLiteral("spreadsheetName"))->setText(QStringLiteral("Nouveau"));
    edit->findChild<QPushButton*>(QStringLiteral("editSpreadsheetSubmit"))->click();
    expectDialogThenClose("new");
    ASSERT_TRUE(eventually([this] {
        const auto current = StoresMgr::instance().getCurrentStore();
        return current && current->spreadSheetName == QStringLiteral("Nouveau") && home->state().currentStore;
    }));

    // An existing spreadsheet without a sheet, chosen.
    openAndWait(QStringLiteral("Sans feuille"));
    EXPECT_TRUE(openedWithDialog);
    expectDialogThenClose("existing");
    // The open goes on after the dialog is closed; its end is awaited before currentStore is read
    // below.
    ASSERT_TRUE(eventually([&] { return *pending; }));

    // Once it has a sheet, opening it again shows nothing.
    auto store = home->state().currentStore;
    ASSERT_NE(store, nullptr);
    PersistentColumnMap columns;
    columns.insert(
        {QStringLiteral("ID"), PersistentColumnDescriptor(QStringLiteral("ID"), ColumnType::String,
                                                          std::make_shared<TypeSpecificDescriptor>(),
                                                          QStringLiteral("Id"), {}, true, false, false, false)});
    // The new sheet is added to a clone, not to the metadata the store handed out.
    MetaDatas schema = waitTask(store->getMetadatas())->clone();
    schema.descriptors.insert_or_assign(
        QStringLiteral("ITEMS"),
        SheetDescriptor::fromUserValues(QStringLiteral("Items"), columns, {}, {}, QString(), {QStringLiteral("ID")}));
    waitTask(store->createSheet(QStringLiteral("ITEMS"), schema), std::chrono::seconds(30));
    openedWithDialog = false;
    openAndWait(QStringLiteral("Sans feuille"));
    EXPECT_FALSE(openedWithDialog);
    openAndWait(kDemo);
    EXPECT_FALSE(openedWithDialog);
    EXPECT_EQ(shownDialog(), nullptr);
}

// The language ends the name of each instance, as in ".../en", so one language can be run alone.
INSTANTIATE_TEST_SUITE_P(Languages, LiveFirstSheet, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.language); });

}  // namespace live_first_sheet_test

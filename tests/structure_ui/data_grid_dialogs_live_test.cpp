// The data grid opens the structure dialogs as installed at start-up and writes what they close
// with: an edited sheet and a new empty sheet end up on the real local service.
#include "sync/live_fixture.h"

#include "data_editor/data_route.h"
#include "data_editor/data_route_shell.h"
#include "l10n/app_localizations.h"
#include "structure/column_settings_dialog.h"
#include "structure/create_empty_sheet_dialog.h"
#include "structure/install_structure_dialog.h"
#include "structure/sheet_editor_dialog.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace gridlark::test {
namespace data_grid_dialogs_live_test {

// Runs a DataRoute against the live service and answers the dialogs it opens as a user would. Each
// test spawns a handler of the route's state as a coroutine, turns the event loop until the named
// dialog is visible, answers it, then waits for the flag set when the handler ends. What reached
// the service is read through a newly opened client, apart from what the route itself holds.
class DataGridDialogsLive : public LiveFixture {
protected:
    // These tests check what reaches the service, not how fast: on a loaded machine a call may
    // take longer than the short limit the fault tests give their clients.
    LiveClient& openClient() { return LiveFixture::openClient(nullptr, std::chrono::seconds(20)); }
    // The dialogs and the home screen flags are set before the route is built, so they are in
    // place for its first load. The page gets up to five seconds (500 turns of 10 ms) to be ready.
    // A failed assertion here makes GoogleTest skip the test body, though TearDown still runs.
    void SetUp() override {
        LiveFixture::SetUp();
        installStructureDialogs();
        homeScreenFlags().present = [] { return true; };
        homeScreenFlags().onlineMode = [] { return true; };
        homeScreenFlags().signinRequired = [] { return false; };
        client = &openClient();
        window = std::make_unique<QWidget>();
        window->resize(1200, 760);
        auto* layout = new QVBoxLayout(window.get());
        // The window owns the route as its Qt parent, so this pointer is valid only until the
        // window is reset.
        route = new DataRoute(client->front, window.get());
        layout->addWidget(route);
        SnackBarHost::install(window.get());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        for (int i = 0; i < 500 && !route->state()->pageReady(); ++i) processEventsFor(std::chrono::milliseconds(10));
        ASSERT_TRUE(route->state()->pageReady());
    }
    // The window goes first because deleting it deletes the route, which works on the client's
    // front and must not outlive what the base fixture tears down. The flags are reset as well, so
    // the lambdas set in SetUp do not carry over to a later test.
    void TearDown() override {
        window.reset();
        homeScreenFlags() = {};
        LiveFixture::TearDown();
    }
    // Searches the sheets the route holds at this moment, by code and not by label. The result is
    // null when there is no such sheet, so tests assert on it before use.
    grid::SheetPtr sheet(const QString& code) {
        for (const grid::SheetPtr& s : route->state()->getEditorState()->sheets())
            if (s->id == code) return s;
        return nullptr;
    }
    // Waits up to five seconds for a visible widget of this type and object name under the window,
    // and returns null on timeout. It goes through every match because a hidden widget of the same
    // name, such as a dialog already answered, could otherwise be found in place of the visible
    // one.
    template <typename T>
    T* shown(const char* name) {
        for (int i = 0; i < 500; ++i) {
            for (T* w : window->findChildren<T*>(QString::fromLatin1(name)))
                if (w->isVisible()) return w;
            processEventsFor(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
    // Opens another client on each call, so the answer does not come from the route's own client.
    // The schema is returned as a clone that the caller owns.
    MetaDatas serviceSchema() { return waitTask(openClient().front->getMetadatas())->clone(); }

    LiveClient* client = nullptr;
    std::unique_ptr<QWidget> window;
    DataRoute* route = nullptr;
};

TEST_F(DataGridDialogsLive, TheSheetMenuEditsTheSheetOnTheService) {
    ASSERT_TRUE(sheet("NOTES"));
    bool done = false;
    // The lambda captures nothing and takes all it needs as parameters, which are copied into the
    // coroutine's frame. Captures would live in the lambda object, a temporary gone at the end of
    // this statement while the coroutine is still waiting for the dialog.
    spawn([](DataRouteWidgetState* state, grid::SheetPtr s, bool* flag) -> Task<void> {
        co_await state->onEditSheet(s);
        *flag = true;
    }(route->state(), sheet("NOTES"), &done));
    auto* editor = shown<SheetEditor>("sheetEditor");
    ASSERT_TRUE(editor);
    editor->labelField()->setText("Remarques");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    // Allows 30 seconds (3000 turns of 10 ms), more than the 20 second limit given to the clients,
    // so a slow call can end before the test gives up.
    for (int i = 0; i < 3000 && !done; ++i) processEventsFor(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(serviceSchema().descriptors.at("NOTES").label, "Remarques");
}

TEST_F(DataGridDialogsLive, TheAddSheetMenuCreatesAnEmptySheetOnTheService) {
    bool done = false;
    spawn([](DataRouteWidgetState* state, bool* flag) -> Task<void> {
        // These are locals of the coroutine, so they stay alive across the `co_await` until the
        // handler has finished.
        const grid::SheetList noSheets;
        const grid::SheetPtr noCurrent;
        const grid::Notify noNotify;
        co_await state->onAddSheet(noSheets, noCurrent, noNotify);
        *flag = true;
    }(route->state(), &done));
    auto* choice = shown<QPushButton>("createEmptySheet");
    ASSERT_TRUE(choice);
    // The choice is a dialog named after what it does, with a way out.
    EXPECT_EQ(choice->window()->windowTitle(), "New sheet");
    ASSERT_TRUE(shown<QPushButton>("addSheetCancel"));
    choice->click();
    auto* dialog = shown<CreateEmptySheetDialog>("createEmptySheetDialog");
    ASSERT_TRUE(dialog);
    QTest::keyClicks(dialog->labelField()->edit(), "Devis 2027");
    QTest::keyClick(dialog->labelField()->edit(), Qt::Key_Return);
    for (int i = 0; i < 3000 && !done; ++i) processEventsFor(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    const MetaDatas schema = serviceSchema();
    // The code is derived from the label: "Devis 2027" becomes DEVIS_2027, in capitals with the
    // space turned into an underscore.
    ASSERT_TRUE(schema.descriptors.contains("DEVIS_2027"));
    EXPECT_EQ(schema.descriptors.at("DEVIS_2027").label, "Devis 2027");
    // The route must know the new sheet too, without being reloaded by the test.
    EXPECT_TRUE(sheet("DEVIS_2027"));
}

TEST_F(DataGridDialogsLive, TheAddSheetChoiceCancelsWithoutAddingAnything) {
    const qsizetype before = serviceSchema().descriptors.size();
    // One round cancels with the button and the next with Escape; both must let the handler
    // finish.
    for (const bool byKey : {false, true}) {
        bool done = false;
        spawn([](DataRouteWidgetState* state, bool* flag) -> Task<void> {
            const grid::SheetList noSheets;
            const grid::SheetPtr noCurrent;
            const grid::Notify noNotify;
            co_await state->onAddSheet(noSheets, noCurrent, noNotify);
            *flag = true;
        }(route->state(), &done));
        auto* cancel = shown<QPushButton>("addSheetCancel");
        ASSERT_TRUE(cancel);
        if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty() && !byKey) {
            processEventsFor(std::chrono::milliseconds(50));
            cancel->window()->grab().save(dir + QStringLiteral("/add_sheet_choice_en.png"));
        }
        if (byKey)
            QTest::keyClick(cancel->window(), Qt::Key_Escape);
        else
            cancel->click();
        for (int i = 0; i < 3000 && !done; ++i) processEventsFor(std::chrono::milliseconds(10));
        ASSERT_TRUE(done);
        // An answered choice may still exist as a child of the window, so the check is that none
        // is visible, not that none is left.
        for (QWidget* left : window->findChildren<QWidget*>("addSheetChoices")) EXPECT_FALSE(left->isVisible());
    }
    EXPECT_EQ(serviceSchema().descriptors.size(), before);
    // The same choice in French, for a person to look at.
    if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty()) {
        // Installed before the handler is spawned, so the choice opened below is built with the
        // French texts.
        AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsFr>());
        bool done = false;
        spawn([](DataRouteWidgetState* state, bool* flag) -> Task<void> {
            const grid::SheetList noSheets;
            const grid::SheetPtr noCurrent;
            const grid::Notify noNotify;
            co_await state->onAddSheet(noSheets, noCurrent, noNotify);
            *flag = true;
        }(route->state(), &done));
        auto* cancel = shown<QPushButton>("addSheetCancel");
        ASSERT_TRUE(cancel);
        processEventsFor(std::chrono::milliseconds(50));
        cancel->window()->grab().save(dir + QStringLiteral("/add_sheet_choice_fr.png"));
        cancel->click();
        for (int i = 0; i < 3000 && !done; ++i) processEventsFor(std::chrono::milliseconds(10));
        ASSERT_TRUE(done);
    }
}

TEST_F(DataGridDialogsLive, NoBusyVeilWaitsBehindTheColumnDialogs) {
    ASSERT_TRUE(sheet("NOTES"));
    // The veil comes from a timer started with each update; while the user answers a dialog
    // nothing loads, so no timer runs for it.
    const auto veilTimerRuns = [this] {
        // The veil's timer is known only by its traits: a direct child of the state, single-shot,
        // 2000 ms, active. If the route's delay changes, change this number with it, or the lambda
        // no longer recognises the timer.
        for (QTimer* timer : route->state()->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
            if (timer->isSingleShot() && timer->interval() == 2000 && timer->isActive()) return true;
        return false;
    };
    for (const bool editing : {false, true}) {
        bool done = false;
        spawn([](DataRouteWidgetState* state, grid::SheetPtr s, bool edit, bool* flag) -> Task<void> {
            const grid::SheetList noSheets;
            const grid::Notify noNotify;
            if (edit)
                co_await state->onColumnEdited(noSheets, s, 0, noNotify);
            else
                co_await state->onColumnAdded(noSheets, s, 0, noNotify);
            *flag = true;
        }(route->state(), sheet("NOTES"), editing, &done));
        auto* dialog = shown<ColumnSettingsDialog>("columnSettingsDialog");
        ASSERT_TRUE(dialog);
        // Gives the handler a few turns of the event loop with the dialog open, so that a timer
        // started just after opening would be seen.
        processEventsFor(std::chrono::milliseconds(20));
        EXPECT_FALSE(veilTimerRuns()) << (editing ? "edit" : "add");
        EXPECT_FALSE(route->state()->busy());
        // Rejecting the dialog is what lets the handler end; the route must then not be left busy
        // either.
        dialog->reject();
        for (int i = 0; i < 3000 && !done; ++i) processEventsFor(std::chrono::milliseconds(10));
        ASSERT_TRUE(done);
        EXPECT_FALSE(route->state()->busy());
    }
}

}  // namespace
}  // namespace gridlark::test

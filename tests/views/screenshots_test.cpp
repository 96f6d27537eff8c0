// Pictures of the view lists and row forms on the demo spreadsheet of the local service, for
// looking at them (English and French). Run on demand with GRIDLARK_SCREENSHOT_DIR set and the
// options --gtest_also_run_disabled_tests and --gtest_filter='*FormsAndViewsScreenshots*'.
#include "forms/form.h"
#include "forms/form_route.h"
#include "forms/forms_support.h"
#include "forms/reference_dialog.h"
#include "l10n/app_localizations.h"
#include "locations/annotated_picture.h"
#include "locations/location_seams_install.h"
#include "platform/preferences.h"
#include "store/annotations/annotation_loader.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "support/live_demo.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "ui/snack_bar_host.h"
#include "views/editor/views_editor.h"
#include "views/layouts/table_layout.h"
#include "views/list_route.h"
#include "views/my_custom_list.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

namespace gridlark::test {
namespace screenshots_test {

class FormsAndViewsScreenshots : public ::testing::Test {
protected:
    // The address is stored and the URL service reset before signing in. A failed assertion
    // returns from here early and leaves the store null.
    void SetUp() override {
        Preferences::setString(UrlService::kAddressSetting, server.origin());
        UrlService::_instance().resetForTests();
        demo = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
        spreadsheetId = spreadsheetIdNamed(server, demo, QStringLiteral("Démo : inventaire"));
        ASSERT_NE(spreadsheetId, 0);
        front = openLiveStore(demo, spreadsheetId);
        // Answers yes for every spreadsheet, so the pictures can show the editing controls.
        setUserRoleProvider([](const QString&) { return true; });
        installLocationSeams();
    }
    // Runs even when SetUp or the test stopped early, hence the null checks on the store. Clearing
    // the push handler matters then, because the test's handler refers to local variables that no
    // longer exist.
    void TearDown() override {
        setUserRoleProvider({});
        setPushHandler({});
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
    }

    // Declared first and so destroyed last: the session and the store go while the server still
    // exists.
    TestServer server{TestServerOptions{.seed = "demo"}};
    ServerSession demo;
    qint64 spreadsheetId = 0;
    std::shared_ptr<FrontStore> front;
};

// Goes through two languages and two window sizes, four passes in all, against the same server and
// store. Edits made in one pass are therefore still there in the next. The assertions mostly guard
// the steps that follow; the pictures themselves are not compared with anything.
TEST_F(FormsAndViewsScreenshots, DISABLED_ListsFormsAndDialogs) {
    const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR", QStringLiteral("/tmp"));
    QDir().mkpath(dir);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        for (const QSize size : {QSize(1280, 800), QSize(480, 700)}) {
            // Keeps the four passes from overwriting each other's files: French at 480 wide gives
            // "fr_narrow", at 1280 wide just "fr".
            const QString suffix = language + (size.width() < 600 ? QStringLiteral("_narrow") : QString());
            QWidget window;
            window.resize(size);
            if (language == QLatin1String("fr"))
                AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
            else
                AppLocalizations::install(&window, std::make_shared<AppLocalizationsEn>());
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            SnackBarHost::install(&window);
            QList<RoutePage*> stack;
            // Takes the place of the application's navigation: a pushed page covers the whole
            // window, above the list, and the task returned lasts until the page is popped. It
            // captures this pass's variables by reference, so it must be cleared before they go
            // out of scope.
            setPushHandler([&](QWidget*, RoutePage* page) -> Task<QVariant> {
                page->setParent(&window);
                page->setGeometry(window.rect());
                page->show();
                page->raise();
                stack.append(page);
                return awaitPopped(page);
            });
            // Opened without waiting for the page's end.
            auto open = [](QWidget* from, RoutePage* page) {
                // The page and its origin are passed as parameters, not captured: a coroutine
                // keeps its parameters in its own frame, while captures would die with this
                // temporary lambda at the end of the statement.
                spawn([](QWidget* from, RoutePage* page) -> Task<void> { co_await pushRoute(from, page); }(from, page));
            };
            // Events run for 300 ms before the grab so that pending layout and painting can
            // settle. The name "list" in the narrow English pass gives forms_list_en_narrow.png.
            auto shoot = [&](const QString& name) {
                processEventsFor(std::chrono::milliseconds(300));
                window.grab().save(dir + QStringLiteral("/forms_%1_%2.png").arg(name, suffix));
            };
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

            // A main view.
            auto* list = new ListRoute(front, QStringLiteral("Objets"), std::nullopt, 0, Context{}, &window);
            layout->addWidget(list);
            ASSERT_TRUE(eventually([&] { return list->list()->state()->loaded; }));
            shoot(QStringLiteral("list"));
            list->list()->state()->table()->openStrip(0);
            shoot(QStringLiteral("list_swiped"));
            // Closes the strip so that it does not show in the pictures that follow.
            list->list()->state()->table()->closeAll();
            // A search that finds nothing.
            MyCustomListState* listState = list->list()->state();
            listState->searchField()->setText(QStringLiteral("zzzz"));
            // The search takes effect later, so both the empty state and its end are waited for.
            // The rows must be back before the keyboard steps use the table.
            ASSERT_TRUE(eventually([&] { return listState->showsEmptyState(); }));
            shoot(QStringLiteral("list_nothing_found"));
            listState->searchField()->clear();
            ASSERT_TRUE(eventually([&] { return !listState->showsEmptyState(); }));
            // The keys: Tab into the table, Down, Right; the row's menu; Tab to the add button.
            TableLayoutView* table = listState->table();
            // The reason tells Qt the focus came by keyboard, which widgets may draw differently
            // from a mouse click.
            table->setFocus(Qt::TabFocusReason);
            QTest::keyClick(table, Qt::Key_Down);
            shoot(QStringLiteral("list_keys_row"));
            QTest::keyClick(table, Qt::Key_Right);
            QTest::keyClick(table, Qt::Key_Right);
            shoot(QStringLiteral("list_keys_strip"));
            QTest::keyClick(table, Qt::Key_Escape);
            QTest::keyClick(table, Qt::Key_Menu);
            // The menu pointer can still be null after the key press, so it is tested before its
            // visibility.
            ASSERT_TRUE(eventually([&] { return table->rowMenu() && table->rowMenu()->isVisible(); }));
            processEventsFor(std::chrono::milliseconds(300));
            {
                // The menu is a window of its own: drawn over the list's picture where it shows.
                QPixmap picture = window.grab();
                QPainter painter(&picture);
                // A menu's position is in screen coordinates and the picture's in window
                // coordinates. With the window's content at (100, 50), a menu at (300, 250) is
                // drawn at (200, 200).
                painter.drawPixmap(window.mapFromGlobal(table->rowMenu()->pos()), table->rowMenu()->grab());
                // The painter has to let go of the picture before it is saved.
                painter.end();
                picture.save(dir + QStringLiteral("/forms_list_row_menu_%1.png").arg(suffix));
            }
            table->rowMenu()->close();
            listState->floatingButton()->setFocus(Qt::TabFocusReason);
            shoot(QStringLiteral("list_keys_add_button"));

            // A room's form, editable, and a new item's form.
            const auto rooms = front->getDatas(QStringLiteral("ROOMS"));
            ASSERT_TRUE(rooms && !rooms->datas.isEmpty());
            const QString room = rooms->datas.first().at(QStringLiteral("ID")).rawValue();
            {
                // The room's marker moved on its plan shown full size, as on the locations page.
                const std::optional<RowOnMap> onMap =
                    waitTask(AnnotationLoader::mapOfRow(front, QStringLiteral("ROOMS"), room));
                // The marker's plan and point are both read from this value below, so a room
                // without a place ends the test here.
                ASSERT_TRUE(onMap);
                AnnotatedPicture::Config config = AnnotatedPicture::fullSize();
                config.bytes = waitTask(AnnotationLoader::pictureOf(front, onMap->map, std::nullopt));
                std::optional<AnnotationPoint> moved;
                // The marker starts at its stored point, which in later passes is where the
                // previous pass left it.
                config.current = onMap->point;
                config.onChanged = [&](AnnotationPoint p) { moved = p; };
                AnnotatedPicture page(config);
                page.resize(1200, 800);
                page.show();
                ASSERT_TRUE(eventually([&] { return page.isReady(); }));
                // Asked for only once the picture is ready, because the conversion to widget
                // coordinates depends on how the picture is laid out.
                const QPoint from = page.widgetPointOf(onMap->point.x(), onMap->point.y()).toPoint();
                // A drag in two steps ending 40 pixels right and 20 down. Each change overwrites
                // the stored point, so the last one reported is the one saved.
                QTest::mousePress(&page, Qt::LeftButton, {}, from);
                QTest::mouseMove(&page, from + QPoint(20, 10));
                QTest::mouseMove(&page, from + QPoint(40, 20));
                QTest::mouseRelease(&page, Qt::LeftButton, {}, from + QPoint(40, 20));
                ASSERT_TRUE(moved);
                // Carries the row's ID and the new marker only; the ID tells which room to change.
                RowValues values;
                values.insert_or_assign(QStringLiteral("ID"), room);
                values.insert_or_assign(QStringLiteral("SPOT"), moved->encode());
                waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("ROOMS"), values)));
            }
            // Made without a parent, since the push handler places it in the window. The true
            // after the row's ID opens it for editing; the item's form below passes false and
            // opens for reading.
            auto* roomForm = new FormRoute(
                FormRoute::Fields{front, {}, QStringLiteral("ROOMS"), room, true, nullptr, std::nullopt, false});
            open(list, roomForm);
            ASSERT_TRUE(eventually([&] { return roomForm->form()->state()->topBar() != nullptr; }));
            shoot(QStringLiteral("room_edit"));
            // Started without waiting, because the test itself has to find and close the dialog
            // that this call opens.
            spawn(roomForm->form()->state()->searchReference(QStringLiteral("BUILDING")));
            ReferenceDialog* dialog = nullptr;
            ASSERT_TRUE(eventually([&] { return (dialog = window.findChild<ReferenceDialog*>()) != nullptr; }));
            processEventsFor(std::chrono::milliseconds(300));
            // The dialog is a window of its own and would be missing from a picture of the main
            // window, so it is grabbed directly.
            dialog->grab().save(dir + QStringLiteral("/forms_reference_dialog_%1.png").arg(suffix));
            // Closed before its form is popped, so the search ends while the form is still there.
            dialog->reject();
            roomForm->pop();

            const auto items = front->getDatas(QStringLiteral("ITEMS"));
            ASSERT_TRUE(items && !items->datas.isEmpty());
            const QString item = items->datas.first().at(QStringLiteral("ID")).rawValue();
            auto* itemForm = new FormRoute(
                FormRoute::Fields{front, {}, QStringLiteral("ITEMS"), item, false, nullptr, std::nullopt, false});
            open(list, itemForm);
            ASSERT_TRUE(eventually([&] { return itemForm->form()->state()->topBar() != nullptr; }));
            shoot(QStringLiteral("item_read"));
            itemForm->pop();

            // No row ID means a new item. Saving it at once, with nothing filled in, brings up the
            // state for the picture of an invalid form.
            auto* newItem = new FormRoute(FormRoute::Fields{
                front, {}, QStringLiteral("ITEMS"), std::nullopt, true, nullptr, std::nullopt, false});
            open(list, newItem);
            ASSERT_TRUE(eventually([&] { return newItem->form()->state()->topBar() != nullptr; }));
            QTest::mouseClick(newItem->form()->state()->button(QStringLiteral("formSave")), Qt::LeftButton);
            shoot(QStringLiteral("item_new_invalid"));
            newItem->pop();

            // The views editor.
            auto* views = new EditViewsPage(waitTask(front->getMetadatas()), front);
            open(list, views);
            shoot(QStringLiteral("views_editor"));
            {
                const auto meta = waitTask(front->getMetadatas());
                // Lives on the stack inside this block, so it is destroyed before its parent
                // window, which would otherwise try to delete it. It is shown without its own
                // event loop so that the test keeps running.
                ViewEditor viewDialog(meta->forms.value(0), meta, std::nullopt, front, &window);
                viewDialog.resize(700, 700);
                viewDialog.show();
                processEventsFor(std::chrono::milliseconds(300));
                viewDialog.grab().save(dir + QStringLiteral("/forms_view_dialog_%1.png").arg(suffix));
            }
            views->pop();
            // Lets the tasks waiting on popped pages finish while the window and the handler's
            // captured variables still exist.
            processEventsFor(std::chrono::milliseconds(50));
            setPushHandler({});
        }
    }
}

}  // namespace
}  // namespace gridlark::test

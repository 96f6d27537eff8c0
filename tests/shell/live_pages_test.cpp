// The account and spreadsheet pages against the real local service.
#include "admin/users_admin_page.h"
#include "platform/environment.h"
#include "platform/preferences.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "utils/home_screen_notices.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "ui/confirm_dialog.h"
#include "app/main_window.h"
#include "l10n/app_localizations.h"
#include "ui/navigator.h"
#include "shell/permission_page.h"
#include "shell/versions_page.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSet>
#include <QToolButton>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

namespace live_pages_test {

using namespace gridlark;
using gridlark::test::ServerSession;
using gridlark::test::TestServer;
using gridlark::test::TestServerOptions;

namespace {

// Drives the users, permissions and versions pages in a real window against a local service
// started anew for each LivePages test. A test prepares users or spreadsheets through the server,
// pushes a page and then waits: with waitTask where it holds the task of the operation, with
// eventually where the page works on its own. Answers to confirmations are queued in
// scriptedConfirmations before the action that asks. The users' list is checked by comparing
// shownRows, read from the view, with expectedRows, built from the users the page has loaded.
// UsersRows alone needs neither window nor service.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // A monotonic timer where the system has one, independent of the application's Clock, which
    // one test below replaces.
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) processEventsFor(std::chrono::milliseconds(5));
    // Asked once more after the loop, so a condition that came true in the last turn still counts.
    // The condition therefore runs at least twice and must bear repeating.
    return done();
}

// Gives each test its own server and window, and builds signed-in accounts straight from a server
// session, without the sign-in dialog.
class LivePages : public ::testing::Test {
protected:
    // Preferences, the address service, the notices and the scripted confirmations outlive a
    // single test, so each is reset here. The address is stored after the preferences are cleared,
    // as clearing would remove it.
    void SetUp() override {
        Preferences::clearForTests();
        Preferences::setString(UrlService::kAddressSetting, server.origin());
        UrlService::_instance().resetForTests();
        HomeScreenNotices::install(nullptr);
        scriptedConfirmations() = {};
        window.resize(1280, 800);
        window.show();
    }
    // Leaves no unused answer or unread request for a test that runs afterwards.
    void TearDown() override { scriptedConfirmations() = {}; }

    // An empty role is passed on as no role at all rather than as an empty text. The tests of the
    // users page give ROLE_ADMIN; the others leave it out.
    std::shared_ptr<CloudAccount> accountOf(const ServerSession& session, const QString& role = {}) {
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(session.token, session.username, session.email,
                         role.isEmpty() ? std::nullopt : std::optional<QString>(role));
        return std::make_shared<CloudAccount>(session.email, sign);
    }
    std::shared_ptr<CloudBackStore> backStoreOf(const ServerSession& session) {
        auto global = std::make_shared<BackStoreGlobalState>();
        // Online state and account are set before the store is built on them.
        global->online = true;
        global->account = accountOf(session);
        return std::make_shared<CloudBackStore>(global);
    }
    template <typename Page>
    Page* push(Page* page) {
        // The push runs as a task of its own, so the test can work with the page without waiting
        // for that task to end. Navigator and page are parameters, not captures, because the
        // coroutine's frame must keep them.
        spawn([](Navigator* nav, QWidget* p) -> Task<void> { co_await nav->push(p); }(window.navigator(), page));
        processEventsFor(std::chrono::milliseconds(20));
        return page;
    }

    // Declared before the window and so destroyed after it: the service is still there while the
    // window and its pages are taken down.
    TestServer server{TestServerOptions{.seed = "users"}};
    MainWindow window{QStringLiteral("en")};
};

}  // namespace

TEST_F(LivePages, AnAdministratorPagesAndFiltersUsersAndOnlyTheNewestListingShows) {
    // The number is padded to two digits, giving member00 to member22, so the order of the names
    // is also that of the numbers.
    for (int i = 0; i < 23; ++i) server.createUser(QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0')));
    server.createUser(QStringLiteral("zoe"));
    auto* page = push(new UsersAdminPage(accountOf(server.admin(), QStringLiteral("ROLE_ADMIN"))));
    ASSERT_TRUE(eventually([&] { return !page->loading() && !page->users().isEmpty(); }));
    // The first listing holds one page of 20, while total counts all 26 users.
    EXPECT_EQ(page->users().size(), 20);
    EXPECT_EQ(page->total(), 26);  // administrator, demo and the 24 made here
    EXPECT_TRUE(page->hasMore());
    waitTask(page->loadMoreUsers());
    // The second page brings the remaining 6, after which nothing more can be loaded. Page numbers
    // count from zero, hence 1 below.
    EXPECT_EQ(page->users().size(), 26);
    EXPECT_EQ(page->pageNumber(), 1);
    EXPECT_FALSE(page->hasMore());

    // A slow listing under the old filter answers after the new one: its page is not shown.
    server.injectFault("GET", "/v1/users.*", 1, 0, 600);
    auto* filter = page->findChild<QLineEdit*>(QStringLiteral("usersFilter"));
    filter->setText(QStringLiteral("member"));
    // Called directly so that the request for "member" goes out without waiting for the pause in
    // typing.
    page->applyFilter();
    filter->setText(QStringLiteral("zoe"));
    page->applyFilter();
    // "member" matches 23 users and would fill a page of 20, so a single row can only belong to
    // the new filter.
    ASSERT_TRUE(eventually([&] { return !page->loading() && page->users().size() == 1; }));
    // Longer than the 600 given to the delayed listing, so its answer has had time to arrive. The
    // checks after it would then see 20 rows if the old page had replaced the new one.
    processEventsFor(std::chrono::milliseconds(800));
    ASSERT_EQ(page->users().size(), 1);
    EXPECT_TRUE(page->users()[0].username.startsWith(QStringLiteral("zoe")));
    EXPECT_EQ(page->appliedFilter(), QStringLiteral("zoe"));
}

// The filter applies after a pause in typing. A wall clock set back meanwhile (by hand, or by a
// time correction) neither holds it back for the hour it went back nor applies it before the pause.
TEST_F(LivePages, TheUsersFilterAppliesAfterAPauseInTypingWhateverTheWallClockDoes) {
    server.createUser(QStringLiteral("zoe"));
    auto* page = push(new UsersAdminPage(accountOf(server.admin(), QStringLiteral("ROLE_ADMIN"))));
    ASSERT_TRUE(eventually([&] { return !page->loading() && !page->users().isEmpty(); }));
    // Only the time of day is shifted; sleeping is passed on to the system clock, so pauses keep
    // their real length.
    struct SetBack : Clock {
        Task<void> sleep(std::chrono::milliseconds duration) override { return systemClock()->sleep(duration); }
        qint64 nowMs() const override { return systemClock()->nowMs() + offset; }
        qint64 offset = 0;
    };
    const auto clock = std::make_shared<SetBack>();
    // Installed before the text is typed, so that the pause starts on this clock.
    setClock(clock);
    // A failed ASSERT returns from the test at once; the guard puts the usual clock back in that
    // case too.
    const auto restore = qScopeGuard([] { setClock(nullptr); });
    page->findChild<QLineEdit*>(QStringLiteral("usersFilter"))->setText(QStringLiteral("zoe"));
    // No events have been processed since the text was set, so the filter must not have been
    // applied yet.
    EXPECT_EQ(page->appliedFilter(), QString());
    // One hour back, 3,600 seconds of 1,000 ms, while the pause is still running.
    clock->offset = -3'600'000;
    // eventually gives up after 15 seconds, so a filter that waited for the clock to catch up with
    // the lost hour would fail here.
    ASSERT_TRUE(eventually([&] { return page->appliedFilter() == QStringLiteral("zoe") && !page->loading(); }));
    ASSERT_EQ(page->users().size(), 1);
    EXPECT_TRUE(page->users()[0].username.startsWith(QStringLiteral("zoe")));
}

QListView* usersList(UsersAdminPage* page) { return page->findChild<QListView*>(QStringLiteral("usersList")); }

// Each row of the users' list as a screen reader reads it (the name the list gives the row's
// accessible item); the loading row as "loading".
QStringList shownRows(UsersAdminPage* page) {
    QListView* list = usersList(page);
    QStringList rows;
    for (int i = 0; i < list->model()->rowCount(); ++i) {
        // Null for a row that has no widget of its own; such a row is read through its accessible
        // text below.
        QWidget* widget = list->indexWidget(list->model()->index(i, 0));
        if (widget && widget->objectName() == QStringLiteral("usersLoading"))
            rows << QStringLiteral("loading");
        else
            rows << list->model()->data(list->model()->index(i, 0), Qt::AccessibleTextRole).toString();
    }
    // Nothing but the loading bar lies over the rows.
    for (QWidget* child : list->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible() && child->objectName() != QStringLiteral("usersLoading"))
            rows << QStringLiteral("<stray widget>");
    // A stray widget has added an entry of its own, so the comparison with expectedRows fails and
    // shows it.
    return rows;
}

// The rows a page showing its loaded users from scratch has, in the page's language: the texts of
// each user's tile in reading order.
QStringList expectedRows(UsersAdminPage* page) {
    // Taken from the page, not from a fixed language, so the same function serves the English and
    // the French window.
    const AppLocalizations& loc = *AppLocalizations::of(page);
    QStringList rows;
    for (const User& user : page->users()) {
        // The order matters, since the joined text is compared as a whole: address, user name,
        // role, then the creation date if there is one.
        QStringList texts{user.email, user.username,
                          user.role == QStringLiteral("ROLE_ADMIN") ? loc.roleAdmin() : loc.settingsUser()};
        if (user.createdAt)
            texts << loc.usersCreated() + QStringLiteral(": ") + UsersAdminPage::dateText(user.createdAt);
        rows << texts.join(QStringLiteral(", "));
    }
    // The loading row comes after the users, as the last row of the list.
    if (page->loading()) rows << QStringLiteral("loading");
    return rows;
}

QDialog* visibleDialog(const QString& name) {
    // Dialogs are windows of their own, so they are sought among the application's top-level
    // widgets. Hidden ones are passed over, as a closed dialog may still exist.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->objectName() == name) return d;
    return nullptr;
}

// Waits up to the 15 seconds of eventually and gives null if the dialog does not come, so callers
// check the result before using it.
QDialog* shownDialog(const QString& name) {
    QDialog* shown = nullptr;
    eventually([&] { return (shown = visibleDialog(name)) != nullptr; });
    return shown;
}

// Activating each row opens the details of that row's user, titled with the address.
void expectRowsOpenTheirUsers(UsersAdminPage* page, const QList<int>& rowsToTry) {
    QListView* list = usersList(page);
    for (const int row : rowsToTry) {
        SCOPED_TRACE(row);
        // Keeps a row that was not loaded from reading past the end of the users.
        ASSERT_LT(row, page->users().size());
        // The signal is raised directly, so this checks which user a row stands for, not the
        // handling of mouse or keys; a later test covers that.
        emit list->activated(list->model()->index(row, 0));
        QDialog* shown = shownDialog(QStringLiteral("userDetails"));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->windowTitle(), page->users()[row].email);
        shown->accept();
        // The next row's dialog has the same object name, so this one must be gone or it would be
        // found again in its place.
        ASSERT_TRUE(eventually([&] { return !shown->isVisible(); }));
    }
}

TEST_F(LivePages, UsersListShowsEveryLoadedUserOnceInOrderThroughPagesRefreshFilterAndLanguage) {
    // With the administrator and demo this makes 45 users, listed in pages of 20, 20 and 5.
    for (int i = 0; i < 43; ++i) server.createUser(QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0')));
    const auto account = accountOf(server.admin(), QStringLiteral("ROLE_ADMIN"));
    auto* page = push(new UsersAdminPage(account));
    ASSERT_TRUE(eventually([&] { return !page->loading() && !page->users().isEmpty(); }));
    EXPECT_EQ(shownRows(page), expectedRows(page));

    // Pages added while scrolling: the place in the list and the selection stay where the user left them.
    QListView* list = usersList(page);
    list->setCurrentIndex(list->model()->index(3, 0));
    // Halfway down, so that a jump to either end when rows are added would change the value.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    const int place = list->verticalScrollBar()->value();
    // At zero the check that the place is kept would also pass for a list that had jumped to the
    // top.
    ASSERT_GT(place, 0);
    waitTask(page->loadMoreUsers());
    ASSERT_EQ(page->users().size(), 40);
    EXPECT_EQ(list->verticalScrollBar()->value(), place);
    EXPECT_EQ(list->currentIndex().row(), 3);
    EXPECT_EQ(shownRows(page), expectedRows(page));
    waitTask(page->loadMoreUsers());
    ASSERT_EQ(page->users().size(), 45);
    EXPECT_EQ(shownRows(page), expectedRows(page));
    // The first row, both sides of the border between the first two pages (19 and 20), the end of
    // the second page (39) and the last of the 45 users (44).
    expectRowsOpenTheirUsers(page, {0, 19, 20, 39, 44});

    // A refresh after a user was added shows the new first page alone, the newcomer in its place.
    server.createUser(QStringLiteral("aaron"));
    waitTask(page->refreshUsers());
    // Two further pages had been loaded; the refresh drops them and leaves the first 20 only.
    ASSERT_EQ(page->users().size(), 20);
    EXPECT_EQ(shownRows(page), expectedRows(page));
    expectRowsOpenTheirUsers(page, {0, 19});

    // A filter replaces the list; one matching nothing leaves the empty state and its text.
    auto* filter = page->findChild<QLineEdit*>(QStringLiteral("usersFilter"));
    filter->setText(QStringLiteral("member1"));
    page->applyFilter();
    // "member1" matches member10 to member19, ten users; member01 does not contain it.
    ASSERT_TRUE(eventually([&] { return !page->loading() && page->users().size() == 10; }));
    EXPECT_EQ(shownRows(page), expectedRows(page));
    // isVisibleTo asks whether the label would show whenever the page does, so the state of the
    // window itself does not matter.
    EXPECT_TRUE(page->findChild<QLabel*>(QStringLiteral("usersFiltered"))->isVisibleTo(page));
    expectRowsOpenTheirUsers(page, {9});
    filter->setText(QStringLiteral("nobody-by-this-name"));
    page->applyFilter();
    ASSERT_TRUE(eventually([&] { return !page->loading() && page->users().isEmpty(); }));
    auto* empty = page->findChild<QLabel*>(QStringLiteral("usersEmpty"));
    EXPECT_TRUE(empty->isVisibleTo(page));
    EXPECT_EQ(empty->text(), AppLocalizations::of(page)->usersNoMatch());
    if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty())
        window.grab().save(dir + QStringLiteral("/users_en_nomatch.png"));
    filter->setText(QString());
    page->applyFilter();
    // Clearing the filter starts again with a first page of 20, not with the rows loaded before
    // filtering.
    ASSERT_TRUE(eventually([&] { return !page->loading() && page->users().size() == 20; }));
    EXPECT_FALSE(page->findChild<QLabel*>(QStringLiteral("usersFiltered"))->isVisibleTo(page));
    waitTask(page->loadMoreUsers());
    EXPECT_EQ(shownRows(page), expectedRows(page));
    // Row 25 lies on the second page, loaded after the filter was removed.
    expectRowsOpenTheirUsers(page, {25});

    // The same list in a French window, pages added alike.
    MainWindow french{QStringLiteral("fr")};
    french.resize(1280, 800);
    french.show();
    // The same account in a second window, so only the language differs between the two pages.
    auto* frenchPage = new UsersAdminPage(account);
    spawn([](Navigator* nav, QWidget* p) -> Task<void> { co_await nav->push(p); }(french.navigator(), frenchPage));
    ASSERT_TRUE(eventually([&] { return !frenchPage->loading() && !frenchPage->users().isEmpty(); }));
    waitTask(frenchPage->loadMoreUsers());
    ASSERT_EQ(frenchPage->users().size(), 40);
    EXPECT_EQ(shownRows(frenchPage), expectedRows(frenchPage));
    // Both pages hold 40 users by now. This shows that the texts of the rows do follow the
    // language, which two equal comparisons would not prove.
    EXPECT_NE(shownRows(frenchPage), shownRows(page));
    // Pictures are taken only when a directory is given; an ordinary run skips the whole block.
    if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty()) {
        window.grab().save(dir + QStringLiteral("/users_en.png"));
        french.grab().save(dir + QStringLiteral("/users_fr.png"));
        // The current row with the keyboard in the list, then the mouse over a row and over a
        // row's button.
        for (MainWindow* shown : {&window, &french}) {
            const QString name = dir + (shown == &window ? QStringLiteral("/users_en") : QStringLiteral("/users_fr"));
            auto* shownList = shown->findChild<QListView*>(QStringLiteral("usersList"));
            shown->activateWindow();
            shownList->setFocus();
            shownList->setCurrentIndex(shownList->model()->index(1, 0));
            // Lets focus and current row be painted before the picture is taken; the moves of the
            // mouse below are followed by the same pause.
            processEventsFor(std::chrono::milliseconds(50));
            shown->grab().save(name + QStringLiteral("_focus.png"));
            const QRect row = shownList->visualRect(shownList->model()->index(3, 0));
            QTest::mouseMove(shownList->viewport(), row.center());
            processEventsFor(std::chrono::milliseconds(50));
            shown->grab().save(name + QStringLiteral("_hover.png"));
            // 20 pixels from the right edge of the row, the same place where the next test presses
            // the delete button.
            QTest::mouseMove(shownList->viewport(), QPoint(row.right() - 20, row.center().y()));
            processEventsFor(std::chrono::milliseconds(50));
            shown->grab().save(name + QStringLiteral("_hover_button.png"));
            // Takes the pointer off the list, so that the hover does not remain in the narrow
            // pictures.
            QTest::mouseMove(shown, QPoint(5, 5));
        }
        for (MainWindow* shown : {&window, &french}) shown->resize(420, 800);
        processEventsFor(std::chrono::milliseconds(50));
        window.grab().save(dir + QStringLiteral("/users_en_narrow.png"));
        french.grab().save(dir + QStringLiteral("/users_fr_narrow.png"));
    }
}

// Each row's buttons act on that row's user, by the mouse and by the keyboard (Tab from the
// current row to its buttons, Space or Enter to press one), and leave the list's current row as it
// was; a click beside them makes the row current, and a double click opens its details.
TEST_F(LivePages, ARowsButtonsModifyAndDeleteItsOwnUserByMouseAndKeyboard) {
    // 25 users with the administrator and demo, so a second page has to be loaded before row 22
    // exists.
    for (int i = 0; i < 23; ++i) server.createUser(QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0')));
    auto* page = push(new UsersAdminPage(accountOf(server.admin(), QStringLiteral("ROLE_ADMIN"))));
    ASSERT_TRUE(eventually([&] { return !page->loading() && !page->users().isEmpty(); }));
    waitTask(page->loadMoreUsers());
    ASSERT_EQ(page->users().size(), 25);
    QListView* list = usersList(page);
    // The keyboard back in the list from the filter, the window active again after a dialog.
    auto focusList = [&] {
        // A widget has the keyboard focus only in an active window, and closing a dialog may have
        // left this one inactive.
        window.activateWindow();
        QTest::qWaitForWindowActive(&window);
        // Passing through the filter makes the list receive the focus anew; setFocus on a widget
        // that already has it would change nothing.
        page->findChild<QLineEdit*>(QStringLiteral("usersFilter"))->setFocus();
        list->setFocus();
        return list->hasFocus();
    };
    auto modifiedAddress = [&] {
        QDialog* dialog = shownDialog(QStringLiteral("modifyUserDialog"));
        // A text that cannot be an address makes the caller's comparison fail with a readable
        // message instead of using a null dialog.
        if (!dialog) return QStringLiteral("<no dialog>");
        const QString address = dialog->findChild<QLineEdit*>(QStringLiteral("userEmailField"))->text();
        // Rejected, so the user stays as it was for the steps that follow.
        dialog->reject();
        eventually([&] { return !dialog->isVisible(); });
        return address;
    };
    auto deletedAsked = [&] {
        eventually([&] { return !scriptedConfirmations().requests.isEmpty(); });
        // The request is taken out of the queue, so the next call sees only a newer one and the
        // check at the end of the test can expect none left. Without a request the empty text
        // fails the caller's check.
        const QString message = scriptedConfirmations().requests.isEmpty()
                                    ? QString()
                                    : scriptedConfirmations().requests.takeFirst().message;
        return message;
    };
    // One row from the first page and one from the second.
    for (const int row : {2, 22}) {
        SCOPED_TRACE(row);
        const User user = page->users()[row];
        list->scrollTo(list->model()->index(row, 0));
        // Another row is made current first, so that a button press that moved the current row
        // would be noticed.
        list->setCurrentIndex(list->model()->index(0, 0));
        processEventsFor(std::chrono::milliseconds(20));
        // Read after the events are processed, as the rectangle is in viewport coordinates and
        // changes with scrolling.
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        // The two buttons are hit by their distance from the right edge of the row: 50 pixels for
        // modifying, 20 for deleting.
        const QPoint editAt(rect.right() - 50, rect.center().y());
        const QPoint deleteAt(rect.right() - 20, rect.center().y());

        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, editAt);
        EXPECT_EQ(modifiedAddress(), user.email);
        // The answer is no, so nobody is deleted and the rows keep their users for the rest of the
        // loop.
        scriptedConfirmations().nextAnswers = {false};
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, deleteAt);
        EXPECT_TRUE(deletedAsked().contains(user.email));
        EXPECT_EQ(list->currentIndex().row(), 0);
        // A press on a button let go elsewhere does nothing.
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, editAt);
        QTest::mouseMove(list->viewport(), rect.center());
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, rect.center());
        processEventsFor(std::chrono::milliseconds(50));
        // Looks once, after a short pause; shownDialog would wait out its full limit for a dialog
        // that must not come.
        EXPECT_EQ(visibleDialog(QStringLiteral("modifyUserDialog")), nullptr);

        // Near the top of the row and halfway across, well away from both buttons.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(rect.center().x(), rect.top() + 5));
        EXPECT_EQ(list->currentIndex().row(), row);
        ASSERT_TRUE(focusList());
        // One Tab from the current row reaches the modify button; two, as further down, reach the
        // delete button.
        QTest::keyClick(list, Qt::Key_Tab);
        QTest::keyClick(list, Qt::Key_Space);
        EXPECT_EQ(modifiedAddress(), user.email);
        ASSERT_TRUE(focusList());
        QTest::keyClick(list, Qt::Key_Tab);
        QTest::keyClick(list, Qt::Key_Tab);
        scriptedConfirmations().nextAnswers = {false};
        QTest::keyClick(list, Qt::Key_Return);
        EXPECT_TRUE(deletedAsked().contains(user.email));
        // Back to the row: Enter opens its details.
        ASSERT_TRUE(focusList());
        QTest::keyClick(list, Qt::Key_Tab);
        QTest::keyClick(list, Qt::Key_Tab);
        // Two steps forward and two back must end on the row itself, so that Enter concerns the
        // row and not a button.
        QTest::keyClick(list, Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(list, Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_TRUE(list->hasFocus());
        QTest::keyClick(list, Qt::Key_Return);
        QDialog* details = shownDialog(QStringLiteral("userDetails"));
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(details->windowTitle(), user.email);
        details->accept();
        eventually([&] { return !details->isVisible(); });
    }
    // Each question was taken out by deletedAsked, so one left here would come from a step that
    // should not ask.
    EXPECT_TRUE(scriptedConfirmations().requests.isEmpty());
}

// The list finds each row's size from its texts' widths; a tile of the user laid out gives the same,
// whatever the texts' lengths and lines, the role, the creation date and the language.
TEST(UsersRows, AreAsLargeAsTheirUsersTilesLaidOut) {
    // A fixed time in UTC, so the test does not depend on the day it runs.
    const QDateTime created(QDate(2026, 3, 9), QTime(10, 30), Qt::UTC);
    QList<User> users;
    // A very short name, a long one, one with a line break, one with markup characters and an
    // empty one, each of which could make a measured size differ from a laid out one.
    const QStringList names{QStringLiteral("a"), QStringLiteral("Hélène-Françoise Dupré-Lefèvre de la Noë 100123"),
                            QStringLiteral("Zoë\nsur deux lignes"), QStringLiteral("<b>écrit</b> &amp; tel quel"),
                            QString()};
    const QStringList mails{QStringLiteral("z@x.io"),
                            QStringLiteral("member100123@ateliers-generaux-de-lorraine.example.com"),
                            QStringLiteral("deux\nlignes@example.com")};
    // Counts the users from 1: 5 names, 3 addresses, 2 roles, with and without a date, make 60
    // combinations.
    qint64 id = 0;
    for (const QString& name : names)
        for (const QString& mail : mails)
            for (const QString role : {QStringLiteral("ROLE_ADMIN"), QStringLiteral("ROLE_USER")})
                for (const bool withDate : {true, false})
                    users << User{++id, name, mail, role, withDate ? std::optional(created) : std::nullopt};
    for (const char* language : {"en", "fr"}) {
        SCOPED_TRACE(language);
        const auto loc = lookupAppLocalizations(QString::fromLatin1(language));
        // A second font size makes sure the sizes found follow the font given and do not merely
        // fit the application's own.
        for (const QFont& font : {QApplication::font(), QFont(QApplication::font().family(), 15)}) {
            // The last argument chooses the way: false finds the sizes from the text widths, true
            // lays out the tiles.
            const QList<QSize> found = UsersAdminPage::rowSizesOf(users, *loc, font, false);
            const QList<QSize> laidOut = UsersAdminPage::rowSizesOf(users, *loc, font, true);
            ASSERT_EQ(found.size(), users.size());
            for (qsizetype i = 0; i < users.size(); ++i)
                EXPECT_EQ(found[i], laidOut[i])
                    << users[i].username.toStdString() << " | " << users[i].email.toStdString() << " | "
                    << users[i].role.toStdString() << " | " << users[i].createdAt.has_value();
        }
    }
}

// A user name is whatever its user typed: the administrator's list and a user's details show it
// as written (as a screen reader reads it too), never as markup laid out.
TEST_F(LivePages, UserNamesShowAsWrittenInTheListAndTheDetails) {
    // The tags are left open on purpose of the check: shown as markup they would vanish from the
    // text, shown as written they stay in it.
    const QString name = QStringLiteral("<h1>Support <a href=\"#help\">sign in again");
    const nlohmann::json body{
        {"username", name.toStdString()}, {"email", "support@example.com"}, {"password", "user-password-1"}};
    // Posted directly, so that the user name can be this text while the address stays an ordinary
    // one.
    ASSERT_EQ(server.request("POST", "users", server.admin().token, body.dump()).status, 200);
    auto* page = push(new UsersAdminPage(accountOf(server.admin(), QStringLiteral("ROLE_ADMIN"))));
    page->findChild<QLineEdit*>(QStringLiteral("usersFilter"))->setText(QStringLiteral("support"));
    page->applyFilter();
    ASSERT_TRUE(eventually([&] { return !page->loading() && page->users().size() == 1; }));
    // Reads the label's accessible name, what a screen reader is given, rather than the text set
    // on it.
    auto shownAs = [](QLabel* label) { return QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name); };
    // The row also holds the address and the role, so the name is only sought within it.
    EXPECT_TRUE(eventually([&] { return shownRows(page).size() == 1 && shownRows(page)[0].contains(name); }))
        << shownRows(page).join(QStringLiteral(" | ")).toStdString();
    page->showUserDetails(page->users()[0]);
    QDialog* details = nullptr;
    ASSERT_TRUE(eventually([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("userDetails") && w->isVisible()) details = qobject_cast<QDialog*>(w);
        return details != nullptr;
    }));
    QStringList texts;
    for (QLabel* label : details->findChildren<QLabel*>()) texts << shownAs(label);
    // On a list of texts, contains compares whole entries: one label must carry exactly the name
    // and nothing else.
    EXPECT_TRUE(texts.contains(name)) << texts.join(QStringLiteral(" | ")).toStdString();
    details->accept();
}

TEST_F(LivePages, GrantAndRevokeAPermission) {
    const ServerSession owner = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    const qint64 id = server.createSpreadsheet(owner, QStringLiteral("Shared"));
    const ServerSession guest = server.createUser(QStringLiteral("guest"));
    auto* page = push(new PermissionPage(backStoreOf(owner), QString::number(id)));
    // permissions() has no value until a listing has arrived; only then does an empty list mean
    // that nobody has access.
    ASSERT_TRUE(eventually([&] { return page->permissions().has_value(); }));
    EXPECT_TRUE(page->permissions()->isEmpty());
    // A blank address sends nothing and shows nothing: the cursor goes back to the field.
    auto* email = page->findChild<QLineEdit*>(QStringLiteral("permissionEmail"));
    email->setText(QStringLiteral("   "));
    // Moves the focus away from the field first, so that finding it there afterwards is the work
    // of grantPermission.
    page->setFocus();
    waitTask(page->grantPermission());
    EXPECT_TRUE(page->permissions()->isEmpty());
    EXPECT_TRUE(page->errorText().isEmpty());
    // Asks the window for its focus widget, which is known even while the window is not the active
    // one.
    EXPECT_EQ(email->window()->focusWidget(), email);
    // The spaces in front must be gone from the address that is granted, as the comparison with
    // guest.email shows.
    page->findChild<QLineEdit*>(QStringLiteral("permissionEmail"))->setText(QStringLiteral("  ") + guest.email);
    waitTask(page->grantPermission());
    ASSERT_TRUE(page->permissions().has_value());
    ASSERT_EQ(page->permissions()->size(), 1);
    EXPECT_EQ(page->permissions()->at(0).email, guest.email);
    EXPECT_TRUE(page->findChild<QLineEdit*>(QStringLiteral("permissionEmail"))->text().isEmpty());

    // Used in order: the first revocation is refused and leaves the permission, the second is
    // confirmed and removes it.
    scriptedConfirmations().nextAnswers = {false, true};
    waitTask(page->revokePermission(page->permissions()->at(0)));
    EXPECT_EQ(page->permissions()->size(), 1);
    waitTask(page->revokePermission(page->permissions()->at(0)));
    EXPECT_TRUE(page->permissions()->isEmpty());
    EXPECT_TRUE(page->errorText().isEmpty());
}

// A list the service failed to give (an error status, or no answer at all) is said on the page
// with a button that asks for it again; once the service answers, the list shows and the failure
// and its button go.
TEST_F(LivePages, AListTheServiceFailedToGiveIsAskedAgainFromThePage) {
    const ServerSession owner = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    const qint64 id = server.createSpreadsheet(owner, QStringLiteral("Failing"));
    struct Case {
        const char* name;
        const char* path;
        // Zero stands for the cases without an error status, where drop is "before" and the
        // request gets no answer.
        int status;
        const char* drop;
    };
    const Case cases[] = {
        {"versions, 500", "/versions$", 500, ""},
        {"versions, 503", "/versions$", 503, ""},
        {"versions, no answer", "/versions$", 0, "before"},
        {"permissions, 500", "/permissions$", 500, ""},
        {"permissions, no answer", "/permissions$", 0, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path decides which page is opened and which object names are looked up.
        const bool versions = QByteArray(c.path).contains("versions");
        const QString error = QString::fromLatin1(versions ? "versionError" : "permissionError");
        // The fault is set for ten requests, so a page that asks more than once still fails until
        // clearFaults is called.
        server.injectFault("GET", c.path, 10, c.status, 0, c.drop);
        QWidget* page = nullptr;
        // Hides the type of the page, so that the steps below serve both kinds.
        std::function<bool()> listed;
        if (versions) {
            auto* p = push(new VersionsPage(
                backStoreOf(owner), QString::number(id), QStringLiteral("Failing"), []() -> Task<void> { co_return; },
                []() -> Task<bool> { co_return false; }));
            listed = [p] { return p->versions().has_value(); };
            page = p;
        } else {
            auto* p = push(new PermissionPage(backStoreOf(owner), QString::number(id)));
            listed = [p] { return p->permissions().has_value(); };
            page = p;
        }
        // Becomes null if the page is deleted on leaving, which the last wait of the loop has to
        // allow for.
        QPointer<QWidget> alive(page);
        // Looked up anew each time, as the button goes away once the list is shown; a kept pointer
        // could outlive it. For versions the name is versionErrorRetry.
        const auto retry = [&] { return page->findChild<QPushButton*>(error + QStringLiteral("Retry")); };
        ASSERT_TRUE(eventually([&] { return retry() != nullptr && retry()->isVisible(); }));
        EXPECT_FALSE(listed());
        EXPECT_EQ(retry()->text(), QStringLiteral("Retry"));
        // Not said to be empty: it could not be read.
        const QString none = QString::fromLatin1(versions ? "noVersions" : "noPermissions");
        EXPECT_EQ(page->findChild<QWidget*>(none), nullptr);
        // Must come before the click, or the new request would meet one of the remaining faults.
        server.clearFaults();
        retry()->click();
        ASSERT_TRUE(eventually([&] { return listed(); }));
        ASSERT_TRUE(eventually([&] { return !page->findChild<QWidget*>(error); }));
        EXPECT_EQ(retry(), nullptr);
        // The spreadsheet has no versions or permissions, so the text for an empty list now
        // belongs on the page.
        EXPECT_NE(page->findChild<QWidget*>(none), nullptr);
        window.navigator()->popPage(page, QString());
        // The next case begins only when this page is deleted or hidden.
        ASSERT_TRUE(eventually([&] { return !alive || !alive->isVisible(); }));
    }
}

TEST_F(LivePages, TakeAndRestoreAVersionWhileUnsentRecordsBlockIt) {
    const ServerSession owner = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    const qint64 id = server.createSpreadsheet(owner, QStringLiteral("Versioned"));
    // Flag and counter are shared with the page's callbacks, which hold their own references, so
    // the test can change or read them while the page lives.
    auto pending = std::make_shared<bool>(true);
    auto restored = std::make_shared<int>(0);
    auto* page = push(new VersionsPage(
        backStoreOf(owner), QString::number(id), QStringLiteral("Versioned"),
        [restored]() -> Task<void> {
            ++*restored;
            co_return;
        },
        [pending]() -> Task<bool> { co_return *pending; }));
    ASSERT_TRUE(eventually([&] { return page->versions().has_value(); }));
    page->findChild<QLineEdit*>(QStringLiteral("versionName"))->setText(QStringLiteral("First"));
    waitTask(page->createVersion());
    // With unsent records the version is refused before one is made: the page gives the reason and
    // its list stays empty.
    EXPECT_EQ(page->errorText(), QStringLiteral("Data synchronization is not complete."));
    EXPECT_TRUE(page->versions()->isEmpty());

    *pending = false;
    // The name is not typed again: the refused attempt left "First" in the field, as the version's
    // name below confirms.
    waitTask(page->createVersion());
    ASSERT_EQ(page->versions()->size(), 1);
    EXPECT_EQ(page->versions()->at(0).versionName, QStringLiteral("First"));
    scriptedConfirmations().nextAnswers = {true};
    waitTask(page->restoreVersion(page->versions()->at(0)));
    EXPECT_TRUE(page->errorText().isEmpty());
    // The question before replacing the data has a filled confirm button, as Delete's has.
    ASSERT_EQ(scriptedConfirmations().requests.size(), 1);
    EXPECT_TRUE(scriptedConfirmations().requests.at(0).filled);
    EXPECT_EQ(scriptedConfirmations().requests.at(0).confirmLabel, QStringLiteral("Restore"));
    // Exactly one call of the restore callback, not merely at least one.
    ASSERT_TRUE(eventually([&] { return *restored == 1; }));

    // A name of spaces only makes an unnamed version, titled "-" on its line.
    page->findChild<QLineEdit*>(QStringLiteral("versionName"))->setText(QStringLiteral("   "));
    waitTask(page->createVersion());
    ASSERT_EQ(page->versions()->size(), 2);
    // The two truth values add up to 1 when exactly one version is unnamed, whichever comes first
    // in the list.
    EXPECT_EQ(page->versions()->at(0).versionName.isEmpty() + page->versions()->at(1).versionName.isEmpty(), 1);
    ASSERT_TRUE(eventually([&] { return page->findChildren<QLabel*>(QStringLiteral("versionTitle")).size() == 2; }));
    QStringList titles;
    for (auto* title : page->findChildren<QLabel*>(QStringLiteral("versionTitle"))) titles << title->text();
    // Sorted so that the order of the versions plays no part; "-" comes before "First".
    titles.sort();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("-"), QStringLiteral("First")}));
    if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty()) {
        // Only the first header is clicked before the loop ends, so the picture shows one version
        // opened and the other closed.
        for (QPushButton* header : page->findChildren<QPushButton*>(QStringLiteral("versionHeader"))) {
            header->click();
            break;
        }
        for (const int width : {1280, 480}) {
            window.resize(width, 800);
            processEventsFor(std::chrono::milliseconds(50));
            window.grab().save(dir + QStringLiteral("/versions_en_%1.png").arg(width));
        }
        // The same page in a French window.
        MainWindow french{QStringLiteral("fr")};
        french.resize(1280, 800);
        french.show();
        auto* frenchPage = new VersionsPage(
            backStoreOf(owner), QString::number(id), QStringLiteral("Versioned"), []() -> Task<void> { co_return; },
            []() -> Task<bool> { co_return false; });
        spawn([](Navigator* nav, QWidget* p) -> Task<void> { co_await nav->push(p); }(french.navigator(), frenchPage));
        // The French page loads its list on its own; both lines must be there before a header is
        // clicked.
        ASSERT_TRUE(
            eventually([&] { return frenchPage->findChildren<QLabel*>(QStringLiteral("versionTitle")).size() == 2; }));
        for (QPushButton* header : frenchPage->findChildren<QPushButton*>(QStringLiteral("versionHeader"))) {
            header->click();
            break;
        }
        for (const int width : {1280, 480}) {
            french.resize(width, 800);
            processEventsFor(std::chrono::milliseconds(50));
            french.grab().save(dir + QStringLiteral("/versions_fr_%1.png").arg(width));
        }
    }
}

}  // namespace live_pages_test

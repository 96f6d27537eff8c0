/*
 * Drives a home screen through its state object and its widgets, then checks where the effects
 * land: the open stores in state().frontStores, the records in StoresMgr and the files on disk. A
 * test typically remembers spreadsheets, starts the screen, provokes an event and turns the event
 * loop with waitUntil until the result shows, because the work runs in coroutines and queued
 * layouts. Answers to confirmations are scripted before the action that asks for them, and network
 * failures come in through HomeScreenNotices.
 */
#include "home_fixture.h"
#include "data_editor/data_route_shell.h"
#include "store/async/async_store.h"
#include "store/async/binary_async_store.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "store/files/file_store.h"
#include "model/row_edit.h"
#include "ui/snack_bar_host.h"
#include "store/back/spreadsheet_infos.h"
#include "app/app_startup.h"
#include "ui/navigator.h"
#include "ui/theme.h"
#include "platform/environment.h"
#include "platform/logger.h"
#include "support/store_parts.h"

#include <QApplication>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace home_state_test {

using namespace gridlark;
using gridlark::test::HomeFixture;

namespace {

// Searches the top-level widgets by object name, so it needs no home screen and also finds a
// dialog whose screen is gone. A dialog that is closed but not yet deleted is hidden and does not
// count.
QList<QMessageBox*> errorDialogs() {
    QList<QMessageBox*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w);
            box && box->objectName() == QLatin1String("homeErrorDialog") && box->isVisible())
            found << box;
    return found;
}

// The comparison adds 1 or 0 to the count. Matching the end of the message skips whatever the
// logger puts in front, and the separator makes the whole text match rather than just its tail.
int countLogged(const QString& line) {
    int n = 0;
    for (const QString& message : Logger::debugMessages()) n += message.endsWith(QStringLiteral(" - ") + line);
    return n;
}

}  // namespace

// The static helpers look for a live home screen. Until start() there is none, and they have to
// answer false or null instead of failing.
TEST_F(HomeFixture, StaticHelpersAnswerNothingWithoutAHomeScreenAndRolesFollowTheCurrentSpreadsheet) {
    EXPECT_FALSE(FirstRouteState::getOnlineMode());
    EXPECT_FALSE(FirstRouteState::isSigninRequired());
    EXPECT_FALSE(FirstRouteState::hasUserRole(QStringLiteral("EDIT")));
    EXPECT_FALSE(FirstRouteState::isAdmin());
    EXPECT_EQ(FirstRouteState::localizationsOfHome(), nullptr);
    // There is no result to check: the call has to return although there is no screen to switch.
    FirstRouteState::switchToOffLineMode();

    // The four flags are the answers expected from hasUserRole for EDIT, ADMIN, OWNER and VIEW, in
    // that order.
    struct Case {
        const char* role;
        bool edit, admin, owner, view;
    };
    // A role includes the lesser ones: ADMIN answers yes to EDIT and ADMIN and no to OWNER. Asking
    // for VIEW gives no in every row, even for a member whose role is VIEW, and an empty role
    // grants nothing.
    const Case cases[] = {
        {"OWNER", true, true, true, false},   {"ADMIN", true, true, false, false}, {"EDIT", true, false, false, false},
        {"VIEW", false, false, false, false}, {"", false, false, false, false},
    };
    remember(QStringLiteral("11"), QStringLiteral("Roles"));
    start();
    for (const Case& c : cases) {
        // Adding a record under an id already known replaces it, and the helpers read the current
        // record at each call, so the new role counts without a restart.
        waitTask(StoresMgr::instance().addStore(SpreadsheetStore{QStringLiteral("11"), QStringLiteral("Roles"),
                                                                 QStringLiteral("en"), QString::fromLatin1(c.role),
                                                                 std::nullopt}));
        EXPECT_EQ(FirstRouteState::hasUserRole(QStringLiteral("EDIT")), c.edit) << c.role;
        EXPECT_EQ(FirstRouteState::hasUserRole(QStringLiteral("ADMIN")), c.admin) << c.role;
        EXPECT_EQ(FirstRouteState::hasUserRole(QStringLiteral("OWNER")), c.owner) << c.role;
        EXPECT_EQ(FirstRouteState::hasUserRole(QStringLiteral("VIEW")), c.view) << c.role;
    }
}

TEST_F(HomeFixture, StartUpOpensEveryRememberedSpreadsheetOnItsOwnServiceSharingOneState) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    remember(QStringLiteral("12"), QStringLiteral("Beta"));
    remember(QStringLiteral("13"), QStringLiteral("Gamma"));
    // Without this, 13 would be current as the last one remembered. Choosing the middle one shows
    // that start-up honours the stored choice and not simply the first or the last record.
    waitTask(StoresMgr::instance().switchCurrentStore(QStringLiteral("12")));
    start();

    EXPECT_EQ(state().frontStores.size(), 3u);
    ASSERT_TRUE(state().currentStore);
    EXPECT_EQ(state().currentStore, state().frontStores.at(QStringLiteral("12")));
    EXPECT_TRUE(state().signedIn);
    // Three spreadsheets, three services of their own, one shared state.
    ASSERT_GE(made.size(), 3u);
    // These are comparisons of pointers: two services must be two objects, while every shared
    // state handed to the maker must be the very object that the screen's state holds.
    EXPECT_NE(made[0], made[1]);
    for (const auto& global : globals) EXPECT_EQ(global, state().globalState);

    auto* selector = home->findChild<QComboBox*>(QStringLiteral("spreadsheetSelector"));
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->count(), 3);
    EXPECT_EQ(selector->currentText(), QStringLiteral("Beta"));
    // The cards appear some turns after the store is open, so the count is compared once the first
    // of them exists.
    waitUntil([this] { return !home->findChildren<QPushButton*>(QStringLiteral("viewCard")).isEmpty(); });
    EXPECT_EQ(home->findChildren<QPushButton*>(QStringLiteral("viewCard")).size(), state().forms.size());
}

// The main views' cards go two to a row, each half the width whatever its label, the last one
// alone still half; a long label wraps inside its card rather than widen it, even on a narrow
// window (it made its column wider than the other, and past the window's edge).
TEST_F(HomeFixture, ViewCardsKeepHalfTheWidthAndWrapLongLabels) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    {
        // Three main views, one label short and one too long for half a narrow window: copies of
        // the folder's one view under other labels.
        QFile file(appDataDir() + QStringLiteral("/11/_SHEET_META_DATAS"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonArray rows = QJsonDocument::fromJson(file.readAll()).array();
        file.close();
        // An object takes a row whose first cell names its kind, followed by rows whose first cell
        // is empty. With first cells TABLE, "", VIEW, "", "", FORM, view stops at 2 and end at 5,
        // so the view is the three rows 2 to 4.
        qsizetype view = 0;
        while (view < rows.size() && rows[view].toArray().first().toString() != QLatin1String("VIEW")) ++view;
        ASSERT_LT(view, rows.size());
        qsizetype end = view + 1;
        while (end < rows.size() && rows[end].toArray().first().toString().isEmpty()) ++end;
        const QJsonArray one = QJsonArray::fromVariantList(rows.toVariantList().mid(view, end - view));
        QJsonArray views;
        for (const QString label : {QStringLiteral("Objets de plus de 500"), QStringLiteral("Tout"),
                                    QStringLiteral("Interventions planifiées des bâtiments du secteur nord")}) {
            // Each copy differs from the original in its label alone: the row of three cells whose
            // second is LABEL gets the new text, and the other rows are taken over unchanged.
            for (const QJsonValue& row : one) {
                QJsonArray line = row.toArray();
                if (line.size() == 3 && line[1].toString() == QLatin1String("LABEL")) line[2] = label;
                views.append(line);
            }
        }
        // Removing from the back keeps the smaller indexes valid. With view 2 and end 5, rows 4, 3
        // and 2 go, then the nine new rows enter at 2 to 10 in their own order, and the row that
        // stood at 5 follows them.
        for (qsizetype i = end - 1; i >= view; --i) rows.removeAt(i);
        for (qsizetype i = 0; i < views.size(); ++i) rows.insert(view + i, views[i]);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(rows).toJson(QJsonDocument::Compact));
    }
    waitTask(StoresMgr::instance().switchCurrentStore(QStringLiteral("11")));
    start(QStringLiteral("fr"));
    waitUntil([this] { return home->findChildren<QPushButton*>(QStringLiteral("viewCard")).size() == 3; });
    // The same window shrinks from wide to narrow, so the second pass checks that cards already
    // laid out give their width back.
    for (const int width : {1280, 360}) {
        SCOPED_TRACE(width);
        window->resize(width, 800);
        const QList<QPushButton*> cards = home->findChildren<QPushButton*>(QStringLiteral("viewCard"));
        ASSERT_EQ(cards.size(), 3) << home->state().forms.size();
        // The layouts for the new width are queued: wait until the cards fit the window (on a
        // loaded machine a fixed pause can end first); a layout that never fits fails below.
        waitUntil(
            [&] {
                // Three signs of a finished layout: the right edge of the second card lies inside
                // the window, the first two cards stand side by side, and the third is on a lower
                // row.
                return cards[1]->mapTo(window.get(), QPoint(cards[1]->width(), 0)).x() <= width &&
                       cards[0]->x() < cards[1]->x() && cards[2]->y() > cards[0]->y();
            },
            std::chrono::seconds(5));
        // From a card, the parents are the content widget, the scroll area's viewport and the
        // scroll area itself. Another widget put between them breaks this climb, and the cast then
        // gives null.
        auto* area = qobject_cast<QScrollArea*>(cards.first()->parentWidget()->parentWidget()->parentWidget());
        ASSERT_TRUE(area);
        // A maximum of 0 means that the content is no wider than the viewport, so nothing can be
        // scrolled sideways.
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
        for (QPushButton* card : cards) {
            SCOPED_TRACE(card->text().toStdString());
            // One pixel of tolerance, because an odd width cannot be split into two equal columns:
            // 301 gives 150 and 151.
            EXPECT_NEAR(card->width(), cards.first()->width(), 1);
            EXPECT_LE(card->mapTo(area->viewport(), QPoint(card->width(), 0)).x(), area->viewport()->width());
            // The label, wrapped in the card's padding, fits the card.
            const QRect room = card->rect().adjusted(8, 8, -8, -8);
            // The text is measured as wrapped in the room left by 8 pixels on each side: a card
            // 170 wide leaves 154. A single word too long to break shows as excess width, too many
            // lines as excess height, hence the two checks below.
            const QRect needed =
                card->fontMetrics().boundingRect(room, Qt::AlignCenter | Qt::TextWordWrap, card->text());
            EXPECT_LE(needed.width(), room.width());
            EXPECT_LE(needed.height(), room.height());
        }
        // The labels of the first row differ in length, yet both cards must share their top and
        // their height; the third card starts the next row.
        EXPECT_EQ(cards[0]->y(), cards[1]->y());
        EXPECT_EQ(cards[0]->height(), cards[1]->height());
        EXPECT_GT(cards[2]->y(), cards[0]->y());
    }
}

// Every Tab stop of the home screen is a control that shows its focus (the area around the cards
// is none), and Enter opens the focused card as a click does.
TEST_F(HomeFixture, TabReachesOnlyControlsThatShowTheFocusAndEnterOpensACard) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    waitTask(StoresMgr::instance().switchCurrentStore(QStringLiteral("11")));
    start();
    waitUntil([this] { return !home->findChildren<QPushButton*>(QStringLiteral("viewCard")).isEmpty(); });
    const QList<QPushButton*> cards = home->findChildren<QPushButton*>(QStringLiteral("viewCard"));
    ASSERT_FALSE(cards.isEmpty());
    window->activateWindow();
    // Qt gives no focus widget while no window of the application is active, so the checks below
    // need an active window first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // A hidden widget does not take the focus at once, so the card has to be visible before
    // setFocus.
    waitUntil([&] { return cards.first()->isVisible(); });
    cards.first()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(cards.first()->hasFocus()) << "shown: " << cards.first()->isVisible();
    QStringList stops;
    // Each key goes to the widget that holds the focus at that moment, so the loop follows the
    // real Tab order. A scroll area met on the way is reported without ending the walk, and the
    // later stops are still listed.
    for (int i = 0; i < 20; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        if (qobject_cast<QAbstractScrollArea*>(focused))
            ADD_FAILURE() << "a Tab stop shows no focus: " << focused->objectName().toStdString();
        stops << focused->objectName();
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_TRUE(stops.contains(QStringLiteral("viewCard"))) << stops.join(QLatin1Char(' ')).toStdString();

    // The depth is compared with its value before the key, so that Enter must add exactly one
    // page.
    const int depth = window->navigator()->depth();
    cards.first()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(cards.first(), Qt::Key_Return);
    waitUntil([&] { return window->navigator()->depth() > depth; });
    EXPECT_EQ(window->navigator()->depth(), depth + 1);
}

TEST_F(HomeFixture, OverlappingLoadsOpenOneStoreForTheSpreadsheet) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    remember(QStringLiteral("14"), QStringLiteral("Late"));  // remembered and current, not yet open
    // The log is emptied after the first start, so the count below covers the three loads alone.
    Logger::clearForTests();
    // The event loop does not turn between the spawns: a load that has to wait is still under way
    // when the next one begins, and finds spreadsheet 14 not yet open.
    for (int i = 0; i < 3; ++i) spawn(state().loadSheet());
    waitUntil([this] { return state().currentStore && state().frontStores.contains(QStringLiteral("14")); });
    // The wait above ends with the first load that succeeds. This pause gives the others time to
    // finish, so that a second creation would show in the log.
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(countLogged(QStringLiteral("create store Late")), 1);
    EXPECT_EQ(state().frontStores.size(), 2u);
    EXPECT_EQ(state().currentStore, state().frontStores.at(QStringLiteral("14")));
}

// A store made for a spreadsheet another load opened meanwhile is stopped, and the store found
// before that wait is the answer, whatever the open stores became during it. Erasing an entry in
// front of the found one shifts the later entries into its place: a position kept across the
// wait would now name the next spreadsheet's store.
TEST_F(HomeFixture, AStoreMadeTwiceAnswersTheStoreFoundBeforeTheOpenStoresChanged) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    // The store that start() opened is held here, so it survives the replacement of the whole map
    // below.
    const std::shared_ptr<FrontStore> found = state().frontStores.at(QStringLiteral("11"));
    // A front store over a fresh service, left unopened: it merely fills a place in the map.
    auto closed = [] { return std::make_shared<FrontStore>(std::make_shared<FakeBackStore>()); };
    OrderedMap<QString, std::shared_ptr<FrontStore>> stores;
    for (const char* id : {"a", "b", "c"}) stores.insert({QString::fromUtf8(id), closed()});
    stores.insert({QStringLiteral("11"), found});
    const std::shared_ptr<FrontStore> next = closed();
    // The order is now a, b, c, 11, z, at positions 0 to 4. Once c is erased, 11 moves from 3 to 2
    // and z from 4 to 3, so a position of 3 kept from before would give next instead of found.
    stores.insert({QStringLiteral("z"), next});
    state().frontStores = stores;

    // Clears the static hook when the test ends, even on an early return from a failed assertion.
    // The hook refers to a local variable and must not outlive it.
    struct Unhook {
        ~Unhook() { FirstRouteState::sparedStoreStopForTests() = {}; }
    } unhook;
    bool waited = false;
    // Runs during the wait in which the spare store is stopped, and changes the open stores at
    // exactly that point.
    FirstRouteState::sparedStoreStopForTests() = [this, &waited]() -> Task<void> {
        waited = true;
        state().frontStores.erase(QStringLiteral("c"));
        co_return;
    };
    const SpreadsheetStore record{QStringLiteral("11"), QStringLiteral("Alpha"), QStringLiteral("en"),
                                  QStringLiteral("OWNER"), std::nullopt};
    // Spreadsheet 11 is already open, so the store made for this service is the spare one.
    const std::shared_ptr<FrontStore> made =
        waitTask(state().createSheetStore(std::make_shared<FakeBackStore>(), record));

    // Shows that the path with the wait was taken: without it, the checks below would hold without
    // proving anything.
    EXPECT_TRUE(waited);
    EXPECT_EQ(made, found);
    EXPECT_EQ(state().frontStores.at(QStringLiteral("11")), found);
    EXPECT_EQ(state().frontStores.at(QStringLiteral("z")), next);
}

TEST_F(HomeFixture, SwitchingKeepsTheOtherSpreadsheetOpen) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    remember(QStringLiteral("12"), QStringLiteral("Beta"));
    start();
    // Beta was remembered last and is therefore current after the start.
    auto beta = state().currentStore;
    auto* selector = home->findChild<QComboBox*>(QStringLiteral("spreadsheetSelector"));
    // Setting the index from code does not emit activated, which Qt keeps for a user's choice, so
    // the signal is sent by hand. Index 0 is Alpha, the first one remembered.
    selector->setCurrentIndex(0);
    emit selector->activated(0);
    waitUntil([&] { return state().currentStore && state().currentStore != beta; });
    EXPECT_EQ(state().currentStore, state().frontStores.at(QStringLiteral("11")));
    // Leaving a spreadsheet does not stop its synchronisation: its store stays open and running
    // behind the one shown.
    EXPECT_TRUE(beta->asyncStoreForTests()->running());
    EXPECT_EQ(StoresMgr::instance().getCurrentStore()->spreadSheetName, QStringLiteral("Alpha"));
    EXPECT_EQ(selector->currentText(), QStringLiteral("Alpha"));
}

TEST_F(HomeFixture, ClosingWithUnsentRecordsSaysHowManyAndDeletesOnlyOnConfirmation) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    remember(QStringLiteral("12"), QStringLiteral("Beta"));
    start();
    // The fixture's folder comes with records waiting to be sent. The assertion below guards that,
    // since with an empty queue the question would have no number to show.
    const int unsent = waitTask(state().currentStore->asyncStoreForTests()->pendingUpdatesCount());
    ASSERT_GT(unsent, 0);

    // First pass, the user refuses: the question was asked once and names the count, while the
    // folder, the current record and the queue are as before.
    scriptedConfirmations().nextAnswers = {false};
    waitTask(state().closeCurrentSpreadsheet());
    ASSERT_EQ(scriptedConfirmations().requests.size(), 1);
    EXPECT_TRUE(scriptedConfirmations().requests[0].message.contains(QString::number(unsent)));
    EXPECT_TRUE(folderExists(QStringLiteral("12")));
    EXPECT_EQ(StoresMgr::instance().getCurrentStore()->spreadSheetId, QStringLiteral("12"));
    EXPECT_EQ(waitTask(state().currentStore->asyncStoreForTests()->pendingUpdatesCount()), unsent);

    // Second pass, the user agrees: the folder goes, and the spreadsheet still remembered becomes
    // the current one.
    scriptedConfirmations().nextAnswers = {true};
    waitTask(state().closeCurrentSpreadsheet());
    EXPECT_FALSE(folderExists(QStringLiteral("12")));
    // Closing goes on to load the remaining spreadsheet, so the records are read once that load
    // has ended.
    waitUntil([this] { return state().currentStore && !state().loading; });
    EXPECT_EQ(StoresMgr::instance().getCurrentStore()->spreadSheetId, QStringLiteral("11"));
    EXPECT_FALSE(state().frontStores.contains(QStringLiteral("12")));
}

// A queue of unsent records cut short on disk (a crash of the disk, a copy from elsewhere): the
// spreadsheet still opens, an edit is refused rather than written over it, and closing says why
// it cannot close instead of doing nothing; the file stays byte for byte.
TEST_F(HomeFixture, AQueueCutShortOnDiskIsKeptAndEveryChangeSaysSo) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    const QString path = appDataDir() + QStringLiteral("/11/_UPDATES");
    QByteArray cut;
    {
        // Opened for reading and writing, so that the same handle reads the queue and then
        // shortens it. The half that is kept, in cut, is the reference for the later comparisons.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        cut = file.readAll();
        cut.truncate(cut.size() / 2);
        ASSERT_TRUE(file.resize(cut.size()));
    }
    // Opens the file anew at each call. A file that cannot be opened reads as empty, and so
    // differs from cut.
    const auto onDisk = [&path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    start();
    ASSERT_TRUE(state().currentStore && state().currentStore->isOpen());

    // The edit must fail with the exception of its own for an unreadable queue; any other
    // exception fails the test.
    EXPECT_THROW(
        waitTask(state().currentStore->modifyDatas(RowEdit::ofCell(QStringLiteral("PROJECTS"), QStringLiteral("P1"),
                                                                   QStringLiteral("NAME"), QStringLiteral("Renamed")))),
        UnreadableQueueException);
    EXPECT_EQ(onDisk(), cut);

    // How many records would be lost cannot be told from such a queue, so no confirmation is
    // asked: a failure message shows instead and the spreadsheet stays current.
    waitTask(state().closeCurrentSpreadsheet());
    auto* bar = SnackBarHost::of(home);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isShowing());
    EXPECT_EQ(bar->kind(), SnackBarKind::failure);
    EXPECT_TRUE(scriptedConfirmations().requests.empty());
    EXPECT_EQ(StoresMgr::instance().getCurrentStore()->spreadSheetId, QStringLiteral("11"));
    EXPECT_EQ(onDisk(), cut);
}

// The way on from an unreadable queue: the home screen says it with a button that sets the
// queue aside once the user agrees; a move that fails changes nothing and says why; once moved,
// the copy is the file byte for byte, the message says where it is and the spreadsheet takes
// changes again.
TEST_F(HomeFixture, AnUnreadableQueueIsSetAsideOnlyOnTheUsersWordAndTheSpreadsheetGoesOn) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    const QString path = appDataDir() + QStringLiteral("/11/_UPDATES");
    const auto onDisk = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QByteArray cut = onDisk(path);
    // Dropping the last five bytes leaves most of the queue intact and still makes it unreadable
    // as a whole.
    cut.chop(5);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(cut);
    }
    start(QStringLiteral("fr"));
    const AppLocalizations& loc = *AppLocalizations::of(home);
    auto* banner = home->findChild<QWidget*>(QStringLiteral("queueBanner"));
    auto* setAside = home->findChild<QPushButton*>(QStringLiteral("queueSetAside"));
    ASSERT_TRUE(banner && setAside);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->findChild<QLabel*>(QStringLiteral("queueBannerText"))->text(), loc.unsentQueueUnreadable());
    auto* bar = SnackBarHost::of(home);
    // Kept to tell whether the spreadsheet was opened again: setting the queue aside replaces the
    // store, a failed attempt leaves this one in place.
    const auto opened = state().currentStore;

    // First click, the user says no. The answer is scripted before the click, since the question
    // finds its answer in that list.
    scriptedConfirmations().nextAnswers = {false};
    setAside->click();
    waitUntil([] { return scriptedConfirmations().requests.size() == 1; });
    EXPECT_EQ(scriptedConfirmations().requests[0].message, loc.unsentQueueSetAsideQuestion());
    // Second click, the user agrees but the move fails: the hook takes the place of the move,
    // returns false and supplies the reason that the message must repeat.
    FileStore::setQueueMoveForTests([](const QString&, const QString&, QString* reason) {
        *reason = QStringLiteral("Permission denied");
        return false;
    });
    scriptedConfirmations().nextAnswers = {true};
    setAside->click();
    waitUntil([bar] { return bar->isShowing(); });
    // The message shows that the move has been tried, so the hook can go; the third click then
    // moves the file for real.
    FileStore::setQueueMoveForTests(nullptr);
    EXPECT_EQ(bar->kind(), SnackBarKind::failure);
    EXPECT_TRUE(bar->text().startsWith(QStringLiteral("Les modifications illisibles n'ont pas pu être mises de côté")))
        << bar->text().toStdString();
    EXPECT_TRUE(bar->text().contains(QStringLiteral("Permission denied")));
    EXPECT_EQ(onDisk(path), cut);
    // A failed move leaves the same store open, the same bytes on disk and the banner still
    // offering its button.
    EXPECT_EQ(state().currentStore, opened);
    EXPECT_TRUE(banner->isVisible());

    scriptedConfirmations().nextAnswers = {true};
    // The failure message has to be gone before the third click, or a bar still showing it could
    // be taken for the new message.
    bar->hideCurrent();
    setAside->click();
    waitUntil([&] { return bar->isShowing() && state().currentStore && state().currentStore != opened; });
    EXPECT_EQ(bar->kind(), SnackBarKind::success);
    // The copy lies beside the spreadsheet's folder, not inside it, and its name starts with the
    // spreadsheet's id. Exactly one is expected, as the two earlier attempts must leave none.
    const QStringList copies = QDir(appDataDir()).entryList({QStringLiteral("11_UPDATES-set-aside-*")}, QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    const QString copy = appDataDir() + QLatin1Char('/') + copies[0];
    EXPECT_EQ(onDisk(copy), cut);
    EXPECT_EQ(bar->text(), loc.unsentQueueSetAside(QDir::toNativeSeparators(copy)));
    waitUntil([&] { return !state().loading && !banner->isVisible(); });
    // An unreadable queue refuses this kind of edit, so its success shows that a new queue has
    // taken over.
    EXPECT_NO_THROW(waitTask(state().currentStore->modifyDatas(RowEdit::ofCell(
        QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("NAME"), QStringLiteral("Renamed")))));
    // The edit went into the new queue: the copy set aside is not written to again.
    EXPECT_EQ(onDisk(copy), cut);
    // One question for each click: the refusal, the failed move and the successful one.
    EXPECT_EQ(scriptedConfirmations().requests.size(), 3u);
}

TEST_F(HomeFixture, AReloadKeepsTheFolderAndItsQueue) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    auto before = state().currentStore;
    // The count is taken before the reload, to compare with what the new store finds in the same
    // folder.
    const int unsent = waitTask(before->asyncStoreForTests()->pendingUpdatesCount());
    waitTask(state().reloadSpreadsheet());
    // A reload makes a new front store, so a different pointer is the sign that it has happened.
    waitUntil([&] { return state().currentStore && state().currentStore != before; });
    EXPECT_TRUE(folderExists(QStringLiteral("11")));
    EXPECT_EQ(waitTask(state().currentStore->asyncStoreForTests()->pendingUpdatesCount()), unsent);
}

TEST_F(HomeFixture, ServiceReportsUpdateRecordsAndOnlyTheFirstErrorDialogShows) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    remember(QStringLiteral("12"), QStringLiteral("Beta"));
    start();
    auto infos = std::make_shared<SpreadsheetInfos>();
    infos->id = QStringLiteral("11");
    infos->name = QStringLiteral("Alpha renamed");
    infos->language = QStringLiteral("fr");
    infos->userPermission = QStringLiteral("EDIT");
    // The report concerns spreadsheet 11 while 12 is current: its record takes the new name and
    // role without becoming the current one.
    waitTask(state().didUpdateSheetStore(infos, QStringLiteral("OK")));
    const auto& stores = StoresMgr::instance().state()->stores;
    EXPECT_EQ(stores.at(QStringLiteral("11")).spreadSheetName, QStringLiteral("Alpha renamed"));
    EXPECT_EQ(stores.at(QStringLiteral("11")).userRole, QStringLiteral("EDIT"));
    EXPECT_EQ(StoresMgr::instance().getCurrentStore()->spreadSheetId, QStringLiteral("12"));
    // A copy of the value, not a second pointer to the state, so that the comparison after the
    // same report is repeated can detect a change.
    const StoresState unchanged = *StoresMgr::instance().state();
    waitTask(state().didUpdateSheetStore(infos, QStringLiteral("OK")));
    EXPECT_EQ(*StoresMgr::instance().state(), unchanged);

    // Two errors are reported before a dialog is up. The first one claims the place, and the
    // second must not add a dialog or replace the text.
    waitTask(state().didUpdateSheetStoreForbidden(QStringLiteral("12")));
    waitTask(state().didUpdateSheetStoreNotFound(QStringLiteral("12")));
    waitUntil([] { return !errorDialogs().isEmpty(); });
    // Leaves time for a second dialog to appear, so that the count of one means something.
    processEventsFor(std::chrono::milliseconds(20));
    ASSERT_EQ(errorDialogs().size(), 1);
    EXPECT_EQ(errorDialogs()[0]->windowTitle(), QStringLiteral("Access forbidden"));
    EXPECT_EQ(errorDialogs()[0]->text(), QStringLiteral("Access to spreadsheet Beta is forbidden."));

    // Its queue is not lost unasked: refusing keeps the spreadsheet.
    scriptedConfirmations().nextAnswers = {false};
    // OK leads on to closing the spreadsheet, which asks before it deletes the folder. The
    // scripted no therefore has to be in place before the click.
    errorDialogs()[0]->findChild<QPushButton*>(QStringLiteral("homeErrorDialogOk"))->click();
    waitUntil([] { return !FirstRouteState::errorDialogPending; });
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(StoresMgr::instance().state()->stores.contains(QStringLiteral("12")));
    EXPECT_TRUE(folderExists(QStringLiteral("12")));
}

// A spreadsheet's name is its owner's to choose: the dialog that names it to a member shows it as
// written, as a screen reader reads it too, never as markup laid out.
TEST_F(HomeFixture, AnErrorDialogShowsTheSpreadsheetsNameAsWritten) {
    // The name holds a heading, an image that refers to a local file and bold text. A label left
    // to guess its format would take this for rich text and lay it out.
    const QString name = QStringLiteral("<h1>Budget</h1><img src=\"file:///etc/hostname\"> <b>2026</b>");
    remember(QStringLiteral("12"), name);
    start();
    waitTask(state().didUpdateSheetStoreForbidden(QStringLiteral("12")));
    waitUntil([] { return !errorDialogs().isEmpty(); });
    ASSERT_EQ(errorDialogs().size(), 1);
    QMessageBox* box = errorDialogs()[0];
    const QString expected = QStringLiteral("Access to spreadsheet %1 is forbidden.").arg(name);
    // The box returns its text as it was set, whatever the format, so this check does not show how
    // the text is displayed; the label is examined for that.
    EXPECT_EQ(box->text(), expected);
    // The object name that Qt gives to the label holding a message box's text.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(shown, nullptr);
    // For rich text, Qt's accessible name is the text without its tags. Finding the tags here
    // shows that the label treats the name as plain text.
    EXPECT_EQ(shown->text(QAccessible::Name), expected);
    scriptedConfirmations().nextAnswers = {false};
    box->findChild<QPushButton*>(QStringLiteral("homeErrorDialogOk"))->click();
    waitUntil([] { return !FirstRouteState::errorDialogPending; });
}

TEST_F(HomeFixture, AnErrorDialogWhoseHomeScreenWentFirstShowsNothingAndBlocksNoLaterOne) {
    remember(QStringLiteral("12"), QStringLiteral("Beta"));
    start();
    // The report schedules its dialog; the window closes before the event loop turns.
    auto report = state().didUpdateSheetStoreNotFound(QStringLiteral("12"));
    // The flag goes up within the call, before the dialog exists. It is static and outlives the
    // window, so one left up would keep later home screens from showing their errors.
    ASSERT_TRUE(FirstRouteState::errorDialogPending);
    window.reset();
    // The screen went with its window, so the pointer is cleared until the next start() sets it.
    home = nullptr;
    // The queued dialog still gets its turn: it has to notice that its screen is gone, lower the
    // flag and show nothing.
    waitUntil([] { return !FirstRouteState::errorDialogPending; });
    EXPECT_TRUE(errorDialogs().isEmpty());

    // A later home screen still shows its own error dialog.
    start();
    waitTask(state().didUpdateSheetStoreForbidden(QStringLiteral("12")));
    waitUntil([] { return !errorDialogs().isEmpty(); });
    EXPECT_EQ(errorDialogs()[0]->windowTitle(), QStringLiteral("Access forbidden"));
    scriptedConfirmations().nextAnswers = {false};
    errorDialogs()[0]->findChild<QPushButton*>(QStringLiteral("homeErrorDialogOk"))->click();
    waitUntil([] { return !FirstRouteState::errorDialogPending; });
}

TEST_F(HomeFixture, OnlyNetworkFailuresTakeTheApplicationOffline) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    // The fixture's services are unavailable by default, so the online state is set by hand to
    // have something to lose.
    state().globalState->online = true;
    // An HTTP error is still an answer from the service, which means that the network works: both
    // flags have to stay up.
    HomeScreenNotices::notify(std::make_exception_ptr(BackStoreHttpException(500)));
    EXPECT_TRUE(state().onlineMode);
    EXPECT_TRUE(state().globalState->online);
    for (auto error : {std::make_exception_ptr(SocketException(QStringLiteral("refused"))),
                       std::make_exception_ptr(TimeoutException(QStringLiteral("slow")))}) {
        // Both flags are raised again before each failure, so that the second exception is tested
        // by itself and not on what the first one left.
        state().onlineMode = true;
        state().globalState->online = true;
        HomeScreenNotices::notify(error);
        EXPECT_FALSE(state().onlineMode);
        EXPECT_FALSE(state().globalState->online);
    }
    // Offline, the synchronisation button turns orange.
    EXPECT_EQ(home->syncColor().rgba(), theme::warningColor().rgba());
}

TEST_F(HomeFixture, OfflineIsSaidInTheStatusBarInTheWindowsLanguage) {
    for (const char* language : {"en", "fr"}) {
        // On the second pass the id is already known: the record is added again and the folder
        // keeps its files.
        remember(QStringLiteral("11"), QStringLiteral("Alpha"));
        start(QString::fromLatin1(language));
        auto* chip = home->findChild<QWidget*>(QStringLiteral("offlineState"));
        auto* text = home->findChild<QLabel*>(QStringLiteral("offlineText"));
        ASSERT_TRUE(chip && text);
        state().globalState->online = true;
        state().onlineMode = true;
        // The flags were set directly on the state, so the screen is asked to draw itself again.
        home->refresh();
        EXPECT_FALSE(chip->isVisible()) << language;
        HomeScreenNotices::notify(std::make_exception_ptr(SocketException(QStringLiteral("refused"))));
        waitUntil([&] { return chip->isVisible(); });
        EXPECT_EQ(text->text(), QString::fromUtf8(QByteArrayView(language) == "fr" ? "Hors ligne" : "Offline"));
        EXPECT_FALSE(chip->toolTip().isEmpty());
        // Pictures are saved solely when the environment variable names a folder. They are there
        // to be looked at and decide nothing in the test.
        if (const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty()) {
            for (const int width : {1280, 480}) {
                window->resize(width, 600);
                processEventsFor(std::chrono::milliseconds(20));
                window->grab().save(dir +
                                    QStringLiteral("/home_offline_%1_%2.png").arg(QLatin1String(language)).arg(width));
            }
        }
        // Back online, the bar says nothing more.
        state().onlineMode = true;
        home->refresh();
        EXPECT_FALSE(chip->isVisible()) << language;
        // The window closes before the next language starts, so that one home screen lives at a
        // time.
        window.reset();
        processEventsFor(std::chrono::milliseconds(5));
    }
}

TEST_F(HomeFixture, AMediaFileThatFailedTurnsTheSynchronisationButtonOrangeUntilIgnored) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    state().globalState->online = true;
    state().onlineMode = true;
    home->refresh();
    const QRgb normal = home->syncColor().rgba();
    // Guards the comparison at the end: if the normal colour were the warning colour, going back
    // to it would prove nothing.
    ASSERT_NE(normal, theme::warningColor().rgba());
    ASSERT_TRUE(state().currentStore && state().currentStore->asyncStoreForTests());
    BinaryAsyncStore* media = &test::StoreParts::media(*state().currentStore->asyncStoreForTests());
    FilesSyncInfos files;
    // One media file with status 500 is enough to turn the button orange. This entry is not marked
    // as ignored.
    files.files.insert_or_assign(QStringLiteral("_media_7"),
                                 FileSyncInfos(QDateTime::currentDateTimeUtc(), 500, QStringLiteral("failed")));
    media->updateErrors(files);
    home->refresh();
    EXPECT_EQ(home->syncColor().rgba(), theme::warningColor().rgba());
    // The same key, so the entry is replaced rather than joined by a second one. The last argument
    // marks the error as ignored: the failure stays listed but no longer colours the button.
    files.files.insert_or_assign(QStringLiteral("_media_7"),
                                 FileSyncInfos(QDateTime::currentDateTimeUtc(), 500, QStringLiteral("failed"), true));
    media->updateErrors(files);
    home->refresh();
    EXPECT_EQ(home->syncColor().rgba(), normal);
}

// The data management screen words its failures from the home screen's state: left unwired,
// every failure there read as "offline".
TEST_F(HomeFixture, TheDataScreenReadsTheLiveHomeScreensState) {
    // This is what connects the data screen's flags to the home screen, so it has to come before
    // they are read.
    installApplicationPages();
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    // Taken once and used to the end: the answers must follow the state as it changes, not a copy
    // made at this moment.
    const HomeScreenFlags& flags = homeScreenFlags();
    EXPECT_TRUE(flags.isPresent());
    state().onlineMode = true;
    state().signinRequired = false;
    EXPECT_TRUE(flags.isOnline());
    EXPECT_FALSE(flags.needsSignin());
    // Both values are turned round, so that an answer fixed at either value fails in one of the
    // two halves.
    state().onlineMode = false;
    state().signinRequired = true;
    EXPECT_FALSE(flags.isOnline());
    EXPECT_TRUE(flags.needsSignin());
    // Once the screen is gone the flags have to say so, rather than reach for a state that no
    // longer exists.
    window.reset();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(flags.isPresent());
}

TEST_F(HomeFixture, TheSpreadsheetMenuFollowsTheRoleAndTheService) {
    struct Case {
        const char* role;
        QStringList entries;
    };
    // The object names in menu order, an empty one standing for a separator: twelve entries for an
    // owner, eleven for an administrator, who lacks the deletion, and five for everyone else.
    const QStringList all = {"menuManageDatas",    "menuManageViews", "",          "menuEditProperties", "menuShare",
                             "menuManageVersions", "menuDelete",      "menuClose", "menuMakeCopy",       "",
                             "menuSearch",         "menuCreate"};
    QStringList admin = all;
    admin.removeAll(QStringLiteral("menuDelete"));
    // EDIT gets the same short menu as VIEW or no role at all: managing data, views, properties,
    // sharing and versions starts at ADMIN.
    const QStringList reader = {"menuClose", "menuMakeCopy", "", "menuSearch", "menuCreate"};
    const Case cases[] = {{"OWNER", all}, {"ADMIN", admin}, {"EDIT", reader}, {"VIEW", reader}, {"", reader}};
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    for (const Case& c : cases) {
        waitTask(StoresMgr::instance().addStore(SpreadsheetStore{QStringLiteral("11"), QStringLiteral("Alpha"),
                                                                 QStringLiteral("en"), QString::fromLatin1(c.role),
                                                                 std::nullopt}));
        // The menu adapts to the role when it is about to open. Sending the signal by hand does
        // that without a popup, which would wait for input.
        emit home->spreadsheetMenu()->aboutToShow();
        QStringList names;
        for (QAction* a : home->spreadsheetMenu()->actions()) {
            names << a->objectName();
            // Offline only "Close" can be chosen.
            if (!a->isSeparator()) {
                // An equality, so it works both ways: closing must be enabled and every other
                // entry disabled. Separators are left out, since their state says nothing.
                EXPECT_EQ(a->isEnabled(), a->objectName() == QLatin1String("menuClose")) << c.role;
            }
        }
        EXPECT_EQ(names, c.entries) << c.role;
    }
}

TEST_F(HomeFixture, NobodySignedInShowsThePanelWithItsLoadingTextUntilStartUpEnds) {
    // Wipes what SetUp stored, and the reset below drops what StoresMgr holds in memory, so that
    // the screen finds nobody signed in.
    Preferences::clearForTests();
    StoresMgr::instance().resetForTests();
    window = std::make_unique<MainWindow>(QStringLiteral("fr"));
    // Built by hand rather than with start(): the false holds start-up back, so the loading text
    // can be examined before initState() is called below.
    home = new FirstRoute(window.get(), false);
    window->setPage(home);
    window->show();
    auto* loading = home->findChild<QLabel*>(QStringLiteral("signinLoading"));
    ASSERT_NE(loading, nullptr);
    EXPECT_TRUE(loading->isVisible());
    EXPECT_EQ(loading->text(), QStringLiteral("Chargement ..."));
    state().initState();
    waitUntil([this] { return state().initDone; });
    // The panel stays when start-up ends: the loading text gives way to the sign-in button, both
    // worded in the window's language.
    EXPECT_FALSE(loading->isVisible());
    auto* button = home->findChild<QPushButton*>(QStringLiteral("signinButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), QStringLiteral("Se connecter"));
    EXPECT_FALSE(state().signedIn);
}

}  // namespace home_state_test

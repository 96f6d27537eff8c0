/*
 * Drives page navigation through a real main window and checks what each waiting caller gets back.
 * The pages are plain widgets pushed from spawned coroutines. Each coroutine stays suspended until
 * its page leaves the stack, then writes the outcome into a record shared with the test.
 * Resumption goes through the event loop, so the tests process events for a few milliseconds
 * between an action and the checks on its outcome.
 */
#include "support/test_support.h"
#include "forms/route_page.h"
#include "app/main_window.h"
#include "ui/navigator.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

namespace navigator_test {

using namespace gridlark;

namespace {

QWidget* titled(const QString& title) {
    auto* page = new QWidget;
    page->setWindowTitle(title);
    return page;
}

// The flag tells a push still waiting from one completed without a value: the result is an invalid
// QVariant in both cases.
struct Pushed {
    bool done = false;
    QVariant result;
};

// The record is taken by value, so the suspended coroutine keeps its own share and can still write
// to it when the page goes late, even during the window's destruction.
Task<void> pushAndRecord(Navigator* navigator, QWidget* page, std::shared_ptr<Pushed> out) {
    out->result = co_await navigator->push(page);
    out->done = true;
}

// The answer is read at the moment of asking, so a test can change it between two attempts to
// leave the same page.
class GuardedPage : public QWidget, public PageLeaveGuard {
public:
    bool answer = false;
    int asked = 0;
    Task<bool> mayLeave() override {
        ++asked;
        co_return answer;
    }
};

class BarredPage : public RoutePage {
public:
    BarredPage() {
        setWindowTitle(QStringLiteral("Rooms"));
        bar = new QLabel(QStringLiteral("Rooms"), this);
        setOwnTitleBar(bar);
    }
    QLabel* bar;
};

}  // namespace

// The main window's bar already shows the title: a page's own bar would repeat it.
TEST(Navigator, APageShowsItsOwnTitleBarOnlyOutsideTheMainWindow) {
    MainWindow window(QStringLiteral("en"));
    window.show();
    window.setPage(titled(QStringLiteral("Home")));
    QPointer<BarredPage> hosted = new BarredPage;
    spawn(pushAndRecord(window.navigator(), hosted, std::make_shared<Pushed>()));
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(window.appBarTitle(), QStringLiteral("Rooms"));
    EXPECT_FALSE(hosted->bar->isVisible());

    auto standalone = std::make_unique<BarredPage>();
    standalone->show();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(standalone->bar->isVisible());
}

// The offscreen screen (800 px wide) is narrower than the usual first size: a window opened larger
// than its screen would hide its own edges and the app bar's actions.
TEST(Navigator, TheWindowOpensNoLargerThanItsScreenOffers) {
    MainWindow window(QStringLiteral("en"));
    const QSize room = window.screen()->availableGeometry().size();
    EXPECT_LE(window.width(), room.width());
    EXPECT_LE(window.height(), room.height());
    // boundedTo takes the smaller value of each dimension separately: a room of 800 x 600 gives
    // 800 x 600, one of 1920 x 700 gives 1024 x 700.
    EXPECT_EQ(window.size(), QSize(1024, 720).boundedTo(room));
}

TEST(Navigator, PushCompletesWithThePoppedResultAndTheAppBarFollowsTheTopPage) {
    MainWindow window(QStringLiteral("en"));
    window.show();
    Navigator* nav = window.navigator();
    window.setPage(titled(QStringLiteral("Home")));
    EXPECT_EQ(window.appBarTitle(), QStringLiteral("Home"));
    EXPECT_FALSE(window.backButton()->isVisible());

    auto first = std::make_shared<Pushed>();
    auto second = std::make_shared<Pushed>();
    // QPointer turns null when its widget is destroyed, which lets the test observe the deletion
    // of a popped page.
    QPointer<QWidget> a = titled(QStringLiteral("Settings"));
    auto* action = new QAction(QStringLiteral("Refresh"), a);
    action->setObjectName(QStringLiteral("refreshAction"));
    a->addAction(action);
    spawn(pushAndRecord(nav, a, first));
    QPointer<QWidget> b = titled(QStringLiteral("Log"));
    spawn(pushAndRecord(nav, b, second));
    processEventsFor(std::chrono::milliseconds(20));
    // The root page counts too: Home, Settings and Log make 3.
    EXPECT_EQ(nav->depth(), 3);
    EXPECT_EQ(nav->currentWidget(), b.data());
    EXPECT_EQ(window.appBarTitle(), QStringLiteral("Log"));
    EXPECT_TRUE(window.backButton()->isVisible());
    EXPECT_EQ(window.appBar()->widgetForAction(action), nullptr);

    nav->pop(QStringLiteral("chosen"));
    processEventsFor(std::chrono::milliseconds(20));
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->result.toString(), QStringLiteral("chosen"));
    EXPECT_FALSE(first->done);
    EXPECT_EQ(window.appBarTitle(), QStringLiteral("Settings"));
    // The page's own action shows in the app bar while the page is on top.
    EXPECT_NE(window.appBar()->findChild<QToolButton*>(QStringLiteral("refreshActionButton")), nullptr);
    // Processing events does not necessarily run deferred deletions, so they are sent explicitly,
    // for all receivers, before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(b.isNull());

    // The back button pops with an empty result; the root page never goes.
    QTest::mouseClick(window.backButton(), Qt::LeftButton);
    processEventsFor(std::chrono::milliseconds(20));
    ASSERT_TRUE(first->done);
    EXPECT_FALSE(first->result.isValid());
    EXPECT_EQ(window.appBar()->findChild<QToolButton*>(QStringLiteral("refreshActionButton")), nullptr);
    // With only the root left this pop changes nothing: the depth stays 1.
    nav->pop();
    EXPECT_EQ(nav->depth(), 1);
    EXPECT_EQ(window.appBarTitle(), QStringLiteral("Home"));
}

TEST(Navigator, PagesAboveARemovedPageAndPagesOfAClosedWindowCompleteEmpty) {
    auto window = std::make_unique<MainWindow>(QStringLiteral("fr"));
    Navigator* nav = window->navigator();
    std::vector<std::shared_ptr<Pushed>> pushes;
    std::vector<QWidget*> pages;
    for (int i = 0; i < 3; ++i) {
        pushes.push_back(std::make_shared<Pushed>());
        pages.push_back(titled(QString::number(i)));
        spawn(pushAndRecord(nav, pages.back(), pushes.back()));
    }
    // Removing the middle of 0, 1, 2 takes 2 along with it: page 1 completes with 7, page 2 with
    // an invalid result, and page 0 stays on top, still waiting.
    nav->popPage(pages[1], 7);
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(pushes[1]->result.toInt(), 7);
    EXPECT_TRUE(pushes[2]->done);
    EXPECT_FALSE(pushes[2]->result.isValid());
    EXPECT_FALSE(pushes[0]->done);
    EXPECT_EQ(nav->currentPage(), pages[0]);
    EXPECT_EQ(Navigator::of(pages[0]), nav);

    window.reset();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(pushes[0]->done);
}

TEST(Navigator, TheBackButtonAsksAGuardedPageFirst) {
    MainWindow window(QStringLiteral("en"));
    window.show();
    auto* guarded = new GuardedPage;
    auto pushed = std::make_shared<Pushed>();
    spawn(pushAndRecord(window.navigator(), guarded, pushed));
    // The refusal has to come first: it leaves the page in place for the second click, while the
    // consent completes the push.
    for (const bool answer : {false, true}) {
        guarded->answer = answer;
        QTest::mouseClick(window.backButton(), Qt::LeftButton);
        processEventsFor(std::chrono::milliseconds(20));
        EXPECT_EQ(pushed->done, answer);
    }
}

TEST(Navigator, ADialogIsAwaitedWithoutANestedLoopAndFindsTheWindowsNavigator) {
    MainWindow window(QStringLiteral("en"));
    window.show();
    auto* dialog = new QDialog(&window);
    EXPECT_EQ(Navigator::of(dialog), window.navigator());
    // -1 is neither Rejected (0) nor Accepted (1), so a coroutine that never finished can't pass
    // for either.
    auto code = std::make_shared<int>(-1);
    // The dialog and the output are parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement, before the dialog is answered.
    spawn([](QDialog* d, std::shared_ptr<int> out) -> Task<void> { *out = co_await openDialog(d); }(dialog, code));
    processEventsFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(dialog->isVisible());
    dialog->accept();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(*code, QDialog::Accepted);

    auto* dropped = new QDialog(&window);
    spawn([](QDialog* d, std::shared_ptr<int> out) -> Task<void> { *out = co_await openDialog(d); }(dropped, code));
    // The dialog is destroyed while awaited, without accept or reject. The code still holds 1 from
    // the first dialog, so reading 0 afterwards proves that this wait ended too.
    delete dropped;
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(*code, QDialog::Rejected);
}

}  // namespace navigator_test

/*
 * Tests the page on the state of synchronisation: how it writes sizes, how it presents a record
 * the service refused and lets the user skip it, and how it words the time of the last run. The
 * page tests start the home fixture, put the store's internals into the wanted state through
 * StoreParts, and then push a new page on the navigator and wait for its labels before reading
 * them.
 */
#include "home_fixture.h"
#include "store/async/async_store.h"
#include "store/files/file_update.h"
#include "shell/app_state_route.h"
#include "ui/navigator.h"
#include "support/store_parts.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace sync_state_test {

using namespace gridlark;
using gridlark::test::HomeFixture;

namespace {

// Searches at any depth but leaves out hidden labels, so the page has to be on screen before this
// is called.
QStringList labelsIn(QWidget* w) {
    QStringList texts;
    for (auto* l : w->findChildren<QLabel*>())
        if (l->isVisible()) texts << l->text();
    return texts;
}

}  // namespace

TEST(SyncStatePage, SizesAreWrittenInTheirLargestWholeUnit) {
    // Below one byte there is no text. The unit changes at 1024 and the amount is rounded: 1536 /
    // 1024 = 1.5 gives 2KB, and 5.5 MB gives 6MB.
    const std::pair<double, const char*> cases[] = {
        {0, ""}, {0.5, ""}, {1023, "( 1023B )"}, {1024, "( 1KB )"}, {1536, "( 2KB )"}, {5.5 * 1024 * 1024, "( 6MB )"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(AppStateRoute::sizeText(bytes), QString::fromLatin1(text)) << bytes;
}

TEST_F(HomeFixture, ARefusedRecordIsShownWithItsFieldsAndSkipDropsOnlyIt) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    auto async = state().currentStore->asyncStoreForTests();
    const int before = waitTask(async->pendingUpdatesCount());
    // With at least two in the queue, a skip that emptied it could not pass for one that drops a
    // single record.
    ASSERT_GE(before, 2);
    RowValues datas;
    datas[QStringLiteral("ID")] = QStringLiteral("T5");
    datas[QStringLiteral("TITLE")] = QStringLiteral("Test drive");
    datas[QStringLiteral("HOURS")] = QString();
    // Sets the refusal by hand. This assignment does not touch the queue, so the count taken above
    // can still be compared at the end.
    test::StoreParts::errorState(*async) =
        StoreState{true, FileUpdate(FileUpdate::kCreate, QStringLiteral("TASKS"), datas),
                   QStringLiteral("Refused by the service")};

    auto* page = new AppStateRoute(state().currentStore, nullptr, &state());
    spawn([](Navigator* n, QWidget* p) -> Task<void> { co_await n->push(p); }(window->navigator(), page));
    waitUntil([&] { return page->loaded() && page->findChild<QLabel*>(QStringLiteral("pendingMessage")); });
    const QStringList shown = labelsIn(page);
    EXPECT_TRUE(shown.contains(QStringLiteral("Refused by the service")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Test drive")));
    EXPECT_TRUE(shown.contains(QStringLiteral("create")));
    // An empty value is not listed, and no statistics show while a record is refused.
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("pendingCount")), nullptr);
    auto* skip = page->findChild<QPushButton*>(QStringLiteral("skipRecord"));
    ASSERT_NE(skip, nullptr);
    ASSERT_NE(page->findChild<QPushButton*>(QStringLiteral("retryRecord")), nullptr);

    skip->click();
    waitUntil([&] { return !page->busy() && page->loaded(); });
    EXPECT_EQ(waitTask(async->pendingUpdatesCount()), before - 1);
}

// The loops stamp their runs with the application's clock; one set back since (by hand, or by a
// time correction) must not make the page say a run happened a negative number of seconds ago.
TEST_F(HomeFixture, TheLastRunIsCountedOnTheLoopsClockAndNeverBelowZero) {
    remember(QStringLiteral("11"), QStringLiteral("Alpha"));
    start();
    auto async = state().currentStore->asyncStoreForTests();
    auto& loop = test::StoreParts::synchroniser(*async);
    // A run 42 seconds back reads as 42; one an hour ahead would give -3600 and has to read as 0.
    const std::pair<std::chrono::seconds, const char*> cases[] = {
        {std::chrono::seconds(-42), "Last synchronization : 42 seconds ago."},
        {std::chrono::hours(1), "Last synchronization : 0 seconds ago."},
    };
    for (const auto& [offset, shown] : cases) {
        SCOPED_TRACE(shown);
        // Stamped afresh just before its page opens, since the text is compared to the second.
        loop.lastRun = QDateTime::fromMSecsSinceEpoch(nowMs() + std::chrono::milliseconds(offset).count());
        auto* page = new AppStateRoute(state().currentStore, nullptr, &state());
        spawn([](Navigator* n, QWidget* p) -> Task<void> { co_await n->push(p); }(window->navigator(), page));
        waitUntil([&] { return page->loaded() && page->findChild<QLabel*>(QStringLiteral("datasLast")); });
        EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("datasLast"))->text(), QString::fromLatin1(shown));
        // Taken off before the next case pushes a page of its own.
        window->navigator()->popPage(page, QString());
        processEventsFor(std::chrono::milliseconds(5));
    }
}

}  // namespace sync_state_test

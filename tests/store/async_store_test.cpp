#include "platform/text.h"
#include "store/async/unsent_updates_exception.h"
#include "store/files/sheet_rows_json.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "store_fixture.h"
#include "errors/app_exception.h"
#include "support/store_parts.h"

namespace async_store_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

using Events = std::vector<QString>;

// Holds the service lock, then the cache lock inside it, and reloads sheets without taking the
// cache lock again.
Task<void> serviceThenCache(std::shared_ptr<AsyncStore> store, Events* events, QString name) {
    events->push_back(name + QStringLiteral(" service"));
    auto cache = co_await test::StoreParts::sheetCache(*store).lock().lock();
    events->push_back(name + QStringLiteral(" cache"));
    QStringList sheets;
    sheets << QStringLiteral("CLIENTS") << QStringLiteral("TASKS");
    co_await store->_updaleLocalSheetsDatas(sheets, true);
    co_await sleepFor(std::chrono::milliseconds(5));
    events->push_back(name + QStringLiteral(" done"));
}

Task<void> underService(std::shared_ptr<AsyncStore> store, Events* events, QString name) {
    auto service = co_await test::StoreParts::serviceLock(*store).lock();
    co_await serviceThenCache(store, events, name);
}

Task<void> cacheOnly(std::shared_ptr<AsyncStore> store, Events* events) {
    // An ordinary load takes the cache lock by itself.
    const QString sheet = QStringLiteral("PROJECTS");
    co_await store->_updaleLocalSheetDatas(sheet);
    events->push_back(QStringLiteral("load done"));
}

Task<void> all(std::vector<Task<void>> tasks) {
    for (auto& t : tasks) co_await std::move(t);
}

}  // namespace

class AsyncStoreTest : public StoreFixture {};

TEST_F(AsyncStoreTest, ConcurrentCallersTakeServiceThenCacheLockInOrder) {
    open();
    auto store = front->asyncStoreForTests();
    Events events;
    std::vector<Task<void>> tasks;
    tasks.push_back(underService(store, &events, QStringLiteral("A")));
    tasks.push_back(cacheOnly(store, &events));
    tasks.push_back(underService(store, &events, QStringLiteral("B")));
    waitTask(all(std::move(tasks)));

    const Events expected = {"A service", "A cache", "A done", "load done", "B service", "B cache", "B done"};
    // A's cache section completes before the waiting load; B's service section waits for A's.
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(test::StoreParts::sheetCache(*store).lock().isLocked());
    EXPECT_FALSE(test::StoreParts::serviceLock(*store).isLocked());
}

TEST_F(AsyncStoreTest, StopKeepsQueuedWritesUnlessTheUserConfirms) {
    open();
    // Two writes wait in the queue: closing must not delete them silently.
    try {
        waitTask(front->stop());
        FAIL() << "expected a refusal";
    } catch (const UnsentUpdatesException& e) {
        EXPECT_EQ(e.count, 2);
    }
    EXPECT_TRUE(folderExists());
    EXPECT_TRUE(front->asyncStoreForTests()->running());
    EXPECT_EQ(front->getDatas(QStringLiteral("TASKS"))->datas.size(), 5);

    // A reload keeps the folder and empties the caches.
    waitTask(front->stop(ClearOptions{.keepLocalFolder = true}));
    EXPECT_TRUE(folderExists());
    EXPECT_FALSE(front->asyncStoreForTests()->running());
    EXPECT_TRUE(test::StoreParts::sheetCache(*front->asyncStoreForTests()).entries().empty());
    EXPECT_FALSE(front->asyncStoreForTests()->metadatasCache().has_value());
    // Nothing will load a schema into a stopped store: readers fail instead of waiting forever.
    EXPECT_THROW(waitTask(front->getMetadatas()), AppException);

    waitTask(front->stop(ClearOptions{.discardUnsentConfirmed = true}));
    EXPECT_FALSE(folderExists());
}

TEST_F(AsyncStoreTest, StopDeletesAFolderWithoutQueuedWrites) {
    ASSERT_TRUE(QFile::remove(folder() + QStringLiteral("/_UPDATES")));
    open();
    waitTask(front->stop());
    EXPECT_FALSE(folderExists());
    waitTask(front->stop());
}

TEST_F(AsyncStoreTest, WaitingForSheetsFailsNamingTheOneThatCannotLoad) {
    ScopedVirtualClock clock;
    ASSERT_TRUE(QFile::remove(folder() + QStringLiteral("/_SHEET_TASKS")));
    open(false);
    try {
        waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable());
        FAIL() << "expected UnavailableSheetsException";
    } catch (const UnavailableSheetsException& e) {
        EXPECT_EQ(e.sheetNames, QStringList{QStringLiteral("TASKS")});
        EXPECT_EQ(e.sheetLabels, QStringList{QStringLiteral("Tasks")});
    }
    EXPECT_THROW(front->getDatas(QStringLiteral("TASKS")), UnavailableSheetsException);
    // Lists need every sheet.
    EXPECT_THROW(waitTask(front->loadList(QStringLiteral("CLIENTS"), -1, QString(), {})), UnavailableSheetsException);
}

TEST_F(AsyncStoreTest, ChecksumUsesLocalRevisionsOfListedSheets) {
    back->setSheet(FakeBackStore::kMetadatasSheet, {});
    back->setSheet(QStringLiteral("PROJECTS"), {});
    back->setSheet(QStringLiteral("GHOST"), {});
    open();
    auto store = front->asyncStoreForTests();
    // Offline, never fetched: a forced reload reads the local file and stays "local".
    waitTask(store->_loadUISheetDatas(QStringLiteral("PROJECTS"), false));
    EXPECT_EQ(test::StoreParts::sheetCache(*store).entries().at(QStringLiteral("PROJECTS")).revision,
              QStringLiteral("local"));

    // The local schema has an empty revision; GHOST is not loaded and is left out.
    EXPECT_EQ(waitTask(store->computeSheetsChecksum()), sha256Hex(QStringLiteral("PROJECTS:local|_METADATAS:|")));
    EXPECT_EQ(back->calls.count(QStringLiteral("getSpreadsheetInfos")), 1);

    // Once the description is known, a load takes the revision it lists: blank as "T", no "Z".
    waitTask(store->_loadUISheetDatas(QStringLiteral("PROJECTS"), false));
    QString revision = back->sheet(QStringLiteral("PROJECTS")).revision;
    revision.replace(QLatin1Char(' '), QLatin1Char('T')).remove(QLatin1Char('Z'));
    EXPECT_EQ(waitTask(store->computeSheetsChecksum()),
              sha256Hex(QStringLiteral("PROJECTS:") + revision + QStringLiteral("|_METADATAS:|")));
    EXPECT_EQ(back->calls.count(QStringLiteral("getSpreadsheetInfos")), 1);
}

TEST_F(AsyncStoreTest, SchemaDownloadedOnceTheServiceCanBeReachedCarriesItsRevision) {
    QFile outline(folder() + QStringLiteral("/_SHEET_META_DATAS"));
    ASSERT_TRUE(outline.open(QIODevice::ReadOnly));
    back->setSheet(FakeBackStore::kMetadatasSheet, parseSheetGrid(outline.readAll()));
    outline.close();
    ASSERT_TRUE(QFile::remove(outline.fileName()));
    open(false);
    auto store = front->asyncStoreForTests();
    // No local schema: the start could load nothing.
    EXPECT_FALSE(store->metadatasCache().has_value());

    back->available = true;
    waitTask(store->loadMetadatas(false));
    ASSERT_TRUE(store->metadatasCache().has_value());
    EXPECT_EQ(store->metadatasCache()->revision, back->sheet(FakeBackStore::kMetadatasSheet).revision);
    EXPECT_EQ(waitTask(front->getMetadatas())->descriptors.size(), 3u);
    // The download is kept as the local copy for the next start.
    EXPECT_TRUE(QFile::exists(outline.fileName()));
}

}  // namespace async_store_test

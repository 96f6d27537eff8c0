// The checks and the planning over an open asynchronous store: local checks read its sheet
// caches (queued writes applied), service checks and plans its raw rows.
#include "check_fixture.h"
#include "outcome.h"
#include "parser/parser.h"
#include "store/async/async_store.h"
#include "store/async/cascade_planner.h"

namespace async_write_check_store_test {

using namespace gridlark;
using namespace gridlark::test;

TEST(AsyncWriteCheckStoreTest, ChecksAndPlansReadTheOpenStore) {
    // The fixture's folder, with its schema stored and two writes queued before the store opens.
    RowsStore folder;
    folder.sheet("META_DATAS", Parser().formatMetadatas(*folder.schema));
    folder.queue({record("create", "ROOMS", {{"ID", "R10"}, {"NAME", "Attic"}, {"BUILDING", "B3"}}),
                  record("create", "VISITS", {{"ID", "V5"}, {"SITE", "S3"}, {"DAY", "2024-02-02"}})});
    auto store = AsyncStore::create(folder.offline, FileItem{QStringLiteral("1")}, folder.files);
    waitTask(store->waitForStoreCachesAvailable());
    ASSERT_EQ(*store->cachedMetadatas(), *folder.schema);

    AsyncWriteCheckStore rows(store.get());
    WriteChecks checks(&rows);
    CascadePlanner planner(&rows, &checks);
    const RowValues sameTuple = writtenRow({{"ID", "V9"}, {"SITE", "S3"}, {"DAY", "2024-02-02"}});
    EXPECT_EQ(outcomeOf(checks._checkConstraints(QStringLiteral("VISITS"), sameTuple, false)),
              QStringLiteral("unique VISITS Visits [SITE,DAY] [Site,Day] [East,2024-02-02]"));
    EXPECT_EQ(outcomeOf(checks._checkConstraints(QStringLiteral("VISITS"), sameTuple, true)), QStringLiteral("ok"));
    EXPECT_TRUE(
        waitTask(LocalRefDataSource(&rows, store->cachedMetadatas()).rows(QStringLiteral("ARCHIVE"))).isEmpty());

    for (const bool withQueue : {true, false}) {
        auto plan = std::make_shared<RemovalPlan>();
        auto memo = std::make_shared<RawRowsMemo>();
        waitTask(planner.prepareCascadeRemove(plan, store->cachedMetadatas(), QStringLiteral("BUILDINGS"),
                                              QStringLiteral("B3"), withQueue, memo));
        EXPECT_EQ(plan->items.last().key, withQueue ? QStringLiteral("R10") : QStringLiteral("R9"));
        waitTask(planner.checkRemovePrevented(plan->items, withQueue, memo));
    }
    store->stop();
}

}  // namespace async_write_check_store_test

// Reading sheets through their synchronised copies, against a local HTTP server that answers the
// synchronisation call with scripted replies: what each request asks, and the one whole read
// that a disagreement with the service's checksum costs.
#include "cloud/cloud_test_support.h"

#include "platform/json.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"
#include "store/back/impl/cloud/sheet_sync_service.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/web_files_store.h"
#include "utils/app_version.h"
#include "platform/worker_pool.h"

#include <QThreadPool>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace gridlark::test {
namespace sheet_reading_test {

// Gets the checksum by passing the grid through the client's own SheetDeltaCache as one full
// synchronisation made of inserts. A scripted reply that carries it therefore agrees with the
// client by construction, and the tests here can turn on what follows an agreement or a
// disagreement rather than on the formula.
std::string checksumOf(const SheetGrid& grid) {
    SheetDeltaCache cache;
    SheetDeltaDTO full;
    full.isFullSync = true;
    for (int i = 0; i < grid.size(); ++i)
        for (int j = 0; j < grid[i].size(); ++j) {
            CellChangeDTO c;
            c.row = i;
            c.col = j;
            c.type = ChangeTypeDTO::insert;
            c.newValue = grid[i][j];
            // Empty cells are left out, as in wholeReply, so both describe a grid by the same set
            // of changes: {{"SHEET"}, {"", "NAME", "ITEMS"}} gives three inserts, not four.
            if (!grid[i][j].isEmpty()) full.changes.append(c);
        }
    // The returned matrix is not needed; the call is made to fill the cache that computeChecksum
    // then reads.
    cache.applyUpdatesAndConvertToMatrix(full);
    return cache.computeChecksum().toStdString();
}

// A whole-sheet reply for the grid; `checksum` "" leaves it out, "right" puts the true one.
std::string wholeReply(qint64 sheetId, qint64 version, const SheetGrid& grid, const std::string& checksum = "right",
                       const std::string& extra = "") {
    nlohmann::json changes = nlohmann::json::array();
    for (int i = 0; i < grid.size(); ++i)
        for (int j = 0; j < grid[i].size(); ++j)
            if (!grid[i][j].isEmpty())
                changes.push_back({{"row", i}, {"col", j}, {"newValue", grid[i][j].toStdString()}, {"type", "INSERT"}});
    nlohmann::json reply{{"sheetId", sheetId}, {"version", version}, {"changes", changes}, {"isFullSync", true}};
    // "right" is a marker, not a value: any other text that is not empty goes into the reply as it
    // stands, as "999" does in the test of a lasting disagreement.
    if (checksum == "right")
        reply["checksum"] = checksumOf(grid);
    else if (!checksum.empty())
        reply["checksum"] = checksum;
    std::string text = reply.dump();
    // The extra text is spliced in before the closing brace, so it must be a bare JSON member
    // without a comma of its own: {"version":3} with "a":1 becomes {"version":3,"a":1}.
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return text;
}

// An incremental reply: it carries no isFullSync member, and its checksum is the one of the whole
// sheet once the changes are applied, which the caller has to work out from the expected grid.
std::string deltaReply(qint64 sheetId, qint64 version, nlohmann::json changes, const std::string& checksum) {
    return nlohmann::json{{"sheetId", sheetId}, {"version", version}, {"changes", changes}, {"checksum", checksum}}
        .dump();
}

// Tests queue bodies with reply() before they read, and each request takes the next one whatever
// it asked. A request too many therefore uses up a reply meant for a later read or, with the queue
// empty, gets a 500.
class SheetReading : public CloudTest {
public:
    void SetUp() override {
        CloudTest::SetUp();
        global->online = true;
        global->account = account;
        // The handler runs on the server's threads, so it holds the script by its own shared
        // pointer and does not reach it through the fixture.
        auto script = script_;
        LocalService* local = &service;
        service.server().Post(R"(/.*)", [script, local](const httplib::Request& req, httplib::Response& res) {
            // Recorded before the reply is chosen, so requests() also counts the ones refused with
            // a 500.
            local->record(req);
            // The test thread pushes replies while a server thread may be taking one; both sides
            // go through this mutex.
            std::lock_guard lock(script->mutex);
            if (script->replies.empty()) {
                res.status = 500;
                return;
            }
            res.status = 200;
            res.set_content(script->replies.front(), "application/json");
            script->replies.pop_front();
        });
        // The two stores refer to each other: the cloud store has to exist before the asynchronous
        // one can be created on it, and is told its owner just after.
        back = std::make_shared<CloudBackStore>(global);
        store = AsyncStore::create(back, FileItem{QStringLiteral("7")}, std::make_shared<WebFilesStore>());
        back->setOwningStore(store);
        // The ids given here, 1 for _METADATAS and 2 for ITEMS, are the sheetId values that the
        // scripted replies and the expected requests use.
        SpreadsheetInfos infos;
        infos.id = QStringLiteral("7");
        infos.sheets.insert({QStringLiteral("_METADATAS"), SheetSummaryInfos{1, QStringLiteral("r1")}});
        infos.sheets.insert({QStringLiteral("ITEMS"), SheetSummaryInfos{2, QStringLiteral("r2")}});
        // Hands the store this listing so that sheet names can be resolved to ids. It sends no
        // synchronisation request, so the tests count theirs from zero.
        waitTask(store->_refreshSpreadsheetCacheAndSheet(std::make_shared<const SpreadsheetInfos>(infos)));
    }
    void TearDown() override {
        // The pointer is still null when the set-up ended before the store was created.
        if (store) store->stop();
        CloudTest::TearDown();
    }

    // Must be called before the read that needs the body, since the handler does not wait for one
    // to arrive.
    void reply(std::string body) {
        std::lock_guard lock(script_->mutex);
        script_->replies.push_back(std::move(body));
    }
    // The bodies of the sync requests received so far, in order.
    std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> bodies;
        for (const auto& r : service.received()) bodies.push_back(nlohmann::json::parse(r.body));
        return bodies;
    }
    SheetGrid read() { return waitTask(back->getRawSheet(QStringLiteral("ITEMS"))); }

    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    std::shared_ptr<CloudBackStore> back;
    std::shared_ptr<AsyncStore> store;

private:
    struct Script {
        std::mutex mutex;
        std::deque<std::string> replies;
    };
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// Text outside ASCII and a line break inside a cell have to survive both the JSON of the reply and
// the checksum.
const SheetGrid kTwoRows = {{"k1", "Zoë"}, {"k2", "deux\nlignes"}};

// Follows one copy over three reads: whole at version 5, one changed cell at version 6, then
// nothing new at version 6. Each request must name the version that the previous reply brought.
TEST_F(SheetReading, AskForTheChangesSinceTheLastAppliedVersion) {
    reply(wholeReply(2, 5, kTwoRows));
    EXPECT_EQ(read(), kTwoRows);
    const SheetGrid after = {{"k1", "Zoë"}, {"k2", "changed"}};
    reply(deltaReply(2, 6, {{{"row", 1}, {"col", 1}, {"newValue", "changed"}, {"type", "UPDATE"}}}, checksumOf(after)));
    EXPECT_EQ(read(), after);
    reply(deltaReply(2, 6, nlohmann::json::array(), checksumOf(after)));
    EXPECT_EQ(read(), after);

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    // The whole text is compared, so an additional member would fail too. The JSON library keeps
    // object keys sorted, which puts lastKnownVersion ahead of sheetId.
    EXPECT_EQ(sent[0].dump(), R"({"sheetId":2})");
    EXPECT_EQ(sent[1].dump(), R"({"lastKnownVersion":5,"sheetId":2})");
    EXPECT_EQ(sent[2].dump(), R"({"lastKnownVersion":6,"sheetId":2})");
    EXPECT_EQ(store->syncStats.full, 1);
    // The empty change list counts as an incremental read like the other, hence two.
    EXPECT_EQ(store->syncStats.partial, 2);
}

TEST_F(SheetReading, TheSchemaIsAlwaysReadWholeWithTheApplicationVersion) {
    const SheetGrid outline = {{"SHEET"}, {"", "NAME", "ITEMS"}};
    // The two replies bear versions 3 and 4. The second request could have named version 3 but
    // must not, which is what the loop over the requests checks.
    for (int i = 0; i < 2; ++i) reply(wholeReply(1, 3 + i, outline, "right", R"("metadatasCode":"WARN")"));
    // Rows come back padded to the longest one.
    const SheetGrid padded = {{"SHEET", "", ""}, {"", "NAME", "ITEMS"}};
    EXPECT_EQ(waitTask(back->getMetadatasDatasRows()), padded);
    EXPECT_EQ(waitTask(back->getMetadatasDatasRows()), padded);
    const std::string version = waitTask(AppVersion::getMajorMinor()).toStdString();
    for (const auto& body : requests()) {
        EXPECT_FALSE(body.contains("lastKnownVersion"));
        EXPECT_EQ(body.value("appVersion", ""), version);
    }
    // The code travels in the synchronisation reply beside the rows and ends up on the store.
    EXPECT_EQ(store->metadatasCode, QStringLiteral("WARN"));
}

// Each case makes four requests: one to set the copy at version 7, the incremental one answered at
// version 8, the whole one answered at version 9, and a last one that must start from 9.
TEST_F(SheetReading, ADisagreementCostsExactlyOneWholeRead) {
    struct Case {
        const char* name;
        std::string incremental;
    };
    // The four cases with an out-of-range row carry the checksum of the unchanged two-row copy.
    // Dropping the change quietly would thus satisfy the checksum, so the refusal has to come from
    // the change itself.
    const QList<Case> cases = {
        {"no checksum", nlohmann::json{{"sheetId", 2}, {"version", 8}, {"changes", nlohmann::json::array()}}.dump()},
        {"wrong checksum", deltaReply(2, 8, nlohmann::json::array(), "12345")},
        {"change far beyond the sheet",
         deltaReply(2, 8, {{{"row", 100'000'000}, {"col", -1}, {"type", "DELETE"}}}, checksumOf(kTwoRows))},
        {"far cell", deltaReply(2, 8, {{{"row", 10'000'000}, {"col", 0}, {"type", "UPDATE"}, {"newValue", "x"}}},
                                checksumOf(kTwoRows))},
        // Rows the copy never knew of: whatever the checksum says, the copy has diverged.
        {"row 5 removed", deltaReply(2, 8, {{{"row", 5}, {"col", -1}, {"type", "DELETE"}}}, checksumOf(kTwoRows))},
        {"row 5 inserted",
         deltaReply(2, 8, {{{"row", 5}, {"col", 0}, {"type", "INSERT"}, {"newValue", "row_inserted"}}},
                    checksumOf(kTwoRows))},
    };
    for (const Case& c : cases) {
        // From the second case on, the copy stands at version 9 with other rows. This reply is
        // flagged as a full synchronisation, so it replaces them and takes the version back to 7.
        reply(wholeReply(2, 7, kTwoRows));
        read();
        // Counted after the preparing read, so that before is the index of the incremental request
        // and before + 1 that of the whole one.
        const size_t before = requests().size();
        // Shares no row with kTwoRows, so anything left over from the old copy would show in the
        // comparison.
        const SheetGrid fresh = {{"k3", "trois"}};
        reply(c.incremental);
        reply(wholeReply(2, 9, fresh));
        EXPECT_EQ(read(), fresh) << c.name;
        const auto sent = requests();
        ASSERT_EQ(sent.size(), before + 2) << c.name;
        EXPECT_TRUE(sent[before].contains("lastKnownVersion")) << c.name;
        EXPECT_FALSE(sent[before + 1].contains("lastKnownVersion")) << c.name;
        // The next read starts from the whole read's version.
        reply(deltaReply(2, 9, nlohmann::json::array(), checksumOf(fresh)));
        EXPECT_EQ(read(), fresh) << c.name;
        // The default of 0 makes a missing lastKnownVersion fail as well.
        EXPECT_EQ(requests().back().value("lastKnownVersion", 0), 9) << c.name;
    }
}

// A one-row copy told that row 5 is gone ends as the service's sheet, at its version, through one
// whole read; the next read asks for the changes since that version.
TEST_F(SheetReading, ARowRemovedPastTheCopysEndEndsAtTheServicesSheet) {
    const SheetGrid one = {{"k1", "un"}};
    reply(wholeReply(2, 3, one));
    ASSERT_EQ(read(), one);
    const SheetGrid service = {{"k1", "un"}, {"k2", "deux"}};
    // The checksum is the one of the copy as it stands, so it raises no objection; the row index
    // beyond the end is what must send the client to the whole read.
    reply(deltaReply(2, 4, {{{"row", 5}, {"col", -1}, {"type", "DELETE"}}}, checksumOf(one)));
    reply(wholeReply(2, 4, service));
    EXPECT_EQ(read(), service);
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_FALSE(requests().back().contains("lastKnownVersion"));
    reply(deltaReply(2, 4, nlohmann::json::array(), checksumOf(service)));
    EXPECT_EQ(read(), service);
    EXPECT_EQ(requests().back().value("lastKnownVersion", 0), 4);
}

// Trailing empty rows the copy saw emptied are removed without a whole read.
TEST_F(SheetReading, TrailingRowsTheCopySawEmptiedGoWithoutAWholeRead) {
    // The counterpart of the removal past the end: here the copy has held rows 1 and 2, so their
    // later removal is no sign of divergence.
    const SheetGrid three = {{"k1", "un"}, {"k2", "deux"}, {"k3", "trois"}};
    reply(wholeReply(2, 3, three));
    ASSERT_EQ(read(), three);
    const SheetGrid one = {{"k1", "un"}};
    // Emptying the cells of rows 1 and 2 already yields the one-row sheet. Both replies carry the
    // same checksum, since trailing empty rows do not count in it.
    reply(deltaReply(2, 4,
                     {{{"row", 2}, {"col", 0}, {"type", "DELETE"}},
                      {{"row", 2}, {"col", 1}, {"type", "DELETE"}},
                      {{"row", 1}, {"col", 0}, {"type", "DELETE"}},
                      {{"row", 1}, {"col", 1}, {"type", "DELETE"}}},
                     checksumOf(one)));
    EXPECT_EQ(read(), one);
    // The removals come from the bottom up, so that taking row 2 away does not shift the index of
    // row 1.
    reply(deltaReply(2, 5,
                     {{{"row", 2}, {"col", -1}, {"type", "DELETE"}}, {{"row", 1}, {"col", -1}, {"type", "DELETE"}}},
                     checksumOf(one)));
    EXPECT_EQ(read(), one);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].value("lastKnownVersion", 0), 4);
    // The first read remains the single whole one, so both removal replies were applied as
    // increments.
    EXPECT_EQ(store->syncStats.full, 1);
}

TEST_F(SheetReading, AWholeReadTheServiceStillDisagreesWithFailsAndIsNotKept) {
    // Two identical replies are needed: the first disagreement, even on a whole read, costs one
    // more whole read, and the second one is final.
    reply(wholeReply(2, 4, kTwoRows, "999"));
    reply(wholeReply(2, 4, kTwoRows, "999"));
    EXPECT_THROW(read(), AppException);
    EXPECT_EQ(requests().size(), 2u);
    // Tried again from a whole read next time.
    reply(wholeReply(2, 5, kTwoRows));
    EXPECT_EQ(read(), kTwoRows);
    // Without a lastKnownVersion here, nothing of the refused reads, neither rows nor version 4,
    // was kept.
    EXPECT_FALSE(requests().back().contains("lastKnownVersion"));
}

TEST_F(SheetReading, ASheetTheServiceDoesNotListIsEmptyWithoutARequest) {
    EXPECT_TRUE(waitTask(back->getRawSheet(QStringLiteral("OTHER"))).isEmpty());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(back->_getSheetFileId(QStringLiteral("ITEMS")), 2);
    // The names come in the order of the listing, not in alphabetical order, which would put ITEMS
    // first.
    EXPECT_EQ(waitTask(back->getSheetNames()), (QStringList{"_METADATAS", "ITEMS"}));
}

TEST_F(SheetReading, ARefusedReadCarriesItsStatus) {
    // Nothing scripted: the server answers 500.
    try {
        read();
        // Reached when no exception comes out of the read; one of another type leaves the test
        // body and fails it too.
        FAIL() << "no refusal";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 500);
        // The handler sets a status and no content, and this must come through as an absent body
        // rather than an empty one.
        EXPECT_FALSE(e.body.has_value());
    }
}

// Every worker thread of the pool kept busy until released: work handed to a worker waits, and
// anything done on the UI thread instead goes on regardless.
class BusyWorkers {
public:
    // Returns once every blocking task is running, not merely queued. It needs each thread of the
    // pool to come free, and would wait for as long as one of them is held by other work.
    BusyWorkers() {
        QThreadPool* pool = workerPool();
        const int count = pool->maxThreadCount();
        for (int i = 0; i < count; ++i) {
            // Each task owns a share of the state, because it may still be leaving its wait after
            // the BusyWorkers object is gone.
            pool->start([state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->started;
                state->changed.notify_all();
                // Waiting gives the mutex back, which lets the next worker in to count itself; the
                // predicate covers a release that came before the wait.
                state->changed.wait(lock, [&] { return state->released; });
            });
        }
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->started == count; });
    }
    // A failed assertion returns early from the test, and the pool would otherwise stay blocked
    // for the tests that follow. Releasing a second time does no harm.
    ~BusyWorkers() { release(); }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The arguments are taken by value because the coroutine goes on after the caller's expression has
// ended. The result goes to a shared slot, so the test can look whether it has arrived without
// waiting for the task.
Task<void> syncInto(std::shared_ptr<CloudAccount> account, std::optional<qint64> version,
                    std::shared_ptr<std::optional<SheetDeltaDTO>> out) {
    SheetSyncService service(std::move(account));
    const std::optional<QString> anyVersion;
    *out = co_await service.sync(anyVersion, version, 2);
}

// A sheet large enough that its reading and applying are never small enough to be done in
// place, and a reply that changes most of its rows.
struct LargeSheet {
    SheetGrid rows;
    SheetGrid changed;
    nlohmann::json updates = nlohmann::json::array();
    LargeSheet() {
        for (int i = 0; i < 2100; ++i)
            rows.append(
                {QStringLiteral("k%1").arg(i), QStringLiteral("Élément n°%1\nsuite").arg(i), QString::number(i)});
        changed = rows;
        // The last 50 of the 2100 rows stay as they were, so the result has to mix changed and
        // untouched rows.
        for (int i = 0; i < 2050; ++i) {
            changed[i][2] = QStringLiteral("modifié %1").arg(i);
            updates.push_back({{"row", i}, {"col", 2}, {"newValue", changed[i][2].toStdString()}, {"type", "UPDATE"}});
        }
    }
};

// With all workers blocked, the reply can be parsed on the UI thread or not at all for the time
// being. The test checks that the result stays absent while timer ticks go on, then frees the
// workers and checks the parsed changes.
TEST_F(SheetReading, ALargeReplyIsParsedWhileTheEventLoopKeepsTurning) {
    const LargeSheet sheet;
    struct Case {
        const char* name;
        std::optional<qint64> version;
        std::string body;
        qsizetype changes;
    };
    const Case cases[] = {{"whole sheet", std::nullopt, wholeReply(2, 5, sheet.rows), 2100 * 3},
                          {"changes", 5, deltaReply(2, 6, sheet.updates, checksumOf(sheet.changed)), 2050}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.body);
        // The recorded requests add up over the cases, so the arrival of this one is judged
        // against the count before it.
        const size_t asked = service.received().size();
        int ticks = 0;
        QTimer timer;
        // An interval of zero fires on each turn of the event loop, which makes the tick count a
        // measure of whether it turns.
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start();
        // Must come before the request is started, or a free worker could take the parsing.
        BusyWorkers busy;
        auto out = std::make_shared<std::optional<SheetDeltaDTO>>();
        auto syncing = syncInto(account, c.version, out);
        // Gives the request up to 3000 turns of 10 ms, about 30 seconds, and stops as soon as it
        // arrives.
        for (int i = 0; i < 3000 && service.received().size() == asked; ++i)
            processEventsFor(std::chrono::milliseconds(10));
        ASSERT_GT(service.received().size(), asked) << "the request never came";
        // The answer is then all in, with nobody to read it but a worker.
        const int ticksBefore = ticks;
        processEventsFor(std::chrono::milliseconds(300));
        EXPECT_FALSE(out->has_value()) << "the reply was read on the UI thread";
        EXPECT_GT(ticks, ticksBefore);
        // The release has to precede the wait below, which would otherwise wait for a parsing that
        // no worker can start.
        busy.release();
        waitTask(std::move(syncing));
        ASSERT_TRUE(out->has_value());
        EXPECT_EQ((*out)->changes.size(), c.changes);
        // Both bodies list their changes in row order, so the last one is known: "modifié 2049"
        // for the changes and "2099", the third cell of the last row, for the whole sheet.
        EXPECT_EQ((*out)->changes.constLast().newValue, c.version ? sheet.changed[2049][2] : sheet.rows[2099][2]);
    }
}

// The same cycle of whole, changed and unchanged reads as for a small sheet, followed by a refused
// change list, at a size where the work is handed to workers.
TEST_F(SheetReading, LargeRepliesKeepTheCopyAndItsVersion) {
    const LargeSheet sheet;
    reply(wholeReply(2, 5, sheet.rows));
    EXPECT_EQ(read(), sheet.rows);
    reply(deltaReply(2, 6, sheet.updates, checksumOf(sheet.changed)));
    EXPECT_EQ(read(), sheet.changed);
    reply(deltaReply(2, 6, nlohmann::json::array(), checksumOf(sheet.changed)));
    EXPECT_EQ(read(), sheet.changed);
    // A change list the copy cannot take leaves the copy for one whole read.
    reply(deltaReply(2, 7, {{{"row", 100'000'000}, {"col", -1}, {"type", "DELETE"}}}, checksumOf(sheet.changed)));
    reply(wholeReply(2, 8, sheet.rows));
    EXPECT_EQ(read(), sheet.rows);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1].value("lastKnownVersion", 0), 5);
    EXPECT_EQ(sent[2].value("lastKnownVersion", 0), 6);
    EXPECT_EQ(sent[3].value("lastKnownVersion", 0), 6);
    EXPECT_FALSE(sent[4].contains("lastKnownVersion"));
    // The version is that of the whole reply, not the 7 of the change list that was refused.
    EXPECT_EQ(back->deltaCache(2)->version(), 8);
}

}  // namespace
}  // namespace gridlark::test

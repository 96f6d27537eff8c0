// The synchroniser against a fake service and an outbox in memory: a drain sends records in
// order and never loses one the service did not take; the stale-data retry refreshes and tries
// again only where a retry can help.
#include "support/test_support.h"

#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "store/async/outbox.h"
#include "store/async/synchroniser.h"
#include "store/files/web_files_store.h"

#include <QHash>

namespace gridlark::test {
namespace synchroniser_test {

// Every record targets the same sheet and carries only its ID, so a test can follow a record
// through the queue and the service by its key alone.
FileUpdate record(const QString& action, const QString& key) {
    return FileUpdate(action, QStringLiteral("FIRMS"), RowValues{{QStringLiteral("ID"), key}});
}

// The neighbours of a store: the outbox in memory, a writer to a service that refuses records
// when told to.
class FakeNeighbours : public Synchroniser::Neighbours, public Synchroniser::Writer {
public:
    // One object plays both roles, and the synchroniser is given plain pointers to it and to its
    // outbox. The tests therefore declare the neighbours before the synchroniser, which makes them
    // the last to be destroyed.
    void attach(Synchroniser& synchroniser) { synchroniser.setNeighbours(&outbox, this, this); }
    bool canSend() const override { return online; }
    // A refusal throws before the key is noted, so "sent" holds just what the service took, in the
    // order it took it.
    Task<void> send(FileUpdate update) override {
        const QString key = update.datas.at(QStringLiteral("ID"));
        if (refusals.contains(key)) throw BackStoreHttpException(refusals.value(key));
        sent << key;
        // The service goes away after the record it was told to take last.
        if (key == lastBeforeOffline) online = false;
        co_return;
    }
    Task<void> betweenRecords() override { co_return; }
    // Gives "1", "2", "3" and so on, a new value per call, so a test can tell a fresh checksum
    // from a reused one.
    Task<QString> checksum() override { co_return QString::number(++checksums); }
    // Every revision check asks the service once.
    Task<SpreadsheetInfos> askSpreadsheetInfos() override {
        ++refreshes;
        co_return SpreadsheetInfos{};
    }

    // Reads the outbox anew on each call, so the result is what is still queued at that moment,
    // head first.
    QStringList keys() {
        QStringList keys;
        for (const FileUpdate& update : waitTask(outbox.records())) keys << update.datas.at(QStringLiteral("ID"));
        return keys;
    }

    Outbox outbox{std::make_shared<WebFilesStore>()};
    bool online = true;
    QString lastBeforeOffline;
    QHash<QString, int> refusals;  // key -> status the service answers
    QStringList sent;
    int checksums = 0;
    int refreshes = 0;
};

class SynchroniserTest : public ::testing::Test {
protected:
    SynchroniserTest() { neighbours.attach(synchroniser); }
    void queue(const QStringList& keys) {
        for (const QString& key : keys) waitTask(neighbours.outbox.append(record(FileUpdate::kModify, key)));
    }
    // Passes the queue as it stands at the call. Held removals are forced past by default; a test
    // of the holding itself must pass false.
    void drain(bool forcePastHeld = true) {
        const QList<FileUpdate> records = waitTask(neighbours.outbox.records());
        waitTask(synchroniser.drain(records, forcePastHeld));
    }

    FakeNeighbours neighbours;
    Synchroniser synchroniser;
};

// "sent" and "left" together must account for all three records. In "service failure", "a" is
// taken and acknowledged, "b" throws, and "b" and "c" stay queued. In "service gone", taking "a"
// turns canSend() false, so the drain ends quietly with the same two records left.
TEST_F(SynchroniserTest, ADrainThatStopsLeavesEveryRecordTheServiceDidNotTake) {
    struct Case {
        const char* name;
        QString refused;       // the record the service refuses (status 500)
        QString offlineAfter;  // the record after which the service is gone
        bool throws;
        QStringList sent;
        QStringList left;
    };
    const QStringList all{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    const Case cases[] = {
        {"all sent", {}, {}, false, all, {}},
        {"service failure",
         QStringLiteral("b"),
         {},
         true,
         {QStringLiteral("a")},
         {QStringLiteral("b"), QStringLiteral("c")}},
        {"failure of the head", QStringLiteral("a"), {}, true, {}, all},
        {"service gone",
         {},
         QStringLiteral("a"),
         false,
         {QStringLiteral("a")},
         {QStringLiteral("b"), QStringLiteral("c")}},
    };
    // Each case builds its own neighbours, since refusals, the offline switch and leftover records
    // would otherwise carry over into the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNeighbours fresh;
        Synchroniser sync;
        fresh.attach(sync);
        for (const QString& key : all) waitTask(fresh.outbox.append(record(FileUpdate::kModify, key)));
        if (!c.refused.isEmpty()) fresh.refusals.insert(c.refused, 500);
        fresh.lastBeforeOffline = c.offlineAfter;
        const QList<FileUpdate> records = waitTask(fresh.outbox.records());
        if (c.throws) {
            EXPECT_THROW(waitTask(sync.drain(records, true)), BackStoreHttpException);
        } else {
            waitTask(sync.drain(records, true));
        }
        EXPECT_EQ(fresh.sent, c.sent);
        EXPECT_EQ(fresh.keys(), c.left);
    }
}

TEST_F(SynchroniserTest, ARecordAppendedDuringADrainIsSentInTheSameDrain) {
    queue({QStringLiteral("a")});
    // Appended after the drain read the queue: the queue is read again after every record.
    const QList<FileUpdate> records = waitTask(neighbours.outbox.records());
    // The list passed to the drain holds just "a", so "b" can reach the service only through the
    // outbox.
    queue({QStringLiteral("b")});
    waitTask(synchroniser.drain(records, true));
    EXPECT_EQ(neighbours.sent, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(neighbours.keys().isEmpty());
}

TEST_F(SynchroniserTest, AHeldRemovalStopsTheDrainUnlessItIsForcedPast) {
    // The window has to be open before the removal is appended with its hold-back flag, as the
    // removal is held by that window.
    neighbours.outbox.openRemovalWindow();
    waitTask(neighbours.outbox.appendAll({record(FileUpdate::kRemove, QStringLiteral("r")),
                                          record(FileUpdate::kRemoveFromCache, QStringLiteral("child"))},
                                         true));
    // This record is not held itself, but it stands behind the removal. Sending it first would
    // break the queue's order, so the unforced drain must leave all three records in place.
    queue({QStringLiteral("after")});
    drain(false);
    EXPECT_TRUE(neighbours.sent.isEmpty());
    EXPECT_EQ(neighbours.keys().size(), 3);
    drain(true);
    // The local-only record leaves with its removal without being sent.
    EXPECT_EQ(neighbours.sent, (QStringList{QStringLiteral("r"), QStringLiteral("after")}));
    EXPECT_TRUE(neighbours.keys().isEmpty());
}

// Counts attempts and refreshes for each kind of failure. Time is virtual while "clock" lives, so
// it has to stay in scope for the whole table.
TEST_F(SynchroniserTest, TheStaleDataRetryRefreshesAndRetriesOnlyWhereItHelps) {
    ScopedVirtualClock clock;
    enum class Answer { ok, conflict, notFound, recordError, serverError };
    struct Case {
        const char* name;
        QList<Answer> answers;  // one per attempt; the last one repeats
        int attempts;
        int refreshes;
        enum { succeeds, stale, http, record } outcome;
    };
    using A = Answer;
    // The limits differ by failure. A lasting conflict is tried four times and refreshed after
    // each, the last included, then surfaces as StaleDataException. A lasting 404 also gets four
    // attempts but three refreshes, and the 404 itself comes out. A record error earns a single
    // retry, and a 500 none.
    const Case cases[] = {
        {"one conflict", {A::conflict, A::ok}, 2, 1, Case::succeeds},
        {"three missing sheets", {A::notFound, A::notFound, A::notFound, A::ok}, 4, 3, Case::succeeds},
        {"conflict persists", {A::conflict}, 4, 4, Case::stale},
        {"missing persists", {A::notFound}, 4, 3, Case::http},
        {"record error once", {A::recordError, A::ok}, 2, 1, Case::succeeds},
        {"record error persists", {A::recordError}, 2, 1, Case::record},
        {"server error", {A::serverError}, 1, 0, Case::http},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNeighbours fresh;
        Synchroniser sync;
        fresh.attach(sync);
        auto checksums = std::make_shared<QStringList>();
        // The captures live in the closure and not in the coroutine's frame, so the closure must
        // exist until the attempt's task ends. The list is shared, so copies of the function still
        // count into the same one.
        std::function<Task<void>(QString)> action = [&c, checksums](QString checksum) -> Task<void> {
            *checksums << checksum;
            // The checksum was added just above, so size minus one is this attempt's index. With
            // the single answer notFound, the fourth attempt asks for index 3, finds nothing there
            // and gets the last answer again.
            const Answer answer = c.answers.value(checksums->size() - 1, c.answers.constLast());
            switch (answer) {
            case Answer::ok: co_return;
            case Answer::conflict: throw BackStoreHttpException(409);
            case Answer::notFound: throw BackStoreHttpException(404);
            case Answer::recordError: throw StoreRecordException(QStringLiteral("FIRMS"), QStringLiteral("a"));
            case Answer::serverError: throw BackStoreHttpException(500);
            }
        };
        // Each way out checks the expected outcome, so a case that succeeds when it should fail,
        // or fails with another of these exceptions, is caught.
        try {
            waitTask(sync.withStaleDataRetry(action));
            EXPECT_EQ(c.outcome, Case::succeeds);
        } catch (const StaleDataException&) {
            EXPECT_EQ(c.outcome, Case::stale);
        } catch (const BackStoreHttpException&) {
            EXPECT_EQ(c.outcome, Case::http);
        } catch (const StoreRecordException&) {
            EXPECT_EQ(c.outcome, Case::record);
        }
        EXPECT_EQ(checksums->size(), c.attempts);
        EXPECT_EQ(fresh.refreshes, c.refreshes);
        // Every attempt carries a checksum taken after the refresh before it.
        EXPECT_EQ(checksums->size(), fresh.checksums);
        // After four attempts the last checksum must be "4"; an attempt that reused an earlier one
        // would show a lower number.
        EXPECT_EQ(checksums->constLast(), QString::number(c.attempts));
    }
}

}  // namespace synchroniser_test
}  // namespace gridlark::test

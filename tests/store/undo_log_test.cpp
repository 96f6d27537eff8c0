// The undo log against a fake service: what each write leaves in it, the order undo and redo
// replay records in, and what a replay the service refuses, or a refresh that fails after it,
// leaves behind.
#include "support/test_support.h"

#include "errors/back_store_exceptions.h"
#include "store/async/undo_log.h"

namespace gridlark::test {
namespace undo_log_test {

RowValues row(const QString& key, const QString& name) {
    return RowValues{{QStringLiteral("ID"), key}, {QStringLiteral("NAME"), name}};
}

// The service and the caches of a store: every replay is noted ("undo a", "redo a", "refresh"),
// and the service refuses the replays of the keys it is told to.
class FakeNeighbours : public UndoLog::Neighbours {
public:
    Task<void> revert(UndoableOperation record) override { return replay(QStringLiteral("undo "), record); }
    Task<void> apply(UndoableOperation record) override { return replay(QStringLiteral("redo "), record); }
    Task<void> refresh() override {
        calls << QStringLiteral("refresh");
        if (refreshFails) throw BackStoreHttpException(500);
        co_return;
    }

    QStringList calls;
    QStringList refused;  // keys whose replay the service refuses
    bool refreshFails = false;

private:
    Task<void> replay(const QString& direction, const UndoableOperation& record) {
        const QString key = record.entities.constFirst().entityId;
        calls << direction + key;
        if (refused.contains(key)) throw BackStoreHttpException(403);
        co_return;
    }
};

class UndoLogTest : public ::testing::Test {
protected:
    UndoLogTest() { log.setNeighbours(&neighbours); }
    // Records a create of each key, oldest first.
    void created(const QStringList& keys) {
        for (const QString& key : keys) log.recordCreate(QStringLiteral("FIRMS"), key, row(key, key));
    }

    FakeNeighbours neighbours;
    UndoLog log{QStringLiteral("MAIN")};
};

TEST_F(UndoLogTest, EachWriteLeavesTheRecordThatTakesItBack) {
    log.recordCreate(QStringLiteral("FIRMS"), QStringLiteral("a"), row(QStringLiteral("a"), QStringLiteral("Acme")));
    log.recordUpdate(QStringLiteral("FIRMS"), QStringLiteral("a"), row(QStringLiteral("a"), QStringLiteral("Acme")),
                     row(QStringLiteral("a"), QStringLiteral("Acme & Co")));
    // A row missing from the local copy has no cells to go back to: its change is not undoable.
    log.recordUpdate(QStringLiteral("FIRMS"), QStringLiteral("b"), std::nullopt,
                     row(QStringLiteral("b"), QStringLiteral("Beta")));

    const QList<UndoableOperation>& records = log.snapshots().operations();
    ASSERT_EQ(records.size(), 2);
    const EntityOperation& create = records[0].entities.constFirst();
    EXPECT_EQ(records[0].type, OperationType::create);
    EXPECT_EQ(create.entityId, QStringLiteral("a"));
    EXPECT_TRUE(create.oldValues.empty());
    EXPECT_EQ(create.newValues, row(QStringLiteral("a"), QStringLiteral("Acme")));
    const EntityOperation& update = records[1].entities.constFirst();
    EXPECT_EQ(records[1].type, OperationType::update);
    EXPECT_EQ(update.oldValues, row(QStringLiteral("a"), QStringLiteral("Acme")));
    EXPECT_EQ(update.newValues, row(QStringLiteral("a"), QStringLiteral("Acme & Co")));
    EXPECT_EQ(log.snapshots().currentIndex(), 1);
}

TEST_F(UndoLogTest, UndoAndRedoReplayNewestFirstAndRefreshAfterEachReplay) {
    created({QStringLiteral("a"), QStringLiteral("b")});
    EXPECT_TRUE(waitTask(log.undo()));
    EXPECT_TRUE(waitTask(log.undo()));
    EXPECT_FALSE(waitTask(log.undo())) << "nothing left to undo";
    EXPECT_TRUE(waitTask(log.redo()));
    // A write after an undo drops what was undone: "b" cannot be redone any more.
    created({QStringLiteral("c")});
    EXPECT_FALSE(waitTask(log.redo()));
    EXPECT_TRUE(waitTask(log.undo()));
    EXPECT_EQ(neighbours.calls,
              (QStringList{QStringLiteral("undo b"), QStringLiteral("refresh"), QStringLiteral("undo a"),
                           QStringLiteral("refresh"), QStringLiteral("redo a"), QStringLiteral("refresh"),
                           QStringLiteral("undo c"), QStringLiteral("refresh")}));
}

TEST_F(UndoLogTest, ARefusedReplayOffersTheSameRecordAgainAndRefreshesNothing) {
    for (const bool undoing : {true, false}) {
        SCOPED_TRACE(undoing ? "undo" : "redo");
        FakeNeighbours service;
        UndoLog fresh{QStringLiteral("MAIN")};
        fresh.setNeighbours(&service);
        for (const QString& key : {QStringLiteral("a"), QStringLiteral("b")})
            fresh.recordCreate(QStringLiteral("FIRMS"), key, row(key, key));
        if (!undoing) {
            waitTask(fresh.undo());
            waitTask(fresh.undo());
            service.calls.clear();
        }
        auto replay = [&] { return undoing ? fresh.undo() : fresh.redo(); };
        const QString first = undoing ? QStringLiteral("b") : QStringLiteral("a");
        const QString second = undoing ? QStringLiteral("a") : QStringLiteral("b");
        const QString direction = undoing ? QStringLiteral("undo ") : QStringLiteral("redo ");
        const int indexBefore = fresh.snapshots().currentIndex();

        service.refused = {first};
        EXPECT_THROW(waitTask(replay()), BackStoreHttpException);
        EXPECT_EQ(fresh.snapshots().currentIndex(), indexBefore);
        EXPECT_EQ(fresh.snapshots().operations().size(), 2) << "a refusal drops no record";

        service.refused.clear();
        EXPECT_TRUE(waitTask(replay()));
        EXPECT_TRUE(waitTask(replay()));
        EXPECT_EQ(service.calls, (QStringList{direction + first, direction + first, QStringLiteral("refresh"),
                                              direction + second, QStringLiteral("refresh")}));
    }
}

TEST_F(UndoLogTest, AReplayTheServiceHoldsIsNotOfferedAgainWhenTheRefreshAfterItFails) {
    created({QStringLiteral("a"), QStringLiteral("b")});
    neighbours.refreshFails = true;
    EXPECT_THROW(waitTask(log.undo()), BackStoreHttpException);
    neighbours.refreshFails = false;
    EXPECT_TRUE(waitTask(log.undo()));
    EXPECT_TRUE(waitTask(log.redo()));
    EXPECT_EQ(neighbours.calls,
              (QStringList{QStringLiteral("undo b"), QStringLiteral("refresh"), QStringLiteral("undo a"),
                           QStringLiteral("refresh"), QStringLiteral("redo a"), QStringLiteral("refresh")}));
}

}  // namespace undo_log_test
}  // namespace gridlark::test

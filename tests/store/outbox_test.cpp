// The outbox against the files store of a real folder: what it was given survives a reopen, and
// only what is acknowledged (or taken back from the removal window) leaves it.
#include "support/test_support.h"

#include "platform/environment.h"
#include "store/async/outbox.h"
#include "store/files/file_store.h"
#include "store/files/file_update.h"

#include <QTemporaryDir>

namespace gridlark::test {
namespace outbox_test {

FileUpdate record(const QString& action, const QString& key, const QString& name = QString()) {
    RowValues datas{{QStringLiteral("ID"), key}};
    if (!name.isEmpty()) datas.insert_or_assign(QStringLiteral("NAME"), name);
    return FileUpdate(action, QStringLiteral("FIRMS"), std::move(datas));
}

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        setAppDataDirOverride(folder_.path());
    }
    void TearDown() override { setAppDataDirOverride(QString()); }
    // The outbox of spreadsheet 5 as a fresh start of the application opens it.
    std::unique_ptr<Outbox> reopen() {
        return std::make_unique<Outbox>(std::make_shared<FileStore>(QStringLiteral("5")));
    }

    QTemporaryDir folder_;
};

TEST_F(OutboxTest, KeepsItsRecordsAcrossAReopenAndDropsOnlyWhatIsAcknowledged) {
    const FileUpdate create = record(FileUpdate::kCreate, QStringLiteral("a"), QStringLiteral("Alpha"));
    const FileUpdate remove = record(FileUpdate::kRemove, QStringLiteral("b"));
    const FileUpdate cascade = record(FileUpdate::kRemoveFromCache, QStringLiteral("c"));
    const FileUpdate clear = record(FileUpdate::kModifyCache, QStringLiteral("d"), QStringLiteral(""));
    const FileUpdate modify = record(FileUpdate::kModify, QStringLiteral("a"), QStringLiteral("Beta"));
    const FileUpdate sameAsModify = modify;
    {
        auto outbox = reopen();
        waitTask(outbox->append(create));
        waitTask(outbox->appendAll({remove, cascade, clear}));
        waitTask(outbox->append(modify));
    }
    auto outbox = reopen();
    EXPECT_EQ(waitTask(outbox->records()), (QList<FileUpdate>{create, remove, cascade, clear, modify}));
    EXPECT_EQ(waitTask(outbox->pendingCount()), 3) << "local-only records are not sent";

    // A removal in the middle leaves with the local-only records queued behind it, nothing else.
    EXPECT_TRUE(waitTask(outbox->acknowledge(remove)));
    EXPECT_EQ(waitTask(outbox->records()), (QList<FileUpdate>{create, modify}));
    // A record at the head, then one acknowledged twice: the second time finds nothing.
    EXPECT_TRUE(waitTask(outbox->acknowledge(create)));
    EXPECT_FALSE(waitTask(outbox->acknowledge(create)));
    EXPECT_EQ(waitTask(outbox->records()), (QList<FileUpdate>{sameAsModify}));

    outbox = reopen();
    EXPECT_EQ(waitTask(outbox->records()), (QList<FileUpdate>{modify}));
    EXPECT_TRUE(waitTask(outbox->acknowledge(modify)));
    EXPECT_TRUE(waitTask(reopen()->isEmpty()));
}

TEST_F(OutboxTest, TheRemovalWindowHoldsBackAndTakesBackOnlyItsOwnRemoval) {
    auto outbox = reopen();
    const FileUpdate before = record(FileUpdate::kModify, QStringLiteral("a"), QStringLiteral("Alpha"));
    const QList<FileUpdate> removal{record(FileUpdate::kRemove, QStringLiteral("b")),
                                    record(FileUpdate::kRemoveFromCache, QStringLiteral("c"))};
    const FileUpdate after = record(FileUpdate::kCreate, QStringLiteral("e"), QStringLiteral("Echo"));

    const quint64 window = outbox->openRemovalWindow();
    waitTask(outbox->append(before));
    waitTask(outbox->appendAll(removal, /*holdBack=*/true));
    waitTask(outbox->append(after));
    EXPECT_FALSE(outbox->holdsBackRemoval(waitTask(outbox->records()))) << "an earlier record goes first";
    ASSERT_TRUE(waitTask(outbox->acknowledge(before)));
    EXPECT_TRUE(outbox->holdsBackRemoval(waitTask(outbox->records())));

    EXPECT_TRUE(waitTask(outbox->takeBackHeldRemoval()));
    EXPECT_EQ(waitTask(outbox->records()), (QList<FileUpdate>{after}));
    EXPECT_FALSE(waitTask(outbox->takeBackHeldRemoval())) << "taken back once";

    // A window that expired holds nothing back, and an older window's timer closes nothing.
    const quint64 second = outbox->openRemovalWindow();
    waitTask(outbox->appendAll(removal, true));
    std::function<void()> callback;
    EXPECT_FALSE(outbox->expire(window, &callback));
    EXPECT_TRUE(outbox->isRemovalCancellable());
    bool called = false;
    outbox->setRemovalExpiredCallback([&called] { called = true; });
    ASSERT_TRUE(outbox->expire(second, &callback));
    ASSERT_TRUE(callback);
    callback();
    EXPECT_TRUE(called);
    EXPECT_FALSE(outbox->isRemovalCancellable());
    EXPECT_FALSE(waitTask(outbox->takeBackHeldRemoval()));
    EXPECT_EQ(waitTask(outbox->records()), (QList<FileUpdate>{after, removal[0], removal[1]}));
}

}  // namespace outbox_test
}  // namespace gridlark::test

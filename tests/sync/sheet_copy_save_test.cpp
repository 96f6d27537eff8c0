// Sheet copies are handed on before they are on disk: the save runs on, saves land in the order
// they were asked for, reads and the folder's removal wait for them, and a save that fails is
// reported while the rows in use stay the service's.
#include "sync/sync_fixture.h"

#include "platform/environment.h"
#include "store/files/atomic_file.h"
#include "store/files/file_store.h"

#include <QTemporaryDir>

namespace gridlark::test {
namespace {

SheetGrid numberedRows(int count, const QString& text) {
    SheetGrid grid;
    grid.reserve(count);
    for (int i = 0; i < count; ++i) grid.append(QStringList{QStringLiteral("R%1").arg(i), text});
    return grid;
}

// A large save (written on a worker) followed at once by a small one (written in place): the
// small one is the newer and must be what stays, whatever store holds the copies.
TEST(SheetCopySave, SavesLandInOrderAndReadsAndClearingWaitForThem) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    setAppDataDirOverride(folder.path());
    const std::vector<std::shared_ptr<AbstractFilesStore>> stores = {std::make_shared<FileStore>(QStringLiteral("77")),
                                                                      std::make_shared<WebFilesStore>()};
    for (const auto& store : stores) {
        const SheetGrid older = numberedRows(int(kSheetRowsBuiltInPlace) * 3, QStringLiteral("ancien é\nligne"));
        const SheetGrid newer = numberedRows(2, QStringLiteral("récent"));
        Task<void> first = store->saveSheetFile(QStringLiteral("ROWS"), older);
        Task<void> second = store->saveSheetFile(QStringLiteral("ROWS"), newer);
        const std::optional<SheetGrid> read = waitTask(store->loadSheetFile(QStringLiteral("ROWS")));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, newer);
        waitTask(std::move(first));
        waitTask(std::move(second));

        // A save still running when the folder goes finishes first and goes with it.
        Task<void> third = store->saveSheetFile(QStringLiteral("ROWS"), older);
        waitTask(store->clear());
        waitTask(std::move(third));
        EXPECT_FALSE(waitTask(store->loadSheetFile(QStringLiteral("ROWS"))).has_value());
    }
    setAppDataDirOverride(QString());
}

// The in-memory store, refusing sheet copies while asked to.
class RefusingSheetSaves : public WebFilesStore {
public:
    bool refusing = false;
    Task<void> saveSheetFile(QString name, SheetGrid rows) override {
        if (refusing) throw LocalFileException(QStringLiteral("write"), QStringLiteral("_SHEET_") + name, QStringLiteral("disk full"));
        co_await WebFilesStore::saveSheetFile(std::move(name), std::move(rows));
    }
};

class SheetCopyNotSaved : public SyncFixture {
public:
    SheetCopyNotSaved() { files = refusing; }
    std::shared_ptr<RefusingSheetSaves> refusing = std::make_shared<RefusingSheetSaves>();
};

TEST_F(SheetCopyNotSaved, IsReportedWhileTheServiceRowsStayInUseAndTheNextSaveCatchesUp) {
    SheetGrid notes = back->sheet(QStringLiteral("NOTES")).rows;
    notes.append(QStringList{"N9", "From elsewhere", "C3"});
    back->setSheet(QStringLiteral("NOTES"), notes);
    refusing->refusing = true;

    waitTask(store().checkAndRefresh());
    settle();

    EXPECT_TRUE(store().state().error);
    EXPECT_TRUE(clientRows("NOTES").contains(QStringLiteral("N9|From elsewhere|C3")));
    EXPECT_FALSE(refusing->texts().at(QStringLiteral("_SHEET_NOTES")).contains("From elsewhere"));

    // Sent as usual; the reads that follow save the copy again.
    refusing->refusing = false;
    waitTask(store().modifyDatas(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "again"}}), {}));
    waitTask(store().synchronizeDatas());
    settle();
    EXPECT_FALSE(store().state().error);
    EXPECT_TRUE(queue().isEmpty());
    const QByteArray copy = refusing->texts().at(QStringLiteral("_SHEET_NOTES"));
    EXPECT_TRUE(copy.contains("From elsewhere"));
    EXPECT_TRUE(copy.contains("again"));
}

}  // namespace
}  // namespace gridlark::test

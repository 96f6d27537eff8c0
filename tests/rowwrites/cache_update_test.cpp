// A write lays its queued records over the cached sheets instead of reading them again: after any
// series of writes the caches must hold what reading the sheets afresh (sheet copy plus queue)
// gives, rows, their order and both key indexes alike.
#include "rowwrites/firms_fixture.h"
#include "support/cached_sheets.h"

#include <algorithm>

namespace gridlark::test {
namespace cache_update_test {

class CacheUpdateTest : public FirmsFixture {
public:
    QStringList fullSnapshot() { return cachedSheetsSnapshot(store()); }

    // The snapshot of a second store that opens the same folder: every sheet read afresh from
    // its copy and the whole queue. The first store's caches are left as they are.
    QStringList rebuiltSnapshot() {
        auto other = std::make_shared<FrontStore>(back);
        other->loadSheet(FileItem{QStringLiteral("4242")}, files);
        waitTask(other->asyncStoreForTests()->waitForStoreCachesAvailable());
        const QStringList lines = cachedSheetsSnapshot(*other->asyncStoreForTests());
        other->asyncStoreForTests()->stop();
        return lines;
    }

    void create(const char* sheet, std::initializer_list<std::pair<const char*, const char*>> values,
                bool grid = false) {
        waitTask(front->createDatas(RowEdit::ofRow(QString::fromUtf8(sheet), texts(values)), {}, grid));
    }
    void modify(const char* sheet, std::initializer_list<std::pair<const char*, const char*>> values,
                bool grid = false) {
        waitTask(front->modifyDatas(RowEdit::ofRow(QString::fromUtf8(sheet), texts(values)), {}, grid));
    }
    void remove(const char* sheet, const char* key, bool grid = false) {
        waitTask(front->removeData(QString::fromUtf8(sheet), QString::fromUtf8(key), false, grid));
    }
};

TEST_F(CacheUpdateTest, WritesLeaveTheCachesAsAFreshReadWould) {
    // Creates, modifications of copied and created rows, references moved and emptied.
    create("PROJECTS", {{"ID", "P4"}, {"NAME", "Vega"}, {"CLIENT", "C2"}});
    modify("PROJECTS", {{"ID", "P1"}, {"CLIENT", "C3"}});
    modify("PROJECTS", {{"ID", "P4"}, {"NAME", "Vega II"}, {"CLIENT", "C1"}}, true);
    EXPECT_EQ(cell("PROJECTS", QStringLiteral("P4"), "CLIENT"), QStringLiteral("C1"));
    EXPECT_EQ(fullSnapshot(), rebuiltSnapshot());
    create("TASKS", {{"ID", "T4"}, {"TITLE", "Sand"}, {"PROJECT", "P4"}, {"CLIENT", ""}}, true);
    create("TASKS", {{"ID", "T5"}, {"TITLE", "Coat"}, {"PROJECT", "P1"}});
    modify("TASKS", {{"ID", "T3"}, {"PROJECT", "P4"}, {"CLIENT", ""}});
    modify("NOTES", {{"ID", "N2"}, {"CLIENT", ""}});
    EXPECT_EQ(keys("PROJECTS"), (QStringList{"P1", "P2", "P3", "P4"}));
    EXPECT_EQ(cell("PROJECTS", QStringLiteral("P4"), "NAME"), QStringLiteral("Vega II"));
    const QStringList afterChanges = fullSnapshot();
    EXPECT_EQ(afterChanges, rebuiltSnapshot());

    // A removal whose cascade reaches copied and created rows and empties references; then a
    // key used again by a new row after its row went.
    remove("PROJECTS", "P4", true);
    remove("CLIENTS", "C1");
    create("PROJECTS", {{"ID", "P4"}, {"NAME", "Nova"}, {"CLIENT", "C3"}});
    modify("CLIENTS", {{"ID", "C2"}, {"MAIN", "P4"}});
    EXPECT_EQ(keys("PROJECTS"), (QStringList{"P1", "P3", "P4"}));
    EXPECT_EQ(keys("TASKS"), (QStringList{"T1", "T5"}));
    EXPECT_EQ(cell("TASKS", QStringLiteral("T1"), "CLIENT"), QString());
    const QStringList afterRemovals = fullSnapshot();
    EXPECT_NE(afterRemovals, afterChanges);
    EXPECT_EQ(afterRemovals, rebuiltSnapshot());
}

TEST_F(CacheUpdateTest, RecordsQueuedBehindTheCacheAndRepeatedKeysAreStillHonoured) {
    // A record that reached the queue without passing through a write (and so is not in the
    // cache yet) must show after the next write, as a fresh read shows it.
    waitTask(files->saveSheetUpdate(record("modify", "PROJECTS", {{"ID", "P2"}, {"NAME", "Hidden"}})));
    modify("PROJECTS", {{"ID", "P3"}, {"NAME", "Seen"}});
    EXPECT_EQ(cell("PROJECTS", QStringLiteral("P2"), "NAME"), QStringLiteral("Hidden"));
    EXPECT_EQ(fullSnapshot(), rebuiltSnapshot());

    // A created row that repeats a key: a modification names the created row only, a removal
    // hides both.
    waitTask(files->saveSheetUpdate(record("create", "PROJECTS", {{"ID", "P1"}, {"NAME", "Twin"}, {"CLIENT", "C2"}})));
    modify("PROJECTS", {{"ID", "P1"}, {"NAME", "Twin II"}});
    EXPECT_EQ(keys("PROJECTS"), (QStringList{"P1", "P2", "P3", "P1"}));
    EXPECT_EQ(fullSnapshot(), rebuiltSnapshot());
    // Its cascade takes C1 (whose main project it is) and with it P2.
    remove("PROJECTS", "P1");
    EXPECT_EQ(keys("PROJECTS"), (QStringList{"P3"}));
    EXPECT_EQ(fullSnapshot(), rebuiltSnapshot());
}

TEST_F(CacheUpdateTest, AReaderKeepsTheRowsItTookWhileAWriteChangesTheCache) {
    const auto taken = front->getDatas(QStringLiteral("PROJECTS"));
    modify("PROJECTS", {{"ID", "P1"}, {"NAME", "Renamed"}, {"CLIENT", "C2"}});
    create("PROJECTS", {{"ID", "P9"}, {"NAME", "Late"}, {"CLIENT", "C2"}});
    remove("PROJECTS", "P2");

    EXPECT_EQ(taken->getDataByPrimaryKey(QStringLiteral("P1"))->at(QStringLiteral("NAME")).rawValue(),
              QStringLiteral("Apollo"));
    EXPECT_EQ(taken->datas.size(), 3);
    EXPECT_EQ(taken->getDatasByForeignKey(QStringLiteral("CLIENT"), QStringLiteral("C1")).size(), 2);
    EXPECT_EQ(cell("PROJECTS", QStringLiteral("P1"), "NAME"), QStringLiteral("Renamed"));
    EXPECT_EQ(keys("PROJECTS"), (QStringList{"P1", "P3", "P9"}));
    QStringList clientOfC2;
    for (const SheetRow* row : front->getDatas(QStringLiteral("PROJECTS"))
                                   ->getDatasByForeignKey(QStringLiteral("CLIENT"), QStringLiteral("C2"))) {
        clientOfC2 << row->at(QStringLiteral("ID")).rawValue();
    }
    EXPECT_EQ(clientOfC2, (QStringList{"P1", "P3", "P9"}));
}

}  // namespace
}  // namespace gridlark::test

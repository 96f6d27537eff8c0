// The window after a removal from a form or list: the removal is held back from the service and
// can be taken back until the window closes.
#include "rowwrites/firms_fixture.h"

namespace gridlark::test {
namespace undo_window_test {

class UndoWindowTest : public FirmsFixture {
public:
    void SetUp() override {
        FirmsFixture::SetUp();
        setClock(clock);
        front->setCancelRemoveExpiredCallback([this] { ++expired; });
    }

    void removeWithUndo(const char* sheet, const char* key) {
        waitTask(
            front->removeData(QString::fromUtf8(sheet), QString::fromUtf8(key), false, false, [this] { ++offered; }));
    }
    // A fresh copy of the spreadsheet.
    void reopen() {
        TearDown();
        files = std::make_shared<WebFilesStore>();
        SetUp();
    }
    void advance(std::chrono::seconds seconds) {
        clock->advance(seconds);
        // Sleepers look at the clock between short real waits: give them a few turns.
        QElapsedTimer turns;
        turns.start();
        while (turns.elapsed() < 30) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    int expired = 0;
    int offered = 0;
};

TEST_F(UndoWindowTest, TakingBackRestoresTheRemovalAndKeepsEveryOtherRecord) {
    waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C2"}, {"NAME", "Bolts"}}))));
    removeWithUndo("PROJECTS", "P3");
    waitTask(
        front->modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "Visit twice"}}))));
    EXPECT_EQ(offered, 1);
    EXPECT_TRUE(store().isRemovalCancellable());
    EXPECT_EQ(keys("TASKS"), (QStringList{"T1", "T2"}));

    // A record queued before the removal goes out during the window; the removal then waits.
    EXPECT_FALSE(store().holdsBackRemoval(queue()));
    waitTask(files->removeSheetUpdate());
    EXPECT_TRUE(store().holdsBackRemoval(queue()));

    waitTask(front->cancelLastRemove());
    EXPECT_EQ(queue(), QList<FileUpdate>{record("modify", "NOTES", {{"ID", "N2"}, {"TEXT", "Visit twice"}})});
    EXPECT_EQ(keys("PROJECTS"), (QStringList{"P1", "P2", "P3"}));
    EXPECT_EQ(keys("TASKS"), (QStringList{"T1", "T2", "T3"}));
    EXPECT_EQ(cell("NOTES", QStringLiteral("N2"), "TEXT"), QStringLiteral("Visit twice"));
    EXPECT_FALSE(store().isRemovalCancellable());
    advance(std::chrono::seconds(10));
    EXPECT_EQ(expired, 0);
}

TEST_F(UndoWindowTest, OnlyTheWindowsOwnRemovalIsTakenBack) {
    struct Case {
        const char* name;
        // Between the window's removal and the undo; returns the queue the undo must leave.
        std::function<QList<FileUpdate>(UndoWindowTest&)> meanwhile;
        QStringList tasksAfter;
    };
    const std::vector<Case> cases = {
        {"a second removal with its own window",
         [](UndoWindowTest& t) {
             const QList<FileUpdate> first = t.queue();
             t.removeWithUndo("TASKS", "T2");
             return first;
         },
         {"T2", "T3"}},
        {"the removal already sent, another one queued without a window",
         [](UndoWindowTest& t) {
             waitTask(t.files->saveAllSheetUpdates({}));  // the synchronisation sent it
             waitTask(t.front->removeData(QStringLiteral("TASKS"), QStringLiteral("T3")));
             return t.queue();
         },
         {"T1", "T2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases.front()) reopen();
        removeWithUndo("TASKS", "T1");
        const QList<FileUpdate> expected = c.meanwhile(*this);
        waitTask(front->cancelLastRemove());
        EXPECT_EQ(queue(), expected);
        EXPECT_EQ(keys("TASKS"), c.tasksAfter);
        EXPECT_FALSE(store().isRemovalCancellable());
    }
}

TEST_F(UndoWindowTest, TheWindowClosesTenSecondsAfterTheLastRemoval) {
    removeWithUndo("TASKS", "T1");
    EXPECT_TRUE(store().holdsBackRemoval(queue()));
    advance(std::chrono::seconds(6));
    removeWithUndo("TASKS", "T2");
    advance(std::chrono::seconds(6));
    // The second removal started the ten seconds again.
    EXPECT_EQ(expired, 0);
    EXPECT_TRUE(store().isRemovalCancellable());

    clock->advance(std::chrono::seconds(4));
    EXPECT_TRUE(pumpUntil([this] { return expired == 1; }));
    EXPECT_FALSE(store().isRemovalCancellable());
    EXPECT_FALSE(store().holdsBackRemoval(queue()));
    // Both removals stay queued for the next synchronisation pass.
    EXPECT_EQ(waitTask(store().pendingUpdatesCount()), 2);
    advance(std::chrono::seconds(20));
    EXPECT_EQ(expired, 1);
}

TEST_F(UndoWindowTest, LeavingTheScreenClosesTheWindowWithoutTheCallback) {
    removeWithUndo("TASKS", "T1");
    front->resetCancelRemoveState();
    EXPECT_FALSE(store().isRemovalCancellable());
    EXPECT_FALSE(store().holdsBackRemoval(queue()));
    advance(std::chrono::seconds(10));
    EXPECT_EQ(expired, 0);
    // The removal stays queued; a late undo no longer takes it back.
    waitTask(front->cancelLastRemove());
    EXPECT_EQ(queue().first(), record("remove", "TASKS", {{"ID", "T1"}}));
    EXPECT_EQ(keys("TASKS"), (QStringList{"T2", "T3"}));
}

TEST_F(UndoWindowTest, WithoutASpreadsheetTheWindowCallsDoNothing) {
    FrontStore closed(back);
    closed.setCancelRemoveExpiredCallback([] {});
    closed.resetCancelRemoveState();
    waitTask(closed.cancelLastRemove());
}

}  // namespace
}  // namespace gridlark::test

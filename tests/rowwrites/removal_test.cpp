// Removing one row with what it cascades to: the queued records, the local copy, the undo record
// of a grid removal, and refusals that leave everything as it was.
#include "rowwrites/firms_fixture.h"

#include "errors/store_exceptions.h"
#include "support/store_parts.h"

namespace gridlark::test {
namespace removal_test {

using RemovalTest = FirmsFixture;

// Removing C1 takes P1 (and with it T1), P2 (and T2); T1 and N1 are billed to, or noted for, C1.
const QList<FileUpdate> kRemoveC1 = {
    record("remove", "CLIENTS", {{"ID", "C1"}}),
    record("removeFromCache", "CLIENTS", {{"ID", "C1"}}),
    record("removeFromCache", "PROJECTS", {{"ID", "P1"}}),
    record("removeFromCache", "TASKS", {{"ID", "T1"}}),
    record("removeFromCache", "PROJECTS", {{"ID", "P2"}}),
    record("removeFromCache", "TASKS", {{"ID", "T2"}}),
    record("modifyCache", "TASKS", {{"ID", "T1"}, {"CLIENT", ""}}),
    record("modifyCache", "NOTES", {{"ID", "N1"}, {"CLIENT", ""}}),
};

// Takes the default arguments, so this is a form removal with no check-only flag, no grid mode and
// no undo window. It ties the queue to the visible sheets: the same call must queue the whole
// cascade of kRemoveC1 and already hide the rows it names.
TEST_F(RemovalTest, AFormRemovalQueuesTheRemovalAndHidesTheCascadeAtOnce) {
    waitTask(front->removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1")));
    settle();
    EXPECT_EQ(queue(), kRemoveC1);
    EXPECT_EQ(keys("CLIENTS"), (QStringList{"C2", "C3"}));
    EXPECT_EQ(keys("PROJECTS"), QStringList{"P3"});
    EXPECT_EQ(keys("TASKS"), QStringList{"T3"});
    // The two notes show both sides of clearing: N1 pointed to the removed client and loses its
    // reference but stays as a row, while N2 points to C2 and must keep it.
    EXPECT_EQ(cell("NOTES", QStringLiteral("N1"), "CLIENT"), QString());
    EXPECT_EQ(cell("NOTES", QStringLiteral("N2"), "CLIENT"), QStringLiteral("C2"));
    // Only the undo window takes a form removal back; nothing is woken.
    EXPECT_TRUE(test::StoreParts::undoList(store()).operations().isEmpty());
    EXPECT_EQ(*passes, 0);
    // Eight records are queued but one counts as pending: the "remove". The seven cache records
    // that follow it only bring the local copy in line and must not raise the count.
    EXPECT_EQ(waitTask(store().pendingUpdatesCount()), 1);
}

TEST_F(RemovalTest, AGridRemovalKeepsTheRemovedRowsForUndo) {
    // The two flags are checkOnly (false) and syncMode (true). Grid mode must queue exactly the
    // records a form removal does; what it adds is one undo operation and one woken pass.
    waitTask(front->removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1"), false, true));
    settle();
    EXPECT_EQ(queue(), kRemoveC1);
    EXPECT_EQ(*passes, 1);
    const auto& operations = test::StoreParts::undoList(store()).operations();
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations[0].type, OperationType::delete_);
    // Builds the undo entry expected for a removed row: its complete old cells, no new cells, and
    // the key of the row that stood after it, which gives the place to put it back.
    auto removed = [](const char* sheet, const char* key, RowValues row, const char* next) {
        return EntityOperation{
            QString::fromUtf8(sheet), QString::fromUtf8(key), std::move(row), {}, QString::fromUtf8(next)};
    };
    // The entries follow the cascade depth first, each project directly before its own task. The
    // next key is the neighbour from before the removal, even when that neighbour goes too: P1
    // names P2 and T1 names T2, although both are removed in the same operation. T1 also keeps
    // CLIENT as C1, its value before the reference was emptied.
    const QList<EntityOperation> entities = {
        removed("CLIENTS", "C1",
                texts({{"ID", "C1"}, {"NAME", "Acme"}, {"LOGO", "_media_logo1"}, {"CONTRACT", ""}, {"MAIN", "P1"}}),
                "C2"),
        removed("PROJECTS", "P1", texts({{"ID", "P1"}, {"NAME", "Apollo"}, {"CLIENT", "C1"}, {"CODE", "PRJ-001"}}),
                "P2"),
        removed("TASKS", "T1", texts({{"ID", "T1"}, {"TITLE", "Draw"}, {"PROJECT", "P1"}, {"CLIENT", "C1"}}), "T2"),
        removed("PROJECTS", "P2", texts({{"ID", "P2"}, {"NAME", "Zephyr"}, {"CLIENT", "C1"}, {"CODE", "PRJ-002"}}),
                "P3"),
        removed("TASKS", "T2", texts({{"ID", "T2"}, {"TITLE", "Weld"}, {"PROJECT", "P2"}, {"CLIENT", ""}}), "T3"),
    };
    EXPECT_EQ(operations[0].entities, entities);
    // T1's billed client is emptied in the local copy, but T1 itself goes: undo brings it back
    // whole, so only the note's reference is a clear of its own.
    const QList<EntityOperation> clears = {EntityOperation{QStringLiteral("NOTES"), QStringLiteral("N1"),
                                                           texts({{"CLIENT", "C1"}}), texts({{"CLIENT", ""}}),
                                                           std::nullopt}};
    EXPECT_EQ(operations[0].referenceClears, clears);
}

TEST_F(RemovalTest, TheLastRowOfASheetHasNoNextRow) {
    // T3 stands last among T1, T2 and T3, and nothing in the expected undo record hangs on it, so
    // the operation holds one entity and no cleared reference.
    waitTask(front->removeData(QStringLiteral("TASKS"), QStringLiteral("T3"), false, true));
    const auto& operations = test::StoreParts::undoList(store()).operations();
    ASSERT_EQ(operations.size(), 1);
    ASSERT_EQ(operations[0].entities.size(), 1);
    // An absent next key means the end of the sheet. It is a missing value and not an empty
    // string, so a reader of the record must test for it before using the key.
    EXPECT_EQ(operations[0].entities[0].next, std::nullopt);
    EXPECT_TRUE(operations[0].referenceClears.isEmpty());
}

// Runs the same refusal through each way of calling removeData, because the check has to come
// before the modes part. The last case is accepted but only checked, so it too must leave no
// trace.
TEST_F(RemovalTest, RefusedRemovalsAndChecksChangeNothing) {
    struct Case {
        const char* name;
        const char* key;
        bool checkOnly;
        bool syncMode;
        bool withWindow;
        QString expectedText;  // empty: accepted
    };
    // A client column does not behave alike in each sheet: tasks and notes have it emptied, while
    // an invoice forbids the removal. The text names the record, the column, and the sheet by
    // label and code.
    const QString referenced =
        QStringLiteral("The record [CLIENTS,C3] is still referenced by column CLIENT of sheet Invoices (INVOICES).");
    const std::vector<Case> cases = {
        {"a referenced row", "C3", false, false, false, referenced},
        {"a referenced row, checked only", "C3", true, false, false, referenced},
        {"a referenced row from the grid", "C3", false, true, false, referenced},
        {"a referenced row from a form with undo", "C3", false, false, true, referenced},
        {"an unknown row", "C99", false, false, false, QStringLiteral("The record [CLIENTS,C99] cannot be found.")},
        {"a removable row, checked only", "C1", true, false, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is captured anew for each case, so a case that did change something is
        // reported under its own name and does not make the later ones fail as well.
        const QList<FileUpdate> queueBefore = queue();
        const QStringList cacheBefore = cacheSnapshot();
        *passes = 0;
        int offered = 0;
        std::function<void()> onCancelable;
        // The callback stays an empty std::function unless the case asks for a window. When it is
        // set, it counts its calls, and the count must stay at 0 since a refused removal has
        // nothing to cancel.
        if (c.withWindow) onCancelable = [&offered] { ++offered; };
        try {
            waitTask(front->removeData(QStringLiteral("CLIENTS"), QString::fromUtf8(c.key), c.checkOnly, c.syncMode,
                                       onCancelable));
            // Reached only when nothing was thrown, so a case that expects a refusal fails here.
            // The opposite mistake fails in the handler, where the thrown text is compared with an
            // empty one.
            EXPECT_TRUE(c.expectedText.isEmpty()) << "accepted";
        } catch (const AppException& e) {
            EXPECT_EQ(e.toString(), c.expectedText);
        }
        settle();
        EXPECT_EQ(queue(), queueBefore);
        EXPECT_EQ(cacheSnapshot(), cacheBefore);
        EXPECT_TRUE(test::StoreParts::undoList(store()).operations().isEmpty());
        EXPECT_EQ(*passes, 0);
        EXPECT_EQ(offered, 0);
        EXPECT_FALSE(store().isRemovalCancellable());
    }
}

// Removals read the rows as the queued writes left them: an invoice moved to another client
// forbids removing that client and no longer its old one; rows created since go with their
// client, or lose their reference to it, and undo is given every removed row with its place and
// every emptied reference.
TEST_F(RemovalTest, RemovalsReadTheRowsAsTheQueuedWritesLeftThem) {
    // I1 was billed to C3, which is what forbids removing C3 in the refusal cases. This queued
    // edit turns both answers round: C1 becomes blocked and C3 free.
    waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("INVOICES"), texts({{"ID", "I1"}, {"CLIENT", "C1"}}))));
    waitTask(discard(front->createDatas(
        RowEdit::ofRow(QStringLiteral("PROJECTS"),
                       texts({{"ID", "P4"}, {"NAME", "Vega"}, {"CLIENT", "C2"}, {"CODE", "PRJ-004"}})),
        {}, false)));
    waitTask(discard(front->createDatas(
        RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N3"}, {"TEXT", "Later"}, {"CLIENT", "C2"}})), {},
        false)));
    try {
        waitTask(front->removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1"), false, true));
        ADD_FAILURE() << "C1 removed although an invoice is now billed to it";
    } catch (const AppException& e) {
        EXPECT_EQ(e.toString(), QStringLiteral("The record [CLIENTS,C1] is still referenced by column CLIENT of "
                                               "sheet Invoices (INVOICES)."));
    }
    EXPECT_EQ(keys("CLIENTS"), (QStringList{"C1", "C2", "C3"}));
    // The same key that is refused in the untouched data is accepted now. Taking C3 away also
    // leaves C2 as the last client, which the undo check below depends on.
    waitTask(front->removeData(QStringLiteral("CLIENTS"), QStringLiteral("C3"), false, true));
    EXPECT_EQ(keys("CLIENTS"), (QStringList{"C1", "C2"}));

    // C2 takes P3 with T3 and also P4, which exists only as a queued create. N2 and the queued N3
    // stay but lose their client.
    waitTask(front->removeData(QStringLiteral("CLIENTS"), QStringLiteral("C2"), false, true));
    settle();
    EXPECT_EQ(keys("CLIENTS"), QStringList{"C1"});
    EXPECT_EQ(keys("PROJECTS"), (QStringList{"P1", "P2"}));
    EXPECT_EQ(keys("TASKS"), (QStringList{"T1", "T2"}));
    EXPECT_EQ(cell("NOTES", QStringLiteral("N2"), "CLIENT"), QString());
    EXPECT_EQ(cell("NOTES", QStringLiteral("N3"), "CLIENT"), QString());
    EXPECT_EQ(cell("NOTES", QStringLiteral("N1"), "CLIENT"), QStringLiteral("C1"));

    // What undo puts back: each removed row with the row it goes before, the notes' references.
    const auto& operations = test::StoreParts::undoList(store()).operations();
    ASSERT_FALSE(operations.isEmpty());
    QStringList restored;
    // Each entity becomes "sheet key next" so that order and place are compared together. C2 reads
    // <last> because C3 had already gone, and P3 reads P4 because the created project was added
    // after it.
    for (const EntityOperation& entity : operations.last().entities) {
        restored << entity.sheetName + QLatin1Char(' ') + entity.entityId + QLatin1Char(' ') +
                        entity.next.value_or(QStringLiteral("<last>"));
    }
    EXPECT_EQ(restored, (QStringList{"CLIENTS C2 <last>", "PROJECTS P3 P4", "TASKS T3 <last>", "PROJECTS P4 <last>"}));
    const QList<EntityOperation> clears = {
        EntityOperation{QStringLiteral("NOTES"), QStringLiteral("N2"), texts({{"CLIENT", "C2"}}),
                        texts({{"CLIENT", ""}}), std::nullopt},
        EntityOperation{QStringLiteral("NOTES"), QStringLiteral("N3"), texts({{"CLIENT", "C2"}}),
                        texts({{"CLIENT", ""}}), std::nullopt}};
    EXPECT_EQ(operations.last().referenceClears, clears);
}

// Lets the disk fill up at a chosen queue write. The test does not fix how many writes a removal
// takes, so with one write allowed both outcomes pass, provided the result is all or nothing.
TEST_F(RemovalTest, AFailedQueueWriteLeavesNoPartOfARemoval) {
    struct Case {
        const char* name;
        bool syncMode;
        bool withWindow;
        int queueWrites;
    };
    const std::vector<Case> cases = {
        {"a form removal, the first write failing", false, false, 0},
        {"a form removal, a second write failing", false, false, 1},
        {"a grid removal, a second write failing", true, false, 1},
        {"a removal with undo, a second write failing", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp, so the fixture is taken down and built again around
        // the failing store. Swapping files alone would leave the existing stores on the old one.
        TearDown();
        auto filling = std::make_shared<FillingFilesStore>();
        files = filling;
        SetUp();
        // Set after SetUp, so the allowance applies to the removal itself: 0 makes its first queue
        // write fail, 1 its second.
        filling->queueWritesLeft = c.queueWrites;
        std::function<void()> onCancelable;
        // The callback does nothing; passing one is enough to ask for the removal with an undo
        // window.
        if (c.withWindow) onCancelable = [] {};
        bool accepted = true;
        try {
            waitTask(
                front->removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1"), false, c.syncMode, onCancelable));
        } catch (const std::runtime_error&) {
            accepted = false;
        }
        settle();
        // Either the whole removal is queued, or nothing of it: a lone "remove" would reach the
        // service although its caller was told it failed.
        if (accepted) {
            EXPECT_EQ(queue(), kRemoveC1);
        } else {
            EXPECT_TRUE(queue().isEmpty());
            EXPECT_EQ(keys("CLIENTS"), (QStringList{"C1", "C2", "C3"}));
            EXPECT_TRUE(test::StoreParts::undoList(store()).operations().isEmpty());
            EXPECT_FALSE(store().isRemovalCancellable());
        }
    }
}

// An unknown sheet ends quietly here, unlike modifyDatas, which throws StoreSheetException for
// one. Grid mode is used so that a stray undo record or woken pass would show.
TEST_F(RemovalTest, ASheetTheSchemaDoesNotKnowIsLeftAlone) {
    waitTask(front->removeData(QStringLiteral("GHOSTS"), QStringLiteral("G1"), false, true));
    settle();
    EXPECT_TRUE(queue().isEmpty());
    EXPECT_TRUE(test::StoreParts::undoList(store()).operations().isEmpty());
    EXPECT_EQ(*passes, 0);
}

TEST_F(RemovalTest, ARowCreatedInTheQueueIsRemovedLocally) {
    waitTask(front->createDatas(
        RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N3"}, {"TEXT", "New"}, {"CLIENT", "C2"}})), {}, false));
    waitTask(front->removeData(QStringLiteral("NOTES"), QStringLiteral("N3")));
    EXPECT_EQ(keys("NOTES"), (QStringList{"N1", "N2"}));
    // The create counts for one record and the removal adds two. That fits the pattern of
    // kRemoveC1 for a row with no cascade: a "remove" and a "removeFromCache".
    EXPECT_EQ(queue().size(), 3);
}

}  // namespace
}  // namespace gridlark::test

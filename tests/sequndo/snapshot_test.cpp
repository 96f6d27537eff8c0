/*
 * Drives the undo list by its public calls: a push adds a record at the end, and undo and redo
 * hand out records while moving an index through the list. The records come from small helpers and
 * are told apart by the id of their first entity, so the tests compare short keys instead of whole
 * records. The log checks read the newest line of the shared logger, so each has to follow the
 * call it checks with no other logging call in between. The last two tests leave the index aside:
 * one fixes the text forms that the log lines are built from, the other sends a record with many
 * parts through the list and back.
 */
#include "store/async/constraint_operation.h"
#include "store/async/undo_log.h"
#include "store/back/fake_back_store.h"
#include "support/test_support.h"
#include "platform/logger.h"

#include <optional>

namespace snapshot_test {

using namespace gridlark;

namespace {

// A create record whose key tells the records apart.
UndoableOperation created(const QString& key) {
    // The key serves twice, as the entity id that keyOf and keysOf read back and as the value of
    // the "ID" cell. The values before the operation stay empty because a created row had none.
    RowValues values;
    values.insert({"ID", key});
    return UndoableOperation({EntityOperation{"CLIENT", key, {}, values, std::nullopt}}, OperationType::create);
}

// An absent operation becomes the text "none", so a step past either end of the list fits the same
// comparison as a real one. A record must hold at least one entity, since front() on an empty list
// is undefined.
QString keyOf(const std::optional<UndoableOperation>& operation) {
    return operation ? operation->entities.front().entityId : QStringLiteral("none");
}

// Walks the whole list whatever the index is, so records that were undone but not yet dropped are
// included. This lets a test tell a moved index from a removed record.
QStringList keysOf(const SnapshotManager& list) {
    QStringList keys;
    for (const UndoableOperation& operation : list.operations()) keys << operation.entities.front().entityId;
    return keys;
}

// Keys run from "1" to the count and the index ends on the last record: filledList(2) holds "1"
// and "2" with index 1, and filledList(0) is an empty list with index -1. The name "MAIN" is what
// the log lines show in brackets.
SnapshotManager filledList(int count) {
    SnapshotManager list;
    list.nodeName = QStringLiteral("MAIN");
    for (int i = 1; i <= count; ++i) list.pushOperation(created(QString::number(i)));
    return list;
}

// The last log line without its time prefix.
QString lastLogLine() {
    // Cuts at the first " - ", so a later one inside the message would survive. The log must not
    // be empty, as back() needs an element. Without a separator indexOf gives -1 and the text
    // would start at position 2, so the comparison would fail rather than crash.
    const QString line = Logger::debugMessages().back();
    return line.mid(line.indexOf(QStringLiteral(" - ")) + 3);
}

}  // namespace

// Two rules meet in a push: undone records are cut off first, and only then does the limit of
// fifty push out the oldest. The last row of the table fails if that order is swapped.
TEST(SnapshotManagerTest, PushKeepsTheNewestFiftyAndDropsWhatWasUndone) {
    struct Case {
        const char* name;
        int pushes;
        int undos;
        QString lastKey;  // pushed after the undos
        int expectedSize;
        QString expectedFirst;
        // A push leaves the index on the new record, so this is one less than expectedSize in each
        // row.
        int expectedIndex;
    };
    // First row: keys 1 to 50 are full, "new" pushes out "1" and the front is "2". Second row: two
    // undos of three leave index 0, so "2" and "3" go and "1", "new" remain. Last row: one undo
    // leaves index 48, the push cuts "50", and the new record then fits as the fiftieth without
    // touching "1".
    const QList<Case> cases = {
        {"a fifty-first push drops the oldest", 50, 0, "new", 50, "2", 49},
        {"a push after undos drops the undone records", 3, 2, "new", 2, "1", 1},
        {"a push after undoing all fifty leaves only itself", 50, 50, "new", 1, "new", 0},
        {"a full list with one undone loses that one, not the oldest", 50, 1, "new", 50, "1", 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotManager list = filledList(c.pushes);
        // Stops the test if an undo finds no record, since the push would then start from another
        // index than the row describes.
        for (int i = 0; i < c.undos; ++i) ASSERT_TRUE(list.getOperationForUndo());
        list.pushOperation(created(c.lastKey));
        EXPECT_EQ(list.operations().size(), c.expectedSize);
        EXPECT_EQ(list.operations().front().entities.front().entityId, c.expectedFirst);
        EXPECT_EQ(list.operations().back().entities.front().entityId, c.lastKey);
        EXPECT_EQ(list.currentIndex(), c.expectedIndex);
        EXPECT_FALSE(list.canRedo());
        EXPECT_TRUE(list.canUndo());
    }
}

// Undo returns the record at the index and then steps down; redo steps up first and returns the
// record it lands on. At an end both return nothing and leave the index alone.
TEST(SnapshotManagerTest, UndoAndRedoWalkTheListAndStopAtItsEnds) {
    SnapshotManager list = filledList(0);
    EXPECT_FALSE(list.canUndo());
    EXPECT_FALSE(list.canRedo());
    // An index of -1 means that no record is left to undo, which holds for an empty list as well
    // as for one that is undone completely.
    EXPECT_EQ(list.currentIndex(), -1);
    EXPECT_EQ(keyOf(list.getOperationForUndo()), "none");
    EXPECT_EQ(keyOf(list.getOperationForRedo()), "none");

    list.pushOperation(created("a"));
    list.pushOperation(created("b"));
    // The expected values describe the list after the step. Steps share one list, so each row
    // starts from the index the row before it left, and the order of the rows matters.
    struct Step {
        bool undo;
        QString expectedKey;
        int expectedIndex;
        bool canUndo;
        bool canRedo;
    };
    // The walk starts at index 1, on "b". Undo gives "b" (index 0), then "a" (-1), then nothing;
    // redo gives "a" (0), "b" (1), then nothing. The final undo gives "b" again, which shows that
    // the fruitless redo did not push the index past the end.
    const QList<Step> steps = {
        {true, "b", 0, true, true},  {true, "a", -1, false, true}, {true, "none", -1, false, true},
        {false, "a", 0, true, true}, {false, "b", 1, true, false}, {false, "none", 1, true, false},
        {true, "b", 0, true, true},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        const auto operation = step.undo ? list.getOperationForUndo() : list.getOperationForRedo();
        EXPECT_EQ(keyOf(operation), step.expectedKey);
        EXPECT_EQ(list.currentIndex(), step.expectedIndex);
        EXPECT_EQ(list.canUndo(), step.canUndo);
        EXPECT_EQ(list.canRedo(), step.canRedo);
    }
    // Walking moves only the index: both records are still there in their order after seven steps.
    EXPECT_EQ(keysOf(list), (QStringList{"a", "b"}));
}

// The index moves when a record is handed out, before its replay is known to succeed. A failed
// replay therefore has to be followed by the matching restore call, or the next undo or redo would
// skip that record.
TEST(SnapshotManagerTest, AFailedReplayPutsTheIndexBackWithinTheList) {
    SnapshotManager list = filledList(2);

    // Moves the index from 1 to 0; the restore below brings it back to 1.
    ASSERT_EQ(keyOf(list.getOperationForUndo()), "2");
    list.restoreIndexAfterFailedUndo();
    EXPECT_EQ(list.currentIndex(), 1);
    EXPECT_EQ(lastLogLine(), "[MAIN] restoreIndexAfterFailedUndo: index restored to 1");
    EXPECT_EQ(keyOf(list.getOperationForUndo()), "2");  // the same record is tried again

    // The undo just above left the index at 0, so "2" can be redone. This moves it to 1, and the
    // restore takes it back to 0 so that the same record is offered for redo once more.
    ASSERT_EQ(keyOf(list.getOperationForRedo()), "2");
    list.restoreIndexAfterFailedRedo();
    EXPECT_EQ(list.currentIndex(), 0);
    EXPECT_EQ(lastLogLine(), "[MAIN] restoreIndexAfterFailedRedo: index restored to 0");
    EXPECT_EQ(keyOf(list.getOperationForRedo()), "2");

    // The list emptied while the replay ran: the index stays at "nothing to undo".
    ASSERT_EQ(keyOf(list.getOperationForUndo()), "2");
    // Clearing sets the index to -1. A restore that simply added one would give 0, an index with
    // no record behind it.
    list.clear();
    list.restoreIndexAfterFailedUndo();
    EXPECT_EQ(list.currentIndex(), -1);
    EXPECT_FALSE(list.canUndo());
    EXPECT_FALSE(list.canRedo());
    EXPECT_EQ(keyOf(list.getOperationForRedo()), "none");
}

// With three records the last line before the clear comes from a push, so the expected text can
// only come from the clear itself.
TEST(SnapshotManagerTest, ClearEmptiesTheListAndLogsEvenWhenEmpty) {
    for (int count : {0, 3}) {
        SCOPED_TRACE(count);
        SnapshotManager list = filledList(count);
        list.clear();
        EXPECT_TRUE(list.operations().isEmpty());
        EXPECT_EQ(list.currentIndex(), -1);
        EXPECT_EQ(lastLogLine(), "[MAIN] cleared all operations");
    }
}

// The clear happens only while the store reports itself available, and the result tells the caller
// whether it did. A refusal must leave both the records and the index as they were, so undo still
// works afterwards.
TEST(SnapshotManagerTest, ClearingForTheOpenSpreadsheetNeedsTheService) {
    FakeBackStore backStore;
    SnapshotManager list = filledList(2);

    backStore.available = false;
    EXPECT_FALSE(clearUndoListWhenAvailable(backStore, list));
    EXPECT_EQ(keysOf(list), (QStringList{"1", "2"}));
    EXPECT_EQ(list.currentIndex(), 1);

    // The same list is tried again, showing that availability is looked up at each call and that
    // an earlier refusal leaves nothing behind.
    backStore.available = true;
    EXPECT_TRUE(clearUndoListWhenAvailable(backStore, list));
    EXPECT_TRUE(list.operations().isEmpty());
    EXPECT_EQ(list.currentIndex(), -1);
}

// The index in the line is the one after the move: a push goes from -1 to 0, the undo back to -1
// and the redo to 0 again. The record is written through its own text form, so a change there also
// changes these lines.
TEST(SnapshotManagerTest, LogLinesNameTheListTheRecordAndTheIndex) {
    SnapshotManager list = filledList(0);
    list.pushOperation(created("k"));
    EXPECT_EQ(lastLogLine(),
              "[MAIN] pushOperation: UndoableOperation(type: OperationType.create, entities: 1, column: null, "
              "sheet: null, batchDelete: null, dataReplace: null), index now: 0");
    list.getOperationForUndo();
    EXPECT_EQ(lastLogLine(),
              "[MAIN] getOperationForUndo: UndoableOperation(type: OperationType.create, entities: 1, column: null, "
              "sheet: null, batchDelete: null, dataReplace: null), index now: -1");
    list.getOperationForRedo();
    EXPECT_EQ(lastLogLine(),
              "[MAIN] getOperationForRedo: UndoableOperation(type: OperationType.create, entities: 1, column: null, "
              "sheet: null, batchDelete: null, dataReplace: null), index now: 0");
}

TEST(UndoRecordsTest, TextForms) {
    // The column's text form shows its first argument, "AMT", and not the label "Amount".
    const PersistentColumnDescriptor amount(QStringLiteral("AMT"), QStringLiteral("NUMBER"),
                                            std::make_shared<TypeSpecificDescriptor>(), QStringLiteral("Amount"),
                                            QString(), false, false, false, false);
    const EntityOperation removed{"ORDER", "o1", {}, {}, QStringLiteral("o2")};
    const EntityOperation last{"ORDER", "o9", {}, {}, std::nullopt};
    // Three sheets with two, zero and one rows: the empty sheet "B" still counts as a sheet, and
    // the rows add up to 2 + 0 + 1 = 3.
    BatchDeleteOperation batch;
    batch.rowsBySheet.insert({"A", {{"1", "x"}, {"2", "y"}}});
    batch.rowsBySheet.insert({"B", {}});
    batch.rowsBySheet.insert({"C", {{"3"}}});

    struct Case {
        QString text;
        QString expected;
    };
    // Lists appear as counts, and optional parts as their own text or as null. The underscore of
    // delete_ is there because delete is a C++ keyword, and it is left out of the text. Some parts
    // never show: the last list of the data replacement, and the reference clears of the delete
    // record, so two records with equal text can still differ.
    const QList<Case> cases = {
        {toString(OperationType::delete_), "OperationType.delete"},
        {toString(OperationType::dataReplace), "OperationType.dataReplace"},
        {toString(ConstraintOperation::write), "_ConstraintOperation.write"},
        {toString(ConstraintOperation::remove), "_ConstraintOperation.remove"},
        {removed.toString(), "EntityOperation(sheetName: ORDER, entityId: o1, next: o2)"},
        {last.toString(), "EntityOperation(sheetName: ORDER, entityId: o9, next: null)"},
        {ColumnOperation{"ORDER", 2, amount, {"1", ""}, std::nullopt}.toString(),
         "ColumnOperation(sheetName: ORDER, columnIndex: 2, column: AMT, direction: null)"},
        {ColumnOperation{"ORDER", 3, std::nullopt, {}, QStringLiteral("left")}.toString(),
         "ColumnOperation(sheetName: ORDER, columnIndex: 3, column: null, direction: left)"},
        {SheetOperation{"NEW", {{"a"}, {"b"}, {"c"}}}.toString(), "SheetOperation(sheetName: NEW, rows: 3)"},
        {batch.toString(), "BatchDeleteOperation(sheets: 3, totalRows: 3)"},
        {BatchDeleteOperation{}.toString(), "BatchDeleteOperation(sheets: 0, totalRows: 0)"},
        {SheetDataReplaceOperation{"ORDER", {{"1"}, {"2"}}, {{"3"}}, {removed, last}, {removed}}.toString(),
         "SheetDataReplaceOperation(sheetName: ORDER, old: 2, new: 1, cascade: 2)"},
        {UndoableOperation({removed, last}, OperationType::delete_, {.referenceClears = {removed}}).toString(),
         "UndoableOperation(type: OperationType.delete, entities: 2, column: null, sheet: null, batchDelete: null, "
         "dataReplace: null)"},
        {UndoableOperation({}, OperationType::columnMove,
                           {.columnOperation = ColumnOperation{"ORDER", 1, std::nullopt, {}, QStringLiteral("right")}})
             .toString(),
         "UndoableOperation(type: OperationType.columnMove, entities: 0, column: ColumnOperation(sheetName: ORDER, "
         "columnIndex: 1, column: null, direction: right), sheet: null, batchDelete: null, dataReplace: null)"},
        {UndoableOperation({}, OperationType::sheetDelete, {.sheetOperation = SheetOperation{"OLD", {{"1"}}}})
             .toString(),
         "UndoableOperation(type: OperationType.sheetDelete, entities: 0, column: null, sheet: "
         "SheetOperation(sheetName: OLD, rows: 1), batchDelete: null, dataReplace: null)"},
        {UndoableOperation({}, OperationType::batchCreate, {.batchDeleteOperation = batch}).toString(),
         "UndoableOperation(type: OperationType.batchCreate, entities: 0, column: null, sheet: null, batchDelete: "
         "BatchDeleteOperation(sheets: 3, totalRows: 3), dataReplace: null)"},
        {UndoableOperation({}, OperationType::dataReplace,
                           {.dataReplaceOperation = SheetDataReplaceOperation{"S", {}, {{"1"}}, {}, {}}})
             .toString(),
         "UndoableOperation(type: OperationType.dataReplace, entities: 0, column: null, sheet: null, batchDelete: "
         "null, dataReplace: SheetDataReplaceOperation(sheetName: S, old: 0, new: 1, cascade: 0))"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(c.text, c.expected);
    }
}

// Each part is given a value that differs from its default, so a part lost on the way through the
// list shows up in the comparison.
TEST(UndoRecordsTest, ARecordComesBackFromTheListWithEveryPart) {
    auto before = std::make_shared<MetaDatas>();
    auto after = std::make_shared<MetaDatas>();
    // Makes the two metadata objects differ, so handing back one in place of the other would be
    // noticed.
    after->deletedSheets.insert({"OLD", DeletedLabel{"Old", "2026-01-02"}});
    RowValues oldCell;
    oldCell.insert({"CLIENT", "c1"});
    // A cleared cell is present with an empty text, which is not the same as a missing cell. The
    // cascade record below has no new values at all, while the clear record has this one.
    RowValues clearedCell;
    clearedCell.insert({"CLIENT", ""});
    const EntityOperation cascade{"ORDER", "o1", oldCell, {}, QStringLiteral("o2")};
    const EntityOperation clear{"INVOICE", "i1", oldCell, clearedCell, std::nullopt};

    // Designated initialisers have to follow the order in which the members are declared; those
    // left out keep their defaults, which the bare record checks.
    const UndoableOperation record({cascade}, OperationType::sheetDelete,
                                   {.oldMetadatas = before,
                                    .newMetadatas = after,
                                    .sheetOperation = SheetOperation{"CLIENT", {{"c1", "Ann"}, {"c2"}}},
                                    .referenceClears = {clear}});
    // Defaults: parts absent, no reference clears.
    const UndoableOperation bare({}, OperationType::metadataChange);
    EXPECT_EQ(bare.oldMetadatas, nullptr);
    EXPECT_EQ(bare.newMetadatas, nullptr);
    EXPECT_FALSE(bare.columnOperation || bare.sheetOperation || bare.batchDeleteOperation || bare.dataReplaceOperation);
    EXPECT_TRUE(bare.referenceClears.isEmpty());

    SnapshotManager list;
    list.pushOperation(record);
    list.pushOperation(bare);
    // The bare record was pushed last, so the first undo returns that one and only the second
    // reaches the full record.
    ASSERT_TRUE(list.getOperationForUndo());
    const std::optional<UndoableOperation> back = list.getOperationForUndo();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, OperationType::sheetDelete);
    EXPECT_EQ(back->entities, QList<EntityOperation>{cascade});
    // Comparing shared pointers compares addresses, so the list has to hand back the very same
    // metadata object; the next check compares the contents instead.
    EXPECT_EQ(back->oldMetadatas, before);
    EXPECT_EQ(*back->newMetadatas, *after);
    EXPECT_EQ(back->sheetOperation, (SheetOperation{"CLIENT", {{"c1", "Ann"}, {"c2"}}}));
    EXPECT_EQ(back->referenceClears, QList<EntityOperation>{clear});
    EXPECT_FALSE(back->columnOperation || back->batchDeleteOperation || back->dataReplaceOperation);
    // Undone, then redone: the same record, still in the list.
    EXPECT_EQ(list.getOperationForRedo()->referenceClears, QList<EntityOperation>{clear});
    // Undone records stay in the list until a new push cuts them off, so neither undo nor redo
    // changes the size.
    EXPECT_EQ(list.operations().size(), 2);
}

}  // namespace snapshot_test

// Changes of the spreadsheet's structure against the real local service: after each one the
// service holds exactly the expected schema and rows, the client has refreshed to them and one
// undo record says how to take it back. Without the service they fail and change nothing.
#include "structure/structure_writes_fixture.h"

#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "platform/logger.h"
#include "support/store_parts.h"

namespace gridlark::test {
namespace structure_writes_test {

// Each call makes its own TypeSpecificDescriptor, so two columns built here share no state. The
// label is "Échéance " followed by the code, which puts accented text through every schema
// comparison that includes such a column.
PersistentColumnDescriptor textColumn(const QString& code) {
    return PersistentColumnDescriptor(code, QStringLiteral("STRING"), std::make_shared<TypeSpecificDescriptor>(),
                                      QStringLiteral("Échéance ") + code, QString(), false, false, false, false);
}

TEST_F(StructureWrites, ASchemaSaveReachesTheServiceAndLeavesOneUndoRecord) {
    LiveClient& client = openClient();
    // A clone taken before the edit. It is compared later with oldMetadatas in the undo record, so
    // the edit has to be made on a second clone.
    const MetaDatas before = currentSchema(client);
    MetaDatas edited = before.clone();
    edited.descriptors.at(QStringLiteral("NOTES")).label = QStringLiteral("Remarques à suivre");
    // Read before the save: a change of label must leave the rows of every sheet as they were, and
    // this is what they are compared with.
    const auto rowsBefore = allServiceRows();

    waitTask(client.front->updateMetadatas(edited), std::chrono::seconds(30));

    // The service's stored outline is compared with the outline formatted from the edited schema,
    // so a difference anywhere in the schema shows up, not just one in the changed label.
    EXPECT_EQ(serviceSchemaRows(), outlineOf(edited));
    EXPECT_EQ(allServiceRows(), rowsBefore);
    EXPECT_EQ(waitTask(client.front->getMetadatas())->descriptors.at(QStringLiteral("NOTES")).label,
              QStringLiteral("Remarques à suivre"));
    const auto& operations = test::StoreParts::undoList(client.store()).operations();
    // An assertion that ends the test, because the lines below index the list. The next one guards
    // the dereferences in the same way.
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations[0].type, OperationType::metadataChange);
    ASSERT_TRUE(operations[0].oldMetadatas && operations[0].newMetadatas);
    // The record holds the whole schema on both sides of the change: the one read before the save
    // and the one passed to it.
    EXPECT_EQ(*operations[0].oldMetadatas, before);
    EXPECT_EQ(*operations[0].newMetadatas, edited);
}

TEST_F(StructureWrites, ARowQueuedBeforeASchemaSaveReachesTheServiceFirst) {
    LiveClient& client = openClient();
    RowValues values;
    values.insert_or_assign(QStringLiteral("ID"), QStringLiteral("N3"));
    values.insert_or_assign(QStringLiteral("TEXT"), QStringLiteral("Relancer\nlundi"));
    // The test does not drain the queue after this write, unlike the tests that call
    // drainUntilEmpty. The row is still owed to the service when the schema save is asked for, and
    // getting it there is left to that save.
    waitTask(client.front->createDatas(RowEdit::ofRow(QStringLiteral("NOTES"), values), {}, false));
    MetaDatas edited = currentSchema(client);
    edited.descriptors.at(QStringLiteral("CLIENTS")).label = QStringLiteral("Customers");

    waitTask(client.front->updateMetadatas(edited), std::chrono::seconds(30));

    EXPECT_TRUE(client.queue().isEmpty());
    // The new row is appended, hence last(). CLIENT was not given, so the row ends after its
    // second cell, and the line break inside TEXT stays within that one row.
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")).last(), QStringLiteral("N3|Relancer\nlundi"));
    EXPECT_EQ(serviceSchemaRows(), outlineOf(edited));
}

TEST_F(StructureWrites, AStaleChecksumIsRefreshedAndSentAgain) {
    LiveClient& client = openClient();
    // Both clients are opened before any write, so they start from the same state of the service.
    // Opening the first one after the other's write would leave nothing stale to refresh.
    LiveClient& other = openClient();
    // The other client moves the service on: the first client's revisions are now behind.
    RowValues values;
    values.insert_or_assign(QStringLiteral("ID"), QStringLiteral("I2"));
    values.insert_or_assign(QStringLiteral("CLIENT"), QStringLiteral("C2"));
    waitTask(other.front->createDatas(RowEdit::ofRow(QStringLiteral("INVOICES"), values), {}, false));
    // The invoice must have reached the service before the first client saves. While it is only in
    // the other client's queue, the first client is not behind.
    ASSERT_TRUE(other.drainUntilEmpty());
    MetaDatas edited = currentSchema(client);
    edited.descriptors.at(QStringLiteral("INVOICES")).label = QStringLiteral("Factures");

    waitTask(client.front->updateMetadatas(edited), std::chrono::seconds(30));

    EXPECT_EQ(serviceSchemaRows(), outlineOf(edited));
    // The schema save comes from a client that did not know of I2, so this checks that the row
    // survives it. The next line checks that the refresh also brought I2 into that client's own
    // copy.
    EXPECT_EQ(serviceRows(QStringLiteral("INVOICES")), (QStringList{"I1|C3", "I2|C2"}));
    EXPECT_EQ(client.rows(QStringLiteral("INVOICES")), (QStringList{"I1|C3", "I2|C2"}));
}

TEST_F(StructureWrites, ANewSheetIsCreatedWithTheSchemaThatHoldsIt) {
    LiveClient& client = openClient();
    const MetaDatas before = currentSchema(client);
    MetaDatas edited = before.clone();
    // DUE takes its columns from NOTES. Only the label differs, so the outline has a complete
    // sheet to compare.
    SheetDescriptor extra = before.descriptors.at(QStringLiteral("NOTES"));
    extra.label = QStringLiteral("Échéances");
    edited.descriptors.insert_or_assign(QStringLiteral("DUE"), extra);

    // createSheet receives the whole schema with the new sheet already in it, not the sheet's
    // descriptor alone. Sheet and schema are expected to arrive together, and both are checked
    // below.
    waitTask(client.front->createSheet(QStringLiteral("DUE"), edited), std::chrono::seconds(30));

    EXPECT_TRUE(serviceSheetNames().contains(QStringLiteral("DUE")));
    EXPECT_TRUE(serviceRows(QStringLiteral("DUE")).isEmpty());
    EXPECT_EQ(serviceSchemaRows(), outlineOf(edited));
    EXPECT_TRUE(waitTask(client.front->getMetadatas())->descriptors.contains(QStringLiteral("DUE")));
    const auto& operations = test::StoreParts::undoList(client.store()).operations();
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations[0].type, OperationType::sheetCreate);
    // A created sheet has no rows to keep, so the operation holds the name and an empty list. When
    // a sheet is deleted, the same field keeps its rows.
    EXPECT_EQ(operations[0].sheetOperation, (SheetOperation{QStringLiteral("DUE"), {}}));
    EXPECT_EQ(*operations[0].oldMetadatas, before);

    // Removing every row of a sheet that has none changes nothing and leaves no record.
    waitTask(client.front->removeDataBatch(QStringLiteral("DUE")), std::chrono::seconds(30));
    // The single record is still that of the creation. An empty removal that was recorded would
    // make this 2, and an undo would then appear to do nothing.
    EXPECT_EQ(test::StoreParts::undoList(client.store()).operations().size(), 1);
}

TEST_F(StructureWrites, RemovingEveryRowCascadesAndClearsOnTheService) {
    LiveClient& client = openClient();
    waitTask(client.front->removeDataBatch(QStringLiteral("PROJECTS")), std::chrono::seconds(30));

    // C1's main project goes, so C1 goes with it; tasks follow their projects; the note on C1
    // only loses its reference.
    OrderedMap<QString, QStringList> expected;
    expected.insert_or_assign(QStringLiteral("CLIENTS"), QStringList{"C2|Bolt", "C3|Corp"});
    expected.insert_or_assign(QStringLiteral("PROJECTS"), QStringList{});
    expected.insert_or_assign(QStringLiteral("TASKS"), QStringList{});
    // N1 was "N1|Call back|C1". With its reference cleared the last cell is empty, and empty cells
    // at the end of a row do not appear in these texts. N2 refers to C2, which stays, so it is
    // unchanged.
    expected.insert_or_assign(QStringLiteral("NOTES"), QStringList{"N1|Call back", "N2|Visit|C2"});
    // I1 refers to C3, which the cascade does not reach, so the invoice is untouched.
    expected.insert_or_assign(QStringLiteral("INVOICES"), QStringList{"I1|C3"});
    EXPECT_EQ(allServiceRows(), expected);
    expectSameRows(client, "after removing every project");

    const auto& operations = test::StoreParts::undoList(client.store()).operations();
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations[0].type, OperationType::delete_);
    QStringList removed;
    for (const EntityOperation& entity : operations[0].entities)
        removed << entity.sheetName + QLatin1Char(' ') + entity.entityId;
    // Sorted so that the check is on which rows were removed, not on the order in which the
    // cascade visited them.
    removed.sort();
    // Seven rows: the three projects asked for, C1 through its main project P1, and T1, T2 and T3
    // through P1, P2 and P3. N1 is absent because it was changed, not removed.
    EXPECT_EQ(removed, (QStringList{"CLIENTS C1", "PROJECTS P1", "PROJECTS P2", "PROJECTS P3", "TASKS T1", "TASKS T2",
                                    "TASKS T3"}));
    // A cleared reference is recorded apart from the removed rows, since undoing it means giving a
    // value back to a row that still exists.
    ASSERT_EQ(operations[0].referenceClears.size(), 1);
    EXPECT_EQ(operations[0].referenceClears[0].sheetName, QStringLiteral("NOTES"));
    EXPECT_EQ(operations[0].referenceClears[0].entityId, QStringLiteral("N1"));
}

TEST_F(StructureWrites, ARemovalThatAReferenceForbidsChangesNothing) {
    LiveClient& client = openClient();
    const auto before = allServiceRows();
    // The refusal covers the whole batch. No client may go, even one that could be removed alone,
    // and the undo list must stay empty, because a record here would describe a change that did
    // not happen.
    EXPECT_THROW(waitTask(client.front->removeDataBatch(QStringLiteral("CLIENTS")), std::chrono::seconds(30)),
                 StoreReferencedRecordException);
    EXPECT_EQ(allServiceRows(), before);
    EXPECT_TRUE(test::StoreParts::undoList(client.store()).operations().isEmpty());
}

TEST_F(StructureWrites, DeletingASheetTakesItsCascadeAndItsPlaceInTheSchema) {
    LiveClient& client = openClient();
    // Called on the store itself, beneath the front store. The offline test below goes through
    // both entry points.
    waitTask(client.store().deleteSheet(QStringLiteral("PROJECTS")), std::chrono::seconds(30));

    EXPECT_FALSE(serviceSheetNames().contains(QStringLiteral("PROJECTS")));
    EXPECT_EQ(serviceRows(QStringLiteral("CLIENTS")), (QStringList{"C2|Bolt", "C3|Corp"}));
    EXPECT_TRUE(serviceRows(QStringLiteral("TASKS")).isEmpty());
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")), (QStringList{"N1|Call back", "N2|Visit|C2"}));
    EXPECT_EQ(serviceRows(QStringLiteral("INVOICES")), (QStringList{"I1|C3"}));
    const auto after = waitTask(client.front->getMetadatas());
    EXPECT_FALSE(after->descriptors.contains(QStringLiteral("PROJECTS")));
    // The sheet leaves the descriptors, but its name is kept in deletedSheets, so the schema still
    // tells a deleted sheet from one that was never there.
    EXPECT_TRUE(after->deletedSheets.contains(QStringLiteral("PROJECTS")));
    // A remaining sheet may have had a form view showing the deleted one. Any view left behind
    // would name a sheet that no longer has a descriptor.
    for (const auto& [code, descriptor] : after->descriptors) {
        for (const FormDescriptor& view : descriptor.formDescriptors)
            EXPECT_NE(view.sheetName, QStringLiteral("PROJECTS"));
    }
    EXPECT_EQ(serviceSchemaRows(), outlineOf(*after));

    const auto& operations = test::StoreParts::undoList(client.store()).operations();
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations[0].type, OperationType::sheetDelete);
    ASSERT_TRUE(operations[0].sheetOperation);
    // P1, P2 and P3 are kept here with the deleted sheet, not among the entities. Removing every
    // row of PROJECTS records the same three as entities instead.
    EXPECT_EQ(operations[0].sheetOperation->rows.size(), 3);
    QStringList cascaded;
    for (const EntityOperation& entity : operations[0].entities)
        cascaded << entity.sheetName + QLatin1Char(' ') + entity.entityId;
    cascaded.sort();
    // Only the rows of other sheets: C1 and the three tasks. With the three project rows above,
    // these are the same seven that removing every project takes.
    EXPECT_EQ(cascaded, (QStringList{"CLIENTS C1", "TASKS T1", "TASKS T2", "TASKS T3"}));
    ASSERT_EQ(operations[0].referenceClears.size(), 1);
    EXPECT_EQ(operations[0].referenceClears[0].entityId, QStringLiteral("N1"));
}

TEST_F(StructureWrites, ASheetThatAReferenceProtectsIsNotDeleted) {
    LiveClient& client = openClient();
    const auto before = allServiceRows();
    // The schema is captured as well as the rows, because deleting a sheet changes both and a
    // refusal must leave both alone.
    const SheetGrid schemaBefore = serviceSchemaRows();
    EXPECT_THROW(waitTask(client.store().deleteSheet(QStringLiteral("CLIENTS")), std::chrono::seconds(30)),
                 StoreReferencedRecordException);
    EXPECT_EQ(allServiceRows(), before);
    EXPECT_EQ(serviceSchemaRows(), schemaBefore);
    EXPECT_TRUE(test::StoreParts::undoList(client.store()).operations().isEmpty());
}

TEST_F(StructureWrites, WithoutTheServiceEveryChangeFailsWithTheOfflineError) {
    LiveClient& client = openClient();
    const SheetGrid schemaBefore = serviceSchemaRows();
    const auto rowsBefore = allServiceRows();
    // The edited schemas are prepared while the client is still online, so the failures counted
    // below come from the changes themselves and not from reading the schema.
    MetaDatas edited = currentSchema(client);
    edited.descriptors.at(QStringLiteral("NOTES")).label = QStringLiteral("Offline");
    MetaDatas withSheet = currentSchema(client);
    withSheet.descriptors.insert_or_assign(QStringLiteral("DUE"), withSheet.descriptors.at(QStringLiteral("NOTES")));
    // Only this client is taken offline. The fixture's own requests still reach the service, which
    // lets the end of the test confirm that nothing changed there.
    client.global->online = false;
    // A coroutine lambda reads its captures from the closure, not from its own frame, so the
    // closure must outlive the task. The list of changes keeps a copy of this function for the
    // whole loop. The rows and the sheet name are locals of the coroutine and stay alive across
    // the co_await.
    std::function<Task<void>()> createBatch = [&client]() -> Task<void> {
        QList<RowValues> rows(1);
        rows[0].insert_or_assign(QStringLiteral("TEXT"), QStringLiteral("hors ligne"));
        const QString sheet = QStringLiteral("NOTES");
        co_await client.front->createBatchDatas(sheet, rows);
    };

    // Each entry is a function, so its task is created only when the loop reaches it, after the
    // client has gone offline. The name is used in the failure message.
    const std::vector<std::pair<const char*, std::function<Task<void>()>>> changes{
        {"updateMetadatas", [&] { return client.front->updateMetadatas(edited); }},
        {"createSheet", [&] { return client.front->createSheet(QStringLiteral("DUE"), withSheet); }},
        {"removeDataBatch", [&] { return client.front->removeDataBatch(QStringLiteral("NOTES")); }},
        {"deleteSheet", [&] { return client.store().deleteSheet(QStringLiteral("NOTES")); }},
        {"FrontStore::deleteSheet", [&] { return client.front->deleteSheet(QStringLiteral("NOTES")); }},
        {"addPersistentColumn",
         [&] {
             return client.front->addPersistentColumn(QStringLiteral("NOTES"), 1, textColumn(QStringLiteral("DUE")));
         }},
        {"moveColumnInSheet",
         [&] { return client.front->moveColumnInSheet(QStringLiteral("NOTES"), 1, QStringLiteral("right")); }},
        {"deleteColumnFromSheet", [&] { return client.front->deleteColumnFromSheet(QStringLiteral("NOTES"), 1); }},
        {"createBatchDatas", createBatch},
    };
    for (const auto& [name, change] : changes) {
        // Stays 0 if the change completes without an error, which then fails the comparison with
        // 401. An exception of another type is not caught and fails the test at once.
        int status = 0;
        try {
            waitTask(change());
        } catch (const BackStoreHttpException& e) {
            status = e.statusCode;
        }
        EXPECT_EQ(status, 401) << name;
    }
    EXPECT_EQ(serviceSchemaRows(), schemaBefore);
    EXPECT_EQ(allServiceRows(), rowsBefore);
    // A createSheet that failed after making the sheet but before saving the schema would pass the
    // two checks above and be caught here.
    EXPECT_FALSE(serviceSheetNames().contains(QStringLiteral("DUE")));
    EXPECT_TRUE(test::StoreParts::undoList(client.store()).operations().isEmpty());
}

TEST_F(StructureWrites, ColumnsAreInsertedMovedAndDeletedWithTheirCells) {
    LiveClient& client = openClient(nullptr, std::chrono::seconds(30));
    // Reads the schema afresh at each call, so the order is the one after the latest change. The
    // schema is held in a local because the loop walks columns that belong to it.
    auto codes = [&client](const QString& sheet) {
        QStringList out;
        const MetaDatas schema = currentSchema(client);
        for (const auto& [code, column] : schema.descriptors.at(sheet).columns) out << code;
        return out;
    };

    // At position 0 the new column comes first; at the number of columns, last. The service
    // inserts an empty cell in every row.
    waitTask(client.front->addPersistentColumn(QStringLiteral("NOTES"), 0, textColumn(QStringLiteral("FIRST"))),
             std::chrono::seconds(30));
    // NOTES starts with three columns and the insertion above makes four, so 4 is the position
    // just past the last one.
    waitTask(client.front->addPersistentColumn(QStringLiteral("NOTES"), 4, textColumn(QStringLiteral("LAST"))),
             std::chrono::seconds(30));
    EXPECT_EQ(codes(QStringLiteral("NOTES")), (QStringList{"FIRST", "ID", "TEXT", "CLIENT", "LAST"}));
    // The empty FIRST cell shows as the leading separator. The empty LAST cell is at the end of
    // the row, so the text does not show it.
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")), (QStringList{"|N1|Call back|C1", "|N2|Visit|C2"}));
    EXPECT_EQ(serviceSchemaRows(), outlineOf(currentSchema(client)));
    expectSameRows(client, "after the insertions");

    // Moves past either end change nothing and leave no record.
    const auto recorded = test::StoreParts::undoList(client.store()).operations().size();
    // ID is already leftmost at position 0, and CLIENT, at 3, is the last of the four columns.
    // Neither has a neighbour to change places with.
    waitTask(client.front->moveColumnInSheet(QStringLiteral("TASKS"), 0, QStringLiteral("left")),
             std::chrono::seconds(30));
    waitTask(client.front->moveColumnInSheet(QStringLiteral("TASKS"), 3, QStringLiteral("right")),
             std::chrono::seconds(30));
    EXPECT_EQ(test::StoreParts::undoList(client.store()).operations().size(), recorded);
    EXPECT_EQ(codes(QStringLiteral("TASKS")), (QStringList{"ID", "TITLE", "PROJECT", "CLIENT"}));

    // CLIENT at position 3 changes places with PROJECT at 2, this time with an effect.
    waitTask(client.front->moveColumnInSheet(QStringLiteral("TASKS"), 3, QStringLiteral("left")),
             std::chrono::seconds(30));
    EXPECT_EQ(codes(QStringLiteral("TASKS")), (QStringList{"ID", "TITLE", "CLIENT", "PROJECT"}));
    // T2 has no client, so its row goes from "T2|Weld|P2" to "T2|Weld||P2": the empty cell moves
    // with its column and now stands between two filled ones. Skipping it would put P2 under
    // CLIENT.
    EXPECT_EQ(serviceRows(QStringLiteral("TASKS")), (QStringList{"T1|Draw|C1|P1", "T2|Weld||P2", "T3|Paint|C2|P3"}));
    expectSameRows(client, "after the move");

    // The client name goes with its unique constraint; the record keeps one value per row.
    waitTask(client.front->deleteColumnFromSheet(QStringLiteral("CLIENTS"), 1), std::chrono::seconds(30));
    const MetaDatas after = currentSchema(client);
    EXPECT_TRUE(after.descriptors.at(QStringLiteral("CLIENTS")).uniqueConstraints.isEmpty());
    EXPECT_FALSE(after.descriptors.at(QStringLiteral("CLIENTS")).columns.contains(QStringLiteral("NAME")));
    // Deleted columns are remembered as sheet code, dot and column code, because the same column
    // code can occur in several sheets.
    EXPECT_TRUE(after.deletedColumns.contains(QStringLiteral("CLIENTS.NAME")));
    // With NAME gone, C1 keeps its logo, an empty CONTRACT and its main project P1. C2 and C3 had
    // nothing after the name, so only their keys remain.
    EXPECT_EQ(serviceRows(QStringLiteral("CLIENTS")), (QStringList{"C1|_media_logo1||P1", "C2", "C3"}));
    EXPECT_EQ(serviceSchemaRows(), outlineOf(after));
    // The last record, because the two insertions and the one effective move before it each have
    // their own.
    const UndoableOperation& deletion = test::StoreParts::undoList(client.store()).operations().last();
    EXPECT_EQ(deletion.type, OperationType::columnDelete);
    ASSERT_TRUE(deletion.columnOperation && deletion.columnOperation->column);
    EXPECT_EQ(deletion.columnOperation->column->columnCode, QStringLiteral("NAME"));
    // One value per row in the order of the sheet: Acme for C1, Bolt for C2, Corp for C3. An undo
    // needs them, since the service no longer has these cells.
    EXPECT_EQ(deletion.columnOperation->values, (QStringList{"Acme", "Bolt", "Corp"}));
    ASSERT_TRUE(deletion.oldMetadatas);
    EXPECT_TRUE(
        deletion.oldMetadatas->descriptors.at(QStringLiteral("CLIENTS")).columns.contains(QStringLiteral("NAME")));
    expectSameRows(client, "after the deletion");

    // A position outside the sheet is refused before anything is sent.
    EXPECT_ANY_THROW(
        waitTask(client.front->deleteColumnFromSheet(QStringLiteral("NOTES"), 9), std::chrono::seconds(30)));
    // NOTES now has five columns, so 5 is the last position an insertion can take and 9 is well
    // past it.
    EXPECT_ANY_THROW(
        waitTask(client.front->addPersistentColumn(QStringLiteral("NOTES"), 9, textColumn(QStringLiteral("X"))),
                 std::chrono::seconds(30)));
}

// A file picked in a cell travels by its column's code: after a column move, the picture or
// document written to a kept row or to a new row reaches the service in its own column, whatever
// positions the columns held before, and the service hands the same bytes back.
TEST_F(StructureWrites, AFileWrittenAfterAColumnMoveLandsInItsOwnColumn) {
    LiveClient& client = openClient(nullptr, std::chrono::seconds(30));
    const QString clients = QStringLiteral("CLIENTS");
    // CONTRACT moves from position 3 to 2 and LOGO from 2 to 3. Both are file columns, so a write
    // that used an old position would land in the other one.
    waitTask(client.front->moveColumnInSheet(clients, 3, QStringLiteral("left")), std::chrono::seconds(30));
    QStringList codes;
    const MetaDatas moved = currentSchema(client);
    for (const auto& [code, column] : moved.descriptors.at(clients).columns) codes << code;
    // Ends the test on a mismatch, because serviceRow below pairs the service's cells with these
    // codes by position.
    ASSERT_EQ(codes, (QStringList{"ID", "NAME", "CONTRACT", "LOGO", "MAIN"}));

    const QByteArray contract("contract of Acme");
    const QByteArray logo("logo of the new client");
    // The cell's text is empty and the bytes travel beside it in the file state. The reference
    // that ends up in the cell is read back from the service further down.
    const RowEdit kept = RowEdit::ofCell(clients, QStringLiteral("C1"), QStringLiteral("CONTRACT"), QString(),
                                         CustomFileState(true, std::nullopt, contract));
    waitTask(client.front->modifyDatas(kept));
    // A new row as the grid creates it: every stored column, empty but the cell picked.
    RowEdit created{clients, QString(), {}, {}};
    for (const QString& code : codes) created.cells.insert_or_assign(code, QString());
    created.files.insert_or_assign(QStringLiteral("LOGO"), CustomFileState(true, std::nullopt, logo));
    // The row is created without an ID, so the key returned here is the only way to find it on the
    // service.
    const QString key = waitTask(client.front->createDatas(created, {}, false));
    // Both writes have to leave the queue before the service's rows are read, or the checks would
    // see the old cells.
    ASSERT_TRUE(client.drainUntilEmpty());

    // The service's row of a key, cell by column code.
    auto serviceRow = [&](const QString& rowKey) {
        RowValues cells;
        for (const QString& row : serviceRows(clients)) {
            const QStringList texts = row.split(QLatin1Char('|'));
            if (texts.value(0) != rowKey) continue;
            // Rows are as short as their last filled cell. value(i) gives an empty text past the
            // end, so every code gets an entry and the at() calls below do not throw. If no row
            // has the key, the result stays empty, which the callers check first.
            for (qsizetype i = 0; i < codes.size(); ++i) cells.insert_or_assign(codes[i], texts.value(i));
        }
        return cells;
    };
    const auto acme = serviceRow(QStringLiteral("C1"));
    ASSERT_FALSE(acme.empty());
    EXPECT_EQ(acme.at(QStringLiteral("NAME")), QStringLiteral("Acme"));
    // Position 3 was CONTRACT before the move and is LOGO now. A contract written by its old
    // position would have replaced this reference.
    EXPECT_EQ(acme.at(QStringLiteral("LOGO")), QStringLiteral("_media_logo1"));
    EXPECT_EQ(acme.at(QStringLiteral("MAIN")), QStringLiteral("P1"));
    const QString contractReference = acme.at(QStringLiteral("CONTRACT"));
    ASSERT_TRUE(contractReference.startsWith(QStringLiteral("_media_"))) << contractReference.toStdString();
    // The reference alone does not show that the right file was stored, so the bytes are loaded
    // through it and compared.
    EXPECT_EQ(waitTask(client.front->loadFile(contractReference), std::chrono::seconds(30)),
              std::optional<QByteArray>(contract));

    const auto added = serviceRow(key);
    ASSERT_FALSE(added.empty());
    // The converse case: the new logo written at its old position 2 would appear here, under
    // CONTRACT.
    EXPECT_EQ(added.at(QStringLiteral("CONTRACT")), QString());
    const QString logoReference = added.at(QStringLiteral("LOGO"));
    ASSERT_TRUE(logoReference.startsWith(QStringLiteral("_media_"))) << logoReference.toStdString();
    EXPECT_NE(logoReference, contractReference);
    EXPECT_EQ(waitTask(client.front->loadFile(logoReference), std::chrono::seconds(30)),
              std::optional<QByteArray>(logo));
    expectSameRows(client, "after the file writes");
}

// After each column change, made or undone or redone, the client's copy of the sheet is the
// service's sheet cell for cell (the matrix and checksum of a whole read) and the rows it shows
// are the service's, and the copy got there without reading the sheet whole.
TEST_F(StructureWrites, AfterAColumnChangeTheCopyIsTheServicesSheetWithoutAWholeRead) {
    // Rows of unequal lengths, one with an accented text on two lines; then enough rows that
    // moving their cells is more than the service logs for one batch (it restarts the sheet's
    // log), and that the client moves its copy on a worker thread.
    using Row = std::vector<std::string>;
    // N3 has two cells, N4 only its key, and N5 an empty cell between two filled ones, so
    // inserting, moving and deleting all meet rows that end before the column concerned.
    std::vector<Row> added{{"N3", "Été à revoir\nsur deux lignes"}, {"N4"}, {"N5", "", "C3"}};
    // 5100 generated rows, from N100 to N5199, starting at 100 to stay clear of N1 to N5. Even
    // numbers refer to C1 and odd ones to C2.
    for (int i = 100; i < 5200; ++i) {
        added.push_back({"N" + std::to_string(i), "Note n°" + std::to_string(i) + "\nà suivre", i % 2 ? "C2" : "C1"});
    }
    const nlohmann::json rows = added;
    const auto infos = nlohmann::json::parse(
        server().request("GET", "spreadsheets/" + std::to_string(spreadsheetId), owner.token).body);
    qint64 notesId = 0;
    for (const auto& entry : infos.at("sheets"))
        if (entry.at("name") == "NOTES") notesId = entry.at("id").get<qint64>();
    nlohmann::json append{{"type", "APPEND_ROWS"}, {"sheetId", notesId}};
    append["rows"] = rows;
    const nlohmann::json extra{{"operations", nlohmann::json::array({append})}};
    // Sent straight to the service with its current data checksum, before any client is open. The
    // client therefore finds these rows at its first read, and they leave nothing in its undo list
    // or queue.
    const auto appended =
        server().request("POST", "sheets/batchUpdate", owner.token, extra.dump(),
                         {{"Gridlark-Data-Checksum", server().dataChecksum(owner, spreadsheetId).toStdString()}});
    ASSERT_EQ(appended.status, 200) << appended.body;
    LiveClient& client = openClient(nullptr, std::chrono::seconds(30));
    const QString notes = QStringLiteral("NOTES");
    struct Step {
        const char* name;
        std::function<Task<void>()> run;
    };
    // The steps build on each other and their order matters. From ID, TEXT, CLIENT the insertions
    // give DUE, ID, TEXT, CLIENT, END; the move gives DUE, TEXT, ID, CLIENT, END; the deletion at
    // 1 then takes TEXT, the column with the accented and two-line values. The undos restore it,
    // put ID back before TEXT and remove END, leaving DUE, ID, TEXT, CLIENT.
    const std::vector<Step> steps = {
        {"insert first",
         [&] { return client.front->addPersistentColumn(notes, 0, textColumn(QStringLiteral("DUE"))); }},
        {"insert last", [&] { return client.front->addPersistentColumn(notes, 4, textColumn(QStringLiteral("END"))); }},
        {"move right", [&] { return client.front->moveColumnInSheet(notes, 1, QStringLiteral("right")); }},
        {"delete", [&] { return client.front->deleteColumnFromSheet(notes, 1); }},
        {"undo the deletion", [&] { return client.front->undo(); }},
        {"redo the deletion", [&] { return client.front->redo(); }},
        {"undo the deletion again", [&] { return client.front->undo(); }},
        {"undo the move", [&] { return client.front->undo(); }},
        {"undo the last insertion", [&] { return client.front->undo(); }},
    };
    for (const Step& step : steps) {
        // Emptied before each step, so the opening read of the sheet, or an earlier step, cannot
        // be taken for a whole read made by this one.
        Logger::clearForTests();
        waitTask(step.run(), std::chrono::seconds(30));
        // Each read of the sheet logs its name, then how it applied the reply.
        QString reading;
        for (const QString& line : Logger::debugMessages()) {
            // The last word of the line is the sheet's name. It is kept until the next such line,
            // so a whole read of another sheet during the step is not counted against NOTES.
            if (line.contains(QStringLiteral("Cloud getRawSheet "))) reading = line.section(QLatin1Char(' '), -1);
            if (reading == notes) {
                EXPECT_FALSE(line.contains(QStringLiteral("_applyFullSync")))
                    << step.name << ": " << line.toStdString();
            }
        }
        const std::optional<qint64> sheetId = client.back->_getSheetFileId(notes);
        ASSERT_TRUE(sheetId) << step.name;
        const auto reply =
            server().request("POST", "sheets/sync", owner.token, nlohmann::json{{"sheetId", *sheetId}}.dump());
        // A fresh cache that holds nothing yet, filled from a request that names only the sheet.
        // It gives the state a first read would have, independent of the updates the client
        // applied to its own copy.
        SheetDeltaCache whole;
        whole.applyUpdatesAndConvertToMatrix(SheetDeltaDTO::fromJson(parseJson(QByteArray::fromStdString(reply.body))));
        const auto copy = client.back->deltaCache(*sheetId);
        ASSERT_TRUE(copy) << step.name;
        EXPECT_EQ(copy->matrix(), whole.matrix()) << step.name;
        EXPECT_EQ(copy->computeChecksum(), whole.computeChecksum()) << step.name;
        QStringList serviceTexts;
        for (const QStringList& row : whole.matrix()) serviceTexts << rowText(row);
        // The copy can be right while the rows made from it are out of date, so the rows the
        // client shows are compared separately.
        EXPECT_EQ(client.rows(notes), serviceTexts) << step.name;
    }
    // The first insertion is not undone, so each row still begins with the empty DUE cell. Six
    // rows cover N1 to N5 and the first generated one, N100, which is even and so refers to C1.
    EXPECT_EQ(serviceRows(notes).mid(0, 6),
              (QStringList{"|N1|Call back|C1", "|N2|Visit|C2", "|N3|Été à revoir\nsur deux lignes", "|N4", "|N5||C3",
                           "|N100|Note n°100\nà suivre|C1"}));
}

TEST_F(StructureWrites, SchemaEditsApplyToTheSchemaAsItStandsWhenSaved) {
    LiveClient& client = openClient(nullptr, std::chrono::seconds(30));
    LiveClient& other = openClient(nullptr, std::chrono::seconds(30));
    // The other client renames a sheet while this one still holds the old schema.
    MetaDatas renamed = currentSchema(other);
    renamed.descriptors.at(QStringLiteral("NOTES")).label = QStringLiteral("Remarques");
    // Nothing makes the first client read the schema after this, so its edits below start while it
    // still has the old label of NOTES.
    waitTask(other.front->updateMetadatas(renamed), std::chrono::seconds(30));

    // Returns the edit as a function of the schema it is given, so the change can be applied to
    // whatever is current at the time of saving. The pointers are captured by value and refer to
    // string literals, so they remain valid after relabel returns. The schema received is const,
    // hence the clone.
    auto relabel = [](const char* sheet, const char* label) {
        return std::function<std::optional<MetaDatas>(const MetaDatas&)>([=](const MetaDatas& current) {
            MetaDatas edited = current.clone();
            edited.descriptors.at(QString::fromLatin1(sheet)).label = QString::fromUtf8(label);
            return std::optional<MetaDatas>(edited);
        });
    };
    // Two edits started together: each is applied to the schema the other one left.
    Task<void> first = client.front->editMetadatas(relabel("CLIENTS", "Clientèle"));
    // Created before the first task is awaited. If both edits worked from the schema of this
    // moment, the later save would put back the old label of the other sheet.
    Task<void> second = client.front->editMetadatas(relabel("TASKS", "Tâches"));
    waitTask(std::move(first), std::chrono::seconds(30));
    waitTask(std::move(second), std::chrono::seconds(30));

    const MetaDatas saved = currentSchema(client);
    // This label comes from the other client. Its presence beside the two edits shows that neither
    // save overwrote the schema with this client's older one.
    EXPECT_EQ(saved.descriptors.at(QStringLiteral("NOTES")).label, QStringLiteral("Remarques"));
    EXPECT_EQ(saved.descriptors.at(QStringLiteral("CLIENTS")).label, QStringLiteral("Clientèle"));
    EXPECT_EQ(saved.descriptors.at(QStringLiteral("TASKS")).label, QStringLiteral("Tâches"));
    EXPECT_EQ(serviceSchemaRows(), outlineOf(saved));
    const auto& operations = test::StoreParts::undoList(client.store()).operations();
    ASSERT_EQ(operations.size(), 2);
    // The second record's starting schema already has the first edit in it, so undoing the second
    // alone keeps "Clientèle".
    EXPECT_EQ(operations[1].oldMetadatas->descriptors.at(QStringLiteral("CLIENTS")).label, QStringLiteral("Clientèle"));

    // An edit with nothing to change saves nothing.
    waitTask(client.front->editMetadatas([](const MetaDatas&) { return std::optional<MetaDatas>(); }),
             std::chrono::seconds(30));
    // The edit returned no schema, so no third record was added.
    EXPECT_EQ(test::StoreParts::undoList(client.store()).operations().size(), 2);
}

}  // namespace
}  // namespace gridlark::test

// Undo and redo against the real local service: every kind of record is made by the write that
// makes it, undone and redone, and after each step the service holds exactly the sheets, rows
// (in order) and schema it held before the write or after it. A refused replay leaves the list
// where it was.
#include "sync/live_fixture.h"

#include "parser/parser.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "support/store_parts.h"

#include <QRegularExpression>

namespace gridlark::test {
namespace undo_replay_test {

// What the service holds: its sheet names, its stored schema and every sheet's rows in order.
struct ServiceState {
    QStringList sheets;
    QStringList schema;
    OrderedMap<QString, QStringList> rows;
    // Rows are compared as lists, so a row put back at the wrong place counts as a difference just
    // as a missing one does.
    friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when a comparison of two
// states fails. The schema is printed only as a row count, so for a schema mismatch look at the
// stored rows themselves.
void PrintTo(const ServiceState& state, std::ostream* out) {
    *out << "sheets: " << state.sheets.join(QLatin1Char(',')).toStdString() << "\n";
    for (const auto& [sheet, rows] : state.rows) {
        *out << "  " << sheet.toStdString() << ": " << rows.join(QStringLiteral(" / ")).toStdString() << "\n";
    }
    *out << "  schema: " << state.schema.size() << " rows\n";
}

// Cells are given as column code and value, both UTF-8, so accented text can be written directly.
// A code given twice keeps its last value.
RowValues row(std::initializer_list<std::pair<const char*, const char*>> cells) {
    RowValues values;
    for (const auto& [code, value] : cells) values.insert_or_assign(QString::fromUtf8(code), QString::fromUtf8(value));
    return values;
}

// Each call makes its own type descriptor, so two columns built here do not share one.
PersistentColumnDescriptor stringColumn(const QString& code, const QString& label) {
    return PersistentColumnDescriptor(code, QStringLiteral("STRING"), std::make_shared<TypeSpecificDescriptor>(), label,
                                      QString(), false, false, false, false);
}

// Replays send whole sheets and schemas; a loaded machine must not turn them into time-outs.
constexpr std::chrono::milliseconds kCallTimeout{30000};

// The state is asked of the server and not of the client, so a client that merely believes its
// replay succeeded does not pass. The helpers that go through the client are kept for checking
// that it agrees with the service afterwards.
class UndoReplay : public LiveFixture {
protected:
    ServiceState serviceState() {
        ServiceState state;
        const auto infos = nlohmann::json::parse(
            server().request("GET", "spreadsheets/" + std::to_string(spreadsheetId), owner.token).body);
        for (const auto& entry : infos.at("sheets"))
            state.sheets << QString::fromStdString(entry.at("name").get<std::string>());
        // The order in which the service lists sheets is left out of the comparison: a sheet that
        // is deleted and created again may be listed at another position and still be the same
        // state.
        state.sheets.sort();
        // The stored schema as the outline it reads as: the seeded outline and the one the
        // client writes may lay out the same schema differently.
        Grid stored;
        // A row arrives as its cells joined by a bar, as in "N1|Call back|C1", and is split again
        // here because the parser wants a grid of cells.
        for (const QString& line : serviceRows(QStringLiteral("_METADATAS"))) stored << line.split(QLatin1Char('|'));
        const Parser parser;
        MetaDatas schema;
        schema.descriptors = parser.parseDescriptors(stored);
        schema.forms = parser.parseForms(stored);
        // The labels of deleted sheets and columns belong to the compared schema, so an undo that
        // left such a label behind would fail even with every row back in place.
        const DeletedLabels deleted = parser.parseDeletedLabels(stored);
        schema.deletedSheets = deleted.deletedSheets;
        schema.deletedColumns = deleted.deletedColumns;
        for (const QStringList& line : parser.formatMetadatas(schema)) state.schema << line.join(QLatin1Char('|'));
        for (const QString& sheet : state.sheets) {
            // The schema sheet is already compared in its normalised form above. Adding its raw
            // rows here would bring back the differences of layout that the parsing removes.
            if (sheet != QLatin1String("_METADATAS")) state.rows.insert_or_assign(sheet, serviceRows(sheet));
        }
        return state;
    }
    // The client's rows of every sheet equal the service's, for the sheets that exist now.
    void expectClientFollows(LiveClient& client, const std::string& context) {
        // The refresh has to come before both reads, so that the client is compared after it had
        // the chance to pick up what the service now holds.
        waitTask(client.front->checkAndRefresh(), std::chrono::seconds(30));
        const ServiceState state = serviceState();
        const auto schema = waitTask(client.front->getMetadatas());
        for (const auto& [sheet, rows] : state.rows) {
            EXPECT_TRUE(schema->descriptors.contains(sheet)) << context << " " << sheet.toStdString();
            // A sheet unknown to the client is reported by the check above and then skipped, so
            // its rows are not asked for and the remaining sheets are still compared.
            if (schema->descriptors.contains(sheet)) {
                EXPECT_EQ(client.rows(sheet), rows) << context << " " << sheet.toStdString();
            }
        }
    }
    // The clone gives the caller a schema of its own to edit; changing the client's schema in
    // place would alter the state the write is supposed to start from. This helper and the next
    // are static because the write lambdas call them by class name: C++ does not let a derived
    // test reach protected non-static members through an UndoReplay reference.
    static MetaDatas currentSchema(LiveClient& client) { return waitTask(client.front->getMetadatas())->clone(); }
    // The limit is twice the call timeout of 30 seconds, leaving room for a single slow call to
    // end by itself before the wait does.
    static void wait(Task<void> task) { waitTask(std::move(task), std::chrono::seconds(60)); }
};

// One recorded write per kind of record. Writes that are queued are drained so that "after"
// is what the service holds once the write is done.
struct RecordedWrite {
    const char* name;
    OperationType type;
    // A write must change what the service holds and leave exactly one record in the undo list.
    // The test asserts both before it tries any replay.
    std::function<void(LiveClient&, UndoReplay&)> write;
};

// Every write runs through the same steps: read the state, write, read again, undo, redo, undo.
// The two readings are the only expectations, so a new kind of record needs just one more entry in
// the table.
TEST_F(UndoReplay, EveryKindOfRecordIsUndoneAndRedoneOnTheService) {
    const std::vector<RecordedWrite> writes{
        {"create", OperationType::create,
         [](LiveClient& client, UndoReplay&) {
             // The text holds a line break and an accent on purpose: the redo has to send both
             // back unchanged for the state to equal the one after the write.
             waitTask(client.front->createDatas(
                 RowEdit::ofRow(QStringLiteral("NOTES"),
                                row({{"ID", "N3"}, {"TEXT", "Relancer\nlundi à 9 h"}, {"CLIENT", "C2"}})),
                 {}, true));
             ASSERT_TRUE(client.drainUntilEmpty());
         }},
        {"update", OperationType::update,
         [](LiveClient& client, UndoReplay&) {
             waitTask(client.front->modifyDatas(
                 RowEdit::ofRow(QStringLiteral("TASKS"), row({{"ID", "T2"}, {"TITLE", "Souder l'acier"}})), {}, true));
             ASSERT_TRUE(client.drainUntilEmpty());
         }},
        {"delete with cascade and cleared references", OperationType::delete_,
         [](LiveClient& client, UndoReplay&) {
             // P1 takes its client C1 (main project), hence C1's other project P2, and the tasks
             // of both; the note on C1 only loses its reference.
             waitTask(client.front->removeData(QStringLiteral("PROJECTS"), QStringLiteral("P1"), false, true));
             ASSERT_TRUE(client.drainUntilEmpty());
         }},
        {"schema change", OperationType::metadataChange,
         [](LiveClient& client, UndoReplay&) {
             // The edit is made on a clone and handed over whole; the client compares nothing with
             // the test's copy until the update is sent.
             MetaDatas edited = UndoReplay::currentSchema(client);
             edited.descriptors.at(QStringLiteral("NOTES")).label = QStringLiteral("Remarques à suivre");
             UndoReplay::wait(client.front->updateMetadatas(edited));
         }},
        {"column added", OperationType::columnAdd,
         [](LiveClient& client, UndoReplay&) {
             UndoReplay::wait(client.front->addPersistentColumn(
                 QStringLiteral("NOTES"), 1, stringColumn(QStringLiteral("PRIORITY"), QStringLiteral("Priorité"))));
         }},
        {"column deleted", OperationType::columnDelete,
         [](LiveClient& client, UndoReplay&) {
             // The column's cells are part of the compared rows, so the undo must restore the
             // value in each row as well as the column in the schema.
             UndoReplay::wait(client.front->deleteColumnFromSheet(QStringLiteral("PROJECTS"), 1));
         }},
        {"column moved left", OperationType::columnMove,
         [](LiveClient& client, UndoReplay&) {
             UndoReplay::wait(client.front->moveColumnInSheet(QStringLiteral("TASKS"), 2, QStringLiteral("left")));
         }},
        {"column moved right", OperationType::columnMove,
         [](LiveClient& client, UndoReplay&) {
             // Column 0 of PROJECTS holds the keys, so this case moves the key column itself.
             UndoReplay::wait(client.front->moveColumnInSheet(QStringLiteral("PROJECTS"), 0, QStringLiteral("right")));
         }},
        {"sheet created", OperationType::sheetCreate,
         [](LiveClient& client, UndoReplay&) {
             MetaDatas edited = UndoReplay::currentSchema(client);
             // This is a copy and not a reference: its label is changed below without touching
             // NOTES, and inserting into the map cannot invalidate it.
             SheetDescriptor due = edited.descriptors.at(QStringLiteral("NOTES"));
             due.label = QStringLiteral("Échéances");
             edited.descriptors.insert_or_assign(QStringLiteral("DUE"), due);
             UndoReplay::wait(client.front->createSheet(QStringLiteral("DUE"), edited));
         }},
        {"sheet deleted with cascade", OperationType::sheetDelete,
         [](LiveClient& client, UndoReplay&) {
             // Tasks and clients refer to projects (C1 names P1 in its last cell), and their rows
             // are compared too, so bringing back the PROJECTS sheet alone is not enough if the
             // deletion changed them.
             UndoReplay::wait(client.front->deleteSheet(QStringLiteral("PROJECTS")));
         }},
        {"every row removed", OperationType::delete_,
         [](LiveClient& client, UndoReplay&) {
             // Removing all rows is recorded with the same type as removing one, so the undo of
             // that type must also cope with a sheet that has no row left to stand before.
             UndoReplay::wait(client.front->removeDataBatch(QStringLiteral("TASKS")));
         }},
        {"batch created", OperationType::batchCreate,
         [](LiveClient& client, UndoReplay&) {
             // The second row has no ID and gets a drawn one. Since the redo must give exactly the
             // state after the write, it has to reuse the key drawn the first time; drawing
             // another would fail the comparison.
             waitTask(client.front->createBatchDatas(QStringLiteral("NOTES"),
                                                     {row({{"ID", "N7"}, {"TEXT", "Première"}}),
                                                      row({{"TEXT", "Sans clé\nsur deux lignes"}, {"CLIENT", "C3"}})}),
                      std::chrono::seconds(60));
         }},
        {"sheet data replaced", OperationType::dataReplace,
         [](LiveClient& client, UndoReplay&) {
             // What an import replacing the projects does: P3 goes, and T3 with it.
             const SheetGrid oldRows = waitTask(client.back->getRawSheet(QStringLiteral("PROJECTS")));
             // P1 stays as it is, P2 changes its name from Zephyr to Zéphyr and P3 is left out, so
             // one replacement covers a kept, a changed and a removed row.
             const SheetGrid newRows{{"P1", "Apollo", "C1", "PRJ-001"}, {"P2", "Zéphyr", "C1", "PRJ-002"}};
             // The record keeps T3's full values and not just its key, since the undo has to
             // create the row again after it is gone from the service.
             EntityOperation cascade{QStringLiteral("TASKS"),
                                     QStringLiteral("T3"),
                                     row({{"ID", "T3"}, {"TITLE", "Paint"}, {"PROJECT", "P3"}, {"CLIENT", "C2"}}),
                                     {},
                                     std::nullopt};
             // The deletion of T3 travels in the same call as the new project rows. The result of
             // the builder is dereferenced at once, which relies on T3 being in the seeded sheet.
             const QList<BatchOperation> extra{
                 *client.back->buildDeleteByPrimaryKeysOperation(QStringLiteral("TASKS"), {QStringLiteral("T3")})};
             const QString checksum = waitTask(client.store().computeSheetsChecksum());
             waitTask(client.back->replaceSheetData(QStringLiteral("PROJECTS"), newRows, extra, checksum));
             // The write went straight through the back store, so the client is refreshed before
             // the record is pushed and the first undo starts from current rows.
             waitTask(client.front->checkAndRefresh(), std::chrono::seconds(30));
             UndoableOperationParts parts;
             parts.dataReplaceOperation =
                 SheetDataReplaceOperation{QStringLiteral("PROJECTS"), oldRows, newRows, {cascade}, {}};
             // The replacement above does not add a record by itself, so the test pushes one. If
             // it did, the check for exactly one operation below would find two.
             test::StoreParts::undoList(client.store())
                 .pushOperation(UndoableOperation({}, OperationType::dataReplace, parts));
         }},
    };

    for (const RecordedWrite& write : writes) {
        // Adds the case's name to every failure in this turn, including those raised inside the
        // helpers.
        SCOPED_TRACE(write.name);
        // Each case starts from the firms spreadsheet as seeded.
        TearDown();
        // GoogleTest has already called SetUp once and will call TearDown after the body. Tearing
        // down first and setting up again keeps the calls paired, also when a fatal check leaves
        // the loop early.
        SetUp();
        LiveClient& client = openClient(nullptr, kCallTimeout);
        const ServiceState before = serviceState();

        write.write(client, *this);
        // A fatal assertion inside a write returns only from its lambda, so the loop must look for
        // it here or it would go on with a half-done write.
        if (HasFatalFailure()) return;
        const ServiceState after = serviceState();
        // If the write changed nothing, undo and redo could do nothing as well and every later
        // comparison would pass.
        ASSERT_NE(after, before);
        const auto& operations = test::StoreParts::undoList(client.store()).operations();
        // One user action is one step, however much it touches: removing P1 also takes C1, P2 and
        // their tasks, yet a single undo has to bring all of them back.
        ASSERT_EQ(operations.size(), 1);
        EXPECT_EQ(operations[0].type, write.type);
        ASSERT_TRUE(client.front->canUndo());

        wait(client.front->undo());
        EXPECT_EQ(serviceState(), before) << "after undo";
        expectClientFollows(client, std::string(write.name) + ", after undo");
        // The list holds a single record, so after one undo nothing is left to undo. The record
        // itself must stay in the list, or the redo would have nothing to replay.
        EXPECT_FALSE(client.front->canUndo());
        ASSERT_TRUE(client.front->canRedo());

        wait(client.front->redo());
        // Equality with the first reading also covers row order and drawn keys, so a redo that
        // rebuilds similar rows under new keys fails here.
        EXPECT_EQ(serviceState(), after) << "after redo";
        expectClientFollows(client, std::string(write.name) + ", after redo");
        EXPECT_TRUE(client.front->canUndo());
        EXPECT_FALSE(client.front->canRedo());

        // And back once more: an undo after a redo finds the rows and columns again.
        wait(client.front->undo());
        EXPECT_EQ(serviceState(), before) << "after the second undo";
    }
}

TEST_F(UndoReplay, ARefusedUndoLeavesTheListAndTheServiceAsTheyWere) {
    LiveClient& client = openClient(nullptr, kCallTimeout);
    waitTask(client.front->removeData(QStringLiteral("PROJECTS"), QStringLiteral("P1"), false, true));
    ASSERT_TRUE(client.drainUntilEmpty());
    const ServiceState removed = serviceState();
    // The index names the last operation that is done: 0 is the only record here, and -1 means
    // that everything has been undone.
    ASSERT_EQ(test::StoreParts::undoList(client.store()).currentIndex(), 0);

    // Every try of the replay is refused as stale: the retries give up.
    server().injectFault("POST", "sheets/batchUpdate", 4, 409);
    EXPECT_THROW(wait(client.front->undo()), StaleDataException);
    // Were the index moved although the service refused, the client would offer a redo of
    // something still in force and could no longer undo it.
    EXPECT_EQ(test::StoreParts::undoList(client.store()).currentIndex(), 0);
    EXPECT_TRUE(client.front->canUndo());
    EXPECT_EQ(serviceState(), removed);
    expectSameRows(client, "after the refused undo");

    // One refusal only: the replay is sent again after a refresh and lands once.
    server().clearFaults();
    server().injectFault("POST", "sheets/batchUpdate", 1, 409);
    wait(client.front->undo());
    EXPECT_EQ(test::StoreParts::undoList(client.store()).currentIndex(), -1);
    // The removal left only P3 here, so P1 and P2 must go back in front of it. Comparing the whole
    // list also shows that the retry did not insert them twice.
    EXPECT_EQ(serviceRows(QStringLiteral("PROJECTS")),
              (QStringList{"P1|Apollo|C1|PRJ-001", "P2|Zephyr|C1|PRJ-002", "P3|Mercury|C2|PRJ-003"}));
    // C1 names P1 as its project and P1 names C1 as its client; both rows were removed, and both
    // references must be back after the undo.
    EXPECT_EQ(serviceRows(QStringLiteral("CLIENTS")), (QStringList{"C1|Acme|_media_logo1||P1", "C2|Bolt", "C3|Corp"}));
    expectSameRows(client, "after the undo");

    // A refused redo moves the index back down.
    server().injectFault("POST", "sheets/batchUpdate", 4, 409);
    // The single fault was spent on the undo above, so these four all meet the redo. The record
    // must remain available for another try.
    EXPECT_THROW(wait(client.front->redo()), StaleDataException);
    EXPECT_EQ(test::StoreParts::undoList(client.store()).currentIndex(), -1);
    EXPECT_TRUE(client.front->canRedo());
}

TEST_F(UndoReplay, RemovedRowsComeBackBeforeTheRowsTheyStoodBefore) {
    LiveClient& client = openClient(nullptr, kCallTimeout);
    // With the seeded N1 and N2 this gives five notes, N1 to N5, enough to remove a first, a
    // middle and a last row.
    waitTask(client.front->createBatchDatas(QStringLiteral("NOTES"), {row({{"ID", "N3"}, {"TEXT", "trois"}}),
                                                                      row({{"ID", "N4"}, {"TEXT", "quatre"}}),
                                                                      row({{"ID", "N5"}, {"TEXT", "cinq"}})}),
             std::chrono::seconds(60));
    // Rows removed from the middle, the start and the end, in an order unlike the sheet's.
    for (const char* key : {"N4", "N1", "N5", "N3"}) {
        waitTask(client.front->removeData(QStringLiteral("NOTES"), QString::fromLatin1(key), false, true));
    }
    ASSERT_TRUE(client.drainUntilEmpty());
    ASSERT_EQ(serviceRows(QStringLiteral("NOTES")), (QStringList{"N2|Visit|C2"}));
    // Undoing runs backwards through the removals. N3 and then N5 were last when removed and go to
    // the end; N1 goes before N2; N4 goes before N5, which is back by then. That gives N1 to N5
    // again. The batch creation is a fifth record and stays done, so the new notes remain.
    for (int i = 0; i < 4; ++i) wait(client.front->undo());
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")),
              (QStringList{"N1|Call back|C1", "N2|Visit|C2", "N3|trois", "N4|quatre", "N5|cinq"}));
}

TEST_F(UndoReplay, AnchoredCreationPutsEachRowBeforeItsAnchor) {
    LiveClient& client = openClient(nullptr, kCallTimeout);
    // The key doubles as the text, so a stored row reads "X|X" and the expected list shows the
    // order at a glance.
    auto note = [](const char* key, std::optional<QString> anchor) {
        return BatchEntityInsert{QStringLiteral("NOTES"), row({{"ID", key}, {"TEXT", key}}), std::move(anchor)};
    };
    // B before A, A before N2 (given tail last); X and Y both before N1 in their order; Z's anchor
    // is nowhere; W has none.
    const QList<BatchEntityInsert> entities{note("B", QStringLiteral("A")),  note("A", QStringLiteral("N2")),
                                            note("X", QStringLiteral("N1")), note("Z", QStringLiteral("gone")),
                                            note("Y", QStringLiteral("N1")), note("W", std::nullopt)};
    const QString checksum = waitTask(client.store().computeSheetsChecksum());
    // The back store is called directly, so this checks the placement on the service without any
    // undo record taking part.
    waitTask(client.back->batchCreateWithValuesBeforeAnchor(entities, {}, checksum), std::chrono::seconds(30));
    // Z was given before W but ends after it: rows with an unknown anchor follow those that have
    // none, as in the tests of the placement alone.
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")),
              (QStringList{"X|X", "Y|Y", "N1|Call back|C1", "B|B", "A|A", "N2|Visit|C2", "W|W", "Z|Z"}));
}

TEST_F(UndoReplay, BatchCreationRefusesKeysInUseAndDrawsFreshOnes) {
    LiveClient& client = openClient(nullptr, kCallTimeout);
    const QStringList before = serviceRows(QStringLiteral("NOTES"));
    // In both batches the first row is acceptable and the second is refused. N9 must not be stored
    // either, which shows that a batch is refused as a whole.
    const std::vector<std::pair<const char*, QList<RowValues>>> refused{
        {"a key the sheet has", {row({{"ID", "N9"}}), row({{"ID", "N1"}, {"TEXT", "double"}})}},
        {"a key given twice", {row({{"ID", "N9"}}), row({{"ID", "N9"}})}},
    };
    for (const auto& [name, rows] : refused) {
        EXPECT_THROW(waitTask(client.front->createBatchDatas(QStringLiteral("NOTES"), rows), std::chrono::seconds(60)),
                     StoreDuplicateKeyException)
            << name;
    }
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")), before);
    // A refused batch leaves no record; one left here would let the user undo a creation that
    // never took place.
    EXPECT_TRUE(test::StoreParts::undoList(client.store()).operations().isEmpty());

    // Neither row has a usable key: one lacks the ID column and the other has it empty, and both
    // get a drawn one. The column the sheet does not know is dropped without failing the batch.
    const auto created = waitTask(
        client.front->createBatchDatas(QStringLiteral("NOTES"), {row({{"TEXT", "sans clé"}, {"UNKNOWN", "ignored"}}),
                                                                 row({{"ID", ""}, {"TEXT", "vide"}})}),
        std::chrono::seconds(60));
    // Fatal, because the two rows are indexed right below.
    ASSERT_EQ(created.size(), 2);
    const QString first = created[0].at(QStringLiteral("ID"));
    const QString second = created[1].at(QStringLiteral("ID"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_]{6}$")).match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(first, second);
    // The drawn keys differ from run to run, so the expected rows are built from the returned
    // ones. This also checks that the keys handed to the caller are those stored.
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")),
              (QStringList{"N1|Call back|C1", "N2|Visit|C2", first + QStringLiteral("|sans clé"),
                           second + QStringLiteral("|vide")}));
    expectSameRows(client, "after the batch");

    // An empty batch sends nothing and leaves no record.
    waitTask(client.front->createBatchDatas(QStringLiteral("NOTES"), {}), std::chrono::seconds(60));
    // The one record belongs to the batch of two rows before it.
    EXPECT_EQ(test::StoreParts::undoList(client.store()).operations().size(), 1);
}

TEST_F(UndoReplay, WithoutTheServiceUndoAndRedoAreOffAndChangeNothing) {
    LiveClient& client = openClient(nullptr, kCallTimeout);
    // Adding a column and undoing it leaves one record at index -1, so a redo would be possible if
    // the client were online. Without this, the check that redo is off would prove nothing.
    wait(client.front->addPersistentColumn(QStringLiteral("NOTES"), 3,
                                           stringColumn(QStringLiteral("DUE"), QStringLiteral("Due"))));
    wait(client.front->undo());
    const ServiceState state = serviceState();
    // Only the client's flag changes. The server keeps running, so its state can still be read at
    // the end to show that nothing was sent.
    client.global->online = false;
    EXPECT_FALSE(client.front->canUndo());
    EXPECT_FALSE(client.front->canRedo());
    // Both calls must finish without throwing even though they are off; the checks below then show
    // that neither moved the index or reached the service.
    wait(client.front->redo());
    wait(client.front->undo());
    // Clearing is refused as well and reports it by returning false; the record is still counted
    // below.
    EXPECT_FALSE(client.front->clearUndoList());
    EXPECT_EQ(test::StoreParts::undoList(client.store()).currentIndex(), -1);
    EXPECT_EQ(test::StoreParts::undoList(client.store()).operations().size(), 1);
    EXPECT_EQ(serviceState(), state);
}

}  // namespace
}  // namespace gridlark::test

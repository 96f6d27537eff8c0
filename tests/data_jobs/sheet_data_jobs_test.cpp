// Sheet data export, import and PDF requests of the store against the real local service: what
// the service holds afterwards, sheet by sheet, the undo record left, and that a refused import
// applies nothing and leaves nothing staged on the service.
#include "support/archive_support.h"
#include "support/pictures.h"
#include "sync/live_fixture.h"

#include "platform/json.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/sheet_data_service.h"
#include "errors/store_exceptions.h"
#include "platform/logger.h"
#include "support/store_parts.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <functional>

namespace gridlark::test {
namespace sheet_data_jobs_test {

// Runs sheet imports, exports and PDF requests through a client's store and compares the outcome
// with the rows the service itself holds. A typical test opens a client, packs CSV text into a
// ZIP, imports it, then reads the service's rows, the staging folders and the undo list. An import
// passes through two service steps, extraction, which stages the archive under a token, and
// application, so both success and refusal must end with no staging folder left. The plain tests
// at the end need no server: they check the request bodies written and the answers read by
// SheetDataService.
class SheetDataJobs : public LiveFixture {
protected:
    // Snapshot of each sheet in kFirmsSheets, taken from the service and not from a client's copy.
    // Comparing two of them shows a change in a sheet other than the one imported into, such as a
    // cascade.
    OrderedMap<QString, QStringList> allServiceRows() {
        OrderedMap<QString, QStringList> rows;
        for (const QString& sheet : kFirmsSheets) rows.insert_or_assign(sheet, serviceRows(sheet));
        return rows;
    }
    // Folders of imports staged on the service and not yet applied or cancelled.
    int stagedImports() const {
        // NoDotAndDotDot matters because "." and ".." count as directories and would make an empty
        // folder give 2. A staging folder that does not exist lists nothing and gives 0, so this
        // can be called before the first import.
        return int(QDir(server().dataDir() + QStringLiteral("/service/staging"))
                       .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                       .size());
    }
    // The entry must be called data.csv: the same rows under another name are refused with
    // IMPORT_MISSING_DATA_CSV, as a case below shows.
    static QByteArray csvZip(const std::string& csv) { return zipOf({{"data.csv", csv}}); }
    // Blocks until the import has ended, and a failure of the task comes out here as its own
    // exception type, which the refusal tests rely on. References are checked unless the caller
    // passes false.
    void import(LiveClient& client, const QString& sheet, const QByteArray& zip, SheetImportMode mode,
                bool checkReferences = true) {
        waitTask(client.front->importDataIntoSheet(sheet, zip, mode, checkReferences), std::chrono::seconds(60));
    }
};

// The CSV mixes CRLF and LF line ends and has a comma and a line break inside quotes, so a reader
// that split on either character would give wrong rows. The first row brings its key; the two
// others leave it empty and must get one.
TEST_F(SheetDataJobs, AddingRowsKeepsTheirTextsDrawsFreshKeysAndLeavesABatchCreateRecord) {
    LiveClient& client = openClient();
    import(client, QStringLiteral("NOTES"),
           csvZip("N3,\"Relancer, lundi\",C2\r\n,\"Écrire\nà Zoé\",C1\n,Sans clé,\r\n"), SheetImportMode::add);

    const QStringList notes = serviceRows(QStringLiteral("NOTES"));
    // Stops the test here if a row is missing, since notes[3] and notes[4] are indexed below.
    ASSERT_EQ(notes.size(), 5);
    EXPECT_EQ(notes.mid(0, 3), (QStringList{"N1|Call back|C1", "N2|Visit|C2", "N3|Relancer, lundi|C2"}));
    const QString drawnA = notes[3].section(QLatin1Char('|'), 0, 0);
    const QString drawnB = notes[4].section(QLatin1Char('|'), 0, 0);
    // Drawn keys differ from run to run, so only their length and their being distinct can be
    // checked. They are then put into the expected texts of the rows.
    EXPECT_EQ(drawnA.size(), 6);
    EXPECT_EQ(drawnB.size(), 6);
    EXPECT_NE(drawnA, drawnB);
    EXPECT_EQ(notes[3], drawnA + QStringLiteral("|Écrire\nà Zoé|C1"));
    EXPECT_EQ(notes[4], drawnB + QStringLiteral("|Sans clé"));
    // The client's own copy must already match, with no refresh asked for by the test: the import
    // brings the copy up to date before its task ends.
    EXPECT_EQ(client.rows(QStringLiteral("NOTES")), notes);
    EXPECT_EQ(stagedImports(), 0);

    // Three rows added by one import make one undo record, not three.
    const auto& operations = test::StoreParts::undoList(client.store()).operations();
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations[0].type, OperationType::batchCreate);
    ASSERT_TRUE(operations[0].batchDeleteOperation);
    const QList<RowTexts> created = operations[0].batchDeleteOperation->rowsBySheet.at(QStringLiteral("NOTES"));
    ASSERT_EQ(created.size(), 3);
    EXPECT_EQ(created[0], (QStringList{"N3", "Relancer, lundi", "C2"}));
    // The record keeps all three fields, the empty client included, whereas the text from
    // serviceRows stops at the last filled field: "Sans clé" has no trailing separator there.
    EXPECT_EQ(created[2], (QStringList{drawnB, "Sans clé", ""}));
}

// Each refused import: the error it fails with, the service's rows untouched, nothing staged.
TEST_F(SheetDataJobs, ARefusedImportAppliesNothingAndCancelsTheStagedArchive) {
    // One refused import. The check receives the exception as its base type and finds the real
    // type by dynamic_cast, so a case can look at the members of its own exception.
    struct Case {
        const char* name;
        QString sheet;
        QByteArray zip;
        SheetImportMode mode;
        std::function<void(const std::exception&)> check;
    };
    auto isDuplicate = [](QString key) {
        // The key is captured by value because the returned lambda outlives this call. A failed
        // ASSERT leaves only the lambda, so the loop below still checks the rows and the staging
        // for that case.
        return [key](const std::exception& e) {
            auto* duplicate = dynamic_cast<const StoreDuplicateKeyException*>(&e);
            ASSERT_NE(duplicate, nullptr) << e.what();
            EXPECT_EQ(duplicate->key, key);
        };
    };
    // The service names an unusable archive with the code the client words.
    auto isHttp400 = [](QString code) {
        // The status alone does not tell the archive faults apart, as they all answer 400. The
        // errorCode in the JSON body does, so the body must be present before it is parsed.
        return [code](const std::exception& e) {
            auto* refusal = dynamic_cast<const BackStoreHttpException*>(&e);
            ASSERT_NE(refusal, nullptr) << e.what();
            EXPECT_EQ(refusal->statusCode, 400);
            ASSERT_TRUE(refusal->body);
            EXPECT_EQ(jsonString(parseJson(*refusal->body), "errorCode"), code);
        };
    };
    // Several files hold a good row beside the bad one, to show that refusal covers the whole
    // file: in the first, N4 is new and valid, yet must not be added because N1 exists. The key
    // cases differ in where the clash lies: with the sheet's rows for N1, inside the file itself
    // for N5. In replace mode N1 may exist already, but still not appear twice in the file.
    const QList<Case> cases = {
        {"existing key added", "NOTES", csvZip("N4,Neuf,C1\nN1,Doublon,C1\n"), SheetImportMode::add, isDuplicate("N1")},
        {"key twice in the file, add", "NOTES", csvZip("N5,a,C1\nN5,b,C2\n"), SheetImportMode::add, isDuplicate("N5")},
        {"key twice in the file, replace", "NOTES", csvZip("N1,a,C1\nN1,b,C2\n"), SheetImportMode::replace,
         isDuplicate("N1")},
        {"one field too many", "NOTES", csvZip("N6,a,C1\nN7,b,C2,extra\n"), SheetImportMode::add,
         [](const std::exception& e) {
             auto* count = dynamic_cast<const StoreColumnCountException*>(&e);
             ASSERT_NE(count, nullptr) << e.what();
             // Rows are counted from 1: N6 is row 1 with three fields, N7 is row 2 with four.
             EXPECT_EQ(count->row, 2);
             EXPECT_EQ(count->expected, 3);
             EXPECT_EQ(count->actual, 4);
             EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Row 2 of NOTES has 4 column(s), 3 expected."));
         }},
        {"unbalanced quote", "NOTES", csvZip("N8,\"open,C1\n"), SheetImportMode::add,
         [](const std::exception& e) { EXPECT_NE(dynamic_cast<const CsvParseException*>(&e), nullptr) << e.what(); }},
        {"missing referenced row", "NOTES", csvZip("N9,a,C9\n"), SheetImportMode::add,
         [](const std::exception& e) {
             EXPECT_NE(dynamic_cast<const StoreReferenceNotFoundException*>(&e), nullptr) << e.what();
         }},
        {"row still referenced with removal prevented", "CLIENTS", csvZip("C1,Acme,,,P1\nC2,Bolt,,,\n"),
         SheetImportMode::replace,
         [](const std::exception& e) {
             auto* referenced = dynamic_cast<const StoreReferencedRecordException*>(&e);
             ASSERT_NE(referenced, nullptr) << e.what();
             // The file keeps C1 and C2, so C3 would be removed, but invoice I1 still names it.
             // The exception gives both the row that cannot go and the sheet that holds it.
             EXPECT_EQ(referenced->id, QStringLiteral("C3"));
             EXPECT_EQ(referenced->referencingSheet, QStringLiteral("INVOICES"));
         }},
        {"not an archive", "NOTES", QByteArray("N1,plain text,C1\n"), SheetImportMode::add,
         isHttp400("IMPORT_INVALID_ZIP")},
        {"archive without data.csv", "NOTES", zipOf({{"rows.csv", "N10,a,C1\n"}}), SheetImportMode::add,
         isHttp400("IMPORT_MISSING_DATA_CSV")},
        {"climbing entry name", "NOTES", zipOf({{"data.csv", "N11,a,C1\n"}, {"../../evil.png", "x"}}),
         SheetImportMode::add, isHttp400("IMPORT_INVALID_ZIP")},
        {"absolute entry name", "NOTES", zipOf({{"data.csv", "N12,a,C1\n"}, {"/tmp/evil.png", "x"}}),
         SheetImportMode::add, isHttp400("IMPORT_INVALID_ZIP")},
    };
    LiveClient& client = openClient();
    // One snapshot serves all the cases, run in turn on the same client. That works only because
    // each refusal leaves the rows as they were; a case that applied something would make the
    // later ones fail too.
    const auto before = allServiceRows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this flag an import that wrongly succeeded would skip the catch block and its
        // checks.
        bool failed = false;
        try {
            import(client, c.sheet, c.zip, c.mode);
        } catch (const std::exception& e) {
            failed = true;
            c.check(e);
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(allServiceRows(), before);
        EXPECT_EQ(stagedImports(), 0);
    }
    // Checked once for all cases: none of the refused imports may leave something to undo.
    EXPECT_TRUE(test::StoreParts::undoList(client.store()).operations().isEmpty());
}

// The three imports depend on their order. C4 must be in CLIENTS before P4 names it, since the
// second import checks references and would be refused as the C9 case above is. C7 is in no row at
// all and passes only because the last argument turns the check off.
TEST_F(SheetDataJobs, WithoutTheReferenceCheckARowMayNameAMissingRowAndImportedKeysCountAsExisting) {
    LiveClient& client = openClient();
    // Checked: the project names a client that only the file itself brings.
    import(client, QStringLiteral("CLIENTS"), csvZip("C4,Delta,,,\n"), SheetImportMode::add);
    import(client, QStringLiteral("PROJECTS"), csvZip("P4,Orion,C4,PRJ-004\n"), SheetImportMode::add);
    // Unchecked: a client not there yet.
    import(client, QStringLiteral("NOTES"), csvZip("N3,Plus tard,C7\n"), SheetImportMode::add, false);
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")).last(), QStringLiteral("N3|Plus tard|C7"));
    EXPECT_EQ(serviceRows(QStringLiteral("PROJECTS")).last(), QStringLiteral("P4|Orion|C4|PRJ-004"));
}

// Replacing removes the rows whose keys the file lacks, here C2. What happens to a row that names
// a removed one depends on the reference: it is removed too, has its field emptied, or, as
// INVOICES does for C3, blocks the import. C3 is therefore kept in the file.
TEST_F(SheetDataJobs, ReplacingCascadesToOtherSheetsClearsReferencesAndRecordsItAll) {
    LiveClient& client = openClient();
    // Read before the import, as the undo record must hold these very rows as its old ones.
    const QStringList oldClients = serviceRows(QStringLiteral("CLIENTS"));
    // C2 goes: its project P3 and P3's task T3 go with it, the note N2 loses its client.
    import(client, QStringLiteral("CLIENTS"), csvZip("C1,Acme,,,P1\nC3,Corp,,,\nC4,\"Dé, ltée\",,,\n"),
           SheetImportMode::replace);

    EXPECT_EQ(serviceRows(QStringLiteral("CLIENTS")), (QStringList{"C1|Acme|||P1", "C3|Corp", "C4|Dé, ltée"}));
    EXPECT_EQ(serviceRows(QStringLiteral("PROJECTS")), (QStringList{"P1|Apollo|C1|PRJ-001", "P2|Zephyr|C1|PRJ-002"}));
    // T1 and T2 stay because their projects P1 and P2 belong to C1.
    EXPECT_EQ(serviceRows(QStringLiteral("TASKS")), (QStringList{"T1|Draw|P1|C1", "T2|Weld|P2"}));
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")), (QStringList{"N1|Call back|C1", "N2|Visit"}));
    EXPECT_EQ(serviceRows(QStringLiteral("INVOICES")), (QStringList{"I1|C3"}));
    expectSameRows(client, "after the replacement");
    EXPECT_EQ(stagedImports(), 0);

    // The replacement and its effects on other sheets form one record. Its entities list stays
    // empty, the whole content being in dataReplaceOperation.
    const auto& operations = test::StoreParts::undoList(client.store()).operations();
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations[0].type, OperationType::dataReplace);
    EXPECT_TRUE(operations[0].entities.isEmpty());
    ASSERT_TRUE(operations[0].dataReplaceOperation);
    const SheetDataReplaceOperation& record = *operations[0].dataReplaceOperation;
    EXPECT_EQ(record.sheetName, QStringLiteral("CLIENTS"));
    QStringList oldTexts;
    for (const RowTexts& row : record.oldRows) oldTexts << rowText(row);
    EXPECT_EQ(oldTexts, oldClients);
    EXPECT_EQ(record.newRows.size(), 3);
    // Cascaded rows are recorded with all their old values, as nothing else in the record holds
    // them. T3 is reached in two ways, through project P3 and through client C2, but must be
    // listed once.
    EXPECT_EQ(record.cascade,
              (QList<EntityOperation>{{"PROJECTS",
                                       "P3",
                                       {{"ID", "P3"}, {"NAME", "Mercury"}, {"CLIENT", "C2"}, {"CODE", "PRJ-003"}},
                                       {},
                                       std::nullopt},
                                      {"TASKS",
                                       "T3",
                                       {{"ID", "T3"}, {"TITLE", "Paint"}, {"PROJECT", "P3"}, {"CLIENT", "C2"}},
                                       {},
                                       std::nullopt}}));
    // A cleared reference keeps only the field that changed, with its old value C2 and its new
    // empty one; the rest of N2 is untouched and not recorded.
    EXPECT_EQ(record.referenceClears,
              (QList<EntityOperation>{{"NOTES", "N2", {{"CLIENT", "C2"}}, {{"CLIENT", ""}}, std::nullopt}}));
}

// The file has the same three keys in reverse order and one new name. Rows are matched by key, so
// none counts as removed, and the sheet takes the order of the file.
TEST_F(SheetDataJobs, ReplacingWithEveryKeyKeptRemovesNothingElsewhere) {
    LiveClient& client = openClient();
    const auto before = allServiceRows();
    import(client, QStringLiteral("CLIENTS"), csvZip("C3,Corp,,,\nC2,Bolt,,,\nC1,Acme SA,,,P1\n"),
           SheetImportMode::replace);
    // Only CLIENTS is altered in the expected snapshot, so the comparison also requires the other
    // sheets to be exactly as before.
    auto expected = before;
    expected.at(QStringLiteral("CLIENTS")) = QStringList{"C3|Corp", "C2|Bolt", "C1|Acme SA|||P1"};
    EXPECT_EQ(allServiceRows(), expected);
    const auto& record = *test::StoreParts::undoList(client.store()).operations().at(0).dataReplaceOperation;
    EXPECT_TRUE(record.cascade.isEmpty());
    EXPECT_TRUE(record.referenceClears.isEmpty());
}

// The service tells the version that holds the applied rows: the reload after an import then
// reads only what changed since, and the copy still ends equal to the service's rows.
TEST_F(SheetDataJobs, AfterAnImportTheCopyFollowsTheServiceWithoutReadingTheSheetWhole) {
    // The order of the two cases matters, as they work on the same service rows. The add case
    // expects N1 and N2 alone at its start; the replace case then drops N3, N4 and the N7 added at
    // the end of the first pass, which lets N7 be added again without a duplicate key.
    const struct {
        const char* name;
        SheetImportMode mode;
        std::string csv;
        QStringList notes;
    } cases[] = {
        {"add",
         SheetImportMode::add,
         "N3,\"Deux\nlignes, « é »\",C2\r\nN4,,\r\n",
         {"N1|Call back|C1", "N2|Visit|C2", "N3|Deux\nlignes, « é »|C2", "N4"}},
        {"replace",
         SheetImportMode::replace,
         "N2,Visite,C2\r\nN1,Rappel,C1\r\nN5,😀,\r\n",
         {"N2|Visite|C2", "N1|Rappel|C1", "N5|😀"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveClient& client = openClient();
        // Taken after opening, so that a whole read made while the client opens is not counted
        // against the import.
        const int wholeReads = client.store().syncStats.full;
        import(client, QStringLiteral("NOTES"), csvZip(c.csv), c.mode);
        EXPECT_EQ(serviceRows(QStringLiteral("NOTES")), c.notes);
        EXPECT_EQ(client.rows(QStringLiteral("NOTES")), c.notes);
        // Equal rows alone would not prove the point, because a whole read gives them too. The
        // unchanged counter shows that the copy got there from changes only.
        EXPECT_EQ(client.store().syncStats.full, wholeReads);
        // A later change by another client reaches the copy as a change.
        LiveClient& other = openClient();
        import(other, QStringLiteral("NOTES"), csvZip("N7,Plus tard,\r\n"), SheetImportMode::add);
        waitTask(client.front->checkAndRefresh(), std::chrono::seconds(30));
        // The other client's row comes after the imported ones. A wrong version kept after the
        // import would show here as a missing or repeated row.
        EXPECT_EQ(client.rows(QStringLiteral("NOTES")), c.notes + QStringList{"N7|Plus tard"});
        EXPECT_EQ(client.store().syncStats.full, wholeReads);
    }
}

// Two answers to the same apply request are handled differently: a 500 ends the import with an
// error and cancels the staging, while a 409 is overcome inside the import and the caller sees
// nothing.
TEST_F(SheetDataJobs, AServiceFailureWhileApplyingCancelsTheStagingAndAStaleChecksumIsRetried) {
    LiveClient& client = openClient();
    const auto before = allServiceRows();
    server().injectFault("POST", R"(/v1/sheets/\d+/import/apply)", 1, 500);
    try {
        import(client, QStringLiteral("NOTES"), csvZip("N3,a,C1\n"), SheetImportMode::add);
        ADD_FAILURE() << "the import went through";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 500);
    }
    // The injected failure must leave no row behind, which also allows the same key N3 to be
    // imported again below.
    EXPECT_EQ(allServiceRows(), before);
    EXPECT_EQ(stagedImports(), 0);

    // No try block here: the import has to succeed although the service is made to answer 409, so
    // the client must have sent the application again.
    server().injectFault("POST", R"(/v1/sheets/\d+/import/apply)", 1, 409);
    import(client, QStringLiteral("NOTES"), csvZip("N3,a,C1\n"), SheetImportMode::add);
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")).last(), QStringLiteral("N3|a|C1"));
    EXPECT_EQ(stagedImports(), 0);
}

// Makes a full round: a picture is uploaded, set as C2's logo, exported as a file in the archive,
// then imported back. In a row the logo is written "_media_" and the media's id; in the archive's
// CSV it is the path of the packed file, "media/", the id and ".png".
TEST_F(SheetDataJobs, ExportPacksTheServiceRowsWithTheMediaTheyUseAndImportsBack) {
    LiveClient& client = openClient();
    const std::string png = pngOf(8, 8).toStdString();
    const auto uploaded = server().upload("media/spreadsheet/" + std::to_string(spreadsheetId), owner.token, png);
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    const QString mediaId = QString::number(nlohmann::json::parse(uploaded.body).at("id").get<qint64>());
    RowValues values;
    values.insert_or_assign(QStringLiteral("ID"), QStringLiteral("C2"));
    values.insert_or_assign(QStringLiteral("LOGO"), QStringLiteral("_media_") + mediaId);
    waitTask(client.front->modifyDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), values)));
    // Still queued: the export sends it first.
    ASSERT_FALSE(client.queue().isEmpty());

    const QByteArray zip = waitTask(client.front->exportSheetData(QStringLiteral("CLIENTS")), std::chrono::seconds(60));
    // An empty queue shows that the pending logo edit was sent; otherwise the exported rows, which
    // come from the service, would lack C2's picture.
    EXPECT_TRUE(client.queue().isEmpty());
    const auto entries = unzip(zip);
    ASSERT_TRUE(entries.count("data.csv"));
    const std::string mediaName = "media/" + mediaId.toStdString() + ".png";
    // C1's logo names a media the service does not know: its field is empty. Short rows get
    // their trailing empty fields.
    EXPECT_EQ(entries.at("data.csv"), "C1,Acme,,,P1\r\nC2,Bolt," + mediaName + ",,\r\nC3,Corp,,,\r\n");
    // The name in the CSV must match an entry of the archive, with the uploaded bytes unchanged.
    // Exactly two entries means that nothing is packed for C1's unknown logo.
    ASSERT_TRUE(entries.count(mediaName));
    EXPECT_EQ(entries.at(mediaName), png);
    EXPECT_EQ(entries.size(), 2u);

    // Read back in place of the rows, the picture becomes a media of the spreadsheet again.
    import(client, QStringLiteral("CLIENTS"), zip, SheetImportMode::replace);
    const QStringList clients = serviceRows(QStringLiteral("CLIENTS"));
    ASSERT_EQ(clients.size(), 3);
    EXPECT_EQ(clients[0], QStringLiteral("C1|Acme|||P1"));
    // Field 2 is the logo, counting from 0 after the key and the name. The id may differ from the
    // uploaded one, so only the prefix is checked.
    const QString logo = clients[1].section(QLatin1Char('|'), 2, 2);
    ASSERT_TRUE(logo.startsWith(QStringLiteral("_media_"))) << logo.toStdString();
    // "_media_" is 7 characters long, so mid(7) leaves the id. The picture is then compared by its
    // bytes, which holds whatever id it was given.
    const auto download = server().request(
        "GET",
        "media/spreadsheet/" + std::to_string(spreadsheetId) + "/media/" + logo.mid(7).toStdString() + "/download",
        owner.token);
    EXPECT_EQ(download.body, png);
}

// The same unknown name is tried at two levels: the front raises an AppException, the back an HTTP
// exception with status 404, both with the same text.
TEST_F(SheetDataJobs, AnUnknownSheetIsRefusedBeforeAnyRequest) {
    LiveClient& client = openClient();
    try {
        waitTask(client.front->exportSheetData(QStringLiteral("NOPE")));
        ADD_FAILURE() << "exported";
    } catch (const AppException& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Sheet not found: NOPE"));
    }
    // The cloud client refuses a sheet the service does not list with 404 and the same text.
    try {
        waitTask(client.back->exportSheetMedias(QStringLiteral("NOPE")));
        ADD_FAILURE() << "asked";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 404);
        EXPECT_EQ(e.body, QStringLiteral("Sheet not found: NOPE"));
    }
    // Cancelling for an unknown sheet must end without an exception, unlike the export above; one
    // thrown here would fail the test.
    waitTask(client.back->importCancel(QStringLiteral("NOPE"), QStringLiteral("a&b=c")));
}

// Calls the two back steps directly, because a whole import through the front would have dropped
// the staging before the test could look at it.
TEST_F(SheetDataJobs, TheStagingTokenIsNeverLoggedAndItsCancellationDropsTheStagedArchive) {
    LiveClient& client = openClient();
    const ImportExtractResult staged =
        waitTask(client.back->importExtract(QStringLiteral("NOTES"), csvZip("N3,a,C1\n")));
    EXPECT_EQ(staged.csv, QStringLiteral("N3,a,C1\n"));
    // An empty token would make the log check below meaningless, since every string contains the
    // empty one.
    ASSERT_FALSE(staged.stagingToken.isEmpty());
    EXPECT_EQ(stagedImports(), 1);
    // A token holding query characters reaches the service as one value: nothing is dropped.
    waitTask(client.back->importCancel(QStringLiteral("NOTES"), staged.stagingToken + QStringLiteral("&token=x")));
    // Pasted into a query as it stands, the altered text would split at "&" and might present the
    // real token by itself, dropping the folder. The count still being 1 shows that it was taken
    // whole and matched nothing.
    EXPECT_EQ(stagedImports(), 1);
    waitTask(client.back->importCancel(QStringLiteral("NOTES"), staged.stagingToken));
    EXPECT_EQ(stagedImports(), 0);
    // Runs last, so that the messages of the extraction and of both cancellations are covered.
    for (const QString& line : Logger::debugMessages()) {
        EXPECT_FALSE(line.contains(staged.stagingToken)) << line.toStdString();
    }
}

// Checks the PDF by extracting its text with an external program, and is skipped where that
// program is not installed. The accented words show that the HTML's encoding survives the journey.
TEST_F(SheetDataJobs, ThePdfRequestRendersTheHtmlWithItsPictures) {
    const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    if (pdftotext.isEmpty()) GTEST_SKIP() << "pdftotext is not installed";
    // Rendering takes longer than the other calls' short test limit.
    LiveClient& client = openClient(nullptr, std::chrono::seconds(60));
    // The key is the name used by the img tag's src. The first member is empty, so the picture
    // travels under "images" and not "overlays", as the body test below spells out.
    OrderedMap<QString, PdfOverlay> overlays;
    overlays.insert_or_assign(QStringLiteral("plan1"), PdfOverlay{QString(), pngOf(8, 8)});
    const QByteArray pdf =
        waitTask(client.front->generateSheetPdf(QStringLiteral("CLIENTS"),
                                                QStringLiteral("<html><body><h1>Inventaire été</h1><p>Salle Zoé</p>"
                                                               "<img src=\"plan1\"></body></html>"),
                                                overlays),
                 std::chrono::seconds(90));
    ASSERT_TRUE(pdf.startsWith("%PDF"));
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("out.pdf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pdf);
    // Closed before the program starts, so that buffered bytes are on disk when it reads the file.
    file.close();
    QProcess process;
    // The argument "-" makes pdftotext write to standard output, where the test reads it, instead
    // of to a file.
    process.start(pdftotext, {file.fileName(), QStringLiteral("-")});
    ASSERT_TRUE(process.waitForFinished(30000));
    const QString text = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(text.contains(QStringLiteral("Inventaire été"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Salle Zoé"))) << text.toStdString();
}

// The body of a PDF request as the service reads it, by the overlays given.
TEST(SheetDataServiceBody, PicturesGoUnderImagesOrOverlaysByWhetherTheyNameAMedia) {
    struct Case {
        const char* name;
        OrderedMap<QString, PdfOverlay> overlays;
        QByteArray body;
    };
    // Four bytes, 89 50 4E 47 in hexadecimal, which give "iVBORw==" in Base64: three bytes make
    // "iVBO", the last one "Rw" and two padding signs.
    const QByteArray png("\x89PNG");
    const QList<Case> cases = {
        {"none", {}, R"({"html":"<p>é</p>"})"},
        {"images only", {{"a", PdfOverlay{"", png}}}, R"({"html":"<p>é</p>","images":{"a":"iVBORw=="}})"},
        {"overlays only",
         {{"b", PdfOverlay{"_media_7", png}}},
         R"({"html":"<p>é</p>","overlays":{"b":{"media":"_media_7","png":"iVBORw=="}}})"},
        {"both",
         {{"b", PdfOverlay{"_media_7", png}}, {"a", PdfOverlay{"", png}}},
         R"({"html":"<p>é</p>","images":{"a":"iVBORw=="},"overlays":{"b":{"media":"_media_7","png":"iVBORw=="}}})"},
    };
    for (const Case& c : cases) {
        // Compared byte for byte, so the order of members counts: html, images, overlays, even
        // when the overlay is given first as in the last case. A group with no picture is left
        // out, not written empty.
        EXPECT_EQ(SheetDataService::pdfBody(QStringLiteral("<p>é</p>"), c.overlays), c.body) << c.name;
    }
}

// The body of an import's application, the rows written as text beside the other members.
TEST(SheetDataServiceBody, AnApplicationCarriesEveryMemberInOrderWithTheRowsTextsExact) {
    const QList<QStringList> rows{{"K1", "a \"quoted\" \\ text\nover lines\t", QString(QChar(2))}, {"K2", "Zoé 😀", ""}};
    // The arguments after the rows become fileColumns, cascadeDeletes and referenceClears. The
    // pair {12, "C1"} is written as sheetId 12 and expectedId "C1"; {13, {"N1", ""}} keeps its
    // empty text, so the values stay aligned with their columns.
    EXPECT_EQ(
        SheetDataService::applyBody("replace", "tok", rows, {1, 3}, {{12, "C1"}}, {{13, {"N1", ""}}}),
        QByteArray(
            R"({"mode":"replace","stagingToken":"tok","rows":[["K1","a \"quoted\" \\ text\nover lines\t","\u0002"],)"
            R"(["K2","Zoé 😀",""]],"fileColumns":[1,3],"cascadeDeletes":[{"sheetId":12,"expectedId":"C1"}],)"
            R"("referenceClears":[{"sheetId":13,"values":["N1",""]}]})"));
    // With nothing to send the lists are still written, as [], unlike the PDF body, which omits
    // empty groups.
    EXPECT_EQ(
        SheetDataService::applyBody("add", "t", {}, {}, {}, {}),
        QByteArray(
            R"({"mode":"add","stagingToken":"t","rows":[],"fileColumns":[],"cascadeDeletes":[],"referenceClears":[]})"));
}

// The answers of the two import steps, read as their JSON trees would be.
TEST(SheetDataServiceAnswers, RowsAndExtractionsAreReadWhateverShapeTheServiceGives) {
    const struct {
        const char* answer;
        QList<QStringList> rows;
        std::optional<qint64> version;
    } applied[] = {
        {R"({"rows":[["K1","Zoé\n😀",""],["K2"]],"version":12})", {{"K1", "Zoé\n😀", ""}, {"K2"}}, 12},
        // A cell of another kind is its JSON text, null the empty text; a row that is not a
        // list is an empty row; a version that is not a whole number is none.
        {R"({"rows":[["K1",null,12,true],"x",[]],"version":"3"})", {{"K1", "", "12", "true"}, {}, {}}, std::nullopt},
        {R"({"message":"no rows","version":4})", {}, 4},
        {R"({"rows":{}})", {}, std::nullopt},
        {R"([["K1"]])", {}, std::nullopt},
    };
    // Valid JSON of an unexpected shape gives empty results without an exception. Rows and version
    // are read apart: the answer without rows still yields version 4.
    for (const auto& c : applied) {
        const AppliedImport read = SheetDataService::appliedImport(c.answer);
        EXPECT_EQ(read.rows, c.rows) << c.answer;
        EXPECT_EQ(read.version, c.version) << c.answer;
    }
    // Text cut off in the middle is an error, unlike an odd shape: rows read up to the cut must
    // not pass for the full answer.
    EXPECT_THROW(SheetDataService::appliedImport(R"({"rows":[["K1")"), JsonParseError);

    const struct {
        const char* answer;
        QString csv;
        QString token;
    } extracted[] = {
        {R"({"csv":"K1,\"a, b\"\r\nK2,é\n","stagingToken":"abc"})", "K1,\"a, b\"\r\nK2,é\n", "abc"},
        {R"({"csv":null})", "", ""},
        {R"({"stagingToken":7})", "", "7"},
        {R"([])", "", ""},
    };
    // A missing or null member gives an empty text and a number gives its digits, so the token 7
    // is read as "7".
    for (const auto& c : extracted) {
        const ImportExtractResult result = SheetDataService::extractResult(c.answer);
        EXPECT_EQ(result.csv, c.csv) << c.answer;
        EXPECT_EQ(result.stagingToken, c.token) << c.answer;
    }
    EXPECT_THROW(SheetDataService::extractResult("not json"), JsonParseError);
}

}  // namespace
}  // namespace gridlark::test

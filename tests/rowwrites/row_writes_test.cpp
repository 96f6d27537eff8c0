// Creating and modifying one row: what is queued, what the cache shows, what undo keeps, and
// that a refused write leaves everything as it was.
#include "rowwrites/firms_fixture.h"

#include "model/custom_file_state.h"
#include "model/row_edit.h"
#include "errors/store_exceptions.h"
#include "store/front/unimplemented_operation_error.h"
#include "utils/random_id.h"
#include "support/store_parts.h"

#include <QRegularExpression>
#include <functional>

namespace gridlark::test {
namespace row_writes_test {

using RowWritesTest = FirmsFixture;

// A missing key and an empty key must mean the same thing: the store draws one. A key given by the
// caller is used as it is. In each case the returned key, the queued record and the cached row
// have to agree.
TEST_F(RowWritesTest, CreateTakesTheGivenKeyOrDrawsAFreshOne) {
    struct Case {
        const char* name;
        RowValues values;
        std::optional<QString> expectedKey;  // none: a drawn one
    };
    const std::vector<Case> cases = {
        {"no key column", texts({{"NAME", "Delta"}}), std::nullopt},
        {"empty key", texts({{"ID", ""}, {"NAME", "Echo"}}), std::nullopt},
        {"given key", texts({{"ID", "C9"}, {"NAME", "Foxtrot"}}), QStringLiteral("C9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key =
            waitTask(front->createDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), c.values), {}, false));
        if (c.expectedKey) {
            EXPECT_EQ(key, *c.expectedKey);
        } else {
            // A drawn key cannot be compared with a fixed value, so its shape is checked instead:
            // the set length, characters from the allowed alphabet, and no clash with the three
            // clients already there.
            ASSERT_EQ(key.size(), RandomId::kLength);
            for (QChar ch : key) EXPECT_TRUE(RandomId::alphabet().contains(ch)) << key.toStdString();
            EXPECT_FALSE(QStringList({"C1", "C2", "C3"}).contains(key));
        }
        const FileUpdate last = queue().last();
        EXPECT_EQ(last.action, FileUpdate::kCreate);
        // The record must carry the key even when the caller gave none, otherwise the queued row
        // and the cached row could not be matched later.
        EXPECT_EQ(last.datas.at(QStringLiteral("ID")), key);
        EXPECT_EQ(cell("CLIENTS", key, "NAME"), c.values.at(QStringLiteral("NAME")));
    }
    // Three clients from the fixture and one from each of the three cases make six, so no case
    // replaced an existing row.
    EXPECT_EQ(keys("CLIENTS").size(), 6);
}

// Mixes sheets, creates and modifications, and grid and form mode, to show that one queue keeps
// them in call order. The order matters: P4 names C4 as its client, and C4 exists only through the
// first record.
TEST_F(RowWritesTest, TheQueueHoldsEveryAcceptedWriteInOrder) {
    const QString first = waitTask(front->createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C4"}, {"NAME", "Dune"}})), {}, true));
    waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("PROJECTS"), texts({{"ID", "P3"}, {"NAME", "Hermes"}}))));
    // The second argument lists the columns whose value comes from a sequence. The record keeps
    // that list beside the plain cell text "PRJ-004".
    waitTask(front->createDatas(
        RowEdit::ofRow(QStringLiteral("PROJECTS"),
                       texts({{"ID", "P4"}, {"NAME", "Gemini"}, {"CLIENT", "C4"}, {"CODE", "PRJ-004"}})),
        {QStringLiteral("CODE")}, false));
    waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C4"}, {"NAME", "Dunes"}})), {},
                                true));
    EXPECT_EQ(first, QStringLiteral("C4"));

    FileUpdate withSequence =
        record("create", "PROJECTS", {{"ID", "P4"}, {"NAME", "Gemini"}, {"CLIENT", "C4"}, {"CODE", "PRJ-004"}});
    // The record() call takes no automatic columns, so the expected list is added by hand; without
    // it the comparison would fail on P4.
    withSequence.autoColumns = {QStringLiteral("CODE")};
    const QList<FileUpdate> expected = {
        record("create", "CLIENTS", {{"ID", "C4"}, {"NAME", "Dune"}}),
        record("modify", "PROJECTS", {{"ID", "P3"}, {"NAME", "Hermes"}}),
        withSequence,
        record("modify", "CLIENTS", {{"ID", "C4"}, {"NAME", "Dunes"}}),
    };
    EXPECT_EQ(queue(), expected);
    // Each sheet shows its queued writes at once, a modification of a queued row included.
    EXPECT_EQ(cell("CLIENTS", QStringLiteral("C4"), "NAME"), QStringLiteral("Dunes"));
    EXPECT_EQ(cell("PROJECTS", QStringLiteral("P3"), "NAME"), QStringLiteral("Hermes"));
    EXPECT_EQ(keys("PROJECTS"), (QStringList{"P1", "P2", "P3", "P4"}));
}

// Only grid writes leave an undo record and wake a pass; form writes do neither. The queued record
// is the same in both modes.
TEST_F(RowWritesTest, GridWritesLeaveUndoRecordsAndWakeTheSynchronisation) {
    struct Case {
        const char* name;
        bool create;
        RowValues values;
        bool syncMode;
        std::optional<OperationType> undo;  // none: no record pushed
        RowValues oldValues;
    };
    // An update keeps the whole cached row as old values, although the edit names only ID and
    // NAME, while a create has no old values. C77 is not in the cache, so there is no earlier row
    // to keep: its modification is queued and wakes a pass, but no undo record is pushed.
    const std::vector<Case> cases = {
        {"grid create", true, texts({{"ID", "C5"}, {"NAME", "Echo"}}), true, OperationType::create, {}},
        {"grid modify", false, texts({{"ID", "C2"}, {"NAME", "Bolts"}}), true, OperationType::update,
         texts({{"ID", "C2"}, {"NAME", "Bolt"}, {"LOGO", ""}, {"CONTRACT", ""}, {"MAIN", ""}})},
        {"grid modify of an uncached row", false, texts({{"ID", "C77"}, {"NAME", "Ghost"}}), true, std::nullopt, {}},
        {"form create", true, texts({{"ID", "C6"}, {"NAME", "Fox"}}), false, std::nullopt, {}},
        {"form modify", false, texts({{"ID", "C3"}, {"NAME", "Corps"}}), false, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The undo list is emptied and the pass count reset for each case, so the sizes below
        // belong to that case alone. The queue keeps growing, which is why only its last record is
        // read.
        test::StoreParts::undoList(store()).clear();
        *passes = 0;
        const QString sheet = QStringLiteral("CLIENTS");
        if (c.create) {
            waitTask(front->createDatas(RowEdit::ofRow(sheet, c.values), {}, c.syncMode));
        } else {
            waitTask(front->modifyDatas(RowEdit::ofRow(sheet, c.values), {}, c.syncMode));
        }
        settle();
        EXPECT_EQ(queue().last(), FileUpdate(c.create ? FileUpdate::kCreate : FileUpdate::kModify, sheet, c.values));
        // The count follows the mode and not the undo record: the uncached C77 still wakes one
        // pass.
        EXPECT_EQ(*passes, c.syncMode ? 1 : 0);
        const auto& operations = test::StoreParts::undoList(store()).operations();
        if (!c.undo) {
            EXPECT_TRUE(operations.isEmpty());
            continue;
        }
        ASSERT_EQ(operations.size(), 1);
        EXPECT_EQ(operations[0].type, *c.undo);
        // The new values are the cells as given, not the merged row. The next key stays absent,
        // because a create or an update has no removed row to put back in place.
        const EntityOperation expected{sheet, c.values.at(QStringLiteral("ID")), c.oldValues, c.values, std::nullopt};
        EXPECT_EQ(operations[0].entities, QList<EntityOperation>{expected});
        EXPECT_TRUE(operations[0].referenceClears.isEmpty());
    }
}

// Each write is made in grid mode, the mode that would also push an undo record and wake a pass,
// so a refusal that came too late would be seen in the queue, the cache, the undo list or the pass
// count.
TEST_F(RowWritesTest, RefusedWritesChangeNothing) {
    using Write = std::function<Task<void>()>;
    // Returns a function that starts the write, not a started write. The table can then be built
    // first, and each write begins only after its case has taken its snapshots. The created key is
    // discarded so that creates and modifications share one type.
    auto create = [this](const char* sheet, RowValues values) -> Write {
        return [this, sheet, values] {
            return discard(front->createDatas(RowEdit::ofRow(QString::fromUtf8(sheet), values), {}, true));
        };
    };
    auto modify = [this](const char* sheet, RowValues values) -> Write {
        return [this, sheet, values] {
            return front->modifyDatas(RowEdit::ofRow(QString::fromUtf8(sheet), values), {}, true);
        };
    };
    struct Case {
        const char* name;
        Write write;
        std::function<bool(const std::exception&)> expected;
    };
    // The typed null pointer only carries the exception type into the lambda and is never
    // dereferenced. The returned test uses dynamic_cast, so a class derived from the expected one
    // also matches.
    auto is = []<typename E>(E*) {
        return std::function<bool(const std::exception&)>(
            [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; });
    };
    // Clashes are looked for in the cached rows and in the queued ones. Acme is C1's name and
    // PRJ-002 is P2's code, while C8 and the name "Queued" exist only through the create made just
    // below the table.
    const std::vector<Case> cases = {
        {"a create with a key in use", create("CLIENTS", texts({{"ID", "C2"}, {"NAME", "Other"}})),
         is((StoreDuplicateKeyException*)nullptr)},
        {"a create with a key only queued so far", create("CLIENTS", texts({{"ID", "C8"}, {"NAME", "Other"}})),
         is((StoreDuplicateKeyException*)nullptr)},
        {"a create with a unique name taken", create("CLIENTS", texts({{"ID", "C9"}, {"NAME", "Acme"}})),
         is((StoreUniqueConflictException*)nullptr)},
        {"a create with a sequence value taken", create("PROJECTS", texts({{"ID", "P9"}, {"CODE", "PRJ-002"}})),
         is((StoreUniqueConflictException*)nullptr)},
        {"a modification to a unique name taken", modify("CLIENTS", texts({{"ID", "C2"}, {"NAME", "Acme"}})),
         is((StoreUniqueConflictException*)nullptr)},
        {"a modification to a name only queued so far", modify("CLIENTS", texts({{"ID", "C3"}, {"NAME", "Queued"}})),
         is((StoreUniqueConflictException*)nullptr)},
    };
    // Must run before the loop, since two cases clash with this row. It is a form create, so the
    // undo list is still empty when the cases check it.
    waitTask(front->createDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C8"}, {"NAME", "Queued"}})),
                                {}, false));
    settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<FileUpdate> queueBefore = queue();
        const QStringList cacheBefore = cacheSnapshot();
        *passes = 0;
        try {
            waitTask(c.write());
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // The type is checked as well as the fact of refusal: a key in use and a unique value
            // taken are reported by different exceptions, and a caller can tell them apart.
            EXPECT_TRUE(c.expected(e)) << e.what();
        }
        settle();
        EXPECT_EQ(queue(), queueBefore);
        EXPECT_EQ(cacheSnapshot(), cacheBefore);
        EXPECT_TRUE(test::StoreParts::undoList(store()).operations().isEmpty());
        EXPECT_EQ(*passes, 0);
    }
}

// A slow disk: every queue write lets the event loop run first.
class SlowFilesStore : public WebFilesStore {
public:
    // The update is taken by value, so it lives in the coroutine across the wait and can then be
    // moved on. The real write starts only after the sleep, which gives another save the chance to
    // run in between.
    Task<void> saveSheetUpdate(FileUpdate update) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_await WebFilesStore::saveSheetUpdate(std::move(update));
    }
    // Batches are delayed in the same way, so a write cannot avoid the pause by going through the
    // other method.
    Task<void> saveMultipleSheetUpdates(QList<FileUpdate> updates) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_await WebFilesStore::saveMultipleSheetUpdates(std::move(updates));
    }
};

// Guards the gap between checking that a key is free and having its record queued. With the slow
// store that gap is wide enough for a second create to fall into it.
TEST_F(RowWritesTest, OfTwoCreatesOfOneKeySavedAtOnceOnlyOneIsQueued) {
    TearDown();
    files = std::make_shared<SlowFilesStore>();
    SetUp();
    const QString sheet = QStringLiteral("CLIENTS");
    // A form saved twice in quick succession.
    std::vector<Task<QString>> saves;
    // Both creates are called before either is waited for. A check that looked only at finished
    // writes would find C9 free twice and queue two rows with one key.
    saves.push_back(front->createDatas(RowEdit::ofRow(sheet, texts({{"ID", "C9"}, {"NAME", "First"}})), {}, false));
    saves.push_back(front->createDatas(RowEdit::ofRow(sheet, texts({{"ID", "C9"}, {"NAME", "Second"}})), {}, false));
    int accepted = 0;
    int refused = 0;
    // Either save may be the one that throws as far as this loop is concerned; it only counts. Any
    // other exception type is not caught here and fails the test.
    for (Task<QString>& save : saves) {
        try {
            EXPECT_EQ(waitTask(std::move(save)), QStringLiteral("C9"));
            ++accepted;
        } catch (const StoreDuplicateKeyException&) {
            ++refused;
        }
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(refused, 1);
    // Decides which save wins: the first call, with the name "First". The refused one must leave
    // neither a record nor a second C9 in the sheet.
    EXPECT_EQ(queue(), QList<FileUpdate>{record("create", "CLIENTS", {{"ID", "C9"}, {"NAME", "First"}})});
    EXPECT_EQ(keys("CLIENTS"), (QStringList{"C1", "C2", "C3", "C9"}));
}

// A write whose queue write fails (a full disk) is as if it had not been made: nothing queued,
// the cached sheets as they were, no undo step, no pass woken.
TEST_F(RowWritesTest, AFailedQueueWriteLeavesTheRowsAsTheyWere) {
    // The running fixture is replaced by one built on the failing store, so that the front store
    // writes through it.
    TearDown();
    auto filling = std::make_shared<FillingFilesStore>();
    files = filling;
    SetUp();
    // Captured by reference in the cases below, as the lambdas use [&]. It is declared before them
    // and outlives the loop that calls them.
    const QStringList noAutoColumns;
    struct Case {
        const char* name;
        std::function<Task<void>()> write;
    };
    const std::vector<Case> cases = {
        {"a grid cell",
         [&] {
             return front->modifyDatas(RowEdit::ofCell(QStringLiteral("CLIENTS"), QStringLiteral("C2"),
                                                       QStringLiteral("NAME"), QStringLiteral("Bolt Ltd")),
                                       noAutoColumns, true);
         }},
        {"a cell typed on a new row",
         [&] {
             return discard(front->createDatas(
                 RowEdit::ofCell(QStringLiteral("CLIENTS"), QString(), QStringLiteral("NAME"), QStringLiteral("Dune")),
                 noAutoColumns, true));
         }},
        {"a form's modification",
         [&] {
             return front->modifyDatas(
                 RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C3"}, {"NAME", "Corp 2"}})));
         }},
    };
    // No queue write may succeed from here on. Setting it after SetUp keeps the allowance for the
    // writes under test, and one setting serves all three cases, since none of them is expected to
    // get through.
    filling->queueWritesLeft = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList cacheBefore = cacheSnapshot();
        *passes = 0;
        try {
            waitTask(c.write());
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // The store's own error has to reach the caller with its text unchanged, not be
            // swallowed or replaced by a general one.
            EXPECT_STREQ(e.what(), "disk full");
        }
        settle();
        EXPECT_TRUE(queue().isEmpty());
        // If the cache were changed before the write and not put back, the sheet would show a
        // value that no queued record carries.
        EXPECT_EQ(cacheSnapshot(), cacheBefore);
        EXPECT_TRUE(test::StoreParts::undoList(store()).operations().isEmpty());
        EXPECT_EQ(*passes, 0);
    }
}

// Follows files through a create and then a second save of the same row: a picked file is stored
// under a generated local name, an untouched one is left out of the record, and a removed one
// empties its cell.
TEST_F(RowWritesTest, PicturesAndDocumentsAreStoredUnderLocalNames) {
    const QByteArray logo("logo bytes");
    const QByteArray contract("contract bytes");
    // The map names CONTRACT before LOGO, the reverse of the sheet's column order, so the list of
    // stored names shows which order it follows. MAIN has its first flag false, meaning unchanged,
    // and must be ignored although it carries a text.
    OrderedMap<QString, CustomFileState> picked;
    picked.insert({QStringLiteral("CONTRACT"), CustomFileState(true, std::nullopt, contract)});
    picked.insert({QStringLiteral("LOGO"), CustomFileState(true, std::nullopt, logo)});
    picked.insert({QStringLiteral("MAIN"), CustomFileState(false, QStringLiteral("untouched"))});
    const QString key = waitTask(
        front->createDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"NAME", "Pics"}}), picked), {}, false));

    const FileUpdate created = queue().last();
    // Three states were given but two names are expected, because MAIN's was not a change. The
    // check is fatal since both entries are indexed next.
    ASSERT_EQ(created.modifiedFileUrls.size(), 2);
    // In the order of the files map, each a distinct name that the cell now holds.
    const QString contractName = created.modifiedFileUrls[0];
    const QString logoName = created.modifiedFileUrls[1];
    EXPECT_NE(contractName, logoName);
    for (const QString& name : created.modifiedFileUrls) {
        // The name is a fixed prefix with the sheet's code and six more characters, so
        // _LOCAL_CLIENTS_a1B2c3 would match. The anchors reject anything before or after it.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^_LOCAL_CLIENTS_[A-Za-z0-9_]{6}$")).match(name).hasMatch())
            << name.toStdString();
    }
    EXPECT_EQ(created.datas.at(QStringLiteral("CONTRACT")), contractName);
    EXPECT_EQ(created.datas.at(QStringLiteral("LOGO")), logoName);
    EXPECT_FALSE(created.datas.contains(QStringLiteral("MAIN")));
    // The bytes must be readable under the name in the record, which is the link between a queued
    // cell and its file.
    EXPECT_EQ(waitTask(files->loadFile(logoName)), std::optional<QByteArray>(logo));
    EXPECT_EQ(waitTask(files->loadFile(contractName)), std::optional<QByteArray>(contract));
    EXPECT_EQ(cell("CLIENTS", key, "LOGO"), logoName);

    // Saved again from the form, pictures untouched: the local names stay with the record that
    // stored their files. A removed document empties its cell and says so.
    OrderedMap<QString, CustomFileState> again;
    // Two states that look alike and mean opposite things: false with a name is a picture left as
    // it was, while true with neither name nor bytes is a document the user removed.
    again.insert({QStringLiteral("LOGO"), CustomFileState(false, logoName)});
    again.insert({QStringLiteral("CONTRACT"), CustomFileState(true, std::nullopt)});
    RowValues values = texts({{"NAME", "Pics 2"}, {"ID", ""}});
    // The key was drawn at run time, so it replaces the empty placeholder here. The form sends
    // back both old local names, the removed contract's included; the file state has to win over
    // that cell text.
    values.insert_or_assign(QStringLiteral("ID"), key);
    values.insert_or_assign(QStringLiteral("LOGO"), logoName);
    values.insert_or_assign(QStringLiteral("CONTRACT"), contractName);
    waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), values, again)));
    const FileUpdate modified = queue().last();
    EXPECT_EQ(modified.action, FileUpdate::kModify);
    // An untouched local name is left out of the modification, because the create record already
    // carries it with its file. The cached cell still shows it, as checked below.
    EXPECT_FALSE(modified.datas.contains(QStringLiteral("LOGO")));
    EXPECT_EQ(modified.datas.at(QStringLiteral("CONTRACT")), QString());
    // A removal is listed among the file entries as a marker with the column's code, so the record
    // tells a removed document from a cell that merely holds an empty text.
    EXPECT_EQ(modified.modifiedFileUrls, QStringList{QStringLiteral("_REMOVE_CONTRACT")});
    EXPECT_EQ(cell("CLIENTS", key, "LOGO"), logoName);
    EXPECT_EQ(cell("CLIENTS", key, "CONTRACT"), QString());

    // A media reference that is not a local name is kept as it is.
    waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"),
                                               texts({{"ID", "C1"}, {"LOGO", "_media_logo1"}, {"NAME", "Acme 2"}}))));
    EXPECT_EQ(queue().last().datas.at(QStringLiteral("LOGO")), QStringLiteral("_media_logo1"));
}

// A file picked in a grid cell is carried by its column's code to the store: each picture or
// document lands in its own column, on a kept row as on a new one.
TEST_F(RowWritesTest, AFilePickedInACellLandsInThatCellsColumn) {
    const QString sheet = QStringLiteral("CLIENTS");
    struct Case {
        const char* column;
        const char* other;
    };
    // Each column is tried with the other as a witness, so a file that always landed in the same
    // column would fail one of the two rounds.
    for (const Case& c : {Case{"LOGO", "CONTRACT"}, Case{"CONTRACT", "LOGO"}}) {
        SCOPED_TRACE(c.column);
        // The content names the column, "bytes of LOGO" or "bytes of CONTRACT", so a mix-up of the
        // stored files would show when they are loaded back.
        const QByteArray bytes = QByteArray("bytes of ") + c.column;
        RowEdit edit = RowEdit::ofCell(sheet, QStringLiteral("C1"), QString::fromUtf8(c.column), QString(),
                                       CustomFileState(true, std::nullopt, bytes));
        // Read before the write and not assumed to be empty: in the second round LOGO already
        // holds the local name stored by the first.
        const QString otherBefore = cell("CLIENTS", QStringLiteral("C1"), c.other);
        waitTask(front->modifyDatas(edit));
        const QString stored = cell("CLIENTS", QStringLiteral("C1"), c.column);
        EXPECT_TRUE(stored.startsWith(QStringLiteral("_LOCAL_CLIENTS_"))) << stored.toStdString();
        EXPECT_EQ(waitTask(files->loadFile(stored)), std::optional<QByteArray>(bytes));
        EXPECT_EQ(cell("CLIENTS", QStringLiteral("C1"), c.other), otherBefore);

        // A new row as the grid creates it: every stored column, empty but the cell picked.
        RowEdit newRow{sheet, QString(), {}, edit.files};
        for (const auto& [code, column] : front->getDatas(sheet)->columns)
            newRow.cells.insert_or_assign(code, QString());
        // Stands for whatever text the cell holds beside its file. It must not survive: the stored
        // cell is expected to hold a local name instead of "new".
        newRow.cells.insert_or_assign(QString::fromUtf8(c.column), QStringLiteral("new"));
        const QString key = waitTask(front->createDatas(newRow, {}, false));
        const QString created = cell("CLIENTS", key, c.column);
        EXPECT_TRUE(created.startsWith(QStringLiteral("_LOCAL_CLIENTS_"))) << created.toStdString();
        EXPECT_EQ(cell("CLIENTS", key, c.other), QString());
    }
}

// A cell edit is written as its row's key under the sheet's key column, the cell, then the cells
// set along with it; a sheet the schema lacks is refused before anything is queued.
TEST_F(RowWritesTest, ACellEditWritesItsKeyItsCellAndWhatIsSetAlong) {
    // The edit carries its key apart from its cells. The store has to look up the sheet's key
    // column and add {"ID", "C2"} itself, which is what the record check below proves.
    RowEdit edit = RowEdit::ofCell(QStringLiteral("CLIENTS"), QStringLiteral("C2"), QStringLiteral("NAME"),
                                   QStringLiteral("Bolt & Co"));
    // A cell set along with the edited one goes into the same record, and its empty text is
    // written as a value; it is not dropped as missing.
    edit.cells.insert_or_assign(QStringLiteral("MAIN"), QString());
    waitTask(front->modifyDatas(edit, {}, false));
    EXPECT_EQ(queue().last(), record("modify", "CLIENTS", {{"ID", "C2"}, {"NAME", "Bolt & Co"}, {"MAIN", ""}}));
    EXPECT_EQ(cell("CLIENTS", QStringLiteral("C2"), "NAME"), QStringLiteral("Bolt & Co"));

    const qsizetype queued = queue().size();
    RowEdit elsewhere = edit;
    // Only the sheet differs from the edit just accepted, so the refusal can come from nothing
    // else.
    elsewhere.sheet = QStringLiteral("NOWHERE");
    EXPECT_THROW(waitTask(front->modifyDatas(elsewhere)), StoreSheetException);
    EXPECT_EQ(queue().size(), queued);
}

// Cells of one row written together are one record: the key, then the cells in the order given
// and a file under its own column. An edit of a sheet the schema lacks is refused before anything
// is queued; one without cells writes nothing.
TEST_F(RowWritesTest, CellsOfOneRowAreWrittenAsOneRecord) {
    const QString sheet = QStringLiteral("CLIENTS");
    // MAIN is set before NAME on purpose for the check: the sheet has them the other way round, so
    // the order given can be told from the sheet's order.
    RowEdit row = RowEdit::ofCell(sheet, QStringLiteral("C2"), QStringLiteral("MAIN"), QStringLiteral("P3"));
    row.cells.insert_or_assign(QStringLiteral("NAME"), QStringLiteral("Bolt Ltd"));
    // The empty text gives CONTRACT its place among the cells, and the file state below supplies
    // what the cell ends up holding, the local name.
    row.cells.insert_or_assign(QStringLiteral("CONTRACT"), QString());
    row.files.insert_or_assign(QStringLiteral("CONTRACT"), CustomFileState(true, std::nullopt, QByteArray("signed")));
    // The counter is compared by difference, so the test does not depend on how many records were
    // pushed before.
    const quint64 pushed = front->undoRecordsPushed();
    const QStringList noAutoColumns;
    waitTask(front->modifyDatas(row, noAutoColumns, true));
    const FileUpdate written = queue().last();
    EXPECT_EQ(written.action, FileUpdate::kModify);
    // The columns are listed in a QStringList because its comparison depends on order: the key
    // must come first, although the edit never names it as a cell.
    QStringList columns;
    for (const auto& [code, text] : written.datas) columns << code;
    EXPECT_EQ(columns, (QStringList{"ID", "MAIN", "NAME", "CONTRACT"}));
    EXPECT_EQ(written.datas.at(QStringLiteral("NAME")), QStringLiteral("Bolt Ltd"));
    ASSERT_EQ(written.modifiedFileUrls.size(), 1);
    // The cell and the file list must hold the same name, otherwise the cached row would point to
    // a file that the record does not announce.
    EXPECT_EQ(cell("CLIENTS", QStringLiteral("C2"), "CONTRACT"), written.modifiedFileUrls.first());
    EXPECT_EQ(waitTask(files->loadFile(written.modifiedFileUrls.first())), std::optional<QByteArray>("signed"));
    // LOGO was not part of the edit and was empty before; a file put in the wrong column would
    // appear here.
    EXPECT_EQ(cell("CLIENTS", QStringLiteral("C2"), "LOGO"), QString());
    EXPECT_EQ(cell("CLIENTS", QStringLiteral("C2"), "MAIN"), QStringLiteral("P3"));
    // One undo step takes the whole row back.
    EXPECT_EQ(front->undoRecordsPushed(), pushed + 1);

    RowEdit nowhere =
        RowEdit::ofCell(QStringLiteral("NOWHERE"), QStringLiteral("C2"), QStringLiteral("NAME"), QStringLiteral("x"));
    const QList<FileUpdate> before = queue();
    const QStringList cached = cacheSnapshot();
    // Grid mode makes this the strictest form of the refusal: neither the queue nor the cached
    // sheets may differ afterwards.
    EXPECT_THROW(waitTask(front->modifyDatas(nowhere, noAutoColumns, true)), StoreSheetException);
    EXPECT_EQ(queue(), before);
    EXPECT_EQ(cacheSnapshot(), cached);
    // A row key without cells or files is not an error. The call completes normally and must not
    // queue a record that holds nothing but the key.
    const RowEdit empty{sheet, QStringLiteral("C2"), {}, {}};
    waitTask(front->modifyDatas(empty, noAutoColumns, true));
    EXPECT_EQ(queue(), before);
}

TEST_F(RowWritesTest, WritesNeedAnOpenSpreadsheet) {
    // A second front store over the same back store, on which no spreadsheet has been opened. The
    // fixture's own front is already open and could not show this refusal.
    FrontStore closed(back);
    // Tries create, remove and modify in turn. The create is given no values at all, so the
    // missing spreadsheet has to be noticed before the row is looked at.
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { waitTask(closed.createDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), {}), {}, false)); },
             [&] { waitTask(closed.removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1"))); },
             [&] {
                 waitTask(closed.modifyDatas(RowEdit::ofCell(QStringLiteral("CLIENTS"), QStringLiteral("C1"),
                                                             QStringLiteral("NAME"), QStringLiteral("x"))));
             },
         }) {
        try {
            write();
            ADD_FAILURE() << "accepted";
        } catch (const UnimplementedOperationError& e) {
            // All three must give the same type and text. Another exception is not caught here, so
            // it would fail the test and not pass for this refusal.
            EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("No spreadsheet defined"));
        }
    }
}

}  // namespace
}  // namespace gridlark::test

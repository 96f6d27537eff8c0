// Sheet copies are handed on before they are on disk: the save runs on, saves land in the order
// they were asked for, reads and the folder's removal wait for them, and a save that fails is
// reported while the rows in use stay the service's. During the queue's pass the copies are held
// in memory and written now and then and when the pass ends, however it ends; the rows kept for
// them follow each new copy exactly as rows built again would.
#include "sync/sync_fixture.h"

#include "platform/environment.h"
#include "store/files/atomic_file.h"
#include "store/files/file_store.h"
#include "support/store_parts.h"

#include <QTemporaryDir>
#include <functional>

namespace gridlark::test {
namespace sheet_copy_save_test {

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
    // Sheet copies read from the folder.
    int sheetReads = 0;
    Task<std::optional<SheetGrid>> loadSheetFile(QString name) override {
        ++sheetReads;
        Task<std::optional<SheetGrid>> reading = WebFilesStore::loadSheetFile(std::move(name));
        co_return co_await std::move(reading);
    }
    Task<std::shared_ptr<const WrittenSheet>> saveSheetCopy(QString name, SheetGrid rows,
                                                            std::shared_ptr<const WrittenSheet> previous) override {
        if (refusing)
            throw LocalFileException(QStringLiteral("write"), QStringLiteral("_SHEET_") + name,
                                     QStringLiteral("disk full"));
        co_return co_await WebFilesStore::saveSheetCopy(std::move(name), std::move(rows), std::move(previous));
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

    waitTask(front->checkAndRefresh());
    settle();

    EXPECT_TRUE(store().errorState().error);
    EXPECT_TRUE(clientRows("NOTES").contains(QStringLiteral("N9|From elsewhere|C3")));
    EXPECT_FALSE(refusing->texts().at(QStringLiteral("_SHEET_NOTES")).contains("From elsewhere"));

    // Sent as usual; the reads that follow save the copy again.
    refusing->refusing = false;
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "again"}}))));
    waitTask(front->synchronizeDatas());
    settle();
    EXPECT_FALSE(store().errorState().error);
    EXPECT_TRUE(queue().isEmpty());
    const QByteArray copy = refusing->texts().at(QStringLiteral("_SHEET_NOTES"));
    EXPECT_TRUE(copy.contains("From elsewhere"));
    EXPECT_TRUE(copy.contains("again"));
}

class HeldSheetCopies : public SheetCopyNotSaved {
public:
    RawRows& rows() { return test::StoreParts::rawRows(store()); }
    SheetGrid folderCopy(const QString& sheet) {
        return parseSheetGrid(refusing->texts().at(QStringLiteral("_SHEET_") + sheet));
    }
    void serviceChanges(const QString& sheet, const std::function<void(SheetGrid&)>& change) {
        SheetGrid grid = back->sheet(sheet).rows;
        change(grid);
        back->setSheet(sheet, grid);
    }
    static SheetGrid gridOf(const QList<RawRow>& rows) {
        SheetGrid grid;
        for (const RawRow& row : rows) {
            QStringList cells;
            for (const auto& [code, value] : row) cells << value;
            grid.append(cells);
        }
        return grid;
    }
    static const inline QString kNotes = QStringLiteral("NOTES");
};

TEST_F(HeldSheetCopies, AreReadFromMemoryAndWrittenOnceTheyWaitedOrTheLastHoldEnds) {
    auto clock = std::make_shared<SteppedClock>();
    setClock(clock);
    const SheetGrid before = folderCopy(kNotes);
    serviceChanges(kNotes, [](SheetGrid& grid) { grid.append(QStringList{"N9", "Held é", "C3"}); });
    const SheetGrid first = back->sheet(kNotes).rows;

    rows().holdCopies();
    waitTask(rows().downloadCopy(kNotes));
    EXPECT_EQ(folderCopy(kNotes), before);
    EXPECT_EQ(gridOf(waitTask(rows().getLastSheetRawData(kNotes, false))), first);
    waitTask(rows().saveHeldCopiesIfDue());
    EXPECT_EQ(folderCopy(kNotes), before);
    clock->advance(std::chrono::milliseconds(RawRows::kHeldSaveDelayMs));
    waitTask(rows().saveHeldCopiesIfDue());
    EXPECT_EQ(folderCopy(kNotes), first);

    serviceChanges(kNotes, [](SheetGrid& grid) { grid[0][1] = QStringLiteral("Later"); });
    waitTask(rows().downloadCopy(kNotes));
    rows().holdCopies();
    waitTask(rows().releaseCopies());
    EXPECT_EQ(folderCopy(kNotes), first);
    waitTask(rows().releaseCopies());
    EXPECT_EQ(folderCopy(kNotes), back->sheet(kNotes).rows);

    // The clock set back an hour while a copy is held: the copy is not kept from the folder
    // until the clock is back where it was.
    serviceChanges(kNotes, [](SheetGrid& grid) { grid[0][1] = QStringLiteral("Clock set back"); });
    rows().holdCopies();
    waitTask(rows().downloadCopy(kNotes));
    const SheetGrid beforeClockBack = folderCopy(kNotes);
    EXPECT_NE(beforeClockBack, back->sheet(kNotes).rows);
    clock->advance(-std::chrono::milliseconds(std::chrono::hours(1)));
    waitTask(rows().saveHeldCopiesIfDue());
    EXPECT_EQ(folderCopy(kNotes), back->sheet(kNotes).rows);
    waitTask(rows().releaseCopies());

    // Let go: the folder's copy is read again.
    const SheetGrid elsewhere{QStringList{"N1", "Written elsewhere", "C1"}};
    refusing->setText(QStringLiteral("_SHEET_NOTES"), sheetGridToJson(elsewhere));
    EXPECT_EQ(gridOf(waitTask(rows().getLastSheetRawData(kNotes, false))), elsewhere);
}

// However the pass ends, the folder holds the service's rows as the pass last read them; a
// copy that cannot be written is reported without failing the pass.
TEST_F(HeldSheetCopies, APassLeavesTheServiceCopyInTheFolderHoweverItEnds) {
    struct Case {
        const char* name;
        bool secondRecordRefused;
        bool copiesRefused;
    };
    const Case cases[] = {{"every record sent", false, false},
                          {"the second record refused", true, false},
                          {"the folder refusing copies", false, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const QByteArray key = QStringLiteral("N%1").arg(10 + n).toUtf8();
        waitTask(store().modifyDatas(RowEdit::ofRow(kNotes, texts({{"ID", "N1"}, {"TEXT", c.name}}))));
        waitTask(discard(store().createDatas(
            RowEdit::ofRow(kNotes, texts({{"ID", key.constData()}, {"TEXT", "new"}, {"CLIENT", "C2"}})), {}, false)));
        waitTask(store().modifyDatas(RowEdit::ofRow(kNotes, texts({{"ID", "N2"}, {"TEXT", c.name}}))));
        const QByteArray copyBefore = refusing->texts().at(QStringLiteral("_SHEET_NOTES"));
        if (c.secondRecordRefused) fail("saveData create", std::make_exception_ptr(BackStoreHttpException(500)));
        refusing->refusing = c.copiesRefused;
        loopDrain();
        settle();
        refusing->refusing = false;

        EXPECT_EQ(queue().size(), c.secondRecordRefused ? 2 : 0);
        EXPECT_EQ(store().errorState().error, c.secondRecordRefused);
        EXPECT_EQ(back->sheet(kNotes).rows.constFirst().at(1), QString::fromUtf8(c.name));
        if (c.copiesRefused) {
            // Never a copy half written; the next read takes the service's rows.
            EXPECT_EQ(refusing->texts().at(QStringLiteral("_SHEET_NOTES")), copyBefore);
            EXPECT_EQ(gridOf(waitTask(rows().getLastSheetRawData(kNotes, false))), back->sheet(kNotes).rows);
        } else {
            EXPECT_EQ(folderCopy(kNotes), back->sheet(kNotes).rows);
        }
        front->initErrorState();
        if (c.secondRecordRefused) {
            loopDrain();
            EXPECT_TRUE(queue().isEmpty());
            EXPECT_EQ(folderCopy(kNotes), back->sheet(kNotes).rows);
        }
    }
}

// The rows kept for a held copy are brought up to date row by row: after each change of the
// service they must be what a plain build of the new copy gives, keys and their last rows
// included, and rows a reader still holds must stay as they were.
// Between passes the last copy written stays in memory and is read instead of the folder's copy,
// but only while the folder still holds that very copy: whatever happened since, a read must give
// what parsing the folder's copy gives, and the folder must hold what a whole write of the
// service's rows holds.
TEST_F(HeldSheetCopies, TheLastCopyWrittenServesOnlyWhileTheFolderStillHoldsIt) {
    auto edit = [this](const char* text) {
        waitTask(store().modifyDatas(RowEdit::ofRow(kNotes, texts({{"ID", "N1"}, {"TEXT", text}}))));
    };
    auto pass = [this] {
        waitTask(front->synchronizeDatas());
        settle();
    };
    struct Step {
        const char* name;
        std::function<void()> run;
        bool folderIsTheServices = true;  // after the step
        // A copy that could not be written is read from the service until one is.
        bool readFromTheService = false;
    };
    const Step steps[] = {
        {"a lone edit's pass",
         [&] {
             edit("première é");
             pass();
         }},
        {"a pass after another writer changed the sheet",
         [&] {
             serviceChanges(kNotes, [](SheetGrid& grid) {
                 grid.append(QStringList{"N20", "Ailleurs\nsur deux lignes", "C2"});
                 grid[1][1] = QStringLiteral("changé \"ailleurs\"");
             });
             edit("deuxième");
             pass();
         }},
        {"the folder's copy changed outside",
         [&] {
             SheetGrid outside = folderCopy(kNotes);
             outside[0][1] = QStringLiteral("écrit dehors");
             refusing->setText(QStringLiteral("_SHEET_NOTES"), sheetGridToJson(outside));
         },
         false},
        {"a pass after the folder's copy changed outside",
         [&] {
             edit("troisième");
             pass();
         }},
        {"an edit made offline, then its pass",
         [&] {
             back->available = false;
             edit("hors ligne");
             EXPECT_EQ(queue().size(), 1);
             back->available = true;
             pass();
         }},
        {"a refused write, then the pass that sends it",
         [&] {
             edit("refusé");
             fail("saveData modify", std::make_exception_ptr(BackStoreHttpException(500)));
             loopDrain();
             settle();
             EXPECT_EQ(queue().size(), 1);
             front->initErrorState();
             loopDrain();
             settle();
         }},
        {"the copy in memory gone, as after a restart",
         [&] {
             rows().dropWrittenCopies();
             edit("redémarré");
             pass();
         }},
        {"a copy that could not be written",
         [&] {
             refusing->refusing = true;
             edit("disque plein");
             pass();
             refusing->refusing = false;
         },
         false, true},
        {"the pass after it",
         [&] {
             edit("rattrapé");
             pass();
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        EXPECT_TRUE(queue().isEmpty());
        const QByteArray folder = refusing->texts().at(QStringLiteral("_SHEET_NOTES"));
        if (step.folderIsTheServices) {
            EXPECT_EQ(folder, sheetGridToJson(back->sheet(kNotes).rows));
        }
        EXPECT_EQ(gridOf(waitTask(rows().getLastSheetRawData(kNotes, false))),
                  step.readFromTheService ? back->sheet(kNotes).rows : parseSheetGrid(folder));
    }
}

// A copy kept between passes counts against its bound only what it holds alone: beside the back
// store's copy of the sheet, whose rows it shares, far less than the sheet. Once the back store's
// copy is gone the next read counts it again, and past the bound it goes. Kept or not, a read
// gives what the folder holds.
TEST_F(HeldSheetCopies, AKeptCopyCountsWhatItHoldsAloneAgainstItsBound) {
    serviceChanges(kNotes, [](SheetGrid& grid) {
        for (int i = 0; i < 40; ++i)
            grid.append(QStringList{QStringLiteral("L%1").arg(i), QStringLiteral("Ligne n°%1\nsuite").arg(i), "C1"});
    });
    int edits = 0;
    auto editAndPass = [&] {
        const QByteArray text = QStringLiteral("é%1").arg(++edits).toUtf8();
        waitTask(store().modifyDatas(RowEdit::ofRow(kNotes, texts({{"ID", "N1"}, {"TEXT", text.constData()}}))));
        waitTask(front->synchronizeDatas());
        settle();
    };
    // Whether the read was served by a kept copy, the folder left unread.
    auto readServedFromMemory = [&] {
        const int before = refusing->sheetReads;
        const SheetGrid read = gridOf(waitTask(rows().getLastSheetRawData(kNotes, false)));
        EXPECT_EQ(read, folderCopy(kNotes));
        return refusing->sheetReads == before;
    };

    back->keepsSheetCopies = false;
    editAndPass();
    const qint64 alone = rows().keptWrittenBytes();
    EXPECT_TRUE(readServedFromMemory());
    back->keepsSheetCopies = true;
    editAndPass();
    const qint64 beside = rows().keptWrittenBytes();
    EXPECT_LT(beside, alone / 4);
    EXPECT_TRUE(readServedFromMemory());

    qint64 bound = RawRows::kKeptWrittenBytes;
    struct Step {
        const char* name;
        std::function<void()> run;
        bool kept;
    };
    const Step steps[] = {
        {"a bound below the whole copy keeps the copy beside the back store's",
         [&] { rows().setKeptWrittenBound(bound = alone / 2); }, true},
        {"the back store lets its copy go: counted again at the read, past the bound",
         [&] { back->keepsSheetCopies = false; }, false},
        {"a pass while the back store keeps no copy", [&] { editAndPass(); }, false},
        {"a pass beside the back store's copy",
         [&] {
             back->keepsSheetCopies = true;
             editAndPass();
         },
         true},
        {"another writer's change moves the back store's copy on",
         [&] { serviceChanges(kNotes, [](SheetGrid& grid) { grid[3][1] = QStringLiteral("ailleurs"); }); }, true},
        {"the application says memory is short", [&] { RawRows::dropAllWrittenCopies(); }, false},
        {"the bound raised, a pass alone",
         [&] {
             rows().setKeptWrittenBound(bound = RawRows::kKeptWrittenBytes);
             back->keepsSheetCopies = false;
             editAndPass();
         },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        EXPECT_EQ(readServedFromMemory(), step.kept);
        // The copies of the other sheets the passes read count too.
        EXPECT_LE(rows().keptWrittenBytes(), bound);
        // Alone, it counts above the bound that did not keep it.
        if (step.kept && !back->keepsSheetCopies) {
            EXPECT_GT(rows().keptWrittenBytes(), alone / 2);
        }
    }
}

// After a pass the cached sheets must be what rebuilding them from their copies gives, whether
// the service took the records as they were sent and nothing else changed (the cache then stays
// as it stands) or the copy brought more; and records queued after the pass are laid over them as
// over rebuilt ones.
TEST_F(HeldSheetCopies, AfterAPassTheCachedSheetsAreWhatARebuildGives) {
    const QStringList sheets = {"CLIENTS", "PROJECTS", "TASKS", "NOTES", "INVOICES"};
    auto shown = [&] {
        QStringList all;
        for (const QString& sheet : sheets) all << clientRows(sheet.toUtf8().constData());
        return all;
    };
    auto served = [&] {
        QStringList all;
        for (const QString& sheet : sheets) all << serviceRows(sheet.toUtf8().constData());
        return all;
    };
    auto editNote = [&](const char* text) {
        waitTask(store().modifyDatas(RowEdit::ofRow(kNotes, texts({{"ID", "N1"}, {"TEXT", text}}))));
    };
    struct Step {
        const char* name;
        std::function<void()> beforePass;
        // The service took the pass's records as sent and nothing else changed: the cache stays.
        bool cacheStays;
    };
    const Step steps[] = {
        {"a lone edit's pass", [&] { editNote("première é"); }, true},
        {"another lone edit's pass", [&] { editNote("deuxième\nligne"); }, true},
        {"another writer changed a cell of the same sheet",
         [&] {
             serviceChanges(kNotes, [](SheetGrid& grid) { grid[1][1] = QStringLiteral("ailleurs"); });
             editNote("troisième");
         },
         false},
        {"another writer changed the label the notes refer to",
         [&] {
             serviceChanges(QStringLiteral("CLIENTS"), [](SheetGrid& grid) { grid[0][1] = QStringLiteral("Renommé"); });
             editNote("quatrième");
         },
         true},
        {"a note and the label it refers to changed in one pass",
         [&] {
             editNote("cinquième");
             waitTask(store().modifyDatas(
                 RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C1"}, {"NAME", "Encore renommé"}}))));
         },
         true},
        {"a copy read from the service behind the cache's back",
         [&] {
             serviceChanges(kNotes, [](SheetGrid& grid) { grid[1][1] = QStringLiteral("lu à part"); });
             waitTask(rows().downloadCopy(kNotes));
             settle();
             editNote("après lecture");
         },
         false},
        {"the service kept its row as it was",
         [&] {
             back->queueRawSheetAnswer(kNotes, back->sheet(kNotes).rows);
             editNote("septième");
         },
         false},
        {"the service changed the record it took",
         [&] {
             editNote("sixième");
             SheetGrid changed = back->sheet(kNotes).rows;
             changed[0][1] = QStringLiteral("changé par le service");
             changed[0][2] = QStringLiteral("C2");
             back->queueRawSheetAnswer(kNotes, changed);
         },
         false},
    };
    int created = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.beforePass();
        const std::shared_ptr<const SheetDatas> before = store().getSheetDatas(kNotes);
        waitTask(front->synchronizeDatas());
        settle();
        EXPECT_TRUE(queue().isEmpty());
        EXPECT_EQ(store().getSheetDatas(kNotes) == before, step.cacheStays);
        // A row changed and a row created offline, laid over the cached rows as they stand, then
        // the same sheets rebuilt from their copies with those records.
        back->available = false;
        editNote("hors ligne");
        const QByteArray key = QStringLiteral("N3%1").arg(++created).toUtf8();
        waitTask(discard(store().createDatas(
            RowEdit::ofRow(kNotes, texts({{"ID", key.constData()}, {"TEXT", "créée"}, {"CLIENT", "C2"}})), {}, false)));
        const QStringList laidOver = shown();
        waitTask(store()._updaleLocalSheetsDatas(sheets));
        EXPECT_EQ(laidOver, shown());
        back->available = true;
        waitTask(front->synchronizeDatas());
        settle();
        EXPECT_EQ(shown(), served());
    }
}

TEST_F(HeldSheetCopies, KeptRowsFollowEachNewCopyAsRowsBuiltAgainWould) {
    struct Step {
        const char* name;
        std::function<void(SheetGrid&)> change;
        bool readerHoldsTheRows;
    };
    const Step steps[] = {
        {"nothing changes", [](SheetGrid&) {}, false},
        {"a cell changes", [](SheetGrid& g) { g[1][1] = QStringLiteral("Autre texte é"); }, false},
        {"rows are appended, one with a key already held",
         [](SheetGrid& g) {
             g.append(QStringList{"N7", "Sept", "C1"});
             g.append(QStringList{"N1", "Twice", "C2"});
             g.append(QStringList{"N8"});
         },
         false},
        {"a key changes", [](SheetGrid& g) { g[0][0] = QStringLiteral("N0"); }, false},
        {"a row in the middle goes", [](SheetGrid& g) { g.removeAt(1); }, false},
        {"the first row goes and a key after it changes",
         [](SheetGrid& g) {
             g.removeAt(0);
             g[1][0] = QStringLiteral("N42");
         },
         false},
        {"the last row goes and rows are appended",
         [](SheetGrid& g) {
             g.removeLast();
             g.append(QStringList{"N10", "Dix", "C1"});
             g.append(QStringList{"N11", "Onze", "C2"});
         },
         false},
        {"two rows apart go", [](SheetGrid& g) { g.removeAt(2), g.removeAt(0); }, false},
        {"a key comes to be held twice",
         [](SheetGrid& g) {
             g.append(QStringList{"N42", "Encore", "C1"});
         },
         false},
        {"the first row holding it goes", [](SheetGrid& g) { g.removeAt(0); }, false},
        {"every row goes", [](SheetGrid& g) { g.clear(); }, false},
        {"rows come again",
         [](SheetGrid& g) {
             g.append(QStringList{"N1", "Retour", "C1"});
         },
         false},
        {"a cell changes while a reader holds the rows", [](SheetGrid& g) { g[0][1] = QStringLiteral("Lu"); }, true},
        {"rows are appended while a reader holds the rows",
         [](SheetGrid& g) {
             g.append(QStringList{"N5", "", ""});
         },
         true},
    };
    const auto metadatas = waitTask(store().getMetadatas());
    rows().holdCopies();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::shared_ptr<const KeyedRows> reader = waitTask(rows().keyedRows(kNotes));
        const QList<RawRow> readerRows = step.readerHoldsTheRows ? reader->rows : QList<RawRow>();
        const SheetGrid readerGrid = gridOf(readerRows);
        if (!step.readerHoldsTheRows) reader.reset();

        serviceChanges(kNotes, step.change);
        waitTask(rows().downloadCopy(kNotes));
        const std::shared_ptr<const KeyedRows> kept = waitTask(rows().keyedRows(kNotes));

        const QList<RawRow> plain = RawRows::transformSheetRowsToMap(back->sheet(kNotes).rows, *metadatas, kNotes);
        QHash<QString, qsizetype> lastByKey;
        for (qsizetype i = 0; i < plain.size(); ++i) lastByKey.insert(plain[i].at(QStringLiteral("ID")), i);
        EXPECT_EQ(kept->rows, plain);
        EXPECT_EQ(kept->lastByKey, lastByKey);
        EXPECT_EQ(kept->repeatedKeys, lastByKey.size() != plain.size());
        EXPECT_EQ(gridOf(readerRows), readerGrid);
        // What the checks are handed is known to be the kept rows.
        const QList<RawRow> handed = waitTask(rows().getDataCache(std::make_shared<RawRowsMemo>(), kNotes, false));
        EXPECT_EQ(rows().keptKeyedRows(handed, kNotes), kept);
    }
    waitTask(rows().releaseCopies());
}

// The row a write replaces is the last of the copy holding its key, with its position and every
// cell as the plain rows give it: at a pass's first lookup of a copy (its key cells alone read),
// at the next ones (the kept key index), after the copy changed between two lookups, and outside
// a pass.
TEST_F(HeldSheetCopies, TheRowAWriteReplacesIsTheLastPlainRowHoldingItsKey) {
    const QStringList keys = {"N1", "N2", "Nö é", "N\nsuite", "N8", "N99", ""};
    struct Step {
        const char* name;
        std::function<void(SheetGrid&)> change;
        QString first;  // the key looked up first
    };
    const Step steps[] = {
        {"as the fixture holds it", [](SheetGrid&) {}, ""},
        {"keys with accents and lines of text",
         [](SheetGrid& g) {
             g.append(QStringList{"Nö é", "Accent", "C1"});
             g.append(QStringList{"N\nsuite", "Deux\nlignes", "C2"});
         },
         "Nö é"},
        {"a key held twice and a short row",
         [](SheetGrid& g) {
             g.append(QStringList{"N1", "Twice", "C2"});
             g.append(QStringList{"N8"});
         },
         "N1"},
        {"the first row goes", [](SheetGrid& g) { g.removeAt(0); }, "N\nsuite"},
        {"every row goes", [](SheetGrid& g) { g.clear(); }, "N99"},
    };
    const auto metadatas = waitTask(store().getMetadatas());
    auto expectPlainRows = [&](const QString& first) {
        const QList<RawRow> plain = RawRows::transformSheetRowsToMap(back->sheet(kNotes).rows, *metadatas, kNotes);
        QStringList order = keys;
        order.move(order.indexOf(first), 0);
        for (const QString& key : order) {
            SCOPED_TRACE(key.toStdString());
            qsizetype last = -1;
            for (qsizetype i = 0; i < plain.size() && !key.isEmpty(); ++i) {
                if (plain[i].at(QStringLiteral("ID")) == key) last = i;
            }
            const std::optional<StoredRow> found = waitTask(rows().lastStoredRowWithKey(kNotes, "ID", key));
            ASSERT_EQ(found.has_value(), last >= 0);
            if (!found) continue;
            EXPECT_EQ(found->position, last);
            EXPECT_EQ(found->cells, plain.at(last));
        }
    };
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "outside a pass");
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const QString& first = step.first;
            serviceChanges(kNotes, step.change);
            if (held) rows().holdCopies();
            waitTask(rows().downloadCopy(kNotes));
            expectPlainRows(first);
            // The key looked up first comes to be held by a later row as well.
            serviceChanges(kNotes, [&](SheetGrid& g) { g.append(QStringList{first, "Moved", "C1"}); });
            waitTask(rows().downloadCopy(kNotes));
            expectPlainRows(first);
            if (held) waitTask(rows().releaseCopies());
        }
    }
}

}  // namespace
}  // namespace gridlark::test

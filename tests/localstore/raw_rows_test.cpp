// Raw rows of a sheet: local copy or download, with the queued writes applied on top.
#include "store/async/raw_rows.h"
#include "errors/back_store_exceptions.h"
#include "store/back/fake_back_store.h"
#include "store/files/web_files_store.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"

#include <functional>

namespace raw_rows_test {

using namespace gridlark;

namespace {

struct FixedSchema : RawRowsSchemaSource {
    std::shared_ptr<const MetaDatas> metadatas;
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override {
        // A copy by name: QCoro's return_value moves from any non-const lvalue it is given.
        std::shared_ptr<const MetaDatas> copy = metadatas;
        co_return copy;
    }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return metadatas; }
};

// Sheet S (ID, A, B; key ID, label "Sales"), sheet T (ID, N) and sheet U (TEXT, ID_; key ID).
std::shared_ptr<const MetaDatas> schema() {
    auto m = std::make_shared<MetaDatas>();
    auto sheet = [](QString label, QStringList codes) {
        SheetDescriptor d;
        d.label = std::move(label);
        for (const QString& c : codes)
            d.columns.insert({c, PersistentColumnDescriptor(c, QString(ColumnType::String), nullptr, c, QString(),
                                                            c == QLatin1String("ID"), false, false, false)});
        d.primaryKeyColumn = QStringLiteral("ID");
        return d;
    };
    m->descriptors.insert({QStringLiteral("S"), sheet(QStringLiteral("Sales"), {"ID", "A", "B"})});
    m->descriptors.insert({QStringLiteral("T"), sheet(QStringLiteral("Teams"), {"ID", "N"})});
    // A sheet without a stored key column: its key stays "ID", which none of its columns is.
    m->descriptors.insert({QStringLiteral("U"), sheet(QStringLiteral("Notes"), {"TEXT", "ID_"})});
    return m;
}

// "ID=k1 A=x B=y": a row written as its cells in order, for readable expectations.
QString show(const RawRow& row) {
    QStringList cells;
    for (const auto& [code, value] : row) cells << code + QLatin1Char('=') + value;
    return cells.join(QLatin1Char(' '));
}
QStringList show(const QList<RawRow>& rows) {
    QStringList out;
    for (const RawRow& row : rows) out << show(row);
    return out;
}

FileUpdate rec(const char* action, const char* sheet,
               std::initializer_list<std::pair<const char*, const char*>> cells) {
    RowValues datas;
    for (const auto& [k, v] : cells) datas.insert_or_assign(QString::fromUtf8(k), QString::fromUtf8(v));
    return FileUpdate(QString::fromLatin1(action), QString::fromLatin1(sheet), std::move(datas));
}

class RawRowsTest : public ::testing::Test {
protected:
    RawRowsTest() { source.metadatas = schema(); }
    std::shared_ptr<WebFilesStore> files = std::make_shared<WebFilesStore>();
    std::shared_ptr<FakeBackStore> service = std::make_shared<FakeBackStore>();
    FixedSchema source;
    RawRows rows{files, service, &source};

    void localCopy(const QString& sheet, SheetGrid grid) { waitTask(files->saveSheetFile(sheet, std::move(grid))); }
    std::optional<SheetGrid> savedCopy(const QString& sheet) { return waitTask(files->loadSheetFile(sheet)); }
};

}  // namespace

TEST_F(RawRowsTest, QueueAppliesOnTopOfTheLocalCopy) {
    struct Case {
        const char* name;
        QList<FileUpdate> queue;
        QStringList expected;
    };
    // The local copy: k1, k2, and a row without a key.
    const SheetGrid copy = {{"k1", "a1", "b1"}, {"k2", "a2", "b2"}, {"", "a3", "b3"}};
    const QStringList untouched = {"ID=k1 A=a1 B=b1", "ID=k2 A=a2 B=b2"};
    const Case cases[] = {
        {"rows without a key drop out, even when a record names the empty key",
         {rec("modify", "S", {{"ID", ""}, {"A", "z"}})},
         untouched},
        {"modifications merge per column in queue order, on columns the row has",
         {rec("modify", "S", {{"ID", "k1"}, {"A", "x"}, {"B", "y"}}),
          rec("modify", "S", {{"ID", "k1"}, {"A", "x2"}, {"Z", "no"}}),
          rec("modifyCache", "S", {{"ID", "k2"}, {"B", ""}})},
         {"ID=k1 A=x2 B=y", "ID=k2 A=a2 B="}},
        {"a create comes last; a later modify changes only the columns it has",
         {rec("create", "S", {{"ID", "n1"}, {"A", "new"}}),
          rec("modify", "S", {{"ID", "n1"}, {"A", "changed"}, {"B", "added?"}})},
         {"ID=k1 A=a1 B=b1", "ID=k2 A=a2 B=b2", "ID=n1 A=changed"}},
        {"a cache removal hides both a created row and a copied row of its key",
         {rec("create", "S", {{"ID", "k1"}, {"A", "dup"}}), rec("modify", "S", {{"ID", "k2"}, {"A", "gone"}}),
          rec("removeFromCache", "S", {{"ID", "k1"}}), rec("removeFromCache", "S", {{"ID", "k2"}})},
         {}},
        {"a second create of a key takes the index; removing it keeps the first",
         {rec("create", "S", {{"ID", "n1"}, {"A", "first"}}), rec("create", "S", {{"ID", "n1"}, {"A", "second"}}),
          rec("removeFromCache", "S", {{"ID", "n1"}})},
         {"ID=k1 A=a1 B=b1", "ID=k2 A=a2 B=b2", "ID=n1 A=first"}},
        {"a removal for the service, other sheets and records without a key change nothing",
         {rec("remove", "S", {{"ID", "k1"}}), rec("modify", "T", {{"ID", "k1"}, {"A", "t"}}),
          rec("removeFromCache", "T", {{"ID", "k2"}}), rec("modify", "S", {{"A", "nokey"}}),
          rec("removeFromCache", "S", {{"A", "x"}})},
         untouched},
    };
    service->available = false;
    localCopy(QStringLiteral("S"), copy);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waitTask(files->saveAllSheetUpdates(c.queue));
        EXPECT_EQ(show(waitTask(rows.loadRawDatas(QStringLiteral("S"), false))), c.expected);
    }
    EXPECT_TRUE(service->calls.isEmpty());
}

TEST_F(RawRowsTest, RowsWithoutAKeyCellStayAndNoRecordNamesThem) {
    service->available = false;
    localCopy(QStringLiteral("U"), {{"first", ""}, {"", "second"}});
    // Records whose key is the empty text, or that name a column the rows have: none is the key.
    waitTask(files->saveAllSheetUpdates({rec("modify", "U", {{"ID", ""}, {"TEXT", "changed"}}),
                                         rec("removeFromCache", "U", {{"ID", ""}}),
                                         rec("create", "U", {{"TEXT", "created"}})}));
    EXPECT_EQ(show(waitTask(rows.loadRawDatas(QStringLiteral("U"), false))),
              (QStringList{"TEXT=first ID_=", "TEXT= ID_=second", "TEXT=created"}));
}

TEST_F(RawRowsTest, LocalCopyIsUsedWheneverItExistsUnlessForced) {
    localCopy(QStringLiteral("S"), {{"k1", "local", ""}});
    service->setSheet(QStringLiteral("S"), {{"k1", "remote", "", "extra cell"}, {"k2"}});

    EXPECT_EQ(show(waitTask(rows.getLastSheetRawData(QStringLiteral("S"), false))), QStringList{"ID=k1 A=local B="});
    EXPECT_TRUE(service->calls.isEmpty());

    // Forced while offline: still the local copy.
    service->available = false;
    EXPECT_EQ(show(waitTask(rows.getLastSheetRawData(QStringLiteral("S"), true))), QStringList{"ID=k1 A=local B="});

    // Forced online: downloaded, saved as it came, short rows padded and extra cells ignored.
    service->available = true;
    EXPECT_EQ(show(waitTask(rows.getLastSheetRawData(QStringLiteral("S"), true))),
              (QStringList{"ID=k1 A=remote B=", "ID=k2 A= B="}));
    EXPECT_EQ(*savedCopy(QStringLiteral("S")), (SheetGrid{{"k1", "remote", "", "extra cell"}, {"k2"}}));
    EXPECT_EQ(service->calls, QStringList{"getRawSheet S"});
}

TEST_F(RawRowsTest, MissingCopyIsDownloadedOnceAndKeptOrFailsCleanly) {
    service->setSheet(QStringLiteral("T"), {{"t1", "n"}});
    EXPECT_EQ(show(waitTask(rows.loadRawDatas(QStringLiteral("T"), false))), QStringList{"ID=t1 N=n"});
    EXPECT_EQ(show(waitTask(rows.loadRawDatas(QStringLiteral("T"), false))), QStringList{"ID=t1 N=n"});
    EXPECT_EQ(service->calls, QStringList{"getRawSheet T"});  // the second read was local

    // Offline with no copy: an error, and nothing is written.
    service->available = false;
    EXPECT_THROW(waitTask(rows.getLastSheetRawData(QStringLiteral("S"), false)), AppException);
    EXPECT_FALSE(savedCopy(QStringLiteral("S")));

    // The service refuses: the sheet's error with its label, nothing written.
    service->available = true;
    service->failNext(QStringLiteral("getRawSheet"), std::make_exception_ptr(BackStoreHttpException(500)));
    try {
        waitTask(rows.getLastSheetRawData(QStringLiteral("S"), false));
        ADD_FAILURE() << "no error";
    } catch (const StoreSheetException& e) {
        EXPECT_EQ(e.sheetName, QStringLiteral("S"));
        EXPECT_EQ(e.sheetLabel, QStringLiteral("Sales"));
    }
    EXPECT_FALSE(savedCopy(QStringLiteral("S")));

    // Other failures pass unchanged; a sheet the schema lacks is refused before any call.
    service->failNext(QStringLiteral("getRawSheet"), std::make_exception_ptr(std::runtime_error("network down")));
    EXPECT_THROW(waitTask(rows.getLastSheetRawData(QStringLiteral("S"), true)), std::runtime_error);
    try {
        waitTask(rows.loadBackstoreDatas(source.metadatas, QStringLiteral("NOPE")));
        ADD_FAILURE() << "no error";
    } catch (const AppException& e) {
        EXPECT_EQ(e.toString(), QStringLiteral("sheet not defined"));
    }
    EXPECT_THROW(waitTask(rows.loadRawDatas(QStringLiteral("NOPE"), false)), StoreSheetException);
}

TEST_F(RawRowsTest, KeyNotYetAssignedMeansOneMoreDownload) {
    service->queueRawSheetAnswer(QStringLiteral("S"), {{"k1", "a", "b"}, {"?", "pending", ""}});
    service->queueRawSheetAnswer(QStringLiteral("S"), {{"k1", "a", "b"}, {"?", "still", ""}});
    const auto result = waitTask(rows.getLastSheetRawData(QStringLiteral("S"), false));
    EXPECT_EQ(service->calls, (QStringList{"getRawSheet S", "getRawSheet S"}));
    EXPECT_EQ(show(result), (QStringList{"ID=k1 A=a B=b", "ID=? A=still B="}));
    EXPECT_EQ(savedCopy(QStringLiteral("S"))->at(1).at(1), QStringLiteral("still"));

    // A failing second download saves nothing.
    waitTask(files->clear());
    service->queueRawSheetAnswer(QStringLiteral("S"), {{"?", "x", ""}});
    service->failNext(QStringLiteral("getRawSheet"), nullptr);
    service->failNext(QStringLiteral("getRawSheet"), std::make_exception_ptr(BackStoreHttpException(503)));
    EXPECT_THROW(waitTask(rows.getLastSheetRawData(QStringLiteral("S"), false)), StoreSheetException);
    EXPECT_FALSE(savedCopy(QStringLiteral("S")));
}

// While copies are held, the rows a new copy shares with one known to hold no "?" key are not
// read again: every other row is, so a key not yet assigned is found as a plain read finds it,
// wherever rows went or changed, and a copy taken as it is (a "?" still there) is read whole.
TEST_F(RawRowsTest, KeysNotYetAssignedAreFoundInHeldCopiesAsInPlainOnes) {
    using Change = std::function<void(SheetGrid&)>;
    struct Step {
        const char* name;
        Change first;                  // the service's next copy, made from its last one
        std::optional<Change> second;  // when a key is missing: the copy read once more
    };
    const Change none = [](SheetGrid&) {};
    const Step steps[] = {
        {"a copy without missing keys", none, std::nullopt},
        {"a row appended without its key",
         [](SheetGrid& g) {
             g.append(QStringList{"?", "new", ""});
         },
         none},
        {"another row changes while the key is still missing", [](SheetGrid& g) { g[0][1] = QStringLiteral("x"); },
         [](SheetGrid& g) { g[3][0] = QStringLiteral("k4"); }},
        {"nothing changes", none, std::nullopt},
        {"a row goes before a row whose key is taken away",
         [](SheetGrid& g) {
             g.removeAt(0);
             g[1][0] = QStringLiteral("?");
         },
         [](SheetGrid& g) { g[1][0] = QStringLiteral("k5"); }},
        {"a cell changes", [](SheetGrid& g) { g[0][2] = QStringLiteral("y"); }, std::nullopt},
        {"the last row goes and one comes without its key",
         [](SheetGrid& g) {
             g.removeLast();
             g.append(QStringList{"?", "later", ""});
         },
         [](SheetGrid& g) { g.last()[0] = QStringLiteral("k6"); }},
        {"two rows go", [](SheetGrid& g) { g.removeAt(1), g.removeAt(0); }, std::nullopt},
    };
    SheetGrid current = {{"k1", "a", "b"}, {"k2", "a", "b"}, {"k3", "a", "b"}};
    rows.holdCopies();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        SheetGrid next = current;
        step.first(next);
        service->queueRawSheetAnswer(QStringLiteral("S"), next);
        if (step.second) {
            (*step.second)(next);
            service->queueRawSheetAnswer(QStringLiteral("S"), next);
        }
        service->calls.clear();
        const QList<RawRow> read = waitTask(rows.getLastSheetRawData(QStringLiteral("S"), true));
        EXPECT_EQ(service->calls.size(), step.second ? 2 : 1);
        EXPECT_EQ(read, RawRows::transformSheetRowsToMap(next, *source.metadatas, QStringLiteral("S")));
        current = next;
    }
    waitTask(rows.releaseCopies());
}

TEST_F(RawRowsTest, MemoReadsEachSheetOnceWithOrWithoutTheQueue) {
    service->available = false;
    localCopy(QStringLiteral("S"), {{"k1", "a", "b"}});
    waitTask(files->saveSheetUpdate(rec("create", "S", {{"ID", "n1"}})));

    auto memo = std::make_shared<RawRowsMemo>();
    EXPECT_EQ(waitTask(rows.getDataCache(memo, QStringLiteral("S"), true)).size(), 2);
    localCopy(QStringLiteral("S"), {});  // a later change is not seen within the operation
    EXPECT_EQ(waitTask(rows.getDataCache(memo, QStringLiteral("S"), true)).size(), 2);

    auto fresh = std::make_shared<RawRowsMemo>();
    localCopy(QStringLiteral("S"), {{"k1", "a", "b"}});
    EXPECT_EQ(show(waitTask(rows.getDataCache(fresh, QStringLiteral("S"), false))), QStringList{"ID=k1 A=a B=b"});
}

}  // namespace raw_rows_test

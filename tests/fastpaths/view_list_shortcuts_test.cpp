// View lists take shortcuts on large sheets: the condition before the virtual columns, computed
// values kept between lists, the parent filter read from the reference index, sheets read and
// built on worker threads. Each must list exactly what evaluating every row plainly lists.
#include "filters/eval_variables.h"
#include "parser/parser.h"
#include "platform/environment.h"
#include "store/async/async_store.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/files/sheet_rows_json.h"
#include "store/front/front_store.h"
#include "store/front/front_store_lists_parts.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "store/view_lists/view_condition.h"
#include "support/test_support.h"
#include "tasks_folder.h"
#include "support/store_parts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

namespace gridlark::test {
namespace view_list_shortcuts_test {

const QString kId = QStringLiteral("4242");

VirtualColumnDescriptor virtualColumn(const char* code, const char* expression) {
    return VirtualColumnDescriptor(QString::fromUtf8(code), QString(ColumnType::Number), QString::fromUtf8(code),
                                   std::make_shared<NumberFormatDescriptor>("0.00"), "", QString::fromUtf8(expression));
}

// The conditions of the views of a client's purchases.
const char* const kChildConditions[] = {"", "AMOUNT > 30", "QTY = 2 OR QTY = 3", "QTY + 1"};

// Clients with a total of their purchases and a share that fails to compute for a score of 50;
// the views of CLIENT list a client's purchases.
MetaDatas schema() {
    MetaDatas meta;
    PersistentColumnMap clients;
    clients.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    clients.insert({"NAME", column("NAME", ColumnType::String)});
    clients.insert({"CITY", column("CITY", ColumnType::String)});
    clients.insert({"SCORE", column("SCORE", ColumnType::Number, std::make_shared<NumberFormatDescriptor>())});
    VirtualColumnMap virtuals;
    virtuals.insert({"TOTAL", virtualColumn("TOTAL", "SUM(#PURCHASE.AMOUNT)")});
    // No text here names a function of the clock: a list that may read the clock is never kept.
    virtuals.insert({"SHARE", virtualColumn("SHARE", "IF(SCORE = 50, #MISSING.X, 100 / (SCORE - 50))")});
    virtuals.insert({"BIG", virtualColumn("BIG", "COUNT(#PURCHASE) * 10")});
    virtuals.insert({"RATIO", virtualColumn("RATIO", "100 / (SCORE - 50)")});
    virtuals.insert({"REACHED", virtualColumn("REACHED", "#PURCHASE.AMOUNT")});
    // The same folds with a condition that keeps every row, which makes them enumerate the
    // reached rows one combination at a time.
    virtuals.insert({"TOTAL_ALL", virtualColumn("TOTAL_ALL", "SUM(#PURCHASE.AMOUNT, TRUE)")});
    virtuals.insert({"COUNTED", virtualColumn("COUNTED", "COUNT(#PURCHASE) + MAX(#PURCHASE.QTY)")});
    virtuals.insert({"COUNTED_ALL", virtualColumn("COUNTED_ALL", "COUNT(#PURCHASE, TRUE) + MAX(#PURCHASE.QTY, TRUE)")});
    // A path read after a fold reads the row the fold reached last.
    virtuals.insert({"AFTER", virtualColumn("AFTER", "SUM(#PURCHASE.AMOUNT) * 1000 + #PURCHASE.QTY")});
    virtuals.insert({"AFTER_ALL", virtualColumn("AFTER_ALL", "SUM(#PURCHASE.AMOUNT, TRUE) * 1000 + #PURCHASE.QTY")});
    // Folds of other kinds, and a column that reads a fold through another column.
    virtuals.insert({"FOLD_MIN", virtualColumn("FOLD_MIN", "MIN(#PURCHASE.AMOUNT)")});
    virtuals.insert({"FOLD_COUNT", virtualColumn("FOLD_COUNT", "COUNT(#PURCHASE)")});
    virtuals.insert({"FOLD_MEAN", virtualColumn("FOLD_MEAN", "AVERAGE(#PURCHASE.QTY)")});
    virtuals.insert({"FOLD_LAST_ID", virtualColumn("FOLD_LAST_ID", "MAX(#PURCHASE.ID)")});
    virtuals.insert({"FOLD_MISSING", virtualColumn("FOLD_MISSING", "SUM(#PURCHASE.NOPE)")});
    virtuals.insert({"TOTAL_TWICE", virtualColumn("TOTAL_TWICE", "TOTAL * 2")});
    QList<FormDescriptor> purchasesOfClient;
    for (const char* condition : kChildConditions) {
        purchasesOfClient.append(FormDescriptor{
            "PURCHASE", "Purchases", "CLIENT", QString::fromUtf8(condition), {"AMOUNT", "QTY"}, "", true});
    }
    meta.descriptors.insert(
        {"CLIENT", SheetDescriptor::fromUserValues("Clients", clients, virtuals, purchasesOfClient, "", {"NAME"})});

    PersistentColumnMap purchases;
    purchases.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    purchases.insert({"CLIENT", column("CLIENT", ColumnType::Reference, nullptr, "CLIENT")});
    purchases.insert({"QTY", column("QTY", ColumnType::Number, std::make_shared<NumberFormatDescriptor>())});
    purchases.insert(
        {"AMOUNT", column("AMOUNT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("0.00"))});
    meta.descriptors.insert({"PURCHASE", SheetDescriptor::fromUserValues("Purchases", purchases, {}, {}, "", {"ID"})});
    return meta;
}

const QStringList kCities = {"Paris", "Lyon", "", "Nîmes"};

// `clients` clients; purchases point at them in several letter cases, some at nobody.
SheetGrid clientRows(int clients) {
    SheetGrid grid;
    for (int i = 0; i < clients; ++i) {
        grid << QStringList{i % 7 == 3 ? QStringLiteral("É%1").arg(i) : QStringLiteral("C%1").arg(i),
                            QStringLiteral("Zoé %1").arg(i), kCities[i % kCities.size()],
                            QString::number((i * 37) % 101)};
    }
    return grid;
}

SheetGrid purchaseRows(int clients, int purchases, int amountShift) {
    SheetGrid grid;
    for (int i = 0; i < purchases; ++i) {
        const int client = (i * 13) % clients;
        QString reference = client % 7 == 3 ? QStringLiteral("É%1").arg(client) : QStringLiteral("C%1").arg(client);
        if (i % 5 == 1) reference = reference.toLower();  // "c12", "é3": the same client to a condition
        if (i % 11 == 4) reference.clear();
        if (i % 17 == 6) reference = QStringLiteral("GONE");
        grid << QStringList{QStringLiteral("P%1").arg(i), reference, QString::number(1 + i % 4),
                            QString::number((i * 7 + amountShift) % 90) + QStringLiteral(".50")};
    }
    return grid;
}

class ViewListShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData_.isValid());
        setAppDataDirOverride(appData_.path());
        QDir().mkpath(folder());
        writeSheet(folder(), QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema()));
    }
    void TearDown() override {
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
        setAppDataDirOverride(QString());
    }
    QString folder() const { return appData_.path() + QLatin1Char('/') + kId; }

    void write(int clients, int purchases, int amountShift = 0) {
        writeSheet(folder(), QStringLiteral("CLIENT"), clientRows(clients));
        writeSheet(folder(), QStringLiteral("PURCHASE"), purchaseRows(clients, purchases, amountShift));
    }
    void open() {
        auto back = std::make_shared<FakeBackStore>();
        back->available = false;
        front = std::make_shared<FrontStore>(back);
        front->loadSheet(FileItem{kId}, std::make_shared<FileStore>(kId));
        waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable(), std::chrono::minutes(2));
    }

    // The list as lines of texts: key, then each shown column's raw text.
    static QStringList linesOf(const ListDatas& list, const QStringList& columns) {
        QStringList lines;
        if (list.conditionError) lines << QStringLiteral("error: ") + *list.conditionError;
        for (const FilteredLine& line : list.lines) {
            QStringList cells{line.id};
            for (const QString& code : columns) {
                auto value = line.values.find(code);
                cells << (value == line.values.end() ? QStringLiteral("<absent>") : value->second.rawValue());
            }
            lines << cells.join(QLatin1Char('|'));
        }
        return lines;
    }

    // What evaluating every row of the sheet plainly lists: the shown virtual columns computed
    // first, last one first, then the condition; a row is listed when that is true and nothing
    // failed.
    QStringList plainLines(const QString& sheet, const QString& condition, const QStringList& columns,
                           const Context& context = Context::empty()) {
        auto datas = front->getDatas(sheet);
        QStringList shownVirtuals;
        for (const QString& code : columns)
            if (datas->virtualColumns.contains(code)) shownVirtuals << code;
        QStringList lines;
        for (int row = 0; row < int(datas->datas.size()); ++row) {
            EvalVariables variables = waitTask(front->prepareVariables(datas, sheet, row));
            OrderedMap<QString, EvalValue> computed;
            bool passes = true;
            try {
                for (auto it = shownVirtuals.crbegin(); it != shownVirtuals.crend(); ++it) {
                    computed.insert_or_assign(*it, front->evalExpression(*it, variables, context));
                }
                if (!condition.isEmpty()) {
                    const EvalValue value = front->evalExpression(condition, variables, context);
                    passes = value.isBool() && value.asBool();
                }
            } catch (const std::exception&) {
                passes = false;
            }
            if (!passes) continue;
            const SheetRow& cells = datas->datas[row];
            QStringList line{cells.at(datas->primaryKeyColumn).rawValue()};
            for (const QString& code : columns) {
                if (auto v = datas->virtualColumns.find(code); v != datas->virtualColumns.end()) {
                    const EvalValue& value = computed.at(code);
                    const bool usable = !value.isNone() && !value.isList();
                    line << UIValue::fromTypedValue(usable ? value : EvalValue::text(QString()),
                                                    v->second.typeDescriptor)
                                .rawValue();
                } else {
                    line << cells.at(code).rawValue();
                }
            }
            lines << line.join(QLatin1Char('|'));
        }
        return lines;
    }

    QStringList listed(const QString& sheet, const QString& condition, const QStringList& columns,
                       const Context& context = Context::empty()) {
        LoadListOptions options;
        options.overrideForm = FormDescriptor{sheet, "View", "", condition, columns, "", true};
        return linesOf(waitTask(front->loadList(sheet, -1, QString(), context, options)), columns);
    }

    std::shared_ptr<FrontStore> front;

private:
    QTemporaryDir appData_;
};

// Every list kept for the loads of the same request while the test runs, however short.
struct EveryListKept {
    qsizetype before = listing::linesKept;
    EveryListKept() { listing::linesKept = 1; }
    ~EveryListKept() { listing::linesKept = before; }
};

TEST_F(ViewListShortcutsTest, ConditionsListTheRowsAndValuesOfAPlainEvaluationAcrossReloads) {
    // Enough rows that the sheets are built on worker threads.
    write(400, kSheetRowsBuiltInPlace + 500);
    open();
    const QStringList shown = {"NAME", "CITY", "TOTAL", "SHARE"};
    const struct {
        const char* condition;
        QStringList columns;
    } cases[] = {
        {"", shown},
        {"CITY = 'Paris' AND SCORE > 50", shown},             // no virtual column in the condition
        {"TOTAL > 400", shown},                               // a shown virtual column
        {"SHARE > 1", shown},                                 // one that fails to compute on some rows
        {"BIG >= 60 AND CITY = 'nîmes'", {"NAME", "TOTAL"}},  // one that is not shown
        {"SCORE > 20 AND TOTAL < 300", {"NAME", "SHARE"}},
        {"CITY + 1", shown},  // never true or false
        {"SHARE = SHARE", {"NAME", "BIG"}},
        {"RATIO > 2", {"NAME", "TOTAL", "RATIO"}},  // a column without paths, failing for 50
        {"RATIO < 0 OR CITY = 'Lyon'", {"NAME", "SHARE", "RATIO", "AFTER"}},
        // Paths read by the condition and by the shown columns: the rows one reaches are those
        // the other reads next.
        {"#PURCHASE.QTY = 3", {"NAME", "TOTAL"}},
        {"#PURCHASE.QTY > 1", {"NAME", "REACHED"}},
    };
    const auto compareAll = [&](const char* when) {
        for (const auto& c : cases) {
            const QString condition = QString::fromUtf8(c.condition);
            const QStringList expected = plainLines(QStringLiteral("CLIENT"), condition, c.columns);
            // A second list reuses the values the first computed.
            EXPECT_EQ(listed(QStringLiteral("CLIENT"), condition, c.columns), expected) << when << ": " << c.condition;
            EXPECT_EQ(listed(QStringLiteral("CLIENT"), condition, c.columns), expected)
                << when << " again: " << c.condition;
        }
    };
    compareAll("first open");
    {
        // The second list is the first, kept, until the sheets are read again.
        const EveryListKept kept;
        compareAll("lists kept");
    }
    EXPECT_FALSE(plainLines(QStringLiteral("CLIENT"), QStringLiteral("SHARE > 1"), shown).isEmpty());

    // The purchases change on disk and are read again: no value computed before survives.
    writeSheet(folder(), QStringLiteral("PURCHASE"), purchaseRows(400, kSheetRowsBuiltInPlace + 500, 41));
    waitTask(front->asyncStoreForTests()->_updaleLocalSheetDatas(QStringLiteral("PURCHASE")), std::chrono::minutes(1));
    compareAll("after a reload");
    const EveryListKept kept;
    compareAll("lists kept after a reload");
    // Computed values forgotten (as after a reload of any sheet): made again, the same.
    front->asyncStoreForTests()->_clearVirtualColumns();
    compareAll("lists kept, computed values forgotten");
}

TEST_F(ViewListShortcutsTest, RepeatedListsFollowEveryWriteWhileListsHeldKeepWhatTheyShowed) {
    write(400, kSheetRowsBuiltInPlace + 500);
    open();
    // A list loaded again answers with the one kept from the last load while nothing it read
    // changed: after each write it must list what a plain evaluation lists.
    const EveryListKept kept;
    const QStringList shown = {"NAME", "CITY", "SCORE", "TOTAL", "SHARE"};
    const char* const conditions[] = {"CITY = 'Paris' AND SCORE > 50", "TOTAL > 400", "SHARE > 1", "#PURCHASE.QTY = 3",
                                      "CURRENT('CLIENT') = ID OR SCORE = 50"};
    const Context context{QStringLiteral("CLIENT"), QStringLiteral("C8")};
    auto texts = [](std::initializer_list<std::pair<const char*, const char*>> cells) {
        RowValues values;
        for (const auto& [code, text] : cells)
            values.insert_or_assign(QString::fromUtf8(code), QString::fromUtf8(text));
        return values;
    };
    // Writes to the listed sheet and to the sheet its computed columns and paths read.
    const struct {
        const char* name;
        std::function<void()> write;
    } writes[] = {
        {"a city",
         [&] {
             waitTask(front->modifyDatas(
                 RowEdit::ofRow("CLIENT", texts({{"ID", "C8"}, {"CITY", "Paris"}, {"SCORE", "90"}}))));
         }},
        {"a score that fails a share",
         [&] {
             waitTask(front->modifyDatas(RowEdit::ofRow("CLIENT", texts({{"ID", "C5"}, {"SCORE", "50"}}))));
         }},
        {"an amount",
         [&] {
             waitTask(front->modifyDatas(RowEdit::ofRow("PURCHASE", texts({{"ID", "P8"}, {"AMOUNT", "900.50"}}))));
         }},
        {"a quantity",
         [&] {
             waitTask(front->modifyDatas(RowEdit::ofRow("PURCHASE", texts({{"ID", "P21"}, {"QTY", "3"}}))));
         }},
        {"a new purchase",
         [&] {
             waitTask(front->createDatas(
                 RowEdit::ofRow("PURCHASE",
                                texts({{"ID", "P-NEW"}, {"CLIENT", "C4"}, {"QTY", "3"}, {"AMOUNT", "700.50"}})),
                 {}, false));
         }},
        {"a removed purchase", [&] { waitTask(front->removeData("PURCHASE", "P30")); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        std::vector<std::pair<ListDatas, QStringList>> held;
        for (const char* c : conditions) {
            const QString condition = QString::fromUtf8(c);
            LoadListOptions options;
            options.overrideForm = FormDescriptor{"CLIENT", "View", "", condition, shown, "", true};
            // Listed three times: the second list may take what the first found (a list that
            // loaded a sheet it reads is not kept), the third is the second.
            listed(QStringLiteral("CLIENT"), condition, shown, context);
            const ListDatas first =
                waitTask(front->loadList(QStringLiteral("CLIENT"), -1, QString(), context, options));
            ListDatas list = waitTask(front->loadList(QStringLiteral("CLIENT"), -1, QString(), context, options));
            EXPECT_EQ(list.lines.constData(), first.lines.constData()) << c << ": the kept list";
            QStringList lines = linesOf(list, shown);
            EXPECT_EQ(lines, plainLines(QStringLiteral("CLIENT"), condition, shown, context)) << c;
            held.emplace_back(std::move(list), std::move(lines));
        }
        w.write();
        for (size_t i = 0; i < std::size(conditions); ++i) {
            const QString condition = QString::fromUtf8(conditions[i]);
            EXPECT_EQ(listed(QStringLiteral("CLIENT"), condition, shown, context),
                      plainLines(QStringLiteral("CLIENT"), condition, shown, context))
                << conditions[i];
            EXPECT_EQ(linesOf(held[i].first, shown), held[i].second) << conditions[i];
        }
    }
}

TEST_F(ViewListShortcutsTest, SearchTextsBuiltOnAWorkerKeepTheLinesASearchedLoadKeeps) {
    write(5000, 3000);
    open();
    LoadListOptions options;
    options.sort = true;
    options.sortColumnName = QStringLiteral("SCORE");
    options.prepareSearch = true;
    // The columns of every kind the searches read (accented texts, shown numbers, computed values
    // and failures): the schema's other computed columns enumerate the purchases of each client,
    // which on one thread of an unoptimised build takes seconds for these clients, and tens of
    // seconds on a loaded machine, before any search text is built.
    options.overrideForm = FormDescriptor{
        "CLIENT", "Search", "", "", {"ID", "NAME", "CITY", "SCORE", "TOTAL", "SHARE", "RATIO"}, "", true};
    const ListDatas list =
        waitTask(front->loadList(QStringLiteral("CLIENT"), -1, QString(), Context::empty(), options));
    ASSERT_EQ(list.lines.size(), 5000);
    // The event loop runs while the texts are built.
    QElapsedTimer waited;
    waited.start();
    while (!FrontStore::searchPrepared(list) && waited.elapsed() < 60'000) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    ASSERT_TRUE(FrontStore::searchPrepared(list));
    // Accented capitals, shown numbers, computed values, empty cells, several words.
    for (const char* typed :
         {"zoé 12", "ZOÉ 4999", "é3", "nîmes", "NÎMES 1", "paris 9", "49", "0.00", "-1.00", "zoé", "nowhere", ""}) {
        SCOPED_TRACE(typed);
        const ListDatas searched = waitTask(
            front->loadList(QStringLiteral("CLIENT"), -1, QString::fromUtf8(typed), Context::empty(), options));
        QStringList expected;
        for (const FilteredLine& line : searched.lines) expected << line.id;
        QStringList found;
        for (int position : FrontStore::searchLines(list, QString::fromUtf8(typed))) found << list.lines[position].id;
        EXPECT_EQ(found, expected);
    }
}

TEST_F(ViewListShortcutsTest, FoldsOverReferencingRowsGiveWhatEnumeratingThemGives) {
    write(300, kSheetRowsBuiltInPlace + 300);
    open();
    const QStringList columns = {"TOTAL", "TOTAL_ALL", "COUNTED", "COUNTED_ALL", "AFTER", "AFTER_ALL"};
    const QStringList lines = listed(QStringLiteral("CLIENT"), QString(), columns);
    ASSERT_EQ(lines.size(), 300);
    int folded = 0;
    for (const QString& line : lines) {
        const QStringList cells = line.split(QLatin1Char('|'));
        for (int pair = 1; pair < cells.size(); pair += 2)
            EXPECT_EQ(cells[pair], cells[pair + 1]) << line.toStdString();
        if (cells[1] != QStringLiteral("0.00")) ++folded;
    }
    EXPECT_GT(folded, 100);
}

// Lists read on several threads from a few lines a thread, for as long as the object lives.
struct ThreadsForShortLists {
    const size_t perThread = listing::linesPerThread;
    ThreadsForShortLists() { listing::linesPerThread = 97; }
    ~ThreadsForShortLists() { listing::linesPerThread = perThread; }
};

TEST_F(ViewListShortcutsTest, FoldsComputedForEveryRowAtOnceGiveThePlainValues) {
    // Enough clients that the folds run on several threads (each thread's share made small, as
    // for a long list); amounts negative, grouped, empty or unreadable among the plain ones.
    constexpr int kClients = 1500;
    const ThreadsForShortLists threads;
    writeSheet(folder(), QStringLiteral("CLIENT"), clientRows(kClients));
    SheetGrid purchases = purchaseRows(kClients, 2000, 0);
    const QStringList amounts = {"-3.25", "1,234.50", "", "abc", "0.1", "-0", "12", "-1e3"};
    for (qsizetype i = 0; i < purchases.size(); i += 3) purchases[i][3] = amounts[(i / 3) % amounts.size()];
    writeSheet(folder(), QStringLiteral("PURCHASE"), purchases);
    open();
    // Folds of every kind, one read through another column, and a column that fails for some
    // rows; then a column that reads other paths, and a fold whose column does not exist, beside
    // which every fold is evaluated row by row.
    const QStringList folds = {"NAME",      "TOTAL",        "FOLD_MIN",    "FOLD_COUNT",
                               "FOLD_MEAN", "FOLD_LAST_ID", "TOTAL_TWICE", "RATIO"};
    const QStringList besidePaths = {"TOTAL", "SHARE"};
    const QStringList besideMissing = {"FOLD_MISSING", "TOTAL", "CITY"};
    auto texts = [](std::initializer_list<std::pair<const char*, const char*>> cells) {
        RowValues values;
        for (const auto& [code, text] : cells)
            values.insert_or_assign(QString::fromUtf8(code), QString::fromUtf8(text));
        return values;
    };
    const auto compareAll = [&](const char* when, std::initializer_list<QStringList> columnSets) {
        for (const QStringList& columns : columnSets) {
            SCOPED_TRACE(std::string(when) + ": " + columns.join(QLatin1Char(',')).toStdString());
            front->asyncStoreForTests()->_clearVirtualColumns();
            const QStringList expected = plainLines(QStringLiteral("CLIENT"), QString(), columns);
            // The second list reads the values the first kept.
            EXPECT_EQ(listed(QStringLiteral("CLIENT"), QString(), columns), expected);
            EXPECT_EQ(listed(QStringLiteral("CLIENT"), QString(), columns), expected);
        }
    };
    compareAll("first open", {folds, besidePaths, besideMissing});
    EXPECT_TRUE(listed(QStringLiteral("CLIENT"), QString(), {"FOLD_MIN"}).contains(QStringLiteral("C0|-3.25")));

    // Rows written since the open are read from their own cells, not the compact ones.
    waitTask(front->modifyDatas(RowEdit::ofRow("PURCHASE", texts({{"ID", "P13"}, {"AMOUNT", "-700.50"}}))));
    waitTask(front->createDatas(
        RowEdit::ofRow("PURCHASE", texts({{"ID", "P-NEW"}, {"CLIENT", "C4"}, {"QTY", "3"}, {"AMOUNT", "9,999.75"}})),
        {}, false));
    waitTask(front->modifyDatas(RowEdit::ofRow("CLIENT", texts({{"ID", "C1"}, {"NAME", "Zoé renamed"}}))));
    compareAll("after writes", {folds});
}

TEST_F(ViewListShortcutsTest, TheParentFilterListsThePurchasesAPlainEvaluationLists) {
    write(60, kSheetRowsBuiltInPlace + 100);
    open();
    const QStringList columns = {"AMOUNT", "QTY"};
    // Keys written as stored, in another letter case, accented, referenced by nobody, unknown.
    const char* keys[] = {"C1", "c1", "É3", "é10", "C2", "GONE", "nobody"};
    for (const char* key : keys) {
        const Context parent{QStringLiteral("CLIENT"), QString::fromUtf8(key)};
        for (int view = 0; view < int(std::size(kChildConditions)); ++view) {
            // The same filter evaluated on every row.
            const QString plain = ViewCondition::wrap(QString::fromUtf8(kChildConditions[view]),
                                                      QStringLiteral("CLIENT = CURRENT('CLIENT')"));
            const QStringList listed =
                linesOf(waitTask(front->loadList(QStringLiteral("CLIENT"), view, QString(), parent, LoadListOptions{})),
                        columns);
            EXPECT_EQ(listed, plainLines(QStringLiteral("PURCHASE"), plain, columns, parent))
                << key << " " << kChildConditions[view];
            if (view == 0 && QByteArray(key) == "C1") {
                EXPECT_GT(listed.size(), 2);  // rows in both letter cases
            }
        }
    }
}

TEST_F(ViewListShortcutsTest, OpeningLetsTheEventLoopRunWhileLargeSheetsLoad) {
    write(3 * kSheetRowsBuiltInPlace, 4 * kSheetRowsBuiltInPlace);
    auto back = std::make_shared<FakeBackStore>();
    back->available = false;
    front = std::make_shared<FrontStore>(back);
    // Runs at the event loop's next turn: before the sheets are loaded when the open suspends.
    std::optional<bool> loadedWhenTheLoopRan;
    QTimer::singleShot(0, [&] {
        auto store = front->asyncStoreForTests();
        loadedWhenTheLoopRan =
            store && test::StoreParts::sheetCache(*store).entries().contains(QStringLiteral("PURCHASE"));
    });
    front->loadSheet(FileItem{kId}, std::make_shared<FileStore>(kId));
    waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable(), std::chrono::minutes(2));
    ASSERT_TRUE(loadedWhenTheLoopRan.has_value());
    EXPECT_FALSE(*loadedWhenTheLoopRan);
    EXPECT_EQ(front->getDatas(QStringLiteral("PURCHASE"))->datas.size(), 4 * kSheetRowsBuiltInPlace);
    EXPECT_EQ(front->getDatas(QStringLiteral("CLIENT"))->datas.size(), 3 * kSheetRowsBuiltInPlace);
}

}  // namespace
}  // namespace gridlark::test

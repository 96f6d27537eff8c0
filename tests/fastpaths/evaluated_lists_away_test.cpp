// Large lists whose rows are evaluated (computed columns, a view's condition) are walked away from
// the window thread on the sheets held when the load began: they must give exactly the lines of
// the walk made on the window thread (rows, order, values, labels, errors), also when edits land
// while they are built, and what they leave in the sheets' computed values must serve later
// lists as well.
#include "fastpaths/tasks_folder.h"

#include "model/error_variable.h"
#include "store/front/front_store_lists_parts.h"
#include "platform/worker_pool.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <bit>
#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace gridlark::test {
namespace evaluated_lists_away_test {

const QString kFolderId = QStringLiteral("4345");
// Above the sizes from which lists are walked away from the window thread, and read in two parts
// on threads of their own: the size for lists of every row as they are and the lines a thread
// reads are lowered to kListedAway and kLinesPerThread for these tests (a list of 3,000 rows
// costs a third of one of 9,000 in every step compared).
constexpr int kClients = 3000;
constexpr int kPurchases = 3000;
constexpr int kListedAway = 2048;
constexpr size_t kLinesPerThread = 1400;
// Only these clients have purchases: the others' totals are 0. Purchase i references client
// (7 i) mod kBuyers, so the purchases of a client are i, i + kBuyers and i + 2 kBuyers.
constexpr int kBuyers = 1000;
// Clients no purchase references.
const QString kLastClient = QStringLiteral("C%1").arg(kClients - 1);
const QString kNextToLastClient = QStringLiteral("C%1").arg(kClients - 2);

MetaDatas schema() {
    MetaDatas meta;
    PersistentColumnMap clients;
    clients.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    clients.insert({"NAME", column("NAME", ColumnType::String)});
    VirtualColumnMap clientComputed;
    clientComputed.insert({"TOTAL", VirtualColumnDescriptor("TOTAL", QString(ColumnType::Number), "Total",
                                                            std::make_shared<NumberFormatDescriptor>("#,##0.00"), "",
                                                            "SUM(#PURCHASE.AMOUNT)")});
    // Fails for the largest totals (the day of a text).
    clientComputed.insert({"SHARE", VirtualColumnDescriptor("SHARE", QString(ColumnType::Number), "Share",
                                                            std::make_shared<NumberFormatDescriptor>("0.00"), "",
                                                            "IF(TOTAL > 3000, DAY(NAME), TOTAL / 3)")});
    // Folds of other kinds: a count, a mean, and the first title (a text; none for a client without
    // purchases).
    clientComputed.insert({"BOUGHT", VirtualColumnDescriptor("BOUGHT", QString(ColumnType::Number), "Bought",
                                                             std::make_shared<NumberFormatDescriptor>("0"), "",
                                                             "COUNT(#PURCHASE.AMOUNT)")});
    clientComputed.insert({"MEAN", VirtualColumnDescriptor("MEAN", QString(ColumnType::Number), "Mean",
                                                           std::make_shared<NumberFormatDescriptor>("0.000"), "",
                                                           "AVERAGE(#PURCHASE.AMOUNT)")});
    clientComputed.insert(
        {"FIRST", VirtualColumnDescriptor("FIRST", QString(ColumnType::String), "First",
                                          std::make_shared<TypeSpecificDescriptor>(), "", "MIN(#PURCHASE.TITLE)")});
    const FormDescriptor large{"CLIENT", "Large", "", "TOTAL > 1000", {"NAME", "TOTAL", "SHARE"}, "NAME", true};
    meta.descriptors.insert(
        {"CLIENT", SheetDescriptor::fromUserValues("Clients", clients, clientComputed, {large}, "", {"NAME"})});

    PersistentColumnMap purchases;
    purchases.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    purchases.insert({"TITLE", column("TITLE", ColumnType::String)});
    purchases.insert({"NOTE", column("NOTE", ColumnType::Paragraph, std::make_shared<ParagraphDescriptor>(3))});
    purchases.insert(
        {"AMOUNT", column("AMOUNT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0.00"))});
    purchases.insert({"CLIENT", column("CLIENT", ColumnType::Reference, nullptr, "CLIENT")});
    VirtualColumnMap purchaseComputed;
    // Reads its own row; fails for the largest amounts.
    purchaseComputed.insert({"DOUBLE", VirtualColumnDescriptor("DOUBLE", QString(ColumnType::Number), "Double",
                                                               std::make_shared<NumberFormatDescriptor>("#,##0.00"), "",
                                                               "IF(AMOUNT > 1800, DAY(TITLE), AMOUNT * 2)")});
    // Reads the referenced client, known, unknown or removed.
    purchaseComputed.insert(
        {"WHO", VirtualColumnDescriptor("WHO", QString(ColumnType::String), "Who",
                                        std::make_shared<TypeSpecificDescriptor>(), "", "#CLIENT.NAME")});
    // A computed reference to the same client: its lines hold two labels.
    purchaseComputed.insert(
        {"BUYER", VirtualColumnDescriptor("BUYER", QString(ColumnType::Reference), "Buyer",
                                          std::make_shared<TypeSpecificDescriptor>(), "CLIENT", "CLIENT")});
    const FormDescriptor open{"PURCHASE", "Open", "", "AMOUNT > 100", {"TITLE", "CLIENT", "DOUBLE"}, "TITLE", true};
    meta.descriptors.insert(
        {"PURCHASE", SheetDescriptor::fromUserValues("Purchases", purchases, purchaseComputed, {open}, "", {"TITLE"})});
    return meta;
}

// Amounts of every shape a sum reads: plain decimals, and texts it reads the long way or not
// at all (no number, empty, grouped, an exponent, a negative, spaces, an accent).
// The three purchases of C100 and of C800 (P300, P1300, P2300 and P400, P1400, P2400) give
// sums whose last bits depend on the order of adding: 5 + 1e17 - 1e17 is 0 in that order, 5 in
// the reverse one; 0.1 + 0.2 + 0.3 is not 0.3 + 0.2 + 0.1.
QString amountOf(int i) {
    switch (i) {
    case 300: return QStringLiteral("5");
    case 1300: return QStringLiteral("100000000000000000");
    case 2300: return QStringLiteral("-100000000000000000");
    case 400: return QStringLiteral("0.1");
    case 1400: return QStringLiteral("0.2");
    case 2400: return QStringLiteral("0.3");
    default: break;
    }
    if (i % 17 == 0) return QStringLiteral("abc");
    if (i % 19 == 0) return QString();
    if (i % 23 == 0) return QStringLiteral("1,234.50");
    if (i % 29 == 0) return QStringLiteral("-7");
    if (i % 31 == 0) return QStringLiteral("2e2");
    if (i % 37 == 0) return QStringLiteral(" 12 ");
    if (i % 41 == 0) return QString::fromUtf8("12,5 é");
    return QString::number((i * 37) % 2000) + QStringLiteral(".5");
}

// The purchase edited while a list is built, its amount before and after, and its client.
const QString kEdited = QStringLiteral("P42");
const double kEditedBefore = (42 * 37) % 2000 + 0.5;
const QString kEditedAfter = QStringLiteral("1234.5");
const QString kEditedClient = QStringLiteral("C%1").arg((42 * 7) % kBuyers);

struct Case {
    const char* name;
    const char* sheet;
    int view;  // -1: every column
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EvaluatedListsAwayTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData_.isValid());
        listing::rowsListedAway = kListedAway;
        listing::linesPerThread = kLinesPerThread;
        setAppDataDirOverride(appData_.path());
        // Errors are described as the application's describer would, which must run on the
        // window thread only.
        ErrorVariable::setDescriber([this](const ErrorVariable& error) -> std::optional<QString> {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) describedAway_ = true;
            return QStringLiteral("described: ") + error.errorText();
        });
        const QString folder = appData_.path() + QLatin1Char('/') + kFolderId;
        QDir().mkpath(folder);
        writeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema()));
        SheetGrid clients;
        for (int i = 0; i < kClients; ++i)
            clients << QStringList{QStringLiteral("C%1").arg(i),
                                   kNames[i % kNames.size()] + QLatin1Char(' ') + QString::number(i)};
        writeSheet(folder, QStringLiteral("CLIENT"), clients);
        SheetGrid purchases;
        for (int i = 0; i < kPurchases; ++i) {
            const QString title = kWords[i % kWords.size()] + QLatin1Char(' ') + kWords[(i / 7) % kWords.size()];
            const QString note =
                i % 4 == 0 ? QString() : QStringLiteral("ligne un\n%1 deux").arg(kWords[(i / 3) % kWords.size()]);
            // Empty and unknown clients beside known ones.
            const QString client = i % 9 == 0    ? QString()
                                   : i % 11 == 0 ? QStringLiteral("C99999")
                                                 : QStringLiteral("C%1").arg((i * 7) % kBuyers);
            purchases << QStringList{QStringLiteral("P%1").arg(i), title, note, amountOf(i), client};
        }
        writeSheet(folder, QStringLiteral("PURCHASE"), purchases);
        front = openFolder(kFolderId);
    }
    void TearDown() override {
        listing::rowsEvaluatedAway = evaluatedAway_;
        listing::rowsListedAway = listedAway_;
        listing::linesPerThread = linesPerThread_;
        listing::linesKept = linesKept_;
        ErrorVariable::setDescriber({});
        closeFolder(front);
    }

    Task<ListDatas> startLoad() {
        const std::optional<QString> sheet = QString::fromUtf8(GetParam().sheet);
        return front->loadList(sheet, GetParam().view, QString(), Context::empty(), LoadListOptions());
    }
    // The list as the walk on the window thread makes it.
    ListDatas plain() {
        listing::rowsEvaluatedAway = std::numeric_limits<int>::max();
        ListDatas list = waitTask(startLoad(), std::chrono::minutes(2));
        listing::rowsEvaluatedAway = evaluatedAway_;
        EXPECT_FALSE(list.conditionError.has_value());
        return list;
    }
    ListDatas away() { return waitTask(startLoad(), std::chrono::minutes(2)); }
    // Every computed value and kept row forgotten, as after an edit.
    void forget() {
        for (const char* sheet : {"CLIENT", "PURCHASE"}) {
            auto datas = front->getDatas(QString::fromUtf8(sheet));
            datas->virtualValues = {};
            datas->keptListRows.clear();
        }
    }
    // The lines of a sheet's list shown through `view`, loaded afresh.
    QStringList loadAfresh(const QString& sheet, const FormDescriptor& view) {
        forget();
        LoadListOptions options;
        options.overrideForm = view;
        return listLines(
            waitTask(front->loadList(std::optional<QString>(sheet), 0, QString(), Context::empty(), options),
                     std::chrono::minutes(2)));
    }

    QString appDataFolder() const { return appData_.path() + QLatin1Char('/') + kFolderId; }

    std::shared_ptr<FrontStore> front;
    std::atomic<bool> describedAway_ = false;

private:
    QTemporaryDir appData_;
    const int evaluatedAway_ = listing::rowsEvaluatedAway;
    const int listedAway_ = listing::rowsListedAway;
    const size_t linesPerThread_ = listing::linesPerThread;
    const qsizetype linesKept_ = listing::linesKept;
};

// The raw text of a line's cell; none for a line or cell the list lacks.
std::optional<QString> cellOf(const ListDatas& list, const QString& key, const QString& code) {
    for (const FilteredLine& line : list.lines) {
        if (line.id != key) continue;
        const std::optional<UIValue> value = line.values.value(code);
        return value ? std::optional<QString>(value->rawValue()) : std::nullopt;
    }
    return std::nullopt;
}

TEST_P(EvaluatedListsAwayTest, GivesTheLinesOfTheWalkOnTheWindowThreadWhateverIsEditedMeanwhile) {
    const bool clients = QByteArray(GetParam().sheet) == "CLIENT";
    forget();
    const QStringList before = listLines(plain());
    ASSERT_GT(before.size(), 100);
    // Some computed cells fail, and are described.
    EXPECT_FALSE(before.filter(QStringLiteral("=__ERROR__described: ")).isEmpty());

    // Walked away with nothing computed yet, then again with what that walk left computed, and
    // on the window thread with it.
    forget();
    expectSameLines(listLines(away()), before);
    expectSameLines(listLines(away()), before);
    expectSameLines(listLines(plain()), before);

    // Edits land while lists are built: first only in the sheet the list does not show (what the
    // list computed then must not serve later lists), then in both, a client removed (the
    // purchases that referenced it are emptied).
    const QString listed = QString::fromUtf8(GetParam().sheet);
    auto loadWhile = [&](const std::function<void()>& edit) {
        forget();
        const long idle = front->getDatas(listed).use_count();
        Task<ListDatas> loading = startLoad();
        waitUntilHeld(*front, listed, idle, loading);
        edit();
        return waitTask(std::move(loading), std::chrono::minutes(2));
    };
    const std::function<void()> editAmount = [&] {
        waitTask(front->modifyDatas(
            RowEdit::ofRow(QStringLiteral("PURCHASE"), cells({{"ID", kEdited}, {"AMOUNT", kEditedAfter}}))));
    };
    const std::function<void()> renameClient = [&] {
        waitTask(front->modifyDatas(
            RowEdit::ofRow(QStringLiteral("CLIENT"), cells({{"ID", "C5"}, {"NAME", QStringLiteral("Renamed")}}))));
    };
    const ListDatas meanwhile = loadWhile(clients ? editAmount : renameClient);
    expectSameLines(listLines(meanwhile), before);
    // The next lists show the edit, once, as the walk on the window thread does.
    const ListDatas edited = plain();
    EXPECT_NE(listLines(edited), before);
    const ListDatas awayEdited = away();
    expectSameLines(listLines(awayEdited), listLines(edited));
    if (clients) {
        const std::optional<QString> total = cellOf(awayEdited, kEditedClient, QStringLiteral("TOTAL"));
        const std::optional<QString> totalBefore = cellOf(meanwhile, kEditedClient, QStringLiteral("TOTAL"));
        ASSERT_TRUE(total && totalBefore);
        EXPECT_DOUBLE_EQ(QString(*total).remove(QLatin1Char(',')).toDouble() -
                             QString(*totalBefore).remove(QLatin1Char(',')).toDouble(),
                         kEditedAfter.toDouble() - kEditedBefore);
    } else {
        EXPECT_FALSE(listLines(awayEdited).filter(QStringLiteral("CLIENT:Renamed")).isEmpty());
    }

    const ListDatas meanwhileBoth = loadWhile([&] {
        if (clients)
            renameClient();
        else
            editAmount();
        waitTask(front->removeData(QStringLiteral("CLIENT"), QStringLiteral("C7")));
    });
    expectSameLines(listLines(meanwhileBoth), listLines(edited));
    const ListDatas after = plain();
    EXPECT_NE(listLines(after), listLines(edited));
    const ListDatas awayAfter = away();
    expectSameLines(listLines(awayAfter), listLines(after));
    if (clients) {
        EXPECT_FALSE(cellOf(awayAfter, QStringLiteral("C7"), QStringLiteral("NAME")).has_value());
    } else {
        EXPECT_EQ(cellOf(awayAfter, kEdited, QStringLiteral("AMOUNT")), kEditedAfter);
        EXPECT_EQ(cellOf(awayAfter, kEdited, QStringLiteral("DOUBLE")), QStringLiteral("2,469.00"));
    }
    EXPECT_FALSE(describedAway_);
}

// Every computed value the sheet keeps for its rows, by key, numbers bit for bit (a shown number hides the
// last bits of a sum).
QStringList keptValues(const SheetDatas& sheet) {
    QStringList kept;
    for (qsizetype row = 0; row < sheet.virtualValues.size(); ++row) {
        for (const RowVirtualValue& entry : sheet.virtualValues[row]) {
            const EvalValue& value = entry.value;
            QString shown = value.isReal()
                                ? QStringLiteral("real %1").arg(std::bit_cast<quint64>(value.asReal()), 0, 16)
                            : value.isInt()   ? QStringLiteral("int %1").arg(value.asInt())
                            : value.isText()  ? QStringLiteral("text ") + value.asText()
                            : value.isNone()  ? QStringLiteral("none")
                            : value.isError() ? QStringLiteral("error ") + value.asError()->errorText()
                                              : QStringLiteral("other ") + value.toText();
            kept << sheet.datas[row].text(sheet.primaryKeyColumn).value_or(QString()) + QLatin1Char(' ') +
                        entry.code() + QLatin1Char(' ') + shown;
        }
    }
    return kept;
}

// Sums and other folds over every client at once (read ahead of the walk, the referenced keys
// shared out between threads) give each client what its own row's evaluation gives, numbers (bit
// for bit, added in the same order), texts, errors and nothing alike: the same list with a
// condition that keeps every row evaluates row by row. The clients' keys are read where they are
// and where an edit left them (a renamed client, a removed one, a purchase's amount changed).
TEST_P(EvaluatedListsAwayTest, SumsFoldedForEveryClientAtOnceAreThoseOfEachRowAlone) {
    if (QByteArray(GetParam().sheet) != "CLIENT" || GetParam().view != -1) GTEST_SKIP() << "one list is enough";
    const size_t perThread = listing::linesPerThread;
    listing::linesPerThread = 64;
    const FormDescriptor every{"CLIENT", "Every", "", "", {"ID", "NAME", "TOTAL", "SHARE", "BOUGHT", "MEAN", "FIRST"},
                               "",       true};
    FormDescriptor byRow = every;
    byRow.condition = QStringLiteral("1 = 1");
    auto load = [&](const FormDescriptor& view) {
        QStringList lines = loadAfresh(QStringLiteral("CLIENT"), view);
        return std::pair(lines, keptValues(*front->getDatas(QStringLiteral("CLIENT"))));
    };
    auto expectAlike = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto [folded, foldedValues] = load(every);
        ASSERT_GT(folded.size(), kClients / 2);
        const auto [alone, aloneValues] = load(byRow);
        expectSameLines(folded, alone);
        expectSameLines(foldedValues, aloneValues);
        EXPECT_TRUE(foldedValues.contains(QStringLiteral("C100 TOTAL real 0")))
            << "5 + 1e17 - 1e17 added in the rows' order: "
            << foldedValues.filter(QRegularExpression(QStringLiteral("^C100 "))).join(QLatin1Char(';')).toStdString();
    };
    expectAlike("as opened");
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("CLIENT"), cells({{"ID", "C5"}, {"NAME", QStringLiteral("Renamed")}}))));
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("PURCHASE"), cells({{"ID", kEdited}, {"AMOUNT", kEditedAfter}}))));
    waitTask(front->removeData(QStringLiteral("CLIENT"), QStringLiteral("C7")));
    expectAlike("edited");
    listing::linesPerThread = perThread;
}

// The purchases' lists whose labels are compared: with computed columns (a computed reference
// among them), and of the rows as they are.
struct LabelView {
    const char* name;
    QStringList columns;
    // The list of every purchase, and the same labelled row by row (a condition that keeps every
    // row is evaluated for each).
    std::pair<FormDescriptor, FormDescriptor> forms() const {
        const FormDescriptor every{"PURCHASE", "Every", "", "", columns, "", true};
        FormDescriptor byRow = every;
        byRow.condition = QStringLiteral("1 = 1");
        return {every, byRow};
    }
};
const std::vector<LabelView> kLabelViews = {{"with computed columns", {"ID", "TITLE", "CLIENT", "WHO", "BUYER"}},
                                            {"rows as they are", {"ID", "TITLE", "CLIENT"}}};

// Each client a list of every purchase references is labelled once, the clients shared out between
// threads: every line gets the label its own cell gets when each row is labelled alone (a
// condition that keeps every row labels row by row), with accented names, empty and unknown
// keys, on the walk that evaluates computed columns and on the list of rows as they are; after a
// client is renamed and another removed, and purchases pointed to other clients, the next lists
// show it alike.
TEST_P(EvaluatedListsAwayTest, LabelsOfTheReferencedRowsAreThoseOfEachRowLabelledAlone) {
    if (QByteArray(GetParam().sheet) != "PURCHASE" || GetParam().view != -1) GTEST_SKIP() << "one list is enough";
    const size_t perThread = listing::keysLabelledPerThread;
    listing::keysLabelledPerThread = 16;
    auto load = [&](const FormDescriptor& view) { return loadAfresh(QStringLiteral("PURCHASE"), view); };
    auto expectLabelledAlone = [&](const QString& shown) {
        for (const LabelView& view : kLabelViews) {
            SCOPED_TRACE(view.name);
            const auto [every, byRow] = view.forms();
            const QStringList labelled = load(every);
            ASSERT_EQ(labelled.size(), kPurchases);
            EXPECT_FALSE(labelled.filter(QStringLiteral("|CLIENT:") + shown).isEmpty());
            EXPECT_FALSE(labelled.filter(QStringLiteral("|CLIENT:-")).isEmpty());  // an unknown client
            if (view.columns.contains(QStringLiteral("BUYER"))) {
                EXPECT_FALSE(labelled.filter(QStringLiteral("|BUYER:") + shown).isEmpty());
            }
            expectSameLines(labelled, load(byRow));
        }
    };
    expectLabelledAlone(kNames[5 % kNames.size()] + QStringLiteral(" 5"));
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("CLIENT"), cells({{"ID", "C5"}, {"NAME", QString::fromUtf8("Zoë Ünal")}}))));
    waitTask(front->removeData(QStringLiteral("CLIENT"), QStringLiteral("C7")));
    // Purchases pointed elsewhere: to a client no purchase referenced yet (a key the index files
    // after every other) and to the renamed one.
    waitTask(
        front->modifyDatas(RowEdit::ofRow(QStringLiteral("PURCHASE"), cells({{"ID", "P1"}, {"CLIENT", kLastClient}}))));
    waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("PURCHASE"), cells({{"ID", "P2"}, {"CLIENT", "C5"}}))));
    expectLabelledAlone(QString::fromUtf8("Zoë Ünal"));
    listing::keysLabelledPerThread = perThread;
}

// The labels of the clients a list of every purchase references are kept for the next list of the
// same sheets: each list after a change of either sheet (an edit, a row added or removed, a write
// taken back, a sheet read again as a synchronisation does) shows what labelling each row alone
// shows, and the next list again, on the walk that evaluates computed columns and on the list of
// rows as they are.
TEST_P(EvaluatedListsAwayTest, KeptLabelsFollowEveryChangeOfTheSheetsTheyWereMadeFrom) {
    if (QByteArray(GetParam().sheet) != "PURCHASE" || GetParam().view != -1) GTEST_SKIP() << "one list is enough";
    const size_t perThread = listing::keysLabelledPerThread;
    listing::keysLabelledPerThread = 16;
    const QString clients = QStringLiteral("CLIENT");
    const QString purchases = QStringLiteral("PURCHASE");
    auto write = [&](const QString& sheet, RowValues row) { waitTask(front->modifyDatas(RowEdit::ofRow(sheet, row))); };
    auto create = [&](const QString& sheet, RowValues row) {
        waitTask(front->createDatas(RowEdit::ofRow(sheet, row), {}, false));
    };
    const QString c5 = kNames[5 % kNames.size()] + QStringLiteral(" 5");
    struct Change {
        const char* name;
        std::function<void()> make;
        // A label the purchases' lines show after it.
        QString shown;
    };
    const std::vector<Change> changes = {
        {"a client renamed",
         [&] {
             write(clients, cells({{"ID", "C5"}, {"NAME", QString::fromUtf8("Zoë Ünal")}}));
         },
         QString::fromUtf8("Zoë Ünal")},
        {"the rename taken back",
         [&] {
             waitTask(front->restoreRowCells(clients, cells({{"ID", "C5"}, {"NAME", c5}})));
         },
         c5},
        // Purchases referenced this key before any client had it.
        {"a client added under a key purchases referenced",
         [&] {
             create(clients, cells({{"ID", "C99999"}, {"NAME", QStringLiteral("Arrived")}}));
         },
         QStringLiteral("Arrived")},
        {"a client removed", [&] { waitTask(front->removeData(clients, QStringLiteral("C7"))); }, QStringLiteral("-")},
        {"a purchase pointed to a client nobody referenced",
         [&] {
             write(purchases, cells({{"ID", "P1"}, {"CLIENT", kLastClient}}));
         },
         kNames[(kClients - 1) % kNames.size()] + QStringLiteral(" %1").arg(kClients - 1)},
        {"a purchase removed", [&] { waitTask(front->removeData(purchases, QStringLiteral("P10"))); }, c5},
        {"a purchase added",
         [&] {
             create(purchases, cells({{"ID", "P99999"}, {"TITLE", "Late"}, {"CLIENT", kNextToLastClient}}));
         },
         kNames[(kClients - 2) % kNames.size()] + QStringLiteral(" %1").arg(kClients - 2)},
        {"the clients read again, renamed",
         [&] {
             SheetGrid rows;
             for (int i = 0; i < kClients; ++i)
                 rows << QStringList{QStringLiteral("C%1").arg(i), QStringLiteral("Read again %1").arg(i)};
             writeSheet(appDataFolder(), clients, rows);
             waitTask(front->asyncStoreForTests()->_updaleLocalSheetDatas(clients), std::chrono::minutes(1));
         },
         QStringLiteral("Read again 6")},
    };
    auto expectLabelledAlone = [&](const QString& shown) {
        for (const LabelView& view : kLabelViews) {
            SCOPED_TRACE(view.name);
            const auto [every, byRow] = view.forms();
            const QStringList alone = loadAfresh(purchases, byRow);
            ASSERT_FALSE(alone.filter(QStringLiteral("|CLIENT:") + shown).isEmpty());
            // Twice: the second list is labelled from what the first kept.
            expectSameLines(loadAfresh(purchases, every), alone);
            expectSameLines(loadAfresh(purchases, every), alone);
        }
    };
    expectLabelledAlone(c5);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.make();
        expectLabelledAlone(change.shown);
    }
    listing::keysLabelledPerThread = perThread;
}

// A long list is ordered away from the window thread: in the order the window thread gives, for
// numbers (unreadable ones and failing computed cells among them), texts with accents and case,
// and reference labels, both ways; equal keys keep their row order. No list is kept, so that the
// second load of a request orders its own lines instead of taking the first one's.
TEST_P(EvaluatedListsAwayTest, OrdersALongListAsTheWindowThreadDoes) {
    const bool clients = QByteArray(GetParam().sheet) == "CLIENT";
    const QStringList columns =
        clients ? QStringList{"NAME", "TOTAL", "SHARE"} : QStringList{"AMOUNT", "TITLE", "CLIENT", "DOUBLE"};
    const int listedAway = listing::rowsListedAway;
    listing::linesKept = std::numeric_limits<qsizetype>::max();
    for (const QString& column : columns) {
        for (const bool ascending : {true, false}) {
            SCOPED_TRACE((column + (ascending ? QStringLiteral(" up") : QStringLiteral(" down"))).toStdString());
            LoadListOptions options;
            options.sort = true;
            options.sortColumnName = column;
            options.sortAscending = ascending;
            auto load = [&] {
                const std::optional<QString> sheet = QString::fromUtf8(GetParam().sheet);
                return waitTask(front->loadList(sheet, GetParam().view, QString(), Context::empty(), options),
                                std::chrono::minutes(2));
            };
            listing::rowsListedAway = std::numeric_limits<int>::max();
            const QStringList onTheWindow = listLines(load());
            listing::rowsListedAway = listedAway;
            expectSameLines(listLines(load()), onTheWindow);
        }
    }
}

// A list whose every computed column is a fold takes each row's folded values as they are, without
// evaluating the row (but a row whose value folded to nothing, a client without purchases for the
// first title): each client gets what its own row's evaluation gives.
TEST_P(EvaluatedListsAwayTest, ListsOfFoldsAloneGiveEachClientWhatItsOwnRowGives) {
    if (QByteArray(GetParam().sheet) != "CLIENT" || GetParam().view != -1) GTEST_SKIP() << "one list is enough";
    const FormDescriptor folds{"CLIENT", "Folds", "", "", {"NAME", "TOTAL", "BOUGHT", "MEAN", "FIRST"}, "", true};
    FormDescriptor byRow = folds;
    byRow.condition = QStringLiteral("1 = 1");
    const QStringList folded = loadAfresh(QStringLiteral("CLIENT"), folds);
    ASSERT_GT(folded.size(), kClients / 2);
    expectSameLines(folded, loadAfresh(QStringLiteral("CLIENT"), byRow));
}

// The folds read the purchases' amounts and the clients their keys name as an earlier fold over
// the same sheets left them, and a list takes the folds of every row a list of the same columns
// left (the list of every column, those made once the folder is read, made again before each
// change): each list of folds after a change of either sheet (an amount edited and the edit taken
// back, a purchase pointed elsewhere, removed or added, a client removed or added under a key
// purchases referenced, a sheet read again as a synchronisation does) gives what each row's own
// evaluation gives.
TEST_P(EvaluatedListsAwayTest, KeptFoldInputsFollowEveryChangeOfTheSheetsTheyWereMadeFrom) {
    if (QByteArray(GetParam().sheet) != "CLIENT" || GetParam().view != -1) GTEST_SKIP() << "one list is enough";
    const QString clients = QStringLiteral("CLIENT");
    const QString purchases = QStringLiteral("PURCHASE");
    const FormDescriptor folds{"CLIENT", "Folds", "", "", {"NAME", "TOTAL", "BOUGHT", "MEAN", "FIRST"}, "", true};
    FormDescriptor byRow = folds;
    byRow.condition = QStringLiteral("1 = 1");
    auto write = [&](const QString& sheet, RowValues row) { waitTask(front->modifyDatas(RowEdit::ofRow(sheet, row))); };
    auto create = [&](const QString& sheet, RowValues row) {
        waitTask(front->createDatas(RowEdit::ofRow(sheet, row), {}, false));
    };
    struct Change {
        const char* name;
        std::function<void()> make;
        // Whether the folds of the list of every column are made again before it.
        bool foldedBefore = false;
    };
    const std::vector<Change> changes = {
        {"an amount edited",
         [&] {
             write(purchases, cells({{"ID", kEdited}, {"AMOUNT", kEditedAfter}}));
         },
         true},
        {"the amount edit taken back",
         [&] {
             waitTask(front->restoreRowCells(purchases, cells({{"ID", kEdited}, {"AMOUNT", amountOf(42)}})));
         },
         true},
        {"a purchase pointed to a client nobody referenced",
         [&] {
             write(purchases, cells({{"ID", "P1"}, {"CLIENT", kLastClient}}));
         },
         true},
        {"a purchase removed", [&] { waitTask(front->removeData(purchases, QStringLiteral("P10"))); }, true},
        {"a purchase added",
         [&] {
             create(purchases,
                    cells({{"ID", "P99999"}, {"TITLE", "Late"}, {"AMOUNT", "77.25"}, {"CLIENT", kNextToLastClient}}));
         }},
        {"a client removed", [&] { waitTask(front->removeData(clients, QStringLiteral("C7"))); }},
        // Purchases referenced this key before any client had it.
        {"a client added under a key purchases referenced",
         [&] {
             create(clients, cells({{"ID", "C99999"}, {"NAME", QStringLiteral("Arrived")}}));
         }},
        {"the purchases read again, other amounts",
         [&] {
             SheetGrid rows;
             for (int i = 0; i < kPurchases; ++i)
                 rows << QStringList{QStringLiteral("P%1").arg(i), QStringLiteral("Again"), QString(),
                                     QString::number(i % 50), QStringLiteral("C%1").arg((i * 3) % kBuyers)};
             writeSheet(appDataFolder(), purchases, rows);
             waitTask(front->asyncStoreForTests()->_updaleLocalSheetDatas(purchases), std::chrono::minutes(1));
         },
         true},
    };
    // The list of every column, evaluated row by row through the same view with a condition.
    auto expectEveryColumnAlike = [&] {
        forget();
        const ListDatas every = waitTask(
            front->loadList(std::optional<QString>(clients), -1, QString(), Context::empty(), LoadListOptions()),
            std::chrono::minutes(2));
        FormDescriptor everyByRow = every.form;
        everyByRow.condition = QStringLiteral("1 = 1");
        expectSameLines(listLines(every), loadAfresh(clients, everyByRow));
    };
    // First, from the folds made once the folder was read (other lists keep their own in place).
    workerPool()->waitForDone();
    ASSERT_EQ(listing::listsFoldingAhead(), 0);
    expectEveryColumnAlike();
    const QStringList first = loadAfresh(clients, byRow);
    ASSERT_GT(first.size(), kClients / 2);
    // Twice: the second list takes the folds the first kept. Then other folds of the same
    // columns, from the numbers and rows the first kept.
    expectSameLines(loadAfresh(clients, folds), first);
    expectSameLines(loadAfresh(clients, folds), first);
    const FormDescriptor totals{"CLIENT", "Totals", "", "", {"NAME", "MEAN", "TOTAL"}, "", true};
    FormDescriptor totalsByRow = totals;
    totalsByRow.condition = QStringLiteral("1 = 1");
    expectSameLines(loadAfresh(clients, totals), loadAfresh(clients, totalsByRow));
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        if (change.foldedBefore) {
            listing::foldListsAheadOnceOpened(front->asyncStoreForTests());
            workerPool()->waitForDone();
        }
        change.make();
        if (change.foldedBefore) expectEveryColumnAlike();
        // Folded from what the list before kept of the sheet left unchanged, and kept anew.
        expectSameLines(loadAfresh(clients, folds), loadAfresh(clients, byRow));
    }
}

// A part of a walk that fails on its own thread (or on the caller's) hands its error to the
// caller once every part has run, instead of ending the application.
TEST(ListWalkParts, AFailingPartRaisesItsErrorOnceEveryPartHasRun) {
    for (const size_t failing : {size_t(0), size_t(2)}) {
        std::atomic<int> ran = 0;
        EXPECT_THROW(listing::runParts(4,
                                       [&](size_t p) {
                                           ++ran;
                                           if (p == failing) throw std::runtime_error("part failed");
                                       }),
                     std::runtime_error);
        EXPECT_EQ(ran, 4);
    }
}

// Counts its living instances, to tell an element made twice, or never let go of.
struct Counted {
    static inline std::atomic<int> living = 0;
    int value = -1;
    Counted() { ++living; }
    explicit Counted(int v) : value(v) { ++living; }
    Counted(const Counted& other) : value(other.value) { ++living; }
    ~Counted() { --living; }
};

// A list made by parts on their own threads holds each part's elements in order; when a part
// fails, what the others made is let go of and the error reaches the caller; a part that leaves a
// gap gives no list.
TEST(ListWalkParts, AListMadeInPartsHoldsEachPartsElementsOnceAndLetsThemGoOnFailure) {
    constexpr size_t kCount = 10;
    constexpr size_t kParts = 3;
    auto makeFrom = [](Counted* at, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) new (at + (i - from)) Counted(int(i));
    };
    {
        listing::ListMadeInParts<Counted> made(kCount, kParts);
        // Parts in reverse order, each its own range (the last shorter).
        listing::runParts(kParts, [&](size_t q) {
            const size_t p = kParts - 1 - q;
            made.make(p, std::min(kCount, p * 4), std::min(kCount, p * 4 + 4), makeFrom);
        });
        const QList<Counted> list = made.take();
        ASSERT_EQ(list.size(), qsizetype(kCount));
        for (qsizetype i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].value, int(i));
        EXPECT_EQ(Counted::living, int(kCount));
    }
    EXPECT_EQ(Counted::living, 0);
    for (const size_t failing : {size_t(0), size_t(2)}) {
        {
            listing::ListMadeInParts<Counted> made(kCount, kParts);
            EXPECT_THROW(listing::runParts(kParts,
                                           [&](size_t p) {
                                               if (p == failing) throw std::runtime_error("part failed");
                                               made.make(p, p * 4, std::min(kCount, p * 4 + 4), makeFrom);
                                           }),
                         std::runtime_error);
            EXPECT_THROW(made.take(), std::logic_error);
        }
        EXPECT_EQ(Counted::living, 0);
    }
    {
        listing::ListMadeInParts<Counted> made(kCount, 2);
        made.make(0, 0, 4, makeFrom);
        made.make(1, 5, kCount, makeFrom);
        EXPECT_THROW(made.take(), std::logic_error);
    }
    EXPECT_EQ(Counted::living, 0);
}

// A line's labels keep two entries in place and a row's computed values one, more in a block of
// their own: with none, one, two and three entries, each is found by its code
// (given as any text or as the shared code), in the order added; a copy is equal and apart from
// the original, a moved-from or cleared holder is empty and takes entries again.
TEST(ListLineEntries, HoldTheirEntriesInOrderWhereverTheyAreKept) {
    const QStringList codes = {QStringLiteral("CLIENT"), QString::fromUtf8("ÉTAPE"), QStringLiteral("SHOP")};
    for (int count = 0; count <= int(codes.size()); ++count) {
        SCOPED_TRACE(count);
        LineLabels labels;
        RowVirtualValues computed;
        for (int k = 0; k < count; ++k) {
            // A code made afresh (not the shared text) must find the same entry.
            const QString code = QString(codes[k].constData(), codes[k].size());
            labels.insert_or_assign(code, QStringLiteral("label %1").arg(k));
            if (k % 2) {
                computed.insert(sharedColumnCode(code), EvalValue::integer(k));
            } else {
                computed.insert(code, EvalValue::integer(k));
            }
            computed.insert(code, EvalValue::integer(-1));  // a code already there keeps its value
        }
        // The second insert_or_assign of a code replaces its label in place.
        if (count > 0) labels.insert_or_assign(sharedColumnCode(codes[0]), QStringLiteral("label 0"));
        auto expectHeld = [&](const LineLabels& held, const RowVirtualValues& values) {
            ASSERT_EQ(held.size(), size_t(count));
            ASSERT_EQ(values.size(), size_t(count));
            EXPECT_EQ(held.empty(), count == 0);
            EXPECT_EQ(values.isEmpty(), count == 0);
            int k = 0;
            for (const LineLabel& entry : held) {
                EXPECT_EQ(entry.code(), codes[k]);
                EXPECT_EQ(entry.label, QStringLiteral("label %1").arg(k));
                EXPECT_EQ(held.at(codes[k]), entry.label);
                const QString* byAddress = held.labelOf(sharedColumnCode(codes[k]));
                ASSERT_NE(byAddress, nullptr);
                EXPECT_EQ(*byAddress, entry.label);
                ++k;
            }
            k = 0;
            for (const RowVirtualValue& entry : values) {
                EXPECT_EQ(entry.code(), codes[k]);
                EXPECT_EQ(entry.value, EvalValue::integer(k));
                EXPECT_EQ(values.find(codes[k])->value, EvalValue::integer(k));
                ++k;
            }
            EXPECT_FALSE(held.contains(QStringLiteral("OTHER")));
            EXPECT_EQ(values.find(QStringLiteral("OTHER")), values.end());
        };
        expectHeld(labels, computed);

        LineLabels labelsCopy = labels;
        RowVirtualValues computedCopy = computed;
        EXPECT_EQ(labelsCopy, labels);
        EXPECT_EQ(computedCopy, computed);
        labelsCopy.insert_or_assign(QStringLiteral("OTHER"), QStringLiteral("more"));
        computedCopy.insert(QStringLiteral("OTHER"), EvalValue::integer(9));
        expectHeld(labels, computed);
        EXPECT_EQ(labelsCopy.at(QStringLiteral("OTHER")), QStringLiteral("more"));

        LineLabels moved = std::move(labelsCopy);
        RowVirtualValues movedValues = std::move(computedCopy);
        EXPECT_TRUE(labelsCopy.empty());
        EXPECT_TRUE(computedCopy.isEmpty());
        EXPECT_EQ(moved.size(), size_t(count + 1));
        EXPECT_EQ(movedValues.size(), size_t(count + 1));
        moved = labels;
        movedValues = computed;
        expectHeld(moved, movedValues);

        LineLabels swapped;
        swapped.swap(moved);
        EXPECT_TRUE(moved.empty());
        expectHeld(swapped, computed);
        swapped.clear();
        computed.clear();
        EXPECT_TRUE(swapped.empty());
        EXPECT_TRUE(computed.isEmpty());
        swapped[QStringLiteral("SHOP")] = QStringLiteral("again");
        EXPECT_EQ(swapped.size(), 1u);
        EXPECT_EQ(swapped.at(QStringLiteral("SHOP")), QStringLiteral("again"));
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, EvaluatedListsAwayTest,
                         ::testing::Values(Case{"OwnRow", "PURCHASE", -1}, Case{"CrossSheetSum", "CLIENT", -1},
                                           Case{"Condition", "PURCHASE", 0}, Case{"ConditionOverASum", "CLIENT", 0}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace evaluated_lists_away_test
}  // namespace gridlark::test

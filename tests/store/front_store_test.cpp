/*
 * Checks what the front store gives its readers: lists with conditions, sorting, parent filters
 * and searches, labels that follow references, suggestions for reference fields, and expressions
 * evaluated on a row. Apart from a long search test that builds its list by hand, the tests use a
 * store over a local fixture folder and a fake service, wait for its coroutines with waitTask and
 * compare the results. Expected keys and labels rest on the fixture's rows, so a change to that
 * data can move many cases at once.
 */
#include "model/eval_value.h"
#include "filters/eval_variables.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "store/front/unimplemented_operation_error.h"
#include "store/view_lists/list_search.h"
#include "store/view_lists/reference_labels.h"
#include "platform/environment.h"
#include "store_fixture.h"
#include "support/store_parts.h"

#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>

namespace front_store_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Keeps the order of the lines, so a comparison with it checks sorting as well as selection.
QStringList ids(const ListDatas& list) {
    QStringList out;
    for (const FilteredLine& line : list.lines) out << line.id;
    return out;
}

// A context made of a single row, the one a view is opened from.
Context parent(const QString& sheet, const QString& key) { return Context{sheet, key}; }

}  // namespace

class FrontStoreTest : public StoreFixture {};

// A front store built on the service alone has no spreadsheet. Reads then fail with an exception
// of their own, while getState and repeated stops go through without one.
TEST_F(FrontStoreTest, WithoutSpreadsheetReadsFailAndLifeCallsDoNothing) {
    FrontStore none(back);
    // Written out instead of EXPECT_THROW because the message is checked too; FAIL covers the case
    // where nothing is thrown.
    try {
        waitTask(none.getMetadatas());
        FAIL() << "expected an error";
    } catch (const UnimplementedOperationError& e) {
        EXPECT_EQ(e.toString(), QStringLiteral("No spreadsheet defined"));
    }
    EXPECT_THROW(waitTask(none.loadList(QStringLiteral("TASKS"), -1, QString(), Context::empty())),
                 UnimplementedOperationError);
    EXPECT_THROW(none.getDatas(QStringLiteral("TASKS")), UnimplementedOperationError);
    EXPECT_FALSE(none.getState().error);
    waitTask(none.stop());
    waitTask(none.stop());
    // Spreadsheet lists ask the service only while it can be reached.
    EXPECT_TRUE(waitTask(none.allFileList()).isEmpty());
    // The empty list came without asking the service. Once that is marked available, the same call
    // reaches it and gives one file.
    EXPECT_TRUE(back->calls.isEmpty());
    back->available = true;
    EXPECT_EQ(waitTask(none.allFileList()).size(), 1);
}

// Opening reads the sheets from the local folder and lays the queued writes over them before a
// reader sees the rows.
TEST_F(FrontStoreTest, OpensTheLocalFolderWithQueuedWritesApplied) {
    open();
    auto metadatas = waitTask(front->getMetadatas());
    EXPECT_EQ(metadatas->descriptors.size(), 3u);
    EXPECT_EQ(waitTask(front->getForms()).size(), 1);

    // A plain call, not a task: it does not wait, so the sheet has to be loaded already.
    auto tasks = front->getDatas(QStringLiteral("TASKS"));
    QStringList keys;
    for (const SheetRow& row : tasks->datas) keys << row.at(QStringLiteral("ID")).rawValue();
    // The row without key is dropped; the queued creation comes last.
    EXPECT_EQ(keys, (QStringList{"T1", "T2", "T3", "T4", "T5"}));
    auto projects = front->getDatas(QStringLiteral("PROJECTS"));
    const SheetRow* p2 = projects->getDataByPrimaryKey(QStringLiteral("P2"));
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->at(QStringLiteral("NAME")).rawValue(), QStringLiteral("Zenith"));
    // A sheet read from the folder, with no revision from the service yet, is marked "local".
    EXPECT_EQ(test::StoreParts::sheetCache(*front->asyncStoreForTests()).entries().at(QStringLiteral("TASKS")).revision,
              QStringLiteral("local"));
}

TEST_F(FrontStoreTest, ListsViewsWithConditionsParentFiltersAndSorting) {
    open();
    // sheet and index choose the view, with no sheet standing for a main view; context is the row
    // it is opened from.
    struct Case {
        const char* name;
        std::optional<QString> sheet;
        int index;
        Context context;
        QStringList expected;
    };
    const QString tasks = QStringLiteral("TASKS");
    const QString projects = QStringLiteral("PROJECTS");
    const std::vector<Case> cases = {
        {"condition on a virtual column, sorted by the view's column descending", projects, 0, {}, {"P'3", "P1"}},
        {"parent filter keeps the children of the context row, by title",
         tasks,
         0,
         parent(projects, QStringLiteral("P1")),
         {"T2", "T1", "T5"}},
        {"a parent key holding a quote", tasks, 0, parent(projects, QStringLiteral("P'3")), {"T3"}},
        {"a view without reference path opened with a context row lists nothing",
         tasks,
         1,
         parent(projects, QStringLiteral("P1")),
         {}},
        {"the same view without context lists what its condition keeps, by its first column",
         tasks,
         1,
         {},
         {"T2", "T1", "T4", "T5", "T3"}},
        {"a main view never gets a parent filter",
         std::nullopt,
         0,
         parent(projects, QStringLiteral("P2")),
         {"T1", "T4", "T5", "T3"}},
    };
    // No sort column is named, so the order comes from the view itself.
    LoadListOptions sorted;
    sorted.sort = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ListDatas list = waitTask(front->loadList(c.sheet, c.index, QString(), c.context, sorted));
        EXPECT_EQ(ids(list), c.expected);
        // One case expects no lines at all; this makes sure that a failed condition is not the
        // reason.
        EXPECT_FALSE(list.conditionError.has_value());
    }

    const ListDatas big = waitTask(front->loadList(projects, 0, QString(), {}, sorted));
    // P1 comes second in the descending list. Its budget of 1,500.00 goes with the virtual value
    // 3000, and its client C1 has a label to be shown in place of the key.
    ASSERT_EQ(big.lines.size(), 2);
    EXPECT_EQ(big.lines[1].values.at(QStringLiteral("DOUBLE")).rawValue(), QStringLiteral("3000"));
    EXPECT_EQ(big.lines[1].referenceLabels.at(QStringLiteral("CLIENT")), QStringLiteral("Acme Apollo / #C1"));
    EXPECT_EQ(big.form.label, QStringLiteral("Big"));
    // An index past the sheet's views is an error, not an empty list.
    EXPECT_THROW(waitTask(front->loadList(projects, 5, QString(), {})), StoreViewException);
}

// In these conditions #TASKS stands for the tasks that refer to the project being tested, so
// COUNT(#TASKS) >= 2 keeps a project with two tasks or more. In the third case P1, named Apollo,
// is barred by the second half whatever its count.
TEST_F(FrontStoreTest, ConditionsReachTheRowsThatReferenceEachListedRow) {
    open();
    // Requests from the listed row start at its key, which the condition does not name.
    struct Case {
        QString condition;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("COUNT(#TASKS) >= 2"), {"P1"}},
        {QStringLiteral("SUM(#TASKS.HOURS) > 5"), {"P1", "P'3"}},
        {QStringLiteral("COUNT(#TASKS, #TASKS.HOURS > 2) = 1 AND NAME <> 'Apollo'"), {"P'3"}},
        // Arithmetic over a text gives no value, which no condition keeps, and fails nothing.
        {QStringLiteral("NAME * 2 = 1"), {}},
        {QStringLiteral("COUNT(#TASKS, #TASKS.HOURS * #TASKS.TITLE = 1) = 0"), {"P1", "P2", "P'3", "P4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition.toStdString());
        FormDescriptor view;
        view.sheetName = QStringLiteral("PROJECTS");
        view.condition = c.condition;
        view.columns = QStringList{QStringLiteral("NAME")};
        LoadListOptions options;
        // Takes the place of the stored view 0, so conditions can be tried without adding views to
        // the fixture.
        options.overrideForm = view;
        const ListDatas list = waitTask(front->loadList(QStringLiteral("PROJECTS"), 0, QString(), {}, options));
        EXPECT_FALSE(list.conditionError.has_value());
        EXPECT_EQ(ids(list), c.expected);
    }
}

TEST_F(FrontStoreTest, UnreadableConditionListsNothingAndSaysWhy) {
    open();
    // View 1 of this sheet holds a condition that cannot be read. Loading does not throw: the list
    // comes back empty with the reason in conditionError, which a caller has to look at to tell
    // this from a list without matches.
    const ListDatas broken = waitTask(front->loadList(QStringLiteral("PROJECTS"), 1, QString(), {}));
    EXPECT_TRUE(broken.lines.isEmpty());
    ASSERT_TRUE(broken.conditionError.has_value());
    EXPECT_FALSE(broken.conditionError->isEmpty());
}

// Each search runs twice, once as part of loading and once over a list loaded whole, and both must
// agree. A word may be part of a shown text and in another case: "  DRAW    pla " becomes two
// words that T1 satisfies, and the outer and doubled blanks add no empty word.
TEST_F(FrontStoreTest, SearchMatchesEveryWordInShownTextsAndLabels) {
    open();
    struct Case {
        QString search;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("  DRAW    pla "), {"T1"}},
        {QStringLiteral("mercury"), {"T3"}},  // through the project's label
        {QStringLiteral("acme steel"), {"T2"}},
        // Any white space separates words, a no-break space pasted into the box included.
        {QString::fromUtf8("acme\u00A0steel"), {"T2"}},
        {QString::fromUtf8("\tdraw\u2003\u00A0pla\n"), {"T1"}},
        {QStringLiteral("nothing-like-this"), {}},
    };
    // The same words over a loaded list, as the user types, give the same lines.
    const ListDatas all = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        EXPECT_EQ(ids(waitTask(front->loadList(QStringLiteral("TASKS"), -1, c.search, {}))), c.expected);
        QStringList typed;
        // searchLines gives positions in the list, not keys, so they are turned into ids for the
        // comparison.
        for (int position : FrontStore::searchLines(all, c.search)) typed << all.lines[position].id;
        EXPECT_EQ(typed, c.expected);
    }
}

// Adds a sort column to the same two ways of searching: a search drops lines but must leave the
// others in sorted order. Numbers are matched as shown, so "1,500.00" finds P1, and words may come
// from different columns of one row, as "MERCURY 24000" takes a name and a virtual value.
TEST_F(FrontStoreTest, SearchOverSortedListsReadsShownNumbersAndFoldsCase) {
    open();
    struct Case {
        QString sheet;
        QString sortColumn;
        QString search;
        QStringList expected;  // in the list's order
    };
    const std::vector<Case> cases = {
        {QStringLiteral("PROJECTS"), QStringLiteral("BUDGET"), QStringLiteral("1,500.00"), {"P1"}},
        {QStringLiteral("PROJECTS"),
         QStringLiteral("BUDGET"),
         QStringLiteral("MERCURY 24000"),
         {"P'3"}},  // a virtual value
        {QStringLiteral("PROJECTS"), QStringLiteral("BUDGET"), QStringLiteral("acme"), {"P1", "P'3"}},  // a label
        {QStringLiteral("PROJECTS"), QStringLiteral("NAME"), QStringLiteral("e"), {"P1", "P'3", "P2"}},
        {QStringLiteral("CLIENTS"), QStringLiteral("NAME"), QString::fromUtf8("ĆORP"), {"C3"}},
        {QStringLiteral("CLIENTS"), QStringLiteral("NAME"), QString::fromUtf8("ćorp nice"), {"C3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.sheet + QLatin1Char(' ') + c.search).toStdString());
        LoadListOptions sorted;
        sorted.sort = true;
        sorted.sortColumnName = c.sortColumn;
        EXPECT_EQ(ids(waitTask(front->loadList(c.sheet, -1, c.search, {}, sorted))), c.expected);
        // A list loaded whole and searched as the user types gives the same lines.
        const ListDatas all = waitTask(front->loadList(c.sheet, -1, QString(), {}, sorted));
        QStringList typed;
        for (int position : FrontStore::searchLines(all, c.search)) typed << all.lines[position].id;
        EXPECT_EQ(typed, c.expected);
    }
}

// A long list, read by several threads, against the plain reading of each line's shown texts.
TEST(FrontStoreSearch, LongListsKeepTheLinesThatShowEveryWord) {
    // Dates are shown in the locale's form, which the search "09/03/2024" relies on to find 9
    // March.
    setDeviceLocale(QStringLiteral("fr"));
    // A null descriptor is replaced by a plain TypeSpecificDescriptor, so a column without a
    // format of its own can be made with nullptr.
    auto column = [](const char* code, const char* type, TypeDescriptorPtr descriptor) {
        return PersistentColumnDescriptor(QString::fromLatin1(code), QString::fromLatin1(type),
                                          descriptor ? descriptor : std::make_shared<TypeSpecificDescriptor>(),
                                          QString::fromLatin1(code), QString(), false, false, false, false);
    };
    ListDatas list;
    for (const auto& c :
         {column("ID", "STRING", nullptr), column("NAME", "STRING", nullptr),
          column("AMOUNT", "NUMBER", std::make_shared<NumberFormatDescriptor>("#,##0.00")),
          column("CLIENT", "REFERENCE", nullptr), column("WHEN", "DATE", std::make_shared<DateSpecificDescriptor>())})
        list.columns.insert({c.columnCode, c});
    // ID is a column of the list but not of the form, so its number is not a shown text and must
    // not match; the plain reading below leaves it out too.
    list.form.columns = QStringList{"NAME", "AMOUNT", "CLIENT", "WHEN"};
    const QStringList names = {QString::fromUtf8("Étude"),
                               QString::fromUtf8("ÉCOLE du Nord"),
                               "Road",
                               QString::fromUtf8("ΣΟΦΊΑ"),
                               "",
                               "Harbour"};
    // The fixed seed gives the same amounts and the same shuffle on each run, so a failure can be
    // repeated.
    QRandomGenerator random(7);
    // The odd cases come at different periods: cells reversed on multiples of 7, no NAME cell on
    // 11, an amount that is no number on 17, an empty date on 5. An ordinary line such as i = 8
    // gets "Road8", client C8 and 2024-03-09.
    for (int i = 0; i < 20'000; ++i) {
        FilteredLine& line = list.lines.emplace_back();
        QStringList order = {"ID", "NAME", "AMOUNT", "CLIENT", "WHEN"};
        if (i % 7 == 0) std::reverse(order.begin(), order.end());  // cells in another order
        for (const QString& code : order) {
            QString raw;
            if (code == "ID")
                raw = QString::number(i);
            else if (code == "NAME")
                raw = names[i % names.size()] + QString::number(i % 13);
            else if (code == "AMOUNT")
                raw = i % 17 == 0 ? QStringLiteral("abc")
                                  : QLocale(QLocale::English).toString(random.bounded(10'000'000) / 100.0, 'f', 2);
            else if (code == "CLIENT")
                raw = QStringLiteral("C%1").arg(i % 50);
            else
                raw = i % 5 == 0 ? QString() : QStringLiteral("2024-03-%1").arg(1 + i % 28, 2, 10, QLatin1Char('0'));
            if (code == "NAME" && i % 11 == 0) continue;  // no cell
            // The value is given the address of the column inside the list's own map, so the
            // columns have to be in place before the lines are built.
            line.values.insert({code, UIValue::fromRawValue(raw, &list.columns.at(code))});
        }
        // This label is the text shown for CLIENT; the key, such as C8, goes into no haystack.
        line.referenceLabels.insert("CLIENT", QString::fromUtf8("Client É%1").arg(i % 50));
        line.id = QString::number(i);
    }
    // Shuffles from the end, swapping position i with one from 0 to i, since bounded() leaves out
    // its upper limit. Afterwards a line's id no longer tells its position, so a search that
    // returned ids in place of positions would fail.
    for (qsizetype i = list.lines.size() - 1; i > 0; --i) swap(list.lines[i], list.lines[random.bounded(i + 1)]);

    // One joined text per line, at the line's own index, so an index that matches is the position
    // searchLines should return.
    std::vector<QString> haystacks;
    for (const FilteredLine& line : list.lines) {
        QStringList texts;
        // Looked up with find because a line whose id is a multiple of 11 has no NAME cell, and
        // at() would throw for it.
        if (auto name = line.values.find("NAME"); name != line.values.end())
            texts << name->second.clone().getFormattedValue().text;
        // Formatted on a copy, so the list that searchLines reads afterwards is as it was built.
        texts << line.values.at("AMOUNT").clone().getFormattedValue().text << line.referenceLabels.at("CLIENT")
              << line.values.at("WHEN").clone().getFormattedValue().text;
        haystacks.push_back(ListSearch::haystack(texts));
    }
    for (const QString& search : {QString::fromUtf8("é"), QStringLiteral("\u00E9cole 3"), QString::fromUtf8("ÉCOLE 3"),
                                  QString::fromUtf8("σοφ"), QStringLiteral("client é1"), QStringLiteral("09/03/2024"),
                                  QStringLiteral("abc"), QStringLiteral("road 5 ,5"), QString()}) {
        SCOPED_TRACE(search.toStdString());
        const QStringList words = ListSearch::words(search);
        std::vector<int> expected;
        // Positions are collected in rising order and compared as a sequence, so the result has to
        // follow the list however the work was shared out. A search without words keeps the whole
        // list.
        for (int i = 0; i < int(haystacks.size()); ++i)
            if (words.isEmpty() || ListSearch::matches(haystacks[size_t(i)], words)) expected.push_back(i);
        EXPECT_EQ(FrontStore::searchLines(list, search), expected);
    }
    // The locale outlives this test, so it is set to English for those that follow.
    setDeviceLocale(QStringLiteral("en"));
}

TEST_F(FrontStoreTest, AllColumnsListsComputeVirtualsAndSortGroupedNumbersByValue) {
    open();
    LoadListOptions byBudget;
    byBudget.sort = true;
    byBudget.sortColumnName = QStringLiteral("BUDGET");
    // Index -1 stands for the whole sheet with its columns, the virtual one included, rather than
    // for one of its views.
    const ListDatas all = waitTask(front->loadList(QStringLiteral("PROJECTS"), -1, QString(), {}, byBudget));
    // "1,500.00" reads as 1500 with the column's format, an empty budget as 0.
    EXPECT_EQ(ids(all), (QStringList{"P4", "P2", "P1", "P'3"}));
    EXPECT_EQ(all.lines[3].values.at(QStringLiteral("DOUBLE")).rawValue(), QStringLiteral("24000"));
    EXPECT_EQ(all.form.columns, (QStringList{"ID", "NAME", "CLIENT", "BUDGET", "START", "DOUBLE"}));

    // Listing computed the virtual values and kept them in the sheet; loading any sheet forgets them.
    auto datas = front->getDatas(QStringLiteral("PROJECTS"));
    ASSERT_EQ(datas->virtualValues.size(), 4);
    EXPECT_TRUE(datas->virtualValues[0].contains(QStringLiteral("DOUBLE")));
    // Loads another sheet, and PROJECTS still loses its virtual values. The pointer taken before
    // the load is enough to see it, as the same object is emptied.
    waitTask(front->asyncStoreForTests()->_updaleLocalSheetDatas(QStringLiteral("CLIENTS")));
    EXPECT_TRUE(datas->virtualValues.isEmpty());

    // A view without condition nor virtual columns shows empty virtual values.
    FormDescriptor plain;
    plain.sheetName = QStringLiteral("PROJECTS");
    plain.columns = QStringList{QStringLiteral("NAME")};
    LoadListOptions options;
    options.overrideForm = plain;
    const ListDatas names = waitTask(front->loadList(QStringLiteral("PROJECTS"), 0, QString(), {}, options));
    // Asserted so that the loop below cannot pass on an empty list. DOUBLE still has a cell in
    // these lines, an empty one, though the view does not show it.
    ASSERT_EQ(names.lines.size(), 4);
    for (const FilteredLine& line : names.lines)
        EXPECT_TRUE(line.values.at(QStringLiteral("DOUBLE")).rawValue().isEmpty());
}

// The row is picked by its key, and a quote within the key, as in P'3, must not break that. P1 is
// the ordinary case beside it.
TEST_F(FrontStoreTest, SingleRowListQuotesTheKey) {
    open();
    for (const QString& key : {QStringLiteral("P'3"), QStringLiteral("P1")}) {
        const ListDatas one = waitTask(front->loadListForSingleRow(QStringLiteral("PROJECTS"), key));
        EXPECT_EQ(ids(one), QStringList{key});
        EXPECT_EQ(one.form.label, QStringLiteral("Single row"));
    }
    // One list per sheet, found by sheet name; the five tasks include T5, which comes from the
    // queued creation.
    const auto edition = waitTask(front->loadListForEdition());
    EXPECT_EQ(edition.size(), 3u);
    EXPECT_EQ(edition.at(QStringLiteral("TASKS")).lines.size(), 5);
}

// A label joins the row's label columns and puts the label of the referenced row in place of its
// key. For P1 that is "Apollo", then client C1, "Acme", whose main project is P1 again. A row
// already met is written as # and its key, which ends the loop with "Apollo / Acme #P1".
TEST_F(FrontStoreTest, ReferenceLabelsFollowReferencesAndStopAtRowsMetAgain) {
    open();
    struct Case {
        QString sheet;
        QString key;
        QString label;
    };
    // A row or sheet that does not exist reads "-", while an empty key gives an empty text. P4
    // does exist, and since its client C9 does not, that key is what its label shows.
    const std::vector<Case> cases = {
        {QStringLiteral("PROJECTS"), QStringLiteral("P2"), QStringLiteral("Zenith / Bolt")},
        {QStringLiteral("PROJECTS"), QStringLiteral("P1"), QStringLiteral("Apollo / Acme #P1")},
        {QStringLiteral("CLIENTS"), QStringLiteral("C1"), QStringLiteral("Acme Apollo / #C1")},
        {QStringLiteral("PROJECTS"), QStringLiteral("P'3"), QStringLiteral("Mercury / Acme Apollo / #C1")},
        {QStringLiteral("PROJECTS"), QStringLiteral("P4"), QStringLiteral("#C9")},  // client not found
        {QStringLiteral("PROJECTS"), QStringLiteral("P9"), QStringLiteral("-")},
        {QStringLiteral("NOPE"), QStringLiteral("P1"), QStringLiteral("-")},
        {QStringLiteral("PROJECTS"), QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.sheet + QLatin1Char(' ') + c.key).toStdString());
        EXPECT_EQ(waitTask(front->getReferenceLabel(c.sheet, c.key)), c.label);
    }
    // The keys of a sheet labelled together, as a list labels every key its rows reference: each
    // its own label, chains and rows met again included.
    ReferenceLabels labels(waitTask(front->getMetadatas()),
                           [&](const QString& sheet) { return front->getDatas(sheet); });
    for (const QString& sheet : {QStringLiteral("PROJECTS"), QStringLiteral("CLIENTS"), QStringLiteral("NOPE")}) {
        // labelEach works in place: it is given the keys and leaves a label where each key was,
        // which is why keys is compared with the labels afterwards.
        std::vector<QString> keys;
        QStringList expected;
        for (const auto& c : cases) {
            if (c.sheet != sheet) continue;
            keys.push_back(c.key);
            expected << c.label;
        }
        labels.labelEach(sheet, keys);
        EXPECT_EQ(QStringList(keys.begin(), keys.end()), expected) << sheet.toStdString();
    }
}

// getLabelInternal takes the columns to leave out and the rows counted as met, the latter written
// as sheet name, blank and key. With "CLIENTS C1" met from the start, the client is not followed
// and P1 reads "Apollo / #C1". With no label column left, the row's own key becomes the label.
TEST_F(FrontStoreTest, RowLabelsLeaveOutExcludedColumnsAndFollowOnlyUnvisitedRows) {
    open();
    auto projects = front->getDatas(QStringLiteral("PROJECTS"));
    // P1 is in the fixture, so the optional is read without a check.
    const int p1 = *projects->getIndiceByPrimaryKey(QStringLiteral("P1"));
    const QString separator = QStringLiteral(" / ");
    struct Case {
        const char* name;
        QSet<QString> exclude;
        QSet<QString> visited;
        QString label;
    };
    const std::vector<Case> cases = {
        // The row itself is not on the chain: its client's main project leads back to it once.
        {"nothing excluded or visited", {}, {}, QStringLiteral("Apollo / Acme Apollo / #C1")},
        {"the reference column left out", {QStringLiteral("CLIENT")}, {}, QStringLiteral("Apollo")},
        {"the text column left out", {QStringLiteral("NAME")}, {}, QStringLiteral("Acme Apollo / #C1")},
        {"a referenced row already on the chain", {}, {QStringLiteral("CLIENTS C1")}, QStringLiteral("Apollo / #C1")},
        {"every label column left out", {QStringLiteral("NAME"), QStringLiteral("CLIENT")}, {}, QStringLiteral("#P1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(waitTask(front->getLabelInternal(projects, p1, separator, c.exclude, c.visited)), c.label);
    }

    auto clients = waitTask(front->loadDescriptor(QStringLiteral("CLIENTS")));
    auto clientRows = front->getDatas(QStringLiteral("CLIENTS"));
    // An empty reference adds nothing; a key that is not there has no label.
    EXPECT_EQ(waitTask(front->getReferenceLabelInternal(clients, clientRows, QStringLiteral("C2"), {})),
              QStringLiteral("Bolt"));
    // Here a row that does not exist gives nullopt, where getReferenceLabel answers "-", so a
    // caller can tell it from a real label.
    EXPECT_EQ(waitTask(front->getReferenceLabelInternal(clients, clientRows, QStringLiteral("C9"), {})), std::nullopt);
}

TEST_F(FrontStoreTest, SuggestionsLeaveOutTakenAndLinkedRows) {
    open();
    SuggestionsRequest editing;
    editing.sourceSheet = QStringLiteral("PROJECTS");
    editing.sourceColumn = QStringLiteral("CLIENT");
    editing.rowKey = QStringLiteral("P2");
    editing.rowValues =
        RowValues{{QStringLiteral("ID"), QStringLiteral("P2")}, {QStringLiteral("CLIENT"), QStringLiteral("C2")}};
    // The client is unique per project: C1 is taken by other projects, C2 stays for the row
    // being edited.
    auto items = waitTask(front->getSuggestions(QStringLiteral("CLIENTS"), editing));
    QStringList keys;
    for (const auto& item : items) keys << item.id;
    EXPECT_EQ(keys, (QStringList{"C2", "C3"}));
    EXPECT_EQ(items[1].label, QStringLiteral("Ćorp"));

    // The other direction: the parent P2 is given, and rows of CLIENTS are sought whose MAIN could
    // be set to it.
    SuggestionsRequest linking;
    linking.linkColumn = QStringLiteral("MAIN");
    linking.parentRowKey = QStringLiteral("P2");
    keys.clear();
    for (const auto& item : waitTask(front->getSuggestions(QStringLiteral("CLIENTS"), linking))) keys << item.id;
    EXPECT_EQ(keys, (QStringList{"C2", "C3"}));  // C1 already has a main project

    // An unknown sheet gives no suggestions instead of an exception.
    EXPECT_TRUE(waitTask(front->getSuggestions(QStringLiteral("NOPE"))).isEmpty());
}

TEST_F(FrontStoreTest, EvaluatesExpressionsOnARowWithItsContext) {
    open();
    auto tasks = front->getDatas(QStringLiteral("TASKS"));
    // Holds the values of the first task, whose 3 hours give 6 in the next check.
    EvalVariables variables = waitTask(front->prepareVariables(tasks, QStringLiteral("TASKS"), 0));
    EXPECT_EQ(front->evalExpression(QStringLiteral("HOURS * 2"), variables, {}).asDouble(), 6.0);
    // CURRENT takes the key from the context passed in, not from the row's variables, and the
    // quote in it comes through unchanged.
    EXPECT_EQ(front->evalExpression(QStringLiteral("CURRENT('PROJECTS')"), variables,
                                    parent(QStringLiteral("PROJECTS"), QStringLiteral("P'3"))),
              EvalValue::text(QStringLiteral("P'3")));
    // A text that does not parse gives no value.
    EXPECT_TRUE(front->evalExpression(QStringLiteral("HOURS = = 2"), variables, {}).isNone());
}

// Sites, their rooms, and inspections that name a site and a room of that site.
class PairedReferencesTest : public StoreFixture {
protected:
    // Points the fixture at another folder, so these tests run on sheets of their own and not on
    // the projects, clients and tasks used above.
    QString fixtureFolder() const override { return QStringLiteral("store/pairs"); }
};

// The site that limits the rooms can come from the row's values or from the context; with neither,
// rooms of both sites are offered. Suggestions follow the labels, Attic, Hall, Lab, and not the
// keys. The third member of an item is the done mark, set here for R1.
TEST_F(PairedReferencesTest, SuggestionsKeepRoomsOfTheChosenSiteAndFlagDoneRows) {
    open();
    struct Case {
        const char* name;
        RowValues rowValues;
        Context context;
        QList<FormSuggestionItem> expected;
    };
    const std::vector<Case> cases = {
        {"the row's site narrows the rooms; only a valid date marks a room done",
         {{QStringLiteral("SITE"), QStringLiteral("S1")}},
         {},
         {{"R2", "Hall", false}, {"R1", "Lab", true}}},
        {"another site", {{QStringLiteral("SITE"), QStringLiteral("S2")}}, {}, {{"R3", "Attic", false}}},
        {"the context row of an ancestor sheet narrows them too",
         {},
         parent(QStringLiteral("SITES"), QStringLiteral("S2")),
         {{"R3", "Attic", false}}},
        {"nothing to pair with", {}, {}, {{"R3", "Attic", false}, {"R2", "Hall", false}, {"R1", "Lab", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SuggestionsRequest request;
        request.sourceSheet = QStringLiteral("INSPECTIONS");
        request.sourceColumn = QStringLiteral("ROOM");
        request.rowValues = c.rowValues;
        request.context = c.context;
        EXPECT_EQ(waitTask(front->getSuggestions(QStringLiteral("ROOMS"), request)), c.expected);
    }
    // Tells by which columns another one is narrowed: the choice of SITE limits ROOM.
    const auto drivers = waitTask(front->referencePairDrivers(QStringLiteral("INSPECTIONS")));
    ASSERT_TRUE(drivers.contains(QStringLiteral("ROOM")));
    EXPECT_EQ(drivers.at(QStringLiteral("ROOM")), QStringList{QStringLiteral("SITE")});
}

// Linking existing inspections to a parent row keeps those whose other reference still pairs with
// the parent: an inspection of one site is not linked to a room of another, and one with no other
// reference pairs with any parent. Rows sharing the same other reference are answered alike.
TEST_F(PairedReferencesTest, LinkingExistingRowsKeepsOnlyThoseThatStillPair) {
    open();
    const QString inspections = QStringLiteral("INSPECTIONS");
    const std::vector<std::pair<const char*, const char*>> added = {{"S1", ""}, {"S2", ""}, {"", ""},  {"", "R3"},
                                                                    {"", "R1"}, {"S1", ""}, {"S2", ""}};
    // I1 is in the fixture already, so the first added row becomes I2.
    int n = 1;
    for (const auto& [site, room] : added) {
        RowValues row{{QStringLiteral("ID"), QStringLiteral("I%1").arg(++n)}};
        row.insert_or_assign(QStringLiteral("SITE"), QString::fromLatin1(site));
        row.insert_or_assign(QStringLiteral("ROOM"), QString::fromLatin1(room));
        // Waited for one at a time, so the rows are created in the order of their keys.
        waitTask(front->createDatas(RowEdit::ofRow(inspections, row), {}, false));
    }
    // I2 S1 -, I3 S2 -, I4 - -, I5 - R3 (of S2), I6 - R1 (of S1), I7 S1 -, I8 S2 -; I1 S1 R1.
    struct Case {
        const char* name;
        QString linkColumn;
        QString parent;
        QStringList keys;
    };
    // Rows that already have a value in the link column are not offered, so I5 and I6 are left out
    // for ROOM. For SITE and S2, I5 stays since its room R3 is in S2, I6 drops out since R1 is in
    // S1, and I4 has no room that could disagree.
    const std::vector<Case> cases = {
        {"rooms of the first site", QStringLiteral("ROOM"), QStringLiteral("R1"), {"I2", "I4", "I7"}},
        {"a room of the second site", QStringLiteral("ROOM"), QStringLiteral("R3"), {"I3", "I4", "I8"}},
        {"a site, through the inspections' rooms", QStringLiteral("SITE"), QStringLiteral("S2"), {"I4", "I5"}},
        {"the other site", QStringLiteral("SITE"), QStringLiteral("S1"), {"I4", "I6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuggestionsRequest request;
        request.linkColumn = c.linkColumn;
        request.parentRowKey = c.parent;
        QList<FormSuggestionItem> expected;
        // The label is asked from the store itself, so this test checks which rows are offered and
        // in what order, not how they are worded.
        for (const QString& key : c.keys)
            expected.append(FormSuggestionItem{key, waitTask(front->getReferenceLabel(inspections, key)), false});
        EXPECT_EQ(waitTask(front->getSuggestions(inspections, request)), expected);
    }
}

}  // namespace front_store_test

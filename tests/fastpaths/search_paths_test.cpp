// The search paths that keep what they built for the next keystroke (a view list's whole list
// and its search texts, a reference field's lower-cased labels) must find exactly the lines and
// values that searching each line's shown texts plainly finds, also after the rows changed.
#include "tasks_folder.h"

#include "store/front/front_store_list_search.h"
#include "store/front/front_store_lists_parts.h"
#include "store/front/list_word_scan.h"
#include "platform/worker_pool.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>

namespace gridlark::test {
namespace search_paths_test {

// The tests that search most list a third of the folder's tasks, with the sizes from which a list
// is walked away from the window thread and kept for the next keystrokes lowered to match: their
// lists cross both as the folder's tasks cross the sizes the application uses.
constexpr int kFewerTasks = 1000;

class SearchPathsTest : public TasksFolderTest {
protected:
    // The store opened again over the tasks given, with the schema given.
    void reopenWithTasks(const MetaDatas& schema, const SheetGrid& tasks);
    // The store opened again over the tasks given, with the computed columns of computedTasksSchema.
    void reopenWithComputedTasks(const SheetGrid& tasks);
    // Nothing kept, nothing computed: the next search is a first one.
    void forgetSearches() {
        workerPool()->waitForDone();
        for (int i = 0; i < 6000 && (listing::wholeListsFollowing() > 0 || listing::foundLinesKept() > 0); ++i)
            processEventsFor(std::chrono::milliseconds(1));
        ASSERT_EQ(listing::wholeListsFollowing(), 0);
        ASSERT_EQ(listing::foundLinesKept(), 0);
        front->asyncStoreForTests()->_clearVirtualColumns();
    }
};

// Keystrokes of one search and then others, over a view (condition, sort, computed column,
// labels) and the all-columns list, with the whole list kept by a load that prepared its search
// and without; then after a task changed and after a client's name (a label) changed.
TEST_F(SearchPathsTest, SearchedListsHoldTheLinesAndValuesOfTheWholeListThatShowEveryWord) {
    const ListSizesLowered lowered;
    reopenWithTasks(tasksSchema(), tasksGrid(kFewerTasks));
    const QStringList searches = {
        QStringLiteral("c"),
        QString::fromUtf8("cr"),
        QString::fromUtf8("crè"),
        QString::fromUtf8("CRÈME"),           // narrowing, case
        QString::fromUtf8("crème hél"),       // two words, one in a label
        QString::fromUtf8("élodie côté"),     // accents in a label, any case
        QStringLiteral("un deux"),            // both lines of a note
        QStringLiteral("un\ndeux"),           // a line feed separates words
        QString::fromUtf8("σοφ"),             // beyond Latin-1
        QStringLiteral("2,"),                 // a shown number, computed or stored
        QStringLiteral("nothing-like-this"),  // no line
        QStringLiteral("   "),                // no word: every line
        QString::fromUtf8("garçon"),          // a new search after a narrowing one
    };
    struct Request {
        const char* what;
        int index;
        LoadListOptions options;
    };
    LoadListOptions sorted;
    sorted.sort = true;
    LoadListOptions byAmount;
    byAmount.sort = true;
    byAmount.sortColumnName = QStringLiteral("AMOUNT");
    byAmount.sortAscending = false;
    const std::vector<Request> requests = {{"view", 0, sorted}, {"all columns", -1, byAmount}};
    auto check = [&](const char* when) {
        for (const Request& request : requests) {
            for (const bool prepared : {true, false}) {
                SCOPED_TRACE(std::string(when) + " " + request.what + (prepared ? " prepared" : " cold"));
                LoadListOptions options = request.options;
                options.prepareSearch = prepared;
                const ListDatas whole =
                    waitTask(front->loadList(QStringLiteral("TASKS"), request.index, QString(), {}, options));
                ASSERT_GE(whole.lines.size(), listing::linesKept);
                const PlainSearch plain(whole);
                // A due date as shown (whatever the device's pattern), whole and its first part.
                QStringList typed = searches;
                for (const FilteredLine& line : whole.lines) {
                    const std::optional<UIValue> due = line.values.value(QStringLiteral("DUE"));
                    if (!due || due->rawValue().isEmpty()) continue;
                    const QString shown = due->getFormattedValue().text;
                    typed << shown << shown.left(4);
                    break;
                }
                for (const QString& search : typed) {
                    SCOPED_TRACE(search.toStdString());
                    const ListDatas found =
                        waitTask(front->loadList(QStringLiteral("TASKS"), request.index, search, {}, request.options));
                    EXPECT_EQ(linesOf(found), plain.found(search));
                    EXPECT_EQ(found.form, whole.form);
                }
                // A keystroke typed while the one before is still being answered: each gets the
                // lines of its own text.
                Task<ListDatas> before =
                    front->loadList(QStringLiteral("TASKS"), request.index, QStringLiteral("ga"), {}, request.options);
                Task<ListDatas> after =
                    front->loadList(QStringLiteral("TASKS"), request.index, QStringLiteral("gar"), {}, request.options);
                EXPECT_EQ(linesOf(waitTask(std::move(after))), plain.found(QStringLiteral("gar")));
                EXPECT_EQ(linesOf(waitTask(std::move(before))), plain.found(QStringLiteral("ga")));
            }
        }
    };
    check("loaded");
    // The lines a search keeps out of a long list are read and copied on a few threads, each into
    // its own run of the list: the same lines with every list taken for a long one.
    const int listedAway = listing::rowsListedAway;
    const size_t perThread = listing::linesPerThread;
    listing::rowsListedAway = 1;
    listing::linesPerThread = 97;
    check("every list long");
    listing::rowsListedAway = listedAway;
    listing::linesPerThread = perThread;
    // Every list kept for the loads of the same request, its search texts built for its first
    // search: the same lines.
    const qsizetype linesKept = listing::linesKept;
    listing::linesKept = 1;
    check("every list kept");
    listing::linesKept = linesKept;
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("TASKS"), cells({{"ID", "T5"}, {"TITLE", "Quetzal"}, {"AMOUNT", "500"}}))));
    const ListDatas quetzal =
        waitTask(front->loadList(QStringLiteral("TASKS"), 0, QStringLiteral("quetzal"), {}, sorted));
    ASSERT_EQ(quetzal.lines.size(), 1);
    listing::linesKept = 1;
    check("after a task changed");
    listing::linesKept = linesKept;
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("CLIENT"), cells({{"ID", "C0"}, {"NAME", QString::fromUtf8("Ophélie")}}))));
    EXPECT_FALSE(waitTask(front->loadList(QStringLiteral("TASKS"), 0, QString::fromUtf8("ophélie"), {}, sorted))
                     .lines.isEmpty());
    EXPECT_TRUE(
        waitTask(front->loadList(QStringLiteral("TASKS"), 0, QString::fromUtf8("hélène"), {}, sorted)).lines.isEmpty());
    check("after a label changed");
    // The clients read again as a synchronisation does, a name changed, the tasks' sheet as it
    // was: the view's list kept for the loads of the request lists the new name.
    listing::linesKept = 1;
    waitTask(front->loadList(QStringLiteral("TASKS"), 0, QString(), {}, sorted));
    listing::linesKept = linesKept;
    SheetGrid clients;
    for (int i = 0; i < kNames.size(); ++i)
        clients << QStringList{QStringLiteral("C%1").arg(i), i == 1 ? QString::fromUtf8("Zéphyrin") : kNames[i]};
    writeSheet(QDir(appDataDir()).filePath(kTasksFolderId), QStringLiteral("CLIENT"), clients);
    waitTask(front->asyncStoreForTests()->_updaleLocalSheetDatas(QStringLiteral("CLIENT")), std::chrono::minutes(1));
    EXPECT_FALSE(PlainSearch(waitTask(front->loadList(QStringLiteral("TASKS"), 0, QString(), {}, sorted)))
                     .found(QString::fromUtf8("zéphyrin"))
                     .isEmpty());
}

// The tasks' schema with computed columns of every kind a search reads: numbers with a unit, a
// sign of their own and a currency, a text read through the client, a number that fails for
// the largest amounts, and a computed reference.
MetaDatas computedTasksSchema() {
    MetaDatas meta = tasksSchema();
    SheetDescriptor& tasks = meta.descriptors.at(QStringLiteral("TASKS"));
    auto add = [&](const char* code, QLatin1StringView type, TypeDescriptorPtr descriptor, const char* expression,
                   const char* reference = "") {
        tasks.virtualColumns.insert(
            {QString::fromUtf8(code),
             VirtualColumnDescriptor(QString::fromUtf8(code), QString(type), QString::fromUtf8(code),
                                     std::move(descriptor), QString::fromUtf8(reference),
                                     QString::fromUtf8(expression))});
    };
    add("WEIGHT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0.0 'kg'"), "AMOUNT / 10");
    add("EUROS", ColumnType::Number, std::make_shared<NumberFormatDescriptor>(QString::fromUtf8("#,##0.00 €")),
        "AMOUNT * 3");
    add("PRICE", ColumnType::Number, std::make_shared<NumberFormatDescriptor>(QString::fromUtf8("¤#,##0.00")),
        "AMOUNT + 1");
    add("WHO", ColumnType::String, std::make_shared<TypeSpecificDescriptor>(), "#CLIENT.NAME");
    add("DAYS", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("0"),
        "IF(AMOUNT > 1800, DAY(TITLE), AMOUNT)");
    add("BUYER", ColumnType::Reference, std::make_shared<TypeSpecificDescriptor>(), "CLIENT", "CLIENT");
    return meta;
}

void SearchPathsTest::reopenWithTasks(const MetaDatas& schema, const SheetGrid& tasks) {
    const QString root = appDataDir();
    closeFolder(front);
    setAppDataDirOverride(root);
    writeSheet(QDir(root).filePath(kTasksFolderId), QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema));
    writeSheet(QDir(root).filePath(kTasksFolderId), QStringLiteral("TASKS"), tasks);
    front = openFolder(kTasksFolderId);
}

void SearchPathsTest::reopenWithComputedTasks(const SheetGrid& tasks) { reopenWithTasks(computedTasksSchema(), tasks); }

// A search typed over a long list nobody loaded (a screen's first keystroke) makes only the lines
// that hold every word, and the whole list follows for the next keystrokes: each finds exactly
// the lines, values and order that a plain load then a search finds, typed first over nothing
// loaded, then over the list that followed; two keystrokes typed at once, and a search while the
// sheet is edited, alike.
TEST_F(SearchPathsTest, AFirstSearchOverAListNobodyLoadedFindsWhatALoadThenASearchFind) {
    // Stored numbers and dates that cannot be read show their texts as they are, letters and all:
    // in rows read in place, and in a row edited since (which holds its own cells).
    const ListSizesLowered lowered;
    SheetGrid tasks = tasksGrid(kFewerTasks);
    tasks[1][3] = QStringLiteral("n/a");
    tasks[2][5] = QStringLiteral("soon");
    // A letter beyond Latin-1 that lower-cases to an ASCII one.
    tasks[6][2] = QString::fromUtf8("une température en \u212Aelvin");
    reopenWithComputedTasks(tasks);
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("TASKS"), cells({{"ID", "T4"}, {"AMOUNT", "none"}, {"DUE", "later"}}))));
    LoadListOptions byAmount;
    byAmount.sort = true;
    byAmount.sortColumnName = QStringLiteral("AMOUNT");
    byAmount.sortAscending = false;
    struct Request {
        const char* what;
        int index;
        LoadListOptions options;
    };
    const std::vector<Request> requests = {{"all columns", -1, byAmount}, {"all columns unsorted", -1, {}}};
    auto forget = [&] { forgetSearches(); };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.what);
        forget();
        const ListDatas whole =
            waitTask(front->loadList(QStringLiteral("TASKS"), request.index, QString(), {}, request.options));
        ASSERT_EQ(whole.lines.size(), kFewerTasks);
        const PlainSearch plain(whole);
        QStringList searches = {
            QStringLiteral("h"),           QString::fromUtf8("CRÈ"), QString::fromUtf8("hélène crème"),
            QStringLiteral("ligne\ndeux"), QStringLiteral("kg"),     QStringLiteral("g 1"),
            QString::fromUtf8("€"),        QStringLiteral("$"),      QStringLiteral("1,0"),
            QStringLiteral(","),           QStringLiteral(".5 kg"),  QStringLiteral("0"),
            QString::fromUtf8("straße"),   QString::fromUtf8("σοφ"), QStringLiteral("nothing-like-this"),
            QStringLiteral("   "),         QStringLiteral("n/a"),    QStringLiteral("soon"),
            QStringLiteral("none later"),  QStringLiteral("kelvin"),
        };
        const qsizetype listed = searches.size();
        // Words of a failed cell's text as shown.
        for (const FilteredLine& line : whole.lines) {
            const std::optional<UIValue> days = line.values.value(QStringLiteral("DAYS"));
            const QString shown = days ? days->getFormattedValue().text : QString();
            if (shown.isEmpty() || shown.front().isDigit()) continue;
            searches << shown.left(6) << shown.left(6) + QStringLiteral(" 1");
            break;
        }
        ASSERT_GT(searches.size(), listed) << "no computed cell failed";
        for (const QString& search : std::as_const(searches)) {
            SCOPED_TRACE(search.toStdString());
            forget();
            const int fromRows = listing::searchesAnsweredFromRows;
            const ListDatas found =
                waitTask(front->loadList(QStringLiteral("TASKS"), request.index, search, {}, request.options));
            expectSameLines(linesOf(found), plain.found(search));
            EXPECT_EQ(found.form, whole.form);
            EXPECT_EQ(listing::searchesAnsweredFromRows - fromRows, ListSearch::words(search).isEmpty() ? 0 : 1);
            // The next keystroke, over the list that followed.
            const ListDatas again =
                waitTask(front->loadList(QStringLiteral("TASKS"), request.index, search, {}, request.options));
            expectSameLines(linesOf(again), plain.found(search));
        }
        // Two keystrokes typed at once over nothing loaded, then a third.
        forget();
        Task<ListDatas> before =
            front->loadList(QStringLiteral("TASKS"), request.index, QStringLiteral("ga"), {}, request.options);
        Task<ListDatas> after =
            front->loadList(QStringLiteral("TASKS"), request.index, QStringLiteral("gar"), {}, request.options);
        Task<ListDatas> third =
            front->loadList(QStringLiteral("TASKS"), request.index, QStringLiteral("garç"), {}, request.options);
        expectSameLines(linesOf(waitTask(std::move(after))), plain.found(QStringLiteral("gar")));
        expectSameLines(linesOf(waitTask(std::move(before))), plain.found(QStringLiteral("ga")));
        expectSameLines(linesOf(waitTask(std::move(third))), plain.found(QString::fromUtf8("garç")));
    }
    // A task edited while the first search walks the rows: that search answers from the rows as
    // they were, the next ones from the edited rows.
    forget();
    const LoadListOptions unsorted;
    const ListDatas beforeEdit = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, unsorted));
    forget();
    const long idle = front->getDatas(QStringLiteral("TASKS")).use_count();
    Task<ListDatas> searching = front->loadList(QStringLiteral("TASKS"), -1, QStringLiteral("plan"), {}, unsorted);
    waitUntilHeld(*front, QStringLiteral("TASKS"), idle, searching);
    waitTask(front->modifyDatas(RowEdit::ofRow(
        QStringLiteral("TASKS"), cells({{"ID", "T3"}, {"TITLE", QStringLiteral("plan quetzal")}, {"AMOUNT", "7"}}))));
    expectSameLines(linesOf(waitTask(std::move(searching))), PlainSearch(beforeEdit).found(QStringLiteral("plan")));
    const ListDatas afterEdit = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, unsorted));
    for (const QString& search : {QStringLiteral("plan"), QStringLiteral("quetzal")}) {
        SCOPED_TRACE(search.toStdString());
        expectSameLines(linesOf(waitTask(front->loadList(QStringLiteral("TASKS"), -1, search, {}, unsorted))),
                        PlainSearch(afterEdit).found(search));
    }
    EXPECT_EQ(PlainSearch(afterEdit).found(QStringLiteral("quetzal")).size(), 1);
}

// Keeps every worker of the application's pool busy until let go: work queued meanwhile waits.
class BusyWorkers {
public:
    BusyWorkers() : count_(workerPool()->maxThreadCount()) {
        workerPool()->waitForDone();
        for (int t = 0; t < count_; ++t) {
            workerPool()->start([this] {
                started_.release();
                release_.acquire();
            });
        }
        started_.acquire(count_);
    }
    ~BusyWorkers() { letGo(); }
    void letGo() {
        release_.release(count_);
        count_ = 0;
    }

private:
    int count_;
    QSemaphore started_;
    QSemaphore release_;
};

// The keystrokes that follow a first search over a list nobody loaded, each adding to the words of
// the one before, find their lines among those the one before found, without waiting for the whole
// list (kept from following here): each finds the lines, values and order a plain load then a
// search finds, lines of a long list read on several threads alike. A search that does not only add
// to the earlier words, or that follows an edit of the rows, reads the whole list.
TEST_F(SearchPathsTest, KeystrokesAfterAFirstSearchFindAmongItsLinesWhatTheWholeListFinds) {
    const ListSizesLowered lowered;
    reopenWithComputedTasks(tasksGrid(kFewerTasks));
    LoadListOptions byAmount;
    byAmount.sort = true;
    byAmount.sortColumnName = QStringLiteral("AMOUNT");
    byAmount.sortAscending = false;
    auto forget = [&] { forgetSearches(); };
    const std::vector<QStringList> typings = {
        {QStringLiteral("c"), QStringLiteral("cr"), QString::fromUtf8("CRÈ"), QString::fromUtf8("crème"),
         QString::fromUtf8("crème hél"), QString::fromUtf8("hélène crème")},  // case, a label, words swapped
        {QStringLiteral("g"), QStringLiteral("ga"), QStringLiteral("ga 1"), QString::fromUtf8("garçon 1")},
        {QStringLiteral("1"), QStringLiteral("1,"), QStringLiteral("1,0"), QStringLiteral("1,0 kg")},  // shown numbers
        {QStringLiteral("k"), QStringLiteral("kg"), QStringLiteral("kg ligne"), QStringLiteral("kg ligne\ndeux")},
    };
    const int listedAway = listing::rowsListedAway;
    const size_t perThread = listing::linesPerThread;
    for (const bool longLists : {false, true}) {
        for (const LoadListOptions& options : {byAmount, LoadListOptions()}) {
            SCOPED_TRACE(std::string(options.sort ? "by amount" : "unsorted") + (longLists ? ", read in parts" : ""));
            forget();
            const ListDatas whole = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, options));
            ASSERT_EQ(whole.lines.size(), kFewerTasks);
            const PlainSearch plain(whole);
            for (const QStringList& typed : typings) {
                SCOPED_TRACE(typed.join(QLatin1Char('/')).toStdString());
                forget();
                const int fromRows = listing::searchesAnsweredFromRows;
                expectSameLines(
                    linesOf(waitTask(front->loadList(QStringLiteral("TASKS"), -1, typed.first(), {}, options))),
                    plain.found(typed.first()));
                EXPECT_EQ(listing::searchesAnsweredFromRows - fromRows, 1);
                // The whole list cannot follow while the workers are busy.
                BusyWorkers busy;
                if (longLists) {
                    listing::rowsListedAway = 1;
                    listing::linesPerThread = 97;
                }
                for (qsizetype k = 1; k < typed.size(); ++k) {
                    SCOPED_TRACE(typed[k].toStdString());
                    const int narrowed = listing::searchesNarrowedFromAnswers;
                    expectSameLines(
                        linesOf(waitTask(front->loadList(QStringLiteral("TASKS"), -1, typed[k], {}, options))),
                        plain.found(typed[k]));
                    EXPECT_EQ(listing::searchesNarrowedFromAnswers - narrowed, 1);
                }
                listing::rowsListedAway = listedAway;
                listing::linesPerThread = perThread;
            }
        }
    }
    // Words that do not only add to the earlier ones, and words typed after an edit: the whole list.
    struct Case {
        const char* what;
        QString first;
        QString then;
        std::optional<RowEdit> edit;
    };
    const std::vector<Case> cases = {
        {"fewer letters", QString::fromUtf8("crème"), QStringLiteral("c"), std::nullopt},
        {"another word", QStringLiteral("plan"), QStringLiteral("devis"), std::nullopt},
        {"after an edit", QStringLiteral("qu"), QStringLiteral("quetzal"),
         RowEdit::ofRow(QStringLiteral("TASKS"), cells({{"ID", "T3"}, {"TITLE", QStringLiteral("quetzal")}}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        waitTask(front->loadList(QStringLiteral("TASKS"), -1, c.first, {}, byAmount));
        if (c.edit) waitTask(front->modifyDatas(*c.edit));
        const int narrowed = listing::searchesNarrowedFromAnswers;
        const ListDatas found = waitTask(front->loadList(QStringLiteral("TASKS"), -1, c.then, {}, byAmount));
        EXPECT_EQ(listing::searchesNarrowedFromAnswers, narrowed);
        forget();
        expectSameLines(
            linesOf(found),
            PlainSearch(waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, byAmount))).found(c.then));
    }
}

// Long notes that lower-casing leaves as they are beside notes it changes (capitals, letters
// beyond Latin-1), several lines, lengths around 24 bytes: a search finds the lines a plain search
// finds, whichever text holds each word, with a word never found across two texts; and a list's
// search texts keep answering once its lines, the kept list and the sheet's cells they were read
// from are gone.
TEST_F(SearchPathsTest, NotesOfEveryCaseFindWhatAPlainSearchFinds) {
    const QStringList notes = {
        QStringLiteral("a long note written in lower case only"),
        QString::fromUtf8("une crème brûlée très légère pour ce garçon"),
        QString::fromUtf8("first line of the note\nsecond line, plan ahead"),
        QString::fromUtf8("deux × trois font six, voilà le résultat"),  // × is no capital
        QString::fromUtf8("la straße est longue et très étroite ici"),  // ß has no capital form here
        QStringLiteral("a long note with one Capital in the middle"),
        QString::fromUtf8("une longue note où l'on crie: CRÈME BRÛLÉE"),
        QString::fromUtf8("σοφία est un mot grec, écrit en minuscules"),  // beyond Latin-1
        QString::fromUtf8("ẞ is a capital beyond latin-1 in a note"),
        QStringLiteral("twenty-three bytes text"),   // 23 bytes
        QStringLiteral("twenty-four bytes texts!"),  // 24 bytes
        QString(),
    };
    const QString root = appDataDir();
    closeFolder(front);
    setAppDataDirOverride(root);
    const QString folder = QDir(root).filePath(kTasksFolderId);
    SheetGrid tasks;
    for (int i = 0; i < 3000; ++i) {
        tasks << QStringList{QStringLiteral("T%1").arg(i), i % 2 ? QStringLiteral("plan") : QStringLiteral("Note"),
                             notes[i % notes.size()], QString::number(i) + QStringLiteral(".5"),
                             QStringLiteral("C%1").arg(i % kNames.size())};
    }
    writeSheet(folder, QStringLiteral("TASKS"), tasks);
    front = openFolder(kTasksFolderId);
    const QStringList searches = {
        QStringLiteral("long"),
        QString::fromUtf8("CRÈME brûlée"),  // in place and copied, any case
        QString::fromUtf8("crème plan"),    // one word in the title, one in the note
        QStringLiteral("planfirst"),        // across the title and the note: nowhere
        QStringLiteral("note\nsecond"),     // two words, across the note's lines
        QStringLiteral("line,"),
        QString::fromUtf8("×"),
        QString::fromUtf8("straße"),
        QString::fromUtf8("ß"),
        QString::fromUtf8("σοφ"),
        QStringLiteral("capital"),
        QStringLiteral("bytes text"),
        QStringLiteral("texts!"),
        QStringLiteral("12.5"),  // a shown number
        QString(),
    };
    const QStringList typed = {QStringLiteral("c"), QString::fromUtf8("cr"), QString::fromUtf8("crè"),
                               QString::fromUtf8("crème"), QString::fromUtf8("crème br")};
    // The list is read away on a thread of its own, by several threads each over its own lines.
    const int awayBefore = listing::rowsListedAway;
    const size_t perThreadBefore = listing::linesPerThread;
    listing::rowsListedAway = 1000;
    listing::linesPerThread = 256;
    const auto restore = qScopeGuard([&] {
        listing::rowsListedAway = awayBefore;
        listing::linesPerThread = perThreadBefore;
    });
    for (const bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "built by the first search");
        LoadListOptions options;
        options.prepareSearch = prepared;
        ListDatas whole = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, options));
        ASSERT_EQ(whole.lines.size(), 3000);
        const PlainSearch plainSearch(whole);
        std::vector<std::vector<int>> expected;
        for (const QStringList& keystrokes : {searches, typed}) {
            std::optional<std::vector<int>> before;
            for (const QString& search : keystrokes) {
                SCOPED_TRACE(search.toStdString());
                const QStringList plain = plainSearch.found(search);
                // Read away from the window first: while the texts are still being built (the
                // first keystroke over a prepared list), by the search itself (over the other),
                // and then kept, each narrowing keystroke reading the lines the one before found.
                const std::optional<std::vector<int>> away = waitTask(FrontStore::searchLinesAway(whole, search));
                expected.push_back(FrontStore::searchLines(whole, search));
                EXPECT_EQ(away, expected.back());
                ListDatas found;
                for (const int line : expected.back()) found.lines.append(whole.lines[line]);
                EXPECT_EQ(linesOf(found), plain);
                // Read line by line, from every line, and (each typed text adding to the one
                // before) from the lines the one before found.
                EXPECT_EQ(listing::searchEachLine(whole, search), expected.back());
                if (before && keystrokes == typed) {
                    EXPECT_EQ(listing::searchEachLine(whole, search, &*before), expected.back());
                }
                before = expected.back();
                EXPECT_EQ(linesOf(waitTask(front->loadList(QStringLiteral("TASKS"), -1, search, {}, {}))), plain);
            }
        }
        // A note edited: the sheet reads a copy of its cells from now on, and the kept list is
        // dropped by the next search; then the list lets its lines go and keeps its texts alone.
        waitTask(front->modifyDatas(RowEdit::ofRow(
            QStringLiteral("TASKS"), cells({{"ID", "T1"}, {"NOTE", QStringLiteral("something else entirely here")}}))));
        waitTask(front->loadList(QStringLiteral("TASKS"), -1, QStringLiteral("entirely"), {}, {}));
        workerPool()->waitForDone();
        ListDatas textsOnly;
        textsOnly.searchIndex = whole.searchIndex;
        whole = ListDatas();
        size_t at = 0;
        for (const QStringList& keystrokes : {searches, typed}) {
            for (const QString& search : keystrokes) {
                SCOPED_TRACE("texts alone: " + search.toStdString());
                EXPECT_EQ(FrontStore::searchLines(textsOnly, search), expected[at++]);
            }
        }
    }
}

// Texts lower-cased sixteen ASCII bytes at a time, and byte by byte around anything else: a capital,
// an accented capital, a letter beyond Latin-1 or a line feed at every place before, on and after
// a block's end, in a note, a title and a shown number. A search finds the lines a plain search
// finds, through the load with a search text and through the list's own texts.
TEST_F(SearchPathsTest, LettersAtEveryPlaceOfABlockFindWhatAPlainSearchFinds) {
    // ASCII, Latin-1 capitals and their edges (Þ is the last, × none, ß no capital), a Latin-1
    // sign, letters beyond Latin-1, a line feed.
    const QStringList odd = {QStringLiteral("Q"),    QString::fromUtf8("É"), QString::fromUtf8("Þ"),
                             QString::fromUtf8("×"), QString::fromUtf8("ß"), QString::fromUtf8("«"),
                             QString::fromUtf8("ẞ"), QString::fromUtf8("Σ"), QStringLiteral("\n")};
    const QString root = appDataDir();
    closeFolder(front);
    setAppDataDirOverride(root);
    SheetGrid tasks;
    for (int place = 0; place <= 40; ++place) {
        for (qsizetype o = 0; o < odd.size(); ++o) {
            const QString note = QString(place, QLatin1Char('a')) + odd[o] + QStringLiteral("Zb") +
                                 QString(40 - place, QLatin1Char('b'));
            tasks << QStringList{QStringLiteral("T%1-%2").arg(place).arg(o), QString(place, QLatin1Char('T')) + odd[o],
                                 note, QString::number(place * 1000 + o) + QStringLiteral(".25"),
                                 QStringLiteral("C%1").arg(place % kNames.size())};
        }
    }
    writeSheet(QDir(root).filePath(kTasksFolderId), QStringLiteral("TASKS"), tasks);
    front = openFolder(kTasksFolderId);
    const ListDatas whole = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, {}));
    ASSERT_EQ(whole.lines.size(), tasks.size());
    const PlainSearch plainSearch(whole);
    QStringList searches = {QStringLiteral("zb"),    QString::fromUtf8("éz"),  QString::fromUtf8("ßzb"),
                            QString::fromUtf8("þz"), QString::fromUtf8("a×z"), QString::fromUtf8("a÷z"),
                            QString::fromUtf8("ÿ"),  QString::fromUtf8("«z"),  QString::fromUtf8("aσz"),
                            QStringLiteral("tq"),    QString::fromUtf8("TÉ"),  QStringLiteral("1,016.25"),
                            QStringLiteral("ab")};
    for (const int place : {14, 15, 16, 17, 31, 32, 33})
        searches << QString(place, QLatin1Char('a')) + QStringLiteral("q") << QString(place, QLatin1Char('t'));
    for (const QString& search : std::as_const(searches)) {
        SCOPED_TRACE(search.toStdString());
        const QStringList plain = plainSearch.found(search);
        ListDatas found;
        const std::vector<int> positions = FrontStore::searchLines(whole, search);
        for (const int line : positions) found.lines.append(whole.lines[line]);
        EXPECT_EQ(linesOf(found), plain);
        EXPECT_EQ(listing::searchEachLine(whole, search), positions);
        EXPECT_EQ(linesOf(waitTask(front->loadList(QStringLiteral("TASKS"), -1, search, {}, {}))), plain);
    }
}

// The scan of lower-cased texts finds the first place of a word exactly where a plain search does,
// in texts short and long (read 16 bytes at a time, then byte by byte), with the word at
// every distance from the ends, cut accents, line feeds and 0 bytes around it.
TEST(WordScanTest, FindsTheFirstPlaceOfTheWordAPlainSearchFinds) {
    // Bytes of accented letters (é is C3 A9, è C3 A8), a line feed, a 0 byte and plain letters.
    const std::string alphabet = std::string("ab\xc3\xa9\xa8\n", 6) + std::string(1, '\0') + "cz";
    quint32 seed = 46;
    auto next = [&seed](quint32 below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    const std::vector<std::string> fixedWords = {"a",
                                                 "\xc3\xa9",
                                                 "\xa9",
                                                 std::string(1, '\0'),
                                                 "ab",
                                                 "\n\xc3",
                                                 "b\xc3\xa9"
                                                 "b",
                                                 "zz",
                                                 "\xc3\xa9\xc3\xa9\xc3\xa9",
                                                 "cab\nza"};
    for (const int length : {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 63, 64, 127, 128, 129, 160, 191, 300, 1000}) {
        for (int round = 0; round < 40; ++round) {
            std::string text;
            for (int i = 0; i < length; ++i) text += alphabet[next(quint32(alphabet.size()))];
            std::vector<std::string> words = fixedWords;
            // Pieces of the text itself, at its start, its end and anywhere between.
            for (int w = 0; w < 6 && length > 0; ++w) {
                const int size = 1 + int(next(quint32(std::min(length, 40))));
                const int at = w == 0 ? 0 : w == 1 ? length - size : int(next(quint32(length - size + 1)));
                words.push_back(text.substr(size_t(at), size_t(size)));
            }
            for (const std::string& word : words) {
                for (const int from : {0, 1, 17}) {
                    if (from > length) continue;
                    SCOPED_TRACE(::testing::Message() << "length " << length << " round " << round << " from " << from
                                                      << " word size " << word.size());
                    const size_t expected = std::string_view(text).find(word, size_t(from));
                    const char* found = listing::findWord(text.data() + from, text.data() + text.size(),
                                                          QByteArrayView(word.data(), qsizetype(word.size())));
                    EXPECT_EQ(found ? size_t(found - text.data()) : std::string_view::npos, expected);
                }
            }
        }
    }
}

// Texts within Latin-1 read as they are, their case aside, hold a word exactly where their
// lower-cased copy does: capitals of ASCII and of Latin-1 (É, Þ the last), signs that share their
// second byte with a capital's lower case (× beside ÷, « beside its neighbours), texts short and
// long (read 16 bytes at a time, then byte by byte) with words at every distance from the ends.
TEST(WordScanTest, TextsWithinLatin1HoldTheWordsTheirLowerCasedCopiesHold) {
    const std::vector<std::string> letters = {"a",        "A",        "z",        "Z",        "\xc3\x89", "\xc3\xa9",
                                              "\xc3\x9e", "\xc3\xbe", "\xc3\x97", "\xc3\xb7", "\xc3\x9f", "\xc3\xbf",
                                              "\xc2\xab", "\xc2\x8b", "\n",       "@",        "["};
    quint32 seed = 463;
    auto next = [&seed](quint32 below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    const std::vector<std::string> fixedWords = {"a",        "z",        "\xc3\xa9",        "\xc3\xbe",
                                                 "\xc3\xb7", "\xc3\x97", "a\xc3\xa9z",      "\xc2\xab",
                                                 "`",        "{",        "\xc3\xa9\xc3\xa9"};
    for (const int letterCount : {0, 1, 2, 8, 15, 16, 17, 31, 40, 100, 300}) {
        for (int round = 0; round < 30; ++round) {
            std::string text;
            for (int i = 0; i < letterCount; ++i) text += letters[next(quint32(letters.size()))];
            const QByteArray lowered = QString::fromUtf8(text).toLower().toUtf8();
            ASSERT_TRUE(listing::withinLatin1(QByteArrayView(text.data(), qsizetype(text.size()))));
            std::vector<std::string> words = fixedWords;
            // Pieces of the lower-cased text cut at characters, at its start, its end and between.
            const QString chars = QString::fromUtf8(lowered);
            for (int w = 0; w < 6 && !chars.isEmpty(); ++w) {
                const int size = 1 + int(next(quint32(std::min<qsizetype>(chars.size(), 20))));
                const int at = w == 0   ? 0
                               : w == 1 ? int(chars.size()) - size
                                        : int(next(quint32(chars.size() - size + 1)));
                words.push_back(chars.mid(at, size).toUtf8().toStdString());
            }
            // The text among a row's other cells, with the bytes that tell their lengths (the next
            // cell's a letter when it holds 97 bytes): the text a stored one shown as it is, the
            // cell after it another kind of cell. A word may run on from the text into them.
            const std::string length = round % 2 == 0 ? std::string("\xfa\x01", 2) : std::string("a");
            if (!chars.isEmpty()) words.push_back(chars.right(1).toUtf8().toStdString() + "a");
            std::string row = std::string("\x05", 1) + text + length;
            const size_t other = row.size();
            for (int i = int(next(20)); i > 0; --i) row += letters[next(quint32(letters.size()))];
            const std::vector<QUtf8StringView> cells = {
                QUtf8StringView(row.data() + 1, qsizetype(text.size())),
                QUtf8StringView(row.data() + other, qsizetype(row.size() - other))};
            for (const std::string& word : words) {
                SCOPED_TRACE(::testing::Message() << "text " << text << " word " << word);
                const QByteArrayView wordBytes(word.data(), qsizetype(word.size()));
                const bool holds = lowered.contains(wordBytes);
                EXPECT_EQ(listing::holdsLowerCasedWord(QByteArrayView(text.data(), qsizetype(text.size())), wordBytes),
                          holds);
                // The row's texts read together find in the text what reading it alone finds,
                // whatever the cells around it hold.
                const QString search = QString::fromUtf8(word.data(), qsizetype(word.size()));
                listing::RowWords together(search, 2);
                listing::RowWords alone(search, 2);
                together.startRow();
                alone.startRow();
                ASSERT_TRUE(together.findInStoredTexts(QByteArrayView(row.data(), qsizetype(row.size())), cells,
                                                       std::vector<char>{1, 0}));
                alone.stored(0, cells[0], UIValue());
                EXPECT_EQ(together.allFound(), alone.allFound());
            }
        }
    }
    for (const char* beyond : {"\xcf\x83", "\xe1\xba\x9e", "\xc4\xb0"}) {
        for (const int place : {0, 5, 15, 16, 17, 40}) {
            const std::string text = std::string(size_t(place), 'a') + beyond + "zz";
            EXPECT_FALSE(listing::withinLatin1(QByteArrayView(text.data(), qsizetype(text.size())))) << place;
        }
    }
}

// The search texts a list prepares are built on a worker thread: once every list holding them is
// let go before they are built, the build stops without reading the lines; a list still held gets
// its texts, which find what a plain search finds. The worker threads are kept busy meanwhile, so
// that the build starts only once the list was let go.
TEST_F(SearchPathsTest, TextsOfAListLetGoBeforeTheyAreBuiltAreNotBuilt) {
    const ListDatas whole = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, {}));
    ASSERT_GT(whole.lines.size(), 100);
    QThreadPool& pool = *workerPool();
    for (const bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "let go" : "held");
        pool.waitForDone();
        QSemaphore started;
        QSemaphore release;
        const int busy = pool.maxThreadCount();
        for (int t = 0; t < busy; ++t) {
            pool.start([&] {
                started.release();
                release.acquire();
            });
        }
        started.acquire(busy);
        const int stoppedBefore = listing::searchTextBuildsStopped.load();
        std::optional<ListDatas> list = whole;
        list->searchIndex.reset();
        FrontStore::prepareSearch(*list);
        EXPECT_FALSE(FrontStore::searchPrepared(*list));
        if (letGo) list.reset();
        release.release(busy);
        pool.waitForDone();
        EXPECT_EQ(listing::searchTextBuildsStopped.load() - stoppedBefore, letGo ? 1 : 0);
        if (letGo) continue;
        ASSERT_TRUE(FrontStore::searchPrepared(*list));
        for (const QString& search :
             {QString::fromUtf8("crè"), QString::fromUtf8("élodie côté"), QStringLiteral("2,")}) {
            SCOPED_TRACE(search.toStdString());
            ListDatas found;
            for (const int line : FrontStore::searchLines(*list, search)) found.lines.append(list->lines[line]);
            EXPECT_EQ(linesOf(found), plainlyFound(whole, search));
        }
    }
}

// A keystroke's search stopped by the next one answers nothing and leaves nothing behind: the
// keystroke after it, narrowing the one before the stopped one, still finds every line.
TEST_F(SearchPathsTest, AStoppedSearchAnswersNothingAndTheNextOneFindsEveryLine) {
    reopenWithTasks(tasksSchema(), tasksGrid(kFewerTasks));
    const int awayBefore = listing::rowsListedAway;
    listing::rowsListedAway = 100;
    const auto restore = qScopeGuard([&] { listing::rowsListedAway = awayBefore; });
    LoadListOptions options;
    options.prepareSearch = true;
    const ListDatas whole = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, options));
    ASSERT_GT(whole.lines.size(), listing::rowsListedAway);
    const auto stopped = std::make_shared<std::atomic<bool>>(true);
    for (const QString& search : {QString::fromUtf8("cr"), QString::fromUtf8("crème hél"), QStringLiteral("c")}) {
        SCOPED_TRACE(search.toStdString());
        EXPECT_EQ(waitTask(FrontStore::searchLinesAway(whole, search, stopped)), std::nullopt);
        const std::optional<std::vector<int>> found = waitTask(FrontStore::searchLinesAway(whole, search));
        ASSERT_TRUE(found);
        ListDatas lines;
        for (const int line : *found) lines.lines.append(whole.lines[line]);
        EXPECT_EQ(linesOf(lines), plainlyFound(whole, search));
    }
}

// A process allowed on fewer cores than the machine has reads a long list on no more threads than
// those cores: threads past them only wait for one another, each with its own share of the work.
TEST(SearchThreadsTest, ALongListIsReadOnNoMoreThreadsThanTheCoresTheProcessMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const size_t onOneCore = listing::searchThreads(1'000'000);
    const size_t shortList = listing::searchThreads(10);
    ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_EQ(onOneCore, 1u);
    EXPECT_EQ(shortList, 1u);
    EXPECT_EQ(listing::searchThreads(1'000'000), std::min<size_t>(size_t(CPU_COUNT(&allowed)), 4));
}

// A reference picker over a sheet long enough that its suggestions are read and labelled by
// several threads: the keys in the order of the picker's list, each with the label the store
// gives its key, rows already linked left out, whichever thread read them.
TEST_F(SearchPathsTest, SuggestionsOfALongSheetAreItsRowsInOrderWithTheirLabels) {
    const QString root = appDataDir();
    closeFolder(front);
    setAppDataDirOverride(root);
    SheetGrid tasks;
    for (int i = 0; i < 9000; ++i) {
        tasks << QStringList{QStringLiteral("T%1").arg(i), kWords[(i * 7) % kWords.size()] + QString::number(i % 13),
                             QString(), QString::number(i), i % 5 == 0 ? QStringLiteral("C%1").arg(i % 3) : QString()};
    }
    writeSheet(QDir(root).filePath(kTasksFolderId), QStringLiteral("TASKS"), tasks);
    front = openFolder(kTasksFolderId);
    FormDescriptor picker;
    picker.sheetName = QStringLiteral("TASKS");
    picker.columns = {QStringLiteral("TITLE")};
    picker.sortColumn = QStringLiteral("TITLE");
    LoadListOptions options;
    options.applyParentFilter = false;
    options.overrideForm = picker;
    options.sort = true;
    options.sortColumnName = QStringLiteral("TITLE");
    const ListDatas listed = waitTask(front->loadList(QStringLiteral("TASKS"), -1, QString(), {}, options));
    ASSERT_EQ(listed.lines.size(), tasks.size());
    struct Case {
        const char* what;
        std::optional<QString> linkColumn;
    };
    for (const Case& c : {Case{"every row", std::nullopt}, Case{"rows not linked yet", QStringLiteral("CLIENT")}}) {
        SCOPED_TRACE(c.what);
        QList<FormSuggestionItem> expected;
        for (const FilteredLine& line : listed.lines) {
            if (c.linkColumn && !line.values.text(*c.linkColumn).value_or(QString()).isEmpty()) continue;
            expected.append(FormSuggestionItem{
                line.id, waitTask(front->getReferenceLabel(QStringLiteral("TASKS"), line.id)), false});
        }
        SuggestionsRequest request;
        request.linkColumn = c.linkColumn;
        const QList<FormSuggestionItem> found = waitTask(front->getSuggestions(QStringLiteral("TASKS"), request));
        ASSERT_EQ(found.size(), expected.size());
        for (qsizetype i = 0; i < found.size(); ++i) {
            if (found[i] == expected[i]) continue;
            ADD_FAILURE() << "suggestion " << i << ": " << found[i].id.toStdString() << " "
                          << found[i].label.toStdString() << ", expected " << expected[i].id.toStdString() << " "
                          << expected[i].label.toStdString();
            break;
        }
    }
}

// A reference field's filter, typed letter by letter, erased and typed again, keeps the labels
// that hold the query, as reading every label does; a query never joins two labels.
TEST(LabelSearchTest, KeepsTheLabelsThatHoldTheQueryWhateverWasTypedBefore) {
    const QStringList labels = {QString::fromUtf8("Hélène Dupré"),
                                QString::fromUtf8("HÉLÈNE"),
                                QStringLiteral("Helen"),
                                QString::fromUtf8("Zoë"),
                                QString(),
                                QString::fromUtf8("ΣΟΦΊΑ σοφία"),
                                QStringLiteral("hélène\nsoir")};
    LabelSearch search;
    search.setLabels(labels);
    for (const QString& typed : {QString(), QStringLiteral("h"), QString::fromUtf8("hé"), QString::fromUtf8("hél"),
                                 QString::fromUtf8("hélène"), QString::fromUtf8("hélène "),
                                 QString::fromUtf8("hélène s"), QString::fromUtf8("hé"), QStringLiteral("e"),
                                 QString::fromUtf8("σοφ"), QStringLiteral("x"), QStringLiteral("xy"),
                                 // across the end of one label and the start of the next: nowhere
                                 QString::fromUtf8("préh"), QString::fromUtf8("ëσ"), QString()}) {
        SCOPED_TRACE(typed.toStdString());
        std::vector<int> expected;
        for (int i = 0; i < labels.size(); ++i)
            if (typed.isEmpty() || labels[i].toLower().contains(typed)) expected.push_back(i);
        EXPECT_EQ(search.filter(typed), expected);
    }
}

}  // namespace
}  // namespace gridlark::test

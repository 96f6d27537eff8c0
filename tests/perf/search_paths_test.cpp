// The search paths that keep what they built for the next keystroke (a view list's whole list
// and its search texts, a reference field's lower-cased labels) must find exactly the lines and
// values that searching each line's shown texts plainly finds, also after the rows changed.
#include "data_editor/data_route.h"
#include "data_editor/viewer/grid_model.h"
#include "parser/parser.h"
#include "platform/environment.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/files/sheet_grid.h"
#include "store/front/front_store.h"
#include "store/front/sheet_datas.h"
#include "store/view_lists/list_search.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace gridlark::test {
namespace {

const QString kId = QStringLiteral("4242");

PersistentColumnDescriptor column(const char* code, QLatin1StringView type, TypeDescriptorPtr descriptor = nullptr,
                                  const char* reference = "", bool key = false) {
    return PersistentColumnDescriptor(QString::fromUtf8(code), QString(type),
                                      descriptor ? descriptor : std::make_shared<TypeSpecificDescriptor>(),
                                      QString::fromUtf8(code), QString::fromUtf8(reference), key, false, false, false);
}

// Tasks with a title, a note of two lines, an amount, a client (labelled by its name) and a
// computed amount; long enough that a load prepares and keeps its search texts.
MetaDatas schema() {
    MetaDatas meta;
    PersistentColumnMap clients;
    clients.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    clients.insert({"NAME", column("NAME", ColumnType::String)});
    meta.descriptors.insert({"CLIENT", SheetDescriptor::fromUserValues("Clients", clients, {}, {}, "", {"NAME"})});
    PersistentColumnMap tasks;
    tasks.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    tasks.insert({"TITLE", column("TITLE", ColumnType::String)});
    tasks.insert({"NOTE", column("NOTE", ColumnType::Paragraph, std::make_shared<ParagraphDescriptor>(3))});
    tasks.insert({"AMOUNT", column("AMOUNT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0.00"))});
    tasks.insert({"CLIENT", column("CLIENT", ColumnType::Reference, nullptr, "CLIENT")});
    VirtualColumnMap computed;
    computed.insert({"DOUBLE", VirtualColumnDescriptor("DOUBLE", QString(ColumnType::Number), "Double",
                                                       std::make_shared<NumberFormatDescriptor>("#,##0.00"), "",
                                                       "AMOUNT * 2")});
    const FormDescriptor view{"TASKS", "Open", "", "AMOUNT > 100", {"TITLE", "NOTE", "CLIENT", "DOUBLE"}, "TITLE", true};
    meta.descriptors.insert({"TASKS", SheetDescriptor::fromUserValues("Tasks", tasks, computed, {view}, "", {"TITLE"})});
    return meta;
}

const QStringList kNames = {QString::fromUtf8("Hélène Dupré"), QString::fromUtf8("ÉLODIE Côté"), QString::fromUtf8("Zoë"),
                            QStringLiteral("Bob Stone"), QString::fromUtf8("Łukasz Straße")};
const QStringList kWords = {QString::fromUtf8("crème"), QString::fromUtf8("Garçon"), QStringLiteral("plan"),
                            QString::fromUtf8("NAÏVE"), QString::fromUtf8("ΣΟΦΊΑ"), QStringLiteral("devis")};

OrderedMap<QString, QString> cells(std::initializer_list<std::pair<QString, QString>> entries) {
    OrderedMap<QString, QString> map;
    for (const auto& [code, text] : entries) map.insert_or_assign(code, text);
    return map;
}

void writeSheet(const QString& folder, const QString& name, const SheetGrid& grid) {
    QFile file(folder + QStringLiteral("/_SHEET_") + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(sheetGridToJson(grid));
}

class SearchPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData_.isValid());
        setAppDataDirOverride(appData_.path());
        const QString folder = appData_.path() + QLatin1Char('/') + kId;
        QDir().mkpath(folder);
        writeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema()));
        SheetGrid clients;
        for (int i = 0; i < kNames.size(); ++i) clients << QStringList{QStringLiteral("C%1").arg(i), kNames[i]};
        writeSheet(folder, QStringLiteral("CLIENT"), clients);
        SheetGrid tasks;
        for (int i = 0; i < 3000; ++i) {
            const QString title = kWords[i % kWords.size()] + QLatin1Char(' ') + kWords[(i / 7) % kWords.size()];
            const QString note = i % 4 == 0 ? QString() : QStringLiteral("ligne un\n%1 deux").arg(kWords[(i / 3) % kWords.size()]);
            tasks << QStringList{QStringLiteral("T%1").arg(i), title, note, QString::number((i * 37) % 2000) + QStringLiteral(".5"),
                                 i % 9 == 0 ? QString() : QStringLiteral("C%1").arg(i % kNames.size())};
        }
        writeSheet(folder, QStringLiteral("TASKS"), tasks);
        auto back = std::make_shared<FakeBackStore>();
        back->available = false;
        front = std::make_shared<FrontStore>(back);
        waitTask(front->loadSheet(FileItem{kId}, std::make_shared<FileStore>(kId)));
        waitTask(front->asyncStore()->waitForStoreCachesAvailable(), std::chrono::minutes(2));
    }
    void TearDown() override {
        if (front && front->asyncStore()) front->asyncStore()->stop();
        setAppDataDirOverride(QString());
    }

    // Each line as its key, every value's raw text in order, then its labels.
    static QStringList linesOf(const ListDatas& list) {
        QStringList lines;
        for (const FilteredLine& line : list.lines) {
            QStringList cells{line.id};
            for (const auto& [code, value] : line.values) cells << code + QLatin1Char('=') + value.rawValue();
            for (const auto& [code, label] : line.referenceLabels) cells << code + QLatin1Char(':') + label;
            lines << cells.join(QLatin1Char('|'));
        }
        return lines;
    }

    // The lines of the whole list whose shown texts (or labels) of the view's columns hold
    // every word, read one by one.
    static QStringList plainlyFound(const ListDatas& whole, const QString& search) {
        const QStringList words = ListSearch::words(search);
        ListDatas kept;
        for (const FilteredLine& line : whole.lines) {
            QStringList texts;
            for (const QString& code : whole.form.columns) {
                const bool reference = (whole.columns.contains(code) && whole.columns.at(code).type == ColumnType::Reference);
                if (reference) {
                    if (auto label = line.referenceLabels.find(code); label != line.referenceLabels.end()) texts << label->second;
                } else if (std::optional<UIValue> value = line.values.value(code)) {
                    texts << value->getFormattedValue().text;
                }
            }
            if (words.isEmpty() || ListSearch::matches(ListSearch::haystack(texts), words)) kept.lines.append(line);
        }
        return linesOf(kept);
    }

    std::shared_ptr<FrontStore> front;

private:
    QTemporaryDir appData_;
};

// Keystrokes of one search and then others, over a view (condition, sort, computed column,
// labels) and the all-columns list, with the whole list kept by a load that prepared its search
// and without; then after a task changed and after a client's name (a label) changed.
TEST_F(SearchPathsTest, SearchedListsHoldTheLinesAndValuesOfTheWholeListThatShowEveryWord) {
    const QStringList searches = {
        QStringLiteral("c"), QString::fromUtf8("cr"), QString::fromUtf8("crè"), QString::fromUtf8("CRÈME"),  // narrowing, case
        QString::fromUtf8("crème hél"),                // two words, one in a label
        QString::fromUtf8("élodie côté"),              // accents in a label, any case
        QStringLiteral("un deux"),                     // both lines of a note
        QStringLiteral("un\ndeux"),                    // a line feed separates words
        QString::fromUtf8("σοφ"),                      // beyond Latin-1
        QStringLiteral("2,"),                          // a shown number, computed or stored
        QStringLiteral("nothing-like-this"),           // no line
        QStringLiteral("   "),                         // no word: every line
        QString::fromUtf8("garçon"),                   // a new search after a narrowing one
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
                const ListDatas whole = waitTask(front->loadList(QStringLiteral("TASKS"), request.index, QString(), {}, options));
                ASSERT_GT(whole.lines.size(), 100);
                for (const QString& search : searches) {
                    SCOPED_TRACE(search.toStdString());
                    const ListDatas found = waitTask(front->loadList(QStringLiteral("TASKS"), request.index, search, {}, request.options));
                    EXPECT_EQ(linesOf(found), plainlyFound(whole, search));
                    EXPECT_EQ(found.form, whole.form);
                }
            }
        }
    };
    check("loaded");
    waitTask(front->modifyDatas(QStringLiteral("TASKS"), cells({{"ID", "T5"}, {"TITLE", "Quetzal"}, {"AMOUNT", "500"}}), {}));
    const ListDatas quetzal = waitTask(front->loadList(QStringLiteral("TASKS"), 0, QStringLiteral("quetzal"), {}, sorted));
    ASSERT_EQ(quetzal.lines.size(), 1);
    check("after a task changed");
    waitTask(front->modifyDatas(QStringLiteral("CLIENT"), cells({{"ID", "C0"}, {"NAME", QString::fromUtf8("Ophélie")}}), {}));
    EXPECT_FALSE(waitTask(front->loadList(QStringLiteral("TASKS"), 0, QString::fromUtf8("ophélie"), {}, sorted)).lines.isEmpty());
    EXPECT_TRUE(waitTask(front->loadList(QStringLiteral("TASKS"), 0, QString::fromUtf8("hélène"), {}, sorted)).lines.isEmpty());
    check("after a label changed");
}

// Every cell of two grids as lines of text: where they differ, the first lines that do.
QStringList cellsOf(const grid::Sheet& sheet) {
    QStringList lines;
    for (int r = 0; r < sheet.rowCount(); ++r) {
        QStringList cells{QString::number(r), sheet.rowHasData(r) ? QStringLiteral("data") : QStringLiteral("empty")};
        for (int c = 0; c < sheet.columnSlots(); ++c) {
            if (!sheet.hasCell(r, c)) {
                cells << QStringLiteral("-");
                continue;
            }
            const UIFormattedValue shown = sheet.formatted(r, c);
            const UIValue value = sheet.getCell(r, c);
            cells << sheet.rawText(r, c) + QLatin1Char('/') + shown.text + (shown.error ? QStringLiteral("!") : QString()) +
                         QLatin1Char('/') + QString::number(int(value.kind())) + QLatin1Char('/') + value.rawValue() +
                         QLatin1Char('/') + sheet.getCellReferenceLabel(r, c) +
                         (sheet.rawTextIsEmpty(r, c) ? QStringLiteral("/blank") : QString());
        }
        lines << cells.join(QLatin1Char('|'));
    }
    return lines;
}

// The grid of a loaded sheet reads its stored texts in place from the store's compact cells: it
// shows, edits and searches exactly as a grid built from copies of every cell, also through the
// search texts built on a worker.
TEST_F(SearchPathsTest, AGridReadingTheStoredCellsInPlaceShowsEditsAndSearchesAsACopiedOne) {
    waitTask(front->modifyDatas(QStringLiteral("TASKS"), cells({{"ID", "T7"}, {"TITLE", QString::fromUtf8("Édité\nlà")}}), {}));
    const OrderedMap<QString, ListDatas> lists = waitTask(front->loadListForEdition());
    const SheetDescriptorMap descriptors = waitTask(front->getMetadatas())->descriptors;
    const QStringList searches = {QStringLiteral("c"), QString::fromUtf8("crè"), QString::fromUtf8("CRÈME"),
                                  QString::fromUtf8("hélène"), QString::fromUtf8("édité là"), QStringLiteral("un deux"),
                                  QString::fromUtf8("σοφ"), QStringLiteral("1,0"), QStringLiteral("nothing-like-this"),
                                  QString(), QStringLiteral("ligne")};
    for (auto it = lists.begin(); it != lists.end(); ++it) {
        const QString& code = it->first;
        SCOPED_TRACE(code.toStdString());
        const std::shared_ptr<const CompactCells> compact = front->getDatas(code)->compactCells();
        ASSERT_TRUE(compact);
        const grid::SheetPtr inPlace = buildSheetModel(code, code, it->second, descriptors, compact);
        const grid::SheetPtr copied = buildSheetModel(code, code, it->second, descriptors);
        // No second copy of the stored texts.
        if (it->second.lines.size() > 1000) {
            EXPECT_LT(inPlace->memoryBytes() * 2, copied->memoryBytes());
        }
        EXPECT_EQ(cellsOf(*inPlace), cellsOf(*copied));
        // Searched as typed, each keystroke from the last one's cells, and by a fresh grid.
        for (const QString& search : searches) {
            SCOPED_TRACE(search.toStdString());
            const QList<grid::CellMatch> found = inPlace->search(search);
            EXPECT_EQ(found, copied->search(search));
            EXPECT_EQ(found, buildSheetModel(code, code, it->second, descriptors)->search(search));
        }
        // The same edits on both: a stored cell, a number typed as text, a spare row, a removed
        // row, a moved and a deleted column; the search texts then built on a worker.
        for (const grid::SheetPtr& sheet : {inPlace, copied}) {
            sheet->search(QStringLiteral("c"));
            sheet->setCellFromString(3, 1, QString::fromUtf8("Crème\nbrûlée"));
            sheet->setCellFromString(1, 3, QStringLiteral("1234.5"));
            sheet->setCellFromString(sheet->rowCount() - 2, 2, QStringLiteral("loin"));
            sheet->removeRowShift(2);
            sheet->moveColumn(1, QStringLiteral("right"));
            sheet->deleteColumn(0);
            const auto source = sheet->searchSource();
            ASSERT_TRUE(sheet->installSearchIndexes(*grid::Sheet::buildSearchIndexes(*source)));
        }
        EXPECT_EQ(cellsOf(*inPlace), cellsOf(*copied));
        for (const QString& search : {QStringLiteral("cr"), QString::fromUtf8("brûlée"), QStringLiteral("loin"),
                                      QStringLiteral("1,234.50"), QString::fromUtf8("hélène")}) {
            SCOPED_TRACE(search.toStdString());
            EXPECT_EQ(inPlace->search(search), copied->search(search));
        }
    }
}

// A reference field's filter, typed letter by letter, erased and typed again, keeps the labels
// that hold the query, as reading every label does.
TEST(LabelSearchTest, KeepsTheLabelsThatHoldTheQueryWhateverWasTypedBefore) {
    const QStringList labels = {QString::fromUtf8("Hélène Dupré"), QString::fromUtf8("HÉLÈNE"), QStringLiteral("Helen"),
                                QString::fromUtf8("Zoë"), QString(), QString::fromUtf8("ΣΟΦΊΑ σοφία"), QStringLiteral("hélène\nsoir")};
    LabelSearch search;
    search.setLabels(labels);
    for (const QString& typed : {QString(), QStringLiteral("h"), QString::fromUtf8("hé"), QString::fromUtf8("hél"),
                                 QString::fromUtf8("hélène"), QString::fromUtf8("hélène "), QString::fromUtf8("hélène s"),
                                 QString::fromUtf8("hé"), QStringLiteral("e"), QString::fromUtf8("σοφ"), QStringLiteral("x"),
                                 QStringLiteral("xy"), QString()}) {
        SCOPED_TRACE(typed.toStdString());
        std::vector<int> expected;
        for (int i = 0; i < labels.size(); ++i)
            if (typed.isEmpty() || labels[i].toLower().contains(typed)) expected.push_back(i);
        EXPECT_EQ(search.filter(typed), expected);
    }
}

}  // namespace
}  // namespace gridlark::test

#pragma once
// A spreadsheet folder of tasks written by the test, opened by a store: tasks with a title, a
// note of two lines, an amount, a client (labelled by its name) and a computed amount, long
// enough that a load prepares and keeps its search texts; with what tests of such folders use.
#include "parser/parser.h"
#include "model/row_values.h"
#include "model/ui_value.h"
#include "platform/environment.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/files/sheet_rows_json.h"
#include "store/front/front_store.h"
#include "store/front/front_store_lists_parts.h"
#include "model/sheet_datas.h"
#include "store/view_lists/list_search.h"
#include "support/test_support.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace gridlark::test {

inline PersistentColumnDescriptor column(const char* code, QLatin1StringView type,
                                         TypeDescriptorPtr descriptor = nullptr, const char* reference = "",
                                         bool key = false) {
    return PersistentColumnDescriptor(QString::fromUtf8(code), QString(type),
                                      descriptor ? descriptor : std::make_shared<TypeSpecificDescriptor>(),
                                      QString::fromUtf8(code), QString::fromUtf8(reference), key, false, false, false);
}

inline void writeSheet(const QString& folder, const QString& name, const SheetGrid& grid) {
    QFile file(folder + QStringLiteral("/_SHEET_") + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(sheetGridToJson(grid));
}

inline RowValues cells(std::initializer_list<std::pair<QString, QString>> entries) {
    RowValues map;
    for (const auto& [code, text] : entries) map.insert_or_assign(code, text);
    return map;
}

// Each line as its key, every value's raw text in order (with the shown text of a number or a
// date: a value of another kind or format shows otherwise), then its labels.
inline QStringList listLines(const ListDatas& list) {
    QStringList lines;
    for (const FilteredLine& line : list.lines) {
        QStringList cells{line.id};
        for (const auto& [code, value] : line.values) {
            cells << code + QLatin1Char('=') + value.rawValue();
            if (value.kind() != UIValue::Kind::plain) cells.last() += QLatin1Char('~') + value.getFormattedValue().text;
        }
        for (const LineLabel& label : line.referenceLabels) cells << label.code() + QLatin1Char(':') + label.label;
        lines << cells.join(QLatin1Char('|'));
    }
    return lines;
}

// A store that opens the spreadsheet folder `id`, written under the app data, with no service.
inline std::shared_ptr<FrontStore> openFolder(const QString& id) {
    auto back = std::make_shared<FakeBackStore>();
    back->available = false;
    auto front = std::make_shared<FrontStore>(back);
    front->loadSheet(FileItem{id}, std::make_shared<FileStore>(id));
    waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable(), std::chrono::minutes(2));
    return front;
}

inline void closeFolder(const std::shared_ptr<FrontStore>& front) {
    if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
    setAppDataDirOverride(QString());
}

// Equal lists, or the first lines where they differ.
inline void expectSameLines(const QStringList& lines, const QStringList& expected) {
    ASSERT_EQ(lines.size(), expected.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i] != expected[i]) {
            ADD_FAILURE() << "line " << i << ": " << lines[i].toStdString()
                          << "\nexpected: " << expected[i].toStdString();
            return;
        }
    }
}

// Waits until a list being loaded holds the sheet it lists (the sheet is held by one more owner
// than `idle`) or is done: what it lists is decided then.
template <typename T>
void waitUntilHeld(FrontStore& front, const QString& sheet, long idle, const Task<T>& loading) {
    auto decided = [&] { return loading.isReady() || front.getDatas(sheet).use_count() > idle; };
    for (int i = 0; i < 6000 && !decided(); ++i) processEventsFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(decided());
}

// While it lives, lists of 512 evaluated rows and more are walked away from the window thread
// (2,048 in the application) and lists of 500 lines and more are kept for the next loads and
// keystrokes (2,000): a test's lists of a thousand rows take the paths of lists of thousands.
class ListSizesLowered {
public:
    ListSizesLowered() {
        listing::rowsEvaluatedAway = 512;
        listing::linesKept = 500;
    }
    ~ListSizesLowered() {
        listing::rowsEvaluatedAway = evaluatedAway_;
        listing::linesKept = linesKept_;
    }
    ListSizesLowered(const ListSizesLowered&) = delete;
    ListSizesLowered& operator=(const ListSizesLowered&) = delete;

private:
    const int evaluatedAway_ = listing::rowsEvaluatedAway;
    const qsizetype linesKept_ = listing::linesKept;
};

inline const QString kTasksFolderId = QStringLiteral("4242");

inline MetaDatas tasksSchema() {
    MetaDatas meta;
    PersistentColumnMap clients;
    clients.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    clients.insert({"NAME", column("NAME", ColumnType::String)});
    meta.descriptors.insert({"CLIENT", SheetDescriptor::fromUserValues("Clients", clients, {}, {}, "", {"NAME"})});
    PersistentColumnMap tasks;
    tasks.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    tasks.insert({"TITLE", column("TITLE", ColumnType::String)});
    tasks.insert({"NOTE", column("NOTE", ColumnType::Paragraph, std::make_shared<ParagraphDescriptor>(3))});
    tasks.insert(
        {"AMOUNT", column("AMOUNT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0.00"))});
    tasks.insert({"CLIENT", column("CLIENT", ColumnType::Reference, nullptr, "CLIENT")});
    tasks.insert({"DUE", column("DUE", ColumnType::Date, std::make_shared<DateSpecificDescriptor>())});
    VirtualColumnMap computed;
    computed.insert(
        {"DOUBLE", VirtualColumnDescriptor("DOUBLE", QString(ColumnType::Number), "Double",
                                           std::make_shared<NumberFormatDescriptor>("#,##0.00"), "", "AMOUNT * 2")});
    const FormDescriptor view{"TASKS", "Open", "", "AMOUNT > 100", {"TITLE", "NOTE", "CLIENT", "DOUBLE"},
                              "TITLE", true};
    meta.descriptors.insert(
        {"TASKS", SheetDescriptor::fromUserValues("Tasks", tasks, computed, {view}, "", {"TITLE"})});
    return meta;
}

inline const QStringList kNames = {QString::fromUtf8("Hélène Dupré"), QString::fromUtf8("ÉLODIE Côté"),
                                   QString::fromUtf8("Zoë"), QStringLiteral("Bob Stone"),
                                   QString::fromUtf8("Łukasz Straße")};
inline const QStringList kWords = {QString::fromUtf8("crème"), QString::fromUtf8("Garçon"), QStringLiteral("plan"),
                                   QString::fromUtf8("NAÏVE"), QString::fromUtf8("ΣΟΦΊΑ"),  QStringLiteral("devis")};

// The tasks: ID, TITLE, NOTE, AMOUNT, CLIENT, DUE.
inline SheetGrid tasksGrid(int count = 3000) {
    SheetGrid tasks;
    for (int i = 0; i < count; ++i) {
        const QString title = kWords[i % kWords.size()] + QLatin1Char(' ') + kWords[(i / 7) % kWords.size()];
        const QString note =
            i % 4 == 0 ? QString() : QStringLiteral("ligne un\n%1 deux").arg(kWords[(i / 3) % kWords.size()]);
        // A due date on most tasks, a few days apart.
        const QString due =
            i % 5 == 0 ? QString() : QDate(2026, 1, 1).addDays((i * 13) % 400).toString(sheetDateFormat());
        tasks << QStringList{QStringLiteral("T%1").arg(i),
                             title,
                             note,
                             QString::number((i * 37) % 2000) + QStringLiteral(".5"),
                             i % 9 == 0 ? QString() : QStringLiteral("C%1").arg(i % kNames.size()),
                             due};
    }
    return tasks;
}

class TasksFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData_.isValid());
        setAppDataDirOverride(appData_.path());
        const QString folder = appData_.path() + QLatin1Char('/') + kTasksFolderId;
        QDir().mkpath(folder);
        writeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(tasksSchema()));
        SheetGrid clients;
        for (int i = 0; i < kNames.size(); ++i) clients << QStringList{QStringLiteral("C%1").arg(i), kNames[i]};
        writeSheet(folder, QStringLiteral("CLIENT"), clients);
        writeSheet(folder, QStringLiteral("TASKS"), tasksGrid());
        front = openFolder(kTasksFolderId);
    }
    void TearDown() override { closeFolder(front); }

    static QStringList linesOf(const ListDatas& list) { return listLines(list); }

    // The lines of the whole list whose shown texts (or labels) of the view's columns hold
    // every word, read one by one. The whole list's texts are read once: a test searching one
    // list many times reads each search's lines from them.
    class PlainSearch {
    public:
        explicit PlainSearch(const ListDatas& whole) : lines_(linesOf(whole)) {
            for (const FilteredLine& line : whole.lines) {
                QStringList texts;
                for (const QString& code : whole.form.columns) {
                    // A stored or computed reference shows its label.
                    const bool reference =
                        (whole.columns.contains(code) && whole.columns.at(code).type == ColumnType::Reference) ||
                        (whole.virtualColumns.contains(code) &&
                         whole.virtualColumns.at(code).type == ColumnType::Reference);
                    if (reference) {
                        if (auto label = line.referenceLabels.find(code); label != line.referenceLabels.end())
                            texts << label->label;
                    } else if (std::optional<UIValue> value = line.values.value(code)) {
                        texts << value->getFormattedValue().text;
                    }
                }
                haystacks_ << ListSearch::haystack(texts);
            }
        }
        QStringList found(const QString& search) const {
            const QStringList words = ListSearch::words(search);
            QStringList kept;
            for (qsizetype i = 0; i < lines_.size(); ++i)
                if (words.isEmpty() || ListSearch::matches(haystacks_[i], words)) kept << lines_[i];
            return kept;
        }

    private:
        QStringList lines_;
        QStringList haystacks_;
    };
    static QStringList plainlyFound(const ListDatas& whole, const QString& search) {
        return PlainSearch(whole).found(search);
    }

    std::shared_ptr<FrontStore> front;

private:
    QTemporaryDir appData_;
};

}  // namespace gridlark::test

// The spreadsheet chooser's list: which spreadsheets it shows and in which order for a search,
// which one a key or a click picks, and how tall each card is.
#include "app/main_window.h"
#include "platform/wait.h"
#include "shell/choose_file_dialog.h"
#include "shell/choose_file_list.h"
#include "store/back/fake_back_store.h"
#include "store/front/front_store.h"
#include "support/test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStackedWidget>
#include <QHelpEvent>
#include <QTest>
#include <QTimeZone>
#include <QToolTip>

namespace chooser_list_test {

using namespace gridlark;

namespace {

struct Listed {
    const char* name;
    qint64 updated;
    const char* language;
    const char* role;
    const char* description;
};

// A service answering at once with the spreadsheets whose name, in lower case, holds the search
// text in lower case, in the order it keeps them; the public list is the same one.
class Catalogue : public FakeBackStore {
public:
    explicit Catalogue(const std::vector<Listed>& sheets) {
        int id = 0;
        for (const Listed& sheet : sheets) {
            SpreadsheetInfos infos;
            infos.id = QString::number(++id);
            infos.name = QString::fromUtf8(sheet.name);
            infos.revisionTime = QDateTime::fromSecsSinceEpoch(sheet.updated, Qt::UTC);
            infos.language = QString::fromLatin1(sheet.language);
            infos.userPermission = QString::fromLatin1(sheet.role);
            infos.description = QString::fromUtf8(sheet.description);
            infos.ownerUserMail = QStringLiteral("owner@example.org");
            all_ << infos;
        }
    }
    Task<QList<SpreadsheetInfos>> allFileList(std::optional<QString> filter) override { co_return matching(filter); }
    Task<QList<SpreadsheetInfos>> getPublicSpreadsheets(std::optional<QString> filter) override {
        co_return matching(filter);
    }

private:
    QList<SpreadsheetInfos> matching(const std::optional<QString>& filter) const {
        QList<SpreadsheetInfos> found;
        for (const SpreadsheetInfos& infos : all_)
            if (!filter || infos.name.toLower().contains(filter->toLower())) found << infos;
        return found;
    }
    QList<SpreadsheetInfos> all_;
};

// A chooser in an English window over `sheets`, whose resolver notes each name asked for and
// keeps the dialog open.
struct Chooser {
    MainWindow window{QStringLiteral("en")};
    std::shared_ptr<QStringList> opened = std::make_shared<QStringList>();
    ChooseFileDialog* dialog = nullptr;

    explicit Chooser(const std::vector<Listed>& sheets, QSize size = {600, 500}) {
        window.show();
        auto store = std::make_shared<FrontStore>(std::make_shared<Catalogue>(sheets));
        dialog = new ChooseFileDialog(
            store,
            [opened = opened](SpreadsheetInfos infos) -> Task<std::optional<SpreadsheetInfos>> {
                opened->append(infos.name);
                co_return std::nullopt;
            },
            false, &window);
        dialog->resize(size);
        dialog->show();
        dialog->activateWindow();
        settle();
    }
    ~Chooser() { delete dialog; }
    void settle() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !dialog->isLoading(); }, 20000));
        processEventsFor(std::chrono::milliseconds(5));
    }
    void search(const QString& text) {
        this->search()->setText(text);
        settle();
    }
    QLineEdit* search() const { return dialog->findChild<QLineEdit*>(QStringLiteral("chooserSearch")); }
    QListView* list() const { return dialog->findChild<QListView*>(QStringLiteral("chooserList")); }
    // The names of the cards the list shows, top to bottom; empty when the list is not shown.
    QStringList shown() const {
        QStringList names;
        if (!list()->isVisible()) return names;
        int top = -1;
        for (int row = 0; row < list()->model()->rowCount(); ++row) {
            const QModelIndex index = list()->model()->index(row, 0);
            const QRect rect = list()->visualRect(index);
            EXPECT_GT(rect.top(), top) << "row " << row << " is not below the one before it";
            top = rect.top();
            names << index.data().toString();
        }
        return names;
    }
    QPoint centreOf(int row) const {
        const QModelIndex index = list()->model()->index(row, 0);
        list()->scrollTo(index);
        return list()->visualRect(index).center();
    }
};

}  // namespace

TEST(ChooserList, ASearchShowsTheAnsweredSpreadsheetsNewestFirst) {
    const std::vector<Listed> sheets = {
        {"BUDGET archive", 100, "fr", "ADMIN", ""},
        {"Été à Lyon", 400, "fr", "EDIT", ""},
        {"ete notes", 400, "en", "VIEW", ""},
        {"Budget 2026", 500, "en", "OWNER", ""},
        {"Café", 300, "FR", "", ""},
        {"Stock", 50, "en", "OWNER", ""},
    };
    struct Case {
        const char* typed;
        bool publicMode;
        const char* language;
        QStringList expected;  // empty: "Sorry, no item found !"
    };
    // Typed one after the other into one dialog, so that each answer replaces the one before.
    const std::vector<Case> cases = {
        {"", false, "en", {"Budget 2026", "Été à Lyon", "ete notes", "Café", "BUDGET archive", "Stock"}},
        {"budget", false, "en", {"Budget 2026", "BUDGET archive"}},
        {"BUDGET", false, "en", {"Budget 2026", "BUDGET archive"}},
        {"  Budget ", false, "en", {"Budget 2026", "BUDGET archive"}},
        {"été", false, "en", {"Été à Lyon"}},
        {"ete", false, "en", {"ete notes"}},
        {"é", false, "en", {"Été à Lyon", "Café"}},
        {"zzz", false, "en", {}},
        {"", false, "en", {"Budget 2026", "Été à Lyon", "ete notes", "Café", "BUDGET archive", "Stock"}},
        {"", true, "en", {"Budget 2026", "ete notes", "Stock"}},
        {"", true, "fr", {"Été à Lyon", "Café", "BUDGET archive"}},
        {"a", true, "fr", {"Café", "BUDGET archive"}},
        {"lyon", true, "fr", {"Été à Lyon"}},
        {"lyon", true, "en", {}},
        {"s", false, "en", {"ete notes", "Stock"}},
    };
    Chooser chooser(sheets);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed + std::string(c.publicMode ? " public " : " own ") + c.language);
        chooser.dialog->setPublicMode(c.publicMode);
        if (c.publicMode) chooser.dialog->setLanguage(QString::fromLatin1(c.language));
        chooser.search(QString::fromUtf8(c.typed));
        const QStringList& expected = c.expected;
        EXPECT_EQ(chooser.shown(), expected);
        QStringList entries;
        for (const SpreadsheetInfos& infos : chooser.dialog->entries()) entries << infos.name;
        EXPECT_EQ(entries, expected);
        auto* message = chooser.dialog->findChild<QLabel*>(QStringLiteral("chooserMessage"));
        EXPECT_EQ(message->isVisible(), expected.isEmpty());
        if (expected.isEmpty()) {
            EXPECT_EQ(message->text(), QStringLiteral("Sorry, no item found !"));
        }
    }
}

TEST(ChooserList, KeysAndClicksOpenThePickedSpreadsheet) {
    // Enough cards of several heights that the later ones are reached only by scrolling.
    std::vector<std::string> names, descriptions;
    for (int i = 0; i < 60; ++i) {
        names.push_back("Listed " + std::to_string(i));
        descriptions.push_back(i % 3 == 0 ? "" : i % 3 == 1 ? "One line" : "First\nSecond\nThird\nFourth");
    }
    std::vector<Listed> sheets;
    for (int i = 0; i < 60; ++i)
        sheets.push_back({names[size_t(i)].c_str(), 1000 - i, "en", "OWNER", descriptions[size_t(i)].c_str()});
    Chooser chooser(sheets);
    ASSERT_TRUE(QTest::qWaitForWindowActive(chooser.dialog));
    QListView* list = chooser.list();
    QWidget* viewport = list->viewport();

    struct Step {
        const char* what;
        std::function<void()> act;
        int currentRow;      // the list's current row afterwards
        const char* opened;  // the spreadsheet asked for, or nullptr for none
    };
    const std::vector<Step> steps = {
        {"a click on the first card", [&] { QTest::mouseClick(viewport, Qt::LeftButton, {}, chooser.centreOf(0)); }, 0,
         "Listed 0"},
        {"End reaches the last card", [&] { QTest::keyClick(list, Qt::Key_End); }, 59, nullptr},
        {"Enter opens it", [&] { QTest::keyClick(list, Qt::Key_Return); }, 59, "Listed 59"},
        {"Up goes back one card", [&] { QTest::keyClick(list, Qt::Key_Up); }, 58, nullptr},
        {"Home reaches the first card", [&] { QTest::keyClick(list, Qt::Key_Home); }, 0, nullptr},
        {"Down twice, then Enter",
         [&] {
             QTest::keyClick(list, Qt::Key_Down);
             QTest::keyClick(list, Qt::Key_Down);
             QTest::keyClick(list, Qt::Key_Enter);
         },
         2, "Listed 2"},
        {"a click on a card far down", [&] { QTest::mouseClick(viewport, Qt::LeftButton, {}, chooser.centreOf(41)); },
         41, "Listed 41"},
        {"a click on the lower edge of a tall card",
         [&] {
             const QPoint centre = chooser.centreOf(44);
             const QRect rect = list->visualRect(list->model()->index(44, 0));
             QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(centre.x(), rect.bottom() - 3));
         },
         44, "Listed 44"},
        {"a double click on a card",
         [&] {
             // As a mouse sends it: a click, then the second press as a double click.
             const QPoint centre = chooser.centreOf(7);
             QTest::mouseClick(viewport, Qt::LeftButton, {}, centre);
             QTest::mouseDClick(viewport, Qt::LeftButton, {}, centre);
         },
         7, "Listed 7"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const qsizetype before = chooser.opened->size();
        step.act();
        processEventsFor(std::chrono::milliseconds(5));
        EXPECT_EQ(list->currentIndex().row(), step.currentRow);
        if (step.opened) {
            ASSERT_GT(chooser.opened->size(), before);
            EXPECT_EQ(chooser.opened->last(), QString::fromLatin1(step.opened));
        } else {
            EXPECT_EQ(chooser.opened->size(), before);
        }
    }

    // Resting the mouse on a name shows it whole; on the rest of the card, nothing.
    chooser.centreOf(5);
    const QRect card = list->visualRect(list->model()->index(5, 0));
    struct Hover {
        const char* where;
        int y;
        QString tip;  // empty: none shown
    };
    for (const Hover& hover : {Hover{"the name", card.top() + 14, QStringLiteral("Listed 5")},
                               Hover{"the date", card.bottom() - 14, QString()}}) {
        SCOPED_TRACE(hover.where);
        const QPoint at(card.left() + 30, hover.y);
        QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &help);
        // A tip that goes away fades out first.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QToolTip::isVisible() == !hover.tip.isEmpty(); }, 5000));
        if (!hover.tip.isEmpty()) {
            EXPECT_EQ(QToolTip::text(), hover.tip);
        }
    }
}

TEST(ChooserList, ACardIsAsTallAsItsDescriptionUpToThreeLines) {
    const QString longText = QStringLiteral("word ").repeated(40).trimmed();
    const QByteArray longUtf8 = longText.toUtf8();
    const std::vector<Listed> sheets = {
        {"none", 60, "en", "OWNER", ""},
        {"one", 50, "en", "OWNER", "One line"},
        {"two", 40, "en", "OWNER", "First\nSecond"},
        {"three", 30, "en", "OWNER", "First\nSecond\nThird"},
        {"five", 20, "en", "OWNER", "First\nSecond\nThird\nFourth\nFifth"},
        {"long", 70, "en", "OWNER", longUtf8.constData()},
    };
    Chooser chooser(sheets, {900, 700});
    QListView* list = chooser.list();
    // The cards' heights, each card checked to start below the one before it.
    auto heights = [&] {
        processEventsFor(std::chrono::milliseconds(20));
        std::vector<int> h;
        int bottom = -1;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QRect rect = list->visualRect(list->model()->index(row, 0));
            EXPECT_GT(rect.top(), bottom) << "row " << row << " overlaps the one before it";
            bottom = rect.bottom();
            h.push_back(rect.height());
        }
        return h;
    };
    // The rows, newest first; the long description comes first so that its new height moves the others.
    enum { Long, None, One, Two, Three, Five };
    const std::vector<int> wide = heights();
    ASSERT_EQ(wide.size(), 6u);
    EXPECT_LT(wide[None], wide[One]);
    EXPECT_LT(wide[One], wide[Two]);
    EXPECT_LT(wide[Two], wide[Three]);
    EXPECT_EQ(wide[Three], wide[Five]) << "more than three lines are cut";
    EXPECT_EQ(wide[Two] - wide[One], wide[Three] - wide[Two]) << "each line adds the same height";
    EXPECT_LT(wide[Long], wide[Three]) << "200 characters fit on fewer than three lines of a wide card";

    // A narrow chooser wraps the long description on more lines, the others keep their height.
    chooser.dialog->resize(340, 700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heights()[Long] != wide[Long]; }, 5000));
    const std::vector<int> narrow = heights();
    EXPECT_EQ(narrow[Long], wide[Three]);
    for (int row = None; row <= Five; ++row) EXPECT_EQ(narrow[size_t(row)], wide[size_t(row)]) << "row " << row;
    // Every card is drawn, the one with the keyboard focus too.
    list->setFocus();
    list->setCurrentIndex(list->model()->index(1, 0));
    EXPECT_FALSE(list->grab().isNull());
}

TEST(ChooserList, ManyCardsEndAsTallAsTheirLaidOutDescriptionsWithThePlaceInTheListKept) {
    // Many cards whose descriptions a guess by their length gets wrong: long words, short lines,
    // accents, several lines. Cards out of sight may wait for their exact heights; those in sight
    // never do, the card a user looks at stays put while the others turn exact, and in the end
    // every card is as tall as its description laid out whole.
    const std::vector<std::string> kinds = {
        "",
        "Court",
        "Relevés des ateliers d'Orléans, vérifiés à l'aube chaque été, dépôts réétiquetés et écarts notés à "
        "même l'inventaire de la semaine",
        "Une\nDeux\nTrois\nQuatre",
        "Anticonstitutionnellementanticonstitutionnellementanticonstitutionnellement",
        "i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i",
        "WWWW WWWW WWWW WWWW WWWW WWWW WWWW WWWW WWWW WWWW",
        "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p",
        "Équipe « Hélène » — tâches reçues\n\nprêtes à être contrôlées",
    };
    // Each description of its own, so that none is measured for another.
    const int count = 3000;
    std::vector<std::string> names, descriptions;
    for (int i = 0; i < count; ++i) {
        names.push_back("Sheet " + std::to_string(i));
        // The last cards' descriptions are wider than their length says: measured, they grow.
        const std::string& kind = i >= count - 40 ? kinds[6] : kinds[size_t(i * 7 % int(kinds.size()))];
        descriptions.push_back(kind.empty() ? kind : kind + " " + std::to_string(i));
    }
    std::vector<Listed> sheets;
    for (int i = 0; i < count; ++i)
        sheets.push_back({names[size_t(i)].c_str(), 100000 - i, "en", "OWNER", descriptions[size_t(i)].c_str()});
    Chooser chooser(sheets, {600, 500});
    auto* list = static_cast<ChooseFileView*>(chooser.list());
    QScrollBar* bar = list->verticalScrollBar();
    auto rectOf = [&](int row) { return list->visualRect(list->model()->index(row, 0)); };
    const int emptyHeight = rectOf(0).height();
    ASSERT_TRUE(descriptions[0].empty());
    // The plain way: the card without a description, plus the description laid out whole at the
    // width inside the card's frame, stripe and margins, and the space above it.
    auto plainHeight = [&](int row) {
        const QString description = QString::fromUtf8(descriptions[size_t(row)]);
        if (description.isEmpty()) return emptyHeight;
        const int spacing = std::max(0, list->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, list));
        return emptyHeight + DescriptionHeights::laidOut(list->font(), description, list->wrapWidth() - 23) + spacing;
    };
    auto inSight = [&] {
        std::vector<int> rows;
        for (int row = 0; row < count; ++row)
            if (rectOf(row).intersects(list->viewport()->rect())) rows.push_back(row);
        return rows;
    };
    auto expectInSightExact = [&](const char* when) {
        SCOPED_TRACE(when);
        const std::vector<int> rows = inSight();
        ASSERT_FALSE(rows.empty());
        for (const int row : rows) EXPECT_EQ(rectOf(row).height(), plainHeight(row)) << "row " << row;
    };
    auto expectAllExact = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list->estimating(); }, 20000));
        processEventsFor(std::chrono::milliseconds(5));
        QStringList expected, shown;
        for (const std::string& name : names) expected << QString::fromStdString(name);
        for (int row = 0; row < count; ++row) shown << list->model()->index(row, 0).data().toString();
        EXPECT_EQ(shown, expected);
        int mismatched = 0;
        for (int row = 0; row < count; ++row)
            if (rectOf(row).height() != plainHeight(row) && ++mismatched <= 5)
                ADD_FAILURE() << "row " << row << ": " << rectOf(row).height() << " px, laid out " << plainHeight(row);
        for (int row = 1; row < count; ++row)
            ASSERT_GT(rectOf(row).top(), rectOf(row - 1).bottom()) << "row " << row << " overlaps the one before";
    };

    // Just opened: the cards in sight are exact at once, whatever the others are yet.
    expectInSightExact("opened");

    // Scrolled to the middle before the others are exact: the cards in sight are exact, and the
    // first one stays where it shows while the rest turn exact; the chosen card stays chosen.
    bar->setValue(bar->maximum() / 2);
    processEventsFor(std::chrono::milliseconds(1));
    expectInSightExact("in the middle");
    const int first = inSight().front();
    const int firstTop = rectOf(first).top();
    list->setCurrentRow(first + 1);
    expectAllExact("in the middle");
    EXPECT_EQ(inSight().front(), first);
    EXPECT_EQ(rectOf(first).top(), firstTop);
    EXPECT_EQ(list->currentRow(), first + 1);

    // Narrower: every description wraps anew; End reaches the last card, whole in sight.
    chooser.dialog->resize(340, 500);
    processEventsFor(std::chrono::milliseconds(1));
    list->setFocus();
    QTest::keyClick(list, Qt::Key_End);
    processEventsFor(std::chrono::milliseconds(1));
    EXPECT_EQ(list->currentRow(), count - 1);
    EXPECT_TRUE(list->viewport()->rect().contains(rectOf(count - 1))) << "the last card is cut";
    expectInSightExact("narrow, at the end");
    expectAllExact("narrow");
    EXPECT_TRUE(list->viewport()->rect().contains(rectOf(count - 1))) << "the last card moved out of sight";
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_FALSE(list->grab().isNull());
}

TEST(ChooserList, SortingNewestFirstKeepsTheOrderOfAPlainStableSort) {
    // Ties, entries without a time, times given in other zones than UTC, and many entries over few
    // times, against a plain stable sort that compares the times themselves.
    const QDateTime base(QDate(2026, 3, 29), QTime(0, 30), Qt::UTC);
    std::vector<QDateTime> times = {base,
                                    QDateTime(),
                                    base.addSecs(3600),
                                    base,
                                    base.toTimeZone(QTimeZone("Europe/Paris")),
                                    QDateTime(),
                                    base.addSecs(-1),
                                    base.toOffsetFromUtc(-5 * 3600).addMSecs(1),
                                    base.addSecs(3600)};
    for (int i = 0; i < 300; ++i) times.push_back(base.addSecs((i * 7919) % 11 * 60));
    QList<SpreadsheetInfos> list;
    for (size_t i = 0; i < times.size(); ++i) {
        SpreadsheetInfos infos;
        infos.id = QString::number(i);
        infos.revisionTime = times[i];
        list << infos;
    }
    QList<SpreadsheetInfos> plain = list;
    std::stable_sort(plain.begin(), plain.end(), [](const SpreadsheetInfos& a, const SpreadsheetInfos& b) {
        return a.revisionTime > b.revisionTime;
    });
    ChooseFileDialog::sortNewestFirst(list);
    QStringList expected, sorted;
    for (const SpreadsheetInfos& infos : plain) expected << infos.id;
    for (const SpreadsheetInfos& infos : list) sorted << infos.id;
    EXPECT_EQ(sorted, expected);
    // The first entries among themselves: same instants in their first order, undated ones last.
    QStringList firstOnes;
    for (const QString& id : sorted)
        if (id.toInt() < 9) firstOnes << id;
    EXPECT_EQ(firstOnes, (QStringList{"2", "8", "7", "0", "3", "4", "6", "1", "5"}));
}

TEST(ChooserList, DescriptionHeightsByWordsMatchTheLaidOutText) {
    // Descriptions of plain words and of others (hyphens, slashes, long words, spaces in a row,
    // lines of their own), at widths from a few words to a whole line, in the list's font in bold and
    // large: the height found from the words' widths is the height of the laid-out text.
    const QStringList vocabulary = {
        QStringLiteral("Relevés"), QStringLiteral("des"),          QStringLiteral("ateliers"),
        QStringLiteral("du"),      QStringLiteral("nord,"),        QStringLiteral("l'équipe"),
        QStringLiteral("WWW"),     QStringLiteral("ii"),           QStringLiteral("2026"),
        QStringLiteral("Été;"),    QStringLiteral("maintenance."), QStringLiteral("Tâches:"),
        QStringLiteral("AVAWAY"),  QStringLiteral("fjord"),        QStringLiteral("Œuvre"),
        QStringLiteral("x")};
    const QStringList others = {QStringLiteral("pré-inventaire"),
                                QStringLiteral("a/b/c"),
                                QStringLiteral("Anticonstitutionnellementanticonstitutionnellement"),
                                QStringLiteral("deux  espaces"),
                                QStringLiteral("(parenthèse)"),
                                QStringLiteral("点検表"),
                                QStringLiteral("fin\n"),
                                QStringLiteral("\ndébut")};
    QStringList texts = others;
    quint32 seed = 7;
    auto below = [&seed](quint32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < 100; ++i) {
        QStringList words;
        const int count = 1 + int(below(24));
        for (int w = 0; w < count; ++w) {
            words << vocabulary[int(below(quint32(vocabulary.size())))];
            if (below(12) == 0) words.last() += QLatin1Char('\n') + vocabulary[int(below(quint32(vocabulary.size())))];
        }
        if (i % 10 == 0) words << others[int(below(quint32(others.size())))];
        texts << words.join(QLatin1Char(' '));
    }
    QFont bold = QApplication::font();  // the list's font, bold for more kerning
    bold.setBold(true);
    QFont large = QApplication::font();
    large.setPointSizeF(large.pointSizeF() * 1.7);
    for (const QFont& font : {bold, large}) {
        DescriptionHeights heights(font);
        for (int width = 60; width <= 620; width += 23) {
            for (const QString& text : texts) {
                // Asked twice: the second answer comes from what was remembered.
                for (int round = 0; round < 2; ++round)
                    ASSERT_EQ(heights.height(text, width), DescriptionHeights::laidOut(font, text, width))
                        << qPrintable(text) << " at " << width << " px, " << qPrintable(font.toString());
            }
        }
    }
}

}  // namespace chooser_list_test

// The grid's search over a large sheet reads its columns and rows on several threads, narrows
// from the last keystroke's cells and hands back the cells found row by row: whatever the path,
// it must find exactly the cells, in the order, that a plain reading of every cell finds.
#include "data_editor/viewer/grid_model.h"
#include "data_editor/viewer/sheet_grid.h"
#include "platform/wait.h"
#include "support/test_support.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <atomic>

namespace grid_search_test {

using namespace gridlark;
using namespace gridlark::grid;
// The grid widget, not the store's table of texts of the same name.
using gridlark::grid::SheetGrid;

// Enough rows for the search to use several threads.
constexpr int kRows = 24'000;

const QStringList kTexts = {
    QStringLiteral("Crème brûlée"),
    QStringLiteral("CRÈME fraîche"),
    QStringLiteral("crepe"),
    QStringLiteral("Zoë Ærø"),
    QStringLiteral("ΣΟΦΊΑ plan"),
    QStringLiteral("ligne un\nligne deux"),
    QStringLiteral("devis réglé"),
    QString(),
    QStringLiteral("Une note assez longue pour passer soixante-quatre octets, où Zoë goûte la crème"),
    QStringLiteral("İlle allée\nmille")};

const QStringList kMailNames = {QStringLiteral("Hélène"), QStringLiteral("zoë"),     QStringLiteral("théo"),
                                QStringLiteral("Hébert"), QStringLiteral("dupré"),   QStringLiteral("ærø"),
                                QStringLiteral("anaïs"),  QStringLiteral("lefèvre"), QStringLiteral("jean")};

// Texts with accents and case (a capital whose small letter is two characters), notes of two
// lines, a text longer than 64 bytes, numbers shown with grouping (and a text in the number column),
// labels of references, a column whose texts never repeat, notes of two lines that are each their
// own text but missing in a third of the rows (a column that still names shared texts, thousands of
// them), long texts made of the others, e-mail addresses, and a column past the 64th, left empty
// in most rows and holding a rare word in a few.
std::shared_ptr<Sheet> largeSheet() {
    auto sheet = std::make_shared<Sheet>(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), kRows + 10);
    auto format = std::make_shared<NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
    for (int r = 0; r < kRows; ++r) {
        sheet->setCell(r, 0, UIValue(kTexts[r % kTexts.size()]));
        sheet->setCell(r, 1,
                       UIValue(kTexts[(r / 3) % kTexts.size()] + QLatin1Char(' ') + kTexts[(r / 7) % kTexts.size()]));
        if (r % 50 == 0) {
            sheet->setCell(r, 2, UIValue(QStringLiteral("Crème")));
        } else {
            sheet->setCell(r, 2, UINumberValue(QString::number((r * 37) % 5000) + QStringLiteral(".5"), format));
        }
        sheet->setCell(r, 3, UIValue(QStringLiteral("C%1").arg(r % 5)),
                       r % 5 == 0 ? QString() : kTexts[r % 5] + QStringLiteral(" client"));
        // A column whose texts never repeat, kept one text per row, ending a few rows before the
        // others (its last block of texts is not a whole one), with a word in a few rows far
        // apart, the last of them blocks before the column's end.
        const QString quay = r % 1000 == 7 ? QStringLiteral("quai ") : QString();
        if (r < kRows - 20) sheet->setCell(r, 4, UIValue(QStringLiteral("Réf %1 ").arg(r) + quay + kTexts[r % 3]));
        if (r % 3 != 0)
            sheet->setCell(r, 5,
                           UIValue(QStringLiteral("Note %1 ").arg(r) + kTexts[r % kTexts.size()] +
                                   QStringLiteral("\nSuite ") + kTexts[(r / 5) % kTexts.size()]));
        // Long texts made only of words that many texts hold, a blank or a line between them.
        if (r % 4 != 1)
            sheet->setCell(r, 6,
                           UIValue(kTexts[r % kTexts.size()] + QLatin1Char(' ') + kTexts[(r / 2) % kTexts.size()] +
                                   QLatin1Char('\n') + kTexts[(r / 4) % kTexts.size()]));
        // Addresses whose names differ in their letters while every address holds those of its
        // domain; absent in some rows.
        if (r % 13 != 0)
            sheet->setCell(r, 7,
                           UIValue(kMailNames[r % kMailNames.size()] + QLatin1Char('.') +
                                   kMailNames[(r / 7 + 3) % kMailNames.size()] + QString::number(r) +
                                   QStringLiteral("@exemple.org")));
        if (r % 11 == 0)
            sheet->setCell(r, 70,
                           UIValue(r % 1100 == 0 ? QStringLiteral("loin crème Zèbre") : QStringLiteral("loin crème")));
    }
    return sheet;
}

// Every cell with its shown text and its label, lower-cased, read one by one.
struct PlainCell {
    CellMatch cell;
    QString shown;
    QString label;
};
std::vector<PlainCell> plainCells(const Sheet& sheet) {
    std::vector<PlainCell> cells;
    for (int r = 0; r < sheet.rowCount(); ++r) {
        for (int c = 0; c < sheet.columnSlots(); ++c) {
            if (!sheet.hasCell(r, c)) continue;
            cells.push_back(
                {{r, c}, sheet.formatted(r, c).text.toLower(), sheet.getCellReferenceLabel(r, c).toLower()});
        }
    }
    return cells;
}

// Every cell whose shown text, or whose label, holds every word.
QList<CellMatch> plainlyFound(const std::vector<PlainCell>& cells, const QString& search) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = search.toLower().split(blanks, Qt::SkipEmptyParts);
    QList<CellMatch> found;
    if (words.isEmpty()) return found;
    auto holds = [&](const QString& lower) {
        return std::all_of(words.begin(), words.end(), [&](const QString& w) { return lower.contains(w); });
    };
    for (const PlainCell& c : cells)
        if (holds(c.shown) || holds(c.label)) found.push_back(c.cell);
    return found;
}

QList<CellMatch> plainlyFound(const Sheet& sheet, const QString& search) {
    return plainlyFound(plainCells(sheet), search);
}

// The found cells read by position and looked up again give the same list, and a cell not found
// has no position.
void expectConsistent(const SearchMatches& matches, const QList<CellMatch>& expected) {
    ASSERT_EQ(matches.size(), expected.size());
    const qsizetype step = std::max<qsizetype>(1, expected.size() / 500);
    for (qsizetype i = 0; i < expected.size(); i += step) {
        EXPECT_EQ(matches.at(i), expected[i]) << i;
        EXPECT_EQ(matches.indexOf(expected[i]), i);
    }
    if (!expected.isEmpty()) {
        EXPECT_EQ(matches.at(expected.size() - 1), expected.last());
    }
    EXPECT_EQ(matches.indexOf(CellMatch{kRows + 5, 0}), -1);
    EXPECT_EQ(matches.indexOf(CellMatch{0, 200}), -1);
}

// The pieces a search is cut into, which its threads take in turn: the usual ones, and pieces of a
// few texts and rows, so that a small sheet is cut at many places (inside a column's shared texts,
// between the shown texts and the labels of one column, at every other word of bits).
// With them, how many pairs of adjacent bytes and how many words get a bit of their own in the
// records of long texts: every pair and the commonest words of the small sheet, a few (the other
// pairs share bits, the other words one bit), none; and up to how many shared texts a column names
// with 16-bit numbers (every column of the small sheet, or none).
struct Pieces {
    size_t bytes = 0;
    size_t rows = 0;
    size_t ownPairs = 0;
    size_t ownWords = 0;
    size_t smallIdTexts = 0;
};
const std::vector<Pieces> kPieces = {
    {searchPieceBytes, searchPieceRows, searchOwnPairBits, searchOwnWordBits, searchSmallIdTexts},
    {64, 64, 6, 3, searchSmallIdTexts},
    {1000, 192, 0, 0, 0}};

class PiecesOf {
public:
    explicit PiecesOf(Pieces pieces) {
        searchPieceBytes = pieces.bytes;
        searchPieceRows = pieces.rows;
        searchOwnPairBits = pieces.ownPairs;
        searchOwnWordBits = pieces.ownWords;
        searchSmallIdTexts = pieces.smallIdTexts;
    }
    ~PiecesOf() {
        searchPieceBytes = kPieces.front().bytes;
        searchPieceRows = kPieces.front().rows;
        searchOwnPairBits = kPieces.front().ownPairs;
        searchOwnWordBits = kPieces.front().ownWords;
        searchSmallIdTexts = kPieces.front().smallIdTexts;
    }
};

// Typed letter by letter and word by word (a keystroke that adds to the last one's words reads only
// the texts and cells it found), erased back (the kept cells answer), then texts that narrow nothing
// (every cell read again), with writes between keystrokes: whatever the pieces, each keystroke
// finds what reading every cell finds, and so does the same text searched on a sheet never
// searched.
TEST(GridSearch, FindsTheCellsAPlainReadingFindsWhetherTypedOnOrSearchedAfresh) {
    // A write between two keystrokes: the cell at (row, column) gets the text, before the search.
    struct Keystroke {
        Keystroke(QString typed, int writtenRow = -1, int writtenColumn = 0, QString writtenText = {})
            : text(std::move(typed)), row(writtenRow), column(writtenColumn), written(std::move(writtenText)) {}
        QString text;
        int row;
        int column;
        QString written;
    };
    const std::vector<Keystroke> typed = {
        {QStringLiteral("c")},
        {QStringLiteral("cr")},
        {QStringLiteral("crè")},
        {QStringLiteral("CRÈME")},
        {QStringLiteral("crème b")},
        {QStringLiteral("crème brû")},
        {QStringLiteral("crème")},
        {QStringLiteral("crème loin")},
        {QStringLiteral("ligne\ndeux")},
        {QStringLiteral("σοφ")},
        {QStringLiteral("1,0")},
        {QStringLiteral("client zoë")},
        {QStringLiteral("no-such")},
        {QStringLiteral("  ")},
        {QStringLiteral("e")},
        {QStringLiteral("goûte zoë")},
        {QStringLiteral("zèb")},
        {QStringLiteral("zèbre")},
        {QStringLiteral("zèbre l")},
        {QStringLiteral("zèbre loin")},
        {QStringLiteral("zèbre loin x")},
        {QStringLiteral("réf 2")},
        {QStringLiteral("réf 23 crè")},
        {QStringLiteral("f 239")},
        {QStringLiteral("n")},
        {QStringLiteral("no")},
        {QStringLiteral("note 1")},
        {QStringLiteral("note 1 suite")},
        {QStringLiteral("note 1 suite\nligne")},
        {QStringLiteral("note 1")},
        {QStringLiteral("no")},
        // Words that hold the earlier word inside them, not at their start.
        {QStringLiteral("ote")},
        {QStringLiteral("note")},
        {QStringLiteral("uite li")},
        {QStringLiteral("suite lig")},
        {QStringLiteral("suite ligne")},
        // Second letters after a first found nearly everywhere, answered from the pairs' records
        // where a pair has a bit of its own: repeated letters, an accent, a capital whose small
        // letter is two characters, and pairs whose letters meet only across a line feed.
        {QStringLiteral("l")},
        {QStringLiteral("li")},
        {QStringLiteral("lig")},
        {QStringLiteral("l")},
        {QStringLiteral("ll")},
        {QStringLiteral("lle")},
        {QStringLiteral("lle i")},
        {QStringLiteral("İl")},
        {QStringLiteral("i")},
        {QStringLiteral("il")},
        {QStringLiteral("é")},
        {QStringLiteral("ée")},
        {QStringLiteral("e")},
        {QStringLiteral("es")},
        {QStringLiteral("em")},
        {QStringLiteral("em l")},
        {QStringLiteral("x")},
        {QStringLiteral("xs")},
        {QStringLiteral("nl")},
        // Words holding punctuation, whole words and parts of them, in texts of common words.
        {QStringLiteral("ts,")},
        {QStringLiteral("ts, où")},
        {QStringLiteral("rème fr")},
        {QStringLiteral("crème fraîche")},
        {QStringLiteral("brûlée zoë")},
        // Texts of one text a row narrowed to a few rows far apart, then words found only in the
        // last rows of the column, and letters that the column's digits never hold.
        {QStringLiteral("réf 1")},
        {QStringLiteral("réf 19")},
        {QStringLiteral("réf 199")},
        {QStringLiteral("réf 1999")},
        {QStringLiteral("23979")},
        {QStringLiteral("3978 cr")},
        {QStringLiteral("5 q")},
        // Read in the blocks holding its bytes only, the last of them far before the column's end.
        {QStringLiteral("quai")},
        {QStringLiteral(",5")},
        // E-mail addresses, each holding the letters of its domain and a few of the others: letters
        // every address holds or only some, then narrowed to bytes of names, across the name and
        // the domain, and to bytes outside ASCII.
        {QStringLiteral("h")},
        {QStringLiteral("hé")},
        {QStringLiteral("hél")},
        {QStringLiteral("hélène.h")},
        {QStringLiteral("@")},
        {QStringLiteral("7@")},
        {QStringLiteral("17@ex")},
        {QStringLiteral("j")},
        {QStringLiteral("j o")},
        {QStringLiteral("j o ø")},
        {QStringLiteral("ø")},
        {QStringLiteral("ï")},
        {QStringLiteral("ïs.z")},
        {QStringLiteral("pré1")},
        {QStringLiteral("org")},
        {QStringLiteral("org t")},
        // A note written where none was, a matching note emptied, a shared text replaced: the
        // keystroke after each one reads every cell again.
        {QStringLiteral("note 1 s"), 3, 5, QStringLiteral("Note 1 sans suite")},
        {QStringLiteral("note 1 su"), 4, 5, QString()},
        {QStringLiteral("crème fr"), 1, 0, QStringLiteral("Crème fraîche épaisse")},
        {QStringLiteral("crème fra"), 10, 1, QStringLiteral("nouvelle crème fraîche")},
        {QStringLiteral("épaisse")}};
    // What a plain reading finds, for each keystroke, on a sheet written to as it goes.
    std::vector<QList<CellMatch>> expected;
    {
        const std::shared_ptr<Sheet> plain = largeSheet();
        std::vector<PlainCell> cells = plainCells(*plain);
        for (const Keystroke& key : typed) {
            if (key.row >= 0) {
                plain->setCell(key.row, key.column, UIValue(key.written));
                cells = plainCells(*plain);
            }
            expected.push_back(plainlyFound(cells, key.text));
        }
    }
    for (const Pieces& pieces : kPieces) {
        SCOPED_TRACE(testing::Message() << pieces.bytes << " bytes, " << pieces.rows << " rows a piece");
        const PiecesOf cut(pieces);
        const std::shared_ptr<Sheet> sheet = largeSheet();
        const std::shared_ptr<Sheet> fresh = largeSheet();
        for (size_t i = 0; i < typed.size(); ++i) {
            const Keystroke& key = typed[i];
            SCOPED_TRACE(key.text.toStdString());
            if (key.row >= 0) {
                sheet->setCell(key.row, key.column, UIValue(key.written));
                fresh->setCell(key.row, key.column, UIValue(key.written));
            }
            const SearchMatches found = sheet->find(key.text);
            EXPECT_EQ(found.toList(), expected[i]);
            expectConsistent(found, expected[i]);
            // The same text on a sheet that kept no earlier search (a cell written back as it was
            // makes it forget them).
            fresh->setCell(0, 0, fresh->getCell(0, 0));
            EXPECT_EQ(fresh->find(key.text).toList(), expected[i]);
        }
    }
    // A change after a search: the next keystroke reads every cell again.
    const std::shared_ptr<Sheet> sheet = largeSheet();
    sheet->find(QStringLiteral("crème"));
    sheet->setCell(3, 1, UIValue(QStringLiteral("Crème nouvelle")));
    sheet->removeRowShift(0);
    EXPECT_EQ(sheet->find(QStringLiteral("crème nouvelle")).toList(), (QList<CellMatch>{{2, 1}}));
}

// A search text holding U+0000 (pasted or typed through an input method) finds only the cells
// whose own text holds it: the byte that ends each cell in the search texts is no part of a cell.
// Each case is read on a small sheet (one thread) and on the large one (several threads).
TEST(GridSearch, ASearchHoldingTheNulCharacterFindsWhatAPlainReadingFinds) {
    const QChar nul(u'\0');
    struct Case {
        QStringList cells;  // column 0, row by row
        QString search;
    };
    const std::vector<Case> cases = {
        {{QStringLiteral("x")}, QString(nul)},
        {{QStringLiteral("xa"), QStringLiteral("by")}, QStringLiteral("a") + nul + QStringLiteral("b")},
        {{QStringLiteral("xa"), QStringLiteral("a") + nul + QStringLiteral("by")},
         QStringLiteral("a") + nul + QStringLiteral("b")},
        {{QStringLiteral("x"), QString(), QStringLiteral("un") + nul + QStringLiteral("deux")}, QString(nul)},
        {{QStringLiteral("x"), QStringLiteral("y") + nul}, QStringLiteral("y") + nul},
        {{QStringLiteral("Crème"), QStringLiteral("brûlée")}, QStringLiteral("me") + nul + QStringLiteral("br")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        Sheet small(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), int(c.cells.size()) + 3);
        for (int r = 0; r < c.cells.size(); ++r)
            small.setCell(r, 0, UIValue(c.cells[r]), c.cells[r] + QStringLiteral("!"));
        EXPECT_EQ(small.find(c.search).toList(), plainlyFound(small, c.search));
    }
    const std::shared_ptr<Sheet> sheet = largeSheet();
    sheet->setCell(kRows - 1, 0, UIValue(QStringLiteral("fin") + nul + QStringLiteral("ale")));
    const QList<CellMatch> last = {{kRows - 1, 0}};
    const std::vector<std::pair<QString, QList<CellMatch>>> large = {
        {QString(nul), last},
        {QStringLiteral("e") + nul, {}},
        {QStringLiteral("n") + nul + QStringLiteral("a"), last},
        {QStringLiteral("fin") + nul + QStringLiteral("ale"), last},
        {QStringLiteral("crème") + nul, {}}};
    for (const auto& [search, expected] : large) {
        SCOPED_TRACE(search.toStdString());
        EXPECT_EQ(plainlyFound(*sheet, search), expected);
        EXPECT_EQ(sheet->find(search).toList(), expected);
    }
}

// A label keeps its position when its column is moved or deleted: where no cell lies any more it
// is found neither at once nor after the texts are built again.
TEST(GridSearch, LabelsLeftWhereNoCellLiesAreNotFound) {
    for (const char* change : {"move", "delete"}) {
        SCOPED_TRACE(change);
        Sheet sheet(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("Sheet"), 8);
        for (int r = 0; r < 4; ++r) {
            sheet.setCell(r, 0, UIValue(QStringLiteral("row %1").arg(r)));
            sheet.setCell(r, 1, UIValue(QStringLiteral("C%1").arg(r)), QStringLiteral("Dupont %1").arg(r));
        }
        // The neighbour holds a cell in row 2 only.
        sheet.setCell(2, 2, UIValue(QStringLiteral("note")));
        EXPECT_EQ(sheet.find(QStringLiteral("dupont")).size(), 4);
        if (QLatin1String(change) == QLatin1String("move")) {
            sheet.moveColumn(1, QStringLiteral("right"));
        } else {
            sheet.deleteColumn(1);
        }
        // The labels stay at column 1; only row 2 holds a cell there now.
        EXPECT_EQ(sheet.getCellReferenceLabel(0, 1), QStringLiteral("Dupont 0"));
        const QList<CellMatch> expected = plainlyFound(sheet, QStringLiteral("dupont"));
        EXPECT_EQ(expected, (QList<CellMatch>{{2, 1}}));
        EXPECT_EQ(sheet.find(QStringLiteral("dupont")).toList(), expected);
        EXPECT_EQ(sheet.find(QStringLiteral("dupont 0")).toList(), QList<CellMatch>());
        // A cell written under a label left there makes it found again.
        sheet.setCell(0, 1, UIValue(QStringLiteral("C0")), QStringLiteral("Dupont 0"));
        EXPECT_EQ(sheet.find(QStringLiteral("dupont 0")).toList(), (QList<CellMatch>{{0, 1}}));
    }
}

// A search read in parts may be stopped between them: once stopped it answers nothing and leaves
// no trace, so that the keystrokes after it (narrowing from the last search that ended, or reading
// every cell) find what a plain reading finds. A search prepared before a write answers for the
// cells as they were then and is not kept: the next keystroke must not narrow from it.
TEST(GridSearch, AStoppedOrOutdatedSearchLeavesTheNextKeystrokesRight) {
    const std::shared_ptr<Sheet> sheet = largeSheet();
    // Read once for every search until the sheet is written to below.
    const std::vector<PlainCell> cells = plainCells(*sheet);
    ASSERT_EQ(sheet->find(QStringLiteral("c")).toList(), plainlyFound(cells, QStringLiteral("c")));
    // Stopped at the first question, while the texts are read, between blocks of rows, or never.
    for (int asked = 1; asked <= 40; asked += 3) {
        SCOPED_TRACE(asked);
        std::atomic<int> questions = 0;
        std::atomic<bool> stopped = false;
        const auto run = sheet->prepareSearch(QStringLiteral("crè"));
        const std::optional<SearchMatches> found = Sheet::runSearch(*run, [&] {
            if (++questions >= asked) stopped = true;
            return stopped.load();
        });
        if (stopped) {
            EXPECT_FALSE(found.has_value());
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->toList(), plainlyFound(cells, QStringLiteral("crè")));
        }
    }
    for (const QString& search : {QStringLiteral("crèm"), QStringLiteral("crème"), QStringLiteral("crème loin")}) {
        SCOPED_TRACE(search.toStdString());
        EXPECT_EQ(sheet->find(search).toList(), plainlyFound(cells, search));
    }

    const std::shared_ptr<Sheet::SearchRun> before = sheet->prepareSearch(QStringLiteral("crème"));
    const QList<CellMatch> was = plainlyFound(cells, QStringLiteral("crème"));
    // Row 2 of column 0 held "crepe".
    sheet->setCell(2, 0, UIValue(QStringLiteral("Crème nouvelle")));
    const std::optional<SearchMatches> late = Sheet::runSearch(*before);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->toList(), was);
    sheet->keepSearch(*before, *late);
    const QList<CellMatch> now = plainlyFound(*sheet, QStringLiteral("crème nouvelle"));
    ASSERT_EQ(now, (QList<CellMatch>{{2, 0}}));
    EXPECT_EQ(sheet->find(QStringLiteral("crème nouvelle")).toList(), now);
}

// A search prepared without building the texts its sheet still lacks builds them itself, on the
// thread it reads on: it finds what a plain reading finds, and its texts become the sheet's, so
// that the keystrokes after it are right. Texts built for a sheet written to since are not kept.
TEST(GridSearch, TextsASearchBuildsItselfFindTheCellsAndStayWithTheSheetUnlessItChanged) {
    const std::shared_ptr<Sheet> sheet = largeSheet();
    const std::vector<PlainCell> cells = plainCells(*sheet);
    ASSERT_FALSE(sheet->searchIndexReady());
    const auto run = sheet->prepareSearch(QStringLiteral("crè"), false);
    EXPECT_FALSE(sheet->searchIndexReady());
    const std::optional<SearchMatches> found = Sheet::runSearch(*run);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->toList(), plainlyFound(cells, QStringLiteral("crè")));
    sheet->keepSearch(*run, *found);
    EXPECT_TRUE(sheet->searchIndexReady());
    for (const QString& search : {QStringLiteral("crèm"), QStringLiteral("crème"), QStringLiteral("crème loin")}) {
        SCOPED_TRACE(search.toStdString());
        EXPECT_EQ(sheet->find(search).toList(), plainlyFound(cells, search));
    }

    const std::shared_ptr<Sheet> written = largeSheet();
    const auto early = written->prepareSearch(QStringLiteral("crème"), false);
    // Row 2 of column 0 held "crepe".
    written->setCell(2, 0, UIValue(QStringLiteral("Crème nouvelle")));
    const std::optional<SearchMatches> late = Sheet::runSearch(*early);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->toList(), plainlyFound(cells, QStringLiteral("crème")));
    written->keepSearch(*early, *late);
    EXPECT_EQ(written->find(QStringLiteral("crème nouvelle")).toList(), (QList<CellMatch>{{2, 0}}));
}

// The grid of a large sheet reads its cells away from the window. Whatever was typed before (a
// word widened letter by letter, erased, several texts typed before the window turns again so
// that the earlier readings are stopped, a write changing a matching text), the panel shows the
// cells a plain reading finds, the first current and selected; after a reload the current match
// stays current while the same cell still matches, else the first one becomes current.
TEST(GridSearch, TheGridShowsWhatAPlainReadingFindsWhateverWasTypedBefore) {
    const std::shared_ptr<Sheet> sheet = largeSheet();
    SheetGridFields fields;
    fields.sheet = sheet;
    fields.sheets = {sheet};
    SheetGrid grid(fields);
    grid.resize(1000, 600);
    grid.show();
    bool shown = false;
    QObject::connect(&grid, &SheetGrid::searchShown, [&] { shown = true; });
    // A loaded machine may take long: the wait is generous, never a measure.
    auto waitShown = [&] {
        for (int i = 0; i < 6000 && !shown; ++i) processEventsFor(std::chrono::milliseconds(10));
        return shown;
    };
    auto typeAndWait = [&](const QString& text) {
        shown = false;
        grid.searchField()->setText(text);
        return waitShown();
    };
    // The plain reading of the grid's sheet, read again only when the grid holds another sheet or
    // this one was written to: reading every cell is most of what each check costs.
    const Sheet* read = nullptr;
    std::vector<PlainCell> cells;
    auto expectPlain = [&](const QString& text, int current = 0) {
        if (grid.sheet().get() != read) {
            read = grid.sheet().get();
            cells = plainCells(*read);
        }
        const QList<CellMatch> expected = plainlyFound(cells, text);
        EXPECT_EQ(grid.searchMatches(), expected);
        EXPECT_EQ(grid.currentMatchIndex(), expected.isEmpty() ? -1 : current);
        if (!expected.isEmpty()) {
            const CellMatch m = expected[current];
            EXPECT_EQ(grid.selectedCell(), cellKey(m.row, m.column));
        }
    };
    grid.toggleSearch();
    for (const QString& text :
         {QStringLiteral("c"), QStringLiteral("crè"), QStringLiteral("crème"), QStringLiteral("crème loin"),
          QStringLiteral("crème"), QStringLiteral("c"), QStringLiteral("zè"), QStringLiteral("zèbre"),
          QStringLiteral("zèbre x"), QStringLiteral("client zoë"), QStringLiteral("1,0")}) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(typeAndWait(text));
        expectPlain(text);
    }

    shown = false;
    for (const QString& text : {QStringLiteral("r"), QStringLiteral("ré"), QStringLiteral("réf 2"),
                                QStringLiteral("réf"), QStringLiteral("réf 23")})
        grid.searchField()->setText(text);
    ASSERT_TRUE(waitShown());
    // Whatever the earlier readings answered meanwhile is not shown.
    processEventsFor(std::chrono::milliseconds(50));
    expectPlain(QStringLiteral("réf 23"));

    ASSERT_TRUE(typeAndWait(QStringLiteral("crème")));
    sheet->setCell(2, 0, UIValue(QStringLiteral("Crème nouvelle")));
    sheet->setCell(9, 0, UIValue(QStringLiteral("plus rien")));
    read = nullptr;
    ASSERT_TRUE(typeAndWait(QStringLiteral("crème ")));
    expectPlain(QStringLiteral("crème"));

    // Reloads: the same cells (the current match stays), then a copy where it holds no match.
    grid.nextMatch();
    grid.nextMatch();
    const CellMatch current = grid.searchMatches()[2];
    for (const bool keepsIt : {true, false}) {
        SCOPED_TRACE(keepsIt);
        const std::shared_ptr<Sheet> copy = largeSheet();
        copy->setCell(2, 0, UIValue(QStringLiteral("Crème nouvelle")));
        copy->setCell(9, 0, UIValue(QStringLiteral("plus rien")));
        if (!keepsIt) copy->setCell(current.row, current.column, UIValue(QStringLiteral("autre")));
        SheetGridFields reloaded = grid.fields();
        reloaded.sheet = copy;
        reloaded.sheets = {copy};
        shown = false;
        grid.setFields(reloaded);
        read = nullptr;
        ASSERT_TRUE(waitShown());
        expectPlain(QStringLiteral("crème"), keepsIt ? 2 : 0);
    }
}

}  // namespace grid_search_test

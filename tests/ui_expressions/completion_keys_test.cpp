// The completion list of the expression field used from the keyboard, with the field inside a
// dialog whose Enter and Escape keys would otherwise accept or close it.
#include "data_editor/expressions/expression_text_field.h"
#include "support/test_support.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QVBoxLayout>

namespace completion_keys_test {

using namespace gridlark;

namespace {

// The shown text and the inserted text are the same token. With no detail, the row is a single
// line in the list.
AutocompleteSuggestion column(const char* token) {
    return {QString::fromUtf8(token), QString::fromUtf8(token), SuggestionType::column, std::nullopt};
}
// The first text is shown and matched in the list, the second goes into the field: the row reads
// SUM, and choosing it inserts "SUM()" with the caret between the parentheses.
AutocompleteSuggestion function(const char* name, const char* call) {
    return {QString::fromLatin1(name), QString::fromLatin1(call), SuggestionType::function,
            QStringLiteral("Sum of values")};
}

// An owner's dialog: the field, a line edit after it and OK / Cancel; OK is the default button
// and a window shortcut listens to Escape too.
struct Dialog {
    // Leaves the dialog shown and active with the caret in the text area, which is where each test
    // starts. The activation is awaited before the focus is set, because keyboard focus only takes
    // effect in the active window. It is an EXPECT because gtest's ASSERT macros return and cannot
    // be used in a constructor.
    Dialog() {
        auto* layout = new QVBoxLayout(&dialog);
        ExpressionTextField::Fields f;
        f.label = QStringLiteral("Condition");
        // The tests rely on this order: "S" keeps {Status}, {Stock} and SUM as rows 0, 1 and 2,
        // while {Amount} and IF drop out.
        f.suggestions = {column("{Amount}"), column("{Status}"), column("{Stock}"), function("SUM", "SUM()"),
                         function("IF", "IF(,,)")};
        f.onChanged = [this](const QString& t) { changes << t; };
        field = new ExpressionTextField(f, &dialog);
        next = new QLineEdit(&dialog);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        // An Enter that gets past the text area clicks this button, and the accepted dialog then
        // shows up in closings.
        buttons->button(QDialogButtonBox::Ok)->setDefault(true);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        // Qt offers a key to the focused widget as a shortcut override before it fires a shortcut.
        // This counter therefore stays at 0 only while the field claims Escape for its list.
        auto* escape = new QAction(&dialog);
        escape->setShortcut(Qt::Key_Escape);
        QObject::connect(escape, &QAction::triggered, &dialog, [this] { ++escapeShortcuts; });
        dialog.addAction(escape);
        layout->addWidget(field);
        layout->addWidget(next);
        layout->addWidget(buttons);
        // QDialog emits finished after both accept and reject, so one counter catches a wrong
        // Enter as well as a wrong Escape.
        QObject::connect(&dialog, &QDialog::finished, &dialog, [this] { ++closings; });
        dialog.resize(500, 300);
        dialog.show();
        dialog.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        area()->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
    }
    QPlainTextEdit* area() const { return field->state()->textArea(); }
    // A list that does not exist and one that is merely hidden both count as closed here.
    QListWidget* list() const {
        QListWidget* l = field->state()->completionList();
        return l && l->isVisible() ? l : nullptr;
    }
    QStringList listed() const {
        QStringList out;
        if (QListWidget* l = list())
            for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
        return out;
    }
    // Keeps two states apart: -1 is an open list with no current row, as QListWidget reports it,
    // and -2 is no open list.
    int chosenRow() const { return list() ? list()->currentRow() : -2; }
    // Marks the caret with a bar so that text and position are compared at once: "SUM()" with the
    // caret at 4 reads "SUM(|)".
    QString withCaret() const {
        const int caret = area()->textCursor().position();
        const QString t = field->state()->text();
        return t.left(caret) + QLatin1Char('|') + t.mid(caret);
    }

    // Owns the field, the line edit and the buttons through Qt parenthood, so the raw pointers
    // below are valid only as long as it lives.
    QDialog dialog;
    ExpressionTextField* field = nullptr;
    QLineEdit* next = nullptr;
    QStringList changes;
    int closings = 0;
    int escapeShortcuts = 0;
};

}  // namespace

// Also checks that a move past either end of the list does not wrap, and that Enter with no
// highlighted row takes the first one. Down, Down, Up goes through rows 0, 1, 0 and so ends on
// {Status}.
TEST(CompletionKeys, ArrowsEnterTheListAndEnterChoosesWithoutALineBreak) {
    struct Case {
        const char* name;
        QList<int> keys;  // after typing "S", which lists {Status}, {Stock}, SUM
        int row;          // the highlighted row before Enter; -1 none
        const char* after;
    };
    const Case cases[] = {
        {"Enter alone takes the first", {}, -1, "{Status}|"},
        {"Down enters at the first", {Qt::Key_Down}, 0, "{Status}|"},
        {"Down moves on", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}, 2, "SUM(|)"},
        {"Down stops at the last", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}, 2, "SUM(|)"},
        {"Up enters at the last", {Qt::Key_Up}, 2, "SUM(|)"},
        {"Up moves back", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}, 0, "{Status}|"},
        {"Page Down goes far", {Qt::Key_PageDown}, 2, "SUM(|)"},
    };
    for (const Case& c : cases) {
        // The main Return key and the keypad's Enter have different key codes in Qt, and both must
        // choose.
        for (const int enter : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
            SCOPED_TRACE(std::string(c.name) + (enter == Qt::Key_Return ? " / Return" : " / Enter"));
            // Choosing an entry changes the text and closes the list, so each run needs a new
            // dialog.
            Dialog d;
            QTest::keyClicks(d.area(), QStringLiteral("S"));
            ASSERT_EQ(d.listed(),
                      (QStringList{QStringLiteral("{Status}"), QStringLiteral("{Stock}"), QStringLiteral("SUM")}));
            // Typing opens the list without highlighting a row; only the arrow and page keys enter
            // it.
            EXPECT_EQ(d.chosenRow(), -1);
            for (const int key : c.keys) QTest::keyClick(d.area(), Qt::Key(key));
            EXPECT_EQ(d.chosenRow(), c.row);
            EXPECT_TRUE(d.area()->hasFocus()) << "the typing stays in the text";
            QTest::keyClick(d.area(), Qt::Key(enter));
            EXPECT_EQ(d.withCaret(), QString::fromLatin1(c.after));
            EXPECT_FALSE(d.field->state()->text().contains(QLatin1Char('\n')));
            EXPECT_EQ(d.list(), nullptr);
            EXPECT_EQ(d.closings, 0) << "Enter reached the dialog's default button";
            EXPECT_TRUE(d.dialog.isVisible());
            // Applying a completion must be reported to the owner just as typing is.
            EXPECT_EQ(d.changes.last(), d.field->state()->text());
        }
    }
}

TEST(CompletionKeys, EscapeClosesOnlyTheListAndKeepsTheEdit) {
    Dialog d;
    QTest::keyClicks(d.area(), QStringLiteral("{Amount} > 2 AND S"));
    ASSERT_FALSE(d.listed().isEmpty());
    // Enters the list first, so Escape is tried with a highlighted row that must not be inserted.
    QTest::keyClick(d.area(), Qt::Key_Down);
    QTest::keyClick(d.area(), Qt::Key_Escape);
    EXPECT_EQ(d.list(), nullptr);
    EXPECT_TRUE(d.dialog.isVisible());
    EXPECT_EQ(d.closings, 0);
    EXPECT_EQ(d.escapeShortcuts, 0);
    EXPECT_EQ(d.withCaret(), QStringLiteral("{Amount} > 2 AND S|"));
    EXPECT_TRUE(d.area()->hasFocus());

    // Closed, it stays closed while the caret moves, and Return is a line break again.
    QTest::keyClick(d.area(), Qt::Key_Left);
    // The caret is back behind "S", the very place where typing had opened the list, so only the
    // earlier Escape keeps it shut.
    QTest::keyClick(d.area(), Qt::Key_Right);
    EXPECT_EQ(d.list(), nullptr);
    // Typing brings it back, narrowed to the new word.
    QTest::keyClicks(d.area(), QStringLiteral("t"));
    // The word is now "St", which SUM no longer matches.
    EXPECT_EQ(d.listed(), (QStringList{QStringLiteral("{Status}"), QStringLiteral("{Stock}")}));
    // Ctrl+Space asks for it again after an Escape.
    QTest::keyClick(d.area(), Qt::Key_Escape);
    EXPECT_EQ(d.list(), nullptr);
    QTest::keyClick(d.area(), Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(d.listed().size(), 2);
    // The space of Ctrl+Space must not end up in the text.
    EXPECT_EQ(d.withCaret(), QStringLiteral("{Amount} > 2 AND St|"));

    // With no list open, Escape is the dialog's again.
    QTest::keyClick(d.area(), Qt::Key_Escape);
    // The first of these two presses closes the list that Ctrl+Space opened. Only the second finds
    // no list and reaches the shortcut, hence a count of 1 and not 2.
    QTest::keyClick(d.area(), Qt::Key_Escape);
    EXPECT_EQ(d.escapeShortcuts, 1);
}

TEST(CompletionKeys, TabClosesTheListAndMovesOn) {
    for (const bool entered : {false, true}) {
        SCOPED_TRACE(entered ? "list entered" : "list not entered");
        Dialog d;
        QTest::keyClicks(d.area(), QStringLiteral("SU"));
        ASSERT_EQ(d.listed(), QStringList{QStringLiteral("SUM")});
        if (entered) QTest::keyClick(d.area(), Qt::Key_Down);
        QTest::keyClick(d.area(), Qt::Key_Tab);
        EXPECT_TRUE(d.next->hasFocus());
        // Asks for the list itself and not through list(), so a list that was only hidden would
        // fail here.
        EXPECT_EQ(d.field->state()->completionList(), nullptr);
        EXPECT_EQ(d.field->state()->text(), QStringLiteral("SU")) << "Tab chose nothing";
    }
}

// The counterpart of choosing with Enter: with no list open the key belongs to the text area, and
// it still must not reach the default button.
TEST(CompletionKeys, WithoutAListReturnIsALineBreak) {
    Dialog d;
    QTest::keyClicks(d.area(), QStringLiteral("{Amount} > 2 "));
    ASSERT_EQ(d.list(), nullptr);  // after an operand, no list
    QTest::keyClick(d.area(), Qt::Key_Return);
    EXPECT_EQ(d.withCaret(), QStringLiteral("{Amount} > 2 \n|"));
    EXPECT_EQ(d.closings, 0);
}

TEST(CompletionKeys, TheListNeverScrollsSidewaysNorShowsHalfARow) {
    Dialog d;
    // Works on a copy of the current fields, so the label and the change callback survive and only
    // the vocabulary is replaced.
    ExpressionTextField::Fields f = d.field->fields();
    f.suggestions.clear();
    // Even rows are columns without a detail and odd rows are functions with one, so row 0 is a
    // short row and row 1 a tall one. The long names would need sideways scrolling if they were
    // not fitted to the width.
    for (int i = 0; i < 30; ++i)
        f.suggestions.append({QStringLiteral("#{Commande fournisseur}['Acheteur'].{Montant hors taxes %1}").arg(i),
                              QStringLiteral("X"), i % 2 ? SuggestionType::function : SuggestionType::column,
                              i % 2 ? std::optional<QString>(QStringLiteral(
                                          "Retourne value_if_true si la condition est vraie, sinon value_if_false"))
                                    : std::nullopt});
    d.field->setFields(f);
    d.area()->setFocus();
    QTest::keyClicks(d.area(), QStringLiteral("#"));
    QListWidget* list = d.list();
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    // A hidden bar could still have a range to scroll through, so its maximum is checked as well.
    EXPECT_LE(list->horizontalScrollBar()->maximum(), 0);
    int rows = 0;
    // Starts with the top and bottom frame and adds whole rows while they fit. With a frame of 1,
    // rows of 20 and 36 in turn and a list 100 high, the sum goes 22, 58, 78 and stops, since 114
    // is too much; 78 is not 100, so a cut row would be reported.
    int height = 2 * list->frameWidth();
    while (rows < list->count() && height + list->sizeHintForRow(rows) <= list->height())
        height += list->sizeHintForRow(rows++);
    EXPECT_EQ(height, list->height()) << "a row cut at the bottom";
    EXPECT_GT(rows, 2);
    // A row with a detail is two lines high, one without it one line.
    EXPECT_GT(list->sizeHintForRow(1), list->sizeHintForRow(0));
}

}  // namespace completion_keys_test

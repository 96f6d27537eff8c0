/*
 * Exercises the expression field in a live window: completions, insertions by the owner, focus and
 * scrolling, the validation line, the help button and the action buttons. Page sets the field
 * above a second line edit and records the texts it reports, so a test can type or click and then
 * compare the list, the text with its caret and the reports. The owner hands its settings over as
 * a Fields value, at construction and again through setFields, while the text area and the list
 * are reached through state(). The window has to be active before the focus is given, because the
 * completion list follows the focus of the text area. Tests that need a scroll area or a field
 * never entered build their own window.
 */
#include "data_editor/expressions/expression_text_field.h"
#include "filters/value_insert_helper.h"
#include "l10n/app_localizations.h"
#include "platform/url_launcher.h"
#include "model/sheet.h"
#include "support/test_support.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

using namespace gridlark;

namespace expression_text_field_test {

// A column's token is both shown and inserted, and it has no detail.
AutocompleteSuggestion column(const char* token) {
    return {QString::fromUtf8(token), QString::fromUtf8(token), SuggestionType::column, std::nullopt};
}
// The list shows the name and the field receives the call, so "SUM" becomes "SUM()".
AutocompleteSuggestion function(const char* name, const char* call) {
    return {QString::fromLatin1(name), QString::fromLatin1(call), SuggestionType::function,
            QStringLiteral("Sum of values")};
}

// Several tests expect exact matches from this list: "S" must give only {Status} and SUM, and
// "{Am" only {Amount}. The token "#{Purchase}.{Amount}" contains "{Am" but does not start with it,
// so it is not offered. A new entry can change these results.
const QList<AutocompleteSuggestion> kVocabulary = {
    column("{Amount}"),       column("{Status}"),       column("{Unit price}"), column("#{Purchase}.{Amount}"),
    function("SUM", "SUM()"), function("IF", "IF(,,)"),
};

// A window holding the field and a line edit that can take the focus away.
struct Page {
    // The language is installed before the field is created, so its first texts already use it.
    // The fields are taken by value because their onChanged is replaced by the recorder; a
    // callback set by the caller is not kept.
    explicit Page(ExpressionTextField::Fields fields, int width = 800, bool french = false) {
        if (french) AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
        auto* layout = new QVBoxLayout(&window);
        fields.onChanged = [this](const QString& t) { changes << t; };
        field = new ExpressionTextField(std::move(fields), &window);
        other = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addWidget(other);
        // Takes up the spare height, so the field stays at the top with room for the list below
        // it.
        layout->addStretch(1);
        window.resize(width, 400);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    QPlainTextEdit* area() const { return field->state()->textArea(); }
    // The owner's rebuild, still recording the changes.
    void setFields(ExpressionTextField::Fields fields) {
        fields.onChanged = [this](const QString& t) { changes << t; };
        field->setFields(std::move(fields));
    }
    // Processes events after the focus change, so that what follows from it, such as the opening
    // of the list, has happened when a test looks.
    void focus() {
        area()->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
    }
    // Sends the keys to the text area directly, so they arrive even when it does not have the
    // focus.
    void type(const char* text) { QTest::keyClicks(area(), QString::fromLatin1(text)); }
    // The shown entries' first lines.
    QStringList listed() const {
        QStringList out;
        QListWidget* list = field->state()->completionList();
        // No list and a hidden list both read as empty, so an empty result means that nothing is
        // offered on screen.
        if (!list || !list->isVisible()) return out;
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text().section(QLatin1Char('\n'), 0, 0);
        return out;
    }
    // Finds the entry by its first line and clicks the middle of its row. A name that is not
    // listed fails the test instead of being passed over.
    void tapEntry(const QString& shown) {
        QListWidget* list = field->state()->completionList();
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().section(QLatin1Char('\n'), 0, 0) == shown) {
                const QRect r = list->visualItemRect(list->item(i));
                // The click goes to the viewport, because that is the widget of an item view which
                // receives the mouse and visualItemRect is in its coordinates. Applying an entry
                // closes the list, so nothing touches it afterwards.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
                return;
            }
        FAIL() << "no entry " << shown.toStdString();
    }
    QString withCaret() const {
        const int caret = area()->textCursor().position();
        const QString t = field->state()->text();
        return t.left(caret) + QLatin1Char('|') + t.mid(caret);
    }
    // The selection runs from base to extent and the caret ends at extent, so select(3, 1) covers
    // characters 1 and 2 with the caret at 1. Equal values just place the caret.
    void select(int base, int extent) {
        QTextCursor c = area()->textCursor();
        c.setPosition(base);
        c.setPosition(extent, QTextCursor::KeepAnchor);
        area()->setTextCursor(c);
    }

    // Owns the field and the line edit as their Qt parent; the pointers below do not.
    QWidget window;
    ExpressionTextField* field = nullptr;
    QLineEdit* other = nullptr;
    QStringList changes;
};

// Validation and actions keep their defaults; the tests that need them set them on the returned
// value.
ExpressionTextField::Fields withVocabulary(const char* initial = "") {
    ExpressionTextField::Fields f;
    f.initialText = QString::fromUtf8(initial);
    f.label = QStringLiteral("Condition");
    f.hintText = QStringLiteral("{Amount} > 100");
    f.helperText = QStringLiteral("Use column labels in braces");
    f.suggestions = kVocabulary;
    return f;
}

TEST(ExpressionTextField, TypingListsCompletionsAndATapAppliesOne) {
    Page page(withVocabulary());
    EXPECT_EQ(page.field->findChild<QLabel*>(QStringLiteral("expressionTitle"))->text(), QStringLiteral("Condition"));
    EXPECT_EQ(page.area()->placeholderText(), QStringLiteral("{Amount} > 100"));
    // Without the focus, nothing is listed.
    page.other->setFocus();
    // The list does not go at once when the focus leaves, so the test waits for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.field->state()->completionList() == nullptr; }));
    // The text changes, but without the focus it must not open a list.
    page.type("S");
    EXPECT_TRUE(page.listed().isEmpty());
    page.area()->clear();

    page.focus();
    EXPECT_EQ(page.listed().size(), kVocabulary.size());  // the start of the text awaits an operand
    page.type("S");
    EXPECT_EQ(page.listed(), (QStringList{QStringLiteral("{Status}"), QStringLiteral("SUM")}));
    // The empty report in the middle comes from the clear() above, which counts as a change like
    // the two typed letters.
    EXPECT_EQ(page.changes, (QStringList{QStringLiteral("S"), QString(), QStringLiteral("S")}));
    // The list hangs under the text area, 300 pixels wide.
    QListWidget* list = page.field->state()->completionList();
    EXPECT_EQ(list->width(), 300);
    // The list is placed in window coordinates, so the lower edge of the text area is mapped to
    // the window first; the gap is 4 pixels.
    EXPECT_EQ(list->y(), page.area()->mapTo(&page.window, QPoint(0, page.area()->height())).y() + 4);
    // The item's text is only the name. Its kind and its detail travel in separate data roles.
    EXPECT_EQ(list->item(1)->data(Qt::UserRole).toInt(), int(SuggestionType::function));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("SUM"));
    EXPECT_EQ(list->item(1)->data(ExpressionTextFieldState::kDetailRole).toString(), QStringLiteral("Sum of values"));

    page.tapEntry(QStringLiteral("SUM"));
    // The typed "S" is replaced and not added to, and the caret lands between the parentheses.
    EXPECT_EQ(page.withCaret(), QStringLiteral("SUM(|)"));
    EXPECT_EQ(page.changes.last(), QStringLiteral("SUM()"));
    EXPECT_EQ(page.field->state()->completionList(), nullptr);
    EXPECT_TRUE(page.area()->hasFocus());

    // ")" then a space ends an operand; after AND the whole vocabulary is back.
    page.area()->moveCursor(QTextCursor::End);
    page.type(" a");
    // After a finished operand an operator is due, so the "a" brings up no columns or functions.
    EXPECT_TRUE(page.listed().isEmpty());
    page.type("nd ");
    // The lower-case "and" counts as an operator too.
    EXPECT_EQ(page.listed().size(), kVocabulary.size());
    page.type("{Unit p");
    // Inside braces a space belongs to the word, so "{Unit p" is matched as one piece.
    EXPECT_EQ(page.listed(), QStringList{QStringLiteral("{Unit price}")});
    page.tapEntry(QStringLiteral("{Unit price}"));
    EXPECT_EQ(page.withCaret(), QStringLiteral("SUM() and {Unit price}|"));
    // A token typed in full needs no list.
    page.type(" OR {Status}");
    EXPECT_TRUE(page.listed().isEmpty());
}

TEST(ExpressionTextField, ACompletionInsideATokenReplacesItWhole) {
    Page page(withVocabulary("{Amoxx} > 1"));
    page.focus();
    page.select(3, 3);  // {Am|oxx}
    EXPECT_EQ(page.listed(), QStringList{QStringLiteral("{Amount}")});
    page.tapEntry(QStringLiteral("{Amount}"));
    // Only "{Am" before the caret filters the list, but the whole token "{Amoxx}" is replaced, so
    // "oxx}" is not left behind. The rest of the text stays, and the caret moves to the end of the
    // new token.
    EXPECT_EQ(page.withCaret(), QStringLiteral("{Amount}| > 1"));
    // A selection that is not collapsed has no word: no list.
    page.select(0, 3);
    EXPECT_TRUE(page.listed().isEmpty());
}

TEST(ExpressionTextField, OwnerInsertionsReportAndTakeTheFocus) {
    Page page(withVocabulary("abcd"));
    page.other->setFocus();
    // Selects "bc" backwards, with the caret at 1. The insertion goes in at 3, the far end of the
    // selection, and keeps the selected text: "abcd" becomes "abc AND d".
    page.select(3, 1);
    page.field->state()->insertAtCursor(QStringLiteral(" AND "));
    EXPECT_EQ(page.field->state()->text(), QStringLiteral("abc AND d"));
    // One insertion makes one report, with no intermediate text.
    EXPECT_EQ(page.changes, QStringList{QStringLiteral("abc AND d")});
    EXPECT_TRUE(page.area()->hasFocus());
    // After an operator the vocabulary shows again: the insertion re-ran the rule.
    EXPECT_EQ(page.listed().size(), kVocabulary.size());

    page.setFields(withVocabulary());
    page.area()->setPlainText(QStringLiteral("SUX(1) + {Am}"));
    // The caret stands inside the name, as in SU|X(1). Only the name is replaced: the call brings
    // its own parentheses, but the existing "(1)" is kept and not doubled, and the caret ends
    // after SUM.
    page.select(2, 2);
    page.field->state()->insertFunctionCall(QStringLiteral("SUM()"));
    EXPECT_EQ(page.withCaret(), QStringLiteral("SUM|(1) + {Am}"));
    // In "SUM(1) + {Am}" the block starts at 9, so 11 is inside it, as in {A|m}. The whole block
    // gives way to the new token.
    page.select(11, 11);
    page.field->state()->insertReplacingBlock(QStringLiteral("#{Purchase}.{Amount}"));
    EXPECT_EQ(page.withCaret(), QStringLiteral("SUM(1) + #{Purchase}.{Amount}|"));
    EXPECT_EQ(page.changes.last(), QStringLiteral("SUM(1) + #{Purchase}.{Amount}"));
}

// Before the user has placed the caret, the owner's buttons add to the end of the given text.
TEST(ExpressionTextField, AnUntouchedFieldInsertsAtTheEndOfItsText) {
    struct Case {
        const char* name;
        // A pointer to the member function lets one loop run all three kinds of insertion, which
        // share the same signature.
        void (ExpressionTextFieldState::*insert)(const QString&);
        const char* inserted;
        const char* expected;
    };
    // A caret left at its initial position 0 would put the insertion before the text. The function
    // call also ends with the caret behind it, unlike a chosen completion, which leaves it inside
    // the parentheses.
    const Case cases[] = {
        {"text", &ExpressionTextFieldState::insertAtCursor, " AND ", "{Amount} > 1 AND |"},
        {"function call", &ExpressionTextFieldState::insertFunctionCall, "IF(,,)", "{Amount} > 1IF(,,)|"},
        {"column token", &ExpressionTextFieldState::insertReplacingBlock, "{Status}", "{Amount} > 1{Status}|"},
    };
    for (const Case& c : cases) {
        // The window's focus starts elsewhere, so the text area is never entered.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* other = new QLineEdit(&window);
        layout->addWidget(other);
        auto* field = new ExpressionTextField(withVocabulary("{Amount} > 1"), &window);
        layout->addWidget(field);
        other->setFocus();
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // The case only means something if the text area has not had the focus, so a failure here
        // stops the test.
        ASSERT_FALSE(field->state()->textArea()->hasFocus());
        (field->state()->*c.insert)(QString::fromLatin1(c.inserted));
        const int caret = field->state()->textArea()->textCursor().position();
        const QString text = field->state()->text();
        EXPECT_EQ(text.left(caret) + QLatin1Char('|') + text.mid(caret), QString::fromLatin1(c.expected)) << c.name;
    }
}

// Closing is delayed after the focus is lost, and getting the focus back in the meantime must call
// it off.
TEST(ExpressionTextField, TheListGoesAWhileAfterTheFocus) {
    Page page(withVocabulary());
    page.focus();
    ASSERT_FALSE(page.listed().isEmpty());
    // Focus back within the delay: the list stays.
    page.other->setFocus();
    page.focus();
    // Gives a close still pending from the lost focus the time to run before the list is checked.
    QTest::qWait(300);
    EXPECT_FALSE(page.listed().isEmpty());
    // A press outside the text area takes the focus; the list follows.
    QTest::mouseClick(page.other, Qt::LeftButton);
    EXPECT_FALSE(page.area()->hasFocus());
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.field->state()->completionList() == nullptr; }));
}

// Scrolling a little keeps the focus, while scrolling the text area out of view takes it away, and
// the list follows after its delay.
TEST(ExpressionTextField, ScrolledOutOfItsAreaItLosesTheFocus) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* scroll = new QScrollArea(&window);
    layout->addWidget(scroll);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* field = new ExpressionTextField(withVocabulary(), content);
    column->addWidget(field);
    // Makes the content far taller than the window, so that the scroll bar can reach 1000.
    column->addSpacing(2000);
    // The scroll area takes ownership of the content, which was created without a parent.
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    window.resize(700, 300);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->state()->textArea()->setFocus();
    QApplication::processEvents();
    // The empty text awaits an operand, so the focus alone has opened the list.
    ASSERT_NE(field->state()->completionList(), nullptr);
    scroll->verticalScrollBar()->setValue(10);  // still partly in view
    EXPECT_TRUE(field->state()->textArea()->hasFocus());
    scroll->verticalScrollBar()->setValue(1000);
    EXPECT_FALSE(field->state()->textArea()->hasFocus());
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->state()->completionList() == nullptr; }));
}

TEST(ExpressionTextField, AFocusedFieldReachingBelowItsAreaIsBroughtIntoView) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* scroll = new QScrollArea(&window);
    layout->addWidget(scroll);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    // Pushes the field down so that its lower edge starts below the visible part of a window 340
    // high; the larger space after it leaves room to scroll.
    column->addSpacing(260);
    auto* field = new ExpressionTextField(withVocabulary(), content);
    column->addWidget(field);
    column->addSpacing(600);
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    window.resize(700, 340);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QPlainTextEdit* area = field->state()->textArea();
    QWidget* viewport = scroll->viewport();
    // Maps the lower edge of the text area into the viewport, where y grows downwards: an edge at
    // 350 in a viewport 320 high is not in view.
    const auto bottomInView = [&] {
        return area->mapTo(viewport, QPoint(0, area->height())).y() <= viewport->height();
    };
    // If the field were in view from the start, the check after the focus would prove nothing.
    ASSERT_FALSE(bottomInView());
    area->setFocus();
    // The scrolling may come some time after the focus change, so it is awaited.
    EXPECT_TRUE(QTest::qWaitFor(bottomInView, 5000));
    EXPECT_TRUE(area->hasFocus());
    // Brought up just enough: its top did not go out at the top.
    EXPECT_GE(area->mapTo(viewport, QPoint(0, 0)).y(), 0);
}

TEST(ExpressionTextField, ValidationLineAndHelp) {
    // Records the addresses instead of opening a browser. The test keeps its own pointer to read
    // them afterwards.
    auto launcher = std::make_shared<RecordingUrlLauncher>();
    setUrlLauncher(launcher);
    struct Case {
        bool french;
        const char* text;
        QStringList errors;
        bool icon;
        const char* message;
        QRgb colour;
    };
    // Blank text gets neither icon nor message even with validation on. The errors come from the
    // owner and are shown one to a line. A colour of 0 means that there is none to compare.
    const Case cases[] = {
        {false, "   ", {}, false, "", 0},
        {false, "{Amount} > 1", {}, true, "Valid expression", theme::successColor().rgba()},
        {true, "{Amount} > 1", {}, true, "Expression valide", theme::successColor().rgba()},
        {false,
         "{Amoun",
         {"Unknown label: Amoun", "Incorrect syntax"},
         true,
         "Unknown label: Amoun\nIncorrect syntax",
         theme::warningColor().rgba()},
    };
    for (const Case& c : cases) {
        ExpressionTextField::Fields f = withVocabulary(c.text);
        f.showValidation = true;
        f.errors = c.errors;
        Page page(f, 800, c.french);
        auto* icon = page.field->findChild<QLabel*>(QStringLiteral("expressionValidationIcon"));
        auto* message = page.field->findChild<QLabel*>(QStringLiteral("expressionValidationMessage"));
        EXPECT_EQ(icon->isVisible(), c.icon) << c.text;
        EXPECT_EQ(message->text(), QString::fromUtf8(c.message)) << c.text;
        if (c.colour) {
            EXPECT_EQ(message->palette().color(QPalette::WindowText).rgba(), c.colour) << c.text;
        }
        // One click in each case gives four recorded addresses; index 2 belongs to the only French
        // case.
        QTest::mouseClick(page.field->findChild<QToolButton*>(QStringLiteral("expressionHelp")), Qt::LeftButton);
    }
    ASSERT_EQ(launcher->opened.size(), 4);
    EXPECT_EQ(launcher->opened[0].toString(), QStringLiteral("https://gridlark.app/en/user-manual/expressions/"));
    EXPECT_EQ(launcher->opened[2].toString(), QStringLiteral("https://gridlark.app/fr/user-manual/expressions/"));

    // Typing updates the line; without showValidation there is none.
    ExpressionTextField::Fields f = withVocabulary();
    f.showValidation = true;
    Page page(f);
    auto* message = page.field->findChild<QLabel*>(QStringLiteral("expressionValidationMessage"));
    EXPECT_EQ(message->text(), QString());
    page.type("1");
    // The owner has given no errors, so the line goes from empty to valid as soon as the text is
    // no longer blank.
    EXPECT_EQ(message->text(), QStringLiteral("Valid expression"));
    f.showValidation = false;
    page.setFields(f);
    EXPECT_FALSE(page.field->findChild<QFrame*>(QStringLiteral("expressionValidation"))->isVisible());
    // The launcher stays set after the test, so a new recorder takes the place of the one
    // inspected here.
    setUrlLauncher(std::make_shared<RecordingUrlLauncher>());
}

// Answers every pick with the same row at once.
class FixedSource : public ConditionValueSource {
public:
    // Finishes without waiting for anything: for the sheet CLIENT the answer is "CLIENT'1" with an
    // empty second text. The sheet is taken by value, so the coroutine holds its own copy.
    Task<std::optional<FormSuggestionItem>> pickReference(QObject*, QString sheet) override {
        co_return FormSuggestionItem{sheet + QStringLiteral("'1"), QString()};
    }
};

TEST(ExpressionTextField, ActionsPlainAndMenu) {
    auto schema = std::make_shared<MetaDatas>();
    for (const char* code : {"PURCH", "CLIENT"}) {
        SheetDescriptor d;
        d.label = QString::fromLatin1(code).toLower();
        schema->descriptors.insert({QString::fromLatin1(code), d});
    }
    // The two widths lie on either side of 600, below which the buttons show only their icons.
    for (int width : {800, 500}) {
        ExpressionTextField::Fields f = withVocabulary("1");
        int presses = 0;
        ExpressionAction plain{glyphIcon(QStringLiteral("+")), QStringLiteral("Operator"), [&] { ++presses; }, {}, {}};
        f.actions = {plain};
        // The page comes first with the plain action alone, because the helper's callback and its
        // action both need the page's field. setFields then adds the second action.
        Page page(f, width);
        ValueInsertHelper helper(schema, std::make_shared<FixedSource>(),
                                 [&page](const QString& t) { page.field->state()->insertAtCursor(t); });
        f.actions.append(*helper.action(page.field, AppLocalizationsEn()));
        page.setFields(f);

        auto* plainButton = page.field->findChild<QToolButton*>(QStringLiteral("expressionAction:Operator"));
        auto* valueButton = page.field->findChild<QToolButton*>(QStringLiteral("expressionAction:Value"));
        ASSERT_TRUE(plainButton && valueButton);
        const Qt::ToolButtonStyle look = width < 600 ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon;
        EXPECT_EQ(plainButton->toolButtonStyle(), look) << width;
        EXPECT_EQ(valueButton->toolButtonStyle(), look) << width;
        EXPECT_EQ(valueButton->toolTip(), QStringLiteral("Value"));
        QTest::mouseClick(plainButton, Qt::LeftButton);
        EXPECT_EQ(presses, 1);

        QMenu* menu = valueButton->menu();
        ASSERT_NE(menu, nullptr);
        // Sends the signal by hand, so the menu can prepare its entries without being popped up.
        emit menu->aboutToShow();
        QStringList entries;
        for (QAction* a : menu->actions()) entries << a->text() + QLatin1Char('=') + a->data().toString();
        // The entries show the label and carry the sheet code as data. The client sheet comes
        // first although PURCH was inserted before it.
        EXPECT_EQ(entries, (QStringList{QStringLiteral("client=CLIENT"), QStringLiteral("purch=PURCH")}));
        // Places the caret after the "1", so the value is added behind it.
        page.area()->moveCursor(QTextCursor::End);
        menu->actions().first()->trigger();
        // The pick runs as a task, so the change may not be there when trigger() returns. One
        // report in all also shows that setFields made none.
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.changes.size() == 1; }));
        // The picked "CLIENT'1" is put in double quotes before it is inserted, so the text "1"
        // becomes 1"CLIENT'1".
        EXPECT_EQ(page.changes, QStringList{QStringLiteral("1\"CLIENT'1\"")});
    }
}

}  // namespace

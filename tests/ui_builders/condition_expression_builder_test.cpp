/*
 * Checks an editor that shows a condition with column labels while it hands its owner the same
 * condition in column codes. The tests set up the builder's fields with fieldsFor, act through
 * keys, menus and picker dialogs, and compare the shown text with the changes and validations that
 * come back through callbacks. The first validation arrives once the window is shown, so it has to
 * be counted or cleared before later ones are compared. Owner is declared ahead of the page or
 * window in each test because the callbacks write into it by reference.
 */
#include "data_editor/expressions/condition_expression_builder.h"
#include "builder_fixture.h"
#include "filters/expression_catalogue.h"
#include "support/test_support.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>

using namespace gridlark;
using namespace gridlark::test;

namespace condition_expression_builder_test {

using Page = BuilderPage<ConditionExpressionBuilder>;

// T1 and T2 share the label Total on purpose, which makes {Total} ambiguous and forces the longer
// form {Total (T1)}. The ID column has its code as label, and VX is a computed column, so both
// kinds are covered.
std::shared_ptr<MetaDatas> clientSchema() {
    auto schema = std::make_shared<MetaDatas>();
    addSheet(*schema, "CLIENT",
             makeSheet("Client",
                       {{"ID", "ID"},
                        {"NAME", "Name"},
                        {"STATUS", "Status"},
                        {"T1", "Total", "NUMBER"},
                        {"T2", "Total", "NUMBER"},
                        {"DUE", "Échéance", "DATE"}},
                       {{"VX", "Computed"}}));
    addSheet(*schema, "PURCH",
             makeSheet("Purchase",
                       {{"ID", "ID"}, {"AMT", "Amount", "NUMBER"}, {"CLIENT", "Client", "REFERENCE", "CLIENT"}}));
    return schema;
}

// Collects what the builder reports, oldest first; true means the expression has errors. The
// source is shared with the builder, so a test can queue keys before the page exists and read the
// sheets asked for afterwards.
struct Owner {
    QList<bool> validations;
    std::shared_ptr<QueuedSource> source = std::make_shared<QueuedSource>();
};

// The returned fields keep a reference to owner, which must therefore outlive the builder made
// from them. Tests that need to hear changes without a BuilderPage set onChanged themselves.
ConditionExpressionBuilder::Fields fieldsFor(Owner& owner, const QString& initial,
                                             std::shared_ptr<MetaDatas> schema = clientSchema()) {
    ConditionExpressionBuilder::Fields f;
    f.initialExpression = initial;
    // T2 is left out, so it is not offered in menus or completions. It still counts when labels
    // are compared, since it is in the schema: that is why T1 alone is shown as {Total (T1)}.
    for (const char* code : {"NAME", "STATUS", "DUE", "T1", "ID", "VX"})
        f.columns[QString::fromLatin1(code)] = QString();
    f.metadatas = std::move(schema);
    f.sheet = QStringLiteral("CLIENT");
    f.onValidationChanged = [&owner](bool errors) { owner.validations << errors; };
    f.valueSource = owner.source;
    return f;
}

TEST(ConditionExpressionBuilder, ShowsItsTextsAndButtonsInTheScreensLanguage) {
    struct Case {
        bool french;
        QStringList buttons;
        const char* helper;
    };
    const Case cases[] = {
        {false,
         {"Column", "Function", "Operator", "Value"},
         "Enter display condition, referencing columns by their label"},
        {true,
         {"Colonne", "Fonction", "Opérateur", "Valeur"},
         "Entrez la condition d'affichage, en désignant les colonnes par leur libellé"},
    };
    for (const Case& c : cases) {
        Owner owner;
        Page page(fieldsFor(owner, QString()), c.french);
        EXPECT_EQ(page.field()->findChild<QLabel*>(QStringLiteral("expressionTitle"))->text(),
                  QStringLiteral("Condition"));
        EXPECT_EQ(page.area()->placeholderText(), QStringLiteral("{Status} = 'ACTIVE' AND {Date} > TODAY()"));
        EXPECT_EQ(page.field()->findChild<QLabel*>(QStringLiteral("expressionHelper"))->text(),
                  QString::fromUtf8(c.helper));
        EXPECT_EQ(actionLabels(page.field()), c.buttons);
        // Equal limits keep the field at two lines, whatever its text.
        EXPECT_EQ(page.field()->fields().minLines, 2);
        EXPECT_EQ(page.field()->fields().maxLines, 2);
    }

    // Without any sheet in the schema there is no Value button.
    Owner owner;
    // The fields still name the sheet CLIENT and list its columns, so the other three buttons
    // stay; the schema alone decides about Value.
    Page page(fieldsFor(owner, QString(), std::make_shared<MetaDatas>()));
    EXPECT_EQ(actionLabels(page.field()), (QStringList{"Column", "Function", "Operator"}));
}

TEST(ConditionExpressionBuilder, TheStoredConditionIsShownWithLabelsAndCheckedAfterTheFirstFrame) {
    // A null message means that the wording is not fixed here: the label must then show the
    // builder's own errors, joined by line breaks.
    struct Case {
        const char* stored;
        const char* shown;
        bool errors;
        bool icon;
        const char* message;
    };
    // The empty condition is no error but gets no icon either. STATUS = is turned into labels
    // although it is incomplete, and NOPE, which is no column, stays as it was written.
    const Case cases[] = {
        {"", "", false, false, ""},
        {"STATUS = 'A' AND HASVALUE(DUE)", "{Status} = 'A' AND HASVALUE({Échéance})", false, true, "Valid expression"},
        {"T1 > 3", "{Total (T1)} > 3", false, true, "Valid expression"},
        {"STATUS = ", "{Status} = ", true, true, nullptr},
        {"NOPE = 1", "NOPE = 1", true, true, nullptr},
    };
    for (const Case& c : cases) {
        Owner owner;
        QWidget window;
        // Built on a bare window, not on a Page, because a Page shows its window in its
        // constructor and the state before the first frame could not be seen.
        auto* builder = new ConditionExpressionBuilder(fieldsFor(owner, QString::fromUtf8(c.stored)), &window);
        EXPECT_EQ(builder->textField()->state()->text(), QString::fromUtf8(c.shown)) << c.stored;
        // Nothing is checked before the first frame, and the validation line waits for it.
        EXPECT_TRUE(owner.validations.isEmpty());
        EXPECT_FALSE(builder->textField()->fields().showValidation);
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !owner.validations.isEmpty(); })) << c.stored;
        // Comparing the whole list also proves that showing the window led to one check and not
        // several.
        EXPECT_EQ(owner.validations, QList<bool>{c.errors}) << c.stored;
        EXPECT_EQ(builder->errors().size(), c.errors ? 1 : 0) << c.stored;
        auto* icon = builder->textField()->findChild<QLabel*>(QStringLiteral("expressionValidationIcon"));
        auto* message = builder->textField()->findChild<QLabel*>(QStringLiteral("expressionValidationMessage"));
        // The validation line is visible for the empty condition too; what is missing there is the
        // icon and the text.
        EXPECT_TRUE(builder->textField()->findChild<QWidget*>(QStringLiteral("expressionValidation"))->isVisible());
        EXPECT_EQ(icon->isVisible(), c.icon) << c.stored;
        EXPECT_EQ(message->text(), c.message ? QString::fromUtf8(c.message) : builder->errors().join('\n')) << c.stored;
    }
}

TEST(ConditionExpressionBuilder, ABuilderGoneBeforeItsFirstFrameTellsNothing) {
    Owner owner;
    QStringList changes;
    {
        QWidget window;
        ConditionExpressionBuilder::Fields f = fieldsFor(owner, QStringLiteral("NOPE = 1"));
        f.onChanged = [&changes](const QString& t) { changes << t; };
        // The window owns the builder, so both are gone at the closing brace, before the event
        // loop has run and without the window being shown.
        new ConditionExpressionBuilder(std::move(f), &window);
    }
    // Gives a check that was still queued the time to run; it would show up in the two lists,
    // which outlive the builder.
    QTest::qWait(20);
    EXPECT_TRUE(owner.validations.isEmpty());
    EXPECT_TRUE(changes.isEmpty());
}

TEST(ConditionExpressionBuilder, TypedLabelsReachTheOwnerAsCodesAndLabelProblemsAreListed) {
    // codes is the text the owner must receive. With dryRun set, the labels are all known but the
    // expression itself fails, and just the number of messages is checked, not the wording.
    struct Case {
        bool french;
        const char* typed;
        const char* codes;
        QStringList messages;  // empty with dryRun: one message of the dry run
        bool dryRun = false;
    };
    // A text with a label problem reaches the owner as typed, braces included. The unclosed {Gone
    // adds no message of its own, so that case lists two problems and not three.
    const Case cases[] = {
        {false, "{Name} = 'A'", "NAME = 'A'", {}},
        {false, "HASVALUE({Échéance})", "HASVALUE(DUE)", {}},
        {false, "{Nope} = 1", "{Nope} = 1", {"Unknown label: {Nope}"}},
        {false, "{Total} > 1", "{Total} > 1", {"Ambiguous label: {Total} (several columns share this label)"}},
        // Several problems, in the order found, and no dry-run message added to them.
        {false,
         "{Nope} > {Total} AND {Gone",
         "{Nope} > {Total} AND {Gone",
         {"Unknown label: {Nope}", "Ambiguous label: {Total} (several columns share this label)"}},
        {true,
         "{Total} = {Rien}",
         "{Total} = {Rien}",
         {"Libellé ambigu : {Total} (plusieurs colonnes portent ce libellé)", "Libellé inconnu : {Rien}"}},
        {false, "{Name} = ", "NAME = ", {}, true},
        {false, "{Name} + ", "NAME + ", {}, true},
    };
    for (const Case& c : cases) {
        Owner owner;
        Page page(fieldsFor(owner, QString()), c.french);
        // Drops the validation of the first frame, which came while the page was being built, so
        // that the sizes compared below count typing alone.
        owner.validations.clear();
        page.clearAndType(QString::fromUtf8(c.typed));
        ASSERT_FALSE(page.changes.isEmpty());
        // Typing goes character by character and reports a change along the way, for half-written
        // labels too, so the last change is the one that holds the full text.
        EXPECT_EQ(page.changes.last(), QString::fromUtf8(c.codes)) << c.typed;
        // One validation per change.
        EXPECT_EQ(owner.validations.size(), page.changes.size()) << c.typed;
        const bool errors = c.dryRun || !c.messages.isEmpty();
        EXPECT_EQ(owner.validations.last(), errors) << c.typed;
        if (c.dryRun) {
            EXPECT_EQ(page.builder->errors().size(), 1) << c.typed;
        } else {
            EXPECT_EQ(page.builder->errors(), c.messages) << c.typed;
        }
        EXPECT_EQ(page.validationMessage(), errors ? page.builder->errors().join('\n')
                                                   : QString(c.french ? "Expression valide" : "Valid expression"));
    }
}

TEST(ConditionExpressionBuilder, ErasingEverythingLeavesNoMessageAndNoIcon) {
    Owner owner;
    Page page(fieldsFor(owner, QStringLiteral("NOPE")));
    // The page starts with an error on purpose: the checks below then prove that the message and
    // icon were taken away, not that they had yet to appear.
    ASSERT_EQ(owner.validations, QList<bool>{true});
    // With nothing to type this is select all and Delete, a single edit, hence the one empty
    // string in changes.
    page.clearAndType(QString());
    EXPECT_EQ(page.changes, QStringList{QString()});
    EXPECT_EQ(owner.validations.last(), false);
    EXPECT_TRUE(page.validationLineShown());
    EXPECT_FALSE(page.validationIconShown());
    EXPECT_EQ(page.validationMessage(), QString());
}

TEST(ConditionExpressionBuilder, TheColumnMenuListsTokensAndReplacesTheTokenUnderTheCursor) {
    Owner owner;
    Page page(fieldsFor(owner, QStringLiteral("STATUS = 'A'")));
    // Sorted as if without braces: the bare code ID falls between them.
    EXPECT_EQ(
        menuEntries(actionButton(page.field(), QStringLiteral("Column"))),
        (QStringList{"{Computed}=VX", "ID=ID", "{Name}=NAME", "{Status}=STATUS", "{Total (T1)}=T1", "{Échéance}=DUE"}));
    page.focus();
    // Position 4 is inside the token, after the brace and three letters. The whole token must be
    // replaced, not split at the caret.
    page.setCaret(4);  // {Sta|tus}
    chooseMenuEntry(actionButton(page.field(), QStringLiteral("Column")), QStringLiteral("{Total (T1)}"));
    // The insertion may come after the menu action has returned, so the test waits for the change
    // before it reads the text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.changes.isEmpty(); }));
    EXPECT_EQ(page.withCaret(), QStringLiteral("{Total (T1)}| = 'A'"));
    // One entry in the list shows that the old token is swapped in a single edit; a removal
    // followed by an insertion would report two changes.
    EXPECT_EQ(page.changes, QStringList{"T1 = 'A'"});
    EXPECT_EQ(owner.validations.size(), 2);  // the first frame's, then the change's
}

TEST(ConditionExpressionBuilder, CompletionsListColumnsThenFunctionsWithEmptyCalls) {
    Owner owner;
    Page page(fieldsFor(owner, QString()));
    // A reference into the builder's fields, read here before any typing changes the field's
    // state.
    const QList<AutocompleteSuggestion>& all = page.field()->fields().suggestions;
    QStringList columns;
    for (const AutocompleteSuggestion& s : all)
        if (s.type == SuggestionType::column) columns << s.displayText + QLatin1Char('=') + s.insertText;
    // Shown text order, braces included.
    EXPECT_EQ(columns, (QStringList{"ID=ID", "{Computed}={Computed}", "{Name}={Name}", "{Status}={Status}",
                                    "{Total (T1)}={Total (T1)}", "{Échéance}={Échéance}"}));
    // Columns come first, so with six of them the first function stands at index 6, which is what
    // the next check reads.
    EXPECT_EQ(all.size(), columns.size() + allConditionFunctions().size());
    EXPECT_EQ(all.at(columns.size()).displayText, allConditionFunctions().first());
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const AutocompleteSuggestion& s) {
        return s.displayText == QLatin1String("SUM");  // aggregates are no condition functions
    }));

    page.focus();
    typeText(page.area(), QStringLiteral("DA"));
    EXPECT_EQ(page.listed(), (QStringList{"DATE", "DATEDIF", "DAY"}));
    QListWidget* list = page.field()->state()->completionList();
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("DATE"));
    EXPECT_EQ(list->item(0)->data(ExpressionTextFieldState::kDetailRole).toString(),
              QStringLiteral("Create a date from year, month, day"));
    // The chosen entry replaces the typed DA instead of following it. DATE takes three arguments,
    // so its empty call has two commas.
    page.field()->state()->applySuggestion(0);
    EXPECT_EQ(page.text(), QStringLiteral("DATE(,,)"));
    EXPECT_EQ(page.changes.last(), QStringLiteral("DATE(,,)"));
}

TEST(ConditionExpressionBuilder, FunctionAndOperatorPickersInsertAtTheCursor) {
    Owner owner;
    Page page(fieldsFor(owner, QStringLiteral("STATUS'A'")));
    // Opens a picker and clicks the row with the given object name. The ASSERT inside leaves this
    // lambda and not the test, so the checks after each call are what tell whether the pick
    // worked.
    const auto pick = [&](const char* button, const char* dialogName, const QString& row) {
        QTest::mouseClick(actionButton(page.field(), QString::fromLatin1(button)), Qt::LeftButton);
        QWidget* dialog = nullptr;
        // The condition stores the dialog while it tests it, so the pointer is set as soon as the
        // wait succeeds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog(dialogName)) != nullptr; }));
        if (!dialog) return;
        auto* b = dialog->findChild<QAbstractButton*>(row);
        ASSERT_NE(b, nullptr) << row.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    };

    // The operator goes in between single spaces, replacing nothing.
    page.focus();
    // {Status} is 8 characters long, so position 8 is right behind its closing brace and before
    // the quote.
    page.setCaret(8);  // {Status}|'A'
    pick("Operator", "operatorPicker", QStringLiteral("operatorRow:<>"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.changes.isEmpty(); }));
    // The caret ends up after the space that follows the operator, ready for the operand.
    EXPECT_EQ(page.withCaret(), QStringLiteral("{Status} <> |'A'"));
    EXPECT_EQ(page.changes.last(), QStringLiteral("STATUS <> 'A'"));

    // A bare name gets its empty slots; a sample goes in as written.
    page.clearAndType(QStringLiteral("{Status} = 'A' AND "));
    pick("Function", "functionPicker", QStringLiteral("functionRow:DATEDIF"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.text().endsWith(QLatin1String("DATEDIF(,,)")); }));
    EXPECT_EQ(page.changes.last(), QStringLiteral("STATUS = 'A' AND DATEDIF(,,)"));

    page.clearAndType(QStringLiteral("{Status} = 'A' OR "));
    // Done without pick because it takes two clicks in the same dialog: one opens the help of IF,
    // the other copies its first sample.
    QTest::mouseClick(actionButton(page.field(), QStringLiteral("Function")), Qt::LeftButton);
    QWidget* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog("functionPicker")) != nullptr; }));
    QTest::mouseClick(dialog->findChild<QAbstractButton*>(QStringLiteral("functionHelp:IF")), Qt::LeftButton);
    QTest::mouseClick(dialog->findChild<QAbstractButton*>(QStringLiteral("sampleCopy:0")), Qt::LeftButton);
    // The typed text has no closing parenthesis, so one at the end means that the sample has
    // arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.text().endsWith(QLatin1String(")")); }));
    EXPECT_EQ(page.text(), QStringLiteral("{Status} = 'A' OR IF({Status} = 'ACTIVE', 1, 0)"));

    // Dismissed pickers change nothing.
    const int before = int(page.changes.size());
    QTest::mouseClick(actionButton(page.field(), QStringLiteral("Operator")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog("operatorPicker")) != nullptr; }));
    qobject_cast<QDialog*>(dialog)->reject();
    // A short wait before counting, since an insertion that came late would otherwise go
    // unnoticed.
    QTest::qWait(20);
    EXPECT_EQ(page.changes.size(), before);
}

TEST(ConditionExpressionBuilder, TheValueButtonInsertsAQuotedRowKey) {
    Owner owner;
    // One key per pick, in this order: a plain one, one with an apostrophe and an empty one.
    owner.source->keys = {QStringLiteral("K1"), QStringLiteral("O'Neil"), QString()};
    Page page(fieldsFor(owner, QStringLiteral("NAME = ")));
    QToolButton* value = actionButton(page.field(), QStringLiteral("Value"));
    // Entries show the sheet's label and carry its code, which is what the source is asked for
    // later.
    EXPECT_EQ(menuEntries(value), (QStringList{"Client=CLIENT", "Purchase=PURCH"}));
    page.focus();
    page.area()->moveCursor(QTextCursor::End);
    chooseMenuEntry(value, QStringLiteral("Purchase"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.changes.isEmpty(); }));
    EXPECT_EQ(page.changes.last(), QStringLiteral("NAME = 'K1'"));
    EXPECT_EQ(owner.validations.last(), false);

    page.area()->moveCursor(QTextCursor::End);
    typeText(page.area(), QStringLiteral(" OR {Name} = "));
    chooseMenuEntry(actionButton(page.field(), QStringLiteral("Value")), QStringLiteral("Client"));
    // Nothing typed so far contains a double quote, so one at the end marks the inserted key.
    // O'Neil holds a single quote and is therefore wrapped in double ones, while K1 gets single
    // ones.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.text().endsWith(QLatin1Char('"')); }));
    EXPECT_EQ(page.changes.last(), QStringLiteral("NAME = 'K1' OR NAME = \"O'Neil\""));
    // An empty key inserts nothing.
    const int before = int(page.changes.size());
    chooseMenuEntry(actionButton(page.field(), QStringLiteral("Value")), QStringLiteral("Client"));
    QTest::qWait(20);
    EXPECT_EQ(page.changes.size(), before);
    // The third entry shows that the last pick did reach the source, so the unchanged count above
    // comes from the empty key and not from a menu entry that did nothing.
    EXPECT_EQ(owner.source->asked, (QStringList{"PURCH", "CLIENT", "CLIENT"}));
}

}  // namespace

namespace condition_expression_builder_test {

// A picker answered just before its screen goes: nothing is inserted and nothing breaks.
TEST(ConditionExpressionBuilder, APickerAnsweredAsTheBuilderGoes) {
    for (const char* button : {"Operator", "Function"}) {
        Owner owner;
        QStringList changes;
        {
            // Held by pointer so that the page can be destroyed at a chosen moment, right after
            // the click.
            auto page = std::make_unique<Page>(fieldsFor(owner, QStringLiteral("NAME")));
            QTest::mouseClick(actionButton(page->field(), QString::fromLatin1(button)), Qt::LeftButton);
            QWidget* dialog = nullptr;
            ASSERT_TRUE(QTest::qWaitFor([&] {
                // The first letter tells the two buttons apart: O for Operator, otherwise
                // Function.
                return (dialog = openDialog(*button == 'O' ? "operatorPicker" : "functionPicker")) != nullptr;
            }));
            QTest::mouseClick(dialog->findChild<QAbstractButton*>(*button == 'O' ? QStringLiteral("operatorRow:=")
                                                                                 : QStringLiteral("functionRow:NOW")),
                              Qt::LeftButton);
            // No event loop is run by the test between the click and this line, so whatever the
            // answer left queued meets a builder that is already gone.
            page.reset();
        }
        // Runs what is still queued; an answer that reached for the destroyed builder would do so
        // here.
        QTest::qWait(20);
        EXPECT_EQ(openDialog("operatorPicker"), nullptr);
    }
}

}  // namespace

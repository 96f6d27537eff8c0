/*
 * Checks that a calculated column's expression is shown and edited in labels while its owner
 * receives codes, so that {Amount} * 2 arrives as AMT * 2. Each page is built from fieldsFor()
 * with a small schema, and the edits sent to the owner are read back from page.changes. The first
 * tests cover completions, validation and the function picker; the later ones drive the column
 * dialog through ColumnDialog, where each hop to a related sheet opens one more combo box. Dialogs
 * and changes arrive through the event loop, so the tests wait for a condition before they read a
 * result.
 */
#include "data_editor/expressions/value_expression_builder.h"
#include "builder_fixture.h"
#include "data_editor/expressions/value_column_dialog.h"
#include "filters/expression_catalogue.h"
#include "support/test_support.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

using namespace gridlark;
using namespace gridlark::test;

namespace value_expression_builder_test {

using Page = BuilderPage<ValueExpressionBuilder>;

// Clients are bought for and sold by orders (two references to one sheet); orders name a product
// and a sheet that no longer exists; a node names its parent node; a lone sheet has no relation.
std::shared_ptr<MetaDatas> shopSchema() {
    auto schema = std::make_shared<MetaDatas>();
    // The third argument gives CLIENT its virtual column VX, labelled Score. It appears in none of
    // the expected lists below, neither among CLIENT's own columns nor at the end of a path into
    // CLIENT.
    addSheet(*schema, "CLIENT", makeSheet("Client", {{"ID", "ID"}, {"NAME", "Name"}}, {{"VX", "Score"}}));
    // BUYER and SELLER lead to the same sheet, so a hop through them must name its column, as in
    // #{Client}['Buyer']. PROD is the only reference to its sheet, so #{Product} is enough. LOST
    // points to GONE, which is never added.
    addSheet(*schema, "ORDER",
             makeSheet("Order", {{"ID", "ID"},
                                 {"AMT", "Amount", "NUMBER"},
                                 {"BUYER", "Buyer", "REFERENCE", "CLIENT"},
                                 {"SELLER", "Seller", "REFERENCE", "CLIENT"},
                                 {"PROD", "Product", "REFERENCE", "PROD"},
                                 {"LOST", "Lost", "REFERENCE", "GONE"}}));
    // The sheet PROD has the same code as the column of ORDER that refers to it, so in a value
    // such as "outgoing:PROD:PROD" the first is the column and the second the sheet.
    addSheet(*schema, "PROD", makeSheet("Product", {{"ID", "ID"}, {"PRICE", "Prix unitaire", "NUMBER"}}));
    addSheet(*schema, "NODE", makeSheet("Node", {{"ID", "ID"}, {"PARENT", "Parent", "REFERENCE", "NODE"}}));
    addSheet(*schema, "LONE", makeSheet("Lone", {{"ID", "ID"}, {"X", "Extra"}}));
    return schema;
}

// S1 -> S2 -> ... -> S7, each through one column LINK.
std::shared_ptr<MetaDatas> chainSchema() {
    auto schema = std::make_shared<MetaDatas>();
    for (int i = 1; i <= 7; ++i) {
        const QByteArray code = "S" + QByteArray::number(i);
        const QByteArray next = "S" + QByteArray::number(i + 1);
        // S7 ends the chain without a LINK column, as its next sheet S8 does not exist. The label
        // of each sheet is its code, and the expected paths write such sheets without braces, as
        // #S2.
        if (i < 7)
            addSheet(*schema, code.constData(),
                     makeSheet(code.constData(), {{"ID", "ID"}, {"LINK", "Link", "REFERENCE", next.constData()}}));
        else
            addSheet(*schema, code.constData(), makeSheet(code.constData(), {{"ID", "ID"}}));
    }
    return schema;
}

// The initial expression is given in codes, as the owner stores it. The default schema is
// evaluated anew on each call, so pages that don't pass one have a schema of their own.
ValueExpressionBuilder::Fields fieldsFor(const char* sheet, const QString& initial = QString(),
                                         std::shared_ptr<MetaDatas> schema = shopSchema()) {
    ValueExpressionBuilder::Fields f;
    f.initialExpression = initial;
    f.metadatas = std::move(schema);
    f.sheet = QString::fromLatin1(sheet);
    f.valueSource = std::make_shared<QueuedSource>();
    return f;
}

// The shown texts of the column completions, in order.
QStringList columnCompletions(const Page& page) {
    // Reads the suggestions handed to the text field, not an open list, so nothing has to be typed
    // first. On the way it checks that a column is inserted exactly as it is shown.
    QStringList out;
    for (const AutocompleteSuggestion& s : page.field()->fields().suggestions) {
        if (s.type == SuggestionType::column) {
            EXPECT_EQ(s.insertText, s.displayText);
            out << s.displayText;
        }
    }
    return out;
}

// Keeps the order of the suggestions, as the result is compared with allValueFunctions() entry by
// entry.
QStringList functionNames(const Page& page) {
    QStringList out;
    for (const AutocompleteSuggestion& s : page.field()->fields().suggestions)
        if (s.type == SuggestionType::function) out << s.displayText;
    return out;
}

// The table compares the whole offer per sheet, so a missing, extra or misplaced path fails. The
// part after the loop types the start of a path and follows one suggestion through to the codes.
TEST(ValueExpressionBuilder, CompletionsWalkRelatedSheetsUpToFiveHops) {
    struct Case {
        const char* sheet;
        std::shared_ptr<MetaDatas> schema;
        QStringList columns;
    };
    // The sheet's own columns come first, then the paths. Within both, the entries run in
    // character order: '#' sorts before '.', so a further hop stands before the columns of the
    // shorter path, and ".ID" stands before ".{Name}". From S1 the fifth hop reaches S6, so S7 is
    // not offered.
    const Case cases[] = {
        // No relation: the sheet's own stored columns (its virtual column left out).
        {"LONE", shopSchema(), {"ID", "{Extra}"}},
        // A self-reference offers no path back into the edited sheet.
        {"NODE", shopSchema(), {"ID", "{Parent}"}},
        // Referenced twice by one sheet: every path names its column; the paths go on from the
        // referencing sheet to what it references, never back, and never to a missing sheet.
        {"CLIENT",
         shopSchema(),
         {"ID",
          "{Name}",
          "#{Order}['Buyer']",
          "#{Order}['Buyer']#{Product}",
          "#{Order}['Buyer']#{Product}.ID",
          "#{Order}['Buyer']#{Product}.{Prix unitaire}",
          "#{Order}['Buyer'].ID",
          "#{Order}['Buyer'].{Amount}",
          "#{Order}['Buyer'].{Buyer}",
          "#{Order}['Buyer'].{Lost}",
          "#{Order}['Buyer'].{Product}",
          "#{Order}['Buyer'].{Seller}",
          "#{Order}['Seller']",
          "#{Order}['Seller']#{Product}",
          "#{Order}['Seller']#{Product}.ID",
          "#{Order}['Seller']#{Product}.{Prix unitaire}",
          "#{Order}['Seller'].ID",
          "#{Order}['Seller'].{Amount}",
          "#{Order}['Seller'].{Buyer}",
          "#{Order}['Seller'].{Lost}",
          "#{Order}['Seller'].{Product}",
          "#{Order}['Seller'].{Seller}"}},
        {"ORDER",
         shopSchema(),
         {"ID", "{Amount}", "{Buyer}", "{Lost}", "{Product}", "{Seller}", "#{Client}['Buyer']", "#{Client}['Buyer'].ID",
          "#{Client}['Buyer'].{Name}", "#{Client}['Seller']", "#{Client}['Seller'].ID", "#{Client}['Seller'].{Name}",
          "#{Product}", "#{Product}.ID", "#{Product}.{Prix unitaire}"}},
        // Seven sheets in a chain: five hops at most.
        {"S1",
         chainSchema(),
         {"ID", "{Link}", "#S2", "#S2#S3", "#S2#S3#S4", "#S2#S3#S4#S5", "#S2#S3#S4#S5#S6", "#S2#S3#S4#S5#S6.ID",
          "#S2#S3#S4#S5#S6.{Link}", "#S2#S3#S4#S5.ID", "#S2#S3#S4#S5.{Link}", "#S2#S3#S4.ID", "#S2#S3#S4.{Link}",
          "#S2#S3.ID", "#S2#S3.{Link}", "#S2.ID", "#S2.{Link}"}},
        // From the middle of the chain, both ways.
        {"S5",
         chainSchema(),
         {"ID", "{Link}", "#S4", "#S4#S3", "#S4#S3#S2", "#S4#S3#S2#S1", "#S4#S3#S2#S1.ID", "#S4#S3#S2#S1.{Link}",
          "#S4#S3#S2.ID", "#S4#S3#S2.{Link}", "#S4#S3.ID", "#S4#S3.{Link}", "#S4.ID", "#S4.{Link}", "#S6", "#S6#S7",
          "#S6#S7.ID", "#S6.ID", "#S6.{Link}"}},
    };
    for (const Case& c : cases) {
        Page page(fieldsFor(c.sheet, {}, c.schema));
        EXPECT_EQ(columnCompletions(page), c.columns) << c.sheet;
        // The functions come last, every one of them, aggregates included.
        EXPECT_EQ(functionNames(page), allValueFunctions()) << c.sheet;
        // Together with the two list checks, this shows that the functions are not mixed in ahead
        // of the columns at the end of the list.
        EXPECT_EQ(page.field()->fields().suggestions.last().type, SuggestionType::function);
    }

    // Typed, a path completes as a label-form path and reaches the owner as codes.
    Page page(fieldsFor("ORDER"));
    page.focus();
    // Only the part after the bracket, "#{Cl", is matched, which leaves the six paths into the
    // Client sheet.
    typeText(page.area(), QStringLiteral("SUM(#{Cl"));
    EXPECT_EQ(page.listed(),
              (QStringList{"#{Client}['Buyer']", "#{Client}['Buyer'].ID", "#{Client}['Buyer'].{Name}",
                           "#{Client}['Seller']", "#{Client}['Seller'].ID", "#{Client}['Seller'].{Name}"}));
    // The index counts from 0, so 5 is the sixth entry, #{Client}['Seller'].{Name}. It replaces
    // the typed "#{Cl" and keeps "SUM(" in front of it.
    page.field()->state()->applySuggestion(5);
    typeText(page.area(), QStringLiteral(")"));
    EXPECT_EQ(page.changes.last(), QStringLiteral("SUM(#CLIENT['SELLER'].NAME)"));
}

TEST(ValueExpressionBuilder, ShowsItsTextsValidatesAndTellsTheOwnerOnlyTheCodes) {
    struct Case {
        bool french;
        QStringList buttons;
        const char* helper;
    };
    const Case cases[] = {
        {false,
         {"Column", "Function", "Operator", "Value"},
         "Enter the calculation expression for the column, referencing columns by their label"},
        {true,
         {"Colonne", "Fonction", "Opérateur", "Valeur"},
         "Entrez l'expression de calcul de la colonne, en désignant les colonnes par leur libellé"},
    };
    for (const Case& c : cases) {
        // AMT is a column of ORDER and is shown by its label. NOPE is no known code, so it stays
        // as written and gives the single error expected below.
        Page page(fieldsFor("ORDER", QStringLiteral("AMT * 2 + NOPE")), c.french);
        EXPECT_EQ(page.field()->findChild<QLabel*>(QStringLiteral("expressionTitle"))->text(),
                  QStringLiteral("Expression"));
        EXPECT_EQ(page.area()->placeholderText(), QStringLiteral("{Price} * {Quantity}"));
        // The French helper text holds accented letters in UTF-8. Reading it with fromLatin1()
        // would turn each of them into two wrong characters.
        EXPECT_EQ(page.field()->findChild<QLabel*>(QStringLiteral("expressionHelper"))->text(),
                  QString::fromUtf8(c.helper));
        EXPECT_EQ(actionLabels(page.field()), c.buttons);
        // The stored expression, in labels, checked once the first frame is out.
        EXPECT_EQ(page.text(), QStringLiteral("{Amount} * 2 + NOPE"));
        // The check runs after the page is built, so the errors are read only once the validation
        // line is visible.
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.validationLineShown(); }));
        EXPECT_EQ(page.builder->errors().size(), 1);
        // Turning the stored codes into labels is not an edit, so the owner must hear nothing. The
        // dialog tests rely on this when they take the first change as the result of Insert.
        EXPECT_TRUE(page.changes.isEmpty());
    }

    // Label problems replace the dry run, as in the condition editor.
    Page page(fieldsFor("ORDER"));
    // {Seller} is a label of ORDER, the other two are not. The errors name just those two, in the
    // order of the text.
    page.clearAndType(QStringLiteral("{Seller} + {Vendeur} + {Prix}"));
    EXPECT_EQ(page.builder->errors(), (QStringList{"Unknown label: {Vendeur}", "Unknown label: {Prix}"}));
    page.clearAndType(QStringLiteral("{Amount} * 2"));
    EXPECT_TRUE(page.builder->errors().isEmpty());
    EXPECT_EQ(page.validationMessage(), QStringLiteral("Valid expression"));
    EXPECT_EQ(page.changes.last(), QStringLiteral("AMT * 2"));

    // Without any sheet there is no Value button.
    Page bare(fieldsFor("ORDER", {}, std::make_shared<MetaDatas>()));
    // The sheet's name is still ORDER, but the empty schema has no sheet to go with it.
    EXPECT_EQ(actionLabels(bare.field()), (QStringList{"Column", "Function", "Operator"}));
}

// COUNT is an aggregate, so its row shows that the picker offers more than the row-wise functions.
// One click on the row is enough: the change arrives without another button being pressed.
TEST(ValueExpressionBuilder, FunctionPickerOffersAggregatesAndFillsTheirSlots) {
    Page page(fieldsFor("CLIENT"));
    page.focus();
    QTest::mouseClick(actionButton(page.field(), QStringLiteral("Function")), Qt::LeftButton);
    QWidget* dialog = nullptr;
    // The wait also stores the dialog it finds, so the pointer is set once the condition holds. On
    // a timeout the assertion ends the test before the null pointer is used.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog("functionPicker")) != nullptr; }));
    QTest::mouseClick(dialog->findChild<QAbstractButton*>(QStringLiteral("functionRow:COUNT")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.changes.isEmpty(); }));
    EXPECT_EQ(page.text(), QStringLiteral("COUNT()"));
}

// ---- The column dialog

struct ColumnDialog {
    // Points to a dialog that the page opened and this struct does not own. It must not be used
    // after the dialog has closed; a new opening needs a new openColumnDialog().
    QWidget* dialog = nullptr;

    QComboBox* level(int i) const {
        // Looked up by name on each call instead of being kept, because a choice in one level adds
        // or removes the levels after it.
        return dialog->findChild<QComboBox*>(QStringLiteral("columnChoice:") + QString::number(i));
    }
    int levels() const {
        // Counts up from level 0 to the first name that is missing, so it relies on the levels
        // being numbered without gaps.
        int n = 0;
        while (level(n)) ++n;
        return n;
    }
    // "text=value" per entry; headings as "[text]".
    QStringList entries(int i) const {
        QStringList out;
        QComboBox* box = level(i);
        for (int k = 0; k < box->count(); ++k) {
            const QString value = box->itemData(k).toString();
            // A heading is told from a choice by the prefix of its item data, not by its text, so
            // this works in either language.
            if (value.startsWith(QLatin1String("_header_")))
                out << QLatin1Char('[') + box->itemText(k) + QLatin1Char(']');
            else
                out << box->itemText(k) + QLatin1Char('=') + value;
        }
        return out;
    }
    // Picks the entry with that value in the open list of level i, with the mouse.
    void choose(int i, const QString& value) {
        // The assertions here return from choose() only. The calling test goes on and reports the
        // wrong state in its own checks.
        QComboBox* box = level(i);
        ASSERT_NE(box, nullptr) << i;
        // Searched by value because texts can repeat: the NODE sheet lists #{Node}['Parent']
        // twice, once as incoming and once as outgoing.
        const int index = box->findData(value);
        ASSERT_GE(index, 0) << value.toStdString();
        box->showPopup();
        QAbstractItemView* view = box->view();
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }));
        // visualRect() is in the coordinates of the view's viewport, so the click goes to the
        // viewport and not to the view. The rows have a place on screen only once the list is
        // visible, hence the wait above.
        const QRect rect = view->visualRect(view->model()->index(index, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
        // Gives the dialog time to take the choice and build the next level, which the next step
        // may look up at once.
        QTest::qWait(10);
    }
    QPushButton* button(const char* name) const { return dialog->findChild<QPushButton*>(QString::fromLatin1(name)); }
};

// The page's language is found by looking for the French button, so callers need not pass it.
ColumnDialog openColumnDialog(Page& page) {
    QTest::mouseClick(
        actionButton(page.field(), page.field()->findChild<QToolButton*>(QStringLiteral("expressionAction:Colonne"))
                                       ? QStringLiteral("Colonne")
                                       : QStringLiteral("Column")),
        Qt::LeftButton);
    ColumnDialog d;
    // This is EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    // Callers therefore check d.dialog for null before they go on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return (d.dialog = openDialog("valueColumnDialog")) != nullptr; }));
    return d;
}

// Unlike the completions, the dialog does offer the way from a sheet back to itself, as the NODE
// case shows. Each case opens the dialog, compares the first level and cancels.
TEST(ValueExpressionBuilder, ColumnDialogListsSheetsThenColumnsForEachLevel) {
    struct Case {
        const char* sheet;
        QStringList entries;
    };
    // The values name the hop from the edited sheet's side. "incoming:ORDER:BUYER" is sheet, then
    // column: ORDER refers to this sheet through BUYER. "outgoing:BUYER:CLIENT" is column, then
    // sheet: this sheet refers to CLIENT through BUYER.
    const Case cases[] = {
        // Sorted as if without braces.
        {"LONE", {"[Columns]", "{Extra}=column:X", "ID=column:ID"}},
        // The self-reference both ways, each naming its column; the virtual column left out.
        {"NODE",
         {"[Sheets]", "#{Node}['Parent']=incoming:NODE:PARENT", "#{Node}['Parent']=outgoing:PARENT:NODE", "[Columns]",
          "ID=column:ID", "{Parent}=column:PARENT"}},
        {"CLIENT",
         {"[Sheets]", "#{Order}['Buyer']=incoming:ORDER:BUYER", "#{Order}['Seller']=incoming:ORDER:SELLER", "[Columns]",
          "ID=column:ID", "{Name}=column:NAME"}},
        // The reference to a missing sheet is left out of the sheets, kept among the columns.
        {"ORDER",
         {"[Sheets]", "#{Client}['Buyer']=outgoing:BUYER:CLIENT", "#{Client}['Seller']=outgoing:SELLER:CLIENT",
          "#{Product}=outgoing:PROD:PROD", "[Columns]", "{Amount}=column:AMT", "{Buyer}=column:BUYER", "ID=column:ID",
          "{Lost}=column:LOST", "{Product}=column:PROD", "{Seller}=column:SELLER"}},
    };
    for (const Case& c : cases) {
        Page page(fieldsFor(c.sheet));
        ColumnDialog d = openColumnDialog(page);
        ASSERT_NE(d.dialog, nullptr);
        EXPECT_EQ(d.levels(), 1) << c.sheet;
        EXPECT_EQ(d.entries(0), c.entries) << c.sheet;
        // Nothing is chosen at first, not even the heading in row 0, and Insert stays disabled
        // until there is a choice.
        EXPECT_EQ(d.level(0)->currentIndex(), -1);
        EXPECT_FALSE(d.button("columnDialogInsert")->isEnabled());
        // Headings cannot be chosen.
        const QModelIndex heading = d.level(0)->model()->index(0, 0);
        EXPECT_FALSE(d.level(0)->model()->flags(heading) & Qt::ItemIsSelectable);
        EXPECT_TRUE(d.level(0)->model()->data(heading, Qt::FontRole).value<QFont>().bold());
        QTest::mouseClick(d.button("columnDialogCancel"), Qt::LeftButton);
        // The wait gives a change sent by mistake time to arrive before the list is found empty.
        QTest::qWait(10);
        EXPECT_TRUE(page.changes.isEmpty()) << c.sheet;
    }
}

TEST(ValueExpressionBuilder, ColumnDialogWalksAndInsertsThePath) {
    // One pick in the dialog: the level counts from 0 and the value is the item data described in
    // the test above.
    struct Step {
        int level;
        const char* value;
    };
    struct Case {
        const char* sheet;
        const char* initial;  // the caret is put at its middle
        std::vector<Step> steps;
        // The number of combo boxes open at the end. A hop opens one more and a column opens none,
        // so a hop and a column give 2, and so does a single hop, whose second box stays empty.
        int levels;
        const char* shown;  // the field afterwards, caret as "|"
        const char* codes;
    };
    const Case cases[] = {
        {"CLIENT", "", {{0, "column:NAME"}}, 1, "{Name}|", "NAME"},
        // An incoming hop then a column: the bracketed key stays in the path.
        {"CLIENT",
         "",
         {{0, "incoming:ORDER:SELLER"}, {1, "column:AMT"}},
         2,
         "#{Order}['Seller'].{Amount}|",
         "#ORDER['SELLER'].AMT"},
        // Two hops chain; a hop without a column gives the bare path.
        {"CLIENT",
         "",
         {{0, "incoming:ORDER:BUYER"}, {1, "outgoing:PROD:PROD"}, {2, "column:PRICE"}},
         3,
         "#{Order}['Buyer']#{Product}.{Prix unitaire}|",
         "#ORDER['BUYER']#PROD.PRICE"},
        {"ORDER", "", {{0, "outgoing:PROD:PROD"}}, 2, "#{Product}|", "#PROD"},
        {"ORDER", "", {{0, "outgoing:BUYER:CLIENT"}}, 2, "#{Client}['Buyer']|", "#CLIENT['BUYER']"},
        // A plain column at level 1 after deeper levels drops them.
        {"ORDER",
         "",
         {{0, "outgoing:BUYER:CLIENT"}, {1, "incoming:ORDER:SELLER"}, {0, "column:AMT"}},
         1,
         "{Amount}|",
         "AMT"},
        // Changing an earlier hop drops the levels after it.
        {"CLIENT",
         "",
         {{0, "incoming:ORDER:BUYER"}, {1, "outgoing:PROD:PROD"}, {0, "incoming:ORDER:SELLER"}},
         2,
         "#{Order}['Seller']|",
         "#ORDER['SELLER']"},
        {"NODE", "", {{0, "outgoing:PARENT:NODE"}, {1, "column:ID"}}, 2, "#{Node}['Parent'].ID|", "#NODE['PARENT'].ID"},
        // The token under the cursor is replaced whole.
        {"ORDER", "{Amount} * 2", {{0, "column:SELLER"}}, 1, "{Seller}| * 2", "SELLER * 2"},
    };
    for (const Case& c : cases) {
        const QString initial = QString::fromLatin1(c.initial);
        // The table holds the label form, while the page needs the stored form in codes. A
        // non-empty initial therefore stands for this one expression, and a different one would
        // need its codes here as well.
        Page page(fieldsFor(c.sheet, initial.isEmpty() ? QString() : QStringLiteral("AMT * 2")));
        page.focus();
        // Caret 3 lies inside the label, as in {Am|ount} * 2. The insertion takes the place of the
        // whole token and leaves " * 2" untouched.
        if (!initial.isEmpty()) page.setCaret(3);
        ColumnDialog d = openColumnDialog(page);
        ASSERT_NE(d.dialog, nullptr);
        for (const Step& s : c.steps) d.choose(s.level, QString::fromLatin1(s.value));
        EXPECT_EQ(d.levels(), c.levels) << c.shown;
        // Insert is enabled in every case, including those whose last level has no choice, since a
        // hop alone already makes a path.
        EXPECT_TRUE(d.button("columnDialogInsert")->isEnabled());
        // Each field shows the choice that leads to the next level.
        const ColumnWalk& walk = static_cast<ValueColumnDialog*>(d.dialog)->walk();
        for (int i = 0; i < d.levels(); ++i) {
            // A last level without a choice has no value here and no current data in its box. Both
            // turn into an empty string, so the comparison covers that level too.
            const std::optional<QString> chosen = walk.chosenValue(i);
            EXPECT_EQ(d.level(i)->currentData().toString(), chosen.value_or(QString())) << c.shown << " level " << i;
        }
        QTest::mouseClick(d.button("columnDialogInsert"), Qt::LeftButton);
        // Loading the expression reports no change, so the first entry to appear comes from
        // Insert.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.changes.isEmpty(); })) << c.shown;
        EXPECT_EQ(page.withCaret(), QString::fromUtf8(c.shown));
        EXPECT_EQ(page.changes.last(), QString::fromLatin1(c.codes));
    }
}

TEST(ValueExpressionBuilder, ColumnDialogSpeaksTheScreensLanguageAndClosingInsertsNothing) {
    Page page(fieldsFor("ORDER"), true);
    ColumnDialog d = openColumnDialog(page);
    ASSERT_NE(d.dialog, nullptr);
    EXPECT_EQ(d.dialog->windowTitle(), QStringLiteral("Colonne"));
    EXPECT_EQ(d.button("columnDialogCancel")->text(), QStringLiteral("Annuler"));
    EXPECT_EQ(d.button("columnDialogInsert")->text(), QStringLiteral("Insérer/remplacer"));
    EXPECT_EQ(d.entries(0).first(), QStringLiteral("[Feuilles]"));
    EXPECT_TRUE(d.entries(0).contains(QStringLiteral("[Colonnes]")));
    // The area for the levels has its full height with a single level in it, so it does not grow
    // as the walk gets longer.
    EXPECT_EQ(d.dialog->findChild<QScrollArea*>(QStringLiteral("columnDialogLevels"))->height(), 300);
    d.choose(0, QStringLiteral("outgoing:BUYER:CLIENT"));
    EXPECT_EQ(d.dialog->findChild<QLabel*>(QStringLiteral("levelHeading:0")), nullptr);
    // A level reached by a hop is headed by the label of the sheet it lists. The first level lists
    // the edited sheet and has no heading, before and after the hop.
    EXPECT_EQ(d.dialog->findChild<QLabel*>(QStringLiteral("levelHeading:1"))->text(), QStringLiteral("Client:"));
    EXPECT_EQ(d.level(1)->accessibleName(), QStringLiteral("Choisir feuille/colonne"));
    EXPECT_EQ(d.dialog->findChild<QLabel*>(QStringLiteral("levelHeading:0")), nullptr);
    // Esc closes it like Cancel.
    QTest::keyClick(d.dialog, Qt::Key_Escape);
    // The dialog can take a turn of the event loop to go away, so the test waits until it is no
    // longer found. Only then can an empty list of changes show that closing inserted nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return openDialog("valueColumnDialog") == nullptr; }));
    QTest::qWait(10);
    EXPECT_TRUE(page.changes.isEmpty());
    EXPECT_EQ(page.text(), QString());

    // A new opening starts again from the first level.
    d = openColumnDialog(page);
    ASSERT_NE(d.dialog, nullptr);
    // The walk that was given up had reached a second level, so a count of 1 shows that none of it
    // is kept.
    EXPECT_EQ(d.levels(), 1);
    EXPECT_FALSE(d.button("columnDialogInsert")->isEnabled());
    QTest::mouseClick(d.button("columnDialogCancel"), Qt::LeftButton);
}

TEST(ValueExpressionBuilder, ColumnDialogWalksPastTheCompletionsDepthAndFollowsTheLastLevel) {
    Page page(fieldsFor("S1", {}, chainSchema()));
    ColumnDialog d = openColumnDialog(page);
    ASSERT_NE(d.dialog, nullptr);
    // Picks S2 at level 0 up to S7 at level 5. That is six hops, one more than the completions
    // follow, and leaves seven levels with the last one still open.
    for (int i = 0; i < 6; ++i) d.choose(i, QStringLiteral("outgoing:LINK:S%1").arg(i + 2));
    EXPECT_EQ(d.levels(), 7);
    // The levels overflow the area, which scrolls to its end.
    QScrollBar* bar = d.dialog->findChild<QScrollArea*>(QStringLiteral("columnDialogLevels"))->verticalScrollBar();
    // The maximum is checked too, because without any overflow value and maximum would both be 0
    // and the comparison would hold for nothing. The range changes only after the layout has run,
    // hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
    // The choice is made in the last level, which is visible because the area has scrolled to its
    // end.
    d.choose(6, QStringLiteral("column:ID"));
    QTest::mouseClick(d.button("columnDialogInsert"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.changes.isEmpty(); }));
    EXPECT_EQ(page.changes.last(), QStringLiteral("#S2#S3#S4#S5#S6#S7.ID"));
}

}  // namespace

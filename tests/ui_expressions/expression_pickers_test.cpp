/*
 * Drives the function and operator pickers with clicks and key presses and checks what they
 * deliver: the chosen text, or std::nullopt when nothing was chosen. The usual path is to call a
 * show function, keep the Task it returns, find the open dialog by its object name, act on it and
 * then collect the result with waitTask. Rows, help buttons and labels are found by object names
 * too, many of them a prefix followed by a function name or an operator, so renaming one breaks
 * these tests. Screen provides the parent widget and its language. The test of the marked row
 * builds the dialog itself and has no task.
 */
#include "data_editor/expressions/expression_pickers.h"
#include "filters/expression_catalogue.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

using namespace gridlark;

namespace expression_pickers_test {

// Returns the first visible top-level widget with that name, or null if there is none or it is of
// another type. The tests call it straight after the show function without running events, so the
// dialog has to be on screen by the time that function returns.
template <typename D>
D* openDialog(const char* objectName) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(objectName) && w->isVisible()) return qobject_cast<D*>(w);
    return nullptr;
}

// The object names after `prefix` of the dialog's children of that kind, in creation order.
template <typename W>
QStringList namesWithPrefix(const QWidget* root, const QString& prefix) {
    QStringList names;
    // The search is recursive, so rows nested in sections or scroll areas are found too. With the
    // prefix "functionRow:", the name "functionRow:ABS" gives "ABS".
    for (W* w : root->findChildren<W*>())
        if (w->objectName().startsWith(prefix)) names << w->objectName().mid(prefix.size());
    return names;
}

QStringList labelTexts(const QWidget* root, const char* objectName) {
    QStringList texts;
    // isVisibleTo leaves out labels that are hidden themselves or sit in a hidden pane, whether or
    // not the root is on screen.
    for (QLabel* l : root->findChildren<QLabel*>(QLatin1String(objectName)))
        if (l->isVisibleTo(root)) texts << l->text();
    return texts;
}

// Looks for QAbstractButton so that it serves both the push button rows and the tool button helps.
// A failed ASSERT leaves only this helper; the calling test goes on.
void click(QWidget* root, const QString& objectName) {
    auto* b = root->findChild<QAbstractButton*>(objectName);
    ASSERT_NE(b, nullptr) << objectName.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

// Stands for the screen that opens a picker. Its widget is the dialog's parent and carries the
// language; with nothing installed the tests expect English.
struct Screen {
    Screen(bool french) {
        if (french) AppLocalizations::install(&widget, std::make_shared<AppLocalizationsFr>());
    }
    QWidget widget;
};

TEST(FunctionPicker, ListsTheGivenNamesAndChoosesARow) {
    Screen screen(false);
    Task<std::optional<QString>> task =
        showFunctionPickerDialog(&screen.widget, conditionFunctions(), allConditionFunctions());
    auto* dialog = openDialog<FunctionPickerDialog>("functionPicker");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Function"));
    // Compares the whole list, so a missing, extra or misplaced row fails.
    EXPECT_EQ(namesWithPrefix<QPushButton>(dialog, QStringLiteral("functionRow:")), allConditionFunctions());
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("functionRow:ABS"))->font().bold());
    click(dialog, QStringLiteral("functionRow:TRUE"));
    EXPECT_EQ(waitTask(std::move(task)), QStringLiteral("TRUE"));
    // The picker delivers the bare name; this separate step turns it into the call to insert, here
    // "TRUE" into "TRUE()".
    EXPECT_EQ(functionChoiceText(QStringLiteral("TRUE"), conditionFunctions()), QStringLiteral("TRUE()"));
}

// One dialog goes through all the steps, and each depends on the one before, because a help button
// opens, switches or closes the pane according to which function is open.
TEST(FunctionPicker, DetailsOpenCloseAndSwitchInTheScreensLanguage) {
    Screen screen(true);
    Task<std::optional<QString>> task = showFunctionPickerDialog(&screen.widget, valueFunctions(), allValueFunctions());
    auto* dialog = openDialog<FunctionPickerDialog>("functionPicker");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Fonction"));
    auto* details = dialog->findChild<QScrollArea*>(QStringLiteral("functionDetails"));
    // The pane exists from the start and is only hidden, so it can be looked up once and reused
    // for the whole test.
    EXPECT_FALSE(details->isVisibleTo(dialog));
    const int closedWidth = dialog->width();

    click(dialog, QStringLiteral("functionHelp:ABS"));
    EXPECT_TRUE(details->isVisibleTo(dialog));
    EXPECT_GT(dialog->width(), closedWidth);
    EXPECT_EQ(labelTexts(dialog, "detailsName"), QStringList{QStringLiteral("ABS")});
    EXPECT_EQ(labelTexts(dialog, "detailsDescription"), QStringList{QStringLiteral("Valeur absolue")});
    EXPECT_EQ(labelTexts(dialog, "parameterLine"), QStringList{QStringLiteral("Nombre")});
    EXPECT_EQ(labelTexts(dialog, "sampleLine"), QStringList{QStringLiteral("ABS(-12) → 12")});

    // Another function's help switches the pane; DATEDIF's unit is described in italics.
    click(dialog, QStringLiteral("functionHelp:DATEDIF"));
    // openDetails holds the name of the function whose help is shown, and is empty while the pane
    // is closed.
    EXPECT_EQ(dialog->openDetails(), QStringLiteral("DATEDIF"));
    // The parameter names stay as they are in French; only their types are translated.
    EXPECT_EQ(
        labelTexts(dialog, "parameterLine"),
        (QStringList{QStringLiteral("start (Date)"), QStringLiteral("end (Date)"), QStringLiteral("unit (Texte)")}));
    const QStringList unit = labelTexts(dialog, "parameterDescription");
    // A single text for three parameters: start and end have no description, and no empty label
    // appears for them.
    EXPECT_EQ(unit, QStringList{QStringLiteral("Y pour année, M pour mois, D pour jour")});
    EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("parameterDescription"))->font().italic());
    EXPECT_EQ(labelTexts(dialog, "sampleLine").size(), 3);

    // The same help again closes the pane.
    click(dialog, QStringLiteral("functionHelp:DATEDIF"));
    EXPECT_FALSE(dialog->openDetails().has_value());
    EXPECT_FALSE(details->isVisibleTo(dialog));

    // NOW has no parameters: no heading for them.
    click(dialog, QStringLiteral("functionHelp:NOW"));
    // The headings are recognised by having no object name, unlike the pane's other labels. A new
    // unnamed label in the pane would be counted as a heading here.
    QStringList headings;
    for (QLabel* l : details->findChildren<QLabel*>())
        if (l->objectName().isEmpty()) headings << l->text();
    EXPECT_EQ(headings, QStringList{QStringLiteral("Exemples")});
    click(dialog, QStringLiteral("functionHelp:SUM"));
    headings.clear();
    for (QLabel* l : details->findChildren<QLabel*>())
        if (l->objectName().isEmpty()) headings << l->text();
    EXPECT_EQ(headings, (QStringList{QStringLiteral("Paramètres"), QStringLiteral("Exemples")}));
    EXPECT_EQ(labelTexts(dialog, "parameterLine"),
              (QStringList{QStringLiteral("Collection"), QStringLiteral("Condition (optionnel)")}));

    // Copying a sample chooses its expression as written.
    click(dialog, QStringLiteral("sampleCopy:1"));
    // The same task that gives a bare name for a row gives a whole expression for a sample, so a
    // caller has to be ready for both.
    EXPECT_EQ(waitTask(std::move(task)), QStringLiteral("SUM(#{Purchase}.{Amount}, #{Purchase}.{Status} = 'PAID')"));
}

TEST(FunctionPicker, ConditionPickerHasNoAggregates) {
    Screen screen(false);
    Task<std::optional<QString>> task =
        showFunctionPickerDialog(&screen.widget, conditionFunctions(), allConditionFunctions());
    auto* dialog = openDialog<FunctionPickerDialog>("functionPicker");
    ASSERT_NE(dialog, nullptr);
    // The names are tried one by one, so a failure shows which aggregate got into the list.
    for (const char* aggregate : {"SUM", "COUNT", "COUNTDISTINCT", "AVERAGE", "MIN", "MAX"})
        EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("functionRow:") + QLatin1String(aggregate)), nullptr);
    // Dismisses the dialog so that the task finishes before the screen is destroyed.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_EQ(waitTask(std::move(task)), std::nullopt);
}

TEST(OperatorPicker, SectionsInOrderAndARowChoosesItsOperator) {
    struct Case {
        bool french;
        QStringList sections;
        const char* title;
    };
    // "Math" is the same in both languages, so the other two sections and the title are what prove
    // the translation.
    const Case cases[] = {
        {false, {"Math", "Comparison", "Logical"}, "Operator"},
        {true, {"Math", "Comparaison", "Logique"}, "Opérateur"},
    };
    for (const Case& c : cases) {
        Screen screen(c.french);
        Task<std::optional<QString>> task = showOperatorPickerDialog(&screen.widget);
        auto* dialog = openDialog<OperatorPickerDialog>("operatorPicker");
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(labelTexts(dialog, "operatorSection"), c.sections);
        // Joined into one string, the rows show their order across the sections: four for Math,
        // six for Comparison, three for Logical. The operators themselves are the same in both
        // languages.
        EXPECT_EQ(namesWithPrefix<QPushButton>(dialog, QStringLiteral("operatorRow:")).join(QLatin1Char(' ')),
                  QStringLiteral("+ - * / = <> > < >= <= AND OR NOT"));
        click(dialog, QStringLiteral("operatorRow:<>"));
        EXPECT_EQ(waitTask(std::move(task)), QStringLiteral("<>"));
    }
}

// A waiting caller must get an answer in both cases: when the user dismisses the dialog, and when
// the widget that opened it is destroyed while it is still open.
TEST(Pickers, DismissedOrScreenGoneGivesNothing) {
    {
        Screen screen(false);
        Task<std::optional<QString>> task = showOperatorPickerDialog(&screen.widget);
        auto* dialog = openDialog<OperatorPickerDialog>("operatorPicker");
        ASSERT_NE(dialog, nullptr);
        QTest::keyClick(dialog, Qt::Key_Escape);
        EXPECT_EQ(waitTask(std::move(task)), std::nullopt);
    }
    // Held by pointer so that it can be destroyed while the task is still pending.
    auto screen = std::make_unique<Screen>(false);
    Task<std::optional<QString>> task =
        showFunctionPickerDialog(&screen->widget, valueFunctions(), allValueFunctions());
    ASSERT_NE(openDialog<FunctionPickerDialog>("functionPicker"), nullptr);
    screen.reset();
    EXPECT_EQ(waitTask(std::move(task)), std::nullopt);
    // Runs pending events before checking that no visible dialog has been left behind.
    QApplication::processEvents();
    EXPECT_EQ(openDialog<FunctionPickerDialog>("functionPicker"), nullptr);
}

TEST(Pickers, KeysWalkTheRowsEnterChoosesAndCancelDismisses) {
    struct Case {
        const char* name;
        bool functions;
        QList<int> keys;  // from the first row, which has the focus
        std::optional<QString> chosen;
    };
    // Focus starts on ABS or on "+". Four times Down goes through "-", "*" and "/" to "=", which
    // is the first row of the next section, so the walk does not stop at a heading. Up on the
    // first row neither wraps nor leaves the list.
    const Case cases[] = {
        {"function: Down Down Enter", true, {Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}, QStringLiteral("DATEDIF")},
        {"function: Up at the top stays", true, {Qt::Key_Up, Qt::Key_Return}, QStringLiteral("ABS")},
        {"function: Escape", true, {Qt::Key_Down, Qt::Key_Escape}, std::nullopt},
        {"operator: Down Enter", false, {Qt::Key_Down, Qt::Key_Enter}, QStringLiteral("-")},
        {"operator: across sections",
         false,
         {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Return},
         QStringLiteral("=")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen(false);
        Task<std::optional<QString>> task =
            c.functions ? showFunctionPickerDialog(&screen.widget, conditionFunctions(), allConditionFunctions())
                        : showOperatorPickerDialog(&screen.widget);
        // The two dialog types have no common pointer type for the conditional operator, so one
        // side is cast to QDialog and the other converts to it.
        QDialog* dialog = c.functions ? static_cast<QDialog*>(openDialog<FunctionPickerDialog>("functionPicker"))
                                      : openDialog<OperatorPickerDialog>("operatorPicker");
        ASSERT_NE(dialog, nullptr);
        auto* first = dialog->findChild<QPushButton*>(c.functions ? QStringLiteral("functionRow:ABS")
                                                                  : QStringLiteral("operatorRow:+"));
        first->setFocus();
        // The dialog's focus, which moves with the keys even when the window is not the active one.
        for (const int key : c.keys) QTest::keyClick(dialog->focusWidget(), Qt::Key(key));
        EXPECT_EQ(waitTask(std::move(task)), c.chosen);
    }
    // Cancel has to work in both pickers and give the same empty result as Escape; the French
    // screen shows that its label is translated.
    for (const bool functions : {true, false}) {
        Screen screen(true);
        Task<std::optional<QString>> task =
            functions ? showFunctionPickerDialog(&screen.widget, valueFunctions(), allValueFunctions())
                      : showOperatorPickerDialog(&screen.widget);
        QDialog* dialog = functions ? static_cast<QDialog*>(openDialog<FunctionPickerDialog>("functionPicker"))
                                    : openDialog<OperatorPickerDialog>("operatorPicker");
        ASSERT_NE(dialog, nullptr);
        auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("pickerCancel"));
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->text(), QStringLiteral("Annuler"));
        QTest::mouseClick(cancel, Qt::LeftButton);
        EXPECT_EQ(waitTask(std::move(task)), std::nullopt);
    }
}

TEST(FunctionPicker, TheOpenFunctionIsMarkedInTheList) {
    Screen screen(false);
    FunctionPickerDialog dialog(valueFunctions(), allValueFunctions(), AppLocalizationsEn());
    dialog.show();
    // Gathers the marked rows first and the checked help buttons after them, so one open function
    // gives two entries, such as "IF" and "help:IF". The numbers 12 and 13 are the lengths of
    // "functionRow:" and "functionHelp:".
    const auto marked = [&dialog] {
        QStringList out;
        for (QPushButton* row : dialog.findChildren<QPushButton*>())
            if (row->objectName().startsWith(QLatin1String("functionRow:")) && row->property("marked").toBool())
                out << row->objectName().mid(12);
        for (QToolButton* help : dialog.findChildren<QToolButton*>())
            if (help->isChecked()) out << QStringLiteral("help:") + help->objectName().mid(13);
        return out;
    };
    EXPECT_TRUE(marked().isEmpty());
    click(&dialog, QStringLiteral("functionHelp:IF"));
    EXPECT_EQ(marked(), (QStringList{QStringLiteral("IF"), QStringLiteral("help:IF")}));
    // Opening another function moves the mark: the row and the help button of IF are both
    // released.
    click(&dialog, QStringLiteral("functionHelp:SUM"));
    EXPECT_EQ(marked(), (QStringList{QStringLiteral("SUM"), QStringLiteral("help:SUM")}));
    // The same help again closes the pane, and the mark must go with it.
    click(&dialog, QStringLiteral("functionHelp:SUM"));
    EXPECT_TRUE(marked().isEmpty());
    // The marked row looks different from the others.
    click(&dialog, QStringLiteral("functionHelp:IF"));
    // Lets pending style and layout changes take effect before the rows are grabbed as images.
    QApplication::processEvents();
    const QImage markedRow = dialog.findChild<QPushButton*>(QStringLiteral("functionRow:IF"))->grab().toImage();
    const QImage plainRow = dialog.findChild<QPushButton*>(QStringLiteral("functionRow:INT"))->grab().toImage();
    // Compares a single pixel, 4 in from the right edge at half height; in an image of 200 by 30
    // that is (196, 15). The whole images would differ anyway, because the rows carry different
    // names.
    EXPECT_NE(markedRow.pixelColor(markedRow.width() - 4, markedRow.height() / 2),
              plainRow.pixelColor(plainRow.width() - 4, plainRow.height() / 2));
}

}  // namespace

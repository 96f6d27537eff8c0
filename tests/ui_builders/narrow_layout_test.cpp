// The editors as a user meets them in English and French, in a roomy and in a narrow window.
// Set GRIDLARK_SCREENSHOT_DIR to keep a picture of each case.
#include "builder_fixture.h"
#include "data_editor/expressions/condition_expression_builder.h"
#include "data_editor/expressions/expression_pickers.h"
#include "data_editor/expressions/value_column_dialog.h"
#include "data_editor/expressions/value_expression_builder.h"
#include "filters/expression_catalogue.h"
#include "support/test_support.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QtMath>
#include <QMenu>
#include <QToolButton>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QScrollBar>
#include <QStyleOptionSlider>

namespace narrow_layout_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// One case of the test matrix. The language picks the texts to install and to expect, the width is
// the dialog's in pixels, and name() joins both, as in "fr_360", for failure traces and picture
// names.
struct Look {
    const char* language;
    int width;
    QString name() const { return QString::fromLatin1(language) + QLatin1Char('_') + QString::number(width); }
    // QByteArray compares the characters. Comparing the two const char pointers directly would
    // compare addresses.
    bool french() const { return QByteArray(language) == "fr"; }
};
// The last test takes the French 360 case as kLooks[3], so a new look goes at the end or that
// index has to change too.
const Look kLooks[] = {{"en", 640}, {"fr", 640}, {"en", 360}, {"fr", 360}};

// Without the variable, or with an empty one, this does nothing, so an ordinary run leaves no
// files behind. No check depends on the pictures.
void keepPicture(const QImage& image, const QString& name) {
    const QByteArray dir = qgetenv("GRIDLARK_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    // QImage::save() creates no directories, so the path is made first. mkpath() also succeeds
    // when it exists already, so every picture can repeat the call.
    QDir().mkpath(QString::fromLocal8Bit(dir));
    image.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The window, with the floating pop-ups that belong to it drawn where they stand.
QImage picture(QWidget* window) {
    // grab() renders the window and its child widgets only. A menu or an open list is a top-level
    // window of its own and has to be painted on top below.
    QImage image = window->grab().toImage();
    QPainter p(&image);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Several dialogs of one test can be visible at once, as in the first test, so the window
        // type keeps the other dialogs out of this picture.
        if (w == window || !w->isVisible() || !(w->windowType() == Qt::Popup)) continue;
        // The difference of the two global origins is the pop-up's place inside the window: a
        // window at (100, 50) and a pop-up at (120, 90) give (20, 40). What reaches beyond the
        // window is cut off by the image's edge.
        p.drawPixmap(w->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0)), w->grab());
    }
    return image;
}

// Each column is given as code, label, then optionally type and referenced sheet. ORDER refers to
// CLIENT through two columns, so an entry for that hop has to name the column as well, which makes
// the entries long.
std::shared_ptr<MetaDatas> shopSchema() {
    auto schema = std::make_shared<MetaDatas>();
    addSheet(*schema, "CLIENT",
             makeSheet("Client", {{"ID", "ID"},
                                  {"NAME", "Name"},
                                  {"STATUS", "Statut du client"},
                                  {"DUE", "Échéance de la facture", "DATE"}}));
    addSheet(*schema, "ORDER",
             makeSheet("Commande fournisseur", {{"ID", "ID"},
                                                {"AMT", "Montant hors taxes", "NUMBER"},
                                                {"BUYER", "Acheteur", "REFERENCE", "CLIENT"},
                                                {"SELLER", "Vendeur", "REFERENCE", "CLIENT"}}));
    return schema;
}

// The four column codes are those of CLIENT in shopSchema(), so the two lists have to change
// together. Each call makes its own schema and value source, so builders open side by side share
// neither.
ConditionExpressionBuilder::Fields conditionFields(const QString& initial) {
    ConditionExpressionBuilder::Fields f;
    f.initialExpression = initial;
    for (const char* code : {"NAME", "STATUS", "DUE", "ID"}) f.columns[QString::fromLatin1(code)] = QString();
    f.metadatas = shopSchema();
    f.sheet = QStringLiteral("CLIENT");
    f.valueSource = std::make_shared<QueuedSource>();
    return f;
}

// The value builder works on ORDER, whose AMT column the tests' expressions use, and takes its
// columns from the schema instead of a separate map.
ValueExpressionBuilder::Fields valueFields(const QString& initial) {
    ValueExpressionBuilder::Fields f;
    f.initialExpression = initial;
    f.metadatas = shopSchema();
    f.sheet = QStringLiteral("ORDER");
    f.valueSource = std::make_shared<QueuedSource>();
    return f;
}

// A dialog of the given width holding one builder, as the screens show them.
template <typename Builder>
struct BuilderDialog {
    // The French texts are installed on the dialog before the builder is made as its child, so
    // they are in place while the builder constructs its labels. For English nothing is installed.
    BuilderDialog(typename Builder::Fields fields, const Look& look) {
        if (look.french()) AppLocalizations::install(&dialog, std::make_shared<AppLocalizationsFr>());
        auto* layout = new QVBoxLayout(&dialog);
        // The dialog owns the builder as its child, so the raw pointer needs no delete and is
        // valid as long as this struct lives.
        builder = new Builder(std::move(fields), &dialog);
        layout->addWidget(builder);
        // The stretch takes the spare height of the 420 pixels, so the builder is not pulled
        // taller than it wants to be.
        layout->addStretch(1);
        dialog.resize(look.width, 420);
        dialog.show();
        dialog.activateWindow();
        // Typed keys need an active window. This is EXPECT because the ASSERT macros return from
        // the function, which a constructor does not allow, so construction goes on after a
        // failure.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        QTest::qWait(20);  // the first validation
    }
    ExpressionTextField* field() const { return builder->textField(); }
    QPlainTextEdit* area() const { return field()->state()->textArea(); }
    QDialog dialog;
    Builder* builder = nullptr;
};

}  // namespace

// Each look opens three builders: a long condition, an empty one and a value expression. The
// condition ends in a dangling OR, so it is incomplete, and it must wrap to more than two lines
// even at 640 pixels for the scrolling checks to mean anything.
TEST(NarrowLayout, BuildersShowWholeLinesAndFitTheWidth) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name().toStdString());
        BuilderDialog<ConditionExpressionBuilder> condition(
            conditionFields(QStringLiteral("STATUS = 'ACTIVE' AND DUE > TODAY() AND NAME <> 'Dupont-Lefebvre' AND "
                                           "NAME <> 'Martin' AND DUE < DATE(2030, 12, 31) OR ")),
            look);
        // The limit is 360 for the wide looks too. A larger minimum would stop the layout from
        // shrinking to the narrow width, and the next check would then fail for the 360 looks.
        EXPECT_LE(condition.dialog.minimumSizeHint().width(), 360);
        EXPECT_EQ(condition.dialog.width(), look.width);
        // Two whole lines: the padding lies outside the scrolled part, so no sliver of a third
        // line shows above or below them.
        QPlainTextEdit* area = condition.area();
        // The text has no line break, so it is a single block, and its wrapped lines are the lines
        // of that block's layout.
        const QTextLayout* layout = area->document()->firstBlock().layout();
        ASSERT_GT(layout->lineCount(), 2);
        // A text line's height can be fractional while the viewport's is whole pixels, so it is
        // rounded up before doubling: 16.3 becomes 17 and the viewport must be 34 high.
        const int lineHeight = qCeil(layout->lineAt(0).height());
        EXPECT_EQ(area->viewport()->height(), 2 * lineHeight);
        // The scroll bar beside two lines has room for a handle that can be grabbed.
        QScrollBar* bar = area->verticalScrollBar();
        EXPECT_TRUE(bar->isVisible());
        // The option is filled by hand because QScrollBar keeps its own initStyleOption()
        // protected. The style works out the handle from the range, the position and the page
        // step, so each has to be copied from the bar.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->value();
        option.sliderValue = bar->value();
        option.pageStep = bar->pageStep();
        option.singleStep = bar->singleStep();
        const QRect handle =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        EXPECT_GE(handle.height(), 8);
        EXPECT_TRUE(bar->rect().contains(handle));
        keepPicture(picture(&condition.dialog), QStringLiteral("condition_error_") + look.name());

        BuilderDialog<ConditionExpressionBuilder> empty(conditionFields(QString()), look);
        // With nothing to say, the validation line is no framed box that could pass for a second
        // input: apart from its help button it is plain background.
        auto* line = empty.field()->findChild<QWidget*>(QStringLiteral("expressionValidation"));
        // The null test comes first, so a missing widget ends the test here instead of crashing in
        // grab().
        ASSERT_TRUE(line && line->isVisible());
        const QImage strip = line->grab().toImage();
        QSet<QRgb> colours;
        // Only the left six tenths are sampled, which leaves out the help button. The product is
        // taken before the division: a width of 340 gives 204 columns, whereas 6 / 10 alone would
        // be 0. A frame would add a second colour along its edges.
        for (int y = 0; y < strip.height(); ++y)
            for (int x = 0; x < strip.width() * 6 / 10; ++x) colours.insert(strip.pixel(x, y));
        EXPECT_EQ(colours.size(), 1);
        keepPicture(picture(&empty.dialog), QStringLiteral("condition_empty_") + look.name());

        BuilderDialog<ValueExpressionBuilder> value(valueFields(QStringLiteral("AMT * 2")), look);
        value.area()->setFocus();
        // Ctrl+End puts the caret behind the stored expression, so the keys that follow extend it
        // instead of landing in front of it.
        QTest::keyClick(value.area(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(value.area(), QStringLiteral(" + "));
        QTest::qWait(20);
        keepPicture(picture(&value.dialog), QStringLiteral("value_completions_") + look.name());
        // The two letters narrow what was offered after the plus sign. These steps only keep
        // pictures, one before and one after the letters.
        QTest::keyClicks(value.area(), QStringLiteral("CO"));
        QTest::qWait(20);
        keepPicture(picture(&value.dialog), QStringLiteral("value_functions_") + look.name());
    }
}

TEST(NarrowLayout, DialogsCanGetNarrow) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name().toStdString());
        QWidget screen;
        if (look.french()) AppLocalizations::install(&screen, std::make_shared<AppLocalizationsFr>());
        // The dialogs receive these texts by reference, so they are declared before the dialogs
        // and destroyed after them.
        const std::unique_ptr<AppLocalizations> l = lookupAppLocalizations(QString::fromLatin1(look.language));

        ValueColumnDialog columns(shopSchema(), QStringLiteral("ORDER"), *l);
        columns.show();
        // The dialog is shown first so that its layout has set the minimum size. A resize below
        // that minimum is clamped, so the width check fails if the content cannot get that narrow.
        columns.resize(look.width, columns.height());
        QTest::qWait(10);
        EXPECT_EQ(columns.width(), look.width);
        auto* choice = columns.findChild<QComboBox*>(QStringLiteral("columnChoice:0"));
        ASSERT_NE(choice, nullptr);
        choice->showPopup();
        QTest::qWait(10);
        // No entry of the open list scrolls sideways or is cut without an ellipsis.
        EXPECT_FALSE(choice->view()->horizontalScrollBar()->isVisible());
        keepPicture(picture(&columns), QStringLiteral("column_dialog_") + look.name());
        choice->hidePopup();

        FunctionPickerDialog functions(valueFunctions(), allValueFunctions(), *l);
        functions.show();
        // The details are opened before the resize, so their text has to fit the narrow width as
        // well.
        functions.toggleDetails(QStringLiteral("DATEDIF"));
        functions.resize(look.width, 480);
        QTest::qWait(10);
        EXPECT_EQ(functions.width(), look.width);
        keepPicture(picture(&functions), QStringLiteral("function_picker_") + look.name());

        OperatorPickerDialog operators(*l);
        operators.show();
        operators.resize(look.width, operators.height());
        QTest::qWait(10);
        keepPicture(picture(&operators), QStringLiteral("operator_picker_") + look.name());
    }
}

TEST(NarrowLayout, TheValueMenuHasTallRowsThatFitTheScreen) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name().toStdString());
        BuilderDialog<ConditionExpressionBuilder> condition(conditionFields(QString()), look);
        // The button is looked up by its visible label, so the expected word follows the language.
        const QString label = look.french() ? QStringLiteral("Valeur") : QStringLiteral("Value");
        QToolButton* value = actionButton(condition.field(), label);
        ASSERT_NE(value, nullptr);
        QMenu* menu = value->menu();
        ASSERT_NE(menu, nullptr);
        // popup() returns at once. exec() would run the menu's own event loop and hold the test
        // until the menu closed.
        menu->popup(value->mapToGlobal(QPoint(0, value->height())));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        ASSERT_EQ(menu->actions().size(), 2);
        for (QAction* a : menu->actions()) EXPECT_EQ(menu->actionGeometry(a).height(), 48) << a->text().toStdString();
        keepPicture(picture(&condition.dialog), QStringLiteral("value_menu_") + look.name());
        menu->close();
    }
}

// Every button shows an icon of the bundled set (none drawn from a character) and says what it
// does, by a visible label or a tooltip.
TEST(NarrowLayout, EveryButtonHasABundledIconOrALabelAndSaysWhatItDoes) {
    const std::unique_ptr<AppLocalizations> l = lookupAppLocalizations(QStringLiteral("fr"));
    // This is the narrow French case, matching the French texts handed to the other three dialogs.
    // Those are never shown: findChildren() walks the object tree, which does not need visible
    // widgets.
    BuilderDialog<ValueExpressionBuilder> value(valueFields(QStringLiteral("AMT * 2")), kLooks[3]);
    FunctionPickerDialog functions(valueFunctions(), allValueFunctions(), *l);
    // Opening the details of one function brings whatever buttons they hold into the search.
    functions.toggleDetails(QStringLiteral("IF"));
    OperatorPickerDialog operators(*l);
    ValueColumnDialog columns(shopSchema(), QStringLiteral("ORDER"), *l);
    const QList<QWidget*> roots = {&value.dialog, &functions, &operators, &columns};
    int checked = 0;
    for (QWidget* root : roots) {
        for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
            if (b->parent() && qobject_cast<QScrollBar*>(b->parent())) continue;
            SCOPED_TRACE((root->objectName() + QLatin1Char('/') + b->objectName()).toStdString());
            // A tool button can carry a text that its style does not display, so an empty text
            // alone does not decide this. One with the text "Valeur" and the icon-only style still
            // needs a tooltip.
            const bool iconOnly =
                b->text().isEmpty() || (qobject_cast<QToolButton*>(b) &&
                                        static_cast<QToolButton*>(b)->toolButtonStyle() == Qt::ToolButtonIconOnly);
            if (!b->icon().isNull()) {
                // An icon painted into a plain pixmap has no name, which is how a home-made icon
                // is told from a named one.
                EXPECT_FALSE(b->icon().name().isEmpty()) << "an icon outside the bundled set";
                // A name alone is not enough: one that leads to no image gives a null pixmap.
                EXPECT_FALSE(b->icon().pixmap(QSize(24, 24)).isNull());
            }
            if (iconOnly) {
                EXPECT_FALSE(b->icon().isNull());
                EXPECT_FALSE(b->toolTip().isEmpty());
            }
            ++checked;
        }
    }
    // Without a lower bound the test would also pass when the search found no buttons at all.
    EXPECT_GT(checked, 20);
}

}  // namespace narrow_layout_test

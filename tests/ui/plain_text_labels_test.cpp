#include "support/test_support.h"
#include "ui/plain_text_labels.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QToolTip>

namespace plain_text_labels_test {

using namespace gridlark;

namespace {

// Names of other people's things written as markup: a heading, a picture read from this machine,
// and entities a rich label would turn into other characters.
const QString kNames[] = {QStringLiteral("<h1>x</h1>"), QStringLiteral("<img src=\"file:///etc/passwd\">"),
                          QStringLiteral("<b>Stock</b> &amp; <i>prix</i>")};

// The visible label showing exactly `text`, among the application's windows.
QLabel* shownLabel(const QString& text) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(top); label && label->text() == text) return label;
        for (QLabel* label : top->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == text) return label;
    }
    return nullptr;
}

// Laid out as the characters it holds. A label on one line is as wide as they are, which no
// rendering of its markup is (a message box and a tooltip may wrap theirs).
void expectShownAsWritten(QLabel* label, const QString& text) {
    ASSERT_TRUE(label);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    if (!label->wordWrap()) EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(text));
}

}  // namespace

// A label, a message box and a tooltip left on automatic format all show such names as written,
// whether the text came before the label was first shown or after; a label that asks for rich
// text keeps it.
TEST(PlainTextLabels, NamesWrittenAsMarkupShowAsWrittenWhereverALabelCarriesThem) {
    installPlainTextLabels();
    for (const QString& name : kNames) {
        SCOPED_TRACE(name.toStdString());
        QLabel before(name);
        before.show();
        expectShownAsWritten(&before, name);
        QLabel after;
        after.show();
        after.setText(name);
        expectShownAsWritten(&after, name);

        QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete"), name);
        box.show();
        expectShownAsWritten(shownLabel(name), name);
        box.hide();

        QWidget anchor;
        anchor.resize(200, 100);
        anchor.show();
        QToolTip::showText(anchor.mapToGlobal(QPoint(10, 10)), name, &anchor);
        QLabel* tip = nullptr;
        for (int i = 0; i < 50 && !tip; ++i) {
            tip = shownLabel(name);
            if (!tip) QTest::qWait(10);
        }
        expectShownAsWritten(tip, name);
        QToolTip::hideText();
    }
    QLabel rich(QStringLiteral("<b>%1</b>").arg(kNames[0].toHtmlEscaped()));
    rich.setTextFormat(Qt::RichText);
    rich.show();
    EXPECT_EQ(rich.textFormat(), Qt::RichText);
}

}  // namespace plain_text_labels_test

#pragma once
// Small schemas and a window that holds one expression builder, with helpers that type, read
// what the field shows and answer the dialogs the buttons open.
#include "data_editor/expressions/expression_text_field.h"
#include "filters/condition_value_source.h"
#include "l10n/app_localizations.h"
#include "model/sheet.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace gridlark::test {

struct ColumnRow {
    const char* code;
    const char* label;
    const char* type = "STRING";
    const char* reference = "";
};

SheetDescriptor makeSheet(const char* label, std::initializer_list<ColumnRow> columns,
                          std::initializer_list<ColumnRow> virtualColumns = {});
void addSheet(MetaDatas& schema, const char* code, SheetDescriptor sheet);

// Answers every pick with the next queued row key (none when the queue is empty).
class QueuedSource : public ConditionValueSource {
public:
    Task<std::optional<FormSuggestionItem>> pickReference(QObject*, QString sheet) override;
    QStringList keys;
    QStringList asked;  // sheets
};

// Typing through key events, one character at a time (any text, accents included).
void typeText(QWidget* widget, const QString& text);
// The top-level dialog of that object name on screen, null when none.
QWidget* openDialog(const char* objectName);
// The action buttons of the field, in their order: "label" each.
QStringList actionLabels(const ExpressionTextField* field);
QToolButton* actionButton(const ExpressionTextField* field, const QString& label);
// The entries of a menu button as "text=value".
QStringList menuEntries(QToolButton* button);
void chooseMenuEntry(QToolButton* button, const QString& text);

// A window with the builder above a line edit that can take the focus away.
template <typename Builder>
struct BuilderPage {
    explicit BuilderPage(typename Builder::Fields fields, bool french = false) {
        if (french) AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
        auto* layout = new QVBoxLayout(&window);
        fields.onChanged = [this](const QString& t) { changes << t; };
        builder = new Builder(std::move(fields), &window);
        other = new QLineEdit(&window);
        layout->addWidget(builder);
        layout->addWidget(other);
        layout->addStretch(1);
        window.resize(800, 400);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    ExpressionTextField* field() const { return builder->textField(); }
    QPlainTextEdit* area() const { return field()->state()->textArea(); }
    QString text() const { return field()->state()->text(); }
    QString withCaret() const {
        const int caret = area()->textCursor().position();
        return text().left(caret) + QLatin1Char('|') + text().mid(caret);
    }
    void setCaret(int position) {
        QTextCursor c = area()->textCursor();
        c.setPosition(position);
        area()->setTextCursor(c);
    }
    void focus() {
        area()->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
    }
    void clearAndType(const QString& t) {
        focus();
        area()->selectAll();
        QTest::keyClick(area(), Qt::Key_Delete);
        typeText(area(), t);
    }
    QString validationMessage() const {
        const ExpressionTextField* f = field();
        return f->findChild<QLabel*>(QStringLiteral("expressionValidationMessage"))->text();
    }
    bool validationIconShown() const {
        const ExpressionTextField* f = field();
        return f->findChild<QLabel*>(QStringLiteral("expressionValidationIcon"))->isVisible();
    }
    bool validationLineShown() const {
        const ExpressionTextField* f = field();
        return f->findChild<QWidget*>(QStringLiteral("expressionValidation"))->isVisible();
    }
    // The first lines of the shown completions.
    QStringList listed() const {
        QStringList out;
        QListWidget* list = field()->state()->completionList();
        if (!list || !list->isVisible()) return out;
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text().section(QLatin1Char('\n'), 0, 0);
        return out;
    }

    QWidget window;
    Builder* builder = nullptr;
    QLineEdit* other = nullptr;
    QStringList changes;
};

}  // namespace gridlark::test

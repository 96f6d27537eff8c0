/*
 * Adapts the shared expression builder to conditions on the rows of one sheet: it adds the column
 * menu, the column and function completions and the report of errors to the owner. The widget is a
 * thin shell around a state object that does the work; its constructor starts the state, and a
 * change of parent makes the state apply its texts again. Columns are kept by code, and their
 * label tokens come from the translator when a menu or completion list is built.
 */
#include "data_editor/expressions/condition_expression_builder.h"

#include "data_editor/expressions/expression_builder_state.h"
#include "filters/expression_catalogue.h"
#include "filters/expression_label_translator.h"
#include "l10n/app_localizations.h"
#include "ui/icons.h"

#include <QEvent>

#include <algorithm>

namespace gridlark {

// The base calls these overrides from rebuild, so the menu and the completions are made anew after
// each validation.
class ConditionExpressionBuilderState : public ExpressionBuilderState {
public:
    ConditionExpressionBuilderState(ConditionExpressionBuilder* host, ConditionExpressionBuilder::Fields fields)
        : ExpressionBuilderState(host, Common{fields.initialExpression, fields.metadatas, fields.sheet,
                                              fields.onChanged, fields.valueSource}),
          columns_(std::move(fields.columns)),
          onValidationChanged_(std::move(fields.onValidationChanged)) {}

protected:
    Texts texts(const AppLocalizations& l) const override {
        return {l.exprEditorCondition(), QStringLiteral("{Status} = 'ACTIVE' AND {Date} > TODAY()"),
                l.exprEditorConditionHelper()};
    }

    ExpressionAction columnAction(const AppLocalizations& l) override {
        ExpressionAction a;
        a.icon = Icons::icon(IconRole::table);
        a.label = l.exprEditorColumn();
        QList<ExpressionMenuEntry> entries;
        for (const auto& [code, label] : columns_) entries.append(ExpressionMenuEntry{code, token(code), 0});
        std::stable_sort(entries.begin(), entries.end(),
                         [](const ExpressionMenuEntry& x, const ExpressionMenuEntry& y) {
                             // Opening braces are left out of the comparison, so {Date} is
                             // compared as "Date}". The order is by character code: "Zone" comes
                             // before "area".
                             return QString(x.text).remove(QLatin1Char('{')) < QString(y.text).remove(QLatin1Char('{'));
                         });
        // The list is captured by value because the menu asks for it after this method has
        // returned.
        a.itemBuilder = [entries] { return entries; };
        a.onSelected = deferred([this](const QString& code) { insertReplacingBlock(token(code)); });
        return a;
    }

    QList<AutocompleteSuggestion> buildSuggestions(const AppLocalizations& l) override {
        QList<AutocompleteSuggestion> columns;
        for (const auto& [code, label] : columns_) {
            const QString t = token(code);
            columns.append(AutocompleteSuggestion{t, t, SuggestionType::column, std::nullopt});
        }
        QList<AutocompleteSuggestion> functions = functionSuggestions(functionMap(), functionNames(), l);
        const auto byText = [](const AutocompleteSuggestion& x, const AutocompleteSuggestion& y) {
            return x.displayText < y.displayText;
        };
        std::stable_sort(columns.begin(), columns.end(), byText);
        std::stable_sort(functions.begin(), functions.end(), byText);
        // Sorted apart and then joined, so columns come before functions whatever their names.
        return columns + functions;
    }

    const OrderedMap<QString, FunctionDef>& functionMap() const override { return conditionFunctions(); }
    const QStringList& functionNames() const override { return allConditionFunctions(); }

    void validationDone(bool hasErrors) override {
        if (onValidationChanged_) onValidationChanged_(hasErrors);
    }

private:
    QString token(const QString& code) { return translator().columnToken(common_.sheet, code); }

    OrderedMap<QString, QString> columns_;
    std::function<void(bool)> onValidationChanged_;
};

ConditionExpressionBuilder::ConditionExpressionBuilder(Fields fields, QWidget* parent)
    : QWidget(parent), state_(new ConditionExpressionBuilderState(this, std::move(fields))) {
    setObjectName(QStringLiteral("conditionExpressionBuilder"));
    // The base constructor could not do this: start reaches the pure virtual texts and
    // columnAction through rebuild, so the subclass must be complete.
    state_->start();
}

ConditionExpressionBuilder::~ConditionExpressionBuilder() {
    // The state goes first: no callback reaches the owner from a builder being destroyed.
    delete state_;
    // The state is also a child of this widget; deleting it took it off the child list, so
    // ~QWidget does not delete it again.
    state_ = nullptr;
}

ExpressionTextField* ConditionExpressionBuilder::textField() const { return state_->field(); }

QStringList ConditionExpressionBuilder::errors() const { return state_->errors(); }

bool ConditionExpressionBuilder::event(QEvent* event) {
    // Moved under another window: its language may differ.
    if (event->type() == QEvent::ParentChange && state_) state_->rebuild();
    return QWidget::event(event);
}

}  // namespace gridlark

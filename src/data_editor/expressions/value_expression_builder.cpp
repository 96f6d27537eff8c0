/*
 * Edits an expression as labels by giving the shared builder state its value functions, its
 * completions and a Column button. The widget is a thin shell: it creates the state, starts it,
 * and answers textField() and errors() from it. A path picked in the column dialog arrives in code
 * form, is turned into labels and is then inserted through the state.
 */
#include "data_editor/expressions/value_expression_builder.h"

#include "data_editor/expressions/expression_builder_state.h"
#include "data_editor/expressions/sheet_relations.h"
#include "data_editor/expressions/value_column_dialog.h"
#include "filters/expression_catalogue.h"
#include "filters/expression_label_translator.h"
#include "l10n/app_localizations.h"
#include "ui/icons.h"

#include <QEvent>
#include <QSet>

#include <algorithm>

namespace gridlark {

class ValueExpressionBuilderState : public ExpressionBuilderState {
public:
    ValueExpressionBuilderState(ValueExpressionBuilder* host, ValueExpressionBuilder::Fields fields)
        : ExpressionBuilderState(host, Common{fields.initialExpression, fields.metadatas, fields.sheet,
                                              fields.onChanged, fields.valueSource}) {}

protected:
    Texts texts(const AppLocalizations& l) const override {
        return {l.exprEditorExpression(), QStringLiteral("{Price} * {Quantity}"), l.exprEditorExpressionHelper()};
    }

    ExpressionAction columnAction(const AppLocalizations& l) override {
        ExpressionAction a;
        a.icon = Icons::icon(IconRole::table);
        a.label = l.exprEditorColumn();
        // The task gets a QPointer, not a bare this, so that it can tell after the wait whether
        // the state has been deleted.
        a.onPressed = [self = QPointer<ValueExpressionBuilderState>(this)] { spawn(showColumnDialog(self)); };
        return a;
    }

    QList<AutocompleteSuggestion> buildSuggestions(const AppLocalizations& l) override {
        const SheetRelations relations(*common_.metadatas);
        ExpressionLabelTranslator& t = translator();
        QList<AutocompleteSuggestion> result;
        for (const auto& [code, label] : relations.sheetColumns(common_.sheet)) {
            const QString token = t.columnToken(common_.sheet, code);
            result.append(AutocompleteSuggestion{token, token, SuggestionType::column, std::nullopt});
        }
        relations.addLinkedSheetSuggestions(t, common_.sheet, QString(), QSet<QString>{common_.sheet}, result);
        result += functionSuggestions(functionMap(), functionNames(), l);
        // Plain columns come first, then texts starting with '#', then functions. By text alone
        // "#x", "abs" and "{Price}" would stay in that order; the ranks 1, 2 and 0 turn it into
        // "{Price}", "#x", "abs".
        const auto rank = [](const AutocompleteSuggestion& s) {
            if (s.type == SuggestionType::function) return 2;
            return s.displayText.startsWith(QLatin1Char('#')) ? 1 : 0;
        };
        // Text decides only between equal ranks, and by character code, so "Z" comes before "a".
        // Entries with equal rank and text keep the order in which they were added.
        std::stable_sort(result.begin(), result.end(),
                         [&](const AutocompleteSuggestion& x, const AutocompleteSuggestion& y) {
                             const int rx = rank(x);
                             const int ry = rank(y);
                             return rx != ry ? rx < ry : x.displayText < y.displayText;
                         });
        return result;
    }

    const OrderedMap<QString, FunctionDef>& functionMap() const override { return valueFunctions(); }
    const QStringList& functionNames() const override { return allValueFunctions(); }

private:
    static Task<void> showColumnDialog(QPointer<ValueExpressionBuilderState> self) {
        if (!self) co_return;
        const std::optional<QString> path =
            co_await showValueColumnDialog(self->host_, self->common_.metadatas, self->common_.sheet);
        // Tested again after the wait: the state may have gone while the dialog was open, and a
        // cancelled dialog gives no path. Either way the expression stays as it was.
        if (!self || !path) co_return;
        self->insertReplacingBlock(self->translator().toLabels(*path));
    }
};

ValueExpressionBuilder::ValueExpressionBuilder(Fields fields, QWidget* parent)
    : QWidget(parent), state_(new ValueExpressionBuilderState(this, std::move(fields))) {
    setObjectName(QStringLiteral("valueExpressionBuilder"));
    // Started here and not from the state's constructor: state_ is set by now and the state is
    // fully built, so its overrides can be reached.
    state_->start();
}

ValueExpressionBuilder::~ValueExpressionBuilder() {
    // The state goes first: nothing reaches the owner from a builder being destroyed.
    delete state_;
    state_ = nullptr;
}

ExpressionTextField* ValueExpressionBuilder::textField() const { return state_->field(); }

QStringList ValueExpressionBuilder::errors() const { return state_->errors(); }

bool ValueExpressionBuilder::event(QEvent* event) {
    // Moved under another window: its language may differ.
    if (event->type() == QEvent::ParentChange && state_) state_->rebuild();
    // The event is only observed above; QWidget still handles it and gives the result.
    return QWidget::event(event);
}

}  // namespace gridlark

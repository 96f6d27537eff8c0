/*
 * Runs the cycle behind an expression field: text typed as labels is translated to codes and
 * passed to the owner, then checked, and the result goes back into the field through a full
 * rebuild of its settings. Labels that cannot be resolved are reported first; a dry run on sample
 * values happens once the labels resolve. The buttons open menus or dialogs whose choice is
 * inserted into the text. A choice can arrive after the builder is gone, so those paths hold a
 * guarded pointer and test it.
 */
#include "data_editor/expressions/expression_builder_state.h"

#include "data_editor/expressions/expression_pickers.h"
#include "filters/expression_catalogue.h"
#include "filters/expression_label_translator.h"
#include "filters/expression_validation.h"
#include "filters/value_insert_helper.h"
#include "l10n/app_localizations.h"
#include "model/sheet.h"
#include "ui/icons.h"
#include "utils/user_error.h"

#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace gridlark {

ExpressionBuilderState::ExpressionBuilderState(QWidget* host, Common common)
    : QObject(host), host_(host), common_(std::move(common)) {
    // The translator, the value helper and the sample row are given this pointer, so an owner
    // without a schema gets an empty one instead of null.
    if (!common_.metadatas) common_.metadatas = std::make_shared<MetaDatas>();
}

ExpressionBuilderState::~ExpressionBuilderState() {
    // The field goes with its state: its last events must not reach a half-destroyed builder.
    delete field_.data();
}

void ExpressionBuilderState::start() {
    initialDisplayValue_ = translator().toLabels(common_.initialExpression);
    ExpressionTextField::Fields fields;
    fields.initialText = initialDisplayValue_;
    field_ = new ExpressionTextField(std::move(fields), host_);
    auto* layout = new QVBoxLayout(host_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field_);
    rebuild();
    // The owner learns at once whether the stored expression is valid, once the first frame is
    // out; a builder gone before then tells nothing.
    QTimer::singleShot(0, this, &ExpressionBuilderState::validate);
}

const AppLocalizations& ExpressionBuilderState::localizations() const {
    // Static, because a reference to it is returned.
    static const AppLocalizationsEn english;
    const AppLocalizations* l = AppLocalizations::of(host_);
    return l ? *l : english;
}

ExpressionLabelTranslator& ExpressionBuilderState::translator() {
    // Made at first use, then shared by typing, validation and the subclass's column tokens.
    if (!translator_) translator_ = std::make_unique<ExpressionLabelTranslator>(common_.metadatas, common_.sheet);
    return *translator_;
}

ValueInsertHelper& ExpressionBuilderState::valueHelper() {
    if (!valueHelper_) {
        QPointer<ExpressionBuilderState> self(this);
        valueHelper_ =
            std::make_unique<ValueInsertHelper>(common_.metadatas, common_.valueSource, [self](const QString& text) {
                if (self) self->insertAtCursor(text);
            });
    }
    return *valueHelper_;
}

void ExpressionBuilderState::insertAtCursor(const QString& text) {
    if (field_) field_->state()->insertAtCursor(text);
}

void ExpressionBuilderState::insertFunctionCall(const QString& call) {
    if (field_) field_->state()->insertFunctionCall(call);
}

void ExpressionBuilderState::insertReplacingBlock(const QString& token) {
    if (field_) field_->state()->insertReplacingBlock(token);
}

std::function<void(const QString&)> ExpressionBuilderState::deferred(std::function<void(const QString&)> choice) {
    QPointer<ExpressionBuilderState> self(this);
    // Two guards: a choice made after the builder is gone is dropped here, and one already waiting
    // is dropped by the timer, whose context object is the builder.
    return [self, choice](const QString& value) {
        if (!self) return;
        QTimer::singleShot(0, self.data(), [choice, value] { choice(value); });
    };
}

// Fills a whole new set of field settings rather than changing single ones, so a language change,
// new errors and new completions take the same path. Before start has made the field it does
// nothing.
void ExpressionBuilderState::rebuild() {
    if (!field_) return;
    const AppLocalizations& l = localizations();
    const Texts t = texts(l);
    ExpressionTextField::Fields fields;
    fields.label = t.label;
    fields.hintText = t.hint;
    fields.helperText = t.helper;

    fields.actions.append(columnAction(l));
    ExpressionAction function;
    function.icon = Icons::icon(IconRole::function);
    function.label = l.exprEditorFunction();
    function.onPressed = [self = QPointer<ExpressionBuilderState>(this)] { spawn(showInsertFunctionMenu(self)); };
    fields.actions.append(function);
    ExpressionAction op;
    op.icon = Icons::icon(IconRole::add);
    op.label = l.exprEditorOperator();
    op.onPressed = [self = QPointer<ExpressionBuilderState>(this)] { spawn(showInsertOperatorMenu(self)); };
    fields.actions.append(op);
    if (std::optional<ExpressionAction> value = valueHelper().action(host_, l)) {
        // deferred gets a copy of the old callback, which the assignment then replaces with the
        // wrapped one.
        value->onSelected = deferred(value->onSelected);
        value->icon = Icons::icon(IconRole::quote);
        fields.actions.append(*value);
    }

    fields.errors = errors_;
    // Holds a plain this, which relies on the destructor deleting the field before the builder
    // ends.
    fields.onChanged = [this](const QString& text) { onTextChanged(text); };
    fields.minLines = 2;
    fields.maxLines = 2;
    fields.suggestions = buildSuggestions(l);
    fields.showValidation = validated_;
    field_->setFields(std::move(fields));
}

void ExpressionBuilderState::onTextChanged(const QString& text) {
    // The owner gets the code form before the check, so it also receives text that turns out to
    // have errors.
    if (common_.onChanged) common_.onChanged(translator().toCodes(text));
    validate();
}

// Three outcomes: unresolved labels give one message per issue and no dry run; blank text gives no
// message and counts as valid; otherwise the codes are tried on sample values of the sheet. An
// issue with the text Foo is shown as {Foo}.
void ExpressionBuilderState::validate() {
    const QString text = field_ ? field_->state()->text() : QString();
    QList<LabelResolutionIssue> issues;
    const QString codes = translator().toCodes(text, &issues);
    const AppLocalizations& l = localizations();
    QStringList messages;
    if (issues.isEmpty()) {
        if (!codes.trimmed().isEmpty()) {
            try {
                SampleVariables sample = buildSampleVariables(common_.metadatas, common_.sheet);
                messages = validateExpression(codes, sample.variables, l);
            } catch (...) {
                // No sample row for a sheet the schema lacks: the failure is the one message.
                messages = {UserError::getAndLogErrorMsg(std::current_exception())};
            }
        }
    } else {
        for (const LabelResolutionIssue& issue : issues) {
            const QString braced = QLatin1Char('{') + issue.text + QLatin1Char('}');
            messages << (issue.ambiguous ? l.exprEditorAmbiguousLabel(braced) : l.exprUnknownLabel(braced));
        }
    }
    updateErrors(std::move(messages));
}

void ExpressionBuilderState::updateErrors(QStringList errors) {
    // Both fields are set before rebuild, which copies them into the text field. The subclass is
    // told last, when errors() already gives the new list.
    errors_ = std::move(errors);
    validated_ = true;
    rebuild();
    validationDone(!errors_.isEmpty());
}

QList<AutocompleteSuggestion> ExpressionBuilderState::functionSuggestions(
    const OrderedMap<QString, FunctionDef>& functions, const QStringList& names,
    const AppLocalizations& localizations) {
    QList<AutocompleteSuggestion> result;
    for (const QString& name : names) {
        const auto it = functions.find(name);
        const FunctionDef* def = it == functions.end() ? nullptr : &it->second;
        AutocompleteSuggestion s;
        s.displayText = name;
        // A name missing from the map still gets a completion, as an empty call such as NAME(),
        // but without a description.
        s.insertText = name + QLatin1Char('(') + (def ? def->emptyParams() : QString()) + QLatin1Char(')');
        s.type = SuggestionType::function;
        if (def) s.detail = getFunctionDescription(def->descKey, localizations);
        result.append(s);
    }
    return result;
}

// Static with a guarded pointer, since the coroutine's frame can outlive the builder.
Task<void> ExpressionBuilderState::showInsertFunctionMenu(QPointer<ExpressionBuilderState> self) {
    if (!self) co_return;
    const std::optional<QString> chosen =
        co_await showFunctionPickerDialog(self->host_, self->functionMap(), self->functionNames());
    // The builder may have gone while the dialog was open, hence the second test. An empty choice
    // comes from a cancelled dialog.
    if (!self || !chosen) co_return;
    // The choice is either a function's name or a whole sample expression taken from its details.
    self->insertFunctionCall(functionChoiceText(*chosen, self->functionMap()));
}

Task<void> ExpressionBuilderState::showInsertOperatorMenu(QPointer<ExpressionBuilderState> self) {
    if (!self) co_return;
    const std::optional<QString> chosen = co_await showOperatorPickerDialog(self->host_);
    if (!self || !chosen) co_return;
    self->insertAtCursor(operatorChoiceText(*chosen));
}

}  // namespace gridlark

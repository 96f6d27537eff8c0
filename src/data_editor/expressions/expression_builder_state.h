#pragma once
// What the condition builder and the value builder share: one expression field shown in label
// form and handed back in code form, a dry-run validation after every change, and the Function,
// Operator and Value buttons. Each builder adds its Column button, its completions and what it
// tells its owner after a validation. Private to this folder.
#include "data_editor/expressions/expression_text_field.h"
#include "filters/condition_value_source.h"
#include "filters/expression_action.h"
#include "filters/expression_text_editing.h"
#include "filters/function_defs.h"
#include "platform/async.h"
#include "platform/ordered_map.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace gridlark {

class AppLocalizations;
class ExpressionLabelTranslator;
class ValueInsertHelper;
struct MetaDatas;

class ExpressionBuilderState : public QObject {
    Q_OBJECT
public:
    struct Common {
        QString initialExpression;  // code form
        std::shared_ptr<const MetaDatas> metadatas;
        QString sheet;
        std::function<void(const QString&)> onChanged;  // code form
        std::shared_ptr<ConditionValueSource> valueSource;
    };

    ExpressionBuilderState(QWidget* host, Common common);
    ~ExpressionBuilderState() override;

    // Makes the text field and plans the first validation; called once the subclass is whole.
    void start();

    ExpressionTextField* field() const { return field_; }
    const QStringList& errors() const { return errors_; }
    bool validated() const { return validated_; }

    // Insertions at the field's cursor; nothing once the field is gone.
    void insertAtCursor(const QString& text);
    void insertFunctionCall(const QString& call);
    void insertReplacingBlock(const QString& token);

    // Applies the current state to the field (texts in the screen's language, buttons, errors,
    // completions).
    void rebuild();

    // The screen's catalogue, English when no window above the builder has one.
    const AppLocalizations& localizations() const;
    ExpressionLabelTranslator& translator();

    // One function completion per name: the name, then an empty call with one slot per required
    // parameter, described in the screen's language.
    static QList<AutocompleteSuggestion> functionSuggestions(const OrderedMap<QString, FunctionDef>& functions,
                                                             const QStringList& names,
                                                             const AppLocalizations& localizations);

protected:
    struct Texts {
        QString label;
        QString hint;
        QString helper;
    };
    virtual Texts texts(const AppLocalizations& localizations) const = 0;
    virtual ExpressionAction columnAction(const AppLocalizations& localizations) = 0;
    virtual QList<AutocompleteSuggestion> buildSuggestions(const AppLocalizations& localizations) = 0;
    virtual const OrderedMap<QString, FunctionDef>& functionMap() const = 0;
    virtual const QStringList& functionNames() const = 0;
    // Called after each validation while the builder is on screen.
    virtual void validationDone(bool hasErrors) { Q_UNUSED(hasErrors); }

    // A menu choice runs once the menu has finished with it: the rebuild that follows a change
    // replaces the buttons, the menu's own included.
    std::function<void(const QString&)> deferred(std::function<void(const QString&)> choice);

    QWidget* host_;
    Common common_;

private:
    void onTextChanged(const QString& text);
    void validate();
    void updateErrors(QStringList errors);
    ValueInsertHelper& valueHelper();
    static Task<void> showInsertFunctionMenu(QPointer<ExpressionBuilderState> self);
    static Task<void> showInsertOperatorMenu(QPointer<ExpressionBuilderState> self);

    QPointer<ExpressionTextField> field_;
    QString initialDisplayValue_;
    QStringList errors_;
    bool validated_ = false;
    std::unique_ptr<ExpressionLabelTranslator> translator_;
    std::unique_ptr<ValueInsertHelper> valueHelper_;
};

}  // namespace gridlark

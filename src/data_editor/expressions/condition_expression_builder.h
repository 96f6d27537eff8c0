#pragma once
// The editor of a condition that selects rows of one sheet (a view's display condition, a report
// level's condition). The user reads and types column labels; the owner gets the code form after
// every change and, after every validation, whether the condition has errors.
#include "filters/condition_value_source.h"
#include "platform/ordered_map.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace gridlark {

class ConditionExpressionBuilderState;
class ExpressionTextField;
struct MetaDatas;

class ConditionExpressionBuilder : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        QString initialExpression;             // code form, read once
        OrderedMap<QString, QString> columns;  // code -> label: the Column menu and the completions
        std::shared_ptr<const MetaDatas> metadatas;
        QString sheet;
        std::function<void(const QString&)> onChanged;  // code form
        std::function<void(bool)> onValidationChanged;  // true when the latest validation found errors
        // The row picker of the Value button (the reference dialog on the open spreadsheet).
        std::shared_ptr<ConditionValueSource> valueSource;
    };

    explicit ConditionExpressionBuilder(Fields fields, QWidget* parent = nullptr);
    ~ConditionExpressionBuilder() override;

    ExpressionTextField* textField() const;
    // The messages of the latest validation.
    QStringList errors() const;

protected:
    bool event(QEvent* event) override;

private:
    ConditionExpressionBuilderState* state_;
};

}  // namespace gridlark

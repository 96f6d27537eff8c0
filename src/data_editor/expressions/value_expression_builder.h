#pragma once
// The editor of a virtual column's calculation: an expression evaluated for each row of one
// sheet, which may read the columns of related rows through paths. The user reads and types
// labels; the owner gets the code form after every change. Completions also list the paths into
// related sheets, and the Column button opens a dialog that walks from sheet to sheet.
#include "filters/condition_value_source.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace gridlark {

class ValueExpressionBuilderState;
class ExpressionTextField;
struct MetaDatas;

class ValueExpressionBuilder : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        QString initialExpression;  // code form, read once
        std::shared_ptr<const MetaDatas> metadatas;
        QString sheet;                                  // the sheet owning the virtual column
        std::function<void(const QString&)> onChanged;  // code form
        // The row picker of the Value button (the reference dialog on the open spreadsheet).
        std::shared_ptr<ConditionValueSource> valueSource;
    };

    explicit ValueExpressionBuilder(Fields fields, QWidget* parent = nullptr);
    ~ValueExpressionBuilder() override;

    ExpressionTextField* textField() const;
    // The messages of the latest validation.
    QStringList errors() const;

protected:
    bool event(QEvent* event) override;

private:
    ValueExpressionBuilderState* state_;
};

}  // namespace gridlark

#pragma once
// The value of a virtual column whose expression failed. Its text always begins with
// "__ERROR__", which the screens test to show the cell as an error.
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class ExpressionLabelTranslator;

class ErrorVariable {
public:
    static inline const QString prefix = QStringLiteral("__ERROR__");

    ErrorVariable(QString expression, std::exception_ptr error,
                  std::shared_ptr<ExpressionLabelTranslator> labelTranslator = nullptr);

    const QString& expression() const { return expression_; }  // code form
    const std::exception_ptr& error() const { return error_; }
    const std::shared_ptr<ExpressionLabelTranslator>& labelTranslator() const { return labelTranslator_; }

    // The error's own text (an expression error's sentence, or what() of any other exception).
    QString errorText() const;
    // "__ERROR__" followed by the installed describer's text, or by the error's own text when no
    // describer is installed or it gives nothing.
    QString toText() const;

    // The application installs a describer that turns the error into a localised sentence
    // followed by the expression in label form, while its main screen is live.
    using Describer = std::function<std::optional<QString>(const ErrorVariable&)>;
    static void setDescriber(Describer describer);

private:
    QString expression_;
    std::exception_ptr error_;
    std::shared_ptr<ExpressionLabelTranslator> labelTranslator_;
};

// The text of any caught error.
QString exceptionText(const std::exception_ptr& error);

}  // namespace gridlark

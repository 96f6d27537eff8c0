#pragma once
// Turns an error raised while an expression was parsed or evaluated into one sentence for the
// user, in the catalogue's language, naming sheets and columns by their labels.
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

namespace gridlark {

class AppLocalizations;
class ErrorVariable;
class ExpressionLabelTranslator;

struct TranslationResult {
    QString message;
    // Reserved for a position in the expression text; nothing fills it yet.
    std::optional<int> position;
};

class ParserErrorTranslation {
public:
    // `expression` is the code-form text that was parsed; `translator` may be null, and then
    // every name is shown as its code. Never throws.
    static TranslationResult translateWithPosition(const AppLocalizations& localizations,
                                                   const std::exception_ptr& error, const QString& expression,
                                                   const ExpressionLabelTranslator* translator);
    static TranslationResult translateWithPosition(const AppLocalizations& localizations, const std::exception& error,
                                                   const QString& expression,
                                                   const ExpressionLabelTranslator* translator);
};

// What a failed virtual column shows after its error marker: the sentence for its error, a
// blank line, and its expression in label form (in code form without a translator).
QString describeErrorVariable(const AppLocalizations& localizations, const ErrorVariable& error);

}  // namespace gridlark

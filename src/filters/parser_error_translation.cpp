/*
 * Maps an exception to one user-facing sentence by testing its dynamic type against a chain of
 * known error classes, where the first match wins, and filling a catalogue message from the fields
 * that the exception carries. Both overloads of translateWithPosition lead to this chain; the one
 * taking an exception_ptr rethrows it first to get a reference. A small name resolver wraps the
 * optional label translator, so the chain itself needs no null checks. An error that no branch
 * recognises falls back to its own text. describeErrorVariable sends a stored error down the same
 * path and appends its expression.
 */
#include "filters/parser_error_translation.h"

#include "model/error_variable.h"
#include "filters/expression_label_translator.h"
#include "errors/filter_exceptions.h"
#include "l10n/app_localizations.h"
#include "errors/store_exceptions.h"
#include "errors/app_exception.h"

#include <QRegularExpression>
#include <any>
#include <variant>

namespace gridlark {

namespace {

// A braced label left in a code-form text: the grammar has no braces, so a parse failure of
// such a text means that the label was not turned into a code.
const QRegularExpression& braceToken() {
    // The braces must enclose at least one character and no other brace: "{}" does not match, and
    // "{a{b}" captures "b".
    static const QRegularExpression pattern(QStringLiteral("\\{([^{}]+)\\}"));
    return pattern;
}

// Sheets and columns as the user knows them; their codes without a translator.
class Names {
public:
    explicit Names(const ExpressionLabelTranslator* translator) : translator_(translator) {}

    QString sheet(const QString& code) const { return translator_ ? translator_->sheetDisplay(code) : code; }

    // The first candidate sheet that knows the code as a column code shows it.
    QString column(const QString& code, const QStringList& candidateSheets) const {
        // The order of the candidates matters when two sheets use the same column code under
        // different labels, since the first match is shown.
        if (!translator_) return code;
        for (const QString& sheet : candidateSheets) {
            if (translator_->knowsColumn(sheet, code)) return translator_->columnDisplay(sheet, code);
        }
        return code;
    }

    // The empty string returned without a translator is harmless as a candidate sheet, because
    // column() then returns the code before it looks at the candidates.
    QString currentSheet() const { return translator_ ? translator_->sheet() : QString(); }

private:
    // Borrowed and possibly null. An instance lives only for one translation call, so the caller's
    // translator outlasts it.
    const ExpressionLabelTranslator* translator_;
};

QString unknownVariableMessage(const AppLocalizations& loc, const QString& value, const Names& names) {
    const qsizetype dot = value.indexOf(u'.');
    // Both sides of the first dot must be non-empty. "orders.total" (dot 6, size 12) splits into
    // sheet "orders" and column "total"; "orders." (dot 6, size 7) fails the second test and is
    // reported whole, as a column of the current sheet.
    if (dot > 0 && dot < value.size() - 1) {
        const QString sheet = value.left(dot);
        const QString column = value.mid(dot + 1);
        return loc.exprColumnNotInSheet(names.column(column, {sheet}), names.sheet(sheet));
    }
    return loc.exprUnknownColumn(names.column(value, {names.currentSheet()}));
}

QString ownText(const std::exception& error) {
    if (const auto* filterError = dynamic_cast<const FilterException*>(&error)) return filterError->text();
    return errorText(error);
}

QString translate(const AppLocalizations& loc, const std::exception& error, const QString& expression,
                  const Names& names) {
    if (const auto* invalid = dynamic_cast<const InvalidArgumentError*>(&error)) {
        // The exact text of the name field selects this branch. Any other name, even one differing
        // by a letter, gets the exception's own text.
        if (invalid->name == QLatin1StringView("Unknown variable")) {
            return unknownVariableMessage(loc, invalid->invalidValue, names);
        }
        return ownText(error);
    }
    if (dynamic_cast<const FilterSyntaxException*>(&error)) {
        // The expression decides the sentence here, not the exception: "{Price} > 1" is reported
        // as the unknown label {Price}. Only the first braced label is named.
        const auto match = braceToken().match(expression);
        if (match.hasMatch()) return loc.exprUnknownLabel(u'{' + match.captured(1) + u'}');
        return loc.exprIncorrectSyntax();
    }
    // The two standard exceptions mean that a value was read as a type it does not hold. Their own
    // text would tell a user nothing, so they share the syntax sentence.
    if (dynamic_cast<const UnsupportedValueError*>(&error) || dynamic_cast<const std::bad_variant_access*>(&error) ||
        dynamic_cast<const std::bad_any_cast*>(&error)) {
        return loc.exprIncorrectSyntax();
    }
    if (const auto* unavailable = dynamic_cast<const UnavailableSheetsException*>(&error)) {
        QStringList shown;
        for (const QString& sheet : unavailable->sheetNames) shown.append(names.sheet(sheet));
        return loc.sheetsCannotBeLoaded(shown.join(QStringLiteral(", ")));
    }
    if (const auto* invalid = dynamic_cast<const FilterInvalidExplicitColumn*>(&error)) {
        return loc.exprColumnDoesNotReference(
            names.column(invalid->explicitColumn, {invalid->tableName, invalid->fromSheet}),
            names.sheet(invalid->tableName), names.sheet(invalid->fromSheet));
    }
    if (const auto* ambiguous = dynamic_cast<const FilterAmbiguousRelationShip*>(&error)) {
        QStringList columns;
        for (const QString& column : ambiguous->candidates) {
            // A candidate can belong to either end of the hop, since planning collects links in
            // both directions, so both sheets are asked for its label.
            columns.append(names.column(column, {ambiguous->fromSheet, ambiguous->tableName}));
        }
        return loc.exprAmbiguousRelationship(names.sheet(ambiguous->fromSheet), names.sheet(ambiguous->tableName),
                                             columns.join(QStringLiteral(", ")));
    }
    if (const auto* wrongType = dynamic_cast<const WrongTypeParameter*>(&error)) {
        if (wrongType->parameterName) {
            return loc.exprWrongNamedParameterType(*wrongType->parameterName, wrongType->functionName);
        }
        return loc.exprWrongParameterType(wrongType->functionName);
    }
    if (const auto* wrongCount = dynamic_cast<const WrongNumberOfParameters*>(&error)) {
        return loc.exprWrongParameterCount(wrongCount->functionName);
    }
    if (const auto* missing = dynamic_cast<const MissingOperandException*>(&error)) {
        return loc.exprMissingOperand(missing->operatorName);
    }
    if (const auto* unreachable = dynamic_cast<const FilterUnreachableRelationShip*>(&error)) {
        return loc.exprUnreachableSheet(names.sheet(unreachable->fromSheet), names.sheet(unreachable->tableName));
    }
    if (const auto* unknown = dynamic_cast<const FilterUnknownFunctionException*>(&error)) {
        return loc.exprUnknownFunction(unknown->functionName);
    }
    return ownText(error);
}

}  // namespace

TranslationResult ParserErrorTranslation::translateWithPosition(const AppLocalizations& localizations,
                                                                const std::exception& error, const QString& expression,
                                                                const ExpressionLabelTranslator* translator) {
    return {translate(localizations, error, expression, Names(translator)), std::nullopt};
}

TranslationResult ParserErrorTranslation::translateWithPosition(const AppLocalizations& localizations,
                                                                const std::exception_ptr& error,
                                                                const QString& expression,
                                                                const ExpressionLabelTranslator* translator) {
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered with an empty
    // message first.
    if (!error) return {QString(), std::nullopt};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return translateWithPosition(localizations, e, expression, translator);
    } catch (...) {
        // Reached when the thrown object does not derive from std::exception and so offers no text
        // to show.
        return {QStringLiteral("Unknown error"), std::nullopt};
    }
}

QString describeErrorVariable(const AppLocalizations& localizations, const ErrorVariable& error) {
    const ExpressionLabelTranslator* translator = error.labelTranslator().get();
    const QString message =
        ParserErrorTranslation::translateWithPosition(localizations, error.error(), error.expression(), translator)
            .message;
    QString expression = translator ? translator->toLabels(error.expression()) : QString();
    // An empty label form counts as none, so the code form is shown instead of a blank.
    if (expression.isEmpty()) expression = error.expression();
    return message + QStringLiteral("\n\n") + expression;
}

}  // namespace gridlark

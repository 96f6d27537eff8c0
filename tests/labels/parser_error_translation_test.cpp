/*
 * Turns errors of many types into user sentences in English and French and compares both with the
 * expected text. A table row holds a factory for its error, the expression it arose in and whether
 * a label translator is lent, and one loop runs every row through translateWithPosition once per
 * language. The translator decides whether codes such as PURCH or AMT come out as sheet and column
 * labels. Two further tests cover a label that looks like a placeholder and the text shown for a
 * virtual column that failed, where the sentence is followed by the expression itself.
 */
#include "model/error_variable.h"
#include "filters/expression_label_translator.h"
#include "errors/filter_exceptions.h"
#include "filters/parser_error_translation.h"
#include "l10n/app_localizations.h"
#include "label_schema.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"

#include <functional>
#include <stdexcept>
#include <variant>

namespace gridlark {
namespace parser_error_translation_test {

// One row of the table: how to make the error, the context handed to the translation, and the
// sentence expected in each language.
struct Case {
    const char* what;
    // A factory lets errors of unrelated types share one column and puts off building each one
    // until its row runs.
    std::function<std::exception_ptr()> error;
    // Needed where the error itself does not name the culprit: the unknown label row gets
    // "{Price}" from this text, as its ParseFailure carries no label.
    const char* expression;
    // When false a null translator is passed, and the codes must then appear as they are: 'AMT' in
    // 'PURCH' instead of 'Amount' in 'Purchase'.
    bool withTranslator;
    // Null means the error's own text is expected in both languages; the French column is then not
    // read.
    const char* english;
    // Holds accented UTF-8 bytes, so it has to go through q() before it is compared.
    const char* french;
};

// Makes the factory for an error of type E. E is named by the caller and the argument types are
// deduced, so the exception_ptr holds exactly an E and the translation can tell the types apart.
template <typename E, typename... Args>
std::function<std::exception_ptr()> raise(Args... args) {
    // Captured by value because the lambda runs long after the table's temporary strings are gone;
    // a capture by reference would dangle.
    return [=] { return std::make_exception_ptr(E(args...)); };
}

// Decodes as UTF-8, which the accents in the expected French sentences need. An empty literal
// gives an empty string.
QString q(const char* s) { return QString::fromUtf8(s); }

// The translator runs on sheet CLIENT of the label schema: PURCH is "Purchase", its AMT
// "Amount"; CLIENT's TOT1 and TOT2 are "Total" and "total"; GONE and OLD are deleted names.
const Case kCases[] = {
    {"unknown column of a reached sheet", raise<UnknownVariableError>(q("PURCH.AMT")), "", true,
     "Column 'Amount' does not exist in sheet 'Purchase'",
     "La colonne 'Amount' n'existe pas dans la feuille 'Purchase'"},
    {"the same without translator", raise<UnknownVariableError>(q("PURCH.AMT")), "", false,
     "Column 'AMT' does not exist in sheet 'PURCH'", "La colonne 'AMT' n'existe pas dans la feuille 'PURCH'"},
    {"a deleted column and a deleted sheet", raise<UnknownVariableError>(q("OLD.X")), "", true,
     "Column 'Ancien X' does not exist in sheet 'Old orders'",
     "La colonne 'Ancien X' n'existe pas dans la feuille 'Old orders'"},
    {"only the first dot splits", raise<UnknownVariableError>(q("PURCH.AMT.X")), "", true,
     "Column 'AMT.X' does not exist in sheet 'Purchase'", "La colonne 'AMT.X' n'existe pas dans la feuille 'Purchase'"},
    {"current sheet column, label shared ignoring case", raise<UnknownVariableError>(q("TOT2")), "", true,
     "Unknown column : total (TOT2)", "Colonne inconnue : total (TOT2)"},
    {"current sheet deleted column", raise<UnknownVariableError>(q("GONE")), "", true, "Unknown column : Gone column",
     "Colonne inconnue : Gone column"},
    {"leading dot is not split", raise<UnknownVariableError>(q(".X")), "", true, "Unknown column : .X",
     "Colonne inconnue : .X"},
    {"trailing dot is not split", raise<UnknownVariableError>(q("X.")), "", true, "Unknown column : X.",
     "Colonne inconnue : X."},
    {"no value", raise<UnknownVariableError>(QString()), "", true, "Unknown column : ", "Colonne inconnue : "},
    {"another invalid argument", raise<InvalidArgumentError>(q("Bad thing"), q("PURCH.AMT")), "", true, nullptr,
     nullptr},
    {"unknown label", raise<FilterSyntaxException>(ParseFailure{q("variable expected"), 0, {}}),
     "{Price} > 1 AND {Other} = 2", true, "Unknown label: {Price}", "Libellé inconnu : {Price}"},
    {"empty braces", raise<FilterSyntaxException>(ParseFailure{q("variable expected"), 0, {}}), "{} > 1", true,
     "Incorrect syntax", "Syntaxe incorrecte"},
    {"no braces", raise<FilterSyntaxException>(ParseFailure{q("end of input expected"), 2, {}}), "A B", false,
     "Incorrect syntax", "Syntaxe incorrecte"},
    {"unsupported value", raise<UnsupportedValueError>(q("list where a value is needed")), "", true, "Incorrect syntax",
     "Syntaxe incorrecte"},
    {"wrong alternative read", [] { return std::make_exception_ptr(std::bad_variant_access()); }, "", true,
     "Incorrect syntax", "Syntaxe incorrecte"},
    {"unavailable sheets", raise<UnavailableSheetsException>(QStringList{q("PURCH"), q("NOWHERE")}), "", true,
     "The following sheet(s) cannot be loaded: Purchase, NOWHERE",
     "La ou les feuilles suivantes ne peuvent pas être chargées : Purchase, NOWHERE"},
    {"invalid explicit column", raise<FilterInvalidExplicitColumn>(q("PURCH"), q("AMT"), q("CLIENT")), "", true,
     "Column 'Amount' in sheet 'Purchase' does not reference 'Client'",
     "La colonne 'Amount' dans la feuille 'Purchase' ne référence pas 'Client'"},
    {"invalid column of the previous sheet", raise<FilterInvalidExplicitColumn>(q("PURCH"), q("TOT1"), q("CLIENT")), "",
     true, "Column 'Total (TOT1)' in sheet 'Purchase' does not reference 'Client'",
     "La colonne 'Total (TOT1)' dans la feuille 'Purchase' ne référence pas 'Client'"},
    {"ambiguous relationship",
     raise<FilterAmbiguousRelationShip>(q("CLIENT"), q("PURCH"), QStringList{q("CLIENT"), q("SELLER")}), "", true,
     "Ambiguous relationship between 'Client' and 'Purchase': multiple columns match (Client, Seller)",
     "Relation ambiguë entre 'Client' et 'Purchase' : plusieurs colonnes correspondent (Client, Seller)"},
    {"named parameter", raise<WrongTypeParameter>(std::optional<QString>(q("left")), q("AND")), "", true,
     "Incorrect type for parameter 'left' in AND", "Type incorrect pour le paramètre 'left' dans AND"},
    {"unnamed parameter", raise<WrongTypeParameter>(std::optional<QString>(), q("ABS")), "", true,
     "Incorrect parameter type in ABS", "Type de paramètre incorrect dans ABS"},
    {"parameter count", raise<WrongNumberOfParameters>(q("IF")), "", true, "Wrong number of parameters in IF function",
     "Nombre de paramètres incorrect pour la fonction IF"},
    {"missing operand", raise<MissingOperandException>(q("=")), "", true,
     "Missing operand for operator =", "Opérande manquant pour l'opérateur ="},
    {"unreachable sheet", raise<FilterUnreachableRelationShip>(q("CLIENT"), q("OLD")), "", true,
     "Sheet 'Client' cannot reach sheet 'Old orders'",
     "La feuille 'Client' ne peut pas atteindre la feuille 'Old orders'"},
    {"unreachable sheet without translator", raise<FilterUnreachableRelationShip>(q("CLIENT"), q("OLD")), "", false,
     "Sheet 'CLIENT' cannot reach sheet 'OLD'", "La feuille 'CLIENT' ne peut pas atteindre la feuille 'OLD'"},
    {"unknown function", raise<FilterUnknownFunctionException>(q("FOO")), "FOO()", true,
     "The function FOO does not exist", "La fonction FOO n'existe pas"},
    {"request error", raise<RequestException>(q("The first parameter of COUNT function must be a variable")), "", true,
     "The first parameter of COUNT function must be a variable",
     "The first parameter of COUNT function must be a variable"},
    {"any other error", raise<std::runtime_error>(std::string("disk on fire")), "", true, "disk on fire",
     "disk on fire"},
};

// Each error is made once and translated twice, so the second call also shows that translating
// leaves the exception usable.
TEST(ParserErrorTranslation, GivesOneSentencePerErrorInEachLanguage) {
    const auto translator = labelTranslatorFor(test::labelSchema(), QStringLiteral("CLIENT"));
    const AppLocalizationsEn english;
    const AppLocalizationsFr french;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::exception_ptr error = c.error();
        // The pointer is only lent: translator lives outside the loop and outlasts every call that
        // uses it.
        const ExpressionLabelTranslator* names = c.withTranslator ? translator.get() : nullptr;
        const auto inEnglish = ParserErrorTranslation::translateWithPosition(english, error, q(c.expression), names);
        const auto inFrench = ParserErrorTranslation::translateWithPosition(french, error, q(c.expression), names);
        if (!c.english) {
            // Not ours to word: the error's own text, whatever the language.
            QString own;
            try {
                // Rethrowing is how the object inside an exception_ptr is reached. The handler
                // names the base FilterException, so a row with null sentences must raise an error
                // derived from it; another type would escape this try block.
                std::rethrow_exception(error);
            } catch (const FilterException& e) {
                own = e.text();
            }
            // Without this check an error with no text and a translation with no text would agree
            // and the row would prove nothing.
            EXPECT_FALSE(own.isEmpty());
            EXPECT_EQ(inEnglish.message, own);
            EXPECT_EQ(inFrench.message, own);
            // The comparisons below build strings from c.english and c.french, which are null in
            // these rows.
            continue;
        }
        EXPECT_EQ(inEnglish.message, q(c.english));
        EXPECT_EQ(inFrench.message, q(c.french));
        // Holds even for the row whose ParseFailure carries 2 for "A B": the sentence comes
        // without a position.
        EXPECT_FALSE(inEnglish.position.has_value());
    }
}

TEST(ParserErrorTranslation, LabelsStayFixedOnceTheSentenceIsMade) {
    // A label holding a placeholder-like text is shown as it is.
    auto schema = test::labelSchema();
    // Changed before the translator is made from the schema. The label holds both "%2" and "{x}":
    // if the sentence were scanned for placeholders again after the labels went in, part of the
    // label could be replaced.
    schema->descriptors.at(QStringLiteral("PURCH")).label = QStringLiteral("Sales %2 {x}");
    const auto translator = labelTranslatorFor(schema, QStringLiteral("CLIENT"));
    const AppLocalizationsEn english;
    const auto result = ParserErrorTranslation::translateWithPosition(
        english,
        std::make_exception_ptr(FilterUnreachableRelationShip(QStringLiteral("CLIENT"), QStringLiteral("PURCH"))),
        QString(), translator.get());
    // CLIENT and PURCH are both named by label, and the second label arrives character for
    // character.
    EXPECT_EQ(result.message, QStringLiteral("Sheet 'Client' cannot reach sheet 'Sales %2 {x}'"));
}

TEST(ParserErrorTranslation, DescribesAFailedVirtualColumnWithItsExpression) {
    const auto translator = labelTranslatorFor(test::labelSchema(), QStringLiteral("CLIENT"));
    const auto error = std::make_exception_ptr(UnknownVariableError(QStringLiteral("ZZ")));
    const AppLocalizationsFr french;
    // TOT1 appears with its code, as "{Total (TOT1)}", because "Total" and the "total" of TOT2
    // differ only by case. ZZ belongs to no column of the schema, so it stays bare in the sentence
    // and in the expression.
    EXPECT_EQ(describeErrorVariable(french, ErrorVariable(QStringLiteral("TOT1 + ZZ"), error, translator)),
              QStringLiteral("Colonne inconnue : ZZ\n\n{Total (TOT1)} + ZZ"));
    // With no translator given, TOT1 keeps its code in the expression. The sentence is the same as
    // before because ZZ had no label to show.
    EXPECT_EQ(describeErrorVariable(french, ErrorVariable(QStringLiteral("TOT1 + ZZ"), error)),
              QStringLiteral("Colonne inconnue : ZZ\n\nTOT1 + ZZ"));
}

}  // namespace
}  // namespace gridlark

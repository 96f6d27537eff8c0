/*
 * Dry-runs expressions against made-up sample data and checks the message that comes back in
 * English and in French. buildSampleVariables turns a schema and a sheet code into one sample row
 * with a mock store behind it; validateExpression tries the text on those variables and returns a
 * list, empty when the expression passes. The table covers syntax, types, unknown names and links
 * between sheets. The remaining tests check the sample data itself and what happens for a sheet
 * that has no descriptor.
 */
#include "filters/expression_label_translator.h"
#include "filters/expression_validation.h"
#include "filters/mock_store_api.h"
#include "l10n/app_localizations.h"
#include "label_schema.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"

namespace gridlark {
namespace expression_validation_test {

QString q(const char* s) { return QString::fromUtf8(s); }

// Messages name columns and sheets by label where one exists: GONE is reported as Gone column
// through its deleted label and AMT as Amount, while ZZ and NOPE keep their codes.
struct Case {
    const char* expression;
    const char* english;  // null: passes
    // Null together with english, and equal to it for the out-of-range errors, whose text is the
    // same in both languages.
    const char* french;
};

// Dry runs on sheet CLIENT of the label schema. PURCH references CLIENT twice (CLIENT and
// SELLER); PROD is not linked to CLIENT.
const Case kCases[] = {
    {"", nullptr, nullptr},
    {"   ", nullptr, nullptr},
    {"NAME = 'x' AND TOT1 >= 0", nullptr, nullptr},
    {"IF(HASVALUE(NAME), TOT1 + TOT2, 0) > 1", nullptr, nullptr},
    {"VFULL <> ''", nullptr, nullptr},
    {"DATE > TODAY() AND NAME = 'x'", nullptr, nullptr},
    {"DATEDIF(DATE, TODAY(), 'D') > 1", nullptr, nullptr},
    {"ABS(DATE) = 1", "Incorrect parameter type in ABS", "Type de paramètre incorrect dans ABS"},
    {"COUNT(#PURCH['CLIENT']) > 1", nullptr, nullptr},
    {"SUM(#PURCH['SELLER'].AMT, #PURCH['SELLER'].STATUS = 'x') > 1", nullptr, nullptr},
    {"#PURCH['CLIENT'].AMT + 1 > 0", nullptr, nullptr},
    {"(", "Incomplete or invalid syntax", "A finaliser"},
    {"{Price} > 1", "Incomplete or invalid syntax", "A finaliser"},
    {"TOT1 =", "Missing operand for operator =", "Opérande manquant pour l'opérateur ="},
    {"ABS(NAME) = 1", "Incorrect parameter type in ABS", "Type de paramètre incorrect dans ABS"},
    // A value out of range is no fault of syntax: the error says what it is.
    {"DATE(300000, 1, 1) > TODAY()", "Date out of range", "Date out of range"},
    {"TODAY() + 1 / 0 > TODAY()", "Date out of range", "Date out of range"},
    {"INT(1 / 0) = 1", "INT of a number out of range: Infinity", "INT of a number out of range: Infinity"},
    // Arithmetic over a text column evaluates (to an empty value), so the check passes it.
    {"NAME * 2", nullptr, nullptr},
    {"2 / NAME", nullptr, nullptr},
    {"NAME + 1", nullptr, nullptr},
    {"NAME - 1", nullptr, nullptr},
    {"NAME - 'x' > 1", nullptr, nullptr},
    {"NAME + ' ' + NAME", nullptr, nullptr},
    {"SUM(#PURCH['SELLER'].AMT, #PURCH['SELLER'].STATUS * 2 = 1) > 1", nullptr, nullptr},
    {"TOT1 AND NAME = 'x'", "Incorrect type for parameter 'left' in AND",
     "Type incorrect pour le paramètre 'left' dans AND"},
    {"IF(TOT1 > 1, 2)", "Wrong number of parameters in IF function",
     "Nombre de paramètres incorrect pour la fonction IF"},
    {"FOO(1)", "The function FOO does not exist", "La fonction FOO n'existe pas"},
    {"ZZ = 1", "Unknown column : ZZ", "Colonne inconnue : ZZ"},
    {"GONE = 1", "Unknown column : Gone column", "Colonne inconnue : Gone column"},
    {"#PURCH['CLIENT'].NOPE = 1", "Column 'NOPE' does not exist in sheet 'Purchase'",
     "La colonne 'NOPE' n'existe pas dans la feuille 'Purchase'"},
    {"COUNT(#PURCH) > 1",
     "Ambiguous relationship between 'Client' and 'Purchase': multiple columns match (Client, Seller)",
     "Relation ambiguë entre 'Client' et 'Purchase' : plusieurs colonnes correspondent (Client, Seller)"},
    {"COUNT(#PROD) > 1", "Sheet 'Client' cannot reach sheet 'Produits {été}'",
     "La feuille 'Client' ne peut pas atteindre la feuille 'Produits {été}'"},
    {"#PROD.PRICE = 1", "Sheet 'Client' cannot reach sheet 'Produits {été}'",
     "La feuille 'Client' ne peut pas atteindre la feuille 'Produits {été}'"},
    {"COUNT(#PURCH['AMT']) > 1", "Column 'Amount' in sheet 'Purchase' does not reference 'Client'",
     "La colonne 'Amount' dans la feuille 'Purchase' ne référence pas 'Client'"},
    {"COUNT(#PURCH['CLIENT'], 'x') > 1", "Incorrect type for parameter 'condition' in COUNT",
     "Type incorrect pour le paramètre 'condition' dans COUNT"},
    {"#NOWHERE.X = 1", "The following sheet(s) cannot be loaded: NOWHERE",
     "La ou les feuilles suivantes ne peuvent pas être chargées : NOWHERE"},
    {"COUNT(#NOWHERE) > 1", "The following sheet(s) cannot be loaded: NOWHERE",
     "La ou les feuilles suivantes ne peuvent pas être chargées : NOWHERE"},
};

// Each expected list has at most one entry, so a second message for the same expression would fail
// the test. COUNT(#PURCH) is ambiguous because two columns of PURCH lead to CLIENT; naming one of
// them in brackets settles it.
TEST(ExpressionValidation, ReportsOneMessageForWhateverFails) {
    const auto schema = test::labelSchema();
    const AppLocalizationsEn english;
    const AppLocalizationsFr french;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expression);
        const QStringList expectedEnglish = c.english ? QStringList{q(c.english)} : QStringList{};
        const QStringList expectedFrench = c.french ? QStringList{q(c.french)} : QStringList{};
        auto sample = buildSampleVariables(schema, QStringLiteral("CLIENT"));
        EXPECT_EQ(validateExpression(q(c.expression), sample.variables, english), expectedEnglish);
        // A new sample keeps the French run free of whatever the English run may have left in the
        // variables.
        auto again = buildSampleVariables(schema, QStringLiteral("CLIENT"));
        EXPECT_EQ(validateExpression(q(c.expression), again.variables, french), expectedFrench);
    }
}

// Text columns get the word sample, numbers 0 and dates 2024-01-01, which is why TOT1 >= 0 can be
// evaluated in the table above without real data.
TEST(ExpressionValidation, SampleRowsFollowColumnTypes) {
    const auto schema = test::labelSchema();
    auto sample = buildSampleVariables(schema, QStringLiteral("CLIENT"));
    const EvalVariables& variables = sample.variables;
    const std::pair<const char*, const char*> cells[] = {
        {"ID", "sample"}, {"NAME", "sample"}, {"TOT1", "0"}, {"DATE", "2024-01-01"}, {"BR", "0"}};
    for (const auto& [column, raw] : cells) {
        SCOPED_TRACE(column);
        // Asserted first, because value() on a missing key would give a default entry and hide the
        // real cause.
        ASSERT_TRUE(variables.has(q(column)));
        EXPECT_EQ(variables.entries.value(q(column)).asText(), q(raw));
    }
    EXPECT_FALSE(variables.has(QStringLiteral("VFULL")));  // virtual columns are computed, not sampled
    EXPECT_EQ(variables.entries.size(), schema->descriptors.at(QStringLiteral("CLIENT")).columns.size());
    EXPECT_EQ(variables.currentSheet, QStringLiteral("CLIENT"));
    EXPECT_TRUE(variables.mockEvaluation);
    ASSERT_NE(variables.columns, nullptr);
    EXPECT_TRUE(variables.columns->contains(QStringLiteral("TOT1")));
    ASSERT_NE(variables.labelTranslator, nullptr);
    EXPECT_EQ(variables.labelTranslator->sheet(), QStringLiteral("CLIENT"));
    // variables.store is a plain pointer to the store that sample owns, so sample has to live as
    // long as the variables are used.
    EXPECT_EQ(variables.store, sample.store.get());

    // Every sheet answers with one row of its own columns; the row's key finds it.
    const auto purchases = sample.store->getSheetDatas(QStringLiteral("PURCH"));
    ASSERT_EQ(purchases->datas.size(), 1);
    EXPECT_EQ(purchases->datas.front().at(QStringLiteral("AMT")).rawValue(), QStringLiteral("0"));
    EXPECT_EQ(purchases->getIndiceByPrimaryKey(QStringLiteral("sample")), 0);
    // A reference cell holds the same text as a sampled key, so the row of PURCH is found from the
    // sampled client and a hop has a row to land on.
    EXPECT_EQ(purchases->getDatasByForeignKey(QStringLiteral("CLIENT"), QStringLiteral("sample")).size(), 1);
}

// OLD is known only by its deleted label, which is enough to show a name but not to build a row.
TEST(ExpressionValidation, ASheetOutsideTheSchemaCannotBeSampled) {
    const auto schema = test::labelSchema();
    // Caught by hand rather than with EXPECT_THROW, so that the sheet names in the exception can
    // be compared. Another exception type would escape and fail the test.
    try {
        buildSampleVariables(schema, QStringLiteral("OLD"));
        FAIL() << "a deleted sheet has no sample";
    } catch (const UnavailableSheetsException& e) {
        EXPECT_EQ(e.sheetNames, QStringList{QStringLiteral("OLD")});
    }
    // The mock store refuses an unknown sheet itself, without going through buildSampleVariables.
    MockStoreApi store(schema);
    EXPECT_THROW(store.getSheetDatas(QStringLiteral("NOWHERE")), UnavailableSheetsException);
}

}  // namespace
}  // namespace gridlark

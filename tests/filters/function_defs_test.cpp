/*
 * Pins the tables of functions, operators and constants, and the checks that read them. The table
 * tests join keys in iteration order, so they guard the order as well as the content. Function
 * parameters go through validationError, which turns a FilterException into its text so that one
 * table holds passing and failing calls alike. Operator operands are checked directly, because
 * there the fields of the exception matter too.
 */
#include "filters/ast.h"
#include "errors/filter_exceptions.h"
#include "filters/filter_parser.h"
#include "filters/function_defs.h"
#include "support/test_support.h"

using namespace gridlark;

namespace function_defs_test {

// Joining the keys in iteration order means that a definition added, removed or moved breaks the
// expected text, even if lookups by name still work.
TEST(FunctionDefs, TablesInOrderWithTheirShapes) {
    QStringList keys;
    for (const auto& [k, def] : functionDefs()) keys << k;
    EXPECT_EQ(keys.join(QLatin1Char(' ')),
              QStringLiteral("ABS IF AVERAGE COUNT COUNTDISTINCT DATE DATEDIF DAY INT MAX MIN MONTH NOW SUM TODAY TRUE "
                             "FALSE HASVALUE YEAR"));
    QStringList ops;
    for (const auto& [k, def] : operatorDefs()) ops << k;
    EXPECT_EQ(ops.join(QLatin1Char(' ')), QStringLiteral("AND OR NOT NEGATE + - * / = <> > < >= <="));

    QStringList consts;
    for (const auto& [k, v] : constants())
        consts << k + QLatin1Char('=') + (v ? QLatin1String("1") : QLatin1String("0"));
    EXPECT_EQ(consts, (QStringList{QStringLiteral("TRUE=1"), QStringLiteral("FALSE=0")}));

    const auto& datedif = functionDefs().at(QStringLiteral("DATEDIF"));
    EXPECT_EQ(datedif.params[2].descKey, QStringLiteral("paramDescDatedifUnit"));
    EXPECT_EQ(functionDefs().at(QStringLiteral("ABS")).samples[0].result, QStringLiteral("12"));
    EXPECT_FALSE(functionDefs().at(QStringLiteral("SUM")).isConditionFunction);
    EXPECT_TRUE(functionDefs().at(QStringLiteral("SUM")).params[1].optional);
}

// The text holds one comma fewer than the required parameters: IF, DATE and DATEDIF need three and
// give ",,". SUM and COUNT give nothing because their second parameter is optional, and NOW
// because it takes none.
TEST(FunctionDefs, EmptyParamsFollowsRequiredCount) {
    const std::pair<const char*, const char*> cases[] = {
        {"ABS", ""}, {"NOW", ""}, {"COUNT", ""}, {"SUM", ""}, {"IF", ",,"}, {"DATE", ",,"}, {"DATEDIF", ",,"},
    };
    for (const auto& [name, empty] : cases)
        EXPECT_EQ(functionDefs().at(QString::fromLatin1(name)).emptyParams(), QString::fromLatin1(empty)) << name;
}

// The error text raised by validating `name` against the argument expression of `args`
// (parsed as a list) and/or the given values; empty when the check passes.
QString validationError(const char* name, const char* args, const ValueList* values) {
    // Parsing stays outside the try block, so a mistyped args text fails the test instead of
    // passing for a validation error. Null args leave the expression null, and the check then sees
    // only the values.
    ExpressionPtr e = args ? filterParser().parseOrThrow(QString::fromUtf8(args)) : nullptr;
    try {
        validateFunctionParams(QString::fromLatin1(name), e.get(), values);
        return QString();
    } catch (const FilterException& ex) {
        return ex.text();
    }
}

// Brackets keep a list together: "a, (b, c)" counts as two arguments, so IF refuses it. A none
// value passes the type checks of DATE and DAY, while a text is refused even when it looks like a
// number, as "1" does for the month. The double blank in the HASVALUE and DAY messages stands
// where others name the parameter, so it must stay in the expected texts.
TEST(FunctionDefs, ValidateFunctionParams) {
    const ValueList monthText{EvalValue::integer(2024), EvalValue::text(QStringLiteral("1")), EvalValue::integer(1)};
    const ValueList monthNone{EvalValue::integer(2024), EvalValue(), EvalValue::integer(1)};
    const ValueList dayText{EvalValue::text(QStringLiteral("x"))};
    const ValueList dayNone{EvalValue()};
    const ValueList twoValues{EvalValue(), EvalValue()};
    struct Case {
        const char* name;
        const char* args;
        const ValueList* values;
        const char* error;
    } cases[] = {
        {"IF", "a, b", nullptr, "Wrong number of parameters in IF function"},
        {"IF", "a, b, c, d", nullptr, "Wrong number of parameters in IF function"},
        {"IF", "a, b, c", nullptr, ""},
        {"IF", "a, (b, c)", nullptr, "Wrong number of parameters in IF function"},
        {"COUNT", "#P", nullptr, ""},
        {"COUNT", "#P, c", nullptr, ""},
        {"COUNT", "#P, c, d", nullptr, "Wrong number of parameters in COUNT function"},
        {"DATE", nullptr, &monthText, "Incorrect parameter type for month in DATE"},
        {"DATE", nullptr, &monthNone, ""},
        {"DATE", nullptr, &twoValues, "Wrong number of parameters in DATE function"},
        {"HASVALUE", "'x'", nullptr, "Incorrect parameter type  in HASVALUE"},
        {"HASVALUE", "A + 1", nullptr, "Incorrect parameter type  in HASVALUE"},
        {"HASVALUE", "A", nullptr, ""},
        {"DAY", nullptr, &dayText, "Incorrect parameter type  in DAY"},
        {"DAY", nullptr, &dayNone, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validationError(c.name, c.args, c.values), QString::fromUtf8(c.error))
            << c.name << " " << (c.args ? c.args : "");
}

TEST(FunctionDefs, OperatorParamChecks) {
    EXPECT_NO_THROW(checkOperatorParam(EvalValue(), QStringLiteral("NOT")));
    // Caught by hand rather than with EXPECT_THROW, because both the parameter name and the
    // message built from it are compared. ADD_FAILURE reports the case where nothing is thrown.
    try {
        checkOperatorParam(EvalValue::integer(1), QStringLiteral("NOT"));
        ADD_FAILURE();
    } catch (const WrongTypeParameter& e) {
        EXPECT_EQ(e.parameterName, QStringLiteral("operand"));
        EXPECT_EQ(e.text(), QStringLiteral("Incorrect parameter type for operand in NOT"));
    }
    EXPECT_THROW(checkOperatorParam(EvalValue::text(QStringLiteral("a")), QStringLiteral("NEGATE")),
                 WrongTypeParameter);
    // "=" takes anything.
    EXPECT_NO_THROW(checkOperatorParam(EvalValue::text(QStringLiteral("a")), QStringLiteral("=")));
}

}  // namespace

/*
 * Feeds filter texts to the filter parser and checks the tree, failure or exception that comes
 * back. Most cases are table rows: parseCompact folds a parse into one string, so a tree and a
 * syntax failure are compared in the same way. Three kinds of error are kept apart: bad syntax is
 * returned in a ParseResult, an unknown function is thrown out of the parse, and a missing operand
 * or wrong argument count becomes a node that throws once evaluated. The last test also evaluates
 * what it parses, to cover very deep nesting.
 */
#include "filter_test_support.h"
#include "filters/eval_variables.h"
#include "support/test_support.h"

using namespace gridlark;
using gridlark::test::parseCompact;

namespace filter_parser_test {

// One row of the table. The position in a failure is a zero-based offset into the text: "A = (B"
// fails at 4, the offset of the bracket that is never closed.
struct TreeCase {
    const char* text;
    const char* tree;  // compact tree, or "fail: <message> @<position>"
};

// Rows are compared as whole strings, so brackets show the grouping. AND does not bind tighter
// than OR: in "A = 1 OR B = 2 AND C = 3" the OR pair is grouped first. An operator with nothing
// after it gives an error node, while "A = = B" is a failure. A keyword may run into the next
// word, so "NOTE = 1" reads as NOT applied to E = 1, yet "X = NOTE" keeps NOTE as a variable.
// "COUNT (#P.X)" accepts a blank before the bracket, but "NOW ()" does not.
TEST(FilterParser, BuildsTreesAndReportsFailures) {
    const TreeCase cases[] = {
        // Precedence and grouping.
        {"1 + 2 * 3", "(1 + (2 * 3))"},
        {"1 - 2 - 3", "((1 - 2) - 3)"},
        {"NOT A = B", "Not[(A = B)]"},
        {"A = 1 OR B = 2 AND C = 3", "(((A = 1) OR (B = 2)) AND (C = 3))"},
        {"A <> B AND A >= B AND A <= B AND A > B AND A < B",
         "(((((A <> B) AND (A >= B)) AND (A <= B)) AND (A > B)) AND (A < B))"},
        {"-5", "Negate[5]"},
        {"--5", "Negate[Negate[5]]"},
        {"A * - - B", "(A * Negate[Negate[B]])"},
        {"1 - -2", "(1 - Negate[2])"},
        {"(A + B) * C", "((A + B) * C)"},
        // Lists: left-nested, and parentheses add no level.
        {"IF(A, B, C)", "If[((A , B) , C)]"},
        {"(a, b), c", "((a , b) , c)"},
        {"a, (b, c)", "(a , (b , c))"},
        // Keywords without word boundary; calls after any run of word characters.
        {"NOTE = 1", "Not[(E = 1)]"},
        {"X = NOTE", "(X = NOTE)"},
        {"A ORB", "(A OR B)"},
        {"COUNT (#P.X)", "Count[#P.X]"},
        {"CURRENT('S')", "Content['S']"},
        // Literals.
        {"1e5", "1e5"},
        {"1.5E-3", "1.5E-3"},
        {"'abc", "'abc"},
        {"\"abc\"", "\"abc\""},
        {"'it''s'", "'it''s'"},
        {"''", "''"},
        {"'a'''", "'a'''"},
        {"TRUE", "TRUE"},
        {"true", "true"},
        // Variables and paths.
        {"#Purchase#Client.Name", "#Purchase#Client.Name"},
        {"#Purchase['Client']#Client.Name", "#Purchase['Client']#Client.Name"},
        {"a.b", "a.b"},
        {"#A.B.C", "#A.B.C"},
        {"#A['my col'].X", "#A['mycol'].X"},
        {"A.", "A."},
        // Calls without arguments and error nodes.
        {"NOW()", "NOW()"},
        {"NOW( )", "NOW()"},
        {"NOW(1)", "!Count(NOW)"},
        {"DATE()", "!Count(DATE)"},
        {"AND(X)", "!Missing(AND)"},
        {"NEGATE(X)", "!Missing(NEGATE)"},
        {"A =", "!Missing(=)"},
        {"A = B +", "!Missing(+)"},
        {"A = -", "!Missing(-)"},
        {"A OR", "!Missing(OR)"},
        {"A, B <>", "!Missing(<>)"},
        // Blanks around tokens are ignored.
        {"   A   =   'x'   ", "(A = 'x')"},
        {"A='x'", "(A = 'x')"},
        {"\tA\n=\r\n'x'", "(A = 'x')"},
        // Failures: an operand missing where one is needed, or text left over.
        {"", "fail: variable expected @0"},
        {"   ", "fail: variable expected @3"},
        {"-", "fail: variable expected @1"},
        {"NOT", "fail: variable expected @3"},
        {"NOT = 1", "fail: variable expected @4"},
        {"(A", "fail: variable expected @0"},
        {"A = (B", "fail: end of input expected @4"},
        {"A = = B", "fail: end of input expected @6"},
        {"A B", "fail: end of input expected @2"},
        {"NOW ()", "fail: end of input expected @4"},
        {".5", "fail: variable expected @0"},
        {"5.", "fail: end of input expected @1"},
        {"2()", "fail: end of input expected @1"},
        {"#A['']", "fail: end of input expected @2"},
        {"A NOT B", "fail: end of input expected @2"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every row that differs, each labelled
    // with its source text.
    for (const auto& c : cases) EXPECT_EQ(parseCompact(QString::fromUtf8(c.text)), QString::fromUtf8(c.tree)) << c.text;
}

// Function names are case-sensitive, so "count" is unknown although COUNT exists. For nested calls
// the innermost unknown name is reported: "BAR(FOO())" names FOO. CURRENT with no argument also
// counts as unknown, unlike CURRENT('S').
TEST(FilterParser, UnknownFunctionsAreRaisedOutOfTheParse) {
    const std::pair<const char*, const char*> cases[] = {
        {"count(X)", "count"},           {"FOO()", "FOO"},         {"X (1)", "X"}, {"2(3)", "2"},
        {"A = 1 AND BAR(FOO())", "FOO"}, {"CURRENT()", "CURRENT"},
    };
    for (const auto& [text, name] : cases) {
        try {
            filterParser().parse(QString::fromUtf8(text));
            // Reached only when parse returns normally; without it, a row that throws nothing
            // would pass unnoticed.
            ADD_FAILURE() << text << " parsed";
        } catch (const FilterUnknownFunctionException& e) {
            EXPECT_EQ(e.functionName, QString::fromUtf8(name)) << text;
            EXPECT_EQ(e.text(),
                      QStringLiteral("The function ") + QString::fromUtf8(name) + QStringLiteral(" does not exist."));
        }
    }
}

TEST(FilterParser, FailureIsStructuredAndWrappedByCallers) {
    ParseResult r = filterParser().parse(QStringLiteral("A = = B"));
    // ASSERT stops the test here, because the next lines dereference the failure, which is there
    // only when the parse did not succeed.
    ASSERT_FALSE(r.ok());
    // Offset 6 is the B, after both equals signs at 2 and 4.
    EXPECT_EQ(r.failure->position, 6);
    EXPECT_TRUE(r.failure->expected.contains(QStringLiteral("end of input")));
    try {
        filterParser().parseOrThrow(QStringLiteral("(A"));
        ADD_FAILURE() << "parsed";
    } catch (const FilterSyntaxException& e) {
        EXPECT_EQ(e.failure.message, QStringLiteral("variable expected"));
        EXPECT_EQ(e.failure.position, 0);
    }
}

// These texts get through parseOrThrow without a syntax error, because the fault is stored in the
// tree as a node. Only eval throws it, with the exception type that fits the fault.
TEST(FilterParser, ErrorNodesRaiseTheirErrorWhenEvaluated) {
    EvalVariables v;
    auto tree = filterParser().parseOrThrow(QStringLiteral("A = B +"));
    try {
        tree->eval(v);
        ADD_FAILURE() << "evaluated";
    } catch (const MissingOperandException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("Missing operand for operator '+'"));
    }
    EXPECT_THROW(filterParser().parseOrThrow(QStringLiteral("TODAY(1)"))->eval(v), WrongNumberOfParameters);
}

// compactTree relies on these texts: it takes the part before the first brace as the node name and
// looks up comparison and arithmetic nodes by it. A changed text here also changes the compact
// trees expected above.
TEST(FilterParser, TextsOfNodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"NOT A = 1", "Not{EqualsBinary}"},
        {"A AND B", "Binary{AND}"},
        {"CURRENT('S')", "Content{Value{'S'}}"},
        {"NOW()", "Unary{NOW}"},
        {"A, B", "Parameter"},
        {"SUM(#P.X)", "Sum{Variable{#P.X}}"},
        {"COUNTDISTINCT(#P.X)", "CountDistinct{Variable{#P.X}}"},
        {"A - 1", "SubstractBinary"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(filterParser().parseOrThrow(QString::fromUtf8(text))->toString(), QString::fromUtf8(expected))
            << text;
}

// A reference is the path without its last field: "#P['x']#B.Name" gives "#P['x']#B". That table
// is used three times but listed once, ahead of #Q, and the plain variable X adds nothing.
TEST(FilterParser, CollectsPathsInOrderOfFirstUse) {
    auto tree = filterParser().parseOrThrow(
        QStringLiteral("COUNT(#P['x']#B.Name, #P['x']#B.Age > 1) + SUM(#Q.A) + #P['x']#B.Z + X"));
    QStringList refs;
    tree->collectTableReferences(refs);
    EXPECT_EQ(refs, (QStringList{QStringLiteral("#P['x']#B"), QStringLiteral("#Q")}));
}

}  // namespace

namespace filter_parser_test {

QString repeated(const char* text, int times) { return QString::fromLatin1(text).repeated(times); }

// Brackets and operator chains deep enough to overflow the stack fail to parse instead; depths
// that people write parse and evaluate.
TEST(FilterParser, DeepTextsFailInsteadOfOverflowing) {
    // The rows bracket the depth limit: 100 nested brackets or calls and chains of 1000 operators
    // must work, while 100000 and 300000 must fail. A chain such as "0 + 1 + 1" nests to the left,
    // so its tree deepens with each operator even without brackets. The 1000 minus signs are an
    // even number and cancel out, leaving 1.
    const std::pair<QString, const char*> cases[] = {
        {repeated("(", 100) + QStringLiteral("1") + repeated(")", 100), "int:1"},
        {repeated("ABS(", 100) + QStringLiteral("-1") + repeated(")", 100), "int:1"},
        {QStringLiteral("0") + repeated(" + 1", 1000), "int:1000"},
        {repeated("-", 1000) + QStringLiteral("1"), "int:1"},
        {repeated("(", 100000) + QStringLiteral("1") + repeated(")", 100000), "fail"},
        {repeated("ABS(", 100000) + QStringLiteral("1") + repeated(")", 100000), "fail"},
        {repeated("(", 100000), "fail"},
        {QStringLiteral("0") + repeated(" + 1", 300000), "fail"},
        {repeated("-", 300000) + QStringLiteral("1"), "fail"},
        {repeated("NOT ", 300000) + QStringLiteral("TRUE"), "fail"},
    };
    for (const auto& [text, expected] : cases) {
        ParseResult r = filterParser().parse(text);
        // Stays "fail" unless the parse succeeds. The message is checked separately below, so a
        // text rejected for some other reason, such as the 100000 unclosed brackets, does not pass
        // as a depth failure.
        QString got = QStringLiteral("fail");
        if (r.ok()) {
            EvalVariables v;
            got = r.root->eval(v).debugText();
        } else {
            // Only the first 20 characters are printed, since the longest texts run to 1.2
            // million.
            EXPECT_EQ(r.failure->message, QStringLiteral("expression nested too deeply"))
                << text.left(20).toStdString();
        }
        EXPECT_EQ(got, QString::fromLatin1(expected)) << text.left(20).toStdString() << " (" << text.size() << ")";
    }
}

}  // namespace

#pragma once
// The grammar of view conditions, parent filters and virtual-column expressions (code form).
//
// Operands: a call with arguments NAME(...), parentheses, a number (digits, optional fraction,
// optional exponent), a quoted text ('...' or "...", the closing quote optional, the quote
// itself written doubled inside), a call without arguments NAME(), a variable (a column code, a
// "#" path such as #Purchase['Buyer']#Product.Name). Precedence, tightest first: prefix "-";
// "*" "/"; "+" "-"; comparisons; prefix NOT; OR and AND (one level, left to right); ","; and a
// trailing operator, which becomes an error node raising a missing-operand error when evaluated.
// Alternatives are tried in order and the first that matches wins; repetitions never give back.
//
// Failures. A text that does not parse yields a ParseFailure:
//   - message "variable expected", position = offset where an operand was expected (after any
//     blanks): the empty text, "-" and "NOT" at the end, "(A" at the opening bracket;
//     expected = {"(", "number", "text", "function", "variable"};
//   - message "end of input expected", position = first character left over after a valid
//     expression ("A B" at 2, "A = = B" at 6); expected = {"operator", "end of input"};
//   - message "expression nested too deeply", position = where the bound was passed: brackets
//     nested more than 200 deep, or a tree more than 2000 nodes deep (a chain of 2000 operators),
//     which would overflow the stack while parsing or evaluating.
// The parse may also throw FilterUnknownFunctionException (a call of a name that is neither a
// function nor an operator); callers treat it like any other error of the expression. Every
// caller that meets a failure wraps it in a FilterSyntaxException.
#include "filters/ast.h"
#include "errors/filter_exceptions.h"

#include <QString>

#include <optional>

namespace gridlark {

struct ParseResult {
    ExpressionPtr root;                   // set on success
    std::optional<ParseFailure> failure;  // set on failure
    bool ok() const { return root != nullptr; }
};

class FilterParser {
public:
    ParseResult parse(const QString& text) const;
    // Parses, turning a failure into a thrown FilterSyntaxException.
    ExpressionPtr parseOrThrow(const QString& text) const;
};

// The one process-wide parser.
const FilterParser& filterParser();

}  // namespace gridlark

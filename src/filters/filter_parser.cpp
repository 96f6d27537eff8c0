/*
 * Turns expression text into a tree of nodes by recursive descent. Grammar has a method for each
 * precedence level, which calls the next tighter one and hands back a Parsed with the node, the
 * position reached and the tree's depth; a null node tells the caller to try something else from
 * the old position. Missing operands and known names called the wrong way become error nodes, so
 * the parse still succeeds, while an unknown function name throws out of the parse. FilterParser
 * wraps this with a fresh Grammar per text.
 */
#include "filters/filter_parser.h"

#include <algorithm>
#include <functional>

namespace gridlark {

namespace {

bool isWordChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}
// The underscore counts as a letter and a digit does not, so a variable cannot begin with a digit.
bool isLetter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}
bool isDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

QString withoutBlanks(QString text) {
    text.removeIf([](QChar c) { return c.isSpace(); });
    return text;
}

ExpressionPtr errorNode(std::shared_ptr<const FilterException> e) {
    return std::make_unique<ErrorExpression>(std::move(e));
}

// A call with arguments: fixed node classes first, then the extra one-argument functions; a
// known name called the wrong way becomes an error node, any other name is unknown.
ExpressionPtr createUnaryFunction(const QString& rawName, ExpressionPtr arg) {
    const QString name = withoutBlanks(rawName);
    using Factory = ExpressionPtr (*)(ExpressionPtr);
    static const std::pair<const char*, Factory> fixed[] = {
        {"CURRENT", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Current>(std::move(a)); }},
        {"DATE", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Date>(std::move(a)); }},
        {"DAY", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Day>(std::move(a)); }},
        {"MONTH", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Month>(std::move(a)); }},
        {"YEAR", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Year>(std::move(a)); }},
        {"DATEDIF", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<DateDif>(std::move(a)); }},
        {"COUNT", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Count>(std::move(a)); }},
        {"COUNTDISTINCT",
         [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<CountDistinct>(std::move(a)); }},
        {"MAX", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Max>(std::move(a)); }},
        {"MIN", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Min>(std::move(a)); }},
        {"SUM", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Sum>(std::move(a)); }},
        {"AVERAGE", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Average>(std::move(a)); }},
        {"INT", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Int>(std::move(a)); }},
        {"ABS", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<Abs>(std::move(a)); }},
        {"HASVALUE", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<HasValue>(std::move(a)); }},
        {"IF", [](ExpressionPtr a) -> ExpressionPtr { return std::make_unique<If>(std::move(a)); }},
    };
    // The comparison is case-sensitive, so "sum" does not find SUM.
    for (const auto& [key, make] : fixed)
        if (name == QLatin1String(key)) return make(std::move(arg));
    if (auto it = unaryFunctions().find(name); it != unaryFunctions().end())
        return std::make_unique<Unary>(name, std::move(arg), it->second);
    // The name exists but takes no parameters, and this call has some.
    if (auto it = functionDefs().find(name); it != functionDefs().end() && it->second.params.isEmpty())
        return errorNode(std::make_shared<WrongNumberOfParameters>(name));
    // An operator word before a bracket can read as a call, so a name found among the operators is
    // reported as lacking an operand, not as unknown.
    if (operatorDefs().contains(name)) return errorNode(std::make_shared<MissingOperandException>(name));
    // Grammar::run does not catch this, so it ends the whole parse and callers of parse must be
    // ready for it.
    throw FilterUnknownFunctionException(name);
}

// A call without arguments, given its matched text such as "NOW( )".
ExpressionPtr createFunction(const QString& text) {
    QString name = withoutBlanks(text);
    // Once blanks are gone the text ends in "()", so "NOW( )" becomes "NOW()" and then "NOW".
    name.chop(2);
    if (auto it = functionDefs().find(name); it != functionDefs().end() && !it->second.params.isEmpty())
        return errorNode(std::make_shared<WrongNumberOfParameters>(name));
    if (auto it = functions().find(name); it != functions().end())
        return std::make_unique<SimpleFunction>(name, it->second);
    if (operatorDefs().contains(name)) return errorNode(std::make_shared<MissingOperandException>(name));
    throw FilterUnknownFunctionException(name);
}

struct Parsed {
    ExpressionPtr node;  // null on failure
    // Just past the node and the blanks behind it, so the next token can be looked for right here.
    int end = 0;
    int depth = 1;  // of the tree built
    explicit operator bool() const { return node != nullptr; }
};

// Brackets nest the parse and operators deepen the tree that evaluation walks, both by
// recursion: past these bounds a text fails to parse rather than overflow the stack.
constexpr int maxNesting = 200;
// A flat chain deepens the tree without nesting the parse: a single number has depth 1 and each
// further "+1" adds one, so 1999 operators reach the bound and one more fails.
constexpr int maxDepth = 2000;
// Thrown rather than returned as a failed Parsed, because operand answers a failed inner parse by
// trying its other forms.
struct TooDeep {
    int position;
};

using BinaryFactory = ExpressionPtr (*)(ExpressionPtr, ExpressionPtr);
struct InfixOp {
    QLatin1StringView token;
    BinaryFactory make;
};

template <typename T>
ExpressionPtr makeBinary(ExpressionPtr l, ExpressionPtr r) {
    return std::make_unique<T>(std::move(l), std::move(r));
}
ExpressionPtr makeOr(ExpressionPtr l, ExpressionPtr r) {
    return std::make_unique<Binary>(QStringLiteral("OR"), std::move(l), std::move(r), &Binary::combineOr);
}
ExpressionPtr makeAnd(ExpressionPtr l, ExpressionPtr r) {
    return std::make_unique<Binary>(QStringLiteral("AND"), std::move(l), std::move(r), &Binary::combineAnd);
}
ExpressionPtr makeParameter(ExpressionPtr l, ExpressionPtr r) {
    return std::make_unique<Parameter>(std::move(l), std::move(r));
}

const InfixOp multiplicative[] = {{QLatin1StringView("*"), &makeBinary<MultiplyBinary>},
                                  {QLatin1StringView("/"), &makeBinary<DivideBinary>}};
const InfixOp additive[] = {{QLatin1StringView("+"), &makeBinary<AddBinary>},
                            {QLatin1StringView("-"), &makeBinary<SubstractBinary>}};
// Two-character operators are tried before their one-character prefixes.
const InfixOp comparisons[] = {
    {QLatin1StringView("<>"), &makeBinary<DifferentBinary>}, {QLatin1StringView(">="), &makeBinary<SupOrEqualBinary>},
    {QLatin1StringView(">"), &makeBinary<SupBinary>},        {QLatin1StringView("<="), &makeBinary<LessOrEqualBinary>},
    {QLatin1StringView("<"), &makeBinary<LessBinary>},       {QLatin1StringView("="), &makeBinary<EqualsBinary>}};
// Both words share one level and group from the left, so "A OR B AND C" is read as "(A OR B) AND
// C".
const InfixOp logical[] = {{QLatin1StringView("OR"), &makeOr}, {QLatin1StringView("AND"), &makeAnd}};
// Arguments are chained in pairs: "A,B,C" becomes a Parameter of (A,B) and C, which lets a call
// take a single argument node.
const InfixOp listing[] = {{QLatin1StringView(","), &makeParameter}};
// The two-character operators come before their prefixes; otherwise "<" would match the start of
// "<=" and leave "=" behind.
const char* const trailingOperators[] = {"OR", "AND", "<>", ">=", "<=", ">", "<", "=", "+", "-", "*", "/"};

// One parse of one text. It refers to the text without copying it, so the string must outlive the
// object, and nesting_ and failure_ change as the parse runs.
class Grammar {
public:
    explicit Grammar(const QString& text) : s_(text), n_(int(text.size())) {}

    ParseResult run() {
        ParseResult result;
        Parsed p;
        try {
            p = expression(0);
        } catch (const TooDeep& tooDeep) {
            // Excess depth reaches the caller as an ordinary parse failure with the position where
            // the bound was passed.
            result.failure = ParseFailure{QStringLiteral("expression nested too deeply"), tooDeep.position, {}};
            return result;
        }
        if (!p) {
            // A failing operand overwrites failure_, so an outer one hides those inside it: for
            // "()" the operand at 1 fails first, but the position reported is 0.
            result.failure = failure_;
            return result;
        }
        const int end = blanks(p.end);
        // The grammar stops where nothing more fits. For "A B" it ends at 2, before B, and that is
        // the position reported.
        if (end != n_) {
            result.failure = ParseFailure{QStringLiteral("end of input expected"),
                                          end,
                                          {QStringLiteral("operator"), QStringLiteral("end of input")}};
            return result;
        }
        result.root = std::move(p.node);
        return result;
    }

private:
    const QString& s_;
    const int n_;
    ParseFailure failure_;

    int blanks(int p) const {
        while (p < n_ && s_[p].isSpace()) ++p;
        return p;
    }
    // Matches a token after optional blanks; on success returns the position after the token
    // and the blanks that follow it, else -1.
    int token(int p, QLatin1StringView tok) const {
        p = blanks(p);
        // A bare prefix test with no word boundary: after an operand, "ORB" is read as OR followed
        // by B.
        if (QStringView(s_).mid(p).startsWith(tok)) return blanks(p + int(tok.size()));
        return -1;
    }
    // Past the end this gives -1, which equals no character, so callers can look one place ahead
    // without a bounds check.
    int charAt(int p) const { return p < n_ ? s_[p].unicode() : -1; }

    int nesting_ = 0;
    // The whole expression inside a bracket opened at `start`.
    Parsed nested(int start, int pos) {
        // The 200th open bracket still passes and the 201st throws. For a call, the position given
        // is that of its name.
        if (++nesting_ > maxNesting) throw TooDeep{start};
        Parsed inner = expression(pos);
        // An exception skips this, but it also ends the parse, so the count is not used again.
        --nesting_;
        return inner;
    }
    static void deepen(Parsed& p, int depth, int position) {
        // Callers check the depth before building the nodes that would reach it.
        if (depth > maxDepth) throw TooDeep{position};
        p.depth = depth;
    }

    // Level 9: an expression, then any number of trailing operators, each replacing what it
    // follows by a missing-operand error.
    Parsed expression(int pos) {
        Parsed left = parameters(pos);
        if (!left) return left;
        for (;;) {
            bool matched = false;
            for (const char* op : trailingOperators) {
                // Operators are left over here when infix found no operand after them. In "A+*B"
                // the "+" and then the "*" are taken, parsing stops at 3, and run reports the B as
                // unexpected.
                int q = token(left.end, QLatin1StringView(op));
                if (q < 0) continue;
                left.node = errorNode(std::make_shared<MissingOperandException>(QString::fromLatin1(op)));
                left.end = q;
                // The error node has replaced the tree built so far, so its depth counts afresh.
                left.depth = 1;
                matched = true;
                break;
            }
            if (!matched) return left;
        }
    }

    // The comma binds loosest, so "A, B OR C" has two arguments, the second being "B OR C".
    Parsed parameters(int pos) { return infix(pos, listing, &Grammar::logicalLevel); }
    Parsed logicalLevel(int pos) { return infix(pos, logical, &Grammar::notLevel); }

    // Level 6: any number of NOT (a plain letter sequence, no word boundary), then an operand.
    Parsed notLevel(int pos) {
        int count = 0;
        for (int q; (q = token(pos, QLatin1StringView("NOT"))) >= 0; pos = q) ++count;
        // NOT covers a whole comparison: "NOT A = B" negates the result of "A = B".
        Parsed p = comparison(pos);
        if (!p) return p;
        deepen(p, p.depth + count, pos);
        while (count-- > 0) p.node = std::make_unique<Not>(std::move(p.node));
        return p;
    }

    // Comparisons can be chained and group from the left, so "A<B<C" compares the result of "A<B"
    // with C.
    Parsed comparison(int pos) { return infix(pos, comparisons, &Grammar::additiveLevel); }
    Parsed additiveLevel(int pos) { return infix(pos, additive, &Grammar::multiplicativeLevel); }
    Parsed multiplicativeLevel(int pos) { return infix(pos, multiplicative, &Grammar::negation); }

    // Level 2: any number of "-", then an operand.
    Parsed negation(int pos) {
        int count = 0;
        // The sign binds tighter than "*", so "-A*B" is "(-A)*B", and "A--B" subtracts a negated
        // B.
        for (int q; (q = token(pos, QLatin1StringView("-"))) >= 0; pos = q) ++count;
        Parsed p = operand(pos);
        if (!p) return p;
        deepen(p, p.depth + count, pos);
        while (count-- > 0) p.node = std::make_unique<Negate>(std::move(p.node));
        return p;
    }

    // Left-to-right infix level; an operator not followed by an operand is left for an outer
    // level.
    template <size_t N>
    Parsed infix(int pos, const InfixOp (&ops)[N], Parsed (Grammar::*next)(int)) {
        // Both sides are read at the next tighter level and the loop grows the left one, so
        // "8-2-1" becomes "(8-2)-1".
        Parsed left = (this->*next)(pos);
        if (!left) return left;
        for (;;) {
            bool extended = false;
            for (const auto& op : ops) {
                int q = token(left.end, op.token);
                if (q < 0) continue;
                // If this fails, left.end still stands before the operator, which is how
                // expression comes to see it as a trailing one.
                Parsed right = (this->*next)(q);
                if (right) {
                    deepen(left, std::max(left.depth, right.depth) + 1, q);
                    left.node = op.make(std::move(left.node), std::move(right.node));
                    left.end = right.end;
                    extended = true;
                }
                break;  // the operator matched: no other operator of the level starts here
            }
            if (!extended) return left;
        }
    }

    int wordRun(int p) const {
        while (p < n_ && isWordChar(s_[p])) ++p;
        return p;
    }

    // Level 1 and the primitives, in the order tried.
    Parsed operand(int pos) {
        const int start = blanks(pos);
        // A call: a run of word characters, "(", an expression, ")".
        if (int nameEnd = wordRun(start); nameEnd > start) {
            int open = token(nameEnd, QLatin1StringView("("));
            if (open >= 0) {
                // An empty argument list fails here and falls through to callWithoutArguments. An
                // unclosed call such as "SUM(A" ends up as the variable SUM, and run then reports
                // position 3, the bracket.
                Parsed inner = nested(start, open);
                if (inner) {
                    int close = token(inner.end, QLatin1StringView(")"));
                    if (close >= 0) {
                        deepen(inner, inner.depth + 1, start);
                        return {createUnaryFunction(s_.mid(start, nameEnd - start), std::move(inner.node)), close,
                                inner.depth};
                    }
                }
            }
        }
        // Parentheses.
        if (int open = token(start, QLatin1StringView("(")); open >= 0) {
            Parsed inner = nested(start, open);
            if (inner) {
                int close = token(inner.end, QLatin1StringView(")"));
                // Parentheses add no node and so no depth; maxNesting is what bounds them.
                if (close >= 0) return {std::move(inner.node), close, inner.depth};
            }
        }
        if (Parsed p = number(start)) return p;
        if (Parsed p = quoted(start, u'\'')) return p;
        if (Parsed p = quoted(start, u'"')) return p;
        // Must come before variable, which would take NOW from "NOW()" and leave the brackets
        // unread.
        if (Parsed p = callWithoutArguments(start)) return p;
        if (Parsed p = variable(start)) return p;
        // Expected forms are listed for the start of this operand, whichever of them came closest
        // to matching.
        failure_ = ParseFailure{QStringLiteral("variable expected"),
                                start,
                                {QStringLiteral("("), QStringLiteral("number"), QStringLiteral("text"),
                                 QStringLiteral("function"), QStringLiteral("variable")}};
        return {};
    }

    int digits(int p) const {
        while (p < n_ && isDigit(s_[p])) ++p;
        return p;
    }

    // Reads unsigned numbers, since negation handles the minus. A dot or an exponent is taken only
    // with digits behind it: "1.5e+3" is read whole, but "2E" gives 2 and leaves the E. A number
    // must begin with a digit, so ".5" does not match.
    Parsed number(int start) {
        int p = digits(start);
        if (p == start) return {};
        if (charAt(p) == '.') {
            if (int q = digits(p + 1); q > p + 1) p = q;
        }
        if (charAt(p) == 'e' || charAt(p) == 'E') {
            int q = p + 1;
            if (charAt(q) == '+' || charAt(q) == '-') ++q;
            if (int r = digits(q); r > q) p = r;
        }
        return {std::make_unique<Value>(s_.mid(start, p - start)), blanks(p)};
    }

    // A quote, any characters (the quote itself written twice stands for one), an optional
    // closing quote.
    Parsed quoted(int start, char16_t quote) {
        if (charAt(start) != quote) return {};
        int p = start + 1;
        while (p < n_) {
            if (s_[p].unicode() == quote) {
                // In 'it''s' the quotes at 3 and 4 are a pair and are skipped together; the one at
                // 6 closes the text.
                if (charAt(p + 1) == quote) {
                    p += 2;
                    continue;
                }
                ++p;  // the closing quote
                break;
            }
            ++p;
        }
        // The node gets the source text as written, with its outer quotes and doubled quotes.
        // Without a closing quote the literal runs to the end of the expression.
        return {std::make_unique<Value>(s_.mid(start, p - start)), blanks(p)};
    }

    Parsed callWithoutArguments(int start) {
        int p = wordRun(start);
        // The bracket must follow the name directly; blanks may stand only between the two
        // brackets.
        if (p == start || charAt(p) != '(') return {};
        p = blanks(p + 1);
        if (charAt(p) != ')') return {};
        ++p;
        return {createFunction(s_.mid(start, p - start)), blanks(p)};
    }

    // "['", at least one character other than "'", "']"; returns the end or -1.
    int bracketPart(int p) const {
        if (charAt(p) != '[' || charAt(p + 1) != '\'') return -1;
        int q = p + 2;
        while (q < n_ && s_[q] != QLatin1Char('\'')) ++q;
        // An empty name or a missing "']" is no match, and the variable then ends before the
        // bracket. For "A['Name']" with p at 1, q stops at 7 and the result is 9.
        if (q == p + 2 || charAt(q + 1) != ']') return -1;
        return q + 2;
    }

    // Reads a whole path such as "#PURCH.AMT" into one Variable. The first name must begin with a
    // letter or underscore, while later parts have no such check, so "A.1" passes. A brace does
    // not match, so labels have to be turned into codes before parsing.
    Parsed variable(int start) {
        int p = start;
        if (charAt(p) == '.' || charAt(p) == '#') ++p;
        if (p >= n_ || !isLetter(s_[p])) return {};
        p = wordRun(p + 1);
        if (int b = bracketPart(p); b >= 0) p = b;
        while (charAt(p) == '.' || charAt(p) == '#') {
            p = wordRun(p + 1);
            if (int b = bracketPart(p); b >= 0) p = b;
        }
        return {std::make_unique<Variable>(withoutBlanks(s_.mid(start, p - start))), blanks(p)};
    }
};

}  // namespace

// The Grammar lives for this call alone, so the parser itself carries nothing from one text to the
// next.
ParseResult FilterParser::parse(const QString& text) const { return Grammar(text).run(); }

ExpressionPtr FilterParser::parseOrThrow(const QString& text) const {
    ParseResult r = parse(text);
    // Covers syntax failures; an unknown function name has already thrown its own exception from
    // parse.
    if (!r.ok()) throw FilterSyntaxException(*r.failure);
    return std::move(r.root);
}

const FilterParser& filterParser() {
    // Built on first use and then shared by all callers.
    static const FilterParser parser;
    return parser;
}

}  // namespace gridlark

/*
 * Evaluates the nodes of a filter expression tree and defines the order and arithmetic they share.
 * A node evaluates its children with the same EvalVariables, then combines their values through
 * compare, add and the other free functions. Operands of kinds that do not go together mostly give
 * a default EvalValue, while wrong parameters and results out of range throw. Functions with
 * several arguments receive them as left-nested Parameter nodes, which evaluate to one flat list.
 * Date arithmetic goes through range checks, so a result is either within the range of date-times
 * or an error.
 */
#include "filters/ast.h"

#include "model/error_variable.h"
#include "filters/eval_variables.h"
#include "errors/filter_exceptions.h"

#include <cmath>

namespace gridlark {

// The default adds nothing of its own and passes the same list down in child order, which is what
// gives the order of first use. A node that holds a path must override it, as Variable does.
void Expression::collectTableReferences(QStringList& references) const {
    for (const Expression* child : children()) child->collectTableReferences(references);
}

// ---- Shared order and arithmetic --------------------------------------------------------------

namespace {

int sign(qint64 v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// NaN equals NaN and comes after any other number, so two reals always have an order. With plain <
// and > a NaN would appear equal to whatever it is compared with.
int compareReals(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) ? (std::isnan(b) ? 0 : 1) : -1;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Case-insensitive order of the upper-case forms, by character codes.
int compareTextsIgnoringCase(const QString& a, const QString& b) {
    const qsizetype n = std::min(a.size(), b.size());
    const QChar* pa = a.constData();
    const QChar* pb = b.constData();
    for (qsizetype i = 0; i < n; ++i) {
        char16_t ca = pa[i].unicode(), cb = pb[i].unicode();
        // Upper-casing outside ASCII can change the length of a text ("ß" becomes "SS"), so
        // positions no longer match and the whole texts are compared again. The part already
        // passed was equal, so starting over does not change its outcome.
        if (ca >= 128 || cb >= 128) return sign(a.toUpper().compare(b.toUpper()));
        if (ca >= 'a' && ca <= 'z') ca -= 32;
        if (cb >= 'a' && cb <= 'z') cb -= 32;
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // The common part is equal here. A non-ASCII character in the longer text's tail still sends
    // the pair through full upper-casing; otherwise the shorter text comes first.
    for (qsizetype i = n; i < a.size(); ++i)
        if (pa[i].unicode() >= 128) return sign(a.toUpper().compare(b.toUpper()));
    for (qsizetype i = n; i < b.size(); ++i)
        if (pb[i].unicode() >= 128) return sign(a.toUpper().compare(b.toUpper()));
    return sign(qint64(a.size()) - qint64(b.size()));
}

// Date-times stay within 100,000,000 days of the epoch (about 271,800 years either way), so that
// their microseconds, their difference in days and their calendar fields are always defined; an
// operation that would leave that range fails rather than wrapping round to another date.
constexpr qint64 maxDateTimeUs = 100'000'000LL * DateTime::usPerDay;

[[noreturn]] void dateOutOfRange() { throw ValueOutOfRangeError(QStringLiteral("Date out of range")); }

// Both ends of the range are accepted. A time already in microseconds goes through here, whereas
// plusDays checks its sum before narrowing it to 64 bits.
EvalValue checkedDateTime(qint64 us) {
    if (us > maxDateTimeUs || us < -maxDateTimeUs) dateOutOfRange();
    return EvalValue::dateTime(DateTime{us});
}

// The caller must have checked that days is a number: whatever is not an integer is read as a
// real. Fractions count, so 1.5 days moves the time by 36 hours.
EvalValue plusDays(DateTime d, const EvalValue& days, bool subtracting = false) {
    // Worked out in 128 bits, where no span of a whole or refused real number of days overflows.
    __int128 span = 0;
    if (days.isInt()) {
        span = __int128(days.asInt()) * DateTime::usPerDay;
    } else {
        // NaN and the infinities are refused before rounding, which has no result for them.
        const double exact = std::round(days.asReal() * double(DateTime::usPerDay));
        // The test is written as a negated <= so that NaN, for which comparisons are false, is
        // refused too. Going from one end of the range to the other takes twice maxDateTimeUs, so
        // the limit of four times refuses no usable span and keeps the conversion below defined.
        if (!(std::fabs(exact) <= 4.0 * double(maxDateTimeUs))) dateOutOfRange();
        span = __int128(exact);
    }
    const __int128 us = subtracting ? d.us - span : d.us + span;
    if (us > maxDateTimeUs || us < -maxDateTimeUs) dateOutOfRange();
    return EvalValue::dateTime(DateTime{qint64(us)});
}

}  // namespace

// An empty optional means the values have no order, which differs from 0 for equal. Integers are
// compared as integers, because large ones would lose digits as doubles; a mixed pair is compared
// as reals.
std::optional<int> compare(const EvalValue& a, const EvalValue& b) {
    if (a.isNone() && b.isNone()) return 0;
    if (a.isText() && b.isText()) return compareTextsIgnoringCase(a.asText(), b.asText());
    if (a.isNumber() && b.isNumber()) {
        if (a.isInt() && b.isInt()) return a.asInt() < b.asInt() ? -1 : (a.asInt() > b.asInt() ? 1 : 0);
        return compareReals(a.asDouble(), b.asDouble());
    }
    if (a.isDateTime() && b.isDateTime()) {
        const qint64 x = a.asDateTime().us, y = b.asDateTime().us;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.isList() && b.isList()) {
        const ValueList& la = a.asList();
        const ValueList& lb = b.asList();
        // Elements are compared in turn and the first difference decides. An a longer than b has
        // no order, while extra elements of b are not looked at: [1, 2] against [1, 2, 3] gives 0.
        if (lb.size() < la.size()) return std::nullopt;
        for (size_t i = 0; i < la.size(); ++i) {
            auto c = compare(la[i], lb[i]);
            if (!c) return std::nullopt;
            if (*c != 0) return c;
        }
        return 0;
    }
    if (a.isError() || b.isError()) return 0;
    if (a.isCell() && b.isCell()) {
        if (a.asCell() == b.asCell()) return 0;
        return sign(a.asCell().key.compare(b.asCell().key));
    }
    // True comes before false, so a true value is the lesser one.
    if (a.isBool() && b.isBool()) return a.asBool() == b.asBool() ? 0 : (a.asBool() ? -1 : 1);
    return std::nullopt;
}

EvalValue add(const EvalValue& a, const EvalValue& b) {
    if (a.isNumber() && b.isNumber()) {
        // Adding as unsigned makes overflow wrap round, where signed overflow would be undefined:
        // 9223372036854775807 + 1 gives -9223372036854775808. The result stays an integer only
        // when both operands are integers.
        if (a.isInt() && b.isInt()) return EvalValue::integer(qint64(quint64(a.asInt()) + quint64(b.asInt())));
        return EvalValue::real(a.asDouble() + b.asDouble());
    }
    if (a.isText() && b.isText()) return EvalValue::text(a.asText() + b.asText());
    if (a.isDateTime() && b.isNumber()) return plusDays(a.asDateTime(), b);
    if (a.isNumber() && b.isDateTime()) return plusDays(b.asDateTime(), a);
    return {};
}

// A date-time less a number is an earlier or later date-time; two date-times give the days between
// them as a real, so 36 hours apart gives 1.5. A number less a date-time has no meaning and gives
// the default value.
EvalValue subtract(const EvalValue& a, const EvalValue& b) {
    if (a.isNumber() && b.isNumber()) {
        if (a.isInt() && b.isInt()) return EvalValue::integer(qint64(quint64(a.asInt()) - quint64(b.asInt())));
        return EvalValue::real(a.asDouble() - b.asDouble());
    }
    if (a.isDateTime() && b.isNumber()) return plusDays(a.asDateTime(), b, true);
    if (a.isDateTime() && b.isDateTime()) {
        // Two date-times far apart are more microseconds apart than 64 bits hold.
        const __int128 span = __int128(a.asDateTime().us) - b.asDateTime().us;
        return EvalValue::real(double(span) / double(DateTime::usPerDay));
    }
    return {};
}

EvalValue multiply(const EvalValue& a, const EvalValue& b) {
    if (!a.isNumber() || !b.isNumber()) return {};
    if (a.isInt() && b.isInt()) return EvalValue::integer(qint64(quint64(a.asInt()) * quint64(b.asInt())));
    return EvalValue::real(a.asDouble() * b.asDouble());
}

// The result is a real even for two integers, so 7 / 2 is 3.5. Dividing as doubles also means a
// zero divisor gives an infinity or NaN instead of stopping the program.
EvalValue divide(const EvalValue& a, const EvalValue& b) {
    if (!a.isNumber() || !b.isNumber()) return {};
    return EvalValue::real(a.asDouble() / b.asDouble());
}

// ---- Literals, lists, operators ---------------------------------------------------------------

Value::Value(QString literal) : literal_(std::move(literal)) {
    // front() needs a non-empty text, so an empty literal gets a null character, which matches
    // neither quote and falls through to the number branches.
    const QChar first = literal_.isEmpty() ? QChar() : literal_.front();
    if (first == QLatin1Char('\'') || first == QLatin1Char('"')) {
        // The text up to the closing quote (or the end); a doubled quote stands for one.
        QString text;
        for (qsizetype i = 1; i < literal_.size(); ++i) {
            if (literal_[i] == first) {
                // In 'it''s' the second quote is followed by another, so one quote is kept and
                // both are skipped, giving it's. A quote not followed by its twin ends the text.
                if (i + 1 < literal_.size() && literal_[i + 1] == first) {
                    text += first;
                    ++i;
                    continue;
                }
                break;
            }
            text += literal_[i];
        }
        value_ = EvalValue::text(text);
    } else if (literal_.contains(QLatin1Char('.')) || literal_.contains(QLatin1Char('e')) ||
               literal_.contains(QLatin1Char('E'))) {
        value_ = EvalValue::real(literal_.toDouble());
    } else {
        bool ok = false;
        qint64 i = literal_.toLongLong(&ok);
        // Digits too large for 64 bits fail toLongLong and become a real: 9223372036854775808 is
        // kept as about 9.22e18 instead of being refused.
        value_ = ok ? EvalValue::integer(i) : EvalValue::real(literal_.toDouble());
    }
}

// The error waits in the tree until this node is evaluated. If::eval evaluates only the branch it
// chooses, so it does not come here for an error in the other one.
EvalValue ErrorExpression::eval(EvalVariables&) {
    error_->raise();
    return {};
}

// For a, b, c the tree is Parameter(Parameter(a, b), c): the inner node gives the list [a, b] and
// the outer one appends c to it, so functions see [a, b, c] and not nested lists.
EvalValue Parameter::eval(EvalVariables& variables) {
    EvalValue left = left_->eval(variables);
    EvalValue right = right_->eval(variables);
    if (left.isList()) {
        left.appendToList(std::move(right));
        return left;
    }
    return EvalValue::list({std::move(left), std::move(right)});
}

EvalValue Binary::eval(EvalVariables& variables) {
    EvalValue left = left_->eval(variables);
    EvalValue right = right_->eval(variables);
    return combine_(left, right);
}

namespace {
// Looks at both operands before combining, so a right operand of the wrong type is reported even
// when the left one already settles the result. The op must be a key of operatorDefs with two
// parameters, whose names go into the error.
void checkLogicalOperands(const EvalValue& left, const EvalValue& right, const QString& op) {
    const auto& params = operatorDefs().at(op).params;
    if (!left.isBool()) throw WrongTypeParameter(params[0].name, op);
    if (!right.isBool()) throw WrongTypeParameter(params[1].name, op);
}
}  // namespace

EvalValue Binary::combineAnd(const EvalValue& left, const EvalValue& right) {
    checkLogicalOperands(left, right, QStringLiteral("AND"));
    // The right operand is known to be a boolean by now, so returning it unchanged is the result
    // when left is true.
    return left.asBool() ? right : EvalValue::boolean(false);
}

EvalValue Binary::combineOr(const EvalValue& left, const EvalValue& right) {
    checkLogicalOperands(left, right, QStringLiteral("OR"));
    return left.asBool() ? EvalValue::boolean(true) : right;
}

EvalValue ComparisonBinary::eval(EvalVariables& variables) {
    EvalValue left = left_->eval(variables);
    EvalValue right = right_->eval(variables);
    auto order = compare(left, right);
    // Values without an order give neither true nor false. This holds for DifferentBinary too: a
    // text compared with a number is not "different" but has no result.
    if (!order) return {};
    return EvalValue::boolean(test(*order));
}

EvalValue ArithmeticBinary::eval(EvalVariables& variables) {
    EvalValue left = left_->eval(variables);
    EvalValue right = right_->eval(variables);
    return apply(left, right);
}

// Walks down the left side of the list, meeting the arguments last to first, so each is put at the
// front: c, then b, then a gives [a, b, c]. The pointers are borrowed from argument_ and are valid
// only while this node keeps it.
std::vector<Expression*> ArgumentNode::arguments() const {
    std::vector<Expression*> out;
    Expression* node = argument_.get();
    while (auto* p = dynamic_cast<Parameter*>(node)) {
        out.insert(out.begin(), p->right());
        node = p->left();
    }
    out.insert(out.begin(), node);
    return out;
}

EvalValue Not::eval(EvalVariables& variables) {
    EvalValue v = argument_->eval(variables);
    checkOperatorParam(v, QStringLiteral("NOT"));
    return v.isBool() ? EvalValue::boolean(!v.asBool()) : EvalValue();
}

EvalValue Negate::eval(EvalVariables& variables) {
    EvalValue v = argument_->eval(variables);
    checkOperatorParam(v, QStringLiteral("NEGATE"));
    // Subtracting from 0 as unsigned keeps the negation defined; the smallest 64-bit integer has
    // no positive counterpart and stays itself.
    if (v.isInt()) return EvalValue::integer(qint64(0 - quint64(v.asInt())));
    if (v.isReal()) return EvalValue::real(-v.asReal());
    return {};
}

EvalValue If::eval(EvalVariables& variables) {
    const QString name = QStringLiteral("IF");
    // The arguments are indexed up to args[2] below with no count check here, so this validation
    // must come first. The second call sees the condition's value before asBool reads it.
    validateFunctionParams(name, argument_.get());
    auto args = arguments();
    ValueList condition{args[0]->eval(variables)};
    validateFunctionParams(name, argument_.get(), &condition);
    const EvalValue& c = condition[0];
    if (c.isNone()) return {};
    // Only the chosen branch is evaluated, so the other one can neither cost time nor raise an
    // error.
    return c.asBool() ? args[1]->eval(variables) : args[2]->eval(variables);
}

namespace {
// The one-element list of the argument's value, checked against the function's parameter.
EvalValue checkedSingle(Expression* argument, EvalVariables& variables, const QString& name) {
    ValueList values{argument->eval(variables)};
    validateFunctionParams(name, nullptr, &values);
    return values[0];
}
}  // namespace

EvalValue Abs::eval(EvalVariables& variables) {
    EvalValue v = checkedSingle(argument_.get(), variables, QStringLiteral("ABS"));
    if (v.isInt()) return EvalValue::integer(v.asInt() < 0 ? qint64(0 - quint64(v.asInt())) : v.asInt());
    if (v.isReal()) return EvalValue::real(std::fabs(v.asReal()));
    return {};
}

EvalValue Int::eval(EvalVariables& variables) {
    EvalValue v = checkedSingle(argument_.get(), variables, QStringLiteral("INT"));
    if (v.isInt()) return v;
    if (v.isReal()) {
        double f = std::floor(v.asReal());
        // Rounding is downwards, so -2.5 gives -3. The limit lies a little under the 64-bit
        // maximum of about 9.22e18, because converting a real beyond that to an integer is
        // undefined; NaN and the infinities are refused for the same reason.
        if (!std::isfinite(f) || std::fabs(f) > 9.2e18)
            throw ValueOutOfRangeError(QStringLiteral("INT of a number out of range: ") + v.toText());
        return EvalValue::integer(qint64(f));
    }
    return {};
}

EvalValue Year::eval(EvalVariables& variables) {
    EvalValue v = checkedSingle(argument_.get(), variables, QStringLiteral("YEAR"));
    if (!v.isDateTime()) return {};
    // The year before year 1 is year 0, as DATE counts it, where the date library says -1.
    const int year = v.asDateTime().localDate().year();
    // The library's year -1 becomes 0 and its -2 becomes -1, the inverse of the shift made in
    // Date::eval.
    return EvalValue::integer(year < 0 ? year + 1 : year);
}

EvalValue Month::eval(EvalVariables& variables) {
    EvalValue v = checkedSingle(argument_.get(), variables, QStringLiteral("MONTH"));
    return v.isDateTime() ? EvalValue::integer(v.asDateTime().localDate().month()) : EvalValue();
}

EvalValue Day::eval(EvalVariables& variables) {
    EvalValue v = checkedSingle(argument_.get(), variables, QStringLiteral("DAY"));
    return v.isDateTime() ? EvalValue::integer(v.asDateTime().localDate().day()) : EvalValue();
}

EvalValue Date::eval(EvalVariables& variables) {
    const QString name = QStringLiteral("DATE");
    validateFunctionParams(name, argument_.get());
    EvalValue v = argument_->eval(variables);
    if (!v.isList() || v.asList().size() != 3) throw WrongNumberOfParameters(name);
    const ValueList& values = v.asList();
    validateFunctionParams(name, nullptr, &values);
    static const char* const parts[] = {"year", "month", "day"};
    qint64 fields[3];
    for (int i = 0; i < 3; ++i) {
        if (!values[size_t(i)].isNumber()) throw WrongTypeParameter(QString::fromLatin1(parts[i]), name);
        // Fractions are cut towards zero, so month 2.9 is 2. The limit of 1e9 keeps the month
        // count within 64 bits and the resulting year within an int.
        double d = std::trunc(values[size_t(i)].asDouble());
        if (!std::isfinite(d) || std::fabs(d) > 1e9)
            throw ValueOutOfRangeError(QStringLiteral("DATE field out of range: ") + values[size_t(i)].toText());
        fields[i] = qint64(d);
    }
    // Months and days out of their ranges roll over into the neighbouring months and years.
    // Years are counted with a year 0 before year 1, the way whole months roll over them; the
    // date library names that year -1 (it has no year 0), so years up to 0 move down by one.
    const qint64 months = fields[0] * 12 + fields[1] - 1;
    // Division rounded down, also below zero. Year 2023, month 14 is 24289 months, giving year
    // 2024 and month 2. Year 0, month 0 is -1, giving year -1 and month 12; plain division would
    // give year 0 and month 0, which is no month.
    const qint64 year = months >= 0 ? months / 12 : -((-months + 11) / 12);
    const int month = int(months - year * 12) + 1;
    // The date starts at the first of the month and then moves by days, so day 0 is the last day
    // of the month before: 2024, 3, 0 gives 29 February 2024.
    QDate date = QDate(int(year <= 0 ? year - 1 : year), month, 1).addDays(fields[2] - 1);
    if (!date.isValid()) dateOutOfRange();
    // A day more than the range's days from the epoch cannot be held; the local offset moves
    // the instant by less than one day, which the check of the instant then settles.
    constexpr qint64 epochJulianDay = 2440588;
    if (std::llabs(date.toJulianDay() - epochJulianDay) > maxDateTimeUs / DateTime::usPerDay + 1) dateOutOfRange();
    return checkedDateTime(DateTime::fromLocal(date).us);
}

namespace {
// Whole years (or months) from a to b, never passing b; negative when b is earlier.
int wholeYears(QDate a, QDate b) {
    // The difference of the year numbers can be one too far from zero, which the test corrects:
    // 2020-03-10 to 2023-03-09 starts at 3, lands on 2023-03-10, past b, and becomes 2.
    int n = b.year() - a.year();
    if (b >= a) {
        if (a.addYears(n) > b) --n;
    } else {
        if (a.addYears(n) < b) ++n;
    }
    return n;
}
int wholeMonths(QDate a, QDate b) {
    // addMonths stops at the last day of a shorter month, so 31 January to 29 February 2024 counts
    // as a whole month.
    int n = (b.year() - a.year()) * 12 + (b.month() - a.month());
    if (b >= a) {
        if (a.addMonths(n) > b) --n;
    } else {
        if (a.addMonths(n) < b) ++n;
    }
    return n;
}
}  // namespace

EvalValue DateDif::eval(EvalVariables& variables) {
    const QString name = QStringLiteral("DATEDIF");
    validateFunctionParams(name, argument_.get());
    EvalValue v = argument_->eval(variables);
    if (!v.isList() || v.asList().size() != 3) return {};
    const ValueList& values = v.asList();
    validateFunctionParams(name, nullptr, &values);
    // Must stay ahead of the reads below, which expect two date-times and a text.
    if (values[0].isNone() || values[1].isNone() || values[2].isNone()) return {};
    const QDate start = values[0].asDateTime().localDate();
    const QDate end = values[1].asDateTime().localDate();
    const QString& unit = values[2].asText();
    // Units are matched exactly, in upper case. An end before the start gives a negative count.
    if (unit == QLatin1String("D")) return EvalValue::integer(start.daysTo(end));
    if (unit == QLatin1String("Y")) return EvalValue::integer(wholeYears(start, end));
    if (unit == QLatin1String("M")) {
        const int years = wholeYears(start, end);
        // Months are counted from the start moved on by the whole years, which matters for 29
        // February: from 2020-02-29 to 2021-03-28 there is 1 year to 2021-02-28 and 1 month more,
        // so 13. Counted straight from the start, month 13 would fall on 2021-03-29 and give 12.
        return EvalValue::integer(qint64(years) * 12 + wholeMonths(start.addYears(years), end));
    }
    return {};
}

EvalValue Current::eval(EvalVariables& variables) {
    EvalValue v = argument_->eval(variables);
    // The id is given only when the argument is the name of the current sheet, matched with its
    // case, unlike the texts in compare. The sheetName test comes first because it may be unset
    // and is dereferenced after it.
    if (variables.sheetName && v.isText() && v.asText() == *variables.sheetName)
        return EvalValue::fromOptional(variables.sheetItemId);
    return {};
}

}  // namespace gridlark

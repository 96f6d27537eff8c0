/*
 * Describes the functions and operators of the expression language as tables and checks arguments
 * against them. Small helpers assemble the definitions, which two builders collect into maps; each
 * public accessor builds its map on the first call and returns the same one afterwards. The table
 * of constants is derived from the function definitions, so it follows their flags. Validation
 * looks up a definition by name, compares the argument count with its required and total
 * parameters, then compares each evaluated value with the type declared at the same position.
 */
#include "filters/function_defs.h"

#include "filters/ast.h"
#include "errors/filter_exceptions.h"
#include "platform/async.h"

#include <stdexcept>

namespace gridlark {

namespace {

using P = ParamType;

ParamDef named(P type, const char* name, bool optional = false) {
    return ParamDef{type, QString::fromLatin1(name), std::nullopt, optional};
}
ParamDef unnamed(P type, bool optional = false) { return ParamDef{type, std::nullopt, std::nullopt, optional}; }
FunctionSample sample(const char* expression, std::optional<QString> result = std::nullopt) {
    return FunctionSample{QString::fromUtf8(expression), std::move(result)};
}

// Each definition made here is a value function, because the fifth field is fixed to true. The
// constant flag defaults to false and needs stating only for names that also stand alone.
FunctionDef fn(QList<ParamDef> params, const char* descKey, QList<FunctionSample> samples, bool condition,
               bool constant = false) {
    return FunctionDef{std::move(params), QString::fromLatin1(descKey), std::move(samples), condition, true, constant};
}

OrderedMap<QString, FunctionDef> buildFunctionDefs() {
    // Shared by the six aggregate functions. The condition is optional, so one or two arguments
    // are accepted: COUNT(a) and COUNT(a, b) both pass the count check. The list is copied into
    // each definition, so it stays intact for the next one. These are also the entries whose
    // condition flag is false.
    QList<ParamDef> collection = {unnamed(P::Collection), unnamed(P::Condition, true)};
    OrderedMap<QString, FunctionDef> m;
    m.insert({QStringLiteral("ABS"),
              fn({unnamed(P::Number)}, "funcDescAbs", {sample("ABS(-12)", QStringLiteral("12"))}, true)});
    // Both results are declared Any, so they may differ in kind from each other, but none of the
    // three arguments may be left out.
    m.insert({QStringLiteral("IF"),
              fn({named(P::Condition, "condition"), named(P::Any, "value_if_true"), named(P::Any, "value_if_false")},
                 "funcDescIf", {sample("IF({Status} = 'ACTIVE', 1, 0)"), sample("IF({Amount} > 100, 'High', 'Low')")},
                 true)});
    m.insert({QStringLiteral("AVERAGE"),
              fn(collection, "funcDescAverage", {sample("AVERAGE(#{Purchase}.{Amount})")}, false)});
    m.insert({QStringLiteral("COUNT"), fn(collection, "funcDescCount",
                                          {sample("COUNT(#{Purchase}.{Amount})"),
                                           sample("COUNT(#{Purchase}.{Amount}, #{Purchase}.{Status} = 'PAID')")},
                                          false)});
    m.insert({QStringLiteral("COUNTDISTINCT"),
              fn(collection, "funcDescCountDistinct", {sample("COUNTDISTINCT(#{Purchase}.{Client})")}, false)});
    m.insert({QStringLiteral("DATE"), fn({named(P::Number, "year"), named(P::Number, "month"), named(P::Number, "day")},
                                         "funcDescDate", {sample("DATE(1968, 10, 22)")}, true)});
    // Built apart because named() leaves descKey unset. The key has to be assigned before the
    // parameter is copied into the definition below.
    ParamDef unit = named(P::String, "unit");
    unit.descKey = QStringLiteral("paramDescDatedifUnit");
    m.insert({QStringLiteral("DATEDIF"),
              fn({named(P::Date, "start"), named(P::Date, "end"), unit}, "funcDescDatedif",
                 {sample("DATEDIF({Birth date}, TODAY(), 'Y')"), sample("DATEDIF({Start date}, {End date}, 'D')"),
                  sample("DATEDIF({Start date}, {End date}, 'M')")},
                 true)});
    m.insert({QStringLiteral("DAY"), fn({unnamed(P::Date)}, "funcDescDay", {sample("DAY({Birth date})")}, true)});
    m.insert({QStringLiteral("INT"),
              fn({unnamed(P::Number)}, "funcDescInt", {sample("INT(10.1)", QStringLiteral("10"))}, true)});
    m.insert({QStringLiteral("MAX"),
              fn(collection, "funcDescMax",
                 {sample("MAX(#{Purchase}.{Date})"), sample("MAX(#{Purchase}.{Date}, #{Purchase}.{Amount} > 100)")},
                 false)});
    m.insert({QStringLiteral("MIN"),
              fn(collection, "funcDescMin",
                 {sample("MIN(#{Purchase}.{Date})"), sample("MIN(#{Purchase}.{Date}, #{Purchase}.{Amount} > 100)")},
                 false)});
    m.insert({QStringLiteral("MONTH"), fn({unnamed(P::Date)}, "funcDescMonth", {sample("MONTH({Birth date})")}, true)});
    m.insert({QStringLiteral("NOW"), fn({}, "funcDescNow", {sample("NOW()")}, true)});
    m.insert({QStringLiteral("SUM"), fn(collection, "funcDescSum",
                                        {sample("SUM(#{Purchase}.{Amount})"),
                                         sample("SUM(#{Purchase}.{Amount}, #{Purchase}.{Status} = 'PAID')")},
                                        false)});
    m.insert({QStringLiteral("TODAY"), fn({}, "funcDescToday", {sample("TODAY()")}, true)});
    // The final flag marks TRUE and FALSE as constants; constants() selects its entries by it.
    m.insert({QStringLiteral("TRUE"), fn({}, "funcDescTrue", {sample("TRUE()")}, true, true)});
    m.insert({QStringLiteral("FALSE"), fn({}, "funcDescFalse", {sample("FALSE()")}, true, true)});
    m.insert({QStringLiteral("HASVALUE"), fn({unnamed(P::Column)}, "funcDescHasValue",
                                             {sample("HASVALUE({Amount})"), sample("HASVALUE({Birth date})")}, true)});
    m.insert({QStringLiteral("YEAR"), fn({unnamed(P::Date)}, "funcDescYear", {sample("YEAR({Birth date})")}, true)});
    return m;
}

OrderedMap<QString, FunctionDef> buildOperatorDefs() {
    OrderedMap<QString, FunctionDef> m;
    // Operators reuse the function definition with no samples and with the condition flag set.
    auto op = [&](const char* key, QList<ParamDef> params, const char* descKey) {
        m.insert({QString::fromLatin1(key), fn(std::move(params), descKey, {}, true)});
    };
    auto two = [](P type) { return QList<ParamDef>{named(type, "left"), named(type, "right")}; };
    op("AND", two(P::Condition), "opDescAnd");
    op("OR", two(P::Condition), "opDescOr");
    op("NOT", {named(P::Condition, "operand")}, "opDescNot");
    op("NEGATE", {named(P::Number, "operand")}, "opDescNegate");
    // Addition accepts operands of any kind, whereas the other arithmetic operators declare
    // numbers.
    op("+", two(P::Any), "opDescAdd");
    op("-", two(P::Number), "opDescSubtract");
    op("*", two(P::Number), "opDescMultiply");
    op("/", two(P::Number), "opDescDivide");
    op("=", two(P::Any), "opDescEqual");
    op("<>", two(P::Any), "opDescNotEqual");
    op(">", two(P::Any), "opDescGreater");
    op("<", two(P::Any), "opDescLess");
    op(">=", two(P::Any), "opDescGreaterEqual");
    op("<=", two(P::Any), "opDescLessEqual");
    return m;
}

// Rebuilds the local time from hour and minute alone, so seconds and milliseconds are dropped:
// 14:35:48 becomes 14:35.
EvalValue nowFn(const EvalVariables&) {
    QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs());
    return EvalValue::dateTime(DateTime::fromLocal(now.date(), QTime(now.time().hour(), now.time().minute())));
}
// Takes the date in local time, so the result changes at local midnight rather than at midnight
// UTC.
EvalValue todayFn(const EvalVariables&) {
    return EvalValue::dateTime(DateTime::fromLocal(QDateTime::fromMSecsSinceEpoch(nowMs()).date()));
}
EvalValue trueFn(const EvalVariables&) { return EvalValue::boolean(true); }
EvalValue falseFn(const EvalVariables&) { return EvalValue::boolean(false); }
EvalValue currentFn(const EvalValue&) { return EvalValue::text(QStringLiteral("1")); }

}  // namespace

// The switch has no default, so a compiler can warn when a new type lacks a case. The empty text
// is reached only by a value outside the named types.
QString paramTypeName(ParamType type) {
    switch (type) {
    case P::Number: return QStringLiteral("NUMBER");
    case P::Date: return QStringLiteral("DATE");
    case P::String: return QStringLiteral("STRING");
    case P::Condition: return QStringLiteral("CONDITION");
    case P::Column: return QStringLiteral("COLUMN");
    case P::Any: return QStringLiteral("ANY");
    case P::Collection: return QStringLiteral("COLLECTION");
    }
    return QString();
}

// Counts the parameters not marked optional, wherever they stand. Since arguments are matched by
// position, optional parameters belong at the end of the list.
int FunctionDef::requiredCount() const {
    int r = 0;
    for (const auto& p : params)
        if (!p.optional) ++r;
    return r;
}

// Optional parameters add no comma: COUNT takes up to two arguments but requires one, so its text
// is empty.
QString FunctionDef::emptyParams() const {
    int r = requiredCount();
    return r <= 1 ? QString() : QString(r - 1, QLatin1Char(','));
}

// The static local is initialised once, even with concurrent first calls, and the returned
// reference stays valid until static objects are destroyed at exit.
const OrderedMap<QString, FunctionDef>& functionDefs() {
    static const auto m = buildFunctionDefs();
    return m;
}

const OrderedMap<QString, FunctionDef>& operatorDefs() {
    static const auto m = buildOperatorDefs();
    return m;
}

const OrderedMap<QString, SimpleFunctionFn>& functions() {
    static const auto m = [] {
        OrderedMap<QString, SimpleFunctionFn> t;
        t.insert({QStringLiteral("NOW"), &nowFn});
        t.insert({QStringLiteral("TODAY"), &todayFn});
        t.insert({QStringLiteral("TRUE"), &trueFn});
        t.insert({QStringLiteral("FALSE"), &falseFn});
        return t;
    }();
    return m;
}

const OrderedMap<QString, UnaryFunctionFn>& unaryFunctions() {
    static const auto m = [] {
        OrderedMap<QString, UnaryFunctionFn> t;
        t.insert({QStringLiteral("CURRENT"), &currentFn});
        return t;
    }();
    return m;
}

const OrderedMap<QString, bool>& constants() {
    static const auto m = [] {
        OrderedMap<QString, bool> t;
        for (const auto& [key, def] : functionDefs()) {
            if (!def.isConstant) continue;
            // A definition holds no value, so the value is chosen here by name. Flagging another
            // function as constant without adding a branch makes constants() throw, and again on
            // each later call, because a static whose initialiser throws stays uninitialised.
            if (key == QLatin1String("TRUE"))
                t.insert({key, true});
            else if (key == QLatin1String("FALSE"))
                t.insert({key, false});
            else
                throw std::runtime_error(("Unknown constant: " + key).toStdString());
        }
        return t;
    }();
    return m;
}

// Column, Any and Collection fall to the default and accept every value. For the other types the
// kind must match exactly, with no conversion: the text "5" given to ABS raises
// WrongTypeParameter.
void checkParamType(const EvalValue& v, ParamType type, const std::optional<QString>& parameter,
                    const QString& function) {
    bool ok = false;
    switch (type) {
    case P::Number: ok = v.isNumber(); break;
    case P::Date: ok = v.isDateTime(); break;
    case P::String: ok = v.isText(); break;
    case P::Condition: ok = v.isBool(); break;
    default: ok = true; break;
    }
    if (!ok && !v.isNone()) throw WrongTypeParameter(parameter, function);
}

// The key must be in operatorDefs(). Only the first parameter is read, so a number given to NOT is
// reported against "operand".
void checkOperatorParam(const EvalValue& value, const QString& key) {
    const ParamDef& p = operatorDefs().at(key).params.first();
    if (p.type != P::Any) checkParamType(value, p.type, p.name, key);
}

// The name must be a key of functionDefs(). The expression and the values may be given together or
// separately; when both are given, the expression decides the count and the values are checked for
// type only.
void validateFunctionParams(const QString& name, const Expression* paramExpr, const ValueList* values) {
    const FunctionDef& def = functionDefs().at(name);
    const int required = def.requiredCount();
    const int all = int(def.params.size());
    if (paramExpr) {
        int count = 1;
        // Arguments form a chain of Parameter nodes nested to the left, each adding one to the
        // first argument. For a, b, c there are two nodes, so the count is 3; an expression that
        // is no Parameter counts as 1. A call without arguments therefore has to pass null.
        for (auto* p = dynamic_cast<const Parameter*>(paramExpr); p; p = dynamic_cast<const Parameter*>(p->left()))
            ++count;
        if (count < required || count > all) throw WrongNumberOfParameters(name);
        // A column argument must be a bare variable, so HASVALUE({Amount} + 1) is refused. This
        // needs the expression, since checkParamType accepts any value for a Column.
        if (!def.params.isEmpty() && def.params.first().type == P::Column && !dynamic_cast<const Variable*>(paramExpr))
            throw WrongTypeParameter(def.params.first().name, name);
    }
    if (!values) return;
    const int n = int(values->size());
    // Without an expression the number of values stands for the argument count, so an empty list
    // suits NOW but not ABS.
    if (!paramExpr && (n < required || n > all)) throw WrongNumberOfParameters(name);
    // The second bound keeps the index inside the parameter list when the count was taken from the
    // expression and the list of values is longer.
    for (int i = 0; i < n && i < all; ++i) {
        const ParamDef& p = def.params[i];
        if (p.type != P::Collection) checkParamType((*values)[size_t(i)], p.type, p.name, name);
    }
}

}  // namespace gridlark

#include "filters/ast.h"

#include "filters/eval_variables.h"
#include "filters/filter_exceptions.h"

namespace gridlark {

EvalValue Variable::eval(EvalVariables& variables) {
    if (auto it = variables.entries.constFind(name_); it != variables.entries.constEnd()) {
        if (it->isCell()) return *it;
        return *it;
    }
    if (auto c = constants().find(name_); c != constants().end()) return EvalValue::boolean(c->second);
    throw UnknownVariableError(name_);
}

void Variable::collectTableReferences(QStringList& references) const {
    if (!name_.startsWith(QLatin1Char('#'))) return;
    const QString path = name_.section(QLatin1Char('.'), 0, 0);
    if (!references.contains(path)) references << path;
}

EvalValue Variable::parse(const PersistentColumnDescriptor*, const std::optional<QString>& raw) {
    return EvalValue::fromOptional(raw);
}

EvalValue HasValue::eval(EvalVariables&) { throw RequestException(QStringLiteral("HASVALUE")); }

void CountDistinct::processValue(const EvalValue& v) {
    if (v.isNone()) return;
    for (const auto& known : values_)
        if (known == v) return;
    values_.push_back(v);
}

void Average::processValue(const EvalValue& v) {
    if (v.isNumber()) sum_ = add(sum_, v);
    ++count_;
}

EvalValue Average::getResult() const {
    if (count_ == 0) return EvalValue::integer(0);
    return EvalValue::real(sum_.asDouble() / double(count_));
}

void Min::processValue(const EvalValue& v) {
    if (current_.isNone()) current_ = v;
    else if (auto c = compare(v, current_); c && *c < 0) current_ = v;
}

void Max::processValue(const EvalValue& v) {
    if (current_.isNone()) current_ = v;
    else if (auto c = compare(v, current_); c && *c > 0) current_ = v;
}

QString ConditionalAggregateExpression::className() const {
    QString name = getDisplayName();
    static const std::pair<const char*, const char*> classes[] = {{"COUNT", "Count"}, {"COUNTDISTINCT", "CountDistinct"},
                                                                  {"SUM", "Sum"},     {"AVERAGE", "Average"},
                                                                  {"MIN", "Min"},     {"MAX", "Max"}};
    for (const auto& [display, cls] : classes)
        if (name == QLatin1String(display)) return QString::fromLatin1(cls);
    return name;
}

EvalValue ConditionalAggregateExpression::eval(EvalVariables&) {
    validateFunctionParams(getDisplayName(), argument_.get());
    throw RequestException(getDisplayName());
}

void ConditionalAggregateExpression::ensureParsed() {}

}  // namespace gridlark

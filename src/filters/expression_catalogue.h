#pragma once
// What the expression editors offer of the language: which functions each editor lists (a
// condition gets no aggregate over related rows), their descriptions and parameter types in the
// user's language, the operator groups of the operator picker, and the text a choice inserts.
// The definitions themselves stay in function_defs.h; this only presents them.
#include "filters/function_defs.h"
#include "l10n/app_localizations.h"
#include "platform/ordered_map.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace gridlark {

// The functions with the condition flag, in the table's order.
const OrderedMap<QString, FunctionDef>& conditionFunctions();
// Every function of the table, in its order.
const OrderedMap<QString, FunctionDef>& valueFunctions();
// The names of those maps sorted in code-unit order, as the pickers and completions list them.
const QStringList& allConditionFunctions();
const QStringList& allValueFunctions();

// The definition when `name` is a condition function; null otherwise. Lives for the process.
const FunctionDef* getConditionFunctionDef(const QString& name);
// The definition when `name` is a function of the table; null otherwise.
const FunctionDef* getValueFunctionDef(const QString& name);

// The description of a function in the catalogue's language; an unknown key comes back as is.
QString getFunctionDescription(const QString& descKey, const AppLocalizations& localizations);
// The shown name of a parameter type ("NUMBER" -> "Number"); an unknown name comes back as is.
QString getParamTypeLabel(const QString& typeName, const AppLocalizations& localizations);
// The description of the only described parameter (the unit of DATEDIF).
QString getParamDescription(const AppLocalizations& localizations);

// One group of the operator picker.
struct OperatorSection {
    MessageId title;
    QStringList operators;
};
// Math, Comparison, Logical, in that order. NEGATE is left out: a leading minus is typed.
const QList<OperatorSection>& operatorSections();

// One parameter as the function picker shows it: "name (Type)" or "Type", then " (optional)"
// for an optional one.
QString parameterLine(const ParamDef& param, const AppLocalizations& localizations);
// One sample as the function picker shows it: the expression, then " → " and the result when
// the sample has one.
QString sampleLine(const FunctionSample& sample);

// The text a choice of the function picker inserts. A sample (it holds "(") goes in unchanged;
// a name becomes an empty call with one slot per required parameter: IF(,,), SUM(), TRUE().
QString functionChoiceText(const QString& choice, const OrderedMap<QString, FunctionDef>& functions);
// The text a choice of the operator picker inserts: the operator between two spaces.
QString operatorChoiceText(const QString& op);

}  // namespace gridlark

#pragma once
// The functions and operators of the expression language, each described once: the parser
// tells misplaced operators and unknown functions apart with them, evaluation checks argument
// counts and types with them, and the editors show their descriptions and samples.
#include "model/eval_value.h"
#include "platform/ordered_map.h"

#include <QList>
#include <QString>

#include <optional>

namespace gridlark {

class Expression;
struct EvalVariables;

enum class ParamType { Number, Date, String, Condition, Column, Any, Collection };
QString paramTypeName(ParamType type);  // "NUMBER", "DATE", ...

struct ParamDef {
    ParamType type;
    std::optional<QString> name;
    std::optional<QString> descKey;
    bool optional = false;
};

struct FunctionSample {
    QString expression;  // label form, as the editors show it
    std::optional<QString> result;
};

struct FunctionDef {
    QList<ParamDef> params;
    QString descKey;
    QList<FunctionSample> samples;
    bool isConditionFunction = false;
    bool isValueFunction = true;
    bool isConstant = false;

    int requiredCount() const;
    // One empty text per required parameter, joined with ",": "" for 0 or 1, ",," for 3.
    QString emptyParams() const;
};

const OrderedMap<QString, FunctionDef>& functionDefs();
const OrderedMap<QString, FunctionDef>& operatorDefs();

// Argument-less calls: NOW, TODAY, TRUE, FALSE.
using SimpleFunctionFn = EvalValue (*)(const EvalVariables&);
const OrderedMap<QString, SimpleFunctionFn>& functions();
// Extra one-argument functions (only CURRENT, which the parser's fixed rule always takes first).
using UnaryFunctionFn = EvalValue (*)(const EvalValue&);
const OrderedMap<QString, UnaryFunctionFn>& unaryFunctions();
// The names that also stand alone as constants: TRUE and FALSE.
const OrderedMap<QString, bool>& constants();

// Checks the argument count against the parameters of functionDefs[name] (when paramExpr is
// given) and the type of each evaluated value (when evaluatedValues is given). Raises
// WrongNumberOfParameters or WrongTypeParameter.
void validateFunctionParams(const QString& name, const Expression* paramExpr,
                            const ValueList* evaluatedValues = nullptr);
// A value of the wrong kind for the type raises WrongTypeParameter (parameter, function); none
// passes every type.
void checkParamType(const EvalValue& value, ParamType type, const std::optional<QString>& parameter,
                    const QString& function);
// Checks an operand against the first parameter of operatorDefs[key] (NOT, NEGATE).
void checkOperatorParam(const EvalValue& value, const QString& key);

}  // namespace gridlark

/*
 * Presents the function and operator tables to the expression editors. The function maps are
 * filtered copies of the definitions, built on first use and kept for the process, and the sorted
 * name lists and lookups are derived from them. Descriptions and type names go from a text key to
 * a message id and then to the localized text, falling back to the key itself. The last functions
 * format picker lines and the text that a choice inserts.
 */
#include "filters/expression_catalogue.h"

#include <QHash>

#include <algorithm>

namespace gridlark {

namespace {

// Copies the definitions while walking the table, so the result keeps the table's order, which an
// OrderedMap preserves. With conditionOnly false the flag is not looked at.
OrderedMap<QString, FunctionDef> selectFunctions(bool conditionOnly) {
    OrderedMap<QString, FunctionDef> m;
    for (const auto& [name, def] : functionDefs())
        if (!conditionOnly || def.isConditionFunction) m.insert({name, def});
    return m;
}

QStringList sortedNames(const OrderedMap<QString, FunctionDef>& functions) {
    QStringList names;
    for (const auto& [name, def] : functions) names << name;
    // QString's operator< compares UTF-16 code units.
    std::sort(names.begin(), names.end());
    return names;
}

// The pointer leads into `functions`, so it is valid as long as that map is; the lookups below
// pass maps that are static and not changed after they are built.
const FunctionDef* find(const OrderedMap<QString, FunctionDef>& functions, const QString& name) {
    auto it = functions.find(name);
    return it == functions.end() ? nullptr : &it->second;
}

// Links the description key of a function to its message. A key without a line here is shown to
// the user as the raw key, so a new function's key has to be added here as well.
const QHash<QString, MessageId>& descriptionIds() {
    static const QHash<QString, MessageId> m = {
        {QStringLiteral("funcDescAbs"), MessageId::funcDescAbs},
        {QStringLiteral("funcDescAverage"), MessageId::funcDescAverage},
        {QStringLiteral("funcDescCount"), MessageId::funcDescCount},
        {QStringLiteral("funcDescCountDistinct"), MessageId::funcDescCountDistinct},
        {QStringLiteral("funcDescDate"), MessageId::funcDescDate},
        {QStringLiteral("funcDescDatedif"), MessageId::funcDescDatedif},
        {QStringLiteral("funcDescDay"), MessageId::funcDescDay},
        {QStringLiteral("funcDescIf"), MessageId::funcDescIf},
        {QStringLiteral("funcDescInt"), MessageId::funcDescInt},
        {QStringLiteral("funcDescHasValue"), MessageId::funcDescHasValue},
        {QStringLiteral("funcDescMax"), MessageId::funcDescMax},
        {QStringLiteral("funcDescMin"), MessageId::funcDescMin},
        {QStringLiteral("funcDescMonth"), MessageId::funcDescMonth},
        {QStringLiteral("funcDescNow"), MessageId::funcDescNow},
        {QStringLiteral("funcDescSum"), MessageId::funcDescSum},
        {QStringLiteral("funcDescToday"), MessageId::funcDescToday},
        {QStringLiteral("funcDescTrue"), MessageId::funcDescTrue},
        {QStringLiteral("funcDescFalse"), MessageId::funcDescFalse},
        {QStringLiteral("funcDescYear"), MessageId::funcDescYear},
    };
    return m;
}

// parameterLine looks up here what paramTypeName returned; a type with no line is shown under that
// untranslated name.
const QHash<QString, MessageId>& typeLabelIds() {
    static const QHash<QString, MessageId> m = {
        {QStringLiteral("NUMBER"), MessageId::paramTypeNumber},
        {QStringLiteral("DATE"), MessageId::paramTypeDate},
        {QStringLiteral("STRING"), MessageId::paramTypeString},
        {QStringLiteral("COLLECTION"), MessageId::paramTypeCollection},
        {QStringLiteral("CONDITION"), MessageId::paramTypeCondition},
        {QStringLiteral("COLUMN"), MessageId::paramTypeColumn},
        {QStringLiteral("ANY"), MessageId::paramTypeAny},
    };
    return m;
}

}  // namespace

const OrderedMap<QString, FunctionDef>& conditionFunctions() {
    // Built by the first call. Later calls return the same map, which is what keeps the definition
    // pointers handed out from it valid.
    static const auto m = selectFunctions(true);
    return m;
}

const OrderedMap<QString, FunctionDef>& valueFunctions() {
    static const auto m = selectFunctions(false);
    return m;
}

const QStringList& allConditionFunctions() {
    // Sorted once; the map it comes from stays in table order.
    static const QStringList names = sortedNames(conditionFunctions());
    return names;
}

const QStringList& allValueFunctions() {
    static const QStringList names = sortedNames(valueFunctions());
    return names;
}

const FunctionDef* getConditionFunctionDef(const QString& name) { return find(conditionFunctions(), name); }

const FunctionDef* getValueFunctionDef(const QString& name) { return find(valueFunctions(), name); }

QString getFunctionDescription(const QString& descKey, const AppLocalizations& localizations) {
    auto it = descriptionIds().find(descKey);
    return it == descriptionIds().end() ? descKey : localizations.text(*it);
}

QString getParamTypeLabel(const QString& typeName, const AppLocalizations& localizations) {
    auto it = typeLabelIds().find(typeName);
    return it == typeLabelIds().end() ? typeName : localizations.text(*it);
}

QString getParamDescription(const AppLocalizations& localizations) { return localizations.paramDescDatedifUnit(); }

const QList<OperatorSection>& operatorSections() {
    static const QList<OperatorSection> sections = {
        {MessageId::exprEditorMath,
         {QStringLiteral("+"), QStringLiteral("-"), QStringLiteral("*"), QStringLiteral("/")}},
        {MessageId::exprEditorComparison,
         {QStringLiteral("="), QStringLiteral("<>"), QStringLiteral(">"), QStringLiteral("<"), QStringLiteral(">="),
          QStringLiteral("<=")}},
        {MessageId::exprEditorLogical, {QStringLiteral("AND"), QStringLiteral("OR"), QStringLiteral("NOT")}},
    };
    return sections;
}

// A parameter without a name, or with an empty one, shows its type alone. An optional number named
// "n" gives "n (Number) (optional)" with English texts.
QString parameterLine(const ParamDef& param, const AppLocalizations& localizations) {
    const QString type = getParamTypeLabel(paramTypeName(param.type), localizations);
    QString line =
        param.name && !param.name->isEmpty() ? *param.name + QStringLiteral(" (") + type + QLatin1Char(')') : type;
    if (param.optional) line += QStringLiteral(" (") + localizations.exprEditorOptional() + QLatin1Char(')');
    return line;
}

QString sampleLine(const FunctionSample& sample) {
    if (!sample.result) return sample.expression;
    return sample.expression + QStringLiteral(" → ") + *sample.result;
}

QString functionChoiceText(const QString& choice, const OrderedMap<QString, FunctionDef>& functions) {
    // The parenthesis is what tells a sample from a name: "ABS(-1)" is returned as is, while "ABS"
    // goes on to become a call.
    if (choice.contains(QLatin1Char('('))) return choice;
    const FunctionDef* def = find(functions, choice);
    // emptyParams supplies what stands between the parentheses. A name that `functions` does not
    // hold still becomes a call, with nothing inside.
    return choice + QLatin1Char('(') + (def ? def->emptyParams() : QString()) + QLatin1Char(')');
}

// The spaces keep a word operator apart from its neighbours: AND put between a and b reads "a AND
// b", not "aANDb".
QString operatorChoiceText(const QString& op) { return QLatin1Char(' ') + op + QLatin1Char(' '); }

}  // namespace gridlark
